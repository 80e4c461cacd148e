/*
 * Gives the app its access to the session state, which lives in the shared AudioHardware rather
 * than in AudioSession itself. Accessors take the hardware's mutex for each read or write, so
 * values read by separate calls may come from different moments. Setters check their argument
 * first and leave the state alone when they reject it. Category changes go through the hardware's
 * route-change path, and deactivation also stops the running units.
 */
#include "platform/audio/audio_session.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/audio_hardware.h"

namespace vplatform::audio {
namespace {

AudioHardware& hw() { return AudioHardware::shared(); }

Error paramError(const std::string& text) { return Error(kOSStatusErrorDomain, AudioStatusParam, text); }

}  // namespace

AudioSession& AudioSession::sharedInstance() {
    static AudioSession* const session = new AudioSession;  // its units may outlive main()
    return *session;
}

// An unknown category is refused before the hardware is touched. A known one is stored even when
// the route stays the same.
bool AudioSession::setCategoryError(const std::string& category, std::optional<Error>* error) {
    static const char* const known[] = {AVAudioSessionCategoryAmbient, AVAudioSessionCategorySoloAmbient,
                                        AVAudioSessionCategoryPlayback, AVAudioSessionCategoryRecord,
                                        AVAudioSessionCategoryPlayAndRecord};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return category == k; })) {
        setError(error, paramError("unknown category " + category));
        return false;
    }
    bool routeChanged = false;
    // changeRouteIf runs this lambda with the mutex held, so it must use routeLocked();
    // currentRoute() would lock the same non-recursive mutex again. Returning true only when the
    // route differs keeps a category change without effect on the ports from being announced.
    hw().changeRouteIf(AVAudioSessionRouteChangeReasonCategoryChange, [&] {
        const RouteDescription before = hw().routeLocked();
        hw().category_ = category;
        routeChanged = !(before == hw().routeLocked());
        return routeChanged;
    });
    return true;
}

std::string AudioSession::category() const {
    std::lock_guard lock(hw().mutex_);
    return hw().category_;
}

bool AudioSession::setModeError(const std::string& mode, std::optional<Error>* error) {
    if (mode.empty()) {
        setError(error, paramError("empty mode"));
        return false;
    }
    std::lock_guard lock(hw().mutex_);
    hw().mode_ = mode;
    return true;
}

std::string AudioSession::mode() const {
    std::lock_guard lock(hw().mutex_);
    return hw().mode_;
}

bool AudioSession::setActiveError(bool active, std::optional<Error>* error) {
    std::unique_lock lock(hw().mutex_);
    if (active) {
        // Checked before the prepared failure, so an attempt made during an interruption does not
        // use that failure up.
        if (hw().interrupted_) {
            setError(error, Error(kOSStatusErrorDomain, AudioStatusCannotInterruptOthers,
                                  "the session cannot be activated during an interruption"));
            return false;
        }
        if (hw().activationFailure_) {
            setError(error, *hw().activationFailure_);
            // Cleared once reported, so the failure hits a single activation and the next attempt
            // can succeed.
            hw().activationFailure_.reset();
            return false;
        }
        hw().active_ = true;
        return true;
    }
    // Cleared before the units are stopped, so the session ends up inactive even when this call
    // returns false. The unique_lock is handed on because stopping may have to wait for a cycle on
    // another thread.
    hw().active_ = false;
    // Running I/O is stopped, and the caller learns that it was still busy.
    if (hw().stopAllUnitsLocked(lock)) {
        setError(error, Error(kOSStatusErrorDomain, AudioStatusIsBusy,
                              "the session was deactivated with I/O running"));
        return false;
    }
    return true;
}

bool AudioSession::isActive() const {
    std::lock_guard lock(hw().mutex_);
    return hw().active_;
}

RouteDescription AudioSession::currentRoute() const {
    std::lock_guard lock(hw().mutex_);
    return hw().routeLocked();
}

bool AudioSession::isInputAvailable() const { return true; }  // the built-in microphone is always there

