// The command-line face of the SDK: prints its version, or runs the demo against the loopback
// emulators so that a newcomer sees the whole path work without any outside service.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_client.h"
#include "platform/runtime/main_queue.h"
#include "sim/https/https_server.h"

int runSimCommand(int argc, char** argv);  // apps/sim_command.cpp

// The facade's start-up and record upload against the maker-server emulator (demo_facade.cpp).
int runFacadeDemo();
// A VureDudu sale through the Tillora library and the emulated pad and gateway (demo_vuredudu.cpp).
int runVureDuduDemo();

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vendamo-cli <command>\n  version   print the SDK's version\n"
                 "  demo      run the demo against the loopback emulators\n"
                 "  sim       serve an emulator on a loopback port: sim <emulator> [--port N]\n");
    return 2;
}

int version() {
    std::printf("vendamo-cli %s\n", VENDAMO_VERSION);
    return 0;
}

int demo() {
    sim::HttpsServer server;
    if (!server.start()) {
        std::fprintf(stderr, "demo: the HTTPS emulator could not start\n");
        return 1;
    }
    server.setHandler("GET", "/v2/gateways", [](const sim::RecordedRequest& r) {
        if (!r.header("X-Authorization")) return sim::Reply::json(401, R"({"error":"no token"})");
        return sim::Reply::json(200, R"({"gateway":"emulated","sandbox":true})");
    });
    std::printf("emulator listening on %s (TLS, certificate from a CA made at start)\n",
                server.baseUrl().c_str());

    vplatform::HttpClientConfig config;
    config.caPem = server.caPem();
    vplatform::HttpClient client(config);
    vplatform::HttpRequest request;
    request.url = server.url("/v2/gateways");
    request.setHeader("X-Authorization", "demo-merchant-token");
    request.setHeader("Accept", "application/json");
    std::printf("GET %s with an X-Authorization header\n", request.url.c_str());

    // Completed on the main queue, as the SDK's callers receive their results.
    const auto mainQueue = vplatform::MainQueue::shared();
    std::optional<vplatform::HttpResult> reply;
    client.send(request, mainQueue, [&](vplatform::HttpResult r) { reply = std::move(r); });
    if (!mainQueue->runUntil([&] { return reply.has_value(); }, std::chrono::seconds(30))) {
        std::printf("failed: no answer within 30 s\n");
        return 1;
    }
    const vplatform::HttpResult& result = *reply;
    if (!result.ok()) {
        std::printf("failed: %s\n", result.error->description().c_str());
        return 1;
    }
    const auto& response = *result.response;
    std::printf("reply: %ld %s, %zu bytes: %s\n", response.status,
                response.header("Content-Type").value_or("(no type)").c_str(), response.body.size(),
                response.text().c_str());
    for (const auto& seen : server.requests()) {
        std::printf("emulator saw: %s %s, X-Authorization %s\n", seen.method.c_str(), seen.path.c_str(),
                    seen.header("X-Authorization") ? "present" : "missing");
    }
    const bool ok = response.status == 200;
    std::printf("demo %s\n", ok ? "finished: one HTTPS round trip" : "failed");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "sim") return runSimCommand(argc - 2, argv + 2);
    if (argc != 2) return usage();
    const std::string_view command = argv[1];
    if (command == "version") return version();
    if (command == "demo") {
        int rc = demo();
        if (rc == 0) rc = runFacadeDemo();
        return rc != 0 ? rc : runVureDuduDemo();
    }
    return usage();
}
