#include "platform/ble/central_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "platform/ble/bluez_backend.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/log.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "sim/bluez/bluez_stand_in.h"
#include "sim/bluez/private_bus.h"

namespace vplatform::ble {
namespace {

// UUIDString gives these back in four digits, and the expected lines spell them out, as in
// "notifying FFA1 on" or "wrote FFA2 ok". Changing a value here means changing those literals too.
const Uuid kService = Uuid::UUIDWithString("FFA0");
const Uuid kReceive = Uuid::UUIDWithString("FFA1");
const Uuid kSend = Uuid::UUIDWithString("FFA2");
const Uuid kSendNoResponse = Uuid::UUIDWithString("FFA3");

// A reader-like peripheral whose answers the test sets.
class TestPeripheral : public EmulatedPeripheral {
  public:
    // The advertised list is separate from the GATT table, which holds kService whatever is passed
    // here. A scan filter can therefore miss a device that does have the service. With nullopt the
    // advertisement carries no service list at all.
    explicit TestPeripheral(std::string name,
                            std::optional<std::vector<Uuid>> advertised = std::vector<Uuid>{kService})
        : name_(std::move(name)), advertised_(std::move(advertised)) {
        // Each characteristic has exactly one property, so every other operation on it is
        // unsuitable and can be used to test a refusal. FFA1 only notifies, FFA2 only takes writes
        // with response, FFA3 only takes writes without. None is readable.
        table_ = {GattService{kService,
                              true,
                              {{kReceive, CharacteristicPropertyNotify},
                               {kSend, CharacteristicPropertyWrite},
                               {kSendNoResponse, CharacteristicPropertyWriteWithoutResponse}}}};
    }

    Uuid identifier() const override { return id_; }
    std::optional<std::string> name() const override { return name_; }
    AdvertisementData advertisementData() const override {
        AdvertisementData data;
        data.localName = name_;
        data.serviceUUIDs = advertised_;
        // The scan test compares these two bytes with what the delegate was handed, so both places
        // must change together.
        data.manufacturerData = Bytes{0x4B, 0x01};
        return data;
    }
    bool isAdvertising() const override { return true; }
    // Appears literally in the expected lines, as "discover RDR10123-LE -58" and "rssi -58".
    int rssi() const override { return -58; }
    // Returns a copy made under the mutex, because dropCharacteristic edits the table. The radio
    // may call this getter under its own lock, so no method here calls into the radio while
    // holding mutex_.
    std::vector<GattService> gattTable() const override {
        std::lock_guard lock(mutex_);
        return table_;
    }
    ConnectDecision connectRequested() override { return decision; }
    // Keeps the whole history, true for a start and false for an end. Tests compare the complete
    // vector, which shows a missed or repeated report as well as a wrong one.
    void connectionChanged(bool connected) override {
        std::lock_guard lock(mutex_);
        connections.push_back(connected);
    }
    // Accepts every write after recording it in order of arrival. The withResponse flag is kept
    // because a write without response leaves no callback on the central's side, so this list is
    // the only evidence that it arrived.
    std::optional<Error> writeRequested(const Uuid& service, const Uuid& characteristic, const Bytes& value,
                                        bool withResponse) override {
        std::lock_guard lock(mutex_);
        writes.push_back({characteristic, value, withResponse});
        return std::nullopt;
    }
    std::optional<Error> readRequested(const Uuid&, const Uuid&, Bytes* value) override {
        *value = Bytes{0x01, 0x02};
        return std::nullopt;
    }
    void subscriptionChanged(const Uuid&, const Uuid& characteristic, bool subscribed) override {
        std::lock_guard lock(mutex_);
        subscriptions.push_back({characteristic, subscribed});
    }
    // Call it before the device goes on the air, so that discovery finds the shorter table from
    // the start. It edits the first service only, and a UUID that is not there leaves the table as
    // it was.
    void dropCharacteristic(const Uuid& uuid) {
        std::lock_guard lock(mutex_);
        auto& list = table_[0].characteristics;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.uuid == uuid; }),
                   list.end());
    }

    struct Write {
        Uuid characteristic;
        Bytes value;
        bool withResponse;
    };
    // Tests set this before the connection attempt it is meant for, and change it only once the
    // previous attempt has been reported.
    ConnectDecision decision;
    // Public so that a test can hold it while reading the vectors below, since requests arrive on
    // whatever thread the backend uses. It is mutable because gattTable is const and still has to
    // lock.
    mutable std::mutex mutex_;
    std::vector<Write> writes;
    std::vector<bool> connections;
    std::vector<std::pair<Uuid, bool>> subscriptions;

  private:
    const Uuid id_ = Uuid::random();
    const std::string name_;
    const std::optional<std::vector<Uuid>> advertised_;
    std::vector<GattService> table_;
};

// Logs every callback as a line and keeps the objects the test needs next.
class Recorder : public CentralManagerDelegate, public PeripheralDelegate {
  public:
    // The number is the state the central shows during the callback, not an argument. In the lines
    // it reads 5 for powered on, 4 for powered off, 2 for unsupported and 1 for resetting.
    void centralManagerDidUpdateState(CentralManager& central) override {
        add("state " + std::to_string(static_cast<int>(central.state())));
    }
    void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(CentralManager&,
                                                                  const std::shared_ptr<Peripheral>& p,
                                                                  const AdvertisementData& data,
                                                                  int rssi) override {
        // Holds a strong reference to each reported object, repeats included. Tests connect to the
        // last entry, and the scan test counts how many distinct objects one device was given.
        discovered.push_back(p);
        lastAdvertisement = data;
        add("discover " + p->name().value_or("?") + " " + std::to_string(rssi));
    }
    void centralManagerDidConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& p) override {
        // A peripheral that was retrieved by identifier and not yet heard has no name, so its line
        // is "connect ?". Tests that skip the scan wait for exactly that text.
        add("connect " + p->name().value_or("?"));
    }
    void centralManagerDidFailToConnectPeripheralError(CentralManager&, const std::shared_ptr<Peripheral>&,
                                                       const std::optional<Error>& e) override {
        // Only the code is logged, so a refusal with CBErrorConnectionFailed reads "fail 10".
        add("fail " + (e ? std::to_string(e->code) : std::string("none")));
    }
    void centralManagerDidDisconnectPeripheralError(CentralManager&, const std::shared_ptr<Peripheral>&,
                                                    const std::optional<Error>& e) override {
        // The domain is part of the line, which separates a lost link, "disconnect CBErrorDomain
        // 7", from a cancellation by the client, "disconnect none".
        add("disconnect " + (e ? e->domain + " " + std::to_string(e->code) : std::string("none")));
    }
    void peripheralDidDiscoverServices(Peripheral& p, const std::optional<Error>&) override {
        add("services " + std::to_string(p.services().size()));
    }
    void peripheralDidDiscoverCharacteristicsForServiceError(Peripheral&, const std::shared_ptr<Service>& s,
                                                             const std::optional<Error>&) override {
        std::string line = "characteristics";
        // Characteristics are listed in the order the service holds them, so a check for
        // "characteristics FFA1 FFA2 FFA3" pins the order of discovery as well as the set.
        for (const auto& c : s->characteristics()) line += " " + c->uuid().UUIDString();
        add(line);
    }
    void peripheralDidUpdateValueForCharacteristicError(Peripheral&, const std::shared_ptr<Characteristic>& c,
                                                        const std::optional<Error>& e) override {
        // The value is read from the characteristic while the callback runs. Two notifications in
        // quick succession give two different lines only if each callback finds its own value in
        // place.
        add("value " + c->uuid().UUIDString() + " " + (e ? "error" : stringOf(c->value().value_or(Bytes{}))));
    }
    void peripheralDidWriteValueForCharacteristicError(Peripheral&, const std::shared_ptr<Characteristic>& c,
                                                       const std::optional<Error>& e) override {
        add("wrote " + c->uuid().UUIDString() + " " + (e ? std::to_string(e->code) : std::string("ok")));
    }
    void peripheralDidUpdateNotificationStateForCharacteristicError(Peripheral&,
                                                                    const std::shared_ptr<Characteristic>& c,
                                                                    const std::optional<Error>& e) override {
        // Without an error the line tells the state the characteristic shows at that moment, so
        // "on" proves that isNotifying was already updated when the delegate was called.
        add("notifying " + c->uuid().UUIDString() + " " +
            (e ? std::to_string(e->code) : std::string(c->isNotifying() ? "on" : "off")));
    }
    void peripheralDidReadRSSIError(Peripheral&, int rssi, const std::optional<Error>&) override {
        add("rssi " + std::to_string(rssi));
    }

    // Each callback of this class logs through here. On a queue other than the expected one the
    // line gets a suffix, so an exact match with saw fails and the queue test can search for the
    // mark. Nothing is locked: read the lines on the queue that delivers the callbacks, or after
    // that queue has stopped.
    void add(std::string line) {
        if (expectedQueue && !expectedQueue->isCurrent()) line += " (wrong queue)";
        lines.push_back(std::move(line));
    }
    // Matches whole lines and remembers for as long as the lines do. A test that waits for a line
    // a second time has to clear the list first, or the old entry satisfies the wait at once.
    bool saw(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // While this is null, callbacks are accepted on whatever queue they come.
    std::shared_ptr<SerialQueue> expectedQueue;
    std::vector<std::string> lines;
    std::vector<std::shared_ptr<Peripheral>> discovered;
    AdvertisementData lastAdvertisement;
};

