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
#include "platform/audio/wav_file.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vplatform::audio {

class PlayAndRecordUnit;

// Something plugged into the simulated headset jack. Each cycle the hardware first asks for what the
// device sends into the microphone line, then lets it hear what the phone played in that cycle.
// Both run on the pumping thread and must not block.
class JackDevice {
  public:
    virtual ~JackDevice() = default;
    // Mono samples towards the phone; `recorded` arrives zeroed.
    virtual void answer(std::int16_t* recorded, std::size_t frames) = 0;
    // What left the headphone output, at the system volume: `channels` interleaved samples a frame.
    virtual void listen(const std::int16_t* played, std::size_t frames, unsigned channels) = 0;
};

enum class JackPlug {
    Headset,     // headphones and a microphone line: a reader or PIN pad on the jack
    Headphones,  // output only; the built-in microphone stays the input
};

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
};

// The audio hardware behind the audio session: the route, the headset jack or a pair of WAV files,
// the system volume, interruptions and the cycles that drive the running units. The host (or a test)
// plugs devices in and causes interruptions here; the app sees the effects through AudioSession.
class AudioHardware {
  public:
    static AudioHardware& shared();

    // The jack. Plugging and unplugging change the route and announce it.
    void plug(std::shared_ptr<JackDevice> device, JackPlug kind = JackPlug::Headset);
    void unplug();
    // Plays `inputPath` into the microphone line and writes what is played to `outputPath`, as if a
    // headset were plugged in. Either path may be empty. Replaces the jack until closeWavFiles().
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
    // Route and sources.
    std::shared_ptr<JackDevice> jack_;
    JackPlug plugKind_ = JackPlug::Headset;
    bool wavActive_ = false;
    std::optional<WavData> wavInput_;
    std::size_t wavPosition_ = 0;
    std::unique_ptr<WavWriter> wavOutput_;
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
