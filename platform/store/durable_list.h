#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"
#include "platform/store/file_lock.h"

namespace vplatform {

// An ordered list of JSON entries kept in one owner-only file, for work that must outlive the process
// (requests to send again after a restart). Every change reads the file, changes it and replaces it
// whole (writePrivateFileAtomically: flushed, renamed, folder flushed), so a kill at any moment leaves
// the list before or after the change, never a mix; a change has reached the disk when it returns
// true. Changes from several threads and processes are taken one at a time through a lock file beside
// the list ("<file>.lock", a FileLock). The folder must exist.
//
// What goes into an entry is written as it stands: callers keep secrets out of it.
class VPLATFORM_EXPORT DurableList {
  public:
    struct Item {
        std::string id;
        Value entry;
    };

    explicit DurableList(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Adds the entry at the end; its id once the file holds it, nothing (and why) otherwise.
    std::optional<std::string> append(const Value& entry, std::string* why = nullptr) const;
    // Gives the entry of that id a new value in its place; false when there is no such entry or the
    // file could not be written.
    bool replace(const std::string& id, const Value& entry, std::string* why = nullptr) const;
    // Takes the entry out; true when it is gone (also when it was gone already). Taking the last one
    // out takes the file away: no file is an empty list.
    bool remove(const std::string& id, std::string* why = nullptr) const;
    // The entries in the order they were added. A file that cannot be read as a list is moved aside
    // to "<file>.unreadable" (and `why` says so): it is kept for a person to look at, and the list
    // starts empty instead of failing every change for ever.
    std::vector<Item> items(std::string* why = nullptr) const;

    // The right to send the list's entries, held by one object of one process at a time (an exclusive
    // lock on "<file>.sender"), so that two processes on one app folder never send the same entry
    // twice at once. Released when the claim goes away.
    using SendClaim = FileLock;
    // Nothing when another holder has the claim (or its lock file cannot be opened).
    std::optional<SendClaim> claimSending() const;

  private:
    std::filesystem::path file_;
};

}  // namespace vplatform
