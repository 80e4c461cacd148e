/*
 * Emulates a PIN pad that exchanges STX/ETX/LRC framed text messages with a host and receives
 * files in binary packets. The cutter given to FramedDevice asks packetLength() whether a file
 * load is under way; each whole frame then reaches onFrame(), which hands packets to packet() and
 * checks and acknowledges text before message() sees it. In a card dialogue the pad does the
 * asking: request() keeps the last question in pending_, message() matches the host's answer to
 * it, and hostAnswer() picks the next question from the card's settings. The public calls and the
 * framing callbacks share this state under mutex_; inner steps such as message(), request() and
 * packet() take no lock and rely on their caller holding it.
 */
#include "sim/posmate/posmate_device.h"

#include <algorithm>

#include "platform/accessory/accessory_protocols.h"

namespace sim {

namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr char kFs = '\x1C';
constexpr char kUs = '\x1F';
// The most data one packet carries. A packet with less than this ends the load.
constexpr std::size_t kPacketData = 1024;
// Not a possible packet length, so packetLength() can use it to tell the cutter to drop one byte.
constexpr std::size_t kFirstPacketMarker = static_cast<std::size_t>(-1);

// Gives -1 for a position past the end as well as for a non-digit, so optional fields can be
// tested without a length check first.
int digitAt(const std::string& text, std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1;
}

}  // namespace

vplatform::accessory::AccessoryInfo PosMateDevice::defaultInfo(std::string name) {
    vplatform::accessory::AccessoryInfo info;
    info.name = std::move(name);
    info.manufacturer = "Spire";
    info.modelNumber = "PosMate";
    info.serialNumber = "12345678";
    info.firmwareRevision = "3.1.7";
    info.hardwareRevision = "1";
    info.protocolStrings = {vplatform::accessory::kProtocolThyron};
    return info;
}

// Text frames end at ETX plus one LRC byte. During a file load the cutter goes by length instead,
// because binary data may contain the ETX value anywhere.
PosMateDevice::PosMateDevice(vplatform::accessory::AccessoryInfo info)
    : FramedDevice(
          std::move(info),
          [this, frames = delimitedFrames(kStx, kEtx, 1)](const Bytes& buffered) -> FrameCut {
              const std::size_t length = packetLength(buffered);
              if (length == 0) return frames(buffered);
              // The host's ACK of the load-file response comes before the first packet's STX.
              if (length == kFirstPacketMarker) return {FrameCut::Kind::Discard, 1};
              // The packet is not complete yet, so nothing is cut and the bytes stay buffered.
              if (buffered.size() < length) return {};
              return {FrameCut::Kind::Frame, length};
          },
          "sim.posmate"),
      card_(chipCard()) {}

// Keys are upper-case hex tag names and must match what valuesFor() cuts from the host's text
// exactly. A tag left out here is answered as "00".
PosMateDevice::Card PosMateDevice::chipCard() {
    Card card;
    card.tagValues = {
        {"D7", std::string("0A1B2C3D4E5F") + kUs + "FFFF9876543210E00001"},
        {"D8", "40"},
        {"5A", "5413330000000011"},
        {"5F34", "01"},
        {"9F34", "410302"},
        {"9F26", "1122334455667788"},
        {"9F27", "80"},
        {"9F06", "A0000000041010"},
        {"50", "MASTERCARD"},
        {"9F12", "MC DEBIT"},
        {"9F11", "01"},
        {"8A", "3030"},
        {"9F02", "000000001000"},
    };
    return card;
}

// Only these four values differ from chipCard(); the cryptogram, amount and the rest are shared,
// so a change there shows up here too.
PosMateDevice::Card PosMateDevice::visaChipCard() {
    Card card = chipCard();
    card.tagValues["5A"] = "4761739001010010";
    card.tagValues["9F06"] = "A0000000031010";
    card.tagValues["50"] = "VISA CREDIT";
    card.tagValues["9F12"] = "VISA CREDIT";
    return card;
}

