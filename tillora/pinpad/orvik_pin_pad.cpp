#include "tillora/pinpad/orvik_pin_pad.h"

#include <algorithm>
#include <array>
#include <thread>

#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/store/device_info.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/config/tlv_utils.h"
#include "tillora/config/utils.h"
#include "tillora/engine/terminal_management_client.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/engine/transaction_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/services/tms/tms_manager.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;

namespace {

constexpr std::string_view kTag = "OrvikPinPad";
void logLine(std::string_view line) { vplatform::log(LogLevel::Info, kTag, line); }

constexpr const char* kRemoveCard = "Please Remove Card\n\n\nPress X to cancel";
constexpr const char* kInsertCard = "Please Insert Card\n\nPress X to cancel";
constexpr const char* kSwipeCard = "Please Swipe Card\n\n\nPress X to cancel";
constexpr const char* kInsertOrSwipe = "Please Insert or\nSwipe Card\n\nPress X to cancel";

// The pad's clock as last read and the phone's time then; one pair for every driver.
std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}
std::optional<std::chrono::system_clock::time_point>& pedClock() {
    static std::optional<std::chrono::system_clock::time_point> value;
    return value;
}
std::optional<std::chrono::system_clock::time_point>& phoneClockAtRead() {
    static std::optional<std::chrono::system_clock::time_point> value;
    return value;
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The engine makes this driver for the Orvik names once the module is loaded.
const bool kOrvikMakerRegistered = [] {
    TilloraImpl::registerPinPadFamilyMaker(PinPadFamily::Orvik,
                                           [] { return std::make_shared<OrvikPinPad>(); });
    return true;
}();

// The read side of the link: frames joined into whole messages, each handed over in turn.
class OrvikFramer final : public PinPadFramer {
  public:
    std::optional<vplatform::Duration> take(const Bytes& bytes, const Deliver& deliver) override {
        assembler_.append(bytes);
        OrvikMessage message;
        while (assembler_.next(message)) {
            if (!deliver({message.type, std::move(message.payload)})) break;
            message = {};
        }
        return std::nullopt;
    }
    void finished() override { logLine("Exiting read thread"); }

  private:
    OrvikFrameAssembler assembler_;
};

}  // namespace

OrvikPinPad::OrvikPinPad() = default;

OrvikPinPad::~OrvikPinPad() = default;

// ---------------------------------------------------------------- creation and link control

bool OrvikPinPad::initWithConfigurationApplicationIdentifierDelegate(
    Properties configuration, const OptionalText& applicationIdentifier,
    std::weak_ptr<TilloraDelegate> delegate) {
    if (!ConcretePinPad::initWithConfigurationApplicationIdentifierDelegate(
            configuration, applicationIdentifier, std::move(delegate)))
        return false;
    applicationIdentifier_ = applicationIdentifier;
    createLink(configuration);
    return true;
}

bool OrvikPinPad::initForCheckDelegate(Properties configuration,
                                       std::weak_ptr<PinPadCheckDelegate> delegate) {
    if (!ConcretePinPad::initForCheckDelegate(configuration, std::move(delegate))) return false;
    createLink(configuration);
    return true;
}

void OrvikPinPad::createLink(const Properties& configuration) {
    const std::string name = configuration && configuration->pinpadName() ? *configuration->pinpadName() : "";
    auto self = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    session_.makeLink(name, std::static_pointer_cast<TLRBluetoothPortCommsDelegate>(self));
}

void OrvikPinPad::open(std::weak_ptr<PinPadConnectionDelegate> delegate) {
    setPinPadConnectionDelegate(std::move(delegate));
    logLine("OrvikPinPad open");
    deviceCommsReady_ = false;
    session_.claimLibrary(TilloraStateOpeningPinPad);
    std::optional<vplatform::Error> error;
    if (session_.openLink(&error)) return;
    session_.releaseLibrary();
    if (configurationCheckOnly()) {
        pinPadCheckListenerConnectionCheckCompletedError(false, error);
    } else {
        pinpadDelegateConnectedError(false, error);
    }
}

void OrvikPinPad::close() {
    logLine("OrvikPinPad close");
    session_.closeLink();
    closeThreads();
    pinpadDelegateDisconnected();
}

void OrvikPinPad::closeWithoutDelegateCall() {
    session_.closeLink();
    closeThreads();
}

bool OrvikPinPad::isConnected() { return session_.isConnected(); }

void OrvikPinPad::closeThreads() {
    cancelWriteThread();
    cancelReadThread();
    cancelIdleTimer();
    cancelCloseTimer();
}

void OrvikPinPad::connected() {
    logLine("OrvikPinPad connected");
    initThreads();
    if (configurationCheckOnly()) {
        session_.claimLibrary(TilloraStatePinPadCheck);
        addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeGetSoftwareVersion));
        return;
    }
    session_.claimLibrary(TilloraStateInitialisingPinPad);
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeGetSoftwareVersion));
    pinpadDelegateConnectedError(true, std::nullopt);
}

void OrvikPinPad::disconnected() {
    logLine("OrvikPinPad disconnected");
    cancelWriteThread();
    cancelReadThread();
    // An operator question outstanding has no pad left to go on with: the write thread is let go, so
    // that the pad's return does not wait on it.
    if (waitingOnCallback()) releaseOperatorQuestion();
    pinpadDelegateDisconnected();
    cancelCloseTimer();
    cancelIdleTimer();
    deviceCommsReady_ = false;
}

// ---------------------------------------------------------------- threads

void OrvikPinPad::initThreads() {
    // What an earlier pair still does on its way out (a void in flight) ends before the new pair runs.
    session_.stop();
    linkLost_ = false;
    commandQueue_.removeAllObjects();
    auto self = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    session_.start(std::make_unique<OrvikFramer>(),
                   [self](PinPadSession::Run& run) { self->writeData(run); });
}

void OrvikPinPad::cancelWriteThread() {
    logLine("cancelWriteThread");
    session_.cancelWriter();
    commandQueue_.removeAllObjects();
    logLine("exiting cancelWriteThread");
}

void OrvikPinPad::cancelReadThread() { session_.cancelReader(); }

void OrvikPinPad::addObjectToCommandQueueFromThread(CommandQueueEntry entry) {
    commandQueue_.addObject(std::move(entry));
}

void OrvikPinPad::writeData(PinPadSession::Run& run) {
    while (!run.writerCancelled()) {
        logLine("Command Queue: " + std::to_string(commandQueue_.count()));
        if (commandQueue_.count() == 0 || !deviceCommsReady_) {
            waitForMessage(run);
            continue;
        }
        while (!run.writerCancelled()) {
            auto entry = commandQueue_.takeHead();
            if (!entry) break;
            logLine("while Command Queue: " + std::to_string(commandQueue_.count()));
            if (auto* command = std::get_if<std::shared_ptr<Command>>(&*entry); command && *command) {
                sendCommand(**command);
                const auto next = commandQueue_.head();
                if ((*command)->commandType() == CommandTypeStreamBinary && next &&
                    std::holds_alternative<Bytes>(*next)) {
                    // The file bytes go straight behind their command, unframed.
                    if (auto raw = commandQueue_.takeHead()) session_.write(std::get<Bytes>(*raw));
                }
                waitForResponse((*command)->commandType(), run);
            } else if (auto* action = std::get_if<std::shared_ptr<Action>>(&*entry); action && *action) {
                performAction(**action);
            }
        }
    }
    endWriteThread();
    logLine("Exiting write thread");
}

void OrvikPinPad::takeMessage(PinPadMessage message) {
    message_ = std::move(message.payload);
    messageType_ = message.type;
}

void OrvikPinPad::waitForMessage(PinPadSession::Run& run) {
    logLine("waitForMessage");
    auto message = run.awaitMessage([&] { return deviceCommsReady_ && commandQueue_.count() > 0; });
    if (!message) {
        logLine("Exiting waitForMessage");
        return;
    }
    takeMessage(std::move(*message));
    if (messageType_ == orvik_frame::kMessageTypeUnsolicited) {
        processUnsolicitedMessage();
    } else {
        logLine("Processing Response.");
    }
    run.release();
    logLine("Exiting waitForMessage");
}

void OrvikPinPad::waitForResponse(std::int32_t commandType, PinPadSession::Run& run) {
    logLine("waitForResponse");
    auto seen = run.wakeCount();
    bool terminating = false;
    while (!run.writerCancelled()) {
        // New work wakes the wait only to look at the terminate flag: no spinning while it stays.
        auto message = run.awaitMessage([&] {
            if (run.wakeCount() == seen) return false;
            seen = run.wakeCount();
            terminating = transactionCheckList().terminatingTransaction;
            return terminating;
        });
        if (!message) {
            if (terminating) break;
            continue;
        }
        takeMessage(std::move(*message));
        bool answered = false;
        if (messageType_ == orvik_frame::kMessageTypeResponse) {
            processResponseMessage(commandType);
            answered = true;
        } else if (messageType_ == orvik_frame::kMessageTypeUnsolicited && commandType == CommandTypeAbort) {
            logLine("Abort interrupted by unsolicited message");
        } else if (messageType_ == orvik_frame::kMessageTypeUnsolicited &&
                   commandType == CommandTypeCardStatus && !message_.empty() && message_[0] == 0xE1) {
            int lengthBytes = 0;
            TlvUtils::getLengthNumBytes(std::span(message_).subspan(1), &lengthBytes);
            const std::size_t after = 1 + static_cast<std::size_t>(std::max(lengthBytes, 0));
            const std::uint8_t noted = after < message_.size() ? message_[after] : 0;
            processUnsolicitedMessage();
            answered = noted == 0x48;
        } else if (messageType_ == orvik_frame::kMessageTypeUnsolicited) {
            processUnsolicitedMessage();
        }
        run.release();
        if (answered) break;
    }
    logLine("Exiting waitForResponse");
}

void OrvikPinPad::sendCommand(const Command& command) { session_.write(command.getPacketData()); }

