// The reader families the facade's Draviton driver does not take, each in a whole sale through the
// Draviton library as an app would run it: a transaction on a communicator of its own, the reader
// driver the library's factory makes, the library's shared reader managers, and the Draviton-server
// emulator on loopback TLS. The readers are emulated on the simulated links (accessory link, Bluetooth
// LE radio, audio jack). Every delegate call, reader prompt and gateway answer is printed.
#include "apps/demo_readers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/core/dvt_transaction_parameters.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/transaction/dvt_transaction.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "kespa/controller/api/kespa_controller.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/audio/audio_hardware.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"
#include "sim/draviton/draviton_server.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"
#include "sim/kespa/oropad_old_reader.h"
#include "sim/kespa_audio/kespa_audio_reader.h"
#include "sim/kespa_audio/oroswipe_old_reader.h"
#include "sim/magreader/mag_swipe_reader.h"
#include "sim/orvik/orvik_device.h"

namespace {

using draviton::DVTCardReaderCommunicator;
using draviton::DVTCardReaderInfo;
using draviton::DVTEnumToString;
using draviton::DVTTransaction;
using vendamo::demo::FlowOutcome;
using vendamo::demo::StepPrinter;

constexpr const char* kReaderFlowApiKey = "demo-readers-api-key";
constexpr const char* kReaderFlowAccount = "demo-readers-account";
// Each wait of a flow: long enough for a loopback round trip or a reader's answer, short enough that
// a silent peer ends the flow within seconds.
constexpr auto kReaderFlowWait = std::chrono::seconds(8);

std::string readerFlowText(DVTEnumToString::Text text) { return text ? std::string(*text) : "(none)"; }

vplatform::Bytes readerFlowHex(std::string_view text) {
    return vplatform::hex::decode(text).value_or(vplatform::Bytes{});
}

// The app's side of one sale: prints every delegate call and answers as a cashier would (process the
// card, sign when asked).
class ReaderFlowApp final : public draviton::DVTTransactionDelegate {
  public:
    ReaderFlowApp(const StepPrinter& step, std::string tag) : step_(step), tag_(std::move(tag)) {}

    void transactionDidUpdateStateError(DVTTransaction&, std::int64_t state,
                                        const std::optional<vplatform::Error>& error) override {
        if (error) {
            say("delegate: transaction:didUpdateState: " +
                readerFlowText(DVTEnumToString::stringForTransactionState(state)) + " error: (\"" +
                error->domain + "\", " + std::to_string(error->code) + ") " + error->localizedDescription);
            errors.push_back(error->localizedDescription);
            return;
        }
        say("delegate: transaction:didUpdateState: " +
            readerFlowText(DVTEnumToString::stringForTransactionState(state)));
    }
    void transactionDidRequestDisplayMessages(DVTTransaction&,
                                              const std::shared_ptr<draviton::DVTMessage>& message) override {
        say("reader prompt: \"" + message->primary().value_or("") + "\" / \"" +
            message->secondary().value_or("") + "\"");
    }
    void transactionDidRequestProcessOptionWithCardInfo(
        DVTTransaction& transaction, const std::shared_ptr<draviton::DVTCardInfo>& card) override {
        say("delegate: transaction:didRequestProcessOptionWithCardInfo: " +
            readerFlowText(DVTEnumToString::stringForCardInputMethod(card->cardInputMethod())) + ", " +
            readerFlowText(DVTEnumToString::stringForCardBrand(card->cardBrand())) + " ending " +
            card->lastFour().value_or("????") + " -> selectProcessOption: Process");
        cardSeen = true;
        transaction.selectProcessOption(draviton::DVTProcessOptionProcess);
    }
    void transactionDidDeferWithData(DVTTransaction&, const vplatform::Bytes& data) override {
        say("delegate: transaction:didDeferWithData: " + std::to_string(data.size()) + " bytes");
        errors.push_back("the sale was deferred instead of processed");
    }
    void transactionDidRequestCvm(DVTTransaction& transaction, std::int64_t cvm) override {
        say("delegate: transaction:didRequestCvm: " + readerFlowText(DVTEnumToString::stringForCvm(cvm)) +
            (cvm == draviton::DVTCvmSignature ? " -> attachSignature: <PNG>" : ""));
        if (cvm == draviton::DVTCvmSignature)
            transaction.attachSignature(vplatform::Bytes{0x89, 'P', 'N', 'G'});
    }
    void transactionDidCompleteWithHistoricalTransaction(
        DVTTransaction&, const std::shared_ptr<draviton::DVTHistoricalTransaction>& completed) override {
        say("delegate: transaction:didCompleteWithHistoricalTransaction: " +
            readerFlowText(DVTEnumToString::stringForResult(completed->result())) + ", charge " +
            completed->chargeId().value_or("(none)"));
        record = completed;
    }
    void transactionDidReceiveCardReaderEventCardReaderInfo(
        DVTTransaction&, std::int64_t event, const std::shared_ptr<DVTCardReaderInfo>& reader) override {
        say("delegate: transaction:didReceiveCardReaderEvent: " +
            readerFlowText(DVTEnumToString::stringForCardReaderEvent(event)) +
            (reader
                 ? " (" + reader->name() + ", " +
                       readerFlowText(DVTEnumToString::stringForReaderModel(reader->cardReaderModel())) + ")"
                 : std::string()));
        events.push_back(event);
    }
    bool respondsTo(std::string_view selector) const override {
        return selector == kDidReceiveCardReaderEvent;
    }

