// The Orvik driver's start-up loading: configuration and software checks and updates, the files read
// from and written to the pad, the P2PE status, key injection and the validation of files and software.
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
#include "tillora/config/offline_record.h"
#include "tillora/config/offline_utils.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/config/tlv_utils.h"
#include "tillora/config/utf8_text.h"
#include "tillora/config/utils.h"
#include "tillora/engine/cc_card_scheme_id.h"
#include "tillora/engine/terminal_management_client.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/engine/transaction_details.h"
#include "tillora/engine/transaction_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

// Loads one file on the pad, by streaming when the MPI version is 1-12 or higher and by update
// commands otherwise. The version test goes through poiFirmwareVersion(), so a file should be put
// only after the answer with the pad's software versions has been processed. Configuration uploads
// and the P2PE key files both come through here.
void OrvikPinPad::putFileData(std::string_view name, std::span<const std::uint8_t> data) {
    if (isMpiVersionSameOrHigherAs("1-12")) {
        streamBinaryData(name, data);
    } else {
        updateBinaryData(name, data);
    }
}

void OrvikPinPad::streamBinaryData(std::string_view name, std::span<const std::uint8_t> data) {
    // This select command is built only for the third byte of its APDU, which the write commands
    // take as a parameter. It is not queued itself, and 0 is passed when no command comes back for
    // the name.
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

// Decides from the three lists that the software and configuration answers filled. One entry in
// one of them is enough to start an update. With nothing to send, a PCI P2PE set-up validates the
// pad's files and software first, while other set-ups go straight to the key check.
void OrvikPinPad::enterConfigUpdateCheck(OrvikState) {
    const auto config = properties();
    const bool pci = config && config->pciP2PESupported();
    if (!softwareFilesToUpdate_.empty() || !configFilesToUpdate_.empty() ||
        !contactlessConfigFilesToUpdate_.empty()) {
        setState(OrvikStateConfigUpdateRequired);
    } else {
        setState(pci ? OrvikStateConfigValidationStart : OrvikStateP2PEKeyCheck);
    }
}

// Entered once enterConfigUpdateRequired has queued its files. The reset is queued last, after the
// files and the reboot notice, because a pad that restarted earlier would miss the rest of the
// update.
void OrvikPinPad::enterConfigUpdateFinish(OrvikState) {
    pinpadDelegateUpdatingConfiguration();
    queueDisplay("Update Complete\n");
    queue(Action::initWithType(ActionTypeNotifyRebootingDevice));
    queue(getCommand(CommandTypeResetDevice));
}

void OrvikPinPad::enterConfigUpdateComplete(OrvikState) {
    const auto config = properties();
    const bool pci = config && config->pciP2PESupported();
    // The flag was set by enterConfigUpdateRequired: true after software or after a configuration
    // file whose name starts with "mpi". In that case the start-up does not go on over this
    // connection.
    if (fullRebootAfterConfigUpdate_) {
        session_.releaseLibrary();  // the pad restarts; a new connection goes on
    } else {
        setState(pci ? OrvikStateConfigValidationStart : OrvikStateP2PEKeyCheck);
    }
}

void OrvikPinPad::enterP2PEKeyCheck(OrvikState) {
    const auto config = properties();
    // Cleared before a new round, because enterP2PECheckComplete treats a value other than 0 as a
    // failed key injection and would fail the start-up on an old error.
    p2peRkiError_ = 0;
    // A value of 1 starts key injection at once. Other values, and missing properties, only ask
    // the pad for its status, and enterP2PECheckComplete then decides whether keys are needed.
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
    p2peFilenames_ = {"suggested-iksn.txt", "prod-sign.crt", "terminal.crt", "temp-keyload.crt"};
    p2peFileIndex_ = 0;
    // processReadBinaryResponse appends to these entries, so bytes left from an earlier round
    // would end up in front of the new ones, and old entries would distort the count that
    // enterP2PEGetFile makes.
    p2peFileData_.clear();
    setState(OrvikStateP2PEGetFile);
}

// Selects the file at the current index. Past the last name it compares the number of files read
// with the number of names: four entries for the four names lead to the TMS request, while three
// end the start-up with error 10001.
void OrvikPinPad::enterP2PEGetFile(OrvikState) {
    if (static_cast<std::size_t>(p2peFileIndex_) < p2peFilenames_.size()) {
        queue(OrvikCommandBuilder::getSelectFileCommand(p2peFilenames_[p2peFileIndex_], 0x00));
    } else if (p2peFileData_.size() == p2peFilenames_.size()) {
        setState(OrvikStateP2PETMSRequest);
    } else {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(10001);
    }
}

void OrvikPinPad::enterP2PEImport(OrvikState) {
    // Key files are loaded as they came and never logged.
    for (const auto& [name, data] : keyPackage_.keyFiles) putFileData(name, data);
    // Queued after the file commands, so that the key files are on the pad by the time it is asked
    // to import them.
    queue(getCommand(CommandTypeP2PEImport));
}

void OrvikPinPad::enterValidationFailed(OrvikState) {
    setState(OrvikStateCloseConnection);
    reportStartupFailure(11007);
}

// Starts the file validation, which needs MPI 1-42 or higher. An older pad skips it and has only
// its software validated. processGetConfigurationResponse recognises this state and collects the
// file list for validation instead of working out an update.
void OrvikPinPad::enterConfigValidationStart(OrvikState) {
    if (isMpiVersionSameOrHigherAs("1-42")) {
        configValidationIndex_ = 0;
        queue(getCommand(CommandTypeGetConfiguration));
    } else {
        setState(OrvikStateSoftwareValidationStart);
    }
}

// Selects one file of deviceFiles_ at a time. processSelectFileResponse stores the hash from the
// answer in the entry at the same index, so the list must not change during this walk. An empty
// list completes at once.
void OrvikPinPad::enterConfigValidationGetFile(OrvikState) {
    if (static_cast<std::size_t>(configValidationIndex_) < deviceFiles_.size()) {
        queue(getSelectFileCommand(deviceFiles_[configValidationIndex_].name()));
    } else {
        setState(OrvikStateConfigValidationComplete);
    }
}

void OrvikPinPad::enterConfigValidationComplete(OrvikState) {
    setState(validateDeviceFiles() ? OrvikStateSoftwareValidationStart : OrvikStateValidationFailed);
}

// The reset is used for its answer, which lists the software on the pad.
// processGetSoftwareVersionResetDeviceResponse sees this state and moves on to the comparison
// without touching the update lists.
void OrvikPinPad::enterSoftwareValidationStart(OrvikState) { queue(getCommand(CommandTypeResetDevice)); }

void OrvikPinPad::enterSoftwareValidationComplete(OrvikState) {
    setState(validateDeviceSoftware() ? OrvikStateP2PEKeyCheck : OrvikStateValidationFailed);
}

// Queues the files to send, either software or configuration but not both in one pass. While
// software is waiting, the configuration lists are left alone and a full reboot is asked for. The
// finishing state follows even when no file could be read from the store.
void OrvikPinPad::enterConfigUpdateRequired(OrvikState) {
    queueDisplay("Updating...\n");
    const auto config = properties();
    // Reads a stored file and queues it for the pad. It returns the name used on the pad, or an
    // empty string when nothing was queued because the properties, the data or the name lookup
    // failed.
    const auto upload = [&](const std::string& identifier, std::string_view category) {
        if (!config) return std::string();
        std::optional<vplatform::Error> error;
        const auto data = config->getDataFileCategoryError(identifier, category, &error);
        if (error || !data) return std::string();
        const auto stored = config->getFilenameFileCategoryError(identifier, category, &error);
        if (error) return std::string();
        // The stored file name takes precedence, and the identifier stands in when there is none
        // or it is empty.
        const std::string name = stored && !stored->empty() ? *stored : identifier;
        putFileData(name, *data);
        return name;
    };
    if (!softwareFilesToUpdate_.empty()) {
        fullRebootAfterConfigUpdate_ = true;
        for (const auto& identifier : softwareFilesToUpdate_) {
            // A file that could not be read is passed over, so the kernel version is recorded only
            // if at least one software file was queued.
            if (upload(identifier, FileCategorySoftware).empty()) continue;
            if (config) {
                config->setKernelVersionOnPinPad(config->lastTmsKernelVersion());
                std::optional<vplatform::Error> error;
                config->saveInternalPropertiesSavePublic(&error, false);
            }
        }
    } else {
        queue(getSetSystemClockCommand());
        fullRebootAfterConfigUpdate_ = false;
        for (const auto& identifier : configFilesToUpdate_) {
            const std::string name = upload(identifier, FileCategoryConfiguration);
            // Setting bit 0x20 lower-cases an ASCII letter, for example 'M' 0x4D becomes 'm' 0x6D,
            // so "MPI", "Mpi" and "mpi" all match. The length test comes first because a failed
            // upload returns an empty name.
            if (name.size() >= 3 && (name[0] | 0x20) == 'm' && (name[1] | 0x20) == 'p' &&
                (name[2] | 0x20) == 'i')
                fullRebootAfterConfigUpdate_ = true;
        }
        // The returned names are ignored here: contactless files do not influence the choice of a
        // full reboot.
        for (const auto& identifier : contactlessConfigFilesToUpdate_)
            upload(identifier, FileCategoryContactlessConfiguration);
    }
    setState(OrvikStateConfigUpdateFinish);
}

// Narrows the pad's file list to the names that the P2PE configuration wants checked for this make
// and model. Without such names the list is emptied, the hash walk ends at once and
// validateDeviceFiles has nothing to reject. The narrowing has to come before the walk, which
// addresses the list by index.
void OrvikPinPad::enterConfigValidationProcessFiles(OrvikState) {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    const auto poi = configuredPoi();
    std::optional<std::vector<std::string>> names;
    if (p2pe)
        names = p2pe->getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
            poi.make().value_or(""), poi.model().value_or(""), "md5", deviceFiles_);
    if (names && !names->empty()) {
        std::erase_if(deviceFiles_, [&](const P2PEDeviceConfigurationFile& file) {
            return std::find(names->begin(), names->end(), file.name()) == names->end();
        });
    } else {
        deviceFiles_.clear();
    }
    setState(OrvikStateConfigValidationGetFile);
}

