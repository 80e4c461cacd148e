/*
 * Decides which terminal-management client the engine gets. Two process-wide factory slots,
 * guarded by one mutex, hold a caller's own factory and the default one; make copies the winner
 * under the lock and runs it after release. With both slots empty, or a factory that returns null,
 * make hands out a fallback client whose updates and receipts fail at once, so its callers never
 * receive null.
 */
#include "tillora/common/terminal_management_client.h"

#include <mutex>
#include <utility>

#include "tillora/config/tillora_errors.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// Stands in until terminal management installs its client: nothing can be reached.
class UnconnectedClient final : public TerminalManagementClient {
  public:
    std::optional<Date> performStatusUpdate(const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty&,
                                            Error* error) override {
        vplatform::setError(error, tilloraError(kTmsErrorHostUnreachable));
        return std::nullopt;
    }
    std::optional<Date> performConfigUpdate(const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty&,
                                            bool, Error* error) override {
        vplatform::setError(error, tilloraError(kTmsErrorHostUnreachable));
        return std::nullopt;
    }
    bool sendSmsData(const std::string&, const std::string&, const std::string&, const OptionalText&,
                     const std::string&, Error* error) override {
        vplatform::setError(error, tilloraError(kTmsErrorHostUnreachable));
        return false;
    }
    bool sendEmailData(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&, const OptionalText&, const std::string&,
                       const std::optional<vplatform::location::Location>&, Error* error) override {
        vplatform::setError(error, tilloraError(kTmsErrorHostUnreachable));
        return false;
    }
    void sendUnknownDeviceEvent(const OptionalText&) override {}
};

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

// Allocated once and never deleted, so the stored function and its captures are not torn down at
// process exit. Hold factoryMutex for as long as the returned reference is in use.
TerminalManagementClient::Factory& factorySlot() {
    static auto* factory = new TerminalManagementClient::Factory;
    return *factory;
}

TerminalManagementClient::Factory& defaultFactorySlot() {
    static auto* factory = new TerminalManagementClient::Factory;
    return *factory;
}

}  // namespace

void TerminalManagementClient::setFactory(Factory factory) {
    std::lock_guard lock(factoryMutex());
    factorySlot() = std::move(factory);
}

void TerminalManagementClient::setDefaultFactory(Factory factory) {
    std::lock_guard lock(factoryMutex());
    defaultFactorySlot() = std::move(factory);
}

std::shared_ptr<TerminalManagementClient> TerminalManagementClient::make(
    const std::string& applicationIdentifier) {
    Factory factory;
    {
        std::lock_guard lock(factoryMutex());
        // An empty std::function tests false, so setFactory(nullptr) brings the default back.
        factory = factorySlot() ? factorySlot() : defaultFactorySlot();
    }
    // No lock is held here, so a factory may call setFactory or make itself without deadlocking. A
    // null client from the caller's own factory leads to the fallback; the default factory is not
    // tried.
    if (factory)
        if (auto client = factory(applicationIdentifier)) return client;
    return std::make_shared<UnconnectedClient>();
}

}  // namespace vendamo
