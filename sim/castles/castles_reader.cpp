/*
 * Plays a card reader that answers length-prefixed command frames. A frame enters through onFrame,
 * which checks it, records its payload and passes that to answerTo; the answer, if there is one,
 * leaves through deliver, which frames it and can damage it or hold back part of it. Setters
 * script the answers beforehand, and getters show afterwards what the reader received. One mutex
 * guards all this state. A start command may be left unanswered until presentCard, and a file
 * upload needs select, write and close in that order.
 */
#include "sim/castles/castles_reader.h"

#include <algorithm>
#include <optional>

#include "platform/accessory/accessory_protocols.h"
#include "platform/crypto/crypto.h"

namespace sim {

namespace {

// Command codes: the first byte of a payload, on which answerTo switches.
constexpr std::uint8_t kStart = 0x6A;
constexpr std::uint8_t kFinishChip = 0x6B;
constexpr std::uint8_t kFinishSwipe = 0x6C;
constexpr std::uint8_t kFinishContactless = 0x70;
constexpr std::uint8_t kCancel = 0x65;
constexpr std::uint8_t kReset = 0x64;
constexpr std::uint8_t kDisplay = 0x67;
constexpr std::uint8_t kIdle = 0xD0;
constexpr std::uint8_t kDeviceInfo = 0xF2;
constexpr std::uint8_t kSetClock = 0xFA;
constexpr std::uint8_t kGetClock = 0xFB;
constexpr std::uint8_t kKsn = 0xF6;
constexpr std::uint8_t kSelect = 0xA1;
constexpr std::uint8_t kRead = 0xA2;
constexpr std::uint8_t kWrite = 0xA3;
constexpr std::uint8_t kClose = 0xA4;
constexpr std::uint8_t kVerify = 0xA5;
constexpr std::uint8_t kFileHash = 0x84;

// Two-byte answers. kOk also goes in front of the data in the clock, KSN, read and hash answers.
const Bytes kOk{0x00, 0x00};
const Bytes kNotFound{0x6A, 0x82};
const Bytes kWrongData{0x6A, 0x80};
const Bytes kUnknownCommand{0x6D, 0x00};

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes upper-case digits only, two per byte: "5A" gives 5 << 4 | 10, which is 0x5A. An unpaired
// last digit is dropped.
Bytes hexBytes(std::string_view hex) {
    Bytes out;
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    }
    return out;
}

void add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Where the value of the first item tagged 9F02 (the amount) starts among the items of `payload` after
// its first byte (the command or answer code): BER tags, one-byte lengths. Nothing when there is none
// or the items do not parse.
std::optional<std::size_t> amountAt(const Bytes& payload) {
    std::size_t at = 1;
    while (at < payload.size()) {
        const std::size_t tagStart = at;
        // Low five bits all set mean that the tag goes on in further bytes, up to and including
        // the first one with its high bit clear: DF AE 5A is one tag, as AE has the high bit and
        // 5A does not.
        if ((payload[at++] & 0x1F) == 0x1F) {
            while (at < payload.size() && (payload[at] & 0x80)) ++at;
            ++at;
        }
        // Also catches a tag cut short, where the step past its last byte has already left the
        // payload.
        if (at >= payload.size()) return std::nullopt;
        const std::size_t length = payload[at++];
        if (at + length > payload.size()) return std::nullopt;
        // The distance of 3 is two tag bytes and one length byte. In 6A 9F 02 06 ... the tag
        // starts at 1 and the value at 4, so 4 is returned. Demanding a length of 6 is what lets
        // copyAmount move six bytes unchecked.
        if (at - tagStart == 3 && payload[tagStart] == 0x9F && payload[tagStart + 1] == 0x02 && length == 6)
            return at;
        at += length;
    }
    return std::nullopt;
}

// The card read takes the amount of the start command.
void copyAmount(const Bytes& start, Bytes& read) {
    const auto from = amountAt(start);
    const auto to = amountAt(read);
    // Without an amount on both sides the answer stays as it was; an item is overwritten in place,
    // never inserted.
    if (!from || !to) return;
    std::copy_n(start.begin() + static_cast<std::ptrdiff_t>(*from), 6,
                read.begin() + static_cast<std::ptrdiff_t>(*to));
}

// A text in a field of `width` bytes, cut or padded with NUL.
void addField(Bytes& out, const std::string& text, std::size_t width) {
    // A text that fills the width has no NUL after it, so a parser has to go by the width.
    Bytes field(width, 0x00);
    std::copy_n(text.begin(), std::min(width, text.size()), field.begin());
    add(out, field);
}

// The name that follows `from` in a payload, up to its NUL.
std::string nameIn(const Bytes& payload, std::size_t from) {
    std::string name;
    for (std::size_t i = from; i < payload.size() && payload[i] != 0x00; ++i)
        name.push_back(static_cast<char>(payload[i]));
    return name;
}

}  // namespace

