/*
 * Sends reader commands over the audio jack, classic Bluetooth or Bluetooth LE, and turns what
 * comes back into delegate callbacks. A send builds its frame in the command builder, hands it to
 * the tone generator or a link, and then reports the Sent state. Received bytes pass through the
 * validator, whose reports are collected under its lock and delivered after the lock is let go;
 * Bluetooth chunks are first queued on the send-and-decode loop and, where the project needs it,
 * joined into frames. The project code picks the profile that steers these paths. An instance
 * needs start() after construction, and a released one comes back to life when a live delegate is
 * set.
 */
#include "kespa/channel/ch3_generic_channel_controller.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/audio/ch3_ae_audio_player_and_recorder.h"
#include "kespa/channel/audio/ch3_ae_command_generator.h"
#include "kespa/channel/audio/ch3_ae_decoder_controller.h"
#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_byte_stuffing.h"
#include "kespa/channel/codec/ch3_command_format_builder.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_track_data_decoder.h"
#include "kespa/channel/codec/ch3_validate_signal_result.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

constexpr const char* kChannelControllerTag = "CH3_GenericChannelController";
// These two names are lookup keys as well as thread names: addToThreadThreadName compares its
// argument with them to choose the loop.
constexpr const char* kSendAndDecodeThread = "sendAndDecodeThread";
constexpr const char* kTimerThread = "timerThread";
constexpr const char* kSentPrefix = "\xF0\x9F\x94\xB5Sent >>> ";  // blue circle

void logChannelLine(std::string_view line) {
    vplatform::log(vplatform::LogLevel::Info, kChannelControllerTag, line);
}

// The old OroPad start-up answer, recognised anywhere in a Bluetooth chunk. Searched as bytes, so that
// a match never straddles two bytes as a search in the hex text could.
bool containsStartUpAnswer(std::span<const std::uint8_t> bytes) {
    // The match needs the ten answer bytes inside this one chunk. An answer split over two chunks
    // is not recognised here and takes the ordinary receive path. An empty chunk gives false,
    // because the search then returns the end.
    return std::search(bytes.begin(), bytes.end(), std::begin(CH3_OroPadStartUpAnswerFrame),
                       std::end(CH3_OroPadStartUpAnswerFrame)) != bytes.end();
}

const CH3_ProjectProfile& profileOf(std::int32_t code) { return CH3_ProjectProfile::of(code); }

// Whatever is not Stuffed becomes C11, None included, so a caller has to sort out None before it
// comes here. Both Bluetooth receive handlers do that, and the two direct entry points pass a
// fixed mode.
CH3_BtFrameReassembler::Mode reassemblerModeOf(CH3_BtReassembly mode) {
    return mode == CH3_BtReassembly::Stuffed ? CH3_BtFrameReassembler::Mode::Stuffed
                                             : CH3_BtFrameReassembler::Mode::C11;
}

CH3_AE_AudioController& audioController() { return CH3_AE_AudioController::sharedController(); }

// The rates of the two audio decoders for the families that use both.
constexpr double kDecoderRate1 = 7350.0;
// A default: projects with DualWithOption rates may replace it through the decoderDataRate2
// option. The first rate has no such option.
constexpr double kDecoderRate2 = 4000.0;

std::mutex gSharedChannelControllerMutex;
// The pointer lives on the heap and is not deleted at exit, so the controller and its threads are
// not torn down among the static destructors, when other globals may already be gone. Callers hold
// gSharedChannelControllerMutex while they use the returned reference.
std::shared_ptr<CH3_GenericChannelController>& gSharedChannelController() {
    static auto* made = new std::shared_ptr<CH3_GenericChannelController>;
    return *made;
}

}  // namespace

// What the validator reported, taken while its lock is held so that the delegate is called without it.
struct CH3_GenericChannelController::ValidationReport {
    // Holds a CH3_ValidationState value, on which applyValidationReports decides what the delegate
    // hears.
    std::int32_t state = 0;
    std::uint8_t cCmdID = 0;
    std::uint8_t cResendByte = 0;
    Bytes data;
    Value dict;
};

// The part of the controller that is swapped as a whole: builder, validator and, with audio,
// generator and engine. Methods take their own shared_ptr through children(), so a replacement or
// release on another thread cannot free it in the middle of a call. The pointer is null after a
// release and for a moment inside replaceChildren, which is why callers test it.
struct CH3_GenericChannelController::Children {
    // The builder and the validator, each under its own lock, for the call.
    template <typename F>
    auto withBuilder(F&& f) {
        // The mutex is not recursive, so f must not enter withBuilder on the same object again.
        // The plain auto return hands back a copy even where f's expression is a reference, so the
        // caller does not keep a reference to guarded state.
        std::lock_guard lock(builderMutex);
        return f(builder);
    }
    template <typename F>
    auto withValidator(F&& f) {
        // The validator runs its observer inside this lock when a decode is started from f. For
        // that reason f swaps `reports` out before it returns, and the delegate is called
        // afterwards.
        std::lock_guard lock(validatorMutex);
        return f(validator);
    }

    std::mutex builderMutex;
    CH3_CommandFormatBuilder builder;
    std::mutex validatorMutex;  // also guards `reports`
    CH3_ValidateSignalResult validator;
    // Filled by the observer while a decode runs, and emptied by the decoding method under the
    // same lock. Left in place, these entries would be delivered with the next frame.
    std::vector<ValidationReport> reports;
    // The engine keeps a raw pointer to the generator: the engine is stopped and freed first. Both are
    // null in a controller without audio.
    std::shared_ptr<CH3_AE_CommandGenerator> generator;
    std::shared_ptr<CH3_AE_AudioPlayerAndRecorder> engine;

    explicit Children(bool withAudio) {
        if (withAudio) {
            generator = std::make_shared<CH3_AE_CommandGenerator>();
            engine = std::make_shared<CH3_AE_AudioPlayerAndRecorder>();
            engine->SetCommandGenerator(generator.get());
        }
        // Called by the validator during a decode, so validatorMutex is already held, and locking
        // it here would deadlock. The lambda keeps `this`, so a Children object must stay at its
        // address. The braces evaluate left to right: state, command and data are read before the
        // dictionary is taken out. The state then goes back to None, so that one result is not
        // reported twice.
        validator.setObserver([this](CH3_ValidateSignalResult& v) {
            reports.push_back(ValidationReport{v.getCmdOrAckValidationState(), v.cCmdID(), v.cResendByte(),
                                               v.commandDataResult(), v.takeCommandDataResultDict()});
            v.SetCmdOrAckValidationState(CH3_ValidationState_None);
        });
    }
    ~Children() {
        if (engine) engine->stopPlayerAndRecorderAndReset();
        engine.reset();
        generator.reset();
    }
};

// ---- Creation and release --------------------------------------------------------------------------

std::shared_ptr<CH3_GenericChannelController> CH3_GenericChannelController::sharedController() {
    // The lock is held through start(), so a second caller waits and receives a controller that is
    // fully set up. It also means that nothing reached from start() may call sharedController() on
    // the same thread. start() is a separate step because weak_from_this() has no owner to refer
    // to inside a constructor.
    std::lock_guard lock(gSharedChannelControllerMutex);
    if (!gSharedChannelController()) {
        gSharedChannelController() =
            std::make_shared<CH3_GenericChannelController>(makeDefaultBTv2Link(), makeDefaultBTv4Link());
        gSharedChannelController()->start();
    }
    return gSharedChannelController();
}

void CH3_GenericChannelController::resetForTesting() {
    // Declared outside the locked block so that shutting down, and perhaps destroying, the old
    // controller happens with the mutex free. A sharedController() call in the meantime makes a
    // new one instead of waiting.
    std::shared_ptr<CH3_GenericChannelController> old;
    {
        std::lock_guard lock(gSharedChannelControllerMutex);
        old.swap(gSharedChannelController());
    }
    if (old) old->shutDownForTesting();
}

void CH3_GenericChannelController::shutDownForTesting() {
    // Observers go first, so that a signal notification arriving now posts no new work to threads
    // that are about to stop.
    removeObservers();
    if (timerThread_) timerThread_->stop();
    if (sendAndDecodeThread_) sendAndDecodeThread_->stop();
}

CH3_GenericChannelController::CH3_GenericChannelController(std::shared_ptr<CH3_BTv2Link> btv2Link,
                                                           std::shared_ptr<CH3_BTv4Link> btv4Link) {
    // The links are merely stored. Threads, children and observers come from start(), and a link
    // gets its delegate and project code when updateBBProjectSettings runs with that link enabled.
    settings_.btv2Link = std::move(btv2Link);
    settings_.btv4Link = std::move(btv4Link);
}

CH3_GenericChannelController::~CH3_GenericChannelController() {
    // Signal notifications are cut off before the threads go, since their handlers post to them.
    notificationObservers_.clear();
    const bool onOwnThread = (timerThread_ && timerThread_->isCurrent()) ||
                             (sendAndDecodeThread_ && sendAndDecodeThread_->isCurrent());
    if (onOwnThread) {
        // The last owner let go on a worker thread, which cannot join itself: another thread stops
        // and joins both once this work has returned.
        std::thread([timer = std::move(timerThread_), worker = std::move(sendAndDecodeThread_)] {}).detach();
        return;
    }
    if (timerThread_) timerThread_->stop();
    if (sendAndDecodeThread_) sendAndDecodeThread_->stop();
}

void CH3_GenericChannelController::start() {
    // The threads come first so that an observer firing during set-up finds them.
    timerThread_ = std::make_shared<vplatform::RunLoopThread>(kTimerThread);
    sendAndDecodeThread_ = std::make_shared<vplatform::RunLoopThread>(kSendAndDecodeThread);
    // Runs after both loops exist, because it registers the observers whose handlers post to those
    // loops.
    initAllObject();
}

void CH3_GenericChannelController::initAllObject() {
    // Puts the settings back to their starting values, both for start() and for a controller
    // revived by setDelegate. The project code returns to 2, so a host that used another project
    // has to choose it again after a release. The threads are kept, not made anew.
    settings([&](Settings& s) {
        s.isReleasedAudioResource = false;
        s.isEnableCommandHistory = false;
        s.detectDeviceChange = false;
        s.isStartedAudioPlayerAndRecorder = false;
        s.isSendBT2DataWithoutCommandProtocol = false;
        s.objBBProjectCode = 2;
    });
    // Runs after the flags are reset, so the state is stored and the delegate hears of it if it
    // was something else before.
    TriggerCallback_AudioStateChange(CH3_AudioState_Stopped);
    initAndSetupChildController();
}

void CH3_GenericChannelController::initAndSetupChildController() {
    // The order matters: the new builder must exist before its volume can be read, and the
    // observers are registered last so that an early callback finds children and audio session in
    // place.
    replaceChildren(true);
    double volume = 0;
    if (auto c = children()) {
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) { volume = builder.audioVolume(); });
    }
    audioController().setupAudioSession();
    audioController().setupAudioVolume(volume);
    registerObservers(true);
}

void CH3_GenericChannelController::replaceChildren(bool withAudio) {
    std::shared_ptr<Children> old;
    // Between this call and the last one `children` is null, and methods that run then return
    // early. The history is dropped together with the old builder and validator.
    settings([&](Settings& s) {
        old = std::move(s.children);
        s.commandHistory = Value::array();
    });
    old.reset();  // stops and frees the previous engine before the new one exists
    // Bytes held from before belong to the old set-up and would otherwise be put in front of the
    // next chunk.
    clearBTBuffer();
    auto fresh = std::make_shared<Children>(withAudio);
    settings([&](Settings& s) { s.children = std::move(fresh); });
}

