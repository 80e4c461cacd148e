// The driver's link, its RX and TX threads, the send rule, the dispatch of the PIN pad's messages,
// the operations the engine and the host call, and the end of processing.
#include "tillora/pinpad-drivers/posmate21x.h"

#include <algorithm>
#include <cstdio>

#include "platform/core/ascii_case.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/semaphore.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// The completion tags a chip record keeps, under these names.
constexpr std::array<std::string_view, 19> kPosMateRecordTags{
    "0x9F26", "0x9F27", "0x9F10", "0x9F37", "0x9F36", "0x95",   "0x9A",   "0x9C",   "0x9F02", "0x5F2A",
    "0x82",   "0x9F1A", "0x9F34", "0x9F03", "0x9B",   "0x9F0D", "0x9F0E", "0x9F0F", "0x8A"};

}  // namespace

// The host may end the library from a report the write thread hands over, letting the driver go on
// that thread, which goes on with the driver after the handler.
std::shared_ptr<PosMate21x> PosMate21x::make() {
    auto* pad = new PosMate21x();
    return PinPadSession::ownedOffItsWriters(pad, pad->session_);
}

PosMate21x::~PosMate21x() {
    session_.closeLink();
    cancelRxTxThreads();
    session_.stop();
}

void PosMate21x::log(std::string_view text) const {
    vplatform::log(vplatform::LogLevel::Info, "PosMate", text);
}

// ---- process states ----

const PosMate21x::StateTable& PosMate21x::stateTable() {
    using Next = StateTable::Targets;
    static constexpr StateTable::Row kRows[] = {
        {kProcessNone, "none", ProcessStep::Rest, {}, Next{kProcessRunning}},
        // A handler completes the process or fails it; so do a failed send, the pad's terminate and a
        // lost link.
        {kProcessRunning, "running", ProcessStep::Process, {}, Next{kProcessFinished, kProcessFailed}},
        // The next process starts; a card transaction still sends its final answer, and fails when the
        // pad does not acknowledge it.
        {kProcessFinished, "finished", ProcessStep::Rest, {}, Next{kProcessRunning, kProcessFailed}},
        {kProcessFailed, "failed", ProcessStep::Rest, {}, Next{kProcessRunning}},
    };
    static constexpr StateTable kTable{
        kRows, {}, {Next{}, kProcessNone, Next{kProcessNone, kProcessFinished, kProcessFailed}}};
    static_assert(kTable.wellFormed() && kTable.size() == 4);
    return kTable;
}

bool PosMate21x::moveProcessTo(ProcessState to) {
    ProcessState from = processState_.load();
    do {
        if (from == to) return true;
        if (!stateTable().allows(from, to)) {
            // The numbers stay in the line: they are what the logs of the driver show.
            vplatform::log(vplatform::LogLevel::Warning, "PosMate",
                           "Process state change refused: " + std::to_string(from) + " " +
                               std::string(stateTable().row(from)->name) + " -> " + std::to_string(to) + " " +
                               std::string(stateTable().row(to)->name));
            return false;
        }
    } while (!processState_.compare_exchange_weak(from, to));
    return true;
}

bool PosMate21x::endRunningProcess(ProcessState to) {
    ProcessState running = kProcessRunning;
    return processState_.compare_exchange_strong(running, to);
}

void PosMate21x::addError(long code) {
    std::lock_guard lock(callbackMutex_);
    for (const auto& e : errors_)
        if (e.code == code) return;
    errors_.push_back(tilloraError(code));
}

ConcretePinPad::Errors PosMate21x::transactionErrors() const {
    std::lock_guard lock(callbackMutex_);
    return errors_;
}

bool PosMate21x::initWithConfigurationApplicationIdentifierDelegate(Properties configuration,
                                                                    const OptionalText& applicationIdentifier,
                                                                    std::weak_ptr<TilloraDelegate> delegate) {
    const bool taken = ConcretePinPad::initWithConfigurationApplicationIdentifierDelegate(
        std::move(configuration), applicationIdentifier, std::move(delegate));
    initialise_ = true;
    makeLink();
    return taken;
}

bool PosMate21x::initForCheckDelegate(Properties configuration, std::weak_ptr<PinPadCheckDelegate> delegate) {
    const bool taken = ConcretePinPad::initForCheckDelegate(std::move(configuration), std::move(delegate));
    initialise_ = false;
    makeLink();
    return taken;
}

void PosMate21x::makeLink() {
    const auto snapshot = properties();
    session_.makeLink(snapshot ? snapshot->pinpadName().value_or("") : std::string(),
                      std::static_pointer_cast<TLRBluetoothPortCommsDelegate>(self()));
}

// ---- open and close ----

void PosMate21x::open(std::weak_ptr<PinPadConnectionDelegate> delegate) {
    setPinPadConnectionDelegate(std::move(delegate));
    if (configurationCheckOnly())
        limitCheck(session_, "a PosMate PIN pad's acknowledgements and answers, in STX/ETX/LRC frames");
    session_.claimLibrary(TilloraStateOpeningPinPad);
    std::optional<vplatform::Error> error;
    if (!session_.openLink(&error)) {
        session_.releaseLibrary();
        // A check has no connection delegate: its own listener hears why it cannot start.
        if (configurationCheckOnly())
            pinPadCheckListenerConnectionCheckCompletedError(false, *error);
        else
            pinpadDelegateConnectedError(false, *error);
    }
}

