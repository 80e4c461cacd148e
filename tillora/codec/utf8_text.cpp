/*
 * Decodes UTF-8 one code point at a time, and builds length, masking and validation on that single
 * decoder so that they agree on what a character is. A call to the decoder needs a position inside
 * the text and moves it forward by at least one byte, which is what ends the loops.
 */
#include "tillora/codec/utf8_text.h"

namespace vendamo {

char32_t nextCodePoint(std::string_view text, std::size_t& pos) {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    // The smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return U'\uFFFD';
    }
    // pos + extra is the index of the last byte needed, so this check must come before the loop
    // reads any of them.
    if (pos + extra >= text.size()) {
        ++pos;
        return U'\uFFFD';
    }
    for (int i = 1; i <= extra; ++i) {
        const unsigned char b = byteAt(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return U'\uFFFD';
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return U'\uFFFD';
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return cp;
}

std::size_t utf8Length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) nextCodePoint(text, pos);
    return count;
}

std::string maskedText(std::string_view text) { return std::string(utf8Length(text), '*'); }

bool isUtf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // A malformed sequence decodes to U+FFFD from a single byte; the real character takes three.
        if (nextCodePoint(text, pos) == 0xFFFD && pos - start == 1) return false;
    }
    return true;
}

}  // namespace vendamo
