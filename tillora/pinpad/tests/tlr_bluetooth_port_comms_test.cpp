/*
 * Exercises the PIN pad's Bluetooth link against emulated pads that record and echo whatever they
 * receive. One parameterised suite runs the same session tests over an in-process link and over a
 * local TCP server; a second fixture covers protocol choice, name matching, error codes and a
 * blocked link in process only. Reports to the owner arrive asynchronously, so tests wait for its
 * counters before going on. The accessory manager is a process-wide singleton, which both fixtures
 * reset before and after each test. The final test opens no accessory and drives read timeouts
 * from a virtual clock.
 */
#include "tillora/pinpad/tlr_bluetooth_port_comms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/accessory/fd_link.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "sim/devices/byte_stream_device.h"
#include "sim/devices/tcp_device_server.h"
#include "tillora/config/utils.h"

namespace vendamo {
namespace {

using namespace vplatform::accessory;
using vplatform::Bytes;

// Runs the main queue while it waits, so work posted there can make the predicate true. After five
// seconds it gives up, and callers assert on the result. The counters that predicates read are
// atomic because callbacks can change them from other threads.
bool waitFor(const std::function<bool()>& predicate) {
    return vplatform::MainQueue::shared()->runUntil(predicate, std::chrono::seconds(5));
}

AccessoryInfo padInfo(std::string name, std::vector<std::string> protocols = {kProtocolOrvik}) {
    AccessoryInfo info;
    info.name = std::move(name);
    // Built from info.name because the parameter has already been moved from.
    info.serialNumber = "SN-" + info.name;
    info.protocolStrings = std::move(protocols);
    return info;
}

// Keeps every byte it hears and echoes it back.
class EchoPad : public sim::ByteStreamDevice {
  public:
    explicit EchoPad(AccessoryInfo info) : ByteStreamDevice(std::move(info), "sim.echo-pad") {}
    // Returns a copy made under the lock, so the caller can compare it while more bytes arrive.
    Bytes heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

  protected:
    // Records before it echoes: a test that has read the echo back can rely on heard() holding
    // those bytes already.
    void onBytes(const Bytes& bytes) override {
        {
            std::lock_guard lock(mutex_);
            heard_.insert(heard_.end(), bytes.begin(), bytes.end());
        }
        // Sent after the lock is released, so that no call into the link runs while the mutex is
        // held.
        send(bytes);
    }

  private:
    mutable std::mutex mutex_;
    Bytes heard_;
};

// Only counts the reports. A test can therefore check that one came exactly once, or not at all,
// as well as wait for it.
class LinkOwner : public TLRBluetoothPortCommsDelegate {
  public:
    void connected() override { ++connects; }
    void disconnected() override { ++disconnects; }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

enum class Backend { InProcess, Tcp };

// One pad on one backend: it can be switched off and on again, as a test of the link needs.
class PadOnBackend {
  public:
    PadOnBackend(Backend backend, std::shared_ptr<EchoPad> pad) : backend_(backend), pad_(std::move(pad)) {
        switchOn();
    }
    ~PadOnBackend() { switchOff(); }

    // Also brings a pad back after switchOff(), with a new link or a new server each time. The
    // ASSERT macros return from this function alone, so the constructor that calls it carries on
    // after a failure.
    void switchOn() {
        if (backend_ == Backend::InProcess) {
            link_ = pad_->connectInProcess();
            return;
        }
        // Port 0 asks the system for a free port; the one really in use is read back from the
        // server for the connection below.
        server_ = sim::TcpDeviceServer::start(pad_, 0);
        ASSERT_TRUE(server_);
        accessory_ = connectTcpAccessory(pad_->accessoryInfo(), "127.0.0.1", server_->port());
        ASSERT_TRUE(accessory_);
    }
    // Each member is tested and then reset, so a second call does nothing. The destructor relies
    // on this when a test has already switched the pad off. The accessory is disconnected before
    // its server stops.
    void switchOff() {
        if (link_) link_->disconnect();
        link_.reset();
        if (accessory_) AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory_);
        accessory_.reset();
        if (server_) server_->stop();
        server_.reset();
    }
    // Null on the TCP backend and while the pad is switched off, so callers test it first.
    const std::shared_ptr<InProcessLink>& inProcessLink() const { return link_; }
    EchoPad& pad() { return *pad_; }
    // What the link names as the pad's address: its TCP port's, none for the emulator in the process.
    std::string address() const {
        return server_ ? "127.0.0.1:" + std::to_string(server_->port()) : std::string();
    }