// Builds the make and model from the stored properties, not from the values the pad has just
// reported. Without stored information it returns a default object, and the callers turn an absent
// make or model into an empty string.
CEXPointOfInteraction OrvikPinPad::configuredPoi() const {
    const auto config = properties();
    if (!config || !config->getPoiInformation()) return {};
    return CEXPointOfInteraction::initWithCoder(*config->getPoiInformation());
}

// Judges the end of the key check. A ready pad with no recorded error finishes the start-up. A pad
// that is not ready, with no keys announced (0), gets one attempt at legacy key injection. The
// remaining cases close the connection with an error.
void OrvikPinPad::enterP2PECheckComplete(OrvikState) {
    const auto config = properties();
    const std::uint64_t rki = config ? config->getRkiKeyAvailable() : 0;
    // Bit 2 of the status byte marks the pad as ready: 0x05 has it set, 0x03 does not.
    const bool sredReady = p2peStatus_ & 0x04;
    if (rki == 1 && config) {
        // Best effort: the confirmation's failure changes nothing.
        if (const auto outcomes = getP2peOutcomes(); !outcomes.empty()) {
            std::optional<vplatform::Error> ignored;
            TmsManager(applicationIdentifier_)
                .performRkiConfirmationOutcomesKeyPackageError(config, outcomes, keyPackage_, &ignored);
        }
    }
    if (sredReady && p2peRkiError_ == 0) {
        // The keys are in place, so the flag is set to "N" and saved. Otherwise the next start-up
        // would go through key injection again. A value the properties refuse raises an exception,
        // while the outcome of the save is not looked at.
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
    if (rki != 2 && p2peRkiError_ == 0 && !legacyRki_) {
        if (rki == 0) {
            // Makes enterP2PETMSRequest use the legacy request, and also stops a second attempt:
            // when this state comes round again with the pad still not ready, the flag is set and
            // the failure below follows.
            legacyRki_ = true;
            setState(OrvikStateP2PEInitialise);
            return;
        }
        // Keys said to be available, none ready and nothing recorded: ends as the failure below, so
        // the start-up cannot stay unfinished.
    }
    // Cleared on failure so that a later start-up may make its own legacy attempt.
    legacyRki_ = false;
    // An import error already recorded is kept and reported as it is, since
    // processP2PEImportResponse has sent its event. Only the pad that is not ready for no recorded
    // reason gets 1025 and an event here.
    if (p2peRkiError_ == 0) {
        p2peRkiError_ = 1025;
        if (config && config->pciP2PESupported()) p2peEvents()->sendEncryptionErrorEvent("SREDKeyRequired");
    }
    setState(OrvikStateCloseConnection);
    pinpadDelegateInitialisationCompletedError(false, tilloraError(static_cast<long>(p2peRkiError_)));
}

std::shared_ptr<TerminalManagementClient> OrvikPinPad::p2peEvents() const {
    return TerminalManagementClient::make(applicationIdentifier_.value_or(""));
}

void OrvikPinPad::sendP2peEncryptionEvent(long code) {
    const auto config = properties();
    if (config && config->pciP2PESupported())
        p2peEvents()->sendEncryptionErrorEvent(Utils::P2PEErrorCodeToString(code));
}

// Takes the software list from a version answer or a reset answer, and the state decides its use.
// During validation only deviceSoftware_ is needed. Otherwise the pad's identity is recorded and
// the files to update are worked out, unless only a configuration check is wanted or the pad's
// mode does not fit.
void OrvikPinPad::processGetSoftwareVersionResetDeviceResponse() {
    deviceSoftware_.clear();
    const auto objects = OrvikAnswers::templateObjects(message_);
    for (const auto& named : OrvikAnswers::namedVersions(objects))
        deviceSoftware_[named.name] = named.version;
    const auto serial = OrvikAnswers::serialNumber(objects);
    if (state() == OrvikStateSoftwareValidationStart) {
        setState(OrvikStateSoftwareValidationComplete);
        return;
    }
    const auto mpi = deviceSoftware_.find("M000-MPI");
    {
        // The four identity values change under one lock, so a reader holding the same mutex
        // cannot see a mixture of old and new. They are set before filesToSend runs, because its
        // version check asks for the firmware version.
        std::lock_guard lock(poiMutex_);
        poiMake_ = "Orvik";
        poiFirmwareName_ = "MPI";
        poiFirmwareVersion_ = mpi == deviceSoftware_.end() ? std::string() : mpi->second;
        poiSerialNumber_ = serial.value_or("");
    }
    const auto config = properties();
    if (configurationCheckOnly()) {
        if (config && mpi != deviceSoftware_.end()) config->setKernelVersionOnPinPad(mpi->second);
        setState(OrvikStateDeviceInfoCheck);
        return;
    }
    const bool hasOs = deviceSoftware_.count("M000-OS") > 0;
    // An "M000-OS" entry has to go with live mode, and its absence with non-live mode. A pad
    // listing only "M000-TESTOS" while live mode is on therefore stops here, before any file is
    // chosen for it.
    if (config && hasOs != config->liveMode()) {
        setState(OrvikStateSoftwareModeMismatch);
        return;
    }
    softwareFilesToUpdate_.clear();
    std::optional<vplatform::Error> error;
    const auto stored = config ? config->getIdentifiersError(FileCategorySoftware, &error) : std::nullopt;
    bool anyReal = false;
    softwareFilesToUpdate_ = OrvikAnswers::filesToSend(
        deviceSoftware_, stored.value_or(OrvikAnswers::Versions{}),
        [this](std::string_view v) { return isMpiVersionSameOrHigherAs(v); }, &anyReal);
    // filesToSend reports through anyReal whether its list is worth an update. When the flag stays
    // false, the list is dropped even if it has entries, and no update or reboot is started.
    if (!anyReal) softwareFilesToUpdate_.clear();
    setState(softwareFilesToUpdate_.empty() ? OrvikStateDeviceInfoCheck : OrvikStateConfigUpdateRequired);
}

// Takes the pad's file list, for validation or for the update check depending on the state.
// deviceFiles_ is filled in both cases, but only the update check compares the list with the
// stored files.
void OrvikPinPad::processGetConfigurationResponse() {
    deviceFiles_.clear();
    OrvikAnswers::Versions onDevice;
    for (const auto& named : OrvikAnswers::namedVersions(OrvikAnswers::templateObjects(message_))) {
        // If a name comes twice, the map keeps the last version while deviceFiles_ keeps both
        // entries.
        onDevice[named.name] = named.version;
        deviceFiles_.emplace_back(named.name, named.version);
    }
    if (state() == OrvikStateConfigValidationStart) {
        setState(OrvikStateConfigValidationProcessFiles);
        return;
    }
    configFilesToUpdate_.clear();
    contactlessConfigFilesToUpdate_.clear();
    const auto config = properties();
    const auto storedOf = [&](std::string_view category) {
        std::optional<vplatform::Error> error;
        auto stored = config ? config->getIdentifiersError(category, &error) : std::nullopt;
        return stored.value_or(OrvikAnswers::Versions{});
    };
    const auto reaches = [this](std::string_view v) { return isMpiVersionSameOrHigherAs(v); };
    // One flag serves both categories, so the two lists are kept or dropped together.
    bool anyReal = false;
    configFilesToUpdate_ =
        OrvikAnswers::filesToSend(onDevice, storedOf(FileCategoryConfiguration), reaches, &anyReal);
    contactlessConfigFilesToUpdate_ = OrvikAnswers::filesToSend(
        onDevice, storedOf(FileCategoryContactlessConfiguration), reaches, &anyReal);
    // Signature names are gathered from both lists before either can be cleared or trimmed, so
    // that each list is later checked against the same full set.
    std::vector<std::string> signatures;
    for (const auto* list : {&configFilesToUpdate_, &contactlessConfigFilesToUpdate_})
        for (const auto& name : *list)
            if (name.ends_with(".sig")) signatures.push_back(name);
    if (!anyReal) {
        configFilesToUpdate_.clear();
        contactlessConfigFilesToUpdate_.clear();
    }
    OrvikAnswers::removeRedundantSignatures(configFilesToUpdate_, signatures);
    OrvikAnswers::removeRedundantSignatures(contactlessConfigFilesToUpdate_, signatures);
    setState(OrvikStateGetSystemClock);
}

// Answers a select in one of two walks: for a key file it reads the size and queues the reads, for
// a configuration file it stores the hash. In other states the answer is ignored.
void OrvikPinPad::processSelectFileResponse() {
    const auto values = OrvikAnswers::templateValues(message_);
    if (state() == OrvikStateP2PEGetFile) {
        const auto size = values.find("80");
        if (size == values.end()) {
            // No size (the file is missing): the file step ends now instead of waiting for ever,
            // with the error the state gives when fewer files than names were read.
            setState(OrvikStateCloseConnection);
            reportStartupFailure(10001);
            return;
        }
        std::int64_t bytes = 0;
        // The size comes with its highest byte first: 01 2C gives 1 * 256 + 44 = 300.
        for (std::uint8_t b : size->second) bytes = bytes << 8 | b;
        getFile(bytes);
        // Queued after the reads, because processReadBinaryResponse stores bytes under the current
        // index. Moving on earlier would put them under the next file's name.
        queue(Action::initWithType(ActionTypeNextP2PEFile));
        return;
    }
    if (state() == OrvikStateConfigValidationGetFile) {
        // The hash is kept as lower-case hex, for example bytes AB 0C become "ab0c", and
        // validateDeviceFiles compares it for exact equality with the configured value.
        if (const auto hash = values.find("dfa304");
            hash != values.end() && static_cast<std::size_t>(configValidationIndex_) < deviceFiles_.size())
            deviceFiles_[configValidationIndex_].setHashHashType(
                vplatform::hex::encode(hash->second, vplatform::hex::Case::Lower), "md5");
        // Queued whether or not a hash came, so that one file without a hash does not halt the
        // walk.
        queue(Action::initWithType(ActionTypeNextConfigurationFile));
    }
}

// Appends one read's data to the current key file, since a file may take several reads. An answer
// that arrives when the index is past the last name is dropped.
void OrvikPinPad::processReadBinaryResponse() {
    if (static_cast<std::size_t>(p2peFileIndex_) >= p2peFilenames_.size()) return;
    auto& data = p2peFileData_[p2peFilenames_[p2peFileIndex_]];
    // The last two bytes are the status words and not part of the file: an answer of 130 bytes
    // adds 128. An answer of two bytes or fewer adds nothing.
    if (message_.size() > 2) data.insert(data.end(), message_.begin(), message_.end() - 2);
}

void OrvikPinPad::processP2PEStatusResponse() {
    const auto values = OrvikAnswers::templateValues(message_);
    const auto status = values.find("dfae01");
    // A status answer without its status byte cannot be judged: it fails as the general status
    // error rather than leaving the start-up waiting for an answer that has come.
    const std::uint8_t byte = status == values.end() || status->second.empty() ? 0x80 : status->second[0];
    // The top bit marks an error: 0x04 is stored and judged by enterP2PECheckComplete, while 0x84
    // is translated to an error code and ends the start-up here.
    if (!(byte & 0x80)) {
        p2peStatus_ = byte;
        setState(OrvikStateP2PECheckComplete);
        return;
    }
    const long code = OrvikAnswers::p2peStatusError(byte);
    sendP2peEncryptionEvent(code);
    setState(OrvikStateCloseConnection);
    reportStartupFailure(code);
}

// Status 9F is a refusal, with the reason in the second status byte, and ends the start-up. Other
// answers go on to fetch the files needed for the key request.
void OrvikPinPad::processP2PEInitialiseResponse() {
    if (OrvikAnswers::sw1(message_) != 0x9F) {
        setState(OrvikStateP2PEGetRKIFiles);
        return;
    }
    const long code = OrvikAnswers::p2peInitialiseError(OrvikAnswers::sw2(message_));
    sendP2peEncryptionEvent(code);
    setState(OrvikStateCloseConnection);
    reportStartupFailure(code);
}

// An import failure does not end the start-up here. The error is recorded and the status is still
// asked for, so that enterP2PECheckComplete can first send the outcomes to the TMS and then fail
// with this code.
void OrvikPinPad::processP2PEImportResponse() {
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        p2peRkiError_ = OrvikAnswers::p2peImportError(OrvikAnswers::sw2(message_));
        sendP2peEncryptionEvent(p2peRkiError_);
    }
    setState(OrvikStateP2PEStatusCheck);
}

