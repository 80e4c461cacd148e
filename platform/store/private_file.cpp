#include "platform/store/private_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/core/hex.h"

namespace vplatform {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 64;

// ".<file>.<16 hex digits>.tmp": unguessable, so no one can lay a file or a link in its way.
std::string temporaryName(const fs::path& file) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Without randomness the name is only unique; O_EXCL still refuses whatever is there.
        static std::atomic<std::uint64_t> counter{0};
        random = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
    }
    return "." + file.filename().string() + "." + hex::number(random, 16, hex::Case::Lower) + ".tmp";
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads errno before anything else can change it.
bool fail(std::string* why, const char* what, const fs::path& path) {
    const int error = errno;
    if (why) *why = std::string(what) + " " + path.string() + ": " + std::strerror(error);
    return false;
}

}  // namespace

bool FileSync::syncFile(int fd, const fs::path&) { return ::fsync(fd) == 0; }

bool FileSync::syncFolder(int fd, const fs::path&) { return ::fsync(fd) == 0; }

bool FileSync::syncData(int fd, const fs::path&) { return ::fdatasync(fd) == 0; }

FileSync& FileSync::system() {
    static auto* sync = new FileSync;
    return *sync;
}

bool writePrivateFileAtomically(const fs::path& file, std::string_view bytes, std::string* why,
                                FileSync& sync) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
        temporary = dir / temporaryName(file);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(why, "cannot create a temporary file in", dir);

    // The mode given to open() is narrowed by the umask; the owner must still be able to rewrite it.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 || fail(why, "cannot set the mode of", temporary);
    ok = ok && (writeAll(fd, bytes) || fail(why, "cannot write", temporary));
    ok = ok && (sync.syncFile(fd, temporary) || fail(why, "cannot flush", temporary));
    if (::close(fd) != 0 && ok) ok = fail(why, "cannot close", temporary);
    ok = ok && (::rename(temporary.c_str(), file.c_str()) == 0 || fail(why, "cannot replace", file));
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)sync.syncFolder(dirFd, dir);
        ::close(dirFd);
    }
    return true;
}

bool createPrivateDirectories(const fs::path& dir, std::string* why) {
    if (dir.empty()) {
        if (why) *why = "no folder named";
        return false;
    }
    // From the top down: each missing folder is made owner-only before anything goes into it.
    fs::path at;
    for (const auto& part : dir.lexically_normal()) {
        at /= part;
        if (part.empty() || part == at.root_path()) continue;
        if (::mkdir(at.c_str(), S_IRWXU) == 0) {
            // The mode given to mkdir() is narrowed by the umask; an owner without search would lock
            // itself out.
            if (::chmod(at.c_str(), S_IRWXU) != 0) return fail(why, "cannot set the mode of", at);
        } else if (errno != EEXIST) {
            return fail(why, "cannot create", at);
        }
    }
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    errno = ENOTDIR;
    return fail(why, "cannot create", dir);
}

}  // namespace vplatform
