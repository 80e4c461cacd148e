/*
 * Reads the service's XML replies. The base class runs an event parser that calls back into the
 * response: startElement resets the attributes and text held, characters gathers text, and
 * subclasses act in endElement. Status and key responses collect values, while the configuration
 * response writes settings and files into the shared snapshot or the update working copy as their
 * elements end. Its readResponseXmlError then checks the result as a whole and saves the snapshot
 * before the working copy. A refused value stops the parse, but changes already made to those
 * objects are not undone here.
 */
#include "tillora/services/tms/tms_response.h"

#include <functional>
#include <unordered_map>

#include "tillora/codec/cc_base64.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/services/tms/tms_time.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// "version|file name": the parts before the first and the second "|"; the name is absent without "|".
std::pair<OptionalText, OptionalText> splitVersion(const OptionalText& attribute) {
    // "2.1|app.bin|x" gives "2.1" and "app.bin"; "2.1" gives the version alone; "2.1|" gives a
    // name that is present but empty. An absent attribute leaves both absent.
    if (!attribute) return {std::nullopt, std::nullopt};
    const auto bar = attribute->find('|');
    if (bar == std::string::npos) return {*attribute, std::nullopt};
    const auto rest = attribute->substr(bar + 1);
    return {attribute->substr(0, bar), rest.substr(0, rest.find('|'))};
}

OptionalText decodedDocument(const std::string& base64) {
    // Text that cannot be decoded becomes an empty document, so the setter that receives it sees a
    // present, empty value rather than an absent one.
    const auto bytes = CCBase64::base64DecodeString(base64);
    return bytes ? vplatform::stringOf(*bytes) : std::string();
}

}  // namespace

// --- base ---

bool TmsResponse::parse(const vplatform::Bytes& body, Error* error) {
    // The parser lives in this stack frame, and parser_ points to it only while it runs. Resetting
    // the pointer afterwards keeps a later abortParse from reaching a destroyed object.
    vplatform::XmlEventParser parser(*this);
    parser_ = &parser;
    auto failure = parser.parse(vplatform::stringOf(body));
    parser_ = nullptr;
    if (!failure) return true;
    vplatform::setError(error, *failure);
    return false;
}

void TmsResponse::abortParse(vplatform::Error error) {
    // Meant for calls from within a callback. Outside parse there is no parser and the error is
    // dropped.
    if (parser_) parser_->abort(std::move(error));
}

void TmsResponse::startElement(std::string_view, const vplatform::XmlAttributes& attributes) {
    // There is one set of attributes and text, not a stack. At the end of an element with children
    // they would be those of the child started last, so the endElement handlers suit elements
    // without children.
    currentAttributes_.clear();
    // Name and value are copied into strings because endElement needs them after this callback has
    // returned.
    for (const auto& a : attributes) currentAttributes_.emplace(std::string(a.name), std::string(a.value));
    currentValue_.clear();
}

// Appends rather than assigns, since an event parser may deliver the text of one element in
// several pieces.
void TmsResponse::characters(std::string_view text) { currentValue_.append(text); }

OptionalText TmsResponse::attribute(std::string_view name) const {
    // Absent and empty stay distinct: an attribute without text yields an empty string, a missing
    // one no value.
    const auto it = currentAttributes_.find(name);
    if (it == currentAttributes_.end()) return std::nullopt;
    return it->second;
}

// --- status ---

void TmsStatusResponse::endElement(std::string_view name) {
    // Other elements and unlisted property names are passed over, so they do not fail the status
    // check. A repeated name keeps its last value. The states and the required date stay raw text;
    // performStatusUpdateTmsUpdatePropertyError hands them to the working copy, whose state
    // setters can refuse them.
    if (name != "Property") return;
    const auto property = attribute("name");
    if (!property) return;
    if (*property == "ApplicationState") {
        applicationState_ = currentValue_;
    } else if (*property == "ConfigRequiredUtc") {
        configRequiredUtc_ = currentValue_;
    } else if (*property == "TerminalState") {
        terminalState_ = currentValue_;
    } else if (*property == "Utc") {
        // Converted on reading, unlike its neighbours, because the status check returns it to its
        // caller as a time point.
        utc_ = TmsTime::fromCompactUtc(currentValue_);
    }
}

