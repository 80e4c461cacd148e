#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/emulated_jack.h"
#include "platform/audio/jack_backend.h"

namespace sim {

// What sits behind the jack in a test: the emulated jack, or a file-backed ALSA device.
enum class JackKind { Emulated, Alsa };
inline std::ostream& operator<<(std::ostream& out, JackKind kind) {
    return out << (kind == JackKind::Alsa ? "Alsa" : "Emulated");
}

// A sound card made of files, for the ALSA backend: a private ALSA configuration that defines one PCM
// whose playback side writes to a file (raw 16-bit little-endian stereo, through ALSA's file plugin on
// a null device) and whose capture side reads from another (raw 16-bit little-endian mono), and, when
// asked for, a control device of the same name with a card's jack-sense controls ("Headphone Jack",
// "Headset Mic Jack"; the test's ALSA control plugin) whose state the test sets, and a capture side
// that overruns when the test says so (the test's ALSA PCM plugin behind the file). Nothing of the
// machine's sound configuration is used.
class AlsaFileJack {
  public:
    // A fresh private folder with the configuration and an empty capture file; a headset in the jack.
    explicit AlsaFileJack(bool jackSense = false, bool overruns = false);
    ~AlsaFileJack();
    AlsaFileJack(const AlsaFileJack&) = delete;
    AlsaFileJack& operator=(const AlsaFileJack&) = delete;

    static constexpr const char* kDevice = "vendamo_jack";
    const std::string& configFile() const { return config_; }
    const std::string& playedPath() const { return played_; }      // what the SDK played
    const std::string& recordedPath() const { return recorded_; }  // what the SDK records
    // The settings that put this device behind the jack.
    vplatform::audio::JackBackendSettings settings() const;

    // What the jack-sense controls say from now on.
    void setJacks(bool headphones, bool microphone) const;
    // With `overruns`: the capture side overruns at its next read; whether it did since.
    void overrunCapture() const;
    bool overrunTaken() const;
    // Appends samples to what the capture side will read.
    void appendRecorded(const std::vector<std::int16_t>& mono) const;
    // Every stereo frame played so far, one channel (0 left, 1 right); complete once the device closed.
    std::vector<std::int16_t> played(unsigned channel) const;

  private:
    const bool jackSense_;
    std::string folder_;
    std::string trigger_;
    std::string config_;
    std::string jacks_;
    std::string played_;
    std::string recorded_;
};

// Plays an emulated jack device against an AlsaFileJack: what the SDK played is read from the file as
// it grows and heard by the device, and the device's microphone line is appended to the capture file.
// The capture file is kept `lead` frames ahead of what the device heard, so that the SDK, which reads
// what is there and takes the rest as silence, never reads into the middle of an answer that is still
// being written; the device answers that much later, as a line with latency would.
class JackFileBridge {
  public:
    JackFileBridge(std::shared_ptr<vplatform::audio::JackDevice> device, const AlsaFileJack& files,
                   std::size_t leadFrames = 16384);
    ~JackFileBridge();
    JackFileBridge(const JackFileBridge&) = delete;
    JackFileBridge& operator=(const JackFileBridge&) = delete;

    // One look at the played file, on the caller's thread: for audio pumped by hand.
    void step();
    // Looks every two milliseconds on a thread of its own: for audio on its real-time pump.
    void start();
    void stop();
    std::size_t framesHeard() const;

  private:
    const std::shared_ptr<vplatform::audio::JackDevice> device_;
    const std::string played_;
    const std::string recorded_;
    const std::size_t lead_;
    mutable std::mutex mutex_;  // one look at a time
    std::size_t heard_ = 0;     // frames of the played file heard
    bool primed_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace sim
