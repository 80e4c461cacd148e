// The Orvik driver's face: its creation, its link and threads through the PIN-pad session, the
// operations the engine and the host call, the command builders, the idle timers.
#include "tillora/pinpad/orvik_pin_pad.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/store/device_info.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/online_auth_request.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

namespace {

// The read side of the link: frames joined into whole messages, each handed over in turn.
class OrvikFramer final : public PinPadFramer {
  public:
    // One chunk of link bytes may complete no message, one or several, so the loop drains whatever
    // the assembler can cut. A message still in pieces stays in assembler_ until later bytes
    // finish it. When deliver returns false the loop stops at once and hands over nothing more
    // from this chunk.
    std::optional<vplatform::Duration> take(const Bytes& bytes, const Deliver& deliver) override {
        assembler_.append(bytes);
        OrvikMessage message;
        while (assembler_.next(message)) {
            if (!deliver({message.type, std::move(message.payload)})) break;
            // The payload was moved out above, so the message is reset before the assembler fills
            // it again.
            message = {};
        }
        return std::nullopt;
    }
    void finished() override { logLine("Exiting read thread"); }

  private:
    OrvikFrameAssembler assembler_;
};

}  // namespace

// No link is made here: createLink needs shared_from_this, which works only once a shared_ptr owns
// the driver. The two init methods make it instead.
OrvikPinPad::OrvikPinPad() = default;

OrvikPinPad::~OrvikPinPad() = default;

// The base class goes first, and its refusal leaves the driver without an identifier or a link.
// Only a true result means that open has a link to work with.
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

// The link gets the driver as its delegate, so connected and disconnected arrive here. The driver
// must already be owned by a shared_ptr when this runs.
void OrvikPinPad::createLink(const Properties& configuration) {
    const std::string name = configuration && configuration->pinpadName() ? *configuration->pinpadName() : "";
    auto self = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    session_.makeLink(name, std::static_pointer_cast<TLRBluetoothPortCommsDelegate>(self));
}

// The delegate is stored and the library claimed before the link is tried, so a failure can be
// reported and the claim given back. A true result from openLink only ends this call: the session
// itself starts in connected. A failure goes to the check listener or to the pad delegate,
// depending on what the driver was set up for.
void OrvikPinPad::open(std::weak_ptr<PinPadConnectionDelegate> delegate) {
    setPinPadConnectionDelegate(std::move(delegate));
    logLine("OrvikPinPad open");
    // While this is false, writeData sends nothing and runs no action, whatever is queued. Each
    // opening must therefore see the pad become ready anew.
    deviceCommsReady_ = false;
    if (configurationCheckOnly()) limitCheck(session_, "an Orvik PIN pad's device status, in MPI frames");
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

// The link is closed before the threads are cancelled, and the host hears of it last.
// closeWithoutDelegateCall takes the same steps without telling the host.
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

// Cancelling only asks the threads to end, and they finish on their own. initThreads is where an
// earlier pair is stopped before a new one starts.
void OrvikPinPad::closeThreads() {
    cancelWriteThread();
    cancelReadThread();
    cancelIdleTimer();
    cancelCloseTimer();
}

void OrvikPinPad::connected() {
    logLine("OrvikPinPad connected");
    // A report of a link closed since starts nothing, nor takes the library from the next job.
    const bool check = configurationCheckOnly();
    if (!session_.claimLibraryOnOpenLink(check ? TilloraStatePinPadCheck : TilloraStateInitialisingPinPad))
        return;
    // This must come before anything is queued, because initThreads empties the command queue and
    // would drop the first action.
    initThreads();
    if (check) {
        addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeGetSoftwareVersion));
        return;
    }
    // The action waits in the queue until deviceCommsReady_ turns true. The host is told of the
    // connection here, before the start-up checks have run; a configuration check returned above
    // without that call.
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeGetSoftwareVersion));
    pinpadDelegateConnectedError(true, std::nullopt);
}