void PosMate21x::close() {
    closeWithoutDelegateCall();
    pinpadDelegateDisconnected();
}

void PosMate21x::closeWithoutDelegateCall() { session_.closeLink(); }

bool PosMate21x::isConnected() { return session_.isConnected(); }

// ---- link events ----

void PosMate21x::connected() {
    log("PosMate PinPad connected");
    if (configurationCheckOnly()) {
        checkConfiguration();
        return;
    }
    initialise_ = true;
    pinpadDelegateConnectedError(true, std::nullopt);
    updatePinPadSoftware();
}

void PosMate21x::disconnected() {
    log("PosMate PinPad disconnected");
    bool failed = false;
    {
        // Failed only while it runs: a handler that finished the process a moment before keeps its
        // outcome. The error goes in under the lock the end of processing reads the errors with.
        std::lock_guard lock(callbackMutex_);
        failed = endRunningProcess(kProcessFailed);
        if (failed && std::none_of(errors_.begin(), errors_.end(),
                                   [](const auto& e) { return e.code == kErrorPinPadLinkLost; }))
            errors_.push_back(tilloraError(kErrorPinPadLinkLost));
    }
    if (failed) {
        // The library stays busy: the end of processing may still void an online approval.
        session_.markLinkLost();
        bool blockedInSignature = false;
        {
            std::lock_guard lock(callbackMutex_);
            if (waitingForSignatureCapture_) {
                // The TX thread stays in its wait (a late signature is refused) until the threads are
                // cancelled below, so the end of processing runs once, here.
                endedByDisconnection_ = true;
                blockedInSignature = true;
            }
        }
        if (blockedInSignature) endOfProcessing();
    } else if (processState_.load() == kProcessFinished && !isStandbyProcessType_.load() &&
               !endOfProcessingDone_.load()) {
        // The card transaction is complete; only the pad's ACK of the final answer is missing. The TX
        // thread, woken below, reports the outcome the transaction reached: nothing is voided and no
        // error is added, as the host takes any error for a failure although the gateway holds the
        // transaction as done.
        session_.markLinkLost();
    }
    cancelRxTxThreads();
    pinpadDelegateDisconnected();
}

// ---- threads ----

void PosMate21x::ControlByte::clear() {
    lock_.lock();
    byte_ = 0;
    lock_.unlockWithCondition(0);
}

void PosMate21x::ControlByte::record(std::uint8_t byte) {
    lock_.lock();
    byte_ = byte;
    lock_.unlockWithCondition(1);
}

std::optional<std::uint8_t> PosMate21x::ControlByte::takeUntil(vplatform::TimePoint deadline) {
    if (!lock_.lockWhenConditionUntil(1, deadline)) return std::nullopt;
    const std::uint8_t byte = byte_;
    byte_ = 0;
    lock_.unlockWithCondition(0);
    return byte;
}

void PosMate21x::ControlByte::wake() {
    lock_.lock();
    lock_.unlockWithCondition(1);
}

namespace {

// The read side of the link: frames acknowledged or refused at once, control bytes recorded for the
// write thread, each new message handed over; a repeated one (the pad missed our ACK) is dropped.
class PosMateRxFramer final : public PinPadFramer {
  public:
    PosMateRxFramer(std::shared_ptr<TLRBluetoothPortComms> link, std::function<void(std::uint8_t)> control)
        : link_(std::move(link)), control_(std::move(control)) {
        log("--------- RX Thread entered -------");
    }

    std::optional<vplatform::Duration> take(const vplatform::Bytes& bytes, const Deliver& deliver) override {
        reader_.append(bytes);
        for (;;) {
            const std::size_t before = reader_.buffered();
            const auto event = reader_.next();
            if (!event) break;
            if (!handle(*event, before, deliver)) return std::nullopt;
            logf("RX buffer size Remove:%zu new size:%zu", before - reader_.buffered(), reader_.buffered());
        }
        if (reader_.buffered() == 0) return timedRead_ = false, std::nullopt;
        log(reader_.lrcMissing() ? "ETX found LRC missing ...break" : "ETX not found ... break");
        log("incomplete message ...break");
        timedRead_ = true;
        return vplatform::secondsToDuration(PosMate21x::kPartialFrameRead);
    }
    void reading(bool limited) override { log(limited ? "rx timed blocked" : "rx blocked"); }
    void read(std::size_t count, bool limited) override {
        logf(limited ? "rx timed unblocked data size:%zu" : "rx unblocked data size:%zu", count);
    }
    void readTimedOut() override {
        log("Disabling timeout...");
        timedRead_ = false;
    }
    void finished() override { log("--------- RX Thread exited -------"); }

  private:
    static void log(std::string_view text) { vplatform::log(vplatform::LogLevel::Info, "PosMate", text); }
    template <class... Args>
    static void logf(const char* format, Args... args) {
        char line[160];
        std::snprintf(line, sizeof line, format, args...);
        log(line);
    }
    void send(std::uint8_t byte) {
        if (byte == kPosMateAck) log("Sending ACK");
        link_->writeLength(&byte, 1);
    }

