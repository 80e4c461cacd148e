/*
 * Simulates a PIN pad on the far side of an accessory link: it checks framed commands, records
 * them and sends back framed replies built from settings that a test can change. A complete frame
 * enters at onFrame(), which verifies the CRC, applies any configured error or silence and
 * otherwise lets answer() build the reply. Card, key and progress actions go out as unsolicited
 * frames through event(). Settings and records share mutex_, which is released before anything is
 * sent.
 */
#include "sim/bluepad50/bluepad50_device.h"

#include <ctime>

#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/clock.h"

namespace sim {

namespace {

constexpr std::size_t kHeader = 8;  // NAD, flags, CLA, INS, P1, P2, two length bytes

// Packs a number from 0 to 99 into two decimal digits: 26 gives 2 << 4 | 6, which is 0x26.
std::uint8_t bcd(int value) { return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10)); }

// Items of one BER-TLV level: tag (as its bytes read big-endian) and value.
std::vector<std::pair<std::uint32_t, Bytes>> items(const Bytes& data, std::size_t from, std::size_t to) {
    // Reading stops at the first item that is cut short; the complete items before it are still
    // returned.
    std::vector<std::pair<std::uint32_t, Bytes>> out;
    std::size_t i = from;
    while (i < to) {
        std::uint32_t tag = data[i++];
        // Five set low bits mean that the tag goes on, and each further byte with its top bit set
        // announces another. 9F 02 is thus read as 0x9F02, while 95 stands alone.
        if ((tag & 0x1F) == 0x1F) {
            while (i < to) {
                const std::uint8_t b = data[i++];
                tag = tag << 8 | b;
                if (!(b & 0x80)) break;
            }
        }
        if (i >= to) break;
        std::size_t length = data[i++];
        // With the top bit set, the low bits count the length bytes that follow: 82 01 00 means
        // 256. Without it the byte is the length itself.
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            length = 0;
            for (std::size_t k = 0; k < count && i < to; ++k) length = length << 8 | data[i++];
        }
        if (i + length > to) break;
        out.emplace_back(tag, Bytes(data.begin() + static_cast<std::ptrdiff_t>(i),
                                    data.begin() + static_cast<std::ptrdiff_t>(i + length)));
        i += length;
    }
    return out;
}

// The items of a command's data field: E0, a BER length and the items.
std::vector<std::pair<std::uint32_t, Bytes>> templateItems(const Bytes& data) {
    if (data.size() <= 2 || data[0] != 0xE0) return {};
    // The items start after one, two or three length bytes. The length itself is not used: they
    // are read up to the end of the data.
    std::size_t start = 2;
    if (data[1] == 0x81) start = 3;
    if (data[1] == 0x82) start = 4;
    return items(data, start, data.size());
}

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace

vplatform::accessory::AccessoryInfo Bluepad50Device::defaultInfo(std::string name) {
    vplatform::accessory::AccessoryInfo info;
    info.name = std::move(name);
    info.manufacturer = "Datecs";
    info.modelNumber = "BluePad-50";
    info.serialNumber = "12345";
    info.firmwareRevision = "1.0.0";
    info.hardwareRevision = "1";
    info.protocolStrings = {vplatform::accessory::kProtocolBluepad};
    return info;
}

// The numbers fit the command layout that onFrame() expects: six bytes, a two-byte length, the
// data and two CRC bytes.
Bluepad50Device::Bluepad50Device(vplatform::accessory::AccessoryInfo info)
    : FramedDevice(std::move(info), lengthPrefixedFrames(6, 2, true, 2), "sim.bluepad50"),
      card_(chipCard()) {}

