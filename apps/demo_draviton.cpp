// The Draviton gateway in the demo: a merchant set up for the Draviton service starts up against the
// maker-server emulator; a sale runs through the Draviton driver, the emulated R620 on the simulated
// Bluetooth LE radio and the Draviton-server emulator on loopback TLS; then part of it is refunded and
// the sale voided. Approved operations are stored signed on the maker's server.
#include <memory>
#include <optional>
#include <string>

#include "apps/demo_flows.h"
#include "apps/demo_support.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_network_tools.h"
#include "facade/vendamo.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/api/kespa_controller.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "sim/draviton/draviton_server.h"
#include "sim/kespa/r620_reader.h"
#include "sim/peers/served_peers.h"

namespace vendamo::demo {
namespace {

using vplatform::Error;
using vplatform::Value;

constexpr const char* kDravitonDemoGateway = "draviton";
constexpr const char* kDravitonDemoDevice = "R620";

// Shows the gateway's own view of a charge next to what the driver reported to the app. An id the
// emulator does not hold yields a line saying so, not a failure: the flows pass or fail on their
// other checks. Refunds are joined with commas, so 250 and 100 print as [250,100] and a charge
// without refunds prints [].
std::string dravitonDemoCharge(const sim::DravitonServer& server, const std::string& id) {
    const auto charge = server.charge(id);
    if (!charge) return "  gateway: the Draviton-server emulator holds no charge " + id;
    std::string refunds;
    for (const auto r : charge->refunds) refunds += (refunds.empty() ? "" : ",") + std::to_string(r);
    return "  gateway: Draviton-server emulator holds charge " + id + ": captured " +
           std::to_string(charge->captured) + ", refunds [" + refunds + "], " +
           (charge->voided ? "voided" : "not voided");
}

// `server` is the emulator of this run, or none when the sale goes to the endpoints' service.
FlowOutcome dravitonDemoSale(Vendamo& facade, DemoApp& app, DemoWorkspace& workspace, sim::R620Reader& reader,
                             const sim::DravitonServer* server, long amount, const StepPrinter& print,
                             std::string& reference) {
    Flow flow(print, "sale", kDravitonDemoDevice, kDravitonDemoGateway);
    std::optional<Error> error;
    flow.step(std::string("Vendamo connectDevice:\"") + kDravitonDemoDevice + "\"");
    facade.connectDeviceConfigerror(kDravitonDemoDevice, &error);
    // Amounts travel through the facade as text in minor units, so 1250 goes out as "1250".
    const Value request{{"Amount", std::to_string(amount)}};
    flow.step("Vendamo processSale:" + request.dump());
    facade.processSaleWithError(request, &error);
    if (error) return flow.fail("processSale refused " + describeError(error));
    // The driver scans for the reader, selects it and begins; the card goes in once it waits for a chip.
    if (!pumpUntil([&] {
            // The reader advertises again each time the condition is checked, so a scan that
            // begins after the first advertisement can still find it.
            reader.radio().advertiseNow();
            return reader.waitsForCard();
        }))
        return flow.fail("the R620 never asked for a card");
    flow.step("  reader: R620 waits for a card; the cardholder inserts a chip card");
    reader.insertCard();
    const int storedBefore = workspace.storeAnswers();
    // The callback puts off the gateway's line until a reference is at hand. Without an emulator
    // to ask, as when endpoints are given, the line can only name that reference.
    return concludeDemoSale(flow, app, workspace, amount, storedBefore, reference,
                            [&](const std::string& ref) {
                                return server ? dravitonDemoCharge(*server, ref)
                                              : "  gateway: the Draviton service charged " + ref;
                            });
}

// Has to follow dravitonDemoSale on the same app, since it needs both the sale's reference and the
// sale result the app last received. It passes only when the app gets an approved refund and the
// maker's server holds a verified record of it; the emulator's charge is printed for the reader of
// the output but not tested.
FlowOutcome dravitonDemoRefund(Vendamo& facade, DemoApp& app, DemoWorkspace& workspace,
                               const sim::DravitonServer& server, long amount, const std::string& reference,
                               const StepPrinter& print) {
    Flow flow(print, "refund", kDravitonDemoDevice, kDravitonDemoGateway);
    if (reference.empty()) return flow.fail("no approved sale to refund");
    const Value sale = app.lastResult("transactionSaleCompleted");
    // The card data comes from the sale's result; if that has no Cardinfo, an empty string is
    // sent.
    const Value request{{"Amount", std::to_string(refundAmountOf(amount))},
                        {"Reference", reference},
                        {"Cardinfo", sale.value("Cardinfo", "")}};
    flow.step("Vendamo processReturn:" + request.dump());
    std::optional<Error> error;
    // Read before the request because the sale's own store is already counted. With a count of 1
    // here, the wait further down ends at 2; a count read after the call might already include the
    // refund's answer, and the wait would then run out.
    const int storedBefore = workspace.storeAnswers();
    facade.processReturnWithError(request, &error);
    if (error) return flow.fail("processReturn refused " + describeError(error));
    if (!pumpUntil([&] { return app.resultCount("transactionReturnCompleted") > 0; }))
        return flow.fail("no refund result");
    flow.step(dravitonDemoCharge(server, reference));
    const Value refund = app.lastResult("transactionReturnCompleted");
    // A result without a "Refunded" field reads as empty here and fails, even if it is approved.
    if (!approved(refund) || refund.value("Refunded", "") != "Refunded")
        return flow.fail("refund not approved");
    if (!pumpUntil([&] { return workspace.storeAnswers() > storedBefore; }))
        return flow.fail("the maker's server did not answer the refund's store");
    // The refund is stored under its own Reference from the result, not under the sale's
    // `reference`, which names the charge.
    const auto record = verifiedRecord(workspace.maker(), refund.value("Reference", ""));
    if (!record) return flow.fail("no verified record of the refund on the maker's server");
    flow.step("  stored: maker-server emulator keeps " + *record);
    return flow.pass("refunded " + refund.value("AuthorizedAmount", "") + " of " + reference + ", " +
                     *record);
}

// Where the refund is proved by a new record, the void is proved by a change to the sale's
// existing one. The record's id and update count are therefore read before the request, and the
// same record is examined again after the maker's server has answered.
FlowOutcome dravitonDemoVoid(Vendamo& facade, DemoApp& app, DemoWorkspace& workspace,
                             const sim::DravitonServer& server, long amount, const std::string& reference,
                             const StepPrinter& print) {
    Flow flow(print, "void", kDravitonDemoDevice, kDravitonDemoGateway);
    if (reference.empty()) return flow.fail("no approved sale to void");
    // The void names the full sale amount, although runDravitonFlows has already run the partial
    // refund.
    const Value request{{"Amount", std::to_string(amount)}, {"Reference", reference}};
    flow.step("Vendamo processVoid:" + request.dump());
    std::optional<Error> error;
    const int updatedBefore = workspace.updateAnswers();
    const std::string recordId = recordIdOf(workspace.maker(), reference);
    const auto saleRecord = workspace.maker().recordById(recordId);
    // Lets the last check tell this void's update from earlier ones; a sale record that cannot be
    // found counts as 0 updates.
    const int recordUpdates = saleRecord ? saleRecord->updates : 0;
    facade.processVoidWithError(request, &error);
    if (error) return flow.fail("processVoid refused " + describeError(error));
    if (!pumpUntil([&] { return app.resultCount("transactionVoidCompleted") > 0; }))
        return flow.fail("no void result");
    flow.step(dravitonDemoCharge(server, reference));
    const Value voided = app.lastResult("transactionVoidCompleted");
    if (voided.value("Voided", "") != "Voided") return flow.fail("void not approved");
    // The app's result and the maker's server's answer are separate events, so the record is read
    // only after the answer; reading it at the first event could miss the update.
    if (!pumpUntil([&] { return workspace.updateAnswers() > updatedBefore; }))
        return flow.fail("the maker's server did not answer the update");
    const auto record = updatedRecord(workspace.maker(), recordId, recordUpdates);
    if (!record) return flow.fail("the sale's record on the maker's server was not updated");
    flow.step("  stored: maker-server emulator keeps " + *record);
    return flow.pass("voided " + reference + ", " + *record);
}

}  // namespace

// The order of the set-up matters: peers and process-wide service addresses first, then the reader
// and Bluetooth, and the facade last, because its driver calls the service as it is created. The
// flows then share one facade, one app and the reference that the sale leaves behind.
std::vector<FlowOutcome> runDravitonFlows(const DemoRequest& request, const StepPrinter& print) {
    const auto& endpoints = request.endpoints;
    print(
        endpoints
            ? "\n== Draviton: the R620 on the simulated radio, the Draviton service at " +
                  endpoints->gatewayUrl
            : "\n== Draviton: the R620 on the simulated radio, the Draviton-server emulator on loopback TLS");
    std::vector<FlowOutcome> outcomes;
    // Returns a copy of the outcomes, so it can end the function early or fill `done` later on.
    // The early returns all come before the global service settings are changed and have none of
    // them to reset.
    const auto failAll = [&](const std::string& step) {
        failDemoFlows(outcomes, request, print, kDravitonDemoDevice, kDravitonDemoGateway, step);
        return outcomes;
    };
    DemoWorkspace workspace("draviton", endpoints);
    if (!workspace.ready()) return failAll("the maker-server emulator could not start");
    const sim::DemoMerchant& merchant = sim::demoMerchant("draviton");
    std::unique_ptr<sim::DravitonServer> server;
    draviton::DVTServerSettings settings;
    std::string serviceUrl;
    if (endpoints) {
        serviceUrl = endpoints->gatewayUrl;
        settings.caPem = endpoints->caPem;
    } else {
        auto merchantKey = vplatform::crypto::RsaKey::generate(2048);
        if (!merchantKey.ok()) return failAll("no merchant key");
        server = std::make_unique<sim::DravitonServer>(std::move(merchantKey).value());
        // The emulator learns the login and passkey of the same merchant that is handed to
        // useMerchant below, so that it knows the credentials the driver will present.
        server->addMerchant(merchant.configuration["login"].get<std::string>(),
                            merchant.configuration["passkey"].get<std::string>(), "Demo Shop");
        if (!server->start()) return failAll("the Draviton-server emulator could not start");
        serviceUrl = server->https().baseUrl();
        settings.caPem = server->https().caPem();
    }
    // The two API versions have separate settings, both built from serviceUrl. Both must be set
    // before startDemoFacade, or the driver's first account request would go elsewhere.
    settings.baseUrlV2Production = serviceUrl + "/v2";
    draviton::DVTServerSettings::set(settings);
    draviton::setBaseUrlV1Production(serviceUrl + "/v1");
    workspace.useMerchant(merchant);
    sim::R620Reader reader;
    print("R620 emulator powered on as \"" + reader.radio().name().value_or("") + "\"; Draviton " +
          (server ? "server emulator " : "service ") + "on " + serviceUrl + "/v1; maker's server on " +
          workspace.makerUrl());

    // The reader library's Bluetooth side comes up first, as an app's would at launch.
    draviton::KespaController::sharedController();
    pumpUntil(
        [] { return draviton::CH3_GenericChannelController::sharedController()->isBluetoothEnabled(); });

    auto app = std::make_shared<DemoApp>(print);
    bool started = false;
    auto facade = startDemoFacade(merchant.token, app, print, &started);
    std::vector<FlowOutcome> done;
    // The driver loads the merchant's account as it is created. A sale begun before the account has
    // been answered takes a swipe alone for good: the account names the readers that may take a chip.
    const auto accountLoaded = [] {
        // Missing credentials and credentials that have not been refreshed yet both count as not
        // loaded, so the wait covers the time before the driver creates them.
        const auto credentials = draviton::DVTCredentials::currentCredentials();
        return credentials && credentials->lastRefresh().has_value();
    };
    if (!started) {
        done = failAll("start-up against the maker's server");
    } else if (!pumpUntil(accountLoaded)) {
        done = failAll("loading the merchant's account from the Draviton service");
    } else {
        std::string reference;
        done.push_back(dravitonDemoSale(*facade, *app, workspace, reader, server.get(), request.amount, print,
                                        reference));
        // Both follow-ups inspect the emulator's charge and dereference `server`, so with
        // endpoints given the run ends after the sale whatever saleOnly says. A failed sale is not
        // tested for here: each follow-up reports its own failure when the reference is empty.
        if (!request.saleOnly && server) {
            done.push_back(
                dravitonDemoRefund(*facade, *app, workspace, *server, request.amount, reference, print));
            done.push_back(
                dravitonDemoVoid(*facade, *app, workspace, *server, request.amount, reference, print));
        }
    }
    if (server) server->stop();
    // These settings outlive the function. They are reset after failed start-ups too, or later
    // code in the process would still point at this run's service.
    draviton::DVTServerSettings::resetForTesting();
    draviton::setBaseUrlV1Production("");
    return done;
}

}  // namespace vendamo::demo