void OrvikPinPad::endWriteThread() {
    const std::int32_t s = state();
    const OrvikStep step = stepOf(s);
    if (step == OrvikStep::Idle || step == OrvikStep::Settled) return;
    if (step == OrvikStep::Rebooting) {
        session_.releaseLibrary();
        pinpadDelegateInitialisationCompletedError(false, tilloraError(11002));
        return;
    }
    if (stepOf(s) == OrvikStep::StartUp) {
        session_.releaseLibrary();
        pinpadDelegateInitialisationCompletedError(false, tilloraError(11003));
        return;
    }
    const auto* auth = authResponse().get();
    linkLost_ = true;
    if (auth && (auth->onlineResultCode() == 2 || auth->onlineResultCode() == 3)) {
        // The library stays busy while the void is on its way: no other job may start on a sale the
        // gateway still holds as approved. The sale's end at idle gives the state back.
        addError(5059);
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
        performAction(Action(ActionTypeOnlineVoid));
        session_.releaseLibrary();
        return;
    }
    session_.releaseLibrary();
    delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, {tilloraError(5059)});
}

void OrvikPinPad::setReadMessage(Bytes message, std::int64_t type) {
    message_ = std::move(message);
    messageType_ = type;
}

// ---------------------------------------------------------------- command builders

std::shared_ptr<Command> OrvikPinPad::getCommandTextShowIcons(std::int32_t type, const OptionalText& text,
                                                              bool showIcons) {
    if (type >= CommandTypeGetConfiguration && type <= CommandTypeDisplayText)
        logLine("Command to send: " + std::string(Command::name(type)));
    switch (type) {
        case CommandTypeResetDevice:
            return OrvikCommandBuilder::getResetDeviceCommand(state() != OrvikStateConfigUpdateFinish &&
                                                              state() != OrvikStateSetSystemClock);
        case CommandTypeDisplayText:
            return OrvikCommandBuilder::getDisplayTextCommand(text.value_or(""), true, showIcons);
        case CommandTypeStartTransaction:
            return getStartTransactionCommand();
        case CommandTypeStartContactlessTransaction:
            return getStartContactlessTransactionCommand();
        case CommandTypeContinueTransactionTRM:
            return getContinueTransactionCommandForTrm();
        case CommandTypeContinueTransaction:
            return getContinueTransactionCommand();
        case CommandTypeSelectFile:
            return getSelectFileCommand(text.value_or(""));
        case CommandTypeUpdateBinary:
        case CommandTypeStreamBinary:
        case CommandTypeReadBinary:
        case CommandTypeSetSystemClock:
        case CommandTypeOnlinePin:
        case CommandTypeAbort:
        case CommandTypeGetNumeric:
            return nullptr;
        default:
            return OrvikCommandBuilder::fixed(type);
    }
}

std::shared_ptr<Command> OrvikPinPad::getSelectFileCommand(std::string_view name) {
    const std::int32_t s = state();
    std::uint8_t p1 = 0x00;
    if (s == OrvikStateConfigUpdateRequired || s == OrvikStateP2PEImport) p1 = 0x01;
    if (s == OrvikStateConfigValidationGetFile && properties() && properties()->pciP2PESupported()) p1 = 0x80;
    return OrvikCommandBuilder::getSelectFileCommand(name, p1);
}

OrvikTransactionFields OrvikPinPad::transactionFields() const {
    OrvikTransactionFields fields;
    fields.totalMinor = amount_ + gratuity_;
    const auto currency =
        transactionCurrency_ ? transactionCurrency_ : (properties() ? properties()->currency() : nullptr);
    if (currency) {
        fields.currencyNumericCode = currency->numericCode();
        fields.currencyExponent = currency->exponent();
    }
    fields.transactionType = transactionType();
    fields.now = vplatform::wallClockNow();
    fields.commonDebitMode = parseCommonDebitMode();
    return fields;
}

std::shared_ptr<Command> OrvikPinPad::getStartTransactionCommand() {
    return OrvikCommandBuilder::getStartTransactionCommand(transactionFields());
}

std::shared_ptr<Command> OrvikPinPad::getStartContactlessTransactionCommand() {
    return OrvikCommandBuilder::getStartContactlessTransactionCommand(transactionFields());
}

std::shared_ptr<Command> OrvikPinPad::getContinueTransactionCommandForTrm() {
    const auto config = properties();
    const bool noCvmRefund = transactionType() == 2 && config && config->noCvmRefundsSupported();
    return OrvikCommandBuilder::getContinueTransactionCommandForTrm(
        getTerminalCapabilitiesFromTerminalConfiguration(), noCvmRefund);
}

std::shared_ptr<Command> OrvikPinPad::getContinueTransactionCommand() {
    const auto auth = authResponse();
    const bool carry = state() == OrvikStateOnlineAuthComplete && auth && auth->onlineResultCode() != 0 &&
                       auth->getAuthorisationEntity() != CEXAuthorisationEntityAcquirer &&
                       auth->getAuthorisationEntity() != CEXAuthorisationEntityCardAcceptor;
    return OrvikCommandBuilder::getContinueTransactionCommand(
        carry, auth ? auth->onlineResultCode() : 0, auth ? auth->getIccTags() : decltype(iccTags_){});
}

std::shared_ptr<Command> OrvikPinPad::getSetSystemClockCommand() {
    return OrvikCommandBuilder::getSetSystemClockCommand(vplatform::wallClockNow());
}

std::shared_ptr<Command> OrvikPinPad::getOnlinePinCommand() {
    const auto found = track2Data_.find("dfae22");
    const Bytes masked = found == track2Data_.end() ? Bytes() : found->second;
    return OrvikCommandBuilder::getOnlinePinCommand(masked, transactionFields());
}

std::shared_ptr<Command> OrvikPinPad::getGratuityCommand() {
    return OrvikCommandBuilder::getGratuityCommand(transactionFields().currencyExponent);
}

std::shared_ptr<Command> OrvikPinPad::getCreditDebitSelectionCommand() {
    return OrvikCommandBuilder::getCreditDebitSelectionCommand();
}

std::shared_ptr<Command> OrvikPinPad::getDisplayContactlessPromptDisplayTextCommandWithPrompt1Prompt2Prompt3(
    std::string_view prompt1, std::string_view prompt2, std::string_view prompt3) {
    return OrvikCommandBuilder::getDisplayContactlessPromptCommand(prompt1, prompt2, prompt3);
}

std::int64_t OrvikPinPad::parseCommonDebitMode() const {
    const auto config = properties();
    const std::int64_t mode = config ? config->USCommonDebitMode() : 0;
    return mode >= 0 && mode <= 2 ? mode : 0;
}

std::optional<Bytes> OrvikPinPad::getTerminalCapabilitiesFromTerminalConfiguration() const {
    const auto caps = TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(
        iccTags_, properties());
    if (!caps) return std::nullopt;
    return TlvUtils::hexToBytes(*caps);
}

void OrvikPinPad::putFileData(std::string_view name, std::span<const std::uint8_t> data) {
    if (isMpiVersionSameOrHigherAs("1-12")) {
        streamBinaryData(name, data);
    } else {
        updateBinaryData(name, data);
    }
}

void OrvikPinPad::streamBinaryData(std::string_view name, std::span<const std::uint8_t> data) {
    const auto select = getSelectFileCommand(name);
    for (auto& entry : OrvikCommandBuilder::streamBinary(name, data, select ? select->apdu()[2] : 0))
        queue(std::move(entry));
}

void OrvikPinPad::updateBinaryData(std::string_view name, std::span<const std::uint8_t> data) {
    const auto select = getSelectFileCommand(name);
    for (auto& entry : OrvikCommandBuilder::updateBinary(name, data, select ? select->apdu()[2] : 0))
        queue(std::move(entry));
}

void OrvikPinPad::getFile(std::int64_t size) {
    for (auto& entry : OrvikCommandBuilder::getFile(size)) queue(std::move(entry));
}

void OrvikPinPad::queueDisplay(std::string_view text, bool showIcons) {
    if (auto command = getCommandTextShowIcons(CommandTypeDisplayText, std::string(text), showIcons))
        queue(std::move(command));
}

void OrvikPinPad::queueIdleText() {
    const auto config = properties();
    const std::string idle = centreAlignDisplayText(config && config->merchantNameAddress()
                                                        ? std::string_view(*config->merchantNameAddress())
                                                        : std::string_view());
    if (auto command = getCommandTextShowIcons(CommandTypeDisplayText, idle, true))
        addObjectToCommandQueueFromThread(std::move(command));
}

// ---------------------------------------------------------------- state machine

