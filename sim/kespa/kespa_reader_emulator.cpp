#include "sim/kespa/kespa_reader_emulator.h"

#include <algorithm>
#include <array>

#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa/kespa_wire.h"

namespace sim {

namespace {

namespace crypto = vplatform::crypto;
using ByteView = std::span<const std::uint8_t>;

constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kEnd = 0xBB;
constexpr std::uint8_t kEscape = 0xCC;
constexpr std::uint8_t kInitCommand = 0x50;
// The Bluetooth start-up command a host writes unframed on a fresh link, and the reader's answer.
constexpr std::uint8_t kStartUpSync = 0x55;
constexpr std::array<std::uint8_t, 10> kStartUpCommand = {0x55, 0x07, 0x00, 0x3F, 0x00,
                                                          0x00, 0x03, 0xE8, 0x01, 0xCE};
constexpr std::array<std::uint8_t, 10> kStartUpAnswer = {0x66, 0x07, 0x00, 0x3F, 0x00,
                                                         0x00, 0x03, 0xE8, 0x01, 0xBD};
constexpr int kStatusBlockIndexError = 6;

Bytes fromHex(std::string_view hex) { return vplatform::hex::decode(hex).value_or(Bytes()); }

void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A BER-TLV with a one- or two-byte tag (given as hex) and a short or 0x81/0x82 length.
void putTlv(Bytes& out, const std::string& tagHex, const Bytes& value) {
    const Bytes tag = fromHex(tagHex);
    out.insert(out.end(), tag.begin(), tag.end());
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

Bytes eight(const std::string& hex) {
    Bytes b = fromHex(hex);
    b.resize(8, 0);
    return b;
}

// The reader's own two-key Triple-DES key of an 8-byte half.
Bytes sessionKey(const Bytes& half, const Bytes& mask) {
    Bytes key = half;
    for (std::size_t i = 0; i < 8; ++i) key.push_back(half[i] ^ mask[i]);
    return key;
}

Bytes tdes(const Bytes& key, const Bytes& block) {
    auto r = crypto::tripleDesEncrypt(crypto::Mode::Ecb, key, {}, block);
    return r.ok() ? r.value() : Bytes(8, 0);
}

// Whether the first bytes of a (possibly stuffed) frame are a C05 initialisation.
bool findStuffedEnd(const Bytes& b, std::size_t& end) {
    for (std::size_t i = 1; i < b.size(); ++i) {
        if (b[i] == kEscape) {
            ++i;
            continue;
        }
        if (b[i] == kEnd) {
            end = i + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

KespaReaderEmulator::KespaReaderEmulator(KespaReaderProfile profile) : profile_(std::move(profile)) {}

void KespaReaderEmulator::setSend(Send send) {
    std::lock_guard lock(mutex_);
    send_ = std::move(send);
}

std::shared_ptr<KespaReaderEmulator> KespaReaderEmulator::attach(KespaBleReader& reader,
                                                                 KespaReaderProfile profile) {
    auto emulator = std::make_shared<KespaReaderEmulator>(std::move(profile));
    std::weak_ptr<KespaReaderEmulator> weak = emulator;
    reader.setResponder(KespaBleReader::kReceive, [weak](const Bytes& written) -> std::optional<Bytes> {
        if (auto e = weak.lock()) e->onHostBytes(written);
        return std::nullopt;
    });
    emulator->setSend([&reader](const Bytes& bytes) { reader.notifyHost(bytes); });
    return emulator;
}

std::shared_ptr<KespaReaderEmulator> KespaReaderEmulator::attach(KespaBtReader& reader,
                                                                 KespaReaderProfile profile) {
    auto emulator = std::make_shared<KespaReaderEmulator>(std::move(profile));
    std::weak_ptr<KespaReaderEmulator> weak = emulator;
    reader.setResponder([weak](const Bytes& chunk) -> std::optional<Bytes> {
        if (auto e = weak.lock()) e->onHostBytes(chunk);
        return std::nullopt;
    });
    emulator->setSend([&reader](const Bytes& bytes) { reader.sendToHost(bytes); });
    return emulator;
}

void KespaReaderEmulator::setAnswer(const std::string& hostCommandID, AnswerFor answer) {
    std::lock_guard lock(mutex_);
    answers_[hostCommandID] = std::move(answer);
}

void KespaReaderEmulator::loseBlockOnce(int index) {
    std::lock_guard lock(mutex_);
    loseBlock_ = index;
}

void KespaReaderEmulator::duplicateBlockOnce(int index) {
    std::lock_guard lock(mutex_);
    duplicateBlock_ = index;
}

void KespaReaderEmulator::nackNext(int count, int status) {
    std::lock_guard lock(mutex_);
    nackCount_ = count;
    nackStatus_ = status;
}

void KespaReaderEmulator::corruptCrcNext(int count) {
    std::lock_guard lock(mutex_);
    corruptCount_ = count;
}

std::vector<KespaReaderEmulator::HostCommand> KespaReaderEmulator::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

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

bool KespaReaderEmulator::hasSession() const {
    std::lock_guard lock(mutex_);
    return sessionToken_.has_value();
}

void KespaReaderEmulator::flush(std::vector<Bytes> out) {
    Send send;
    {
        std::lock_guard lock(mutex_);
        send = send_;
    }
    if (!send) return;
    for (const auto& f : out) send(f);
}

void KespaReaderEmulator::onHostBytes(const Bytes& chunk) { flush(process(chunk)); }

std::optional<Bytes> KespaReaderEmulator::answerOne(const Bytes& heard) {
    {
        std::lock_guard lock(mutex_);
        buffer_.clear();
    }
    auto out = process(heard);
    {
        std::lock_guard lock(mutex_);
        buffer_.clear();
    }
    if (out.empty()) return std::nullopt;
    return out.front();
}

std::vector<Bytes> KespaReaderEmulator::process(const Bytes& chunk) {
    std::vector<Bytes> out;
    std::lock_guard lock(mutex_);
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    while (!buffer_.empty()) {
        if (buffer_[0] == kStart) {
            std::size_t end = 0;
            if (!findStuffedEnd(buffer_, end)) break;
            const Bytes stuffed(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
            const auto plain = kespa_wire::unstuff(stuffed);
            const auto c05 = plain ? kespa_wire::parseC05(*plain) : std::nullopt;
            if (c05 && c05->command == kInitCommand) handleInit(c05->data, out);
            continue;
        }
        if (buffer_[0] == kInitCommand) {
            // The initialisation unstuffed, as the audio jack carries it (no C11 header has bit 4 set).
            if (buffer_.size() < 4) break;
            const std::size_t length = (static_cast<std::size_t>(buffer_[2]) << 8) | buffer_[3];
            if (buffer_.size() < length + 5) break;
            const Bytes whole(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
            if (const auto c05 = kespa_wire::parseC05(whole)) handleInit(c05->data, out);
            continue;
        }
        if (buffer_[0] == kStartUpSync) {
            if (buffer_.size() < kStartUpCommand.size()) break;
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
        if (buffer_.size() < length + 5) break;
        const Bytes whole(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
        handleFrame(whole, out);
    }
    return out;
}

Bytes KespaReaderEmulator::frame(std::uint8_t header1, std::uint8_t header2, const Bytes& channelData) {
    Bytes f{header1, header2};
    put16(f, channelData.size());
    f.insert(f.end(), channelData.begin(), channelData.end());
    std::uint8_t crc = kespa_wire::crc8(f);
    if (corruptCount_ > 0) {
        --corruptCount_;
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
    if (parsed->channelData.empty()) {
        acks_.push_back({parsed->channelStatus, parsed->currentBlockIndex, parsed->maxBlockIndex});
        if (parsed->channelStatus == kStatusBlockIndexError) {
            queueBlocks(static_cast<std::size_t>(parsed->currentBlockIndex), out);
        } else if (parsed->channelStatus == 1 || parsed->channelStatus == 2) {
            lastResend_ = true;
            queueBlocks(0, out);
        }
        return;
    }
    if (nackCount_ > 0) {
        --nackCount_;
        out.push_back(
            frame(static_cast<std::uint8_t>(nackStatus_ & 0x07),
                  static_cast<std::uint8_t>((parsed->maxBlockIndex << 4) | parsed->currentBlockIndex), {}));
        return;
    }
    if (parsed->maxBlockIndex == 0) {
        handlePayload(parsed->channelData, parsed->encrypted, parsed->resend, out);
        return;
    }
    hostBlocks_[parsed->currentBlockIndex] = parsed->channelData;
    out.push_back(
        frame(0, static_cast<std::uint8_t>((parsed->maxBlockIndex << 4) | parsed->currentBlockIndex), {}));
    if (parsed->currentBlockIndex != parsed->maxBlockIndex) return;
    Bytes joined;
    for (int i = 0; i <= parsed->maxBlockIndex; ++i) {
        const auto it = hostBlocks_.find(i);
        if (it == hostBlocks_.end()) return;
        joined.insert(joined.end(), it->second.begin(), it->second.end());
    }
    hostBlocks_.clear();
    handlePayload(joined, parsed->encrypted, parsed->resend, out);
}

void KespaReaderEmulator::handleInit(const Bytes& data, std::vector<Bytes>& out) {
    ++initialisations_;
    // The session asked for: a DF8303 item after the three fixed bytes.
    bool sessionAsked = false;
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
    sessionToken_.reset();
    if (sessionAsked && profile_.supportsSession) {
        putTlv(tlv, "DF8303", fromHex(profile_.sessionMode));
        if (!profile_.vendorTokenHex.empty()) {
            const auto& c = profile_.sessionConstants;
            const Bytes mask = eight(c.sessionKeyExtensionMaskHex);
            const Bytes vendorKey = sessionKey(eight(profile_.vendorTokenHex), mask);
            Bytes random(8);
            randomCounter_ = randomCounter_ * 6364136223846793005ULL + 1442695040888963407ULL;
            for (std::size_t i = 0; i < 8; ++i)
                random[i] = static_cast<std::uint8_t>(randomCounter_ >> (8 * i));
            Bytes enc = tdes(vendorKey, random);
            const Bytes check = tdes(sessionKey(random, mask), eight(c.sessionCheckBlockHex));
            enc.insert(enc.end(), check.begin(), check.begin() + 3);
            putTlv(tlv, "DF826F", enc);
            Bytes masked = random;
            const Bytes sessionMask = eight(c.sessionMaskHex);
            for (std::size_t i = 0; i < 8; ++i) masked[i] ^= sessionMask[i];
            sessionToken_ = tdes(vendorKey, masked);
        }
    }
    // The initialisation result always travels in clear: the host has no token yet.
    const auto keep = sessionToken_;
    sessionToken_.reset();
    queueMessage({"5001", tlv, 0}, false, out);
    sessionToken_ = keep;
}

void KespaReaderEmulator::handlePayload(const Bytes& channelData, bool enciphered, bool resend,
                                        std::vector<Bytes>& out) {
    std::optional<Bytes> key;
    if (enciphered) {
        if (!sessionToken_) {
            out.push_back(frame(3, 0, {}));  // NACK: cannot decipher
            return;
        }
        key = sessionToken_;
    }
    const auto payload = kespa_wire::parseApiPayload(channelData, key);
    if (!payload) {
        out.push_back(frame(enciphered ? 3 : 2, 0, {}));
        return;
    }
    HostCommand command{payload->commandID, payload->status, payload->data, enciphered, resend};
    commands_.push_back(command);
    std::optional<Answer> answer;
    if (const auto it = answers_.find(command.commandID); it != answers_.end()) {
        answer = it->second(command);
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
    if (answer) queueMessage(*answer, false, out);
}

void KespaReaderEmulator::queueMessage(const Answer& message, bool resendMark, std::vector<Bytes>& out) {
    Bytes payload = fromHex(message.commandID);
    payload.push_back(message.status);
    put16(payload, message.tlv.size());
    payload.insert(payload.end(), message.tlv.begin(), message.tlv.end());
    payload.push_back(kespa_wire::crc8(payload));
    lastEnciphered_ = sessionToken_.has_value();
    if (lastEnciphered_) {
        const auto pad = static_cast<std::uint8_t>(8 - payload.size() % 8);
        payload.insert(payload.end(), pad, pad);
        auto sealed = crypto::desEncrypt(crypto::Mode::Cbc, *sessionToken_, Bytes(8, 0), payload);
        payload = sealed.ok() ? sealed.value() : Bytes();
    }
    lastBlocks_.clear();
    const std::size_t size = std::max<std::size_t>(profile_.readerBlockSize, 1);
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
    for (std::size_t i = from; i < lastBlocks_.size(); ++i) {
        if (static_cast<int>(i) == loseBlock_) {
            loseBlock_ = -1;
            continue;
        }
        const auto header1 =
            static_cast<std::uint8_t>((lastEnciphered_ ? 0x80 : 0) | (lastResend_ ? 0x40 : 0));
        const auto header2 = static_cast<std::uint8_t>((last << 4) | i);
        out.push_back(frame(header1, header2, lastBlocks_[i]));
        if (static_cast<int>(i) == duplicateBlock_) {
            duplicateBlock_ = -1;
            out.push_back(frame(header1, header2, lastBlocks_[i]));
        }
    }
}

void KespaReaderEmulator::sendMessage(const Answer& message, bool resendMark) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(mutex_);
        queueMessage(message, resendMark, out);
    }
    flush(std::move(out));
}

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
        lastResend_ = true;
        queueBlocks(0, out);
    }
    flush(std::move(out));
}

}  // namespace sim
