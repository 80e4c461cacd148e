#include "sim/vuredudu/vuredudu_gateway.h"

#include <gtest/gtest.h>

#include "platform/net/http_client.h"

using namespace sim;

namespace {

// A client that trusts the emulator; the gateway is driven with hand-written documents.
class VureDuduGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gateway_.start());
        vplatform::HttpClientConfig config;
        config.caPem = gateway_.caPem();
        client_ = std::make_unique<vplatform::HttpClient>(config);
    }

    vplatform::HttpResponse send(const std::string& method, const std::string& url,
                                 const std::string& body = "", vplatform::HttpHeaders headers = {}) {
        vplatform::HttpRequest request;
        request.method = method;
        request.url = url;
        request.body = vplatform::bytesOf(body);
        request.headers = std::move(headers);
        request.timeout = std::chrono::seconds(10);
        const auto result = client_->exchange(request);
        EXPECT_TRUE(result.ok()) << (result.error ? result.error->description() : "");
        return result.response.value_or(vplatform::HttpResponse{});
    }

    static std::string document(const std::string& type, const std::string& reference = "") {
        return "<?xml version='1.0'?><Request type='VureDuduXML' version='1.5.0'><TransactionDetails>"
               "<MessageType autoconfirm='true'>" +
               type + "</MessageType>" +
               (reference.empty() ? "" : "<VureDuduReference>" + reference + "</VureDuduReference>") +
               "<Amount>1250</Amount></TransactionDetails><TerminalDetails><TerminalID>22000001</TerminalID>"
               "</TerminalDetails></Request>";
    }

    static std::string between(const std::string& text, const std::string& open, const std::string& close) {
        const auto a = text.find(open);
        if (a == std::string::npos) return "";
        const auto b = text.find(close, a + open.size());
        return text.substr(a + open.size(), b - a - open.size());
    }

    VureDuduGateway gateway_;
    std::unique_ptr<vplatform::HttpClient> client_;
};

}  // namespace

TEST_F(VureDuduGatewayTest, AnswersRequestsAndAcceptsOneVoidOfWhatItIssued) {
    const auto auth = send("POST", gateway_.requestUrl(), document("Auth"));
    EXPECT_EQ(auth.status, 200);
    EXPECT_EQ(between(auth.text(), "<LocalResult>", "</LocalResult>"), "0");
    EXPECT_EQ(between(auth.text(), "<AmountOnlineApproved>", "</AmountOnlineApproved>"), "12.50");
    const std::string reference = between(auth.text(), "<VureDuduReference>", "</VureDuduReference>");
    ASSERT_EQ(reference.size(), 36u);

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
        EXPECT_EQ(between(answer.text(), "<Error code=\"", "\""), c.error);
    }
    const auto messages = gateway_.messages();
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0].messageType, "Auth");
    EXPECT_EQ(messages[0].messageTypeAttributes.at("autoconfirm"), "true");
    EXPECT_EQ(messages[0].terminalId, "22000001");
    EXPECT_EQ(messages[0].amount, "1250");
    EXPECT_EQ(messages[4].messageTypeCount, 2u);
    EXPECT_FALSE(messages[5].wellFormed);
}

