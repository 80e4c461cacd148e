/*
 * Checks how the text of a request already sent is turned into a void of that operation by editing
 * its transaction details and leaving the rest alone. Each table case goes through the builder,
 * and the result is then examined three ways: the start of its details, its reading by the
 * simulated gateway, and a comparison of the text around the details with the sent text. Further
 * tests cover input that gives no void, escaping of the reference, and the tag lookup that ignores
 * letter case.
 */
#include "tillora/vureduduxml/recovery_void.h"

#include <gtest/gtest.h>

#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

using namespace vendamo;

namespace {

// Both references are 36 characters long but differ, so a mix-up of the operation's own reference
// with the one it carried would show.
const std::string kOperation = "9f0c1d2e-7a1e-4b2c-9d3f-000000000042";
const std::string kOriginal = "0123456789abcdef0123456789abcdef0123";

std::string voidSource(const std::string& details) {
    return "<?xml version='1.0' encoding='utf-8' standalone='yes'?><Request type='VureDuduXML' "
           "version='1.5.0'>"
           "<TransactionDetails>" +
           details +
           "<Amount>1250</Amount></TransactionDetails><TerminalDetails><TerminalID>22000001</TerminalID>"
           "</TerminalDetails><CardDetails><CAT><Track2>;4111111111111111=2512</Track2></CAT></CardDetails></"
           "Request>";
}

}  // namespace

TEST(RecoveryVoid, OneVoidMessageTypeAndTheOperationAsReference) {
    // A reference found in the details has its value replaced and is handed back as the original.
    // Where there is none, a new element goes in at the very start, ahead of the message type. The
    // message type is written anew as Void, which drops attributes such as autoconfirm.
    const struct {
        const char* name;
        std::string sent;
        // In the row with other letter case, vureduduReference keeps its sent spelling because
        // only its value changes, whereas MESSAGETYPE comes back as MessageType. MessageTypeNote
        // stays, since a tag name has to match in full.
        std::string detailsStart;  // how the void's transaction details begin
        OptionalText carried;
    } cases[] = {
        {"refund confirmation with a reference",
         voidSource("<MessageType>Conf</MessageType><VureDuduReference>" + kOriginal +
                    "</VureDuduReference>"),
         "<MessageType>Void</MessageType><VureDuduReference>" + kOperation + "</VureDuduReference>",
         kOriginal},
        {"auth without a reference", voidSource("<MessageType>Auth</MessageType>"),
         "<VureDuduReference>" + kOperation + "</VureDuduReference><MessageType>Void</MessageType>",
         std::nullopt},
        {"message type with attributes",
         voidSource("<MessageType autoconfirm='true' subtype='Cash'>Refund</MessageType>"),
         "<VureDuduReference>" + kOperation + "</VureDuduReference><MessageType>Void</MessageType>",
         std::nullopt},
        {"confirmation that allows no second confirm",
         voidSource("<MessageType allowMultipleConfirm='false'>Conf</MessageType><VureDuduReference>" +
                    kOriginal + "</VureDuduReference>"),
         "<MessageType>Void</MessageType><VureDuduReference>" + kOperation + "</VureDuduReference>",
         kOriginal},
        {"tags in another letter case",
         "<Request><transactiondetails><MESSAGETYPE "
         "autoconfirm='true'>Refund</MESSAGETYPE><vureDuduReference>" +
             kOriginal + "</vureDuduReference><Amount>1250</Amount></transactiondetails></Request>",
         "<MessageType>Void</MessageType><vureDuduReference>" + kOperation + "</vureDuduReference>",
         kOriginal},
        {"a longer name is another element",
         voidSource("<MessageTypeNote>x</MessageTypeNote><MessageType>Auth</MessageType>"),
         "<VureDuduReference>" + kOperation + "</VureDuduReference><MessageTypeNote>x</MessageTypeNote>",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = RecoveryVoidBuilder::build(c.sent, kOperation);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->originalVureDuduRef(), c.carried);
        const std::string& v = info->recoveryVoidRequest();
        const auto details = RecoveryVoidBuilder::findElement(v, "TransactionDetails");
        ASSERT_TRUE(details);
        EXPECT_EQ(v.substr(details->contentStart, c.detailsStart.size()), c.detailsStart);
        // Read as the gateway reads it: well formed, one message type, the operation as reference.
        const auto read = sim::VureDuduGateway::readMessage(v);
        // The reader counts message types, so a void that kept the old element beside the new one
        // would fail here even if its beginning looked right.
        EXPECT_TRUE(read.wellFormed);
        EXPECT_EQ(read.messageTypeCount, 1u);
        EXPECT_EQ(read.messageType, "Void");
        EXPECT_TRUE(read.messageTypeAttributes.empty());
        // Everything else stays as sent.
        EXPECT_NE(v.find("<Amount>1250</Amount>"), std::string::npos);
        // Offsets hold only for the text they were found in. The two details blocks can differ in
        // length, so the sent text needs its own lookup before the parts around them are compared.
        const auto sentDetails = RecoveryVoidBuilder::findElement(c.sent, "TransactionDetails");
        EXPECT_EQ(v.substr(0, details->contentStart), c.sent.substr(0, sentDetails->contentStart));
        EXPECT_EQ(v.substr(details->contentEnd), c.sent.substr(sentDetails->contentEnd));
    }
}

TEST(RecoveryVoid, NothingWithoutTransactionDetailsAndAnOperationReferenceIsText) {
    EXPECT_FALSE(
        RecoveryVoidBuilder::build("<Request><MessageType>Auth</MessageType></Request>", kOperation));
    EXPECT_FALSE(VureDuduXml::generateRecoveryVoidOperationToken("not xml at all", kOperation));
    // A self-closed element has no content to edit, so it gives no void, just like missing
    // details.
    EXPECT_FALSE(RecoveryVoidBuilder::build("<Request><TransactionDetails/></Request>", kOperation));

    // The reference is escaped when it is put in: a raw < would open a tag and break the document.
    // Reading it back has to return the same characters.
    const auto info = RecoveryVoidBuilder::build(voidSource("<MessageType>Auth</MessageType>"), "a<b>&'c");
    ASSERT_TRUE(info);
    const auto read = sim::VureDuduGateway::readMessage(info->recoveryVoidRequest());
    EXPECT_TRUE(read.wellFormed);
    EXPECT_EQ(read.vureDuduReference, "a<b>&'c");
}

TEST(RecoveryVoid, RangeOfATagValueIgnoresLetterCase) {
    const std::string xml = "<A><vureduduREFERENCE>R1</VUREDUDUreference><x>y</x></A>";
    const auto range = VureDuduXml::getRangeOfTagValueXmlString("VureDuduReference", xml);
    // The pair is a start and a length, as substr takes them, not a start and an end: here 22 and
    // 2.
    ASSERT_TRUE(range);
    EXPECT_EQ(xml.substr(range->first, range->second), "R1");
    EXPECT_FALSE(VureDuduXml::getRangeOfTagValueXmlString("Missing", xml));
}
