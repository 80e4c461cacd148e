// A merchant's till built on the installed SDK alone, step by step as the README's quick start gives
// the steps: the folders, the settings of the peers a peers folder names (as `vendamo-cli sim peers
// --dir DIR` writes it), the payment device, start-up, the connection, a sale, a refund of a fifth of
// it and a void of the sale, and the exit. Each delegate call is printed as it comes.
//
//   payment_host --data DIR --peers DIR --token TOKEN --device NAME --port PORT [--amount N]
//   payment_host --data DIR --peers DIR --token TOKEN --bluez-bus ADDRESS [--amount N]
//
// --data is the till's own folder (app data, documents, temporary). NAME is the device `vendamo-cli
// sim NAME` serves on PORT: castles (Pavora), orvik, bluepad50 or posmate (VureDudu). With --bluez-bus
// the R620 (Draviton) is reached through the Bluetooth service at ADDRESS (the D-Bus address
// `vendamo-cli sim r620` prints). The merchant's token selects the gateway; the till learns which at
// start-up. N is in minor units (1250 is 12.50).
//
// Exits 0 when the sale, the refund and the void were approved, 1 when one was refused or not
// approved, 2 on a wrong command line, an unreadable peers folder, a device that cannot be attached
// or one the merchant's gateway does not take.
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