// Both threads are cancelled before an open operator question is released, so a write thread woken
// from the question finds itself cancelled and goes to endWriteThread instead of taking more work.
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
    // A check has nothing left to wait for: it fails now rather than at its limit, and its link stops
    // listening, so that the accessory's return does not start it again.
    if (configurationCheckOnly())
        pinPadCheckListenerConnectionCheckCompletedError(false, tilloraError(kErrorStartupLinkLost));
}

void OrvikPinPad::initThreads() {
    // What an earlier pair still does on its way out (a void in flight) ends before the new pair runs.
    session_.stop();
    // Cleared only after the old pair has stopped, since endWriteThread on the old write thread
    // may set it on its way out.
    linkLost_ = false;
    // Entries left from an earlier connection must not reach the pad on the new one.
    commandQueue_.removeAllObjects();
    auto self = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    // The lambda holds a strong reference, so the driver stays alive as long as the session keeps
    // the write function.
    session_.start(std::make_unique<OrvikFramer>(),
                   [self](PinPadSession::Run& run) { self->writeData(run); });
}

// The writer is cancelled first and the queue emptied after, so entries still waiting are dropped.
// An entry the write thread has already taken is no longer in the queue and is not recalled.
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

// The outer loop waits until the pad is ready and there is work; the inner one drains the queue in
// order. With a StreamBinary command, its bytes and an action queued, it sends the command, sends
// the bytes, waits for the answer and only then runs the action. A null command or action, or raw
// bytes that do not follow a StreamBinary command, is taken off the queue and skipped.
void OrvikPinPad::writeData(PinPadSession::Run& run) {
    while (!run.writerCancelled()) {
        logLine("Command Queue: " + std::to_string(commandQueue_.count()));
        if (commandQueue_.count() == 0 || !deviceCommsReady_) {
            waitForMessage(run);
            continue;
        }
        while (!run.writerCancelled()) {
            auto entry = commandQueue_.takeHead();
            // The queue can be emptied by another thread after the count was read, so an empty
            // take is normal and leads back to the outer wait.
            if (!entry) break;
            logLine("while Command Queue: " + std::to_string(commandQueue_.count()));
            if (auto* command = std::get_if<std::shared_ptr<Command>>(&*entry); command && *command) {
                sendCommand(**command);
                // The next entry is looked at before it is taken: anything other than raw bytes
                // stays in the queue for its own turn.
                const auto next = commandQueue_.head();
                if ((*command)->commandType() == CommandTypeStreamBinary && next &&
                    std::holds_alternative<Bytes>(*next)) {
                    // The file bytes go straight behind their command, unframed.
                    if (auto raw = commandQueue_.takeHead()) session_.write(std::get<Bytes>(*raw));
                }
                // One command is outstanding at a time. The next entry is not touched until this
                // wait ends, which is how an answer is matched to its command type.
                waitForResponse((*command)->commandType(), run);
            } else if (auto* action = std::get_if<std::shared_ptr<Action>>(&*entry); action && *action) {
                performAction(**action);
            }
        }
    }
    // Runs on the write thread after its loop, whatever cancelled it, so a start-up or sale cut
    // short is still settled and reported.
    endWriteThread();
    logLine("Exiting write thread");
}

// The handlers read the message from these two fields rather than as an argument, so it must be
// stored before either process method is called.
void OrvikPinPad::takeMessage(PinPadMessage message) {
    readMessage_ = std::move(message.payload);
    readMessageType_ = message.type;
}

// Waits while no command is outstanding. It returns without a message when the pad is ready and
// work is queued, and writeData then goes on to drain the queue. A message that is not unsolicited
// has no command to belong to here, so it is only logged.
void OrvikPinPad::waitForMessage(PinPadSession::Run& run) {
    logLine("waitForMessage");
    auto message = run.awaitMessage([&] { return deviceCommsReady_ && commandQueue_.count() > 0; });
    if (!message) {
        logLine("Exiting waitForMessage");
        return;
    }
    takeMessage(std::move(*message));
    if (readMessageType_ == orvik_frame::kMessageTypeUnsolicited) {
        processUnsolicitedMessage();
    } else {
        logLine("Processing Response.");
    }
    run.release();
    logLine("Exiting waitForMessage");
}