const OrvikPinPad::StateTable& OrvikPinPad::stateTable() {
    static constexpr StateTable::Row kRows[] = {
        {OrvikStateIdle, "Idle", OrvikStep::Idle, &OrvikPinPad::enterIdle},
        {OrvikStateGetSoftwareVersion, "Get Software Version", OrvikStep::StartUp,
         &OrvikPinPad::enterGetSoftwareVersion},
        {OrvikStateSoftwareModeMismatch, "", OrvikStep::StartUp, &OrvikPinPad::enterSoftwareModeMismatch},
        {OrvikStateGetConfiguration, "Get Configuration", OrvikStep::StartUp,
         &OrvikPinPad::enterGetConfiguration},
        {OrvikStateConfigUpdateCheck, "Config Update Check", OrvikStep::StartUp,
         &OrvikPinPad::enterConfigUpdateCheck},
        {OrvikStateConfigUpdateRequired, "Config Update Required", OrvikStep::StartUp,
         &OrvikPinPad::enterConfigUpdateRequired},
        {OrvikStateConfigUpdateFinish, "", OrvikStep::Rebooting, &OrvikPinPad::enterConfigUpdateFinish},
        {OrvikStateConfigUpdateComplete, "Config Update Complete", OrvikStep::Settled,
         &OrvikPinPad::enterConfigUpdateComplete},
        {OrvikStateGetSystemClock, "Get System Clock", OrvikStep::StartUp, &OrvikPinPad::enterGetSystemClock},
        {OrvikStateSetSystemClock, "Set System Clock", OrvikStep::StartUp, &OrvikPinPad::enterSetSystemClock},
        {OrvikStateSetSystemClockComplete, "Set System Clock Complete", OrvikStep::StartUp,
         &OrvikPinPad::enterSetSystemClockComplete},
        {OrvikStateDeviceInfoCheck, "Device Info Check", OrvikStep::StartUp,
         &OrvikPinPad::enterDeviceInfoCheck},
        {OrvikStateDeviceInfoCheckCompleted, "Device Info Check Completed", OrvikStep::Settled,
         &OrvikPinPad::enterDeviceInfoCheckCompleted},
        {OrvikStateP2PEKeyCheck, "", OrvikStep::Validation, &OrvikPinPad::enterP2PEKeyCheck},
        {OrvikStateP2PEStatusCheck, "P2PE Status Check", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PEStatusCheck},
        {OrvikStateP2PEInitialise, "P2PE Initialise", OrvikStep::StartUp, &OrvikPinPad::enterP2PEInitialise},
        {OrvikStateP2PEGetRKIFiles, "P2PE Get RKI Files", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PEGetRKIFiles},
        {OrvikStateP2PEGetFile, "P2PE Get File", OrvikStep::StartUp, &OrvikPinPad::enterP2PEGetFile},
        {OrvikStateP2PETMSRequest, "P2PE TMS Request", OrvikStep::StartUp, &OrvikPinPad::enterP2PETMSRequest},
        {OrvikStateP2PEImport, "P2PE Import", OrvikStep::StartUp, &OrvikPinPad::enterP2PEImport},
        {OrvikStateP2PECheckComplete, "P2PE check Complete", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PECheckComplete},
        {OrvikStateValidationFailed, "", OrvikStep::Validation, &OrvikPinPad::enterValidationFailed},
        {OrvikStateCloseConnection, "Close Connection", OrvikStep::Settled,
         &OrvikPinPad::enterCloseConnection},
        {OrvikStateConfigValidationStart, "Config Validation Start", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationStart},
        {OrvikStateConfigValidationProcessFiles, "Config Validation Process files", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationProcessFiles},
        {OrvikStateConfigValidationGetFile, "Config Validation Get File", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationGetFile},
        {OrvikStateConfigValidationComplete, "Config Validation Complete", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationComplete},
        {OrvikStateSoftwareValidationStart, "Software Validation Start", OrvikStep::Validation,
         &OrvikPinPad::enterSoftwareValidationStart},
        {OrvikStateSoftwareValidationComplete, "Software Validation Complete", OrvikStep::Validation,
         &OrvikPinPad::enterSoftwareValidationComplete},
        {OrvikStateStart, "Start", OrvikStep::Transaction, &OrvikPinPad::enterStart},
        {OrvikStateGetCardDetails, "Get Card Details", OrvikStep::Transaction,
         &OrvikPinPad::enterGetCardDetails},
        {OrvikStateGetCardDetailsStart, "Get Card Details Start", OrvikStep::CardTemplate,
         &OrvikPinPad::enterGetCardDetailsStart},
        {OrvikStateGetCardDetailsContactlessStart, "Get Card Details Contactless Start",
         OrvikStep::CardTemplate, &OrvikPinPad::enterGetCardDetailsContactlessStart},
        {OrvikStateGetCardDetailsComplete, "Get Card Details Complete", OrvikStep::Transaction,
         &OrvikPinPad::enterGetCardDetailsComplete},
        {OrvikStateEmvCardInserted, "", OrvikStep::Transaction, &OrvikPinPad::enterEmvCardInserted},
        {OrvikStateCardInsertedSwiped, "CardInserted/Swiped", OrvikStep::Transaction,
         &OrvikPinPad::enterCardInsertedSwiped},
        {OrvikStateAmountConfirmation, "AmountConfirmation", OrvikStep::Transaction,
         &OrvikPinPad::enterAmountConfirmation},
        {OrvikStateAmountConfirmed, "AmountConfirmed", OrvikStep::Transaction,
         &OrvikPinPad::enterAmountConfirmed},
        {OrvikStateTerminalRiskManagement, "TerminalRiskManagement", OrvikStep::CardTemplate,
         &OrvikPinPad::enterTerminalRiskManagement},
        {OrvikStateOnlineAuthorisation, "OnlineAuthorisation", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineAuthorisation},
        {OrvikStateOnlineAuthComplete, "OnlineAuthComplete", OrvikStep::CardTemplate,
         &OrvikPinPad::enterOnlineAuthComplete},
        {OrvikStateOnlineConfirmation, "OnlineConfirmation", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineConfirmation},
        {OrvikStateOnlineConfComplete, "OnlineConfComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineConfComplete},
        {OrvikStateOnlineVoid, "OnlineVoid", OrvikStep::Transaction, &OrvikPinPad::enterOnlineVoid},
        {OrvikStateOnlineVoidComplete, "OnlineVoidComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineVoidComplete},
        {OrvikStateOfflineNotification, "OfflineNotification", OrvikStep::Transaction,
         &OrvikPinPad::enterOfflineNotification},
        {OrvikStateOfflineNotificationComplete, "OfflineNotificationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterOfflineNotificationComplete},
        {OrvikStateComplete, "Complete", OrvikStep::Transaction, &OrvikPinPad::enterComplete},
        {OrvikStateTerminate, "Terminate", OrvikStep::Transaction, &OrvikPinPad::enterTerminate},
        {OrvikStateEmvStart, "EmvStart", OrvikStep::CardTemplate, &OrvikPinPad::enterEmvStart},
        {OrvikStateEmvMsrFallback, "EmvMsrFallback", OrvikStep::Transaction,
         &OrvikPinPad::enterEmvMsrFallback},
        {OrvikStateStartContactlessTransaction, "StartContactlessTransaction", OrvikStep::CardTemplate,
         &OrvikPinPad::enterStartContactlessTransaction},
        {OrvikStateICCRequestedByContactless, "StateICCRequestedByContactless", OrvikStep::Transaction,
         &OrvikPinPad::enterICCRequestedByContactless},
        {OrvikStateICCOrSwipeRequestedByContactless, "StateICCOrSwipeRequestedByContactless",
         OrvikStep::Transaction, &OrvikPinPad::enterICCOrSwipeRequestedByContactless},
        {OrvikStateSignatureVerification, "SignatureVerification", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterSignatureVerification},
        {OrvikStateSignatureVerificationComplete, "SignatureVerificationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterSignatureVerificationComplete},
        {OrvikStateVoiceReferral, "StateVoiceReferral", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterVoiceReferral},
        {OrvikStateVoiceReferralComplete, "StateVoiceReferralComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterVoiceReferralComplete},
        {OrvikStateVoiceReferralNotification, "StateVoiceReferralNotification", OrvikStep::Transaction,
         &OrvikPinPad::enterVoiceReferralNotification},
        {OrvikStateVoiceReferralNotificationComplete, "StateVoiceReferralNotificationComplete",
         OrvikStep::Transaction, &OrvikPinPad::enterVoiceReferralNotificationComplete},
        {OrvikStateIdVerification, "IdVerification", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterIdVerification},
        {OrvikStateIdVerificationComplete, "IdVerificationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterIdVerificationComplete},
        {OrvikStateForcedAcceptance, "ForcedAcceptance", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterForcedAcceptance},
        {OrvikStateForcedAcceptanceComplete, "ForcedAcceptanceComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterForcedAcceptanceComplete},
        {OrvikStateDeferredAuthorization, "DeferredAuthorization", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterDeferredAuthorization},
        {OrvikStateDeferredAuthorizationComplete, "DeferredAuthorizationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterDeferredAuthorizationComplete},
        {OrvikStateDeferredAuthorizationNotification, "DeferredAuthorizationNotification",
         OrvikStep::Transaction, &OrvikPinPad::enterDeferredAuthorizationNotification},
        {OrvikStateDeferredAuthorizationNotificationComplete, "DeferredAuthorizationNotificationComplete",
         OrvikStep::Transaction, &OrvikPinPad::enterDeferredAuthorizationNotificationComplete},
        {OrvikStateStartGratuity, "StateStartGratuity", OrvikStep::Transaction,
         &OrvikPinPad::enterStartGratuity},
        {OrvikStateGratuityEntry, "", OrvikStep::Transaction, &OrvikPinPad::enterGratuityEntry},
        {OrvikStateGratuityComplete, "StateGratuityComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterGratuityComplete},
        {OrvikStateCreditOrDebitSelection, "Credit or Debit Selection", OrvikStep::Transaction,
         &OrvikPinPad::enterCreditOrDebitSelection},
        {OrvikStateCreditOrDebitRequest, "Credit or Debit Request", OrvikStep::Transaction,
         &OrvikPinPad::enterCreditOrDebitRequest},
        {OrvikStateCreditOrDebitSelectionCompleted, "Credit or Debit Selection Completed",
         OrvikStep::Transaction, &OrvikPinPad::enterCreditOrDebitSelectionCompleted},
        {OrvikStateMagstripeOnlinePin, "Magstripe Online Pin", OrvikStep::Transaction,
         &OrvikPinPad::enterMagstripeOnlinePin},
        {OrvikStatePartialApprovalConfirmation, "StatePartialApprovalConfirmation",
         OrvikStep::OperatorQuestion, &OrvikPinPad::enterPartialApprovalConfirmation},
        {OrvikStatePartialApprovalConfirmationComplete, "StatePartialApprovalConfirmationComplete",
         OrvikStep::Transaction, &OrvikPinPad::enterPartialApprovalConfirmationComplete},
    };
    static constexpr StateTable kTable{kRows};
    static_assert(kTable.wellFormed() && kTable.size() == 77);
    return kTable;
}

OrvikStep OrvikPinPad::stepOf(std::int32_t state) {
    const auto* row = stateTable().row(state);
    return row ? row->step : OrvikStep::Transaction;
}

std::string_view OrvikPinPad::stateName(std::int32_t s) {
    const auto* row = stateTable().row(s);
    return row ? row->name : std::string_view();
}

void OrvikPinPad::setState(std::int32_t s) {
    const std::int32_t previous = state_.exchange(s);
    // State 9 logs its name only when it sets the clock.
    if (s != OrvikStateSetSystemClock && !stateName(s).empty())
        logLine("Set state: " + std::string(stateName(s)));
    {
        std::lock_guard lock(traceMutex_);
        stateTrace_.push_back(s);
    }
    // A number above the table's is kept and does nothing.
    if (const auto* row = stateTable().row(s)) (this->*row->enter)(static_cast<OrvikState>(previous));
}

void OrvikPinPad::addError(long code) { addTransactionError(tilloraError(code)); }

void OrvikPinPad::reportStartupFailure(long code) {
    pinpadDelegateInitialisationCompletedError(false, tilloraError(code));
}

void OrvikPinPad::enterGetSoftwareVersion(OrvikState) {
    queueDisplay("Checking\nConfiguration\n");
    queue(getCommand(CommandTypeResetDevice));
}

void OrvikPinPad::enterSoftwareModeMismatch(OrvikState) {
    setState(OrvikStateCloseConnection);
    reportStartupFailure(11004);
}

void OrvikPinPad::enterGetConfiguration(OrvikState) { queue(getCommand(CommandTypeGetConfiguration)); }

void OrvikPinPad::enterConfigUpdateCheck(OrvikState) {
    const auto config = properties();
    const bool pci = config && config->pciP2PESupported();
    if (!softwareFilesToUpdate_.empty() || !configFilesToUpdate_.empty() ||
        !contactlessConfigFilesToUpdate_.empty()) {
        setState(OrvikStateConfigUpdateRequired);
    } else {
        setState(pci ? OrvikStateConfigValidationStart : OrvikStateP2PEKeyCheck);
    }
}

void OrvikPinPad::enterConfigUpdateFinish(OrvikState) {
    pinpadDelegateUpdatingConfiguration();
    queueDisplay("Update Complete\n");
    queue(Action::initWithType(ActionTypeNotifyRebootingDevice));
    queue(getCommand(CommandTypeResetDevice));
}

void OrvikPinPad::enterConfigUpdateComplete(OrvikState) {
    const auto config = properties();
    const bool pci = config && config->pciP2PESupported();
    if (fullRebootAfterConfigUpdate_) {
        session_.releaseLibrary();  // the pad restarts; a new connection goes on
    } else {
        setState(pci ? OrvikStateConfigValidationStart : OrvikStateP2PEKeyCheck);
    }
}

void OrvikPinPad::enterGetSystemClock(OrvikState) { queue(getCommand(CommandTypeGetSystemClock)); }

void OrvikPinPad::enterSetSystemClockComplete(OrvikState) {
    {
        std::lock_guard lock(clockMutex());
        pedClock().reset();
        phoneClockAtRead().reset();
    }
    setState(OrvikStateConfigUpdateCheck);
}

void OrvikPinPad::enterDeviceInfoCheck(OrvikState) {
    queueDisplay("Checking Device\nInformation\n");
    if (isMpiVersionSameOrHigherAs("1-31")) {
        queue(getCommand(CommandTypeGetDeviceInfo));
    } else {
        contactlessEnabled_ = false;
        setState(OrvikStateDeviceInfoCheckCompleted);
    }
}

void OrvikPinPad::enterDeviceInfoCheckCompleted(OrvikState) {
    setState(configurationCheckOnly() ? OrvikStateCloseConnection : OrvikStateGetConfiguration);
}

void OrvikPinPad::enterP2PEKeyCheck(OrvikState) {
    const auto config = properties();
    p2peRkiError_ = 0;
    setState(config && config->getRkiKeyAvailable() == 1 ? OrvikStateP2PEInitialise
                                                         : OrvikStateP2PEStatusCheck);
}

void OrvikPinPad::enterP2PEStatusCheck(OrvikState) {
    queueDisplay("Checking Security\nConfiguration\n");
    queue(getCommand(CommandTypeP2PEStatus));
}

void OrvikPinPad::enterP2PEInitialise(OrvikState) {
    queueDisplay("Initialising Security\nConfiguration\n");
    queue(getCommand(CommandTypeP2PEInitialise));
}

void OrvikPinPad::enterP2PEGetRKIFiles(OrvikState) {
    queueDisplay("Updating Security\nConfiguration...\n");
    p2peFilenames_ = {"suggested-iksn.txt", "prod-sign.crt", "terminal.crt", "temp-keyload.crt"};
    p2peFileIndex_ = 0;
    p2peFileData_.clear();
    setState(OrvikStateP2PEGetFile);
}

void OrvikPinPad::enterP2PEGetFile(OrvikState) {
    if (static_cast<std::size_t>(p2peFileIndex_) < p2peFilenames_.size()) {
        queue(OrvikCommandBuilder::getSelectFileCommand(p2peFilenames_[p2peFileIndex_], 0x00));
    } else if (p2peFileData_.size() == p2peFilenames_.size()) {
        setState(OrvikStateP2PETMSRequest);
    } else {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(10001);
    }
}

void OrvikPinPad::enterP2PEImport(OrvikState) {
    // Key files are loaded as they came and never logged.
    for (const auto& [name, data] : keyPackage_.keyFiles) putFileData(name, data);
    queue(getCommand(CommandTypeP2PEImport));
}

void OrvikPinPad::enterValidationFailed(OrvikState) {
    setState(OrvikStateCloseConnection);
    reportStartupFailure(11007);
}

void OrvikPinPad::enterCloseConnection(OrvikState) {
    const auto config = properties();
    close();
    session_.releaseLibrary();
    if (configurationCheckOnly()) {
        if (config) {
            vplatform::Value archive = vplatform::Value::object();
            CEXPointOfInteraction poi(poiMake_, poiModel_, poiFirmwareName_, poiFirmwareVersion_,
                                      poiSerialNumber_);
            poi.encodeWithCoder(archive);
            config->setPoiInformation(archive);
            std::optional<vplatform::Error> error;
            config->saveInternalPropertiesSavePublic(&error, false);
        }
        pinPadCheckListenerConnectionCheckCompletedError(true, std::nullopt);
    }
}

void OrvikPinPad::enterConfigValidationStart(OrvikState) {
    if (isMpiVersionSameOrHigherAs("1-42")) {
        configValidationIndex_ = 0;
        queue(getCommand(CommandTypeGetConfiguration));
    } else {
        setState(OrvikStateSoftwareValidationStart);
    }
}

void OrvikPinPad::enterConfigValidationGetFile(OrvikState) {
    if (static_cast<std::size_t>(configValidationIndex_) < deviceFiles_.size()) {
        queue(getSelectFileCommand(deviceFiles_[configValidationIndex_].name()));
    } else {
        setState(OrvikStateConfigValidationComplete);
    }
}

void OrvikPinPad::enterConfigValidationComplete(OrvikState) {
    setState(validateDeviceFiles() ? OrvikStateSoftwareValidationStart : OrvikStateValidationFailed);
}

void OrvikPinPad::enterSoftwareValidationStart(OrvikState) { queue(getCommand(CommandTypeResetDevice)); }

void OrvikPinPad::enterSoftwareValidationComplete(OrvikState) {
    setState(validateDeviceSoftware() ? OrvikStateP2PEKeyCheck : OrvikStateValidationFailed);
}

void OrvikPinPad::enterIdle(OrvikState previous) {
    const auto config = properties();
    if (linkLost_) {
        session_.releaseLibrary();
        return;
    }
    if (previous == OrvikStateComplete || previous == OrvikStateTerminate ||
        (previous == OrvikStateGetCardDetailsComplete && interfaceType() == 1)) {
        setIdleMessageTimer(30);
    } else {
        const std::string idle = centreAlignDisplayText(config && config->merchantNameAddress()
                                                            ? std::string_view(*config->merchantNameAddress())
                                                            : std::string_view());
        queueDisplay(idle, true);
    }
    if (config && config->pinPadConnectionTimeoutEnabled())
        setCloseConnectionTimer(static_cast<double>(config->pinPadConnectionTimeOut()));
    session_.releaseLibrary();
}

void OrvikPinPad::enterSetSystemClock(OrvikState) {
    std::optional<std::chrono::system_clock::time_point> pad;
    std::optional<std::chrono::system_clock::time_point> phone;
    {
        std::lock_guard lock(clockMutex());
        pad = pedClock();
        phone = phoneClockAtRead();
    }
    if (pad && phone &&
        (*pad - *phone > std::chrono::seconds(60) || *phone - *pad > std::chrono::seconds(60))) {
        logLine("Set state: Set System Clock");
        queue(getSetSystemClockCommand());
        if (!Utils::isToday(*pad)) {
            logLine("Set state: System Clock Date Change - Reset");
            queue(getCommand(CommandTypeResetDevice));
            return;  // the reset's answer moves on to 10
        }
    }
    setState(OrvikStateSetSystemClockComplete);
}

void OrvikPinPad::enterConfigUpdateRequired(OrvikState) {
    queueDisplay("Updating...\n");
    const auto config = properties();
    const auto upload = [&](const std::string& identifier, std::string_view category) {
        if (!config) return std::string();
        std::optional<vplatform::Error> error;
        const auto data = config->getDataFileCategoryError(identifier, category, &error);
        if (error || !data) return std::string();
        const auto stored = config->getFilenameFileCategoryError(identifier, category, &error);
        if (error) return std::string();
        const std::string name = stored && !stored->empty() ? *stored : identifier;
        putFileData(name, *data);
        return name;
    };
    if (!softwareFilesToUpdate_.empty()) {
        fullRebootAfterConfigUpdate_ = true;
        for (const auto& identifier : softwareFilesToUpdate_) {
            if (upload(identifier, FileCategorySoftware).empty()) continue;
            if (config) {
                config->setKernelVersionOnPinPad(config->lastTmsKernelVersion());
                std::optional<vplatform::Error> error;
                config->saveInternalPropertiesSavePublic(&error, false);
            }
        }
    } else {
        queue(getSetSystemClockCommand());
        fullRebootAfterConfigUpdate_ = false;
        for (const auto& identifier : configFilesToUpdate_) {
            const std::string name = upload(identifier, FileCategoryConfiguration);
            if (name.size() >= 3 && (name[0] | 0x20) == 'm' && (name[1] | 0x20) == 'p' &&
                (name[2] | 0x20) == 'i')
                fullRebootAfterConfigUpdate_ = true;
        }
        for (const auto& identifier : contactlessConfigFilesToUpdate_)
            upload(identifier, FileCategoryContactlessConfiguration);
    }
    setState(OrvikStateConfigUpdateFinish);
}

void OrvikPinPad::enterConfigValidationProcessFiles(OrvikState) {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    const auto poi = configuredPoi();
    std::optional<std::vector<std::string>> names;
    if (p2pe)
        names = p2pe->getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
            poi.make().value_or(""), poi.model().value_or(""), "md5", deviceFiles_);
    if (names && !names->empty()) {
        std::erase_if(deviceFiles_, [&](const P2PEDeviceConfigurationFile& file) {
            return std::find(names->begin(), names->end(), file.name()) == names->end();
        });
    } else {
        deviceFiles_.clear();
    }
    setState(OrvikStateConfigValidationGetFile);
}

CEXPointOfInteraction OrvikPinPad::configuredPoi() const {
    const auto config = properties();
    if (!config || !config->getPoiInformation()) return {};
    return CEXPointOfInteraction::initWithCoder(*config->getPoiInformation());
}

void OrvikPinPad::enterP2PECheckComplete(OrvikState) {
    const auto config = properties();
    const std::uint64_t rki = config ? config->getRkiKeyAvailable() : 0;
    const bool sredReady = p2peStatus_ & 0x04;
    if (rki == 1 && config) {
        // Best effort: the confirmation's failure changes nothing.
        if (const auto outcomes = getP2peOutcomes(); !outcomes.empty()) {
            std::optional<vplatform::Error> ignored;
            TmsManager(applicationIdentifier_)
                .performRkiConfirmationOutcomesKeyPackageError(config, outcomes, keyPackage_, &ignored);
        }
    }
    if (sredReady && p2peRkiError_ == 0) {
        if (rki == 1 && config) {
            std::optional<vplatform::Error> error;
            if (!config->setRkiKeyAvailableError(std::string("N"), &error))
                throw TilloraException("RuntimeException", "Invalid value set in properties");
            config->saveInternalPropertiesSavePublic(&error, false);
        }
        setState(OrvikStateIdle);
        pinpadDelegateInitialisationCompletedError(true, std::nullopt);
        return;
    }
    if (rki != 2 && p2peRkiError_ == 0 && !legacyRki_) {
        if (rki == 0) {
            legacyRki_ = true;
            setState(OrvikStateP2PEInitialise);
            return;
        }
        // Keys said to be available, none ready and nothing recorded: ends as the failure below, so
        // the start-up cannot stay unfinished.
    }
    legacyRki_ = false;
    if (p2peRkiError_ == 0) {
        p2peRkiError_ = 1025;
        if (config && config->pciP2PESupported()) p2peEvents()->sendEncryptionErrorEvent("SREDKeyRequired");
    }
    setState(OrvikStateCloseConnection);
    pinpadDelegateInitialisationCompletedError(false, tilloraError(static_cast<long>(p2peRkiError_)));
}

std::shared_ptr<TerminalManagementClient> OrvikPinPad::p2peEvents() const {
    return TerminalManagementClient::make(applicationIdentifier_.value_or(""));
}

void OrvikPinPad::sendP2peEncryptionEvent(long code) {
    const auto config = properties();
    if (config && config->pciP2PESupported())
        p2peEvents()->sendEncryptionErrorEvent(Utils::P2PEErrorCodeToString(code));
}

void OrvikPinPad::performAction(const Action& action) {
    switch (action.actionType()) {
        case ActionTypeNotifyRebootingDevice:
            setState(OrvikStateConfigUpdateComplete);
            if (fullRebootAfterConfigUpdate_) pinpadDelegateRebootingDevice(true);
            return;
        case ActionTypeGetSoftwareVersion:
            setState(OrvikStateGetSoftwareVersion);
            return;
        case ActionTypeIdle:
            setState(OrvikStateIdle);
            return;
        case ActionTypeStartTransaction:
        case ActionTypeGetCardDetails: {
            resetTransaction();
            PendingTransaction pending;
            {
                std::lock_guard lock(callbackMutex_);
                pending = pending_;
            }
            amount_ = pending.amount;
            amountType_ = pending.amountType;
            reference_ = pending.reference;
            date_ = pending.date;
            transactionCurrency_ = pending.currency;
            vureDuduXml_ = pending.vureDuduXml;
            if (action.actionType() == ActionTypeStartTransaction) {
                setState(OrvikStateStart);
            } else {
                updateTransactionCheckList([](TransactionCheckList& c) { c.isGetCardDetails = true; });
                setState(OrvikStateGetCardDetails);
            }
            return;
        }
        case ActionTypeOnlineAuthorisation:
            performOnlineAuthorisation();
            setState(OrvikStateOnlineAuthComplete);
            return;
        case ActionTypeOnlineConfirmation:
            performNotification(ActionTypeOnlineConfirmation);
            setState(OrvikStateOnlineConfComplete);
            return;
        case ActionTypeOnlineVoid:
            performNotification(ActionTypeOnlineVoid);
            setState(OrvikStateOnlineVoidComplete);
            return;
        case ActionTypeOfflineNotification:
            performNotification(ActionTypeOfflineNotification);
            setState(OrvikStateOfflineNotificationComplete);
            return;
        case ActionTypeVoiceReferralNotification:
            logLine("ActionTypeVoiceReferralNotification");
            performNotification(ActionTypeVoiceReferralNotification);
            setState(OrvikStateVoiceReferralNotificationComplete);
            return;
        case ActionTypeDeferredAuthNotification:
            performNotification(ActionTypeDeferredAuthNotification);
            setState(OrvikStateDeferredAuthorizationNotificationComplete);
            return;
        case ActionTypeSignatureVerificationCallback:
            signatureVerificationCallback();
            return;
        case ActionTypeVoiceReferralCallback:
            voiceReferralCallback();
            return;
        case ActionTypeDeferredAuthCallback:
            deferredAuthorizationCallback();
            return;
        case ActionTypeIdVerificationCallback:
            idVerificationCallback();
            return;
        case ActionTypeForcedAcceptanceCallback:
            forcedAcceptanceCallback();
            return;
        case ActionTypePartialApprovalCallback:
            partailApprovalCallback();
            return;
        case ActionTypeCloseConnection:
            logLine("ActionTypeCloseConnection");
            close();
            return;
        case ActionTypeNextP2PEFile:
            ++p2peFileIndex_;
            setState(OrvikStateP2PEGetFile);
            return;
        case ActionTypeNextConfigurationFile:
            ++configValidationIndex_;
            setState(OrvikStateConfigValidationGetFile);
            return;
        case ActionTypeMerchantTerminate: {
            logLine("ActionTypeMerchantTerminate");
            const auto checks = transactionCheckList();
            if (!checks.merchantCanTerminate) return;
            addError(5120);
            updateTransactionCheckList([](TransactionCheckList& c) { c.transactionTerminated = true; });
            if (checks.sendAbortCommandWhenTerminating) {
                commandQueue_.removeAllObjects();
                queue(OrvikCommandBuilder::fixed(CommandTypeAbort));
            }
            return;
        }
        default:
            return;
    }
}

void OrvikPinPad::resetTransaction() {
    track2Data_.clear();
    iccTags_.clear();
    fallForwardIccTags_.clear();
    setAuthResponse(nullptr);
    setRequestResponse(nullptr);
    gratuity_ = 0;
    numInsertAttempts_ = 0;
    track2_.reset();
    keySerialNumber_.reset();
    setMaskedTrack2(std::nullopt);
    setMaskedPan(std::nullopt);
    setInterfaceType(0);
    transactionState_ = 0;
    currentProcessType_ = 0;
    offlineAuthCode_.reset();
    transactionLocation_.reset();
    {
        std::lock_guard lock(callbackMutex_);
        signature_.reset();
        signatureVerified_ = false;
        idVerifiedAnswer_ = false;
        voiceReferralAnswer_ = false;
        forcedAcceptedAnswer_ = false;
        deferredAuthAnswer_ = false;
        partialApprovalAnswer_ = false;
    }
    if (const auto config = properties()) config->setLastCompletedTransactionDetails(nullptr);
    resetTransactionCheckList();
}

// ---------------------------------------------------------------- answers

void OrvikPinPad::processResponseMessage(std::int32_t commandType) {
    logLine("Process Response Message");
    logLine(std::string(Command::name(commandType)));
    const std::uint8_t sw1 = OrvikAnswers::sw1(message_);
    const std::uint8_t sw2 = OrvikAnswers::sw2(message_);
    switch (commandType) {
        case CommandTypeGetConfiguration:
            processGetConfigurationResponse();
            return;
        case CommandTypeResetDevice:
            if (state() == OrvikStateGetSoftwareVersion || state() == OrvikStateSoftwareValidationStart) {
                processGetSoftwareVersionResetDeviceResponse();
            } else if (state() == OrvikStateSetSystemClock) {
                setState(OrvikStateSetSystemClockComplete);
            }
            return;
        case CommandTypeDisplayText:
            if (state() == OrvikStateIdle) session_.idleTimer().endTask();
            return;
        case CommandTypeStartTransaction:
        case CommandTypeStartContactlessTransaction:
        case CommandTypeContinueTransactionTRM:
        case CommandTypeContinueTransaction:
            if (stepOf(state()) != OrvikStep::CardTemplate) {
                // Only the command type is named: the answer may carry card data.
                logLine("Answer out of place for the state, ignored: " +
                        std::string(Command::name(commandType)));
            } else if (sw1 == 0x9F) {
                processTransactionFailure(commandType, sw2);
            } else {
                processTemplateResponse();
            }
            return;
        case CommandTypeSelectFile:
            processSelectFileResponse();
            return;
        case CommandTypeReadBinary:
            processReadBinaryResponse();
            return;
        case CommandTypeGetSystemClock:
            processGetSystemClockResponse();
            return;
        case CommandTypeOnlinePin:
            processOnlinePinResponse();
            return;
        case CommandTypeP2PEStatus:
            processP2PEStatusResponse();
            return;
        case CommandTypeP2PEInitialise:
            processP2PEInitialiseResponse();
            return;
        case CommandTypeP2PEImport:
            processP2PEImportResponse();
            return;
        case CommandTypeAbort:
            processAbortResponse();
            return;
        case CommandTypeGetNumeric:
            processGetNumericResponse();
            return;
        case CommandTypeGetDeviceInfo:
            processGetDeviceInfoResponse();
            return;
        default:
            return;
    }
}

void OrvikPinPad::processGetSoftwareVersionResetDeviceResponse() {
    deviceSoftware_.clear();
    const auto objects = OrvikAnswers::templateObjects(message_);
    for (const auto& named : OrvikAnswers::namedVersions(objects))
        deviceSoftware_[named.name] = named.version;
    const auto serial = OrvikAnswers::serialNumber(objects);
    if (state() == OrvikStateSoftwareValidationStart) {
        setState(OrvikStateSoftwareValidationComplete);
        return;
    }
    const auto mpi = deviceSoftware_.find("M000-MPI");
    {
        std::lock_guard lock(poiMutex_);
        poiMake_ = "Orvik";
        poiFirmwareName_ = "MPI";
        poiFirmwareVersion_ = mpi == deviceSoftware_.end() ? std::string() : mpi->second;
        poiSerialNumber_ = serial.value_or("");
    }
    const auto config = properties();
    if (configurationCheckOnly()) {
        if (config && mpi != deviceSoftware_.end()) config->setKernelVersionOnPinPad(mpi->second);
        setState(OrvikStateDeviceInfoCheck);
        return;
    }
    const bool hasOs = deviceSoftware_.count("M000-OS") > 0;
    if (config && hasOs != config->liveMode()) {
        setState(OrvikStateSoftwareModeMismatch);
        return;
    }
    softwareFilesToUpdate_.clear();
    std::optional<vplatform::Error> error;
    const auto stored = config ? config->getIdentifiersError(FileCategorySoftware, &error) : std::nullopt;
    bool anyReal = false;
    softwareFilesToUpdate_ = OrvikAnswers::filesToSend(
        deviceSoftware_, stored.value_or(OrvikAnswers::Versions{}),
        [this](std::string_view v) { return isMpiVersionSameOrHigherAs(v); }, &anyReal);
    if (!anyReal) softwareFilesToUpdate_.clear();
    setState(softwareFilesToUpdate_.empty() ? OrvikStateDeviceInfoCheck : OrvikStateConfigUpdateRequired);
}

void OrvikPinPad::processGetConfigurationResponse() {
    deviceFiles_.clear();
    OrvikAnswers::Versions onDevice;
    for (const auto& named : OrvikAnswers::namedVersions(OrvikAnswers::templateObjects(message_))) {
        onDevice[named.name] = named.version;
        deviceFiles_.emplace_back(named.name, named.version);
    }
    if (state() == OrvikStateConfigValidationStart) {
        setState(OrvikStateConfigValidationProcessFiles);
        return;
    }
    configFilesToUpdate_.clear();
    contactlessConfigFilesToUpdate_.clear();
    const auto config = properties();
    const auto storedOf = [&](std::string_view category) {
        std::optional<vplatform::Error> error;
        auto stored = config ? config->getIdentifiersError(category, &error) : std::nullopt;
        return stored.value_or(OrvikAnswers::Versions{});
    };
    const auto reaches = [this](std::string_view v) { return isMpiVersionSameOrHigherAs(v); };
    bool anyReal = false;
    configFilesToUpdate_ =
        OrvikAnswers::filesToSend(onDevice, storedOf(FileCategoryConfiguration), reaches, &anyReal);
    contactlessConfigFilesToUpdate_ = OrvikAnswers::filesToSend(
        onDevice, storedOf(FileCategoryContactlessConfiguration), reaches, &anyReal);
    std::vector<std::string> signatures;
    for (const auto* list : {&configFilesToUpdate_, &contactlessConfigFilesToUpdate_})
        for (const auto& name : *list)
            if (name.ends_with(".sig")) signatures.push_back(name);
    if (!anyReal) {
        configFilesToUpdate_.clear();
        contactlessConfigFilesToUpdate_.clear();
    }
    OrvikAnswers::removeRedundantSignatures(configFilesToUpdate_, signatures);
    OrvikAnswers::removeRedundantSignatures(contactlessConfigFilesToUpdate_, signatures);
    setState(OrvikStateGetSystemClock);
}

void OrvikPinPad::processSelectFileResponse() {
    const auto values = OrvikAnswers::templateValues(message_);
    if (state() == OrvikStateP2PEGetFile) {
        const auto size = values.find("80");
        if (size == values.end()) {
            // No size (the file is missing): the file step ends now instead of waiting for ever,
            // with the error the state gives when fewer files than names were read.
            setState(OrvikStateCloseConnection);
            reportStartupFailure(10001);
            return;
        }
        std::int64_t bytes = 0;
        for (std::uint8_t b : size->second) bytes = bytes << 8 | b;
        getFile(bytes);
        queue(Action::initWithType(ActionTypeNextP2PEFile));
        return;
    }
    if (state() == OrvikStateConfigValidationGetFile) {
        if (const auto hash = values.find("dfa304");
            hash != values.end() && static_cast<std::size_t>(configValidationIndex_) < deviceFiles_.size())
            deviceFiles_[configValidationIndex_].setHashHashType(
                vplatform::hex::encode(hash->second, vplatform::hex::Case::Lower), "md5");
        queue(Action::initWithType(ActionTypeNextConfigurationFile));
    }
}

void OrvikPinPad::processReadBinaryResponse() {
    if (static_cast<std::size_t>(p2peFileIndex_) >= p2peFilenames_.size()) return;
    auto& data = p2peFileData_[p2peFilenames_[p2peFileIndex_]];
    if (message_.size() > 2) data.insert(data.end(), message_.begin(), message_.end() - 2);
}

void OrvikPinPad::processP2PEStatusResponse() {
    const auto values = OrvikAnswers::templateValues(message_);
    const auto status = values.find("dfae01");
    // A status answer without its status byte cannot be judged: it fails as the general status
    // error rather than leaving the start-up waiting for an answer that has come.
    const std::uint8_t byte = status == values.end() || status->second.empty() ? 0x80 : status->second[0];
    if (!(byte & 0x80)) {
        p2peStatus_ = byte;
        setState(OrvikStateP2PECheckComplete);
        return;
    }
    const long code = OrvikAnswers::p2peStatusError(byte);
    sendP2peEncryptionEvent(code);
    setState(OrvikStateCloseConnection);
    reportStartupFailure(code);
}

void OrvikPinPad::processP2PEInitialiseResponse() {
    if (OrvikAnswers::sw1(message_) != 0x9F) {
        setState(OrvikStateP2PEGetRKIFiles);
        return;
    }
    const long code = OrvikAnswers::p2peInitialiseError(OrvikAnswers::sw2(message_));
    sendP2peEncryptionEvent(code);
    setState(OrvikStateCloseConnection);
    reportStartupFailure(code);
}

void OrvikPinPad::processP2PEImportResponse() {
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        p2peRkiError_ = OrvikAnswers::p2peImportError(OrvikAnswers::sw2(message_));
        sendP2peEncryptionEvent(p2peRkiError_);
    }
    setState(OrvikStateP2PEStatusCheck);
}

void OrvikPinPad::processGetSystemClockResponse() {
    const auto parsed = OrvikAnswers::padClock(OrvikAnswers::templateValues(message_));
    {
        std::lock_guard lock(clockMutex());
        pedClock() = parsed;
        phoneClockAtRead().reset();
        if (parsed) phoneClockAtRead() = vplatform::wallClockNow();
    }
    setState(OrvikStateSetSystemClock);
}

void OrvikPinPad::processGetDeviceInfoResponse() {
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        contactlessEnabled_ = false;
        setState(OrvikStateDeviceInfoCheckCompleted);
        return;
    }
    const auto named = OrvikAnswers::namedVersions(OrvikAnswers::templateObjects(message_));
    const auto find = [&](std::string_view name) -> const OrvikAnswers::NamedVersion* {
        for (const auto& entry : named)
            if (entry.name == name) return &entry;
        return nullptr;
    };
    if (const auto* hardware = find("Hardware")) {
        std::lock_guard lock(poiMutex_);
        poiModel_ = hardware->version.substr(0, hardware->version.find('-'));
    }
    const auto config = properties();
    if (find("Contactless") && config && config->contactlessEnabled()) contactlessEnabled_ = true;
    setState(OrvikStateDeviceInfoCheckCompleted);
}

void OrvikPinPad::processTransactionFailure(std::int32_t commandType, std::uint8_t sw2) {
    const auto config = properties();
    const bool stripe = config && config->magstripeEnabled();
    const auto failWith = [&](long code) {
        addError(code);
        setState(OrvikStateTerminate);
    };
    const auto noCard = [&](long code) {
        addError(code);
        if (commandType == CommandTypeContinueTransaction) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
            performAction(Action(ActionTypeOnlineVoid));
        } else {
            setState(OrvikStateTerminate);
        }
    };
    switch (sw2) {
        case 0x21:
            failWith(5090);
            return;
        case 0x22:
            failWith(5091);
            return;
        case 0x23:
            noCard(5092);
            return;
        case 0x25:
            failWith(5093);
            return;
        case 0x26:
            noCard(5094);
            return;
        case 0x27:
            failWith(5095);
            return;
        case 0x28:
        case 0x30:
            if (stripe) {
                setState(OrvikStateEmvMsrFallback);
            } else {
                failWith(5113);
            }
            return;
        case 0x2A:
            failWith(5096);
            return;
        case 0x40:
            failWith(5097);
            return;
        case 0x41:
            failWith(5080);
            return;
        case 0x42:
            failWith(5108);
            return;
        case 0x43:
        case 0x44:
            return;
        case 0xC1:
            setInterfaceType(0);
            setState(OrvikStateICCOrSwipeRequestedByContactless);
            contactlessRetryPrompt();
            return;
        case 0xC2:
            contactlessRetryPrompt();
            return;
        case 0xC3:
            setInterfaceType(0);
            setState(OrvikStateICCRequestedByContactless);
            return;
        case 0xCF:
            failWith(5109);
            return;
        default:
            failWith(5065);
            return;
    }
}

void OrvikPinPad::contactlessRetryPrompt() {
    bool playTone = false;
    updateTransactionCheckList([&](TransactionCheckList& c) {
        playTone = !c.alertTonePlayed;
        c.alertTonePlayed = true;
    });
    if (playTone) audioUtils_.playErrorTone();
    setInterfaceType(0);
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    const char* prompt1 = chip && stripe ? "Insert or Swipe Card\nPress "
                          : chip         ? "Please Insert Card\nPress "
                          : stripe       ? "Please Swipe Card\nPress "
                                         : "Press ";
    const char* prompt3 = chip || stripe ? " with\nanother card\nPress X to cancel"
                                         : " with\nanother card\n\nPress X to cancel";
    if (auto command =
            getDisplayContactlessPromptDisplayTextCommandWithPrompt1Prompt2Prompt3(prompt1, " for ", prompt3))
        queue(std::move(command));
}

void OrvikPinPad::processOnlinePinResponse() {
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        addError(5065);
        setState(OrvikStateTerminate);
        return;
    }
    if (message_.size() == 3) {
        switch (message_[0]) {
            case 0x08:
                addError(5080);
                break;
            case 0x09:
                addError(5116);
                break;
            case 0x0A:
                addError(5117);
                break;
            case 0x0B:
                addError(5118);
                break;
            default:
                addError(5065);
                break;
        }
        setState(OrvikStateTerminate);
        return;
    }
    // The PIN block joins the card's tags; it is never logged.
    iccTags_ = TlvUtils::extractIccTagsSize(OrvikAnswers::templateContent(message_));
    setState(OrvikStateOnlineAuthorisation);
}

void OrvikPinPad::processAbortResponse() {
    const auto checks = transactionCheckList();
    const auto auth = authResponse();
    const std::int32_t s = state();
    if (checks.transactionTerminated && auth &&
        (auth->onlineResultCode() == 2 || auth->onlineResultCode() == 3)) {
        setState(OrvikStateOnlineVoid);
    } else if ((s == OrvikStateICCRequestedByContactless ||
                s == OrvikStateICCOrSwipeRequestedByContactless) &&
               !fallForwardIccTags_.empty()) {
        abortFallForward();
    } else if (s != OrvikStateGetCardDetailsComplete) {
        setState(OrvikStateTerminate);
    } else if (checks.isGetCardDetails) {
        const auto config = properties();
        if (interfaceType() == 1) {
            queueDisplay("Please Remove Card");
        } else {
            queueDisplay(centreAlignDisplayText(config && config->merchantNameAddress()
                                                    ? std::string_view(*config->merchantNameAddress())
                                                    : std::string_view()),
                         true);
        }
        setState(OrvikStateIdle);
    }
}

void OrvikPinPad::processGetNumericResponse() {
    const std::int32_t s = state();
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        if (s == OrvikStateGratuityEntry) {
            gratuity_ = 0;
            setState(OrvikStateGratuityComplete);
        } else if (s == OrvikStateCreditOrDebitRequest) {
            addError(5080);
            setState(OrvikStateTerminate);
        }
        return;
    }
    const auto values = OrvikAnswers::templateValues(message_);
    const auto entered = values.find("dfa208");
    const std::string text = entered == values.end() ? std::string() : textOf(entered->second);
    if (s == OrvikStateGratuityEntry) {
        const auto currency =
            transactionCurrency_ ? transactionCurrency_ : (properties() ? properties()->currency() : nullptr);
        gratuity_ = Utils::stringToMinorAmountExponent(
            text, currency ? static_cast<std::int64_t>(currency->exponent()) : 0);
        setState(OrvikStateGratuityComplete);
    } else if (s == OrvikStateCreditOrDebitRequest) {
        if (text == "1") {
            setState(OrvikStateCreditOrDebitSelectionCompleted);
        } else if (text == "2") {
            updateTransactionCheckList([](TransactionCheckList& c) { c.magstripeOnlinePinRequired = true; });
            setState(OrvikStateCreditOrDebitSelectionCompleted);
        } else {
            queue(getCreditDebitSelectionCommand());
        }
    }
}

// ---------------------------------------------------------------- unsolicited messages

void OrvikPinPad::processUnsolicitedMessage() {
    logLine("Process Unsolicited Message");
    if (message_.empty()) return;
    const auto values = OrvikAnswers::templateValues(message_);
    if (message_[0] == 0xE6) {
        processStatusMessage(values);
    } else if (message_[0] == 0xE1) {
        if (values.count("48")) {
            processCardStatusChangeMessage(values);
        } else if (const auto key = values.find("dfa205"); key != values.end()) {
            processKeyPressMessage(key->second);
        }
    }
}

void OrvikPinPad::processStatusMessage(const Values& values) {
    if (values.empty()) return;
    const auto c3 = values.find("c3");
    if (c3 == values.end() || c3->second.empty()) return;
    const auto firstByte = [&](const char* tag) -> std::optional<std::uint8_t> {
        const auto found = values.find(tag);
        if (found == values.end() || found->second.empty()) return std::nullopt;
        return found->second[0];
    };
    const auto pinEvents = [&] {
        if (firstByte("dfa101") == 0xFF) delegateProcessUpdated(8014);
        if (const auto step = firstByte("dfa102")) {
            if (*step == 0x05) delegateProcessUpdated(8015);
            if (*step == 0x03) delegateProcessUpdated(8019);
            if (*step == 0x01) delegateProcessUpdated(8020);
        }
    };
    const auto once = [&](bool TransactionCheckList::*flag, bool clearSuccess) {
        bool first = false;
        updateTransactionCheckList([&](TransactionCheckList& c) {
            first = !(c.*flag);
            c.*flag = true;
            if (first && clearSuccess) c.successTonePlayed = false;
        });
        return first;
    };
    switch (c3->second[0]) {
        case 0x01: {
            deviceCommsReady_ = true;
            logLine("ORVIK PINPAD - DEVICE COMM READY");
            pinEvents();
            return;
        }
        case 0x02:
            pinEvents();
            return;
        case 0x03:
            delegateProcessUpdated(8012);
            return;
        case 0xC0:
            if (once(&TransactionCheckList::onDeviceTonePlayed, true)) audioUtils_.playErrorTone();
            return;
        case 0xCB:
            if (once(&TransactionCheckList::successTonePlayed, false)) audioUtils_.playSuccessTone();
            return;
        case 0xCE:
            if (once(&TransactionCheckList::alertTonePlayed, false)) audioUtils_.playErrorTone();
            return;
        default:
            return;
    }
}

void OrvikPinPad::processCardStatusChangeMessage(const Values& values) {
    const auto& status = values.at("48");
    if (status.size() < 2) return;
    const std::uint8_t b0 = status[0];
    const std::uint8_t b1 = status[1];
    const std::int32_t s = state();
    if (s == OrvikStateStart || s == OrvikStateGetCardDetails ||
        s == OrvikStateGetCardDetailsContactlessStart || s == OrvikStateStartContactlessTransaction ||
        s == OrvikStateICCRequestedByContactless || s == OrvikStateICCOrSwipeRequestedByContactless) {
        if (b0 == 0x03) {
            emvCardInserted();
        } else if (b0 == 0x01) {
            nonEmvCardInserted();
        } else if (b0 == 0x00 && b1 == 0x05) {
            cardSwiped(values);
        } else if (b0 == 0x00 && b1 == 0x00 && transactionCheckList().cardInserted) {
            cardRemoved();
        }
    } else if (s == OrvikStateEmvMsrFallback) {
        if (b0 == 0x00 && b1 == 0x05) {
            cardSwipedMsrFallback(values);
        } else if (b0 == 0x00 && b1 == 0x00) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = false; });
        }
    }
}

