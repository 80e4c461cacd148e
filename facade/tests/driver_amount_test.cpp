// The app's "Amount" at each gateway driver: a number by its value, a text by its form; what its gateway
// cannot take as it stands is refused with the error the driver gives for a missing amount, before the
// driver starts anything.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facade/call_one_protocol.h"
#include "facade/draviton_v4_driver.h"
#include "facade/driver_support.h"
#include "facade/pavora_driver.h"
#include "facade/tests/test_support.h"
#include "facade/vuredudu_driver.h"

using namespace vendamo;
using vplatform::Error;
using vplatform::Value;

namespace {

using Call = void (CallOneProtocol::*)(const Value&, std::optional<Error>*);

// The call is a pointer to a CallOneProtocol member, so one entry can be run against whichever
// driver a row has made, and a new operation needs no code of its own in the loops.
struct Operation {
    const char* name;
    Call call;
};

// One driver: how to make it ready for requests, the operations that read "Amount", what else a
// request needs to reach the amount check, and a request that passes it to fail on its reference.
struct DriverRow {
    const char* name;
    // Runs once per row. All operations and amounts of the row then go to that same driver, so a
    // refused request must leave it able to judge the next one.
    std::function<std::shared_ptr<CallOneProtocol>()> make;
    std::vector<Operation> operations;
    Value otherKeys;
    std::vector<std::string> refused;   // besides the texts every gateway refuses
    std::vector<std::string> accepted;  // amounts it takes, each checked on `control`
    // Must be an operation that demands a reference and checks it after the amount. With any other
    // operation an accepted amount would go further than this test intends, or leave no error to
    // compare.
    Operation control;
    Error controlError;  // the reference error: the amount itself passed
};

// The texts fail for different reasons: a sign, an exponent, letters, spaces, a thousands
// separator, nothing at all, or a value of zero. "00" is refused for its value and not for its
// leading zero, as "0012" is accepted at VureDudu. The 32 nines are more than a 64-bit integer
// holds, so a reader that let the number wrap would be caught here.
const std::vector<std::string> kRefusedEverywhere = {
    "-1", "1e99", "12a", "0", "00", "0x10", " 12", "12 ", "+5", "1,000", "", std::string(32, '9'),
};

}  // namespace

