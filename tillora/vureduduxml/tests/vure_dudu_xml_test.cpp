/*
 * Runs the payment layer against a simulated gateway and checks how answers, lost replies and
 * refused steps turn into result codes, stored records and journal steps. Fixture tests queue an
 * answer or a notification reply first, call the layer next, and then read back what the gateway
 * received or the SQLite store holds. A call with nothing queued gets the simulator's own reply.
 * The later tests switch on the reliability mode, where an operation is issued by a token request
 * before the payment request goes out; StepWatch records what was already sent and stored when a
 * step was announced. Two plain tests, on amounts and error mapping, use no gateway.
 */
#include "tillora/vureduduxml/vure_dudu_xml.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/store/gateway_steps.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/tests/gateway_test_support.h"

using namespace vendamo;
using namespace vendamo::testing;
using namespace std::chrono_literals;

namespace {

using Answer = sim::VureDuduAnswer;

// Builds a default T, lets the callable change it in place and returns it, so an answer can be
// written as one expression inside a case table. T has to be named by the caller, while Set is
// deduced. An Answer left untouched stands for a full approval, as the "approved" case below
// shows.
template <class T, class Set>
T withFields(Set set) {
    T value;
    set(value);
    return value;
}

// Keeps the order and the number of the errors, so comparing the result with a vector also catches
// a swapped, missing or extra code. The domain is checked here with EXPECT, so a wrong one fails
// the test but the codes are still returned.
std::vector<long> codes(const RequestResponse& r) {
    std::vector<long> out;
    for (const auto& e : r.errors()) {
        EXPECT_EQ(e.domain, "Tillora");
        out.push_back(e.code);
    }
    return out;
}

// Transaction type 1 is a sale and 2 a refund. The amount is in minor units. The masked track is
// passed apart from the clear one, so a test can vary it while the card data stays the same.
OnlineAuthRequest sale(OptionalText maskedTrack2 = std::nullopt, std::int64_t transactionType = 1) {
    return OnlineAuthRequest(transactionType, std::string("1250"), 1, std::nullopt, std::string("ref-1"),
                             std::string(";4111111111111111=25121010000000000000?"), std::move(maskedTrack2),
                             std::nullopt, 2, {}, {}, false);
}

std::string property(const sim::VureDuduMessage& m, const std::string& id) {
    for (const auto& [name, value] : m.extendedProperties)
        if (name == id) return value;
    return "<none>";
}

using VureDuduXmlTest = GatewayTest;

}  // namespace

TEST_F(VureDuduXmlTest, GatewayErrorsBecomeLibraryCodesInOrder) {
    // The order of the gateway's errors is kept, not sorted: 1241 then 1240 gives 5006 then 5007.
    // A code without a mapping, such as -1, becomes 5001 instead of being dropped.
    const struct {
        std::vector<std::pair<std::string, std::string>> errors;
        std::vector<long> codes;
    } cases[] = {
        {{{"1251", "a"}}, {5027}},
        {{{"1250", "a"}}, {5028}},
        {{{"1241", "a"}, {"1240", "b"}}, {5006, 5007}},
        {{{"8005", "a"}, {"8003", "b"}}, {5053, 5054}},
        {{{"-1", "unmapped"}}, {5001}},
        {{{"1006", "confirmed"}, {"2202", "voided"}}, {5029, 5046}},
    };
    const VureDuduXml layer(configure());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errors.front().first);
        gateway_.pushAnswer(withFields<Answer>([&](auto& a) {
            a.localResult = "1";
            a.errors = c.errors;
        }));
        const auto answer = layer.performAuth(sale());
        EXPECT_EQ(codes(*answer), c.codes);
        // An answer with errors counts as declined whatever the errors say, including the pair
        // whose texts read "confirmed" and "voided".
        EXPECT_EQ(answer->onlineResultCode(), kOnlineResultDeclined);
        // Nothing else of an answer with errors is taken over.
        EXPECT_FALSE(answer->vureDuduReference());
        EXPECT_FALSE(answer->cardHash());
    }
}

