/*
 * Prepares and watches the shared audio session and turns session failures, interruptions and
 * route changes into event codes for one observer. Volume control is a bracket:
 * startPollingUpdateAudioVolume saves the user's volume, puts up the hidden view and arms a
 * repeating timer, and showSystemVolumePopupAndRestoreVolume undoes these steps. The simple state
 * lives in atomics, while the observer, the timer, the poll loop and the view flag share mutex_.
 * That mutex is released before the observer is called, a timer is invalidated or work is posted,
 * so such calls may come back into the controller.
 */
#include "kespa/channel/audio/ch3_ae_audio_controller.h"

#include <cmath>
#include <cstdio>

#include "kespa/channel/audio/ch3_ae_system_version.h"
#include "platform/audio/audio_route.h"
#include "platform/audio/audio_session.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"

namespace draviton {
namespace {

using vplatform::audio::AudioSession;

constexpr const char* kAudioControllerTag = "AELog";
constexpr auto kVolumePollInterval = std::chrono::milliseconds(200);
constexpr auto kDetectDelay = std::chrono::milliseconds(100);
constexpr auto kRemoveViewDelay = std::chrono::seconds(1);

// Kept outside the controller so that the static functions reach it without an instance. Only the
// branch of setupAudioSession for systems below 10.0 sets it.
std::atomic<bool> gSessionInitialized{false};

void logAudioControllerLine(const std::string& line) {
    vplatform::log(vplatform::LogLevel::Info, kAudioControllerTag, line);
}

bool modernSession() { return isIosVersionLargerOrEqual("10.0"); }

// The loop of the calling thread, or the main queue for threads without one.
std::shared_ptr<vplatform::RunLoop> currentLoop() {
    // Handing out a shared pointer keeps the loop alive while the caller posts to it or schedules
    // a timer on it.
    if (auto* loop = vplatform::RunLoop::current()) return loop->shared_from_this();
    return vplatform::MainQueue::shared();
}

// Packs four characters into one number, first character highest: "!act" is 0x21, 0x61, 0x63, 0x74
// and gives 0x21616374, or 560030580. The array size of 5 counts the terminating zero, so a
// literal of another length does not compile. The casts to unsigned char keep a byte above 0x7F
// from spreading its sign into the higher bytes.
constexpr long fourCC(const char (&c)[5]) {
    return (static_cast<long>(static_cast<unsigned char>(c[0])) << 24) |
           (static_cast<long>(static_cast<unsigned char>(c[1])) << 16) |
           (static_cast<long>(static_cast<unsigned char>(c[2])) << 8) | static_cast<unsigned char>(c[3]);
}

// Looks the status up in a small table. A status without an entry gets the general last line, and
// so does the 0 that deactivateAudioSession passes when the failure came without an error object.
const char* deactivationLine(long status) {
    struct Entry {
        long status;
        const char* line;
    };
    static const Entry entries[] = {
        {fourCC("!act"), "AELog - kAudioSessionNotActiveError"},
        {fourCC("!cat"), "AELog - kAudioSessionIncompatibleCategory"},
        {fourCC("!ini"), "AELog - kAudioSessionNotInitialized"},
        {fourCC("!siz"), "AELog - kAudioSessionBadPropertySizeError"},
        {fourCC("?cat"), "AELog - kAudioSessionNoCategorySet"},
        {fourCC("ini?"), "AELog - kAudioSessionInitializationError"},
        {fourCC("init"), "AELog - kAudioSessionAlreadyInitialized"},
        {fourCC("nohw"), "AELog - kAudioServicesNoHardwareError"},
        {fourCC("pty?"), "AELog - kAudioSessionUnsupportedPropertyError"},
        {fourCC("what"), "AELog - kAudioSessionUnspecifiedError"},
    };
    for (const auto& e : entries) {
        if (e.status == status) return e.line;
    }
    return "AELog - Other audio error";
}

}  // namespace

CH3_AE_AudioController& CH3_AE_AudioController::sharedController() {
    // Timers and posted blocks capture the bare controller pointer, so the object has to outlive
    // them all, even while the process shuts down.
    static CH3_AE_AudioController* controller = new CH3_AE_AudioController();  // never freed
    return *controller;
}

CH3_AE_AudioController::CH3_AE_AudioController() {
    // The observer is tied to the shared session, so interruption notices posted for another
    // object do not arrive here.
    interruptionObserver_ = vplatform::ScopedObserver(
        vplatform::audio::AVAudioSessionInterruptionNotification, &AudioSession::sharedInstance(),
        [this](const vplatform::Notification& n) { onAudioSessionInterrupted(n); });
}

void CH3_AE_AudioController::resetForTesting() {
    auto& c = sharedController();
    // Both polls are stopped before the fields are cleared, because resetFields touches neither
    // the timer nor the poll loop and a late tick would work on half-reset state.
    c.stopPollingDetectDevice();
    c.stopPollingUpdateAudioVolume("reset");
    c.resetFields();
    // The notification centre may have been reset too: observe afresh.
    c.interruptionObserver_ = vplatform::ScopedObserver(
        vplatform::audio::AVAudioSessionInterruptionNotification, &AudioSession::sharedInstance(),
        [&c](const vplatform::Notification& n) { c.onAudioSessionInterrupted(n); });
    gSessionInitialized.store(false);
}

void CH3_AE_AudioController::resetFields() {
    objAudioEventCode_ = 0;
    isAddedListener_AudioRouteChange_ = false;
    isAddedListener_AudioInputAvailable_ = false;
    isAddedListener_ServerDied_ = false;
    isAudioBeingInterrupted_ = false;
    // A negative value means that no user volume is saved. startPollingUpdateAudioVolume and
    // restoreAudioVolume both test for this.
    originalVol_headset_ = -1.0f;
    detectDeviceChange_ = false;
    pollingEnabled_ = false;
    detectionPausedForLink_ = false;
    isDevicePlugged_ = false;
    isControllingAudioVol_ = false;
    wrongRouteCount_ = 0;
    requiredAudioVolume_ = 0.0;
    isEnablePollingVolumeInBackground_ = false;
    isEnableRestoreVolumeInBackground_ = false;
    std::lock_guard lock(mutex_);
    observer_ = nullptr;
    hasVolumeView_ = false;
}

void CH3_AE_AudioController::setObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// ---- events ----

void CH3_AE_AudioController::publish(std::int32_t code) {
    // The observer is copied under the lock and called after it is released, so it may call
    // setObserver or any other locking method without a deadlock. The code is stored before the
    // call, so an observer that reads objAudioEventCode sees the new value.
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    objAudioEventCode_.store(code);
    if (observer) observer(CH3_KvoKeyPath_AudioSessionAndRouteChange_AE, code);
}

// The two route-change codes first update the plugged state and the polls. Those helpers publish
// only when the state flips, whereas the last line publishes regardless: code 300 reaches the
// observer twice if the reader was marked unplugged and once if it was already marked plugged.
void CH3_AE_AudioController::TriggerKvo_AudioEventWithEventCode(std::int32_t code) {
    if (code == AudioEventCode_ValidDevice_RouteChange) announcePluggedByRouteChange();
    if (code == AudioEventCode_InvalidDevice_RouteChange) announceUnpluggedByRouteChange();
    publish(code);
}

// Sends the last stored code again, which is 0 if nothing has been published or set yet.
void CH3_AE_AudioController::TriggerKvo_AudioEvent() { publish(objAudioEventCode_.load()); }

// A code outside the enum comes back as its decimal digits, so 0 gives "0" and a log line still
// shows which value arrived.
std::string CH3_AE_AudioController::getEventCodeString(std::int32_t code) {
    switch (code) {
        case AudioEventCode_FAIL_TO_START:
            return "AudioEventCode_FAIL_TO_START";
        case AudioEventCode_FAIL_INIT_AUDIO:
            return "AudioEventCode_FAIL_INIT_AUDIO";
        case AudioEventCode_FAIL_AUDIO_SESSION_SET_ACTIVE:
            return "AudioEventCode_FAIL_AUDIO_SESSION_SET_ACTIVE";
        case AudioEventCode_FAIL_AUDIO_SESSION_DEACTIVATE:
            return "AudioEventCode_FAIL_AUDIO_SESSION_DEACTIVATE";
        case AudioEventCode_CANNOT_GET_AUDUIOROUTE_NAME:
            return "AudioEventCode_CANNOT_GET_AUDUIOROUTE_NAME";
        case AudioEventCode_AudioInterruptionBegin_AfterStopAudio:
            return "AudioEventCode_AudioInterruptionBegin_AfterStopAudio";
        case AudioEventCode_AudioInterruptionEnd:
            return "AudioEventCode_AudioInterruptionEnd";
        case AudioEventCode_AudioInterruptionBegin_BeforeStopAudio:
            return "AudioEventCode_AudioInterruptionBegin_BeforeStopAudio";
        case AudioEventCode_RapidPlugged_NeedRestart:
            return "AudioEventCode_RapidPlugged_NeedRestart";
        case AudioEventCode_ValidDevice_RouteChange:
            return "AudioEventCode_ValidDevice_RouteChange";
        case AudioEventCode_InvalidDevice_RouteChange:
            return "AudioEventCode_InvalidDevice_RouteChange";
        case AudioEventCode_ValidDevice_Polling:
            return "AudioEventCode_ValidDevice_Polling";
        case AudioEventCode_InvalidDevice_Polling:
            return "AudioEventCode_InvalidDevice_Polling";
        case AudioEventCode_OtherAudioIsPlaying:
            return "AudioEventCode_OtherAudioIsPlaying";
        default:
            return std::to_string(code);
    }
}

void CH3_AE_AudioController::onAudioSessionInterrupted(const vplatform::Notification& notification) {
    if (notification.name != vplatform::audio::AVAudioSessionInterruptionNotification) return;
    const auto& info = notification.userInfo;
    // A notification whose type is missing or not an integer is handled as the end of an
    // interruption.
    long type = vplatform::audio::AVAudioSessionInterruptionTypeEnded;
    if (info.is_object() && info.contains(vplatform::audio::AVAudioSessionInterruptionTypeKey) &&
        info[vplatform::audio::AVAudioSessionInterruptionTypeKey].is_number_integer()) {
        type = info[vplatform::audio::AVAudioSessionInterruptionTypeKey].get<long>();
    }
    auto& session = AudioSession::sharedInstance();
    if (type == vplatform::audio::AVAudioSessionInterruptionTypeBegan) {
        // The flag is raised before the first event, so the observer already sees the
        // interruption. That event goes out while the session has not yet been deactivated here,
        // and the second one follows once the volume timer is stopped and the deactivation was
        // requested.
        isAudioBeingInterrupted_.store(true);
        publish(AudioEventCode_AudioInterruptionBegin_BeforeStopAudio);
        stopPollingUpdateAudioVolume();
        session.setActiveError(false);
        publish(AudioEventCode_AudioInterruptionBegin_AfterStopAudio);
        return;
    }
    // Activation is requested before the end event, so an observer that restarts audio on that
    // event does so after the request. Detection is re-armed last, and only if it is enabled and
    // not paused for a link.
    session.setActiveError(true);
    isAudioBeingInterrupted_.store(false);
    publish(AudioEventCode_AudioInterruptionEnd);
    startPollingDetectDevice();
}

// ---- session ----

void CH3_AE_AudioController::setupAudioSession() {
    auto& session = AudioSession::sharedInstance();
    if (modernSession()) {
        std::optional<vplatform::Error> error;
        // From 10.0 on, a missing audio input counts as a failed setup just like a refused
        // category. The older branch below only logs a missing input and carries on.
        if (!session.setCategoryError(vplatform::audio::AVAudioSessionCategoryPlayAndRecord, &error) ||
            error || !isAudioInputAvailable_AVAudioSession()) {
            publish(AudioEventCode_FAIL_INIT_AUDIO);
            return;
        }
    } else {
        gSessionInitialized.store(true);  // initialising the platform's session cannot fail here
        std::optional<vplatform::Error> error;
        if (!session.setCategoryError(vplatform::audio::AVAudioSessionCategoryPlayAndRecord, &error)) {
            logAudioControllerLine("couldn't set audio category!");
            publish(AudioEventCode_FAIL_INIT_AUDIO);
            return;
        }
        isAddedListener_ServerDied_.store(true);
        isAddedListener_AudioRouteChange_.store(true);
        if (!session.isInputAvailable()) logAudioControllerLine("MagRecorder - init - No Input Available");
        isAddedListener_AudioInputAvailable_.store(true);
    }
    if (session.isInputGainSettable()) session.setInputGainError(1.0f);
    // Marks the reader as plugged without publishing an event. The presence check also feeds the
    // wrong-route counter, so this call counts as one read.
    if (isDevicePresent() && !isDevicePlugged_.load()) isDevicePlugged_.store(true);
}

bool CH3_AE_AudioController::activateAudioSession() {
    std::optional<vplatform::Error> error;
    const bool ok = AudioSession::sharedInstance().setActiveError(true, &error);
    // An error object is reported even when the call itself succeeded, but the return value
    // follows the call alone. A caller can therefore get true and still see a failure event.
    if (!ok || error) {
        publish(IsOtherAudioIsPlaying() ? AudioEventCode_OtherAudioIsPlaying
                                        : AudioEventCode_FAIL_AUDIO_SESSION_SET_ACTIVE);
    }
    return ok;
}

bool CH3_AE_AudioController::deactivateAudioSession() {
    std::optional<vplatform::Error> error;
    const bool ok = AudioSession::sharedInstance().setActiveError(false, &error);
    if (!ok || error) {
        // Only the older systems log a named status here. The event is published on both.
        if (!modernSession()) logAudioControllerLine(deactivationLine(error ? error->code : 0));
        publish(AudioEventCode_FAIL_AUDIO_SESSION_DEACTIVATE);
    }
    return ok;
}

void CH3_AE_AudioController::removePropertyListener() {
    // The listener flags are set only in the older branch of setupAudioSession, so there is
    // nothing to clear from 10.0 on.
    if (modernSession()) return;
    isAddedListener_AudioRouteChange_.store(false);
    isAddedListener_AudioInputAvailable_.store(false);
    isAddedListener_ServerDied_.store(false);
}

bool CH3_AE_AudioController::isAllowMicrophoneUsage() {
    // YES unless the platform answers "refused" before the request returns.
    auto allowed = std::make_shared<std::atomic<bool>>(true);
    // The callback holds its own share of the flag, so an answer that arrives after this method
    // has returned writes to live memory. Such a late answer no longer changes the result.
    AudioSession::sharedInstance().requestRecordPermission(
        [allowed](bool granted) { allowed->store(granted); });
    return allowed->load();
}

bool CH3_AE_AudioController::IsOtherAudioIsPlaying() {
    return AudioSession::sharedInstance().isOtherAudioPlaying();
}

bool CH3_AE_AudioController::isAudioInputAvailable_AVAudioSession() {
    return AudioSession::sharedInstance().isInputAvailable();
}

void CH3_AE_AudioController::ForceResetMagRecorderHasAudioSessionInitializedAfterKillMediaserverd() {
    gSessionInitialized.store(false);
}

bool CH3_AE_AudioController::magRecorderHasAudioSessionInitialized() { return gSessionInitialized.load(); }

// ---- presence ----

bool CH3_AE_AudioController::IsHeadSetPluggedIn() {
    return modernSession() ? isHeadsetPluggedIn_AVAudioSession() : false;
}

// Answers true on every path; what differs is the effect on wrongRouteCount_. "Headphone" adds
// one, an empty route name leaves the count as it is, and any other name sets it back to zero.
// Calling this is therefore not a pure query: each caller, the volume poll included, advances the
// count.
bool CH3_AE_AudioController::isDevicePresent() {
    const std::string route =
        vplatform::audio::legacyRouteName(AudioSession::sharedInstance().currentRoute());
    if (route.empty()) return true;
    if (route == "Headphone") {
        // fetch_add returns the value before the addition, so a stored 8 gives 9 and the restart
        // begins on the ninth read.
        if (wrongRouteCount_.fetch_add(1) + 1 >= 9) {
            // Nine reads of an output-only route: the reader was re-plugged too fast to be recognised.
            stopPollingDetectDevice();
            // Cleared before the event goes out, so an observer that asks for presence again
            // starts a new count and does not trigger a second restart from inside the first.
            wrongRouteCount_.store(0);
            publish(AudioEventCode_RapidPlugged_NeedRestart);
            ForceResetMagRecorderHasAudioSessionInitializedAfterKillMediaserverd();
            stopPollingDetectDevice();
            startPollingDetectDevice();
        }
        return true;
    }
    wrongRouteCount_.store(0);
    return true;
}

void CH3_AE_AudioController::setDetectDeviceChange(bool detect) {
    detectDeviceChange_.store(detect);
    // Takes over the current presence without an event, so later announcements compare against a
    // fresh state. pollingEnabled_ has to be stored before the start below, which returns at once
    // while it is false.
    isDevicePlugged_.store(isDevicePresent());
    pollingEnabled_.store(detect);
    if (detect) {
        startPollingDetectDevice();
    } else {
        stopPollingDetectDevice();
    }
}

void CH3_AE_AudioController::setDetectionPausedForLink(bool paused) {
    // The exchange gives the previous state, so only a real change stops or re-arms the poll and
    // repeated calls with the same value do nothing. Resuming does not switch detection on if it
    // was off.
    const bool was = detectionPausedForLink_.exchange(paused);
    if (paused && !was) stopPollingDetectDevice();
    if (!paused && was) startPollingDetectDevice();
}

void CH3_AE_AudioController::startPollingDetectDevice() {
    if (!pollingEnabled_.load() || detectionPausedForLink_.load()) return;
    auto loop = currentLoop();
    {
        std::lock_guard lock(mutex_);
        // The loop is remembered because the stop may come from another thread, whose own loop
        // would not hold the posted call.
        pollLoop_ = loop;
    }
    // The last argument marks the call as belonging to this controller, which is what
    // cancelAll(this) goes by.
    loop->postAfter(
        kDetectDelay, [this] { pollingDetectDevice(); }, this);
}

void CH3_AE_AudioController::stopPollingDetectDevice() {
    std::shared_ptr<vplatform::RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        // The loop is held weakly, so the controller does not keep a finished thread's loop alive.
        // If it is gone, the lock gives null and there is nothing to cancel.
        loop = pollLoop_.lock();
    }
    if (loop) loop->cancelAll(this);
}

