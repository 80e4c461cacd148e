/*
 * Plays the reader's side of a frame dialogue over an audio jack. The jack hands each decoded
 * burst to hear(), which checks the frame, records it and passes commands on to answer(). That
 * builds the reply frames from the scripted state and any pending fault, and sayAll() renders them
 * into one stretch of samples. The reply never goes back through the responder's return value, so
 * the jack does not render a second one. Script, faults and heard frames share one non-recursive
 * mutex, which is released before samples are spoken.
 */
#include "sim/kespa_audio/oroswipe_old_reader.h"

namespace sim {

namespace {

constexpr std::uint8_t kOldAck = 0xF1;
// At 44100 samples a second this is about 34 ms; sayAll() also puts it before the first frame and
// after the last.
constexpr std::size_t kOldFrameGap = 1500;      // silent samples between two answers
constexpr std::size_t kOldRepeatPause = 17640;  // 0.4 s: a repeat comes after the acknowledgement

// CRC-8 with polynomial 0x07, most significant bit first, starting at zero and with no final XOR.
// The pointer and count let a caller check the front of a longer buffer without copying it.
std::uint8_t oldCrc8Of(const std::uint8_t* data, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// CRC-16, polynomial 0x1021, most significant bit first, from `seed`, no final XOR.
std::uint16_t oldCrc16Of(const vplatform::Bytes& block, std::uint16_t seed) {
    std::uint16_t crc = seed;
    for (const std::uint8_t byte : block) {
        // The byte enters at the top of the register, because bits leave from the top; the cast
        // drops what the int arithmetic carries above 16 bits.
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Turns each pair of hex digits into a byte, so "9F27" gives 9F 27. An odd last digit is dropped,
// and a pair that std::stoi cannot parse throws.
vplatform::Bytes oldBytesOfHex(const std::string& hex) {
    vplatform::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

KespaAudioReaderOptions OroSwipeOldReader::jackOptions() {
    KespaAudioReaderOptions options;
    options.listenBitRate = kListenRate;
    options.answerBitRate = kAnswerRate;
    return options;
}

// The responder holds the reader weakly and the reader holds the jack weakly, so neither keeps the
// other alive. The caller must keep the returned pointer; once it is gone, the jack's commands get
// no answer. `jack` must not be null.
std::shared_ptr<OroSwipeOldReader> OroSwipeOldReader::attach(std::shared_ptr<KespaAudioReader> jack) {
    std::shared_ptr<OroSwipeOldReader> reader(new OroSwipeOldReader(jack));
    std::weak_ptr<OroSwipeOldReader> weak = reader;
    jack->setResponder([weak](const Bytes& heard) -> std::optional<Bytes> {
        if (auto self = weak.lock()) return self->hear(heard);
        return std::nullopt;
    });
    return reader;
}

// ---- Line format ---------------------------------------------------------------------------------------

std::uint8_t OroSwipeOldReader::crc8(const Bytes& bytes) { return oldCrc8Of(bytes.data(), bytes.size()); }

void OroSwipeOldReader::setSpecialCheckSeeds(std::uint16_t seed1, std::uint16_t seed2) {
    std::lock_guard lock(mutex_);
    seed1_ = seed1;
    seed2_ = seed2;
}

// Adds the two CRCs modulo 65536 and XORs the halves of the sum. For an empty block the CRCs are
// the seeds themselves: 0xFFFF + 0x1D0F wraps to 0x1D0E, and 0x1D ^ 0x0E gives 0x13.
std::uint8_t OroSwipeOldReader::specialCheckByte(const Bytes& block, std::uint16_t seed1,
                                                 std::uint16_t seed2) {
    const std::uint32_t sum = (oldCrc16Of(block, seed1) + oldCrc16Of(block, seed2)) & 0xFFFF;
    return static_cast<std::uint8_t>((sum & 0xFF) ^ (sum >> 8));
}

// Accepts a frame at the front of the heard bytes and ignores whatever follows its CRC, since the
// decoder also delivers the trailing filler.
std::optional<OroSwipeOldReader::HostFrame> OroSwipeOldReader::parseHostFrame(const Bytes& heard) {
    if (heard.empty()) return std::nullopt;
    HostFrame frame;
    frame.id = heard[0];
    if (frame.id == kOldAck) {
        // An acknowledgement has no length field: the CRC in its fourth byte covers the three
        // before it. The acknowledged ID and status both land in `data`, and `status` stays 0.
        if (heard.size() < 4 || oldCrc8Of(heard.data(), 3) != heard[3]) return std::nullopt;
        frame.data.assign(heard.begin() + 1, heard.begin() + 3);
        return frame;
    }
    if (heard.size() < 5) return std::nullopt;
    frame.status = heard[1];
    const std::size_t length = (static_cast<std::size_t>(heard[2]) << 8) | heard[3];
    // The size test must come first, as it keeps the CRC and the comparison inside the buffer when
    // the length field claims more than was heard.
    if (heard.size() < 4 + length + 1 || oldCrc8Of(heard.data(), 4 + length) != heard[4 + length])
        return std::nullopt;
    frame.data.assign(heard.begin() + 4, heard.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    return frame;
}

// The length field has 16 bits, so `data` may hold at most 65535 bytes. With ID 0x7B and the
// single byte 01 the frame is 7B 00 00 01 01 and then the CRC over those five bytes.
OroSwipeOldReader::Bytes OroSwipeOldReader::answerFrame(std::uint8_t id, const Bytes& data,
                                                        std::uint8_t resendByte) {
    Bytes frame{id, resendByte, static_cast<std::uint8_t>(data.size() >> 8),
                static_cast<std::uint8_t>(data.size() & 0xFF)};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(crc8(frame));
    return frame;
}

OroSwipeOldReader::Bytes OroSwipeOldReader::ackFrame(std::uint8_t id, std::uint8_t status) {
    Bytes frame{kOldAck, id, status};
    frame.push_back(crc8(frame));
    return frame;
}

// ---- Script ---------------------------------------------------------------------------------------------

void OroSwipeOldReader::setDeviceInfo(Bytes payload) {
    std::lock_guard lock(mutex_);
    deviceInfo_ = std::move(payload);
}

void OroSwipeOldReader::setKsn(Bytes payload) {
    std::lock_guard lock(mutex_);
    ksn_ = std::move(payload);
}

void OroSwipeOldReader::setEmvScript(EmvScript script) {
    std::lock_guard lock(mutex_);
    emv_ = std::move(script);
}

void OroSwipeOldReader::setAnswersInitialisation(bool answers) {
    std::lock_guard lock(mutex_);
    answersInit_ = answers;
}

// Faults are keyed by the command heard, not by the ID of the answer. A command holds one fault at
// a time, so a later call replaces the earlier one.
void OroSwipeOldReader::setFault(std::uint8_t commandId, Fault fault) {
    std::lock_guard lock(mutex_);
    if (fault == Fault::None) {
        faults_.erase(commandId);
    } else {
        faults_[commandId] = fault;
    }
}

// Reading a fault uses it up, except NoAnswer. It is used up even if the command's answer has
// nothing the fault can change, such as BadCheckByte on 0x08.
OroSwipeOldReader::Fault OroSwipeOldReader::takeFault(std::uint8_t id) {
    std::lock_guard lock(mutex_);
    const auto it = faults_.find(id);
    if (it == faults_.end()) return Fault::None;
    const Fault fault = it->second;
    if (fault != Fault::NoAnswer) faults_.erase(it);
    return fault;
}

// Does nothing unless a check is waiting, and the card is not remembered for a later one. The flag
// is tested and cleared under one lock, so two calls cannot both report the same check.
void OroSwipeOldReader::insertCard() {
    {
        std::lock_guard lock(mutex_);
        if (!checkPending_) return;
        checkPending_ = false;
    }
    say(answerFrame(0x7B, {0x01}));
}

void OroSwipeOldReader::presentCard() {
    std::lock_guard lock(mutex_);
    cardPresent_ = true;
}

void OroSwipeOldReader::speakFrame(std::uint8_t id, const Bytes& data, std::uint8_t resendByte) {
    say(answerFrame(id, data, resendByte));
}

std::vector<OroSwipeOldReader::HostFrame> OroSwipeOldReader::heardFrames() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

std::vector<std::uint8_t> OroSwipeOldReader::heardCommandIds() const {
    std::vector<std::uint8_t> ids;
    for (const auto& f : heardFrames())
        if (f.id != kOldAck) ids.push_back(f.id);
    return ids;
}

// Repeats of a command count separately, because every frame that passes its CRC is recorded.
std::size_t OroSwipeOldReader::countHeard(std::uint8_t commandId) const {
    std::size_t n = 0;
    for (const auto id : heardCommandIds()) n += id == commandId ? 1 : 0;
    return n;
}

// ---- Speaking -------------------------------------------------------------------------------------------

void OroSwipeOldReader::say(const Bytes& frame) { sayAll({frame}); }

// Joins all frames into a single line so the silences between them are exact: two frames come with
// three gaps of 1500 samples. If the jack is already gone, nothing is spoken.
void OroSwipeOldReader::sayAll(const std::vector<Bytes>& frames) {
    auto jack = jack_.lock();
    if (!jack) return;
    KespaAudioReaderOptions options = jackOptions();
    std::vector<std::int16_t> line(kOldFrameGap, 0);
    for (const Bytes& frame : frames) {
        const auto samples = KespaAudioReader::renderAnswer(frame, options);
        line.insert(line.end(), samples.begin(), samples.end());
        line.insert(line.end(), kOldFrameGap, 0);
    }
    jack->speak(line);
}

// ---- Answering ------------------------------------------------------------------------------------------

std::optional<OroSwipeOldReader::Bytes> OroSwipeOldReader::hear(const Bytes& heard) {
    // The initialisation of the current protocol comes in its own frame; such a reader answers it in
    // the old format, which is how the phone learns what it talks to.
    if (!heard.empty() && heard[0] == 0x50) {
        bool answers = false;
        {
            std::lock_guard lock(mutex_);
            answers = answersInit_;
        }
        if (answers) {
            // Spoken at the current protocol's answer rate: the phone still listens as it did.
            KespaAudioReaderOptions options = jackOptions();
            options.answerBitRate = 7350;
            if (auto jack = jack_.lock())
                jack->speak(KespaAudioReader::renderAnswer(answerFrame(0x51, {}), options));
        }
        // The initialisation is neither parsed nor recorded, so it does not show up in
        // heardFrames().
        return std::nullopt;
    }
    const auto frame = parseHostFrame(heard);
    if (!frame) return std::nullopt;  // a frame that fails its check is not answered
    {
        std::lock_guard lock(mutex_);
        heard_.push_back(*frame);
    }
    // An acknowledgement is recorded but must not reach answer(), where the default case would
    // acknowledge it in turn.
    if (frame->id != kOldAck) answer(*frame);
    return std::nullopt;
}

// Takes the mutex itself, so a caller must not hold it. With applications scripted it returns the
// selection list; without them it goes straight to the 0x0F frame.
std::vector<OroSwipeOldReader::Bytes> OroSwipeOldReader::emvAfterAmount() {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> frames;
    if (!emv_.applications.empty()) {
        // The count includes a first block that carries no name. Two applications therefore give
        // 03 01, then 03 02 and 03 03, each with its name and a closing zero.
        const auto count = static_cast<std::uint8_t>(emv_.applications.size() + 1);
        frames.push_back(answerFrame(0x07, {count, 0x01}));
        for (std::size_t i = 0; i < emv_.applications.size(); ++i) {
            Bytes block{count, static_cast<std::uint8_t>(i + 2)};
            block.insert(block.end(), emv_.applications[i].begin(), emv_.applications[i].end());
            block.push_back(0x00);
            frames.push_back(answerFrame(0x07, block));
        }
        return frames;
    }
    Bytes online{0x01, 0x01};
    const Bytes tlv = oldBytesOfHex(emv_.onlineTlv);
    online.insert(online.end(), tlv.begin(), tlv.end());
    frames.push_back(answerFrame(0x0F, online));
    return frames;
}

void OroSwipeOldReader::answer(const HostFrame& frame) {
    const Fault fault = takeFault(frame.id);
    // Leaves before the switch, so an unanswered command does not change the card check state
    // either.
    if (fault == Fault::NoAnswer) return;
    std::vector<Bytes> frames;
    bool requestsAmount = false;
    EmvScript script;
    std::uint16_t seed1 = 0;
    std::uint16_t seed2 = 0;
    {
        // The script is copied so that the cases below can build frames from it without the lock,
        // while other threads may replace it.
        std::lock_guard lock(mutex_);
        requestsAmount = emv_.requestAmount;
        script = emv_;
        seed1 = seed1_;
        seed2 = seed2_;
    }
    switch (frame.id) {
        case 0x08: {
            Bytes info;
            {
                std::lock_guard lock(mutex_);
                info = deviceInfo_;
            }
            frames = {ackFrame(0x08, 0x00), answerFrame(0x09, info)};
            break;
        }
        case 0x2A: {
            // This lock ends with the case's braces, before sayAll() runs.
            std::lock_guard lock(mutex_);
            frames = {answerFrame(0x2B, ksn_)};
            break;
        }
        case 0x7A: {
            std::lock_guard lock(mutex_);
            // With a card already in, the check is answered at once and nothing stays pending;
            // otherwise it waits for insertCard(). Clearing cardPresent_ below makes one
            // presentCard() serve one check.
            checkPending_ = !cardPresent_;
            frames = {ackFrame(0x7A, 0x00)};
            if (cardPresent_) frames.push_back(answerFrame(0x7B, {0x01}));
            cardPresent_ = false;
            break;
        }
        case 0x7E: {
            std::lock_guard lock(mutex_);
            // After this an insertCard() says nothing until the next 0x7A.
            checkPending_ = false;
            frames = {ackFrame(0x7E, 0x00)};
            break;
        }
        case 0x86:
        case 0x87:
            frames = {ackFrame(frame.id, 0x00)};
            // Asking for the amount pauses the dialogue here, and the 0x04 command picks it up
            // again. Without that step the same frames follow the acknowledgement directly.
            if (requestsAmount) {
                frames.push_back(answerFrame(0x05, {}));
            } else {
                const auto rest = emvAfterAmount();
                frames.insert(frames.end(), rest.begin(), rest.end());
            }
            break;
        case 0x04: {
            frames = {ackFrame(0x04, 0x00)};
            const auto rest = emvAfterAmount();
            frames.insert(frames.end(), rest.begin(), rest.end());
            break;
        }
        case 0x06: {
            frames = {ackFrame(0x06, 0x00)};
            Bytes online{0x01, 0x01};
            const Bytes tlv = oldBytesOfHex(script.onlineTlv);
            online.insert(online.end(), tlv.begin(), tlv.end());
            frames.push_back(answerFrame(0x0F, online));
            break;
        }
        case 0x12: {
            frames = {ackFrame(0x12, 0x00)};
            Bytes batch{0x01, 0x01};
            const Bytes tlv = oldBytesOfHex(script.batchTlv);
            batch.insert(batch.end(), tlv.begin(), tlv.end());
            frames.push_back(answerFrame(0x15, batch));
            frames.push_back(answerFrame(0x11, {script.resultCode}));
            break;
        }
        case 0x78: {
            // One numbered block: the header (the answer's length), the card's answer, the check byte.
            const Bytes cardAnswer{0x6F, 0x10, 0x84, 0x08, 0xA0, 0x00, 0x00,
                                   0x00, 0x03, 0x10, 0x10, 0x90, 0x00};
            Bytes data{static_cast<std::uint8_t>(cardAnswer.size() >> 8),
                       static_cast<std::uint8_t>(cardAnswer.size() & 0xFF)};
            data.insert(data.end(), cardAnswer.begin(), cardAnswer.end());
            // The check byte covers the length header and the card's answer, here 00 0D and 13
            // bytes, but not the block numbers 01 01 put in front afterwards.
            std::uint8_t check = specialCheckByte(data, seed1, seed2);
            // XOR with a non-zero value always changes the byte. The frame's CRC is computed later
            // over the changed byte, so only the special check fails.
            if (fault == Fault::BadCheckByte) check ^= 0x5A;
            data.push_back(check);
            Bytes block{0x01, 0x01};
            block.insert(block.end(), data.begin(), data.end());
            frames = {answerFrame(0x79, block)};
            break;
        }
        case 0x26: {
            Bytes data(10, 0x11);
            const Bytes atr{0x3B, 0x02, 0x14, 0x50};
            data.push_back(0x00);
            data.push_back(static_cast<std::uint8_t>(atr.size()));
            data.insert(data.end(), atr.begin(), atr.end());
            // Covers all 16 bytes so far: the ten fixed ones, the two-byte length 00 04 and the
            // four of `atr`.
            std::uint8_t check = specialCheckByte(data, seed1, seed2);
            if (fault == Fault::BadCheckByte) check ^= 0x5A;
            data.push_back(check);
            frames = {answerFrame(0x27, data)};
            break;
        }
        case 0x28:
            frames = {answerFrame(0x29, {0x00})};
            break;
        default:
            frames = {ackFrame(frame.id, 0x00)};
            break;
    }
    if (fault == Fault::UnknownId && !frames.empty()) {
        Bytes& last = frames.back();
        last[0] = 0x7C;  // no name of the protocol has this ID
        // The CRC is computed again over all but the last byte, so the frame still passes its
        // check and only the ID is wrong.
        last.back() = crc8(Bytes(last.begin(), last.end() - 1));
    }
    sayAll(frames);
    // A reader that missed the phone's acknowledgement says its last frame again, after the time the
    // acknowledgement would have taken.
    if (fault == Fault::Duplicate && !frames.empty()) {
        // say() adds its own leading gap of 1500 samples on top of this pause.
        if (auto jack = jack_.lock()) jack->speak(std::vector<std::int16_t>(kOldRepeatPause, 0));
        say(frames.back());
    }
}

}  // namespace sim
