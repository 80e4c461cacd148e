/*
 * Builds PosMate frames, checks them, and turns a byte stream back into events and message fields.
 * Incoming bytes go through append() into one buffer; next() is then called until it answers
 * nothing, and each event moves head_ past the bytes it covers. scanned_ and lrc_ describe the
 * frame that starts at head_, so they return to zero when an event is taken. The text of a Frame
 * event points into that buffer, so it must be read or copied before the reader is called again.
 */
#include "tillora/pinpad-drivers/posmate_frame.h"

#include <algorithm>
#include <cstring>

#include "platform/core/hex.h"

namespace vendamo {

// Byte 0 is skipped unread, since the STX is not part of the sum. For STX '1' ETX the result is
// 0x31 ^ 0x03 = 0x32.
std::uint8_t PosMateFrame::getMessageLrc(vplatform::ByteView bytes) {
    std::uint8_t lrc = 0;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        lrc ^= bytes[i];
        if (bytes[i] == kPosMateEtx) break;
    }
    return lrc;
}

bool PosMateFrame::isValidMessageLrc(vplatform::ByteView frame) {
    for (std::size_t i = 1; i < frame.size(); ++i) {
        if (frame[i] != kPosMateEtx) continue;
        // Only the first ETX decides, because the LRC byte may itself be 0x03, as it is for the
        // text "11".
        return i + 1 < frame.size() && frame[i + 1] == getMessageLrc(frame.first(i + 1));
    }
    return false;
}

int PosMateFrame::getMessageLength(vplatform::ByteView bytes, int maxLength) {
    // A negative maxLength becomes 0 here; converted straight to size_t it would be a huge limit.
    const std::size_t limit = std::min<std::size_t>(bytes.size(), maxLength < 0 ? 0 : maxLength);
    if (limit == 0 || bytes[0] != kPosMateStx) return -1;
    for (std::size_t i = 1; i < limit; ++i) {
        if (bytes[i] != kPosMateEtx) continue;
        // i is the index of the ETX, so the LRC sits at i + 1: STX '1' ETX LRC has its ETX at 2
        // and gives length 4.
        return i + 1 < limit ? static_cast<int>(i + 2) : -1;
    }
    return -1;
}

void PosMateFrame::appendFrame(std::string_view text, vplatform::Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 3);
    // Taken after the resize, which may move the bytes; for the same reason text must not point
    // into out.
    std::uint8_t* p = out.data() + at;
    p[0] = kPosMateStx;
    std::memcpy(p + 1, text.data(), text.size());
    std::uint8_t lrc = kPosMateEtx;
    for (std::size_t i = 0; i < text.size(); ++i) lrc ^= p[1 + i];
    p[1 + text.size()] = kPosMateEtx;
    p[2 + text.size()] = lrc;
}

vplatform::Bytes PosMateFrame::frame(std::string_view text) {
    vplatform::Bytes out;
    appendFrame(text, out);
    return out;
}

// ---- reader ----

