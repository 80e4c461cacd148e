// The Orvik driver's start-up steps: the software and configuration checks and updates, the P2PE status,
// key injection and the validation of files and software. Which files and keys travel, and how they
// are judged, is the file loader's; the steps send the commands and move the machine.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/store/device_info.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

// Drives the pad from its first software answer to Idle, or to a closed connection with a reported
// failure. An enter method runs when its state is entered and either queues commands or calls
// setState, which runs the next enter method before it returns; the pad's answers come back to the
// process methods, which store them and move the machine on. What is learned on the way is kept in
// files_, so a step relies on the earlier ones having filled it. Software and configuration are
// updated before they are validated, and the keys come last.
void OrvikPinPad::putFileData(std::string_view name, std::span<const std::uint8_t> data) {
    if (isMpiVersionSameOrHigherAs("1-12")) {
        streamBinaryData(name, data);
    } else {
        updateBinaryData(name, data);
    }
}

// Queues the upload as commands in the order the builder gives them. The third byte of the select
// command built for this name goes into the upload as well, so both carry the same value for the
// file; 0 is used when no select command is built.
void OrvikPinPad::streamBinaryData(std::string_view name, std::span<const std::uint8_t> data) {
    const auto select = getSelectFileCommand(name);
    for (auto& entry : OrvikCommandBuilder::streamBinary(name, data, select ? select->apdu()[2] : 0))
        queue(std::move(entry));
}

void OrvikPinPad::updateBinaryData(std::string_view name, std::span<const std::uint8_t> data) {
    const auto select = getSelectFileCommand(name);
    for (auto& entry : OrvikCommandBuilder::updateBinary(name, data, select ? select->apdu()[2] : 0))
        queue(std::move(entry));
}

void OrvikPinPad::getFile(std::int64_t size) {
    for (auto& entry : OrvikCommandBuilder::getFile(size)) queue(std::move(entry));
}

// Acts on the plan processGetConfigurationResponse made, after the clock steps have run. With
// nothing to update, the validation of files and software runs only under PCI P2PE; otherwise the
// key check is next.
void OrvikPinPad::enterConfigUpdateCheck(OrvikState) {
    const auto config = properties();
    const bool pci = config && config->pciP2PESupported();
    if (files_.updateRequired()) {
        setState(OrvikStateConfigUpdateRequired);
    } else {
        setState(pci ? OrvikStateConfigValidationStart : OrvikStateP2PEKeyCheck);
    }
}

void OrvikPinPad::enterConfigUpdateFinish(OrvikState) {
    pinpadDelegateUpdatingConfiguration();
    queueDisplay("Update Complete\n");
    // The action is queued ahead of the reset, so the machine reaches ConfigUpdateComplete before
    // the reset is sent.
    queue(Action::initWithType(ActionTypeNotifyRebootingDevice));
    queue(getCommand(CommandTypeResetDevice));
}

void OrvikPinPad::enterConfigUpdateComplete(OrvikState) {
    const auto config = properties();
    const bool pci = config && config->pciP2PESupported();
    if (files_.fullRebootAfterUpdate()) {
        session_.releaseLibrary();  // the pad restarts; a new connection goes on
    } else {
        setState(pci ? OrvikStateConfigValidationStart : OrvikStateP2PEKeyCheck);
    }
}

void OrvikPinPad::enterP2PEKeyCheck(OrvikState) {
    const auto config = properties();
    // Done before setState, which enters the next step at once. A flag of 1 means new keys are to
    // be injected, starting with P2PEInitialise; otherwise only the pad's status is read.
    files_.startKeyCheck();
    setState(config && config->getRkiKeyAvailable() == 1 ? OrvikStateP2PEInitialise
                                                         : OrvikStateP2PEStatusCheck);
}

void OrvikPinPad::enterP2PEStatusCheck(OrvikState) {
    queueDisplay("Checking Security\nConfiguration\n");
    queue(getCommand(CommandTypeP2PEStatus));
}

void OrvikPinPad::enterP2PEInitialise(OrvikState) {
    queueDisplay("Initialising Security\nConfiguration\n");
    queue(getCommand(CommandTypeP2PEInitialise));
}

void OrvikPinPad::enterP2PEGetRKIFiles(OrvikState) {
    queueDisplay("Updating Security\nConfiguration...\n");
    files_.startKeyFiles();
    setState(OrvikStateP2PEGetFile);
}

// Reads one key file per entry: the select's answer gives the size, the reads follow, and
// ActionTypeNextP2PEFile steps on and enters this state again. When no name is left, either all
// files were read and the request can be made, or the start-up fails.
void OrvikPinPad::enterP2PEGetFile(OrvikState) {
    if (const auto name = files_.keyFileToRead()) {
        queue(OrvikCommandBuilder::getSelectFileCommand(*name, 0x00));
    } else if (files_.allKeyFilesRead()) {
        setState(OrvikStateP2PETMSRequest);
    } else {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(kErrorP2peFailedToReadRkiFiles);
    }
}

