#include "tillora/pinpad/orvik_pin_pad.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>

#include "platform/accessory/accessory_manager.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "sim/orvik/orvik_device.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tests/store_test_support.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/engine/tillora_status.h"

namespace vendamo::testing {
namespace {

using vplatform::Bytes;
using namespace vplatform::accessory;

constexpr const char* kOrvikName = "Orvik PED";

// What the driver tells its host about the connection, with a real-time wait (the virtual clock of
// some tests must not bound it).
class ConnectionHost : public PinPadConnectionDelegate, public PinPadCheckDelegate {
  public:
    void connectedError(bool connected, const std::optional<vplatform::Error>& error) override {
        add("connected " + std::to_string(connected) + code(error));
    }
    void updatingConfiguration() override { add("updating"); }
    void initialisationCompletedError(bool completed, const std::optional<vplatform::Error>& error) override {
        add("initialised " + std::to_string(completed) + code(error));
    }
    void rebootingDevice(bool rebooting) override { add("rebooting " + std::to_string(rebooting)); }
    void disconnected() override { add("disconnected"); }
    void checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) override {
        add("check " + std::to_string(passed) + code(error));
    }

    bool waitFor(const std::string& line) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return hasLocked(line); });
    }
    bool has(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return hasLocked(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    static std::string code(const std::optional<vplatform::Error>& error) {
        return error ? " " + std::to_string(error->code) : "";
    }
    bool hasLocked(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

bool waitUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// Set-clock commands the pad heard: D0 10 with data.
std::size_t clockSets(const sim::OrvikDevice& device) {
    std::size_t n = 0;
    for (const auto& c : device.receivedCommands())
        if (c.size() > 8 && c[3] == 0xD0 && c[4] == 0x10) ++n;
    return n;
}

class OrvikDriverTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        StoreServiceHooks hooks;
        hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{kOrvikName}; };
        StoreServices::setHooks(hooks);
        openStore();
        TilloraStatus::resetForTesting();
        auto& manager = AccessoryManager::sharedAccessoryManager();
        manager.resetForTesting();
        manager.setNotificationQueue(nullptr);
        properties = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(properties->setPinpadNameConfigurationError(std::string(kOrvikName), &error));
        ASSERT_TRUE(properties->setMerchantNameAddressConfigurationError(std::string("Corner Shop"), &error));
        device->usePinPadProfile(profile);
    }
    void TearDown() override {
        if (pad) {
            pad->closeWithoutDelegateCall();
            EXPECT_TRUE(waitUntil([&] { return pad->runningThreads() == 0; })) << "the driver's threads end";
        }
        if (link) link->disconnect();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        StoreTest::TearDown();
    }

    void connectPad() { link = device->connectInProcess(); }
    void makeDriver(bool forCheck = false) {
        pad = std::make_shared<OrvikPinPad>();
        if (forCheck) {
            ASSERT_TRUE(pad->initForCheckDelegate(properties, host));
        } else {
            ASSERT_TRUE(
                pad->initWithConfigurationApplicationIdentifierDelegate(properties, std::string("app"), {}));
        }
    }
    void startUp() {
        connectPad();
        makeDriver();
        pad->open(host);
        ASSERT_TRUE(host->waitFor("initialised 1")) << ::testing::PrintToString(host->lines());
    }

    sim::OrvikDevice::PinPadProfile profile;
    std::shared_ptr<sim::OrvikDevice> device = std::make_shared<sim::OrvikDevice>();
    std::shared_ptr<InProcessLink> link;
    std::shared_ptr<TilloraPropertiesImpl> properties;
    std::shared_ptr<ConnectionHost> host = std::make_shared<ConnectionHost>();
    std::shared_ptr<OrvikPinPad> pad;
};