    void say(const std::string& line) const { step_("  [" + tag_ + "] " + line); }
    bool heard(std::int64_t event) const {
        for (const auto e : events)
            if (e == event) return true;
        return false;
    }

    std::vector<std::int64_t> events;
    std::vector<std::string> errors;
    bool cardSeen = false;
    std::shared_ptr<draviton::DVTHistoricalTransaction> record;

  private:
    const StepPrinter& step_;
    const std::string tag_;
};

// The Draviton-server emulator and the merchant's credentials every flow charges with.
class ReaderFlowGateway {
  public:
    explicit ReaderFlowGateway(vplatform::crypto::RsaKey key) : server(std::move(key)) {}
    ~ReaderFlowGateway() {
        server.stop();
        draviton::DVTServerSettings::resetForTesting();
        draviton::setBaseUrlV1Production("");
    }

    bool start(const StepPrinter& step) {
        // EMV is enabled for every reader family the flows run.
        server.addMerchant(
            kReaderFlowApiKey, kReaderFlowAccount, "Demo Reader Shop",
            {draviton::DVTReaderModelJ420, draviton::DVTReaderModelR850, draviton::DVTReaderModelR820,
             draviton::DVTReaderModelR620, draviton::DVTReaderModelR650});
        if (!server.start()) return false;
        draviton::DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.caPem = server.https().caPem();
        settings.requestTimeout = std::chrono::seconds(5);
        draviton::DVTServerSettings::set(settings);
        draviton::setBaseUrlV1Production(server.v1Base());
        step("Draviton-server emulator on " + server.v1Base() + " (TLS); loading the merchant's credentials");
        credentials = draviton::DVTCredentials::create();
        bool done = false;
        bool loaded = false;
        credentials->setupWithApiKeyAccountTokenCompletion(kReaderFlowApiKey, kReaderFlowAccount,
                                                           [&](const auto&, bool success, const auto&) {
                                                               loaded = success;
                                                               done = true;
                                                           });
        if (!vplatform::MainQueue::shared()->runUntil([&] { return done; }, kReaderFlowWait) || !loaded) {
            step("  gateway: the merchant's credentials did not load");
            return false;
        }
        step("  gateway: credentials loaded for \"Demo Reader Shop\"");
        return true;
    }

    sim::DravitonServer server;
    std::shared_ptr<draviton::DVTCredentials> credentials;
};

// One sale: a transaction on a fresh communicator, the reader found and selected, the sale begun, the
// card presented by the flow, processed, and the charge checked on the server emulator.
class ReaderFlowSale {
  public:
    ReaderFlowSale(const StepPrinter& step, ReaderFlowGateway& gateway, FlowOutcome& outcome)
        : gateway_(gateway),
          outcome_(outcome),
          app_(std::make_shared<ReaderFlowApp>(step, outcome.device)),
          communicator_(
              DVTCardReaderCommunicator::create(std::make_shared<draviton::DVTReaderStateManager>(),
                                                std::make_shared<draviton::DVTReaderGatekeeper>())) {}
    ~ReaderFlowSale() {
        // The reader goes back to idle for the next flow.
        if (communicator_) communicator_->selectCardReaderInfo(nullptr, draviton::DVTReaderModelUnknown);
        transaction_.reset();
        vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
    }

    // Runs at every look at a wait's condition (a link the flow moves by hand).
    std::function<void()> tick;
    DVTCardReaderCommunicator& communicator() { return *communicator_; }
    DVTTransaction& transaction() { return *transaction_; }
    ReaderFlowApp& app() { return *app_; }

    // Pumps the main queue until `done`; on time-out the flow fails at `what`.
    bool waitFor(const std::string& what, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = kReaderFlowWait) {
        if (!failed_.empty()) return false;
        const auto ticking = [&] {
            if (tick) tick();
            return done();
        };
        if (vplatform::MainQueue::shared()->runUntil(ticking, limit)) return true;
        fail("no " + what + " within " + std::to_string(limit.count() / 1000) + " s");
        return false;
    }
    // Pumps the main queue (and the flow's link) for `span`, as a cashier takes a moment.
    void pause(std::chrono::milliseconds span) {
        vplatform::MainQueue::shared()->runUntil(
            [&] {
                if (tick) tick();
                return false;
            },
            span);
    }
    void fail(const std::string& why) {
        if (failed_.empty()) failed_ = why;
        app_->say("FAILED: " + why);
    }