void CH3_AE_AudioController::announcePluggedByRouteChange() {
    stopPollingDetectDevice();
    // The exchange lets the event out only on the change from unplugged to plugged, even if two
    // threads announce it at once.
    if (!isDevicePlugged_.exchange(true)) publish(AudioEventCode_ValidDevice_RouteChange);
}

// Unlike the plugged case, this re-arms detection and ends the volume poll. isControllingAudioVol_
// and the saved volume stay untouched, so showSystemVolumePopupAndRestoreVolume can still give the
// user's volume back.
void CH3_AE_AudioController::announceUnpluggedByRouteChange() {
    stopPollingDetectDevice();
    if (isDevicePlugged_.exchange(false)) publish(AudioEventCode_InvalidDevice_RouteChange);
    startPollingDetectDevice();
    stopPollingUpdateAudioVolume("announceUnpluggedByRouteChange");
}

// ---- volume ----

float CH3_AE_AudioController::hardwareVolume() const { return AudioSession::sharedInstance().outputVolume(); }

bool CH3_AE_AudioController::hasVolumeView() const {
    std::lock_guard lock(mutex_);
    return hasVolumeView_;
}

bool CH3_AE_AudioController::isVolumePollingActive() const {
    std::lock_guard lock(mutex_);
    return volPollingTimer_ && volPollingTimer_->isValid();
}

