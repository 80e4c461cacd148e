/*
 * Supplies the channel code with helpers for hex text, integers, padding, string checks, ciphers,
 * hashing and random values, reached through one shared instance. The methods here are const or
 * static and change no member, so calls need no particular order. Many come in pairs, one on bytes
 * and one on hex text, where the text form decodes its input, does the work on bytes and encodes
 * the result. Unusable input is mostly answered with an empty result, the unchanged text or a
 * fixed number, so callers must check what they get back.
 */
#include "kespa/channel/codec/ch3_utility_controller.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "kespa/channel/codec/ch3_encryption.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_text.h"
#include "platform/core/log.h"
#include "platform/crypto/crypto.h"

namespace draviton {
namespace {

using vplatform::Bytes;

constexpr const char* kUtilityLogTag = "kespa.utility";

// Writes a log line and nothing more; the caller still returns its own fallback value.
void logException(const char* operation, std::string_view what) {
    std::string message = "\u274CError at ";
    message.append(operation).append(" - exception: ").append(what);
    vplatform::log(vplatform::LogLevel::Error, kUtilityLogTag, message);
}

// Compares with the ASCII digits directly, so neither the locale nor a negative char matters, as
// they would with std::isdigit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole bytes of a hex text modulo the 8-byte block (a lone last digit not counted).
std::size_t blockRemainder(std::string_view hex) { return (hex.size() / 2) % 8; }

// Leading integer value the way a string's intValue reads it: blanks, a sign, then digits.
long long leadingInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // One sign is consumed, so "--5" stops at the second one and reads as 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // The value is capped at 2^40 after each digit, so the next multiplication by ten cannot
    // overflow 64 bits. Long digit runs end up as the cap, far outside the ranges tested by the
    // callers. Text without digits gives 0.
    long long v = 0;
    for (; i < text.size() && isDigit(text[i]); ++i)
        v = std::min<long long>(v * 10 + (text[i] - '0'), 1LL << 40);
    return negative ? -v : v;
}

std::string hexOf(std::span<const std::uint8_t> bytes) { return ch3_hex::encode(bytes); }

}  // namespace

// The function-local static is built on the first call, once even if several threads arrive
// together.
CH3_UtilityController& CH3_UtilityController::sharedController() {
    static CH3_UtilityController instance;
    return instance;
}

// ---- Hex and bytes ------------------------------------------------------------------------------

Bytes CH3_UtilityController::hexStringToBytes(std::string_view hex) const {
    return ch3_hex::decode(ch3_hex::trim(hex));
}

// Takes the first byte of the decoded text and ignores the rest. Empty text gives 0, the same as
// "00".
std::uint8_t CH3_UtilityController::hexStringToUnsignedChar(std::string_view hex) const {
    const Bytes b = hexStringToBytes(hex);
    return b.empty() ? 0 : b[0];
}

Bytes CH3_UtilityController::hexStringToUnsignedCharArray(std::string_view hex) const {
    return hexStringToBytes(hex);
}

// The sign is tested before the cast, as a negative count would become a huge size.
Bytes CH3_UtilityController::getUnsignedCharArray(std::int32_t count) const {
    return count > 0 ? Bytes(static_cast<std::size_t>(count), 0) : Bytes();
}

std::string CH3_UtilityController::nsDataToHexString(ByteView data) const { return hexOf(data); }

std::string CH3_UtilityController::convertUnsignedCharArrayToStringDataLength(const std::uint8_t* bytes,
                                                                              std::int32_t length) const {
    // A null pointer or a length of zero or less gives empty text; a negative length must not
    // reach the cast below.
    if (!bytes || length <= 0) return {};
    return hexOf({bytes, static_cast<std::size_t>(length)});
}

bool CH3_UtilityController::isValidHexString(std::string_view text) const {
    return vplatform::hex::isHex(text);
}