    bool open() {
        transaction_ = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator_, app_);
        if (!transaction_) fail("the transaction could not be created");
        return transaction_ != nullptr;
    }
    // Selects the reader the flow found, as the model it announces, and waits for its connection.
    // Opens the sale with only the driver of `jackModel` tried on the audio jack; the jack's entry
    // among the communicator's readers, or none, the sale failed.
    std::shared_ptr<DVTCardReaderInfo> openAudioJack(std::int64_t jackModel) {
        communicator().setDriverFactory(
            [jackModel](std::int64_t model) -> std::shared_ptr<draviton::DVTBaseCardReader> {
                if (model != jackModel) return nullptr;
                return draviton::DVTCardReaderDriverFactory::shared().makeDriver(model);
            });
        std::shared_ptr<DVTCardReaderInfo> jack;
        if (open()) {
            for (const auto& r : communicator().availableCardReaders())
                if (r->name() == DVTCardReaderCommunicator::kAudioJackReaderName) jack = r;
            if (!jack) fail("the communicator offers no audio-jack reader");
        }
        return jack;
    }
    // Opens the sale and scans until the library lists `advertiser` by `name`; none when it does not.
    std::shared_ptr<DVTCardReaderInfo> openBluetooth(sim::KespaBleReader& advertiser,
                                                     const std::string& name) {
        std::shared_ptr<DVTCardReaderInfo> found;
        if (!open()) return found;
        app_->say("scanBluetoothCardReaders");
        transaction_->scanBluetoothCardReaders();
        waitFor("reader in the scan", [&] {
            advertiser.advertiseNow();
            for (const auto& r : communicator().availableCardReaders())
                if (r->name() == name) found = r;
            return found != nullptr;
        });
        return found;
    }
    bool connect(const std::shared_ptr<DVTCardReaderInfo>& reader, std::int64_t model) {
        app_->say("selectCardReaderInfo: " + reader->name() + " as " +
                  readerFlowText(DVTEnumToString::stringForReaderModel(model)));
        transaction_->selectCardReaderInfoCardReaderModel(reader, model);
        return waitFor("reader connection",
                       [&] {
                           return app_->heard(draviton::DVTCardReaderEventConnected) || !app_->errors.empty();
                       }) &&
               app_->heard(draviton::DVTCardReaderEventConnected);
    }
    bool begin(const char* amount) {
        app_->say(std::string("beginSaleWithTransactionParameters: amount ") + amount);
        transaction_->beginSaleWithTransactionParameters(
            draviton::DVTTransactionParameters::parametersWithAmountCredentials(
                draviton::DVTAmount(vplatform::Decimal::parse(amount)), gateway_.credentials));
        chargesBefore_ = gateway_.server.charges().size();
        return true;
    }
    // Waits for the completed record and checks it against what the gateway emulator kept.
    bool finish(std::int64_t cents) {
        if (!waitFor("card read", [&] { return app_->cardSeen || app_->record != nullptr; })) return false;
        if (!waitFor("completed transaction", [&] { return app_->record != nullptr; })) return false;
        const auto charges = gateway_.server.charges();
        if (charges.size() != chargesBefore_ + 1) {
            fail("the gateway emulator kept " + std::to_string(charges.size() - chargesBefore_) +
                 " charge(s)");
            return false;
        }
        const auto& charge = charges.back();
        app_->say("gateway: charge " + charge.id + " of " + std::to_string(charge.amount) + " cents" +
                  (charge.confirmations.empty() ? "" : ", confirmed with the card's final data") +
                  (charge.voided ? ", voided" : ""));
        if (app_->record->result() != draviton::DVTTransactionResultApproved) {
            fail("the sale ended " +
                 readerFlowText(DVTEnumToString::stringForResult(app_->record->result())));
            return false;
        }
        if (charge.amount != cents || charge.voided) {
            fail("the gateway kept a charge of " + std::to_string(charge.amount) + " cents, expected " +
                 std::to_string(cents));
            return false;
        }
        outcome_.passed = true;
        outcome_.detail = "approved, charge " + charge.id + " of " + std::to_string(charge.amount) + " cents";
        return true;
    }
    void conclude() {
        if (!failed_.empty()) {
            outcome_.passed = false;
            outcome_.detail = failed_;
        }
    }

  private:
    ReaderFlowGateway& gateway_;
    FlowOutcome& outcome_;
    std::shared_ptr<ReaderFlowApp> app_;
    std::shared_ptr<DVTCardReaderCommunicator> communicator_;
    std::shared_ptr<DVTTransaction> transaction_;
    std::size_t chargesBefore_ = 0;
    std::string failed_;
};

FlowOutcome readerFlowOutcome(std::string device) {
    FlowOutcome outcome;
    outcome.flow = "sale";
    outcome.device = std::move(device);
    outcome.gateway = "draviton";
    return outcome;
}

// ---- R820 and R850: Orvik-based readers on the classic accessory link ----------------------------------

// The chip card's data as the reader hands it over for authorisation: masked PAN, cardholder name.
constexpr const char* kOrvikFlowSaleTlv = "DFAE5A08411111FFFF1111FF5F20084A4F484E20444F45";

