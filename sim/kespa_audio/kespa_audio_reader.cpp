#include "sim/kespa_audio/kespa_audio_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace sim {
namespace {

constexpr int kQuiet = 200;             // below this a played sample counts as silence
constexpr std::size_t kGapFrames = 64;  // this much silence ends a burst

std::vector<int> bitsOfSymbols(const std::vector<std::int16_t>& burst, std::size_t first) {
    // The 11025 coder: every bit is four frames starting at zero, so the first loud frame is a symbol's
    // second; a bit equal to the one before it is a full cycle (zero again at its third frame), a
    // different bit a half cycle.
    std::vector<int> bits;
    int previous = 0;
    for (std::size_t third = first + 1; third < burst.size(); third += 4) {
        const bool half = std::abs(burst[third]) > 4 * kQuiet;
        const int bit = half ? 1 - previous : previous;
        bits.push_back(bit);
        previous = bit;
    }
    return bits;
}

// Zero bits a Manchester preamble must run for before its sync counts: more than any run of zero
// bytes a frame carries, fewer than every preamble on the line.
constexpr int kKespaJackPreambleBits = 64;

// Manchester at `rate`, read the way a receiver that never saw the phone's clock must: by the lengths
// of its level runs. A preamble of 0 bits is half-bit runs only; the sync's final 1 makes the first
// whole-bit run (the 0's low half joined with the 1's), which ends in the middle of that 1 bit. Data
// starts half a bit later; a bit is sampled at a quarter and three quarters of it, a rising mid-bit
// edge being a 1. A newer command can cut off the one playing (its first frame follows at once, in
// any phase), so the receiver takes the last preamble and sync of the burst; a run neither half nor
// whole a bit long is a break on the line and ends any preamble it was in.
std::vector<int> kespaJackManchesterBits(const std::vector<std::int16_t>& burst, std::size_t first,
                                         double rate) {
    const double bit = 44100 / rate;
    std::optional<double> syncMiddle;
    int shortRuns = 0;
    std::size_t runStart = first;
    for (std::size_t i = first + 1; i <= burst.size(); ++i) {
        if (i < burst.size() && (burst[i] > 0) == (burst[i - 1] > 0)) continue;
        const auto length = static_cast<double>(i - runStart);
        if (length < 0.75 * bit) {
            ++shortRuns;
        } else if (length < 1.25 * bit && burst[runStart] <= 0 && shortRuns >= 2 * kKespaJackPreambleBits) {
            syncMiddle = static_cast<double>(i);
            shortRuns = 0;
        } else {
            shortRuns = 0;
        }
        runStart = i;
    }
    std::vector<int> bits;
    if (!syncMiddle) return bits;
    for (double begin = *syncMiddle + bit / 2;; begin += bit) {
        const auto a = static_cast<std::size_t>(std::lround(begin + bit / 4));
        const auto b = static_cast<std::size_t>(std::lround(begin + 3 * bit / 4));
        if (b >= burst.size()) break;
        bits.push_back(burst[b] > burst[a] ? 1 : 0);
    }
    return bits;
}

}  // namespace

KespaAudioReader::KespaAudioReader(KespaAudioReaderOptions options)
    : options_(options), random_(options.seed) {}

void KespaAudioReader::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<KespaAudioReader::Bytes> KespaAudioReader::heardCommands() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