// --- configuration ---

struct TmsConfigResponse::Context {
    // References handed to the target of one setting. The object lives for a single applySetting
    // call, so a target must not keep its address.
    TilloraPropertiesImpl& p;
    TmsUpdateProperty& tmsUpdateProperty;
    TmsConfigResponse& response;
};

namespace {

using SettingTarget =
    std::function<bool(TmsConfigResponse::Context&, const OptionalText&, TmsResponse::Error*)>;

// Each Property name to what takes its value. Validating setters answer with their own flag and
// error; plain ones cannot fail.
const std::unordered_map<std::string_view, SettingTarget>& settingTargets() {
// For snapshot settings whose setter validates. The setter's flag and error pass through
// unchanged, so one refused value ends the whole configuration in endElement.
#define SNAPSHOT(name, setter)                                                                  \
    {                                                                                           \
        name, [](TmsConfigResponse::Context& c, const OptionalText& v, TmsResponse::Error* e) { \
            return c.p.setter(v, e);                                                            \
        }                                                                                       \
    }
// For snapshot settings taken as they come. The error parameter stays unnamed because nothing
// fills it, and the constant true lets the parse go on.
#define PLAIN(name, setter)                                                                   \
    {                                                                                         \
        name, [](TmsConfigResponse::Context& c, const OptionalText& v, TmsResponse::Error*) { \
            c.p.setter(v);                                                                    \
            return true;                                                                      \
        }                                                                                     \
    }
// Like SNAPSHOT, but the value goes to the update working copy, which readResponseXmlError saves
// separately and last.
#define SCHEDULE(name, setter)                                                                  \
    {                                                                                           \
        name, [](TmsConfigResponse::Context& c, const OptionalText& v, TmsResponse::Error* e) { \
            return c.tmsUpdateProperty.setter(v, e);                                            \
        }                                                                                       \
    }
    // Built at the first call and never deleted, so the map stays usable while other statics are
    // destroyed at exit. The keys are views of string literals, which live as long. A name on the
    // left must match the reply exactly, case included, while its setter may be called something
    // else: "OperationPollTimeout" goes to setTransferModePullIntervalTimeoutConfigurationError.
    // Supporting another setting takes one more row.
    static const auto& targets = *new std::unordered_map<std::string_view, SettingTarget>{
        {"LastUpdateUtc",
         [](TmsConfigResponse::Context& c, const OptionalText& v, TmsResponse::Error*) {
             // Reached from the LastUpdateUtc element and also from a Property of that name. The
             // text is passed on unconverted; TmsConfigRequest reads the working copy's last
             // update time for an incremental request.
             c.tmsUpdateProperty.setLastConfigUpdateUtc(v);
             return true;
         }},
        SNAPSHOT("_OutputDebugging", setOutputDebuggingConfigurationError),
        SNAPSHOT("_SimulateCommsFailure", setSimulateCommsFailureConfigurationError),
        PLAIN("ApplicationLatestVersion", setApplicationLatestVersion),
        PLAIN("ApplicationGuiLatestVersion", setApplicationGuiLatestVersion),
        PLAIN("ApplicationUpdateUrl", setApplicationUpdateUrl),
        SNAPSHOT("ConstraintChecks", setConstraintChecksConfigurationError),
        SNAPSHOT("DDOL", setDdolConfigurationError),
        SNAPSHOT("FloorLimit", setFloorLimitConfigurationError),
        SNAPSHOT("ForceOnline", setForceOnlineConfigurationError),
        SNAPSHOT("IccTacSets", setICCTacSetConfigurationError),
        SNAPSHOT("InternationalDiallingCode", setInternationalDiallingCodeConfigurationError),
        SCHEDULE("MaximumDaysBetweenTmsUpdates", setMaximumDaysBetweenConfigUpdatesConfigurationError),
        SNAPSHOT("MaxTargetPercentageUsedInRandomSelection", setMaxRandomTargetPercentageConfigurationError),
        SNAPSHOT("PinPadConnectionTimeout", setPinPadConnectionTimeoutConfigurationError),
        SNAPSHOT("PosEntryModeCode", setPOSModeEnrtyCodeConfigurationError),
        SNAPSHOT("ProcessType", setProcessTypeConfigurationError),
        PLAIN("ReceiptCopyToEmailAddresses", setReceiptCopyToEmailAddresses),
        SNAPSHOT("ReceiptCopyToSelf", setReceiptCopyToSelfConfigurationError),
        PLAIN("ReceiptFooter", setReceiptFooter),
        PLAIN("ReceiptHeader", setReceiptHeader),
        SNAPSHOT("ReceiptSourceEmail", setReceiptSourceEmailConfigurationError),
        SNAPSHOT("ReceiptSourceSms", setReceiptSourceSmsConfigurationError),
        SNAPSHOT("ServerTimeout", setServerTimeoutConfigurationError),
        PLAIN("ServerUrl", setServerUrl),
        SNAPSHOT("SignatureCaptureSupported", setSignatureCaptureSupportedConfigurationError),
        SNAPSHOT("SignatureCheckRequired", setSignatureCheckRequiredConfigurationError),
        SNAPSHOT("SignatureCheckRequiredWhenNoCvm", setSignatureCheckRequiredWhenNoCvmConfigurationError),
        SNAPSHOT("TargetPercentageUsedInRandomSelection", setRandomTargetPercentageConfigurationError),
        SNAPSHOT("TDOL", setTdolConfigurationError),
        SNAPSHOT("TerminalAdditionalCapabilities", setTerminalAdditionalCapabilitiesConfigurationError),
        SNAPSHOT("TerminalCapabilities", setTerminalCapabilitiesConfigurationError),
        SNAPSHOT("TerminalCountryCode", setCountryCodeConfigurationError),
        SNAPSHOT("TerminalRiskManagementData", setTerminalRiskManagementDataConfigurationError),
        SNAPSHOT("TerminalSerialNumber", setTerminalSerialNumberConfigurationError),
        SNAPSHOT("TerminalType", setTerminalTypeConfigurationError),
        SNAPSHOT("ThresholdValueUsedInRandomSelection", setRandomThresholdValueConfigurationError),
        SNAPSHOT("TimeOut1", setTimeOut1ConfigurationError),
        SNAPSHOT("TimeOut2", setTimeOut2ConfigurationError),
        SNAPSHOT("TimeOut3", setTimeOut3ConfigurationError),
        SNAPSHOT("TerminalLanguage", setTerminalLanguageConfigurationError),
        SNAPSHOT("TransactionCategoryCode", setTransactionCategoryCodeConfigurationError),
        SNAPSHOT("WebMisEmailAddress", setWebMisEmailAddressConfigurationError),
        PLAIN("WebMisUrl", setWebMisUrl),
        SNAPSHOT("FullIccRefundsSupported", setIsQuickRefundsSupportedConfigurationError),
        SNAPSHOT("OperatorPin", setOperatorPinConfigurationError),
        SNAPSHOT("LinkedRefundsSupported", setLinkedRefundsSupportedConfigurationError),
        SNAPSHOT("StandaloneRefundsSupported", setStandaloneRefundsSupportedConfigurationError),
        SCHEDULE("MinimumMinutesBetweenStatusChecks", setMinimumMinutesBetweenStatusChecksConfigurationError),
        SCHEDULE("ApplicationState", setApplicationStateConfigurationError),
        {"ConfigRequiredUtc",
         [](TmsConfigResponse::Context& c, const OptionalText& v, TmsResponse::Error*) {
             // Written out by hand because SCHEDULE expects a setter that takes an error and
             // returns a flag, and this one is called with the value alone.
             c.tmsUpdateProperty.setConfigRequiredUtc(v);
             return true;
         }},
        SCHEDULE("TerminalState", setTerminalStateConfigurationError),
        SNAPSHOT("NoCvmRefundsSupported", setNoCvmRefundsSupportedConfigurationError),
        SNAPSHOT("RefundSignatureCheckRequired", setRefundSignatureCheckRequiredConfigurationError),
        SNAPSHOT("OperatorPinRequiredVerification", setOperatorPinRequiredForVerificationConfigurationError),
        SNAPSHOT("OperatorPinRequiredRefunds", setOperatorPinRequiredForRefundsConfigurationError),
        SNAPSHOT("CashSupported", setCashSupportedConfigurationError),
        SNAPSHOT("ChequeSupported", setChequeSupportedConfigurationError),
        SNAPSHOT("SoapUsername", setSOAPUsernameConfigurationError),
        SNAPSHOT("SoapPassword", setSOAPPasswordConfigurationError),
        SNAPSHOT("OfflineSupport", setOfflineSupportConfigurationError),
        SNAPSHOT("FloorLimits", setFloorLimitsConfigurationError),
        SNAPSHOT("OfflineTransactionVolumeLimits", setOfflineTransactionVolumeLimitsConfigurationError),
        SNAPSHOT("OfflineRequestRetryMaximumTimeInterval",
                 setOfflineRequestRetryMaximumTimeIntervalConfigurationError),
        SNAPSHOT("OfflineRequestRetryMinimumTimeInterval",
                 setOfflineRequestRetryMinimumTimeIntervalConfigurationError),
        SNAPSHOT("OfflineAuthsSupported", setOfflineAuthsSupportedConfigurationError),
        SNAPSHOT("ForcedAcceptanceSupported", setForcedAcceptanceSupportedConfigurationError),
        SNAPSHOT("MaximumAmount", setMaximumAmountConfigurationError),
        SNAPSHOT("MinimumAmount", setMinimumAmountConfigurationError),
        SNAPSHOT("CardDataInputCapability", setCardDataInputCapabilityConfigurationError),
        SNAPSHOT("MagstripeAccountTypesSupported", setMagstripeAccountTypesSupportedConfigurationError),
        SNAPSHOT("PartialApprovalsSupported", setPartialApprovalsSupportedConfigurationError),
        SNAPSHOT("PartialApprovalsCompletionSupport", setPartialApprovalsCompletionSupportConfigurationError),
        SNAPSHOT("MerchantAccounts", setMerchantAccountsConfigurationError),
        SNAPSHOT("TestReceiptSelectorOverride", setTestReceiptSelectorOverrideConfigurationError),
        SNAPSHOT("TippingSupported", setTippingSupportedConfigurationError),
        SNAPSHOT("MerchantNameAndLocation", setMerchantNameAddressConfigurationError),
        SNAPSHOT("RkiKeyIsAvailable", setRkiKeyAvailableError),
        SNAPSHOT("UsCommonDebitSelectionMode", setUSCommonDebitSelectionModeConfigurationError),
        SNAPSHOT("RefundAmountConfirmationRequired", setRefundAmountConfirmationRequiredConfigurationError),
        SNAPSHOT("SaleAmountConfirmationRequired", setSaleAmountConfirmationRequiredConfigurationError),
        SNAPSHOT("DeferredAuthsSupported", setDeferredAuthsSupportedConfigurationError),
        SNAPSHOT("DeferredAuthRequestPeriod", setDeferredAuthRequestPeriodConfigurationError),
        SNAPSHOT("DeferredAuthDeclineRetryPeriod", setDeferredAuthDeclineRetryPeriodConfigurationError),
        SNAPSHOT("MobilePos", setMobilePosConfigurationError),
        SNAPSHOT("RequestQueueMaximumTimeInterval", setRequestQueueMaximumTimeIntervalConfigurationError),
        SNAPSHOT("RequestQueueMinimumTimeInterval", setRequestQueueMinimumTimeIntervalConfigurationError),
        SNAPSHOT("RequestQueueRandomTimeInterval", setRequestQueueRandomTimeIntervalConfigurationError),
        SNAPSHOT("OperationHeadTimeout", setOperationHeadTimeoutConfigurationError),
        SNAPSHOT("OperationPostTimeout", setOperationPostTimeoutConfigurationError),
        SNAPSHOT("OperationPollTimeout", setTransferModePullIntervalTimeoutConfigurationError),
        SNAPSHOT("PciP2PESupported", setPciP2PESupportedConfigurationError),
        SNAPSHOT("_LogOfflineTransactionData", setTmsLogOfflineDataEnabledConfigurationError),
    };
#undef SNAPSHOT
#undef PLAIN
#undef SCHEDULE
    return targets;
}

}  // namespace

