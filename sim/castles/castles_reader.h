#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/byte_stream_device.h"
#include "sim/devices/emulator_catalog.h"

namespace sim {

// An emulated Castles MP200 card reader. Frames both ways are two length bytes (big-endian, counting
// the payload and the check byte), the payload and the exclusive-or of the payload. It answers each
// command frame with one frame: a card read for the start command, the second card action for the
// finish commands, its identity for the device-information command, and two status bytes (00 00 for
// success) or data for the clock, screen, file and key commands. Frames with a wrong check byte are
// counted and not answered. Tests set answers, hold an answer back in two pieces, spoil a check byte
// and inject raw bytes.
class CastlesReader : public FramedDevice {
  public:
    struct Identity {
        std::string vendor = "CASTLES";        // 8 bytes, NUL padded
        std::string product = "MP200";         // 16 bytes
        std::string serial = "MP200-0000001";  // 16 bytes
        std::string hardware = "HW 1.2";       // 8 bytes
        std::string software = "FW 5.0.3";     // 8 bytes
        std::uint8_t state = 0x01;             // 00 initial mode, otherwise normal
        std::uint8_t battery = 100;
    };

    static vplatform::accessory::AccessoryInfo defaultInfo(std::string serialNumber = "MP200-0000001");
    explicit CastlesReader(vplatform::accessory::AccessoryInfo info = defaultInfo());

    void setIdentity(Identity identity);
    // The payload answering the start command (6A); by default a chip card read (answer 42).
    void setStartAnswer(Bytes payload);
    // The payload answering a finish command (6B, 6C, 70); by default the card approves (answer 42).
    void setFinishAnswer(Bytes payload);
    // Replaces the built-in answer to a command code; an empty payload means no answer at all.
    void setAnswer(std::uint8_t command, Bytes payload);
    // The card read carries the amount the reader was started with (9F02 of the start command), as a
    // reader reports what it charged, instead of the amount in the start answer.
    void setReadsStartAmount(bool on);
    // The start answer waits for presentCard(); a cancel meanwhile ends the card dialogue.
    void setWaitForCard(bool wait);
    void presentCard();
    // The next answer goes out in two pieces: `firstPiece` bytes now, the rest on releaseHeld().
    void holdNextAnswerAfter(std::size_t firstPiece);
    void releaseHeld();
    std::size_t heldBytes() const;
    // The next answer carries a wrong check byte.
    void spoilNextCheck();
    // Bytes straight to the host.
    void sendRaw(Bytes bytes) { send(std::move(bytes)); }

    void putFile(const std::string& name, Bytes contents);
    std::optional<Bytes> file(const std::string& name) const;

    // Payloads of the command frames heard, in order; frames with a wrong check byte are left out.
    std::vector<Bytes> receivedCommands() const;
    std::size_t badFrames() const;
    // The fourteen digits of the last set-clock command.
    std::optional<std::string> clock() const;
    // Names of the screens shown, in order, without their NUL.
    std::vector<std::string> shownImages() const;

    // A frame as the reader sends it.
    static Bytes frame(const Bytes& payload);
    // One item with a one-byte length.
    static Bytes tlv(std::initializer_list<std::uint8_t> tag, const Bytes& value);
    static Bytes defaultStartAnswer();
    static Bytes defaultFinishAnswer();
    // The device-information payload of an identity.
    static Bytes identityPayload(const Identity& identity);

  protected:
    void onFrame(const Bytes& frame) override;
    void onDiscarded(const Bytes& bytes) override;
    void onDisconnected() override;

  private:
    std::optional<Bytes> answerTo(const Bytes& payload);  // with mutex_ held
    void deliver(const Bytes& payload);                   // with mutex_ held

    mutable std::mutex mutex_;
    Identity identity_;
    Bytes startAnswer_;
    Bytes finishAnswer_;
    std::map<std::uint8_t, Bytes> answers_;
    bool readsStartAmount_ = false;
    bool waitForCard_ = false;
    bool cardAwaited_ = false;
    std::optional<std::size_t> holdAfter_;
    Bytes held_;
    bool spoilNext_ = false;
    std::map<std::string, Bytes> files_;
    std::string selected_;
    bool selectedForWriting_ = false;
    Bytes writing_;
    std::vector<Bytes> commands_;
    std::size_t badFrames_ = 0;
    std::optional<std::string> clock_;
    std::vector<std::string> images_;
};

// Offers the reader as `vendamo-cli sim castles`.
void addCastlesEmulatorToCatalog(EmulatorCatalog& catalog = EmulatorCatalog::shared());

}  // namespace sim
