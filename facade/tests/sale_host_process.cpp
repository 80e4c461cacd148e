// A merchant app in a process of its own, for tests that watch what the SDK does when an app exits,
// is killed, or starts again on the same app folder. It reaches peers a test serves (as `vendamo-cli
// sim peers` writes them into a folder) and a payment device that test serves, or one of its own.
//
//   sale_host_process --gateway pavora|vuredudu|draviton --app-dir DIR --peers DIR --token TOKEN
//                     --device castles|orvik|bluepad50|posmate|r620|jack
//                     (--port N | --bluez-bus ADDRESS | --radio simulated)
//                     [--amount N] [--do sale|auth|none[,refund|void|capture...]] [--exit-at EVENT]
//                     [--stay yes] [--card yes] [--reliability off] [--log off|console|file] [--umask OCTAL]
//                     [--alsa-device PCM [--alsa-config FILE] [--alsa-control CTL]]
//
// --port: the device on a loopback TCP port (TCP accessory link). --bluez-bus: the R620 through the
// Bluetooth service at that D-Bus address. --radio simulated: an R620 emulated in this process on the
// simulated radio, whose card never comes (--card yes: it presents one as it asks). --alsa-device puts that
// ALSA PCM behind the headset jack (read from the configuration file, its jack sensed on the control device,
// when given). `jack` (draviton alone, with a headset in the jack): the sale goes through the Draviton
// library itself, on the reader in the jack tried as a J420, with the credentials the facade's Draviton
// driver loaded; its reader events are `reader-event <event>` lines. The app's data folders are under
// --app-dir; its bundle (the maker server's public.pem) is the peers folder.
//
// Every delegate call is one line on stdout, written at once: `init true`, `init false {error}`,
// `connected`, `connected {error}`, `message <text>`, `sale {result}`, `auth {result}`, `refund`,
// `capture`, `void`, `voice-referral <phone>`, `attached`, `detached`, `applications [..]`,
// `signature`, `in-doubt {details}`, `set-aside {details}`. The host's own lines: `ready` (the device is
// connected and the operation is asked next), `asked <operation>`, and `exit <event>` just before main
// returns for --exit-at.
//
// --log: the app's log mode, off, on (console) or on with the file log; by default on when the
// environment names VENDAMO_LOG_LEVEL. The host never sets the log threshold itself, as one written from
// the README does not. --umask: the process's file mode creation mask, set before anything else.
//
// --do none: starts up, connects the device, and pumps the main queue until killed or --exit-at.
// --do sale,refund (or void, capture; auth,capture): once the sale's record has reached the maker's
// server, each follow-up is asked in turn for the sale's amount, naming its Reference and Cardinfo, and
// waits for its result (`asked refund`, then `refund {result}`).
// --reliability off: VureDudu requests go without the gateway's reliability mode (no operation GUID).
// --stay yes: after the operation's result, pumps the main queue until killed or --exit-at, as a till
// that goes on running.
// --exit-at EVENT returns from main (static destruction and all) as EVENT happens: `started` (the
// start-up report), `connected`, `ready`, `card-wait` (the device asks for the card), `message:TEXT`
// (a message that holds TEXT, such as `message:OnlineAuthorisation`), `line:TEXT` (a line that starts
// with TEXT, such as `line:reader-event Connecting`), `sale-result`, `auth-result`, `result` (either),
// `after-sale:N` (N milliseconds after the call that asks for the operation returned, the main queue
// pumped meanwhile; 0: at once; a sale the Castles reader refuses while it checks its files is asked
// again and the time counts from that call).
//
// Exit status: 0 when main returned as asked (after the operation's result, or at --exit-at); 1 when
// start-up failed or the device did not connect; 2 for a wrong command line, an unreadable peers folder
// or a device that cannot be attached; 3 when a wait ran out.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_server_settings.h"
#include "draviton/core/dvt_transaction_parameters.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_reader_gatekeeper.h"
#include "draviton/reader/dvt_reader_state_manager.h"
#include "draviton/transaction/dvt_transaction.h"
#include "facade/maker_server_settings.h"
#include "facade/record_outbox.h"
#include "facade/vendamo.h"
#include "facade/vendamo_delegate.h"
#include "platform/accessory/external_accessory.h"
#include "platform/audio/audio_hardware.h"
#include "platform/ble/bluez_radio.h"
#include "platform/ble/radio_backend.h"
#include "platform/core/decimal.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/castles/castles_reader.h"
#include "sim/kespa/r620_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/posmate/posmate_device.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/vureduduxml/cex_client.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace {

using namespace std::chrono_literals;
using vplatform::Error;
using vplatform::Value;

// Longest wait for one step: a PIN pad's check, update and connection, or a card payment.
constexpr auto kStepLimit = 90s;

// --exit-at line:TEXT: the start of the line the run ends at.
std::optional<std::string> gExitAtLine;
std::atomic<bool> gLineSeen{false};
// --exit-at after-sale:N: how long after the operation's call the run ends.
std::optional<std::chrono::milliseconds> gExitAfterSale;

void say(std::string line) {
    if (gExitAtLine && line.rfind(*gExitAtLine, 0) == 0) gLineSeen = true;
    line += '\n';
    // One write a line, so that a parent reading the pipe never sees half of one.
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(4);
}

std::string errorText(const std::optional<Error>& error) {
    if (!error) return "";
    return Value{
        {"domain", error->domain}, {"code", error->code}, {"description", error->localizedDescription}}
        .dump();
}

// The card is asked for: the words each gateway's device reports its card wait with.
bool asksForCard(const std::string& message) {
    static const std::regex kCardWait("CardEntryPrompted|\\b(insert|swipe|dip|tap|present)\\b",
                                      std::regex::icase);
    return std::regex_search(message, kCardWait);
}

// The app's delegate: every call is a line; the event asked for with --exit-at ends the run.
class App : public vendamo::VendamoDelegate {
  public:
    explicit App(std::string exitAt) : exitAt_(std::move(exitAt)) {}

    std::optional<bool> started;
    std::optional<std::optional<Error>> connected;
    std::optional<Value> result;
    std::optional<Value> followUpResult;

    // Whether the run is over: the event it was to end at happened.
    bool exiting() {
        if (!exiting_ && gLineSeen) exiting_ = exitAt_;
        return exiting_.has_value();
    }
    const std::string& exitEvent() const { return *exiting_; }
    void happened(const std::string& event) {
        if (event == exitAt_ && !exiting_) exiting_ = event;
    }
    // Just after the call that asks for the operation: with --exit-at after-sale:N, the run ends N ms
    // later (true), unless the reader refused the sale as it checks its files, in which case it is
    // asked again.
    bool endsAfterSale() {
        if (!gExitAfterSale) return false;
        if (gExitAfterSale->count() > 0)
            vplatform::MainQueue::shared()->runUntil([] { return false; }, *gExitAfterSale);
        if (result && result->value("error", "") == "Device is updating") return false;
        if (!exiting_) exiting_ = exitAt_;
        return true;
    }
    // A message: `message:<text>` names one that holds the text.
    void messaged(const std::string& message) {
        const std::string prefix = "message:";
        if (!exiting_ && exitAt_.rfind(prefix, 0) == 0 &&
            message.find(exitAt_.substr(prefix.size())) != std::string::npos)
            exiting_ = exitAt_;
    }

    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        say(std::string("init ") + (success ? "true" : "false") + (error ? " " + errorText(error) : ""));
        if (!started) started = success;
        happened("started");
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        say("connected" + (error ? " " + errorText(error) : std::string()));
        connected = error;
        happened("connected");
    }
    void transactionSaleCompleted(const Value& value) override { finished("sale", value); }
    void transAuthorizationCompleted(const Value& value) override { finished("auth", value); }
    void transactionReturnCompleted(const Value& value) override { followedUp("refund", value); }
    void transactionCaptureCompleted(const Value& value) override { followedUp("capture", value); }
    void transactionVoidCompleted(const Value& value) override { followedUp("void", value); }
    void voiceReferralWithphone(bool, const std::string& phone) override { say("voice-referral " + phone); }
    void transactionMessageUpdate(const std::string& message) override {
        say("message " + message);
        if (asksForCard(message)) happened("card-wait");
        messaged(message);
    }
    void devicedisattached() override { say("detached"); }
    void deviceattached() override { say("attached"); }
    void EMVApplicationList(const Value& applications) override {
        say("applications " + applications.dump());
    }
    // The cardholder signs as asked: the signature is accepted, with no image.
    void captureSignature() override {
        say("signature");
        if (answerSignature) answerSignature();
    }
    std::function<void()> answerSignature;
    void transactionInDoubt(const Value& details) override { say("in-doubt " + details.dump()); }
    void fileSetAside(const Value& details) override { say("set-aside " + details.dump()); }

  private:
    void followedUp(const char* kind, const Value& value) {
        say(std::string(kind) + " " + value.dump());
        followUpResult = value;
    }
    void finished(const char* kind, const Value& value) {
        say(std::string(kind) + " " + value.dump());
        result = value;
        // A reader still checking its files refuses the payment: asked again, not the result.
        if (value.value("error", "") == "Device is updating") return;
        happened(std::string(kind) + "-result");
        happened("result");
    }

    const std::string exitAt_;
    std::optional<std::string> exiting_;
};

