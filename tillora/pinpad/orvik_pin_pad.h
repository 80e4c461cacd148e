#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/services/location_manager.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/p2pe_device_configuration_file.h"
#include "tillora/pinpad/audio_utils.h"
#include "tillora/pinpad/concrete_pin_pad.h"
#include "tillora/pinpad/orvik_answer_decoder.h"
#include "tillora/pinpad/orvik_command.h"
#include "tillora/pinpad/orvik_file_loader.h"
#include "tillora/pinpad/orvik_gateway_requests.h"
#include "tillora/pinpad/orvik_state.h"
#include "tillora/pinpad/orvik_transaction.h"
#include "tillora/pinpad/orvik_transaction_flow.h"
#include "tillora/pinpad/pin_pad_session.h"
#include "tillora/pinpad/pin_pad_state_table.h"
#include "tillora/pinpad/tlr_bluetooth_port_comms.h"
#include "tillora/services/tms/tms_request.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

// The Tillora driver of Orvik PIN pads: the link, its read and write threads, the one-message mailbox
// between them, the device's answers and events, the start-up checks and the idle timers.
//
// Threads. The read thread alone reads the link and cuts messages; it hands one message at a time to
// the write thread through the session's mailbox. The write thread alone sends commands,
// runs actions, changes the state and reads the answers; host calls and timers only queue work and
// wake it. The fields below the mailbox belong to the write thread (or to the thread that runs the
// state machine in a test) unless marked otherwise.
class ReceiptData;
class TerminalManagementClient;
class TransactionDetails;