void OrvikPinPad::enterP2PEImport(OrvikState) {
    // Key files are loaded as they came and never logged.
    for (const auto& [name, data] : files_.keyPackage().keyFiles) putFileData(name, data);
    // Queued behind the uploads, so the pad has the key files when it is told to import them.
    queue(getCommand(CommandTypeP2PEImport));
}

void OrvikPinPad::enterValidationFailed(OrvikState) {
    // setState returns only after enterCloseConnection has run, so the failure is reported with
    // the connection already closed. The other failing steps keep this order too.
    setState(OrvikStateCloseConnection);
    reportStartupFailure(kErrorStartupP2peValidationFailed);
}

// Older pads, 1-41 for example, skip the file check and have only their software validated.
void OrvikPinPad::enterConfigValidationStart(OrvikState) {
    if (isMpiVersionSameOrHigherAs("1-42")) {
        files_.startFileCheck();
        queue(getCommand(CommandTypeGetConfiguration));
    } else {
        setState(OrvikStateSoftwareValidationStart);
    }
}

void OrvikPinPad::enterConfigValidationGetFile(OrvikState) {
    if (const auto name = files_.fileToCheck()) {
        queue(getSelectFileCommand(*name));
    } else {
        setState(OrvikStateConfigValidationComplete);
    }
}

void OrvikPinPad::enterConfigValidationComplete(OrvikState) {
    setState(validateDeviceFiles() ? OrvikStateSoftwareValidationStart : OrvikStateValidationFailed);
}

// The reset's answer lists the software; processGetSoftwareVersionResetDeviceResponse sees this
// state and goes to the judgement instead of planning an update.
void OrvikPinPad::enterSoftwareValidationStart(OrvikState) { queue(getCommand(CommandTypeResetDevice)); }

void OrvikPinPad::enterSoftwareValidationComplete(OrvikState) {
    setState(validateDeviceSoftware() ? OrvikStateP2PEKeyCheck : OrvikStateValidationFailed);
}

void OrvikPinPad::enterConfigUpdateRequired(OrvikState) {
    queueDisplay("Updating...\n");
    const auto config = properties();
    const auto plan =
        files_.upload([&](const std::string& identifier,
                          std::string_view category) -> std::optional<OrvikFileLoader::StoredFile> {
            if (!config) return std::nullopt;
            std::optional<vplatform::Error> error;
            auto data = config->getDataFileCategoryError(identifier, category, &error);
            if (error || !data) return std::nullopt;
            const auto stored = config->getFilenameFileCategoryError(identifier, category, &error);
            if (error) return std::nullopt;
            // A missing or empty stored name is no reason to give up the file: it goes to the
            // loader under its identifier. An error or missing data above returns nothing for it.
            return OrvikFileLoader::StoredFile{stored && !stored->empty() ? *stored : identifier,
                                               std::move(*data)};
        });
    // The clock is set before new configuration; new software restarts the pad, which then keeps the
    // kernel version terminal management last gave.
    if (!plan.software) queue(getSetSystemClockCommand());
    for (const auto& file : plan.files) {
        putFileData(file.name, file.data);
        if (!plan.software || !config) continue;
        config->setKernelVersionOnPinPad(config->lastTmsKernelVersion());
        std::optional<vplatform::Error> error;
        config->saveInternalPropertiesSavePublic(&error, false);
    }
    // Comes after the uploads are queued, because ConfigUpdateFinish queues the reset, which must
    // follow them.
    setState(OrvikStateConfigUpdateFinish);
}

void OrvikPinPad::enterConfigValidationProcessFiles(OrvikState) {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    const auto poi = configuredPoi();
    std::optional<std::vector<std::string>> names;
    if (p2pe)
        names = p2pe->getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
            poi.make().value_or(""), poi.model().value_or(""), "md5", files_.deviceFiles());
    // Without a P2PE configuration, names stays nullopt, which is not the same as an empty list.
    // MD5 is asked for above because that is the hash a select answer brings.
    files_.keepFilesToCheck(names);
    setState(OrvikStateConfigValidationGetFile);
}

// Make and model come from the properties, where an earlier configuration check stored them, not
// from the pad now connected. Without them the result is an empty point of interaction.
CEXPointOfInteraction OrvikPinPad::configuredPoi() const {
    const auto config = properties();
    if (!config || !config->getPoiInformation()) return {};
    return CEXPointOfInteraction::initWithCoder(*config->getPoiInformation());
}