FlowOutcome runOrvikFlow(const StepPrinter& step, ReaderFlowGateway& gateway, const char* device,
                         const char* modelNumber, std::int64_t model) {
    FlowOutcome outcome = readerFlowOutcome(device);
    step(std::string("\n") + device + ": a dipped sale through the library's Orvik driver");
    auto info = sim::OrvikDevice::defaultInfo(std::string("ORV-") + device);
    info.name = std::string("Anvil ") + device;
    info.modelNumber = modelNumber;
    info.protocolStrings = {vplatform::accessory::kProtocolOrvikAnvil};
    auto reader = std::make_shared<sim::OrvikDevice>(info);
    const bool contactless = model == draviton::DVTReaderModelR850;
    const vplatform::Bytes cardInserted = sim::OrvikDevice::tlv(0x48, {0x03, 0x00});
    sim::OrvikDevice::Answer online{sim::OrvikDevice::tlv(0xE4, readerFlowHex(kOrvikFlowSaleTlv))};
    if (contactless) {
        // The R850 waits for a tap until the driver aborts that wait for the chip card.
        sim::OrvikDevice::Answer waitingForTap{{}, 0x9F, 0x41};
        waitingForTap.heldUntil = 0xD0FF;
        reader->setAnswer(0xDEC1, waitingForTap);
    } else {
        // The R820 has no contactless wait: its chip transaction finds the card inserted, then asks to
        // go online.
        online.eventsBefore = {cardInserted};
    }
    reader->setAnswer(0xDED1, online);
    reader->setAnswer(0xDED2, {sim::OrvikDevice::tlv(0xE3, readerFlowHex("9F2701409F2608A1B2C3D4E5F60718"))});
    auto link = reader->connectInProcess();
    step(std::string("  ") + device + " emulator connected on the accessory link as \"" + info.name + "\"");
    {
        ReaderFlowSale sale(step, gateway, outcome);
        std::shared_ptr<DVTCardReaderInfo> found;
        if (sale.open()) {
            sale.app().say("scanBluetoothCardReaders");
            sale.transaction().scanBluetoothCardReaders();
            sale.waitFor("reader in the scan", [&] {
                for (const auto& r : sale.communicator().availableCardReaders())
                    if (r->name() == info.name) found = r;
                return found != nullptr;
            });
        }
        const std::uint16_t cardWait = contactless ? 0xDEC1 : 0xDED1;
        const auto cardWaitSent = [&] {
            for (const auto& c : reader->receivedCommands())
                if (c.size() > 4 && (c[3] << 8 | c[4]) == cardWait) return true;
            return false;
        };
        if (found && found->cardReaderModel() != model) {
            sale.fail("the scan took the reader for a " +
                      readerFlowText(DVTEnumToString::stringForReaderModel(found->cardReaderModel())));
        } else if (found && sale.connect(found, model) && sale.begin("12.34") &&
                   sale.waitFor("card wait on the reader", cardWaitSent)) {
            step(std::string("  ") + device + " emulator: chip card inserted");
            if (contactless) reader->sendUnsolicited(cardInserted);
            sale.finish(1234);
        }
        sale.conclude();
    }
    link->disconnect();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
    return outcome;
}

// ---- Kespa current-protocol readers ----------------------------------------------------------------

// A chip card in the Kespa reader, which counts the card waits it is asked for that take a chip (the
// count returned) and approves what the host approved, as a reader does: its batch data, then the
// result. The wait armed at connection, before the sale's card inputs are known, takes a swipe alone,
// and a chip inserted during it is a failed insert.
std::shared_ptr<std::atomic<int>> insertKespaFlowCard(
    const std::shared_ptr<sim::KespaReaderEmulator>& emulator) {
    auto cardWaits = std::make_shared<std::atomic<int>>(0);
    emulator->setAnswer("8100", [cardWaits](const sim::KespaReaderEmulator::HostCommand& command) {
        if (sim::KespaReaderEmulator::cardWaitTakesChip(command)) ++*cardWaits;
        return sim::KespaReaderEmulator::Answer{"0101", readerFlowHex("DF0E0101"), 0};
    });
    const std::weak_ptr<sim::KespaReaderEmulator> weakEmulator = emulator;
    emulator->setAnswer("8218", [weakEmulator](const sim::KespaReaderEmulator::HostCommand& command) {
        const bool approved = vplatform::hex::encode(command.data).find("8A023030") != std::string::npos;
        vplatform::MainQueue::shared()->post([weakEmulator, approved] {
            const auto self = weakEmulator.lock();
            if (!self) return;
            self->sendMessage({"0248", readerFlowHex("DF3C099F2701409F260211AA"), 0});
            self->sendMessage(
                {"0226", readerFlowHex(approved ? "DF2A0100DF82210101" : "DF2A0101DF82210101"), 0});
        });
        return sim::KespaReaderEmulator::Answer{"0219", {}, 0};
    });
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    return cardWaits;
}