// Holds the write thread until the command is settled: by a response, by a certain card status
// event, by a terminate request noticed on a wake, or by cancellation. Other unsolicited messages
// are handled on the way, and the wait goes on.
void OrvikPinPad::waitForResponse(std::int32_t commandType, PinPadSession::Run& run) {
    logLine("waitForResponse");
    // Taken before the first wait, so only later wakes count. If the count is 5 here, the
    // terminate flag is looked at when it reaches 6, then not again until 7. A command sent while
    // the flag is already set therefore still gets its wait, until new work arrives.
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
            // An empty result with the flag set gives up on the answer, so that the queued
            // terminate action can run. Without the flag, the loop condition checks for
            // cancellation again.
            if (terminating) break;
            continue;
        }
        takeMessage(std::move(*message));
        bool answered = false;
        if (readMessageType_ == orvik_frame::kMessageTypeResponse) {
            processResponseMessage(commandType);
            // A response ends the wait whatever its content; processResponseMessage judges it by
            // the type of the command that was sent.
            answered = true;
        } else if (readMessageType_ == orvik_frame::kMessageTypeUnsolicited &&
                   commandType == CommandTypeAbort) {
            // While an abort is outstanding, events are not passed to the handler, so they cannot
            // act on the dialogue being ended. The wait continues for the abort's own response.
            logLine("Abort interrupted by unsolicited message");
        } else if (readMessageType_ == orvik_frame::kMessageTypeUnsolicited &&
                   commandType == CommandTypeCardStatus && !readMessage_.empty() && readMessage_[0] == 0xE1) {
            // Finds the first byte inside the E1 template by skipping the tag and the length
            // bytes. With a one-byte length, after is 1 + 1 = 2. A negative count is taken as 0,
            // and a message too short to hold the byte gives 0, which does not end the wait.
            int lengthBytes = 0;
            TlvUtils::getLengthNumBytes(std::span(readMessage_).subspan(1), &lengthBytes);
            const std::size_t after = 1 + static_cast<std::size_t>(std::max(lengthBytes, 0));
            const std::uint8_t noted = after < readMessage_.size() ? readMessage_[after] : 0;
            // The byte was copied out first, so the decision below does not depend on what the
            // handler leaves in readMessage_.
            processUnsolicitedMessage();
            // For a card status command, an event whose template starts with 0x48 stands in for
            // the response. Other events are handled, but the wait goes on.
            answered = noted == 0x48;
        } else if (readMessageType_ == orvik_frame::kMessageTypeUnsolicited) {
            processUnsolicitedMessage();
        }
        run.release();
        if (answered) break;
    }
    logLine("Exiting waitForResponse");
}

void OrvikPinPad::sendCommand(const Command& command) { session_.write(command.getPacketData()); }

// Settles whatever the lost session left open, judged by the step the machine had reached. Idle
// and settled states need nothing, a start-up ends with its own error, and a sale is voided if the
// gateway approved it or else reported as failed. Where the host is told directly, the library is
// released first, so the callback finds it free.
void OrvikPinPad::endWriteThread() {
    const std::int32_t s = state();
    const OrvikStep step = stepOf(s);
    if (step == OrvikStep::Idle || step == OrvikStep::Settled) return;
    if (step == OrvikStep::Rebooting) {
        session_.releaseLibrary();
        pinpadDelegateInitialisationCompletedError(false, tilloraError(kErrorStartupLinkLost));
        return;
    }
    if (stepOf(s) == OrvikStep::StartUp) {
        session_.releaseLibrary();
        pinpadDelegateInitialisationCompletedError(false, tilloraError(kErrorStartupFailed));
        return;
    }
    // Held, not peeked at: the host's side may replace the answer meanwhile. A validation step belongs
    // to a start-up: an answer still held there is an earlier sale's, settled, and never voided here.
    const auto auth = step == OrvikStep::Validation ? nullptr : authResponse();
    // Set before the void and the report, so that the steps which follow know there is no pad to
    // show anything on.
    linkLost_ = true;
    if (auth && (auth->onlineResultCode() == kOnlineResultApproved ||
                 auth->onlineResultCode() == kOnlineResultPartiallyApproved)) {
        // The library stays busy while the void is on its way: no other job may start on a sale the
        // gateway still holds as approved. The sale's end at idle gives the state back.
        addError(kErrorPinPadLinkLost);
        // The sale was approved by the gateway but is about to be undone, so its outcome must no
        // longer count as approved.
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
        // Run directly instead of queued: the loop that drains the queue has already ended on this
        // thread, and a queued void would not be picked up.
        performAction(Action(ActionTypeOnlineVoid));
        session_.releaseLibrary();
        return;
    }
    session_.releaseLibrary();
    // No approval is held, so there is nothing to void. The host gets a null transaction with the
    // link error.
    delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr,
                                                                {tilloraError(kErrorPinPadLinkLost)});
}

