/*
 * Turns the XML answer to a card transaction into the fields of a CEXResponse.
 * parseResponseXmlError encodes the text and runs an event parser over it, which calls back into
 * startElement, characters and endElement. Those keep a slash-separated path of the open tags, and
 * handleStart and handleEnd look that path up to decide which field takes an attribute or the
 * element's text. A failure inside a callback goes through fail, which stops the parser, so the
 * parse call must be running at that moment. description prints the collected fields as text for
 * logs, with the card number, hash and reference masked.
 */
#include "tillora/vureduduxml/cex_response.h"

#include <cctype>
#include <unordered_map>

#include "platform/core/log.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/vureduduxml/cex_text_encoding.h"
#include "tillora/vureduduxml/vure_dudu_xml_errors.h"

namespace vendamo {
namespace {

constexpr std::string_view kResponseLogTag = "CEXResponse";

// One value for each element that is stored. Some are read only from attributes (CurrencyData,
// GeoIP), some only from text (Pan, City) and some from both (ExpiryDate). A new element needs a
// value here, an entry in the path table and a case in handleStart, handleEnd or both; without a
// case the default branch drops it silently.
enum class Path {
    Response,
    Address,
    Csc,
    Zip,
    Icc,
    IccTag,
    ExpiryDate,
    StartDate,
    IssueNumber,
    Pan,
    CardHash,
    CardReference,
    CardScheme,
    CardSchemeDescription,
    Result,
    Error,
    PaymentProviderError,
    AuthCode,
    AmountOnlineApproved,
    ReferralTelephoneNumber,
    AcquirerResponseCode,
    AuthorisationEntity,
    LocalResult,
    VureDuduReference,
    LocalDateTime,
    Utc,
    Reference,
    ExtendedProperty,
    GeoIP,
    City,
    Continent,
    Country,
    Region,
    ZipCode,
    CurrencyData,
};

// Keys are full paths from the root and match exactly, including case, so the same tag name under
// different parents stays distinct: Zip under AdditionalVerification is a check result, while
// ZipCode under GeoIP is a location.
const std::unordered_map<std::string_view, Path>& knownPaths() {
    // Built once on first use and deliberately not destroyed, so lookups stay valid even while
    // other statics are being torn down. The string_view keys are fine because they point at
    // literals.
    static const auto& paths = *new std::unordered_map<std::string_view, Path>{
        {"/Response", Path::Response},
        {"/Response/CardDetails/AdditionalVerification/Address", Path::Address},
        {"/Response/CardDetails/AdditionalVerification/CSC", Path::Csc},
        {"/Response/CardDetails/AdditionalVerification/Zip", Path::Zip},
        {"/Response/CardDetails/ICC", Path::Icc},
        {"/Response/CardDetails/ICC/ICCTag", Path::IccTag},
        {"/Response/CardDetails/ExpiryDate", Path::ExpiryDate},
        {"/Response/CardDetails/StartDate", Path::StartDate},
        {"/Response/CardDetails/IssueNumber", Path::IssueNumber},
        {"/Response/CardDetails/PAN", Path::Pan},
        {"/Response/CardDetails/CardHash", Path::CardHash},
        {"/Response/CardDetails/CardReference", Path::CardReference},
        {"/Response/CardDetails/CardScheme", Path::CardScheme},
        {"/Response/CardDetails/CardScheme/Description", Path::CardSchemeDescription},
        {"/Response/Result", Path::Result},
        {"/Response/Result/Errors/Error", Path::Error},
        {"/Response/Result/PaymentProviderError", Path::PaymentProviderError},
        {"/Response/Result/AuthCode", Path::AuthCode},
        {"/Response/Result/AmountOnlineApproved", Path::AmountOnlineApproved},
        {"/Response/Result/ReferralTelephoneNumber", Path::ReferralTelephoneNumber},
        {"/Response/Result/AcquirerResponseCode", Path::AcquirerResponseCode},
        {"/Response/Result/AuthorisationEntity", Path::AuthorisationEntity},
        {"/Response/Result/LocalResult", Path::LocalResult},
        {"/Response/TransactionDetails/VureDuduReference", Path::VureDuduReference},
        {"/Response/TransactionDetails/LocalDateTime", Path::LocalDateTime},
        {"/Response/TransactionDetails/UTC", Path::Utc},
        {"/Response/TransactionDetails/Reference", Path::Reference},
        {"/Response/TransactionDetails/ExtendedPropertyList/ExtendedProperty", Path::ExtendedProperty},
        {"/Response/TransactionDetails/GeoIP", Path::GeoIP},
        {"/Response/TransactionDetails/GeoIP/City", Path::City},
        {"/Response/TransactionDetails/GeoIP/Continent", Path::Continent},
        {"/Response/TransactionDetails/GeoIP/Country", Path::Country},
        {"/Response/TransactionDetails/GeoIP/Region", Path::Region},
        {"/Response/TransactionDetails/GeoIP/ZipCode", Path::ZipCode},
        {"/Response/TransactionDetails/CurrencyData", Path::CurrencyData},
    };
    return paths;
}

// An unlisted path gives nullopt and both handlers then ignore the element. It still takes its
// place in the path, so a City inside an unknown wrapper does not match the GeoIP one.
std::optional<Path> pathOf(std::string_view tagPath) {
    const auto& paths = knownPaths();
    const auto it = paths.find(tagPath);
    if (it == paths.end()) return std::nullopt;
    return it->second;
}

// Copies the value, so the result does not depend on the parser's attribute storage. An absent
// attribute gives nullopt, while one present but empty gives an empty string.
OptionalText attribute(const vplatform::XmlAttributes& attributes, std::string_view name) {
    const auto value = attributes.value(name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

// True when the text, after leading blanks, begins with Y, y, T, t or a digit 1 to 9.
bool readBool(const vplatform::XmlAttributes& attributes, std::string_view name) {
    const auto value = attributes.value(name);
    if (!value) return false;
    std::size_t i = 0;
    while (i < value->size() && std::isspace(static_cast<unsigned char>((*value)[i]))) ++i;
    // Empty or all-blank text is false, and this check also keeps the index below in range. Only
    // one character decides: " true" and "1" are true, "no" and "01" are false.
    if (i == value->size()) return false;
    const char c = (*value)[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// A whole number; absent, negative or not a number gives 0.
std::uint64_t readCount(const OptionalText& text) {
    if (!text) return 0;
    std::size_t i = 0;
    while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
    if (i < text->size() && (*text)[i] == '+') ++i;
    std::uint64_t value = 0;
    // Reading stops at the first character that is not a digit, so " +2x" gives 2 and "-2" gives 0
    // because the minus sign ends the loop at once.
    for (; i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])); ++i) {
        // Checked before multiplying, so the value cannot wrap. The limit is 1844674407370955151;
        // ten times that plus 9 still fits in 64 bits. Numbers close to the maximum are therefore
        // also given up as 0.
        if (value > UINT64_MAX / 10 - 10) return 0;
        value = value * 10 + static_cast<std::uint64_t>((*text)[i] - '0');
    }
    return value;
}

// The cast to unsigned char matters: tolower has undefined behaviour for negative values, which a
// plain char can hold for bytes above 127.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Replaces from left to right without scanning the inserted text again: "a-b-c" with "-" to "+"
// gives "a+b+c". `from` must not be empty, or the search would keep matching at the same position
// and never end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
        out.append(text.substr(start, at - start)).append(to);
    }
    out.append(text.substr(start));
    return out;
}

// The client's answer to any unreadable response; `cause` names what the XML parser reported.
vplatform::Error xmlParsingError(const std::optional<vplatform::Error>& cause = std::nullopt) {
    vplatform::Value info = vplatform::Value::object();
    info[std::string(VureDuduXmlErrorMessageKey)] = std::string(kVureDuduXmlXmlParsingErrorMessage);
    if (cause) info[std::string(VureDuduXmlUnderlyingErrorKey)] = cause->description();
    return vplatform::Error(std::string(VureDuduXmlErrorDomain), kVureDuduXmlErrorXmlParsing,
                            std::string(kVureDuduXmlXmlParsingErrorMessage), std::move(info));
}

}  // namespace

