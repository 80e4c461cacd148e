/*
 * Pulls single fields out of already parsed JSON replies through a small layer of file-local
 * helpers. entry and its typed variants fold an absent key, a null and, where a type is asked for,
 * a wrong type into "nothing", which the public methods turn into an empty optional, a null
 * pointer, false or a fallback constant. Most charge readers first choose their object with
 * chargeScope, the transaction readers share one state table, and timestamps run through parseForm
 * and its Cursor. No state is kept between calls, so the methods can be called in any order.
 */
#include "draviton/core/dvt_factory.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"

namespace draviton {

using vplatform::Value;

namespace {

// Returns a pointer into the given object, not a copy, so the result is usable only while that
// reply lives and stays unchanged. A non-object is refused before find is called on it.
const Value* entry(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Copies the text out, so unlike the pointer from entry the result may outlive the reply. An empty
// text still counts as present.
std::optional<std::string> stringEntry(const Value& object, std::string_view key) {
    const Value* v = entry(object, key);
    return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

const Value* objectAt(const Value& object, std::string_view key) {
    const Value* v = entry(object, key);
    return v && v->is_object() ? v : nullptr;
}

// The charge fields live in "options" when the reply has that object.
const Value& chargeScope(const Value& response) {
    // The choice is made once for the whole object: when "options" exists, even empty, a field
    // missing from it is not looked up at the top level.
    const Value* options = objectAt(response, kApiOptions);
    return options ? *options : response;
}

// A JSON number as a whole count (fractions dropped); nothing for other types or out of range.
std::optional<std::int64_t> integerOf(const Value& v) {
    if (v.is_number_integer()) {
        // Unsigned values above 9223372036854775807 must be refused before the signed read below,
        // which could not represent them.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound sits just under 2^63 (about 9.223e18), so the cast below never leaves the
        // range of int64; NaN and infinity are refused first.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A number, or a text whose leading integer reads (blanks and a sign allowed in front).
std::optional<std::int64_t> integerOfNumberOrText(const Value& v) {
    // Numbers follow the rules of integerOf, so 4.7 gives 4. A text is read up to its first
    // non-digit: " -12ab" skips the blank, notes the minus, collects 12 and gives -12.
    if (v.is_number()) return integerOf(v);
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t i = s.find_first_not_of(" \t\n");
    if (i == std::string::npos) return std::nullopt;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    // At least one digit must follow the optional sign, so "+", "-x" and "abc" give nothing
    // instead of 0.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    std::int64_t out = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Checked before multiplying: with out at most (max - 9) / 10, out * 10 plus any digit
        // still fits. The few values right at the top of the range are refused as well.
        if (out > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        out = out * 10 + (s[i] - '0');
    }
    return negative ? -out : out;
}

// A flag as the platform reads one: true, a non-zero number, or a text starting (after blanks, a
// sign and leading zeros) with Y, T or a digit 1 to 9.
bool truthOf(const Value* v) {
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0.0;
    if (!v->is_string()) return false;
    const std::string& s = v->get_ref<const std::string&>();
    // For texts, the first character after blanks, one sign and zeros decides: "007" reaches 7 and
    // is true, "0.5" stops at the point and is false, "000" runs out and is false.
    std::size_t i = s.find_first_not_of(" \t\n");
    if (i == std::string::npos) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// One row ties a state text to the three values that stateFromTransactionResponse,
// resultFromTransactionResponse and typeFromTransactionResponse report, so they cannot disagree
// about which texts are known.
struct StateRow {
    const char* text;
    std::int64_t state;
    std::int64_t result;
    std::int64_t type;
};

// The array size must match the number of rows. A size that is too large would leave rows with a
// null text, which the comparison in stateRow would then read. The pending states carry an unknown
// result and type because neither is settled yet.
constexpr std::array<StateRow, 8> kStates{{
    {"PENDING_PRE_APPROVED", DVTApiTransactionStatePendingPreApproved, DVTTransactionResultUnknown,
     DVTTransactionTypeUnknown},
    {"PRE_APPROVED", DVTApiTransactionStatePreApproved, DVTTransactionResultApproved,
     DVTTransactionTypeAuthorization},
    {"PENDING_APPROVED", DVTApiTransactionStatePendingApproved, DVTTransactionResultUnknown,
     DVTTransactionTypeUnknown},
    {"APPROVED", DVTApiTransactionStateApproved, DVTTransactionResultApproved, DVTTransactionTypeSale},
    {"PENDING_VOID", DVTApiTransactionStatePendingVoid, DVTTransactionResultUnknown,
     DVTTransactionTypeUnknown},
    {"VOIDED", DVTApiTransactionStateVoided, DVTTransactionResultVoided, DVTTransactionTypeSale},
    {"DECLINED", DVTApiTransactionStateDeclined, DVTTransactionResultDeclined, DVTTransactionTypeSale},
    {"SETTLED", DVTApiTransactionStateSettled, DVTTransactionResultApproved, DVTTransactionTypeSale},
}};

// The match is exact and case-sensitive. The pointer refers to the static table and stays valid;
// null means the state is missing, not a text or not listed, and callers answer with their Unknown
// value.
const StateRow* stateRow(const Value& response) {
    const auto text = stringEntry(response, kApiV2StateKey);
    if (!text) return nullptr;
    for (const StateRow& row : kStates) {
        if (*text == row.text) return &row;
    }
    return nullptr;
}

struct ReaderRow {
    const char* text;
    std::int64_t model;
};

// Searched by readerFromTransactionResponse with an exact match. As with kStates, the size has to
// equal the number of rows.
constexpr std::array<ReaderRow, 7> kReaderTexts{{
    {"J310", DVTReaderModelJ310},
    {"J420", DVTReaderModelJ420},
    {"J450", DVTReaderModelJ450},
    {"R620", DVTReaderModelR620},
    {"R650", DVTReaderModelR650},
    {"R820", DVTReaderModelR820},
    {"R850", DVTReaderModelR850},
}};

// ---- Timestamps ---------------------------------------------------------------------------------

class Cursor {
  public:
    // Keeps only a view, so the text must outlive the cursor.
    explicit Cursor(std::string_view text) : text_(text) {}
    // Reads exactly count digits. The position moves only when all of them are there, but out may
    // hold a partial number after a failure.
    bool digits(std::size_t count, int& out) {
        if (at_ + count > text_.size()) return false;
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        at_ += count;
        return true;
    }
    // A mismatch leaves the position alone, which lets zone try one character after another.
    bool literal(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool done() const { return at_ == text_.size(); }
    // "Z", or "+hh:mm" / "-hh:mm"; the offset in seconds east of UTC.
    bool zone(int& offsetSeconds) {
        if (literal('Z')) {
            offsetSeconds = 0;
            return true;
        }
        int sign = 0;
        if (literal('+')) sign = 1;
        // Tried only when no plus was read, so "+-05:00" is not taken as a minus but fails at the
        // digits.
        if (!sign && literal('-')) sign = -1;
        int hours = 0;
        int minutes = 0;
        if (!sign || !digits(2, hours) || !literal(':') || !digits(2, minutes) || hours > 23 || minutes > 59)
            return false;
        // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
        return true;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Milliseconds has a T and a three-digit fraction, Blank has a space before the time and another
// before the zone, and Plain has a T and no fraction.
enum class Form { Milliseconds, Blank, Plain };

// Reads the fields strictly from left to right, then checks their ranges, then computes the
// instant. Any failure gives nothing, and the half-used cursor is dropped with it.
std::optional<vplatform::SystemTimePoint> parseForm(std::string_view text, Form form) {
    Cursor c(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, offset = 0;
    if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day))
        return std::nullopt;
    if (!c.literal(form == Form::Blank ? ' ' : 'T')) return std::nullopt;
    if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
        !c.digits(2, second))
        return std::nullopt;
    if (form == Form::Milliseconds && (!c.literal('.') || !c.digits(3, millis))) return std::nullopt;
    if (form == Form::Blank && !c.literal(' ')) return std::nullopt;
    // done() refuses trailing characters, so a text that merely begins with a valid timestamp is
    // not accepted.
    if (!c.zone(offset) || !c.done()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                           std::chrono::day(unsigned(day))};
    // date.ok() catches days that do not exist, such as 30 February. Second 60 is let through for
    // leap seconds, and the sum below carries it over: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The offset counts east of UTC, so it is subtracted: 12:00:00+02:00 becomes 10:00:00 UTC.
    const auto utc = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + std::chrono::milliseconds(millis) -
                     std::chrono::seconds(offset);
    return std::chrono::time_point_cast<vplatform::SystemTimePoint::duration>(utc);
}

}  // namespace

Value dictionaryFilteringNSNullValues(const Value& dictionary) {
    if (!dictionary.is_object()) return dictionary;
    Value out = Value::object();
    for (const auto& [key, value] : dictionary.items()) {
        if (value.is_null()) continue;
        // Only objects are descended into. A nested object that held nothing but nulls stays in
        // the result as an empty object.
        out[key] = value.is_object() ? dictionaryFilteringNSNullValues(value) : value;
    }
    return out;
}

Value DVTFactory::dictionaryFromRefreshCredentialsResponse(const Value& response) {
    Value out = Value::object();
    for (const char* key : {kApiEmvApprovedReaders, kApiQuickChipApprovedReaders}) {
        const Value* list = entry(response, key);
        // A missing or mistyped list leaves its key out of the result, whereas a list without
        // readable items gives an empty array, so the two cases stay distinguishable.
        if (!list || !list->is_array()) continue;
        Value models = Value::array();
        for (const Value& item : *list) {
            // Unreadable items are dropped one by one: ["3", 4.7, "x", null] becomes [3, 4].
            if (const auto model = integerOfNumberOrText(item)) models.push_back(*model);
        }
        out[key] = std::move(models);
    }
    for (const char* key : {kApiPublicKey, kApiMerchantAccountName}) {
        if (auto text = stringEntry(response, key)) out[key] = std::move(*text);
    }
    return out;
}

// A missing flag counts as not voided.
bool DVTFactory::successFromVoidTransactionResponse(const Value& response) {
    return truthOf(entry(response, kApiVoided));
}

std::optional<DVTAmount> DVTFactory::amountFromCaptureTransactionResponse(const Value& response) {
    // The flag is tested before the amount, so an amount in a reply not marked as captured is
    // never reported.
    if (!truthOf(entry(response, kApiCaptured))) return std::nullopt;
    const Value* amount = entry(response, kApiAmount);
    // Only a JSON number is accepted; the text "1250" gives nothing here, although
    // integerOfNumberOrText would read it.
    if (!amount || !amount->is_number()) return std::nullopt;
    const auto cents = integerOf(*amount);
    if (!cents) return std::nullopt;
    return DVTAmount::initWithInteger(*cents);
}

std::int64_t DVTFactory::resultFromChargeResponse(const Value& response) {
    // Any non-null message, even an empty one, rules out approval. With a non-empty "options"
    // object it means declined; with that object absent or empty it means errored.
    if (entry(response, kApiMessage)) {
        const Value* options = objectAt(response, kApiOptions);
        return options && !options->empty() ? DVTTransactionResultDeclined : DVTTransactionResultErrored;
    }
    // A status code that is missing or not a text yields an empty optional, which equals no text,
    // so it ends as errored.
    return stringEntry(response, kApiStatusCode) == std::string(kApiStatusSuccess)
               ? DVTTransactionResultApproved
               : DVTTransactionResultErrored;
}

// Gives nothing for a message that is not a text, though resultFromChargeResponse still counts
// such a message.
std::optional<std::string> DVTFactory::declineMessageFromResponse(const Value& response) {
    return stringEntry(response, kApiMessage);
}

std::optional<std::string> DVTFactory::chargeIdFromResponse(const Value& response) {
    return stringEntry(chargeScope(response), kApiChargeToken);
}

std::optional<vplatform::SystemTimePoint> DVTFactory::transactedAtFromResponse(const Value& response) {
    const auto text = stringEntry(chargeScope(response), kApiTransactedAt);
    // Nothing comes back both when the timestamp is absent and when no accepted form fits it.
    return text ? dateFromApiTimestamp(*text) : std::nullopt;
}

// Reads from the charge scope and, unlike the capture reader, asks for no flag. Fractions are
// dropped, so 1250.9 gives 1250.
std::optional<DVTAmount> DVTFactory::amountFromResponse(const Value& response) {
    const Value* amount = entry(chargeScope(response), kApiAmount);
    if (!amount || !amount->is_number()) return std::nullopt;
    const auto cents = integerOf(*amount);
    if (!cents) return std::nullopt;
    return DVTAmount::initWithInteger(*cents);
}

std::int64_t DVTFactory::cvmFromResponse(const Value& response) {
    const Value* extra = objectAt(response, kApiExtra);
    // A top-level "extra" object takes precedence as a whole: if it lacks the entry, the charge
    // scope is not consulted and the result is DVTCvmUnknown.
    const auto text = stringEntry(extra ? *extra : chargeScope(response), kApiCvm);
    if (text == std::string(kApiCvmSign)) return DVTCvmSignature;
    if (text == std::string(kApiCvmNoCvm)) return DVTCvmNone;
    return DVTCvmUnknown;
}

std::optional<std::string> DVTFactory::responseTlvFromResponse(const Value& response) {
    return stringEntry(chargeScope(response), kApiResponseTlv);
}

// Copies the value with its JSON type intact, so a number stays a number; it is read from the top
// level, not from the charge scope.
Value DVTFactory::referenceIdFromResponse(const Value& response) {
    const Value* v = entry(response, kApiV1ReferenceId);
    return v ? *v : Value();
}

std::int64_t DVTFactory::stateFromTransactionResponse(const Value& response) {
    const StateRow* row = stateRow(response);
    return row ? row->state : DVTApiTransactionStateUnknown;
}

std::int64_t DVTFactory::resultFromTransactionResponse(const Value& response) {
    const StateRow* row = stateRow(response);
    return row ? row->result : DVTTransactionResultUnknown;
}

std::int64_t DVTFactory::typeFromTransactionResponse(const Value& response) {
    // The sign of the amount is tested before the state and overrides it: "APPROVED" with "-5.00"
    // is a refund, with "5.00" a sale. A JSON number is turned into its text first, so both kinds
    // take the same path.
    if (const Value* amount = entry(response, kApiV2AmountKey)) {
        const std::string text = amount->is_string() ? amount->get<std::string>() : amount->dump();
        if (vplatform::Decimal::fromString(text).isNegative()) return DVTTransactionTypeRefund;
    }
    const StateRow* row = stateRow(response);
    return row ? row->type : DVTTransactionTypeUnknown;
}

// Null stands for a missing card object, a missing reader text and a reader that is not in the
// table alike.
std::shared_ptr<DVTCardReaderInfo> DVTFactory::readerFromTransactionResponse(const Value& response) {
    const Value* card = objectAt(response, kApiV2CardInfoKey);
    if (!card) return nullptr;
    const auto text = stringEntry(*card, kApiV2ReaderTypeKey);
    if (!text) return nullptr;
    for (const ReaderRow& row : kReaderTexts) {
        if (*text == row.text) return DVTCardReaderInfo::initWithModel(row.model);
    }
    return nullptr;
}

// An empty optional matches neither text and so gives the unknown status; callers can pass the
// result of stringEntry straight in.
std::int64_t DVTFactory::tokenizeStatusFromKey(const std::optional<std::string>& state) {
    if (state == std::string(kApiV2StatePendingCreated)) return DVTTokenizeStatusPending;
    if (state == std::string(kApiV2StateCreated)) return DVTTokenizeStatusCreated;
    return DVTTokenizeStatusUnknown;
}

std::int64_t DVTFactory::resultFromTokenizeResponse(const Value& response) {
    const bool created =
        tokenizeStatusFromKey(stringEntry(response, kApiV2StateKey)) == DVTTokenizeStatusCreated;
    // Approval needs both the created state and a non-null token. A pending state is therefore
    // reported as errored here; use tokenizeStatusFromKey to tell it apart.
    return created && entry(response, kApiV2TokenValueKey) ? DVTTransactionResultApproved
                                                           : DVTTransactionResultErrored;
}

// Does not look at the state, so a token returned here says nothing about success.
std::optional<std::string> DVTFactory::tokenFromTokenizeResponse(const Value& response) {
    return stringEntry(response, kApiV2TokenValueKey);
}

// Only a missing card object gives null. Absent fields inside it are passed on as empty optionals
// or unknown constants.
std::shared_ptr<DVTCardInfo> DVTFactory::cardInfoFromRefundResponse(const Value& response) {
    const Value* card = objectAt(response, kApiCard);
    if (!card) return nullptr;
    const auto brandName = stringEntry(*card, kApiCardBrand);
    const std::int64_t brand =
        brandName ? DVTCardBrandIdentifier::identifyName(*brandName) : DVTCardBrandUnknown;
    std::int64_t method = DVTCardInputMethodUnknown;
    if (const auto text = stringEntry(*card, kApiTransactionMethod)) {
        const Value* extra = objectAt(response, kApiExtra);
        // The fallback flag outranks the method text, even one not recognised below, but is
        // consulted only when that text is present.
        if (extra && truthOf(entry(*extra, kApiFallback))) {
            method = DVTCardInputMethodSwipeFallback;
        } else if (*text == kApiTransactionMethodKey) {
            method = DVTCardInputMethodKey;
        } else if (*text == kApiTransactionMethodSwipe) {
            method = DVTCardInputMethodSwipe;
        } else if (*text == kApiTransactionMethodDip) {
            method = DVTCardInputMethodDip;
        } else if (*text == kApiTransactionMethodTap) {
            method = DVTCardInputMethodTap;
        }
    }
    return DVTCardInfo::initWithCardBrandFirstSixLastFourCardholderNameCardInputMethod(
        brand, stringEntry(*card, kApiFirstSix), stringEntry(*card, kApiLastFour),
        stringEntry(*card, kApiMerchantAccountName), method);
}

// The presence of a non-null message alone marks the refund as failed. A message that is not a
// text is kept as its JSON form, so its content still reaches the error.
std::optional<vplatform::Error> DVTFactory::errorFromRefundResponse(const Value& response) {
    const Value* message = entry(response, kApiMessage);
    if (!message) return std::nullopt;
    return dvtError(kErrorCodeRefundFailed,
                    message->is_string() ? message->get<std::string>() : message->dump());
}

std::optional<vplatform::SystemTimePoint> DVTFactory::dateFromApiTimestamp(std::string_view text) {
    // Each try starts a fresh cursor at the beginning of the text. "2024-01-02T03:04:05Z" fails
    // the first form at the missing point, the second at the T, and is taken by the third.
    for (const Form form : {Form::Milliseconds, Form::Blank, Form::Plain}) {
        if (auto when = parseForm(text, form)) return when;
    }
    return std::nullopt;
}

std::shared_ptr<DVTTransactionParameters> DVTFactory::transactionParametersWithAmountCredentialsResponse(
    const std::optional<DVTAmount>& amount, const std::shared_ptr<DVTCredentials>& credentials,
    const Value& response) {
    // An amount is required, so the result can be null and callers must check it. The credentials
    // are handed on unchecked.
    if (!amount) return nullptr;
    auto parameters = DVTTransactionParameters::parametersWithAmountCredentials(amount, credentials);
    // From here on each setter runs only when the reply has a usable entry, so whatever the new
    // parameters object started with stands otherwise.
    if (auto url = stringEntry(response, kApiCallbackUrl)) parameters->setCallbackUrl(std::move(url));
    if (const Value* metadata = objectAt(response, kApiMetadata)) parameters->setMetadata(*metadata);
    if (const Value* extra = objectAt(response, kApiExtra)) {
        // Any text other than the signature one sets the requirement to false; without a text the
        // setter is not called at all.
        if (const auto cvm = stringEntry(*extra, kApiCvm))
            parameters->setRequireSignature(*cvm == kApiCvmSign);
    }
    return parameters;
}

}  // namespace draviton
