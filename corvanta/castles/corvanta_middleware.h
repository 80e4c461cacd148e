#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace vendamo {

class CorvantaMiddleware_Castle;
class CorvantaMiddlewareDelegate;
class CorvantaTransactionResponse;

// The middleware's public face: the gateway driver chooses the reader family by name and then calls
// here; every operation goes to the chosen reader session, and does nothing while none is chosen.
// Main thread only.
class CorvantaMiddleware {
  public:
    static std::shared_ptr<CorvantaMiddleware> getInstance();
    static void resetForTesting();

    CorvantaMiddleware() = default;  // use getInstance(); public for make_shared
    CorvantaMiddleware(const CorvantaMiddleware&) = delete;
    CorvantaMiddleware& operator=(const CorvantaMiddleware&) = delete;

    // A name containing "castle" (any case) starts a new Castles reader session reporting to
    // `delegate` (not retained); any other name leaves no session. The previous session stops
    // reporting.
    void setDevice(std::string_view name, std::shared_ptr<CorvantaMiddlewareDelegate> delegate);
    const std::shared_ptr<CorvantaMiddleware_Castle>& device() const { return device_; }
    // "castles" once that reader is chosen, else empty.
    const std::string& holdTermType() const { return holdTermType_; }

    // The facade's own delegate, which only decides whether some replies are passed on.
    std::shared_ptr<CorvantaMiddlewareDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<CorvantaMiddlewareDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    bool isDeviceOnline();
    void connectDevice();
    void disconnectDevice();
    void goOnline();
    void goOffline();
    // Adds "termtype" to the caller's request before handing it on.
    void startTransaction(const std::shared_ptr<vplatform::Value>& request);
    void cancelTransaction();
    void voidTransaction(const std::optional<std::string>& refNum);
    // The reader has none of these; they do nothing.
    void startVoidTransaction(const vplatform::Value&) {}
    std::optional<vplatform::Value> getFirmware() { return std::nullopt; }
    void captureSignature(std::shared_ptr<vplatform::Value> request);
    void adjustTransaction(std::shared_ptr<vplatform::Value> request);
    std::optional<vplatform::Value> getDeviceInfo() const;
    void readDeviceInfo();
    void getKSN();
    void getReceipt(const std::optional<std::string>& refNum);
    void getMerchantCapabilities(bool automatic);
    void getTerminalFileHash(const std::string& fileName);
    void findFileFromDevice(const std::string& fileName);
    void readFileFromDevice(const std::string& fileName);
    // The file's content goes to the reader with its name.
    void updateFile(const std::string& fileName, const std::optional<vplatform::Bytes>& content);
    void getListOfCerts();
    void createCertKeys(const vplatform::Value& certInfo);
    void sendLogToGateway(const vplatform::Value& logInfo);
    void createCertKeyComplete(const std::optional<vplatform::Value>& reply);
    // Passed on only when the facade's own delegate implements the same operation.
    void sendLogComplete(const std::optional<vplatform::Value>& reply);
    void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>& reply);
    void voidTransactionCompleted(std::shared_ptr<CorvantaTransactionResponse> reply);
    void returnReceiptCompleted(const std::string& receipt);
    void startUpdatingTerminal();
    void updateTerminalConfigComplete();

  private:
    bool delegateImplements(std::string_view selector) const;

    std::shared_ptr<CorvantaMiddleware_Castle> device_;
    std::string holdTermType_;
    std::shared_ptr<CorvantaMiddlewareDelegate> delegate_;
};

}  // namespace vendamo
