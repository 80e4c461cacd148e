// The validating setters of the configuration: each checks a text as terminal management or the host
// delivers it and stores the converted value on this snapshot only.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tillora/config/initialisation_exception.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

using Error = TilloraPropertiesImpl::Error;

// Returns false in every case, so a caller can end with return refuse(...) or put it after || and
// hand on both the error and the result in one expression.
bool refuse(Error* error, long code) {
    vplatform::setError(error, tilloraError(code));
    return false;
}

// An absent text and an empty one both come out as an empty view, so callers that must tell them
// apart have to look at the optional itself. The view points into the caller's string and must not
// outlive it.
std::string_view view(const OptionalText& t) { return t ? std::string_view(*t) : std::string_view(); }
bool empty(const OptionalText& t) { return !t || t->empty(); }
bool digits(std::string_view s) { return Utils::validateNumericRange(s); }
bool printable(std::string_view s) { return Utils::validateAlphaRange(s); }
bool lowerLetters(std::string_view s) { return Utils::validateCharacterRange(s); }
// With no comma, find gives npos and substr returns the whole text. "Y,5" gives "Y", while ",5"
// gives an empty part, which the callers here treat as a wrong value and not as an empty setting.
std::string_view firstPart(std::string_view s) { return s.substr(0, s.find(',')); }
// Several callers read element 0 without a size check, so they count on at least one element
// coming back, even for an empty text.
std::vector<std::string> splitBy(std::string_view s, std::string_view sep) {
    return SQLiteHelper::createStringArrayFromStringSeparator(s, sep);
}

// A decimal integer with an optional sign making up the whole text, blanks around it skipped; values
// beyond 32 bits are refused rather than clamped.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
    // The blanks are listed by hand, so the result does not depend on the process locale as
    // std::isspace would.
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // One sign at most is taken, and it must touch the digits: "-5" passes, while "--5" and "- 5"
    // fail at the digit test in the loop below.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Ten digits are enough for any 32-bit value, and the largest ten-digit number, 9999999999,
    // fits easily in the 64-bit accumulator, so the loop cannot overflow. Leading zeros count
    // towards the ten, so "00000000001" is refused although its value is 1.
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The sign is applied before the range test because the range is not symmetric: "-2147483648"
    // is accepted, while "2147483648" is one too many and is refused.
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return value;
}

// A "Y"/"N" text of at most one character; empty gives `whenEmpty`.
bool yesNoFlag(const OptionalText& t, bool whenEmpty, bool& field, long code, Error* error) {
    const auto s = view(t);
    // An absent text is handled like an empty one: both succeed and overwrite the field with the
    // default, so an earlier value does not survive.
    if (s.empty()) {
        field = whenEmpty;
        return true;
    }
    // The comparison is exact, so "y", "Yes" and "Y " are refused, and the field keeps its former
    // value.
    if (s != "Y" && s != "N") return refuse(error, code);
    field = s == "Y";
    return true;
}

// The part before the first "," must be exactly "Y" or "N"; empty gives `whenEmpty`.
bool yesNoFirstPart(const OptionalText& t, bool whenEmpty, bool& field, long code, Error* error) {
    const auto s = view(t);
    if (s.empty()) {
        field = whenEmpty;
        return true;
    }
    // Whatever follows the first comma is ignored: "N,30" stores false. A text such as ",Y" is not
    // empty, so it gets no default, and its empty first part is refused.
    const auto first = firstPart(s);
    if (first != "Y" && first != "N") return refuse(error, code);
    field = first == "Y";
    return true;
}

// Tells textSetter what to do with a text that is absent or empty; the check function is not
// called for such a text.
enum class Empty { Fails, StoredAsGiven };

// A text setter: `check` decides a non-empty text; an empty one fails or is stored as given (an
// absent one then leaves the field absent).
template <class Check>
bool textSetter(const OptionalText& t, Empty whenEmpty, Check check, OptionalText& field, long code,
                Error* error) {
    // Handled before the check, so the check functions may assume at least one character. That is
    // why a check of the form size <= 100 means 1 to 100 characters.
    if (empty(t)) {
        if (whenEmpty == Empty::Fails) return refuse(error, code);
        // The optional itself is copied, so an empty text stays a present empty string and is not
        // turned into an absent one.
        field = t;
        return true;
    }
    // The field is written after the check has passed, so a refused text leaves the earlier value
    // in place.
    if (!check(*t)) return refuse(error, code);
    field = t;
    return true;
}