    // NO once the read thread is cancelled.
    bool handle(const PosMateFrameReader::Event& event, std::size_t before, const Deliver& deliver) {
        using Kind = PosMateFrameReader::Event::Kind;
        switch (event.kind) {
            case Kind::Control:
                logf("RX PosMate Char found...%02X", event.control);
                control_(event.control);
                return true;
            case Kind::Purged:
                // The buffer can hold clear track data: only its size reaches the log.
                logf("Should not have data here ...RX buffer length:%zu", before);
                logf("data length to purge %zu ", event.count);
                return true;
            case Kind::Truncated:
                logf("Truncating...2nd STX detected before ETX at index: %zu ", event.count);
                return true;
            case Kind::BadFrame:
                log("RX data lrc invalid...send NAK");
                send(kPosMateNak);
                return true;
            case Kind::Frame:
                break;
        }
        send(kPosMateAck);
        const std::uint8_t id = posMateMessageIdentifier(event.text);
        const std::uint8_t seq = posMateSequenceNumber(event.text);
        logf("RX [mID: %d, seq: %d]", id, seq);
        if (id == lastId_ && seq == lastSeq_) return true;  // a repetition: acknowledged, dropped
        if (!deliver({0, vplatform::Bytes(event.text.begin(), event.text.end())})) return false;
        log("---------- RX message not empty -------------");
        lastId_ = id;
        lastSeq_ = seq;
        return true;
    }

    const std::shared_ptr<TLRBluetoothPortComms> link_;
    const std::function<void(std::uint8_t)> control_;
    PosMateFrameReader reader_;
    bool timedRead_ = false;
    std::uint8_t lastId_ = 0;
    std::uint8_t lastSeq_ = 0;
};

}  // namespace

void PosMate21x::cancelRxTxThreads() {
    session_.cancel();
    if (!configurationCheckOnly()) {
        std::lock_guard lock(callbackMutex_);
        waitingForSignatureCapture_ = false;
        waitingForIdVerification_ = false;
    }
    callbackCondition_.notify_all();
    controlByte_->wake();
    // Both threads leave on their own; the next start waits for them.
}

void PosMate21x::stopThreads() {
    cancelRxTxThreads();
    session_.stop();
}

void PosMate21x::startThreads() {
    stopThreads();
    {
        std::lock_guard lock(callbackMutex_);
        endedByDisconnection_ = false;
    }
    controlByte_->clear();
    endOfProcessingDone_ = false;
    const auto link = session_.link();
    if (!link) return;
    session_.start(std::make_unique<PosMateRxFramer>(
                       link, [control = controlByte_](std::uint8_t byte) { control->record(byte); }),
                   [this](PinPadSession::Run& run) { writePosMateData(run); });
}

bool PosMate21x::threadCancelled() const { return session_.writerCancelled(); }

void PosMate21x::sendMessage(const std::string& text) { session_.write(PosMateFrame::frame(text)); }

bool PosMate21x::sendWithRule(const std::string& text, bool packetOnly, const PinPadSession::Run& run,
                              bool* cancelled) {
    std::uint8_t last = 0;
    char line[96];
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        if (!packetOnly) {
            controlByte_->clear();
            sendMessage(text);
        }
        const auto deadline = vplatform::monotonicNow() + vplatform::secondsToDuration(kAckWait);
        ++ackWaits_;
        const auto control = controlByte_->takeUntil(deadline);
        const bool signalled = control.has_value();
        const std::uint8_t received = control.value_or(0);
        if (run.writerCancelled()) {
            log("--------- TX Thread signalled for exit -------");
            *cancelled = true;
            return false;
        }
        if (!signalled || received == 0) {
            std::snprintf(line, sizeof line, "TX - Not signalled from RX:%d", attempt);
            log(line);
            continue;
        }
        last = received;
        if (received == kPosMateAck) {
            std::snprintf(line, sizeof line, "TX - ACK for mID:%d seq:%d", posMateMessageIdentifier(text),
                          posMateSequenceNumber(text));
            log(line);
            return true;
        }
    }
    std::snprintf(line, sizeof line, "Process Terminated Required ACK but posMateCharater is:%02X", last);
    log(line);
    return false;
}

