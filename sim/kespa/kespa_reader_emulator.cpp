/*
 * Plays the reader's end of the host link: bytes from the host are collected, cut into frames,
 * joined into commands and answered. process splits the buffer, handleFrame deals with
 * acknowledgements and blocks, handlePayload deciphers and routes the command, and queueMessage
 * and queueBlocks turn the answer back into frames. One mutex guards the shared state; the
 * handlers run with it held and append to an output list, which is sent after it is released. An
 * initialisation decides whether a session token exists, and with one later messages are
 * enciphered. Card dialogues move through fixed steps, so a command that comes out of turn is not
 * taken by them.
 */
#include "sim/kespa/kespa_reader_emulator.h"

#include <algorithm>
#include <array>

#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa/kespa_wire.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace sim {

namespace {

namespace crypto = vplatform::crypto;
using ByteView = std::span<const std::uint8_t>;

constexpr std::uint8_t kInitCommand = 0x50;
// The Bluetooth start-up command a host writes unframed on a fresh link, and the reader's answer.
constexpr std::uint8_t kStartUpSync = 0x55;
constexpr std::array<std::uint8_t, 10> kStartUpCommand = {0x55, 0x07, 0x00, 0x3F, 0x00,
                                                          0x00, 0x03, 0xE8, 0x01, 0xCE};
constexpr std::array<std::uint8_t, 10> kStartUpAnswer = {0x66, 0x07, 0x00, 0x3F, 0x00,
                                                         0x00, 0x03, 0xE8, 0x01, 0xBD};
// In an empty host frame this status asks for the blocks from the named index on, while 1 and 2
// ask for the whole message again.
constexpr int kStatusBlockIndexError = 6;

// A channel frame off the audio jack as the Bluetooth links carry it: the volume byte dropped, the check
// byte taken over what is left. A check byte that failed over the volume byte stays failed, so the frame
// is refused as one with a bad check byte. Too short: nothing.
Bytes kespaEmulatorUnwrapJack(const Bytes& heard) {
    // Six bytes are the least: the volume byte, two header bytes, two length bytes and the check
    // byte, with no channel data.
    if (heard.size() < 6) return {};
    // The volume byte shifts everything by one, so the length sits at 3 and 4 here and at 2 and 3
    // in the frame that is returned.
    const std::size_t length = (static_cast<std::size_t>(heard[3]) << 8) | heard[4];
    if (heard.size() < length + 6) return {};
    const std::span<const std::uint8_t> wrapped(heard.data(), length + 5);
    const bool good = kespa_wire::crc8(wrapped) == heard[length + 5];
    // Copying from the second byte drops the volume byte. The old check byte is left out as well,
    // since it covered the volume byte and no longer fits.
    Bytes frame(heard.begin() + 1, heard.begin() + static_cast<std::ptrdiff_t>(length + 5));
    const std::uint8_t check = kespa_wire::crc8(frame);
    // The complement differs from the right check byte whatever its value, so the frame is sure to
    // be refused further on and the host gets its NACK.
    frame.push_back(good ? check : static_cast<std::uint8_t>(~check));
    return frame;
}

// Invalid hex gives no bytes, so a profile or card field written wrongly becomes an empty item.
Bytes fromHex(std::string_view hex) { return vplatform::hex::decode(hex).value_or(Bytes()); }

// High byte first: 300 is written as 01 2C. Bits above the sixteenth are dropped, so lengths must
// stay below 65536.
void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A BER-TLV with a one- or two-byte tag (given as hex) and a short or 0x81/0x82 length.
void putTlv(Bytes& out, const std::string& tagHex, const Bytes& value) {
    const Bytes tag = fromHex(tagHex);
    out.insert(out.end(), tag.begin(), tag.end());
    // The borders lie at 127 and 255: 127 bytes are written as 7F, 128 as 81 80 and 256 as 82 01
    // 00.
    if (value.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else if (value.size() <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else {
        out.push_back(0x82);
        put16(out, value.size());
    }
    out.insert(out.end(), value.begin(), value.end());
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Cuts or zero-fills to exactly eight bytes, so the loops over key halves and masks can index them
// without a check.
Bytes eight(const std::string& hex) {
    Bytes b = fromHex(hex);
    b.resize(8, 0);
    return b;
}

// The reader's own two-key Triple-DES key of an 8-byte half.
Bytes sessionKey(const Bytes& half, const Bytes& mask) {
    // The second half is the first XORed with the mask, making 16 bytes. Both inputs must hold
    // eight bytes, which eight or a fixed-size buffer ensures for the callers here.
    Bytes key = half;
    for (std::size_t i = 0; i < 8; ++i) key.push_back(half[i] ^ mask[i]);
    return key;
}

// A failed encryption gives eight zero bytes rather than none, because handleInit takes the first
// three bytes of a result without testing its size.
Bytes tdes(const Bytes& key, const Bytes& block) {
    auto r = crypto::tripleDesEncrypt(crypto::Mode::Ecb, key, {}, block);
    return r.ok() ? r.value() : Bytes(8, 0);
}

// Whether the first bytes of a (possibly stuffed) frame are a C05 initialisation.
bool findStuffedEnd(const Bytes& b, std::size_t& end) {
    // The search starts behind the start byte and jumps over the byte after each escape, so an
    // escaped end byte is not taken for the end. The result points one past the end byte; false
    // means the rest of the frame has yet to arrive.
    for (std::size_t i = 1; i < b.size(); ++i) {
        if (b[i] == kespa_wire::kFrameEscape) {
            ++i;
            continue;
        }
        if (b[i] == kespa_wire::kFrameEnd) {
            end = i + 1;
            return true;
        }
    }
    return false;
}

// The value of `tag` (hex) in BER-TLV data, read from the wire format: tags of one to three bytes,
// short, 81 and 82 lengths. Nothing when absent or malformed.
std::optional<Bytes> tlvValue(const Bytes& data, std::string_view tagHex) {
    const Bytes tag = fromHex(tagHex);
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t start = i;
        // The low five bits all set announce further tag bytes, and those with the top bit set are
        // followed by another: DF 0E ends after two bytes, DF 83 58 after three.
        if ((data[i++] & 0x1F) == 0x1F) {
            while (i < data.size() && (data[i] & 0x80)) ++i;
            ++i;
        }
        // A broken item ends the search with nothing, but a wanted tag that stood before it has
        // been returned by then.
        if (i >= data.size()) return std::nullopt;
        const Bytes found(data.begin() + static_cast<std::ptrdiff_t>(start),
                          data.begin() + static_cast<std::ptrdiff_t>(i));
        std::size_t length = data[i++];
        if (length == 0x81 || length == 0x82) {
            const std::size_t n = length - 0x80;
            if (i + n > data.size()) return std::nullopt;
            length = 0;
            for (std::size_t k = 0; k < n; ++k) length = (length << 8) | data[i++];
        }
        if (i + length > data.size()) return std::nullopt;
        // The first match is returned. Values are not searched for nested items, so a tag inside
        // DF3B is reached by calling this again on that value.
        if (found == tag)
            return Bytes(data.begin() + static_cast<std::ptrdiff_t>(i),
                         data.begin() + static_cast<std::ptrdiff_t>(i + length));
        i += length;
    }
    return std::nullopt;
}

std::string hexOf(const Bytes& b) { return vplatform::hex::encode(b); }

// Digits as BCD, padded with F to whole bytes.
Bytes bcd(std::string digits, char pad = 'F') {
    // An odd digit gets the pad behind it: "123" becomes 12 3F. The digits may contain F and D, as
    // they are read as hex, which lets masked numbers and track separators pass through.
    if (digits.size() % 2 != 0) digits.push_back(pad);
    return fromHex(digits);
}

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

KespaReaderEmulator::KespaReaderEmulator(KespaReaderProfile profile) : profile_(std::move(profile)) {}

// Replaces the sender under the lock. A flush already running works on its own copy and finishes
// with the old one.
void KespaReaderEmulator::setSend(Send send) {
    std::lock_guard lock(mutex_);
    send_ = std::move(send);
}

std::shared_ptr<KespaReaderEmulator> KespaReaderEmulator::attach(KespaBleReader& reader,
                                                                 KespaReaderProfile profile) {
    auto emulator = std::make_shared<KespaReaderEmulator>(std::move(profile));
    // The reader's callback holds the emulator weakly, so the returned pointer is what keeps it
    // alive. Once the caller drops it, host writes go unanswered.
    std::weak_ptr<KespaReaderEmulator> weak = emulator;
    reader.setResponder(KespaBleReader::kReceive, [weak](const Bytes& written) -> std::optional<Bytes> {
        if (auto e = weak.lock()) e->onHostBytes(written);
        return std::nullopt;
    });
    // The answers leave through this sender and not as the responder's result, so one write can
    // bring several frames. The reader is captured by reference and must outlive any sending.
    emulator->setSend([&reader](const Bytes& bytes) { reader.notifyHost(bytes); });
    return emulator;
}

std::shared_ptr<KespaReaderEmulator> KespaReaderEmulator::attach(KespaBtReader& reader,
                                                                 KespaReaderProfile profile) {
    auto emulator = std::make_shared<KespaReaderEmulator>(std::move(profile));
    std::weak_ptr<KespaReaderEmulator> weak = emulator;
    // Chunks are handed on as the link cut them. A command split over several chunks is put
    // together in the emulator's buffer.
    reader.setResponder([weak](const Bytes& chunk) -> std::optional<Bytes> {
        if (auto e = weak.lock()) e->onHostBytes(chunk);
        return std::nullopt;
    });
    // Here too the reader is held by reference, so it must still exist when the emulator sends a
    // message unasked.
    emulator->setSend([&reader](const Bytes& bytes) { reader.sendToHost(bytes); });
    return emulator;
}

std::shared_ptr<KespaReaderEmulator> KespaReaderEmulator::attach(
    const std::shared_ptr<KespaAudioReader>& jack, KespaReaderProfile profile, std::size_t gap) {
    auto emulator = std::make_shared<KespaReaderEmulator>(std::move(profile));
    const std::weak_ptr<KespaAudioReader> line = jack;
    // Turns a frame into samples and adds gap samples of silence behind it, so that frames spoken
    // one after another stay apart on the line.
    const auto speak = [line, gap](const Bytes& frame) {
        auto samples = KespaAudioReader::renderAnswer(frame, KespaAudioReaderOptions{});
        samples.insert(samples.end(), gap, 0);
        if (auto reader = line.lock()) reader->speak(samples);
    };
    const std::weak_ptr<KespaReaderEmulator> weak = emulator;
    jack->setResponder([weak, speak](const Bytes& heard) -> std::optional<Bytes> {
        const auto self = weak.lock();
        // What the reader could not demodulate is noise to it: it stays silent.
        if (!self || heard.empty()) return std::nullopt;
        auto frames = self->answerAll(heard);
        if (frames.empty()) return std::nullopt;
        // The responder can return one frame, so the first is the direct answer and the others are
        // posted to the main queue in their order, one task per frame.
        for (std::size_t i = 1; i < frames.size(); ++i)
            vplatform::MainQueue::shared()->post([speak, frame = frames[i]] { speak(frame); });
        return frames.front();
    });
    // Messages sent unasked, such as swipeNow's, have no responder call to return through and are
    // spoken directly.
    emulator->setSend(speak);
    return emulator;
}

// A scripted answer is tried before the built-in handlers, so it can replace any of them. It runs
// with the emulator's lock held, after the command has been recorded.
void KespaReaderEmulator::setAnswer(const std::string& hostCommandID, AnswerFor answer) {
    std::lock_guard lock(mutex_);
    answers_[hostCommandID] = std::move(answer);
}

void KespaReaderEmulator::clearAnswer(const std::string& hostCommandID) {
    std::lock_guard lock(mutex_);
    answers_.erase(hostCommandID);
}

// Stays armed until a block with this index is due, so index 2 waits for a message of at least
// three blocks. Minus one is the disarmed state.
void KespaReaderEmulator::loseBlockOnce(int index) {
    std::lock_guard lock(mutex_);
    loseBlock_ = index;
}

// Works like the loss of a block: it is spent on the first block with this index that is really
// sent.
void KespaReaderEmulator::duplicateBlockOnce(int index) {
    std::lock_guard lock(mutex_);
    duplicateBlock_ = index;
}

// Counts host frames that carry data; acknowledgements do not use it up. A refused frame is not
// parsed further, so its command is missing from commands().
void KespaReaderEmulator::nackNext(int count, int status) {
    std::lock_guard lock(mutex_);
    nackCount_ = count;
    nackStatus_ = status;
}

// Counts outgoing frames of every kind, acknowledgements and NACKs as well as message blocks.
void KespaReaderEmulator::corruptCrcNext(int count) {
    std::lock_guard lock(mutex_);
    corruptCount_ = count;
}

// Commands are listed in order of arrival, once deciphered and parsed, whether or not an answer
// followed. A repeat sent by the host is a new entry.
std::vector<KespaReaderEmulator::HostCommand> KespaReaderEmulator::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// A host frame without channel data is noted here, whether it acknowledges or refuses a block.
std::vector<KespaReaderEmulator::HostAck> KespaReaderEmulator::acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
}

int KespaReaderEmulator::startUps() const {
    std::lock_guard lock(mutex_);
    return startUps_;
}

int KespaReaderEmulator::initialisations() const {
    std::lock_guard lock(mutex_);
    return initialisations_;
}

// True after an initialisation that agreed on a token. The next initialisation decides afresh, so
// this can turn false again.
bool KespaReaderEmulator::hasSession() const {
    std::lock_guard lock(mutex_);
    return sessionToken_.has_value();
}

// Sends with the lock released. A link that delivers the host's reply during the call leads back
// into onHostBytes, which needs the lock.
void KespaReaderEmulator::flush(std::vector<Bytes> out) {
    Send send;
    {
        std::lock_guard lock(mutex_);
        send = send_;
    }
    // Without a sender the frames are dropped, though the last message remains stored and can be
    // sent again later.
    if (!send) return;
    for (const auto& f : out) send(f);
}

void KespaReaderEmulator::onHostBytes(const Bytes& chunk) { flush(process(chunk)); }

// Gives the first frame and discards the others, so it suits commands whose whole answer is one
// single-block message.
std::optional<Bytes> KespaReaderEmulator::answerOne(const Bytes& heard) {
    auto out = answerAll(heard);
    if (out.empty()) return std::nullopt;
    return std::move(out.front());
}

std::vector<Bytes> KespaReaderEmulator::answerAll(const Bytes& heard) {
    {
        std::lock_guard lock(mutex_);
        // What was heard on the jack is one complete frame, so leftovers must not be joined to it.
        // The buffer is cleared again afterwards for the same reason.
        buffer_.clear();
    }
    // The initialisation comes as it is, while other frames have a volume byte in front and must
    // be unwrapped first.
    auto out = process(heard.empty() || heard[0] == kInitCommand ? heard : kespaEmulatorUnwrapJack(heard));
    {
        std::lock_guard lock(mutex_);
        buffer_.clear();
    }
    return out;
}

std::vector<Bytes> KespaReaderEmulator::process(const Bytes& chunk) {
    std::vector<Bytes> out;
    std::lock_guard lock(mutex_);
    // Links may cut frames anywhere, so bytes are added to what is left over. In the loop below,
    // break means wait for more bytes and continue means a frame was consumed.
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    while (!buffer_.empty()) {
        if (buffer_[0] == kespa_wire::kFrameStart) {
            std::size_t end = 0;
            if (!findStuffedEnd(buffer_, end)) break;
            const Bytes stuffed(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
            // The frame is removed before it is parsed, so one that cannot be read is passed over
            // instead of holding up those behind it.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
            const auto plain = kespa_wire::unstuff(stuffed);
            const auto c05 = plain ? kespa_wire::parseC05(*plain) : std::nullopt;
            // A stuffed frame that does not parse, or that holds another command, gets no answer.
            if (c05 && c05->command == kInitCommand) handleInit(c05->data, out);
            continue;
        }
        if (buffer_[0] == kInitCommand) {
            // The initialisation unstuffed, as the audio jack carries it (no C11 header has bit 4 set).
            if (buffer_.size() < 4) break;
            const std::size_t length = (static_cast<std::size_t>(buffer_[2]) << 8) | buffer_[3];
            // The whole frame is four header bytes, the data and one check byte: a length of 3
            // makes 8 bytes.
            if (buffer_.size() < length + 5) break;
            const Bytes whole(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
            if (const auto c05 = kespa_wire::parseC05(whole)) handleInit(c05->data, out);
            continue;
        }
        if (buffer_[0] == kStartUpSync) {
            if (buffer_.size() < kStartUpCommand.size()) break;
            // The start-up command must match in full. Other bytes that begin with the same value
            // fall through and are read as an ordinary channel frame.
            if (std::equal(kStartUpCommand.begin(), kStartUpCommand.end(), buffer_.begin())) {
                buffer_.erase(buffer_.begin(),
                              buffer_.begin() + static_cast<std::ptrdiff_t>(kStartUpCommand.size()));
                ++startUps_;
                out.emplace_back(kStartUpAnswer.begin(), kStartUpAnswer.end());
                continue;
            }
        }
        if (buffer_.size() < 4) break;
        const std::size_t length = (static_cast<std::size_t>(buffer_[2]) << 8) | buffer_[3];
        // A frame that is not complete stays in the buffer until a later chunk finishes it.
        if (buffer_.size() < length + 5) break;
        const Bytes whole(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
        handleFrame(whole, out);
    }
    return out;
}

// Lays out the two headers, the length, the data and a check byte over everything before it. An
// empty data part makes a five-byte acknowledgement or NACK.
Bytes KespaReaderEmulator::frame(std::uint8_t header1, std::uint8_t header2, const Bytes& channelData) {
    Bytes f{header1, header2};
    put16(f, channelData.size());
    f.insert(f.end(), channelData.begin(), channelData.end());
    std::uint8_t crc = kespa_wire::crc8(f);
    if (corruptCount_ > 0) {
        --corruptCount_;
        // XOR with a value other than zero is bound to change the check byte, so the host is sure
        // to see the error.
        crc ^= 0x5A;
    }
    f.push_back(crc);
    return f;
}

void KespaReaderEmulator::handleFrame(const Bytes& whole, std::vector<Bytes>& out) {
    const auto parsed = kespa_wire::parseC11(whole);
    if (!parsed) {
        out.push_back(frame(1, 0, {}));  // NACK: check byte
        return;
    }
    // Empty channel data marks the host's acknowledgement or NACK. It is not acknowledged in turn,
    // which would make the two sides answer each other without end.
    if (parsed->channelData.empty()) {
        acks_.push_back({parsed->channelStatus, parsed->currentBlockIndex, parsed->maxBlockIndex});
        if (parsed->channelStatus == kStatusBlockIndexError) {
            // If the host misses block 2 of four, blocks 2 and 3 go out again. The resend mark
            // stays as it was, unlike in the full repeat below.
            queueBlocks(static_cast<std::size_t>(parsed->currentBlockIndex), out);
        } else if (parsed->channelStatus == 1 || parsed->channelStatus == 2) {
            lastResend_ = true;
            queueBlocks(0, out);
        }
        return;
    }
    if (nackCount_ > 0) {
        --nackCount_;
        // The scripted refusal returns the block numbers of the refused frame, so the host can
        // tell which one to repeat. Three bits of the status fit in the header.
        out.push_back(
            frame(static_cast<std::uint8_t>(nackStatus_ & 0x07),
                  static_cast<std::uint8_t>((parsed->maxBlockIndex << 4) | parsed->currentBlockIndex), {}));
        return;
    }
    if (parsed->maxBlockIndex == 0) {
        // A command in one block gets no separate acknowledgement; the answer itself is the reply.
        handlePayload(parsed->channelData, parsed->encrypted, parsed->resend, out);
        return;
    }
    // Blocks are kept by index, so a repeated block replaces its earlier copy instead of
    // lengthening the command.
    hostBlocks_[parsed->currentBlockIndex] = parsed->channelData;
    // The second header carries the last index in its high four bits and this block's index in the
    // low four: block 1 with a last index of 3 gives 0x31.
    out.push_back(
        frame(0, static_cast<std::uint8_t>((parsed->maxBlockIndex << 4) | parsed->currentBlockIndex), {}));
    // Joining is tried when the last block arrives, and just then.
    if (parsed->currentBlockIndex != parsed->maxBlockIndex) return;
    Bytes joined;
    for (int i = 0; i <= parsed->maxBlockIndex; ++i) {
        const auto it = hostBlocks_.find(i);
        // With a gap the stored blocks are kept. The host has to send the missing block and then
        // the last one again before the command is handled.
        if (it == hostBlocks_.end()) return;
        joined.insert(joined.end(), it->second.begin(), it->second.end());
    }
    // The blocks are dropped before the command is handled, or they could fill gaps in the next
    // command.
    hostBlocks_.clear();
    handlePayload(joined, parsed->encrypted, parsed->resend, out);
}

void KespaReaderEmulator::handleInit(const Bytes& data, std::vector<Bytes>& out) {
    ++initialisations_;
    // The session asked for: a DF8303 item after the three fixed bytes.
    bool sessionAsked = false;
    // The bytes are compared at each offset rather than parsed as items, so the request is found
    // wherever it stands in the data.
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0xDF && i + 2 < data.size() && data[i + 1] == 0x83 && data[i + 2] == 0x03)
            sessionAsked = true;
    }
    Bytes tlv;
    putTlv(tlv, "D3", text(profile_.productId));
    putTlv(tlv, "D7", text(profile_.firmwareVersion));
    if (profile_.commandBlockSize) {
        Bytes v;
        put16(v, static_cast<std::size_t>(*profile_.commandBlockSize));
        putTlv(tlv, "DF3A", v);
    }
    if (profile_.channelBlockSize) {
        Bytes v;
        put16(v, static_cast<std::size_t>(*profile_.channelBlockSize));
        putTlv(tlv, "DF8607", v);
    }
    if (!profile_.chipsetModel.empty()) putTlv(tlv, "DF8608", text(profile_.chipsetModel));
    // The old token goes first, so an initialisation that agrees on no session also ends the one
    // before it.
    sessionToken_.reset();
    if (sessionAsked && profile_.supportsSession) {
        // The session mode is reported even when no vendor token is set. No session token is
        // derived then, and messages stay in clear.
        putTlv(tlv, "DF8303", fromHex(profile_.sessionMode));
        if (!profile_.vendorTokenHex.empty()) {
            const auto& c = profile_.sessionConstants;
            const Bytes mask = eight(c.sessionKeyExtensionMaskHex);
            const Bytes vendorKey = sessionKey(eight(profile_.vendorTokenHex), mask);
            Bytes random(8);
            // The counter is stepped by fixed constants, so the random bytes differ from one
            // initialisation to the next but repeat from run to run for the same starting value.
            randomCounter_ = randomCounter_ * 6364136223846793005ULL + 1442695040888963407ULL;
            for (std::size_t i = 0; i < 8; ++i)
                random[i] = static_cast<std::uint8_t>(randomCounter_ >> (8 * i));
            Bytes enc = tdes(vendorKey, random);
            // A key made from the random bytes enciphers a known block, and three bytes of the
            // result go behind the enciphered random, 11 bytes in all. A host with the same vendor
            // token can recover the random bytes and check them.
            const Bytes check = tdes(sessionKey(random, mask), eight(c.sessionCheckBlockHex));
            enc.insert(enc.end(), check.begin(), check.begin() + 3);
            putTlv(tlv, "DF826F", enc);
            Bytes masked = random;
            const Bytes sessionMask = eight(c.sessionMaskHex);
            for (std::size_t i = 0; i < 8; ++i) masked[i] ^= sessionMask[i];
            // The session token is the random bytes XORed with the session mask and enciphered
            // under the vendor key. It is not sent; the host works it out the same way.
            sessionToken_ = tdes(vendorKey, masked);
        }
    }
    // The initialisation result always travels in clear: the host has no token yet.
    const auto keep = sessionToken_;
    // The token is set aside because queueMessage enciphers as soon as there is one.
    sessionToken_.reset();
    queueMessage({"5001", tlv, 0}, false, out);
    // Put back after queueing, so the next message is the first to be enciphered. The
    // initialisation result stays marked as clear, also if the host asks for it again.
    sessionToken_ = keep;
}

void KespaReaderEmulator::handlePayload(const Bytes& channelData, bool enciphered, bool resend,
                                        std::vector<Bytes>& out) {
    std::optional<Bytes> key;
    if (enciphered) {
        // An enciphered command needs a token from an earlier initialisation. Without one the host
        // gets status 3 and the command is not recorded.
        if (!sessionToken_) {
            out.push_back(frame(3, 0, {}));  // NACK: cannot decipher
            return;
        }
        key = sessionToken_;
    }
    const auto payload = kespa_wire::parseApiPayload(channelData, key);
    if (!payload) {
        // A payload that does not parse gives status 3 if it was enciphered, since a wrong token
        // shows up this way, and status 2 if it was in clear.
        out.push_back(frame(enciphered ? 3 : 2, 0, {}));
        return;
    }
    HostCommand command{payload->commandID, payload->status, payload->data, enciphered, resend};
    // Recorded before an answer is sought, so commands that nothing here answers can also be seen.
    commands_.push_back(command);
    std::optional<Answer> answer;
    // The order matters: a scripted answer comes first, then the card, chip, service and
    // configuration handlers, then the fixed answers. Cancel (8010) is known to both the card and
    // service handlers, and a running card dialogue gets it first.
    if (const auto it = answers_.find(command.commandID); it != answers_.end()) {
        answer = it->second(command);
    } else if (handleCardCommand(command, out)) {
        return;
    } else if (handleChipCommand(command, out)) {
        return;
    } else if (handleServiceCommand(command, out)) {
        return;
    } else if (handleConfigCommand(command, out)) {
        return;
    } else if (command.commandID == "8000") {
        Bytes tlv;
        putTlv(tlv, "D3", text(profile_.productId));
        putTlv(tlv, "D7", text(profile_.firmwareVersion));
        tlv.insert(tlv.end(), profile_.deviceInfoTlv.begin(), profile_.deviceInfoTlv.end());
        answer = Answer{"0001", tlv, 0};
    } else if (command.commandID == "8238") {
        answer = Answer{"0239", profile_.ksnTlv, 0};
    } else if (command.commandID == "8004") {
        answer = Answer{"0005", {}, 0};
    } else if (command.commandID == "8312") {
        answer = Answer{"0313", {}, 0};
    } else if (command.commandID == "800E") {
        answer = Answer{"000F", {}, 0};
    } else if (command.commandID == "8032") {
        answer = Answer{"0033", {}, 0};
    } else if (command.commandID == "802A") {
        answer = Answer{"002B", {}, 0};
    }
    // A command that nothing recognises gets no message at all, so the host runs into its own
    // timeout.
    if (answer) queueMessage(*answer, false, out);
}

void KespaReaderEmulator::queueMessage(const Answer& message, bool resendMark, std::vector<Bytes>& out) {
    // The payload is the two-byte ID, the status, a two-byte length, the items and a check byte.
    // An empty "0005" is six bytes: 00 05 00 00 00 and the check byte.
    Bytes payload = fromHex(message.commandID);
    payload.push_back(message.status);
    put16(payload, message.tlv.size());
    payload.insert(payload.end(), message.tlv.begin(), message.tlv.end());
    payload.push_back(kespa_wire::crc8(payload));
    // Remembered with the blocks, so that a later resend marks them the way they were built, even
    // if the session has changed since.
    lastEnciphered_ = sessionToken_.has_value();
    if (lastEnciphered_) {
        // The padding is one to eight bytes, each holding the count: six bytes get 02 02, and a
        // payload that already fills its blocks gets eight more, so the host can always tell how
        // much to remove.
        const auto pad = static_cast<std::uint8_t>(8 - payload.size() % 8);
        payload.insert(payload.end(), pad, pad);
        auto sealed = crypto::desEncrypt(crypto::Mode::Cbc, *sessionToken_, Bytes(8, 0), payload);
        payload = sealed.ok() ? sealed.value() : Bytes();
    }
    lastBlocks_.clear();
    // At least one byte per block, as a block size of zero would keep the loop below from
    // advancing.
    const std::size_t size = std::max<std::size_t>(profile_.readerBlockSize, 1);
    // A payload of 45 bytes at a block size of 20 becomes blocks of 20, 20 and 5. They are kept
    // until the next message, for resends.
    for (std::size_t at = 0; at < payload.size(); at += size)
        lastBlocks_.emplace_back(
            payload.begin() + static_cast<std::ptrdiff_t>(at),
            payload.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, payload.size())));
    lastResend_ = resendMark;
    queueBlocks(0, out);
}

void KespaReaderEmulator::queueBlocks(std::size_t from, std::vector<Bytes>& out) {
    // Blocks stream without waiting for each acknowledgement; a NACK naming a block sends it and the
    // ones after it again.
    const std::size_t last = lastBlocks_.empty() ? 0 : lastBlocks_.size() - 1;
    // A starting index past the last block sends nothing, so a NACK naming a block that does not
    // exist has no effect.
    for (std::size_t i = from; i < lastBlocks_.size(); ++i) {
        // The block is left out of the output but stays in lastBlocks_, so the host gets it when
        // it asks. Disarming first lets that resend through.
        if (static_cast<int>(i) == loseBlock_) {
            loseBlock_ = -1;
            continue;
        }
        // The top bit marks enciphered data and the next one a resend.
        const auto header1 =
            static_cast<std::uint8_t>((lastEnciphered_ ? 0x80 : 0) | (lastResend_ ? 0x40 : 0));
        // Each index has four bits, so a message must fit in sixteen blocks. The middle one of
        // three blocks gives 0x21.
        const auto header2 = static_cast<std::uint8_t>((last << 4) | i);
        out.push_back(frame(header1, header2, lastBlocks_[i]));
        if (static_cast<int>(i) == duplicateBlock_) {
            duplicateBlock_ = -1;
            out.push_back(frame(header1, header2, lastBlocks_[i]));
        }
    }
}

bool KespaReaderEmulator::cardWaitTakesChip(const HostCommand& command) {
    // A missing mode, or one that is not a single byte, does not count as waiting for a chip. Mode
    // 3 is swipe and insert and gives true; mode 5 is swipe and tap and gives false.
    if (command.commandID != "8100") return false;
    const auto mode = tlvValue(command.data, "DF0E");
    // Modes 1 to 7 are sets of swipe (1), insert (2) and tap (4); above them come modes of their own.
    return mode && mode->size() == 1 && (*mode)[0] <= 0x07 && ((*mode)[0] & 0x02) != 0;
}

// Sends a message the host did not ask for. It becomes the last message, so a NACK that comes
// later repeats this one.
void KespaReaderEmulator::sendMessage(const Answer& message, bool resendMark) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(mutex_);
        queueMessage(message, resendMark, out);
    }
    flush(std::move(out));
}

