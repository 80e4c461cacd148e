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

// An emulated BluePad 50 PIN pad. Frames both ways are NAD 01, a flags byte (bit 7 marks an event the
// pad sends on its own), then host to pad CLA INS P1 P2, a two-byte data length and the data, pad to
// host two status bytes (90 00, or 9F and a device error number), a two-byte length and BER-TLV data;
// each ends with the CRC-16/XMODEM of everything before it, high byte first. The pad answers every
// command frame with one frame: its information, clock, key status and card status in an E1
// template, a card dialogue as E2 (go online) then E3 (approved) or E4 (declined) templates, and an
// empty success for the rest. Frames with a bad CRC are counted and not answered. Tests put a card
// in, swipe, press keys, set device errors, make it hang up after a command and inject raw bytes.
class Bluepad50Device : public FramedDevice {
  public:
    // Instruction bytes (CLA << 8 | INS) of the commands tests refer to.
    enum Instruction : std::uint16_t {
        kStartTransaction = 0xD0D0,
        kContinueTransaction = 0xD0D1,
        kStartContactless = 0xD0D3,
        kAbort = 0xD0DF,
        kRestart = 0xD100,
        kGetInformation = 0xD101,
        kDisplayText = 0xD102,
        kDateTime = 0xD103,  // no data: get; with data: set
        kCardStatus = 0xD104,
        kKeyboardStatus = 0xD105,
        kRetrieveNumber = 0xD106,
        kSetLanguage = 0xD107,
        kKeyStatus = 0xD2D0,
        kSelectFile = 0x00A4,
        kWriteFile = 0x00D6,
        kEndFileLoad = 0x00D7,
    };

    struct Identity {
        Bytes firmware{1, 0, 0};
        Bytes paymentApplication{2, 1, 7};
        std::string name = "BP50 EMU";
        std::uint32_t serial = 12345;
        std::uint8_t environment = 0;  // 0 test, 1 live
        bool contactless = false;
        // Version bytes the pad reports for other file identifiers ("c3" .. "c7", "d3").
        std::map<std::string, Bytes> fileVersions;
    };

    // The card the cardholder presents: its tags in the online-request template, and whether the
    // card approves once the issuer has (E3) or declines (E4).
    struct Card {
        std::vector<std::pair<std::uint32_t, Bytes>> tags;
        std::uint8_t cvmFlags = 0x00;
        bool approvesAfterOnline = true;
        bool approvesOffline = false;  // when the issuer's answer never came (no issuer data)
    };

    static vplatform::accessory::AccessoryInfo defaultInfo(std::string name = "DBP0-EMU");
    explicit Bluepad50Device(vplatform::accessory::AccessoryInfo info = defaultInfo());

    void setIdentity(Identity identity);
    // The pad's clock runs this far from the host's wall clock.
    void setClockOffset(std::chrono::seconds offset);
    void setKeyStatus(std::uint8_t status);
    void setCard(Card card);
    // A Mastercard (541333******0011) and a Visa card (476173******0010), each with its chip.
    static Card chipCard();
    static Card visaChipCard();
    // The number the cardholder keys in at a RetrieveNumber command (minor units).
    void setEnteredNumber(std::uint32_t number);
    // The command answers with 9F and this device error number.
    void setError(std::uint16_t instruction, std::uint8_t deviceError);
    void clearError(std::uint16_t instruction);
    // The command gets no answer: the card dialogue waits for an event.
    void setSilent(std::uint16_t instruction, bool silent);
    // After answering the command the pad drops the link.
    void hangUpAfter(std::uint16_t instruction);

    // A cardholder with the Visa chip card stands at the pad: when the host asks whether a card is in
    // and none is, the card goes in (an event right after the answer).
    void presentChipCardWhenAsked();

    // Events the pad reports on its own.
    void insertChipCard();
    void insertNonChipCard();
    void removeCard();
    // A magnetic stripe read: encrypted track 2, its key serial number, the masked track 2 (ASCII).
    void swipe(const Bytes& encryptedTrack2, const Bytes& ksn, const std::string& maskedTrack2);
    void pressKey(std::uint8_t key);
    void reportProgress(std::uint8_t step);
    void sendRaw(Bytes bytes) { send(std::move(bytes)); }

    // Command frames heard, whole, in order; the instruction of each.
    std::vector<Bytes> receivedCommands() const;
    std::vector<std::uint16_t> instructions() const;
    std::size_t badFrames() const;
    // The lines of every DisplayText command, in order, each joined with "|".
    std::vector<std::string> shownTexts() const;
    std::optional<Bytes> lastSetClock() const;
    // Data of the files written, by identifier.
    std::map<std::uint8_t, Bytes> files() const;
    // The issuer data of the last ContinueTransaction (its 8A value), as hex.
    std::optional<std::string> lastResponseCode() const;
    // The items of each start command's E0 template (amount, date, time, type, the terminal's 5F2A
    // currency and 9F1A country codes), by tag, in the order the commands came.
    std::vector<std::map<std::uint32_t, Bytes>> startTemplates() const;

    // A frame as the pad sends it.
    static Bytes frame(bool unsolicited, std::uint8_t sw1, std::uint8_t sw2, const Bytes& data);
    static std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);
    static Bytes tlv(std::uint32_t tag, const Bytes& value);

  protected:
    void onFrame(const Bytes& frame) override;
    void onDiscarded(const Bytes& bytes) override;

  private:
    struct Reply {
        Bytes data;
        std::uint8_t sw1 = 0x90;
        std::uint8_t sw2 = 0x00;
    };
    std::optional<Reply> answer(std::uint16_t instruction, const Bytes& data);  // with mutex_ held
    void event(const Bytes& e1Content);
    Bytes information() const;
    Bytes clock() const;
    Bytes dialogueTemplate(std::uint8_t tag) const;

    mutable std::mutex mutex_;
    Identity identity_;
    std::chrono::seconds clockOffset_{0};
    std::uint8_t keyStatus_ = 0x04;
    Card card_;
    std::uint8_t cardStatus_ = 0;
    bool cardWhenAsked_ = false;  // presentChipCardWhenAsked()
    std::uint32_t enteredNumber_ = 0;
    std::map<std::uint16_t, std::uint8_t> errors_;
    std::map<std::uint16_t, bool> silent_;
    std::optional<std::uint16_t> hangUpAfter_;
    std::vector<Bytes> commands_;
    std::vector<std::uint16_t> instructions_;
    std::size_t badFrames_ = 0;
    std::vector<std::string> texts_;
    std::optional<Bytes> setClock_;
    std::map<std::uint8_t, Bytes> files_;
    std::uint8_t selected_ = 0;
    std::optional<std::string> responseCode_;
    std::vector<std::map<std::uint32_t, Bytes>> startTemplates_;
};

// Offers the pad as `vendamo-cli sim bluepad50`.
void addBluepad50EmulatorToCatalog(EmulatorCatalog& catalog = EmulatorCatalog::shared());

}  // namespace sim