void CH3_GenericChannelController::registerObservers(bool withAudioSession) {
    // Dropping the earlier registrations first lets this run again, as on a revival, without a
    // signal being handled twice.
    removeObservers();
    auto& center = vplatform::NotificationCenter::defaultCenter();
    // The handlers hold a weak pointer. A strong one would let the notification centre and the
    // audio session keep the controller alive, and its destructor, which clears them, would not
    // run.
    std::weak_ptr<CH3_GenericChannelController> weak = weak_from_this();
    notificationObservers_.emplace_back(
        kNotif_SignalStart_AE, nullptr,
        [weak](const vplatform::Notification&) {
            if (auto self = weak.lock()) self->decoderStateChangeHandler_SignalStart();
        },
        center);
    notificationObservers_.emplace_back(
        kNotif_SignalEnd_AE, nullptr,
        [weak](const vplatform::Notification&) {
            if (auto self = weak.lock()) self->decoderStateChangeHandler_SignalEnd();
        },
        center);
    // The audio session has a single observer slot, so a controller that does not want it returns
    // before touching it.
    if (!withAudioSession) return;
    audioController().setObserver([weak](const std::string& keyPath, std::int32_t code) {
        if (keyPath != CH3_KvoKeyPath_AudioSessionAndRouteChange_AE) return;
        if (auto self = weak.lock()) self->KvoResultHandler_AudioController(code);
    });
    observesAudioSession_ = true;
}

void CH3_GenericChannelController::removeObservers() {
    notificationObservers_.clear();
    // Another controller may own the audio session's observer slot; leave it to that one.
    if (observesAudioSession_.exchange(false)) audioController().setObserver({});
}

void CH3_GenericChannelController::releaseSharedController() {
    // The name notwithstanding, the process-wide pointer stays: sharedController() goes on
    // returning this object, and setting a live delegate sets it up again. A second release does
    // nothing while the first still holds.
    if (isReleasedAudioResource()) return;
    releaseAudioResource();
    releaseBTv2Resource();
    releaseBTv4Resource();
}

void CH3_GenericChannelController::releaseAudioResource() {
    // Both calls need the generator and the engine, so they come before the children are moved
    // out. The stop also tells the delegate of the Stopped state if audio was running.
    stopPowerSignal();
    stopPlayerAndRecorderAndReset();
    std::shared_ptr<Children> old;
    // The flag is tested and set within one settings() call, so that two releases at the same time
    // do not both take the children and run the teardown below. The later one sees true and
    // returns.
    const bool released = settings([&](Settings& s) {
        if (s.isReleasedAudioResource) return true;
        s.isReleasedAudioResource = true;
        old = std::move(s.children);
        s.commandHistory = Value::array();
        return false;
    });
    if (released) return;
    cancelAllCallbackSelector();
    removeObservers();
    // A controller without audio objects never set the shared audio session up; it is not its to end.
    if (old && old->engine) {
        audioController().removePropertyListener();
        audioController().deactivateAudioSession();
    }
    // Freed after the observers are gone and the session is ended. If another thread still holds a
    // copy, the engine lives until that copy is dropped.
    old.reset();
    clearBTBuffer();
}

void CH3_GenericChannelController::releaseBTv2Resource() {
    // Detection on the jack is paused while a link is connected. The next lines detach the
    // delegate, so a later disconnect report would not reach this controller to lift the pause; it
    // is lifted here.
    audioController().setDetectionPausedForLink(false);
    if (auto link = btv2()) {
        link->setDelegate({});
        link->releaseSharedController();
    }
}

void CH3_GenericChannelController::releaseBTv4Resource() {
    // Same order as for the classic link: the pause ends before the delegate that would have ended
    // it is detached.
    audioController().setDetectionPausedForLink(false);
    if (auto link = btv4()) {
        link->setDelegate({});
        link->releaseSharedController();
    }
}

// ---- Delegates and links ---------------------------------------------------------------------------

std::shared_ptr<CH3_GenericChannelControllerDelegate> CH3_GenericChannelController::delegate() const {
    // The lock() gives the caller a strong reference for as long as it uses the delegate; null
    // means that none was set or that it is gone.
    return settings([&](Settings& s) { return s.delegate.lock(); });
}

void CH3_GenericChannelController::setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate> delegate) {
    // Taken before the move below, which leaves the parameter empty.
    const bool present = !delegate.expired();
    bool released = false;
    settings([&](Settings& s) {
        s.delegate = std::move(delegate);
        released = s.isReleasedAudioResource;
    });
    // A live delegate on a released controller means it is wanted again, so it is built anew. A
    // null or expired one just detaches. This runs outside the settings() call above because
    // initAllObject uses settings() itself.
    if (present && released) initAllObject();
}

std::shared_ptr<CH3_BTv2ScanAndConnectionDelegate>
CH3_GenericChannelController::BTv2ScanAndConnectionDelegate() const {
    return settings([&](Settings& s) { return s.btv2Delegate.lock(); });
}

void CH3_GenericChannelController::setBTv2ScanAndConnectionDelegate(
    std::weak_ptr<CH3_BTv2ScanAndConnectionDelegate> delegate) {
    settings([&](Settings& s) { s.btv2Delegate = std::move(delegate); });
}

std::shared_ptr<CH3_BTv4ScanAndConnectionDelegate>
CH3_GenericChannelController::BTv4ScanAndConnectionDelegate() const {
    return settings([&](Settings& s) { return s.btv4Delegate.lock(); });
}

void CH3_GenericChannelController::setBTv4ScanAndConnectionDelegate(
    std::weak_ptr<CH3_BTv4ScanAndConnectionDelegate> delegate) {
    settings([&](Settings& s) { s.btv4Delegate = std::move(delegate); });
}

std::shared_ptr<CH3_UsbScanAndConnectionDelegate> CH3_GenericChannelController::UsbScanAndConnectionDelegate()
    const {
    return settings([&](Settings& s) { return s.usbDelegate.lock(); });
}

void CH3_GenericChannelController::setUsbScanAndConnectionDelegate(
    std::weak_ptr<CH3_UsbScanAndConnectionDelegate> delegate) {
    settings([&](Settings& s) { s.usbDelegate = std::move(delegate); });
}

void CH3_GenericChannelController::setBTv2Link(std::shared_ptr<CH3_BTv2Link> link) {
    // The new link starts without this controller as its delegate. It gets delegate and project
    // code from the next updateBBProjectSettings that finds classic Bluetooth enabled; scanning
    // and connecting on this link run one first.
    settings([&](Settings& s) { s.btv2Link = std::move(link); });
}

void CH3_GenericChannelController::setBTv4Link(std::shared_ptr<CH3_BTv4Link> link) {
    // As with the classic link, the delegate and project code follow with the next
    // updateBBProjectSettings that finds BLE enabled.
    settings([&](Settings& s) { s.btv4Link = std::move(link); });
}

std::shared_ptr<CH3_GenericChannelController::Children> CH3_GenericChannelController::children() const {
    return settings([&](Settings& s) { return s.children; });
}

bool CH3_GenericChannelController::hasAudioObjects() const {
    auto c = children();
    return c && c->engine;
}

std::shared_ptr<CH3_BTv2Link> CH3_GenericChannelController::btv2() const {
    return settings([&](Settings& s) { return s.btv2Link; });
}

std::shared_ptr<CH3_BTv4Link> CH3_GenericChannelController::btv4() const {
    return settings([&](Settings& s) { return s.btv4Link; });
}

// ---- Properties ------------------------------------------------------------------------------------

std::int32_t CH3_GenericChannelController::objBBProjectCode() const {
    return settings([&](Settings& s) { return s.objBBProjectCode; });
}

std::int32_t CH3_GenericChannelController::audioState() const {
    return settings([&](Settings& s) { return s.audioState; });
}

bool CH3_GenericChannelController::isReleasedAudioResource() const {
    return settings([&](Settings& s) { return s.isReleasedAudioResource; });
}

bool CH3_GenericChannelController::detectDeviceChange() const {
    return settings([&](Settings& s) { return s.detectDeviceChange; });
}

void CH3_GenericChannelController::setDetectDeviceChange(bool detect) {
    // Two copies are kept: this one decides whether plug and unplug reach the delegate, and the
    // audio controller is told as well.
    settings([&](Settings& s) { s.detectDeviceChange = detect; });
    audioController().setDetectDeviceChange(detect);
}

bool CH3_GenericChannelController::isEnableCommandHistory() const {
    return settings([&](Settings& s) { return s.isEnableCommandHistory; });
}

void CH3_GenericChannelController::setIsEnableCommandHistory(bool enable) {
    settings([&](Settings& s) { s.isEnableCommandHistory = enable; });
}

vplatform::Value CH3_GenericChannelController::commandHistory() const {
    return settings([&](Settings& s) { return s.commandHistory; });
}

void CH3_GenericChannelController::clearCommandHistory() {
    settings([&](Settings& s) { s.commandHistory = Value::array(); });
}

vplatform::Bytes CH3_GenericChannelController::tempReceivedBTData() const {
    // Returns a copy made under the reassembly lock, so it stays valid while further chunks
    // arrive. It is empty until the first chunk that needs joining has created the reassembler.
    std::lock_guard lock(reassemblyMutex_);
    if (!reassembler_) return {};
    const auto held = reassembler_->buffered();
    return Bytes(held.begin(), held.end());
}

double CH3_GenericChannelController::receivedFrequency() const {
    return settings([&](Settings& s) { return s.receivedFrequency; });
}

bool CH3_GenericChannelController::isSendBT2DataWithoutCommandProtocol() const {
    return settings([&](Settings& s) { return s.isSendBT2DataWithoutCommandProtocol; });
}

bool CH3_GenericChannelController::isStartedAudioPlayerAndRecorder() const {
    return settings([&](Settings& s) { return s.isStartedAudioPlayerAndRecorder; });
}

std::shared_ptr<CH3_AE_AudioPlayerAndRecorder> CH3_GenericChannelController::objAudioPlayerAndRecorder()
    const {
    auto c = children();
    return c ? c->engine : nullptr;
}

std::shared_ptr<CH3_AE_CommandGenerator> CH3_GenericChannelController::objAudioCommandGenerator() const {
    auto c = children();
    return c ? c->generator : nullptr;
}

// Appends under the history flag and trims: past 199 entries only the newest 100 stay.
void CH3_GenericChannelController::appendHistory(Value entry) {
    // A null entry is how a caller says that there is nothing to record. With a limit of 200, the
    // append that brings the count to 200 triggers the trim: entries 100 to 199 are copied and 100
    // remain. The trim runs on each call, so the count does not go past the limit and the copy
    // reaches the newest entry.
    settings([&](Settings& s) {
        if (!entry.is_null() && s.isEnableCommandHistory) s.commandHistory.push_back(std::move(entry));
        if (s.commandHistory.size() > kCommandHistoryLimit - 1) {
            Value kept = Value::array();
            for (std::size_t i = 100; i < kCommandHistoryLimit; ++i) kept.push_back(s.commandHistory[i]);
            s.commandHistory = std::move(kept);
        }
    });
}

// ---- Threads ---------------------------------------------------------------------------------------

void CH3_GenericChannelController::addToThreadThreadName(const void* target, std::string_view threadName,
                                                         std::function<void()> work) {
    // A name other than the timer's lands on the send-and-decode loop. Without a loop, before
    // start(), the work is dropped. The target is the tag under which queued work can be
    // cancelled; posts in this class pass null, so cancelAllCallbackSelector, which cancels by
    // `this`, is not aimed at them.
    auto loop = threadName == kTimerThread ? timerThread() : sendAndDecodeThread();
    if (loop) loop->post(target, std::move(work));
}

std::shared_ptr<vplatform::RunLoop> CH3_GenericChannelController::sendAndDecodeThread() const {
    return sendAndDecodeThread_;
}

std::shared_ptr<vplatform::RunLoop> CH3_GenericChannelController::timerThread() const { return timerThread_; }

