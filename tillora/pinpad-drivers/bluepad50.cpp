// The driver's link, its two worker threads, the mailbox between them, the idle and close timers and
// the operations the engine and the host call.
#include "tillora/pinpad-drivers/bluepad50.h"

#include <charconv>

#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/store/device_info.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad-drivers/bluepad50_frame_reader.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// "9.3.1" -> 9: the first number of a dotted version, 0 when there is none.
int majorVersion(const std::string& version) {
    // from_chars stops at the first character that does not belong to the number. It leaves major
    // untouched when there is no number or one too large for an int, so the 0 set here is the
    // fallback.
    int major = 0;
    std::from_chars(version.data(), version.data() + version.size(), major);
    return major;
}

void logDriverLine(std::string_view text) {
    vplatform::log(vplatform::LogLevel::Info, "Bluepad50", "Bluepad50PinPad: " + std::string(text));
}

// The read side of the link: frames cut and checked, each message handed over whole.
class Bluepad50Framer final : public PinPadFramer {
  public:
    // One read may hold part of a frame or several frames, so the bytes are added to what the
    // reader already has and complete messages are drained in a loop. The loop ends early when
    // deliver returns false.
    std::optional<vplatform::Duration> take(const vplatform::Bytes& bytes, const Deliver& deliver) override {
        Bluepad50Utils::logMessageDataFromPINpad(bytes, true);
        reader_.append(bytes);
        while (auto message = reader_.next()) {
            if (!deliver({message->type, std::move(message->payload)})) break;
        }
        // discarded() is a running total, so the difference from the last report is logged. With 3
        // bytes reported and a total of 5 now, the line says 2.
        if (reader_.discarded() > reported_) {
            logDriverLine("Discarded " + std::to_string(reader_.discarded() - reported_) +
                          " bytes to resynchronise");
            reported_ = reader_.discarded();
        }
        return std::nullopt;
    }
    void finished() override { logDriverLine("Exiting read thread"); }

  private:
    Bluepad50FrameReader reader_;
    std::size_t reported_ = 0;
};

}  // namespace

std::shared_ptr<Bluepad50> Bluepad50::make() { return std::shared_ptr<Bluepad50>(new Bluepad50()); }

// The write thread's function captures a bare this, so the session is stopped here, before the
// members go. The destructor may itself run on that thread, when writeData drops the last
// reference; writeData then returns without touching a member.
Bluepad50::~Bluepad50() {
    session_.closeLink();
    closeThreads();
    session_.stop();
}

void Bluepad50::log(std::string_view text) const { logDriverLine(text); }

bool Bluepad50::initWithConfigurationApplicationIdentifierDelegate(Properties configuration,
                                                                   const OptionalText& applicationIdentifier,
                                                                   std::weak_ptr<TilloraDelegate> delegate) {
    // The base class takes the configuration first, because makeLink() reads the pad's name from
    // properties(). The link is made whatever the base class returns.
    const bool taken = ConcretePinPad::initWithConfigurationApplicationIdentifierDelegate(
        std::move(configuration), applicationIdentifier, std::move(delegate));
    makeLink();
    return taken;
}

bool Bluepad50::initForCheckDelegate(Properties configuration, std::weak_ptr<PinPadCheckDelegate> delegate) {
    const bool taken = ConcretePinPad::initForCheckDelegate(std::move(configuration), std::move(delegate));
    makeLink();
    return taken;
}

void Bluepad50::makeLink() {
    const auto snapshot = properties();
    // Without properties or a configured name, the link is made for an empty name.
    session_.makeLink(snapshot ? snapshot->pinpadName().value_or("") : std::string(),
                      std::static_pointer_cast<TLRBluetoothPortCommsDelegate>(self()));
}

// ---- open and close ----

