/*
 * Runs one swipe or KSN job at a time with a recorder and a tone generator, and turns the
 * recorder's states into delegate calls. Starts and stops are carried to the main thread, startJob
 * lets the reader settle before it starts tone and recorder, and observeRecorderState ends the job
 * when the recorder reports an outcome. The announcers queue the delegate calls on the main queue.
 * A process-wide slot holds the one live controller; once closed, an old object starts nothing and
 * its queued announcements stay silent.
 */
#include "magreader/reader_controller.h"

#include <future>

#include "magreader/reader_mag_recorder.h"
#include "magreader/reader_power_generator.h"
#include "magreader/reader_ui_device_hardware.h"
#include "platform/audio/audio_route.h"
#include "platform/audio/audio_session.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

using vplatform::secondsToDuration;

constexpr double kStopPollSeconds = 0.05;
constexpr long kReasonNoSuitableRoute = 7;

// The slot of the live controller. Its shared_ptr keeps the controller alive until
// closeReaderInternal empties it.
struct Live {
    std::mutex mutex;
    std::shared_ptr<ReaderController> instance;
};

Live& live() {
    static Live* l = new Live;  // may be reached during static destruction
    return *l;
}

// Runs `work` on the main thread and waits for it; on the main thread it runs at once. Work the main
// queue drops (a stopped queue) ends the wait too, since the dropped task breaks the promise.
void runOnMainAndWait(const std::function<void()>& work) {
    auto main = vplatform::MainQueue::shared();
    // Waiting on the main thread for its own queue would deadlock, so the work runs inline there.
    if (main->isMainThread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    main->post([done, &work] {
        work();
        done->set_value();
    });
    finished.wait();
}

// Names in formats "32", "37" and "45" keep whatever follows a caret.
bool trimsNameAtCaret(const std::string& format) {
    return format == "31" || format == "36" || format == "38" || format == "52";
}

}  // namespace

// ---- instance ----

ReaderController::ReaderController() = default;

ReaderController::~ReaderController() {
    // A recorder torn down here publishes nothing to a controller that is going.
    if (magRecorder_) magRecorder_->setStateObserver(nullptr);
}

std::shared_ptr<ReaderController> ReaderController::SharedController() {
    auto& l = live();
    std::lock_guard lock(l.mutex);
    if (!l.instance) {
        std::shared_ptr<ReaderController> made(new ReaderController());
        // Runs with the slot's mutex held, so setUp must not reach isLive() or SharedController():
        // both lock the same non-recursive mutex.
        made->setUp();
        l.instance = std::move(made);
    }
    return l.instance;
}

// Never makes a second controller: if one exists, it is returned and its delegate hears onError at
// once on the calling thread, not through the main queue. The slot's lock is released first, so
// the delegate may call back into the controller.
std::shared_ptr<ReaderController> ReaderController::init() {
    std::shared_ptr<ReaderController> current;
    {
        auto& l = live();
        std::lock_guard lock(l.mutex);
        current = l.instance;
    }
    if (!current) return SharedController();
    if (auto d = current->delegate(); d && d->respondsTo("onError:")) d->onError(kReaderOnlyOneInstanceText);
    return current;
}

void ReaderController::resetForTesting() {
    std::shared_ptr<ReaderController> current;
    {
        auto& l = live();
        std::lock_guard lock(l.mutex);
        current = l.instance;
    }
    // Called outside the lock, since closing takes the slot's mutex again. The next
    // SharedController() then builds a new controller.
    if (current) current->closeReader();
}

// False for a closed controller that someone still holds, even after a new one has taken the slot.
bool ReaderController::isLive() const {
    auto& l = live();
    std::lock_guard lock(l.mutex);
    return l.instance.get() == this;
}

void ReaderController::setUp() {
    // Dated a minute back, so that the first job does not have to wait unless the settling time is
    // longer than 60 seconds.
    lastSuccessDate_ = vplatform::monotonicNow() - std::chrono::seconds(60);
    isFirstGetKsnAfterPlugIn_ = true;
    isRunning_ = false;
    isStarted_.store(false);
    stopCount_ = 0;
    readerState_.store(ReaderStateIdle);
    createRecorder();
}

