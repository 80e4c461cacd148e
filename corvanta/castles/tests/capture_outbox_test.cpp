/*
 * Checks what becomes of a capture, the card's final tags sent to the gateway after an approved
 * sale, when it cannot be delivered at once. Sales run through an emulated reader and an emulated
 * gateway whose replies are queued in advance. Three views are compared: the requests the gateway
 * received, the adjustments it applied, and what the outbox still holds in memory and in its file.
 * The tests cover sending again after a pause or a restart, waiting for the right source key,
 * holding and releasing, and not sending twice.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_capture_outbox.h"
#include "corvanta/castles/tests/flow_test_support.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using sim::CastlesReader;
using vplatform::Bytes;

// Two digits make one byte, so "1250" gives 12 and 50; an odd digit at the end is ignored.
Bytes captureHexBytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A chip card read that goes online (answer 42).
Bytes captureCardRead() {
    // The amount 000000001250 counts in cents, which makes 12.50, the same as UMauthAmount in the
    // gateway's approval below. The card number is present just in masked form, with F in place of
    // the middle digits.
    return testing::concat({{0x42},
                            CastlesReader::tlv({0x9F, 0x02}, captureHexBytes("000000001250")),
                            CastlesReader::tlv({0x9F, 0x39}, captureHexBytes("05")),
                            CastlesReader::tlv({0x5F, 0x24}, captureHexBytes("251231")),
                            CastlesReader::tlv({0xDF, 0xAE, 0x5A}, captureHexBytes("476173FFFFFF0010")),
                            CastlesReader::tlv({0x9F, 0x26}, captureHexBytes("1122334455667788"))});
}

// The card's final answer, with the card number, track 2, the expiry and the name among the final tags.
Bytes finishWithCardData() {
    // The full number stands in both 5A and 57, and the value of 5F20 is the text "CARD/TEST" in
    // hex. The tests search the kept file for these very values, so a change here needs the same
    // change there.
    return testing::concat({{0x42},
                            CastlesReader::tlv({0x9F, 0x26}, captureHexBytes("8877665544332211")),
                            CastlesReader::tlv({0x9F, 0x27}, {0x40}),
                            CastlesReader::tlv({0x5A}, captureHexBytes("4761739001010010")),
                            CastlesReader::tlv({0x57}, captureHexBytes("4761739001010010D2512201")),
                            CastlesReader::tlv({0x5F, 0x24}, captureHexBytes("251231")),
                            CastlesReader::tlv({0x5F, 0x20}, captureHexBytes("434152442F54455354"))});
}

class CaptureOutboxTest : public testing::CastlesFlowFixture {
  protected:
    // Reads the file as raw bytes. A file that cannot be opened gives an empty text, in which no
    // card data would be found either; so a test should first look for something that must be
    // there.
    std::string outboxText() const {
        std::ifstream in(CorvantaCaptureOutbox::file(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Lists the captures that were sent, in order, including those answered with an error.
    // gateway.adjustments() holds just the ones that were applied, so the two differ after a
    // failed send.
    std::vector<std::string> captureBodies() const {
        std::vector<std::string> out;
        for (const auto& r : gateway.requests())
            if (r.path == "/gate" && r.body.find("UMcommand=adjust") != std::string::npos)
                out.push_back(r.body);
        return out;
    }
    // A sale approved with reference 3177001 whose capture the gateway could not be reached for.
    void saleWhoseCaptureFails() {
        // Replies are handed out in the order they are queued: the approval answers the sale and
        // the empty 502 answers the capture that follows it. Both must be queued before the sale
        // starts.
        connectAndSettle();
        reader->setStartAnswer(captureCardRead());
        reader->setFinishAnswer(finishWithCardData());
        gateway.https().pushReply(
            "POST", "/gate",
            sim::Reply::text(200,
                             "UMstatus=Approved&UMauthCode=A77001&UMrefNum=3177001&UMbatch=12&UMresult=A"
                             "&UMerror=Approved&UMerrorcode=00000&UMisDuplicate=N&UMauthAmount=12.50"));
        gateway.https().pushReply("POST", "/gate", sim::Reply::text(502, ""));
        sale();
        ASSERT_TRUE(waitForCompletion());
        // The completed sale alone does not show that the capture has been tried. Waiting for this
        // text makes sure the failed attempt lies behind the checks that follow.
        ASSERT_TRUE(runUntil([&] { return log->contains("Capturing transaction complete"); }));
    }
};

TEST_F(CaptureOutboxTest, ACaptureThatDidNotReachTheGatewayIsKeptAndSentAgainWithoutCardData) {
    saleWhoseCaptureFails();
    ASSERT_EQ(captureBodies().size(), 1u);
    EXPECT_NE(captureBodies()[0].find("4761739001010010"), std::string::npos) << "the first one as it stands";
    EXPECT_TRUE(gateway.adjustments().empty());
    EXPECT_EQ(CorvantaCaptureOutbox::shared().pendingCount(), 1u);
    const std::string kept = outboxText();
    EXPECT_NE(kept.find("3177001"), std::string::npos);
    EXPECT_NE(kept.find("8877665544332211"), std::string::npos);
    // The expiry stays with the capture; the name goes, as the card number does.
    EXPECT_NE(kept.find("251231"), std::string::npos) << kept;
    // The name is looked for both as text and as the hex digits of its tag, because either form
    // could end up in the file. The source key must not be there as it stands either.
    for (const char* secret : {"4761739001010010", "src-key", "CARD/TEST", "434152442F54455354"}) {
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
    }

    // The pause passes (virtual time): sent again, once, and then forgotten.
    ASSERT_TRUE(runUntil([&] { return CorvantaCaptureOutbox::shared().pendingCount() == 0; }, 120s));
    const auto applied = gateway.adjustments();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].refNum, "3177001");
    // No repeats: the attempt answered with 502 was never applied, so for the gateway the second
    // one is the first. The capture still carries its cryptogram but no longer the card number.
    EXPECT_EQ(applied[0].repeats, 0);
    EXPECT_NE(applied[0].iccdata.find("8877665544332211"), std::string::npos);
    EXPECT_EQ(applied[0].iccdata.find("4761739001010010"), std::string::npos);
    // The failed attempt and one more; a third would mean that the capture was sent again after it
    // had been accepted.
    EXPECT_EQ(captureBodies().size(), 2u);
    expectOneCompletion();
}

// A later start (a new reader session) sends what an earlier run kept, under the same source key only.
TEST_F(CaptureOutboxTest, AKeptCaptureWaitsForItsOwnSourceKeyAtTheNextStart) {
    saleWhoseCaptureFails();
    CorvantaCaptureOutbox::resetForTesting();  // the process is gone; the file stays
    const auto settings = CorvantaMiddlewareSettings::getInstance();
    // With another key set, a pass must neither send the capture nor forget it. The one body
    // counted below is still the failed attempt from the sale.
    settings->setSourceKey("another-merchant");
    CorvantaCaptureOutbox::shared().resume();
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(captureBodies().size(), 1u);
    EXPECT_EQ(CorvantaCaptureOutbox::shared().pendingCount(), 1u);

    settings->setSourceKey("src-key");
    // With the matching key back, the pass sends the capture promptly: five seconds are enough
    // here, while the test above allows 120 for the pause.
    CorvantaCaptureOutbox::shared().resume();
    ASSERT_TRUE(runUntil([&] { return CorvantaCaptureOutbox::shared().pendingCount() == 0; }, 5s));
    ASSERT_EQ(gateway.adjustments().size(), 1u);
    EXPECT_EQ(gateway.adjustments()[0].refNum, "3177001");
}

// A refusal counts as reached, since the same capture would be refused again. The error code
// cannot tell the cases apart: "0" appears in the last three rows, and just the two with a
// connection error text count as not reached. A missing error text counts as reached.
TEST_F(CaptureOutboxTest, OnlyAFailureToReachTheGatewayIsTriedAgain) {
    struct Case {
        const char* name;
        const char* status;
        const char* result;
        const char* errorCode;
        std::optional<std::string> error;
        bool reached;
    };
    const Case cases[] = {
        {"approved", "Approved", "A", "00000", "Approved", true},
        {"refused by the gateway", "Error", "E", "10117", "Invalid hash.", true},
        {"no connection", "Error", "E", "0", "Unable to connect to gateway.", false},
        {"offline", "Error", "E", "0", "No connection to Internet.", false},
        {"a reply without fields", "Error", "E", "0", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvantaTransactionResponse r;
        r.Status = c.status;
        r.Result = c.result;
        r.ErrorCode = c.errorCode;
        r.Error = c.error;
        EXPECT_EQ(CorvantaCaptureOutbox::reachedGateway(r), c.reached);
    }
}

// A capture the gateway applied before its answer was lost comes again as a duplicate: applied once.
TEST_F(CaptureOutboxTest, TheEmulatedGatewayAppliesARepeatedCaptureOnce) {
    // Sends the same reference and tags twice and waits for each answer before going on, so the
    // second is a new capture and not a retry. The result list is held by a shared pointer because
    // the callbacks run later, from the queue.
    connectAndSettle();
    auto first = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 2; ++i) {
        CorvantaCastleTags tags;
        tags.set("9F26", "8877665544332211");
        CorvantaCaptureOutbox::shared().capture("3177001", tags, [first](auto reply) {
            first->push_back(reply && reply->isDuplicate ? "duplicate" : "applied");
        });
        ASSERT_TRUE(runUntil([&] { return first->size() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_EQ(*first, (std::vector<std::string>{"applied", "duplicate"}));
    // One adjustment with one repeat: the gateway recognised the second capture and did not add
    // another entry. A duplicate answer also settles the capture, so nothing stays pending.
    ASSERT_EQ(gateway.adjustments().size(), 1u);
    EXPECT_EQ(gateway.adjustments()[0].repeats, 1);
    EXPECT_EQ(CorvantaCaptureOutbox::shared().pendingCount(), 0u);
}

// While captures are held, none reaches the gateway before its sale's record is kept: a pass leaves it
// alone, its release sends it, and a dropped one never goes.
TEST_F(CaptureOutboxTest, AHeldCaptureGoesOnlyWhenReleasedAndADroppedOneNever) {
    connectAndSettle();
    auto& outbox = CorvantaCaptureOutbox::shared();
    outbox.setHoldingCaptures(true);
    CorvantaCastleTags tags;
    tags.set("9F26", "8877665544332211");
    for (const char* refNum : {"3177001", "3177002"}) outbox.capture(refNum, tags, nullptr);
    outbox.resume();
    // The pass only gets its chance to send once the queued work has run; without this the check
    // for no requests would prove nothing.
    vplatform::MainQueue::shared()->runPending();
    EXPECT_TRUE(captureBodies().empty());
    EXPECT_EQ(outbox.heldReferences(), (std::vector<std::string>{"3177001", "3177002"}));
    // A later start finds them held still.
    CorvantaCaptureOutbox::resetForTesting();
    outbox.resume();
    vplatform::MainQueue::shared()->runPending();
    EXPECT_TRUE(captureBodies().empty());
    EXPECT_EQ(outbox.heldReferences().size(), 2u);

    // No pass is started after this, so the release itself has to get the capture sent. Dropping
    // takes the other one out of the pending count without a request, which is why the count can
    // reach 0 with a single adjustment.
    EXPECT_TRUE(outbox.release("3177001"));
    EXPECT_TRUE(outbox.drop("3177002"));
    ASSERT_TRUE(runUntil([&] { return outbox.pendingCount() == 0; }, 5s));
    ASSERT_EQ(gateway.adjustments().size(), 1u);
    EXPECT_EQ(gateway.adjustments()[0].refNum, "3177001");
    EXPECT_TRUE(outbox.heldReferences().empty());
}

// A pass that runs while a capture is on its way (kept, or just released) does not send it again.
TEST_F(CaptureOutboxTest, APassDuringASendDoesNotSendTheCaptureAgain) {
    connectAndSettle();
    auto& outbox = CorvantaCaptureOutbox::shared();
    CorvantaCastleTags tags;
    tags.set("9F26", "8877665544332211");
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "released" : "kept");
        const std::string refNum = held ? "3177004" : "3177003";
        // Requests of the first round are removed so that the count at the end covers one round.
        // Each round also uses its own reference, so the second is not taken for a repeat of the
        // first.
        gateway.https().clearRequests();
        // The gateway holds its answer back while passes run.
        gateway.https().pushReply(
            "POST", "/gate",
            sim::Reply{
                200, {}, "UMstatus=Approved&UMresult=A&UMrefNum=" + refNum + "&UMerror=Approved", 300ms});
        outbox.setHoldingCaptures(held);
        outbox.capture(refNum, tags, nullptr);
        if (held) outbox.release(refNum);
        // The passes must start after the request has arrived and before its delayed answer, as
        // that is the time when the capture is still pending but already on its way. Three passes
        // in that gap must add no second body.
        ASSERT_TRUE(gateway.https().waitForRequests(1, 5s));
        for (int pass = 0; pass < 3; ++pass) {
            outbox.resume();
            vplatform::MainQueue::shared()->runPending();
        }
        ASSERT_TRUE(runUntil([&] { return outbox.pendingCount() == 0; }, 5s));
        EXPECT_EQ(captureBodies().size(), 1u);
    }
}

}  // namespace
}  // namespace vendamo
