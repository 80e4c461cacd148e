#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/p2pe_device_configuration_file.h"

namespace vendamo {

// The engine's record of one completed transaction; the configuration keeps references only.
class TransactionDetails;

inline constexpr std::string_view kTLRPaymentMethodCard = "PaymentMethod.Card";
inline constexpr std::string_view kTLRPaymentMethodCash = "PaymentMethod.Cash";
inline constexpr std::string_view kTLRPaymentMethodCheque = "PaymentMethod.Cheque";

// The parsed merchant-accounts document, as far as the configuration uses it.
class VENDAMO_EXPORT TmsMerchantAccounts {
  public:
    using CurrencyList = std::vector<std::shared_ptr<CurrencyImpl>>;
    struct Account {
        OptionalText merchantIdentifier;
        OptionalText merchantCategoryCode;
        OptionalText acquirerGuid;
    };
    virtual ~TmsMerchantAccounts() = default;
    // Payment-method key to the currencies offered for it.
    virtual std::map<std::string, CurrencyList> availableCurrencies() const = 0;
    virtual std::optional<Account> findMerchantAccountByPaymentMethodCurrencyAidPan(
        std::string_view paymentMethod, const std::shared_ptr<CurrencyImpl>& currency,
        const OptionalText& aid, const OptionalText& pan) const = 0;
};

// Parsed terminal and P2PE configuration documents; their readers live with terminal management.
class VENDAMO_EXPORT TerminalConfiguration {
  public:
    virtual ~TerminalConfiguration() = default;
    // The value of tag `tagId` (such as "0x9f33") configured for the application that `identifier`
    // (an AID as hex text) names; with `matchRid`, an application of the same RID also matches.
    virtual OptionalText getTagValueForIdentifierWithTagIdMatchRid(const OptionalText& identifier,
                                                                   std::string_view tagId,
                                                                   bool matchRid) const = 0;
};
// Which PIN pads may run under P2PE and what they must carry, per make and model. Every query answers
// from the first configuration of that exact make and model; nothing when it is not configured.
class VENDAMO_EXPORT P2PEConfiguration {
  public:
    using Texts = std::vector<std::string>;
    using Files = std::vector<P2PEDeviceConfigurationFile>;
    virtual ~P2PEConfiguration() = default;
    // Nothing also when the list is empty.
    virtual std::optional<Texts> getDeviceWhitelistModel(std::string_view device,
                                                         std::string_view model) const = 0;
    virtual std::optional<Texts> getSupportedFirmwareForDeviceModel(std::string_view device,
                                                                    std::string_view model) const = 0;
    virtual std::optional<Texts> getSupportedPaymentApplicationsForDeviceModel(
        std::string_view device, std::string_view model) const = 0;
    // The version marked preferred, else the last listed.
    virtual OptionalText getPreferredFirmwareForDeviceModel(std::string_view device,
                                                            std::string_view model) const = 0;
    virtual OptionalText getPreferredPaymentApplicationForDeviceModel(std::string_view device,
                                                                      std::string_view model) const = 0;
    virtual OptionalText getPreferredVersionForFilenameModelFilename(std::string_view device,
                                                                     std::string_view model,
                                                                     std::string_view filename) const = 0;
    // The files of that name, whatever their hash type; nothing when the device lists no files at all.
    virtual std::optional<Files> getConfigurationFilesForDeviceModelHashTypeFilename(
        std::string_view device, std::string_view model, std::string_view hashType,
        std::string_view filename) const = 0;
    // The device files' names that configuration files of this hash type also name.
    virtual std::optional<Texts> getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
        std::string_view device, std::string_view model, std::string_view hashType,
        const Files& deviceFiles) const = 0;
};

// One line of a log that terminal management uploads: its level (1 information, 2 failure) and text.
struct VENDAMO_EXPORT TmsLogLine {
    int level = 1;
    std::string text;
};

// What the configuration store needs from the engine and from terminal management. Those subsystems
// install their operations here at start-up; tests install fakes. Every hook may be called from any
// thread.
struct VENDAMO_EXPORT StoreServiceHooks {
    // Parse a document; null when it does not parse. Unset: nothing parses.
    std::function<std::shared_ptr<TmsMerchantAccounts>(const std::string&)> buildMerchantAccounts;
    std::function<std::shared_ptr<TerminalConfiguration>(const std::string&)> buildTerminalConfiguration;
    std::function<std::shared_ptr<P2PEConfiguration>(const std::string&)> buildP2PEConfiguration;
    // Save a working copy of the terminal-management scheduling state, marked for a full
    // configuration update when asked. Unset: succeeds and keeps nothing.
    std::function<bool(bool requireFullConfigUpdate, std::optional<vplatform::Error>* error)>
        saveTmsUpdateProperty;
    std::function<bool()> isApplicationUpdateRequired;  // unset: NO
    std::function<bool()> isTerminalEnabled;            // unset: NO
    // Drop the transaction-history client. Unset: nothing to drop.
    std::function<void()> disposeTransactionHistory;
    // Names of the PIN pads paired and connected now. Unset: the library is not started, which raises
    // InitialisationException.
    std::function<std::vector<std::string>()> pairedAndConnectedPinPads;
    // Whether the engine's password start-up has completed. Unset: it has not.
    std::function<bool()> isTilloraInitialised;
    // Uploads log lines to terminal management; false with the error when that fails. Unset: there is
    // nowhere to upload to, which fails without an error.
    std::function<bool(const std::vector<TmsLogLine>& lines, std::optional<vplatform::Error>* error)>
        uploadTmsLog;
};

class VENDAMO_EXPORT StoreServices {
  public:
    static StoreServiceHooks hooks();
    static void setHooks(StoreServiceHooks hooks);
    static void resetForTesting();

    // The PAN of track 2 data without its "F" padding: the first `beginningIndex` digits, a "*" for
    // every digit before the last four, then the last four (CardMasking; a PAN too short for that is
    // masked entirely). Absent when there is no PAN.
    static OptionalText getMaskedPanFromTrack2BeginningIndex(const OptionalText& track2,
                                                             std::size_t beginningIndex);
};

}  // namespace vendamo
