#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/byte_stream_device.h"

namespace sim {

// An emulated Orvik PIN-entry device speaking MPI frames (NAD PCB LEN payload LRC) over an accessory
// link. It answers commands from a table with defaults for the common ones, serves and takes files in
// chunks, keeps a system log, sends unsolicited card and key events, and chains answers longer than
// one frame. Tests look at what it heard and can inject raw bytes.
class OrvikDevice : public ByteStreamDevice {
  public:
    struct Answer {
        Bytes body;
        std::uint8_t sw1 = 0x90;
        std::uint8_t sw2 = 0x00;
        // Events (bodies of unsolicited frames, status 90 00) the device sends when the command comes,
        // before its answer, as a reader reports a card it found while running the command.
        std::vector<Bytes> eventsBefore = {};
        // An event sent between the first and the second frame of the answer, when it is chained.
        std::optional<Bytes> eventBetweenFrames = std::nullopt;
        // The node address the answer carries instead of the command's (a second node on the link).
        std::optional<std::uint8_t> fromNode = std::nullopt;
        // The answer waits until a command with this CLA and INS comes (a transaction waits for the
        // card until an abort ends it); it is sent first, then that command's own answer.
        std::optional<std::uint16_t> heldUntil = std::nullopt;
    };

    // How the device answers as a Tillora PIN pad: its software, files, device information, P2PE
    // state and clock. Answers are templates (tag, length, items); on connection the pad announces
    // itself ready with a status message.
    struct PinPadProfile {
        std::vector<std::pair<std::string, std::string>> software{{"M000-MPI", "1-45"}, {"M000-OS", "3-10"}};
        std::vector<std::pair<std::string, std::string>> configurationFiles{{"emv.cfg", "1-4"},
                                                                            {"ctls.cfg", "2-0"}};
        std::vector<std::pair<std::string, std::string>> deviceInformation{{"Hardware", "R850-A1"},
                                                                           {"Contactless", "1-2"}};
        std::map<std::string, Bytes> fileHashes;  // MD5 answered to a select with P1 80
        std::uint8_t p2peStatus = 0x07;
        long clockOffsetSeconds = 0;  // the pad's clock against the wall clock in use
        bool announceReady = true;
    };

    static vplatform::accessory::AccessoryInfo defaultInfo(std::string serialNumber = "ORV-0001");
    explicit OrvikDevice(vplatform::accessory::AccessoryInfo info = defaultInfo());

    // Answers for a command: by its CLA and INS (any P1, P2), or by all four header bytes, which wins.
    void setAnswer(std::uint16_t claIns, Answer answer);
    void setExactAnswer(std::uint32_t header, Answer answer);
    // One answer for the next command of this CLA and INS only; queued answers are used in order
    // and before any standing one (a card's templates to the transaction commands).
    void pushAnswer(std::uint16_t claIns, Answer answer);
    // The command gets no answer at all.
    void setSilent(std::uint16_t claIns);
    void clearAnswers();

    void putFile(const std::string& name, Bytes contents);
    std::optional<Bytes> file(const std::string& name) const;
    // Reads answer with an empty body from this offset on (a faulty device).
    void setEmptyChunksFrom(std::optional<std::size_t> offset);

    // Longest body of one frame; longer answers are sent as chained frames.
    void setMaxFrameBody(std::size_t bytes);

    // Answers as a PIN pad from now on (and announces itself on each connection).
    void usePinPadProfile(PinPadProfile profile);
    // A Visa chip card's answer to a transaction command: the template `kind` (E3 approved, E4 go
    // online) of the card's data, its cardholder verification `cvm` (01 offline PIN, 02 online PIN).
    static Answer visaChipCard(std::uint32_t kind, std::uint8_t cvm);
    // A cardholder with a Visa chip card stands at the pad: the card goes in whenever the pad shows a
    // prompt to insert one, asks to go online at the start of the transaction and approves what the
    // issuer approved.
    void presentChipCardWhenPrompted();
    // Sets the pad's clock as a set-clock command does: offset from the wall clock in use.
    long clockOffsetSeconds() const;

