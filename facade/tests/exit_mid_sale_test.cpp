#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/pavora_gateway_client.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_server_settings.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_reader_state_manager.h"
#include "facade/driver_factory.h"
#include "facade/log_file_settings.h"
#include "facade/logfile_controller.h"
#include "facade/maker_server_settings.h"
#include "facade/tests/host_process_support.h"
#include "facade/tests/served_device.h"
#include "facade/tests/served_peers_folder.h"
#include "facade/vendamo.h"
#include "facade/vuredudu_driver_settings.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "kespa/controller/engine/kespa_controller_settings.h"
#include "platform/ble/simulated_radio.h"
#include "platform/net/http_cookie_store.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/bluez/bluez_stand_in.h"
#include "sim/bluez/private_bus.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/alsa_file_jack.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/r620_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/peers/served_peers.h"
#include "sim/posmate/posmate_device.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/vureduduxml/cex_code_tables.h"
#include "tillora/vureduduxml/cex_response.h"
#include "tillora/vureduduxml/vure_dudu_gateway_client.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::HostExit;
using testing::HostProcess;

// How the host reaches its payment device.
enum class Attach {
    Tcp,             // a PIN pad or reader served on a loopback port here: the TCP accessory link
    Bluez,           // the R620 behind the Bluetooth service stand-in here, on a bus of this test's
    SimulatedRadio,  // the R620 on the simulated radio inside the host
    Jack,            // the reader in the host's headset jack, an ALSA device of files the test made
};

// Which of a link's hosts have a file-backed ALSA device behind their headset jack.
enum class AlsaJack { None, Every, EveryOther };

// A gateway with one way to its device.
struct Link {
    const char* name;
    const char* gateway;
    const char* device;
    Attach attach;
    // The sale's own steps the host also returns from main at: its --exit-at, and the case's name.
    std::vector<std::pair<const char*, const char*>> steps;
    AlsaJack alsaJack = AlsaJack::None;
};

// One link, and the moment its host returns from main at (the host's --exit-at).
struct ExitCase {
    const Link* link;
    std::string exitAt;
    std::string name;
    // The device presents its card as it asks for one, so that the card's data is at work in the first
    // moments after the sale call; at the card prompt, it has none.
    bool withCard = true;
    // The Bluetooth service hangs as the host returns from main: it answers nothing more.
    bool serviceStalls = false;
};

std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.name; }

using testing::TempFolder;

// The device as `vendamo-cli sim` serves it: with a card that comes as the device asks for one, or with
// none (the sale waits at the card prompt). The PosMate emulator always reads its card.
std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> servedDevice(const std::string& name,
                                                                            bool withCard) {
    if (name == "castles") {
        auto reader = std::make_shared<sim::CastlesReader>();
        reader->setReadsStartAmount(true);
        reader->setWaitForCard(!withCard);
        return reader;
    }
    if (name == "orvik") {
        auto pad = std::make_shared<sim::OrvikDevice>();
        sim::OrvikDevice::PinPadProfile profile;
        profile.software = {{"M000-MPI", "1-45"}};  // a test-mode PIN pad's, as test mode requires
        pad->usePinPadProfile(profile);
        if (withCard) pad->presentChipCardWhenPrompted();
        return pad;
    }
    if (name == "bluepad50") {
        auto pad = std::make_shared<sim::Bluepad50Device>();
        if (withCard) pad->presentChipCardWhenAsked();
        return pad;
    }
    auto pad = std::make_shared<sim::PosMateDevice>();
    pad->setCard(sim::PosMateDevice::chipCard());
    return pad;
}

// A host app that returns from main at any moment of a sale (as it starts, once its device is connected,
// while the device waits for the card, and in the first milliseconds after the sale call, while the
// gateway's and device's threads start their work) ends as any program should: status 0, no signal,
// nothing a sanitizer or the C library reports, whatever threads the sale's gateway and device link
// left running. A fault of exit shows in some runs only, so each case runs its host many times.
class HostExitMidSale : public ::testing::TestWithParam<ExitCase> {
  protected:
    static void SetUpTestSuite() {
        std::string problem;
        served_ = testing::PeersForHosts::start("exit-peers", &problem).release();
        ASSERT_NE(served_, nullptr) << problem;
    }
    static void TearDownTestSuite() {
        delete served_;
        served_ = nullptr;
    }

