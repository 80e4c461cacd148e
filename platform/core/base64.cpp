/*
 * Encodes bytes to Base64 and decodes them back, using lookup tables built at compile time. The
 * Into functions do the work on a caller's buffer and report one that is too small, while
 * base64Encode and base64Decode allocate a large enough buffer and call them. The strict decoder
 * alternates between a fast loop over whole groups and a character-by-character path for
 * whitespace, padding and errors. The lenient decoder is a separate bit accumulator without error
 * reporting.
 */
#include "platform/core/base64.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vplatform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0..63 for the alphabet, markers above for the rest.
constexpr std::uint8_t kInvalid = 0xFF;
// The markers must stay at 64 or above, since a test for a value below 64 is what recognizes an
// alphabet character.
constexpr std::uint8_t kSpace = 0xFE;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    t[' '] = t['\t'] = t['\r'] = t['\n'] = kSpace;
    t['='] = kPad;
    return t;
}
constexpr auto kTable = makeTable();

// Two output characters per 12 input bits: half the lookups of a character table.
constexpr std::array<char, 8192> makePairs() {
    // Each of the 4096 values of 12 bits owns two adjacent characters: 65 is sextets 1 and 1, so
    // entries 130 and 131 are both B.
    std::array<char, 8192> t{};
    for (std::size_t i = 0; i < 4096; ++i) {
        t[2 * i] = kAlphabet[i >> 6];
        t[2 * i + 1] = kAlphabet[i & 0x3F];
    }
    return t;
}
constexpr auto kPairs = makePairs();

// Decoding tables, one per position in a group of four, with each sextet already shifted into place.
// A character outside the alphabet sets bit 24, so that one test over the OR of four lookups tells
// whether the group is plain alphabet.
constexpr std::uint32_t kNotAlphabet = 0x01000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> makeShifted() {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    // Position 0 shifts by 18 and position 3 by 0, so four entries fill bits 23 to 0 without
    // overlap and leave bit 24 free for the marker.
    for (int pos = 0; pos < 4; ++pos)
        for (std::size_t c = 0; c < 256; ++c)
            t[pos][c] = kTable[c] < 64 ? std::uint32_t{kTable[c]} << (18 - 6 * pos) : kNotAlphabet;
    return t;
}
constexpr auto kShifted = makeShifted();

// Shows visible ASCII as itself and the rest as hex, so control bytes and non-ASCII bytes cannot
// garble the message.
Error invalid(std::string_view what, std::size_t position, char c) {
    std::string message = "invalid Base64: " + std::string(what) + " at position " + std::to_string(position);
    const auto u = static_cast<unsigned char>(c);
    char shown[16];
    if (u >= 0x21 && u < 0x7F)
        std::snprintf(shown, sizeof shown, " ('%c')", c);
    else
        std::snprintf(shown, sizeof shown, " (0x%02X)", u);
    return codecError(kCodecErrorInvalidBase64, message + shown);
}

Error tooSmall(std::size_t have) {
    return codecError(kCodecErrorBufferTooSmall,
                      "Base64 output buffer of " + std::to_string(have) + " bytes is too small");
}

}  // namespace

Result<std::size_t> base64EncodeInto(ByteView data, std::span<char> out) {
    const std::size_t size = base64EncodedSize(data.size());
    // Checked before the first write, so a buffer that is too small is left untouched.
    if (out.size() < size) return tooSmall(out.size());
    const std::uint8_t* in = data.data();
    char* o = out.data();
    std::size_t left = data.size();
    // The bytes of "Man" make v = 4D616E; its halves 4D6 and 16E look up "TW" and "Fu".
    for (; left >= 3; left -= 3, in += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        const char* hi = &kPairs[2 * (v >> 12)];
        const char* lo = &kPairs[2 * (v & 0xFFF)];
        o[0] = hi[0];
        o[1] = hi[1];
        o[2] = lo[0];
        o[3] = lo[1];
    }
    // One or two bytes are left over, with the missing ones taken as zero: "M" gives "TQ==" and
    // "Ma" gives "TWE=".
    if (left > 0) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 0x3F];
        o[2] = left == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        o[3] = '=';
    }
    return size;
}

std::string base64Encode(ByteView data) {
    std::string out(base64EncodedSize(data.size()), '\0');
    // The result can be ignored: the string has exactly the size asked for, so the call cannot
    // fail.
    base64EncodeInto(data, out);
    return out;
}

