// The command line as a user meets it: its grammar, its summary, and what the program answers (which
// stream, which exit status, which text) to each way of calling it, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli_options.h"
#include "apps/demo_report.h"
#include "apps/small_file.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "platform/ble/bluez_radio.h"
#include "platform/ble/central_manager.h"
#include "platform/ble/peripheral.h"
#include "platform/ble/radio_backend.h"
#include "platform/core/value.h"
#include "platform/runtime/main_queue.h"
#include "sim/castles/castles_reader.h"
#include "sim/kespa/oropad_old_reader.h"
#include "sim/orvik/orvik_device.h"
#include "sim/peers/served_peers.h"

namespace vendamo {
namespace {

using cli::OptionSpec;

// A spec of just a name describes an option that needs a value, while the false on "help" makes it
// a plain flag. The table below relies on both: "--amount" alone is refused for want of a value,
// and "--help=yes" is refused for having one.
const std::vector<OptionSpec> kSpecs = {{"help", false}, {"gateway"}, {"amount"}};

// Each row goes through parseWords on its own with a fresh problem string, so a message left by
// one row cannot satisfy the next. A refused row must give no result at all, not a partly filled
// one.
TEST(CliWords, OptionsTakeTheirValueEitherWayOnceEach) {
    struct Case {
        std::vector<std::string> words;
        std::map<std::string, std::string> values;
        std::vector<std::string> rest;
        const char* problem;  // nullptr when the words are fine
    };
    // The rows pin down the edges of the grammar. An equals sign settles the value even when
    // nothing follows it, so "--amount=" gives an empty value and leaves "x" as a plain word. Only
    // the first equals sign splits, so "--amount=a=b" holds "a=b". An option that needs a value
    // takes the next word even when it starts with a dash, as in "--amount -5". After "--" every
    // word is plain, and -h is recorded under "help".
    const Case cases[] = {
        {{"--gateway", "pavora", "--amount=1250"}, {{"gateway", "pavora"}, {"amount", "1250"}}, {}, nullptr},
        {{"--amount=", "x"}, {{"amount", ""}}, {"x"}, nullptr},
        {{"--amount=a=b"}, {{"amount", "a=b"}}, {}, nullptr},
        {{"-h"}, {{"help", ""}}, {}, nullptr},
        {{"one", "--", "--gateway"}, {}, {"one", "--gateway"}, nullptr},
        {{"--amount", "-5"}, {{"amount", "-5"}}, {}, nullptr},
        {{"--gateway", "a", "--gateway=b"}, {}, {}, "option --gateway given twice"},
        {{"--colour", "red"}, {}, {}, "unknown option --colour"},
        {{"--colour=red"}, {}, {}, "unknown option --colour"},
        {{"-x"}, {}, {}, "unknown option -x"},
        {{"--amount"}, {}, {}, "option --amount needs a value"},
        {{"--help=yes"}, {}, {}, "option --help takes no value"},
        {{"--\x1b[2J"}, {}, {}, "unknown option --\\x1B[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::string problem;
        const auto parsed = cli::parseWords(c.words, kSpecs, &problem);
        // A row with a problem ends here, because its values and rest columns are left empty and
        // say nothing about what was parsed before the refusal.
        if (c.problem) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(problem, c.problem);
            continue;
        }
        ASSERT_TRUE(parsed) << problem;
        EXPECT_EQ(parsed->values, c.values);
        EXPECT_EQ(parsed->words, c.rest);
    }
}

// Text the user typed is echoed in messages, so a control sequence in it must come out as visible
// characters rather than act on the terminal. Printable text has to pass through unchanged.
TEST(CliWords, ControlCharactersAreShownEscaped) {
    // Doubling the backslash keeps the output unambiguous: a typed backslash followed by "x1B"
    // cannot look like an escaped ESC. The C1 control U+009B arrives as the two UTF-8 bytes C2 9B
    // and is shown as one code point, while C3 A9, also two bytes, is a printable letter and
    // stays. The NUL row gives its length, 5, since a plain C string would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\x1b[31mb", "a\\x1B[31mb"},
        {"line\nbreak\ttab\rret", "line\\nbreak\\ttab\\rret"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009B31m"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(cli::escaped(text), shown);
    }
}

// A private folder for a test's files, gone with it.
class ScratchFolder {
  public:
    // mkdtemp replaces the XXXXXX in the array itself, so the array must be writable and is copied
    // only after success. On failure path_ stays empty, which is why the tests assert that path()
    // is not empty before they use the folder.
    ScratchFolder() {
        char pattern[] = "/tmp/vendamo-cli-files-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. The
    // emptiness check skips the removal when no folder was ever made.
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would name the same directory, and whichever object died first would delete it under
    // the other.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file, so the contents are complete before the path is returned. An existing file of that
    // name is truncated and rewritten, and binary mode keeps the bytes as given.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        return (path_ / name).string();
    }
    // Sparse: as large as asked, without taking the disk.
    std::string sized(const std::string& name, std::uintmax_t size) const {
        // resize_file needs a file that exists, so one byte is written first. Growing it to 100u
        // << 20, for example, gives a reported size of 104857600 bytes with a hole after the first
        // byte.
        std::ofstream(path_ / name, std::ios::binary).put('x');
        std::filesystem::resize_file(path_ / name, size);
        return (path_ / name).string();
    }
    // Returns an empty string when the FIFO could not be made, so that a caller can assert on the
    // path instead of going on with a file of the wrong kind.
    std::string fifo(const std::string& name) const {
        const std::string at = (path_ / name).string();
        return ::mkfifo(at.c_str(), 0600) == 0 ? at : std::string();
    }
    // The target is stored as given and need not lie in the folder, which lets a test point a name
    // at a device. create_symlink throws if the name is already taken, so a caller replacing a
    // file removes it first.
    std::string linkTo(const std::string& name, const std::string& target) const {
        std::filesystem::create_symlink(target, path_ / name);
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

// Covers both places where readSmallFile applies its limit, the size reported by fstat and the
// running count while reading, along with its refusals by kind. A row's problem holds only the end
// of the message; the path in front of it is added when the row is compared.
TEST(CliFiles, OnlyRegularFilesUpToTheirLimitAreRead) {
    const ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    constexpr std::size_t kLimit = 64;
    struct Case {
        const char* what;
        std::string path;
        const char* text;     // nullptr when refused
        const char* problem;  // what the refusal says after the quoted path
        bool missing;
    };
    const std::string fifo = folder.fifo("fifo");
    ASSERT_FALSE(fifo.empty());
    // The limit is inclusive: 64 bytes are read and 65 refused. The /proc file reports a size of
    // 0, so it passes the size check after the open and is refused only once the bytes read pass
    // 64. Links are followed, so the link to /dev/zero is judged as the device it leads to.
    const Case cases[] = {
        {"a small file", folder.write("small", "maker https://127.0.0.1:1\n"), "maker https://127.0.0.1:1\n",
         nullptr, false},
        {"an empty file", folder.write("empty", ""), "", nullptr, false},
        {"a file at the limit", folder.write("full", std::string(kLimit, 'a')), nullptr, nullptr, false},
        {"one byte past the limit", folder.write("over", std::string(kLimit + 1, 'a')), nullptr,
         " is larger than 64 bytes", false},
        {"a hundred megabytes", folder.sized("huge", 100u << 20), nullptr, " is larger than 64 bytes", false},
        // Its size says nothing, and it grows as it is read.
        {"a file of the system's that reads longer than its size", "/proc/self/status", nullptr,
         " is larger than 64 bytes", false},
        {"a FIFO nobody writes to", fifo, nullptr, " is not a regular file", false},
        {"a device that never ends", "/dev/zero", nullptr, " is not a regular file", false},
        {"a link to that device", folder.linkTo("zero", "/dev/zero"), nullptr, " is not a regular file",
         false},
        {"a folder", folder.path().string(), nullptr, " is not a regular file", false},
        {"nothing there", (folder / "none").string(), nullptr, ": No such file or directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cli::SmallFile file = cli::readSmallFile(c.path, kLimit);
        EXPECT_EQ(file.missing, c.missing);
        // Whether a row expects success is decided by problem, not by text. The row at the limit
        // leaves both null, and its expected contents are then built as 64 letters "a".
        if (!c.problem) {
            ASSERT_TRUE(file.text) << file.problem;
            EXPECT_EQ(*file.text, c.text ? std::string(c.text) : std::string(kLimit, 'a'));
            EXPECT_EQ(file.problem, "");
            continue;
        }
        EXPECT_FALSE(file.text);
        // A missing path fails in stat and is worded as cannot read "path": reason, while the
        // other refusals start with the quoted path. The paths here hold nothing that needs
        // escaping, so they can be compared as they are.
        EXPECT_EQ(file.problem, (c.missing ? "cannot read \"" : "\"") + c.path + "\"" + c.problem);
    }
}

// What the path names may change between the look at it and the open: the opened file is looked at
// again, and read only when it is still a regular file.
TEST(CliFiles, AFileSwappedAfterTheLookIsReadOnlyWhenItIsStillARegularFile) {
    const ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    constexpr std::size_t kLimit = 64;
    const std::string path = (folder / "swapped").string();
    struct Case {
        const char* what;
        std::function<void()> swap;
        const char* problem;  // nullptr when read
    };
    // The /dev/null row matters because that device gives end of file at once: without the check
    // on the opened file it would pass as an empty regular file. The FIFO row depends on the
    // non-blocking open, since opening a FIFO for reading otherwise waits for a writer.
    const Case cases[] = {
        {"by another regular file", [&] { folder.write("swapped", "other\n"); }, nullptr},
        {"by a link to a device that reads empty",
         [&] {
             // The name has to be free first, because neither a link nor a FIFO nor a folder can
             // be created over an existing file.
             std::filesystem::remove(path);
             folder.linkTo("swapped", "/dev/null");
         },
         " is not a regular file"},
        {"by a FIFO nobody writes to",
         [&] {
             std::filesystem::remove(path);
             folder.fifo("swapped");
         },
         " is not a regular file"},
        {"by a folder",
         [&] {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row may have left a link, a FIFO or a folder at this path. Writing without
        // removing it would go through the link to the device, or block on a FIFO that nobody
        // reads. remove_all also copes with the folder and with a path that is not there yet.
        std::filesystem::remove_all(path);
        folder.write("swapped", "maker https://127.0.0.1:1\n");
        // Shows that the hook ran. Without it, a refusal made by the first look would carry the
        // same message and the row would pass without testing the second look.
        bool swapped = false;
        const cli::SmallFile file = cli::readSmallFile(path, kLimit, [&] {
            c.swap();
            swapped = true;
        });
        EXPECT_TRUE(swapped);
        if (!c.problem) {
            ASSERT_TRUE(file.text) << file.problem;
            EXPECT_EQ(*file.text, "other\n") << "what is there at the open";
            continue;
        }
        EXPECT_FALSE(file.text) << *file.text;
        EXPECT_EQ(file.problem, "\"" + path + "\"" + c.problem);
    }
}

// Checks how summarise counts its rows, the status it gives and the text it builds. A device
// without a driver gets its own count and enters neither side of "n of m flows passed".
TEST(DemoSummary, NoDriverRowsSaySoAndAreNeitherPassedNorFailed) {
    using demo::FlowOutcome;
    FlowOutcome sale{"sale", "R620", "draviton", true, false, "approved ch_1"};
    // This row carries true in both flags, so it would count as passed if the second flag did not
    // take precedence. The expected "1 of 1" below shows that it is left out of both numbers.
    FlowOutcome noDriver{"no driver", "Kespa (classic Bluetooth)", "draviton", true, true, "not driven"};
    FlowOutcome failed{"void", "R620", "draviton", false, false, "failed at: no void result"};

    const auto clean = demo::summarise({sale, noDriver});
    EXPECT_EQ(clean.status, 0);
    EXPECT_NE(clean.table.find("no driver  not driven"), std::string::npos) << clean.table;
    EXPECT_EQ(clean.table.find("passed     not driven"), std::string::npos) << clean.table;
    EXPECT_NE(clean.table.find("1 of 1 flows passed; 1 device(s) without a driver"), std::string::npos)
        << clean.table;
    EXPECT_TRUE(clean.failures.empty());

    // One failed flow is enough for status 1. The three rows give "1 of 2", since the row without
    // a driver is not part of the total, and the failure text names the flow, the device, the
    // gateway and the outcome.
    const auto broken = demo::summarise({sale, noDriver, failed});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.table.find("1 of 2 flows passed"), std::string::npos) << broken.table;
    EXPECT_EQ(broken.failures, "demo failed: void with R620 through draviton: failed at: no void result\n");

    // A run with no flows has nothing to show as passed, so it must not end with a status of
    // success.
    EXPECT_EQ(demo::summarise({}).status, 1);
}

// ---- The program itself ---------------------------------------------------------------------------

struct Answer {
    int status = -1;
    int signal = 0;  // the signal that ended the program, for failure messages
    std::string out;
    std::string err;
};

// A child that should answer at once: stopped after `within`, and, where no sanitizer needs the
// address space, kept to `memoryBytes` of it, so that one that hangs or fills its memory fails the
// test instead of the machine.
struct Bounds {
    std::chrono::seconds within{0};  // 0: as long as it takes
    std::uint64_t memoryBytes = 0;   // 0: no cap
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros and Clang through __has_feature. The second
// test is nested because a compiler without __has_feature could not parse a condition that calls
// it. Sanitizers reserve very large stretches of address space, so an address-space cap would stop
// such a build from starting.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs a program (its path, then its words) until it exits; `environment` entries are added to its own.
Answer runProgram(const std::vector<std::string>& command, const std::vector<std::string>& environment = {},
                  const Bounds& bounds = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // The cap is set in the child, between the fork and the exec, so it carries over to the
        // program being started and leaves the test process alone.
        if (bounds.memoryBytes && !kSanitized) {
            const rlimit cap{bounds.memoryBytes, bounds.memoryBytes};
            ::setrlimit(RLIMIT_AS, &cap);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::unsetenv("VENDAMO_LOG_LEVEL");
        // Runs after VENDAMO_LOG_LEVEL has been removed, so the setting of whoever runs the tests
        // has no effect, while an entry given by the caller can still turn it on. putenv keeps the
        // pointer it is given; the strings live on in the child until the exec copies them.
        for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
        // execv wants an array of pointers ended by a null, and takes the first word as the path
        // of the program. It returns only on failure; _exit(127) then ends the forked copy without
        // running the test process's own exit handlers, and the test sees status 127.
        std::vector<char*> argv;
        for (const auto& w : command) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The mutex guards exited, which tells the watchdog that the child has been reaped. The thread
    // is started after the fork, and only when a time limit was asked for.
    std::mutex mutex;
    std::condition_variable ended;
    bool exited = false;
    std::thread watchdog;
    if (bounds.within.count() > 0) {
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            // wait_for gives back the value of exited, so the kill happens only when the time has
            // run out and the child has not been marked as finished. The predicate also covers
            // spurious wake-ups and a child that ended before this thread began to wait.
            if (!ended.wait_for(lock, bounds.within, [&] { return exited; })) ::kill(child, SIGKILL);
        });
    }
    Answer answer;
    // Reads until end of file, which comes only when every copy of the write end is closed. That
    // is why the parent closes its own copies right after the fork; if it kept one, this loop
    // would never finish.
    const auto drain = [](int fd, std::string* into) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            into->append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    };
    // The two streams are drained at the same time. Read one after the other, a child that filled
    // the stderr pipe would block on its write while this process waited for stdout, and neither
    // would go on. The join comes before answer.err is used.
    std::thread errors(drain, err[0], &answer.err);
    drain(out[0], &answer.out);
    errors.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    {
        std::lock_guard lock(mutex);
        // The flag is set under the mutex before the notification, so the watchdog either sees it
        // when it checks or is already waiting and gets woken. The join after it must come before
        // the locals that the thread refers to go out of scope.
        exited = true;
    }
    ended.notify_all();
    if (watchdog.joinable()) watchdog.join();
    // An exit status has a meaning only after a normal exit. A child killed by the watchdog gives
    // status -1 and signal 9, so a timeout can be told apart from a wrong answer.
    answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    answer.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return answer;
}

// Runs vendamo-cli with the words.
Answer runCli(const std::vector<std::string>& words, const std::vector<std::string>& environment = {},
              const Bounds& bounds = {}) {
    std::vector<std::string> command{VENDAMO_CLI_PATH};
    command.insert(command.end(), words.begin(), words.end());
    return runProgram(command, environment, bounds);
}

// A table of calls that the program can answer without running a sale or serving anything: help
// and version go to stdout with status 0, and usage errors go to stderr with status 2. The text
// column holds only a telling part of the answer, so the rest of the wording may change.
TEST(Cli, AnswersEachWayOfCallingItOnTheRightStreamWithTheRightStatus) {
    enum Stream { Out, Err };
    struct Case {
        std::vector<std::string> words;
        int status;
        Stream stream;     // where the answer goes; the other stream stays empty
        const char* text;  // what the answer holds
    };
    // The table keeps pointers into this string through c_str(), so it has to be declared before
    // the table and stay unchanged while the rows are run.
    const std::string version = std::string("vendamo-cli ") + VENDAMO_VERSION + "\n";
    const Case cases[] = {
        {{"--help"}, 0, Out, "usage: vendamo-cli <command> [options]"},
        {{"-h"}, 0, Out, "usage: vendamo-cli <command> [options]"},
        {{"help"}, 0, Out, "usage: vendamo-cli <command> [options]"},
        {{"help", "sale"}, 0, Out, "usage: vendamo-cli sale --gateway"},
        {{"--help", "sim"}, 0, Out, "usage: vendamo-cli sim <emulator>"},
        {{"sale", "--help"}, 0, Out, "--peers DIR"},
        {{"sale", "-h"}, 0, Out, "usage: vendamo-cli sale"},
        {{"sim", "--help"}, 0, Out, "demo-pavora-merchant (pavora)"},
        {{"demo", "--help"}, 0, Out, "usage: vendamo-cli demo"},
        {{"--version"}, 0, Out, version.c_str()},
        {{"version"}, 0, Out, version.c_str()},
        {{}, 2, Err, "vendamo-cli: no command given"},
        {{"frobnicate"}, 2, Err, "vendamo-cli: unknown command \"frobnicate\""},
        {{"\x1b]0;owned\x07"}, 2, Err, "unknown command \"\\x1B]0;owned\\x07\""},
        {{"--frob"}, 2, Err, "vendamo-cli: unknown option --frob"},
        {{"help", "frobnicate"}, 2, Err, "unknown command \"frobnicate\""},
        {{"version", "now"}, 2, Err, "vendamo-cli version: unexpected \"now\""},
        {{"demo", "--fast"}, 2, Err, "vendamo-cli demo: unknown option --fast"},
        {{"sale", "--gateway=pavora", "--device=castles", "--amount=12.50"},
         2,
         Err,
         "amount \"12.50\" is not a whole number of minor units"},
        {{"sale", "--gateway", "pavora", "--gateway", "draviton"}, 2, Err, "option --gateway given twice"},
        {{"sale", "--colour", "red"}, 2, Err, "vendamo-cli sale: unknown option --colour"},
        {{"sale", "--gateway", "pavora", "--device", "castles"},
         2,
         Err,
         "vendamo-cli sale: missing --amount"},
        {{"sale", "--gateway", "pavora", "--device", "castles", "--amount"},
         2,
         Err,
         "option --amount needs a value"},
        {{"sale", "--gateway=no\twhere", "--device=r620", "--amount=1250"},
         2,
         Err,
         "unknown gateway \"no\\twhere\"; valid gateways: draviton, vuredudu, pavora"},
        {{"sale", "--gateway=pavora", "--device=r620", "--amount=1250"},
         2,
         Err,
         "unknown device \"r620\" for gateway pavora; valid devices: castles"},
        {{"sale", "--gateway=pavora", "--device=castles", "--amount=1250", "--maker=https://127.0.0.1:1"},
         2,
         Err,
         "missing --gateway-url, --ca, --public-key"},
        {{"sale", "--gateway=vuredudu", "--device=orvik", "--amount=1250", "--maker=m", "--gateway-url=g",
          "--ca=c", "--public-key=k"},
         2,
         Err,
         "missing --tms"},
        {{"sale", "--gateway=pavora", "--device=castles", "--amount=1250", "--peers=/nonexistent/peers"},
         2,
         Err,
         "no endpoints file in \"/nonexistent/peers\""},
        {{"sale", "extra"}, 2, Err, "vendamo-cli sale: unexpected \"extra\""},
        {{"sim"}, 2, Err, "vendamo-cli sim: which emulator?"},
        {{"sim", "nothing"}, 2, Err, "no emulator named \"nothing\""},
        {{"sim", "castles", "posmate"}, 2, Err, "one emulator at a time"},
        {{"sim", "castles", "--dir=/tmp"}, 2, Err, "--dir is for the HTTPS peers"},
        {{"sim", "peers", "--port", "7000"}, 2, Err, "\"peers\" are several servers"},
        {{"sim", "--port=70000", "castles"}, 2, Err, "--port takes 0 to 65535, not \"70000\""},
        {{"sim", "castles", "--port", "1", "--port", "2"}, 2, Err, "option --port given twice"},
        {{"sim", "castles", "--card", "amex"}, 2, Err, "--card takes visa or none, not \"amex\""},
        {{"sim", "echo", "--card", "visa"}, 2, Err, "--card is for the gateways' devices"},
        {{"sim", "posmate", "--card=none"}, 2, Err, "the posmate emulator always reads its card"},
        {{"sim", "r620", "--port", "7000"}, 2, Err, "--port is for the TCP devices and the HTTPS peers"},
        {{"sim", "--help"}, 0, Out, "r620             the R620 reader of the Draviton gateway"},
        {{"sim", "--help"}, 0, Out, "oropad           an OroPad reader with old firmware"},
        {{"sim", "oropad", "--port", "7000"}, 2, Err, "--port is for the TCP devices and the HTTPS peers"},
        {{"sim", "echo", "--card", "none"}, 2, Err, "orvik, bluepad50, posmate, castles, r620, oropad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const Answer answer = runCli(c.words);
        EXPECT_EQ(answer.status, c.status) << answer.out << answer.err;
        // Picks the stream that must hold the answer and the one that must stay empty, so a
        // message printed on both streams, or on the wrong one, fails the row.
        const std::string& on = c.stream == Out ? answer.out : answer.err;
        const std::string& off = c.stream == Out ? answer.err : answer.out;
        EXPECT_NE(on.find(c.text), std::string::npos) << on;
        EXPECT_EQ(off, "");
        // Checked on every row, but it matters most for the command word that starts with ESC: the
        // program has to name that word in its error without sending the raw byte back.
        EXPECT_EQ(on.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
    }
}

// `sim peers` serves the maker server and every gateway emulator, writes what a host needs to trust
// and reach them, and stops cleanly when told; `sale --peers` runs against them instead of starting
// emulators of its own, without a library line or a merchant token in its output.
TEST(Cli, ASaleRunsAgainstThePeersThatSimServes) {
    // mkdtemp fills in the name within this array, and the same array is later handed to the child
    // as the value of --dir, so both processes use one folder.
    char pattern[] = "/tmp/vendamo-cli-peers-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path dir(pattern);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t sim = ::fork();
    if (sim == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        // The served program's stderr is discarded, so only stdout is read from it and nothing can
        // block on an unread error stream.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(VENDAMO_CLI_PATH, VENDAMO_CLI_PATH, "sim", "peers", "--dir", pattern, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The folder is looked at every 50 ms for up to 30 seconds. The endpoints file is what the
    // sales below need, and the assertion after the loop tells a timeout from success.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "endpoints") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(dir / "endpoints"));
    // The files are written before the servers are announced; wait for the announcement too.
    std::string announced;
    char buffer[4096];
    // A read may end in the middle of a line, so the text is gathered and searched as a whole. If
    // the program dies, the read returns 0 and the loop ends, and the expectations on the
    // listening lines then fail and print what did arrive.
    while (announced.find("try: vendamo-cli sale") == std::string::npos) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        announced.append(buffer, static_cast<std::size_t>(n));
    }
    for (const char* peer : {"maker", "draviton-server", "pavora-gateway", "vuredudu-gateway", "tms"}) {
        SCOPED_TRACE(peer);
        EXPECT_NE(announced.find(std::string("sim ") + peer + " listening on https://127.0.0.1:"),
                  std::string::npos)
            << announced;
    }
    std::ifstream ca(dir / "ca.pem");
    const std::string caText((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
    std::size_t authorities = 0;
    // Advancing by one after a match keeps the search from finding the same marker again. At the
    // end find returns npos, which ends the loop before the step is applied.
    for (std::size_t at = 0; (at = caText.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at)
        ++authorities;
    EXPECT_EQ(authorities, 5u) << "one authority per served peer";
    EXPECT_TRUE(std::filesystem::exists(dir / "public.pem"));

    // Each sale's card summary as the gateway's driver reads it from what the emulators answered.
    const struct {
        const char* gateway;
        const char* device;
        vplatform::Value card;
    } sales[] = {
        {"pavora",
         "castles",
         {{"First6", "476173"},
          {"Last4", "0010"},
          {"Type", "Visa"},
          {"ExpDate", "1225"},
          {"Name", "CARD/TEST "}}},
        {"draviton", "r620", {{"First6", "476173"}, {"Last4", "0119"}}},
        {"vuredudu",
         "orvik",
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
    };
    // Each sale is a process of its own that learns the addresses and certificates from the shared
    // folder alone, so the peers also have to serve several clients one after another.
    for (const auto& s : sales) {
        SCOPED_TRACE(s.gateway);
        const Answer answer =
            runCli({"sale", std::string("--gateway=") + s.gateway, std::string("--device=") + s.device,
                    "--amount=1250", "--peers", dir.string()});
        EXPECT_EQ(answer.status, 0) << "signal " << answer.signal << "\n" << answer.out << answer.err;
        EXPECT_NE(answer.out.find("1 of 1 flows passed"), std::string::npos) << answer.out;
        std::smatch sale;
        // The dot does not match a line break in this regular expression syntax, so the greedy
        // group runs to the last closing brace of the same line and takes in nested braces without
        // running into later output.
        ASSERT_TRUE(std::regex_search(answer.out, sale, std::regex("transactionSaleCompleted: (\\{.*\\})")))
            << answer.out;
        const auto result = vplatform::Value::parse(sale[1].str(), nullptr, false);
        // Checked before the field is looked up, so output that is not an object fails here with
        // the captured text instead of in the lookup below.
        ASSERT_TRUE(result.is_object() && result.contains("Cardinfo")) << sale[1];
        // Cardinfo is itself a string holding JSON text, so it needs a second parse before it can
        // be compared by value. That makes the order of the fields and the spacing irrelevant.
        EXPECT_EQ(vplatform::Value::parse(result["Cardinfo"].get<std::string>(), nullptr, false), s.card);
        EXPECT_NE(answer.out.find("signature verified there"), std::string::npos) << answer.out;
        // Had the sale started emulators of its own, it would have named them with these words.
        // Their absence shows that the addresses in the folder were used.
        for (const char* own : {"gateway emulator", "server emulator", "maker-server emulator"})
            EXPECT_EQ(answer.out.find(own), std::string::npos) << "no peer emulator of its own: " << own;
        // The demo tokens contain this prefix, as in "demo-pavora-merchant" from the help text, so
        // one search covers the tokens of all the gateways.
        EXPECT_EQ(answer.out.find("demo-"), std::string::npos) << "no merchant token";
        EXPECT_EQ(answer.out.find("vendamo: "), std::string::npos) << "no library line";
        EXPECT_EQ(answer.err, "");
    }

    ::kill(sim, SIGTERM);
    int status = 0;
    ::waitpid(sim, &status, 0);
    // What the child wrote before it ended stays in the pipe after it has been reaped, so the
    // closing message can still be collected here. The loop ends at end of file.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        announced.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // A process without a handler would also end on SIGTERM, but by the signal. Asking for a
    // normal exit with status 0 shows that the program caught it and shut down by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << WEXITSTATUS(status) << ", signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(announced.find("sim peers stopped"), std::string::npos) << announced;
    std::filesystem::remove_all(dir);
}

// Files named for a sale that are not small regular files are refused at once, naming them, before
// anything is started: a FIFO would hold the program forever, a device that never ends or a huge file
// would fill its memory.
TEST(Cli, ASaleRefusesPeerFilesThatAreNotSmallRegularFiles) {
    const ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // One peer per line, its name and then its address. Nothing needs to listen on these ports,
    // because every row expects a refusal before a connection is tried.
    const std::string good = "maker https://127.0.0.1:1\npavora-gateway https://127.0.0.1:2\n";
    // The key and the authorities hold just a header line. They only have to be small regular
    // files, so that in each row the refusal is about the other file.
    const std::string key = folder.write("public.pem", "-----BEGIN PUBLIC KEY-----\n");
    const std::string ca = folder.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // A peers folder whose endpoints file is a FIFO, and one whose authorities are the zero device.
    std::filesystem::create_directory(folder / "fifo-peers");
    ASSERT_EQ(::mkfifo((folder / "fifo-peers" / "endpoints").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "zero-peers");
    std::ofstream((folder / "zero-peers" / "endpoints").string()) << good;
    // The endpoints of this folder are readable, so the program gets past them and has to refuse
    // the authorities. The link makes sure that the target's kind counts and not that of the name.
    std::filesystem::create_symlink("/dev/zero", folder / "zero-peers" / "ca.pem");
    std::filesystem::copy_file(key, folder / "zero-peers" / "public.pem");
    const std::string fifo = folder.fifo("key-fifo");
    // 100u << 20 is 104857600 bytes, well past the 1048576 that the expected message gives as the
    // limit.
    const std::string huge = folder.sized("huge-ca.pem", 100u << 20);

    const std::vector<std::string> sale = {"sale", "--gateway=pavora", "--device=castles", "--amount=1250"};
    const std::vector<std::string> addresses = {"--maker=https://127.0.0.1:1",
                                                "--gateway-url=https://127.0.0.1:2"};
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string problem;
    };
    const Case cases[] = {
        {"endpoints that are a FIFO",
         {"--peers", (folder / "fifo-peers").string()},
         "\"" + (folder / "fifo-peers" / "endpoints").string() + "\" is not a regular file"},
        {"authorities that never end",
         {"--peers", (folder / "zero-peers").string()},
         "\"" + (folder / "zero-peers" / "ca.pem").string() + "\" is not a regular file"},
        {"the zero device itself",
         {"--ca=/dev/zero", "--public-key=" + key},
         "\"/dev/zero\" is not a regular file"},
        {"a hundred megabytes of authorities",
         {"--ca=" + huge, "--public-key=" + key},
         "\"" + huge + "\" is larger than 1048576 bytes"},
        {"a key that is a FIFO",
         {"--ca=" + ca, "--public-key=" + fifo},
         "\"" + fifo + "\" is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = sale;
        words.insert(words.end(), c.options.begin(), c.options.end());
        // With --peers the addresses come from the folder's endpoints file. The rows that name
        // their files directly must give the addresses too, or the program would answer that
        // options are missing before it looked at a file.
        if (c.options.front() != "--peers") words.insert(words.end(), addresses.begin(), addresses.end());
        // 30 seconds and 2ull << 30, which is 2147483648 bytes of address space. A program that
        // hung on the FIFO would be killed and report -1, and one that tried to swallow /dev/zero
        // would run into the cap, so neither could give the expected 2.
        const Answer answer = runCli(words, {}, Bounds{std::chrono::seconds(30), 2ull << 30});
        EXPECT_EQ(answer.status, 2) << answer.out << answer.err;
        EXPECT_NE(answer.err.find("vendamo-cli sale: " + c.problem), std::string::npos) << answer.err;
        EXPECT_EQ(answer.out, "") << "nothing was started";
    }
}

// A `vendamo-cli sim` child: its stdout read line by line, stopped by SIGTERM when the test is done.
class SimChild {
  public:
    // The words are taken by value because execv wants pointers to writable characters, which
    // data() gives on a string that is not const. If the pipe cannot be made, both members stay at
    // -1 and the destructor does nothing.
    explicit SimChild(std::vector<std::string> words) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            std::vector<char*> argv{const_cast<char*>(VENDAMO_CLI_PATH), const_cast<char*>("sim")};
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(VENDAMO_CLI_PATH, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    // SIGKILL cannot be caught, so the wait after it ends even when the child ignores SIGTERM, and
    // the wait also clears away the zombie. After a successful stop() pid_ is -1, so a number the
    // system may have given to another process is not signalled.
    ~SimChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The next line, or nothing when none comes within the time.
    std::optional<std::string> line(std::chrono::seconds within = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            // The buffer is searched before the pipe, since one read can bring several lines. If
            // "a\nb\nc" arrives at once, two calls return "a" and "b" without reading again, and
            // "c" waits for its line break.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            // The time left is worked out again on each round, so a child that sends small pieces
            // without a line break cannot stretch the wait past the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            // End of file or an error also means that no further line will come. Text without its
            // line break is not returned; it stays in the buffer, where rest() shows it for a
            // failure message.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // SIGTERM, then its exit status once it has gone, or nothing when it is still there after a while.
    std::optional<int> stop(std::chrono::seconds within = std::chrono::seconds(30)) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes this a look rather than a wait, so the deadline holds and the output
            // can be read in between. Looking also reaps the child once it has ended.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Marks the child as gone, so the destructor neither signals nor waits for a
                // number that is no longer ours.
                pid_ = -1;
                // An end by signal is reported the way shells do it, as 128 plus the number:
                // SIGTERM gives 143. The tests compare with 0, so that counts as an unclean stop.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // Its last lines, read as they come, keep the wait a wait on the child.
            pollfd p{out_, POLLIN, 0};
            // The pause between two looks is at most 100 ms. Reading here also keeps a child that
            // prints a lot while it shuts down from blocking on a full pipe.
            if (::poll(&p, 1, 100) > 0) {
                char chunk[512];
                const ssize_t n = ::read(out_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return std::nullopt;
    }
    // What was read but not yet taken by line(), including what stop() gathered. The tests look
    // for the closing message here.
    const std::string& rest() const { return buffer_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Each served device says how a host attaches it, in a line of code with the exact AccessoryInfo it
// announces itself with, and which name the gateway's driver takes; the R620 names the bus of its
// Bluetooth service and its address. Each stops cleanly when told.
TEST(Cli, ServedDevicesSayHowToAttachThem) {
    struct Case {
        const char* device;
        const char* card;  // --card
        vplatform::accessory::AccessoryInfo info;
        const char* connect;
        const char* cardLine;
    };
    const char* const visa =
        "card: a Visa chip card, 476173******0010, presented when the device asks for one";
    const Case cases[] = {
        {"castles", "visa", sim::CastlesReader::defaultInfo(),
         "under the pavora gateway: vendamo->connectDeviceConfigerror(\"MP200\"", visa},
        {"orvik", "visa", sim::OrvikDevice::defaultInfo(),
         "under the vuredudu gateway: vendamo->connectDeviceConfigerror(\"Orvik PED\"", visa},
        {"castles", "none", sim::CastlesReader::defaultInfo(),
         "under the pavora gateway: vendamo->connectDeviceConfigerror(\"MP200\"", "card: none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " --card " + c.card);
        SimChild sim({c.device, "--card", c.card});
        const auto listening = sim.line();
        ASSERT_TRUE(listening);
        const std::string prefix = std::string("sim ") + c.device + " listening on 127.0.0.1:";
        // rfind with a start of 0 can only match at the beginning, so this is a test for a prefix.
        // What follows the prefix is the port, which the next expected line needs.
        ASSERT_EQ(listening->rfind(prefix, 0), 0u) << *listening;
        const std::string port = listening->substr(prefix.size());
        const auto attach = sim.line();
        ASSERT_TRUE(attach);
        // Builds the list as it appears between the braces of the printed code: the first entry
        // gets an opening quote only, the later ones a comma before it. Entries x and y give "x",
        // "y".
        std::string protocols;
        for (const auto& p : c.info.protocolStrings)
            protocols += (protocols.empty() ? "\"" : ", \"") + p + "\"";
        // Compared whole rather than searched, since the line is meant to be pasted into a host.
        // The values come from the same defaultInfo() the emulator announces, so the text follows
        // when those change.
        EXPECT_EQ(*attach, "attach it with: vplatform::accessory::connectTcpAccessory({.name = \"" +
                               c.info.name + "\", .manufacturer = \"" + c.info.manufacturer +
                               "\", .modelNumber = \"" + c.info.modelNumber + "\", .serialNumber = \"" +
                               c.info.serialNumber + "\", .firmwareRevision = \"" + c.info.firmwareRevision +
                               "\", .hardwareRevision = \"" + c.info.hardwareRevision +
                               "\", .protocolStrings = {" + protocols + "}}, \"127.0.0.1\", " + port +
                               ", &error);");
        const auto connect = sim.line();
        ASSERT_TRUE(connect);
        EXPECT_NE(connect->find(c.connect), std::string::npos) << *connect;
        // Comparing the optional directly means that a line that never came fails the expectation,
        // without a separate check. The same holds for the exit status from stop().
        EXPECT_EQ(sim.line(), c.cardLine);
        EXPECT_EQ(sim.stop(), 0);
    }

    SimChild r620({"r620"});
    const auto served = r620.line();
    ASSERT_TRUE(served);
    const std::string at = "sim r620 on the Bluetooth service stand-in at ";
    ASSERT_EQ(served->rfind(at, 0), 0u) << *served;
    // The bus address differs from run to run, so it is taken from this line and then required,
    // unchanged, in the attach line below.
    const std::string bus = served->substr(at.size());
    EXPECT_EQ(bus.rfind("unix:path=", 0), 0u) << bus;
    const auto reader = r620.line();
    ASSERT_TRUE(reader);
    // The address must be six pairs of capital hex digits joined by colons; only its form is
    // checked, since its value is not given beforehand.
    EXPECT_TRUE(std::regex_match(*reader, std::regex("reader RDR10620-LE at ([0-9A-F]{2}:){5}[0-9A-F]{2}")))
        << *reader;
    EXPECT_EQ(r620.line(),
              "attach it with: vplatform::ble::setBluezSettings({.busAddress = \"" + bus +
                  "\", .serviceName = \"org.bluez\"}); vplatform::ble::setRadioBackendName(\"bluez\");");
    EXPECT_EQ(r620.line(),
              "then, under the draviton gateway: vendamo->connectDeviceConfigerror(\"R620\", &error);");
    EXPECT_EQ(r620.line(),
              "card: a Visa chip card, 476173******0119, presented when the reader asks for one");
    // Its bus goes with it: the daemon behind it hears the stop too.
    EXPECT_EQ(r620.stop(), 0) << r620.rest();
    EXPECT_NE(r620.rest().find("sim r620 stopped"), std::string::npos) << r620.rest();
}

#ifdef SALE_HOST_PROCESS
// Each device `sim` serves announces the card its cardholder presents, and a sale a host in another
// process runs on it, through the gateway that takes the device and the peers `sim peers` serves,
// reports that card: its first six and last four digits, and its brand where the gateway names one.
TEST(Cli, EachServedDeviceAnnouncesTheCardASaleOnItReports) {
    char pattern[] = "/tmp/vendamo-cli-card-peers-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path dir(pattern);
    SimChild peers({"peers", "--dir", dir.string()});
    // Skips the lines before the one that starts with "try: ", the last step of the peers'
    // announcement. When no line comes, the condition also enters the body, where the assertion
    // ends the test instead of letting it go on without peers.
    for (auto line = peers.line(); !line || line->rfind("try: ", 0) != 0; line = peers.line())
        ASSERT_TRUE(line) << "the peers never said they were ready";

    struct Case {
        const char* device;
        const char* gateway;
        bool bluez;  // served through the Bluetooth service stand-in, driven as the R620
    };
    const Case cases[] = {
        {"orvik", "vuredudu", false}, {"bluepad50", "vuredudu", false}, {"posmate", "vuredudu", false},
        {"castles", "pavora", false}, {"r620", "draviton", true},       {"oropad", "draviton", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        SimChild sim({c.device});
        // The options that lead the host process to this device, filled from whichever of the two
        // announcements it prints: a TCP port or a Bluetooth bus. If it stays empty, neither line
        // was recognised.
        std::vector<std::string> reach;
        std::smatch announced;
        std::string card;
        for (auto line = sim.line(); line; line = sim.line()) {
            std::smatch at;
            if (std::regex_match(*line, at, std::regex("sim \\S+ listening on 127\\.0\\.0\\.1:([0-9]+)")))
                reach = {"--port", at[1]};
            if (std::regex_match(*line, at, std::regex("sim \\S+ on the Bluetooth service stand-in at (.+)")))
                reach = {"--bluez-bus", at[1]};
            // The card line ends the loop, so the address line has to come before it, as it does
            // for each of these devices.
            if (line->rfind("card: ", 0) == 0) {
                card = *line;
                break;
            }
        }
        ASSERT_FALSE(reach.empty()) << sim.rest();
        // The match keeps positions inside card, which is why card is declared outside the loop
        // and left alone until the comparisons are done. "card: a Visa chip card,
        // 476173******0010, presented" gives Visa, 476173 and 0010.
        ASSERT_TRUE(std::regex_search(card, announced,
                                      std::regex("^card: an? ([A-Za-z]+) .*([0-9]{6})\\*{6}([0-9]{4})")))
            << card;

        // Each host process gets an empty folder of its own, so nothing stored during one sale can
        // affect the next.
        char app[] = "/tmp/vendamo-cli-card-app-XXXXXX";
        ASSERT_TRUE(::mkdtemp(app));
        // The command of the separate host. A device behind the Bluetooth service is named r620 to
        // it even when the OroPad is the one being served, because both are driven under that
        // name.
        std::vector<std::string> host = {SALE_HOST_PROCESS,
                                         "--gateway",
                                         c.gateway,
                                         "--app-dir",
                                         app,
                                         "--peers",
                                         dir.string(),
                                         "--token",
                                         sim::demoMerchant(c.gateway).token,
                                         "--device",
                                         c.bluez ? "r620" : c.device,
                                         "--amount",
                                         "1250",
                                         "--do",
                                         "sale"};
        host.insert(host.end(), reach.begin(), reach.end());
        const Answer answer = runProgram(host, {}, Bounds{std::chrono::seconds(120)});
        std::filesystem::remove_all(app);
        EXPECT_EQ(answer.status, 0) << "signal " << answer.signal << "\n" << answer.out << answer.err;
        // The sale's result: its last, after any the Castles reader's file check refused.
        const std::regex saleLine("(^|\\n)sale (\\{[^\\n]*\\})");
        std::string last;
        // Walks over every result line and keeps the last. The pattern asks for "sale " at the
        // start of a line, so the word inside other output does not count.
        for (auto it = std::sregex_iterator(answer.out.begin(), answer.out.end(), saleLine);
             it != std::sregex_iterator(); ++it)
            last = (*it)[2];
        const auto result = vplatform::Value::parse(last, nullptr, false);
        ASSERT_TRUE(result.is_object() && result.value("Cardinfo", "") != "") << answer.out;
        const auto reported = vplatform::Value::parse(result["Cardinfo"].get<std::string>(), nullptr, false);
        ASSERT_TRUE(reported.is_object()) << result["Cardinfo"];
        EXPECT_EQ(reported.value("First6", ""), announced[2].str()) << card;
        EXPECT_EQ(reported.value("Last4", ""), announced[3].str()) << card;
        // The draviton summary carries no brand, so the brand is compared only where the field
        // exists. The digits above are compared for every device.
        if (reported.contains("Type")) {
            std::string brand = announced[1];
            std::string type = reported.value("Type", "");
            // The announcement writes "Visa" while a gateway may report "VISA", so both are put in
            // capitals before they are compared. The unsigned char parameter keeps toupper within
            // the range it is defined for.
            for (auto* text : {&brand, &type})
                std::transform(text->begin(), text->end(), text->begin(),
                               [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
            EXPECT_EQ(type, brand) << card;
        }
        EXPECT_EQ(sim.stop(), 0) << sim.rest();
    }
    EXPECT_EQ(peers.stop(), 0) << peers.rest();
    std::filesystem::remove_all(dir);
}
#endif

// What `sim` prints of a served peer: its address, then the settings statements that reach it, one
// block per peer.
struct PeerAnnouncement {
    std::map<std::string, std::string> urls;                     // by peer
    std::map<std::string, std::vector<std::string>> statements;  // by peer
    std::vector<std::string> lines;                              // every line, as printed
};

// Reads lines until one starts with lastLine and sorts them by peer on the way. It returns nothing
// when the output ends or stalls first, so a caller never works on half an announcement. The
// closing line is recorded as well.
std::optional<PeerAnnouncement> readPeerAnnouncement(SimChild& sim, const std::string& lastLine) {
    PeerAnnouncement seen;
    const std::regex listening("sim (\\S+) listening on (https://\\S+)");
    const std::regex heading("settings for (\\S+) \\(C\\+\\+, before Vendamo::initwithDelegate\\):");
    // The peer whose block is being read, empty outside a block. A heading sets it and a line that
    // is neither a heading nor indented clears it, so indented text elsewhere is not taken for a
    // statement.
    std::string block;
    for (;;) {
        const auto line = sim.line();
        if (!line) return std::nullopt;
        seen.lines.push_back(*line);
        std::smatch m;
        if (std::regex_match(*line, m, listening)) {
            seen.urls[m[1]] = m[2];
        } else if (std::regex_match(*line, m, heading)) {
            block = m[1];
            // The lookup creates the entry at once, so a peer whose heading is followed by no
            // statements still shows up, with an empty list.
            seen.statements[block];
        } else if (line->rfind("    ", 0) == 0 && !block.empty()) {
            // The four spaces of indentation belong to the printout and not to the statement, so
            // they are cut off before the text is compared or compiled.
            seen.statements[block].push_back(line->substr(4));
        } else {
            block.clear();
        }
        if (line->rfind(lastLine, 0) == 0) return seen;
    }
}

// The text fields of a settings record, as its installed header declares them.
std::vector<std::string> textFieldsOf(const std::string& header) {
    std::ifstream in(std::string(VENDAMO_SOURCE_DIR) + "/" + header);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    const std::regex field("\\n\\s*std::string (\\w+)\\s*[=;{]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it)
        fields.push_back((*it)[1]);
    return fields;
}

// Each served peer prints, as `sim <device>` prints its attach line, the statements a host writes to
// reach it: every text field of every settings record its address feeds, set to what it serves, the
// record put back, and the calls beside it. They compile against the installed headers as printed.
TEST(Cli, ServedPeersPrintTheSettingsThatReachThem) {
    const ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string ca = (folder.path() / "ca.pem").string();
    const std::string bundle = folder.path().string();
    // For each peer: its settings record and header, the field each text field is set to (from the
    // address the peer announced), the fields it does not feed, and its statements besides the record.
    struct Feeds {
        const char* peer;
        const char* record;
        const char* header;
        std::function<std::map<std::string, std::string>(const std::string& url)> fields;
        std::vector<std::string> notFed;
        std::function<std::vector<std::string>(const std::string& url)> more;
    };
    const auto hostPort = [](const std::string& url) { return url.substr(url.find("://") + 3); };
    const Feeds feeds[] = {
        {"maker",
         "vendamo::MakerServerSettings",
         "facade/maker_server_settings.h",
         [&](const std::string& url) {
             return std::map<std::string, std::string>{{"baseUrl", url}, {"caFile", ca}, {"caPem", ""}};
         },
         {"clientCertificatePassphrase"},
         [&](const std::string&) {
             return std::vector<std::string>{"vplatform::Paths::setRoots({.bundle = \"" + bundle +
                                             "\"});  // public.pem, the maker server's key"};
         }},
        {"draviton-server",
         "draviton::DVTServerSettings",
         "draviton/core/dvt_server_settings.h",
         [&](const std::string& url) {
             return std::map<std::string, std::string>{{"baseUrlV2Production", url + "/v2"},
                                                       {"baseUrlV2Staging", url + "/v2"},
                                                       {"v1StagingEndpoint", url},
                                                       {"caFile", ca},
                                                       {"caPem", ""}};
         },
         {},
         [](const std::string& url) {
             return std::vector<std::string>{"draviton::setBaseUrlV1Production(\"" + url + "/v1\");"};
         }},
        {"pavora-gateway",
         "vendamo::PavoraGatewaySettings",
         "corvanta/uesoap/pavora_gateway_settings.h",
         [&](const std::string& url) {
             std::map<std::string, std::string> fields{
                 {"deviceApiHost", hostPort(url)}, {"caFile", ca}, {"caPem", ""}};
             // One emulator answers for all of these hosts, so each of them gets the full address,
             // while deviceApiHost above gets it without the scheme.
             for (const char* host : {"productionHost1", "productionHost2", "productionHost3", "stagingHost",
                                      "sandboxStagingHost", "sandboxHost", "terminalFileHost"})
                 fields[host] = url;
             return fields;
         },
         {"deviceApiHandshakeSalt"},
         [](const std::string&) { return std::vector<std::string>{}; }},
        {"vuredudu-gateway",
         "vendamo::VureDuduGatewaySettings",
         "tillora/vureduduxml/vure_dudu_gateway_settings.h",
         [&](const std::string& url) {
             return std::map<std::string, std::string>{
                 {"liveTestEndpoint", url}, {"testTestEndpoint", url}, {"caFile", ca}, {"caPem", ""}};
         },
         {},
         [](const std::string&) { return std::vector<std::string>{}; }},
        {"tms",
         "vendamo::TerminalManagementSettings",
         "tillora/services/tms/terminal_management_settings.h",
         [&](const std::string& url) {
             return std::map<std::string, std::string>{
                 {"liveTmsUrl", url}, {"testTmsUrl", url}, {"caFile", ca}, {"caPem", ""}};
         },
         {"liveHistoryUrl", "testHistoryUrl"},
         [](const std::string&) {
             return std::vector<std::string>{
                 "// liveHistoryUrl, testHistoryUrl: no transaction-history service is served"};
         }},
    };

    SimChild sim({"peers", "--dir", bundle});
    const auto seen = readPeerAnnouncement(sim, "try: vendamo-cli sale");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->statements.size(), std::size(feeds));
    // Collects the statements of all the peers into one function body, which is compiled at the
    // end.
    std::string program;
    for (const auto& f : feeds) {
        SCOPED_TRACE(f.peer);
        ASSERT_EQ(seen->urls.count(f.peer), 1u);
        const std::string url = seen->urls.at(f.peer);
        // A peer without a block gives an empty list, so the size check below reports it under the
        // peer's name, where at() would throw.
        const auto& lines =
            seen->statements.count(f.peer) ? seen->statements.at(f.peer) : std::vector<std::string>{};
        ASSERT_GE(lines.size(), 2u);
        // The record read, its fields set, the record put back, then the rest.
        std::string variable;
        std::smatch m;
        // The variable's name is free; it is read from the first statement and then required in
        // the ones that follow. It is copied out because the same match object is used again for
        // the assignments.
        ASSERT_TRUE(std::regex_match(
            lines.front(), m, std::regex("auto (\\w+) = " + std::string(f.record) + "::current\\(\\);")))
            << lines.front();
        variable = m[1];
        std::map<std::string, std::string> set;
        std::size_t at = 1;
        const std::regex assignment(variable + "\\.(\\w+) = \"([^\"]*)\";");
        for (; at < lines.size() && std::regex_match(lines[at], m, assignment); ++at) set[m[1]] = m[2];
        EXPECT_EQ(set, f.fields(url));
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at], std::string(f.record) + "::set(" + variable + ");");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, lines.end()),
                  f.more(url));
        // Every text field of the record is set, or is one the peer does not feed.
        for (const auto& field : textFieldsOf(f.header)) {
            SCOPED_TRACE(field);
            // A field must be in one of the two lists. This is what catches a field that was added
            // to the record but forgotten in the printed statements.
            EXPECT_TRUE(set.count(field) ||
                        std::find(f.notFed.begin(), f.notFed.end(), field) != f.notFed.end());
        }
        // Each peer's statements get their own braces, so their variables cannot clash when the
        // blocks stand in one function.
        program += "    {\n";
        for (const auto& line : lines) program += "        " + line + "\n";
        program += "    }\n";
    }
    EXPECT_EQ(sim.stop(), 0);

    // One peer alone prints its own block only.
    SimChild pavora({"pavora-gateway", "--dir", bundle});
    // The wanted line is compared before its indentation is removed, so the prefix includes the
    // four spaces. Stopping at the set call takes in this peer's whole record.
    const auto alone = readPeerAnnouncement(pavora, "    vendamo::PavoraGatewaySettings::set(");
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->statements.size(), 1u);
    EXPECT_EQ(alone->statements.begin()->first, "pavora-gateway");
    EXPECT_EQ(pavora.stop(), 0);

    // The statements as printed, in a host's function, compile against the installed headers.
    std::string source;
    for (const char* header :
         {"facade/maker_server_settings.h", "draviton/core/dvt_server_settings.h",
          "draviton/common/dvt_credentials.h", "corvanta/uesoap/pavora_gateway_settings.h",
          "tillora/vureduduxml/vure_dudu_gateway_settings.h",
          "tillora/services/tms/terminal_management_settings.h", "platform/store/paths.h"})
        source += std::string("#include <") + header + ">\n";
    // The function is only checked, never run or linked. With -fsyntax-only the compiler still
    // resolves names and types, so a renamed field fails, and -Werror turns warnings in the
    // printed code into failures.
    source += "void pointAtServedPeers() {\n" + program + "}\n";
    const std::string file = folder.write("host_settings.cpp", source);
    const Answer compiled = runProgram({VENDAMO_HOST_CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Werror",
                                        "-I", VENDAMO_SOURCE_DIR, file});
    EXPECT_EQ(compiled.status, 0) << source << compiled.out << compiled.err;
}

// A host on the BlueZ backend as a served reader's lines tell it: the bus and the backend set, a central
// on the main queue, the reader found by its name and connected, its Kespa service's characteristics
// found and what the reader notifies on FFA1 collected. The process's radio settings come back after.
class BluezHost final : public vplatform::ble::CentralManagerDelegate,
                        public vplatform::ble::PeripheralDelegate,
                        public std::enable_shared_from_this<BluezHost> {
  public:
    BluezHost()
        : backendBefore_(vplatform::ble::radioBackendName()),
          settingsBefore_(vplatform::ble::bluezSettings()) {}
    // The connection is cancelled while the central still exists, the central is dropped next, and
    // only then are the process-wide settings put back, so the central does not outlive the
    // settings it was created under.
    ~BluezHost() override {
        if (central_ && reader_) central_->cancelPeripheralConnection(reader_);
        central_.reset();
        vplatform::ble::setRadioBackendName(backendBefore_);
        vplatform::ble::setBluezSettings(settingsBefore_);
    }

    // Finds the reader advertising `name` through the service on `bus`, connects it and subscribes to
    // its answers; false (with the step that did not complete) otherwise.
    bool attach(const std::string& bus, const std::string& name, std::string* failed) {
        // Both settings come before the central is created, so that it is made under the BlueZ
        // backend and on the served bus rather than on the previous ones.
        vplatform::ble::setBluezSettings({.busAddress = bus, .serviceName = "org.bluez"});
        vplatform::ble::setRadioBackendName("bluez");
        wanted_ = name;
        central_ = vplatform::ble::CentralManager::initWithDelegateQueueOptions(weak_from_this(), nullptr);
        // Runs the queue until the condition holds and otherwise records the step's name for the
        // caller. Each step gets the full waiting time of pump(), so a slow early step takes
        // nothing from a later one.
        const auto step = [&](const char* what, const std::function<bool()>& done) {
            if (pump(done)) return true;
            *failed = what;
            return false;
        };
        if (!step("the radio powered on",
                  [&] { return central_->state() == vplatform::ble::ManagerState::PoweredOn; }))
            return false;
        // No service filter is given; the reader is picked by its name in the discovery callback,
        // which needs wanted_ to be set by now.
        central_->scanForPeripheralsWithServicesOptions(std::nullopt);
        if (!step("the reader found by its name", [&] { return reader_ != nullptr; })) return false;
        central_->stopScan();
        // The delegate is set before connecting, so it is in place before the service,
        // characteristic and value callbacks can come.
        reader_->setDelegate(weak_from_this());
        central_->connectPeripheralOptions(reader_);
        if (!step("the reader connected", [&] { return connected_; })) return false;
        reader_->discoverServices(std::vector{kService});
        if (!step("its Kespa service found", [&] { return service_ != nullptr; })) return false;
        reader_->discoverCharacteristicsForService(std::nullopt, service_);
        // Both characteristics are needed, one to listen on and one to write to. A reader that
        // lacks either leaves a pointer null, and the step runs out of time.
        if (!step("its characteristics found", [&] { return receive_ && send_; })) return false;
        reader_->setNotifyValueForCharacteristic(true, receive_);
        return step("its answers subscribed to", [&] { return receive_->isNotifying(); });
    }

    // Usable only after attach() has succeeded, since it dereferences the reader and the
    // characteristic found there. It does not wait for an answer; callers pump until the bytes
    // they expect are heard.
    void write(const vplatform::Bytes& bytes) {
        reader_->writeValueForCharacteristicType(bytes, send_,
                                                 vplatform::ble::CharacteristicWriteType::WithResponse);
    }
    // Runs the main queue until `done` holds, for at most 20 s.
    static bool pump(const std::function<bool()>& done) {
        return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(20));
    }
    const vplatform::Bytes& heard() const { return heard_; }

    // Nothing to do, because attach() asks the central for its state itself while it pumps the
    // queue.
    void centralManagerDidUpdateState(vplatform::ble::CentralManager&) override {}
    void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
        vplatform::ble::CentralManager&, const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
        const vplatform::ble::AdvertisementData&, int) override {
        // The first reader with the wanted name is kept, and later reports of it or of others are
        // ignored, so the pointer does not change during the connection.
        if (!reader_ && peripheral->name() == wanted_) reader_ = peripheral;
    }
    void centralManagerDidConnectPeripheral(vplatform::ble::CentralManager&,
                                            const std::shared_ptr<vplatform::ble::Peripheral>&) override {
        connected_ = true;
    }
    // The error is not looked at: when discovery fails, service_ stays null and the step that
    // waits for it ends with its own name as the reason.
    void peripheralDidDiscoverServices(vplatform::ble::Peripheral& peripheral,
                                       const std::optional<vplatform::Error>&) override {
        for (const auto& service : peripheral.services())
            if (service->uuid() == kService) service_ = service;
    }
    void peripheralDidDiscoverCharacteristicsForServiceError(
        vplatform::ble::Peripheral&, const std::shared_ptr<vplatform::ble::Service>& service,
        const std::optional<vplatform::Error>&) override {
        for (const auto& c : service->characteristics()) {
            if (c->uuid() == kReceive) receive_ = c;
            if (c->uuid() == kSend) send_ = c;
        }
    }
    void peripheralDidUpdateValueForCharacteristicError(
        vplatform::ble::Peripheral&, const std::shared_ptr<vplatform::ble::Characteristic>& characteristic,
        const std::optional<vplatform::Error>&) override {
        if (characteristic->uuid() != kReceive) return;
        const auto value = characteristic->value();
        // Values are appended in the order they arrive, so a frame that spans several
        // notifications becomes whole again. The bytes are never cleared, and each search goes
        // over everything since the connection.
        if (value) heard_.insert(heard_.end(), value->begin(), value->end());
    }

  private:
    inline static const vplatform::ble::Uuid kService = vplatform::ble::Uuid::UUIDWithString("FFA0");
    inline static const vplatform::ble::Uuid kReceive = vplatform::ble::Uuid::UUIDWithString("FFA1");
    inline static const vplatform::ble::Uuid kSend = vplatform::ble::Uuid::UUIDWithString("FFA2");

    const std::string backendBefore_;
    const vplatform::ble::BluezSettings settingsBefore_;
    std::string wanted_;
    std::shared_ptr<vplatform::ble::CentralManager> central_;
    std::shared_ptr<vplatform::ble::Peripheral> reader_;
    bool connected_ = false;
    std::shared_ptr<vplatform::ble::Service> service_;
    std::shared_ptr<vplatform::ble::Characteristic> receive_;
    std::shared_ptr<vplatform::ble::Characteristic> send_;
    vplatform::Bytes heard_;
};

// The old reader's frames among the bytes it notified, from `from` on: each between AA and BB, CC
// before any of the three inside; the unframed start-up notice left out.
std::vector<sim::OroPadOldReader::HostFrame> oroPadFrames(const vplatform::Bytes& bytes) {
    std::vector<sim::OroPadOldReader::HostFrame> frames;
    std::optional<vplatform::Bytes> frame;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        if (!frame) {
            if (b == 0xAA) frame.emplace();
        } else if (b == 0xCC && i + 1 < bytes.size()) {
            // The byte after CC is taken as it is and the index moves past it, so an escaped BB
            // does not close the frame and an escaped CC does not start another escape.
            frame->push_back(bytes[++i]);
        } else if (b == 0xBB) {
            // A frame that parse() rejects is dropped and the search goes on behind it. A frame
            // still open at the end of the input is not reported; callers parse all the bytes
            // again on each look, so it appears once the rest has come.
            if (auto parsed = sim::OroPadOldReader::parse(*frame, std::nullopt)) frames.push_back(*parsed);
            frame.reset();
        } else {
            frame->push_back(b);
        }
    }
    return frames;
}

bool heardFrame(const BluezHost& host, std::uint8_t id) {
    for (const auto& f : oroPadFrames(host.heard()))
        if (f.id == id) return true;
    return false;
}

// An acknowledgement is a frame with id F1 whose first data byte names the frame it answers: F1
// with 7E in front acknowledges the cancel. The length is checked first, since the data may be
// empty.
bool heardAck(const BluezHost& host, std::uint8_t of) {
    for (const auto& f : oroPadFrames(host.heard()))
        if (f.id == 0xF1 && !f.data.empty() && f.data[0] == of) return true;
    return false;
}

// The old-firmware OroPad served to another process: it says how a host attaches it, and a host in
// this process finds it through the served Bluetooth service by the name it printed, connects it and
// speaks the reader's protocol with it. Asked for a card, it swipes its cardholder's Visa card at once,
// or none with --card none; it stops cleanly when told.
TEST(Cli, TheServedOroPadIsFoundAndSwipesItsCardForAHostInAnotherProcess) {
    // The two runs differ only in the card option, so the run without a card shows that the swipe
    // in the other comes from the cardholder and not from the check itself.
    for (const bool withCard : {true, false}) {
        SCOPED_TRACE(withCard ? "--card visa" : "--card none");
        SimChild oropad({"oropad", "--card", withCard ? "visa" : "none"});
        const auto served = oropad.line();
        ASSERT_TRUE(served);
        const std::string at = "sim oropad on the Bluetooth service stand-in at ";
        ASSERT_EQ(served->rfind(at, 0), 0u) << *served;
        const std::string bus = served->substr(at.size());
        const auto reader = oropad.line();
        ASSERT_TRUE(reader);
        std::smatch named;
        ASSERT_TRUE(std::regex_match(*reader, named,
                                     std::regex("reader (RDR1[0-9]{4}-LE) at ([0-9A-F]{2}:){5}[0-9A-F]{2}")))
            << *reader;
        // Part of the name is a number that is not given beforehand, so it is taken from the
        // printed line and used for the search. This also shows that the printed name is the one
        // the reader advertises.
        const std::string name = named[1];
        EXPECT_EQ(oropad.line(),
                  "attach it with: vplatform::ble::setBluezSettings({.busAddress = \"" + bus +
                      "\", .serviceName = \"org.bluez\"}); vplatform::ble::setRadioBackendName(\"bluez\");");
        EXPECT_EQ(oropad.line(),
                  "then, under the draviton gateway: vendamo->connectDeviceConfigerror(\"R620\", &error);");
        EXPECT_EQ(oropad.line(), withCard
                                     ? "card: a Visa card with no chip, 476173******0119, swiped when the "
                                       "reader asks for one"
                                     : "card: none");

        {
            // The host lives in a block of its own, so it disconnects and restores the radio
            // settings while the served reader is still running, before stop() is called.
            auto host = std::make_shared<BluezHost>();
            std::string failed;
            ASSERT_TRUE(host->attach(bus, name, &failed)) << "not completed: " << failed;
            // The start-up bytes a host writes on a fresh link, and the reader's notice.
            const vplatform::Bytes startUp{0x55, 0x07, 0x00, 0x3F, 0x00, 0x00, 0x03, 0xE8, 0x01, 0xCE};
            const vplatform::Bytes notice{0x66, 0x07, 0x00, 0x3F, 0x00, 0x00, 0x03, 0xE8, 0x01, 0xBD};
            host->write(startUp);
            EXPECT_TRUE(BluezHost::pump([&] {
                // The notice is looked for as a run of bytes anywhere in what was heard, because
                // it has no frame around it and oroPadFrames() would skip it.
                return std::search(host->heard().begin(), host->heard().end(), notice.begin(),
                                   notice.end()) != host->heard().end();
            })) << "the start-up notice";
            // The initialisation, answered by old firmware with its version.
            host->write(sim::OroPadOldReader::stuff(sim::OroPadOldReader::frame(0x50, {0x10})));
            ASSERT_TRUE(BluezHost::pump([&] { return heardFrame(*host, 0x51); })) << "the init answer";
            for (const auto& f : oroPadFrames(host->heard()))
                if (f.id == 0x51) EXPECT_EQ(f.data, (vplatform::Bytes{0, 0, 0, 0, 0, 0, 3, 58}));
            // The card check: "waiting for card", then the swipe.
            host->write(sim::OroPadOldReader::stuff(sim::OroPadOldReader::frame(0x7A, {0x10})));
            ASSERT_TRUE(BluezHost::pump([&] { return heardFrame(*host, 0x32); })) << "waiting for card";
            if (withCard) {
                ASSERT_TRUE(BluezHost::pump([&] { return heardFrame(*host, 0x7B); })) << "the swipe";
                // The expected data is put together here and compared in full. The emulator in the
                // other process and this test have to agree on the track key, which is taken from
                // default settings, so a different default on one side shows up as different
                // bytes.
                vplatform::Bytes swiped{0x01, 0x01, 0x04};  // one piece: a card swiped, its packet
                const auto packet =
                    sim::OroPadOldReader::swipePacket({}, draviton::KespaChannelSettings{}.trackDataKeyHex);
                swiped.insert(swiped.end(), packet.begin(), packet.end());
                for (const auto& f : oroPadFrames(host->heard()))
                    if (f.id == 0x7B) EXPECT_EQ(f.data, swiped) << "the swipe under the host's track key";
            } else {
                // The check's cancel is answered after anything the check itself brought.
                host->write(sim::OroPadOldReader::stuff(sim::OroPadOldReader::frame(0x7E, {0x10})));
                // Waiting for this answer gives the missing swipe a definite end: once it has
                // come, the check has had its turn, so the test need not wait for a fixed time to
                // conclude that no card was read.
                ASSERT_TRUE(BluezHost::pump([&] { return heardAck(*host, 0x7E); })) << "the cancel";
                EXPECT_FALSE(heardFrame(*host, 0x7B)) << "no card with --card none";
            }
        }
        EXPECT_EQ(oropad.stop(), 0) << oropad.rest();
        EXPECT_NE(oropad.rest().find("sim oropad stopped"), std::string::npos) << oropad.rest();
    }
}

// The state letter of a process (R, S, Z...), or none when it is gone; only while it runs `program`.
std::optional<char> processState(pid_t pid, const std::string& program) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size())
        return std::nullopt;
    if (text.substr(open + 1, close - open - 1) != program) return std::nullopt;
    return text[close + 2];
}

// The children of `parent` that run `program`.
std::vector<pid_t> childrenRunning(pid_t parent, const std::string& program) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename().string();
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // A process can end between the listing and the read, so a file that cannot be read is
        // skipped and not treated as an error.
        if (!std::getline(stat, text)) continue;
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && text.substr(open + 1, close - open - 1) == program)
            found.push_back(static_cast<pid_t>(std::stol(id)));
    }
    return found;
}

// A served reader killed outright takes the D-Bus daemon of its private bus with it: nothing is left
// running behind a `vendamo-cli sim` that a shell or a test killed.
TEST(Cli, AServedReaderKilledOutrightLeavesNoBusDaemonBehind) {
    for (const char* reader : {"r620", "oropad"}) {
        SCOPED_TRACE(reader);
        SimChild sim({reader});
        ASSERT_TRUE(sim.line()) << "the bus is up";
        const auto daemons = childrenRunning(sim.pid(), "dbus-daemon");
        // Exactly one is expected: none would leave the rest of the test without anything to
        // watch, and a second would go unwatched.
        ASSERT_EQ(daemons.size(), 1u);
        const pid_t daemon = daemons.front();
        // Readable once the daemon has ended, whoever its parent is by then.
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
        ASSERT_EQ(::kill(sim.pid(), SIGKILL), 0);
        bool gone = false;
        if (ended >= 0) {
            pollfd p{ended, POLLIN, 0};
            // A result of 1 means that the descriptor became readable and the daemon has ended; 0
            // means that 10 seconds passed first.
            gone = ::poll(&p, 1, 10000) == 1;
            ::close(ended);
        } else {
            // No process descriptors here: its state, looked at until it is gone or a zombie.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!gone && std::chrono::steady_clock::now() < deadline) {
                const auto state = processState(daemon, "dbus-daemon");
                // No state means that the process is gone or its number now belongs to another
                // program. A zombie has ended too and only waits to be reaped by its new parent,
                // which the test has no control over.
                gone = !state || *state == 'Z' || *state == 'X';
                if (!gone) ::poll(nullptr, 0, 10);
            }
        }
        EXPECT_TRUE(gone) << "dbus-daemon " << daemon << " outlived its parent";
        // Cleans up after a failed check, so the daemon this test started does not stay on the
        // machine.
        if (!gone) ::kill(daemon, SIGKILL);
    }
}

// The libraries' log: none in the output by default, on stderr at the level the variable names.
TEST(Cli, TheLibrariesLogReachesStderrOnlyWhenAsked) {
    const std::vector<std::string> sale = {"sale", "--gateway=vuredudu", "--device=bluepad50",
                                           "--amount=700"};
    const Answer quiet = runCli(sale);
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find("vendamo: "), std::string::npos) << quiet.out;

    const Answer verbose = runCli(sale, {"VENDAMO_LOG_LEVEL=debug"});
    EXPECT_EQ(verbose.status, 0) << verbose.out << verbose.err;
    // The bracket in front of the name is part of the log's own line format, so this looks for a
    // log line and not just for the program's name in a message.
    EXPECT_NE(verbose.err.find("] vendamo: "), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.out.find("vendamo: "), std::string::npos) << "the output stays the demo's own";
    EXPECT_NE(verbose.out.find("1 of 1 flows passed"), std::string::npos) << verbose.out;
}

// A peers' folder whose name holds control characters, each followed by a character that would extend
// its escape if the escape did not end there (a hex digit), besides a quote and a backslash: the settings
// `sim` prints name the folder exactly. Each printed literal is compiled, as a host would, and checked
// against the folder's bytes, written out one by one.
TEST(Cli, ServedPeersNameAFolderWithControlCharactersExactly) {
    const ScratchFolder scratch;
    ASSERT_FALSE(scratch.path().empty());
    // The literal is split after each control character because a hex escape in C++ takes every
    // hex digit that follows: "\x01F" in one piece would be the single character 1F. The printed
    // settings face the same problem, which is what the digits 0, F, a and c after the controls
    // bring out.
    const std::filesystem::path folder = scratch.path() / std::string(
                                                              "peers\x01"
                                                              "F\x1f"
                                                              "0\x7f"
                                                              "a\tb\x1b"
                                                              "c\"q\\e");
    SimChild sim({"peers", "--dir", folder.string()});
    const auto seen = readPeerAnnouncement(sim, "try: vendamo-cli sale");
    ASSERT_TRUE(seen);
    EXPECT_EQ(sim.stop(), 0);
    ASSERT_EQ(seen->statements.count("maker"), 1u);
    // The lines that name the folder for a person show it escaped, as every text the user typed is.
    for (const auto& line : seen->lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find_first_of("\x01\x1f\x7f\t\x1b"), std::string::npos) << "no raw control character";
    }

    // The literal each statement prints, and the text it must hold.
    std::vector<std::pair<std::string, std::string>> literals;
    std::smatch m;
    for (const auto& line : seen->statements.at("maker")) {
        // The captured group includes the quotes, so it can be pasted into source as a literal. It
        // runs to the last quote before the semicolon, which keeps the escaped quote in the
        // folder's name inside it.
        if (std::regex_match(line, m, std::regex(R"(maker\.caFile = (".*");)")))
            literals.emplace_back(m[1], (folder / "ca.pem").string());
        if (std::regex_match(line, m,
                             std::regex(R"(vplatform::Paths::setRoots\(\{\.bundle = (".*")\}\);.*)")))
            literals.emplace_back(m[1], folder.string());
    }
    // One literal is expected from each of the two statements. A change in the printed form that
    // matched neither pattern would otherwise leave nothing to compare, and the test would pass.
    ASSERT_EQ(literals.size(), 2u) << ::testing::PrintToString(seen->statements.at("maker"));
    std::string source = "#include <string_view>\n";
    for (std::size_t i = 0; i < literals.size(); ++i) {
        const auto& [printed, text] = literals[i];
        EXPECT_EQ(printed.find_first_of("\x01\x1f\x7f\t\x1b"), std::string::npos)
            << "no raw control character";
        // The expected text is written as decimal numbers, so it depends on no escaping at all:
        // "peers" begins with 112, 101. The cast to unsigned char keeps the numbers from turning
        // negative.
        std::string bytes;
        for (const char c : text)
            bytes += std::to_string(static_cast<int>(static_cast<unsigned char>(c))) + ", ";
        const std::string n = std::to_string(i);
        // The comparison happens in a static_assert, so the compiler itself decides what the
        // printed literal means and a difference stops the compilation. The 0 after the last comma
        // ends the array, and sizeof minus 1 leaves it out of the comparison.
        source += "constexpr std::string_view printed" + n + " = " + printed + ";\n" +
                  "constexpr char expected" + n + "[] = {" + bytes + "0};\n" + "static_assert(printed" + n +
                  " == std::string_view(expected" + n + ", sizeof expected" + n + " - 1));\n";
    }
    const std::string file = scratch.write("literals.cpp", source);
    // Checking the syntax is enough, because static_assert is evaluated without producing a
    // program. A nonzero status therefore means either a literal that does not compile or one that
    // names another folder.
    const Answer compiled =
        runProgram({VENDAMO_HOST_CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Werror", file});
    EXPECT_EQ(compiled.status, 0) << source << compiled.out << compiled.err;
}

}  // namespace
}  // namespace vendamo
