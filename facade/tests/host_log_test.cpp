// What a host app sees of the SDK on its stderr and in its folders, in a process of its own, through a
// sale on each gateway. Without the log mode: nothing of the facade but the lines the README promises
// whatever the log mode (errors: start-up failures; warnings: calls without effect), of which an
// approved sale has none, no info line of any library, and nothing at all through an approved sale and
// refund on each PIN-pad family. With it: no cardholder name or expiry in any line, the facade's lines
// in the log file alone when the file log is on, and every folder and file the SDK made owner-only,
// whatever the umask. A Draviton account that cannot load shows no passkey.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "facade/tests/host_process_support.h"
#include "facade/tests/served_device.h"
#include "facade/tests/served_peers_folder.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/hex.h"
#include "platform/core/tests/held_port.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/bluez/bluez_stand_in.h"
#include "sim/bluez/private_bus.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/kespa_reader_emulator.h"
#include "sim/kespa/r620_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/peers/served_peers.h"
#include "sim/posmate/posmate_device.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::HostExit;
using testing::HostProcess;
using testing::TempFolder;

struct GatewayCase {
    const char* name;
    const char* gateway;
    const char* device;
    // Where the host is stopped, or nothing when the sale runs to its result.
    const char* stopAt = nullptr;
    // What the host asks for (its --do), each approved when it runs to its results.
    const char* operations = "sale";
};

std::ostream& operator<<(std::ostream& out, const GatewayCase& c) { return out << c.name; }

// The lines of the facade (tag "vendamo") on a stderr, as the platform's console writes them.
std::vector<std::string> facadeLines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, std::regex("^\\[[a-z]+\\] vendamo: "))) lines.push_back(line);
    return lines;
}

// The lines at the info or debug level on a stderr, of any tag.
std::vector<std::string> infoLines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[info] ", 0) == 0 || line.rfind("[debug] ", 0) == 0) lines.push_back(line);
    return lines;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the SDK wrote into the app's log folder, file by file.
std::string logFilesOf(const std::filesystem::path& appDir) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(appDir / "Documents" / "logs", ec))
        all += "--- " + entry.path().filename().string() + "\n" + readText(entry.path()) + "\n";
    return all;
}

// The demo merchants' peers, served once for every host of the executable.
class ServedForHosts : public ::testing::Environment {
  public:
    static testing::PeersForHosts* peers() { return served_.get(); }

    void SetUp() override {
        // The host turns the log mode on when the variable is there at all.
        ::unsetenv("VENDAMO_LOG_LEVEL");
        std::string problem;
        served_ = testing::PeersForHosts::start("host-log-peers", &problem);
        ASSERT_NE(served_, nullptr) << problem;
    }
    void TearDown() override { served_.reset(); }

  private:
    static std::unique_ptr<testing::PeersForHosts> served_;
};

std::unique_ptr<testing::PeersForHosts> ServedForHosts::served_;
::testing::Environment* const kServedForHosts = ::testing::AddGlobalTestEnvironment(new ServedForHosts);

// The device of a host's flow, with the cardholder's Visa chip card: the PIN pads of every family and the
// Castles reader as the demo serves them.
std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> deviceWithCardFor(const std::string& device) {
    if (device == "bluepad50") {
        auto pad = std::make_shared<sim::Bluepad50Device>();
        pad->presentChipCardWhenAsked();
        return pad;
    }
    if (device == "posmate") {
        auto pad = std::make_shared<sim::PosMateDevice>();
        pad->setCard(sim::PosMateDevice::visaChipCard());
        return pad;
    }
    return testing::deviceWithCard(device);
}

// The host's result line of each operation it was asked for ("sale,refund") is there and approved.
void expectEachApproved(const HostProcess& host, const std::string& operations) {
    std::istringstream asked(operations);
    for (std::string operation; std::getline(asked, operation, ',');) {
        EXPECT_TRUE(host.hasLine([&](const std::string& line) {
            return line.rfind(operation + " {", 0) == 0 && line.find("\"APPROVED\"") != std::string::npos;
        })) << operation
            << " approved\n"
            << host.transcript();
    }
}

