#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/castles/corvanta_middleware_delegate.h"
#include "facade/call_one_protocol.h"
#include "facade/main_queue_delegate.h"
#include "facade/vendamo_delegate.h"
#include "platform/core/error.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"

namespace vendamo {

class CorvantaMiddleware;
class CorvantaMiddlewareSettings;
class CorvantaTransactionResponse;

// The gateway driver of the Pavora gateway, with a Castles MP200 reader. Sales and authorisations run
// through the Corvanta middleware, whose delegate it is; voids, refunds and captures are carried out
// by the maker's server under its transaction base (the maker-server address setting plus
// "/v2/transactions"). An approved sale or authorisation is stored on the maker's server as a signed
// record. Results reach the app on the main queue (MainQueueDelegate).
//
// The app may call from any thread: the middleware lives on the main thread, so a call made there
// reaches it at once (a sale it cannot start is reported before the call returns), and a call from
// elsewhere is posted there.
class PavoraDriver final : public CallOneProtocol,
                           public CorvantaMiddlewareDelegate,
                           public std::enable_shared_from_this<PavoraDriver> {
  public:
    // Kinds of operation ("transtype").
    enum TransType : long { kNone = 0, kSale = 1, kVoid = 2, kRefund = 3, kAuth = 4, kCapture = 5 };

    // Registers the driver under "PavoraDriver" in DriverFactory (the library does so when loaded).
    static void registerWithFactory();

    // The reader flag: before the first creation, after it, once the reader has connected; never lowered.
    static constexpr long kStatusNotCreated = 0;
    static constexpr long kStatusCreated = 1;
    static constexpr long kStatusReaderConnected = 2;

    // The driver of the last creation; the reader flag.
    static std::shared_ptr<PavoraDriver> shared();
    static long status();
    static void resetForTesting();

    // ---- CallOneProtocol ------------------------------------------------------------------------
    void initwithWithTokenToServerAndDelegate(const vplatform::Value& configuration, const std::string& token,
                                              const std::optional<std::string>& server,
                                              std::weak_ptr<VendamoDelegate> delegate) override;
    std::vector<std::string> getPinPads() override;
    void selectPinPadConfigurationError(const std::string& name,
                                        std::optional<vplatform::Error>* error) override;
    void connectPinPad(std::optional<vplatform::Error>* error) override;
    void processSaleWithError(const vplatform::Value& request,
                              std::optional<vplatform::Error>* error) override;
    void processReturnWithError(const vplatform::Value& request,
                                std::optional<vplatform::Error>* error) override;
    void processVoidWithError(const vplatform::Value& request,
                              std::optional<vplatform::Error>* error) override;
    // The middleware asks no operator question: the answers and the application choice have no effect
    // (a warning line says so).
    void phoneReferralWithAuthcode(bool accepted, const std::string& authCode) override;
    void processAuthorizationWithError(const vplatform::Value& request,
                                       std::optional<vplatform::Error>* error) override;
    void processCaptureWithError(const vplatform::Value& request,
                                 std::optional<vplatform::Error>* error) override;
    void terminateTransaction() override;
    void applicationSelected(long index) override;
    void signatureCapturedWithImag(bool accepted, const vplatform::Bytes& image) override;

    // ---- CorvantaMiddlewareDelegate -------------------------------------------------------------
    bool respondsTo(std::string_view selector) const override;
    void deviceConnected() override;
    void deviceDisconnected() override;
    void startUpdatingTerminal() override;
    void updateTerminalConfigComplete() override;
    void readDeviceInfoComplete(const std::optional<vplatform::Value>&) override {}
    void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>&) override {}
    void captureSignatureComplete(std::shared_ptr<CorvantaTransactionResponse>) override {}
    void returnReceiptCompleted(const std::string&) override {}
    void transactionComplete(std::shared_ptr<CorvantaTransactionResponse> response) override;

    // ---- Records (no state; exposed for their tables) -------------------------------------------

