// `vendamo-cli sim <emulator> [--port N]`: serves one emulator on a loopback TCP port until the
// process is interrupted, so that another process reaches it through the TCP accessory backend.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/bluepad50/bluepad50_device.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/emulator_catalog.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/posmate/posmate_device.h"

// The words after "sim".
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

}  // namespace

int runSimCommand(int argc, char** argv) {
    registerDeviceEmulators();
    const std::vector<std::string> words(argv, argv + argc);
    std::string problem;
    const auto options = sim::parseSimArguments(words, &problem);
    if (!options) {
        std::fprintf(stderr, "sim: %s\nusage: vendamo-cli sim <emulator> [--port N]\nemulators:\n",
                     problem.c_str());
        for (const auto& entry : sim::EmulatorCatalog::shared().entries()) {
            std::fprintf(stderr, "  %-14s %s\n", entry.name.c_str(), entry.description.c_str());
        }
        return 2;
    }

    // Blocked before any thread starts, so that only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto entry = sim::EmulatorCatalog::shared().find(options->emulator);
    std::optional<vplatform::Error> error;
    auto server = sim::TcpDeviceServer::start(entry->make(), options->port, &error);
    if (!server) {
        std::fprintf(stderr, "sim: %s\n", error ? error->localizedDescription.c_str() : "cannot listen");
        return 1;
    }
    std::printf("sim %s listening on 127.0.0.1:%u\n", options->emulator.c_str(),
                static_cast<unsigned>(server->port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->stop();
    std::printf("sim %s stopped after %zu client(s)\n", options->emulator.c_str(), server->clientsServed());
    return 0;
}