// Fills the same fields as takeMessage but bypasses the session's mailbox, so it wakes nothing.
// The fields have no lock, so it must not be used while a write thread is handling messages.
void OrvikPinPad::setReadMessage(Bytes message, std::int64_t type) {
    readMessage_ = std::move(message);
    readMessageType_ = type;
}

// Returns null for the types that need data this call does not carry, such as file bytes, the
// clock or the card's track; those are built by their own functions. The caller must expect the
// null, though writeData skips a null command that gets queued. A missing text is taken as empty.
std::shared_ptr<Command> OrvikPinPad::getCommandTextShowIcons(std::int32_t type, const OptionalText& text,
                                                              bool showIcons) {
    if (type >= CommandTypeGetConfiguration && type <= CommandTypeDisplayText)
        logLine("Command to send: " + std::string(Command::name(type)));
    switch (type) {
        case CommandTypeResetDevice:
            // The flag is true in all but two states: the end of a configuration update and the
            // setting of the clock.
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

// The state decides P1: 0x01 when a configuration update or a P2PE import is writing files, 0x80
// when validation fetches a file and the configuration supports P2PE, 0x00 otherwise. The state is
// read once, so at most one of the two cases applies.
std::shared_ptr<Command> OrvikPinPad::getSelectFileCommand(std::string_view name) {
    const std::int32_t s = state();
    std::uint8_t p1 = 0x00;
    if (s == OrvikStateConfigUpdateRequired || s == OrvikStateP2PEImport) p1 = 0x01;
    if (s == OrvikStateConfigValidationGetFile && properties() && properties()->pciP2PESupported()) p1 = 0x80;
    return OrvikCommandBuilder::getSelectFileCommand(name, p1);
}

// Gathers what several builders share. The transaction's own currency wins over the configured
// one; with neither, the currency fields keep their defaults. The time is taken at each call, so
// every command carries the moment it was built.
OrvikTransactionFields OrvikPinPad::transactionFields() const {
    OrvikTransactionFields fields;
    fields.totalMinor = txn_.totalMinor();
    const auto currency = txn_.currencyOr(properties() ? properties()->currency() : nullptr);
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

// Transaction type 2 is the one treated as a refund here. The no-CVM option is passed on only for
// that type and only when the configuration allows it.
std::shared_ptr<Command> OrvikPinPad::getContinueTransactionCommandForTrm() {
    const auto config = properties();
    const bool noCvmRefund = transactionType() == 2 && config && config->noCvmRefundsSupported();
    return OrvikCommandBuilder::getContinueTransactionCommandForTrm(
        getTerminalCapabilitiesFromTerminalConfiguration(), noCvmRefund);
}

std::shared_ptr<Command> OrvikPinPad::getContinueTransactionCommand() {
    const auto auth = authResponse();
    // The online result is carried only right after online authorisation, when there is a real
    // result and the deciding entity is neither the acquirer nor the card acceptor. An approval
    // given by the acquirer, for example, leaves carry false.
    const bool carry = state() == OrvikStateOnlineAuthComplete && auth &&
                       auth->onlineResultCode() != kOnlineResultNone &&
                       auth->getAuthorisationEntity() != CEXAuthorisationEntityAcquirer &&
                       auth->getAuthorisationEntity() != CEXAuthorisationEntityCardAcceptor;
    // Without an authorisation response the builder gets result 0 and an empty tag list. The
    // response is held in auth throughout, so the result and the tags come from the same one even
    // if it is replaced meanwhile.
    return OrvikCommandBuilder::getContinueTransactionCommand(
        carry, auth ? auth->onlineResultCode() : 0,
        auth ? auth->getIccTags() : decltype(txn_.data().iccTags){});
}

// The time is read when the command is built, not when it is sent, so any wait in the queue shows
// up as a lag in the pad's clock.
std::shared_ptr<Command> OrvikPinPad::getSetSystemClockCommand() {
    return OrvikCommandBuilder::getSetSystemClockCommand(vplatform::wallClockNow());
}

std::shared_ptr<Command> OrvikPinPad::getOnlinePinCommand() {
    return OrvikCommandBuilder::getOnlinePinCommand(txn_.maskedStripeTrack2(), transactionFields());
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

// Only 0, 1 and 2 pass through. A configured 3 or -1 becomes 0, as does a missing configuration.
std::int64_t OrvikPinPad::parseCommonDebitMode() const {
    const auto config = properties();
    const std::int64_t mode = config ? config->USCommonDebitMode() : 0;
    return mode >= 0 && mode <= 2 ? mode : 0;
}

std::optional<Bytes> OrvikPinPad::getTerminalCapabilitiesFromTerminalConfiguration() const {
    const auto caps = TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(
        txn_.data().iccTags, properties());
    if (!caps) return std::nullopt;
    return TlvUtils::hexToBytes(*caps);
}

void OrvikPinPad::queueDisplay(std::string_view text, bool showIcons) {
    if (auto command = getCommandTextShowIcons(CommandTypeDisplayText, std::string(text), showIcons))
        queue(std::move(command));
}

std::string OrvikPinPad::idleText() const {
    const auto config = properties();
    return centreAlignDisplayText(config && config->merchantNameAddress()
                                      ? std::string_view(*config->merchantNameAddress())
                                      : std::string_view());
}

void OrvikPinPad::queueIdleText() {
    if (auto command = getCommandTextShowIcons(CommandTypeDisplayText, idleText(), true))
        addObjectToCommandQueueFromThread(std::move(command));
}

std::string OrvikPinPad::centreAlignDisplayText(std::string_view text) {
    return OrvikAnswers::centreAlignDisplayText(text);
}

// The timer holds only a weak reference, so an armed timer does not keep a discarded driver alive.
// The first callback checks that the driver is still idle; the second queues the text without that
// check.
void OrvikPinPad::setIdleMessageTimer(double seconds) {
    const std::weak_ptr<OrvikPinPad> weak = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    session_.idleSendMessageThread().arm(
        seconds,
        [weak] {
            if (auto self = weak.lock()) self->sendIdleMessageAfterDelay();
        },
        [weak] {
            if (auto self = weak.lock()) self->queueIdleText();
        });
}

// Built like the idle message timer, but what it queues is the action that closes the connection.
// The log shows whole seconds, so 12.7 appears as 12.
void OrvikPinPad::setCloseConnectionTimer(double seconds) {
    logLine("Set Close Connection Timer - " + std::to_string(static_cast<long>(seconds)) + " seconds");
    const std::weak_ptr<OrvikPinPad> weak = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    session_.idleCloseThread().arm(
        seconds,
        [weak] {
            if (auto self = weak.lock()) self->closeConnectionAfterDelay();
        },
        [weak] {
            if (auto self = weak.lock())
                self->addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeCloseConnection));
        });
}

// The state is checked again when the timer fires, because a sale may have begun since it was
// armed and the idle text would overwrite its prompts. The text is queued because only the write
// thread sends.
void OrvikPinPad::sendIdleMessageAfterDelay() {
    logLine("sendIdleMessageAfterDelay awake");
    if (state() != OrvikStateIdle) return;
    logLine("adding display idle mssage");
    queueIdleText();
}

// Like the idle text, the close is dropped if the driver is no longer idle, so a running sale does
// not lose its link to an old timer.
void OrvikPinPad::closeConnectionAfterDelay() {
    logLine("closeConnectionAfterDelay awake");
    if (state() != OrvikStateIdle) return;
    logLine("Adding close connection action");
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeCloseConnection));
}

