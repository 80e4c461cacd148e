// The Pavora gateway in the demo: a sale through the Castles reader and the Pavora gateway emulator,
// stored signed on the maker's server; then part of it refunded and the sale voided, both carried out
// by the maker's server.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "apps/demo_flows.h"
#include "apps/demo_support.h"
#include "corvanta/castles/corvanta_middleware.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "facade/vendamo.h"
#include "platform/accessory/fd_link.h"
#include "platform/core/hex.h"
#include "platform/net/http_client.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/pavora/pavora_gateway.h"
#include "sim/peers/served_peers.h"

namespace vendamo::demo {
namespace {

using vplatform::Error;
using vplatform::Value;

// This and the next constant only label printed steps and outcomes; kPavoraDemoModule below is the
// name actually handed to the facade to connect the reader.
constexpr const char* kPavoraDemoGateway = "pavora";
constexpr const char* kPavoraDemoDevice = "Castles MP200";
constexpr const char* kPavoraDemoModule = "MP200";

// Lists whatever the emulator holds at the moment of the call, without filtering by kind or
// reference, so the caller must wait for the result it wants to show before asking.
std::string pavoraDemoFollowUps(const sim::MakerServer& maker) {
    std::string line = "  gateway: maker-server emulator carried out";
    const auto followUps = maker.followUps();
    if (followUps.empty()) return line + " no follow-up";
    for (const auto& f : followUps) line += " " + f.action + " of " + f.reference + " (" + f.amount + ")";
    return line;
}

// The reader's card read carries the amount the reader was started with (9F02, six BCD bytes); the
// emulator's built-in read has a fixed one.
vplatform::Bytes pavoraDemoCardRead(long amount) {
    vplatform::Bytes read = sim::CastlesReader::defaultStartAnswer();
    char digits[13];
    // Twelve zero-padded digits plus the terminator fill the 13 chars exactly. An amount of 1234
    // becomes "000000001234", which decodes to the bytes 00 00 00 00 12 34; text that does not
    // decode leaves six zero bytes instead.
    std::snprintf(digits, sizeof digits, "%012ld", amount);
    const auto bcd = vplatform::hex::decode(digits).value_or(vplatform::Bytes(6, 0));
    // The length byte 06 is part of the pattern, so only a six-byte 9F02 matches and its value
    // starts three bytes after the match.
    const vplatform::Bytes tag{0x9F, 0x02, 0x06};
    const auto at = std::search(read.begin(), read.end(), tag.begin(), tag.end());
    // The value is overwritten in place, which keeps the read's size and the lengths inside it as
    // they were. A read without the tag is returned unchanged.
    if (at != read.end()) std::copy(bcd.begin(), bcd.end(), at + static_cast<std::ptrdiff_t>(tag.size()));
    return read;
}

// `gateway` is the emulator of this run, or none when the sale goes to the endpoints' gateway.
FlowOutcome pavoraDemoSale(Vendamo& facade, DemoApp& app, DemoWorkspace& workspace,
                           const sim::PavoraGateway* gateway, sim::CastlesReader& reader, long amount,
                           const StepPrinter& print, std::string& reference) {
    Flow flow(print, "sale", kPavoraDemoDevice, kPavoraDemoGateway);
    // Both sides have to be ready: the facade must name a device, and the middleware must hold one
    // that is not in the middle of an update. A null device counts as not ready yet.
    const bool ready = pumpUntil([&] {
        const auto device = CorvantaMiddleware::getInstance()->device();
        return !facade.getDevice().empty() && device && !device->updatingInProgress();
    });
    if (!ready) return flow.fail("the Castles reader did not connect");
    std::optional<Error> error;
    flow.step(std::string("Vendamo connectDevice:\"") + kPavoraDemoModule + "\"");
    facade.connectDeviceConfigerror(kPavoraDemoModule, &error);
    // The card is read once the reader has been started and shows its prompt.
    reader.setStartAnswer(pavoraDemoCardRead(amount));
    // The answer and this hold are set before processSale starts the reader, so the card cannot be
    // read until presentCard is called below.
    reader.setWaitForCard(true);
    // The handler shares ownership of the flag, so a message arriving late cannot write to a local
    // that has gone. It is atomic so that it may be set on another thread than the one waiting.
    auto prompted = std::make_shared<std::atomic<bool>>(false);
    app.setOnMessage([prompted](const std::string& message) {
        if (message == "Swipe, Dip Or Tap") *prompted = true;
    });
    const Value request{{"Amount", std::to_string(amount)}};
    flow.step("Vendamo processSale:" + request.dump());
    // Taken before the sale is requested, so an answer stored during the sale is not already part
    // of the baseline given to concludeDemoSale.
    const int storedBefore = workspace.storeAnswers();
    facade.processSaleWithError(request, &error);
    if (error) return flow.fail("processSale refused " + describeError(error));
    // Waits for the prompt at the app and for a command starting with 0x6A at the reader. Either
    // one alone would not show that the two ends agree that a card is expected. The commands are
    // copied first so that begin and end belong to the same list.
    const bool started = pumpUntil([&] {
        const auto heard = reader.receivedCommands();
        return *prompted && std::any_of(heard.begin(), heard.end(),
                                        [](const vplatform::Bytes& p) { return !p.empty() && p[0] == 0x6A; });
    });
    // Removed before the outcome is looked at, so the handler is gone on the failing path too.
    app.setOnMessage({});
    if (!started) return flow.fail("the reader was never started");
    flow.step("  reader: Castles MP200 asks for a card; the cardholder dips a Visa chip card");
    reader.presentCard();
    return concludeDemoSale(
        flow, app, workspace, amount, storedBefore, reference, [&](const std::string& ref) {
            // Without an emulator there is no request list to count, so only the reference can be
            // reported.
            if (!gateway) return "  gateway: the Pavora gateway answered; reference " + ref;
            return "  gateway: Pavora gateway emulator answered " +
                   std::to_string(gateway->requests().size()) + " request(s); reference " + ref;
        });
}

// Runs the refund or the void of an earlier sale through the same steps: build the request, wait
// for the matching result, show what the maker's server did, then check the result's own text. An
// empty reference means the sale gave nothing to act on, and the flow fails before the facade is
// called.
FlowOutcome pavoraDemoFollowUp(Vendamo& facade, DemoApp& app, DemoWorkspace& workspace, bool refund,
                               long amount, const std::string& reference, const StepPrinter& print) {
    Flow flow(print, refund ? "refund" : "void", kPavoraDemoDevice, kPavoraDemoGateway);
    if (reference.empty())
        return flow.fail(std::string("no approved sale to ") + (refund ? "refund" : "void"));
    // Only the refund uses this, to send the sale's Cardinfo back with the reference; a result
    // without that field gives an empty string.
    const Value sale = app.lastResult("transactionSaleCompleted");
    std::optional<Error> error;
    const char* kind = refund ? "transactionReturnCompleted" : "transactionVoidCompleted";
    if (refund) {
        // A refund asks for the part that refundAmountOf works out, while the void below names the
        // whole sale amount.
        const Value request{{"Amount", std::to_string(refundAmountOf(amount))},
                            {"Reference", reference},
                            {"Cardinfo", sale.value("Cardinfo", "")}};
        flow.step("Vendamo processReturn:" + request.dump());
        facade.processReturnWithError(request, &error);
    } else {
        const Value request{{"Amount", std::to_string(amount)}, {"Reference", reference}};
        flow.step("Vendamo processVoid:" + request.dump());
        facade.processVoidWithError(request, &error);
    }
    if (error) return flow.fail("the request was refused " + describeError(error));
    // The count is compared with zero, not with a count taken before the request, so this relies
    // on each kind of follow-up being run once per DemoApp, as runPavoraFlows does.
    if (!pumpUntil([&] { return app.resultCount(kind) > 0; })) return flow.fail("no result");
    flow.step(pavoraDemoFollowUps(workspace.maker()));
    const Value result = app.lastResult(kind);
    // A result arriving is not enough: it must carry the exact word for its kind. A missing field
    // reads as an empty string and so counts as not approved.
    const bool done =
        refund ? result.value("Refunded", "") == "Refunded" : result.value("Voided", "") == "Voided";
    if (!done) return flow.fail(refund ? "refund not approved" : "void not approved");
    return flow.pass((refund ? "refunded " + result.value("AuthorizedAmount", "") + " of " : "voided ") +
                     reference + " on the maker's server");
}

// A merchant whose configuration lacks its second key: the facade refuses it before any driver runs.
FlowOutcome pavoraDemoRefusedStartUp(DemoWorkspace& workspace, const StepPrinter& print) {
    Flow flow(print, "refused start-up", "-", "");
    constexpr const char* kToken = "demo-misconfigured";
    // The null passkey2 is the one defect under test. The configuration is filed under a token of
    // its own, apart from the merchant the sale uses.
    workspace.maker().setGatewayConfiguration(
        kToken, {{"name", "vuredudu"}, {"passkey", "k"}, {"passkey2", nullptr}});
    // A new DemoApp is needed because the sale's own app has already recorded a start-up outcome,
    // which would end the wait below at once.
    auto app = std::make_shared<DemoApp>(print);
    flow.step("Vendamo initwith:<the misconfigured merchant's token> Delegate: -> GET /v2/gateways");
    auto facade = Vendamo::initwithDelegate(kToken, app);
    // Zero means no outcome yet. Any other value ends the wait, so an unexpected successful start
    // is caught by the check for -1 below instead of running into the time-out.
    if (!pumpUntil([&] { return app->started() != 0; })) return flow.fail("no start-up outcome");
    const std::optional<Error> expected = Error("Dictionary Check Error", -4);
    if (app->started() != -1 || app->lastStartError() != expected)
        return flow.fail("the configuration was not refused by its check");
    return flow.pass("refused with " + describeError(expected));
}

}  // namespace

// Sets up the peers first, then the settings, then the facade, because the facade's drivers must
// find their hosts and reader in place. The flows share one facade, app and sale reference, so
// their order matters.
std::vector<FlowOutcome> runPavoraFlows(const DemoRequest& request, const StepPrinter& print) {
    const auto& endpoints = request.endpoints;
    print(endpoints
              ? "\n== Pavora: the Castles MP200 reader on a loopback port, the Pavora gateway at " +
                    endpoints->gatewayUrl
              : "\n== Pavora: the Castles MP200 reader on a loopback port, the Pavora gateway emulator on "
                "loopback TLS");
    std::vector<FlowOutcome> done;
    // Records the failure in `done` and returns a copy of it. Early exits return that copy; the
    // start-up failure further down ignores it, so that the shutdown at the end still runs.
    const auto failAll = [&](const std::string& step) {
        failDemoFlows(done, request, print, kPavoraDemoDevice, kPavoraDemoGateway, step);
        return done;
    };
    DemoWorkspace workspace("pavora", endpoints);
    if (!workspace.ready()) return failAll("the maker-server emulator could not start");
    const sim::DemoMerchant& merchant = sim::demoMerchant("pavora");
    // Stays empty when endpoints are given; later code tests this to decide whether there is an
    // emulator to query or stop.
    std::optional<sim::PavoraGateway> gateway;
    PavoraGatewaySettings gatewaySettings;
    std::string gatewayUrl;
    if (endpoints) {
        gatewayUrl = endpoints->gatewayUrl;
        gatewaySettings.caPem = endpoints->caPem;
    } else {
        gateway.emplace();
        if (!gateway->start()) return failAll("the Pavora gateway emulator could not start");
        // The emulator is given the login and passkey from the same merchant configuration that
        // the workspace is told to use later, so both sides hold matching credentials.
        gateway->setMerchant(merchant.configuration["login"].get<std::string>(),
                             merchant.configuration["passkey"].get<std::string>());
        gateway->setMerchantCapabilities(sim::demoPavoraCapabilities());
        gatewayUrl = gateway->baseUrl();
        gatewaySettings.caPem = gateway->caPem();
    }
    // Every host setting gets the one URL, so whichever environment or fallback host is picked,
    // the request goes to this run's gateway.
    gatewaySettings.productionHost1 = gatewaySettings.productionHost2 = gatewaySettings.productionHost3 =
        gatewayUrl;
    gatewaySettings.stagingHost = gatewaySettings.sandboxStagingHost = gatewaySettings.sandboxHost =
        gatewayUrl;
    gatewaySettings.terminalFileHost = gatewayUrl;
    // These settings are shared beyond this function, so each way out after this point has to
    // reset them.
    PavoraGatewaySettings::set(gatewaySettings);
    auto reader = std::make_shared<sim::CastlesReader>();
    // Port 0 lets the system pick a free port; the link and the printed line therefore read the
    // real one from the server.
    auto readerServer = sim::TcpDeviceServer::start(reader, 0);
    auto readerLink = readerServer ? vplatform::accessory::connectTcpAccessory(
                                         reader->accessoryInfo(), "127.0.0.1", readerServer->port())
                                   : nullptr;
    // A null link covers both cases: the server did not start, or it started and the connection
    // failed.
    if (!readerLink) {
        PavoraGatewaySettings::resetForTesting();
        return failAll("the Castles reader emulator could not be reached");
    }
    print("Castles reader emulator on 127.0.0.1:" + std::to_string(readerServer->port()) +
          "; Pavora gateway " + (gateway ? "emulator " : "") + "on " + gatewayUrl + "; maker's server on " +
          workspace.makerUrl());
    workspace.useMerchant(merchant);

    auto app = std::make_shared<DemoApp>(print);
    bool started = false;
    auto facade = startDemoFacade(merchant.token, app, print, &started);
    if (!started) {
        failAll("start-up against the maker's server");
    } else {
        std::string reference;
        done.push_back(pavoraDemoSale(*facade, *app, workspace, gateway ? &*gateway : nullptr, *reader,
                                      request.amount, print, reference));
        // The follow-ups and the refused start-up work on the maker-server emulator inside the
        // workspace, so they are left out when that server is external.
        if (!request.saleOnly && !workspace.external()) {
            // The refund comes before the void and both use the reference filled in by the sale;
            // if the sale left it empty, both report a failure.
            done.push_back(
                pavoraDemoFollowUp(*facade, *app, workspace, true, request.amount, reference, print));
            done.push_back(
                pavoraDemoFollowUp(*facade, *app, workspace, false, request.amount, reference, print));
            done.push_back(pavoraDemoRefusedStartUp(workspace, print));
        }
    }
    // A chip sale is captured at the gateway after it has been reported: the capture reaches the
    // gateway before the run ends and its peers stop.
    pumpUntil([] { return vplatform::httpRequestsInFlight() == 0; });
    readerServer->stop();
    if (gateway) gateway->stop();
    PavoraGatewaySettings::resetForTesting();
    return done;
}

}  // namespace vendamo::demo
