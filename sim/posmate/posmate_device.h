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

// An emulated PosMate / Thyron PIN pad. Messages travel as ASCII text between STX and ETX, followed
// by the XOR of the text and the ETX; every frame is answered with ACK (06) or NAK (15). A message is
// a two-digit identifier, a one-digit sequence number and fields separated by FS (1C). The host opens
// with Level2 initialisation (12) or start process (41); after 41 the pad leads the card dialogue
// with its own requests (status 49, chip data 42, go online 46, complete 47, swipe 53/52, referral
// 45, signature 54), each waiting for the host's answer with the same identifier and sequence
// number. Maintenance: standby (13), information (15), restart (14) and file download (62), whose
// content arrives as raw packets (02 and a four-byte length on the first, 1024 data bytes at most,
// then the data's CRC-32, big-endian) that the pad acknowledges and checks.
class PosMateDevice : public FramedDevice {
  public:
    struct Card {
        enum class Kind { Chip, Swipe };
        Kind kind = Kind::Chip;
        bool offlineApproval = false;     // the card approves without going online
        bool approvesAfterOnline = true;  // with an issuer approval (result 1, code 00)
        int cardChecks = 0;               // 1: the card asks for a signature check
        int signatureVerdict = 1;         // the merchant's verdict on the pad (54)
        int referralOutcome = 1;          // 45: 1 approved
        std::string referralAuthCode = "REF123";
        std::string gratuity;    // sent with 46 (or 52) when set
        std::string onlinePin;   // PIN block US key serial number, with 46
        std::string swipeField;  // the card-data field of 52 (text as the pad reads it)
        bool fallback = false;
        // In place of its go-online request the pad sends a message the host does not expect (57) once.
        bool unexpectedMessage = false;
        std::map<std::string, std::string> tagValues;  // by tag name ("9F26"); missing: "00"
    };

    static vplatform::accessory::AccessoryInfo defaultInfo(std::string name = "PosMate-EMU");
    explicit PosMateDevice(vplatform::accessory::AccessoryInfo info = defaultInfo());

    // A Mastercard (541333******0011) and a Visa card (476173******0010), each with its chip.
    static Card chipCard();
    static Card visaChipCard();
    static Card swipedCard(bool secure);
    void setCard(Card card);
    void setSecureMode(bool secure);  // the flag of the Level2 initialisation answer
    void setInformation(std::string serial, std::string version, int status = 0);
    // The result digit of the load-file response after the last packet (2 stored; 6 bad CRC ...).
    void setFinalLoadResult(int result);
    // `count` frames from the host, after the next `after` ones, are answered with NAK (or, silent,
    // with nothing).
    void nakNextFrames(int count, int after = 0);
    void ignoreNextFrames(int count);
    // After answering the identifier, the pad drops the link.
    void hangUpAfterAnswer(int identifier);
    // The host's answer to the identifier is taken but never acknowledged: the pad drops the link in
    // place of its ACK, so the host is left waiting for it. An answer that asks for more card data
    // (status 2) does not count.
    void hangUpInsteadOfAcknowledging(int identifier);
    // After the host's answer to the identifier, the pad leaves the card dialogue and sends a standby
    // answer (13) in place of its next request. An answer that asks for more card data (status 2)
    // does not count.
    void standByAfterAnswer(int identifier);
    // The pad drops the link on receiving the `count`-th file packet, without acknowledging it.
    void hangUpOnPacket(std::size_t count);
    // Sends a request of its own (text without frame characters).
    void sendRequest(const std::string& text);
    void sendRaw(Bytes bytes) { send(std::move(bytes)); }

    // What the host sent: valid message texts in order, control bytes, frames with a bad LRC.
    std::vector<std::string> messages() const;
    std::vector<std::uint8_t> controlBytes() const;
    std::size_t badFrames() const;
    // Every frame heard from the host, ignored ones included.
    std::size_t framesHeard() const;
    // The host's answers to the pad's requests, in order.
    std::vector<std::string> answers() const;
    std::optional<std::string> lastAnswer(int identifier) const;
    // Files stored (by name on the pad), and the data size and CRC-32 of every packet received.
    std::map<std::string, Bytes> files() const;
    struct Packet {
        std::size_t dataSize = 0;
        std::uint32_t crc = 0;
        bool crcRight = false;
        bool first = false;
        std::uint32_t declaredLength = 0;
    };
    std::vector<Packet> packets() const;

    // A frame as the pad sends it, its LRC and the common CRC-32 (written here from the definitions).
    static Bytes frame(const std::string& text);
    static std::uint8_t lrc(const std::string& text);
    static std::uint32_t crc32(const std::uint8_t* bytes, std::size_t length);

  protected:
    void onFrame(const Bytes& frame) override;
    void onDiscarded(const Bytes& bytes) override;

  private:
    // With mutex_ held.
    void message(const std::string& text);
    void hostAnswer(const std::string& text);
    void request(const std::string& text);
    void beginDialogue();
    void packet(const Bytes& bytes);
    std::string valuesFor(const std::string& tagNames) const;
    std::size_t packetLength(const Bytes& buffered) const;

    mutable std::mutex mutex_;
    Card card_;
    bool secure_ = false;
    std::string serial_ = "12345678";
    std::string version_ = "3.1.7";
    int informationStatus_ = 0;
    int finalLoadResult_ = 2;
    int nakFrames_ = 0;
    int nakAfter_ = 0;
    int ignoreFrames_ = 0;
    std::optional<int> hangUpAfter_;
    std::optional<int> hangUpUnacknowledged_;
    std::optional<int> standByAfter_;
    std::optional<std::size_t> hangUpOnPacket_;
    std::vector<std::string> messages_;
    std::vector<std::uint8_t> controls_;
    std::size_t badFrames_ = 0;
    std::size_t framesHeard_ = 0;
    std::vector<std::string> answers_;
    std::map<std::string, Bytes> files_;
    std::vector<Packet> packets_;
    // The dialogue: the request last sent, waiting for its answer.
    std::string pending_;
    int statusSequence_ = 0;
    int loadSequence_ = 0;
    // A file being received: its name, declared length, bytes so far.
    bool receiving_ = false;
    std::string fileName_;
    std::uint32_t fileLength_ = 0;
    Bytes fileData_;
    bool firstPacket_ = true;
    bool crcFailed_ = false;
};

// Offers the pad as `vendamo-cli sim posmate`.
void addPosMateEmulatorToCatalog(EmulatorCatalog& catalog = EmulatorCatalog::shared());

}  // namespace sim
