// The demo's legacy-reader rows as CI runs them: each old-protocol reader either completes a whole
// sale through the Draviton library against the emulators, or stands as a "no driver" row that
// names why; a flow that breaks fails here, not only in the demo.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/demo_readers.h"

namespace {

using vendamo::demo::FlowOutcome;

TEST(LegacyReaderFlowsTest, EachOldReaderSellsThroughTheLibraryOrIsANamedNoDriverRow) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    const auto outcomes = runLegacyReaderFlows([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    std::string transcript;
    for (const auto& line : lines) transcript += line + "\n";

    struct Row {
        const char* device;
        const char* flow;
        const char* detailHas;  // what the summary's detail must say
        const char* lineHas;    // a step line of the flow's own that shows how the reader was taken
    };
    const Row expected[] = {
        {"OroSwipe, old protocol (audio jack)", "sale", "approved, charge ",
         "didRequestProcessOptionWithCardInfo: Dip, Visa ending 0119"},
        {"OroPad, old protocol (Bluetooth LE)", "sale", "approved, charge ",
         "didRequestProcessOptionWithCardInfo: Swipe, Visa ending 0119"},
        {"OroPad, old protocol (classic Bluetooth)", "no driver", "its scan did not offer",
         "no sale through the library"},
    };
    ASSERT_EQ(outcomes.size(), std::size(expected)) << transcript;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(expected[i].device);
        const FlowOutcome& o = outcomes[i];
        EXPECT_EQ(o.device, expected[i].device);
        EXPECT_EQ(o.flow, expected[i].flow);
        EXPECT_EQ(o.gateway, "draviton");
        EXPECT_TRUE(o.passed) << o.detail << "\n" << transcript;
        EXPECT_EQ(o.noDriver, std::string_view(expected[i].flow) == "no driver");
        EXPECT_NE(o.detail.find(expected[i].detailHas), std::string::npos) << o.detail;
        const std::string tag = "[" + o.device + "] ";
        const bool shown = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(tag) != std::string::npos && line.find(expected[i].lineHas) != std::string::npos;
        });
        EXPECT_TRUE(shown) << expected[i].lineHas << "\n" << transcript;
    }
}

}  // namespace
