// `vendamo-cli sim <emulator> [--port N] [--dir DIR]`: serves one emulator on loopback until the
// process is interrupted. A device emulator is served on a TCP port, for another process's TCP
// accessory backend; an HTTPS peer (the maker server, a gateway, terminal management, or all of them
// as "peers") with the files a host app needs to trust and reach it.
#include <pthread.h>
#include <stdlib.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli_options.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/emulator_catalog.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/peers/served_peers.h"
#include "sim/posmate/posmate_device.h"

namespace {

// The byte-stream device emulators of the readers and PIN pads, beside the built-in ones.
void registerDeviceEmulators() {
    sim::addKespaEmulatorsToCatalog();
    sim::addCastlesEmulatorToCatalog();
    sim::addBluepad50EmulatorToCatalog();
    sim::addPosMateEmulatorToCatalog();
    sim::EmulatorCatalog::shared().add({"orvik", "an Orvik device speaking MPI frames",
                                        [] { return std::make_shared<sim::OrvikDevice>(); }});
}

std::string simUsage() {
    std::string text =
        "usage: vendamo-cli sim <emulator> [--port N] [--dir DIR]\n"
        "\n"
        "Serves one emulator on 127.0.0.1 until interrupted (Ctrl-C).\n"
        "  --port N    the port to listen on (a free one by default; not for \"peers\")\n"
        "  --dir DIR   HTTPS peers only: where their files go (a new folder under the temporary folder by\n"
        "              default): ca.pem, the authorities a host trusts; public.pem, the maker server's\n"
        "              public key (the app's bundle resource); endpoints, one \"name URL\" a line\n"
        "\n"
        "devices, on TCP for the accessory link's TCP backend:\n";
    char line[256];
    for (const auto& entry : sim::EmulatorCatalog::shared().entries()) {
        std::snprintf(line, sizeof line, "  %-16s %s\n", entry.name.c_str(), entry.description.c_str());
        text += line;
    }
    text += "HTTPS peers, set up for the demo merchants:\n";
    for (const auto& peer : sim::servedPeerCatalog()) {
        std::snprintf(line, sizeof line, "  %-16s %s\n", peer.name.c_str(), peer.description.c_str());
        text += line;
    }
    text += "merchant tokens the served maker knows:";
    for (const auto& merchant : sim::demoMerchants())
        text += " " + merchant.token + " (" + merchant.gateway + ")";
    return text + "\n";
}

int simProblem(const std::string& problem) {
    std::fprintf(stderr, "vendamo-cli sim: %s\n%s", problem.c_str(), simUsage().c_str());
    return 2;
}

// Blocked before any thread starts, so that only the wait below takes them.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

int serveDevice(const std::string& name, std::uint16_t port) {
    sigset_t stopSignals = blockStopSignals();
    const auto entry = sim::EmulatorCatalog::shared().find(name);
    std::optional<vplatform::Error> error;
    auto server = sim::TcpDeviceServer::start(entry->make(), port, &error);
    if (!server) {
        std::fprintf(stderr, "vendamo-cli sim: %s\n",
                     error ? error->localizedDescription.c_str() : "cannot listen");
        return 1;
    }
    std::printf("sim %s listening on 127.0.0.1:%u\n", name.c_str(), static_cast<unsigned>(server->port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->stop();
    std::printf("sim %s stopped after %zu client(s)\n", name.c_str(), server->clientsServed());
    return 0;
}

bool writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int servePeers(const std::string& name, std::uint16_t port, const std::optional<std::string>& dir) {
    std::filesystem::path folder;
    if (dir) {
        folder = *dir;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "vendamo-peers-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return simProblem("cannot make a folder for the peers' files");
        folder = pattern;
    }
    sigset_t stopSignals = blockStopSignals();
    std::string problem;
    const auto served = sim::ServedPeers::start(name, port, &problem);
    if (!served) {
        std::fprintf(stderr, "vendamo-cli sim: %s\n", problem.c_str());
        return 1;
    }
    std::string endpoints;
    for (const auto& e : served->endpoints()) endpoints += e.name + " " + e.url + "\n";
    const bool written =
        writeFile(folder / "ca.pem", served->caBundle()) && writeFile(folder / "endpoints", endpoints) &&
        (served->makerPublicKey().empty() || writeFile(folder / "public.pem", served->makerPublicKey()));
    if (!written) {
        std::fprintf(stderr, "vendamo-cli sim: cannot write the peers' files in \"%s\"\n",
                     vendamo::cli::escaped(folder.string()).c_str());
        return 1;
    }
    for (const auto& e : served->endpoints())
        std::printf("sim %s listening on %s\n", e.name.c_str(), e.url.c_str());
    std::printf("trust the authorities in %s\n", (folder / "ca.pem").c_str());
    if (!served->makerPublicKey().empty())
        std::printf("the maker server's public key (the app's public.pem): %s\n",
                    (folder / "public.pem").c_str());
    if (name == "peers") {
        std::printf("try: vendamo-cli sale --gateway pavora --device castles --amount 1250 --peers %s\n",
                    folder.c_str());
    }
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::printf("sim %s stopped\n", name.c_str());
    return 0;
}

}  // namespace

int runSimCommand(const std::vector<std::string>& words) {
    registerDeviceEmulators();
    std::string problem;
    const auto options = vendamo::cli::parseWords(words, {{"help", false}, {"port"}, {"dir"}}, &problem);
    if (!options) return simProblem(problem);
    if (options->has("help")) {
        std::fputs(simUsage().c_str(), stdout);
        return 0;
    }
    if (options->words.empty()) return simProblem("which emulator?");
    if (options->words.size() > 1) return simProblem("one emulator at a time");
    const std::string& name = options->words.front();
    std::uint16_t port = 0;
    if (const auto text = options->value("port")) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc() || end != text->data() + text->size() || value > 65535)
            return simProblem("--port takes 0 to 65535, not \"" + vendamo::cli::escaped(*text) + "\"");
        port = static_cast<std::uint16_t>(value);
    }
    if (name == "peers" && port != 0) return simProblem("\"peers\" are several servers: --port is for one");
    if (sim::isServedPeer(name)) return servePeers(name, port, options->value("dir"));
    if (options->has("dir")) return simProblem("--dir is for the HTTPS peers");
    if (!sim::EmulatorCatalog::shared().find(name))
        return simProblem("no emulator named \"" + vendamo::cli::escaped(name) + "\"");
    return serveDevice(name, port);
}
