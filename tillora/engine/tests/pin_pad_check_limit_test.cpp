// A PIN-pad check of each family whose accessory details lead to a port where its pad is not (another
// pad's emulator, an HTTPS service, a port that takes the connection and never answers), over the TCP
// accessory link as a till attaches one: the check ends by its time limit, its error names the port
// and what the driver waited for, the library is free, and the pad itself then checks in the same
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/external_accessory.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "platform/store/device_info.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/devices/byte_stream_device.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/https/https_server.h"
#include "sim/orvik/orvik_device.h"
#include "sim/posmate/posmate_device.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/pinpad/pin_pad_check_settings.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

using vplatform::accessory::AccessoryInfo;
using vplatform::accessory::EmulatedAccessoryDevice;
using vplatform::testing::realTimeRunUntil;
using namespace std::chrono_literals;

// Takes the connection and never says a word.
class SilentPeer final : public sim::ByteStreamDevice {
  public:
    SilentPeer() : ByteStreamDevice(AccessoryInfo{}, "sim.silent-peer") {}

  protected:
    void onBytes(const vplatform::Bytes&) override {}
};

// Each outcome of a check, with its whole error.
class CheckListener final : public PinPadCheckDelegate {
  public:
    void checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) override {
        std::lock_guard lock(mutex_);
        outcomes_.push_back({passed, error});
    }
    struct Outcome {
        bool passed;
        std::optional<vplatform::Error> error;
    };
    std::vector<Outcome> outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Outcome> outcomes_;
};

using DeviceMaker = std::function<std::shared_ptr<EmulatedAccessoryDevice>()>;

std::shared_ptr<EmulatedAccessoryDevice> orvikPad() {
    auto pad = std::make_shared<sim::OrvikDevice>();
    pad->usePinPadProfile({});
    return pad;
}
std::shared_ptr<EmulatedAccessoryDevice> bluepadPad() { return std::make_shared<sim::Bluepad50Device>(); }
std::shared_ptr<EmulatedAccessoryDevice> posmatePad() { return std::make_shared<sim::PosMateDevice>(); }

struct Family {
    const char* name;
    AccessoryInfo info;    // the pad's details, which the till attaches to the port
    std::string expected;  // what the error says the driver waited for
    DeviceMaker pad;
    DeviceMaker otherPad;  // another family's emulator
};

const std::vector<Family>& families() {
    static const auto& all = *new std::vector<Family>{
        {"Orvik", sim::OrvikDevice::defaultInfo(), "an Orvik PIN pad's device status", &orvikPad,
         &bluepadPad},
        {"BluePad 50", sim::Bluepad50Device::defaultInfo(), "a BluePad 50 PIN pad's answers", &bluepadPad,
         &orvikPad},
        {"PosMate", sim::PosMateDevice::defaultInfo(), "a PosMate PIN pad's acknowledgements", &posmatePad,
         &orvikPad},
    };
    return all;
}

enum class Peer { OtherPad, Https, Silent };

class PinPadCheckLimitTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        auto hooks = StoreServices::hooks();
        hooks.pairedAndConnectedPinPads = [] {
            std::vector<std::string> names;
            for (const auto& f : families()) names.push_back(f.info.name);
            return names;
        };
        StoreServices::setHooks(hooks);
        // The drivers the engine makes for each name.
        TilloraImpl::setPinPadMaker(nullptr);
        startLibrary();
        tillora()->setDelegate(host_);
        ASSERT_TRUE(https_.start());
    }
    void TearDown() override {
        detach();
        https_.stop();
        PinPadCheckSettings::resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        EngineTest::TearDown();
    }

    // `device` served on a loopback port, attached as the family's pad, chosen as the PIN pad.
    void attach(const Family& family, std::shared_ptr<EmulatedAccessoryDevice> device) {
        server_ = sim::TcpDeviceServer::start(std::move(device), 0);
        ASSERT_TRUE(server_);
        attachAt(family, server_->port());
    }
    void attachAt(const Family& family, std::uint16_t port) {
        std::optional<vplatform::Error> error;
        accessory_ = vplatform::accessory::connectTcpAccessory(family.info, "127.0.0.1", port, &error);
        ASSERT_TRUE(accessory_) << (error ? error->description() : "");
        address_ = "127.0.0.1:" + std::to_string(port);
        configureEngine([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> refused;
            EXPECT_TRUE(p.setPinpadNameConfigurationError(family.info.name, &refused));
        });
        // A new name asks for a terminal-management update; the terminal is up to date.
        enableTerminal();
    }
    void detach() {
        if (Tillora::isInitialised())
            if (auto driver = tillora()->tilloraImpl()->pinpad()) driver->closeWithoutDelegateCall();
        if (accessory_)
            vplatform::accessory::AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory_);
        accessory_.reset();
        server_.reset();
    }
    void check() {
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(tillora()->pinPadCheckError(listener_, &error)) << (error ? error->description() : "");
    }
    std::size_t outcomes() const { return listener_->outcomes().size(); }

    sim::HttpsServer https_;
    std::unique_ptr<sim::TcpDeviceServer> server_;
    std::shared_ptr<vplatform::accessory::Accessory> accessory_;
    std::string address_;
    std::shared_ptr<CheckListener> listener_ = std::make_shared<CheckListener>();
};