// A sale through the Draviton library on the reader in the headset jack, tried as a J420, with the
// credentials the facade's Draviton driver loaded: its calls are lines as the facade's are.
class JackSale : public draviton::DVTTransactionDelegate {
  public:
    explicit JackSale(App& app) : app_(app) {}

    void transactionDidUpdateStateError(draviton::DVTTransaction&, std::int64_t state,
                                        const std::optional<Error>& error) override {
        const auto text = draviton::DVTEnumToString::stringForTransactionState(state);
        app_.transactionMessageUpdate(std::string(text.value_or("")) + (error ? " " + errorText(error) : ""));
    }
    void transactionDidRequestDisplayMessages(draviton::DVTTransaction&,
                                              const std::shared_ptr<draviton::DVTMessage>& message) override {
        app_.transactionMessageUpdate(message ? message->primary().value_or("") : "");
    }
    void transactionDidRequestProcessOptionWithCardInfo(
        draviton::DVTTransaction& transaction, const std::shared_ptr<draviton::DVTCardInfo>&) override {
        transaction.selectProcessOption(draviton::DVTProcessOptionProcess);
    }
    void transactionDidDeferWithData(draviton::DVTTransaction&, const vplatform::Bytes&) override {
        app_.transactionSaleCompleted(Value{{"error", "deferred"}});
    }
    void transactionDidRequestCvm(draviton::DVTTransaction& transaction, std::int64_t cvm) override {
        if (cvm == draviton::DVTCvmSignature)
            transaction.attachSignature(vplatform::Bytes{0x89, 'P', 'N', 'G'});
    }
    void transactionDidCompleteWithHistoricalTransaction(
        draviton::DVTTransaction&,
        const std::shared_ptr<draviton::DVTHistoricalTransaction>& record) override {
        const auto result = draviton::DVTEnumToString::stringForResult(record->result());
        app_.transactionSaleCompleted(Value{{"result", std::string(result.value_or(""))}});
    }
    void transactionDidReceiveCardReaderEventCardReaderInfo(
        draviton::DVTTransaction&, std::int64_t event,
        const std::shared_ptr<draviton::DVTCardReaderInfo>&) override {
        say("reader-event " +
            std::string(draviton::DVTEnumToString::stringForCardReaderEvent(event).value_or("")));
    }
    bool respondsTo(std::string_view selector) const override {
        return selector == kDidReceiveCardReaderEvent;
    }