void Bluepad50::open(std::weak_ptr<PinPadConnectionDelegate> delegate) {
    log("open");
    setPinPadConnectionDelegate(std::move(delegate));
    session_.claimLibrary(TilloraStateOpeningPinPad);
    const auto snapshot = properties();
    // A configuration check and a normal start use the same path but report to different
    // listeners, so each outcome below is sent by this flag.
    const bool check = configurationCheckOnly();
    if (check) limitCheck(session_, "a BluePad 50 PIN pad's answers, in CRC-16 checked frames");
    const auto report = [&](const vplatform::Error& error) {
        // The library is given back before the listener is told, since the listener may start its
        // next job from inside that call.
        session_.releaseLibrary();
        if (check)
            pinPadCheckListenerConnectionCheckCompletedError(false, error);
        else
            pinpadDelegateInitialisationCompletedError(false, error);
    };
    std::optional<vplatform::Error> error;
    // A file that is missing without an error is not a failure: the parser is then given an empty
    // view. Only a reported error ends the opening, and it does so before the link is touched.
    const auto prompts =
        snapshot->getDataFileCategoryError(TLRPromptIdentifier, FileCategoryConfiguration, &error);
    if (error) return report(*error);
    const auto language = snapshot->terminalLanguage().value_or("en");
    pinPadPrompts_.emplace(
        PinPadPromptsParser::parsePrompts(prompts ? vplatform::ByteView(*prompts) : vplatform::ByteView()),
        language);

    error.reset();
    // Only failure is reported from here. When the link opens, the start-up goes on in
    // connected().
    if (!session_.openLink(&error)) {
        session_.releaseLibrary();
        const auto failure = error.value_or(bluepad50ErrorForErrorCode(kErrorPinPadNotFound));
        if (check)
            pinPadCheckListenerConnectionCheckCompletedError(false, failure);
        else
            pinpadDelegateConnectedError(false, failure);
    }
}

void Bluepad50::close() {
    log("close");
    closeWithoutDelegateCall();
    pinpadDelegateDisconnected();
}

// Shared by close() and by callers that must not trigger the disconnected report. The threads are
// only told to end here, so the write thread may still run writeThreadExit() after this returns.
void Bluepad50::closeWithoutDelegateCall() {
    session_.closeLink();
    closeThreads();
    // An operator question outstanding has no one left to answer it.
    if (waitingOnCallback()) releaseOperatorQuestion();
}

bool Bluepad50::isConnected() { return linkConnected(); }

// ---- link events ----

void Bluepad50::connected() {
    log("connected");
    // On system versions 9.x the pad is given half a second before the first write.
    if (majorVersion(vplatform::DeviceInfo::sharedInstance().systemVersion()) == 9) {
        // A weak reference lets the driver be destroyed during the half second. The link may also
        // drop in that time, which is why startLink() tests it again.
        std::weak_ptr<Bluepad50> weak = weakSelf();
        vplatform::GlobalQueue::shared()->postAfter(vplatform::secondsToDuration(0.5), [weak] {
            if (auto driver = weak.lock()) driver->startLink();
        });
        return;
    }
    startLink();
}

void Bluepad50::startLink() {
    if (!linkConnected()) return;
    // A report of a link closed since starts nothing, nor takes the library from the next job.
    const bool check = configurationCheckOnly();
    if (!session_.claimLibraryOnOpenLink(check ? TilloraStatePinPadCheck : TilloraStateInitialisingPinPad))
        return;
    // Must come before anything is queued, as it empties the command queue. The configuration
    // check added at the end of this method would otherwise be lost, and the start-up would not go
    // on.
    initThreads();
    // A check hears nothing at this point, as its listener is told only of the completed check.
    if (!check) pinpadDelegateConnectedError(true, std::nullopt);
    addObjectToCommandQueueFromThread(std::make_shared<Bluepad50Action>(Bluepad50ActionCheckConfiguration));
}

