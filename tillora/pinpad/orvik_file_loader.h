#pragma once

// Which files and keys travel between an Orvik pad and the library at start-up, and whether the pad's
// own files and software are those the P2PE configuration of its model allows. It holds what the
// start-up learnt of the pad; the driver sends the commands, asks the store and terminal management and
// moves its state machine. No thread and no lock: the driver's write thread owns it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "tillora/config/p2pe_device_configuration_file.h"
#include "tillora/config/store_services.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/services/tms/tms_request.h"

namespace vendamo {

class TerminalManagementClient;

class OrvikFileLoader {
  public:
    using Versions = OrvikAnswers::Versions;
    // Whether the pad's MPI version reaches a minimum ("major-minor").
    using MpiReaches = std::function<bool(std::string_view minimum)>;

    // ---- the pad's software and files ----
    void noteSoftware(const Versions& components) { software_ = components; }
    const Versions& software() const { return software_; }
    std::string mpiVersion() const;   // "M000-MPI"; empty when the pad names none
    bool hasOperatingSystem() const;  // a live pad names "M000-OS", a test pad only "M000-TESTOS"
    // The stored software the pad lacks; `stored` is identifier -> "version[,minimum MPI version]".
    void planSoftwareUpdate(const Versions& stored, const MpiReaches& mpiReaches);
    // The pad's files in its order, then the stored configuration and contactless configuration files
    // it lacks (a signature travels only with the file it signs).
    void noteConfiguration(const std::vector<OrvikAnswers::NamedVersion>& files);
    void planConfigurationUpdate(const Versions& storedConfiguration, const Versions& storedContactless,
                                 const MpiReaches& mpiReaches);
    bool updateRequired() const;
    const std::vector<std::string>& softwareFilesToUpdate() const { return softwareFilesToUpdate_; }
    const std::vector<std::string>& configurationFilesToUpdate() const { return configurationFilesToUpdate_; }
    const std::vector<std::string>& contactlessFilesToUpdate() const { return contactlessFilesToUpdate_; }

    // The files to put on the pad, as the store gives them: the software alone when there is some,
    // else the configuration and then the contactless configuration files. Software, or a
    // configuration file of the MPI itself, has the pad restart in full once it is loaded.
    struct StoredFile {
        std::string name;
        vplatform::Bytes data;
    };
    using FileStore =
        std::function<std::optional<StoredFile>(const std::string& identifier, std::string_view category)>;
    struct Upload {
        bool software = false;
        std::vector<StoredFile> files;
    };
    Upload upload(const FileStore& store);
    bool fullRebootAfterUpdate() const { return fullRebootAfterUpdate_; }

    // ---- the pad's files and software against the P2PE configuration ----
    // Only the files the configuration names are checked; none when it names none.
    void keepFilesToCheck(const std::optional<std::vector<std::string>>& names);
    void startFileCheck() { configValidationIndex_ = 0; }
    std::optional<std::string> fileToCheck() const;
    void noteFileHash(const vplatform::Bytes& md5);
    void nextFileToCheck() { ++configValidationIndex_; }
    const std::vector<P2PEDeviceConfigurationFile>& deviceFiles() const { return deviceFiles_; }
    // Each judgement reports the first file or component it finds wrong to terminal management, with
    // the version the configuration prefers.
    using Judgement = bool (OrvikFileLoader::*)(const P2PEConfiguration& p2pe, std::string_view make,
                                                std::string_view model,
                                                TerminalManagementClient& events) const;
    bool filesMatch(const P2PEConfiguration& p2pe, std::string_view make, std::string_view model,
                    TerminalManagementClient& events) const;
    bool softwareMatches(const P2PEConfiguration& p2pe, std::string_view make, std::string_view model,
                         TerminalManagementClient& events) const;

    // ---- key injection ----
    // The four files the key service needs from the pad, read one after the other.
    void startKeyFiles();
    std::optional<std::string> keyFileToRead() const;
    void addKeyFileChunk(const vplatform::Bytes& chunk);
    void nextKeyFile() { ++p2peFileIndex_; }
    bool allKeyFilesRead() const { return p2peFileData_.size() == p2peFilenames_.size(); }
    const std::map<std::string, vplatform::Bytes>& p2peFileData() const { return p2peFileData_; }
    void setKeyPackage(IpsekKeyPackage package) { keyPackage_ = std::move(package); }
    const IpsekKeyPackage& keyPackage() const { return keyPackage_; }
    // Per key file of the package (the first SRED and the first PIN key), whether it went in.
    std::map<std::string, bool> keyOutcomes() const;

    // ---- the P2PE key check ----
    void startKeyCheck() { rkiError_ = 0; }
    void setP2peStatus(std::uint64_t status) { p2peStatus_ = status; }
    std::uint64_t p2peStatus() const { return p2peStatus_; }
    void setRkiError(std::int64_t code) { rkiError_ = code; }
    std::int64_t rkiError() const { return rkiError_; }
    // The end of the key check, by what terminal management said of the keys (0 none, 1 available,
    // 2 none to be had): the pad ready to encrypt, another try with the older key service, or the
    // failure with its code (1025 when nothing was recorded: the SRED key is missing).
    enum class KeyCheck { Ready, RetryLegacy, Failed };
    struct KeyCheckEnd {
        KeyCheck next = KeyCheck::Failed;
        long error = 0;
        bool sredKeyMissing = false;
    };
    KeyCheckEnd finishKeyCheck(std::uint64_t rkiKeyAvailable);
    bool legacyRki() const { return legacyRki_; }

  private:
    Versions software_;
    std::vector<P2PEDeviceConfigurationFile> deviceFiles_;
    Versions deviceFileVersions_;
    std::vector<std::string> softwareFilesToUpdate_;
    std::vector<std::string> configurationFilesToUpdate_;
    std::vector<std::string> contactlessFilesToUpdate_;
    bool fullRebootAfterUpdate_ = false;
    std::size_t configValidationIndex_ = 0;  // the entry of deviceFiles_ whose hash is asked for
    std::vector<std::string> p2peFilenames_;
    std::size_t p2peFileIndex_ = 0;                         // the key file being read
    std::map<std::string, vplatform::Bytes> p2peFileData_;  // the key files read, by name
    IpsekKeyPackage keyPackage_;
    std::uint64_t p2peStatus_ = 0;
    std::int64_t rkiError_ = 0;
    bool legacyRki_ = false;
};

}  // namespace vendamo
