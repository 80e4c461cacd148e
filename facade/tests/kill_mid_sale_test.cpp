#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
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

// A till killed (SIGKILL) at each step of a payment that its peers or the app can see, then started again
// on the same app folder. What the journal of operations in flight held at the kill (the app folder's
// maker-record-outbox.json, read between the kill and the restart) names the row of docs/api.md's table
// that applies, and the peers' books must show that row's outcome after the restart: forgotten (nothing
// moved, nothing told), undone (voided, nothing told), told in doubt (once, nothing undone), or recorded
// (whatever the gateway applied reaches the maker's server once, nothing told). Under every row: nothing
// applied twice, no record updated twice, and no temporary file of a cut write left behind.
namespace vendamo {
namespace {

using namespace std::chrono_literals;
using sim::HttpsServer;
using sim::RecordedRequest;
using testing::HostProcess;
using testing::TempFolder;
using vplatform::Value;

// The steps a peer or the app can see, in the order they come.
enum class Step {
    CardAsked,               // the device asks for the card: the sale is marked, nothing has left
    OperationIssued,         // VureDudu: the gateway issued the request's operation; it has not left
    SaleReceived,            // the gateway has the sale's request and has not answered it
    UnreliableSaleReceived,  // the same, for a VureDudu sale sent without the reliability mode
    SaleAnswered,            // the gateway's answer has gone out
    DeclineAnswered,         // the gateway's answer declining the sale has gone out
    FollowUpLeft,            // the sale's confirmation (Draviton, VureDudu) or capture (Pavora) arrived
    RequestReceived,         // the refund's, void's or capture's request reached its peer
    RequestAnswered,         // its peer's answer has gone out
    RecordReceived,          // the maker's server has the operation's record (or its update)
    AppTold,                 // the app heard the operation's outcome
};

const char* stepName(Step step) {
    switch (step) {
        case Step::CardAsked:
            return "CardAsked";
        case Step::OperationIssued:
            return "OperationIssued";
        case Step::SaleReceived:
            return "SaleReceived";
        case Step::UnreliableSaleReceived:
            return "UnreliableSaleReceived";
        case Step::SaleAnswered:
            return "SaleAnswered";
        case Step::DeclineAnswered:
            return "DeclineAnswered";
        case Step::FollowUpLeft:
            return "FollowUpLeft";
        case Step::RequestReceived:
            return "RequestReceived";
        case Step::RequestAnswered:
            return "RequestAnswered";
        case Step::RecordReceived:
            return "RecordReceived";
        case Step::AppTold:
            return "AppTold";
    }
    return "?";
}

// The operation a round kills: a sale (or an authorisation) or a follow-up of one.
enum class Op { Sale, Refund, Void, Capture };

const char* opName(Op op) {
    switch (op) {
        case Op::Sale:
            return "sale";
        case Op::Refund:
            return "refund";
        case Op::Void:
            return "void";
        case Op::Capture:
            return "capture";
    }
    return "?";
}

// The name the app is told an operation in doubt by.
const char* toldTranstype(Op op) {
    switch (op) {
        case Op::Sale:
            return "Sale";
        case Op::Refund:
            return "Refund";
        case Op::Void:
            return "Void";
        case Op::Capture:
            return "Capture";
    }
    return "?";
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string textOf(const Value& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A sale or an authorisation the gateway approved, and whether it was undone since (voided, released).
struct Charge {
    std::string reference;  // as the maker's record names it
    bool undone = false;
};

// A refund, void or capture the gateway applied.
struct Applied {
    Op op;
    std::string of;         // the reference of the sale it acts on; empty for a refund with the card
    std::string reference;  // its own reference, when it has one (a refund's)
};

// What the peers' books hold.
struct Books {
    std::vector<Charge> charges;
    std::vector<Applied> applied;
    std::vector<std::string> captures;  // the gateway's captures of the sales' final tags (Pavora)
};

// The row of the table a kill left an operation in, by what the journal held.
enum class Promise {
    Forgotten,   // nothing moved, nothing is told
    Undone,      // what was charged is voided, nothing is told
    InDoubt,     // told once, nothing undone
    Recorded,    // what the gateway applied reaches the maker's server once, nothing is told
    HeldByPeer,  // the maker's server carried it out and holds it; nothing is told
};

const char* promiseName(Promise p) {
    switch (p) {
        case Promise::Forgotten:
            return "forgotten";
        case Promise::Undone:
            return "undone";
        case Promise::InDoubt:
            return "told in doubt";
        case Promise::Recorded:
            return "recorded once";
        case Promise::HeldByPeer:
            return "held by the maker's server";
    }
    return "?";
}

// One gateway, its device and how the harness reads its steps and books.
struct Gateway {
    const char* name;
    const char* device;
    // The key of an answered step that names the gateway's reference (none: the gateway's client notes
    // no answer).
    const char* answeredKey;
    // Whether a request of the gateway is the sale's own, or its follow-up (confirmation or capture).
    std::function<bool(const RecordedRequest&)> isSale;
    std::function<bool(const RecordedRequest&)> isFollowUp;
};

// The journal's entries of the killed process, as the app folder holds them.
struct Held {
    std::vector<Value> operations;  // journal entries (kind "sale")
    std::vector<Value> records;     // records and updates kept for the maker's server
};

Held readHeld(const std::filesystem::path& file) {
    Held held;
    std::ifstream in(file);
    if (!in) return held;
    std::stringstream text;
    text << in.rdbuf();
    const Value list = Value::parse(text.str(), nullptr, false);
    if (!list.is_object() || !list.contains("entries")) return held;
    for (const auto& item : list["entries"]) {
        const Value entry = item.value("entry", Value::object());
        if (textOf(entry, "kind") == "sale") {
            held.operations.push_back(entry);
        } else {
            held.records.push_back(entry);
        }
    }
    return held;
}

// Whether the file holds nothing at all: the restarted till has settled and sent everything.
bool quiet(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0) return true;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const Value list = Value::parse(text.str(), nullptr, false);
    return list.is_object() && list.contains("entries") && list["entries"].empty();
}

std::vector<Value> stepsOf(const Value& entry, std::string_view kind) {
    std::vector<Value> found;
    if (!entry.contains("steps") || !entry["steps"].is_array()) return found;
    for (const auto& step : entry["steps"])
        if (textOf(step, "step") == kind) found.push_back(step);
    return found;
}

// The temporary files of writes of the outbox's file.
std::set<std::string> temporaries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".maker-record-outbox.json.", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0)
            names.insert(name);
    }
    return names;
}