// What a test does to the air from outside, for one backend: devices appear, advertise, answer and
// leave, and the radio powers off. Every test below runs once per backend that can run here.
class RadioHooks {
  public:
    virtual ~RadioHooks() = default;
    // Runs before and after each test, so it has to leave an empty air and a radio that is on,
    // whatever state the test ended in.
    virtual void reset() = 0;
    virtual std::shared_ptr<RadioBackend> makeBackend() = 0;  // for one new central
    virtual void setPower(ManagerState state) = 0;
    virtual void deviceAppears(std::shared_ptr<EmulatedPeripheral> device) = 0;
    virtual void deviceLeaves(const Uuid& device) = 0;
    virtual void deviceAdvertises(const Uuid& device) = 0;
    virtual void deviceNotifies(const Uuid& device, const Uuid& service, const Uuid& characteristic,
                                const Bytes& value) = 0;
    virtual void deviceDisconnects(const Uuid& device, std::optional<Error> error) = 0;
    // Answers from the air's side and takes the device's own identifier. What the central believes
    // is in the state of its Peripheral, and the two can differ for a while on an asynchronous
    // backend.
    virtual bool deviceIsConnected(const Uuid& device) const = 0;

    // What a central on this backend calls the device.
    virtual Uuid centralId(const Uuid& device) const { return device; }
    // Whether the backend can show the state at all (a real stack has no way to some of them).
    virtual bool canShow(ManagerState) const { return true; }
    // Waits until a scan a central asked for reaches the air.
    virtual void awaitScan() {}
    // Lets what is on its way arrive; then nothing more is coming.
    virtual void settle() { MainQueue::shared()->runPending(); }
    // Whether `done` holds: at once on a synchronous backend, which has done everything before the
    // call that caused it returned; an asynchronous one overrides this to wait (the main queue running).
    virtual bool eventually(const std::function<bool()>& done) { return done(); }
    // The error code a central hears when a connected device goes out of range.
    virtual long outOfRangeCode() const { return CBErrorConnectionTimeout; }
};

// The devices of both backends live on the simulated air.
class AirHooks : public RadioHooks {
  public:
    // These calls act on the air directly, so they take the device's own identifier and not the
    // one from centralId.
    void deviceLeaves(const Uuid& device) override { air().removePeripheral(device); }
    void deviceAdvertises(const Uuid& device) override { air().advertise(device); }
    void deviceNotifies(const Uuid& device, const Uuid& service, const Uuid& characteristic,
                        const Bytes& value) override {
        air().notify(device, service, characteristic, value);
    }
    void deviceDisconnects(const Uuid& device, std::optional<Error> error) override {
        air().disconnect(device, std::move(error));
    }
    bool deviceIsConnected(const Uuid& device) const override { return air().isConnected(device); }

  protected:
    static SimulatedRadio& air() { return SimulatedRadio::shared(); }
};

// Keeps the base class's defaults for waiting: the radio works synchronously, so a call's effects
// are there when it returns and only the delivery on the main queue is left to run.
class SimulatedRadioHooks final : public AirHooks {
  public:
    void reset() override { air().resetForTesting(); }
    std::shared_ptr<RadioBackend> makeBackend() override { return air().makeBackend(); }
    void setPower(ManagerState state) override { air().setState(state); }
    void deviceAppears(std::shared_ptr<EmulatedPeripheral> device) override {
        air().addPeripheral(std::move(device));
    }
};

// The Linux Bluetooth service's stand-in on a private bus, in front of the same simulated air: a
// central reaches the devices through D-Bus as it would through the real service.
class BluezRadioHooks final : public AirHooks {
  public:
    ~BluezRadioHooks() override { standIn_.reset(); }
    void reset() override {
        standIn_.reset();
        air().resetForTesting();
        startService();
    }
    std::shared_ptr<RadioBackend> makeBackend() override {
        BluezSettings settings;
        settings.busAddress = sim::PrivateBus::shared().address();
        return makeBluezRadio(settings);
    }
    // Off and on are the radio's switch; no adapter is Unsupported; a service gone away is Resetting.
    void setPower(ManagerState state) override {
        // Each state is produced by a different part of the setup, so going back to on or off may
        // have to rebuild what an earlier state took away. After Resetting, for example, standIn_
        // is null, and PoweredOn sets the air, starts a service and adds its adapter. The air
        // comes first so that the adapter appears with the right power state. The plain switch
        // also calls addAdapter while an adapter is present.
        switch (state) {
            case ManagerState::PoweredOn:
            case ManagerState::PoweredOff:
                air().setState(state);
                if (!standIn_) startService();
                standIn_->addAdapter();
                break;
            case ManagerState::Unsupported:
                if (standIn_) standIn_->removeAdapter();
                break;
            case ManagerState::Resetting:
                standIn_.reset();
                break;
            // Tests ask canShow first, which keeps Unauthorized away from here. Any other state
            // without a case fails the test instead of passing unnoticed.
            default:
                FAIL() << "the Bluetooth service cannot show state " << static_cast<int>(state);
        }
    }
    bool canShow(ManagerState state) const override { return state != ManagerState::Unauthorized; }
    void deviceAppears(std::shared_ptr<EmulatedPeripheral> device) override {
        // Read before the pointer is moved into the radio, since the service is told of the device
        // afterwards by this identifier.
        const Uuid id = device->identifier();
        air().addPeripheral(std::move(device));
        // Makes the service know the device without a scan, so that centralId can find its address
        // and a central can retrieve it by identifier. While the service is away there is nobody
        // to tell.
        if (standIn_) standIn_->rememberDevice(id);
    }
    Uuid centralId(const Uuid& device) const override {
        return bluezPeripheralIdentifier(standIn_->adapterAddress(), standIn_->addressOf(device));
    }
    void awaitScan() override {
        // Waits for the count of discovery starts to pass the one seen last. The first scan takes
        // it from 0 to 1 and 1 is kept, so the next scan has to bring it to 2. Without this wait
        // an advertisement could go out before the service listens, and the number of reports
        // would vary from run to run.
        EXPECT_TRUE(eventually([&] { return standIn_->discoveryStarts() > startsSeen_; }));
        startsSeen_ = standIn_->discoveryStarts();
    }
    void settle() override {
        standIn_->discoverySessions();  // what the air told the service has been signalled
        // There is no condition to wait for when the expected result is silence, so the main queue
        // simply runs for a fixed time in which a stray report could still arrive.
        MainQueue::shared()->runFor(std::chrono::milliseconds(150));
    }
    // The service reports over the bus, in its own time.
    bool eventually(const std::function<bool()>& done) override {
        // Returns as soon as the condition holds and gives up after five seconds, so the limit
        // costs time only when a test is failing.
        return MainQueue::shared()->runUntil(done, std::chrono::seconds(5));
    }
    // The service tells no reason for a lost link.
    long outOfRangeCode() const override { return CBErrorPeripheralDisconnected; }

  private:
    // The assertions here end this helper, not the test that called it. They still mark the test
    // as failed.
    void startService() {
        std::string why;
        ASSERT_TRUE(sim::PrivateBus::shared().running()) << "no private D-Bus bus";
        standIn_ = std::make_unique<sim::BluezStandIn>(
            air(), sim::BluezStandInOptions{sim::PrivateBus::shared().address()});
        startsSeen_ = 0;
        ASSERT_TRUE(standIn_->start(&why)) << why;
    }

    // Null stands for a service that is not on the bus: that is how Resetting is produced, and
    // setPower and deviceAppears check for it.
    std::unique_ptr<sim::BluezStandIn> standIn_;
    std::size_t startsSeen_ = 0;
};

// Holds a maker instead of a finished hooks object, because parameters are created when the tests
// are registered, while each test needs hooks of its own. The name ends up in the test's name, so
// it has to be unique and made of letters and digits.
struct BackendUnderTest {
    const char* name;
    std::function<std::unique_ptr<RadioHooks>()> make;
};
// GoogleTest finds this by argument-dependent lookup. Without it a failure would print the
// parameter as raw bytes.
void PrintTo(const BackendUnderTest& backend, std::ostream* out) { *out << backend.name; }