class HostWithoutLogMode : public ::testing::TestWithParam<GatewayCase> {
  protected:
    static void SetUpTestSuite() { served_ = ServedForHosts::peers(); }

    static testing::PeersForHosts* served_;
};

testing::PeersForHosts* HostWithoutLogMode::served_ = nullptr;

TEST_P(HostWithoutLogMode, SeesOnlyThePromisedLinesOfTheFacadeThroughASale) {
    const GatewayCase& c = GetParam();
    ASSERT_NE(served_, nullptr);
    TempFolder appDir("host-log-app");
    std::vector<std::string> args = {"--gateway", c.gateway,
                                     "--app-dir", appDir.path().string(),
                                     "--peers",   served_->folder.path().string(),
                                     "--token",   sim::demoMerchant(c.gateway).token,
                                     "--device",  c.device,
                                     "--amount",  "1250",
                                     "--do",      c.operations};
    // The device, with the cardholder's card, served here for as long as the host runs.
    testing::DeviceForHost served;
    std::string why;
    const auto reach = std::string(c.device) == "r620" ? served.r620OnBluez(true, &why)
                                                       : served.onTcp(deviceWithCardFor(c.device));
    ASSERT_FALSE(reach.empty()) << why;
    args.insert(args.end(), reach.begin(), reach.end());

    // Nothing in the environment asks for the log: the host logs from warnings up and leaves the log
    // mode off, as one written from the README does.
    const auto host = HostProcess::spawn(SALE_HOST_PROCESS, args);
    ASSERT_TRUE(host);
    if (c.stopAt) {
        ASSERT_TRUE(host->signalAtLine(testing::lineIs(c.stopAt), SIGTERM, 60s)) << host->transcript();
    }
    const HostExit end = host->waitForExit(90s);
    const auto transcript = host->transcript();
    if (!c.stopAt) {
        EXPECT_TRUE(end.clean()) << end.describe() << transcript;
        expectEachApproved(*host, c.operations);
        // A flow that went as it should gives no library anything to warn of.
        EXPECT_EQ(end.errors, "") << transcript;
    }
    // Through the sale, its result and the hand-over of its record to the maker's server.
    EXPECT_EQ(facadeLines(end.errors), std::vector<std::string>{}) << end.errors << transcript;
    // The libraries keep their info lines to themselves until the app asks for logs.
    EXPECT_EQ(infoLines(end.errors), std::vector<std::string>{}) << end.errors;
}

// The PIN pads read the card for a refund as for a sale.
const GatewayCase kGateways[] = {
    {"PavoraCastles", "pavora", "castles"},
    {"VureDuduOrvik", "vuredudu", "orvik", nullptr, "sale,refund"},
    {"VureDuduBluepad50", "vuredudu", "bluepad50", nullptr, "sale,refund"},
    {"VureDuduPosMate", "vuredudu", "posmate", nullptr, "sale,refund"},
    {"DravitonR620", "draviton", "r620"},
};

INSTANTIATE_TEST_SUITE_P(EachGateway, HostWithoutLogMode, ::testing::ValuesIn(kGateways),
                         [](const ::testing::TestParamInfo<GatewayCase>& info) {
                             return std::string(info.param.name);
                         });

