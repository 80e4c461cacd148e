/*
 * Holds the settings of a payment terminal as typed fields and turns them into the answers other
 * code asks for, such as which credentials apply or which card interfaces are enabled. Two macro
 * tables, public and internal, are expanded twice: once into getters and once into private members
 * with their defaults, so both stay in step. Configuration text enters through setters that check
 * it and report failure through an Error pointer, then sits in the instance's fields until a save
 * writes it to the database. Lookups by AID, parsed account and terminal objects, and the last
 * transaction records build on the same instance.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/application_data.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/pin_pad_family.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/value_pair.h"
#include "tillora/settings/tillora_settings_table.h"

namespace vendamo {

namespace setting_forms {
using Flag = bool;
using Int = std::int64_t;
using Mask = std::uint64_t;
using Text = OptionalText;
using Pairs = std::optional<std::vector<ValuePair>>;
using AppData = std::optional<std::vector<ApplicationData>>;
using Emails = std::optional<std::vector<std::string>>;
using Money = std::shared_ptr<CurrencyImpl>;
using Archive = std::optional<vplatform::Value>;
}  // namespace setting_forms

// The library's configuration. One shared instance per process is loaded from the database at
// start-up; every user works on its own snapshot (init()), changes it with the validating setters and
// saves it back. A save writes its rows in one transaction and updates the shared instance only after
// the commit, so a failed save changes neither.
class TilloraPropertiesImpl {
  public:
    using Error = std::optional<vplatform::Error>;

    // ---- life cycle ----
    static bool initialise(Error* error);
    static void dispose();
    static bool isInitialised();
    // A snapshot of the shared instance; raises InitialisationException when there is none.
    static std::shared_ptr<TilloraPropertiesImpl> init();
    // Loads every setting from the database; null with the storage code on failure.
    static std::shared_ptr<TilloraPropertiesImpl> initFromDatabase(Error* error);
    // Copy construction is deleted, so values move between two instances through this function and
    // its internal counterpart below. The target must already exist and is changed in place. Its
    // identity stays the same, which means anyone holding a pointer to the target sees the new
    // values.
    static void copyInstanceVariablesFromPropertiesToProperties(const TilloraPropertiesImpl& from,
                                                                TilloraPropertiesImpl& to);
    static void copyInstanceInternalVariablesFromPropertiesToProperties(const TilloraPropertiesImpl& from,
                                                                        TilloraPropertiesImpl& to);

    bool save(Error* error);
    bool saveInternalPropertiesSavePublic(Error* error, bool savePublic);

    // The name and version strings are literals in the code, not stored settings, and being static
    // they can be read without any instance, even before initialise(). Every call builds a fresh
    // string.
    static std::string softwareName() { return "Tillora"; }
    static std::string softwareVersion() { return "1.19.4257"; }
    static std::string softwareVersionName() { return "Brisane"; }

    // ---- stored values ----
#define TILLORA_GETTER(form, field, key, def) \
    const setting_forms::form& field() const { return field##_; }
    // A row whose field is liveMode becomes liveMode(), returning a const reference to liveMode_;
    // the key and default of the row play no part here. The reference refers to the member itself,
    // so a later setter on the same instance changes what it shows, and it must not outlive the
    // instance. Copy the value if it has to stay fixed.
    TILLORA_PUBLIC_SETTINGS(TILLORA_GETTER)
    TILLORA_INTERNAL_SETTINGS(TILLORA_GETTER)
#undef TILLORA_GETTER

    bool areLinkedRefundsSupported() const { return linkedRefundsSupported_; }
    // The field behind this getter comes from the settings tables, so a generated getter without
    // the prefix exists as well, and both read the same member. Renaming the table row therefore
    // breaks this line at compile time, as it does for the other handwritten getters that read
    // table fields.
    bool areStandaloneRefundsSupported() const { return standaloneRefundsSupported_; }
    bool areCashTransactionsSupported() const { return cashSupported_; }
    bool areChequeTransactionsSupported() const { return chequeSupported_; }
    bool isOperatorPinRequiredForVerification() const { return operatorPinRequiredForVerification_; }
    bool isOperatorPinRequiredForRefunds() const { return operatorPinRequiredForRefunds_; }
    std::int64_t getOperatorPinForVerificationNumberOfRetries() const {
        return operatorPinForVerificationNumberOfRetries_;
    }
    bool isOfflineProcessingSupported() const { return offlineProcessingSupported_; }
    bool isEndOfDayTippingSupported() const { return endOfDayTippingSupported_; }
    bool isOnDeviceTippingSupported() const { return onDeviceTippingSupported_; }
    const OptionalText& getTestReceiptSelectorAcquirerOverride() const {
        return testReceiptSelectorAcquirerOverride_;
    }
    const OptionalText& getTestReceiptSelectorProviderOverride() const {
        return testReceiptSelectorProviderOverride_;
    }
    const setting_forms::Archive& getPoiInformation() const { return poiInformation_; }
    std::uint64_t getRkiKeyAvailable() const { return rkiKeyAvailable_; }
    std::int64_t getRequestQueueRandomTimeInterval() const { return requestQueueRandomTimeInterval_; }
    std::int64_t getRequestQueueMinimumTimeInterval() const { return requestQueueMinimumTimeInterval_; }
    std::int64_t getRequestQueueMaximumTimeInterval() const { return requestQueueMaximumTimeInterval_; }
    std::int64_t getOperationHeadTimeout() const { return operationHeadTimeout_; }
    std::int64_t getOperationPostTimeout() const { return operationPostTimeout_; }
    std::int64_t getTransferModePullIntervalTimeout() const { return transferModePullIntervalTimeout_; }

    // ---- computed answers ----
    const OptionalText& vureDuduTerminalId() const {
        // Both alternatives are members of the same type, so the conditional yields a reference to
        // one of them and not to a temporary. Changing either type would make this return a
        // dangling reference.
        return liveMode_ ? liveVureDuduTerminalId_ : testVureDuduTerminalId_;
    }
    const OptionalText& vureDuduTransactionKey() const {
        // Chosen by the same flag as the terminal id, so the two belong to the same environment as
        // long as liveMode_ does not change between the two calls. Switching the mode leaves both
        // stored pairs intact and changes which pair is returned.
        return liveMode_ ? liveTransactionKey_ : testTransactionKey_;
    }
    // Derived by negation and not read from a field of its own, so quick refunds and full ICC
    // refunds can't both be reported as supported, nor both as unsupported.
    bool isQuickRefundsSupported() const { return !fullIccRefundsSupported_; }
    // The mask keeps one signature rule per interface: 1 for ICC, 2 for swipe, 4 and 8 for
    // contactless. With a value of 6, which is 2 + 4, this test gives 0 and returns false, while
    // the swipe and contactless tests return true.
    bool iccRefundSignatureCheckRequired() const { return refundSignatureCheckRequired_ & 1; }
    bool swipeRefundSignatureCheckRequired() const { return refundSignatureCheckRequired_ & 2; }
    // 12 is 4 + 8, so either contactless bit is enough. A value of 8 gives 8 & 12 = 8, and any
    // non-zero result converts to true.
    bool contactlessRefundSignatureCheckRequired() const { return refundSignatureCheckRequired_ & 12; }
    // Uses the same bit layout as the refund signature mask. A value of 3 enables EMV and
    // magstripe but not contactless, since 3 & 12 is 0.
    bool emvEnabled() const { return cardDataInputCapability_ & 1; }
    bool magstripeEnabled() const { return cardDataInputCapability_ & 2; }
    bool contactlessEnabled() const { return cardDataInputCapability_ & 12; }
    bool magstripeCreditOrDebitSupported() const {
        return magstripeCreditSupported_ || magstripeDebitSupported_;
    }
    // Returns a mask in spite of its name: 0 for no tipping, 1 for on-device, 2 for end-of-day and
    // 3 for both. Test it for non-zero or for a bit; comparing it with true fails for 2 and 3,
    // because true compares as 1.
    std::int64_t isGratuitySupportAvailable() const {
        return (onDeviceTippingSupported_ ? 1 : 0) | (endOfDayTippingSupported_ ? 2 : 0);
    }
    bool isTransactionHistorySupported() const {
        // Tests presence and not content: both values must be set, and a value that is present but
        // empty still counts.
        return soapUsername_.has_value() && soapPassword_.has_value();
    }
    // Minor units of the currency's exponent; -1 for no limit.
    std::int64_t maximumAmount() const;
    std::int64_t minimumAmount() const;
    std::int64_t USCommonDebitMode() const;
    bool isApplicationUpdateRequired() const;
    bool isTerminalEnabled() const;
    bool tmsUpdateRequired() const { return tmsUpdateRequired_; }
    bool transactionHistoryResetRequired() const { return transactionHistoryResetRequired_; }

    // ---- plain setters ----
    void setLiveMode(bool value);
    void setReceiptCopyToEmailAddresses(const OptionalText& text);
    // Replaces the whole archive without a check; passing nullopt removes it. The getter then
    // returns nullopt too, so callers must test it before use.
    void setPoiInformation(setting_forms::Archive archive) { poiInformation_ = std::move(archive); }
    void setRequireCaKeysUpdate(bool value) { requireCaKeysUpdate_ = value; }
    void setRequireIccAppsUpdate(bool value) { requireIccAppsUpdate_ = value; }
    // Taken by value and moved into the field, so a caller that no longer needs its text can move
    // it in and avoid a copy. There is no validation and no error here, and nullopt clears the
    // setting. The same holds for the text setters that follow, down to the web MIS address.
    void setReceiptHeader(OptionalText v) { receiptHeader_ = std::move(v); }
    void setReceiptFooter(OptionalText v) { receiptFooter_ = std::move(v); }
    void setApplicationLatestVersion(OptionalText v) { applicationLatestVersion_ = std::move(v); }
    void setApplicationGuiLatestVersion(OptionalText v) { applicationGuiLatestVersion_ = std::move(v); }
    void setApplicationUpdateUrl(OptionalText v) { applicationUpdateUrl_ = std::move(v); }
    void setKernelVersionOnPinPad(OptionalText v) { kernelVersionOnPinPad_ = std::move(v); }
    void setLastTmsKernelVersion(OptionalText v) { lastTmsKernelVersion_ = std::move(v); }
    void setServerUrl(OptionalText v) { serverUrl_ = std::move(v); }
    void setWebMisUrl(OptionalText v) { webMisUrl_ = std::move(v); }
    // Unlike the setters above, this one can fail, so its result has to be looked at. The error
    // parameter points to an optional, which lets a caller pass the address of an empty one and
    // find it filled after a failure.
    bool setRkiKeyAvailableError(const OptionalText& text, Error* error);

    // ---- per-AID lookups, merchant accounts, documents, files ----
    OptionalText getForceOnline(const OptionalText& aid) const;
    // The per-AID getters return copies and not references to a field, so a result stays valid
    // after the settings change. The AID is itself optional, and so is the answer: callers must
    // handle nullopt.
    OptionalText getFloorLimit(const OptionalText& aid) const;
    OptionalText getDdol(const OptionalText& aid) const;
    OptionalText getTdol(const OptionalText& aid) const;
    OptionalText getMaxRandomTargetPercentage(const OptionalText& aid) const;
    OptionalText getRandomTargetPercentage(const OptionalText& aid) const;
    OptionalText getRandomThresholdValue(const OptionalText& aid) const;
    OptionalText getTerminalRiskManagementData(const OptionalText& aid) const;
    OptionalText getApplicationVersionNumber(const OptionalText& aid) const;
    OptionalText getTACDefault(const OptionalText& aid) const;
    OptionalText getTACDenial(const OptionalText& aid) const;
    OptionalText getTACOnline(const OptionalText& aid) const;

    // The AID is deliberately left unnamed because it has no influence: every application gets the
    // same terminal id, the live or the test one according to the mode.
    const OptionalText& getTerminalIdentifierAID(const OptionalText&) const { return vureDuduTerminalId(); }
    // Not const, unlike the terminal id getter above, so it can't be called through a const
    // instance. Treat a call as one that may change the object, and don't run it on one snapshot
    // from several threads without a lock. This also applies to merchantAccounts(),
    // terminalConfiguration() and pciP2PEConfig().
    OptionalText getMerchantIdentifierAID(const OptionalText& aid);
    OptionalText getAcquirerIdentifierAID(const OptionalText& aid);
    OptionalText getMerchantIdentifierTrack2(const OptionalText& track2);
    OptionalText merchantCategoryCode();

    std::shared_ptr<TmsMerchantAccounts> merchantAccounts();
    // The outer optional separates having no answer at all from having an answer with an empty
    // map, so test the optional before looking up a key.
    std::optional<std::map<std::string, TmsMerchantAccounts::CurrencyList>> availableCurrencies();
    bool tryToSetDefaultCurrency();
    std::shared_ptr<CurrencyImpl> findAutoSelectableCurrencyForPaymentMethodCurrenciesSelectedCurrency(
        std::string_view paymentMethod, const TmsMerchantAccounts::CurrencyList& currencies,
        const std::shared_ptr<CurrencyImpl>& selected) const;
    std::shared_ptr<TerminalConfiguration> terminalConfiguration();
    std::shared_ptr<P2PEConfiguration> pciP2PEConfig();

    std::string getPinPadType() const;

    // The result is an optional map, which keeps an absent result apart from a category without
    // entries. The category is a view that must stay valid for the duration of the call.
    std::optional<std::map<std::string, std::string>> getIdentifiersError(std::string_view category,
                                                                          Error* error) const;
    std::optional<std::map<std::string, std::string>> getFileNameVersionsError(std::string_view category,
                                                                               Error* error) const;
    std::optional<vplatform::Bytes> getDataVersionFileCategoryError(std::string_view identifier,
                                                                    const OptionalText& version,
                                                                    std::string_view category,
                                                                    Error* error) const;
    std::optional<vplatform::Bytes> getDataFileCategoryError(std::string_view identifier,
                                                             std::string_view category, Error* error) const {
        // Passes nullopt as the version, so the request goes through the versioned lookup with no
        // particular version named. Any change to how that lookup treats a missing version changes
        // this shortcut as well.
        return getDataVersionFileCategoryError(identifier, std::nullopt, category, error);
    }
    OptionalText getFilenameVersionFileCategoryError(std::string_view identifier, const OptionalText& version,
                                                     std::string_view category, Error* error) const;
    OptionalText getFilenameFileCategoryError(std::string_view identifier, std::string_view category,
                                              Error* error) const {
        // The filename counterpart of the shortcut for data: it also leaves the version open and
        // shares its result and its error with the versioned lookup.
        return getFilenameVersionFileCategoryError(identifier, std::nullopt, category, error);
    }
    // Data, version and filename are optional and may each be absent. Identifier, category and PIN
    // pad type are views, which have no absent state, so a caller without a value for one of them
    // can't express that here.
    bool setFileFileCategoryDataVersionFilenamePinPadTypeError(
        std::string_view identifier, std::string_view category, const OptionalText& data,
        const OptionalText& version, const OptionalText& filename, std::string_view pinPadType, Error* error);

    // The return value tells whether the conversion worked and the mask comes back through the
    // reference, so check the result before using the mask. Being static, it can judge a text
    // without touching any instance's settings.
    static bool getInputCapabilityInputCapability(const OptionalText& text, std::uint64_t& inputCapability);
    std::string additionalConstraintChecksIcc() const;
    std::string additionalConstraintChecksSwipe() const;
    bool isTransactionHistorySetUp() const;
    bool areLastTransactionICCTagsAvailable() const;
    std::optional<std::vector<std::shared_ptr<CEXIccTag>>> lastTransactionICCTags(Error* error) const;

    // Returns an owning pointer by value and not a reference to the member. A caller can therefore
    // keep using the record it got after a setter has put another one in its place; the pointer
    // may be null when no record is set.
    std::shared_ptr<TransactionDetails> lastCompletedTransactionDetails() const;
    void setLastCompletedTransactionDetails(std::shared_ptr<TransactionDetails> details);
    std::shared_ptr<TransactionDetails> lastLinkedRefundTransactionDetails() const;
    void setLastLinkedRefundTransactionDetails(std::shared_ptr<TransactionDetails> details);
    std::shared_ptr<TransactionDetails> lastSignatureTransactionDetails() const;
    void setLastSignatureTransactionDetails(std::shared_ptr<TransactionDetails> details);

    // ---- validating setters: NO with the setting's code in the library domain ----
    bool setCurrencyConfigurationError(const std::shared_ptr<CurrencyImpl>& currency, Error* error);
    bool setPinpadNameConfigurationError(const OptionalText& t, Error* error);
    bool setTerminalRiskManagementDataConfigurationError(const OptionalText& t, Error* error);
    bool setCountryCodeConfigurationError(const OptionalText& t, Error* error);
    bool setMerchantNameAddressConfigurationError(const OptionalText& t, Error* error);
    bool setReceiptCopyToSelfConfigurationError(const OptionalText& t, Error* error);
    bool setWebMisEmailAddressConfigurationError(const OptionalText& t, Error* error);
    bool setServerTimeoutConfigurationError(const OptionalText& t, Error* error);
    bool setTerminalSerialNumberConfigurationError(const OptionalText& t, Error* error);
    bool setTerminalTypeConfigurationError(const OptionalText& t, Error* error);
    bool setTerminalCapabilitiesConfigurationError(const OptionalText& t, Error* error);
    bool setTerminalAdditionalCapabilitiesConfigurationError(const OptionalText& t, Error* error);
    bool setTransactionCategoryCodeConfigurationError(const OptionalText& t, Error* error);
    bool setTimeOut1ConfigurationError(const OptionalText& t, Error* error);
    bool setTimeOut2ConfigurationError(const OptionalText& t, Error* error);
    bool setTimeOut3ConfigurationError(const OptionalText& t, Error* error);
    bool setICCTacSetConfigurationError(const OptionalText& t, Error* error);
    // The settings with a per-AID form have a static validate function further down, which checks
    // a single value. The private setPerAidList() joins such a check with the setting's error code
    // and its two target fields.
    bool setForceOnlineConfigurationError(const OptionalText& t, Error* error);
    bool setRandomTargetPercentageConfigurationError(const OptionalText& t, Error* error);
    bool setMaxRandomTargetPercentageConfigurationError(const OptionalText& t, Error* error);
    bool setRandomThresholdValueConfigurationError(const OptionalText& t, Error* error);
    bool setFloorLimitConfigurationError(const OptionalText& t, Error* error);
    bool setTdolConfigurationError(const OptionalText& t, Error* error);
    bool setDdolConfigurationError(const OptionalText& t, Error* error);
    bool setPOSModeEnrtyCodeConfigurationError(const OptionalText& t, Error* error);
    bool setProcessTypeConfigurationError(const OptionalText& t, Error* error);
    bool setOutputDebuggingConfigurationError(const OptionalText& t, Error* error);
    bool setSimulateCommsFailureConfigurationError(const OptionalText& t, Error* error);
    bool setSignatureCaptureSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setSignatureCheckRequiredConfigurationError(const OptionalText& t, Error* error);
    bool setSignatureCheckRequiredWhenNoCvmConfigurationError(const OptionalText& t, Error* error);
    bool setConstraintChecksConfigurationError(const OptionalText& t, Error* error);
    bool setOperatorPinConfigurationError(const OptionalText& t, Error* error);
    bool setLinkedRefundsSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setStandaloneRefundsSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setReceiptSourceEmailConfigurationError(const OptionalText& t, Error* error);
    bool setReceiptSourceSmsConfigurationError(const OptionalText& t, Error* error);
    bool setIsQuickRefundsSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setTerminalLanguageConfigurationError(const OptionalText& t, Error* error);
    bool setInternationalDiallingCodeConfigurationError(const OptionalText& t, Error* error);
    bool setNoCvmRefundsSupportedConfigurationError(const OptionalText& t, Error* error);
    // Supplies the mask behind the three refund signature tests. A new bit has no effect on their
    // answers unless it is one of 1, 2, 4 or 8.
    bool setRefundSignatureCheckRequiredConfigurationError(const OptionalText& t, Error* error);
    bool setOperatorPinRequiredForVerificationConfigurationError(const OptionalText& t, Error* error);
    bool setOperatorPinRequiredForRefundsConfigurationError(const OptionalText& t, Error* error);
    bool setCashSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setChequeSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setSOAPUsernameConfigurationError(const OptionalText& t, Error* error);
    bool setSOAPPasswordConfigurationError(const OptionalText& t, Error* error);
    bool setOfflineSupportConfigurationError(const OptionalText& t, Error* error);
    bool setFloorLimitsConfigurationError(const OptionalText& t, Error* error);
    bool setOfflineTransactionVolumeLimitsConfigurationError(const OptionalText& t, Error* error);
    bool setOfflineRequestRetryMaximumTimeIntervalConfigurationError(const OptionalText& t, Error* error);
    bool setOfflineRequestRetryMinimumTimeIntervalConfigurationError(const OptionalText& t, Error* error);
    bool setOfflineAuthsSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setForcedAcceptanceSupportedConfigurationError(const OptionalText& t, Error* error);
    // The limit arrives as text, while maximumAmount() answers in minor units that depend on the
    // currency's exponent. Read the computed amount again after a change of currency and don't
    // keep an earlier result.
    bool setMaximumAmountConfigurationError(const OptionalText& t, Error* error);
    bool setMinimumAmountConfigurationError(const OptionalText& t, Error* error);
    // Supplies the mask that emvEnabled(), magstripeEnabled() and contactlessEnabled() read, so
    // one call can change all three answers.
    bool setCardDataInputCapabilityConfigurationError(const OptionalText& t, Error* error);
    bool setMagstripeAccountTypesSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setPartialApprovalsSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setPartialApprovalsCompletionSupportConfigurationError(const OptionalText& t, Error* error);
    bool setMerchantAccountsConfigurationError(const OptionalText& t, Error* error);
    bool setTestReceiptSelectorOverrideConfigurationError(const OptionalText& t, Error* error);
    // Takes a single text, whereas the tipping support is kept as two flags, on-device and
    // end-of-day, which isGratuitySupportAvailable() combines again into one mask.
    bool setTippingSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setTerminalConfigurationConfigurationError(const OptionalText& t, Error* error);
    bool setPinPadConnectionTimeoutConfigurationError(const OptionalText& t, Error* error);
    bool setRefundAmountConfirmationRequiredConfigurationError(const OptionalText& t, Error* error);
    bool setSaleAmountConfirmationRequiredConfigurationError(const OptionalText& t, Error* error);
    bool setDeferredAuthsSupportedConfigurationError(const OptionalText& t, Error* error);
    bool setDeferredAuthRequestPeriodConfigurationError(const OptionalText& t, Error* error);
    bool setDeferredAuthDeclineRetryPeriodConfigurationError(const OptionalText& t, Error* error);
    bool setMobilePosConfigurationError(const OptionalText& t, Error* error);
    // Text comes in here while the matching getter returns a 64-bit integer. The maximum, the
    // minimum and the random interval have separate setters, so between calls the instance can
    // hold a mix of old and new values. Set all that are to change, and check each result, before
    // saving.
    bool setRequestQueueMaximumTimeIntervalConfigurationError(const OptionalText& t, Error* error);
    bool setRequestQueueMinimumTimeIntervalConfigurationError(const OptionalText& t, Error* error);
    bool setRequestQueueRandomTimeIntervalConfigurationError(const OptionalText& t, Error* error);
    bool setOperationHeadTimeoutConfigurationError(const OptionalText& t, Error* error);
    bool setOperationPostTimeoutConfigurationError(const OptionalText& t, Error* error);
    bool setTransferModePullIntervalTimeoutConfigurationError(const OptionalText& t, Error* error);
    bool setPciP2PEConfigConfigurationError(const OptionalText& t, Error* error);
    bool setTmsLogOfflineDataEnabledConfigurationError(const OptionalText& t, Error* error);
    bool setUSCommonDebitSelectionModeConfigurationError(const OptionalText& t, Error* error);
    bool setPciP2PESupportedConfigurationError(const OptionalText& t, Error* error);
    // Test and live credentials have separate setters, so both sets can be prepared in advance. A
    // new test value doesn't show in vureDuduTerminalId() while live mode is on.
    bool setTestVureDuduTerminalIdConfigurationError(const OptionalText& t, Error* error);
    bool setLiveVureDuduTerminalIdConfigurationError(const OptionalText& t, Error* error);
    bool setTestTransactionKeyConfigurationError(const OptionalText& t, Error* error);
    bool setLiveTransactionKeyConfigurationError(const OptionalText& t, Error* error);
    bool setTestWebMISUsernameConfigurationError(const OptionalText& t, Error* error);
    bool setLiveWebMISUsernameConfigurationError(const OptionalText& t, Error* error);
    bool setTestWebMISPasswordConfigurationError(const OptionalText& t, Error* error);
    bool setLiveWebMISPasswordConfigurationError(const OptionalText& t, Error* error);
    // Takes tag objects and not text. A missing list and an empty list are different inputs, and
    // the elements are pointers, so code that walks the list has to reckon with null entries.
    bool setLastTransactionICCTagsConfigurationError(
        const std::optional<std::vector<std::shared_ptr<CEXIccTag>>>& tags, Error* error);

    // Checks of the per-AID settings and of the ICC TAC records.
    static bool validateTerminalRiskManagementDataValueConfigurationError(const OptionalText& t,
                                                                          Error* error);
    // Static with this exact signature, so that it can be passed as the plain function pointer
    // setPerAidList() expects. A non-static member function would not fit there, and neither would
    // an added parameter.
    static bool validateForceOnlineValueConfigurationError(const OptionalText& t, Error* error);
    static bool validateRandomTargetPercentageConfigurationError(const OptionalText& t, Error* error);
    static bool validateMaxRandomTargetPercentageConfigurationError(const OptionalText& t, Error* error);
    static bool validateRandomThresholdValueConfigurationError(const OptionalText& t, Error* error);
    static bool validateFloorLimitConfigurationError(const OptionalText& t, Error* error);
    static bool validateTdolConfigurationError(const OptionalText& t, Error* error);
    static bool validateDdolConfigurationError(const OptionalText& t, Error* error);
    // Checks a whole record already split into its parts, so it has a different signature from the
    // checks above and can't be handed to setPerAidList().
    static bool validateApplicationDataConfigurationError(const std::vector<std::string>& record,
                                                          Error* error);
    // Has no error parameter: it answers yes or no, and the caller must attach the code of the
    // setting being checked.
    static bool validateHexRange(const OptionalText& t);

    // Codes this implementation gives the two setters that have none of their own; callers name them
    // through the class too.
    static constexpr long kErrorUSCommonDebitSelectionMode = kSettingsErrorUSCommonDebitSelectionMode;
    static constexpr long kErrorPciP2PESupported = kSettingsErrorPciP2PESupported;

    // Yields an instance with the defaults from the tables and with null account, configuration
    // and record pointers, not the values in the database. It is public, so std::make_shared can
    // build one. Use init() or initFromDatabase() to get the real configuration.
    TilloraPropertiesImpl() = default;
    // The mutex member already rules out copying and moving; stating it here makes the rule plain.
    // Code that needs a second instance creates one and fills it with the copy functions.
    TilloraPropertiesImpl(const TilloraPropertiesImpl&) = delete;
    TilloraPropertiesImpl& operator=(const TilloraPropertiesImpl&) = delete;

  private:
    using PairsField = setting_forms::Pairs;
    // Takes the list and the default of one setting together, so a single routine can serve
    // settings that differ just in their fields. The list can be absent altogether, which differs
    // from a list with no entry for the AID.
    OptionalText lookup(const PairsField& list, const OptionalText& def, const OptionalText& aid) const;
    // Returns a bare pointer without ownership. Check it for null and use it at once: a pointer
    // into the stored records would no longer be valid once that list is replaced.
    const ApplicationData* lookupApplicationData(const OptionalText& aid) const;
    // Not const, so a method that calls it can't be const either. An empty result means there is
    // no account to take an identifier from, which callers must handle before reading its fields.
    std::optional<TmsMerchantAccounts::Account> cardAccount(const OptionalText& aid, const OptionalText& pan);
    // Both fields are passed by reference, and a setting's default and its list must come from the
    // same table entry pair; mixing them up would still compile whenever the types match. The code
    // and the check have to belong to that setting too, or a failure is reported under the wrong
    // one.
    bool setPerAidList(const OptionalText& text, long code, bool (*check)(const OptionalText&, Error*),
                       OptionalText& defaultField, PairsField& listField, Error* error);
    // Runs ahead of the database transaction, so a rollback of the rows does not bring back
    // members that these steps have changed in this instance.
    bool runTmsSaveSteps(Error* error);
    // The terminal-management steps, then the groups' rows in one transaction, then the shared copy.
    bool saveGroups(Error* error, bool savePublic, bool saveInternal);
    // Const, so writing a group leaves the instance's own fields as they are. It has neither a
    // result nor an error parameter, so a storage failure must reach saveGroups() in another way,
    // such as an exception.
    void writeGroup(bool internal) const;

// The form is looked up in setting_forms, so a new kind of value needs an alias there first. The
// default is pasted in as an initialiser, and a comma in it outside parentheses, even within
// braces, would split it into two macro arguments.
#define TILLORA_MEMBER(form, field, key, def) setting_forms::form field##_ = def;
    // Members are initialised in the order they are declared, public rows first and then internal
    // ones. A default that reads another field may rely just on a row placed before its own.
    TILLORA_PUBLIC_SETTINGS(TILLORA_MEMBER)
    TILLORA_INTERNAL_SETTINGS(TILLORA_MEMBER)
#undef TILLORA_MEMBER

    std::shared_ptr<TmsMerchantAccounts> tmsMerchantAccounts_;
    // The three parsed objects stand outside the tables, so they have no key or default there and
    // start out null. A change to the stored text they are derived from must also refresh them, or
    // the two will disagree.
    std::shared_ptr<TerminalConfiguration> terminalConfiguration_;
    std::shared_ptr<P2PEConfiguration> pciP2PEConfiguration_;
    // These two flags are not table rows either and begin as false in a new instance. They can be
    // read from outside through their getters, but there is no public setter for them.
    bool tmsUpdateRequired_ = false;
    bool transactionHistoryResetRequired_ = false;

    // Mutable, so that const getters can lock it while reading the record pointers below. Every
    // instance has its own mutex, so locking one gives no protection to the records of another,
    // such as the shared instance. It also guards pointers at best, not the contents of a record
    // that several callers hold.
    mutable std::mutex recordsMutex_;
    std::shared_ptr<TransactionDetails> lastCompletedTransactionDetails_;
    std::shared_ptr<TransactionDetails> lastLinkedRefundTransactionDetails_;
    std::shared_ptr<TransactionDetails> lastSignatureTransactionDetails_;
};

}  // namespace vendamo