// The data goes out just as given: the mark sets the header bit and nothing is enciphered. The
// frame is not stored, so a resend still brings the last real message.
void KespaReaderEmulator::sendFrame(const Bytes& channelData, bool encipheredMark) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(mutex_);
        out.push_back(frame(encipheredMark ? 0x80 : 0x00, 0x00, channelData));
    }
    flush(std::move(out));
}

void KespaReaderEmulator::resendLastMessage() {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(mutex_);
        // The stored blocks are sent as they were sealed, with the resend mark added.
        lastResend_ = true;
        queueBlocks(0, out);
    }
    flush(std::move(out));
}

}  // namespace sim

namespace sim {

// ---- The scripted card ----------------------------------------------------------------------------------

void KespaReaderEmulator::presentSwipe(const KespaCard& card) {
    // The card waits for the next 8100 command and is used up by it. A second call before that
    // replaces the card.
    std::lock_guard lock(mutex_);
    swipeCard_ = card;
}

void KespaReaderEmulator::swipeNow(const KespaCard& card) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(mutex_);
        // Reports the swipe with no command before it. A card set by presentSwipe is left waiting.
        queueMessage({"0102", swipeResult(card, false), 0}, false, out);
    }
    flush(std::move(out));
}

Bytes KespaReaderEmulator::swipeResult(const KespaCard& card, bool pinAsked) const {
    Bytes result;
    putTlv(result, "DF50", {0x02});
    putTlv(result, "DF41", trackPacket65(card));
    // The extra items are appended as raw bytes, so they must be complete TLV items or the host
    // cannot read what follows.
    result.insert(result.end(), checkCardExtraTlv_.begin(), checkCardExtraTlv_.end());
    if (pinAsked) putTlv(result, "DF51", {0x00});
    return result;
}