TEST_F(VureDuduXmlTest, ResultCodesBecomeOnlineResults) {
    // The expected online results are 1 for a decline, 2 for an approval, 3 for a partial approval
    // and 4 for a referral. 0 stands for no verdict, and here it comes with a deferred reason.
    const struct {
        const char* name;
        Answer answer;
        std::string pinpad;
        std::int32_t online;
        std::int32_t reason;
        OptionalText amountApproved;
    } cases[] = {
        {"approved", withFields<Answer>([](auto&) {}), "Orvik-1", 2, 0, std::string("1250")},
        {"declined, provider unreachable", withFields<Answer>([](auto& a) {
             // The local result is a decline, but the provider was not reached, so the outcome
             // becomes 0 with reason 3. The next case has the same local result with a
             // configuration error and stays an ordinary decline, 1 with reason 0.
             a.localResult = "1";
             a.paymentProviderError = "host_connection_timeout";
         }),
         "Orvik-1", 0, 3, std::nullopt},
        {"declined, provider misconfigured", withFields<Answer>([](auto& a) {
             a.localResult = "1";
             a.paymentProviderError = "config_error";
         }),
         "Orvik-1", 1, 0, std::nullopt},
        {"referral", withFields<Answer>([](auto& a) {
             a.localResult = "2";
             a.referralTelephoneNumber = "0800 123";
         }),
         "Orvik-1", 4, 0, std::nullopt},
        {"partial approval", withFields<Answer>([](auto& a) {
             a.localResult = "10";
             a.amountOnlineApproved = "5.00";
         }),
         "Orvik-1", 3, 0, std::string("500")},
        {"partial approval on a Thyron", withFields<Answer>([](auto& a) {
             // The same answer as in the case before, yet the pinpad name turns the partial
             // approval into a decline. The approved amount is still reported as 500, and the
             // gateway's reference is still expected below.
             a.localResult = "10";
             a.amountOnlineApproved = "5.00";
         }),
         "Thyron-MPT 1", 1, 0, std::string("500")},
        {"exponent of the answer's currency", withFields<Answer>([](auto& a) {
             // The exponent that comes with the answer decides the conversion: with 0, "12.34"
             // becomes 12, where an exponent of 2 would give 1234.
             a.amountOnlineApproved = "12.34";
             a.currencyExponent = 0;
         }),
         "Orvik-1", 2, 0, std::string("12")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pinpad name is part of the properties, so the layer is built anew for each case. An
        // ASSERT inside the lambda leaves the lambda, not the test, though the failure is still
        // recorded.
        const VureDuduXml layer(configure([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> e;
            ASSERT_TRUE(p.setPinpadNameConfigurationError(c.pinpad, &e));
        }));
        gateway_.pushAnswer(c.answer);
        const auto answer = layer.performAuth(sale());
        EXPECT_TRUE(answer->errors().empty());
        EXPECT_EQ(answer->onlineResultCode(), c.online);
        EXPECT_EQ(answer->potentialDeferredAuthReason(), c.reason);
        EXPECT_EQ(answer->amountApproved(), c.amountApproved);
        EXPECT_EQ(answer->cardHash(), "HASH-1");
        // The gateway gives a reference to what it approves (in full or in part).
        const bool approvedByGateway = c.answer.localResult == "0" || c.answer.localResult == "10";
        // A missing reference is read as an empty text, so one comparison covers both outcomes: 36
        // characters when the gateway approved, 0 otherwise. The test goes by the gateway's local
        // result, not the online result, because the Thyron case is declined and still has a
        // reference.
        EXPECT_EQ(answer->vureDuduReference().value_or("").size(), approvedByGateway ? 36u : 0u);
        EXPECT_EQ(answer->voiceReferralTelephoneNumber(),
                  c.online == 4 ? OptionalText("0800 123") : OptionalText());
    }
}

TEST(RequestResponseAmounts, MajorUnitTextToMinorUnitsExactly) {
    // Halves go to the even neighbour: 12.345 is 1234.5 minor units and gives 1234, while 12.355
    // is 1235.5 and gives 1236; -1.5 with exponent 0 gives -2. Leading blanks and trailing
    // characters are ignored, so " 7.5x" with exponent 1 gives 75. Text without a number gives 0
    // and no error.
    const struct {
        std::string amount;
        std::uint64_t exponent;
        std::string minor;
    } cases[] = {
        {"12.34", 2, "1234"},  {"12.34", 0, "12"},
        {"12.345", 2, "1234"}, {"12.355", 2, "1236"},
        {"0.1", 2, "10"},      {" 7.5x", 1, "75"},
        {"abc", 2, "0"},       {"", 2, "0"},
        {"-1.5", 0, "-2"},     {"99999999.99", 2, "9999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(RequestResponse::minorUnitsFromMajor(c.amount, c.exponent), c.minor);
    }
}

TEST_F(VureDuduXmlTest, BadAnswersBecomeLibraryCodesWithNothingRaised) {
    // Being well-formed is not enough: HTML that parses as XML gets 5004 with reason 1, just like
    // garbage. An HTTP error status is judged before the body matters and gives 5002 with reason
    // 2.
    const struct {
        const char* name;
        Answer answer;
        long code;
        std::int32_t reason;
    } cases[] = {
        {"garbage", withFields<Answer>([](auto& a) { a.rawBody = "\x7f garbage"; }), 5004, 1},
        {"well-formed html",
         withFields<Answer>([](auto& a) { a.rawBody = "<html><body>Service Unavailable</body></html>"; }),
         5004, 1},
        {"html",
         withFields<Answer>([](auto& a) { a.rawBody = "<!DOCTYPE html><html><body><br></body></html>"; }),
         5004, 1},
        {"http error", withFields<Answer>([](auto& a) {
             a.status = 503;
             a.rawBody = "<html>busy</html>";
         }),
         5002, 2},
    };
    const VureDuduXml layer(configure());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_.pushAnswer(c.answer);
        // Declared outside the macro, because a variable declared within ASSERT_NO_THROW would be
        // gone before the checks that follow.
        VureDuduXml::Answer answer;
        ASSERT_NO_THROW(answer = layer.performAuth(sale()));
        EXPECT_EQ(codes(*answer), (std::vector<long>{c.code}));
        // None, not declined: without a readable answer the layer has no verdict from the gateway.
        EXPECT_EQ(answer->onlineResultCode(), kOnlineResultNone);
        EXPECT_EQ(answer->potentialDeferredAuthReason(), c.reason);
    }
    // The port number is read while the gateway still runs. The held port lives until the end of
    // the test, so it is in place while the layer tries to reach the stopped gateway.
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    gateway_.stop();
    const auto unreachable = layer.performAuth(sale());
    EXPECT_EQ(codes(*unreachable), (std::vector<long>{5002}));
    EXPECT_EQ(unreachable->onlineResultCode(), kOnlineResultNone);
}

TEST_F(VureDuduXmlTest, ServiceCodeOfAtmOrCashOnlyCardsRefusesBeforeSending) {
    // After "=" come four digits of expiry and three of service code, so "=2512103" is expiry 2512
    // and code 103. A last digit of 3 (ATM only) or 4 (cash only) refuses the card. With "=251210"
    // that digit is missing, and "D" is not taken as the separator, so both of these sales are
    // sent.
    const struct {
        OptionalText masked;
        bool refused;
    } cases[] = {
        {std::string("411111******1111=2512101"), false},
        {std::string("411111******1111=2512103"), true},
        {std::string("411111******1111=2512204"), true},
        {std::string("411111******1111=251210"), false},  // fewer than 8 characters from "="
        {std::string("411111******1111D2512103"), false},
        {std::nullopt, false},
    };
    const VureDuduXml layer(configure());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.masked.value_or("(none)"));
        // Drops the messages of the previous case, so the counts below belong to this sale alone.
        gateway_.clear();
        const auto answer = layer.performAuth(sale(c.masked));
        if (c.refused) {
            EXPECT_EQ(codes(*answer), (std::vector<long>{5087}));
            EXPECT_EQ(answer->onlineResultCode(), kOnlineResultDeclined);
            // The refusal is made locally: the error and the decline come back without a message
            // reaching the gateway.
            EXPECT_TRUE(gateway_.messages().empty());
        } else {
            EXPECT_EQ(answer->onlineResultCode(), kOnlineResultApproved);
            EXPECT_EQ(gateway_.messages().size(), 1u);
        }
    }
}

