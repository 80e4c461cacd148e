// The VureDudu gateway in the demo: the facade starts the Tillora library for a VureDudu merchant;
// for each PIN pad (Orvik, BluePad 50, PosMate) it checks, updates and connects the emulated pad
// through terminal management, runs a sale the VureDudu gateway emulator approves, refunds part of
// it with the card and voids the sale. Then an offline sale is stored while the gateway is out of
// reach and forwarded once it is back.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apps/demo_flows.h"
#include "apps/demo_relay.h"
#include "apps/demo_support.h"
#include "facade/vendamo.h"
#include "platform/accessory/in_process_link.h"
#include "platform/store/device_info.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/orvik/orvik_device.h"
#include "sim/peers/served_peers.h"
#include "sim/posmate/posmate_device.h"
#include "sim/tms/terminal_management_emulator.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/offline/offline_manager.h"
#include "tillora/offline/offline_processing_manager.h"
#include "tillora/pinpad/pin_pad.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vendamo::demo {
namespace {

using vplatform::Bytes;
using vplatform::Error;
using vplatform::Value;

constexpr const char* kVureDuduDemoGateway = "vuredudu";
// Compared for equality with the facade's message updates. If the texts differ, no pad is told to
// present its card, and a sale that needs one runs into its time limit.
constexpr const char* kVureDuduDemoCardPrompt = "CardEntryPrompted";

// One emulated PIN pad and what its cardholder does.
class VureDuduDemoPad {
  public:
    // Pads are owned and deleted through pointers to this base class.
    virtual ~VureDuduDemoPad() = default;
    virtual std::string label() const = 0;
    // The name the library knows the pad by (its accessory name).
    virtual std::string padName() const = 0;
    // The caller keeps the returned link and disconnects it when the pad's flows are over.
    virtual std::shared_ptr<vplatform::accessory::InProcessLink> connect() = 0;
    // Before a card transaction: the card the cardholder will present, and what the gateway answers
    // when it is this run's emulator (none for a gateway of another process).
    virtual void prepareCard(sim::VureDuduGateway*) {}
    // The pad prompted for a card.
    virtual void presentCard() = 0;
};

// A pad emulated by a `Device` on the in-process accessory link, known by its accessory name.
template <class Device>
class VureDuduDemoLinkedPad : public VureDuduDemoPad {
  public:
    // Taken from the emulated device, so the name in the terminal configuration, the name passed
    // to connectDevice and the accessory's own name cannot drift apart.
    std::string padName() const override { return device_->accessoryInfo().name; }
    std::shared_ptr<vplatform::accessory::InProcessLink> connect() override {
        return device_->connectInProcess();
    }

