#include "platform/store/durable_list.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/bounded_json.h"
#include "platform/core/hex.h"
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

// The entries of the file; an absent file is an empty list. A file that is no list is moved aside.
std::vector<DurableList::Item> readItems(const fs::path& file, std::string* why) {
    std::vector<DurableList::Item> items;
    std::ifstream in(file, std::ios::binary);
    if (!in) return items;
    std::ostringstream text;
    text << in.rdbuf();
    std::string reason;
    const auto parsed = parseJson(text.str(), &reason);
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
            items.push_back({id->get<std::string>(), *entry});
        }
    }
    if (readable) return items;
    const fs::path aside = beside(file, ".unreadable");
    std::error_code ignored;
    fs::rename(file, aside, ignored);
    setWhy(why, file.string() + " is not a list (" + (reason.empty() ? "unexpected shape" : reason) +
                    "); moved aside to " + aside.string());
    return {};
}

bool writeItems(const fs::path& file, const std::vector<DurableList::Item>& items, std::string* why) {
    Value list = Value::array();
    for (const auto& item : items) list.push_back(Value{{"id", item.id}, {"entry", item.entry}});
    std::string text;
    try {
        text = Value{{kEntries, std::move(list)}}.dump();
    } catch (const std::exception&) {
        return setWhy(why, "an entry has no JSON text");
    }
    return writePrivateFileAtomically(file, text, why);
}

// An empty list is no file: taking the file away and flushing its folder is one flush where writing an
// empty list whole takes two.
bool removeFile(const fs::path& file, std::string* why) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return setWhy(why, "cannot remove " + file.string() + ": " + std::strerror(errno));
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

DurableList::DurableList(fs::path file) : file_(std::move(file)) {}

std::optional<std::string> DurableList::append(const Value& entry, std::string* why) const {
    const FileLock lock = changeLock(file_);
    if (!lock.held()) {
        setWhy(why, "cannot lock " + file_.string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    auto items = readItems(file_, why);
    std::string id = newId();
    items.push_back({id, entry});
    if (!writeItems(file_, items, why)) return std::nullopt;
    return id;
}

bool DurableList::replace(const std::string& id, const Value& entry, std::string* why) const {
    const FileLock lock = changeLock(file_);
    if (!lock.held()) return setWhy(why, "cannot lock " + file_.string());
    auto items = readItems(file_, why);
    for (auto& item : items) {
        if (item.id != id) continue;
        item.entry = entry;
        return writeItems(file_, items, why);
    }
    return setWhy(why, "no entry " + id);
}

bool DurableList::remove(const std::string& id, std::string* why) const {
    const FileLock lock = changeLock(file_);
    if (!lock.held()) return setWhy(why, "cannot lock " + file_.string());
    auto items = readItems(file_, why);
    const auto before = items.size();
    std::erase_if(items, [&](const Item& item) { return item.id == id; });
    if (items.size() == before) return true;
    if (items.empty()) return removeFile(file_, why);
    return writeItems(file_, items, why);
}

std::vector<DurableList::Item> DurableList::items(std::string* why) const {
    const FileLock lock = changeLock(file_);
    return readItems(file_, why);
}

std::optional<DurableList::SendClaim> DurableList::claimSending() const {
    FileLock claim = FileLock::tryTake(beside(file_, ".sender"));
    if (!claim.held()) return std::nullopt;
    return claim;
}

}  // namespace vplatform