bool AudioSession::isOtherAudioPlaying() const {
    std::lock_guard lock(hw().mutex_);
    return hw().otherAudioPlaying_;
}

float AudioSession::outputVolume() const {
    std::lock_guard lock(hw().mutex_);
    return hw().volume_;
}

double AudioSession::sampleRate() const {
    std::lock_guard lock(hw().mutex_);
    return hw().sampleRate_;
}

// Length of one cycle in seconds: 1024 frames at 44100 Hz give about 0.0232.
double AudioSession::IOBufferDuration() const {
    std::lock_guard lock(hw().mutex_);
    return static_cast<double>(hw().framesPerCycle_) / hw().sampleRate_;
}

// The rate must equal one of the listed values exactly. True means the request was valid, not that
// it took effect: with units present the current rate stays, so read sampleRate() afterwards.
bool AudioSession::setPreferredSampleRateError(double rate, std::optional<Error>* error) {
    static const double rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
    if (std::find(std::begin(rates), std::end(rates), rate) == std::end(rates)) {
        setError(error, paramError("unsupported sample rate"));
        return false;
    }
    std::lock_guard lock(hw().mutex_);
    if (hw().units_.empty()) hw().sampleRate_ = rate;
    return true;
}

bool AudioSession::setPreferredIOBufferDurationError(double seconds, std::optional<Error>* error) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(seconds > 0)) {
        setError(error, paramError("the buffer duration must be positive"));
        return false;
    }
    std::lock_guard lock(hw().mutex_);
    if (hw().units_.empty()) {
        // Converts to whole frames at the current rate, then limits the result: 0.01 s at 44100 Hz
        // gives 441 frames, while 0.0001 s rounds to 4 and is raised to 32. A later rate change
        // keeps the frame count, so the duration shifts.
        hw().framesPerCycle_ = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::lround(seconds * hw().sampleRate_)), 32, 4096);
    }
    return true;
}

float AudioSession::inputGain() const {
    std::lock_guard lock(hw().mutex_);
    return hw().inputGain_;
}

bool AudioSession::setInputGainError(float gain, std::optional<Error>* error) {
    // NaN fails both comparisons and is refused too.
    if (!(gain >= 0.0f && gain <= 1.0f)) {
        setError(error, paramError("the input gain lies between 0 and 1"));
        return false;
    }
    std::lock_guard lock(hw().mutex_);
    hw().inputGain_ = gain;
    return true;
}

RecordPermission AudioSession::recordPermission() const {
    std::lock_guard lock(hw().mutex_);
    switch (hw().permission_) {
        case AudioHardware::Permission::Granted:
            return RecordPermission::Granted;
        case AudioHardware::Permission::Denied:
            return RecordPermission::Denied;
        default:
            return RecordPermission::Undetermined;
    }
}

// Decision and prompt are copied under the lock but used after it is released, because the answer
// takes the mutex itself and a response may call back into the session.
void AudioSession::requestRecordPermission(std::function<void(bool granted)> response) {
    std::function<void(std::function<void(bool)>)> prompt;
    std::optional<bool> decided;
    {
        std::lock_guard lock(hw().mutex_);
        if (hw().permission_ != AudioHardware::Permission::Undetermined) {
            decided = hw().permission_ == AudioHardware::Permission::Granted;
        }
        prompt = hw().prompt_;
    }
    if (decided) {
        if (response) response(*decided);
        return;
    }
    // Holds its own copy of the response, since a prompt may answer after this function has
    // returned. The permission is stored before the response runs, so recordPermission() called
    // from there already sees the decision.
    auto answer = [response](bool granted) {
        {
            std::lock_guard lock(hw().mutex_);
            hw().permission_ =
                granted ? AudioHardware::Permission::Granted : AudioHardware::Permission::Denied;
        }
        if (response) response(granted);
    };
    if (prompt) {
        prompt(std::move(answer));
    } else {
        answer(true);
    }
}

float VolumeView::value() const { return AudioSession::sharedInstance().outputVolume(); }

void VolumeView::setValue(float value) { AudioHardware::shared().setSystemVolume(value); }

}  // namespace vplatform::audio