bool OrvikPinPad::isMpiVersionSameOrHigherAs(std::string_view version) const {
    return OrvikAnswers::isVersionSameOrHigher(poiFirmwareVersion(), version);
}

// Checks the hashes gathered from the pad against the P2PE configuration. A file passes when one
// expected entry has the same name and hash, so several versions may be accepted. Files the
// configuration does not list pass, as does everything when there is no P2PE configuration. The
// first mismatch is reported with its preferred version and ends the check.
bool OrvikPinPad::validateDeviceFiles() {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    if (!p2pe) return true;
    const auto poi = configuredPoi();
    const std::string make = poi.make().value_or("");
    const std::string model = poi.model().value_or("");
    for (const auto& file : deviceFiles_) {
        const auto expected =
            p2pe->getConfigurationFilesForDeviceModelHashTypeFilename(make, model, "md5", file.name());
        if (!expected || expected->empty()) continue;
        const bool matches =
            std::any_of(expected->begin(), expected->end(), [&](const P2PEDeviceConfigurationFile& e) {
                return e.name() == file.name() && e.hashValue() == file.hashValue();
            });
        if (matches) continue;
        p2peEvents()->sendConfigurationEventVersionOldVersion(
            file.name(), file.version(),
            p2pe->getPreferredVersionForFilenameModelFilename(make, model, file.name()));
        return false;
    }
    return true;
}