void ReaderController::createRecorder() {
    magRecorder_ = std::make_unique<Reader_MagRecorder>();
    // The raw `this` holds because the controller owns the recorder and removes this observer
    // before the recorder goes, both on closing and in the destructor.
    magRecorder_->setStateObserver([this](int state) { observeRecorderState(state); });
    playerAq_ = std::make_unique<ReaderPowerGenerator>();
}

// Returns a strong pointer, so the delegate cannot vanish during a call; null when it is unset or
// already gone.
std::shared_ptr<ReaderControllerDelegate> ReaderController::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void ReaderController::setDelegate(std::weak_ptr<ReaderControllerDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

int ReaderController::getReaderState() const {
    const int state = readerState_.load();
    // While a job waits for the reader to settle, readerState_ is still idle but isStarted_ is
    // set, and the app is told the reader has started.
    return state == ReaderStateIdle && isStarted_.load() ? ReaderStateStarted : state;
}

bool ReaderController::isDevicePresent() {
    if (!isLive()) return false;
    // A route named "Headphone" does not count as a device here, although losing one is announced
    // as an unplug in onRouteChange.
    return vplatform::audio::legacyRouteName(
               vplatform::audio::AudioSession::sharedInstance().currentRoute()) == "HeadsetInOut";
}

// ---- public jobs ----

void ReaderController::startReader() {
    // In this and the next four calls, `self` keeps the controller alive while the work runs, even
    // if a close drops the slot's reference in the middle.
    auto self = shared_from_this();
    runOnMainAndWait([self] { self->startReaderInternal(); });
}

void ReaderController::getReaderKsn() {
    auto self = shared_from_this();
    runOnMainAndWait([self] { self->getReaderKsnInternal(); });
}

void ReaderController::stopReader() {
    auto self = shared_from_this();
    runOnMainAndWait([self] { self->stopReaderInternal(); });
}

void ReaderController::closeReader() {
    auto self = shared_from_this();
    runOnMainAndWait([self] { self->closeReaderInternal(); });
}

void ReaderController::stopReaderBySystem() {
    auto self = shared_from_this();
    runOnMainAndWait([self] { self->stopReaderBySystemInternal(); });
}

void ReaderController::startReaderInternal() { startJob(false); }

void ReaderController::getReaderKsnInternal() { startJob(true); }

// Starts a swipe job, or a KSN job if `ksn` is set; runs on the main thread. isStarted_ says that
// a job was asked for, isRunning_ that tone and recorder have been started. Since a retry comes
// through here again, the exchange on isStarted_ keeps onWaitingForDevice to one announcement per
// request.
void ReaderController::startJob(bool ksn) {
    if (!isLive()) return;
    if (!isStarted_.exchange(true)) announceOnWaitingForDevice();
    if (isRunning_) return;
    stopCount_ = 0;
    if (playerAq_ && playerAq_->isRunning()) playerAq_->StopQueue();

    const double wait = isFirstGetKsnAfterPlugIn_
                            ? (ksn ? Reader_UIDeviceHardware::getWaitTimeAfterOnPlugForKsn()
                                   : Reader_UIDeviceHardware::getWaitTimeAfterOnPlugForSwipe())
                            : (ksn ? Reader_UIDeviceHardware::getWaitTimeNormalForKsn()
                                   : Reader_UIDeviceHardware::getWaitTimeNormalForSwipe());
    // If the wait is 2 seconds and the last job ended 0.5 seconds ago, only a retry is posted. The
    // retry goes through the whole of startJob and measures the time afresh, so it may post
    // another.
    if (vplatform::monotonicNow() - lastSuccessDate_ < secondsToDuration(wait)) {
        // Too soon after the previous job or a plug-in: the reader settles first.
        vplatform::TaskHandle& retry = ksn ? retryKsn_ : retrySwipe_;
        // Each kind of job has its own handle, so repeated calls leave one pending retry per kind.
        // Passing `this` as the owner lets cancelAllCallbackSelector drop it on a stop.
        retry.cancel();
        std::weak_ptr<ReaderController> weak = weak_from_this();
        retry = vplatform::MainQueue::shared()->postAfter(
            secondsToDuration(kRetryDelay),
            [weak, ksn] {
                if (auto self = weak.lock()) ksn ? self->getReaderKsn() : self->startReader();
            },
            this);
        return;
    }

    // Cleared only once the wait is over, so that each retry after a plug-in still measures
    // against the longer after-plug time.
    isFirstGetKsnAfterPlugIn_ = false;
    playerAq_ = std::make_unique<ReaderPowerGenerator>();
    playerAq_->setFrequency(ksn ? kKsnToneHz : kSwipeToneHz);
    if (!magRecorder_->IsHeadSetPluggedIn()) {
        // Takes the request back: the state reads idle again and the next start announces
        // onWaitingForDevice anew.
        isStarted_.store(false);
        announceOnNoDeviceDetected();
        return;
    }
    startSignalGen();
    // Set before Track2Decoding, because a failure reported from inside it clears both fields
    // through stopReaderBySystemInternal; setting them afterwards would mark a dead job as
    // running.
    isRunning_ = true;
    readerState_.store(ReaderStateStarted);
    // Mode 0 is a swipe, 1 a KSN request. observeRecorderState reads it back to hold the swipe
    // announcements during a KSN job.
    magRecorder_->setReaderMode(ksn ? 1 : 0);
    magRecorder_->Track2Decoding();
    // A close reached from within Track2Decoding leaves the recorder null.
    if (!magRecorder_) return;
    magRecorder_->SetPowerGenerator(playerAq_.get());
    if (ksn) magRecorder_->SetDecodeMagControllerTimeout(kKsnGateSeconds);
}

void ReaderController::startSignalGen() {
    if (playerAq_->isRunning()) return;
    playerAq_->SetWavMode(ReaderPowerGenerator::PowerTone);
    playerAq_->StartQueue(false);
}

void ReaderController::stopSignalGen() {
    if (playerAq_) playerAq_->StopQueue();
}

// Runs the main queue in slices of 0.05 seconds until the burst has ended or kStopBurstWaitLimit
// is over. Other main-thread work, closeReader included, can run in between, so the loop tests
// playerAq_ on each round and the caller must check isLive() again afterwards.
void ReaderController::waitForStopBurst() {
    auto main = vplatform::MainQueue::shared();
    const auto giveUp = vplatform::monotonicNow() + secondsToDuration(kStopBurstWaitLimit);
    while (playerAq_ && playerAq_->isRunning()) {
        if (vplatform::monotonicNow() >= giveUp) {
            // The audio cycles have stalled: the burst will not finish by itself.
            playerAq_->StopQueue();
            return;
        }
        main->runFor(secondsToDuration(kStopPollSeconds));
    }
}

// The app's own stop: it lets the generator play its stop burst to the end and tells the app if
// something was interrupted.
void ReaderController::stopReaderInternal() {
    if (!isLive()) return;
    // From here until the next startJob, observeRecorderState withholds results and decode errors.
    ++stopCount_;
    // A job that ended on its own while the app was being told of an earlier step has its outcome
    // still queued; the stop drops it, so the app hears of the interruption instead of nothing.
    const std::uint64_t stops = appStops_++;
    // An outcome queued while appStops_ was 4 matches `stops` 4; the count is now 5, so its task
    // sees the difference and stays silent. A second stop gets `stops` 5 against the recorded 4,
    // so the same outcome is not counted as dropped twice.
    const bool dropsAnOutcome = outcomesQueued_.load() > 0 && latestOutcomeStops_.load() == stops;
    // Also drops a pending retry, which would otherwise start a new job after the stop.
    cancelAllCallbackSelector();
    const int recorderState = magRecorder_->magRecorderState();
    if (recorderState == Reader_StateRecording || recorderState == Reader_StateDecodingStarted ||
        recorderState == Reader_StateSwipeDetected) {
        magRecorder_->StopRecord();
    }
    if (playerAq_) {
        playerAq_->SetWavMode(ReaderPowerGenerator::StopBurst);
        waitForStopBurst();
    }
    // Work run while waiting may have closed the reader.
    if (!isLive()) return;
    const bool wasStarted = isStarted_.exchange(false);
    // Three cases count as an interruption: a request still waiting to start, a running job, and
    // an outcome this stop has dropped. A stop with none of them announces nothing.
    const bool interrupts = wasStarted || isRunning_ || dropsAnOutcome;
    if (isRunning_) {
        isRunning_ = false;
        readerState_.store(ReaderStateIdle);
    }
    if (interrupts) announceOnInterrupted();
    // The settling time of the next job counts from the end of the burst, not from the call to
    // stop.
    RefreshLastSuccessDate();
    magRecorder_->setReaderMode(0);
}

// Ends a job without a burst and without telling the app; observeRecorderState adds the matching
// announcement. It leaves appStops_ alone, so an outcome queued right after it is still delivered.
// There is no isLive() check, so the recorder may be null here.
void ReaderController::stopReaderBySystemInternal() {
    isStarted_.store(false);
    cancelAllCallbackSelector();
    if (magRecorder_ && magRecorder_->magRecorderState() == Reader_StateRecording) magRecorder_->StopRecord();
    stopSignalGen();
    isRunning_ = false;
    readerState_.store(ReaderStateIdle);
    RefreshLastSuccessDate();
}

// Order matters: the observer goes first, so that cleaning the recorder reports nothing back, and
// the recorder goes before the generator, to which startJob gave it a raw pointer.
void ReaderController::closeReaderInternal() {
    if (!isLive()) return;
    if (magRecorder_) {
        magRecorder_->setStateObserver(nullptr);
        magRecorder_->MyImmediateClean();
        magRecorder_.reset();
    }
    playerAq_.reset();
    {
        std::lock_guard lock(routeMutex_);
        if (detectDeviceChange_) routeObserver_.reset();
        detectDeviceChange_ = false;
    }
    {
        auto& l = live();
        std::lock_guard lock(l.mutex);
        // From here on isLive() is false, which silences announcements already queued. The object
        // itself lives on through the `self` held by closeReader.
        if (l.instance.get() == this) l.instance.reset();
    }
    cancelAllCallbackSelector();
}

// Restarts the settling time that startJob measures. Stops and plug-ins call it too, so the date
// is not only that of a success.
void ReaderController::RefreshLastSuccessDate() { lastSuccessDate_ = vplatform::monotonicNow(); }

void ReaderController::changeReaderStateToRecording() { readerState_.store(ReaderStateRecording); }

void ReaderController::cancelAllCallbackSelector() {
    // Delayed calls aimed at the controller; the delegate's calls are never delayed, only queued.
    vplatform::MainQueue::shared()->cancelAll(this);
}

// ---- the recorder's states ----

void ReaderController::observeRecorderState(int) {
    // The state passed in is ignored; the switch works on the state the recorder has now.
    if (!magRecorder_) return;
    const int state = magRecorder_->magRecorderState();
    const bool swipeMode = magRecorder_->readerMode() == 0;
    // False once the app has stopped the job. Only results and decode errors depend on it;
    // timeouts, interruptions and setup errors are announced regardless.
    const bool resultsWanted = stopCount_ < 1;
    switch (state) {
        case Reader_StateRecording: {
            if (swipeMode) announceOnWaitingForCardSwipe();
            std::weak_ptr<ReaderController> weak = weak_from_this();
            // The state changes to recording only after kRecordingStateDelay. A stop in between
            // cancels the change by its owner `this`; otherwise an ended job would show as
            // recording.
            vplatform::MainQueue::shared()->postAfter(
                secondsToDuration(kRecordingStateDelay),
                [weak] {
                    if (auto self = weak.lock()) self->changeReaderStateToRecording();
                },
                this);
            break;
        }
        case Reader_StatePacketAccepted:
            // Here and in the other ending cases the job is closed down before anything is
            // announced, so a delegate that starts the next job from its callback does not run
            // into isRunning_.
            stopReaderBySystem();
            readerState_.store(ReaderStateResult);
            if (resultsWanted) announceResult();
            // announceResult only queues the call, so on the main thread the result state is over
            // before the delegate runs.
            readerState_.store(ReaderStateIdle);
            break;
        case Reader_StateTimeout:
            stopReaderBySystem();
            announceOnTimeout();
            break;
        case Reader_StateInterrupted:
            stopReaderBySystem();
            announceOnInterrupted();
            break;
        case Reader_StateSessionNotActivated:
            stopReaderBySystem();
            announceOnNoDeviceDetected();
            break;
        case Reader_StateSessionSetupFailed:
            stopReaderBySystem();
            announceOnError(kReaderInitializationFailText);
            break;
        case Reader_StateSessionActivationFailed:
            stopReaderBySystem();
            announceOnError(kReaderCannotSetAudioSessionText);
            break;
        case Reader_StateNothingDecoded:
            stopReaderBySystem();
            if (resultsWanted) announceOnDecodeError(ReaderDecodeError_NothingDecoded);
            break;
        case Reader_StateCrcFailed:
            stopReaderBySystem();
            if (resultsWanted) announceOnDecodeError(ReaderDecodeError_CrcFailed);
            break;
        case Reader_StateBadPacket:
            stopReaderBySystem();
            if (resultsWanted) announceOnDecodeError(ReaderDecodeError_BadPacket);
            break;
        case Reader_StateReaderError:
            stopReaderBySystem();
            if (resultsWanted) announceOnDecodeError(ReaderDecodeError_ReaderStatus);
            break;
        case Reader_StateDecodingStarted:
            if (swipeMode) announceOnDecodingStart();
            break;
        case Reader_StateSwipeDetected:
            if (swipeMode) announceOnCardSwipeDetected();
            break;
        case Reader_StateKsnTimeout:
            stopReaderBySystem();
            // A KSN request that times out reaches the app as an empty KSN, not as onTimeout.
            announceOnGetKsnCompleted("");
            break;
        case Reader_StateMicrophoneDenied:
            stopReaderBySystem();
            announceOnError(kReaderMicrophoneDisabledText);
            break;
        default:
            break;
    }
}

void ReaderController::announceResult() {
    const std::string format = magRecorder_->GetFormatID();
    std::string name = magRecorder_->GetName();
    if (trimsNameAtCaret(format)) {
        // "CARD/TEST^12" has its caret at index 9 and becomes "CARD/TEST"; a name without a caret
        // is left whole.
        if (const auto caret = name.find('^'); caret != std::string::npos) name.resize(caret);
    }
    // The packet format decides here, not the mode of the job: a KSN packet goes to
    // onGetKsnCompleted even when it arrives during a swipe job.
    if (format == "2") {
        announceOnGetKsnCompleted(magRecorder_->GetKSN());
        return;
    }
    const auto d = delegate();
    if (!d || !d->respondsTo("onDecodeCompleted:")) return;
    vplatform::Value result = vplatform::Value::object();
    result["formatID"] = format;
    result["ksn"] = magRecorder_->GetKSN();
    result["encTracks"] = magRecorder_->GetEncTrack1();
    result["maskedPAN"] = magRecorder_->GetLast4DigitPan();
    result["cardHolderName"] = name;
    result["expiryDate"] = magRecorder_->GetExpiryDate();
    // Both track lengths go out as decimal text, not as numbers.
    result["track1Length"] = std::to_string(magRecorder_->GetTrack1Length());
    result["track2Length"] = std::to_string(magRecorder_->GetTrack2Length());
    result["serviceCode"] = magRecorder_->GetServiceCode();
    announceOnDecodeCompleted(std::move(result));
}

// ---- plug and unplug ----

void ReaderController::setDetectDeviceChange(bool detect) {
    std::lock_guard lock(routeMutex_);
    // Asking again for the current setting changes nothing, so there is never more than one
    // observer.
    if (detect && !detectDeviceChange_) {
        std::weak_ptr<ReaderController> weak = weak_from_this();
        routeObserver_ = vplatform::ScopedObserver(vplatform::audio::AVAudioSessionRouteChangeNotification,
                                                   &vplatform::audio::AudioSession::sharedInstance(),
                                                   [weak](const vplatform::Notification& n) {
                                                       if (auto self = weak.lock()) self->onRouteChange(n);
                                                   });
    } else if (!detect && detectDeviceChange_) {
        routeObserver_.reset();
    }
    detectDeviceChange_ = detect;
}

bool ReaderController::detectDeviceChange() const {
    std::lock_guard lock(routeMutex_);
    return detectDeviceChange_;
}

void ReaderController::onRouteChange(const vplatform::Notification& notification) {
    using namespace vplatform::audio;
    const long reason = notification.userInfo.value(AVAudioSessionRouteChangeReasonKey, -1L);
    const std::string old = legacyRouteName(RouteDescription::fromValue(
        notification.userInfo.value(AVAudioSessionRouteChangePreviousRouteKey, vplatform::Value())));
    auto& session = AudioSession::sharedInstance();
    const std::string current = legacyRouteName(session.currentRoute());
    if (reason == AVAudioSessionRouteChangeReasonNewDeviceAvailable) {
        // Only a route with the headset's input counts as plugged in; plain headphones are passed
        // over.
        if (current == "HeadsetInOut") announceOnDevicePlugged();
    } else if (reason == AVAudioSessionRouteChangeReasonOldDeviceUnavailable ||
               reason == kReasonNoSuitableRoute) {
        // The old route decides, since the device has already left the current one.
        if (old == "HeadsetInOut" || old == "Headphone") announceOnDeviceUnplugged();
    } else if (reason == AVAudioSessionRouteChangeReasonCategoryChange) {
        // A category change can bring up a headset without a plug event. It counts only from
        // "Speaker" to "HeadsetInOut" with input available; a change from "Headphone" is ignored.
        if (old == "Speaker" && session.isInputAvailable() && current == "HeadsetInOut")
            announceOnDevicePlugged();
    }
}

// ---- announcers ----

void ReaderController::announce(std::string_view selector,
                                std::function<void(ReaderControllerDelegate&)> call) {
    // This delegate only decides whether to queue the call. The task fetches it again, so one that
    // has gone in the meantime is not called.
    const auto d = delegate();
    if (!d || !d->respondsTo(selector)) return;
    // A closed reader says nothing more, not even what one of its polls queued just before the app
    // closed it from inside an earlier announcement.
    vplatform::MainQueue::shared()->post([self = shared_from_this(), call = std::move(call)] {
        if (!self->isLive()) return;
        if (const auto current = self->delegate()) call(*current);
    });
}

// Like announce, but for the end of a job, which a stop by the app can overtake: the task carries
// the value of appStops_ from the time of queuing and says nothing if it has changed.
void ReaderController::announceOutcome(std::string_view selector,
                                       std::function<void(ReaderControllerDelegate&)> call) {
    const auto d = delegate();
    if (!d || !d->respondsTo(selector)) return;
    // Counts the outcome until it runs or the queue drops it.
    struct Queued {
        explicit Queued(std::shared_ptr<ReaderController> controller) : self(std::move(controller)) {
            ++self->outcomesQueued_;
        }
        // A copy would lower the count a second time for the same outcome.
        Queued(const Queued&) = delete;
        Queued& operator=(const Queued&) = delete;
        ~Queued() { release(); }
        // Takes effect once: the task calls it when it runs, and the destructor then finds
        // `counted` false. If the queue drops the task, the destructor does the counting down.
        void release() {
            if (counted) --self->outcomesQueued_;
            counted = false;
        }
        std::shared_ptr<ReaderController> self;
        bool counted = true;
    };
    // A job's outcome still queued when the app stops the reader is not the app's any more.
    const std::uint64_t stops = appStops_.load();
    latestOutcomeStops_ = stops;
    auto queued = std::make_shared<Queued>(shared_from_this());
    vplatform::MainQueue::shared()->post([queued, stops, call = std::move(call)] {
        // Released before the delegate is called, so a stopReader from inside that callback does
        // not take the outcome being delivered for a dropped one.
        queued->release();
        const auto& self = queued->self;
        if (!self->isLive() || self->appStops_.load() != stops) return;
        if (const auto current = self->delegate()) call(*current);
    });
}

void ReaderController::announceOnDecodeCompleted(vplatform::Value result) {
    announceOutcome("onDecodeCompleted:", [result = std::move(result)](ReaderControllerDelegate& d) {
        d.onDecodeCompleted(result);
    });
}

void ReaderController::announceOnGetKsnCompleted(std::string ksn) {
    announceOutcome("onGetKsnCompleted:",
                    [ksn = std::move(ksn)](ReaderControllerDelegate& d) { d.onGetKsnCompleted(ksn); });
}

void ReaderController::announceOnDecodeError(int code) {
    announceOutcome("onDecodeError:", [code](ReaderControllerDelegate& d) { d.onDecodeError(code); });
}

void ReaderController::announceOnDecodingStart() {
    announce("onDecodingStart", [](ReaderControllerDelegate& d) { d.onDecodingStart(); });
}

void ReaderController::announceOnError(std::string message) {
    announce("onError:", [message = std::move(message)](ReaderControllerDelegate& d) { d.onError(message); });
}

void ReaderController::announceOnInterrupted() {
    announce("onInterrupted", [](ReaderControllerDelegate& d) { d.onInterrupted(); });
}

void ReaderController::announceOnNoDeviceDetected() {
    announce("onNoDeviceDetected", [](ReaderControllerDelegate& d) { d.onNoDeviceDetected(); });
}

void ReaderController::announceOnTimeout() {
    announce("onTimeout", [](ReaderControllerDelegate& d) { d.onTimeout(); });
}

void ReaderController::announceOnWaitingForCardSwipe() {
    announce("onWaitingForCardSwipe", [](ReaderControllerDelegate& d) { d.onWaitingForCardSwipe(); });
}

void ReaderController::announceOnWaitingForDevice() {
    announce("onWaitingForDevice", [](ReaderControllerDelegate& d) { d.onWaitingForDevice(); });
}

void ReaderController::announceOnCardSwipeDetected() {
    announce("onCardSwipeDetected", [](ReaderControllerDelegate& d) { d.onCardSwipeDetected(); });
}

// Goes to the main thread because startJob uses the plug-in flag and the date there without a
// lock.
void ReaderController::announceOnDevicePlugged() {
    auto self = shared_from_this();
    runOnMainAndWait([self] { self->announceOnDevicePluggedInternal(); });
}

void ReaderController::announceOnDeviceUnplugged() {
    auto self = shared_from_this();
    runOnMainAndWait([self] { self->announceOnDeviceUnpluggedInternal(); });
}

void ReaderController::announceOnDevicePluggedInternal() {
    // A freshly plugged reader needs longer to settle before its first job.
    isFirstGetKsnAfterPlugIn_ = true;
    // Together with the flag, this makes a job started right after the plug-in wait the full
    // after-plug time, counted from now.
    RefreshLastSuccessDate();
    announce("onDevicePlugged", [](ReaderControllerDelegate& d) { d.onDevicePlugged(); });
}

// Only reports the unplugging; a running job and the reader state are left as they are.
void ReaderController::announceOnDeviceUnpluggedInternal() {
    announce("onDeviceUnplugged", [](ReaderControllerDelegate& d) { d.onDeviceUnplugged(); });
}

}  // namespace draviton
