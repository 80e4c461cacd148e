/*
 * Keeps a dictionary in memory and saves the whole of it as JSON when it changes. Reads and
 * changes take mutex_ and call ensureLoaded first, which reads the file once. Typed getters
 * convert the copy that objectForKey returns, and typed setters go through setObjectForKey, which
 * checks depth and text before a value enters values_. encodeStored and decodeStored translate
 * between values in memory and their form in the file. Failed reads and writes are remembered in
 * readOnly_ and dirty_, which steer later calls.
 */
#include "platform/store/user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/core/base64.h"
#include "platform/core/bounded_json.h"
#include "platform/core/log.h"
#include "platform/store/paths.h"
#include "platform/store/private_file.h"

namespace fs = std::filesystem;

namespace vplatform {
namespace {

constexpr const char* kUserDefaultsTag = "UserDefaults";
constexpr const char* kStandardFileName = "UserDefaults.json";
// In the file, data is {"$data": "<Base64>"}; an object of ours whose only key starts with "$" is
// wrapped as {"$object": {...}} so that it cannot be taken for data.
constexpr const char* kDataKey = "$data";
constexpr const char* kObjectKey = "$object";

// Builds the file form, children first. An object {"$data": "AAEC"} becomes {"$object": {"$data":
// "AAEC"}}, and {"$object": {"x": 1}} gets a second "$object" around it, so removing one layer
// gives back the original. It recurses once per level, so the depth must be bounded beforehand.
Value encodeStored(const Value& v) {
    if (v.is_binary()) return Value{{kDataKey, base64Encode(v.get_binary())}};
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v) out.push_back(encodeStored(item));
        return out;
    }
    if (!v.is_object()) return v;
    Value out = Value::object();
    for (const auto& [key, item] : v.items()) out[key] = encodeStored(item);
    // Applies to every single key starting with "$", not just the two markers, so {"$x": 1} takes
    // one level more in the file than in memory.
    if (out.size() == 1 && out.begin().key().starts_with('$')) return Value{{kObjectKey, std::move(out)}};
    return out;
}

// Nothing when the stored form is damaged (data that is not Base64).
std::optional<Value> decodeStored(const Value& v) {
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v) {
            auto decoded = decodeStored(item);
            // One damaged element discards the whole list, since a list with a gap would look
            // intact.
            if (!decoded) return std::nullopt;
            out.push_back(std::move(*decoded));
        }
        return out;
    }
    if (!v.is_object()) return v;
    const Value* members = &v;
    if (v.size() == 1 && v.begin().key() == kDataKey) {
        if (!v.begin()->is_string()) return std::nullopt;
        auto bytes = base64Decode(v.begin()->get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        return dataValue(std::move(bytes).value());
    }
    // Strips exactly one wrapper. The loop then visits the inner members without testing the inner
    // object for markers, so {"$object": {"$data": "AAEC"}} comes back as an object holding text,
    // not as data.
    if (v.size() == 1 && v.begin().key() == kObjectKey && v.begin()->is_object()) members = &*v.begin();
    Value out = Value::object();
    for (const auto& [key, item] : members->items()) {
        auto decoded = decodeStored(item);
        if (!decoded) return std::nullopt;
        out[key] = std::move(*decoded);
    }
    return out;
}

fs::path standardFile() { return Paths::applicationDataDirectory() / kStandardFileName; }

// The file's bytes; nothing when it does not exist. Throws std::system_error when it cannot be read.
std::optional<std::string> readFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        // A failed look-up is not absence: taken as such, it would let the next write replace a
        // file that is there.
        if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec);
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "open " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + file.string());
    return bytes;
}

// Temporary file beside the target, flushed, then renamed over it; owner-only.
bool writeAtomically(const fs::path& file, const std::string& text, std::string& why) {
    // A bare file name has an empty parent, which stands for the current folder.
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    createPrivateDirectories(dir);
    return writePrivateFileAtomically(file, text, &why);
}

