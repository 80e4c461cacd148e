/*
 * Tests capture, refund and refresh on a stored transaction record, along with its comparison,
 * archiving and copying, against a scripted server. The server answers inside each call and logs
 * the call's name, so tests can check both the outcome and which requests were sent, in which
 * order. A capture that reaches the server is followed by a lookup that refreshes the record,
 * which is why one operation can leave two entries in the log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_error.h"
#include "draviton/core/dvt_historical_transaction.h"
#include "platform/runtime/clock.h"

namespace draviton {
namespace {

using vplatform::Value;

// Answers every call at once with what the test scripted, and counts the calls.
class ScriptedServer : public DVTNetworkInterface {
  public:
    // Reply and error are handed over together, so a scripted error arrives along with a filled
    // reply; the record has to go by the error.
    void transactionForChargeIdCredentialsWithCompletion(const std::optional<std::string>&,
                                                         const std::shared_ptr<DVTCredentials>&,
                                                         ReplyCompletion completion) override {
        calls.push_back("lookup");
        completion(lookup, lookupError);
    }
    void voidTransactionWithCompletion(std::shared_ptr<const DVTServerTransaction>,
                                       FlagCompletion completion) override {
        calls.push_back("void");
        completion(true, std::nullopt);
    }
    // Echoes the requested amount as the captured one. With captureAnswers off there is no amount,
    // which together with captureError plays a refusal.
    void captureAmountForTransactionWithCompletion(const std::optional<DVTAmount>& amount,
                                                   std::shared_ptr<const DVTServerTransaction>,
                                                   AmountCompletion completion) override {
        calls.push_back("capture");
        completion(captureAnswers ? amount : std::nullopt, captureError);
    }
    // Gives neither a record nor an error, which the tests read as a refund that reached the
    // server and was not refused.
    void refundAmountForTransactionWithCompletion(const std::optional<DVTAmount>&,
                                                  std::shared_ptr<const DVTServerTransaction>,
                                                  RecordCompletion completion) override {
        calls.push_back("refund");
        completion(nullptr, std::nullopt);
    }

    // The amount is in the currency's smallest unit: 1999 is read back as 19.99.
    Value lookup = Value{{"id", "ch_1"}, {"state", "APPROVED"}, {"amount", 1999}};
    std::optional<vplatform::Error> lookupError;
    bool captureAnswers = true;
    std::optional<vplatform::Error> captureError;
    std::vector<std::string> calls;
};

// The record gets the scripted server before any operation runs, so its requests end up in that
// server's call log.
std::shared_ptr<DVTHistoricalTransaction> recordOfType(std::int64_t type,
                                                       const std::shared_ptr<ScriptedServer>& server) {
    auto record = DVTHistoricalTransaction::
        historicalTransactionWithClientUuidCreatedAtTransactionTypeTransactionParameters(
            "U-1", std::nullopt, type, std::make_shared<DVTTransactionParameters>());
    record->setNetworkInterface(server);
    record->setChargeId("ch_1");
    return record;
}

struct RecordAnswer {
    int calls = 0;
    bool success = false;
    std::optional<vplatform::Error> error;
};

// Keeps a reference to the answer, which must therefore live until the completion has run.
DVTHistoricalTransaction::FlagCompletion into(RecordAnswer& a) {
    return [&a](bool s, std::optional<vplatform::Error> e) {
        ++a.calls;
        a.success = s;
        a.error = std::move(e);
    };
}

TEST(HistoricalTransaction, OperationsRefusedByTypeOrResult) {
    auto server = std::make_shared<ScriptedServer>();
    // The rules depend on both type and result. An approved authorization can be captured, but
    // once voided it is refused with 1218. A sale is refused capture with its own code, 1217, and
    // can be refunded. An unknown type is let through for both.
    const struct {
        const char* name;
        std::int64_t type;
        std::int64_t result;
        long captureCode;  // 0: goes to the server
        long refundCode;
    } cases[] = {
        {"sale", DVTTransactionTypeSale, DVTTransactionResultApproved, 1217, 0},
        {"authorization", DVTTransactionTypeAuthorization, DVTTransactionResultApproved, 0, 1219},
        {"voided authorization", DVTTransactionTypeAuthorization, DVTTransactionResultVoided, 1218, 1219},
        {"unknown", DVTTransactionTypeUnknown, DVTTransactionResultApproved, 0, 0},
        {"refund", DVTTransactionTypeRefund, DVTTransactionResultApproved, 1218, 1219},
        {"tokenization", DVTTransactionTypeTokenize, DVTTransactionResultApproved, 1218, 1219},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one server, so the log has to start empty for the call count below to be
        // right.
        server->calls.clear();
        auto record = recordOfType(c.type, server);
        record->setResult(c.result);
        // Refund first: a capture refreshes the record, which may change its type.
        bool refunded = false;
        std::optional<vplatform::Error> refundError;
        // The flag is needed besides the error: without it a completion that never ran would look
        // just like a refund without an error.
        record->refundTransactionWithAmountCompletion(DVTAmount::initWithInteger(5), [&](auto, auto e) {
            refunded = true;
            refundError = e;
        });
        ASSERT_TRUE(refunded);
        // No error is mapped to 0, the table's mark for an operation that goes through.
        EXPECT_EQ(refundError ? refundError->code : 0, c.refundCode);
        RecordAnswer capture;
        record->captureTransactionWithAmountCompletion(DVTAmount::initWithInteger(5), into(capture));
        ASSERT_EQ(capture.calls, 1);
        EXPECT_EQ(capture.error ? capture.error->code : 0, c.captureCode);
        // A capture that goes through costs two calls, capture and lookup, and a refund costs one.
        // The sale gives 0 + 1 = 1, the authorization 2 + 0 = 2, the unknown type 2 + 1 = 3 and
        // the voided authorization 0, so a refused operation sends nothing.
        const std::size_t expectedCalls = (c.captureCode ? 0 : 2) + (c.refundCode ? 0 : 1);
        EXPECT_EQ(server->calls.size(), expectedCalls);
    }
}

TEST(HistoricalTransaction, CaptureAnswersAfterTheRefreshWhateverItsOutcome) {
    auto server = std::make_shared<ScriptedServer>();
    // Only the lookup after the capture fails. The money has been captured by then, so the caller
    // must still hear success and no error.
    server->lookupError = dvtError(500, "lookup failed");
    auto record = recordOfType(DVTTransactionTypeAuthorization, server);
    RecordAnswer answer;
    record->captureTransactionWithAmountCompletion(DVTAmount::initWithInteger(700), into(answer));
    EXPECT_EQ(server->calls, (std::vector<std::string>{"capture", "lookup"}));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.success);
    EXPECT_FALSE(answer.error);

    // Now the capture itself is refused, and its own error is the one reported, not the lookup
    // error that is still scripted.
    server->captureAnswers = false;
    server->captureError = dvtError(1, "refused");
    RecordAnswer refused;
    record->captureTransactionWithAmountCompletion(DVTAmount::initWithInteger(700), into(refused));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error->localizedDescription, "refused");
}

TEST(HistoricalTransaction, RefreshReplacesServerStateAndClearsLocalFields) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    // With the virtual clock standing still, the creation time can be compared exactly further
    // down.
    vplatform::ClockScope scope{clock};
    auto server = std::make_shared<ScriptedServer>();
    server->lookup =
        Value{{"id", "ch_9"},
              {"state", "DECLINED"},
              {"message", "Do not honour"},
              {"amount", 1999},
              {"processorTransactionReference", "P-1"},
              {"callbackUrl", "https://cb.example"},
              {"metadata", {{"order", 3}}},
              {"card", {{"brand", "MASTER_CARD"}, {"last4", "4444"}, {"entryMethod", "CHIP_READ"}}}};
    auto record = recordOfType(DVTTransactionTypeSale, server);
    // These local fields are filled first so that their clearing by the refresh can be seen; the
    // reply holds no value for them.
    record->setCardToken("tok");
    record->setTransactedAt(vplatform::wallClockNow());
    record->setSignatureUrl("https://sig.example");
    record->setError(dvtError(1, "old"));
    RecordAnswer answer;
    record->refreshWithCompletion(into(answer));
    ASSERT_TRUE(answer.success);
    // The reply carries no creation time, and the record ends up with the current time of the
    // clock.
    EXPECT_EQ(record->createdAt(), clock->systemNow());
    EXPECT_FALSE(record->cardToken());
    EXPECT_FALSE(record->transactedAt());
    EXPECT_FALSE(record->signatureUrl());
    EXPECT_FALSE(record->error());
    EXPECT_EQ(record->chargeId(), "ch_9");
    EXPECT_EQ(record->referenceId(), "P-1");
    EXPECT_EQ(record->result(), DVTTransactionResultDeclined);
    EXPECT_EQ(record->declineMessage(), "Do not honour");
    EXPECT_EQ(record->apiTransactionState(), DVTApiTransactionStateDeclined);
    EXPECT_EQ(record->transactionParameters()->amount()->decimalValue()->toFixed(2), "19.99");
    EXPECT_EQ(record->transactionParameters()->callbackUrl(), "https://cb.example");
    EXPECT_EQ(record->transactionParameters()->metadata(), (Value{{"order", 3}}));
    EXPECT_EQ(record->cardInfo()->cardBrand(), DVTCardBrandMasterCard);
    EXPECT_EQ(record->cardInfo()->cardInputMethod(), DVTCardInputMethodDip);

    // The scripted reply is still complete, so the error alone marks this refresh as failed.
    server->lookupError = dvtError(7, "gone");
    RecordAnswer failed;
    record->refreshWithCompletion(into(failed));
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(record->chargeId(), "ch_9") << "a failed refresh changes nothing";
}

TEST(HistoricalTransaction, EqualityArchiveAndCopy) {
    auto server = std::make_shared<ScriptedServer>();
    auto a = recordOfType(DVTTransactionTypeSale, server);
    a->setResult(DVTTransactionResultApproved);
    a->setCardInfo(std::make_shared<DVTCardInfo>(DVTCardBrandVisa, "424242", "4242", std::nullopt, 2));
    a->setReferenceId("R");
    auto b = a->copy();
    b->setChargeId("other");
    b->setUuid("other");
    EXPECT_TRUE(a->isEqual(b.get())) << "charge id and uuid are not compared";
    // The decline message does count in the comparison, unlike the charge id and uuid changed
    // above.
    b->setDeclineMessage("x");
    EXPECT_FALSE(a->isEqual(b.get()));
    // The copy shares the same interface object, so its operations go to the same server.
    EXPECT_EQ(b->networkInterface(), server);

    // Set before encoding so that the archive has to carry an error too; the comparison below is
    // made with it in place.
    a->setError(dvtError(1216, "Transaction is already voided"));
    const auto restored = DVTHistoricalTransaction::decode(a->encode());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->isEqual(a.get()));
    EXPECT_EQ(restored->chargeId(), "ch_1");
    EXPECT_EQ(restored->uuid(), "U-1");
    EXPECT_NE(restored->networkInterface(), nullptr) << "restored records talk to the server client";
    EXPECT_NE(a->description().find("Result: Approved, CardInfo: [DVTCardInfo [Card Brand: Visa"),
              std::string::npos)
        << a->description();
}

}  // namespace
}  // namespace draviton