Bluepad50Device::Card Bluepad50Device::chipCard() {
    Card card;
    card.tags = {
        {0x9F02, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00}},
        {0x9F26, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {0x9F27, {0x80}},
        {0x9F10, {0x06, 0x01, 0x0A, 0x03, 0xA0, 0x00, 0x00}},
        {0x9F37, {0x12, 0x34, 0x56, 0x78}},
        {0x9F36, {0x00, 0x2A}},
        {0x95, {0x00, 0x00, 0x00, 0x80, 0x00}},
        {0x9A, {0x26, 0x12, 0x14}},
        {0x9C, {0x00}},
        {0x5F2A, {0x08, 0x26}},
        {0x82, {0x19, 0x80}},
        {0x9F1A, {0x08, 0x26}},
        {0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10}},
        {0x50, {'M', 'A', 'S', 'T', 'E', 'R', 'C', 'A', 'R', 'D'}},
        {0x5F34, {0x01}},
        {0x9F34, {0x01, 0x00, 0x02}},
        // The masked PAN, the encrypted card data and its key serial number.
        {0xC6, {'5', '4', '1', '3', '3', '3', '*', '*', '*', '*', '*', '*', '0', '0', '1', '1'}},
        {0xC4, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04}},
        {0xC5, {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}},
    };
    return card;
}

Bluepad50Device::Card Bluepad50Device::visaChipCard() {
    Card card = chipCard();
    const std::map<std::uint32_t, Bytes> visa = {
        {0x5F2A, {0x08, 0x40}},
        {0x9F1A, {0x08, 0x40}},
        {0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}},
        {0x50, {'V', 'I', 'S', 'A', ' ', 'C', 'R', 'E', 'D', 'I', 'T'}},
        {0xC6, {'4', '7', '6', '1', '7', '3', '*', '*', '*', '*', '*', '*', '0', '0', '1', '0'}},
    };
    // Only tags that chipCard() already has are replaced; a new tag added to the visa map alone
    // would be ignored.
    for (auto& [tag, value] : card.tags)
        if (const auto it = visa.find(tag); it != visa.end()) value = it->second;
    return card;
}

void Bluepad50Device::setIdentity(Identity identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}
void Bluepad50Device::setClockOffset(std::chrono::seconds offset) {
    // clock() adds the offset to the current time for each reply, so the simulated clock keeps
    // running.
    std::lock_guard lock(mutex_);
    clockOffset_ = offset;
}
void Bluepad50Device::setKeyStatus(std::uint8_t status) {
    std::lock_guard lock(mutex_);
    keyStatus_ = status;
}
void Bluepad50Device::setCard(Card card) {
    std::lock_guard lock(mutex_);
    card_ = std::move(card);
}
void Bluepad50Device::setEnteredNumber(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    enteredNumber_ = number;
}
// The instruction is the CLA and INS bytes joined, CLA first. While the entry exists, the command
// is still recorded but gets status 9F with this byte, and answer() is not run, so it changes
// nothing else.
void Bluepad50Device::setError(std::uint16_t instruction, std::uint8_t deviceError) {
    std::lock_guard lock(mutex_);
    errors_[instruction] = deviceError;
}
void Bluepad50Device::clearError(std::uint16_t instruction) {
    std::lock_guard lock(mutex_);
    errors_.erase(instruction);
}
// A silent command is recorded but gets no reply. An error set for the same instruction takes
// precedence and is sent.
void Bluepad50Device::setSilent(std::uint16_t instruction, bool silent) {
    std::lock_guard lock(mutex_);
    silent_[instruction] = silent;
}
// Works once: onFrame() clears it when the instruction arrives. A second call before that replaces
// the first.
void Bluepad50Device::hangUpAfter(std::uint16_t instruction) {
    std::lock_guard lock(mutex_);
    hangUpAfter_ = instruction;
}

// The card goes in right after a status request has been answered with "no card". onFrame() leaves
// the flag set, so after removeCard() the next status request inserts the card again. The card
// chosen by setCard() is replaced.
void Bluepad50Device::presentChipCardWhenAsked() {
    std::lock_guard lock(mutex_);
    card_ = visaChipCard();
    cardWhenAsked_ = true;
}

void Bluepad50Device::event(const Bytes& e1Content) { send(frame(true, 0x90, 0x00, tlv(0xE1, e1Content))); }

void Bluepad50Device::insertChipCard() {
    {
        // The status changes before the event is sent, so a host that reacts to the event by
        // asking gets the matching value. The inner block frees mutex_ before send() runs.
        std::lock_guard lock(mutex_);
        cardStatus_ = 0x03;
    }
    event(tlv(0xC1, {0x03}));
}

