// The byte and text conversions of the reader protocol, and the readers of its short answers.
#include <algorithm>
#include <limits>

#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_hex.h"
#include "platform/core/hex.h"

namespace vendamo {

namespace {

// The UTF-8 form of the character U+0000 to U+00FF.
void appendLatin1(std::string& out, std::uint32_t code) {
    // The caller passes two hex digits at most, so two bytes are enough: E9 becomes C3 A9.
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string_view cut(std::string_view text, std::size_t at, std::size_t length) {
    return text.substr(at, length);
}

}  // namespace

vplatform::Bytes CorvantaCastleHelperMethod::convertHexStringToByteData(std::string_view hex) const {
    namespace h = vplatform::hex;
    vplatform::Bytes out;
    out.reserve((hex.size() + 1) / 2);
    // A pair reads as far as its characters are digits; an odd last character is a byte of its own.
    const std::size_t even = hex.size() & ~std::size_t{1};
    h::decodeInto(hex.substr(0, even), out, {h::OddLength::Reject, h::BadPair::LeadingDigit});
    // max turns digitValue's negative answer for a non-digit into 0, so the odd character still
    // adds a byte: "1A2" gives 1A 02, "1AG" gives 1A 00.
    if (even < hex.size()) out.push_back(static_cast<std::uint8_t>(std::max(h::digitValue(hex.back()), 0)));
    return out;
}

std::string CorvantaCastleHelperMethod::convertByteArrayToHexString(ByteView bytes) const {
    return corvantaHexText(bytes, false);
}

// Takes the bytes as they stand. convertHexToString reads each byte as one character, so the two
// undo each other for ASCII only.
std::string CorvantaCastleHelperMethod::convertStringToHex(std::string_view text) const {
    return corvantaHexText(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
}

// Absent or odd-length text gives nullopt, empty text an empty string. Bad digits do not fail:
// each pair goes through convertHexToInt, so "4G" yields U+0004 and "G4" yields U+0000.
std::optional<std::string> CorvantaCastleHelperMethod::convertHexToString(
    std::optional<std::string_view> hex) {
    if (!hex || hex->size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex->size() / 2);
    for (std::size_t at = 0; at < hex->size(); at += 2)
        appendLatin1(out, convertHexToInt(hex->substr(at, 2)));
    return out;
}

// Skips leading # signs and one 0x, then reads digits up to the first other character; text
// without digits gives 0.
std::uint32_t CorvantaCastleHelperMethod::convertHexToInt(std::string_view hex) {
    std::size_t at = 0;
    while (at < hex.size() && hex[at] == '#') ++at;
    if (at + 1 < hex.size() && hex[at] == '0' && (hex[at + 1] == 'x' || hex[at + 1] == 'X')) at += 2;
    std::uint64_t value = 0;
    for (; at < hex.size(); ++at) {
        const int digit = vplatform::hex::digitValue(hex[at]);
        if (digit < 0) break;
        // Holding value at 2^32 keeps the next value * 16 within 64 bits however long the text is;
        // the return then lowers it to FFFFFFFF, so a large number sticks there instead of
        // wrapping.
        value = std::min<std::uint64_t>(value * 16 + static_cast<unsigned>(digit),
                                        std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1);
    }
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::string CorvantaCastleHelperMethod::convertDecimalToHex(std::uint32_t value) const {
    return vplatform::hex::number(value, 2, vplatform::hex::Case::Lower);
}

std::string CorvantaCastleHelperMethod::calculateOffsetCount(std::uint32_t offset) const {
    std::string out = convertDecimalToHex(offset % 256 == 0 ? offset / 256 : offset);
    if (out.size() < 4) out.insert(out.begin(), 4 - out.size(), '0');
    return out;
}

std::string CorvantaCastleHelperMethod::stripOutAmntSign(std::string_view amount) const {
    std::string out;
    out.reserve(amount.size());
    for (const char c : amount) {
        if (c != '$' && c != ',') out.push_back(c);
    }
    return out;
}

// The result is decimal digits, the amount in hundredths padded to twelve: "12.5" becomes "12.50",
// then "000000001250". Dollar signs and commas are not removed here, so an amount such as
// "$1,234.50" has to pass stripOutAmntSign first.
std::string CorvantaCastleHelperMethod::convertAmntToHex(std::string_view amount) const {
    std::string text(amount);
    const auto dot = text.find('.');
    if (dot == std::string::npos) {
        text += ".00";
    } else {
        const std::string_view rest = std::string_view(text).substr(dot + 1);
        const std::size_t fraction = std::min(rest.find('.'), rest.size());
        if (fraction == 0) {
            text += "00";
        } else if (fraction == 1) {
            text += "0";
        } else {
            // Further decimals are cut, not rounded: "1.239" keeps "1.23".
            text.resize(dot + 3);
        }
    }
    std::erase(text, '.');
    if (text.size() < 12) text.insert(text.begin(), 12 - text.size(), '0');
    return text;
}

// Ten characters are four of length, four of status and two of check byte, so "0003900090" gives
// "9000"; another size gives an empty string.
std::string CorvantaCastleHelperMethod::parseRespondData(std::string_view answer) const {
    if (answer.size() != 10) return {};
    return std::string(answer.substr(4, 4));
}

// Answers false only when check is set and DFAE03 is there but empty or twenty zeros.
bool CorvantaCastleHelperMethod::isEncrypted(const CorvantaCastleTags* tags, bool check) {
    if (!check || !tags) return true;
    const auto ksn = tags->find("DFAE03");
    if (!ksn) return true;
    return !(ksn->empty() || *ksn == std::string_view("00000000000000000000"));
}

// width counts hex digits, four bits each: 5 with width 2 gives "00000101". Values 0 and 1 return
// before the padding, as one digit whatever the width, so a caller must check the length before
// cutting.
std::string CorvantaCastleHelperMethod::toBinary(std::uint32_t value, std::int32_t width) const {
    if (value <= 1) return value == 0 ? "0" : "1";
    std::string out;
    for (; value != 0; value >>= 1) out.insert(out.begin(), static_cast<char>('0' + (value & 1)));
    if (width > 0) {
        const auto wanted = static_cast<std::size_t>(width) * 4;
        if (out.size() < wanted) out.insert(out.begin(), wanted - out.size(), '0');
    }
    return out;
}

std::int32_t CorvantaCastleHelperMethod::buildLRC(ByteView bytes) const {
    std::uint8_t lrc = 0;
    for (const std::uint8_t b : bytes) lrc ^= b;
    return lrc;
}

bool CorvantaCastleHelperMethod::isReadCompleted(std::string_view answer) const {
    if (answer.size() < 4) return false;
    // The length counts bytes, two characters each: "0003900090" has 6 characters after its
    // length, 3 * 2. Text beyond the stated length also answers false.
    return answer.size() - 4 == std::size_t{convertHexToInt(answer.substr(0, 4))} * 2;
}

std::optional<vplatform::Value> CorvantaCastleHelperMethod::parseDeviceInfo(
    std::optional<std::string_view> answer) const {
    // Hex offsets in the whole frame's text: the payload starts at 4, its two header bytes are skipped.
    constexpr std::size_t kMiscAt = 124;
    if (!answer || answer->empty()) return std::nullopt;
    const std::string_view text = *answer;
    // The size test stands first so that cut never starts past the end. Only the low length byte
    // is compared: 3D, 61 bytes, needs a text of 126 characters.
    if (text.size() < kMiscAt || std::size_t{convertHexToInt(cut(text, 2, 2))} * 2 != text.size() - 4) {
        return std::nullopt;
    }
    auto field = [&](std::size_t at, std::size_t length) {
        return vplatform::Value(convertHexToString(cut(text, at, length)).value_or(""));
    };
    vplatform::Value info = vplatform::Value::object();
    // What the vendor field should hold is open; it is read as text like the other identity fields.
    info["vendorID"] = field(8, 16);
    info["productID"] = field(24, 32);
    info["serialNum"] = field(56, 32);
    info["hwVersion"] = field(88, 16);
    info["swVersion"] = field(104, 16);
    info["deviceState"] = cut(text, 120, 2) == "00" ? "Initial Mode" : "Normal  Mode";
    info["batteryLevel"] = std::to_string(convertHexToInt(cut(text, 122, 2)));
    info["misc"] = std::string(text.substr(kMiscAt));
    return info;
}

// Drops the length and two more bytes in front and the check byte behind; exactly ten characters
// leave an empty string.
std::string CorvantaCastleHelperMethod::parseConfigHashString(std::string_view answer) const {
    if (answer.size() < 10) return {};
    return std::string(answer.substr(8, answer.size() - 10));
}

}  // namespace vendamo