void CH3_AE_AudioController::hideSystemVolumePopupAndSaveCurrentVolume(const std::string& caller) {
    // Without this return, a second call would save the volume already raised for the reader as if
    // it were the user's own.
    if (isControllingAudioVol_.load()) return;
    saveOriginalVol(caller);
    addVolumeView();
    isControllingAudioVol_.store(true);
}

void CH3_AE_AudioController::saveOriginalVol(const std::string&) {
    const float volume = hardwareVolume();
    if (isDevicePresent()) originalVol_headset_.store(volume);
}

void CH3_AE_AudioController::addVolumeView() {
    // The hidden view keeps the system's volume overlay away while the volume is changed.
    vplatform::MainQueue::shared()->post([this] {
        std::lock_guard lock(mutex_);
        hasVolumeView_ = true;
    });
}

void CH3_AE_AudioController::startPollingUpdateAudioVolume(const std::string& caller) {
    hideSystemVolumePopupAndSaveCurrentVolume(caller);
    // Backup plan: save the volume for the case the reader was unplugged before audio started.
    if (isControllingAudioVol_.load() && originalVol_headset_.load() < 0) saveOriginalVol(caller);
    auto loop = currentLoop();
    std::shared_ptr<vplatform::Timer> old;
    {
        std::lock_guard lock(mutex_);
        // The old timer is taken out and invalidated before a new one is made, so a repeated start
        // does not leave two polls running.
        old = std::move(volPollingTimer_);
    }
    if (old) old->invalidate();
    // The required volume is read at each tick, so a value given to setupAudioVolume while the
    // poll runs takes effect at the next tick, without a restart.
    auto timer = loop->scheduleTimer(kVolumePollInterval, true, [this](vplatform::Timer&) {
        updateAudioVolumeCallFrom(requiredAudioVolume_.load(), "volPollingTimer");
    });
    std::lock_guard lock(mutex_);
    volPollingTimer_ = std::move(timer);
}

