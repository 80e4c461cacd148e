#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "platform/core/value.h"
#include "sim/devices/audio_jack_device.h"

namespace sim {

struct KespaAudioReaderOptions {
    // Bit rate of the phone's commands: 11025 is the symbol coder, anything else Manchester.
    double listenBitRate = 11025;
    // Bit rate of the answers, Manchester.
    double answerBitRate = 7350;
    double amplitude = 1.0;  // scale of the answer on the microphone line
    int noise = 0;           // peak of the white noise laid under and around an answer
    std::uint32_t seed = 1;
    int preambleBytes = 16;  // zero bytes before the sync byte 0x01
    int trailingBytes = 1;   // zero bytes after the frame, so the phone can decide the last bits
};

// An audio-jack card reader: it decodes each command the phone plays (the bytes after the sync
// byte, trailing filler included), and answers when its responder gives a frame, rendering the
// frame itself as Manchester code behind a preamble and sync byte. Both sides are written from the
// line format, never with the SDK's generator or decoder, so that a fault they share cannot pass.
class KespaAudioReader final : public AudioJackDevice {
  public:
    using Bytes = vplatform::Bytes;
    using Responder = std::function<std::optional<Bytes>(const Bytes& heard)>;

    explicit KespaAudioReader(KespaAudioReaderOptions options = {});

    void setResponder(Responder responder);
    std::vector<Bytes> heardCommands() const;

    // The samples of one answer as the microphone line carries them (before amplitude and noise).
    static std::vector<std::int16_t> renderAnswer(const Bytes& frame, const KespaAudioReaderOptions& options);
    // The bytes after the sync in one burst of played samples (one channel): the first sync for the
    // symbol coder; for Manchester the last preamble and sync, as a newer command cuts off the one
    // playing.
    static Bytes decodeCommand(const std::vector<std::int16_t>& burst, double bitRate);

  protected:
    void onHeard(const std::int16_t* left, std::size_t frames) override;

  private:
    void finishBurst();

    const KespaAudioReaderOptions options_;
    mutable std::mutex mutex_;  // the responder and the heard list; hearing runs on the pumping thread
    Responder responder_;
    std::vector<Bytes> heard_;
    std::vector<std::int16_t> burst_;
    std::size_t quietFrames_ = 0;
    std::mt19937 random_;
};

}  // namespace sim