TEST_F(VureDuduXmlTest, EmptyDocumentsAreNotSentAndShortTimeoutsAreRaised) {
    const VureDuduXml layer(configure());
    const auto empty = layer.performRequestWithRequestXml(std::string());
    EXPECT_EQ(codes(*empty), (std::vector<long>{5003}));
    EXPECT_EQ(empty->onlineResultCode(), kOnlineResultDeclined);
    // Looks at raw HTTP requests, not parsed messages, so even a request that the gateway could
    // not read would be noticed.
    EXPECT_TRUE(gateway_.https().requests().empty());

    // The generators report failure through this out parameter and return the document as text, so
    // the error has to be checked before the text is sent.
    std::optional<vplatform::Error> error;
    const std::string document =
        layer.generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
            std::string("0123456789abcdef0123456789abcdef0123"), {}, {}, std::nullopt, &error);
    ASSERT_FALSE(error);
    // 29 seconds would be refused by the server record; the layer sends with 30.
    gateway_.pushAnswer(withFields<Answer>([](auto& a) { a.delay = 500ms; }));
    // The half-second delay queued above makes the time-out count: 30 applied as milliseconds
    // would give up before the answer came.
    const auto sent = layer.performRequestWithRequestXmlUrlTimeout(document, gateway_.requestUrl(), 29);
    EXPECT_EQ(sent->onlineResultCode(), kOnlineResultApproved);

    // A request that does not validate is 5003 through the generator, with an empty text.
    EXPECT_EQ(layer.generateCashChequeRequestXMLWithAmountReferenceProcessTypeTransactionTypeError(
                  std::string("12,50"), std::nullopt, 4, 0, &error),
              "");
    // The amount "12,50" is what fails here; the same call with "100" succeeds in the device event
    // test.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 5003);
}

