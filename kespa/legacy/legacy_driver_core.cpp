#include "kespa/legacy/legacy_driver_core.h"

#include <chrono>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "platform/runtime/clock.h"

namespace draviton {

namespace {
constexpr const char* kLegacySendAndDecode = "sendAndDecodeThread";
constexpr const char* kLegacyTimerThread = "timerThread";

double legacySeconds(vplatform::Duration d) { return std::chrono::duration<double>(d).count(); }
// The number and count a piece too short for its header stands for.
constexpr std::int32_t kLegacyLonePiece = -1000;
}  // namespace

// ---- Command history ---------------------------------------------------------------------------------

bool LegacyCommandHistory::endsWith(std::initializer_list<std::int64_t> ids, std::size_t skipped) const {
    if (ids_.size() < ids.size() + skipped) return false;
    std::size_t at = ids_.size() - skipped - ids.size();
    for (const std::int64_t id : ids)
        if (ids_[at++] != id) return false;
    return true;
}

// ---- Pieces ------------------------------------------------------------------------------------------

LegacyPieceStep legacyTakePiece(std::int32_t& counter, std::string& text, std::uint8_t id,
                                LegacyPieceRules rules, vplatform::ByteView payload) {
    // Without its header a piece carries nothing to place.
    const bool lone = payload.size() < 2;
    if (lone && !rules.lonePieceCompletes) return LegacyPieceStep::Ignored;
    const std::int32_t total = lone ? kLegacyLonePiece : payload[0];
    const std::int32_t number = lone ? kLegacyLonePiece : payload[1];
    if (number == counter) return LegacyPieceStep::Ignored;
    if (rules.guardCompleted && counter == -static_cast<std::int32_t>(id)) return LegacyPieceStep::Ignored;
    const bool restarts = number == 1 && rules.firstPieceRestarts;
    if (counter > 0 && number != counter + 1 && !restarts) return LegacyPieceStep::Ignored;
    // Only piece 1 starts an answer: any other would be joined to the text of an earlier one.
    if (counter <= 0 && number != 1 && !lone) return LegacyPieceStep::Ignored;
    counter = number;
    // A lone piece adds nothing: what the text still holds belongs to an earlier answer.
    if (number == 1 || lone) text.clear();
    if (!lone) ch3_hex::append(text, payload.subspan(2));
    if (number != total) return LegacyPieceStep::NeedMore;
    counter = -static_cast<std::int32_t>(id);
    return LegacyPieceStep::Complete;
}

LegacyPieceStep legacyTakePiece(std::int32_t& counter, std::string& text, std::uint8_t id,
                                bool guardCompleted, vplatform::ByteView payload) {
    return legacyTakePiece(counter, text, id, LegacyPieceRules{guardCompleted, false, true}, payload);
}

// ---- The core ----------------------------------------------------------------------------------------

LegacyDriverCore::LegacyDriverCore(const LegacyProtocolTable& table, Parts parts, InFlight inFlight)
    : table_(table), parts_(std::move(parts)), inFlight_(inFlight) {}

LegacyDriverCore::~LegacyDriverCore() { calls_.cancelAll(); }

std::shared_ptr<EmvDevice3_MainController> LegacyDriverCore::deviceController() const {
    return parts_.deviceController ? parts_.deviceController() : nullptr;
}

std::function<void()> LegacyDriverCore::whileAlive(std::function<void()> work) const {
    // The core lives inside its driver: holding the driver holds the core.
    return [life = hooks_, work = std::move(work)] {
        if (auto keep = life.lock()) work();
    };
}

std::shared_ptr<vplatform::RunLoop> LegacyDriverCore::decodeLoop() const {
    return parts_.channel ? parts_.channel->sendAndDecodeThread() : nullptr;
}

std::shared_ptr<vplatform::RunLoop> LegacyDriverCore::timerLoop() const {
    return parts_.channel ? parts_.channel->timerThread() : nullptr;
}

void LegacyDriverCore::onDecodeLoop(std::function<void()> work) {
    if (parts_.channel)
        parts_.channel->addToThreadThreadName(this, kLegacySendAndDecode, whileAlive(std::move(work)));
}

void LegacyDriverCore::onTimerLoop(std::function<void()> work) {
    if (parts_.channel)
        parts_.channel->addToThreadThreadName(this, kLegacyTimerThread, whileAlive(std::move(work)));
}

void LegacyDriverCore::schedule(std::string_view name, const std::shared_ptr<vplatform::RunLoop>& loop,
                                double seconds, std::function<void()> work) {
    calls_.schedule(name, loop, seconds, whileAlive(std::move(work)));
}

void LegacyDriverCore::setState(std::string_view callFrom, std::int32_t state) {
    if (auto controller = deviceController()) controller->updateControllerStateNewState(callFrom, state);
}

void LegacyDriverCore::setIdle(std::string_view callFrom) {
    setState(callFrom, EmvDevice3_MainControllerState_Idle);
}

// ---- Sending -----------------------------------------------------------------------------------------

bool LegacyDriverCore::admitsName(std::string_view name) {
    Lock lock(mutex_);
    if (idOf(name)) return true;
    inFlight_.name.clear();
    if (auto h = hooks_.lock())
        h->raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                      "EmvDevice3_GlobalEnum_ErrorType_CommError: Err_URCID_1");
    return false;
}

void LegacyDriverCore::send(std::string_view name, Bytes payload) {
    Lock lock(mutex_);
    const auto id = idOf(name);
    if (!id) return;
    inFlight_.name = std::string(name);
    inFlight_.id = *id;
    inFlight_.data = std::move(payload);
    GenerateCommandUsingTempDataWithIsResendStatus(false);
}

