#pragma once

// A Kespa reader with old OroSwipe firmware on the emulated audio jack. It hears the phone's
// old-format commands through a KespaAudioReader and answers in the old frames at the rates of that
// family (it listens at 3000 bit/s and speaks at 4000), written from the line format alone:
//
//   phone to reader:  command ID, status (bit 0 resend), length (2 bytes, big-endian), data, CRC-8,
//                     one filler byte; an acknowledgement is F1, the acknowledged ID, a status, CRC-8;
//   reader to phone:  command ID, resend byte, length, data, CRC-8; its acknowledgement is F1, ID,
//                     status, CRC-8. Answers 0x27 and 0x43 end their data with the special check
//                     byte, and so does the data an APDU answer (0x79) carries in its numbered blocks.
//
// It answers from a script (device information, KSN, card, EMV steps) and can inject faults.
// Threads: it hears on the audio pump thread; the script and the faults may be set from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/kespa_audio/kespa_audio_reader.h"

namespace sim {

class OroSwipeOldReader final : public std::enable_shared_from_this<OroSwipeOldReader> {
  public:
    using Bytes = vplatform::Bytes;

    static constexpr double kListenRate = 3000;
    static constexpr double kAnswerRate = 4000;

    enum class Fault {
        None,
        NoAnswer,      // the command is heard but never answered
        Duplicate,     // the answer is spoken twice
        BadCheckByte,  // the answer's special check byte is wrong
        UnknownId,     // the answer carries an ID the protocol does not know
    };

    struct HostFrame {
        std::uint8_t id = 0;
        std::uint8_t status = 0;
        Bytes data;
    };

    struct EmvScript {
        bool requestAmount = true;
        std::vector<std::string> applications{"VISA CREDIT", "MASTERCARD"};
        std::string onlineTlv = "5A0847617390010101109F02060000000012349F2701809F2608A1B2C3D4E5F60718";
        std::string batchTlv = "9F2701409F3602001C";
        std::uint8_t resultCode = 0x00;  // approved
    };

    // The options a KespaAudioReader needs to hear this reader's phone side.
    static KespaAudioReaderOptions jackOptions();
    // Answers the commands `jack` hears from now on (it takes the jack's responder).
    static std::shared_ptr<OroSwipeOldReader> attach(std::shared_ptr<KespaAudioReader> jack);

    // ---- Script -------------------------------------------------------------------------------------
    void setDeviceInfo(Bytes payload);
    void setKsn(Bytes payload);
    void setEmvScript(EmvScript script);
    // Answers the current protocol's initialisation (0x50) in the old format, as such a reader does.
    void setAnswersInitialisation(bool answers);
    // A chip card goes in while a card check is pending (check-card result 0x01).
    void insertCard();
    // A chip card is in already: the next card check is acknowledged and answered with the card at once,
    // the two frames back to back.
    void presentCard();
    // The next answer to `commandId` carries `fault`; NoAnswer holds until cleared with None.
    void setFault(std::uint8_t commandId, Fault fault);
    // Speaks a frame of its own (an unscripted report or a crafted answer).
    void speakFrame(std::uint8_t id, const Bytes& data, std::uint8_t resendByte = 0);

    // ---- What the phone sent ------------------------------------------------------------------------
    std::vector<HostFrame> heardFrames() const;
    std::vector<std::uint8_t> heardCommandIds() const;  // commands only, acknowledgements left out
    std::size_t countHeard(std::uint8_t commandId) const;

    // ---- Line format (the reader's side, independent of the SDK) -----------------------------------
    static std::optional<HostFrame> parseHostFrame(const Bytes& heard);
    static Bytes answerFrame(std::uint8_t id, const Bytes& data, std::uint8_t resendByte = 0);
    static Bytes ackFrame(std::uint8_t id, std::uint8_t status);
    // The two CRC-16 seeds of the special check byte: a setting the reader shares with the phone (the
    // phone's defaults here); a test hands in the phone's current ones.
    void setSpecialCheckSeeds(std::uint16_t seed1, std::uint16_t seed2);
    static std::uint8_t specialCheckByte(const Bytes& block, std::uint16_t seed1, std::uint16_t seed2);
    static std::uint8_t crc8(const Bytes& bytes);

  private:
    explicit OroSwipeOldReader(std::weak_ptr<KespaAudioReader> jack) : jack_(std::move(jack)) {}
    std::optional<Bytes> hear(const Bytes& heard);
    void answer(const HostFrame& frame);
    void say(const Bytes& frame);
    void sayAll(const std::vector<Bytes>& frames);
    std::vector<Bytes> emvAfterAmount();
    Fault takeFault(std::uint8_t id);

    std::weak_ptr<KespaAudioReader> jack_;
    mutable std::mutex mutex_;  // guards everything below
    Bytes deviceInfo_;
    Bytes ksn_;
    EmvScript emv_;
    bool answersInit_ = true;
    std::uint16_t seed1_ = 0xFFFF;
    std::uint16_t seed2_ = 0x1D0F;
    bool checkPending_ = false;
    bool cardPresent_ = false;
    std::map<std::uint8_t, Fault> faults_;
    std::vector<HostFrame> heard_;
};

}  // namespace sim
