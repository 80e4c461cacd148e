/*
 * Turns one card-data packet into a dictionary of named card fields, or into a dictionary holding
 * an Error entry. The first byte picks a layout function, which reads its fields in packet order
 * through a Cursor and checks the cursor before it returns them. Formats 0x60 and 0x65 go through
 * checkedPlainBlock first, which decrypts the payload and tests the CRC-8 at the end of the plain
 * bytes, and their fields come from that plain block. Format 0x61 is not encrypted here but
 * carries a CRC-8, and the project code decides how its message is read. The input views point
 * into the caller's packet, while the results hold text and number copies.
 */
#include "kespa/channel/codec/ch3_track_data_decoder.h"

#include <algorithm>
#include <string>

#include "kespa/channel/ch3_project_profile.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_encryption.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_text.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "platform/core/bytes.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::ByteView;
using vplatform::Value;

constexpr const char* kTrackLogTag = "kespa.trackdata";
// These texts are the values of the "Error" entry, so callers may compare against them. The "1"
// variant comes from the outer length checks of format 0x65, the "2" variant from the other
// layouts.
constexpr const char* kCrcError = "CRCError";
constexpr const char* kLengthError1 = "CardDataLengthNotMatch 1";
constexpr const char* kLengthError2 = "CardDataLengthNotMatch 2";

// Callers pass fixed markers or offsets and lengths. Keep card fields out of these texts.
void logTrackLine(const std::string& text) {
    vplatform::log(vplatform::LogLevel::Warning, kTrackLogTag, text);
}

Value errorResult(const char* error) { return Value{{"Error", error}}; }