vplatform::accessory::AccessoryInfo CastlesReader::defaultInfo(std::string serialNumber) {
    vplatform::accessory::AccessoryInfo info;
    info.name = "Castles MP200";
    info.manufacturer = "Castles Technology";
    info.modelNumber = "MP200";
    info.serialNumber = std::move(serialNumber);
    info.firmwareRevision = "5.0.3";
    info.hardwareRevision = "1.2";
    info.protocolStrings = {vplatform::accessory::kProtocolCastles};
    return info;
}

CastlesReader::CastlesReader(vplatform::accessory::AccessoryInfo info)
    : FramedDevice(std::move(info), lengthPrefixedFrames(0, 2, true, 0), "sim.castles"),
      startAnswer_(defaultStartAnswer()),
      finishAnswer_(defaultFinishAnswer()) {}

// The length is big-endian and counts the payload and the check byte, not itself; the check is the
// XOR of the payload bytes. The payload 00 00 becomes 00 03 00 00 00.
Bytes CastlesReader::frame(const Bytes& payload) {
    const std::size_t length = payload.size() + 1;
    Bytes out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::uint8_t check = 0;
    for (const std::uint8_t b : payload) check ^= b;
    add(out, payload);
    out.push_back(check);
    return out;
}

// The length is a single byte, so a value may have at most 255 bytes.
Bytes CastlesReader::tlv(std::initializer_list<std::uint8_t> tag, const Bytes& value) {
    Bytes out(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    add(out, value);
    return out;
}

// The code byte 0x42 comes first and the items follow, the layout amountAt expects. The amount has
// to remain a six-byte 9F02 item for copyAmount to find it.
Bytes CastlesReader::defaultStartAnswer() {
    Bytes out{0x42};
    add(out, tlv({0x9F, 0x02}, hexBytes("000000001250")));
    add(out, tlv({0x9F, 0x39}, {0x05}));
    add(out, tlv({0x5A}, hexBytes("4761739001010010")));
    // The masked number the reader hands out beside the enciphered card data, hidden digits as F.
    add(out, tlv({0xDF, 0xAE, 0x5A}, hexBytes("476173FFFFFF0010")));
    add(out, tlv({0x5F, 0x24}, hexBytes("251231")));
    add(out, tlv({0x5F, 0x20}, textBytes("CARD/TEST ")));
    add(out, tlv({0x50}, textBytes("VISA CREDIT")));
    add(out, tlv({0x9F, 0x26}, hexBytes("1122334455667788")));
    add(out, tlv({0x9F, 0x27}, {0x80}));
    add(out, tlv({0x95}, hexBytes("0000008000")));
    add(out, tlv({0x9C}, {0x00}));
    add(out, tlv({0xDF, 0xAE, 0x02}, hexBytes("A1B2C3D4E5F60718293A4B5C6D7E8F90")));
    add(out, tlv({0xDF, 0xAE, 0x03}, hexBytes("FFFF9876543210E00001")));
    return out;
}

Bytes CastlesReader::defaultFinishAnswer() {
    Bytes out{0x42};
    add(out, tlv({0x9F, 0x26}, hexBytes("8877665544332211")));
    add(out, tlv({0x9F, 0x27}, {0x40}));
    add(out, tlv({0x8A}, textBytes("00")));
    return out;
}

// Fixed layout of 60 bytes: the code and a zero, 56 bytes of text fields, then the state at offset
// 58 and the battery at 59. A changed width moves everything behind it.
Bytes CastlesReader::identityPayload(const Identity& identity) {
    Bytes out{kDeviceInfo, 0x00};
    addField(out, identity.vendor, 8);
    addField(out, identity.product, 16);
    addField(out, identity.serial, 16);
    addField(out, identity.hardware, 8);
    addField(out, identity.software, 8);
    out.push_back(identity.state);
    out.push_back(identity.battery);
    return out;
}

void CastlesReader::setIdentity(Identity identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

void CastlesReader::setStartAnswer(Bytes payload) {
    std::lock_guard lock(mutex_);
    startAnswer_ = std::move(payload);
}

void CastlesReader::setFinishAnswer(Bytes payload) {
    std::lock_guard lock(mutex_);
    finishAnswer_ = std::move(payload);
}

// Replaces the built-in handling of the command until set again; an empty payload makes the reader
// stay silent.
void CastlesReader::setAnswer(std::uint8_t command, Bytes payload) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(payload);
}

void CastlesReader::setReadsStartAmount(bool on) {
    std::lock_guard lock(mutex_);
    readsStartAmount_ = on;
}

void CastlesReader::setWaitForCard(bool wait) {
    std::lock_guard lock(mutex_);
    waitForCard_ = wait;
}

// Answers a pending start once; without one it does nothing. The start answer is read now, so one
// set since the start command is the one sent.
void CastlesReader::presentCard() {
    std::lock_guard lock(mutex_);
    if (!cardAwaited_) return;
    cardAwaited_ = false;
    deliver(startAnswer_);
}

// Applies to one answer and counts bytes of the whole frame, length prefix included. With 3, the
// frame 00 03 00 00 00 goes out as 00 03 00, and 00 00 waits for releaseHeld.
void CastlesReader::holdNextAnswerAfter(std::size_t firstPiece) {
    std::lock_guard lock(mutex_);
    holdAfter_ = firstPiece;
}

void CastlesReader::releaseHeld() {
    Bytes rest;
    {
        // Swapping empties the store under the lock, so a second call finds nothing to send again;
        // the sending itself happens outside the lock.
        std::lock_guard lock(mutex_);
        rest.swap(held_);
    }
    if (!rest.empty()) send(std::move(rest));
}

std::size_t CastlesReader::heldBytes() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void CastlesReader::spoilNextCheck() {
    std::lock_guard lock(mutex_);
    spoilNext_ = true;
}

void CastlesReader::putFile(const std::string& name, Bytes contents) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(contents);
}