    std::vector<std::string> hostArgs(const ExitCase& c, const std::filesystem::path& appDir) const {
        return {"--gateway", c.link->gateway,
                "--app-dir", appDir.string(),
                "--peers",   served_->folder.path().string(),
                "--token",   sim::demoMerchant(c.link->gateway).token,
                "--device",  c.link->device,
                "--amount",  "1250",
                "--do",      "sale",
                "--exit-at", c.exitAt};
    }

    static testing::PeersForHosts* served_;
};

testing::PeersForHosts* HostExitMidSale::served_ = nullptr;

// What library threads read as they work (the gateways' and servers' settings, the readers' settings,
// the log's state, the app's folders, the tables a sale reads) is still whole after every static of the
// program is destroyed: a thread at work as the app exits reads it then. The check runs from an exit handler
// registered before any static of the program was made, so after all of them are gone.
std::atomic<bool> gSettingsExitCheckArmed{false};
constexpr char kLongSetting[] = "https://a-host-name-long-enough-to-live-on-the-heap.example/path";
struct LoggerDelegate final : draviton::DVTLoggerDelegate {};
LoggerDelegate* gLoggerDelegate = nullptr;
std::shared_ptr<LoggerDelegate>* gLoggerDelegateOwner = nullptr;  // never destroyed
char gDocuments[256] = {};  // the app's documents folder, as text that exit leaves alone

// Tables library threads read as a sale goes on, read as they read them: a card's scheme from its
// number, a gateway error's code, a PIN pad's prompt, a gateway answer's fields.
std::int32_t masterCardScheme() {
    const auto scheme = CCCardSchemeID::cardSchemeIdForIin(std::string("510000"));
    return scheme ? scheme->cardSchemeID() : -1;
}
long gatewayErrorCode() {
    const auto& codes = VureDuduXml::errorCodeMappings();
    const auto it = codes.find(CEXErrorCodeCode8005);
    return it == codes.end() ? -1 : it->second;
}
std::string insertCardPrompt() {
    const auto& prompts = PinPadPrompts::hardCodedPrompts();
    const auto it = prompts.find(TLRPromptPleaseInsertCard);
    return it == prompts.end() || it->second.size() < 2 ? "" : it->second[1];
}
std::string authCodeOfAnAnswer() {
    CEXResponse answer;
    if (!answer.parseResponseXmlError("<Response><Result><AuthCode>A1B2</AuthCode></Result></Response>",
                                      nullptr))
        return "";
    return answer.authCode().value_or("");
}

// Process-wide instances library threads reach, held here only weakly: one that exit destroyed is gone.
using WeakInstances = std::vector<std::pair<const char*, std::weak_ptr<const void>>>;
WeakInstances* gInstances = nullptr;  // never destroyed

WeakInstances madeInstances() {
    // The facade as a start-up with no configuration leaves it (no token: nothing is asked of a peer).
    const auto facade = Vendamo::initwithDelegate("", nullptr);
    return {
        {"facade", facade ? facade->initwithAndDelegate(std::nullopt, nullptr) : nullptr},
        {"reader channel controller", draviton::CH3_GenericChannelController::sharedController()},
        {"reader state manager", draviton::DVTReaderStateManager::shared()},
        {"reader communicator", draviton::DVTCardReaderCommunicator::sharedManager()},
        {"Draviton driver", DriverFactory::create("Dravitonv4")},
        {"Pavora network class", CorvantaUeNetworkClass::sharedManager()},
        {"middleware settings", CorvantaMiddlewareSettings::getInstance()},
        {"cookie store", vplatform::HttpCookieStore::shared()},
    };
}