// Reads fields in order; a field past the end marks the cursor failed and yields empty bytes, so a
// layout is read in full and checked once at the end.
class Cursor {
  public:
    // A start past the end marks the cursor failed at once. That keeps pos_ within the view while
    // ok_ holds, which the subtraction in take() relies on to avoid wrapping.
    explicit Cursor(ByteView bytes, std::size_t pos = 0) : b_(bytes), pos_(pos), ok_(pos <= bytes.size()) {}
    ByteView take(std::size_t n) {
        // Failure is sticky: with 5 bytes left, take(10) fails and a following take(2) fails too,
        // so later fields cannot be read from a shifted position.
        if (!ok_ || b_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        const ByteView out = b_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // Gives 0 past the end, which looks the same as a real zero byte, so the value means nothing
    // until ok() has been checked.
    std::uint8_t byte() {
        const ByteView v = take(1);
        return v.empty() ? 0 : v[0];
    }
    bool ok() const { return ok_; }

  private:
    // A view, not a copy: the bytes must outlive the cursor and the views that take() hands out.
    ByteView b_;
    std::size_t pos_;
    bool ok_;
};

std::string trackHex(ByteView b) { return ch3_hex::encode(b); }
// Signed on purpose: callers pass differences such as n - 10, and a short number must give no "X"
// instead of a huge unsigned count.
std::string xs(long count) {
    return count > 0 ? std::string(static_cast<std::size_t>(count), 'X') : std::string();
}

// The first n digits of a BCD field.
std::string digits(ByteView bcd, std::size_t n) {
    // A ten-byte field gives 20 digits; with n = 19 the last one, a filler, is cut. When n exceeds
    // the digits present the text stays whole.
    std::string d = trackHex(bcd);
    if (d.size() > n) d.resize(n);
    return d;
}

// First six digits, "X" for each digit beyond ten, last four.
std::string maskFormA(std::uint8_t n, ByteView firstSix, ByteView lastFour) {
    // For n = 16 this gives 6 digits, 6 "X" and 4 digits. For n of 10 or less there is no "X" and
    // the ten stored digits appear side by side.
    return trackHex(firstSix) + xs(static_cast<long>(n) - 10) + trackHex(lastFour);
}

// A clear card number shown as its first six and last four digits.
std::string maskNumber(const std::string& number) {
    // Up to ten digits come back whole, because the first six and last four would already cover or
    // overlap them.
    if (number.size() <= 10) return number;
    return number.substr(0, 6) + xs(static_cast<long>(number.size()) - 10) + number.substr(number.size() - 4);
}

// The 26 characters of a partial track 1 and the name before the character preceding the first "^";
// nothing when the track begins with "^".
std::optional<std::string> nameOfPartialTrack(ByteView track) {
    const auto caret = std::find(track.begin(), track.end(), static_cast<std::uint8_t>('^'));
    // Without a "^" the whole field counts as the name.
    if (caret == track.end()) return ch3_text::charactersOf(track);
    const auto p = static_cast<std::size_t>(caret - track.begin());
    // Must come before the p - 1 below, which would wrap at zero. Callers turn the missing name
    // into a length error.
    if (p == 0) return std::nullopt;
    // For "SMITH/J ^" the caret is at index 8, so 7 characters are kept and the blank before the
    // caret is dropped.
    return ch3_text::charactersOf(track.first(p - 1));
}

// Writes both spellings of the key, so a reader of either finds the same name. Set them together.
void setName(Value& r, const std::string& name) {
    r["cardholderName"] = name;
    r["cardHolderName"] = name;
}

// Track 2 yields "track2Length" and, by default, "track2length". The value is stored as given:
// formats 1C and 36 pass the hex text of the length byte, formats 55, 60 and 64 decimal text, so a
// byte of 0x28 reads "28" in the former and "40" in the latter.
void setTrackLength(Value& r, int track, const std::string& value, bool lowerCaseToo = true) {
    const std::string n = std::to_string(track);
    r["track" + n + "Length"] = value;
    if (lowerCaseToo) r["track" + n + "length"] = value;
}

std::string formatIdOf(std::uint8_t format) {
    std::string id;
    ch3_hex::appendByte(id, format);
    return id;
}

// ---- Flag-driven formats 0x02 and 0x54 --------------------------------------------------------------

Value decodeFlagged(ByteView p) {
    // Reading p[0] without a check relies on the dispatcher having tested for an empty packet. A
    // one-byte packet fails in the Cursor, whose start at 2 is past the end.
    const std::uint8_t format = p[0];
    Cursor c(p, 2);
    const std::uint8_t f = c.byte();
    Value r{{"formatID", formatIdOf(format)}};
    std::string masked, expiry, name, ksn, fourth, t1, t2, t3;
    // The flag bits, from high to low, follow the order of the fields in the packet, so these
    // tests must keep their order. Flags 0x92, for example, mean card number (6 bytes), KSN (10)
    // and track 2 (24), 40 bytes after the flag byte. A field whose flag is clear takes no bytes
    // and stays an empty text.
    if (f & 0x80) {
        const std::uint8_t n = c.byte();
        // Declarators in one statement are evaluated left to right, so this reads six before four.
        // Moving the takes into the call's argument list would lose that order.
        const ByteView six = c.take(3), four = c.take(2);
        masked = maskFormA(n, six, four);
    }
    if (f & 0x40) expiry = trackHex(c.take(2));
    if (f & 0x20) name = ch3_text::charactersOf(c.take(26));
    if (f & 0x10) ksn = trackHex(c.take(10));
    // The same flag bit stands for an 8-byte field in format 0x02 and a 2-byte field in format
    // 0x54.
    if (f & 0x08) fourth = trackHex(c.take(format == 0x02 ? 8 : 2));
    if (f & 0x04) t1 = trackHex(c.take(64));
    if (f & 0x02) t2 = trackHex(c.take(24));
    if (f & 0x01) t3 = trackHex(c.take(56));
    if (!c.ok()) return errorResult(kLengthError2);
    r["maskedPAN"] = masked;
    r["expiryDate"] = expiry;
    setName(r, name);
    r["ksn"] = ksn;
    // In format 0x54 the two bytes are four digits with the code in the last three: "0201" gives
    // "201". The size test keeps substr away from the empty text left by a clear flag.
    if (format == 0x02)
        r["timeStamp"] = fourth;
    else
        r["serviceCode"] = fourth.size() >= 4 ? fourth.substr(1, 3) : fourth;
    r["encTrack1"] = t1;
    r["encTrack2"] = t2;
    r["encTrack3"] = t3;
    return r;
}

// ---- Fixed layouts -------------------------------------------------------------------------------

Value decode16(ByteView p) {
    Cursor c(p, 1);
    const std::uint8_t n = c.byte();
    // One declaration reads the whole layout in packet order; the sizes are the layout, so
    // changing one shifts the fields after it. Bytes beyond the last field are ignored.
    const ByteView first = c.take(2), last = c.take(2), expiry = c.take(2), partial = c.take(26),
                   ksn = c.take(10), block1 = c.take(40), block2 = c.take(24);
    if (!c.ok()) return errorResult(kLengthError2);
    const auto name = nameOfPartialTrack(partial);
    if (!name) return errorResult(kLengthError2);
    // This id is the decimal reading of 0x16, while the other layouts report the hex text of their
    // format byte.
    Value r{{"formatID", "22"}};
    // Two bytes at each end show 8 digits, hence n - 8 and not maskFormA's n - 10: a 16-digit
    // number gets 8 "X".
    r["maskedPAN"] = trackHex(first) + xs(static_cast<long>(n) - 8) + trackHex(last);
    r["expiryDate"] = trackHex(expiry);
    r["partialTrack"] = ch3_text::charactersOf(partial);
    setName(r, *name);
    r["ksn"] = trackHex(ksn);
    r["encTracks"] = trackHex(block1) + trackHex(block2);
    return r;
}

Value decode1C(ByteView p) {
    // Starts at 3, so the two bytes after the format byte are passed over.
    Cursor c(p, 3);
    const std::uint8_t n = c.byte();
    const ByteView six = c.take(3), four = c.take(2), expiry = c.take(2), name = c.take(26), ksn = c.take(10);
    // These two bytes are not reported, but they must be consumed so that the lengths and tracks
    // line up. They count toward the length check, which needs 171 bytes in total.
    c.take(2);
    const ByteView len1 = c.take(1), len2 = c.take(1), tracks = c.take(120);
    if (!c.ok()) return errorResult(kLengthError2);
    Value r{{"formatID", "1C"}};
    r["maskedPAN"] = maskFormA(n, six, four);
    r["expiryDate"] = trackHex(expiry);
    setName(r, ch3_text::charactersOf(name));
    r["ksn"] = trackHex(ksn);
    setTrackLength(r, 1, trackHex(len1));
    setTrackLength(r, 2, trackHex(len2));
    // The layout holds no third track; the entry is still written, so readers find a length for
    // each of the three.
    setTrackLength(r, 3, "0");
    r["encTracks"] = trackHex(tracks);
    return r;
}

Value decode36(ByteView p) {
    Cursor c(p, 1);
    const std::uint8_t n = c.byte();
    // Combines the six-and-four card number of format 0x1C with the partial track of format 0x16,
    // so the name is again derived from the text before the "^".
    const ByteView six = c.take(3), four = c.take(2), expiry = c.take(2), partial = c.take(26),
                   ksn = c.take(10), len1 = c.take(1), len2 = c.take(1), tracks = c.take(120);
    if (!c.ok()) return errorResult(kLengthError2);
    const auto name = nameOfPartialTrack(partial);
    if (!name) return errorResult(kLengthError2);
    Value r{{"formatID", "36"}};
    r["maskedPAN"] = maskFormA(n, six, four);
    r["expiryDate"] = trackHex(expiry);
    r["partialTrack"] = ch3_text::charactersOf(partial);
    setName(r, *name);
    r["ksn"] = trackHex(ksn);
    setTrackLength(r, 1, trackHex(len1));
    setTrackLength(r, 2, trackHex(len2));
    setTrackLength(r, 3, "0");
    // The full 120-byte block is handed on whatever the two length bytes say.
    r["encTracks"] = trackHex(tracks);
    return r;
}

// ASCII track text cut to the track length (rounded up to even) plus `extra` characters.
std::string asciiTrack(ByteView field, std::uint8_t length, std::size_t extra) {
    // Length 37 keeps 37 + 1 + 2 = 40 characters when extra is 2, and length 36 keeps 38. The sum
    // is made in size_t, so a large length byte does not wrap, and the min below caps it at the
    // field: length 39 asks for 42 and gets the 40 there are.
    const std::size_t keep = static_cast<std::size_t>(length) + (length % 2) + extra;
    return ch3_text::charactersOf(field.first(std::min(keep, field.size())));
}

Value decode46(ByteView p) {
    Cursor c(p, 1);
    const std::uint8_t n = c.byte();
    const ByteView pan = c.take(10), expiry = c.take(2), ksn = c.take(10);
    const std::uint8_t len2 = c.byte(), len3 = c.byte();
    // The track fields have a fixed size in the packet, whatever len2 and len3 say, so they are
    // taken whole here and cut later.
    const ByteView track2 = c.take(40), track3 = c.take(108), random = c.take(8), service = c.take(2);
    if (!c.ok()) return errorResult(kLengthError2);
    Value r{{"formatID", "46"}};
    // PANLength is stored as a number, whereas the track lengths are texts.
    r["PANLength"] = n;
    // The packet carries the card number in clear. As with the other formats that carry it, the clear
    // number is "pan" (the current-protocol controller answers getMagStripeCardNumber with it) and
    // the masked one "maskedPAN"; the dictionary is never logged.
    const std::string number = digits(pan, n);
    r["pan"] = number;
    r["maskedPAN"] = maskNumber(number);
    r["expiryDate"] = trackHex(expiry);
    // The layout has no name; empty entries keep both keys present.
    setName(r, "");
    r["ksn"] = trackHex(ksn);
    r["track1Length"] = "0";
    r["track2Length"] = std::to_string(len2);
    r["track3Length"] = std::to_string(len3);
    // A zero length leaves the key out, so readers must test for it. Formats 55 and 64 write the
    // key in either case.
    if (len2 > 0) r["encTrack2"] = asciiTrack(track2, len2, 2);
    if (len3 > 0) r["encTrack3"] = asciiTrack(track3, len3, 4);
    if (const std::string rn = trackHex(random); !rn.empty()) r["randomNumber"] = rn;
    // Two bytes are four digits and the code is the first three: "2010" gives "201". Format 0x54
    // takes the last three instead.
    r["serviceCode"] = trackHex(service).substr(0, 3);
    return r;
}

Value decode55(ByteView p) {
    Cursor c(p, 1);
    const std::uint8_t n = c.byte();
    const ByteView pan = c.take(10), expiry = c.take(2), workingKey = c.take(16), ksn = c.take(16);
    const std::uint8_t len2 = c.byte(), len3 = c.byte();
    const ByteView track2 = c.take(40), track3 = c.take(104), service = c.take(2);
    if (!c.ok()) return errorResult(kLengthError2);
    Value r{{"formatID", "55"}};
    r["PANLength"] = n;
    r["pan"] = digits(pan, n);
    r["expiryDate"] = trackHex(expiry);
    r["encWorkingKey"] = trackHex(workingKey);
    r["ksn"] = trackHex(ksn);
    setTrackLength(r, 1, "0");
    setTrackLength(r, 2, std::to_string(len2));
    setTrackLength(r, 3, std::to_string(len3));
    r["encTrack1"] = "";
    // Both fields are given in full, unlike in format 46; the track lengths set above tell the
    // reader how much of them counts.
    r["encTrack2"] = trackHex(track2);
    r["encTrack3"] = trackHex(track3);
    r["serviceCode"] = trackHex(service).substr(0, 3);
    return r;
}

Value decode64(ByteView p) {
    Cursor c(p, 1);
    const std::uint8_t n = c.byte();
    const ByteView six = c.take(3), four = c.take(2), expiry = c.take(2), random = c.take(8),
                   psam = c.take(8), terminal = c.take(4), icc = c.take(4);
    const std::uint8_t len2 = c.byte(), len3 = c.byte();
    const ByteView track2 = c.take(24), track3 = c.take(56), service = c.take(2);
    if (!c.ok()) return errorResult(kLengthError2);
    std::string pan;
    // The fields above end at offset 117 and the optional ten-byte card number at 127. It is read
    // from packets of 128 bytes or more; for shorter ones pan stays empty.
    if (p.size() > 127) {
        const ByteView bcd = c.take(10);
        if (!c.ok()) return errorResult(kLengthError2);
        pan = digits(bcd, n);
    }
    Value r{{"formatID", "64"}};
    r["maskedPAN"] = maskFormA(n, six, four);
    r["PANLength"] = n;
    r["expiryDate"] = trackHex(expiry);
    r["randomNumber"] = trackHex(random);
    r["psamNo"] = trackHex(psam);
    r["terminalNo"] = trackHex(terminal);
    r["iccNo"] = trackHex(icc);
    setTrackLength(r, 2, std::to_string(len2));
    setTrackLength(r, 3, std::to_string(len3));
    r["encTrack1"] = "";
    // A zero length gives an empty text, so the unused field bytes are not reported as track data.
    r["encTrack2"] = len2 ? trackHex(track2) : "";
    r["encTrack3"] = len3 ? trackHex(track3) : "";
    r["serviceCode"] = trackHex(service).substr(0, 3);
    r["pan"] = pan;
    return r;
}

Value decode61(ByteView p, std::int32_t projectCode) {
    if (p.size() < 2) return errorResult(kLengthError2);
    const std::size_t m = p[1];
    // The layout is format byte, length m, m message bytes, CRC-8. With m = 5 at least 8 bytes are
    // needed, and the CRC over the first 7 is compared with p[7]. This test must precede the CRC,
    // which reads that far.
    if (p.size() < m + 3) return errorResult(kLengthError2);
    if (CH3_getCRC8_CCITT(p.data(), static_cast<std::int64_t>(m + 2)) != p[m + 2]) {
        logTrackLine("DecodeCardFormatLog_CrcErr");
        return errorResult(kCrcError);
    }
    const ByteView message = p.subspan(2, m);
    Value r{{"formatID", "61"}};
    // Sets the common card keys to empty up front, so that both branches below return them.
    r["expiryDate"] = "";
    r["maskedPAN"] = "";
    setName(r, "");
    r["ksn"] = "";
    r["encTracks"] = "";
    for (int t = 1; t <= 3; ++t) setTrackLength(r, t, "0");
    // The current protocol's message is handed on as hex text without being parsed, so maskedPAN
    // stays empty here.
    if (CH3_ProjectProfile::of(projectCode).isCurrentProtocol) {
        r["finalMessage"] = trackHex(message);
        return r;
    }
    const auto tlv = CH3_TlvCodec::indexTlvData(message);
    const auto finalMessage = CH3_TlvCodec::decodedTlvField(tlv, "finalMessage");
    const auto masked = CH3_TlvCodec::decodedTlvField(tlv, "maskedPAN");
    const auto service = CH3_TlvCodec::decodedTlvField(tlv, "serviceCode");
    r["finalMessage"] = finalMessage.value_or("");
    // The field arrives as the hex text of its characters, so "3431" becomes "41".
    r["maskedPAN"] = masked ? CH3_UtilityController::sharedController().hexStringToAscii(*masked) : "";
    // The service code is reported only together with a masked card number.
    r["serviceCode"] = masked && service ? *service : "";
    return r;
}

// ---- Encrypted formats ---------------------------------------------------------------------------

// The decrypted block whose last byte is the CRC-8 of the bytes before it, without that byte.
std::optional<Bytes> checkedPlainBlock(ByteView encrypted) {
    Bytes plain = CH3_TrackDataDecoder::getTempData2(encrypted);
    // The empty test comes first because size() - 1 and back() need at least one byte. Decryption
    // gives an empty result when the input is not whole blocks, so callers report such a payload
    // as a CRC error too. For 48 encrypted bytes the CRC covers 47 and is compared with the last
    // one.
    if (plain.empty() ||
        CH3_getCRC8_CCITT(plain.data(), static_cast<std::int64_t>(plain.size() - 1)) != plain.back())
        return std::nullopt;
    plain.pop_back();
    return plain;
}

Value decode60(ByteView p) {
    // Covers the 7 header bytes and the closing byte, so the fixed indexes below and the p.size()
    // - 8 of the other modes stay in range.
    if (p.size() < 8) return errorResult(kLengthError2);
    const std::uint8_t mode = p[1];
    ByteView encrypted;
    if (mode == 0) {
        // The length is big-endian. For 00 30 it is 48: the packet needs 56 bytes, and the CRC
        // over the first 55 is compared with p[55].
        const std::size_t length = static_cast<std::size_t>(p[3]) << 8 | p[4];
        if (p.size() < length + 8) return errorResult(kLengthError2);
        if (CH3_getCRC8_CCITT(p.data(), static_cast<std::int64_t>(length + 7)) != p[length + 7]) {
            logTrackLine("DecodeCardFormatLog_60_Err2");
            return errorResult(kCrcError);
        }
        encrypted = p.subspan(7, length);
    } else {
        // Other modes have no outer length or CRC test here: the payload is what lies between the
        // 7-byte header and the last byte. A wrong extent shows up in the CRC inside the decrypted
        // block.
        encrypted = p.subspan(7, p.size() - 8);
    }
    // The two flag bytes stand outside the encrypted part. From high bit to low, t and then o,
    // they say which fields the plain block holds, so the tests below must stay in this order.
    const std::uint8_t t = p[5], o = p[6];
    const auto plain = checkedPlainBlock(encrypted);
    if (!plain) {
        logTrackLine("DecodeCardFormatLog_60_CrcErr1");
        return errorResult(kCrcError);
    }

    Cursor c(*plain);
    Value r{{"formatID", "60"}};
    // The two encoding bytes are consumed whenever bit 0x80 is set, but they are interpreted only
    // if track 2 is present as well. Otherwise encoding is -1, which counts as not plain.
    const bool formatBytes = (t & 0x80) && (t & 0x01);
    std::uint8_t e1 = 0, e2 = 0;
    if (t & 0x80) {
        e1 = c.byte();
        e2 = c.byte();
    }
    // The top three bits hold the encoding: 0x40 gives 2, the case with the longer track 2 field,
    // and values below 0x20 give 0, plain tracks.
    const int encoding = formatBytes ? (e1 >> 5) : -1;
    const std::string trackEncoding = formatBytes ? ((e2 & 0x10) ? "BCD" : "ASCII") : "";
    // Stays -1 when neither card number field is present, and is reported that way as PANLength.
    long panLength = -1;
    if (t & 0x40) {
        const std::uint8_t n = c.byte();
        const ByteView first = c.take(2), middle = c.take(1), last = c.take(2);
        // A middle byte of 0xFF means the two digits are hidden. The empty test guards middle[0]
        // when the block is too short.
        const std::string mid = middle.empty() || middle[0] == 0xFF ? "XX" : trackHex(middle);
        // For n = 16 the parts are 4 + 2 + 6 "X" + 4 digits.
        r["maskedPAN"] = trackHex(first) + mid + xs(static_cast<long>(n) - 10) + trackHex(last);
        panLength = n;
    }
    if (t & 0x20) r["expiryDate"] = trackHex(c.take(2));
    if (t & 0x10) setName(r, ch3_text::charactersOf(c.take(26)));
    if (t & 0x08) r["serviceCode"] = trackHex(c.take(2));
    if (t & 0x04) {
        // A zero KSN length is a field of its length byte alone.
        const std::uint8_t k = c.byte();
        // An odd digit count is rounded up to whole bytes: k = 15 takes 8 bytes and cuts their 16
        // digits to 15, k = 20 takes 10 bytes.
        r["ksn"] = digits(c.take((k + 1u) / 2), k);
    }
    std::uint8_t len1 = 0, len2 = 0, len3 = 0;
    ByteView track1, track2, track3;
    if (t & 0x02) {
        len1 = c.byte();
        // The field takes 80 bytes even when len1 is smaller, so the offsets after it do not
        // depend on the length.
        track1 = c.take(80);
    }
    if (t & 0x01) {
        len2 = c.byte();
        track2 = c.take(encoding == 0b010 ? 48 : 40);
    }
    if (o & 0x80) {
        len3 = c.byte();
        track3 = c.take(112);
    }
    if (o & 0x40) {
        const std::uint8_t n = c.byte();
        r["pan"] = digits(c.take(10), n);
        // Replaces the length from the masked number when both fields are present.
        panLength = n;
    }
    if (o & 0x20) {
        const std::uint8_t m = c.byte();
        const ByteView six = c.take(3), four = c.take(2);
        r["FSAN"] = maskFormA(m, six, four);
    }
    if (o & 0x10) {
        const std::uint8_t m = c.byte();
        const ByteView six = c.take(3), four = c.take(2);
        r["SSAN"] = maskFormA(m, six, four);
    }
    if (o & 0x08) {
        const std::uint8_t length = c.byte();
        const ByteView random = c.take(length);
        // A zero length leaves the key out but still uses up its length byte.
        if (length > 0) r["randomNumber"] = trackHex(random);
    }
    if (o & 0x04) {
        const std::uint8_t length = c.byte();
        const ByteView list = c.take(length);
        // The list is parsed only if it was complete; a failed read goes straight to the length
        // error below. A tag missing from the list leaves its key out.
        if (c.ok()) {
            const auto tlv = CH3_TlvCodec::indexTlvData(list);
            const auto& util = CH3_UtilityController::sharedController();
            if (const std::size_t i = CH3_TlvCodec::findTlv(tlv, 0xDF826E); i != tlv.npos)
                r["serialNumber"] = util.hexStringToAscii(ch3_hex::encode(tlv.value(i)));
            if (const std::size_t i = CH3_TlvCodec::findTlv(tlv, 0xDF834F); i != tlv.npos)
                r["bID"] = util.hexStringToAscii(ch3_hex::encode(tlv.value(i)));
        }
    }
    // Fields already stored in r are dropped with it on failure, so no partial result is returned.
    if (!c.ok()) return errorResult(kLengthError2);

    r["trackEncoding"] = trackEncoding;
    r["PANLength"] = panLength;
    setTrackLength(r, 1, std::to_string(len1));
    setTrackLength(r, 2, std::to_string(len2));
    setTrackLength(r, 3, std::to_string(len3));
    // The key names tell the reader which form the tracks have: "track1" and so on for plain ones,
    // "encTrack1" and so on otherwise.
    if (encoding == 0) {  // plain tracks
        const auto cut = [](std::string text, std::size_t length) {
            if (text.size() >= length) text.resize(length);
            return text;
        };
        r["track1"] = cut(trackHex(track1), 2u * len1);
        // In BCD the length counts digits, in ASCII it counts bytes of two hex digits each: len2 =
        // 37 keeps 37 or 74 characters.
        r["track2"] = cut(trackHex(track2), trackEncoding == "BCD" ? len2 : 2u * len2);
        if (std::string t3 = cut(trackHex(track3), len3); !t3.empty()) r["track3"] = std::move(t3);
    } else {
        r["encTrack1"] = len1 ? trackHex(track1) : "";
        r["encTrack2"] = len2 ? trackHex(track2) : "";
        r["encTrack3"] = len3 ? trackHex(track3) : "";
    }
    return r;
}

}  // namespace

// ---- Public operations ---------------------------------------------------------------------------

Bytes CH3_TrackDataDecoder::getTempData2(ByteView data) {
    // The key is read from the settings on each call, so nothing here holds on to an earlier
    // value.
    const Bytes key =
        CH3_UtilityController::sharedController().hexStringToBytes(kespaChannelSettings().trackDataKeyHex);
    return CH3_Encryption_TripleDES_SC::decrypt_CBCKey(data, key);
}

Bytes CH3_TrackDataDecoder::getTempData1(std::string_view hex) {
    return getTempData2(CH3_UtilityController::sharedController().hexStringToBytes(hex));
}

// The inverse of getTempData2 under the same key. It adds no padding, so the caller must supply
// whole blocks.
Bytes CH3_TrackDataDecoder::getTempData3(ByteView data) {
    const Bytes key =
        CH3_UtilityController::sharedController().hexStringToBytes(kespaChannelSettings().trackDataKeyHex);
    return CH3_Encryption_TripleDES_SC::encrypt_CBCKey(data, key);
}

Value CH3_TrackDataDecoder::decodeTlv_FID65_CSwiper(ByteView data) {
    Value out = Value::object();
    std::size_t pos = 0;
    // pos stays within the data, so the subtraction cannot wrap. A single leftover byte ends the
    // loop without an entry.
    while (data.size() - pos >= 2) {
        const std::uint8_t tag = data[pos];
        const std::size_t length = data[pos + 1];
        pos += 2;
        // An entry that runs past the end stops the parse but keeps the entries before it, and the
        // caller sees no error. For 05 02 12 25 08 05 the result is {"05": "1225"}.
        if (data.size() - pos < length) {
            logTrackLine("GALog_65_1: " + std::to_string(pos) + "_" + std::to_string(length));
            break;
        }
        std::string key;
        ch3_hex::appendByte(key, tag);
        // A repeated tag overwrites its earlier value.
        out[key] = trackHex(data.subspan(pos, length));
        pos += length;
    }
    return out;
}

Value CH3_TrackDataDecoder::decodeTrackDataPacketFormat_0x65(ByteView p) const {
    if (p.size() < 7) return errorResult(kLengthError1);
    // The big-endian length counts the encrypted bytes. For 24 the packet needs 32 bytes, and the
    // CRC over the first 31 is compared with p[31].
    const std::size_t length = static_cast<std::size_t>(p[5]) << 8 | p[6];
    if (p.size() < length + 8) return errorResult(kLengthError1);
    if (CH3_getCRC8_CCITT(p.data(), static_cast<std::int64_t>(length + 7)) != p[length + 7]) {
        logTrackLine("DecodeCardFormatLog_65_Err2");
        return errorResult(kCrcError);
    }
    const auto plain = checkedPlainBlock(p.subspan(7, length));
    if (!plain) {
        logTrackLine("DecodeCardFormatLog_65_CrcErr1");
        return errorResult(kCrcError);
    }
    // Byte 1 chooses the plain block's form: nonzero is a list for the general TLV codec, zero the
    // one-byte-tag list mapped below.
    if (p[1] != 0) {
        Value r = CH3_TlvCodec::decodeTlv(trackHex(*plain));
        // Set after decoding, so it stands whatever the list held.
        r["formatID"] = "65";
        return r;
    }
    const Value tags = decodeTlv_FID65_CSwiper(*plain);
    Value r = Value::object();
    const auto& util = CH3_UtilityController::sharedController();
    // Tags in ascending order; a 01 or 02 value without its length byte ends the mapping.
    for (int tag = 0x01; tag <= 0x0B; ++tag) {
        std::string key;
        ch3_hex::appendByte(key, static_cast<std::uint8_t>(tag));
        const auto it = tags.find(key);
        if (it == tags.end()) continue;
        // A reference into tags, which outlives the loop. decodeTlv_FID65_CSwiper stores strings,
        // as get_ref requires.
        const std::string& value = it->get_ref<const std::string&>();
        if (tag == 0x01 || tag == 0x02) {
            if (value.size() < 2) break;
            // The first byte gives the digit count, so "10" means 16 digits.
            const std::size_t n = util.hexStringToUnsignedChar(value.substr(0, 2));
            const std::string digitsText = value.substr(2);
            if (tag == 0x01) {
                // The list carries the first six and last four digits side by side: "10" followed
                // by "4111111234" gives "411111", six "X" and "1234". Fewer than ten digits are
                // passed on unmasked, since substr(6, 4) needs them.
                r["maskedPAN"] =
                    digitsText.size() > 9
                        ? digitsText.substr(0, 6) + xs(static_cast<long>(n) - 10) + digitsText.substr(6, 4)
                        : digitsText;
            } else {
                // Cuts filler digits: a count of "13" keeps 19 of 20. A shorter text is kept as it
                // is.
                r["pan"] = digitsText.size() >= n ? digitsText.substr(0, n) : digitsText;
            }
            continue;
        }
        switch (tag) {
            case 0x03:
                r["FSAN"] = value;
                break;
            case 0x04:
                r["SSAN"] = value;
                break;
            case 0x05:
                // Swaps the first two digit pairs and keeps what follows: "1225" becomes "2512".
                r["expiryDate"] =
                    value.size() >= 4 ? value.substr(2, 2) + value.substr(0, 2) + value.substr(4) : value;
                break;
            case 0x06:
                setName(r, value);
                break;
            case 0x07:
                r["serviceCode"] = value;
                break;
            case 0x08:
                r["ksn"] = value;
                break;
            case 0x09:
                r["encTrack1"] = value;
                break;
            case 0x0A:
                r["encTrack2"] = value;
                break;
            case 0x0B:
                r["encTrack3"] = value;
                break;
            default:
                break;
        }
    }
    r["formatID"] = "65";
    return r;
}

std::optional<Value> CH3_TrackDataDecoder::decodeTrackDataPacketFormat(ByteView p) const {
    // An empty packet ends up with the unsupported formats, and decodeFlagged relies on this test
    // for its p[0].
    if (!p.empty()) {
        switch (p[0]) {
            case 0x02:
            case 0x54:
                return decodeFlagged(p);
            case 0x16:
                return decode16(p);
            case 0x1C:
                return decode1C(p);
            case 0x36:
                return decode36(p);
            case 0x46:
                return decode46(p);
            case 0x55:
                return decode55(p);
            case 0x60:
                return decode60(p);
            case 0x61:
                // The one layout that depends on the project code.
                return decode61(p, BBProjectCode_);
            case 0x64:
                return decode64(p);
            case 0x65:
                return decodeTrackDataPacketFormat_0x65(p);
            default:
                break;
        }
    }
    logTrackLine("Card format is not support, please update API.");
    return std::nullopt;
}

}  // namespace draviton
