/*
 * Feeds hand-written XML answers to CEXResponse and checks what its getters, error object and log
 * output then hold. Most tests follow one path: build a document, parse it into a fresh record,
 * then compare the fields. The later ones decode raw UTF-16 bytes without a parser, or give
 * documents that must be refused and check the reported error. Records are not reused between
 * cases, because a field keeps what was read into it even when the parse fails. Encoding is a
 * setting of the record and has to be chosen before the parse.
 */
#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "tillora/vureduduxml/cex_response.h"
#include "tillora/vureduduxml/cex_text_encoding.h"
#include "tillora/vureduduxml/vure_dudu_xml_errors.h"

using namespace vendamo;

namespace {

// One document that fills the fields checked below, with values that mostly differ so that two
// swapped getters show up. Some parts are there for their edge cases: the first ICCTag has no
// type, the second ExtendedProperty has no text, currencyCode has two digits, and the Unknown
// subtree must be passed over without an error.
const std::string kFullResponse =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<Response type=\"VureDuduXML\" version=\"1.5.0\">"
    "<Result duplicate=\"true\"><LocalResult>0</LocalResult><AuthCode>A1B2</AuthCode>"
    "<AmountOnlineApproved>900</AmountOnlineApproved><ReferralTelephoneNumber>0800</ReferralTelephoneNumber>"
    "<AcquirerResponseCode>00</AcquirerResponseCode><AuthorisationEntity>CardIssuer</AuthorisationEntity>"
    "<PaymentProviderError code=\"P7\">Provider said no</PaymentProviderError>"
    "<Errors><Error code=\"1005\">First</Error><Error code=\"2111\">Second</Error></Errors></Result>"
    "<CardDetails><CardReference>ref</CardReference><CardHash>hash</CardHash><PAN>476173******0119</PAN>"
    "<ExpiryDate format=\"yyMM\">2512</ExpiryDate><StartDate format=\"yyMM\">2001</StartDate>"
    "<IssueNumber>2</IssueNumber><CardScheme id=\"1\"><Description>Visa</Description></CardScheme>"
    "<ICC type=\"EMV\"><ICCTag tagid=\"0x9f02\">000000001000</ICCTag>"
    "<ICCTag tagid=\"0x5f20\" type=\"string\">A N OTHER</ICCTag></ICC>"
    "<AdditionalVerification><Address raw=\"2\">Matched</Address><CSC raw=\"M\">NotMatched</CSC>"
    "<Zip raw=\"Z\">PartialMatch</Zip></AdditionalVerification></CardDetails>"
    "<TransactionDetails><VureDuduReference>guid-1</VureDuduReference>"
    "<LocalDateTime format=\"yyyy-MM-dd\">2025-01-02</LocalDateTime><UTC format=\"HH:mm\">10:30</UTC>"
    "<Reference>my-ref</Reference>"
    "<CurrencyData currencyCode=\"36\" currencySymbol=\"$\" currencyAlpha=\"AUD\" currencyExponent=\"2\"/>"
    "<GeoIP IsBlackListed=\"true\" IsKnownProxy=\"false\"><City>Leeds</City>"
    "<Continent alpha2=\"EU\">Europe</Continent><Country alpha2=\"GB\" code=\"826\">United Kingdom</Country>"
    "<Region code=\"Y\">Yorkshire</Region><ZipCode>LS1</ZipCode></GeoIP>"
    "<ExtendedPropertyList><ExtendedProperty id=\"a\">1</ExtendedProperty>"
    "<ExtendedProperty id=\"b\"></ExtendedProperty></ExtendedPropertyList>"
    "<Unknown><Deep attr=\"x\">ignored</Deep></Unknown></TransactionDetails></Response>";

// Inserts the text unescaped, so callers can pass markup or invalid bytes as they are. It adds no
// XML declaration, which leaves callers free to put their own in front.
std::string withResult(const std::string& inner) {
    return "<Response type=\"VureDuduXML\" version=\"1.5.0\"><Result>" + inner + "</Result></Response>";
}

}  // namespace

