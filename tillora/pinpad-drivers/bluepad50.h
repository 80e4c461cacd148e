#pragma once

// The Datecs BluePad 50 PIN-pad driver. A read thread reassembles the pad's frames and hands one
// message at a time to the write thread through a one-message mailbox; the write thread alone sends
// commands, runs queued actions, moves the state machine and makes the transaction's gateway calls.
// Host calls and timers only queue work. Results reach the host through the engine's callback
// thread, link events through the connection delegate.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/services/location_manager.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_commands.h"
#include "tillora/pinpad-drivers/bluepad50_file_load.h"
#include "tillora/pinpad-drivers/bluepad50_outcomes.h"
#include "tillora/pinpad-drivers/bluepad50_tag_values.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"
#include "tillora/pinpad/concrete_pin_pad.h"
#include "tillora/pinpad/pin_pad_session.h"
#include "tillora/pinpad/pin_pad_state_table.h"
#include "tillora/pinpad/tlr_bluetooth_port_comms.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

inline constexpr const char* TLRBluepad50ClockPED = "pedTime";
inline constexpr const char* TLRBluepad50ClockDevice = "deviceTime";

enum Bluepad50ActionType : std::int32_t {
    Bluepad50ActionStartTransaction = 0,
    Bluepad50ActionBeginTransaction = 1,
    Bluepad50ActionOnlineAuthorisation = 2,
    Bluepad50ActionOnlineConfirmation = 3,
    Bluepad50ActionOnlineVoid = 4,
    Bluepad50ActionOfflineNotification = 5,
    Bluepad50ActionVoiceReferral = 6,
    Bluepad50ActionMerchantTerminate = 7,
    Bluepad50ActionCloseConnection = 8,
    Bluepad50ActionCheckConfiguration = 9,
    Bluepad50ActionSignatureVerificationCallback = 10,
    Bluepad50ActionVoiceReferralCallback = 11,
    Bluepad50ActionPartialApprovalCallback = 12,
    Bluepad50ActionIdVerificationCallback = 13,
};

class Bluepad50 final : public ConcretePinPad, public TLRBluetoothPortCommsDelegate {
  public:
    // Seconds of the idle text after a result and of the idle connection before it closes.
    static constexpr double kIdleTextDelay = 30.0;
    static constexpr double kCloseConnectionDelay = 300.0;

    static std::shared_ptr<Bluepad50> make();
    ~Bluepad50() override;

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
    // The pad reads no card details on their own: the host is told at once that none were read.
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

    // Link events.
    void connected() override;
    void disconnected() override;

    std::int32_t state() const { return state_.load(); }
    std::uint64_t currentProcessType() const { return currentProcessType_.load(); }
    // Moves the state table did not allow since creation (each logged and refused).
    std::uint64_t refusedStateChanges() const { return refusedStateChanges_.load(); }

    // The state machine's table: every state's name, kind of step, entry work and the states it may go to.
    using StateTable = PinPadStateTable<Bluepad50State, Bluepad50Step, Bluepad50>;
    static const StateTable& stateTable();

  private:
    Bluepad50() = default;

    struct Request {
        std::int64_t amount = 0;
        std::int64_t amountType = 0;
        OptionalText reference;
        std::int32_t transactionType = 1;
    };

    // ---- link and threads ----
    void startLink();
    void makeLink();
    void initThreads();
    void closeThreads();
    bool linkConnected() const { return session_.isConnected(); }
    void writeData(PinPadSession::Run& run);
    void writeThreadExit();
    void sendCommand(const Bluepad50Command& command);
    // What the write thread found to do after a wait: waits hold no reference to the driver, the
    // work that follows does.
    struct WriteWork {
        enum Kind { Nothing, Stop, Message, Item, Answered } kind = Nothing;
        int type = 0;
        vplatform::Bytes message;
        std::shared_ptr<Bluepad50Operation> item;
    };
    WriteWork awaitWork(PinPadSession::Run& run);
    WriteWork awaitResponse(std::int32_t commandType, PinPadSession::Run& run);
    void handleWork(WriteWork& work, std::optional<std::int32_t>& awaiting);
    void addObjectToCommandQueueFromThread(std::shared_ptr<Bluepad50Operation> item);

    // ---- timers ----
    void setUpIdleThreads(std::int32_t previousState);
    // What each timer does when its delay has passed: the idle text, or the close, while idle.
    void sendIdleMessageAfterDelay();
    void closeConnectionAfterDelay();
    void cancelTimers();
    std::shared_ptr<Bluepad50Operation> idleText() const;

