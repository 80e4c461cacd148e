/*
 * Builds receipts from made-up transactions and compares the printed text, row by row or as a
 * whole, for the base, signature and US acquirer layouts. A Sale holds the inputs, build() turns
 * it into transaction details, and a receipt class derives its fields and their print order from
 * these and from the stored properties. The fixture therefore saves a shop address, header, footer
 * and one merchant account before each test. Other tests cover the parser for additional receipt
 * items and the choice of layout by acquirer and provider. Line breaks and blank lines are part of
 * the expected text, so a change in spacing fails too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../settings/tests/store_test_support.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/receipts/receipt_layout_selection.h"
#include "tillora/services/receipts/signature_receipt_data.h"
#include "tillora/services/receipts/us_acquirer_receipt_data.h"
#include "tillora/services/receipts/us_large_acquirer_receipt_data.h"
#include "tillora/services/receipts/us_offline_decline_receipt_data.h"
#include "tillora/services/receipts/us_receipt_data.h"
#include "tillora/services/terminal_management_services.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

// Stores tag and value just as given. The tests use this to mix upper and lower case and to leave
// out the 0x prefix.
std::shared_ptr<CEXIccTag> iccTag(const std::string& tag, const std::string& value) {
    auto t = std::make_shared<CEXIccTag>();
    t->setTag(tag);
    t->setValue(value);
    return t;
}

// A chip sale of 12.50 USD verified by PIN, as a driver records it.
struct Sale {
    // Amounts are in minor units of a currency with exponent 2, so 1250 prints as 12.50. The
    // gratuity uses the same unit.
    std::string amount = "1250";
    std::int64_t gratuity = 0;
    // In these tests 0 prints as approved, 1 as a partial approval and 2 as declined, apart from
    // the Chase layout, which shows result 2 on a signature sale as a void.
    std::int32_t result = 0;
    // 0 is a chip read, 1 a swipe, 2 and 3 are contactless and 4 is cash. The value decides the
    // source text and whether chip rows appear at all.
    std::int32_t processType = 0;
    std::int32_t transactionType = 0;
    bool signatureVerified = false;
    bool pinVerified = true;
    bool signatureCompleted = false;
    bool isOffline = false;
    bool isFallback = false;
    OptionalText tacDefault, tacDenial, tacOnline;
    // Two characters longer than the receipt prints: the 14 letters are cut to the first 12,
    // ABCDEFGHIJKL.
    OptionalText reference = "ABCDEFGHIJKLMN";
    OptionalText offlineBalance;
    OptionalText additionalData;
    TransactionDetails::IccTags tags;

    std::shared_ptr<const TransactionDetails> build() const {
        // The arguments go by position, and several neighbours have the same type, so a swapped
        // pair would still compile. The last one, 600, is the authorised part that a partial
        // approval prints as 6.00.
        auto d = std::make_shared<TransactionDetails>(
            amount, std::make_shared<CurrencyImpl>("840", "USD", 2, "$"), std::string("A1B2C3"), reference,
            std::string("4761739001010010"), std::string("01"), std::string("VISA CREDIT"),
            std::string("2026-12-14 03:00:00"), gratuity, signatureVerified, false, std::nullopt, result, 1,
            processType, transactionType, std::string("600"));
        d->setApplicationIdentifier(std::string("A0000000031010"));
        d->setTerminalIdentifier(std::string("12345678"));
        d->setPinVerified(pinVerified);
        d->setSignatureCompleted(signatureCompleted);
        d->setIsOffline(isOffline);
        d->setIsFallback(isFallback);
        d->setTerminalActionCodeDefault(tacDefault);
        d->setTerminalActionCodeDenial(tacDenial);
        d->setTerminalActionCodeOnline(tacOnline);
        d->setAvailableOfflineSpendingAmountMinor(offlineBalance);
        d->setAdditionalReceiptDataXml(additionalData);
        d->setIccTags(tags);
        // Each call returns a new object, so a test can change the Sale and build again without
        // touching receipts it already has.
        return d;
    }
};

// Supplies texts for a few rows and leaves the other operations to the base class. The texts are
// in French, so a replaced row can't be confused with a default one, and the empty customer legend
// tests the case in which a text is offered but has no content.
class TextManager : public ReceiptTextManager {
  public:
    OptionalText getSaleText() const override { return std::string("VENTE"); }
    OptionalText getTotalText() const override { return std::string("Somme"); }
    OptionalText getCustomerCopyText() const override { return std::string(""); }
    OptionalText getMerchantCopyText() const override { return std::string("Copie marchand"); }
    OptionalText getPleaseSignBelowText() const override { return std::string("Signez ici"); }
    OptionalText getNoCardholderVerificationText() const override { return std::string("SANS CVM"); }
};

class ReceiptTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The service hooks must be in place before the store is opened, since the merchant
        // accounts set below have to be parsed by the real classes.
        installTerminalManagementServices();
        openStore();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(TmsUpdateProperty::initialise(&error));
        auto props = TilloraPropertiesImpl::init();
        ASSERT_TRUE(props->setMerchantNameAddressConfigurationError(std::string("Shop 1 Road"), &error));
        props->setReceiptHeader(std::string("HEAD"));
        props->setReceiptFooter(std::string("FOOT"));
        // This account takes scheme 1 in USD, which fits the card sale that Sale describes. Its
        // number 1234567890 prints as *****67890 on layouts that mask it, and its acquirer and
        // provider ids lead to the TSYS layout.
        ASSERT_TRUE(props->setMerchantAccountsConfigurationError(
            std::string("<MerchantAccounts><MerchantAccount><Merchant number='1234567890'>S</Merchant>"
                        "<Acquirer id='b8ef70d6-e2be-421e-8b33-769ff742d5a2'>T</Acquirer>"
                        "<Provider id='5a0026d0-969f-418d-a7af-0b6c71d84aee'>P</Provider>"
                        "<CardScheme id='1'>VISA</CardScheme><Currency char-code='USD' "
                        "exponent='2'/></MerchantAccount>"
                        "</MerchantAccounts>"),
            &error));
        // Receipts are handed the transaction alone and look up the shop data themselves, so the
        // values have to be saved, not just set on this object.
        ASSERT_TRUE(props->saveInternalPropertiesSavePublic(&error, true)) << (error ? error->code : 0);
    }
    void TearDown() override {
        // Released before the base class closes down the store, in the reverse order of SetUp.
        TmsUpdateProperty::dispose();
        StoreTest::TearDown();
    }
};

TEST_F(ReceiptTest, BaseReceiptGoldenCopies) {
    Sale sale;
    sale.offlineBalance = "500";
    const auto receipt = ReceiptData::make<ReceiptData>(sale.build());
    // The text is split where the balance row goes. Apart from the legend that row is the one
    // difference between the copies: 500 prints as USD5.00 for the customer and is left out for
    // the merchant.
    const std::string lines =
        "HEAD\n"
        "Shop 1 Road\n"
        "AID: A0000000031010\n"
        "VISA CREDIT\n"
        "Card: ************0010\n"
        "PAN Seq No: 01\n"
        "ICC\n"
        "SALE\n"
        "Total: USD12.50\n";
    const std::string tail =
        "PIN VERIFIED\n"
        "APPROVED\n"
        "Auth Code: A1B2C3\n"
        "Ref: ABCDEFGHIJKL\n"
        "Merchant: *****67890\n"
        "TID: ****5678\n"
        "2026-12-14 03:00:00\n"
        "Please retain for your records\n"
        "FOOT\n";
    EXPECT_EQ(receipt->getPreformattedReceiptText(false),
              lines + "Balance: USD5.00\n" + tail + "Customer Copy\n\n");
    EXPECT_EQ(receipt->getPreformattedReceiptText(true), lines + tail + "Merchant Copy\n\n");

    // The text manager replaces default texts and labels it knows; an empty legend keeps the default.
    TextManager tm;
    const auto managed = receipt->getPreformattedReceiptTextMerchantReceipt(&tm, false);
    EXPECT_NE(managed.find("\nVENTE\nSomme: USD12.50\n"), std::string::npos) << managed;
    EXPECT_NE(managed.find("\nICC\n"), std::string::npos);  // no operation for the chip text
    EXPECT_TRUE(managed.ends_with("FOOT\nCustomer Copy\n\n"));
    // The same manager gives a real text for the merchant legend, so that one is replaced.
    EXPECT_TRUE(
        receipt->getPreformattedReceiptTextMerchantReceipt(&tm, true).ends_with("Copie marchand\n\n"));

    // The currency is among the fields but not printed; header, reminder and footer are optional.
    const auto& order = receipt->getRecommendedOrder();
    // A field can exist without a place in the print order. The currency is such a field: its
    // value is USD, and the total row shows it as part of the amount.
    EXPECT_EQ(std::count(order.begin(), order.end(), std::string(kTLRReceiptFieldTransactionCurrency)), 0);
    EXPECT_EQ(receipt->getMandatoryFields().at(std::string(kTLRReceiptFieldTransactionCurrency)).value(),
              "USD");
    const auto optional = receipt->getOptionalFields();
    // The size of three together with one hit for each key proves that there are no other optional
    // fields.
    EXPECT_EQ(optional.size(), 3u);
    for (const auto key :
         {kTLRReceiptFieldHeader, kTLRReceiptFieldRetentionReminder, kTLRReceiptFieldFooter}) {
        EXPECT_EQ(optional.count(std::string(key)), 1u) << key;
    }
}

TEST_F(ReceiptTest, BaseRowsFollowTheTransaction) {
    struct Case {
        const char* what;
        Sale sale;
        std::vector<std::pair<std::string_view, OptionalText>> expected;  // absent: no such field
    };
    auto partial = Sale{};
    // For a partial approval the authorised amount takes the place of the total, so the total
    // field must be gone, not just empty.
    partial.result = 1;
    auto tip = Sale{};
    // 1250 plus 150 is 1400, printed as 14.00. The tip also gets a row of its own, which a sale
    // without a tip doesn't have.
    tip.gratuity = 150;
    auto swipeNoCvm = Sale{};
    swipeNoCvm.processType = 1;
    swipeNoCvm.pinVerified = false;
    auto cash = Sale{};
    cash.processType = 4;
    cash.pinVerified = false;
    // Completed but not verified is how a refused signature is recorded. The base layout then
    // prints nothing about verification, since neither the PIN nor the signature held.
    auto declinedSignature = Sale{};
    declinedSignature.pinVerified = false;
    declinedSignature.signatureCompleted = true;
    // Exactly 12 characters, the longest reference that prints whole.
    auto shortRef = Sale{};
    shortRef.reference = "ABCDEFGHIJKL";
    const std::vector<Case> cases = {
        {"partial approval",
         partial,
         {{kTLRReceiptFieldTransactionPartialAmountAuthorised, "6.00"},
          {kTLRReceiptFieldTransactionTotal, std::nullopt},
          {kTLRReceiptFieldTransactionResult, "***PARTIAL APPROVAL***"}}},
        {"gratuity in the total",
         tip,
         {{kTLRReceiptFieldGratuityAmount, "1.50"}, {kTLRReceiptFieldTransactionTotal, "14.00"}}},
        {"no gratuity line", Sale{}, {{kTLRReceiptFieldGratuityAmount, std::nullopt}}},
        {"swipe without verification", swipeNoCvm, {{kTLRReceiptFieldCVM, "NO CARDHOLDER VERIFICATION"}}},
        {"cash has no CVM line",
         cash,
         {{kTLRReceiptFieldCVM, std::nullopt}, {kTLRReceiptFieldTransactionSource, "CASH"}}},
        {"declined signature: no CVM line", declinedSignature, {{kTLRReceiptFieldCVM, std::nullopt}}},
        {"twelve-character reference", shortRef, {{kTLRReceiptFieldVureDuduReference, "ABCDEFGHIJKL"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto receipt = ReceiptData::make<ReceiptData>(c.sale.build());
        const auto& fields = receipt->getAllFields();
        for (const auto& [key, value] : c.expected) {
            SCOPED_TRACE(key);
            const auto it = fields.find(std::string(key));
            // An absent field and a field without a value are different results, so the table's
            // empty entry demands that the key isn't there.
            if (!value) {
                EXPECT_EQ(it, fields.end());
            } else {
                ASSERT_NE(it, fields.end());
                EXPECT_EQ(it->second.value(), value);
            }
        }
    }
    // A US layout prints "no verification" even when the signature was declined.
    const auto us = ReceiptData::make<UsReceiptData>(declinedSignature.build());
    EXPECT_EQ(us->getAllFields().at(std::string(kTLRReceiptFieldCVM)).value(), "NO CARDHOLDER VERIFICATION");
}

TEST_F(ReceiptTest, UsReceiptGoldenWithEmvLines) {
    Sale sale;
    // The list tests how tags are found. 0x95, 0x9f10 and 0X9B match whatever the case of their
    // letters, while the plain 95 isn't taken, or FFFFFFFFFF could show up as the TVR. The value
    // 3030 is hex for the two characters 00. The tag 0x9F26 has no row in this layout.
    sale.tags = {iccTag("0x95", "0000008000"), iccTag("0x9f10", "06010a03a00000"), iccTag("0X9B", "e800"),
                 iccTag("0x8a", "3030"),       iccTag("95", "FFFFFFFFFF"),         iccTag("0x9F26", "1122")};
    const auto receipt = ReceiptData::make<UsReceiptData>(sale.build());
    TextManager tm;
    // Hex values print in upper case, so 06010a03a00000 becomes 06010A03A00000. US layouts put the
    // currency symbol after the code, hence USD$12.50 where the base receipt has USD12.50.
    EXPECT_EQ(receipt->getPreformattedReceiptTextMerchantReceipt(&tm, false),
              "HEAD\n"
              "Shop 1 Road\n"
              "AID: A0000000031010\n"
              "TVR: 0000008000\n"
              "IAD: 06010A03A00000\n"
              "TSI: E800\n"
              "ARC: 00\n"
              "VISA CREDIT\n"
              "Card: ************0010\n"
              "PAN Seq No: 01\n"
              "ICC\n"
              "VENTE\n"
              "Somme: USD$12.50\n"
              "PIN VERIFIED\n"
              "Mode: ISSUER\n"
              "APPROVED\n"
              "Auth Code: A1B2C3\n"
              "Ref: ABCDEFGHIJKL\n"
              "Merchant: *****67890\n"
              "TID: ****5678\n"
              "2026-12-14 03:00:00\n"
              "Please retain for your records\n"
              "FOOT\n"
              "Customer Copy\n\n");
    // The text manager may be null, in which case the default caption is printed.
    EXPECT_EQ(receipt->getPreformattedSignatureLineMerchantReceipt(nullptr, true),
              "PLEASE SIGN BELOW\n\n\n\n\n.............................\n");
    // The caption is put in upper case after the manager has supplied it: "Signez ici" becomes
    // "SIGNEZ ICI".
    EXPECT_EQ(receipt->getPreformattedSignatureLineMerchantReceipt(&tm, true),
              "SIGNEZ ICI\n\n\n\n\n.............................\n");
}

TEST_F(ReceiptTest, UsReceiptModeAndArcCases) {
    struct Case {
        const char* what;
        std::int32_t processType;
        bool offline;
        std::string arc;
        OptionalText mode;  // absent: no mode line
        OptionalText arcValue;
    };
    // The mode is CARD for a transaction decided offline and ISSUER otherwise. The ARC is decoded
    // from hex pairs, so 5A31 gives Z1. 303 has an odd length and gives an empty text, and FF30
    // gives no value because the byte FF can't occur in UTF-8. In both of these cases the row
    // itself stays.
    const std::vector<Case> cases = {
        {"contactless offline", 2, true, "3030", "CARD", "00"},
        {"visa contactless online", 3, false, "5A31", "ISSUER", "Z1"},
        {"odd-length ARC", 0, false, "303", "ISSUER", ""},
        {"ARC bytes not UTF-8", 0, false, "FF30", "ISSUER", std::nullopt},
        {"swipe: no EMV lines", 1, false, "3030", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sale sale;
        sale.processType = c.processType;
        sale.isOffline = c.offline;
        sale.tags = {iccTag("0x8A", c.arc)};
        const auto receipt = ReceiptData::make<UsReceiptData>(sale.build());
        const auto& fields = receipt->getAllFields();
        const auto mode = fields.find(std::string(kTLRReceiptFieldAuthMode));
        // Compares presence first, so a mode row that turns up on a swipe fails here and not
        // through a bad lookup.
        EXPECT_EQ(mode != fields.end(), c.mode.has_value());
        if (mode != fields.end() && c.mode) {
            // Mandated: never replaced, even by a text manager.
            TextManager tm;
            EXPECT_EQ(
                receipt->getValueForFieldWithKeyTextManager(mode->second, kTLRReceiptFieldAuthMode, &tm),
                c.mode);
        }
        const auto arc = fields.find(std::string(kTLRReceiptFieldAuthorisationResponseCode));
        // A swipe has no ARC field although the tag was supplied. Other process types must have
        // the field even if its value couldn't be decoded.
        if (c.processType == 1) {
            EXPECT_EQ(arc, fields.end());
        } else {
            ASSERT_NE(arc, fields.end());
            EXPECT_EQ(arc->second.value(), c.arcValue);
        }
    }
}

TEST_F(ReceiptTest, SignatureReceiptGolden) {
    Sale sale;
    sale.offlineBalance = "500";
    const auto receipt = ReceiptData::make<SignatureReceiptData>(sale.build());
    // This slip is for signing, so it leaves out the verification, result, authorisation code and
    // reference rows, even though the sale was verified by PIN. Both copies are the same text: the
    // balance appears on each and there is no copy legend.
    const std::string expected =
        "HEAD\n"
        "Shop 1 Road\n"
        "AID: A0000000031010\n"
        "VISA CREDIT\n"
        "Card: ************0010\n"
        "PAN Seq No: 01\n"
        "ICC\n"
        "SALE\n"
        "Total: USD12.50\n"
        "PLEASE SIGN BELOW\n"
        "\n\n\n\n.............................\n"
        "Balance: USD5.00\n"
        "Merchant: *****67890\n"
        "TID: ****5678\n"
        "2026-12-14 03:00:00\n"
        "Please retain for your records\n"
        "FOOT\n";
    EXPECT_EQ(receipt->getPreformattedReceiptText(true), expected);
    EXPECT_EQ(receipt->getPreformattedReceiptText(false), expected);
    TextManager tm;
    EXPECT_NE(
        receipt->getPreformattedReceiptTextMerchantReceipt(&tm, false).find("Somme: USD12.50\nSIGNEZ ICI\n"),
        std::string::npos);
}

TEST_F(ReceiptTest, AdditionalReceiptDataItemsReachTheReceipt) {
    Sale sale;
    // Of these seven items three survive: ItemNumber, BatchNumber and Empty. Those with an empty
    // or absent id are dropped, and so is the one that holds a nested element.
    sale.additionalData =
        "<data><item id='ItemNumber' label='Item' pos='7' req='1'>42</item>\n"
        "<item id='BatchNumber' pos='' req='x'>B1</item><item id='BatchNumber'>B2</item>"
        "<item id=''>none</item><item>none</item><item id='Empty'/>"
        "<item id='Nested'><b>inner</b></item></data>";
    {
        const auto receipt = ReceiptData::make<ReceiptData>(sale.build());
        EXPECT_TRUE(receipt->additionalReceiptDataParsingSuccess());
        const auto& items = receipt->additionalReceiptData();
        ASSERT_EQ(items.size(), 3u);
        const auto& item = *items.at("ItemNumber");
        EXPECT_EQ(item.value(), "42");
        EXPECT_EQ(item.label(), "Item");
        EXPECT_EQ(item.position(), 7);
        EXPECT_EQ(item.req(), 1);
        const auto& batch = *items.at("BatchNumber");
        EXPECT_EQ(batch.value(), "B2");  // the later item wins
        // The later item replaces the earlier one as a whole. It has no pos or req, so both are
        // -1, the value for an absent attribute, and nothing is carried over from the first.
        EXPECT_EQ(batch.position(), -1);
        EXPECT_EQ(batch.req(), -1);
        // An empty item takes the last run before it.
        EXPECT_EQ(items.at("Empty")->value(), "none");
    }
    // The first item of a document that breaks later stays with the receipt.
    sale.additionalData = "<data><item id='pos' pos='x'>1</item><item id='b'>2</broken></data>";
    const auto broken = ReceiptData::make<ReceiptData>(sale.build());
    // The mismatched end tag stops the second item from completing. Items are handed over one at a
    // time during parsing, so the first has already arrived when the failure is reported.
    EXPECT_FALSE(broken->additionalReceiptDataParsingSuccess());
    ASSERT_EQ(broken->additionalReceiptData().size(), 1u);
    // Text that isn't a number reads as 0, which keeps it apart from the -1 of an absent
    // attribute.
    EXPECT_EQ(broken->additionalReceiptData().at("pos")->position(), 0);
}

TEST(AdditionalReceiptDataParser, SameItemsWhateverTheChunkSize) {
    // Receives each finished item and, separately, the final outcome. The parser is given its
    // address, so the collector is declared first and outlives the parser.
    struct Collector : AdditionalReceiptDataXmlParserDelegate {
        std::vector<std::string> seen;
        bool ok = false;
        void parserFinishedParsingAdditionalReceiptDataItem(
            AdditionalReceiptDataXmlParser&, std::shared_ptr<AdditionalReceiptDataItem> item) override {
            seen.push_back(item->itemId() + "=" + textOrNull(item->value()));
        }
        void parserFinishedParsingSuccessfully(bool success) override { ok = success; }
    };
    // Item b is empty and takes the two spaces in front of it as its value. Item c shows that
    // plain text and CDATA are joined into one run, xyz.
    const std::string xml =
        "<d><item id='a'>one &amp; two</item>  <item id='b'/><item id='c'>x<![CDATA[y]]>z</item></d>";
    // Sizes of 1 and 2 split the &amp; entity and the CDATA markers across calls, and 5 puts the
    // cuts elsewhere. The items must come out the same.
    for (const std::size_t chunk : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(chunk);
        Collector c;
        AdditionalReceiptDataXmlParser parser(xml);
        parser.setDelegate(&c);
        parser.parse(chunk);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.seen, (std::vector<std::string>{"a=one & two", "b=  ", "c=xyz"}));
    }
}

// The Elavon, Chase and Global expectations share this wording. Heartland prints a shorter
// sentence, which its own test spells out.
const std::string kAgreement =
    "I AGREE TO PAY ABOVE TOTAL AMOUNT ACCORDING TO CARD ISSUER AGREEMENT (MERCHANT AGREEMENT IF CREDIT "
    "VOUCHER)";
const std::string kDots = ".............................";

// A chip sale with an accepted signature, which takes both flags: signatureCompleted without
// signatureVerified means that it was refused. It carries the tags for the TVR and IAD rows and no
// TSI, so layouts that print a TSI row here show N/A.
Sale signatureSale() {
    Sale sale;
    sale.pinVerified = false;
    sale.signatureVerified = true;
    sale.signatureCompleted = true;
    sale.tags = {iccTag("0x95", "0000008000"), iccTag("0x9f10", "0601")};
    return sale;
}

TEST_F(ReceiptTest, OfflineDeclineBlockInTheTsysLayout) {
    Sale sale;
    sale.pinVerified = false;
    sale.isOffline = true;
    sale.result = 2;
    // An empty code gives no row in the decline block, so of the three just TAC Default and TAC
    // Online are printed, in upper case.
    sale.tacDefault = "dc4000a800";
    sale.tacDenial = "";
    sale.tacOnline = "dc4004f800";
    sale.tags = {iccTag("0x95", "0000008000"), iccTag("0x9f02", "000000009999"),   iccTag("0x9F03", "150"),
                 iccTag("0x9f12", "ignored"),  iccTag("0x5A", "4761739001010010"), iccTag("0x9F26", "aabb"),
                 iccTag("0x9f10", "0601"),     iccTag("0x9F99", "notlisted")};
    const auto receipt = ReceiptData::make<UsTsysReceiptData>(sale.build());
    // Some tags in the block are not printed as received. 9F02 shows the transaction's own 12.50
    // and not the 9999 in the tag, 9F03 turns 150 into 1.50, and 9F12 shows the application label.
    // 5A must be masked, since the tag holds the full card number. 9F99 isn't on the layout's list
    // and is skipped.
    EXPECT_EQ(
        receipt->getPreformattedReceiptText(false),
        "HEAD\nShop 1 Road\nAID: A0000000031010\nTVR: 0000008000\nIAD: 0601\nVISA CREDIT\n"
        "Card: ************0010\nPAN Seq No: 01\nCHIP READ\nPURCHASE\nTotal: USD$12.50\nNONE\nMode: CARD\n"
        "DECLINED\nAuth Code: A1B2C3\nRef: ABCDEFGHIJKL\nMerchant: *****67890\nTID: ****5678\n"
        "2026-12-14 03:00:00\nFOOT\n"
        "Customer Copy\nPlease retain for your records\n\n"
        "95 0000008000\n9F02 12.50\n9F03 1.50\n9F12 VISA CREDIT\n5A ************0010\n9F26 AABB\n9F10 0601\n"
        "TAC Default DC4000A800\nTAC Online DC4004F800\n");
    // Declined online: no block, the reminder still follows the legend.
    sale.isOffline = false;
    // The block needs a decline that was also made offline. With the same tags and result but the
    // offline flag cleared, the text ends after the reminder.
    const auto online = ReceiptData::make<UsTsysReceiptData>(sale.build())->getPreformattedReceiptText(true);
    EXPECT_TRUE(online.ends_with("FOOT\nMerchant Copy\nPlease retain for your records\n\n")) << online;
    // A signature sale carries the signature line on both TSYS copies.
    const auto signature = ReceiptData::make<UsTsysReceiptData>(signatureSale().build());
    // On this layout the signature line stands between the footer and the copy legend.
    const std::string line = "PLEASE SIGN BELOW\n\n\n\n\n" + kDots + "\n\n";
    EXPECT_NE(signature->getPreformattedReceiptText(false).find("FOOT\n" + line + "Customer Copy\n"),
              std::string::npos);
    EXPECT_NE(signature->getPreformattedReceiptText(true).find("FOOT\n" + line + "Merchant Copy\n"),
              std::string::npos);
}

TEST_F(ReceiptTest, ElavonAgreementCarriesTheSignatureLineOnTheMerchantCopy) {
    const auto receipt = ReceiptData::make<UsElavonReceiptData>(signatureSale().build());
    // Both copies share these rows and differ from the agreement on. The scheme name VISA is a row
    // of its own, and the CVM row reads SIGN.
    const std::string head =
        "HEAD\nShop 1 Road\nVISA\nAID: A0000000031010\nTVR: 0000008000\nIAD: 0601\nVISA CREDIT\n"
        "Card: ************0010\nPAN Seq No: 01\nCHIP\nPURCHASE\nTotal: USD$12.50\nSIGN\nMode: "
        "ONLINE\nAPPROVED\n"
        "Auth Code: A1B2C3\nRef: ABCDEFGHIJKL\nMerchant: *****67890\nTID: ****5678\n2026-12-14 03:00:00\n";
    // The agreement, with a leading tab, and the dotted line are for the merchant to keep. On the
    // customer copy an empty line stands in their place.
    EXPECT_EQ(receipt->getPreformattedReceiptText(true),
              head + "\t" + kAgreement + "\n\n\n" + kDots +
                  "\n\nPlease retain for your records\nFOOT\nMerchant Copy\n\n");
    EXPECT_EQ(receipt->getPreformattedReceiptText(false),
              head + "\nPlease retain for your records\nFOOT\nCustomer Copy\n\n");
    // A PIN sale has no agreement; a fallback swipe prints the layout's text.
    Sale pin;
    // Fallback is set on a swipe here, which is what changes the source text. The PIN flag stays
    // on, so no agreement is added.
    pin.processType = 1;
    pin.isFallback = true;
    const auto fallback = ReceiptData::make<UsElavonReceiptData>(pin.build());
    EXPECT_EQ(fallback->getAllFields().count(std::string(kTLRReceiptFieldAgreement)), 0u);
    EXPECT_EQ(fallback->getAllFields().at(std::string(kTLRReceiptFieldTransactionSource)).value(),
              "FALLBACK SWIPE");
}

TEST_F(ReceiptTest, ChaseResultCarriesTheApprovalCode) {
    const auto receipt = ReceiptData::make<UsChaseReceiptData>(signatureSale().build());
    // This layout puts the authorisation code in brackets after the result, so it has no separate
    // row for it, and none for the mode or the verification.
    EXPECT_EQ(
        receipt->getPreformattedReceiptText(true),
        "HEAD\nShop 1 Road\nVISA\nAID: A0000000031010\nTVR: 0000008000\nVISA CREDIT\nCard: ************0010\n"
        "PAN Seq No: 01\nCHIP\nSALE\nTotal: USD$12.50\nAPPROVED [A1B2C3]\nRef: ABCDEFGHIJKL\n"
        "Merchant: *****67890\nTID: ****5678\n2026-12-14 03:00:00\n\t" +
            kAgreement + "\n\n\n\n\n" + kDots +
            "\nCARDHOLDER NAME\nPlease retain for your records\nFOOT\nMerchant Copy\n\n");
    // The customer copy keeps the agreement but has neither dots nor caption, so the reminder
    // follows it directly.
    EXPECT_NE(receipt->getPreformattedReceiptText(false).find("\t" + kAgreement + "\nPlease retain"),
              std::string::npos);
    Sale voided = signatureSale();
    voided.result = 2;
    const auto declined = ReceiptData::make<UsChaseReceiptData>(voided.build());
    // With result 2 the type row becomes VOID SALE, and its value includes a line break on either
    // side. The result row still shows the original approval with its code.
    EXPECT_EQ(declined->getAllFields().at(std::string(kTLRReceiptFieldTransactionType)).value(),
              "\nVOID SALE\n");
    EXPECT_EQ(declined->getAllFields().at(std::string(kTLRReceiptFieldTransactionResult)).value(),
              "APPROVED [A1B2C3]");
}

TEST_F(ReceiptTest, FirstDataUnmaskedMerchantAndContactlessTsi) {
    Sale sale = signatureSale();
    sale.processType = 2;
    const auto receipt = ReceiptData::make<UsFirstDataReceiptData>(sale.build());
    const auto& order = receipt->getRecommendedOrder();
    // The two asserts below check that the IAD row exists and has a successor, so iad + 1 can be
    // dereferenced. The TSI must come straight after it.
    const auto iad =
        std::find(order.begin(), order.end(), std::string(kTLRReceiptFieldIssuerApplicationData));
    ASSERT_NE(iad, order.end());
    ASSERT_NE(iad + 1, order.end());
    EXPECT_EQ(*(iad + 1), kTLRReceiptFieldTransactionStatusInformation);
    const auto text = receipt->getPreformattedReceiptTextMerchantReceipt(nullptr, true);
    // The sale has no TSI tag, and for a contactless payment the row is printed with N/A and not
    // left out.
    EXPECT_NE(text.find("TSI: N/A\n"), std::string::npos);
    // The merchant number appears in full here, where other layouts print *****67890.
    EXPECT_NE(text.find("Merchant: 1234567890\n"), std::string::npos);
    TextManager tm;
    // The manager's caption "Signez ici" is not used: this layout has a fixed caption below the
    // dots.
    EXPECT_NE(receipt->getPreformattedReceiptTextMerchantReceipt(&tm, true).find("\n\n\n\n\n" + kDots +
                                                                                 "\nCARDHOLDER SIGNATURE\n"),
              std::string::npos);
}

TEST_F(ReceiptTest, WorldpayGoldenPinSale) {
    Sale sale;
    // 0x9f41 supplies the sequence number row, and 0x9F26 the AC row. The AC prints in lower case,
    // just as the tag gives it, while the Global layout prints the same value in upper case.
    sale.tags = {iccTag("0x95", "0000008000"), iccTag("0x9f10", "0601"), iccTag("0x9F26", "aabb"),
                 iccTag("0x9f41", "0007")};
    const auto receipt = ReceiptData::make<UsWorldpayReceiptData>(sale.build());
    // The total and the outcome come after the chip rows here, and the legend is the last text,
    // with no line break behind it.
    EXPECT_EQ(receipt->getPreformattedReceiptText(false),
              "HEAD\nShop 1 Road\nSALE\nMerch ID: *****67890\nTerm ID: ****5678\n2026-12-14 03:00:00\n"
              "Ref: ABCDEFGHIJKL\nEntry Method: C\nSeq #: 0007\nAppr Code: A1B2C3\nVISA CREDIT\n"
              "Card: ************0010\nPAN Seq No: 01\nAID: A0000000031010\nTVR: 0000008000\nIAD: 0601\n"
              "TSI: N/A\nAC: aabb\nTotal: USD$12.50\nAPPROVED BY ISSUER\n" +
                  std::string(kTLRReceiptValueCreditDisclaimerText) +
                  "\nCARDHOLDER VERIFIED BY PIN\nFOOT\n\n\nThank You!\n\n\n\n\nCustomer Copy");
    // A signature sale gets the crossed signature block on both copies, captioned whatever the host says.
    TextManager tm;
    const auto signature = ReceiptData::make<UsWorldpayReceiptData>(signatureSale().build());
    EXPECT_NE(signature->getPreformattedReceiptTextMerchantReceipt(&tm, false)
                  .find("\n X\n" + kDots + "\n  CARDHOLDER NAME\n\n"),
              std::string::npos);
    // The signature block takes the place of the verification row, so the field must not exist as
    // well. A PIN sale has the row instead.
    EXPECT_EQ(signature->getAllFields().count(std::string(kTLRReceiptFieldCVM)), 0u);
}

TEST_F(ReceiptTest, HeartlandGoldenSignatureSale) {
    Sale sale = signatureSale();
    // The value of 0x9F27 chooses the label of the cryptogram row and 0x9F26 gives its content, so
    // 40 with AABB prints as "TC: AABB".
    sale.tags = {iccTag("0x9F27", "40"), iccTag("0x9F26", "AABB"), iccTag("0x95", "0000008000")};
    const auto receipt = ReceiptData::make<UsHeartlandReceiptData>(sale.build());
    const std::string head =
        "HEAD\nShop 1 Road\n2026-12-14 03:00:00\nSALE\nACCT: ************0010\nAPP NAME: VISA CREDIT\n"
        "AID: A0000000031010\nTC: AABB\nENTRY: INSERT\nAPPROVAL: A1B2C3\nPAN Seq No: 01\nTOTAL: USD$12.50\n"
        "APPROVED\nRef: ABCDEFGHIJKL\nMerchant: *****67890\nTID: ****5678\n";
    const std::string agreement =
        "\tI AGREE TO PAY ABOVE TOTAL AMOUNT ACCORDING TO CARD ISSUER AGREEMENT.\n\n\n" + kDots + "\n";
    // The merchant copy has the agreement with its signature line and one more blank line after
    // the footer. The reminder follows the legend on both copies.
    EXPECT_EQ(receipt->getPreformattedReceiptText(true),
              head + agreement + "\nFOOT\n\nMerchant Copy\nPlease retain for your records\n\n");
    EXPECT_EQ(receipt->getPreformattedReceiptText(false),
              head + "\nFOOT\nCustomer Copy\nPlease retain for your records\n\n");
    struct Cid {
        std::string value;
        OptionalText label;
    };
    // 00 and 80 are known values with labels of their own. An unknown value such as 12 keeps the
    // row with an empty label, and an empty value removes the row. There is no 0x9F26 here, so the
    // content is empty wherever the row exists.
    for (const auto& c : {Cid{"00", "AAC"}, Cid{"80", "ARQC"}, Cid{"12", ""}, Cid{"", std::nullopt}}) {
        SCOPED_TRACE(c.value);
        Sale s = signatureSale();
        s.tags = {iccTag("0x9f27", c.value)};
        const auto r = ReceiptData::make<UsHeartlandReceiptData>(s.build());
        const auto ac = r->getAllFields().find(std::string(kTLRReceiptFieldApplicationCryptogram));
        // Asserted, because the lines below dereference the iterator and that is valid only if the
        // field was found.
        ASSERT_EQ(ac != r->getAllFields().end(), c.label.has_value());
        if (c.label) {
            EXPECT_EQ(ac->second.labelString(), c.label);
            EXPECT_EQ(ac->second.value(), "");
        }
    }
}

TEST_F(ReceiptTest, GlobalGoldenSignatureSale) {
    Sale sale = signatureSale();
    // Added to the two tags that signatureSale() already sets, which supply the TVR and IAD rows.
    sale.tags.push_back(iccTag("0x9F36", "0012"));
    sale.tags.push_back(iccTag("0x9F26", "aabb"));
    // These two ids have rows of their own on this layout, Batch No and Item No. Their order on
    // the receipt is the layout's, not that of the XML.
    sale.additionalData = "<d><item id='ItemNumber'>42</item><item id='BatchNumber'>B1</item></d>";
    const auto receipt = ReceiptData::make<UsGlobalReceiptData>(sale.build());
    // The date opens this receipt, and the terminal id shows its last three digits, *****678,
    // where other layouts show four. The total comes after the agreement and the verification row.
    EXPECT_EQ(receipt->getPreformattedReceiptText(true),
              "2026-12-14 03:00:00\nHEAD\nShop 1 Road\nTID: *****678\nVISA\nAID: A0000000031010\n"
              "TVR: 0000008000\nIAD: 0601\nVISA CREDIT\nCard: ************0010\nPAN Seq No: 01\n"
              "CONTACT\nCHIP READ\nCARD SALE\nAPPROVED\nAuth Code: A1B2C3\nBatch No: B1\nItem No: 42\n"
              "Ref: ABCDEFGHIJKL\nDESCRIPTION: \n\n\n" +
                  kAgreement +
                  "\nSIGNATURE VERIFIED\nTotal: USD$12.50\nFOOT\nATC: 0012\nAC: AABB\n"
                  "PLEASE SIGN BELOW\n\n\n\n\n" +
                  kDots +
                  "\n\nPlease retain for your records\n\n\nNo Refunds\nStore Credit Only\n\n\n"
                  "\nThank You\nPlease Come Again\n\n\nMerchant Copy");
    // The customer copy never carries the signature block; its legend is still the last line.
    const auto customer = receipt->getPreformattedReceiptText(false);
    EXPECT_EQ(customer.find("PLEASE SIGN BELOW"), std::string::npos);
    EXPECT_TRUE(customer.ends_with("Please Come Again\n\n\nCustomer Copy"));
    struct Mode {
        const char* what;
        std::vector<std::shared_ptr<CEXIccTag>> tags;
        std::string expected;
    };
    // Process type 2 makes the first line CONTACTLESS, and tag 0x9F39 chooses the second: 91 gives
    // SWIPE and 07 gives CHIP READ. Without the tag the text is CHIP READ too.
    for (const auto& m : {Mode{"chip in contactless", {iccTag("0x9F39", "07")}, "CONTACTLESS\nCHIP READ"},
                          Mode{"stripe in contactless", {iccTag("0x9f39", "91")}, "CONTACTLESS\nSWIPE"},
                          Mode{"no entry mode", {}, "CONTACTLESS\nCHIP READ"}}) {
        SCOPED_TRACE(m.what);
        Sale s;
        s.processType = 2;
        s.tags = m.tags;
        const auto r = ReceiptData::make<UsGlobalReceiptData>(s.build());
        EXPECT_EQ(r->getAllFields().at(std::string(kTLRReceiptFieldTransactionSource)).value(), m.expected);
    }
}

TEST_F(ReceiptTest, LayoutSelectionByAcquirerAndProvider) {
    struct Case {
        const char* what;
        OptionalText override;  // "acquirer,provider"; absent: none
        std::string expected;
    };
    const auto pair = [](std::string_view a, std::string_view p) {
        return std::string(a) + "," + std::string(p);
    };
    // Acquirer and provider have to match as a pair. Elavon and Chase share an acquirer, so the
    // provider alone tells them apart, and a staging acquirer with a live provider gives the base
    // layout although both ids are known. The comparison ignores case, as the lower-case Global
    // pair and the stored account show.
    const std::vector<Case> cases = {
        {"merchant account (lower-case GUIDs)", std::nullopt, "tsys"},
        {"first data", pair(kTLRUsFirstDataAcquirerGuidLive, kTLRUsFirstDataProviderGuidLive), "firstdata"},
        {"elavon live", pair(kTLRUsElavonAcquirerGuidLive, kTLRUsElavonProviderGuidLive), "elavon"},
        {"elavon staging", pair(kTLRUsElavonAcquirerGuidStaging, kTLRUsElavonProviderGuidStaging), "elavon"},
        {"chase shares elavon's acquirer", pair(kTLRUsElavonAcquirerGuidLive, kTLRUsChaseProviderGuidLive),
         "chase"},
        {"global, lower case", "6d87c6a7-28c7-db11-8109-0014222200e5,f7e8fb11-fdcd-4681-a6ff-91117562692e",
         "global"},
        {"heartland", pair(kTLRUsHeartlandAcquirerGuidLive, kTLRUsHeartlandProviderGuidLive), "heartland"},
        {"worldpay", pair(kTLRUsWorldpayAcquirerGuidLive, kTLRUsWorldpayProviderGuidLive), "worldpay"},
        {"mixed pair", pair(kTLRUsElavonAcquirerGuidStaging, kTLRUsChaseProviderGuidLive), "base"},
    };
    // A dynamic cast also succeeds for a base class, so the order of the questions matters and the
    // general UsReceiptData is asked last. The answer "base" covers any other class, a
    // SignatureReceiptData included.
    const auto kind = [](const std::shared_ptr<ReceiptData>& r) -> std::string {
        if (std::dynamic_pointer_cast<UsFirstDataReceiptData>(r)) return "firstdata";
        if (std::dynamic_pointer_cast<UsTsysReceiptData>(r)) return "tsys";
        if (std::dynamic_pointer_cast<UsElavonReceiptData>(r)) return "elavon";
        if (std::dynamic_pointer_cast<UsChaseReceiptData>(r)) return "chase";
        if (std::dynamic_pointer_cast<UsGlobalReceiptData>(r)) return "global";
        if (std::dynamic_pointer_cast<UsHeartlandReceiptData>(r)) return "heartland";
        if (std::dynamic_pointer_cast<UsWorldpayReceiptData>(r)) return "worldpay";
        return std::dynamic_pointer_cast<UsReceiptData>(r) ? "us" : "base";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto props = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        // An empty override switches the choice back to the merchant account. The value is saved
        // and so lasts beyond its case, which is why each case sets its own, even the one without
        // an override.
        ASSERT_TRUE(props->setTestReceiptSelectorOverrideConfigurationError(c.override.value_or(""), &error));
        ASSERT_TRUE(props->saveInternalPropertiesSavePublic(&error, true));
        EXPECT_EQ(kind(ReceiptData::getReceiptDataWithTransactionDetails(Sale{}.build())), c.expected);
    }
    // A cash transaction is matched against the card accounts too.
    Sale cash;
    cash.processType = 4;
    // The mixed pair of the last case is still stored, so the receipt falls to the base layout
    // until the override is cleared below.
    EXPECT_EQ(kind(ReceiptData::getReceiptDataWithTransactionDetails(cash.build())),
              "base");  // override still set
    auto props = TilloraPropertiesImpl::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(props->setTestReceiptSelectorOverrideConfigurationError(std::string(""), &error));
    ASSERT_TRUE(props->saveInternalPropertiesSavePublic(&error, true));
    // With the override gone, the stored account decides again. It has no cash scheme, yet its
    // TSYS layout is chosen for this cash sale.
    EXPECT_EQ(kind(ReceiptData::getReceiptDataWithTransactionDetails(cash.build())), "tsys");
    EXPECT_EQ(kind(ReceiptData::getSignatureReceiptDataWithTransactionDetails(cash.build())), "base");
    // "base" from kind() can't tell a signature receipt from a plain one, so the class is checked
    // directly.
    EXPECT_TRUE(std::dynamic_pointer_cast<SignatureReceiptData>(
        ReceiptData::getSignatureReceiptDataWithTransactionDetails(cash.build())));
    // A linked refund gets the base layout even for a card sale whose account leads to TSYS.
    EXPECT_EQ(kind(ReceiptData::getLinkedRefundReceiptDataWithTransactionDetails(Sale{}.build())), "base");
}

}  // namespace
}  // namespace vendamo
