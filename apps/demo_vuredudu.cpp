// The VureDudu part of the demo: the facade starts the Tillora library for a VureDudu merchant,
// checks, updates and connects an emulated Orvik PIN pad through terminal management, and runs a
// sale the VureDudu gateway approves; the signed record reaches the maker's server. Every delegate
// call is printed as the app receives it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "facade/maker_server_settings.h"
#include "facade/vendamo.h"
#include "platform/accessory/in_process_link.h"
#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "platform/store/paths.h"
#include "sim/maker/maker_server.h"
#include "sim/orvik/orvik_device.h"
#include "sim/tms/terminal_management_emulator.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/engine/tillora.h"
#include "tillora/pinpad/pin_pad.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace {

using vplatform::Error;
using vplatform::Value;

constexpr const char* kVureDuduDemoPad = "Orvik PED";

std::string vureDuduDemoError(const std::optional<Error>& error) {
    return error ? "(\"" + error->domain + "\", " + std::to_string(error->code) + ")" : "nil";
}

// Prints every call; the cardholder inserts the card when the pad prompts for it.
struct VureDuduDemoApp : vendamo::VendamoDelegate {
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        print("initialisCompleted:" + std::string(success ? "YES" : "NO") +
              " withError:" + vureDuduDemoError(error));
        started = success ? 1 : -1;
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        print("deviceconnectionComplete:" + vureDuduDemoError(error));
        connected = error ? -1 : 1;
    }
    void transactionSaleCompleted(const Value& r) override {
        print("transactionSaleCompleted: " + r.dump());
        std::lock_guard lock(mutex);
        sale = r;
        sold = true;
    }
    void transAuthorizationCompleted(const Value& r) override {
        print("transAuthorizationCompleted: " + r.dump());
    }
    void transactionReturnCompleted(const Value& r) override {
        print("transactionReturnCompleted: " + r.dump());
    }
    void transactionCaptureCompleted(const Value& r) override {
        print("transactionCaptureCompleted: " + r.dump());
    }
    void transactionVoidCompleted(const Value& r) override { print("transactionVoidCompleted: " + r.dump()); }
    void voiceReferralWithphone(bool, const std::string& phone) override {
        print("voiceReferral:withphone: " + phone);
    }
    void transactionMessageUpdate(const std::string& m) override {
        print("transactionMessageUpdate: " + m);
        if (m == "CardEntryPrompted" && onCardPrompt) onCardPrompt();
    }
    void devicedisattached() override { print("devicedisattached"); }
    bool respondsTo(std::string_view selector) const override { return selector == "devicedisattached"; }

    void print(const std::string& line) {
        std::lock_guard lock(mutex);
        std::printf("  delegate: %s\n", line.c_str());
        std::fflush(stdout);
    }

    std::mutex mutex;
    std::atomic<int> started{0}, connected{0};
    std::atomic<bool> sold{false};
    Value sale;
    std::function<void()> onCardPrompt;
};

// A Visa chip card that asks to go online and accepts the issuer's answer, verified by online PIN.
sim::OrvikDevice::Answer vureDuduDemoCard(std::uint32_t kind) {
    using Device = sim::OrvikDevice;
    vplatform::Bytes items;
    for (const auto& item :
         {Device::tlv(0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}),
          Device::tlv(0x5F24, {0x49, 0x12, 0x31}),
          Device::tlv(0xDFAE5A, {0x47, 0x61, 0x73, 0xFF, 0xFF, 0xFF, 0x00, 0x10}),
          Device::tlv(0xDFAE02, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04}),
          Device::tlv(0xDFAE03, {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}),
          Device::tlv(0x9F34, {0x42, 0x03, 0x02}), Device::tlv(0xDF28, {0x02}),
          Device::tlv(0x9F02, {0, 0, 0, 0, 0x10, 0x00})})
        items.insert(items.end(), item.begin(), item.end());
    return {Device::tlv(kind, items)};
}

std::vector<sim::TerminalManagementEmulator::Property> vureDuduDemoConfiguration(
    const std::string& gatewayUrl) {
    const std::string terminal =
        "<T><Config type='EMV' interface='contact'><Application name='v' aid='A0000000031010'>"
        "<Tag id='0x9F33'>E0F8C8</Tag></Application></Config></T>";
    std::string accounts =
        "<MerchantAccounts><MerchantAccount><Merchant id='m-1' number='1234567890' category-code='5999'>"
        "Demo Shop</Merchant><Acquirer id='acq-1' code='AC'>Acquirer</Acquirer>"
        "<CardScheme id='1' type='3'>Visa</CardScheme>"
        "<Currency numeric-code='840' char-code='USD' exponent='2' "
        "symbol='$'/></MerchantAccount></MerchantAccounts>";
    return {{"PinPadName", kVureDuduDemoPad},
            {"PinPadVersion", "2"},
            {"TerminalState", "1|1|1"},
            {"MaximumDaysBetweenTmsUpdates", "30"},
            {"MinimumMinutesBetweenStatusChecks", "60"},
            {"ServerUrl", gatewayUrl},
            {"MerchantAccounts", accounts},
            {"MerchantNameAndLocation", "Demo Shop"},
            {"SaleAmountConfirmationRequired", "0,0,0,0"},
            {"TerminalConfiguration", vplatform::base64Encode(terminal), "file"}};
}

sim::Reply vureDuduDemoXml(const std::vector<sim::TerminalManagementEmulator::Property>& properties) {
    return sim::Reply{
        200, {{"Content-Type", "text/xml"}}, sim::TerminalManagementEmulator::document(properties), {}};
}

bool vureDuduDemoPump(const std::function<bool()>& done) {
    return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(60));
}

}  // namespace