TEST_F(VureDuduGatewayTest, OperationTokenAnswerFetchAndNotification) {
    const auto head = send("HEAD", gateway_.operationUrl());
    const auto token = head.header("VureDuduV2-OperationToken");
    const auto guid = head.header("VureDuduV2-OperationGUID");
    ASSERT_TRUE(token && guid);

    gateway_.setPollsNotReady(1);
    EXPECT_EQ(send("GET", gateway_.operationUrl(), "", {{"VureDuduV2-OperationToken", *token}}).status, 202);
    EXPECT_EQ(send("POST", gateway_.requestUrl(), document("Refund"), {{"VureDuduV2-OperationToken", "nope"}})
                  .status,
              400);
    const auto answer =
        send("POST", gateway_.requestUrl(), document("Refund"), {{"VureDuduV2-OperationToken", *token}});
    EXPECT_EQ(send("GET", gateway_.operationUrl(), "", {{"VureDuduV2-OperationToken", *token}}).text(),
              answer.text());
    EXPECT_EQ(send("POST", gateway_.operationUrl(), "OK", {{"VureDuduV2-Operationtoken", *token}}).text(),
              "OK");

    auto op = gateway_.operationByGuid(*guid);
    ASSERT_TRUE(op);
    EXPECT_TRUE(op->notified);
    EXPECT_EQ(op->polls, 2u);
    ASSERT_TRUE(op->request);
    EXPECT_EQ(op->request->messageType, "Refund");

    // The operation's GUID names the transaction for a void.
    EXPECT_EQ(between(send("POST", gateway_.requestUrl(), document("Void", *guid)).text(), "<LocalResult>",
                      "</LocalResult>"),
              "0");
    EXPECT_TRUE(gateway_.operationByGuid(*guid)->voided);

    gateway_.pushTokenReply({true, false, 200, {}});
    EXPECT_FALSE(send("HEAD", gateway_.operationUrl()).header("VureDuduV2-OperationGUID"));
}

TEST_F(VureDuduGatewayTest, ACopyOfAnApprovedRequestIsAnsweredAsADuplicateAndChargesNothing) {
    const vplatform::HttpHeaders first{{"VureDuduV2-RequestGUID", "copy-1"}};
    const auto approval = send("POST", gateway_.requestUrl(), document("Offline"), first);
    EXPECT_EQ(between(approval.text(), "<LocalResult>", "</LocalResult>"), "0");
    EXPECT_EQ(approval.text().find("duplicate"), std::string::npos);
    const std::string reference = between(approval.text(), "<VureDuduReference>", "</VureDuduReference>");
    ASSERT_EQ(reference.size(), 36u);

    // The copy gets the first answer, marked; the same document without the identity is a new sale.
    const auto copy = send("POST", gateway_.requestUrl(), document("Offline"), first);
    EXPECT_EQ(copy.status, 200);
    EXPECT_NE(copy.text().find("<Result duplicate=\"true\">"), std::string::npos);
    EXPECT_EQ(between(copy.text(), "<VureDuduReference>", "</VureDuduReference>"), reference);
    EXPECT_EQ(between(copy.text(), "<AuthCode>", "</AuthCode>"),
              between(approval.text(), "<AuthCode>", "</AuthCode>"));
    const auto other = send("POST", gateway_.requestUrl(), document("Offline"));
    EXPECT_NE(between(other.text(), "<VureDuduReference>", "</VureDuduReference>"), reference);

    // A declined request is not remembered: its copy is decided anew.
    VureDuduAnswer decline;
    decline.localResult = "1";
    decline.errors = {{"1005", "declined"}};
    gateway_.pushAnswer(decline);
    const vplatform::HttpHeaders declined{{"VureDuduV2-RequestGUID", "copy-2"}};
    send("POST", gateway_.requestUrl(), document("Offline"), declined);
    const auto retried = send("POST", gateway_.requestUrl(), document("Offline"), declined);
    EXPECT_EQ(between(retried.text(), "<LocalResult>", "</LocalResult>"), "0");
    EXPECT_EQ(retried.text().find("duplicate"), std::string::npos);

    // Once the approval is voided, a copy of its request charges again.
    send("POST", gateway_.requestUrl(), document("Void", reference));
    const auto afterVoid = send("POST", gateway_.requestUrl(), document("Offline"), first);
    EXPECT_EQ(afterVoid.text().find("duplicate"), std::string::npos);
    EXPECT_NE(between(afterVoid.text(), "<VureDuduReference>", "</VureDuduReference>"), reference);

    const auto messages = gateway_.messages();
    ASSERT_EQ(messages.size(), 7u);
    const bool anew[] = {true, false, true, false, true, false, true};
    const bool duplicate[] = {false, true, false, false, false, false, false};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].approvedAnew, anew[i]);
        EXPECT_EQ(messages[i].duplicate, duplicate[i]);
    }
    EXPECT_EQ(messages[0].requestGuid, "copy-1");
}
