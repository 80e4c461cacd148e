/*
 * Validates the dictionary of an amount request and turns it into the bytes a reader takes. The
 * checks go from presence, through the form of each entry, to the rules that tie amounts to a
 * transaction type, and stop at the first error. The payload builders do not repeat them, so a
 * check has to pass before its payload is built. Both sides get the number of decimals from
 * getNumberOfExponent and scale through the same conversion, so the limit that is tested is the
 * limit of what is sent. Everything is static and works on constant tables.
 */
#include "kespa/controller/commands/emv_device3_amount.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "platform/core/decimal.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Decimal;
using vplatform::Value;
using Check = EmvDevice3_Amount::Check;

// Type 50 covers a missing key as well as an unsupported value; only the message tells them apart.
constexpr std::int32_t kInvalidInput = 50;
constexpr std::int32_t kNotNumeric = 51;
constexpr std::int32_t kOutOfRange = 52;
constexpr std::int32_t kInvalidDataFormat = 53;
constexpr std::int32_t kNoAmountForType = 54;
constexpr std::int32_t kNoCashbackForType = 55;

// The transaction types that the rules below treat specially. kGoods and kReversal are also the
// lowest and highest accepted type, and so the bounds for indexing kTransactionTypes.
constexpr std::int64_t kGoods = 102;
constexpr std::int64_t kCashback = 104;
constexpr std::int64_t kInquiry = 105;
constexpr std::int64_t kVoid = 109;
constexpr std::int64_t kReversal = 110;
// Takes the place of an amount or cashback that does not apply, so 9F02 and 9F03 are still sent
// with six bytes of zero.
constexpr const char* kTwelveZeros = "000000000000";

Check error(std::int32_t type, std::string message) {
    return EmvDevice3_AmountError{type, std::move(message)};
}

// ISO 4217 numeric codes with their minor units; a code outside the table is not supported.
constexpr std::array<short, 19> kNoDecimals{108, 152, 174, 218, 262, 324, 352, 392, 410, 548,
                                            600, 646, 704, 800, 940, 950, 952, 953, 974};
// Codes are held as plain numbers, so the code written "048" is found here as 48.
constexpr std::array<short, 7> kThreeDecimals{48, 368, 400, 414, 434, 512, 788};
constexpr std::array<short, 1> kFourDecimals{990};
constexpr std::array<short, 140> kTwoDecimals{
    8,   12,  32,  36,  44,  50,  51,  52,  60,  64,  68,  72,  84,  90,  96,  104, 116, 124, 132, 136,
    144, 156, 170, 188, 191, 192, 203, 208, 214, 222, 230, 232, 238, 242, 270, 292, 320, 328, 332, 340,
    344, 348, 356, 360, 364, 376, 388, 398, 404, 408, 417, 418, 422, 426, 430, 446, 454, 458, 462, 478,
    480, 484, 496, 498, 504, 516, 524, 532, 533, 554, 558, 566, 578, 586, 590, 598, 604, 608, 634, 643,
    654, 678, 682, 690, 694, 702, 706, 710, 728, 748, 752, 756, 760, 764, 776, 780, 784, 807, 818, 826,
    834, 840, 858, 860, 882, 886, 901, 931, 932, 933, 934, 936, 937, 938, 941, 943, 944, 946, 947, 948,
    949, 951, 967, 968, 969, 970, 971, 972, 973, 975, 976, 977, 978, 979, 980, 981, 984, 985, 986, 997};