void PosMateFrameReader::append(vplatform::ByteView bytes) {
    // Drop what has been parsed before growing, so the buffer stays the size of one frame.
    if (head_ > 0 && (head_ == buffer_.size() || head_ >= buffer_.size() / 2)) {
        // scanned_ needs no change, as it counts from head_. With 10 bytes and head_ at 6 the last
        // 4 move to the front; with head_ at 2 nothing moves yet.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void PosMateFrameReader::consume(std::size_t count) {
    head_ += count;
    scanned_ = 0;
    lrc_ = 0;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
}

void PosMateFrameReader::clear() {
    buffer_.clear();
    head_ = 0;
    scanned_ = 0;
    lrc_ = 0;
    lrcMissing_ = false;
}

std::optional<PosMateFrameReader::Event> PosMateFrameReader::next() {
    lrcMissing_ = false;
    const std::size_t size = buffer_.size();
    if (head_ >= size) return std::nullopt;
    const std::uint8_t* data = buffer_.data();
    const std::uint8_t first = data[head_];
    Event event;
    if (first == kPosMateAck || first == kPosMateNak || first == kPosMateEot) {
        event.kind = Event::Kind::Control;
        event.control = first;
        consume(1);
        return event;
    }
    if (first != kPosMateStx) {
        const void* stx = std::memchr(data + head_ + 1, kPosMateStx, size - head_ - 1);
        const std::size_t count =
            stx ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(stx) - (data + head_))
                : size - head_;
        event.kind = Event::Kind::Purged;
        event.count = count;
        consume(count);
        return event;
    }
    // The frame scan resumes where the last one stopped, with the LRC of the text scanned so far.
    const std::uint8_t* from = data + head_ + 1 + scanned_;
    const std::uint8_t* end = data + size;
    const auto* etx = static_cast<const std::uint8_t*>(std::memchr(from, kPosMateEtx, end - from));
    const std::uint8_t* textEnd = etx ? etx : end;
    // An STX before the ETX means the earlier frame never ended. The search stops at the ETX, so
    // an LRC byte that happens to be 0x02 is not taken for a new frame.
    if (const auto* stx = static_cast<const std::uint8_t*>(std::memchr(from, kPosMateStx, textEnd - from))) {
        event.kind = Event::Kind::Truncated;
        event.count = static_cast<std::size_t>(stx - (data + head_));
        consume(event.count);
        return event;
    }
    std::uint8_t lrc = lrc_;
    for (const std::uint8_t* p = from; p < textEnd; ++p) lrc ^= *p;
    lrc_ = lrc;
    // Stops short of the ETX, so when only the LRC is missing the next call finds the ETX at once
    // and lrc_ still covers the text alone.
    scanned_ = static_cast<std::size_t>(textEnd - (data + head_ + 1));
    if (!etx) return std::nullopt;
    if (etx + 1 >= end) {
        lrcMissing_ = true;
        return std::nullopt;
    }
    const std::size_t length = static_cast<std::size_t>(etx + 2 - (data + head_));
    if (static_cast<std::uint8_t>(lrc ^ kPosMateEtx) == etx[1]) {
        event.kind = Event::Kind::Frame;
        event.text = std::string_view(reinterpret_cast<const char*>(data + head_ + 1), length - 3);
    } else {
        event.kind = Event::Kind::BadFrame;
    }
    event.count = length;
    // The text stays valid: only append() moves bytes.
    head_ += length;
    // The counters are reset by hand because consume() would clear a fully parsed buffer while
    // event.text still points into it.
    scanned_ = 0;
    lrc_ = 0;
    return event;
}

// ---- message reader ----

std::string_view PosMateMessageReader::readFixed(std::size_t length) {
    // substr() throws when its start is past the end, and the constructor accepts an index beyond
    // the text, so the index is capped first.
    const std::size_t at = std::min(index_, text_.size());
    const std::string_view out = text_.substr(at, length);
    index_ = at + out.size();
    return out;
}

std::string_view PosMateMessageReader::readVariable(char separator) {
    const std::size_t at = std::min(index_, text_.size());
    std::size_t end = text_.find(separator, at);
    if (end == std::string_view::npos) end = text_.size();
    index_ = end;
    return text_.substr(at, end - at);
}

void PosMateMessageReader::skip(std::size_t count) { index_ = std::min(text_.size(), index_ + count); }

std::int64_t PosMateMessageReader::decimalValue(std::string_view text) {
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        // Stops while another digit is still sure to fit, so an overlong number yields its leading
        // digits instead of overflowing.
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::uint8_t posMateMessageIdentifier(std::string_view text) {
    const auto digit = [&](std::size_t i) {
        return i < text.size() && text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : 0;
    };
    return static_cast<std::uint8_t>(digit(0) * 10 + digit(1));
}

std::uint8_t posMateSequenceNumber(std::string_view text) {
    return text.size() > 2 && text[2] >= '0' && text[2] <= '9' ? static_cast<std::uint8_t>(text[2] - '0') : 0;
}

std::string posMateDecodeAsciiHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = vplatform::hex::digitValue(hex[i]);
        const int low = vplatform::hex::digitValue(hex[i + 1]);
        // The loop still steps over both characters, so later pairs stay aligned: "41zz42" gives
        // "AB".
        if (high < 0 || low < 0) continue;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

}  // namespace vendamo