TEST_F(VureDuduXmlTest, HeadersMobileIndicatorAndConfirmations) {
    const auto properties = configure([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> e;
        ASSERT_TRUE(p.setPinpadNameConfigurationError(std::string("Orvik-7"), &e));
    });
    const VureDuduXml layer(properties);
    layer.performAuth(sale());
    // A property of the caller's own named "mpos" replaces the layer's value. It also keeps the
    // layer from adding the card reader type, as the checks on the second message show.
    const auto own = std::make_shared<CEXExtendedProperty>(std::string("mpos"), std::string("custom"));
    layer.performAuth(OnlineAuthRequest(2, std::string("700"), 1, std::nullopt, std::nullopt,
                                        std::string(";4111111111111111=2512101?"), std::nullopt, std::nullopt,
                                        2, {}, {own}, false));
    // A confirmation takes its transaction from an earlier response; here the reference is the one
    // field filled in by hand.
    RequestResponse approved;
    approved.setVureDuduReference(std::string("0123456789abcdef0123456789abcdef0123"));
    layer.performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(approved, {}, {},
                                                                                       std::nullopt, true, 1);
    layer.performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
        approved, {}, {}, std::nullopt, false, 2);
    const auto m = gateway_.messages();
    // Asserted before indexing. The messages stand in the order of the calls: sale, refund,
    // partial confirmation, full confirmation.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].messageType, "Auth");
    EXPECT_EQ(m[0].terminalId, "22000001");
    EXPECT_EQ(m[0].transactionKey, "SecretKey");
    EXPECT_EQ(m[0].currencyCode, "999");
    EXPECT_EQ(m[0].userReference, "ref-1");
    EXPECT_EQ(property(m[0], "mpos"), "true");
    EXPECT_EQ(property(m[0], "mpos-cardreader-type"), "separate");
    EXPECT_EQ(m[1].messageType, "Refund");
    EXPECT_EQ(m[1].messageTypeAttributes.at("autoconfirm"), "true");
    EXPECT_EQ(property(m[1], "mpos"), "custom");
    EXPECT_EQ(property(m[1], "mpos-cardreader-type"), "<none>");
    // End-of-day tipping is off: a partial confirmation goes as an ordinary one, which allows no second.
    EXPECT_EQ(m[2].messageType, "Conf");
    EXPECT_EQ(m[2].messageTypeAttributes.at("allowMultipleConfirm"), "false");
    EXPECT_EQ(m[3].messageType, "Conf");
    // For a full confirmation the attribute is left out altogether, which differs from the "false"
    // sent for the partial one.
    EXPECT_EQ(m[3].messageTypeAttributes.count("allowMultipleConfirm"), 0u);
}

TEST_F(VureDuduXmlTest, ConnectionTestAndDeviceEvents) {
    const VureDuduXml layer(configure());
    EXPECT_EQ(layer.performTest()->onlineResultCode(), kOnlineResultApproved);
    EXPECT_EQ(gateway_.messages().back().messageType, "Test");
    // The local result "0" approves a sale but not a connection test: here it gives a decline and
    // the error 5098.
    gateway_.pushAnswer(withFields<Answer>([](auto& a) { a.localResult = "0"; }));
    const auto notApproved = layer.performTest();
    EXPECT_EQ(notApproved->onlineResultCode(), kOnlineResultDeclined);
    EXPECT_EQ(codes(*notApproved), (std::vector<long>{5098}));

    // A stored event time-out below the client's floor is sent with the floor, not raised.
    std::optional<vplatform::Error> error;
    const std::string event =
        layer.generateCashChequeRequestXMLWithAmountReferenceProcessTypeTransactionTypeError(
            std::string("100"), std::nullopt, 4, 0, &error);
    ASSERT_FALSE(error);
    const OfflineRecord record(event, "2026-01-01-00-00-00", gateway_.requestUrl(), 1000, 0);
    VureDuduXml::Answer answer;
    // The layer is built without properties here; the record brings its own document and URL.
    ASSERT_NO_THROW(answer = VureDuduXml().performDeviceEventRequest(record));
    EXPECT_EQ(answer->onlineResultCode(), kOnlineResultApproved);
    gateway_.pushAnswer(withFields<Answer>([](auto& a) { a.localResult = "1"; }));
    EXPECT_EQ(VureDuduXml().performDeviceEventRequest(record)->onlineResultCode(), kOnlineResultDeclined);
}

