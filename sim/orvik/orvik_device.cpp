/*
 * Simulates the card terminal end of a byte stream, so that a driver can be run against scripted
 * or built-in answers. Incoming bytes are gathered until a frame is whole, checked, recorded and
 * matched to an answer, which goes back split into frames of limited size. Card, key and status
 * events travel the same way, marked as unsolicited. The script, the files and the record of
 * commands are shared with the test's threads under mutex_, while the buffer and the held answer
 * belong to the receiving path. Sending happens after the lock is released, because the sending
 * helpers take it themselves.
 */
#include "sim/orvik/orvik_device.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/clock.h"

namespace sim {
namespace {

// Reads CLA and INS, which follow the three header bytes, as one key: D2 01 becomes 0xD201. The
// command must hold at least five bytes; onBytes drops frames shorter than eight before this is
// called.
std::uint16_t claInsOf(const Bytes& command) {
    return static_cast<std::uint16_t>(command[3] << 8 | command[4]);
}

// A display command (D2 01; NAD PCB LEN D2 01 P1 P2 Lc text LRC) whose text asks for a card to go in.
bool asksForCardInsertion(const Bytes& command) {
    if (command.size() < 9 || claInsOf(command) != 0xD201) return false;
    // Lc comes from the sender, so it is cut to the bytes really there: nine are taken by the
    // header, CLA to Lc and the LRC. A 12-byte frame with Lc 20 yields 3 characters.
    const std::size_t n = std::min<std::size_t>(command[7], command.size() - 9);
    const std::string text(command.begin() + 8, command.begin() + 8 + static_cast<std::ptrdiff_t>(n));
    return text.find("Insert") != std::string::npos;
}

// Packs CLA INS P1 P2 into the key of byHeader_, so 00 A4 01 00 becomes 0x00A40100. The casts come
// before the shifts to keep the top byte out of an int's sign bit.
std::uint32_t headerOf(const Bytes& command) {
    return static_cast<std::uint32_t>(command[3]) << 24 | static_cast<std::uint32_t>(command[4]) << 16 |
           static_cast<std::uint32_t>(command[5]) << 8 | command[6];
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Finds a primitive tag's value in a flat run of TLV fields (the stream command's E0 content).
std::optional<Bytes> findValue(const Bytes& data, std::uint32_t wanted) {
    std::size_t i = 0;
    while (i < data.size()) {
        std::uint32_t tag = data[i++];
        // Low five bits all set mean that the tag goes on, and each further byte with its top bit
        // set announces another. DF A3 02 is therefore read as the single tag 0xDFA302.
        if ((tag & 0x1F) == 0x1F) {
            while (i < data.size()) {
                const std::uint8_t b = data[i++];
                tag = tag << 8 | b;
                if (!(b & 0x80)) break;
            }
        }
        if (i >= data.size()) return std::nullopt;
        std::size_t length = data[i++];
        // In the long form the low seven bits count the length bytes that follow, high byte first:
        // 82 01 2C is a length of 300.
        if (length & 0x80) {
            const std::size_t n = length & 0x7F;
            length = 0;
            for (std::size_t k = 0; k < n && i < data.size(); ++k) length = length << 8 | data[i++];
        }
        if (tag == 0xE0) continue;  // step into the template
        // Comparing with what is left, rather than adding length to i, cannot wrap around on a
        // huge length. A field cut short ends the search even when its tag is the wanted one.
        if (length > data.size() - i) return std::nullopt;
        if (tag == wanted)
            return Bytes(data.begin() + static_cast<std::ptrdiff_t>(i),
                         data.begin() + static_cast<std::ptrdiff_t>(i + length));
        // Other templates are stepped over whole, so a tag nested in one of them is not found;
        // only E0 is entered.
        i += length;
    }
    return std::nullopt;
}

// Two decimal digits in one byte, as the pad writes its date and time.
std::uint8_t bcdByte(int value) { return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10)); }
// Undoes bcdByte: 0x49 gives 4 * 10 + 9 = 49.
int fromBcd(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Turns each name and version pair into an ED template holding DF0D and DF7F, and lines the
// templates up in the given order. No pairs give an empty result.
Bytes items(const std::vector<std::pair<std::string, std::string>>& named) {
    Bytes out;
    for (const auto& [name, version] : named) {
        Bytes item = OrvikDevice::tlv(0xDF0D, text(name));
        const Bytes v = OrvikDevice::tlv(0xDF7F, text(version));
        item.insert(item.end(), v.begin(), v.end());
        const Bytes ed = OrvikDevice::tlv(0xED, item);
        out.insert(out.end(), ed.begin(), ed.end());
    }
    return out;
}

// Reads the bytes as a big-endian number, so 01 2C is 300. No bytes give 0, which the stream
// command relies on when its size field is absent.
std::size_t number(const Bytes& bytes) {
    std::size_t n = 0;
    for (std::uint8_t b : bytes) n = n << 8 | b;
    return n;
}

}  // namespace

