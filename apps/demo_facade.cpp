// The facade's part of the demo: start-up against the maker-server emulator, printed as the app's
// delegate sees it; a Pavora sale through the Castles reader and Pavora gateway emulators, stored
// signed and then voided through the maker's server; then a signed record stored and updated.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvanta/castles/corvanta_middleware.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "facade/driver_factory.h"
#include "facade/maker_server_settings.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo.h"
#include "platform/accessory/fd_link.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/maker/maker_server.h"
#include "sim/pavora/pavora_gateway.h"

namespace {

using vendamo::Vendamo;
using vplatform::Error;
using vplatform::Value;

// Prints an error as its domain and code, for example ("Dictionary Check Error", -4), and the
// absence of one as nil.
std::string describe(const std::optional<Error>& error) {
    return error ? "(\"" + error->domain + "\", " + std::to_string(error->code) + ")" : "nil";
}

// Prints each callback and keeps the outcome of the start-up. runFacadeDemo waits on initCalls and
// then compares lastSuccess and lastError with what the configuration should produce, so these
// fields are part of the check and not just output.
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
    // Reports success at once, from within the call, without contacting a gateway. The delegate is
    // held weakly, so if the app has already gone the report is dropped.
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

// Runs the main queue on the calling thread until the condition holds, for at most 30 seconds.
// Callers treat false as a failed step, so a peer that never answers ends in a failed demo and not
// in a hang.
bool pump(const std::function<bool()>& done) {
    return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(30));
}

// Counts the results of one kind the app has been handed.
struct ResultCounter {
    std::atomic<int> sales{0}, voids{0};
};

// Adds to the printing what runPavoraSale needs to follow a transaction: the last sale and void
// results and a count of each. The counts start at zero for each app object, and runPavoraSale
// relies on that by waiting for exactly 1.
struct CountingPrintingDelegate : PrintingDelegate {
    void transactionSaleCompleted(const Value& r) override {
        PrintingDelegate::transactionSaleCompleted(r);
        // The result is kept before the count goes up, so a wait that sees the new count also
        // finds the result in place. The void below keeps the same order.
        lastSale = r;
        ++counts.sales;
    }
    void transactionVoidCompleted(const Value& r) override {
        PrintingDelegate::transactionVoidCompleted(r);
        lastVoid = r;
        ++counts.voids;
    }
    void devicedisattached() override { std::printf("  delegate: devicedisattached\n"); }
    // Answers yes for this one selector and no for any other name, including those of callbacks
    // that this class does override.
    bool respondsTo(std::string_view selector) const override { return selector == "devicedisattached"; }
    ResultCounter counts;
    Value lastSale;
    Value lastVoid;
};

// A Pavora sale through the driver the start-up made: the reader answers with a chip card, the
// gateway approves, the maker's server keeps the signed record; then the maker's server voids it.
bool runPavoraSale(Vendamo& facade, CountingPrintingDelegate& app, const std::atomic<int>& storeAnswers) {
    std::printf("Pavora: waiting for the Castles reader\n");
    // Three things have to come together: the facade names a device, the middleware holds one, and
    // that device is not in the middle of an update. A sale begun sooner could meet a reader that
    // is still busy.
    const bool ready = pump([&] {
        const auto device = vendamo::CorvantaMiddleware::getInstance()->device();
        return !facade.getDevice().empty() && device && !device->updatingInProgress();
    });
    if (!ready) {
        std::printf("  the reader did not connect\n");
        return false;
    }
    std::optional<Error> error;
    std::printf("Vendamo connectDevice:\"MP200\"\n");
    facade.connectDeviceConfigerror("MP200", &error);
    std::printf("Vendamo processSale:{\"Amount\":\"1250\"}\n");
    facade.processSaleWithError(Value{{"Amount", "1250"}}, &error);
    // An error reported by the call itself ends the flow at once; otherwise the outcome arrives
    // later through the delegate, which is what the wait is for.
    if (error || !pump([&] { return app.counts.sales == 1; })) return false;
    const bool approved = app.lastSale.value("Status", "") == "APPROVED";
    // The signed record is stored meanwhile; the void below names it.
    if (!approved || !pump([&] { return storeAnswers == 1; })) return false;
    const std::string reference = app.lastSale.value("Reference", "");
    std::printf("Vendamo processVoid:{\"Amount\":\"1250\",\"Reference\":\"%s\"}\n", reference.c_str());
    facade.processVoidWithError(Value{{"Amount", "1250"}, {"Reference", reference}}, &error);
    if (error || !pump([&] { return app.counts.voids == 1; })) return false;
    // The count only says that a void result arrived; the field says whether the void was carried
    // out. A result without it reads as empty and fails.
    return app.lastVoid.value("Voided", "") == "Voided";
}

}  // namespace