TEST(VureDuduXmlMapping, DeferredReasonsAndCommunicationWords) {
    const auto error = [](std::string message) {
        vplatform::Value info = vplatform::Value::object();
        info[std::string(VureDuduXmlErrorMessageKey)] = message;
        return vplatform::Error("VureDuduXmlErrorDomain", 0, message, info);
    };
    // Both the message and the recovery action count. "Error retrieving headers" gives reason 1
    // with the action none, but 0 with retry or with no action at all. The words are matched with
    // their case: "Connection timeout" gives 2, while "Connection Timeout" is not recognised and
    // falls back to 1.
    const struct {
        std::string message;
        OptionalText action;
        std::int32_t reason;
    } cases[] = {
        {"Connection timeout", std::string("recovery.action.none"), 2},
        {"Error retrieving headers", std::string("recovery.action.none"), 1},
        {"Error retrieving headers", std::string("recovery.action.retry"), 0},
        {"Error retrieving headers", std::nullopt, 0},
        {"Server rejected notification", std::string("recovery.action.void"), 2},
        {"Unexpected HTTP Response", std::string("recovery.action.none"), 2},
        {"Connection Timeout", std::string("recovery.action.none"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.action.value_or("(none)"));
        EXPECT_EQ(VureDuduXml::getPotentialDeferredAuthReasonRecoveryAction(error(c.message), c.action),
                  c.reason);
    }
    EXPECT_FALSE(VureDuduXml::exceptionIndicatesCommsFails(std::nullopt));
    EXPECT_FALSE(VureDuduXml::exceptionIndicatesCommsFails(std::string()));
    // Code 0 has no mapping and gets the same general code, 5001, as the unmapped -1 in the first
    // test.
    EXPECT_EQ(VureDuduXml::getTransactionErrorCode(0), 5001);
    // Pins the size of the mapping table, so adding or removing an entry means changing this
    // number too.
    EXPECT_EQ(VureDuduXml::errorCodeMappings().size(), 48u);
}

TEST_F(VureDuduXmlTest, ALostAcknowledgementOfAnApprovedRefundStoresOneVoid) {
    reliabilityMode();
    const std::string original = "0123456789abcdef0123456789abcdef0123";
    // The gateway approves the refund, but its reply to the notification comes after the layer has
    // stopped waiting. The layer cannot tell how the refund ended, so it stores a void to undo it.
    gateway_.pushNotificationReply(
        withFields<sim::VureDuduNotificationReply>([](auto& n) { n.delay = 2500ms; }));
    const VureDuduXml layer(configure());
    const auto answer = layer.performRefundOnVureDuduReferenceReferenceAmount(original, std::string("r-9"),
                                                                              std::string("700"));
    EXPECT_EQ(codes(*answer), (std::vector<long>{5002}));
    // Offline processing is off: the refund counts as declined.
    EXPECT_EQ(answer->onlineResultCode(), kOnlineResultDeclined);
    EXPECT_EQ(answer->potentialDeferredAuthReason(), kDeferredReasonCommunication);

    std::optional<vplatform::Error> error;
    const auto stored = SQLiteHelper::init().getPendingTransactionRecordsWithScopeError(
        TLROfflineTransactionScopePrivate, &error);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const auto& record = stored->front();
    EXPECT_EQ(record.type(), "recovery_void");
    // Two references are in play: the record is linked to the transaction that was refunded, while
    // the void inside it, checked below, names the GUID of the refund's own operation.
    EXPECT_EQ(record.linkedVureDuduRef(), original);
    EXPECT_EQ(record.amount(), "0");
    EXPECT_EQ(record.serverURL(), gateway_.requestUrl());
    EXPECT_EQ(record.serverTimeout(), 45);
    const auto ops = gateway_.operations();
    // A single operation shows that the lost acknowledgement did not make the layer start the
    // refund again.
    ASSERT_EQ(ops.size(), 1u);
    const auto read = sim::VureDuduGateway::readMessage(record.requestXML());
    EXPECT_TRUE(read.wellFormed);
    EXPECT_EQ(read.messageTypeCount, 1u);
    EXPECT_EQ(read.messageType, "Void");
    EXPECT_EQ(read.vureDuduReference, ops[0].guid);
    EXPECT_EQ(read.terminalId, "22000001");
}

TEST_F(VureDuduXmlTest, CardDataOfSentAndStoredRequestsNeverReachesALog) {
    // Capturing starts before the layer is built, so its set-up is covered as well as the
    // requests.
    vplatform::LogCapture logs;
    reliabilityMode();
    const VureDuduXml layer(configure());
    // An approved sale whose acknowledgement is lost: its void, track 2 and all, is stored.
    gateway_.pushNotificationReply(
        withFields<sim::VureDuduNotificationReply>([](auto& n) { n.delay = 2500ms; }));
    EXPECT_EQ(codes(*layer.performAuth(sale())), (std::vector<long>{5002}));
    std::optional<vplatform::Error> error;
    const auto stored = SQLiteHelper::init().getPendingTransactionRecordsWithScopeError(
        TLROfflineTransactionScopePrivate, &error);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    // Makes the test meaningful: the stored void really holds the card number, so its absence from
    // the log is not just for want of card data.
    ASSERT_NE(stored->front().requestXML().find("4111111111111111"), std::string::npos);

    // The same with a store that refuses the void, then replays of it that fail every way.
    {
        // Opens the encrypted store directly and adds a trigger that aborts every insert into
        // offline_records. The trigger is part of the schema, so it stays in force after this
        // connection goes out of scope.
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER refuse BEFORE INSERT ON offline_records BEGIN "
                    "SELECT RAISE(ABORT,'full'); END;"));
    }
    gateway_.pushNotificationReply(
        withFields<sim::VureDuduNotificationReply>([](auto& n) { n.body = "NO"; }));
    EXPECT_EQ(codes(*layer.performAuth(sale())), (std::vector<long>{5002}));
    CEXClient::resetConfigOptionsForTesting();
    gateway_.pushAnswer(
        withFields<Answer>([](auto& a) { a.rawBody = "<html>card 4111111111111111</html>"; }));
    gateway_.pushAnswer(withFields<Answer>([](auto& a) { a.status = 500; }));
    // Two rounds for the two queued answers: first an HTML body that repeats the card number, then
    // status 500. The first checks that text received from the gateway is kept out of the log too.
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(layer.performStoredTransactionRequest(stored->front())->onlineResultCode(),
                  kOnlineResultApproved);
    EXPECT_EQ(
        layer.performRequestWithRequestXmlUrlTimeout(stored->front().requestXML(), std::string("no url"), 10)
            ->onlineResultCode(),
        kOnlineResultNone);

    // These two lines show that the capture works and that the failing paths were really taken;
    // with an empty log the checks below would pass for nothing.
    EXPECT_TRUE(logs.contains("Failed to added request to queue"));
    EXPECT_TRUE(logs.contains("Invalid timeout"));
    for (const char* secret : {"4111111111111111", "=2512101", "SecretKey"}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(logs.contains(secret)) << logs.joined();
    }
}

