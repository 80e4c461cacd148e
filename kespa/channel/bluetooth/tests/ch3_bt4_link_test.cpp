/*
 * Exercises a Bluetooth LE link end to end against simulated readers: scanning, connecting,
 * block-wise sending, receiving and disconnecting. A test calls the shared controller (link) or
 * the discovery object, moves a virtual clock, and then compares what reached the reader with what
 * came back through the delegate. The delegate turns reports into short text lines, so order and
 * counts can be checked as strings. Controller, discovery, radio, main queue and device info are
 * process-wide, so the fixture resets them around a test. Table-driven tests call SetUp and
 * TearDown themselves so that a case starts from the same state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_peripheral_service.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_ble_reader.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using sim::KespaBleReader;
using vplatform::Bytes;
using vplatform::MainQueue;
using vplatform::ble::ManagerState;
using vplatform::ble::Peripheral;
using vplatform::ble::SimulatedRadio;
using vplatform::ble::Uuid;

// Byte i holds the value i, so a lost, repeated or swapped block shows up when the written blocks
// are joined again. Values wrap after 255; the sizes used here (10, 40 and 90) stay below that, so
// no value repeats.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// "-" stands for no peripheral at all and "?" for one without a name, so list lines keep the two
// cases apart.
std::string nameOf(const std::shared_ptr<Peripheral>& p) { return p ? p->name().value_or("?") : "-"; }

// Stands in for the channel controller: every report as a line, received bytes kept.
class Bt4Recorder final : public CH3_BT4_GenericBTv4ControllerDelegate {
  public:
    void onBTv4ScanTimeoutRSSI(const CH3_PeripheralList& found, const std::vector<int>&) override {
        add("scanTimeout " + std::to_string(found.size()));
    }
    void onBTv4DeviceConnected() override { add("connected"); }
    // "none" marks a report without a dictionary. The power-off test relies on telling it from the
    // dictionary with the name that a requested disconnection brings.
    void onBTv4DeviceDisconnectedWithDict(const std::optional<vplatform::Value>& info) override {
        add("disconnectedWithDict " + (info ? info->dump() : std::string("none")));
    }
    void onBTv4DeviceDisconnected(const Uuid&) override { add("disconnectedByIdentifier"); }
    void onBTv4DataReceived(const Bytes& data) override { addData("data", data); }
    void onBTv4RawDataReceived(const Bytes& data) override { addData("raw", data); }
    // The message is appended only when there is one, so an exact match on "error 2" also requires
    // an empty message.
    void onBTv4ErrorErrorMessage(std::int32_t code, const std::string& message) override {
        add("error " + std::to_string(code) + (message.empty() ? "" : " " + message));
    }
    void onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) override {
        add("listDict " + std::to_string(devices.foundPeripherals.size()));
    }
    // Writes lines such as "list - [KSP-LE A -70]", where the leading "-" means that no reader is
    // connected. The at() call throws if the RSSI list is shorter than the list of readers, so a
    // mismatch between the two can't pass unnoticed.
    void onBTv4DeviceListRefreshFoundDevicesRSSI(const std::shared_ptr<Peripheral>& connected,
                                                 const CH3_PeripheralList& found,
                                                 const std::vector<int>& rssi) override {
        std::string line = "list " + nameOf(connected) + " [";
        for (std::size_t i = 0; i < found.size(); ++i) {
            line += (i ? "," : "") + nameOf(found[i]) + " " + std::to_string(rssi.at(i));
        }
        add(line + "]");
    }
    void onBTv4ReceivedRSSI(std::int32_t rssi) override { add("rssi " + std::to_string(rssi)); }
    void onBTv4DidWriteValue() override { add("didWrite"); }
    void onBTv4DidUpdateState(std::int32_t state) override { add("state " + std::to_string(state)); }
    void onBTv4WillRestoreState(const vplatform::Value&) override { add("restore"); }
    void onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList&) override { add("retrieved"); }

    // Takes the lock itself, and the mutex is not recursive, so it must not be called from a
    // method that already holds it.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(line));
    }
    // Keeps the bytes as text, so a received "hello" becomes "data hello" or "raw hello",
    // depending on the callback it came through.
    void addData(const char* kind, const Bytes& data) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(kind) + " " + vplatform::stringOf(data));
    }
    // Hands out a copy, so a caller can walk through the events after the lock is released while
    // new reports may still be added.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Counts lines that begin with the prefix, since rfind with position 0 looks at the start
    // only. "error" therefore counts every error code, while "list " with its trailing space
    // leaves out the "listDict" lines.
    std::size_t count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        return std::count_if(events_.begin(), events_.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    // Compares the whole line, unlike count(): "error 1" would not be found in "error 10".
    bool saw(std::string_view line) const {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), line) != events_.end();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    // Mutable because the const readers events(), count() and saw() have to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Holds the link, the discovery object and the simulated readers of one test, with helpers that
// take a reader from powered on to connected.
class BTv4LinkTest : public ::testing::Test {
  protected:
    // Also called by hand at the top of a table case, after the framework has already run it once.
    // It therefore clears the recorder and the reader list itself instead of counting on a new
    // fixture object. The old shared objects are released before sharedInstance() is asked for
    // again, so nothing carries over from the previous case.
    void SetUp() override {
        MainQueue::resetForTesting();
        SimulatedRadio::shared().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().setSystemVersion("17.2");
        CH3_BT4_GenericBTv4Controller::releaseSharedController();
        CH3_BT4_Discovery::resetForTesting();
        recorder->clear();
        readers.clear();
        link = CH3_BT4_GenericBTv4Controller::sharedInstance();
        link->setDelegate(recorder);
        // 13 is the default project for these tests. Much of the behaviour checked below depends
        // on this code, so a test that needs another project sets it before scanning.
        link->setBTv4ObjBBProjectCode(13);
        discovery = CH3_BT4_Discovery::sharedInstance();
        ASSERT_TRUE(pump([&] { return discovery->isBluetoothEnabled(); }));
        clock->runUntilIdle();  // the first state report may still be on its way
        // Drops the state reports caused by start-up. Several tests compare the complete event
        // list and need it to begin empty.
        recorder->clear();
        start = vplatform::monotonicNow();
    }
    // Runs twice in a row after a table-driven test: once for the last case and once more from the
    // framework. It must therefore cope with a link and a discovery pointer that are already null
    // and with readers that are already powered off.
    void TearDown() override {
        for (auto& r : readers) r->powerOff();
        CH3_BT4_GenericBTv4Controller::releaseSharedController();
        CH3_BT4_Discovery::resetForTesting();
        link.reset();
        discovery.reset();
        MainQueue::resetForTesting();
        SimulatedRadio::shared().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
    }

    std::shared_ptr<KespaBleReader> addReader(
        const std::string& name, int rssi = -60, std::vector<Uuid> characteristics = {},
        unsigned sendProperties = vplatform::ble::CharacteristicPropertyWrite) {
        auto reader = std::make_shared<KespaBleReader>(name, std::move(characteristics), sendProperties);
        // Set before power-on, so the reader goes on the air with the requested strength and not
        // with a default one.
        reader->setRssi(rssi);
        reader->powerOn();
        // Keeps the reader alive beyond the test body, so TearDown can power it off even if the
        // test drops the returned pointer.
        readers.push_back(reader);
        return reader;
    }
    // Runs the main queue until the condition holds and gives up after 5 s. The result tells which
    // of the two happened, so a test that depends on the condition wraps the call in ASSERT_TRUE
    // or EXPECT_TRUE.
    bool pump(const std::function<bool()>& until) { return MainQueue::shared()->runUntil(until, 5s); }
    // Discovery lists Peripheral objects, not the simulated readers, so the identifier is what
    // links the two. Null means that the reader is not listed at present.
    std::shared_ptr<Peripheral> found(const std::shared_ptr<KespaBleReader>& reader) const {
        for (const auto& p : discovery->foundPeripherals()) {
            if (p->identifier() == reader->identifier()) return p;
        }
        return nullptr;
    }
    // A set makes the comparison independent of the order of discovery. It would also hide a name
    // that is listed twice, which is why the scan test checks the number of RSSI values as well.
    std::set<std::string> foundNames() const {
        std::set<std::string> names;
        for (const auto& p : discovery->foundPeripherals()) names.insert(nameOf(p));
        return names;
    }
    // Scans as openly as possible: no name filter, a time-out of 0 so the scan goes on, and a
    // minimum of -127. The result is null if the reader was not heard, so callers must check it.
    std::shared_ptr<Peripheral> scanFor(const std::shared_ptr<KespaBleReader>& reader) {
        link->scanBTv4ScanTimeoutMinRSSIRefreshInterval({}, 0, -127, 5.0f);
        pump([&] { return found(reader) != nullptr; });
        return found(reader);
    }
    // Scans, connects with the given characteristic time-out and waits for the connection.
    std::shared_ptr<Peripheral> connectTo(const std::shared_ptr<KespaBleReader>& reader,
                                          std::int32_t characteristicTimeout = 5) {
        auto peripheral = scanFor(reader);
        // The ASSERT macros need a function that returns void, so the failure is recorded with
        // EXPECT and the null pointer is returned by hand.
        EXPECT_TRUE(peripheral);
        if (!peripheral) return nullptr;
        link->connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, 10, characteristicTimeout);
        // Waits for the radio connection and the service object, not for the "connected" report. A
        // reader without a receive characteristic never gives that report, and the tests for it
        // use this helper too.
        pump([&] { return reader->isConnected() && link->objPeripheralService() != nullptr; });
        clock->advance(10ms);  // lets characteristic discovery finish
        return peripheral;
    }
    double secondsSinceStart(vplatform::TimePoint t) const {
        return std::chrono::duration<double>(t - start).count();
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    // Built from clock, so it must be declared after it. Members declared further down are
    // destroyed first, which keeps the virtual clock in place while link, discovery and readers go
    // away.
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<Bt4Recorder> recorder = std::make_shared<Bt4Recorder>();
    std::shared_ptr<CH3_BT4_GenericBTv4Controller> link;
    std::shared_ptr<CH3_BT4_Discovery> discovery;
    std::vector<std::shared_ptr<KespaBleReader>> readers;
    vplatform::TimePoint start;
};

TEST_F(BTv4LinkTest, ScanListsReadersByProjectNameAndRssiRules) {
    // One scan setup with the names it should list. Under project 4 a minimum of -60 leaves only
    // the reader at -50. Lowering it to -127 lets the one at -100 in as well, but the one at 127
    // stays out although 127 is above any minimum used here.
    struct Case {
        const char* what;
        std::int32_t project;
        std::vector<std::string> names;
        std::int32_t minRSSI;
        std::set<std::string> expected;
    };
    // Readers: "KSP-LE A" at -50, "KSP-LE B" at -100, "Loud" at 127 (no reading).
    const std::vector<Case> cases = {
        {"reader projects ignore the RSSI filter", 13, {}, -60, {"KSP-LE A", "KSP-LE B", "Loud"}},
        {"other projects drop weak readers and RSSI 127", 4, {}, -60, {"KSP-LE A"}},
        {"RSSI 127 is dropped even without a minimum", 4, {}, -127, {"KSP-LE A", "KSP-LE B"}},
        {"name filter ignores case, matches anywhere", 13, {"le a"}, -127, {"KSP-LE A"}},
        {"an empty filter entry accepts every name", 7, {"zz", ""}, -127, {"KSP-LE A", "KSP-LE B", "Loud"}},
        {"an unmatched filter lists nothing", 2, {"zz"}, -127, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new start for each row; otherwise readers found under the previous project would still
        // be listed.
        SetUp();
        link->setBTv4ObjBBProjectCode(c.project);
        addReader("KSP-LE A", -50);
        addReader("KSP-LE B", -100);
        addReader("Loud", 127);
        link->scanBTv4ScanTimeoutMinRSSIRefreshInterval(c.names, 0, c.minRSSI, 5.0f);
        clock->advance(100ms);
        EXPECT_EQ(foundNames(), c.expected);
        // The RSSI list runs parallel to the list of readers, so filtering must drop entries from
        // both.
        EXPECT_EQ(discovery->foundRSSIs().size(), c.expected.size());
        TearDown();
    }
}

TEST_F(BTv4LinkTest, AnAdvertisementWithoutServiceListIsIgnored) {
    // The radio filters by service, so the advertisement is handed to the central delegate directly.
    discovery->setObjBBProjectCode(13);
    auto central = discovery->centralManager();
    auto peripheral = std::make_shared<Peripheral>(central, Uuid::random());
    vplatform::ble::AdvertisementData advertisement;
    advertisement.localName = "KSP-LE X";
    discovery->centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(*central, peripheral, advertisement,
                                                                        -40);
    EXPECT_TRUE(discovery->foundPeripherals().empty());
    // A service list alone is not enough; it has to hold a service that the current project
    // accepts.
    advertisement.serviceUUIDs = std::vector<Uuid>{Uuid::UUIDWithString("FFE0")};
    discovery->centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(*central, peripheral, advertisement,
                                                                        -40);
    EXPECT_TRUE(discovery->foundPeripherals().empty())
        << "FFE0 counts only for the settings broadcast project";
    // One accepted service among several is sufficient: FFA0 lets the reader in although FFE0
    // stands first.
    advertisement.serviceUUIDs =
        std::vector<Uuid>{Uuid::UUIDWithString("FFE0"), Uuid::UUIDWithString("FFA0")};
    discovery->centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(*central, peripheral, advertisement,
                                                                        -40);
    EXPECT_EQ(discovery->foundPeripherals().size(), 1u);
    // Holds a single value because the two refused advertisements left nothing behind.
    EXPECT_EQ(discovery->foundRSSIs(), std::vector<int>{-40});
}

TEST_F(BTv4LinkTest, RssiChangesAreReportedOncePerRefreshPeriod) {
    auto reader = addReader("KSP-LE A", -50);
    // An advertisement every 300 ms is heard at 0, 0.3, 0.6 s and so on up to 2.7 s, which makes
    // ten before the check. The refresh period of 1 s has to reduce these to four list reports.
    reader->setAdvertisingInterval(300ms);
    link->scanBTv4ScanTimeoutMinRSSIRefreshInterval({}, 0, -127, 1.0f);
    clock->advance(1100ms);
    // The change comes at 1.1 s and is first on the air with the advertisement at 1.2 s, so it
    // falls into the second period.
    reader->setRssi(-70);
    clock->advance(1850ms);  // t = 2.95 s: ten advertisements heard
    const auto lists = recorder->count("list ");
    EXPECT_EQ(lists, 4u) << "added at 0 s, then one RSSI update in each of three periods";
    EXPECT_TRUE(recorder->saw("list - [KSP-LE A -70]"));
    EXPECT_EQ(recorder->count("listDict"), 1u) << "only the addition changes the list";
}

TEST_F(BTv4LinkTest, SilentReadersShow126AndAreDroppedAfterFifteenSeconds) {
    auto talker = addReader("KSP-LE A", -50);
    auto once = addReader("KSP-LE B", -55);  // heard once only, at the scan's start
    talker->setAdvertisingInterval(300ms);
    link->scanBTv4ScanTimeoutMinRSSIRefreshInterval({}, 0, -127, 1.0f);
    clock->advance(950ms);
    talker->setAdvertisingInterval(0ms);  // last heard at 0.9 s
    // From here on the recorder shows only what the silence causes, not the addition of the two
    // readers.
    recorder->clear();
    // Uses the position in foundPeripherals as the index into foundRSSIs, since the two lists run
    // in parallel. 0 means that the reader is not listed.
    auto rssiOf = [&](const std::shared_ptr<KespaBleReader>& r) {
        const auto list = discovery->foundPeripherals();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i]->identifier() == r->identifier()) return discovery->foundRSSIs().at(i);
        }
        return 0;
    };
    clock->advance(1100ms);  // 2.05 s: the check at 2 s sees 1.1 s of silence
    EXPECT_NE(rssiOf(talker), CH3_BT4_Discovery::kSilentRssi);
    clock->advance(1s);  // 3.05 s: 2.1 s of silence
    EXPECT_EQ(rssiOf(talker), CH3_BT4_Discovery::kSilentRssi);
    EXPECT_TRUE(recorder->events().empty()) << "the 126 shows in the next list report, not in one of its own";
    // Adds up to 15.95 s. The last check so far was at 15 s, with 14.1 s of silence, so the talker
    // is still listed.
    clock->advance(12900ms);  // 15.95 s
    EXPECT_EQ(foundNames(), (std::set<std::string>{"KSP-LE A", "KSP-LE B"}));
    clock->advance(100ms);  // 16.05 s: the check at 16 s sees 15.1 s of silence
    EXPECT_EQ(foundNames(), std::set<std::string>{"KSP-LE B"});
    // Dropping a reader changes the list and is reported once, with the one reader that remains.
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"listDict 1"});
    // A reader heard a single time is treated differently: B has been silent for 16 s, yet it is
    // neither marked with 126 nor dropped and keeps its first value.
    EXPECT_EQ(rssiOf(once), -55);
}

TEST_F(BTv4LinkTest, ConnectTimesOutWithError2AndRefusesASecondAttempt) {
    auto reader = addReader("KSP-LE A");
    // Leaves the attempt open, so that only the connect time-out can end it.
    reader->ignoreConnects(true);
    auto peripheral = scanFor(reader);
    ASSERT_TRUE(peripheral);
    // The scan has already produced list lines, and the comparisons below need the exact events.
    recorder->clear();
    const auto connectAt = vplatform::monotonicNow();
    link->connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, 3, 5);
    clock->advance(10ms);
    EXPECT_TRUE(discovery->isConnectingPeripheral());
    link->connectBTv4(peripheral);  // the link refuses a reader that is connecting
    discovery->connectPeripheralConnectTimeout(peripheral, 3);  // and so does the discovery object
    // Checked without moving the clock, so both refusals have to be reported during the calls
    // themselves. The codes differ by the object that refuses: 4 from the link, 3 from discovery.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"error 4", "error 3"}));
    recorder->clear();
    // Together with the 10 ms above this is 2.99 s, just short of the time-out of 3 s. The refused
    // second calls must not have ended or restarted the first attempt's timer.
    clock->advance(2980ms);
    EXPECT_TRUE(recorder->events().empty());
    ASSERT_TRUE(pump([&] { return recorder->saw("error 2"); }));
    EXPECT_NEAR(std::chrono::duration<double>(vplatform::monotonicNow() - connectAt).count(), 3.0, 0.02);
    // Polled separately because the error report may come before the cancellation has gone
    // through.
    EXPECT_TRUE(pump([&] { return !discovery->isConnectingPeripheral(); })) << "the attempt was cancelled";
    EXPECT_FALSE(reader->isConnected());
}

TEST_F(BTv4LinkTest, CharacteristicOrderDecidesWhenTheReaderCountsAsConnected) {
    const Uuid a1 = KespaBleReader::kReceive, a2 = KespaBleReader::kSend,
               a3 = KespaBleReader::kSendWithoutResponse;
    // The order in which the reader offers its characteristics, and the flag expected once the
    // connection is reported. False does not mean that FFA3 is absent: both rows that expect false
    // offer it.
    struct Case {
        std::vector<Uuid> order;
        bool withoutResponseFlagAfter;
    };
    const std::vector<Case> cases = {
        {{a1, a2, a3}, true},   // reported on FFA2; FFA3 comes after
        {{a1, a3, a2}, true},   // FFA2 and FFA1 complete first and are the pair cleared
        {{a3, a1, a2}, false},  // FFA3 and FFA1 complete first
        {{a3, a1}, false},      // no FFA2 at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.order.size()) + " characteristics, first " +
                     c.order.front().UUIDString());
        SetUp();
        auto reader = addReader("KSP-LE A", -60, c.order);
        connectTo(reader);
        // The report must come exactly once, even though further characteristics may turn up after
        // the first complete pair.
        EXPECT_EQ(recorder->count("connected"), 1u);
        EXPECT_TRUE(link->isConnectedBTv4Device());
        EXPECT_EQ(link->isFoundCharacteristic_SendDataWithoutResponse(), c.withoutResponseFlagAfter);
        EXPECT_TRUE(reader->isSubscribed(KespaBleReader::kService, KespaBleReader::kReceive));
        // Twice the 5 s that connectTo passes as characteristic time-out, so a timer still running
        // would have reported an error by now.
        clock->advance(10s);
        EXPECT_EQ(recorder->count("error"), 0u) << "the characteristic timer was stopped";
        TearDown();
    }
}

TEST_F(BTv4LinkTest, MissingReceiveCharacteristicGivesError6AfterTheTimeOutAndKeepsTheReader) {
    // 5 s lets the timer expire, while 0 turns it off, so no error may come however long the wait.
    for (const std::int32_t timeout : {5, 0}) {
        SCOPED_TRACE("characteristic time-out " + std::to_string(timeout));
        SetUp();
        auto reader =
            addReader("KSP-LE A", -60, {KespaBleReader::kSend, KespaBleReader::kSendWithoutResponse});
        connectTo(reader, timeout);
        // With the 10 ms spent in connectTo, this stops at about 4.91 s; the next 200 ms carry the
        // clock past the 5 s limit.
        clock->advance(4900ms);
        EXPECT_EQ(recorder->count("error"), 0u);
        clock->advance(200ms);
        EXPECT_EQ(recorder->count("error 6"), timeout > 0 ? 1u : 0u);
        clock->advance(30s);
        EXPECT_EQ(recorder->count("connected"), 0u);
        EXPECT_FALSE(link->isConnectedBTv4Device());
        // The time-out only reports. The radio connection stays up, while the link goes on saying
        // that it is not connected.
        EXPECT_TRUE(reader->isConnected());
        TearDown();
    }
}

TEST_F(BTv4LinkTest, SendsAreCutIntoBlocksOnTheCharacteristicTheDictionaryChooses) {
    // One write as the reader should see it, with its characteristic, length, response mode and
    // time.
    struct Write {
        const char* characteristic;
        std::size_t size;
        bool withResponse;
        double at;  // seconds after the send
    };
    struct Case {
        const char* what;
        std::int32_t project;
        std::string systemVersion;
        std::vector<Uuid> characteristics;
        vplatform::Value dict;
        std::vector<Write> expected;
    };
    const Uuid a1 = KespaBleReader::kReceive, a2 = KespaBleReader::kSend,
               a3 = KespaBleReader::kSendWithoutResponse;
    // Adds the same 40 bytes to the options of a row, so a row names only what differs from the
    // defaults.
    auto dict = [](vplatform::Value extra) {
        extra["data"] = vplatform::dataValue(counting(40));
        return extra;
    };
    // Without options a send goes to FFA2 with response in blocks of 18, so 40 bytes become 18, 18
    // and 4. If the wanted characteristic is absent the other one is used, and the response mode
    // follows the characteristic: FFA2 with, FFA3 without. A delay comes before the first block
    // too, so 0.05 s puts the two blocks of 20 at 0.05 and 0.10 s.
    const std::vector<Case> cases = {
        {"defaults: with response in 18-byte blocks",
         13,
         "17.2",
         {a1, a2, a3},
         dict(vplatform::Value::object()),
         {{"FFA2", 18, true, 0}, {"FFA2", 18, true, 0}, {"FFA2", 4, true, 0}}},
        {"without response, block 20, delay 0.05",
         13,
         "17.2",
         {a1, a2, a3},
         dict({{"isWithResponse", false}, {"BT4ChannelBlockSize", 20}, {"writeValueDelay", 0.05}}),
         {{"FFA3", 20, false, 0.05}, {"FFA3", 20, false, 0.10}}},
        {"without response and no delay: all blocks at once",
         7,
         "17.2",
         {a1, a2, a3},
         dict({{"isWithResponse", false}}),
         {{"FFA3", 18, false, 0}, {"FFA3", 18, false, 0}, {"FFA3", 4, false, 0}}},
        {"without response, no FFA3: FFA2 with response",
         13,
         "17.2",
         {a1, a2},
         dict({{"isWithResponse", false}}),
         {{"FFA2", 18, true, 0}, {"FFA2", 18, true, 0}, {"FFA2", 4, true, 0}}},
        {"no FFA2: FFA3 without response",
         13,
         "17.2",
         {a1, a3},
         dict(vplatform::Value::object()),
         {{"FFA3", 18, false, 0}, {"FFA3", 18, false, 0}, {"FFA3", 4, false, 0}}},
        {"other projects: the whole data in one write",
         4,
         "17.2",
         {a1, a2, a3},
         dict({{"isWithResponse", false}, {"BT4ChannelBlockSize", 20}}),
         {{"FFA3", 40, false, 0}}},
        {"the block size is ignored before system 7.0",
         13,
         "6.1",
         {a1, a2, a3},
         dict({{"BT4ChannelBlockSize", 20}}),
         {{"FFA2", 18, true, 0}, {"FFA2", 18, true, 0}, {"FFA2", 4, true, 0}}},
        {"a block size below 1 sends nothing",
         13,
         "17.2",
         {a1, a2, a3},
         dict({{"BT4ChannelBlockSize", 0}}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        link->setBTv4ObjBBProjectCode(c.project);
        auto reader = addReader("KSP-LE A", -60, c.characteristics);
        connectTo(reader);
        // Changed after connecting, so the connection is made under 17.2 and the send alone sees
        // the version of the row. The block size rule must therefore look at the version when data
        // is sent.
        vplatform::DeviceInfo::sharedInstance().setSystemVersion(c.systemVersion);
        const auto sentAt = vplatform::monotonicNow();
        link->sendBTv4DataWithDict(c.dict);
        // Longer than the latest expected write at 0.10 s, so an unexpected extra block would show
        // up as well.
        clock->advance(1s);
        const auto writes = reader->writes();
        // Has to stop the test on a mismatch because the loop below indexes the expected writes by
        // the same position.
        ASSERT_EQ(writes.size(), c.expected.size());
        Bytes joined;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].characteristic.UUIDString(), c.expected[i].characteristic) << i;
            EXPECT_EQ(writes[i].value.size(), c.expected[i].size) << i;
            EXPECT_EQ(writes[i].withResponse, c.expected[i].withResponse) << i;
            EXPECT_NEAR(std::chrono::duration<double>(writes[i].at - sentAt).count(), c.expected[i].at, 1e-6)
                << i;
            // Sizes alone would not reveal blocks in the wrong order, so the contents are joined
            // and compared with the source.
            joined.insert(joined.end(), writes[i].value.begin(), writes[i].value.end());
        }
        // The row with block size 0 writes nothing, so there is no content to compare.
        if (!writes.empty()) {
            EXPECT_EQ(joined, counting(40));
        }
        TearDown();
    }
}

TEST_F(BTv4LinkTest, AbandonedAttemptIsReportedAsADisconnectionOnlyForSomeProjects) {
    for (const std::int32_t project : {13, 4}) {
        SCOPED_TRACE("project " + std::to_string(project));
        SetUp();
        link->setBTv4ObjBBProjectCode(project);
        auto reader = addReader("KSP-LE A");
        reader->ignoreConnects(true);
        auto peripheral = scanFor(reader);
        ASSERT_TRUE(peripheral);
        link->connectBTv4(peripheral);
        clock->advance(500ms);
        // Removes the lines from scanning, so what remains comes from giving up the attempt.
        recorder->clear();
        link->disconnectBT4_BT4();
        clock->advance(500ms);
        EXPECT_EQ(recorder->count("disconnectedByIdentifier"), project == 13 ? 1u : 0u);
        EXPECT_EQ(recorder->count("disconnectedWithDict"), 0u) << "the reader never connected";
        // The found list is emptied in both projects, although they differ in whether the
        // disconnection is reported.
        EXPECT_TRUE(discovery->foundPeripherals().empty());
        TearDown();
    }
}

TEST_F(BTv4LinkTest, Project11WritesEighteenByteBlocksToFfa2InBothResponseModes) {
    link->setBTv4ObjBBProjectCode(11);
    // Write without response, write and notify (28): FFA2 is also the receive characteristic.
    auto reader = addReader("KSP-LE A", -60, {KespaBleReader::kSend, KespaBleReader::kSendWithoutResponse},
                            vplatform::ble::CharacteristicPropertyWriteWithoutResponse |
                                vplatform::ble::CharacteristicPropertyWrite |
                                vplatform::ble::CharacteristicPropertyNotify);
    connectTo(reader);
    EXPECT_TRUE(link->isConnectedBTv4Device()) << "FFA2 serves as the receive characteristic";
    EXPECT_TRUE(reader->isSubscribed(KespaBleReader::kService, KespaBleReader::kSend));
    auto service = link->objPeripheralService();
    ASSERT_TRUE(service);
    for (const std::int32_t mode : {0, 1}) {
        SCOPED_TRACE("response mode " + std::to_string(mode));
        // The mode belongs to the class, not to the service object, so it applies to whatever is
        // sent next and outlives the test unless it is set back.
        CH3_BT4_PeripheralService::setWriteResponseMode(mode);
        // Writes and acknowledgements add up over both passes, so each pass compares against the
        // counts taken here.
        const auto before = reader->writes().size();
        const auto acknowledged = service->didWriteValueCompletedCount();
        // The block size of 40 has no effect for project 11: the data still goes out as 18, 18 and
        // 4 instead of one write.
        vplatform::Value dict = {{"isWithResponse", mode == 0}, {"BT4ChannelBlockSize", 40}};
        dict["data"] = vplatform::dataValue(counting(40));
        link->sendBTv4DataWithDict(dict);  // with response it waits for each acknowledgement
        clock->advance(100ms);
        const auto writes = reader->writes();
        ASSERT_EQ(writes.size() - before, 3u);
        for (std::size_t i = before; i < writes.size(); ++i) {
            // FFA2 is used in both modes, even without response, although this reader offers FFA3
            // too.
            EXPECT_EQ(writes[i].characteristic, KespaBleReader::kSend);
            EXPECT_EQ(writes[i].withResponse, mode == 0);
        }
        EXPECT_EQ(writes.back().value.size(), 4u);
        EXPECT_EQ(service->didWriteValueCompletedCount() - acknowledged, mode == 0 ? 3 : 0);
        // Right for both passes because the recorder is not cleared in between: the first adds
        // three lines and the second, without acknowledgements, adds none.
        EXPECT_EQ(recorder->count("didWrite"), 3u) << "acknowledgements are reported for project 11";
    }
    // Puts the class-wide mode back to the value that the other project 11 test also uses.
    CH3_BT4_PeripheralService::setWriteResponseMode(0);
}

TEST_F(BTv4LinkTest, Project11SendKeepsGoingWhileTheReaderAnswersEveryBlock) {
    link->setBTv4ObjBBProjectCode(11);
    auto reader = addReader("KSP-LE A", -60, {KespaBleReader::kSend},
                            vplatform::ble::CharacteristicPropertyWriteWithoutResponse |
                                vplatform::ble::CharacteristicPropertyWrite |
                                vplatform::ble::CharacteristicPropertyNotify);
    // Answers a block with one byte holding its length, so the number of "data" lines equals the
    // number of blocks answered.
    reader->setResponder(KespaBleReader::kSend, [](const Bytes& written) {
        return std::optional<Bytes>(Bytes{static_cast<std::uint8_t>(written.size())});
    });
    connectTo(reader);
    ASSERT_TRUE(link->isConnectedBTv4Device());
    CH3_BT4_PeripheralService::setWriteResponseMode(0);
    // Each block waits for its acknowledgement while the answers to earlier blocks arrive on the
    // same queue as the acknowledgements.
    link->sendBTv4Data(counting(90));
    EXPECT_EQ(link->objPeripheralService()->didWriteValueCompletedCount(), 4) << "five acknowledged blocks";
    ASSERT_TRUE(pump([&] { return recorder->count("data") == 5; }));
    EXPECT_EQ(reader->writes().size(), 5u);
}

TEST_F(BTv4LinkTest, BackgroundTurnsReceiveNotificationsOffAndForegroundOn) {
    auto reader = addReader("KSP-LE A");
    connectTo(reader);
    ASSERT_TRUE(reader->isSubscribed(KespaBleReader::kService, KespaBleReader::kReceive));
    // The handler is called directly with an empty notification. The subscription changes at the
    // reader only once the queue has run, hence the waits.
    link->didEnterBackgroundNotification({});
    ASSERT_TRUE(
        pump([&] { return !reader->isSubscribed(KespaBleReader::kService, KespaBleReader::kReceive); }));
    link->didEnterForegroundNotification({});
    ASSERT_TRUE(
        pump([&] { return reader->isSubscribed(KespaBleReader::kService, KespaBleReader::kReceive); }));
}

TEST_F(BTv4LinkTest, NothingIsSentAfterResetOrWithEmptyData) {
    auto reader = addReader("KSP-LE A");
    connectTo(reader);
    // Held by the test so that the service can be addressed after its reset without going through
    // the link.
    auto service = link->objPeripheralService();
    ASSERT_TRUE(service);
    link->sendBTv4Data({});
    // Comes after a working connection, so it is the reset and not a missing characteristic that
    // has to stop the next send.
    service->reset();
    service->sendBTv4Data(counting(10));
    // Gives a delayed write time to appear before the reader is found to have received none.
    clock->advance(1s);
    EXPECT_TRUE(reader->writes().empty());
}

TEST_F(BTv4LinkTest, ReceivedValuesGoUpByProject) {
    // Project 13 passes a value up twice, as data and then as raw; project 11 passes it once, as
    // data. Project 4 passes nothing to the delegate and leaves a log line instead.
    for (const std::int32_t project : {13, 11, 4}) {
        SCOPED_TRACE("project " + std::to_string(project));
        SetUp();
        link->setBTv4ObjBBProjectCode(project);
        auto reader = addReader("KSP-LE A");
        connectTo(reader);
        recorder->clear();
        // Must exist before the reader sends, or the log line expected for project 4 could be
        // missed.
        vplatform::LogCapture logs;
        reader->notifyHost(vplatform::bytesOf("hello"));
        if (project == 4) {
            ASSERT_TRUE(pump([&] { return logs.contains("*** Not Yet Implemented ***"); }));
            EXPECT_TRUE(recorder->events().empty());
        } else {
            ASSERT_TRUE(pump([&] { return recorder->count("data") == 1; }));
            // The wait above ends as soon as the "data" line is there. The extra time lets the
            // "raw" line of project 13 arrive, and would expose an unwanted one for project 11.
            clock->advance(10ms);
            const std::vector<std::string> expected =
                project == 13 ? std::vector<std::string>{"data hello", "raw hello"}
                              : std::vector<std::string>{"data hello"};
            EXPECT_EQ(recorder->events(), expected);
        }
        TearDown();
    }
}

TEST_F(BTv4LinkTest, DataFromAStaleServiceObjectIsRefused) {
    auto reader = addReader("KSP-LE A");
    auto peripheral = connectTo(reader);
    recorder->clear();
    // Shares the link but is not the service object that the link holds for the connection, which
    // is enough for its data to be refused.
    auto stale = CH3_BT4_PeripheralService::initWithPeripheralController(nullptr, link);
    link->onReceivedBTv4DataService(vplatform::bytesOf("x"), stale);
    // The complete list is compared, so this also shows that the byte was not passed up as data.
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"error 7"});
}

TEST_F(BTv4LinkTest, ConnectRefusalsRssiReadsAndDisconnection) {
    // With no reader connected the read is refused with error 10, and a null peripheral with error
    // 5. Both are reported before the calls return.
    link->readRssiOfConnectedDevice();
    link->connectBTv4(nullptr);
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"error 10", "error 5"}));

    auto reader = addReader("KSP-LE A", -42);
    auto peripheral = connectTo(reader);
    ASSERT_TRUE(link->isConnectedBTv4Device());
    recorder->clear();
    // A reader that is already connected gets the same error 4 as one still connecting.
    link->connectBTv4(peripheral);
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"error 4"});
    link->readRssiOfConnectedDevice();
    ASSERT_TRUE(pump([&] { return recorder->saw("rssi -42"); }));

    recorder->clear();
    link->disconnectBT4_BT4();
    ASSERT_TRUE(pump([&] { return recorder->count("disconnectedWithDict") == 1; }));
    clock->advance(10ms);
    // A requested disconnection names the reader in its dictionary, unlike the loss through
    // power-off in the next test.
    EXPECT_TRUE(recorder->saw("disconnectedWithDict {\"name\":\"KSP-LE A\"}"));
    EXPECT_FALSE(link->isConnectedBTv4Device());
    EXPECT_EQ(link->objPeripheralService(), nullptr);
    EXPECT_TRUE(discovery->connectedServices().empty());
}

TEST_F(BTv4LinkTest, PowerOffWhileConnectedEmptiesTheListsAndReportsADisconnection) {
    auto reader = addReader("KSP-LE A");
    // Found but never connected; it shows that power-off empties the whole list and not just the
    // connected entry.
    addReader("KSP-LE B");
    connectTo(reader);
    ASSERT_EQ(discovery->foundPeripherals().size(), 2u);
    recorder->clear();
    SimulatedRadio::shared().setState(ManagerState::PoweredOff);
    ASSERT_TRUE(pump([&] { return recorder->saw("state 4"); }));
    // One copy serves both searches below, so their positions can be compared.
    const auto events = recorder->events();
    const auto none = std::find(events.begin(), events.end(), "disconnectedWithDict none");
    ASSERT_NE(none, events.end());
    // The disconnection has to come before the new state, so a delegate told that the radio is off
    // has already heard that the reader is gone.
    EXPECT_LT(none - events.begin(), std::find(events.begin(), events.end(), "state 4") - events.begin());
    EXPECT_TRUE(discovery->foundPeripherals().empty());
    EXPECT_TRUE(discovery->connectedServices().empty());
    EXPECT_FALSE(link->isConnectedBTv4Device());
    EXPECT_FALSE(discovery->isBluetoothEnabled());
    EXPECT_TRUE(discovery->isCBCentralManagerStatePoweredOff());
}

TEST_F(BTv4LinkTest, ScanTimeOutReportsWhatWasFound) {
    addReader("KSP-LE A");
    // A time-out of 2 s: nothing may be reported at 1.99 s, and at 2.01 s one report with the
    // single reader found. The scan has to stop with it.
    link->scanBTv4ScanTimeoutMinRSSIRefreshInterval({}, 2, -127, 5.0f);
    clock->advance(1990ms);
    EXPECT_EQ(recorder->count("scanTimeout"), 0u);
    clock->advance(20ms);
    EXPECT_EQ(recorder->count("scanTimeout 1"), 1u);
    EXPECT_FALSE(discovery->centralManager()->isScanning());

    recorder->clear();
    // 0 means no time-out, so after a minute there is still no report and the scan is still
    // running.
    link->scanBTv4ScanTimeoutMinRSSIRefreshInterval({}, 0, -127, 5.0f);
    clock->advance(60s);
    EXPECT_EQ(recorder->count("scanTimeout"), 0u);
    EXPECT_TRUE(discovery->centralManager()->isScanning());
}

// Needs no fixture because the conversions are static and touch neither radio nor clock. 32 digits
// are split 8-4-4-4-12, and a shorter text such as "FFA0" comes back unchanged.
TEST(BTv4UuidTextTest, ThirtyTwoDigitTextsGetHyphens) {
    EXPECT_EQ(
        CH3_BT4_PeripheralService::Convert128bitUUID2PunctuatedByHyphens("0000FFA000001000800000805F9B34FB"),
        "0000FFA0-0000-1000-8000-00805F9B34FB");
    EXPECT_EQ(CH3_BT4_PeripheralService::Convert128bitUUID2PunctuatedByHyphens("FFA0"), "FFA0");
    // The long form built on the Bluetooth base UUID must equal the short one, so either notation
    // can be used to look up a characteristic.
    EXPECT_EQ(CH3_BT4_PeripheralService::uuidFromText("0000FFA100001000800000805F9B34FB"),
              Uuid::UUIDWithString("FFA1"));
}

}  // namespace
}  // namespace draviton