class CentralManagerTest : public ::testing::TestWithParam<BackendUnderTest> {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        radio().reset();
    }
    void TearDown() override {
        // The central lets go of its backend before the radio is emptied, so that the reset does
        // not run against a central that is still open.
        central.reset();
        radio().reset();
    }
    RadioHooks& radio() { return *hooks; }
    // Delegates without a queue of their own are called on the main queue, which runs only while a
    // test pumps it. A plain sleep here would deliver nothing.
    static bool pump(const std::function<bool()>& until) {
        return MainQueue::shared()->runUntil(until, std::chrono::seconds(5));
    }
    // The delegate is taken as a weak pointer, so the caller must keep its own reference for as
    // long as it wants callbacks. The fixture's recorder does that for the common case.
    std::shared_ptr<CentralManager> makeCentral(std::weak_ptr<CentralManagerDelegate> delegate,
                                                std::shared_ptr<Executor> queue = nullptr,
                                                const Value& options = Value::object()) {
        return CentralManager::initWithDelegateQueueOptions(std::move(delegate), std::move(queue), options,
                                                            radio().makeBackend());
    }
    void createCentral() {
        central = makeCentral(recorder, nullptr, Value{{"CBCentralManagerOptionShowPowerAlertKey", false}});
        // Waiting for the first report gives every test the same starting point: one line, "state
        // 5". Tests that count lines rely on it, like the one that expects two lines after a
        // single failed connection.
        ASSERT_TRUE(pump([&] { return recorder->saw("state 5"); }));
    }
    // Connects, discovers the reader service and its characteristics.
    std::shared_ptr<Peripheral> connectReader(const std::shared_ptr<TestPeripheral>& device) {
        // Hearing the device first gives its Peripheral a name, so the wait below looks for
        // "connect" with the real name and not with a question mark.
        central->scanForPeripheralsWithServicesOptions(std::vector<Uuid>{kService});
        EXPECT_TRUE(pump([&] { return !recorder->discovered.empty(); }));
        auto peripheral = recorder->discovered.back();
        // Stopped before connecting, so that later sightings do not mix into the lines a test goes
        // on to compare.
        central->stopScan();
        // Services, values and writes are reported to the peripheral's own delegate, not to the
        // central's, so it has to be set before the first discovery is asked for.
        peripheral->setDelegate(recorder);
        central->connectPeripheralOptions(peripheral);
        EXPECT_TRUE(pump([&] { return recorder->saw("connect " + *device->name()); }));
        // Each step needs the result of the one before: services can be discovered only on a
        // connected peripheral, and characteristics only for a service already found. The waits
        // look at the object's own lists, which stay empty until the answer has arrived.
        peripheral->discoverServices(std::vector<Uuid>{kService});
        EXPECT_TRUE(pump([&] { return !peripheral->services().empty(); }));
        peripheral->discoverCharacteristicsForService(std::nullopt, peripheral->services()[0]);
        EXPECT_TRUE(pump([&] { return !peripheral->services()[0]->characteristics().empty(); }));
        return peripheral;
    }
    // Looks in the first service only, so at least one service must have been discovered. A
    // characteristic that was not found gives null, which one test checks for.
    static std::shared_ptr<Characteristic> find(const std::shared_ptr<Peripheral>& p, const Uuid& uuid) {
        for (const auto& c : p->services()[0]->characteristics()) {
            if (c->uuid() == uuid) return c;
        }
        return nullptr;
    }

    // Made with the fixture, so every test gets new hooks for its backend before SetUp uses them.
    std::unique_ptr<RadioHooks> hooks = GetParam().make();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<CentralManager> central;
};

TEST_P(CentralManagerTest, TheStateIsReportedFirstAndFollowsThePowerSwitch) {
    // Built directly and not through createCentral, because the moment before the first report is
    // part of what is tested.
    central = makeCentral(recorder);
    EXPECT_EQ(central->state(), ManagerState::Unknown) << "known only once the report is delivered";
    ASSERT_TRUE(pump([&] { return recorder->saw("state 5"); }));
    EXPECT_EQ(central->state(), ManagerState::PoweredOn);

    radio().setPower(ManagerState::PoweredOff);
    ASSERT_TRUE(pump([&] { return recorder->saw("state 4"); }));
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    EXPECT_FALSE(central->isScanning()) << "requests while powered off are ignored";

    // The list grows by the states the backend can show, so each backend has its own. The
    // simulated radio should give 5, 4, 3, 2, 1, 5 and BlueZ, which skips Unauthorized, 5, 4, 2,
    // 1, 5. Comparing all the lines at the end also catches a state reported twice and any scan
    // result from the ignored request.
    std::vector<std::string> expected{"state 5", "state 4"};
    for (auto state : {ManagerState::Unauthorized, ManagerState::Unsupported, ManagerState::Resetting,
                       ManagerState::PoweredOn}) {
        if (!radio().canShow(state)) continue;
        radio().setPower(state);
        ASSERT_TRUE(pump([&] { return central->state() == state; }));
        expected.push_back("state " + std::to_string(static_cast<int>(state)));
    }
    EXPECT_EQ(recorder->lines, expected);
}

TEST_P(CentralManagerTest, StatesKeepTheirOrderOnAConcurrentQueue) {
    struct States : CentralManagerDelegate {
        void centralManagerDidUpdateState(CentralManager& c) override {
            // On a concurrent queue callbacks may run on several threads at once, and the test
            // thread reads meanwhile, so both sides go through the mutex.
            std::lock_guard lock(mutex);
            seen.push_back(static_cast<int>(c.state()));
        }
        std::vector<int> snapshot() {
            std::lock_guard lock(mutex);
            return seen;
        }
        std::mutex mutex;
        std::vector<int> seen;
    };
    auto states = std::make_shared<States>();
    auto pool = std::make_shared<GlobalQueue>("ble.pool", 8);
    central = makeCentral(states, pool);
    // The radio starts powered on and round 0 switches it off, so neighbouring entries always
    // differ: 5, 4, 5 and so on, 201 in all. Round 199 is odd and leaves the radio on, which the
    // last state check relies on. A swapped or merged pair of reports would break the alternation.
    std::vector<int> expected{static_cast<int>(ManagerState::PoweredOn)};
    for (int round = 0; round < 200; ++round) {
        const auto state = round % 2 ? ManagerState::PoweredOn : ManagerState::PoweredOff;
        radio().setPower(state);
        expected.push_back(static_cast<int>(state));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls with short sleeps, because these callbacks arrive on the pool and running the main
    // queue would not bring them. The deadline ends the wait, and the comparison below then shows
    // what is missing.
    while (states->snapshot().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(states->snapshot(), expected);
    EXPECT_EQ(central->state(), ManagerState::PoweredOn);
    // The central is dropped before its pool stops, so the queue outlives its user.
    central.reset();
    pool->stop();
}

TEST_P(CentralManagerTest, ScansFilterOnAdvertisedServicesAndReportRepeatsOnlyWhenAllowed) {
    auto reader = std::make_shared<TestPeripheral>("RDR10123-LE");
    // This device has kService in its GATT table and advertises only FFE0. The filter must go by
    // the advertisement, so a scan for the reader service may not report it.
    auto other = std::make_shared<TestPeripheral>("Scale", std::vector<Uuid>{Uuid::UUIDWithString("FFE0")});
    auto silent = std::make_shared<TestPeripheral>("RDR20456-LE", std::nullopt);
    for (const auto& d : {reader, other, silent}) radio().deviceAppears(d);
    createCentral();

    // Each case is one scan with its own filter and duplicate setting, and expects the lines of
    // that scan alone.
    struct Case {
        const char* what;
        std::optional<std::vector<Uuid>> filter;
        bool allowDuplicates;
        std::vector<std::string> expected;  // after two further advertisements of each device
    };
    // With duplicates allowed the reader is expected three times: once when the scan starts, since
    // the device is already advertising, and once for each of the two advertisements sent
    // afterwards. The unfiltered case also hears the device that advertises no services.
    const std::vector<Case> cases = {
        {"reader service, first sighting only",
         std::vector<Uuid>{kService},
         false,
         {"discover RDR10123-LE -58"}},
        {"reader service, every advertisement",
         std::vector<Uuid>{kService},
         true,
         {"discover RDR10123-LE -58", "discover RDR10123-LE -58", "discover RDR10123-LE -58"}},
        {"no filter",
         std::nullopt,
         false,
         {"discover RDR10123-LE -58", "discover Scale -58", "discover RDR20456-LE -58"}},
    };
    // The second and third scans expect the reader again although it was heard before, so "first
    // sighting" has to count anew with each scan.
    for (const auto& c : cases) {
        recorder->lines.clear();
        central->scanForPeripheralsWithServicesOptions(c.filter, ScanOptions{c.allowDuplicates});
        EXPECT_TRUE(central->isScanning());
        radio().awaitScan();
        for (int i = 0; i < 2; ++i) {
            for (const auto& d : {reader, other, silent}) radio().deviceAdvertises(d->identifier());
        }
        // The result is not checked here, because a timeout shows up more clearly in the
        // comparison below. Reaching the expected number is not enough either: settle gives
        // surplus reports the chance to arrive.
        pump([&] { return recorder->lines.size() >= c.expected.size(); });
        radio().settle();
        auto lines = recorder->lines;
        // Devices have random identifiers and the radio keeps them sorted by identifier, so the
        // order of first sightings changes from run to run. Only the collection of lines is
        // compared.
        std::sort(lines.begin(), lines.end());
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected) << c.what;
        central->stopScan();
        EXPECT_FALSE(central->isScanning());
    }
    radio().deviceAdvertises(reader->identifier());
    radio().settle();
    // The list still holds the last case's three lines, so a fourth would be the advertisement
    // sent after stopScan.
    EXPECT_EQ(recorder->lines.size(), 3u) << "nothing is heard after the scan stopped";

    // The same device is the same object in every report, with what it advertised.
    std::set<Peripheral*> readerObjects;
    // Over the three scans the reader was reported five times, 1 + 3 + 1, and the set must still
    // hold a single pointer.
    for (const auto& p : recorder->discovered) {
        if (p->identifier() == radio().centralId(reader->identifier())) readerObjects.insert(p.get());
    }
    EXPECT_EQ(readerObjects.size(), 1u);
    ASSERT_TRUE(recorder->lastAdvertisement.manufacturerData);
    EXPECT_EQ(*recorder->lastAdvertisement.manufacturerData, (Bytes{0x4B, 0x01}));
    // The last report may come from any of the three devices, so the name is compared with the
    // last discovered object and not with a fixed text.
    EXPECT_EQ(recorder->lastAdvertisement.toValue()["kCBAdvDataLocalName"],
              *recorder->discovered.back()->name());
}

TEST_P(CentralManagerTest, AConnectionFailsOrHangsAsTheDeviceDecidesAndCancellingEndsIt) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    radio().deviceAppears(device);
    createCentral();
    // Obtained by identifier without a scan, which keeps "discover" lines out of the counts below.
    // The call at(0) throws if the central does not know the device.
    auto peripheral =
        central->retrievePeripheralsWithIdentifiers({radio().centralId(device->identifier())}).at(0);

    device->decision = {ConnectDecision::Answer::Refuse, Error(CBErrorDomain, CBErrorConnectionFailed, "no")};
    central->connectPeripheralOptions(peripheral);
    ASSERT_TRUE(pump([&] { return recorder->saw("fail 10"); }));
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);

    device->decision = {ConnectDecision::Answer::Ignore, std::nullopt};
    central->connectPeripheralOptions(peripheral);
    EXPECT_EQ(peripheral->state(), PeripheralState::Connecting);
    radio().settle();
    // The two lines are "state 5" from createCentral and "fail 10" from the refused attempt. The
    // hanging attempt may add nothing.
    EXPECT_EQ(recorder->lines.size(), 2u) << "a hanging connection reports nothing";

    central->cancelPeripheralConnection(peripheral);
    // Cancelling a connection that was still pending is reported as a disconnection without an
    // error, not as a failure to connect.
    ASSERT_TRUE(pump([&] { return recorder->saw("disconnect none"); }));
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
    EXPECT_TRUE(device->connections.empty()) << "the device never saw a connection";
}

