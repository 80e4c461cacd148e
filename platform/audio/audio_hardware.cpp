/*
 * Simulates a device's audio hardware: it keeps the session state, works out the route, and runs
 * cycles that take microphone samples from the jack, let the registered units render, and play the
 * mix back to the jack. Cycles come from a paced pump thread or, in manual mode, from direct
 * calls. mutex_ guards the shared state but is released while jacks and units run; cycleActive_
 * marks that stretch, and removing a unit or swapping the jack waits for it to end. Route and
 * interruption changes are made under the lock and announced after it is released.
 */
#include "platform/audio/audio_hardware.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/audio/audio_session.h"
#include "platform/audio/play_and_record_unit.h"
#include "platform/audio/wav_file_jack.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::audio {

AudioHardware& AudioHardware::shared() {
    static AudioHardware* hardware = new AudioHardware();  // its pump may outlive main()
    return *hardware;
}

// The caller holds mutex_, which guards both jack_ and category_.
RouteDescription AudioHardware::routeLocked() const { return routeFor(jack_->plugged()); }

// Takes the plug state as a parameter so that a route can be worked out for a state that has
// already passed. The caller holds mutex_. With headphones and the play-and-record category, the
// output is the headphones and the input stays the built-in microphone.
RouteDescription AudioHardware::routeFor(std::optional<JackPlug> plugged) const {
    const bool recording =
        category_ == AVAudioSessionCategoryRecord || category_ == AVAudioSessionCategoryPlayAndRecord;
    const bool headphones = plugged.has_value();
    const bool headsetMic = plugged == JackPlug::Headset;
    RouteDescription route;
    // A record-only session has no output at all, even with headphones plugged in.
    if (category_ != AVAudioSessionCategoryRecord) {
        if (headphones) {
            route.outputs.push_back({AVAudioSessionPortHeadphones, "Headphones", "Wired Headphones"});
        } else if (category_ == AVAudioSessionCategoryPlayAndRecord) {
            route.outputs.push_back({AVAudioSessionPortBuiltInReceiver, "Receiver", "Built-In Receiver"});
        } else {
            route.outputs.push_back({AVAudioSessionPortBuiltInSpeaker, "Speaker", "Built-In Speaker"});
        }
    }
    if (recording) {
        if (headsetMic) {
            route.inputs.push_back({AVAudioSessionPortHeadsetMic, "Headset Microphone", "Wired Microphone"});
        } else {
            route.inputs.push_back(
                {AVAudioSessionPortBuiltInMic, "iPhone Microphone", "Built-In Microphone"});
        }
    }
    return route;
}

// Must be called without mutex_: it takes the lock itself, and observers may run right here and
// call back into this object.
void AudioHardware::announce(std::string name, Value userInfo) {
    std::shared_ptr<Executor> queue;
    bool chosen = false;
    {
        std::lock_guard lock(mutex_);
        queue = notificationQueue_;
        chosen = notificationQueueChosen_;
    }
    // A null queue means two things, told apart by `chosen`: never set, which falls back to the
    // main queue, or set to null on purpose, which posts on the calling thread.
    if (!chosen) queue = MainQueue::shared();
    auto work = [name = std::move(name), userInfo = std::move(userInfo)] {
        NotificationCenter::defaultCenter().post(name, &AudioSession::sharedInstance(), userInfo);
    };
    if (queue) {
        queue->post(std::move(work));
    } else {
        work();
    }
}

void AudioHardware::setNotificationQueue(std::shared_ptr<Executor> queue) {
    std::lock_guard lock(mutex_);
    notificationQueue_ = std::move(queue);
    notificationQueueChosen_ = true;
}

void AudioHardware::changeRoute(long reason, const std::function<void()>& change) {
    changeRouteIf(reason, [&] {
        change();
        return true;
    });
}

