// A merchant's till built on the installed SDK alone: it points the SDK at the maker's server and the
// gateways a peers folder names (as `vendamo-cli sim peers --dir DIR` writes it), attaches the payment
// device, starts the facade with the merchant's token, and takes a sale, a refund of a fifth of it and
// a void of the sale through that merchant's gateway. Each delegate call is printed as it comes.
//
//   payment_host --peers DIR --token TOKEN --gateway pavora|vuredudu --device NAME --port PORT [--amount N]
//   payment_host --peers DIR --token TOKEN --gateway draviton --bluez-bus ADDRESS [--amount N]
//
// NAME is the device `vendamo-cli sim NAME` serves on PORT: castles (Pavora), orvik, bluepad50 or
// posmate (VureDudu). Under Draviton the R620 is reached through the Bluetooth service at ADDRESS (the
// D-Bus address `vendamo-cli sim r620` prints). N is in minor units (1250 is 12.50).
//
// Exits 0 when the sale, the refund and the void were approved, 1 when one was refused or not
// approved, 2 on a wrong command line, an unreadable peers folder or a device that cannot be attached.
#include <corvanta/uesoap/pavora_gateway_settings.h>
#include <draviton/common/dvt_credentials.h>
#include <draviton/core/dvt_server_settings.h>
#include <facade/maker_server_settings.h>
#include <facade/vendamo.h>
#include <facade/vendamo_delegate.h>
#include <platform/accessory/external_accessory.h>
#include <platform/ble/bluez_radio.h>
#include <platform/ble/radio_backend.h>
#include <platform/core/log.h>
#include <platform/runtime/main_queue.h>
#include <platform/store/paths.h>
#include <tillora/services/tms/terminal_management_settings.h>
#include <tillora/vureduduxml/vure_dudu_gateway_settings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vplatform::Error;
using vplatform::Value;
using namespace std::chrono_literals;

// What the till waits for at most: a card payment with the cardholder at the device, or a PIN pad's
// check, terminal-management update and connection.
constexpr auto kStepLimit = 90s;

// The app's delegate. The till calls the SDK from the main thread and pumps the main queue there, so
// every call comes on this thread: no lock is needed.
class Till : public vendamo::VendamoDelegate {
  public:
    std::optional<bool> started;
    std::optional<std::optional<Error>> connected;
    std::map<std::string, Value> results;  // by the delegate call that brought them
    std::vector<std::string> messages;

    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        std::printf("start-up %s%s\n",
                    success ? "succeeded" : "failed: ", error ? error->description().c_str() : "");
        // The first report decides: a start-up that failed stays failed.
        if (!started) started = success;
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        std::printf("device %s%s\n", error ? "not connected: " : "connected",
                    error ? error->description().c_str() : "");
        connected = error;
    }
    void transactionSaleCompleted(const Value& result) override { keep("sale", result); }
    void transAuthorizationCompleted(const Value& result) override { keep("authorisation", result); }
    void transactionReturnCompleted(const Value& result) override { keep("refund", result); }
    void transactionCaptureCompleted(const Value& result) override { keep("capture", result); }
    void transactionVoidCompleted(const Value& result) override { keep("void", result); }
    void voiceReferralWithphone(bool, const std::string& phone) override {
        std::printf("voice referral asked (%s): declined\n", phone.c_str());
    }
    void transactionMessageUpdate(const std::string& message) override {
        std::printf("  %s\n", message.c_str());
        messages.push_back(message);
    }
    void devicedisattached() override { std::printf("device went away\n"); }

  private:
    void keep(const std::string& kind, const Value& result) {
        std::printf("%s: %s\n", kind.c_str(), result.dump().c_str());
        results[kind] = result;
    }
};

// Runs the main queue until `done` holds; false when it did not within the limit.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kStepLimit) {
    return vplatform::MainQueue::shared()->runUntil(done, limit);
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "--name value" pairs.
std::optional<std::map<std::string, std::string>> parseOptions(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) return std::nullopt;
        options[name.substr(2)] = argv[i + 1];
    }
    return options;
}

// The devices `vendamo-cli sim` serves on TCP, as they announce themselves: the name the PIN-pad
// drivers know a pad by (its model prefix), the maker and model, and the protocol the driver opens.
std::optional<vplatform::accessory::AccessoryInfo> servedDevice(const std::string& name) {
    using vplatform::accessory::AccessoryInfo;
    if (name == "castles")
        return AccessoryInfo{"Castles MP200",
                             "Castles Technology",
                             "MP200",
                             "MP200-0000001",
                             "5.0.3",
                             "1.2",
                             {"com.vendamo.accessory.castles"}};
    if (name == "orvik")
        return AccessoryInfo{
            "Orvik PED", "Orvik", "R850", "ORV-0001", "1.0.0", "A", {"com.vendamo.accessory.orvik"}};
    if (name == "bluepad50")
        return AccessoryInfo{
            "DBP0-EMU", "Datecs", "BluePad-50", "12345", "1.0.0", "1", {"com.vendamo.accessory.bluepad"}};
    if (name == "posmate")
        return AccessoryInfo{
            "PosMate-EMU", "Spire", "PosMate", "12345678", "3.1.7", "1", {"com.vendamo.accessory.thyron"}};
    return std::nullopt;
}