// The card is used once 8200 arrives, and it stays in until the dialogue ends or is cancelled.
void KespaReaderEmulator::insertCard(const KespaCard& card) {
    std::lock_guard lock(mutex_);
    insertedCard_ = card;
}

KespaCardDialogue KespaReaderEmulator::cardDialogue() const {
    std::lock_guard lock(mutex_);
    return dialogue_;
}

void KespaReaderEmulator::setCheckCardResultExtraTlv(Bytes tlv) {
    std::lock_guard lock(mutex_);
    checkCardExtraTlv_ = std::move(tlv);
}

Bytes KespaReaderEmulator::trackPacket65(const KespaCard& card) const {
    // The card fields as BER-TLV, zero-padded so that with its check byte it fills whole blocks.
    std::string masked = card.pan;
    // The first six and last four digits stay: 1234567890123456 becomes 123456FFFFFF3456. Adding
    // to i instead of subtracting from the size avoids wrapping below zero for short numbers.
    for (std::size_t i = 6; i + 4 < masked.size(); ++i) masked[i] = 'F';
    Bytes plain;
    putTlv(plain, "C4", bcd(masked));
    putTlv(plain, "5F20", ascii(card.cardholderName));
    putTlv(plain, "5F24", fromHex(card.expiry));
    putTlv(plain, "5F30", bcd(card.serviceCode, '0'));
    putTlv(plain, "DF07", fromHex(card.ksn));
    const std::string track2 = ";" + card.pan + "=" + card.expiry + card.serviceCode + "0000000?";
    Bytes clearTrack = ascii(track2);
    // Zero-filled to whole eight-byte blocks for the cipher. A 16-digit number with a four-digit
    // expiry and a three-digit service code makes 33 characters, padded to 40.
    clearTrack.resize((clearTrack.size() + 7) / 8 * 8, 0);
    const Bytes trackKey = fromHex(profile_.trackDataKeyHex);
    auto encTrack = crypto::tripleDesEncrypt(crypto::Mode::Cbc, trackKey, Bytes(8, 0), clearTrack);
    putTlv(plain, "D1", encTrack.ok() ? encTrack.value() : Bytes());
    // The real length of the track, 33 in that case, so the host can cut off the zeros after
    // deciphering.
    putTlv(plain, "DF827A", {static_cast<std::uint8_t>(track2.size())});
    while ((plain.size() + 1) % 8 != 0) plain.push_back(0);
    // The check byte is the last byte of the last block, for which the padding left room. It
    // covers the zeros too.
    plain.push_back(kespa_wire::crc8(plain));
    // The whole list is enciphered again under the same key, so the track inside D1 has to be
    // deciphered twice.
    auto sealed = crypto::tripleDesEncrypt(crypto::Mode::Cbc, trackKey, Bytes(8, 0), plain);
    const Bytes enc = sealed.ok() ? sealed.value() : Bytes();
    Bytes packet{0x65, 0x01, 0x00, 0x00, 0x00};
    put16(packet, enc.size());
    packet.insert(packet.end(), enc.begin(), enc.end());
    // This outer check byte covers the packet header and the enciphered data, so damage can be
    // seen before anything is deciphered.
    packet.push_back(kespa_wire::crc8(packet));
    return packet;
}