// The sale begun on the connected reader; once the reader waits for a chip, the card is dipped and
// the sale finished for `cents`.
void dipKespaFlowCard(ReaderFlowSale& sale, const StepPrinter& step,
                      const std::shared_ptr<DVTCardReaderInfo>& entry, std::int64_t model, const char* device,
                      const char* amount, std::int64_t cents, sim::KespaReaderEmulator& emulator,
                      const std::atomic<int>& cardWaits) {
    if (sale.connect(entry, model) && sale.begin(amount) &&
        sale.waitFor("chip card wait on the reader", [&] { return cardWaits.load() > 0; })) {
        step(std::string("  ") + device + " emulator: chip card inserted");
        emulator.sendMessage({"0102", readerFlowHex("DF500101"), 0});
        sale.finish(cents);
    }
}

// ---- R620: a Kespa current-protocol reader on Bluetooth LE ---------------------------------------------

FlowOutcome runKespaBleFlow(const StepPrinter& step, ReaderFlowGateway& gateway) {
    FlowOutcome outcome = readerFlowOutcome("Kespa R620 (Bluetooth LE)");
    step("\nKespa over Bluetooth LE: a dipped sale through the library's R6XX driver");
    // The library's Kespa controller brings the radio up first, as an app's would at launch.
    draviton::KespaController::sharedController();
    vplatform::MainQueue::shared()->runUntil(
        [] { return draviton::CH3_GenericChannelController::sharedController()->isBluetoothEnabled(); },
        kReaderFlowWait);
    sim::KespaReaderProfile profile;
    profile.productId = "CHB10";
    profile.deviceInfoTlv = readerFlowHex("DF8237023830");  // 80 % battery
    auto reader = std::make_shared<sim::KespaBleReader>("RDR10621-LE");
    reader->setRssi(-60);
    reader->powerOn();
    auto emulator = sim::KespaReaderEmulator::attach(*reader, profile);
    const auto cardWaits = insertKespaFlowCard(emulator);
    step("  R620 emulator powered on, advertising as \"" + reader->name().value_or("") + "\"");
    {
        ReaderFlowSale sale(step, gateway, outcome);
        const auto found = sale.openBluetooth(*reader, "Kestrel 0621");
        if (found)
            dipKespaFlowCard(sale, step, found, draviton::DVTReaderModelR620, "R620", "10.50", 1050,
                             *emulator, *cardWaits);
        sale.conclude();
    }
    reader->powerOff();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
    return outcome;
}

// ---- J310: the audio-jack swipe reader ---------------------------------------------------------------

FlowOutcome runJ310Flow(const StepPrinter& step, ReaderFlowGateway& gateway) {
    FlowOutcome outcome = readerFlowOutcome("J310 (audio jack)");
    step("\nJ310: a swiped sale through the library's J310 driver on the audio jack");
    auto reader = std::make_shared<sim::MagSwipeReader>();
    reader->setKsnAnswer(sim::magKsnPacket({0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x2A}));
    reader->plugIn();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(20));  // the route change
    step("  J310 emulator plugged into the headset jack");
    {
        ReaderFlowSale sale(step, gateway, outcome);
        // The app knows a J310 sits in the jack: only its driver is tried, not the J420's first.
        const auto jack = sale.openAudioJack(draviton::DVTReaderModelJ310);
        if (jack && sale.connect(jack, draviton::DVTReaderModelUnknown) && sale.begin("12.34") &&
            sale.waitFor("swipe power on the reader", [&] { return reader->poweredForSwipe(); })) {
            sim::MagCard card;
            card.format = 0x52;
            card.serviceCode = "101";  // no chip: the swipe is taken as it is
            card.name = "RIVERA/SAM^";
            step("  J310 emulator: card swiped");
            if (!reader->swipe(sim::magCardPacket(card)))
                sale.fail("the reader was not powered for the swipe");
            sale.finish(1234);
        }
        sale.conclude();
    }
    reader->unplug();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
    return outcome;
}

// ---- J420: a Kespa current-protocol reader on the audio jack -------------------------------------------

// Plugs `jack` into the headset jack with the audio pumped by the sale's waits, runs `body` on one sale
// and unplugs the reader again, the audio back on its own clock.
void saleOnKespaJack(const StepPrinter& step, ReaderFlowGateway& gateway, FlowOutcome& outcome,
                     sim::KespaAudioReader& jack, const std::string& readerName,
                     const std::function<void(ReaderFlowSale&)>& body) {
    auto& hardware = vplatform::audio::AudioHardware::shared();
    hardware.setPumpMode(vplatform::audio::PumpMode::Manual);
    jack.plugIn();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(20));  // the route change
    step("  " + readerName + " plugged into the headset jack");
    {
        ReaderFlowSale sale(step, gateway, outcome);
        sale.tick = [&hardware] { hardware.pump(1); };
        body(sale);
        sale.conclude();
    }
    jack.unplug();
    hardware.setPumpMode(vplatform::audio::PumpMode::RealTime);
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
}

// Silent samples between two frames the reader speaks at once.
constexpr std::size_t kKespaAudioFlowGap = 1500;