// Reads leading hex digits after blanks and an optional "0x", and stops at the first other
// character: "0x1F" gives 31. Empty text gives 0.
std::int32_t CH3_UtilityController::hexStringToInt(std::string_view hex) const {
    if (hex.empty()) return 0;
    std::string text;
    if (hex.size() % 2 == 1) text.push_back('0');
    text.append(hex);
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    std::uint64_t v = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
        const int d = ch3_hex::digitValue(text[i]);
        if (d < 0) break;
        // Leading zeros do not count, so "00000000FF" is still 255; the limit of eight applies
        // from the first nonzero digit on.
        if (significant > 0 || d != 0) ++significant;
        if (significant > 8) return -1;  // saturates at 0xFFFFFFFF
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    // Going through uint32_t keeps the bit pattern, so "80000000" becomes the smallest negative
    // int and "FFFFFFFF" becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Reverses the order of the digit pairs, not of the digits: "A1B2C3" gives "C3B2A1". An odd number
// of digits is logged and gives empty text.
std::string CH3_UtilityController::littleEndianHexStringToBigEndianHexString(std::string_view hex) const {
    if (hex.size() % 2 != 0) {
        logException("littleEndianHexStringToBigEndianHexString", "range out of bounds");
        return {};
    }
    std::string out;
    out.reserve(hex.size());
    // i marks the end of the pair being copied and stops at 0, so the unsigned counter does not
    // wrap.
    for (std::size_t i = hex.size(); i >= 2; i -= 2) out.append(hex.substr(i - 2, 2));
    return out;
}

// "3412" is turned into "1234" and read as 4660. Text with an odd number of digits is empty after
// the swap and so gives 0.
std::int32_t CH3_UtilityController::littleEndianHexStringToInt(std::string_view hex) const {
    return hexStringToInt(littleEndianHexStringToBigEndianHexString(hex));
}

// Encodes the bytes of the text as they are: "AB" gives "4142".
std::string CH3_UtilityController::asciiStringToHexString(std::string_view text) const {
    return hexOf({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string CH3_UtilityController::hexStringToAscii(std::string_view hex) const {
    // Leading hex digits of each group only (a group without one gives 0); a lone last digit is ignored.
    Bytes bytes;
    vplatform::hex::decodeInto(hex, bytes,
                               {vplatform::hex::OddLength::DropLast, vplatform::hex::BadPair::LeadingDigit});
    return ch3_text::charactersOf(bytes);
}

std::vector<std::string> CH3_UtilityController::splitHexStringIntoXbyteArraySplitSize(
    std::string_view hex, std::int32_t splitSize) const {
    std::vector<std::string> pieces;
    if (splitSize < 1) return pieces;
    // splitSize counts bytes, so the step is twice as many digits. With size 2, "A1B2C3D4E5" gives
    // "A1B2", "C3D4" and the shorter rest "E5".
    const std::size_t step = static_cast<std::size_t>(splitSize) * 2;
    for (std::size_t i = 0; i < hex.size(); i += step) pieces.emplace_back(hex.substr(i, step));
    return pieces;
}

// The first character is the high bit, and a short text fills from the top: "101" gives 0xA0.
// Characters other than '1' count as 0, and those after the eighth are ignored.
std::uint8_t CH3_UtilityController::convertBitStringToUnsignedChar(std::string_view bits) const {
    std::uint8_t v = 0;
    for (std::size_t i = 0; i < 8 && i < bits.size(); ++i)
        if (bits[i] == '1') v |= static_cast<std::uint8_t>(0x80 >> i);
    return v;
}

// ---- Integer encoders ---------------------------------------------------------------------------

Bytes CH3_UtilityController::convertIntTo1ByteData(std::int32_t value) const {
    // Keeps the low byte, so 256 gives 00.
    return {static_cast<std::uint8_t>(value)};
}

Bytes CH3_UtilityController::convertIntTo2ByteData(std::int32_t value) const {
    // High byte first; bits above the low 16 are dropped, so 0x12345 gives 23 45.
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Gives the shortest whole-byte text, high byte first: 300 becomes "012C". A negative value uses
// its full 32-bit pattern, so -1 becomes "FFFFFFFF".
std::string CH3_UtilityController::convertIntToHexString(std::int32_t value) const {
    const auto u = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                                   static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    // Stops at the last byte, so 0 gives "00" and not an empty text.
    std::size_t first = 0;
    while (first < 3 && bytes[first] == 0) ++first;
    return hexOf({bytes + first, 4 - first});
}

std::string CH3_UtilityController::convertIntTo2ByteString(std::int32_t value) const {
    return hexOf(convertIntTo2ByteData(value));
}

// Fixed width, in contrast to convertIntToHexString: 300 gives "0000012C".
std::string CH3_UtilityController::convertIntTo4ByteString(std::int32_t value) const {
    const auto u = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                                   static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    return hexOf(bytes);
}

// The same four bytes with the low one first: 300 gives "2C010000".
std::string CH3_UtilityController::convertIntTo4ByteString_LittleEndian(std::int32_t value) const {
    const auto u = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                   static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
    return hexOf(bytes);
}

// Each character becomes one byte holding the digit's value: "12" gives "0102". A character that
// is not a digit becomes "00", so the output length is twice the input's in either case.
std::string CH3_UtilityController::convertIntToByteString_OneDigitToOneByte(std::string_view digits) const {
    std::string out;
    out.reserve(digits.size() * 2);
    for (char c : digits) {
        out.push_back('0');
        out.push_back(isDigit(c) ? c : '0');
    }
    return out;
}

// ---- Padding ------------------------------------------------------------------------------------

std::string CH3_UtilityController::appendZeroPadding(std::string_view hex) const {
    std::string out(hex);
    // Adds 1 to 8 zero bytes: 5 bytes get 3 more, and a text that already fills its blocks gets a
    // whole extra block.
    out.append((8 - blockRemainder(hex)) * 2, '0');
    return out;
}

// The byte form of appendZeroPadding, with the same extra block for data that is already aligned.
Bytes CH3_UtilityController::appendZeroPaddingWithData(ByteView data) const {
    Bytes out(data.begin(), data.end());
    out.insert(out.end(), 8 - data.size() % 8, 0);
    return out;
}

// Appends n bytes of value n up to the next 8-byte boundary: 5 bytes get "030303", and aligned
// text gets eight "08", so that removal can always tell padding from data.
std::string CH3_UtilityController::appendPKCS7Padding(std::string_view hex) const {
    std::string out(hex);
    const std::size_t n = 8 - blockRemainder(hex);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back('0');
        // n lies between 1 and 8, so one decimal digit is also its hex digit.
        out.push_back(static_cast<char>('0' + n));
    }
    return out;
}

// Strips padding only if it is well formed, and otherwise returns the text unchanged, so the
// caller cannot see from the result alone that the check failed. "1122334455030303" gives
// "1122334455", while an ending of "020303" is left in place.
std::string CH3_UtilityController::removePKCS7Padding(std::string_view hex) const {
    if (hex.size() < 2) return std::string(hex);
    const Bytes tail = ch3_hex::decode(hex.substr(hex.size() - 2));
    const int n = tail[0];
    // The count is used only if it came from two real hex digits, lies in 1 to 8 and does not
    // exceed the text. The last test keeps the subtraction below from wrapping.
    if (ch3_hex::digitValue(hex[hex.size() - 1]) < 0 || ch3_hex::digitValue(hex[hex.size() - 2]) < 0 ||
        n < 1 || n > 8 || hex.size() < static_cast<std::size_t>(2 * n))
        return std::string(hex);
    const Bytes pad = ch3_hex::decode(hex.substr(hex.size() - 2 * n));
    // Each of the last n bytes must equal n, not just the final one.
    const bool wellFormed = std::all_of(pad.begin(), pad.end(), [n](std::uint8_t b) { return b == n; });
    if (!wellFormed) return std::string(hex);
    return std::string(hex.substr(0, hex.size() - 2 * n));
}

// The byte form of appendPKCS7Padding: n copies of n, with n = 8 for aligned or empty data.
Bytes CH3_UtilityController::appendPKCS7PaddingWithData(ByteView data) const {
    Bytes out(data.begin(), data.end());
    const std::size_t n = 8 - data.size() % 8;
    out.insert(out.end(), n, static_cast<std::uint8_t>(n));
    return out;
}

Bytes CH3_UtilityController::removePKCS7PaddingWithData(ByteView data) const {
    // Goes through hex text so that both forms share one set of checks; data without valid padding
    // comes back unchanged.
    return ch3_hex::decode(removePKCS7Padding(hexOf(data)));
}

// Appends zero bytes until the text holds targetLength bytes: "AABB" with 4 gives "AABB0000". It
// does not shorten a longer text, and the signed comparison makes a negative target add nothing.
std::string CH3_UtilityController::appendUsbZeroPaddingTargetLength(std::string_view hex,
                                                                    std::int32_t targetLength) const {
    std::string out(hex);
    while (static_cast<std::int64_t>(out.size() / 2) < targetLength) out.append("00");
    return out;
}

std::string CH3_UtilityController::appendPaddingPaddingString(std::string_view hex,
                                                              std::string_view padding) const {
    std::string out(hex);
    if (hex.size() % 8 == 0) return out;
    // The padding text is added once per missing byte, so with "FF" a 3-byte text gets five of
    // them and reaches 8 bytes.
    for (std::size_t i = blockRemainder(hex); i < 8; ++i) out.append(padding);
    return out;
}

std::string CH3_UtilityController::addLeadingZeroWithTotalNumberOfDigitString(std::int32_t total,
                                                                              std::string_view text) const {
    std::string out(text);
    // The target counts characters: total 6 turns "42" into "000042". Text that is already long
    // enough is not cut, and total is tested for being positive before the cast.
    if (total > 0 && out.size() < static_cast<std::size_t>(total)) out.insert(0, total - out.size(), '0');
    return out;
}

// The zeros go at the end, and characters are counted, not bytes: "123" with 4 gives "1230". A
// text that is already a multiple gets a full further group, so 8 characters with 8 become 16.
std::string CH3_UtilityController::addPaddingZeroMultipleOf(std::string_view text,
                                                            std::int32_t multiple) const {
    std::string out(text);
    if (multiple < 1) return out;
    out.append(static_cast<std::size_t>(multiple) - text.size() % static_cast<std::size_t>(multiple), '0');
    return out;
}

// ---- Strings, checks and texts ------------------------------------------------------------------

bool CH3_UtilityController::isNumeric(std::string_view text) {
    // Accepts digits and dots in any arrangement, so "1.2.3" passes, and so does empty text, since
    // all_of holds for no elements. A sign is rejected.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || isDigit(c); });
}

bool CH3_UtilityController::isInteger(std::string_view text) const {
    // Shares isNumeric's answer for empty text, which therefore counts as an integer.
    return text.find('.') == std::string_view::npos && isNumeric(text);
}

bool CH3_UtilityController::isValidMonth(std::string_view text) const {
    const long long v = leadingInteger(text);
    // Empty text passes isNumeric but reads as 0, so the lower bound is what rejects it. Leading
    // zeros are fine: "07" is 7.
    return isNumeric(text) && v >= 1 && v <= 12;
}

// Works like isValidMonth. The month is not known here, so 31 is accepted whatever month it goes
// with.
bool CH3_UtilityController::isValidDay(std::string_view text) const {
    const long long v = leadingInteger(text);
    return isNumeric(text) && v >= 1 && v <= 31;
}

bool CH3_UtilityController::isContainStringContainString(std::string_view text, std::string_view part) const {
    // An empty part is reported as not contained, although find would match it at 0.
    return !part.empty() && text.find(part) != std::string_view::npos;
}

std::int32_t CH3_UtilityController::indexOfOriginalString(std::string_view part,
                                                          std::string_view text) const {
    // As in the containment check, an empty part counts as not found. The index returned below is
    // a byte offset, which differs from a character count once the text holds multi-byte
    // characters.
    if (part.empty()) return -1;
    const auto pos = text.find(part);
    return pos == std::string_view::npos ? -1 : static_cast<std::int32_t>(pos);
}

std::int32_t CH3_UtilityController::countOccurencesOfStringSearchString(std::string_view text,
                                                                        std::string_view part) const {
    // Without this test an empty part would match again at the same position and the loop would
    // not end.
    if (part.empty()) return 0;
    std::int32_t count = 0;
    // The search resumes after each match, so overlapping ones are not counted: "aa" occurs twice
    // in "aaaa".
    for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size()))
        ++count;
    return count;
}

bool CH3_UtilityController::isValidSubstringRangeFromIdxSubLength(std::int32_t length, std::int32_t from,
                                                                  std::int32_t count) const {
    // The sum is made in 64 bits, so a large from and count cannot overflow. With length 10, from
    // 8 allows a count of 2 but not 3.
    return from < length && static_cast<std::int64_t>(from) + count <= length;
}

std::string CH3_UtilityController::insertStringAtPositionInsertStringIndex(std::string_view text,
                                                                           std::string_view insert,
                                                                           std::int32_t index) const {
    std::string out(text);
    // An index equal to the size is valid and appends. Empty text is returned as it is, even for
    // index 0, and a bad index also leaves the text unchanged.
    if (text.empty() || index < 0 || static_cast<std::size_t>(index) > text.size()) return out;
    out.insert(static_cast<std::size_t>(index), insert);
    return out;
}

std::string CH3_UtilityController::replaceStringWithOriginalStringFindStringReplaceString(
    std::string_view text, std::string_view find, std::string_view replacement) const {
    std::string out;
    // An empty search text would match without advancing, so the original is returned.
    if (find.empty()) return std::string(text);
    std::size_t start = 0;
    // The search runs over the original text from behind the last match, so inserted text is not
    // searched again: replacing "a" by "aa" in "aba" gives "aabaa" and ends.
    for (auto pos = text.find(find); pos != std::string_view::npos; pos = text.find(find, start)) {
        out.append(text.substr(start, pos - start)).append(replacement);
        start = pos + find.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string CH3_UtilityController::substringLastCharacter(std::string_view text) {
    if (text.empty()) return {};
    // Continuation bytes have the form 10xxxxxx. For a text ending in C3 A9 the loop steps back
    // from A9 to C3 and returns both bytes; the i > 0 test stops it at the start of malformed
    // text.
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;  // start of a UTF-8 character
    return std::string(text.substr(i));
}

// Rejects only an entry that is present with the wrong type. A missing key, or a dict that is not
// an object, counts as valid, so callers must test for required keys themselves.
bool CH3_UtilityController::isValidClassKeyClassType(const Value& dict, std::string_view key,
                                                     CH3_ValueClass type) {
    if (!dict.is_object()) return true;
    const auto it = dict.find(key);
    if (it == dict.end()) return true;
    switch (type) {
        case CH3_ValueClass::String:
            return it->is_string();
        case CH3_ValueClass::Number:
            // Booleans are accepted where a number is asked for.
            return it->is_number() || it->is_boolean();
        case CH3_ValueClass::Dictionary:
            return it->is_object();
        case CH3_ValueClass::Array:
            return it->is_array();
        case CH3_ValueClass::Data:
            return it->is_binary();
    }
    return false;
}

std::string CH3_UtilityController::convertDictToString(const Value& dict) const {
    if (!dict.is_object()) return {};
    std::vector<std::string> keys;
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    const auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // Sorts without regard to case; the stable sort keeps the dictionary's own order for keys that
    // differ in case alone.
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    std::string out;
    for (const auto& k : keys) {
        const auto& v = dict.at(k);
        // Each entry starts with a newline, so a nonempty result begins with one. Values that are
        // not strings show the fixed text instead of their content.
        out += "\n" + k + ": " + (v.is_string() ? v.get<std::string>() : std::string("Unhandle class"));
    }
    return out;
}

std::string CH3_UtilityController::getMultipleLineLog(const Value& array) {
    std::string out;
    if (!array.is_array()) return out;
    // Uses the same leading newline as convertDictToString, but describes items of other types
    // too.
    for (const auto& item : array) out += "\n " + vplatform::describe(item);
    return out;
}

std::string CH3_UtilityController::getChannelStatusDesc(std::int32_t status) const {
    static constexpr const char* kNames[] = {"Success",         "CrcError",       "LengthError",
                                             "DecryptionError", "Timeout",        "ChannelBufferFull",
                                             "BlockIndexError", "ChannelAckError"};
    // The bound 8 is the size of the table above; change both together. Negative and larger codes
    // give "Unknown".
    return status >= 0 && status < 8 ? kNames[status] : "Unknown";
}

// ---- Ciphers, digest, XOR and random ------------------------------------------------------------

Bytes CH3_UtilityController::encrypt_DESKeyDataIsCBC(ByteView data, ByteView key, bool isCBC) const {
    return isCBC ? CH3_Encryption_DES_SC::encrypt_CBCKey(data, key)
                 : CH3_Encryption_DES_SC::encryptKey(data, key);
}

Bytes CH3_UtilityController::decrypt_DESKeyDataIsCBC(ByteView data, ByteView key, bool isCBC) const {
    return isCBC ? CH3_Encryption_DES_SC::decrypt_CBCKey(data, key)
                 : CH3_Encryption_DES_SC::decryptKey(data, key);
}

namespace {

// The shared path of the DES, Triple-DES and AES text methods below. Cipher must offer the four
// static functions named here. Padding is not added or removed at this level, and an empty cipher
// result turns into an empty text.
template <class Cipher>
std::string hexCipher(std::string_view hex, std::string_view keyHex, bool isCBC, bool encrypt) {
    const auto& u = CH3_UtilityController::sharedController();
    const Bytes data = u.hexStringToBytes(hex);
    const Bytes key = u.hexStringToBytes(keyHex);
    const Bytes out = encrypt ? (isCBC ? Cipher::encrypt_CBCKey(data, key) : Cipher::encryptKey(data, key))
                              : (isCBC ? Cipher::decrypt_CBCKey(data, key) : Cipher::decryptKey(data, key));
    return hexOf(out);
}

}  // namespace

std::string CH3_UtilityController::encrypt_DESKeyStringIsCBC(std::string_view hex, std::string_view keyHex,
                                                             bool isCBC) const {
    return hexCipher<CH3_Encryption_DES_SC>(hex, keyHex, isCBC, true);
}

std::string CH3_UtilityController::decrypt_DESKeyStringIsCBC(std::string_view hex, std::string_view keyHex,
                                                             bool isCBC) const {
    return hexCipher<CH3_Encryption_DES_SC>(hex, keyHex, isCBC, false);
}

std::string CH3_UtilityController::encrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view keyHex,
                                                              bool isCBC) const {
    return hexCipher<CH3_Encryption_TripleDES_SC>(hex, keyHex, isCBC, true);
}

std::string CH3_UtilityController::decrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view keyHex,
                                                              bool isCBC) const {
    return hexCipher<CH3_Encryption_TripleDES_SC>(hex, keyHex, isCBC, false);
}

std::string CH3_UtilityController::encrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view keyHex,
                                                             bool isCBC) const {
    return hexCipher<CH3_Encryption_AES>(hex, keyHex, isCBC, true);
}

std::string CH3_UtilityController::decrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view keyHex,
                                                             bool isCBC) const {
    return hexCipher<CH3_Encryption_AES>(hex, keyHex, isCBC, false);
}