// Returns true when the parser reports no failure. On false, `error` receives the client's parsing
// error, but fields filled before the failure keep their values, so they must not be taken as a
// complete answer.
bool CEXResponse::parseResponseXmlError(std::string_view responseXml,
                                        std::optional<vplatform::Error>* error) {
    // A declaration naming our own encoding in lower case is dropped to a plain one: the bytes are
    // made here in that encoding anyway.
    const std::string declaration =
        "<?xml version=\"1.0\" encoding=\"" + lowerAscii(codeText(XmlEncodingToString, encoding_)) + "\"?>";
    // The match is exact: double quotes, single spaces and the encoding name in lower case. A
    // declaration written in another way stays as it was sent.
    const std::string text = replaceAll(responseXml, declaration, "<?xml version=\"1.0\"?>");

    const CEXNativeEncoding native = CEXXmlEncodingParser::getNativeEncoding(encoding_);
    const std::optional<std::string> bytes = CEXTextEncoding::encode(text, native);
    vplatform::XmlParserOptions options;
    if (native == CEXNativeEncoding::Utf16) options.encoding = "UTF-16";

    // The walking state must start empty for each parse. A failed run leaves open tags on the path
    // and failed_ set, which would otherwise make the callbacks ignore the whole next document.
    tagPath_.clear();
    tagStarts_.clear();
    responseRoot_ = false;
    tagContent_.clear();
    failed_ = false;
    vplatform::XmlEventParser parser(*this, options);
    // fail needs the parser to stop it from inside a callback. The parser is local to this call,
    // so the pointer is cleared as soon as parsing ends and must not be used outside it.
    parser_ = &parser;
    // Text the encoding cannot hold gives no bytes, which the parser reports as an empty document.
    std::optional<vplatform::Error> failure =
        parser.parse(bytes ? std::string_view(*bytes) : std::string_view());
    parser_ = nullptr;
    if (!failure) return true;
    vplatform::log(vplatform::LogLevel::Error, kResponseLogTag, "ERROR: " + failure->description());
    // Every unreadable answer reaches the caller as the client's parsing error; an XML fault keeps
    // the parser's own report alongside.
    const bool ours = failure->domain == VureDuduXmlErrorDomain;
    // An error already in the client's domain passes through unchanged instead of being wrapped a
    // second time. The log line comes first because the move may empty `failure`.
    vplatform::setError(error, ours ? std::move(*failure) : xmlParsingError(failure));
    return false;
}

