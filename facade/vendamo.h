#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facade/call_one_protocol.h"
#include "facade/https_control.h"
#include "facade/vendamo_delegate.h"
#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo {

// Gateways the configuration can choose.
enum VendamoMode : long {
    VendamoModeNone = 0,
    VendamoModeVureDudu = 1,
    VendamoModeDraviton = 2,
    VendamoModePavora = 3
};

// The class a merchant app creates. At start-up it fetches the merchant's gateway configuration from
// the maker's server, checks it and creates the one gateway driver; then it forwards every payment
// call to that driver. The driver and the last configured facade are process-wide.
//
// Threads: the app may call from any thread. Every VendamoDelegate call arrives on the main queue,
// except the reports a driver makes while the app's call is still running, which come on the calling
// thread before it returns (vendamo_delegate.h lists them). The host pumps the main queue (runFor,
// runUntil) or starts it on a thread of its own (MainQueue::startOnOwnThread).
//
// Refusals: a call that cannot be carried out sets its error out-parameter, and no delegate call
// follows. Without a driver (before start-up created one, or after it failed) that error is
// ("No gateway driver", kErrorNoDriver); an operation the current gateway does not carry out gives
// ("Not supported by this gateway", kErrorNotSupported) (vendamo_errors.h). When the app passes no
// out-parameter, the refusal comes instead as the completion the app waits for: {"error": message}
// through the operation's result call, or deviceconnectionComplete with the error. Calls without an
// out-parameter (the operator's answers, applicationSelected, terminateTransaction) that have no
// effect write a warning line to the log.
class VENDAMO_EXPORT Vendamo : public HTTPSDelgate, public std::enable_shared_from_this<Vendamo> {
  public:
    // Starts the start-up and returns at once; the outcome reaches the delegate on the main queue. With
    // an empty token nothing is sent and the outcome is NO with ("No merchant token", kErrorNoToken).
    static std::shared_ptr<Vendamo> initwithDelegate(std::string token,
                                                     std::shared_ptr<VendamoDelegate> delegate);
    // The configuration step: checks the configuration and creates the driver.
    std::shared_ptr<Vendamo> initwithAndDelegate(const std::optional<vplatform::Value>& configuration,
                                                 std::shared_ptr<VendamoDelegate> delegate);

    bool checkpem() const;
    // 0 (and `mode` set) for a usable configuration, else the negative code of the failed check.
    long checkDictionary(const std::optional<vplatform::Value>& configuration);

    void HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                        const std::optional<vplatform::Error>& error) override;

    // Forwarded to the driver on the calling thread; see the class comment for refusals.
    std::vector<std::string> getDevice();
    void selectPinPadConfigurationError(const std::string& name, std::optional<vplatform::Error>* error);
    void connectDeviceConfigerror(const std::string& name, std::optional<vplatform::Error>* error);
    void processSaleWithError(const vplatform::Value& request, std::optional<vplatform::Error>* error);
    void processReturnWithError(const vplatform::Value& request, std::optional<vplatform::Error>* error);
    void processVoidWithError(const vplatform::Value& request, std::optional<vplatform::Error>* error);
    void processAuthorizationWithError(const vplatform::Value& request,
                                       std::optional<vplatform::Error>* error);
    void processCaptureWithError(const vplatform::Value& request, std::optional<vplatform::Error>* error);
    void phoneReferralWithAuthcode(bool accepted, const std::string& authCode);
    void signatureCapturedWithImag(bool accepted, const vplatform::Bytes& image);
    void applicationSelected(long index);
    void terminateTransaction();

    void setLogMode(bool on);
    void setfilemode(bool on);
    void setProduction(bool on);
    bool getProduction() const;
    // The app's log line, formatted once here and logged as it stands.
    void APPLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ClearLog();
    static std::string KTSversion();

    bool inited() const { return inited_; }
    void setInited(bool v) { inited_ = v; }
    long mode() const { return mode_; }
    void setMode(long v) { mode_ = v; }
    const std::shared_ptr<VendamoDelegate>& calldelegates() const { return calldelegates_; }
    void setCalldelegates(std::shared_ptr<VendamoDelegate> d) { calldelegates_ = std::move(d); }
    const std::string& ktsToken() const { return ktsToken_; }
    void setKtsToken(std::string t) { ktsToken_ = std::move(t); }
    const std::optional<std::string>& serverUrl() const { return serverUrl_; }
    void setServerUrl(std::optional<std::string> u) { serverUrl_ = std::move(u); }
    const std::shared_ptr<HTTPSControl>& httpscontroller() const { return httpscontroller_; }
    std::string currentModule() const {
        std::lock_guard lock(moduleMutex_);
        return currentModule_;
    }
    void setCurrentModule(std::string m) {
        std::lock_guard lock(moduleMutex_);
        currentModule_ = std::move(m);
    }
    const vplatform::Bytes& myReceivedData() const { return myReceivedData_; }
    std::shared_ptr<VendamoDelegate> ORVDelegate() const { return orvDelegate_.lock(); }
    void setORVDelegate(std::weak_ptr<VendamoDelegate> d) { orvDelegate_ = std::move(d); }
    std::shared_ptr<VendamoDelegate> DRDDelgate() const { return drdDelegate_.lock(); }
    void setDRDDelgate(std::weak_ptr<VendamoDelegate> d) { drdDelegate_ = std::move(d); }

    // The process-wide facade of the last configuration step, and the one driver.
    static std::shared_ptr<Vendamo> shared();
    static std::shared_ptr<CallOneProtocol> callone();
    static void resetForTesting();

    Vendamo() = default;  // use initwithDelegate; public for make_shared

  private:
    // Set on the main queue, read from any thread.
    std::atomic<bool> inited_{false};
    std::atomic<long> mode_{VendamoModeNone};
    std::shared_ptr<VendamoDelegate> calldelegates_;
    std::string ktsToken_;
    std::optional<std::string> serverUrl_;
    std::shared_ptr<HTTPSControl> httpscontroller_;
    mutable std::mutex moduleMutex_;  // the app may choose a device from any thread
    std::string currentModule_;
    vplatform::Bytes myReceivedData_;
    std::weak_ptr<VendamoDelegate> orvDelegate_;
    std::weak_ptr<VendamoDelegate> drdDelegate_;
};

}  // namespace vendamo
