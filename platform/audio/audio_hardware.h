#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_route.h"
#include "platform/audio/emulated_jack.h"
#include "platform/audio/jack_backend.h"
#include "platform/audio/wav_file.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::audio {

class PlayAndRecordUnit;

enum class PumpMode {
    RealTime,  // a thread of the hardware runs cycles at the sample rate while a unit runs
    Manual,    // the host or a test runs cycles itself with pump()
};

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
enum AudioStatus : long {
    AudioStatusParam = -50,
    AudioStatusFormatNotSupported = -10868,
    AudioStatusCannotInterruptOthers = 560557684,  // '!int'
    AudioStatusIsBusy = 560030580,                 // '!act': busy, or not active
    AudioStatusCannotStartRecording = 561145187,   // '!rec': the input cannot be opened
    AudioStatusCannotStartPlaying = 561015905,     // '!pla': the output cannot be opened
};

// The audio hardware behind the audio session: the route, what sits behind the headset jack (a
// JackBackend: the emulated jack by default, WAV files, or a sound card through ALSA), the system
// volume, interruptions and the cycles that drive the running units. A backend whose plug changes
// during a cycle (a sound card that went away) is announced as a route change. The host (or a test) plugs
// devices in and causes interruptions here; the app sees the effects through AudioSession.
class VPLATFORM_EXPORT AudioHardware {
  public:
    static AudioHardware& shared();

    // The jack backend the settings name (made by makeJackBackend at the hardware's sample rate). A
    // backend other than the emulated jack announces a new device when it comes and an old one gone
    // when it leaves. Refused, with nothing changed, when the backend cannot be made.
    bool useJackBackend(const JackBackendSettings& settings, std::optional<Error>* error = nullptr);
    // Puts any backend behind the jack; null restores the emulated jack.
    void setJackBackend(std::shared_ptr<JackBackend> backend);
    std::shared_ptr<JackBackend> jackBackend() const;

    // The emulated jack. Plugging and unplugging change the route and announce it.
    void plug(std::shared_ptr<JackDevice> device, JackPlug kind = JackPlug::Headset);
    void unplug();
    // The WAV backend (see JackBackendSettings) until closeWavFiles(), which completes the output
    // file and restores the emulated jack.
    bool useWavFiles(const std::string& inputPath, const std::string& outputPath,
                     std::optional<Error>* error = nullptr);
    void closeWavFiles();
    bool wavInputFinished() const;

    // Interruptions (a call, an alarm): running units stop and the session becomes inactive.
    void beginInterruption();
    void endInterruption(bool shouldResume = true);
    bool isInterrupted() const;

    void setOtherAudioPlaying(bool playing);
    // The next activation fails with this error (once).
    void failNextActivation(Error error);
    // What the user answers when asked for the microphone; the default grants at once.
    void setRecordPermissionPrompt(std::function<void(std::function<void(bool)> answer)> prompt);
    void setSystemVolume(float volume);  // as the volume buttons would, without the app

    void setPumpMode(PumpMode mode);
    // Manual mode: runs `cycles` cycles now on the calling thread; returns how many ran with a unit.
    std::size_t pump(std::size_t cycles);
    std::size_t framesPerCycle() const;

    // Where route and interruption notifications are posted: the main queue by default, or the
    // causing thread when set to null.
    void setNotificationQueue(std::shared_ptr<Executor> queue);

    void resetForTesting();

  private:
    friend class AudioSession;
    friend class PlayAndRecordUnit;
    friend class VolumeView;

    AudioHardware() = default;
    RouteDescription routeLocked() const;
    RouteDescription routeFor(std::optional<JackPlug> plugged) const;  // with the lock held
    // A backend behind the jack told of a plug change of its own.
    void backendPlugChanged(const std::shared_ptr<JackBackend>& backend, std::optional<JackPlug> before,
                            std::optional<JackPlug> after);
    void announce(std::string name, Value userInfo);
    void changeRoute(long reason, const std::function<void()>& change);
    // Runs `change` under the lock and announces a route change when it answers true.
    void changeRouteIf(long reason, const std::function<bool()>& change);
    bool runCycle();
    void startPumpLocked();
    void pumpLoop();
    void addUnit(PlayAndRecordUnit* unit);
    void removeUnit(PlayAndRecordUnit* unit);
    // Both with the lock held: stop every unit, and wait out a cycle running on another thread.
    bool stopAllUnitsLocked(std::unique_lock<std::mutex>& lock);
    void waitForCycleLocked(std::unique_lock<std::mutex>& lock);
    void stopPump();

    mutable std::mutex mutex_;
    std::condition_variable cycleDone_;
    // What is behind the jack: the emulated jack, or the backend put in its place.
    const std::shared_ptr<EmulatedJack> emulatedJack_ = std::make_shared<EmulatedJack>();
    std::shared_ptr<JackBackend> jack_ = emulatedJack_;
    // Session state.
    std::string category_ = "AVAudioSessionCategorySoloAmbient";
    std::string mode_ = "AVAudioSessionModeDefault";
    bool active_ = false;
    bool interrupted_ = false;
    bool otherAudioPlaying_ = false;
    std::optional<Error> activationFailure_;
    float volume_ = 0.5f;
    float inputGain_ = 1.0f;
    double sampleRate_ = 44100;
    std::size_t framesPerCycle_ = 1024;
    enum class Permission { Undetermined, Denied, Granted } permission_ = Permission::Undetermined;
    std::function<void(std::function<void(bool)>)> prompt_;
    std::shared_ptr<Executor> notificationQueue_;
    bool notificationQueueChosen_ = false;
    // Cycles.
    std::vector<PlayAndRecordUnit*> units_;
    PumpMode pumpMode_ = PumpMode::RealTime;
    std::thread pumpThread_;
    bool pumpRunning_ = false;
    bool pumpStopRequested_ = false;
    std::vector<PlayAndRecordUnit*> cycleUnits_;
    bool cycleActive_ = false;
    std::thread::id cycleThread_;
    std::condition_variable pumpWake_;
    std::vector<std::int16_t> input_;
    std::vector<std::int32_t> mix_;
    std::vector<std::int16_t> output_;
};

}  // namespace vplatform::audio