// A Draviton sale through the R620 and Draviton-server emulators (demo_draviton.cpp).
bool runDravitonSale(sim::MakerServer& maker, const std::atomic<int>& storeAnswers);

// Builds a closed set of peers, points the process-wide settings at them, runs the start-ups, the
// sale and the record checks, and then puts the settings back. A failed check clears `ok` but lets
// the later parts run, so one run shows as much as it can; only a peer or folder that cannot be
// set up ends it early. The result, 0 or 1, suits a process exit code.
int runFacadeDemo() {
    std::printf("\nfacade: start-up against the maker-server emulator\n");
    sim::MakerServer maker;
    if (!maker.start()) {
        std::fprintf(stderr, "demo: the maker-server emulator could not start\n");
        return 1;
    }
    // App folders of the demo's own, with the server's public key in the bundle.
    const auto previousRoots = vplatform::Paths::roots();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal; afterwards it holds the name of the new folder.
    char pattern[] = "/tmp/vendamo-demo-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "bundle");
    vplatform::Paths::setRoots({root / "Documents", root / "tmp", root / "data", root / "bundle"});
    // The stream is a temporary, closed at the end of this statement, so the key is completely
    // written before a facade is started.
    std::ofstream(root / "bundle" / "public.pem") << maker.publicKeyPem();

    vendamo::MakerServerSettings settings;
    settings.baseUrl = maker.baseUrl();
    settings.caPem = maker.https().caPem();
    vendamo::MakerServerSettings::set(settings);

    // The Pavora gateway and a Castles reader on loopback ports.
    sim::PavoraGateway gateway;
    if (!gateway.start()) {
        std::fprintf(stderr, "demo: the Pavora gateway emulator could not start\n");
        return 1;
    }
    // The same login and key appear in the configuration that the maker's server hands out for
    // "demo-merchant" further down; change both together, or the gateway will not know the
    // merchant.
    gateway.setMerchant("demo-login", "demo-key");
    gateway.setMerchantCapabilities(
        Value{{"emv", {{"contactless", "1"}, {"configs", {{"allcvm", Value::array()}}}}}});
    vendamo::PavoraGatewaySettings gatewaySettings;
    // The production, staging and sandbox hosts all lead to the one emulator, so the sale reaches
    // it whichever mode the driver runs in.
    gatewaySettings.productionHost1 = gatewaySettings.productionHost2 = gatewaySettings.productionHost3 =
        gateway.baseUrl();
    gatewaySettings.stagingHost = gatewaySettings.sandboxStagingHost = gatewaySettings.sandboxHost =
        gateway.baseUrl();
    gatewaySettings.terminalFileHost = gateway.baseUrl();
    gatewaySettings.caPem = gateway.caPem();
    vendamo::PavoraGatewaySettings::set(gatewaySettings);
    auto reader = std::make_shared<sim::CastlesReader>();
    // Port 0 lets the system pick a free port, which is why the link below asks the server for its
    // port. If the server did not start, the link stays null and the single test after it covers
    // both failures.
    auto readerServer = sim::TcpDeviceServer::start(reader, 0);
    auto readerLink = readerServer ? vplatform::accessory::connectTcpAccessory(
                                         reader->accessoryInfo(), "127.0.0.1", readerServer->port())
                                   : nullptr;
    if (!readerLink) {
        std::fprintf(stderr, "demo: the Castles reader emulator could not be reached\n");
        return 1;
    }
    std::printf("Castles reader emulator on 127.0.0.1:%u, Pavora gateway emulator on %s\n",
                static_cast<unsigned>(readerServer->port()), gateway.baseUrl().c_str());
    for (const char* name : {"VureDuduDriver", "Dravitonv4", "PavoraDriver"}) {
        if (!vendamo::DriverFactory::hasDriver(name)) {
            vendamo::DriverFactory::registerDriver(name,
                                                   [name] { return std::make_shared<StandInDriver>(name); });
        }
    }
    // Quiet, except for noting when the maker's server has answered a store and an update: the
    // demo ends only after their replies have been handled, so that no request is left in flight.
    std::atomic<int> storeAnswers{0}, updateAnswers{0};
    // The counters depend on the exact start of two log lines: rewording "store success?" or
    // "update success?" where they are logged would make the waits below run out. The sink refers
    // to local variables, so it must be removed before this function returns.
    vplatform::setLogSink([&](vplatform::LogLevel, std::string_view, std::string_view line) {
        if (line.rfind("store success?", 0) == 0) ++storeAnswers;
        if (line.rfind("update success?", 0) == 0) ++updateAnswers;
    });

    // The sandbox flag is what the first start-up's expected production value of false rests on.
    maker.setGatewayConfiguration(
        "demo-merchant",
        {{"name", "pavora"}, {"sandbox", true}, {"login", "demo-login"}, {"passkey", "demo-key"}});
    // The null passkey2 is deliberate: it is the entry that the configuration check has to refuse
    // with code -4.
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
    // Keeps each app and facade alive until the function ends. Drivers receive the delegate as a
    // weak pointer, so an app that died with its loop pass would silently miss later callbacks.
    std::vector<std::shared_ptr<CountingPrintingDelegate>> apps;
    std::vector<std::shared_ptr<Vendamo>> facades;
    for (const auto& startUp : startUps) {
        std::printf("Vendamo initwith:\"%s\" Delegate: -> GET /v2/gateways\n", startUp.token);
        auto app = std::make_shared<CountingPrintingDelegate>();
        auto facade = Vendamo::initwithDelegate(startUp.token, app);
        apps.push_back(app);
        facades.push_back(facade);
        // The wait stands on the left of && so that it runs even when an earlier start-up has
        // already failed; the same order is used for the waits below.
        ok = pump([&] { return app->initCalls > 0; }) && ok;
        std::printf("  production mode: %s\n", facade->getProduction() ? "YES" : "NO");
        // Success must be the exact opposite of an expected error. For "demo-misconfigured" that
        // means the -4 error, success false and production mode still on; a matching error with
        // the wrong mode also counts as unexpected.
        const bool asExpected = app->lastError == startUp.expected && app->lastSuccess == !startUp.expected &&
                                facade->getProduction() == startUp.production;
        if (!asExpected) std::printf("  unexpected start-up outcome\n");
        ok = ok && asExpected;
        // Only a start-up that was meant to succeed, and did, has a driver to sell with; the
        // refused merchant stops here.
        if (asExpected && !startUp.expected) {
            const bool sold = runPavoraSale(*facade, *app, storeAnswers);
            std::printf("  emulator kept %zu signed record(s) and carried out %zu follow-up(s)\n",
                        maker.records().size(), maker.followUps().size());
            if (!sold) std::printf("  the Pavora sale did not complete\n");
            ok = ok && sold;
        }
    }

    std::printf("signed record: store, then update by its reference\n");
    // Uses TransactionComm directly, without a facade or driver, so storing and updating are
    // checked apart from any sale.
    auto comm = vendamo::TransactionComm::initwith("demo-merchant");
    const Value record = {{"AuthorizedAmount", "1250"}, {"Reference", "DEMO/0001"},
                          {"Transtype", "SALE"},        {"Date", "2026-12-13 12:00:00"},
                          {"status", "pending"},        {"result", "APPROVED"}};
    // Taken as baselines because the Pavora sale has already stored a record: after one answered
    // store, the wait below looks for 2, and the maker's server must hold exactly one record more.
    const int storedBefore = storeAnswers;
    const std::size_t recordsBefore = maker.records().size();
    comm->uploadTransGateWay(record, "pavora");
    ok = pump([&] { return storeAnswers == storedBefore + 1; }) &&
         maker.records().size() == recordsBefore + 1 && ok;
    Value settled = record;
    settled["status"] = "settled";
    // The update finds its record by "DEMO/0001", the Reference in the stored data, so the two
    // must stay equal.
    comm->startupdateTranscontentGatway("DEMO/0001", settled, "pavora");
    // Unlike the stores, this is counted from zero: it has to be the first update answered in the
    // whole demo. The emptiness test protects back(), which must not be called on an empty list.
    ok = pump([&] { return updateAnswers == 1; }) && !maker.records().empty() &&
         maker.records().back().updates == 1 && ok;
    for (const auto& r : maker.records()) {
        std::printf("  emulator keeps transaction %s (gateway %s, signature verified, %d update): %s\n",
                    r.transactionId.c_str(), r.gateway.c_str(), r.updates, r.dataText.c_str());
    }

    // Run into a variable first, so that the sale takes place even if `ok` is already false.
    const bool dravitonSold = runDravitonSale(maker, storeAnswers);
    ok = dravitonSold && ok;

    // Removed before the counters it refers to go out of scope, and before the peers are stopped.
    vplatform::setLogSink({});
    readerServer->stop();
    gateway.stop();
    vendamo::PavoraGatewaySettings::resetForTesting();
    vendamo::MakerServerSettings::resetForTesting();
    vplatform::Paths::setRoots(previousRoots);
    // With an error code given, a folder that cannot be removed does not throw and leaves the
    // demo's result as it was.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::printf("facade demo %s\n", ok ? "finished" : "failed");
    return ok ? 0 : 1;
}