int runVureDuduDemo() {
    std::printf(
        "\nVureDudu: a sale through the Tillora library, an Orvik PIN pad and the VureDudu gateway\n");
    sim::MakerServer maker;
    sim::VureDuduGateway gateway;
    sim::TerminalManagementEmulator tms;
    if (!maker.start() || !gateway.start() || !tms.start()) {
        std::fprintf(stderr, "demo: a VureDudu emulator could not start\n");
        return 1;
    }
    const auto previousRoots = vplatform::Paths::roots();
    char pattern[] = "/tmp/vendamo-vuredudu-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "bundle");
    vplatform::Paths::setRoots({root / "Documents", root / "tmp", root / "data", root / "bundle"});
    std::ofstream(root / "bundle" / "public.pem") << maker.publicKeyPem();

    vendamo::MakerServerSettings makerSettings;
    makerSettings.baseUrl = maker.baseUrl();
    makerSettings.caPem = maker.https().caPem();
    vendamo::MakerServerSettings::set(makerSettings);
    vendamo::TerminalManagementSettings tmsSettings;
    tmsSettings.liveTmsUrl = tmsSettings.testTmsUrl = tms.url();
    tmsSettings.caPem = tms.server().caPem();
    vendamo::TerminalManagementSettings::set(tmsSettings);
    vendamo::VureDuduGatewaySettings gatewaySettings;
    gatewaySettings.liveTestEndpoint = gatewaySettings.testTestEndpoint = gateway.requestUrl();
    gatewaySettings.caPem = gateway.caPem();
    vendamo::VureDuduGatewaySettings::set(gatewaySettings);
    vplatform::DeviceInfo::sharedInstance().setModel("iPad");
    tms.setReply("status", vureDuduDemoXml({{"TerminalState", "1|1|1"}}));
    tms.setReply("config", vureDuduDemoXml(vureDuduDemoConfiguration(gateway.requestUrl())));
    maker.setGatewayConfiguration("demo-vuredudu", {{"name", "vuredudu"},
                                                    {"sandbox", true},
                                                    {"passkey", "22000001"},
                                                    {"passkey2", "DemoTransactionKey"}});

    // A test-mode Orvik pad in reach, with the card it will read.
    auto pad = std::make_shared<sim::OrvikDevice>();
    sim::OrvikDevice::PinPadProfile profile;
    profile.software = {{"M000-MPI", "1-45"}};
    pad->usePinPadProfile(profile);
    pad->pushAnswer(0xDED1, vureDuduDemoCard(0xE4));
    pad->pushAnswer(0xDED2, vureDuduDemoCard(0xE3));
    const auto link = pad->connectInProcess();
    std::printf("Orvik PIN pad emulator \"%s\" on the in-process link; VureDudu gateway emulator on %s\n",
                kVureDuduDemoPad, gateway.requestUrl().c_str());

    // Quiet, except for noting the maker server's answer to the store, so the demo ends after it.
    std::atomic<int> stored{0};
    vplatform::setLogSink([&](vplatform::LogLevel, std::string_view, std::string_view line) {
        if (line.rfind("store success?", 0) == 0) ++stored;
    });

    auto app = std::make_shared<VureDuduDemoApp>();
    app->onCardPrompt = [pad] {
        std::printf("  cardholder: inserts a Visa chip card\n");
        pad->insertChipCard();
    };
    bool ok = true;
    std::printf("Vendamo initwith:\"demo-vuredudu\" Delegate: -> GET /v2/gateways\n");
    auto facade = vendamo::Vendamo::initwithDelegate("demo-vuredudu", app);
    ok = vureDuduDemoPump([&] { return app->started != 0; }) && app->started == 1;
    if (ok) {
        std::optional<Error> error;
        std::printf("Vendamo connectDevice:\"%s\"\n", kVureDuduDemoPad);
        facade->connectDeviceConfigerror(kVureDuduDemoPad, &error);
        ok = !error && vureDuduDemoPump([&] { return app->connected != 0; }) && app->connected == 1;
        std::printf("  terminal management answered %zu request(s)\n", tms.requests().size());
    }
    if (ok) {
        std::optional<Error> error;
        std::printf("Vendamo processSale:{\"Amount\":\"1000\"}\n");
        facade->processSaleWithError(Value{{"Amount", "1000"}}, &error);
        ok = !error && vureDuduDemoPump([&] { return app->sold.load(); });
        std::lock_guard lock(app->mutex);
        ok = ok && app->sale.value("status", "") == "APPROVED";
    }
    ok = ok && vureDuduDemoPump([&] { return stored == 1; });
    for (const auto& m : gateway.messages())
        std::printf("  gateway emulator saw: %s of %s\n", m.messageType.c_str(), m.amount.c_str());
    for (const auto& r : maker.records())
        std::printf("  maker emulator keeps transaction %s (gateway %s, signature verified): %s\n",
                    r.transactionId.c_str(), r.gateway.c_str(), r.dataText.c_str());

    if (vendamo::Tillora::isInitialised()) {
        if (auto open = vendamo::Tillora::sharedInstance()->tilloraImpl()->pinpad())
            open->closeWithoutDelegateCall();
        std::optional<Error> disposed;
        vendamo::Tillora::dispose(&disposed);
    }
    link->disconnect();
    vplatform::setLogSink({});
    gateway.stop();
    vendamo::VureDuduGatewaySettings::resetForTesting();
    vendamo::TerminalManagementSettings::resetForTesting();
    vendamo::MakerServerSettings::resetForTesting();
    vplatform::Paths::setRoots(previousRoots);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::printf("VureDudu demo %s\n", ok ? "finished" : "failed");
    return ok ? 0 : 1;
}