// Every peer the folder names gets its address and the authorities to trust.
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

// Whether a result reports the operation approved, in the keys each gateway uses.
bool approvedSale(const Value& r) {
    return r.value("status", "") == "APPROVED" || r.value("Status", "") == "APPROVED";
}
bool approvedRefund(const Value& r) { return !r.contains("error") && r.value("Refunded", "") == "Refunded"; }
bool approvedVoid(const Value& r) { return !r.contains("error") && r.value("Voided", "") == "Voided"; }

// One operation: asked, then its result awaited. Nothing when it was refused or never answered.
std::optional<Value> run(Till& till, const std::string& kind,
                         const std::function<void(std::optional<Error>*)>& ask) {
    till.results.erase(kind);
    std::optional<Error> error;
    ask(&error);
    if (error) {
        std::printf("%s refused: %s\n", kind.c_str(), error->description().c_str());
        return std::nullopt;
    }
    if (!pumpUntil([&] { return till.results.count(kind) > 0; })) {
        std::printf("no %s result\n", kind.c_str());
        return std::nullopt;
    }
    return till.results[kind];
}

// A refund or void of the sale. Under Pavora the maker's server carries it out, and the sale's record
// reaches that server just after the sale's result reached the till: asked at once, the follow-up may
// be answered that the server knows no transaction of that reference. Nothing was done then, so the
// till asks again a second later, a few times. Any other error is left as it is: asking again after a
// failure that may have come after the work was done could refund twice.
std::optional<Value> followUp(Till& till, const std::string& gateway, const std::string& kind,
                              const std::function<void(std::optional<Error>*)>& ask) {
    const auto unknownToTheServer = [](const std::optional<Value>& result) {
        return result && result->value("error", "").find("no transaction") != std::string::npos;
    };
    auto result = run(till, kind, ask);
    for (int tries = 0; gateway == "pavora" && unknownToTheServer(result) && tries < 5; ++tries) {
        vplatform::MainQueue::shared()->runFor(1s);
        result = run(till, kind, ask);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe or a file
    const auto options = parseOptions(argc, argv).value_or(std::map<std::string, std::string>{});
    const auto option = [&](const char* name) {
        const auto it = options.find(name);
        return it != options.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
    const auto peers = option("peers");
    const auto token = option("token");
    const auto gateway = option("gateway");
    if (!peers || !token || !gateway ||
        (*gateway != "draviton" && *gateway != "pavora" && *gateway != "vuredudu")) {
        std::fprintf(stderr,
                     "usage: payment_host --peers DIR --token TOKEN --gateway pavora|vuredudu --device NAME "
                     "--port PORT"
                     " [--amount N]\n"
                     "       payment_host --peers DIR --token TOKEN --gateway draviton --bluez-bus ADDRESS "
                     "[--amount N]\n");
        return 2;
    }
    const long amount = std::stol(option("amount").value_or("1250"));
    const long refund = amount / 5 > 0 ? amount / 5 : 1;

    // The peers: their addresses, the authorities to trust, and the maker server's public key, which
    // the SDK looks for as the resource "public.pem" of the app's bundle (the peers folder here).
    const std::filesystem::path folder(*peers);
    const auto endpointsText = readFile(folder / "endpoints");
    const auto ca = readFile(folder / "ca.pem");
    if (!endpointsText || !ca) {
        std::fprintf(stderr, "payment_host: no endpoints or ca.pem in %s\n", folder.c_str());
        return 2;
    }
    std::map<std::string, std::string> endpoints;
    std::istringstream lines(*endpointsText);
    for (std::string name, url; lines >> name >> url;) endpoints[name] = url;
    pointAtPeers(endpoints, *ca);
    vplatform::PathRoots roots;
    roots.bundle = folder;
    vplatform::Paths::setRoots(roots);
    // The libraries' own lines from warnings up on stderr (the default sink), unless VENDAMO_LOG_LEVEL
    // names another level.
    if (!std::getenv("VENDAMO_LOG_LEVEL")) vplatform::setLogThreshold(vplatform::LogLevel::Warning);

    // The device: a PIN pad or reader on a TCP port, or the R620 through the Bluetooth service.
    std::string deviceName = "R620";
    std::shared_ptr<vplatform::accessory::Accessory> accessory;
    if (*gateway == "draviton") {
        const auto bus = option("bluez-bus");
        if (!bus) {
            std::fprintf(stderr, "payment_host: --bluez-bus is needed under draviton\n");
            return 2;
        }
        vplatform::ble::setBluezSettings({.busAddress = *bus});
        vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendBluez);
    } else {
        const auto device = option("device");
        const auto port = option("port");
        const auto info = device ? servedDevice(*device) : std::nullopt;
        if (!info || !port) {
            std::fprintf(stderr,
                         "payment_host: --device castles|orvik|bluepad50|posmate and --port are needed\n");
            return 2;
        }
        std::optional<Error> error;
        accessory = vplatform::accessory::connectTcpAccessory(
            *info, "127.0.0.1", static_cast<std::uint16_t>(std::stoul(*port)), &error);
        if (!accessory) {
            std::fprintf(stderr, "payment_host: %s\n", error ? error->description().c_str() : "no accessory");
            return 2;
        }
        deviceName = *gateway == "pavora" ? "MP200" : info->name;
    }

    auto till = std::make_shared<Till>();
    auto sdk = vendamo::Vendamo::initwithDelegate(*token, till);
    // With VENDAMO_LOG_LEVEL set, the facade's own lines too.
    sdk->setLogMode(std::getenv("VENDAMO_LOG_LEVEL") != nullptr);
    if (!pumpUntil([&] { return till->started.has_value(); }) || !*till->started) return 1;

    std::optional<Error> error;
    sdk->connectDeviceConfigerror(deviceName, &error);
    if (error) {
        std::printf("connection refused: %s\n", error->description().c_str());
        return 1;
    }
    if (!pumpUntil([&] { return till->connected.has_value(); }) || *till->connected) return 1;
    // Under Draviton the driver loads the merchant's account as it starts; a sale begun before it has
    // been answered offers the reader a swipe alone (the account names the readers that may take a chip).
    if (*gateway == "draviton" && !pumpUntil([] {
            const auto credentials = draviton::DVTCredentials::currentCredentials();
            return credentials && credentials->lastRefresh().has_value();
        })) {
        std::printf("the merchant's account never loaded\n");
        return 1;
    }
    // Under Pavora the connection report promises no reader: the reader is ready once the SDK lists it.
    if (*gateway == "pavora" && !pumpUntil([&] { return !sdk->getDevice().empty(); })) {
        std::printf("the Castles reader never connected\n");
        return 1;
    }

    // The sale. Under Pavora a sale asked while the reader's terminal files are being checked is
    // answered "Device is updating": the till asks again a second later, for a while.
    const Value saleRequest{{"Amount", std::to_string(amount)}};
    auto sale = run(*till, "sale", [&](auto* e) { sdk->processSaleWithError(saleRequest, e); });
    for (int tries = 0; sale && sale->value("error", "") == "Device is updating" && tries < 30; ++tries) {
        vplatform::MainQueue::shared()->runFor(1s);
        sale = run(*till, "sale", [&](auto* e) { sdk->processSaleWithError(saleRequest, e); });
    }
    if (!sale || !approvedSale(*sale)) return 1;
    const std::string reference = sale->value("Reference", "");
    const std::string card = sale->value("Cardinfo", "");

    // A refund of part of it. Under VureDudu the card is read again and the reference is the
    // merchant's own for the refund; elsewhere it names the sale.
    const Value refundRequest{
        {"Amount", std::to_string(refund)},
        {"Reference", *gateway == "vuredudu" ? "refund of " + reference.substr(0, 8) : reference},
        {"Cardinfo", card}};
    const auto refunded =
        followUp(*till, *gateway, "refund", [&](auto* e) { sdk->processReturnWithError(refundRequest, e); });
    if (!refunded || !approvedRefund(*refunded)) return 1;

    // The void of the sale. Under VureDudu it is a linked refund of the amount given, and the card
    // refund above is not linked to the sale: it takes back what remains. Elsewhere the sale is voided
    // whole, by its reference.
    const long remaining = *gateway == "vuredudu" ? amount - refund : amount;
    const Value voidRequest{
        {"Amount", std::to_string(remaining)}, {"Reference", reference}, {"Cardinfo", card}};
    const auto voided =
        followUp(*till, *gateway, "void", [&](auto* e) { sdk->processVoidWithError(voidRequest, e); });
    if (!voided || !approvedVoid(*voided)) return 1;

    std::printf("approved: sale %s of %ld, refund of %ld, void\n", reference.c_str(), amount, refund);
    return 0;
}