// Checks the operating system and MPI versions against the supported lists. Without a P2PE
// configuration the check passes.
bool OrvikPinPad::validateDeviceSoftware() {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    if (!p2pe) return true;
    const auto poi = configuredPoi();
    const std::string make = poi.make().value_or("");
    const std::string model = poi.model().value_or("");
    std::string osName = "M000-OS";
    auto os = deviceSoftware_.find(osName);
    // A pad without "M000-OS" is judged by its "M000-TESTOS" entry, and the name is changed too so
    // that the event names the entry that was looked up. If neither is there, the version is
    // empty.
    if (os == deviceSoftware_.end()) {
        osName = "M000-TESTOS";
        os = deviceSoftware_.find(osName);
    }
    const std::string osVersion = os == deviceSoftware_.end() ? std::string() : os->second;
    const auto contains = [](const std::optional<std::vector<std::string>>& list, const std::string& v) {
        // An absent or empty list sets no restriction. With a filled list, software missing from
        // the pad fails, unless the list itself contains an empty version.
        return !list || list->empty() || std::find(list->begin(), list->end(), v) != list->end();
    };
    const bool firmwareOk = contains(p2pe->getSupportedFirmwareForDeviceModel(make, model), osVersion);
    const auto mpi = deviceSoftware_.find("M000-MPI");
    const std::string mpiVersion = mpi == deviceSoftware_.end() ? std::string() : mpi->second;
    // MPI is judged first, so when both versions are unsupported only the MPI event is sent.
    if (!contains(p2pe->getSupportedPaymentApplicationsForDeviceModel(make, model), mpiVersion)) {
        p2peEvents()->sendFirmwareEventVersionOldVersion(
            "M000-MPI", mpiVersion, p2pe->getPreferredPaymentApplicationForDeviceModel(make, model));
        return false;
    }
    if (!firmwareOk) {
        p2peEvents()->sendFirmwareEventVersionOldVersion(
            osName, osVersion, p2pe->getPreferredFirmwareForDeviceModel(make, model));
        return false;
    }
    return true;
}

// Sends the four files read from the pad to the TMS and keeps the key package it returns. The
// package stays in keyPackage_ because enterP2PEImport loads its files and enterP2PECheckComplete
// uses it again for the confirmation.
void OrvikPinPad::enterP2PETMSRequest(OrvikState) {
    const auto config = properties();
    const TmsManager manager(applicationIdentifier_);
    std::optional<vplatform::Error> error;
    std::optional<IpsekKeyPackage> package;
    if (legacyRki_) {
        package = manager.performLegacyRkiRequestFilesError(config, p2peFileData_, &error);
    } else {
        package = manager.performRkiRequestFilesError(config, p2peFileData_, &error);
    }
    if (error || !package) {
        setState(OrvikStateCloseConnection);
        // The error's own code is passed on when there is one. 10002 covers a request that brought
        // neither an error nor a package.
        reportStartupFailure(error ? error->code : 10002);
        return;
    }
    keyPackage_ = std::move(*package);
    // A package without key files counts as a failure, since the import would otherwise be started
    // with nothing loaded for it.
    if (keyPackage_.keyFiles.empty()) {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(10002);
        return;
    }
    setState(OrvikStateP2PEImport);
}

}  // namespace vendamo
