/*
 * Checks what the logger removes from a line and where the finished line goes. Masking is tested
 * directly on text; delivery is tested by printing pieces and looking at a recording delegate or
 * at the captured platform log. The tests share one logger object, so the fixture resets it after
 * each of them, together with the main queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "draviton/common/dvt_logger.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

class RecordingLoggerDelegate : public DVTLoggerDelegate {
  public:
    void loggerOutput(const std::string& line) override {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        // Stored at the same index as its line, so a test can tell for each line which thread
        // delivered it.
        onMainThread.push_back(vplatform::MainQueue::shared()->isMainThread());
    }
    // The logger delivers to a delegate that answers for this selector; the Mute delegate further
    // down shows the other case.
    bool respondsTo(std::string_view selector) const override { return selector == "loggerOutput:"; }

    // Guards both lists, because the background thread reads them while delivery takes place on
    // the main thread.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<bool> onMainThread;
};

class Logger : public ::testing::Test {
  protected:
    void SetUp() override { vplatform::MainQueue::resetForTesting(); }
    void TearDown() override {
        // The switch and the delegate would otherwise carry over to the next test; SilentWhileOff
        // never turns logging off itself and counts on starting that way.
        logger.resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }
    DVTLogger& logger = DVTLogger::sharedLogger();
};

TEST_F(Logger, MasksLuhnValidCardNumbersOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A masked number keeps its first six and last four digits with one star for each digit
    // between: 13 digits give three stars, 19 give nine. In 9378282246310005 the leading 9 is left
    // as it stands and the 15 digits from the 3 on are masked, with five stars.
    const Case cases[] = {
        {"4111111111111111", "411111******1111"},
        {"number=4111111111111111;", "number=411111******1111;"},
        {"4111111111111112", "4111111111111112"},  // fails the check
        {"411111111111", "411111111111"},          // 12 digits
        {"4222222222222", "422222***2222"},        // 13 digits
        {"6011000990139424", "601100******9424"},
        {"4000000000000000006", "400000*********0006"},        // 19 digits
        {"9378282246310005", "9378282*****0005"},              // starts at the 3
        {"7000000000000000000000", "7000000000000000000000"},  // 21 zeros: no 1-6 start
        {"4111111111111111 and 4111111111111111", "411111******1111 and 411111******1111"},
        {"4111111111111111123", "4111111111111111123"},  // one 19-digit run, not valid as a whole
        {"card 378282246310005 ok", "card 378282*****0005 ok"},
        // Grouped forms: blanks or dashes between digit groups; the masked number is written unbroken.
        {"4111 1111 1111 1111", "411111******1111"},
        {"pan 4111-1111-1111-1111.", "pan 411111******1111."},
        {"3782 822463 10005", "378282*****0005"},
        {"4111 1111 1111 1112", "4111 1111 1111 1112"},  // fails the check
        {"id 12 4111 1111 1111 1111", "id 12 411111******1111"},
        {"4111 1111 1111 1111 4111 1111 1111 1111", "411111******1111 411111******1111"},
        {"2017-03-01 12:00:00", "2017-03-01 12:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(logger.sanitizedLog(c.in), c.out) << c.in;
}

// The logger's lines go through the masker every layer's lines go through: what no log line may carry
// besides card numbers stays out of them too.
TEST_F(Logger, MasksWhatNoLogLineMayCarry) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    };
    // A number in a named pan field disappears whole, while one in track data keeps its ends and
    // loses what follows the equals sign. The last row has its record inside a JSON string, so the
    // field names stand between escaped quotes; First6 stays readable.
    const Case cases[] = {
        {"a secret field", "apiKey=K3Y-S3CR3T pan=4111111111111111;", "apiKey=**** pan=****;"},
        {"track data", ";4111111111111111=25121010000?", ";411111******1111=****?"},
        {"the cardholder and the expiry of a card record",
         R"({"cardholderName":"LEE/ANN","expiryDate":"2812"})",
         R"({"cardholderName":"****","expiryDate":"****"})"},
        {"the cardholder and the expiry of a card summary",
         R"({"cardinfo":"{\"First6\":\"476173\",\"ExpDate\":\"2812\",\"Name\":\"LEE/ANN\"}"})",
         R"({"cardinfo":"{\"First6\":\"476173\",\"ExpDate\":\"****\",\"Name\":\"****\"}"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(logger.sanitizedLog(c.in), c.out);
    }
}

TEST_F(Logger, SilentWhileOff) {
    const auto delegate = std::make_shared<RecordingLoggerDelegate>();
    logger.setDelegate(delegate);
    vplatform::LogCapture capture;
    logger.printLog({"-[X y]", " - Value: ", "1"});
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(delegate->lines.empty());
}

TEST_F(Logger, JoinsPiecesBehindTheProductWordAndMasks) {
    logger.setLogging(true);
    vplatform::LogCapture capture;
    // The pieces are joined with nothing between them, so the blanks and dashes of the expected
    // line come from the pieces themselves.
    logger.printLog({"-[DVTTransaction selectProcessOption:]", " - Number: ", "4111111111111111"});
    const std::vector<std::string> pieces = {};
    logger.printLog(std::span<const std::string>(pieces));
    const auto all = capture.joined();
    EXPECT_NE(all.find("Draviton -[DVTTransaction selectProcessOption:] - Number: 411111******1111"),
              std::string::npos);
    EXPECT_EQ(all.find("4111111111111111"), std::string::npos);
    EXPECT_NE(all.find("Draviton "), std::string::npos);
}

TEST_F(Logger, DelegateGetsLinesOnTheMainThread) {
    const auto mainQueue = vplatform::MainQueue::shared();  // this thread pumps it: the main thread
    const auto delegate = std::make_shared<RecordingLoggerDelegate>();
    logger.setLogging(true);
    logger.setDelegate(delegate);

    logger.printLog({"from main"});
    std::atomic<bool> returned{false};
    // Printing from this thread waits until the main thread has run the delegate, so the second
    // line must already be there when printLog returns.
    std::thread background([&] {
        logger.printLog({"from background"});
        // Delivered before printLog returned.
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->lines.size(), 2u);
        returned = true;
    });
    // The queue has to be pumped before the join: joining first would block the main thread while
    // the background thread waits for it to deliver the line.
    EXPECT_TRUE(mainQueue->runUntil([&] { return returned.load(); }, std::chrono::seconds(10)));
    background.join();

    ASSERT_EQ(delegate->lines.size(), 2u);
    EXPECT_EQ(delegate->lines[0], "Draviton from main");
    EXPECT_EQ(delegate->lines[1], "Draviton from background");
    EXPECT_EQ(delegate->onMainThread, (std::vector<bool>{true, true}));
}

TEST_F(Logger, DelegateWithoutTheOperationFallsBackToThePlatformLog) {
    // Overrides nothing, so the base class answers whether the operation is supported.
    class Mute : public DVTLoggerDelegate {};
    const auto mute = std::make_shared<Mute>();
    logger.setLogging(true);
    logger.setDelegate(mute);
    vplatform::LogCapture capture;
    logger.printLog({"line"});
    EXPECT_TRUE(capture.contains("Draviton line"));
}

TEST(RedactedSecret, ShowsLengthAndATailOnlyForLongSecrets) {
    EXPECT_EQ(redactedSecret(std::nullopt), "None");
    // Five characters show only their number, since a tail would give away most of the secret;
    // with twelve, the last four appear as well.
    EXPECT_EQ(redactedSecret(std::string("short")), "<5 characters>");
    EXPECT_EQ(redactedSecret(std::string("0123456789ab")), "<12 characters, ending 89ab>");
}

}  // namespace
}  // namespace draviton