TEST_P(CentralManagerTest, GattTrafficFlowsBothWaysWithAndWithoutResponse) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    radio().deviceAppears(device);
    createCentral();
    auto peripheral = connectReader(device);
    EXPECT_EQ(peripheral->state(), PeripheralState::Connected);
    EXPECT_TRUE(recorder->saw("characteristics FFA1 FFA2 FFA3"));
    EXPECT_TRUE(radio().deviceIsConnected(device->identifier()));
    // Compares pointers: the central must hand back the very object the test connected, not
    // another one for the same device.
    EXPECT_EQ(central->retrieveConnectedPeripheralsWithServices({kService}), std::vector{peripheral});

    auto receive = find(peripheral, kReceive);
    peripheral->setNotifyValueForCharacteristic(true, receive);
    // The radio passes notifications only to subscribed centrals, so the device may not send
    // before the subscription is confirmed.
    ASSERT_TRUE(pump([&] { return recorder->saw("notifying FFA1 on"); }));
    // Each report reads the value it carries, even when the next one is already on its way.
    radio().deviceNotifies(device->identifier(), kService, kReceive, bytesOf("first"));
    radio().deviceNotifies(device->identifier(), kService, kReceive, bytesOf("second"));
    radio().deviceNotifies(device->identifier(), kService, kSend, bytesOf("not subscribed"));
    ASSERT_TRUE(pump([&] { return recorder->saw("value FFA1 second"); }));
    const auto firstAt = std::find(recorder->lines.begin(), recorder->lines.end(), "value FFA1 first");
    ASSERT_NE(firstAt, recorder->lines.end());
    // Neighbouring entries show that both values were delivered, in order, with no line between
    // them.
    EXPECT_EQ(*(firstAt + 1), "value FFA1 second");

    peripheral->writeValueForCharacteristicType(bytesOf("0123456789abcdef01"), find(peripheral, kSend),
                                                CharacteristicWriteType::WithResponse);
    peripheral->writeValueForCharacteristicType(bytesOf("quick"), find(peripheral, kSendNoResponse),
                                                CharacteristicWriteType::WithoutResponse);
    peripheral->readRSSI();
    // The acknowledgement, the signal strength and the second write finish independently, so all
    // three are awaited together. The write without response has no callback and is looked up in
    // the device's own list, under its mutex.
    ASSERT_TRUE(pump([&] {
        std::lock_guard lock(device->mutex_);
        return recorder->saw("wrote FFA2 ok") && recorder->saw("rssi -58") && device->writes.size() == 2;
    }));
    EXPECT_EQ(peripheral->RSSI(), -58);
    EXPECT_FALSE(recorder->saw("wrote FFA3 ok")) << "writes without response are not acknowledged";
    ASSERT_EQ(device->writes.size(), 2u);
    EXPECT_EQ(stringOf(device->writes[0].value), "0123456789abcdef01");
    EXPECT_TRUE(device->writes[0].withResponse);
    // Writes reach the device in the order they were asked for, so the second entry is the one
    // without response.
    EXPECT_EQ(device->writes[1].characteristic, kSendNoResponse);
    EXPECT_FALSE(device->writes[1].withResponse);
    EXPECT_EQ(device->subscriptions, (std::vector<std::pair<Uuid, bool>>{{kReceive, true}}));
}

TEST_P(CentralManagerTest, MissingOrUnsuitableCharacteristicsAreRefusedTheWayThePlatformDoes) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    // Removed before the device appears, so the central discovers a service that lacked FFA1 from
    // the beginning.
    device->dropCharacteristic(kReceive);
    radio().deviceAppears(device);
    createCentral();
    auto peripheral = connectReader(device);
    EXPECT_TRUE(recorder->saw("characteristics FFA2 FFA3"));
    EXPECT_FALSE(find(peripheral, kReceive));

    auto send = find(peripheral, kSend);
    auto sendNoResponse = find(peripheral, kSendNoResponse);
    // Each of the following requests breaks one rule. FFA2 cannot notify, which gives the ATT code
    // 6, and FFA3 does not take writes with response, which gives 3. The two unsuitable writes
    // without response have no callback to carry an error and are simply dropped.
    peripheral->setNotifyValueForCharacteristic(true, send);
    peripheral->writeValueForCharacteristicType(bytesOf("x"), sendNoResponse,
                                                CharacteristicWriteType::WithResponse);
    // One byte over the 512 that a write with response may carry, so it is refused with the ATT
    // code 13, an invalid length.
    peripheral->writeValueForCharacteristicType(Bytes(513, 0x20), send,
                                                CharacteristicWriteType::WithResponse);
    peripheral->writeValueForCharacteristicType(bytesOf("y"), send, CharacteristicWriteType::WithoutResponse);
    // One byte over the limit of 182 that the end of this test confirms. The property is right
    // here, so only the length can be the reason this write does not reach the device.
    peripheral->writeValueForCharacteristicType(Bytes(183, 0x20), sendNoResponse,
                                                CharacteristicWriteType::WithoutResponse);
    // Asked last on purpose. Once its error has been heard, the refusals asked for earlier must
    // have been reported too, and the checks below read them without waiting.
    peripheral->readValueForCharacteristic(send);
    ASSERT_TRUE(pump([&] { return recorder->saw("value FFA2 error"); }));
    EXPECT_TRUE(recorder->saw("notifying FFA2 6"));
    EXPECT_TRUE(recorder->saw("wrote FFA3 3"));
    EXPECT_TRUE(recorder->saw("wrote FFA2 13"));
    EXPECT_TRUE(device->writes.empty()) << "nothing unsuitable reached the device";
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CharacteristicWriteType::WithoutResponse), 182u);
}

TEST_P(CentralManagerTest, ADeviceDisconnectIsReportedWithAnErrorButPowerLossOnlyByTheState) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    radio().deviceAppears(device);
    createCentral();
    auto peripheral = connectReader(device);

    // Without an error of its own the end reads as a plain disconnect, code 7 in CBErrorDomain.
    radio().deviceDisconnects(device->identifier(), std::nullopt);
    ASSERT_TRUE(pump([&] { return recorder->saw("disconnect CBErrorDomain 7"); }));
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
    // Discovered services belong to one connection. After a reconnect they have to be discovered
    // again, and objects kept from before are stale.
    EXPECT_TRUE(peripheral->services().empty());
    EXPECT_FALSE(radio().deviceIsConnected(device->identifier()));

    // The first connection left the same "connect RDR10123-LE" line, which would end the wait
    // below before the reconnection happened.
    recorder->lines.clear();
    central->connectPeripheralOptions(peripheral);
    ASSERT_TRUE(pump([&] { return recorder->saw("connect RDR10123-LE"); }));
    // Leaves a scan running next to the connection, so that the power loss has both to end.
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    radio().setPower(ManagerState::PoweredOff);
    ASSERT_TRUE(pump([&] { return recorder->saw("state 4"); }));
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
    EXPECT_FALSE(central->isScanning());
    // The prefix test catches a disconnection with any error or none. Power loss shows only as
    // "state 4", and the client has to take the links as gone from that.
    EXPECT_EQ(std::count_if(recorder->lines.begin(), recorder->lines.end(),
                            [](const std::string& l) { return l.rfind("disconnect", 0) == 0; }),
              0);
    std::lock_guard lock(device->mutex_);
    // The device itself does hear of the second end, although the central's delegate was told of
    // no disconnection.
    EXPECT_EQ(device->connections, (std::vector<bool>{true, false, true, false}));
}

TEST_P(CentralManagerTest, CallbacksRunOnTheQueueTheClientNamed) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    radio().deviceAppears(device);
    auto queue = std::make_shared<SerialQueue>("ble.callbacks");
    // The callbacks run on a serial queue of their own, so the test thread can block on a
    // semaphore and has no need to run the main queue.
    Semaphore discovered;
    struct Signalling : Recorder {
        Semaphore* done = nullptr;
        void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(CentralManager& c,
                                                                      const std::shared_ptr<Peripheral>& p,
                                                                      const AdvertisementData& d,
                                                                      int rssi) override {
            // The line is logged before the semaphore is raised, so it is there when the test
            // thread wakes.
            Recorder::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(c, p, d, rssi);
            done->signal();
        }
    };
    auto signalling = std::make_shared<Signalling>();
    signalling->done = &discovered;
    signalling->expectedQueue = queue;
    central = makeCentral(signalling, queue);
    // Asked for without waiting for the first state report. The discovery awaited below has to
    // come all the same.
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    ASSERT_TRUE(discovered.waitFor(std::chrono::seconds(5)));
    // Dropping the central and then stopping the queue ends the callbacks before the lines are
    // read on this thread. Recorder has no lock, so this order matters.
    central.reset();
    queue->stop();
    for (const auto& line : signalling->lines) EXPECT_EQ(line.find("wrong queue"), std::string::npos) << line;
    EXPECT_FALSE(signalling->lines.empty());
}