// Both bounds are inclusive.
bool lengthIn(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

// Parses into a local first, so a refused text does not touch the field. Whether an absent or
// empty text is acceptable is decided by getInputCapabilityInputCapability, not here.
bool fourFlagMask(const OptionalText& t, std::uint64_t& field, long code, Error* error) {
    std::uint64_t value = 0;
    if (!TilloraPropertiesImpl::getInputCapabilityInputCapability(t, value)) return refuse(error, code);
    field = value;
    return true;
}

// "<whole>,<whole>..." with exactly `count` numbers and at least `minLength` characters.
std::optional<std::vector<std::int64_t>> wholeNumbers(const OptionalText& t, std::size_t count,
                                                      std::size_t minLength) {
    // The callers pass the shortest length the format can have: one character for each number plus
    // the commas between them, so 3 for two numbers ("1,0") and 7 for four ("0,0,0,0").
    if (!t || t->size() < minLength) return std::nullopt;
    const auto parts = splitBy(*t, ",");
    if (parts.size() != count) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const auto& p : parts) {
        const auto n = wholeNumber(p);
        // One bad part rejects the whole list, so callers receive either all the numbers or none
        // and can assign their fields without further checks.
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

// The default applies when the whole text is absent or empty. A text such as ",5" has an empty
// first part, which wholeNumber refuses. With nonZero set, "0" is refused as well; otherwise zero
// is stored like any other number.
bool wholeFirstPart(const OptionalText& t, std::int64_t whenEmpty, bool nonZero, std::int64_t& field,
                    long code, Error* error) {
    if (empty(t)) {
        field = whenEmpty;
        return true;
    }
    // Text after the first comma is ignored, so "3600,x" stores 3600.
    const auto n = wholeNumber(firstPart(*t));
    if (!n || (nonZero && *n == 0)) return refuse(error, code);
    field = *n;
    return true;
}

bool timeSpanFirstPart(const OptionalText& t, std::int64_t whenEmpty, std::int64_t& field, long code,
                       Error* error) {
    if (empty(t)) {
        field = whenEmpty;
        return true;
    }
    // The part before the first comma is converted to seconds, and -1 is the result that counts as
    // failure, so it cannot be used as a valid span.
    field = Utils::timeSpanToSeconds(firstPart(*t));
    return field == -1 ? refuse(error, code) : true;
}

}  // namespace

// Accepts whole bytes written as pairs of upper-case hex digits. "0A" passes; "0a" fails on case,
// "ABC" on its odd length, and an absent or empty text on the minimum of two. Callers that allow
// an empty text must test for it themselves.
bool TilloraPropertiesImpl::validateHexRange(const OptionalText& t) {
    if (!t || t->size() < 2 || t->size() % 2 != 0) return false;
    for (const char c : *t)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

namespace {
// The text is copied into a std::string because validateHexRange takes an optional string, not a
// view.
bool hex(std::string_view s) { return TilloraPropertiesImpl::validateHexRange(std::string(s)); }
// maxLength counts characters, not bytes: a limit of 16 allows eight bytes. The length test comes
// first, so an overlong text is turned down without being copied by hex.
bool emptyOrHex(std::string_view s, std::size_t maxLength) {
    return s.size() <= maxLength && (s.empty() || hex(s));
}
// One digit is not enough: five has to be written "05", and "5" is refused.
bool emptyOrTwoDigits(std::string_view s) { return s.empty() || (s.size() == 2 && digits(s)); }
}  // namespace

// ---------------------------------------------------------------- per-AID checks

bool TilloraPropertiesImpl::validateTerminalRiskManagementDataValueConfigurationError(const OptionalText& t,
                                                                                      Error* e) {
    // refuse runs when the test on the left has failed, and its false becomes the result. This
    // check and the seven below share one signature, so that setPerAidList can apply the same rule
    // to the default and to each value in the list.
    return emptyOrHex(view(t), 16) || refuse(e, kSettingsErrorTerminalRiskManagementData);
}
bool TilloraPropertiesImpl::validateForceOnlineValueConfigurationError(const OptionalText& t, Error* e) {
    // An empty value is accepted here, so a text may leave the default blank and still list values
    // for single keys.
    const auto s = view(t);
    return s.empty() || s == "0" || s == "1" || refuse(e, kSettingsErrorForceOnline);
}
bool TilloraPropertiesImpl::validateRandomTargetPercentageConfigurationError(const OptionalText& t,
                                                                             Error* e) {
    return emptyOrTwoDigits(view(t)) || refuse(e, kSettingsErrorRandomTargetPercentage);
}
bool TilloraPropertiesImpl::validateMaxRandomTargetPercentageConfigurationError(const OptionalText& t,
                                                                                Error* e) {
    return emptyOrTwoDigits(view(t)) || refuse(e, kSettingsErrorMaxRandomTargetPercentage);
}
bool TilloraPropertiesImpl::validateRandomThresholdValueConfigurationError(const OptionalText& t, Error* e) {
    // Unlike the percentage checks, this one refuses an empty value, so the setter that uses it
    // needs a default in front of any list.
    return (lengthIn(view(t), 1, 12) && digits(view(t))) || refuse(e, kSettingsErrorRandomThresholdValue);
}
bool TilloraPropertiesImpl::validateFloorLimitConfigurationError(const OptionalText& t, Error* e) {
    // The same rule as for the random threshold: 1 to 12 digits, with no empty value allowed.
    return (lengthIn(view(t), 1, 12) && digits(view(t))) || refuse(e, kSettingsErrorFloorLimit);
}
bool TilloraPropertiesImpl::validateTdolConfigurationError(const OptionalText& t, Error* e) {
    // Up to 32 hex characters, which is 16 bytes; an empty value is accepted.
    return emptyOrHex(view(t), 32) || refuse(e, kSettingsErrorTdol);
}
bool TilloraPropertiesImpl::validateDdolConfigurationError(const OptionalText& t, Error* e) {
    return emptyOrHex(view(t), 32) || refuse(e, kSettingsErrorDdol);
}

// Checks one record already split into its parts, in the fixed order AID, version, default,
// denial, online. Each part reports its own error code, so the caller can tell which one was
// wrong.
bool TilloraPropertiesImpl::validateApplicationDataConfigurationError(const std::vector<std::string>& r,
                                                                      Error* e) {
    // Must come first: the lines below index parts 0 to 4 without looking at the size again.
    if (r.size() != 5) return refuse(e, kSettingsErrorIccTacSet);
    // hex already demands an even length of at least two, so the lengths that pass are 2, 4 and so
    // on up to 32 characters.
    if (!lengthIn(r[0], 1, 32) || !hex(r[0])) return refuse(e, kSettingsErrorIccTacAid);
    if (r[1].size() != 4 || !hex(r[1])) return refuse(e, kSettingsErrorIccTacVersion);
    // Ten hex characters are five bytes.
    if (r[2].size() != 10 || !hex(r[2])) return refuse(e, kSettingsErrorIccTacDefault);
    if (r[3].size() != 10 || !hex(r[3])) return refuse(e, kSettingsErrorIccTacDenial);
    if (r[4].size() != 10) return refuse(e, kSettingsErrorIccTacOnline);
    return true;
}

// Splits "default|key,value|key,value" into a default and a list of pairs. With the percentage
// check, "10|A1,20|B2,30" stores "10" as the default and the pairs (A1, 20) and (B2, 30). The
// check sets its own error; the code passed in is used for a pair of the wrong shape.
bool TilloraPropertiesImpl::setPerAidList(const OptionalText& t, long code,
                                          bool (*check)(const OptionalText&, Error*),
                                          OptionalText& defaultField, PairsField& listField, Error* error) {
    // An absent text is split like an empty one, so the check decides whether a missing default is
    // acceptable.
    const auto parts = splitBy(view(t), "|");
    if (!check(parts[0], error)) return false;
    // Absent and empty are kept apart: with no text the default becomes absent, while an empty
    // first part is stored as an empty string.
    defaultField = t ? OptionalText(parts[0]) : std::nullopt;
    // Cleared before the early return below, so a text with a default alone also removes the list
    // set by an earlier call.
    listField.reset();
    if (parts.size() == 1) return true;
    std::vector<ValuePair> list;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto pair = splitBy(parts[i], ",");
        // The size is tested before pair[1] is read. A piece without a comma, or with a second
        // one, is refused.
        if (pair.size() != 2) return refuse(error, code);
        if (!check(pair[1], error)) return false;
        list.emplace_back(pair[0], pair[1]);
    }
    // The pairs are collected in a local vector and moved in at the end, so the field does not
    // hold a half-read list when a later pair is refused.
    listField = std::move(list);
    return true;
}

// This setter and the seven after it differ in the check, the two fields and the error code they
// hand to setPerAidList. A change to the list format therefore belongs there, and a change to the
// allowed values belongs in the check.
bool TilloraPropertiesImpl::setTerminalRiskManagementDataConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorTerminalRiskManagementData,
                         &validateTerminalRiskManagementDataValueConfigurationError,
                         defaultTerminalRiskManagementData_, terminalRiskManagementDataSet_, e);
}
bool TilloraPropertiesImpl::setForceOnlineConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorForceOnline, &validateForceOnlineValueConfigurationError,
                         defaultForceOnline_, forceOnlineSet_, e);
}
bool TilloraPropertiesImpl::setRandomTargetPercentageConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorRandomTargetPercentage,
                         &validateRandomTargetPercentageConfigurationError, defaultRandomTargetPercentage_,
                         randomTargetPercentageSet_, e);
}
bool TilloraPropertiesImpl::setMaxRandomTargetPercentageConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorMaxRandomTargetPercentage,
                         &validateMaxRandomTargetPercentageConfigurationError,
                         defaultMaxRandomTargetPercentage_, maxRandomTargetPercentageSet_, e);
}
// Since the check refuses an empty value, an absent or empty text fails here, whereas the two
// percentage setters above accept it.
bool TilloraPropertiesImpl::setRandomThresholdValueConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorRandomThresholdValue,
                         &validateRandomThresholdValueConfigurationError, defaultRandomThresholdValue_,
                         randomThresholdValueSet_, e);
}
bool TilloraPropertiesImpl::setFloorLimitConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorFloorLimit, &validateFloorLimitConfigurationError,
                         defaultFloorLimit_, floorLimitSet_, e);
}
bool TilloraPropertiesImpl::setTdolConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorTdol, &validateTdolConfigurationError, defaultTdol_, tdolSet_, e);
}
bool TilloraPropertiesImpl::setDdolConfigurationError(const OptionalText& t, Error* e) {
    return setPerAidList(t, kSettingsErrorDdol, &validateDdolConfigurationError, defaultDdol_, ddolSet_, e);
}

