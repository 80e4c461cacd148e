/*
 * Gives the service tests a ready environment: an open store, a class-wide schedule, a test-mode
 * terminal and a running emulator whose address and certificate are in the global settings. SetUp
 * builds these in order of dependence and TearDown resets the process-wide parts before the base
 * class closes down. Tests change the saved configuration through configure() and read the
 * schedule back through storedSchedule().
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../../settings/tests/store_test_support.h"
#include "platform/store/device_info.h"
#include "sim/tms/terminal_management_emulator.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/services/terminal_management_services.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {

// A started store (real SQLCipher file) with a configured test-mode terminal, the device facts set,
// and a terminal-management emulator on loopback TLS as the test-mode endpoint.
class TmsServiceTest : public StoreTest {
  protected:
    static constexpr const char* kTransactionKey = "TkSecretKeyAbc";

    void SetUp() override {
        StoreTest::SetUp();
        installTerminalManagementServices();
        // Reads the installed hooks, replaces one and puts the set back, so the others stay in
        // force.
        auto hooks = StoreServices::hooks();
        hooks.pairedAndConnectedPinPads = [] {
            return std::vector<std::string>{"Orvik-M010", "DBP0123", "ShopPad"};
        };
        StoreServices::setHooks(hooks);
        openStore();
        std::optional<vplatform::Error> error;
        // Needs the open store, and must come before any test takes a working copy:
        // TmsUpdateProperty::init() throws while there is no class-wide instance.
        ASSERT_TRUE(TmsUpdateProperty::initialise(&error));
        ASSERT_TRUE(tms.start());
        TerminalManagementSettings settings;
        settings.testTmsUrl = tms.url();
        settings.liveTmsUrl = "https://127.0.0.1:1/";  // never reached in test mode
        settings.caPem = tms.server().caPem();
        settings.requestTimeout = std::chrono::seconds(10);
        TerminalManagementSettings::set(settings);
        auto& device = vplatform::DeviceInfo::sharedInstance();
        device.setSystemVersion("17.2");
        device.setName("Till 3");
        device.setModel("iPad");
        configure([](TilloraPropertiesImpl& p, std::optional<vplatform::Error>* e) {
            p.setLiveMode(false);
            ASSERT_TRUE(p.setTestVureDuduTerminalIdConfigurationError(std::string("12345678"), e));
            ASSERT_TRUE(p.setTestTransactionKeyConfigurationError(std::string(kTransactionKey), e));
        });
    }
    void TearDown() override {
        // Settings and device facts belong to the process, not to the fixture object, and would
        // otherwise reach the next test in the same binary.
        TerminalManagementSettings::resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        TerminalManagementClient::setDefaultFactory(nullptr);
        TmsUpdateProperty::dispose();
        StoreTest::TearDown();
    }

    // Changes the configuration and saves it.
    template <typename Change>
    void configure(Change change) {
        auto p = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        change(*p, &error);
        // Runs even when an ASSERT inside the change has failed, because that only leaves the
        // lambda. The same error object serves both steps.
        ASSERT_TRUE(p->saveInternalPropertiesSavePublic(&error, true)) << (error ? error->code : 0);
    }

    void setPinPad(const std::string& name) {
        configure([&](TilloraPropertiesImpl& p, std::optional<vplatform::Error>* e) {
            ASSERT_TRUE(p.setPinpadNameConfigurationError(name, e));
        });
    }
    // The scheduling state as the store holds it now.
    static TmsUpdateProperty storedSchedule() {
        std::optional<vplatform::Error> error;
        // Reads past the class-wide instance. On failure the test is marked failed and a plain
        // working copy is returned, since ASSERT cannot be used in a function that returns a
        // value.
        auto stored = TmsUpdateProperty::initFromStore(&error);
        EXPECT_TRUE(stored);
        return stored ? *stored : TmsUpdateProperty::init();
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // emulator.
    sim::TerminalManagementEmulator tms;
};

}  // namespace vendamo::testing