TEST_P(CentralManagerTest, ADeviceOutOfRangeDropsItsConnectionAndAPendingConnectWaitsForItsReturn) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    radio().deviceAppears(device);
    createCentral();
    auto peripheral = connectReader(device);

    radio().deviceLeaves(device->identifier());
    // The code depends on the backend: the simulated radio reports a connection timeout, while the
    // Bluetooth service gives no reason and the end reads as a plain disconnect.
    const std::string lost = "disconnect CBErrorDomain " + std::to_string(radio().outOfRangeCode());
    ASSERT_TRUE(pump([&] { return recorder->saw(lost); }));
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);

    recorder->lines.clear();
    // Connecting to a device that is away is not an error. The request stays open without a time
    // limit, and the next appearance of the same identifier completes it.
    central->connectPeripheralOptions(peripheral);
    EXPECT_EQ(peripheral->state(), PeripheralState::Connecting);
    radio().settle();
    EXPECT_TRUE(recorder->lines.empty()) << "nothing to connect to while the device is away";
    radio().deviceAppears(device);
    ASSERT_TRUE(pump([&] { return recorder->saw("connect RDR10123-LE"); }));
    EXPECT_EQ(peripheral->state(), PeripheralState::Connected);
    std::lock_guard lock(device->mutex_);
    // The waiting request shows up only once, as the final true. The device hears nothing of the
    // time in which it was merely being waited for.
    EXPECT_EQ(device->connections, (std::vector<bool>{true, false, true}));
}

TEST_P(CentralManagerTest, ADeviceHeldByTwoCentralsStaysConnectedUntilTheLastOneGoes) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    radio().deviceAppears(device);
    createCentral();
    auto otherRecorder = std::make_shared<Recorder>();
    auto other = makeCentral(otherRecorder);
    ASSERT_TRUE(pump([&] { return otherRecorder->saw("state 5"); }));
    const Uuid id = radio().centralId(device->identifier());
    auto mine = central->retrievePeripheralsWithIdentifiers({id}).at(0);
    auto theirs = other->retrievePeripheralsWithIdentifiers({id}).at(0);
    EXPECT_NE(mine, theirs) << "each central has its own object for the device";
    central->connectPeripheralOptions(mine);
    other->connectPeripheralOptions(theirs);
    // Neither central has scanned, so neither object has a name and both lines end in a question
    // mark.
    ASSERT_TRUE(pump([&] { return recorder->saw("connect ?") && otherRecorder->saw("connect ?"); }));

    // Ends one of the two links. After settling, the device must still be connected through the
    // other central.
    central.reset();
    radio().settle();
    EXPECT_TRUE(radio().deviceIsConnected(device->identifier()));
    other.reset();
    EXPECT_TRUE(radio().eventually([&] { return !radio().deviceIsConnected(device->identifier()); }));
    // Waited for separately, because the air can show the link as down a moment before the device
    // is told.
    EXPECT_TRUE(radio().eventually([&] {
        std::lock_guard lock(device->mutex_);
        return device->connections.size() >= 2;
    }));
    std::lock_guard lock(device->mutex_);
    EXPECT_EQ(device->connections, (std::vector<bool>{true, false})) << "told once of each end";
}

TEST_P(CentralManagerTest, ACentralMayGoAwayWhileTheRadioIsTalkingToIt) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    radio().deviceAppears(device);
    struct Counting : Recorder {
        std::atomic<int> values{0};
        // Counts and does not call the base class, so the flood of notifications does not pile up
        // as lines.
        void peripheralDidUpdateValueForCharacteristicError(Peripheral&,
                                                            const std::shared_ptr<Characteristic>&,
                                                            const std::optional<Error>&) override {
            ++values;
        }
    };
    auto counting = std::make_shared<Counting>();
    createCentral();
    auto peripheral = connectReader(device);
    // Changed only after connectReader, which needs the recorder to hear the connection and the
    // discovery.
    peripheral->setDelegate(counting);
    peripheral->setNotifyValueForCharacteristic(true, find(peripheral, kReceive));
    // Waits on the device's side: once it has seen the subscription, the talker's notifications
    // are sure to have a receiver.
    ASSERT_TRUE(pump([&] {
        std::lock_guard lock(device->mutex_);
        return device->subscriptions.size() == 1;
    }));
    MainQueue::shared()->runPending();

    std::atomic<bool> stop{false};
    std::thread talker([&] {
        // The number is only an upper bound, and the flag normally ends the loop long before. The
        // byte sent wraps round after 255, which does not matter because values are counted and
        // not compared.
        for (int i = 0; i < 20000 && !stop; ++i)
            radio().deviceNotifies(device->identifier(), kService, kReceive,
                                   Bytes{static_cast<std::uint8_t>(i)});
    });
    // Ten values received prove that traffic is flowing, so that the central is dropped in the
    // middle of it and not before it began.
    ASSERT_TRUE(pump([&] { return counting->values.load() >= 10; }));
    central.reset();  // from this thread, while the talker's notifications are on their way
    peripheral.reset();
    stop = true;
    // The thread uses the device and the flag by reference, so it has to end before they go out of
    // scope.
    talker.join();
    EXPECT_TRUE(radio().eventually([&] { return !radio().deviceIsConnected(device->identifier()); }));
    // The radio tells the device of the end after it marks the link down.
    EXPECT_TRUE(radio().eventually([&] {
        std::lock_guard lock(device->mutex_);
        return device->connections.size() >= 2;
    }));
    std::lock_guard lock(device->mutex_);
    EXPECT_EQ(device->connections, (std::vector<bool>{true, false}));
}

// Every TEST_P above runs for each entry, under names that end in /Simulated or /Bluez. A further
// backend joins the whole suite by an entry here and hooks of its own.
INSTANTIATE_TEST_SUITE_P(
    Backends, CentralManagerTest,
    ::testing::Values(BackendUnderTest{"Simulated", [] { return std::make_unique<SimulatedRadioHooks>(); }},
                      BackendUnderTest{"Bluez", [] { return std::make_unique<BluezRadioHooks>(); }}),
    [](const ::testing::TestParamInfo<BackendUnderTest>& backend) { return backend.param.name; });

// The factory and its setting: what a central manager made without a backend gets.
class RadioBackendChoiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        SimulatedRadio::shared().resetForTesting();
    }
    void TearDown() override {
        // The setting holds for the whole process. The last case leaves an unknown name, and a
        // later central made without a backend would get no radio from it.
        setRadioBackendName(kRadioBackendSimulated);
        SimulatedRadio::shared().resetForTesting();
    }
};

TEST_F(RadioBackendChoiceTest, TheSettingChoosesTheBackendOfNewCentralsAndAnUnknownOneMeansNoRadio) {
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    SimulatedRadio::shared().addPeripheral(device);
    // The maker stays registered after this test, so it shares ownership of the counter and does
    // not refer to a local variable.
    auto made = std::make_shared<std::atomic<int>>(0);
    registerRadioBackend("counted", [made] {
        ++*made;
        return SimulatedRadio::shared().makeBackend();
    });
    struct Case {
        const char* what;
        std::string setting;
        ManagerState state;
        bool error;
        int madeAfter;  // backends the registered maker made so far
    };
    // The registered maker's count goes from 0 to 2 in its case, because the loop makes one
    // backend directly and one through the central. It stays at 2 for the unknown name, which must
    // not fall back on a maker used earlier.
    const Case cases[] = {
        {"the default", kRadioBackendSimulated, ManagerState::PoweredOn, false, 0},
        {"no radio", kRadioBackendNone, ManagerState::Unsupported, false, 0},
        {"a backend the host registered", "counted", ManagerState::PoweredOn, false, 2},
        {"an unknown name", "no-such-radio", ManagerState::Unsupported, true, 2},
    };
    EXPECT_EQ(radioBackendName(), kRadioBackendSimulated);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setRadioBackendName(c.setting);
        EXPECT_EQ(radioBackendName(), c.setting);
        std::optional<Error> error;
        // A backend is returned for an unknown name too. The error tells the caller about the
        // name, while the backend reports itself as unsupported, so a central always has something
        // to talk to.
        EXPECT_TRUE(makeRadioBackend(&error));
        EXPECT_EQ(error.has_value(), c.error);

        auto recorder = std::make_shared<Recorder>();
        auto central = CentralManager::initWithDelegateQueueOptions(recorder, nullptr);
        ASSERT_TRUE(
            MainQueue::shared()->runUntil([&] { return !recorder->lines.empty(); }, std::chrono::seconds(5)));
        EXPECT_EQ(central->state(), c.state);
        const bool powered = c.state == ManagerState::PoweredOn;
        // A radio that cannot be used says why; one that can, nothing.
        EXPECT_EQ(central->backend()->unavailableReason().has_value(), !powered);
        central->scanForPeripheralsWithServicesOptions(std::nullopt);
        EXPECT_EQ(central->isScanning(), powered);
        // Made by hand, because a central without a radio has no device to retrieve. It carries no
        // name, hence the "connect ?" below, even though the scan hears the device's name.
        auto peripheral = std::make_shared<Peripheral>(central, device->identifier());
        central->connectPeripheralOptions(peripheral);
        if (powered) {
            ASSERT_TRUE(MainQueue::shared()->runUntil([&] { return recorder->saw("connect ?"); },
                                                      std::chrono::seconds(5)));
        } else {
            // With no radio there is no line to wait for, so whatever is already queued is run and
            // the checks then look for its absence.
            MainQueue::shared()->runPending();
        }
        EXPECT_EQ(recorder->saw("discover RDR10123-LE -58"), powered) << "the simulated device is heard";
        EXPECT_EQ(peripheral->state(), powered ? PeripheralState::Connected : PeripheralState::Disconnected);
        EXPECT_EQ(made->load(), c.madeAfter);
    }
}