FlowOutcome runKespaAudioFlow(const StepPrinter& step, ReaderFlowGateway& gateway) {
    FlowOutcome outcome = readerFlowOutcome("Kespa J420 (audio jack)");
    step("\nKespa on the audio jack: a dipped sale through the library's J420 driver");
    // The reader hears the phone's slower Manchester rate (the phone falls back to it when its fast
    // symbol-coded command goes unanswered).
    sim::KespaAudioReaderOptions jackOptions;
    jackOptions.listenBitRate = 3000;
    auto jack = std::make_shared<sim::KespaAudioReader>(jackOptions);
    // The jack carries one answer per command: the reader's answers fit one block.
    sim::KespaReaderProfile jackProfile;
    jackProfile.readerBlockSize = 4000;
    // Answers go back one per command; what the reader says unasked (the card, its EMV requests) it
    // speaks when it has it.
    auto emulator = sim::KespaReaderEmulator::attach(jack, jackProfile, kKespaAudioFlowGap);
    const auto cardWaits = insertKespaFlowCard(emulator);
    saleOnKespaJack(step, gateway, outcome, *jack, "J420 emulator", [&](ReaderFlowSale& sale) {
        // The app knows a J420 sits in the jack: the J310 is not tried after it.
        const auto entry = sale.openAudioJack(draviton::DVTReaderModelJ420);
        if (entry)
            dipKespaFlowCard(sale, step, entry, draviton::DVTReaderModelUnknown, "J420", "8.75", 875,
                             *emulator, *cardWaits);
    });
    return outcome;
}

// ---- OroSwipe: the old-protocol reader on the audio jack -----------------------------------------------

// The reader's device information as its firmware sends it: tracks 1-3, hardware 1.2, boot loader
// 1.05, firmware 8.2, no USB, not charging, a battery reading of 3.4 V, then its three KSNs.
vplatform::Bytes oroSwipeFlowDeviceInfo() {
    vplatform::Bytes info{0x00, 0x7B, 1, 2, 1, 5, 8, 2, 0, 0, 0x3E, 0x00, 0x41, 0x00};
    info.insert(info.end(), 10, 0x88);
    info.insert(info.end(), 10, 0x22);
    for (std::uint8_t i = 0; i < 10; ++i) info.push_back(static_cast<std::uint8_t>(0x30 + i));
    info.insert(info.end(), 12, 0x44);
    return info;
}

// The reader's acknowledgement of a card wait reaches the phone over the slow jack a while after the
// reader heard the wait; the cashier's card goes in once the phone knows the reader waits.
constexpr auto kOroSwipeFlowCashierPause = std::chrono::milliseconds(1500);

// The IDs of the commands the reader heard, for a failed flow's last line.
std::string oroSwipeFlowHeard(const sim::OroSwipeOldReader& reader) {
    std::string ids;
    for (const auto id : reader.heardCommandIds())
        ids += (ids.empty() ? "" : " ") + vplatform::hex::encode(vplatform::Bytes{id});
    return ids.empty() ? "(none)" : ids;
}

// A card wait the reader holds now: the last card command it heard is a wait, not its cancel.
bool oroSwipeFlowWaitsForCard(const sim::OroSwipeOldReader& reader) {
    const auto ids = reader.heardCommandIds();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (*it == 0x7A) return true;
        if (*it == 0x7E) return false;
    }
    return false;
}

// The device information came in the old format (command 0x08): the controller's driver for the old
// reader (`family`) asked for it, not the current protocol.
template <typename OldReader>
bool legacyFlowSpokeOldProtocol(ReaderFlowSale& sale, const OldReader& reader, const std::string& family) {
    if (reader.countHeard(0x08) == 0) {
        sale.fail("the reader connected without its old-format device information");
        return false;
    }
    sale.app().say("the Kespa controller met old " + family + " firmware: its " + family +
                   " driver carries the sale");
    return true;
}

// The library has no driver of its own for the old reader: the app selects the jack, the J420 driver
// starts the Kespa controller's audio link, and the controller, meeting the old firmware at its
// initialisation, hands every command to its OroSwipe driver.
FlowOutcome runOroSwipeFlow(const StepPrinter& step, ReaderFlowGateway& gateway) {
    FlowOutcome outcome = readerFlowOutcome("OroSwipe, old protocol (audio jack)");
    step("\nOroSwipe (old protocol) on the audio jack: a dipped sale through the library's J420 driver");
    auto jack = std::make_shared<sim::KespaAudioReader>(sim::OroSwipeOldReader::jackOptions());
    auto reader = sim::OroSwipeOldReader::attach(jack);
    reader->setDeviceInfo(oroSwipeFlowDeviceInfo());
    sim::OroSwipeOldReader::EmvScript script;
    script.applications.clear();  // one application on the card: the reader chooses it itself
    // The card's data for authorisation: the masked number (C4), expiry, amount, currency, the
    // cryptogram's type and the cryptogram.
    script.onlineTlv =
        "C408476173FFFFFF0119"
        "5F2403251231"
        "9F0206000000000875"
        "5F2A020840"
        "9F270180"
        "9F26081A2B3C4D5E6F7081";
    reader->setEmvScript(script);
    saleOnKespaJack(
        step, gateway, outcome, *jack, "OroSwipe emulator (old firmware)", [&](ReaderFlowSale& sale) {
            // The app knows a Kespa reader sits in the jack: the J310 is not tried after the J420.
            const auto entry = sale.openAudioJack(draviton::DVTReaderModelJ420);
            if (entry && sale.connect(entry, draviton::DVTReaderModelUnknown) &&
                legacyFlowSpokeOldProtocol(sale, *reader, "OroSwipe") && sale.begin("8.75") &&
                sale.waitFor("card wait on the reader", [&] { return oroSwipeFlowWaitsForCard(*reader); })) {
                sale.pause(kOroSwipeFlowCashierPause);
                step("  OroSwipe emulator: chip card inserted");
                reader->insertCard();
                if (!sale.finish(875))
                    step("  OroSwipe emulator heard commands " + oroSwipeFlowHeard(*reader));
            }
        });
    return outcome;
}

