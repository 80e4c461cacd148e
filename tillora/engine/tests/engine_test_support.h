/*
 * Declares the fixture and fakes with which engine tests run the payment library without a host
 * application, device or server. A test derives from EngineTest, calls startLibrary() and then
 * connectPinPad(), and works with the pad it gets back. What the library tells the host is read
 * from RecordingHost, what it asks of the device from TestPinPad, and what it sends to terminal
 * management from FakeTerminalManagement. The accessors that return records give copies, as the
 * library may add to them from other threads at the same time.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/tests/runtime_test_support.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/pinpad/concrete_pin_pad.h"
#include "tillora/vureduduxml/tests/gateway_test_support.h"

namespace vendamo::testing {

using vplatform::testing::Entries;
using vplatform::testing::Journal;

// Waits on the main queue (and, under a virtual clock, moves it) until the predicate holds.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::seconds timeout = std::chrono::seconds(10));

// Text form of error codes for expected journal lines; the overload for a list that may be absent
// adds "none" for that case.
std::string codesOf(const ErrorList& errors);
std::string codesOf(const std::vector<vplatform::Error>& errors);

// Every host protocol of the library, recording each call as a line ("processUpdated 8026") with the
// thread it arrived on.
class RecordingHost : public TilloraInitialisationDelegate,
                      public TmsUpdateDelegate,
                      public TilloraDelegate,
                      public PinPadConnectionDelegate,
                      public PinPadCheckDelegate,
                      public DataOutputDelegate,
                      public BluetoothStateUpdateDelegate {
  public:
    Journal journal;
    // True if an identical line was recorded at some time since the host was created. It tells
    // nothing about order or number; use the journal's entries for those.
    bool has(const std::string& line) const;
    // One entry per recorded call, in the order in which the calls took the lock, so a test can
    // check on which thread the library delivers.
    std::vector<std::thread::id> threads() const;
    // Null until a standalone, refund, cash or cheque completion has arrived, and null again if
    // the latest one carried no result.
    std::shared_ptr<TransactionResult> lastResult() const;
    // Called inside processUpdated, on the delivering thread.
    std::function<void(std::int32_t)> onProcessUpdated;

    void newPasswordRequired() override;
    void passwordRequiredNumberOfRemainingAttempts(std::uint64_t remaining) override;
    void tlrInitialisationCompletedError(bool success, const std::optional<vplatform::Error>& error) override;
    void updateFailed(std::int64_t code) override;
    void updateFinished(std::optional<std::chrono::system_clock::time_point> serverUtc) override;

    void standaloneTransactionCompletedTransactionErrorCodes(
        std::shared_ptr<StandaloneTransactionResult> result, const ErrorList& errors) override;
    void refundCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                              const ErrorList& errors) override;
    void cashTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                       const ErrorList& errors) override;
    void chequeTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                         const ErrorList& errors) override;
    void processUpdated(std::int32_t code) override;
    void verifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
        bool notifyResult, bool signatureCaptureSupported, bool operatorPinRequired,
        std::shared_ptr<ReceiptData> receiptData) override;
    void voiceReferralPhoneNumberOperatorPinRequired(bool notifyResult, const OptionalText& phoneNumber,
                                                     bool operatorPinRequired) override;
    void verifyIdOperatorPinRequired(bool operatorPinRequired) override;
    void forceAcceptanceOperatorPinRequired(bool operatorPinRequired) override;
    void deferredAuthorizationOperatorPinRequiredOnlinePinPresent(bool operatorPinRequired,
                                                                  bool onlinePinPresent) override;
    void confirmPartialApprovalAmountPartiallyApprovedOperatorPinRequired(const OptionalText& amount,
                                                                          bool operatorPinRequired) override;
    void testCheckCompleteTestCheckErrorCodes(bool success, const ErrorList& errors) override;
    void cardDetailsMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        const OptionalText& maskedPan, const OptionalText& maskedTrack2, const OptionalText& expiryDate,
        bool success, const std::vector<vplatform::Error>& errors) override;
    void closeTransactionCompletedVureDuduReferenceCloseTransactionErrorCodes(
        bool success, const OptionalText& vureDuduReference, const ErrorList& errors) override;

    void connectedError(bool connected, const std::optional<vplatform::Error>& error) override;
    void updatingConfiguration() override;
    void initialisationCompletedError(bool completed, const std::optional<vplatform::Error>& error) override;
    void rebootingDevice(bool rebooting) override;
    void disconnected() override;
    void checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) override;

    void smsDataCompleted(bool sent) override;
    void emailDataCompleted(bool sent) override;
    void airPrintDataCompleted(bool completed) override;

    void bluetoothStateUpdate(std::int32_t state) override;
    void pairingCompletedError(bool success, const std::optional<vplatform::Error>& error) override;

  private:
    // Every override records through this one method, so the journal and the thread list grow
    // together.
    void add(const std::string& line);
    // Guards threads_ and lastResult_ but not the journal or onProcessUpdated; set the hook before
    // calls can arrive. It is mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
    std::shared_ptr<TransactionResult> lastResult_;
};

// A PIN pad driver without a device: it starts up at once on a worker thread of its own (checking
// the P2PE whitelist with the serial number it was given), records what the engine hands it, and
// asks operator questions when a test tells it to.
class TestPinPad : public ConcretePinPad {
  public:
    // The arguments of one transaction as the engine passed them, kept so that a test can compare
    // them after the call has returned.
    struct Sale {
        std::int64_t amount = 0;
        OptionalText reference;
        std::int32_t transactionType = 0;
        std::int64_t amountType = 0;
        Properties properties;
    };

    // The default device has serial number "SN-1". A test that wants the whitelist to refuse the
    // pad passes another device, usually by way of makePad_.
    explicit TestPinPad(CEXPointOfInteraction device = CEXPointOfInteraction("Test", "T1", "FW", "1.0",
                                                                             "SN-1"));
    ~TestPinPad() override;

    void open(std::weak_ptr<PinPadConnectionDelegate> delegate) override;
    void close() override;
    void closeWithoutDelegateCall() override;
    // True from early in the start-up until a close, a refused device or the end of a check. It
    // can be true before the whitelist has been consulted, so wait for the initialisation call to
    // know that the pad is usable.
    bool isConnected() override { return connected_; }
    void processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                        const OptionalText& reference,
                                                                        std::int32_t transactionType,
                                                                        std::int64_t amountType,
                                                                        Properties properties) override;
    void getCardDetails(Properties properties) override;
    // Ends the wait begun by askSignatureThenFinish(); the answer is then readable through
    // signatureOutcome().
    bool signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                           Error* error) override;
    bool voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                               const OptionalText& operatorPin, Error* error) override;
    bool idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) override;
    bool forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin, Error* error) override;
    bool continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                       Error* error) override;
    bool confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                Error* error) override;
    bool setSignature(std::shared_ptr<Signature> signature) override;
    std::shared_ptr<Signature> getSignature() override;
    bool displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime,
                                 Error* error) override;
    bool clearText(Error* error) override;
    bool terminateTransaction(Error* error) override;

    // On the worker thread: ask for a signature check, then end the transaction with its outcome.
    void askSignatureThenFinish();
    // One entry per transaction, oldest first. Card detail requests are found in calls() instead.
    std::vector<Sale> sales() const;
    // Short lines such as "display " and the text, "clear" or "terminate", oldest first. Sales,
    // signature answers and the answers that are refused outright do not appear here.
    std::vector<std::string> calls() const;
    // Empty until the operator's answer to a signature question has been stored, which keeps "not
    // answered" apart from "refused".
    std::optional<bool> signatureOutcome() const;
    // Counts calls of open(), whether or not the start-up then succeeds.
    std::atomic<int> opened{0};
    // Counts both ways of closing once each, because close() goes through
    // closeWithoutDelegateCall().
    std::atomic<int> closed{0};

  private:
    // Runs the work on a new thread after waiting for the previous one. Must not be called from
    // the worker itself.
    void onWorker(std::function<void()> work);
    void joinWorker();
    void note(const std::string& call);

    CEXPointOfInteraction device_;
    // Atomic because the worker sets it while other threads ask isConnected().
    std::atomic<bool> connected_{false};
    // Guards sales_, calls_ and heldSignature_. Keep it to short sections and do not hold it while
    // calling a delegate, since the host may call back into the pad.
    mutable std::mutex recordMutex_;
    std::vector<Sale> sales_;
    std::vector<std::string> calls_;
    std::shared_ptr<Signature> heldSignature_;
    std::optional<bool> signatureOutcome_;  // guarded by callbackMutex_
    // Guards worker_ and stays locked during a join, so a second caller waits until the running
    // work has ended. The work itself must therefore never need this mutex.
    std::mutex workerMutex_;
    std::thread worker_;
};

// Terminal management as a test scripts it.
class FakeTerminalManagement : public TerminalManagementClient {
  public:
    // One message as the library handed it over. Both kinds share the type: "to" is a phone number
    // or an email address, and the subject is empty for an SMS.
    struct Sent {
        std::string kind;  // "sms" or "email"
        std::string to, subject, body, fromName;
        OptionalText reference;
        std::string applicationIdentifier;
    };
    std::optional<Date> performStatusUpdate(const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty&,
                                            Error* error) override;
    std::optional<Date> performConfigUpdate(const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty&,
                                            bool fullUpdate, Error* error) override;
    bool sendSmsData(const std::string& phoneNumber, const std::string& body, const std::string& fromName,
                     const OptionalText& reference, const std::string& applicationIdentifier,
                     Error* error) override;
    bool sendEmailData(const std::string& subject, const std::string& text, const std::string& toEmailAddress,
                       const std::string& fromEmailAddress, const std::string& fromName,
                       const OptionalText& reference, const std::string& applicationIdentifier,
                       const std::optional<vplatform::location::Location>& location, Error* error) override;
    void sendUnknownDeviceEvent(const OptionalText& serialNumber) override;

    // Messages in the order of sending, including those that were refused because serverAccepts
    // was false.
    std::vector<Sent> sent() const;
    // One entry per event. An entry may itself be empty, for a device reported without a serial
    // number.
    std::vector<OptionalText> unknownDevices() const;
    // Holds "status", "config full" or "config changes" for each attempt, so a test can check
    // which updates ran and in what order.
    std::vector<std::string> updates() const;
    std::atomic<long> statusFailure{0};  // a code makes the status update fail with it
    // The value returned for SMS and email. Atomic, so a test can switch it while the library is
    // running.
    std::atomic<bool> serverAccepts{true};

  private:
    // Guards the three lists below; the two switches above are atomic and are read without it.
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<OptionalText> unknown_;
    std::vector<std::string> updates_;
};

// The library started on an encrypted store whose configuration sends to the VureDudu emulator; a
// test PIN pad stands for every family, and terminal management is the fake above.
class EngineTest : public GatewayTest {
  protected:
    // A derived fixture that overrides this has to call it before it touches the library, since it
    // puts the fakes in place.
    void SetUp() override;
    // Has to run even after a failed test, because the factories and the library's state are
    // static and would leak into the next one.
    void TearDown() override;

    // initialise, answer the prompt with the password, wait for the outcome.
    void startLibrary(const std::string& password = "correct horse");
    // Terminal enabled and every update recent, so the TMS checks pass.
    static void enableTerminal();
    // Connects the test PIN pad under the configured name and waits for its start-up.
    std::shared_ptr<TestPinPad> connectPinPad();
    std::shared_ptr<Tillora> tillora() const { return Tillora::sharedInstance(); }
    // Saves a change and gives the engine a fresh snapshot, as the start of a transaction does.
    void configureEngine(const std::function<void(TilloraPropertiesImpl&)>& change) const;

    // Owned here for the whole test, so the pad's weak pointer to its connection delegate stays
    // valid while pads are open.
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<FakeTerminalManagement> tms_ = std::make_shared<FakeTerminalManagement>();
    // Makes the next pad. Replace it before connectPinPad() to get a pad with another device.
    std::function<std::shared_ptr<TestPinPad>()> makePad_;
    // Every pad made for this test, in order of creation. Keeping them here lets TearDown() close
    // those the library has already let go of.
    std::vector<std::shared_ptr<TestPinPad>> pads_;
    // Guards pads_, which grows on whichever thread the library calls the maker. makePad_ is not
    // covered, so do not replace it while a connect is under way.
    std::mutex padsMutex_;
};

}  // namespace vendamo::testing