std::optional<Bytes> CastlesReader::file(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

std::vector<Bytes> CastlesReader::receivedCommands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::size_t CastlesReader::badFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}

std::optional<std::string> CastlesReader::clock() const {
    std::lock_guard lock(mutex_);
    return clock_;
}

std::vector<std::string> CastlesReader::shownImages() const {
    std::lock_guard lock(mutex_);
    return images_;
}

void CastlesReader::onFrame(const Bytes& frame) {
    std::lock_guard lock(mutex_);
    // The shortest good frame has four bytes, such as 00 02 D0 D0 for the idle command. The check
    // also guarantees answerTo a payload with at least one byte.
    if (frame.size() < 4) {  // no room for a command code and a check byte
        ++badFrames_;
        return;
    }
    const Bytes payload(frame.begin() + 2, frame.end() - 1);
    std::uint8_t check = 0;
    for (const std::uint8_t b : payload) check ^= b;
    if (check != frame.back()) {
        ++badFrames_;
        return;
    }
    // Recorded before it is answered, so commands that are refused, unknown or met with silence
    // are listed too.
    commands_.push_back(payload);
    if (const auto answer = answerTo(payload)) deliver(*answer);
}

void CastlesReader::onDiscarded(const Bytes&) {
    std::lock_guard lock(mutex_);
    ++badFrames_;
}

// Ends what belonged to the connection: a pending card, an open upload and held bytes. Stored
// files, scripted answers and the clock outlive it.
void CastlesReader::onDisconnected() {
    FramedDevice::onDisconnected();
    std::lock_guard lock(mutex_);
    cardAwaited_ = false;
    selectedForWriting_ = false;
    held_.clear();
    holdAfter_.reset();
}