  private:
    const Backend backend_;
    std::shared_ptr<EchoPad> pad_;
    // Set only for the in-process backend; the server and accessory below are set only for TCP.
    std::shared_ptr<InProcessLink> link_;
    std::unique_ptr<sim::TcpDeviceServer> server_;
    std::shared_ptr<Accessory> accessory_;
};

// Reads from the link until `want` bytes came, as a driver's reader thread does.
Bytes readAtLeast(TLRBluetoothPortComms& link, std::size_t want, int attempts = 200) {
    Bytes all;
    // One read may bring only part of the bytes, so the parts are joined. A read that times out
    // uses up one attempt. The result can be shorter or longer than asked, which is why callers
    // compare the whole content.
    for (int attempt = 0; attempt < attempts && all.size() < want; ++attempt) {
        if (auto bytes = link.read(5.0)) all.insert(all.end(), bytes->begin(), bytes->end());
    }
    return all;
}

class PortCommsOnBackends : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        auto& manager = AccessoryManager::sharedAccessoryManager();
        manager.resetForTesting();
        // Notifications on the thread that causes them: the link moves them to the global queue.
        manager.setNotificationQueue(nullptr);
    }
    // The link closes first, so that the pads leaving afterwards are not reported to the owner as
    // a lost session.
    void TearDown() override {
        if (link) link->close();
        pads.clear();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
    }

    // The reference stays valid when further pads are added, because the vector holds pointers and
    // growing it does not move the pads.
    PadOnBackend& addPad(const std::string& name, std::vector<std::string> protocols = {kProtocolOrvik}) {
        pads.push_back(std::make_unique<PadOnBackend>(
            GetParam(), std::make_shared<EchoPad>(padInfo(name, std::move(protocols)))));
        return *pads.back();
    }
    // The owner is handed over here, so a test that wants another one must replace it first.
    // open() returning true is not enough: connected() comes later, and the tests count on from
    // that first report.
    void openLink(const std::string& name) {
        link = TLRBluetoothPortComms::initDelegate(name, owner);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(link->open(&error)) << (error ? error->localizedDescription : "");
        ASSERT_TRUE(waitFor([&] { return owner->connects.load() == 1; }));
    }

    std::shared_ptr<LinkOwner> owner = std::make_shared<LinkOwner>();
    std::vector<std::unique_ptr<PadOnBackend>> pads;
    std::shared_ptr<TLRBluetoothPortComms> link;
};

TEST_P(PortCommsOnBackends, OpensOnlyTheStoredPadAndRidesOutTheOthersComingsAndGoings) {
    auto& stored = addPad("Orvik 0001");
    auto& other = addPad("Orvik 0002");
    openLink("Orvik 0001");
    EXPECT_EQ(link->supportedProtocol(), kProtocolOrvik);
    // Kept from before the pad is switched off, because PadOnBackend::address() is empty once its
    // server has gone.
    const std::string address = stored.address();
    EXPECT_EQ(link->address(), address);

    const Bytes hello{0x01, 0x00, 0x01, 0x55, 0x55};
    link->write(hello);
    EXPECT_EQ(readAtLeast(*link, hello.size()), hello);
    EXPECT_EQ(stored.pad().heard(), hello);
    EXPECT_TRUE(other.pad().heard().empty());

    // The other pad leaving is not ours to report.
    other.switchOff();
    // A full round trip after the other pad's departure shows that the session still carries bytes
    // in both directions, not just that it claims to be connected.
    link->write(hello);
    EXPECT_EQ(readAtLeast(*link, hello.size()), hello);
    EXPECT_EQ(owner->disconnects.load(), 0);
    EXPECT_TRUE(link->isConnected());

    // Ours leaving drops the session; its return reopens it without another open().
    stored.switchOff();
    ASSERT_TRUE(waitFor([&] { return owner->disconnects.load() == 1; }));
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(link->address(), address) << "a pad that left is still named";
    stored.switchOn();
    ASSERT_TRUE(waitFor([&] { return owner->connects.load() == 2; }));
    link->write(hello);
    EXPECT_EQ(readAtLeast(*link, hello.size()), hello);
    EXPECT_EQ(owner->connects.load(), 2) << "one connected() per session";
}

