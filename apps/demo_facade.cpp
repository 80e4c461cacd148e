// The facade's part of the demo: start-up against the maker-server emulator, printed as the app's
// delegate sees it, then a signed record stored and updated.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "facade/driver_factory.h"
#include "facade/maker_server_settings.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"
#include "sim/maker/maker_server.h"

namespace {

using vendamo::Vendamo;
using vplatform::Error;
using vplatform::Value;

std::string describe(const std::optional<Error>& error) {
    return error ? "(\"" + error->domain + "\", " + std::to_string(error->code) + ")" : "nil";
}

struct PrintingDelegate : vendamo::VendamoDelegate {
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        ++initCalls;
        lastSuccess = success;
        lastError = error;
        std::printf("  delegate: initialisCompleted:%s withError:%s\n", success ? "YES" : "NO",
                    describe(error).c_str());
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        std::printf("  delegate: deviceconnectionComplete:%s\n", describe(error).c_str());
    }
    void transactionSaleCompleted(const Value& r) override {
        std::printf("  delegate: sale %s\n", r.dump().c_str());
    }
    void transAuthorizationCompleted(const Value& r) override {
        std::printf("  delegate: auth %s\n", r.dump().c_str());
    }
    void transactionReturnCompleted(const Value& r) override {
        std::printf("  delegate: refund %s\n", r.dump().c_str());
    }
    void transactionCaptureCompleted(const Value& r) override {
        std::printf("  delegate: capture %s\n", r.dump().c_str());
    }
    void transactionVoidCompleted(const Value& r) override {
        std::printf("  delegate: void %s\n", r.dump().c_str());
    }
    void voiceReferralWithphone(bool, const std::string& phone) override {
        std::printf("  delegate: voice referral %s\n", phone.c_str());
    }
    void transactionMessageUpdate(const std::string& m) override {
        std::printf("  delegate: message %s\n", m.c_str());
    }
    int initCalls = 0;
    bool lastSuccess = false;
    std::optional<Error> lastError;
};

// Stands in for a gateway driver whose own build has not landed: it reports its start-up.
struct StandInDriver : vendamo::CallOneProtocol {
    explicit StandInDriver(std::string driverName) : name(std::move(driverName)) {}
    void initwithWithTokenToServerAndDelegate(const Value& configuration, const std::string&,
                                              const std::optional<std::string>&,
                                              std::weak_ptr<vendamo::VendamoDelegate> delegate) override {
        std::printf("  stand-in for %s created for gateway \"%s\"\n", name.c_str(),
                    configuration.value("name", std::string()).c_str());
        if (auto d = delegate.lock()) d->initialisCompletedWithError(true, std::nullopt);
    }
    std::vector<std::string> getPinPads() override { return {}; }
    void selectPinPadConfigurationError(const std::string&, std::optional<Error>*) override {}
    void connectPinPad(std::optional<Error>*) override {}
    void processSaleWithError(const Value&, std::optional<Error>*) override {}
    void processReturnWithError(const Value&, std::optional<Error>*) override {}
    void processVoidWithError(const Value&, std::optional<Error>*) override {}
    void phoneReferralWithAuthcode(bool, const std::string&) override {}
    void processAuthorizationWithError(const Value&, std::optional<Error>*) override {}
    void processCaptureWithError(const Value&, std::optional<Error>*) override {}
    void terminateTransaction() override {}
    void applicationSelected(long) override {}
    void signatureCapturedWithImag(bool, const vplatform::Bytes&) override {}
    std::string name;
};

bool pump(const std::function<bool()>& done) {
    return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(30));
}

}  // namespace