// Each refused amount goes through every operation listed for its driver and must give the
// missing-amount error. Each accepted amount goes through the control operation alone, without a
// reference, and must get as far as the reference error. The two halves together pin both sides of
// each gateway's limit.
TEST(DriverAmountTest, EachDriverRefusesAnAmountItsGatewayCannotTakeAsAMissingOne) {
    const Operation sale{"sale", &CallOneProtocol::processSaleWithError};
    const Operation authorisation{"authorisation", &CallOneProtocol::processAuthorizationWithError};
    const Operation refund{"refund", &CallOneProtocol::processReturnWithError};
    const Operation voiding{"void", &CallOneProtocol::processVoidWithError};
    const Operation capture{"capture", &CallOneProtocol::processCaptureWithError};
    // The limits are tested on both sides. VureDudu takes whole minor units up to 9999999, so
    // "10000000" is one too many. Draviton and Pavora take up to 999999999999 minor units:
    // "9999999999.99" is exactly that, while "10000000000.00" and "1000000000000" are both one
    // past it. The dollar sign separates those two, as Draviton takes "$12.50" and Pavora refuses
    // it.
    const DriverRow rows[] = {
        {"VureDudu",
         [] { return std::make_shared<VureDuduDriver>(); },
         {sale, refund, voiding},
         Value{{"Cardinfo", R"({"First6":"476173","Last4":"0010"})"}},
         {"12.50", "12.5", "$125", "10000000"},
         {"1", "1250", "9999999", "0012"},
         voiding,
         Error("NO Reference", 5013)},
        {"Draviton",
         [] {
             // A device has to be selected before it can be connected, and connected before a
             // request gets past the connection check. Errors of these two steps aren't looked at
             // here; a step that failed would show up below as a connection error where an amount
             // error is expected.
             auto driver = std::make_shared<Dravitonv4>();
             std::optional<Error> error;
             driver->selectPinPadConfigurationError("R620", &error);
             driver->connectPinPad(&error);
             return driver;
         },
         {sale, authorisation, refund, voiding, capture},
         Value::object(),
         {"12.345", "12.", ".5", "1.2.3", "$", "0.00", "10000000000.00", "1000000000000"},
         {"1", "0.01", "12.5", "$12.50", "1250", "9999999999.99", "999999999999"},
         capture,
         Error("NO Reference", 5014)},
        {"Pavora",
         [] { return std::make_shared<PavoraDriver>(); },
         {sale, authorisation, refund, voiding, capture},
         Value::object(),
         {"12.345", "12.", ".5", "1.2.3", "$12.50", "0.00", "1000000000000"},
         {"1", "0.01", "12.5", "12.50", "9999999999.99", "999999999999"},
         refund,
         Error("NO Reference", 5013)},
    };
    const Error missing("NO Amount", 5007);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto driver = row.make();
        // A copy, because the row's own texts are appended and the shared list must stay the same
        // for the next driver.
        std::vector<std::string> refused = kRefusedEverywhere;
        refused.insert(refused.end(), row.refused.begin(), row.refused.end());
        for (const auto& operation : row.operations) {
            SCOPED_TRACE(operation.name);
            for (const auto& amount : refused) {
                SCOPED_TRACE("Amount \"" + amount + "\"");
                Value request = row.otherKeys;
                request["Amount"] = amount;
                // A reference is given so that its absence can't be what the driver refuses.
                request["Reference"] = "R1";
                // Fresh for each amount. If a call reports nothing, the optional stays empty and
                // the comparison fails, where a reused one would still hold the previous refusal.
                std::optional<Error> error;
                ((*driver).*operation.call)(request, &error);
                EXPECT_EQ(error, missing);
            }
            // A negative number is refused as a negative text is.
            std::optional<Error> error;
            Value negative = row.otherKeys;
            negative["Amount"] = -5;
            ((*driver).*operation.call)(negative, &error);
            EXPECT_EQ(error, missing);
        }
        for (const auto& amount : row.accepted) {
            SCOPED_TRACE("accepted Amount \"" + amount + "\"");
            // "Reference" is left out on purpose: the call then stops at the reference check,
            // which shows that the amount passed.
            Value request = row.otherKeys;
            request["Amount"] = amount;
            std::optional<Error> error;
            ((*driver).*row.control.call)(request, &error);
            EXPECT_EQ(error, row.controlError);
        }
    }
}

TEST(DriverAmountTest, MinorUnitsFollowTheGatewaysForm) {
    using driver_support::minorUnitsOfAmount;
    // A single decimal counts as tenths: 12 * 100 + 50 = 1250.
    EXPECT_EQ(minorUnitsOfAmount("12.5", driver_support::kDravitonAmountForm), 1250);
    // Dollar signs are dropped wherever they stand, so this reads as "12.05", which is 1205 minor
    // units.
    EXPECT_EQ(minorUnitsOfAmount("$1$2.05", driver_support::kDravitonAmountForm), 1205);
    // Digits without a point are minor units already and aren't multiplied by 100.
    EXPECT_EQ(minorUnitsOfAmount("1250", driver_support::kPavoraAmountForm), 1250);
    EXPECT_EQ(minorUnitsOfAmount("0.07", driver_support::kPavoraAmountForm), 7);
    // Leading zeros don't make the text octal: the result is 12, not 10.
    EXPECT_EQ(minorUnitsOfAmount("0012", driver_support::kVureDuduAmountForm), 12);
    EXPECT_EQ(minorUnitsOfAmount("9999999", driver_support::kVureDuduAmountForm), 9999999);
    // Many leading zeros are still a small amount; many digits are not.
    EXPECT_EQ(minorUnitsOfAmount(std::string(40, '0') + "5", driver_support::kVureDuduAmountForm), 5);
    EXPECT_FALSE(minorUnitsOfAmount(std::string(40, '9'), driver_support::kDravitonAmountForm));
}

