#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "facade/driver_factory.h"
#include "facade/global.h"
#include "facade/record_outbox.h"
#include "facade/sale_journal.h"
#include "facade/tests/test_support.h"
#include "facade/vendamo.h"
#include "facade/vuredudu_driver.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/in_process_link.h"
#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/runtime_test_support.h"
#include "platform/store/device_info.h"
#include "platform/store/paths.h"
#include "sim/orvik/orvik_device.h"
#include "sim/tms/terminal_management_emulator.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/services/tms/p2pe_event_manager.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/cex_client.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vendamo::testing {

// Gateway keys of the emulated merchant; neither may ever reach a log.
inline constexpr const char* kVureDuduTerminalId = "31415926";
inline constexpr const char* kVureDuduTransactionKey = "TkSecretKeyAbc";
inline constexpr const char* kVureDuduOperatorPin = "7395";
inline constexpr const char* kVureDuduPadName = "Orvik PED";
inline constexpr const char* kVureDuduToken = "vuredudu-merchant";

// Waits in real time, running what the main queue holds (maker replies and accessory notices); well
// inside the watchdog's limit on a whole test, so that a wait that fails says which.
inline bool vureDuduWithin(const std::function<bool()>& predicate,
                           std::chrono::seconds limit = std::chrono::seconds(15)) {
    return vplatform::testing::realTimeRunUntil(predicate, limit);
}

// The app: every delegate call in order as a line ("sale", "message Checking Device", ...), with the
// dictionaries it was handed, and the calls that came off the main queue.
class VureDuduApp : public VendamoDelegate {
  public:
    explicit VureDuduApp(bool capturesSignatures = true) : capturesSignatures_(capturesSignatures) {}

    void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) override {
        add("initialisCompleted " + std::string(success ? "YES " : "NO ") + describe(error));
    }
    void deviceconnectionComplete(const std::optional<vplatform::Error>& error) override {
        add("deviceconnectionComplete " + describe(error));
    }
    void transactionSaleCompleted(const vplatform::Value& r) override { add("sale", r); }
    void transAuthorizationCompleted(const vplatform::Value& r) override { add("auth", r); }
    void transactionReturnCompleted(const vplatform::Value& r) override { add("refund", r); }
    void transactionCaptureCompleted(const vplatform::Value& r) override { add("capture", r); }
    void transactionVoidCompleted(const vplatform::Value& r) override { add("void", r); }
    void voiceReferralWithphone(bool, const std::string& phone) override { add("voiceReferral " + phone); }
    void transactionMessageUpdate(const std::string& m) override { add("message " + m); }
    void devicedisattached() override { add("devicedisattached"); }
    void captureSignature() override {
        add("captureSignature");
        if (onSignature) onSignature();
    }
    bool respondsTo(std::string_view selector) const override {
        return selector == "devicedisattached" || (capturesSignatures_ && selector == "captureSignature");
    }

    static std::string describe(const std::optional<vplatform::Error>& error) {
        return error ? "(" + error->domain + ", " + std::to_string(error->code) + ")" : "nil";
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& prefix) const {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }
    bool has(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The dictionary of the last call of that name (null when there is none).
    vplatform::Value last(const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (auto it = results_.rbegin(); it != results_.rend(); ++it)
            if (it->first == name) return it->second;
        return vplatform::Value();
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind("message ", 0) == 0) out.push_back(l.substr(8));
        return out;
    }

    std::function<void()> onSignature;

    // The calls that arrived on a thread other than the main queue's.
    std::vector<std::string> offMain() const {
        std::lock_guard lock(mutex_);
        return offMain_;
    }

  private:
    void add(std::string line, vplatform::Value value = vplatform::Value()) {
        std::lock_guard lock(mutex_);
        if (!value.is_null()) results_.emplace_back(line, value);
        if (!vplatform::MainQueue::shared()->isMainThread()) offMain_.push_back(line);
        lines_.push_back(std::move(line));
    }

    const bool capturesSignatures_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> offMain_;
    std::vector<std::pair<std::string, vplatform::Value>> results_;
};

// The terminal configuration a contact card needs: capabilities for the Visa and MasterCard AIDs.
// A void of `sale` (a linked refund of it) of `amount`, with the operator's PIN.
inline vplatform::Value vureDuduVoidOf(const vplatform::Value& sale, vplatform::Value amount) {
    return vplatform::Value{{"Amount", std::move(amount)},
                            {"Reference", sale["Reference"]},
                            {"Cardinfo", sale["Cardinfo"]},
                            {"OperatorPin", kVureDuduOperatorPin}};
}