void OrvikPinPad::emvCardInserted() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
    const auto config = properties();
    if (config && config->emvEnabled()) {
        setInterfaceType(1);
        setState(transactionCheckList().isGetCardDetails ? OrvikStateGetCardDetailsStart
                                                         : OrvikStateEmvCardInserted);
    } else if (config && config->magstripeEnabled() && config->magstripeCreditOrDebitSupported()) {
        queueDisplay(kRemoveCard);
    } else {
        addError(5113);
        setState(OrvikStateTerminate);
    }
}

void OrvikPinPad::nonEmvCardInserted() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
    ++numInsertAttempts_;
    queueDisplay(kRemoveCard);
}

void OrvikPinPad::cardRemoved() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = false; });
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    if (numInsertAttempts_ >= 3) {
        if (stripe) {
            queueDisplay(kSwipeCard);
        } else {
            addError(5113);
            setState(OrvikStateTerminate);
        }
    } else if (state() == OrvikStateICCRequestedByContactless) {
        queueDisplay(kInsertCard);
    } else if (chip && stripe) {
        queueDisplay(kInsertOrSwipe);
    } else if (chip) {
        queueDisplay(kInsertCard);
    } else if (stripe) {
        queueDisplay(kSwipeCard);
    }
}

void OrvikPinPad::cardSwiped(const Values& values) {
    const auto masked = values.find("dfae22");
    if (masked == values.end() || masked->second.empty()) return;
    const std::string track2 = textOf(masked->second);
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    if (Utils::isMagstripeCard(track2)) {
        if (stripe) {
            track2Data_ = values;
            setState(OrvikStateCardInsertedSwiped);
        } else {
            addError(5111);
            setState(OrvikStateTerminate);
        }
    } else if (chip) {
        if (numInsertAttempts_ <= 2) {
            queueDisplay(kInsertCard);
        } else if (stripe) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.msrFallback = true; });
            track2Data_ = values;
            setState(OrvikStateCardInsertedSwiped);
        } else {
            addError(5113);
            setState(OrvikStateTerminate);
        }
    } else if (stripe && config->magstripeCreditOrDebitSupported()) {
        track2Data_ = values;
        setState(OrvikStateCardInsertedSwiped);
    } else {
        addError(5112);
        setState(OrvikStateTerminate);
    }
}