#include <algorithm>
#include <cctype>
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
    std::shared_ptr<vendamo::Vendamo> sdk;  // to answer the questions the SDK asks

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
    // VureDudu: the PIN pad waits for the answer. A till shows the number; the operator phones the
    // card's issuer and types the authorisation code it gives (at most six letters and digits), or
    // declines. This one declines.
    void voiceReferralWithphone(bool, const std::string& phone) override {
        std::printf("voice referral asked (%s): declined\n", phone.c_str());
        sdk->phoneReferralWithAuthcode(false, "");
    }
    // Draviton and VureDudu: the cardholder signs. A till with a signature pad passes what was drawn as
    // PNG bytes (the Draviton service keeps them; VureDudu takes only the yes or no of the operator who
    // compared the signature). This one accepts without an image.
    void captureSignature() override {
        std::printf("signature asked: accepted\n");
        sdk->signatureCapturedWithImag(true, {});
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

// The devices `vendamo-cli sim` serves on TCP, as they announce themselves (the line `sim` prints):
// the name the PIN-pad drivers know a pad by (its model prefix), the maker and model, and the protocol
// the driver opens.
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

// Every peer the folder names, set as `vendamo-cli sim peers` prints the settings: its address and the
// authorities to trust.
void pointAtPeers(const std::map<std::string, std::string>& endpoints, const std::string& caFile) {
    const auto at = [&](const char* peer) {
        const auto it = endpoints.find(peer);
        return it != endpoints.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
    if (const auto url = at("maker")) {
        auto maker = vendamo::MakerServerSettings::current();
        maker.baseUrl = *url;
        maker.caFile = caFile;
        maker.caPem = "";
        vendamo::MakerServerSettings::set(maker);
    }
    if (const auto url = at("draviton-server")) {
        auto dravitonServer = draviton::DVTServerSettings::current();
        dravitonServer.baseUrlV2Production = dravitonServer.baseUrlV2Staging = *url + "/v2";
        dravitonServer.v1StagingEndpoint = *url;
        dravitonServer.caFile = caFile;
        dravitonServer.caPem = "";
        draviton::DVTServerSettings::set(dravitonServer);
        draviton::setBaseUrlV1Production(*url + "/v1");
    }
    if (const auto url = at("pavora-gateway")) {
        auto pavoraGateway = vendamo::PavoraGatewaySettings::current();
        pavoraGateway.productionHost1 = pavoraGateway.productionHost2 = pavoraGateway.productionHost3 = *url;
        pavoraGateway.stagingHost = pavoraGateway.sandboxStagingHost = pavoraGateway.sandboxHost = *url;
        pavoraGateway.terminalFileHost = *url;
        pavoraGateway.deviceApiHost = url->substr(url->find("://") + 3);
        pavoraGateway.caFile = caFile;
        pavoraGateway.caPem = "";
        vendamo::PavoraGatewaySettings::set(pavoraGateway);
    }
    if (const auto url = at("vuredudu-gateway")) {
        auto vureDuduGateway = vendamo::VureDuduGatewaySettings::current();
        vureDuduGateway.liveTestEndpoint = vureDuduGateway.testTestEndpoint = *url;
        vureDuduGateway.caFile = caFile;
        vureDuduGateway.caPem = "";
        vendamo::VureDuduGatewaySettings::set(vureDuduGateway);
    }
    if (const auto url = at("tms")) {
        auto terminalManagement = vendamo::TerminalManagementSettings::current();
        terminalManagement.liveTmsUrl = terminalManagement.testTmsUrl = *url;
        terminalManagement.caFile = caFile;
        terminalManagement.caPem = "";
        vendamo::TerminalManagementSettings::set(terminalManagement);
    }
}

// The one rule for every gateway and operation: approved when the status ("status" or "Status", by
// gateway) reads "APPROVED" in capitals. Any other result, an "error" one included, approved nothing.
bool approved(const Value& result) {
    for (const char* key : {"status", "Status"}) {
        if (!result.contains(key) || !result[key].is_string()) continue;
        std::string status = result[key].get<std::string>();
        std::transform(status.begin(), status.end(), status.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return status == "APPROVED";
    }
    return false;
}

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

// An operation asked again, once a second, while its answer is `notYet`: nothing was done then. Any
// other error is left as it is: asking again after a failure that may have come after the work was
// done could charge or refund twice.
std::optional<Value> askUntilTaken(Till& till, const std::string& kind, const std::string& notYet, int tries,
                                   const std::function<void(std::optional<Error>*)>& ask) {
    auto result = run(till, kind, ask);
    for (int asked = 1;
         result && result->value("error", "").find(notYet) != std::string::npos && asked < tries; ++asked) {
        vplatform::MainQueue::shared()->runFor(1s);
        result = run(till, kind, ask);
    }
    return result;
}

const char* gatewayName(long mode) {
    switch (mode) {
        case vendamo::VendamoModeVureDudu:
            return "VureDudu";
        case vendamo::VendamoModeDraviton:
            return "Draviton";
        case vendamo::VendamoModePavora:
            return "Pavora";
        default:
            return "none";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe or a file
    const auto options = parseOptions(argc, argv).value_or(std::map<std::string, std::string>{});
    const auto option = [&](const char* name) {
        const auto it = options.find(name);
        return it != options.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
    const auto data = option("data");
    const auto peers = option("peers");
    const auto token = option("token");
    const auto device = option("device");
    const auto port = option("port");
    const auto bus = option("bluez-bus");
    const auto info = device ? servedDevice(*device) : std::nullopt;
    if (!data || !peers || !token || (bus ? device || port : !info || !port)) {
        std::fprintf(
            stderr,
            "usage: payment_host --data DIR --peers DIR --token TOKEN --device "
            "castles|orvik|bluepad50|posmate --port PORT [--amount N]\n"
            "       payment_host --data DIR --peers DIR --token TOKEN --bluez-bus ADDRESS [--amount N]\n");
        return 2;
    }
    const long amount = std::stol(option("amount").value_or("1250"));
    const long refund = amount / 5 > 0 ? amount / 5 : 1;
    // The libraries' own lines from warnings up on stderr (the default sink), unless VENDAMO_LOG_LEVEL
    // names another level.
    if (!std::getenv("VENDAMO_LOG_LEVEL")) vplatform::setLogThreshold(vplatform::LogLevel::Warning);

    // 1. Folders. The app data folder and its Documents folder keep what the till must not lose: the
    // sales in flight and the records not yet on the maker's server; in Documents the VureDudu
    // library's encrypted store and the log files. One pair per till, kept from run to run. The bundle
    // holds the maker server's public key, "public.pem" (the peers folder has it). The SDK makes each
    // folder, owner-only, when it first writes there.
    const std::filesystem::path folder(*peers);
    vplatform::PathRoots roots;
    roots.applicationData = *data;
    roots.documents = std::filesystem::path(*data) / "Documents";
    roots.temporary = std::filesystem::path(*data) / "tmp";
    roots.bundle = folder;
    vplatform::Paths::setRoots(roots);

    // 2. Settings: the peers' addresses and the authorities to trust, before start-up.
    const auto endpointsText = readFile(folder / "endpoints");
    if (!endpointsText || !std::filesystem::is_regular_file(folder / "ca.pem")) {
        std::fprintf(stderr, "payment_host: no endpoints or ca.pem in %s\n", folder.c_str());
        return 2;
    }
    std::map<std::string, std::string> endpoints;
    std::istringstream lines(*endpointsText);
    for (std::string name, url; lines >> name >> url;) endpoints[name] = url;
    pointAtPeers(endpoints, (folder / "ca.pem").string());

    // 3. The device: the Bluetooth service that reaches the R620, picked before start-up; or a reader or
    // PIN pad on a TCP port, attached before the connection (the SDK keeps it connected while its link
    // is up; the accessory returned is only needed to detach it).
    if (bus) {
        vplatform::ble::setBluezSettings({.busAddress = *bus});
        vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendBluez);
    } else {
        std::optional<Error> error;
        const auto accessory = vplatform::accessory::connectTcpAccessory(
            *info, "127.0.0.1", static_cast<std::uint16_t>(std::stoul(*port)), &error);
        if (!accessory) {
            std::fprintf(stderr, "payment_host: %s\n", error ? error->description().c_str() : "no accessory");
            return 2;
        }
    }

    // 4. Start-up: the maker's server names the merchant's gateway; the first report decides.
    auto till = std::make_shared<Till>();
    auto sdk = vendamo::Vendamo::initwithDelegate(*token, till);
    till->sdk = sdk;
    // With VENDAMO_LOG_LEVEL set, the facade's own lines too.
    sdk->setLogMode(std::getenv("VENDAMO_LOG_LEVEL") != nullptr);
    if (!pumpUntil([&] { return till->started.has_value(); }) || !*till->started) return 1;
    const long gateway = sdk->mode();
    std::printf("gateway: %s\n", gatewayName(gateway));

    // 5. The connection, under the name the gateway's driver knows the device by.
    std::string deviceName;
    if (gateway == vendamo::VendamoModeDraviton && bus) deviceName = "R620";
    if (gateway == vendamo::VendamoModePavora && device == "castles") deviceName = "MP200";
    if (gateway == vendamo::VendamoModeVureDudu && info && *device != "castles") deviceName = info->name;
    if (deviceName.empty()) {
        std::fprintf(stderr, "payment_host: the %s gateway takes no %s\n", gatewayName(gateway),
                     bus ? "R620" : device->c_str());
        return 2;
    }
    std::optional<Error> error;
    sdk->connectDeviceConfigerror(deviceName, &error);
    if (error) {
        std::printf("connection refused: %s\n", error->description().c_str());
        return 1;
    }
    if (!pumpUntil([&] { return till->connected.has_value(); }) || *till->connected) return 1;
    // Under Pavora the connection report promises no reader: the reader is ready once the SDK lists it.
    if (gateway == vendamo::VendamoModePavora && !pumpUntil([&] { return !sdk->getDevice().empty(); })) {
        std::printf("the Castles reader never connected\n");
        return 1;
    }

    // 6. The sale. Under Pavora a sale asked while the middleware checks the reader's terminal files
    // (just after the reader connects, and through the update that follows only when a file differs) is
    // answered "Device is updating": nothing was charged, and it is asked again once a second, for the
    // 30 seconds an update may go without progress before the middleware ends it.
    const Value saleRequest{{"Amount", std::to_string(amount)}};
    const auto sale = askUntilTaken(*till, "sale", "Device is updating", 30,
                                    [&](auto* e) { sdk->processSaleWithError(saleRequest, e); });
    if (!sale || !approved(*sale)) return 1;
    const std::string reference = sale->value("Reference", "");
    const std::string card = sale->value("Cardinfo", "");

    // 7. Follow-ups. Under Pavora the maker's server carries them out on the sale's record, which
    // reaches it just after the sale's result: asked at once, one may be answered "no transaction with
    // this reference". Nothing was done then; it is asked again once a second, five times at most.
    // A refund of part of the sale. Under VureDudu the card is read again and the reference is the
    // till's own for the refund (at most 50 characters; the gateway gives the refund its own);
    // elsewhere it names the sale.
    const bool vureDudu = gateway == vendamo::VendamoModeVureDudu;
    const Value refundRequest{{"Amount", std::to_string(refund)},
                              {"Reference", vureDudu ? "refund of " + reference.substr(0, 8) : reference},
                              {"Cardinfo", card}};
    const auto refunded = askUntilTaken(*till, "refund", "no transaction", 5,
                                        [&](auto* e) { sdk->processReturnWithError(refundRequest, e); });
    if (!refunded || !approved(*refunded)) return 1;

    // The void of the sale, named by the sale's reference. Under VureDudu it is a linked refund of the
    // amount given, and the card refund above is not linked to the sale: it takes back what remains.
    // Elsewhere the service gives back what remains of the sale.
    const long remaining = vureDudu ? amount - refund : amount;
    const Value voidRequest{
        {"Amount", std::to_string(remaining)}, {"Reference", reference}, {"Cardinfo", card}};
    const auto voided = askUntilTaken(*till, "void", "no transaction", 5,
                                      [&](auto* e) { sdk->processVoidWithError(voidRequest, e); });
    if (!voided || !approved(*voided)) return 1;

    // 8. The exit: once the last result has come, the till returns. What did not reach the maker's
    // server yet waits in the app data folder and goes at the next start.
    std::printf("approved: sale %s of %ld, refund of %ld, void\n", reference.c_str(), amount, refund);
    return 0;
}
