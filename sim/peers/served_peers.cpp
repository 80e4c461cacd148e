/*
 * Runs emulated payment servers for a demo and collects what a host needs to reach them: one URL
 * and one CA certificate per server. ServedPeers::start() checks the name against the catalogue,
 * brings up the wanted servers in a fixed order and gives up with a message at the first that
 * fails. The order matters, because the terminal management reply carries the VureDudu gateway's
 * URL, which is known only after that gateway has started. The merchant table ties the servers
 * together: the maker hands out the same logins and keys that the Draviton and Pavora emulators
 * are told to accept.
 */
#include "sim/peers/served_peers.h"

#include <algorithm>
#include <optional>

#include "platform/core/base64.h"
#include "platform/crypto/crypto.h"
#include "sim/draviton/draviton_server.h"
#include "sim/maker/maker_server.h"
#include "sim/pavora/pavora_gateway.h"
#include "sim/vuredudu/vuredudu_gateway.h"

namespace sim {

using vplatform::Value;

// The table is built on the first call and then lives until the program ends, so references to it
// and to its entries can be kept.
const std::vector<DemoMerchant>& demoMerchants() {
    static const std::vector<DemoMerchant> merchants = {
        {"draviton",
         "demo-draviton-merchant",
         {{"name", "draviton"},
          {"sandbox", true},
          {"login", "demo-draviton-api-key"},
          {"passkey", "demo-draviton-account"}}},
        {"pavora",
         "demo-pavora-merchant",
         {{"name", "pavora"}, {"sandbox", true}, {"login", "demo-login"}, {"passkey", "demo-key"}}},
        {"vuredudu",
         "demo-vuredudu",
         {{"name", "vuredudu"},
          {"sandbox", true},
          {"passkey", "22000001"},
          {"passkey2", "DemoTransactionKey"}}},
    };
    return merchants;
}

// An unknown gateway name gives the first entry, Draviton's, so the reference is valid for any
// argument. A caller that must notice a miss has to compare the returned gateway with the one it
// asked for.
const DemoMerchant& demoMerchant(std::string_view gateway) {
    const auto& all = demoMerchants();
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const DemoMerchant& m) { return m.gateway == gateway; });
    return it != all.end() ? *it : all.front();
}

std::vector<TerminalManagementEmulator::Property> demoTerminalConfiguration(const std::string& padName,
                                                                            const std::string& gatewayUrl) {
    // This document is sent Base64-encoded and marked "file" in the last property below, while the
    // accounts document goes as plain text.
    const std::string terminal =
        "<T><Config type='EMV' interface='contact'><Application name='v' aid='A0000000031010'>"
        "<Tag id='0x9F33'>E0F8C8</Tag></Application>"
        "<Application name='m' aid='A0000000041010'><Tag id='0x9F33'>E0F8C8</Tag></Application></Config></T>";
    std::string accounts =
        "<MerchantAccounts><MerchantAccount><Merchant id='m-1' number='1234567890' category-code='5999'>"
        "Demo Shop</Merchant><Acquirer id='acq-1' code='AC'>Acquirer</Acquirer>";
    // Adds the schemes with ids 1 to 7 inside the MerchantAccount element that is still open; the
    // append after the loop closes it, so anything that belongs to the account must be added
    // before then.
    for (int scheme = 1; scheme <= 7; ++scheme)
        accounts += "<CardScheme id='" + std::to_string(scheme) + "' type='3'>s</CardScheme>";
    accounts +=
        "<Currency numeric-code='840' char-code='USD' exponent='2' symbol='$'/></MerchantAccount>"
        "</MerchantAccounts>";
    return {{"PinPadName", padName},
            {"PinPadVersion", "2"},
            {"TerminalState", "1|1|1"},
            {"MaximumDaysBetweenTmsUpdates", "30"},
            {"MinimumMinutesBetweenStatusChecks", "60"},
            {"ServerUrl", gatewayUrl},
            {"MerchantAccounts", accounts},
            {"MerchantNameAndLocation", "Demo Shop"},
            // The terminal's country beside its account's currency, as an acquirer configures both: the
            // United States for an account in US dollars.
            {"TerminalCountryCode", "840"},
            {"SaleAmountConfirmationRequired", "0,0,0,0"},
            {"RefundAmountConfirmationRequired", "0,0,0,0"},
            {"LinkedRefundsSupported", "Y"},
            {"StandaloneRefundsSupported", "Y"},
            {"FullIccRefundsSupported", "Y"},
            {"OfflineSupport", "2"},
            {"OfflineAuthsSupported", "Y"},
            {"OfflineTransactionVolumeLimits", "10,100000"},
            {"RequestQueueMinimumTimeInterval", "1s"},
            {"RequestQueueMaximumTimeInterval", "2s"},
            {"RequestQueueRandomTimeInterval", "0s"},
            {"TerminalConfiguration", vplatform::base64Encode(terminal), "file"}};
}