void OrvikPinPad::cardSwipedMsrFallback(const Values& values) {
    const auto masked = values.find("dfae22");
    if (masked == values.end() || masked->second.empty()) return;
    updateTransactionCheckList([](TransactionCheckList& c) { c.msrFallback = true; });
    track2Data_ = values;
    iccTags_.clear();
    setInterfaceType(2);
    if (extractMagstripeTrack2Data()) {
        setState(OrvikStateCardInsertedSwiped);
    } else {
        addError(5011);
        setState(OrvikStateTerminate);
    }
}

bool OrvikPinPad::extractMagstripeTrack2Data() {
    const auto encrypted = track2Data_.find("dfae02");
    const auto ksn = track2Data_.find("dfae03");
    const auto masked = track2Data_.find("dfae22");
    if (encrypted != track2Data_.end()) track2_ = vplatform::hex::encode(encrypted->second);
    if (ksn != track2Data_.end()) keySerialNumber_ = vplatform::hex::encode(ksn->second);
    if (masked != track2Data_.end()) setMaskedTrack2(textOf(masked->second));
    return encrypted != track2Data_.end() && ksn != track2Data_.end() && masked != track2Data_.end();
}

void OrvikPinPad::abortFallForward() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
    iccTags_ = fallForwardIccTags_;
    setState(OrvikStateComplete);
}

