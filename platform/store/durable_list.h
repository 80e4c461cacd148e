#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"
#include "platform/store/file_lock.h"
#include "platform/store/private_file.h"

namespace vplatform {

// An ordered list of JSON entries kept in one owner-only file, for work that must outlive the process
// (requests to send again after a restart). An empty list is no file or an empty one. A change that
// takes the last entry out cuts the file to nothing, and one that adds the first entry to an empty file
// writes it in place: one flush each, for the list that fills and empties once per request. Cutting a
// file is whole or not at all; a write into an empty file that a kill or a power cut interrupts holds
// at most the entry being added, whose append never returned, and is moved aside like any file that is
// no list. Every other change replaces the file whole (writePrivateFileAtomically: flushed, renamed,
// folder flushed). So a kill at any moment leaves the list before or after the change, never a mix; a
// change has reached the disk when it returns true. Changes from several threads and processes are
// taken one at a time through a lock file beside the list ("<file>.lock", a FileLock). The folder must
// exist.
//
// What goes into an entry is written as it stands: callers keep secrets out of it.
class VPLATFORM_EXPORT DurableList {
  public:
    struct Item {
        std::string id;
        Value entry;
    };

    // A list file that could not be read, and where it went.
    struct SetAside {
        std::filesystem::path file;
        std::filesystem::path movedTo;
        std::string why;  // what is wrong with it
    };
    // Names "<file>.unreadable-1" to this one are tried for a file set aside.
    static constexpr int kMostSetAside = 1000;

    // Told of every file a list sets aside, once, after it is logged and the list's lock is let go, on the
    // thread that read it. One for the process; none (the default) leaves the log line alone to tell.
    static void setSetAsideObserver(std::function<void(const SetAside&)> observer);

    // `sync` flushes what the list writes; a test hands in one that watches.
    explicit DurableList(std::filesystem::path file, FileSync& sync = FileSync::system());

    // True when `file` is absent or empty, so that it holds no entry: a quick look, without the lock,
    // for a caller that would otherwise start work on a list that has nothing.
    static bool keepsNothing(const std::filesystem::path& file);

    const std::filesystem::path& file() const { return file_; }

    // Adds the entry at the end; its id once the file holds it, nothing (and why) otherwise.
    std::optional<std::string> append(const Value& entry, std::string* why = nullptr) const;
    // Gives the entry of that id a new value in its place; false when there is no such entry or the
    // file could not be written.
    bool replace(const std::string& id, const Value& entry, std::string* why = nullptr) const;
    // Takes the entry out; true when it is gone (also when it was gone already). Taking the last one
    // out leaves an empty file (or none, where the file was not the list's own plain file).
    bool remove(const std::string& id, std::string* why = nullptr) const;
    // Removes the temporary files that writes of the list cut short left beside it (a kill or a power cut
    // between a temporary file's making and its rename), and says how many. A write holds the change lock
    // from before it makes its temporary file until it has renamed or removed it, so they are removed only
    // while this holds that lock: when another holder has it (a write of another process on the same
    // folder), nothing is removed and nothing waits; a later start looks again.
    std::size_t removeLeftovers() const;
    // The entries in the order they were added. A file that cannot be read as a list is moved aside
    // to "<file>.unreadable-<n>", n the first number from 1 whose name is not taken (an earlier one is
    // never replaced), logged as an error naming both files and told to the set-aside observer (and `why`
    // says so): it is kept for a person to look at, and the list starts empty instead of failing every
    // change for ever. When no name up to kMostSetAside is free it stays where it is, logged, and every
    // change is refused until a person moves it: nothing is written over it.
    std::vector<Item> items(std::string* why = nullptr) const;

    // The right to send the list's entries, held by one object of one process at a time (an exclusive
    // lock on "<file>.sender"), so that two processes on one app folder never send the same entry
    // twice at once. Released when the claim goes away.
    using SendClaim = FileLock;
    // Nothing when another holder has the claim (or its lock file cannot be opened).
    std::optional<SendClaim> claimSending() const;

  private:
    std::filesystem::path file_;
    FileSync* sync_;
};

}  // namespace vplatform
