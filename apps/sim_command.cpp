// `vendamo-cli sim <emulator> [--port N] [--dir DIR] [--card CARD]`: serves one emulator on loopback
// until the process is interrupted. A device emulator is served on a TCP port, for another process's
// TCP accessory backend; a Bluetooth LE reader through a stand-in for the Linux Bluetooth service on a
// private D-Bus bus, for another process's BlueZ radio backend; an HTTPS peer (the maker server, a
// gateway, terminal management, or all of them as "peers") with the files a host app needs to trust
// and reach it. Each says what a host gives to reach it.
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli_options.h"
#include "apps/peer_settings.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "platform/ble/bluez_radio.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/bluez/bluez_stand_in.h"
#include "sim/bluez/private_bus.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/emulator_catalog.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa/oropad_old_reader.h"
#include "sim/kespa/r620_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/peers/served_peers.h"
#include "sim/posmate/posmate_device.h"

namespace {

using vplatform::accessory::EmulatedAccessoryDevice;

// The devices the facade's drivers take, served as the demo runs them: the PIN pads and the Castles
// reader on TCP, the R620 on Bluetooth LE. Each carries a Visa chip card that its cardholder presents
// when the device asks for one, unless --card none.
struct PaymentDevice {
    const char* name;     // as `sim` takes it
    const char* gateway;  // the facade's gateway that drives it
    // What the app passes to Vendamo::connectDeviceConfigerror; empty: the accessory's name.
    const char* connectName;
    bool cardOptional;  // whether --card none is served (the PosMate emulator always reads its card)
    // The card `make` gives the device, as the card summary of a sale on it shows its number.
    const char* card;
    // Made with the cardholder's card, or with none.
    std::function<std::shared_ptr<EmulatedAccessoryDevice>(bool withCard)> make;
};

const std::vector<PaymentDevice>& paymentDevices() {
    static const std::vector<PaymentDevice> devices = {
        {"orvik", "vuredudu", "", true, "a Visa chip card, 476173******0010",
         [](bool withCard) {
             auto pad = std::make_shared<sim::OrvikDevice>();
             // As the demo's pad: the software of a test-mode PIN pad, which test mode requires.
             sim::OrvikDevice::PinPadProfile profile;
             profile.software = {{"M000-MPI", "1-45"}};
             pad->usePinPadProfile(profile);
             if (withCard) pad->presentChipCardWhenPrompted();
             return pad;
         }},
        {"bluepad50", "vuredudu", "", true, "a Visa chip card, 476173******0010",
         [](bool withCard) {
             auto pad = std::make_shared<sim::Bluepad50Device>();
             if (withCard) pad->presentChipCardWhenAsked();
             return pad;
         }},
        {"posmate", "vuredudu", "", false, "a Visa chip card, 476173******0010",
         [](bool) {
             auto pad = std::make_shared<sim::PosMateDevice>();
             pad->setCard(sim::PosMateDevice::visaChipCard());
             return pad;
         }},
        {"castles", "pavora", "MP200", true, "a Visa chip card, 476173******0010",
         [](bool withCard) {
             auto reader = std::make_shared<sim::CastlesReader>();
             // The card is read at the start command, for the amount the reader was started with.
             reader->setReadsStartAmount(true);
             reader->setWaitForCard(!withCard);
             return reader;
         }},
    };
    return devices;
}

const PaymentDevice* paymentDevice(const std::string& name) {
    const auto& all = paymentDevices();
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const PaymentDevice& d) { return name == d.name; });
    return it != all.end() ? &*it : nullptr;
}

// A Bluetooth LE reader made to be served: its radio, and the owner of it and of what answers on it.
struct ServedBleReader {
    std::shared_ptr<void> owner;
    sim::KespaBleReader* radio = nullptr;
};

