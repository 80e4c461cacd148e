#pragma once

// A host program run by a test in a process of its own (sale_host_process, say): its stdout read line
// by line as it comes and its stderr kept, so that a test can wait for a step, act on it (send a signal,
// SIGKILL at that step), and then collect how the process ended.
//
//   auto host = HostProcess::spawn(SALE_HOST_PROCESS, {"--gateway", "pavora", ...});
//   ASSERT_TRUE(host->waitForLine(startsWith("message "), 30s));  // then, say:
//   host->kill(SIGKILL);
//   const HostExit end = host->waitForExit(30s);  // one still running then is killed
//   EXPECT_TRUE(end.clean()) << end.describe() << host->transcript();

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vendamo::testing {

// How a host process ended.
struct HostExit {
    bool exited = false;    // returned from main or called exit
    int status = -1;        // its exit status, when it exited
    int signal = 0;         // the signal that ended it, when one did
    bool timedOut = false;  // still running at the limit: killed with SIGKILL (signal says so)
    std::string errors;     // all it wrote on stderr
    std::string threads;    // where its threads stood at the limit, when it timed out (threadsOf)

    // Exit status 0, no signal, and nothing on stderr that a sanitizer or the C library writes when
    // memory is misused.
    bool clean() const { return exited && status == 0 && !sanitizerReport(); }
    bool sanitizerReport() const {
        // The sanitizers' reports, and the C library's own words for a heap it found damaged.
        for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "WARNING: ThreadSanitizer", "runtime error:", "double free or corruption",
                                 "free(): invalid", "malloc(): ", "corrupted size vs", "munmap_chunk()"})
            if (errors.find(mark) != std::string::npos) return true;
        return false;
    }
    std::string describe() const {
        if (timedOut) return "still running at the limit (killed); its threads then:\n" + threads;
        if (!exited) return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        return "exit status " + std::to_string(status) +
               (sanitizerReport() ? ", with a sanitizer report" : "");
    }
};

// Line predicates for waitForLine.
inline std::function<bool(const std::string&)> startsWith(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& line) { return line.rfind(prefix, 0) == 0; };
}
inline std::function<bool(const std::string&)> lineIs(std::string text) {
    return [text = std::move(text)](const std::string& line) { return line == text; };
}

class HostProcess {
  public:
    using Match = std::function<bool(const std::string&)>;

    // Starts `program` with `args` and the test's environment plus `extraEnvironment` ("NAME=value"
    // each, replacing a variable of that name); null when it cannot be started.
    static std::unique_ptr<HostProcess> spawn(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& extraEnvironment = {}) {
        std::unique_ptr<HostProcess> host(new HostProcess());
        return host->start(program, args, extraEnvironment) ? std::move(host) : nullptr;
    }