void PosMate21x::writePosMateData(PinPadSession::Run& run) {
    // Taken before the end of a process is reported: the host may drop its last reference to the
    // driver in that report, and this thread goes on using it. Declared first, so released last.
    std::shared_ptr<ConcretePinPad> keepAlive;
    // A process the link dropped in gives the library back by the time this thread leaves, even when a
    // handler busy at the drop ended it without an end of processing.
    struct LinkLossRelease {
        PosMate21x& pad;
        const PinPadSession::Run& run;
        ~LinkLossRelease() {
            if (run.linkLost()) pad.session_.releaseLibrary();
        }
    } linkLossRelease{*this, run};
    log("Starting RX thread");
    long pendingError = 0;
    std::string current = openingMessage(pendingError);
    std::string message;  // the last one taken: between file packets it is looked at again
    for (;;) {
        if (run.writerCancelled()) {
            // A link lost between two looks at the cancellation (after a handler, before the next send)
            // still ends the process it failed or the sale it completed, once.
            if (endDueOnCancellation(run)) {
                keepAlive = weak_from_this().lock();
                endOfProcessing();
            }
            break;
        }
        // Send phase. A card transaction sends its final answer even after a handler ended it.
        if (processState_.load() == kProcessRunning || !isStandbyProcessType_.load()) {
            bool cancelled = false;
            const bool packet = moreToSend_ || lastSent_;
            if (!sendWithRule(current, packet, run, &cancelled)) {
                if (cancelled) {
                    // A lost link cancels the threads after ending the process: its end is reported here.
                    if (endDueOnCancellation(run)) {
                        keepAlive = weak_from_this().lock();
                        endOfProcessing();
                    }
                    break;
                }
                moveProcessTo(kProcessFailed);
                addError(pendingError ? pendingError : kErrorNoAckToMessage);
                pendingError = 0;
            }
        }
        if (processState_.load() != kProcessRunning) {
            keepAlive = weak_from_this().lock();
            endOfProcessing();
            cancelRxTxThreads();
            break;
        }
        if (!moreToSend_) log("TX - Wait for msg from PosMate");
        // Between packets nothing is waited for: a new message, if one came, is taken, else the
        // response already handled is looked at again and stays where it is.
        auto taken = moreToSend_ ? run.awaitMessage([] { return true; }) : run.awaitMessage();
        if (run.writerCancelled() && processState_.load() != kProcessFailed) {
            log("--------- TX Thread exiting - signalled for exit -------");
            return;
        }
        if (processState_.load() == kProcessFailed) {
            keepAlive = weak_from_this().lock();
            endOfProcessing();
            if (taken) run.release();
            break;
        }
        if (taken) message.assign(taken->payload.begin(), taken->payload.end());
        char line[64];
        std::snprintf(line, sizeof line, "Processing msg id: %d, [seq:%d]", posMateMessageIdentifier(message),
                      posMateSequenceNumber(message));
        log(line);
        pendingError = 0;
        dispatch(message, current, pendingError);
        if (run.writerCancelled()) {
            // The link dropped while a handler was busy (a gateway call, an operator question): the
            // process it failed, or the sale it completed all the same, still ends here, once.
            if (endDueOnCancellation(run)) {
                keepAlive = weak_from_this().lock();
                endOfProcessing();
            }
            break;
        }
        if (taken) run.release();
        afterHandler(message);
    }
    if (run.writerCancelled()) log("--------- TX Thread exiting -------");
}

void PosMate21x::setAfterHandlerHookForTesting(AfterHandlerHook hook) {
    std::lock_guard lock(afterHandlerHookMutex_);
    afterHandlerHook_ = std::move(hook);
}

void PosMate21x::afterHandler(const std::string& message) const {
    AfterHandlerHook hook;
    {
        std::lock_guard lock(afterHandlerHookMutex_);
        hook = afterHandlerHook_;
    }
    if (hook) hook(message);
}

std::string PosMate21x::openingMessage(long& pendingError) {
    if (isStandbyProcessType_.load()) {
        log("Suspending PIN Pad");
        return PosMateMessages::getStandByMessage();
    }
    const auto snapshot = properties();
    if (initialise_.load()) {
        log("Starting thread with Level2 Init msg");
        log("Initialising PIN Pad");
        announcedCurrency_ = snapshot->currency();
        pendingError = kErrorNoAckToInitialisation;
        return PosMateMessages::getLevel2InitialisationMessage(*snapshot);
    }
    log("Starting Transaction with PIN Pad");
    pendingError = kErrorNoAckToStartProcess;
    return PosMateMessages::getStartProcessMessage(*snapshot);
}

bool PosMate21x::endDueOnCancellation(const PinPadSession::Run& run) const {
    const std::int32_t state = processState_.load();
    if (state == kProcessFailed) return true;
    // A card transaction that a handler finished before the link dropped: without its end the host
    // would never hear of a completed sale, and the library would stay busy.
    return state == kProcessFinished && run.linkLost() && !isStandbyProcessType_.load();
}

// What the TX thread answers to each message of the pad. A row's handler sets the next message to
// send (`current`) and the error its failure would mean, or leaves them as they are.
struct PosMate21x::Handler {
    PosMateMessageId id;
    std::string_view name;
    void (PosMate21x::*answer)(const std::string& message, std::string& current, long& pendingError);
};

const PosMate21x::Handler* PosMate21x::handlerFor(std::uint8_t id) {
    static constexpr Handler kHandlers[] = {
        {PosMateLevel2Initialisation, "Level2 initialisation", &PosMate21x::answerLevel2Initialisation},
        {PosMateStandBy, "standby", &PosMate21x::answerStandBy},
        {PosMateRestart, "restart", &PosMate21x::answerRestart},
        {PosMateInformation, "information", &PosMate21x::answerInformation},
        {PosMateTransactionAndApplicationData, "transaction and application data",
         &PosMate21x::answerTransactionAndApplicationData},
        {PosMateCheckExceptionFile, "check exception file", &PosMate21x::answerCheckExceptionFile},
        {PosMateCheckTransactionLog, "check transaction log", &PosMate21x::answerCheckTransactionLog},
        {PosMateReferralPerformed, "referral performed", &PosMate21x::answerReferralPerformed},
        {PosMateGoOnline, "go online", &PosMate21x::answerGoOnline},
        {PosMateCompleteTransaction, "complete transaction", &PosMate21x::answerCompleteTransaction},
        {PosMateTerminateTransaction, "terminate transaction", &PosMate21x::answerTerminateTransaction},
        {PosMateStatus, "status", &PosMate21x::answerStatus},
        {PosMateCashbackAmount, "cashback amount", &PosMate21x::answerCashbackAmount},
        {PosMateDccAmount, "currency conversion amount", &PosMate21x::answerDccAmount},
        {PosMateProcessSwipedCard, "process swiped card", &PosMate21x::answerProcessSwipedCard},
        {PosMateSwipedTransactionData, "swiped transaction data", &PosMate21x::answerSwipedTransactionData},
        {PosMateSignatureVerified, "signature verified", &PosMate21x::answerSignatureVerified},
        {PosMateInitiateFileDownload, "load file", &PosMate21x::processLoadFileResponse},
    };
    static_assert(
        [] {
            for (std::size_t i = 1; i < std::size(kHandlers); ++i)
                if (kHandlers[i - 1].id >= kHandlers[i].id || !kHandlers[i].answer) return false;
            return true;
        }(),
        "one row per message, in the order of their identifiers");
    for (const auto& row : kHandlers)
        if (row.id == id) return &row;
    return nullptr;
}

