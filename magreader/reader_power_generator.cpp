/*
 * Plays a square wave on the audio output from a ring of buffers. StartQueue fills the buffers
 * through AQBufferCallback and starts the unit; render then copies them out and returns each one
 * played to AQBufferCallback, which refills it and appends it at the tail. stopping_ blocks
 * refilling, so it must be cleared before the buffers are filled, and once it is set the queue can
 * only drain.
 */
#include "magreader/reader_power_generator.h"

#include <cmath>
#include <numbers>

#include "magreader/reader_signal_receiver.h"
#include "magreader/reader_ui_device_hardware.h"
#include "platform/audio/audio_session.h"

namespace draviton {
namespace {

// The sign of the tone's sine: full scale up when the sine, scaled and truncated, is not negative.
std::int16_t squareSample(double frequency, int t) {
    // Truncation turns tiny negative values into 0, so rounding noise where the sine crosses zero
    // still gives the high level.
    const double s = std::sin(2 * std::numbers::pi * frequency * t / ReaderPowerGenerator::kSampleRate);
    return static_cast<int>(s * 32760) >= 0 ? std::int16_t{32767} : std::int16_t{-32767};
}

// Swapping twice restores the value, so the same function also converts back in render.
std::int16_t toBigEndian(std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
}

}  // namespace

ReaderPowerGenerator::ReaderPowerGenerator() = default;

// The render callback holds a pointer to this object, so the unit is stopped before anything is
// torn down.
ReaderPowerGenerator::~ReaderPowerGenerator() {
    if (unit_) unit_->stop();
    unit_.reset();
}

bool ReaderPowerGenerator::SetupNewQueue() {
    using namespace vplatform::audio;
    // The queue's format is fixed at 44100 samples/s; the unit plays only at the hardware's rate.
    AudioSession::sharedInstance().setPreferredSampleRateError(kSampleRate);
    unit_ = std::make_unique<PlayAndRecordUnit>();
    unit_->setEnableIO(false, true);
    unit_->setInputFormat(AudioStreamFormat{kSampleRate, 1, false});
    unit_->setOutputFormat(AudioStreamFormat{kSampleRate, kChannels, true});
    unit_->setRenderCallback([this](std::uint32_t frames, const std::int16_t*, std::int16_t* output) {
        return render(frames, output);
    });
    isRunningProc(true);
    // At 0.35 a full-scale sample of 32767 is played as 11468; at 1 render skips the scaling.
    volume_ = Reader_UIDeviceHardware::platform() == "iPhone3,3" ? 0.35f : 1.0f;
    return true;
}

void ReaderPowerGenerator::StartQueue(bool resume) {
    if (!unit_) SetupNewQueue();
    unit_->stop();  // the buffers are refilled below; no cycle may read them meanwhile
    stopping_.store(false);
    // Resuming keeps only the running total of frames. The tone position restarts either way, so
    // the tone plays for its full length again.
    if (!resume) totalFrames_ = 0;
    frameCounter_ = 0;
    queued_ = 0;
    queueHead_ = 0;
    playedFrames_ = 0;
    for (int i = 0; i < kBufferCount; ++i) AQBufferCallback(i);
    std::optional<vplatform::Error> error;
    if (!unit_->start(&error)) {
        isRunningProc(false);
        Reader_logAudioFailure("AudioQueueStart failed", error ? error->code : 0);
        return;
    }
    isRunningProc(true);
}

// The flag is set before the unit stops, so a cycle still under way cannot refill a buffer.
void ReaderPowerGenerator::StopQueue() {
    stopping_.store(true);
    if (unit_) unit_->stop();
    isRunningProc(false);
}

bool ReaderPowerGenerator::isRunning() const {
    // The hardware stops every unit when an interruption begins; the queue is not running then.
    return running_.load() && unit_ && unit_->isRunning();
}

void ReaderPowerGenerator::AQBufferCallback(int index) {
    if (stopping_.load()) return;
    auto& buffer = buffers_[static_cast<std::size_t>(index)];
    const int mode = mode_.load();
    for (int j = 0; j < kFramesPerBuffer; ++j) {
        // Counting frames across buffers keeps the wave's phase continuous from one buffer to the
        // next. From kToneFrames on, the power tone gives way to silence, but buffers keep
        // circulating.
        const int t = frameCounter_ + j;
        std::int16_t sample = 0;
        if (mode == StopBurst) {
            sample = squareSample(kStopBurstFrequency, t);
        } else if (t < kToneFrames) {
            sample = squareSample(frequency_, t);
        }
        const std::int16_t wire = toBigEndian(sample);  // high byte first
        buffer[static_cast<std::size_t>(j * kChannels)] = wire;
        buffer[static_cast<std::size_t>(j * kChannels + 1)] = wire;
    }
    queue_[static_cast<std::size_t>((queueHead_ + queued_) % kBufferCount)] = index;
    ++queued_;
    totalFrames_ += kFramesPerBuffer;
    frameCounter_ += kFramesPerBuffer;
    if (mode == StopBurst) {
        // One burst after what is already queued, then the queue ends.
        stopping_.store(true);
        // The mode falls back so that the next start plays the power tone again.
        mode_.store(PowerTone);
    }
}

int ReaderPowerGenerator::render(std::uint32_t frames, std::int16_t* output) {
    if (!output) return 0;
    std::uint32_t at = 0;
    // One request may span several buffers or use part of one; playedFrames_ remembers where the
    // next request continues.
    while (at < frames && queued_ > 0) {
        const int index = queue_[static_cast<std::size_t>(queueHead_)];
        const auto& buffer = buffers_[static_cast<std::size_t>(index)];
        const auto n = std::min<std::uint32_t>(frames - at,
                                               static_cast<std::uint32_t>(kFramesPerBuffer - playedFrames_));
        for (std::uint32_t i = 0; i < n * kChannels; ++i) {
            std::int16_t s = buffer[static_cast<std::size_t>(playedFrames_ * kChannels) + i];
            // Stored samples have their high byte first, so they are swapped back for the
            // multiplication and swapped again for output.
            if (volume_ != 1.0f) s = toBigEndian(static_cast<std::int16_t>(toBigEndian(s) * volume_));
            output[at * kChannels + i] = s;
        }
        at += n;
        playedFrames_ += static_cast<int>(n);
        if (playedFrames_ == kFramesPerBuffer) {
            playedFrames_ = 0;
            // The buffer must leave the head before it is refilled, because the refill computes
            // the tail from the head and the count.
            queueHead_ = (queueHead_ + 1) % kBufferCount;
            --queued_;
            AQBufferCallback(index);
        }
    }
    // Testing running_ makes this shutdown happen once, even if another cycle follows.
    if (queued_ == 0 && stopping_.load() && running_.load()) {
        // Everything queued has been played: the queue stops, as the hardware would report.
        isRunningProc(false);
        unit_->stop();
    }
    return 0;
}

}  // namespace draviton
