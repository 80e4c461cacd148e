// How a PIN-pad check ends, whichever path gets there first: its outcome is told once, and a limited
// check that failed leaves nothing running (its driver closed, the library given back).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/tests/real_time_wait.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/pinpad/concrete_pin_pad.h"
#include "tillora/pinpad/pin_pad_session.h"

namespace vendamo {
namespace {

using vplatform::testing::realTimeWaitUntil;

class CheckListener final : public PinPadCheckDelegate {
  public:
    void checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) override {
        std::lock_guard lock(mutex_);
        heard_.push_back({passed, error ? error->code : 0});
    }
    std::vector<std::pair<bool, long>> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<bool, long>> heard_;
};

// Cuts nothing: no pad ever speaks here.
class NoFrames final : public PinPadFramer {
  public:
    std::optional<vplatform::Duration> take(const vplatform::Bytes&, const Deliver&) override {
        return std::nullopt;
    }
};

// A check driver without a pad: its session holds the library as a check does and runs the two threads
// a check waits on, and closing is counted (and stops nothing, as a driver's own close may not).
class CheckDriver final : public ConcretePinPad {
  public:
    CheckDriver() { session_.makeLink("Nowhere", {}); }
    void closeWithoutDelegateCall() override { ++closes; }
    void startThreads() {
        session_.start(std::make_unique<NoFrames>(), [](PinPadSession::Run& run) {
            while (run.awaitMessage()) run.release();
        });
    }
    PinPadSession session_{PinPadSession::Settings{"checkdriver", "idle", "close", false}};
    std::atomic<int> closes{0};
};

class PinPadCheckEndTest : public ::testing::Test {
  protected:
    void SetUp() override { TilloraStatus::resetForTesting(); }
    void TearDown() override { TilloraStatus::resetForTesting(); }
};

TEST_F(PinPadCheckEndTest, TheOutcomeIsToldOnceAndAFailedLimitedCheckStopsAndFreesTheLibrary) {
    struct Case {
        const char* name;
        bool limited;
        bool passed;
        int closes;               // a failed limited check closes its driver,
        std::int32_t stateAfter;  // gives the library back
        int threadsAfter;         // and stops its threads; a passed one leaves all that to its driver
    };
    const Case cases[] = {
        {"a limited check that failed", true, false, 1, TilloraStateIdle, 0},
        {"a limited check that passed", true, true, 0, TilloraStatePinPadCheck, 2},
        {"a check without a limit that failed", false, false, 0, TilloraStatePinPadCheck, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TilloraStatus::resetForTesting();
        auto listener = std::make_shared<CheckListener>();
        auto driver = std::make_shared<CheckDriver>();
        driver->initForCheckDelegate(nullptr, listener);
        if (c.limited) driver->limitCheck(driver->session_, "a pad's answer");
        ASSERT_TRUE(driver->session_.claimLibrary(TilloraStatePinPadCheck));
        driver->startThreads();
        const std::optional<vplatform::Error> failure =
            c.passed ? std::nullopt : std::optional(tilloraError(kErrorPinPadNotFound));
        driver->pinPadCheckListenerConnectionCheckCompletedError(c.passed, failure);
        // A second path to the end (the limit, the link's loss) tells nothing more.
        driver->pinPadCheckListenerConnectionCheckCompletedError(!c.passed, std::nullopt);
        // Outcomes are told in order: once another driver's has come, a second one of this driver's
        // would have come before it.
        auto marker = std::make_shared<CheckListener>();
        auto other = std::make_shared<CheckDriver>();
        other->initForCheckDelegate(nullptr, marker);
        other->pinPadCheckListenerConnectionCheckCompletedError(false, std::nullopt);
        ASSERT_TRUE(realTimeWaitUntil([&] { return !marker->heard().empty(); }));
        const std::vector<std::pair<bool, long>> once{{c.passed, c.passed ? 0 : kErrorPinPadNotFound}};
        EXPECT_EQ(listener->heard(), once);
        EXPECT_EQ(driver->closes.load(), c.closes);
        EXPECT_EQ(TilloraStatus::getState(), c.stateAfter);
        if (c.threadsAfter == 0) {
            EXPECT_TRUE(realTimeWaitUntil([&] { return driver->session_.runningThreads() == 0; }));
        } else {
            EXPECT_EQ(driver->session_.runningThreads(), c.threadsAfter);
        }
        driver->session_.stop();
    }
}

}  // namespace
}  // namespace vendamo