// Runs `change` under mutex_, so it must not call anything here that locks. Returning false means
// nothing changed and keeps the notification back; on true it is posted without comparing the
// routes.
void AudioHardware::changeRouteIf(long reason, const std::function<bool()>& change) {
    RouteDescription previous;
    {
        std::lock_guard lock(mutex_);
        // Taken before the change, since observers are told the route that was left.
        previous = routeLocked();
        if (!change()) return;
    }
    announce(AVAudioSessionRouteChangeNotification,
             Value{{AVAudioSessionRouteChangeReasonKey, reason},
                   {AVAudioSessionRouteChangePreviousRouteKey, previous.toValue()}});
}

void AudioHardware::plug(std::shared_ptr<JackDevice> device, JackPlug kind) {
    changeRoute(AVAudioSessionRouteChangeReasonNewDeviceAvailable,
                [&] { emulatedJack_->insert(std::move(device), kind); });
}

void AudioHardware::unplug() {
    if (!emulatedJack_->plugged()) return;
    changeRoute(AVAudioSessionRouteChangeReasonOldDeviceUnavailable, [&] { emulatedJack_->remove(); });
}

bool AudioHardware::useJackBackend(const JackBackendSettings& settings, std::optional<Error>* error) {
    double rate = 0;
    {
        // Only the rate is read under the lock. Making a backend can open devices, and cycles
        // should not wait for that.
        std::lock_guard lock(mutex_);
        rate = sampleRate_;
    }
    auto backend = makeJackBackend(settings, emulatedJack_, rate, error);
    // On failure the current backend stays in use.
    if (!backend) return false;
    setJackBackend(std::move(backend));
    return true;
}

// Null selects the emulated jack. Going from one real backend to another passes through the
// emulated jack and announces two changes, the old device gone and then the new one available.
void AudioHardware::setJackBackend(std::shared_ptr<JackBackend> backend) {
    if (!backend) backend = emulatedJack_;
    RouteDescription previous;
    std::shared_ptr<JackBackend> leaving;
    {
        std::unique_lock lock(mutex_);
        if (jack_ == backend) return;
        waitForCycleLocked(lock);  // the leaving backend sees no further cycle
        previous = routeLocked();
        leaving = std::move(jack_);
        // The emulated jack stands in while the old backend is taken down, so jack_ is never null
        // for a cycle that starts meanwhile.
        jack_ = emulatedJack_;
    }
    if (leaving != emulatedJack_) {
        // Done without mutex_: detaching may join a thread that is inside the listener, and the
        // listener takes mutex_, so holding it here could deadlock.
        leaving->setPlugListener(nullptr);
        leaving->detach();
        announce(
            AVAudioSessionRouteChangeNotification,
            Value{{AVAudioSessionRouteChangeReasonKey, AVAudioSessionRouteChangeReasonOldDeviceUnavailable},
                  {AVAudioSessionRouteChangePreviousRouteKey, previous.toValue()}});
    }
    if (backend != emulatedJack_) {
        // The backend stores this listener, so a strong pointer to itself would keep it alive for
        // good.
        const std::weak_ptr<JackBackend> weak = backend;
        backend->setPlugListener([this, weak](std::optional<JackPlug> before, std::optional<JackPlug> after) {
            if (auto self = weak.lock()) backendPlugChanged(self, before, after);
        });
        changeRoute(AVAudioSessionRouteChangeReasonNewDeviceAvailable, [&] { jack_ = std::move(backend); });
    }
}

void AudioHardware::backendPlugChanged(const std::shared_ptr<JackBackend>& backend,
                                       std::optional<JackPlug> before, std::optional<JackPlug> after) {
    // More of a headset than before is a new device; less is an old one gone.
    const auto rank = [](std::optional<JackPlug> plug) {
        return !plug ? 0 : *plug == JackPlug::Headphones ? 1 : 2;
    };
    // Headphones to headset goes from 1 to 2 and is a new device; headset to headphones goes from
    // 2 to 1 and is an old one gone. Equal ranks announce nothing.
    if (rank(before) == rank(after)) return;
    RouteDescription previous;
    {
        std::lock_guard lock(mutex_);
        // A late report from a backend that has been replaced is dropped; its departure was
        // announced by setJackBackend.
        if (jack_ != backend) return;
        // Built from `before`, because the backend itself already answers with the new state.
        previous = routeFor(before);
    }
    announce(AVAudioSessionRouteChangeNotification,
             Value{{AVAudioSessionRouteChangeReasonKey,
                    rank(after) > rank(before) ? AVAudioSessionRouteChangeReasonNewDeviceAvailable
                                               : AVAudioSessionRouteChangeReasonOldDeviceUnavailable},
                   {AVAudioSessionRouteChangePreviousRouteKey, previous.toValue()}});
}

