/*
 * Feeds a WAV file in as microphone input and records stereo output to another. Opening loads the
 * whole input and creates the output; capture and play then advance each independently under one
 * mutex.
 */
#include "platform/audio/wav_file_jack.h"

#include <algorithm>

namespace vplatform::audio {
namespace {

constexpr unsigned kOutputChannels = 2;  // the headphone output is stereo

}  // namespace

std::shared_ptr<WavFileJack> WavFileJack::open(const std::string& inputPath, const std::string& outputPath,
                                               double sampleRate, std::optional<Error>* error) {
    std::shared_ptr<WavFileJack> jack(new WavFileJack());
    if (!inputPath.empty()) {
        jack->input_ = readWavFile(inputPath, error);
        if (!jack->input_) return nullptr;
        // Nothing here resamples, so a file at another rate is refused.
        if (jack->input_->sampleRate != sampleRate) {
            setError(error, Error(kWavErrorDomain, WavErrorUnsupported,
                                  "the file's sample rate is not the hardware's"));
            return nullptr;
        }
    }
    if (!outputPath.empty() && !jack->output_.open(outputPath, sampleRate, kOutputChannels, error))
        return nullptr;
    return jack;
}

bool WavFileJack::inputFinished() const {
    std::lock_guard lock(mutex_);
    return !input_ || position_ >= input_->frames();
}

void WavFileJack::flush() {
    std::lock_guard lock(mutex_);
    output_.flush();
}

void WavFileJack::capture(std::int16_t* recorded, std::size_t frames) {
    std::lock_guard lock(mutex_);
    if (!input_) return;
    const auto& in = *input_;
    // Once the input runs out, the rest of the buffer keeps what the caller put there. Frame 10 of
    // a stereo file reads sample 20, its first channel.
    for (std::size_t i = 0; i < frames && position_ < in.frames(); ++i, ++position_) {
        recorded[i] = in.samples[position_ * in.channels];
    }
}

void WavFileJack::play(const std::int16_t* played, std::size_t frames, unsigned channels) {
    std::lock_guard lock(mutex_);
    // The output's header promises two channels, so blocks of another layout are skipped.
    if (channels == kOutputChannels) output_.append(played, frames);
}

void WavFileJack::detach() {
    std::lock_guard lock(mutex_);
    output_.close();
}

}  // namespace vplatform::audio