// Glyphs of the currency characters 158 to 197: eight columns of sixteen dots, two bytes a column.
constexpr std::array<const char*, 40> kGlyphs{
    "0000E03F1002080204020402FC3F0000", "0000FC3F8420842084208420781F0000",
    "0000F00F081004200420042008100000", "0000FC3F0420042004200420F81F0000",
    "0000FC3F842084208420842004200000", "0000FC3F840084008400840004000000",
    "0000F81F0420042004220422081E0000", "0000FC3F8000800080008000FC3F0000",
    "0000042004200420FC3F042004200000", "000000180420042004200420FC1F0000",
    "0000FC3F800160011002080404380000", "0000FC3F002000200020002000200000",
    "0000FC3F0800100010000800FC3F0000", "0000FC3F2000400080000001FC3F0000",
    "0000F81F0420042004200420F81F0000", "0000FC3F840084008400840078000000",
    "0000F81F0410041004100410F82F0000", "0000FC3F0401040104030405F8380000",
    "000078108420842084208420081F0000", "0000040004000400FC3F040004000000",
    "0000FC3F0020002000200020FC3F0000", "0000FC0F0010002000200010FC0F0000",
    "0000FC3F0020003C00200020FC1F0000", "00003C3C40028000000140023C3C0000",
    "00003C0040008000803F40003C000000", "0000043C04220421842044203C200000",
    "00000000000000000000000000000000", "FE6700000010000030086008C0088007",
    "000070088810FC3F8810100F00000000", "00004001F81FFC3F442144214C301818",
    "00003603360FBE3DFEF1F6C036000000", "00000061F87FFC5F0C410C4118400000",
    "0000000E0018001000100018FC0F0000", "FC4F001800500018004E0060003C0000",
    "8002F80F8012F80F8012F80F80020000", "00001C056005803F803F60051C050000",
    "00000030000C0003C00030300C300000", "00000030003000000000000000000000",
    "00001C056005803F803F60051C050000", "0000F81F0800E81F0810F8170010F81F"};

// The name goes into the debug strings, the code into the payload.
struct TypeRow {
    const char* name;
    std::uint8_t code;
};
// The order is the lookup key: a type is its position plus 102, so 104 finds "Cashback" (0x02) and
// 110 finds "Reversal" (0x5B). A row inserted in the middle would shift every type after it.
constexpr std::array<TypeRow, 9> kTransactionTypes{{{"Goods", 0x04},
                                                    {"Services", 0x08},
                                                    {"Cashback", 0x02},
                                                    {"Inquiry", 0x06},
                                                    {"Transfer", 0x10},
                                                    {"Payment", 0x12},
                                                    {"Refund", 0x14},
                                                    {"Void", 0x5A},
                                                    {"Reversal", 0x5B}}};
// Indexed by type minus 9, so 9 is "AmountOnly" and 13 is "AmountAndTips".
constexpr std::array<TypeRow, 5> kInputTypes{{{"AmountOnly", 0x00},
                                              {"AmountAndCashback", 0x01},
                                              {"CashbackOnly", 0x02},
                                              {"TipsOnly", 0x03},
                                              {"AmountAndTips", 0x04}}};
constexpr const char* kUnknownName = "\u274C Unknown";

// Null for a type outside 102 to 110. The range test has to come before the subtraction, whose
// result is used unsigned as an index.
const TypeRow* transactionType(std::int64_t type) {
    if (type < kGoods || type > kReversal) return nullptr;
    return &kTransactionTypes[static_cast<std::size_t>(type - kGoods)];
}

const TypeRow* inputType(std::int64_t type) {
    if (type < 9 || type > 13) return nullptr;
    return &kInputTypes[static_cast<std::size_t>(type - 9)];
}

std::string byteHex(std::uint8_t b) {
    std::string out;
    ch3_hex::appendByte(out, b);
    return out;
}

// A number printed with "%02d" or "%04d" and read back as hex digits (decimal-as-hex).
Bytes amountDecimalAsHex(std::int64_t value, int width) {
    // The width is a minimum, and an even one gives whole bytes: 30 with width 4 prints "0030" and
    // becomes the bytes 00 30. The buffer holds a sign and the 19 digits of the largest 64-bit
    // value.
    char text[24];
    std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
    return ch3_hex::decode(text);
}