// The secure form has three fields parted by kUs, with the middle digits of the card number
// masked. The other form is plain track 2 text, from ';' to '?' and one character after it.
PosMateDevice::Card PosMateDevice::swipedCard(bool secure) {
    Card card;
    card.kind = Card::Kind::Swipe;
    card.swipeField = secure ? std::string("476173******0010=2512") + kUs + "0A0B0C0D" + kUs + "FFFF01"
                             : std::string(";4761739001010010=25121011234567890?5");
    return card;
}

// Takes effect at once, even in the middle of a dialogue, since hostAnswer() reads the card afresh
// at each step.
void PosMateDevice::setCard(Card card) {
    std::lock_guard lock(mutex_);
    card_ = std::move(card);
}

void PosMateDevice::setSecureMode(bool secure) {
    std::lock_guard lock(mutex_);
    secure_ = secure;
}

void PosMateDevice::setInformation(std::string serial, std::string version, int status) {
    std::lock_guard lock(mutex_);
    serial_ = std::move(serial);
    version_ = std::move(version);
    informationStatus_ = status;
}

// Result 2 makes packet() store the file; any other value is only reported to the host. A CRC
// failure overrides this with 6.
void PosMateDevice::setFinalLoadResult(int result) {
    std::lock_guard lock(mutex_);
    finalLoadResult_ = result;
}

// Lets `after` good frames through, then refuses `count`. With count 2 and after 1, the first
// frame is handled, the second and third get a NAK and the fourth is handled. Ignored frames,
// frames with a wrong LRC and file packets do not count.
void PosMateDevice::nakNextFrames(int count, int after) {
    std::lock_guard lock(mutex_);
    nakFrames_ = count;
    nakAfter_ = after;
}

// Ignored frames get neither ACK nor NAK and their LRC is not checked, but framesHeard() still
// counts them.
void PosMateDevice::ignoreNextFrames(int count) {
    std::lock_guard lock(mutex_);
    ignoreFrames_ = count;
}

// Stays set after it fires, so it applies to every later answer with this identifier too.
void PosMateDevice::hangUpAfterAnswer(int identifier) {
    std::lock_guard lock(mutex_);
    hangUpAfter_ = identifier;
}

// Works once, and only on an answer to the pending request. An answer with status 2 does not
// trigger it, because that only asks for tag values.
void PosMateDevice::hangUpInsteadOfAcknowledging(int identifier) {
    std::lock_guard lock(mutex_);
    hangUpUnacknowledged_ = identifier;
}

// Works once: the matching answer gets "1310" in place of the next step, which ends the dialogue.
void PosMateDevice::standByAfterAnswer(int identifier) {
    std::lock_guard lock(mutex_);
    standByAfter_ = identifier;
}

// Counts packets over all loads since the device was made, not within one file, as packets_ is not
// cleared between loads.
void PosMateDevice::hangUpOnPacket(std::size_t count) {
    std::lock_guard lock(mutex_);
    hangUpOnPacket_ = count;
}

// Lets a test send a request out of turn. It replaces the pending one, so an answer to the earlier
// request is no longer matched.
void PosMateDevice::sendRequest(const std::string& text) {
    std::lock_guard lock(mutex_);
    request(text);
}

std::vector<std::string> PosMateDevice::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}
std::vector<std::uint8_t> PosMateDevice::controlBytes() const {
    std::lock_guard lock(mutex_);
    return controls_;
}
std::size_t PosMateDevice::badFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}
std::size_t PosMateDevice::framesHeard() const {
    std::lock_guard lock(mutex_);
    return framesHeard_;
}
std::vector<std::string> PosMateDevice::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}
// Searches from the newest answer backwards, so repeated identifiers give the latest. Only answers
// to the pad's own requests are kept here, not the host's commands.
std::optional<std::string> PosMateDevice::lastAnswer(int identifier) const {
    std::lock_guard lock(mutex_);
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
        if (digitAt(*it, 0) * 10 + digitAt(*it, 1) == identifier) return *it;
    return std::nullopt;
}
std::map<std::string, Bytes> PosMateDevice::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}
std::vector<PosMateDevice::Packet> PosMateDevice::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

