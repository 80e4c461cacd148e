#include "sim/bluez/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

extern char** environ;

namespace sim {
namespace {

// A session-type bus that lets every local client own any name and talk to anyone: it serves only
// this process's tests, through a socket in a folder only its user can reach.
std::string configText(const std::string& socketPath) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socketPath +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The daemon's program on the PATH, found before the fork; empty when there is none.
std::string daemonPath() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        const std::string candidate = std::string(dir) + "/dbus-daemon";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

PrivateBus& PrivateBus::shared() {
    static PrivateBus* bus = [] {
        auto* made = new PrivateBus();
        std::atexit([] { shared().stop(); });
        return made;
    }();
    static std::once_flag started;
    std::call_once(started, [] { bus->start(); });
    return *bus;
}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start(std::string* why) {
    if (running()) return true;
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        stop();
        return false;
    };
    std::string templ = (std::filesystem::temp_directory_path() / "vendamo-bus-XXXXXX").string();
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return fail("no private folder for the bus");
    folder_ = buffer.data();
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config) << configText(folder_ + "/socket");

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe for the bus address");
    const std::string program = daemonPath();
    if (program.empty()) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("dbus-daemon could not be started (is it installed?)");
    }
    const std::string configArg = "--config-file=" + config;
    std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--nopidfile",
                                     "--print-address=3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    // Only async-signal-safe calls between fork and exec: everything else is made ready above.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The daemon goes with this process even when it is killed outright, not left behind holding
        // its bus. The parent may have died already, before the death signal was asked for.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        // The daemon writes its address to descriptor 3.
        if (fds[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(fds[1], 3) != 3) {
            ::_exit(127);
        }
        // Its notes (it cannot raise its descriptor limit in a container, and the like) are not the
        // tests'.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 2);
        // The daemon starts with no signal blocked, whatever this process blocks (a server that waits
        // for its stop signals blocks them in every thread): otherwise it would never hear stop()'s
        // SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return fail("dbus-daemon could not be started (no process)");
    }
    pid_ = pid;

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) return fail("dbus-daemon gave no address");
    address_ = line.substr(0, end);
    return true;
}

void PrivateBus::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateBus::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        // A suspended daemon would keep the stop signal pending, and the wait below would never end.
        resume();
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    address_.clear();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

}  // namespace sim