void Bluepad50Device::insertNonChipCard() {
    {
        std::lock_guard lock(mutex_);
        cardStatus_ = 0x01;
    }
    event(tlv(0xC1, {0x01}));
}

void Bluepad50Device::removeCard() {
    {
        std::lock_guard lock(mutex_);
        cardStatus_ = 0;
    }
    // The event carries 04 although the stored status becomes 0; for insertions both use the same
    // byte.
    event(tlv(0xC1, {0x04}));
}

// The parts travel in a single event and cardStatus_ stays as it is. The tags differ from those of
// the card data: here C4 holds the key serial number, while in chipCard() that is C5 and C4 holds
// the encrypted data.
void Bluepad50Device::swipe(const Bytes& encryptedTrack2, const Bytes& ksn, const std::string& maskedTrack2) {
    Bytes content = tlv(0xC1, {0x28});
    for (const auto& part : {tlv(0xC3, encryptedTrack2), tlv(0xC4, ksn),
                             tlv(0xC5, Bytes(maskedTrack2.begin(), maskedTrack2.end()))})
        content.insert(content.end(), part.begin(), part.end());
    event(content);
}

void Bluepad50Device::pressKey(std::uint8_t key) { event(tlv(0xC7, {key})); }
void Bluepad50Device::reportProgress(std::uint8_t step) { event(tlv(0xC8, {step})); }

// Returns a copy made under the lock, so a test can go through it while further commands arrive.
std::vector<Bytes> Bluepad50Device::receivedCommands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}
std::vector<std::uint16_t> Bluepad50Device::instructions() const {
    std::lock_guard lock(mutex_);
    return instructions_;
}
std::size_t Bluepad50Device::badFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}
// One entry per display command, with its lines joined by '|'.
std::vector<std::string> Bluepad50Device::shownTexts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}
std::optional<Bytes> Bluepad50Device::lastSetClock() const {
    std::lock_guard lock(mutex_);
    return setClock_;
}
std::map<std::uint8_t, Bytes> Bluepad50Device::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}
std::optional<std::string> Bluepad50Device::lastResponseCode() const {
    std::lock_guard lock(mutex_);
    return responseCode_;
}

std::vector<std::map<std::uint32_t, Bytes>> Bluepad50Device::startTemplates() const {
    std::lock_guard lock(mutex_);
    return startTemplates_;
}

// Bitwise CRC with polynomial 0x1021, starting at 0 and taking the top bit of each byte first. For
// the single byte 01 the seven leading zero bits leave 0, and the last bit differs from the top of
// the register, so the result is 0x1021.
std::uint16_t Bluepad50Device::crc16(const std::uint8_t* bytes, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool dataBit = (bytes[i] >> bit) & 1;
            const bool top = (crc >> 15) & 1;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top != dataBit) crc ^= 0x1021;
        }
    }
    return crc;
}

Bytes Bluepad50Device::tlv(std::uint32_t tag, const Bytes& value) {
    Bytes out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>(tag >> shift);
        // Skips leading zero bytes but keeps zeros after the first written byte. The last byte is
        // always written, so tag 0 still takes one byte.
        if (b || started || shift == 0) {
            out.push_back(b);
            started = true;
        }
    }
    const std::size_t n = value.size();
    // Uses the shortest length form: 127 is 7F, 200 is 81 C8 and 300 is 82 01 2C. Values must not
    // exceed 65535 bytes, the most that two length bytes can hold.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Replies have a shorter header than commands: the length is in bytes 4 and 5, not 6 and 7. The
// CRC covers header and data and follows high byte first, so a reply without data is 8 bytes long.
Bytes Bluepad50Device::frame(bool unsolicited, std::uint8_t sw1, std::uint8_t sw2, const Bytes& data) {
    Bytes out{
        0x01, static_cast<std::uint8_t>(unsolicited ? 0x80 : 0x00), sw1,
        sw2,  static_cast<std::uint8_t>(data.size() >> 8),          static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    const std::uint16_t crc = crc16(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc));
    return out;
}

void Bluepad50Device::onDiscarded(const Bytes&) {
    std::lock_guard lock(mutex_);
    ++badFrames_;
}