// Unlike the per-AID lists there is no default in front: each piece between "|" is a full record.
// "A1,0001,0000000000,0000000000,0000000000" passes with lengths 2, 4, 10, 10 and 10.
bool TilloraPropertiesImpl::setICCTacSetConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) return refuse(e, kSettingsErrorIccTacSet);
    std::vector<ApplicationData> records;
    for (const auto& piece : splitBy(*t, "|")) {
        const auto f = splitBy(piece, ",");
        // The validator has already set the error for the exact part, so it is passed on
        // unchanged. It also guarantees the five parts that the next line reads.
        if (!validateApplicationDataConfigurationError(f, e)) return false;
        records.emplace_back(f[0], f[1], f[2], f[3], f[4]);
    }
    // Replaced once all the records have passed, so a refused text leaves the earlier set as it
    // was.
    applicationData_ = std::move(records);
    return true;
}

// ---------------------------------------------------------------- plain checks

bool TilloraPropertiesImpl::setCountryCodeConfigurationError(const OptionalText& t, Error* e) {
    // Kept as text, not as a number, so leading zeros survive: "044" stays three characters long.
    return textSetter(
        t, Empty::Fails, [](std::string_view s) { return s.size() == 3 && digits(s); }, countryCode_,
        kSettingsErrorCountryCode, e);
}
bool TilloraPropertiesImpl::setMerchantNameAddressConfigurationError(const OptionalText& t, Error* e) {
    return textSetter(
        t, Empty::Fails, [](std::string_view s) { return s.size() <= 100 && printable(s); },
        merchantNameAddress_, kSettingsErrorMerchantNameAddress, e);
}
bool TilloraPropertiesImpl::setReceiptCopyToSelfConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, receiptCopyToSelf_, kSettingsErrorReceiptCopyToSelf, e);
}
bool TilloraPropertiesImpl::setWebMisEmailAddressConfigurationError(const OptionalText& t, Error* e) {
    // An empty text removes the address without an error. The length is tested before
    // isValidEmailAddress is called.
    return textSetter(
        t, Empty::StoredAsGiven,
        [](std::string_view s) { return s.size() <= 320 && Utils::isValidEmailAddress(s); },
        webMisEmailAddress_, kSettingsErrorWebMisEmailAddress, e);
}
bool TilloraPropertiesImpl::setServerTimeoutConfigurationError(const OptionalText& t, Error* e) {
    // strtoll by itself would skip leading blanks and stop quietly at the first character it
    // cannot use. The end pointer is not examined below, so the digits test has to come first.
    if (empty(t) || !digits(*t)) return refuse(e, kSettingsErrorServerTimeout);
    // strtoll sets errno on failure and does not clear it on success, so an ERANGE left over from
    // earlier work would make a good value look too large.
    errno = 0;
    const long long value = std::strtoll(t->c_str(), nullptr, 10);
    // On overflow strtoll returns the largest long long, which would otherwise be stored as a real
    // timeout. This setter does not go through wholeNumber, so values beyond 32 bits are accepted
    // here.
    if (errno == ERANGE) return refuse(e, kSettingsErrorServerTimeout);
    serverTimeout_ = value;
    return true;
}
bool TilloraPropertiesImpl::setTerminalSerialNumberConfigurationError(const OptionalText& t, Error* e) {
    return textSetter(
        t, Empty::Fails, [](std::string_view s) { return s.size() == 8 && printable(s); },
        terminalSerialNumber_, kSettingsErrorTerminalSerialNumber, e);
}
bool TilloraPropertiesImpl::setTerminalTypeConfigurationError(const OptionalText& t, Error* e) {
    return textSetter(
        t, Empty::Fails, [](std::string_view s) { return s.size() == 2 && digits(s); }, terminalType_,
        kSettingsErrorTerminalType, e);
}
bool TilloraPropertiesImpl::setTerminalCapabilitiesConfigurationError(const OptionalText& t, Error* e) {
    // Six hex characters, so three bytes, in upper case because hex refuses lower case.
    return textSetter(
        t, Empty::Fails, [](std::string_view s) { return s.size() == 6 && hex(s); }, terminalCapabilities_,
        kSettingsErrorTerminalCapabilities, e);
}
bool TilloraPropertiesImpl::setTerminalAdditionalCapabilitiesConfigurationError(const OptionalText& t,
                                                                                Error* e) {
    // Ten hex characters, so five bytes.
    return textSetter(
        t, Empty::Fails, [](std::string_view s) { return s.size() == 10 && hex(s); },
        terminalAdditionalCapabilities_, kSettingsErrorTerminalAdditionalCapabilities, e);
}
bool TilloraPropertiesImpl::setTransactionCategoryCodeConfigurationError(const OptionalText& t, Error* e) {
    // An absent or empty text is accepted and stored; otherwise exactly one character is needed.
    return textSetter(
        t, Empty::StoredAsGiven, [](std::string_view s) { return s.size() == 1 && printable(s); },
        transactionCategoryCode_, kSettingsErrorTransactionCategoryCode, e);
}
bool TilloraPropertiesImpl::setTimeOut1ConfigurationError(const OptionalText& t, Error* e) {
    // Up to four digits, stored as the text that was given. The same rule holds for the two
    // timeouts below, each with its own field and error code.
    return textSetter(
        t, Empty::StoredAsGiven, [](std::string_view s) { return s.size() <= 4 && digits(s); }, timeOut1_,
        kSettingsErrorTimeOut1, e);
}
bool TilloraPropertiesImpl::setTimeOut2ConfigurationError(const OptionalText& t, Error* e) {
    return textSetter(
        t, Empty::StoredAsGiven, [](std::string_view s) { return s.size() <= 4 && digits(s); }, timeOut2_,
        kSettingsErrorTimeOut2, e);
}
bool TilloraPropertiesImpl::setTimeOut3ConfigurationError(const OptionalText& t, Error* e) {
    return textSetter(
        t, Empty::StoredAsGiven, [](std::string_view s) { return s.size() <= 4 && digits(s); }, timeOut3_,
        kSettingsErrorTimeOut3, e);
}
bool TilloraPropertiesImpl::setPOSModeEnrtyCodeConfigurationError(const OptionalText& t, Error* e) {
    return textSetter(
        t, Empty::StoredAsGiven, [](std::string_view s) { return s.size() == 2 && printable(s); },
        posModeEntryCode_, kSettingsErrorPosEntryModeCode, e);
}
bool TilloraPropertiesImpl::setProcessTypeConfigurationError(const OptionalText& t, Error* e) {
    // Exactly one digit, and unlike the timeouts above it may not be left empty.
    return textSetter(
        t, Empty::Fails, [](std::string_view s) { return s.size() == 1 && digits(s); }, processType_,
        kSettingsErrorProcessType, e);
}
bool TilloraPropertiesImpl::setOutputDebuggingConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, outputDebugging_, kSettingsErrorOutputDebugging, e);
}
bool TilloraPropertiesImpl::setSimulateCommsFailureConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, simulateCommsFailure_, kSettingsErrorSimulateCommsFailure, e);
}
bool TilloraPropertiesImpl::setSignatureCaptureSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, signatureCaptureSupported_, kSettingsErrorSignatureCaptureSupported, e);
}
bool TilloraPropertiesImpl::setSignatureCheckRequiredConfigurationError(const OptionalText& t, Error* e) {
    // The default is true here, so an absent or empty text turns the check on, while the
    // neighbouring switches fall back to false.
    return yesNoFlag(t, true, signatureCheckRequired_, kSettingsErrorSignatureCheckRequired, e);
}
bool TilloraPropertiesImpl::setSignatureCheckRequiredWhenNoCvmConfigurationError(const OptionalText& t,
                                                                                 Error* e) {
    return yesNoFlag(t, false, signatureCheckRequiredWhenNoCvm_,
                     kSettingsErrorSignatureCheckRequiredWhenNoCvm, e);
}
bool TilloraPropertiesImpl::setConstraintChecksConfigurationError(const OptionalText& t, Error* e) {
    return textSetter(
        t, Empty::StoredAsGiven,
        [](std::string_view s) {
            // Tested by hand because validateHexRange works on whole bytes and would refuse a
            // single digit. Lower-case letters are refused here too.
            return s.size() == 1 && ((s[0] >= '0' && s[0] <= '9') || (s[0] >= 'A' && s[0] <= 'F'));
        },
        constraintChecks_, kSettingsErrorConstraintChecks, e);
}
bool TilloraPropertiesImpl::setOperatorPinConfigurationError(const OptionalText& t, Error* e) {
    // Exactly four digits, kept as text so that a PIN such as "0042" keeps its zeros. An absent or
    // empty text is accepted and leaves no PIN set.
    return textSetter(
        t, Empty::StoredAsGiven, [](std::string_view s) { return s.size() == 4 && digits(s); }, operatorPin_,
        kSettingsErrorOperatorPin, e);
}
bool TilloraPropertiesImpl::setLinkedRefundsSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, linkedRefundsSupported_, kSettingsErrorLinkedRefundsSupported, e);
}
bool TilloraPropertiesImpl::setStandaloneRefundsSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, standaloneRefundsSupported_, kSettingsErrorStandaloneRefundsSupported, e);
}