TmsConfigResponse::TmsConfigResponse(std::shared_ptr<TilloraPropertiesImpl> properties,
                                     TmsUpdateProperty& tmsUpdateProperty)
    : properties_(std::move(properties)), tmsUpdateProperty_(tmsUpdateProperty) {}

void TmsConfigResponse::endElement(std::string_view element) {
    // LastUpdateUtc is an element of its own, and its tag serves as the name; other values come as
    // Property elements named by an attribute. A Property without that attribute is skipped, as
    // are all other elements.
    std::string name;
    if (element == "LastUpdateUtc") {
        name = "LastUpdateUtc";
    } else if (element == "Property") {
        const auto named = attribute(PropertyNameAttribute);
        if (!named) return;
        name = *named;
    } else {
        return;
    }
    Error error;
    // The exact type "file" selects the file path. A missing type or any other text is treated as
    // a plain setting.
    const bool applied = attribute(PropertyTypeAttribute) == std::optional<std::string>("file")
                             ? applyFile(name, attribute(PropertyVersionAttribute), &error)
                             : applySetting(name, &error);
    if (applied) return;
    // If the value was refused without an error, tilloraError(0) takes its place:
    // configurationError_ must hold something, because readResponseXmlError recognises a refused
    // value by it. It is stored before the abort, which gives the parser the same error.
    configurationError_ = error ? error : std::optional(tilloraError(0));
    abortParse(*configurationError_);
}