void Bluepad50Device::onFrame(const Bytes& command) {
    bool hangUpNow = false;
    bool cardGoesIn = false;
    std::optional<Reply> reply;
    {
        std::lock_guard lock(mutex_);
        const std::size_t size = command.size();
        // The size is tested first because the other checks index into the frame. The shortest
        // command is 10 bytes: the header and the CRC, with no data between them.
        if (size < kHeader + 2 || command[0] != 0x01 ||
            crc16(command.data(), size - 2) != (command[size - 2] << 8 | command[size - 1])) {
            ++badFrames_;
            return;
        }
        const auto instruction = static_cast<std::uint16_t>(command[2] << 8 | command[3]);
        // Recorded before the reply is chosen, so commands that fail or stay unanswered appear in
        // the lists too.
        commands_.push_back(command);
        instructions_.push_back(instruction);
        const Bytes data(command.begin() + kHeader, command.end() - 2);
        if (const auto e = errors_.find(instruction); e != errors_.end()) {
            reply = Reply{{}, 0x9F, e->second};
        } else if (!silent_[instruction]) {
            // Looking up an instruction with no setting adds a false entry, which means that it is
            // answered.
            reply = answer(instruction, data);
        }
        hangUpNow = hangUpAfter_ == instruction;
        if (hangUpNow) hangUpAfter_.reset();
        // Decided after answer(), so this reply still reports no card and the insertion follows as
        // an event. A silent command has no reply and therefore triggers no insertion.
        cardGoesIn = cardWhenAsked_ && instruction == kCardStatus && cardStatus_ == 0 && reply;
    }
    // Runs outside the block because insertChipCard() locks mutex_ itself. The order matters: the
    // host gets its answer, then the card event, and only then loses the connection.
    if (reply) send(frame(false, reply->sw1, reply->sw2, reply->data));
    if (cardGoesIn) insertChipCard();
    if (hangUpNow) hangUp();
}