  private:
    App& app_;
};

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The peers the folder names, with the authorities to trust.
void pointAtPeers(const std::map<std::string, std::string>& endpoints, const std::string& ca) {
    const auto at = [&](const char* peer) {
        const auto it = endpoints.find(peer);
        return it != endpoints.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
    if (const auto url = at("maker")) {
        auto settings = vendamo::MakerServerSettings::current();
        settings.baseUrl = *url;
        settings.caPem = ca;
        vendamo::MakerServerSettings::set(settings);
    }
    if (const auto url = at("draviton-server")) {
        auto settings = draviton::DVTServerSettings::current();
        settings.baseUrlV2Production = settings.baseUrlV2Staging = *url + "/v2";
        settings.caPem = ca;
        draviton::DVTServerSettings::set(settings);
        draviton::setBaseUrlV1Production(*url + "/v1");
    }
    if (const auto url = at("pavora-gateway")) {
        auto settings = vendamo::PavoraGatewaySettings::current();
        settings.productionHost1 = settings.productionHost2 = settings.productionHost3 = *url;
        settings.stagingHost = settings.sandboxStagingHost = settings.sandboxHost = *url;
        settings.terminalFileHost = *url;
        settings.caPem = ca;
        vendamo::PavoraGatewaySettings::set(settings);
    }
    if (const auto url = at("vuredudu-gateway")) {
        auto settings = vendamo::VureDuduGatewaySettings::current();
        settings.liveTestEndpoint = settings.testTestEndpoint = *url;
        settings.caPem = ca;
        vendamo::VureDuduGatewaySettings::set(settings);
    }
    if (const auto url = at("tms")) {
        auto settings = vendamo::TerminalManagementSettings::current();
        settings.liveTmsUrl = settings.testTmsUrl = *url;
        settings.caPem = ca;
        vendamo::TerminalManagementSettings::set(settings);
    }
}

// How a device served on TCP announces itself: as its emulator does.
std::optional<vplatform::accessory::AccessoryInfo> tcpDeviceInfo(const std::string& device) {
    if (device == "castles") return sim::CastlesReader().accessoryInfo();
    if (device == "orvik") return sim::OrvikDevice().accessoryInfo();
    if (device == "bluepad50") return sim::Bluepad50Device().accessoryInfo();
    if (device == "posmate") return sim::PosMateDevice().accessoryInfo();
    return std::nullopt;
}

bool credentialsLoaded() {
    const auto credentials = draviton::DVTCredentials::currentCredentials();
    return credentials && credentials->lastRefresh().has_value();
}

// The sale on the jack: once the facade's Draviton driver has loaded the merchant's credentials, the
// library's transaction selects the jack's reader and begins the sale at once, as the facade's driver
// does with its R620.
int jackSale(App& app, const std::string& operation, const std::string& minorUnits,
             const std::function<bool(const std::function<bool()>&)>& pump,
             const std::function<int()>& leave) {
    if (!pump(credentialsLoaded)) return 3;
    if (app.exiting()) return leave();
    auto communicator =
        draviton::DVTCardReaderCommunicator::create(std::make_shared<draviton::DVTReaderStateManager>(),
                                                    std::make_shared<draviton::DVTReaderGatekeeper>());
    communicator->setDriverFactory([](std::int64_t model) -> std::shared_ptr<draviton::DVTBaseCardReader> {
        if (model != draviton::DVTReaderModelJ420) return nullptr;
        return draviton::DVTCardReaderDriverFactory::shared().makeDriver(model);
    });
    const auto delegate = std::make_shared<JackSale>(app);
    const auto transaction =
        draviton::DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, delegate);
    std::shared_ptr<draviton::DVTCardReaderInfo> jack;
    for (const auto& reader : communicator->availableCardReaders())
        if (reader->name() == draviton::DVTCardReaderCommunicator::kAudioJackReaderName) jack = reader;
    if (!transaction || !jack) {
        say("connected {\"error\":\"no reader in the headset jack\"}");
        return 1;
    }
    say("ready");
    app.happened("ready");
    if (app.exiting() || operation == "none") {
        while (!app.exiting()) pump([] { return false; });
        return leave();
    }
    say("asked sale");
    transaction->selectCardReaderInfoCardReaderModel(jack, draviton::DVTReaderModelJ420);
    const std::string units =
        minorUnits.size() < 3 ? std::string(3 - minorUnits.size(), '0') + minorUnits : minorUnits;
    const std::string amount = units.substr(0, units.size() - 2) + "." + units.substr(units.size() - 2);
    transaction->beginSaleWithTransactionParameters(
        draviton::DVTTransactionParameters::parametersWithAmountCredentials(
            draviton::DVTAmount(vplatform::Decimal::parse(amount)),
            draviton::DVTCredentials::currentCredentials()));
    if (app.endsAfterSale()) return leave();
    if (!pump([&] { return app.result.has_value(); })) return 3;
    return app.exiting() ? leave() : 0;
}