namespace {
// Shared by the e-mail and SMS setters; stores a number from 0 to 3.
bool receiptSource(const OptionalText& t, std::int64_t& field, long code, Error* e) {
    const auto s = view(t);
    if (s.empty()) {
        // An absent or empty text means 1, not 0, so zero must be given explicitly.
        field = 1;
        return true;
    }
    // The length is tested first, so "10" is refused and not read as 1. For "2" the next line
    // computes '2' - '0', which is 2.
    if (s.size() != 1 || s[0] < '0' || s[0] > '3') return refuse(e, code);
    field = s[0] - '0';
    return true;
}
}  // namespace

bool TilloraPropertiesImpl::setReceiptSourceEmailConfigurationError(const OptionalText& t, Error* e) {
    return receiptSource(t, receiptSourceEmail_, kSettingsErrorReceiptSourceEmail, e);
}
bool TilloraPropertiesImpl::setReceiptSourceSmsConfigurationError(const OptionalText& t, Error* e) {
    return receiptSource(t, receiptSourceSms_, kSettingsErrorReceiptSourceSms, e);
}
bool TilloraPropertiesImpl::setIsQuickRefundsSupportedConfigurationError(const OptionalText& t, Error* e) {
    // The value is stored in fullIccRefundsSupported_, although the setter and its error code
    // speak of quick refunds.
    return yesNoFlag(t, false, fullIccRefundsSupported_, kSettingsErrorQuickRefundsSupported, e);
}

// Expects two letters, a comma and three letters, such as "en,eng". The first part is what gets
// stored, here "en"; the second must be present and well formed but is not kept. Further parts are
// ignored.
bool TilloraPropertiesImpl::setTerminalLanguageConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) {
        terminalLanguage_ = t;
        return true;
    }
    const auto parts = splitBy(*t, ",");
    if (parts[0].size() != 2 || !lowerLetters(parts[0])) return refuse(e, kSettingsErrorTerminalLanguage);
    terminalLanguage_ = parts[0];
    // The part count is tested before parts[1] is read, so a text with no comma is refused here.
    if (parts.size() < 2 || parts[1].size() != 3 || !lowerLetters(parts[1]))
        return refuse(e, kSettingsErrorTerminalLanguage);
    return true;
}

// Expects the calling code, a comma and the trunk prefix: "353,0" stores "353" and "0". An absent
// or empty text sets both fields to fixed defaults, so neither keeps a value from an earlier call.
bool TilloraPropertiesImpl::setInternationalDiallingCodeConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) {
        phoneNumberInternationalCallingCode_ = "44";
        phoneNumberTrunkPrefix_ = "0";
        return true;
    }
    const auto parts = splitBy(*t, ",");
    if (parts.size() < 2 || !lengthIn(parts[0], 1, 7) || !digits(parts[0]))
        return refuse(e, kSettingsErrorInternationalDiallingCode);
    phoneNumberInternationalCallingCode_ = parts[0];
    // An empty prefix is allowed and stored as an empty string; otherwise it is one or two digits.
    // The comma is needed either way, as the part count above requires two parts.
    if (!parts[1].empty() && !(parts[1].size() <= 2 && digits(parts[1])))
        return refuse(e, kSettingsErrorInternationalDiallingCode);
    phoneNumberTrunkPrefix_ = parts[1];
    return true;
}

