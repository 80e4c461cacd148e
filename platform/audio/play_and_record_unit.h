#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::audio {

// 16-bit signed linear PCM, packed and interleaved; byte order as the format says.
struct AudioStreamFormat {
    double sampleRate = 44100;
    unsigned channels = 1;
    bool bigEndian = false;
};

// A full-duplex I/O unit: every cycle the render callback gets the recorded input of that cycle and
// fills the output of the same length, both in the formats set on the unit. The callback runs on the
// hardware's pumping thread (or a test's, in manual pumping) and must not block or allocate.
class VPLATFORM_EXPORT PlayAndRecordUnit {
  public:
    // frames: the cycle's length; recorded: frames x input channels samples (null while input is off);
    // output: frames x output channels samples, zeroed beforehand (null while output is off).
    // A non-zero answer is a render failure: the cycle's output from this unit is silence.
    using RenderCallback =
        std::function<int(std::uint32_t frames, const std::int16_t* recorded, std::int16_t* output)>;

    PlayAndRecordUnit() = default;
    ~PlayAndRecordUnit();
    PlayAndRecordUnit(const PlayAndRecordUnit&) = delete;
    PlayAndRecordUnit& operator=(const PlayAndRecordUnit&) = delete;

    // Configuration, while the unit is not running.
    void setEnableIO(bool input, bool output);
    void setInputFormat(AudioStreamFormat format);
    void setOutputFormat(AudioStreamFormat format);
    void setRenderCallback(RenderCallback callback);

    // Refused while the session is inactive or interrupted, or when a format's rate is not the
    // hardware's. Stopping waits for a cycle in progress on another thread to finish.
    bool start(std::optional<Error>* error = nullptr);
    void stop();
    bool isRunning() const { return running_.load(); }

  private:
    friend class AudioHardware;
    // On the pumping thread: adds this unit's output (stereo, native) into `mix`.
    void render(std::uint32_t frames, const std::int16_t* recorded, std::int32_t* mix);

    std::mutex configMutex_;
    bool inputEnabled_ = true;
    bool outputEnabled_ = true;
    AudioStreamFormat inputFormat_;
    AudioStreamFormat outputFormat_;
    RenderCallback callback_;
    std::atomic<bool> running_{false};
    std::vector<std::int16_t> inScratch_;
    std::vector<std::int16_t> outScratch_;
};

}  // namespace vplatform::audio