void CH3_GenericChannelController::scheduleOnSendAndDecode(
    std::function<void(CH3_GenericChannelController&)> work) {
    // The work receives the controller as an argument instead of capturing it, so queued work does
    // not prolong its life. If the controller is gone by then, the work is skipped.
    std::weak_ptr<CH3_GenericChannelController> weak = weak_from_this();
    addToThreadThreadName(nullptr, kSendAndDecodeThread, [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

vplatform::TaskHandle CH3_GenericChannelController::performAfterDelay(double seconds,
                                                                      std::function<void()> work) {
    // Delayed work stays on the loop of the calling thread if it has one, and otherwise goes to
    // the send-and-decode loop. With neither, an empty handle comes back and the work does not
    // run. The work is not guarded against the controller's end, so a caller must capture weakly
    // what it uses.
    vplatform::RunLoop* loop = vplatform::RunLoop::current();
    if (!loop) loop = sendAndDecodeThread_.get();
    if (!loop) return {};
    // Loops that took delayed work are remembered weakly, so that cancelAllCallbackSelector can
    // reach one this class does not own, such as a caller's. Ended loops are dropped first, and a
    // loop already known is not added twice.
    settings([&](Settings& s) {
        std::erase_if(s.delayedWorkLoops, [](const auto& known) { return known.expired(); });
        const bool known = std::any_of(s.delayedWorkLoops.begin(), s.delayedWorkLoops.end(),
                                       [loop](const auto& k) { return k.lock().get() == loop; });
        if (!known) s.delayedWorkLoops.push_back(loop->weak_from_this());
    });
    return loop->postAfter(vplatform::secondsToDuration(seconds), std::move(work), this);
}

void CH3_GenericChannelController::cancelAllCallbackSelector() {
    // Cancels delayed work tagged with this controller on its own two loops and on the remembered
    // ones. That includes blocks of a split classic send that are still waiting. A loop may appear
    // twice in the list, which does no harm, as the second pass finds nothing left.
    std::vector<std::shared_ptr<vplatform::RunLoop>> loops{timerThread_, sendAndDecodeThread_};
    settings([&](Settings& s) {
        for (const auto& known : s.delayedWorkLoops) {
            if (auto loop = known.lock()) loops.push_back(std::move(loop));
        }
    });
    for (const auto& loop : loops) {
        if (loop) loop->cancelAll(this);
    }
}

// ---- Project settings ------------------------------------------------------------------------------

void CH3_GenericChannelController::setBBProjectCode(std::int32_t code) {
    setBBProjectCodeOptionDict(code, Value());
}

void CH3_GenericChannelController::setBBProjectCodeOptionDict(std::int32_t code, const Value& options) {
    // The order is code, then builder defaults, then distribution: updateBBProjectSettings reads
    // the builder, so the builder must already hold the new project's values.
    settings([&](Settings& s) { s.objBBProjectCode = code; });
    if (auto c = children()) {
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
            builder.setBBProjectCode(code);
            builder.setDefaultSettingByBBProjectCode();
        });
    }
    updateBBProjectSettings(options);
}

void CH3_GenericChannelController::updateBBProjectSettings() { updateBBProjectSettings(Value()); }

void CH3_GenericChannelController::updateBBProjectSettings(const Value& options) {
    auto c = children();
    // After a release there is no builder to read, so neither audio nor links are touched.
    if (!c) return;
    const std::int32_t code = objBBProjectCode();
    bool audio = false, history = false, btv2 = false, btv4 = false;
    std::int32_t callbackCode = 0;
    double outputFrequency = 0, inputFrequency = 0, volume = 0;
    {
        // The values are copied out under the builder's lock and applied after it, so the lock is
        // not held across the calls into engine, audio session and links.
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
            audio = builder.isEnableAudio();
            history = builder.isEnableCommandHistory();
            btv2 = builder.isEnableBTv2();
            btv4 = builder.isEnableBTv4();
            callbackCode = builder.audioCallbackCode();
            outputFrequency = builder.outputFrequency();
            inputFrequency = builder.inputFrequency();
            volume = builder.audioVolume();
        });
    }
    // Both are needed: a project that uses audio and a controller that has audio objects.
    if (audio && c->engine) {
        const CH3_ProjectProfile& profile = profileOf(code);
        c->generator->setAudioCallbackCode(callbackCode);
        c->generator->setCmdOutputFrequency(outputFrequency);
        audioController().setupAudioVolume(volume);
        if (profile.pollsVolumeInBackground) audioController().enablePollingVolumeInBackground(true);
        if (profile.endDetection == CH3_EndDetection::ByLength) {
            c->engine->setDecodeMethod_EndDetectByLength();
        } else {
            c->engine->setDecodeMethod_EndDetectBySlience();
        }
        double rate2 = kDecoderRate2;
        // DualWithOption reads its option and then falls into Dual for the shared call. With
        // decoderDataRate2 = 5000 the decoders get 7350 and 5000; if the option is missing or not
        // a number they get 7350 and 4000. The options are not stored, so they hold for this call.
        // Single takes the builder's input frequency instead.
        switch (profile.decoderRates) {
            case CH3_DecoderRates::DualWithOption:
                if (const auto* v = ch3_value::find(options, "decoderDataRate2"); v && v->is_number()) {
                    rate2 = v->get<double>();
                }
                [[fallthrough]];
            case CH3_DecoderRates::Dual:
                c->engine->SetDataRateDataRate2(kDecoderRate1, rate2);
                break;
            case CH3_DecoderRates::Single:
                c->engine->SetDataRate(inputFrequency);
                break;
        }
    }
    // The builder's flag replaces what setIsEnableCommandHistory set before, since this method
    // also runs ahead of audio starts, scans and classic connects.
    setIsEnableCommandHistory(history);
    if (btv2) {
        if (auto link = this->btv2()) {
            // Set again on each run, which is how a link exchanged through setBTv2Link gets
            // attached. shared_from_this() requires that a shared_ptr owns the controller.
            link->setDelegate(std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate>(shared_from_this()));
            link->setObjBBProjectCode(code);
        }
    }
    if (btv4) {
        if (auto link = this->btv4()) {
            link->setDelegate(weak_from_this());
            link->setBTv4ObjBBProjectCode(code);
        }
    }
}

void CH3_GenericChannelController::setInputFrequency(std::int32_t hertz) {
    if (auto c = children()) {
        // Kept in the builder and passed on by the update below. It reaches the decoder for
        // projects with a single decoder rate; the dual ones use their own pair of rates.
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) { builder.setInputFrequency(hertz); });
    }
    updateBBProjectSettings();
}

void CH3_GenericChannelController::setOutputFrequency(std::int32_t hertz) {
    if (auto c = children()) {
        // The builder keeps the value because audioWaveLength and the generator both take their
        // frequency from it.
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) { builder.setOutputFrequency(hertz); });
    }
    updateBBProjectSettings();
}

std::int32_t CH3_GenericChannelController::getOutputFrequency() const {
    auto c = children();
    if (!c) return 0;
    return c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
        return static_cast<std::int32_t>(builder.outputFrequency());
    });
}

void CH3_GenericChannelController::setOutputVolume(double volume) {
    audioController().setupAudioVolume(volume);
    updateBBProjectSettings();
}

void CH3_GenericChannelController::setAudioOutputFrequency(float hertz) {
    // Changes the generator and not the builder, so the value lasts until the next
    // updateBBProjectSettings with audio enabled puts the builder's frequency back.
    if (auto c = children(); c && c->generator) c->generator->setCmdOutputFrequency(hertz);
}

void CH3_GenericChannelController::setBatchMode(std::int32_t count) {
    if (auto c = children(); c && c->engine) c->engine->setBatchMode(count);
}

void CH3_GenericChannelController::selectWriteWithOrWithoutResponse(bool withResponse) {
    viaLink(btv4(), [&](CH3_BTv4Link& link) { link.setWriteResponseMode(withResponse ? 1 : 0); });
}

void CH3_GenericChannelController::setDelayForWriteWithoutResponse(double seconds) {
    viaLink(btv4(), [&](CH3_BTv4Link& link) { link.setWriteWithoutResponseDelayInterval(seconds); });
}

void CH3_GenericChannelController::setCmdSetDictForValidation(const Value& cmdSetDict) {
    if (auto c = children()) {
        c->withValidator([&](CH3_ValidateSignalResult& validator) {
            // The controller hands the same table over before every command: comparing it costs no
            // allocation, copying the whole table again does.
            if (validator.cmdSetDict() != cmdSetDict) validator.setCmdSetDict(cmdSetDict);
        });
    }
}

void CH3_GenericChannelController::setCmdSetDictForValidation(std::shared_ptr<const Value> cmdSetDict) {
    if (auto c = children()) {
        c->withValidator([&](CH3_ValidateSignalResult& validator) {
            // Compares the two pointers, not the tables: a caller that passes the same shared
            // table before each command costs one comparison, while an equal table at another
            // address is set anew.
            if (validator.sharedCmdSetDict() != cmdSetDict) validator.setCmdSetDict(std::move(cmdSetDict));
        });
    }
}

bool CH3_GenericChannelController::isOldCommandProtocolPrefix(ByteView bytes) const {
    auto c = children();
    if (!c) return false;
    return c->withValidator(
        [&](CH3_ValidateSignalResult& validator) { return validator.isOldCommandProtocolPrefix(bytes); });
}

// ---- Audio -----------------------------------------------------------------------------------------

bool CH3_GenericChannelController::startCH3_GenericChannelController() {
    // Without audio objects there is nothing to start, and the shared audio session is left alone.
    if (auto c = children(); c && !c->engine) return false;
    // The settings go out first so that the engine starts with the project's decoders and
    // frequencies. The session is activated even if the engine is already running, since it may
    // have been deactivated meanwhile; after that a running engine is left as it is and the call
    // counts as a success.
    updateBBProjectSettings();
    if (!audioController().activateAudioSession()) return false;
    if (isStartedAudioPlayerAndRecorder()) return true;
    auto c = children();
    if (!c) return false;
    audioController().setupAudioSession();
    c->engine->startPlayerAndRecorder();
    // Must come before the Running trigger, which derives the stored state from this flag: with
    // the flag still false, audioState would be set to 0 although the engine runs.
    settings([&](Settings& s) { s.isStartedAudioPlayerAndRecorder = true; });
    TriggerCallback_AudioStateChange(CH3_AudioState_Running);
    {
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
            audioController().setupAudioVolume(builder.audioVolume());
        });
    }
    std::weak_ptr<CH3_GenericChannelController> weak = weak_from_this();
    // Handled on the loop so that the caller does not wait for it.
    // stopCH3_GenericChannelController posts the restoring call to the same loop, so a quick start
    // and stop run in that order.
    addToThreadThreadName(nullptr, kSendAndDecodeThread, [weak] {
        if (auto self = weak.lock()) self->hideSystemVolumePopupAndSaveCurrentVolume();
    });
    return true;
}

void CH3_GenericChannelController::stopPlayerAndRecorderAndReset() {
    // This sets audioState from the started flag, which decides whether the stop is reported
    // below. If audio was running the state becomes 1, so the later change to 0 reaches the
    // delegate. If it was not, the state is already 0 and a repeated stop stays silent.
    clearChildControllerTempData();
    if (auto c = children(); c && c->engine) {
        // The output is set to zero before the engine stops.
        c->generator->GenerateTone_PlayZero();
        c->engine->stopPlayerAndRecorderAndReset();
    }
    audioController().stopPollingUpdateAudioVolume("stopPlayerAndRecorderAndReset");
    audioController().deactivateAudioSession();
    // Cleared before the state is reported, so that a delegate that sends again from the callback
    // has the engine started anew.
    settings([&](Settings& s) { s.isStartedAudioPlayerAndRecorder = false; });
    TriggerCallback_AudioStateChange(CH3_AudioState_Stopped);
}

void CH3_GenericChannelController::stopCH3_GenericChannelController() {
    std::weak_ptr<CH3_GenericChannelController> weak = weak_from_this();
    addToThreadThreadName(nullptr, kSendAndDecodeThread, [weak] {
        if (auto self = weak.lock()) self->showSystemVolumePopupAndRestoreVolume();
    });
    stopPlayerAndRecorderAndReset();
    // A stop asked for by the host is also announced as an event, after the state callback. The
    // interruption path calls stopPlayerAndRecorderAndReset directly and does not raise this one.
    TriggerCallback_AudioError(CH3_ChannelEvent_AudioStopped);
}

void CH3_GenericChannelController::forceResetIsStartedAudioPlayerAndRecorder() {
    // Touches the flag alone; the engine is neither stopped nor asked. The next audio send or
    // start then goes through startPlayerAndRecorder again.
    settings([&](Settings& s) { s.isStartedAudioPlayerAndRecorder = false; });
}