class OrvikPinPad : public ConcretePinPad,
                    public TLRBluetoothPortCommsDelegate,
                    private OrvikTransactionDriver {
  public:
    OrvikPinPad();
    ~OrvikPinPad() override;

    bool initWithConfigurationApplicationIdentifierDelegate(Properties configuration,
                                                            const OptionalText& applicationIdentifier,
                                                            std::weak_ptr<TilloraDelegate> delegate) override;
    bool initForCheckDelegate(Properties configuration, std::weak_ptr<PinPadCheckDelegate> delegate) override;

    // --- link control ---
    void open(std::weak_ptr<PinPadConnectionDelegate> delegate) override;
    void close() override;
    void closeWithoutDelegateCall() override;
    bool isConnected() override;
    void closeThreads();

    // --- the host's transaction operations (any host thread; they only record and queue) ---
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

    // --- link delegate ---
    void connected() override;
    void disconnected() override;

    // --- queue ---
    void addObjectToCommandQueueFromThread(CommandQueueEntry entry);
    std::size_t commandQueueCount() const { return commandQueue_.count(); }

    // --- command builders reading the driver's state ---
    std::shared_ptr<Command> getCommandTextShowIcons(std::int32_t type, const OptionalText& text,
                                                     bool showIcons);
    std::shared_ptr<Command> getCommandText(std::int32_t type, const OptionalText& text) {
        return getCommandTextShowIcons(type, text, false);
    }
    std::shared_ptr<Command> getCommand(std::int32_t type) {
        return getCommandTextShowIcons(type, std::nullopt, false);
    }
    std::shared_ptr<Command> getSelectFileCommand(std::string_view name);
    std::shared_ptr<Command> getStartTransactionCommand();
    std::shared_ptr<Command> getStartContactlessTransactionCommand();
    std::shared_ptr<Command> getContinueTransactionCommandForTrm();
    std::shared_ptr<Command> getContinueTransactionCommand();
    std::shared_ptr<Command> getSetSystemClockCommand();
    std::shared_ptr<Command> getOnlinePinCommand();
    std::shared_ptr<Command> getGratuityCommand();
    std::shared_ptr<Command> getCreditDebitSelectionCommand();
    std::shared_ptr<Command> getDisplayContactlessPromptDisplayTextCommandWithPrompt1Prompt2Prompt3(
        std::string_view prompt1, std::string_view prompt2, std::string_view prompt3);
    std::int64_t parseCommonDebitMode() const;
    std::optional<vplatform::Bytes> getTerminalCapabilitiesFromTerminalConfiguration() const;

    // --- file transfer (they queue; they send nothing themselves) ---
    void putFileData(std::string_view name, std::span<const std::uint8_t> data);
    void streamBinaryData(std::string_view name, std::span<const std::uint8_t> data);
    void updateBinaryData(std::string_view name, std::span<const std::uint8_t> data);
    void getFile(std::int64_t size);

    // --- state machine (write thread) ---
    // Moves the machine on, when its table allows the move from the current state; a move it does not
    // allow is logged and refused.
    void setState(std::int32_t state);
    // Puts the machine in a state and runs its entry work, whatever state it was in: a test starts one
    // step on its own with it. The machine itself moves only along its table.
    void setStateForTesting(std::int32_t state);
    std::int32_t state() const { return state_.load(); }
    static std::string_view stateName(std::int32_t state);
    // Moves the table did not allow since creation.
    std::uint64_t refusedStateChanges() const { return refusedStateChanges_.load(); }
    // The state machine: its table, and the work of each state on entry.
    // A state's work on entry: the driver's (the idle state, the start-up and the link's close) or the
    // transaction's (every step of a sale or a card-details read).
    struct Entry {
        using DriverStep = void (OrvikPinPad::*)(OrvikState);
        using TransactionStep = void (OrvikTransaction::*)(OrvikState);
        constexpr Entry(std::nullptr_t = nullptr) {}
        constexpr Entry(DriverStep step) : driver(step) {}
        constexpr Entry(TransactionStep step) : transaction(step) {}
        constexpr bool operator==(std::nullptr_t) const { return !driver && !transaction; }
        DriverStep driver = nullptr;
        TransactionStep transaction = nullptr;
    };
    using StateTable = PinPadStateTable<OrvikState, OrvikStep, OrvikPinPad, 32, Entry>;
    static const StateTable& stateTable();
    void performAction(const Action& action);

    // --- the card dialogue (write thread) ---
    std::shared_ptr<TransactionDetails> createTransactionDetails();
    void recordHonourWithID();
    bool isMagstripeCardInDate();
    bool isICCCardInDate();
    bool isContactlessCardInDate();
    bool isStorageAvailableForAmount(const std::string& amount);
    static std::uint64_t getContactlessInterfaceType(const std::vector<std::shared_ptr<CEXIccTag>>& tags);
    static std::vector<std::shared_ptr<CEXIccTag>> setTerminalCapabilitiesTilloraProperties(
        const std::vector<std::shared_ptr<CEXIccTag>>& tags, const Properties& properties);
    std::map<std::string, bool> getP2peOutcomes() const;
    // The amount the cardholder confirms (the transaction's text).
    static std::string amountConfirmationText(std::int64_t totalMinor, const CurrencyImpl* currency) {
        return OrvikTransaction::amountConfirmationText(totalMinor, currency);
    }
    // The closing display of an approval or decline (the transaction's text).
    using CompletionDisplay = OrvikCompletionDisplay;
    static std::string completionText(const CompletionDisplay& display) {
        return OrvikTransaction::completionText(display);
    }
    // Whether CVM results (tag 9F34, three bytes as hex text) show a verified PIN; a PIN checked
    // online counts when the gateway approved in full or in part.
    static bool cvmResultsShowPinVerified(std::string_view cvmResults, bool contactless,
                                          std::int32_t onlineResultCode);

    // --- what a transaction holds, for the engine and tests ---
    std::int32_t transactionState() const { return txn_.data().transactionState; }
    std::uint64_t currentProcessType() const { return txn_.data().currentProcessType; }
    std::vector<std::shared_ptr<CEXIccTag>> iccTags() const { return txn_.data().iccTags; }
    std::vector<std::shared_ptr<CEXIccTag>> fallForwardIccTags() const {
        return txn_.data().fallForwardIccTags;
    }
    void setIccTags(std::vector<std::shared_ptr<CEXIccTag>> tags) { txn_.data().iccTags = std::move(tags); }
    void setTrack2Data(std::map<std::string, vplatform::Bytes> values) {
        txn_.data().track2Data = std::move(values);
    }
    void setP2peStatus(std::uint64_t status) { files_.setP2peStatus(status); }
    void setKeyPackage(IpsekKeyPackage package) { files_.setKeyPackage(std::move(package)); }
    OptionalText offlineAuthCode() const { return txn_.data().offlineAuthCode; }
    bool signatureVerified() const;

    // --- the device's answers and events (write thread) ---
    void processResponseMessage(std::int32_t commandType);
    void processUnsolicitedMessage();
    // Puts a message in the mailbox as the read thread would; for the handlers' table tests.
    void setReadMessage(vplatform::Bytes message, std::int64_t type);

    // --- rules the start-up relies on ---
    bool isMpiVersionSameOrHigherAs(std::string_view version) const;
    static std::string centreAlignDisplayText(std::string_view text);
    bool validateDeviceFiles();
    bool validateDeviceSoftware();

    // --- idle timers ---
    void setIdleMessageTimer(double seconds);
    void setCloseConnectionTimer(double seconds);
    void cancelIdleTimer();
    void cancelCloseTimer();
    // What each timer does when its delay has passed: the idle text, or the close, while idle.
    void sendIdleMessageAfterDelay();
    void closeConnectionAfterDelay();

    // --- what the start-up learnt, for the engine and tests ---
    std::map<std::string, std::string> deviceSoftware() const;
    std::vector<P2PEDeviceConfigurationFile> deviceFiles() const;
    std::vector<std::string> softwareFilesToUpdate() const;
    std::vector<std::string> configFilesToUpdate() const;
    std::vector<std::string> contactlessConfigFilesToUpdate() const;
    bool deviceCommsReady() const { return deviceCommsReady_.load(); }
    bool contactlessEnabledOnDevice() const { return contactlessEnabled_; }
    std::uint64_t p2peStatus() const { return files_.p2peStatus(); }
    std::int64_t p2peRkiError() const { return files_.rkiError(); }
    std::int64_t gratuity() const { return txn_.data().gratuity; }
    std::int32_t numInsertAttempts() const { return txn_.data().numInsertAttempts; }
    std::string poiModel() const;
    std::string poiFirmwareVersion() const;
    std::string poiSerialNumber() const;
    // Threads of this driver still running: cancelled threads end on their own.
    int runningThreads() const { return session_.runningThreads(); }
    // Every state entered, in order, since creation or the last clear.
    std::vector<std::int32_t> stateTrace() const;
    void clearStateTrace();

    // The pad's clock as last read and the phone's time when it was read, shared by every driver.
    static std::optional<std::chrono::system_clock::time_point> pedClockTime();
    static std::optional<std::chrono::system_clock::time_point> deviceTimeAtPEDClockRequest();

  private:
    using Values = std::map<std::string, vplatform::Bytes>;

    void createLink(const Properties& configuration);
    void initThreads();
    void cancelWriteThread();
    void cancelReadThread();
    void writeData(PinPadSession::Run& run);
    void waitForMessage(PinPadSession::Run& run);
    void takeMessage(PinPadMessage message);  // to the write thread's side
    OrvikTransactionFields transactionFields() const;
    CEXPointOfInteraction configuredPoi() const;
    std::shared_ptr<TerminalManagementClient> p2peEvents() const;
    void waitForResponse(std::int32_t commandType, PinPadSession::Run& run);
    void sendCommand(const Command& command);
    void endWriteThread();
    void queue(CommandQueueEntry entry) { commandQueue_.addObject(std::move(entry)); }
    void queueDisplay(std::string_view text, bool showIcons = false);
    void queueIdleText();
    // The merchant's name and address, centred, as the pad shows them while idle.
    std::string idleText() const;
    void reportStartupFailure(long code);
    void addError(long code);
    // What the transaction's steps ask of the driver.
    void moveTo(OrvikState state) override { setState(state); }
    void send(std::shared_ptr<Command> command) override { queue(std::move(command)); }
    void show(std::string_view text) override { queueDisplay(text); }
    void fail(long code) override { addError(code); }
    void progress(std::int32_t code) override { delegateProcessUpdated(code); }
    void sendCommandOfType(std::int32_t type) override { queue(getCommand(type)); }
    void queueAction(std::int32_t actionType) override { queue(Action::initWithType(actionType)); }
    void dropQueuedCommands() override { commandQueue_.removeAllObjects(); }
    void showContactlessPrompt(std::string_view prompt1, std::string_view prompt2,
                               std::string_view prompt3) override;
    void showIdleText() override { queueDisplay(idleText(), true); }
    std::int64_t transactionKind() const override { return transactionType(); }
    std::uint64_t cardInterface() const override { return interfaceType(); }
    void setCardInterface(std::uint64_t type) override { setInterfaceType(type); }
    void noteMaskedCard(const OptionalText& maskedPan, const OptionalText& maskedTrack2) override {
        setMaskedPan(maskedPan);
        setMaskedTrack2(maskedTrack2);
    }
    void noteMaskedTrack2(const OptionalText& maskedTrack2) override { setMaskedTrack2(maskedTrack2); }
    void reportCardDetails(const OrvikCardDetails& card) override;
    OrvikKeptRecord keepRecord(bool withCardTags) override;
    // The transaction's result to the host, once the machine is idle again.
    void reportOutcome(const TransactionCheckList& checks, const OrvikKeptRecord& record) override;
    void endFailedCardDetailsRead() override;
    void endWithoutTransaction() override;
    bool terminalCapabilitiesKnown(const std::vector<std::shared_ptr<CEXIccTag>>& tags) const override;
    std::shared_ptr<CurrencyImpl> configuredCurrency() const override;
    OptionalText approvedAmount() const override;
    bool amountConfirmationAsked() const override { return amountConfirmationRequired(); }
    bool gratuityAsked() const override { return gratuityRequired(); }
    OrvikFlowSettings flowSettings() const override;
    bool cardInDate() override;
    bool answered(Answer answer) const override;
    void noteHonourWithId() override { recordHonourWithID(); }
    bool contactlessEnabled() const override { return contactlessEnabled_; }
    std::optional<std::int64_t> stripeFloorLimit() const override;
    bool padTakesPin() const override { return (files_.p2peStatus() & 0x02) != 0; }
    bool operatorVerifiedSignature() const override { return signatureVerified(); }
    void forgetSignedTransaction() override;
    OrvikTransactionFields fields() const override { return transactionFields(); }
    std::int64_t maximumAmount() const override;
    TransactionCheckList checks() const override { return transactionCheckList(); }
    void updateChecks(const std::function<void(TransactionCheckList&)>& change) override {
        updateTransactionCheckList(change);
    }
    std::int32_t onlineResultOf(Answer answer) const override;
    void addErrorsOf(Answer answer) override;
    void clearErrors() override { clearTransactionErrors(); }
    bool chipEnabled() const override;
    bool stripeEnabled() const override;

    void enterState(std::int32_t state);
    static OrvikStep stepOf(std::int32_t state);
    // The work of each state, run on entering it (the state table names them; a state whose work is one
    // action of the write thread names that action instead).
    void enterIdle(OrvikState previous);
    void enterGetSoftwareVersion(OrvikState previous);
    void enterSoftwareModeMismatch(OrvikState previous);
    void enterGetConfiguration(OrvikState previous);
    void enterConfigUpdateCheck(OrvikState previous);
    void enterConfigUpdateRequired(OrvikState previous);
    void enterConfigUpdateFinish(OrvikState previous);
    void enterConfigUpdateComplete(OrvikState previous);
    void enterGetSystemClock(OrvikState previous);
    void enterSetSystemClock(OrvikState previous);
    void enterSetSystemClockComplete(OrvikState previous);
    void enterDeviceInfoCheck(OrvikState previous);
    void enterDeviceInfoCheckCompleted(OrvikState previous);
    void enterP2PEKeyCheck(OrvikState previous);
    void enterP2PEStatusCheck(OrvikState previous);
    void enterP2PEInitialise(OrvikState previous);
    void enterP2PEGetRKIFiles(OrvikState previous);
    void enterP2PEGetFile(OrvikState previous);
    void enterP2PETMSRequest(OrvikState previous);
    void enterP2PEImport(OrvikState previous);
    void p2peStatusCheckComplete(OrvikState previous);
    void enterValidationFailed(OrvikState previous);
    void enterCloseConnection(OrvikState previous);
    void enterConfigValidationStart(OrvikState previous);
    void enterConfigValidationProcessFiles(OrvikState previous);
    void enterConfigValidationGetFile(OrvikState previous);
    void enterConfigValidationComplete(OrvikState previous);
    void enterSoftwareValidationStart(OrvikState previous);
    void enterSoftwareValidationComplete(OrvikState previous);

    // Answers, as the decoder reads them.
    OrvikAnswers::Versions storedIdentifiers(std::string_view category) const;
    OrvikFileLoader::MpiReaches mpiReaches() const;
    bool judgedByP2pe(OrvikFileLoader::Judgement judge);
    void processGetSoftwareVersionResetDeviceResponse(const OrvikSoftwareAnswer& answer);
    void processGetConfigurationResponse(const OrvikConfigurationAnswer& answer);
    void processSelectFileResponse(const OrvikSelectAnswer& answer);
    void processReadBinaryResponse(const vplatform::Bytes& chunk);
    void processP2PEStatusResponse(std::uint8_t status);
    void processP2PEInitialiseResponse(std::optional<std::uint8_t> failure);
    void processP2PEImportResponse(std::optional<std::uint8_t> failure);
    void processGetSystemClockResponse(std::optional<std::chrono::system_clock::time_point> padClock);
    void processGetDeviceInfoResponse(const OrvikDeviceInfoAnswer& answer);
    void processCardAnswer(std::int32_t commandType, const OrvikCardAnswer& answer);
    void processTransactionFailure(std::int32_t commandType, std::uint8_t sw2);
    void contactlessRetryPrompt();
    void processStatusMessage(const OrvikStatusEvent& event);
    void resetTransaction();
    void beginTransaction(std::int32_t actionType);  // takes what the host's start call handed over
    void merchantTerminate();
    void sendP2peEncryptionEvent(long code);

    void setApproved(bool approved);

    // Gateway work: each step of the write thread sends one request and moves on, as its row says.
    struct GatewayStep;
    static const GatewayStep* gatewayStep(std::int32_t actionType);
    void performGatewayStep(const GatewayStep& step);
    void performOnlineAuthorisation();
    void performNotification(std::int32_t kind);
    // The requests are the gateway requests' to build; these send them and keep what comes back.
    OrvikGatewayFacts gatewayFacts();
    void noteCardData(const OrvikGatewayRequests::CardData& card);
    const VureDuduXml& gateway();

    // Operator questions (write thread): each asks the host, waits for the answer and moves on, as
    // its row of the question table says.
    // The signature question, which first keeps the transaction for its receipt, has its own function.
    struct OperatorQuestion;
    static const OperatorQuestion* operatorQuestion(std::int32_t actionType);
    void askOperator(const OperatorQuestion& question);
    void signatureVerificationCallback();
    void voiceReferralCallback();
    void deferredAuthorizationCallback();
    void partailApprovalCallback();

    OptionalText applicationIdentifier_;
    AudioUtils audioUtils_;

    // The link, its threads, mailbox and timers, and the claim on the library. Some steps reach the
    // idle state with no job of the library behind them (a cleared text, done later on the write
    // thread; the end of a sale whose lost link has freed the library already): the driver gives back
    // only the library state it took.
    PinPadSession session_{{"OrvikPinPad", "sendIleMessageAfterDelay", "CloseConnectionAfterDelay", false}};
    PinPadCommandQueue<CommandQueueEntry> commandQueue_{session_};
    std::atomic<bool> deviceCommsReady_{false};

    // Read by host calls and timers without the write thread's help.
    std::atomic<std::int32_t> state_{0};
    std::atomic<std::uint64_t> refusedStateChanges_{0};

    // The write thread's.
    vplatform::Bytes readMessage_;  // the message being handled
    std::int64_t readMessageType_ = 0;
    OrvikFileLoader files_;  // what the start-up learnt of the pad's files and keys
    bool contactlessEnabled_ = false;
    std::atomic<bool> linkLost_{false};  // the transaction ends without the pad: nothing more is shown
    // The transaction under way: the host's request and what it gathers, begun whole when the next one
    // starts.
    OrvikTransaction txn_{*this};
    // What the host's start call hands the write thread (under callbackMutex_); the transaction takes a
    // copy when it begins.
    OrvikTransactionRequest pending_;
    // The operator's answers and the signature handed over (under callbackMutex_), cleared for each
    // transaction.
    struct OperatorAnswers {
        std::shared_ptr<Signature> signature;
        bool signatureVerified = false;
        bool idVerified = false;
        bool voiceReferral = false;
        bool forcedAccepted = false;
        bool deferredAuth = false;
        bool partialApproval = false;
    };
    OperatorAnswers answers_;

    // The point of interaction the pad reported (under poiMutex_: the engine reads it).
    mutable std::mutex poiMutex_;
    std::string poiMake_;
    std::string poiModel_;
    std::string poiFirmwareName_;
    std::string poiFirmwareVersion_;
    std::string poiSerialNumber_;

    mutable std::mutex traceMutex_;
    std::vector<std::int32_t> stateTrace_;
};

}  // namespace vendamo