std::size_t count(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The number at the start of an amount text ("," read as "."), as a lenient number reader takes it:
// digits with at most one point; nothing readable is zero.
Decimal leadingNumber(std::string_view text) {
    // Reading stops at the first character that does not fit, with no error: "12,50abc" gives
    // 12.50, "1,234.50" gives 1.234 because the second separator ends it, and "-5" gives zero.
    // Callers that must refuse such text check its format first.
    std::string s;
    bool point = false;
    for (char c : text) {
        if (c == ',') c = '.';
        if (c == '.') {
            if (point) break;
            point = true;
        } else if (c < '0' || c > '9') {
            break;
        }
        s.push_back(c);
    }
    if (s.empty() || s == ".") return Decimal();
    return Decimal::fromPlainString(s).value_or(Decimal());
}

// The minor units of an amount text with `decimals` places, as digits without leading zeros ("0" for zero).
std::string minorUnits(std::string_view text, int decimals) {
    // An exponent outside 0 to 4, such as the -1 of an unknown currency, is treated as two places.
    // Rounding comes before scaling: "12.345" with two places becomes 12.35 and then 1235.
    const int places = decimals >= 0 && decimals <= 4 ? decimals : 2;
    const Decimal scaled =
        leadingNumber(text).rounded(places, Decimal::Rounding::HalfUp).scaledByPowerOfTen(places);
    const std::string digits = scaled.toFixed(0);
    // Keeps a "NaN" text out of the digits that are later padded and decoded as hex.
    return digits == "NaN" ? std::string("0") : digits;
}

bool isTextEntry(const Value& dict, const char* key) {
    const auto* v = ch3_value::find(dict, key);
    return v && v->is_string();
}

const Value* entry(const Value& dict, std::string_view key) { return ch3_value::find(dict, key); }

}  // namespace

// ---- Checks -------------------------------------------------------------------------------------------

Check EmvDevice3_Amount::isValidAmount_MandatoryCheckingKeyString(const Value& dict, std::string_view key) {
    // Only presence is tested here; the class and content of the value are left to the later
    // checks.
    if (entry(dict, key)) return std::nullopt;
    return error(kInvalidInput, "Missing " + std::string(key) + " input");
}

Check EmvDevice3_Amount::isValidAmount_CurrencyCode(const Value& dict) {
    const Value* v = entry(dict, "currencyCode");
    if (!v) return std::nullopt;
    const std::string code = v->is_string() ? v->get<std::string>() : std::string();
    if (!v->is_string() || !CH3_UtilityController::isNumeric(code))
        return error(kInvalidDataFormat, "currencyCode is not numeric.");
    // Compares the value, not the length, so "10000" stops here while "00840" goes on as 840 and
    // is refused below, where more than four characters count as unsupported.
    if (leadingNumber(code) >= Decimal(10000))
        return error(kInvalidDataFormat, "Invalid currencyCode length (01)");
    // Short codes need their leading zeros: "36" is refused, "036" is accepted.
    if (code.size() <= 2) return error(kInvalidDataFormat, "Invalid currencyCode length (02)");
    // A negative exponent means that no table lists the code. Without this test an unknown
    // currency would be scaled with the two-place fallback of minorUnits.
    if (getNumberOfExponentByCodeString(code) < 0)
        return error(kInvalidInput, "Do not support currency code: '" + code + "'.");
    return std::nullopt;
}

Check EmvDevice3_Amount::isValidAmount_CurrencyExponent(const Value& dict) {
    const Value* v = entry(dict, "currencyExponent");
    if (!v) return std::nullopt;
    // A boolean is refused too, so true cannot pass as an exponent of 1.
    if (!v->is_number() || v->is_boolean())
        return error(kInvalidDataFormat, "currencyExponent is not class of NSNumber.");
    const auto n = ch3_value::integer(dict, "currencyExponent");
    // 0 to 4 is the range that minorUnits uses as given; anything else would be scaled as two
    // places.
    if (n < 0 || n > 4) return error(kOutOfRange, "Invalid currencyExponent length.");
    return std::nullopt;
}

Check EmvDevice3_Amount::isValidAmount_CurrencyCharacters(const Value& dict) {
    const Value* v = entry(dict, "currencyCharacters");
    if (!v) return std::nullopt;
    if (!v->is_array())
        return error(kInvalidDataFormat, "currencyCharacters is not class of NSArray/NSMutableArray.");
    // An empty list is an error, unlike an absent key, which passes.
    if (v->empty() || v->size() > 3)
        return error(kOutOfRange,
                     "Invalid currencyCharacters - [currencyCharacters count] should between 1 and 3.");
    // The classes of all entries are settled first, because the next loop reads each entry as an
    // integer.
    for (const auto& c : *v)
        if (!c.is_number())
            return error(kInvalidInput, "Objects inside currencyCharacters must be class of NSNumber");
    for (const auto& c : *v)
        if (getCurrencyCharacterHexString(c.get<std::int64_t>()) == "NotFound")
            return error(kInvalidInput, "Invalid CurrencyCharacter");
    return std::nullopt;
}