void OrvikPinPad::cancelIdleTimer() { session_.idleSendMessageThread().cancel(); }

void OrvikPinPad::cancelCloseTimer() { session_.idleCloseThread().cancel(); }

std::map<std::string, std::string> OrvikPinPad::deviceSoftware() const { return files_.software(); }

std::vector<P2PEDeviceConfigurationFile> OrvikPinPad::deviceFiles() const { return files_.deviceFiles(); }

std::vector<std::string> OrvikPinPad::softwareFilesToUpdate() const { return files_.softwareFilesToUpdate(); }

std::vector<std::string> OrvikPinPad::configFilesToUpdate() const {
    return files_.configurationFilesToUpdate();
}

std::vector<std::string> OrvikPinPad::contactlessConfigFilesToUpdate() const {
    return files_.contactlessFilesToUpdate();
}

// This getter and the next two return copies made under the lock, so the caller holds no reference
// into strings the write thread may replace.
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

// The whole trace is copied under its lock, so a reader can go through it while the machine moves
// on.
std::vector<std::int32_t> OrvikPinPad::stateTrace() const {
    std::lock_guard lock(traceMutex_);
    return stateTrace_;
}

void OrvikPinPad::clearStateTrace() {
    std::lock_guard lock(traceMutex_);
    stateTrace_.clear();
}