// Remembers the path length before adding the tag, which is all popTag needs to undo it. With
// "/Response" open, pushing "Result" stores 9 and gives "/Response/Result"; cutting back to 9
// restores "/Response".
void CEXResponse::pushTag(std::string_view name) {
    tagStarts_.push_back(tagPath_.size());
    tagPath_ += '/';
    tagPath_ += name;
}

// Needs at least one open tag; endElement checks that before it gets here.
void CEXResponse::popTag() {
    tagPath_.resize(tagStarts_.back());
    tagStarts_.pop_back();
}

// The reason goes only to the log, while the caller gets the general parsing error. Call it only
// from a parser callback, since parser_ is null at other times.
void CEXResponse::fail(std::string_view reason) {
    // A bad answer, not a reason to unwind through the parser: stop it with the client's error.
    vplatform::log(vplatform::LogLevel::Error, kResponseLogTag, reason);
    // Set before the abort so that events still delivered afterwards are ignored by all three
    // callbacks.
    failed_ = true;
    parser_->abort(xmlParsingError());
}

void CEXResponse::startElement(std::string_view name, const vplatform::XmlAttributes& attributes) {
    if (failed_) return;
    // Text starts afresh at each start tag but is not cleared at an end tag, so a parent's end
    // would see its last child's text too. handleEnd therefore suits elements without child
    // elements, and none of those it stores has a child in the path table.
    tagContent_.clear();
    pushTag(name);
    // Depth 1 is the outermost element. With another root name no path in the table can match, so
    // parsing may succeed with nothing stored; this flag records the difference.
    if (tagStarts_.size() == 1) responseRoot_ = name == "Response";
    // The tag is already on the path at this point, so its end still balances. Without attributes
    // handleStart is skipped and the fields it would set stay as they are.
    if (attributes.empty()) return;
    try {
        handleStart(attributes);
    } catch (const TilloraException& e) {
        fail(e.reason());
    }
}