bool CH3_GenericChannelController::isPassedSignalGenerateChecking() {
    // A controller without audio objects cannot play: the caller hears so as after a release rather
    // than a send reported done that never sounded.
    if (isReleasedAudioResource() || !hasAudioObjects()) {
        TriggerCallback_AudioError(CH3_ChannelEvent_AudioReleased);
        return false;
    }
    // The gate for each audio send, from the cheapest reason to refuse to the dearest. After the
    // release check it wants a reader on the jack, then an active session, and finally a running
    // engine, which it starts itself if need be. A missing reader is reported as NoDevicePlugged;
    // a session that cannot be activated gives false with no event raised here.
    if (!audioController().IsHeadSetPluggedIn()) {
        TriggerCallback_DeviceDetection(CH3_DeviceDetection_NoDevice);
        return false;
    }
    if (!audioController().activateAudioSession()) return false;
    if (isStartedAudioPlayerAndRecorder()) return true;
    return startCH3_GenericChannelController();
}

void CH3_GenericChannelController::startPowerSignal() {
    if (!isPassedSignalGenerateChecking()) return;
    // The tone goes on until stopPowerSignal or another tone replaces it, so it needs the same
    // checks as a command.
    if (auto c = children(); c && c->generator) c->generator->GenerateTone_PlayNonStopPowerFreq();
}

void CH3_GenericChannelController::stopPowerSignal() {
    // Skips the gate on purpose of order: silencing must work when the reader has just been pulled
    // out, and it should not start the engine.
    if (auto c = children(); c && c->generator) c->generator->GenerateTone_PlayZero();
}

bool CH3_GenericChannelController::isDevicePresent() { return audioController().isDevicePresent(); }
bool CH3_GenericChannelController::isAllowMicrophoneUsage() {
    return audioController().isAllowMicrophoneUsage();
}
bool CH3_GenericChannelController::IsOtherAudioIsPlaying() {
    return audioController().IsOtherAudioIsPlaying();
}

void CH3_GenericChannelController::enableRestoreVolumeInBackground(bool enable) {
    audioController().enableRestoreVolumeInBackground(enable);
}

void CH3_GenericChannelController::hideSystemVolumePopupAndSaveCurrentVolume() {
    audioController().hideSystemVolumePopupAndSaveCurrentVolume("hideSystemVolumePopupAndSaveCurrentVolume");
}

void CH3_GenericChannelController::showSystemVolumePopupAndRestoreVolume() {
    audioController().showSystemVolumePopupAndRestoreVolume("showSystemVolumePopupAndRestoreVolume");
}

void CH3_GenericChannelController::clearChildControllerTempData() {
    // Besides the validator's partial result this drops delayed work, and the last line brings
    // audioState back to 1 or 0 according to whether the engine runs. That last step is silent, so
    // the delegate does not hear of the clean-up.
    cancelAllCallbackSelector();
    if (auto c = children()) {
        c->withValidator([&](CH3_ValidateSignalResult& validator) { validator.clearTempResult(); });
    }
    TriggerCallback_AudioStateChange(CH3_AudioState_Running);
}

// ---- Callback rules --------------------------------------------------------------------------------

void CH3_GenericChannelController::TriggerCallback_AudioError(std::int32_t event) {
    // Cleared before the delegate is called, so that what it starts from within onEvent is not
    // cancelled together with the old work.
    clearChildControllerTempData();
    if (auto d = delegate()) d->onEvent(event);
}

void CH3_GenericChannelController::TriggerCallback_DeviceDetection(std::int32_t detection) {
    cancelAllCallbackSelector();
    const bool detect = detectDeviceChange();
    switch (detection) {
        case CH3_DeviceDetection_NoDevice:
            // Answers a send that was just attempted, so it is reported whether or not the host
            // asked for plug detection.
            clearChildControllerTempData();
            if (auto d = delegate()) d->onEvent(CH3_ChannelEvent_NoDevicePlugged);
            break;
        case CH3_DeviceDetection_Unplugged:
            // A half-received answer is useless once the reader is gone, so it is dropped even
            // when detection is off. takenCallbacks() is a bit mask of the optional callbacks the
            // delegate wants.
            clearChildControllerTempData();
            if (detect) {
                if (auto d = delegate(); d && (d->takenCallbacks() & CH3_DelegateCallback_DeviceUnplugged))
                    d->onDeviceUnplugged();
            }
            break;
        case CH3_DeviceDetection_Plugged:
            // Unlike the other two cases this one leaves the validator's partial result alone; the
            // delayed work was cancelled at the top.
            if (detect) {
                if (auto d = delegate(); d && (d->takenCallbacks() & CH3_DelegateCallback_DevicePlugged))
                    d->onDevicePlugged();
            }
            break;
        default:
            break;
    }
}

void CH3_GenericChannelController::TriggerCallback_AudioStateChange(std::int32_t state) {
    // Running is a request to realign the stored state with the started flag and is not reported.
    // Other states are reported when they change, and Sent is reported on repetition too: two
    // commands in a row give two callbacks, whereas SignalEnd twice gives one. The callback runs
    // after the settings() call, so the delegate may call back into the controller.
    const auto d = settings([&](Settings& s) -> std::shared_ptr<CH3_GenericChannelControllerDelegate> {
        if (state == CH3_AudioState_Running) {
            s.audioState = s.isStartedAudioPlayerAndRecorder ? 1 : 0;
            return nullptr;
        }
        const bool report = state != s.audioState || state == CH3_AudioState_Sent;
        s.audioState = state;
        return report ? s.delegate.lock() : nullptr;
    });
    if (d) d->onAudioStateChange(state);
}

// ---- Information -----------------------------------------------------------------------------------

std::string CH3_GenericChannelController::getCH3_GenericChannelControllerVersion() {
    char text[32];
    // Gives "A1B1B1_C2029", twelve characters in a buffer of 32.
    std::snprintf(text, sizeof text, "A%dB%dB%d_C%s", 1, 1, 1, "2029");
    return text;
}

std::string CH3_GenericChannelController::getAudioEngineVersion() {
    return CH3_AE_AudioController::getAudioEngineVersion();
}

std::string CH3_GenericChannelController::getAudioDecoderVersion() {
    return CH3_AE_AudioPlayerAndRecorder::getAudioDecoderVersion();
}

std::string CH3_GenericChannelController::getDebugHexString_SendByte() const {
    auto c = children();
    if (!c) return {};
    return c->withBuilder([&](CH3_CommandFormatBuilder& builder) { return builder.Debug_SendHexString(); });
}

std::string CH3_GenericChannelController::getDebugHexString_ReceivedByte() const {
    auto c = children();
    if (!c) return {};
    return c->withValidator(
        [&](CH3_ValidateSignalResult& validator) { return validator.Debug_ReceivedHexString(); });
}

double CH3_GenericChannelController::getSignalPlayingTime() const {
    auto c = children();
    if (!c) return 0;
    return c->withBuilder([&](CH3_CommandFormatBuilder& builder) { return builder.signalPlayingTime(); });
}

vplatform::Value CH3_GenericChannelController::getChannelData_C11(const Value& commandDataDict) const {
    auto c = children();
    if (!c) return Value();
    return c->withBuilder(
        [&](CH3_CommandFormatBuilder& builder) { return builder.getChannelData_C11(commandDataDict); });
}

std::int32_t CH3_GenericChannelController::decodeReceivedChannelData_C11(ByteView bytes) {
    auto c = children();
    if (!c) return 0;
    std::vector<ValidationReport> reports;
    std::int32_t result = 0;
    {
        c->withValidator([&](CH3_ValidateSignalResult& validator) {
            result = validator.decodeReceivedChannelData_C11(bytes);
            // Swapped out while the lock is held and applied after it. An error report ends in
            // clearChildControllerTempData, which takes the validator's lock itself and would
            // deadlock here.
            reports.swap(c->reports);
        });
    }
    // The delegate hears the results on the calling thread before the return value is handed back.
    // This entry point reads the bytes as C11 whatever the project;
    // decodeReceivedChannelDataByteResult asks the profile first.
    applyValidationReports(std::move(reports));
    return result;
}

// ---- Checks ----------------------------------------------------------------------------------------

std::uint8_t CH3_GenericChannelController::CalculateCrc8(ByteView bytes) { return CH3_getCRC8_CCITT(bytes); }

bool CH3_GenericChannelController::isChecksumValid_Crc8CChecksum(ByteView bytes, std::uint8_t checksum) {
    return CH3_getCRC8_CCITT(bytes) == checksum;
}

bool CH3_GenericChannelController::validateSpCrc(ByteView bytes) {
    // The last byte is the check byte of those before it. Empty input has none and counts as
    // valid, and it has to leave here because first(size - 1) and back() need at least one byte.
    if (bytes.empty()) return true;
    if (CH3_getSpecialCheckByte(bytes.first(bytes.size() - 1)) == bytes.back()) return true;
    logChannelLine("GALog_CHSF");
    return false;
}

vplatform::Value CH3_GenericChannelController::getNoDuplicatedValueArray(const Value& array) {
    // Members are compared by their text dump, which works for nested values too. The first of
    // equal members stays and the order is kept: [5, 7, 5] becomes [5, 7]. Anything but an array
    // gives an empty array.
    Value result = Value::array();
    if (!array.is_array()) return result;
    std::set<std::string> seen;
    for (const auto& member : array) {
        if (seen.insert(member.dump()).second) result.push_back(member);
    }
    return result;
}

// ---- Utility copies and card-data packets ----------------------------------------------------------

vplatform::Bytes CH3_GenericChannelController::hexStringToBytes(std::string_view hex) {
    return ch3_hex::decode(hex);
}

std::uint8_t CH3_GenericChannelController::hexStringToUnsignedChar(std::string_view hex) {
    const Bytes bytes = hexStringToBytes(hex);
    // Takes the first byte of a longer text, so "5566" gives 0x55. Text that decodes to nothing
    // gives 0, which cannot be told from a real zero byte.
    return bytes.empty() ? 0 : bytes.front();
}

std::vector<vplatform::Bytes> CH3_GenericChannelController::splitNSDataIntoXbyteArraySplitSize(
    ByteView data, std::int32_t size) {
    // A size below 1 counts as 1, since a step of 0 would keep the loop from moving on. With 250
    // bytes and a size of 100 the reserve is (250 + 99) / 100 = 3 and the pieces are 100, 100 and
    // 50 bytes long. Empty data gives no pieces.
    const std::size_t step = size < 1 ? 1 : static_cast<std::size_t>(size);
    std::vector<Bytes> pieces;
    pieces.reserve((data.size() + step - 1) / step);
    for (std::size_t at = 0; at < data.size(); at += step) {
        const auto piece = data.subspan(at, std::min(step, data.size() - at));
        pieces.emplace_back(piece.begin(), piece.end());
    }
    return pieces;
}

std::optional<vplatform::Value> CH3_GenericChannelController::decodeTrackDataPacketFormat(
    ByteView packet) const {
    // A decoder is made for the call from the project code current at that moment, so it needs no
    // update when the project changes.
    return CH3_TrackDataDecoder(objBBProjectCode()).decodeTrackDataPacketFormat(packet);
}

vplatform::Value CH3_GenericChannelController::decodeTrackDataPacketFormat_0x65(ByteView packet) const {
    return CH3_TrackDataDecoder(objBBProjectCode()).decodeTrackDataPacketFormat_0x65(packet);
}

vplatform::Value CH3_GenericChannelController::decodeTlv_FID65_CSwiper(ByteView data) {
    return CH3_TrackDataDecoder::decodeTlv_FID65_CSwiper(data);
}

vplatform::Bytes CH3_GenericChannelController::getTempData1(std::string_view hex) {
    return CH3_TrackDataDecoder::getTempData1(hex);
}

vplatform::Bytes CH3_GenericChannelController::getTempData2(ByteView data) {
    return CH3_TrackDataDecoder::getTempData2(data);
}

vplatform::Bytes CH3_GenericChannelController::getTempData3(ByteView data) {
    return CH3_TrackDataDecoder::getTempData3(data);
}

// ---- Sending ---------------------------------------------------------------------------------------