vplatform::accessory::AccessoryInfo OrvikDevice::defaultInfo(std::string serialNumber) {
    vplatform::accessory::AccessoryInfo info;
    info.name = "Orvik PED";
    info.manufacturer = "Orvik";
    info.modelNumber = "R850";
    info.serialNumber = std::move(serialNumber);
    info.firmwareRevision = "1.0.0";
    info.hardwareRevision = "A";
    info.protocolStrings = {vplatform::accessory::kProtocolOrvik};
    return info;
}

OrvikDevice::OrvikDevice(vplatform::accessory::AccessoryInfo info)
    : ByteStreamDevice(std::move(info), "sim.orvik") {}

// The answer stays in force for this instruction until it is replaced or cleared. The built-in
// handler still runs behind it, so selecting or streaming a file keeps its effect.
void OrvikDevice::setAnswer(std::uint16_t claIns, Answer answer) {
    std::lock_guard lock(mutex_);
    byInstruction_[claIns] = std::move(answer);
}

// Matches P1 and P2 as well and goes before setAnswer. The built-in handler is not run for such a
// command, so its side effects, such as changing the selected file, do not happen.
void OrvikDevice::setExactAnswer(std::uint32_t header, Answer answer) {
    std::lock_guard lock(mutex_);
    byHeader_[header] = std::move(answer);
}

// Queued answers are used up one per command, in the order pushed, and go before the exact and the
// per-instruction ones. Once the queue is empty those apply again.
void OrvikDevice::pushAnswer(std::uint16_t claIns, Answer answer) {
    std::lock_guard lock(mutex_);
    queued_[claIns].push_back(std::move(answer));
}

void OrvikDevice::insertChipCard() {
    {
        std::lock_guard lock(mutex_);
        // The state is set before the event goes out, so a status request prompted by the event
        // already finds the card in. The block ends the lock first because sendUnsolicited takes
        // it again.
        cardStatus_ = {0x03, 0x00};
    }
    sendUnsolicited(tlv(0xE1, tlv(0x48, {0x03, 0x00})));
}

void OrvikDevice::removeCard() {
    {
        std::lock_guard lock(mutex_);
        cardStatus_ = {0x00, 0x00};
    }
    sendUnsolicited(tlv(0xE1, tlv(0x48, {0x00, 0x00})));
}

void OrvikDevice::pressKey(std::uint8_t code) { sendUnsolicited(tlv(0xE1, tlv(0xDFA205, {code}))); }

// Reports the swipe as one event and leaves cardStatus_ as it was, so a later status request does
// not show the swipe.
void OrvikDevice::swipeCard(const Bytes& encryptedTrack2, const Bytes& keySerialNumber,
                            const std::string& maskedTrack2) {
    sendUnsolicited(tlv(0xE1, join({tlv(0x48, {0x00, 0x05}), tlv(0xDFAE02, encryptedTrack2),
                                    tlv(0xDFAE03, keySerialNumber), tlv(0xDFAE22, text(maskedTrack2))})));
}

