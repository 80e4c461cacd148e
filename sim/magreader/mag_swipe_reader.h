#pragma once

// An emulated audio-jack magnetic-stripe reader. It listens to the phone's headphone output: a 5000 Hz
// tone powers it for a swipe, a 500 Hz tone asks for its key serial number (answered after a short
// pause), a 1000 Hz burst switches it off. It answers on the microphone line with Manchester-coded
// packets at 2000 bit/s: a preamble of zero bits, a start bit, then the packet bytes, most
// significant bit first. Packets are laid out here from the reader's wire format, with their own
// CRC-8, and the line can carry noise and short spikes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "sim/devices/audio_jack_device.h"

namespace sim {

using MagBytes = std::vector<std::uint8_t>;

// ---- packets ----

// CRC-8, polynomial x^8 + x^2 + x + 1, initial 0, most significant bit first: bit by bit.
std::uint8_t magCrc8(const std::uint8_t* data, std::size_t count);

struct MagCard {
    std::uint8_t format = 0x36;  // 0x06, 0x08, 0x31, 0x32, 0x36, 0x37, 0x38, 0x45 or 0x52
    std::string pan = "4123450000006789";
    std::string expiry = "2512";  // as the reader reports it: the pair at byte 8, then the one at byte 7
    std::string name = "DOE/JOHN^MR";
    MagBytes ksn = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01};
    int track1Length = 76;
    int track2Length = 37;
    MagBytes tracks;                  // encrypted track bytes; filled with a pattern when empty
    std::string serviceCode = "201";  // format 0x52 only
};

// The packet of a card, CRC included.
MagBytes magCardPacket(const MagCard& card);
// 0x02, the KSN byte count, the KSN (ten bytes in a well-formed packet), CRC.
MagBytes magKsnPacket(const MagBytes& ksn);
// The same packet with its CRC byte flipped.
MagBytes magWithBadCrc(MagBytes packet);

// ---- line signal ----

struct MagSignalOptions {
    double sampleRate = 44100;
    double bitRate = 2000;
    int amplitude = 16000;
    int noise = 0;  // peak of white noise over the whole answer, silence around it included
    std::uint32_t seed = 1;
    int preambleBits = 40;  // zero bits before the start bit
    int trailingZeroBits = 0;
    int leadSilence = 441;  // samples before the preamble
    int tailSilence = 882;  // samples after the last bit
    int spikeEvery = 0;     // samples between spikes inside the bits (0: none)
    int spikeWidth = 1;     // samples of each spike, at the opposite level
};

// The samples of one answer as the microphone line carries them.
std::vector<std::int16_t> renderMagSignal(const MagBytes& packet, const MagSignalOptions& options);

// ---- the reader on the jack ----

class MagSwipeReader final : public AudioJackDevice {
  public:
    enum class Tone { None, Swipe, Ksn, StopBurst, Other };

    explicit MagSwipeReader(MagSignalOptions options = {});

    // The answer to a KSN tone; none: the reader stays silent.
    void setKsnAnswer(std::optional<MagBytes> packet);
    void setKsnAnswerDelay(double seconds);
    // Sends the packet if a swipe tone has powered the reader since it was last switched off.
    bool swipe(const MagBytes& packet);
    // Sends the packet now, powered or not.
    void transmit(const MagBytes& packet);
    // Sends raw samples now.
    void transmitSamples(const std::vector<std::int16_t>& samples) { speak(samples); }

    bool poweredForSwipe() const;
    int swipeTonesHeard() const;
    int ksnTonesHeard() const;
    int stopBurstsHeard() const;
    // Frames of each kind of tone heard so far (for None: silent frames after a stretch of sound).
    std::size_t framesHeard(Tone tone) const;

    // The tone of a stretch of sound, by its rate of sign changes.
    static Tone classify(const std::int16_t* samples, std::size_t frames, double sampleRate);

  protected:
    void onHeard(const std::int16_t* left, std::size_t frames) override;

  private:
    // Sound is judged in blocks of this many frames, carried across cycles, so that a tone is
    // recognised the same way wherever the cycles cut it.
    static constexpr std::size_t kBlock = 256;
    // This many silent frames end a stretch of sound.
    static constexpr std::size_t kQuiet = 32;

    std::vector<std::int16_t> render(const MagBytes& packet);
    // With the lock held: a new tone began; returns what to answer.
    std::vector<std::int16_t> toneStarted(Tone tone);
    void endOfSound(std::vector<std::int16_t>& answer);

    MagSignalOptions options_;
    mutable std::mutex mutex_;
    std::optional<MagBytes> ksnAnswer_;
    double ksnAnswerDelay_ = 0.25;
    Tone current_ = Tone::None;  // of the stretch of sound under way
    std::vector<std::int16_t> block_;
    std::size_t quiet_ = 0;
    bool powered_ = false;
    int swipeTones_ = 0;
    int ksnTones_ = 0;
    int stopBursts_ = 0;
    std::size_t framesOf_[5] = {};
    std::uint32_t renders_ = 0;
};

}  // namespace sim