namespace {

// The steps a journal would keep, and what the store held when the sale was about to leave.
struct StepWatch {
    // The three lists grow together, one entry for each announced step, so the same index in each
    // describes the same moment.
    std::vector<vplatform::GatewayStep> steps;
    std::vector<std::size_t> requestsAtLeaving;
    std::vector<std::size_t> heldAtLeaving;
    // The observer's answer to a step. With false the step counts as not kept, and the request it
    // announces must not leave.
    bool accept = true;

    // Counts the pending records in the held scope. A failed read gives 0, the same as an empty
    // scope.
    static std::size_t held() {
        std::optional<vplatform::Error> error;
        const auto rows = SQLiteHelper::init().getTransactionRecordsScopeError(
            OfflineTransactionStatePending, TLROfflineTransactionScopeHeld, &error);
        return rows ? rows->size() : 0;
    }
    // The observer keeps pointers to this object and the gateway, so both must stay alive and in
    // place while it is set. Counts are taken inside the callback, before the announced request
    // goes out, which is what lets the tests check the order.
    void watch(sim::VureDuduGateway& gateway) {
        vplatform::setGatewayStepObserver([this, &gateway](const vplatform::GatewayStep& step) {
            steps.push_back(step);
            requestsAtLeaving.push_back(gateway.https().requestCount());
            heldAtLeaving.push_back(held());
            return accept;
        });
    }
    // Clears the shared observer, so that a later test does not call into a destroyed StepWatch.
    ~StepWatch() { vplatform::setGatewayStepObserver(nullptr); }
};

}  // namespace

