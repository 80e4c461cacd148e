#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/jack_backend.h"
#include "platform/audio/wav_file.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::audio {

// The jack backend of WAV files, as if a headset were plugged in: the input file's first channel is
// what the microphone line carries, and every cycle's stereo output is appended to the output file.
class VPLATFORM_EXPORT WavFileJack final : public JackBackend {
  public:
    // Either path may be empty. The input file must have the hardware's sample rate.
    static std::shared_ptr<WavFileJack> open(const std::string& inputPath, const std::string& outputPath,
                                             double sampleRate, std::optional<Error>* error = nullptr);

    bool inputFinished() const;
    // Brings the output file up to date (its header included), so that it reads whole.
    void flush();

    std::optional<JackPlug> plugged() const override { return JackPlug::Headset; }
    void capture(std::int16_t* recorded, std::size_t frames) override;
    void play(const std::int16_t* played, std::size_t frames, unsigned channels) override;
    void detach() override;  // completes the output file

  private:
    WavFileJack() = default;

    mutable std::mutex mutex_;
    std::optional<WavData> input_;
    std::size_t position_ = 0;  // frames of the input played so far
    WavWriter output_;
};

}  // namespace vplatform::audio