bool TmsConfigResponse::applySetting(const std::string& name, Error* error) {
    // The value is always present here, if only as an empty string, so a target sees an empty
    // element as empty text and not as an absent value.
    const OptionalText value = currentValue_;
    if (name == "PinPadName") {
        // Keeps the fact that a name was given, not its text. Once true it stays true, so a later
        // empty element does not undo it. The version below works the same way, and
        // readResponseXmlError requires both.
        pinpadName_ = pinpadName_ || !currentValue_.empty();
        return true;
    }
    if (name == "PinPadVersion") {
        pinpadVersion_ = pinpadVersion_ || !currentValue_.empty();
        return true;
    }
    if (name == "Utc") {
        // The reply's own time is no setting: it is kept in the response, and
        // performConfigUpdateTmsUpdatePropertyFullUpdateError returns it.
        utc_ = TmsTime::fromCompactUtc(currentValue_);
        return true;
    }
    // Noted before the setter runs, and whatever the value is. readResponseXmlError enables the
    // terminal itself when this stays false.
    if (name == "TerminalState") sawTerminalState_ = true;
    const auto& targets = settingTargets();
    const auto target = targets.find(name);
    // An unknown name counts as applied, so a setting missing from the table does not stop the
    // configuration.
    if (target == targets.end()) return true;
    Context context{*properties_, tmsUpdateProperty_, *this};
    return target->second(context, value, error);
}

