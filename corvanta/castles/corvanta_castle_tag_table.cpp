/*
 * Recognises the tag at the start of an upper-case hex text and decides which tags' values are
 * starred out in a log. The three literal lists are turned once, on first use, into two bit sets
 * and a sorted array, and classify and the three membership tests share that read-only lookup.
 * Masking takes another path: it decodes the tag to a number and asks the platform's EMV table and
 * the small table of the reader's own secret tags.
 */
#include "corvanta/castles/corvanta_castle_tag_table.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace vendamo {

namespace {

// 9A is listed twice, as the reader's own table has it; the second entry changes nothing.
constexpr std::array<std::string_view, 42> kShortTags{
    "42", "4F", "50", "52", "56", "57", "5A", "5D", "61", "62", "6F", "70", "71", "72",
    "73", "77", "80", "81", "82", "83", "84", "86", "87", "88", "89", "9A", "8C", "8D",
    "8E", "8F", "90", "91", "92", "93", "94", "95", "97", "99", "9A", "9B", "9C", "9D"};

constexpr std::array<std::string_view, 54> kLongTags{
    "5F20", "5F24", "5F25", "5F28", "5F2A", "5F2D", "5F30", "5F34", "9F01", "9F02", "9F03",
    "9F06", "9F07", "9F09", "9F0D", "9F0E", "9F0F", "9F10", "9F11", "9F12", "9F15", "9F1A",
    "9F1C", "9F1D", "9F1E", "9F21", "9F26", "9F27", "9F33", "9F34", "9F35", "9F36", "9F37",
    "9F39", "9F40", "9F41", "9F45", "9F4C", "9F4E", "9F53", "9F6E", "9F7C", "9F70", "9F71",
    "DF28", "DF29", "DFE1", "DFE2", "DF78", "DF79", "DF01", "9F5F", "9F7F", "9F7D"};

constexpr std::array<std::string_view, 53> kPropTags{
    "DFAE01", "DFAE02", "DFAE03", "DFAE04", "DFAE05", "DFAE06", "DFAE10", "DFAE11", "DFAE12",
    "DFAE57", "DFAE5A", "DFAE61", "DFBE01", "DFBE02", "DFBE03", "DFBE04", "DFBE05", "DFBE06",
    "DFBE07", "DFBE08", "DFBE09", "DFBE0A", "DFBE0B", "DFBE0C", "DFBE10", "DFBE11", "DFBE12",
    "DFBE13", "DFBE14", "DFBE1A", "DFBE21", "DFBE22", "DFBE23", "DFBE24", "DFBE25", "DFBE26",
    "DFBE27", "DFBE28", "DFBE29", "DFBE2A", "DFBE2B", "DFBE2C", "DFC101", "DFC179", "DFC201",
    "DFC279", "DFCF51", "DF8120", "DF8121", "DF8122", "DFAE36", "DFAE37", "DFAE38"};

// The reader's own tags that carry card or PIN data; the EMV ones (PAN, tracks, PIN data) come from
// the platform's shared table.
constexpr vplatform::ber::TagDescription kReaderSecretRows[] = {
    {0xDFAE02, "Enciphered card data", vplatform::ber::TagKind::Binary, true},
    {0xDFAE04, "PIN block", vplatform::ber::TagKind::Binary, true},
    {0xDFAE05, "PIN block key serial number", vplatform::ber::TagKind::Binary, true},
};
constexpr vplatform::ber::TagTable kReaderSecrets{kReaderSecretRows};
// The rows must stay in ascending tag order; one added out of place stops the build here.
static_assert(kReaderSecrets.isSorted());

// The value of an upper-case hex digit, or -1: the reader's tags are compared exactly.
constexpr int upperDigit(char c) { return c >= 'a' && c <= 'f' ? -1 : vplatform::hex::digitValue(c); }

// The number an upper-case hex text stands for; nothing for any other character.
constexpr std::optional<std::uint32_t> upperHexValue(std::string_view text) {
    // Each digit shifts in four bits, so "9F02" passes through 9, 9F and 9F0 to 0x9F02. Eight
    // digits fill the 32 bits, and the callers pass at most six.
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = upperDigit(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// One-byte and two-byte tags have few enough values for a bit each, 256 and 65536. Three-byte tags
// would need 16 million bits, so they are kept as a sorted list.
struct Lookup {
    std::bitset<256> shortTags;
    std::bitset<65536> longTags;
    std::array<std::uint32_t, kPropTags.size()> propTags{};

    Lookup() {
        // The optional is read unchecked, so a list entry must be upper-case hex; a lower-case
        // letter in it would leave nothing to read.
        for (const auto tag : kShortTags) shortTags.set(*upperHexValue(tag));
        for (const auto tag : kLongTags) longTags.set(*upperHexValue(tag));
        for (std::size_t i = 0; i < kPropTags.size(); ++i) propTags[i] = *upperHexValue(kPropTags[i]);
        // The literal list is not in numeric order (DFAE36 stands after DF8122), and the binary
        // searches need it sorted.
        std::sort(propTags.begin(), propTags.end());
    }
};

const Lookup& lookup() {
    // Built by the first caller; C++ makes other threads wait until the construction is done, and
    // afterwards the table is only read.
    static const Lookup table;
    return table;
}

}  // namespace

CorvantaCastleTagTable::Kind CorvantaCastleTagTable::classify(std::string_view text, std::uint32_t* code) {
    const auto digit = [&](std::size_t i) { return upperDigit(text[i]); };
    const Lookup& table = lookup();
    // The value of the first `count` characters, or nothing when one is no upper-case hex digit.
    std::uint32_t value = 0;
    std::size_t good = 0;  // leading characters that are upper-case hex digits
    // Goes on from where the last call stopped, so each character is read once over the three
    // stages. For "9F02" the first stage gives 0x9F, which is no one-byte tag, and the second
    // extends it to 0x9F02. After a bad digit `good` stays short of the next stage's start, so the
    // wider lookups are skipped.
    const auto extend = [&](std::size_t count) -> bool {
        for (; good < count; ++good) {
            const int d = digit(good);
            if (d < 0) return false;
            value = value << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    };
    // The length is tested stage by stage: "5A" alone is a complete short tag, while "9F" alone is
    // truncated because it needs two more characters.
    if (text.size() < 2) return Kind::Truncated;
    if (extend(2) && table.shortTags.test(value)) {
        *code = value;
        return Kind::Short;
    }
    if (text.size() < 4) return Kind::Truncated;
    if (good == 2 && extend(4) && table.longTags.test(value)) {
        *code = value;
        return Kind::Long;
    }
    if (text.size() < 6) return Kind::Truncated;
    if (good == 4 && extend(6) && std::binary_search(table.propTags.begin(), table.propTags.end(), value)) {
        *code = value;
        return Kind::Proprietary;
    }
    return Kind::Unknown;
}

bool CorvantaCastleTagTable::isShortTag(std::string_view twoChars) {
    // The length is checked first because the number alone drops leading zeros: "0042" has the
    // value of "42" and would otherwise pass.
    const auto value = twoChars.size() == 2 ? upperHexValue(twoChars) : std::nullopt;
    return value && lookup().shortTags.test(*value);
}

bool CorvantaCastleTagTable::isLongTag(std::string_view fourChars) {
    const auto value = fourChars.size() == 4 ? upperHexValue(fourChars) : std::nullopt;
    return value && lookup().longTags.test(*value);
}

bool CorvantaCastleTagTable::isPropTag(std::string_view sixChars) {
    const auto value = sixChars.size() == 6 ? upperHexValue(sixChars) : std::nullopt;
    const auto& tags = lookup().propTags;
    return value && std::binary_search(tags.begin(), tags.end(), *value);
}

std::vector<std::string_view> CorvantaCastleTagTable::shortTags() {
    // The views point at the string literals, so they stay valid for the whole run of the program.
    return {kShortTags.begin(), kShortTags.end()};
}
std::vector<std::string_view> CorvantaCastleTagTable::longTags() {
    return {kLongTags.begin(), kLongTags.end()};
}
std::vector<std::string_view> CorvantaCastleTagTable::propTags() {
    return {kPropTags.begin(), kPropTags.end()};
}

bool CorvantaCastleTagTable::isMaskedTag(std::string_view tag) {
    if (tag.empty() || tag.size() > 8) return false;
    // Goes by the tag's number and not its text, so "dfae04" and "DFAE04" are the same tag here,
    // unlike in the exact lookups above.
    const auto bytes = vplatform::hex::decode(tag);
    if (!bytes) return false;
    const std::uint64_t number = vplatform::ber::tagNumber(*bytes);
    return vplatform::ber::emvSensitiveTags().isMasked(number) || kReaderSecrets.isMasked(number);
}

vplatform::Value CorvantaCastleTagTable::maskedForLog(const CorvantaCastleTags& tags) {
    vplatform::Value out = vplatform::Value::object();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto [tag, value] = tags.at(i);
        // The tag stays readable and the length of the value stays visible: sixteen characters
        // become sixteen stars.
        out[std::string(tag)] = isMaskedTag(tag) ? masked(value) : std::string(value);
    }
    return out;
}

}  // namespace vendamo