void CEXResponse::characters(std::string_view text) {
    // Appends because a parser may deliver one element's text in pieces: "12" followed by "34"
    // must end up as "1234".
    if (!failed_) tagContent_ += text;
}

void CEXResponse::endElement(std::string_view name) {
    if (failed_) return;
    try {
        // The stored start is the position of the slash, so adding 1 gives the innermost tag's
        // name: for "/Response/Result" the start is 9 and the name begins at 10. The empty check
        // must come first, since back() on an empty list is undefined.
        if (tagStarts_.empty() || std::string_view(tagPath_).substr(tagStarts_.back() + 1) != name) {
            throw TilloraException("TLRRequestResponse", "Unexpected response end tag: " + std::string(name));
        }
        // Runs before popTag because the lookup needs the closing element still on the path.
        handleEnd();
    } catch (const TilloraException& e) {
        fail(e.reason());
        return;
    }
    popTag();
}

// Handles attributes only. List entries are created here, before their text is known, and
// handleEnd completes them.
void CEXResponse::handleStart(const vplatform::XmlAttributes& a) {
    const auto path = pathOf(tagPath_);
    if (!path) return;
    switch (*path) {
        case Path::Response:
            serverName_ = attribute(a, "type");
            serverVersion_ = attribute(a, "version");
            break;
        case Path::Address:
            addressResponseData_ = attribute(a, "raw");
            break;
        case Path::Csc:
            cscResponseData_ = attribute(a, "raw");
            break;
        case Path::Zip:
            zipCodeResponseData_ = attribute(a, "raw");
            break;
        case Path::Icc:
            iccType_ = attribute(a, "type");
            break;
        case Path::IccTag: {
            const auto type = a.value("type");
            // The tag's value follows as element text. A tag without a type attribute is taken as
            // ASCII hex.
            iccTags_.push_back(CEXIccTag::iccTagWithTagType(
                attribute(a, "tagid"),
                type ? CEXIccTagValueTypeParser::parse(*type) : CEXIccTagValueTypeAsciiHex));
            break;
        }
        case Path::ExpiryDate:
            expiryDateFormat_ = attribute(a, "format");
            break;
        case Path::StartDate:
            startDateFormat_ = attribute(a, "format");
            break;
        case Path::Result:
            // When the element has attributes but not this one, the flag becomes false.
            duplicate_ = readBool(a, "duplicate");
            break;
        case Path::Error:
            errors_.push_back(CEXError::errorWithCode(CEXErrorCodeParser::parse(a.value("code"))));
            break;
        case Path::PaymentProviderError:
            paymentProviderErrorCode_ = attribute(a, "code");
            break;
        case Path::LocalDateTime:
            localDateTimeFormat_ = attribute(a, "format");
            break;
        case Path::Utc:
            utcFormat_ = attribute(a, "format");
            break;
        case Path::ExtendedProperty:
            // Starts with an empty value, which the element's text replaces at the end tag.
            extendedProperties_.push_back(
                std::make_shared<CEXExtendedProperty>(attribute(a, "id"), std::string()));
            break;
        case Path::GeoIP:
            originatingIPAddressIsBlackListed_ = readBool(a, "IsBlackListed");
            originatingIPAddressIsKnownProxy_ = readBool(a, "IsKnownProxy");
            break;
        case Path::Continent:
            originatingIPAddressContinentAlpha2_ = attribute(a, "alpha2");
            break;
        case Path::Country:
            originatingIPAddressCountryAlpha2_ = attribute(a, "alpha2");
            originatingIPAddressCountryCode_ = attribute(a, "code");
            break;
        case Path::Region:
            originatingIPAddressRegionCode_ = attribute(a, "code");
            break;
        case Path::CurrencyData:
            // Built wholly from attributes, so handleEnd has no case for it. A missing or
            // unreadable exponent becomes 0, and a repeated element replaces the earlier object.
            currencyData_ = std::make_shared<CEXCurrencyData>(
                attribute(a, "currencyCode"), attribute(a, "currencySymbol"), attribute(a, "currencyAlpha"),
                readCount(attribute(a, "currencyExponent")));
            break;
        case Path::CardScheme:
            // Only the id comes from this element; the scheme's name is the text of its
            // Description child.
            cardSchemeId_ = attribute(a, "id");
            break;
        default:
            break;
    }
}