bool TmsConfigResponse::applyFile(const std::string& name, const OptionalText& version, Error* error) {
    // One row for each name prefix: orvik picks the save method, which differs in how the
    // identifier is found, and category is passed on to the store.
    struct Prefix {
        std::string_view prefix;
        bool orvik;
        std::string_view category;
    };
    // No prefix here begins another, so the order of the rows does not affect the match. Each one
    // ends in an underscore, and saveOrvikFile relies on that when it looks for the first one.
    static constexpr Prefix kPrefixes[] = {
        {"OrvikConfig_", true, FileCategoryConfiguration},
        {"OrvikCtlsConfig_", true, FileCategoryContactlessConfiguration},
        {"OrvikSoftware_", true, FileCategorySoftware},
        {"DatecsConfig_", false, FileCategoryConfiguration},
        {"DatecsSoftware_", false, FileCategorySoftware},
        {"DatecsCtlsConfig_", false, FileCategoryContactlessConfiguration},
    };
    for (const auto& p : kPrefixes) {
        if (!name.starts_with(p.prefix)) continue;
        return p.orvik ? saveOrvikFile(name, p.category, version, error)
                       : saveDatecsFile(name, p.category, version, error);
    }
    auto& props = *properties_;
    // The software, key and application files below are stored under this fixed PIN pad type
    // whatever pad is configured. The display prompts and the prefixed files use the type the
    // snapshot reports.
    static constexpr std::string_view kThyron = "thyron";
    if (name == "PinPadSoftware") {
        // Here, as for the key and application files, the whole attribute is the version: no file
        // name is split off, because the path is fixed. The kernel version is set before the store
        // answers, so it changes in the snapshot even if the file is refused.
        props.setLastTmsKernelVersion(version);
        return storeFile("PinPadSoftware", FileCategorySoftware, version, std::string("f:\\boot"), kThyron,
                         error);
    }
    if (name == "CaKeys" || name == "IccApps") {
        const bool caKeys = name == "CaKeys";
        const bool stored =
            storeFile(name, FileCategoryConfiguration, version,
                      std::string(caKeys ? "f:\\cakeys.cfg" : "f:\\iccapp.cfg"), kThyron, error);
        // The PIN pad must load them even when the store refused the file.
        if (caKeys) {
            props.setRequireCaKeysUpdate(true);
        } else {
            props.setRequireIccAppsUpdate(true);
        }
        return stored;
    }
    if (name == "PinPadDisplayPrompts") {
        // With "7|prompts.txt" the prompts are stored as version "7" with the file name
        // "prompts.txt". Without a "|" the file name is absent.
        const auto [promptsVersion, filename] = splitVersion(version);
        return storeFile("PinPadDisplayPrompts", FileCategoryConfiguration, promptsVersion, filename,
                         props.getPinPadType(), error);
    }
    // This document and the next are decoded before they reach their setters, and the version
    // attribute is not used. A refusal by either setter ends the configuration like that of any
    // other value.
    if (name == "TerminalConfiguration")
        return props.setTerminalConfigurationConfigurationError(decodedDocument(currentValue_), error);
    if (name == "PciP2PEConfig")
        return props.setPciP2PEConfigConfigurationError(decodedDocument(currentValue_), error);
    // A file name that matches nothing is ignored, just as an unknown setting is.
    return true;
}