bool TilloraPropertiesImpl::setNoCvmRefundsSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, noCvmRefundsSupported_, kSettingsErrorNoCvmRefundsSupported, e);
}
bool TilloraPropertiesImpl::setRefundSignatureCheckRequiredConfigurationError(const OptionalText& t,
                                                                              Error* e) {
    // Takes a mask of flags, not a "Y"/"N" text like the refund switches around it.
    return fourFlagMask(t, refundSignatureCheckRequired_, kSettingsErrorRefundSignatureCheckRequired, e);
}

// "Y,3" turns the PIN on with 3 retries. "Y" must bring a retry count with it, while "N" may stand
// alone.
bool TilloraPropertiesImpl::setOperatorPinRequiredForVerificationConfigurationError(const OptionalText& t,
                                                                                    Error* e) {
    if (empty(t)) return refuse(e, kSettingsErrorOperatorPinRequiredForVerification);
    const auto parts = splitBy(*t, ",");
    if (parts[0] != "Y" && parts[0] != "N")
        return refuse(e, kSettingsErrorOperatorPinRequiredForVerification);
    operatorPinRequiredForVerification_ = parts[0] == "Y";
    // Returns before the retry count is read, so "N" leaves the stored count unchanged and
    // anything after it is ignored.
    if (parts[0] == "N") return true;
    // The part count is tested before parts[1] is read, so "Y" by itself is refused.
    if (t->size() <= 2 || parts.size() < 2 || !digits(parts[1]))
        return refuse(e, kSettingsErrorOperatorPinRequiredForVerification);
    // Passing digits does not limit the size; wholeNumber adds that limit, so a count such as
    // "99999999999" is refused.
    const auto retries = wholeNumber(parts[1]);
    if (!retries) return refuse(e, kSettingsErrorOperatorPinRequiredForVerification);
    operatorPinForVerificationNumberOfRetries_ = *retries;
    return true;
}

bool TilloraPropertiesImpl::setOperatorPinRequiredForRefundsConfigurationError(const OptionalText& t,
                                                                               Error* e) {
    // Tested here because yesNoFirstPart would accept an empty text. After this line its default
    // of false can no longer apply.
    if (empty(t)) return refuse(e, kSettingsErrorOperatorPinRequiredForRefunds);
    return yesNoFirstPart(t, false, operatorPinRequiredForRefunds_,
                          kSettingsErrorOperatorPinRequiredForRefunds, e);
}
bool TilloraPropertiesImpl::setCashSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, cashSupported_, kSettingsErrorCashSupported, e);
}
bool TilloraPropertiesImpl::setChequeSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, chequeSupported_, kSettingsErrorChequeSupported, e);
}

bool TilloraPropertiesImpl::setSOAPUsernameConfigurationError(const OptionalText& t, Error* e) {
    // An absent text is refused but an empty one is accepted, so the user name can be cleared by
    // passing an empty string.
    if (!t || t->size() > 50) return refuse(e, kSettingsErrorSoapUsername);
    soapUsername_ = t;
    // Raised on each accepted call, even when the name is the same as before.
    transactionHistoryResetRequired_ = true;
    return true;
}

bool TilloraPropertiesImpl::setSOAPPasswordConfigurationError(const OptionalText& t, Error* e) {
    // An empty password skips isValidPassword and is accepted, which lets the password be cleared
    // in the same way as the user name.
    if (!t || (!t->empty() && !Utils::isValidPassword(*t))) return refuse(e, kSettingsErrorSoapPassword);
    soapPassword_ = t;
    transactionHistoryResetRequired_ = true;
    return true;
}

// "2" turns offline processing on; "0", an empty text and an absent one turn it off. "1" is
// refused and not taken as on.
bool TilloraPropertiesImpl::setOfflineSupportConfigurationError(const OptionalText& t, Error* e) {
    const auto s = view(t);
    if (!s.empty() && s != "0" && s != "2") return refuse(e, kSettingsErrorOfflineSupport);
    offlineProcessingSupported_ = s == "2";
    return true;
}

// Four numbers in a fixed order: EMV, magstripe, contactless EMV, contactless magstripe.
// "100,0,50,0" sets 100 and 50 for the two EMV limits and 0 for the others. All four are parsed
// before the first is stored, so a refused text changes none of them.
bool TilloraPropertiesImpl::setFloorLimitsConfigurationError(const OptionalText& t, Error* e) {
    const auto n = wholeNumbers(t, 4, 7);
    if (!n) return refuse(e, kSettingsErrorFloorLimits);
    emvFloorLimit_ = (*n)[0];
    magstripeFloorLimit_ = (*n)[1];
    contactlessEmvFloorLimit_ = (*n)[2];
    contactlessMagstripeFloorLimit_ = (*n)[3];
    return true;
}

// The number of stored requests comes first and the amount second: "5,1000" allows 5 requests and
// an amount of 1000.
bool TilloraPropertiesImpl::setOfflineTransactionVolumeLimitsConfigurationError(const OptionalText& t,
                                                                                Error* e) {
    const auto n = wholeNumbers(t, 2, 3);
    if (!n) return refuse(e, kSettingsErrorOfflineTransactionVolumeLimits);
    offlineStoredRequestsLimit_ = (*n)[0];
    offlineAmountLimit_ = (*n)[1];
    return true;
}

bool TilloraPropertiesImpl::setOfflineRequestRetryMaximumTimeIntervalConfigurationError(const OptionalText& t,
                                                                                        Error* e) {
    // The whole text must be the number, so "60,x" is refused, unlike in the setters that read up
    // to the first comma. An absent or empty text is refused too, as there is no default.
    const auto n = wholeNumber(view(t));
    if (!n) return refuse(e, kSettingsErrorOfflineRequestRetryMaximumTimeInterval);
    offlineRequestRetryMaximumPeriod_ = *n;
    return true;
}

bool TilloraPropertiesImpl::setOfflineRequestRetryMinimumTimeIntervalConfigurationError(const OptionalText& t,
                                                                                        Error* e) {
    const auto n = wholeNumber(view(t));
    if (!n) return refuse(e, kSettingsErrorOfflineRequestRetryMinimumTimeInterval);
    offlineRequestRetryMinimumPeriod_ = *n;
    return true;
}