void PosMate21x::dispatch(const std::string& message, std::string& current, long& pendingError) {
    const std::uint8_t id = posMateMessageIdentifier(message);
    if (const auto* handler = handlerFor(id)) {
        (this->*handler->answer)(message, current, pendingError);
        return;
    }
    char line[80];
    std::snprintf(line, sizeof line, "TX Message identifier not expected. [Unprocessed MID - %d]", id);
    log(line);
}

void PosMate21x::answerLevel2Initialisation(const std::string& message, std::string& current,
                                            long& pendingError) {
    secureMode_ = PosMateMessages::level2SecureMode(message);
    initialise_ = false;
    log("Starting Transaction with PIN Pad");
    current = PosMateMessages::getStartProcessMessage(*properties());
    pendingError = kErrorNoAckToStartProcess;
}

void PosMate21x::answerStandBy(const std::string&, std::string& current, long&) {
    if (processType_.load() == kTypeChip || processType_.load() == kTypeSwipe) {
        // The pad has left the card dialogue on its own and will ask nothing more: the sale fails
        // here so that the host gets its outcome, an online approval is voided and the library is
        // freed. The TX thread ends the process once the threads are cancelled.
        log("Standby answer during a card transaction");
        failProcess(kErrorPinPadGeneralFailure);
        return;
    }
    current = PosMateMessages::getInformationMessage();
}

void PosMate21x::answerRestart(const std::string& message, std::string&, long&) {
    log("Restarting PIN Pad");
    finishProcess(PosMateMessages::getRestartResponse(message));
}

void PosMate21x::answerInformation(const std::string& message, std::string& current, long&) {
    if (!isStandbyProcessType_.load()) {
        // In a sale this answers the request sent after a standby answer before the card was read:
        // the pad has left the card dialogue. What the answer decides in maintenance (versions, file
        // downloads, a restart) has no place here; the sale fails and the host gets its outcome. The
        // TX thread ends the process once the threads are cancelled.
        log("Information answer during a card transaction");
        failProcess(kErrorPinPadGeneralFailure);
        return;
    }
    processInformationResponse(message, current);
}

void PosMate21x::answerTransactionAndApplicationData(const std::string& message, std::string& current,
                                                     long&) {
    log("Retrieving Chip Card Data");
    processType_ = kTypeChip;
    current = PosMateMessages::getTransactionAndApplicationDataMessage(
        message, *properties(), TilloraPropertiesImpl::init()->additionalConstraintChecksIcc(),
        authorisedAmount_, transactionType_, vplatform::wallClockNow());
}

void PosMate21x::answerCheckExceptionFile(const std::string& message, std::string& current, long&) {
    log("Checking Exception File");
    current = PosMateMessages::getCheckExceptionFileMessage(message);
}

void PosMate21x::answerCheckTransactionLog(const std::string& message, std::string& current, long&) {
    log("Checking Transaction Log");
    current = PosMateMessages::getCheckTransactionLogMessage(message);
}

void PosMate21x::answerReferralPerformed(const std::string& message, std::string& current, long&) {
    current = getReferralPerformedMessage(message);
}

void PosMate21x::answerGoOnline(const std::string& message, std::string& current, long&) {
    current = getGoOnlineMessage(message);
}

void PosMate21x::answerCompleteTransaction(const std::string& message, std::string& current, long&) {
    current = getCompleteTransactionMessage(message);
}

void PosMate21x::answerTerminateTransaction(const std::string& message, std::string& current, long&) {
    const auto t = PosMateMessages::getTerminateTransactionMessage(message);
    addError(t.errorCode);
    moveProcessTo(kProcessFailed);
    log(t.logText);
    current = t.answer;
}

void PosMate21x::answerStatus(const std::string& message, std::string& current, long&) {
    const auto s = PosMateMessages::getStatusMessage(message);
    log(s.logText);
    if (s.processUpdate) delegateProcessUpdated(*s.processUpdate);
    current = s.answer;
}

void PosMate21x::answerCashbackAmount(const std::string& message, std::string& current, long&) {
    log("Retrieving Cashback Amount");
    current = PosMateMessages::getCashbackAmountMessage(message);
}