  protected:
    // Created with the pad, so the constructors below can set up its profile or card before
    // connect() puts it on the link.
    std::shared_ptr<Device> device_ = std::make_shared<Device>();
};

class VureDuduDemoOrvik final : public VureDuduDemoLinkedPad<sim::OrvikDevice> {
  public:
    VureDuduDemoOrvik() {
        sim::OrvikDevice::PinPadProfile profile;
        profile.software = {{"M000-MPI", "1-45"}};
        device_->usePinPadProfile(profile);
    }
    std::string label() const override { return "Orvik PIN pad"; }
    // The card asks to go online (E4), then approves what the issuer approved (E3).
    void prepareCard(sim::VureDuduGateway*) override {
        // Two answers are queued because the card is asked twice: at the start of the transaction
        // and again after the issuer has answered. prepareOfflineCard() queues only the first,
        // since that card decides without going online. Sale and refund each call prepareCard()
        // for their own pair.
        device_->pushAnswer(0xDED1, sim::OrvikDevice::visaChipCard(0xE4, 0x02));
        device_->pushAnswer(0xDED2, sim::OrvikDevice::visaChipCard(0xE3, 0x02));
    }
    // The card approves offline at once (E3 at the start), verified by offline PIN.
    void prepareOfflineCard() { device_->pushAnswer(0xDED1, sim::OrvikDevice::visaChipCard(0xE3, 0x01)); }
    void presentCard() override { device_->insertChipCard(); }
};

class VureDuduDemoBluepad final : public VureDuduDemoLinkedPad<sim::Bluepad50Device> {
  public:
    // The card is set once and serves the sale and the refund alike, so this pad needs no
    // prepareCard() of its own.
    VureDuduDemoBluepad() { device_->setCard(sim::Bluepad50Device::visaChipCard()); }
    std::string label() const override { return "BluePad 50"; }
    void presentCard() override { device_->insertChipCard(); }
};

class VureDuduDemoPosMate final : public VureDuduDemoLinkedPad<sim::PosMateDevice> {
  public:
    VureDuduDemoPosMate() { device_->setCard(sim::PosMateDevice::visaChipCard()); }
    std::string label() const override { return "PosMate"; }
    // The issuer's answer carries its response code and authentication data for the card.
    void prepareCard(sim::VureDuduGateway* gateway) override {
        // Without an emulator in this process there is nothing to script; the remote gateway gives
        // its own answer.
        if (!gateway) return;
        sim::VureDuduAnswer answer;
        answer.authorisationEntity = "CardIssuer";
        answer.iccTags = {{"0x8A", "3030"}, {"0x91", "0102030405060708"}};
        // Queued on the gateway, not on the pad, so it must be there before the transaction's
        // request arrives; sale and refund therefore call prepareCard() before they start.
        gateway->pushAnswer(answer);
    }
    // The PosMate reads the card as the transaction starts: nothing to do at the prompt.
    void presentCard() override {}
};

std::unique_ptr<VureDuduDemoPad> vureDuduDemoPadNamed(const std::string& name) {
    if (name == "orvik") return std::make_unique<VureDuduDemoOrvik>();
    if (name == "bluepad50") return std::make_unique<VureDuduDemoBluepad>();
    if (name == "posmate") return std::make_unique<VureDuduDemoPosMate>();
    // An unknown name gives null, and runVureDuduFlows leaves that pad out without a failed
    // outcome.
    return nullptr;
}

sim::Reply vureDuduDemoXml(const std::vector<sim::TerminalManagementEmulator::Property>& properties) {
    return sim::Reply{
        200, {{"Content-Type", "text/xml"}}, sim::TerminalManagementEmulator::document(properties), {}};
}

// Lists only the messages that came after the first `from`, which callers read before sending a
// request. With from = 2 and four messages it names the third and fourth, joined by a comma; a
// message without an amount is named by its type alone.
std::string vureDuduDemoGatewaySaw(const sim::VureDuduGateway& gateway, std::size_t from) {
    const auto messages = gateway.messages();
    std::string line = "  gateway: VureDudu gateway emulator took";
    if (messages.size() <= from) return line + " nothing";
    for (std::size_t i = from; i < messages.size(); ++i)
        line += (i == from ? " " : ", ") + messages[i].messageType +
                (messages[i].amount.empty() ? "" : " of " + messages[i].amount);
    return line;
}

// Everything one gateway run holds: emulators (none when the run goes to the endpoints' peers), the app
// and the facade.
struct VureDuduDemoRun {
    // The printer and the workspace are references, and the emulators below are plain pointers, so
    // all of them must outlive the run.
    const StepPrinter& print;
    DemoWorkspace& workspace;
    // Null when the endpoints name a gateway elsewhere. sale() checks for that, while refund(),
    // voidSale() and offlineSale() use it directly, so they may run only with the emulator;
    // padFlows() and runVureDuduFlows() see to it.
    sim::VureDuduGateway* gateway;
    sim::TerminalManagementEmulator* tms;
    DemoRelay* relay;
    std::shared_ptr<DemoApp> app;
    std::shared_ptr<Vendamo> facade;
    std::string gatewayUrl;

    // Makes a new app as well as a new facade, so counters and results begin at zero again. A
    // count read from the previous app must not be compared with this one's.
    bool startFacade() {
        app = std::make_shared<DemoApp>(print);
        bool started = false;
        facade = startDemoFacade(sim::demoMerchant("vuredudu").token, app, print, &started);
        return started;
    }

