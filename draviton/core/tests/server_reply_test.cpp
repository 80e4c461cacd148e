/*
 * Feeds literal JSON replies to the readers of DVTFactory, to the refund builder of
 * DVTHistoricalTransaction and to DVTNetworkTools::parseReply, and checks what each one makes of
 * them. Most tests turn text into a Value with json() and pass it straight to a reader.
 * Table-driven tests put each input in a SCOPED_TRACE, so a failure names the row that caused it.
 * The last test starts from raw bytes instead, where failure is reported through an error argument
 * next to a null Value. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_factory.h"
#include "draviton/core/dvt_historical_transaction.h"
#include "draviton/core/dvt_network_tools.h"

namespace draviton {
namespace {

using vplatform::Value;

// Goes straight to Value::parse, so replies built here skip the null removal and the top-level
// checks of parseReply.
Value json(const char* text) { return Value::parse(text); }

TEST(ServerReply, ChargeResultRules) {
    // A message outranks the status: once one is present, the result is Declined if options is an
    // object with at least one member, and Errored otherwise. The last row shows it, since
    // "success" with a message and {"a":1} is still Declined. Without a message, only the
    // "success" row is Approved.
    const struct {
        const char* reply;
        std::int64_t result;
    } cases[] = {
        {R"({"status":"success"})", DVTTransactionResultApproved},
        {R"({"status":"failed"})", DVTTransactionResultErrored},
        {R"({})", DVTTransactionResultErrored},
        {R"({"message":"m","options":{}})", DVTTransactionResultErrored},
        {R"({"message":"m","options":{"token":"c"}})", DVTTransactionResultDeclined},
        {R"({"message":"m","options":"text"})", DVTTransactionResultErrored},
        {R"({"status":"success","message":"m"})", DVTTransactionResultErrored},
        {R"({"status":"success","message":"m","options":{"a":1}})", DVTTransactionResultDeclined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(DVTFactory::resultFromChargeResponse(json(c.reply)), c.result);
    }
}

TEST(ServerReply, ChargeFieldsComeFromOptionsWhenItIsAnObject) {
    // The token appears at both levels with different values, so reading the wrong level shows up
    // as "outer". The message and reference_id are found at the top level even though options is
    // an object.
    const Value scoped = json(
        R"({"token":"outer","options":{"token":"inner","amount":1050,"response_tlv":"8A02","created_at":"2017-03-01T12:00:00Z",
            "cardholder_verification_method":"NO CVM"},"extra":{"cardholder_verification_method":"SIGN"},
            "message":"Declined","reference_id":42})");
    EXPECT_EQ(DVTFactory::chargeIdFromResponse(scoped), "inner");
    // Amounts arrive in hundredths, so 1050 is 10.50; toString drops the trailing zero, unlike the
    // toFixed(2) used in later tests.
    EXPECT_EQ(DVTFactory::amountFromResponse(scoped)->decimalValue()->toString(), "10.5");
    EXPECT_EQ(DVTFactory::responseTlvFromResponse(scoped), "8A02");
    EXPECT_TRUE(DVTFactory::transactedAtFromResponse(scoped));
    EXPECT_EQ(DVTFactory::cvmFromResponse(scoped), DVTCvmSignature) << "the top-level extra wins";
    EXPECT_EQ(DVTFactory::declineMessageFromResponse(scoped), "Declined");
    EXPECT_EQ(DVTFactory::referenceIdFromResponse(scoped), 42);

    // With options given as text, the readers fall back to the top level, so the outer token is
    // the charge id.
    const Value flat = json(R"({"token":"outer","options":"not an object","amount":"1050",
        "cardholder_verification_method":"NO_CVM"})");
    EXPECT_EQ(DVTFactory::chargeIdFromResponse(flat), "outer");
    EXPECT_FALSE(DVTFactory::amountFromResponse(flat)) << "an amount given as text is none";
    // The spelling must match exactly: "NO_CVM" with an underscore is unknown, while "NO CVM" with
    // a space is recognised.
    EXPECT_EQ(DVTFactory::cvmFromResponse(flat), DVTCvmUnknown);
    EXPECT_EQ(DVTFactory::cvmFromResponse(json(R"({"cardholder_verification_method":"NO CVM"})")),
              DVTCvmNone);
}

TEST(ServerReply, TimestampForms) {
    using namespace std::chrono;
    // Expected times are in UTC, so the offset is subtracted from the written time: 12:00 at
    // -05:00 is 17:00, and 12:00 at +01:30 is 10:30. A text without a time or zone, with an
    // impossible date, or with anything after the zone gives no time at all.
    const auto noon = sys_days(year(2017) / 3 / 1) + hours(12);
    const struct {
        const char* text;
        std::optional<system_clock::time_point> when;
    } cases[] = {
        {"2017-03-01T12:00:00.123-05:00", noon + hours(5) + milliseconds(123)},
        {"2017-03-01 12:00:00 -05:00", noon + hours(5)},
        {"2017-03-01T12:00:00Z", noon},
        {"2017-03-01T12:00:00+01:30", noon - minutes(90)},
        {"2017-03-01", std::nullopt},
        {"2017-03-01T12:00:00", std::nullopt},
        {"2017-02-30T12:00:00Z", std::nullopt},
        {"2017-03-01T12:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DVTFactory::dateFromApiTimestamp(c.text);
        // Stops before the dereferences below when only one side has a time.
        ASSERT_EQ(parsed.has_value(), c.when.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.when);
        }
    }
}

TEST(ServerReply, V2StateResultAndType) {
    // State names are case-sensitive, and a number is not taken as a state: "approved" and 7 both
    // give 0. Among rows with a known result, -500 is a refund, 100 or a missing amount is a sale,
    // and PRE_APPROVED with 0 is an authorization. Rows with an unknown result have an unknown
    // type too, even "approved" with amount 1.
    const struct {
        const char* reply;
        std::int64_t state;
        std::int64_t result;
        std::int64_t type;
    } cases[] = {
        {R"({"state":"APPROVED","amount":-500})", 4, DVTTransactionResultApproved, DVTTransactionTypeRefund},
        {R"({"state":"PRE_APPROVED","amount":0})", 2, DVTTransactionResultApproved,
         DVTTransactionTypeAuthorization},
        {R"({"state":"VOIDED","amount":100})", 6, DVTTransactionResultVoided, DVTTransactionTypeSale},
        {R"({"state":"DECLINED","amount":100})", 7, DVTTransactionResultDeclined, DVTTransactionTypeSale},
        {R"({"state":"SETTLED"})", 8, DVTTransactionResultApproved, DVTTransactionTypeSale},
        {R"({"state":"PENDING_VOID","amount":"12"})", 5, DVTTransactionResultUnknown,
         DVTTransactionTypeUnknown},
        {R"({"state":"approved","amount":1})", 0, DVTTransactionResultUnknown, DVTTransactionTypeUnknown},
        {R"({"state":7})", 0, DVTTransactionResultUnknown, DVTTransactionTypeUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const Value r = json(c.reply);
        EXPECT_EQ(DVTFactory::stateFromTransactionResponse(r), c.state);
        EXPECT_EQ(DVTFactory::resultFromTransactionResponse(r), c.result);
        EXPECT_EQ(DVTFactory::typeFromTransactionResponse(r), c.type);
    }
    const auto reader = DVTFactory::readerFromTransactionResponse(json(R"({"card":{"readerType":"R620"}})"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->cardReaderModel(), 8);
    // An unrecognised reader name gives no reader rather than a default one.
    EXPECT_FALSE(DVTFactory::readerFromTransactionResponse(json(R"({"card":{"readerType":"X1"}})")));
}

TEST(ServerReply, AmountsVoidsCapturesAndTokens) {
    EXPECT_EQ(DVTFactory::amountFromResponse(json(R"({"amount":1050})"))->decimalValue()->toFixed(2),
              "10.50");
    // The flag may be a boolean or the text "yes"; "no" and a missing flag both count as not
    // voided.
    EXPECT_TRUE(DVTFactory::successFromVoidTransactionResponse(json(R"({"voided":true})")));
    EXPECT_TRUE(DVTFactory::successFromVoidTransactionResponse(json(R"({"voided":"yes"})")));
    EXPECT_FALSE(DVTFactory::successFromVoidTransactionResponse(json(R"({"voided":"no"})")));
    EXPECT_FALSE(DVTFactory::successFromVoidTransactionResponse(json(R"({})")));
    EXPECT_EQ(DVTFactory::amountFromCaptureTransactionResponse(json(R"({"captured":true,"amount":700})"))
                  ->decimalValue()
                  ->toFixed(2),
              "7.00");
    // A captured amount needs both the flag and the amount, so either one missing or false gives
    // none.
    EXPECT_FALSE(
        DVTFactory::amountFromCaptureTransactionResponse(json(R"({"captured":false,"amount":700})")));
    EXPECT_FALSE(DVTFactory::amountFromCaptureTransactionResponse(json(R"({"captured":true})")));

    // CREATED alone is not enough: without a value the result is Errored.
    EXPECT_EQ(DVTFactory::resultFromTokenizeResponse(json(R"({"state":"CREATED","value":"t"})")),
              DVTTransactionResultApproved);
    EXPECT_EQ(DVTFactory::resultFromTokenizeResponse(json(R"({"state":"CREATED"})")),
              DVTTransactionResultErrored);
    EXPECT_EQ(DVTFactory::tokenizeStatusFromKey("PENDING_CREATED"), DVTTokenizeStatusPending);
    EXPECT_EQ(DVTFactory::tokenizeStatusFromKey("FAILED"), DVTTokenizeStatusUnknown);
}

TEST(ServerReply, MerchantDataKeepsOnlyWellTypedEntries) {
    // Filtering works inside lists as well: 2 stays, the text "5" becomes 5 and the object is
    // dropped, leaving {2, 5}. A text where a list belongs, or a number as public_key, removes the
    // whole key.
    const Value data = DVTFactory::dictionaryFromRefreshCredentialsResponse(
        json(R"({"emv_approved_readers":[2,"5",{"x":1}],"quickchip_approved_readers":"none","public_key":12,
                 "name":"Corner Shop","extra":true})"));
    EXPECT_EQ(data, (Value{{"emv_approved_readers", {2, 5}}, {"name", "Corner Shop"}}));
    // An empty reply gives an empty object, not a null Value.
    EXPECT_EQ(DVTFactory::dictionaryFromRefreshCredentialsResponse(json("{}")), Value::object());
}

TEST(ServerReply, RefundRecordTakesTheLastRefund) {
    const Value reply = json(R"({"status":"success","reference_id":"ref-9",
        "refunds":[{"amount":100,"token":"re_1"},{"amount":250,"token":"re_2","created_at":"2017-03-01T12:00:00Z"}],
        "card":{"card_type":"visa","first6":"411111","last4":"1111","name":"J DOE","transaction_method":"swiped"},
        "extra":{"fallback":true},"callback_url":"https://cb.example"})");
    // Both calls below get this same object, so the refused record's lack of parameters comes from
    // its reply and not from a missing argument.
    auto parameters = std::make_shared<DVTTransactionParameters>();
    const auto record = DVTHistoricalTransaction::
        historicalTransactionFromRefundResponseClientUuidCreatedAtTransactionParameters(
            reply, "UUID-1", std::nullopt, parameters);
    EXPECT_EQ(record->transactionType(), DVTTransactionTypeRefund);
    EXPECT_EQ(record->result(), DVTTransactionResultApproved);
    EXPECT_EQ(record->chargeId(), "re_2");
    EXPECT_EQ(record->referenceId(), "ref-9");
    // No creation time is passed in; the only one in the reply is the last refund's created_at.
    EXPECT_TRUE(record->transactedAt());
    ASSERT_TRUE(record->transactionParameters());
    EXPECT_EQ(record->transactionParameters()->amount()->decimalValue()->toFixed(2), "2.50");
    EXPECT_EQ(record->transactionParameters()->callbackUrl(), "https://cb.example");
    ASSERT_TRUE(record->cardInfo());
    EXPECT_EQ(record->cardInfo()->cardBrand(), DVTCardBrandVisa);
    // "swiped" becomes a fallback swipe because extra.fallback is true.
    EXPECT_EQ(record->cardInfo()->cardInputMethod(), DVTCardInputMethodSwipeFallback);
    EXPECT_FALSE(record->error());

    // Without a success status, the message becomes the error's description.
    const auto refused = DVTHistoricalTransaction::
        historicalTransactionFromRefundResponseClientUuidCreatedAtTransactionParameters(
            json(R"({"message":"Refund exceeds"})"), "UUID-2", std::nullopt, parameters);
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(refused->error()->code, 1215);
    EXPECT_EQ(refused->error()->localizedDescription, "Refund exceeds");
    EXPECT_EQ(refused->result(), DVTTransactionResultErrored);
    EXPECT_FALSE(refused->transactionParameters()) << "no refund listed, no amount";
}

TEST(ServerReply, BodiesParseToDictionariesWithoutNulls) {
    std::optional<vplatform::Error> error;
    // Null members are removed from objects, nested ones included, so a and b.c vanish. Arrays are
    // left as they are: d keeps its null element, and the object inside it keeps its null e.
    const Value reply = DVTNetworkTools::parseReply(
        vplatform::asBytes(R"({"a":null,"b":{"c":null,"d":[null,{"e":null}]},"f":1})"), error);
    EXPECT_FALSE(error);
    EXPECT_EQ(reply, json(R"({"b":{"d":[null,{"e":null}]},"f":1})"));

    // Valid JSON whose top level is not an object, such as [1,2] or 42, fails with the same code
    // as broken text.
    for (const char* bad : {"", "not json", "[1,2]", "42", "{\"a\":", "\"text\""}) {
        SCOPED_TRACE(bad);
        // Declared anew for each row, so an error left by an earlier row cannot satisfy the check.
        std::optional<vplatform::Error> failed;
        EXPECT_TRUE(DVTNetworkTools::parseReply(vplatform::asBytes(bad), failed).is_null());
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->code, 3840);
    }
    std::optional<vplatform::Error> deep;
    // The brackets balance, so the text is well formed and only its depth of 500 arrays can make
    // it fail.
    const std::string nested = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(DVTNetworkTools::parseReply(vplatform::asBytes("{\"a\":" + nested + "}"), deep).is_null());
    EXPECT_TRUE(deep);
}

}  // namespace
}  // namespace draviton