void LegacyDriverCore::GenerateCommandUsingTempDataWithIsResendStatus(bool isResend) {
    {
        Lock lock(mutex_);
        inFlight_.isJustSendAck = false;
    }
    onDecodeLoop([this, isResend] {
        const auto hooks = hooks_.lock();
        if (!hooks) return;
        double pause = 0;
        {
            Lock lock(mutex_);
            pause = hooks->sendPause(isResend);
        }
        schedule(isResend ? table_.resendCall : table_.sendCall, decodeLoop(), pause, [this, isResend] {
            Lock lock(mutex_);
            if (auto h = hooks_.lock()) h->transmit(isResend);
        });
    });
}

void LegacyDriverCore::GenerateAckWithDelay_NewThread(Bytes ack) {
    auto send = [this, ack = std::move(ack)] {
        Lock lock(mutex_);
        if (auto h = hooks_.lock()) h->transmitAck(ack);
    };
    if (table_.ackCall.empty()) {
        onDecodeLoop(std::move(send));
        return;
    }
    const auto hooks = hooks_.lock();
    schedule(table_.ackCall, decodeLoop(), hooks ? hooks->ackPause() : 0, std::move(send));
}

// ---- The command timer -------------------------------------------------------------------------------

std::int32_t LegacyDriverCore::resentCount() const {
    Lock lock(mutex_);
    return timer_.resentCount();
}

void LegacyDriverCore::armTimer(std::int32_t maxResendCount, double seconds) {
    Lock lock(mutex_);
    timer_.arm(vplatform::monotonicNow(), maxResendCount, vplatform::secondsToDuration(seconds));
    ++timerStartsQueued_;
    onTimerLoop([this] {
        // One hold of the lock: a stop sees either this start queued or its check scheduled.
        Lock inner(mutex_);
        --timerStartsQueued_;
        Timer_StartTimerWithMaxResendCount();
    });
}

bool LegacyDriverCore::armTimerForFirstSend(std::int32_t maxResendCount, double seconds) {
    Lock lock(mutex_);
    if (timer_.resentCount() > 0) return false;
    armTimer(maxResendCount, seconds);
    return true;
}

void LegacyDriverCore::Timer_StartTimerWithMaxResendCount() {
    Lock lock(mutex_);
    // Only the check lives on this thread: a send pending on the other one stays.
    timer_.resetResends();
    calls_.cancel(table_.checkCall);
    if (timer_.isArmed()) scheduleCheck(timer_.wait());
}

void LegacyDriverCore::scheduleCheck(vplatform::Duration after) {
    schedule(table_.checkCall, timerLoop(), legacySeconds(after), [this] { checkTimer(); });
}

void LegacyDriverCore::checkTimer() {
    Lock lock(mutex_);
    const LegacyCommandTimer::Check check = timer_.check(vplatform::monotonicNow());
    const auto hooks = hooks_.lock();
    if (!hooks) return;
    switch (check.verdict) {
        case LegacyCommandTimer::Verdict::Idle:
            return;
        case LegacyCommandTimer::Verdict::NotYet:
            scheduleCheck(check.recheckAfter);  // early: the check comes back when the wait is over
            return;
        case LegacyCommandTimer::Verdict::Resend:
            hooks->beforeResend(check.restartAudio);
            GenerateCommandUsingTempDataWithIsResendStatus(true);
            scheduleCheck(check.recheckAfter);
            return;
        case LegacyCommandTimer::Verdict::TimedOut:
            stopTimerInAllThread();
            hooks->timedOut();
            return;
    }
}

// The first send of a command is not the timer's: a reader frame that crosses a new command stops the
// old wait but leaves the new command going out (a reset still drops it).
void LegacyDriverCore::stopTimer() {
    Lock lock(mutex_);
    timer_.resetResends();
    calls_.cancel(table_.checkCall);
    calls_.cancel(table_.resendCall);
    for (const auto name : table_.stoppedWithTimer) calls_.cancel(name);
}

void LegacyDriverCore::stopTimerInAllThread() {
    // Cancelled here at once, and again on the timer thread after whatever start is still queued there:
    // an answer that overtakes its command's timer start must not leave that timer running. With no
    // start queued there is nothing to overtake, and the timer thread is not woken.
    Lock lock(mutex_);
    stopTimer();
    if (timerStartsQueued_ > 0) onTimerLoop([this] { stopTimer(); });
}

// ---- Resets and the channel ----------------------------------------------------------------------------

void LegacyDriverCore::resetCommand(std::string_view callFrom) {
    Lock lock(mutex_);
    calls_.cancelAll();
    stopTimerInAllThread();
    if (parts_.channel) parts_.channel->clearCommandHistory();
    setIdle(callFrom);
}

void LegacyDriverCore::takeOverChannel(std::weak_ptr<CH3_GenericChannelControllerDelegate> delegate) {
    if (!parts_.channel) return;
    parts_.channel->setDelegate(std::move(delegate));
    parts_.channel->setBBProjectCode(table_.projectCode);
    parts_.channel->setCmdSetDictForValidation(table_.commands->dictionary());
}

void LegacyDriverCore::releaseChannel() {
    if (parts_.channel) parts_.channel->setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate>());
}

LegacyCommandHistory LegacyDriverCore::history() const {
    std::vector<std::int64_t> ids;
    if (!parts_.channel) return LegacyCommandHistory(std::move(ids));
    const vplatform::Value entries = parts_.channel->commandHistory();
    ids.reserve(entries.size());
    for (const auto& e : entries) {
        const auto id = e.is_object() ? e.find("cCmdID") : e.end();
        ids.push_back(id != e.end() && id->is_number() ? id->get<std::int64_t>() : -1);
    }
    return LegacyCommandHistory(std::move(ids));
}

}  // namespace draviton