    // Terminal management names the pad; the facade checks, updates and connects it.
    std::optional<std::string> connect(VureDuduDemoPad& pad, const Flow& flow) {
        // The reply must be in place before connectDevice, because terminal management is asked
        // during the connection. It is set anew for each pad, as it carries the pad's name.
        if (tms)
            tms->setReply("config",
                          vureDuduDemoXml(sim::demoTerminalConfiguration(pad.padName(), gatewayUrl)));
        // Read before the call, so a callback that arrives while connectDevice is still running is
        // not missed.
        const int before = app->connections();
        const std::size_t tmsBefore = tms ? tms->requests().size() : 0;
        std::optional<Error> error;
        flow.step("Vendamo connectDevice:\"" + pad.padName() + "\"");
        facade->connectDeviceConfigerror(pad.padName(), &error);
        // There are three ways to fail: refused at once through the error argument, no callback
        // within 30 seconds, or a callback that carries an error. Each gives its own text, and
        // nullopt means connected.
        if (error) return "connectDevice refused " + describeError(error);
        if (!pumpUntil([&] { return app->connections() > before; }, std::chrono::seconds(30)))
            return "the pad never connected";
        if (const auto failed = app->lastConnectionError()) return "connection " + describeError(failed);
        flow.step(tms ? "  terminal management answered " +
                            std::to_string(tms->requests().size() - tmsBefore) + " request(s)"
                      : "  terminal management handed out the configuration");
        return std::nullopt;
    }

    // A card transaction: the cardholder presents the card when the pad prompts for it.
    void armCardholder(VureDuduDemoPad& pad, const std::string& label) {
        // The hook holds this run and the pad by reference, so it has to be cleared before the pad
        // is destroyed; padFlows() and offlineSale() both do so. The label is copied.
        app->setOnMessage([this, &pad, label](const std::string& message) {
            if (message != kVureDuduDemoCardPrompt) return;
            print("  PIN pad: " + label + " prompts for a card; the cardholder presents a Visa chip card");
            pad.presentCard();
        });
    }

    // Connects the pad for the refund and void that follow, so it must run first. `reference` and
    // `card` are filled only once the sale is approved for the right amount; after an earlier
    // failure they stay empty, and the two later flows fail at their first check.
    FlowOutcome sale(VureDuduDemoPad& pad, long amount, std::string& reference, Value& card) {
        Flow flow(print, "sale", pad.label(), kVureDuduDemoGateway);
        if (const auto problem = connect(pad, flow)) return flow.fail(*problem);
        pad.prepareCard(gateway);
        armCardholder(pad, pad.label());
        const Value request{{"Amount", std::to_string(amount)}};
        flow.step("Vendamo processSale:" + request.dump());
        // The three baselines are read before processSale, so whatever the request causes is
        // counted, however early it arrives.
        const std::size_t heard = gateway ? gateway->messages().size() : 0;
        const int storedBefore = workspace.storeAnswers();
        const std::size_t salesBefore = app->resultCount("transactionSaleCompleted");
        std::optional<Error> error;
        facade->processSaleWithError(request, &error);
        if (error) return flow.fail("processSale refused " + describeError(error));
        if (!pumpUntil([&] { return app->resultCount("transactionSaleCompleted") > salesBefore; },
                       std::chrono::seconds(30)))
            return flow.fail("no sale result");
        flow.step(gateway ? vureDuduDemoGatewaySaw(*gateway, heard)
                          : "  gateway: the VureDudu gateway answered");
        const Value result = app->lastResult("transactionSaleCompleted");
        if (!approved(result)) return flow.fail("sale not approved");
        // An approval for a different sum must not pass, so the amount is compared as text with
        // what was asked.
        if (result.value("AuthorizedAmount", "") != std::to_string(amount))
            return flow.fail("another amount approved");
        reference = result.value("Reference", "");
        card = result.value("Cardinfo", "");
        // The app's result can come before the maker's server has answered the store, so the
        // record is looked up only after a new store answer has been logged.
        if (!pumpUntil([&] { return workspace.storeAnswers() > storedBefore; }))
            return flow.fail("the maker's server did not answer the store");
        const auto record = workspace.storedRecord(reference);
        if (!record) return flow.fail("no verified record on the maker's server");
        flow.step("  stored: the maker's server keeps " + *record);
        // Only the first eight characters are shown; substr also accepts a shorter reference.
        return flow.pass("approved " + reference.substr(0, 8) + "..., " + *record);
    }