class KillMidPayment : public ::testing::TestWithParam<Step> {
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
    static sim::MakerServer& maker() { return *served_->peers->maker(); }

    virtual Books books() const = 0;
    virtual const Gateway& gateway() const = 0;
    // The device's arguments for the host, serving it as it must be served for this run.
    virtual std::vector<std::string> attachDevice() = 0;
    // Scripts the gateway's answer to the next sale as a decline.
    virtual void declineNextSale() {}
    // Whether the maker's server carries the follow-ups out (and so holds them).
    virtual bool followUpsAtMaker() const { return false; }
    // A follow-up's own request at its peer.
    virtual bool isFollowUpRequest(const RecordedRequest&) const { return false; }
    void detachDevice() { device_.stop(); }

    std::vector<sim::MakerRecord> recordsOf(const std::string& reference) const {
        std::vector<sim::MakerRecord> found;
        for (const auto& r : maker().records())
            if (textOf(r.data, "Reference") == reference) found.push_back(r);
        return found;
    }

    std::vector<std::string> hostArgs(const std::filesystem::path& appDir,
                                      const std::string& operations) const {
        const auto& g = gateway();
        return {"--gateway", g.name,
                "--app-dir", appDir.string(),
                "--peers",   served_->folder.path().string(),
                "--token",   sim::demoMerchant(g.name).token,
                "--device",  g.device,
                "--amount",  "1250",
                "--do",      operations};
    }

    // The operations the host runs: the sale (or authorisation) first.
    std::string operationsOfRound() const {
        const std::string first = authorises_ ? "auth" : "sale";
        return op_ == Op::Sale ? first : first + "," + opName(op_);
    }

