#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/accessory/fd_link.h"
#include "platform/core/log.h"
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

Bytes pattern(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// Stands in for the channel controller: records every report with the virtual time it came at.
class Recorder final : public CH3_BT2_GenericBTv2ControllerDelegate {
  public:
    void onBTv2ScanTimeout() override { add("scanTimeout"); }
    void onBTv2DeviceListRefreshFoundDevices(const std::shared_ptr<Accessory>& connected,
                                             const CH3_AccessoryList& found) override {
        std::string line = "list " + (connected ? connected->name() : std::string("-")) + " [";
        for (std::size_t i = 0; i < found.size(); ++i) line += (i ? "," : "") + found[i]->name();
        add(line + "]");
    }
    void onBTv2DeviceConnectedAndOpenedSession() override { add("connected"); }
    void onBTv2DeviceDisconnected() override { add("disconnected"); }
    void onBTv2RawDataSent(const Bytes&) override { add("rawSent"); }
    void onBTv2RawDataReceived(const Bytes&) override { add("rawReceived"); }
    void onBTv2DataReceived(const Bytes& data) override {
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

class BTv2LinkTest : public ::testing::Test {
  protected:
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
    void TearDown() override {
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        links.clear();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        MainQueue::resetForTesting();
    }

    std::shared_ptr<KespaBtReader> plug(const std::string& name,
                                        std::vector<std::string> protocols = {
                                            vplatform::accessory::kProtocolKespaReader}) {
        auto info = KespaBtReader::defaultInfo(name);
        info.protocolStrings = std::move(protocols);
        auto reader = std::make_shared<KespaBtReader>(info);
        links.push_back(reader->connectInProcess());
        return reader;
    }
    std::shared_ptr<Accessory> accessoryNamed(const std::string& name) {
        for (const auto& a : AccessoryManager::sharedAccessoryManager().connectedAccessories()) {
            if (a->name() == name) return a;
        }
        return nullptr;
    }
    bool pump(const std::function<bool()>& until) { return MainQueue::shared()->runUntil(until, 5s); }
    double secondsSinceStart(vplatform::TimePoint t) const {
        return std::chrono::duration<double>(t - start).count();
    }
    void connect(const std::string& name) {
        link->connectBTv2Device(accessoryNamed(name));
        ASSERT_TRUE(pump([&] { return link->isConnectedBTv2Device(); }));
        recorder->clear();
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<CH3_BT2_GenericBTv2Controller> link;
    std::vector<std::shared_ptr<InProcessLink>> links;
    vplatform::TimePoint start;
};

TEST_F(BTv2LinkTest, PollingReportsAccessoriesByNameAndProtocolFilters) {
    struct Case {
        const char* what;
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
        plug("Gamma", {"com.vendamo.accessory.thyron", vplatform::accessory::kProtocolOrvikAcquirer});
        link->scanBTv2DeviceProtocolStringArrayPollingTimeout(c.names, c.protocols, 0);
        clock->advance(999ms);
        EXPECT_TRUE(recorder->events().empty()) << "the first poll comes after one second";
        clock->advance(1ms);
        const auto afterFirstPoll = recorder->events();
        EXPECT_EQ(afterFirstPoll, c.expectedLists);
        plug("Delta");  // later arrivals do not change a scan without protocol filter
        clock->advance(2s);
        EXPECT_EQ(recorder->events(), c.expectedLists);
        TearDown();
    }
}

TEST_F(BTv2LinkTest, ScanTimeOutResetsAndReportsOnlyWhenNothingWasFound) {
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::vector<std::string>{"reader"},
                                                          std::vector<std::string>{"kespa"}, 3);
    clock->advance(3s);
    ASSERT_EQ(recorder->events(), std::vector<std::string>{"scanTimeout"});
    EXPECT_NEAR(secondsSinceStart(recorder->times()[0]), 3.0, 1e-6);
    EXPECT_TRUE(link->targetDeviceNameArray().empty());
    EXPECT_TRUE(link->targetProtocolStringArray().empty());
    EXPECT_EQ(link->pollingScanTimeout(), 1);
    plug("Alpha");
    clock->advance(5s);
    EXPECT_EQ(recorder->events().size(), 1u) << "polling stopped with the time-out";

    recorder->clear();
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::nullopt, std::nullopt, 2);
    clock->advance(10s);
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"list - [Alpha]"}) << "found: stops silently";
    EXPECT_EQ(link->foundBTv2Accessories().size(), 1u);
}