int runFacadeDemo() {
    std::printf("\nfacade: start-up against the maker-server emulator\n");
    sim::MakerServer maker;
    if (!maker.start()) {
        std::fprintf(stderr, "demo: the maker-server emulator could not start\n");
        return 1;
    }
    // App folders of the demo's own, with the server's public key in the bundle.
    const auto previousRoots = vplatform::Paths::roots();
    char pattern[] = "/tmp/vendamo-demo-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "bundle");
    vplatform::Paths::setRoots({root / "Documents", root / "tmp", root / "data", root / "bundle"});
    std::ofstream(root / "bundle" / "public.pem") << maker.publicKeyPem();

    vendamo::MakerServerSettings settings;
    settings.baseUrl = maker.baseUrl();
    settings.caPem = maker.https().caPem();
    vendamo::MakerServerSettings::set(settings);
    for (const char* name : {"VureDuduDriver", "Dravitonv4", "PavoraDriver"}) {
        if (!vendamo::DriverFactory::hasDriver(name)) {
            vendamo::DriverFactory::registerDriver(name,
                                                   [name] { return std::make_shared<StandInDriver>(name); });
        }
    }
    // Quiet, except for noting when the maker's server has answered a store and an update: the
    // demo ends only after their replies have been handled, so that no request is left in flight.
    std::atomic<int> storeAnswers{0}, updateAnswers{0};
    vplatform::setLogSink([&](vplatform::LogLevel, std::string_view, std::string_view line) {
        if (line.rfind("store success?", 0) == 0) ++storeAnswers;
        if (line.rfind("update success?", 0) == 0) ++updateAnswers;
    });

    maker.setGatewayConfiguration(
        "demo-merchant",
        {{"name", "pavora"}, {"sandbox", true}, {"login", "demo-login"}, {"passkey", "demo-key"}});
    maker.setGatewayConfiguration("demo-misconfigured",
                                  {{"name", "vuredudu"}, {"passkey", "k"}, {"passkey2", nullptr}});

    // Each start-up must end as the configuration says: the sandbox merchant gets its driver in test
    // mode, the one with a null key is refused by the check.
    struct StartUp {
        const char* token;
        std::optional<Error> expected;
        bool production;
    };
    const StartUp startUps[] = {{"demo-merchant", std::nullopt, false},
                                {"demo-misconfigured", Error("Dictionary Check Error", -4), true}};
    bool ok = true;
    for (const auto& startUp : startUps) {
        std::printf("Vendamo initwith:\"%s\" Delegate: -> GET /v2/gateways\n", startUp.token);
        auto app = std::make_shared<PrintingDelegate>();
        auto facade = Vendamo::initwithDelegate(startUp.token, app);
        ok = pump([&] { return app->initCalls > 0; }) && ok;
        std::printf("  production mode: %s\n", facade->getProduction() ? "YES" : "NO");
        const bool asExpected = app->lastError == startUp.expected && app->lastSuccess == !startUp.expected &&
                                facade->getProduction() == startUp.production;
        if (!asExpected) std::printf("  unexpected start-up outcome\n");
        ok = ok && asExpected;
    }

    std::printf("signed record: store, then update by its reference\n");
    auto comm = vendamo::TransactionComm::initwith("demo-merchant");
    const Value record = {{"AuthorizedAmount", "1250"}, {"Reference", "DEMO/0001"},
                          {"Transtype", "SALE"},        {"Date", "2026-12-13 12:00:00"},
                          {"status", "pending"},        {"result", "APPROVED"}};
    comm->uploadTransGateWay(record, "pavora");
    ok = pump([&] { return storeAnswers == 1; }) && maker.records().size() == 1 && ok;
    Value settled = record;
    settled["status"] = "settled";
    comm->startupdateTranscontentGatway("DEMO/0001", settled, "pavora");
    ok = pump([&] { return updateAnswers == 1; }) && !maker.records().empty() &&
         maker.records()[0].updates == 1 && ok;
    for (const auto& r : maker.records()) {
        std::printf("  emulator keeps transaction %s (gateway %s, signature verified, %d update): %s\n",
                    r.transactionId.c_str(), r.gateway.c_str(), r.updates, r.dataText.c_str());
    }

    vplatform::setLogSink({});
    vendamo::MakerServerSettings::resetForTesting();
    vplatform::Paths::setRoots(previousRoots);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::printf("facade demo %s\n", ok ? "finished" : "failed");
    return ok ? 0 : 1;
}
