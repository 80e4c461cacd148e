#include "platform/store/durable_list.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/core/bounded_json.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/store/file_lock.h"
#include "platform/store/private_file.h"

namespace vplatform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntries = "entries";

fs::path beside(const fs::path& file, std::string_view suffix) {
    fs::path p = file;
    p += std::string(suffix);
    return p;
}

// Held while the list is read, changed and written back: one change at a time across threads and
// processes.
FileLock changeLock(const fs::path& file) { return FileLock::waitFor(beside(file, ".lock")); }

std::string newId() {
    std::uint64_t random[2] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Ids need only be unique within one list.
        static std::atomic<std::uint64_t> counter{0};
        random[0] = static_cast<std::uint64_t>(::getpid()) << 32 ^ ++counter;
        random[1] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return hex::number(random[0], 16, hex::Case::Lower) + hex::number(random[1], 16, hex::Case::Lower);
}

bool setWhy(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool failed(std::string* why, const char* what, const fs::path& path) {
    const int error = errno;
    return setWhy(why, std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// The list's file as a change finds it, held open while the change is made under the lock.
struct ListFile {
    std::vector<DurableList::Item> items;
    int fd = -1;
    // The list's own plain file (no link, the owner's only, one name), open read-write: a change may
    // write it in place.
    bool inPlace = false;
    // The file is there and holds nothing.
    bool empty = false;
    // The file is no list and could not be moved aside: nothing may be written over it.
    bool stuck = false;

    ListFile() = default;
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;
    ~ListFile() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        inPlace = false;
        empty = false;
    }
};

// Reads to the end, however long the file has grown since it was measured. A read that fails leaves
// the text short, and so no list, as a stream would.
void readAll(int fd, std::size_t size, std::string& text) {
    text.resize(size + 1);
    std::size_t got = 0;
    while (true) {
        if (got == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            text.resize(got);
            return;
        }
        got += static_cast<std::size_t>(n);
    }
}

struct SetAsideObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const std::function<void(const DurableList::SetAside&)>> observer;
};

SetAsideObserverSlot& setAsideObserver() {
    // Never destroyed: a list may be read on a library thread while the process exits.
    static auto* slot = new SetAsideObserverSlot();
    return *slot;
}

// What a read found wrong with the file, logged and told once the list's lock is let go: an observer
// that reaches back into the list from under the lock would wait for itself.
class SetAsideNotice {
  public:
    SetAsideNotice() = default;
    SetAsideNotice(const SetAsideNotice&) = delete;
    SetAsideNotice& operator=(const SetAsideNotice&) = delete;
    ~SetAsideNotice() {
        if (!line_.empty()) log(LogLevel::Error, "store", line_);
        if (!setAside_) return;
        std::shared_ptr<const std::function<void(const DurableList::SetAside&)>> observer;
        {
            std::lock_guard lock(setAsideObserver().mutex);
            observer = setAsideObserver().observer;
        }
        if (observer) (*observer)(*setAside_);
    }

    void movedAside(DurableList::SetAside setAside, std::string line) {
        setAside_ = std::move(setAside);
        line_ = std::move(line);
    }
    void stuck(std::string line) { line_ = std::move(line); }

  private:
    std::optional<DurableList::SetAside> setAside_;
    std::string line_;
};

// Moves the file to the first "<file>.unreadable-<n>" whose name is free, never over another file (the
// rename refuses an existing name however it came there); nothing when no name up to the last one is
// free or the file cannot be moved.
std::optional<fs::path> setAsideUnderAFreeName(const fs::path& file) {
    for (int n = 1; n <= DurableList::kMostSetAside; ++n) {
        const fs::path target = beside(file, ".unreadable-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool isOwnPlainFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == (S_IRUSR | S_IWUSR) && st.st_nlink == 1;
}

// The entries of the file; an absent or empty file is an empty list. A file that is no list is moved
// aside (or, when it cannot be, marked stuck). The file is opened read-write without following a link, to
// be changed in place when it is the list's own plain file; otherwise it is read as it always was
// (through a link, without the right to write) and only ever replaced.
void readList(const fs::path& file, ListFile& list, std::string* why, SetAsideNotice& notice) {
    list.fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (list.fd < 0 && errno == ENOENT) return;
    list.inPlace = list.fd >= 0;
    if (list.fd < 0) list.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (list.fd < 0) return;
    struct stat st {};
    if (::fstat(list.fd, &st) != 0) st = {};
    list.inPlace = list.inPlace && isOwnPlainFile(st);
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        list.empty = true;
        return;
    }
    std::string text;
    readAll(list.fd, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), text);
    std::string reason;
    const auto parsed = parseJson(text, &reason);
    bool readable =
        parsed && parsed->is_object() && parsed->contains(kEntries) && (*parsed)[kEntries].is_array();
    if (readable) {
        for (const auto& item : (*parsed)[kEntries]) {
            const auto id = item.find("id");
            const auto entry = item.find("entry");
            if (!item.is_object() || id == item.end() || !id->is_string() || entry == item.end()) {
                readable = false;
                break;
            }
            list.items.push_back({id->get<std::string>(), *entry});
        }
    }
    if (readable) return;
    list.items.clear();
    list.close();
    const std::string wrong = reason.empty() ? "unexpected shape" : reason;
    const auto aside = setAsideUnderAFreeName(file);
    if (!aside) {
        list.stuck = true;
        const std::string line = file.string() + " is not a list (" + wrong +
                                 ") and cannot be moved aside; nothing is written to it until a person "
                                 "moves it";
        notice.stuck(line);
        setWhy(why, line);
        return;
    }
    const std::string line = file.string() + " is not a list (" + wrong + "); moved aside to " +
                             aside->string() + " for a person to look at";
    notice.movedAside(DurableList::SetAside{file, *aside, wrong}, line);
    setWhy(why, line);
}

bool listText(const std::vector<DurableList::Item>& items, std::string& text, std::string* why) {
    Value list = Value::array();
    for (const auto& item : items) list.push_back(Value{{"id", item.id}, {"entry", item.entry}});
    try {
        text = Value{{kEntries, std::move(list)}}.dump();
    } catch (const std::exception&) {
        return setWhy(why, "an entry has no JSON text");
    }
    return true;
}

bool writeItems(const fs::path& file, const std::vector<DurableList::Item>& items, FileSync& sync,
                std::string* why) {
    std::string text;
    return listText(items, text, why) && writePrivateFileAtomically(file, text, why, sync);
}

// A kill stops a write only between pages, and a write at the start of the file that fills no more
// than one page is copied whole: a longer first entry takes the rename, so that a kill never tears it.
constexpr std::size_t kInPlaceMost = 4096;

// The first entry, into the empty file. Interrupted, the file holds nothing, all of it or a torn text
// that is no list; failing, it is emptied again, so that the entry does not turn up later.
bool writeInPlace(const ListFile& list, const fs::path& file, std::string_view text, FileSync& sync,
                  std::string* why) {
    bool ok = true;
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::pwrite(list.fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = failed(why, "cannot write", file);
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    ok = ok && (sync.syncData(list.fd, file) || failed(why, "cannot flush", file));
    if (!ok) (void)::ftruncate(list.fd, 0);
    return ok;
}

// Cutting the file to nothing is one flush, where replacing it takes two and taking it away one that
// the next append pays back.
bool emptyInPlace(const ListFile& list, const fs::path& file, FileSync& sync, std::string* why) {
    if (::ftruncate(list.fd, 0) != 0) return failed(why, "cannot empty", file);
    return sync.syncData(list.fd, file) || failed(why, "cannot flush", file);
}

// An empty list is no file, where the file is not the list's own to cut.
bool removeFile(const fs::path& file, FileSync& sync, std::string* why) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return failed(why, "cannot remove", file);
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)sync.syncFolder(dirFd, dir);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

DurableList::DurableList(fs::path file, FileSync& sync) : file_(std::move(file)), sync_(&sync) {}

bool DurableList::keepsNothing(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_size == 0;
}

void DurableList::setSetAsideObserver(std::function<void(const SetAside&)> observer) {
    auto next = observer ? std::make_shared<const std::function<void(const SetAside&)>>(std::move(observer))
                         : nullptr;
    std::lock_guard lock(setAsideObserver().mutex);
    setAsideObserver().observer = std::move(next);
}

std::optional<std::string> DurableList::append(const Value& entry, std::string* why) const {
    SetAsideNotice notice;  // told once the lock is let go
    const FileLock lock = changeLock(file_);
    if (!lock.held()) {
        setWhy(why, "cannot lock " + file_.string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    ListFile list;
    readList(file_, list, why, notice);
    if (list.stuck) return std::nullopt;
    std::string id = newId();
    list.items.push_back({id, entry});
    std::string text;
    if (!listText(list.items, text, why)) return std::nullopt;
    const bool written = list.inPlace && list.empty && text.size() <= kInPlaceMost
                             ? writeInPlace(list, file_, text, *sync_, why)
                             : writePrivateFileAtomically(file_, text, why, *sync_);
    if (!written) return std::nullopt;
    return id;
}

bool DurableList::replace(const std::string& id, const Value& entry, std::string* why) const {
    SetAsideNotice notice;
    const FileLock lock = changeLock(file_);
    if (!lock.held()) return setWhy(why, "cannot lock " + file_.string());
    ListFile list;
    readList(file_, list, why, notice);
    if (list.stuck) return false;
    for (auto& item : list.items) {
        if (item.id != id) continue;
        item.entry = entry;
        return writeItems(file_, list.items, *sync_, why);
    }
    return setWhy(why, "no entry " + id);
}

bool DurableList::remove(const std::string& id, std::string* why) const {
    SetAsideNotice notice;
    const FileLock lock = changeLock(file_);
    if (!lock.held()) return setWhy(why, "cannot lock " + file_.string());
    ListFile list;
    readList(file_, list, why, notice);
    if (list.stuck) return false;
    auto& items = list.items;
    const auto before = items.size();
    std::erase_if(items, [&](const Item& item) { return item.id == id; });
    if (items.size() == before) return true;
    if (items.empty())
        return list.inPlace ? emptyInPlace(list, file_, *sync_, why) : removeFile(file_, *sync_, why);
    return writeItems(file_, items, *sync_, why);
}

std::vector<DurableList::Item> DurableList::items(std::string* why) const {
    SetAsideNotice notice;
    const FileLock lock = changeLock(file_);
    ListFile list;
    readList(file_, list, why, notice);
    return std::move(list.items);
}

std::size_t DurableList::removeLeftovers() const {
    // writePrivateFileAtomically's names: "." + the file's name + "." + 16 hex digits + ".tmp".
    const std::string prefix = "." + file_.filename().string() + ".";
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kDigits = 16;
    const fs::path dir = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kDigits + kSuffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size(), kDigits);
        if (std::all_of(digits.begin(), digits.end(),
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            found.push_back(it->path());
    }
    // Looked for first, so that a folder without any makes no lock file. Once the lock is held no write
    // is under way: whatever of them is still there was left by one that never finished.
    if (found.empty()) return 0;
    const FileLock lock = FileLock::tryTake(beside(file_, ".lock"));
    if (!lock.held()) return 0;
    std::size_t removed = 0;
    for (const auto& path : found)
        if (::unlink(path.c_str()) == 0) ++removed;
    return removed;
}

std::optional<DurableList::SendClaim> DurableList::claimSending() const {
    FileLock claim = FileLock::tryTake(beside(file_, ".sender"));
    if (!claim.held()) return std::nullopt;
    return claim;
}

}  // namespace vplatform
