#include "apps/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/cli_options.h"

namespace vendamo::cli {
namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string quoted(const std::string& path) { return "\"" + escaped(path) + "\""; }

SmallFile refused(std::string problem) {
    SmallFile file;
    file.problem = std::move(problem);
    return file;
}

SmallFile unreadable(const std::string& path, int error) {
    SmallFile file = refused("cannot read " + quoted(path) + ": " + std::strerror(error));
    file.missing = error == ENOENT;
    return file;
}

SmallFile tooLarge(const std::string& path, std::size_t maxBytes) {
    return refused(quoted(path) + " is larger than " + std::to_string(maxBytes) + " bytes");
}

}  // namespace

SmallFile readSmallFile(const std::string& path, std::size_t maxBytes,
                        const std::function<void()>& beforeOpen) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return unreadable(path, errno);
    if (!S_ISREG(before.st_mode)) return refused(quoted(path) + " is not a regular file");
    if (beforeOpen) beforeOpen();
    // Non-blocking: should a FIFO take the file's place between the look and the open, the open still
    // returns, and the look at the opened file refuses it.
    const Fd in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0) return unreadable(path, errno);
    struct stat opened {};
    if (::fstat(in.fd, &opened) != 0) return unreadable(path, errno);
    if (!S_ISREG(opened.st_mode)) return refused(quoted(path) + " is not a regular file");
    if (static_cast<std::size_t>(opened.st_size) > maxBytes) return tooLarge(path, maxBytes);
    // A file that grows while it is read is refused once it passes the limit.
    std::string text;
    text.reserve(static_cast<std::size_t>(opened.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(path, errno);
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > maxBytes) return tooLarge(path, maxBytes);
    }
    SmallFile file;
    file.text = std::move(text);
    return file;
}

}  // namespace vendamo::cli