// A reader let go too late, after the pad has gone and come back, must not take the new session's
// first bytes (the pad's word that it is ready): they stay for the new session's reader.
TEST_P(PortCommsOnBackends, AReaderOfAnEarlierOpeningTakesNothingTheNextOpeningBrings) {
    auto& stored = addPad("Orvik 0001");
    openLink("Orvik 0001");
    // Identifies the current session; a reader passes it along to say which session's bytes it
    // wants.
    const std::uint64_t first = link->opening();
    stored.switchOff();
    ASSERT_TRUE(waitFor([&] { return owner->disconnects.load() == 1; }));
    stored.switchOn();
    ASSERT_TRUE(waitFor([&] { return owner->connects.load() == 2; }));
    EXPECT_NE(link->opening(), first);

    const Bytes hello{0x01, 0x00, 0x01, 0x55, 0x55};
    link->write(hello);
    // The deadline is five seconds ahead and the echo is on its way, so only the outdated opening
    // number can make this come back empty.
    EXPECT_FALSE(link->readUntil(vplatform::monotonicNow() + std::chrono::seconds(5), first))
        << "the late reader gets nothing back";
    // Four attempts of five seconds bound the wait if the bytes were lost, instead of the default
    // two hundred.
    EXPECT_EQ(readAtLeast(*link, hello.size(), 4), hello) << "and the echo is all there for the new reader";
}

TEST_P(PortCommsOnBackends, AfterCloseThePadsReturnReopensNothing) {
    auto& stored = addPad("Orvik 0001");
    openLink("Orvik 0001");
    // The owner's counters must stay at one connection and no disconnection from here on, whatever
    // the pad does.
    link->close();
    EXPECT_FALSE(link->isConnected());
    stored.switchOff();
    stored.switchOn();
    // close() stopped listening at once, so no notification of the return can reach the link.
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(owner->connects.load(), 1);
    EXPECT_EQ(owner->disconnects.load(), 0) << "close() tells nobody";
}

TEST_P(PortCommsOnBackends, AConnectionReportOfASessionClosedSinceIsNotTold) {
    // The owner is still busy with the pad's departure when the app opens the link on the returned pad
    // and closes it again: the opening's report, queued behind the departure, belongs to a session
    // that is gone.
    struct HeldOwner : LinkOwner {
        // Raises the flag first, then blocks until the test releases the gate, and only then
        // counts. The disconnect counter reaching 1 therefore means that the held report has
        // finished. This must run on a thread other than the test's, which is the one that opens
        // the gate.
        void disconnected() override {
            inDeparture = true;
            gate.wait();
            LinkOwner::disconnected();
        }
        std::atomic<bool> inDeparture{false};
        std::shared_future<void> gate;
    };
    auto held = std::make_shared<HeldOwner>();
    // If an assertion ends the test early, destroying the promise also makes the future ready, so
    // the blocked callback is let go.
    std::promise<void> release;
    held->gate = release.get_future().share();
    owner = held;
    auto& stored = addPad("Orvik 0001");
    openLink("Orvik 0001");

    stored.switchOff();
    // Only once the owner is held inside its callback is it certain that the next opening's report
    // has to queue behind it.
    ASSERT_TRUE(waitFor([&] { return held->inDeparture.load(); }));
    stored.switchOn();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(link->open(&error)) << (error ? error->localizedDescription : "");
    // Bytes echoed mean both streams of the new session opened, so its report is queued.
    const Bytes hello{0x01, 0x00, 0x01, 0x55, 0x55};
    link->write(hello);
    ASSERT_EQ(readAtLeast(*link, hello.size()), hello);
    // Must come before the release: the queued report has to find its session already closed when
    // its turn comes.
    link->close();
    release.set_value();

    ASSERT_TRUE(waitFor([&] { return held->disconnects.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a wrong report to run
    // The one connection counted is that of openLink().
    EXPECT_EQ(held->connects.load(), 1) << "the closed session's return was reported";
}

TEST_P(PortCommsOnBackends, QueuedBytesLeaveInOrderWhateverThreadQueuedThem) {
    auto& stored = addPad("Orvik 0001");
    // With 300-byte blocks, a limit of 1000 cuts the fourth block after 100 bytes, so partial
    // writes must resume at the right place. The TCP backend has no such limit to set.
    if (stored.inProcessLink()) stored.inProcessLink()->setMaxBytesPerWrite(1000);
    openLink("Orvik 0001");

    Bytes expected;
    std::vector<std::thread> writers;
    std::mutex order;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int block = 0; block < 10; ++block) {
                // Gives each block its own fill value, as block stays below 16: thread 2, block 3
                // is filled with 35. Swapped or torn blocks thus show up in the comparison.
                Bytes bytes(300, static_cast<std::uint8_t>(t * 16 + block));
                // Each block is queued whole, so the blocks' order on the wire is the order queued.
                std::lock_guard lock(order);
                // Appended under the same lock as the write; otherwise another thread could queue
                // its block in between and the expected order would be wrong.
                expected.insert(expected.end(), bytes.begin(), bytes.end());
                link->write(bytes);
            }
        });
    }
    // After the joins, the 12000 expected bytes are complete and can be read without the lock.
    for (auto& w : writers) w.join();
    EXPECT_EQ(readAtLeast(*link, expected.size()), expected);
    EXPECT_EQ(stored.pad().heard(), expected);
    EXPECT_TRUE(waitFor([&] { return link->pendingWriteBytes() == 0; }));
}