void checkSettingsAfterEveryStatic() {
    if (!gSettingsExitCheckArmed) return;
    const std::string text = kLongSetting;
    const std::pair<const char*, bool> checks[] = {
        {"VureDudu gateway", VureDuduGatewaySettings::current().liveTestEndpoint == text},
        {"VureDudu gateway client", vureDuduGatewayClient() != nullptr},
        {"Pavora gateway", PavoraGatewaySettings::current().productionHost1 == text},
        {"Pavora gateway client", pavoraGatewayClient() != nullptr},
        {"terminal management", TerminalManagementSettings::current().liveTmsUrl == text},
        {"maker server", MakerServerSettings::current().baseUrl == text},
        {"VureDudu driver", VureDuduDriverSettings::current().applicationIdentifier == text},
        {"Draviton server", draviton::DVTServerSettings::current().baseUrlV2Production == text},
        {"Draviton V1 address", draviton::kBaseUrlV1Production() == text},
        {"Draviton logger", draviton::DVTLogger::sharedLogger().delegate().lock().get() == gLoggerDelegate},
        {"reader channel", draviton::kespaChannelSettings().trackDataKeyHex == text},
        {"reader controller", draviton::kespaControllerSettings().sessionMaskHex == text},
        {"classic Bluetooth link",
         draviton::ch3Bt2LinkSettings().readerProtocolMarkers == std::vector<std::string>{text}},
        {"log files", LogFileSettings::current().maxFiles == 77},
        {"app folders", vplatform::Paths::roots().documents == gDocuments},
        {"card schemes", masterCardScheme() == 2},
        {"gateway error codes", gatewayErrorCode() == 5053},
        {"PIN-pad prompts", insertCardPrompt() == "Please Insert Card"},
        {"gateway answers", authCodeOfAnAnswer() == "A1B2"},
    };
    LogfileController::putlog("a line written as the process exits");
    bool intact = true;
    for (const auto& [what, instance] : *gInstances) {
        if (instance.expired()) {
            std::fprintf(stderr, "destroyed at exit: %s\n", what);
            intact = false;
        }
    }
    for (const auto& [what, whole] : checks) {
        if (!whole) {
            std::fprintf(stderr, "not whole at exit: %s\n", what);
            intact = false;
        }
    }
    std::_Exit(intact ? 0 : 1);
}

// One field of the settings of a service (`current()`, `set()`) changed.
template <typename Settings>
void setSetting(std::string Settings::*field, const std::string& value) {
    Settings settings = Settings::current();
    settings.*field = value;
    Settings::set(std::move(settings));
}

// Before the program's own static constructors, which register their destructors.
__attribute__((constructor(101))) void registerSettingsExitCheck() {
    std::atexit(&checkSettingsAfterEveryStatic);
}

TEST(SettingsAtExit, OutliveEveryStaticOfTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The app's documents folder: made by this process, named to the one that exits (it runs this
    // test again up to the exit, with the name in its environment).
    constexpr const char* kDocumentsVariable = "VENDAMO_TEST_SETTINGS_AT_EXIT_DOCUMENTS";
    std::optional<TempFolder> made;
    if (!std::getenv(kDocumentsVariable)) {
        made.emplace("settings-at-exit-a-name-on-the-heap");
        ASSERT_FALSE(made->path().empty());
        ::setenv(kDocumentsVariable, made->path().c_str(), 1);
    }
    EXPECT_EXIT(
        {
            const std::string text = kLongSetting;
            setSetting(&VureDuduGatewaySettings::liveTestEndpoint, text);
            vureDuduGatewayClient();
            setSetting(&PavoraGatewaySettings::productionHost1, text);
            pavoraGatewayClient();
            setSetting(&TerminalManagementSettings::liveTmsUrl, text);
            setSetting(&MakerServerSettings::baseUrl, text);
            setSetting(&VureDuduDriverSettings::applicationIdentifier, text);
            setSetting(&draviton::DVTServerSettings::baseUrlV2Production, text);
            draviton::setBaseUrlV1Production(text);
            auto delegate = std::make_shared<LoggerDelegate>();
            gLoggerDelegate = delegate.get();
            draviton::DVTLogger::sharedLogger().setDelegate(delegate);
            gLoggerDelegateOwner = new std::shared_ptr<LoggerDelegate>(delegate);
            auto channel = draviton::kespaChannelSettings();
            channel.trackDataKeyHex = text;
            draviton::setKespaChannelSettings(channel);
            auto controller = draviton::kespaControllerSettings();
            controller.sessionMaskHex = text;
            draviton::setKespaControllerSettings(controller);
            draviton::setCh3Bt2LinkSettings(draviton::CH3_BT2_LinkSettings{{text}});
            LogFileSettings files;
            files.maxFiles = 77;
            LogFileSettings::set(files);
            const std::filesystem::path documents = std::getenv(kDocumentsVariable);
            std::snprintf(gDocuments, sizeof gDocuments, "%s", documents.c_str());
            vplatform::PathRoots roots;
            roots.documents = documents;
            vplatform::Paths::setRoots(roots);
            LogfileController::putlog("a line written before the exit");
            // The tables and instances are made before the exit, as a sale makes them.
            gInstances = new WeakInstances(madeInstances());
            masterCardScheme();
            gatewayErrorCode();
            insertCardPrompt();
            authCodeOfAnAnswer();
            gSettingsExitCheckArmed = true;
            std::exit(2);  // the check ends the process with its own status
        },
        ::testing::ExitedWithCode(0), "");
    if (made) ::unsetenv(kDocumentsVariable);
}

