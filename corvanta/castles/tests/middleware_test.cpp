/*
 * Drives the middleware facade through its public calls: a device name picks the session,
 * operations go on to that session's flow, and replies go on to whoever implements them. Recorders
 * stand in the places of flow and delegates, and the tests compare what they noted. One test runs
 * a live session against an in-process reader and pumps the main queue until the callbacks have
 * come. The middleware is one shared instance, so the fixture resets it and the other shared
 * objects around each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_middleware.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/tests/castles_test_support.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/runtime/main_queue.h"
#include "sim/devices/emulator_catalog.h"

namespace vendamo {
namespace {

using testing::Backend;
using testing::PluggedReader;
using testing::pumpUntil;
using testing::RecordingDelegate;
using testing::RecordingFlow;
using vplatform::Bytes;
using vplatform::Value;

class CorvantaMiddlewareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The resets come before getInstance(), so that the member holds the instance the rest of
        // the test shares and not one that a reset has since replaced.
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        CorvantaMiddleware::resetForTesting();
        middleware = CorvantaMiddleware::getInstance();
    }
    void TearDown() override {
        // The shared instance and the fixture's own pointer both let go of the middleware before
        // the reader is unplugged, so neither keeps a session alive past the manager and queue
        // resets below.
        CorvantaMiddleware::resetForTesting();
        middleware.reset();
        plugged.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    std::shared_ptr<CorvantaMiddleware> middleware;
    std::shared_ptr<sim::CastlesReader> reader = std::make_shared<sim::CastlesReader>();
    // Empty unless a test plugs the reader in; the reader object itself exists in every test.
    std::unique_ptr<PluggedReader> plugged;
};

TEST_F(CorvantaMiddlewareTest, TheDeviceIsChosenByName) {
    struct Case {
        const char* name;
        bool castles;
    };
    // A name matches when it contains "castle" in any mix of cases: "MyCaStLeReader" does, "castl"
    // is one letter short.
    const Case cases[] = {
        {"castle", true}, {"CASTLES", true}, {"MyCaStLeReader", true}, {"icmp", false},
        {"ICMP", false},  {"", false},       {"castl", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh middleware for each case, so that a device left by the case before cannot decide
        // the result.
        CorvantaMiddleware::resetForTesting();
        middleware = CorvantaMiddleware::getInstance();
        middleware->setDevice(c.name, std::make_shared<RecordingDelegate>());
        EXPECT_EQ(middleware->device() != nullptr, c.castles);
        EXPECT_EQ(middleware->holdTermType(), c.castles ? "castles" : "");
    }
}

TEST_F(CorvantaMiddlewareTest, WithoutADeviceEveryOperationDoesNothing) {
    middleware->setDevice("icmp", nullptr);
    auto request = std::make_shared<Value>(Value{{"command", "cc:sale"}});
    middleware->startTransaction(request);
    // The termtype comes with a chosen device, so here the key has to stay absent from the
    // request.
    EXPECT_FALSE(request->contains("termtype"));
    EXPECT_FALSE(middleware->isDeviceOnline());
    EXPECT_FALSE(middleware->getDeviceInfo());
    EXPECT_FALSE(middleware->getFirmware());
    middleware->readDeviceInfo();
    middleware->connectDevice();
    middleware->goOffline();
    middleware->updateFile("a.xml", Bytes{1});
    // Zero means that none of the calls above left work on the main queue, so no late callback can
    // follow either.
    EXPECT_EQ(vplatform::MainQueue::shared()->runPending(), 0u);
}

TEST_F(CorvantaMiddlewareTest, ASessionConnectsReportsAndIsReplacedByTheNextChoice) {
    plugged = std::make_unique<PluggedReader>(Backend::InProcess, reader);
    auto first = std::make_shared<RecordingDelegate>();
    middleware->setDevice("Castles", first);
    // Setting the clock is the last step of connecting, so a clock value in the reader shows that
    // the identity exchange is over too.
    ASSERT_TRUE(pumpUntil([&] { return reader->clock().has_value(); }));
    EXPECT_EQ(first->events, std::vector<std::string>{"deviceConnected"});
    EXPECT_TRUE(middleware->isDeviceOnline());
    // The clock answer may still be on its way: the first exchange can read it as its own.
    middleware->readDeviceInfo();
    // An entry may be an empty optional when an answer could not be read as device information;
    // pumping goes on until a filled one arrives.
    ASSERT_TRUE(pumpUntil([&] { return !first->deviceInfos.empty() && first->deviceInfos.back(); }));
    ASSERT_TRUE(middleware->getDeviceInfo());
    // The thirteen characters keep their zero padding up to the sixteen of the field.
    EXPECT_EQ((*middleware->getDeviceInfo())["serialNum"], "MP200-0000001" + std::string(3, '\0'));

    // A weak pointer, because a shared one held here would itself keep the old session alive and
    // expired() could not become true.
    const std::weak_ptr<CorvantaMiddleware_Castle> old = middleware->device();
    auto second = std::make_shared<RecordingDelegate>();
    middleware->setDevice("castles", second);
    EXPECT_TRUE(old.expired()) << "the replaced session is gone with its link";
    // The same reader serves both sessions, so its clock is already set and proves nothing here.
    // The count does: the first session sent three commands (identity, clock, the extra read) and
    // the second connection adds two.
    ASSERT_TRUE(pumpUntil([&] {
        return second->count("deviceConnected") == 1 && reader->clock() &&
               reader->receivedCommands().size() >= 5;
    }));
    middleware->readDeviceInfo();
    ASSERT_TRUE(pumpUntil([&] { return !second->deviceInfos.empty() && second->deviceInfos.back(); }));
    EXPECT_EQ(first->count("deviceConnected"), 1u);
    // One connection event plus one event per reported answer; a disconnect or any late event from
    // the old session would break the sum.
    EXPECT_EQ(first->events.size(), 1u + first->deviceInfos.size()) << "nothing else after the replacement";
    EXPECT_EQ(CorvantaCastleHelperMethod::getInstance()->delegate(), middleware->device());
}

TEST_F(CorvantaMiddlewareTest, RequestsAndFilesReachTheFlowWhole) {
    middleware->setDevice("castle", std::make_shared<RecordingDelegate>());
    auto flow = std::make_shared<RecordingFlow>();
    // The flow belongs to the device, so it can be set only after setDevice() has made one.
    middleware->device()->setFlow(flow);

    auto request = std::make_shared<Value>(Value{{"command", "cc:sale"}, {"amount", "1.00"}});
    middleware->startTransaction(request);
    EXPECT_EQ((*request)["termtype"], "castles") << "added to the caller's own request";
    ASSERT_EQ(flow->requests.size(), 1u);
    // Compares pointers: the flow gets the caller's own object, not an equal copy.
    EXPECT_EQ(flow->requests[0], request);

    const Bytes content(30000, 0x5A);
    middleware->updateFile("terminal.xml", content);
    ASSERT_EQ(flow->contents.size(), 1u);
    EXPECT_EQ(flow->contents[0], content) << "the file's bytes go along with its name";

    middleware->voidTransaction("REF1");
    middleware->getTerminalFileHash("EMV.xml");
    middleware->findFileFromDevice("a");
    middleware->readFileFromDevice("b");
    middleware->getMerchantCapabilities(false);
    middleware->getKSN();
    middleware->cancelTransaction();
    // Skips the first two recorded calls, the transaction and the file, which are checked above
    // through their arguments.
    EXPECT_EQ(std::vector<std::string>(flow->calls.begin() + 2, flow->calls.end()),
              (std::vector<std::string>{"voidTransaction(REF1)", "getTerminalFileHash(EMV.xml)",
                                        "findFileFromDevice(a)", "readFileFromDevice(b)",
                                        "getMerchantCapabilities(false)", "getKSN", "cancelTransaction"}));
}

TEST_F(CorvantaMiddlewareTest, RepliesPassOnOnlyToThoseThatImplementThem) {
    struct Case {
        const char* name;
        // Names a delegate claims to implement, written with a trailing colon; the recorded calls
        // below appear without it.
        std::set<std::string> facadeImplements;
        std::set<std::string> driverImplements;
        std::vector<std::string> flowCalls;
        std::vector<std::string> driverEvents;
    };
    const Case cases[] = {
        {"nobody implements anything", {}, {}, {}, {}},
        {"the facade's delegate implements the replies",
         {"sendLogComplete:", "getMerchantCapabilitiesComplete:"},
         {},
         {"sendLogComplete", "getMerchantCapabilitiesComplete"},
         {}},
        {"the driver implements the certificate reply",
         {},
         {"createCertKeyComplete:"},
         {},
         {"createCertKeyComplete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvantaMiddleware::resetForTesting();
        middleware = CorvantaMiddleware::getInstance();
        auto driver = std::make_shared<RecordingDelegate>(c.driverImplements);
        middleware->setDevice("castle", driver);
        middleware->setDelegate(std::make_shared<RecordingDelegate>(c.facadeImplements));
        auto flow = std::make_shared<RecordingFlow>();
        middleware->device()->setFlow(flow);

        middleware->sendLogComplete(Value{{"ok", true}});
        // An empty reply still counts as a reply: the second case expects this call in the flow
        // although it carries no value.
        middleware->getMerchantCapabilitiesComplete(std::nullopt);
        middleware->createCertKeyComplete(Value{{"certkey", "k"}});
        // No case implements this one, so it must turn up neither in the flow nor at the driver.
        middleware->returnReceiptCompleted("receipt");
        EXPECT_EQ(flow->calls, c.flowCalls);
        EXPECT_EQ(driver->events, c.driverEvents);
    }
}

TEST_F(CorvantaMiddlewareTest, TheEmulatorIsOfferedByTheCommandLineCatalog) {
    sim::addCastlesEmulatorToCatalog();
    const auto entry = sim::EmulatorCatalog::shared().find("castles");
    ASSERT_TRUE(entry);
    // The catalog entry makes a device of a general type; the cast succeeds only if it really is a
    // Castles reader.
    auto emulated = std::dynamic_pointer_cast<sim::CastlesReader>(entry->make());
    ASSERT_TRUE(emulated);
    std::string problem;
    EXPECT_TRUE(sim::parseSimArguments({"castles", "--port", "0"}, &problem)) << problem;
}

}  // namespace
}  // namespace vendamo