void PosMate21x::answerDccAmount(const std::string& message, std::string& current, long&) {
    log("Retrieving Currency Data");
    current = PosMateMessages::getDccAmountMessage(message);
}

void PosMate21x::answerProcessSwipedCard(const std::string& message, std::string& current, long&) {
    current = getProcessSwipedCardMessage(message);
}

void PosMate21x::answerSwipedTransactionData(const std::string& message, std::string& current, long&) {
    log("Retrieving Swipe Card Data");
    processType_ = kTypeSwipe;
    current = PosMateMessages::getSwipedTransactionDataMessage(
        message, authorisedAmount_, TilloraPropertiesImpl::init()->additionalConstraintChecksSwipe());
}

void PosMate21x::answerSignatureVerified(const std::string& message, std::string& current, long&) {
    current = getSignatureVerifiedMessage(message);
}

void PosMate21x::finishProcess(bool succeeded) {
    // Only a running process ends here: one the lost link has failed meanwhile stays failed.
    endRunningProcess(succeeded ? kProcessFinished : kProcessFailed);
}

void PosMate21x::failProcess(long code) {
    addError(code);
    moveProcessTo(kProcessFailed);
    cancelRxTxThreads();
}

// ---- host operations ----

void PosMate21x::processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                                const OptionalText& reference,
                                                                                std::int32_t transactionType,
                                                                                std::int64_t amountType,
                                                                                Properties snapshot) {
    if (processState_.load() == kProcessRunning || (transactionType != 1 && transactionType != 2)) {
        delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr,
                                                                    {tilloraError(kErrorPinPadBusy)});
        return;
    }
    stopThreads();
    if (transactionType == 1) {
        startLocationUpdates();
    }
    setProperties(snapshot);
    setTransactionType(transactionType);
    vureDuduXml_ = VureDuduXml::initWithConfiguration(snapshot);
    const auto& currency = snapshot->currency();
    if (!announcedCurrency_ || !currency || announcedCurrency_->charCode() != currency->charCode())
        initialise_ = true;
    isStandbyProcessType_ = false;
    authorisationTags_.clear();
    encryptedPin_.reset();
    dukptKeySerialNumber_.reset();
    extendedProps_.clear();
    iccData_.clear();
    iccAID_.reset();
    applicationLabel_.reset();
    applicationPreferredName_.reset();
    codeTableIndex_.reset();
    track2_.reset();
    maskedTrack2_.reset();
    ksn_.reset();
    voidResponse_.reset();
    transactionLocation_.reset();
    completionTags_.clear();
    {
        std::lock_guard lock(callbackMutex_);
        signature_.reset();
        authResponse_.reset();
        errors_.clear();
    }
    resetTransactionCheckList();
    setAuthResponse(nullptr);
    authorisedAmount_ = amount;
    amountType_ = amountType;
    transactionType_ = transactionType;
    reference_ = reference;
    date_ = vplatform::wallClockNow();
    gratuityAmount_ = 0;
    cardChecks_ = -1;
    onlineResult_ = -1;
    iccTransactionResult_ = 0;
    iccCompletionAction_ = 0;
    pinVerified_ = signatureVerified_ = transactionApproved_ = transactionFinished_ = false;
    approvedOnline_ = false;
    transactionState_ = kTransactionStateUncommitted;
    processType_ = kTypeNone;
    moveProcessTo(kProcessRunning);
    snapshot->setLastCompletedTransactionDetails(nullptr);
    std::optional<vplatform::Error> ignored;
    snapshot->setLastTransactionICCTagsConfigurationError(std::nullopt, &ignored);
    session_.claimLibrary(TilloraStateTransaction);
    startThreads();
    log("RX TX threads created & started");
}

void PosMate21x::getCardDetails(Properties snapshot) {
    setProperties(std::move(snapshot));
    delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        std::nullopt, std::nullopt, std::nullopt, false, {tilloraError(kErrorPinPadOperationNotSupported)});
}

bool PosMate21x::signatureVerifiedOperatorPinError(bool, const OptionalText&, Error*) { return false; }
bool PosMate21x::voiceReferralAuthCodeOperatorPinError(bool, const OptionalText&, const OptionalText&,
                                                       Error*) {
    return false;
}
bool PosMate21x::forceAcceptanceOperatorPinError(bool, const OptionalText&, Error*) { return false; }
bool PosMate21x::continueDeferredAuthorizationOperatorPinError(bool, const OptionalText&, Error*) {
    return false;
}
bool PosMate21x::confirmPartialApprovalOperatorPinError(bool, const OptionalText&, Error*) { return false; }

bool PosMate21x::idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) {
    const auto snapshot = properties();
    std::unique_lock lock(callbackMutex_);
    if (!waitingForIdVerification_) return false;
    bool accepted = verified;
    if (verified && snapshot && snapshot->isOperatorPinRequiredForVerification()) {
        lock.unlock();
        Utils::validateOperatorPinMethodName(operatorPin, "idVerified");
        lock.lock();
        if (!waitingForIdVerification_) return false;
        if (operatorPin != snapshot->operatorPin()) {
            ++timesOperatorPinRetried_;
            if (timesOperatorPinRetried_ < snapshot->getOperatorPinForVerificationNumberOfRetries()) {
                // The pause is taken holding the lock, as a second answer must wait for it too.
                vplatform::Semaphore never;
                never.waitFor(vplatform::secondsToDuration(3.0));
                vplatform::setError(error, tilloraError(kErrorWrongOperatorPin));
                return false;
            }
            bool known = false;
            for (const auto& e : errors_) known = known || e.code == kErrorWrongOperatorPin;
            if (!known) errors_.push_back(tilloraError(kErrorWrongOperatorPin));
            accepted = false;
        }
    }
    idVerified_ = accepted;
    waitingForIdVerification_ = false;
    lock.unlock();
    callbackCondition_.notify_all();
    return true;
}

