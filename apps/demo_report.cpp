/*
 * Turns the flow outcomes into an aligned text table, a list of failures and an exit status.
 * summarise() first measures each column over all rows, then prints the rows while counting
 * failures and driverless devices, and derives the closing count and status from those counters.
 */
#include "apps/demo_report.h"

#include <algorithm>
#include <cstdio>

namespace vendamo::demo {

namespace {

// noDriver is tested first, so it wins whatever passed holds.
const char* resultOf(const FlowOutcome& o) {
    if (o.noDriver) return "no driver";
    return o.passed ? "passed" : "FAILED";
}

std::string padded(const std::string& text, std::size_t width) {
    // The comparison guards the unsigned subtraction, which would wrap for text longer than the
    // column; such text comes back unpadded.
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

}  // namespace

Summary summarise(const std::vector<FlowOutcome>& outcomes) {
    Summary summary;
    // Starts from the header's length, so a column is never narrower than its title: flows "sale"
    // and "offline sale" give 12, "sale" alone gives 4.
    const auto width = [&](std::size_t header, auto field) {
        std::size_t w = header;
        for (const auto& o : outcomes) w = std::max(w, std::string(field(o)).size());
        return w;
    };
    const auto gatewayOf = [](const FlowOutcome& o) {
        return o.gateway.empty() ? std::string("-") : o.gateway;
    };
    const std::size_t flowWidth = width(4, [](const FlowOutcome& o) { return o.flow; });
    const std::size_t deviceWidth = width(6, [](const FlowOutcome& o) { return o.device; });
    const std::size_t gatewayWidth = width(7, gatewayOf);
    const std::size_t resultWidth = width(6, resultOf);
    const auto row = [&](const std::string& flow, const std::string& device, const std::string& gateway,
                         const std::string& result, const std::string& detail) {
        // detail comes last and is not padded, so it needs no measured width.
        summary.table += padded(flow, flowWidth) + "  " + padded(device, deviceWidth) + "  " +
                         padded(gateway, gatewayWidth) + "  " + padded(result, resultWidth) + "  " + detail +
                         "\n";
    };
    summary.table = "\nsummary\n";
    row("flow", "device", "gateway", "result", "detail");
    std::size_t failed = 0, withoutDriver = 0;
    for (const auto& o : outcomes) {
        row(o.flow, o.device, gatewayOf(o), resultOf(o), o.detail);
        if (o.noDriver) {
            ++withoutDriver;
        } else if (!o.passed) {
            ++failed;
            summary.failures += "demo failed: " + o.flow + " with " + o.device +
                                (o.gateway.empty() ? "" : " through " + o.gateway) + ": " + o.detail + "\n";
        }
    }
    // Returns with status still at its default of 1, so an empty run counts as unsuccessful.
    if (outcomes.empty()) {
        summary.table += "no flow ran\n";
        return summary;
    }
    // Driverless rows leave the total: five outcomes with one driverless and one failed read "3 of
    // 4 flows passed; 1 device(s) without a driver", with status 1.
    const std::size_t run = outcomes.size() - withoutDriver;
    summary.table += std::to_string(run - failed) + " of " + std::to_string(run) + " flows passed";
    if (withoutDriver > 0)
        summary.table += "; " + std::to_string(withoutDriver) + " device(s) without a driver";
    summary.table += "\n";
    summary.status = failed == 0 ? 0 : 1;
    return summary;
}

}  // namespace vendamo::demo