bool TilloraPropertiesImpl::setOfflineAuthsSupportedConfigurationError(const OptionalText& t, Error* e) {
    // Defaults to true, so offline authorisations are switched off by an explicit "N".
    return yesNoFlag(t, true, offlineAuthsSupported_, kSettingsErrorOfflineAuthsSupported, e);
}
bool TilloraPropertiesImpl::setForcedAcceptanceSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, forcedAcceptanceSupported_, kSettingsErrorForcedAcceptanceSupported, e);
}

// The amount is kept as text. An absent or empty text is stored as "-1", so readers of the field
// find a value after each successful call.
bool TilloraPropertiesImpl::setMaximumAmountConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) {
        maximumAmountText_ = "-1";
        return true;
    }
    if (!Utils::validateMinMaxAmounts(*t)) return refuse(e, kSettingsErrorMaximumAmount);
    maximumAmountText_ = t;
    return true;
}

// Follows the same rule as the maximum. The two are not compared with each other here, so a caller
// that needs the minimum to stay below the maximum has to check that itself.
bool TilloraPropertiesImpl::setMinimumAmountConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) {
        minimumAmountText_ = "-1";
        return true;
    }
    if (!Utils::validateMinMaxAmounts(*t)) return refuse(e, kSettingsErrorMinimumAmount);
    minimumAmountText_ = t;
    return true;
}

bool TilloraPropertiesImpl::setCardDataInputCapabilityConfigurationError(const OptionalText& t, Error* e) {
    return fourFlagMask(t, cardDataInputCapability_, kSettingsErrorCardDataInputCapability, e);
}

bool TilloraPropertiesImpl::setMagstripeAccountTypesSupportedConfigurationError(const OptionalText& t,
                                                                                Error* e) {
    const auto n = wholeNumbers(t, 2, 3);
    if (!n) return refuse(e, kSettingsErrorMagstripeAccountTypesSupported);
    // The parsed number is compared, so "01" also counts as 1. Any other whole number is accepted
    // and means off: "1,0" turns credit on and debit off.
    magstripeCreditSupported_ = (*n)[0] == 1;
    magstripeDebitSupported_ = (*n)[1] == 1;
    return true;
}

bool TilloraPropertiesImpl::setPartialApprovalsSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFlag(t, false, partialApprovalsSupported_, kSettingsErrorPartialApprovalsSupported, e);
}

bool TilloraPropertiesImpl::setPartialApprovalsCompletionSupportConfigurationError(const OptionalText& t,
                                                                                   Error* e) {
    const auto s = view(t);
    if (!s.empty() && s != "1" && s != "2") return refuse(e, kSettingsErrorPartialApprovalsCompletionSupport);
    // "2" turns automatic confirmation on; "1", an empty text and an absent one leave it off.
    partialApprovalsAutoconfirmSupported_ = s == "2";
    return true;
}

bool TilloraPropertiesImpl::setMerchantAccountsConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) return refuse(e, kSettingsErrorMerchantAccounts);
    const auto build = StoreServices::hooks().buildMerchantAccounts;
    // The hook may be unset, in which case the result is null. The text is then refused in the
    // same way as one the hook could not build from.
    tmsMerchantAccounts_ = build ? build(*t) : nullptr;
    if (!tmsMerchantAccounts_) return refuse(e, kSettingsErrorMerchantAccounts);
    // The text is stored after the build has succeeded, so it does not change when the text is
    // refused.
    merchantAccountsString_ = t;
    return true;
}

// An absent or empty text removes both overrides. Otherwise the first part is the acquirer and the
// second the provider; parts after the second are ignored.
bool TilloraPropertiesImpl::setTestReceiptSelectorOverrideConfigurationError(const OptionalText& t,
                                                                             Error* e) {
    if (empty(t)) {
        testReceiptSelectorAcquirerOverride_.reset();
        testReceiptSelectorProviderOverride_.reset();
        return true;
    }
    const auto parts = splitBy(*t, ",");
    if (parts.size() < 2) return refuse(e, kSettingsErrorTestReceiptSelectorOverride);
    testReceiptSelectorAcquirerOverride_ = parts[0];
    testReceiptSelectorProviderOverride_ = parts[1];
    return true;
}

bool TilloraPropertiesImpl::setTippingSupportedConfigurationError(const OptionalText& t, Error* e) {
    // The comma test ensures that the split yields a second part to read, and the length test
    // rules out texts such as "1,".
    if (!t || t->size() <= 2 || t->find(',') == std::string::npos)
        return refuse(e, kSettingsErrorTippingSupported);
    const auto parts = splitBy(*t, ",");
    if (!wholeNumber(parts[0]) || !wholeNumber(parts[1])) return refuse(e, kSettingsErrorTippingSupported);
    // Both parts must be whole numbers, but the switches compare the text itself, so exactly "1"
    // turns one on.
    onDeviceTippingSupported_ = parts[0] == "1";
    endOfDayTippingSupported_ = parts[1] == "1";
    // The two switches are packed into one number, on-device as 1 and end-of-day as 2: "1,0" gives
    // 1, "0,1" gives 2 and "1,1" gives 3. It goes to the shared local properties, so this setter
    // also has an effect outside the snapshot.
    TilloraLocalProperties::sharedInstance().setTippingEnabled((onDeviceTippingSupported_ ? 1 : 0) |
                                                               (endOfDayTippingSupported_ ? 2 : 0));
    return true;
}

bool TilloraPropertiesImpl::setTerminalConfigurationConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) return refuse(e, kSettingsErrorTerminalConfiguration);
    const auto build = StoreServices::hooks().buildTerminalConfiguration;
    // Works like the merchant accounts: an unset hook and a failed build both give null and are
    // refused, and the text is stored after success.
    terminalConfiguration_ = build ? build(*t) : nullptr;
    if (!terminalConfiguration_) return refuse(e, kSettingsErrorTerminalConfiguration);
    terminalConfigurationString_ = t;
    return true;
}

// Takes the timeout and an optional switch: "120,N" stores 120 and disables the timeout, "120"
// stores 120 and enables it. An absent or empty text gives 300, enabled.
bool TilloraPropertiesImpl::setPinPadConnectionTimeoutConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) {
        pinPadConnectionTimeOut_ = 300;
        pinPadConnectionTimeoutEnabled_ = true;
        return true;
    }
    const auto parts = splitBy(*t, ",");
    const auto seconds = wholeNumber(parts[0]);
    if (!seconds) return refuse(e, kSettingsErrorPinPadConnectionTimeout);
    pinPadConnectionTimeOut_ = *seconds;
    // Set before the second part is examined, so leaving the switch out means on, even if an
    // earlier call had turned it off.
    pinPadConnectionTimeoutEnabled_ = true;
    // A second part is read as a switch when it is exactly one character long; with any other
    // length it is passed over and the timeout stays enabled.
    if (parts.size() > 1 && parts[1].size() == 1) {
        if (parts[1] != "Y" && parts[1] != "N") return refuse(e, kSettingsErrorPinPadConnectionTimeout);
        pinPadConnectionTimeoutEnabled_ = parts[1] == "Y";
    }
    return true;
}

