// The command-line face of the SDK: prints its version, runs the demo against the loopback emulators
// so that a newcomer sees the whole path work without any outside service, or runs one chosen sale.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/demo_flows.h"
#include "apps/demo_report.h"

#if __has_include("demo_readers.h")
#include "demo_readers.h"
#define VENDAMO_DEMO_READERS 1
#endif

int runSimCommand(int argc, char** argv);  // apps/sim_command.cpp

namespace vendamo::demo {
namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vendamo-cli <command>\n  version   print the SDK's version\n"
                 "  demo      run every flow against the loopback emulators\n"
                 "  sale      run one sale: sale --gateway <draviton|vuredudu|pavora> --device <name> "
                 "--amount <minor units>\n"
                 "  sim       serve an emulator on a loopback port: sim <emulator> [--port N]\n");
    return 2;
}

int version() {
    std::printf("vendamo-cli %s\n", VENDAMO_VERSION);
    return 0;
}

// One line at a time, whichever thread the step comes from.
StepPrinter consolePrinter() {
    static std::mutex printMutex;
    return [](std::string_view line) {
        std::lock_guard lock(printMutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

// The summary table; non-zero, naming each failed step, when any flow failed.
int summarise(const std::vector<FlowOutcome>& outcomes) {
    const auto width = [&](std::size_t header, auto field) {
        std::size_t w = header;
        for (const auto& o : outcomes) w = std::max(w, field(o).size());
        return static_cast<int>(w);
    };
    const int flowWidth = width(4, [](const FlowOutcome& o) { return o.flow; });
    const int deviceWidth = width(6, [](const FlowOutcome& o) { return o.device; });
    const int gatewayWidth =
        width(7, [](const FlowOutcome& o) { return o.gateway.empty() ? "-" : o.gateway; });
    std::printf("\nsummary\n%-*s  %-*s  %-*s  %-6s  %s\n", flowWidth, "flow", deviceWidth, "device",
                gatewayWidth, "gateway", "result", "detail");
    std::size_t failed = 0;
    for (const auto& o : outcomes) {
        std::printf("%-*s  %-*s  %-*s  %-6s  %s\n", flowWidth, o.flow.c_str(), deviceWidth, o.device.c_str(),
                    gatewayWidth, o.gateway.empty() ? "-" : o.gateway.c_str(), o.passed ? "passed" : "FAILED",
                    o.detail.c_str());
        failed += o.passed ? 0 : 1;
    }
    if (outcomes.empty()) {
        std::printf("no flow ran\n");
        return 1;
    }
    if (failed == 0) {
        std::printf("%zu of %zu flows passed\n", outcomes.size(), outcomes.size());
        return 0;
    }
    for (const auto& o : outcomes) {
        if (o.passed) continue;
        std::fprintf(stderr, "demo failed: %s with %s%s%s: %s\n", o.flow.c_str(), o.device.c_str(),
                     o.gateway.empty() ? "" : " through ", o.gateway.c_str(), o.detail.c_str());
    }
    return 1;
}

void append(std::vector<FlowOutcome>& all, std::vector<FlowOutcome> more) {
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

int demo() {
    const StepPrinter print = consolePrinter();
    std::vector<FlowOutcome> outcomes;
    const DemoRequest request;
    append(outcomes, runDravitonFlows(request, print));
    append(outcomes, runVureDuduFlows({"orvik", "bluepad50", "posmate"}, request, true, print));
    append(outcomes, runPavoraFlows(request, print));
    // ---- The reader families the facade does not drive (Draviton library readers and Kespa links)
    // ---- join the summary here, from apps/demo_readers.cpp.
#ifdef VENDAMO_DEMO_READERS
    append(outcomes, runReaderFlows(print));
#endif
    return summarise(outcomes);
}

std::string namesOf(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

int sale(int argc, char** argv) {
    std::optional<std::string> gatewayName, deviceName, amountText;
    for (int i = 0; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--gateway") {
            gatewayName = argv[i + 1];
        } else if (option == "--device") {
            deviceName = argv[i + 1];
        } else if (option == "--amount") {
            amountText = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (argc % 2 != 0 || !gatewayName || !deviceName || !amountText) return usage();

    std::vector<std::string> gatewayNames;
    const DemoGateway* gateway = nullptr;
    for (const auto& g : demoGateways()) {
        gatewayNames.push_back(g.name);
        if (g.name == *gatewayName) gateway = &g;
    }
    if (!gateway) {
        std::fprintf(stderr, "unknown gateway \"%s\"; valid gateways: %s\n", gatewayName->c_str(),
                     namesOf(gatewayNames).c_str());
        return 2;
    }
    std::vector<std::string> deviceNames;
    bool known = false;
    for (const auto& d : gateway->devices) {
        deviceNames.push_back(d.name);
        known = known || d.name == *deviceName;
    }
    if (!known) {
        std::fprintf(stderr, "unknown device \"%s\" for gateway %s; valid devices: %s\n", deviceName->c_str(),
                     gateway->name.c_str(), namesOf(deviceNames).c_str());
        return 2;
    }
    DemoRequest request;
    request.saleOnly = true;
    const char* const end = amountText->data() + amountText->size();
    const auto [at, problem] = std::from_chars(amountText->data(), end, request.amount);
    // Minor units, up to 9 999 999.99 in a two-decimal currency.
    if (problem != std::errc() || at != end || request.amount <= 0 || request.amount > 999999999) {
        std::fprintf(stderr, "amount \"%s\" is not a whole number of minor units from 1 to 999999999\n",
                     amountText->c_str());
        return 2;
    }

    const StepPrinter print = consolePrinter();
    std::vector<FlowOutcome> outcomes;
    if (gateway->name == "draviton") outcomes = runDravitonFlows(request, print);
    if (gateway->name == "vuredudu") outcomes = runVureDuduFlows({*deviceName}, request, false, print);
    if (gateway->name == "pavora") outcomes = runPavoraFlows(request, print);
    return summarise(outcomes);
}

}  // namespace
}  // namespace vendamo::demo

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "sim") return runSimCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::string_view(argv[1]) == "sale") return vendamo::demo::sale(argc - 2, argv + 2);
    if (argc != 2) return vendamo::demo::usage();
    const std::string_view command = argv[1];
    if (command == "version") return vendamo::demo::version();
    if (command == "demo") return vendamo::demo::demo();
    return vendamo::demo::usage();
}
