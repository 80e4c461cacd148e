#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/config/store_services.h"

namespace vendamo {

// The P2PE configuration of one make and model.
class P2PEDeviceConfiguration {
  public:
    using Texts = P2PEConfiguration::Texts;
    using Files = P2PEConfiguration::Files;

    P2PEDeviceConfiguration(std::string device, std::string model)
        : device_(std::move(device)), model_(std::move(model)) {}

    void addSerialNumber(std::string s) { serialNumbers_.push_back(std::move(s)); }
    void addPaymentApplication(std::string s) { paymentApplications_.push_back(std::move(s)); }
    void addFirmware(std::string s) { firmware_.push_back(std::move(s)); }
    void addConfigurationFile(P2PEDeviceConfigurationFile f) { configurationFiles_.push_back(std::move(f)); }
    void addPreferredFileVersionVersion(const std::string& name, std::string version) {
        preferredFiles_[name] = std::move(version);
    }
    void setPreferredPaymentApplication(OptionalText v) { preferredPaymentApplication_ = std::move(v); }
    void setPreferredFirmware(OptionalText v) { preferredFirmware_ = std::move(v); }

    OptionalText getPreferredFileVersion(std::string_view name) const;
    std::optional<Texts> getConfigurationFilenames(std::string_view hashType) const;
    Files getConfigurationFilesHashType(std::string_view name, std::string_view hashType) const;
    std::optional<Texts> getCommonConfigurationFilenamesHashType(const Texts& names,
                                                                 std::string_view hashType) const;

    const std::string& device() const { return device_; }
    const std::string& model() const { return model_; }
    const OptionalText& preferredPaymentApplication() const { return preferredPaymentApplication_; }
    const OptionalText& preferredFirmware() const { return preferredFirmware_; }
    const Texts& serialNumbers() const { return serialNumbers_; }
    const Texts& paymentApplications() const { return paymentApplications_; }
    const Texts& firmware() const { return firmware_; }
    const Files& configurationFiles() const { return configurationFiles_; }
    const std::map<std::string, std::string>& preferredFiles() const { return preferredFiles_; }

  private:
    std::string device_;
    std::string model_;
    OptionalText preferredPaymentApplication_;
    OptionalText preferredFirmware_;
    Texts serialNumbers_;
    Texts paymentApplications_;
    Texts firmware_;
    Files configurationFiles_;
    std::map<std::string, std::string> preferredFiles_;
};

class P2PEConfigurationXmlParser;

class P2PEConfigurationXmlParserDelegate {
  public:
    virtual ~P2PEConfigurationXmlParserDelegate() = default;
    virtual void parserFinishedParsingDeviceConfiguration(
        P2PEConfigurationXmlParser& parser, std::shared_ptr<P2PEDeviceConfiguration> configuration) = 0;
    // Exactly once per parse.
    virtual void parserFinishedParsingSuccessfully(bool success) = 0;
};

// Reads the P2PE configuration document. An element's value is the last run of character data before
// its end tag (coalesced across the reader's pieces).
class P2PEConfigurationXmlParser : private vplatform::XmlEventHandler {
  public:
    explicit P2PEConfigurationXmlParser(std::string xml) : xml_(std::move(xml)) {}
    void setDelegate(std::weak_ptr<P2PEConfigurationXmlParserDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    void parse(std::size_t chunkSize = 0);
    const std::optional<vplatform::Error>& parsingErrors() const { return parsingErrors_; }

  private:
    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override;
    void characters(std::string_view text) override { currentElementValue_.append(text); }
    void endElement(std::string_view name) override;

    bool parsingPaymentApplication_ = false;
    bool parsingFirmware_ = false;
    std::weak_ptr<P2PEConfigurationXmlParserDelegate> delegate_;
    std::shared_ptr<P2PEDeviceConfiguration> currentDeviceConfiguration_;
    std::string currentElementValue_;
    std::map<std::string, std::string> currentTagAttributes_;
    std::string xml_;
    std::optional<vplatform::Error> parsingErrors_;
};

// The parsed P2PE configuration document; only read once built.
class P2PEConfigurationImpl : public P2PEConfiguration, public P2PEConfigurationXmlParserDelegate {
  public:
    // Parses on the caller's thread; null when the text does not parse.
    static std::shared_ptr<P2PEConfigurationImpl> buildInstance(const std::string& text,
                                                                std::size_t chunkSize = 0);

    std::optional<Texts> getDeviceWhitelistModel(std::string_view device,
                                                 std::string_view model) const override;
    std::optional<Texts> getSupportedFirmwareForDeviceModel(std::string_view device,
                                                            std::string_view model) const override;
    std::optional<Texts> getSupportedPaymentApplicationsForDeviceModel(std::string_view device,
                                                                       std::string_view model) const override;
    OptionalText getPreferredFirmwareForDeviceModel(std::string_view device,
                                                    std::string_view model) const override;
    OptionalText getPreferredPaymentApplicationForDeviceModel(std::string_view device,
                                                              std::string_view model) const override;
    OptionalText getPreferredVersionForFilenameModelFilename(std::string_view device, std::string_view model,
                                                             std::string_view filename) const override;
    std::optional<Files> getConfigurationFilesForDeviceModelHashTypeFilename(
        std::string_view device, std::string_view model, std::string_view hashType,
        std::string_view filename) const override;
    std::optional<Texts> getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
        std::string_view device, std::string_view model, std::string_view hashType,
        const Files& deviceFiles) const override;

    bool success() const { return success_; }
    const std::vector<std::shared_ptr<P2PEDeviceConfiguration>>& deviceConfigurations() const {
        return deviceConfigurations_;
    }

    void parserFinishedParsingDeviceConfiguration(
        P2PEConfigurationXmlParser& parser, std::shared_ptr<P2PEDeviceConfiguration> configuration) override;
    void parserFinishedParsingSuccessfully(bool success) override { success_ = success; }

  private:
    const P2PEDeviceConfiguration* find(std::string_view device, std::string_view model) const;

    bool success_ = false;
    std::vector<std::shared_ptr<P2PEDeviceConfiguration>> deviceConfigurations_;
};

}  // namespace vendamo
