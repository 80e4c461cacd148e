#include "facade/set_aside_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "facade/record_outbox.h"
#include "facade/tests/test_support.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/durable_list.h"
#include "platform/store/scoped_test_paths.h"

namespace vendamo {
namespace {

using testing::pumpUntil;
using vplatform::Value;

struct SetAsideApp : testing::QuietApp {
    std::vector<Value> setAside;
    bool takesIt = true;
    void fileSetAside(const Value& details) override { setAside.push_back(details); }
    bool respondsTo(std::string_view selector) const override { return takesIt || selector != kFileSetAside; }
};

class SetAsideFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        SetAsideFiles::resetForTesting();
        (void)SetAsideFiles::shared();
    }
    void TearDown() override {
        SetAsideFiles::resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    // The outbox's file made unreadable, then read as a start reads it: it is set aside as the `n`th.
    std::string spoilAndRead(int n) {
        std::ofstream(RecordOutbox::file(), std::ios::trunc) << "not a list " << n;
        (void)RecordOutbox::list().items();
        return RecordOutbox::file().string() + ".unreadable-" + std::to_string(n);
    }

    vplatform::ScopedTestPaths paths;
};

// Each file set aside reaches the app once, on the main queue and never inside the read that set it
// aside; one set aside while no app is there waits for the next one, and an app that declines the call
// has been told.
TEST_F(SetAsideFilesTest, EachFileSetAsideIsToldOnceToAnAppThatIsThere) {
    auto main = vplatform::MainQueue::shared();
    main->runPending();  // this thread is the main one
    const std::string first = spoilAndRead(1);

    auto gone = std::make_shared<SetAsideApp>();
    const std::weak_ptr<VendamoDelegate> goneApp = gone;
    gone.reset();
    SetAsideFiles::shared().tellTo(MainQueueDelegate(goneApp));
    const std::string second = spoilAndRead(2);
    main->runPending();

    auto app = std::make_shared<SetAsideApp>();
    SetAsideFiles::shared().tellTo(MainQueueDelegate(app));
    ASSERT_TRUE(pumpUntil([&] { return app->setAside.size() == 2; }));
    EXPECT_EQ(app->setAside[0]["File"], RecordOutbox::file().string());
    EXPECT_EQ(app->setAside[0]["MovedTo"], first);
    EXPECT_EQ(app->setAside[1]["MovedTo"], second);
    EXPECT_FALSE(app->setAside[1]["Why"].get<std::string>().empty());

    const std::string third = spoilAndRead(3);
    EXPECT_EQ(app->setAside.size(), 2u) << "not inside the read, which may be one of the app's calls";
    ASSERT_TRUE(pumpUntil([&] { return app->setAside.size() == 3; }));
    EXPECT_EQ(app->setAside[2]["MovedTo"], third);

    app->takesIt = false;
    spoilAndRead(4);
    main->runPending();
    app->takesIt = true;
    SetAsideFiles::shared().tellTo(MainQueueDelegate(app));
    (void)RecordOutbox::list().items();
    main->runPending();
    EXPECT_EQ(app->setAside.size(), 3u) << "each is told once, taken or declined";
}

// A library thread may read a list, and set its file aside, while the app is given and taken away, or
// while a test's reset stands for a new process: no file is told twice, and each set aside while an app
// was there, or before the next one came, reaches it.
TEST_F(SetAsideFilesTest, FilesSetAsideOnAnotherThreadWhileTheAppComesAndGoesAreToldOnceEach) {
    auto main = vplatform::MainQueue::shared();
    main->runPending();  // this thread is the main one
    auto app = std::make_shared<SetAsideApp>();
    const auto toldOnceEach = [&] {
        std::set<std::string> movedTo;
        for (const auto& details : app->setAside) movedTo.insert(details["MovedTo"].get<std::string>());
        return movedTo.size() == app->setAside.size();
    };
    constexpr int kFiles = 30;
    const auto readBeside = [&](int first, const std::function<void()>& meanwhile) {
        std::atomic<bool> read{false};
        std::thread reader([&] {
            for (int n = first; n < first + kFiles; ++n) spoilAndRead(n);
            read = true;
        });
        while (!read) meanwhile();
        reader.join();
    };

    readBeside(1, [&] {
        SetAsideFiles::shared().tellTo(MainQueueDelegate());
        SetAsideFiles::shared().tellTo(MainQueueDelegate(app));
    });
    ASSERT_TRUE(pumpUntil([&] { return app->setAside.size() == kFiles; }));
    main->runPending();
    EXPECT_EQ(app->setAside.size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(toldOnceEach());

    // A reset lets go of what waited, and of the app, which is given again.
    readBeside(kFiles + 1, [&] {
        SetAsideFiles::resetForTesting();
        SetAsideFiles::shared().tellTo(MainQueueDelegate(app));
    });
    main->runPending();
    EXPECT_LE(app->setAside.size(), static_cast<std::size_t>(2 * kFiles));
    EXPECT_TRUE(toldOnceEach());
}

}  // namespace
}  // namespace vendamo
