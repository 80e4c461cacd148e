/*
 * Takes simulated readers from first sight to use: descriptors built from raw devices, the
 * Bluetooth scanner's reports, the list an app gets through the communicator, and a chip sale on a
 * scripted reader. Devices enter through powerOn and plugAccessory, and most of what they cause
 * reaches the observers only while a test pumps the main queue. DiscoveryTest watches a scanner
 * directly through a recorder, and CommunicatorDiscoveryTest adds a communicator and its
 * utilities, which need an open session before they scan. The radio, the accessory manager and the
 * main queue are shared by the whole process, so the fixtures reset or drain them around each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/reader/dvt_bluetooth_scanner.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_device_reader_info.h"
#include "draviton/reader/dvt_reader_utilities.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/in_process_link.h"
#include "platform/audio/audio_hardware.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/devices/ble_peripheral_device.h"
#include "sim/draviton/scripted_card_reader.h"
#include "sim/orvik/orvik_device.h"

namespace draviton {
namespace {

using std::chrono::seconds;
using vplatform::accessory::AccessoryManager;
using vplatform::ble::ManagerState;
using vplatform::ble::SimulatedRadio;

// A reader on the simulated radio, advertising `service` under `name`.
std::shared_ptr<sim::BlePeripheralDevice> bleDevice(const std::string& name,
                                                    const char* service = kKespaUuid) {
    // One UUID serves both as the device's single service and as the advertised one. The
    // advertised one matters to the scan, which drops a device whose service it did not ask for.
    const auto uuid = vplatform::ble::Uuid::UUIDWithString(service);
    return std::make_shared<sim::BlePeripheralDevice>(
        name, std::vector<vplatform::ble::GattService>{{uuid, true, {}}},
        std::vector<vplatform::ble::Uuid>{uuid});
}

// An accessory that introduces itself with these details and protocols.
std::shared_ptr<sim::OrvikDevice> accessoryDevice(const std::string& name, const std::string& modelNumber,
                                                  std::vector<std::string> protocols) {
    // Just three fields are replaced, so accessories made here share the default serial number and
    // the other default details. Tests tell them apart by name.
    auto info = sim::OrvikDevice::defaultInfo();
    info.name = name;
    info.modelNumber = modelNumber;
    info.protocolStrings = std::move(protocols);
    return std::make_shared<sim::OrvikDevice>(info);
}

// Gives up after five seconds and returns false, so callers wrap it in an assertion. Work posted
// to the main queue runs inside this call.
bool pumpMainUntil(const std::function<bool()>& done) {
    return vplatform::MainQueue::shared()->runUntil(done, seconds(5));
}

// The prefix keeps the two transports apart in the recorded lists: "LE " for a radio peripheral,
// "EA " for an accessory. A peripheral without a name becomes "LE ?". std::get throws if the
// device holds neither kind, which would fail the test.
std::string deviceName(const DVTBluetoothDevice& device) {
    if (const auto* peripheral = std::get_if<std::shared_ptr<vplatform::ble::Peripheral>>(&device)) {
        return "LE " + (*peripheral)->name().value_or("?");
    }
    return "EA " + std::get<std::shared_ptr<vplatform::accessory::Accessory>>(device)->name();
}

// Found and devices grow together, so an index in one is valid in the other; the descriptor test
// relies on that to get from a name to its peripheral. Removals are kept by name only.
class ScanRecorder : public DVTBluetoothScannerDelegate {
  public:
    void scannerReady() override { ++ready; }
    void deviceDiscovered(const DVTBluetoothDevice& device) override {
        found.push_back(deviceName(device));
        devices.push_back(device);
    }
    void deviceRemoved(const DVTBluetoothDevice& device) override { removed.push_back(deviceName(device)); }
    bool respondsTo(std::string_view) const override { return true; }

    int ready = 0;
    std::vector<std::string> found;
    std::vector<std::string> removed;
    std::vector<DVTBluetoothDevice> devices;
};

class DiscoveryTest : public ::testing::Test {
  protected:
    // The queue is drained after the resets, so work left over from before cannot reach the
    // objects this test is about to make.
    void SetUp() override {
        SimulatedRadio::shared().resetForTesting();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        vplatform::MainQueue::shared()->runPending();
    }
    // Devices go away first and the queue runs next, so the notices of their leaving are handled
    // before the manager and the radio are reset. A link that a test has already disconnected is
    // disconnected a second time here.
    void TearDown() override {
        for (const auto& link : links) link->disconnect();
        for (const auto& device : radioDevices) device->powerOff();
        vplatform::MainQueue::shared()->runPending();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        SimulatedRadio::shared().resetForTesting();
    }

    // The device is kept in radioDevices, which holds it alive after the caller drops the result
    // and lets TearDown power it off. Tests call advertiseNow when they want it heard at a given
    // moment.
    std::shared_ptr<sim::BlePeripheralDevice> powerOn(const std::string& name,
                                                      const char* service = kKespaUuid) {
        auto device = bleDevice(name, service);
        device->powerOn();
        radioDevices.push_back(device);
        return device;
    }
    // Both the device and its link are stored, so a test may ignore the result and the accessory
    // stays connected. Links keep the order of plugging in, and links.front() is therefore the
    // first accessory of a test.
    std::shared_ptr<vplatform::accessory::InProcessLink> plugAccessory(const std::string& name,
                                                                       const std::string& modelNumber,
                                                                       std::vector<std::string> protocols) {
        auto device = accessoryDevice(name, modelNumber, std::move(protocols));
        accessories.push_back(device);
        links.push_back(device->connectInProcess());
        return links.back();
    }
    // A scanner on its own central, ready once the radio's first report is in.
    std::shared_ptr<DVTBluetoothScanner> readyScanner(std::optional<DVTBluetoothScanner::Interval> interval) {
        // The delegate is set before the pump, so the first readiness report is counted by the
        // recorder. A failed wait is recorded with EXPECT_TRUE because an ASSERT cannot be used in
        // a function that returns a value; the scanner is then returned even though it is not
        // ready.
        auto scanner = DVTBluetoothScanner::initWithTimeoutInterval(interval);
        scanner->setDelegate(recorder);
        EXPECT_TRUE(pumpMainUntil([&] { return scanner->isReady(); }));
        return scanner;
    }

    // The fixture has to own the recorder, since the scanner's delegate is a handle that can
    // expire and does not keep its target alive.
    std::shared_ptr<ScanRecorder> recorder = std::make_shared<ScanRecorder>();
    std::vector<std::shared_ptr<sim::BlePeripheralDevice>> radioDevices;
    std::vector<std::shared_ptr<sim::OrvikDevice>> accessories;
    std::vector<std::shared_ptr<vplatform::accessory::InProcessLink>> links;
};

// ---- Descriptors of discovered devices ---------------------------------------------------------

TEST_F(DiscoveryTest, PeripheralsBecomeKestrelDescriptorsByTheirAdvertisedName) {
    struct Case {
        const char* advertised;
        std::optional<std::string> name;  // none: no descriptor
        std::int64_t model;
    };
    // "RDR10123-LE" loses "-LE", its last four characters "0123" make the name, and the digit
    // after "RDR" gives the R620. "RDR2-LE77-LE" shrinks to "RDR277", whose last four are "R277".
    // In "RDR10-L" the ending is not a full "-LE", so it stays and the name ends in "10-L".
    // Another digit or letter after "RDR" still yields a descriptor, with a general name and an
    // unknown model.
    const std::vector<Case> cases = {
        {"RDR10123-LE", "Kestrel 0123", DVTReaderModelR620},
        {"RDR20123-LE", "Kestrel 0123", DVTReaderModelR650},
        {"RDR30123", "Bluetooth Reader", DVTReaderModelUnknown},
        {"RDRX0456", "Bluetooth Reader", DVTReaderModelUnknown},
        {"RDR2-LE77-LE", "Kestrel R277", DVTReaderModelR650},  // every "-LE" goes before the last four
        {"RDR1", std::nullopt, 0},
        {"RDR10-L", "Kestrel 10-L", DVTReaderModelR620},  // seven characters is enough
    };
    // Without an interval no time-out can end the scan while the seven devices are still being
    // heard.
    auto scanner = readyScanner(std::nullopt);
    scanner->scanForBTCardReaders();
    for (const auto& c : cases) powerOn(c.advertised)->advertiseNow();
    // "RDR1" is counted too: the scanner reports it because of its service, and only the
    // descriptor step turns it down.
    ASSERT_TRUE(pumpMainUntil([&] { return recorder->devices.size() == cases.size(); }));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.advertised);
        // The lookup goes by name, so the test does not depend on the order in which the radio
        // delivers the devices.
        const auto at =
            std::find(recorder->found.begin(), recorder->found.end(), std::string("LE ") + c.advertised);
        ASSERT_NE(at, recorder->found.end());
        const auto& peripheral = std::get<std::shared_ptr<vplatform::ble::Peripheral>>(
            recorder->devices[static_cast<std::size_t>(at - recorder->found.begin())]);
        const auto info = DVTKestrelHelper::cardReaderInfo(*peripheral);
        // An unexpected descriptor fails here just as a missing one does. For "RDR1" both sides
        // are false, and the loop moves on before info is dereferenced.
        ASSERT_EQ(info != nullptr, c.name.has_value());
        if (!info) continue;
        EXPECT_EQ(info->name(), *c.name);
        EXPECT_EQ(info->cardReaderModel(), c.model);
        EXPECT_EQ(info->cardReaderType(), DVTReaderTypeBluetooth);
        EXPECT_EQ(info->readerStatus(), DVTCardReaderStatusAvailable);
        EXPECT_TRUE(info->metadata().is_object() && info->metadata().empty());
    }
}

TEST_F(DiscoveryTest, AccessoriesBecomeAnvilDescriptorsByTheirModelNumber) {
    struct Case {
        const char* modelNumber;
        bool described;
        std::int64_t model;
    };
    // "A010-016" contains both numbers and comes out as an R820, so "016" takes precedence over
    // "010". "R999" has neither and is still described, with an unknown model, while the bare
    // "016" and the empty string give no descriptor at all.
    const std::vector<Case> cases = {
        {"X006-A", true, DVTReaderModelR820},
        {"x016", true, DVTReaderModelR820},
        {"X010", true, DVTReaderModelR850},
        {"A010-016", true, DVTReaderModelR820},
        {"R999", true, DVTReaderModelUnknown},
        {"016", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modelNumber);
        auto link = plugAccessory("Anvil 0042", c.modelNumber, {kOrvikAnvilProtocol});
        // The accessory is fetched while the link is up and held by a shared pointer, because it
        // is examined again after the disconnect.
        const auto accessory = link->accessory();
        ASSERT_NE(accessory, nullptr);
        const auto info = DVTAnvilHelper::cardReaderInfo(*accessory);
        ASSERT_EQ(info != nullptr, c.described);
        if (!info) continue;
        EXPECT_EQ(info->name(), "Anvil 0042");
        EXPECT_EQ(info->cardReaderModel(), c.model);
        EXPECT_EQ(info->cardReaderType(), DVTReaderTypeBluetooth);
        EXPECT_EQ(info->readerStatus(), DVTCardReaderStatusConnected);
        link->disconnect();
        // A second descriptor from the same object now says available instead of connected: the
        // status is taken from the accessory when the descriptor is made. Cases without a
        // descriptor never get here, and TearDown disconnects their links.
        EXPECT_EQ(DVTAnvilHelper::cardReaderInfo(*accessory)->readerStatus(), DVTCardReaderStatusAvailable);
    }
}

TEST_F(DiscoveryTest, OnlyTheFirstProtocolOfAnAccessoryDecidesWhetherItIsAReader) {
    struct Case {
        std::vector<std::string> protocols;
        bool reader;
    };
    // The match ignores letter case and accepts the protocol inside a longer string. Position
    // matters as well: the Anvil protocol in second place does not make a reader, and an empty
    // list is refused without touching a first element.
    const std::vector<Case> cases = {
        {{}, false},
        {{kOrvikAnvilProtocol}, true},
        {{kOrvikShuttleProtocol}, true},
        {{"COM.VENDAMO.ACCESSORY.ANVIL"}, true},
        {{"x-com.vendamo.accessory.anvil.r850"}, true},  // contained is enough
        {{vplatform::accessory::kProtocolOrvik, kOrvikAnvilProtocol}, false},
        {{vplatform::accessory::kProtocolKespaReader}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocols.empty() ? "(none)" : c.protocols.front());
        vplatform::accessory::AccessoryInfo info;
        info.protocolStrings = c.protocols;
        // The check needs no scanner and no link, only the accessory's protocol list, so the
        // accessory is built directly with a null third argument.
        vplatform::accessory::Accessory accessory(info, 1, nullptr);
        EXPECT_EQ(DVTBluetoothScanner::checkForValidBTDevice(accessory), c.reader);
    }
}

// ---- The scanner --------------------------------------------------------------------------------

TEST_F(DiscoveryTest, AScanReportsReadersAlreadyThereThenThoseThatComeAndGo) {
    // Both accessories are connected and their notices drained before the scanner exists. The
    // report expected below can then only come from the scan looking at what is already connected.
    plugAccessory("Anvil Early", "X010", {kOrvikAnvilProtocol});
    plugAccessory("Other Pad", "X010", {vplatform::accessory::kProtocolThyron});
    vplatform::MainQueue::shared()->runPending();

    auto scanner = readyScanner(std::nullopt);
    EXPECT_EQ(recorder->ready, 1);
    scanner->scanForBTCardReaders();
    EXPECT_TRUE(scanner->isScanning());
    EXPECT_EQ(recorder->found, std::vector<std::string>{"EA Anvil Early"});  // at once, before any pump

    auto late = plugAccessory("Anvil Late", "X006", {kOrvikShuttleProtocol});
    plugAccessory("Late Pad", "X006", {vplatform::accessory::kProtocolBluepad});
    powerOn("RDR10001-LE")->advertiseNow();
    powerOn("HRM 0001", "180D")->advertiseNow();  // another service: the scan's filter keeps it out
    // Three is the early accessory, the late one and the Kestrel peripheral. The two pads fail the
    // protocol check and "HRM 0001" fails the service filter.
    ASSERT_TRUE(pumpMainUntil([&] { return recorder->found.size() == 3; }));
    late->disconnect();
    ASSERT_TRUE(pumpMainUntil([&] { return !recorder->removed.empty(); }));
    EXPECT_EQ(recorder->removed, std::vector<std::string>{"EA Anvil Late"});
    // One more pump gives an unwanted report the chance to arrive before the exact lists are
    // compared.
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(recorder->found,
              (std::vector<std::string>{"EA Anvil Early", "EA Anvil Late", "LE RDR10001-LE"}));

    // After the scan stops nothing more is reported.
    scanner->stopScanning();
    EXPECT_FALSE(scanner->isScanning());
    // An arrival, an advertisement and a departure are all tried, one for each kind of report. The
    // short run delivers whatever they cause, and the counts must stay at three found and one
    // removed.
    auto after = plugAccessory("Anvil After", "X010", {kOrvikAnvilProtocol});
    radioDevices.front()->advertiseNow();
    after->disconnect();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder->found.size(), 3u);
    EXPECT_EQ(recorder->removed.size(), 1u);
}

TEST_F(DiscoveryTest, AScanEndsAfterItsIntervalAndARepeatedRequestOnlyRestartsIt) {
    // The virtual clock has to be in place before the scan starts, so that its time-out runs on
    // the time this test advances.
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    plugAccessory("Anvil 0001", "X010", {kOrvikAnvilProtocol});
    auto scanner = readyScanner(seconds(60));
    scanner->scanForBTCardReaders();
    ASSERT_EQ(recorder->found.size(), 1u);

    // The second request comes at 59 seconds and moves the end from 60 to 119. At 118 the scan
    // still runs, which it would not if the first time-out had stayed in force, and one more
    // second ends it.
    clock->advance(seconds(59));
    scanner->scanForBTCardReaders();  // no rescan: the accessory is not reported again
    EXPECT_EQ(recorder->found.size(), 1u);
    clock->advance(seconds(59));
    EXPECT_TRUE(scanner->isScanning());
    clock->advance(seconds(1));
    EXPECT_FALSE(scanner->isScanning());
    EXPECT_TRUE(scanner->timeout().expired());

    // Without an interval a scan runs until it is stopped.
    auto endless = DVTBluetoothScanner::initWithManagerTimeoutInterval(scanner->central(), std::nullopt);
    // This scanner shares the central that is ready already, so it can scan at once without
    // another pump.
    endless->scanForBTCardReaders();
    clock->advance(std::chrono::hours(2));
    EXPECT_TRUE(endless->isScanning());
    endless->stopScanning();
}

TEST_F(DiscoveryTest, NoScanWhileTheRadioIsOffAndReadinessFollowsTheRadio) {
    SimulatedRadio::shared().setState(ManagerState::PoweredOff);
    auto scanner = DVTBluetoothScanner::initWithTimeoutInterval(std::nullopt);
    scanner->setDelegate(recorder);
    // The wait is for the central's state, because readiness never comes while the radio is off;
    // readyScanner would time out here. Once the state is in, the refusal below is due to the
    // radio being off and not to a report still under way.
    ASSERT_TRUE(pumpMainUntil([&] { return scanner->central()->state() == ManagerState::PoweredOff; }));
    plugAccessory("Anvil 0001", "X010", {kOrvikAnvilProtocol});
    // The refusal covers accessories as well: the connected Anvil is not reported even though it
    // does not depend on the simulated radio.
    scanner->scanForBTCardReaders();
    EXPECT_FALSE(scanner->isReady());
    EXPECT_FALSE(scanner->isScanning());
    EXPECT_EQ(recorder->ready, 0);
    EXPECT_TRUE(recorder->found.empty());

    SimulatedRadio::shared().setState(ManagerState::PoweredOn);
    ASSERT_TRUE(pumpMainUntil([&] { return recorder->ready == 1; }));
    EXPECT_TRUE(scanner->isReady());
    scanner->scanForBTCardReaders();
    EXPECT_TRUE(scanner->isScanning());

    // Bluetooth going off clears readiness but leaves the scan as it is.
    SimulatedRadio::shared().setState(ManagerState::Unauthorized);
    // Readiness drops once the new state has been delivered, but isScanning stays true, so whoever
    // started the scan still has to stop it.
    ASSERT_TRUE(pumpMainUntil([&] { return !scanner->isReady(); }));
    EXPECT_TRUE(scanner->isScanning());
    scanner->stopScanning();
}

// ---- Discovery through the communicator --------------------------------------------------------

class DiscoveryApp : public DVTReaderUtilitiesDelegate {
  public:
    void utilitiesDidUpdateSessionStatus(DVTReaderUtilities&, std::int64_t status,
                                         const std::optional<vplatform::Error>&) override {
        statuses.push_back(status);
    }
    void utilitiesDidReceiveCardReaderEvent(DVTReaderUtilities&, std::int64_t event,
                                            const std::shared_ptr<DVTCardReaderInfo>&) override {
        events.push_back(event);
    }
    void utilitiesDidUpdateCardReaderArray(
        DVTReaderUtilities&, const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) override {
        // Each update adds a list of its own, even an empty one, so the back of lists is what the
        // app would show now.
        lists.emplace_back();
        for (const auto& reader : readers) lists.back().push_back(reader);
    }
    bool respondsTo(std::string_view) const override { return true; }

    // Empty means either that no update has come yet or that the last one held no readers; a test
    // that needs the difference must look at lists.
    std::vector<std::string> lastNames() const {
        std::vector<std::string> out;
        if (!lists.empty()) {
            for (const auto& reader : lists.back()) out.push_back(reader->name());
        }
        return out;
    }
    // Hands back the descriptor object that was published, not a copy, so selecting it leads to
    // the device it was discovered on. The first match wins, and null means the name is not in the
    // latest list.
    std::shared_ptr<DVTCardReaderInfo> listed(const std::string& name) const {
        if (lists.empty()) return nullptr;
        for (const auto& reader : lists.back()) {
            if (reader->name() == name) return reader;
        }
        return nullptr;
    }

    std::vector<std::int64_t> statuses;
    std::vector<std::int64_t> events;
    std::vector<std::vector<std::shared_ptr<DVTCardReaderInfo>>> lists;
};

class CommunicatorDiscoveryTest : public DiscoveryTest {
  protected:
    // The base set-up comes first so that its resets cannot wipe out anything the communicator
    // registers when it is created.
    void SetUp() override {
        DiscoveryTest::SetUp();
        communicator = DVTCardReaderCommunicator::create(machine, gatekeeper);
        utilities = DVTReaderUtilities::initWithCommunicator(communicator);
    }
    // The reverse order of SetUp: the fixture lets go of the utilities and then the communicator
    // before the shared managers are reset.
    void TearDown() override {
        utilities.reset();
        communicator.reset();
        DiscoveryTest::TearDown();
    }
    void openUtilities() {
        utilities->openSessionWithDelegate(app);
        // The status is read without a pump, so opening has to report within the call. A failed
        // ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(app->statuses.back(), DVTReaderUtilitiesSessionStatusOpen);
    }
    // Scans and waits until the scanner made for the session is ready and scanning.
    void scanUntilScanning() {
        // The request makes the scanner at once, but the scan itself waits for the radio's first
        // report, which needs the pump.
        utilities->scanBluetoothCardReaders();
        ASSERT_NE(communicator->scanner(), nullptr);
        ASSERT_TRUE(pumpMainUntil([&] { return communicator->scanner()->isScanning(); }));
    }

    // Readers that the communicator creates on a selection turn up here in order, so last() is the
    // one selected most recently.
    sim::ScriptedReaderBay bay;
    std::shared_ptr<DVTReaderStateManager> machine = std::make_shared<DVTReaderStateManager>();
    std::shared_ptr<DVTReaderGatekeeper> gatekeeper = std::make_shared<DVTReaderGatekeeper>();
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::shared_ptr<DVTReaderUtilities> utilities;
    std::shared_ptr<DiscoveryApp> app = std::make_shared<DiscoveryApp>();
};

TEST_F(CommunicatorDiscoveryTest, DiscoveredReadersAreListedAndConnectThroughTheirOwnDevice) {
    openUtilities();
    plugAccessory("Anvil 0007", "X010", {kOrvikAnvilProtocol});
    scanUntilScanning();
    auto kestrel = powerOn("RDR20777-LE");
    kestrel->advertiseNow();
    // "RDR20777-LE" is listed as "Kestrel 0777", after the accessory, which was connected before
    // the scan began.
    ASSERT_TRUE(pumpMainUntil([&] { return app->lastNames().size() == 2; }));
    EXPECT_EQ(app->lastNames(), (std::vector<std::string>{"Anvil 0007", "Kestrel 0777"}));
    // A peripheral heard again adds no second entry.
    kestrel->advertiseNow();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(communicator->availableCardReaders().size(), 2u);

    // The Kestrel connects through the very peripheral that was discovered, on an R650 driver.
    utilities->selectCardReaderInfo(app->listed("Kestrel 0777"));
    // The driver exists as soon as the selection returns, while the connected state is only
    // reached by pumping.
    auto reader = bay.last();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->model(), DVTReaderModelR650);
    const auto peripheral = readerDeviceAs<vplatform::ble::Peripheral>(reader->device());
    ASSERT_NE(peripheral, nullptr);
    EXPECT_EQ(peripheral->name(), "RDR20777-LE");
    ASSERT_TRUE(
        pumpMainUntil([&] { return machine->state() == DVTReaderCommunicatorStateConnectedUtilities; }));
    // A connection ends the scan.
    EXPECT_FALSE(communicator->scanner()->isScanning());

    // The Anvil connects through its accessory, on the Orvik driver.
    utilities->selectCardReaderInfo(app->listed("Anvil 0007"));
    // Selecting the Anvil while the Kestrel is connected creates a second driver; the bay still
    // holds the first, hence two.
    ASSERT_EQ(bay.readers().size(), 2u);
    EXPECT_EQ(bay.last()->model(), DVTReaderModelR850);
    const auto accessory = readerDeviceAs<vplatform::accessory::Accessory>(bay.last()->device());
    ASSERT_NE(accessory, nullptr);
    EXPECT_EQ(accessory->name(), "Anvil 0007");
    // Comparing the pointers proves that the driver got the very accessory of the link, which an
    // equal name alone would not.
    EXPECT_EQ(accessory, links.front()->accessory());
}

TEST_F(CommunicatorDiscoveryTest, ARemovedAccessoryLeavesTheListAndARescanStartsTheListAnew) {
    openUtilities();
    auto link = plugAccessory("Anvil 0008", "X006", {kOrvikAnvilProtocol});
    scanUntilScanning();
    auto kestrel = powerOn("RDR10008-LE");
    kestrel->advertiseNow();
    ASSERT_TRUE(pumpMainUntil([&] { return communicator->availableCardReaders().size() == 2; }));

    link->disconnect();
    ASSERT_TRUE(pumpMainUntil([&] { return app->lastNames() == std::vector<std::string>{"Kestrel 0008"}; }));

    // A request during the scan rebuilds the list (Bluetooth entries go) and scans again.
    auto again = plugAccessory("Anvil 0009", "X010", {kOrvikAnvilProtocol});
    vplatform::MainQueue::shared()->runPending();
    // The running scan picks up the new accessory by itself, which brings the list back to two
    // before the rescan.
    ASSERT_TRUE(pumpMainUntil([&] { return communicator->availableCardReaders().size() == 2; }));
    utilities->scanBluetoothCardReaders();
    EXPECT_TRUE(communicator->scanner()->isScanning());
    // No pump separates the request from this check. The connected accessory is found again within
    // the call, while the Kestrel returns only when it advertises once more.
    EXPECT_EQ(app->lastNames(), std::vector<std::string>{"Anvil 0009"});  // re-found at once
    kestrel->advertiseNow();
    ASSERT_TRUE(pumpMainUntil([&] { return communicator->availableCardReaders().size() == 2; }));
}

TEST_F(CommunicatorDiscoveryTest, ScanningNeedsAUtilitiesSessionAndEndsWithTheSession) {
    // No session: the request is refused and nothing is made.
    utilities->scanBluetoothCardReaders();
    EXPECT_EQ(communicator->scanner(), nullptr);
    // A transaction holds the reader: utilities may not scan either.
    struct TransactionOwner : DVTReaderCommunicatorSessionRequestingDelegate {
        // Left empty because this owner exists only to hold the session; the test looks at the
        // machine's state instead.
        void didResolveSessionRequestWithResult(std::uint64_t,
                                                const std::optional<vplatform::Error>&) override {}
    };
    auto transaction = std::make_shared<TransactionOwner>();
    communicator->requestOpenTransactionSession(transaction);
    utilities->scanBluetoothCardReaders();
    EXPECT_EQ(communicator->scanner(), nullptr);
    // The transaction must give up its session first, since the utilities session opened next
    // starts from the idle state.
    communicator->requestCloseTransactionSession(transaction);
    ASSERT_EQ(machine->state(), DVTReaderCommunicatorStateIdle);

    openUtilities();
    scanUntilScanning();
    // A reference of the test's own keeps the scanner alive after the communicator has dropped it,
    // so its state can still be checked.
    auto scanner = communicator->scanner();
    utilities->closeSession();
    EXPECT_EQ(app->statuses.back(), DVTReaderUtilitiesSessionStatusClosed);
    EXPECT_EQ(communicator->scanner(), nullptr);
    EXPECT_FALSE(scanner->isScanning());
    EXPECT_TRUE(scanner->delegate().expired());
    // A reader that turns up after the session closed is not listed.
    plugAccessory("Anvil 0010", "X010", {kOrvikAnvilProtocol});
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(communicator->availableCardReaders().empty());
}

TEST_F(CommunicatorDiscoveryTest, SwitchingBluetoothOnStartsTheScanThatWasAskedFor) {
    SimulatedRadio::shared().setState(ManagerState::PoweredOff);
    openUtilities();
    utilities->scanBluetoothCardReaders();
    auto scanner = communicator->scanner();
    ASSERT_NE(scanner, nullptr);
    ASSERT_TRUE(pumpMainUntil([&] { return scanner->central()->state() == ManagerState::PoweredOff; }));
    // A repeated request keeps the scanner it has, so the wish to scan stays with the object that
    // will report readiness.
    utilities->scanBluetoothCardReaders();  // not ready: nothing now
    EXPECT_FALSE(scanner->isScanning());
    EXPECT_EQ(communicator->scanner(), scanner);

    plugAccessory("Anvil 0011", "X010", {kOrvikAnvilProtocol});
    SimulatedRadio::shared().setState(ManagerState::PoweredOn);
    // No request is made after the radio comes on: the earlier one is what starts this scan.
    ASSERT_TRUE(pumpMainUntil([&] { return scanner->isScanning(); }));
    ASSERT_TRUE(pumpMainUntil([&] { return app->lastNames() == std::vector<std::string>{"Anvil 0011"}; }));
}

// ---- The scripted reader behind the factory -----------------------------------------------------

class ChipOwner : public DVTReaderCommunicatorSessionRequestingDelegate {
  public:
    void didResolveSessionRequestWithResult(std::uint64_t, const std::optional<vplatform::Error>&) override {}
    void didReceiveCardReaderEvent(std::int64_t code, const std::shared_ptr<DVTCardReaderInfo>&,
                                   const std::optional<DVTReaderEventData>&) override {
        // Every callback writes one line to the same log, so a comparison with a list checks the
        // order across different callbacks too.
        log.push_back("event " + std::to_string(code));
    }
    void didExtractCardInfo(const std::shared_ptr<DVTCardInfo>& info) override {
        // A missing card reads "none" and a card without last four digits reads "?", so the two
        // failures look different in the log.
        log.push_back("card " + (info ? info->lastFour().value_or("?") : std::string("none")));
    }
    void didRequestConfirmationWithTLV(const std::string& tlv) override { log.push_back("confirm " + tlv); }
    void didRequestReversalWithTLV(const std::string& tlv) override { log.push_back("reverse " + tlv); }
    void didRequestFinishWithResult(std::int64_t result,
                                    const std::optional<vplatform::Error>& error) override {
        log.push_back("finish " + std::to_string(result) + (error ? " " + error->localizedDescription : ""));
    }
    bool respondsTo(std::string_view) const override { return true; }
    std::vector<std::string> log;
};

class ChipServer : public DVTCredentialsNetworkInterface {
  public:
    // Completes inside the call, so the credentials need no pumping before they are used.
    void refreshCredentialsWithCompletion(const DVTCredentials&, Completion completion) override {
        completion(true, vplatform::Value{{"emv_approved_readers", {9}}}, std::nullopt);
    }
};

TEST_F(CommunicatorDiscoveryTest, AScriptedReaderRunsAChipCardToTheReadersVerdict) {
    struct Case {
        const char* name;
        sim::ScriptedCardReader::Finish finish;
        std::vector<std::string> tail;  // what the owner hears once the host's answer reached the reader
    };
    // The finish fields are the result, an error text, the data to confirm and the data to
    // reverse. The first case confirms "9F2701" and ends in 1; the second sends its reversal
    // before finishing with 2; the third has neither and carries its error text into the last
    // line.
    const std::vector<Case> cases = {
        {"approved with confirmation",
         {1, std::nullopt, "9F2701", std::nullopt},
         {"event 17", "confirm 9F2701", "event 19", "finish 1"}},
        {"declined by the card after approval",
         {2, std::nullopt, std::nullopt, "8A023035"},
         {"event 18", "reverse 8A023035", "event 19", "finish 2"}},
        {"errored", {3, "Card Removed", std::nullopt, std::nullopt}, {"event 19", "finish 3 Card Removed"}},
    };
    auto credentials = DVTCredentials::initWithNetworkInterface(std::make_shared<ChipServer>());
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    sim::ScriptedCard card;
    // The eight bytes after "C408" end in 0119, which is where the "card 0119" expected below
    // comes from.
    card.emvTlv = "C408476173FFFFFF01195F24032812319F2608A1B2C3D4E5F60718";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_shared<ChipOwner>();
        communicator->requestOpenTransactionSession(owner);
        communicator->setTransactionType(DVTTransactionTypeSale);
        // The descriptor is made by hand, without a scan or a device behind it, so the scripted
        // reader is chosen by its type and model.
        auto info = std::make_shared<DVTCardReaderInfo>("Kestrel 0900", DVTReaderTypeBluetooth,
                                                        DVTReaderModelR650, vplatform::Value::object(), 0, 0);
        communicator->selectCardReaderInfo(info);
        auto reader = bay.last();
        ASSERT_NE(reader, nullptr);
        // The outcome is set before the card goes in, on the reader that the selection has just
        // created.
        reader->setFinish(c.finish);
        ASSERT_TRUE(pumpMainUntil([&] { return communicator->connectedCardReader() == info; }));
        communicator->beginWithCredentials(credentials, DVTAmount::initWithInteger(1999));
        // Connecting and starting may have logged events of their own; clearing them lets the
        // comparisons begin with the inserted card.
        owner->log.clear();

        reader->insert(card);
        EXPECT_EQ(owner->log, std::vector<std::string>{"event 6"});  // the chip is read afterwards
        ASSERT_TRUE(pumpMainUntil([&] { return owner->log.size() == 3; }));
        EXPECT_EQ(owner->log, (std::vector<std::string>{"event 6", "event 9", "card 0119"}));
        // The host's answer is an approval in all three cases, and the reader still has the last
        // word: the owner hears the finish set in the case, not the value passed here.
        communicator->finishProcessingWithResult(DVTTransactionResultApproved, "8A023030");
        std::vector<std::string> expected = {"event 6", "event 9", "card 0119"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        ASSERT_TRUE(pumpMainUntil([&] { return owner->log.size() == expected.size(); }));
        EXPECT_EQ(owner->log, expected);
        EXPECT_EQ(reader->calls().back(), "finish 8A023030");

        // The reader is let go before the session closes, and the machine must be idle again or
        // the next case could not open its own session.
        communicator->cleanup();  // the reader answers the disconnect and is let go
        communicator->requestCloseTransactionSession(owner);
        ASSERT_EQ(machine->state(), DVTReaderCommunicatorStateIdle);
    }
}

}  // namespace
}  // namespace draviton