void CH3_GenericChannelController::emptyDebugTexts() {
    auto c = children();
    if (!c) return;
    // Run by the senders before they build a frame, so that a send that is then refused does not
    // leave the previous command's text to be read as its own. The two locks are taken one after
    // the other, not nested.
    c->withValidator([](CH3_ValidateSignalResult& validator) { validator.setDebug_ReceivedHexString({}); });
    c->withBuilder([](CH3_CommandFormatBuilder& builder) { builder.setDebug_SendHexString({}); });
}

void CH3_GenericChannelController::reportRefusedCommand(const char* operation) {
    // Used where the builder returned an empty frame. The host gets CommandRefused instead of a
    // Sent state, so it does not wait for an answer.
    logChannelLine(std::string(operation) + " refused: encryption asked for without a usable session key");
    if (auto d = delegate()) d->onEvent(CH3_ChannelEvent_CommandRefused);
}

void CH3_GenericChannelController::startVolumePolling(const std::string& caller) {
    audioController().startPollingUpdateAudioVolume(caller);
}

std::int32_t CH3_GenericChannelController::audioWaveLength(std::size_t frameLength) const {
    auto c = children();
    if (!c) return 0;
    double outputFrequency = 0;
    {
        c->withBuilder(
            [&](CH3_CommandFormatBuilder& builder) { outputFrequency = builder.outputFrequency(); });
    }
    // Avoids a division by zero; the result is then 0, as it is without children.
    if (outputFrequency <= 0) return 0;
    // Eight bits per byte, and sample rate divided by output frequency gives the samples per bit.
    // The product is cut to a whole number before it is doubled, so the result is even. At a
    // sample rate of 44100 and an output of 4000, three bytes give 24 * 11.025 = 264.6, cut to
    // 264, and the result is 528.
    const double product =
        static_cast<double>(frameLength) * 8.0 * (CH3_AE_CommandGenerator::getSampleRate() / outputFrequency);
    return 2 * static_cast<std::int32_t>(product);
}

vplatform::Bytes CH3_GenericChannelController::frameForOldCommand(std::uint8_t commandID, bool isResend,
                                                                  ByteView data, bool preamble, bool dummy,
                                                                  std::int32_t commandFormat,
                                                                  const Value& dict) {
    auto c = children();
    if (!c) return {};
    // Audio callers ask for the preamble and the dummy; the BLE caller asks for neither.
    return c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
        return builder
            .getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummyCommandFormatCommandDataDict(
                commandID, isResend ? 1 : 0, data, preamble, dummy, commandFormat, dict);
    });
}

void CH3_GenericChannelController::GenerateAudioCommand(const Value& commandDataDict) {
    // Projects outside the current protocol are ignored without an event. For the rest the order
    // is: clear the debug texts, pass the audio gate, build the frame, and start polling, playing
    // and recording once a frame exists.
    if (!profileOf(objBBProjectCode()).isCurrentProtocol) return;
    emptyDebugTexts();
    if (!isPassedSignalGenerateChecking()) return;
    auto c = children();
    if (!c || !c->generator) return;
    Bytes frame;
    {
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
            frame = builder.getWholeCommandData_C11(commandDataDict);
        });
    }
    // The builder refuses a frame it cannot encrypt: nothing is played, recorded or reported sent.
    if (frame.empty()) {
        reportRefusedCommand("GenerateAudioCommand:");
        return;
    }
    startVolumePolling("GenerateAudioCommand:");
    const std::int32_t mode = ch3_value::flag(commandDataDict, ch3_key::isFSK) ? 2 : 0;
    c->generator->GenerateTone_CommandWavLengthMode(frame, audioWaveLength(frame.size()), mode);
    // Stays null when the command lacks its ID or its resend flag, and appendHistory then records
    // nothing.
    Value entry;
    if (ch3_value::has(commandDataDict, ch3_key::apiCommandID) &&
        ch3_value::has(commandDataDict, ch3_key::isResend)) {
        entry = Value{{ch3_key::isReceived, false},
                      {ch3_key::cCmdID, commandDataDict[ch3_key::apiCommandID]},
                      {ch3_key::isResend, commandDataDict[ch3_key::isResend]}};
    }
    appendHistory(std::move(entry));
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::GenerateCommandIsResendDataOut(std::uint8_t commandID, bool isResend,
                                                                  ByteView data) {
    GenerateCommandIsResendDataOutCommandFormatCommandDataDict(commandID, isResend, data, 0, Value());
}