// With each card transaction's start the BluePad 50 is sent the numeric codes of the merchant's
// configuration as terminal management hands it out: the account's currency (US dollars, 840) and the
// terminal's country (the United States, 840), each as "0" and its three digits, two to a byte.
TEST(HostOnTheServedConfiguration, TheBluepad50IsSentTheMerchantsNumericCurrencyAndCountry) {
    testing::PeersForHosts* const served = ServedForHosts::peers();
    ASSERT_NE(served, nullptr);
    TempFolder appDir("host-bluepad-codes-app");
    auto pad = std::make_shared<sim::Bluepad50Device>();
    pad->presentChipCardWhenAsked();
    testing::DeviceForHost device;
    std::vector<std::string> args = {"--gateway", "vuredudu",
                                     "--app-dir", appDir.path().string(),
                                     "--peers",   served->folder.path().string(),
                                     "--token",   sim::demoMerchant("vuredudu").token,
                                     "--device",  "bluepad50",
                                     "--amount",  "1250",
                                     "--do",      "sale,refund"};
    const auto reach = device.onTcp(pad);
    ASSERT_FALSE(reach.empty());
    args.insert(args.end(), reach.begin(), reach.end());
    const auto host = HostProcess::spawn(SALE_HOST_PROCESS, args);
    ASSERT_TRUE(host);
    const HostExit end = host->waitForExit(90s);
    ASSERT_TRUE(end.clean()) << end.describe() << host->transcript() << end.errors;
    expectEachApproved(*host, "sale,refund");

    const auto starts = pad->startTemplates();
    ASSERT_EQ(starts.size(), 2u) << "one start for the sale, one for the refund";
    const std::pair<std::uint32_t, const char*> codes[] = {{0x5F2A, "currency"}, {0x9F1A, "country"}};
    for (const auto& start : starts) {
        for (const auto& [tag, what] : codes) {
            SCOPED_TRACE(what);
            const auto item = start.find(tag);
            ASSERT_NE(item, start.end());
            EXPECT_EQ(item->second, (vplatform::Bytes{0x08, 0x40}));
        }
    }
}

// ---- With the log mode on ----------------------------------------------------------------------------

// The cardholder's card carries a name and an expiry found nowhere else, in every form it has: the
// name in 5F20, the expiry in 5F24 and in the track 2 forms. A line or a file that holds either has
// leaked it.
constexpr const char* kHolderName = "LEAKY/HOLDER";

vplatform::Bytes asciiBytes(std::string_view text) { return vplatform::Bytes(text.begin(), text.end()); }

vplatform::Bytes hexBytes(std::string_view text) {
    return vplatform::hex::decode(text).value_or(vplatform::Bytes{});
}

std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> deviceWithLeakyCard(const std::string& name) {
    if (name == "castles") {
        auto reader = std::make_shared<sim::CastlesReader>();
        reader->setReadsStartAmount(true);
        vplatform::Bytes start{0x42};
        for (const auto& item : {
                 sim::CastlesReader::tlv({0x9F, 0x02}, hexBytes("000000001250")),
                 sim::CastlesReader::tlv({0x9F, 0x39}, {0x05}),
                 sim::CastlesReader::tlv({0x5A}, hexBytes("4761739001010010")),
                 sim::CastlesReader::tlv({0xDF, 0xAE, 0x5A}, hexBytes("476173FFFFFF0010")),
                 sim::CastlesReader::tlv({0x57}, hexBytes("4761739001010010D39112011234567F")),
                 sim::CastlesReader::tlv({0x5F, 0x24}, hexBytes("391130")),
                 sim::CastlesReader::tlv({0x5F, 0x20}, asciiBytes(kHolderName)),
                 sim::CastlesReader::tlv({0x50}, asciiBytes("VISA CREDIT")),
                 sim::CastlesReader::tlv({0x9F, 0x26}, hexBytes("1122334455667788")),
                 sim::CastlesReader::tlv({0x9F, 0x27}, {0x80}),
                 sim::CastlesReader::tlv({0x95}, hexBytes("0000008000")),
                 sim::CastlesReader::tlv({0x9C}, {0x00}),
                 sim::CastlesReader::tlv({0xDF, 0xAE, 0x02}, hexBytes("A1B2C3D4E5F60718293A4B5C6D7E8F90")),
                 sim::CastlesReader::tlv({0xDF, 0xAE, 0x03}, hexBytes("FFFF9876543210E00001")),
             })
            start.insert(start.end(), item.begin(), item.end());
        reader->setStartAnswer(std::move(start));
        return reader;
    }
    auto pad = std::static_pointer_cast<sim::OrvikDevice>(testing::deviceWithCard(name));
    const auto card = [](std::uint32_t kind) {
        vplatform::Bytes items;
        for (const auto& item : {
                 sim::OrvikDevice::tlv(0x9F06, hexBytes("A0000000031010")),
                 sim::OrvikDevice::tlv(0x5F24, hexBytes("391130")),
                 sim::OrvikDevice::tlv(0x5F20, asciiBytes(kHolderName)),
                 sim::OrvikDevice::tlv(0xDFAE5A, hexBytes("476173FFFFFF0010")),
                 sim::OrvikDevice::tlv(0xDFAE57, hexBytes("476173FFFFFF0010D3911201")),
                 sim::OrvikDevice::tlv(0xDFAE02, hexBytes("DEADBEEF01020304")),
                 sim::OrvikDevice::tlv(0xDFAE03, hexBytes("FFFF9876543210E00001")),
                 sim::OrvikDevice::tlv(0x9F34, hexBytes("420302")),
                 sim::OrvikDevice::tlv(0xDF28, {0x02}),
                 sim::OrvikDevice::tlv(0x9F02, hexBytes("000000001250")),
             })
            items.insert(items.end(), item.begin(), item.end());
        return sim::OrvikDevice::Answer{sim::OrvikDevice::tlv(kind, items)};
    };
    pad->setAnswer(0xDED1, card(0xE4));
    pad->setAnswer(0xDED2, card(0xE3));
    return pad;
}