bool KespaReaderEmulator::handleCardCommand(const HostCommand& command, std::vector<Bytes>& out) {
    const std::string& id = command.commandID;
    // Without a waiting card the command is passed on to the later handlers.
    if (id == "8100" && swipeCard_) {
        dialogue_.checkCardTlv = hexOf(command.data);
        // The acknowledgement returns the mode asked for, or 03 when the command names none.
        const Bytes mode = tlvValue(command.data, "DF0E").value_or(Bytes{0x03});
        Bytes ack;
        putTlv(ack, "DF0E", mode);
        queueMessage({"0101", ack, 0}, false, out);
        const auto wantsPin = tlvValue(command.data, "DF02");
        queueMessage(
            {"0102", swipeResult(*swipeCard_, wantsPin && !wantsPin->empty() && (*wantsPin)[0] == 1), 0},
            false, out);
        // One swipe answers one command. The next 8100 needs a new presentSwipe.
        swipeCard_.reset();
        return true;
    }
    if (id == "8200" && insertedCard_) {
        // A start at any step begins a new record. The start data is kept as text, because
        // sendOnlineRequest takes the amount and currency from it later.
        dialogue_ = KespaCardDialogue{};
        dialogue_.startEmvTlv = hexOf(command.data);
        queueMessage({"0201", {}, 0}, false, out);
        // The reader asks for the terminal time right after acknowledging the start, and the step
        // is set to match. The host's 8114 moves the dialogue on.
        queueMessage({"0110", {}, 0}, false, out);
        cardStep_ = CardStep::WaitTerminalTime;
        return true;
    }
    // The commands below belong to a running dialogue. With no card, or before 8200, they are left
    // to the other handlers.
    if (!insertedCard_ || cardStep_ == CardStep::None) return false;
    if (id == "8114" && cardStep_ == CardStep::WaitTerminalTime) {
        dialogue_.terminalTimeHex = hexOf(tlvValue(command.data, "DF04").value_or(Bytes()));
        queueMessage({"0115", {}, 0}, false, out);
        if (insertedCard_->applications.size() > 1) {
            Bytes names;
            for (const auto& name : insertedCard_->applications) {
                // The names follow one another, each ended by a zero byte, so the host's choice is
                // an index into this order.
                names.insert(names.end(), name.begin(), name.end());
                names.push_back(0);
            }
            Bytes request;
            putTlv(request, "DF27", names);
            queueMessage({"020A", request, 0}, false, out);
            cardStep_ = CardStep::WaitApplication;
            return true;
        }
        // With one application, or none listed, there is nothing to choose and the selection step
        // is skipped.
        sendPinRequestOrOnline(out);
        return true;
    }
    if (id == "820C" && cardStep_ == CardStep::WaitApplication) {
        const Bytes index = tlvValue(command.data, "DF24").value_or(Bytes{0xFF});
        // A missing DF24 is recorded as 255 and an empty one as minus one. The value is not
        // compared with the number of applications.
        dialogue_.selectedApplication = index.empty() ? -1 : index[0];
        queueMessage({"020D", {}, 0}, false, out);
        sendPinRequestOrOnline(out);
        return true;
    }
    if (id == "8214" && cardStep_ == CardStep::WaitPin) {
        const Bytes digits = tlvValue(command.data, "DF28").value_or(Bytes());
        dialogue_.pinDigits = digits;
        queueMessage({"0215", {}, 0}, false, out);
        Bytes result;
        // No digits means that the PIN was not entered: the result carries DF51 01 and no PIN
        // block, and the dialogue still goes on to the online request.
        if (digits.empty()) {
            putTlv(result, "DF51", {0x01});
        } else {
            // An ISO format 0 PIN block, enciphered under the reader's PIN key.
            std::string block = "0" + std::to_string(digits.size());
            for (std::uint8_t d : digits) block.push_back(static_cast<char>('0' + d));
            while (block.size() < 16) block.push_back('F');
            const Bytes pinKey = fromHex("0123456789ABCDEFFEDCBA9876543210");
            putTlv(result, "DF51", {0x00});
            putTlv(result, "CE", tdes(pinKey, fromHex(block)));
            putTlv(result, "DF05", fromHex(insertedCard_->ksn));
        }
        queueMessage({"0210", result, 0}, false, out);
        sendOnlineRequest(out);
        return true;
    }
    if (id == "8218" && cardStep_ == CardStep::WaitOnlineResult) {
        const Bytes answer = tlvValue(command.data, "DF3B").value_or(Bytes());
        dialogue_.onlineResultTlv = hexOf(answer);
        queueMessage({"0219", {}, 0}, false, out);
        const auto arc = tlvValue(answer, "8A");
        // Approval needs response code 8A to be the two characters "00", bytes 30 30. A missing or
        // different code ends with DF2A 02.
        const bool approved = arc && *arc == Bytes{0x30, 0x30};
        Bytes result;
        putTlv(result, "DF2A", {static_cast<std::uint8_t>(approved ? 0x00 : 0x02)});
        putTlv(result, "DF8221", {0x01});
        queueMessage({"0226", result, 0}, false, out);
        cardStep_ = CardStep::None;
        // The dialogue ends with the card taken out, so another transaction needs insertCard
        // again.
        insertedCard_.reset();
        return true;
    }
    // A cancel is accepted at whichever step the dialogue has reached. The host gets the
    // confirmation first and then an end result, just as after a normal finish.
    if (id == "8010") {
        dialogue_.cancelled = true;
        Bytes result;
        putTlv(result, "DF59", tlvValue(command.data, "DF59").value_or(Bytes()));
        putTlv(result, "DE", {0x00});
        queueMessage({"0011", result, 0}, false, out);
        Bytes end;
        putTlv(end, "DF2A", {0x17});
        putTlv(end, "DF8221", {0x01});
        queueMessage({"0226", end, 0}, false, out);
        cardStep_ = CardStep::None;
        insertedCard_.reset();
        return true;
    }
    return false;
}

