// An app on the Pavora gateway, in a process of its own, for the tests of what outlives an app's exit.
//
//   pavora_app_process sale|restart <app folder> <token> <maker URL> <maker CA file> <gateway URL>
//                      <gateway CA file> <reader port>
//
// Both start the facade on the app folder (Documents, tmp, Data and Bundle beneath it) and connect to
// the Castles reader served on the loopback port. "sale" takes a sale of 12.50 and exits the moment the
// sale is reported, as an app may: "sale <result>" is written first. "restart" waits until the records
// and captures an earlier run kept have been answered, writes "drained" and exits. Exit status 0, or
// 3 when a wait ran out.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvanta/castles/corvanta_capture_outbox.h"
#include "corvanta/castles/corvanta_middleware.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "facade/maker_server_settings.h"
#include "facade/pavora_driver.h"
#include "facade/record_outbox.h"
#include "facade/vendamo.h"
#include "platform/accessory/fd_link.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"
#include "sim/castles/castles_reader.h"

namespace {

using namespace vendamo;
using vplatform::Error;
using vplatform::Value;

void say(std::string line) {
    line += '\n';
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(4);
}

struct App : VendamoDelegate {
    explicit App(bool exitOnSale) : exitOnSale(exitOnSale) {}
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        say(std::string("initialised ") + (success ? "yes" : "no") + (error ? " " + error->domain : ""));
    }
    void deviceconnectionComplete(const std::optional<Error>&) override {}
    void transactionSaleCompleted(const Value& result) override {
        say("sale " + result.dump());
        // The app is done with the sale and goes.
        if (exitOnSale) std::exit(0);
    }
    void transAuthorizationCompleted(const Value&) override {}
    void transactionReturnCompleted(const Value&) override {}
    void transactionCaptureCompleted(const Value&) override {}
    void transactionVoidCompleted(const Value&) override {}
    void voiceReferralWithphone(bool, const std::string&) override {}
    void transactionMessageUpdate(const std::string&) override {}

    const bool exitOnSale;
};

bool pumpUntil(const std::function<bool()>& done) {
    return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) return 64;
    const std::string mode = argv[1];
    const std::filesystem::path root = argv[2];
    vplatform::Paths::setRoots({root / "Documents", root / "tmp", root / "Data", root / "Bundle"});
    MakerServerSettings maker;
    maker.baseUrl = argv[4];
    maker.caFile = argv[5];
    MakerServerSettings::set(maker);
    PavoraGatewaySettings gateway;
    gateway.productionHost1 = gateway.productionHost2 = gateway.productionHost3 = argv[6];
    gateway.stagingHost = gateway.sandboxStagingHost = gateway.sandboxHost = argv[6];
    gateway.terminalFileHost = argv[6];
    gateway.caFile = argv[7];
    PavoraGatewaySettings::set(gateway);

    const auto reader = std::make_shared<sim::CastlesReader>();
    std::optional<Error> error;
    const auto link = vplatform::accessory::connectTcpAccessory(
        reader->accessoryInfo(), "127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[8])), &error);
    if (!link) return 2;

    auto app = std::make_shared<App>(mode == "sale");
    const auto facade = Vendamo::initwithDelegate(argv[3], app);
    const bool ready = pumpUntil([] {
        const auto device = CorvantaMiddleware::getInstance()->device();
        return PavoraDriver::status() == PavoraDriver::kStatusReaderConnected && device &&
               !device->updatingInProgress();
    });
    if (!ready) return 3;
    say("ready");
    if (mode == "sale") {
        std::optional<Error> refused;
        facade->processSaleWithError(Value{{"Amount", "1250"}}, &refused);
        if (refused) return 5;
        pumpUntil([] { return false; });
        return 3;
    }
    if (!pumpUntil([] {
            return RecordOutbox::shared().pendingCount() == 0 &&
                   CorvantaCaptureOutbox::shared().pendingCount() == 0;
        }))
        return 3;
    say("drained");
    return 0;
}