    void sendUnsolicited(const Bytes& body, std::uint8_t sw1 = 0x90, std::uint8_t sw2 = 0x00);
    // The cardholder at the pad, as card-status (E1 { 48 .. }) and key (E1 { DFA205 .. }) events. As a
    // PIN pad the device answers a card-status query (D0 60) with such an event, not a response.
    void insertChipCard();
    void removeCard();
    void pressKey(std::uint8_t code);  // 0D enter, 1B cancel
    // A swipe: the encrypted track 2, its key serial number and the masked track 2 in clear text.
    void swipeCard(const Bytes& encryptedTrack2, const Bytes& keySerialNumber,
                   const std::string& maskedTrack2);
    // The text of every display command heard, in order (the contactless prompt's symbols kept).
    std::vector<std::string> shownTexts() const;
    void sendRaw(Bytes bytes) { send(std::move(bytes)); }

    // Whole command frames heard, in order (raw file bytes after a stream command are not frames).
    std::vector<Bytes> receivedCommands() const;
    // The Le of every read-binary command, in order.
    std::vector<std::size_t> readLengths() const;
    std::size_t badFrames() const;

    // Frames as the device sends them.
    static Bytes frame(std::uint8_t nad, std::uint8_t pcb, const Bytes& payload);
    static std::vector<Bytes> responseFrames(std::uint8_t nad, bool unsolicited, const Bytes& body,
                                             std::uint8_t sw1, std::uint8_t sw2, std::size_t maxBody);
    // The frames of an answer to a command from `nad`, with its events where the answer puts them.
    static Bytes answerBytes(std::uint8_t nad, const Answer& answer, std::size_t maxBody);
    // The frames of the answer's events alone.
    static Bytes eventBytes(const Answer& answer, std::size_t maxBody);
    std::size_t maxFrameBody() const;
    // A BER-TLV field with a short-form or long-form length.
    static Bytes tlv(std::uint32_t tag, const Bytes& value);

  protected:
    void onSessionOpened() override;
    void onBytes(const Bytes& bytes) override;
    void onDisconnected() override;

  private:
    std::optional<Answer> answerFor(const Bytes& command);  // with mutex_ held
    std::optional<Answer> builtInAnswer(const Bytes& command);
    std::optional<Answer> pinPadAnswer(const Bytes& command, const Bytes& data);  // with mutex_ held
    void reply(std::uint8_t nad, const Answer& answer);

    mutable std::mutex mutex_;
    std::map<std::uint16_t, Answer> byInstruction_;
    std::map<std::uint32_t, Answer> byHeader_;
    std::vector<std::uint16_t> silent_;
    std::map<std::uint16_t, std::deque<Answer>> queued_;
    std::map<std::string, Bytes> files_;
    std::string selected_;
    std::optional<std::size_t> emptyFrom_;
    std::size_t maxBody_ = 250;
    std::vector<Bytes> commands_;
    std::vector<std::size_t> readLengths_;
    std::size_t badFrames_ = 0;
    Bytes clock_{0x24, 0x06, 0x15, 0x21, 0x45, 0x30};
    std::optional<PinPadProfile> pinPad_;
    Bytes cardStatus_{0x00, 0x00};  // what a card-status query reports: no card, or a chip card in
    bool cardAtPrompt_ = false;     // presentChipCardWhenPrompted()

    // On the device's queue only.
    Bytes buffer_;
    std::size_t rawExpected_ = 0;  // file bytes still to come after a stream command
    Bytes rawReceived_;
    std::uint8_t rawNad_ = 1;
    Answer rawAnswer_;
    std::optional<std::pair<std::uint8_t, Answer>> held_;  // an answer waiting for its release
};

}  // namespace sim