Result<std::size_t> base64DecodeInto(std::string_view text, MutableByteView out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint8_t* o = out.data();
    const std::size_t room = out.size();
    std::size_t written = 0;

    std::uint32_t acc = 0;  // sextets of the current quad
    int count = 0;          // characters of the current quad, padding included
    int pads = 0;           // "=" in the current quad
    bool finished = false;  // a padded quad ended the data
    std::size_t i = 0;
    while (i < n) {
        // Runs of whole groups of alphabet characters take the short road.
        if (count == 0 && !finished) {
            // Bounded by both input and room, so the loop needs no checks of its own. The
            // subtraction cannot wrap, because written never exceeds room.
            const std::size_t groups = std::min((n - i) / 4, (room - written) / 3);
            const unsigned char* p = s + i;
            std::uint8_t* q = o + written;
            std::size_t g = 0;
            for (; g < groups; ++g, p += 4, q += 3) {
                const std::uint32_t v =
                    kShifted[0][p[0]] | kShifted[1][p[1]] | kShifted[2][p[2]] | kShifted[3][p[3]];
                // Nothing of this group has been stored yet, so the slow path below can start
                // again at its first character. Once that path completes a quad, the fast loop is
                // tried again.
                if (v & kNotAlphabet) break;
                q[0] = static_cast<std::uint8_t>(v >> 16);
                q[1] = static_cast<std::uint8_t>(v >> 8);
                q[2] = static_cast<std::uint8_t>(v);
            }
            i += 4 * g;
            written += 3 * g;
            // Without this exit the lookup below would read past the end of the text.
            if (i >= n) break;
        }
        const std::uint8_t v = kTable[s[i]];
        if (v < 64) {
            // Needed besides the pads test, because pads is reset when a quad completes.
            if (finished) return invalid("data after the final padding", i, text[i]);
            if (pads > 0) return invalid("data after '='", i, text[i]);
            acc = (acc << 6) | v;
            ++count;
        } else if (v == kPad) {
            if (finished) return invalid("padding after the end of the data", i, text[i]);
            // One sextet is only 6 bits, too few for a byte, so "=" may stand only third or fourth
            // in a quad.
            if (count < 2) return invalid("misplaced padding", i, text[i]);
            // Padding shifts in zeros, so a full quad is always 24 bits and the byte shifts below
            // stay the same.
            acc <<= 6;
            ++pads;
            ++count;
        } else if (v != kSpace) {
            return invalid("character outside the alphabet", i, text[i]);
        }
        ++i;
        if (count == 4) {
            // "TQ==" has two pads and gives one byte: acc is 4D0000, and its top byte 4D is "M".
            const int bytes = 3 - pads;
            if (written + static_cast<std::size_t>(bytes) > room) return tooSmall(room);
            for (int k = 0; k < bytes; ++k) o[written++] = static_cast<std::uint8_t>(acc >> (16 - 8 * k));
            finished = pads > 0;
            acc = 0;
            count = 0;
            pads = 0;
        }
    }
    if (count != 0)
        return codecError(kCodecErrorInvalidBase64,
                          "invalid Base64: the text ends inside a group of four characters "
                          "(missing padding or a truncated text)");
    return written;
}

Result<Bytes> base64Decode(std::string_view text) {
    Bytes out(base64MaxDecodedSize(text.size()));
    auto r = base64DecodeInto(text, out);
    if (!r) return r.error();
    // The buffer was sized for the upper bound, so cut it to the bytes really written.
    out.resize(*r);
    return out;
}

bool isBase64Character(char c) { return kTable[static_cast<unsigned char>(c)] < 64; }

Bytes base64DecodeLenient(std::string_view text) {
    Bytes out;
    out.reserve(base64MaxDecodedSize(text.size()));
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : text) {
        const std::uint8_t v = kTable[static_cast<unsigned char>(ch)];
        // Must precede the skip below, which would otherwise pass over the padding marker too.
        if (v == kPad) break;
        if (v >= 64) continue;
        acc = (acc << 6) | v;
        bits += 6;
        // After "TWE" 18 bits have come in: "M" and "a" are out and the last 2 bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps only the bits not yet written, fewer than 8, so acc never overflows on long
            // texts.
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

}  // namespace vplatform