// The old-firmware OroPad on its radio, powered off as it goes.
struct OroPadOnRadio {
    std::shared_ptr<sim::KespaBleReader> radio;
    std::shared_ptr<sim::OroPadOldReader> reader;
    ~OroPadOnRadio() { radio->powerOff(); }
};

// The Bluetooth LE readers served through the stand-in, for the Draviton gateway, which takes each for
// an R620 by its advertised name.
struct BleReader {
    const char* name;         // as `sim` takes it
    const char* description;  // in the usage text
    const char* card;         // what the cardholder does with the card --card visa gives
    std::function<ServedBleReader(bool withCard)> make;
};

const std::vector<BleReader>& bleReaders() {
    static const std::vector<BleReader> readers = {
        {"r620", "the R620 reader of the Draviton gateway",
         "a Visa chip card, 476173******0119, presented when the reader asks for one",
         [](bool withCard) {
             auto reader = std::make_shared<sim::R620Reader>(withCard);
             return ServedBleReader{reader, &reader->radio()};
         }},
        {"oropad", "an OroPad reader with old firmware, which the Draviton gateway takes for an R620",
         "a Visa card with no chip, 476173******0119, swiped when the reader asks for one",
         [](bool withCard) {
             auto served = std::make_shared<OroPadOnRadio>();
             served->radio = std::make_shared<sim::KespaBleReader>("RDR10358-LE");
             served->radio->setRssi(-60);
             served->radio->powerOn();
             served->reader = sim::OroPadOldReader::attach(served->radio);
             served->reader->setDeviceInfo(sim::OroPadOldReader::typicalDeviceInfo());
             served->reader->setEmvScript({});
             // Enciphered under the track key the reader shares with the host, the host's default.
             if (withCard)
                 served->reader->swipeCardWhenAsked(
                     sim::OroPadOldReader::swipePacket({}, draviton::KespaChannelSettings{}.trackDataKeyHex));
             return ServedBleReader{served, served->radio.get()};
         }},
    };
    return readers;
}

const BleReader* bleReader(const std::string& name) {
    const auto& all = bleReaders();
    const auto it = std::find_if(all.begin(), all.end(), [&](const BleReader& r) { return name == r.name; });
    return it != all.end() ? &*it : nullptr;
}

// The names of the devices --card is for.
std::string cardDeviceNames() {
    std::string names;
    for (const auto& d : paymentDevices()) names += (names.empty() ? "" : ", ") + std::string(d.name);
    for (const auto& r : bleReaders()) names += ", " + std::string(r.name);
    return names;
}

// The byte-stream device emulators of the readers and PIN pads, beside the built-in ones.
void registerDeviceEmulators() {
    sim::addKespaEmulatorsToCatalog();
    sim::addCastlesEmulatorToCatalog();
    sim::addBluepad50EmulatorToCatalog();
    sim::addPosMateEmulatorToCatalog();
    sim::EmulatorCatalog::shared().add({"orvik", "Orvik PIN pad speaking MPI frames, as the VureDudu demo's",
                                        [] { return paymentDevices().front().make(false); }});
}

