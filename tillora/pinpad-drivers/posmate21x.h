#pragma once

// The Spire PosMate and Thyron PIN-pad driver. The PIN pad leads the card dialogue: the driver opens
// it with one message and then answers every request with exactly one message. Each process (a card
// transaction, a download or a configuration check) runs an RX thread, which assembles frames,
// acknowledges them and hands each new message over through a one-slot mailbox, and a TX thread,
// which sends a frame, waits for its ACK, answers the messages it takes from the mailbox and makes
// every gateway call. Results reach the host through the engine's callback thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/runtime/condition_lock.h"
#include "platform/services/location_manager.h"
#include "tillora/pinpad-drivers/posmate_frame.h"
#include "tillora/pinpad-drivers/posmate_messages.h"
#include "tillora/pinpad/concrete_pin_pad.h"
#include "tillora/pinpad/pin_pad_session.h"
#include "tillora/pinpad/pin_pad_state_table.h"
#include "tillora/pinpad/tlr_bluetooth_port_comms.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

class TransactionDetails;

class PosMate21x final : public ConcretePinPad, public TLRBluetoothPortCommsDelegate {
  public:
    // Seconds the TX thread waits for the ACK of one send, and the number of sends.
    static constexpr double kAckWait = 3.0;
    static constexpr int kSendAttempts = 3;
    // Seconds of the timed read that follows a partial frame.
    static constexpr double kPartialFrameRead = 0.5;
    static constexpr std::size_t kFilePacketSize = 1024;

    // The states of a process (a card transaction, a download, a check), numbered as the logs show
    // them; the moves between them are the state table's (stateTable()).
    enum ProcessState : std::int32_t {
        kProcessNone = 0,      // no process yet
        kProcessRunning = 1,   // a process runs
        kProcessFinished = 2,  // it ended normally
        kProcessFailed = 3,    // it ended in failure or was terminated
    };
    // Whether a process runs in the state: a lost link fails only a running one.
    enum class ProcessStep : std::uint8_t { Rest, Process };
    using StateTable = PinPadStateTable<ProcessState, ProcessStep, PosMate21x, 4, PinPadNoEntryWork>;
    static const StateTable& stateTable();

    // Process types.
    enum : std::int32_t {
        kTypeNone = 0,
        kTypeChip = 1,
        kTypeSwipe = 2,
        kTypeSoftware = 3,
        kTypeConfiguration = 4,
        kTypeCheck = 5,
    };

    static std::shared_ptr<PosMate21x> make();
    ~PosMate21x() override;

    bool initWithConfigurationApplicationIdentifierDelegate(Properties configuration,
                                                            const OptionalText& applicationIdentifier,
                                                            std::weak_ptr<TilloraDelegate> delegate) override;
    bool initForCheckDelegate(Properties configuration, std::weak_ptr<PinPadCheckDelegate> delegate) override;

