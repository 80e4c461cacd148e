/*
 * Runs an emulated Bluetooth LE reader against the platform's central API over a simulated radio.
 * A write from the client reaches the reader, which answers with a notification, while the client
 * logs connection events as strings that the tests wait for. Those callbacks arrive through the
 * main queue, so nothing is seen until a test pumps it. The calls must follow the radio's order:
 * power on, scan, connect, discover services, discover characteristics, then subscribe or write.
 * The tests also cover advertising intervals and scripted failures.
 */
#include "sim/devices/ble_peripheral_device.h"

#include <gtest/gtest.h>

#include "platform/ble/central_manager.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace sim {
namespace {

using namespace vplatform::ble;
using vplatform::MainQueue;

const Uuid kService = Uuid::UUIDWithString("FFA0");
const Uuid kReceive = Uuid::UUIDWithString("FFA1");
const Uuid kSend = Uuid::UUIDWithString("FFA2");

// A reader that answers every write to its send characteristic with "OK" and the bytes, as a
// notification on its receive characteristic.
class EchoReader : public BlePeripheralDevice {
  public:
    // The send characteristic allows both kinds of write because one test writes without a
    // response and the other waits for the acknowledgement.
    EchoReader()
        : BlePeripheralDevice("RDR10123-LE",
                              {GattService{kService,
                                           true,
                                           {{kReceive, CharacteristicPropertyNotify},
                                            {kSend, CharacteristicPropertyWrite |
                                                        CharacteristicPropertyWriteWithoutResponse}}}},
                              {kService}) {}

  protected:
    // Builds the answer two bytes longer than the input, so "ping" comes back as "OKping" and an
    // empty write as a bare "OK". It does not look at which characteristic was written; the answer
    // goes out on the receive one.
    void onWrite(const Uuid& service, const Uuid& characteristic, const Bytes& value, bool) override {
        Bytes answer(value.size() + 2);
        answer[0] = 'O';
        answer[1] = 'K';
        std::copy(value.begin(), value.end(), answer.begin() + 2);
        notify(kService, kReceive, answer);
    }
};

// Serves as delegate of both the central and the peripheral, so one object sees the whole
// exchange. Connection events go into a text log with their error code, such as "failed 10", and
// notified values are kept apart in arrival order.
struct Client : CentralManagerDelegate, PeripheralDelegate {
    std::vector<std::string> events;
    std::shared_ptr<Peripheral> peripheral;
    std::vector<Bytes> notified;
    void centralManagerDidUpdateState(CentralManager&) override {}
    void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(CentralManager&,
                                                                  const std::shared_ptr<Peripheral>& p,
                                                                  const AdvertisementData&,
                                                                  int rssi) override {
        peripheral = p;
        events.push_back("discovered " + std::to_string(rssi));
    }
    void centralManagerDidConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&) override {
        events.push_back("connected");
    }
    void centralManagerDidFailToConnectPeripheralError(CentralManager&, const std::shared_ptr<Peripheral>&,
                                                       const std::optional<vplatform::Error>& e) override {
        events.push_back("failed " + std::to_string(e->code));
    }
    void centralManagerDidDisconnectPeripheralError(CentralManager&, const std::shared_ptr<Peripheral>&,
                                                    const std::optional<vplatform::Error>& e) override {
        // A disconnect without an error is logged as "disconnected -", which keeps it distinct
        // from one with a code.
        events.push_back("disconnected " + (e ? std::to_string(e->code) : std::string("-")));
    }
    void peripheralDidUpdateValueForCharacteristicError(Peripheral&, const std::shared_ptr<Characteristic>& c,
                                                        const std::optional<vplatform::Error>&) override {
        // A characteristic without a value is recorded as empty bytes, so the count still rises by
        // one for each update.
        notified.push_back(c->value().value_or(Bytes{}));
    }
    bool saw(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

class BlePeripheralDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        SimulatedRadio::shared().resetForTesting();
        // With no queue given, the central calls its delegate on the main queue, the one pump()
        // runs. Both singletons are reset first so that the new central starts without leftovers
        // of an earlier test.
        central = CentralManager::initWithDelegateQueueOptions(client, nullptr);
    }
    void TearDown() override {
        // May repeat a powerOff() the test has already made, as the scripted-failure test does.
        reader->powerOff();
        central.reset();
        SimulatedRadio::shared().resetForTesting();
    }
    bool pump(const std::function<bool()>& until) {
        return MainQueue::shared()->runUntil(until, std::chrono::seconds(5));
    }
    // Needs discovered services, since at(0) throws on an empty list. Null means that discovery
    // did not report the characteristic, which is how a hidden one is recognised.
    std::shared_ptr<Characteristic> characteristic(const Uuid& uuid) {
        for (const auto& c : client->peripheral->services().at(0)->characteristics()) {
            if (c->uuid() == uuid) return c;
        }
        return nullptr;
    }
    // Needs client->peripheral, which a scan fills in. Each step waits for the one before it,
    // because services can be discovered only on a live connection and characteristics only on a
    // known service. It returns void because gtest's ASSERT macros return from the function they
    // stand in.
    void connectAndDiscover() {
        central->connectPeripheralOptions(client->peripheral);
        ASSERT_TRUE(pump([&] { return client->saw("connected"); }));
        client->peripheral->setDelegate(client);
        client->peripheral->discoverServices(std::nullopt);
        ASSERT_TRUE(pump([&] { return !client->peripheral->services().empty(); }));
        client->peripheral->discoverCharacteristicsForService(std::nullopt,
                                                              client->peripheral->services()[0]);
        ASSERT_TRUE(pump([&] { return !client->peripheral->services()[0]->characteristics().empty(); }));
    }

