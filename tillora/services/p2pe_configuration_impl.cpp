#include "tillora/services/p2pe_configuration_impl.h"

#include "tillora/services/xml_document_feed.h"

namespace vendamo {
namespace {

std::optional<std::string> lookup(const std::map<std::string, std::string>& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<P2PEConfiguration::Texts> nonEmpty(const P2PEConfiguration::Texts& list) {
    if (list.empty()) return std::nullopt;
    return list;
}

OptionalText preferredOrLast(const OptionalText& preferred, const P2PEConfiguration::Texts& list) {
    if (list.empty()) return std::nullopt;
    return preferred ? preferred : OptionalText(list.back());
}

}  // namespace

OptionalText P2PEDeviceConfiguration::getPreferredFileVersion(std::string_view name) const {
    if (const auto it = preferredFiles_.find(std::string(name)); it != preferredFiles_.end())
        return it->second;
    OptionalText last;
    for (const auto& f : configurationFiles_) {
        if (f.name() == name) last = f.version();
    }
    return last;
}

std::optional<P2PEDeviceConfiguration::Texts> P2PEDeviceConfiguration::getConfigurationFilenames(
    std::string_view hashType) const {
    if (configurationFiles_.empty()) return std::nullopt;
    Texts names;
    for (const auto& f : configurationFiles_) {
        if (f.hashType() == hashType) names.push_back(f.name());
    }
    return names;
}

P2PEDeviceConfiguration::Files P2PEDeviceConfiguration::getConfigurationFilesHashType(
    std::string_view name, std::string_view) const {
    // Selected by name alone: the one user accepts a device file when any listed file of that name
    // carries its hash.
    Files files;
    for (const auto& f : configurationFiles_) {
        if (f.name() == name) files.push_back(f);
    }
    return files;
}

std::optional<P2PEDeviceConfiguration::Texts>
P2PEDeviceConfiguration::getCommonConfigurationFilenamesHashType(const Texts& names,
                                                                 std::string_view hashType) const {
    if (names.empty() || configurationFiles_.empty()) return std::nullopt;
    Texts common;
    const auto configuredNames = getConfigurationFilenames(hashType);
    for (const auto& configured : *configuredNames) {
        for (const auto& name : names) {
            if (name == configured) common.push_back(name);
        }
    }
    return common;
}

void P2PEConfigurationXmlParser::parse(std::size_t chunkSize) {
    parsingErrors_ = feedXmlDocument(xml_, *this, chunkSize);
    if (const auto delegate = delegate_.lock()) delegate->parserFinishedParsingSuccessfully(!parsingErrors_);
}

void P2PEConfigurationXmlParser::startElement(std::string_view name,
                                              const vplatform::XmlAttributes& attributes) {
    currentElementValue_.clear();
    std::map<std::string, std::string> attrs;
    for (const auto& a : attributes) attrs.emplace(std::string(a.name), std::string(a.value));
    if (name == "PciP2PEConfig") {
        const auto device = lookup(attrs, "device");
        const auto model = lookup(attrs, "model");
        // Without both, the section's content has no configuration to join and is dropped.
        currentDeviceConfiguration_ =
            device && model ? std::make_shared<P2PEDeviceConfiguration>(*device, *model) : nullptr;
    } else if (name == "PaymentApplication") {
        parsingPaymentApplication_ = true;
    } else if (name == "Firmware") {
        parsingFirmware_ = true;
    } else if (name == "Version") {
        currentTagAttributes_ = std::move(attrs);
    } else if (name == "File" && currentDeviceConfiguration_) {
        const auto fileName = lookup(attrs, "name");
        const auto version = lookup(attrs, "version");
        const auto hash = lookup(attrs, "hash");
        const auto hashType = lookup(attrs, "hashType");
        if (!fileName || !version || !hash || !hashType) return;
        if (lookup(attrs, "preferred") == "true") {
            currentDeviceConfiguration_->addPreferredFileVersionVersion(*fileName, *version);
        }
        currentDeviceConfiguration_->addConfigurationFile(
            P2PEDeviceConfigurationFile(*fileName, *version, *hash, *hashType));
    }
}

void P2PEConfigurationXmlParser::endElement(std::string_view name) {
    if (name == "PaymentApplication") {
        parsingPaymentApplication_ = false;
    } else if (name == "Firmware") {
        parsingFirmware_ = false;
    } else if (name == "SerialNumber" && currentDeviceConfiguration_) {
        currentDeviceConfiguration_->addSerialNumber(currentElementValue_);
    } else if (name == "Version") {
        const bool preferred = lookup(currentTagAttributes_, "preferred") == "true";
        if (currentDeviceConfiguration_ && parsingPaymentApplication_) {
            currentDeviceConfiguration_->addPaymentApplication(currentElementValue_);
            if (preferred) currentDeviceConfiguration_->setPreferredPaymentApplication(currentElementValue_);
        } else if (currentDeviceConfiguration_ && parsingFirmware_) {
            currentDeviceConfiguration_->addFirmware(currentElementValue_);
            if (preferred) currentDeviceConfiguration_->setPreferredFirmware(currentElementValue_);
        }
        currentTagAttributes_.clear();
    } else if (name == "PciP2PEConfig") {
        if (currentDeviceConfiguration_) {
            if (const auto delegate = delegate_.lock()) {
                delegate->parserFinishedParsingDeviceConfiguration(*this, currentDeviceConfiguration_);
            }
        }
        currentDeviceConfiguration_.reset();
    }
    currentElementValue_.clear();
}

std::shared_ptr<P2PEConfigurationImpl> P2PEConfigurationImpl::buildInstance(const std::string& text,
                                                                            std::size_t chunkSize) {
    // Parsed on the caller's thread: the caller may itself run on the fixed-size global queue.
    auto configuration = std::make_shared<P2PEConfigurationImpl>();
    P2PEConfigurationXmlParser parser(text);
    parser.setDelegate(configuration);
    parser.parse(chunkSize);
    return configuration->success_ ? configuration : nullptr;
}

void P2PEConfigurationImpl::parserFinishedParsingDeviceConfiguration(
    P2PEConfigurationXmlParser&, std::shared_ptr<P2PEDeviceConfiguration> configuration) {
    deviceConfigurations_.push_back(std::move(configuration));
}

const P2PEDeviceConfiguration* P2PEConfigurationImpl::find(std::string_view device,
                                                           std::string_view model) const {
    for (const auto& c : deviceConfigurations_) {
        if (c->device() == device && c->model() == model) return c.get();
    }
    return nullptr;
}

std::optional<P2PEConfiguration::Texts> P2PEConfigurationImpl::getDeviceWhitelistModel(
    std::string_view device, std::string_view model) const {
    const auto* c = find(device, model);
    return c ? nonEmpty(c->serialNumbers()) : std::nullopt;
}

std::optional<P2PEConfiguration::Texts> P2PEConfigurationImpl::getSupportedFirmwareForDeviceModel(
    std::string_view device, std::string_view model) const {
    const auto* c = find(device, model);
    return c ? nonEmpty(c->firmware()) : std::nullopt;
}

std::optional<P2PEConfiguration::Texts> P2PEConfigurationImpl::getSupportedPaymentApplicationsForDeviceModel(
    std::string_view device, std::string_view model) const {
    const auto* c = find(device, model);
    return c ? nonEmpty(c->paymentApplications()) : std::nullopt;
}

OptionalText P2PEConfigurationImpl::getPreferredFirmwareForDeviceModel(std::string_view device,
                                                                       std::string_view model) const {
    const auto* c = find(device, model);
    return c ? preferredOrLast(c->preferredFirmware(), c->firmware()) : std::nullopt;
}

OptionalText P2PEConfigurationImpl::getPreferredPaymentApplicationForDeviceModel(
    std::string_view device, std::string_view model) const {
    const auto* c = find(device, model);
    return c ? preferredOrLast(c->preferredPaymentApplication(), c->paymentApplications()) : std::nullopt;
}

OptionalText P2PEConfigurationImpl::getPreferredVersionForFilenameModelFilename(
    std::string_view device, std::string_view model, std::string_view filename) const {
    const auto* c = find(device, model);
    return c ? c->getPreferredFileVersion(filename) : std::nullopt;
}

std::optional<P2PEConfiguration::Files>
P2PEConfigurationImpl::getConfigurationFilesForDeviceModelHashTypeFilename(std::string_view device,
                                                                           std::string_view model,
                                                                           std::string_view hashType,
                                                                           std::string_view filename) const {
    const auto* c = find(device, model);
    if (!c || c->configurationFiles().empty()) return std::nullopt;
    return c->getConfigurationFilesHashType(filename, hashType);
}

std::optional<P2PEConfiguration::Texts>
P2PEConfigurationImpl::getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
    std::string_view device, std::string_view model, std::string_view hashType,
    const Files& deviceFiles) const {
    const auto* c = find(device, model);
    if (!c) return std::nullopt;
    Texts names;
    for (const auto& f : deviceFiles) names.push_back(f.name());
    return c->getCommonConfigurationFilenamesHashType(names, hashType);
}

}  // namespace vendamo