std::string simUsage() {
    std::string text =
        "usage: vendamo-cli sim <emulator> [--port N] [--dir DIR] [--card CARD]\n"
        "\n"
        "Serves one emulator on 127.0.0.1 until interrupted (Ctrl-C), and prints what a host gives to\n"
        "reach it.\n"
        "  --port N    the port to listen on (a free one by default; not for \"peers\" nor the Bluetooth\n"
        "              LE readers)\n"
        "  --dir DIR   HTTPS peers only: where their files go (a new folder under the temporary folder by\n"
        "              default): ca.pem, the authorities a host trusts; public.pem, the maker server's\n"
        "              public key (the app's bundle resource); endpoints, one \"name URL\" a line\n"
        "  --card CARD the devices of the gateways (" +
        cardDeviceNames() +
        "):\n"
        "              \"visa\", a Visa card the cardholder presents when the device asks for one (the\n"
        "              default; a chip card, but for the oropad, whose card is swiped), or \"none\" (not\n"
        "              the posmate, which always reads its card)\n"
        "\n"
        "devices, on TCP for the accessory link's TCP backend:\n";
    char line[256];
    for (const auto& entry : sim::EmulatorCatalog::shared().entries()) {
        std::snprintf(line, sizeof line, "  %-16s %s\n", entry.name.c_str(), entry.description.c_str());
        text += line;
    }
    text +=
        "Bluetooth LE readers, through a stand-in for the Linux Bluetooth service (BlueZ) on a private\n"
        "D-Bus bus, for the \"bluez\" radio backend:\n";
    for (const auto& reader : bleReaders()) {
        std::snprintf(line, sizeof line, "  %-16s %s\n", reader.name, reader.description);
        text += line;
    }
    text +=
        "HTTPS peers, set up for the demo merchants; each prints the C++ statements that point a host's\n"
        "settings at it:\n";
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

std::string literal(const std::string& text) { return vendamo::cli::cppLiteral(text); }

// The line of code that attaches the served device, ready to paste.
std::string attachLine(const vplatform::accessory::AccessoryInfo& info, std::uint16_t port) {
    std::string protocols;
    for (const auto& p : info.protocolStrings) protocols += (protocols.empty() ? "" : ", ") + literal(p);
    return "vplatform::accessory::connectTcpAccessory({.name = " + literal(info.name) +
           ", .manufacturer = " + literal(info.manufacturer) +
           ", .modelNumber = " + literal(info.modelNumber) +
           ", .serialNumber = " + literal(info.serialNumber) +
           ", .firmwareRevision = " + literal(info.firmwareRevision) +
           ", .hardwareRevision = " + literal(info.hardwareRevision) + ", .protocolStrings = {" + protocols +
           "}}, \"127.0.0.1\", " + std::to_string(port) + ", &error);";
}

int serveDevice(const std::string& name, std::uint16_t port, bool withCard) {
    sigset_t stopSignals = blockStopSignals();
    const PaymentDevice* payment = paymentDevice(name);
    const auto device = payment ? payment->make(withCard) : sim::EmulatorCatalog::shared().find(name)->make();
    std::optional<vplatform::Error> error;
    auto server = sim::TcpDeviceServer::start(device, port, &error);
    if (!server) {
        std::fprintf(stderr, "vendamo-cli sim: %s\n",
                     error ? error->localizedDescription.c_str() : "cannot listen");
        return 1;
    }
    const auto& info = device->accessoryInfo();
    std::printf("sim %s listening on 127.0.0.1:%u\n", name.c_str(), static_cast<unsigned>(server->port()));
    std::printf("attach it with: %s\n", attachLine(info, server->port()).c_str());
    if (payment) {
        const std::string connectName = *payment->connectName ? payment->connectName : info.name;
        std::printf("then, under the %s gateway: vendamo->connectDeviceConfigerror(%s, &error);\n",
                    payment->gateway, literal(connectName).c_str());
        if (withCard)
            std::printf("card: %s, presented when the device asks for one\n", payment->card);
        else
            std::printf("card: none\n");
    }
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->stop();
    std::printf("sim %s stopped after %zu client(s)\n", name.c_str(), server->clientsServed());
    return 0;
}

int serveBleReader(const BleReader& served, bool withCard) {
    const std::string name = served.name;
    sigset_t stopSignals = blockStopSignals();
    sim::PrivateBus bus;
    std::string why;
    if (!bus.start(&why)) {
        std::fprintf(stderr, "vendamo-cli sim: no D-Bus bus for the Bluetooth service: %s\n", why.c_str());
        return 1;
    }
    sim::BluezStandIn service(vplatform::ble::SimulatedRadio::shared(),
                              sim::BluezStandInOptions{bus.address()});
    if (!service.start(&why)) {
        std::fprintf(stderr, "vendamo-cli sim: the Bluetooth service stand-in did not start: %s\n",
                     why.c_str());
        return 1;
    }
    // The emulated reader answers from the main queue.
    vplatform::MainQueue::shared()->startOnOwnThread();
    {
        const ServedBleReader made = served.make(withCard);
        sim::KespaBleReader& radio = *made.radio;
        // Advertising as a reader does while no host holds it, so a scan finds it whenever it starts.
        radio.setAdvertisingInterval(std::chrono::milliseconds(200));
        const vplatform::ble::BluezSettings defaults;
        std::printf("sim %s on the Bluetooth service stand-in at %s\n", name.c_str(), bus.address().c_str());
        std::printf("reader %s at %s\n", radio.name().value_or("").c_str(),
                    service.addressOf(radio.identifier()).c_str());
        std::printf(
            "attach it with: vplatform::ble::setBluezSettings({.busAddress = %s, .serviceName = %s});"
            " vplatform::ble::setRadioBackendName(\"bluez\");\n",
            literal(bus.address()).c_str(), literal(defaults.serviceName).c_str());
        std::printf(
            "then, under the draviton gateway: vendamo->connectDeviceConfigerror(\"R620\", &error);\n");
        std::printf("card: %s\n", withCard ? served.card : "none");
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
    }
    vplatform::MainQueue::shared()->stop();
    service.stop();
    bus.stop();
    std::printf("sim %s stopped\n", name.c_str());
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
    // The folder is the user's text: shown escaped, so that no control character in it reaches the terminal.
    std::printf("trust the authorities in %s\n", vendamo::cli::escaped((folder / "ca.pem").string()).c_str());
    if (!served->makerPublicKey().empty())
        std::printf("the maker server's public key (the app's public.pem): %s\n",
                    vendamo::cli::escaped((folder / "public.pem").string()).c_str());
    // Absolute, so that the lines hold wherever the host runs.
    const std::filesystem::path at = std::filesystem::absolute(folder).lexically_normal();
    for (const auto& e : served->endpoints()) {
        const auto settings =
            vendamo::cli::peerSettings(e.name, e.url, (at / "ca.pem").string(), at.string());
        std::printf("settings for %s (C++, before Vendamo::initwithDelegate):\n", e.name.c_str());
        for (const auto& line : settings.statements) std::printf("    %s\n", line.c_str());
    }
    if (name == "peers") {
        std::printf("try: vendamo-cli sale --gateway pavora --device castles --amount 1250 --peers %s\n",
                    vendamo::cli::escaped(folder.string()).c_str());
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
    const auto options =
        vendamo::cli::parseWords(words, {{"help", false}, {"port"}, {"dir"}, {"card"}}, &problem);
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
    bool withCard = true;
    if (const auto card = options->value("card")) {
        if (*card != "visa" && *card != "none")
            return simProblem("--card takes visa or none, not \"" + vendamo::cli::escaped(*card) + "\"");
        const PaymentDevice* payment = paymentDevice(name);
        if (!payment && !bleReader(name))
            return simProblem("--card is for the gateways' devices: " + cardDeviceNames());
        withCard = *card == "visa";
        if (!withCard && payment && !payment->cardOptional)
            return simProblem("the " + name + " emulator always reads its card: --card none is not served");
    }
    if (name == "peers" && port != 0) return simProblem("\"peers\" are several servers: --port is for one");
    if (sim::isServedPeer(name)) return servePeers(name, port, options->value("dir"));
    if (options->has("dir")) return simProblem("--dir is for the HTTPS peers");
    if (const BleReader* reader = bleReader(name)) {
        if (port != 0) return simProblem("--port is for the TCP devices and the HTTPS peers");
        return serveBleReader(*reader, withCard);
    }
    if (!sim::EmulatorCatalog::shared().find(name))
        return simProblem("no emulator named \"" + vendamo::cli::escaped(name) + "\"");
    return serveDevice(name, port, withCard);
}