// Moves an unreadable file out of the way under a name that is not taken yet.
std::optional<fs::path> moveAside(const fs::path& file) {
    for (int n = 1; n < 1000; ++n) {
        fs::path target = file;
        target += ".corrupt-" + std::to_string(n);
        std::error_code ec;
        if (fs::exists(target, ec) || ec) continue;
        // link + unlink never replaces an existing file, even if one appears meanwhile.
        if (::link(file.c_str(), target.c_str()) == 0) {
            ::unlink(file.c_str());
            return target;
        }
        // EEXIST means the name was taken after the check, so the next number is tried. Other
        // errors can come from a file system without hard links, where rename is the fallback.
        if (errno != EEXIST) {
            if (::rename(file.c_str(), target.c_str()) == 0) return target;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The strict handler throws on text that is not UTF-8; setObjectForKey calls this for that
// exception alone and discards the result.
std::string textOf(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::strict); }

}  // namespace

UserDefaults& UserDefaults::standard() {
    // Never destroyed: library threads may read settings while the process exits.
    static UserDefaults* const instance = new UserDefaults(StandardTag{});
    return *instance;
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    ensureLoaded();
}

UserDefaults::UserDefaults(StandardTag) : standard_(true) {}

// Needs mutex_ held. The standard path is worked out at each load, so after resetForTesting that
// store can move to another folder; a store built with a path keeps it.
void UserDefaults::ensureLoaded() const {
    if (loaded_) return;
    if (standard_) file_ = standardFile();
    loaded_ = true;
    load();
}

fs::path UserDefaults::file() const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    return file_;
}

// Replaces the dictionary with the file's contents and gathers any trouble in problem, which
// decides whether the file is moved aside. Keys are judged one by one: with a good "a" and a
// damaged "b", "a" is kept and "b" is named in the log.
void UserDefaults::load() const {
    values_ = Value::object();
    dirty_ = false;
    readOnly_ = false;

    std::string problem;
    std::optional<std::string> text;
    try {
        text = readFile(file_);
    } catch (const std::exception& e) {
        problem = std::string("cannot be read (") + e.what() + ")";
    }
    // A read failure also leaves text empty; problem tells it from a missing file.
    if (problem.empty() && !text) return;  // no file yet

    if (problem.empty()) {
        std::string why;
        const auto parsed = parseJson(*text, &why);
        if (!parsed || !parsed->is_object()) {
            problem = parsed ? "does not hold a dictionary" : "is not JSON (" + why + ")";
        } else {
            std::string dropped;
            for (const auto& [key, stored] : parsed->items()) {
                auto value = decodeStored(stored);
                // A one-key object whose key starts with "$" is written wrapped, one level deeper:
                // a value that would then pass the bound is kept aside with the file.
                if (value && !nestsDeeperThan(encodeStored(*value), kMaxJsonDepth - 1)) {
                    values_[key] = std::move(*value);
                } else {
                    dropped += (dropped.empty() ? "" : ", ") + key;
                }
            }
            if (!dropped.empty()) problem = "has damaged values for keys " + dropped;
        }
    }
    if (problem.empty()) return;

    const auto aside = moveAside(file_);
    if (aside) {
        log(LogLevel::Warning, kUserDefaultsTag,
            "file " + file_.string() + " " + problem + "; kept as " + aside->string() + ", starting with " +
                std::to_string(values_.size()) + " readable values");
        // Nothing is left at the original path after the move, so the salvaged values are written
        // there now; otherwise a restart before the next change would find no file.
        if (!values_.empty()) dirty_ = !persist();
    } else {
        readOnly_ = true;
        log(LogLevel::Error, kUserDefaultsTag,
            "file " + file_.string() + " " + problem + " and cannot be moved aside; changes stay in memory");
    }
}

// Needs mutex_ held. Each way out sets dirty_, which tells synchronize and removeObjectForKey
// whether a write is still owed.
bool UserDefaults::persist() const {
    if (readOnly_) {
        dirty_ = true;
        return false;
    }
    std::string why;
    std::string text;
    try {
        text = encodeStored(values_).dump(2);
    } catch (const std::exception& e) {
        why = e.what();
    }
    // When the dump failed, why is already filled and the write is skipped, so incomplete text
    // does not replace a good file.
    if (!why.empty() || !writeAtomically(file_, text + "\n", why)) {
        log(LogLevel::Error, kUserDefaultsTag, "cannot save " + file_.string() + ": " + why);
        dirty_ = true;
        return false;
    }
    dirty_ = false;
    return true;
}

