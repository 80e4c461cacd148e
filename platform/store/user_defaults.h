#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// Keyed values kept in a JSON file, readable by the owner only. Every change is written at once and
// atomically (a temporary file in the same folder, flushed to disk, renamed over the old one), so a
// crash leaves the old or the new file, never a partial one. Data values are kept as Base64 and come
// back as data. A value whose stored form would nest deeper than a file may (kMaxJsonDepth) is
// refused with a log line, and a file nested deeper counts as unreadable.
//
// A file that cannot be read or parsed is logged, moved aside to "<file>.corrupt-<n>" so that nothing
// is lost, and the store starts empty. When even that fails the store stays in memory only and never
// overwrites the file. All operations are thread-safe.
class VPLATFORM_EXPORT UserDefaults {
  public:
    // The app's store: "UserDefaults.json" in Paths::applicationDataDirectory().
    static UserDefaults& standard();

    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::filesystem::path file() const;

    std::optional<Value> objectForKey(std::string_view key) const;
    // A string, or a number as text; nothing for any other kind or an absent key.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::string stringForKey(std::string_view key, std::string_view defaultValue) const;
    // Booleans; numbers are true when not zero; the texts "YES"/"true"/"1" and "NO"/"false"/"0"
    // in any case. Anything else, or an absent key, gives the default.
    bool boolForKey(std::string_view key, bool defaultValue = false) const;
    // Integers; floating-point numbers truncated; a text that is wholly an integer. Else the default.
    long long integerForKey(std::string_view key, long long defaultValue = 0) const;
    std::optional<Bytes> dataForKey(std::string_view key) const;
    Value dictionaryRepresentation() const;

    // Storing null removes the key, as storing nil does on the platform.
    void setObjectForKey(const Value& value, std::string_view key);
    void setBoolForKey(bool value, std::string_view key);
    void setIntegerForKey(long long value, std::string_view key);
    void setDataForKey(const Bytes& value, std::string_view key);
    void removeObjectForKey(std::string_view key);

    // Writes the file when an earlier write failed; true when the file holds every value.
    bool synchronize();

    // Drops what the store holds in memory; its file is read again on next use (for the standard
    // store, the file in the app data folder of that moment).
    void resetForTesting();

  private:
    struct StandardTag {};
    explicit UserDefaults(StandardTag);

    // All under mutex_. The file is read on first use, so that merely naming the standard store
    // touches no folder.
    void ensureLoaded() const;
    void load() const;
    bool persist() const;

    mutable std::mutex mutex_;
    const bool standard_ = false;
    mutable std::filesystem::path file_;
    mutable Value values_ = Value::object();
    mutable bool loaded_ = false;
    mutable bool dirty_ = false;     // memory holds changes the file lacks
    mutable bool readOnly_ = false;  // the file could not be read nor moved aside: never overwrite it
};

}  // namespace vplatform