void Bluepad50::disconnected() {
    log("disconnected");
    session_.cancel();
    // As on close: an operator question outstanding has no pad left to go on with.
    if (waitingOnCallback()) releaseOperatorQuestion();
    cancelTimers();
    pinpadDelegateDisconnected();
    // A check ends now, whether or not its start-up had begun (on system 9 it waits half a second).
    if (configurationCheckOnly())
        pinPadCheckListenerConnectionCheckCompletedError(false,
                                                         bluepad50ErrorForErrorCode(kErrorStartupLinkLost));
}

// ---- threads ----

void Bluepad50::initThreads() {
    // What an earlier pair still does on its way out ends before the queue is emptied.
    session_.stop();
    // Items left from an earlier link would otherwise be sent to the pad on the new one.
    commandQueue_.removeAllObjects();
    // A new framer is made for each run, so half a frame left by the previous link cannot be
    // joined to the first bytes of this one.
    session_.start(std::make_unique<Bluepad50Framer>(), [this](PinPadSession::Run& run) { writeData(run); });
}

// Only asks the threads to end. Code that needs them finished calls session_.stop(), as
// initThreads() and the destructor do.
void Bluepad50::closeThreads() {
    session_.cancel();
    session_.idleSendMessageThread().cancel();
    session_.idleCloseThread().cancel();
}

// Used when no command is outstanding. The wait ends on a message from the pad, a queued item or
// the loss of the link.
Bluepad50::WriteWork Bluepad50::awaitWork(PinPadSession::Run& run) {
    WriteWork work;
    // Messages from the pad come before queued work.
    if (auto message = run.awaitMessage([&] { return !linkConnected() || commandQueue_.count() > 0; })) {
        run.release();
        work.kind = WriteWork::Message;
        work.type = static_cast<int>(message->type);
        work.message = std::move(message->payload);
        return work;
    }
    // The queue is looked at before the link, so an item already queued is still handed over after
    // the link has gone. Stop comes once the queue is empty.
    if (auto item = commandQueue_.takeHead()) {
        work.kind = WriteWork::Item;
        work.item = std::move(*item);
    } else if (!linkConnected() || run.writerCancelled()) {
        work.kind = WriteWork::Stop;
    }
    return work;
}

// Used while a command's answer is outstanding. It does not look at the queue, and that is what
// keeps commands one at a time: the next item waits until this answer has come or is given up.
Bluepad50::WriteWork Bluepad50::awaitResponse(std::int32_t commandType, PinPadSession::Run& run) {
    WriteWork work;
    if (run.writerCancelled() || !linkConnected()) {
        work.kind = WriteWork::Stop;
        return work;
    }
    bool terminating = false;
    // Blocks until the answer, a loss of the link, or a terminate (which also wakes the wait).
    auto message = run.awaitMessage([&] {
        // The flag stays set once a terminate has begun, so the Abort has to be exempt; its own
        // wait would otherwise end at once.
        terminating = commandType != Abort && checklist().terminatingTransaction;
        return !linkConnected() || terminating;
    });
    // A message that has arrived wins over a terminate seen in the same wait.
    if (message) {
        run.release();
        work.kind = WriteWork::Message;
        work.type = static_cast<int>(message->type);
        work.message = std::move(message->payload);
    } else if (terminating) {
        // The command counts as answered: the terminate takes over. The Abort itself is waited
        // for, as its answer is what ends the transaction.
        work.kind = WriteWork::Answered;
    }
    // When the link was lost, the kind has not been set here. The next pass of writeData() comes
    // back to this method, finds the link down and gets Stop.
    return work;
}