// The common next step after the terminal time and after the application choice. It sets the step
// the host must answer in, so a caller must not set another one afterwards.
void KespaReaderEmulator::sendPinRequestOrOnline(std::vector<Bytes>& out) {
    if (insertedCard_->pinRequired) {
        Bytes request;
        putTlv(request, "DF8205", fromHex(insertedCard_->pinEntrySource));
        queueMessage({"0212", request, 0}, false, out);
        cardStep_ = CardStep::WaitPin;
        return;
    }
    sendOnlineRequest(out);
}

void KespaReaderEmulator::sendOnlineRequest(std::vector<Bytes>& out) {
    // Needs an inserted card, which the step check in handleCardCommand ensures.
    const KespaCard& card = *insertedCard_;
    const Bytes start = fromHex(dialogue_.startEmvTlv);
    Bytes online;
    // The masked number beside the card data, as the reader shows it to the host.
    std::string masked = card.pan;
    for (std::size_t i = 6; i + 4 < masked.size(); ++i) masked[i] = 'F';
    putTlv(online, "C4", bcd(masked));
    putTlv(online, "5A", bcd(card.pan));
    // The D separates number and expiry. A 16-digit number gives 29 digits here, so bcd adds an F
    // to fill 15 bytes.
    putTlv(online, "57", bcd(card.pan + "D" + card.expiry + card.serviceCode + "00000"));
    putTlv(online, "5F24", fromHex(card.expiry + "31"));
    // Amount and currency are those of the start command. When it had none, a zero amount and 08
    // 40 stand in, so both items are present in any case.
    putTlv(online, "9F02", tlvValue(start, "9F02").value_or(Bytes(6, 0)));
    putTlv(online, "5F2A", tlvValue(start, "5F2A").value_or(Bytes{0x08, 0x40}));
    putTlv(online, "9F26", fromHex("1A2B3C4D5E6F7081"));
    Bytes request;
    putTlv(request, "DF3B", online);
    queueMessage({"0248", request, 0}, false, out);
    cardStep_ = CardStep::WaitOnlineResult;
}

