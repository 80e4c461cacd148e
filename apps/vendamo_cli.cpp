// The command-line face of the SDK: prints its version, runs the demo against the loopback emulators
// so that a newcomer sees the whole path work without any outside service, runs one chosen sale
// (against its own emulators or peers already running), or serves an emulator.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli_options.h"
#include "apps/demo_flows.h"
#include "apps/demo_report.h"
#include "apps/demo_support.h"
#include "apps/small_file.h"
#include "platform/core/log.h"

#if __has_include("demo_readers.h")
#include "demo_readers.h"
// Set only when the compiler finds the header, and demo() tests it before calling runReaderFlows,
// so a tree without the reader families still builds and just has fewer rows in its summary.
#define VENDAMO_DEMO_READERS 1
#endif

// Declared at global scope, outside vendamo::demo, because its name must match the definition at
// link time. kCommands below stores its address.
int runSimCommand(const std::vector<std::string>& words);  // apps/sim_command.cpp

namespace vendamo::demo {
namespace {

constexpr const char* kUsage =
    "usage: vendamo-cli <command> [options]\n"
    "\n"
    "commands:\n"
    "  demo      run every flow against the loopback emulators\n"
    "  sale      run one sale (vendamo-cli sale --help)\n"
    "  sim       serve an emulator on loopback until interrupted (vendamo-cli sim --help)\n"
    "  version   print the SDK's version (also --version)\n"
    "  help      print this help, or a command's: help <command> (also --help, -h)\n"
    "\n"
    "Options take their value as \"--name value\" or \"--name=value\"; each may be given once.\n"
    "The libraries' log stays out of the output; VENDAMO_LOG_LEVEL=debug|info|warning|error shows it\n"
    "on stderr.\n";

constexpr const char* kSaleUsage =
    "usage: vendamo-cli sale --gateway <draviton|vuredudu|pavora> --device <name> --amount <minor units>\n"
    "                        [--peers DIR | --maker URL --gateway-url URL [--tms URL] --ca FILE --public-key "
    "FILE]\n"
    "\n"
    "  --gateway NAME        draviton, vuredudu or pavora\n"
    "  --device NAME         r620 (draviton); orvik, bluepad50, posmate (vuredudu); castles (pavora)\n"
    "  --amount UNITS        whole minor units, 1 to 999999999 (1250 is 12.50)\n"
    "\n"
    "By default the sale starts emulators of its own for every peer. To use peers already running:\n"
    "  --peers DIR           the folder `vendamo-cli sim peers` wrote (endpoints, ca.pem, public.pem)\n"
    "  --maker URL           the maker's server\n"
    "  --gateway-url URL     the Draviton service's base, the Pavora gateway's base or the VureDudu\n"
    "                        gateway's request address\n"
    "  --tms URL             VureDudu terminal management\n"
    "  --ca FILE             the authorities to trust for them (PEM)\n"
    "  --public-key FILE     the maker server's public key (the app's public.pem)\n"
    "Options given beside --peers replace what the folder says.\n";

// Writes the problem and then the usage text to stderr, and returns 2 so that a caller can refuse
// and leave in one statement. With "sale" the line starts "vendamo-cli sale: "; an empty command,
// used when none was recognised, gives "vendamo-cli: ".
int usageProblem(const std::string& command, const std::string& problem, const char* usage) {
    std::fprintf(stderr, "vendamo-cli%s%s: %s\n%s", command.empty() ? "" : " ", command.c_str(),
                 problem.c_str(), usage);
    return 2;
}

// One line at a time, whichever thread the step comes from.
StepPrinter consolePrinter() {
    // Static, so all printers this function hands out share one lock, and the lambda can use it
    // without capturing anything that dies with the call.
    static std::mutex printMutex;
    return [](std::string_view line) {
        std::lock_guard lock(printMutex);
        // Written by length because a string_view need not end in a null character. The flush
        // under the same lock makes each step visible as it happens, even when stdout is a pipe.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

// Flushing the table before writing the failures keeps them in that order when both streams go to
// the same place. The summary's status becomes the exit status of the command.
int report(const std::vector<FlowOutcome>& outcomes) {
    const Summary summary = summarise(outcomes);
    std::fputs(summary.table.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(summary.failures.c_str(), stderr);
    return summary.status;
}

// The words of a command that takes no option but --help: its help, or a refusal.
std::optional<int> plainCommand(const std::string& command, const std::vector<std::string>& words,
                                const char* usage) {
    // A returned number is the exit status of a command that is already finished: 0 after help, 2
    // after a refusal. An empty result tells the caller to carry on with its work.
    std::string problem;
    const auto parsed = cli::parseWords(words, {{"help", false}}, &problem);
    if (!parsed) return usageProblem(command, problem, usage);
    // Help is looked at before stray words, so "version --help extra" prints the help and returns
    // 0, not a refusal.
    if (parsed->has("help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!parsed->words.empty())
        return usageProblem(command, "unexpected \"" + cli::escaped(parsed->words.front()) + "\"", usage);
    return std::nullopt;
}

// Takes the new rows by value so that a runner's returned vector is moved in and its strings are
// moved on, not copied. Rows keep the order of the calls, which is the order report() passes to
// the summary.
void append(std::vector<FlowOutcome>& all, std::vector<FlowOutcome> more) {
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

int demo(const std::vector<std::string>& words) {
    static constexpr const char* kDemoUsage =
        "usage: vendamo-cli demo\n\nRuns every flow of every gateway and reader family against the loopback "
        "emulators.\n";
    // Help and refusals return here, before the log is set up or any flow starts.
    if (const auto done = plainCommand("demo", words, kDemoUsage)) return *done;
    const DemoLog log;
    const StepPrinter print = consolePrinter();
    std::vector<FlowOutcome> outcomes;
    const DemoRequest request;
    append(outcomes, runDravitonFlows(request, print));
    append(outcomes, runVureDuduFlows({"orvik", "bluepad50", "posmate"}, request, true, print));
    append(outcomes, runPavoraFlows(request, print));
    // ---- The reader families the facade does not drive (Draviton library readers and Kespa links)
    // ---- join the summary here, from apps/demo_readers.cpp.
#ifdef VENDAMO_DEMO_READERS
    append(outcomes, runReaderFlows(print));
#endif
    return report(outcomes);
}

// Joins with a comma and a space: {"--ca", "--tms"} gives "--ca, --tms", and an empty list gives
// an empty string.
std::string namesOf(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// What a sale reads from files: a few lines of addresses, a bundle of authorities, one public key.
constexpr std::size_t kMaxEndpointsBytes = 64 * 1024;
constexpr std::size_t kMaxCaBytes = 1024 * 1024;
constexpr std::size_t kMaxPublicKeyBytes = 64 * 1024;

// The endpoints a sale goes to: none (its own emulators), or those the options and the --peers folder
// give; `problem` says what is missing or unreadable.
std::optional<DemoEndpoints> saleEndpoints(const cli::ParsedWords& options, const std::string& gateway,
                                           std::string* problem) {
    static const char* const kEndpointOptions[] = {"peers", "maker", "gateway-url",
                                                   "tms",   "ca",    "public-key"};
    // An empty result has two meanings, told apart by the problem text. Here it is left untouched,
    // meaning that the sale starts its own emulators; the later empty returns fill it first. One
    // endpoint option on its own is enough to leave the emulator path and make the whole set of
    // addresses required.
    if (std::none_of(std::begin(kEndpointOptions), std::end(kEndpointOptions),
                     [&](const char* name) { return options.has(name); }))
        return std::nullopt;
    std::optional<std::string> maker, gatewayUrl, tms, caFile, keyFile;
    if (const auto dir = options.value("peers")) {
        const std::filesystem::path folder(*dir);
        const auto endpoints = cli::readSmallFile((folder / "endpoints").string(), kMaxEndpointsBytes);
        if (!endpoints.text) {
            *problem =
                endpoints.missing ? "no endpoints file in \"" + cli::escaped(*dir) + "\"" : endpoints.problem;
            return std::nullopt;
        }
        // The folder names the gateway peer differently by gateway: "draviton-server" for
        // draviton, but "pavora-gateway" and "vuredudu-gateway" for the others.
        const std::string peerOfGateway = gateway == "draviton" ? "draviton-server" : gateway + "-gateway";
        std::istringstream lines(*endpoints.text);
        // Reads pairs of words separated by any whitespace. Names not wanted here are skipped, a
        // repeated name keeps its last address, and a final name without an address is ignored.
        for (std::string name, url; lines >> name >> url;) {
            if (name == "maker") maker = url;
            if (name == peerOfGateway) gatewayUrl = url;
            if (name == "tms") tms = url;
        }
        // Only the paths are noted at this point. With --ca or --public-key given beside --peers,
        // the folder's own file is never opened, so it need not exist.
        caFile = (folder / "ca.pem").string();
        keyFile = (folder / "public.pem").string();
    }
    // These come after the folder has been read because an option must win over it. An option that
    // was not given leaves the folder's value in place.
    if (const auto v = options.value("maker")) maker = v;
    if (const auto v = options.value("gateway-url")) gatewayUrl = v;
    if (const auto v = options.value("tms")) tms = v;
    if (const auto v = options.value("ca")) caFile = v;
    if (const auto v = options.value("public-key")) keyFile = v;
    // Gathers all the gaps before refusing, so one run names them together. For pavora with only
    // --maker given, the message lists --gateway-url, --ca and --public-key; --tms is demanded for
    // vuredudu alone.
    std::vector<std::string> missing;
    if (!maker) missing.push_back("--maker");
    if (!gatewayUrl) missing.push_back("--gateway-url");
    if (gateway == "vuredudu" && !tms) missing.push_back("--tms");
    if (!caFile) missing.push_back("--ca");
    if (!keyFile) missing.push_back("--public-key");
    if (!missing.empty()) {
        *problem = "peers already running need every address: missing " + namesOf(missing);
        return std::nullopt;
    }
    // The checks above guarantee the two dereferenced values, while tms may be empty for the other
    // gateways. The last two strings are filled once both files have been read.
    DemoEndpoints endpoints{*maker, *gatewayUrl, tms.value_or(""), "", ""};
    const auto ca = cli::readSmallFile(*caFile, kMaxCaBytes);
    if (!ca.text) {
        *problem = ca.problem;
        return std::nullopt;
    }
    const auto key = cli::readSmallFile(*keyFile, kMaxPublicKeyBytes);
    if (!key.text) {
        *problem = key.problem;
        return std::nullopt;
    }
    endpoints.caPem = *ca.text;
    endpoints.makerPublicKey = *key.text;
    return endpoints;
}

// Checks run from cheap to costly: option syntax, help, stray words, required options, gateway,
// device, amount, then endpoint files. Each refusal returns 2 before a flow starts, so a mistyped
// command never begins a sale.
int sale(const std::vector<std::string>& words) {
    std::string problem;
    const auto options = cli::parseWords(words,
                                         {{"help", false},
                                          {"gateway"},
                                          {"device"},
                                          {"amount"},
                                          {"peers"},
                                          {"maker"},
                                          {"gateway-url"},
                                          {"tms"},
                                          {"ca"},
                                          {"public-key"}},
                                         &problem);
    if (!options) return usageProblem("sale", problem, kSaleUsage);
    if (options->has("help")) {
        std::fputs(kSaleUsage, stdout);
        return 0;
    }
    if (!options->words.empty())
        return usageProblem("sale", "unexpected \"" + cli::escaped(options->words.front()) + "\"",
                            kSaleUsage);
    std::vector<std::string> missing;
    for (const char* name : {"gateway", "device", "amount"}) {
        if (!options->has(name)) missing.push_back(std::string("--") + name);
    }
    if (!missing.empty()) return usageProblem("sale", "missing " + namesOf(missing), kSaleUsage);
    // The loop above has proved that all three options are present, which is what allows these
    // dereferences.
    const std::string gatewayName = *options->value("gateway");
    const std::string deviceName = *options->value("device");
    const std::string amountText = *options->value("amount");

    std::vector<std::string> gatewayNames;
    // Points into the list from demoGateways() and is used until the end of the function, so that
    // list has to outlive the loop.
    const DemoGateway* gateway = nullptr;
    for (const auto& g : demoGateways()) {
        gatewayNames.push_back(g.name);
        if (g.name == gatewayName) gateway = &g;
    }
    if (!gateway) {
        std::fprintf(stderr, "unknown gateway \"%s\"; valid gateways: %s\n",
                     cli::escaped(gatewayName).c_str(), namesOf(gatewayNames).c_str());
        return 2;
    }
    // The device is checked against the chosen gateway only: r620 is listed for draviton, so
    // asking for it with pavora is refused with pavora's own devices named.
    std::vector<std::string> deviceNames;
    bool known = false;
    for (const auto& d : gateway->devices) {
        deviceNames.push_back(d.name);
        known = known || d.name == deviceName;
    }
    if (!known) {
        std::fprintf(stderr, "unknown device \"%s\" for gateway %s; valid devices: %s\n",
                     cli::escaped(deviceName).c_str(), gateway->name.c_str(), namesOf(deviceNames).c_str());
        return 2;
    }
    DemoRequest request;
    request.saleOnly = true;
    // from_chars stops at the first character that is not part of the number, so the end must be
    // compared too: "12.50" parses as 12 and stops at the dot, and is refused. Empty text and
    // numbers too large for the type come back as errors, and "0" and "-5" are refused as well.
    const char* const end = amountText.data() + amountText.size();
    const auto [at, failure] = std::from_chars(amountText.data(), end, request.amount);
    // Minor units, up to 9 999 999.99 in a two-decimal currency.
    if (failure != std::errc() || at != end || request.amount <= 0 || request.amount > 999999999) {
        std::fprintf(stderr, "amount \"%s\" is not a whole number of minor units from 1 to 999999999\n",
                     cli::escaped(amountText).c_str());
        return 2;
    }
    // An empty result alone is no failure, since it also selects the sale's own emulators; the
    // problem text decides.
    request.endpoints = saleEndpoints(*options, gateway->name, &problem);
    if (!problem.empty()) return usageProblem("sale", problem, kSaleUsage);

    const DemoLog log;
    const StepPrinter print = consolePrinter();
    std::vector<FlowOutcome> outcomes;
    // A gateway added to demoGateways() needs a branch here too, or the report receives no
    // outcomes. Only the vuredudu runner is handed the device name; the usage lists a single
    // device for each of the other two.
    if (gateway->name == "draviton") outcomes = runDravitonFlows(request, print);
    if (gateway->name == "vuredudu") outcomes = runVureDuduFlows({deviceName}, request, false, print);
    if (gateway->name == "pavora") outcomes = runPavoraFlows(request, print);
    return report(outcomes);
}

int version(const std::vector<std::string>& words) {
    static constexpr const char* kVersionUsage = "usage: vendamo-cli version\n\nPrints the SDK's version.\n";
    if (const auto done = plainCommand("version", words, kVersionUsage)) return *done;
    std::printf("vendamo-cli %s\n", VENDAMO_VERSION);
    return 0;
}

// Declared early because kCommands holds help's address while help's body walks kCommands.
int help(const std::vector<std::string>& words);

// A command receives the words after its own name and returns the process's exit status.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& words);
};

// Both run() and help() look names up here, so a new row is reachable through either. Its function
// must accept "--help" as its only word, because that is how help() asks for a command's usage.
// The list in kUsage is separate text and needs its own line.
constexpr Command kCommands[] = {
    {"demo", demo}, {"sale", sale}, {"sim", runSimCommand}, {"version", version}, {"help", help},
};

int help(const std::vector<std::string>& words) {
    if (words.empty() || words.front() == "--help" || words.front() == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (words.size() > 1) return usageProblem("help", "name one command", kUsage);
    for (const auto& command : kCommands) {
        // "help sale" becomes sale({"--help"}), so each command's usage text is kept in one place.
        if (words.front() == command.name && words.front() != "help") return command.run({"--help"});
    }
    return usageProblem("help", "unknown command \"" + cli::escaped(words.front()) + "\"", kUsage);
}

}  // namespace

// The first word picks the command and the rest go to it unchanged, so "--help sale" acts like
// "help sale", and "--version extra" is refused by version(). The empty case must return first, as
// front() and begin() + 1 need at least one word.
int run(const std::vector<std::string>& words) {
    if (words.empty()) return usageProblem("", "no command given", kUsage);
    const std::string& first = words.front();
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (first == "--help" || first == "-h") return help(rest);
    if (first == "--version") return version(rest);
    for (const auto& command : kCommands) {
        if (first == command.name) return command.run(rest);
    }
    // The leading dash changes only the wording; both refusals return 2.
    if (first.starts_with("-")) return usageProblem("", "unknown option " + cli::escaped(first), kUsage);
    return usageProblem("", "unknown command \"" + cli::escaped(first) + "\"", kUsage);
}

}  // namespace vendamo::demo

int main(int argc, char** argv) {
    const int status = vendamo::demo::run(std::vector<std::string>(argv + 1, argv + argc));
    // Requests the libraries still have in flight are cut when the process exits, and their ends are
    // logged after the command's own log has gone; they keep to its rule: no library line in the
    // output unless VENDAMO_LOG_LEVEL asks for one.
    const char* named = std::getenv(vplatform::kLogLevelVariable);
    // An unset variable and a name that is not a log level are treated alike: both install a sink
    // that drops every line. A valid level leaves the current sink alone. This has to follow
    // run(), because the log objects in demo() and sale() are local and have ended by then.
    if (!named || !vplatform::logLevelNamed(named))
        vplatform::setLogSink([](vplatform::LogLevel, std::string_view, std::string_view) {});
    return status;
}
