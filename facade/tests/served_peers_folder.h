#pragma once

// What a host app process needs from a test that serves its peers: a folder of its own, and the peers'
// folder as `vendamo-cli sim peers` writes it (ca.pem, public.pem, endpoints).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "sim/peers/served_peers.h"

namespace vendamo::testing {

// A fresh folder under the temporary folder (named after `tag`), removed with everything in it.
class TempFolder {
  public:
    explicit TempFolder(const char* tag) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Writes into `folder` what a host reads of the served peers: the authorities it trusts, the maker
// server's public key (its bundle) and one "name URL" line per peer.
inline void writePeersFolder(const sim::ServedPeers& peers, const std::filesystem::path& folder) {
    std::string endpoints;
    for (const auto& e : peers.endpoints()) endpoints += e.name + " " + e.url + "\n";
    std::ofstream(folder / "ca.pem") << peers.caBundle();
    std::ofstream(folder / "public.pem") << peers.makerPublicKey();
    std::ofstream(folder / "endpoints") << endpoints;
}

// The HTTPS peers served for the demo merchants, with their folder written for hosts: what a suite of
// host tests starts once.
struct PeersForHosts {
    explicit PeersForHosts(const char* tag) : folder(tag) {}

    // Nothing, and `problem` set, when the peers cannot start.
    static std::unique_ptr<PeersForHosts> start(const char* tag, std::string* problem) {
        auto served = std::make_unique<PeersForHosts>(tag);
        served->peers = sim::ServedPeers::start("peers", 0, problem);
        if (!served->peers) return nullptr;
        writePeersFolder(*served->peers, served->folder.path());
        return served;
    }

    TempFolder folder;
    std::unique_ptr<sim::ServedPeers> peers;
};

}  // namespace vendamo::testing
