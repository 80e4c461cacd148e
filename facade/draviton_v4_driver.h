#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_historical_transaction.h"
#include "draviton/core/dvt_transaction_parameters.h"
#include "draviton/transaction/dvt_transaction.h"
#include "facade/call_one_protocol.h"
#include "facade/main_queue_delegate.h"
#include "facade/vendamo_delegate.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/runtime/timer.h"

namespace vendamo {

class LeftGateway;
class TransactionComm;

// The gateway driver of the Draviton payment service, on the Draviton card-reader library. It drives
// one reader model, the Bluetooth R620: a sale or authorisation scans for it, selects the first R620
// found and begins; the card dialogue, the reader link and the exchange with the service happen in
// the library, whose transaction delegate this driver is. Voids, captures and refunds act on an
// earlier transaction fetched from the service by its charge id. Results reach the app on the main
// queue (MainQueueDelegate); approved operations are stored (or, for a void, updated) on the maker's
// server.
//
// Start-up is reported at once; the merchant's account loads behind it. When the account cannot be
// loaded the app hears a second start-up report, a failure naming the server address and the code, and
// a sale or authorisation then ends with kInvalidCredentials; one begun while the account loads waits
// for it. An account that expired (six hours after it loaded), and one whose server could not be reached
// (the load's error carries the transport's), is loaded again by the next sale or authorisation; one whose
// credentials were refused is not.
//
// One driver per process: a later creation hands back the first one, now reporting to the new
// delegate. The app may call from any thread; refusals are set before the call returns, the work
// itself runs on the main thread, where the library lives.
//
// Each follow-up keeps its own request, amount and card summary, so that a void, capture or refund
// reports and stores what it was asked for even while a sale or another follow-up runs.
class Dravitonv4 final : public CallOneProtocol,
                         public draviton::DVTTransactionDelegate,
                         public std::enable_shared_from_this<Dravitonv4> {
  public:
    // Reader state of the driver (`mode`); it only ever rises.
    enum Mode : unsigned long { kModeNone = 0, kModeCreated = 1, kModeChosen = 3, kModeConnected = 4 };
    // Kinds of operation passed to the result builder; sale and authorisation are also `transmode`.
    enum TransKind : long {
        kKindNone = 0,
        kKindSale = 1,
        kKindAuthorization = 2,
        kKindCapture = 3,
        kKindVoid = 4,
        kKindRefund = 5
    };

    static constexpr const char* kModuleName = "R620";
    static constexpr const char* kGatewayTag = "Draviton";
    static constexpr const char* kReaderReminder = "Please make sure R620 is Powered on";
    // How long a sale or authorisation waits for the reader before reminding the merchant.
    static constexpr double kReaderReminderSeconds = 10.0;
    // How often a sale or authorisation whose reader could not be connected is begun again before it
    // ends with kReaderConnectionFailed.
    static constexpr int kReaderConnectionAttempts = 3;
    static constexpr const char* kReaderConnectionFailed = "The card reader could not be connected";
    // The result of a sale or authorisation begun without a valid merchant account: the library's own
    // text for a card processed with invalid credentials.
    static constexpr const char* kInvalidCredentials = "Invalid Credentials";

    // Registers the driver under "Dravitonv4" in DriverFactory (the library does so when loaded); the
    // maker hands out the process-wide driver once there is one.
    static void registerWithFactory();
    static std::shared_ptr<Dravitonv4> shared();
    static void resetForTesting();

    // ---- CallOneProtocol ------------------------------------------------------------------------
    void initwithWithTokenToServerAndDelegate(const vplatform::Value& configuration, const std::string& token,
                                              const std::optional<std::string>& server,
                                              std::weak_ptr<VendamoDelegate> delegate) override;
    std::vector<std::string> getPinPads() override { return {kModuleName}; }
    void selectPinPadConfigurationError(const std::string& name,
                                        std::optional<vplatform::Error>* error) override;
    void connectPinPad(std::optional<vplatform::Error>* error) override;
    void processSaleWithError(const vplatform::Value& request,
                              std::optional<vplatform::Error>* error) override;
    void processReturnWithError(const vplatform::Value& request,
                                std::optional<vplatform::Error>* error) override;
    void processVoidWithError(const vplatform::Value& request,
                              std::optional<vplatform::Error>* error) override;
    // The service asks no voice referral: the answer has no effect (a warning line says so).
    void phoneReferralWithAuthcode(bool accepted, const std::string& authCode) override;
    void processAuthorizationWithError(const vplatform::Value& request,
                                       std::optional<vplatform::Error>* error) override;
    void processCaptureWithError(const vplatform::Value& request,
                                 std::optional<vplatform::Error>* error) override;
    // A running Draviton transaction cannot be cancelled from the app (a warning line says so).
    void terminateTransaction() override;
    // The EMV application at that index of the list the card offered last; an index outside the list
    // is ignored (and logged), so the card keeps waiting for a valid choice.
    void applicationSelected(long index) override;
    void signatureCapturedWithImag(bool accepted, const vplatform::Bytes& image) override;

    // Answers the library's process-option question: Process for YES, Abort for NO.
    void cardinfoConfirmed(bool confirmed);
    // The reader reminder, the action of the timer a sale or authorisation starts.
    void BTNotification();

    // ---- DVTTransactionDelegate (the library calls on the main thread) ---------------------------
    void transactionDidUpdateStateError(draviton::DVTTransaction& transaction, std::int64_t state,
                                        const std::optional<vplatform::Error>& error) override;
    void transactionDidRequestDisplayMessages(draviton::DVTTransaction& transaction,
                                              const std::shared_ptr<draviton::DVTMessage>& message) override;
    void transactionDidRequestProcessOptionWithCardInfo(
        draviton::DVTTransaction& transaction,
        const std::shared_ptr<draviton::DVTCardInfo>& cardInfo) override;
    void transactionDidDeferWithData(draviton::DVTTransaction&, const vplatform::Bytes&) override {}
    void transactionDidRequestCvm(draviton::DVTTransaction& transaction, std::int64_t cvm) override;
    void transactionDidCompleteWithHistoricalTransaction(
        draviton::DVTTransaction& transaction,
        const std::shared_ptr<draviton::DVTHistoricalTransaction>& record) override;
    void transactionDidReceiveCardReaderEventCardReaderInfo(
        draviton::DVTTransaction& transaction, std::int64_t event,
        const std::shared_ptr<draviton::DVTCardReaderInfo>& reader) override;
    void transactionDidReceiveKeyedEntryEvent(draviton::DVTTransaction&, std::int64_t) override {}
    void transactionDidUpdateCardReaderArray(
        draviton::DVTTransaction& transaction,
        const std::vector<std::shared_ptr<draviton::DVTCardReaderInfo>>& readers) override;
    void transactionDidUpdateCardInputMethodArray(draviton::DVTTransaction& transaction,
                                                  const std::vector<std::int64_t>& methods) override;
    void transactionDidRequestCardAidSelection(draviton::DVTTransaction& transaction,
                                               const std::vector<draviton::DVTCardAID>& aids) override;
    bool respondsTo(std::string_view selector) const override;

    // ---- Records (no state; exposed for their tables) -------------------------------------------

    // The text sent to the app for a transaction state; nothing outside 0 to 6.
    static std::optional<std::string> getStateStr(std::int64_t state);
    // Minor units as decimal digits, from the amount with exactly two places ("0.50" gives "050");
    // "" for an amount without a value.
    static std::string amountDigits(const std::optional<draviton::DVTAmount>& amount);
    // The card summary an operation reports: {"First6", "Last4"} of the parsed summary (the first six
    // and last four characters at most, other keys dropped), or "000000" and "0000" when there is
    // none.
    static vplatform::Value cardSummary(const std::optional<vplatform::Value>& summary);
    // The app form (serverFlag off) or the upload form (on) of an outcome, or {"error": description}
    // when the record carries an error with a non-zero code. `amount` is the operation's own amount;
    // without one the record's parameters give it.
    static vplatform::Value prepareResultDictionaryWithTranstypeServerflg(
        const draviton::DVTHistoricalTransaction& record, long kind, bool serverFlag,
        const std::optional<draviton::DVTAmount>& amount, const vplatform::Value& cardinfo);

    Dravitonv4() = default;  // made by DriverFactory, then configured by initwith

    unsigned long mode() const { return mode_.load(); }
    long transmode() const { return transmode_.load(); }
    // The transaction of the current sale or authorisation.
    std::shared_ptr<draviton::DVTTransaction> mdvttransaction() const;

  private:
    struct FollowUp;
    // A sale or authorisation begun before the merchant's account had loaded.
    struct AwaitingAccount {
        vplatform::Value request;
        long kind;
        std::shared_ptr<draviton::DVTTransactionParameters> parameters;
    };

    // Why the Bluetooth LE radio the R620 is reached through cannot be used (kErrorBluetoothUnavailable,
    // naming the bus where the radio is the Linux Bluetooth service); nothing when it can.
    static std::optional<vplatform::Error> bluetoothUnavailable();
    void accountLoaded(bool success, const std::optional<vplatform::Error>& error);
    // The account loaded again after it expired: what waited for it begins, or ends without it.
    void accountRefreshed(bool success);
    // `refreshed`: begun again after the account was loaded again, which is not tried twice.
    void beginWithLoadedAccount(const vplatform::Value& request, long kind,
                                std::shared_ptr<draviton::DVTTransactionParameters> parameters,
                                bool refreshed = false);
    void startCardTransaction(const vplatform::Value& request, long kind,
                              std::optional<vplatform::Error>* error);
    // `again`: the same sale or authorisation after its reader's connection failed.
    void beginCardTransaction(const vplatform::Value& request, long kind,
                              std::shared_ptr<draviton::DVTTransactionParameters> parameters,
                              bool again = false);
    void readerConnectionFailed(draviton::DVTTransaction& transaction);
    void startFollowUp(const vplatform::Value& request, long kind, std::optional<vplatform::Error>* error);
    void followUpRetrieved(const std::shared_ptr<FollowUp>& followUp,
                           const std::shared_ptr<draviton::DVTHistoricalTransaction>& record,
                           const std::optional<vplatform::Error>& error);
    void followUpFinished(const std::shared_ptr<FollowUp>& followUp,
                          const std::shared_ptr<draviton::DVTHistoricalTransaction>& record, bool success,
                          const std::optional<vplatform::Error>& error);
    void reportFollowUp(long kind, const vplatform::Value& result);
    void uploadTrans(const vplatform::Value& record);
    class LeftCharges;
    // What an earlier run left in flight (SaleJournal), as JournalSettling decides: a charge the service
    // approved is looked up and voided, one never sent or declined is forgotten, one whose answer never
    // came is told to the app (transactionInDoubt); a refund is found among its charge's refunds by its
    // client UUID, a void or capture by what its charge shows, and what was applied is recorded. Runs on
    // the main queue after the start-up's report.
    void settleLeftSales();
    void voidLeftSale(const std::string& id, const std::string& chargeId);
    std::shared_ptr<LeftGateway> leftCharges() const;
    // The mark of this process's sale in flight goes: it ended charging nothing.
    void endSaleInFlight();
    std::string ktsToken() const;
    void sendMessage(const std::string& text);
    MainQueueDelegate appDelegate() const;

    mutable std::mutex mutex_;  // guards the fields below: the app's thread and the main thread meet here
    MainQueueDelegate appDelgate_;
    vplatform::Value driverDict_;
    std::string ktsToken_;
    std::optional<std::string> serverUrl_;
    std::shared_ptr<TransactionComm> transcomm_;
    std::shared_ptr<draviton::DVTCredentials> mtransCredenticals_;
    std::string mmodulename_;
    std::shared_ptr<draviton::DVTTransaction> mdvttransaction_;
    std::shared_ptr<draviton::DVTTransactionParameters> mdvtparameter_;
    vplatform::Value tranDict_;
    std::optional<vplatform::Value> emvCardinfo_;  // of the running sale or authorisation
    std::vector<draviton::DVTCardAID> aidArray_;
    std::shared_ptr<vplatform::Timer> mTimer_;
    int readerConnectionFailures_ = 0;   // of the running sale or authorisation
    bool accountAnswered_ = false;       // the merchant account's load has ended, well or not
    bool accountRefreshing_ = false;     // loaded again (expired, or its server not reached)
    bool accountRefreshFailed_ = false;  // a loaded account failed to load again (tried next sale)
    bool accountEverLoaded_ = false;     // a load of the account succeeded once
    std::optional<vplatform::Error> accountFailure_;  // why it could not be loaded
    std::vector<AwaitingAccount> awaitingAccount_;

    std::atomic<unsigned long> mode_{kModeNone};
    std::atomic<long> transmode_{kKindNone};
};

}  // namespace vendamo
