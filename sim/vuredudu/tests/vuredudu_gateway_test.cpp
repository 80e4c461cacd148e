/*
 * Drives the emulated payment gateway over HTTPS with hand-written XML and checks both what it
 * answers and what it records. The fixture starts a fresh gateway for each test and gives the
 * client its CA certificate; send carries every request, and between cuts single values out of the
 * answers. The tests cover approvals and voids, naming the card scheme, lookups during a clear,
 * the operation token with its polling and notification, and the handling of repeated offline
 * sales. Several of them compare the gateway's message list by position, so adding or moving a
 * send shifts the expected indexes.
 */
#include "sim/vuredudu/vuredudu_gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http_client.h"

using namespace sim;

namespace {

// A client that trusts the emulator; the gateway is driven with hand-written documents.
class VureDuduGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no test runs against a
        // gateway that did not start.
        ASSERT_TRUE(gateway_.start());
        vplatform::HttpClientConfig config;
        config.caPem = gateway_.caPem();
        client_ = std::make_unique<vplatform::HttpClient>(config);
    }

    // Fails the test only when the exchange itself fails; statuses such as 400 or 202 are handed
    // back for the caller to check.
    vplatform::HttpResponse send(const std::string& method, const std::string& url,
                                 const std::string& body = "", vplatform::HttpHeaders headers = {}) {
        vplatform::HttpRequest request;
        request.method = method;
        request.url = url;
        request.body = vplatform::bytesOf(body);
        request.headers = std::move(headers);
        request.timeout = std::chrono::seconds(10);
        const auto result = client_->exchange(request);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller goes on with a default response.
        EXPECT_TRUE(result.ok()) << (result.error ? result.error->description() : "");
        return result.response.value_or(vplatform::HttpResponse{});
    }

    // A minimal online request. It carries no OfflineDateTime, which is why the same document sent
    // twice counts as two transactions. The reference element is left out altogether when no
    // reference is given, as for an Auth or a Refund.
    static std::string document(const std::string& type, const std::string& reference = "") {
        return "<?xml version='1.0'?><Request type='VureDuduXML' version='1.5.0'><TransactionDetails>"
               "<MessageType autoconfirm='true'>" +
               type + "</MessageType>" +
               (reference.empty() ? "" : "<VureDuduReference>" + reference + "</VureDuduReference>") +
               "<Amount>1250</Amount></TransactionDetails><TerminalDetails><TerminalID>22000001</TerminalID>"
               "</TerminalDetails></Request>";
    }

    // A stored offline sale's document, as a PIN pad's driver writes it, with the fields that tell
    // requests apart given.
    static std::string offlineDocument(const std::string& type = "Offline",
                                       const std::string& terminal = "22000001",
                                       const std::string& reference = "sale-1",
                                       const std::string& offlineDateTime = "20260301101500",
                                       const std::string& amount = "1250", const std::string& unit = "minor",
                                       const std::string& currency = "826", const std::string& track2 = "") {
        // The defaults describe one fixed sale, so two calls without arguments give identical
        // documents and changing one argument changes one field. The chip data is the same in
        // every variant, and the Manual block appears only when a track 2 is given.
        return "<?xml version='1.0' encoding='utf-8' standalone='yes'?><Request type='VureDuduXML' "
               "version='1.5.0'><TransactionDetails><MessageType autoconfirm='true'>" +
               type + "</MessageType><Amount unit='" + unit + "'>" + amount + "</Amount><CurrencyCode>" +
               currency + "</CurrencyCode><Reference>" + reference +
               "</Reference><OfflineDateTime format='yyyyMMddHHmmss'>" + offlineDateTime +
               "</OfflineDateTime></TransactionDetails><TerminalDetails><TerminalID>" + terminal +
               "</TerminalID></TerminalDetails><CardDetails>" +
               (track2.empty() ? "" : "<Manual><Track2>" + track2 + "</Track2></Manual>") +
               "<ICC type='EMV'><ICCTag tagid='0x9F26' type='AsciiHex'>0A1B2C3D4E5F6071</ICCTag></ICC>"
               "</CardDetails></Request>";
    }

    // Counts the messages that charged the card, so a request answered as a duplicate adds
    // nothing.
    static int approvalsOf(const std::vector<VureDuduMessage>& messages, const std::string& reference) {
        int approvals = 0;
        for (const auto& m : messages)
            if (m.approvedAnew && m.userReference == reference) ++approvals;
        return approvals;
    }

    // Gives the text between the first opening mark and the next closing one. A missing opening
    // mark and an empty value both give "", so a comparison with "" also passes when the element
    // is absent. If the closing mark is missing, the rest of the text is returned.
    static std::string between(const std::string& text, const std::string& open, const std::string& close) {
        const auto a = text.find(open);
        if (a == std::string::npos) return "";
        const auto b = text.find(close, a + open.size());
        return text.substr(a + open.size(), b - a - open.size());
    }

    // Declared before the client, so the client is destroyed first, while the gateway still
    // exists.
    VureDuduGateway gateway_;
    std::unique_ptr<vplatform::HttpClient> client_;
};

}  // namespace