// Rebuilds the texts from the recorded commands in order of arrival, so a display command that was
// scripted to stay silent is listed too.
std::vector<std::string> OrvikDevice::shownTexts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& c : commands_) {
        // NAD PCB LEN D2 01 P1 P2 Lc text LRC
        if (c.size() < 9 || c[3] != 0xD2 || c[4] != 0x01) continue;
        const std::size_t n = std::min<std::size_t>(c[7], c.size() - 9);
        texts.emplace_back(c.begin() + 8, c.begin() + 8 + static_cast<std::ptrdiff_t>(n));
    }
    return texts;
}

// Silence goes before the other scripted answers and skips the built-in handler, but the command
// is still recorded. With a pin pad profile, D060 is handled before this list is looked at.
void OrvikDevice::setSilent(std::uint16_t claIns) {
    std::lock_guard lock(mutex_);
    silent_.push_back(claIns);
}

// Drops only the scripted answers. Files, recorded commands, the pin pad profile and the card
// waiting for a prompt stay.
void OrvikDevice::clearAnswers() {
    std::lock_guard lock(mutex_);
    byInstruction_.clear();
    byHeader_.clear();
    silent_.clear();
    queued_.clear();
}

void OrvikDevice::putFile(const std::string& name, Bytes contents) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(contents);
}

std::optional<Bytes> OrvikDevice::file(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

// From this offset on, reads of an existing file answer with an empty body, even where the file
// has more bytes. An empty optional turns this off.
void OrvikDevice::setEmptyChunksFrom(std::optional<std::size_t> offset) {
    std::lock_guard lock(mutex_);
    emptyFrom_ = offset;
}

void OrvikDevice::setMaxFrameBody(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // The last frame also carries two status bytes and LEN is one byte, hence 253 + 2 = 255. The
    // lower bound of 1 keeps the splitting loop in responseFrames moving forward.
    maxBody_ = std::clamp<std::size_t>(bytes, 1, 253);
}

std::vector<Bytes> OrvikDevice::receivedCommands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::size_t> OrvikDevice::readLengths() const {
    std::lock_guard lock(mutex_);
    return readLengths_;
}

std::size_t OrvikDevice::badFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}

// Builds NAD PCB LEN payload LRC, where the LRC is the XOR of all bytes before it; the XOR of a
// whole frame is thus zero, which onBytes tests. NAD 1, PCB 0 and payload 90 00 give 01 00 02 90
// 00 93. The payload must fit in 255 bytes, as LEN has one byte.
Bytes OrvikDevice::frame(std::uint8_t nad, std::uint8_t pcb, const Bytes& payload) {
    Bytes out{nad, pcb, static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    std::uint8_t lrc = 0;
    for (std::uint8_t b : out) lrc ^= b;
    out.push_back(lrc);
    return out;
}

// Splits a body into chained frames: PCB bit 0 marks that more follow, 0x40 marks an unsolicited
// message. Only the last frame carries the status bytes. With maxBody 253, a body of 300 makes a
// frame of 253 and one of 47 + 2; a body of exactly 253, or an empty one, makes a single frame.
std::vector<Bytes> OrvikDevice::responseFrames(std::uint8_t nad, bool unsolicited, const Bytes& body,
                                               std::uint8_t sw1, std::uint8_t sw2, std::size_t maxBody) {
    const std::uint8_t kind = unsolicited ? 0x40 : 0x00;
    std::vector<Bytes> frames;
    std::size_t offset = 0;
    while (body.size() - offset > maxBody) {
        const auto begin = body.begin() + static_cast<std::ptrdiff_t>(offset);
        frames.push_back(frame(nad, kind | 0x01, Bytes(begin, begin + static_cast<std::ptrdiff_t>(maxBody))));
        offset += maxBody;
    }
    Bytes last(body.begin() + static_cast<std::ptrdiff_t>(offset), body.end());
    last.push_back(sw1);
    last.push_back(sw2);
    frames.push_back(frame(nad, kind, last));
    return frames;
}

Bytes OrvikDevice::tlv(std::uint32_t tag, const Bytes& value) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Leading zero bytes of the tag are left out, so 0x9F06 is written as 9F 06; the test for
        // shift 0 makes sure at least one byte is written.
        if ((tag >> shift) != 0 || shift == 0) out.push_back(static_cast<std::uint8_t>(tag >> shift));
    }
    const std::size_t n = value.size();
    // Picks the shortest length form: 100 is 64, 200 is 81 C8 and 300 is 82 01 2C. Two length
    // bytes are the most written, so a value must stay below 65536 bytes.
    if (n < 128) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Copies the frame limit under the lock, then joins the frames into one send, so that the parts of