bool TilloraPropertiesImpl::setRefundAmountConfirmationRequiredConfigurationError(const OptionalText& t,
                                                                                  Error* e) {
    return fourFlagMask(t, refundAmountConfirmationRequired_, kSettingsErrorRefundAmountConfirmationRequired,
                        e);
}
bool TilloraPropertiesImpl::setSaleAmountConfirmationRequiredConfigurationError(const OptionalText& t,
                                                                                Error* e) {
    return fourFlagMask(t, saleAmountConfirmationRequired_, kSettingsErrorSaleAmountConfirmationRequired, e);
}
bool TilloraPropertiesImpl::setDeferredAuthsSupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFirstPart(t, false, deferredAuthsSupported_, kSettingsErrorDeferredAuthsSupported, e);
}
bool TilloraPropertiesImpl::setDeferredAuthRequestPeriodConfigurationError(const OptionalText& t, Error* e) {
    // An absent or empty text gives 86400. The flag true makes an explicit "0" an error, so zero
    // does not reach the field through this setter.
    return wholeFirstPart(t, 86400, true, deferredAuthRequestPeriod_, kSettingsErrorDeferredAuthRequestPeriod,
                          e);
}
bool TilloraPropertiesImpl::setDeferredAuthDeclineRetryPeriodConfigurationError(const OptionalText& t,
                                                                                Error* e) {
    return wholeFirstPart(t, 28800, true, deferredAuthDeclineRetryPeriod_,
                          kSettingsErrorDeferredAuthDeclineRetryPeriod, e);
}
bool TilloraPropertiesImpl::setMobilePosConfigurationError(const OptionalText& t, Error* e) {
    // Defaults to true, whereas the other setters built on yesNoFirstPart default to false.
    return yesNoFirstPart(t, true, isMobilePos_, kSettingsErrorMobilePos, e);
}
bool TilloraPropertiesImpl::setRequestQueueMaximumTimeIntervalConfigurationError(const OptionalText& t,
                                                                                 Error* e) {
    // The default is already in seconds: 7200 is two hours. A given text goes through
    // timeSpanToSeconds instead of wholeNumber.
    return timeSpanFirstPart(t, 7200, requestQueueMaximumTimeInterval_,
                             kSettingsErrorRequestQueueMaximumTimeInterval, e);
}
bool TilloraPropertiesImpl::setRequestQueueMinimumTimeIntervalConfigurationError(const OptionalText& t,
                                                                                 Error* e) {
    return timeSpanFirstPart(t, 60, requestQueueMinimumTimeInterval_,
                             kSettingsErrorRequestQueueMinimumTimeInterval, e);
}
bool TilloraPropertiesImpl::setRequestQueueRandomTimeIntervalConfigurationError(const OptionalText& t,
                                                                                Error* e) {
    return timeSpanFirstPart(t, 60, requestQueueRandomTimeInterval_,
                             kSettingsErrorRequestQueueRandomTimeInterval, e);
}
bool TilloraPropertiesImpl::setOperationHeadTimeoutConfigurationError(const OptionalText& t, Error* e) {
    // The flag false means that zero is accepted here, unlike for the deferred authorisation
    // periods.
    return wholeFirstPart(t, 10000, false, operationHeadTimeout_, kSettingsErrorOperationHeadTimeout, e);
}
bool TilloraPropertiesImpl::setOperationPostTimeoutConfigurationError(const OptionalText& t, Error* e) {
    return wholeFirstPart(t, 10000, false, operationPostTimeout_, kSettingsErrorOperationPostTimeout, e);
}
bool TilloraPropertiesImpl::setTransferModePullIntervalTimeoutConfigurationError(const OptionalText& t,
                                                                                 Error* e) {
    return wholeFirstPart(t, 5000, false, transferModePullIntervalTimeout_,
                          kSettingsErrorTransferModePullIntervalTimeout, e);
}

bool TilloraPropertiesImpl::setPciP2PEConfigConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) {
        // An absent text is stored as an empty string as well, so after this branch the field
        // holds a present value.
        pciP2PEConfigurationString_ = std::string();
        return true;
    }
    const auto build = StoreServices::hooks().buildP2PEConfiguration;
    // Without a hook the result is null and the text is refused, as in the other setters that
    // build an object.
    pciP2PEConfiguration_ = build ? build(*t) : nullptr;
    if (!pciP2PEConfiguration_) return refuse(e, kSettingsErrorPciP2PEConfig);
    pciP2PEConfigurationString_ = t;
    return true;
}

bool TilloraPropertiesImpl::setTmsLogOfflineDataEnabledConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFirstPart(t, false, isTmsLogOfflineDataEnabled_, kSettingsErrorTmsLogOfflineDataEnabled, e);
}

bool TilloraPropertiesImpl::setUSCommonDebitSelectionModeConfigurationError(const OptionalText& t, Error* e) {
    // wholeNumber alone would also take a sign or blanks around the number, so the text must pass
    // digits first. An absent or empty text fails, as there is no default mode.
    const auto n = empty(t) || !digits(*t) ? std::nullopt : wholeNumber(*t);
    if (!n) return refuse(e, kErrorUSCommonDebitSelectionMode);
    storedUSCommonDebitMode_ = *n;
    return true;
}

bool TilloraPropertiesImpl::setPciP2PESupportedConfigurationError(const OptionalText& t, Error* e) {
    return yesNoFirstPart(t, false, pciP2PESupported_, kErrorPciP2PESupported, e);
}

// ---------------------------------------------------------------- host credentials

namespace {

// modeActive says whether the credential belongs to the mode now in use: the test setters pass
// !liveMode_ and the live setters pass liveMode_.
bool credential(const OptionalText& t, bool valid, bool modeActive, OptionalText& field,
                bool& tmsUpdateRequired, long code, Error* e) {
    if (!valid) return refuse(e, code);
    // Storing the same value again changes nothing and asks for no update. A new value for the
    // mode not in use is stored without raising the flag. The flag is only ever raised here, so a
    // request made earlier stays in force.
    if (field != t) {
        if (modeActive) tmsUpdateRequired = true;
        field = t;
    }
    return true;
}

// Differs from credential in that the old and new values are not compared: each accepted value for
// the mode in use raises the reset flag, even an unchanged one.
bool webMisCredential(const OptionalText& t, bool valid, bool modeActive, OptionalText& field,
                      bool& resetRequired, long code, Error* e) {
    if (!valid) return refuse(e, code);
    if (modeActive) resetRequired = true;
    field = t;
    return true;
}

}  // namespace

