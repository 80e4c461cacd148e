/*
 * Pins the XML document generated from a request and the text dump made from the same request. The
 * tests start from one small valid card authorisation, change what they need through setters, and
 * compare either the whole document or chosen fragments. The document side fixes element order,
 * attributes, numbering, escaping and which card element is written. The dump side fixes labels
 * and their order, and shows that secrets become stars there while the document still carries the
 * real values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tillora/vureduduxml/cex_request.h"

using namespace vendamo;

namespace {

constexpr const char* kTrack2 = ";4111111111111111=25121010000000000000?";

// Carries track 2 from the start, so a case about another card source has to clear it or show
// which source wins. Each call makes a new request, so changes do not leak between cases.
std::shared_ptr<CEXRequest> authRequest() {
    auto r = std::make_shared<CEXRequest>();
    r->setAmount("1000");
    r->setTrack2(kTrack2);
    r->setTerminalId("12345678");
    r->setTransactionKey("TK-secret");
    r->setSoftwareName("Till");
    r->setSoftwareVersion("2.0");
    return r;
}

// Generation does not depend on validation: several cases here produce documents from requests
// that validate would refuse, such as one holding both track 2 and a PAN.
std::string requestDocument(const CEXRequest& r) {
    CEXXmlWriter writer(CEXXmlEncodingUtf8);
    return r.generateRequestXml(writer);
}

bool has(const std::string& doc, const std::string& part) { return doc.find(part) != std::string::npos; }

// The Component element comes from the generator, not from a setter called in authRequest. If its
// name or version changes, both this text and the full text in the rich request test need the same
// change.
const std::string kTerminal =
    "<TerminalDetails><TerminalID>12345678</TerminalID><TransactionKey>TK-secret</TransactionKey>"
    "<Software version='2.0'>Till</Software><Component version='1.6.0.0'>VureDuduXML-Cpp-Linux</Component>"
    "</TerminalDetails>";

}  // namespace

TEST(RequestDocument, AuthWithTrack2IsOneExactLine) {
    const auto r = authRequest();
    // validate returns an error or nothing, so false means the request was accepted.
    EXPECT_FALSE(r->validate());
    EXPECT_EQ(
        requestDocument(*r),
        "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>"
        "<Request type='VureDuduXML' version='1.5.0'><TransactionDetails><MessageType>Auth</MessageType>"
        "<Amount>1000</Amount></TransactionDetails>" +
            kTerminal + "<CardDetails><CAT><Track2>" + kTrack2 + "</Track2></CAT></CardDetails></Request>");
}

// The setters run in a different order from the elements below, so the expected text shows that
// the generator, not the caller, decides the order. The whole line is compared, which also fixes
// the order of attributes.
TEST(RequestDocument, ElementOrderOfARichRequest) {
    auto r = authRequest();
    // With track 2 gone, the PAN set further down becomes the card source and is written as a
    // Manual element.
    r->setTrack2(std::nullopt);
    r->setRequestType(CEXRequestTypeConf);
    r->setAllowMultipleConfirms(false);
    r->setAutoConfirm(true);
    r->setSubType("S");
    r->setUserReference("ref-1");
    r->setVureDuduReference("G");
    r->setAmountUnit(CEXAmountUnitMajor);
    r->setAmountType(CEXAmountTypeEstimate);
    r->setAmountTip("1.50");
    r->setAmountOther("2");
    r->setCurrencyCode("826");
    // The void reason is written although the type is Conf; the generator does not tie this
    // element to Void requests.
    r->setVoidReason(CEXVoidReasonCode01);
    // The ampersand in the value has to appear as &amp; in the document.
    r->addExtendedProperty(std::make_shared<CEXExtendedProperty>("k", "v&w"));
    // The two absent arguments leave no trace in the Product element, neither an empty tag nor an
    // attribute. The product's id is its place in the list, starting at 1.
    r->addProduct(std::make_shared<CEXProduct>("9.99", CEXAmountUnitMajor, "c", std::nullopt, "826", "d", "n",
                                               "1", CEXProductRiskLow, std::nullopt));
    r->setDeliveryName(std::make_shared<CEXName>("Mr", std::nullopt, std::nullopt, "Smith"));
    // Point of interaction values become attributes of one self-closed element. The absent third
    // argument gives no attribute, and the serial number is written before the firmware version
    // although it is passed last.
    r->setPointOfInteraction(std::make_shared<CEXPointOfInteraction>("M", "X1", std::nullopt, "3", "SN"));
    // Inside DCC the currency code comes before the amount, the reverse of the order in the
    // surrounding transaction details.
    auto dcc = std::make_shared<CEXDcc>();
    dcc->setAmount("1271");
    dcc->setCurrencyCode("978");
    dcc->setExchangeRate("1.2716");
    dcc->setMarginRate("3");
    dcc->setAmountTip("190");
    dcc->setCommissionAmount("5");
    dcc->setCommissionAmountUnit(CEXAmountUnitMajor);
    r->setCexDcc(dcc);
    r->setPan("4111111111111111");
    // No layout is set for this date, yet the document carries format='yyMM', so that is the
    // default. The Base64 and Ascii formats of IAV and XID likewise appear without being set.
    r->setExpiryDate("2512");
    r->setIssueNumber("1");
    r->setCsc("123");
    r->setZipCode("LS1");
    r->setThreeDSecureCardHolderEnrolled(CEXThreeDSecureCardHolderEnrolledYes);
    r->setThreeDSecureTransactionStatus(CEXThreeDSecureTransactionStatusSuccessful);
    r->setThreeDSecureECI("05");
    r->setThreeDSecureIAV("AAEC");
    r->setThreeDSecureIAVAlgorithm("2");
    r->setThreeDSecureXID("xid");

    EXPECT_EQ(
        requestDocument(*r),
        "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><Request type='VureDuduXML' version='1.5.0'>"
        "<TransactionDetails><MessageType autoconfirm='true' allowMultipleConfirm='false' subtype='S'>Conf"
        "</MessageType><Reference>ref-1</Reference>"
        "<Delivery><Contact><Name><Title>Mr</Title><LastName>Smith</LastName></Name></Contact></Delivery>"
        "<ExtendedPropertyList><ExtendedProperty id='k'>v&amp;w</ExtendedProperty></ExtendedPropertyList>"
        "<ProductList><Product id='1'><Amount unit='major'>9.99</Amount><Category>c</Category>"
        "<Description>d</Description><CurrencyCode>826</CurrencyCode><Name>n</Name><Quantity>1</Quantity>"
        "<Risk>Low</Risk></Product></ProductList>"
        "<VureDuduReference>G</VureDuduReference>"
        "<Amount unit='major' type='Estimate' other='2' "
        "tip='1.50'>1000</Amount><CurrencyCode>826</CurrencyCode>"
        "<DCC><CurrencyCode>978</CurrencyCode><Amount "
        "tip='190'>1271</Amount><ExchangeRate>1.2716</ExchangeRate>"
        "<MarginRate>3</MarginRate><CommissionAmount unit='major'>5</CommissionAmount></DCC>"
        "<CEXVoidReason>01</CEXVoidReason></TransactionDetails>"
        "<TerminalDetails><TerminalID>12345678</TerminalID><TransactionKey>TK-secret</TransactionKey>"
        "<Software version='2.0'>Till</Software><POI make='M' model='X1' serialNumber='SN' "
        "firmwareVersion='3'/>"
        "<Component version='1.6.0.0'>VureDuduXML-Cpp-Linux</Component></TerminalDetails>"
        "<CardDetails><Manual type='cnp'><PAN>4111111111111111</PAN><ExpiryDate "
        "format='yyMM'>2512</ExpiryDate>"
        "<IssueNumber>1</IssueNumber></Manual><AdditionalVerification><CSC>123</CSC><ZipCode>LS1</ZipCode>"
        "</AdditionalVerification><ThreeDSecure><CardHolderEnrolled>Yes</CardHolderEnrolled><ECI>05</ECI>"
        "<IAV algorithm='2' format='Base64'>AAEC</IAV><TransactionStatus>Successful</TransactionStatus>"
        "<XID format='Ascii'>xid</XID></ThreeDSecure></CardDetails></Request>");
}

// At most one card source reaches the document: ICC tags win over track 2, and track 2 wins over a
// PAN. Test and Event requests write no card details even though track 2 is set.
TEST(RequestDocument, CardDetailsOnlyForCardTypesAndOneCardElement) {
    // Several setups capture this tag by reference, so it has to stay alive until the case loop
    // ends.
    const auto tag = CEXIccTag::iccTagWithTagValue("0x9f02", "000000001000");
    struct Case {
        const char* name;
        std::function<void(CEXRequest&)> setup;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"cash auth",
         [](CEXRequest& r) {
             r.setTrack2(std::nullopt);
             // A cash authorisation without a card source leaves the CardDetails element out
             // altogether instead of writing it empty.
             r.setSubType("Cash");
         },
         {},
         {"<CardDetails>"}},
        {"conf with ICC only",
         [&](CEXRequest& r) {
             r.setTrack2(std::nullopt);
             r.setRequestType(CEXRequestTypeConf);
             r.addIccTag(tag);
             // The flag adds an attribute ahead of type. The EMV type itself is never set in these
             // cases, so it is the default.
             r.setContactless(true);
         },
         {"<CardDetails><ICC contactless='true' type='EMV'><ICCTag "
          "tagid='0x9f02'>000000001000</ICCTag></ICC>"},
         {"<CAT"}},
        {"test never", [](CEXRequest& r) { r.setRequestType(CEXRequestTypeTest); }, {}, {"<CardDetails>"}},
        {"event never", [](CEXRequest& r) { r.setRequestType(CEXRequestTypeEvent); }, {}, {"<CardDetails>"}},
        {"ICC wins over track 2",
         [&](CEXRequest& r) { r.addIccTag(tag); },
         {"<ICC type='EMV'>"},
         {"<CAT", "<Track2>"}},
        {"track 2 wins over PAN",
         [](CEXRequest& r) {
             r.setPan("4111111111111111");
             // The fallback flag is written on the CAT element that holds the track, not as an
             // element of its own.
             r.setIccFallback(true);
         },
         {"<CAT fallback='true'><Track2>"},
         {"<Manual", "<PAN>"}},
        {"string ICC value",
         [&](CEXRequest& r) {
             // A tag given the string type gets a type attribute and its text is escaped; a tag
             // made without a type gets no such attribute.
             r.addIccTag(CEXIccTag::iccTagWithTagTypeValue("0x5f20", CEXIccTagValueTypeString, "A&B"));
         },
         {"<ICCTag tagid='0x5f20' type='string'>A&amp;B</ICCTag>"},
         {}},
        {"stored card",
         [](CEXRequest& r) {
             r.setTrack2(std::nullopt);
             r.setCardReference("R");
             r.setCardHash("H");
             // Clearing the layout removes the format attribute, so the expiry is written bare
             // instead of with the default yyMM.
             r.setExpiryDateFormat(std::nullopt);
             r.setExpiryDate("1225");
         },
         {"<Manual "
          "type='cnp'><CardReference>R</CardReference><CardHash>H</CardHash><ExpiryDate>1225</ExpiryDate>"},
         {}},
    };
    // The setup changes the request before it is written, and the whole document is printed on a
    // mismatch because the fragments alone would not show what was written.
    for (auto& c : cases) {
        auto r = authRequest();
        c.setup(*r);
        const std::string doc = requestDocument(*r);
        for (const auto& part : c.present) EXPECT_TRUE(has(doc, part)) << c.name << ": " << doc;
        for (const auto& part : c.absent) EXPECT_FALSE(has(doc, part)) << c.name << ": " << doc;
    }
}

TEST(RequestDocument, ListsAndEmptyRecords) {
    auto r = authRequest();
    // The vector is built explicitly, so this is a list that is present but has no entries, and it
    // still yields an empty ProductList element.
    r->setProducts(std::vector<std::shared_ptr<CEXProduct>>{});
    r->setExtendedProperties({});
    // An address without content is treated differently by place: under the card details it gives
    // a bare Address element with its format, while the delivery block leaves it out.
    r->setCardHolderAddress(std::make_shared<CEXAddress>());
    r->setDeliveryAddress(std::make_shared<CEXAddress>());
    r->addCardHolderEmailAddress(std::make_shared<CEXEmailAddress>("a@b.com", CEXEmailAddressTypeHome));
    // An unset type is not dropped but written as -1. The ids 1 and 2 come from the position in
    // the list.
    r->addCardHolderEmailAddress(std::make_shared<CEXEmailAddress>("c@d.com", CEXEmailAddressTypeUnset));
    for (const char* n : {"1", "2", "3"})
        r->addDeliveryPhoneNumber(std::make_shared<CEXPhoneNumber>(n, CEXPhoneNumberTypeWork));
    // Recipients and lines are numbered separately, each from 1, and the absent state leaves no
    // element between the city and the postcode.
    r->setInvoiceAddress(CEXAddress::initWithRecipients(
        std::vector<std::string>{"R1", "R2"}, std::vector<std::string>{"L1"}, "C", std::nullopt, "Z", "GB"));
    const std::string doc = requestDocument(*r);
    EXPECT_TRUE(has(doc, "<ProductList/>"));
    EXPECT_FALSE(has(doc, "ExtendedPropertyList"));
    EXPECT_TRUE(has(
        doc,
        "</CAT><Address format='standard'/><Contact><EmailAddressList>"
        "<EmailAddress id='1' type='Home'>a@b.com</EmailAddress>"
        "<EmailAddress id='2' type='-1'>c@d.com</EmailAddress></EmailAddressList></Contact></CardDetails>"))
        << doc;
    EXPECT_TRUE(
        has(doc,
            "<Delivery><Contact><PhoneNumberList><PhoneNumber id='1' type='Work'>1</PhoneNumber>"
            "<PhoneNumber id='2' type='Work'>2</PhoneNumber><PhoneNumber id='3' type='Work'>3</PhoneNumber>"
            "</PhoneNumberList></Contact></Delivery>"))
        << doc;
    EXPECT_TRUE(has(
        doc,
        "<Invoice><Address format='standard'><Recipient id='1'>R1</Recipient><Recipient id='2'>R2</Recipient>"
        "<Line id='1'>L1</Line><City>C</City><ZipCode>Z</ZipCode><Country>GB</Country></Address></Invoice>"))
        << doc;
}

TEST(RequestDocument, CodedElementsAndRecurringBlock) {
    auto vrn = authRequest();
    // The referral result is left unset on purpose: this type writes it as -1 instead of leaving
    // the element out.
    vrn->setRequestType(CEXRequestTypeVoiceReferralNotification);
    vrn->setAuthCode("AB12");
    EXPECT_TRUE(has(requestDocument(*vrn),
                    "<CEXVoiceReferralResult>-1</CEXVoiceReferralResult><AuthCode>AB12</AuthCode>"));

    auto auth = authRequest();
    auth->setAuthCode("AB12");  // only some types carry it
    EXPECT_FALSE(has(requestDocument(*auth), "AuthCode"));

    auto rec = authRequest();
    rec->setRequestType(CEXRequestTypeRecurring);
    rec->setRecurringRegularAmount("500");
    rec->setRecurringRegularFrequency(CEXFrequencyMonthly);
    rec->setRecurringRegularMaximumPayments(12);
    rec->setRecurringRegularStartDate("010125");
    rec->setRecurringRegularStartDateFormat("ddMMyy");
    rec->setRecurringInitialAmount("100");
    // Recurring amounts write their unit with a capital letter, unlike the lower-case major on
    // other amounts. The regular amount's unit is never set, yet it is written as Minor, while a
    // plain Amount without a unit has no such attribute.
    rec->setRecurringInitialAmountUnit(CEXAmountUnitMajor);
    rec->setRecurringFinalDate("311225");  // without its layout: the Final block holds no Date
    // The layout ddMMyy HHmmss in the expected text is the default, since only the value is set
    // here.
    rec->setOfflineDateTime("010125 101500");
    EXPECT_TRUE(
        has(requestDocument(*rec),
            "<MessageType>Recurring</MessageType><OfflineDateTime format='ddMMyy HHmmss'>010125 101500"
            "</OfflineDateTime><Recurring><Initial><Amount unit='Major'>100</Amount></Initial><Regular>"
            "<Amount unit='Minor'>500</Amount><CEXFrequency rounding='Down'>Monthly</CEXFrequency>"
            "<MaximumPayments>12</MaximumPayments><StartDate format='ddMMyy'>010125</StartDate></Regular>"
            "<Final/></Recurring>"))
        << requestDocument(*rec);
    // The Recurring block depends on its values or type; a plain authorisation has none of it.
    EXPECT_FALSE(has(requestDocument(*authRequest()), "<Recurring"));
}

TEST(RequestDescription, MasksSecretsAndListsLabelsInOrder) {
    auto r = authRequest();
    r->setPan("4111111111111111");
    r->setCsc("123");
    r->setTrack1("%B4111111111111111^DOE/J^2512?");
    r->setCardReference("c0ffee00-1111-2222-3333-444455556666");
    r->setCardHash("hashOfTheStoredCard+28chars=");
    // Masking inside the ICC list goes by tag: the value of 0x5a becomes stars, while the amount
    // in 0x9f02 stays readable.
    r->addIccTag(CEXIccTag::iccTagWithTagValue("0x5a", "4111111111111111"));
    r->addIccTag(CEXIccTag::iccTagWithTagValue("0x9f02", "000000001000"));
    r->addCardHolderEmailAddress(std::make_shared<CEXEmailAddress>("a@b.com", CEXEmailAddressTypeHome));
    const std::string dump = r->description();

    // Searches the entire dump for pieces of each secret, so a leak on a line other than the
    // secret's own is found too.
    for (const char* secret : {"TK-secret", "4111111111111111", ";4111", "DOE/J", "c0ffee00", "hashOfThe"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " leaked:\n" << dump;
    }
    // Searching backwards from position 0 tests only whether the dump starts with the heading.
    EXPECT_EQ(dump.rfind("REQUEST: \n", 0), 0u) << dump;
    // The number of stars equals the length of the secret: nine for TK-secret, and below 36 for
    // the card reference and 28 for the hash. The line breaks on both sides make the match cover a
    // whole line.
    EXPECT_NE(dump.find("\nTransactionKey: *********\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nPAN: ****************\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nCSC: ***\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nCardReference: " + std::string(36, '*') + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nCardHash: " + std::string(28, '*') + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nTrack2: " + std::string(std::string(kTrack2).size(), '*') + "\n"),
              std::string::npos);
    EXPECT_NE(dump.find("\nICCTags: 0x5a:****************, 0x9f02:000000001000\n"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\nCardHolderEmailAddresses: a@b.com:Home\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nRequestType: Auth\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nUserReference:\n"), std::string::npos) << dump;  // absent: label alone
    // An absent field still prints its label, so this shows that AmountTip has no line in the dump
    // at all, not merely that it is unset.
    EXPECT_EQ(dump.find("AmountTip"), std::string::npos);

    // One line per label after the heading, in alphabetical order.
    std::vector<std::string> labels;
    // Starts after the first line break so the heading is not taken for a label. The loop takes
    // only lines closed by a line break.
    std::size_t start = dump.find('\n') + 1;
    for (std::size_t end; (end = dump.find('\n', start)) != std::string::npos; start = end + 1) {
        labels.push_back(dump.substr(start, dump.find(':', start) - start));
    }
    // The order ignores letter case. By plain character codes CSC would come before CardHash,
    // because capitals sort ahead of small letters; in lower case cardhash comes first.
    auto lower = labels;
    for (auto& l : lower)
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(std::is_sorted(lower.begin(), lower.end()));
    // An empty list also counts as sorted, so this lower bound keeps a dump that lost its lines
    // from passing.
    EXPECT_GT(labels.size(), 70u);
}

// Every track the request carries, on its own line or inside an ICC tag, is a run of stars of its
// length in the dump, while the document for the gateway carries it as it is.
TEST(RequestDescription, MasksEveryTrack) {
    using Set = void (CEXRequest::*)(OptionalText);
    // put stores the value by whichever route the row tests, a track setter or an ICC tag; the
    // checks afterwards are the same for both.
    struct Case {
        const char* name;
        std::function<void(CEXRequest&, const std::string&)> put;
        std::string value;
        std::string line;  // the dump line before the stars
    };
    // Turns a pointer to a setter into a callable that stores the value on a given request, so a
    // row only has to name the member function.
    auto field = [](Set set) { return [set](CEXRequest& r, const std::string& v) { (r.*set)(v); }; };
    auto iccTag = [](const char* tag) {
        return [tag](CEXRequest& r, const std::string& v) {
            r.addIccTag(CEXIccTag::iccTagWithTagValue(tag, v));
        };
    };
    // Tag ids appear in both letter cases, as in 0x9f1f and 0x9F20: masking has to recognise
    // either, and the dump prints the id as it was given.
    const Case cases[] = {
        {"Track1", field(&CEXRequest::setTrack1), "%B5413330089010434^HOLDER/CARD^2512101?", "\nTrack1: "},
        {"Track2", field(&CEXRequest::setTrack2), ";5413330089010434=2512101?", "\nTrack2: "},
        {"Track3", field(&CEXRequest::setTrack3), ";015413330089010434=724724100000?", "\nTrack3: "},
        {"ICC track 1 data (56)", iccTag("0x56"), "42353431333333303038393031303433345E", "\nICCTags: 0x56:"},
        {"ICC track 2 equivalent (57)", iccTag("0x57"), "5413330089010434D25121010000", "\nICCTags: 0x57:"},
        {"ICC track 1 discretionary (9F1F)", iccTag("0x9f1f"), "3030303030303030", "\nICCTags: 0x9f1f:"},
        {"ICC track 2 discretionary (9F20)", iccTag("0x9F20"), "0000000000000123", "\nICCTags: 0x9F20:"},
        {"ICC contactless track 2 (9F6B)", iccTag("0x9f6b"), "5413330089010434D2512", "\nICCTags: 0x9f6b:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = authRequest();
        c.put(*r, c.value);
        const std::string dump = r->description();
        // Looks for the first and last twelve characters, so a mask that leaves either end
        // readable fails. Values need at least twelve characters, or the unsigned subtraction on
        // the next line would wrap; the shortest here has sixteen.
        EXPECT_EQ(dump.find(c.value.substr(0, 12)), std::string::npos) << dump;
        EXPECT_EQ(dump.find(c.value.substr(c.value.size() - 12)), std::string::npos) << dump;
        // The line break after the stars makes the length exact, so one star too many or too few
        // fails.
        EXPECT_NE(dump.find(c.line + std::string(c.value.size(), '*') + "\n"), std::string::npos) << dump;
        EXPECT_TRUE(has(requestDocument(*r), c.value)) << "the gateway gets the track itself";
    }
}