Check EmvDevice3_Amount::isValidAmount_AmountOrCashbackFormatNumberOfExponent(std::string_view text,
                                                                              int decimals) {
    // One point and one comma together get past this test; the count of places below deals with
    // them.
    if (count(text, '.') > 1 || count(text, ',') > 1)
        return error(kInvalidDataFormat, "Only accept one '.' or ','");
    std::string digits;
    for (char c : text)
        if (c != '.' && c != ',') digits.push_back(c);
    if (!CH3_UtilityController::isNumeric(digits)) return error(kNotNumeric, "Not numeric");
    // Each separator is measured to the end of the text, so "1,234.50" with two places fails: six
    // characters follow the comma. A comma is therefore a decimal separator, never a thousands
    // separator.
    for (char separator : {'.', ','}) {
        const auto at = text.find(separator);
        if (at != std::string_view::npos && static_cast<int>(text.size() - at - 1) > decimals)
            return error(kInvalidDataFormat, "Invalid decimal places. Maximum decimal places is " +
                                                 std::to_string(decimals) + ".");
    }
    // Limits the digits as typed, with separators removed and before any scaling, so leading zeros
    // do not count against the limit.
    const Decimal whole = digits.empty() ? Decimal() : Decimal::fromPlainString(digits).value_or(Decimal());
    if (whole < Decimal() || whole > Decimal(999999999999LL))
        return error(kOutOfRange, "Invalid amount (01)");
    // Scaling can add digits: "12345678901" passes the test above, but with two places it becomes
    // 1234567890100, thirteen digits. The conversion pads to twelve and never cuts, so a longer
    // result means that the amount does not fit the field.
    if (getAmountTagValue_AmountOrCashbackNumberOfExponent(text, decimals).size() > 12)
        return error(kOutOfRange, "Exceeded maximum amount limit.");
    return std::nullopt;
}

Check EmvDevice3_Amount::isValidAmount_AmountVsTransactionType(const Value& dict) {
    // leadingNumber reads malformed text as its leading part, so these comparisons mean something
    // only after the format checks have passed.
    const Decimal a = leadingNumber(ch3_value::text(dict, "amount"));
    const Decimal c = leadingNumber(ch3_value::text(dict, "cashbackAmount"));
    const std::int64_t t = ch3_value::integer(dict, "transactionType");
    const Decimal zero;
    // An inquiry returns before the cashback rules; the payload sends zeros for both of its
    // amounts.
    if (t == kInquiry) {
        if (a > zero)
            return error(kNoAmountForType, "ErrorType_InvalidInput_NoAcceptAmountForThisTransactionType");
        return std::nullopt;
    }
    // Void and reversal may carry a zero amount; the other types that get this far need more than
    // zero.
    if (t != kVoid && t != kReversal && a <= zero)
        return error(kOutOfRange, "Amount must be larger than zero.");
    // A cashback of zero is accepted for any type; only a positive one needs type 104.
    if (t != kCashback) {
        if (c > zero) return error(kNoCashbackForType, "Not accept cashback for this transactionType");
        return std::nullopt;
    }
    // For type 104 both parts must be positive, the amount having been tested above.
    if (c <= zero) return error(kOutOfRange, "Cashback must be larger than zero.");
    const int n = std::max(0, getNumberOfExponent(dict));
    // Each part can fit twelve digits while the sum does not: 9000000000.00 plus 1000000000.00 is
    // 1000000000000 minor units, one over the limit. The sum is scaled first because the limit
    // counts minor units.
    if ((a + c).scaledByPowerOfTen(n) > Decimal(999999999999LL))
        return error(kOutOfRange,
                     "Invalid amount and cashback. Amount + cashback cannot larger than 999999999999.");
    return std::nullopt;
}

Check EmvDevice3_Amount::isValidClass_AmountKeyNumber(const Value& dict, std::string_view key) {
    const Value* v = entry(dict, key);
    // Absence passes, so this check does not make a key mandatory.
    if (!v || (v->is_number() && !v->is_boolean())) return std::nullopt;
    return error(kInvalidDataFormat, "Invalid " + std::string(key) + ": expected NSNumber.");
}