// The last argument names the runs after their backend, so a failure shows which one it belongs
// to.
INSTANTIATE_TEST_SUITE_P(Backends, PortCommsOnBackends, ::testing::Values(Backend::InProcess, Backend::Tcp),
                         [](const auto& param) { return param.param == Backend::Tcp ? "Tcp" : "InProcess"; });

class PortCommsInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        AccessoryManager::sharedAccessoryManager().setNotificationQueue(nullptr);
    }
    void TearDown() override { AccessoryManager::sharedAccessoryManager().resetForTesting(); }

    // The fixture keeps the pad alive until the test ends. The returned link lets a test throttle
    // the connection or reach the accessory itself.
    std::shared_ptr<InProcessLink> connect(const AccessoryInfo& info) {
        auto pad = std::make_shared<EchoPad>(info);
        pads.push_back(pad);
        return pad->connectInProcess();
    }
    std::vector<std::shared_ptr<EchoPad>> pads;
};

TEST_F(PortCommsInProcess, SupportedDevicesFollowTheDeclaredAndSupportedProtocols) {
    auto& manager = AccessoryManager::sharedAccessoryManager();
    connect(padInfo("Orvik 1", {kProtocolKespaReader, kProtocolOrvik, kProtocolOrvikAcquirer}));
    connect(padInfo("PosMate 1234", {kProtocolThyron}));
    connect(padInfo("DBP01", {kProtocolBluepad}));
    connect(padInfo("Kespa 9", {kProtocolKespaReader}));
    // The application's order of declaration picks among what an accessory offers.
    manager.setDeclaredProtocols(
        {kProtocolOrvikAcquirer, kProtocolOrvik, kProtocolThyron, kProtocolKespaReader});

    const auto devices = TLRBluetoothPortComms::getSupportedDevices();
    ASSERT_TRUE(devices);
    // Orvik 1 gets the acquirer protocol, which it lists last but the application declares first.
    // DBP01 is absent because its protocol is not declared, and Kespa 9 because the reader
    // protocol does not count as a PIN pad's, even when declared. The PosMate name is returned
    // without its space, the form in which it is later matched.
    const TLRBluetoothPortComms::Devices expected{{"Orvik 1", kProtocolOrvikAcquirer},
                                                  {"PosMate1234", kProtocolThyron}};
    EXPECT_EQ(*devices, expected);

    manager.setDeclaredProtocols({kProtocolKespaReader});
    // With no match the result is no list at all, rather than an empty one.
    EXPECT_FALSE(TLRBluetoothPortComms::getSupportedDevices());
    manager.setDeclaredProtocols({});
    EXPECT_FALSE(TLRBluetoothPortComms::getSupportedDevices());
}

// Whether the space is dropped depends on the model, and only the accessory's side is changed.
// "PosMate 1234" matches the stored "PosMate1234" but not the stored "PosMate 1234", whereas
// "Orvik PED" must be stored with its space.
TEST_F(PortCommsInProcess, StoredNamesMatchAccessoriesAsEachModelAnnouncesThem) {
    struct Case {
        const char* accessory;
        const char* stored;
        bool equal;
    } cases[] = {
        {"PosMate 1234", "PosMate1234", true}, {"PosMate 1234", "PosMate 1234", false},
        {"Orvik PED", "orvik PED", false},     {"Orvik PED", "Orvik PED", true},
        {"Orvik PED", "OrvikPED", false},      {"Thyron-MPT 7", "Thyron-MPT7", true},
        {"DBP0 11", "DBP011", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.accessory) + " / " + c.stored);
        EXPECT_EQ(Utils::isAccessoryNameEqualToStoredNameStoredDeviceName(c.accessory, c.stored), c.equal);
    }
}

