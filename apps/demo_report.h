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
    std::string detail;  // the failing step, or what the flow left behind (reference, record)
};

// Prints one readable line per step as it happens.
using StepPrinter = std::function<void(std::string_view)>;

}  // namespace vendamo::demo
