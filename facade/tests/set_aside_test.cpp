// A till started on an app folder whose list files cannot be read, twice in a row, on each gateway: each
// file is moved aside under a name of its own, so the second keeps the first's content; each is logged as
// an error naming both files, and the app hears each once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "facade/tests/host_process_support.h"
#include "facade/tests/served_device.h"
#include "facade/tests/served_peers_folder.h"
#include "platform/core/value.h"
#include "sim/peers/served_peers.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::TempFolder;
using vplatform::Value;

struct GatewayCase {
    const char* name;
    const char* gateway;
    const char* device;
    std::vector<const char*> files;  // the list files its start reads
};

std::ostream& operator<<(std::ostream& out, const GatewayCase& c) { return out << c.name; }

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class UnreadableListFiles : public ::testing::TestWithParam<GatewayCase> {
  protected:
    static void SetUpTestSuite() {
        std::string problem;
        served_ = testing::PeersForHosts::start("set-aside-peers", &problem).release();
        ASSERT_NE(served_, nullptr) << problem;
    }
    static void TearDownTestSuite() {
        delete served_;
        served_ = nullptr;
    }

    // A till started on `appDir` until its app has heard of as many files set aside as the case names;
    // the set-aside lines it wrote (after it is ended) and its whole transcript.
    std::vector<Value> startAndHear(const std::filesystem::path& appDir, std::string* transcript) {
        const GatewayCase& c = GetParam();
        std::vector<std::string> args = {"--gateway", c.gateway,
                                         "--app-dir", appDir.string(),
                                         "--peers",   served_->folder.path().string(),
                                         "--token",   sim::demoMerchant(c.gateway).token,
                                         "--device",  c.device,
                                         "--do",      "none"};
        testing::DeviceForHost device;
        if (std::string(c.device) == "r620") {
            args.insert(args.end(), {"--radio", "simulated"});
        } else {
            const auto reach = device.onTcp(testing::deviceWithCard(c.device));
            EXPECT_FALSE(reach.empty());
            args.insert(args.end(), reach.begin(), reach.end());
        }
        auto host = HostProcess::spawn(SALE_HOST_PROCESS, args);
        if (!host) {
            ADD_FAILURE() << "the host cannot start";
            return {};
        }
        const auto setAside = [](const std::string& line) { return line.rfind("set-aside ", 0) == 0; };
        const auto heard = [&] {
            std::size_t n = 0;
            for (const auto& line : host->lines()) n += setAside(line) ? 1 : 0;
            return n;
        };
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (heard() < c.files.size() && std::chrono::steady_clock::now() < deadline)
            host->waitForLine(setAside, 500ms, 0);
        // Past the start's own reads (the driver's settling, the outboxes' first passes) and the
        // device's connection, nothing more is told of them.
        host->waitForLine(testing::startsWith("connected"), 60s);
        host->kill(SIGKILL);
        const auto end = host->waitForExit(30s);
        *transcript = host->transcript();
        std::vector<Value> told;
        for (const auto& line : host->lines())
            if (setAside(line)) told.push_back(Value::parse(line.substr(std::string("set-aside ").size())));
        return told;
    }

    static testing::PeersForHosts* served_;
};

testing::PeersForHosts* UnreadableListFiles::served_ = nullptr;

TEST_P(UnreadableListFiles, AreEachSetAsideUnderANameOfTheirOwnLoggedAndToldOnce) {
    const GatewayCase& c = GetParam();
    TempFolder appDir("set-aside-app");
    const auto data = appDir.path() / "Data";
    std::filesystem::create_directories(data);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        std::map<std::string, std::string> written;
        for (const char* name : c.files) {
            const auto file = data / name;
            written[file.string()] =
                std::string("{\"entries\": [ cut short by start ") + std::to_string(round);
            std::ofstream(file, std::ios::trunc) << written[file.string()];
        }
        std::string transcript;
        const auto told = startAndHear(appDir.path(), &transcript);
        ASSERT_EQ(told.size(), c.files.size()) << transcript;
        std::map<std::string, int> heard;
        for (const auto& details : told) {
            const std::string file = details.value("File", "");
            ++heard[file];
            ASSERT_EQ(written.count(file), 1u) << details.dump();
            const std::string movedTo = file + ".unreadable-" + std::to_string(round);
            EXPECT_EQ(details.value("MovedTo", ""), movedTo);
            EXPECT_FALSE(details.value("Why", "").empty());
            EXPECT_NE(transcript.find("[error] store: " + file + " is not a list"), std::string::npos)
                << transcript;
            EXPECT_NE(transcript.find("moved aside to " + movedTo), std::string::npos) << transcript;
        }
        for (const auto& [file, text] : written) EXPECT_EQ(heard[file], 1) << file << " heard once";
    }
    for (const char* name : c.files) {
        for (int round = 1; round <= 2; ++round)
            EXPECT_EQ(readText(data / (std::string(name) + ".unreadable-" + std::to_string(round))),
                      std::string("{\"entries\": [ cut short by start ") + std::to_string(round))
                << name << ": both kept";
    }
}

const GatewayCase kGateways[] = {
    {"Pavora", "pavora", "castles", {"maker-record-outbox.json", "pavora-capture-outbox.json"}},
    {"VureDudu", "vuredudu", "orvik", {"maker-record-outbox.json"}},
    {"Draviton", "draviton", "r620", {"maker-record-outbox.json"}},
};

INSTANTIATE_TEST_SUITE_P(EachGateway, UnreadableListFiles, ::testing::ValuesIn(kGateways),
                         [](const ::testing::TestParamInfo<GatewayCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vendamo