void CH3_AE_AudioController::stopPollingUpdateAudioVolume(const std::string&) {
    std::shared_ptr<vplatform::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out leaves the member null, so a second stop finds nothing and is
        // harmless.
        timer = std::move(volPollingTimer_);
    }
    if (timer) timer->invalidate();
}

// Compares whole tenths after cutting off the rest: hardware 0.52 against a required 0.58 is 5 and
// 5 and stays, while 0.48 against 0.52 is 4 and 5 and is set. A required volume of 0, the initial
// value, changes nothing.
void CH3_AE_AudioController::updateAudioVolumeCallFrom(double volume, const std::string&) {
    if (!isDevicePresent()) return;
    const float hardware = hardwareVolume();
    // Volumes within the same tenth are left alone, so the user's fine setting survives.
    if (volume > 0 && static_cast<int>(hardware * 10) != static_cast<int>(volume * 10))
        updateSystemVolume(static_cast<float>(volume));
}

void CH3_AE_AudioController::updateSystemVolume(float volume) {
    // The view is looked for when the block runs, not when it is posted. Without the view the
    // change is dropped, as it would bring up the system's overlay.
    vplatform::MainQueue::shared()->post([this, volume] {
        bool view = false;
        {
            std::lock_guard lock(mutex_);
            view = hasVolumeView_;
        }
        if (view) vplatform::audio::VolumeView().setValue(volume);
    });
}

