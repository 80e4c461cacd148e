/*
 * Runs the shared helper over hand-built tags and gateway responses and checks what it derives for
 * a receipt: verification result, card brand, masked number, expiry, holder and invoice. The
 * settings and helper singletons are reset before each test, because a start type or tag set
 * stored by one test could carry over into the next. The card-field test relies on that stored
 * state: it puts the interface type and the tags on the helper first and then asks it to fill a
 * response.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvanta/castles/corvanta_receipt_info.h"
#include "corvanta/castles/tests/castles_test_support.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_castle_tags.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"

namespace vendamo {
namespace {

CorvantaCastleTags tagsOf(std::initializer_list<std::pair<const char*, const char*>> items) {
    CorvantaCastleTags tags;
    for (const auto& [tag, value] : items) tags.set(tag, value);
    return tags;
}

class ReceiptFieldsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        helper = CorvantaCastleHelperMethod::getInstance();
    }
    std::shared_ptr<CorvantaCastleHelperMethod> helper;
};

TEST_F(ReceiptFieldsTest, TheCvmResultComesFromTheCodeBitsOf9F34) {
    struct Case {
        const char* name;
        CorvantaCastleTags tags;
        std::int32_t result;
    };
    // The low six bits of the first byte select the result. 42 is 0100 0010; without the
    // apply-next bit 000010 remains and gives 0, and 5E drops to 1E, 011110, which gives 4. All
    // zeros gives 7, while 000002 has the same zero code but a non-zero last byte and gives 5.
    // Without 9F34, a tag 99 gives 0, other tags give 4 and an empty set gives 7.
    const Case cases[] = {
        {"signature", tagsOf({{"9F34", "1E0300"}}), 4},
        {"online PIN, apply-next bit ignored", tagsOf({{"9F34", "420300"}}), 0},
        {"signature, apply-next bit ignored", tagsOf({{"9F34", "5E0300"}}), 4},
        {"no CVM required", tagsOf({{"9F34", "1F0000"}}), 6},
        {"reserved code", tagsOf({{"9F34", "3F0000"}}), 7},
        {"all zeros reads as a single digit", tagsOf({{"9F34", "000000"}}), 7},
        {"a set low bit leaves the code at failed", tagsOf({{"9F34", "000002"}}), 5},
        {"offline enciphered PIN", tagsOf({{"9F34", "040000"}}), 1},
        {"offline plain PIN", tagsOf({{"9F34", "010000"}}), 2},
        {"enciphered PIN and signature", tagsOf({{"9F34", "050000"}}), 3},
        {"plain PIN and signature", tagsOf({{"9F34", "030000"}}), 8},
        {"no 9F34, a PIN block", tagsOf({{"99", "1234"}}), 0},
        {"no 9F34, no PIN block", tagsOf({{"9F02", "000000001000"}}), 4},
        {"no tags", CorvantaCastleTags(), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helper->getCVMResult(&c.tags), c.result);
    }
    EXPECT_EQ(helper->getCVMResult(nullptr), 7);
}

TEST_F(ReceiptFieldsTest, TheCvmDecisionIsLoggedWhateverTheDebugSetting) {
    // With debug logging off both texts must still arrive: the six code bits of 1E as binary text,
    // then the message for a call without tags.
    CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(false);
    testing::NotificationTexts log(MiddlewareLogNotification);
    const auto signature = tagsOf({{"9F34", "1E0300"}});
    helper->getCVMResult(&signature);
    helper->getCVMResult(nullptr);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"cvm binary result: 011110", "NO CVM AVAILABLE"}));
}

TEST_F(ReceiptFieldsTest, CardTypesAreNamedFromTheMaskedNumber) {
    struct Case {
        const char* masked;
        const char* type;
    };
    // Leading digits and total length both count, with F in place of a hidden digit. The 4761
    // numbers are Visa at 16 or 13 characters but Unknown at 15. 3712FFFFFFF1234 has the American
    // Express length of 15, yet shows four leading digits instead of six and is Unknown.
    const Case cases[] = {
        {"476173FFFFFF0119", "Visa"},          {"4761739FFFFF0", "Visa"},
        {"476173FFFFF0119", "Unknown"},        {"545454FFFFFF5454", "Master Card"},
        {"361234FFFF1234", "Master Card"},     {"371234FFFFF1234", "American Express"},
        {"371234FFFFFF1234", "Unknown"},       {"3712FFFFFFF1234", "Unknown"},
        {"601150FFFFFF1234", "Discover"},      {"650000FFFFFF1234", "Discover"},
        {"305000FFFF1234", "Diners"},          {"353000FFFFFF1234", "JCB"},
        {"777775FFFFFFFFFF1234", "Gift Card"}, {"77777", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.masked);
        EXPECT_EQ(CorvantaCastleHelperMethod::getMaskedCardType(c.masked), c.type);
    }
}

TEST_F(ReceiptFieldsTest, TheGatewayAnswerCarriesTheCardFieldsOfTheStartAnswer) {
    struct Case {
        const char* name;
        std::int32_t interfaceType;
        const char* expiry;
    };
    // 5F24 holds 251231, year first. Types 4 and 1 turn it into month and year, 1225; the keyed
    // type 3 keeps year and month, 2512.
    const Case cases[] = {{"chip", 4, "1225"}, {"keyed", 3, "2512"}, {"contactless", 1, "1225"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper->setStartTransType(c.interfaceType);
        helper->setAuthTagsDict(
            tagsOf({{"DFAE5A", "476173FFFFFF0119"}, {"5F24", "251231"}, {"5F20", "CARD/TEST"}}));
        auto response = std::make_shared<CorvantaTransactionResponse>();
        const auto filled = helper->parseCreditCardInfo(response);
        ASSERT_EQ(filled, response);
        EXPECT_EQ(filled->cardType, "Visa");
        EXPECT_EQ(filled->maskedCardNum, "476173xxxxxx0119");
        EXPECT_EQ(filled->expirationDate, c.expiry);
        EXPECT_EQ(filled->cardHolderName, "CARD/TEST");
    }
    // These tags have neither card number nor holder, so the masked number stays unset and a
    // holder name already present is removed.
    helper->setAuthTagsDict(tagsOf({{"9F02", "000000001000"}}));
    auto bare = std::make_shared<CorvantaTransactionResponse>();
    bare->cardHolderName = "stale";
    helper->parseCreditCardInfo(bare);
    EXPECT_FALSE(bare->maskedCardNum);
    EXPECT_FALSE(bare->cardHolderName) << "a missing 5F20 clears the holder";
    // No stored tag set differs from a set without card tags: the response is left untouched.
    helper->setAuthTagsDict(std::nullopt);
    auto untouched = std::make_shared<CorvantaTransactionResponse>();
    untouched->cardHolderName = "kept";
    helper->parseCreditCardInfo(untouched);
    EXPECT_EQ(untouched->cardHolderName, "kept");
}

TEST_F(ReceiptFieldsTest, AReceiptRecordTakesTheGatewayAnswerAndTheRequest) {
    auto response = std::make_shared<CorvantaTransactionResponse>();
    response->Status = "Approved";
    response->RefNum = "3100001";
    response->Error = "Approved";
    response->AuthCode = "A00001";
    const vplatform::Value withInvoice{{"invoice", "INV-7"}, {"command", "cc:sale"}};
    // Invoice and command come from the request. The response has no card type, so the receipt
    // gets N/A.
    const auto receipt = helper->buildReceipt(response, "00", &withInvoice, "contactless");
    EXPECT_EQ(receipt->invoiceNum, "INV-7");
    EXPECT_EQ(receipt->transResult, "Approved");
    EXPECT_EQ(receipt->refNum, "3100001");
    EXPECT_EQ(receipt->transError, "Approved");
    EXPECT_EQ(receipt->authCode, "A00001");
    EXPECT_EQ(receipt->command, "cc:sale");
    EXPECT_EQ(receipt->transResponseCode, "00");
    EXPECT_EQ(receipt->transDataSource, "contactless");
    EXPECT_EQ(receipt->cardType, "N/A");
    const vplatform::Value emptyInvoice{{"invoice", ""}};
    // An empty invoice and a missing request both fall back to 10000. The second call also passes
    // a null response and must still get a receipt.
    EXPECT_EQ(helper->buildReceipt(response, "", &emptyInvoice, "")->invoiceNum, "10000");
    EXPECT_EQ(helper->buildReceipt(nullptr, "", nullptr, "")->invoiceNum, "10000");
}

}  // namespace
}  // namespace vendamo