TEST_F(OrvikDriverTest, StartUpChecksSoftwareDeviceConfigurationClockAndP2peThenIdles) {
    startUp();
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{1, 11, 12, 3, 8, 9, 10, 4, 13, 14, 20, 0}));
    EXPECT_TRUE(host->has("connected 1"));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    EXPECT_EQ(pad->poiSerialNumber(), "ORV-0001");
    EXPECT_EQ(pad->poiFirmwareVersion(), "1-45");
    EXPECT_EQ(pad->poiModel(), "R850") << "the hardware entry up to its first '-'";
    EXPECT_TRUE(pad->contactlessEnabledOnDevice() == properties->contactlessEnabled());
    EXPECT_EQ(pad->p2peStatus(), 0x07u);
    EXPECT_EQ(clockSets(*device), 0u) << "a pad on time keeps its clock";
    const auto files = pad->deviceFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name(), "emv.cfg");
    // The idle text goes up once the start-up ends.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& c : device->receivedCommands())
            if (c.size() > 8 && c[3] == 0xD2 && c[4] == 0x01 && c[5] == 0x01) return true;
        return false;
    }));
}

TEST_F(OrvikDriverTest, NothingIsSentBeforeThePadSaysItIsReady) {
    profile.announceReady = false;
    device->usePinPadProfile(profile);
    connectPad();
    makeDriver();
    pad->open(host);
    ASSERT_TRUE(host->waitFor("connected 1"));
    // The link is up and the start-up step is queued, but the pad has not announced itself.
    EXPECT_TRUE(waitUntil([&] { return pad->commandQueueCount() == 1; }));
    EXPECT_TRUE(device->receivedCommands().empty());
    device->sendUnsolicited(sim::OrvikDevice::tlv(0xE6, sim::OrvikDevice::tlv(0xC3, {0x01})));
    ASSERT_TRUE(host->waitFor("initialised 1"));
    EXPECT_TRUE(pad->deviceCommsReady());
}

TEST_F(OrvikDriverTest, TheClockIsSetOnlyWhenMoreThanAMinuteOff) {
    // Today at noon on the phone's clock, so a minute either way stays on the same date.
    const std::time_t now = std::time(nullptr);
    std::tm noon{};
    localtime_r(&now, &noon);
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    auto clock =
        std::make_shared<vplatform::VirtualClock>(std::chrono::system_clock::from_time_t(std::mktime(&noon)));
    vplatform::ClockScope scope(clock);
    connectPad();
    struct Case {
        long offset;
        std::size_t sets;
    } cases[] = {{60, 0}, {-60, 0}, {61, 1}, {-61, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        profile.clockOffsetSeconds = c.offset;
        device->usePinPadProfile(profile);
        const std::size_t before = clockSets(*device);
        makeDriver();
        host = std::make_shared<ConnectionHost>();
        pad->open(host);
        ASSERT_TRUE(host->waitFor("initialised 1"));
        EXPECT_EQ(clockSets(*device) - before, c.sets);
        if (c.sets) {
            EXPECT_EQ(device->clockOffsetSeconds(), 0) << "the pad takes the phone's time";
        }
        pad->closeWithoutDelegateCall();
        ASSERT_TRUE(waitUntil([&] { return pad->runningThreads() == 0; }));
    }
}

TEST_F(OrvikDriverTest, AConnectionCheckReadsSoftwareAndDeviceThenCloses) {
    connectPad();
    makeDriver(true);
    pad->open(host);
    ASSERT_TRUE(host->waitFor("check 1"));
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{1, 11, 12, 22}));
    EXPECT_EQ(properties->kernelVersionOnPinPad(), "1-45");
    EXPECT_TRUE(host->waitFor("disconnected"));
    EXPECT_FALSE(pad->isConnected());
    EXPECT_FALSE(host->has("initialised 1"));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
}

TEST_F(OrvikDriverTest, OpeningWithoutThePadReportsTheLinksError) {
    makeDriver();
    pad->open(host);
    EXPECT_TRUE(host->waitFor("connected 0 4006"));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
}