// A sale leaves only once its journal has it, with a void of its operation held in the encrypted store,
// out of every replay, so that a process killed before the outcome is kept can void it at its next start.
TEST_F(VureDuduXmlTest, ASaleLeavesOnlyOnceItsHeldRecoveryVoidAndItsStepAreKept) {
    reliabilityMode();
    const VureDuduXml layer(configure());
    StepWatch watch;
    watch.watch(gateway_);

    EXPECT_EQ(layer.performAuth(sale())->onlineResultCode(), kOnlineResultApproved);
    ASSERT_EQ(watch.steps.size(), 1u);
    // This reference is valid until another step is added to the list; it is not read after the
    // refund at the end of the test.
    const auto& step = watch.steps[0];
    EXPECT_EQ(step.kind, vplatform::GatewayStep::Kind::Leaving);
    EXPECT_EQ(step.gateway, "vuredudu");
    const auto ops = gateway_.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(step.facts["operation"], ops[0].guid);
    EXPECT_EQ(watch.requestsAtLeaving[0], 1u) << "only the token request had gone";
    EXPECT_EQ(watch.heldAtLeaving[0], 1u) << "the void was kept first";
    // The held void voids the operation, and no replay sees it.
    std::optional<vplatform::Error> error;
    // The approval leaves the held void in place, so it can still be found here after the sale has
    // succeeded.
    const auto held = SQLiteHelper::init().getTransactionRecordsScopeError(
        OfflineTransactionStatePending, TLROfflineTransactionScopeHeld, &error);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    // The step names the stored record by its GUID, which ties the journal entry to the void that
    // has to be released if the outcome is lost.
    EXPECT_EQ(step.facts["heldVoid"], held->front().guid());
    const auto read = sim::VureDuduGateway::readMessage(held->front().requestXML());
    EXPECT_EQ(read.messageType, "Void");
    EXPECT_EQ(read.vureDuduReference, ops[0].guid);
    const auto replayable = SQLiteHelper::init().getPendingTransactionRecordsWithScopeError(
        TLROfflineTransactionScopePrivate, &error);
    ASSERT_TRUE(replayable);
    EXPECT_TRUE(replayable->empty());
    // Released, it is a recovery void like any other.
    EXPECT_TRUE(SQLiteHelper::init().releaseHeldTransactionRecordError(
        held->front().guid(), TLROfflineTransactionScopePrivate, &error));
    // Releasing moves the record out of the held scope, so a second release finds nothing to move
    // and returns false.
    EXPECT_FALSE(SQLiteHelper::init().releaseHeldTransactionRecordError(
        held->front().guid(), TLROfflineTransactionScopePrivate, &error));
    const auto released = SQLiteHelper::init().getPendingTransactionRecordsWithScopeError(
        TLROfflineTransactionScopePrivate, &error);
    ASSERT_TRUE(released);
    ASSERT_EQ(released->size(), 1u);
    EXPECT_EQ(released->front().type(), "recovery_void");
    EXPECT_EQ(StepWatch::held(), 0u);

    // A refund is no sale: it is announced as a refund, and nothing is held for it.
    layer.performAuth(sale(std::nullopt, 2));
    // One step from the sale and two from the refund, its leaving and its answer.
    ASSERT_EQ(watch.steps.size(), 3u);
    EXPECT_EQ(watch.steps[1].operation, "refund");
    EXPECT_FALSE(watch.steps[1].facts.contains("heldVoid"));
    EXPECT_EQ(StepWatch::held(), 0u);
}