// Stores the finished text untrimmed. An element that is present but empty sets an empty string,
// one that never appears leaves its field alone, and for single fields a repeated element
// overwrites the earlier value.
void CEXResponse::handleEnd() {
    const auto path = pathOf(tagPath_);
    if (!path) return;
    const std::string& content = tagContent_;
    switch (*path) {
        case Path::Address:
            addressResult_ = CEXVerificationResultParser::parse(content);
            break;
        case Path::Csc:
            cscResult_ = CEXVerificationResultParser::parse(content);
            break;
        case Path::Zip:
            zipCodeResult_ = CEXVerificationResultParser::parse(content);
            break;
        case Path::CardSchemeDescription:
            cardScheme_ = content;
            break;
        case Path::ExpiryDate:
            expiryDate_ = content;
            break;
        case Path::IssueNumber:
            issueNumber_ = content;
            break;
        case Path::Pan:
            pan_ = content;
            break;
        case Path::CardHash:
            cardHash_ = content;
            break;
        case Path::CardReference:
            cardReference_ = content;
            break;
        case Path::StartDate:
            startDate_ = content;
            break;
        case Path::IccTag:
            // When the start tag had attributes, handleStart appended the entry, so the one being
            // closed is the last. The empty check guards back() when no entry was ever made.
            if (!iccTags_.empty()) iccTags_.back()->setValue(content);
            break;
        case Path::AuthCode:
            authCode_ = content;
            break;
        case Path::AmountOnlineApproved:
            amountOnlineApproved_ = content;
            break;
        case Path::ReferralTelephoneNumber:
            voiceReferralTelephoneNumber_ = content;
            break;
        case Path::AcquirerResponseCode:
            acquirerResponseCode_ = content;
            break;
        case Path::AuthorisationEntity:
            authorisationEntity_ = CEXAuthorisationEntityParser::parse(content);
            break;
        case Path::Error:
            if (!errors_.empty()) errors_.back()->setMessage(content);
            break;
        case Path::LocalResult:
            resultCode_ = CEXResultCodeParser::parse(content);
            break;
        case Path::PaymentProviderError:
            paymentProviderErrorDescription_ = content;
            break;
        case Path::VureDuduReference:
            vureDuduReference_ = content;
            break;
        case Path::LocalDateTime:
            localDateTime_ = content;
            break;
        case Path::Utc:
            utc_ = content;
            break;
        case Path::Reference:
            userReference_ = content;
            break;
        case Path::ExtendedProperty:
            if (!extendedProperties_.empty()) extendedProperties_.back()->setValue(content);
            break;
        case Path::City:
            originatingIPAddressCity_ = content;
            break;
        case Path::Continent:
            originatingIPAddressContinent_ = content;
            break;
        case Path::Country:
            originatingIPAddressCountry_ = content;
            break;
        case Path::Region:
            originatingIPAddressRegion_ = content;
            break;
        case Path::ZipCode:
            originatingIPAddressZipCode_ = content;
            break;
        default:
            break;
    }
}