TEST_F(VureDuduGatewayTest, AnswersRequestsAndAcceptsOneVoidOfWhatItIssued) {
    const auto auth = send("POST", gateway_.requestUrl(), document("Auth"));
    EXPECT_EQ(auth.status, 200);
    EXPECT_EQ(between(auth.text(), "<LocalResult>", "</LocalResult>"), "0");
    // The amount goes out in minor units and comes back in major ones: 1250 becomes 12.50.
    EXPECT_EQ(between(auth.text(), "<AmountOnlineApproved>", "</AmountOnlineApproved>"), "12.50");
    const std::string reference = between(auth.text(), "<VureDuduReference>", "</VureDuduReference>");
    // Fatal, because the void cases below need a reference; with an empty one document would leave
    // the element out.
    ASSERT_EQ(reference.size(), 36u);

    // The order matters: the first void uses up the reference, so the identical second one is
    // refused with 2202, while a reference that was never issued gives 2201. Two message types in
    // one request and a body that is not XML both end in 1001.
    const struct {
        std::string body;
        std::string localResult;
        std::string error;
    } cases[] = {
        {document("Void", reference), "0", ""},
        {document("Void", reference), "1", "2202"},
        {document("Void", "unknown"), "1", "2201"},
        {"<Request><TransactionDetails><MessageType>Void</MessageType><MessageType>Auth</MessageType>"
         "</TransactionDetails></Request>",
         "1", "1001"},
        {"not xml", "1", "1001"},
        {document("Test"), "99", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = send("POST", gateway_.requestUrl(), c.body);
        EXPECT_EQ(between(answer.text(), "<LocalResult>", "</LocalResult>"), c.localResult);
        // Reads the code up to the next quote; an answer without an Error element gives "", which
        // is what the successful cases expect.
        EXPECT_EQ(between(answer.text(), "<Error code=\"", "\""), c.error);
    }
    const auto messages = gateway_.messages();
    // One Auth and six cases. Refused and unreadable requests are recorded as well, so index 4 is
    // the request with two message types and index 5 the one that is not XML.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0].messageType, "Auth");
    EXPECT_EQ(messages[0].messageTypeAttributes.at("autoconfirm"), "true");
    EXPECT_EQ(messages[0].terminalId, "22000001");
    EXPECT_EQ(messages[0].amount, "1250");
    EXPECT_EQ(messages[4].messageTypeCount, 2u);
    EXPECT_FALSE(messages[5].wellFormed);
}

// The answer names the card's scheme as the gateway knows it: from the application identifier the chip
// sent, else from the card number of the track 2; a card it cannot place gets no scheme.
TEST_F(VureDuduGatewayTest, TheAnswerNamesTheCardsSchemeFromItsApplicationOrItsNumber) {
    // Only the content of CardDetails varies between the cases; amount, terminal and message type
    // stay fixed.
    const auto auth = [](const std::string& card) {
        return "<?xml version='1.0'?><Request type='VureDuduXML' version='1.5.0'><TransactionDetails>"
               "<MessageType autoconfirm='true'>Auth</MessageType><Amount>1250</Amount></TransactionDetails>"
               "<TerminalDetails><TerminalID>22000001</TerminalID></TerminalDetails><CardDetails>" +
               card + "</CardDetails></Request>";
    };
    // The cryptogram tag always comes first, so the gateway has to search the tags for an
    // application identifier and cannot just take the first one.
    const auto icc = [](const std::string& tag, const std::string& value) {
        return "<ICC type='EMV'><ICCTag tagid='0x9F26' type='AsciiHex'>0A1B2C3D4E5F6071</ICCTag><ICCTag "
               "tagid='" +
               tag + "' type='AsciiHex'>" + value + "</ICCTag></ICC>";
    };
    const auto swiped = [](const std::string& track2) {
        return "<Manual><Track2>" + track2 + "</Track2></Manual>";
    };
    // The chip cases use three different tags for the identifier and mix upper and lower case in
    // tag and value. MasterCard and Maestro share the prefix A000000004 and differ only in what
    // follows, 1010 against 3060, so the prefix alone would not tell them apart. The swipes come
    // with and without the ; and ? sentinels.
    const struct {
        const char* name;
        std::string card;
        std::string scheme;  // the CardScheme element, empty when there is none
    } cases[] = {
        {"Visa chip", icc("0x4F", "A0000000031010"),
         "<CardScheme id=\"1\"><Description>Visa</Description></CardScheme>"},
        {"Visa chip, DF name in lower case", icc("0x84", "a0000000031010"),
         "<CardScheme id=\"1\"><Description>Visa</Description></CardScheme>"},
        {"MasterCard chip, terminal AID", icc("0x9F06", "A0000000041010"),
         "<CardScheme id=\"2\"><Description>MasterCard</Description></CardScheme>"},
        {"Maestro chip", icc("0x4f", "A0000000043060"),
         "<CardScheme id=\"3\"><Description>Maestro</Description></CardScheme>"},
        {"chip of an unknown application", icc("0x4F", "A0000009999999"), ""},
        {"Amex swipe", swiped(";371234567890123=25121010000000000000?"),
         "<CardScheme id=\"4\"><Description>American Express</Description></CardScheme>"},
        {"MasterCard swipe without sentinel", swiped("5413330000000011=2512101"),
         "<CardScheme id=\"2\"><Description>MasterCard</Description></CardScheme>"},
        {"unknown swipe", swiped(";9999990000000011=2512101?"), ""},
        {"no card data", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = send("POST", gateway_.requestUrl(), auth(c.card));
        const std::string details = between(answer.text(), "<CardDetails>", "</CardDetails>");
        // The answer must carry card details even when the request had none; only the scheme
        // inside them may be missing.
        ASSERT_FALSE(details.empty()) << answer.text();
        const auto at = details.find("<CardScheme");
        // Cuts out the whole element for an exact comparison; 13 is the length of its closing tag,
        // which the search position does not include.
        EXPECT_EQ(at == std::string::npos ? "" : details.substr(at, details.find("</CardScheme>") + 13 - at),
                  c.scheme)
            << details;
    }
}

// A test looks an operation up while another of its threads clears the gateway: it is found or gone,
// and gone for good once the clear returned.
TEST_F(VureDuduGatewayTest, AnOperationIsLookedUpWhileTheGatewayIsCleared) {
    std::vector<std::string> guids;
    // Each HEAD opens an operation with its own GUID, so the clear has twenty of them to remove.
    for (int i = 0; i < 20; ++i) {
        const auto guid = send("HEAD", gateway_.operationUrl()).header("VureDuduV2-OperationGUID");
        ASSERT_TRUE(guid);
        guids.push_back(*guid);
    }
    // Shows that the operation can be found beforehand, so a later miss must come from the clear.
    ASSERT_TRUE(gateway_.operationByGuid(guids.back()));
    std::atomic<bool> start{false}, cleared{false};
    // The thread spins until start is set, so the clear does not run before this thread is about
    // to enter its lookup loop.
    std::thread clearing([&] {
        while (!start) std::this_thread::yield();
        gateway_.clear();
        cleared = true;
    });
    start = true;
    std::size_t looks = 0;
    while (!cleared) {
        const auto found = gateway_.operationByGuid(guids.back());
        // Either outcome is accepted, but an operation that is found must carry the right GUID. A
        // fatal assertion would leave the function with the thread still joinable, and its
        // destructor would then end the process.
        if (found) EXPECT_EQ(found->guid, guids.back());
        ++looks;
    }
    // Joined before the final checks, so they run after the clear has finished.
    clearing.join();
    EXPECT_GT(looks, 0u);
    for (const auto& guid : guids) EXPECT_FALSE(gateway_.operationByGuid(guid)) << guid;
}

// Follows one operation from its token to its void: a poll that is not ready, a request under a
// wrong token, the real request, the fetch of its answer and the notification. The counts checked
// at the end depend on this order.
TEST_F(VureDuduGatewayTest, OperationTokenAnswerFetchAndNotification) {
    const auto head = send("HEAD", gateway_.operationUrl());
    const auto token = head.header("VureDuduV2-OperationToken");
    const auto guid = head.header("VureDuduV2-OperationGUID");
    ASSERT_TRUE(token && guid);

    // The next poll gets 202; the one after it gets the answer.
    gateway_.setPollsNotReady(1);
    EXPECT_EQ(send("GET", gateway_.operationUrl(), "", {{"VureDuduV2-OperationToken", *token}}).status, 202);
    // A token the gateway did not issue is refused, and the real token can still be used for the
    // same document afterwards.
    EXPECT_EQ(send("POST", gateway_.requestUrl(), document("Refund"), {{"VureDuduV2-OperationToken", "nope"}})
                  .status,
              400);
    const auto answer =
        send("POST", gateway_.requestUrl(), document("Refund"), {{"VureDuduV2-OperationToken", *token}});
    // Polling with the token returns the same text the POST received, so a client that lost the
    // response can still fetch it.
    EXPECT_EQ(send("GET", gateway_.operationUrl(), "", {{"VureDuduV2-OperationToken", *token}}).text(),
              answer.text());
    // The header name is spelled with a lower-case t here; HTTP header names do not depend on
    // case, so the gateway must still match it.
    EXPECT_EQ(send("POST", gateway_.operationUrl(), "OK", {{"VureDuduV2-Operationtoken", *token}}).text(),
              "OK");

    auto op = gateway_.operationByGuid(*guid);
    ASSERT_TRUE(op);
    EXPECT_TRUE(op->notified);
    // Two GETs carried the token, the 202 and the fetch; the notification is a POST and does not
    // count as a poll.
    EXPECT_EQ(op->polls, 2u);
    ASSERT_TRUE(op->request);
    EXPECT_EQ(op->request->messageType, "Refund");

    // The operation's GUID names the transaction for a void.
    EXPECT_EQ(between(send("POST", gateway_.requestUrl(), document("Void", *guid)).text(), "<LocalResult>",
                      "</LocalResult>"),
              "0");
    // Looked up again, since the operation was last read before the void.
    EXPECT_TRUE(gateway_.operationByGuid(*guid)->voided);

    // The scripted reply is used for the next HEAD, which then comes back without the GUID header
    // the earlier one had.
    gateway_.pushTokenReply({true, false, 200, {}});
    EXPECT_FALSE(send("HEAD", gateway_.operationUrl()).header("VureDuduV2-OperationGUID"));
}

// Sends a stored offline sale repeatedly and checks when it charges again. All sends go to one
// gateway without a clear in between, and the loop at the end checks every one of them by its
// position.
TEST_F(VureDuduGatewayTest, ACopyOfAnApprovedRequestIsAnsweredAsADuplicateAndChargesNothing) {
    const std::string stored = offlineDocument();
    // Headers that no part of the protocol names play no part: the copy is known by its document.
    const auto approval =
        send("POST", gateway_.requestUrl(), stored, {{"VureDuduV2-RequestGUID", "first-send"}});
    EXPECT_EQ(between(approval.text(), "<LocalResult>", "</LocalResult>"), "0");
    EXPECT_EQ(approval.text().find("duplicate"), std::string::npos);
    const std::string reference = between(approval.text(), "<VureDuduReference>", "</VureDuduReference>");
    ASSERT_EQ(reference.size(), 36u);

    // The copy gets the first answer, marked, whatever headers it comes with.
    const auto copy =
        send("POST", gateway_.requestUrl(), stored, {{"VureDuduV2-RequestGUID", "second-send"}});
    EXPECT_EQ(copy.status, 200);
    // The copy is marked as a duplicate, yet it succeeds and repeats the first reference,
    // authorisation code and amount, so the sender can settle the sale as if its first attempt had
    // been answered.
    EXPECT_NE(copy.text().find("<Result duplicate=\"true\">"), std::string::npos);
    EXPECT_EQ(between(copy.text(), "<VureDuduReference>", "</VureDuduReference>"), reference);
    EXPECT_EQ(between(copy.text(), "<AuthCode>", "</AuthCode>"),
              between(approval.text(), "<AuthCode>", "</AuthCode>"));
    EXPECT_EQ(between(copy.text(), "<AmountOnlineApproved>", "</AmountOnlineApproved>"),
              between(approval.text(), "<AmountOnlineApproved>", "</AmountOnlineApproved>"));

    // A request that differs in any of what tells requests apart is a new one.
    const struct {
        const char* name;
        std::string body;
    } others[] = {
        {"message type", offlineDocument("Auth")},
        {"terminal", offlineDocument("Offline", "22000002")},
        {"user reference", offlineDocument("Offline", "22000001", "sale-2")},
        {"offline date-time", offlineDocument("Offline", "22000001", "sale-1", "20260301101501")},
        {"amount", offlineDocument("Offline", "22000001", "sale-1", "20260301101500", "1251")},
        {"amount unit", offlineDocument("Offline", "22000001", "sale-1", "20260301101500", "1250", "major")},
        {"currency",
         offlineDocument("Offline", "22000001", "sale-1", "20260301101500", "1250", "minor", "978")},
        {"card", offlineDocument("Offline", "22000001", "sale-1", "20260301101500", "1250", "minor", "826",
                                 "4761730000000011=2512")},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        const auto answer = send("POST", gateway_.requestUrl(), other.body);
        EXPECT_EQ(answer.text().find("duplicate"), std::string::npos);
        EXPECT_NE(between(answer.text(), "<VureDuduReference>", "</VureDuduReference>"), reference);
    }

    // An online request carries no moment of its own: the same one again is another transaction.
    const auto online = send("POST", gateway_.requestUrl(), document("Auth"));
    const auto again = send("POST", gateway_.requestUrl(), document("Auth"));
    EXPECT_EQ(again.text().find("duplicate"), std::string::npos);
    EXPECT_NE(between(again.text(), "<VureDuduReference>", "</VureDuduReference>"),
              between(online.text(), "<VureDuduReference>", "</VureDuduReference>"));

    // A declined request is not remembered: its copy is decided anew.
    VureDuduAnswer decline;
    decline.localResult = "1";
    decline.errors = {{"1005", "declined"}};
    // The scripted decline applies to the next request only, so the retry below gets the gateway's
    // ordinary approval.
    gateway_.pushAnswer(decline);
    const std::string declined = offlineDocument("Offline", "22000001", "declined-1");
    // The answer is not read here; the message list at the end shows that this request was not
    // approved.
    send("POST", gateway_.requestUrl(), declined);
    const auto retried = send("POST", gateway_.requestUrl(), declined);
    EXPECT_EQ(between(retried.text(), "<LocalResult>", "</LocalResult>"), "0");
    EXPECT_EQ(retried.text().find("duplicate"), std::string::npos);

    // Once the approval is voided, a copy of its request charges again.
    send("POST", gateway_.requestUrl(), document("Void", reference));
    const auto afterVoid = send("POST", gateway_.requestUrl(), stored);
    EXPECT_EQ(afterVoid.text().find("duplicate"), std::string::npos);
    EXPECT_NE(between(afterVoid.text(), "<VureDuduReference>", "</VureDuduReference>"), reference);

    const auto messages = gateway_.messages();
    const std::size_t count = std::size(others);
    // Eight sends besides the table: the approval and its copy, two online requests, the declined
    // sale and its retry, the void, and the sale after it. With eight entries in the table that
    // makes 16.
    ASSERT_EQ(messages.size(), count + 8);
    std::vector<bool> anew{true, false};
    std::vector<bool> duplicate{false, true};
    for (std::size_t i = 0; i < count; ++i) {
        anew.push_back(true);
        duplicate.push_back(false);
    }
    // In order: both online requests, the decline, its retry, the void and the sale after the
    // void. A void succeeds without being an approval, so its entry is false.
    anew.insert(anew.end(), {true, true, false, true, false, true});
    duplicate.insert(duplicate.end(), {false, false, false, false, false, false});
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].approvedAnew, anew[i]);
        EXPECT_EQ(messages[i].duplicate, duplicate[i]);
    }
    // The format attribute and the value are recorded together, separated by a space.
    EXPECT_EQ(messages[0].offlineDateTime, "yyyyMMddHHmmss 20260301101500");
    EXPECT_EQ(messages[0].amountAttributes.at("unit"), "minor");
    // The first, the others but the one of another reference, and the copy after the void.
    EXPECT_EQ(approvalsOf(messages, "sale-1"), static_cast<int>(count) + 1);
}
