#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "facade/tests/host_process_support.h"
#include "facade/tests/served_device.h"
#include "facade/tests/served_peers_folder.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/value.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluez/bluez_stand_in.h"
#include "sim/bluez/private_bus.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/draviton/draviton_server.h"
#include "sim/kespa/r620_reader.h"
#include "sim/maker/maker_server.h"
#include "sim/orvik/orvik_device.h"
#include "sim/pavora/pavora_gateway.h"
#include "sim/peers/served_peers.h"
#include "sim/vuredudu/vuredudu_gateway.h"

// A till killed (SIGKILL) at each step of a sale that its peers can see, then started again on the same
// app folder: the peers' books must show every charge recorded once at the maker's server, or voided, or
// told to the app as in doubt; no capture without its record; no sale charged twice.
namespace vendamo {
namespace {

using namespace std::chrono_literals;
using sim::HttpsServer;
using sim::RecordedRequest;
using testing::HostProcess;
using testing::TempFolder;
using vplatform::Value;

// The steps of a sale a peer or the app can see, in the order they come.
enum class Step {
    SaleReceived,    // the gateway has the sale's request and has not answered it
    SaleAnswered,    // the gateway's answer has gone out
    FollowUpLeft,    // the sale's confirmation (Draviton, VureDudu) or capture (Pavora) reached the gateway
    RecordReceived,  // the maker's server has the sale's record
    AppTold,         // the app heard the outcome
};

const char* stepName(Step step) {
    switch (step) {
        case Step::SaleReceived:
            return "SaleReceived";
        case Step::SaleAnswered:
            return "SaleAnswered";
        case Step::FollowUpLeft:
            return "FollowUpLeft";
        case Step::RecordReceived:
            return "RecordReceived";
        case Step::AppTold:
            return "AppTold";
    }
    return "?";
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// What a gateway's books say of one charge, once the restarted till settled what it could.
struct Charge {
    std::string reference;  // as the maker's record names it
    bool undone = false;    // voided, released or reversed at the gateway
};

// One gateway, its device and how the harness reads its steps and books.
struct Gateway {
    const char* name;
    const char* device;
    // Whether a request of the gateway is the sale's own, its follow-up (confirmation or capture).
    std::function<bool(const RecordedRequest&)> isSale;
    std::function<bool(const RecordedRequest&)> isFollowUp;
};

class KillMidSale : public ::testing::TestWithParam<Step> {
  protected:
    static void SetUpTestSuite() {
        std::string problem;
        served_ = testing::PeersForHosts::start("kill-peers", &problem).release();
        ASSERT_NE(served_, nullptr) << problem;
    }
    static void TearDownTestSuite() {
        for (HttpsServer* server : watchedServers()) server->setWatcher(nullptr);
        delete served_;
        served_ = nullptr;
    }

    static std::vector<HttpsServer*> watchedServers() {
        std::vector<HttpsServer*> servers;
        if (!served_) return servers;
        servers.push_back(&served_->peers->maker()->https());
        servers.push_back(&served_->peers->pavoraGateway()->https());
        servers.push_back(&served_->peers->dravitonServer()->https());
        servers.push_back(&served_->peers->vureDuduGateway()->https());
        return servers;
    }

    // The gateway's charges so far, each with whether it was undone.
    virtual std::vector<Charge> charges() const = 0;
    // Captures (Pavora) by the reference of the sale they capture; none elsewhere.
    virtual std::vector<std::string> captures() const { return {}; }
    virtual const Gateway& gateway() const = 0;
    // The device's arguments for the host, serving it as it must be served for this run.
    virtual std::vector<std::string> attachDevice() = 0;
    void detachDevice() { device_.stop(); }

    std::size_t recordsOf(const std::string& reference) const {
        std::size_t n = 0;
        for (const auto& r : served_->peers->maker()->records())
            n += r.data.value("Reference", "") == reference ? 1 : 0;
        return n;
    }

    std::vector<std::string> hostArgs(const std::filesystem::path& appDir, const char* operation) const {
        const auto& g = gateway();
        return {"--gateway", g.name,
                "--app-dir", appDir.string(),
                "--peers",   served_->folder.path().string(),
                "--token",   sim::demoMerchant(g.name).token,
                "--device",  g.device,
                "--amount",  "1250",
                "--do",      operation};
    }

    // Arms the kill at `step`: the watcher of the peers' servers kills the host there.
    void arm(Step step, pid_t pid) {
        fired_ = false;
        armedPid_ = pid;
        const auto& g = gateway();
        const auto matches = [step, &g](HttpsServer::Stage stage, const RecordedRequest& r, bool maker) {
            switch (step) {
                case Step::SaleReceived:
                    return !maker && stage == HttpsServer::Stage::Received && g.isSale(r);
                case Step::SaleAnswered:
                    return !maker && stage == HttpsServer::Stage::Answered && g.isSale(r);
                case Step::FollowUpLeft:
                    return !maker && stage == HttpsServer::Stage::Received && g.isFollowUp(r);
                case Step::RecordReceived:
                    return maker && stage == HttpsServer::Stage::Received &&
                           r.path == "/v2/transactions/store";
                case Step::AppTold:
                    return false;
            }
            return false;
        };
        for (HttpsServer* server : watchedServers()) {
            const bool maker = server == &served_->peers->maker()->https();
            server->setWatcher([this, matches, maker](HttpsServer::Stage stage, const RecordedRequest& r) {
                if (!matches(stage, r, maker)) return;
                std::lock_guard lock(killMutex_);
                if (fired_ || armedPid_ <= 0) return;
                // Dead before the server goes on: a reply still to come reaches no one.
                ::kill(armedPid_, SIGKILL);
                fired_ = true;
            });
        }
    }
    void disarm() {
        for (HttpsServer* server : watchedServers()) server->setWatcher(nullptr);
        std::lock_guard lock(killMutex_);
        armedPid_ = -1;
    }

    // Empty when the books agree; otherwise what is wrong.
    std::string audit(const std::vector<Charge>& before, const std::vector<std::string>& capturesBefore,
                      const std::vector<std::string>& inDoubt) const {
        const auto now = charges();
        std::ostringstream wrong;
        if (now.size() > before.size() + 1)
            wrong << "the sale was charged " << (now.size() - before.size()) << " times; ";
        std::set<std::string> recorded;
        for (std::size_t i = before.size(); i < now.size(); ++i) {
            const Charge& c = now[i];
            const std::size_t records = recordsOf(c.reference);
            if (records > 1) wrong << c.reference << " recorded " << records << " times; ";
            if (c.undone && records > 0) wrong << c.reference << " recorded and undone; ";
            const bool told = !inDoubt.empty();
            if (!c.undone && records == 0 && !told)
                wrong << c.reference << " charged, neither recorded nor undone nor told; ";
            if (records == 1) recorded.insert(c.reference);
        }
        const auto nowCaptures = captures();
        std::set<std::string> captured(nowCaptures.begin() + static_cast<long>(capturesBefore.size()),
                                       nowCaptures.end());
        for (const auto& reference : captured)
            if (recordsOf(reference) == 0) wrong << "capture of " << reference << " without its record; ";
        if (capturesExpected_)
            for (const auto& reference : recorded)
                if (!captured.count(reference)) wrong << "recorded " << reference << " never captured; ";
        return wrong.str();
    }

    // What the peers heard since `from` requests: a failure's story.
    static std::string heard(const std::vector<std::size_t>& from) {
        std::string out = "\n--- the peers heard\n";
        const auto servers = watchedServers();
        for (std::size_t i = 0; i < servers.size(); ++i) {
            const auto requests = servers[i]->requests();
            for (std::size_t k = from[i]; k < requests.size(); ++k) {
                const auto& r = requests[k];
                std::string what;
                if (r.path == "/generic.cex") what = sim::VureDuduGateway::readMessage(r.body).messageType;
                if (const auto at = r.body.find("UMcommand="); at != std::string::npos)
                    what = r.body.substr(at + 10, r.body.find('&', at) - at - 10);
                out += r.method + " " + r.path + " " + what + "\n";
            }
        }
        return out;
    }
    static std::vector<std::size_t> requestCounts() {
        std::vector<std::size_t> counts;
        for (HttpsServer* server : watchedServers()) counts.push_back(server->requestCount());
        return counts;
    }

    void killAndRestartAt(Step step, int round) {
        SCOPED_TRACE(std::string(stepName(step)) + " round " + std::to_string(round));
        const auto heardBefore = requestCounts();
        TempFolder appDir("kill-app");
        const auto before = charges();
        const auto capturesBefore = captures();
        auto args = hostArgs(appDir.path(), "sale");
        args.insert(args.end(), {"--stay", "yes"});
        const auto device = attachDevice();
        args.insert(args.end(), device.begin(), device.end());

        auto host = HostProcess::spawn(SALE_HOST_PROCESS, args);
        ASSERT_TRUE(host);
        arm(step, host->pid());
        bool killed = false;
        if (step == Step::AppTold) {
            // The outcome, not a reader's refusal while it checks its files (the host asks again).
            const auto outcome = [](const std::string& line) {
                return line.rfind("sale ", 0) == 0 && !contains(line, "Device is updating");
            };
            killed = host->signalAtLine(outcome, SIGKILL, 90s).has_value();
        }
        const auto end = host->waitForExit(90s);
        disarm();
        {
            std::lock_guard lock(killMutex_);
            killed = killed || fired_;
        }
        ASSERT_TRUE(killed) << "the step was not reached" << host->transcript() << heard(heardBefore);
        ASSERT_FALSE(end.exited) << end.describe() << host->transcript();

        // The till starts again on the same folder, and settles what it can.
        auto again = hostArgs(appDir.path(), "none");
        again.insert(again.end(), device.begin(), device.end());
        auto restarted = HostProcess::spawn(SALE_HOST_PROCESS, again);
        ASSERT_TRUE(restarted);
        std::string wrong;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::vector<std::string> inDoubt;
        do {
            restarted->waitForLine(testing::startsWith("in-doubt "), 250ms);
            inDoubt.clear();
            for (const auto& line : restarted->lines())
                if (line.rfind("in-doubt ", 0) == 0) inDoubt.push_back(line);
            wrong = audit(before, capturesBefore, inDoubt);
        } while (!wrong.empty() && std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(wrong.empty()) << wrong << host->transcript() << restarted->transcript()
                                   << heard(heardBefore);
        EXPECT_LE(inDoubt.size(), 1u) << restarted->transcript();
        for (const auto& line : inDoubt) {
            const auto details = Value::parse(line.substr(std::string("in-doubt ").size()));
            EXPECT_EQ(details["Amount"], "1250") << line;
        }
        restarted->kill(SIGKILL);
        restarted->waitForExit(30s);
        detachDevice();
        ++hits_[step];
    }

    void runStep() {
        const Step step = GetParam();
        for (int round = 1; round <= kRounds; ++round) {
            killAndRestartAt(step, round);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GE(hits_[step], kRounds);
    }

    static constexpr int kRounds = 3;
    testing::DeviceForHost device_;
    static testing::PeersForHosts* served_;
    bool capturesExpected_ = false;

  private:
    std::mutex killMutex_;
    pid_t armedPid_ = -1;
    bool fired_ = false;
    std::map<Step, int> hits_;
};

testing::PeersForHosts* KillMidSale::served_ = nullptr;

// ---- Pavora, with the Castles reader on TCP --------------------------------------------------------

bool pavoraCommand(const RecordedRequest& r, std::string_view command) {
    if (r.path != "/gate") return false;
    for (const auto& [name, value] : sim::PavoraGateway::decodeForm(r.body))
        if (name == "UMcommand") return value == command;
    return false;
}

class PavoraKilledMidSale : public KillMidSale {
  protected:
    void SetUp() override { capturesExpected_ = true; }
    const Gateway& gateway() const override {
        static const Gateway g{"pavora", "castles",
                               [](const RecordedRequest& r) { return pavoraCommand(r, "cc:sale"); },
                               [](const RecordedRequest& r) { return pavoraCommand(r, "adjust"); }};
        return g;
    }
    std::vector<Charge> charges() const override {
        std::vector<Charge> out;
        for (const auto& t : served_->peers->pavoraGateway()->transactions())
            out.push_back({t.refNum, t.released});
        return out;
    }
    std::vector<std::string> captures() const override {
        std::vector<std::string> out;
        for (const auto& a : served_->peers->pavoraGateway()->adjustments()) out.push_back(a.refNum);
        return out;
    }
    std::vector<std::string> attachDevice() override {
        return device_.onTcp(testing::deviceWithCard("castles"));
    }
};

TEST_P(PavoraKilledMidSale, LeavesNothingChargedThatTheMerchantCannotSee) { runStep(); }

INSTANTIATE_TEST_SUITE_P(EachStep, PavoraKilledMidSale,
                         ::testing::Values(Step::SaleReceived, Step::SaleAnswered, Step::FollowUpLeft,
                                           Step::RecordReceived, Step::AppTold),
                         [](const auto& info) { return std::string(stepName(info.param)); });

// ---- VureDudu, with the Orvik PIN pad on TCP -------------------------------------------------------

bool vureDuduMessage(const RecordedRequest& r, std::string_view type) {
    return r.method == "POST" && r.path == "/generic.cex" &&
           sim::VureDuduGateway::readMessage(r.body).messageType == type;
}

class VureDuduKilledMidSale : public KillMidSale {
  protected:
    const Gateway& gateway() const override {
        static const Gateway g{"vuredudu", "orvik",
                               [](const RecordedRequest& r) { return vureDuduMessage(r, "Auth"); },
                               [](const RecordedRequest& r) { return vureDuduMessage(r, "Conf"); }};
        return g;
    }
    std::vector<Charge> charges() const override {
        std::vector<Charge> out;
        for (const auto& op : served_->peers->vureDuduGateway()->operations()) {
            if (op.reference.empty() || !op.request || op.request->messageType != "Auth") continue;
            if (!contains(op.answerXml, "<LocalResult>0</LocalResult>")) continue;
            out.push_back({op.reference, op.voided});
        }
        return out;
    }
    std::vector<std::string> attachDevice() override {
        return device_.onTcp(testing::deviceWithCard("orvik"));
    }
};

TEST_P(VureDuduKilledMidSale, LeavesNothingChargedThatTheMerchantCannotSee) { runStep(); }

INSTANTIATE_TEST_SUITE_P(EachStep, VureDuduKilledMidSale,
                         ::testing::Values(Step::SaleReceived, Step::SaleAnswered, Step::FollowUpLeft,
                                           Step::RecordReceived, Step::AppTold),
                         [](const auto& info) { return std::string(stepName(info.param)); });

// ---- Draviton, with the R620 behind the Bluetooth service stand-in -------------------------------

class DravitonKilledMidSale : public KillMidSale {
  protected:
    const Gateway& gateway() const override {
        static const Gateway g{
            "draviton", "r620",
            [](const RecordedRequest& r) { return r.method == "POST" && r.path == "/v1/charges"; },
            [](const RecordedRequest& r) {
                return r.method == "POST" && r.path.rfind("/v1/charges/", 0) == 0 &&
                       contains(r.path, "/confirmation");
            }};
        return g;
    }
    std::vector<Charge> charges() const override {
        std::vector<Charge> out;
        for (const auto& c : served_->peers->dravitonServer()->charges()) {
            if (!c.declineMessage.empty()) continue;
            out.push_back({c.id, c.voided});
        }
        return out;
    }
    std::vector<std::string> attachDevice() override {
        std::string why;
        auto reach = device_.r620OnBluez(true, &why);
        EXPECT_FALSE(reach.empty()) << why;
        return reach;
    }
};

TEST_P(DravitonKilledMidSale, LeavesNothingChargedThatTheMerchantCannotSee) { runStep(); }

INSTANTIATE_TEST_SUITE_P(EachStep, DravitonKilledMidSale,
                         ::testing::Values(Step::SaleReceived, Step::SaleAnswered, Step::FollowUpLeft,
                                           Step::RecordReceived, Step::AppTold),
                         [](const auto& info) { return std::string(stepName(info.param)); });

}  // namespace
}  // namespace vendamo