    FlowOutcome refund(VureDuduDemoPad& pad, long amount, const std::string& reference) {
        Flow flow(print, "refund", pad.label(), kVureDuduDemoGateway);
        // An empty reference means that the sale before it failed or returned none.
        if (reference.empty()) return flow.fail("no approved sale to refund");
        // Prepared afresh because the refund reads the card again.
        pad.prepareCard(gateway);
        armCardholder(pad, pad.label());
        // A card refund: the card is read again; the merchant's reference names the sale.
        const Value request{{"Amount", std::to_string(refundAmountOf(amount))},
                            {"Reference", "refund of " + reference.substr(0, 8)}};
        flow.step("Vendamo processReturn:" + request.dump());
        const std::size_t heard = gateway->messages().size();
        const int storedBefore = workspace.storeAnswers();
        const std::size_t refundsBefore = app->resultCount("transactionReturnCompleted");
        std::optional<Error> error;
        facade->processReturnWithError(request, &error);
        if (error) return flow.fail("processReturn refused " + describeError(error));
        if (!pumpUntil([&] { return app->resultCount("transactionReturnCompleted") > refundsBefore; },
                       std::chrono::seconds(30)))
            return flow.fail("no refund result");
        flow.step(vureDuduDemoGatewaySaw(*gateway, heard));
        const Value result = app->lastResult("transactionReturnCompleted");
        if (!approved(result)) return flow.fail("refund not approved");
        if (!pumpUntil([&] { return workspace.storeAnswers() > storedBefore; }))
            return flow.fail("the maker's server did not answer the refund's store");
        // Looked up by the reference in the refund's own result, so it finds the refund's record
        // and not that of the sale.
        const auto record = verifiedRecord(workspace.maker(), result.value("Reference", ""));
        if (!record) return flow.fail("no verified record of the refund on the maker's server");
        flow.step("  stored: maker-server emulator keeps " + *record);
        return flow.pass("refunded " + request["Amount"].get<std::string>() + ", " + *record);
    }

    FlowOutcome voidSale(VureDuduDemoPad& pad, long amount, const std::string& reference, const Value& card) {
        Flow flow(print, "void", pad.label(), kVureDuduDemoGateway);
        if (reference.empty()) return flow.fail("no approved sale to void");
        // No card is expected here, so the cardholder's hook is taken away before the request is
        // sent.
        app->setOnMessage({});
        // A linked refund of what remains of the sale, named by the gateway's reference: no card is read.
        const Value request{{"Amount", std::to_string(amount)}, {"Reference", reference}, {"Cardinfo", card}};
        flow.step("Vendamo processVoid:" + request.dump());
        const std::size_t heard = gateway->messages().size();
        const int updatedBefore = workspace.updateAnswers();
        // The id and the number of updates are read before the void, because the update can change
        // the reference the record is found by. Afterwards the same id must show more updates than
        // recordUpdates.
        const std::string recordId = recordIdOf(workspace.maker(), reference);
        const auto saleRecord = workspace.maker().recordById(recordId);
        const int recordUpdates = saleRecord ? saleRecord->updates : 0;
        const std::size_t voidsBefore = app->resultCount("transactionVoidCompleted");
        std::optional<Error> error;
        facade->processVoidWithError(request, &error);
        if (error) return flow.fail("processVoid refused " + describeError(error));
        if (!pumpUntil([&] { return app->resultCount("transactionVoidCompleted") > voidsBefore; }))
            return flow.fail("no void result");
        flow.step(vureDuduDemoGatewaySaw(*gateway, heard));
        // Judged by the "Voided" field, not by approved() as the sale and the refund are.
        if (app->lastResult("transactionVoidCompleted").value("Voided", "") != "Voided")
            return flow.fail("void not approved");
        if (!pumpUntil([&] { return workspace.updateAnswers() > updatedBefore; }))
            return flow.fail("the maker's server did not answer the update");
        // With a record at 0 updates before the void, this needs at least 1; an unchanged record
        // gives nothing and fails the flow.
        const auto record = updatedRecord(workspace.maker(), recordId, recordUpdates);
        if (!record) return flow.fail("the sale's record on the maker's server was not updated");
        flow.step("  stored: maker-server emulator keeps " + *record);
        return flow.pass("voided " + reference.substr(0, 8) + "..., " + *record);
    }