int usage(const char* problem) {
    std::fprintf(
        stderr,
        "sale_host_process: %s\n"
        "usage: sale_host_process --gateway pavora|vuredudu|draviton --app-dir DIR --peers DIR "
        "--token TOKEN --device castles|orvik|bluepad50|posmate|r620|jack (--port N | --bluez-bus ADDRESS "
        "| --radio simulated [--card yes]) [--amount N] [--do sale|auth|none[,refund|void|capture...]] "
        "[--exit-at EVENT] [--stay yes] [--reliability off] [--log off|console|file] [--umask OCTAL] "
        "[--alsa-device PCM [--alsa-config FILE] [--alsa-control CTL]]\n",
        problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) return usage("options come as --name value");
        options[name.substr(2)] = argv[i + 1];
    }
    const auto option = [&](const char* name) {
        const auto it = options.find(name);
        return it != options.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
    const auto gateway = option("gateway");
    const auto appDir = option("app-dir");
    const auto peers = option("peers");
    const auto token = option("token");
    const auto device = option("device");
    std::vector<std::string> operations;
    {
        std::istringstream list(option("do").value_or("sale"));
        for (std::string op; std::getline(list, op, ',');) operations.push_back(op);
    }
    const std::string operation = operations.empty() ? std::string() : operations.front();
    const std::vector<std::string> followUps(operations.empty() ? operations.begin() : operations.begin() + 1,
                                             operations.end());
    const std::string exitAt = option("exit-at").value_or("");
    if (!gateway || !appDir || !peers || !token || !device)
        return usage("--gateway, --app-dir, --peers, --token and --device are needed");
    if (operation != "sale" && operation != "auth" && operation != "none")
        return usage("--do sale|auth|none");
    for (const auto& followUp : followUps)
        if (operation == "none" || (followUp != "refund" && followUp != "void" && followUp != "capture"))
            return usage("--do sale|auth followed by refund, void or capture");
    static const char* const kEvents[] = {"",          "started",     "connected",   "ready",
                                          "card-wait", "sale-result", "auth-result", "result"};
    const std::string afterSale = "after-sale:";
    const bool exitAfterSale = exitAt.rfind(afterSale, 0) == 0 && exitAt.size() > afterSale.size() &&
                               exitAt.size() <= afterSale.size() + 4 &&
                               exitAt.find_first_not_of("0123456789", afterSale.size()) == std::string::npos;
    if (std::find(std::begin(kEvents), std::end(kEvents), exitAt) == std::end(kEvents) &&
        exitAt.rfind("message:", 0) != 0 && exitAt.rfind("line:", 0) != 0 && !exitAfterSale)
        return usage(
            "--exit-at started|connected|ready|card-wait|message:TEXT|line:TEXT|sale-result|auth-result|"
            "result|after-sale:N");
    if (exitAt.rfind("line:", 0) == 0) gExitAtLine = exitAt.substr(5);
    const std::string logTo = option("log").value_or(std::getenv("VENDAMO_LOG_LEVEL") ? "console" : "off");
    if (logTo != "off" && logTo != "console" && logTo != "file") return usage("--log off|console|file");
    if (const auto mask = option("umask")) ::umask(static_cast<mode_t>(std::stoul(*mask, nullptr, 8)));
    if (exitAfterSale) gExitAfterSale = std::chrono::milliseconds(std::stoi(exitAt.substr(afterSale.size())));

    // The peers: their addresses, the authorities, and the maker server's public key, which the SDK
    // reads as the bundle's "public.pem".
    const std::filesystem::path folder(*peers);
    const auto endpointsText = readFile(folder / "endpoints");
    const auto ca = readFile(folder / "ca.pem");
    if (!endpointsText || !ca) return usage("no endpoints or ca.pem in the peers folder");
    std::map<std::string, std::string> endpoints;
    std::istringstream lines(*endpointsText);
    for (std::string name, url; lines >> name >> url;) endpoints[name] = url;
    pointAtPeers(endpoints, *ca);
    const std::filesystem::path root(*appDir);
    vplatform::Paths::setRoots({root / "Documents", root / "tmp", root / "Data", folder});

    // A sound card behind the headset jack, as on a till that has one.
    if (const auto alsaDevice = option("alsa-device")) {
        vplatform::audio::JackBackendSettings jack;
        jack.kind = vplatform::audio::kJackBackendAlsa;
        jack.alsaDevice = *alsaDevice;
        jack.alsaConfigFile = option("alsa-config").value_or("");
        jack.alsaControlDevice = option("alsa-control").value_or("");
        std::optional<Error> error;
        if (!vplatform::audio::AudioHardware::shared().useJackBackend(jack, &error)) {
            std::fprintf(stderr, "sale_host_process: %s\n", error ? error->description().c_str() : "no jack");
            return 2;
        }
    }

    // The device.
    std::shared_ptr<vplatform::accessory::Accessory> accessory;
    std::unique_ptr<sim::R620Reader> ownReader;
    std::string connectName;
    if (*device == "jack") {
        if (*gateway != "draviton") return usage("the reader in the jack is the draviton library's");
    } else if (*device == "r620") {
        if (*gateway != "draviton") return usage("the r620 is the draviton gateway's");
        if (const auto bus = option("bluez-bus")) {
            vplatform::ble::setBluezSettings({.busAddress = *bus});
            vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendBluez);
        } else if (option("radio") == "simulated") {
            vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendSimulated);
            ownReader = std::make_unique<sim::R620Reader>(option("card") == "yes");
            ownReader->radio().setAdvertisingInterval(200ms);
        } else {
            return usage("the r620 needs --bluez-bus ADDRESS or --radio simulated");
        }
        connectName = "R620";
    } else {
        const auto info = tcpDeviceInfo(*device);
        const auto port = option("port");
        if (!info) return usage("unknown --device");
        if (!port) return usage("a device on TCP needs --port");
        if ((*device == "castles") != (*gateway == "pavora")) return usage("the castles is pavora's alone");
        std::optional<Error> error;
        accessory = vplatform::accessory::connectTcpAccessory(
            *info, "127.0.0.1", static_cast<std::uint16_t>(std::stoul(*port)), &error);
        if (!accessory) {
            std::fprintf(stderr, "sale_host_process: %s\n", error ? error->description().c_str() : "no link");
            return 2;
        }
        connectName = *device == "castles" ? "MP200" : info->name;
    }

    auto app = std::make_shared<App>(exitAt);
    const auto pump = [&](const std::function<bool()>& done) {
        return vplatform::MainQueue::shared()->runUntil([&] { return app->exiting() || done(); }, kStepLimit);
    };
    const auto leave = [&] {
        say("exit " + app->exitEvent());
        return 0;
    };

    auto sdk = vendamo::Vendamo::initwithDelegate(*token, app);
    app->answerSignature = [weak = std::weak_ptr(sdk)] {
        if (auto live = weak.lock()) live->signatureCapturedWithImag(true, vplatform::Bytes{});
    };
    // Off: the log switches are left as the SDK starts, untouched, as by a till that never names them.
    if (logTo != "off") {
        sdk->setLogMode(true);
        sdk->setfilemode(logTo == "file");
    }
    if (!pump([&] { return app->started.has_value(); })) return 3;
    if (app->exiting()) return leave();
    if (!*app->started) return 1;

    if (*device == "jack") return jackSale(*app, operation, option("amount").value_or("1250"), pump, leave);

    std::optional<Error> refused;
    sdk->connectDeviceConfigerror(connectName, &refused);
    if (refused) {
        say("connected " + errorText(refused));
        return 1;
    }
    if (!pump([&] { return app->connected.has_value(); })) return 3;
    if (app->exiting()) return leave();
    if (*app->connected) return 1;
    // The Draviton driver loads the merchant's account as it starts: a sale begun before takes a swipe
    // alone. The Castles reader is ready once the SDK lists it.
    if (*gateway == "draviton" && !pump([] {
            const auto credentials = draviton::DVTCredentials::currentCredentials();
            return credentials && credentials->lastRefresh().has_value();
        }))
        return 3;
    if (*gateway == "pavora" && !pump([&] { return !sdk->getDevice().empty(); })) return 3;
    if (app->exiting()) return leave();
    say("ready");
    app->happened("ready");
    if (app->exiting()) return leave();

    if (operation == "none") {
        while (!app->exiting()) pump([] { return false; });
        return leave();
    }
    // The library turns the reliability mode on as it starts; a till may run without it.
    if (option("reliability") == "off")
        vendamo::CEXClient::setConfigOptionValue(vendamo::VureDuduXmlConfigOptionsReliablityMode, false);

    const std::string amount = option("amount").value_or("1250");
    const Value request{{"Amount", amount}};
    const auto ask = [&] {
        app->result.reset();
        std::optional<Error> error;
        say("asked " + operation);
        if (operation == "sale") {
            sdk->processSaleWithError(request, &error);
        } else {
            sdk->processAuthorizationWithError(request, &error);
        }
        if (error) app->result = Value{{"refused", errorText(error)}};
    };
    ask();
    if (app->endsAfterSale()) return leave();
    // The Castles reader refuses a payment while its terminal files are checked: asked again a second
    // later, for a while.
    for (int tries = 0; tries < 30; ++tries) {
        if (!pump([&] { return app->result.has_value(); })) return 3;
        if (app->exiting()) return leave();
        if (app->result->value("error", "") != "Device is updating") break;
        vplatform::MainQueue::shared()->runUntil([&] { return app->exiting(); }, 1s);
        if (app->exiting()) return leave();
        ask();
        if (app->endsAfterSale()) return leave();
    }
    // Each follow-up acts on the sale once the maker's server holds its record.
    for (const auto& followUp : followUps) {
        const Value sale = *app->result;
        if (!sale.contains("Reference")) return 1;
        if (!pump([] { return vendamo::RecordOutbox::shared().pendingCount() == 0; })) return 3;
        if (app->exiting()) return leave();
        Value asked{{"Amount", amount}, {"Reference", sale["Reference"]}};
        if (sale.contains("Cardinfo")) asked["Cardinfo"] = sale["Cardinfo"];
        app->followUpResult.reset();
        std::optional<Error> error;
        say("asked " + followUp);
        if (followUp == "refund") {
            sdk->processReturnWithError(asked, &error);
        } else if (followUp == "void") {
            sdk->processVoidWithError(asked, &error);
        } else {
            sdk->processCaptureWithError(asked, &error);
        }
        if (error) {
            say(followUp + " " + Value{{"refused", errorText(error)}}.dump());
            return 1;
        }
        if (!pump([&] { return app->followUpResult.has_value(); })) return 3;
        if (app->exiting()) return leave();
    }
    // As a till that goes on after its sale: what the SDK sends after the outcome (the record, a
    // capture) goes out while it runs.
    if (option("stay") == "yes") {
        while (!app->exiting()) pump([] { return false; });
        return leave();
    }
    return 0;
}