// The check of a peer that answers nothing its driver can read ends at its limit (a PosMate gives up
// earlier, after three unacknowledged sends; an HTTPS service may hang up first) with (Tillora, 4008)
// naming the port and what the driver waited for; nothing of the check is left: the library is idle,
// a sale is refused as no PIN pad is connected, and the pad itself, attached under the same name,
// passes its check.
TEST_F(PinPadCheckLimitTest, ACheckOfAPortWhereThePadIsNotEndsByItsLimitAndNamesThePort) {
    const double limit = PinPadCheckSettings::current().checkTimeout;
    struct Row {
        Peer peer;
        const char* name;
        // Nothing can end the check before its limit: a silent peer, or one that waits to be spoken to.
        bool lastsToTheLimit[3];  // by family: Orvik, BluePad 50, PosMate (which gives up after 9 s)
    };
    const Row rows[] = {
        {Peer::OtherPad, "another pad's emulator", {true, true, false}},
        {Peer::Https, "an HTTPS service", {false, false, false}},  // which may hang up first
        {Peer::Silent, "a silent port", {true, true, false}},
    };
    for (std::size_t f = 0; f < families().size(); ++f) {
        const Family& family = families()[f];
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(family.name) + " details on " + row.name);
            auto clock = std::make_shared<vplatform::VirtualClock>();
            vplatform::ClockScope scope(clock);
            detach();
            if (row.peer == Peer::Https) {
                ASSERT_NO_FATAL_FAILURE(attachAt(family, static_cast<std::uint16_t>(https_.port())));
            } else {
                ASSERT_NO_FATAL_FAILURE(attach(
                    family, row.peer == Peer::Silent ? std::make_shared<SilentPeer>() : family.otherPad()));
            }
            const auto before = outcomes();
            ASSERT_NO_FATAL_FAILURE(check());
            if (row.lastsToTheLimit[f]) {
                // A moment short of the limit the check still runs and holds the library.
                ASSERT_TRUE(realTimeRunUntil([&] {
                    return TilloraStatus::getState() == TilloraStatePinPadCheck;
                })) << TilloraStatus::getState();
                clock->advance(vplatform::secondsToDuration(limit) - 1ms);
                EXPECT_EQ(outcomes(), before);
                EXPECT_NE(TilloraStatus::getState(), TilloraStateIdle);
                clock->advance(1ms);
            } else {
                clock->advance(vplatform::secondsToDuration(limit));
            }
            ASSERT_TRUE(realTimeRunUntil([&] { return outcomes() > before; }));
            const auto outcome = listener_->outcomes().back();
            EXPECT_FALSE(outcome.passed);
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code, kErrorPinPadNoAnswer);
            const std::string description = outcome.error->localizedDescription;
            EXPECT_NE(description.find(address_), std::string::npos) << description;
            EXPECT_NE(description.find(family.expected), std::string::npos) << description;
            EXPECT_NE(description.find(family.info.name), std::string::npos) << description;
            EXPECT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
            EXPECT_FALSE(tillora()->isPinPadConnected());
            std::optional<vplatform::Error> refused;
            EXPECT_FALSE(tillora()->processSaleTransactionReferenceAmountTypeError(
                std::string("1000"), std::string("REF-1"), 0, &refused));
            EXPECT_EQ(refused ? refused->code : 0, kErrorPinPadNotConnected);
            clock->advanceUntilIdle(std::chrono::hours(1));
            EXPECT_EQ(outcomes(), before + 1) << "told once";
        }
        SCOPED_TRACE(std::string(family.name) + " itself");
        auto clock = std::make_shared<vplatform::VirtualClock>();
        vplatform::ClockScope scope(clock);
        detach();
        ASSERT_NO_FATAL_FAILURE(attach(family, family.pad()));
        const auto before = outcomes();
        ASSERT_NO_FATAL_FAILURE(check());
        ASSERT_TRUE(realTimeRunUntil([&] { return outcomes() > before; }));
        EXPECT_TRUE(listener_->outcomes().back().passed)
            << listener_->outcomes().back().error.value_or(vplatform::Error()).description();
        EXPECT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        EXPECT_FALSE(clock->nextDeadline()) << "a check that ended leaves no limit behind";
    }
}

// A check whose pad is not attached at all is told so at once, under every family.
TEST_F(PinPadCheckLimitTest, ACheckOfAPadNotAttachedFailsAtOnce) {
    for (const auto& family : families()) {
        SCOPED_TRACE(family.name);
        detach();
        configureEngine([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> refused;
            EXPECT_TRUE(p.setPinpadNameConfigurationError(family.info.name, &refused));
        });
        const auto before = outcomes();
        ASSERT_NO_FATAL_FAILURE(check());
        ASSERT_TRUE(realTimeRunUntil([&] { return outcomes() > before; }));
        const auto outcome = listener_->outcomes().back();
        EXPECT_FALSE(outcome.passed);
        EXPECT_EQ(outcome.error ? outcome.error->code : 0, kErrorPinPadNotFound);
        EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    }
}