// Reads identity_ without locking; onFrame() already holds mutex_ when answer() calls it.
Bytes Bluepad50Device::information() const {
    Bytes content;
    auto add = [&](std::uint32_t tag, const Bytes& value) {
        const Bytes item = tlv(tag, value);
        content.insert(content.end(), item.begin(), item.end());
    };
    add(0xC1, identity_.firmware);
    add(0xC2, identity_.paymentApplication);
    // The keys are tags written as hex text, so "C3" becomes 0xC3. std::stoul throws on a key that
    // does not start with a hex digit.
    for (const auto& [key, version] : identity_.fileVersions) add(std::stoul(key, nullptr, 16), version);
    add(0xC8, Bytes(identity_.name.begin(), identity_.name.end()));
    const std::uint32_t s = identity_.serial;
    // The serial goes out as four bytes, highest first: 12345 becomes 00 00 30 39.
    add(0xC9, {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
               static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
    add(0xCA, {87});
    add(0xCE, {identity_.environment});
    add(0xD2, {static_cast<std::uint8_t>(identity_.contactless ? 1 : 0)});
    return tlv(0xE1, content);
}

Bytes Bluepad50Device::clock() const {
    const auto wall = vplatform::wallClockNow() + clockOffset_;
    const std::time_t t = std::chrono::system_clock::to_time_t(wall);
    std::tm local{};
    localtime_r(&t, &local);
    const int year = local.tm_year + 1900;
    // The year takes two bytes, so 2026 is sent as 20 26. tm_mon counts from 0, hence the added 1.
    Bytes content = tlv(0x9A, {bcd(year / 100), bcd(year % 100), bcd(local.tm_mon + 1), bcd(local.tm_mday)});
    const Bytes time = tlv(0x9F21, {bcd(local.tm_hour), bcd(local.tm_min), bcd(local.tm_sec)});
    content.insert(content.end(), time.begin(), time.end());
    return tlv(0xE1, content);
}

Bytes Bluepad50Device::dialogueTemplate(std::uint8_t tag) const {
    Bytes content;
    // Only replies other than E2 carry the flags, placed ahead of the card's tags.
    if (tag != 0xE2) content = tlv(0xC1, {card_.cvmFlags});
    for (const auto& [t, value] : card_.tags) {
        const Bytes item = tlv(t, value);
        content.insert(content.end(), item.begin(), item.end());
    }
    return tlv(tag, content);
}

// Called with mutex_ held, since it reads and changes the shared settings and records.
// Instructions without a case get an empty reply rather than an error.
std::optional<Bluepad50Device::Reply> Bluepad50Device::answer(std::uint16_t instruction, const Bytes& data) {
    switch (instruction) {
        case kGetInformation:
            return Reply{information()};
        case kDateTime:
            // One instruction both reads and sets the clock: without data it reads, with data it
            // sets. The bytes sent are only stored for lastSetClock(); later readings still follow
            // clockOffset_.
            if (data.empty()) return Reply{clock()};
            setClock_ = data;
            return Reply{};
        case kKeyStatus:
            return Reply{tlv(0xE1, tlv(0xC1, {keyStatus_}))};
        case kCardStatus:
            return Reply{tlv(0xE1, tlv(0xC1, {cardStatus_}))};
        case kRetrieveNumber: {
            const std::uint32_t n = enteredNumber_;
            return Reply{
                tlv(0xE1, tlv(0xC1, {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}))};
        }
        case kDisplayText: {
            std::string shown;
            std::size_t i = 0;
            while (i + 2 <= data.size() && data[i] == 0x00) {
                const std::size_t n = data[i + 1];
                // The count includes the text's closing zero, so n - 1 characters are shown and
                // the whole entry takes n + 4 bytes. "OK" has count 3 and fills 7 bytes. A zero
                // count or an entry that runs past the data ends the loop, and the lines already
                // read are kept.
                if (n == 0 || i + n + 4 > data.size()) break;  // 00, count, text, 00, FF, index
                if (!shown.empty()) shown.push_back('|');
                shown.append(data.begin() + static_cast<std::ptrdiff_t>(i + 2),
                             data.begin() + static_cast<std::ptrdiff_t>(i + 2 + n - 1));
                i += n + 4;
            }
            texts_.push_back(shown);
            return Reply{};
        }
        case kStartTransaction:
        case kStartContactless:
            // Adds an entry even when the command has no items, so the list counts the starts. If
            // a tag repeats, its last value stays.
            startTemplates_.emplace_back();
            for (auto& [tag, value] : templateItems(data)) startTemplates_.back()[tag] = std::move(value);
            return Reply{dialogueTemplate(0xE2)};
        case kContinueTransaction: {
            // The field is E0, a length and the issuer data; the card follows the issuer's 8A.
            std::optional<Bytes> code;
            for (const auto& [tag, value] : templateItems(data))
                if (tag == 0x8A) code = value;
            // The code is stored as hex of its bytes, so the characters 00 are reported as "3030".
            // Without tag 8A the value is cleared, so an earlier transaction's code does not
            // linger.
            responseCode_ = code ? std::optional<std::string>(hex(*code)) : std::nullopt;
            // With an issuer code, approval needs both the characters 00 and the card's consent.
            // With no code, the card's offline setting decides alone.
            const bool approves =
                code ? *code == Bytes{'0', '0'} && card_.approvesAfterOnline : card_.approvesOffline;
            return Reply{dialogueTemplate(approves ? 0xE3 : 0xE4)};
        }
        case kSelectFile:
            selected_ = data.empty() ? 0 : data[0];
            // Selecting empties the file, so the writes that follow build it from the start. A
            // command without data selects file 0.
            files_[selected_].clear();
            return Reply{};
        case kWriteFile:
            // The first data byte is not stored. The rest is appended, so two writes of 101 bytes
            // each leave 200 bytes in the selected file.
            if (!data.empty())
                files_[selected_].insert(files_[selected_].end(), data.begin() + 1, data.end());
            return Reply{};
        default:
            return Reply{};
    }
}

// The catalog receives a factory, so each call of it creates a separate device with its own
// settings and records.
void addBluepad50EmulatorToCatalog(EmulatorCatalog& catalog) {
    catalog.add({"bluepad50", "Datecs BluePad 50 PIN pad answering its CRC-16 framed commands",
                 [] { return std::make_shared<Bluepad50Device>(); }});
}

}  // namespace sim