// Runs with the mutex held by onFrame. Nothing returned means no answer is sent now.
std::optional<Bytes> CastlesReader::answerTo(const Bytes& payload) {
    const std::uint8_t command = payload[0];
    // Scripted answers come before the switch, so the command's own effects are skipped as well: a
    // scripted start neither copies the amount nor waits for a card.
    if (const auto it = answers_.find(command); it != answers_.end()) {
        if (it->second.empty()) return std::nullopt;
        return it->second;
    }
    switch (command) {
        case kStart:
            // Has to precede the wait, as presentCard no longer has the start command. The change
            // is made in the stored answer, so the amount stays there for later starts.
            if (readsStartAmount_) copyAmount(payload, startAnswer_);
            if (waitForCard_) {
                cardAwaited_ = true;
                return std::nullopt;
            }
            return startAnswer_;
        case kFinishChip:
        case kFinishSwipe:
        case kFinishContactless:
            return finishAnswer_;
        case kCancel:
            // A card presented after a cancel gets no answer.
            cardAwaited_ = false;
            return kOk;
        case kDisplay:
            images_.push_back(nameIn(payload, 2));
            return kOk;
        case kDeviceInfo:
            return identityPayload(identity_);
        case kSetClock:
            clock_ = std::string(payload.begin() + 1, payload.end());
            return kOk;
        case kGetClock: {
            Bytes out = kOk;
            // Fourteen zeros stand in until a clock has been set.
            add(out, textBytes(clock_.value_or(std::string(14, '0'))));
            return out;
        }
        case kKsn: {
            Bytes out = kOk;
            add(out, hexBytes("FFFF9876543210E00001"));
            return out;
        }
        case kSelect: {
            if (payload.size() < 2) return kWrongData;
            selected_ = nameIn(payload, 2);
            // The byte before the name chooses the mode: 0x01 opens an upload, which begins empty,
            // and other values select a stored file for reading.
            selectedForWriting_ = payload[1] == 0x01;
            if (selectedForWriting_) {
                writing_.clear();
                return kOk;
            }
            return files_.count(selected_) ? kOk : kNotFound;
        }
        case kRead: {
            const auto it = files_.find(selected_);
            if (it == files_.end()) return kNotFound;
            // The count as decimal digits, two per byte.
            std::size_t count = 0;
            // Each byte adds two decimal digits: 02 56 gives 2, then 2 * 100 + 5 * 10 + 6 = 256.
            // Reading starts at the beginning of the file, and a count beyond its size yields the
            // whole file.
            for (std::size_t i = 3; i < payload.size(); ++i)
                count = count * 100 + (payload[i] >> 4) * 10 + (payload[i] & 0x0F);
            Bytes out = kOk;
            out.insert(out.end(), it->second.begin(),
                       it->second.begin() + static_cast<std::ptrdiff_t>(std::min(count, it->second.size())));
            return out;
        }
        case kWrite: {
            // The writer's offsets are multiples of 256, sent as two bytes counting 256-byte blocks.
            if (!selectedForWriting_ || payload.size() < 3) return kWrongData;
            const std::size_t offset = (std::size_t{payload[1]} << 8 | payload[2]) * 256;
            const std::size_t length = payload.size() - 3;
            // Blocks may come in any order, since the buffer only grows and gaps are zero: 100
            // bytes at block 2 land at offset 512 and make it at least 612 long.
            if (writing_.size() < offset + length) writing_.resize(offset + length);
            std::copy(payload.begin() + 3, payload.end(),
                      writing_.begin() + static_cast<std::ptrdiff_t>(offset));
            return kOk;
        }
        case kClose:
            // Only here does an upload replace the stored file; until then reads and hashes see
            // the old contents. Further writes are refused until the next select for writing.
            if (selectedForWriting_) files_[selected_] = writing_;
            selectedForWriting_ = false;
            return kOk;
        case kVerify:
        case kReset:
        case kIdle:
            return kOk;
        case kFileHash: {
            // The name follows the code directly here, with no mode byte as in select.
            const auto it = files_.find(nameIn(payload, 1));
            if (it == files_.end()) return kNotFound;
            Bytes out = kOk;
            add(out, *vplatform::crypto::md5(it->second));
            return out;
        }
        default:
            return kUnknownCommand;
    }
}

// Call with the mutex held. The check byte is spoiled before the frame is split, so both can apply
// to the same answer.
void CastlesReader::deliver(const Bytes& payload) {
    Bytes out = frame(payload);
    if (spoilNext_) {
        // Inverting every bit guarantees a mismatch while the length stays right, so the receiver
        // still gets a complete frame.
        out.back() ^= 0xFF;
        spoilNext_ = false;
    }
    if (holdAfter_) {
        // A piece longer than the frame holds nothing back; a piece of 0 holds all of it, and
        // nothing is sent yet.
        const std::size_t first = std::min(*holdAfter_, out.size());
        held_.assign(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
        out.resize(first);
        holdAfter_.reset();
    }
    // The link takes the bytes without calling back into the reader, so sending under the lock is safe.
    if (!out.empty()) send(std::move(out));
}

void addCastlesEmulatorToCatalog(EmulatorCatalog& catalog) {
    // Each call of the factory makes a new reader, so emulators share no files or scripted
    // answers.
    catalog.add({"castles", "Castles MP200 card reader answering its length-prefixed command frames",
                 [] { return std::make_shared<CastlesReader>(); }});
}

}  // namespace sim