// ---- Card and keypad services ----------------------------------------------------------------------------

void KespaReaderEmulator::setServices(KespaReaderServices services) {
    std::lock_guard lock(mutex_);
    services_ = std::move(services);
    // A service still waiting under the old settings is forgotten, so a later cancel for it finds
    // nothing to end.
    waitingService_.clear();
}

void KespaReaderEmulator::queueLog(const std::string& resultID, const std::vector<Bytes>& records,
                                   std::vector<Bytes>& out) {
    // Each record goes out as a message of its own under the same result ID, in the order of the
    // list.
    for (const auto& record : records) {
        Bytes result;
        putTlv(result, "DF7F", record);
        queueMessage({resultID, result, 0}, false, out);
    }
    // A message without items marks the end, also for an empty log. Holding it back leaves the
    // host waiting.
    if (!services_.logNeverEnds) queueMessage({resultID, {}, 0}, false, out);
}

bool KespaReaderEmulator::handleServiceCommand(const HostCommand& command, std::vector<Bytes>& out) {
    const std::string& id = command.commandID;
    if (id == "822E") {
        queueMessage({"022F", {}, 0}, false, out);
        Bytes result;
        // Missing card data gives an empty result message, so the host still gets its two
        // messages.
        if (services_.emvCardData) putTlv(result, "DF46", *services_.emvCardData);
        queueMessage({"0230", result, 0}, false, out);
        return true;
    }
    if (id == "8274") {
        queueMessage({"0275", {}, 0}, false, out);
        Bytes result;
        if (services_.balance) putTlv(result, "DF7E", *services_.balance);
        queueMessage({"0276", result, 0}, false, out);
        return true;
    }
    if (id == "8278") {
        queueMessage({"0279", {}, 0}, false, out);
        queueLog("027A", services_.transactionLog, out);
        return true;
    }
    if (id == "827C") {
        queueMessage({"027D", {}, 0}, false, out);
        queueLog("027E", services_.loadLog, out);
        return true;
    }
    if (id == "8134") {
        Bytes ack;
        putTlv(ack, "DE", {0x00});
        queueMessage({"0135", ack, 0}, false, out);
        if (!services_.promptKey) {
            // Without a scripted key the request stays open after its acknowledgement. Its ID is
            // kept so that a cancel can be matched to it.
            waitingService_ = id;
            return true;
        }
        Bytes result;
        putTlv(result, "DF8524", {*services_.promptKey});
        queueMessage({"0136", result, 0}, false, out);
        return true;
    }
    if (id == "8130") {
        Bytes ack;
        putTlv(ack, "DE", {0x00});
        queueMessage({"0131", ack, 0}, false, out);
        if (!services_.accountResult) {
            waitingService_ = id;
            return true;
        }
        Bytes result;
        putTlv(result, "DF860E", {*services_.accountResult});
        // The account type is added whenever one is set, whatever the result code says.
        if (!services_.accountType.empty()) putTlv(result, "DF860C", services_.accountType);
        queueMessage({"0132", result, 0}, false, out);
        return true;
    }
    if (id == "8316") {
        Bytes result;
        putTlv(result, "DE", {services_.ledStatus});
        if (!services_.ledErrorCode.empty()) putTlv(result, "DF822D", services_.ledErrorCode);
        queueMessage({"0317", result, 0}, false, out);
        return true;
    }
    if (id == "823A") {
        queueMessage({"023B", {}, 0}, false, out);
        if (!services_.phoneResult) {
            // As with the key prompt, the host now waits until it cancels or its own timeout runs
            // out.
            waitingService_ = id;
            return true;
        }
        Bytes result;
        putTlv(result, "DF56", {*services_.phoneResult});
        if (!services_.phoneDigits.empty()) putTlv(result, "DF2D", ascii(services_.phoneDigits));
        queueMessage({"023C", result, 0}, false, out);
        return true;
    }
    if (id == "8010" && !waitingService_.empty()) {
        const Bytes cancelled = tlvValue(command.data, "DF59").value_or(Bytes());
        // DF59 names the command to cancel by its two ID bytes, so 81 34 is compared as "8134".
        // Another ID leaves the open service waiting and this command unhandled here.
        if (hexOf(cancelled) != waitingService_) return false;
        waitingService_.clear();
        Bytes result;
        putTlv(result, "DF59", cancelled);
        putTlv(result, "DE", {0x00});
        queueMessage({"0011", result, 0}, false, out);
        return true;
    }
    return false;
}

}  // namespace sim