    // ---- state machine (write thread) ----
    // Moves the machine on when its table allows the move; a move it does not allow is logged and refused.
    void setState(std::int32_t state);
    static Bluepad50Step stepOf(std::int32_t state);
    // The work of each state, run on entering it (the state table names them; a state whose work is one
    // action of the write thread names that action instead).
    void enterIdle(Bluepad50State previous);
    void enterStart(Bluepad50State previous);
    void enterContactlessStart(Bluepad50State previous);
    void enterComplete(Bluepad50State previous);
    void enterTerminate(Bluepad50State previous);
    void enterCloseConnection(Bluepad50State previous);
    void enterRestart(Bluepad50State previous);
    void enterCardSwiped(Bluepad50State previous);
    void enterCardInserted(Bluepad50State previous);
    void enterAmountConfirmation(Bluepad50State previous);
    void enterAmountConfirmed(Bluepad50State previous);
    void enterStartEMV(Bluepad50State previous);
    void enterEMVFallback(Bluepad50State previous);
    void enterIccOrSwipeRequestedByContactless(Bluepad50State previous);
    void enterOnlineAuthorisation(Bluepad50State previous);
    void enterOnlineAuthorisationComplete(Bluepad50State previous);
    void enterOnlineConfirmationComplete(Bluepad50State previous);
    void enterOnlineVoidComplete(Bluepad50State previous);
    void enterOfflineNotificationComplete(Bluepad50State previous);
    void enterSignatureVerificationComplete(Bluepad50State previous);
    void enterVoiceReferralComplete(Bluepad50State previous);
    void enterVoiceReferralNotificationComplete(Bluepad50State previous);
    void enterIdVerificationComplete(Bluepad50State previous);
    void enterSystemClockCheck(Bluepad50State previous);
    void enterSystemClockUpdate(Bluepad50State previous);
    void enterSystemClockUpdateComplete(Bluepad50State previous);
    void enterGetFileVersions(Bluepad50State previous);
    void enterVerifyFileVersions(Bluepad50State previous);
    void enterConfigurationCheck(Bluepad50State previous);
    void enterConfigUpdateVerification(Bluepad50State previous);
    void enterLanguageSelection(Bluepad50State previous);
    void enterTransactionConfiguration(Bluepad50State previous);
    void enterConfigurationFileUpdate(Bluepad50State previous);
    void enterConfigurationFileUpdateComplete(Bluepad50State previous);
    void enterSoftwareFileUpdate(Bluepad50State previous);
    void enterKeyStatusCheck(Bluepad50State previous);
    void enterKeyStatusCheckComplete(Bluepad50State previous);
    void enterStartGratuity(Bluepad50State previous);
    void enterRequestGratuity(Bluepad50State previous);
    void enterGratuityComplete(Bluepad50State previous);
    void enterPartialApprovalConfirmationComplete(Bluepad50State previous);
    // The answers to the pad's commands, one function for each kind (a device error given as its code).
    void processResponseMessage(std::int32_t commandType, const vplatform::Bytes& message);
    void answerCardCommand(std::int32_t commandType, const vplatform::Bytes& message,
                           std::optional<long> error);
    void answerAbort();
    void answerGetInformation(const vplatform::Bytes& message, std::optional<long> error);
    void answerGetDateAndTime(const vplatform::Bytes& message, std::optional<long> error);
    void answerGratuity(const vplatform::Bytes& message, std::optional<long> error);
    void answerStatusQuery(std::int32_t commandType, const vplatform::Bytes& message,
                           std::optional<long> error);
    void answerFileLoad(std::int32_t commandType, std::optional<long> error);
    void answerKeyStatus(const vplatform::Bytes& message, std::optional<long> error);
    void processUnsolicitedMessage(const vplatform::Bytes& message);
    void startTransaction();
    void showAmount();
    void signatureDecision();
    void startupFailure(const vplatform::Error& error);
    void startupFailure(long code) { startupFailure(bluepad50ErrorForErrorCode(code)); }
    void processTemplateResponse(const vplatform::Bytes& payload);
    void processCardStatusResponse(const vplatform::Bytes& payload);
    void processEMVCommandErrors(long code, int commandType);
    void queueCommand(Bluepad50Command command);
    void queueAction(std::int32_t type);
    void queueText(std::string_view key);
    void queueTextLines(const std::vector<std::string>& lines, std::string_view codeTable);
    Bluepad50Command startCommand(bool contactless) const;