// an event leave together.
void OrvikDevice::sendUnsolicited(const Bytes& body, std::uint8_t sw1, std::uint8_t sw2) {
    std::size_t maxBody;
    {
        std::lock_guard lock(mutex_);
        maxBody = maxBody_;
    }
    Bytes all;
    for (auto& f : responseFrames(1, true, body, sw1, sw2, maxBody))
        all.insert(all.end(), f.begin(), f.end());
    send(std::move(all));
}

void OrvikDevice::usePinPadProfile(PinPadProfile profile) {
    std::lock_guard lock(mutex_);
    pinPad_ = std::move(profile);
}

// Builds a fixed set of card fields inside the template tag given as kind; only that tag and the
// DF28 value vary between calls.
OrvikDevice::Answer OrvikDevice::visaChipCard(std::uint32_t kind, std::uint8_t cvm) {
    Bytes items;
    for (const auto& item :
         {tlv(0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}), tlv(0x5F24, {0x49, 0x12, 0x31}),
          tlv(0xDFAE5A, {0x47, 0x61, 0x73, 0xFF, 0xFF, 0xFF, 0x00, 0x10}),
          tlv(0xDFAE02, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04}),
          tlv(0xDFAE03, {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}),
          tlv(0x9F34, {0x42, 0x03, 0x02}), tlv(0xDF28, {cvm}), tlv(0x9F02, {0, 0, 0, 0, 0x10, 0x00})})
        items.insert(items.end(), item.begin(), item.end());
    return {tlv(kind, items)};
}

void OrvikDevice::presentChipCardWhenPrompted() {
    // setAnswer takes the lock itself, so both calls come before the lock here. cardAtPrompt_ is
    // set last, when the answers for the inserted card are already in place.
    setAnswer(0xDED1, visaChipCard(0xE4, 0x02));
    setAnswer(0xDED2, visaChipCard(0xE3, 0x02));
    std::lock_guard lock(mutex_);
    cardAtPrompt_ = true;
}

long OrvikDevice::clockOffsetSeconds() const {
    std::lock_guard lock(mutex_);
    return pinPad_ ? pinPad_->clockOffsetSeconds : 0;
}

void OrvikDevice::onSessionOpened() {
    bool announce = false;
    {
        std::lock_guard lock(mutex_);
        announce = pinPad_ && pinPad_->announceReady;
    }
    // Status template E6 with C3 01: the pad is ready for commands.
    if (announce) sendUnsolicited(tlv(0xE6, tlv(0xC3, {0x01})));
}

// Forgets a partial frame, a held answer and a half-streamed file, so that the next session starts
// at a frame boundary. Scripted answers, stored files and recorded commands outlive the
// connection.
void OrvikDevice::onDisconnected() {
    buffer_.clear();
    held_.reset();
    rawExpected_ = 0;
    rawReceived_.clear();
}

