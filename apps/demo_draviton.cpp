// The Draviton part of the demo: a merchant set up for the Draviton service starts up against the
// maker-server emulator, and a sale runs through the Draviton driver, the emulated R620 on the
// simulated Bluetooth LE radio and the Draviton-server emulator on loopback TLS. Every delegate call
// is printed; the approved sale is stored signed on the maker's server.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "draviton/core/dvt_credentials.h"
#include "draviton/core/dvt_network_tools.h"
#include "facade/vendamo.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/api/kespa_controller.h"
#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "sim/draviton/draviton_server.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"
#include "sim/maker/maker_server.h"

namespace {

using vendamo::Vendamo;
using vplatform::Error;
using vplatform::Value;

constexpr const char* kDravitonDemoToken = "demo-draviton-merchant";
constexpr const char* kDravitonDemoApiKey = "demo-draviton-api-key";
constexpr const char* kDravitonDemoAccount = "demo-draviton-account";

std::string dravitonDemoError(const std::optional<Error>& error) {
    return error ? "(\"" + error->domain + "\", " + std::to_string(error->code) + ")" : "nil";
}

bool dravitonDemoPump(const std::function<bool()>& done) {
    return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(30));
}

vplatform::Bytes dravitonDemoHex(std::string_view text) {
    return vplatform::hex::decode(text).value_or(vplatform::Bytes{});
}

// The app of the Draviton sale: prints every delegate call and signs when asked.
struct DravitonDemoApp : vendamo::VendamoDelegate {
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        std::printf("  delegate: initialisCompleted:%s withError:%s\n", success ? "YES" : "NO",
                    dravitonDemoError(error).c_str());
        initialised = success;
        ++initCalls;
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        std::printf("  delegate: deviceconnectionComplete:%s\n", dravitonDemoError(error).c_str());
    }
    void transactionSaleCompleted(const Value& r) override {
        std::printf("  delegate: transactionSaleCompleted: %s\n", r.dump().c_str());
        sale = r;
    }
    void transAuthorizationCompleted(const Value& r) override {
        std::printf("  delegate: transAuthorizationCompleted: %s\n", r.dump().c_str());
    }
    void transactionReturnCompleted(const Value& r) override {
        std::printf("  delegate: transactionReturnCompleted: %s\n", r.dump().c_str());
    }
    void transactionCaptureCompleted(const Value& r) override {
        std::printf("  delegate: transactionCaptureCompleted: %s\n", r.dump().c_str());
    }
    void transactionVoidCompleted(const Value& r) override {
        std::printf("  delegate: transactionVoidCompleted: %s\n", r.dump().c_str());
    }
    void voiceReferralWithphone(bool, const std::string& phone) override {
        std::printf("  delegate: voiceReferralWithphone: %s\n", phone.c_str());
    }
    void transactionMessageUpdate(const std::string& m) override {
        std::printf("  delegate: transactionMessageUpdate: %s\n", m.c_str());
    }
    void devicedisattached() override { std::printf("  delegate: devicedisattached\n"); }
    void captureSignature() override {
        std::printf("  delegate: captureSignature -> Vendamo signatureCaptured:YES withImag:<PNG>\n");
        if (auto facade = Vendamo::shared()) facade->signatureCapturedWithImag(true, {0x89, 'P', 'N', 'G'});
    }
    bool respondsTo(std::string_view selector) const override {
        return selector == "devicedisattached" || selector == "captureSignature";
    }
    int initCalls = 0;
    bool initialised = false;
    std::optional<Value> sale;
};

}  // namespace

