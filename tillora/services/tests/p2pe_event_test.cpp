/*
 * Sends PIN pad device events through the event reporter to two simulated gateways, one that
 * answers normally and one set to answer with status 500. Delivery goes on after the sending call
 * has returned, so a test waits for a message or a stored record before it checks anything. An
 * answered event must leave no record behind, and a failed one must stay in the store as pending.
 * The gateway settings, the shared reporter and the store are common to the whole process, so the
 * fixture sets them up and clears them around each test.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/runtime/main_queue.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/services/tests/tms_test_support.h"
#include "tillora/services/tms/p2pe_event_manager.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vendamo {
namespace {

using testing::TmsServiceTest;
using Error = std::optional<vplatform::Error>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class P2peEventTest : public TmsServiceTest {
  protected:
    void SetUp() override {
        TmsServiceTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // gateway that didn't start.
        ASSERT_TRUE(accepting.start());
        ASSERT_TRUE(failing.start());
        sim::VureDuduAnswer down;
        down.status = 500;
        failing.setStandingAnswer(down);
        VureDuduGatewaySettings settings;
        // The settings are global and serve both gateways, so they need both certificates. Without
        // the failing gateway's certificate the connection could end at the TLS handshake and
        // never get the 500 answer.
        settings.caPem = accepting.caPem() + failing.caPem();
        VureDuduGatewaySettings::set(settings);
        configure([](TilloraPropertiesImpl& p, Error* e) {
            // The live terminal id 87654321 differs from the 12345678 seen in test mode, so a
            // request shows which mode built it.
            ASSERT_TRUE(p.setLiveVureDuduTerminalIdConfigurationError(std::string("87654321"), e));
            vplatform::Value archive;
            // The name Orvik and the serial SN-9 come back in the events as the device Orvik-SN-9.
            CEXPointOfInteraction("Orvik", "M010", "fw", "2", "SN-9").encodeWithCoder(archive);
            p.setPoiInformation(archive);
        });
    }
    void TearDown() override {
        // Queued events may still use the gateways, the settings and the store, so they have to
        // finish before these are taken down.
        EXPECT_TRUE(P2peEventManager::waitForQueuedEvents(std::chrono::seconds(20)));
        P2peEventManager::dispose();
        VureDuduGatewaySettings::resetForTesting();
        TmsServiceTest::TearDown();
    }
    // Makes a reporter separate from the shared one, so a test can choose its gateway without
    // calling initialise.
    std::shared_ptr<P2peEventManager> reporterTo(const std::string& url) {
        auto p = TilloraPropertiesImpl::init();
        p->setServerUrl(url);
        return std::make_shared<P2peEventManager>(p);
    }
    static std::vector<OfflineRecord> pending() {
        SQLiteHelper::StoreError error;
        // A failed read gives an empty list, the same as a store without records.
        return SQLiteHelper::init().getPendingDeviceEventRecords(&error).value_or(
            std::vector<OfflineRecord>{});
    }
    static bool waitFor(const std::function<bool()>& done) {
        // Runs the main queue while it waits, so that work posted there can proceed. A plain sleep
        // on this thread would hold that work up.
        return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(10));
    }

    sim::VureDuduGateway accepting;
    sim::VureDuduGateway failing;
};

TEST_F(P2peEventTest, EventsCarryTheirPropertiesInOrderWithTheTestCredentials) {
    const auto reporter = reporterTo(accepting.requestUrl());
    reporter->sendFirmwareEventVersionOldVersion(std::string("MPI"), std::string("4.0"), std::string("4.1"));
    reporter->sendConfigurationEventVersionOldVersion(std::string("emv.cfg"), std::string("1"),
                                                      std::string("2"));
    reporter->sendUnknownDeviceEvent(std::nullopt);
    ASSERT_TRUE(accepting.waitForMessages(3, std::chrono::seconds(10)));
    // Messages are looked up by event id, since the order of arrival isn't fixed by the order of
    // sending.
    std::map<std::string, Pairs> byId;
    for (const auto& m : accepting.messages()) {
        EXPECT_EQ(m.terminalId, "12345678") << "test mode sends the test terminal id";
        EXPECT_EQ(m.transactionKey, "TkSecretKeyAbc");
        ASSERT_GE(m.extendedProperties.size(), 2u);
        EXPECT_EQ(m.extendedProperties[1].first, "event-dt");
        // The time depends on the clock, so just its form is checked: 14 characters, digits only.
        EXPECT_EQ(m.extendedProperties[1].second.size(), 14u);
        EXPECT_EQ(m.extendedProperties[1].second.find_first_not_of("0123456789"), std::string::npos);
        byId[m.extendedProperties[0].second] = m.extendedProperties;
    }
    // Blanks the time and turns the pairs into "name=value" texts, so the full list can be
    // compared, order included.
    auto names = [](const Pairs& pairs) {
        std::vector<std::string> out;
        for (const auto& [name, value] : pairs) out.push_back(name + "=" + (name == "event-dt" ? "" : value));
        return out;
    };
    EXPECT_EQ(names(byId["device_firmware_change"]),
              (std::vector<std::string>{"event-id=device_firmware_change", "event-dt=", "event-version=4.0",
                                        "event-version-expected=4.1", "event-firmware-type=MPI",
                                        "event-device=Orvik-SN-9"}));
    // The configuration type comes before the versions here, while the firmware type above comes
    // after them.
    EXPECT_EQ(names(byId["device_security_failure"]),
              (std::vector<std::string>{"event-id=device_security_failure",
                                        "event-dt=", "event-configuration-type=emv.cfg", "event-version=1",
                                        "event-version-expected=2", "event-device=Orvik-SN-9"}));
    // An absent device still yields an event-device property with an empty value. The stored point
    // of interaction isn't used in its place.
    EXPECT_EQ(names(byId["device_unknown"]),
              (std::vector<std::string>{"event-id=device_unknown", "event-dt=", "event-device="}));
    EXPECT_TRUE(pending().empty()) << "answered events are not kept";
}

TEST_F(P2peEventTest, UnreachableGatewayKeepsTheEventOnceAsPendingInTheFile) {
    // The reporter is a temporary and the caller lets go of it when this statement ends, so the
    // event must be completed without the caller's help.
    reporterTo(failing.requestUrl())->sendEncryptionErrorEvent(std::string("P2PE_ENCRYPTION_FAILED"));
    ASSERT_TRUE(waitFor([] { return !pending().empty(); }));
    const auto records = pending();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].serverURL(), failing.requestUrl());
    EXPECT_EQ(records[0].serverTimeout(), 45000);
    // Parses the stored request with the gateway's own reader, which shows that the record holds a
    // complete message that can be sent later.
    const auto message = sim::VureDuduGateway::readMessage(records[0].requestXML());
    ASSERT_FALSE(message.extendedProperties.empty());
    EXPECT_EQ(message.extendedProperties[0].second, "device_encryption_failure");

    // The store is closed first, so the second connection reads what really reached the encrypted
    // file and not the state of an open store.
    closeStore();
    testing::RawDatabase db(encryptedPath(), "correct horse");
    const auto rows = db.query("SELECT state, server_timeout FROM device_event_records;");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0], "pending");
    EXPECT_EQ((*rows)[0][1], "45000");
}

// A PIN pad's start-up checks report through the engine's client; the installed one sends them.
TEST_F(P2peEventTest, ThePinPadsStartUpEventsReachTheServiceThroughTheEnginesClient) {
    auto properties = TilloraPropertiesImpl::init();
    properties->setServerUrl(accepting.requestUrl());
    // The client below is given no address, so its events can reach the gateway only through the
    // reporter set up here. This call has to come before the first event.
    P2peEventManager::initialise(properties);
    const auto client = TerminalManagementClient::make("app-1");
    client->sendFirmwareEventVersionOldVersion("MPI", "4.0", std::string("4.1"));
    client->sendConfigurationEventVersionOldVersion("emv.cfg", "1", std::string("2"));
    client->sendEncryptionErrorEvent("P2PE_ENCRYPTION_FAILED");
    ASSERT_TRUE(accepting.waitForMessages(3, std::chrono::seconds(10)));
    // A multiset ignores the order of arrival but would still show an event that was sent twice.
    std::multiset<std::string> ids;
    for (const auto& m : accepting.messages()) {
        ASSERT_FALSE(m.extendedProperties.empty());
        ids.insert(m.extendedProperties[0].second);
    }
    EXPECT_EQ(ids, (std::multiset<std::string>{"device_encryption_failure", "device_firmware_change",
                                               "device_security_failure"}));
}

TEST_F(P2peEventTest, SharedReporterRaisesBeforeInitialisationAndFollowsNewConfiguration) {
    try {
        P2peEventManager::sharedInstance();
        FAIL() << "no reporter before initialise";
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.name(), "P2PEEventManager");
        EXPECT_EQ(e.reason(), "P2PEEventManager hasn't been initialised");
    }
    P2peEventManager::initialise(TilloraPropertiesImpl::init());
    const auto first = P2peEventManager::sharedInstance();
    auto live = TilloraPropertiesImpl::init();
    live->setLiveMode(true);
    P2peEventManager::initialise(live);
    // A second initialise keeps the existing object and gives it the new properties. A pointer
    // taken earlier stays valid and follows the change: first now builds requests with the live
    // terminal id.
    EXPECT_EQ(P2peEventManager::sharedInstance(), first);
    EXPECT_EQ(first->createEventRequestWithExtendedProperties({})->terminalId(), "87654321");
}

}  // namespace
}  // namespace vendamo
