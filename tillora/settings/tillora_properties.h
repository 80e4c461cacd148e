/*
 * Gives a host one object through which it reads settings, changes some of them and saves them.
 * Its getters and setters forward to the held snapshot, which does the computing and the storage
 * work. A host calls init(), which copies the shared configuration, then changes the copy, then
 * calls save() to write it and bring the shared configuration up to date. Unsaved changes stay in
 * this snapshot, and a snapshot taken earlier elsewhere doesn't pick up a later save.
 */
#pragma once

#include <memory>

#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

// The host's view of the configuration: one snapshot and the settings a host may read or set. Its
// snapshot shows the configuration as it was when the facade was made.
class TilloraProperties {
  public:
    using Error = TilloraPropertiesImpl::Error;

    // Raises InitialisationException before the library has started.
    static std::shared_ptr<TilloraProperties> init();
    // The pointer must not be null, since the forwarding methods dereference it without a check.
    // The caller may keep its own reference, and then a change made through either side shows in
    // both.
    explicit TilloraProperties(std::shared_ptr<TilloraPropertiesImpl> impl) : impl_(std::move(impl)) {}

    static std::string softwareName() { return TilloraPropertiesImpl::softwareName(); }
    static std::string softwareVersion() { return TilloraPropertiesImpl::softwareVersion(); }
    static std::string softwareVersionName() { return TilloraPropertiesImpl::softwareVersionName(); }

    // This answer and isTerminalEnabled() come from the installed store hooks at the time of the
    // call, not from the snapshot, so they can change between two calls on the same facade. A hook
    // that isn't installed gives false.
    bool isApplicationUpdateRequired() const { return impl_->isApplicationUpdateRequired(); }
    bool isTerminalEnabled() const { return impl_->isTerminalEnabled(); }
    // The text is a reference obtained from the held snapshot. Copy it if it must outlast the
    // facade or a later setTilloraPropertiesImpl().
    const OptionalText& applicationGuiLatestVersion() const { return impl_->applicationGuiLatestVersion(); }
    const OptionalText& applicationLatestVersion() const { return impl_->applicationLatestVersion(); }
    const OptionalText& applicationUpdateUrl() const { return impl_->applicationUpdateUrl(); }
    bool areLinkedRefundsSupported() const { return impl_->areLinkedRefundsSupported(); }
    bool areStandaloneRefundsSupported() const { return impl_->areStandaloneRefundsSupported(); }
    bool areCashTransactionsSupported() const { return impl_->areCashTransactionsSupported(); }
    bool areChequeTransactionsSupported() const { return impl_->areChequeTransactionsSupported(); }
    bool isOperatorPinRequiredForRefunds() const { return impl_->isOperatorPinRequiredForRefunds(); }
    bool isTransactionHistorySupported() const { return impl_->isTransactionHistorySupported(); }
    // Depends on the live mode: the user name and password of the active mode must both be
    // non-empty, so setLiveMode() can change this answer at once.
    bool isTransactionHistorySetUp() const { return impl_->isTransactionHistorySetUp(); }
    bool isOfflineProcessingSupported() const { return impl_->isOfflineProcessingSupported(); }
    const std::shared_ptr<CurrencyImpl>& currency() const { return impl_->currency(); }
    // Const covers the pointer, not the snapshot behind it: the first call may build the merchant
    // accounts from their stored text and keep them there. No value means there are no accounts.
    std::optional<std::map<std::string, TmsMerchantAccounts::CurrencyList>> availableCurrencies() const {
        return impl_->availableCurrencies();
    }
    bool liveMode() const { return impl_->liveMode(); }
    const OptionalText& liveVureDuduTerminalId() const { return impl_->liveVureDuduTerminalId(); }
    const OptionalText& liveTransactionKey() const { return impl_->liveTransactionKey(); }
    const OptionalText& liveWebMISUsername() const { return impl_->liveWebMISUsername(); }
    const OptionalText& liveWebMISPassword() const { return impl_->liveWebMISPassword(); }
    const OptionalText& testVureDuduTerminalId() const { return impl_->testVureDuduTerminalId(); }
    const OptionalText& testTransactionKey() const { return impl_->testTransactionKey(); }
    const OptionalText& testWebMISUsername() const { return impl_->testWebMISUsername(); }
    const OptionalText& testWebMISPassword() const { return impl_->testWebMISPassword(); }
    const OptionalText& pinpadName() const { return impl_->pinpadName(); }
    const OptionalText& webMisEmailAddress() const { return impl_->webMisEmailAddress(); }
    const OptionalText& webMisUrl() const { return impl_->webMisUrl(); }
    const OptionalText& merchantNameAddress() const { return impl_->merchantNameAddress(); }
    std::int64_t receiptSourceEmail() const { return impl_->receiptSourceEmail(); }
    std::int64_t receiptSourceSms() const { return impl_->receiptSourceSms(); }
    std::int64_t isGratuitySupportAvailable() const { return impl_->isGratuitySupportAvailable(); }

    // Alters this snapshot alone until save(). A real change of mode also marks a TMS update and a
    // transaction history reset, which the next save acts on.
    void setLiveMode(bool value) { impl_->setLiveMode(value); }
    // The result and the error pass through unchanged, so the rules for an acceptable value belong
    // in the snapshot's class, not here.
    bool setCurrencyConfigurationError(const std::shared_ptr<CurrencyImpl>& c, Error* e) {
        return impl_->setCurrencyConfigurationError(c, e);
    }
    bool setLiveVureDuduTerminalIdConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setLiveVureDuduTerminalIdConfigurationError(t, e);
    }
    bool setLiveTransactionKeyConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setLiveTransactionKeyConfigurationError(t, e);
    }
    bool setLiveWebMISUsernameConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setLiveWebMISUsernameConfigurationError(t, e);
    }
    bool setLiveWebMISPasswordConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setLiveWebMISPasswordConfigurationError(t, e);
    }
    bool setTestVureDuduTerminalIdConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setTestVureDuduTerminalIdConfigurationError(t, e);
    }
    bool setTestTransactionKeyConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setTestTransactionKeyConfigurationError(t, e);
    }
    bool setTestWebMISUsernameConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setTestWebMISUsernameConfigurationError(t, e);
    }
    bool setTestWebMISPasswordConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setTestWebMISPasswordConfigurationError(t, e);
    }
    bool setPinpadNameConfigurationError(const OptionalText& t, Error* e) {
        return impl_->setPinpadNameConfigurationError(t, e);
    }
    // Saves the public group of the snapshot.
    bool save(Error* e) { return impl_->save(e); }

    const std::shared_ptr<TilloraPropertiesImpl>& tilloraPropertiesImpl() const { return impl_; }
    // The new pointer must not be null either. If the facade held the last reference to the old
    // snapshot, that snapshot is destroyed here along with its unsaved changes.
    void setTilloraPropertiesImpl(std::shared_ptr<TilloraPropertiesImpl> impl) { impl_ = std::move(impl); }

  private:
    std::shared_ptr<TilloraPropertiesImpl> impl_;
};

}  // namespace vendamo