bool TmsConfigResponse::saveOrvikFile(const std::string& name, std::string_view category,
                                      const OptionalText& version, Error* error) {
    // The identifier lies between the first and the second underscore: "OrvikSoftware_M000-MPI_2"
    // gives "M000-MPI". Without a second underscore find returns npos, and everything after the
    // first is taken. The prefix match in applyFile guarantees the first one.
    const auto first = name.find('_');
    const auto rest = name.substr(first + 1);
    const std::string identifier = rest.substr(0, rest.find('_'));
    const auto [fileVersion, filename] = splitVersion(version);
    // This identifier sets the kernel version in whatever category it arrives; other identifiers
    // leave it alone. An absent version attribute passes on an absent version.
    if (identifier == "M000-MPI") properties_->setLastTmsKernelVersion(fileVersion);
    return storeFile(identifier, category, fileVersion, filename, properties_->getPinPadType(), error);
}

bool TmsConfigResponse::saveDatecsFile(const std::string& name, std::string_view category,
                                       const OptionalText& version, Error* error) {
    // Unlike in saveOrvikFile, the identifier is the file name from the version attribute and not
    // a part of name. A version of "3|x.cfg" stores version "3" under "x.cfg"; without a "|" the
    // identifier is empty and the file name absent.
    const auto [fileVersion, filename] = splitVersion(version);
    // The full name is compared, so among the files handled by this method just this one changes
    // the kernel version.
    if (name == "DatecsSoftware_PaymentApplication") properties_->setLastTmsKernelVersion(fileVersion);
    return storeFile(filename.value_or(""), category, fileVersion, filename, properties_->getPinPadType(),
                     error);
}