// Input may be cut anywhere: one call can bring part of a frame, several frames, or a stream
// command with the start of its file. The loop goes on until the buffer is empty or holds only an
// incomplete frame.
void OrvikDevice::onBytes(const Bytes& bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    while (!buffer_.empty()) {
        // File bytes come first because they have no frame of their own and would otherwise be
        // read as headers. Taking at most rawExpected_ leaves a command that follows the file in
        // the buffer.
        if (rawExpected_ > 0) {
            const std::size_t n = std::min(rawExpected_, buffer_.size());
            rawReceived_.insert(rawReceived_.end(), buffer_.begin(),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(n));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
            rawExpected_ -= n;
            if (rawExpected_ == 0) {
                {
                    std::lock_guard lock(mutex_);
                    // The file is stored only when the answer to the stream command is 90 00; a
                    // scripted refusal leaves the old contents in place. The clear below then
                    // drops the refused bytes.
                    if (rawAnswer_.sw1 == 0x90 && rawAnswer_.sw2 == 0x00)
                        files_[selected_] = std::exchange(rawReceived_, {});
                    rawReceived_.clear();
                }
                reply(rawNad_, rawAnswer_);
            }
            continue;
        }
        if (buffer_.size() < 3) return;
        // LEN counts the payload alone; the other four bytes are NAD, PCB, LEN and LRC. LEN 5
        // makes a frame of 9.
        const std::size_t total = buffer_[2] + std::size_t{4};
        if (buffer_.size() < total) return;
        const Bytes command(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        std::uint8_t check = 0;
        for (std::uint8_t b : command) check ^= b;
        // Eight bytes are the least that holds the header, CLA INS P1 P2 and the LRC, so later
        // code may index up to byte 6. A bad frame is counted and dropped without an answer or a
        // record.
        if (check != 0 || total < 8) {
            std::lock_guard lock(mutex_);
            ++badFrames_;
            continue;
        }
        std::optional<Answer> answer;
        std::optional<Bytes> statusEvent;
        bool cardGoesIn = false;
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(command);
            cardGoesIn = cardAtPrompt_ && asksForCardInsertion(command);
            // With a pin pad profile, a status request gets an unsolicited event in place of a
            // response frame, and scripted answers for it are not consulted.
            if (pinPad_ && claInsOf(command) == 0xD060) {
                statusEvent = tlv(0xE1, tlv(0x48, cardStatus_));
            } else {
                answer = answerFor(command);
            }
        }
        // The awaited command releases the held answer, which goes out before that command's own
        // answer and to the node that first asked. This test precedes the storing of a new held
        // answer, so a command cannot release the answer it has just caused.
        if (held_ && held_->second.heldUntil == claInsOf(command)) {
            const auto released = std::exchange(held_, std::nullopt);
            reply(released->first, released->second);
        }
        if (statusEvent) sendUnsolicited(*statusEvent);
        if (answer && answer->heldUntil) {
            Answer events;
            // Events of a held answer go out at once. They are moved out of it so that they are
            // not sent a second time on release.
            events.eventsBefore = std::exchange(answer->eventsBefore, {});
            if (Bytes found = eventBytes(events, maxFrameBody()); !found.empty()) send(std::move(found));
            held_.emplace(command[0], *answer);
            continue;
        }
        if (answer) reply(command[0], *answer);
        // The card goes in after the display command has been answered, so the driver sees its
        // prompt accepted before the card event.
        if (cardGoesIn) insertChipCard();
    }
}

void OrvikDevice::reply(std::uint8_t nad, const Answer& answer) {
    send(answerBytes(nad, answer, maxFrameBody()));
}