TEST_F(VureDuduXmlTest, ASaleWhoseStepOrHeldVoidCannotBeKeptNeverLeaves) {
    reliabilityMode();
    const VureDuduXml layer(configure());
    // Counts the payment requests alone. The token request also reaches the gateway in this mode,
    // so the total number of requests would not show whether a sale left.
    const auto sent = [&] {
        std::size_t n = 0;
        for (const auto& r : gateway_.https().requests()) n += r.method == "POST" && r.path == "/generic.cex";
        return n;
    };
    StepWatch watch;
    watch.watch(gateway_);
    watch.accept = false;
    const auto refused = layer.performAuth(sale());
    EXPECT_NE(refused->onlineResultCode(), kOnlineResultApproved);
    EXPECT_FALSE(refused->errors().empty());
    EXPECT_EQ(watch.steps.size(), 1u);
    EXPECT_EQ(sent(), 0u);
    EXPECT_EQ(StepWatch::held(), 0u) << "the held void of a sale that never left goes too";

    // Accepting again leaves the store as the one thing that can stop the next sale.
    watch.accept = true;
    {
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(db.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON offline_records BEGIN SELECT RAISE(ABORT,'full'); END;"));
    }
    EXPECT_NE(layer.performAuth(sale())->onlineResultCode(), kOnlineResultApproved);
    // The count stays at 1 because the void is stored before the step is announced: when the
    // insert fails, the observer is not called at all.
    EXPECT_EQ(watch.steps.size(), 1u) << "nothing announced without the void";
    EXPECT_EQ(sent(), 0u);
}

// A refund with the card and a refund naming an earlier transaction are noted before they leave, as
// refunds, by the operation the reliability mode issued (its GUID and the token that fetches its answer),
// and once the gateway answered; no void is held for them. A refund that cannot be noted never leaves.
TEST_F(VureDuduXmlTest, ARefundIsNotedByItsOperationBeforeItLeavesAndOnceAnswered) {
    reliabilityMode();
    const VureDuduXml layer(configure());
    StepWatch watch;
    watch.watch(gateway_);
    EXPECT_EQ(layer.performAuth(sale(std::nullopt, 2))->onlineResultCode(), kOnlineResultApproved);
    const std::string original = "0123456789abcdef0123456789abcdef0123";
    gateway_.pushAnswer(withFields<Answer>([](auto& a) { a.localResult = "1"; }));
    EXPECT_EQ(
        layer.performRefundOnVureDuduReferenceReferenceAmount(original, std::nullopt, std::string("700"))
            ->onlineResultCode(),
        kOnlineResultDeclined);
    const auto ops = gateway_.operations();
    ASSERT_EQ(ops.size(), 2u);
    // Two steps for each refund: even entries are the leaving, odd ones the answer.
    ASSERT_EQ(watch.steps.size(), 4u);
    const auto& refundLeaving = watch.steps[0];
    EXPECT_EQ(refundLeaving.kind, vplatform::GatewayStep::Kind::Leaving);
    EXPECT_EQ(refundLeaving.operation, VureDuduXml::kRefundStep);
    // A refund with the card names no earlier transaction, so this is empty; the linked refund
    // below carries the original reference here.
    EXPECT_EQ(refundLeaving.of, "");
    // Compares the whole set of facts, so an extra one such as a held void would fail the test.
    EXPECT_EQ(refundLeaving.facts,
              (vplatform::Value{{"operation", ops[0].guid}, {"operationToken", ops[0].token}}));
    EXPECT_EQ(watch.requestsAtLeaving[0], 1u) << "only the token request had gone";
    EXPECT_EQ(watch.steps[1].kind, vplatform::GatewayStep::Kind::Answered);
    EXPECT_EQ(watch.steps[1].facts["approved"], true);
    EXPECT_EQ(watch.steps[1].facts["reference"], ops[0].reference);
    EXPECT_EQ(watch.steps[2].operation, VureDuduXml::kLinkedRefundStep);
    EXPECT_EQ(watch.steps[2].of, original);
    EXPECT_EQ(watch.steps[2].facts["operation"], ops[1].guid);
    EXPECT_EQ(watch.steps[3].facts["approved"], false) << "the gateway declined it";
    EXPECT_EQ(StepWatch::held(), 0u);

    // A lost answer is no answer: only the leaving is noted.
    gateway_.pushNotificationReply(
        withFields<sim::VureDuduNotificationReply>([](auto& n) { n.delay = 2500ms; }));
    layer.performRefundOnVureDuduReferenceReferenceAmount(original, std::nullopt, std::string("100"));
    ASSERT_EQ(watch.steps.size(), 5u);
    EXPECT_EQ(watch.steps[4].kind, vplatform::GatewayStep::Kind::Leaving);

    watch.accept = false;
    // Messages add up over the test, so the count before the refused refund is the baseline.
    const auto sentBefore = gateway_.messages().size();
    EXPECT_NE(layer.performAuth(sale(std::nullopt, 2))->onlineResultCode(), kOnlineResultApproved);
    EXPECT_EQ(gateway_.messages().size(), sentBefore) << "a refund that cannot be noted never leaves";
}

// What the gateway holds of an operation, fetched by its token: the answer to its request, none yet (its
// request never came), an operation it does not know, or no gateway to ask.
TEST_F(VureDuduXmlTest, AnOperationIsLookedUpByItsToken) {
    reliabilityMode();
    const VureDuduXml layer(configure());
    StepWatch watch;
    watch.watch(gateway_);
    ASSERT_EQ(layer.performAuth(sale(std::nullopt, 2))->onlineResultCode(), kOnlineResultApproved);
    const auto op = gateway_.operations().at(0);
    const auto found = layer.lookUpOperation(op.token);
    ASSERT_EQ(found.kind, VureDuduXml::OperationLookUp::Kind::Answered);
    // An answered look-up carries the response, which has to be checked before it is dereferenced.
    ASSERT_TRUE(found.answer);
    EXPECT_EQ(found.answer->onlineResultCode(), kOnlineResultApproved);
    EXPECT_EQ(found.answer->vureDuduReference(), op.reference);

    // An operation whose request never came: the token request alone, as a process killed after it.
    watch.accept = false;
    layer.performAuth(sale(std::nullopt, 2));
    const auto issued = gateway_.operations().back();
    ASSERT_TRUE(issued.answerXml.empty());
    // A known token without a request gives NoAnswer, while a token the gateway did not issue
    // gives Unknown, so a caller can tell a refund that did not arrive from a wrong token.
    EXPECT_EQ(layer.lookUpOperation(issued.token).kind, VureDuduXml::OperationLookUp::Kind::NoAnswer);
    EXPECT_EQ(layer.lookUpOperation("token-unknown").kind, VureDuduXml::OperationLookUp::Kind::Unknown);
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    gateway_.stop();
    // The same token was answered above, so the different outcome comes from the stopped gateway
    // and not from the operation.
    EXPECT_EQ(layer.lookUpOperation(op.token).kind, VureDuduXml::OperationLookUp::Kind::Unreachable);
}