// ---- OroPad: the old-protocol reader on Bluetooth LE ---------------------------------------------------

// The library takes the reader for an R620 by its advertised name; its R6XX driver connects it
// through the Kespa controller, which meets the old firmware at its initialisation and hands every
// command to its OroPad driver. The reader's two-byte product ID names no model the library knows, so
// the connected reader is of no model and is offered the swipe alone (chip and contactless are
// enabled per model): the sale is a swiped one.
FlowOutcome runOroPadBleFlow(const StepPrinter& step, ReaderFlowGateway& gateway) {
    FlowOutcome outcome = readerFlowOutcome("OroPad, old protocol (Bluetooth LE)");
    // The OroPad driver traces every frame; the trace is shown only when the flow fails.
    std::optional<vplatform::LogCapture> driverTrace(std::in_place);
    step("\nOroPad (old protocol) over Bluetooth LE: a swiped sale through the library's R6XX driver");
    draviton::KespaController::sharedController();
    vplatform::MainQueue::shared()->runUntil(
        [] { return draviton::CH3_GenericChannelController::sharedController()->isBluetoothEnabled(); },
        kReaderFlowWait);
    auto radio = std::make_shared<sim::KespaBleReader>("RDR10358-LE");
    radio->setRssi(-60);
    radio->powerOn();
    auto reader = sim::OroPadOldReader::attach(radio);
    reader->setDeviceInfo(sim::OroPadOldReader::typicalDeviceInfo());
    reader->setEmvScript({});
    step("  OroPad emulator (old firmware) powered on, advertising as \"" + radio->name().value_or("") +
         "\"");
    {
        ReaderFlowSale sale(step, gateway, outcome);
        const auto found = sale.openBluetooth(*radio, "Kestrel 0358");
        if (found && sale.connect(found, draviton::DVTReaderModelR620) &&
            legacyFlowSpokeOldProtocol(sale, *reader, "OroPad") && sale.begin("6.40") &&
            sale.waitFor("card wait on the reader", [&] { return reader->waitsForCard(); })) {
            step("  OroPad emulator: card swiped");
            const sim::OroPadOldReader::SwipedCard card;  // service code 101: no chip
            if (!reader->swipeCard(sim::OroPadOldReader::swipePacket(
                    card, draviton::kespaChannelSettings().trackDataKeyHex)))
                sale.fail("the reader's card wait ended before the swipe");
            sale.finish(640);
        }
        sale.conclude();
    }
    radio->powerOff();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
    const auto trace = driverTrace->lines();
    driverTrace.reset();
    if (!outcome.passed)
        for (const auto& line : trace) step("  driver trace: " + line);
    return outcome;
}

// ---- Kespa on classic Bluetooth: no driver in the library -------------------------------------------

// The library's Kespa drivers take the Bluetooth LE readers and the audio-jack reader only, and its
// scanner lists classic accessories of the Orvik protocols alone: a Kespa reader on classic Bluetooth
// has no driver, whichever protocol its firmware speaks. The flow shows that with the reader
// connected, and fails should the library ever offer it (a sale must then be written here).
FlowOutcome runClassicNoDriverFlow(
    const StepPrinter& step, ReaderFlowGateway& gateway, const std::string& device,
    const std::string& heading, const std::string& emulatorName,
    const std::function<std::shared_ptr<void>(const std::shared_ptr<sim::KespaBtReader>&)>& attachFirmware) {
    FlowOutcome outcome = readerFlowOutcome(device);
    outcome.flow = "no driver";
    step("\n" + heading + " over classic Bluetooth: does the library offer the reader?");
    auto reader = std::make_shared<sim::KespaBtReader>();
    const auto firmware = attachFirmware(reader);  // answers the link while the flow runs
    auto link = reader->connectInProcess();
    const std::string name = sim::KespaBtReader::defaultInfo().name;
    step("  " + emulatorName + " connected on the accessory link as \"" + name + "\"");
    {
        ReaderFlowSale sale(step, gateway, outcome);
        bool offered = false;
        if (sale.open()) {
            sale.app().say("scanBluetoothCardReaders");
            sale.transaction().scanBluetoothCardReaders();
            // The scan lists what it finds at once; two seconds is longer than the Anvil readers take.
            vplatform::MainQueue::shared()->runUntil(
                [&] {
                    for (const auto& r : sale.communicator().availableCardReaders())
                        if (r->name() == name) offered = true;
                    return offered;
                },
                std::chrono::seconds(2));
        }
        if (offered) {
            sale.fail("the library offers \"" + name + "\" now: its sale belongs in this demo");
        } else {
            outcome.passed = true;
            outcome.noDriver = true;
            outcome.detail =
                "not driven: the Draviton library's Kespa drivers take Bluetooth LE (R620/R650) and the "
                "audio jack (J420) only, and its scan did not offer \"" +
                name + "\"";
            sale.app().say("the scan did not offer \"" + name + "\": no sale through the library");
        }
        sale.conclude();
    }
    link->disconnect();
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
    return outcome;
}