TEST_F(PortCommsInProcess, OpenFailsWithTheLinksErrorCodes) {
    auto& manager = AccessoryManager::sharedAccessoryManager();
    auto owner = std::make_shared<LinkOwner>();
    // Tries a new link each time, requires it to fail and stay disconnected, and returns the
    // error's code, or 0 if no error was filled in.
    const auto openError = [&](const std::string& name) {
        auto link = TLRBluetoothPortComms::initDelegate(name, owner);
        std::optional<vplatform::Error> error;
        EXPECT_FALSE(link->open(&error));
        EXPECT_FALSE(link->isConnected());
        return error ? error->code : 0L;
    };
    EXPECT_EQ(openError("Orvik 1"), kErrorPinPadNotFound) << "nothing connected";

    const auto orvik = connect(padInfo("Orvik 1"));
    connect(padInfo("Orvik 2", {kProtocolCastles}));
    EXPECT_EQ(openError("orvik 1"), kErrorPinPadNotFound) << "names are case-sensitive";
    EXPECT_EQ(openError("Orvik 2"), kErrorPinPadNotFound) << "no PIN-pad protocol offered";
    manager.setDeclaredProtocols({kProtocolBluepad});
    EXPECT_EQ(openError("Orvik 1"), kErrorPinPadNotFound) << "protocol not declared";
    // Needed before the next step: with the protocol still undeclared, the open would fail as not
    // found and never reach the session.
    manager.setDeclaredProtocols(defaultDeclaredProtocols());

    // The accessory's one session is held elsewhere: the platform refuses a second.
    auto held = Session::initWithAccessoryForProtocol(orvik->accessory(), kProtocolOrvik);
    ASSERT_TRUE(held);
    const auto refused = openError("Orvik 1");
    EXPECT_EQ(refused, kErrorPinPadSessionRefused);
    // Letting the session go and opening the same name successfully shows that the held session
    // alone caused the refusal.
    held.reset();
    auto link = TLRBluetoothPortComms::initDelegate("Orvik 1", owner);
    EXPECT_TRUE(link->open(nullptr));
    EXPECT_TRUE(waitFor([&] { return owner->connects.load() == 1; }));
    EXPECT_EQ(owner->connects.load(), 1);
}

TEST_F(PortCommsInProcess, WritesBeforeTheStreamsOpenAndThroughAFullLinkAllArrive) {
    const auto pad = connect(padInfo("Orvik 1"));
    auto owner = std::make_shared<LinkOwner>();
    auto link = TLRBluetoothPortComms::initDelegate("Orvik 1", owner);
    // Blocked before open(), so that not one byte can leave until the test allows it.
    pad->setWritable(false);
    ASSERT_TRUE(link->open(nullptr));
    Bytes expected(3000);
    // The pattern repeats every 256 bytes, and 1000 is not a multiple of that, so a lost or
    // swapped piece of 1000 bytes would not go unnoticed.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i * 7);
    link->write(std::span(expected).first(1000));
    ASSERT_TRUE(waitFor([&] { return owner->connects.load() == 1; }));
    link->write(std::span(expected).subspan(1000));
    EXPECT_EQ(link->pendingWriteBytes(), expected.size()) << "a full link takes nothing";
    // Set while the link is still blocked, so the 3000 queued bytes need at least three writes to
    // drain.
    pad->setMaxBytesPerWrite(1000);
    pad->setWritable(true);
    EXPECT_EQ(readAtLeast(*link, expected.size()), expected);
    link->close();
}

TEST(PortCommsRead, TimesOutOnTheClockAndWakesOnInterrupt) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    // Put in place before the link is made and any read starts, so that the timeout follows this
    // clock and not real time.
    vplatform::ClockScope scope(clock);
    vplatform::LogCapture logs;
    auto link = TLRBluetoothPortComms::initDelegate("Orvik 1", {});

    auto timed = std::async(std::launch::async, [&] { return link->read(2.0); });
    // The reader's deadline is armed on the virtual clock once it waits (real time bounds the wait).
    vplatform::testing::realTimeWaitUntil([&] { return clock->pendingCount() != 0; },
                                          std::chrono::seconds(5));
    // Moving the clock before the deadline is armed would start the two seconds too late, so the
    // test stops here if no reader is waiting.
    ASSERT_EQ(clock->pendingCount(), 1u);
    // One millisecond short of the 2.0 seconds the reader must still be waiting; the next advance
    // of 1 ms reaches the deadline exactly.
    clock->advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(timed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(timed.get());
    EXPECT_TRUE(logs.contains("Read timeout!"));

    // Without an argument the read has no deadline, so only interruptRead() can end it here, and
    // it then returns nothing.
    auto blocked = std::async(std::launch::async, [&] { return link->read(); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    link->interruptRead();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(blocked.get());

    // A wake-up that lands before the reader blocks is kept for it, not lost.
    link->interruptRead();
    auto late = std::async(std::launch::async, [&] { return link->read(); });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(late.get());
}

}  // namespace
}  // namespace vendamo