// The pad's clock and the phone's time at that reading are shared by all drivers, which is why a
// common mutex guards them rather than one of this object's.
std::optional<std::chrono::system_clock::time_point> OrvikPinPad::pedClockTime() {
    std::lock_guard lock(clockMutex());
    return pedClock();
}

std::optional<std::chrono::system_clock::time_point> OrvikPinPad::deviceTimeAtPEDClockRequest() {
    std::lock_guard lock(clockMutex());
    return phoneClockAtRead();
}

// Accepts a sale only while idle; otherwise the host gets the busy error through the delegate, not
// as a return value. The request is built in a local, then moved into pending_ under the lock, and
// the action is queued last, so the write thread finds a complete request when it begins the
// transaction.
void OrvikPinPad::processTransactionReferenceTransactionTypeAmountTypeProperties(
    std::int64_t amount, const OptionalText& reference, std::int32_t transactionType, std::int64_t amountType,
    Properties snapshot) {
    if (state() != OrvikStateIdle) {
        delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr,
                                                                    {tilloraError(kErrorPinPadBusy)});
        return;
    }
    setProperties(snapshot);
    OrvikTransactionRequest pending;
    pending.vureDuduXml = VureDuduXml::initWithConfiguration(snapshot);
    pending.currency = snapshot ? snapshot->currency() : nullptr;
    startLocationUpdates();
    pending.amount = amount;
    pending.amountType = amountType;
    pending.reference = reference;
    pending.date = vplatform::wallClockNow();
    setTransactionType(transactionType);
    {
        std::lock_guard lock(callbackMutex_);
        pending_ = std::move(pending);
    }
    // Tags kept from an earlier sale are cleared before this one starts. A failure to do so does
    // not stop the sale.
    if (snapshot) {
        std::optional<vplatform::Error> ignored;
        snapshot->setLastTransactionICCTagsConfigurationError(std::nullopt, &ignored);
    }
    // Claimed before the action is queued, so the library is already marked as in a transaction
    // when the write thread picks the action up.
    session_.claimLibrary(TilloraStateTransaction);
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeStartTransaction));
}

