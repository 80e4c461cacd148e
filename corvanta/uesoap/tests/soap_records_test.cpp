#include <gtest/gtest.h>

#include <string>

#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_uesoap_object.h"
#include "corvanta/uesoap/corvanta_uesoap_records.h"

namespace vendamo {
namespace {

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ns1=\"urn:pavora\"><SOAP-ENV:Body>"
           "<ns1:runTransactionResponse><ns1:runTransactionReturn>" +
           inner +
           "</ns1:runTransactionReturn></ns1:runTransactionResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

TEST(CorvantaSoapObjectTest, HtmlEntityDecode) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"&amp;&apos;&quot;&lt;&gt;", "&'\"<>"},
        {"&#65;&#x41;", "AA"},
        {"&#65 and &#x41", "A and A"},
        {"&#abc;", "&#abc;"},
        {"&#xZZ; tail", "&#xZZ; tail"},
        {"Smith & Sons", "Smith & Sons"},
        {"&AMP; &Lt;", "&AMP; &Lt;"},
        {"&#233;", "\xC3\xA9"},
        {"&#0; &#xD800; &#1114112;", "&#0; &#xD800; &#1114112;"},  // no character: kept as written
        {"no reference", "no reference"},
        {"&", "&"},
        {"&#", "&#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CorvantaUesoapObject::htmlEntityDecode(c.in), c.out);
    }
}

TEST(CorvantaSoapObjectTest, ParseTagFindsTheFirstElementByLocalName) {
    const CorvantaUesoapObject o;
    const std::string xml = envelope(
        "<RefNum>42</RefNum><RefNum>43</RefNum><ns1:Error>A &amp; B</ns1:Error>"
        "<Outer>x<Inner>y</Inner>z</Outer>");
    EXPECT_EQ(o.parseTagXmlData("RefNum", xml), "42");
    EXPECT_EQ(o.parseTagXmlData("Error", xml), "A & B");
    EXPECT_EQ(o.parseTagXmlData("ns1:Error", xml), "A & B");
    EXPECT_EQ(o.parseTagXmlData("Outer", xml), "xyz");
    EXPECT_EQ(o.parseTagXmlData("Missing", xml), "");
    EXPECT_EQ(o.parseTagXmlData("RefNum", "not xml at all <RefNum>"), "");
    EXPECT_EQ(o.xmlEntities(std::nullopt), "");
    EXPECT_EQ(o.xmlEntities(std::string("a&b")), "a&b");
}

TEST(CorvantaSoapObjectTest, DeeplyNestedReplyIsReadInOnePass) {
    // Ten thousand nested elements of distinct names: the outer ones collect the text, the reader
    // does not rescan the open elements for every event.
    std::string xml;
    const int depth = 10000;
    for (int i = 0; i < depth; ++i) xml += "<a" + std::to_string(i) + ">";
    xml += "x";
    for (int i = depth - 1; i >= 0; --i) xml += "</a" + std::to_string(i) + ">";
    const CorvantaUesoapObject o;
    EXPECT_EQ(o.parseTagXmlData("a0", xml), "x");
    EXPECT_EQ(o.parseTagXmlData("a63", xml), "x");
    EXPECT_EQ(o.parseTagXmlData("a9999", xml), "") << "deeper than the collectors reach";
}

TEST(CorvantaSoapObjectTest, TransactionResponseFromXml) {
    const auto r = CorvantaTransactionResponse::initWithXML(envelope(
        "<RefNum>3100001</RefNum><BatchNum>12ab</BatchNum><BatchRefNum>x9</BatchRefNum><Result>Approved</"
        "Result>"
        "<ResultCode>A</ResultCode><AuthCode>A12</AuthCode><ErrorCode>0</ErrorCode><CustNum> -7</CustNum>"
        "<isDuplicate>yes</isDuplicate><ConvertedAmount>$12.50</ConvertedAmount><ConversionRate>1.2</"
        "ConversionRate>"
        "<Status>Approved</Status><AuthAmount>12.50</AuthAmount><RemainingBalance>3.00</RemainingBalance>"
        "<iccData>{}</iccData><procrefnum>P9</procrefnum><isSignatureRequire>true</isSignatureRequire>"));
    EXPECT_EQ(r->RefNum, "3100001");
    EXPECT_EQ(r->BatchNum, 12);
    EXPECT_EQ(r->BatchRefNum, 0);
    EXPECT_EQ(r->Result, "Approved");
    EXPECT_EQ(r->ResultCode, "A");
    EXPECT_EQ(r->AuthCode, "A12");
    EXPECT_EQ(r->ErrorCode, "0");
    EXPECT_EQ(r->CustNum, -7);
    EXPECT_FALSE(r->isDuplicate) << "only the exact text Yes sets the flag";
    EXPECT_EQ(*r->ConvertedAmount, CorvantaCurrencyAmount(1250, 2));
    EXPECT_EQ(*r->ConversionRate, CorvantaCurrencyAmount(12, 1));
    EXPECT_EQ(r->Status, "Approved");
    EXPECT_EQ(r->authAmount, "12.50");
    EXPECT_EQ(r->RemainBalance, "3.00");
    EXPECT_EQ(r->iccData, "{}");
    EXPECT_EQ(r->procRefNum, "P9");
    EXPECT_FALSE(r->isSignatureRequire);
    EXPECT_EQ(r->Error, "") << "a missing tag gives the empty text";
    EXPECT_FALSE(r->maskedCardNum.has_value());

    const CorvantaTransactionResponse fresh;
    EXPECT_FALSE(fresh.Status.has_value());
    EXPECT_EQ(fresh.BatchNum, 0);
}

