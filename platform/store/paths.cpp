/*
 * Answers where the process keeps its files and what its bundle says of itself, from one
 * process-wide State that starts with defaults taken from the environment and /proc. Lookups of
 * the documents, temporary and app data folders pass through ensureDirectory(), which creates a
 * folder on first use and then trusts a ready flag; replacing a root clears its flag. One mutex
 * guards roots, information and flags, and callers get copies.
 */
#include "platform/store/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/core/log.h"
#include "platform/store/private_file.h"

namespace fs = std::filesystem;

namespace vplatform {
namespace {

constexpr const char* kPathsTag = "Paths";
constexpr const char* kAppFolder = "vendamo";

// Empty when the link cannot be read; callers then fall back to the current folder or a fixed
// name.
fs::path executablePath() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

PathRoots defaultRoots() {
    PathRoots roots;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::error_code ec;
    const fs::path systemTemp = fs::temp_directory_path(ec);
    const fs::path temp = ec ? fs::path("/tmp") : systemTemp;
    const std::string uid = std::to_string(::getuid());
    // Only absolute values count: with XDG_DATA_HOME="data" and HOME="/home/ann" the result is
    // /home/ann/.local/share/vendamo. A relative one would make the folder depend on where the
    // process was started.
    if (xdg && *xdg == '/') {
        roots.applicationData = fs::path(xdg) / kAppFolder;
    } else if (home && *home == '/') {
        roots.applicationData = fs::path(home) / ".local" / "share" / kAppFolder;
    } else {
        // The temp folder is shared between users, so the user id keeps their folders apart.
        roots.applicationData = temp / (std::string(kAppFolder) + "-data-" + uid);
    }
    roots.documents = roots.applicationData / "Documents";
    roots.temporary = temp / (std::string(kAppFolder) + "-" + uid);
    const fs::path exe = executablePath();
    roots.bundle = exe.empty() ? fs::current_path(ec) : exe.parent_path();
    return roots;
}

Value defaultInfo() {
    const fs::path exe = executablePath();
    return Value{{"CFBundleExecutable", exe.empty() ? std::string("vendamo") : exe.filename().string()},
                 {"CFBundleShortVersionString", "1.0"},
                 {"CFBundleVersion", "1"}};
}

struct State {
    std::mutex mutex;
    PathRoots roots = defaultRoots();
    Value info = defaultInfo();
    // Folders already checked, so that a lookup costs a stat only the first time.
    bool documentsReady = false, temporaryReady = false, dataReady = false;
};

State& state() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new State();
    return *s;
}

// A folder that is ours: a real directory (not a link someone planted) owned by this user.
bool ownedDirectory(const fs::path& dir) {
    // lstat() looks at the link itself where stat() would follow it, so a link to a folder of this
    // user still fails the S_ISDIR test.
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Creates the folder, and any missing above it, owner-only. Under a shared parent (the system temp folder) a
// folder that exists but is not ours is never used: a private one with a unique name takes its place.
fs::path ensureDirectory(fs::path dir, bool& ready, bool sharedParent) {
    // Callers hold the state's mutex, since `ready` refers to one of its flags. A failure leaves
    // the flag false, so the next lookup tries again, and the path is returned even though the
    // folder may not exist.
    if (ready) return dir;
    const bool made = createPrivateDirectories(dir);
    // Ownership is checked even after a successful creation, because createPrivateDirectories()
    // also succeeds on a folder that was already there, whoever owns it.
    if (sharedParent && !ownedDirectory(dir)) {
        std::string pattern = dir.string() + "-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            log(LogLevel::Warning, kPathsTag, "folder " + dir.string() + " is not ours; using " + pattern);
            dir = pattern;
        } else {
            log(LogLevel::Error, kPathsTag, "cannot make a private folder beside " + dir.string());
            return dir;
        }
    } else if (!made) {
        log(LogLevel::Error, kPathsTag, "cannot create folder " + dir.string());
        return dir;
    }
    ready = true;
    return dir;
}

// Resource names and types are plain file-name parts, never paths.
bool safeNamePart(std::string_view part) {
    // The test for ".." is on the text, so "a..b" is refused as well.
    return part.find('/') == std::string_view::npos && part.find('\\') == std::string_view::npos &&
           part.find("..") == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

}  // namespace

fs::path Paths::documentsDirectory() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return ensureDirectory(s.roots.documents, s.documentsReady, false);
}

fs::path Paths::temporaryDirectory() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The folder may have been swapped for one with a unique name. It is stored back because the
    // ready flag is now set: the next lookup returns the stored root unchecked, which would
    // otherwise be the refused folder.
    s.roots.temporary = ensureDirectory(s.roots.temporary, s.temporaryReady, true);
    return s.roots.temporary;
}

fs::path Paths::applicationDataDirectory() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return ensureDirectory(s.roots.applicationData, s.dataReady, false);
}

fs::path Paths::bundleDirectory() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.roots.bundle;
}

PathRoots Paths::roots() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.roots;
}

void Paths::setRoots(PathRoots roots) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The cleared flag makes the next lookup create and check the new folder; nothing is created
    // here.
    if (!roots.documents.empty()) {
        s.roots.documents = std::move(roots.documents);
        s.documentsReady = false;
    }
    if (!roots.temporary.empty()) {
        s.roots.temporary = std::move(roots.temporary);
        s.temporaryReady = false;
    }
    if (!roots.applicationData.empty()) {
        s.roots.applicationData = std::move(roots.applicationData);
        s.dataReady = false;
    }
    if (!roots.bundle.empty()) s.roots.bundle = std::move(roots.bundle);
}

void Paths::restoreDefaultRoots() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The information dictionary is left as it is.
    s.roots = defaultRoots();
    s.documentsReady = s.temporaryReady = s.dataReady = false;
}

std::optional<fs::path> Paths::pathForResourceOfType(std::string_view name, std::string_view type) {
    if (name.empty() || !safeNamePart(name) || !safeNamePart(type)) {
        log(LogLevel::Warning, kPathsTag,
            "refused resource name: " + std::string(name) + " / " + std::string(type));
        return std::nullopt;
    }
    std::string fileName(name);
    if (!type.empty()) {
        fileName += '.';
        fileName += type;
    }
    // "logo" and "png" give <bundle>/logo.png. bundleDirectory() locks the mutex itself, and it is
    // not recursive, so it must not be held here.
    const fs::path path = bundleDirectory() / fileName;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

Value Paths::infoDictionary() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.info;
}

void Paths::setInfoDictionary(Value info) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Anything but an object brings the defaults back, so the key lookup below can rely on having
    // an object to search.
    s.info = info.is_object() ? std::move(info) : defaultInfo();
}

std::optional<Value> Paths::objectForInfoDictionaryKey(std::string_view key) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.info.find(std::string(key));
    if (it == s.info.end()) return std::nullopt;
    return *it;
}

}  // namespace vplatform