void OrvikPinPad::processKeyPressMessage(const Bytes& value) {
    if (value.empty()) return;
    const std::int32_t s = state();
    const auto checks = transactionCheckList();
    if (value[0] == 0x1B) {
        if (s == OrvikStateAmountConfirmation) {
            addError(5080);
            if (isContactless()) {
                updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
                setState(OrvikStateComplete);
            } else {
                setState(OrvikStateTerminate);
            }
        } else if ((s == OrvikStateICCRequestedByContactless ||
                    s == OrvikStateICCOrSwipeRequestedByContactless) &&
                   !fallForwardIccTags_.empty()) {
            abortFallForward();
        } else if (s == OrvikStateStart || s == OrvikStateGetCardDetails ||
                   s == OrvikStateGetCardDetailsContactlessStart || s == OrvikStateEmvMsrFallback ||
                   s == OrvikStateStartContactlessTransaction || s == OrvikStateICCRequestedByContactless ||
                   s == OrvikStateICCOrSwipeRequestedByContactless) {
            addError(5080);
            setState(OrvikStateTerminate);
        } else if (s == OrvikStateStartGratuity || s == OrvikStateGratuityEntry) {
            setState(OrvikStateGratuityComplete);
        }
        return;
    }
    if (value[0] != 0x0D) return;
    if ((s == OrvikStateStart || s == OrvikStateStartContactlessTransaction) && contactlessEnabled_) {
        if (s == OrvikStateStart && TilloraLocalProperties::sharedInstance().onDeviceTippingEnabled() &&
            transactionType() == 1) {
            setState(checks.gratuityPrompted ? OrvikStateStartContactlessTransaction
                                             : OrvikStateStartGratuity);
        } else {
            setState(OrvikStateStartContactlessTransaction);
        }
    } else if (s == OrvikStateAmountConfirmation) {
        setState(OrvikStateAmountConfirmed);
    } else if (s == OrvikStateStartGratuity) {
        setState(OrvikStateGratuityEntry);
    } else if (checks.isGetCardDetails && contactlessEnabled_) {
        setState(OrvikStateGetCardDetailsContactlessStart);
    }
}

