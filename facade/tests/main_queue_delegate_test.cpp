/*
 * Runs calls through MainQueueDelegate into app objects that note which thread each call reached
 * them on, and checks when the calls run and in what order. Calls with a fallback are also checked
 * for whether the app counts as having taken them. Each test first runs the main queue once on its
 * own thread, which makes that thread the main one. Calls from a worker thread must then be
 * followed by another run of the queue before their effects show, unless the worker is inside an
 * app's call.
 */
#include "facade/main_queue_delegate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facade/tests/test_support.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {
namespace {

using vplatform::Error;
using vplatform::Value;

// Records each call with whether it ran on the main queue's thread.
struct ThreadRecordingApp : VendamoDelegate {
    void initialisCompletedWithError(bool, const std::optional<Error>&) override { add("init"); }
    void deviceconnectionComplete(const std::optional<Error>&) override { add("connection"); }
    void transactionSaleCompleted(const Value&) override { add("sale"); }
    void transAuthorizationCompleted(const Value&) override { add("auth"); }
    void transactionReturnCompleted(const Value&) override { add("return"); }
    void transactionCaptureCompleted(const Value&) override { add("capture"); }
    void transactionVoidCompleted(const Value&) override { add("void"); }
    void voiceReferralWithphone(bool, const std::string&) override { add("voiceReferral"); }
    void transactionMessageUpdate(const std::string& m) override { add("message " + m); }

    // The thread is asked for here, inside the app's method, so the suffix tells where the call
    // ran and not where it was made.
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(call + (vplatform::MainQueue::shared()->isMainThread() ? " on main" : " elsewhere"));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        // Leaves the list empty, so each check sees only the calls made since the one before it.
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

class MainQueueDelegateTest : public ::testing::Test {
  protected:
    void SetUp() override { vplatform::MainQueue::resetForTesting(); }
    void TearDown() override { vplatform::MainQueue::resetForTesting(); }
};

// Calls from another thread wait for the main queue and keep their order; calls made on the main
// queue, or inside an app's call, run at once.
TEST_F(MainQueueDelegateTest, CallsFromOtherThreadsRunOnTheMainQueueInOrder) {
    auto app = std::make_shared<ThreadRecordingApp>();
    const MainQueueDelegate d(app);
    vplatform::MainQueue::shared()->runPending();  // this thread is the main one
    // The join blocks the main thread, so the three calls must return without waiting for the main
    // queue; if they waited, the test would hang here.
    std::thread([&] {
        d.transactionMessageUpdate("1");
        d.transactionSaleCompleted(Value{{"status", "APPROVED"}});
        d.transactionMessageUpdate("2");
    }).join();
    EXPECT_TRUE(app->taken().empty()) << "nothing runs before the main queue does";
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(app->taken(),
              (std::vector<std::string>{"message 1 on main", "sale on main", "message 2 on main"}));

    // Made on the main thread, so it has to reach the app before it returns; no run of the queue
    // comes before the check.
    d.transactionVoidCompleted(Value::object());
    EXPECT_EQ(app->taken(), std::vector<std::string>{"void on main"});

    std::thread([&] {
        // The scope makes the worker count as inside an app's call, so the call runs on the worker
        // itself and is recorded as "elsewhere".
        const AppCallScope scope;
        d.deviceconnectionComplete(std::nullopt);
    }).join();
    EXPECT_EQ(app->taken(), std::vector<std::string>{"connection elsewhere"});
}

// Delegates that do and do not take an optional call, however they say so.
struct SignatureApp : ThreadRecordingApp {
    enum class Kind { OverridesOnly, Nothing, RespondsNo, CallsDefault, RespondsOnly };
    explicit SignatureApp(Kind k) : kind(k) {}
    // Only RespondsNo answers for itself, and only about captureSignature; the other kinds give
    // the base class's answer.
    bool respondsTo(std::string_view selector) const override {
        if (kind == Kind::RespondsNo) return selector != kCaptureSignature;
        return VendamoDelegate::respondsTo(selector);
    }
    void captureSignature() override {
        switch (kind) {
            case Kind::Nothing:
            case Kind::RespondsOnly:
                VendamoDelegate::captureSignature();  // stands for a body not overridden
                return;
            // Doing work of its own does not make the call taken: reaching the default body as
            // well still brings the fallback.
            case Kind::CallsDefault:
                add("captureSignature");
                VendamoDelegate::captureSignature();
                return;
            default:
                add("captureSignature");
        }
    }
    Kind kind;
};

struct PlainApp : ThreadRecordingApp {};  // overrides no optional call

TEST_F(MainQueueDelegateTest, AnOptionalCallIsTakenByOverridingItsMethodAlone) {
    vplatform::MainQueue::shared()->runPending();
    using Kind = SignatureApp::Kind;
    const struct {
        const char* what;
        std::shared_ptr<VendamoDelegate> app;
        bool taken;
    } cases[] = {
        {"overrides the method only", std::make_shared<SignatureApp>(Kind::OverridesOnly), true},
        {"overrides nothing", std::make_shared<PlainApp>(), false},
        {"overrides it but responds no", std::make_shared<SignatureApp>(Kind::RespondsNo), false},
        {"calls the default body", std::make_shared<SignatureApp>(Kind::CallsDefault), false},
        {"responds yes, keeps the default body", std::make_shared<SignatureApp>(Kind::RespondsOnly), false},
        {"gone", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fallbacks = 0;
        // The delegate is a temporary, gone before the queue runs, so the waiting call cannot
        // depend on it. The counter outlives the call because the queue is run within the same
        // round of the loop.
        std::thread([&] { MainQueueDelegate(c.app).captureSignature([&] { ++fallbacks; }); }).join();
        EXPECT_EQ(fallbacks, 0) << "the fallback waits for the main queue too";
        vplatform::MainQueue::shared()->runPending();
        // An untaken call brings its fallback exactly once, even when the app is null.
        EXPECT_EQ(fallbacks, c.taken ? 0 : 1);
    }
}

// The probe of one optional call does not leak into another made from inside it.
TEST_F(MainQueueDelegateTest, AnOptionalCallMadeFromInsideAnotherIsJudgedOnItsOwn) {
    struct Nesting : ThreadRecordingApp {
        void captureSignature() override {
            // Reaches the default body while the outer captureSignature is still running. If that
            // mark carried over to the outer call, its fallback would run and the count would be 1
            // instead of 0.
            MainQueueDelegate(inner).devicedisattached();  // the inner app keeps the default
            add("captureSignature");
        }
        std::shared_ptr<VendamoDelegate> inner = std::make_shared<PlainApp>();
    };
    vplatform::MainQueue::shared()->runPending();
    auto app = std::make_shared<Nesting>();
    int fallbacks = 0;
    MainQueueDelegate(app).captureSignature([&] { ++fallbacks; });
    EXPECT_EQ(fallbacks, 0);
    EXPECT_EQ(app->taken(), std::vector<std::string>{"captureSignature on main"});
}

}  // namespace
}  // namespace vendamo
