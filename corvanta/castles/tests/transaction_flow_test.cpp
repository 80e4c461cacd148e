/*
 * Runs card transactions against a simulated reader and a simulated gateway, and checks what the
 * host's delegate, the reader and the gateway receive. A test connects first, loads the answer
 * that the reader will give to the start command, starts a request and then pumps the main queue
 * until a completion is reported. Loops over cases clear the delegate's responses and events
 * between rounds, while the reader's commands and the gateway's forms keep accumulating, so checks
 * on those compare with an earlier count or look for a command used once. Times are read from the
 * fixture's clock, which is why they can be compared for equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/castles/tests/flow_test_support.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "platform/core/base64.h"
#include "platform/core/notification_center.h"
#include "platform/store/gateway_steps.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using sim::CastlesReader;
using vplatform::Bytes;
using vplatform::Value;
using Tlv = CastlesReader;

// Reads two characters per byte, so "9F02" gives 9F 02. A last single character is dropped ("ABC"
// gives AB), and a pair such as "ZZ" makes std::stoi throw.
Bytes bytesFromHex(std::string_view hex) {
    Bytes out;
    // Testing i + 1 against the size keeps an empty text out of the loop without subtracting from
    // an unsigned size.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) { return testing::concat(parts); }

// A chip card read (answer `code`) with a masked number, an expiry and a signature CVM.
Bytes cardAnswer(std::uint8_t code, const char* posEntryMode = "05") {
    // The code is the first byte and the tag items follow it. The values are chosen to be
    // recognised later: 000000001250 is 12.50 in minor units, 251231 is an expiry in YYMMDD order,
    // each F in the masked number comes back as an x, and the cryptogram in 9F26
    // (1122334455667788) shows up again in a decline notice.
    return joined({{code},
                   Tlv::tlv({0x9F, 0x02}, bytesFromHex("000000001250")),
                   Tlv::tlv({0x9F, 0x39}, bytesFromHex(posEntryMode)),
                   Tlv::tlv({0x5F, 0x24}, bytesFromHex("251231")),
                   Tlv::tlv({0xDF, 0xAE, 0x5A}, bytesFromHex("476173FFFFFF0010")),
                   Tlv::tlv({0x9F, 0x34}, bytesFromHex("1E0300")),
                   Tlv::tlv({0x9F, 0x26}, bytesFromHex("1122334455667788")),
                   Tlv::tlv({0x95}, bytesFromHex("0000008000")),
                   Tlv::tlv({0xDF, 0xAE, 0x02}, bytesFromHex("A1B2C3D4E5F60718293A4B5C6D7E8F90")),
                   Tlv::tlv({0xDF, 0xAE, 0x03}, bytesFromHex("FFFF9876543210E00001"))});
}

// The gateway's approval with issuer data 91 and 8A, as a "/gate" form reply.
sim::Reply approvalWithIssuerData() {
    // Decoded, UMiccdata is the JSON text {"91":"0A0B0C0D0E0F1A1B","8A":"3030"}: eight bytes of
    // issuer data and the two characters "00". The finish command is built from these two items,
    // so a change here must be matched in the expected bytes of the sale test.
    return sim::Reply::text(200,
                            "UMstatus=Approved&UMauthCode=A77001&UMrefNum=3177001&UMbatch=12&UMresult=A"
                            "&UMerror=Approved&UMerrorcode=00000&UMisDuplicate=N&UMauthAmount=12.50"
                            "&UMiccdata=%7B%2291%22%3A%220A0B0C0D0E0F1A1B%22%2C%228A%22%3A%223030%22%7D");
}

class CastlesTransactionFlowTest : public testing::CastlesFlowFixture {};

// Follows one approved chip sale through its four exchanges: the card read, the gateway's
// approval, the finish command with the issuer's data, and the capture that goes out after the
// host has its answer.
TEST_F(CastlesTransactionFlowTest, ASaleRunsFromTheCardThroughTheGatewayToTheFinishCommand) {
    connectAndSettle();
    reader->setStartAnswer(cardAnswer(0x42));
    gateway.https().pushReply("POST", "/gate", approvalWithIssuerData());
    std::optional<vplatform::TimePoint> gatewayAnswered;
    std::optional<vplatform::TimePoint> finishSent;
    // The log line starting with "cvm binary result" stands for the moment the gateway's answer is
    // handled. rfind with position 0 matches at the start of the text only, and values that are
    // not text are passed over first.
    vplatform::ScopedObserver cvm(MiddlewareLogNotification, nullptr, [&](const vplatform::Notification& n) {
        if (n.userInfo.is_string() && n.userInfo.get<std::string>().rfind("cvm binary result", 0) == 0)
            gatewayAnswered = clock->now();
    });
    vplatform::ScopedObserver flow(MiddlewareFlowNotification, nullptr,
                                   [&](const vplatform::Notification& n) {
                                       if (n.userInfo == "Transaction Completed") finishSent = clock->now();
                                   });

    // The request is kept because the session shares it with the caller and writes into it, which
    // the checks on "termtype" and "software" further down read back.
    const auto request = sale();
    ASSERT_TRUE(waitForCompletion());

    const auto finishes = commandsWith(0x6B);
    ASSERT_EQ(finishes.size(), 1u);
    // The recorded command is the payload without length bytes and check byte: 6B for a chip card,
    // then 91 with length 08 and its eight bytes, then 8A with length 02 and 30 30.
    EXPECT_EQ(finishes[0], bytesFromHex("6B91080A0B0C0D0E0F1A1B8A023030"));
    ASSERT_TRUE(gatewayAnswered && finishSent);
    // The pause between the gateway's answer and the "Transaction Completed" text is part of the
    // expected behaviour. Both instants come from the same controlled clock, so the two seconds
    // are compared exactly, without a tolerance.
    EXPECT_EQ(*finishSent - *gatewayAnswered, std::chrono::seconds(2));

    ASSERT_EQ(delegate->responses.size(), 1u);
    const auto& r = *delegate->responses[0];
    EXPECT_EQ(r.Status, "Approved");
    EXPECT_EQ(r.RefNum, "3177001");
    EXPECT_EQ(r.cardType, "Visa");
    EXPECT_EQ(r.maskedCardNum, "476173xxxxxx0010");
    // The card sent 251231; its YYMM part 2512 with the halves swapped gives 1225.
    EXPECT_EQ(r.expirationDate, "1225");
    EXPECT_EQ(r.transactionType, "insert");
    // The card's 9F34 value 1E0300 is read as signature, which is result 4 and also the reason a
    // signature is required.
    EXPECT_EQ(r.cvmResult, 4);
    EXPECT_TRUE(r.isSignatureRequire);
    EXPECT_EQ(request->value("termtype", "absent"), "absent") << "the session itself adds nothing";
    EXPECT_NE(request->value("software", "").find(" iOS v1.0b1 Library Version: 2.3.6"), std::string::npos)
        << request->dump();

    // The card's final tags go to the gateway as a capture of the approved sale.
    ASSERT_TRUE(runUntil([&] { return !formsWithCommand("adjust").empty(); }));
    const auto capture = formsWithCommand("adjust").front();
    EXPECT_EQ(capture.field("UMrefNum"), "3177001");
    // This cryptogram does not occur in cardAnswer, which carries 1122334455667788. Finding it
    // shows that the capture holds tags from after the start answer.
    EXPECT_NE(capture.field("UMiccdata").value_or("").find("8877665544332211"), std::string::npos);
    // Checked last, so that a second completion caused by the capture would be noticed too.
    expectOneCompletion();
}

// A sale or an authorisation is told to the host's journal before it leaves for the gateway, and again
// with the gateway's reference; one the journal could not keep never leaves, and the reader declines.
TEST_F(CastlesTransactionFlowTest, ASaleLeavesForTheGatewayOnlyOnceItIsNoted) {
    connectAndSettle();
    std::vector<vplatform::GatewayStep> steps;
    // Runs parallel to steps: entry i is the number of sales the gateway had received when step i
    // was reported.
    std::vector<std::size_t> salesAtStep;
    bool accept = true;
    // Counts posts to "/gate" that carry a sale or an authorisation. The raw body is searched, so
    // the colon is looked for both as itself and as %3A; a capture or a void does not count.
    const auto posted = [&] {
        std::size_t n = 0;
        for (const auto& r : gateway.https().requests())
            n += r.path == "/gate" && (r.body.find("UMcommand=cc%3Asale") != std::string::npos ||
                                       r.body.find("UMcommand=cc%3Aauthonly") != std::string::npos ||
                                       r.body.find("UMcommand=cc:sale") != std::string::npos ||
                                       r.body.find("UMcommand=cc:authonly") != std::string::npos);
        return n;
    };
    // The return value is the journal's verdict: false on the step before departure stops the
    // request. The count is taken inside the callback because the order of note and request can
    // only be seen at that moment.
    vplatform::setGatewayStepObserver([&](const vplatform::GatewayStep& step) {
        steps.push_back(step);
        salesAtStep.push_back(posted());
        return accept;
    });
    for (const char* command : {"cc:sale", "cc:authonly"}) {
        SCOPED_TRACE(command);
        // The steps are emptied for each command so that index 0 is the departure and index 1 the
        // answer in both rounds.
        steps.clear();
        salesAtStep.clear();
        delegate->events.clear();
        delegate->responses.clear();
        reader->setStartAnswer(cardAnswer(0x42));
        sale(command);
        ASSERT_TRUE(waitForCompletion());
        ASSERT_EQ(steps.size(), 2u);
        ASSERT_EQ(delegate->responses.size(), 1u);
        EXPECT_EQ(steps[0].kind, vplatform::GatewayStep::Kind::Leaving);
        EXPECT_EQ(steps[0].gateway, "pavora");
        EXPECT_EQ(steps[1].kind, vplatform::GatewayStep::Kind::Answered);
        // The whole value is compared, so an additional fact in the step would fail as well. With
        // no reference in the response, "none" is expected in its place, and an absent number does
        // not pass unnoticed.
        EXPECT_EQ(steps[1].facts,
                  (Value{{"refNum", delegate->responses[0]->RefNum.value_or("none")}, {"approved", true}}));
        // The comparison is relative because the sale of the first round is still counted in the
        // second: 0 then 1 for the sale, 1 then 2 for the authorisation.
        EXPECT_EQ(salesAtStep[1], salesAtStep[0] + 1) << "the request left between the two";
    }

    accept = false;
    steps.clear();
    delegate->events.clear();
    delegate->responses.clear();
    // The two accepted rounds have already posted, so the refused sale is measured against this
    // count and not against zero.
    const std::size_t sold = posted();
    reader->setStartAnswer(cardAnswer(0x42));
    sale();
    ASSERT_TRUE(waitForCompletion());
    vplatform::setGatewayStepObserver(nullptr);
    // The departure is the one step reported; nothing left, so there is no answer to note.
    EXPECT_EQ(steps.size(), 1u);
    EXPECT_EQ(posted(), sold);
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0]->Status, "Declined");
    EXPECT_EQ(delegate->responses[0]->Error, "The sale could not be noted before it left");
}

TEST_F(CastlesTransactionFlowTest, ACardThatDeclinesAfterTheApprovalIsReleasedAndDeclined) {
    connectAndSettle();
    reader->setStartAnswer(cardAnswer(0x42));
    // The second card answer begins with 43, and its 9F27 value 00 is a cryptogram type of
    // decline. It overrules the approval that the gateway has already given.
    reader->setFinishAnswer(joined({{0x43}, Tlv::tlv({0x9F, 0x27}, {0x00})}));
    sale();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0]->Status, "Declined");
    EXPECT_EQ(delegate->responses[0]->Error, "Card Declined");
    // The host is told of the decline before the release of the approved sale reaches the gateway,
    // hence the further wait.
    ASSERT_TRUE(runUntil([&] { return !formsWithCommand("void:release").empty(); }));
    const auto sold = formsWithCommand("cc:sale");
    ASSERT_EQ(sold.size(), 1u);
    // The release must name the sale that was approved, so its reference is compared with the one
    // in the response. If the response had none, "none" would not match an absent field.
    EXPECT_EQ(formsWithCommand("void:release").front().field("UMrefNum"),
              delegate->responses[0]->RefNum.value_or("none"));
    expectOneCompletion();
}

TEST_F(CastlesTransactionFlowTest, AnOfflineApprovalStillReachesTheGatewayAndCompletesOnceWithItsAnswer) {
    connectAndSettle();
    // 44 is an approval by the card itself, and entry mode 07 makes it a contactless chip read.
    // The sale is still posted once, and the response takes its status from the gateway's reply.
    reader->setStartAnswer(cardAnswer(0x44, "07"));
    sale();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_EQ(formsWithCommand("cc:sale").size(), 1u);
    ASSERT_EQ(delegate->responses.size(), 1u);
    ASSERT_TRUE(delegate->responses[0]);
    EXPECT_EQ(delegate->responses[0]->Status, "Approved");
    EXPECT_EQ(delegate->responses[0]->maskedCardNum, "476173xxxxxx0010");
    EXPECT_EQ(delegate->responses[0]->transactionType, "contactless");
    EXPECT_TRUE(commandsWith(0x70).empty()) << "the card is done: no second card action";
    // 04.bmp is the approval image; comparing the whole list also rules out a second image.
    EXPECT_EQ(reader->shownImages(), std::vector<std::string>{"04.bmp"});
    expectOneCompletion();
}

// One way for the card to decline: the first byte of the start answer and the image the reader
// must then show. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
struct ReaderDecline {
    const char* name;
    std::uint8_t code;
    const char* image;
};

// The parameter interface is added beside the fixture because the fixture itself does not derive
// from a parameterised test class.
class CastlesReaderDeclineTest : public testing::CastlesFlowFixture,
                                 public ::testing::WithParamInterface<ReaderDecline> {};

TEST_P(CastlesReaderDeclineTest, CompletesOnceAndNotifiesTheGatewayWithItsOwnCard) {
    const auto& c = GetParam();
    connectAndSettle();
    reader->setStartAnswer(cardAnswer(c.code));
    sale();
    ASSERT_TRUE(waitForCompletion());
    ASSERT_EQ(delegate->responses.size(), 1u);
    ASSERT_TRUE(delegate->responses[0]);
    EXPECT_EQ(delegate->responses[0]->Status, "Declined");
    EXPECT_EQ(delegate->responses[0]->Result, "D");
    // The notice to the gateway is sent apart from the host's completion and may come after it, so
    // it is awaited separately.
    ASSERT_TRUE(runUntil([&] { return !formsWithCommand("cc:decline").empty(); }));
    const auto notice = formsWithCommand("cc:decline").front();
    EXPECT_NE(notice.field("UMiccdata").value_or("").find("1122334455667788"), std::string::npos)
        << "the notice carries the declined card's own tags";
    EXPECT_TRUE(formsWithCommand("cc:sale").empty());
    // The image is awaited as well, since it need not have been shown by the time the notice is
    // out.
    ASSERT_TRUE(runUntil([&] { return !reader->shownImages().empty(); }));
    EXPECT_EQ(reader->shownImages(), std::vector<std::string>{c.image});
    expectOneCompletion();
    EXPECT_TRUE(commandsWith(0x6B).empty() && commandsWith(0x70).empty())
        << "no finish step after the notice";
}

// The interface picks the image: 43 from a chip card leads to 05.bmp, 45 from a contactless card
// to 24.bmp.
INSTANTIATE_TEST_SUITE_P(Declines, CastlesReaderDeclineTest,
                         ::testing::Values(ReaderDecline{"chip", 0x43, "05.bmp"},
                                           ReaderDecline{"contactless", 0x45, "24.bmp"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(CastlesTransactionFlowTest, StatusWordsAndResultClassesEndTheTransactionWithTheirText) {
    // In these cases one of the two texts is set and the other stays absent, and both are
    // compared, so a text reported in the wrong field fails.
    struct Case {
        Bytes answer;
        std::optional<std::string> status;
        std::optional<std::string> error;
    };
    // The first byte gives the class and the second the detail. The class alone does not decide
    // the field: B0 00 is reported as an error, B0 01 as a status. A0 99, outside the codes 01 to
    // 04 above it, gets the general text "Payment Error".
    const Case cases[] = {
        {{0xF0, 0x01}, std::nullopt, "Low battery, can't start the transaction"},
        {{0xF0, 0x02}, std::nullopt, "Device is Tampered"},
        {{0xF0, 0x00}, std::nullopt, "Device is malfunction"},
        {{0xB0, 0x00}, std::nullopt, "Device Security Error"},
        {{0xA0, 0x01}, "Transaction Timeout", std::nullopt},
        {{0xA0, 0x02}, "Transaction Cancelled", std::nullopt},
        {{0xA0, 0x03}, "Card Error", std::nullopt},
        {{0xA0, 0x04}, "Card Removed", std::nullopt},
        {{0xA0, 0x99}, "Payment Error", std::nullopt},
        {{0xB0, 0x01}, "Command Timeout", std::nullopt},
        {{0xB0, 0x05}, "Invalid Command", std::nullopt},
    };
    connectAndSettle();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::hexOf(c.answer));
        delegate->responses.clear();
        delegate->events.clear();
        reader->setStartAnswer(c.answer);
        sale();
        ASSERT_TRUE(waitForCompletion());
        // Five more seconds pass before counting, so that a late second response would be in the
        // list.
        vplatform::MainQueue::shared()->runFor(std::chrono::seconds(5));
        ASSERT_EQ(delegate->responses.size(), 1u);
        ASSERT_TRUE(delegate->responses[0]);
        EXPECT_EQ(delegate->responses[0]->Status, c.status);
        EXPECT_EQ(delegate->responses[0]->Error, c.error);
        // Forms are not cleared between cases, so this covers the earlier cases too: none of these
        // answers may lead to a post.
        EXPECT_TRUE(gateway.formRequests().empty());
    }
}

TEST_F(CastlesTransactionFlowTest, TheStartAnswerReachesTheLogOnlyAsItsLengthAndStatus) {
    connectAndSettle();
    // A full card number in tag 5A is added to the usual answer, to give the log something it must
    // not show.
    reader->setStartAnswer(joined({cardAnswer(0x42), Tlv::tlv({0x5A}, bytesFromHex("4761739001010010"))}));
    sale();
    ASSERT_TRUE(waitForCompletion());
    // Shows that the answer was logged at all; without it the search below would also pass on an
    // empty log.
    EXPECT_TRUE(log->contains("Start trans answer: "));
    for (const auto& line : log->texts()) {
        EXPECT_EQ(line.find("4761739001010010"), std::string::npos) << line;
        // The value of DFAE02 is searched in lowercase because the debug log writes bytes as
        // lowercase hex.
        EXPECT_EQ(line.find("a1b2c3d4e5f60718293a4b5c6d7e8f90"), std::string::npos) << line;
    }
}

TEST_F(CastlesTransactionFlowTest, AReaderThatNeverAnswersEndsTheTransactionAtTheTimeOutOnce) {
    connectAndSettle();
    CorvantaMiddlewareSettings::getInstance()->setTransactionTimeout(std::chrono::seconds(60));
    // The reader takes the start command but holds its answer back until presentCard is called.
    reader->setWaitForCard(true);
    const auto started = clock->now();
    sale();
    ASSERT_TRUE(
        runUntil([&] { return delegate->count("transactionComplete") > 0; }, std::chrono::seconds(120)));
    EXPECT_EQ(clock->now() - started, std::chrono::seconds(60));
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0]->Error, "Transaction timed out");
    // 65 is the cancel command. It may follow the host's completion, so it is awaited before the
    // late card is presented.
    ASSERT_TRUE(runUntil([&] { return !commandsWith(0x65).empty(); })) << "the reader stops its dialogue";
    reader->presentCard();  // too late: the card answer ends nothing
    expectOneCompletion();
    EXPECT_TRUE(gateway.formRequests().empty());
}

TEST_F(CastlesTransactionFlowTest, ACancelWhileTheCardIsAwaitedCompletesOnceAsCancelled) {
    connectAndSettle();
    reader->setWaitForCard(true);
    sale();
    // The cancel has to fall after the start command 6A has reached the reader; earlier, it would
    // not test a wait for a card.
    ASSERT_TRUE(runUntil([&] { return !commandsWith(0x6A).empty(); }));
    device->cancelTransaction();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(delegate->responses[0]->Status, "Cancelled");
    EXPECT_EQ(delegate->responses[0]->Error, "Transaction Cancelled");
    expectOneCompletion();
}

TEST_F(CastlesTransactionFlowTest, RefusedStartsCompleteAtOnceWithTheirReason) {
    connectAndSettle();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Value request;
        const char* error;
    };
    // The order matters: the first case turns the updating flag on and the second turns it off
    // again, which the third relies on to reach its own check.
    const Case cases[] = {
        {"an update is running", [&] { device->setUpdatingInProgress(true); },
         Value{{"command", "cc:sale"}, {"amount", "1.00"}}, "Device is updating"},
        {"no amount", [&] { device->setUpdatingInProgress(false); }, Value{{"command", "cc:sale"}},
         "Invalid transaction data"},
        {"a void without reference", [] {}, Value{{"command", "void:release"}},
         "A reference number is required to do a void transaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->responses.clear();
        c.arrange();
        const auto before = reader->receivedCommands().size();
        device->startTransaction(std::make_shared<Value>(c.request));
        // Nothing is pumped between the start and this check, so the refusal must be reported from
        // within startTransaction itself.
        ASSERT_EQ(delegate->responses.size(), 1u);
        EXPECT_EQ(delegate->responses[0]->Error, c.error);
        // Gives a command that was queued by mistake the time to reach the reader before the count
        // is compared.
        vplatform::MainQueue::shared()->runFor(std::chrono::seconds(1));
        EXPECT_EQ(reader->receivedCommands().size(), before);
    }
    // Comes after the loop because the cases above need a connected reader to fail for their own
    // reasons.
    plugged->unplug();
    ASSERT_TRUE(runUntil([&] { return !device->isConnected(); }));
    delegate->responses.clear();
    sale();
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0]->Error, "No devices connected");
}

TEST_F(CastlesTransactionFlowTest, AVoidWithoutAReaderAndARefundBothReportTheGatewayAnswer) {
    connectAndSettle();
    struct Case {
        const char* name;
        const char* command;
        const char* formCommand;
        bool unplug;
    };
    // The void comes last because its reader is unplugged and stays so. The request's "cc:refund"
    // goes to the gateway as "refund", while the void keeps its name.
    const Case cases[] = {
        {"refund on a connected reader", "cc:refund", "refund", false},
        {"void with no reader", "void:release", "void:release", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->responses.clear();
        delegate->events.clear();
        if (c.unplug) {
            plugged->unplug();
            ASSERT_TRUE(runUntil([&] { return !device->isConnected(); }));
        }
        // Taken after the unplugging, so that what the connection itself exchanged is not counted
        // against the transaction.
        const auto before = reader->receivedCommands().size();
        device->startTransaction(std::make_shared<Value>(
            Value{{"command", c.command}, {"refnum", "3100001"}, {"amount", "5.00"}}));
        ASSERT_TRUE(waitForCompletion());
        // A count of one holds although forms accumulate, because the two cases use different form
        // commands.
        ASSERT_EQ(formsWithCommand(c.formCommand).size(), 1u);
        EXPECT_EQ(formsWithCommand(c.formCommand)[0].field("UMrefNum"), "3100001");
        ASSERT_EQ(delegate->responses.size(), 1u);
        EXPECT_EQ(delegate->responses[0]->Status, "Approved");
        expectOneCompletion();
        EXPECT_EQ(reader->receivedCommands().size(), before) << "nothing goes to the reader";
    }
}

TEST_F(CastlesTransactionFlowTest, AReceiptIsDecodedOnceFromTheWholeElementText) {
    connectAndSettle();
    // The 200 letters make the text long enough to wrap: 238 bytes become 320 Base64 characters,
    // which are four lines of 76 and one of 16.
    const std::string html = "<html><body>" + std::string(200, 'R') + " Total 12.50</body></html>";
    std::string wrapped;
    const std::string encoded = vplatform::base64Encode(html);
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\n";
    // Puts the given element into a complete SOAP answer, so that a case can choose the exact
    // text, line breaks included, that the receipt parser gets.
    const auto soapReply = [](const std::string& inner) {
        return sim::Reply{
            200,
            {{"Content-Type", "text/xml"}},
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
            "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"urn:pavora\">"
            "<SOAP-ENV:Body><ns1:renderReceiptByNameResponse>" +
                inner + "</ns1:renderReceiptByNameResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
            {}};
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* refNum;
        std::string receipt;
    };
    // A pushed reply answers the next post to the SOAP path, ahead of what the gateway would say
    // for that reference. An element holding nothing but white space gives the same text as a
    // transaction the gateway does not know.
    const Case cases[] = {
        {"the gateway's own receipt", [&] { gateway.setReceipt("3100001", html); }, "3100001", html},
        {"a receipt in wrapped lines",
         [&] {
             gateway.https().pushReply(
                 "POST", std::string(CorvantaUesoapService::kSoapPath),
                 soapReply("<renderReceiptByNameReturn>" + wrapped + "</renderReceiptByNameReturn>"));
         },
         "3100002", html},
        {"an empty receipt element",
         [&] {
             gateway.https().pushReply(
                 "POST", std::string(CorvantaUesoapService::kSoapPath),
                 soapReply("<renderReceiptByNameReturn>\n  \n</renderReceiptByNameReturn>"));
         },
         "3100003", "No receipt found!"},
        {"an unknown transaction", [] {}, "999", "No receipt found!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->receipts.clear();
        c.arrange();
        device->getReceipt(std::string(c.refNum));
        ASSERT_TRUE(runUntil([&] { return !delegate->receipts.empty(); }));
        // After the first receipt the queue runs for another second, and the whole list is
        // compared, so a receipt delivered twice or in pieces per line fails.
        vplatform::MainQueue::shared()->runFor(std::chrono::seconds(1));
        EXPECT_EQ(delegate->receipts, std::vector<std::string>{c.receipt});
    }
}

}  // namespace
}  // namespace vendamo

namespace vendamo {
namespace {

TEST_F(CastlesTransactionFlowTest, TheAnswerCodeSetsTheInterfaceAndTheEntryKind) {
    struct Case {
        const char* name;
        std::uint8_t code;
        const char* posEntryMode;
        std::int32_t type;
        const char* entryKind;
    };
    // The code alone is not enough: 53 covers keyed, swiped and fallback reads, and 54 both
    // contactless kinds, so the entry mode decides. A fallback swipe shares type 0 with an
    // ordinary swipe and differs in the entry kind that is reported.
    const Case cases[] = {
        {"chip", 0x42, "05", 4, "insert"},
        {"keyed", 0x53, "01", 3, "manually"},
        {"swiped", 0x53, "90", 0, "swipe"},
        {"contactless chip", 0x54, "07", 2, "contactless"},
        {"contactless stripe", 0x54, "91", 1, "contactless"},
        {"fallback swipe", 0x53, "80", 0, "fallback"},
    };
    connectAndSettle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->responses.clear();
        delegate->events.clear();
        reader->setStartAnswer(cardAnswer(c.code, c.posEntryMode));
        sale();
        ASSERT_TRUE(waitForCompletion());
        // The helper keeps the interface after the completion, so it can still be read here.
        EXPECT_EQ(helper->startTransType(), c.type);
        ASSERT_EQ(delegate->responses.size(), 1u);
        EXPECT_EQ(delegate->responses[0]->transactionType, c.entryKind);
        EXPECT_EQ(delegate->responses[0]->Status, "Approved");
    }
}

TEST_F(CastlesTransactionFlowTest, WithQuickChipTheReaderIsToldFirstAndShownTheOutcome) {
    Value caps = testing::CastlesFlowFixture::noFiles();
    // The capability must be in place before connecting, as it is handed over with the connection.
    caps["emv"]["quickchip"] = "1";
    connectAndSettle(caps);
    reader->setStartAnswer(cardAnswer(0x52));
    sale();
    ASSERT_TRUE(waitForCompletion());
    // The offline finish (8A "Z3") went out before the sale reached the gateway.
    const auto heard = reader->receivedCommands();
    ASSERT_GE(heard.size(), 2u);
    // The first 6B command is the finish command. That there is just one is checked further down,
    // so it cannot be a later one sent after the gateway's answer.
    const auto finish = std::find_if(heard.begin(), heard.end(), [](const Bytes& b) { return b[0] == 0x6B; });
    ASSERT_NE(finish, heard.end());
    // Reads as tag 8A, length 02 and the bytes 5A 33, which are the characters Z3.
    EXPECT_NE(testing::hexOf(*finish).find("8a025a33"), std::string::npos) << testing::hexOf(*finish);
    EXPECT_EQ(formsWithCommand("cc:sale").size(), 1u);
    EXPECT_EQ(commandsWith(0x6B).size(), 1u) << "no second card action";
    EXPECT_EQ(reader->shownImages(), std::vector<std::string>{"04.bmp"});
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0]->Status, "Approved");
    expectOneCompletion();
}

TEST_F(CastlesTransactionFlowTest, CashBackFromTheCardGoesToTheGatewayOnlyWhenEnabled) {
    connectAndSettle();
    // Both rounds get the same card answer and a new request, so the setting alone makes the
    // difference.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        CorvantaMiddlewareSettings::getInstance()->setIsCashbackEnable(enabled);
        delegate->responses.clear();
        delegate->events.clear();
        // 9F03 holds twelve digits in minor units: 000000000500 is written into the request as
        // "5.00".
        reader->setStartAnswer(
            joined({cardAnswer(0x42), Tlv::tlv({0x9F, 0x03}, bytesFromHex("000000000500"))}));
        const auto request = sale();
        ASSERT_TRUE(waitForCompletion());
        EXPECT_EQ(request->contains("cashback"), enabled);
        if (enabled) {
            EXPECT_EQ(request->value("cashback", ""), "5.00");
        }
    }
}

TEST_F(CastlesTransactionFlowTest, ACancelDuringTheCardDialogueStopsAfterTheCardIsRead) {
    connectAndSettle();
    reader->setWaitForCard(true);
    reader->setAnswer(0x65, {});  // the reader does not answer the cancel itself
    sale();
    ASSERT_TRUE(runUntil([&] { return !commandsWith(0x6A).empty(); }));
    device->cancelTransaction();
    // With kPendingNone a card answer is ignored, as a later test checks, so the status has to be
    // set after the cancel and before the card is presented. The cancel is then noticed when the
    // read arrives, and no sale is posted.
    device->setStatus(
        CorvantaMiddleware_Castle::kPendingStartTransaction);  // the card answer is still awaited
    reader->presentCard();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(delegate->responses[0]->Status, "Cancelled");
    EXPECT_EQ(delegate->responses[0]->Error, "Transaction Cancelled");
    EXPECT_TRUE(flowTexts->contains("Transaction Cancelled"));
    EXPECT_TRUE(gateway.formRequests().empty());
    expectOneCompletion();
}

TEST_F(CastlesTransactionFlowTest, AnswersOutsideTheStartDialogueOrStillWaitingChangeNothing) {
    connectAndSettle();
    struct Case {
        const char* name;
        Bytes answer;
        std::int32_t status;
    };
    // The first answer fits the awaited state but says that the read goes on; the second is a
    // complete card read at a time when nothing is awaited.
    const Case cases[] = {
        {"the card is still being read (46)", {0x46}, CorvantaMiddleware_Castle::kPendingStartTransaction},
        {"a card answer while nothing is awaited", cardAnswer(0x42), CorvantaMiddleware_Castle::kPendingNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->setStatus(c.status);
        const auto before = reader->receivedCommands().size();
        // Sends a whole frame that no command has asked for, so the status set above is what
        // decides how it is taken.
        reader->sendRaw(CastlesReader::frame(c.answer));
        vplatform::MainQueue::shared()->runFor(std::chrono::seconds(5));
        EXPECT_EQ(reader->receivedCommands().size(), before);
        // The responses are not cleared between the two cases, so they must stay empty throughout.
        EXPECT_TRUE(delegate->responses.empty());
        EXPECT_TRUE(gateway.formRequests().empty());
    }
}

}  // namespace
}  // namespace vendamo
