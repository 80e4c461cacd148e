#pragma once

// The demo's flows through the facade, one function per gateway: each starts the emulators of its
// peers on loopback, runs its flows with one printed line per step and returns their outcomes.

#include <optional>
#include <string>
#include <vector>

#include "apps/demo_report.h"

namespace vendamo::demo {

// Peers already running elsewhere (`vendamo-cli sim peers`, or others a host uses): a sale against
// them starts no emulator of its own but the device's.
struct DemoEndpoints {
    std::string maker;           // base address of the maker's server
    std::string gatewayUrl;      // the Draviton service's base, the Pavora gateway's base or the VureDudu
                                 // gateway's request address
    std::string tms;             // VureDudu terminal management
    std::string caPem;           // the authorities to trust for all of them
    std::string makerPublicKey;  // the maker server's public key, the app's "public.pem"
};

// What a gateway run does: a sale of `amount` (minor units) alone, or a sale, a refund of part of
// it and a void of it; against its own emulators, or the given endpoints.
struct DemoRequest {
    long amount = 1250;
    bool saleOnly = false;
    std::optional<DemoEndpoints> endpoints;
};

struct DemoDevice {
    std::string name;   // as the command line takes it
    std::string label;  // as the summary shows it
};

struct DemoGateway {
    std::string name;
    std::vector<DemoDevice> devices;
};

// Every gateway with the devices the demo runs it with.
const std::vector<DemoGateway>& demoGateways();

std::vector<FlowOutcome> runDravitonFlows(const DemoRequest& request, const StepPrinter& print);
std::vector<FlowOutcome> runPavoraFlows(const DemoRequest& request, const StepPrinter& print);
// The PIN pads by their names in demoGateways(), in the order given; with `offline`, an offline sale
// stored while the gateway is down and forwarded once it is back follows them.
std::vector<FlowOutcome> runVureDuduFlows(const std::vector<std::string>& pads, const DemoRequest& request,
                                          bool offline, const StepPrinter& print);

// The part of a sale kept back by the refund flow: a fifth, at least one unit.
long refundAmountOf(long amount);

}  // namespace vendamo::demo
