/*
 * Connects the store and the payment engine to the terminal-management, configuration and
 * transaction-history implementations. Installing fills in a set of hooks and registers a factory,
 * after which callers reach these services through StoreServices and TerminalManagementClient
 * without naming the concrete classes. The client made by the factory passes updates to its own
 * TmsManager, messages to a short-lived TmsUpdate and device events to the shared event manager.
 * Installation has to come before the first use of the hooks or the default factory.
 */
#include "tillora/services/terminal_management_services.h"

#include "tillora/common/terminal_management_client.h"
#include "tillora/config/store_services.h"
#include "tillora/services/merchant_account/tms_merchant_accounts_impl.h"
#include "tillora/services/p2pe_configuration_impl.h"
#include "tillora/services/soap/soap_service.h"
#include "tillora/services/terminal_configuration_impl.h"
#include "tillora/services/tms/p2pe_event_manager.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/services/tms/tms_update.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

namespace {

// The engine's view of terminal management, on the real exchanges.
class ServiceClient final : public TerminalManagementClient {
  public:
    // The identifier is bound to the manager here, so status and configuration updates need not
    // pass it again, whereas the message calls below take it each time.
    explicit ServiceClient(const std::string& applicationIdentifier) : manager_(applicationIdentifier) {}

    // The schedule is passed by reference, so the manager works on the caller's object and not on
    // a copy.
    std::optional<Date> performStatusUpdate(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                            TmsUpdateProperty& schedule, Error* error) override {
        return manager_.performStatusUpdateTmsUpdatePropertyError(properties, schedule, error);
    }
    std::optional<Date> performConfigUpdate(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                            TmsUpdateProperty& schedule, bool fullUpdate,
                                            Error* error) override {
        return manager_.performConfigUpdateTmsUpdatePropertyFullUpdateError(properties, schedule, fullUpdate,
                                                                            error);
    }
    // A fresh TmsUpdate serves each message, so nothing is carried over from one send to the next
    // through this client.
    bool sendSmsData(const std::string& phoneNumber, const std::string& body, const std::string& fromName,
                     const OptionalText& reference, const std::string& applicationIdentifier,
                     Error* error) override {
        return TmsUpdate().sendSmsDataBodyFromNameTransactionReferenceApplicationIdentifierError(
            phoneNumber, body, fromName, reference, applicationIdentifier, error);
    }
    bool sendEmailData(const std::string& subject, const std::string& text, const std::string& toEmailAddress,
                       const std::string& fromEmailAddress, const std::string& fromName,
                       const OptionalText& reference, const std::string& applicationIdentifier,
                       const std::optional<vplatform::location::Location>& location, Error* error) override {
        return TmsUpdate()
            .sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceApplicationIdentifierLocationError(
                subject, text, toEmailAddress, fromEmailAddress, fromName, reference, applicationIdentifier,
                location, error);
    }
    // The event calls return nothing and take no error, so the engine does not learn through them
    // whether a report was delivered.
    void sendUnknownDeviceEvent(const OptionalText& serialNumber) override {
        reporter()->sendUnknownDeviceEvent(serialNumber);
    }
    void sendEncryptionErrorEvent(const std::string& errorName) override {
        reporter()->sendEncryptionErrorEvent(errorName);
    }
    void sendConfigurationEventVersionOldVersion(const std::string& fileName, const std::string& version,
                                                 const OptionalText& preferredVersion) override {
        reporter()->sendConfigurationEventVersionOldVersion(fileName, version, preferredVersion);
    }
    void sendFirmwareEventVersionOldVersion(const std::string& component, const std::string& version,
                                            const OptionalText& preferredVersion) override {
        reporter()->sendFirmwareEventVersionOldVersion(component, version, preferredVersion);
    }

  private:
    // Sets up the event manager on first need, because it must be initialised with the properties
    // before the shared instance is fetched. Being static, it ties the reports to no particular
    // client, and the client's application identifier plays no part in them.
    static std::shared_ptr<P2peEventManager> reporter() {
        if (!P2peEventManager::isInitialised()) P2peEventManager::initialise(TilloraPropertiesImpl::init());
        return P2peEventManager::sharedInstance();
    }

    TmsManager manager_;
};

// Sends the lines in the order given, as one batch. The result is true only when the upload
// reports no error.
bool uploadLogLines(const std::vector<TmsLogLine>& lines, std::optional<vplatform::Error>* error) {
    TmsLogEntries entries;
    for (const auto& line : lines) entries.addLogEntryLogLevel(line.text, line.level);
    // A local error decides the outcome, so a value the caller's error already held cannot be
    // mistaken for a failure. On success the caller's error is left untouched.
    std::optional<vplatform::Error> failure;
    TmsManager().performLogUploadTmsLogEntriesError(TilloraPropertiesImpl::init(), entries, &failure);
    if (failure) vplatform::setError(error, *failure);
    return !failure;
}

}  // namespace

void installTerminalManagementServices() {
    // Works on a copy of the current hooks and replaces only those named below, so hooks set
    // elsewhere are kept. The changes take effect at setHooks, and a new hook has to be assigned
    // before that call.
    auto hooks = StoreServices::hooks();
    hooks.buildMerchantAccounts = [](const std::string& text) -> std::shared_ptr<TmsMerchantAccounts> {
        return TmsMerchantAccountsImpl::buildInstance(text);
    };
    // The lambda supplies the default chunk size, which a plain function pointer to buildInstance
    // would lose. A text that does not parse gives null, and the hook passes that on.
    hooks.buildTerminalConfiguration = [](const std::string& text) -> std::shared_ptr<TerminalConfiguration> {
        return TerminalConfigurationImpl::buildInstance(text);
    };
    hooks.buildP2PEConfiguration = [](const std::string& text) -> std::shared_ptr<P2PEConfiguration> {
        return P2PEConfigurationImpl::buildInstance(text);
    };
    // The flag is only ever raised here: with false, the property is saved with whatever init()
    // gave it. The result and the error are those of save.
    hooks.saveTmsUpdateProperty = [](bool requireFullConfigUpdate, std::optional<vplatform::Error>* error) {
        auto copy = TmsUpdateProperty::init();
        if (requireFullConfigUpdate) copy.setRequireFullConfigUpdate();
        return copy.save(error);
    };
    // The property is obtained anew on each call and not captured at installation, so the answer
    // does not rest on an object made at start-up.
    hooks.isApplicationUpdateRequired = [] {
        return TmsUpdateProperty::init().isApplicationUpdateRequired();
    };
    hooks.isTerminalEnabled = [] { return TmsUpdateProperty::init().isTerminalEnabled(); };
    // A static function without captured state, so the hook keeps no transaction-history client
    // alive.
    hooks.disposeTransactionHistory = &SOAPTransactionHistory::dispose;
    hooks.uploadTmsLog = &uploadLogLines;
    // Moves the finished set in; the local copy must not be used after this.
    StoreServices::setHooks(std::move(hooks));
    TerminalManagementClient::setDefaultFactory(
        [](const std::string& applicationIdentifier) -> std::shared_ptr<TerminalManagementClient> {
            // Each call builds a separate client with its own manager, owned by whoever holds the
            // returned pointer.
            return std::make_shared<ServiceClient>(applicationIdentifier);
        });
}

}  // namespace vendamo
