#include "sim/kespa_audio/kespa_audio_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

std::vector<int> bitsOfManchester(const std::vector<std::int16_t>& burst, std::size_t first, double rate) {
    // Manchester at `rate`: bits end on the truncated grid k x 44100 / rate; a rising mid-bit edge is 1.
    std::vector<int> bits;
    std::int64_t begin = 0;
    for (std::int64_t k = 1;; ++k) {
        const auto end = static_cast<std::int64_t>(static_cast<float>(k * 44100) / rate);
        const std::size_t a = first + static_cast<std::size_t>(begin + (end - begin) / 4);
        const std::size_t b = first + static_cast<std::size_t>(begin + 3 * (end - begin) / 4);
        if (b >= burst.size()) break;
        bits.push_back(burst[b] > burst[a] ? 1 : 0);
        begin = end;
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
    const auto bits = symbols ? bitsOfSymbols(burst, first) : bitsOfManchester(burst, first, bitRate);
    // The preamble is zero bits; the first 1 ends the sync byte.
    auto bit = std::find(bits.begin(), bits.end(), 1);
    if (bit == bits.end()) return {};
    ++bit;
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
