#include "tillora/pinpad-drivers/posmate_frame.h"

#include <algorithm>
#include <cstring>

#include "platform/core/hex.h"

namespace vendamo {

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
        return i + 1 < frame.size() && frame[i + 1] == getMessageLrc(frame.first(i + 1));
    }
    return false;
}

int PosMateFrame::getMessageLength(vplatform::ByteView bytes, int maxLength) {
    const std::size_t limit = std::min<std::size_t>(bytes.size(), maxLength < 0 ? 0 : maxLength);
    if (limit == 0 || bytes[0] != kPosMateStx) return -1;
    for (std::size_t i = 1; i < limit; ++i) {
        if (bytes[i] != kPosMateEtx) continue;
        return i + 1 < limit ? static_cast<int>(i + 2) : -1;
    }
    return -1;
}

void PosMateFrame::appendFrame(std::string_view text, vplatform::Bytes& out) {
    std::uint8_t lrc = kPosMateEtx;
    out.reserve(out.size() + text.size() + 3);
    out.push_back(kPosMateStx);
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        lrc ^= static_cast<std::uint8_t>(c);
    }
    out.push_back(kPosMateEtx);
    out.push_back(lrc);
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
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void PosMateFrameReader::consume(std::size_t count) {
    head_ += count;
    scanned_ = 0;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
}

void PosMateFrameReader::clear() {
    buffer_.clear();
    head_ = 0;
    scanned_ = 0;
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
    // The frame scan resumes where the last one stopped.
    std::size_t i = head_ + 1 + scanned_;
    for (; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b == kPosMateEtx) break;
        if (b == kPosMateStx) {
            event.kind = Event::Kind::Truncated;
            event.count = i - head_;
            consume(event.count);
            return event;
        }
    }
    if (i >= size) {
        scanned_ = size - head_ - 1;
        return std::nullopt;
    }
    scanned_ = i - head_ - 1;
    if (i + 1 >= size) {
        lrcMissing_ = true;
        return std::nullopt;
    }
    const std::size_t length = i + 2 - head_;
    const vplatform::ByteView frame(data + head_, length);
    if (PosMateFrame::isValidMessageLrc(frame)) {
        event.kind = Event::Kind::Frame;
        event.text = std::string_view(reinterpret_cast<const char*>(data + head_ + 1), length - 3);
    } else {
        event.kind = Event::Kind::BadFrame;
    }
    event.count = length;
    // The text stays valid: consume() only moves the head, and append() is the only call that
    // moves bytes.
    head_ += length;
    scanned_ = 0;
    return event;
}

// ---- message reader ----

std::string_view PosMateMessageReader::readFixed(std::size_t length) {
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
        if (high < 0 || low < 0) continue;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

}  // namespace vendamo