std::shared_ptr<JackBackend> AudioHardware::jackBackend() const {
    std::lock_guard lock(mutex_);
    return jack_;
}

bool AudioHardware::useWavFiles(const std::string& inputPath, const std::string& outputPath,
                                std::optional<Error>* error) {
    JackBackendSettings settings;
    settings.kind = kJackBackendWav;
    settings.wavInputPath = inputPath;
    settings.wavOutputPath = outputPath;
    return useJackBackend(settings, error);
}

void AudioHardware::closeWavFiles() {
    // Any backend other than a WAV one is left in place.
    if (std::dynamic_pointer_cast<WavFileJack>(jackBackend())) setJackBackend(nullptr);
}

bool AudioHardware::wavInputFinished() const {
    auto wav = std::dynamic_pointer_cast<WavFileJack>(jackBackend());
    // With no WAV backend in use there is nothing left to read, so the answer is true.
    return !wav || wav->inputFinished();
}

void AudioHardware::beginInterruption() {
    {
        std::unique_lock lock(mutex_);
        interrupted_ = true;
        active_ = false;
        // Returns once no cycle is rendering, so the units are silent before the interruption is
        // announced, unless the call comes from within a cycle.
        stopAllUnitsLocked(lock);
    }
    announce(AVAudioSessionInterruptionNotification,
             Value{{AVAudioSessionInterruptionTypeKey, AVAudioSessionInterruptionTypeBegan}});
}

void AudioHardware::endInterruption(bool shouldResume) {
    {
        std::lock_guard lock(mutex_);
        // An end without a beginning is ignored and announces nothing.
        if (!interrupted_) return;
        interrupted_ = false;
    }
    // Neither the session nor the units are started again here; the option only tells observers
    // that they may resume.
    announce(AVAudioSessionInterruptionNotification,
             Value{{AVAudioSessionInterruptionTypeKey, AVAudioSessionInterruptionTypeEnded},
                   {AVAudioSessionInterruptionOptionKey,
                    shouldResume ? AVAudioSessionInterruptionOptionShouldResume : 0}});
}

bool AudioHardware::isInterrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

void AudioHardware::setOtherAudioPlaying(bool playing) {
    std::lock_guard lock(mutex_);
    otherAudioPlaying_ = playing;
}

void AudioHardware::failNextActivation(Error error) {
    std::lock_guard lock(mutex_);
    activationFailure_ = std::move(error);
}

void AudioHardware::setRecordPermissionPrompt(std::function<void(std::function<void(bool)>)> prompt) {
    std::lock_guard lock(mutex_);
    prompt_ = std::move(prompt);
}

void AudioHardware::setSystemVolume(float volume) {
    std::lock_guard lock(mutex_);
    // Values outside the range are pulled to its ends, so 1.5 becomes 1.0.
    volume_ = std::clamp(volume, 0.0f, 1.0f);
}

std::size_t AudioHardware::framesPerCycle() const {
    std::lock_guard lock(mutex_);
    return framesPerCycle_;
}

// ---- cycles ----

void AudioHardware::waitForCycleLocked(std::unique_lock<std::mutex>& lock) {
    if (cycleActive_ && cycleThread_ != std::this_thread::get_id())
        cycleDone_.wait(lock, [&] { return !cycleActive_; });
}

bool AudioHardware::stopAllUnitsLocked(std::unique_lock<std::mutex>& lock) {
    const bool any = !units_.empty();
    for (auto* unit : units_) unit->running_.store(false);
    // Emptied before the wait so that no new cycle picks the units up; the one in progress works
    // on its own copy of the list.
    units_.clear();
    waitForCycleLocked(lock);
    return any;
}