namespace sim {

// ---- The chip card and contactless tags ---------------------------------------------------------------

namespace {

// A length as its decimal digits in BCD, two bytes: 12 goes as 00 12.
Bytes decimalDigitsLength(std::size_t length) {
    // The remainder limits the text to four digits, so the padding below never gets a negative
    // count.
    std::string digits = std::to_string(length % 10000);
    digits.insert(0, 4 - digits.size(), '0');
    return fromHex(digits);
}

}  // namespace

// This card answers the direct chip commands and is separate from the one insertCard sets for the
// payment dialogue.
void KespaReaderEmulator::insertChipCard(const KespaChipCard& card) {
    std::lock_guard lock(mutex_);
    chipCard_ = card;
}

void KespaReaderEmulator::removeChipCard() {
    std::lock_guard lock(mutex_);
    chipCard_.reset();
}

void KespaReaderEmulator::setNfcNdefRecord(const std::string& ndefHex) {
    std::lock_guard lock(mutex_);
    nfcNdefRecord_ = ndefHex;
}

bool KespaReaderEmulator::handleChipCommand(const HostCommand& command, std::vector<Bytes>& out) {
    const std::string& id = command.commandID;
    const auto respond = [this](const Bytes& apdu) {
        // Needs a card, so callers test for one first. Responses are looked up by the APDU's hex
        // text, whose letter case must be the encoder's. An APDU not listed gets 6D00, the
        // standard status for an instruction that is not supported.
        const auto it = chipCard_->responses.find(hexOf(apdu));
        return fromHex(it == chipCard_->responses.end() ? "6D00" : it->second);
    };
    Bytes answer;
    if (id == "8250") {
        if (!chipCard_) {
            putTlv(answer, "DE", {0x01});
        } else {
            const Bytes atr = fromHex(chipCard_->atrHex);
            putTlv(answer, "DE", {0x00});
            putTlv(answer, "DF13", atr);
            putTlv(answer, "DF42", decimalDigitsLength(atr.size()));
            putTlv(answer, "DF06", fromHex(chipCard_->ksnHex));
        }
        queueMessage({"0251", answer, 0}, false, out);
        return true;
    }
    if (id == "8252") {
        // Powering off reports whether a card is there and leaves it in place, so it can be
        // powered on again.
        putTlv(answer, "DE", {static_cast<std::uint8_t>(chipCard_ ? 0x00 : 0x01)});
        queueMessage({"0253", answer, 0}, false, out);
        return true;
    }
    if (id == "8254") {
        const Bytes apdu = tlvValue(command.data, "DF14").value_or(Bytes());
        const Bytes mode = tlvValue(command.data, "DF44").value_or(Bytes{0x00});
        // The host states the length in binary while the answers use decimal digits: for 12 bytes
        // the host sends 00 0C and the reader would write 00 12.
        const Bytes length = tlvValue(command.data, "DF43").value_or(Bytes());
        // A plain APDU whose stated length is not its own is refused, as the reader checks it.
        const bool lengthFits =
            mode == Bytes{0x01} ||
            (length.size() == 2 && ((std::size_t{length[0]} << 8) | length[1]) == apdu.size());
        // A missing card and a wrong length give the same status, with no further items. With mode
        // 01 the stated length is not compared.
        if (!chipCard_ || !lengthFits) {
            putTlv(answer, "DE", {0x01});
        } else {
            const Bytes response = respond(apdu);
            putTlv(answer, "DE", {0x00});
            putTlv(answer, "DF44", mode);
            putTlv(answer, "DF43", decimalDigitsLength(response.size()));
            putTlv(answer, "DF15", response);
        }
        queueMessage({"0255", answer, 0}, false, out);
        return true;
    }
    if (id == "8234") {
        // This exchange has no status item: without a card the message is empty.
        if (chipCard_) putTlv(answer, "DF2C", respond(tlvValue(command.data, "DF2B").value_or(Bytes())));
        queueMessage({"0235", answer, 0}, false, out);
        return true;
    }
    if (id == "8260") {
        queueMessage({"0261", {}, 0}, false, out);
        return true;
    }
    if (id == "8262") {
        queueMessage({"0263", {}, 0}, false, out);
        return true;
    }
    if (id == "8264") {
        putTlv(answer, "DE", {0x00});
        // The record is added just when the host asks with DF8358 set to 01. A command without
        // that item gets the status alone.
        if (tlvValue(command.data, "DF8358") == Bytes{0x01})
            putTlv(answer, "DF8359", fromHex(nfcNdefRecord_));
        queueMessage({"0265", answer, 0}, false, out);
        return true;
    }
    return false;
}

}  // namespace sim
