/*
 * Compares what the pad reports with stored versions and with the P2PE configuration, and turns
 * the differences into upload plans, pass or fail answers and the outcome of the key check. The
 * note calls must come before the plan calls that read them, and upload() turns the planned lists
 * into file contents. The file check and the key file reading are both cursors: the caller asks
 * for the current name, hands in the result, then advances. The key check and the per-key outcomes
 * share one error code, so the order of calls decides what each of them reports.
 */
#include "tillora/pinpad/orvik_file_loader.h"

#include <algorithm>

#include "platform/core/hex.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// A list the configuration leaves out, or leaves empty, allows every version.
bool allows(const std::optional<std::vector<std::string>>& list, const std::string& version) {
    // An empty version, as for a component the pad did not name, passes only when the list is
    // absent or empty or itself holds an empty entry.
    return !list || list->empty() || std::find(list->begin(), list->end(), version) != list->end();
}

// Setting bit 0x20 folds ASCII upper case to lower, so "MPI" and "mpi" both match. The length test
// comes first to keep the three index reads in range.
bool namesTheMpi(const std::string& name) {
    return name.size() >= 3 && (name[0] | 0x20) == 'm' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 'i';
}

}  // namespace

std::string OrvikFileLoader::mpiVersion() const {
    const auto mpi = software_.find("M000-MPI");
    return mpi == software_.end() ? std::string() : mpi->second;
}

bool OrvikFileLoader::hasOperatingSystem() const { return software_.count("M000-OS") > 0; }

void OrvikFileLoader::planSoftwareUpdate(const Versions& stored, const MpiReaches& mpiReaches) {
    // Identifiers without a version of their own travel only beside one that has one.
    bool anyReal = false;
    softwareFilesToUpdate_ = OrvikAnswers::filesToSend(software_, stored, mpiReaches, &anyReal);
    if (!anyReal) softwareFilesToUpdate_.clear();
}

// If a name occurs twice, the map keeps the last version while the list keeps both entries. The
// list is rebuilt from scratch, so hashes noted earlier are gone.
void OrvikFileLoader::noteConfiguration(const std::vector<OrvikAnswers::NamedVersion>& files) {
    deviceFiles_.clear();
    deviceFileVersions_.clear();
    for (const auto& named : files) {
        deviceFileVersions_[named.name] = named.version;
        deviceFiles_.emplace_back(named.name, named.version);
    }
}

void OrvikFileLoader::planConfigurationUpdate(const Versions& storedConfiguration,
                                              const Versions& storedContactless,
                                              const MpiReaches& mpiReaches) {
    // One flag serves both lists, so they are kept or cleared together.
    bool anyReal = false;
    configurationFilesToUpdate_ =
        OrvikAnswers::filesToSend(deviceFileVersions_, storedConfiguration, mpiReaches, &anyReal);
    contactlessFilesToUpdate_ =
        OrvikAnswers::filesToSend(deviceFileVersions_, storedContactless, mpiReaches, &anyReal);
    // The names are copied out before either list is changed, so both removals below work from the
    // same full set of signatures.
    std::vector<std::string> signatures;
    for (const auto* list : {&configurationFilesToUpdate_, &contactlessFilesToUpdate_})
        for (const auto& name : *list)
            if (name.ends_with(".sig")) signatures.push_back(name);
    if (!anyReal) {
        configurationFilesToUpdate_.clear();
        contactlessFilesToUpdate_.clear();
    }
    OrvikAnswers::removeRedundantSignaturesFromFileUpdateCollectionSignatureFileNames(
        configurationFilesToUpdate_, signatures);
    OrvikAnswers::removeRedundantSignaturesFromFileUpdateCollectionSignatureFileNames(
        contactlessFilesToUpdate_, signatures);
}

bool OrvikFileLoader::updateRequired() const {
    return !softwareFilesToUpdate_.empty() || !configurationFilesToUpdate_.empty() ||
           !contactlessFilesToUpdate_.empty();
}