Value demoPavoraCapabilities() {
    return Value{{"emv", {{"contactless", "1"}, {"configs", {{"allcvm", Value::array()}}}}}};
}

// These names are what start() compares with. An entry added here without a matching branch in
// start() would pass the name check and yield a ServedPeers with no endpoints.
const std::vector<ServedPeerInfo>& servedPeerCatalog() {
    static const std::vector<ServedPeerInfo> catalog = {
        {"maker", "the maker's server: gateway configurations and signed transaction records"},
        {"draviton-server", "the Draviton payment service"},
        {"pavora-gateway", "the Pavora gateway"},
        {"vuredudu-gateway", "the VureDudu gateway"},
        {"tms", "VureDudu terminal management (hands out the served VureDudu gateway's address)"},
        {"peers", "all of the above at once"},
    };
    return catalog;
}

bool isServedPeer(std::string_view name) {
    const auto& catalog = servedPeerCatalog();
    return std::any_of(catalog.begin(), catalog.end(),
                       [&](const ServedPeerInfo& p) { return p.name == name; });
}

// Defined here so that the header needs only forward declarations of the servers. A pointer is
// null until start() creates that server, and caPems gets one entry per started server, in start
// order.
struct ServedPeers::Peers {
    std::unique_ptr<MakerServer> maker;
    std::unique_ptr<DravitonServer> draviton;
    std::unique_ptr<PavoraGateway> pavora;
    std::unique_ptr<VureDuduGateway> vuredudu;
    std::unique_ptr<TerminalManagementEmulator> tms;
    std::vector<std::string> caPems;
};

ServedPeers::ServedPeers() : peers_(std::make_unique<Peers>()) {}

// These pointers are borrowed: the ServedPeers object owns the servers and destroys them with
// itself.
MakerServer* ServedPeers::maker() const { return peers_->maker.get(); }
DravitonServer* ServedPeers::dravitonServer() const { return peers_->draviton.get(); }
PavoraGateway* ServedPeers::pavoraGateway() const { return peers_->pavora.get(); }
VureDuduGateway* ServedPeers::vureDuduGateway() const { return peers_->vuredudu.get(); }

// Stops the servers in the reverse of their start order. This also runs when start() gives up
// halfway, so some pointers may be null and the last one set may belong to a server whose own
// start() failed.
ServedPeers::~ServedPeers() {
    if (peers_->tms) peers_->tms->server().stop();
    if (peers_->vuredudu) peers_->vuredudu->stop();
    if (peers_->pavora) peers_->pavora->stop();
    if (peers_->draviton) peers_->draviton->stop();
    if (peers_->maker) peers_->maker->stop();
}