bool TmsConfigResponse::storeFile(std::string_view identifier, std::string_view category,
                                  const OptionalText& version, const OptionalText& filename,
                                  std::string_view pinPadType, Error* error) {
    // The content is the element's text as received. It is not decoded here, unlike the documents
    // applyFile passes through decodedDocument. Version and file name may both be absent.
    return properties_->setFileFileCategoryDataVersionFilenamePinPadTypeError(
        identifier, category, currentValue_, version, filename, pinPadType, error);
}

// The order is parse, check, save. The checks wait for the end of the parse because a setting they
// depend on may come anywhere in the reply. When one fails, neither save below is reached, though
// the snapshot in memory already holds the values applied so far.
bool TmsConfigResponse::readResponseXmlError(const vplatform::Bytes& body, Error* error) {
    Error parseError;
    const bool parsed = parse(body, &parseError);
    // Tested before the parse result because a refused value also ends the parse through
    // abortParse. This way the caller gets the error recorded for the value itself.
    if (configurationError_) return vplatform::setError(error, *configurationError_), false;
    if (!parsed) return vplatform::setError(error, *parseError), false;
    // Both must have come with text in this reply. Values the snapshot held before do not count,
    // since the two flags are set in applySetting alone.
    if (!pinpadName_ || !pinpadVersion_)
        return vplatform::setError(error, tilloraError(kTmsErrorPinPadDetailsMissing)), false;
    auto& props = *properties_;
    // A name of no known family has no row and skips this check. The test looks at the snapshot,
    // so a terminal configuration it held before the reply counts as much as one just received.
    if (const PinPadFamilyRow* family = PinPadUtils::familyOf(props.pinpadName());
        family && family->needsTerminalConfiguration && !props.terminalConfiguration())
        return vplatform::setError(error, tilloraError(kSettingsErrorTerminalConfiguration)), false;
    // Called once all elements are applied, so it sees the final settings, and ahead of the save,
    // so that what it sets is saved with them.
    props.tryToSetDefaultCurrency();
    // As with the terminal configuration, the document may come from this reply or already be in
    // the snapshot. It is required just when the setting is switched on.
    if (props.pciP2PESupported() && !props.pciP2PEConfig())
        return vplatform::setError(error, tilloraError(kSettingsErrorPciP2PEConfig)), false;
    // The snapshot goes first. If it cannot be saved, the update is not marked complete, so the
    // working copy does not claim settings that were not stored.
    if (!props.saveInternalPropertiesSavePublic(error, true)) return false;
    // A reply that names the terminal's state keeps it, a disabling one included; only a reply that
    // says nothing about it enables the terminal.
    if (!sawTerminalState_) tmsUpdateProperty_.setTerminalState(true);
    tmsUpdateProperty_.setConfigUpdateComplete();
    // A failure here is reported as a failed update although the snapshot has already been saved.
    return tmsUpdateProperty_.save(error);
}

// --- key injection ---

void TmsIpsekResponse::endElement(std::string_view name) {
    // A File element without a name is skipped, since the name is the key under which its content
    // and reference are kept.
    if (name != "File") return;
    const auto fileName = attribute("name");
    if (!fileName) return;
    // Text that is not Base64 yields no content, as an empty file.
    auto bytes = CCBase64::base64DecodeString(currentValue_);
    // A repeated name replaces the earlier content.
    collected_.keyFiles[*fileName] = bytes ? std::move(*bytes) : vplatform::Bytes{};
    // Drops the reference of an earlier file of this name, so that it cannot be paired with the
    // new content. If "a.key" comes first with a reference and then again without one, it ends up
    // with none.
    collected_.guids.erase(*fileName);
    // A response type whose keepsReferences is false leaves guids empty even if the reply names
    // references. The confirmation then reports an empty reference for each file.
    if (const auto reference = attribute("reference"); reference && keepsReferences())
        collected_.guids[*fileName] = *reference;
}

bool TmsIpsekResponse::readResponseXmlError(const vplatform::Bytes& body, Error* error) {
    // keyPackage_ is filled once the whole reply has parsed, so a broken reply does not expose
    // part of its files. collected_ is not cleared here, so each exchange needs a new response
    // object, which is how TmsManager uses it.
    if (!parse(body, error)) return false;
    keyPackage_ = collected_;
    return true;
}

}  // namespace vendamo