bool TilloraPropertiesImpl::setTestVureDuduTerminalIdConfigurationError(const OptionalText& t, Error* e) {
    // view turns an absent text into an empty one for the validator; the added test of t makes
    // sure an absent text is refused whatever the validator says. The other credential setters use
    // the same form.
    return credential(t, Utils::isValidTerminalID(view(t)) && t, !liveMode_, testVureDuduTerminalId_,
                      tmsUpdateRequired_, kSettingsErrorTestVureDuduTerminalId, e);
}
bool TilloraPropertiesImpl::setLiveVureDuduTerminalIdConfigurationError(const OptionalText& t, Error* e) {
    return credential(t, Utils::isValidTerminalID(view(t)) && t, liveMode_, liveVureDuduTerminalId_,
                      tmsUpdateRequired_, kSettingsErrorLiveVureDuduTerminalId, e);
}
bool TilloraPropertiesImpl::setTestTransactionKeyConfigurationError(const OptionalText& t, Error* e) {
    return credential(t, Utils::isValidTransactionKey(view(t)) && t, !liveMode_, testTransactionKey_,
                      tmsUpdateRequired_, kSettingsErrorTestTransactionKey, e);
}
bool TilloraPropertiesImpl::setLiveTransactionKeyConfigurationError(const OptionalText& t, Error* e) {
    return credential(t, Utils::isValidTransactionKey(view(t)) && t, liveMode_, liveTransactionKey_,
                      tmsUpdateRequired_, kSettingsErrorLiveTransactionKey, e);
}
bool TilloraPropertiesImpl::setTestWebMISUsernameConfigurationError(const OptionalText& t, Error* e) {
    // The user name has to be a valid e-mail address. Changing it affects the transaction history
    // flag, not the terminal management update that the terminal id and key setters request.
    return webMisCredential(t, Utils::isValidEmailAddress(view(t)) && t, !liveMode_, testWebMISUsername_,
                            transactionHistoryResetRequired_, kSettingsErrorTestWebMISUsername, e);
}
bool TilloraPropertiesImpl::setLiveWebMISUsernameConfigurationError(const OptionalText& t, Error* e) {
    return webMisCredential(t, Utils::isValidEmailAddress(view(t)) && t, liveMode_, liveWebMISUsername_,
                            transactionHistoryResetRequired_, kSettingsErrorLiveWebMISUsername, e);
}
bool TilloraPropertiesImpl::setTestWebMISPasswordConfigurationError(const OptionalText& t, Error* e) {
    return webMisCredential(t, Utils::isValidPassword(view(t)) && t, !liveMode_, testWebMISPassword_,
                            transactionHistoryResetRequired_, kSettingsErrorTestWebMISPassword, e);
}
bool TilloraPropertiesImpl::setLiveWebMISPasswordConfigurationError(const OptionalText& t, Error* e) {
    return webMisCredential(t, Utils::isValidPassword(view(t)) && t, liveMode_, liveWebMISPassword_,
                            transactionHistoryResetRequired_, kSettingsErrorLiveWebMISPassword, e);
}

// ---------------------------------------------------------------- currency, PIN pad, ICC tags

bool TilloraPropertiesImpl::setCurrencyConfigurationError(const std::shared_ptr<CurrencyImpl>& currency,
                                                          Error* e) {
    // Both the list and the requested currency may be null; either one is refused before anything
    // is read from it.
    const auto available = availableCurrencies();
    if (!available || !currency) return refuse(e, kSettingsErrorCurrency);
    // Card is searched first, then cash, then cheque, and the first match wins. The order matters
    // when more than one method offers the same currency.
    for (const auto key : {kTLRPaymentMethodCard, kTLRPaymentMethodCash, kTLRPaymentMethodCheque}) {
        const auto it = available->find(std::string(key));
        // A payment method with no entry is passed over, so a currency offered for cash alone can
        // still be chosen.
        if (it == available->end()) continue;
        if (auto found = Utils::findCurrencyCurrencies(currency->charCode(), it->second)) {
            // The object from the available list is stored, not the one passed in, which serves
            // only to supply the character code.
            currency_ = found;
            return true;
        }
    }
    return refuse(e, kSettingsErrorCurrency);
}

// The name must match exactly one of the names that the hook returns at the time of the call, so
// the choice depends on the PIN pads connected at that moment.
bool TilloraPropertiesImpl::setPinpadNameConfigurationError(const OptionalText& t, Error* e) {
    if (empty(t)) return refuse(e, kErrorPinPadNotFound);
    const auto paired = StoreServices::hooks().pairedAndConnectedPinPads;
    // An unset hook is an exception here and not a refusal, unlike in the setters that build an
    // object, so callers must be ready for both outcomes.
    if (!paired) throw InitialisationException();
    const auto names = paired();
    if (std::find(names.begin(), names.end(), *t) == names.end()) return refuse(e, kErrorPinPadNotFound);
    // Choosing the same PIN pad again skips this block, so the kernel versions and the information
    // already held are kept and no new check is requested.
    if (pinpadName_ != t) {
        tmsUpdateRequired_ = true;
        // The kernel versions and the information below were recorded under the former name, so
        // they are cleared and not carried over to the new PIN pad.
        kernelVersionOnPinPad_.reset();
        lastTmsKernelVersion_.reset();
        pinpadName_ = t;
        poiInformation_.reset();
        // Set on the shared local properties, so the request for a check reaches beyond this
        // snapshot.
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(true);
    }
    return true;
}

// Changes no field of this object: the tags are joined into one text and written to the
// transaction data table. Two tags A and B with values 1 and 2 become "A,1|B,2".
bool TilloraPropertiesImpl::setLastTransactionICCTagsConfigurationError(
    const std::optional<std::vector<std::shared_ptr<CEXIccTag>>>& tags, Error* e) {
    // Stays absent when no list is given, while an empty list gives an empty text, so the two
    // cases reach the store as different values.
    OptionalText text;
    if (tags) {
        std::string joined;
        for (std::size_t i = 0; i < tags->size(); ++i) {
            const auto& tag = (*tags)[i];
            // The separator depends on the position and not on the tag, so a null entry still
            // keeps its place: A, null, B gives "A,1||B,2".
            if (i) joined += "|";
            // A missing tag or value becomes an empty string, so the comma is still written and
            // each tag that is not null gives a piece with a comma in it.
            if (tag) joined += tag->tag().value_or("") + "," + tag->value().value_or("");
        }
        text = std::move(joined);
    }
    try {
        SQLiteHelper::init().insertStringValueTo("lastTransactionICCTags", text, TransactionDataTable);
    } catch (const StorageException& ex) {
        // A storage failure is reported with the code carried by the exception, not with a
        // settings error of its own. Exceptions of unrelated types are not caught here and reach
        // the caller.
        return refuse(e, ex.errorCode());
    }
    return true;
}

}  // namespace vendamo