// Carries out one piece of work and keeps awaiting in step: sending a command sets it, and its
// answer or a terminate clears it. While it is set, writeData() takes nothing from the queue.
void Bluepad50::handleWork(WriteWork& work, std::optional<std::int32_t>& awaiting) {
    switch (work.kind) {
        case WriteWork::Answered:
            // With nothing awaited, the next pass goes back to the queue, where
            // terminateTransaction() has its merchant terminate action placed.
            awaiting.reset();
            return;
        case WriteWork::Message:
            // An unsolicited message does not clear awaiting, so the command in progress goes on
            // waiting for its own answer.
            if (work.type == Bluepad50Message::kUnsolicited) {
                if (awaiting && *awaiting == Abort)
                    log("Abort interrupted by unsolicited message");
                else
                    processUnsolicitedMessage(work.message);
            } else if (awaiting) {
                // Copied out because the reset on the next line destroys the value.
                const auto commandType = *awaiting;
                awaiting.reset();
                processResponseMessage(commandType, work.message);
            } else {
                // An answer can arrive after its command was counted as answered by a terminate.
                // With no command to match it to, it is not processed.
                log("Dropped a response no command waits for");
            }
            return;
        case WriteWork::Item:
            if (const auto* command = dynamic_cast<const Bluepad50Command*>(work.item.get())) {
                sendCommand(*command);
                log("waitForResponse");
                // Set only after the command has been sent. An action leaves awaiting alone, since
                // it is not itself something the pad answers.
                awaiting = command->commandType();
            } else if (const auto* action = dynamic_cast<const Bluepad50Action*>(work.item.get())) {
                performAction(action->actionType());
            }
            return;
        case WriteWork::Nothing:
        case WriteWork::Stop:
            return;
    }
}

// The write thread's loop: it waits for one piece of work, handles it and starts again until it is
// cancelled or gets Stop. Both commands and actions run here, so they do not overlap one another.
void Bluepad50::writeData(PinPadSession::Run& run) {
    // Handling a message or an item may report to the host, and the host may let go of the engine,
    // and with it this driver, in that report. Handling therefore holds the driver; when the
    // reference it held was the last, the driver is gone and this thread touches nothing more.
    const std::weak_ptr<Bluepad50> weak = weakSelf();
    std::optional<std::int32_t> awaiting;  // the command whose answer is outstanding
    while (!run.writerCancelled()) {
        auto work = awaiting ? awaitResponse(*awaiting, run) : awaitWork(run);
        if (work.kind == WriteWork::Stop) break;
        if (work.kind == WriteWork::Nothing) continue;
        {
            // The strong reference covers the handling alone. Held during the wait as well, it
            // would keep a driver that the host has let go of alive for as long as the pad stays
            // silent.
            const auto keepAlive = weak.lock();
            if (!keepAlive) return;
            handleWork(work, awaiting);
        }
        // Tested outside the block above, once keepAlive has been dropped. If that was the last
        // reference, even the exit handling below must not run, because it uses members.
        if (weak.expired()) return;
    }
    const auto keepAlive = weak.lock();
    if (!keepAlive) return;
    writeThreadExit();
    log("Exiting write thread");
}

// Settles whatever the end of the link has cut short. A start-up is reported as failed, an
// approved payment is voided, and another unfinished transaction is reported without a result.
void Bluepad50::writeThreadExit() {
    // After an orderly close the write thread ends late, when the library may be busy with the next job
    // (an update started right after a check): only what this driver still holds is given back.
    session_.releaseLibrary();
    // Read once, so that the tests below all judge the same state.
    const std::int32_t s = state_.load();
    if (stepOf(s) == Bluepad50Step::StartUp) {
        if (configurationCheckOnly())
            pinPadCheckListenerConnectionCheckCompletedError(
                false, bluepad50ErrorForErrorCode(kErrorStartupLinkLost));
        else
            pinpadDelegateInitialisationCompletedError(false,
                                                       bluepad50ErrorForErrorCode(kErrorStartupLinkLost));
        return;
    }
    // In these two steps no outcome is owed to the host, so the thread ends quietly.
    if (stepOf(s) == Bluepad50Step::Idle || stepOf(s) == Bluepad50Step::Settled) return;
    const auto answer = auth();
    // The payment was approved online, fully or in part, but the pad was lost before the
    // transaction ended. The approval is taken back with an online void rather than left standing.
    if (answer && (answer->onlineResultCode() == kOnlineResultApproved ||
                   answer->onlineResultCode() == kOnlineResultPartiallyApproved)) {
        addError(kErrorPinPadLinkLost);
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
        // Called directly instead of being queued, because this thread is the one that empties the
        // queue and its loop has already ended.
        performAction(Bluepad50ActionOnlineVoid);
        return;
    }
    // Keeps the host from getting a second result for the same transaction. The flag is set before
    // the call, so it already holds while the host is handling the report.
    if (resultReported_) return;
    resultReported_ = true;
    addError(kErrorPinPadLinkLost);
    delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, transactionErrors());
}

