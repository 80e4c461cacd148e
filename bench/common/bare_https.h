#pragma once

// The bare side of a round-trip comparison: the requests an emulator recorded while the SDK worked,
// sent again in order to the same emulator through a plain HTTPS client on the main queue, with no SDK
// code around them. What the SDK's work takes beyond this is its own.

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/runtime/main_queue.h"
#include "sim/https/https_server.h"

namespace vbench {

class BareHttps {
  public:
    // A client of its own that trusts the server's authority; its connections stay open between
    // replays, as an SDK client's do between its requests.
    explicit BareHttps(sim::HttpsServer& server) : BareHttps(server, clientTrusting(server)) {}
    // Through a client the SDK itself uses, so that both sides share its settings.
    BareHttps(sim::HttpsServer& server, std::shared_ptr<vplatform::HttpClient> client)
        : server_(server), client_(std::move(client)) {}

    // Every request, again, in order, each sent once the previous one was answered; true when each was
    // answered below 500. `seconds` gets the time the replay took. The server then forgets what it
    // recorded, the replay's own requests among them.
    bool replay(const std::vector<sim::RecordedRequest>& requests, double* seconds = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        const auto main = vplatform::MainQueue::shared();
        bool ok = true;
        for (const auto& recorded : requests) {
            bool answered = false;
            bool good = false;
            client_->send(bareCopy(recorded), main, [&](vplatform::HttpResult r) {
                good = r.ok() && r.response->status < 500;
                answered = true;
            });
            main->runUntil([&] { return answered; }, std::chrono::seconds(10));
            if (!answered || !good) {
                ok = false;
                break;
            }
        }
        if (seconds)
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        server_.clearRequests();
        return ok;
    }

    // The requests the server recorded since the last call, which forgets them.
    std::vector<sim::RecordedRequest> takeRecorded() {
        auto requests = server_.requests();
        server_.clearRequests();
        return requests;
    }

  private:
    static std::shared_ptr<vplatform::HttpClient> clientTrusting(sim::HttpsServer& server) {
        vplatform::HttpClientConfig config;
        config.caPem = server.caPem();
        return std::make_shared<vplatform::HttpClient>(config);
    }

    vplatform::HttpRequest bareCopy(const sim::RecordedRequest& recorded) const {
        vplatform::HttpRequest request;
        request.method = recorded.method;
        request.url = server_.baseUrl() + recorded.target;
        for (const auto& [name, value] : recorded.headers) {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The transport sets these itself.
            if (lower != "host" && lower != "content-length" && lower != "connection")
                request.setHeader(name, value);
        }
        request.body.assign(recorded.body.begin(), recorded.body.end());
        return request;
    }

    sim::HttpsServer& server_;
    std::shared_ptr<vplatform::HttpClient> client_;
};

}  // namespace vbench
