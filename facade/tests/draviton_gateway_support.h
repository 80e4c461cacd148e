#pragma once

// The Draviton gateway's test world, shared by the driver's and the JavaScript bridge's suites: the
// real Draviton library on this test's Kespa controller, an emulated R620 on the simulated radio, the
// Draviton-server emulator and the maker's server, both on loopback TLS.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_network_manager.h"
#include "draviton/core/tests/server_transaction_fixture.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_reader_gatekeeper.h"
#include "draviton/reader/dvt_reader_state_manager.h"
#include "draviton/reader/tests/kespa_test_support.h"
#include "draviton/transaction/tests/transaction_support.h"
#include "facade/draviton_v4_driver.h"
#include "facade/global.h"
#include "facade/tests/test_support.h"
#include "facade/vendamo.h"
#include "platform/core/log.h"

namespace vendamo::testing {

class DravitonGatewayFixture : public draviton::kespatest::KespaLinkFixture {
  protected:
    void SetUp() override {
        KespaLinkFixture::SetUp();
        ASSERT_TRUE(maker.started);
        Global::resetForTesting();
        Vendamo::resetForTesting();
        Dravitonv4::resetForTesting();
        Dravitonv4::registerWithFactory();
        draviton::DVTCredentials::resetCurrentCredentialsForTesting();
        draviton::DVTCardReaderCommunicator::resetForTesting();
        draviton::DVTReaderStateManager::resetForTesting();
        draviton::DVTReaderGatekeeper::resetForTesting();
        server.addMerchant(draviton::testing::kTxApiKey, draviton::testing::kTxAccountToken, "Corner Shop");
        ASSERT_TRUE(server.start());
        draviton::DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.caPem = server.https().caPem();
        settings.requestTimeout = std::chrono::seconds(10);
        draviton::DVTServerSettings::set(settings);
        draviton::setBaseUrlV1Production(server.v1Base());
        // The library's R620 drivers run on this test's Kespa controller.
        draviton::DVTCardReaderDriverFactory::shared().setConstructor(
            draviton::DVTCardReaderDriverKind::R6XX,
            [this](std::int64_t) -> std::shared_ptr<draviton::DVTBaseCardReader> {
                auto r620 = draviton::DVTR6XXCardReader::create(facade);
                drivers.push_back(r620);
                return r620;
            });
        maker.server.setGatewayConfiguration("merchant", {{"name", "draviton"},
                                                          {"sandbox", true},
                                                          {"login", draviton::testing::kTxApiKey},
                                                          {"passkey", draviton::testing::kTxAccountToken}});
    }
    void TearDown() override {
        // Every store and update holds itself until its reply is handled: let each reply arrive.
        EXPECT_TRUE(pumpUntil([&] {
            return repliesLogged("store success?") >= makerRequestsTo("/v2/transactions/store") &&
                   repliesLogged("update success?") >= makerRequestsTo("/v2/transactions/update");
        }));
        releaseApp();
        Vendamo::resetForTesting();
        Dravitonv4::resetForTesting();
        draviton::DVTCardReaderCommunicator::resetForTesting();
        draviton::DVTReaderStateManager::resetForTesting();
        draviton::DVTReaderGatekeeper::resetForTesting();
        draviton::DVTBaseKespaCardReader::registerDrivers();
        draviton::DVTServerSettings::resetForTesting();
        draviton::setBaseUrlV1Production("");
        draviton::DVTCredentials::resetCurrentCredentialsForTesting();
        Global::resetForTesting();
        KespaLinkFixture::TearDown();
    }
    // What the suite holds of the facade goes before the library is reset.
    virtual void releaseApp() = 0;

    bool pumpUntil(const std::function<bool()>& done, double seconds = 15) override {
        return vplatform::MainQueue::shared()->runUntil(
            done,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    }

    // An R620: its own product id and serial number, found as "Kestrel 0620".
    static sim::KespaReaderProfile r620Profile() {
        sim::KespaReaderProfile profile;
        profile.productId = "CHB10";
        profile.deviceInfoTlv = draviton::kespatest::kespaTlvItem("DF8237", "80");
        const auto serial = draviton::kespatest::kespaTlvItem("DF826E", "R620-000620");
        profile.deviceInfoTlv.insert(profile.deviceInfoTlv.end(), serial.begin(), serial.end());
        return profile;
    }
    // A powered R620 whose card waits are held until the test answers them.
    void powerR620() {
        powerReader(r620Profile(), "RDR10620-LE");
        emulator->setAnswer("8100", [](const sim::KespaReaderEmulator::HostCommand&) {
            return sim::KespaReaderEmulator::Answer{"0101", draviton::test::h("DF0E0101"), 0};
        });
    }
    // The card approves what the host approved, as a reader does: the batch data, then the result.
    void cardFollowsTheHost() {
        emulator->setAnswer("8218", [this](const sim::KespaReaderEmulator::HostCommand& command) {
            const bool approved =
                draviton::ch3_hex::encode(command.data).find("8A023030") != std::string::npos;
            vplatform::MainQueue::shared()->post([this, approved] {
                emulator->sendMessage({"0248", draviton::test::h("DF3C099F2701409F260211AA"), 0});
                emulator->sendMessage(
                    {"0226", draviton::test::h(approved ? "DF2A0100DF82210101" : "DF2A0101DF82210101"), 0});
            });
            return sim::KespaReaderEmulator::Answer{"0219", {}, 0};
        });
    }

    // The merchant's account, which the driver loads as it is created, has been answered (a sale begun
    // before waits for it: the account names the readers that may take a chip).
    static bool accountLoaded() {
        const auto credentials = draviton::DVTCredentials::currentCredentials();
        return credentials && credentials->lastRefresh().has_value();
    }

    std::size_t repliesLogged(const std::string& prefix) const {
        return testing::facadeLinesWith(log, prefix);
    }
    std::size_t makerRequestsTo(const std::string& prefix) {
        const auto seen = maker.server.https().requests();
        return std::count_if(seen.begin(), seen.end(),
                             [&](const sim::RecordedRequest& r) { return r.target.rfind(prefix, 0) == 0; });
    }

    vplatform::LogCapture log;  // first in, last out: it sees every line of the test
    MakerFixture maker;
    sim::DravitonServer server{draviton::testing::merchantKey()};
};

}  // namespace vendamo::testing