sim::KespaCard leakyKespaCard() {
    sim::KespaCard card;
    card.pan = "4761739001010010";
    card.cardholderName = kHolderName;
    card.expiry = "3911";
    return card;
}

// Where a text shows the card's name or expiry: the name as text (any case) or as hex, the expiry as
// 5F24 holds it, in track 2 after the card number (clear or masked), in track 1 after the name, and
// after a label that names it. Empty when nowhere.
std::vector<std::string> cardDetailsIn(const std::string& text) {
    static const std::regex kShown[] = {
        std::regex("leaky", std::regex::icase),
        std::regex("4C45414B59", std::regex::icase),  // "LEAKY" in hex
        std::regex("39113[01]"),
        std::regex("[0-9*Xx#Ff]{4}[=Dd]3911"),
        std::regex("\\^3911"),
        std::regex("(expir[a-z_]*|exp_?date|exp|5f24)[\"'\\s]*[:=]\\s*[\"']?(3911|1139|11/39)",
                   std::regex::icase),
    };
    std::vector<std::string> found;
    for (const auto& pattern : kShown) {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
             ++it) {
            const auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, it->position() - 60));
            found.push_back(
                text.substr(from, static_cast<std::size_t>(it->position()) - from + it->length() + 20));
        }
    }
    return found;
}

// Every folder and file under `root` (itself left out) whose mode is not owner-only: 0700 for a
// folder, 0600 for a file; anything else is listed too.
std::vector<std::string> notOwnerOnly(const std::filesystem::path& root) {
    std::vector<std::string> wrong;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const unsigned mode = st.st_mode & 07777;
        const bool folder = S_ISDIR(st.st_mode);
        const bool file = S_ISREG(st.st_mode);
        if ((folder && mode == 0700) || (file && mode == 0600)) continue;
        char shown[16];
        std::snprintf(shown, sizeof shown, "%04o", mode);
        wrong.push_back(std::filesystem::relative(it->path(), root).string() + (folder ? "/ " : " ") + shown);
    }
    return wrong;
}

struct LogModeCase {
    const char* name;
    const char* gateway;
    const char* device;
    const char* logTo;  // console or file
    const char* umask;
};

std::ostream& operator<<(std::ostream& out, const LogModeCase& c) { return out << c.name; }

class HostInLogMode : public ::testing::TestWithParam<LogModeCase> {};