float CH3_AE_AudioController::getCurrentVolume(bool fromVolumeView) {
    if (!fromVolumeView) return hardwareVolume();
    // Without the hidden view the answer is 0, which is then not a measured volume.
    return hasVolumeView() ? vplatform::audio::VolumeView().value() : 0.0f;
}

bool CH3_AE_AudioController::isVol0AndVol1TheSame() { return getCurrentVolume(true) == 0.8505f; }

void CH3_AE_AudioController::showSystemVolumePopupAndRestoreVolume(const std::string& caller) {
    if (!isControllingAudioVol_.load()) return;
    // The poll has to stop first, or its next tick would put the required volume back over the
    // restored one. The control flag is cleared before the view is removed, because the delayed
    // removal leaves the view in place while that flag is set.
    stopPollingUpdateAudioVolume(caller);
    restoreAudioVolume();
    isControllingAudioVol_.store(false);
    auto main = vplatform::MainQueue::shared();
    main->post([this, main] {
        if (vplatform::DeviceInfo::sharedInstance().applicationState() !=
            vplatform::UIApplicationState::Active) {
            // Passing false removes the view even if volume control has begun again. The delayed
            // path below passes true and so spares a view that is needed once more.
            removeVolumeViewCallFrom(false, "showSystemVolumePopupAndRestoreVolume");
        } else {
            // The view stays a moment so that restoring the volume shows no overlay either.
            main->postAfter(kRemoveViewDelay, [this] { removeVolumeViewWithDelay(); });
        }
    });
}

