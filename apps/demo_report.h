#pragma once

// How each demo flow ended, for the summary table the demo closes with.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vendamo::demo {

struct FlowOutcome {
    std::string flow;     // "sale", "refund", "void", "offline sale", ...
    std::string device;   // the reader or PIN pad it ran with
    std::string gateway;  // "draviton", "vuredudu", "pavora", or "" where no gateway takes part
    bool passed = false;
    // A row that shows the library has no driver for the device: neither a pass nor a failure.
    bool noDriver = false;
    std::string detail;  // the failing step, or what the flow left behind (reference, record)
};

// Prints one readable line per step as it happens.
using StepPrinter = std::function<void(std::string_view)>;

// The summary table that closes a run: one row per flow with its result ("passed", "FAILED" or "no
// driver"), then the count; `failures` names each failed step (for stderr); `status` is 0 when no
// flow failed and something ran, else 1.
struct Summary {
    std::string table;
    std::string failures;
    int status = 1;
};
Summary summarise(const std::vector<FlowOutcome>& outcomes);

}  // namespace vendamo::demo
