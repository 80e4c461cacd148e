/*
 * Plays an old-firmware reader towards a host over classic Bluetooth, BLE or the audio jack. Bytes
 * arrive through the responder that attach installs; hearStuffed cuts the chunks of the two radio
 * links into frames, while the jack hands whole frames to hearFrame. There parse checks and
 * deciphers the frame, it is recorded, and answersTo builds the acknowledgement and answers that
 * say sends on the same link. Setters and handlers share the script fields under mutex_, which is
 * let go before anything is sent. A card check can stay open in checkPending_ until insertCard or
 * swipeCard answers it.
 */
#include "sim/kespa/oropad_old_reader.h"

#include <algorithm>
#include <array>

#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "sim/kespa_audio/oroswipe_old_reader.h"

namespace sim {

namespace {

constexpr std::uint8_t kOroPadSimAck = 0xF1;
constexpr std::uint8_t kOroPadSimStart = 0xAA;
constexpr std::uint8_t kOroPadSimEnd = 0xBB;
constexpr std::uint8_t kOroPadSimEscape = 0xCC;
constexpr std::size_t kOroPadSimAudioGap = 1500;  // silent samples between two spoken frames
// The Bluetooth start-up bytes a host writes unframed on a fresh link, and the reader's notice.
constexpr std::array<std::uint8_t, 10> kOroPadSimStartUp = {0x55, 0x07, 0x00, 0x3F, 0x00,
                                                            0x00, 0x03, 0xE8, 0x01, 0xCE};
constexpr std::array<std::uint8_t, 10> kOroPadSimStartUpNotice = {0x66, 0x07, 0x00, 0x3F, 0x00,
                                                                  0x00, 0x03, 0xE8, 0x01, 0xBD};
// A numbered answer in one piece: total 1, number 1, then the data.
vplatform::Bytes oroPadSimOnePiece(const vplatform::Bytes& data) {
    vplatform::Bytes out{0x01, 0x01};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
constexpr std::uint8_t kOroPadSimHostStart = 0x10;  // the first byte of a host command's data

// Text that does not decode becomes an empty value, so a bad hexadecimal field in the script shows
// up as a zero-length item and not as an error.
vplatform::Bytes oroPadSimHex(std::string_view hex) {
    return vplatform::hex::decode(hex).value_or(vplatform::Bytes());
}

// One BER-TLV item: tag, length (short, 81 or 82 form), value.
void oroPadSimPut(vplatform::Bytes& out, std::string_view tagHex, const vplatform::Bytes& value) {
    const vplatform::Bytes tag = oroPadSimHex(tagHex);
    out.insert(out.end(), tag.begin(), tag.end());
    // A length below 0x80 is its own single byte; 200 bytes give 81 C8 and 300 give 82 01 2C. The
    // push after the branches writes the low byte for all three forms, which cover values up to
    // 65535 bytes.
    if (value.size() >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    } else if (value.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
    out.insert(out.end(), value.begin(), value.end());
}

// The value of `tagHex` among the top-level items of `data`, as hexadecimal text; empty when absent.
std::string oroPadSimFind(vplatform::ByteView data, std::string_view tagHex) {
    // Steps from item to item without looking inside a value, so a tag nested in a template is not
    // found. A truncated item or a length of more than two bytes ends the search, with the same
    // result as an absent tag.
    const vplatform::Bytes wanted = oroPadSimHex(tagHex);
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t start = i;
        // Low five bits all set mean that the tag goes on, and each further byte with its high bit
        // set announces another: in DF 82 4A, 82 continues the tag and 4A ends it.
        if ((data[i++] & 0x1F) == 0x1F)
            while (i < data.size() && (data[i++] & 0x80)) {
            }
        if (i >= data.size()) break;
        const vplatform::ByteView tag = data.subspan(start, i - start);
        std::size_t length = data[i++];
        // For 82 01 2C, n is 2 and the loop builds 0x01 << 8 | 0x2C = 300.
        if (length > 0x80) {
            const std::size_t n = length - 0x80;
            if (n > 2 || i + n > data.size()) break;
            length = 0;
            for (std::size_t k = 0; k < n; ++k) length = (length << 8) | data[i++];
        }
        if (i + length > data.size()) break;
        if (std::equal(tag.begin(), tag.end(), wanted.begin(), wanted.end()))
            return vplatform::hex::encode(data.subspan(i, length));
        i += length;
    }
    return {};
}

}  // namespace

// The responder holds the reader weakly, and say has to lock the link before using it, so neither
// side keeps the other alive. The caller must hold the returned pointer, or later chunks are
// dropped. The responder itself returns nothing, since one command may need several frames or
// none; they go out through say.
std::shared_ptr<OroPadOldReader> OroPadOldReader::attach(std::shared_ptr<KespaBtReader> accessory) {
    std::shared_ptr<OroPadOldReader> reader(new OroPadOldReader(Link::Classic));
    reader->accessory_ = accessory;
    std::weak_ptr<OroPadOldReader> weak = reader;
    accessory->setResponder([weak](const Bytes& chunk) -> std::optional<Bytes> {
        if (auto self = weak.lock()) self->hearStuffed(chunk);
        return std::nullopt;
    });
    return reader;
}

// Same ownership as on the classic link. Only what is written to kReceive reaches the reader, and
// a write may carry part of a frame, which hearStuffed keeps until the rest comes.
std::shared_ptr<OroPadOldReader> OroPadOldReader::attach(std::shared_ptr<KespaBleReader> peripheral) {
    std::shared_ptr<OroPadOldReader> reader(new OroPadOldReader(Link::LowEnergy));
    reader->peripheral_ = peripheral;
    std::weak_ptr<OroPadOldReader> weak = reader;
    peripheral->setResponder(KespaBleReader::kReceive, [weak](const Bytes& written) -> std::optional<Bytes> {
        if (auto self = weak.lock()) self->hearStuffed(written);
        return std::nullopt;
    });
    return reader;
}

std::shared_ptr<OroPadOldReader> OroPadOldReader::attach(std::shared_ptr<KespaAudioReader> jack) {
    std::shared_ptr<OroPadOldReader> reader(new OroPadOldReader(Link::Audio));
    reader->jack_ = jack;
    std::weak_ptr<OroPadOldReader> weak = reader;
    // Frames on the jack carry no start, end or escape bytes, so they go to hearFrame directly;
    // say likewise leaves out stuff on this link.
    jack->setResponder([weak](const Bytes& heard) -> std::optional<Bytes> {
        if (auto self = weak.lock()) self->hearFrame(heard);
        return std::nullopt;
    });
    return reader;
}

// ---- Line format -----------------------------------------------------------------------------------------

std::uint8_t OroPadOldReader::crc8(vplatform::ByteView bytes) {
    std::uint8_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The CRC goes last because it covers ID, status, length and data. The length is big-endian, so
// 300 bytes give 01 2C, and it counts the data as it goes on the line: enciphered data must be
// passed in already enciphered, with status 0x40.
OroPadOldReader::Bytes OroPadOldReader::frame(std::uint8_t id, const Bytes& data, std::uint8_t status) {
    Bytes out{id, status, static_cast<std::uint8_t>(data.size() >> 8),
              static_cast<std::uint8_t>(data.size() & 0xFF)};
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(crc8(out));
    return out;
}

// There is no length field, so parse has to recognise this form by its first byte before it reads
// a length.
OroPadOldReader::Bytes OroPadOldReader::ackFrame(std::uint8_t id, std::uint8_t status) {
    Bytes out{kOroPadSimAck, id, status};
    out.push_back(crc8(out));
    return out;
}

// Runs over the finished frame, CRC included, because a length or CRC byte can equal a marker too.
// The bytes 01 AA become AA 01 CC AA BB.
OroPadOldReader::Bytes OroPadOldReader::stuff(const Bytes& frame) {
    Bytes out{kOroPadSimStart};
    for (const std::uint8_t b : frame) {
        if (b == kOroPadSimStart || b == kOroPadSimEnd || b == kOroPadSimEscape)
            out.push_back(kOroPadSimEscape);
        out.push_back(b);
    }
    out.push_back(kOroPadSimEnd);
    return out;
}

// Returns nullopt only when the frame itself is broken, by size or outer CRC. An enciphered frame
// that cannot be opened still comes back, with empty data and decipheredOk false, so that it is
// recorded and answersTo can acknowledge it with 0xF0.
std::optional<OroPadOldReader::HostFrame> OroPadOldReader::parse(const Bytes& bytes,
                                                                 const std::optional<Bytes>& sessionToken) {
    if (bytes.empty()) return std::nullopt;
    HostFrame f;
    f.id = bytes[0];
    if (f.id == kOroPadSimAck) {
        if (bytes.size() < 4 || crc8(vplatform::ByteView(bytes.data(), 3)) != bytes[3]) return std::nullopt;
        f.data.assign(bytes.begin() + 1, bytes.begin() + 3);
        f.wireData = f.data;
        return f;
    }
    if (bytes.size() < 5) return std::nullopt;
    f.status = bytes[1];
    const std::size_t length = (static_cast<std::size_t>(bytes[2]) << 8) | bytes[3];
    // The size test has to come first, as the CRC is read at 4 + length. Bytes after the CRC are
    // ignored.
    if (bytes.size() < 5 + length || crc8(vplatform::ByteView(bytes.data(), 4 + length)) != bytes[4 + length])
        return std::nullopt;
    f.wireData.assign(bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    f.data = f.wireData;
    f.enciphered = (f.status & 0x40) != 0;
    if (!f.enciphered) return f;
    // Failure is set first, so each early return below reports it; only the end of the path turns
    // it to true.
    f.decipheredOk = false;
    f.data.clear();
    if (!sessionToken || f.wireData.empty() || f.wireData.size() % 8 != 0) return f;
    const Bytes iv(8, 0);
    auto plain = vplatform::crypto::desDecrypt(vplatform::crypto::Mode::Cbc, *sessionToken, iv, f.wireData);
    if (!plain.ok()) return f;
    Bytes clear = std::move(plain.value());
    const std::uint8_t pad = clear.empty() ? 0 : clear.back();
    if (pad == 0 || pad > 8 || pad > clear.size()) return f;
    clear.resize(clear.size() - pad);
    // The inner CRC covers the clear data and sits before the padding, as encipher builds it. A
    // wrong token can leave a plausible pad count by chance, so this is a second test of the
    // result.
    if (clear.empty() || crc8(vplatform::ByteView(clear.data(), clear.size() - 1)) != clear.back()) return f;
    clear.pop_back();
    f.data = std::move(clear);
    f.decipheredOk = true;
    return f;
}

// ---- Script
// ------------------------------------------------------------------------------------------------

void OroPadOldReader::setSessionToken(std::optional<Bytes> token) {
    std::lock_guard lock(mutex_);
    sessionToken_ = std::move(token);
}

// A withheld command is still recorded, but hearFrame does not run answersTo for it, so it gets no
// acknowledgement or answer and does not move the card script on. Without an ID this holds for
// every command until clearWithheld.
void OroPadOldReader::withholdAcknowledgements(std::optional<std::uint8_t> commandId) {
    std::lock_guard lock(mutex_);
    if (commandId) {
        withheld_.insert(*commandId);
    } else {
        withholdAll_ = true;
    }
}

void OroPadOldReader::clearWithheld() {
    std::lock_guard lock(mutex_);
    withheld_.clear();
    withholdAll_ = false;
}

// Entries add up, and answersTo lets the last one for an ID win, even over its own 0xF0. A status
// other than 0x00 leaves the command with the acknowledgement alone.
void OroPadOldReader::setAckStatus(std::uint8_t commandId, std::uint8_t status) {
    std::lock_guard lock(mutex_);
    ackStatus_.emplace_back(commandId, status);
}

void OroPadOldReader::setPowerOnAnswer(Bytes ksn, Bytes atr) {
    std::lock_guard lock(mutex_);
    ksn_ = std::move(ksn);
    atr_ = std::move(atr);
}

void OroPadOldReader::setSpecialCheckSeeds(std::uint16_t seed1, std::uint16_t seed2) {
    std::lock_guard lock(mutex_);
    seed1_ = seed1;
    seed2_ = seed2;
}

void OroPadOldReader::setFirmwareVersion(std::uint8_t major, std::uint8_t minor) {
    std::lock_guard lock(mutex_);
    firmwareMajor_ = major;
    firmwareMinor_ = minor;
}

void OroPadOldReader::setOtaAnswer(Bytes answer) {
    std::lock_guard lock(mutex_);
    otaAnswer_ = std::move(answer);
}

void OroPadOldReader::setEmvScript(EmvScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

// cardIn_ is set even when no check is open, so that a later 0x7A finds the card at once. With a
// check open, the flag is cleared under the lock, so one check gets one answer, and the frame is
// sent after the lock is let go.
void OroPadOldReader::insertCard() {
    std::optional<Bytes> token;
    {
        std::lock_guard lock(mutex_);
        cardIn_ = true;
        if (!checkPending_) return;
        checkPending_ = false;
        token = sessionToken_;
    }
    say({answerFrame(token, 0x7B, oroPadSimOnePiece(Bytes{0x01}))});
}

// Answers only an open check and returns false without sending when there is none. Unlike
// insertCard it leaves nothing behind for a later check; swipeCardWhenAsked does that.
bool OroPadOldReader::swipeCard(const Bytes& trackPacket) {
    std::optional<Bytes> token;
    {
        std::lock_guard lock(mutex_);
        if (!checkPending_) return false;
        checkPending_ = false;
        token = sessionToken_;
    }
    Bytes status{0x04};  // card swiped: the track packet follows
    status.insert(status.end(), trackPacket.begin(), trackPacket.end());
    say({answerFrame(token, 0x7B, oroPadSimOnePiece(status))});
    return true;
}

// Builds two layers under the same key: the padded track 2 is enciphered into tag 0x0A, then the
// whole item list with its CRC is enciphered again as the block. If an encryption fails, its part
// is left empty and the packet still gets its header and CRC.
OroPadOldReader::Bytes OroPadOldReader::swipePacket(const SwipedCard& card, const std::string& trackKeyHex) {
    const Bytes key = oroPadSimHex(trackKeyHex);
    const Bytes zeroIv(8, 0);
    const auto put = [](Bytes& out, std::uint8_t tag, const Bytes& value) {
        out.push_back(tag);
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };
    // Of a 16-digit number the first six and last four digits stay, 10 digits in 5 bytes, while
    // the count byte before them still says 16.
    const std::string shown =
        card.pan.size() >= 10 ? card.pan.substr(0, 6) + card.pan.substr(card.pan.size() - 4) : card.pan;
    Bytes pan{static_cast<std::uint8_t>(card.pan.size())};
    const Bytes shownBcd = oroPadSimHex(shown);
    pan.insert(pan.end(), shownBcd.begin(), shownBcd.end());
    std::string track2 = ";" + card.pan + "=" + card.expiry + card.serviceCode + "0000000?";
    Bytes clearTrack(track2.begin(), track2.end());
    // Rounds up to whole 8-byte blocks with zeros. With 16, 4 and 3 digits for number, expiry and
    // service code the text has 33 characters and grows to 40.
    clearTrack.resize((clearTrack.size() + 7) / 8 * 8, 0);
    const auto encTrack =
        vplatform::crypto::tripleDesEncrypt(vplatform::crypto::Mode::Cbc, key, zeroIv, clearTrack);
    Bytes plain;
    put(plain, 0x01, pan);
    put(plain, 0x05, oroPadSimHex(card.expiry));
    // Two digits fill a byte, so an odd count gets a leading zero: 201 becomes 02 01.
    put(plain, 0x07, oroPadSimHex(std::string(card.serviceCode.size() % 2, '0') + card.serviceCode));
    put(plain, 0x08, oroPadSimHex(card.ksn));
    put(plain, 0x0A, encTrack.ok() ? encTrack.value() : Bytes());
    while ((plain.size() + 1) % 8 != 0) plain.push_back(0);
    // The zeros added above leave room for just this byte, so that list and CRC fill whole blocks:
    // 21 bytes get 2 zeros, and the CRC makes 24.
    plain.push_back(crc8(plain));
    const auto sealed = vplatform::crypto::tripleDesEncrypt(vplatform::crypto::Mode::Cbc, key, zeroIv, plain);
    const Bytes block = sealed.ok() ? sealed.value() : Bytes();
    Bytes packet{0x65,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 static_cast<std::uint8_t>(block.size() >> 8),
                 static_cast<std::uint8_t>(block.size() & 0xFF)};
    packet.insert(packet.end(), block.begin(), block.end());
    packet.push_back(crc8(packet));
    return packet;
}

// The packet is not used up: each 0x7A that finds no inserted card is answered with it, until this
// is called again with nullopt or another packet. A check that is already open is not answered by
// it.
void OroPadOldReader::swipeCardWhenAsked(std::optional<Bytes> trackPacket) {
    std::lock_guard lock(mutex_);
    swipeWhenAsked_ = std::move(trackPacket);
}

// Each turn of the loop adds a length byte of 10 and ten equal bytes, with a different fill each
// time, so that mixed-up fields can be told apart. The whole is 17 + 33 + 2 = 52 bytes.
OroPadOldReader::Bytes OroPadOldReader::typicalDeviceInfo() {
    Bytes info{0x00, 0x7B, 2, 1, 1, 3, 3, 58, 0, 0, 0x0E, 0x00, 0x02, 0x03, 0x01, 0x00, 0x04};
    for (const std::uint8_t fill : {0x11, 0x22, 0x33}) {
        info.push_back(10);
        info.insert(info.end(), 10, fill);
    }
    info.push_back(0);  // the unused field
    info.push_back(0);  // no TLV block
    return info;
}

bool OroPadOldReader::waitsForCard() const {
    std::lock_guard lock(mutex_);
    return checkPending_;
}

void OroPadOldReader::setDeviceInfo(Bytes payload) {
    std::lock_guard lock(mutex_);
    deviceInfo_ = std::move(payload);
}

void OroPadOldReader::setCapks(std::vector<Capk> keys) {
    std::lock_guard lock(mutex_);
    capks_ = std::move(keys);
}

void OroPadOldReader::setEmvReports(std::vector<EmvReport> reports) {
    std::lock_guard lock(mutex_);
    reports_ = std::move(reports);
}

void OroPadOldReader::setAnswerPieceSize(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // At least 1, because answersTo divides by it.
    pieceSize_ = std::max<std::size_t>(bytes, 1);
}

void OroPadOldReader::requestReceipt(std::uint8_t receiptNumber, bool reprint) {
    say({frame(0x59, Bytes{receiptNumber, static_cast<std::uint8_t>(reprint ? 1 : 0)})});
}

void OroPadOldReader::requestAmount(std::uint8_t formatVersion) { say({frame(0x05, Bytes{formatVersion})}); }

void OroPadOldReader::endPrinting() { say({frame(0x5B, Bytes{0x00})}); }

// Goes out as given, in plain even when a session token is set; sendEncipheredFrame is the one
// that uses the token. The resend byte takes the place of the status.
void OroPadOldReader::sendFrame(std::uint8_t id, const Bytes& data, std::uint8_t resendByte) {
    say({frame(id, data, resendByte)});
}

void OroPadOldReader::sendEncipheredFrame(std::uint8_t id, const Bytes& data) {
    std::optional<Bytes> token;
    {
        std::lock_guard lock(mutex_);
        token = sessionToken_;
    }
    say({frame(id, token ? encipher(*token, data) : data, 0x40)});
}

// The CRC comes first, then 1 to 8 bytes that each hold the pad count, the order that parse
// undoes. Five data bytes and the CRC make 6, so 02 02 follows; seven and the CRC make 8, so a
// full block of eight 08 bytes is added. A failed encryption gives empty data.
OroPadOldReader::Bytes OroPadOldReader::encipher(const Bytes& token, const Bytes& data) {
    Bytes plain = data;
    plain.push_back(crc8(data));
    const auto pad = static_cast<std::uint8_t>(8 - plain.size() % 8);
    plain.insert(plain.end(), pad, pad);
    const Bytes iv(8, 0);
    auto out = vplatform::crypto::desEncrypt(vplatform::crypto::Mode::Cbc, token, iv, plain);
    return out.ok() ? std::move(out.value()) : Bytes();
}

// ---- What the host sent -----------------------------------------------------------------------------------

std::vector<OroPadOldReader::HostFrame> OroPadOldReader::heardFrames() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

// heardFrames takes the lock and returns a copy, so this loop needs no lock of its own.
std::vector<OroPadOldReader::HostFrame> OroPadOldReader::heardCommands() const {
    std::vector<HostFrame> out;
    for (auto& f : heardFrames())
        if (f.id != kOroPadSimAck) out.push_back(f);
    return out;
}

// Repeats count too, so a command sent again after a withheld acknowledgement counts twice. So do
// frames that could not be deciphered.
std::size_t OroPadOldReader::countHeard(std::uint8_t commandId) const {
    std::size_t n = 0;
    for (const auto& f : heardFrames()) n += f.id == commandId ? 1 : 0;
    return n;
}

// ---- Hearing and answering -----------------------------------------------------------------------------

void OroPadOldReader::hearStuffed(const Bytes& chunk) {
    // Frames are collected under the lock and handled after it, because hearFrame locks mutex_
    // itself. The start-up notice goes out before the answers to frames in the same chunk.
    std::vector<Bytes> frames;
    bool startUp = false;
    {
        std::lock_guard lock(mutex_);
        std::size_t from = 0;
        // Looked for only between frames and at the start of a chunk, and only when all ten bytes
        // come together.
        if (pending_.empty() && chunk.size() >= kOroPadSimStartUp.size() &&
            std::equal(kOroPadSimStartUp.begin(), kOroPadSimStartUp.end(), chunk.begin())) {
            startUp = true;
            from = kOroPadSimStartUp.size();
        }
        for (std::size_t i = from; i < chunk.size(); ++i) {
            const std::uint8_t b = chunk[i];
            // pending_ keeps the start byte as its first element, so empty means that no frame is
            // open, and bytes outside a frame are dropped. That element is cut off again when the
            // end byte closes the frame.
            if (pending_.empty()) {
                if (b == kOroPadSimStart) pending_.push_back(b);
                continue;
            }
            if (b == kOroPadSimEscape && i + 1 < chunk.size()) {
                pending_.push_back(chunk[++i]);
                continue;
            }
            if (b == kOroPadSimEnd) {
                frames.emplace_back(pending_.begin() + 1, pending_.end());
                pending_.clear();
                continue;
            }
            pending_.push_back(b);
        }
    }
    if (startUp) sayRaw(Bytes(kOroPadSimStartUpNotice.begin(), kOroPadSimStartUpNotice.end()));
    for (const auto& f : frames) hearFrame(f);
}

// A frame that parse refuses is neither recorded nor answered. The host's own acknowledgements are
// recorded but get no reply, or the two sides could go on acknowledging each other.
void OroPadOldReader::hearFrame(const Bytes& bytes) {
    std::optional<HostFrame> f;
    bool answer = true;
    {
        std::lock_guard lock(mutex_);
        f = parse(bytes, sessionToken_);
        if (!f) return;
        f->at = vplatform::monotonicNow();
        heard_.push_back(*f);
        answer = f->id != kOroPadSimAck && !withholdAll_ && !withheld_.contains(f->id);
    }
    if (answer) say(answersTo(*f));
}

// Answers the key and report queries from the stored lists; nullopt, for another ID, tells
// answersTo to try the script. A known query without a match still gets an answer, with nothing in
// it. Matching compares hexadecimal text, so stored fields must be written in the form that
// hex::encode returns.
std::optional<OroPadOldReader::Bytes> OroPadOldReader::capkAnswerTo(const HostFrame& f) const {
    const vplatform::ByteView request = !f.data.empty() && f.data[0] == kOroPadSimHostStart
                                            ? vplatform::ByteView(f.data).subspan(1)
                                            : vplatform::ByteView(f.data);
    std::lock_guard lock(mutex_);
    Bytes out;
    switch (f.id) {
        case 0x6E: {
            Bytes list;
            for (const Capk& k : capks_) {
                Bytes entry;
                oroPadSimPut(entry, "DF824A", oroPadSimHex(k.location));
                oroPadSimPut(entry, "DF824B", oroPadSimHex(k.rid));
                oroPadSimPut(entry, "9F22", oroPadSimHex(k.index));
                oroPadSimPut(list, "FF8242", entry);
            }
            oroPadSimPut(out, "FF8241", list);
            return out;
        }
        case 0x64: {
            const std::string location = oroPadSimFind(request, "DF824A");
            Bytes entry;
            for (const Capk& k : capks_) {
                if (k.location != location) continue;
                oroPadSimPut(entry, "DF824A", oroPadSimHex(k.location));
                oroPadSimPut(entry, "DF824B", oroPadSimHex(k.rid));
                oroPadSimPut(entry, "9F22", oroPadSimHex(k.index));
                oroPadSimPut(entry, "DF824D", oroPadSimHex(k.exponent));
                oroPadSimPut(entry, "DF824E", oroPadSimHex(k.modulus));
                oroPadSimPut(entry, "DF824F", oroPadSimHex(k.checksum));
                oroPadSimPut(entry, "DF8250", oroPadSimHex(k.size));
                break;
            }
            oroPadSimPut(out, "FF8242", entry);
            return out;
        }
        case 0x66: {
            const std::string rid = oroPadSimFind(request, "DF824B");
            const std::string index = oroPadSimFind(request, "9F22");
            for (const Capk& k : capks_)
                if (k.rid == rid && k.index == index) oroPadSimPut(out, "DF824A", oroPadSimHex(k.location));
            return out;
        }
        case 0x6A:
            for (const EmvReport& r : reports_) {
                Bytes entry;
                oroPadSimPut(entry, "DF24", oroPadSimHex(r.index));
                oroPadSimPut(entry, "9F06", oroPadSimHex(r.aid));
                oroPadSimPut(out, "FF8240", entry);
            }
            return out;
        case 0x6C: {
            const std::string index = oroPadSimFind(request, "DF24");
            for (const EmvReport& r : reports_)
                if (r.index == index) out = r.report;
            return out;
        }
        default:
            return std::nullopt;
    }
}

// The acknowledgement is the first frame, and a status other than 0x00 makes it the only one. The
// locked block that copies the script fields ends before the switch, because capkAnswerTo and
// scriptedAnswersTo lock mutex_ themselves.
std::vector<OroPadOldReader::Bytes> OroPadOldReader::answersTo(const HostFrame& f) {
    std::uint8_t status = f.enciphered && !f.decipheredOk ? 0xF0 : 0x00;
    Bytes ksn, atr;
    std::optional<Bytes> token;
    std::uint16_t seed1 = 0, seed2 = 0;
    std::size_t pieceSize = 0;
    {
        std::lock_guard lock(mutex_);
        seed1 = seed1_;
        seed2 = seed2_;
        for (const auto& [id, s] : ackStatus_)
            if (id == f.id) status = s;
        ksn = ksn_;
        atr = atr_;
        token = sessionToken_;
        pieceSize = pieceSize_;
    }
    std::vector<Bytes> out{ackFrame(f.id, status)};
    if (status != 0x00) return out;
    // Hides the member of the same name and enciphers when there is a token; the cases that write
    // OroPadOldReader::frame build the frame exactly as given.
    const auto frame = [&token](std::uint8_t id, const Bytes& data) { return answerFrame(token, id, data); };
    switch (f.id) {
        case 0x50: {  // the initialisation: old firmware answers 0x51, in plain, its version in bytes 6-7
            std::lock_guard lock(mutex_);
            out.push_back(
                OroPadOldReader::frame(0x51, Bytes{0, 0, 0, 0, 0, 0, firmwareMajor_, firmwareMinor_}));
            break;
        }
        case 0x90: {  // a firmware-update packet, or a key
            std::lock_guard lock(mutex_);
            if (otaAnswer_) out.push_back(frame(0x91, *otaAnswer_));
            break;
        }
        case 0x26: {  // ICC power-on: KSN, ATR length, ATR
            Bytes data = ksn;
            data.push_back(static_cast<std::uint8_t>(atr.size() >> 8));
            data.push_back(static_cast<std::uint8_t>(atr.size() & 0xFF));
            data.insert(data.end(), atr.begin(), atr.end());
            // The check byte follows the data as it goes on the line, enciphered or not.
            Bytes line = token ? encipher(*token, data) : data;
            // Added after enciphering, which is why answerFrame is not used here: it would
            // encipher the check byte as well.
            line.push_back(OroSwipeOldReader::specialCheckByte(line, seed1, seed2));
            out.push_back(OroPadOldReader::frame(0x27, line, token ? 0x40 : 0x00));
            break;
        }
        case 0x28:
            out.push_back(frame(0x29, Bytes{0x00}));
            break;
        case 0x08: {  // the device information; the test command shares the ID but carries more
            std::lock_guard lock(mutex_);
            if (deviceInfo_ && f.data == Bytes{kOroPadSimHostStart}) out.push_back(frame(0x09, *deviceInfo_));
            break;
        }
        case 0x5E:  // a print piece: 10, total, number, data; printed
            if (f.data.size() >= 3) out.push_back(frame(0x5F, Bytes{f.data[1], f.data[2], 0x00}));
            break;
        case 0x66:  // the key location comes in one frame
            if (auto answer = capkAnswerTo(f)) out.push_back(frame(0x67, *answer));
            break;
        default: {
            if (auto answer = capkAnswerTo(f)) {
                // Rounds up, and an empty answer still gets one piece. With a piece size of 100,
                // 250 bytes go out as pieces of 100, 100 and 50, numbered from 1. Total and number
                // take one byte each, so the piece size has to keep the total within 255.
                const std::size_t total =
                    std::max<std::size_t>(1, (answer->size() + pieceSize - 1) / pieceSize);
                for (std::size_t n = 1; n <= total; ++n) {
                    Bytes piece{static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(n)};
                    const std::size_t at = (n - 1) * pieceSize;
                    const std::size_t end = std::min(answer->size(), at + pieceSize);
                    if (at < end) piece.insert(piece.end(), answer->begin() + at, answer->begin() + end);
                    out.push_back(frame(static_cast<std::uint8_t>(f.id + 1), piece));
                }
                break;
            }
            auto scripted = scriptedAnswersTo(f, token);
            out.insert(out.end(), scripted.begin(), scripted.end());
            break;
        }
    }
    return out;
}

OroPadOldReader::Bytes OroPadOldReader::answerFrame(const std::optional<Bytes>& token, std::uint8_t id,
                                                    const Bytes& data) {
    // Inside a session the answers go out enciphered and marked; acknowledgements stay plain.
    return token ? frame(id, encipher(*token, data), 0x40) : frame(id, data);
}

// Plays one step of the card dialogue per host command: 0x7A looks for a card, 0x86 leads to the
// amount request, 0x04 brings the amount, 0x06 the choice of application and 0x12 ends with the
// result. No step is remembered apart from the card flags, so the order is up to the host. Without
// a script only the acknowledgement goes out.
std::vector<OroPadOldReader::Bytes> OroPadOldReader::scriptedAnswersTo(const HostFrame& f,
                                                                       const std::optional<Bytes>& token) {
    std::lock_guard lock(mutex_);
    if (!script_) return {};
    const EmvScript& script = *script_;
    const auto frame = [&token](std::uint8_t id, const Bytes& data) { return answerFrame(token, id, data); };
    std::vector<Bytes> out;
    // Reached straight from 0x04 when there are fewer than two applications, otherwise from 0x06.
    // The PIN frames and the online data go out together, without waiting for the host.
    const auto afterChoice = [&] {
        out.push_back(frame(0x0B, Bytes{}));      // enter the PIN on the keypad
        out.push_back(frame(0x33, Bytes{0xF8}));  // entered
        out.push_back(frame(0x0F, oroPadSimOnePiece(script.onlineTlv)));
    };
    switch (f.id) {
        case 0x7A:
            // An inserted card is reported at once and goes before a prepared swipe. With neither,
            // only 0x32 goes out now, and checkPending_ leaves the 0x7B to insertCard or
            // swipeCard.
            if (cardIn_) {
                out.push_back(frame(0x7B, oroPadSimOnePiece(Bytes{0x01})));
            } else if (swipeWhenAsked_) {
                out.push_back(frame(0x32, Bytes{}));
                Bytes swiped{0x04};  // card swiped: the track packet follows
                swiped.insert(swiped.end(), swipeWhenAsked_->begin(), swipeWhenAsked_->end());
                out.push_back(frame(0x7B, oroPadSimOnePiece(swiped)));
            } else {
                checkPending_ = true;
                out.push_back(frame(0x32, Bytes{}));
            }
            break;
        case 0x7E:
            // A card inserted after this is still noted in cardIn_, but not announced.
            checkPending_ = false;
            break;
        case 0x86:
            out.push_back(frame(0x05, Bytes{script.amountFormatVersion}));
            break;
        case 0x04: {
            if (f.data.size() == 1) break;  // the host refused to give an amount
            out.push_back(frame(0x30, Bytes{0x00}));
            if (script.applications.size() < 2) {
                afterChoice();
                break;
            }
            // The count includes the opening frame: two applications give 03 01, then 03 02 and 03
            // 03, each followed by the application's bytes and a closing 00.
            const auto count = static_cast<std::uint8_t>(script.applications.size() + 1);
            out.push_back(frame(0x07, oroPadSimOnePiece(Bytes{count, 0x01})));
            for (std::size_t i = 0; i < script.applications.size(); ++i) {
                Bytes entry{count, static_cast<std::uint8_t>(i + 2)};
                entry.insert(entry.end(), script.applications[i].begin(), script.applications[i].end());
                entry.push_back(0x00);
                out.push_back(frame(0x07, oroPadSimOnePiece(entry)));
            }
            break;
        }
        case 0x06:
            // An empty choice, or one that starts with 0x00, gets no more than the
            // acknowledgement.
            if (!f.data.empty() && f.data[0] != 0x00) afterChoice();
            break;
        case 0x12: {
            out.push_back(frame(0x21, Bytes{script.displayAfterOnline}));
            out.push_back(frame(0x15, oroPadSimOnePiece(script.batchTlv)));
            Bytes result{script.resultCode, static_cast<std::uint8_t>(script.receipt.size())};
            result.insert(result.end(), script.receipt.begin(), script.receipt.end());
            out.push_back(frame(0x11, result));
            // The card counts as taken out once the result is given, so the next 0x7A does not
            // find it until insertCard is called again.
            cardIn_ = false;
            break;
        }
        default:
            break;
    }
    return out;
}

void OroPadOldReader::sayRaw(const Bytes& bytes) {
    switch (link_) {
        case Link::Classic:
            if (auto a = accessory_.lock()) a->sendToHost(bytes);
            return;
        case Link::LowEnergy:
            if (auto p = peripheral_.lock()) p->notifyHost(bytes);
            return;
        case Link::Audio:
            return;  // the jack has no start-up exchange
    }
}

// Frames come in without markers and are stuffed here, for the two radio links only. When the link
// object is gone, nothing is sent and no error is raised.
void OroPadOldReader::say(const std::vector<Bytes>& frames) {
    switch (link_) {
        case Link::Classic:
            if (auto a = accessory_.lock())
                for (const auto& f : frames) a->sendToHost(stuff(f));
            return;
        case Link::LowEnergy:
            if (auto p = peripheral_.lock())
                for (const auto& f : frames) p->notifyHost(stuff(f));
            return;
        case Link::Audio: {
            auto jack = jack_.lock();
            if (!jack) return;
            KespaAudioReaderOptions options;  // the reader hears at 11025 and speaks at 7350
            // All frames go into one line of samples, with silence before, between and after them,
            // and are spoken in a single call, so the acknowledgement and its answers keep their
            // order and spacing.
            std::vector<std::int16_t> line(kOroPadSimAudioGap, 0);
            for (const Bytes& f : frames) {
                const auto samples = KespaAudioReader::renderAnswer(f, options);
                line.insert(line.end(), samples.begin(), samples.end());
                line.insert(line.end(), kOroPadSimAudioGap, 0);
            }
            jack->speak(line);
            return;
        }
    }
}

}  // namespace sim
