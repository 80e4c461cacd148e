// One kept-alive HTTPS request through the SDK's client and the main queue, beside the same request
// through plain libcurl on a kept connection of its own, in one run, to the same loopback emulator. A
// request is timed from its sending to its answer in the caller's hands: for the SDK, the completion
// run on the main queue, which the caller pumps. Each side checks every answer's status and body, and
// that its requests came over one connection. The SDK's side may take at most 1.5 times as long, in
// real time and in the whole process's CPU time (the emulator's threads are in both).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "bench/common/bench_main.h"
#include "platform/net/http_client.h"
#include "platform/runtime/main_queue.h"
#include "sim/https/https_server.h"

namespace {

constexpr const char* kPath = "/v2/ping";
const std::string kBody = R"({"status":"success","data":{"name":"bench"}})";

struct World {
    World() : server(options()) {
        server.setReply("GET", kPath, sim::Reply::json(200, kBody));
        started = server.start();
    }
    static sim::HttpsServerOptions options() {
        sim::HttpsServerOptions o;
        o.requestsPerConnection = 1'000'000;  // kept open for the whole run
        return o;
    }
    // The client ports the requests since the last call came from, which forgets them.
    std::set<int> ports() {
        std::set<int> out;
        for (const auto& r : server.requests()) out.insert(r.clientPort);
        server.clearRequests();
        return out;
    }
    sim::HttpsServer server;
    bool started = false;
};

World& world() {
    static World w;
    return w;
}

// Everything the request took came over one connection, opened before the timed loop.
void checkOneConnection(benchmark::State& state, std::size_t ports) {
    if (ports != 1) state.SkipWithError("the requests did not share one kept connection");
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_PlainLibcurl(benchmark::State& state) {
    World& w = world();
    if (!w.started) return state.SkipWithError("the emulator did not start");
    CURL* easy = curl_easy_init();
    std::string body;
    const std::string url = w.server.url(kPath);
    const std::string& ca = w.server.caPem();
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const auto once = [&] {
        body.clear();
        long status = 0;
        return curl_easy_perform(easy) == CURLE_OK &&
               curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
               body == kBody;
    };
    if (!once()) return state.SkipWithError("the first request failed");  // opens the connection
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError("a request failed or came back altered");
            break;
        }
    }
    curl_easy_cleanup(easy);
    checkOneConnection(state, w.ports().size());
}
BENCHMARK(BM_PlainLibcurl)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_SdkClient(benchmark::State& state) {
    World& w = world();
    if (!w.started) return state.SkipWithError("the emulator did not start");
    vplatform::HttpClientConfig config;
    config.caPem = w.server.caPem();
    vplatform::HttpClient client(config);
    const auto main = vplatform::MainQueue::shared();
    vplatform::HttpRequest request;
    request.url = w.server.url(kPath);
    const auto once = [&] {
        bool answered = false;
        bool good = false;
        client.send(request, main, [&](vplatform::HttpResult r) {
            good = r.ok() && r.response->status == 200 &&
                   std::string(r.response->body.begin(), r.response->body.end()) == kBody;
            answered = true;
        });
        main->runUntil([&] { return answered; }, std::chrono::seconds(10));
        return good;
    };
    if (!once()) return state.SkipWithError("the first request failed");
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError("a request failed or came back altered");
            break;
        }
    }
    checkOneConnection(state, w.ports().size());
}
BENCHMARK(BM_SdkClient)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

VBENCH_MAIN({"BM_SdkClient/process_time/real_time", "BM_PlainLibcurl/process_time/real_time", 1.5, true},
            {"BM_SdkClient/process_time/real_time", "BM_PlainLibcurl/process_time/real_time", 1.5})