void CH3_GenericChannelController::GenerateCommandIsResendDataOutCommandFormatCommandDataDict(
    std::uint8_t commandID, bool isResend, ByteView data, std::int32_t commandFormat,
    const Value& commandDataDict) {
    emptyDebugTexts();
    if (!isPassedSignalGenerateChecking()) return;
    auto c = children();
    if (!c || !c->generator) return;
    startVolumePolling("GenerateCommand:isResend:dataOut:commandFormat:commandDataDict:");
    Bytes frame;
    // The profile decides how much of the request counts. With audioOldCommandKeepsFormat the
    // command format and the dictionary shape the frame; otherwise the plain builder call is used
    // and both are ignored.
    if (profileOf(objBBProjectCode()).audioOldCommandKeepsFormat) {
        frame = frameForOldCommand(commandID, isResend, data, true, true, commandFormat, commandDataDict);
    } else {
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
            frame = builder.getWholeCommandDataIsResendDataOut(commandID, isResend ? 1 : 0, data);
        });
    }
    c->generator->GenerateTone_CommandWavLength(frame, audioWaveLength(frame.size()));
    appendHistory(
        Value{{ch3_key::cCmdID, commandID}, {ch3_key::isReceived, false}, {ch3_key::isResend, isResend}});
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::GenerateTone_FrequencyPlayTimeInSecond1Frequency2PlayTimeInSecond2(
    double frequency1, double seconds1, double frequency2, double seconds2) {
    emptyDebugTexts();
    if (!isPassedSignalGenerateChecking()) return;
    auto c = children();
    if (!c || !c->generator) return;
    startVolumePolling("GenerateTone_Frequency:playTimeInSecond1:frequency2:playTimeInSecond2:");
    {
        // A bare tone has no frame to show as hex, so the debug text names the frequencies: 1000
        // and 2000 give "1000 + 2000".
        char text[96];
        std::snprintf(text, sizeof text, "%.0f + %.0f", frequency1, frequency2);
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) { builder.setDebug_SendHexString(text); });
    }
    c->generator->GenerateTone_FrequencyPlayTimeInSecond1Frequency2PlayTimeInSecond2(frequency1, seconds1,
                                                                                     frequency2, seconds2);
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::GenerateTone_FrequencyPlayTimeInSecond(double frequency, double seconds) {
    emptyDebugTexts();
    if (!isPassedSignalGenerateChecking()) return;
    auto c = children();
    if (!c || !c->generator) return;
    startVolumePolling("GenerateTone_Frequency:playTimeInSecond:");
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f", frequency);
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) { builder.setDebug_SendHexString(text); });
    }
    c->generator->GenerateTone_FrequencyPlayTimeInSecond(frequency, seconds);
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::GenerateTone_FreqAndCommandFreqPlayTimeInSecondCCmdIdIsResendDataOut(
    double frequency, double seconds, std::uint8_t commandID, bool isResend, ByteView data) {
    emptyDebugTexts();
    if (!isPassedSignalGenerateChecking()) return;
    auto c = children();
    if (!c || !c->generator) return;
    Bytes frame;
    {
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
            frame = builder.getWholeCommandDataIsResendDataOut(commandID, isResend ? 1 : 0, data);
        });
    }
    c->generator->GenerateTone_FreqAndCommandFreqPlayTimeInSecondWholeCmdDataWavLength(
        frequency, seconds, frame, audioWaveLength(frame.size()));
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::
    GenerateTone_FreqAndCommandFreqPlayTimeInSecondCCmdIdIsResendDataOutCommandFormat(
        double frequency, double seconds, std::uint8_t commandID, bool isResend, ByteView data,
        std::int32_t commandFormat) {
    emptyDebugTexts();
    if (!isPassedSignalGenerateChecking()) return;
    auto c = children();
    if (!c || !c->generator) return;
    // Differs from the overload without a format in going through frameForOldCommand, so the
    // caller's command format takes part in the frame.
    const Bytes frame = frameForOldCommand(commandID, isResend, data, true, true, commandFormat, Value());
    c->generator->GenerateTone_FreqAndCommandFreqPlayTimeInSecondWholeCmdDataWavLength(
        frequency, seconds, frame, audioWaveLength(frame.size()));
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

// The bytes of a current-protocol command over Bluetooth (both links build them alike).
vplatform::Bytes CH3_GenericChannelController::bluetoothBytesForCommand(const Value& dict, bool ble,
                                                                        std::string& debugText,
                                                                        bool& useOwnDebug) {
    // An empty result means that nothing must be sent; both callers stop on it. debugText counts
    // when useOwnDebug comes back true; otherwise the text the builder left behind stands.
    const std::int32_t code = objBBProjectCode();
    useOwnDebug = false;
    if (!profileOf(code).bluetoothCommandProtocol) {
        logChannelLine("Do not yet implemented this part for other BBProjectCode: " + std::to_string(code));
        return {};
    }
    auto c = children();
    if (!c) return {};
    const std::string id = ch3_value::text(dict, ch3_key::apiCommandID);
    // The start-up command is its own frame: the caller's bytes go out unchanged, without header
    // or stuffing. The builder takes no part, so the debug text is made here.
    if (id == CH3_ApiCommandID_OroPadStartUp) {
        const auto data = ch3_value::data(dict, ch3_key::apiCommandData);
        Bytes bytes(data.begin(), data.end());
        debugText = kSentPrefix + ch3_hex::encode(bytes);
        useOwnDebug = true;
        return bytes;
    }
    Bytes frame;
    {
        c->withBuilder(
            [&](CH3_CommandFormatBuilder& builder) { frame = builder.getWholeCommandData_C11(dict); });
    }
    // Empty means the builder refused the command, as with encryption asked for without a usable
    // session key. The refusal is reported once here, so the senders need not do it.
    if (frame.empty()) {
        reportRefusedCommand(ble ? "sendBTv4Data:" : "sendBTv2Data:");
        return {};
    }
    // The initialisation is stuffed here after it has been framed; other commands leave as the
    // builder made them. The debug text is rewritten because the builder recorded the frame before
    // stuffing.
    if (id == CH3_ApiCommandID_Initialisation) {
        frame = addByteStuffing(frame);
        const std::string hex = ch3_hex::encode(frame);
        debugText = kSentPrefix + hex;
        if (ble) debugText += " (" + hex + ")";
        useOwnDebug = true;
    }
    return frame;
}

void CH3_GenericChannelController::sendBTv2Data(const Value& commandDataDict) {
    emptyDebugTexts();
    auto link = btv2();
    Bytes bytes;
    std::string debugText;
    bool useOwnDebug = false;
    if (ch3_value::flag(commandDataDict, ch3_key::isSendBT2DataWithoutCommandProtocol)) {
        // The flag outlives this send: onBTv2DataReceived reads it to decide whether incoming
        // bytes are raw data or protocol frames.
        settings([&](Settings& s) { s.isSendBT2DataWithoutCommandProtocol = true; });
        const auto data = ch3_value::data(commandDataDict, ch3_key::apiCommandData);
        bytes.assign(data.begin(), data.end());
        debugText = kSentPrefix + ch3_hex::encode(bytes);
        useOwnDebug = true;
    } else {
        // Switched back before the connection is checked, so a protocol command that finds no
        // device still ends the raw mode.
        settings([&](Settings& s) { s.isSendBT2DataWithoutCommandProtocol = false; });
        if (!link || !link->isConnectedBTv2Device()) {
            logChannelLine("BTv2 device has not yet been connected to the App.");
            return;
        }
        bytes = bluetoothBytesForCommand(commandDataDict, false, debugText, useOwnDebug);
        if (bytes.empty()) return;
    }
    if (useOwnDebug) {
        if (auto c = children()) {
            c->withBuilder(
                [&](CH3_CommandFormatBuilder& builder) { builder.setDebug_SendHexString(debugText); });
        }
    }
    // A negative size asks for the link's default, so this value stands when the caller gives no
    // size or a negative one. A given 0 is passed on as 0.
    std::int32_t blockSize = -2;
    if (ch3_value::has(commandDataDict, ch3_key::BT2ChannelBlockSize)) {
        const auto size = ch3_value::integer(commandDataDict, ch3_key::BT2ChannelBlockSize);
        if (size >= 0) blockSize = static_cast<std::int32_t>(size);
    }
    // Without a classic link (the BLE-only controller) nothing went out, so nothing is reported sent.
    if (!link) return;
    link->sendBTv2DataMaxSendDataBlockSize(bytes, blockSize);
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::sendBTv2Data_OldCmdFormat(const Value& dict) {
    emptyDebugTexts();
    auto link = btv2();
    if (!link || !link->isConnectedBTv2Device()) return;
    auto c = children();
    if (!c) return;
    const auto commandID = static_cast<std::uint8_t>(ch3_value::integer(dict, ch3_key::cCmdID));
    const bool isResend = ch3_value::flag(dict, ch3_key::isResend);
    const auto data = ch3_value::data(dict, ch3_key::data);
    Bytes frame;
    {
        // Neither preamble nor dummy is asked for here; those belong to the audio form of the
        // frame.
        c->withBuilder([&](CH3_CommandFormatBuilder& builder) {
            frame = builder.getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummy(
                commandID, isResend ? 1 : 0, data, false, false);
        });
    }
    // The start-up command is exempt because its reader expects the fixed bytes, which are not
    // stuffed.
    if (profileOf(objBBProjectCode()).bluetoothCommandProtocol && commandID != CH3_CommandID_OroPadStartUp) {
        frame = addByteStuffing(frame);
    }
    if (frame.empty()) return;
    // Seconds between blocks. A given value replaces this if it is a number of at least 0;
    // negative values and other types are ignored.
    float delay = 0.12f;
    if (const auto* v = ch3_value::find(dict, ch3_key::sendNextBlockDelay); v && v->is_number()) {
        const auto given = v->get<float>();
        if (given >= 0) delay = given;
    }
    sendBTv2DataByBlockBlockSizeSendNextBlockDelay(frame, 100, delay);
    appendHistory(Value{{ch3_key::cCmdID, commandID},
                        {ch3_key::isReceived, false},
                        {ch3_key::isResend, isResend},
                        {ch3_key::isSentAck, commandID == CH3_CommandID_Acknowledgement}});
    // Reported once the frame is handed over. If it was split, its blocks are still waiting on
    // their timers at this point.
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::sendBTv2DataByBlockBlockSizeSendNextBlockDelay(const Bytes& data,
                                                                                  std::int32_t blockSize,
                                                                                  float sendNextBlockDelay) {
    auto link = btv2();
    if (!link) return;
    // These two values apply to an accessory without the Kespa protocol, whatever the caller asked
    // for. With that protocol the caller's size and delay are used, and a size of 0 or less
    // becomes 1 so that the loop below moves forward.
    std::size_t blockLength = 100;
    float step = 0.15f;
    if (link->isConnectedBTv2DeviceWithProtocolOfKespa()) {
        blockLength = blockSize > 0 ? static_cast<std::size_t>(blockSize) : 1;
        step = sendNextBlockDelay;
    }
    if (data.size() <= blockLength) {
        link->sendBTv2DataMaxSendDataBlockSize(data, blockSize);
        return;
    }
    // Waiting blocks do not keep the link alive; if it has gone by the time a block is due, the
    // block is dropped.
    std::weak_ptr<CH3_BTv2Link> weakLink = link;
    std::size_t k = 1;
    // The timers are set at once, each counted from now and not from the block before. As k starts
    // at 1, the first block waits too: 250 bytes in blocks of 100 with a step of 0.12 go out as
    // 100, 100 and 50 bytes after 0.12, 0.24 and 0.36 seconds.
    for (std::size_t offset = 0; offset < data.size(); offset += blockLength, ++k) {
        const std::size_t n = std::min(blockLength, data.size() - offset);
        Bytes block(data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        const float at = static_cast<float>(k) * step;
        // Goes through performAfterDelay so that the blocks carry the controller's tag: an error
        // or a stop that clears the channel also cancels the blocks not yet sent.
        performAfterDelay(at, [weakLink, block = std::move(block)] {
            if (auto l = weakLink.lock()) l->sendBTv2DataMaxSendDataBlockSize(block, -1);
        });
    }
}

void CH3_GenericChannelController::sendBTv4Data(const Value& commandDataDict) {
    emptyDebugTexts();
    auto link = btv4();
    if (!link || !link->isConnectedBTv4Device()) return;
    // In this mode the caller's dictionary goes to the link untouched, so the keys for block size,
    // delay and response must already be in it.
    if (ch3_value::flag(commandDataDict, ch3_key::isSendBT4DataWithoutCommandProtocol)) {
        logChannelLine("isSendBT4DataWithoutCommandProtocol == YES");
        link->sendBTv4DataWithDict(commandDataDict);
        TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
        return;
    }
    std::string debugText;
    bool useOwnDebug = false;
    const Bytes bytes = bluetoothBytesForCommand(commandDataDict, true, debugText, useOwnDebug);
    if (bytes.empty()) return;
    if (useOwnDebug) {
        if (auto c = children()) {
            c->withBuilder(
                [&](CH3_CommandFormatBuilder& builder) { builder.setDebug_SendHexString(debugText); });
        }
    }
    Value send{{ch3_key::data, vplatform::dataValue(bytes)}};
    // Options are copied if they are present, so that for a missing one the link can tell that
    // nothing was chosen and a made-up value is not imposed on it.
    for (const char* key :
         {ch3_key::isWithResponse, ch3_key::BT4ChannelBlockSize, ch3_key::writeValueDelay}) {
        if (const auto* v = ch3_value::find(commandDataDict, key)) send[key] = *v;
    }
    link->sendBTv4DataWithDict(send);
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
    std::uint8_t commandID, bool isResend, ByteView data, std::int32_t commandFormat, bool isWithResponse,
    const Value& commandDataDict) {
    emptyDebugTexts();
    auto link = btv4();
    if (!link || !link->isConnectedBTv4Device()) return;
    Bytes frame = frameForOldCommand(commandID, isResend, data, false, false, commandFormat, commandDataDict);
    // The same exemption as on the classic link: the start-up command keeps its fixed bytes.
    if (profileOf(objBBProjectCode()).bluetoothCommandProtocol && commandID != CH3_CommandID_OroPadStartUp) {
        frame = addByteStuffing(frame);
    }
    Value send{{ch3_key::data, vplatform::dataValue(frame)}, {ch3_key::isWithResponse, isWithResponse}};
    for (const char* key : {ch3_key::BT4ChannelBlockSize, ch3_key::writeValueDelay}) {
        if (const auto* v = ch3_value::find(commandDataDict, key)) send[key] = *v;
    }
    link->sendBTv4DataWithDict(send);
    if (frame.empty()) return;
    appendHistory(
        Value{{ch3_key::cCmdID, commandID}, {ch3_key::isReceived, false}, {ch3_key::isResend, isResend}});
    TriggerCallback_AudioStateChange(CH3_AudioState_Sent);
}

void CH3_GenericChannelController::sendBTv4DataIsResendDataOut(std::uint8_t commandID, bool isResend,
                                                               ByteView data) {
    // Stands for the plain command format, a write with response and no further options.
    sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(commandID, isResend, data, 0, true,
                                                                          Value());
}

vplatform::Bytes CH3_GenericChannelController::addByteStuffing(ByteView frame) {
    return CH3_ByteStuffing::addByteStuffing(frame);
}

void CH3_GenericChannelController::sendUsbData(const Value&) { emptyDebugTexts(); }

void CH3_GenericChannelController::sendUsbDataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
    std::uint8_t, bool, ByteView, std::int32_t, bool, const Value&) {
    emptyDebugTexts();
}

// ---- Receiving -------------------------------------------------------------------------------------

void CH3_GenericChannelController::decodeReceivedChannelDataByteResult(std::int32_t, ByteView bytes) {
    // The profile says which frame format the project answers in: C11, or C05 for whatever is
    // neither C11 nor None. With None the bytes are dropped. The length parameter is not used,
    // since the view carries its own.
    const CH3_ReceivedFrames reader = profileOf(objBBProjectCode()).receivedFrames;
    if (reader == CH3_ReceivedFrames::None) return;
    auto c = children();
    if (!c) return;
    std::vector<ValidationReport> reports;
    c->withValidator([&](CH3_ValidateSignalResult& validator) {
        if (reader == CH3_ReceivedFrames::C11) {
            validator.decodeReceivedChannelData_C11(bytes);
        } else {
            validator.decodeReceivedChannelData_C05(bytes);
        }
        // Emptied while the validator is still locked, so that two threads decoding at once each
        // deliver the reports of their own bytes.
        reports.swap(c->reports);
    });
    applyValidationReports(std::move(reports));
}

void CH3_GenericChannelController::applyValidationReports(std::vector<ValidationReport> reports) {
    // Read once, so one batch is recorded wholly or not at all by this check, even if a callback
    // switches the history meanwhile.
    const bool history = isEnableCommandHistory();
    for (auto& r : reports) {
        if (history) appendHistory(Value{{ch3_key::cCmdID, r.cCmdID}, {ch3_key::isReceived, true}});
        // Fetched anew for each report, because a callback for the previous one may have replaced
        // or dropped the delegate.
        auto d = delegate();
        switch (r.state) {
            case CH3_ValidationState_Accepted:
                if (!d) break;
                // One accepted frame can lead to several callbacks, one for each form the delegate
                // has taken, from the bare command and data to the full dictionary, in this order.
                if (const std::uint8_t taken = d->takenCallbacks(); taken != 0) {
                    if (taken & CH3_DelegateCallback_DataReceivedData)
                        d->onDataReceivedData(r.cCmdID, r.data);
                    if (taken & CH3_DelegateCallback_DataReceivedDataCResendByte)
                        d->onDataReceivedDataCResendByte(r.cCmdID, r.data, r.cResendByte);
                    if (taken & CH3_DelegateCallback_DataReceivedDataCmdDataDict)
                        d->onDataReceivedDataCmdDataDict(r.cCmdID, r.data, r.dict);
                    if (taken & CH3_DelegateCallback_DataReceived) d->onDataReceived(r.dict);
                }
                break;
            case CH3_ValidationState_CrcError:
            case CH3_ValidationState_FormatError:
            case CH3_ValidationState_State4:
                if (d)
                    d->onEvent(r.state == CH3_ValidationState_CrcError ? CH3_ChannelEvent_CrcError
                               : r.state == CH3_ValidationState_FormatError
                                   ? CH3_ChannelEvent_FormatError
                                   : CH3_ChannelEvent_ValidationState4);
                clearChildControllerTempData();
                break;
            case CH3_ValidationState_ChannelResult:
                // A channel result is delivered through the dictionary callback alone; the older
                // callback forms have no place for a channel status.
                if (d && (d->takenCallbacks() & CH3_DelegateCallback_DataReceived)) d->onDataReceived(r.dict);
                break;
            default:
                // A report with no state of its own tells the delegate nothing; the channel is
                // just brought back to a clean start.
                clearChildControllerTempData();
                break;
        }
    }
}

void CH3_GenericChannelController::decoderStateChangeHandler_SignalStart() {
    std::weak_ptr<CH3_GenericChannelController> weak = weak_from_this();
    auto work = [weak] {
        if (auto self = weak.lock()) self->performInMainThread_SignalStart();
    };
    // The notification may come on an audio thread, so the work moves to the thread the profile
    // names, which is the main queue or the send-and-decode loop in spite of the name
    // performInMainThread. The end handler makes the same choice, so start and end of a signal
    // share one queue and keep their order.
    if (profileOf(objBBProjectCode()).signalOnSendAndDecodeThread) {
        addToThreadThreadName(nullptr, kSendAndDecodeThread, std::move(work));
    } else {
        vplatform::MainQueue::shared()->post(std::move(work));
    }
}

void CH3_GenericChannelController::decoderStateChangeHandler_SignalEnd() {
    std::weak_ptr<CH3_GenericChannelController> weak = weak_from_this();
    auto work = [weak] {
        if (auto self = weak.lock()) self->performInMainThread_SignalEnd();
    };
    if (profileOf(objBBProjectCode()).signalOnSendAndDecodeThread) {
        addToThreadThreadName(nullptr, kSendAndDecodeThread, std::move(work));
    } else {
        vplatform::MainQueue::shared()->post(std::move(work));
    }
}

void CH3_GenericChannelController::performInMainThread_SignalStart() {
    TriggerCallback_AudioStateChange(CH3_AudioState_SignalStart);
}

void CH3_GenericChannelController::performInMainThread_SignalEnd() {
    // Reported before decoding, so the delegate sees the signal end before the data that it
    // carried.
    TriggerCallback_AudioStateChange(CH3_AudioState_SignalEnd);
    auto c = children();
    if (!c || !c->engine) return;
    // The engine hands over what it decoded during the signal. From here on audio takes the same
    // road as Bluetooth: the profile chooses the format, and the validator's reports go to the
    // delegate.
    const Bytes bytes = c->engine->getSignalResult();
    settings([&](Settings& s) { s.receivedFrequency = c->engine->getSignalFrequency(); });
    decodeReceivedChannelDataByteResult(static_cast<std::int32_t>(bytes.size()), bytes);
}

// ---- Bluetooth receive ---------------------------------------------------------------------------------

void CH3_GenericChannelController::clearBTBuffer() {
    std::lock_guard lock(reassemblyMutex_);
    // Drops the held bytes but keeps the reassembler and its mode, so the next chunk starts a
    // frame from nothing.
    if (reassembler_) reassembler_->clear();
}

void CH3_GenericChannelController::receiveOnSendAndDecode(
    std::function<void(CH3_GenericChannelController&)> work) {
    // One FIFO loop carries every chunk of both links, so that a chunk handled at once can never
    // overtake one queued before it, and the delegate hears them all from that loop's thread.
    scheduleOnSendAndDecode(std::move(work));
}

void CH3_GenericChannelController::onBTv2DataReceived(const Bytes& data) {
    // Set by the last classic send. The answer to a raw send has no frame to look for, so it
    // bypasses the reassembly and goes to its own validator entry.
    if (isSendBT2DataWithoutCommandProtocol()) {
        receiveOnSendAndDecode([data](CH3_GenericChannelController& self) {
            // Runs on the loop and not on arrival, so that chunks queued earlier are still joined
            // with the bytes held for them. What is left after that is an unfinished frame that
            // raw data cannot complete.
            self.clearBTBuffer();
            auto c = self.children();
            if (!c) return;
            std::vector<ValidationReport> reports;
            {
                c->withValidator([&](CH3_ValidateSignalResult& validator) {
                    validator.decodeReceivedChannelData_BT2WithoutCommandProtocol(data);
                    reports.swap(c->reports);
                });
            }
            self.applyValidationReports(std::move(reports));
        });
        return;
    }
    if (containsStartUpAnswer(data)) {
        receiveOnSendAndDecode([data](CH3_GenericChannelController& self) {
            // The answer is complete in itself, and the whole chunk goes to the validator. A
            // partial frame held from before is given up, so it is not joined to what follows the
            // start-up.
            self.clearBTBuffer();
            self.decodeReceivedChannelDataByteResult(static_cast<std::int32_t>(data.size()), data);
        });
        return;
    }
    // The project is read when the chunk is handled, not when it arrived: a frame handled before this
    // one may have handed the channel to another protocol.
    receiveOnSendAndDecode([data](CH3_GenericChannelController& self) {
        const CH3_BtReassembly mode = profileOf(self.objBBProjectCode()).btReassembly;
        // Without a reassembly mode each chunk is taken as one whole frame. The BLE handler drops
        // chunks in this case instead.
        if (mode == CH3_BtReassembly::None) {
            self.decodeReceivedChannelDataByteResult(static_cast<std::int32_t>(data.size()), data);
            return;
        }
        self.reassemble(mode, data);
    });
}

void CH3_GenericChannelController::onBTv4DataReceived(const Bytes& data) {
    const CH3_BtReassembly mode = profileOf(objBBProjectCode()).btReassembly;
    // Comes before the search for the start-up answer, so a project without a reassembly mode
    // receives nothing over BLE, that answer included.
    if (mode == CH3_BtReassembly::None) return;
    if (containsStartUpAnswer(data)) {
        // Unlike the classic link, BLE leaves the buffer as it is.
        receiveOnSendAndDecode([data](CH3_GenericChannelController& self) {
            self.decodeReceivedChannelDataByteResult(static_cast<std::int32_t>(data.size()), data);
        });
        return;
    }
    // As on the classic link, the project that reads the chunk is the one current when it is handled.
    receiveOnSendAndDecode([data](CH3_GenericChannelController& self) {
        const CH3_BtReassembly current = profileOf(self.objBBProjectCode()).btReassembly;
        if (current != CH3_BtReassembly::None) self.reassemble(current, data);
    });
}

void CH3_GenericChannelController::concatAndDecodeReceivedBTData_C11(const Bytes& chunk) {
    // Fixes the mode regardless of the project and works on the calling thread, unlike the link
    // handlers, which queue their chunks first.
    reassemble(CH3_BtReassembly::C11ByLength, chunk);
}

void CH3_GenericChannelController::handleAnalyseByteStuffingData_AABB(const Bytes& chunk) {
    reassemble(CH3_BtReassembly::Stuffed, chunk);
}

void CH3_GenericChannelController::reassemble(CH3_BtReassembly mode, const Bytes& chunk) {
    const auto wanted = reassemblerModeOf(mode);
    // Filled under the lock and acted on after it. The frames go on to the delegate, which may
    // release the channel or otherwise reach clearBTBuffer, and that takes the same lock.
    CH3_BtFrameReassembler::Step step;
    {
        std::lock_guard lock(reassemblyMutex_);
        if (reassembler_ && reassembler_->mode() == wanted) {
            step = reassembler_->feed(chunk, vplatform::monotonicNow());
        } else {
            // The project changed under a buffer: its bytes stay, now read the new way.
            Bytes carried;
            // Copied before emplace destroys the old reassembler and its buffer. If six bytes were
            // held and four arrive, the new one is fed ten. The first chunk of all also comes this
            // way, with nothing to carry.
            if (reassembler_) {
                const auto held = reassembler_->buffered();
                carried.assign(held.begin(), held.end());
            }
            carried.insert(carried.end(), chunk.begin(), chunk.end());
            reassembler_.emplace(wanted);
            step = reassembler_->feed(carried, vplatform::monotonicNow());
        }
    }
    finishReassemblyStep(std::move(step));
}

void CH3_GenericChannelController::recheckReassembly() {
    CH3_BtFrameReassembler::Step step;
    {
        std::lock_guard lock(reassemblyMutex_);
        if (!reassembler_) return;
        // Runs at the deadline the reassembler named, for the case that no further chunk comes to
        // drive it. The step is handled like that of a chunk, so it may yield frames or set
        // another deadline.
        step = reassembler_->recheck(vplatform::monotonicNow());
    }
    finishReassemblyStep(std::move(step));
}

// Frames go to the validator in order; the next re-check is armed after them, so that it follows
// whatever the delegate did with them.
void CH3_GenericChannelController::finishReassemblyStep(CH3_BtFrameReassembler::Step step) {
    for (const std::int32_t piece : step.emptyPieces) logChannelLine("BTLog LenErr " + std::to_string(piece));
    if (step.overflowed) logChannelLine("BTLog buffer past the largest frame dropped");
    for (std::size_t i = 0; i < step.frames.size(); ++i) {
        const ByteView frame = step.frames[i];
        decodeReceivedChannelDataByteResult(static_cast<std::int32_t>(frame.size()), frame);
    }
    // At most one re-check is pending: a new step replaces the earlier one, and a step without a
    // deadline leaves none.
    reassemblyCheck_.cancel();
    if (!step.deadline) return;
    auto loop = vplatform::RunLoop::current();
    if (!loop) loop = sendAndDecodeThread_.get();
    if (!loop) return;
    std::weak_ptr<CH3_GenericChannelController> weak = weak_from_this();
    // Measured after the frames were delivered, so the delegate's time counts against the wait:
    // with a deadline 500 ms ahead and callbacks that took 200 ms, 300 ms remain.
    const auto delay = *step.deadline - vplatform::monotonicNow();
    // Tagged with the address of its own handle and not with `this`, so that
    // cancelAllCallbackSelector, which runs on errors and plug changes, does not cancel the
    // re-check of bytes still held.
    reassemblyCheck_ = loop->postAfter(
        delay,
        [weak] {
            if (auto self = weak.lock()) self->recheckReassembly();
        },
        &reassemblyCheck_);
}

void CH3_GenericChannelController::KvoResultHandler_AudioController(std::int32_t code) {
    switch (code) {
        case AudioEventCode_FAIL_TO_START:
        case AudioEventCode_FAIL_INIT_AUDIO:
            TriggerCallback_AudioError(CH3_ChannelEvent_AudioFailToStart);
            break;
        case AudioEventCode_FAIL_AUDIO_SESSION_SET_ACTIVE:
            TriggerCallback_AudioError(CH3_ChannelEvent_AudioActivateFailed);
            break;
        case AudioEventCode_FAIL_AUDIO_SESSION_DEACTIVATE:
            TriggerCallback_AudioError(CH3_ChannelEvent_AudioDeactivateFailed);
            break;
        case AudioEventCode_CANNOT_GET_AUDUIOROUTE_NAME:
            TriggerCallback_AudioError(CH3_ChannelEvent_AudioRouteUnreadable);
            break;
        case AudioEventCode_AudioInterruptionEnd:
            // The end of an interruption resets the audio without an event and does not restart
            // it; the next audio send starts it again through its gate.
            stopPlayerAndRecorderAndReset();
            break;
        case AudioEventCode_AudioInterruptionBegin_BeforeStopAudio:
            // The delegate hears the reason before the stop changes the state, so it can tell an
            // interruption from a stop it asked for.
            TriggerCallback_AudioError(CH3_ChannelEvent_AudioInterrupted);
            stopPlayerAndRecorderAndReset();
            break;
        case AudioEventCode_RapidPlugged_NeedRestart:
            TriggerCallback_AudioError(CH3_ChannelEvent_AudioRestartNeeded);
            // Prepares the session for the restart. Starting the audio again is left to the host,
            // which was told of the need just before.
            audioController().setupAudioSession();
            break;
        case AudioEventCode_ValidDevice_RouteChange:
        case AudioEventCode_ValidDevice_Polling:
            TriggerCallback_DeviceDetection(CH3_DeviceDetection_Plugged);
            break;
        case AudioEventCode_InvalidDevice_RouteChange:
        case AudioEventCode_InvalidDevice_Polling:
            // Silences the output before anyone is told, so that a power tone does not play on
            // once the reader is gone.
            if (auto c = children(); c && c->generator) c->generator->GenerateTone_PlayZero();
            TriggerCallback_DeviceDetection(CH3_DeviceDetection_Unplugged);
            break;
        case AudioEventCode_OtherAudioIsPlaying:
            TriggerCallback_AudioError(CH3_ChannelEvent_OtherAudioPlaying);
            break;
        default:
            break;
    }
}

// ---- Bluetooth relays ------------------------------------------------------------------------------

void CH3_GenericChannelController::onBTv2ScanTimeout() {
    if (auto d = BTv2ScanAndConnectionDelegate()) d->onBTv2ScanTimeout();
}

void CH3_GenericChannelController::onBTv2DeviceListRefreshFoundDevices(
    const std::shared_ptr<vplatform::accessory::Accessory>& connected,
    const CH3_AccessoryList& foundDevices) {
    if (auto d = BTv2ScanAndConnectionDelegate(); d) {
        d->onBTv2DeviceListRefreshFoundDevices(connected, foundDevices);
    }
}

void CH3_GenericChannelController::onBTv2DeviceConnectedAndOpenedSession() {
    // While a reader is on Bluetooth the jack is not watched. Each path that ends the connection
    // has to undo this, as the disconnect handler and the release do.
    audioController().setDetectionPausedForLink(true);
    tell(BTv2ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv2DeviceConnected(); });
}

void CH3_GenericChannelController::onBTv2DeviceDisconnected() {
    // Lifted before the host is told, so that a host that turns to the jack from the callback
    // finds detection working again.
    audioController().setDetectionPausedForLink(false);
    tell(BTv2ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv2DeviceDisconnected(); });
}

void CH3_GenericChannelController::onBTv2RawDataSent(const Bytes& data) {
    if (auto d = delegate(); d && (d->takenCallbacks() & CH3_DelegateCallback_BTv2RawDataSent))
        d->onBTv2RawDataSent(data);
}

void CH3_GenericChannelController::onBTv2RawDataReceived(const Bytes& data) {
    if (auto d = delegate(); d && (d->takenCallbacks() & CH3_DelegateCallback_BTv2RawDataReceived))
        d->onBTv2RawDataReceived(data);
}

void CH3_GenericChannelController::onBTv2Error(std::int32_t errorCode) {
    if (auto d = BTv2ScanAndConnectionDelegate()) d->onBTv2Error(errorCode);
}

template <typename F>
void CH3_GenericChannelController::relayBTv4OnMain(F call) {
    // A strong reference, unlike the weak ones elsewhere: a report already on its way is delivered
    // even if the host lets the controller go in between. The delegate is looked up when the work
    // runs, so one set meanwhile receives it. Whatever `call` uses must be captured by value,
    // since it runs after the link's arguments are gone.
    auto self = shared_from_this();
    vplatform::MainQueue::shared()->post(
        [self, call = std::move(call)] { tell(self->BTv4ScanAndConnectionDelegate(), call); });
}

void CH3_GenericChannelController::onBTv4DeviceConnected() {
    audioController().setDetectionPausedForLink(true);
    // Bytes left from an earlier connection would otherwise be put in front of the new reader's
    // first frame.
    clearBTBuffer();
    relayBTv4OnMain([](CH3_BTv4ScanAndConnectionDelegate& d) { d.onBTv4DeviceConnected(); });
}

void CH3_GenericChannelController::onBTv4ScanTimeoutRSSI(const CH3_PeripheralList& foundDevices,
                                                         const std::vector<int>& rssi) {
    // Both lists are captured by value because the lambda runs later on the main queue.
    relayBTv4OnMain([foundDevices, rssi](CH3_BTv4ScanAndConnectionDelegate& d) {
        d.onBTv4ScanTimeoutRSSI(foundDevices, rssi);
    });
}

void CH3_GenericChannelController::onBTv4ErrorErrorMessage(std::int32_t errorCode,
                                                           const std::string& message) {
    relayBTv4OnMain([errorCode, message](CH3_BTv4ScanAndConnectionDelegate& d) {
        d.onBTv4ErrorErrorMessage(errorCode, message);
    });
}

void CH3_GenericChannelController::onBTv4DeviceDisconnectedWithDict(const std::optional<Value>& info) {
    audioController().setDetectionPausedForLink(false);
    clearBTBuffer();
    // A disconnect has two report forms, and the profile chooses the one the host hears: this one
    // for projects with bleReader set, the identifier form for the others. The clean-up above runs
    // for both, so that it does not depend on the choice.
    if (!profileOf(objBBProjectCode()).bleReader) return;
    tell(BTv4ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv4DeviceDisconnectedWithDict(info); });
}