Check EmvDevice3_Amount::isValidAmount_InputData_StartEmvOrSetAmount(const Value& dict) {
    if (auto e = isValidAmount_MandatoryCheckingKeyString(dict, "amount")) return e;
    if (auto e = isValidAmount_MandatoryCheckingKeyString(dict, "transactionType")) return e;
    // One of the two is enough, since either yields the number of decimals. When both are present,
    // both are checked.
    if (!entry(dict, "currencyCode") && !entry(dict, "currencyExponent"))
        return error(kInvalidInput, "Missing currencyCode or currencyExponent input");
    if (auto e = isValidAmount_CurrencyCode(dict)) return e;
    if (auto e = isValidAmount_CurrencyExponent(dict)) return e;
    // Read only after the two currency checks. By then it lies in 0 to 4, either as a
    // range-checked exponent or as the places of a listed code, and the format checks below depend
    // on that.
    const int n = getNumberOfExponent(dict);
    if (auto e = isValidAmount_CurrencyCharacters(dict)) return e;
    if (auto e = isValidAmount_AmountOrCashbackFormatNumberOfExponent(ch3_value::text(dict, "amount"), n))
        return e;
    // A missing cashback is not an error at this point; for type 104 the final check decides.
    if (entry(dict, "cashbackAmount")) {
        if (auto e = isValidAmount_AmountOrCashbackFormatNumberOfExponent(
                ch3_value::text(dict, "cashbackAmount"), n))
            return e;
    }
    // Comes last because it compares numbers and relies on both texts being well formed.
    return isValidAmount_AmountVsTransactionType(dict);
}

Check EmvDevice3_Amount::isValidAmount_InputData_EnableInputAmount(const Value& dict) {
    // No key is mandatory here and no amount is examined. The payload builder replaces a missing
    // input type with 9 and an unknown exponent with zero.
    if (auto e = isValidAmount_CurrencyCode(dict)) return e;
    if (auto e = isValidAmount_CurrencyExponent(dict)) return e;
    if (auto e = isValidAmount_CurrencyCharacters(dict)) return e;
    if (auto e = isValidClass_AmountKeyNumber(dict, "setAmountTimeout")) return e;
    return isValidClass_AmountKeyNumber(dict, "amountInputType");
}

// ---- Values -------------------------------------------------------------------------------------------

int EmvDevice3_Amount::getNumberOfExponentByCode(long code) {
    // Generic because the tables differ in length and therefore in type. The code stays a long, so
    // a large number cannot be narrowed onto a listed one.
    const auto in = [code](const auto& table) {
        return std::find(table.begin(), table.end(), code) != table.end();
    };
    if (in(kNoDecimals)) return 0;
    if (in(kTwoDecimals)) return 2;
    if (in(kThreeDecimals)) return 3;
    if (in(kFourDecimals)) return 4;
    return -1;
}