    std::shared_ptr<EchoReader> reader = std::make_shared<EchoReader>();
    std::shared_ptr<Client> client = std::make_shared<Client>();
    std::shared_ptr<CentralManager> central;
};

TEST_F(BlePeripheralDeviceTest, AReaderAdvertisesAnswersWritesWithNotificationsAndStopsAdvertisingWhileHeld) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    // In place before the reader is powered on, so that its advertising timer follows the clock
    // the test advances.
    vplatform::ClockScope scope(clock);
    reader->setRssi(-47);
    reader->setAdvertisingInterval(std::chrono::seconds(1));
    reader->powerOn();
    // The true asks for repeated reports of the same peripheral; without them the later
    // advertisements would not add events.
    central->scanForPeripheralsWithServicesOptions(std::vector<Uuid>{kService}, ScanOptions{true});
    clock->advance(std::chrono::milliseconds(2500));
    ASSERT_TRUE(pump([&] { return client->events.size() == 3; }));  // once on scanning, then at 1 s and 2 s
    EXPECT_EQ(client->events[0], "discovered -47");

    connectAndDiscover();
    EXPECT_TRUE(reader->isConnected());
    client->events.clear();
    // Three advertising intervals pass here, so a reader still advertising would have logged
    // something. The log was emptied just before, and runPending() delivers what is queued, which
    // makes an empty log meaningful.
    clock->advance(std::chrono::seconds(3));
    MainQueue::shared()->runPending();
    EXPECT_TRUE(client->events.empty()) << "no advertising while connected";

    client->peripheral->setNotifyValueForCharacteristic(true, characteristic(kReceive));
    // The write has to wait for the subscription, because a notification sent before it would have
    // no subscriber to reach.
    ASSERT_TRUE(pump([&] { return reader->isSubscribed(kService, kReceive); }));
    client->peripheral->writeValueForCharacteristicType(vplatform::bytesOf("ping"), characteristic(kSend),
                                                        CharacteristicWriteType::WithoutResponse);
    ASSERT_TRUE(pump([&] { return client->notified.size() == 1; }));
    EXPECT_EQ(vplatform::stringOf(client->notified[0]), "OKping");

    reader->dropConnection();
    ASSERT_TRUE(pump([&] { return client->saw("disconnected 7"); }));
    // The subscription ends with the connection, so a client that reconnects has to subscribe
    // again.
    EXPECT_FALSE(reader->isSubscribed(kService, kReceive));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(pump([&] { return client->events.back() == "discovered -47"; })) << "advertising again";
}

TEST_F(BlePeripheralDeviceTest, ScriptsRefuseAConnectionHideACharacteristicAndFailWrites) {
    reader->powerOn();
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    ASSERT_TRUE(pump([&] { return client->peripheral != nullptr; }));

    // Affects one attempt only: connectAndDiscover() below connects to the same peripheral
    // successfully.
    reader->failNextConnect(vplatform::Error(CBErrorDomain, CBErrorConnectionFailed, "refused"));
    central->connectPeripheralOptions(client->peripheral);
    ASSERT_TRUE(pump([&] { return client->saw("failed 10"); }));

    // Set before discovery, since that is when the client learns which characteristics exist.
    reader->hideCharacteristic(kService, kReceive);
    reader->failWritesTo(kSend, vplatform::Error(CBATTErrorDomain, CBATTErrorUnlikelyError, "busy"));
    connectAndDiscover();
    EXPECT_FALSE(characteristic(kReceive));
    // Records the outcome of each acknowledged write, with 0 for success. It replaces the client
    // as the peripheral's delegate only; the central still reports to the client, so the
    // disconnect at the end appears in the client's log.
    struct Acks : Client {
        std::vector<long> codes;
        void peripheralDidWriteValueForCharacteristicError(
            Peripheral&, const std::shared_ptr<Characteristic>&,
            const std::optional<vplatform::Error>& e) override {
            codes.push_back(e ? e->code : 0);
        }
    };
    auto acks = std::make_shared<Acks>();
    client->peripheral->setDelegate(acks);
    client->peripheral->writeValueForCharacteristicType(vplatform::bytesOf("x"), characteristic(kSend),
                                                        CharacteristicWriteType::WithResponse);
    ASSERT_TRUE(pump([&] { return acks->codes.size() == 1; }));
    EXPECT_EQ(acks->codes[0], CBATTErrorUnlikelyError);

    reader->powerOff();  // out of range while connected
    ASSERT_TRUE(pump([&] { return client->saw("disconnected 6"); }));
}

}  // namespace
}  // namespace sim