Bytes OrvikDevice::eventBytes(const Answer& answer, std::size_t maxBody) {
    Bytes all;
    for (const auto& event : answer.eventsBefore) {
        for (const auto& f : responseFrames(1, true, event, 0x90, 0x00, maxBody))
            all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

std::size_t OrvikDevice::maxFrameBody() const {
    std::lock_guard lock(mutex_);
    return maxBody_;
}

// Lays out the events first, then the first response frame, the in-between event and the remaining
// frames. An answer that fits in one frame has no gap, so its in-between event is not sent.
Bytes OrvikDevice::answerBytes(std::uint8_t nad, const Answer& answer, std::size_t maxBody) {
    Bytes all = eventBytes(answer, maxBody);
    auto append = [&all](const Bytes& bytes) { all.insert(all.end(), bytes.begin(), bytes.end()); };
    const auto frames =
        responseFrames(answer.fromNode.value_or(nad), false, answer.body, answer.sw1, answer.sw2, maxBody);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i == 1 && answer.eventBetweenFrames) {
            for (const auto& f : responseFrames(1, true, *answer.eventBetweenFrames, 0x90, 0x00, maxBody))
                append(f);
        }
        append(frames[i]);
    }
    return all;
}

// Chooses in the order silent, queued, exact header, instruction, built-in. The caller must hold
// mutex_, and an empty result means that nothing is sent now.
std::optional<OrvikDevice::Answer> OrvikDevice::answerFor(const Bytes& command) {
    const std::uint16_t claIns = claInsOf(command);
    if (std::find(silent_.begin(), silent_.end(), claIns) != silent_.end()) return std::nullopt;
    if (auto it = queued_.find(claIns); it != queued_.end() && !it->second.empty()) {
        Answer next = std::move(it->second.front());
        it->second.pop_front();
        return next;
    }
    if (const auto it = byHeader_.find(headerOf(command)); it != byHeader_.end()) return it->second;
    // File commands keep their state even when a test overrides their answer.
    auto builtIn = builtInAnswer(command);
    std::optional<Answer> answer = builtIn;
    if (const auto it = byInstruction_.find(claIns); it != byInstruction_.end()) answer = it->second;
    // onBytes parses commands only while no file bytes are due, so a count above zero was set by
    // this very command. The chosen answer is kept aside for when the last byte arrives.
    if (rawExpected_ > 0) {
        // A stream command is answered once its file bytes have arrived.
        rawAnswer_ = answer.value_or(Answer{});
        return std::nullopt;
    }
    return answer;
}