std::string CEXResponse::description() const {
    std::string out = "RESPONSE\n";
    // Copies the value straight into `out`, so passing a view of a temporary, as the value_or
    // calls below do, is fine: the temporary lives until the call ends.
    const auto line = [&](std::string_view label, std::string_view value) {
        out.append(label).append(": ").append(value).append("\n");
    };
    // Works on lists of pointers and joins each item's own description with ", "; an empty list
    // gives an empty string.
    const auto joined = [](const auto& items) {
        std::string text;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) text += ", ";
            text += items[i]->description();
        }
        return text;
    };
    line("Duplicate", duplicate_ ? "1" : "0");
    line("OriginatingIPAddressIsBlackListed", originatingIPAddressIsBlackListed_ ? "1" : "0");
    line("OriginatingIPAddressIsKnownProxy", originatingIPAddressIsKnownProxy_ ? "1" : "0");
    line("AddressResult", codeText(VerificationResultToString, addressResult_));
    line("AuthorisationEntity", codeText(AuthorisationEntityToString, authorisationEntity_));
    line("CscResult", codeText(VerificationResultToString, cscResult_));
    line("ResultCode", codeText(ResultCodeToString, resultCode_));
    line("ZipCodeResult", codeText(VerificationResultToString, zipCodeResult_));
    line("Encoding", codeText(XmlEncodingToString, encoding_));
    // A field that was never received prints the same as one received empty: the label with
    // nothing after it.
    line("AddressResponseData", addressResponseData_.value_or(""));
    line("AmountOnlineApproved", amountOnlineApproved_.value_or(""));
    line("AcquirerResponseCode", acquirerResponseCode_.value_or(""));
    line("AuthCode", authCode_.value_or(""));
    line("VureDuduReference", vureDuduReference_.value_or(""));
    // The stored-card reference and hash charge the card again without its number: keep them out of logs.
    line("CardHash", cardHash_ ? maskedText(*cardHash_) : std::string());
    line("CardReference", cardReference_ ? maskedText(*cardReference_) : std::string());
    line("CardScheme", cardScheme_.value_or(""));
    line("CardSchemeId", cardSchemeId_.value_or(""));
    line("CscResponseData", cscResponseData_.value_or(""));
    line("ExpiryDate", expiryDate_.value_or(""));
    line("ExpiryDateFormat", expiryDateFormat_.value_or(""));
    line("IccType", iccType_.value_or(""));
    line("IssueNumber", issueNumber_.value_or(""));
    line("LocalDateTime", localDateTime_.value_or(""));
    line("LocalDateTimeFormat", localDateTimeFormat_.value_or(""));
    line("OriginatingIPAddressCity", originatingIPAddressCity_.value_or(""));
    line("OriginatingIPAddressContinent", originatingIPAddressContinent_.value_or(""));
    line("OriginatingIPAddressContinentAlpha2", originatingIPAddressContinentAlpha2_.value_or(""));
    line("OriginatingIPAddressCountry", originatingIPAddressCountry_.value_or(""));
    line("OriginatingIPAddressCountryAlpha2", originatingIPAddressCountryAlpha2_.value_or(""));
    line("OriginatingIPAddressCountryCode", originatingIPAddressCountryCode_.value_or(""));
    line("OriginatingIPAddressRegion", originatingIPAddressRegion_.value_or(""));
    line("OriginatingIPAddressRegionCode", originatingIPAddressRegionCode_.value_or(""));
    line("OriginatingIPAddressZipCode", originatingIPAddressZipCode_.value_or(""));
    // The card number is masked as well, because this text is meant to be loggable. A new field
    // that identifies a card needs the same treatment.
    line("PAN", pan_ ? maskedText(*pan_) : std::string());
    line("ServerName", serverName_.value_or(""));
    line("ServerVersion", serverVersion_.value_or(""));
    line("StartDate", startDate_.value_or(""));
    line("StartDateFormat", startDateFormat_.value_or(""));
    line("UserReference", userReference_.value_or(""));
    line("Utc", utc_.value_or(""));
    line("UtcFormat", utcFormat_.value_or(""));
    line("VoiceReferralTelephoneNumber", voiceReferralTelephoneNumber_.value_or(""));
    line("ZipCodeResponseData", zipCodeResponseData_.value_or(""));
    line("PaymentProviderErrorCode", paymentProviderErrorCode_.value_or(""));
    line("PaymentProviderErrorDescription", paymentProviderErrorDescription_.value_or(""));
    // The pointer stays null until a CurrencyData element with attributes has been read, so it is
    // tested before use.
    line("CurrencyData", currencyData_ ? currencyData_->description() : std::string());
    line("Errors", joined(errors_));
    line("ExtendedProperties", joined(extendedProperties_));
    line("ICCTags", joined(iccTags_));
    return out;
}

}  // namespace vendamo
