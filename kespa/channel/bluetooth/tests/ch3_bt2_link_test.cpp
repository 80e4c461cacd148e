/*
 * Drives the Bluetooth 2 link controller against emulated readers and checks what it reports, what
 * reaches the reader and what state stays behind. The parameterized tests run on a virtual clock,
 * once over an in-process link and once over TCP, with a hooks object hiding the difference. A
 * test plugs readers in, calls the controller, moves the clock or pumps the main queue, then
 * compares the recorder's event strings exactly. Controller, session controller, accessory manager
 * and main queue are shared by the whole process, so each run resets them before and after. The
 * last test does without the fixture and makes one round trip on real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/accessory/fd_link.h"
#include "platform/core/log.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/kespa_bt_reader.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using sim::KespaBtReader;
using vplatform::Bytes;
using vplatform::MainQueue;
using vplatform::accessory::Accessory;
using vplatform::accessory::AccessoryInfo;
using vplatform::accessory::AccessoryManager;
using vplatform::accessory::InProcessLink;

// Counts upwards from first and wraps at 256, so a misplaced or lost byte shows up in a
// comparison. For example pattern(20, 200) runs from 200 to 219 and shares no value with
// pattern(100), which runs from 0 to 99.
Bytes pattern(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// Stands in for the channel controller: records every report with the virtual time it came at.
class Bt2Recorder final : public CH3_BT2_GenericBTv2ControllerDelegate {
  public:
    void onBTv2ScanTimeout() override { add("scanTimeout"); }
    void onBTv2DeviceListRefreshFoundDevices(const std::shared_ptr<Accessory>& connected,
                                             const CH3_AccessoryList& found) override {
        // Puts the whole report into one comparable string, with "-" when nothing is connected. No
        // connection and two finds give "list - [xAB1,Gamma]"; a connected Alpha and no finds give
        // "list Alpha []".
        std::string line = "list " + (connected ? connected->name() : std::string("-")) + " [";
        for (std::size_t i = 0; i < found.size(); ++i) line += (i ? "," : "") + found[i]->name();
        add(line + "]");
    }
    void onBTv2DeviceConnectedAndOpenedSession() override { add("connected"); }
    void onBTv2DeviceDisconnected() override { add("disconnected"); }
    void onBTv2RawDataSent(const Bytes&) override { add("rawSent"); }
    void onBTv2RawDataReceived(const Bytes&) override { add("rawReceived"); }
    void onBTv2DataReceived(const Bytes& data) override {
        // Data and event go in under one lock, so a reader of either sees both or neither after
        // the call. Calling add() here would lock the same non-recursive mutex twice. No time is
        // stored, so times() lines up with events() by index just as long as no data has arrived.
        std::lock_guard lock(mutex_);
        data_.push_back(data);
        events_.push_back("data " + std::to_string(data.size()));
    }
    void onBTv2Error(std::int32_t code) override { add("error " + std::to_string(code)); }

    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        times_.push_back(vplatform::monotonicNow());
    }
    // Returns a copy taken under the lock, so a test can look through it while further reports
    // come in.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<vplatform::TimePoint> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    std::vector<Bytes> data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        times_.clear();
        data_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<vplatform::TimePoint> times_;
    std::vector<Bytes> data_;
};

// What a test does to a reader from outside, for one accessory backend: the reader appears as a
// connected accessory, and goes away. Each returns once the host has seen it happen. The in-process
// backend also has knobs for partial and failing writes; the TCP backend has a byte stream, which
// may join or split the blocks the host wrote.
class LinkHooks {
  public:
    virtual ~LinkHooks() = default;
    virtual std::shared_ptr<KespaBtReader> plug(AccessoryInfo info) = 0;
    virtual void unplug(std::size_t index) = 0;  // in the order plugged
    virtual void clear() = 0;
    virtual bool keepsWriteBoundaries() const = 0;
    virtual InProcessLink* writeFaults(std::size_t index) = 0;  // null: no knobs
    // Waits for `until`, holding the virtual clock still while bytes travel through real sockets.
    virtual bool awaitIo(const std::function<bool()>& until) = 0;
};

class InProcessHooks final : public LinkHooks {
  public:
    std::shared_ptr<KespaBtReader> plug(AccessoryInfo info) override {
        auto reader = std::make_shared<KespaBtReader>(std::move(info));
        links_.push_back(reader->connectInProcess());
        return reader;
    }
    // Entries stay in the list after a disconnect, so the indexes of the other readers do not
    // shift. An index that was not plugged throws from at() and fails the test.
    void unplug(std::size_t index) override { links_.at(index)->disconnect(); }
    void clear() override { links_.clear(); }
    bool keepsWriteBoundaries() const override { return true; }
    InProcessLink* writeFaults(std::size_t index) override { return links_.at(index).get(); }
    // No sockets are involved here, so the virtual clock need not be held and this is the same
    // wait as the fixture's pump().
    bool awaitIo(const std::function<bool()>& until) override {
        return MainQueue::shared()->runUntil(until, 5s);
    }

  private:
    std::vector<std::shared_ptr<InProcessLink>> links_;
};

// Stands between the TCP server and the reader, so that the reader can hang up as a real one does.
class HangUpSwitch final : public vplatform::accessory::EmulatedAccessoryDevice {
  public:
    explicit HangUpSwitch(std::shared_ptr<KespaBtReader> reader) : reader_(std::move(reader)) {}

    AccessoryInfo accessoryInfo() const override { return reader_->accessoryInfo(); }
    void linkUp(std::shared_ptr<vplatform::accessory::DeviceSideLink> host) override {
        {
            // The lock covers just the assignment and is released before the reader is called,
            // because the reader may act on the link at once and lead back into this object.
            std::lock_guard lock(mutex_);
            host_ = host;
        }
        reader_->linkUp(std::move(host));
    }
    void bytesFromHost(Bytes bytes) override { reader_->bytesFromHost(std::move(bytes)); }
    void linkDown() override {
        {
            // Forgetting the host first makes a later hangUp() do nothing instead of using a link
            // that is already down.
            std::lock_guard lock(mutex_);
            host_.reset();
        }
        reader_->linkDown();
    }
    void hangUp() {
        std::shared_ptr<vplatform::accessory::DeviceSideLink> host;
        {
            // Copies the pointer under the lock and hangs up outside it. Hanging up can bring
            // linkDown(), which takes the same mutex; the local copy also keeps the link alive
            // until the call returns.
            std::lock_guard lock(mutex_);
            host = host_;
        }
        if (host) host->hangUp();
    }

  private:
    const std::shared_ptr<KespaBtReader> reader_;
    std::mutex mutex_;
    std::shared_ptr<vplatform::accessory::DeviceSideLink> host_;
};

class TcpHooks final : public LinkHooks {
  public:
    // Covers hooks destroyed without a TearDown. After a normal one the entries are gone and
    // registered_ is false, so the second clear() has nothing to do.
    ~TcpHooks() override { clear(); }

    std::shared_ptr<KespaBtReader> plug(AccessoryInfo info) override {
        if (!registered_) {
            // The host's disconnect announcement tells unplug() when a reader is gone.
            AccessoryManager::sharedAccessoryManager().registerForLocalNotifications();
            registered_ = true;
        }
        Entry entry;
        // The reader gets a copy of info because the same description is moved into the accessory
        // further down; both sides must describe the same device.
        entry.reader = std::make_shared<KespaBtReader>(info);
        entry.switcher = std::make_shared<HangUpSwitch>(entry.reader);
        std::optional<vplatform::Error> error;
        // Port 0 asks the system for a free port, so parallel test runs do not collide. The server
        // has to be listening before the accessory connects, and the connect then uses the port it
        // actually got.
        entry.server = sim::TcpDeviceServer::start(entry.switcher, 0, &error);
        EXPECT_TRUE(entry.server) << (error ? error->localizedDescription : "");
        if (!entry.server) return entry.reader;
        entry.accessory = vplatform::accessory::connectTcpAccessory(std::move(info), "127.0.0.1",
                                                                    entry.server->port(), &error);
        EXPECT_TRUE(entry.accessory) << (error ? error->localizedDescription : "");
        // What the reader sends before the server has taken the connection would be lost.
        EXPECT_TRUE(awaitIo([reader = entry.reader] { return reader->isLinkUp(); }));
        entries_.push_back(std::move(entry));
        return entries_.back().reader;
    }
    // Returns once the host has announced the accessory gone: the last step of its going.
    void unplug(std::size_t index) override {
        auto& entry = entries_.at(index);
        // Set to null when the connect in plug() failed. That failure was already recorded there,
        // and waiting for an announcement would just run into the time limit.
        if (!entry.accessory) return;
        bool announced = false;
        // Has to be in place before hangUp(), or the announcement could pass unseen. It is
        // declared after announced, which its callback writes by reference, so it is destroyed
        // first and cannot touch a dead variable.
        const vplatform::ScopedObserver watch{
            vplatform::accessory::EAAccessoryDidDisconnectNotification, nullptr,
            [&](const vplatform::Notification& n) {
                // By identity: connection ids start again from 1 after a reset.
                auto gone = AccessoryManager::sharedAccessoryManager().accessoryFromNotification(n);
                if (gone == entry.accessory) announced = true;
            }};
        entry.switcher->hangUp();
        EXPECT_TRUE(awaitIo([&] { return announced; }));
    }
    void clear() override {
        for (auto& entry : entries_) {
            // The host side is disconnected before its server stops, and the manager is
            // unregistered once for the single registration made in plug(). Resetting registered_
            // lets the next plug() register again, which the tests that run several cases in one
            // body rely on.
            if (entry.accessory)
                AccessoryManager::sharedAccessoryManager().disconnectAccessory(entry.accessory);
            if (entry.server) entry.server->stop();
        }
        entries_.clear();
        if (registered_) AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
        registered_ = false;
    }
    bool keepsWriteBoundaries() const override { return false; }
    InProcessLink* writeFaults(std::size_t) override { return nullptr; }
    bool awaitIo(const std::function<bool()>& until) override {
        // Marked busy, the virtual clock waits (in real time) for `until` instead of jumping ahead
        // while the sockets and their threads, which it cannot see, carry the bytes.
        const vplatform::WorkInProgress busy;
        return MainQueue::shared()->runUntil(until, 5s);
    }

  private:
    struct Entry {
        std::shared_ptr<KespaBtReader> reader;
        std::shared_ptr<HangUpSwitch> switcher;
        std::unique_ptr<sim::TcpDeviceServer> server;
        std::shared_ptr<Accessory> accessory;
    };
    std::vector<Entry> entries_;
    bool registered_ = false;
};

struct BackendUnderTest {
    // Holds a factory and not finished hooks, because each test needs its own set, built when the
    // virtual clock is already in force.
    const char* name;
    std::function<std::unique_ptr<LinkHooks>()> make;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would show as raw bytes in test listings and failures.
void PrintTo(const BackendUnderTest& backend, std::ostream* out) { *out << backend.name; }

class BTv2LinkTest : public ::testing::TestWithParam<BackendUnderTest> {
  protected:
    // Tests with a table of cases call this and TearDown() themselves for each case, on top of the
    // calls GoogleTest makes, so both must bear being run twice in a row. The shared controller is
    // released before it is fetched, which gives the case a new one. The recorder lives as long as
    // the fixture and is therefore emptied, and start is taken last so that times count from a
    // ready link.
    void SetUp() override {
        MainQueue::resetForTesting();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        link = CH3_BT2_GenericBTv2Controller::sharedInstance();
        recorder->clear();
        link->setDelegate(recorder);
        start = vplatform::monotonicNow();
    }
    // The controller and its session are dropped before the readers are cleared, and the main
    // queue is reset last. The link member still refers to the released controller until the next
    // SetUp() replaces it or the fixture is destroyed.
    void TearDown() override {
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        hooks->clear();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        MainQueue::resetForTesting();
    }

    std::shared_ptr<KespaBtReader> plug(const std::string& name,
                                        std::vector<std::string> protocols = {
                                            vplatform::accessory::kProtocolKespaReader}) {
        auto info = KespaBtReader::defaultInfo(name);
        info.protocolStrings = std::move(protocols);
        return hooks->plug(std::move(info));
    }
    std::shared_ptr<Accessory> accessoryNamed(const std::string& name) {
        // The first match wins, so names must be unique within a test. A name that is not listed
        // gives null, and the controller refuses null without a report; a misspelt name therefore
        // shows up as a missing event.
        for (const auto& a : AccessoryManager::sharedAccessoryManager().connectedAccessories()) {
            if (a->name() == name) return a;
        }
        return nullptr;
    }
    // Gives up after five seconds and returns false, which is why callers wrap it in an assertion.
    bool pump(const std::function<bool()>& until) { return MainQueue::shared()->runUntil(until, 5s); }
    // For what waits on bytes crossing the link.
    bool pumpIo(const std::function<bool()>& until) { return hooks->awaitIo(until); }
    double secondsSinceStart(vplatform::TimePoint t) const {
        return std::chrono::duration<double>(t - start).count();
    }
    // Clears the recorder at the end, so tests that use it start with neither the "connected"
    // event nor the list refresh that comes with it. The ASSERT leaves just this helper when it
    // fails; the calling test carries on.
    void connect(const std::string& name) {
        link->connectBTv2Device(accessoryNamed(name));
        ASSERT_TRUE(pump([&] { return link->isConnectedBTv2Device(); }));
        recorder->clear();
    }

    // Member order matters here. The clock is put in force before the hooks are made, and since
    // members are destroyed in reverse, the hooks can still shut down their links under the same
    // clock.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::unique_ptr<LinkHooks> hooks = GetParam().make();
    std::shared_ptr<Bt2Recorder> recorder = std::make_shared<Bt2Recorder>();
    std::shared_ptr<CH3_BT2_GenericBTv2Controller> link;
    vplatform::TimePoint start;
};

TEST_P(BTv2LinkTest, PollingReportsAccessoriesByNameAndProtocolFilters) {
    struct Case {
        const char* what;
        // No value means no filter at all, which is different from a filter list that holds an
        // empty string; the third case below covers the latter.
        std::optional<std::vector<std::string>> names;
        std::optional<std::vector<std::string>> protocols;
        std::vector<std::string> expectedLists;  // reports over three polls
    };
    const std::vector<Case> cases = {
        {"no filters: only the first accessory, once", std::nullopt, std::nullopt, {"list - [Alpha]"}},
        {"name filter ignores case and matches anywhere",
         std::vector<std::string>{"ab"},
         std::nullopt,
         {"list - [xAB1]"}},
        {"an empty name filter accepts every name",
         std::vector<std::string>{"zz", ""},
         std::nullopt,
         {"list - [Alpha]"}},
        {"unmatched name filter finds nothing", std::vector<std::string>{"zz"}, std::nullopt, {}},
        {"protocol filter collects every match in one report",
         std::nullopt,
         std::vector<std::string>{"ORVIK"},
         {"list - [xAB1,Gamma]"}},
        {"both filters",
         std::vector<std::string>{"gam"},
         std::vector<std::string>{"orvik"},
         {"list - [Gamma]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        plug("Alpha");
        plug("xAB1", {vplatform::accessory::kProtocolOrvik});
        // The filter word matches just the second of these protocols, so a search that looked at
        // the first one alone would miss Gamma.
        plug("Gamma", {"com.vendamo.accessory.thyron", vplatform::accessory::kProtocolOrvikAcquirer});
        // A time-out of 0 means the scan has no end of its own, so the three polls below cannot be
        // cut short.
        link->scanBTv2DeviceProtocolStringArrayPollingTimeout(c.names, c.protocols, 0);
        clock->advance(999ms);
        EXPECT_TRUE(recorder->events().empty()) << "the first poll comes after one second";
        clock->advance(1ms);
        // Each expectation has at most one entry, and it must already be there after the first
        // poll. The later comparison with the same list then shows that polls two and three do not
        // repeat the report.
        const auto afterFirstPoll = recorder->events();
        EXPECT_EQ(afterFirstPoll, c.expectedLists);
        // Delta carries the default reader protocol, so it does not match in the cases that filter
        // by protocol either, and the expected lists hold for the whole table.
        plug("Delta");  // later arrivals do not change a scan without protocol filter
        clock->advance(2s);
        EXPECT_EQ(recorder->events(), c.expectedLists);
        TearDown();
    }
}

// Nothing is plugged at first, so the polls of the first scan all come up empty and its three
// seconds run out.
TEST_P(BTv2LinkTest, ScanTimeOutResetsAndReportsOnlyWhenNothingWasFound) {
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::vector<std::string>{"reader"},
                                                          std::vector<std::string>{"kespa"}, 3);
    clock->advance(3s);
    ASSERT_EQ(recorder->events(), std::vector<std::string>{"scanTimeout"});
    EXPECT_NEAR(secondsSinceStart(recorder->times()[0]), 3.0, 1e-6);
    EXPECT_TRUE(link->targetDeviceNameArray().empty());
    EXPECT_TRUE(link->targetProtocolStringArray().empty());
    // The time-out goes back to 1 and does not stay at the 3 that was passed in; the filters are
    // emptied in the same step.
    EXPECT_EQ(link->pollingScanTimeout(), 1);
    plug("Alpha");
    clock->advance(5s);
    EXPECT_EQ(recorder->events().size(), 1u) << "polling stopped with the time-out";

    recorder->clear();
    // The first poll finds Alpha after one second, ahead of the two-second limit. Ten seconds on
    // there is still one event, so reaching the limit after a find adds no "scanTimeout".
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::nullopt, std::nullopt, 2);
    clock->advance(10s);
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"list - [Alpha]"}) << "found: stops silently";
    EXPECT_EQ(link->foundBTv2Accessories().size(), 1u);
}

TEST_P(BTv2LinkTest, ScanWithoutTimeOutPollsUntilStoppedAndScanWhileConnectedDoesNothing) {
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::nullopt, std::vector<std::string>{"kespa"}, 0);
    // Thirty seconds of empty polls must leave no trace, neither an empty list nor a time-out.
    clock->advance(30s);
    EXPECT_TRUE(recorder->events().empty());
    plug("Late");
    clock->advance(1s);
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"list - [Late]"});
    link->stopScanBTv2();
    plug("Later");
    clock->advance(5s);
    EXPECT_EQ(recorder->events().size(), 1u);

    connect("Late");
    // Both the filter that matches nothing and the one-second limit would show if this scan ran:
    // the limit would report "scanTimeout" within the three seconds that follow. No event at all
    // means the call was ignored.
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::vector<std::string>{"nothing"}, std::nullopt,
                                                          1);
    clock->advance(3s);
    EXPECT_TRUE(recorder->events().empty());
    ASSERT_EQ(link->foundBTv2Accessories().size(), 1u) << "the found list keeps its contents";
}

TEST_P(BTv2LinkTest, ConnectReportsConnectedAndAListRefreshAfterAFifthOfASecond) {
    plug("Alpha");
    link->connectBTv2Device(accessoryNamed("Alpha"));
    // Stops one millisecond short of the 200 ms delay, so the next single millisecond pins the
    // moment at which the connection is reported. Until then the controller must not claim to be
    // connected.
    clock->advance(199ms);
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_FALSE(link->isConnectedBTv2Device());
    clock->advance(1ms);
    // The brackets are empty because no scan has run, so there is no found list to show; the
    // connected reader is named in front of them.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"connected", "list Alpha []"}));
    EXPECT_TRUE(link->isConnectedBTv2Device());
    EXPECT_TRUE(link->isConnectedBTv2DeviceWithProtocolOfKespa());
    EXPECT_TRUE(CH3_BT2_EADSessionController::sharedController()->hasSession());
}

TEST_P(BTv2LinkTest, ConnectFailuresReportErrorsAndNoConnection) {
    // An accessory object the system no longer lists.
    plug("Gone");
    // Keeps the accessory object alive after it has left the manager's list, which is the state
    // this first part needs. The pump makes sure it is really unlisted before the connect is
    // tried.
    auto gone = accessoryNamed("Gone");
    hooks->unplug(0);
    ASSERT_TRUE(pump([&] { return !accessoryNamed("Gone"); }));
    vplatform::LogCapture logs;
    link->connectBTv2Device(gone);
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"error 1"});
    EXPECT_TRUE(logs.contains("GALog_AccessoryConnectionLost"));

    // A session the system refuses: a protocol the app has not declared.
    recorder->clear();
    plug("Refusing", {"com.example.undeclared"});
    link->connectBTv2Device(accessoryNamed("Refusing"));
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"error 0"}) << "synchronously, inside the connect";
    // Goes well past the 200 ms after which a successful connect reports, to show that the refused
    // one neither reports again nor completes late.
    clock->advance(2s);
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"error 0"});
    EXPECT_FALSE(link->isConnectedBTv2Device());

    // An accessory without any protocol cannot have a session either.
    recorder->clear();
    plug("Bare", {});
    link->connectBTv2Device(accessoryNamed("Bare"));
    clock->advance(1s);
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"error 0"});
    EXPECT_FALSE(link->isConnectedBTv2Device());

    // A null accessory is refused without a report.
    recorder->clear();
    // The refusal shows in the log alone, so the log capture opened at the top of the test is
    // needed to tell it from a call that did nothing.
    link->connectBTv2Device(nullptr);
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_TRUE(logs.contains("Not class of EAAccessory"));
}

TEST_P(BTv2LinkTest, WritesGoOutInBlocksOfTheChosenSize) {
    struct Case {
        std::size_t bytes;
        std::int32_t blockSize;
        std::vector<std::size_t> chunks;
    };
    // Zero and negative sizes fall back to 100, so the first three rows share one result: 250
    // bytes leave as 100, 100 and 50. The last row shows a remainder with a smaller size, 40 = 16
    // + 16 + 8.
    const std::vector<Case> cases = {
        {250, 100, {100, 100, 50}},
        {250, 0, {100, 100, 50}},
        {250, -5, {100, 100, 50}},
        {40, 16, {16, 16, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes in blocks of " + std::to_string(c.blockSize));
        SetUp();
        auto reader = plug("Alpha");
        connect("Alpha");
        const Bytes data = pattern(c.bytes);
        link->sendBTv2DataMaxSendDataBlockSize(data, c.blockSize);
        // Waits for the exact total, so lost bytes and surplus ones both fail.
        ASSERT_TRUE(pumpIo([&] { return reader->received().size() == c.bytes; }));
        std::vector<std::size_t> sizes;
        for (const auto& chunk : reader->chunks()) sizes.push_back(chunk.size());
        // Over TCP the block sizes seen by the reader prove nothing, as a stream may join or split
        // them; there just the content and its order are compared.
        if (hooks->keepsWriteBoundaries()) {
            EXPECT_EQ(sizes, c.chunks);
        }
        EXPECT_EQ(reader->received(), data);
        TearDown();
    }
}

TEST_P(BTv2LinkTest, PartialAndFailedWritesKeepUnsentBytesAtTheFront) {
    auto reader = plug("Alpha");
    InProcessLink* const knobs = hooks->writeFaults(0);
    if (!knobs)
        GTEST_SKIP() << GetParam().name << ": the link takes what the socket takes; no faults to inject";
    connect("Alpha");
    // A 100-byte block now needs at least four writes, for example 30, 30, 30 and 10. What a write
    // did not take has to stay ahead of the second message, and the distinct value ranges of the
    // two would reveal any mixing.
    knobs->setMaxBytesPerWrite(30);
    const Bytes first = pattern(100, 0);
    const Bytes second = pattern(20, 200);
    link->sendBTv2DataMaxSendDataBlockSize(first, 100);
    link->sendBTv2DataMaxSendDataBlockSize(second, 100);
    ASSERT_TRUE(pump([&] { return reader->received().size() == 120; }));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(reader->received(), expected);
    for (const auto& chunk : reader->chunks()) EXPECT_LE(chunk.size(), 30u);

    // A failing write reports error 2, keeps the connection and the bytes, and sends them first later.
    knobs->setMaxBytesPerWrite(0);
    knobs->setFailWrites(true);
    link->sendBTv2DataMaxSendDataBlockSize(pattern(10, 50), 100);
    ASSERT_TRUE(pump([&] { return !recorder->events().empty(); }));
    for (const auto& event : recorder->events()) EXPECT_EQ(event, "error 2");  // once per write pass
    EXPECT_TRUE(link->isConnectedBTv2Device());
    // The ten bytes of the failed write are still queued, none dropped and none counted twice.
    EXPECT_EQ(CH3_BT2_EADSessionController::sharedController()->pendingWriteBytes(), 10u);
    knobs->setFailWrites(false);
    // The new send also gets the queue moving again. The total becomes 120 + 10 + 5 = 135, and the
    // last 15 bytes must be 50 to 59 followed by 90 to 94, the older ones first.
    link->sendBTv2DataMaxSendDataBlockSize(pattern(5, 90), 100);
    ASSERT_TRUE(pump([&] { return reader->received().size() == 135; }));
    const Bytes all = reader->received();
    const Bytes tail(all.end() - 15, all.end());
    Bytes expectedTail = pattern(10, 50);
    const Bytes later = pattern(5, 90);
    expectedTail.insert(expectedTail.end(), later.begin(), later.end());
    EXPECT_EQ(tail, expectedTail);
}

TEST_P(BTv2LinkTest, ReceivedBytesArePassedUpByProjectAndWrapping) {
    struct Case {
        const char* protocol;
        std::int32_t project;
        std::size_t length;
        std::optional<Bytes> passedUp;  // nothing: dropped
        const char* log;
    };
    const Bytes ten = pattern(10, 1);
    const Bytes twenty = pattern(20, 1);
    const char* kespa = vplatform::accessory::kProtocolKespaReader;
    const char* other = vplatform::accessory::kProtocolOrvik;
    // With the reader protocol the bytes go up unchanged for projects 13 and 7. With the other
    // protocol a wrapping of 8 leading bytes and 1 trailing byte is removed: 10 bytes holding 1 to
    // 10 leave just the 9, and 20 bytes leave 9 to 19. A length of 9 is wrapping without content
    // and is dropped with an error in the log.
    const std::vector<Case> cases = {
        {kespa, 13, 20, twenty, nullptr},
        {kespa, 7, 20, twenty, nullptr},
        {kespa, 5, 20, std::nullopt, "*** Not yet implemented ***"},
        {other, 5, 10, Bytes{9}, nullptr},
        {other, 13, 20, Bytes(twenty.begin() + 8, twenty.end() - 1), nullptr},
        {other, 7, 9, std::nullopt, "ERROR - BTv2 - Invalid command format (9519)"},
        {other, 2, 10, std::nullopt, "*** Not yet implemented ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " project " + std::to_string(c.project) + " length " +
                     std::to_string(c.length));
        SetUp();
        auto reader = plug("Alpha", {c.protocol});
        // Chosen before the connection is made, so the code is in place when the first bytes
        // arrive.
        link->setObjBBProjectCode(c.project);
        connect("Alpha");
        // Opened anew for each case, because two rows expect the same message and one left from an
        // earlier row would satisfy the later wait.
        vplatform::LogCapture logs;
        reader->sendToHost(pattern(c.length, 1));
        if (c.passedUp) {
            ASSERT_TRUE(pumpIo([&] { return !recorder->data().empty(); }));
            EXPECT_EQ(recorder->data(), std::vector<Bytes>{*c.passedUp});
        } else {
            // The log line proves that the bytes arrived and were judged. Without waiting for it,
            // the empty data list below could simply mean that they were still on their way.
            ASSERT_TRUE(pumpIo([&] { return logs.contains(c.log); }));
            EXPECT_TRUE(recorder->data().empty());
        }
        TearDown();
    }
}

TEST_P(BTv2LinkTest, OnlyTheConnectedReaderGoingAwayEndsTheConnection) {
    plug("Alpha");
    plug("Beta");
    plug("Bare", {});
    connect("Alpha");
    // Beta leaves while Alpha is connected. The refresh still names Alpha as connected, and
    // connection and session stay as they were.
    hooks->unplug(1);
    ASSERT_TRUE(pump([&] { return !recorder->events().empty(); }));
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"list Alpha [Alpha]"});
    EXPECT_TRUE(link->isConnectedBTv2Device());
    EXPECT_TRUE(CH3_BT2_EADSessionController::sharedController()->hasSession());

    recorder->clear();
    hooks->unplug(2);  // no protocol strings: nothing to report
    clock->advance(1s);
    EXPECT_TRUE(recorder->events().empty());

    // Indexes follow the order of plugging and do not move when others leave, so 0 is still Alpha.
    // The loss must be reported before the refreshed list, and that list no longer names a
    // connected accessory.
    hooks->unplug(0);
    ASSERT_TRUE(pump([&] { return recorder->events().size() == 2; }))
        << ::testing::PrintToString(recorder->events());
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"disconnected", "list - []"}));
    EXPECT_FALSE(link->isConnectedBTv2Device());
    // A reader that goes away is forgotten here, whereas closing the session from the host side
    // keeps the last accessory, as the test of closing shows.
    EXPECT_EQ(link->getConnectedEAAccessory(), nullptr);
    EXPECT_FALSE(CH3_BT2_EADSessionController::sharedController()->hasSession());
}

TEST_P(BTv2LinkTest, OnlyTheConnectingReaderGoingAwayAbandonsAPendingConnect) {
    struct Case {
        const char* leaving;
        bool connected;
    };
    // Two runs of the same timeline: when Beta leaves, the connect to Alpha completes; when Alpha
    // itself leaves, it must not.
    for (const Case& c : {Case{"Beta", true}, Case{"Alpha", false}}) {
        SCOPED_TRACE(c.leaving);
        SetUp();
        plug("Alpha");
        plug("Beta");
        link->connectBTv2Device(accessoryNamed("Alpha"));
        // Halfway through the 200 ms that a connect takes. The 150 ms after the unplugging then
        // carry the clock past the point where the connection would be reported.
        clock->advance(100ms);
        hooks->unplug(c.leaving == std::string("Alpha") ? 0 : 1);
        ASSERT_TRUE(pump([&] { return !recorder->events().empty(); }));  // the list refresh
        clock->advance(150ms);
        EXPECT_EQ(link->isConnectedBTv2Device(), c.connected);
        const auto events = recorder->events();
        // Counts one kind of event and does not compare the whole list, because the refresh caused
        // by the departure is in there too.
        EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), c.connected ? 1 : 0);
        TearDown();
    }
}

TEST_P(BTv2LinkTest, CloseAndResetForgetsFiltersAndSessionSilently) {
    plug("Alpha");
    // The limit of nine seconds is chosen to matter later: the scan finds Alpha after one second,
    // and the final ten-second advance runs beyond the limit, so a timer that survived the close
    // would have its chance to report.
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::vector<std::string>{"al"}, std::nullopt, 9);
    clock->advance(1s);
    connect("Alpha");
    link->closeBTv2SessionAndReset();
    EXPECT_FALSE(link->isConnectedBTv2Device());
    // The scan had put Alpha in the found list, so an empty list here is the work of the close, as
    // are the empty filters and the time-out back at 1.
    EXPECT_TRUE(link->foundBTv2Accessories().empty());
    EXPECT_TRUE(link->targetDeviceNameArray().empty());
    EXPECT_EQ(link->pollingScanTimeout(), 1);
    EXPECT_FALSE(CH3_BT2_EADSessionController::sharedController()->hasSession());
    EXPECT_NE(link->getConnectedEAAccessory(), nullptr) << "the last connected accessory is kept";
    clock->advance(10s);
    // The recorder was last cleared when the connection was made, so this covers the close itself
    // as well as the ten seconds after it: no "disconnected", no list, no time-out.
    EXPECT_TRUE(recorder->events().empty());
}

// Each parameterized test runs once per backend, and the lambda at the end makes the backend's
// name part of the test name. GoogleTest accepts just letters, digits and underscores there, and
// the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Backends, BTv2LinkTest,
    ::testing::Values(BackendUnderTest{"InProcess", [] { return std::make_unique<InProcessHooks>(); }},
                      BackendUnderTest{"Tcp", [] { return std::make_unique<TcpHooks>(); }}),
    [](const ::testing::TestParamInfo<BackendUnderTest>& backend) { return backend.param.name; });

// A round trip through the TCP backend to an emulated reader in its own server, on real time.
TEST(BTv2LinkTcpTest, BytesRoundTripThroughTheTcpBackend) {
    // There is no fixture here, so the same resets are done by hand; and with no virtual clock
    // installed, the five-second limits below are real seconds.
    MainQueue::resetForTesting();
    AccessoryManager::sharedAccessoryManager().resetForTesting();
    CH3_BT2_GenericBTv2Controller::releaseSharedController();
    CH3_BT2_EADSessionController::resetForTesting();
    sim::addKespaEmulatorsToCatalog();
    const auto entry = sim::EmulatorCatalog::shared().find("kespa-bt");
    ASSERT_TRUE(entry);
    // The catalog hands out a general device type; the cast gives null if the entry makes
    // something else, and the assertion then stops the test before echo() is called.
    auto reader = std::dynamic_pointer_cast<KespaBtReader>(entry->make());
    ASSERT_TRUE(reader);
    reader->echo();  // the catalog's reader speaks the reader protocol; this test wants the raw bytes back
    std::optional<vplatform::Error> error;
    auto server = sim::TcpDeviceServer::start(reader, 0, &error);
    ASSERT_TRUE(server) << (error ? error->localizedDescription : "");
    auto accessory = vplatform::accessory::connectTcpAccessory(KespaBtReader::defaultInfo(), "127.0.0.1",
                                                               server->port(), &error);
    ASSERT_TRUE(accessory) << (error ? error->localizedDescription : "");

    auto recorder = std::make_shared<Bt2Recorder>();
    auto link = CH3_BT2_GenericBTv2Controller::sharedInstance();
    link->setDelegate(recorder);
    // Project 13 with the reader protocol passes received bytes up unchanged, which the comparison
    // with the sent frame depends on.
    link->setObjBBProjectCode(13);
    link->connectBTv2Device(accessory);
    ASSERT_TRUE(MainQueue::shared()->runUntil([&] { return link->isConnectedBTv2Device(); }, 5s));
    // Longer than 256 bytes, so the values wrap: starting at 7, byte 249 is 0 again. With block
    // size 0 it goes out in blocks of 100, which makes three.
    const Bytes frame = pattern(300, 7);
    link->sendBTv2DataMaxSendDataBlockSize(frame, 0);
    ASSERT_TRUE(MainQueue::shared()->runUntil(
        [&] {
            // The echo may come back in several pieces, so they are joined before counting.
            // Waiting for at least the full length ends the wait on surplus bytes as well, and the
            // exact comparison below then shows them.
            Bytes all;
            for (const auto& d : recorder->data()) all.insert(all.end(), d.begin(), d.end());
            return all.size() >= frame.size();
        },
        5s));
    Bytes all;
    for (const auto& d : recorder->data()) all.insert(all.end(), d.begin(), d.end());
    EXPECT_EQ(all, frame);
    EXPECT_EQ(reader->received(), frame);

    // The controller and the session are released first, so that they no longer hold on to the
    // accessory when the server stops and the link ends.
    CH3_BT2_GenericBTv2Controller::releaseSharedController();
    CH3_BT2_EADSessionController::resetForTesting();
    server->stop();
    // The link's own thread reports the end through the main queue; what it queues holds the
    // accessory and must run before the queues are reset, or the link's thread is never joined.
    const std::weak_ptr<vplatform::accessory::Accessory> gone = accessory;
    // The test's own references have to go as well, or the weak pointer could not expire and the
    // wait below would run into its limit. The two resets after it are done just when the
    // accessory is gone.
    accessory.reset();
    link.reset();
    EXPECT_TRUE(MainQueue::shared()->runUntil([&] { return gone.expired(); }, 5s));
    AccessoryManager::sharedAccessoryManager().resetForTesting();
    MainQueue::resetForTesting();
}

}  // namespace
}  // namespace draviton