std::optional<OrvikDevice::Answer> OrvikDevice::builtInAnswer(const Bytes& command) {
    const std::uint8_t p1 = command[5];
    const std::uint8_t p2 = command[6];
    const std::size_t payloadEnd = command.size() - 1;  // before the LRC
    // Data (Lc and bytes) sits between P2 and an optional Le.
    const bool hasLc = payloadEnd > 7 && command[7] + std::size_t{8} <= payloadEnd;
    // Byte 7 is taken as Lc only if that many bytes fit before the LRC. With a lone Le of 10 hex
    // as the last payload byte, 16 + 8 exceeds 8 and the data stays empty.
    const Bytes data = hasLc ? Bytes(command.begin() + 8, command.begin() + 8 + command[7]) : Bytes{};
    // The profile has the first say; an empty result from it passes the command on to the general
    // answers below.
    if (pinPad_) {
        if (auto answer = pinPadAnswer(command, data)) return answer;
    }
    switch (claInsOf(command)) {
        case 0x00A4: {  // select file
            const std::string name(data.begin(), data.end());
            selected_ = name;
            // P1 01 selects without looking the file up, so a name that does not exist yet can be
            // selected and then filled by a stream command.
            if (p1 == 1) return Answer{};
            const auto it = files_.find(name);
            if (it == files_.end()) return Answer{{}, 0x6A, 0x82};
            const auto size = static_cast<std::uint32_t>(it->second.size());
            return Answer{
                tlv(0x80, {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                           static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)})};
        }
        case 0x00B0: {  // read binary
            std::size_t offset = p1 << 8 | p2;
            // With the top bit of P1 set, the offset has 23 bits and its low byte is the first
            // data byte: P1 81, P2 02 and data 03 give 0x010203, or 66051.
            if (p1 & 0x80) offset = (p1 & 0x7F) << 16 | p2 << 8 | (data.empty() ? 0 : data[0]);
            const std::size_t le = command[payloadEnd - 1];
            readLengths_.push_back(le);
            const auto it = files_.find(selected_);
            if (it == files_.end()) return Answer{{}, 0x6A, 0x82};
            if (emptyFrom_ && offset >= *emptyFrom_) return Answer{};
            const Bytes& contents = it->second;
            // An offset equal to the size is allowed and reads nothing; only one beyond the end is
            // refused.
            if (offset > contents.size()) return Answer{{}, 0x6B, 0x00};
            // Le 0 asks for 256 bytes, and the end of the file limits the read: at offset 256 of a
            // 300-byte file it returns 44.
            const std::size_t n = std::min(le == 0 ? std::size_t{256} : le, contents.size() - offset);
            return Answer{Bytes(contents.begin() + static_cast<std::ptrdiff_t>(offset),
                                contents.begin() + static_cast<std::ptrdiff_t>(offset + n))};
        }
        case 0x00D7: {  // stream binary: the file bytes follow unframed, the answer comes after them
            rawExpected_ = number(findValue(data, 0xDFA302).value_or(Bytes{}));
            rawNad_ = command[0];
            // With no bytes to wait for, the command is answered at once and the selected file
            // becomes empty.
            if (rawExpected_ > 0) return std::nullopt;
            files_[selected_] = {};
            return Answer{};
        }
        case 0xD000:  // reset
            if (p1 == 0) {
                return Answer{join({tlv(0x9F1E, text(accessoryInfo().serialNumber)),
                                    tlv(0xEF, join({tlv(0xDF0D, text("MPI")), tlv(0xDF7F, text("2.1.0"))})),
                                    tlv(0xEF, join({tlv(0xDF0D, text("OS")), tlv(0xDF7F, text("9.4.2"))}))})};
            }
            return Answer{};
        case 0xD001:  // configuration
            return Answer{tlv(
                0xE1, join({tlv(0xED, join({tlv(0xDF0D, text("emv.cfg")), tlv(0xDF7F, text("1.4"))})),
                            tlv(0xED, join({tlv(0xDF0D, text("ctls.cfg")), tlv(0xDF7F, text("2.0"))}))}))};
        case 0xD002:  // device information
        case 0xD0A0:  // peripherals
        case 0xD0BC:  // Bluetooth
            return Answer{join({tlv(0xED, join({tlv(0xDF0D, text("printer")), tlv(0xDF7F, text("1.1"))})),
                                tlv(0xED, join({tlv(0xDF0D, text("barcode")), tlv(0xDF7F, text("3.0"))}))})};
        case 0xD010:  // clock
            if (!data.empty()) {
                const auto date = findValue(data, 0x9A);
                const auto time = findValue(data, 0x9F21);
                // Only a pair of three-byte fields replaces the stored clock, which keeps the six
                // bytes as given and does not advance. The reply below depends on that layout,
                // splitting it after the third byte.
                if (date && time && date->size() == 3 && time->size() == 3) clock_ = join({*date, *time});
                return Answer{};
            }
            return Answer{join({tlv(0x9A, Bytes(clock_.begin(), clock_.begin() + 3)),
                                tlv(0x9F21, Bytes(clock_.begin() + 3, clock_.end()))})};
        case 0xD062:  // battery
            return Answer{join({tlv(0xDFA209, {0x01}), tlv(0xDFA20A, {0x57})})};
        case 0xD063:  // printer sled
            return Answer{tlv(0xDFA401, {0x00})};
        case 0xD0E1:  // system log: mode 1 clears it
            if (p1 == 1) {
                files_.erase("mpi.log");
                files_.erase("rpi.log");
            }
            return Answer{};
        case 0xEEE0:  // P2PE status
            return Answer{tlv(0xDFAE01, {0x07})};
        default:
            return Answer{};
    }
}