TEST(CorvantaSoapObjectTest, SoapRecordsReadTheirTags) {
    struct TypeCase {
        const char* read;
        const char* kept;
    };
    for (const auto& c : {TypeCase{"Auth Only", "A"}, TypeCase{"Sale", "S"}, TypeCase{"Credit", "Credit"}}) {
        SCOPED_TRACE(c.read);
        const auto t = CorvantaUesoapTransactionObject::initWithXML(
            envelope(std::string("<TransactionType>") + c.read + "</TransactionType><User>clerk</User>"));
        EXPECT_EQ(t->TransactionType, c.kept);
        EXPECT_EQ(t->User, "clerk");
    }

    const auto receipt = CorvantaUesoapReceipt::initWithXML(
        envelope("<ReceiptRefNum>9</ReceiptRefNum><RefNum>77</RefNum><Name>PointOfSale</"
                 "Name><TemplateText>T</TemplateText>"));
    EXPECT_EQ(receipt->ReceiptRefNum, 77);
    EXPECT_EQ(receipt->Name, "PointOfSale");
    EXPECT_EQ(receipt->TemplateText, "T");

    const auto report = CorvantaUesoapGetReportResponse::initWithXML(
        envelope("<GetReportReturn>wrong</GetReportReturn><getReportReturn>csv</getReportReturn>"));
    EXPECT_EQ(report->GetReportReturn, "csv");

    const auto soap = CorvantaUesoapTransactionResponse::initWithXML(
        envelope("<RefNum>12x</RefNum><cashback>1.00</cashback><AuthAmount>5.5</AuthAmount><isDuplicate>Yes</"
                 "isDuplicate>"));
    EXPECT_EQ(soap->RefNum, 12);
    EXPECT_EQ(soap->cashbackAmount, "1.00");
    EXPECT_EQ(*soap->authAmount, CorvantaCurrencyAmount(55, 1));
    EXPECT_TRUE(soap->isDuplicate);

    const auto card = CorvantaUesoapCreditCardData::initWithXML(
        envelope("<CardPresent>Yes</CardPresent><InternalCardAuth>YES</InternalCardAuth><ECI>5</"
                 "ECI><MagStripe>m</MagStripe>"));
    EXPECT_TRUE(card->CardPresent);
    EXPECT_FALSE(card->InternalCardAuth);
    EXPECT_EQ(card->ECI, 5);
    EXPECT_EQ(card->MagStripe, "m");
}

TEST(CorvantaSoapObjectTest, DetailWritesFifteenEscapedTags) {
    CorvantaUesoapTransactionDetail empty;
    EXPECT_EQ(
        empty.getXML(),
        "<Amount xsi:type=\"xsd:double\"></Amount><Clerk xsi:type=\"xsd:string\"></Clerk>"
        "<Currency xsi:type=\"xsd:integer\">0</Currency><Description xsi:type=\"xsd:string\"></Description>"
        "<Discount xsi:type=\"xsd:double\"></Discount><Invoice xsi:type=\"xsd:string\"></Invoice>"
        "<OrderID xsi:type=\"xsd:string\"></OrderID><PONum xsi:type=\"xsd:string\"></PONum>"
        "<Shipping xsi:type=\"xsd:double\"></Shipping><Subtotal xsi:type=\"xsd:double\"></Subtotal>"
        "<Table xsi:type=\"xsd:string\"></Table><Tax xsi:type=\"xsd:double\"></Tax>"
        "<Terminal xsi:type=\"xsd:string\"></Terminal><Tip xsi:type=\"xsd:double\"></Tip>"
        "<AllowPartialAuth xsi:type=\"xsd:boolean\">No</AllowPartialAuth>");

    CorvantaUesoapTransactionDetail d;
    d.Discount = std::make_shared<CorvantaCurrencyAmount>(5, 1);
    d.Invoice = "A&B<1>";
    d.Comments = "never written";
    d.CheckNum = "77";
    d.NonTax = true;
    d.AllowPartialAuth = true;
    const std::string xml = d.getXML();
    EXPECT_NE(xml.find("<Discount xsi:type=\"xsd:double\">0.5</Discount>"), std::string::npos);
    EXPECT_NE(xml.find("<Invoice xsi:type=\"xsd:string\">A&amp;B&lt;1&gt;</Invoice>"), std::string::npos);
    EXPECT_NE(xml.find(">Yes</AllowPartialAuth>"), std::string::npos);
    EXPECT_EQ(xml.find("never written"), std::string::npos);
    EXPECT_EQ(xml.find("77"), std::string::npos);
    EXPECT_EQ(xml.find("NonTax"), std::string::npos);

    const auto back = CorvantaUesoapTransactionDetail::initWithXML(envelope(xml));
    EXPECT_EQ(back->Invoice, "A&B<1>");
    EXPECT_EQ(*back->Discount, CorvantaCurrencyAmount(5, 1));
    EXPECT_TRUE(back->AllowPartialAuth);
}

}  // namespace
}  // namespace vendamo