    std::vector<FlowOutcome> padFlows(VureDuduDemoPad& pad, const DemoRequest& request) {
        std::vector<FlowOutcome> done;
        // The emulator is put on the link first, since the sale's connectDevice looks for it
        // there.
        const auto link = pad.connect();
        print("\n" + pad.label() + " emulator \"" + pad.padName() + "\" on the in-process accessory link");
        std::string reference;
        Value card;
        done.push_back(sale(pad, request.amount, reference, card));
        // Refund and void inspect the emulators' messages and records, so against a gateway
        // elsewhere only the sale runs.
        if (!request.saleOnly && gateway) {
            done.push_back(refund(pad, request.amount, reference));
            // The card refund is not linked to the sale: the void takes back what remains of it.
            const long refunded = done.back().passed ? refundAmountOf(request.amount) : 0;
            // For a sale of 1000 with a refund of 200 this voids 800; if the refund failed, it
            // voids the full 1000. The refund's outcome is read from done.back(), so that has to
            // happen before the void's own outcome is added.
            done.push_back(voidSale(pad, request.amount - refunded, reference, card));
        }
        // The hook goes first because it refers to the pad; then the library closes its side, and
        // only then is the link cut.
        app->setOnMessage({});
        closePad();
        link->disconnect();
        return done;
    }

    static void closePad() {
        // Does nothing when the library is not running or has no pad, so it can be called
        // whichever way the flows ended.
        if (!Tillora::isInitialised()) return;
        if (auto open = Tillora::sharedInstance()->tilloraImpl()->pinpad()) open->closeWithoutDelegateCall();
    }

    static std::int64_t storedRequests() {
        std::optional<Error> error;
        const auto count = OfflineProcessingManager::init()->numberOfStoredRequestsError(&error);
        // -1 matches neither count the offline flow looks for, so a failed query passes neither
        // for "stored" (1) nor for "forwarded" (0).
        return error ? -1 : count;
    }

    // An offline sale: the gateway is out of reach, the card approves offline, the library stores the
    // sale and its queue forwards it once the gateway is back, exactly once.
    FlowOutcome offlineSale(long amount) {
        // Uses an Orvik pad of its own whatever pads were chosen, because it is the one with
        // prepareOfflineCard().
        VureDuduDemoOrvik pad;
        Flow flow(print, "offline sale", pad.label(), kVureDuduDemoGateway);
        // However the flow ends, the cardholder of this pad stops acting.
        struct CardholderGone {
            DemoApp* app = nullptr;
            // Declared after the pad and so destroyed before it, which clears the hook while the
            // pad it refers to still exists. The pointer stays null until a hook is armed, so
            // earlier returns have nothing to clear.
            ~CardholderGone() {
                if (app) app->setOnMessage({});
            }
        } cardholderGone;
        // The library starts its stored-request queue with the intervals of the configuration saved
        // by the earlier connections: a second start-up picks up the short ones.
        closePad();
        std::optional<Error> disposed;
        Tillora::dispose(&disposed);
        // From here on `app` is a new object, and the baselines below are taken from it.
        if (!startFacade()) return flow.fail("the second start-up");
        const auto link = pad.connect();
        if (const auto problem = connect(pad, flow)) return flow.fail(*problem);
        const auto manager = Tillora::sharedInstance()->tilloraImpl()->offlineManager();
        if (!manager) return flow.fail("the library has no stored-request queue");
        // Only the relay goes down. The emulator behind it keeps running with its message list, so
        // counts taken before and after the outage can be compared.
        relay->down();
        flow.step(
            "  gateway: VureDudu gateway emulator taken off the network (its address refuses connections)");

        pad.prepareOfflineCard();
        armCardholder(pad, pad.label());
        cardholderGone.app = app.get();
        const Value request{{"Amount", std::to_string(amount)}};
        flow.step("Vendamo processSale:" + request.dump());
        // Serves two checks: nothing beyond this count may arrive during the outage, and exactly
        // one message may arrive after it.
        const std::size_t heard = gateway->messages().size();
        const std::size_t salesBefore = app->resultCount("transactionSaleCompleted");
        std::optional<Error> error;
        facade->processSaleWithError(request, &error);
        if (error) return flow.fail("processSale refused " + describeError(error));
        if (!pumpUntil([&] { return app->resultCount("transactionSaleCompleted") > salesBefore; },
                       std::chrono::seconds(30)))
            return flow.fail("no sale result");
        app->setOnMessage({});
        if (!approved(app->lastResult("transactionSaleCompleted")))
            return flow.fail("offline sale not approved");
        // Expects exactly one, so the store must have been empty before: a request left over from
        // earlier would make it 2 and fail the flow here.
        if (storedRequests() != 1) return flow.fail("the sale was not stored");
        flow.step("  stored: the library's encrypted store holds 1 request for the gateway");
        // The queue tries while the gateway is away, and keeps the request.
        if (!pumpUntil([&] { return manager->failedAttempts() > 0; }, std::chrono::seconds(10)))
            return flow.fail("the queue never tried the gateway");
        flow.step(
            "  offline queue: " + std::to_string(manager->failedAttempts()) +
            " attempt(s) found the gateway out of reach; still stored: " + std::to_string(storedRequests()));
        // A failed attempt must neither drop the request nor reach the gateway; either would make
        // the later forwarding prove nothing.
        if (storedRequests() != 1 || gateway->messages().size() != heard)
            return flow.fail("the request left the store while the gateway was down");

        // The library was configured with gatewayUrl, so the relay has to come back at that same
        // address for the queue to find it.
        if (!relay->up()) return flow.fail("the gateway's address could not be brought back");
        flow.step("  gateway: VureDudu gateway emulator back on " + gatewayUrl);
        // Waits for the queue's own next attempt; nothing here asks it to send.
        if (!pumpUntil([&] { return storedRequests() == 0; }, std::chrono::seconds(10)))
            return flow.fail("the stored sale was not forwarded");
        flow.step(vureDuduDemoGatewaySaw(*gateway, heard));
        // A few more passes of the queue: nothing is sent again.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        // Keeps the main queue running for 2.5 seconds, so that a second sending would have time
        // to show up in the count. The 3 second limit is longer, so normally the clock condition
        // ends the wait.
        pumpUntil([&] { return std::chrono::steady_clock::now() >= settle; }, std::chrono::seconds(3));
        const auto messages = gateway->messages();
        // With heard = 3 and four messages now, the sale was forwarded once; five would mean it
        // was sent twice.
        const std::size_t forwarded = messages.size() - heard;
        flow.step("  offline queue: store empty; the gateway received the sale " + std::to_string(forwarded) +
                  " time(s)");
        closePad();
        link->disconnect();
        // Must stay ahead of the lines that use messages.back(): a count of exactly 1 guarantees
        // that the list is not empty and that its last message is the forwarded sale.
        if (forwarded != 1) return flow.fail("forwarded " + std::to_string(forwarded) + " times, not once");
        if (messages.back().amount != std::to_string(amount)) return flow.fail("forwarded another amount");
        return flow.pass("stored while down, forwarded once (" + messages.back().messageType + " of " +
                         messages.back().amount + ")");
    }
};

}  // namespace