FlowOutcome runKespaClassicFlow(const StepPrinter& step, ReaderFlowGateway& gateway) {
    return runClassicNoDriverFlow(step, gateway, "Kespa (classic Bluetooth)", "Kespa", "Kespa emulator",
                                  [](const std::shared_ptr<sim::KespaBtReader>& reader) {
                                      return std::shared_ptr<void>(sim::KespaReaderEmulator::attach(*reader));
                                  });
}

// The old OroPad on classic Bluetooth: the Kespa controller would hand it to its OroPad driver, but no
// driver of the library ever reaches the controller over that link.
FlowOutcome runOroPadClassicFlow(const StepPrinter& step, ReaderFlowGateway& gateway) {
    return runClassicNoDriverFlow(step, gateway, "OroPad, old protocol (classic Bluetooth)",
                                  "OroPad (old protocol)", "OroPad emulator (old firmware)",
                                  [](const std::shared_ptr<sim::KespaBtReader>& reader) {
                                      return std::shared_ptr<void>(sim::OroPadOldReader::attach(reader));
                                  });
}

// App folders of the flows' own (the reader managers keep their files there) and the gateway
// emulator, around `flows`.
std::vector<FlowOutcome> withReaderFlowGateway(
    const StepPrinter& step,
    const std::function<void(std::vector<FlowOutcome>&, ReaderFlowGateway&)>& flows) {
    std::vector<FlowOutcome> outcomes;
    const auto previousRoots = vplatform::Paths::roots();
    char pattern[] = "/tmp/vendamo-readers-XXXXXX";
    if (!::mkdtemp(pattern)) {
        FlowOutcome failed = readerFlowOutcome("all readers");
        failed.detail = "no temporary folder for the app's files";
        return {failed};
    }
    const std::filesystem::path root = pattern;
    vplatform::Paths::setRoots({root / "Documents", root / "tmp", root / "data", root / "bundle"});
    auto key = vplatform::crypto::RsaKey::generate(2048);
    if (key.ok()) {
        ReaderFlowGateway gateway(std::move(key).value());
        if (gateway.start(step)) {
            flows(outcomes, gateway);
        } else {
            FlowOutcome failed = readerFlowOutcome("all readers");
            failed.detail = "the Draviton-server emulator did not start or refused the merchant";
            outcomes.push_back(failed);
        }
    } else {
        FlowOutcome failed = readerFlowOutcome("all readers");
        failed.detail = "no merchant key could be made";
        outcomes.push_back(failed);
    }
    vplatform::Paths::setRoots(previousRoots);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return outcomes;
}

void runLegacyReaderFlowsOn(const StepPrinter& step, std::vector<FlowOutcome>& outcomes,
                            ReaderFlowGateway& gateway) {
    outcomes.push_back(runOroSwipeFlow(step, gateway));
    outcomes.push_back(runOroPadBleFlow(step, gateway));
    outcomes.push_back(runOroPadClassicFlow(step, gateway));
}

}  // namespace

std::vector<FlowOutcome> runReaderFlows(const StepPrinter& step) {
    step("\nreader families through the Draviton library");
    return withReaderFlowGateway(step, [&](std::vector<FlowOutcome>& outcomes, ReaderFlowGateway& gateway) {
        outcomes.push_back(runOrvikFlow(step, gateway, "R820", "X016", draviton::DVTReaderModelR820));
        outcomes.push_back(runOrvikFlow(step, gateway, "R850", "X010", draviton::DVTReaderModelR850));
        outcomes.push_back(runJ310Flow(step, gateway));
        outcomes.push_back(runKespaBleFlow(step, gateway));
        outcomes.push_back(runKespaAudioFlow(step, gateway));
        outcomes.push_back(runKespaClassicFlow(step, gateway));
        runLegacyReaderFlowsOn(step, outcomes, gateway);
    });
}

std::vector<FlowOutcome> runLegacyReaderFlows(const StepPrinter& step) {
    step("\nlegacy readers through the Draviton library");
    return withReaderFlowGateway(step, [&](std::vector<FlowOutcome>& outcomes, ReaderFlowGateway& gateway) {
        runLegacyReaderFlowsOn(step, outcomes, gateway);
    });
}