OrvikFileLoader::Upload OrvikFileLoader::upload(const FileStore& store) {
    Upload plan;
    // The returned pointer refers into plan.files and is valid only until the next push_back, so
    // use it before taking another file. An identifier the store cannot supply is skipped.
    const auto take = [&](const std::string& identifier, std::string_view category) -> const StoredFile* {
        auto file = store(identifier, category);
        if (!file) return nullptr;
        plan.files.push_back(std::move(*file));
        return &plan.files.back();
    };
    // Software goes alone: the configuration lists stay planned but are not fetched in this call.
    // The software flag and the full reboot follow from the plan, even if the store returns no
    // file.
    if (!softwareFilesToUpdate_.empty()) {
        plan.software = true;
        fullRebootAfterUpdate_ = true;
        for (const auto& identifier : softwareFilesToUpdate_) take(identifier, FileCategorySoftware);
        return plan;
    }
    fullRebootAfterUpdate_ = false;
    for (const auto& identifier : configurationFilesToUpdate_) {
        const auto* file = take(identifier, FileCategoryConfiguration);
        // The test uses the name the store gives, not the identifier. One match is enough, and
        // later files do not reset the flag.
        if (file && namesTheMpi(file->name)) fullRebootAfterUpdate_ = true;
    }
    for (const auto& identifier : contactlessFilesToUpdate_)
        take(identifier, FileCategoryContactlessConfiguration);
    return plan;
}

// Erasing shifts the entries that configValidationIndex_ counts, so filter before the check
// starts. With files A, B, C and the single name C, C moves to index 0.
void OrvikFileLoader::keepFilesToCheck(const std::optional<std::vector<std::string>>& names) {
    if (!names || names->empty()) {
        deviceFiles_.clear();
        return;
    }
    std::erase_if(deviceFiles_, [&](const P2PEDeviceConfigurationFile& file) {
        return std::find(names->begin(), names->end(), file.name()) == names->end();
    });
}

std::optional<std::string> OrvikFileLoader::fileToCheck() const {
    if (configValidationIndex_ >= deviceFiles_.size()) return std::nullopt;
    return deviceFiles_[configValidationIndex_].name();
}

// The hash goes to the entry fileToCheck() last named, so it must be noted before
// nextFileToCheck() moves on. Lower-case hex matters because filesMatch() compares hash values
// with plain equality.
void OrvikFileLoader::noteFileHash(const vplatform::Bytes& md5) {
    if (configValidationIndex_ >= deviceFiles_.size()) return;
    deviceFiles_[configValidationIndex_].setHashHashType(
        vplatform::hex::encode(md5, vplatform::hex::Case::Lower), "md5");
}

bool OrvikFileLoader::filesMatch(const P2PEConfiguration& p2pe, std::string_view make, std::string_view model,
                                 TerminalManagementClient& events) const {
    for (const auto& file : deviceFiles_) {
        const auto expected =
            p2pe.getConfigurationFilesForDeviceModelHashTypeFilename(make, model, "md5", file.name());
        // A file without expected md5 entries is passed over and does not fail the check.
        if (!expected || expected->empty()) continue;
        // Several entries may exist for one name; matching one of them is enough.
        const bool matches =
            std::any_of(expected->begin(), expected->end(), [&](const P2PEDeviceConfigurationFile& e) {
                return e.name() == file.name() && e.hashValue() == file.hashValue();
            });
        if (matches) continue;
        events.sendConfigurationEventVersionOldVersion(
            file.name(), file.version(),
            p2pe.getPreferredVersionForFilenameModelFilename(make, model, file.name()));
        return false;
    }
    return true;
}

