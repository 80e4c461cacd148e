// The first start-up an app waits for, in a fresh process per gateway (VureDudu, Pavora, Draviton):
// the facade made for the merchant's token until initialisCompleted:withError:, timed from the moment
// the process is spawned (its loading included) to the app's call. The emulators run in this process;
// the start-up runs in a child that links the SDK and neither the emulators nor the benchmark library
// (first_start_sdk.cpp), as an app does. It reports when it was told, its own CPU time then (cpu_ms),
// the part of it in the SDK's cryptography (crypto_ms, the store's key derivation among it) and the
// store keys it derived (store_keys). The app's folders stay from one start-up to the next, as an
// installed app's do.
//
// Right after each, a fresh process that links only libcurl and OpenSSL sends the requests that
// start-up sent before the app was told, in order, each server's on a fresh connection, and derives the
// store keys it derived (first_start_bare.cpp), timed from its spawn to its exit. The SDK's first
// start-up may take at most 1.5 times as long, on the median of each pair's ratio: the machine's drift
// from one second to the next moved the ratio of medians taken apart by a fifth. The children must
// exit cleanly and the SDK's must report a successful start-up, so a failure cannot pass for speed.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/bench_main.h"
#include "bench/common/facade_bench.h"
#include "bench/facade_gateways/vuredudu_bench_peers.h"
#include "platform/crypto/crypto.h"
#include "platform/store/paths.h"
#include "sim/draviton/draviton_server.h"
#include "sim/pavora/pavora_gateway.h"
#include "sim/tms/terminal_management_emulator.h"
#include "sim/vuredudu/vuredudu_gateway.h"

extern char** environ;

namespace {

constexpr const char* kPavoraToken = "merchant-pavora";
constexpr const char* kDravitonToken = "merchant-draviton";

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- The parent: the emulators and the timed children ----------------------------------------------

struct Reported {
    double sinceSpawn = 0;
    double cpu = 0;
    double crypto = 0;
    long storeKeys = 0;
};

// Runs `argv` with the environment plus `extra`; its standard output, or nothing when it did not exit 0.
// `seconds` gets the time from the spawn to its exit.
std::optional<std::string> runChild(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& extra, double* seconds) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    const auto start = std::chrono::steady_clock::now();
    environment.push_back("VBENCH_SPAWNED_AT=" + std::to_string(steadyNanoseconds()));
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> envp, args;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return text;
}

struct FirstStartWorld {
    FirstStartWorld() : draviton(vplatform::crypto::RsaKey::generate(2048).value()) {
        ready = maker.started && vureDudu.start() && tms.start() && pavora.start() && draviton.start();
        maker.server.setGatewayConfiguration(vbench::kVureDuduBenchToken,
                                             vbench::vureDuduBenchGatewayConfiguration());
        maker.server.setGatewayConfiguration(
            kPavoraToken, {{"name", "pavora"}, {"sandbox", true}, {"login", "src-key"}, {"passkey", "1234"}});
        maker.server.setGatewayConfiguration(kDravitonToken, {{"name", "draviton"},
                                                              {"sandbox", true},
                                                              {"login", "sk_bench_Lq3Fh8Kd29"},
                                                              {"passkey", "acct_bench_Wc1Z7Vn4"}});
        pavora.setMerchant("src-key", "1234");
        draviton.addMerchant("sk_bench_Lq3Fh8Kd29", "acct_bench_Wc1Z7Vn4", "Corner Shop");
        vbench::answerAsVureDuduBenchTerminal(tms, vureDudu.requestUrl());
        const auto roots = vplatform::Paths::roots();
        common = {
            "VBENCH_DOCUMENTS=" + roots.documents.string(),  "VBENCH_TEMPORARY=" + roots.temporary.string(),
            "VBENCH_DATA=" + roots.applicationData.string(), "VBENCH_BUNDLE=" + roots.bundle.string(),
            "VBENCH_MAKER_URL=" + maker.server.baseUrl(),    "VBENCH_MAKER_CA=" + maker.server.caFile()};
    }

    // The emulators a gateway's start-up may reach, and the child's settings for it.
    std::vector<sim::HttpsServer*> servers(const std::string& gateway) {
        if (gateway == "vuredudu") return {&maker.server.https(), &tms.server(), &vureDudu.https()};
        if (gateway == "pavora") return {&maker.server.https(), &pavora.https()};
        return {&maker.server.https(), &draviton.https()};
    }
    std::vector<std::string> settings(const std::string& gateway) {
        std::vector<std::string> out = common;
        out.push_back("VBENCH_GATEWAY=" + gateway);
        if (gateway == "vuredudu") {
            out.push_back("VBENCH_GATEWAY_URL=" + vureDudu.requestUrl());
            out.push_back("VBENCH_GATEWAY_CA=" + vureDudu.https().caFile());
            out.push_back("VBENCH_TMS_URL=" + tms.url());
            out.push_back("VBENCH_TMS_CA=" + tms.server().caFile());
        } else if (gateway == "pavora") {
            out.push_back("VBENCH_GATEWAY_URL=" + pavora.baseUrl());
            out.push_back("VBENCH_GATEWAY_CA=" + pavora.https().caFile());
        } else {
            out.push_back("VBENCH_GATEWAY_URL=" + draviton.https().baseUrl());
            out.push_back("VBENCH_GATEWAY_CA=" + draviton.https().caFile());
        }
        return out;
    }

