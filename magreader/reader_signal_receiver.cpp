/*
 * Turns the recording unit's cycles into a gate level and a stored signal. render collects samples
 * in pending_, and each time a buffer is full MyInputBufferHandler filters a copy of it, gives the
 * gate the mean square of the result and passes the unfiltered samples to the wav buffer, if one
 * is set. StartRecord resets the filter, gate and pending count before the unit starts, because
 * from then on the unit's callback changes them; StopRecord runs before each start and in the
 * destructor.
 */
#include "magreader/reader_signal_receiver.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "magreader/reader_wav_buffer.h"
#include "platform/audio/audio_session.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

constexpr double kSampleRate = 44100;

// Weights of the difference equation in Process. The inputs one and three samples back weigh
// nothing and so have no constant, and kB2 is -2 times kB0, so a constant offset in the input
// cancels out. The kA values already carry their sign, so past outputs are simply added.
constexpr double kB0 = 5.02414229943037e-5;
constexpr double kB2 = -1.00482845988607e-4;
constexpr double kA1 = 3.81946184925032;
constexpr double kA2 = -5.62701536633424;
constexpr double kA3 = 3.7811746503032;
constexpr double kA4 = -0.980052508206337;

}  // namespace

// Takes the low 32 bits as four characters, highest byte first: 0x21707269 is shown as !pri, while
// -50 (0xFFFFFFCE) has unprintable bytes and is shown as the number.
void Reader_logAudioFailure(const char* text, long status) {
    const auto code = static_cast<std::uint32_t>(status);
    char chars[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                     static_cast<char>(code >> 8), static_cast<char>(code), 0};
    const bool printable = std::all_of(
        chars, chars + 4, [](char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; });
    const std::string shown = printable ? std::string(chars) : std::to_string(status);
    vplatform::log(vplatform::LogLevel::Error, "MagReader",
                   std::string("Error: ") + text + " (" + shown + ")");
}

void Reader_BandPassFilter::Reset() {
    x_.fill(0);
    y_.fill(0);
}

void Reader_BandPassFilter::Process(const double* in, double* out, int count) {
    for (int i = 0; i < count; ++i) {
        const double x = in[i];
        const double y =
            kB0 * (x + x_[3]) + kB2 * x_[1] + kA1 * y_[0] + kA2 * y_[1] + kA3 * y_[2] + kA4 * y_[3];
        x_ = {x, x_[0], x_[1], x_[2]};
        y_ = {y, y_[0], y_[1], y_[2]};
        out[i] = y;
    }
}

ReaderSignalReceiver::ReaderSignalReceiver() { gate_.Reset(true); }

ReaderSignalReceiver::~ReaderSignalReceiver() { StopRecord(); }

int ReaderSignalReceiver::ComputeRecordBufferSize(double sampleRate, double seconds) {
    const int frames = std::max(1, static_cast<int>(std::ceil(seconds * sampleRate)));
    return frames * static_cast<int>(sizeof(std::int16_t));
}

void ReaderSignalReceiver::SetDecodeMagControllerTimeout(double seconds) {
    gate_.SetTimeoutLimit(static_cast<int>(seconds * 50));
}

bool ReaderSignalReceiver::StartRecord() {
    using namespace vplatform::audio;
    StopRecord();
    filter_.Reset();
    gate_.Reset(false);
    lastGateState_.store(gate_.state());
    pendingFrames_ = 0;

    auto& session = AudioSession::sharedInstance();
    session.setPreferredSampleRateError(kSampleRate);
    const double rate = session.sampleRate();
    // Halving turns bytes back into 16-bit frames: 48000 samples/s gives 960. The upper clamp
    // keeps a buffer within pending_, input_ and output_; 192000 samples/s would ask for 3840
    // frames and gets 3528.
    bufferFrames_ = std::clamp(ComputeRecordBufferSize(rate, kBufferSeconds) / 2, 1, kMaxBufferFrames);

    unit_ = std::make_unique<PlayAndRecordUnit>();
    unit_->setEnableIO(true, false);
    unit_->setInputFormat(AudioStreamFormat{rate, 1, false});
    unit_->setOutputFormat(AudioStreamFormat{rate, 2, false});
    unit_->setRenderCallback([this](std::uint32_t frames, const std::int16_t* recorded, std::int16_t*) {
        return render(frames, recorded);
    });
    // Set before the start because render drops its input while this is false, and a first cycle
    // may come before start returns.
    running_.store(true);
    std::optional<vplatform::Error> error;
    if (!unit_->start(&error)) {
        running_.store(false);
        Reader_logAudioFailure("AudioQueueStart failed", error ? error->code : 0);
        unit_.reset();
        return false;
    }
    return true;
}

void ReaderSignalReceiver::StopRecord() {
    if (!running_.exchange(false)) return;
    if (unit_) unit_->stop();  // waits out a cycle on the audio thread
    unit_.reset();
}

int ReaderSignalReceiver::render(std::uint32_t frames, const std::int16_t* recorded) {
    if (!recorded || !running_.load()) return 0;
    std::uint32_t at = 0;
    while (at < frames) {
        // Takes no more than the current buffer still needs. With 882-frame buffers a first cycle
        // of 1024 frames completes one buffer and leaves 142 frames pending, so the next buffer is
        // full after 740 more.
        const auto n =
            std::min<std::uint32_t>(frames - at, static_cast<std::uint32_t>(bufferFrames_ - pendingFrames_));
        std::copy_n(recorded + at, n, pending_.begin() + pendingFrames_);
        pendingFrames_ += static_cast<int>(n);
        at += n;
        if (pendingFrames_ == bufferFrames_) {
            MyInputBufferHandler(pending_.data(), pendingFrames_);
            pendingFrames_ = 0;
        }
    }
    return 0;
}

void ReaderSignalReceiver::MyInputBufferHandler(const std::int16_t* samples, int count) {
    if (!samples || count <= 0) return;  // a buffer without packets is only re-enqueued
    const int n = std::min(count, kMaxBufferFrames);
    for (int i = 0; i < n; ++i) input_[static_cast<std::size_t>(i)] = samples[i];
    filter_.Process(input_.data(), output_.data(), n);
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += output_[static_cast<std::size_t>(i)] * output_[static_cast<std::size_t>(i)];
    lastGateState_.store(gate_.InputDbLevel(sum / n));
    if (wavBuffer_) wavBuffer_->InputCircularBuf(samples, n);
}

}  // namespace draviton