bool PosMate21x::setSignature(std::shared_ptr<Signature> signature) {
    std::unique_lock lock(callbackMutex_);
    if (!waitingForSignatureCapture_ || endedByDisconnection_) return false;
    waitingForSignatureCapture_ = false;
    signature_ = std::move(signature);
    lock.unlock();
    callbackCondition_.notify_all();
    return true;
}

std::shared_ptr<Signature> PosMate21x::getSignature() {
    std::lock_guard lock(callbackMutex_);
    return signature_;
}

bool PosMate21x::displayTextForTimeError(const OptionalText&, std::optional<double>, Error* error) {
    vplatform::setError(error, tilloraError(kErrorPinPadOperationNotSupported));
    return false;
}

bool PosMate21x::clearText(Error* error) {
    vplatform::setError(error, tilloraError(kErrorPinPadOperationNotSupported));
    return false;
}

bool PosMate21x::terminateTransaction(Error* error) {
    vplatform::setError(error, tilloraError(kErrorPinPadOperationNotSupported));
    return false;
}

std::shared_ptr<AuthResponse> PosMate21x::auth() const {
    std::lock_guard lock(callbackMutex_);
    return authResponse_;
}

void PosMate21x::setAuth(std::shared_ptr<AuthResponse> response) {
    {
        std::lock_guard lock(callbackMutex_);
        authResponse_ = response;
    }
    setAuthResponse(std::move(response));
}

void PosMate21x::addErrorsOf(const std::shared_ptr<AuthResponse>& response) {
    if (!response) return;
    for (const auto& e : response->errors()) addError(e.code);
}

// ---- end of processing ----

void PosMate21x::endOfProcessing() {
    if (endOfProcessingDone_.exchange(true)) return;
    const std::int32_t state = processState_.load();
    const std::int32_t type = processType_.load();
    const bool download = type == kTypeSoftware || type == kTypeConfiguration;
    const auto answer = auth();
    // A failed sale the gateway has answered may still need a void or a referral notice: the library
    // is given back once that is answered, so that no other job starts while it is on its way.
    const bool gatewayStepDue =
        state == kProcessFailed && !download && type != kTypeCheck && !transactionFinished_ && answer;
    if (!gatewayStepDue) session_.releaseLibrary();
    if (state == kProcessFailed) {
        if (download) {
            reportFailedDownload();
        } else {
            endFailedProcess(type, answer);
        }
        log("Process Terminated");
        return;
    }
    if (state == kProcessFinished) {
        endFinishedProcess(type);
        log("Process Complete");
        return;
    }
    log("Process exited abnormally");
}

void PosMate21x::reportFailedDownload() {
    long code = kErrorStartupFailed;
    bool flag = true;
    if (!getInformationCheckCarriedOut_) {
        close();
        code = kErrorStartupNoDeviceInformation;
        flag = false;
    } else if (!environmentMatch_) {
        close();
        code = kErrorStartupEnvironmentMismatch;
        flag = false;
    } else if (incompatiblePinPadSoftware_) {
        code = kErrorStartupSoftwareIncompatible;
    } else if (!isConnected()) {
        code = kErrorStartupLinkLost;
        flag = false;
    }
    pinpadDelegateInitialisationCompletedError(flag, tilloraError(code));
}

void PosMate21x::endFailedProcess(std::int32_t type, const std::shared_ptr<AuthResponse>& answer) {
    if (type == kTypeCheck) {
        // A failed check is told to the check listener rather than reported as a sale.
        pinPadCheckListenerConnectionCheckCompletedError(false, tilloraError(kErrorStartupFailed));
    } else if (transactionFinished_) {
        reportResult();
    } else if (answer) {
        voidOrReferFailedSale(*answer);
        session_.releaseLibrary();
        reportResult();
    } else if (!iccData_.empty()) {
        transactionApproved_ = false;
        transactionState_ = kTransactionStateVoid;
        reportResult();
    } else {
        delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, transactionErrors());
    }
}

void PosMate21x::voidOrReferFailedSale(const AuthResponse& answer) {
    transactionApproved_ = false;
    const std::int32_t code = answer.onlineResultCode();
    std::shared_ptr<AuthResponse> reply;
    if (approvedOnline_ || code == kOnlineResultApproved) {
        const bool swiped = iccData_.empty();
        if (swiped && ksn_ && !ksn_->empty()) {
            extendedProps_.push_back(std::make_shared<CEXExtendedProperty>("dukptproduct", "TR01"));
            extendedProps_.push_back(std::make_shared<CEXExtendedProperty>("dukptksn", *ksn_));
        }
        reply = vureDuduXml_->performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
            answer.vureDuduReference(), swiped ? authorisationTags_ : iccData_, extendedProps_, track2_);
        voidResponse_ = reply;
    } else if (code == kOnlineResultReferral) {
        reply = vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(
            answer, CEXVoiceReferralResultCode1, {});
    }
    if (reply)
        transactionState_ = reply->onlineResultCode() == kOnlineResultApproved
                                ? kTransactionStateVoid
                                : kTransactionStateUncommittedVoid;
}