TEST_F(OrvikDriverTest, LosingThePadMidStartUpFailsTheStartUpButNotWhenIdle) {
    device->setSilent(0xD010);  // the clock is never answered: the start-up waits in state 8
    connectPad();
    makeDriver();
    pad->open(host);
    ASSERT_TRUE(waitUntil([&] { return pad->state() == 8; }));
    link->disconnect();
    EXPECT_TRUE(host->waitFor("initialised 0 11003"));
    EXPECT_TRUE(host->waitFor("disconnected"));
    EXPECT_TRUE(waitUntil([&] { return pad->runningThreads() == 0; }));
    link.reset();
    // The first driver's link still waits for the pad; close it, or it takes the pad's return.
    pad->closeWithoutDelegateCall();

    device->clearAnswers();
    host = std::make_shared<ConnectionHost>();
    startUp();
    link->disconnect();
    EXPECT_TRUE(host->waitFor("disconnected"));
    EXPECT_TRUE(waitUntil([&] { return pad->runningThreads() == 0; }));
    for (const auto& line : host->lines()) EXPECT_NE(line.rfind("initialised 0", 0), 0u) << line;
}

// The answers' handling, driven on the test's thread as the write thread would.
class OrvikAnswerHandlingTest : public OrvikDriverTest {
  protected:
    void SetUp() override {
        OrvikDriverTest::SetUp();
        makeDriver();
        pad->setPinPadConnectionDelegate(host);
    }
    void answer(std::int32_t state, std::int32_t commandType, const Bytes& message) {
        pad->setState(state);
        pad->clearStateTrace();
        pad->setReadMessage(message, 1);
        pad->processResponseMessage(commandType);
    }
    std::vector<long> errors() const {
        std::vector<long> codes;
        for (const auto& e : pad->transactionErrors()) codes.push_back(e.code);
        return codes;
    }
};

TEST_F(OrvikAnswerHandlingTest, FailureStatusWordsOfTheTransactionCommands) {
    struct Case {
        std::uint8_t sw2;
        std::int32_t command;
        std::vector<long> errors;
        std::int32_t state;  // 0: unchanged
    } cases[] = {
        {0x21, CommandTypeStartTransaction, {5090}, 48},
        {0x23, CommandTypeStartTransaction, {5092}, 48},
        {0x26, CommandTypeContinueTransactionTRM, {5094}, 48},
        {0x28, CommandTypeStartTransaction, {}, 50},  // stripe enabled: fall back to the stripe
        {0x30, CommandTypeStartTransaction, {}, 50},
        {0x41, CommandTypeStartContactlessTransaction, {5080}, 48},
        {0x43, CommandTypeStartTransaction, {}, 0},
        {0x44, CommandTypeStartTransaction, {}, 0},
        {0xC3, CommandTypeStartContactlessTransaction, {}, 52},
        {0xCF, CommandTypeStartTransaction, {5109}, 48},
        {0x99, CommandTypeStartTransaction, {5065}, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sw2));
        pad->resetTransactionCheckList();
        answer(49, c.command, {0x9F, c.sw2});
        EXPECT_EQ(errors(), c.errors);
        EXPECT_EQ(pad->state(), c.state ? c.state : 49);
    }
}

TEST_F(OrvikAnswerHandlingTest, OnlinePinNumericAndDeviceAnswers) {
    answer(74, CommandTypeOnlinePin, {0x0A, 0x90, 0x00});
    EXPECT_EQ(errors(), std::vector<long>{5117});
    EXPECT_EQ(pad->state(), 48);

    pad->resetTransactionCheckList();
    answer(69, CommandTypeGetNumeric, {0x9F, 0x01});
    EXPECT_EQ(pad->gratuity(), 0);
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{70});

    const std::size_t queued = pad->commandQueueCount();
    answer(72, CommandTypeGetNumeric, sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xDFA208, {'3'})));
    EXPECT_EQ(pad->state(), 72) << "an answer other than 1 and 2 asks again";
    EXPECT_EQ(pad->commandQueueCount(), queued + 1);
    answer(72, CommandTypeGetNumeric, sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xDFA208, {'2'})));
    EXPECT_EQ(pad->state(), 73);
    EXPECT_TRUE(pad->transactionCheckList().magstripeOnlinePinRequired);

    answer(14, CommandTypeP2PEImport, {0x9F, 0xE6});
    EXPECT_EQ(pad->p2peRkiError(), 10023);
    EXPECT_EQ(pad->stateTrace().front(), 14) << "the status is read again";
}