// Returns a copy, which stays valid once the lock is released. The typed getters must not hold
// mutex_ when they call this, as one thread cannot lock a std::mutex twice.
std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    const auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
    return std::nullopt;
}

std::string UserDefaults::stringForKey(std::string_view key, std::string_view defaultValue) const {
    auto text = stringForKey(key);
    return text ? std::move(*text) : std::string(defaultValue);
}

bool UserDefaults::boolForKey(std::string_view key, bool defaultValue) const {
    const auto v = objectForKey(key);
    if (!v) return defaultValue;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (!v->is_string()) return defaultValue;
    std::string text = v->get<std::string>();
    // The cast to unsigned char matters where char is signed: std::tolower is undefined for
    // negative values other than EOF, and bytes above 0x7F would be negative.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "yes" || text == "true" || text == "1") return true;
    if (text == "no" || text == "false" || text == "0") return false;
    return defaultValue;
}

long long UserDefaults::integerForKey(std::string_view key, long long defaultValue) const {
    const auto v = objectForKey(key);
    if (!v) return defaultValue;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<unsigned long long>();
        return u > static_cast<unsigned long long>(LLONG_MAX) ? defaultValue : static_cast<long long>(u);
    }
    if (v->is_number_float()) {
        // Truncates toward zero, so -2.75 gives -2. The upper limit, 2^63, is excluded because the
        // largest long long is one less; 1e300 and NaN fail the test and give the default.
        const double d = std::trunc(v->get<double>());
        // Only values a long long can hold; the cast is undefined for anything else.
        return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<long long>(d)
                                                                        : defaultValue;
    }
    if (v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        long long n = 0;
        // Parsing stops at the first character that does not fit, so end must reach the end of the
        // text: "17" gives 17, while "12abc" stops after "12" and gives the default.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return n;
    }
    return defaultValue;
}

std::optional<Bytes> UserDefaults::dataForKey(std::string_view key) const {
    const auto v = objectForKey(key);
    if (!v || !v->is_binary()) return std::nullopt;
    return dataOf(*v);
}

Value UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    return values_;
}

// The checks run before the lock is taken, so a refused value leaves the dictionary and the file
// as they were. A failed write is not returned to the caller; the value stays in memory and
// synchronize reports the state.
void UserDefaults::setObjectForKey(const Value& value, std::string_view key) {
    // Has to come before the lock below, because removeObjectForKey takes mutex_ itself.
    if (value.is_null()) {
        removeObjectForKey(key);
        return;
    }
    // Checked before encoding, which walks the value level by level.
    std::string problem = nestsDeeperThan(value) ? "nested too deeply" : "";
    try {
        if (problem.empty()) {
            const Value encoded = encodeStored(value);
            // The file's dictionary adds a level: deeper values would not load again.
            if (nestsDeeperThan(encoded, kMaxJsonDepth - 1)) problem = "nested too deeply";
            (void)textOf(encoded);
        }
    } catch (const std::exception& e) {
        problem = e.what();  // text that is not UTF-8 would make the whole file unwritable
    }
    if (!problem.empty()) {
        log(LogLevel::Error, kUserDefaultsTag,
            "value for key " + std::string(key) + " not stored: " + problem);
        return;
    }
    std::lock_guard lock(mutex_);
    ensureLoaded();
    values_[std::string(key)] = value;
    persist();
}

void UserDefaults::setBoolForKey(bool value, std::string_view key) { setObjectForKey(Value(value), key); }

void UserDefaults::setIntegerForKey(long long value, std::string_view key) {
    setObjectForKey(Value(value), key);
}

void UserDefaults::setDataForKey(const Bytes& value, std::string_view key) {
    setObjectForKey(dataValue(value), key);
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    // Erasing an absent key needs no write, unless an earlier one is still owed; then even this
    // call tries again.
    if (values_.erase(std::string(key)) == 0 && !dirty_) return;
    persist();
}

// With nothing owed, this returns true without touching the disk. Once a change is made in a
// read-only store, it returns false.
bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    return !dirty_ || persist();
}

// Clears memory without writing, so changes that could not be saved before are lost.
void UserDefaults::resetForTesting() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
    values_ = Value::object();
    dirty_ = false;
    readOnly_ = false;
}

}  // namespace vplatform