// ---------------------------------------------------------------- rules and validation

bool OrvikPinPad::isMpiVersionSameOrHigherAs(std::string_view version) const {
    return OrvikAnswers::isVersionSameOrHigher(poiFirmwareVersion(), version);
}

std::string OrvikPinPad::centreAlignDisplayText(std::string_view text) {
    return OrvikAnswers::centreAlignDisplayText(text);
}

bool OrvikPinPad::validateDeviceFiles() {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    if (!p2pe) return true;
    const auto poi = configuredPoi();
    const std::string make = poi.make().value_or("");
    const std::string model = poi.model().value_or("");
    for (const auto& file : deviceFiles_) {
        const auto expected =
            p2pe->getConfigurationFilesForDeviceModelHashTypeFilename(make, model, "md5", file.name());
        if (!expected || expected->empty()) continue;
        const bool matches =
            std::any_of(expected->begin(), expected->end(), [&](const P2PEDeviceConfigurationFile& e) {
                return e.name() == file.name() && e.hashValue() == file.hashValue();
            });
        if (matches) continue;
        p2peEvents()->sendConfigurationEventVersionOldVersion(
            file.name(), file.version(),
            p2pe->getPreferredVersionForFilenameModelFilename(make, model, file.name()));
        return false;
    }
    return true;
}