    // Minor units as the gateway's decimal text with two places (1234 gives "12.34", 5 gives "0.05",
    // 1250 gives "12.50"): the driver has read the app's amount once, and writes only this.
    static std::string processAmt(std::int64_t minorUnits);
    // {"amount": processAmt(minorUnits), "command": "cc:sale" or "cc:authonly"}.
    static vplatform::Value genDictTrantype(std::int64_t minorUnits, long transtype);
    // A decimal text (or number) as whole hundredths ("8.20" gives "820"); nothing when unreadable.
    static std::optional<std::string> minorUnitsOf(const vplatform::Value& amount);
    // The compact JSON text of {"First6", "Last4", "Type", "ExpDate", "Name"} of an approved response;
    // a masked number shorter than ten characters gives what it has.
    static std::string cardSummary(const CorvantaTransactionResponse& response);
    // The app's result and the stored record of an approved sale or authorisation.
    static vplatform::Value saleResult(const CorvantaTransactionResponse& response, long transtype,
                                       const std::string& cardinfo, const std::string& date);
    static vplatform::Value storedRecord(const CorvantaTransactionResponse& response, long transtype,
                                         const std::string& cardinfo, const std::string& date);
    // The app's result of a void, refund or capture from the maker server's reply, or {"error": text}
    // for a transport failure, a reply that is not JSON, an "error" object or a reply without "data".
    static vplatform::Value followUpResult(long transtype, const vplatform::Value& request,
                                           const std::optional<std::string>& body,
                                           const std::optional<vplatform::Error>& error);

    PavoraDriver() = default;  // made by DriverFactory, then configured by initwith

    // Settles what an earlier run left in flight (SaleJournal), as JournalSettling decides: a sale the
    // gateway approved is voided by its reference, one declined or whose request never left is forgotten,
    // one whose answer never came is told to the app (transactionInDoubt); a follow-up whose answer was
    // lost is looked up at the maker's server, which carries them out and keeps them, by the idempotency
    // key its request carried: carried out, refused or not there, it is the server's; held captures of
    // sales whose record was kept are sent. Runs on the main queue once the gateway settings are set.
    void settleLeftSales();

  private:
    class FollowUp;
    class LeftVoid;
    class LeftFollowUpLookUp;
    class LeftReleases;

    struct Configured {
        MainQueueDelegate callDelegate;
        vplatform::Value driverDict;
        std::string ktsToken;
        std::optional<std::string> serverUrl;
        vplatform::Value mtranDict;
    };

    void startCardTransaction(const vplatform::Value& request, long transtype,
                              std::optional<vplatform::Error>* error);
    void startFollowUp(const vplatform::Value& request, long transtype,
                       std::optional<vplatform::Error>* error);
    void followUpCompleted(long transtype, const vplatform::Value& request, const std::string& journalId,
                           const std::optional<std::string>& body,
                           const std::optional<vplatform::Error>& error);
    void report(long transtype, const vplatform::Value& result);
    // Voids the approved sale `refNum` of the journal entry `id`, which could not be recorded.
    void voidLeftSale(const std::string& id, const std::string& refNum);
    void updateResultLog(const vplatform::Notification& notification) const;
    void userFlowNotif(const vplatform::Notification& notification);
    MainQueueDelegate callDelegate() const;
    Configured configured() const;

    mutable std::mutex mutex_;  // guards configured_: the app's thread and the main thread meet here
    Configured configured_;
    std::shared_ptr<CorvantaMiddlewareSettings> middlewareSettings_;
    std::shared_ptr<CorvantaMiddleware> middleware_;
    vplatform::ScopedObserver logObserver_;
    vplatform::ScopedObserver flowObserver_;
    // The kind of the card transaction in progress (sale or authorisation), which its outcome is
    // reported as; follow-ups carry their own kind.
    std::atomic<long> cardTranstype_{kNone};
};

}  // namespace vendamo
