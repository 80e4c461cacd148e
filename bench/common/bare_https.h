#pragma once

// The bare side of a round-trip comparison: the requests an emulator recorded while the SDK worked,
// sent again in order to the same emulator through plain libcurl on the calling thread, with no SDK
// code around them (its HTTP client and main queue included). What the SDK's work takes beyond this is
// its own.

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/https/https_server.h"

namespace vbench {

class BareHttps {
  public:
    // One libcurl handle that trusts the server's authority, with certificate and host checks on; its
    // connection stays open between requests and replays, as an SDK client's does.
    explicit BareHttps(sim::HttpsServer& server)
        : server_(server), ca_(server.caPem()), easy_(curl_easy_init()) {}

    // Every request, again, in order, each sent once the previous one was answered; true when each was
    // answered below 500. `seconds` gets the time the replay took. The server then forgets what it
    // recorded, the replay's own requests among them.
    bool replay(const std::vector<sim::RecordedRequest>& requests, double* seconds = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = easy_ != nullptr;
        for (const auto& recorded : requests) {
            if (!ok || !send(recorded)) {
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
    struct EasyFree {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    struct ListFree {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };

    static std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

    static bool append(std::unique_ptr<curl_slist, ListFree>& list, const std::string& line) {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (!head) return false;
        static_cast<void>(list.release());
        list.reset(head);
        return true;
    }

    bool send(const sim::RecordedRequest& recorded) {
        CURL* easy = easy_.get();
        // A reset keeps the handle's open connection.
        curl_easy_reset(easy);
        const std::string url = server_.baseUrl() + recorded.target;
        curl_blob blob{const_cast<char*>(ca_.data()), ca_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        if (recorded.method == "GET" && recorded.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(recorded.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, recorded.body.data());
            if (recorded.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, recorded.method.c_str());
        }
        std::unique_ptr<curl_slist, ListFree> headers;
        for (const auto& [name, value] : recorded.headers) {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // libcurl writes these itself.
            if (lower == "host" || lower == "content-length" || lower == "connection") continue;
            if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) return false;
        }
        // As the SDK's client sends them: no 100-continue round trip.
        if (!append(headers, "Expect:")) return false;
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        long status = 0;
        return curl_easy_perform(easy) == CURLE_OK &&
               curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 &&
               status < 500;
    }

    sim::HttpsServer& server_;
    const std::string ca_;
    std::unique_ptr<CURL, EasyFree> easy_;
};

}  // namespace vbench