void Bluepad50::sendCommand(const Bluepad50Command& command) {
    const auto packet = command.getPacketData();
    Bluepad50Utils::logMessageDataFromPINpad(packet, false);
    session_.write(packet);
}

void Bluepad50::addObjectToCommandQueueFromThread(std::shared_ptr<Bluepad50Operation> item) {
    commandQueue_.addObject(std::move(item));
}

// ---- timers ----

std::shared_ptr<Bluepad50Operation> Bluepad50::idleText() const {
    const auto snapshot = properties();
    const auto lines = Bluepad50Utils::centreAlignDisplayText(snapshot->merchantNameAddress().value_or(""));
    // Before the prompts have been parsed, code table "0" is used.
    const std::string table = pinPadPrompts_ ? pinPadPrompts_->getCodeTable(TLRPromptCodeTable) : "0";
    return std::make_shared<Bluepad50Command>(
        Bluepad50Commands::getDisplayTextCommandCodeTable(lines, table));
}

// Called with the state the driver came from. After a completed or terminated transaction the idle
// text waits for kIdleTextDelay; from another state it is queued at once. The timer that closes
// the connection is armed in both cases.
void Bluepad50::setUpIdleThreads(std::int32_t previousState) {
    std::weak_ptr<Bluepad50> weak = weakSelf();
    if (previousState == Bluepad50StateComplete || previousState == Bluepad50StateTerminate) {
        // The first callback goes through sendIdleMessageAfterDelay(), which tests the link and
        // the state again. The second queues the text without those tests. Both hold the driver
        // weakly, so an armed timer does not keep it alive.
        session_.idleSendMessageThread().arm(
            kIdleTextDelay,
            [weak] {
                if (auto driver = weak.lock()) driver->sendIdleMessageAfterDelay();
            },
            [weak] {
                if (auto driver = weak.lock()) driver->addObjectToCommandQueueFromThread(driver->idleText());
            });
    } else {
        commandQueue_.addObject(idleText());
    }
    const auto close = [weak] {
        if (auto driver = weak.lock())
            driver->addObjectToCommandQueueFromThread(
                std::make_shared<Bluepad50Action>(Bluepad50ActionCloseConnection));
    };
    session_.idleCloseThread().arm(
        kCloseConnectionDelay,
        [weak] {
            if (auto driver = weak.lock()) driver->closeConnectionAfterDelay();
        },
        close);
}

void Bluepad50::sendIdleMessageAfterDelay() {
    log("sendIdleMessageAfterDelay awake");
    // A transaction may have begun or the link may have gone during the delay. Without this test
    // the merchant's text could be shown in the middle of a payment.
    if (!linkConnected() || state() != Bluepad50StateIdle) return;
    log("adding display idle message");
    addObjectToCommandQueueFromThread(idleText());
}

void Bluepad50::closeConnectionAfterDelay() {
    log("closeConnectionAfterDelay awake");
    // Idle is tested again for the same reason: closing now would cut off a transaction begun
    // during the delay.
    if (!linkConnected() || state() != Bluepad50StateIdle) return;
    log("Adding close connection action");
    // The close goes through the queue, so it runs on the write thread behind the work already
    // waiting there.
    addObjectToCommandQueueFromThread(std::make_shared<Bluepad50Action>(Bluepad50ActionCloseConnection));
}