    // A process still running is killed (SIGKILL) and reaped.
    ~HostProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (reader_.joinable()) reader_.join();
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line from the `from`-th on (0: any line so far) that `match` holds for, waiting at most
    // `limit` for it; nothing when the process closed its output or the limit passed first.
    std::optional<std::string> waitForLine(const Match& match, std::chrono::milliseconds limit,
                                           std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        const auto seen = [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    found = lines_[i];
                    return true;
                }
            }
            return outputClosed_;
        };
        changed_.wait_for(lock, limit, seen);
        return found;
    }
    // Without waiting: whether such a line came (for a test that pumps a queue while it waits).
    bool hasLine(const Match& match) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (match(line)) return true;
        return false;
    }
    // Every line so far.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Every line so far and stderr, for a failure message.
    std::string transcript() const {
        std::lock_guard lock(mutex_);
        std::string out = "\n--- command\n" + command_ + "\n--- stdout\n";
        for (const auto& line : lines_) out += line + "\n";
        return out + "--- stderr\n" + errors_;
    }

    // Whether the process has closed its output (it ended, or is ending).
    bool outputClosed() const {
        std::lock_guard lock(mutex_);
        return outputClosed_;
    }
    // Waits at most `limit` for the process to close its output; whether it did.
    bool waitForOutputClosed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return outputClosed_; });
    }

    bool kill(int signal) { return !reaped_ && ::kill(pid_, signal) == 0; }

    // Waits for a line as waitForLine does, then sends `signal` (SIGKILL: the process dies at that
    // step); the line, or nothing when none came (and no signal was sent).
    std::optional<std::string> signalAtLine(const Match& match, int signal, std::chrono::milliseconds limit) {
        auto line = waitForLine(match, limit);
        if (line) kill(signal);
        return line;
    }

    // Reads everything the process writes until it ends, at most `limit`; past it the process is
    // killed with SIGKILL and reported as timed out, with where its threads stood then.
    HostExit waitForExit(std::chrono::milliseconds limit) {
        std::string threads;
        if (!waitForOutputClosed(limit)) {
            threads = threadsOf(pid_);
            ::kill(pid_, SIGKILL);
            timedOut_ = true;
        }
        reap();
        if (reader_.joinable()) reader_.join();
        HostExit end = exit_;
        end.timedOut = timedOut_;
        end.threads = std::move(threads);
        std::lock_guard lock(mutex_);
        end.errors = errors_;
        return end;
    }

    // Where each thread of a running process stands: its name, state and the kernel function it sleeps
    // in, then, where gdb is installed, every thread's stack.
    static std::string threadsOf(pid_t pid) {
        const std::string task = "/proc/" + std::to_string(pid) + "/task";
        std::string out;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
            const auto read = [&](const char* name) {
                std::ifstream in(entry.path() / name);
                std::string text;
                std::getline(in, text);
                return text;
            };
            // The state follows the name in parentheses, which may hold spaces.
            const std::string stat = read("stat");
            const auto close = stat.rfind(')');
            const std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
            out += entry.path().filename().string() + " " + read("comm") + " " + state + " " + read("wchan") +
                   "\n";
        }
        if (out.empty()) return "(no threads to be seen: " + task + ")\n";
        const auto gdb = findProgram("gdb");
        if (!gdb) return out;
        auto debugger =
            spawn(*gdb, {"-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"});
        if (!debugger) return out;
        const HostExit stacks = debugger->waitForExit(std::chrono::seconds(60));
        for (const auto& line : debugger->lines()) out += line + "\n";
        return out + stacks.errors + (stacks.timedOut ? "(gdb did not end)\n" : "");
    }

  private:
    HostProcess() = default;

    static std::optional<std::string> findProgram(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (std::size_t start = 0; start <= dirs.size();) {
            const auto colon = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
            if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = colon + 1;
        }
        return std::nullopt;
    }

    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnvironment) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
            command_ += (command_.empty() ? "" : " ") + w;
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto replaced = [&](const std::string& extra) {
                const auto eq = extra.find('=');
                return entry.compare(0, eq + 1, extra, 0, eq + 1) == 0;
            };
            if (std::none_of(extraEnvironment.begin(), extraEnvironment.end(), replaced))
                environment.push_back(entry);
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const bool spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (!spawned) {
            ::close(out[0]);
            ::close(err[0]);
            reaped_ = true;
            return false;
        }
        reader_ = std::thread([this, o = out[0], e = err[0]] { readAll(o, e); });
        return true;
    }

    // Both pipes until the process has closed them (it ended, or was killed).
    void readAll(int out, int err) {
        std::array<pollfd, 2> fds{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}};
        std::string partial;
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (i == 1) {
                    errors_.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                partial.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                    lines_.push_back(partial.substr(0, end));
                    partial.erase(0, end + 1);
                }
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        if (!partial.empty()) lines_.push_back(partial);
        outputClosed_ = true;
        changed_.notify_all();
    }

    void reap() {
        if (reaped_) return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        exit_.exited = WIFEXITED(status);
        exit_.status = exit_.exited ? WEXITSTATUS(status) : -1;
        exit_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    std::string command_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool timedOut_ = false;
    HostExit exit_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string errors_;
    bool outputClosed_ = false;
};

// Calls `tell` once every `pace` while the process runs, until it closes its output or `deadline`
// passes; whether it closed it. For a peer that keeps talking to a process as it ends: paced, so that
// it never floods the process, and bounded, so that a process that does not end is reported by its
// test (waitForExit) rather than holding it.
inline bool tellWhileRunning(HostProcess& host, std::chrono::milliseconds pace,
                             std::chrono::steady_clock::time_point deadline,
                             const std::function<void()>& tell) {
    while (std::chrono::steady_clock::now() < deadline) {
        if (host.outputClosed()) return true;
        tell();
        if (host.waitForOutputClosed(pace)) return true;
    }
    return host.outputClosed();
}

}  // namespace vendamo::testing
