#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_capture_outbox.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/tests/castles_test_support.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/pavora/pavora_gateway.h"

namespace vendamo::testing {

// The reader session with its real transaction flow, an emulated reader on the in-process accessory
// link and the Pavora emulator on loopback TLS, under a virtual clock.
class CastlesFlowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        CorvantaCaptureOutbox::resetForTesting();
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        CorvantaUeNetworkClass::resetForTesting();
        ASSERT_TRUE(gateway.start());
        PavoraGatewaySettings settings;
        settings.productionHost1 = settings.productionHost2 = settings.productionHost3 = gateway.baseUrl();
        settings.stagingHost = settings.sandboxStagingHost = settings.sandboxHost = gateway.baseUrl();
        settings.terminalFileHost = gateway.baseUrl();
        settings.caPem = gateway.caPem();
        PavoraGatewaySettings::set(settings);
        const auto s = CorvantaMiddlewareSettings::getInstance();
        s->setSourceKey("src-key");
        s->setPinNum("1234");
        s->setCurrentMode("sandbox");
        s->setEnableDebugLog(true);
        clockScope = std::make_unique<vplatform::ClockScope>(clock);
        log = std::make_unique<NotificationTexts>(MiddlewareLogNotification);
        flowTexts = std::make_unique<NotificationTexts>(MiddlewareFlowNotification);
    }
    void TearDown() override {
        device.reset();
        plugged.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::MainQueue::resetForTesting();
        clockScope.reset();
        // The client goes first: its closed connections let the emulator stop at once, where an idle
        // kept-alive one holds the stop for the server's whole keep-alive time-out.
        PavoraGatewaySettings::resetForTesting();
        CorvantaUeNetworkClass::resetForTesting();
        gateway.stop();
        CorvantaCaptureOutbox::resetForTesting();
    }

    // The merchant's capabilities as the gateway answers them; by default EMV with no files to check.
    static vplatform::Value noFiles() {
        return vplatform::Value{
            {"emv", {{"contactless", "1"}, {"configs", {{"allcvm", vplatform::Value::array()}}}}}};
    }

    // Plugs the reader in and opens the session; returns once the session's own update has ended.
    void connect(const vplatform::Value& capabilities = noFiles()) {
        gateway.setMerchantCapabilities(capabilities);
        plugged = std::make_unique<PluggedReader>(Backend::InProcess, reader);
        device = std::make_shared<CorvantaMiddleware_Castle>();
        device->setDelegate(delegate);
        device->initializeDevice();
        helper = device->paymentCastleHelperMethod();
        ASSERT_TRUE(device->isConnected());
    }
    void connectAndSettle(const vplatform::Value& capabilities = noFiles()) {
        connect(capabilities);
        ASSERT_TRUE(runUntil([&] { return reader->clock().has_value() && !device->updatingInProgress(); }));
    }

    // Runs the main queue until `done`, moving virtual time up to `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return vplatform::MainQueue::shared()->runUntil(done, limit);
    }

    std::shared_ptr<vplatform::Value> sale(const char* command = "cc:sale", const char* amount = "12.50") {
        auto request =
            std::make_shared<vplatform::Value>(vplatform::Value{{"command", command}, {"amount", amount}});
        device->startTransaction(request);
        return request;
    }
    bool waitForCompletion() {
        return runUntil([&] { return delegate->count("transactionComplete") > 0; });
    }
    // After the completion, a long quiet stretch: nothing may complete the transaction again.
    void expectOneCompletion() {
        vplatform::MainQueue::shared()->runFor(std::chrono::seconds(400));
        EXPECT_EQ(delegate->count("transactionComplete"), 1u);
    }
    std::vector<sim::PavoraFormRequest> formsWithCommand(const std::string& command) const {
        std::vector<sim::PavoraFormRequest> out;
        for (const auto& f : gateway.formRequests()) {
            if (f.field("UMcommand") == command) out.push_back(f);
        }
        return out;
    }
    // Payloads the reader heard that begin with `code`.
    std::vector<vplatform::Bytes> commandsWith(std::uint8_t code) const {
        std::vector<vplatform::Bytes> out;
        for (const auto& c : reader->receivedCommands()) {
            if (!c.empty() && c[0] == code) out.push_back(c);
        }
        return out;
    }

    // The app's folders, where the flow keeps its captures until the gateway has them.
    vplatform::ScopedTestPaths paths;
    sim::PavoraGateway gateway;
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    std::unique_ptr<vplatform::ClockScope> clockScope;
    std::shared_ptr<sim::CastlesReader> reader = std::make_shared<sim::CastlesReader>();
    std::unique_ptr<PluggedReader> plugged;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CorvantaMiddleware_Castle> device;
    std::shared_ptr<CorvantaCastleHelperMethod> helper;
    std::unique_ptr<NotificationTexts> log;
    std::unique_ptr<NotificationTexts> flowTexts;
};

}  // namespace vendamo::testing