void Bluepad50::cancelTimers() {
    session_.idleSendMessageThread().cancelDelay();
    session_.idleCloseThread().cancelDelay();
}

// ---- host operations ----

void Bluepad50::processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                               const OptionalText& reference,
                                                                               std::int32_t transactionType,
                                                                               std::int64_t amountType,
                                                                               Properties snapshot) {
    // A new transaction is accepted only from idle. Otherwise the caller is told through the
    // completion callback, with no result and the busy error, and the stored request stays as it
    // was.
    if (state_.load() != Bluepad50StateIdle) {
        delegateStandAloneTransactionCompletedTransactionErrorCodes(
            nullptr, {bluepad50ErrorForErrorCode(kErrorPinPadBusy)});
        return;
    }
    setProperties(snapshot);
    setTransactionType(transactionType);
    {
        std::lock_guard lock(requestMutex_);
        // The request is complete before the begin action is queued at the end, so the write
        // thread cannot start on a half-filled one.
        request_ = Request{amount, amountType, reference, transactionType};
    }
    startLocationUpdates();
    std::optional<vplatform::Error> ignored;
    // Clears the tags left by the previous transaction, so they cannot be taken for this one's. A
    // failure to do so does not stop the payment.
    snapshot->setLastTransactionICCTagsConfigurationError(std::nullopt, &ignored);
    session_.claimLibrary(TilloraStateTransaction);
    addObjectToCommandQueueFromThread(std::make_shared<Bluepad50Action>(Bluepad50ActionBeginTransaction));
}

// Reading a card outside a transaction is not supported here. The properties are still taken over,
// and the refusal arrives through the callback.
void Bluepad50::getCardDetails(Properties snapshot) {
    setProperties(std::move(snapshot));
    delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        std::nullopt, std::nullopt, std::nullopt, false,
        {bluepad50ErrorForErrorCode(kErrorPinPadOperationNotSupported)});
}

bool Bluepad50::signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                  Error* error) {
    return answerSignatureQuestion(
        verified, operatorPin, [this](bool outcome) { signatureVerified_ = outcome; }, error);
}

bool Bluepad50::voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                      const OptionalText& operatorPin, Error* error) {
    // The code is checked only for an approval given while a question is open and no terminate is
    // under way. A refusal needs no code.
    if (approved && waitingOnCallback() && !checklist().terminatingTransaction)
        Utils::validateAuthCode(authCode);
    // The lambda stores the code only when the outcome is an approval and there is a response to
    // put it in. It captures authCode by value, so it does not depend on the caller's string.
    return answerOperatorQuestion(
        approved, operatorPin, "voiceReferral",
        [this, authCode](bool outcome) {
            voiceReferralApproved_ = outcome;
            if (outcome && authResponse_) authResponse_->setAuthCode(authCode);
        },
        error);
}

bool Bluepad50::idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) {
    return answerOperatorQuestion(
        verified, operatorPin, "idVerified", [this](bool outcome) { idVerifiedAnswer_ = outcome; }, error);
}

bool Bluepad50::confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                       Error* error) {
    return answerOperatorQuestion(
        confirm, operatorPin, "confirmPartialApproval",
        [this](bool outcome) { partialApprovalConfirmed_ = outcome; }, error);
}

// Both of these return false for every input and leave error untouched.
bool Bluepad50::forceAcceptanceOperatorPinError(bool, const OptionalText&, Error*) { return false; }
bool Bluepad50::continueDeferredAuthorizationOperatorPinError(bool, const OptionalText&, Error*) {
    return false;
}

