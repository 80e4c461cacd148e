// A reader with old OroSwipe firmware through the public API: the app calls KespaController, the
// current-protocol controller finds the old reader by its answer to the initialisation and hands it
// to the OroSwipe driver, and a card wait and an EMV transaction run against the emulated reader on
// the simulated jack. Time is virtual.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/api/kespa_controller_delegate.h"
#include "kespa/controller/api/kespa_controller_enums.h"
#include "kespa/legacy/tests/oroswipe_test_support.h"

namespace draviton {
namespace {

using vplatform::Value;

// The app: it records each callback as a short line and answers the reader's requests as a cashier
// would, through the public API.
class OroSwipeApp final : public KespaControllerDelegate {
  public:
    std::weak_ptr<KespaController> kespa;
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    std::string onlineTlv() const {
        std::lock_guard lock(mutex_);
        return onlineTlv_;
    }

    void onWaitingForCard(std::uint64_t) override { add("waitingForCard"); }
    void onReturnCheckCardResultCardData(std::uint64_t result, const Value&) override {
        add("checkCard:" + std::to_string(result));
        if (result == KespaCheckCardResult_InsertedCard)
            if (auto k = kespa.lock()) k->startEmv(0);
    }
    void onRequestSetAmount() override {
        add("requestSetAmount");
        if (auto k = kespa.lock())
            add(std::string("setAmount:") +
                (k->setAmount(Value{{"amount", "12.34"},
                                    {"currencyCode", "840"},
                                    {"transactionType", KespaTransactionType_Goods}})
                     ? "yes"
                     : "no"));
    }
    void onRequestSelectApplication(const Value& list) override {
        add("selectApplication:" + list.dump());
        if (auto k = kespa.lock()) k->selectApplication(1);
    }
    void onRequestOnlineProcess(const std::string& tlv) override {
        {
            std::lock_guard lock(mutex_);
            onlineTlv_ = tlv;
        }
        add("onlineProcess");
        if (auto k = kespa.lock()) k->sendOnlineProcessResult("8A023030");
    }
    void onReturnBatchData(const std::string& tlv) override { add("batchData:" + tlv); }
    void onReturnTransactionResult(std::uint64_t result) override {
        add("transactionResult:" + std::to_string(result));
    }
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        add("error:" + std::to_string(type) + ":" + message);
    }

  private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string onlineTlv_;
};

class OroSwipeThroughKespaControllerTest : public test::OroSwipeDriverFixture {
  protected:
    void SetUp() override {
        test::OroSwipeDriverFixture::SetUp();
        // The app starts the audio link itself; the controller owns the channel until it meets the
        // old reader.
        channel->stopCH3_GenericChannelController();
        settle();
        kespa = KespaController::create(controller);
        app->kespa = kespa;
        kespa->setDelegate(app);
    }
    void TearDown() override {
        if (controller) controller->stopAudio();
        kespa.reset();
        test::OroSwipeDriverFixture::TearDown();
    }
    std::shared_ptr<KespaController> kespa;
    std::shared_ptr<OroSwipeApp> app = std::make_shared<OroSwipeApp>();
};

TEST_F(OroSwipeThroughKespaControllerTest, CardWaitAndEmvTransactionEndToEnd) {
    ASSERT_TRUE(kespa->startAudio());
    kespa->checkCard(Value{{"checkCardTimeout", 30}});
    ASSERT_TRUE(pumpUntil([&] { return app->has("waitingForCard"); }, 10))
        << ::testing::PrintToString(app->lines());
    EXPECT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_OroSwipe0);
    EXPECT_EQ(reader->heardCommandIds().front(), 0x7A) << "the card check went out in the old format";

    reader->insertCard();
    ASSERT_TRUE(pumpUntil([&] { return app->has("transactionResult:0"); }, 30))
        << ::testing::PrintToString(app->lines());

    const std::vector<std::string> expected{
        "waitingForCard",
        "checkCard:1",
        "requestSetAmount",
        "setAmount:yes",
        R"(selectApplication:["VISA CREDIT","MASTERCARD"])",
        "onlineProcess",
        "batchData:9F2701409F3602001C",
        "transactionResult:0",
    };
    EXPECT_EQ(app->lines(), expected);
    EXPECT_EQ(app->onlineTlv(), sim::OroSwipeOldReader::EmvScript{}.onlineTlv);

    // What the reader heard, in order, from the card check to the online result.
    std::vector<std::uint8_t> commands;
    for (const auto id : reader->heardCommandIds())
        if (commands.empty() || commands.back() != id) commands.push_back(id);
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{0x7A, 0x86, 0x04, 0x06, 0x12}));
    std::optional<vplatform::Bytes> amount, application, online;
    for (const auto& f : reader->heardFrames()) {
        if (f.id == 0x04) amount = f.data;
        if (f.id == 0x06) application = f.data;
        if (f.id == 0x12) online = f.data;
    }
    EXPECT_EQ(amount, test::h("000000001234"
                              "000000000000"
                              "0840"
                              "04"));
    EXPECT_EQ(application, test::h("02")) << "the second application, counted from 1 on the line";
    EXPECT_EQ(online, test::h("8A023030"));
    pumpFor(1);
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
}

// The reader acknowledges the card wait and reports a card already in at once, before the driver's own
// "waiting for card" step is due: that step must not come after the card, nor stop the EMV start.
TEST_F(OroSwipeThroughKespaControllerTest, ACardReportedRightAfterTheWaitIsAcknowledgedStillRunsTheSale) {
    ASSERT_TRUE(kespa->startAudio());
    reader->presentCard();
    kespa->checkCard(Value{{"checkCardTimeout", 30}});
    ASSERT_TRUE(pumpUntil([&] { return app->has("transactionResult:0"); }, 30))
        << ::testing::PrintToString(app->lines());
    const std::vector<std::string> expected{
        "checkCard:1",         "requestSetAmount",
        "setAmount:yes",       R"(selectApplication:["VISA CREDIT","MASTERCARD"])",
        "onlineProcess",       "batchData:9F2701409F3602001C",
        "transactionResult:0",
    };
    EXPECT_EQ(app->lines(), expected);
    pumpFor(1);
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
}

}  // namespace
}  // namespace draviton
