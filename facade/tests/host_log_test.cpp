// What a host app that never turned the log mode on sees of the facade on its stderr through a sale on
// each gateway: nothing but the lines the README promises whatever the log mode (errors: start-up
// failures; warnings: calls without effect), of which an approved sale has none.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "facade/tests/host_process_support.h"
#include "facade/tests/served_device.h"
#include "facade/tests/served_peers_folder.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluez/bluez_stand_in.h"
#include "sim/bluez/private_bus.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/r620_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/peers/served_peers.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::HostExit;
using testing::HostProcess;
using testing::TempFolder;

struct GatewayCase {
    const char* name;
    const char* gateway;
    const char* device;
    // Where the host is stopped, or nothing when the sale runs to its result.
    const char* stopAt = nullptr;
};

std::ostream& operator<<(std::ostream& out, const GatewayCase& c) { return out << c.name; }

// The lines of the facade (tag "vendamo") on a stderr, as the platform's console writes them.
std::vector<std::string> facadeLines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, std::regex("^\\[[a-z]+\\] vendamo: "))) lines.push_back(line);
    return lines;
}

class HostWithoutLogMode : public ::testing::TestWithParam<GatewayCase> {
  protected:
    static void SetUpTestSuite() {
        // The host turns the log mode on when the variable is there at all.
        ::unsetenv("VENDAMO_LOG_LEVEL");
        std::string problem;
        served_ = testing::PeersForHosts::start("host-log-peers", &problem).release();
        ASSERT_NE(served_, nullptr) << problem;
    }
    static void TearDownTestSuite() {
        delete served_;
        served_ = nullptr;
    }

    static testing::PeersForHosts* served_;
};

testing::PeersForHosts* HostWithoutLogMode::served_ = nullptr;

TEST_P(HostWithoutLogMode, SeesOnlyThePromisedLinesOfTheFacadeThroughASale) {
    const GatewayCase& c = GetParam();
    ASSERT_NE(served_, nullptr);
    TempFolder appDir("host-log-app");
    std::vector<std::string> args = {"--gateway", c.gateway,
                                     "--app-dir", appDir.path().string(),
                                     "--peers",   served_->folder.path().string(),
                                     "--token",   sim::demoMerchant(c.gateway).token,
                                     "--device",  c.device,
                                     "--amount",  "1250",
                                     "--do",      "sale"};
    // The device, with the cardholder's Visa card, served here for as long as the host runs.
    testing::DeviceForHost served;
    std::string why;
    const auto reach = std::string(c.device) == "r620" ? served.r620OnBluez(true, &why)
                                                       : served.onTcp(testing::deviceWithCard(c.device));
    ASSERT_FALSE(reach.empty()) << why;
    args.insert(args.end(), reach.begin(), reach.end());

    // Nothing in the environment asks for the log: the host logs from warnings up and leaves the log
    // mode off, as one written from the README does.
    const auto host = HostProcess::spawn(SALE_HOST_PROCESS, args);
    ASSERT_TRUE(host);
    if (c.stopAt) {
        ASSERT_TRUE(host->signalAtLine(testing::lineIs(c.stopAt), SIGTERM, 60s)) << host->transcript();
    }
    const HostExit end = host->waitForExit(90s);
    const auto transcript = host->transcript();
    if (!c.stopAt) {
        EXPECT_TRUE(end.clean()) << end.describe() << transcript;
        EXPECT_TRUE(host->hasLine([](const std::string& line) {
            return line.rfind("sale {", 0) == 0 && line.find("\"APPROVED\"") != std::string::npos;
        })) << transcript;
    }
    // Through the sale, its result and the hand-over of its record to the maker's server.
    EXPECT_EQ(facadeLines(end.errors), std::vector<std::string>{}) << end.errors << transcript;
}

const GatewayCase kGateways[] = {
    {"PavoraCastles", "pavora", "castles"},
    {"VureDuduOrvik", "vuredudu", "orvik"},
    {"DravitonR620", "draviton", "r620"},
};

INSTANTIATE_TEST_SUITE_P(EachGateway, HostWithoutLogMode, ::testing::ValuesIn(kGateways),
                         [](const ::testing::TestParamInfo<GatewayCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vendamo
