/*
 * Checks the records that carry a payment through the engine: a transaction's details, its result
 * and the online authorisation request. The plain tests build a record from fixed fields and read
 * it back, unchanged or as derived values such as totals and masked card numbers. The merchant
 * account test also needs an open store: a hook supplies RecordingAccounts, which returns as text
 * the arguments the record used for its lookup.
 */
#include <gtest/gtest.h>

#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_result.h"
#include "tillora/settings/tests/store_test_support.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {
namespace {

// The exponent is the number of decimal places, so 500 reads as 5.00 with exponent 2 and as 500
// with exponent 0.
std::shared_ptr<CurrencyImpl> currency(std::uint64_t exponent) {
    return std::make_shared<CurrencyImpl>("826", "GBP", exponent, "£");
}

// Amount and gratuity are both in minor units, the first as text and the second as an integer. The
// fixed arguments give each record result 0, state 1 and transaction type 0.
TransactionDetails details(OptionalText amount, std::int64_t gratuity, std::uint64_t exponent,
                           OptionalText iccPan = std::nullopt, OptionalText partial = std::nullopt,
                           std::int32_t processType = 0) {
    return TransactionDetails(std::move(amount), currency(exponent), "A1B2C3", "REF-1", std::move(iccPan),
                              "01", "VISA", "02/01/2026 03:04:05", gratuity, false, false, std::nullopt, 0, 1,
                              processType, 0, std::move(partial));
}

// The total is amount plus gratuity, and the major form places the decimal point by the currency's
// exponent: 1234 + 150 = 1384, shown as 13.84.
TEST(TransactionDetailsRecord, DerivedAmountsInMajorAndMinorUnits) {
    const auto cash = details("500", 0, 2);
    EXPECT_EQ(cash.getTotalAmountMajor(), "5.00");
    EXPECT_EQ(cash.getTotalAmountMinor(), "500");
    EXPECT_EQ(cash.getAmountPartiallyAuthorisedMajor(), "0.00") << "no approved amount";
    EXPECT_EQ(cash.getAvailableOfflineSpendingAmountMajor(), "0.00");
    EXPECT_EQ(cash.getGratuityAmountMajor(), "0.00");

    auto tipped = details("1234", 150, 2, std::nullopt, "1000");
    EXPECT_EQ(tipped.getTotalAmountMajor(), "13.84");
    EXPECT_EQ(tipped.getTotalAmountMinor(), "1384");
    EXPECT_EQ(tipped.getGratuityAmountMajor(), "1.50");
    EXPECT_EQ(tipped.getAmountPartiallyAuthorisedMajor(), "10.00");
    // The leading zeros carry no value: the text reads as 12345, and exponent 2 turns it into
    // 123.45.
    tipped.setAvailableOfflineSpendingAmountMinor("000000012345");
    EXPECT_EQ(tipped.getAvailableOfflineSpendingAmountMajor(), "123.45");

    EXPECT_EQ(details("1234", 0, 0).getTotalAmountMajor(), "1234");
    EXPECT_EQ(details("not a number", 7, 2).getTotalAmountMinor(), "7") << "an unreadable amount counts as 0";
    EXPECT_EQ(details("99999999999999999999", 0, 0).getTotalAmountMinor(), "9223372036854775807")
        << "an amount past 64 bits saturates instead of wrapping";
    EXPECT_EQ(TransactionDetails::getAmountMajorExponent(1234, 2), "12.34");
    EXPECT_EQ(TransactionDetails::getAmountMajorExponent(1234, 0), "1234");
}

// Masking keeps the length of the number. With 16 digits, getFullMaskPan shows six leading and
// four trailing digits around 6 stars, and getPan shows the last four behind 12 stars. The third
// getter takes the count of leading digits, here 4, which leaves 8 stars.
TEST(TransactionDetailsRecord, CardNumberIsOnlyHandedOutMasked) {
    // The trailing F characters are filler and have to be dropped before masking. Counted as
    // digits, they would make the number 19 long and its visible end 1FFF.
    auto record = details("100", 0, 2, "4111111111111111FFF");
    EXPECT_EQ(record.getFullMaskPan(), "411111******1111");
    EXPECT_EQ(record.getPan(), "************1111");
    EXPECT_EQ(record.getMaskPanStartingDigitsNotMask(4), "4111********1111");

    // An empty PAN is kept as none, so the host's masked PAN is used instead.
    record.setIccPan(std::string());
    EXPECT_EQ(record.iccPan(), std::nullopt);
    EXPECT_EQ(record.getFullMaskPan(), std::nullopt) << "neither PAN";
    EXPECT_EQ(record.getPan(), std::nullopt);
    // getPan masks the host's text further: the six leading digits become stars too.
    record.setMaskPan("543210******0012");
    EXPECT_EQ(record.getFullMaskPan(), "543210******0012");
    EXPECT_EQ(record.getPan(), "************0012");
    record.setIccPan("5413330089010012");
    EXPECT_EQ(record.getFullMaskPan(), "541333******0012") << "the card's PAN wins over the host's";
    record.setIccPan("12345");
    EXPECT_EQ(record.getFullMaskPan(), "*****") << "too short to show anything";
}

TEST(TransactionDetailsRecord, FlagsAndStateAfterConstruction) {
    auto record = details("100", 0, 2);
    EXPECT_FALSE(record.signatureCompleted());
    EXPECT_FALSE(record.signatureDeclined());
    // Declined is derived from two flags: completed and not verified. Before completion it is
    // false, although verified is false as well.
    record.setSignatureCompleted(true);
    EXPECT_TRUE(record.signatureDeclined()) << "checked and not accepted";
    record.setSignatureVerified(true);
    EXPECT_FALSE(record.signatureDeclined());
    EXPECT_EQ(record.state(), 1);
    record.setState(3);
    EXPECT_EQ(record.state(), 3);

    // A declined linked refund.
    const TransactionDetails refund("700", currency(2), std::nullopt, "REF-2", "4111111111111111",
                                    std::nullopt, std::nullopt, "01/01/2026 00:00:00", 0, false, false,
                                    std::nullopt, 2, 2, 6, 1, std::nullopt);
    EXPECT_EQ(refund.result(), 2);
    EXPECT_EQ(refund.state(), 2);
    EXPECT_EQ(refund.processType(), 6);
    EXPECT_EQ(refund.transactionType(), 1);
    EXPECT_EQ(refund.iccPan(), "4111111111111111") << "the constructor keeps the text as given";
}

// Merchant accounts that record what the record asked for.
class RecordingAccounts : public TmsMerchantAccounts {
  public:
    std::map<std::string, CurrencyList> availableCurrencies() const override { return {}; }
    std::optional<Account> findMerchantAccountByPaymentMethodCurrencyAidPan(
        std::string_view method, const std::shared_ptr<CurrencyImpl>& c, const OptionalText& aid,
        const OptionalText& pan) const override {
        // The identifier spells out the four arguments, with a word of its own for an absent
        // currency, AID or PAN, so a failed comparison shows which argument was wrong.
        Account a;
        a.merchantIdentifier = std::string(method) + "|" + (c ? c->charCode() : "none") + "|" +
                               aid.value_or("noaid") + "|" + pan.value_or("nopan");
        return a;
    }
};

class TransactionDetailsStoreTest : public testing::StoreTest {};

TEST_F(TransactionDetailsStoreTest, MerchantAccountByPaymentMethodCurrencyAidAndMaskedPan) {
    // The hooks go in before the store is opened. The factory ignores its text argument, which is
    // why the setting saved below can be a plain word.
    StoreServiceHooks hooks;
    hooks.buildMerchantAccounts = [](const std::string&) { return std::make_shared<RecordingAccounts>(); };
    StoreServices::setHooks(hooks);
    openStore();
    {
        std::optional<vplatform::Error> error;
        const auto p = TilloraPropertiesImpl::init();
        ASSERT_TRUE(p->setMerchantAccountsConfigurationError(std::string("accounts"), &error));
        ASSERT_TRUE(p->saveInternalPropertiesSavePublic(&error, true));
    }
    // Process types 0 and 3 both look up the card method, 4 the cash method and 5 the cheque
    // method. The expected PAN is the masked form, so in these cases the full number does not
    // reach the lookup.
    const struct {
        std::int32_t processType;
        const char* expected;
    } cases[] = {
        {0, "PaymentMethod.Card|GBP|A0000000031010|411111******1111"},
        {3, "PaymentMethod.Card|GBP|A0000000031010|411111******1111"},
        {4, "PaymentMethod.Cash|GBP|A0000000031010|411111******1111"},
        {5, "PaymentMethod.Cheque|GBP|A0000000031010|411111******1111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processType);
        auto record = details("100", 0, 2, "4111111111111111", std::nullopt, c.processType);
        record.setApplicationIdentifier("A0000000031010");
        EXPECT_EQ(record.getMerchantIdentifier(), c.expected);
    }
}

TEST(TransactionResultRecord, KeepsWhatItWasGivenAndStartsWithoutScheme) {
    const auto gbp = currency(2);
    TransactionResult result(kTransactionResultDeclined, std::nullopt, "500", "02/01/2026 03:04:05",
                             std::nullopt, nullptr, gbp);
    // Pins the numeric value of kTransactionResultDeclined, so renumbering the constant fails
    // here.
    EXPECT_EQ(result.transactionResult(), 2);
    EXPECT_EQ(result.vureDuduReference(), std::nullopt);
    EXPECT_EQ(result.amount(), "500");
    EXPECT_EQ(result.dateTime(), "02/01/2026 03:04:05");
    EXPECT_EQ(result.dateTimeUTC(), std::nullopt);
    EXPECT_EQ(result.receiptData(), nullptr);
    // Shared pointers compare by address: this checks that the same currency object was kept, not
    // an equal copy.
    EXPECT_EQ(result.transactionCurrency(), gbp);
    EXPECT_EQ(result.cardSchemeId(), 0u);
    EXPECT_EQ(result.acquirerResponseCode(), std::nullopt);
    result.setCardSchemeId(7);
    result.setAcquirerResponseCode("05");
    EXPECT_EQ(result.cardSchemeId(), 7u);
    EXPECT_EQ(result.acquirerResponseCode(), "05");
}

// The request does no arithmetic: amount 1300 and gratuity 100 come back as separate texts. An
// absent track 2 stays absent although a masked one is given.
TEST(OnlineAuthRequestRecord, KeepsEveryFieldAsGiven) {
    auto tag = CEXIccTag::iccTagWithTagValue("0x9f26", "0102030405060708");
    const OnlineAuthRequest request(2, "1300", 3, "100", "ref", std::nullopt, "411111******1111=2512***",
                                    std::nullopt, 4, {tag}, {}, true);
    EXPECT_EQ(request.transactionType(), 2);
    EXPECT_EQ(request.amount(), "1300");
    EXPECT_EQ(request.amountType(), 3);
    EXPECT_EQ(request.gratuity(), "100");
    EXPECT_EQ(request.reference(), "ref");
    EXPECT_EQ(request.track2(), std::nullopt);
    EXPECT_EQ(request.maskedTrack2(), "411111******1111=2512***");
    EXPECT_EQ(request.offlineAuthCode(), std::nullopt);
    EXPECT_EQ(request.interfaceType(), 4u);
    // An ASSERT, because indexing an empty list in the next check would be undefined behaviour.
    ASSERT_EQ(request.iccTags().size(), 1u);
    EXPECT_EQ(request.iccTags()[0], tag);
    EXPECT_TRUE(request.extendedProperties().empty());
    EXPECT_TRUE(request.iccFallback());
}

}  // namespace
}  // namespace vendamo