// Ends the key check, with or without an injection before it. The loader is given the key flag and
// answers with one of three ways on: ready, another round with the legacy request, or failure.
void OrvikPinPad::p2peStatusCheckComplete(OrvikState) {
    const auto config = properties();
    const std::uint64_t rki = config ? config->getRkiKeyAvailable() : 0;
    if (rki == 1 && config) {
        // Best effort: the confirmation's failure changes nothing.
        if (const auto outcomes = files_.keyOutcomes(); !outcomes.empty()) {
            std::optional<vplatform::Error> ignored;
            TmsManager(applicationIdentifier_)
                .performRkiConfirmationOutcomesKeyPackageError(config, outcomes, files_.keyPackage(),
                                                               &ignored);
        }
    }
    const auto end = files_.finishKeyCheck(rki);
    if (end.next == OrvikFileLoader::KeyCheck::Ready) {
        // The flag is cleared once the key check has ended well; left at 1, it would make
        // enterP2PEKeyCheck start an injection again at the next start-up.
        if (rki == 1 && config) {
            std::optional<vplatform::Error> error;
            if (!config->setRkiKeyAvailableError(std::string("N"), &error))
                throw TilloraException("RuntimeException", "Invalid value set in properties");
            config->saveInternalPropertiesSavePublic(&error, false);
        }
        setState(OrvikStateIdle);
        pinpadDelegateInitialisationCompletedError(true, std::nullopt);
        return;
    }
    if (end.next == OrvikFileLoader::KeyCheck::RetryLegacy) {
        // The whole injection runs again from P2PEInitialise; enterP2PETMSRequest then chooses the
        // request by legacyRki().
        setState(OrvikStateP2PEInitialise);
        return;
    }
    if (end.sredKeyMissing && config && config->pciP2PESupported())
        p2peEvents()->sendEncryptionErrorEvent("SREDKeyRequired");
    setState(OrvikStateCloseConnection);
    pinpadDelegateInitialisationCompletedError(false, tilloraError(end.error));
}

std::shared_ptr<TerminalManagementClient> OrvikPinPad::p2peEvents() const {
    return TerminalManagementClient::make(applicationIdentifier_.value_or(""));
}

void OrvikPinPad::sendP2peEncryptionEvent(long code) {
    const auto config = properties();
    if (config && config->pciP2PESupported())
        p2peEvents()->sendEncryptionErrorEvent(Utils::P2PEErrorCodeToString(code));
}

void OrvikPinPad::processGetSoftwareVersionResetDeviceResponse(const OrvikSoftwareAnswer& answer) {
    // Stored first, because the validation, the version below and the update plan all rely on what
    // the loader holds.
    files_.noteSoftware(answer.components);
    if (state() == OrvikStateSoftwareValidationStart) {
        setState(OrvikStateSoftwareValidationComplete);
        return;
    }
    const std::string mpi = files_.mpiVersion();
    {
        std::lock_guard lock(poiMutex_);
        poiMake_ = "Orvik";
        poiFirmwareName_ = "MPI";
        // isMpiVersionSameOrHigherAs compares against this value, so it has to be set before the
        // plan and the later steps ask for a version.
        poiFirmwareVersion_ = mpi;
        poiSerialNumber_ = answer.serialNumber.value_or("");
    }
    const auto config = properties();
    // A configuration check plans no update and skips the mode test; it records the kernel version
    // only if the pad named an MPI component.
    if (configurationCheckOnly()) {
        if (config && answer.components.count("M000-MPI")) config->setKernelVersionOnPinPad(mpi);
        setState(OrvikStateDeviceInfoCheck);
        return;
    }
    // The two flags must agree: a pad with hasOperatingSystem() true while liveMode() is false
    // stops here, and so does the reverse.
    if (config && files_.hasOperatingSystem() != config->liveMode()) {
        setState(OrvikStateSoftwareModeMismatch);
        return;
    }
    files_.planSoftwareUpdate(storedIdentifiers(FileCategorySoftware), mpiReaches());
    setState(files_.softwareFilesToUpdate().empty() ? OrvikStateDeviceInfoCheck
                                                    : OrvikStateConfigUpdateRequired);
}

OrvikAnswers::Versions OrvikPinPad::storedIdentifiers(std::string_view category) const {
    const auto config = properties();
    std::optional<vplatform::Error> error;
    const auto stored = config ? config->getIdentifiersError(category, &error) : std::nullopt;
    return stored.value_or(OrvikAnswers::Versions{});
}

OrvikFileLoader::MpiReaches OrvikPinPad::mpiReaches() const {
    return [this](std::string_view v) { return isMpiVersionSameOrHigherAs(v); };
}