TEST_F(BTv2LinkTest, ScanWithoutTimeOutPollsUntilStoppedAndScanWhileConnectedDoesNothing) {
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::nullopt, std::vector<std::string>{"kespa"}, 0);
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
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::vector<std::string>{"nothing"}, std::nullopt,
                                                          1);
    clock->advance(3s);
    EXPECT_TRUE(recorder->events().empty());
    ASSERT_EQ(link->foundBTv2Accessories().size(), 1u) << "the found list keeps its contents";
}

TEST_F(BTv2LinkTest, ConnectReportsConnectedAndAListRefreshAfterAFifthOfASecond) {
    plug("Alpha");
    link->connectBTv2Device(accessoryNamed("Alpha"));
    clock->advance(199ms);
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_FALSE(link->isConnectedBTv2Device());
    clock->advance(1ms);
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"connected", "list Alpha []"}));
    EXPECT_TRUE(link->isConnectedBTv2Device());
    EXPECT_TRUE(link->isConnectedBTv2DeviceWithProtocolOfKespa());
    EXPECT_TRUE(CH3_BT2_EADSessionController::sharedController()->hasSession());
}

TEST_F(BTv2LinkTest, ConnectFailuresReportErrorsAndNoConnection) {
    // An accessory object the system no longer lists.
    plug("Gone");
    auto gone = accessoryNamed("Gone");
    links.back()->disconnect();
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
    link->connectBTv2Device(nullptr);
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_TRUE(logs.contains("Not class of EAAccessory"));
}

TEST_F(BTv2LinkTest, WritesGoOutInBlocksOfTheChosenSize) {
    struct Case {
        std::size_t bytes;
        std::int32_t blockSize;
        std::vector<std::size_t> chunks;
    };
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
        ASSERT_TRUE(pump([&] { return reader->received().size() == c.bytes; }));
        std::vector<std::size_t> sizes;
        for (const auto& chunk : reader->chunks()) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(reader->received(), data);
        TearDown();
    }
}

TEST_F(BTv2LinkTest, PartialAndFailedWritesKeepUnsentBytesAtTheFront) {
    auto reader = plug("Alpha");
    connect("Alpha");
    links.back()->setMaxBytesPerWrite(30);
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
    links.back()->setMaxBytesPerWrite(0);
    links.back()->setFailWrites(true);
    link->sendBTv2DataMaxSendDataBlockSize(pattern(10, 50), 100);
    ASSERT_TRUE(pump([&] { return !recorder->events().empty(); }));
    for (const auto& event : recorder->events()) EXPECT_EQ(event, "error 2");  // once per write pass
    EXPECT_TRUE(link->isConnectedBTv2Device());
    EXPECT_EQ(CH3_BT2_EADSessionController::sharedController()->pendingWriteBytes(), 10u);
    links.back()->setFailWrites(false);
    link->sendBTv2DataMaxSendDataBlockSize(pattern(5, 90), 100);
    ASSERT_TRUE(pump([&] { return reader->received().size() == 135; }));
    const Bytes all = reader->received();
    const Bytes tail(all.end() - 15, all.end());
    Bytes expectedTail = pattern(10, 50);
    const Bytes later = pattern(5, 90);
    expectedTail.insert(expectedTail.end(), later.begin(), later.end());
    EXPECT_EQ(tail, expectedTail);
}

TEST_F(BTv2LinkTest, ReceivedBytesArePassedUpByProjectAndWrapping) {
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
        link->setObjBBProjectCode(c.project);
        connect("Alpha");
        vplatform::LogCapture logs;
        reader->sendToHost(pattern(c.length, 1));
        if (c.passedUp) {
            ASSERT_TRUE(pump([&] { return !recorder->data().empty(); }));
            EXPECT_EQ(recorder->data(), std::vector<Bytes>{*c.passedUp});
        } else {
            ASSERT_TRUE(pump([&] { return logs.contains(c.log); }));
            EXPECT_TRUE(recorder->data().empty());
        }
        TearDown();
    }
}

TEST_F(BTv2LinkTest, OnlyTheConnectedReaderGoingAwayEndsTheConnection) {
    plug("Alpha");
    plug("Beta");
    plug("Bare", {});
    connect("Alpha");
    auto& betaLink = links[1];
    betaLink->disconnect();
    ASSERT_TRUE(pump([&] { return !recorder->events().empty(); }));
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"list Alpha [Alpha]"});
    EXPECT_TRUE(link->isConnectedBTv2Device());
    EXPECT_TRUE(CH3_BT2_EADSessionController::sharedController()->hasSession());

    recorder->clear();
    links[2]->disconnect();  // no protocol strings: nothing to report
    clock->advance(1s);
    EXPECT_TRUE(recorder->events().empty());

    links[0]->disconnect();
    ASSERT_TRUE(pump([&] { return recorder->events().size() == 2; }));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"disconnected", "list - []"}));
    EXPECT_FALSE(link->isConnectedBTv2Device());
    EXPECT_EQ(link->getConnectedEAAccessory(), nullptr);
    EXPECT_FALSE(CH3_BT2_EADSessionController::sharedController()->hasSession());
}