bool OrvikPinPad::validateDeviceSoftware() {
    const auto config = properties();
    const auto p2pe = config ? config->pciP2PEConfig() : nullptr;
    if (!p2pe) return true;
    const auto poi = configuredPoi();
    const std::string make = poi.make().value_or("");
    const std::string model = poi.model().value_or("");
    std::string osName = "M000-OS";
    auto os = deviceSoftware_.find(osName);
    if (os == deviceSoftware_.end()) {
        osName = "M000-TESTOS";
        os = deviceSoftware_.find(osName);
    }
    const std::string osVersion = os == deviceSoftware_.end() ? std::string() : os->second;
    const auto contains = [](const std::optional<std::vector<std::string>>& list, const std::string& v) {
        return !list || list->empty() || std::find(list->begin(), list->end(), v) != list->end();
    };
    const bool firmwareOk = contains(p2pe->getSupportedFirmwareForDeviceModel(make, model), osVersion);
    const auto mpi = deviceSoftware_.find("M000-MPI");
    const std::string mpiVersion = mpi == deviceSoftware_.end() ? std::string() : mpi->second;
    if (!contains(p2pe->getSupportedPaymentApplicationsForDeviceModel(make, model), mpiVersion)) {
        p2peEvents()->sendFirmwareEventVersionOldVersion(
            "M000-MPI", mpiVersion, p2pe->getPreferredPaymentApplicationForDeviceModel(make, model));
        return false;
    }
    if (!firmwareOk) {
        p2peEvents()->sendFirmwareEventVersionOldVersion(
            osName, osVersion, p2pe->getPreferredFirmwareForDeviceModel(make, model));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- timers

void OrvikPinPad::setIdleMessageTimer(double seconds) {
    const std::weak_ptr<OrvikPinPad> weak = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    session_.idleTimer().arm(
        seconds,
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            logLine("sendIdleMessageAfterDelay awake");
            if (self->state() != OrvikStateIdle) return;
            logLine("adding display idle mssage");
            self->queueIdleText();
        },
        [weak] {
            if (auto self = weak.lock()) self->queueIdleText();
        });
}

void OrvikPinPad::setCloseConnectionTimer(double seconds) {
    logLine("Set Close Connection Timer - " + std::to_string(static_cast<long>(seconds)) + " seconds");
    const std::weak_ptr<OrvikPinPad> weak = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    session_.closeTimer().arm(
        seconds,
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            logLine("closeConnectionAfterDelay awake");
            if (self->state() != OrvikStateIdle) return;
            logLine("Adding close connection action");
            self->addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeCloseConnection));
        },
        [weak] {
            if (auto self = weak.lock())
                self->addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeCloseConnection));
        });
}

void OrvikPinPad::cancelIdleTimer() { session_.idleTimer().cancel(); }

void OrvikPinPad::cancelCloseTimer() { session_.closeTimer().cancel(); }

// ---------------------------------------------------------------- observation

std::map<std::string, std::string> OrvikPinPad::deviceSoftware() const { return deviceSoftware_; }
std::vector<P2PEDeviceConfigurationFile> OrvikPinPad::deviceFiles() const { return deviceFiles_; }
std::vector<std::string> OrvikPinPad::softwareFilesToUpdate() const { return softwareFilesToUpdate_; }
std::vector<std::string> OrvikPinPad::configFilesToUpdate() const { return configFilesToUpdate_; }
std::vector<std::string> OrvikPinPad::contactlessConfigFilesToUpdate() const {
    return contactlessConfigFilesToUpdate_;
}

std::string OrvikPinPad::poiModel() const {
    std::lock_guard lock(poiMutex_);
    return poiModel_;
}
std::string OrvikPinPad::poiFirmwareVersion() const {
    std::lock_guard lock(poiMutex_);
    return poiFirmwareVersion_;
}
std::string OrvikPinPad::poiSerialNumber() const {
    std::lock_guard lock(poiMutex_);
    return poiSerialNumber_;
}

std::vector<std::int32_t> OrvikPinPad::stateTrace() const {
    std::lock_guard lock(traceMutex_);
    return stateTrace_;
}

void OrvikPinPad::clearStateTrace() {
    std::lock_guard lock(traceMutex_);
    stateTrace_.clear();
}

std::optional<std::chrono::system_clock::time_point> OrvikPinPad::pedClockTime() {
    std::lock_guard lock(clockMutex());
    return pedClock();
}

std::optional<std::chrono::system_clock::time_point> OrvikPinPad::deviceTimeAtPEDClockRequest() {
    std::lock_guard lock(clockMutex());
    return phoneClockAtRead();
}

}  // namespace vendamo
