/*
 * Runs an app's render callback once per hardware cycle and converts between its formats and the
 * hardware's mono input and stereo mix. Starting checks the session state and both formats, sizes
 * the scratch buffers and then registers the unit with the hardware, which calls render. One mutex
 * guards the configuration and is also held during a cycle, while the running flag is atomic and
 * can be read without it.
 */
#include "platform/audio/play_and_record_unit.h"

#include <algorithm>

#include "platform/audio/audio_hardware.h"

namespace vplatform::audio {
namespace {

std::int16_t swapBytes(std::int16_t v) {
    // Working on the unsigned value keeps the sign bit out of the right shift: 0x1234 becomes
    // 0x3412.
    const auto u = static_cast<std::uint16_t>(v);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
}

}  // namespace

PlayAndRecordUnit::~PlayAndRecordUnit() { stop(); }

void PlayAndRecordUnit::setEnableIO(bool input, bool output) {
    std::lock_guard lock(configMutex_);
    inputEnabled_ = input;
    outputEnabled_ = output;
}

void PlayAndRecordUnit::setInputFormat(AudioStreamFormat format) {
    std::lock_guard lock(configMutex_);
    inputFormat_ = format;
}

void PlayAndRecordUnit::setOutputFormat(AudioStreamFormat format) {
    std::lock_guard lock(configMutex_);
    outputFormat_ = format;
}

void PlayAndRecordUnit::setRenderCallback(RenderCallback callback) {
    std::lock_guard lock(configMutex_);
    callback_ = std::move(callback);
}

bool PlayAndRecordUnit::start(std::optional<Error>* error) {
    // A second start on a running unit succeeds without looking at the formats again.
    if (running_.load()) return true;
    auto& hardware = AudioHardware::shared();
    {
        // The unit's mutex is taken before the hardware's; code that needs both has to keep this
        // order or risk a deadlock.
        std::lock_guard config(configMutex_);
        std::lock_guard lock(hardware.mutex_);
        if (!hardware.active_ || hardware.interrupted_) {
            setError(error,
                     Error(kOSStatusErrorDomain, AudioStatusIsBusy, "the audio session is not active"));
            return false;
        }
        for (const auto* format : {&inputFormat_, &outputFormat_}) {
            if (format->sampleRate != hardware.sampleRate_) {
                setError(error, Error(kOSStatusErrorDomain, AudioStatusFormatNotSupported,
                                      "the format's sample rate is not the hardware's"));
                return false;
            }
            if (format->channels < 1 || format->channels > 2) {
                setError(error, Error(kOSStatusErrorDomain, AudioStatusParam, "one or two channels only"));
                return false;
            }
        }
        // The largest cycle this unit may see, so that rendering never allocates.
        const std::size_t frames = std::max<std::size_t>(hardware.framesPerCycle_, 4096);
        inScratch_.assign(frames * inputFormat_.channels, 0);
        outScratch_.assign(frames * outputFormat_.channels, 0);
        running_.store(true);
    }
    // Neither mutex is held any more at this call.
    hardware.addUnit(this);
    return true;
}

void PlayAndRecordUnit::stop() {
    // Even when an interruption stopped the unit already, a cycle that took it before then may still
    // be rendering it: removing waits that cycle out, so the caller may drop the unit afterwards.
    running_.store(false);
    AudioHardware::shared().removeUnit(this);
}

void PlayAndRecordUnit::render(std::uint32_t frames, const std::int16_t* recorded, std::int32_t* mix) {
    // Held through the callback too, so a setter on another thread waits for the cycle to end. The
    // callback must not call the setters itself, because this mutex is not recursive.
    std::lock_guard lock(configMutex_);
    // A cycle too long for the scratch buffers is skipped and adds nothing to the mix, as growing
    // them here would allocate.
    if (!callback_ || frames * outputFormat_.channels > outScratch_.size() ||
        frames * inputFormat_.channels > inScratch_.size()) {
        return;
    }
    const std::int16_t* in = nullptr;
    if (inputEnabled_) {
        // The microphone is mono; extra channels carry the same samples.
        const unsigned channels = inputFormat_.channels;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::int16_t s = inputFormat_.bigEndian ? swapBytes(recorded[i]) : recorded[i];
            for (unsigned c = 0; c < channels; ++c) inScratch_[i * channels + c] = s;
        }
        in = inScratch_.data();
    }
    std::int16_t* out = nullptr;
    if (outputEnabled_) {
        std::fill_n(outScratch_.begin(), frames * outputFormat_.channels, 0);
        out = outScratch_.data();
    }
    // Returning before the mixing loop is what makes a failed render silent, whatever the callback
    // wrote.
    if (callback_(frames, in, out) != 0 || !out) return;
    const unsigned channels = outputFormat_.channels;
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < 2; ++c) {
            // Mono output feeds both sides: with one channel the index is 0 for c = 0 and c = 1.
            std::int16_t s = out[i * channels + std::min(c, channels - 1)];
            if (outputFormat_.bigEndian) s = swapBytes(s);
            // Adding in 32 bits leaves room for several units whose sum exceeds the 16-bit range.
            mix[i * 2 + c] += s;
        }
    }
}

}  // namespace vplatform::audio