TEST_F(BTv2LinkTest, OnlyTheConnectingReaderGoingAwayAbandonsAPendingConnect) {
    struct Case {
        const char* leaving;
        bool connected;
    };
    for (const Case& c : {Case{"Beta", true}, Case{"Alpha", false}}) {
        SCOPED_TRACE(c.leaving);
        SetUp();
        plug("Alpha");
        plug("Beta");
        link->connectBTv2Device(accessoryNamed("Alpha"));
        clock->advance(100ms);
        links[c.leaving == std::string("Alpha") ? 0 : 1]->disconnect();
        ASSERT_TRUE(pump([&] { return !recorder->events().empty(); }));  // the list refresh
        clock->advance(150ms);
        EXPECT_EQ(link->isConnectedBTv2Device(), c.connected);
        const auto events = recorder->events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), c.connected ? 1 : 0);
        TearDown();
    }
}

TEST_F(BTv2LinkTest, CloseAndResetForgetsFiltersAndSessionSilently) {
    plug("Alpha");
    link->scanBTv2DeviceProtocolStringArrayPollingTimeout(std::vector<std::string>{"al"}, std::nullopt, 9);
    clock->advance(1s);
    connect("Alpha");
    link->closeBTv2SessionAndReset();
    EXPECT_FALSE(link->isConnectedBTv2Device());
    EXPECT_TRUE(link->foundBTv2Accessories().empty());
    EXPECT_TRUE(link->targetDeviceNameArray().empty());
    EXPECT_EQ(link->pollingScanTimeout(), 1);
    EXPECT_FALSE(CH3_BT2_EADSessionController::sharedController()->hasSession());
    EXPECT_NE(link->getConnectedEAAccessory(), nullptr) << "the last connected accessory is kept";
    clock->advance(10s);
    EXPECT_TRUE(recorder->events().empty());
}

// A round trip through the TCP backend to an emulated reader in its own server, on real time.
TEST(BTv2LinkTcpTest, BytesRoundTripThroughTheTcpBackend) {
    MainQueue::resetForTesting();
    AccessoryManager::sharedAccessoryManager().resetForTesting();
    CH3_BT2_GenericBTv2Controller::releaseSharedController();
    CH3_BT2_EADSessionController::resetForTesting();
    sim::addKespaEmulatorsToCatalog();
    const auto entry = sim::EmulatorCatalog::shared().find("kespa-bt");
    ASSERT_TRUE(entry);
    auto reader = std::dynamic_pointer_cast<KespaBtReader>(entry->make());
    ASSERT_TRUE(reader);
    std::optional<vplatform::Error> error;
    auto server = sim::TcpDeviceServer::start(reader, 0, &error);
    ASSERT_TRUE(server) << (error ? error->localizedDescription : "");
    auto accessory = vplatform::accessory::connectTcpAccessory(KespaBtReader::defaultInfo(), "127.0.0.1",
                                                               server->port(), &error);
    ASSERT_TRUE(accessory) << (error ? error->localizedDescription : "");

    auto recorder = std::make_shared<Recorder>();
    auto link = CH3_BT2_GenericBTv2Controller::sharedInstance();
    link->setDelegate(recorder);
    link->setObjBBProjectCode(13);
    link->connectBTv2Device(accessory);
    ASSERT_TRUE(MainQueue::shared()->runUntil([&] { return link->isConnectedBTv2Device(); }, 5s));
    const Bytes frame = pattern(300, 7);
    link->sendBTv2DataMaxSendDataBlockSize(frame, 0);
    ASSERT_TRUE(MainQueue::shared()->runUntil(
        [&] {
            Bytes all;
            for (const auto& d : recorder->data()) all.insert(all.end(), d.begin(), d.end());
            return all.size() >= frame.size();
        },
        5s));
    Bytes all;
    for (const auto& d : recorder->data()) all.insert(all.end(), d.begin(), d.end());
    EXPECT_EQ(all, frame);
    EXPECT_EQ(reader->received(), frame);

    CH3_BT2_GenericBTv2Controller::releaseSharedController();
    CH3_BT2_EADSessionController::resetForTesting();
    server->stop();
    AccessoryManager::sharedAccessoryManager().resetForTesting();
    MainQueue::resetForTesting();
}

}  // namespace
}  // namespace draviton