// A Draviton sale of 12.50 with a dipped chip card; true when it was approved and stored.
bool runDravitonSale(sim::MakerServer& maker, const std::atomic<int>& storeAnswers) {
    std::printf("\nDraviton: a sale through the R620 and the Draviton-server emulator\n");
    auto merchantKey = vplatform::crypto::RsaKey::generate(2048);
    if (!merchantKey.ok()) return false;
    sim::DravitonServer server(std::move(merchantKey).value());
    server.addMerchant(kDravitonDemoApiKey, kDravitonDemoAccount, "Demo Shop");
    if (!server.start()) {
        std::fprintf(stderr, "demo: the Draviton-server emulator could not start\n");
        return false;
    }
    draviton::DVTServerSettings settings;
    settings.baseUrlV2Production = server.v2Base();
    settings.caPem = server.https().caPem();
    draviton::DVTServerSettings::set(settings);
    draviton::setBaseUrlV1Production(server.v1Base());
    maker.setGatewayConfiguration(kDravitonDemoToken, {{"name", "draviton"},
                                                       {"sandbox", true},
                                                       {"login", kDravitonDemoApiKey},
                                                       {"passkey", kDravitonDemoAccount}});

    // An R620 on the simulated radio; its chip card approves what the host approves.
    sim::KespaReaderProfile profile;
    profile.productId = "CHB10";
    profile.deviceInfoTlv = dravitonDemoHex("DF8237023830");
    auto reader = std::make_shared<sim::KespaBleReader>("RDR10620-LE");
    reader->setRssi(-60);
    reader->powerOn();
    auto emulator = sim::KespaReaderEmulator::attach(*reader, profile);
    auto cardWaitArmed = std::make_shared<std::atomic<bool>>(false);
    emulator->setAnswer("8100", [cardWaitArmed](const sim::KespaReaderEmulator::HostCommand&) {
        *cardWaitArmed = true;
        return sim::KespaReaderEmulator::Answer{"0101", dravitonDemoHex("DF0E0101"), 0};
    });
    const std::weak_ptr<sim::KespaReaderEmulator> weakEmulator = emulator;
    emulator->setAnswer("8218", [weakEmulator](const sim::KespaReaderEmulator::HostCommand& command) {
        const bool approved = vplatform::hex::encode(command.data).find("8A023030") != std::string::npos;
        vplatform::MainQueue::shared()->post([weakEmulator, approved] {
            const auto reply = weakEmulator.lock();
            if (!reply) return;
            reply->sendMessage({"0248", dravitonDemoHex("DF3C099F2701409F260211AA"), 0});
            reply->sendMessage(
                {"0226", dravitonDemoHex(approved ? "DF2A0100DF82210101" : "DF2A0101DF82210101"), 0});
        });
        return sim::KespaReaderEmulator::Answer{"0219", {}, 0};
    });
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    std::printf("R620 emulator powered on as \"%s\", Draviton-server emulator on %s\n",
                reader->name().value_or("").c_str(), server.v1Base().c_str());

    // The reader library's Bluetooth side comes up first, as an app's would at launch.
    draviton::KespaController::sharedController();
    if (!dravitonDemoPump([] {
            return draviton::CH3_GenericChannelController::sharedController()->isBluetoothEnabled();
        })) {
        std::printf("  Bluetooth did not come up\n");
    }

    auto app = std::make_shared<DravitonDemoApp>();
    std::printf("Vendamo initwith:\"%s\" Delegate: -> GET /v2/gateways\n", kDravitonDemoToken);
    auto facade = Vendamo::initwithDelegate(kDravitonDemoToken, app);
    bool ok = dravitonDemoPump([&] { return app->initCalls > 0; }) && app->initialised;
    std::optional<Error> error;
    if (ok) {
        std::printf("Vendamo connectDevice:\"R620\"\n");
        facade->connectDeviceConfigerror("R620", &error);
        std::printf("Vendamo processSale:{\"Amount\":\"1250\"}\n");
        facade->processSaleWithError(Value{{"Amount", "1250"}}, &error);
        ok = !error;
    }
    // The driver scans for the reader, selects it and begins; the card goes in once the wait is armed.
    ok = ok && dravitonDemoPump([&] {
             reader->advertiseNow();
             return cardWaitArmed->load();
         });
    if (ok) {
        std::printf("R620 emulator: card inserted\n");
        emulator->sendMessage({"0102", dravitonDemoHex("DF500101"), 0});
    }
    const int storedBefore = storeAnswers;
    ok = ok && dravitonDemoPump([&] { return app->sale.has_value(); }) &&
         app->sale->value("status", "") == "APPROVED" &&
         dravitonDemoPump([&] { return storeAnswers > storedBefore; });
    std::printf("  Draviton-server emulator kept %zu charge(s); the maker's server %zu signed record(s)\n",
                server.charges().size(), maker.records().size());
    if (!ok) std::printf("  the Draviton sale did not complete: %s\n", dravitonDemoError(error).c_str());

    reader->powerOff();
    server.stop();
    draviton::DVTServerSettings::resetForTesting();
    draviton::setBaseUrlV1Production("");
    return ok;
}