// A signature is taken only while an operator question is open, and the first one stays: a second
// call returns false and changes nothing.
bool Bluepad50::setSignature(std::shared_ptr<Signature> signature) {
    if (!waitingOnCallback()) return false;
    std::lock_guard lock(callbackMutex_);
    if (signature_) return false;
    signature_ = std::move(signature);
    return true;
}

std::shared_ptr<Signature> Bluepad50::getSignature() {
    std::lock_guard lock(callbackMutex_);
    return signature_;
}

// Refused with an error and without touching the queue, so a host cannot put its own text on the
// pad through this driver.
bool Bluepad50::displayTextForTimeError(const OptionalText&, std::optional<double>, Error* error) {
    vplatform::setError(error, bluepad50ErrorForErrorCode(kErrorPinPadOperationNotSupported));
    return false;
}

bool Bluepad50::clearText(Error* error) {
    vplatform::setError(error, bluepad50ErrorForErrorCode(kErrorPinPadOperationNotSupported));
    return false;
}

bool Bluepad50::terminateTransaction(Error* error) {
    const std::int32_t s = state_.load();
    // An open operator question can be ended by a terminate even when the checklist does not allow
    // one or already has one under way.
    const bool questionState = stepOf(s) == Bluepad50Step::OperatorQuestion;
    bool allowed = false;
    // The test and the setting of the flag are done in one update of the checklist, so no other
    // step comes between them here. From idle, allowed stays false and the caller gets the busy
    // error.
    updateTransactionCheckList([&](TransactionCheckList& c) {
        allowed = s != Bluepad50StateIdle &&
                  ((c.merchantCanTerminate && !c.terminatingTransaction) || questionState);
        if (allowed) c.terminatingTransaction = true;
    });
    if (!allowed) {
        vplatform::setError(error, bluepad50ErrorForErrorCode(kErrorPinPadOperationBusy));
        return false;
    }
    // Lets go of whoever is waiting for the operator's answer. It comes after the flag is set, so
    // the released side can already see that a terminate is under way.
    releaseOperatorQuestion();
    std::weak_ptr<Bluepad50> weak = weakSelf();
    // The action only reaches the queue here. A write thread waiting for an answer does not look
    // there, so it also needs the wake below: it then sees the flag, counts its command as
    // answered and goes on to take this action.
    vplatform::GlobalQueue::shared()->post([weak] {
        if (auto driver = weak.lock())
            driver->addObjectToCommandQueueFromThread(
                std::make_shared<Bluepad50Action>(Bluepad50ActionMerchantTerminate));
    });
    // A response wait blocked on the pad sees the terminate at once.
    session_.wake();
    return true;
}

// ---- helpers ----

void Bluepad50::addError(long code) {
    // Each code is kept once, so a link loss noted in two places appears a single time in the
    // result.
    for (const auto& e : transactionErrors())
        if (e.code == code) return;
    addTransactionError(bluepad50ErrorForErrorCode(code));
}

// Returns a shared pointer taken under the lock, so the caller's response stays alive if setAuth()
// replaces it meanwhile.
std::shared_ptr<AuthResponse> Bluepad50::auth() const {
    std::lock_guard lock(callbackMutex_);
    return authResponse_;
}

void Bluepad50::setAuth(std::shared_ptr<AuthResponse> response) {
    {
        std::lock_guard lock(callbackMutex_);
        // Copied rather than moved, because the pointer is still needed for the base class below.
        // That call is made after the lock has been released.
        authResponse_ = response;
    }
    setAuthResponse(std::move(response));
}

std::int32_t Bluepad50::onlineResult() const {
    const auto a = auth();
    // Having no response yet reads as kOnlineResultNone, so callers need no null test of their
    // own.
    return a ? a->onlineResultCode() : kOnlineResultNone;
}

std::shared_ptr<CurrencyImpl> Bluepad50::currency() const {
    const auto snapshot = properties();
    return snapshot ? snapshot->currency() : nullptr;
}

}  // namespace vendamo