// One amount value under each gateway's form: the minor units it is read as, or none for a refusal.
// A number is read by its value (its source form is gone once parsed), a text by its form.
TEST(DriverAmountTest, ANumberIsReadByItsValueAndATextByItsForm) {
    using driver_support::requestAmount;
    using Units = std::optional<std::int64_t>;
    // One expected result per gateway, so that a change to one form shows at once whether it moved
    // another.
    struct Row {
        const char* what;
        Value amount;
        Units vureDudu, draviton, pavora;
    };
    const Units none;
    // A number with a whole value is minor units however it was written, so 1250.0 gives 1250, but
    // the text "1250.0" has a point and is major units, giving 125000. A number with a fraction is
    // major units: 12.5 gives 1250, and none at VureDudu, which has no decimals. 0.1 + 0.2 is
    // stored as slightly more than 0.3, so it isn't an amount of two decimals and is refused
    // rather than rounded.
    const Row rows[] = {
        {"a whole number", Value(1250), 1250, 1250, 1250},
        {"the same value with a point", Value::parse("1250.0"), 1250, 1250, 1250},
        {"the same value with an exponent", Value::parse("1.25e3"), 1250, 1250, 1250},
        {"the same value as an unsigned number", Value(std::uint64_t{1250}), 1250, 1250, 1250},
        {"a whole value written with decimals is whole minor units", Value::parse("12.00"), 12, 12, 12},
        {"a fraction is major units, as its text is", Value::parse("12.5"), none, 1250, 1250},
        {"two decimals", Value::parse("19.99"), none, 1999, 1999},
        {"a cent written with an exponent", Value::parse("1e-2"), none, 1, 1},
        {"the text of a fraction", Value("12.5"), none, 1250, 1250},
        {"a text with a point is major units, whatever follows it", Value("1250.0"), none, 125000, 125000},
        {"a text of digits", Value("1250"), 1250, 1250, 1250},
        {"binary noise: no decimal of two places", Value(0.1 + 0.2), none, none, none},
        {"a third decimal", Value::parse("12.345"), none, none, none},
        {"negative", Value::parse("-12.5"), none, none, none},
        {"negative zero", Value(-0.0), none, none, none},
        {"zero", Value(0.0), none, none, none},
        {"huge", Value::parse("1e300"), none, none, none},
        {"the largest double", Value(std::numeric_limits<double>::max()), none, none, none},
        {"the smallest subnormal", Value(std::numeric_limits<double>::denorm_min()), none, none, none},
        {"not a number", Value(std::nan("")), none, none, none},
        {"infinite", Value(std::numeric_limits<double>::infinity()), none, none, none},
        {"the largest whole amount", Value::parse("999999999999.0"), none, 999999999999, 999999999999},
        {"past it", Value::parse("1e12"), none, none, none},
        {"the largest at VureDudu", Value::parse("9999999.0"), 9999999, 9999999, 9999999},
        {"a boolean", Value(true), none, none, none},
        {"null", Value(), none, none, none},
        {"an object", Value{{"value", 1250}}, none, none, none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + row.amount.dump());
        const Value request{{"Amount", row.amount}};
        EXPECT_EQ(requestAmount(request, driver_support::kVureDuduAmountForm), row.vureDudu);
        EXPECT_EQ(requestAmount(request, driver_support::kDravitonAmountForm), row.draviton);
        EXPECT_EQ(requestAmount(request, driver_support::kPavoraAmountForm), row.pavora);
    }
    // A request without the key, or one that isn't an object, has to come back as no amount and
    // not as an exception.
    EXPECT_EQ(requestAmount(Value::object(), driver_support::kPavoraAmountForm), none) << "no Amount";
    EXPECT_EQ(requestAmount(Value::array(), driver_support::kPavoraAmountForm), none) << "no request object";
}
