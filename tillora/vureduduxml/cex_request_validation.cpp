/*
 * Checks a CEXRequest before it is sent and reports the first rule it breaks. validate() runs a
 * Validator over the request, which goes through four groups of rules in a fixed order and stops
 * at the first message, and getErrorFor turns that message into an error. The helpers ahead of the
 * Validator judge single values such as layouts, IP addresses, Track2 data and email addresses,
 * and they keep no state beyond one call. The static CEXRequest predicates at the end are used by
 * the rules too and can be called on their own. Nothing here changes the request.
 */
#include <algorithm>

#include "platform/core/log.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/config/utils.h"
#include "tillora/vureduduxml/cex_request.h"
#include "tillora/vureduduxml/vure_dudu_xml_errors.h"

namespace vendamo {
namespace {

using Failure = std::optional<std::string>;

// Compares against the ASCII range, so the result does not depend on the locale, and bytes of
// multi-byte UTF-8 characters are refused.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// An unset text and an empty one both measure 0. Rules that must tell the two apart test the
// optional first.
std::size_t length(const OptionalText& text) { return text ? utf8Length(*text) : 0; }

bool exactlyOne(bool a, bool b) { return a != b; }

// "...%@..." with the placeholder filled.
std::string fill(std::string_view message, std::string_view value) {
    // Replaces the first placeholder only, and the inserted value is not searched again. "Invalid
    // SubType for %@ request" with the value X becomes "Invalid SubType for X request". A message
    // without a placeholder comes back unchanged.
    std::string out(message);
    const auto at = out.find("%@");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// A layout of 1 to maxLength characters, each a date-time layout character.
bool isValidLayout(const OptionalText& layout, std::size_t maxLength) {
    // An unset layout has length 0 and leaves at the next line, so the dereference in the loop is
    // reached only with a text. nextCodePoint moves pos forward, which is why the loop header has
    // no step of its own.
    const std::size_t count = length(layout);
    if (count < 1 || count > maxLength) return false;
    for (std::size_t pos = 0; pos < layout->size();) {
        if (!CEXRequest::isValidDateTimeFormatCharacter(nextCodePoint(*layout, pos))) return false;
    }
    return true;
}

// The date is not parsed: it conforms when it is exactly as long as its layout.
bool conforms(const OptionalText& date, const OptionalText& layout) { return length(date) == length(layout); }

// Accepts three digits or three letters but no mixture: "826" and "GBP" pass, "8B6" does not. Only
// the form is checked, so an unknown code such as "ZZZ" passes as well.
bool hasAllowedCurrencyCodeForm(const OptionalText& code) {
    return length(code) == 3 && (CEXRequest::isNumericString(code) || CEXRequest::isLetterString(code));
}

// The comparison is exact, including case, and an unset text matches none of the options. Callers
// may therefore dereference the text after a true result.
bool isOneOf(const OptionalText& text, std::initializer_list<std::string_view> options) {
    return text && std::find(options.begin(), options.end(), std::string_view(*text)) != options.end();
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal with three iterators reads as many characters from
    // b as a has. Only A to Z are folded, and other bytes have to match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

bool isDottedIpv4(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The limit of three digits also bounds the sum below: no part can exceed 999, so the int
        // cannot overflow.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isAsciiDigit))
            return false;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// Callers pass fixed messages and no part of the track itself. Keep it so, since Track2 holds card
// data that must not end up in a log.
void logTrack2(std::string_view line) { vplatform::log(vplatform::LogLevel::Warning, "CEXRequest", line); }

// Two forms are accepted, chosen by the first character. Data that does not start with ';' must be
// hex digits throughout, with no limit on its length. Data that starts with ';' must measure 1 to
// 40 and have its end sentinel. An empty text takes the second path and fails the length check.
bool isValidTrack2(const std::string& track2) {
    if (!track2.empty() && track2.front() != ';') {
        const bool hex = std::all_of(track2.begin(), track2.end(), [](char c) {
            return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        if (!hex) logTrack2("Track2 Regex failed");
        return hex;
    }
    const std::size_t count = utf8Length(track2);
    if (count < 1 || count > 40) {
        logTrack2("Track2 length check failed");
        return false;
    }
    if (track2.front() != ';') {
        logTrack2("Track2 start sentinal check failed");
        return false;
    }
    // The '?' may be the last character or the one before it, which leaves room for a single
    // trailing check character. ";123?" and ";123?7" both pass, while ";123?78" does not.
    const bool endSentinel = track2.back() == '?' || (track2.size() >= 2 && track2[track2.size() - 2] == '?');
    if (!endSentinel) logTrack2("Track2 end sentinal check failed");
    return endSentinel;
}

// The address grammar of RFC 822 without comments or folding white space, over code points.
class AddressSpecMatcher {
  public:
    explicit AddressSpecMatcher(std::string_view text) {
        for (std::size_t pos = 0; pos < text.size();) {
            // The start position is kept to tell a decoding error from a genuine U+FFFD in the
            // text: the error uses up one byte of 0x80 or above, the genuine character takes
            // three. The error is stored as 0xFF, a value which the character tests below all
            // refuse.
            const auto before = pos;
            const char32_t cp = nextCodePoint(text, pos);
            // A malformed byte never matches anything.
            cps_.push_back(cp == U'\uFFFD' && pos == before + 1 &&
                                   static_cast<unsigned char>(text[before]) >= 0x80
                               ? char32_t(0xFF)
                               : cp);
        }
    }

    bool matches() {
        if (!dottedSequence(&AddressSpecMatcher::word)) return false;
        if (!take(U'@')) return false;
        if (!dottedSequence(&AddressSpecMatcher::subDomain)) return false;
        return at_ == cps_.size();
    }

  private:
    bool atEnd() const { return at_ >= cps_.size(); }
    // Callers must have ruled out the end of the text first, as there is no bounds check here.
    char32_t peek() const { return cps_[at_]; }
    // Moves forward only on a match, so a failed attempt leaves the position where it was and
    // another form can be tried.
    bool take(char32_t c) {
        if (atEnd() || peek() != c) return false;
        ++at_;
        return true;
    }

    static bool isLatin1High(char32_t c) { return c >= 0x7F && c <= 0xFF; }

    // Refuses control characters and the space, which lie at or below 0x20, the range from delete
    // to U+00FF, and the listed specials. The dot is one of the specials, so an atom stops there
    // and dottedSequence can treat it as a separator.
    static bool isAtomChar(char32_t c) {
        if (c <= 0x20 || isLatin1High(c)) return false;
        static constexpr std::u32string_view kSpecials = U"\"(),.:;<>@[\\]";
        return kSpecials.find(c) == std::u32string_view::npos;
    }

    // Takes as many characters as it can and needs at least one. An empty part, as between two
    // dots, thus counts as a failure.
    bool atom() {
        const std::size_t start = at_;
        while (!atEnd() && isAtomChar(peek())) ++at_;
        return at_ > start;
    }

    // A backslash together with the ASCII character it escapes. Both are consumed at once, so an
    // escaped quote inside a quoted string is not mistaken for the closing one.
    bool quotedPair() {
        if (at_ + 1 >= cps_.size() || peek() != U'\\' || cps_[at_ + 1] > 0x7F) return false;
        at_ += 2;
        return true;
    }

    // Opening and closing delimiters around runs of `plain` characters or quoted pairs.
    bool delimited(char32_t open, char32_t close, bool (*plain)(char32_t)) {
        // The start is kept so that a failed match can rewind and consume nothing. Any break from
        // the loop leaves a character other than the closing delimiter in front, so take(close)
        // fails and the rewind follows. Empty content is accepted: two quotes in a row are a valid
        // match.
        const std::size_t start = at_;
        if (!take(open)) return false;
        while (!atEnd() && peek() != close) {
            if (peek() == U'\\') {
                if (!quotedPair()) break;
            } else if (plain(peek())) {
                ++at_;
            } else {
                break;
            }
        }
        if (take(close)) return true;
        at_ = start;
        return false;
    }

    // Excludes carriage return, the quote, the backslash and the range from U+0080 to U+00FF. The
    // space is allowed, so a quoted local part may hold one although an atom may not.
    static bool isQtext(char32_t c) {
        return c != 0x0D && c != 0x22 && c != 0x5C && !(c >= 0x80 && c <= 0xFF);
    }
    // The same idea for a bracketed domain. The range 0x5B to 0x5D covers the opening bracket, the
    // backslash and the closing bracket.
    static bool isDtext(char32_t c) {
        return c != 0x0D && !(c >= 0x5B && c <= 0x5D) && !(c >= 0x80 && c <= 0xFF);
    }

    // The first character settles the form. If it is a quote and the quoted string turns out
    // malformed, the word fails and is not tried again as an atom.
    bool word() { return !atEnd() && peek() == U'"' ? delimited(U'"', U'"', isQtext) : atom(); }
    bool subDomain() { return !atEnd() && peek() == U'[' ? delimited(U'[', U']', isDtext) : atom(); }

    // The member pointer lets the local part and the domain share one loop. Each dot must be
    // followed by another part, so "a..b" and a trailing dot fail. A single part without a dot is
    // enough, so "ann@host" passes.
    bool dottedSequence(bool (AddressSpecMatcher::*part)()) {
        if (!(this->*part)()) return false;
        while (take(U'.')) {
            if (!(this->*part)()) return false;
        }
        return true;
    }

    std::vector<char32_t> cps_;
    std::size_t at_ = 0;
};

// Each rule method returns a message on failure and nullopt when it has no objection. The class
// only reads the request, through a reference, so the request must stay alive while run() works.
class Validator {
  public:
    explicit Validator(const CEXRequest& r) : r_(r) {}

    // The order decides which message a caller sees when several rules are broken. A recurring
    // request with a wrong SubType and no TerminalId reports the SubType. Moving a group changes
    // no verdict, only the message, but callers may show that text to users.
    Failure run() {
        if (auto f = byRequestType()) return f;
        if (auto f = commonRules()) return f;
        if (auto f = amountAndReferenceRules()) return f;
        if (auto f = cardDetailRules()) return f;
        const auto& csc = r_.csc();
        // Checked last and for each request type. Three or four digits pass, so "123" and "1234"
        // are fine and "12" or "12a" are not. An unset CSC is no error.
        if (csc && (length(csc) < 3 || length(csc) > 4 || !CEXRequest::isNumericString(csc))) {
            return "CSC has an invalid format";
        }
        return std::nullopt;
    }

  private:
    std::string typeText() const { return std::string(codeText(RequestTypeToString, r_.requestType())); }
    // Uses textOrNull because the SubType may be unset.
    std::string subTypeText() const { return textOrNull(r_.subType()); }

    bool finalSet() const {
        return r_.recurringFinalAmount() || r_.recurringFinalDate() || r_.recurringFinalDateFormat();
    }
    bool initialSet() const {
        return r_.recurringInitialAmount() || r_.recurringInitialDate() || r_.recurringInitialDateFormat();
    }
    // Covers the same fields as DocumentWriter::anyRegularValue and has to stay in step with it.
    // The payment limit counts as set when it is not 0, so a negative one is seen here and then
    // refused by the rules that follow.
    bool regularSet() const {
        return r_.recurringRegularAmount() || r_.recurringRegularEndDate() ||
               r_.recurringRegularEndDateFormat() || r_.recurringRegularFrequency() != CEXFrequencyUnset ||
               r_.recurringRegularMaximumPayments() != 0 || r_.recurringRegularStartDate() ||
               r_.recurringRegularStartDateFormat();
    }
    // Either half of the pair counts, so a lone date or a lone layout is noticed and can be
    // reported.
    bool actionSet() const { return r_.recurringActionDate() || r_.recurringActionDateFormat(); }
    bool anyRecurringSet() const { return finalSet() || initialSet() || regularSet() || actionSet(); }

    Failure byRequestType() const {
        switch (r_.requestType()) {
            case CEXRequestTypeICCManagement:
                if (!r_.subType()) return fill("SubType must be specified for %@ requests", typeText());
                if (!isOneOf(r_.subType(), {SubTypeICCManagementPublicKeyUpdate})) {
                    return fill("Invalid SubType for %@ request", typeText());
                }
                return std::nullopt;
            case CEXRequestTypeRecurring:
                return recurringRules();
            case CEXRequestTypeQuery:
                if (!r_.subType()) return fill("SubType must be specified for %@ requests", typeText());
                if (!isOneOf(r_.subType(), {SubTypeQueryCardScheme, SubTypeQueryFraudState,
                                            SubTypeQuerySettlementState, SubTypeQuerySupportedCardScheme})) {
                    return fill("Invalid SubType for %@ request", typeText());
                }
                // These two subtypes ask about an existing transaction, so they need its
                // reference. The card scheme subtypes pass without one.
                if (isOneOf(r_.subType(), {SubTypeQueryFraudState, SubTypeQuerySettlementState}) &&
                    !r_.vureDuduReference()) {
                    return fill("VureDuduReference must be specified for %@ requests", subTypeText());
                }
                return std::nullopt;
            default:
                // Types without a case of their own end up here. They have no use for a recurring
                // schedule, and setting even one of its fields fails the request.
                if (anyRecurringSet())
                    return fill("Recurring properties cannot be specified for %@ requests", typeText());
                return std::nullopt;
        }
    }

    // Setup creates an agreement and has its own rules, while the other subtypes act on an
    // existing one. An unset SubType is refused by the first test, which makes the dereference in
    // the last line valid.
    Failure recurringRules() const {
        if (!isOneOf(r_.subType(),
                     {SubTypeRecurringAdHoc, SubTypeRecurringCancel, SubTypeRecurringSetup, "Process"})) {
            return fill("Invalid SubType for %@ request", typeText());
        }
        return *r_.subType() == SubTypeRecurringSetup ? recurringSetupRules() : recurringActionRules();
    }

    // First checks the schedule's own parts, in the order final, initial, regular, and then what
    // the request as a whole must or must not contain. Date pairs follow one pattern: both or
    // neither, then the layout, then the date's length against it. "31/12/2030" fits "dd/MM/yyyy"
    // because both have ten characters.
    Failure recurringSetupRules() const {
        const auto& r = r_;
        if (finalSet() && !regularSet()) {
            return "RecurringRegular properties must be specified with RecurringFinal properties";
        }
        // A final amount makes sense only if the end of the regular payments is known. One of
        // three values can supply it: a final date, a regular end date or a maximum number of
        // payments.
        if (r.recurringFinalAmount() && !(r.recurringFinalDate() || r.recurringRegularEndDate() ||
                                          r.recurringRegularMaximumPayments() != 0)) {
            return "RecurringFinalAmount must be specified with RecurringFinalDate, RecurringRegularEndDate "
                   "or "
                   "RecurringRegularMaximumPayments";
        }
        if (r.recurringFinalAmount() && !CEXRequest::isValidAmount(r.recurringFinalAmount())) {
            return "RecurringFinalAmount has an invalid format";
        }
        const bool finalDate = r.recurringFinalDate().has_value();
        const bool finalLayout = r.recurringFinalDateFormat().has_value();
        if (exactlyOne(finalDate, finalLayout))
            return "RecurringFinalDate and RecurringFinalDateFormat must be specified";
        // The test above has ruled out half a pair, so this branch is skipped only when both are
        // unset.
        if (finalDate && finalLayout) {
            if (!isValidLayout(r.recurringFinalDateFormat(), 10))
                return "RecurringFinalDateFormat has an invalid format";
            if (!conforms(r.recurringFinalDate(), r.recurringFinalDateFormat())) {
                return "RecurringFinalDate does not conform to RecurringFinalDateFormat";
            }
        }
        // Any initial field calls for a regular part and an initial amount. A date for the first
        // payment without its amount is refused, while an amount without a date is allowed.
        if (initialSet()) {
            if (!regularSet())
                return "RecurringRegular properties must be specified with RecurringInitial properties";
            if (!r.recurringInitialAmount())
                return "RecurringInitialAmount must be specified with RecurringInitialDate";
            if (!CEXRequest::isValidAmount(r.recurringInitialAmount()))
                return "RecurringInitialAmount has an invalid format";
        }
        const bool initialDate = r.recurringInitialDate().has_value();
        const bool initialLayout = r.recurringInitialDateFormat().has_value();
        if (exactlyOne(initialDate, initialLayout)) {
            return "RecurringInitialDate and RecurringInitialDateFormat must be specified";
        }
        if (initialDate && initialLayout) {
            if (!isValidLayout(r.recurringInitialDateFormat(), 10)) {
                return "RecurringInitialDateFormat has an invalid format";
            }
            if (!conforms(r.recurringInitialDate(), r.recurringInitialDateFormat())) {
                return "RecurringInitialDate does not conform to RecurringInitialDateFormat";
            }
        }
        // An ad hoc agreement has no regular series that could come to an end, so a final payment
        // cannot go with it.
        if (r.recurringRegularFrequency() == CEXFrequencyAdHoc && finalSet()) {
            return "RecurringFinal cannot be specified with RecurringRegularFrequency AdHoc";
        }
        if (r.recurringRegularAmount() && !CEXRequest::isValidAmount(r.recurringRegularAmount())) {
            return "RecurringRegularAmount has an invalid format";
        }
        const bool endDate = r.recurringRegularEndDate().has_value();
        const bool endLayout = r.recurringRegularEndDateFormat().has_value();
        // Here one message covers both a missing half and a bad layout. For the other date pairs
        // of the schedule the missing half has a message of its own.
        if (exactlyOne(endDate, endLayout) ||
            (endDate && endLayout && !isValidLayout(r.recurringRegularEndDateFormat(), 10))) {
            return "RecurringRegularEndDateFormat has an invalid format";
        }
        if (endDate && endLayout &&
            !conforms(r.recurringRegularEndDate(), r.recurringRegularEndDateFormat())) {
            return "RecurringRegularEndDate does not conform to RecurringRegularEndDateFormat";
        }
        // Zero is valid and means that no limit was given. DocumentWriter::recurring then leaves
        // the element out.
        if (r.recurringRegularMaximumPayments() < 0) return "RecurringRegularMaximumPayments must be >= 0";
        const bool startDate = r.recurringRegularStartDate().has_value();
        const bool startLayout = r.recurringRegularStartDateFormat().has_value();
        if (exactlyOne(startDate, startLayout)) {
            return "RecurringRegularStartDate and RecurringRegularStartDateFormat must be specified";
        }
        if (startDate && startLayout) {
            // The length is tested ahead of isValidLayout so that it gets its own message. When
            // isValidLayout fails after this, the cause is a character that does not belong in a
            // layout.
            const std::size_t count = length(r.recurringRegularStartDateFormat());
            if (count < 1 || count > 10) return "RecurringReguarStateDateFormat has an invalid format";
            if (!isValidLayout(r.recurringRegularStartDateFormat(), 10)) {
                return "RecurringRegularStartDateFormat has an invalid format";
            }
            if (!conforms(r.recurringRegularStartDate(), r.recurringRegularStartDateFormat())) {
                return "RecurringRegularStartDate does not conform to RecurringRegularStartDateFormat";
            }
        }
        // A setup takes no single amount, as the amounts are in the schedule. It also refuses a
        // VureDuduReference and is identified by the caller's own UserReference instead.
        if (r.amount()) return fill("Amount cannot be specified for %@ requests", subTypeText());
        if (r.vureDuduReference())
            return fill("VureDuduReference cannot be specified for %@ requests", subTypeText());
        if (!r.userReference()) return fill("UserReference must be specified for %@ requests", subTypeText());
        if (actionSet()) {
            return fill(
                "RecurringActionDate and RecurringActionDateFormat cannot be specified for %@ requests",
                subTypeText());
        }
        // Together with the next test this leaves two valid cases: an amount with some frequency,
        // or no amount with the frequency AdHoc. A setup without any regular field has no amount
        // and an unset frequency, so it fails the second test.
        if (r.recurringRegularAmount() && r.recurringRegularFrequency() == CEXFrequencyUnset) {
            return fill("RecurringRegularFrequency must be specified for %@ requests", subTypeText());
        }
        if (!r.recurringRegularAmount() && r.recurringRegularFrequency() != CEXFrequencyAdHoc) {
            return fill("RecurringRegularAmount must be specified for %@ requests",
                        codeText(FrequencyToString, r.recurringRegularFrequency()));
        }
        return std::nullopt;
    }

    // Serves the subtypes other than setup and relies on recurringRules() having checked that the
    // SubType is set. The agreement exists already, so a VureDuduReference is required and the
    // schedule fields are refused. The amount is forbidden only when cancelling.
    Failure recurringActionRules() const {
        const auto& r = r_;
        if (*r.subType() == SubTypeRecurringCancel && r.amount()) {
            return fill("Amount cannot be specified for %@ requests", subTypeText());
        }
        if (!r.vureDuduReference())
            return fill("VureDuduReference must be specified for %@ requests", subTypeText());
        if (finalSet())
            return fill("RecurringFinal properties cannot be specified for %@ requests", subTypeText());
        if (initialSet())
            return fill("RecurringInitial properties cannot be specified for %@ requests", subTypeText());
        if (regularSet())
            return fill("RecurringRegular properties cannot be specified for %@ requests", subTypeText());
        // No separate test for half a pair is needed. A missing layout measures 0 and fails
        // isValidLayout, and a missing date measures 0 and cannot match a layout of at least one
        // character.
        if (actionSet()) {
            if (!isValidLayout(r.recurringActionDateFormat(), 10))
                return "RecurringActionDateFormat has an invalid format";
            if (!conforms(r.recurringActionDate(), r.recurringActionDateFormat())) {
                return "RecurringActionDate does not conform to RecurringActionDateFormat";
            }
        }
        return std::nullopt;
    }

    Failure threeDSecureRules() const {
        const auto& r = r_;
        const bool enrolled = r.threeDSecureCardHolderEnrolled() != CEXThreeDSecureCardHolderEnrolledEmpty;
        const bool status = r.threeDSecureTransactionStatus() != CEXThreeDSecureTransactionStatusEmpty;
        // Either both values are set or neither is. Below this point the enrolled flag speaks for
        // the status as well.
        if (exactlyOne(enrolled, status))
            return "3DSecureCardHolderEnrolled must be set with 3DSecureTransactionStatus";
        // Only an enrolled card holder with a failed status is refused. Other combinations go on
        // to the format checks.
        if (r.threeDSecureCardHolderEnrolled() == CEXThreeDSecureCardHolderEnrolledYes &&
            r.threeDSecureTransactionStatus() == CEXThreeDSecureTransactionStatusFailed) {
            return "Unable to authorise failed 3-D Secure authentication";
        }
        if (enrolled) {
            const auto& eci = r.threeDSecureECI();
            // One or two digits. The length is tested first, so an empty ECI is reported as a
            // length problem and not as a format problem.
            if (eci && (length(eci) == 0 || length(eci) > 2)) return "ECI has an invalid length";
            if (eci && !CEXRequest::isNumericString(eci)) return "ECI has an invalid format";
            const bool iav = r.threeDSecureIAV().has_value();
            const bool algorithm = r.threeDSecureIAVAlgorithm().has_value();
            if (exactlyOne(iav, algorithm)) return "3DSecureIAV must be set with 3DSecureIAVAlgorithm";
            if (iav && algorithm && !CEXRequest::isNumericString(r.threeDSecureIAVAlgorithm())) {
                return "IAVAlgorithm has an invalid format";
            }
        }
        // DocumentWriter::threeDSecure writes nothing when both values are unset, so these details
        // would be lost from the XML without notice. Refusing them tells the caller.
        if (!enrolled && !status &&
            (r.threeDSecureECI() || r.threeDSecureIAV() || r.threeDSecureIAVAlgorithm() ||
             r.threeDSecureXID())) {
            return "3-D Secure data missing 3DSecureCardHolderEnrolled and 3DSecureTransactionStatus";
        }
        return std::nullopt;
    }

    Failure commonRules() const {
        if (auto f = threeDSecureRules()) return f;
        const auto& r = r_;
        if (r.originatingIpAddress() && !isDottedIpv4(*r.originatingIpAddress())) {
            return "OriginatingIPAddress has an invalid format";
        }
        // The required fields follow one pattern: an unset value is reported as missing, with the
        // request type named, and a set but unusable value as badly formatted.
        if (!r.softwareName()) return fill("SoftwareName must be specified for %@ requests", typeText());
        if (length(r.softwareName()) < 1 || length(r.softwareName()) > 50)
            return "SoftwareName has an invalid format";
        if (!r.softwareVersion())
            return fill("SoftwareVersion must be specified for %@ requests", typeText());
        if (length(r.softwareVersion()) < 1 || length(r.softwareVersion()) > 20) {
            return "SoftwareVersion has an invalid format";
        }
        if (!r.terminalId()) return fill("TerminalId must be specified for %@ requests", typeText());
        // Exactly eight digits. "12345678" passes, while "1234567" fails on the length and
        // "1234567A" on the digits.
        if (length(r.terminalId()) != 8 || !CEXRequest::isNumericString(r.terminalId())) {
            return "TerminalId has an invalid format";
        }
        if (!r.transactionKey()) return fill("TransactionKey must be specified for %@ requests", typeText());
        if (r.transactionKey()->empty()) return "TransactionKey has an invalid format";
        // For the reference and the two card values below only the length is checked, not which
        // characters they contain.
        if (r.vureDuduReference() && length(r.vureDuduReference()) != 36)
            return "VureDuduReference has an invalid format";
        if (r.cardHash() && length(r.cardHash()) != 28) return "CardHash has an invalid format";
        if (r.cardReference() && length(r.cardReference()) != 36)
            return "CardReference has an invalid format";
        // The hash and the reference identify a stored card together, so one without the other is
        // refused. cardDetailRules() relies on the two being paired.
        if (exactlyOne(r.cardHash().has_value(), r.cardReference().has_value())) {
            return "CardHash and CardReference must be specified";
        }
        if (r.currencyCode() && !hasAllowedCurrencyCodeForm(r.currencyCode()))
            return "CurrencyCode has an invalid format";
        // The checks hang on the date alone: a layout without a date is ignored here, and the
        // writer does not send it. The offline and start dates below behave the same way, whereas
        // the recurring pairs are refused when half is missing.
        if (r.expiryDate()) {
            if (!r.expiryDateFormat()) return "ExpiryDate and ExpiryDateFormat must be specified";
            if (!isValidLayout(r.expiryDateFormat(), 10)) return "ExpiryDateFormat has an invalid format";
            if (!conforms(r.expiryDate(), r.expiryDateFormat()))
                return "ExpiryDate does not conform to ExpiryDateFormat";
        }
        if (r.offlineDateTime()) {
            if (!r.offlineDateTimeFormat()) return "OfflineDate and OfflineDateFormat must be specified";
            // The limit of 19 leaves room for a time as well: "dd/MM/yyyy HH:mm:ss" has ten
            // characters for the date, one space and eight for the time.
            if (!isValidLayout(r.offlineDateTimeFormat(), 19))
                return "OfflineDateTimeFormat has an invalid format";
            if (!conforms(r.offlineDateTime(), r.offlineDateTimeFormat())) {
                return "OfflineDateTime does not conform to OfflineDateTimeFormat";
            }
        }
        if (r.startDate()) {
            if (!r.startDateFormat()) return "StartDate and StartDateFormat must be specified";
            if (!isValidLayout(r.startDateFormat(), 10)) return "StartDateFormat has an invalid format";
            if (!conforms(r.startDate(), r.startDateFormat()))
                return "StartDate does not conform to StartDateFormat";
        }
        if (!emailsValid(r.cardHolderEmailAddresses())) return "CardHolderEmailAddress has an invalid format";
        if (!emailsValid(r.deliveryEmailAddresses())) return "DeliveryEmailAddress has an invalid format";
        if (!emailsValid(r.invoiceEmailAddresses())) return "InvoiceEmailAddress has an invalid format";
        if (r.products()) {
            for (const auto& product : *r.products()) {
                // A null product is passed over, just as the writer skips it, so it does not make
                // the request invalid.
                if (!product) continue;
                if (product->amount() && !CEXRequest::isValidAmount(product->amount())) {
                    return "ProductAmount has an invalid format";
                }
                if (product->currencyCode() && !hasAllowedCurrencyCodeForm(product->currencyCode())) {
                    return "ProductCurrencyCode has an invalid format";
                }
            }
        }
        return std::nullopt;
    }

    // An unset or empty list passes, since email addresses are optional. Within a list each entry
    // must exist and hold a valid address, so a single null entry fails the request although the
    // writer would skip it.
    static bool emailsValid(const std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>>& list) {
        if (!list) return true;
        return std::all_of(list->begin(), list->end(), [](const auto& entry) {
            return entry && CEXRequest::isValidEmailAddress(entry->address());
        });
    }

    // Cash and cheque payments involve no card. An authorisation with one of these subtypes needs
    // no card details, and such a refund needs neither a card nor a reference.
    bool isCashOrCheque() const { return isOneOf(r_.subType(), {SubTypeCash, SubTypeCheque}); }

    Failure amountAndReferenceRules() const {
        const auto& r = r_;
        const auto type = r.requestType();
        // The amount is mandatory for these three types. For the rest it may be unset here, but if
        // it is given, its format is checked further down.
        if ((type == CEXRequestTypeAuth || type == CEXRequestTypeOffline ||
             type == CEXRequestTypeDeferredAuth) &&
            !r.amount()) {
            return fill("Amount must be specified for %@ requests", typeText());
        }
        if (type == CEXRequestTypeVoiceReferralNotification) {
            if (r.voiceReferralResult() == CEXVoiceReferralResultUnset) {
                return fill("VoiceReferralResult must be specified for %@ requests", typeText());
            }
            // This result must come with an authorisation code. For the other results the code is
            // optional.
            if (r.voiceReferralResult() == CEXVoiceReferralResultCode0 && !r.authCode()) {
                return fill("AuthCode must be specified for %@ requests", typeText());
            }
        }
        if (type == CEXRequestTypeVoid && r.voidReason() == CEXVoidReasonUnset) {
            return fill("VoidReason must be specified for %@ requests", typeText());
        }
        if (r.amount() && !CEXRequest::isValidAmount(r.amount())) return "Amount has an invalid format";
        if ((type == CEXRequestTypeConf || type == CEXRequestTypeVoiceReferralNotification ||
             type == CEXRequestTypeVoid) &&
            !r.vureDuduReference()) {
            return fill("VureDuduReference must be specified for %@ requests", typeText());
        }
        // A refund can be tied down in three ways: by the reference of an earlier transaction, by
        // card data, or by being a cash or cheque refund. Only when all three are absent is the
        // reference demanded.
        if (type == CEXRequestTypeRefund && !r.vureDuduReference()) {
            // The same four fields that DocumentWriter::carriesCardDetails looks at. If they
            // differed, a refund could be accepted for its card and then written without it.
            const bool carriesCard = !r.iccTags().empty() || r.track2() || r.pan() || r.cardReference();
            if (!carriesCard && !isCashOrCheque()) {
                return fill("VureDuduReference must be specified for %@ requests", typeText());
            }
        }
        return std::nullopt;
    }

    Failure cardDetailRules() const {
        const auto& r = r_;
        const auto type = r.requestType();
        // Only these types must bring card details. The cash and cheque exception belongs to Auth
        // alone, so a PreAuth with the subtype for cash still needs a card.
        const bool applies = type == CEXRequestTypeOffline || type == CEXRequestTypePreAuth ||
                             type == CEXRequestTypeDeferredAuth ||
                             (type == CEXRequestTypeAuth && !isCashOrCheque());
        if (!applies) return std::nullopt;

        const auto tags = r.iccTags();
        const bool icc = !tags.empty();
        const bool track2 = r.track2().has_value();
        // A stored card counts as manual entry when its reference and hash are both present. A
        // request with a PAN as well as a stored card still counts as one source, not two.
        const bool pan = r.pan() || (r.cardReference() && r.cardHash());
        bool wallet = false;
        if (const auto properties = r.extendedProperties()) {
            // The wallet is recognised by the name of an extended property, in any mix of upper
            // and lower case. Its value is not looked at. Null entries and properties without a
            // name are passed over.
            wallet = std::any_of(properties->begin(), properties->end(), [](const auto& p) {
                return p && p->name() && equalsIgnoringAsciiCase(*p->name(), "digital-wallet");
            });
        }
        // Each kind of source adds 1, and exactly one is wanted. Track2 alone gives 1 and passes,
        // Track2 with a PAN gives 2 and is ambiguous, and a request without any gives 0.
        const int sources = int(icc) + int(track2) + int(pan) + int(wallet);
        if (sources == 0)
            return fill("CardDetails must be specified for %@ requests (ICC, Track2 or PAN)", typeText());
        if (sources > 1) return "Ambiguous CardDetails. Multiple settings supplied";

        // A card reference takes the place of the number, so these checks are skipped when one is
        // set, even if a PAN is given too. Without a reference, the pan flag can only have come
        // from the PAN itself.
        if (pan && !r.cardReference()) {
            const std::size_t count = length(r.pan());
            if (count < 12 || count > 19) return "PAN has an invalid format";
            if (!CEXRequest::isValidLuhn(r.pan())) return "PAN has an invalid format";
            if (!r.expiryDate()) return "ExpiryDate must be specified for manual card details";
            if (!r.expiryDateFormat()) return "ExpiryDateFormat must be specified for manual card details";
            const auto& issue = r.issueNumber();
            // The issue number is optional, but if set it must be one or two digits.
            if (issue && (length(issue) == 0 || length(issue) > 2 || !CEXRequest::isNumericString(issue))) {
                return "IssueNumber has an invalid format";
            }
        }
        if (icc) {
            if (!r.iccType()) return "ICCType must be specified for ICCTag details";
            if (r.iccType()->empty()) return "ICCType has an invalid format";
            // Stricter than the writer, which skips null tags and writes an empty value for a
            // missing one. Here both are errors. A value may be empty as long as it is set,
            // whereas a tag name must have content.
            for (const auto& tag : tags) {
                if (!tag) return "ICCTag must be specified for ICCTag details";
                if (!tag->tag() || tag->tag()->empty())
                    return "ICCTag Name must be specified for ICCTag details";
                if (!tag->value()) return "ICCTag Value must be specified for ICCTag details";
            }
        }
        if (track2) {
            // Track1 and Track3 are optional and are checked only in the company of Track2. Only
            // their length is limited, their content is not examined.
            if (r.track1() && length(r.track1()) > 79) return "Track1 has an invalid format";
            if (!isValidTrack2(*r.track2())) return "Track2 has an invalid format";
            if (r.track3() && length(r.track3()) > 107) return "Track3 has an invalid format";
        }
        return std::nullopt;
    }

    const CEXRequest& r_;
};

}  // namespace

// An empty result means that no rule was broken. Otherwise the error holds the first message
// alone, so a caller may have to correct and validate again several times before a request passes.
std::optional<vplatform::Error> CEXRequest::validate() const {
    if (auto message = Validator(*this).run()) return getErrorFor(*message);
    return std::nullopt;
}

// The message is stored twice: as the error's own text and in its info object under the validation
// key, so a caller can read it from either place.
vplatform::Error CEXRequest::getErrorFor(std::string_view message) {
    vplatform::Value info = vplatform::Value::object();
    info[std::string(VureDuduXmlErrorKeyValidationError)] = std::string(message);
    return vplatform::Error(std::string(VureDuduXmlErrorDomain), kVureDuduXmlErrorValidation,
                            std::string(message), std::move(info));
}

// Works byte by byte on ASCII letters, so a letter with an accent makes it false. Unset and empty
// texts are false as well. Without the empty test, std::all_of would accept an empty text.
bool CEXRequest::isLetterString(const OptionalText& text) {
    return text && !text->empty() && std::all_of(text->begin(), text->end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// Digits only: a sign, a space or a decimal point makes it false, and so does an empty or unset
// text.
bool CEXRequest::isNumericString(const OptionalText& text) {
    return text && !text->empty() && std::all_of(text->begin(), text->end(), isAsciiDigit);
}

// Splits at the first point and wants nothing but digits on both sides. "12.50", "12", "12." and
// ".5" pass. "." fails for lack of a digit, "-1" for its sign, and "1.2.3" because the fraction
// "2.3" still holds a point. Neither the size nor the number of decimals is limited.
bool CEXRequest::isValidAmount(const OptionalText& text) {
    if (!text) return false;
    const std::string_view t = *text;
    const std::size_t point = t.find('.');
    // Without a point, find returns npos and substr then yields the whole text, so "12" becomes a
    // whole part with an empty fraction.
    const std::string_view whole = t.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
    const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), isAsciiDigit); };
    if (!digits(whole) || !digits(fraction)) return false;
    // At least one digit on some side of the point.
    return !whole.empty() || !fraction.empty();
}

// An unset text is handed on as nullopt, and the verdict on it is left to Utils.
bool CEXRequest::isValidLuhn(const OptionalText& text) {
    return Utils::isValidLuhn(text ? Utils::Text(*text) : std::nullopt);
}

// Case matters: 'M' and 'm' are both allowed, but 'H', 'd', 'y' and 's' only as shown.
// "dd/MM/yyyy" is accepted and "DD/MM/YYYY" is not. The order and number of the letters are not
// checked.
bool CEXRequest::isValidDateTimeFormatCharacter(char32_t character) {
    static constexpr std::u32string_view kLayoutCharacters = U" -./:HMdmsy";
    return kLayoutCharacters.find(character) != std::u32string_view::npos;
}

// Builds a new matcher for each call, which is needed because a matcher keeps its position after
// use. An unset address is invalid, which emailsValid relies on for entries without one.
bool CEXRequest::isValidEmailAddress(const OptionalText& text) {
    if (!text) return false;
    return AddressSpecMatcher(*text).matches();
}

}  // namespace vendamo