    // Arms the kill at `step`: the watcher of the peers' servers kills the host there.
    void arm(Step step, HostProcess& host) {
        fired_ = false;
        armedPid_ = host.pid();
        const auto isRefundRecord = [](const RecordedRequest& r) {
            const auto fields = sim::MakerServer::decodeForm(r.body);
            const auto data = fields.find("data");
            if (data == fields.end()) return false;
            std::string transtype = textOf(Value::parse(data->second, nullptr, false), "Transtype");
            for (char& c : transtype) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return transtype == "refund";
        };
        const auto& g = gateway();
        const bool followUp = op_ != Op::Sale;
        const auto matches = [this, step, &g, followUp, isRefundRecord](
                                 HttpsServer::Stage stage, const RecordedRequest& r, bool atMaker) {
            const bool received = stage == HttpsServer::Stage::Received;
            switch (step) {
                case Step::OperationIssued:
                    return !atMaker && received && r.method == "HEAD" && r.path == "/operation.cex";
                case Step::SaleReceived:
                case Step::UnreliableSaleReceived:
                    return !atMaker && received && g.isSale(r);
                case Step::SaleAnswered:
                case Step::DeclineAnswered:
                    return !atMaker && !received && g.isSale(r);
                case Step::FollowUpLeft:
                    return !atMaker && received && g.isFollowUp(r);
                case Step::RequestReceived:
                    return (atMaker == followUpsAtMaker()) && received && isFollowUpRequest(r);
                case Step::RequestAnswered:
                    return (atMaker == followUpsAtMaker()) && !received && isFollowUpRequest(r);
                case Step::RecordReceived:
                    // A follow-up's own: a refund's record, or the update a void or capture makes.
                    if (!atMaker || !received || r.method != "POST") return false;
                    if (r.path.rfind("/v2/transactions/update/", 0) == 0) return followUp;
                    return r.path == "/v2/transactions/store" && followUp == isRefundRecord(r);
                case Step::CardAsked:
                case Step::AppTold:
                    return false;
            }
            return false;
        };
        for (HttpsServer* server : watchedServers()) {
            const bool atMaker = server == &maker().https();
            server->setWatcher([this, matches, atMaker](HttpsServer::Stage stage, const RecordedRequest& r) {
                if (!matches(stage, r, atMaker)) return;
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

    // The row of the table what the journal held names, for the round's operation.
    Promise promiseFor(const Held& held) const {
        const bool sale = op_ == Op::Sale;
        const Value* entry = nullptr;
        for (const auto& e : held.operations) {
            const std::string transtype = textOf(e, "transtype");
            const bool isSale = transtype == "sale" || transtype == "authorization";
            if (sale ? isSale : transtype == opName(op_)) entry = &e;
        }
        // No entry: the operation ended, or its record is kept or sent.
        if (!entry) return sale || !followUpsAtMaker() ? Promise::Recorded : Promise::HeldByPeer;
        const auto leaving = stepsOf(*entry, "leaving");
        const auto answered = stepsOf(*entry, "answered");
        if (leaving.empty()) return Promise::Forgotten;
        if (!answered.empty() && answered.back().contains("approved") &&
            !answered.back()["approved"].get<bool>())
            return Promise::Forgotten;
        const std::string gatewayName = gateway().name;
        if (!sale) {
            if (followUpsAtMaker()) return Promise::HeldByPeer;
            if (gatewayName == "vuredudu")
                for (const auto& step : leaving)
                    if (!step.contains("operation")) return Promise::InDoubt;
            return Promise::Recorded;
        }
        if (gatewayName == "vuredudu") {
            for (const auto& step : leaving)
                if (!step.contains("heldVoid")) return Promise::InDoubt;
            return Promise::Undone;
        }
        const char* key = gateway().answeredKey;
        if (!answered.empty() && key && !textOf(answered.back(), key).empty()) return Promise::Undone;
        return Promise::InDoubt;
    }

    // Empty when the books show what `promise` says; otherwise what is wrong.
    std::string judge(Promise promise, const Books& before, const Books& now,
                      const std::vector<Value>& inDoubt) const {
        std::ostringstream wrong;
        const bool told = !inDoubt.empty();
        if (inDoubt.size() > 1) wrong << "told " << inDoubt.size() << " times; ";
        if (promise == Promise::InDoubt) {
            if (!told) wrong << "not told in doubt; ";
            for (const auto& details : inDoubt) {
                if (textOf(details, "Transtype") != toldTranstype(op_) &&
                    !(op_ == Op::Sale && textOf(details, "Transtype") == "Authorization"))
                    wrong << "told as " << details.dump() << "; ";
                if (textOf(details, "Amount") != "1250")
                    wrong << "told the amount " << details.dump() << "; ";
            }
        } else if (told) {
            wrong << "told in doubt: " << inDoubt.front().dump() << "; ";
        }
        for (const auto& r : maker().records())
            if (r.updates > 1)
                wrong << "the record of " << textOf(r.data, "Reference") << " updated " << r.updates
                      << " times; ";
        if (op_ == Op::Sale) {
            judgeSale(promise, before, now, wrong);
        } else {
            judgeFollowUp(promise, before, now, wrong);
        }
        return wrong.str();
    }

    void judgeSale(Promise promise, const Books& before, const Books& now, std::ostringstream& wrong) const {
        if (now.charges.size() > before.charges.size() + 1)
            wrong << "the sale was charged " << (now.charges.size() - before.charges.size()) << " times; ";
        std::set<std::string> recorded;
        for (std::size_t i = before.charges.size(); i < now.charges.size(); ++i) {
            const Charge& c = now.charges[i];
            const std::size_t records = recordsOf(c.reference).size();
            if (records > 1) wrong << c.reference << " recorded " << records << " times; ";
            switch (promise) {
                case Promise::Forgotten:
                    wrong << c.reference << " charged, though nothing had left; ";
                    break;
                case Promise::Undone:
                    if (!c.undone) wrong << c.reference << " not undone; ";
                    if (records > 0) wrong << c.reference << " undone and recorded; ";
                    break;
                case Promise::InDoubt:
                    if (c.undone) wrong << c.reference << " undone, though told in doubt; ";
                    if (records > 0) wrong << c.reference << " recorded, though told in doubt; ";
                    break;
                case Promise::Recorded:
                case Promise::HeldByPeer:
                    if (c.undone) wrong << c.reference << " undone; ";
                    if (records != 1) wrong << c.reference << " not recorded; ";
                    break;
            }
            if (records == 1) recorded.insert(c.reference);
        }
        std::set<std::string> captured(now.captures.begin() + static_cast<long>(before.captures.size()),
                                       now.captures.end());
        for (const auto& reference : captured)
            if (recordsOf(reference).empty()) wrong << "capture of " << reference << " without its record; ";
        if (capturesExpected_)
            for (const auto& reference : recorded)
                if (!captured.count(reference)) wrong << "recorded " << reference << " never captured; ";
    }

    void judgeFollowUp(Promise promise, const Books& before, const Books& now,
                       std::ostringstream& wrong) const {
        std::vector<Applied> applied;
        for (std::size_t i = before.applied.size(); i < now.applied.size(); ++i)
            if (now.applied[i].op == op_) applied.push_back(now.applied[i]);
        if (applied.size() > 1)
            wrong << "the " << opName(op_) << " was applied " << applied.size() << " times; ";
        const auto sale = recordsOf(saleReference_);
        if (sale.size() != 1)
            wrong << "the sale " << saleReference_ << " has " << sale.size() << " records; ";
        const int updates = sale.empty() ? 0 : sale.front().updates;
        const bool updated = op_ == Op::Void || op_ == Op::Capture;
        switch (promise) {
            case Promise::Forgotten:
                if (!applied.empty()) wrong << "applied, though nothing had left; ";
                break;
            case Promise::HeldByPeer:
            case Promise::InDoubt:
                break;
            case Promise::Recorded:
                if (applied.empty()) {
                    if (updated && updates != 0)
                        wrong << "the sale's record updated for a " << opName(op_) << " never applied; ";
                    break;
                }
                if (updated) {
                    if (updates != 1)
                        wrong << "the applied " << opName(op_) << " updated the sale's record " << updates
                              << " times; ";
                    const char* mark = op_ == Op::Void ? "Voided" : "Transtype";
                    const char* value = op_ == Op::Void ? "Voided" : "Capture";
                    if (!sale.empty() && textOf(sale.front().data, mark) != value)
                        wrong << "the sale's record does not show the " << opName(op_) << ": "
                              << sale.front().data.dump() << "; ";
                } else {
                    const auto records = recordsOf(applied.front().reference).size();
                    if (records != 1)
                        wrong << "the applied refund " << applied.front().reference << " recorded " << records
                              << " times; ";
                }
                break;
            case Promise::Undone:
                wrong << "a follow-up is never undone; ";
                break;
        }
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

    void killAndRestartAt(Step step) {
        SCOPED_TRACE(std::string(stepName(step)) + " of a " + opName(op_));
        const auto started = std::chrono::steady_clock::now();
        const auto heardBefore = requestCounts();
        TempFolder appDir("kill-app");
        const auto data = appDir.path() / "Data";
        const auto outbox = data / "maker-record-outbox.json";
        const Books before = books();
        if (step == Step::DeclineAnswered) declineNextSale();
        auto args = hostArgs(appDir.path(), operationsOfRound());
        args.insert(args.end(), {"--stay", "yes"});
        if (step == Step::UnreliableSaleReceived) args.insert(args.end(), {"--reliability", "off"});
        const auto device = attachDevice();
        args.insert(args.end(), device.begin(), device.end());

        auto host = HostProcess::spawn(SALE_HOST_PROCESS, args);
        ASSERT_TRUE(host);
        arm(step, *host);
        bool killed = false;
        if (step == Step::AppTold) {
            // The outcome, not a reader's refusal while it checks its files (the host asks again).
            const std::string told =
                op_ == Op::Sale ? (authorises_ ? "auth " : "sale ") : std::string(opName(op_)) + " ";
            const auto outcome = [told](const std::string& line) {
                return line.rfind(told, 0) == 0 && !contains(line, "Device is updating");
            };
            killed = host->signalAtLine(outcome, SIGKILL, 90s).has_value();
        } else if (step == Step::CardAsked) {
            // The words each gateway's device asks for the card with, as the host knows them.
            const auto cardWait = [](const std::string& line) {
                static const std::regex kCardWait("CardEntryPrompted|\\b(insert|swipe|dip|tap|present)\\b",
                                                  std::regex::icase);
                return line.rfind("message ", 0) == 0 && std::regex_search(line, kCardWait);
            };
            killed = host->signalAtLine(cardWait, SIGKILL, 90s).has_value();
        }
        const auto end = host->waitForExit(90s);
        disarm();
        {
            std::lock_guard lock(killMutex_);
            killed = killed || fired_;
        }
        ASSERT_TRUE(killed) << "the step was not reached" << host->transcript() << heard(heardBefore);
        ASSERT_FALSE(end.exited) << end.describe() << host->transcript();
        if (op_ != Op::Sale) {
            // The sale's approval (a reader still checking its files refuses first, and is asked again).
            saleReference_.clear();
            for (const auto& line : host->lines())
                if (line.rfind(authorises_ ? "auth " : "sale ", 0) == 0)
                    saleReference_ = textOf(Value::parse(line.substr(5), nullptr, false), "Reference");
            ASSERT_FALSE(saleReference_.empty()) << host->transcript();
        }

        // What the journal held at the kill names what the restart must do; a cut write of the file is
        // stood for by a temporary file left beside it.
        const Held held = readHeld(outbox);
        const Promise promise = promiseFor(held);
        std::ofstream(data / ".maker-record-outbox.json.00c0ffee00c0ffee.tmp") << R"({"entries":[)";
        const auto leftBehind = temporaries(data);

        // The till starts again on the same folder, and settles what it can.
        auto again = hostArgs(appDir.path(), "none");
        again.insert(again.end(), device.begin(), device.end());
        auto restarted = HostProcess::spawn(SALE_HOST_PROCESS, again);
        ASSERT_TRUE(restarted);
        std::string wrong;
        std::vector<Value> inDoubt;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        do {
            restarted->waitForLine(testing::startsWith("in-doubt "), 250ms);
            inDoubt.clear();
            for (const auto& line : restarted->lines())
                if (line.rfind("in-doubt ", 0) == 0)
                    inDoubt.push_back(Value::parse(line.substr(std::string("in-doubt ").size())));
            wrong = quiet(outbox) ? judge(promise, before, books(), inDoubt)
                                  : "the restart did not settle everything; ";
            // The leftovers go when the restart opens its journal, which may come after the books
            // are already right.
            for (const auto& name : temporaries(data))
                if (leftBehind.count(name)) wrong += name + " is left from a cut write; ";
        } while (!wrong.empty() && std::chrono::steady_clock::now() < deadline);
        std::string journal;
        for (const auto& e : held.operations) journal += e.dump() + "\n";
        EXPECT_TRUE(wrong.empty()) << "expected " << promiseName(promise) << ": " << wrong
                                   << "\n--- the journal held\n"
                                   << journal << host->transcript() << restarted->transcript()
                                   << heard(heardBefore);
        restarted->kill(SIGKILL);
        restarted->waitForExit(30s);
        detachDevice();
        ++hits_[promise];
        std::printf("[ round    ] %s of a %s: %s, %.1f s\n", stepName(step), opName(op_),
                    promiseName(promise),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }

    void runStep() {
        const Step step = GetParam();
        for (int round = 1; round <= rounds(step); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            killAndRestartAt(step);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // The sale's own steps go three rounds, as they always did; a follow-up's one (each starts with a
    // whole sale).
    int rounds(Step step) const {
        if (op_ != Op::Sale) return 1;
        return step == Step::CardAsked || step == Step::DeclineAnswered ||
                       step == Step::UnreliableSaleReceived || step == Step::OperationIssued
                   ? 1
                   : 3;
    }

    testing::DeviceForHost device_;
    static testing::PeersForHosts* served_;
    bool capturesExpected_ = false;
    Op op_ = Op::Sale;
    bool authorises_ = false;  // the round's first operation is an authorisation
    std::string saleReference_;

  private:
    std::mutex killMutex_;
    pid_t armedPid_ = -1;
    bool fired_ = false;
    std::map<Promise, int> hits_;
};

testing::PeersForHosts* KillMidPayment::served_ = nullptr;

std::string nameOf(const ::testing::TestParamInfo<Step>& info) { return stepName(info.param); }

// ---- Pavora, with the Castles reader on TCP --------------------------------------------------------

bool pavoraCommand(const RecordedRequest& r, std::string_view command) {
    if (r.path != "/gate") return false;
    for (const auto& [name, value] : sim::PavoraGateway::decodeForm(r.body))
        if (name == "UMcommand") return value == command;
    return false;
}

class PavoraKilled : public KillMidPayment {
  protected:
    const Gateway& gateway() const override {
        static const Gateway g{"pavora", "castles", "refNum",
                               [](const RecordedRequest& r) {
                                   return pavoraCommand(r, "cc:sale") || pavoraCommand(r, "cc:authonly");
                               },
                               [](const RecordedRequest& r) { return pavoraCommand(r, "adjust"); }};
        return g;
    }
    Books books() const override {
        Books b;
        for (const auto& t : served_->peers->pavoraGateway()->transactions())
            b.charges.push_back({t.refNum, t.released});
        for (const auto& a : served_->peers->pavoraGateway()->adjustments()) b.captures.push_back(a.refNum);
        for (const auto& f : maker().followUps())
            b.applied.push_back({f.action == "refund" ? Op::Refund
                                 : f.action == "void" ? Op::Void
                                                      : Op::Capture,
                                 f.reference, ""});
        return b;
    }
    void declineNextSale() override {
        sim::Reply declined = sim::Reply::text(200,
                                               "UMstatus=Declined&UMauthCode=&UMrefNum=3199999&UMbatch=12&"
                                               "UMresult=D&UMerror=Declined&UMerrorcode=00000&"
                                               "UMisDuplicate=N&UMauthAmount=0");
        served_->peers->pavoraGateway()->https().pushReply("POST", "/gate", declined);
    }
    bool followUpsAtMaker() const override { return true; }
    bool isFollowUpRequest(const RecordedRequest& r) const override {
        const std::string tail = std::string("/") + opName(op_);
        return r.path.rfind("/v2/transactions/", 0) == 0 && r.path.size() > tail.size() &&
               r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0;
    }
    std::vector<std::string> attachDevice() override {
        return device_.onTcp(testing::deviceWithCard("castles"));
    }
};

class PavoraKilledMidSale : public PavoraKilled {
  protected:
    void SetUp() override { capturesExpected_ = true; }
};
TEST_P(PavoraKilledMidSale, LeavesNothingChargedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, PavoraKilledMidSale,
                         ::testing::Values(Step::CardAsked, Step::SaleReceived, Step::SaleAnswered,
                                           Step::DeclineAnswered, Step::FollowUpLeft, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

class PavoraKilledMidRefund : public PavoraKilled {
  protected:
    void SetUp() override { op_ = Op::Refund; }
};
TEST_P(PavoraKilledMidRefund, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, PavoraKilledMidRefund,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::AppTold),
                         nameOf);

class PavoraKilledMidVoid : public PavoraKilled {
  protected:
    void SetUp() override { op_ = Op::Void; }
};
TEST_P(PavoraKilledMidVoid, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, PavoraKilledMidVoid,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::AppTold),
                         nameOf);

class PavoraKilledMidCapture : public PavoraKilled {
  protected:
    void SetUp() override {
        op_ = Op::Capture;
        authorises_ = true;
    }
};
TEST_P(PavoraKilledMidCapture, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, PavoraKilledMidCapture,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::AppTold),
                         nameOf);

// ---- VureDudu, with the Orvik PIN pad on TCP -------------------------------------------------------

bool vureDuduMessage(const RecordedRequest& r, std::string_view type) {
    return r.method == "POST" && r.path == "/generic.cex" &&
           sim::VureDuduGateway::readMessage(r.body).messageType == type;
}

class VureDuduKilled : public KillMidPayment {
  protected:
    const Gateway& gateway() const override {
        static const Gateway g{"vuredudu", "orvik", nullptr,
                               [](const RecordedRequest& r) { return vureDuduMessage(r, "Auth"); },
                               [](const RecordedRequest& r) { return vureDuduMessage(r, "Conf"); }};
        return g;
    }
    Books books() const override {
        Books b;
        const auto& gateway = *served_->peers->vureDuduGateway();
        for (const auto& m : gateway.messages()) {
            if (!m.approvedAnew || m.issuedReference.empty()) continue;
            if (m.messageType == "Auth")
                b.charges.push_back({m.issuedReference, gateway.voided(m.issuedReference)});
            if (m.messageType == "Refund")
                b.applied.push_back({m.vureDuduReference.empty() ? Op::Refund : Op::Void, m.vureDuduReference,
                                     m.issuedReference});
        }
        return b;
    }
    void declineNextSale() override {
        sim::VureDuduAnswer declined;
        declined.localResult = "2";
        served_->peers->vureDuduGateway()->pushAnswer(declined);
    }
    // Under VureDudu a void is a linked refund: a Refund naming the sale.
    bool isFollowUpRequest(const RecordedRequest& r) const override {
        if (!vureDuduMessage(r, "Refund")) return false;
        const bool linked = !sim::VureDuduGateway::readMessage(r.body).vureDuduReference.empty();
        return linked == (op_ == Op::Void);
    }
    std::vector<std::string> attachDevice() override {
        return device_.onTcp(testing::deviceWithCard("orvik"));
    }
};

class VureDuduKilledMidSale : public VureDuduKilled {};
TEST_P(VureDuduKilledMidSale, LeavesNothingChargedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, VureDuduKilledMidSale,
                         ::testing::Values(Step::CardAsked, Step::OperationIssued, Step::SaleReceived,
                                           Step::UnreliableSaleReceived, Step::SaleAnswered,
                                           Step::DeclineAnswered, Step::FollowUpLeft, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

class VureDuduKilledMidRefund : public VureDuduKilled {
  protected:
    void SetUp() override { op_ = Op::Refund; }
};
TEST_P(VureDuduKilledMidRefund, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, VureDuduKilledMidRefund,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

class VureDuduKilledMidVoid : public VureDuduKilled {
  protected:
    void SetUp() override { op_ = Op::Void; }
};
TEST_P(VureDuduKilledMidVoid, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, VureDuduKilledMidVoid,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

// ---- Draviton, with the R620 behind the Bluetooth service stand-in -------------------------------

bool dravitonFollowUp(const RecordedRequest& r, const char* action) {
    const std::string tail = std::string("/") + action;
    return r.method == "POST" && r.path.rfind("/v1/charges/", 0) == 0 && r.path.size() > tail.size() &&
           r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0;
}

class DravitonKilled : public KillMidPayment {
  protected:
    const Gateway& gateway() const override {
        static const Gateway g{"draviton", "r620", "chargeId",
                               [](const RecordedRequest& r) {
                                   return r.method == "POST" &&
                                          (r.path == "/v1/charges" || r.path == "/v1/authorize");
                               },
                               [](const RecordedRequest& r) { return dravitonFollowUp(r, "confirmation"); }};
        return g;
    }
    Books books() const override {
        Books b;
        for (const auto& c : served_->peers->dravitonServer()->charges()) {
            if (!c.declineMessage.empty()) continue;
            b.charges.push_back({c.id, c.voided});
            for (std::size_t i = 0; i < c.refunds.size(); ++i)
                b.applied.push_back({Op::Refund, c.id, "re_" + c.id + "_" + std::to_string(i + 1)});
            if (c.voided) b.applied.push_back({Op::Void, c.id, ""});
            if (c.authorizeOnly && c.captured > 0) b.applied.push_back({Op::Capture, c.id, ""});
        }
        return b;
    }
    void declineNextSale() override {
        served_->peers->dravitonServer()->scriptNextCharge(sim::DravitonServer::Outcome::Decline);
    }
    bool isFollowUpRequest(const RecordedRequest& r) const override {
        return dravitonFollowUp(r, opName(op_));
    }
    std::vector<std::string> attachDevice() override {
        std::string why;
        auto reach = device_.r620OnBluez(true, &why);
        EXPECT_FALSE(reach.empty()) << why;
        return reach;
    }
};

class DravitonKilledMidSale : public DravitonKilled {};
TEST_P(DravitonKilledMidSale, LeavesNothingChargedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, DravitonKilledMidSale,
                         ::testing::Values(Step::CardAsked, Step::SaleReceived, Step::SaleAnswered,
                                           Step::DeclineAnswered, Step::FollowUpLeft, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

class DravitonKilledMidRefund : public DravitonKilled {
  protected:
    void SetUp() override { op_ = Op::Refund; }
};
TEST_P(DravitonKilledMidRefund, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, DravitonKilledMidRefund,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

class DravitonKilledMidVoid : public DravitonKilled {
  protected:
    void SetUp() override { op_ = Op::Void; }
};
TEST_P(DravitonKilledMidVoid, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, DravitonKilledMidVoid,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

class DravitonKilledMidCapture : public DravitonKilled {
  protected:
    void SetUp() override {
        op_ = Op::Capture;
        authorises_ = true;
    }
};
TEST_P(DravitonKilledMidCapture, LeavesNothingAppliedThatTheMerchantCannotSee) { runStep(); }
INSTANTIATE_TEST_SUITE_P(EachStep, DravitonKilledMidCapture,
                         ::testing::Values(Step::RequestReceived, Step::RequestAnswered, Step::RecordReceived,
                                           Step::AppTold),
                         nameOf);

}  // namespace
}  // namespace vendamo