void CH3_GenericChannelController::onBTv4DeviceDisconnected(
    const vplatform::ble::Uuid& peripheralIdentifier) {
    audioController().setDetectionPausedForLink(false);
    clearBTBuffer();
    // The counterpart of the check in the dictionary form. If a link reports a disconnect both
    // ways, the host still hears it once.
    if (profileOf(objBBProjectCode()).bleReader) return;
    tell(BTv4ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv4DeviceDisconnected(peripheralIdentifier); });
}

void CH3_GenericChannelController::onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) {
    tell(BTv4ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv4DeviceListRefreshWithDict(devices); });
}

void CH3_GenericChannelController::onBTv4DeviceListRefreshFoundDevicesRSSI(
    const std::shared_ptr<vplatform::ble::Peripheral>& connected, const CH3_PeripheralList& foundDevices,
    const std::vector<int>& rssi) {
    if (auto d = BTv4ScanAndConnectionDelegate(); d) {
        d->onBTv4DeviceListRefreshFoundDevicesRSSI(connected, foundDevices, rssi);
    }
}

void CH3_GenericChannelController::onBTv4ReceivedRSSI(std::int32_t rssi) {
    if (auto d = BTv4ScanAndConnectionDelegate()) d->onBTv4ReceivedRSSI(rssi);
}