bool OrvikFileLoader::softwareMatches(const P2PEConfiguration& p2pe, std::string_view make,
                                      std::string_view model, TerminalManagementClient& events) const {
    // osName keeps whichever name was looked up last, so the event below reports the component
    // that was judged.
    std::string osName = "M000-OS";
    auto os = software_.find(osName);
    if (os == software_.end()) {
        osName = "M000-TESTOS";
        os = software_.find(osName);
    }
    const std::string osVersion = os == software_.end() ? std::string() : os->second;
    const std::string mpi = mpiVersion();
    // The payment application is judged first.
    if (!allows(p2pe.getSupportedPaymentApplicationsForDeviceModel(make, model), mpi)) {
        events.sendFirmwareEventVersionOldVersion(
            "M000-MPI", mpi, p2pe.getPreferredPaymentApplicationForDeviceModel(make, model));
        return false;
    }
    if (!allows(p2pe.getSupportedFirmwareForDeviceModel(make, model), osVersion)) {
        events.sendFirmwareEventVersionOldVersion(osName, osVersion,
                                                  p2pe.getPreferredFirmwareForDeviceModel(make, model));
        return false;
    }
    return true;
}

// Clearing the data along with the index makes allKeyFilesRead() count from zero again, towards
// four names.
void OrvikFileLoader::startKeyFiles() {
    p2peFilenames_ = {"suggested-iksn.txt", "prod-sign.crt", "terminal.crt", "temp-keyload.crt"};
    p2peFileIndex_ = 0;
    p2peFileData_.clear();
}

std::optional<std::string> OrvikFileLoader::keyFileToRead() const {
    if (p2peFileIndex_ >= p2peFilenames_.size()) return std::nullopt;
    return p2peFilenames_[p2peFileIndex_];
}

void OrvikFileLoader::addKeyFileChunk(const vplatform::Bytes& chunk) {
    if (p2peFileIndex_ >= p2peFilenames_.size()) return;
    // Indexing creates the entry on the first chunk, even an empty one, and allKeyFilesRead()
    // counts these entries. Chunks are joined in the order they arrive.
    auto& data = p2peFileData_[p2peFilenames_[p2peFileIndex_]];
    data.insert(data.end(), chunk.begin(), chunk.end());
}

std::map<std::string, bool> OrvikFileLoader::keyOutcomes() const {
    std::optional<std::string> sred;
    std::optional<std::string> pin;
    for (const auto& [name, guid] : keyPackage_.guids) {
        if (!name.ends_with(".tr31")) continue;
        if (!sred && name.starts_with("dukpt-sred")) sred = name;
        if (!pin && name.starts_with("dukpt-pin")) pin = name;
        if (sred && pin) break;
    }
    // One error code covers the whole package, so both keys get the same result: with rkiError_ 0
    // both are true, otherwise both are false.
    std::map<std::string, bool> outcomes;
    if (sred) outcomes[*sred] = rkiError_ == 0;
    if (pin) outcomes[*pin] = rkiError_ == 0;
    return outcomes;
}

OrvikFileLoader::KeyCheckEnd OrvikFileLoader::finishKeyCheck(std::uint64_t rkiKeyAvailable) {
    // Only bit 0x04 counts: status 0x06 passes, 0x03 does not. A recorded error still prevents
    // Ready when the bit is set.
    const bool sredReady = p2peStatus_ & 0x04;
    if (sredReady && rkiError_ == 0) return {KeyCheck::Ready};
    // No keys offered: the older key service is tried once before the check fails. Keys said to be
    // available, none ready and nothing recorded, end as the failure below, so that the start-up
    // cannot stay unfinished.
    if (rkiKeyAvailable == 0 && rkiError_ == 0 && !legacyRki_) {
        // Remembering the retry is what bounds it: a second call with the same inputs skips this
        // branch and fails.
        legacyRki_ = true;
        return {KeyCheck::RetryLegacy};
    }
    // Cleared on failure so that a later key check gets its own retry.
    legacyRki_ = false;
    KeyCheckEnd end{KeyCheck::Failed};
    if (rkiError_ == 0) {
        // The code is stored as well as returned, so keyOutcomes() reports false until
        // startKeyCheck() or setRkiError() puts it back to 0. An error recorded earlier, say 5, is
        // returned unchanged and leaves sredKeyMissing false.
        rkiError_ = kErrorP2peNoEncryptionKey;
        end.sredKeyMissing = true;
    }
    end.error = static_cast<long>(rkiError_);
    return end;
}

}  // namespace vendamo