    void open(std::weak_ptr<PinPadConnectionDelegate> delegate) override;
    void close() override;
    void closeWithoutDelegateCall() override;
    bool isConnected() override;
    void processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                        const OptionalText& reference,
                                                                        std::int32_t transactionType,
                                                                        std::int64_t amountType,
                                                                        Properties properties) override;
    void getCardDetails(Properties properties) override;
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
    Errors transactionErrors() const override;

    // Link events.
    void connected() override;
    void disconnected() override;

    // Ends both threads (they wake from every wait) and releases a waiting operator question.
    void cancelRxTxThreads();

    ProcessState processState() const { return processState_.load(); }
    std::int32_t processType() const { return processType_.load(); }
    std::int32_t secureMode() const { return secureMode_.load(); }
    // Waits for an ACK begun so far; each one's deadline is fixed before it counts.
    std::uint64_t ackWaitsStarted() const { return ackWaits_.load(); }

    // Tests only. The TX thread calls `hook` with the message it has just answered, after the
    // handler's return and the look at the cancellation that follows it, and before the top of its
    // loop: the one window between two looks that nothing outside the driver can reach. A test drops
    // the link there. None by default.
    using AfterHandlerHook = std::function<void(const std::string& message)>;
    void setAfterHandlerHookForTesting(AfterHandlerHook hook);

  private:
    PosMate21x() = default;

    // The last control byte the pad sent (0: none since the last send). The read thread records it,
    // the write thread waits for it after each send.
    class ControlByte {
      public:
        void clear();
        void record(std::uint8_t byte);
        // The byte recorded by `deadline`, taken; none after a time-out. 0 when woken by wake().
        std::optional<std::uint8_t> takeUntil(vplatform::TimePoint deadline);
        void wake();  // ends a wait: the threads are cancelled

      private:
        vplatform::ConditionLock lock_{0};  // condition 1 once a byte is recorded or a wait is to end
        std::uint8_t byte_ = 0;
    };

    // ---- link and threads (posmate21x.cpp) ----
    void makeLink();
    void startThreads();
    void stopThreads();  // cancels both threads and waits for them
    void writePosMateData(PinPadSession::Run& run);
    // The first message of a run (stand-by, the level-2 initialisation or the start of a process) and
    // the error a failure to send it reports.
    std::string openingMessage(long& pendingError);
    void sendMessage(const std::string& text);
    // The send rule: up to 3 writes, each waiting 3 s for a control byte. NO when no ACK came (or the
    // thread was cancelled: then `cancelled` is set). A file packet is only waited for.
    bool sendWithRule(const std::string& text, bool packetOnly, const PinPadSession::Run& run,
                      bool* cancelled);
    // The answers to the pad's messages, one handler per message, found in a table by identifier.
    struct Handler;
    static const Handler* handlerFor(std::uint8_t id);
    void dispatch(const std::string& message, std::string& current, long& pendingError);
    void answerLevel2Initialisation(const std::string& message, std::string& current, long& pendingError);
    void answerStandBy(const std::string& message, std::string& current, long& pendingError);
    void answerRestart(const std::string& message, std::string& current, long& pendingError);
    void answerInformation(const std::string& message, std::string& current, long& pendingError);
    void answerTransactionAndApplicationData(const std::string& message, std::string& current,
                                             long& pendingError);
    void answerCheckExceptionFile(const std::string& message, std::string& current, long& pendingError);
    void answerCheckTransactionLog(const std::string& message, std::string& current, long& pendingError);
    void answerReferralPerformed(const std::string& message, std::string& current, long& pendingError);
    void answerGoOnline(const std::string& message, std::string& current, long& pendingError);
    void answerCompleteTransaction(const std::string& message, std::string& current, long& pendingError);
    void answerTerminateTransaction(const std::string& message, std::string& current, long& pendingError);
    void answerStatus(const std::string& message, std::string& current, long& pendingError);
    void answerCashbackAmount(const std::string& message, std::string& current, long& pendingError);
    void answerDccAmount(const std::string& message, std::string& current, long& pendingError);
    void answerProcessSwipedCard(const std::string& message, std::string& current, long& pendingError);
    void answerSwipedTransactionData(const std::string& message, std::string& current, long& pendingError);
    void answerSignatureVerified(const std::string& message, std::string& current, long& pendingError);
    // The process moves to `to` when the state table allows it from where it is; a move the table does
    // not allow is refused and logged. A move to the state it is in changes nothing.
    bool moveProcessTo(ProcessState to);
    // A running process ends in `to`; one that is no longer running (the lost link failed it, or a
    // handler ended it a moment before) keeps its state. YES when it was running.
    bool endRunningProcess(ProcessState to);
    // A process ends: finished (the pad's restart answer) or failed with `code` by a handler.
    void finishProcess(bool succeeded);
    void failProcess(long code);
    void endOfProcessing();
    void reportFailedDownload();
    void endFailedProcess(std::int32_t type, const std::shared_ptr<AuthResponse>& answer);
    void voidOrReferFailedSale(const AuthResponse& answer);  // a sale lost after the gateway answered
    void endFinishedProcess(std::int32_t type);
    // Whether a TX thread woken by cancellation still owes its process the end of processing.
    bool endDueOnCancellation(const PinPadSession::Run& run) const;
    void afterHandler(const std::string& message) const;
    void reportResult();
    std::shared_ptr<TransactionDetails> createTransactionDetails();
    void log(std::string_view text) const;
    void addError(long code);

    // ---- messages (posmate21x_messages.cpp) ----
    // Go online: the first part names the application, gratuity and PIN and asks for the card's tags;
    // the card data then goes to the gateway and the card is told the issuer's answer.
    std::string getGoOnlineMessage(const std::string& message);
    std::string readGoOnlineRequest(const std::string& message, PosMateMessageReader& reader);
    // The gateway's card data from the pad's tags; nothing without the encrypted data and its KSN.
    std::optional<VureDuduXml::ExtendedProperties> onlineCardData();
    std::shared_ptr<AuthResponse> authoriseChipCard(const VureDuduXml::ExtendedProperties& cardData);
    std::string goOnlineAnswer(const std::string& header, const std::shared_ptr<AuthResponse>& answer);
    std::string issuerAnswer(const std::string& header, const AuthResponse& answer);
    // Complete transaction: the card's result and tags in up to three parts, then what settles it with
    // the gateway, and the answer (with the signature question when the card asks for one).
    std::string getCompleteTransactionMessage(const std::string& message);
    std::optional<PosMateMessages::TagList> completionSecondTagList(bool quickRefund) const;
    std::string readCompletionRequest(const std::string& message, PosMateMessageReader& reader);
    void readCompletionTags(PosMateMessageReader& reader);
    void noteCardholderVerification(const vplatform::Bytes& cvmResults);
    std::int32_t settleCompletion(bool quickRefund);  // the result digit of the answer
    std::int32_t settleCardApproval(bool quickRefund);
    void voidCardDecline();
    void settleReferral(bool approved);
    // Gateway steps shared by the messages.
    std::shared_ptr<AuthResponse> authoriseCardApproval();
    std::shared_ptr<AuthResponse> confirmOnline(const AuthResponse& answer, const VureDuduXml::IccTags& tags,
                                                const VureDuduXml::ExtendedProperties& extended,
                                                const OptionalText& track2);
    // The voice-referral notice; the answer takes the reply's reference and time.
    std::shared_ptr<AuthResponse> notifyVoiceReferral(AuthResponse& answer, CEXVoiceReferralResult result,
                                                      const VureDuduXml::ExtendedProperties& extended);
    void finishCompletion();
    // Process swiped card: the track (its masked form returned; nothing when it cannot be read), the
    // gateway's answer and the digit the pad is answered (nothing: the answer was no answer at all).
    std::string getProcessSwipedCardMessage(const std::string& message);
    OptionalText readSwipedTrack(const std::string& field);
    std::optional<int> settleSwipedCard(const std::shared_ptr<AuthResponse>& answer);
    std::string getReferralPerformedMessage(const std::string& message);
    std::string getSignatureVerifiedMessage(const std::string& message);
    // The merchant's verdict on the signature settled with the gateway; a verified one answers 3 when
    // the sale still failed.
    int settleVerifiedSignature(const std::shared_ptr<AuthResponse>& answer,
                                const VureDuduXml::ExtendedProperties& withSignature);
    void settleRefusedSignature(const std::shared_ptr<AuthResponse>& answer,
                                const VureDuduXml::ExtendedProperties& withSignature);
    // A signed sale's properties as its confirmation or void sends them: the sale's, the signature, the
    // key serial number.
    VureDuduXml::ExtendedProperties signedSaleProperties(
        const VureDuduXml::ExtendedProperties& withSignature) const;
    VureDuduXml::ExtendedProperties prepareTagsForOnlineProcessing(VureDuduXml::IccTags& tags) const;
    VureDuduXml::ExtendedProperties locationProperties();
    void carryOutIDVerification();
    // The signature question; NO when the threads were cancelled while it waited.
    bool delegateVerifySignature();
    void delegateVoiceReferral(const OptionalText& phoneNumber);
    OnlineAuthRequest authRequest(VureDuduXml::IccTags tags, VureDuduXml::ExtendedProperties properties,
                                  std::uint64_t interfaceType, const OptionalText& maskedTrack2,
                                  bool fallback) const;
    std::shared_ptr<AuthResponse> auth() const;
    void setAuth(std::shared_ptr<AuthResponse> response);
    void addErrorsOf(const std::shared_ptr<AuthResponse>& response);
    bool threadCancelled() const;

    // ---- download and check (posmate21x_download.cpp) ----
    void updatePinPadSoftware();
    void checkConfiguration();
    void processInformationResponse(const std::string& message, std::string& current);
    std::optional<std::string> initiateFileDownload();
    void processLoadFileResponse(const std::string& message, std::string& current, long& pendingError);
    // After a stored file: whether the pad restarts now (no further file follows).
    bool restartAfterStoredFile();
    void transmitFileContent();
    void saveSettings();

    std::shared_ptr<PosMate21x> self() { return std::static_pointer_cast<PosMate21x>(shared_from_this()); }

    // Recorded by the read thread, waited for by the write thread.
    const std::shared_ptr<ControlByte> controlByte_ = std::make_shared<ControlByte>();

    // ---- shared with host and link threads ----
    std::atomic<ProcessState> processState_{kProcessNone};
    std::atomic<std::int32_t> processType_{kTypeNone};
    std::atomic<bool> isStandbyProcessType_{false};
    std::atomic<bool> initialise_{true};
    std::atomic<std::int32_t> secureMode_{0};
    std::atomic<bool> endOfProcessingDone_{true};
    std::atomic<std::uint64_t> ackWaits_{0};
    mutable std::mutex afterHandlerHookMutex_;
    AfterHandlerHook afterHandlerHook_;  // guarded by afterHandlerHookMutex_
    // Guarded by callbackMutex_.
    bool waitingForSignatureCapture_ = false;
    bool waitingForIdVerification_ = false;
    bool idVerified_ = false;
    bool endedByDisconnection_ = false;
    std::int64_t timesOperatorPinRetried_ = 0;
    std::shared_ptr<Signature> signature_;
    std::shared_ptr<AuthResponse> authResponse_;
    std::vector<vplatform::Error> errors_;

    // ---- one process, written before its threads start and then by the TX thread ----
    std::optional<VureDuduXml> vureDuduXml_;
    std::shared_ptr<CurrencyImpl> announcedCurrency_;
    std::int64_t transactionType_ = 1;
    std::int64_t authorisedAmount_ = 0;
    std::int64_t amountType_ = 0;
    std::int64_t gratuityAmount_ = 0;
    OptionalText reference_;
    std::chrono::system_clock::time_point date_;
    bool transactionApproved_ = false;
    bool transactionFinished_ = false;
    std::int32_t transactionState_ = 0;
    std::int32_t cardChecks_ = -1;
    std::int32_t onlineResult_ = -1;
    std::int32_t iccTransactionResult_ = 0;
    std::int32_t iccCompletionAction_ = 0;
    bool pinVerified_ = false;
    bool signatureVerified_ = false;
    VureDuduXml::IccTags authorisationTags_;
    VureDuduXml::IccTags completionTags_;
    VureDuduXml::IccTags iccData_;
    VureDuduXml::ExtendedProperties extendedProps_;
    OptionalText encryptedPin_;
    OptionalText dukptKeySerialNumber_;
    OptionalText track2_;
    OptionalText maskedTrack2_;
    OptionalText ksn_;
    OptionalText iccAID_;
    OptionalText applicationLabel_;
    OptionalText applicationPreferredName_;
    OptionalText codeTableIndex_;
    OptionalText terminalIDTrack2_;
    std::shared_ptr<AuthResponse> voidResponse_;
    std::optional<vplatform::location::Location> transactionLocation_;
    // The gateway approved the card online (kept whatever a later stand-in rule does to the answer).
    bool approvedOnline_ = false;

    // ---- maintenance ----
    bool getInformationCheckCarriedOut_ = false;
    bool environmentMatch_ = false;
    bool incompatiblePinPadSoftware_ = false;
    std::string pinpadSerialNumber_;
    std::string softwareVersionNumber_;
    vplatform::Bytes fileData_;
    std::string fileName_;
    std::size_t packetNumber_ = 0;
    bool moreToSend_ = false;
    bool lastSent_ = false;
    bool nextFile_ = false;
    std::optional<std::uint8_t> lastLoadFileSequence_;

    // Last, so that it goes first: its threads end before the fields they use.
    PinPadSession session_{{"PosMate", "", "", false}};
};

}  // namespace vendamo
