#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "sim/tms/terminal_management_emulator.h"

namespace sim {

class DravitonServer;
class MakerServer;
class PavoraGateway;
class VureDuduGateway;

// The merchants the demo and the served peers share, one per gateway: the maker server answers each
// token with the configuration of its gateway (test mode), and that gateway's emulator takes its keys.
struct DemoMerchant {
    std::string gateway;  // "draviton", "pavora", "vuredudu"
    std::string token;
    vplatform::Value configuration;  // the `data` object of GET "/v2/gateways"
};
const std::vector<DemoMerchant>& demoMerchants();
const DemoMerchant& demoMerchant(std::string_view gateway);

// What terminal management hands out to a VureDudu terminal of the demo: a US merchant taking every
// scheme in dollars, the gateway at `gatewayUrl`, linked and full chip refunds, offline approvals and
// a stored-request queue looked at every second or two.
std::vector<TerminalManagementEmulator::Property> demoTerminalConfiguration(const std::string& padName,
                                                                            const std::string& gatewayUrl);
// The Pavora merchant's capabilities: EMV contactless, no CVM limits.
vplatform::Value demoPavoraCapabilities();

struct ServedPeerInfo {
    std::string name;
    std::string description;
};
// "maker", "draviton-server", "pavora-gateway", "vuredudu-gateway", "tms", and "peers" for them all.
const std::vector<ServedPeerInfo>& servedPeerCatalog();
bool isServedPeer(std::string_view name);

// The named peers on loopback HTTPS, set up for the demo merchants, served until destroyed.
class ServedPeers {
  public:
    struct Endpoint {
        std::string name;  // as servedPeerCatalog() names it
        std::string url;   // what a host sets as the peer's address
    };

    // `port` is for one peer alone (0: a free one). Nothing, and `problem` set, when one cannot start.
    static std::unique_ptr<ServedPeers> start(const std::string& name, std::uint16_t port,
                                              std::string* problem);
    ~ServedPeers();
    ServedPeers(const ServedPeers&) = delete;
    ServedPeers& operator=(const ServedPeers&) = delete;

    const std::vector<Endpoint>& endpoints() const { return endpoints_; }
    // The certificate authorities of every served peer, one PEM after the other: what a host trusts.
    std::string caBundle() const;
    // The maker server's public key, the "public.pem" of the host's bundle; empty without the maker.
    std::string makerPublicKey() const;

    // The emulators themselves, for a test that watches their books; null when not served.
    MakerServer* maker() const;
    DravitonServer* dravitonServer() const;
    PavoraGateway* pavoraGateway() const;
    VureDuduGateway* vureDuduGateway() const;

  private:
    struct Peers;
    ServedPeers();

    std::unique_ptr<Peers> peers_;
    std::vector<Endpoint> endpoints_;
};

}  // namespace sim