std::string CH3_UtilityController::sha1IsAsciiInput(std::string_view text, bool isAsciiInput) const {
    // The flag changes what is hashed: "AB" is the two bytes 41 42 as ASCII, but the single byte
    // AB as hex. If no digest could be made the result is empty.
    const Bytes input = isAsciiInput ? vplatform::bytesOf(text) : hexStringToBytes(text);
    const auto digest = vplatform::crypto::sha1(input);
    return digest ? hexOf(*digest) : std::string();
}

std::string CH3_UtilityController::getRandomHexString(std::int32_t count) const {
    if (count <= 0) return {};
    // count is in bytes, so 8 gives 16 digits. If the random source fails the result is empty, and
    // callers should check for that.
    Bytes random(static_cast<std::size_t>(count));
    if (!vplatform::crypto::randomFill(random)) return {};
    return hexOf(random);  // each nibble is uniform, so each digit is uniform over 0-9, A-F
}

// The upper bound is exclusive: 1 and 7 give 1 to 6. An empty or reversed range gives low without
// drawing.
std::int32_t CH3_UtilityController::getRandomNumberWithRangeMax(std::int32_t low, std::int32_t high) const {
    if (high <= low) return low;
    // Widened before subtracting, because the distance between two 32-bit ints may not fit in one.
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low);
    // The largest multiple of span within 2^32. For span 6 the remainder is 4, so the top four of
    // the 32-bit values are drawn again and each result has the same share of the rest.
    const std::uint64_t limit =
        (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % span);  // no modulo bias
    for (;;) {
        std::uint8_t b[4];
        // A failed draw ends the loop with low, which the caller cannot tell from a drawn value.
        if (!vplatform::crypto::randomFill(b)) return low;
        const std::uint64_t r =
            std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3];
        if (r < limit) return static_cast<std::int32_t>(low + static_cast<std::int64_t>(r % span));
    }
}

// The result has the length of a, and further bytes of b are ignored. A shorter b is logged and
// gives an empty result, not a partial one.
Bytes CH3_UtilityController::XORData2(ByteView a, ByteView b) const {
    if (b.size() < a.size()) {
        vplatform::log(vplatform::LogLevel::Error, kUtilityLogTag,
                       "XOR: second operand shorter than the first");
        return {};
    }
    Bytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

// The hex form of XORData2: "0F0F" with "FF00" gives "F00F". The length rule applies to the
// decoded bytes, and its failure shows as empty text.
std::string CH3_UtilityController::XORDataString2(std::string_view hexA, std::string_view hexB) const {
    return hexOf(XORData2(hexStringToBytes(hexA), hexStringToBytes(hexB)));
}

}  // namespace draviton
