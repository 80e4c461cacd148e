/*
 * Tests card payments from swipe parsing to a gateway round trip, along with the plain transaction
 * record. Table-driven cases cover track data, expiry dates, check digits and card types, with a
 * virtual clock where the current month matters. The gateway test sends real requests to the
 * fixture's gateway and inspects the form that arrived. The last test has several threads share
 * one record.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "corvanta/uesoap/corvanta_credit_card_payment.h"
#include "corvanta/uesoap/corvanta_ue_transaction.h"
#include "corvanta/uesoap/tests/pavora_test_support.h"
#include "platform/runtime/clock.h"
#include "platform/store/scoped_test_paths.h"

namespace vendamo {
namespace {

using testing::PavoraFixture;
using testing::pumpUntil;

// 15 March 2025, noon local time.
vplatform::SystemTimePoint march2025() {
    // tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025. The -1 lets
    // mktime work out daylight saving itself.
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(CorvantaCreditCardPaymentTest, TrackParsing) {
    // Pins today to March 2025, so the December 2025 expiry on these tracks stays in the future
    // whenever the test runs.
    vplatform::ClockScope clock(std::make_shared<vplatform::VirtualClock>(march2025()));
    struct Case {
        const char* name;
        std::optional<std::string> track;
        const char* number;  // null: fields unchanged from "old"
        const char* holder;
        const char* expiry;
        const char* cardMsg;
    };
    // Tracks carry the expiry as year then month and the field holds month then year, so "2512" is
    // expected as "1225". Too short a track leaves the fields alone, while an empty, absent or
    // separatorless one clears them. The holder name keeps its padding blanks.
    const Case cases[] = {
        {"track 2", ";4111111111111111=2512101?", "4111111111111111", "", "1225", validCardMsg},
        {"track 2, bad check digit", ";4111111111111112=2512101?", "4111111111111112", "", "1225",
         invalidCardMsg},
        {"too short", ";4111111111=2512", nullptr, nullptr, nullptr, "You didn't verify any credit card yet"},
        {"track 2 without separator", ";4111111111111111D251210", "", "", "",
         "You didn't verify any credit card yet"},
        {"track 1 with sentinel", "%B4111111111111111^DOE/JOHN            ^2512101000000000?",
         "4111111111111111", "DOE/JOHN            ", "1225", validCardMsg},
        {"track 1 without %", "B4111111111111111^DOE/JOHN            ^2512101000000000?", "4111111111111111",
         "DOE/JOHN            ", "1225", validCardMsg},
        {"empty", "", "", "", "", "You didn't verify any credit card yet"},
        {"absent", std::nullopt, "", "", "", "You didn't verify any credit card yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvantaCreditCardPayment p;
        // Seeded with a marker so that a field left alone can be told from one that was cleared.
        p.creditCardNumber = "old";
        p.creditCardHolderName = "old";
        p.creditCardExpDate = "old";
        p.parseMagswipeData(c.track);
        EXPECT_EQ(p.creditCardNumber, c.number ? c.number : "old");
        EXPECT_EQ(p.creditCardHolderName, c.holder ? c.holder : "old");
        EXPECT_EQ(p.creditCardExpDate, c.expiry ? c.expiry : "old");
        EXPECT_EQ(p.getCCVerifyMsg, c.cardMsg);
    }
}

TEST(CorvantaCreditCardPaymentTest, ExpiryAgainstTheCurrentMonth) {
    vplatform::ClockScope clock(std::make_shared<vplatform::VirtualClock>(march2025()));
    struct Case {
        const char* expiry;
        bool ok;
        const char* message;
    };
    // Against March 2025 the current month still passes, with or without the slash. "0225" fails
    // on the month, "0324" on the year, "1325" because there is no month 13, and "032" because it
    // is not four digits.
    const Case cases[] = {{"0325", true, validExpDate},     {"03/25", true, validExpDate},
                          {"0225", false, invalidExpMonth}, {"0324", false, invalidExpYear},
                          {"1325", false, invalidExpMonth}, {"0026", true, validExpDate},
                          {"032", false, invalidExpDate},   {"1299", true, validExpDate}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiry);
        CorvantaCreditCardPayment p;
        EXPECT_EQ(p.verifyExpDate(c.expiry), c.ok);
        EXPECT_EQ(p.getExpDateVerifyMsg, c.message);
    }
}

TEST(CorvantaCreditCardPaymentTest, LuhnNeedsACardNumber) {
    struct Case {
        const char* number;
        bool ok;
    };
    // The first number has the Luhn sum 30 (8 + 14 + 8), a multiple of ten; ending in 2 makes it
    // 31. Zeros always sum to a multiple of ten, so the two zero rows pin the length limit: eleven
    // digits fail and twelve pass.
    const Case cases[] = {
        {"4111111111111111", true}, {"4111111111111112", false}, {"", false},    {"0", false},
        {"00000000000", false},     {"000000000000", true},      {"abc", false}, {"4111111111111111*", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        CorvantaCreditCardPayment p;
        EXPECT_EQ(p.verifyCreditCard(c.number), c.ok);
        EXPECT_EQ(p.getCCVerifyMsg, c.ok ? validCardMsg : invalidCardMsg);
    }
}

TEST(CorvantaCreditCardPaymentTest, CardTypes) {
    struct Case {
        const char* number;
        std::int32_t code;
    };
    // Full numbers that fail the check digit expect -13, and numbers that are too short expect
    // -12, masked or not. Masked digits can't be summed, so those rows rest on length and the
    // visible prefix: "411111******1111" gets the same 2 as the full number.
    const Case cases[] = {
        {"4111111111111111", 2},
        {"4111111111111112", -13},
        {"55555555555555", 33},
        {"411111111111", -12},
        {"411", -12},
        {"378282246310005", 3},
        {"5555555555554444", 1},
        {"6011111111111117", 10},
        {"3530111333300000", 28},
        {"30569309025904", 4},
        {"9111111111111111", -13},
        {"411111******1111", 2},
        {"*3711111111111111", 3},
        {"37111******11111", 3},
        {"3711******1", -12},
        {"9999******999999", -14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(CorvantaCreditCardPayment::calCardType(c.number), c.code);
    }
    EXPECT_EQ(CorvantaCreditCardPayment::calMaskedCardType("3711111111111111"), 3);
    CorvantaCreditCardPayment p;
    EXPECT_TRUE(p.isJCBCard("3530111333300000"));
    // The same prefix with one digit fewer, so the prefix alone is not enough.
    EXPECT_FALSE(p.isJCBCard("353011133330000"));
    EXPECT_FALSE(p.isJCBCard("4111"));
}

// Counts callbacks, so that the test can wait for the first one and then check that it was the
// only one.
struct PaymentDelegate : CorvantaCreditCardPaymentDelegate {
    void finishProcessingPayment(std::shared_ptr<CorvantaTransactionResponse> r) override {
        ++calls;
        response = std::move(r);
    }
    int calls = 0;
    std::shared_ptr<CorvantaTransactionResponse> response;
};

class CardPaymentGatewayTest : public PavoraFixture {};

TEST_F(CardPaymentGatewayTest, ProcessesThroughTheGateway) {
    vplatform::ScopedTestPaths paths;
    // These three values are the source of the "Till iOS v1.2b7" part of the software field
    // checked below.
    vplatform::Paths::setInfoDictionary(
        {{"CFBundleExecutable", "Till"}, {"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "7"}});
    struct Case {
        const char* name;
        bool swipe;
        std::int32_t type;
        const char* iccdata;    // expected
        const char* magstripe;  // expected
    };
    const Case cases[] = {
        {"chip data", true, CorvantaCreditCardPayment::kChipDataPaymentType, "9F26AB", ""},
        {"stripe data", true, 0, "", "enc://9F26AB"},
        {"not swiped", false, 0, "caller-icc", "caller-stripe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<PaymentDelegate>();
        auto p = CorvantaCreditCardPayment::init();
        p->delegate = delegate;
        p->isCardSwipe = c.swipe;
        p->holdTransCardPaymentType = c.type;
        p->magStripData = "9F26AB";
        p->libraryString = "2.3.6";
        // The request already carries both card fields, so the swiped cases also prove that the
        // caller's values are replaced or emptied.
        p->holdTransInfoDict =
            std::make_shared<vplatform::Value>(vplatform::Value{{"command", "cc:sale"},
                                                                {"amount", "9.99"},
                                                                {"iccdata", "caller-icc"},
                                                                {"magstripe", "caller-stripe"}});
        p->processCCPayment();
        // The reply arrives asynchronously, so events are pumped until the delegate is called;
        // only then are the response and the recorded form there to check.
        ASSERT_TRUE(pumpUntil([&] { return delegate->calls > 0; }));
        EXPECT_EQ(delegate->calls, 1);
        ASSERT_TRUE(delegate->response);
        EXPECT_EQ(delegate->response->Status, "Approved");
        // An approved payment leaves the failure message at its initial text.
        EXPECT_EQ(p->getProcessCCFailMsg, "You didn't process any credit card yet");
        // Cases run one after another, so the last recorded form belongs to this one.
        const auto form = gateway.formRequests().back();
        EXPECT_EQ(form.field("UMiccdata"), c.iccdata);
        EXPECT_EQ(form.field("UMmagstripe"), c.magstripe);
        EXPECT_EQ(form.field("UMmagsupport"), "yes");
        EXPECT_EQ(form.field("UMsoftware"), "Till iOS v1.2b7 Library Version: 2.3.6");
        EXPECT_TRUE(form.authentic) << form.refusal;
    }

    // With no transaction dictionary set, the failure message is expected as soon as the call
    // returns, without pumping.
    auto empty = CorvantaCreditCardPayment::init();
    empty->processCCPayment();
    EXPECT_EQ(empty->getProcessCCFailMsg, "Unexpected error..");
}

TEST(CorvantaUeTransactionTest, PlainRecord) {
    CorvantaUeTransaction t;
    // Fields never set read as absent, not as empty text.
    EXPECT_FALSE(t.transid().has_value());
    EXPECT_FALSE(t.description().has_value());
    EXPECT_FALSE(t.email().has_value());
    t.setDescription(std::string("Coffee"));
    t.setCard4last(std::string("1111"));
    EXPECT_EQ(t.description(), "Coffee");
    EXPECT_EQ(t.card4last(), "1111");

    // Readers on other threads see whole values only.
    std::vector<std::thread> threads;
    // Two threads write "2.00" and two write "1111.11", and each may read another's value, so both
    // are accepted. The lengths differ, so a mix of the two would match neither.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&t, i] {
            for (int n = 0; n < 200; ++n) {
                t.setAmount(std::string(i % 2 ? "1111.11" : "2.00"));
                const auto a = t.amount();
                ASSERT_TRUE(a == "1111.11" || a == "2.00");
            }
        });
    }
    // The threads hold a reference to the local record, so they must finish before it goes out of
    // scope.
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vendamo
