/*
 * Builds card and KSN packets, renders them as a sampled two-level signal, and plays a reader that
 * reacts to the tones it hears. onHeard() gathers non-zero samples into blocks, classify() names
 * each block's tone by its frequency, and toneStarted() updates the counters and the power state
 * when the tone changes. A swipe tone powers the reader, which swipe() requires; a KSN tone or
 * stop burst takes the power away. The mutex guards this state, and samples are spoken only after
 * it is released.
 */
#include "sim/magreader/mag_swipe_reader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {
namespace {

// Packs two digits into one byte, so '4' and '7' give 0x47. Other characters are not rejected;
// they keep just the low four bits of their distance from '0'.
std::uint8_t bcdPair(char high, char low) {
    return static_cast<std::uint8_t>(((high - '0') & 0x0F) << 4 | ((low - '0') & 0x0F));
}

// An odd last digit is padded with a zero in the low half: "123" becomes 12 30. The packet must
// already be long enough, because bytes are overwritten and not appended.
void putBcd(MagBytes& packet, std::size_t at, const std::string& digits) {
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const char high = digits[i];
        const char low = i + 1 < digits.size() ? digits[i + 1] : '0';
        packet[at + i / 2] = bcdPair(high, low);
    }
}

// Cuts or pads the tracks to `count` bytes. The filler depends only on the position (11 at index
// 0, 48 at index 1, modulo 256), so the same card always gives the same packet.
MagBytes tracksOf(const MagCard& card, std::size_t count) {
    MagBytes tracks = card.tracks;
    for (std::size_t i = tracks.size(); i < count; ++i)
        tracks.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    tracks.resize(count);
    return tracks;
}

}  // namespace

// CRC-8 with polynomial 0x07, most significant bit first, starting at zero. The single byte 0x01
// shifts up to 0x80 in seven steps, and the eighth folds in the polynomial, giving 0x07.
std::uint8_t magCrc8(const std::uint8_t* data, std::size_t count) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

MagBytes magCardPacket(const MagCard& card) {
    MagBytes packet;
    if (card.format == 0x45) {
        // 142 bytes are the format byte, 10 of KSN, two track lengths, 128 of tracks and the CRC.
        packet.assign(142, 0);
        packet[0] = 0x45;
        std::copy_n(card.ksn.begin(), std::min<std::size_t>(card.ksn.size(), 10), packet.begin() + 1);
        packet[11] = static_cast<std::uint8_t>(card.track1Length);
        packet[12] = static_cast<std::uint8_t>(card.track2Length);
        const MagBytes tracks = tracksOf(card, 128);
        std::copy(tracks.begin(), tracks.end(), packet.begin() + 13);
    } else {
        // The tracks start at byte 47. 128 bytes of them plus the CRC make 176, and 120 plus the
        // CRC make 168; format 0x52 puts two service code bytes in between, hence 170.
        const std::size_t length = card.format == 0x31 ? 176 : card.format == 0x52 ? 170 : 168;
        packet.assign(length, 0);
        packet[0] = card.format;
        packet[1] = static_cast<std::uint8_t>(card.pan.size());
        // Only the first six and last four digits go in: "1234567890123456" gives 12 34 56 and 34
        // 56, while byte 1 holds the full count of 16. A PAN shorter than four digits is used
        // whole in the second field.
        putBcd(packet, 2, card.pan.substr(0, 6));
        putBcd(packet, 5, card.pan.size() >= 4 ? card.pan.substr(card.pan.size() - 4) : card.pan);
        if (card.expiry.size() == 4) {
            // The two halves are stored in swapped order: "2912" puts 0x29 in byte 8 and 0x12 in
            // byte 7. An expiry of another length leaves both bytes zero.
            packet[8] = bcdPair(card.expiry[0], card.expiry[1]);
            packet[7] = bcdPair(card.expiry[2], card.expiry[3]);
        }
        // The name field is always 26 characters, padded with spaces or cut.
        for (std::size_t i = 0; i < 26; ++i) packet[9 + i] = i < card.name.size() ? card.name[i] : ' ';
        std::copy_n(card.ksn.begin(), std::min<std::size_t>(card.ksn.size(), 10), packet.begin() + 35);
        packet[45] = static_cast<std::uint8_t>(card.track1Length);
        packet[46] = static_cast<std::uint8_t>(card.track2Length);
        const MagBytes tracks = tracksOf(card, card.format == 0x31 ? 128 : 120);
        std::copy(tracks.begin(), tracks.end(), packet.begin() + 47);
        if (card.format == 0x52 && card.serviceCode.size() == 3) {
            // Three digits fill one and a half bytes, so "201" becomes 20 10.
            packet[167] = bcdPair(card.serviceCode[0], card.serviceCode[1]);
            packet[168] = bcdPair(card.serviceCode[2], '0');
        }
    }
    // Must come after every field is written, since the CRC covers the whole packet before it.
    packet.back() = magCrc8(packet.data(), packet.size() - 1);
    return packet;
}