void PosMate21x::endFinishedProcess(std::int32_t type) {
    switch (type) {
        case kTypeChip:
        case kTypeSwipe:
            reportResult();
            break;
        case kTypeSoftware:
        case kTypeConfiguration:
            pinpadDelegateRebootingDevice(true);
            break;
        case kTypeCheck:
            close();
            pinPadCheckListenerConnectionCheckCompletedError(true, std::nullopt);
            break;
        default:
            break;
    }
}

void PosMate21x::reportResult() {
    const auto snapshot = properties();
    const auto details = createTransactionDetails();
    snapshot->setLastCompletedTransactionDetails(details);
    if (processType_.load() == kTypeChip || (!auth() && !iccData_.empty())) {
        std::optional<vplatform::Error> ignored;
        snapshot->setLastTransactionICCTagsConfigurationError(details->iccTags(), &ignored);
    }
    const auto answer = auth();
    const auto hash = getCardHash();
    auto result = std::make_shared<StandaloneTransactionResult>(
        transactionApproved_ ? kTransactionResultApproved : kTransactionResultDeclined, transactionState_,
        answer ? answer->authCode() : std::nullopt, transactionType_ == 1 ? 0 : 1,
        answer ? answer->vureDuduReference() : std::nullopt, details->getFullMaskPan(),
        OptionalText(details->getTotalAmountMinor()), answer ? answer->amountApproved() : std::nullopt,
        details->dateTime(), TransactionUtils::getDateTimeUTC(answer),
        ReceiptData::getReceiptDataWithTransactionDetails(details),
        hash ? std::make_shared<const CCCardHash>(*hash) : nullptr, getCardReference(), snapshot->currency());
    delegateStandAloneTransactionCompletedTransactionErrorCodes(result, transactionErrors());
}

std::shared_ptr<TransactionDetails> PosMate21x::createTransactionDetails() {
    const auto snapshot = properties();
    const auto answer = auth();
    const auto take = [&](const OptionalText& (AuthResponse::*get)() const) -> OptionalText {
        return answer ? ((*answer).*get)() : std::nullopt;
    };
    const std::int32_t type = processType_.load();
    auto details = std::make_shared<TransactionDetails>(
        std::to_string(authorisedAmount_), snapshot->currency(), take(&AuthResponse::authCode),
        take(&RequestResponse::vureDuduReference), take(&AuthResponse::getPan),
        take(&AuthResponse::getIssueNumber), take(&AuthResponse::getCardScheme),
        TransactionUtils::getDateTimeLocalDate(answer, date_), gratuityAmount_, signatureVerified_, false,
        transactionLocation_, transactionApproved_ ? kTransactionResultApproved : kTransactionResultDeclined,
        transactionState_, type == kTypeChip ? 0 : 1, transactionType_ == 1 ? 0 : 1, std::nullopt);
    if (answer) details->setIsVoiceReferral(answer->onlineResultCode() == kOnlineResultReferral);
    details->setSignatureCompleted(transactionCheckList().signatureCompleted);
    if (type == kTypeSwipe) {
        details->setTerminalIdentifier(terminalIDTrack2_);
        return details;
    }
    if (type != kTypeChip) return details;
    details->setPinVerified(pinVerified_);
    VureDuduXml::IccTags kept;
    std::set<std::string> seen;
    for (const auto& tag : completionTags_) {
        if (!tag || !tag->tag()) continue;
        const std::string& name = *tag->tag();
        if (!seen.insert(name).second) continue;
        if (vplatform::asciiEqualsIgnoringCase(name, "0x5A")) {
            const std::string pan = TransactionUtils::stripFPaddingFromPan(tag->value().value_or(""));
            details->setIccPan(pan);
            kept.push_back(CEXIccTag::iccTagWithTagTypeValue(
                "0x5A", CEXIccTagValueTypeAsciiHex,
                pan.substr(pan.size() - std::min<std::size_t>(4, pan.size()))));
            continue;
        }
        if (vplatform::asciiEqualsIgnoringCase(name, "0x5F34")) {
            details->setIccIssueNumber(tag->value());
            continue;
        }
        for (const auto keptName : kPosMateRecordTags) {
            if (!vplatform::asciiEqualsIgnoringCase(name, keptName)) continue;
            kept.push_back(
                CEXIccTag::iccTagWithTagTypeValue(std::string(keptName), tag->type(), tag->value()));
            break;
        }
    }
    details->setApplicationIdentifier(iccAID_ ? OptionalText(vplatform::asciiUpper(*iccAID_)) : std::nullopt);
    details->setTerminalIdentifier(snapshot->getTerminalIdentifierAID(iccAID_));
    if (codeTableIndex_ == "01" && applicationPreferredName_ && !applicationPreferredName_->empty())
        details->setApplicationPreferredName(applicationPreferredName_);
    else if (applicationLabel_ && !applicationLabel_->empty())
        details->setApplicationPreferredName(applicationLabel_);
    details->setIccTags(std::move(kept));
    return details;
}

}  // namespace vendamo