// Answers as the profiled pad does, mostly inside an E1 template. The caller holds mutex_ and has
// checked that pinPad_ is set; an empty result leaves the command to the general handler.
std::optional<OrvikDevice::Answer> OrvikDevice::pinPadAnswer(const Bytes& command, const Bytes& data) {
    const std::uint8_t p1 = command[5];
    const PinPadProfile& pad = *pinPad_;
    switch (claInsOf(command)) {
        case 0xD000:  // reset: with P1 00 the pad answers its software and serial number
            if (p1 != 0) return Answer{};
            return Answer{
                tlv(0xE1, join({tlv(0x9F1E, text(accessoryInfo().serialNumber)), items(pad.software)}))};
        case 0xD001:
            return Answer{tlv(0xE1, items(pad.configurationFiles))};
        case 0xD002:
            return Answer{tlv(0xE1, items(pad.deviceInformation))};
        case 0xD010: {
            const auto now = vplatform::wallClockNow();
            if (!data.empty()) {
                // E0 { 9A YYMMDD, 9F21 hhmmss } on the local clock: the pad keeps the difference.
                const auto date = findValue(data, 0x9A);
                const auto time = findValue(data, 0x9F21);
                if (!date || !time || date->size() != 3 || time->size() != 3) return Answer{{}, 0x9F, 0x27};
                std::tm set{};
                // tm_year counts from 1900, so the two digits mean 2000 to 2099: 0x25 gives 125,
                // the year 2025. tm_mon counts from 0, hence the 1 taken off the month.
                set.tm_year = 100 + fromBcd((*date)[0]);
                set.tm_mon = fromBcd((*date)[1]) - 1;
                set.tm_mday = fromBcd((*date)[2]);
                set.tm_hour = fromBcd((*time)[0]);
                set.tm_min = fromBcd((*time)[1]);
                set.tm_sec = fromBcd((*time)[2]);
                // A negative value lets mktime work out whether daylight saving time applies on
                // that date; 0 would shift summer times by an hour in zones that use it.
                set.tm_isdst = -1;
                const auto then = std::chrono::system_clock::from_time_t(std::mktime(&set));
                // Keeping the difference rather than the time lets the pad's clock run on: set two
                // minutes ahead, it stores about 120 and adds that to the current time on each
                // later read.
                pinPad_->clockOffsetSeconds =
                    static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(then - now).count());
                return Answer{};
            }
            const std::time_t padTime =
                std::chrono::system_clock::to_time_t(now) + static_cast<std::time_t>(pad.clockOffsetSeconds);
            std::tm t{};
            localtime_r(&padTime, &t);
            return Answer{tlv(
                0xE1, join({tlv(0x9A, {bcdByte(t.tm_year % 100), bcdByte(t.tm_mon + 1), bcdByte(t.tm_mday)}),
                            tlv(0x9F21, {bcdByte(t.tm_hour), bcdByte(t.tm_min), bcdByte(t.tm_sec)})}))};
        }
        case 0x00A4: {  // select: P1 00 answers the file's size, P1 80 its hash, both as templates
            // Another P1, such as 01 for a file about to be written, goes to the general handler,
            // which sets selected_ itself.
            if (p1 != 0x80 && p1 != 0x00) return std::nullopt;
            selected_ = std::string(data.begin(), data.end());
            if (p1 == 0x00) {
                const auto file = files_.find(selected_);
                if (file == files_.end()) return Answer{{}, 0x6A, 0x82};
                const auto size = static_cast<std::uint32_t>(file->second.size());
                return Answer{tlv(
                    0xE1,
                    tlv(0x80, {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)}))};
            }
            const auto hash = pad.fileHashes.find(selected_);
            // Hashes come from the profile and not from files_, so a name can have one without
            // having contents. An unknown name gets an empty template and not an error status.
            if (hash == pad.fileHashes.end()) return Answer{tlv(0xE1, {})};
            return Answer{tlv(0xE1, tlv(0xDFA304, hash->second))};
        }
        case 0xEEE0:
            return Answer{tlv(0xE1, tlv(0xDFAE01, {pad.p2peStatus}))};
        default:
            return std::nullopt;
    }
}

}  // namespace sim