// The ways the Linux Bluetooth service fails a central, each reported as the platform would.
class BluezFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        SimulatedRadio::shared().resetForTesting();
        ASSERT_TRUE(sim::PrivateBus::shared().running());
    }
    void TearDown() override {
        // Taken down from the client inwards: first the central, then the service it talks to,
        // then the air the service is built on.
        central.reset();
        standIn.reset();
        SimulatedRadio::shared().resetForTesting();
    }
    // Not started by SetUp, because several tests need a bus without a service, or a radio already
    // switched off when the service comes up.
    void startService(bool withAdapter = true) {
        sim::BluezStandInOptions options{sim::PrivateBus::shared().address()};
        options.withAdapter = withAdapter;
        standIn = std::make_unique<sim::BluezStandIn>(SimulatedRadio::shared(), options);
        std::string why;
        ASSERT_TRUE(standIn->start(&why)) << why;
    }
    void openCentral(const std::string& busAddress = sim::PrivateBus::shared().address()) {
        BluezSettings settings;
        settings.busAddress = busAddress;
        central = CentralManager::initWithDelegateQueueOptions(recorder, nullptr, Value::object(),
                                                               makeBluezRadio(settings));
        // Waits for a first report of whatever state, since many tests expect "state 2" or "state
        // 4" here and check the line themselves.
        ASSERT_TRUE(pump([&] { return !recorder->lines.empty(); }));
    }
    static bool pump(const std::function<bool()>& until) {
        return MainQueue::shared()->runUntil(until, std::chrono::seconds(5));
    }
    std::shared_ptr<Peripheral> connectReader(const std::shared_ptr<TestPeripheral>& device) {
        SimulatedRadio::shared().addPeripheral(device);
        // Lets the service announce the device without a scan. The central then finds it under the
        // identifier derived from the two addresses.
        standIn->rememberDevice(device->identifier());
        const Uuid id =
            bluezPeripheralIdentifier(standIn->adapterAddress(), standIn->addressOf(device->identifier()));
        std::vector<std::shared_ptr<Peripheral>> found;
        // The service's news of the device reaches the central in its own time.
        EXPECT_TRUE(
            pump([&] { return !(found = central->retrievePeripheralsWithIdentifiers({id})).empty(); }));
        // Lets the caller stop at its own assertion instead of going on with an empty list.
        if (found.empty()) return nullptr;
        auto peripheral = found.front();
        peripheral->setDelegate(recorder);
        central->connectPeripheralOptions(peripheral);
        EXPECT_TRUE(pump([&] { return recorder->saw("connect ?"); })) << "known, never heard: no name yet";
        peripheral->discoverServices(std::nullopt);
        EXPECT_TRUE(pump([&] { return !peripheral->services().empty(); }));
        peripheral->discoverCharacteristicsForService(std::nullopt, peripheral->services()[0]);
        EXPECT_TRUE(pump([&] { return !peripheral->services()[0]->characteristics().empty(); }));
        return peripheral;
    }

    std::unique_ptr<sim::BluezStandIn> standIn;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<CentralManager> central;
};

TEST_F(BluezFailureTest, WithoutABusAServiceOrAnAdapterTheRadioIsUnsupported) {
    struct Case {
        const char* what;
        bool service;
        bool adapter;
        std::string bus;  // empty: the private bus
        const char* why;  // what the backend's reason says besides the bus's address
    };
    const Case cases[] = {
        {"a bus that cannot be reached", false, false, "unix:path=/nonexistent/vendamo-no-bus",
         "cannot be reached"},
        {"no Bluetooth service on the bus", false, false, "", "org.bluez on the D-Bus bus at"},
        {"a service with no adapter", true, false, "", "has no adapter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each case, because openCentral returns at the first line and an old
        // one would satisfy it.
        recorder = std::make_shared<Recorder>();
        if (c.service) startService(c.adapter);
        const std::string bus = c.bus.empty() ? sim::PrivateBus::shared().address() : c.bus;
        openCentral(bus);
        EXPECT_EQ(recorder->lines, std::vector<std::string>{"state 2"});
        const auto reason = central->backend()->unavailableReason();
        ASSERT_TRUE(reason.has_value());
        // The reason has to name the bus as well as the trouble, so that someone with several
        // buses can tell which one was tried.
        EXPECT_NE(reason->localizedDescription.find(bus), std::string::npos) << reason->localizedDescription;
        EXPECT_NE(reason->localizedDescription.find(c.why), std::string::npos)
            << reason->localizedDescription;
        central->scanForPeripheralsWithServicesOptions(std::nullopt);
        EXPECT_FALSE(central->isScanning());
        central.reset();
        standIn.reset();
    }
}

// A bus or service that cannot be used is one line in the log however many centrals meet it, until a
// central finds the service's adapter there: the trouble coming back after that is logged again.
TEST_F(BluezFailureTest, TroubleWithABusIsLoggedOnceUntilTheBusServesAgain) {
    LogCapture log;
    const auto linesWith = [&](const std::string& text) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const auto openAndClose = [&](const std::string& bus) {
        recorder = std::make_shared<Recorder>();
        openCentral(bus);
        EXPECT_EQ(recorder->lines, std::vector<std::string>{"state 2"});
        central.reset();
    };
    // A central that finds an adapter makes the next trouble with this bus worth logging again.
    // The service is removed afterwards, so the trouble can come back.
    const auto serveOnce = [&] {
        startService();
        recorder = std::make_shared<Recorder>();
        openCentral();
        EXPECT_EQ(recorder->lines, std::vector<std::string>{"state 5"});
        central.reset();
        standIn.reset();
    };

    // Not the path the previous test uses: what was logged is remembered for the process, and a
    // bus already complained about would not be logged here.
    const std::string nowhere = "unix:path=/nonexistent/vendamo-logged-once";
    openAndClose(nowhere);
    openAndClose(nowhere);
    EXPECT_EQ(linesWith(nowhere + " cannot be reached"), 1) << log.joined();

    const std::string noService =
        "on the D-Bus bus at " + sim::PrivateBus::shared().address() + " is not running";
    // Earlier tests may have met the private bus without a service and used up its one line.
    // Serving once first makes the count start afresh: two failures give one line, and a failure
    // after the next service brings it to two.
    serveOnce();
    openAndClose(sim::PrivateBus::shared().address());
    openAndClose(sim::PrivateBus::shared().address());
    EXPECT_EQ(linesWith(noService), 1) << log.joined();
    serveOnce();
    openAndClose(sim::PrivateBus::shared().address());
    EXPECT_EQ(linesWith(noService), 2) << "it served in between: " << log.joined();
}

// Picked by name, the backend comes from its own module beside libvplatform, loaded then, and speaks
// to the service as one made directly does.
TEST_F(BluezFailureTest, PickedByNameItIsLoadedFromItsModule) {
    startService();
    BluezSettings settings;
    settings.busAddress = sim::PrivateBus::shared().address();
    // A backend made by name takes its settings from this process-wide place. They are put back as
    // soon as the backend exists, so that later ones do not pick up the private bus.
    setBluezSettings(settings);
    std::optional<Error> error;
    auto backend = makeRadioBackend(kRadioBackendBluez, &error);
    setBluezSettings({});
    EXPECT_FALSE(error.has_value());
    central = CentralManager::initWithDelegateQueueOptions(recorder, nullptr, Value::object(), backend);
    ASSERT_TRUE(pump([&] { return !recorder->lines.empty(); }));
    EXPECT_EQ(recorder->lines, std::vector<std::string>{"state 5"});
    EXPECT_FALSE(backend->unavailableReason().has_value());
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    EXPECT_TRUE(central->isScanning());
    EXPECT_TRUE(pump([&] { return standIn->discoveryStarts() == 1u; }))
        << "the service was asked to discover";
}

TEST_F(BluezFailureTest, AnAdapterPoweredOffRefusesScansAndConnectionsUntilItIsOn) {
    // Set before the service starts, so that the first state the central hears is "off" and not a
    // change from "on".
    SimulatedRadio::shared().setState(ManagerState::PoweredOff);
    startService();
    openCentral();
    EXPECT_EQ(recorder->lines, std::vector<std::string>{"state 4"});
    EXPECT_FALSE(central->backend()->unavailableReason().has_value()) << "switched off, not unreachable";
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    SimulatedRadio::shared().addPeripheral(device);
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    EXPECT_FALSE(central->isScanning());
    // A random identifier is enough, because the request must be refused before anyone looks for
    // the device.
    auto peripheral = std::make_shared<Peripheral>(central, Uuid::random());
    central->connectPeripheralOptions(peripheral);
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
    EXPECT_EQ(standIn->discoveryStarts(), 0u) << "nothing was asked of the service";

    SimulatedRadio::shared().setState(ManagerState::PoweredOn);
    ASSERT_TRUE(pump([&] { return recorder->saw("state 5"); }));
    // The scan refused earlier is not kept for later, so the client has to ask again once the
    // power is back.
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    EXPECT_TRUE(central->isScanning());
    ASSERT_TRUE(pump([&] { return recorder->saw("discover RDR10123-LE -58"); }));
}

TEST_F(BluezFailureTest, ADeviceGoneInTheMiddleOfAWriteIsADisconnectionAndTheWriteIsNeverAnswered) {
    // The device leaves range while it takes the write, before it answers.
    class Vanishing : public TestPeripheral {
      public:
        using TestPeripheral::TestPeripheral;
        std::optional<Error> writeRequested(const Uuid& service, const Uuid& characteristic,
                                            const Bytes& value, bool withResponse) override {
            // Recorded first, so the test can show that the payload did arrive. The base class has
            // released its mutex when it returns, which matters because the radio may call this
            // device's getters during the removal.
            TestPeripheral::writeRequested(service, characteristic, value, withResponse);
            SimulatedRadio::shared().removePeripheral(identifier());
            // Accepts the write, so without the loss of the link the central would have logged
            // "wrote FFA2 ok".
            return std::nullopt;
        }
    };
    startService();
    openCentral();
    auto device = std::make_shared<Vanishing>("RDR10123-LE");
    auto peripheral = connectReader(device);
    ASSERT_TRUE(peripheral);
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CharacteristicWriteType::WithoutResponse), 182u)
        << "the characteristics' MTU less the attribute header";
    std::shared_ptr<Characteristic> send;
    for (const auto& c : peripheral->services()[0]->characteristics())
        if (c->uuid() == kSend) send = c;
    ASSERT_TRUE(send);
    peripheral->writeValueForCharacteristicType(bytesOf("payload"), send,
                                                CharacteristicWriteType::WithResponse);
    ASSERT_TRUE(pump([&] { return recorder->saw("disconnect CBErrorDomain 7"); }));
    // Gives a late answer to the write time to arrive, since the check below is for a line that
    // must not exist.
    MainQueue::shared()->runFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::any_of(recorder->lines.begin(), recorder->lines.end(), [](const std::string& l) {
        return l.rfind("wrote", 0) == 0;
    })) << "a request whose connection was lost is dropped";
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
    std::lock_guard lock(device->mutex_);
    ASSERT_EQ(device->writes.size(), 1u);
    EXPECT_EQ(stringOf(device->writes[0].value), "payload");
}