// A check whose link drops ends then, not at its limit: the peer hung up before the pad said anything.
// The BluePad 50 on a system 9 device waits half a second (on the clock) before its first word: the
// link may go before its check has begun.
TEST_F(PinPadCheckLimitTest, ACheckWhosePeerHangsUpEndsAtOnce) {
    struct Case {
        std::size_t family;
        const char* systemVersion;
        std::int32_t stateWhenItGoes;
    };
    const Case cases[] = {
        {0, "17.2", TilloraStatePinPadCheck},
        {1, "17.2", TilloraStatePinPadCheck},
        {2, "17.2", TilloraStatePinPadCheck},
        {1, "9.3", TilloraStateOpeningPinPad},
    };
    for (const auto& c : cases) {
        const Family& family = families()[c.family];
        SCOPED_TRACE(std::string(family.name) + " on system " + c.systemVersion);
        auto clock = std::make_shared<vplatform::VirtualClock>();
        vplatform::ClockScope scope(clock);
        vplatform::DeviceInfo::sharedInstance().setSystemVersion(c.systemVersion);
        detach();
        ASSERT_NO_FATAL_FAILURE(attach(family, std::make_shared<SilentPeer>()));
        const auto before = outcomes();
        ASSERT_NO_FATAL_FAILURE(check());
        ASSERT_TRUE(realTimeRunUntil([&] {
            return tillora()->isPinPadConnected() && TilloraStatus::getState() == c.stateWhenItGoes;
        }));
        server_.reset();  // whether or not it took the connection yet
        ASSERT_TRUE(realTimeRunUntil([&] { return outcomes() > before; }));
        const auto outcome = listener_->outcomes().back();
        EXPECT_FALSE(outcome.passed);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, kErrorPinPadNoAnswer);
        EXPECT_NE(outcome.error->localizedDescription.find(
                      "ended without hearing anything it could read from " + address_),
                  std::string::npos)
            << outcome.error->localizedDescription;
        EXPECT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// A pad that answered, then falls silent in the middle of its check, holds the library no longer: the
// check ends at its limit too, and its error says the pad stopped. (A PosMate gives up on its own, three
// sends without an acknowledgement later.)
TEST_F(PinPadCheckLimitTest, APadThatFallsSilentMidCheckIsGivenUpAtTheLimit) {
    const double limit = PinPadCheckSettings::current().checkTimeout;
    struct Case {
        std::size_t family;
        std::function<bool()> stalled;  // the pad heard the command it leaves unanswered
    };
    auto orvik = std::make_shared<sim::OrvikDevice>();
    orvik->usePinPadProfile({});
    orvik->setSilent(0xD002);  // device information
    auto bluepad = std::make_shared<sim::Bluepad50Device>();
    bluepad->setSilent(sim::Bluepad50Device::kGetInformation, true);
    const std::vector<std::pair<std::shared_ptr<EmulatedAccessoryDevice>, Case>> cases{
        {orvik,
         {0,
          [&] {
              const auto heard = orvik->receivedCommands();
              return std::any_of(heard.begin(), heard.end(), [](const vplatform::Bytes& f) {
                  return f.size() > 4 && f[3] == 0xD0 && f[4] == 0x02;
              });
          }}},
        {bluepad,
         {1,
          [&] {
              const auto heard = bluepad->instructions();
              return std::count(heard.begin(), heard.end(), sim::Bluepad50Device::kGetInformation) > 0;
          }}},
    };
    for (const auto& [device, c] : cases) {
        const Family& family = families()[c.family];
        SCOPED_TRACE(family.name);
        auto clock = std::make_shared<vplatform::VirtualClock>();
        vplatform::ClockScope scope(clock);
        detach();
        ASSERT_NO_FATAL_FAILURE(attach(family, device));
        const auto before = outcomes();
        ASSERT_NO_FATAL_FAILURE(check());
        ASSERT_TRUE(realTimeRunUntil(c.stalled));
        clock->advance(vplatform::secondsToDuration(limit) - 1ms);
        EXPECT_EQ(outcomes(), before);
        clock->advance(1ms);
        ASSERT_TRUE(realTimeRunUntil([&] { return outcomes() > before; }));
        const auto outcome = listener_->outcomes().back();
        EXPECT_FALSE(outcome.passed);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, kErrorPinPadNoAnswer);
        const std::string description = outcome.error->localizedDescription;
        EXPECT_NE(description.find(address_ + " (the accessory \"" + family.info.name +
                                   "\") did not end within 30 s"),
                  std::string::npos)
            << description;
        EXPECT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

}  // namespace
}  // namespace vendamo::testing