// Follows the same path as a sale but hands over only a currency and an empty reference: no
// amount, no date and no gateway object. The transaction type is set to 0 so that an earlier
// refund's type does not remain.
void OrvikPinPad::getCardDetails(Properties snapshot) {
    if (state() != OrvikStateIdle) {
        delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
            std::nullopt, std::nullopt, std::nullopt, false, {tilloraError(kErrorCardDetailsBusy)});
        return;
    }
    setProperties(snapshot);
    OrvikTransactionRequest pending;
    pending.currency = snapshot ? snapshot->currency() : nullptr;
    pending.reference = std::string();
    setTransactionType(0);
    {
        std::lock_guard lock(callbackMutex_);
        pending_ = std::move(pending);
    }
    if (snapshot) {
        std::optional<vplatform::Error> ignored;
        snapshot->setLastTransactionICCTagsConfigurationError(std::nullopt, &ignored);
    }
    session_.claimLibrary(TilloraStateCardDetails);
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeGetCardDetails));
}

bool OrvikPinPad::displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime,
                                          Error* error) {
    if (state() != OrvikStateIdle) {
        vplatform::setError(error, tilloraError(kErrorPinPadOperationBusy));
        return false;
    }
    if (!text) {
        vplatform::setError(error, tilloraError(kErrorDisplayTextMissing));
        return false;
    }
    // Lines are counted as newlines plus one, so three newlines make four lines and pass, while
    // one more at the end makes five and is refused. The limit of 84 is in bytes, so a character
    // that takes several bytes in UTF-8 counts more than once.
    const auto lines = std::count(text->begin(), text->end(), '\n') + 1;
    if (lines > 4 || text->size() > 84) {
        vplatform::setError(error, tilloraError(kErrorDisplayTextTooLong));
        return false;
    }
    // Timers armed for an earlier text are stopped first; otherwise they could replace this text
    // too soon or close the link under it.
    cancelIdleTimer();
    cancelCloseTimer();
    if (auto command = OrvikCommandBuilder::getDisplayTextCommand(*text, true, false))
        addObjectToCommandQueueFromThread(std::move(command));
    // Without a time, or with 0, the text stays until something else replaces it. With 10, the
    // idle text returns after 10 seconds and the link closes after 310, which is 300 seconds
    // later.
    if (displayTime && *displayTime != 0) {
        setIdleMessageTimer(*displayTime);
        setCloseConnectionTimer(*displayTime + 300);
    }
    return true;
}

// Queues the idle action instead of touching the display itself. True means the work was queued,
// not that the pad has already changed.
bool OrvikPinPad::clearText(Error* error) {
    if (state() != OrvikStateIdle) {
        vplatform::setError(error, tilloraError(kErrorPinPadOperationBusy));
        return false;
    }
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeIdle));
    return true;
}

// Allowed outside idle, either when the checklist lets the merchant terminate, no offline request
// is stored and no termination is under way, or whenever an operator question is open. The call
// only marks and queues; the write thread ends the transaction.
bool OrvikPinPad::terminateTransaction(Error* error) {
    const std::int32_t s = state();
    const bool questionOpen = stepOf(s) == OrvikStep::OperatorQuestion;
    // Judged and marked under one lock, so that two terminate requests cannot both be taken.
    bool allowed = false;
    updateTransactionCheckList([&](TransactionCheckList& c) {
        allowed = s != OrvikStateIdle &&
                  ((c.merchantCanTerminate && !c.offlineRequestStored && !c.terminatingTransaction) ||
                   questionOpen);
        // Set before the question is released and the action queued, so the write thread sees the
        // flag as soon as either wakes it.
        if (allowed) c.terminatingTransaction = true;
    });
    if (!allowed) {
        vplatform::setError(error, tilloraError(kErrorPinPadOperationBusy));
        return false;
    }
    // An open question ends and its answer counts as NO.
    releaseOperatorQuestion();
    const std::weak_ptr<OrvikPinPad> weak = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    // The queued action also wakes waitForResponse, which then sees the flag, gives up on the
    // outstanding answer and lets the drain loop reach the terminate action. The weak reference
    // makes the posted job do nothing if the driver is gone by then.
    vplatform::GlobalQueue::shared()->post([weak] {
        if (auto self = weak.lock())
            self->addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeMerchantTerminate));
    });
    return true;
}

std::map<std::string, bool> OrvikPinPad::getP2peOutcomes() const { return files_.keyOutcomes(); }

}  // namespace vendamo