inline std::string vureDuduTerminalDocument() {
    return "<T><Config type='EMV' interface='contact'>"
           "<Application name='v' aid='A0000000031010'><Tag id='0x9F33'>E0F8C8</Tag></Application>"
           "<Application name='m' aid='A0000000041010'><Tag id='0x9F33'>E0F8C8</Tag></Application>"
           "</Config></T>";
}

// One merchant account taking every scheme in euros and US dollars.
inline std::string vureDuduMerchantAccounts() {
    std::string xml =
        "<MerchantAccounts><MerchantAccount><Merchant id='m-1' number='1234567890' "
        "category-code='5999'>Corner Shop</Merchant><Acquirer id='acq-1' code='AC'>Acquirer</Acquirer>";
    for (int scheme = 1; scheme <= 7; ++scheme)
        xml += "<CardScheme id='" + std::to_string(scheme) + "' type='3'>s</CardScheme>";
    xml +=
        "<Currency numeric-code='978' char-code='EUR' exponent='2' symbol='E'/>"
        "<Currency numeric-code='840' char-code='USD' exponent='2' symbol='$'/>"
        "</MerchantAccount></MerchantAccounts>";
    return xml;
}

// The facade, the driver it makes and the real library with the maker-server, terminal-management and
// VureDudu emulators on loopback TLS, an emulated Orvik pad on the in-process accessory link and a
// real SQLCipher store in the test's own folders.
class VureDuduFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker.started);
        ASSERT_TRUE(gateway.start());
        ASSERT_TRUE(tms.start());
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        Global::resetForTesting();
        Vendamo::resetForTesting();
        VureDuduDriverSettings::resetForTesting();
        VureDuduDriver::registerWithFactory();
        Tillora::resetForTesting();
        TilloraStatus::resetForTesting();
        StoreServices::setHooks({});
        TilloraImpl::setPinPadMaker(nullptr);
        TerminalManagementClient::setFactory(nullptr);
        CEXClient::resetConfigOptionsForTesting();
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(true);

        TerminalManagementSettings tmsSettings;
        tmsSettings.liveTmsUrl = tms.url();
        tmsSettings.testTmsUrl = tms.url();
        tmsSettings.caPem = tms.server().caPem();
        tmsSettings.requestTimeout = std::chrono::seconds(10);
        TerminalManagementSettings::set(tmsSettings);
        VureDuduGatewaySettings gatewaySettings;
        gatewaySettings.caPem = gateway.caPem();
        gatewaySettings.liveTestEndpoint = gatewaySettings.testTestEndpoint = gateway.requestUrl();
        VureDuduGatewaySettings::set(gatewaySettings);
        auto& device = vplatform::DeviceInfo::sharedInstance();
        device.setSystemVersion("17.2");
        device.setName("Till 3");
        device.setModel("iPad");

        tms.setReply("status", xmlReply({{"TerminalState", "1|1|1"}}));
        tms.setReply("config", xmlReply(configuration()));
        // A test-mode pad: without the live operating system, which test mode refuses.
        sim::OrvikDevice::PinPadProfile profile;
        profile.software = {{"M000-MPI", "1-45"}};
        pad->usePinPadProfile(profile);
        maker.server.setGatewayConfiguration(kVureDuduToken, {{"name", "vuredudu"},
                                                              {"sandbox", true},
                                                              {"login", "gateway-login"},
                                                              {"passkey", kVureDuduTerminalId},
                                                              {"passkey2", kVureDuduTransactionKey}});
    }

    void TearDown() override {
        // Store and update requests hold themselves until their replies are handled.
        vureDuduWithin([&] { return storeRepliesSettled(); }, std::chrono::seconds(10));
        if (Tillora::isInitialised()) {
            if (auto pad_ = Tillora::sharedInstance()->tilloraImpl()->pinpad())
                pad_->closeWithoutDelegateCall();
        }
        if (link) link->disconnect();
        Tillora::resetForTesting();
        TilloraStatus::resetForTesting();
        P2peEventManager::dispose();
        TmsUpdateProperty::dispose();
        TilloraPropertiesImpl::dispose();
        SQLiteHelper::dispose();
        StoreServices::setHooks({});
        TerminalManagementClient::setDefaultFactory(nullptr);
        TerminalManagementSettings::resetForTesting();
        VureDuduGatewaySettings::resetForTesting();
        VureDuduDriverSettings::resetForTesting();
        CEXClient::resetConfigOptionsForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        Vendamo::resetForTesting();
        Global::resetForTesting();
        gateway.stop();
    }

    static sim::Reply xmlReply(const std::vector<sim::TerminalManagementEmulator::Property>& properties) {
        return sim::Reply{
            200, {{"Content-Type", "text/xml"}}, sim::TerminalManagementEmulator::document(properties), {}};
    }

    // What terminal management delivers: the gateway, the merchant accounts, the terminal's EMV
    // settings, refunds with the operator PIN, and no amount confirmation on the pad.
    std::vector<sim::TerminalManagementEmulator::Property> configuration() {
        return {{"PinPadName", kVureDuduPadName},
                {"PinPadVersion", "2"},
                {"TerminalState", "1|1|1"},
                {"MaximumDaysBetweenTmsUpdates", "30"},
                {"MinimumMinutesBetweenStatusChecks", "60"},
                {"ServerUrl", gateway.requestUrl()},
                {"MerchantAccounts", vureDuduMerchantAccounts()},
                {"MerchantNameAndLocation", "Corner Shop"},
                {"SaleAmountConfirmationRequired", "0,0,0,0"},
                {"LinkedRefundsSupported", "Y"},
                {"StandaloneRefundsSupported", "Y"},
                {"OperatorPin", kVureDuduOperatorPin},
                {"OperatorPinRequiredRefunds", "Y"},
                {"TerminalConfiguration", vplatform::base64Encode(vureDuduTerminalDocument()), "file"},
                {"Utc", "20240305140709"}};
    }

    // The process ends as a killed one does: the library, its store, the facade and the journal of
    // sales in flight let go, for the next start to open anew; the settings stay.
    static void endTheProcess() {
        Tillora::resetForTesting();
        TmsUpdateProperty::dispose();
        TilloraPropertiesImpl::dispose();
        SQLiteHelper::dispose();
        Vendamo::resetForTesting();
        Global::resetForTesting();
        SaleJournal::resetForTesting();
        RecordOutbox::resetForTesting();
    }

    // The facade's start-up for the merchant, until the app has its outcome.
    std::shared_ptr<Vendamo> startFacade(std::shared_ptr<VureDuduApp> app) {
        auto facade = Vendamo::initwithDelegate(kVureDuduToken, app);
        EXPECT_TRUE(vureDuduWithin([&] { return app->count("initialisCompleted") > 0; }))
            << ::testing::PrintToString(app->lines());
        return facade;
    }

    std::shared_ptr<VureDuduDriver> driver() const {
        return std::dynamic_pointer_cast<VureDuduDriver>(Vendamo::callone());
    }

    // The pad in reach, chosen by name and connected through check, update and start-up.
    void connectOrvik(Vendamo& facade, VureDuduApp& app) {
        link = pad->connectInProcess();
        std::optional<vplatform::Error> error;
        facade.connectDeviceConfigerror(kVureDuduPadName, &error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(vureDuduWithin([&] { return app.count("deviceconnectionComplete") > 0; }))
            << ::testing::PrintToString(app.lines());
        ASSERT_TRUE(app.has("deviceconnectionComplete nil"))
            << ::testing::PrintToString(app.lines()) << " after " << tms.requests().size()
            << " terminal-management requests";
    }

    // Every store and update the maker's server answered has been handled by the SDK.
    bool storeRepliesSettled() {
        std::size_t stores = 0, updates = 0;
        for (const auto& r : maker.server.https().requests()) {
            if (r.target.rfind("/v2/transactions/store", 0) == 0) ++stores;
            if (r.target.rfind("/v2/transactions/update", 0) == 0) ++updates;
        }
        return linesWith("store success?") >= stores && linesWith("update success?") >= updates;
    }
    std::size_t linesWith(const std::string& text) const { return testing::facadeLinesWith(log, text); }

    vplatform::LogCapture log;  // first in, last out: it sees every line of the test
    MakerFixture maker;
    sim::VureDuduGateway gateway;
    sim::TerminalManagementEmulator tms;
    std::shared_ptr<sim::OrvikDevice> pad = std::make_shared<sim::OrvikDevice>();
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
};

}  // namespace vendamo::testing