void OrvikPinPad::processGetConfigurationResponse(const OrvikConfigurationAnswer& answer) {
    files_.noteConfiguration(answer.files);
    if (state() == OrvikStateConfigValidationStart) {
        setState(OrvikStateConfigValidationProcessFiles);
        return;
    }
    files_.planConfigurationUpdate(storedIdentifiers(FileCategoryConfiguration),
                                   storedIdentifiers(FileCategoryContactlessConfiguration), mpiReaches());
    setState(OrvikStateGetSystemClock);
}

void OrvikPinPad::processSelectFileResponse(const OrvikSelectAnswer& answer) {
    if (state() == OrvikStateP2PEGetFile) {
        if (!answer.size) {
            // No size (the file is missing): the file step ends now instead of waiting for ever,
            // with the error the state gives when fewer files than names were read.
            setState(OrvikStateCloseConnection);
            reportStartupFailure(kErrorP2peFailedToReadRkiFiles);
            return;
        }
        getFile(*answer.size);
        // Queued behind this file's reads, so the loader moves to the next name after their turn.
        queue(Action::initWithType(ActionTypeNextP2PEFile));
        return;
    }
    if (state() == OrvikStateConfigValidationGetFile) {
        if (answer.md5) files_.noteFileHash(*answer.md5);
        queue(Action::initWithType(ActionTypeNextConfigurationFile));
    }
}

void OrvikPinPad::processReadBinaryResponse(const Bytes& chunk) { files_.addKeyFileChunk(chunk); }

void OrvikPinPad::processP2PEStatusResponse(std::uint8_t byte) {
    // The top bit marks an error. 0x03 & 0x80 is 0, so 0x03 is stored as a status; 0x81 keeps the
    // bit and goes to the error path.
    if (!(byte & 0x80)) {
        files_.setP2peStatus(byte);
        setState(OrvikStateP2PECheckComplete);
        return;
    }
    const long code = OrvikAnswers::p2peStatusError(byte);
    sendP2peEncryptionEvent(code);
    setState(OrvikStateCloseConnection);
    reportStartupFailure(code);
}

void OrvikPinPad::processP2PEInitialiseResponse(std::optional<std::uint8_t> failure) {
    if (!failure) {
        setState(OrvikStateP2PEGetRKIFiles);
        return;
    }
    const long code = OrvikAnswers::p2peInitialiseError(*failure);
    sendP2peEncryptionEvent(code);
    setState(OrvikStateCloseConnection);
    reportStartupFailure(code);
}

void OrvikPinPad::processP2PEImportResponse(std::optional<std::uint8_t> failure) {
    if (failure) {
        // An import failure does not end the start-up here. It is kept in the loader and the
        // status is read again, so the final decision falls in p2peStatusCheckComplete.
        files_.setRkiError(OrvikAnswers::p2peImportError(*failure));
        sendP2peEncryptionEvent(files_.rkiError());
    }
    setState(OrvikStateP2PEStatusCheck);
}

bool OrvikPinPad::isMpiVersionSameOrHigherAs(std::string_view version) const {
    return OrvikAnswers::isVersionSameOrHigher(poiFirmwareVersion(), version);
}

bool OrvikPinPad::validateDeviceFiles() { return judgedByP2pe(&OrvikFileLoader::filesMatch); }

bool OrvikPinPad::validateDeviceSoftware() { return judgedByP2pe(&OrvikFileLoader::softwareMatches); }

// Shared by the file and software checks, which differ only in the loader method passed in. The
// pointer from p2peEvents() is a temporary that lasts until the call returns, so the loader must
// not keep the reference.
bool OrvikPinPad::judgedByP2pe(OrvikFileLoader::Judgement judge) {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    if (!p2pe) return true;  // nothing to judge against
    const auto poi = configuredPoi();
    return (files_.*judge)(*p2pe, poi.make().value_or(""), poi.model().value_or(""), *p2peEvents());
}

void OrvikPinPad::enterP2PETMSRequest(OrvikState) {
    const auto config = properties();
    const TmsManager manager(applicationIdentifier_);
    std::optional<vplatform::Error> error;
    std::optional<IpsekKeyPackage> package;
    if (files_.legacyRki()) {
        package = manager.performLegacyRkiRequestFilesError(config, files_.p2peFileData(), &error);
    } else {
        package = manager.performRkiRequestFilesError(config, files_.p2peFileData(), &error);
    }
    // An error counts even if a package came with it, and its own code is reported; with no
    // package and no error the general HSM code is used.
    if (error || !package) {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(error ? error->code : kErrorP2peFailedToGetHsmFiles);
        return;
    }
    // Stored before the state changes, since enterP2PEImport uploads the key files from the
    // loader.
    files_.setKeyPackage(std::move(*package));
    if (files_.keyPackage().keyFiles.empty()) {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(kErrorP2peFailedToGetHsmFiles);
        return;
    }
    setState(OrvikStateP2PEImport);
}

}  // namespace vendamo
