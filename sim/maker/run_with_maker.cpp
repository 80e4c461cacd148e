// run-with-maker <work folder> <program> [<argument>...]
// Serves the maker's server on loopback while a host program runs against it, as the installed-package
// check needs: the program is copied into <work folder>/bundle beside the server's public key (the
// bundle of a host is the folder of its executable), and runs with its data and temporary folders
// under the work folder. In the arguments, {token} stands for the merchant token the server knows
// (its gateway is Pavora, whose start-up needs no other peer), {url} for the server's base address
// and {ca} for the file of the authority that signed its certificate. Exits with the program's status
// (128 + the signal when one ended it, 124 when it ran past its time).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/maker/maker_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "host-app-token";
// The program has its whole start-up within this time; past it, it is stopped.
constexpr auto kProgramTime = std::chrono::seconds(90);

std::string substituted(std::string text, const std::string& url, const std::string& ca) {
    const std::pair<std::string, std::string> names[] = {{"{token}", kToken}, {"{url}", url}, {"{ca}", ca}};
    for (const auto& [name, value] : names) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

int statusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The environment of the program: this one's, with its data and temporary folders in the work folder.
std::vector<std::string> environmentFor(const fs::path& work) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("XDG_DATA_HOME=", 0) != 0 && text.rfind("TMPDIR=", 0) != 0)
            environment.push_back(text);
    }
    environment.push_back("XDG_DATA_HOME=" + (work / "data").string());
    environment.push_back("TMPDIR=" + (work / "tmp").string());
    return environment;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

int run(std::vector<std::string> command, const fs::path& work) {
    // Everything the child needs is made before the fork: the server's threads are running, and only
    // exec and _exit are safe in a child of a threaded process.
    std::vector<std::string> environment = environmentFor(work);
    const std::vector<char*> argv = pointersTo(command);
    const std::vector<char*> envp = pointersTo(environment);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kProgramTime;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            std::fprintf(stderr, "run-with-maker: %s ran past %lld s\n", argv[0],
                         static_cast<long long>(kProgramTime.count()));
            return 124;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return statusOf(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: run-with-maker <work folder> <program> [<argument>...]\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const fs::path program = argv[2];
    std::error_code error;
    fs::remove_all(work, error);
    for (const char* folder : {"bundle", "data", "tmp"}) fs::create_directories(work / folder, error);
    const fs::path bundled = work / "bundle" / program.filename();
    if (!fs::copy_file(program, bundled, error)) {
        std::fprintf(stderr, "run-with-maker: cannot copy %s: %s\n", program.c_str(),
                     error.message().c_str());
        return 2;
    }
    fs::permissions(bundled, fs::perms::owner_all, error);

    sim::MakerServer maker;
    if (!maker.start()) {
        std::fprintf(stderr, "run-with-maker: the maker's server did not start\n");
        return 2;
    }
    maker.setGatewayConfiguration(
        kToken, {{"name", "pavora"}, {"sandbox", true}, {"login", "host-login"}, {"passkey", "host-key"}});
    std::ofstream(work / "bundle" / "public.pem") << maker.publicKeyPem();
    const std::string url = maker.baseUrl();
    const std::string ca = maker.caFile();
    std::printf("run-with-maker: maker's server on %s\n", url.c_str());
    std::fflush(stdout);

    std::vector<std::string> command{bundled.string()};
    for (int i = 3; i < argc; ++i) command.push_back(substituted(argv[i], url, ca));
    const int status = run(std::move(command), work);
    maker.stop();
    return status;
}