void CH3_AE_AudioController::restoreAudioVolume() {
    // Taking the value and leaving -1 makes the restore a one-time step: a second call finds
    // nothing above 0 and returns. With 0.35 saved and the hardware at 0.95, the tenths 3 and 9
    // differ and 0.35 is written.
    const float saved = originalVol_headset_.exchange(-1.0f);
    if (!isDevicePresent() || !(saved > 0)) return;
    const float hardware = hardwareVolume();
    if (static_cast<int>(hardware * 10) != static_cast<int>(saved * 10)) updateSystemVolume(saved);
}

void CH3_AE_AudioController::removeVolumeViewCallFrom(bool onlyWhenNotControlling, const std::string&) {
    if (onlyWhenNotControlling && isControllingAudioVol_.load()) return;
    vplatform::MainQueue::shared()->post([this] {
        std::lock_guard lock(mutex_);
        hasVolumeView_ = false;
    });
}

void CH3_AE_AudioController::removeVolumeViewWithDelay() {
    removeVolumeViewCallFrom(true, "After restored volume");
}

// Flips the flag alone, with no volume saved and no view added. After true,
// hideSystemVolumePopupAndSaveCurrentVolume returns early, and the backup save in
// startPollingUpdateAudioVolume steps in if no volume is stored.
void CH3_AE_AudioController::updateIsControllingAudioVolCallFrom(bool controlling, const std::string&) {
    isControllingAudioVol_.store(controlling);
}

}  // namespace draviton