KespaAudioReader::Bytes KespaAudioReader::decodeCommand(const std::vector<std::int16_t>& burst,
                                                        double bitRate) {
    const auto it =
        std::find_if(burst.begin(), burst.end(), [](std::int16_t s) { return std::abs(s) > kQuiet; });
    if (it == burst.end()) return {};
    const auto first = static_cast<std::size_t>(it - burst.begin());
    const bool symbols = bitRate > 11024 && bitRate < 11026;
    std::vector<int> bits;
    auto bit = bits.begin();
    if (symbols) {
        // The preamble is zero bits; the first 1 ends the sync byte.
        bits = bitsOfSymbols(burst, first);
        bit = std::find(bits.begin(), bits.end(), 1);
        if (bit == bits.end()) return {};
        ++bit;
    } else {
        bits = kespaJackManchesterBits(burst, first, bitRate);
        bit = bits.begin();
    }
    Bytes bytes;
    while (bits.end() - bit >= 8) {
        std::uint8_t byte = 0;
        for (int i = 0; i < 8; ++i, ++bit) byte = static_cast<std::uint8_t>((byte << 1) | *bit);
        bytes.push_back(byte);
    }
    return bytes;
}

std::vector<std::int16_t> KespaAudioReader::renderAnswer(const Bytes& frame,
                                                         const KespaAudioReaderOptions& options) {
    // The line format of an answer: zero bytes of preamble, the sync byte 0x01 whose last bit is the
    // first change of bit, the frame, trailing zero bytes; every bit most significant first, as
    // Manchester at the answer rate: low then high for a 1 (a rising edge in the middle of the bit),
    // high then low for a 0. Bit and half-bit boundaries fall on the nearest sample of the ideal time.
    Bytes wire(static_cast<std::size_t>(std::max(options.preambleBytes, 0)), 0x00);
    wire.push_back(0x01);
    wire.insert(wire.end(), frame.begin(), frame.end());
    wire.insert(wire.end(), static_cast<std::size_t>(std::max(options.trailingBytes, 0)), 0x00);

    constexpr double kSampleRate = 44100;
    constexpr std::int16_t kHigh = 32767;
    constexpr std::int16_t kLow = -32767;
    const double samplesPerBit = kSampleRate / options.answerBitRate;
    const auto at = [&](double bits) { return static_cast<std::size_t>(std::llround(bits * samplesPerBit)); };
    const std::size_t bitCount = wire.size() * 8;
    std::vector<std::int16_t> line(at(static_cast<double>(bitCount)), 0);
    for (std::size_t k = 0; k < bitCount; ++k) {
        const bool one = (wire[k / 8] >> (7 - k % 8)) & 1;
        const std::size_t begin = at(static_cast<double>(k));
        const std::size_t middle = at(static_cast<double>(k) + 0.5);
        const std::size_t end = at(static_cast<double>(k + 1));
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(begin),
                  line.begin() + static_cast<std::ptrdiff_t>(middle), one ? kLow : kHigh);
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(middle),
                  line.begin() + static_cast<std::ptrdiff_t>(end), one ? kHigh : kLow);
    }
    return line;
}

void KespaAudioReader::onHeard(const std::int16_t* left, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        const bool quiet = std::abs(left[i]) <= kQuiet;
        if (burst_.empty() && quiet) continue;
        burst_.push_back(left[i]);
        quietFrames_ = quiet ? quietFrames_ + 1 : 0;
        if (quietFrames_ >= kGapFrames) finishBurst();
    }
}

void KespaAudioReader::finishBurst() {
    burst_.resize(burst_.size() - quietFrames_);
    const Bytes heard = decodeCommand(burst_, options_.listenBitRate);
    burst_.clear();
    quietFrames_ = 0;
    if (heard.empty()) return;
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        heard_.push_back(heard);
        responder = responder_;
    }
    const auto answer = responder ? responder(heard) : std::nullopt;
    if (!answer) return;

    // Noise before, under and after the answer, as a real line would carry it.
    const auto signal = renderAnswer(*answer, options_);
    std::uniform_int_distribution<int> noise(-options_.noise, options_.noise);
    const std::size_t margin = 256;
    std::vector<std::int16_t> line(signal.size() + 2 * margin);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const double s =
            (i >= margin && i - margin < signal.size()) ? signal[i - margin] * options_.amplitude : 0.0;
        const double v = std::lround(s) + (options_.noise > 0 ? noise(random_) : 0);
        line[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    speak(line);
}

}  // namespace sim