// Sets up either the emulators or the given endpoints, publishes the settings, starts one facade,
// runs the pads in turn and then the offline sale, and takes everything down again. Failures come
// back as outcomes, so the caller gets a result for each flow that was due.
std::vector<FlowOutcome> runVureDuduFlows(const std::vector<std::string>& pads, const DemoRequest& request,
                                          bool offline, const StepPrinter& print) {
    const auto& endpoints = request.endpoints;
    print(endpoints
              ? "\n== VureDudu: the Tillora library, emulated PIN pads, terminal management at " +
                    endpoints->tms + " and the VureDudu gateway at " + endpoints->gatewayUrl
              : "\n== VureDudu: the Tillora library, emulated PIN pads, terminal management and the VureDudu "
                "gateway");
    std::vector<std::unique_ptr<VureDuduDemoPad>> chosen;
    for (const auto& name : pads) {
        if (auto pad = vureDuduDemoPadNamed(name)) chosen.push_back(std::move(pad));
    }
    std::vector<FlowOutcome> done;
    // The offline sale needs the relay to cut the gateway off, which exists only with the
    // emulators; with endpoints it is left out, not reported as failed.
    const bool offlineRun = offline && !endpoints;
    // Adds a failed outcome for each flow that would have run and returns a copy of the list. It
    // also appends to `done` itself, so the start-up failure below can call it and ignore what it
    // returns.
    const auto failAll = [&](const std::string& step) {
        for (const auto& pad : chosen)
            failDemoFlows(done, request, print, pad->label(), kVureDuduDemoGateway, step);
        if (offlineRun)
            done.push_back(Flow(print, "offline sale", "Orvik PIN pad", kVureDuduDemoGateway).fail(step));
        return done;
    };
    // Declared ahead of the emulators and the run, so it is destroyed after them and the run's
    // reference to it stays valid.
    DemoWorkspace workspace("vuredudu", endpoints);
    std::optional<sim::VureDuduGateway> gateway;
    std::optional<sim::TerminalManagementEmulator> tms;
    std::optional<DemoRelay> relay;
    TerminalManagementSettings tmsSettings;
    VureDuduGatewaySettings gatewaySettings;
    std::string gatewayUrl;
    // This and the other early returns come before the global settings are replaced, so they have
    // nothing to reset; the workspace undoes its own changes.
    if (!workspace.ready()) return failAll("an emulator could not start");
    if (endpoints) {
        gatewayUrl = endpoints->gatewayUrl;
        // The live and test addresses are set to the same server, so it does not matter which of
        // them the library picks.
        tmsSettings.liveTmsUrl = tmsSettings.testTmsUrl = endpoints->tms;
        tmsSettings.caPem = gatewaySettings.caPem = endpoints->caPem;
    } else {
        gateway.emplace();
        tms.emplace();
        if (!gateway->start() || !tms->start()) return failAll("an emulator could not start");
        // The facade is given the relay's port, not the gateway's, so that the offline flow can
        // take the address away without stopping the emulator.
        relay.emplace(static_cast<std::uint16_t>(gateway->https().port()));
        if (!relay->up()) return failAll("the gateway's loopback address could not be bound");
        gatewayUrl = "https://127.0.0.1:" + std::to_string(relay->port()) + "/generic.cex";
        tmsSettings.liveTmsUrl = tmsSettings.testTmsUrl = tms->url();
        tmsSettings.caPem = tms->server().caPem();
        gatewaySettings.caPem = gateway->caPem();
        // The same status reply serves all pads; only the "config" reply changes, and connect()
        // sets that for each one.
        tms->setReply("status", vureDuduDemoXml({{"TerminalState", "1|1|1"}}));
    }
    // Settings and merchant have to be in place before startFacade(), which brings up the library
    // that uses them.
    TerminalManagementSettings::set(tmsSettings);
    gatewaySettings.liveTestEndpoint = gatewaySettings.testTestEndpoint = gatewayUrl;
    VureDuduGatewaySettings::set(gatewaySettings);
    vplatform::DeviceInfo::sharedInstance().setModel("iPad");
    workspace.useMerchant(sim::demoMerchant("vuredudu"));
    print(gateway ? "VureDudu gateway emulator on " + gatewayUrl +
                        " (through a loopback relay); terminal management on " + tms->url() +
                        "; maker-server emulator on " + workspace.makerUrl()
                  : "VureDudu gateway at " + gatewayUrl + "; terminal management at " +
                        tmsSettings.liveTmsUrl + "; maker's server at " + workspace.makerUrl());

    // Initialised by position, so the order must follow the fields of VureDuduDemoRun. The app and
    // the facade stay null until startFacade() makes them.
    VureDuduDemoRun run{print,
                        workspace,
                        gateway ? &*gateway : nullptr,
                        tms ? &*tms : nullptr,
                        relay ? &*relay : nullptr,
                        nullptr,
                        nullptr,
                        gatewayUrl};
    if (!run.startFacade()) {
        // Does not return here, because by now the settings are published and the emulators are
        // running; control must still reach the clean-up below.
        failAll("start-up against the maker's server");
    } else {
        // The pads share one facade. Each is closed and unlinked at the end of padFlows() before
        // the next one connects.
        for (const auto& pad : chosen) {
            auto outcomes = run.padFlows(*pad, request);
            done.insert(done.end(), outcomes.begin(), outcomes.end());
        }
        // Comes last because it disposes of the library and replaces the app and the facade, and
        // because it needs the configuration saved by earlier connections.
        if (offlineRun) done.push_back(run.offlineSale(request.amount));
    }
    // Taken down from the user inwards: the pad, then the library with its queue, then the relay
    // and the gateway it talks to.
    VureDuduDemoRun::closePad();
    if (Tillora::isInitialised()) {
        std::optional<Error> disposed;
        Tillora::dispose(&disposed);
    }
    if (relay) relay->down();
    if (gateway) gateway->stop();
    // Reset only after the library has been disposed of, so that it does not lose its settings
    // while running; whatever runs next in this process does not inherit these addresses.
    VureDuduGatewaySettings::resetForTesting();
    TerminalManagementSettings::resetForTesting();
    return done;
}

}  // namespace vendamo::demo
