/*
 * Converts program text to the bytes of a native encoding and back, keeping no state between
 * calls. Both encode forms run through one converter and differ only in whether a misfit ends the
 * conversion or is replaced. Decoding goes the other way, rebuilding UTF-8 one code point at a
 * time.
 */
#include "tillora/vureduduxml/cex_text_encoding.h"

#include <cstdint>

#include "tillora/codec/utf8_text.h"

namespace vendamo {

namespace {

constexpr char32_t kReplacement = U'\uFFFD';

// Picks the sequence length from the size of the code point, then puts six bits in each trailing
// byte: U+20AC becomes E2 82 AC. Surrogate values are not refused here, so decodeUtf16 replaces
// unpaired ones before calling.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// `lossy`: what does not fit becomes "?" (ASCII) or U+FFFD (UTF-16) instead of failing the conversion.
std::optional<std::string> convert(std::string_view text, CEXNativeEncoding encoding, bool lossy) {
    switch (encoding) {
        case CEXNativeEncoding::Utf8:
            return std::string(text);
        case CEXNativeEncoding::Ascii: {
            std::string out;
            out.reserve(text.size());
            // The loop has no step of its own: nextCodePoint moves pos past what it read.
            for (std::size_t pos = 0; pos < text.size();) {
                const char32_t cp = nextCodePoint(text, pos);
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (lossy) {
                    out += '?';
                } else {
                    return std::nullopt;
                }
            }
            return out;
        }
        case CEXNativeEncoding::Utf16: {
            // The mark announces little-endian order, so the unit lambda must write the low byte
            // first. Empty text yields just these two bytes.
            std::string bytes = "\xFF\xFE";
            bytes.reserve(2 + text.size() * 2);
            const auto unit = [&](std::uint32_t u) {
                bytes += static_cast<char>(u & 0xFF);
                bytes += static_cast<char>((u >> 8) & 0xFF);
            };
            for (std::size_t pos = 0; pos < text.size();) {
                const std::size_t before = pos;
                char32_t cp = nextCodePoint(text, pos);
                // A genuine U+FFFD takes three bytes in UTF-8, so an advance of one byte tells a
                // malformed byte from a real replacement character, which is encoded like other
                // text.
                if (cp == kReplacement && pos == before + 1) {  // not UTF-8
                    if (!lossy) return std::nullopt;
                }
                if (cp >= 0x10000) {
                    // Code points above U+FFFF need a surrogate pair: U+1F600 gives v = 0xF600,
                    // hence units D83D and DE00, stored as 3D D8 00 DE.
                    const std::uint32_t v = cp - 0x10000;
                    unit(0xD800 + (v >> 10));
                    unit(0xDC00 + (v & 0x3FF));
                } else {
                    unit(cp);
                }
            }
            return bytes;
        }
    }
    return std::nullopt;
}

std::string decodeUtf16(std::string_view bytes) {
    bool little = false;
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFF && b1 == 0xFE) {
            little = true;
            // The mark is dropped so that it does not turn up as U+FEFF at the start of the text.
            bytes.remove_prefix(2);
        } else if (b0 == 0xFE && b1 == 0xFF) {
            bytes.remove_prefix(2);
        }
    }
    const auto unitAt = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    std::string out;
    out.reserve(bytes.size() / 2);
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t u = unitAt(i);
        // A pair needs four bytes, hence the i + 3 bound. When no low surrogate follows, only the
        // high one is replaced and the next unit is read on its own: D83D 0041 becomes U+FFFD and
        // "A".
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low = unitAt(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // Together with the loop's own step this skips both units of the pair.
                i += 2;
                continue;
            }
        }
        appendUtf8(out, u >= 0xD800 && u < 0xE000 ? kReplacement : static_cast<char32_t>(u));
    }
    if (i < bytes.size()) appendUtf8(out, kReplacement);  // an odd byte at the end
    return out;
}

}  // namespace

std::optional<std::string> CEXTextEncoding::encode(std::string_view text, CEXNativeEncoding encoding) {
    return convert(text, encoding, false);
}

std::string CEXTextEncoding::encodeLossy(std::string_view text, CEXNativeEncoding encoding) {
    // Dereferencing relies on the lossy flag: within the three encoding cases, convert returns
    // nothing only when that flag is off.
    return *convert(text, encoding, true);
}

std::string CEXTextEncoding::decode(std::string_view bytes, CEXNativeEncoding encoding) {
    switch (encoding) {
        case CEXNativeEncoding::Utf16:
            return decodeUtf16(bytes);
        case CEXNativeEncoding::Ascii: {
            std::string out;
            out.reserve(bytes.size());
            for (const char c : bytes) {
                if (static_cast<unsigned char>(c) < 0x80) {
                    out += c;
                } else {
                    // Each byte above 0x7F gets its own U+FFFD, three bytes long in UTF-8, so the
                    // result can outgrow the reserved size.
                    appendUtf8(out, kReplacement);
                }
            }
            return out;
        }
        case CEXNativeEncoding::Utf8:
            break;
    }
    std::string out;
    out.reserve(bytes.size());
    // Re-encoding each code point, where convert copies UTF-8 unchanged, is what lets malformed
    // input come out as U+FFFD.
    for (std::size_t pos = 0; pos < bytes.size();) appendUtf8(out, nextCodePoint(bytes, pos));
    return out;
}

}  // namespace vendamo