TEST(ResponseParser, ReadsEveryField) {
    CEXResponse r;
    std::optional<vplatform::Error> error;
    // A failed parse ends the test here, since the field checks would only repeat the failure. The
    // description is evaluated only on failure, so the empty error of a good parse is not
    // dereferenced.
    ASSERT_TRUE(r.parseResponseXmlError(kFullResponse, &error)) << error->description();
    EXPECT_FALSE(error);
    EXPECT_EQ(r.serverName(), "VureDuduXML");
    EXPECT_EQ(r.serverVersion(), "1.5.0");
    EXPECT_TRUE(r.duplicate());
    EXPECT_EQ(r.resultCode(), CEXResultCodeCode0);
    EXPECT_EQ(r.authCode(), "A1B2");
    EXPECT_EQ(r.amountOnlineApproved(), "900");
    EXPECT_EQ(r.voiceReferralTelephoneNumber(), "0800");
    EXPECT_EQ(r.acquirerResponseCode(), "00");
    EXPECT_EQ(r.authorisationEntity(), CEXAuthorisationEntityCardIssuer);
    EXPECT_EQ(r.paymentProviderErrorCode(), "P7");
    EXPECT_EQ(r.paymentProviderErrorDescription(), "Provider said no");
    const auto errors = r.errors();
    // The size must be asserted before indexing: with a plain EXPECT a short list would be read
    // past its end.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]->code(), CEXErrorCodeCode1005);
    EXPECT_EQ(errors[0]->message(), "First");
    EXPECT_EQ(errors[1]->code(), CEXErrorCodeCode2111);
    EXPECT_EQ(errors[1]->message(), "Second");

    EXPECT_EQ(r.cardReference(), "ref");
    EXPECT_EQ(r.cardHash(), "hash");
    EXPECT_EQ(r.pan(), "476173******0119");
    EXPECT_EQ(r.expiryDate(), "2512");
    EXPECT_EQ(r.expiryDateFormat(), "yyMM");
    EXPECT_EQ(r.startDate(), "2001");
    EXPECT_EQ(r.startDateFormat(), "yyMM");
    EXPECT_EQ(r.issueNumber(), "2");
    EXPECT_EQ(r.cardScheme(), "Visa");
    EXPECT_EQ(r.cardSchemeId(), "1");
    EXPECT_EQ(r.iccType(), "EMV");
    const auto tags = r.iccTags();
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0]->tag(), "0x9f02");
    // This tag carries no type attribute, so the expected value is the default. The next tag names
    // its type as "string".
    EXPECT_EQ(tags[0]->type(), CEXIccTagValueTypeAsciiHex);
    EXPECT_EQ(tags[0]->value(), "000000001000");
    EXPECT_EQ(tags[1]->type(), CEXIccTagValueTypeString);
    EXPECT_EQ(r.addressResult(), CEXVerificationResultMatched);
    EXPECT_EQ(r.addressResponseData(), "2");
    EXPECT_EQ(r.cscResult(), CEXVerificationResultNotMatched);
    EXPECT_EQ(r.cscResponseData(), "M");
    EXPECT_EQ(r.zipCodeResult(), CEXVerificationResultPartialMatch);
    EXPECT_EQ(r.zipCodeResponseData(), "Z");

    EXPECT_EQ(r.vureDuduReference(), "guid-1");
    EXPECT_EQ(r.localDateTime(), "2025-01-02");
    EXPECT_EQ(r.localDateTimeFormat(), "yyyy-MM-dd");
    EXPECT_EQ(r.utc(), "10:30");
    EXPECT_EQ(r.utcFormat(), "HH:mm");
    EXPECT_EQ(r.userReference(), "my-ref");
    ASSERT_TRUE(r.currencyData());
    // The numeric code comes back with three digits: "36" in the document becomes "036".
    EXPECT_EQ(r.currencyData()->numericCode(), "036");
    EXPECT_EQ(r.currencyData()->symbol(), "$");
    EXPECT_EQ(r.currencyData()->charCode(), "AUD");
    EXPECT_EQ(r.currencyData()->exponent(), 2u);
    EXPECT_TRUE(r.originatingIPAddressIsBlackListed());
    EXPECT_FALSE(r.originatingIPAddressIsKnownProxy());
    EXPECT_EQ(r.originatingIPAddressCity(), "Leeds");
    EXPECT_EQ(r.originatingIPAddressContinent(), "Europe");
    EXPECT_EQ(r.originatingIPAddressContinentAlpha2(), "EU");
    EXPECT_EQ(r.originatingIPAddressCountry(), "United Kingdom");
    EXPECT_EQ(r.originatingIPAddressCountryAlpha2(), "GB");
    EXPECT_EQ(r.originatingIPAddressCountryCode(), "826");
    EXPECT_EQ(r.originatingIPAddressRegion(), "Yorkshire");
    EXPECT_EQ(r.originatingIPAddressRegionCode(), "Y");
    EXPECT_EQ(r.originatingIPAddressZipCode(), "LS1");
    const auto properties = r.extendedProperties();
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties[0]->name(), "a");
    EXPECT_EQ(properties[0]->value(), "1");
    // An element with an id but no text still makes a list entry, and its value is an empty
    // string.
    EXPECT_EQ(properties[1]->value(), "");

    const std::string dump = r.description();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(dump.rfind("RESPONSE\n", 0), 0u);
    // The mask has one star per character and hides the digits that were readable in the answer:
    // 16 characters give 16 stars, "hash" gives four and "ref" gives three.
    EXPECT_NE(dump.find("PAN: ****************\n"), std::string::npos) << dump;
    // The stored-card token and hash stand in for the card number: masked like it.
    EXPECT_NE(dump.find("\nCardHash: ****\nCardReference: ***\n"), std::string::npos) << dump;
    // List entries are printed as code:message and joined with a comma and a space, using the
    // codes as they appear in the document.
    EXPECT_NE(dump.find("Errors: 1005:First, 2111:Second\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ResultCode: 0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("IssueNumber: 2\n"), std::string::npos) << dump;
}

// Empty and unknown elements are valid input. Flags then read as false, while strings and currency
// data read as absent.
TEST(ResponseParser, FreshRecordAndAbsentValues) {
    CEXResponse r;
    EXPECT_EQ(r.encoding(), CEXXmlEncodingUtf8);
    // Before any parse the result code is Unset, which is distinct from the code for "0".
    EXPECT_EQ(r.resultCode(), CEXResultCodeUnset);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(r.parseResponseXmlError(
        "<Response><Result/><TransactionDetails><GeoIP/></TransactionDetails><Other/></Response>", &error));
    EXPECT_FALSE(r.duplicate());
    EXPECT_FALSE(r.originatingIPAddressIsBlackListed());
    EXPECT_FALSE(r.serverName());
    EXPECT_FALSE(r.currencyData());
    // The dump keeps the label of an absent field and leaves nothing after it, so the set of lines
    // does not depend on the answer.
    EXPECT_NE(r.description().find("AuthCode: \n"), std::string::npos);
}

TEST(ResponseParser, ResultCodesAndBooleanAttributes) {
    // The text "-1" gives the same value as a record that was never parsed, so the result code
    // alone can't tell those two apart.
    const std::pair<const char*, CEXResultCode> codes[] = {
        {"-1", CEXResultCodeUnset}, {"0", CEXResultCodeCode0},   {"1", CEXResultCodeCode1},
        {"2", CEXResultCodeCode2},  {"10", CEXResultCodeCode10}, {"99", CEXResultCodeCode99},
    };
    for (const auto& [text, code] : codes) {
        CEXResponse r;
        // The error argument is optional: callers that need only the return value pass null.
        ASSERT_TRUE(r.parseResponseXmlError(
            withResult(std::string("<LocalResult>") + text + "</LocalResult>"), nullptr));
        EXPECT_EQ(r.resultCode(), code) << text;
    }
    // These rows fit a loose reading of booleans: leading blanks are skipped, then the first
    // character decides. "Yes", "t" and the digit in "9x" give true and what follows them is
    // ignored, while "0", "no", "false" and an empty string give false. None of them fails the
    // parse.
    const std::pair<const char*, bool> flags[] = {{"Yes", true}, {"  t", true},   {"1", true},
                                                  {"9x", true},  {"0", false},    {"no", false},
                                                  {"", false},   {"false", false}};
    for (const auto& [text, value] : flags) {
        CEXResponse r;
        ASSERT_TRUE(r.parseResponseXmlError(
            std::string("<Response><Result duplicate=\"") + text + "\"/></Response>", nullptr));
        EXPECT_EQ(r.duplicate(), value) << text;
    }
}

// An Error or ICCTag element becomes a list entry only when it has attributes. One without them is
// no error, but its text still has an effect if an entry came before it.
TEST(ResponseParser, ListItemsNeedAttributes) {
    CEXResponse r;
    ASSERT_TRUE(r.parseResponseXmlError(
        withResult("<Errors><Error code=\"8003\">One</Error><Error>Two</Error></Errors>"), nullptr));
    const auto errors = r.errors();
    ASSERT_EQ(errors.size(), 1u);
    // The enumerator's numeric value is not the code in the document: "8003" compares equal to 48
    // here. Converting between the two by a cast would give wrong codes.
    EXPECT_EQ(errors[0]->code(), 48);
    EXPECT_EQ(errors[0]->message(), "Two");  // the attribute-less item's text lands on the previous one

    // With no earlier tag to receive the text, it is dropped, the list stays empty and the parse
    // succeeds.
    CEXResponse lone;
    ASSERT_TRUE(lone.parseResponseXmlError(
        "<Response><CardDetails><ICC><ICCTag>9f02</ICCTag></ICC></CardDetails></Response>", nullptr));
    EXPECT_TRUE(lone.iccTags().empty());
}

TEST(ResponseParser, DeclarationInOwnEncodingIsReplaced) {
    // Lower-case "utf-8" goes; "UTF-8" stays and still parses; a UTF-16 record reads UTF-16 bytes.
    for (const char* declaration :
         {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}) {
        CEXResponse r;
        ASSERT_TRUE(r.parseResponseXmlError(
            std::string(declaration) + withResult("<AuthCode>\xC3\xA9</AuthCode>"), nullptr));
        EXPECT_EQ(r.authCode(), "\xC3\xA9");
    }
    CEXResponse wide;
    // This must come before the parse. The input string is still UTF-8, although its declaration
    // says utf-16, and the getter returns UTF-8 as well. The two characters cover both UTF-16
    // lengths: the first takes one unit, the second a surrogate pair.
    wide.setEncoding(CEXXmlEncodingUtf16);
    ASSERT_TRUE(
        wide.parseResponseXmlError("<?xml version=\"1.0\" encoding=\"utf-16\"?>" +
                                       withResult("<AuthCode>\xE2\x82\xAC\xF0\x9F\x98\x80</AuthCode>"),
                                   nullptr));
    EXPECT_EQ(wide.authCode(), "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// A count is a whole number or nothing: one too large for 64 bits reads as 0, never as what is left
// after it wraps.
TEST(ResponseParser, CountsPastSixtyFourBitsReadAsZero) {
    // The third row lies 615 below the largest 64-bit value, 18446744073709551615, so an overflow
    // check that is too strict fails there. The row after it is the first value that no longer
    // fits. A plus sign is accepted, while a negative number or plain text reads as 0.
    const struct {
        const char* text;
        std::uint64_t exponent;
    } cases[] = {
        {"2", 2},
        {"+3", 3},
        {"18446744073709551000", 18446744073709551000u},
        {"18446744073709551616", 0},  // 2^64
        {"36893488147419103234", 0},  // 2^65 + 2: wraps to 2
        {"-1", 0},
        {"x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CEXResponse r;
        ASSERT_TRUE(r.parseResponseXmlError(
            "<Response><TransactionDetails><CurrencyData currencyCode=\"826\" currencyExponent=\"" +
                std::string(c.text) + "\"/></TransactionDetails></Response>",
            nullptr));
        // An unreadable exponent does not fail the parse or drop the currency data, so an exponent
        // of 0 can mean either a real zero or a bad value.
        ASSERT_TRUE(r.currencyData());
        EXPECT_EQ(r.currencyData()->exponent(), c.exponent);
    }
}

// UTF-16 units that do not make a character are each one replacement character; the text around them
// comes through, in the byte order the mark names.
TEST(ResponseText, Utf16UnitsThatMakeNoCharacterAreReplaced) {
    // U+FFFD, the replacement character, as UTF-8.
    const std::string bad = "\xEF\xBF\xBD";
    // The lengths are spelled out because the bytes contain zeros, and a string built from the
    // bare literal would stop at the first one. The literals are split because a hex escape takes
    // in all following hex digits, so an "A" straight after \xFE would become part of it. The pair
    // D83D DE00 decodes as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. With two high surrogates only
    // the first is replaced, since the second still pairs with the low one after it.
    const struct {
        const char* what;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a pair, little-endian",
         std::string("\xFF\xFE"
                     "A\0"
                     "\x3D\xD8\x00\xDE",
                     8),
         "A\xF0\x9F\x98\x80"},
        {"a pair, big-endian",
         std::string("\xFE\xFF\0A"
                     "\xD8\x3D\xDE\x00",
                     8),
         "A\xF0\x9F\x98\x80"},
        {"no mark is big-endian", std::string("\0A\0B", 4), "AB"},
        {"a lone high surrogate",
         std::string("\xFF\xFE\x3D\xD8"
                     "A\0",
                     6),
         bad + "A"},
        {"a high surrogate at the end",
         std::string("\xFF\xFE"
                     "A\0\x3D\xD8",
                     6),
         "A" + bad},
        {"a lone low surrogate",
         std::string("\xFF\xFE\x00\xDE"
                     "A\0",
                     6),
         bad + "A"},
        {"two high surrogates", std::string("\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE", 8), bad + "\xF0\x9F\x98\x80"},
        {"an odd byte at the end",
         std::string("\xFF\xFE"
                     "A\0"
                     "B",
                     5),
         "A" + bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected texts contain no byte order mark: it selects the order and is then dropped.
        EXPECT_EQ(CEXTextEncoding::decode(c.bytes, CEXNativeEncoding::Utf16), c.text);
    }
}

// Two kinds of refusal share one error shape. Either the XML parser rejects the document, as with
// broken markup, bytes that don't fit the encoding or an external entity, or the markup is fine
// but a value is not in a known set. Result codes are matched exactly, so " 0" is refused although
// boolean attributes skip leading blanks.
TEST(ResponseParser, MalformedAnswersGiveErrorsNeverExceptions) {
    struct Case {
        const char* name;
        std::string xml;
        CEXXmlEncoding encoding;
        bool xmlFault;  // the XML parser's own report rides along
    } cases[] = {
        {"not well formed", "<Response><Result></Response>", CEXXmlEncodingUtf8, true},
        {"empty", "", CEXXmlEncodingUtf8, true},
        {"text only", "approved", CEXXmlEncodingUtf8, true},
        {"bad bytes", withResult("<AuthCode>\xFF\xFE</AuthCode>"), CEXXmlEncodingUtf8, true},
        {"non-ASCII in ASCII", withResult("<AuthCode>\xC3\xA9</AuthCode>"), CEXXmlEncodingUsAscii, true},
        {"external entity",
         "<!DOCTYPE Response [<!ENTITY x SYSTEM "
         "\"file:///etc/passwd\">]><Response><Result>&x;</Result></Response>",
         CEXXmlEncodingUtf8, true},
        {"padded result code", withResult("<LocalResult> 0</LocalResult>"), CEXXmlEncodingUtf8, false},
        {"unknown result code", withResult("<LocalResult>3</LocalResult>"), CEXXmlEncodingUtf8, false},
        {"error without code", withResult("<Errors><Error severity=\"1\">x</Error></Errors>"),
         CEXXmlEncodingUtf8, false},
        {"unknown error code", withResult("<Errors><Error code=\"9999\">x</Error></Errors>"),
         CEXXmlEncodingUtf8, false},
        {"unknown entity", withResult("<AuthorisationEntity>Bank</AuthorisationEntity>"), CEXXmlEncodingUtf8,
         false},
        {"unknown ICC value type",
         "<Response><CardDetails><ICC><ICCTag tagid=\"0x5a\" "
         "type=\"binary\">41</ICCTag></ICC></CardDetails></Response>",
         CEXXmlEncodingUtf8, false},
        {"unknown verification",
         "<Response><CardDetails><AdditionalVerification><CSC>Maybe</CSC></AdditionalVerification></"
         "CardDetails></Response>",
         CEXXmlEncodingUtf8, false},
    };
    for (const auto& c : cases) {
        // Created inside the loop and before the parse, so that the check at the end looks at what
        // this row logged.
        vplatform::LogCapture log;
        CEXResponse r;
        r.setEncoding(c.encoding);
        std::optional<vplatform::Error> error;
        // Starts as true so that an exception, which would skip the assignment, also fails the
        // check that the parse was refused.
        bool parsed = true;
        EXPECT_NO_THROW(parsed = r.parseResponseXmlError(c.xml, &error)) << c.name;
        EXPECT_FALSE(parsed) << c.name;
        // The lines below dereference the error, so a missing one has to stop the test here.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain, "VureDuduXmlErrorDomain") << c.name;
        EXPECT_EQ(error->code, 2) << c.name;
        EXPECT_EQ(error->localizedDescription, "XML Parsing Error") << c.name;
        // Checked in both directions: the key must be present when the XML parser complained and
        // absent when only a value was refused. Domain, code and text are the same for both kinds,
        // so this key is what separates them.
        EXPECT_EQ(error->userInfo.contains(std::string(VureDuduXmlUnderlyingErrorKey)), c.xmlFault) << c.name;
        EXPECT_TRUE(log.contains("ERROR: ")) << c.name;
    }
}

// Fields are stored as the document is read, and a failure doesn't roll them back. Here AuthCode
// is stored, LocalResult 7 is refused, and AcquirerResponseCode is never reached. Callers must
// therefore look at the return value before they rely on a field.
TEST(ResponseParser, FieldsReadBeforeAFailureStay) {
    vplatform::LogCapture log;
    CEXResponse r;
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(
        r.parseResponseXmlError(withResult("<AuthCode>OK1</AuthCode><LocalResult>7</"
                                           "LocalResult><AcquirerResponseCode>05</AcquirerResponseCode>"),
                                &error));
    EXPECT_EQ(r.authCode(), "OK1");
    EXPECT_FALSE(r.acquirerResponseCode());  // nothing after the refused value is taken
    ASSERT_TRUE(error);
    // The empty default turns a missing key into a failed comparison.
    EXPECT_EQ(error->userInfo.value(std::string(VureDuduXmlErrorMessageKey), std::string()),
              "XML Parsing Error");
    // The refused value is named in the log, while the message in the error stays general.
    EXPECT_TRUE(log.contains("Unknown code: 7"));
}