TEST_F(OrvikAnswerHandlingTest, AP2peStatusErrorEndsTheStartUp) {
    answer(14, CommandTypeP2PEStatus, sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xDFAE01, {0x83})));
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{22});
    EXPECT_TRUE(host->waitFor("initialised 0 10006"));
}

TEST_F(OrvikAnswerHandlingTest, SoftwareOfTheWrongModeFailsWith11004) {
    const auto reset = [](std::vector<std::pair<std::string, std::string>> software) {
        Bytes items;
        for (const auto& [name, version] : software) {
            Bytes named = sim::OrvikDevice::tlv(0xDF0D, Bytes(name.begin(), name.end()));
            const Bytes v = sim::OrvikDevice::tlv(0xDF7F, Bytes(version.begin(), version.end()));
            named.insert(named.end(), v.begin(), v.end());
            const Bytes ed = sim::OrvikDevice::tlv(0xED, named);
            items.insert(items.end(), ed.begin(), ed.end());
        }
        Bytes message = sim::OrvikDevice::tlv(0xE1, items);
        message.insert(message.end(), {0x90, 0x00});
        return message;
    };
    answer(1, CommandTypeResetDevice, reset({{"M000-MPI", "1-45"}}));  // live library, test pad
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{2, 22}));
    EXPECT_TRUE(host->waitFor("initialised 0 11004"));

    properties->setLiveMode(false);
    answer(1, CommandTypeResetDevice, reset({{"M000-MPI", "1-45"}, {"M000-TESTOS", "3-1"}}));
    EXPECT_EQ(pad->stateTrace().front(), 11) << "a test pad in test mode goes on";
    answer(1, CommandTypeResetDevice, reset({{"M000-MPI", "1-45"}, {"M000-OS", "3-1"}}));
    EXPECT_EQ(pad->stateTrace().front(), 2);
}

TEST_F(OrvikAnswerHandlingTest, CardAndKeyEvents) {
    const auto event = [&](std::int32_t state, const Bytes& items) {
        pad->setState(state);
        pad->clearStateTrace();
        pad->setReadMessage(sim::OrvikDevice::tlv(0xE1, items), 2);
        pad->processUnsolicitedMessage();
    };
    event(29, sim::OrvikDevice::tlv(0x48, {0x03, 0x00}));
    EXPECT_EQ(pad->interfaceType(), 1u);
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{34});
    EXPECT_TRUE(pad->transactionCheckList().cardInserted);

    // A chip card swiped before three failed insertions is asked to be inserted.
    const std::string chipTrack = "476173******0119=25122011000000000000";
    Bytes swipe = sim::OrvikDevice::tlv(0x48, {0x00, 0x05});
    const Bytes masked = sim::OrvikDevice::tlv(0xDFAE22, Bytes(chipTrack.begin(), chipTrack.end()));
    swipe.insert(swipe.end(), masked.begin(), masked.end());
    const std::size_t queued = pad->commandQueueCount();
    event(29, swipe);
    EXPECT_TRUE(pad->stateTrace().empty());
    EXPECT_EQ(pad->commandQueueCount(), queued + 1);

    pad->resetTransactionCheckList();
    event(36, sim::OrvikDevice::tlv(0xDFA205, {0x1B}));
    EXPECT_EQ(errors(), std::vector<long>{5080});
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{48});
    event(36, sim::OrvikDevice::tlv(0xDFA205, {0x0D}));
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{37});
    event(40, sim::OrvikDevice::tlv(0x48, {0x00, 0x00}));
    EXPECT_TRUE(pad->stateTrace().empty()) << "card events outside the card states are ignored";
}

}  // namespace
}  // namespace vendamo::testing