// Everything the host is told to log, at every level, through a sale on the card.
TEST_P(HostInLogMode, LeavesNoCardholderNameOrExpiryAndKeepsWhatItMakesOwnerOnly) {
    const LogModeCase& c = GetParam();
    testing::PeersForHosts* const served = ServedForHosts::peers();
    ASSERT_NE(served, nullptr);
    TempFolder appDir("host-log-mode-app");
    std::vector<std::string> args = {"--gateway", c.gateway,
                                     "--app-dir", appDir.path().string(),
                                     "--peers",   served->folder.path().string(),
                                     "--token",   sim::demoMerchant(c.gateway).token,
                                     "--device",  c.device,
                                     "--amount",  "1250",
                                     "--do",      "sale",
                                     "--log",     c.logTo,
                                     "--umask",   c.umask};
    testing::DeviceForHost device;
    std::string why;
    const auto reach = std::string(c.device) == "r620" ? device.r620OnBluez(true, &why, leakyKespaCard())
                                                       : device.onTcp(deviceWithLeakyCard(c.device));
    ASSERT_FALSE(reach.empty()) << why;
    args.insert(args.end(), reach.begin(), reach.end());

    const auto host = HostProcess::spawn(SALE_HOST_PROCESS, args, {"VENDAMO_LOG_LEVEL=debug"});
    ASSERT_TRUE(host);
    const HostExit end = host->waitForExit(90s);
    const auto transcript = host->transcript();
    ASSERT_TRUE(end.clean()) << end.describe() << transcript << end.errors;
    ASSERT_TRUE(host->hasLine([](const std::string& line) {
        return line.rfind("sale {", 0) == 0 && line.find("\"APPROVED\"") != std::string::npos;
    })) << transcript;

    const std::string files = logFilesOf(appDir.path());
    {
        SCOPED_TRACE("no name or expiry in a line");
        EXPECT_EQ(cardDetailsIn(end.errors), std::vector<std::string>{}) << end.errors;
        EXPECT_EQ(cardDetailsIn(files), std::vector<std::string>{}) << files;
    }
    {
        SCOPED_TRACE("the facade's lines where the log mode sends them");
        if (std::string(c.logTo) == "file") {
            // On the console only the file's own reports, as debug lines.
            std::vector<std::string> above;
            for (const auto& line : facadeLines(end.errors))
                if (line.rfind("[debug] ", 0) != 0) above.push_back(line);
            EXPECT_EQ(above, std::vector<std::string>{}) << end.errors;
            EXPECT_NE(files.find("received {"), std::string::npos) << files;
        } else {
            EXPECT_NE(facadeLines(end.errors), std::vector<std::string>{}) << end.errors;
            EXPECT_EQ(files, "");
        }
    }
    {
        SCOPED_TRACE("every folder 0700, every file 0600");
        EXPECT_EQ(notOwnerOnly(appDir.path()), std::vector<std::string>{});
    }
}

const LogModeCase kLogModes[] = {
    {"PavoraCastlesConsoleUmask022", "pavora", "castles", "console", "022"},
    {"PavoraCastlesFileUmask0", "pavora", "castles", "file", "0"},
    {"VureDuduOrvikConsoleUmask022", "vuredudu", "orvik", "console", "022"},
    {"VureDuduOrvikFileUmask0", "vuredudu", "orvik", "file", "0"},
    {"DravitonR620ConsoleUmask022", "draviton", "r620", "console", "022"},
    {"DravitonR620FileUmask0", "draviton", "r620", "file", "0"},
};