    // ---- card events, gateway and questions (write thread) ----
    void performAction(std::int32_t type);
    void beginTransaction();
    void performGatewayStep(std::int32_t type);  // one request to the gateway, then the state after it
    void merchantTerminate();
    void processCardStatusChangedMessage(std::uint8_t status, const Bluepad50TagValues& tags);
    void processKeyPressedMessage(std::uint8_t key);
    void emvCardInserted();
    void nonEmvCardInserted();
    void cardRemoved();
    void cardSwiped(const Bluepad50TagValues& tags);
    void cardSwipedMsrFallback(const Bluepad50TagValues& tags);
    bool readSwipe(const Bluepad50TagValues& tags);
    void abortFallForward();
    void setInitialTransactionValues();
    void performOnlineAuthorisation();
    void performNotification(std::int32_t action);
    // A notification's card tags and extended properties, as every kind of notification sends them.
    struct NotificationRequest {
        std::vector<std::shared_ptr<CEXIccTag>> tags;
        VureDuduXml::ExtendedProperties properties;
    };
    NotificationRequest notificationRequest(std::int32_t action);
    void sendConfirmation(const NotificationRequest& request);
    void sendVoid(NotificationRequest& request);
    void sendOfflineNotification(const NotificationRequest& request);
    void sendVoiceReferralNotice(const NotificationRequest& request);
    void recordHonourWithID();
    void onlineAuthorisationComplete();
    void processMagStripeOnlineResponse();
    void processContactlessMastercardOrMeastroRefund();
    void parseIccTags(const std::vector<std::shared_ptr<CEXIccTag>>& tags,
                      std::vector<std::shared_ptr<CEXIccTag>>& gatewayTags,
                      std::optional<VureDuduXml::ExtendedProperties>& properties);
    void signatureVerificationCallback();
    void voiceReferralCallback();
    void partialApprovalCallback();
    void idVerificationCallback();
    std::shared_ptr<TransactionDetails> buildRecord(std::int32_t result, bool save);

    // ---- helpers ----
    void log(std::string_view text) const;
    void addError(long code);
    TransactionCheckList checklist() const { return transactionCheckList(); }
    std::shared_ptr<AuthResponse> auth() const;
    void setAuth(std::shared_ptr<AuthResponse> response);
    std::int32_t onlineResult() const;
    std::shared_ptr<CurrencyImpl> currency() const;
    bool hasIccData() const { return !iccTags_.empty(); }

    std::shared_ptr<Bluepad50> self() { return std::static_pointer_cast<Bluepad50>(shared_from_this()); }
    // Empty while the driver is being destroyed (its write thread may still wind down then).
    std::weak_ptr<Bluepad50> weakSelf() {
        if (auto strong = weak_from_this().lock()) return std::static_pointer_cast<Bluepad50>(strong);
        return {};
    }

    // ---- the link, its threads, mailbox, timers and the claim on the library ----
    PinPadSession session_{{"Bluepad50", "SendIdleMessageAfterDelay", "CloseConnectionAfterDelay", true}};
    PinPadCommandQueue<std::shared_ptr<Bluepad50Operation>> commandQueue_{session_};

    // ---- shared with host threads ----
    std::atomic<std::int32_t> state_{0};
    std::atomic<std::uint64_t> refusedStateChanges_{0};
    std::atomic<std::uint64_t> currentProcessType_{0};
    std::mutex requestMutex_;
    Request request_;  // handed from processTransaction to action 1
    // Guarded by callbackMutex_ (the operator answers record here while the write thread waits).
    std::shared_ptr<AuthResponse> authResponse_;
    std::shared_ptr<Signature> signature_;
    bool signatureVerified_ = false;
    bool voiceReferralApproved_ = false;
    bool idVerifiedAnswer_ = false;
    bool partialApprovalConfirmed_ = false;

    // ---- write thread only ----
    std::optional<PinPadPrompts> pinPadPrompts_;
    std::optional<VureDuduXml> vureDuduXml_;
    Request transaction_;
    std::int64_t gratuity_ = 0;
    std::int64_t previousTransactionType_ = 0;
    std::vector<std::shared_ptr<CEXIccTag>> iccTags_;
    std::vector<std::shared_ptr<CEXIccTag>> fallForwardIccTags_;
    std::shared_ptr<AuthResponse> confResponse_;
    std::shared_ptr<AuthResponse> voidResponse_;
    std::shared_ptr<AuthResponse> voiceReferralResponse_;
    std::int32_t transactionState_ = 0;
    std::int32_t numInsertAttempts_ = 0;
    std::chrono::system_clock::time_point transactionDate_;
    OptionalText track2_;
    OptionalText maskedTrack2_;
    OptionalText dukptKsn_;
    OptionalText maskedPan_;
    bool contactlessEnabled_ = false;
    std::optional<Bluepad50ContactlessConfig> contactlessConfig_;
    bool consumerDeviceVerification_ = false;
    std::optional<vplatform::location::Location> transactionLocation_;
    std::optional<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
        pedClockTime_;  // the pad's clock, then the phone's when it was read
    Bluepad50TagValues pinPadInformation_;
    Bluepad50FileLoad::FilesByCategory configurationFilesToUpdate_;
    std::int64_t numberOfConfigurationFilesToLoad_ = 0;
    std::vector<std::string> softwareFilesToUpdate_;
    std::int64_t numberOfSoftwareFilesToLoad_ = 0;
    std::shared_ptr<CEXIccTag> encryptedData_;
    VureDuduXml::ExtendedProperties extendedProperties_;
    bool resultReported_ = false;  // the current transaction's one result has gone out
    bool checkFailed_ = false;     // a connection check already reported its failure
};

}  // namespace vendamo