// The harness's own bounds. A process still running at its limit is killed, and its report says where its
// threads stood; a peer's talk to a process as it ends is paced, and ends at a deadline whether or not
// the process did.
TEST(HostProcessBounds, AProcessStillRunningAtItsLimitIsKilledWithWhereItsThreadsStood) {
    auto host = HostProcess::spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(host);
    const HostExit end = host->waitForExit(200ms);
    EXPECT_TRUE(end.timedOut);
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_NE(end.threads.find(" sleep "), std::string::npos) << end.threads;
    EXPECT_NE(end.describe().find(end.threads), std::string::npos) << end.describe();
}

TEST(HostProcessBounds, TellingAnEndingProcessIsPacedAndEndsAtTheDeadline) {
    struct Case {
        const char* what;
        std::vector<std::string> command;
        bool ends;
    };
    const Case cases[] = {
        {"a process that ends", {"/bin/true"}, true},
        {"one that does not", {"/bin/sleep", "600"}, false},
    };
    constexpr auto pace = 20ms;
    constexpr auto within = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto host = HostProcess::spawn(c.command.front(), {c.command.begin() + 1, c.command.end()});
        ASSERT_TRUE(host);
        int told = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ended = testing::tellWhileRunning(*host, pace, start + within, [&] { ++told; });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ended, c.ends);
        EXPECT_LE(told, took / pace + 1) << "once a pace at most";
        if (!c.ends) {
            EXPECT_GE(took, within);
            EXPECT_GE(told, 1);
        }
        host->waitForExit(0ms);
    }
}

// One run of a case: a host with its own app folder and what it reaches served here for as long as it runs.
struct HostRun {
    TempFolder appDir{"exit-app"};
    testing::DeviceForHost served;
    std::unique_ptr<sim::AlsaFileJack> jack;
    std::unique_ptr<HostProcess> host;
};

// Each case's host runs this many times: a fault of exit that shows in one run of five goes unseen in
// about one case of a hundred (0.8^20).
constexpr int kRunsPerCase = 20;
// Longest a host may run once started (until it ended), and once it returned from main. A host ends
// well within a second of returning, also on a busy two-core machine under AddressSanitizer; the exit's
// limit stays below the shortest time-out a sale arms (the reader reminder's 10 s), so that a host that
// waited on one of them, or on a peer's answer, fails its case with its transcript and where its threads
// stood.
constexpr auto kRunLimit = 90s;
constexpr auto kExitLimit = 8s;
// How often the Bluetooth service tells a host of its reader while the host exits: a few times in the
// tens of milliseconds its exit takes, as a busy radio would, without flooding it.
constexpr auto kSignalPace = 2ms;
// Hosts of a case that run side by side, each with a device of its own. The Bluetooth service's hosts
// run one at a time: the stand-in shows every reader of the simulated radio to the host it serves.
constexpr int kHostsSideBySide = 10;

