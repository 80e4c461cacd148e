#pragma once

// A Kespa reader with old OroPad firmware, answering on the emulated classic-Bluetooth accessory, the
// BLE peripheral or the audio jack. Written from the wire format alone:
//
//   both ways:  command ID, status (bit 0 resend, bit 6 0x40 enciphered), length (2 bytes,
//               big-endian), data, CRC-8; an acknowledgement is F1, the acknowledged ID, a status,
//               CRC-8. Bluetooth frames are wrapped AA ... BB with CC before any AA, BB or CC inside;
//               audio frames come behind a preamble and sync byte, with a trailing filler byte.
//   enciphered: the data is DES-CBC (zero IV) under the 8-byte session token, over the plain data,
//               its CRC-8 and PKCS#7 padding.
//
// With a session token set, its answers are enciphered and marked (acknowledgements stay plain).
// It acknowledges every command (or withholds the acknowledgement on request), answers the ICC
// power commands (the power-on answer ends with the special check byte of the old answers) and every
// print piece, asks for a receipt and ends printing when told to.
// Threads: it hears on the link's thread; the script may be changed from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/runtime/clock.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace sim {

class OroPadOldReader final : public std::enable_shared_from_this<OroPadOldReader> {
  public:
    using Bytes = vplatform::Bytes;

    struct HostFrame {
        std::uint8_t id = 0;
        std::uint8_t status = 0;  // 0 for an acknowledgement, which has none
        Bytes data;               // deciphered when the frame was marked
        Bytes wireData;           // as it came
        bool enciphered = false;  // the 0x40 mark was set
        bool decipheredOk = true;
        vplatform::TimePoint at{};  // when the reader heard it
    };

    static std::shared_ptr<OroPadOldReader> attach(std::shared_ptr<KespaBtReader> accessory);
    static std::shared_ptr<OroPadOldReader> attach(std::shared_ptr<KespaBleReader> peripheral);
    static std::shared_ptr<OroPadOldReader> attach(std::shared_ptr<KespaAudioReader> jack);

    // ---- Script -------------------------------------------------------------------------------------
    void setSessionToken(std::optional<Bytes> token);
    // Commands of this ID (any when nullopt) are heard but never acknowledged or answered.
    void withholdAcknowledgements(std::optional<std::uint8_t> commandId);
    void clearWithheld();
    // The status the acknowledgement of `commandId` carries (0x00 accepted by default).
    void setAckStatus(std::uint8_t commandId, std::uint8_t status);
    // Answer of the ICC power-on: KSN (10 bytes) and ATR.
    void setPowerOnAnswer(Bytes ksn, Bytes atr);
    // The CRC-16 seeds of the check byte that ends an ICC power-on answer: a setting the reader shares
    // with the phone; a test hands in the phone's current ones.
    void setSpecialCheckSeeds(std::uint16_t seed1, std::uint16_t seed2);

    // ---- The reader speaking first ---------------------------------------------------------------------
    void requestReceipt(std::uint8_t receiptNumber, bool reprint);
    void requestAmount(std::uint8_t formatVersion);
    void endPrinting();
    void sendFrame(std::uint8_t id, const Bytes& data, std::uint8_t resendByte = 0);
    // The frame marked 0x40 with its data enciphered under the session token set by the script.
    void sendEncipheredFrame(std::uint8_t id, const Bytes& data);
    // The data, its CRC-8 and PKCS#7 padding, DES-CBC with a zero IV under `token`.
    static Bytes encipher(const Bytes& token, const Bytes& data);

    // ---- What the host sent ----------------------------------------------------------------------------
    std::vector<HostFrame> heardFrames() const;
    std::vector<HostFrame> heardCommands() const;  // acknowledgements left out
    std::size_t countHeard(std::uint8_t commandId) const;

    // ---- Line format -------------------------------------------------------------------------------------
    static std::uint8_t crc8(vplatform::ByteView bytes);
    static Bytes frame(std::uint8_t id, const Bytes& data, std::uint8_t status = 0);
    static Bytes ackFrame(std::uint8_t id, std::uint8_t status);
    static Bytes stuff(const Bytes& frame);
    // One frame read from its bytes (unwrapped, filler after the CRC ignored).
    static std::optional<HostFrame> parse(const Bytes& frame, const std::optional<Bytes>& sessionToken);

  private:
    enum class Link { Classic, LowEnergy, Audio };
    explicit OroPadOldReader(Link link) : link_(link) {}
    void hearStuffed(const Bytes& chunk);
    void hearFrame(const Bytes& frame);
    std::vector<Bytes> answersTo(const HostFrame& frame);
    void say(const std::vector<Bytes>& frames);

    const Link link_;
    std::weak_ptr<KespaBtReader> accessory_;
    std::weak_ptr<KespaBleReader> peripheral_;
    std::weak_ptr<KespaAudioReader> jack_;

    mutable std::mutex mutex_;  // guards everything below
    Bytes pending_;             // a stuffed frame not yet closed
    std::optional<Bytes> sessionToken_;
    bool withholdAll_ = false;
    std::set<std::uint8_t> withheld_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> ackStatus_;
    std::uint16_t seed1_ = 0xFFFF;
    std::uint16_t seed2_ = 0x1D0F;
    Bytes ksn_ = Bytes(10, 0x11);
    Bytes atr_{0x3B, 0x02, 0x14, 0x50};
    std::vector<HostFrame> heard_;
};

}  // namespace sim