// Starts from ETX because the check covers the text and ETX but not STX. For "1410" the characters
// XOR to 0x04, and with 0x03 the result is 0x07.
std::uint8_t PosMateDevice::lrc(const std::string& text) {
    std::uint8_t x = kEtx;
    for (const unsigned char c : text) x ^= c;
    return x;
}

Bytes PosMateDevice::frame(const std::string& text) {
    Bytes out{kStx};
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(kEtx);
    out.push_back(lrc(text));
    return out;
}

// The common reflected CRC-32, bit by bit. The subtraction gives an all-ones mask when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch. No data gives 0.
std::uint32_t PosMateDevice::crc32(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Gives 0 outside a load, the marker for a stray byte, or the full size of the next packet. A file
// of 1500 bytes comes as 5 + 1024 + 4 = 1033 bytes and then 476 + 4 = 480. A file of 2048 bytes
// needs a third packet of just 4 CRC bytes, because only a short packet ends the load.
std::size_t PosMateDevice::packetLength(const Bytes& buffered) const {
    std::lock_guard lock(mutex_);
    if (!receiving_) return 0;
    // Only the first packet opens with STX, so stray bytes can be told apart only there; in later
    // packets the first byte is already data.
    if (firstPacket_ && !buffered.empty() && buffered[0] != kStx) return kFirstPacketMarker;
    // The min keeps the unsigned subtraction from wrapping round if more data has come than was
    // announced.
    const std::size_t remaining = fileLength_ - std::min<std::size_t>(fileLength_, fileData_.size());
    const std::size_t data = std::min(remaining, kPacketData);
    return (firstPacket_ ? 5 : 0) + data + 4;
}

// Control bytes stand outside frames and so arrive here. They are recorded for controlBytes() and
// nothing more: a NAK does not make the pad send its last frame again.
void PosMateDevice::onDiscarded(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    for (const auto b : bytes)
        if (b == kAck || b == kNak || b == 0x04) controls_.push_back(b);
}

void PosMateDevice::onFrame(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    // This has to come first, since a packet has no ETX or LRC and would fail the checks below.
    if (receiving_) {
        packet(bytes);
        return;
    }
    ++framesHeard_;
    if (ignoreFrames_ > 0) {
        --ignoreFrames_;
        return;
    }
    const std::string text(bytes.begin() + 1, bytes.end() - 2);
    if (bytes.back() != lrc(text)) {
        ++badFrames_;
        send({kNak});
        return;
    }
    if (nakFrames_ > 0 && nakAfter_ > 0) {
        --nakAfter_;
    } else if (nakFrames_ > 0) {
        --nakFrames_;
        send({kNak});
        return;
    }
    const int id = digitAt(text, 0) * 10 + digitAt(text, 1);
    // The first three characters are the identifier and the sequence digit, so this matches the
    // answer to the pending request. The answer is recorded but no ACK goes out, which leaves the
    // host unsure whether it arrived.
    if (hangUpUnacknowledged_ && *hangUpUnacknowledged_ == id && !pending_.empty() &&
        text.compare(0, 3, pending_, 0, 3) == 0 && digitAt(text, 3) != 2) {
        hangUpUnacknowledged_.reset();
        pending_.clear();
        messages_.push_back(text);
        answers_.push_back(text);
        hangUp();
        return;
    }
    // The ACK goes out before message() runs, so the host sees it ahead of any frame sent in
    // reply.
    send({kAck});
    // A repeat of the last message (the pad's ACK was lost) is acknowledged and not acted on again.
    if (!messages_.empty() && messages_.back() == text && text.compare(0, 2, "62") != 0 &&
        pending_.rfind("57", 0) != 0)
        return;
    // Repeats that still get here are "62", which starts a new load each time, and an answer sent
    // again while a "57" request is pending, which is just what that request waits for.
    messages_.push_back(text);
    message(text);
}

void PosMateDevice::message(const std::string& text) {
    const int id = digitAt(text, 0) * 10 + digitAt(text, 1);
    // After an unexpected message the host repeats its previous answer, which the dialogue takes.
    const bool afterUnexpected = pending_.rfind("57", 0) == 0;
    // An answer echoes the identifier and sequence digit of the request, so "461..." is answered
    // by "461...". Text that does not match is treated as a new command below, and the pending
    // request stays open.
    if (!pending_.empty() && (text.compare(0, 3, pending_, 0, 3) == 0 || afterUnexpected)) {
        answers_.push_back(text);
        if (standByAfter_ && *standByAfter_ == id && digitAt(text, 3) != 2) {
            standByAfter_.reset();
            pending_.clear();
            send(frame("1310"));
            return;
        }
        // hostAnswer() runs before the link drops, so the host may still receive the pad's next
        // request.
        const bool hang = hangUpAfter_ && *hangUpAfter_ == id;
        hostAnswer(text);
        if (hang) hangUp();
        return;
    }
    switch (id) {
        case 12:
            send(frame(std::string("1210") + "TERM" + kFs + (secure_ ? "1" : "0")));
            return;
        case 13:
            send(frame("1310"));
            return;
        case 14:
            send(frame("1410"));
            return;
        case 15:
            // Serial and version follow the status digit with no separator, and only when the
            // status is 0.
            send(frame(informationStatus_ == 0
                           ? "151" + std::to_string(informationStatus_) + serial_ + version_
                           : "151" + std::to_string(informationStatus_)));
            return;
        case 41:
            beginDialogue();
            return;
        case 62: {
            // "621" name FS length FS "4"
            const auto fs1 = text.find(kFs);
            const auto fs2 = fs1 == std::string::npos ? std::string::npos : text.find(kFs, fs1 + 1);
            // Without both separators the message gets its ACK but no response, and no load
            // starts.
            if (fs2 == std::string::npos) return;
            // For "621promo.bin", FS, "1500", FS, "4" the first separator is at index 12, so the
            // name is the nine characters from index 3 and the length is 1500.
            fileName_ = text.substr(3, fs1 - 3);
            fileLength_ = static_cast<std::uint32_t>(std::stoul(text.substr(fs1 + 1, fs2 - fs1 - 1)));
            fileData_.clear();
            firstPacket_ = true;
            crcFailed_ = false;
            // From here on the cutter takes incoming bytes as packets. The data and CRC flag are
            // reset above so that nothing of an earlier load carries over.
            receiving_ = true;
            // One digit that goes from 9 back to 0. It advances for this response and again for
            // the one that ends the load.
            loadSequence_ = (loadSequence_ + 1) % 10;
            send(frame("62" + std::to_string(loadSequence_) + "0"));
            return;
        }
        default:
            return;
    }
}

// Layout: in the first packet STX and a four-byte length, then the data, then a four-byte CRC over
// the data alone. Both numbers have the high byte first.
void PosMateDevice::packet(const Bytes& bytes) {
    Packet p;
    std::size_t at = 0;
    p.first = firstPacket_;
    if (firstPacket_) {
        p.declaredLength = static_cast<std::uint32_t>(bytes[1]) << 24 |
                           static_cast<std::uint32_t>(bytes[2]) << 16 |
                           static_cast<std::uint32_t>(bytes[3]) << 8 | bytes[4];
        at = 5;
    }
    p.dataSize = bytes.size() - at - 4;
    const std::uint8_t* data = bytes.data() + at;
    const std::uint8_t* check = bytes.data() + bytes.size() - 4;
    p.crc = static_cast<std::uint32_t>(check[0]) << 24 | static_cast<std::uint32_t>(check[1]) << 16 |
            static_cast<std::uint32_t>(check[2]) << 8 | check[3];
    p.crcRight = p.crc == crc32(data, p.dataSize);
    // One bad packet fails the whole load, but only the final response says so. The packet is
    // still acknowledged and its data kept, because packetLength() works out the next size from
    // the bytes received.
    crcFailed_ = crcFailed_ || !p.crcRight;
    packets_.push_back(p);
    fileData_.insert(fileData_.end(), data, data + p.dataSize);
    const bool last = p.dataSize < kPacketData;
    firstPacket_ = false;
    // The packet is already recorded and counted here, but the host gets no ACK for it.
    if (hangUpOnPacket_ && packets_.size() == *hangUpOnPacket_) {
        receiving_ = false;
        hangUp();
        return;
    }
    send({kAck});
    if (!last) return;
    receiving_ = false;
    const int result = crcFailed_ ? 6 : finalLoadResult_;
    // A file loaded again under the same name replaces the earlier one.
    if (result == 2) files_[fileName_] = fileData_;
    loadSequence_ = (loadSequence_ + 1) % 10;
    send(frame("62" + std::to_string(loadSequence_) + std::to_string(result)));
}

// ---- the card dialogue ----

void PosMateDevice::request(const std::string& text) {
    // Only one request can be open at a time; a new one overwrites the last.
    pending_ = text;
    send(frame(text));
}

void PosMateDevice::beginDialogue() {
    // Runs from 1 to 9 and then back to 1, so it is never 0.
    statusSequence_ = (statusSequence_ % 9) + 1;
    if (card_.kind == Card::Kind::Swipe) {
        request("49" + std::to_string(statusSequence_) + "A7");
        return;
    }
    request("49" + std::to_string(statusSequence_) + "A1");
}

// Each name takes four characters: a two-byte tag, or a one-byte tag padded with "00". A first
// byte whose low five bits are all set has a second byte. So "9F345A00" reads as 9F34 and 5A, and
// chipCard() answers "410302", FS, "5413330000000011".
std::string PosMateDevice::valuesFor(const std::string& tagNames) const {
    std::string out;
    bool firstValue = true;
    for (std::size_t i = 0; i + 1 < tagNames.size();) {
        const int high = std::stoi(tagNames.substr(i, 2), nullptr, 16);
        std::string name;
        if ((high & 0x1F) == 0x1F) {
            name = tagNames.substr(i, 4);
            i += 4;
        } else {
            name = tagNames.substr(i, 2);
            i += 4;  // the name and its "00"
        }
        // A flag instead of a test for empty output, because an empty first value still needs a
        // separator after it.
        if (!firstValue) out += kFs;
        firstValue = false;
        const auto found = card_.tagValues.find(name);
        out += found == card_.tagValues.end() ? std::string("00") : found->second;
    }
    return out;
}

// Picks the next step. A chip card normally goes 49, 42, 46, 47 and perhaps 54; a swiped one goes
// 49, 53, 52 and then 45 or 54 if the host asks. A branch that sends no request ends the dialogue.
void PosMateDevice::hostAnswer(const std::string& text) {
    const std::string asked = pending_;
    // Cleared before the switch, because request() sets it again; clearing it later would lose the
    // new request.
    pending_.clear();
    const int id = digitAt(text, 0) * 10 + digitAt(text, 1);
    const int seq = digitAt(text, 2);
    const int status = digitAt(text, 3);
    const std::string aid = "A0000000041010";
    if (status == 3 && id != 47 && id != 54) {
        request("4810" + std::string("0"));
        return;
    }
    switch (id) {
        case 49:
            if (card_.kind == Card::Kind::Swipe) {
                request("531" + std::string("476173******0010"));
            } else {
                request("421" + aid);
            }
            return;
        case 42:
            if (card_.unexpectedMessage) {
                // Cleared so that it happens once: the host's repeated "42" answer comes back to
                // this case and goes on with the dialogue.
                card_.unexpectedMessage = false;
                request("571");
                return;
            }
            // An offline approval goes straight to "47", leaving out the "46" exchange with the
            // host.
            if (card_.offlineApproval) {
                request("471" + aid + kFs + "04" + std::to_string(card_.cardChecks) + kFs + "0");
                return;
            }
            {
                std::string go = "461" + aid + kFs + "0";
                // The two extra fields go by position, so both are added when either is set. With
                // only a PIN the gratuity is sent as "0" to hold its place.
                if (!card_.gratuity.empty() || !card_.onlinePin.empty())
                    go += kFs + (card_.gratuity.empty() ? "0" : card_.gratuity) + kFs + card_.onlinePin;
                request(go);
            }
            return;
        case 46:
            // Status 2 asks for tag values, and the reply is a new request with the next sequence
            // digit. "46129F34" leads to "462410302", after which the host may ask again.
            if (status == 2) {
                request("46" + std::to_string(seq + 1) + valuesFor(text.substr(4)));
                return;
            }
            {
                // "46" seq "0" online-indicator [result digit, response code] FS ...
                const bool approved = digitAt(text, 5) == 1 && text.compare(6, 2, "00") == 0;
                // Result digit 3 with more text after the response code sends the dialogue to the
                // referral step, "45", before any final result.
                if (text.size() > 8 && digitAt(text, 5) == 3) {
                    request("451" + std::string("0") + card_.referralAuthCode + kFs +
                            std::to_string(card_.referralOutcome));
                    return;
                }
                // The final result is 0 only if the host approved with code "00" and the card
                // agrees; a card set to refuse turns an approval into 1.
                const int result = approved && card_.approvesAfterOnline ? 0 : 1;
                request("471" + aid + kFs + std::to_string(result) + "0" + std::to_string(card_.cardChecks) +
                        kFs + "0");
            }
            return;
        case 45: {
            // A swiped card has no "47" step: outcome 1 leads to the signature question and any
            // other outcome ends the dialogue.
            if (card_.kind == Card::Kind::Swipe) {
                if (card_.referralOutcome == 1) request("541" + std::to_string(card_.signatureVerdict));
                return;
            }
            // After a referral the chip card reports 2 or 3, where the path without one reports 0
            // or 1.
            const int result = card_.referralOutcome == 1 ? 2 : 3;
            request("471" + aid + kFs + std::to_string(result) + "0" + std::to_string(card_.cardChecks) +
                    kFs + "0");
            return;
        }
        case 47:
            if (status == 2) {
                request("47" + std::to_string(seq + 1) + valuesFor(text.substr(4)));
                return;
            }
            // A '1' after the status digit asks for the signature verdict; otherwise the dialogue
            // is over.
            if (text.size() > 4 && text[4] == '1') request("541" + std::to_string(card_.signatureVerdict));
            return;
        case 53: {
            std::string swipe = "521" + std::string(card_.fallback ? "1" : "0") + card_.swipeField;
            if (!card_.gratuity.empty()) swipe += kFs + card_.gratuity;
            request(swipe);
            return;
        }
        // The character after the status digit decides: '4' leads to the referral, '5' to the
        // signature, and anything else ends the dialogue.
        case 52:
            if (text.size() > 4 && text[4] == '4')
                request("451" + std::string("0") + card_.referralAuthCode + kFs +
                        std::to_string(card_.referralOutcome));
            else if (text.size() > 4 && text[4] == '5')
                request("541" + std::to_string(card_.signatureVerdict));
            return;
        default:
            (void)asked;
            return;
    }
}

// The catalogue gets a factory, not a device, so each use of the entry starts with a fresh pad and
// the default chip card.
void addPosMateEmulatorToCatalog(EmulatorCatalog& catalog) {
    catalog.add({"posmate", "Spire PosMate / Thyron PIN pad answering STX/ETX/LRC framed messages",
                 [] { return std::make_shared<PosMateDevice>(); }});
}

}  // namespace sim