TEST_P(HostExitMidSale, EndsCleanly) {
    const ExitCase& c = GetParam();
    const Link& link = *c.link;
    ASSERT_NE(served_, nullptr);

    const auto start = [&](HostRun& run, int index) {
        auto args = hostArgs(c, run.appDir.path());
        switch (link.attach) {
            case Attach::Tcp: {
                const auto reach = run.served.onTcp(servedDevice(link.device, c.withCard));
                ASSERT_FALSE(reach.empty());
                args.insert(args.end(), reach.begin(), reach.end());
                break;
            }
            case Attach::Bluez: {
                std::string why;
                const auto reach = run.served.r620OnBluez(c.withCard, &why);
                ASSERT_FALSE(reach.empty()) << why;
                args.insert(args.end(), reach.begin(), reach.end());
                break;
            }
            case Attach::SimulatedRadio:
                args.insert(args.end(), {"--radio", "simulated", "--card", c.withCard ? "yes" : "no"});
                break;
            case Attach::Jack:
                break;
        }
        if (link.alsaJack == AlsaJack::Every || (link.alsaJack == AlsaJack::EveryOther && index % 2 == 1)) {
            // With its jack sensed for the R620's sale; without, the device counts as a headset while open.
            run.jack = std::make_unique<sim::AlsaFileJack>(link.attach != Attach::Jack);
            args.insert(args.end(), {"--alsa-device", sim::AlsaFileJack::kDevice, "--alsa-config",
                                     run.jack->configFile()});
            if (link.attach != Attach::Jack)
                args.insert(args.end(), {"--alsa-control", sim::AlsaFileJack::kDevice});
        }
        run.host = HostProcess::spawn(SALE_HOST_PROCESS, args);
        ASSERT_TRUE(run.host);
    };

    const auto finish = [&](HostRun& run) {
        HostProcess& host = *run.host;
        const std::string exitLine = "exit " + c.exitAt;
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit);
        if (auto* service = run.served.service()) {
            ASSERT_TRUE(host.waitForLine(testing::lineIs(exitLine), 60s)) << host.transcript();
            const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
            if (c.serviceStalls) {
                run.served.stallService();
            } else {
                // The service keeps telling of the reader (its signal strength) all through the host's
                // exit, so that the backend's thread handles signals while the host's statics are being
                // destroyed.
                const auto device = service->devicePath(run.served.reader()->radio().identifier());
                int rssi = 0;
                testing::tellWhileRunning(host, kSignalPace, deadline, [&] {
                    rssi = (rssi + 1) % 30;
                    service->emitSignal(device, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                        "('org.bluez.Device1', {'RSSI': <int16 " +
                                            std::to_string(-40 - rssi) + ">}, @as [])");
                });
            }
            limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(1));
        }
        const HostExit end = host.waitForExit(limit);
        const auto transcript = host.transcript();
        ASSERT_TRUE(host.hasLine(testing::lineIs(exitLine))) << end.describe() << transcript;
        EXPECT_TRUE(end.clean()) << end.describe() << transcript;
        EXPECT_EQ(end.signal, 0) << transcript;
        // The sale on the jack went through the sound card: the library played its probe into it.
        if (link.attach == Attach::Jack && c.exitAt.rfind("line:", 0) == 0) {
            EXPECT_FALSE(run.jack->played(0).empty());
        }
    };

    const int together = link.attach == Attach::Bluez ? 1 : kHostsSideBySide;
    for (int first = 0; first < kRunsPerCase; first += together) {
        std::vector<std::unique_ptr<HostRun>> runs;
        for (int i = first; i < std::min(first + together, kRunsPerCase); ++i) {
            runs.push_back(std::make_unique<HostRun>());
            SCOPED_TRACE("run " + std::to_string(i + 1));
            start(*runs.back(), i);
            if (HasFatalFailure()) return;
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(first + static_cast<int>(i) + 1));
            finish(*runs[i]);
        }
        if (HasFailure()) return;  // one failed run tells the fault; the others would repeat it
    }
}

// The links, and the steps of each one's sale besides those every link has.
// Every other host is a till with a sound card: an ALSA device behind the headset jack, its jack sensed on
// a thread of its own, while the R620 takes the sale.
const Link kDravitonOnBluez{"DravitonR620OnTheBluetoothService", "draviton",          "r620", Attach::Bluez,
                            {{"card-wait", "CardWait"}},         AlsaJack::EveryOther};
const Link kDravitonOnSimulatedRadio{"DravitonR620OnTheSimulatedRadio",
                                     "draviton",
                                     "r620",
                                     Attach::SimulatedRadio,
                                     {{"card-wait", "CardWait"}}};