void AudioHardware::addUnit(PlayAndRecordUnit* unit) {
    std::lock_guard lock(mutex_);
    units_.push_back(unit);
    // The pump thread is started by the first unit that needs it. In manual mode no thread is
    // started.
    if (pumpMode_ == PumpMode::RealTime && !pumpRunning_) {
        pumpRunning_ = true;
        pumpStopRequested_ = false;
        pumpThread_ = std::thread([this] { pumpLoop(); });
    }
    pumpWake_.notify_all();
}

void AudioHardware::removeUnit(PlayAndRecordUnit* unit) {
    std::unique_lock lock(mutex_);
    units_.erase(std::remove(units_.begin(), units_.end(), unit), units_.end());
    // The running cycle holds raw pointers to its units. After this wait the unit can be
    // destroyed, provided the call did not come from the cycle itself.
    waitForCycleLocked(lock);
}

void AudioHardware::pumpLoop() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now();
    bool idle = true;
    for (;;) {
        Clock::duration cycle;
        {
            std::unique_lock lock(mutex_);
            // Sleeps without a deadline while there are no units, so an idle pump costs nothing.
            pumpWake_.wait(lock, [&] { return pumpStopRequested_ || !units_.empty(); });
            if (pumpStopRequested_) break;
            // After a pause the schedule starts afresh; otherwise the time without units would
            // count as cycles to make up.
            if (idle) next = Clock::now();
            // With 1024 frames at 44100 Hz a cycle lasts about 23.2 ms.
            cycle = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(framesPerCycle_) / sampleRate_));
        }
        idle = !runCycle();
        // Added to the planned time and not to the current one, so time spent rendering does not
        // pile up as drift: a cycle that took 5 ms is followed by a wait of about 18 ms.
        next += cycle;
        std::unique_lock lock(mutex_);
        // Paced by the real clock, as the sound card would be; woken at once to stop.
        pumpWake_.wait_until(lock, next, [&] { return pumpStopRequested_; });
        if (pumpStopRequested_) break;
        // Up to a second of delay is made up by cycles run back to back, as a deadline in the past
        // does not wait.
        if (Clock::now() - next > std::chrono::seconds(1))
            next = Clock::now();  // no catching up after a stall
    }
    std::lock_guard lock(mutex_);
    pumpRunning_ = false;
}

// Must not be called on the pump thread, which would be joining itself.
void AudioHardware::stopPump() {
    std::thread pump;
    {
        std::lock_guard lock(mutex_);
        pumpStopRequested_ = true;
        pumpWake_.notify_all();
        // Moved out under the lock and joined without it, because the pump needs mutex_ to finish.
        pump = std::move(pumpThread_);
    }
    if (pump.joinable()) pump.join();
    std::lock_guard lock(mutex_);
    // Cleared so that a pump started later does not stop at once.
    pumpStopRequested_ = false;
}

void AudioHardware::setPumpMode(PumpMode mode) {
    {
        std::lock_guard lock(mutex_);
        if (pumpMode_ == mode) return;
        pumpMode_ = mode;
    }
    if (mode == PumpMode::Manual) {
        // Once the pump is joined, cycles run only through pump().
        stopPump();
        return;
    }
    std::lock_guard lock(mutex_);
    // Without units no thread is started yet; addUnit does that when one arrives.
    if (!units_.empty() && !pumpRunning_) {
        pumpRunning_ = true;
        pumpThread_ = std::thread([this] { pumpLoop(); });
    }
}

// Returns how many cycles really ran: 0 in real-time mode, and 0 for pump(3) when there are no
// units.
std::size_t AudioHardware::pump(std::size_t cycles) {
    {
        std::lock_guard lock(mutex_);
        if (pumpMode_ != PumpMode::Manual) return 0;
    }
    std::size_t ran = 0;
    for (std::size_t i = 0; i < cycles; ++i) {
        if (runCycle()) ++ran;
    }
    return ran;
}