TEST_F(BluezFailureTest, AnAdapterThatGoesAwayDropsItsLinksEndsTheScanAndLeavesNoRadio) {
    startService();
    openCentral();
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    auto peripheral = connectReader(device);
    ASSERT_TRUE(peripheral);
    central->scanForPeripheralsWithServicesOptions(std::nullopt);
    ASSERT_TRUE(pump([&] { return recorder->saw("discover RDR10123-LE -58"); }));
    recorder->lines.clear();

    standIn->removeAdapter();
    ASSERT_TRUE(pump([&] { return recorder->saw("state 2"); }));
    EXPECT_FALSE(central->isScanning());
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
    // The links end first (the service says so device by device), then the adapter itself.
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"disconnect CBErrorDomain 7", "state 2"}));
    // The link on the air is ended by the service and not by the central, so it may fall a little
    // after the central's report.
    EXPECT_TRUE(pump([&] { return !SimulatedRadio::shared().isConnected(device->identifier()); }));
    const auto gone = central->backend()->unavailableReason();
    ASSERT_TRUE(gone.has_value());
    EXPECT_NE(gone->localizedDescription.find("has no adapter"), std::string::npos);

    // Back, switched off: nothing is left of the reason its absence gave.
    SimulatedRadio::shared().setState(ManagerState::PoweredOff);
    // The adapter returns to a radio that is already off, so the central goes straight to "state
    // 4" without passing through "on".
    standIn->addAdapter();
    ASSERT_TRUE(pump([&] { return recorder->saw("state 4"); }));
    EXPECT_FALSE(central->backend()->unavailableReason().has_value());
    SimulatedRadio::shared().setState(ManagerState::PoweredOn);
    ASSERT_TRUE(pump([&] { return recorder->saw("state 5"); }));
    EXPECT_FALSE(central->backend()->unavailableReason().has_value());
    standIn.reset();  // the service exits
    ASSERT_TRUE(pump([&] { return recorder->saw("state 1"); }));
    const auto away = central->backend()->unavailableReason();
    ASSERT_TRUE(away.has_value());
    EXPECT_NE(away->localizedDescription.find("went away"), std::string::npos);
}

// A service that sends signals of another shape than the interface gives them, or properties of another
// type: each is dropped, nothing is reported from it, and the link goes on.
TEST_F(BluezFailureTest, SignalsAndPropertiesOfAnotherShapeAreDroppedAndReportNothing) {
    startService();
    openCentral();
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    auto peripheral = connectReader(device);
    ASSERT_TRUE(peripheral);
    std::shared_ptr<Characteristic> receive;
    for (const auto& c : peripheral->services()[0]->characteristics())
        if (c->uuid() == kReceive) receive = c;
    ASSERT_TRUE(receive);
    peripheral->setNotifyValueForCharacteristic(true, receive);
    ASSERT_TRUE(pump([&] { return recorder->saw("notifying FFA1 on"); }));
    recorder->lines.clear();

    const std::string adapter = "/org/bluez/hci0";
    const std::string dev = standIn->devicePath(device->identifier());
    const std::string chr = standIn->characteristicPath(device->identifier(), kReceive);
    ASSERT_FALSE(chr.empty());
    const std::string send = standIn->characteristicPath(device->identifier(), kSend);
    const std::string sendNoResponse = standIn->characteristicPath(device->identifier(), kSendNoResponse);
    ASSERT_FALSE(send.empty() || sendNoResponse.empty());
    // Paths of devices that are not on the air. If one of the broken announcements were believed,
    // a central could retrieve a device under the matching address, which is checked at the end.
    const std::string other = adapter + "/dev_C1_02_03_04_05_06";
    const std::string another = adapter + "/dev_C2_02_03_04_05_06";
    const char* const added = "InterfacesAdded";
    const char* const removed = "InterfacesRemoved";
    const char* const changed = "PropertiesChanged";
    const std::string manager = "org.freedesktop.DBus.ObjectManager";
    const std::string properties = "org.freedesktop.DBus.Properties";
    struct Case {
        const char* what;
        std::string path;
        std::string iface;
        const char* member;
        std::string parameters;
    };
    // The parameters are GVariant text. The proper shapes are (oa{sa{sv}}) for an added object,
    // (oas) for a removed one and (sa{sv}as) for changed properties. The first groups break the
    // shape of the whole message, the later ones keep it and give a property the wrong type. Most
    // would do visible harm if accepted: 'Connected' as the text 'false', read loosely, would end
    // the link and log a disconnection.
    const Case cases[] = {
        {"added: no interfaces", "/", manager, added, "(objectpath '" + dev + "',)"},
        {"added: nothing at all", "/", manager, added, "()"},
        {"added: the path as text", "/", manager, added, "('" + dev + "', @a{sa{sv}} {})"},
        {"added: interface names only", "/", manager, added,
         "(objectpath '" + dev + "', ['org.bluez.Device1'])"},
        {"added: properties without interfaces", "/", manager, added,
         "(objectpath '" + other + "', {'Connected': <true>})"},
        {"added: a device whose adapter is text", "/", manager, added,
         "(objectpath '" + other +
             "', {'org.bluez.Device1': {'Address': <'C1:02:03:04:05:06'>, 'Adapter': <'" + adapter +
             "'>, 'Name': <'Ghost'>, 'RSSI': <int16 -40>}})"},
        {"added: a device whose address is a number", "/", manager, added,
         "(objectpath '" + another +
             "', {'org.bluez.Device1': {'Address': <uint32 7>, 'Adapter': <objectpath '" + adapter + "'>}})"},
        {"removed: the path as text", "/", manager, removed, "('" + dev + "', ['org.bluez.Device1'])"},
        {"removed: no interfaces", "/", manager, removed, "(objectpath '" + dev + "',)"},
        {"removed: interfaces with properties", "/", manager, removed,
         "(objectpath '" + dev + "', {'org.bluez.Device1': @a{sv} {}})"},
        {"removed: the adapter by a text path", "/", manager, removed,
         "('" + adapter + "', ['org.bluez.Adapter1'])"},
        {"changed: nothing invalidated", dev, properties, changed,
         "('org.bluez.Device1', {'Connected': <false>})"},
        {"changed: no interface", dev, properties, changed, "({'Connected': <false>}, @as [])"},
        {"changed: the interface as a path", dev, properties, changed,
         "(objectpath '/org/bluez/Device1', {'Connected': <false>}, @as [])"},
        {"changed: values without variants", dev, properties, changed,
         "('org.bluez.Device1', {'Connected': 'no'}, @as [])"},
        {"changed: connected as text", dev, properties, changed,
         "('org.bluez.Device1', {'Connected': <'false'>}, @as [])"},
        {"changed: connected as a number", dev, properties, changed,
         "('org.bluez.Device1', {'Connected': <0>}, @as [])"},
        {"changed: powered as text", adapter, properties, changed,
         "('org.bluez.Adapter1', {'Powered': <'off'>}, @as [])"},
        {"changed: a value as text", chr, properties, changed,
         "('org.bluez.GattCharacteristic1', {'Value': <'spoof'>}, @as [])"},
        // Every characteristic of the device gets an MTU of another type: kept, they would leave it no
        // MTU of its own, and the smallest there is would bound its writes.
        {"changed: the MTU as text", chr, properties, changed,
         "('org.bluez.GattCharacteristic1', {'MTU': <'23'>}, @as [])"},
        {"changed: the MTU as a wider number", send, properties, changed,
         "('org.bluez.GattCharacteristic1', {'MTU': <uint32 23>}, @as [])"},
        {"changed: the MTU as a signed number", sendNoResponse, properties, changed,
         "('org.bluez.GattCharacteristic1', {'MTU': <int16 23>}, @as [])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(standIn->emitSignal(c.path, c.iface, c.member, c.parameters)) << c.parameters;
    }
    // The service's signals arrive in order: once this one is heard, every one above was handled.
    SimulatedRadio::shared().notify(device->identifier(), kService, kReceive, bytesOf("after"));
    ASSERT_TRUE(pump([&] { return recorder->saw("value FFA1 after"); }))
        << ::testing::PrintToString(recorder->lines);
    // One line in all: none of the signals sent in the loop produced a callback, and the
    // subscription they were aimed at still works.
    EXPECT_EQ(recorder->lines, std::vector<std::string>{"value FFA1 after"});
    EXPECT_EQ(central->state(), ManagerState::PoweredOn);
    EXPECT_EQ(peripheral->state(), PeripheralState::Connected);
    for (const char* address : {"C1:02:03:04:05:06", "C2:02:03:04:05:06"}) {
        EXPECT_TRUE(central
                        ->retrievePeripheralsWithIdentifiers(
                            {bluezPeripheralIdentifier(standIn->adapterAddress(), address)})
                        .empty())
            << "no device from a malformed announcement: " << address;
    }
    // If the mistyped MTUs had replaced the real ones, the limit would have fallen to the minimum
    // of 20.
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CharacteristicWriteType::WithoutResponse), 182u)
        << "the MTU the characteristics gave as it should be";

    // What the service then says the right way is still heard.
    SimulatedRadio::shared().disconnect(device->identifier(), std::nullopt);
    // Shows that dropping the malformed signals did not make the central deaf to a well-formed
    // change of the same property.
    ASSERT_TRUE(pump([&] { return recorder->saw("disconnect CBErrorDomain 7"); }));
}