void CH3_GenericChannelController::onBTv4DidUpdateState(std::int32_t state) {
    tell(BTv4ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv4DidUpdateState(state); });
}

void CH3_GenericChannelController::onBTv4WillRestoreState(const Value& state) {
    tell(BTv4ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv4WillRestoreState(state); });
}

void CH3_GenericChannelController::onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals) {
    tell(BTv4ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv4PeripheralRetrievedByUUID(peripherals); });
}

void CH3_GenericChannelController::onBTv4RawDataReceived(const Bytes& data) {
    tell(BTv4ScanAndConnectionDelegate(), [&](auto& d) { d.onBTv4RawDataReceived(data); });
}

// ---- Bluetooth forwarding --------------------------------------------------------------------------

bool CH3_GenericChannelController::isConnectedBTv2Device() const {
    return viaLink(btv2(), [&](CH3_BTv2Link& link) { return link.isConnectedBTv2Device(); });
}

bool CH3_GenericChannelController::isConnectedBTv2DeviceWithProtocolOfKespa() const {
    return viaLink(btv2(),
                   [&](CH3_BTv2Link& link) { return link.isConnectedBTv2DeviceWithProtocolOfKespa(); });
}

void CH3_GenericChannelController::closeBTv2SessionAndReset() {
    // Asks the link to close. Jack detection resumes when the link reports the disconnect through
    // onBTv2DeviceDisconnected, not here.
    viaLink(btv2(), [&](CH3_BTv2Link& link) { link.closeBTv2SessionAndReset(); });
}

void CH3_GenericChannelController::stopScanBTv2() {
    viaLink(btv2(), [&](CH3_BTv2Link& link) { link.stopScanBTv2(); });
}

void CH3_GenericChannelController::scanBTv2DeviceProtocolStringArrayPollingTimeout(
    const std::optional<std::vector<std::string>>& names,
    const std::optional<std::vector<std::string>>& protocols, std::int32_t pollingTimeout) {
    // Gives the link its delegate and project code before the scan starts; without a delegate the
    // devices found would not be reported to this controller.
    updateBBProjectSettings();
    viaLink(btv2(), [&](CH3_BTv2Link& link) {
        link.scanBTv2DeviceProtocolStringArrayPollingTimeout(names, protocols, pollingTimeout);
    });
}

void CH3_GenericChannelController::connectBTv2(
    const std::shared_ptr<vplatform::accessory::Accessory>& accessory) {
    // Run before connecting for the same reason as before a scan: the connection report and the
    // first bytes need a receiver.
    updateBBProjectSettings();
    viaLink(btv2(), [&](CH3_BTv2Link& link) { link.connectBTv2Device(accessory); });
}

std::shared_ptr<vplatform::accessory::Accessory> CH3_GenericChannelController::getConnectedEAAccessory()
    const {
    return viaLink(btv2(), [&](CH3_BTv2Link& link) { return link.getConnectedEAAccessory(); });
}

std::int32_t CH3_GenericChannelController::getCBCentralManagerState() const {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.getCBCentralManagerState(); });
}

bool CH3_GenericChannelController::isConnectedBTv4Device() const {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.isConnectedBTv4Device(); });
}

bool CH3_GenericChannelController::isFoundCharacteristic_SendDataWithoutResponse() const {
    return viaLink(btv4(),
                   [&](CH3_BTv4Link& link) { return link.isFoundCharacteristic_SendDataWithoutResponse(); });
}

void CH3_GenericChannelController::stopScanBTv4() {
    viaLink(btv4(), [&](CH3_BTv4Link& link) { link.stopScanBTv4(); });
}

void CH3_GenericChannelController::clearFoundPeripherals() {
    viaLink(btv4(), [&](CH3_BTv4Link& link) { link.clearFoundPeripherals(); });
}

bool CH3_GenericChannelController::isConnectingPeripheral() const {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.isConnectingPeripheral(); });
}

void CH3_GenericChannelController::readRssiOfConnectedDevice() {
    viaLink(btv4(), [&](CH3_BTv4Link& link) { link.readRssiOfConnectedDevice(); });
}

bool CH3_GenericChannelController::isBluetoothEnabled() const {
    // A transport that does not offer the query answers with its default, false, which here reads
    // the same as Bluetooth being off.
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.isBluetoothEnabled(); });
}

bool CH3_GenericChannelController::isBTv4Unsupported() const {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.isBTv4Unsupported(); });
}

bool CH3_GenericChannelController::isCBCentralManagerStatePoweredOff() const {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.isCBCentralManagerStatePoweredOff(); });
}

std::shared_ptr<vplatform::ble::Peripheral> CH3_GenericChannelController::getConnectedPeripheral() const {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.getConnectedPeripheral(); });
}

std::string CH3_GenericChannelController::convertPeripheralUUIDToNSString(
    const std::shared_ptr<vplatform::ble::Peripheral>& p) const {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.convertPeripheralUUIDToNSString(p); });
}

std::optional<CH3_PeripheralList> CH3_GenericChannelController::retrievePeripheralsWithUUID(
    const std::string& identifier) {
    // No value means that the transport cannot look devices up by identifier; an empty list would
    // mean that it looked and found none.
    return viaLink(btv4(), [&](CH3_BTv4Link& link) { return link.retrievePeripheralsWithUUID(identifier); });
}

std::optional<CH3_PeripheralList> CH3_GenericChannelController::retrieveConnectedPeripheralsWithServices(
    const std::string& serviceUUID) {
    return viaLink(btv4(), [&](CH3_BTv4Link& link) {
        return link.retrieveConnectedPeripheralsWithServices(serviceUUID);
    });
}

void CH3_GenericChannelController::disconnectBT4_CH() {
    // The request goes to the link alone. The buffer is cleared and the host told when the link
    // reports back through one of the two disconnect handlers.
    viaLink(btv4(), [&](CH3_BTv4Link& link) { link.disconnectBT4_BT4(); });
}

void CH3_GenericChannelController::scanBTv4DevicesScanTimeoutMinRSSIRefreshInterval(
    const std::optional<std::vector<std::string>>& names, std::int32_t scanTimeout, std::int32_t minRSSI,
    float refreshInterval) {
    // Attaches the controller to the link before the first results can come, and tells the link
    // which project to look for.
    updateBBProjectSettings();
    viaLink(btv4(), [&](CH3_BTv4Link& link) {
        link.scanBTv4ScanTimeoutMinRSSIRefreshInterval(names, scanTimeout, minRSSI, refreshInterval);
    });
}

void CH3_GenericChannelController::scanBTv4DevicesScanTimeoutMinRSSI(
    const std::optional<std::vector<std::string>>& names, std::int32_t scanTimeout, std::int32_t minRSSI) {
    scanBTv4DevicesScanTimeoutMinRSSIRefreshInterval(names, scanTimeout, minRSSI, 1.0f);
}

void CH3_GenericChannelController::connectBTv4(
    const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) {
    // Does not run updateBBProjectSettings, in contrast to the scan and to connectBTv2; the link
    // works with the delegate and project code it was last given.
    viaLink(btv4(), [&](CH3_BTv4Link& link) { link.connectBTv4(peripheral); });
}

void CH3_GenericChannelController::connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(
    const std::shared_ptr<vplatform::ble::Peripheral>& peripheral, std::int32_t connectTimeout,
    std::int32_t characteristicNotFoundTimeout) {
    viaLink(btv4(), [&](CH3_BTv4Link& link) {
        link.connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, connectTimeout,
                                                                    characteristicNotFoundTimeout);
    });
}

}  // namespace draviton