int EmvDevice3_Amount::getNumberOfExponentByCodeString(std::string_view code) {
    // At most four plain digits reach std::stol, which would throw on empty, non-numeric or
    // oversized text. "0840" and "840" both look up 840.
    if (code.empty() || code.size() > 4 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return getNumberOfExponentByCode(std::stol(std::string(code)));
}

int EmvDevice3_Amount::getNumberOfExponent(const Value& dict) {
    // A given exponent wins over the currency code even where they differ: with exponent 0 and
    // code "840" amounts are scaled by zero places, not two.
    if (entry(dict, "currencyExponent"))
        return static_cast<int>(ch3_value::integer(dict, "currencyExponent"));
    if (isTextEntry(dict, "currencyCode"))
        return getNumberOfExponentByCodeString(ch3_value::text(dict, "currencyCode"));
    return -1;
}

std::string EmvDevice3_Amount::getAmountTagValue_AmountOrCashbackNumberOfExponent(std::string_view text,
                                                                                  int decimals) {
    // "1.5" with two places gives "150" and then "000000000150". Longer results are returned
    // uncut, and the format check uses that to detect overflow.
    std::string digits = minorUnits(text, decimals);
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    return digits;
}

std::uint8_t EmvDevice3_Amount::getAmountTagValue_TransactionType_UC(std::int64_t type) {
    const TypeRow* row = transactionType(type);
    // An unknown type is sent as the first row, "Goods" (0x04), instead of being reported.
    return row ? row->code : kTransactionTypes[0].code;
}

std::string EmvDevice3_Amount::getAmountTagValue_TransactionType(std::int64_t type) {
    return byteHex(getAmountTagValue_TransactionType_UC(type));
}

std::string EmvDevice3_Amount::getAmountTagValue_AmountInputType(std::int64_t type) {
    const TypeRow* row = inputType(type);
    // An unknown input type becomes 0x00, the same byte as "AmountOnly".
    return byteHex(row ? row->code : 0);
}

std::uint8_t EmvDevice3_Amount::getAmountTagValue_CurrencyExponent(int decimals) {
    // The exponent travels as two decimal digits read as one hex byte: 2 becomes "02" and then
    // 0x02. An empty decode is sent as zero.
    const Bytes b = amountDecimalAsHex(decimals, 2);
    return b.empty() ? 0 : b[0];
}

Bytes EmvDevice3_Amount::getAmountTagValue_CurrencyCode(std::string_view code) {
    std::string text(code);
    // Three digits are not whole bytes: "840" becomes "0840" and then 08 40. Text of any other
    // length is decoded as it stands.
    if (text.size() == 3) text.insert(0, "0");
    return ch3_hex::decode(text);
}

std::optional<Bytes> EmvDevice3_Amount::getAmountTagValue_CurrencyCharactersIsOldProtocol(
    const Value& characters, bool isOldProtocol) {
    // No characters gives empty bytes, without a count byte even in the old form. That differs
    // from nullopt, which reports too many.
    if (!characters.is_array() || characters.empty()) return Bytes();
    if (characters.size() > 3) return std::nullopt;
    Bytes out;
    if (isOldProtocol) {
        // Counts the list entries before any glyph is looked up, while the loop below skips
        // entries without a glyph. The two agree only when every entry is known, which
        // isValidAmount_CurrencyCharacters ensures.
        const Bytes n = amountDecimalAsHex(static_cast<std::int64_t>(characters.size()), 2);
        out.insert(out.end(), n.begin(), n.end());
    }
    for (const auto& c : characters) {
        const std::string glyph =
            c.is_number() ? getCurrencyCharacterHexString(c.get<std::int64_t>()) : "NotFound";
        if (glyph == "NotFound") continue;
        const Bytes b = ch3_hex::decode(glyph);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::string EmvDevice3_Amount::getCurrencyCharacterHexString(std::int64_t value) {
    // 158 maps to the first glyph and 197 to the last of the forty; the test keeps the index
    // inside the table.
    if (value < 158 || value > 197) return "NotFound";
    return kGlyphs[static_cast<std::size_t>(value - 158)];
}

// ---- Payloads -----------------------------------------------------------------------------------------

namespace {

void appendAmountTlv(Bytes& out, std::string_view tag, const Bytes& value) {
    // When the encoder returns nothing, the tag is left out and the payload goes on without it;
    // the caller gets no sign of this.
    if (auto tlv = CH3_UtilityController::sharedController().getTlvDataValue(tag, Value::binary(value)))
        out.insert(out.end(), tlv->begin(), tlv->end());
}

}  // namespace

Bytes EmvDevice3_Amount::getAmountPayload_CompletedAmount_StartEmvOrSetAmount(const Value& dict) {
    const int n = getNumberOfExponent(dict);
    const std::int64_t type = ch3_value::integer(dict, "transactionType");
    Bytes out;
    appendAmountTlv(out, "9C", {getAmountTagValue_TransactionType_UC(type)});
    // An inquiry sends zeros whatever the dictionary holds.
    const std::string amount =
        type == kInquiry || !entry(dict, "amount")
            ? std::string(kTwelveZeros)
            : getAmountTagValue_AmountOrCashbackNumberOfExponent(ch3_value::text(dict, "amount"), n);
    // Twelve digits become six bytes: "10.50" with two places ends in 10 50 after four zero bytes.
    appendAmountTlv(out, "9F02", ch3_hex::decode(amount));
    // Only type 104 sends its cashback; a value given with another type is replaced by zeros.
    const std::string cashback =
        type == kCashback && entry(dict, "cashbackAmount")
            ? getAmountTagValue_AmountOrCashbackNumberOfExponent(ch3_value::text(dict, "cashbackAmount"), n)
            : std::string(kTwelveZeros);
    appendAmountTlv(out, "9F03", ch3_hex::decode(cashback));
    appendAmountTlv(out, "5F2A", getAmountTagValue_CurrencyCode(ch3_value::text(dict, "currencyCode")));
    // Raising an unknown exponent to zero keeps "-1" from being printed and decoded as hex.
    appendAmountTlv(out, "5F36", {getAmountTagValue_CurrencyExponent(std::max(0, n))});
    const Value* characters = entry(dict, "currencyCharacters");
    // DF32 is added only when there are characters, whereas the amount-entry payload below passes
    // it on even with empty glyphs.
    if (characters && characters->is_array() && !characters->empty()) {
        if (auto glyphs = getAmountTagValue_CurrencyCharactersIsOldProtocol(*characters, false))
            appendAmountTlv(out, "DF32", *glyphs);
    }
    return out;
}

Bytes EmvDevice3_Amount::getAmountPayload_CompletedAmount_EnableInputAmountIsOldProtocol(const Value& dict,
                                                                                         bool isOldProtocol) {
    const int n = std::max(0, getNumberOfExponent(dict));
    const Bytes code = getAmountTagValue_CurrencyCode(ch3_value::text(dict, "currencyCode"));
    const Value* characters = entry(dict, "currencyCharacters");
    // More than three characters ends up as no glyphs here, since the nullopt is replaced by empty
    // bytes.
    const Bytes glyphs =
        getAmountTagValue_CurrencyCharactersIsOldProtocol(characters ? *characters : Value(), isOldProtocol)
            .value_or(Bytes());
    // The old form has no tags, so the fields are told apart by position: two code bytes for a
    // three- or four-digit code, one exponent byte, then the counted glyphs. Input type and
    // timeout have no place in it.
    if (isOldProtocol) {
        Bytes out = code;
        out.push_back(getAmountTagValue_CurrencyExponent(n));
        out.insert(out.end(), glyphs.begin(), glyphs.end());
        return out;
    }
    Bytes out;
    appendAmountTlv(out, "5F2A", code);
    appendAmountTlv(out, "5F36", {getAmountTagValue_CurrencyExponent(n)});
    appendAmountTlv(out, "DF32", glyphs);
    // A missing input type defaults to 9, which is "AmountOnly" and is sent as 0x00.
    appendAmountTlv(
        out, "DF851E",
        ch3_hex::decode(getAmountTagValue_AmountInputType(ch3_value::integer(dict, "amountInputType", 9))));
    // A timeout of 60 is sent as 00 60, its decimal digits and not its binary value.
    appendAmountTlv(out, "DF65", amountDecimalAsHex(ch3_value::integer(dict, "setAmountTimeout"), 4));
    return out;
}

std::string EmvDevice3_Amount::getAmountStringByNumberOfExponentAmountTagValue(int decimals,
                                                                               std::string_view digits) {
    if (digits.empty() || decimals < 0 || decimals > 4) return {};
    std::string text(digits);
    // Without the padding, the position of the point would be an unsigned subtraction below zero.
    // "5" with two places becomes "05" and then ".05".
    if (text.size() < static_cast<std::size_t>(decimals))
        text.insert(0, static_cast<std::size_t>(decimals) - text.size(), '0');
    text.insert(text.size() - static_cast<std::size_t>(decimals), ".");
    // Passing through a number drops the leading zeros of a reader field: "000000001050" with two
    // places becomes "0000000010.50" and then "10.50".
    return leadingNumber(text).toFixed(decimals, Decimal::Rounding::HalfUp);
}

std::string EmvDevice3_Amount::getAmountDebugString_TransactionType(std::int64_t type) {
    // The name and the byte come from separate lookups, so an unknown type shows the unknown name
    // beside 0x04, the byte that would actually be sent.
    const TypeRow* row = transactionType(type);
    return std::string("\U0001F4B0 TransactionType: ") + (row ? row->name : kUnknownName) + " (0x" +
           getAmountTagValue_TransactionType(type) + ")";
}

std::string EmvDevice3_Amount::getAmountDebugString_AmountInputType(std::int64_t type) {
    const TypeRow* row = inputType(type);
    return std::string("\U0001F4B0 AmountInputType: ") + (row ? row->name : kUnknownName) + " (0x" +
           getAmountTagValue_AmountInputType(type) + ")";
}

}  // namespace draviton