INSTANTIATE_TEST_SUITE_P(EachGatewayAndLogMode, HostInLogMode, ::testing::ValuesIn(kLogModes),
                         [](const ::testing::TestParamInfo<LogModeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- A Draviton account that cannot load --------------------------------------------------------------

// The peers' folder with one peer at a loopback port that refuses every connection.
class UnreachablePeer {
  public:
    UnreachablePeer(const std::filesystem::path& peers, std::string name)
        : folder_("host-log-no-peer"), name_(std::move(name)) {
        if (refusing_.port() == 0) return;
        url_ = refusing_.url();
        for (const char* file : {"ca.pem", "public.pem"})
            std::filesystem::copy_file(peers / file, folder_.path() / file);
        std::istringstream endpoints(readText(peers / "endpoints"));
        std::ofstream out(folder_.path() / "endpoints");
        for (std::string peer, url; endpoints >> peer >> url;)
            out << peer << " " << (peer == name_ ? url_ : url) << "\n";
    }
    UnreachablePeer(const UnreachablePeer&) = delete;
    UnreachablePeer& operator=(const UnreachablePeer&) = delete;

    const std::filesystem::path& folder() const { return folder_.path(); }
    const std::string& url() const { return url_; }

  private:
    TempFolder folder_;
    std::string name_;
    const vplatform::testing::HeldPort refusing_;
    std::string url_;
};

struct AccountCase {
    const char* name;
    const char* logTo;
    const char* level;  // VENDAMO_LOG_LEVEL, or null for none
};

std::ostream& operator<<(std::ostream& out, const AccountCase& c) { return out << c.name; }

class HostWithoutDravitonAccount : public ::testing::TestWithParam<AccountCase> {};

// The merchant's account is asked for with its passkey (the account token) in the path: the request's
// failure line and the start-up failure show where it went, never the passkey or the API key.
TEST_P(HostWithoutDravitonAccount, ShowsNoPasskeyOnStderrOrInTheLogFile) {
    const AccountCase& c = GetParam();
    testing::PeersForHosts* const served = ServedForHosts::peers();
    ASSERT_NE(served, nullptr);
    const UnreachablePeer peers(served->folder.path(), "draviton-server");
    ASSERT_FALSE(peers.url().empty());
    TempFolder appDir("host-log-account-app");
    const std::vector<std::string> args = {"--gateway", "draviton",
                                           "--app-dir", appDir.path().string(),
                                           "--peers",   peers.folder().string(),
                                           "--token",   sim::demoMerchant("draviton").token,
                                           "--device",  "r620",
                                           "--radio",   "simulated",
                                           "--do",      "none",
                                           "--exit-at", "line:init false",
                                           "--log",     c.logTo};
    std::vector<std::string> environment;
    if (c.level) environment.push_back(std::string("VENDAMO_LOG_LEVEL=") + c.level);
    const auto host = HostProcess::spawn(SALE_HOST_PROCESS, args, environment);
    ASSERT_TRUE(host);
    const HostExit end = host->waitForExit(90s);
    ASSERT_TRUE(end.clean()) << end.describe() << host->transcript() << end.errors;
    ASSERT_TRUE(host->hasLine(testing::startsWith("init false"))) << host->transcript();

    const std::string files = logFilesOf(appDir.path());
    for (const char* secret : {"demo-draviton-account", "demo-draviton-api-key"}) {
        EXPECT_EQ(end.errors.find(secret), std::string::npos) << secret << " in " << end.errors;
        EXPECT_EQ(files.find(secret), std::string::npos) << secret << " in " << files;
    }
    if (c.level) {
        // The failed request's line is there, with the passkey's place masked.
        EXPECT_NE(end.errors.find("GET " + peers.url() + "/v1/merchant_account/****/info failed"),
                  std::string::npos)
            << end.errors;
    }
    if (std::string(c.logTo) == "file") {
        EXPECT_NE(files.find("merchant account could not be loaded"), std::string::npos) << files;
    }
}

// A start-up whose request to the maker's server fails brings the error the README promises and no
// info line: the libraries' default threshold is in place before the facade's first request.
TEST(HostStartingWithoutLogMode, AMakerServerItCannotReachBringsNoInfoLine) {
    testing::PeersForHosts* const served = ServedForHosts::peers();
    ASSERT_NE(served, nullptr);
    const UnreachablePeer peers(served->folder.path(), "maker");
    ASSERT_FALSE(peers.url().empty());
    TempFolder appDir("host-log-no-maker-app");
    const auto host = HostProcess::spawn(
        SALE_HOST_PROCESS, {"--gateway", "draviton", "--app-dir", appDir.path().string(), "--peers",
                            peers.folder().string(), "--token", sim::demoMerchant("draviton").token,
                            "--device", "r620", "--radio", "simulated", "--do", "none"});
    ASSERT_TRUE(host);
    const HostExit end = host->waitForExit(90s);
    EXPECT_TRUE(end.exited && end.status == 1 && !end.sanitizerReport())
        << end.describe() << host->transcript();
    ASSERT_TRUE(host->hasLine(testing::startsWith("init false"))) << host->transcript();
    EXPECT_NE(end.errors.find("[error] vendamo: "), std::string::npos) << end.errors;
    EXPECT_EQ(infoLines(end.errors), std::vector<std::string>{}) << end.errors;
}

const AccountCase kAccountCases[] = {
    {"NoLogMode", "off", nullptr},
    {"ConsoleAtDebug", "console", "debug"},
    {"FileAtDebug", "file", "debug"},
};

INSTANTIATE_TEST_SUITE_P(EachLogMode, HostWithoutDravitonAccount, ::testing::ValuesIn(kAccountCases),
                         [](const ::testing::TestParamInfo<AccountCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vendamo