// One packet of a write without response has to fit every connected device: the bound is the smallest
// MTU their characteristics report, less the attribute header, and follows connections and changes.
TEST_F(BluezFailureTest, AWriteWithoutResponseIsBoundedByTheSmallestMtuOfTheConnectedDevices) {
    startService();
    openCentral();
    auto wide = std::make_shared<TestPeripheral>("RDR10123-LE");
    auto narrow = std::make_shared<TestPeripheral>("RDR20456-LE");
    standIn->setMtu(narrow->identifier(), 64);
    auto first = connectReader(wide);
    ASSERT_TRUE(first);
    // Always asked of the first peripheral, although the limit takes in every connected device.
    // That is how the arrival of the second one can lower it.
    const auto bound = [&] {
        return first->maximumWriteValueLengthForType(CharacteristicWriteType::WithoutResponse);
    };
    EXPECT_EQ(bound(), 182u);

    // Both peripherals connect without a name, so the first one's "connect ?" has to go before the
    // second is awaited.
    recorder->lines.clear();
    auto second = connectReader(narrow);
    ASSERT_TRUE(second);
    // 64 less the 3 bytes of header. The first peripheral gets the same answer as the second,
    // although its own device could take more.
    EXPECT_EQ(bound(), 61u) << "the narrower device bounds every write";
    EXPECT_EQ(second->maximumWriteValueLengthForType(CharacteristicWriteType::WithoutResponse), 61u);
    EXPECT_EQ(first->maximumWriteValueLengthForType(CharacteristicWriteType::WithResponse), 512u)
        << "a write with response is not one packet";

    // Changes the MTU in the middle of a connection. 48 - 3 = 45 is now the smallest, and
    // cancelling this device brings back 61 from the other.
    standIn->setMtu(wide->identifier(), 48);
    EXPECT_TRUE(pump([&] { return bound() == 45u; })) << "a smaller MTU announced by a connected device";
    central->cancelPeripheralConnection(first);
    EXPECT_TRUE(pump([&] { return bound() == 61u; })) << "a device let go bounds nothing";
    central->cancelPeripheralConnection(second);
    // The smallest MTU of a Bluetooth LE link is 23, which leaves 20 bytes.
    EXPECT_TRUE(pump([&] { return bound() == 20u; })) << "no device: the smallest MTU there is";
}

// A client that leaves the bus without a word (a host process that ended) takes its discovery and the
// connections it made with it, as the service ends a discovery whose client has gone: the device is
// free to advertise for the next client instead of staying held by nobody.
TEST_F(BluezFailureTest, AClientThatLeavesTheBusTakesItsDiscoveryAndConnectionsWithIt) {
    startService();
    auto device = std::make_shared<TestPeripheral>("RDR10123-LE");
    SimulatedRadio::shared().addPeripheral(device);
    standIn->rememberDevice(device->identifier());
    std::string path = "/org/bluez/hci0/dev_" + standIn->addressOf(device->identifier());
    // Object paths may not contain colons, so an address such as C1:02:03:04:05:06 becomes
    // dev_C1_02_03_04_05_06.
    std::replace(path.begin(), path.end(), ':', '_');

    GError* error = nullptr;
    // A bare connection of its own, not a central, because a central would end its scan and links
    // properly when it goes. The message bus flag makes it register and get a name, whose loss is
    // what the service can notice.
    GDBusConnection* client = g_dbus_connection_new_for_address_sync(
        sim::PrivateBus::shared().address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(client) << (error ? error->message : "");
    // Asked without waiting for the answers, which come on a context nobody here runs.
    g_dbus_connection_call(client, "org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_call(client, "org.bluez", path.c_str(), "org.bluez.Device1", "Connect", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // Both requests must have taken effect before the client leaves, or the zero checked at the
    // end would prove nothing.
    ASSERT_TRUE(pump([&] {
        return SimulatedRadio::shared().isConnected(device->identifier()) &&
               standIn->discoverySessions() == 1;
    }));

    // Closes without StopDiscovery or Disconnect, which is how a process that has ended looks from
    // the bus.
    g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_object_unref(client);
    EXPECT_TRUE(pump([&] {
        return !SimulatedRadio::shared().isConnected(device->identifier()) &&
               standIn->discoverySessions() == 0;
    }));
}

// The bus's daemon starts with no signal blocked, so a process that blocks its stop signals (a server
// that waits for them) still stops its bus.
TEST(PrivateBusTest, ABusStartedWhileStopSignalsAreBlockedStillStops) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigset_t before;
    // A new process inherits the signal mask of the thread that starts it, so SIGTERM is blocked
    // here just for the start of the bus.
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    sim::PrivateBus bus;
    std::string why;
    const bool started = bus.start(&why);
    // Put back before the assertion, which may leave the test, so that a failed start does not
    // leave the signal blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(started) << why;
    bus.stop();  // waits for the daemon: without its SIGTERM heard, for ever
    EXPECT_FALSE(bus.running());
}

// A paused bus passes nothing (a call to the daemon itself times out), passes again once resumed, and
// still stops while paused.
TEST(PrivateBusTest, APausedBusPassesNothingUntilResumedAndStillStops) {
    sim::PrivateBus bus;
    std::string why;
    ASSERT_TRUE(bus.start(&why)) << why;
    GError* error = nullptr;
    GDBusConnection* client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(client) << (error ? error->message : "");
    // GetId is answered by the daemon itself, so no service is needed. The three possible results
    // keep a timeout, which is what a paused bus should give, apart from other failures such as a
    // closed connection.
    const auto askTheBus = [&](int timeoutMs) {
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &failure);
        if (reply) g_variant_unref(reply);
        const bool timedOut = failure && g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        if (failure) g_error_free(failure);
        return reply ? std::string("answered") : timedOut ? std::string("timed out") : std::string("failed");
    };
    EXPECT_EQ(askTheBus(30000), "answered");
    bus.pause();
    // A short limit is enough, since no answer is expected. The calls that should succeed get
    // thirty seconds, so a slow machine does not fail them.
    EXPECT_EQ(askTheBus(300), "timed out");
    bus.resume();
    EXPECT_EQ(askTheBus(30000), "answered");

    bus.pause();
    // Runs on another thread because a stop that hangs would otherwise hang the test. After thirty
    // seconds it counts as failed.
    auto stopped = std::async(std::launch::async, [&] { bus.stop(); });
    const bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) bus.resume();  // so that the stop ends and the test can report
    stopped.wait();
    EXPECT_TRUE(ended) << "a paused daemon never heard its stop";
    g_object_unref(client);
}

TEST(BluezIdentifierTest, ADeviceKeepsItsIdentifierOnItsAdapterAndMalformedAddressesGiveNone) {
    const Uuid a = bluezPeripheralIdentifier("00:1A:7D:DA:71:13", "C7:01:02:03:04:05");
    // The device's address fills the first twelve digits, C7010203-0405, and the adapter's the
    // last twelve, 001A7DDA7113, with a fixed middle. The same pair therefore gives the same
    // identifier in every run, and a client can store it.
    EXPECT_EQ(a.UUIDString(), "C7010203-0405-8000-8000-001A7DDA7113");
    EXPECT_EQ(bluezPeripheralIdentifier("00:1a:7d:da:71:13", "c7:01:02:03:04:05"), a)
        << "case does not matter";
    EXPECT_NE(bluezPeripheralIdentifier("00:1A:7D:DA:71:14", "C7:01:02:03:04:05"), a) << "another adapter";
    // Each address breaks the form in one way: empty, five octets, other separators, a digit that
    // is not hexadecimal, and one digit too many. The adapter's address is good throughout, so the
    // empty identifier is due to the device's.
    for (const char* bad :
         {"", "C7:01:02:03:04", "C7-01-02-03-04-05", "C7:01:02:03:04:0G", "C7:01:02:03:04:055"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(bluezPeripheralIdentifier("00:1A:7D:DA:71:13", bad).isEmpty());
    }
}

}  // namespace
}  // namespace vplatform::ble