    // One SDK start-up in a fresh process; the requests it sent before the app was told are kept for
    // the bare side, as a request file.
    std::optional<Reported> startSdk(const std::string& gateway, double* seconds) {
        for (auto* server : servers(gateway)) server->clearRequests();
        const auto spawned = std::chrono::steady_clock::now();
        const auto text = runChild({FIRST_START_SDK}, settings(gateway), seconds);
        Reported r;
        if (!text || std::sscanf(text->c_str(), "%lf %lf %lf %ld", &r.sinceSpawn, &r.cpu, &r.crypto,
                                 &r.storeKeys) != 4)
            return std::nullopt;
        const auto told = spawned + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(r.sinceSpawn));
        std::filesystem::create_directories(std::filesystem::path(requestFile(gateway)).parent_path());
        std::ofstream file(requestFile(gateway), std::ios::binary | std::ios::trunc);
        for (auto* server : servers(gateway)) {
            for (const auto& request : server->requests()) {
                if (request.receivedAt > told) continue;
                file << server->caFile() << '\n'
                     << request.method << '\n'
                     << server->baseUrl() + request.target << '\n';
                std::vector<std::string> headers;
                for (const auto& [name, value] : request.headers) {
                    std::string lower = name;
                    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    if (lower == "host" || lower == "content-length" || lower == "connection") continue;
                    headers.push_back(value.empty() ? name + ";" : name + ": " + value);
                }
                file << headers.size() << '\n';
                for (const auto& h : headers) file << h << '\n';
                file << request.body.size() << '\n' << request.body << '\n';
            }
        }
        if (!file.flush()) return std::nullopt;
        return r;
    }

    std::string requestFile(const std::string& gateway) const {
        return (vplatform::Paths::roots().temporary / ("first-start-" + gateway + ".requests")).string();
    }

    vbench::MakerWorld maker;
    sim::VureDuduGateway vureDudu;
    sim::TerminalManagementEmulator tms;
    sim::PavoraGateway pavora;
    sim::DravitonServer draviton;
    std::vector<std::string> common;
    bool ready = false;
};

FirstStartWorld& world() {
    static FirstStartWorld w;
    return w;
}

const char* gatewayOf(const benchmark::State& state) {
    static const char* const names[] = {"vuredudu", "pavora", "draviton"};
    return names[state.range(0)];
}

// Each iteration: one SDK start-up, then the bare process replaying what that start-up sent, back to
// back, so that both meet the machine in the same state. The time is the SDK's; the limit is on the
// median of each pair's own ratio (sdk_over_bare), beside the medians of both sides' times.
void BM_FirstStartBesideBare(benchmark::State& state) {
    auto& w = world();
    if (!w.ready) return state.SkipWithError("the emulators did not start");
    const std::string gateway = gatewayOf(state);
    std::vector<double> sdkTimes, bareTimes, ratios;
    double cpu = 0, crypto = 0, keys = 0;
    for (auto _ : state) {
        double seconds = 0;
        const auto reported = w.startSdk(gateway, &seconds);
        if (!reported) {
            state.SkipWithError("the start-up did not complete in its process");
            break;
        }
        double bare = 0;
        if (!runChild({FIRST_START_BARE, w.requestFile(gateway), std::to_string(reported->storeKeys)}, {},
                      &bare) ||
            bare <= 0) {
            state.SkipWithError("the bare requests or derivations failed");
            break;
        }
        sdkTimes.push_back(reported->sinceSpawn);
        bareTimes.push_back(bare);
        ratios.push_back(reported->sinceSpawn / bare);
        cpu += reported->cpu;
        crypto += reported->crypto;
        keys += static_cast<double>(reported->storeKeys);
        state.SetIterationTime(reported->sinceSpawn);
    }
    if (ratios.empty()) return;
    const double n = static_cast<double>(ratios.size());
    state.counters["sdk_ms"] = vbench::quantileOf(sdkTimes, 0.5) * 1e3;
    state.counters["bare_ms"] = vbench::quantileOf(bareTimes, 0.5) * 1e3;
    state.counters["sdk_over_bare"] = vbench::quantileOf(ratios, 0.5);
    state.counters["cpu_ms"] = cpu / n * 1e3;
    state.counters["crypto_ms"] = crypto / n * 1e3;
    state.counters["store_keys"] = keys / n;
}
BENCHMARK(BM_FirstStartBesideBare)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return vbench::runWithLimits(
        argc, argv,
        {{"BM_FirstStartBesideBare/0/iterations:10/manual_time", nullptr, 1.5, false, "sdk_over_bare"},
         {"BM_FirstStartBesideBare/1/iterations:10/manual_time", nullptr, 1.5, false, "sdk_over_bare"},
         {"BM_FirstStartBesideBare/2/iterations:10/manual_time", nullptr, 1.5, false, "sdk_over_bare"}});
}