// A fixed 13 bytes: 0x02, the KSN's size, ten bytes of KSN with zeros after a shorter one, and the
// CRC over the first twelve.
MagBytes magKsnPacket(const MagBytes& ksn) {
    MagBytes packet(13, 0);
    packet[0] = 0x02;
    packet[1] = static_cast<std::uint8_t>(ksn.size());
    std::copy_n(ksn.begin(), std::min<std::size_t>(ksn.size(), 10), packet.begin() + 2);
    packet[12] = magCrc8(packet.data(), 12);
    return packet;
}

MagBytes magWithBadCrc(MagBytes packet) {
    // XOR with a non-zero value always changes the last byte, so a CRC that matched no longer
    // does.
    if (!packet.empty()) packet.back() ^= 0x5A;
    return packet;
}

// The result is the lead silence, the cells and the tail silence. With a sample rate of 44100 and
// a bit rate of 7350 a cell has six samples: three at the first level and three at the second.
std::vector<std::int16_t> renderMagSignal(const MagBytes& packet, const MagSignalOptions& options) {
    // Cells: preamble zeros, the start bit 1, the data bits, trailing zeros. Each cell changes level
    // in its middle (a 0 falls, a 1 rises); equal neighbours also change level at their boundary.
    std::vector<int> bits(static_cast<std::size_t>(options.preambleBits), 0);
    bits.push_back(1);
    for (std::uint8_t byte : packet) {
        for (int b = 7; b >= 0; --b) bits.push_back((byte >> b) & 1);
    }
    bits.insert(bits.end(), static_cast<std::size_t>(options.trailingZeroBits), 0);

    const double samplesPerBit = options.sampleRate / options.bitRate;
    const auto bitSamples = static_cast<std::size_t>(std::ceil(bits.size() * samplesPerBit));
    std::vector<std::int16_t> line(static_cast<std::size_t>(options.leadSilence) + bitSamples +
                                       static_cast<std::size_t>(options.tailSilence),
                                   0);
    const int a = options.amplitude;
    for (std::size_t n = 0; n < bitSamples; ++n) {
        // The position is worked out anew from `n`, so a bit length that is not a whole number of
        // samples builds up no drift.
        const double cell = static_cast<double>(n) / samplesPerBit;
        const auto index = static_cast<std::size_t>(cell);
        // Guards against rounding that would put the last sample just past the final cell.
        if (index >= bits.size()) break;
        const bool firstHalf = cell - static_cast<double>(index) < 0.5;
        const bool high = bits[index] ? !firstHalf : firstHalf;
        line[static_cast<std::size_t>(options.leadSilence) + n] = static_cast<std::int16_t>(high ? a : -a);
    }
    if (options.spikeEvery > 0) {
        // The first spike comes one full interval into the cells, and none fall in the silences.
        // Each holds the level opposite to the sample it starts on.
        for (std::size_t n = static_cast<std::size_t>(options.spikeEvery); n + 2 < bitSamples;
             n += static_cast<std::size_t>(options.spikeEvery)) {
            const std::size_t at = static_cast<std::size_t>(options.leadSilence) + n;
            const auto opposite = static_cast<std::int16_t>(line[at] > 0 ? -a : a);
            for (int w = 0; w < options.spikeWidth; ++w) line[at + static_cast<std::size_t>(w)] = opposite;
        }
    }
    // The noise also covers the silences. The sum is clamped because it may leave the 16-bit
    // range, and the same seed repeats the same noise.
    if (options.noise > 0) {
        std::mt19937 random(options.seed);
        std::uniform_int_distribution<int> noise(-options.noise, options.noise);
        for (auto& s : line) s = static_cast<std::int16_t>(std::clamp(s + noise(random), -32768, 32767));
    }
    return line;
}

MagSwipeReader::MagSwipeReader(MagSignalOptions options) : options_(options) {}

void MagSwipeReader::setKsnAnswer(std::optional<MagBytes> packet) {
    std::lock_guard lock(mutex_);
    ksnAnswer_ = std::move(packet);
}

void MagSwipeReader::setKsnAnswerDelay(double seconds) {
    std::lock_guard lock(mutex_);
    ksnAnswerDelay_ = seconds;
}

// Changes renders_, so the caller must hold the mutex.
std::vector<std::int16_t> MagSwipeReader::render(const MagBytes& packet) {
    MagSignalOptions options = options_;
    options.seed = options_.seed + renders_++;  // fresh noise for every answer
    return renderMagSignal(packet, options);
}

// Returns false and plays nothing while the reader has no power. The signal is rendered under the
// lock but spoken after it.
bool MagSwipeReader::swipe(const MagBytes& packet) {
    std::vector<std::int16_t> signal;
    {
        std::lock_guard lock(mutex_);
        if (!powered_) return false;
        signal = render(packet);
    }
    speak(signal);
    return true;
}

// Unlike swipe(), this plays the packet whatever the power state is.
void MagSwipeReader::transmit(const MagBytes& packet) {
    std::vector<std::int16_t> signal;
    {
        std::lock_guard lock(mutex_);
        signal = render(packet);
    }
    speak(signal);
}