// A sale through the Draviton library on the reader in the jack, which stays silent: the host leaves as the
// library tries the connection again. That sale connects no device through the facade.
const Link kDravitonLibraryOnJack{"DravitonLibraryJackReaderOnAlsa",
                                  "draviton",
                                  "jack",
                                  Attach::Jack,
                                  {{"line:reader-event Reader Connection Errored", "ConnectionErrored"}},
                                  AlsaJack::Every};
const Link kVureDuduOrvik{
    "VureDuduOrvikOnTcp", "vuredudu", "orvik", Attach::Tcp, {{"card-wait", "CardWait"}}};
const Link kVureDuduBluePad50{
    "VureDuduBluePad50OnTcp", "vuredudu", "bluepad50", Attach::Tcp, {{"card-wait", "CardWait"}}};
// Its card is in from the start: the host leaves as the pad hands over the card's data for the
// authorisation, or while the gateway authorises the sale.
const Link kVureDuduPosMate{
    "VureDuduPosMateOnTcp",
    "vuredudu",
    "posmate",
    Attach::Tcp,
    {{"message:SmartcardInserted", "CardRead"}, {"message:OnlineAuthorisation", "Authorising"}}};
const Link kPavoraCastles{
    "PavoraCastlesOnTcp", "pavora", "castles", Attach::Tcp, {{"card-wait", "CardWait"}}};

// Milliseconds after the sale call that a host returns from main at: the first moments, while the threads
// the sale starts begin their work.
constexpr int kMomentsAfterSale[] = {0, 1, 2, 3, 5, 8};

// Every moment a link's host returns from main at: as it starts, once its device is connected, as the sale
// is about to be asked, the link's own steps, and the first moments after the sale call.
std::vector<ExitCase> casesOf(const Link& link) {
    std::vector<ExitCase> cases{{&link, "started", "Started"}};
    if (link.attach != Attach::Jack) cases.push_back({&link, "connected", "Connected"});
    cases.push_back({&link, "ready", "Ready"});
    for (const auto& [step, name] : link.steps)
        cases.push_back({&link, step, name, std::string_view(step) != "card-wait"});
    for (const int ms : kMomentsAfterSale)
        cases.push_back({&link, "after-sale:" + std::to_string(ms), "Sale" + std::to_string(ms) + "ms"});
    // While the sale's scan starts, the host has requests out to the Bluetooth service: none is waited
    // for at exit, though the service never answers.
    if (link.attach == Attach::Bluez) {
        for (const int ms : {5, 8})
            cases.push_back({&link, "after-sale:" + std::to_string(ms),
                             "Sale" + std::to_string(ms) + "msServiceStalled", true, true});
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; }

// One suite a link, so that CTest runs the links side by side.
INSTANTIATE_TEST_SUITE_P(DravitonR620OnTheBluetoothService, HostExitMidSale,
                         ::testing::ValuesIn(casesOf(kDravitonOnBluez)), caseName);
INSTANTIATE_TEST_SUITE_P(DravitonR620OnTheSimulatedRadio, HostExitMidSale,
                         ::testing::ValuesIn(casesOf(kDravitonOnSimulatedRadio)), caseName);
INSTANTIATE_TEST_SUITE_P(DravitonLibraryJackReaderOnAlsa, HostExitMidSale,
                         ::testing::ValuesIn(casesOf(kDravitonLibraryOnJack)), caseName);
INSTANTIATE_TEST_SUITE_P(VureDuduOrvikOnTcp, HostExitMidSale, ::testing::ValuesIn(casesOf(kVureDuduOrvik)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(VureDuduBluePad50OnTcp, HostExitMidSale,
                         ::testing::ValuesIn(casesOf(kVureDuduBluePad50)), caseName);
INSTANTIATE_TEST_SUITE_P(VureDuduPosMateOnTcp, HostExitMidSale,
                         ::testing::ValuesIn(casesOf(kVureDuduPosMate)), caseName);
INSTANTIATE_TEST_SUITE_P(PavoraCastlesOnTcp, HostExitMidSale, ::testing::ValuesIn(casesOf(kPavoraCastles)),
                         caseName);

}  // namespace
}  // namespace vendamo