bool AudioHardware::runCycle() {
    std::unique_lock lock(mutex_);
    // Only one cycle runs at a time, because the buffers below are shared. A call made from within
    // a cycle gets false as well.
    if (units_.empty() || cycleActive_) return false;
    cycleActive_ = true;
    cycleThread_ = std::this_thread::get_id();
    const std::size_t frames = framesPerCycle_;
    // Sized once per cycle length: the steady state allocates nothing.
    input_.assign(frames, 0);
    // Two samples a frame for stereo; the microphone buffer above is mono.
    mix_.assign(frames * 2, 0);
    output_.assign(frames * 2, 0);
    // Units are rendered from this copy, so one that adds or removes units during its callback
    // does not disturb the loop.
    cycleUnits_.assign(units_.begin(), units_.end());
    // The cycle works on one set of values taken under the lock; changes made while it runs take
    // effect in the next one.
    const auto jack = jack_;
    const std::optional<JackPlug> plugged = jack->plugged();
    const bool permitted = permission_ == Permission::Granted;
    const float gain = inputGain_;
    const float volume = volume_;
    // Released so that device transfers and unit callbacks do not run under mutex_, and callbacks
    // can call back in.
    lock.unlock();

    // Only a headset has a microphone. In other cases the zeros from above are the recording.
    if (plugged == JackPlug::Headset) jack->capture(input_.data(), frames);
    if (!permitted) {
        std::fill(input_.begin(), input_.end(), 0);  // without permission the microphone records silence
    } else if (gain != 1.0f) {
        // Clamped so that loud samples do not wrap around: 30000 at a gain of 1.5 is 45000 and is
        // stored as 32767.
        for (auto& s : input_)
            s = static_cast<std::int16_t>(std::clamp(std::lround(s * gain), -32768L, 32767L));
    }
    for (auto* unit : cycleUnits_)
        unit->render(static_cast<std::uint32_t>(frames), input_.data(), mix_.data());
    for (std::size_t i = 0; i < mix_.size(); ++i) {
        output_[i] = static_cast<std::int16_t>(std::clamp(std::lround(mix_[i] * volume), -32768L, 32767L));
    }
    // With nothing plugged in the units are still rendered, but the sound goes nowhere.
    if (plugged) jack->play(output_.data(), frames, 2);
    const std::optional<JackPlug> after = jack->plugged();

    lock.lock();
    cycleActive_ = false;
    cycleDone_.notify_all();
    // Nothing is announced here if the plug stayed the same, if the backend was replaced, which
    // setJackBackend announces, or if the backend reports its own changes, which would otherwise
    // be announced twice.
    if (after == plugged || jack_ != jack || jack->reportsPlugChanges()) return true;
    // The backend's plug changed under the cycle (a device went away): the route changed with it.
    const RouteDescription previous = routeFor(plugged);
    lock.unlock();
    announce(AVAudioSessionRouteChangeNotification,
             Value{{AVAudioSessionRouteChangeReasonKey,
                    after ? AVAudioSessionRouteChangeReasonNewDeviceAvailable
                          : AVAudioSessionRouteChangeReasonOldDeviceUnavailable},
                   {AVAudioSessionRouteChangePreviousRouteKey, previous.toValue()}});
    return true;
}

void AudioHardware::resetForTesting() {
    // The pump goes first so that no timed cycle runs during the reset. This and the next step
    // take mutex_ themselves, so it is locked only after them.
    stopPump();
    // If a backend leaves here, the notice still goes to the queue in use, which is reset further
    // down.
    setJackBackend(nullptr);
    emulatedJack_->remove();
    std::unique_lock lock(mutex_);
    stopAllUnitsLocked(lock);
    category_ = AVAudioSessionCategorySoloAmbient;
    mode_ = "AVAudioSessionModeDefault";
    active_ = false;
    interrupted_ = false;
    otherAudioPlaying_ = false;
    activationFailure_.reset();
    volume_ = 0.5f;
    inputGain_ = 1.0f;
    sampleRate_ = 44100;
    framesPerCycle_ = 1024;
    permission_ = Permission::Undetermined;
    prompt_ = nullptr;
    notificationQueue_.reset();
    notificationQueueChosen_ = false;
    // Set directly, as there are no units to pump; the next addUnit starts the thread.
    pumpMode_ = PumpMode::RealTime;
}

}  // namespace vplatform::audio