bool MagSwipeReader::poweredForSwipe() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

int MagSwipeReader::swipeTonesHeard() const {
    std::lock_guard lock(mutex_);
    return swipeTones_;
}

int MagSwipeReader::ksnTonesHeard() const {
    std::lock_guard lock(mutex_);
    return ksnTones_;
}

int MagSwipeReader::stopBurstsHeard() const {
    std::lock_guard lock(mutex_);
    return stopBursts_;
}

std::size_t MagSwipeReader::framesHeard(Tone tone) const {
    std::lock_guard lock(mutex_);
    // A stretch still under way counts too: when the phone stops playing, no silence may follow.
    const std::size_t pending = tone != Tone::None && tone == current_ ? block_.size() : 0;
    return framesOf_[static_cast<int>(tone)] + pending;
}

// Estimates the frequency from sign changes, two to a cycle. Zero samples are left out of both the
// duration and the crossings. At 44100 samples a second, 20 crossings in 441 sounding samples give
// 1000 Hz, a stop burst.
MagSwipeReader::Tone MagSwipeReader::classify(const std::int16_t* samples, std::size_t frames,
                                              double sampleRate) {
    std::size_t sounding = 0;
    std::size_t crossings = 0;
    int lastSign = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const int sign = samples[i] > 0 ? 1 : samples[i] < 0 ? -1 : 0;
        if (sign == 0) continue;
        ++sounding;
        if (lastSign != 0 && sign != lastSign) ++crossings;
        lastSign = sign;
    }
    if (sounding < 32) return Tone::None;
    const double hz = static_cast<double>(crossings) * sampleRate / (2.0 * static_cast<double>(sounding));
    // Frequencies below 300 Hz, and from 2000 up to 3000, match no band and become Other.
    if (hz >= 3000) return Tone::Swipe;
    if (hz >= 300 && hz < 750) return Tone::Ksn;
    if (hz >= 750 && hz < 2000) return Tone::StopBurst;
    return Tone::Other;
}

// Called with the mutex held, so it returns the samples to play and leaves speaking to onHeard().
// Other and None change neither the counters nor the power.
std::vector<std::int16_t> MagSwipeReader::toneStarted(Tone tone) {
    std::vector<std::int16_t> answer;
    switch (tone) {
        case Tone::Swipe:
            ++swipeTones_;
            powered_ = true;
            break;
        case Tone::Ksn:
            ++ksnTones_;
            powered_ = false;
            if (ksnAnswer_) {
                // The delay is silence in front of the answer: 0.5 s at 44100 samples a second is
                // 22050 zeros.
                answer.assign(static_cast<std::size_t>(ksnAnswerDelay_ * options_.sampleRate), 0);
                const auto signal = render(*ksnAnswer_);
                answer.insert(answer.end(), signal.begin(), signal.end());
            }
            break;
        case Tone::StopBurst:
            ++stopBursts_;
            powered_ = false;
            break;
        default:
            break;
    }
    return answer;
}

void MagSwipeReader::endOfSound(std::vector<std::int16_t>& answer) {
    if (!block_.empty()) {
        // The tail of a stretch belongs to its tone; a stretch too short for a block is judged alone.
        Tone tone = current_;
        if (tone == Tone::None) {
            tone = classify(block_.data(), block_.size(), options_.sampleRate);
            if (tone != Tone::None) {
                auto more = toneStarted(tone);
                answer.insert(answer.end(), more.begin(), more.end());
            }
        }
        framesOf_[static_cast<int>(tone)] += block_.size();
        block_.clear();
    }
    // Forgetting the tone makes the same tone count as a new one when it returns after the
    // silence.
    current_ = Tone::None;
}

// Blocks, the quiet run and the current tone carry over between calls, so a tone may be split
// across buffers at any point.
void MagSwipeReader::onHeard(const std::int16_t* left, std::size_t frames) {
    std::vector<std::int16_t> answer;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames; ++i) {
            if (left[i] == 0) {
                // Equality makes the end of a sound run once per silence, however long it lasts.
                // Shorter runs of zeros, such as those at a zero crossing, neither end the sound
                // nor enter any frame count.
                if (++quiet_ == kQuiet) endOfSound(answer);
                if (quiet_ >= kQuiet) ++framesOf_[static_cast<int>(Tone::None)];
                continue;
            }
            quiet_ = 0;
            block_.push_back(left[i]);
            if (block_.size() < kBlock) continue;
            const Tone tone = classify(block_.data(), block_.size(), options_.sampleRate);
            // Only a change of tone counts as a start, so one that lasts for many blocks is
            // counted and answered once.
            if (tone != current_) {
                auto more = toneStarted(tone);
                answer.insert(answer.end(), more.begin(), more.end());
                current_ = tone;
            }
            framesOf_[static_cast<int>(tone)] += block_.size();
            block_.clear();
        }
    }
    // One call may gather several answers; they are spoken together, in order, after the lock is
    // released.
    if (!answer.empty()) speak(answer);
}

}  // namespace sim