// `problem` must not be null, since each failure writes through it; on success it is left
// untouched.
std::unique_ptr<ServedPeers> ServedPeers::start(const std::string& name, std::uint16_t port,
                                                std::string* problem) {
    if (!isServedPeer(name)) {
        *problem = "no peer named " + name;
        return nullptr;
    }
    const bool all = name == "peers";
    // One options object, and so one port number, goes to every server below. Several servers
    // cannot share a fixed port, so only 0 fits "peers".
    if (all && port != 0) {
        *problem = "peers are several servers: --port names the port of one";
        return nullptr;
    }
    HttpsServerOptions options;
    options.port = port;
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    std::unique_ptr<ServedPeers> served(new ServedPeers());
    Peers& p = *served->peers_;
    const auto wants = [&](const char* peer) { return all || name == peer; };
    // Writes the message and gives start() its null result. Returning it destroys `served`, which
    // stops the servers already running. With port 8443 the text is "tms could not listen on port
    // 8443"; with 0 it ends after "listen".
    const auto failed = [&](const char* peer) {
        *problem = std::string(peer) + " could not listen" + (port ? " on port " + std::to_string(port) : "");
        return nullptr;
    };

    if (wants("maker")) {
        p.maker = std::make_unique<MakerServer>(options);
        if (!p.maker->start()) return failed("maker");
        // The maker learns all the demo merchants even when it is served alone, because a host may
        // use it with a gateway that runs elsewhere.
        for (const auto& merchant : demoMerchants())
            p.maker->setGatewayConfiguration(merchant.token, merchant.configuration);
        p.caPems.push_back(p.maker->https().caPem());
        served->endpoints_.push_back({"maker", p.maker->baseUrl()});
    }
    if (wants("draviton-server")) {
        // The key is made first because the server takes ownership of it in its constructor, and
        // generation can fail.
        auto key = vplatform::crypto::RsaKey::generate(2048);
        if (!key.ok()) {
            *problem = "no key for the Draviton merchant";
            return nullptr;
        }
        p.draviton = std::make_unique<DravitonServer>(std::move(key).value(), options);
        // The same login and passkey that the maker returns for the Draviton token, so the two
        // servers agree without further setup.
        const auto& merchant = demoMerchant("draviton").configuration;
        p.draviton->addMerchant(merchant["login"].get<std::string>(), merchant["passkey"].get<std::string>(),
                                "Demo Shop");
        if (!p.draviton->start()) return failed("draviton-server");
        p.caPems.push_back(p.draviton->https().caPem());
        served->endpoints_.push_back({"draviton-server", p.draviton->https().baseUrl()});
    }
    if (wants("pavora-gateway")) {
        p.pavora = std::make_unique<PavoraGateway>(options);
        if (!p.pavora->start()) return failed("pavora-gateway");
        const auto& merchant = demoMerchant("pavora").configuration;
        p.pavora->setMerchant(merchant["login"].get<std::string>(), merchant["passkey"].get<std::string>());
        p.pavora->setMerchantCapabilities(demoPavoraCapabilities());
        p.caPems.push_back(p.pavora->caPem());
        served->endpoints_.push_back({"pavora-gateway", p.pavora->baseUrl()});
    }
    // Filled by the gateway branch and read by the tms branch, so the gateway has to come first.
    // When "tms" is served alone it stays empty, and so does the ServerUrl handed out.
    std::string gatewayUrl;
    if (wants("vuredudu-gateway")) {
        p.vuredudu = std::make_unique<VureDuduGateway>("/generic.cex", options);
        if (!p.vuredudu->start()) return failed("vuredudu-gateway");
        // The issuer's answer carries its response code and authentication data, as chip cards that
        // check the issuer (the PosMate's) want it.
        VureDuduAnswer issuer;
        issuer.authorisationEntity = "CardIssuer";
        // 3030 is the hex form of the ASCII text "00", the response code for an approval.
        issuer.iccTags = {{"0x8A", "3030"}, {"0x91", "0102030405060708"}};
        p.vuredudu->setStandingAnswer(issuer);
        p.caPems.push_back(p.vuredudu->caPem());
        gatewayUrl = p.vuredudu->requestUrl();
        served->endpoints_.push_back({"vuredudu-gateway", gatewayUrl});
    }
    if (wants("tms")) {
        p.tms = std::make_unique<TerminalManagementEmulator>(options);
        if (!p.tms->start()) return failed("tms");
        const auto xml = [](const std::vector<TerminalManagementEmulator::Property>& properties) {
            return Reply{
                200, {{"Content-Type", "text/xml"}}, TerminalManagementEmulator::document(properties), {}};
        };
        // The same state value that demoTerminalConfiguration() puts in the config reply, so both
        // replies tell the terminal the same.
        p.tms->setReply("status", xml({{"TerminalState", "1|1|1"}}));
        // Terminal management names the pad the terminal chose; the demo's configuration needs only one.
        p.tms->setReply("config", xml(demoTerminalConfiguration("Demo PIN pad", gatewayUrl)));
        p.caPems.push_back(p.tms->server().caPem());
        served->endpoints_.push_back({"tms", p.tms->url()});
    }
    return served;
}

// Adds a line break only where a PEM lacks one. Without it the END line of one certificate would
// run into the BEGIN line of the next. With no peers the bundle is empty.
std::string ServedPeers::caBundle() const {
    std::string bundle;
    for (const auto& pem : peers_->caPems) {
        bundle += pem;
        if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    }
    return bundle;
}

std::string ServedPeers::makerPublicKey() const { return peers_->maker ? peers_->maker->publicKeyPem() : ""; }

}  // namespace sim
