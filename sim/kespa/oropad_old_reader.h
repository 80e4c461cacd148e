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
// It answers the unframed Bluetooth start-up bytes with its start-up notice and the initialisation
// with its old-firmware init answer (firmware version inside), acknowledges every command (or
// withholds the acknowledgement on request), answers the ICC power commands (the power-on answer ends
// with the special check byte of the old answers), every print piece and, when told how, command 0x90,
// asks for a receipt and ends printing when told to. With an EMV script it also runs a contact card
// transaction as the host's commands come (see EmvScript).
// It also keeps CA public keys and EMV reports and answers their list, detail, location and report
// requests as BER-TLV in numbered pieces ([total][number][data]):
//
//   list    6E -> 6F  FF8241 { FF8242 { DF824A location, DF824B RID, 9F22 index } ... }
//   detail  64 (DF824A) -> 65  FF8242 { DF824A, DF824B, 9F22, DF824D exponent, DF824E modulus,
//                               DF824F checksum, DF8250 size }; an empty FF8242 when the slot is free
//   find    66 (DF824B, 9F22) -> 67  DF824A, in one frame; empty when no slot holds that key
//   reports 6A -> 6B  FF8240 { DF24 application index, 9F06 AID } ...
//   report  6C (DF24) -> 6D  the report's bytes as stored
// Threads: it hears on the link's thread; the script may be changed from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
    // One stored CA public key; every field hexadecimal text.
    struct Capk {
        std::string location, rid, index, exponent, modulus, checksum, size;
    };
    void setCapks(std::vector<Capk> keys);
    // One EMV report: application index and AID (hexadecimal text) and the report's bytes.
    struct EmvReport {
        std::string index, aid;
        Bytes report;
    };
    void setEmvReports(std::vector<EmvReport> reports);
    // The most data bytes one answer piece carries (after its two header bytes).
    void setAnswerPieceSize(std::size_t bytes);

    // The firmware version of the init answer (default 3.58, which takes every start parameter).
    void setFirmwareVersion(std::uint8_t major, std::uint8_t minor);
    // The answer 0x91 to every later command 0x90 (firmware-update packet, key or session-key
    // injection share that ID); without one, 0x90 is only acknowledged.
    void setOtaAnswer(Bytes answer);

    // ---- A contact card transaction ---------------------------------------------------------------------
    // Each step answers one host command once it is acknowledged:
    //   card check 0x7A  -> "waiting for card" 0x32, and the inserted card 0x7B once one is in;
    //   its cancel 0x7E  -> the acknowledgement alone, which ends the check;
    //   start EMV 0x86   -> the amount request 0x05 (format version below);
    //   amount 0x04      -> the cardholder's confirmation 0x30, then the application list 0x07
    //                       (entry 1 announces the count, one entry a name) when there are two or more,
    //                       else straight on as after the choice;
    //   choice 0x06      -> the PIN request 0x0B, the PIN typed on the keypad 0x33, the online request
    //                       0x0F carrying `onlineTlv`;
    //   online result 0x12 -> a display message 0x21, the batch data 0x15 carrying `batchTlv`, the
    //                       transaction result 0x11 (code and receipt).
    // Numbered answers go as one piece (total 1, number 1).
    struct EmvScript {
        std::uint8_t amountFormatVersion = 0;
        std::vector<std::string> applications{"VISA CREDIT", "MASTERCARD"};
        Bytes onlineTlv;
        std::uint8_t displayAfterOnline = 0x03;  // the reader's "approved" message
        Bytes batchTlv;
        std::uint8_t resultCode = 0x00;  // approved
        Bytes receipt;
    };
    void setEmvScript(EmvScript script);
    // A card goes in: reported at once to a running card check, else to the next one.
    void insertCard();
    // A card is swiped during the running card check: its result (code 4) carries `trackPacket`, the
    // magnetic-stripe packet the reader builds. False, and nothing sent, when no check is running.
    bool swipeCard(const Bytes& trackPacket);
    // A magnetic-stripe card as the reader reads it.
    struct SwipedCard {
        std::string pan = "4761739001010119";
        std::string expiry = "2512";  // YYMM
        std::string serviceCode = "101";
        std::string ksn = "FFFF9876543210E00003";
    };
    // The reader's packet of `card` in its compact form: 65, 00, three unused bytes, the length
    // (2 bytes, big-endian), the enciphered block, CRC-8 over all before it. The block is one-byte
    // tags with one-byte lengths (01 PAN length and its first six and last four digits in BCD, 05
    // expiry YYMM, 07 service code, 08 KSN, 0A track 2 enciphered on its own), zero padding, its
    // CRC-8, all Triple-DES CBC with a zero IV under `trackKeyHex`, the key the reader shares with
    // the phone.
    static Bytes swipePacket(const SwipedCard& card, const std::string& trackKeyHex);
    // From now on every card check is answered at once with `trackPacket` swiped, after "waiting for
    // card": the cardholder of a reader served to another process. nullopt: checks wait for
    // swipeCard() or insertCard().
    void swipeCardWhenAsked(std::optional<Bytes> trackPacket);
    // A card check is running: heard, answered "waiting for card" and not yet ended.
    bool waitsForCard() const;
    // The device information 0x09 answers 0x08 (with the host's start byte alone) with from now on:
    // [0] unused, [1] track support, [2-3] hardware, [4-5] boot loader, [6-7] main processor
    // versions, [8] USB, [9] charging, [10-11] battery reading, [12-13] product ID, [14-16]
    // coprocessor version, then five length-prefixed fields (PIN KSN, EMV KSN, track KSN, unused,
    // TLV). Without one, 0x08 is only acknowledged.
    void setDeviceInfo(Bytes payload);
    // Such information as the firmware sends it: tracks 1-3, hardware 2.1, boot loader 1.3, main
    // processor 3.58, no USB, not charging, a battery reading of 3.9 V, product ID 0x0203,
    // coprocessor 1.0.4, then its PIN, EMV and track KSNs.
    static Bytes typicalDeviceInfo();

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
    // The answers of the EMV script to `frame` (none without a script).
    std::vector<Bytes> scriptedAnswersTo(const HostFrame& frame, const std::optional<Bytes>& token);
    // An answer frame, enciphered and marked inside a session.
    static Bytes answerFrame(const std::optional<Bytes>& token, std::uint8_t id, const Bytes& data);
    void sayRaw(const Bytes& bytes);
    // The answer to a key or report request, before it is cut into pieces; nullopt for other commands.
    std::optional<Bytes> capkAnswerTo(const HostFrame& frame) const;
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
    std::vector<Capk> capks_;
    std::vector<EmvReport> reports_;
    std::size_t pieceSize_ = 200;
    std::vector<HostFrame> heard_;
    std::uint8_t firmwareMajor_ = 3;
    std::uint8_t firmwareMinor_ = 58;
    std::optional<Bytes> otaAnswer_;
    std::optional<Bytes> deviceInfo_;
    std::optional<EmvScript> script_;
    bool cardIn_ = false;
    bool checkPending_ = false;
    std::optional<Bytes> swipeWhenAsked_;
};

}  // namespace sim
