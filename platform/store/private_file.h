#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// The flushes that make a file survive a power cut: a replaced file's bytes, then the folder that names
// it; or what was changed in place in a file. The file-writing code asks this interface rather than the
// system, so that a test can see when each flush comes; the default asks the system.
class VPLATFORM_EXPORT FileSync {
  public:
    virtual ~FileSync() = default;
    // Flushes to the disk what was written to `fd`, the open file at `path`. False, with errno set,
    // when the system could not.
    virtual bool syncFile(int fd, const std::filesystem::path& path);
    // Flushes the folder open as `fd` (at `path`), so that a name just given in it stays.
    virtual bool syncFolder(int fd, const std::filesystem::path& path);
    // Flushes what was written to, or cut from, `fd` in place (at `path`), with the size that reaches
    // it but not its times.
    virtual bool syncData(int fd, const std::filesystem::path& path);

    // The system's flushes.
    static FileSync& system();
};

// Replaces `file` with `bytes`, readable and writable by the owner only (mode 0600), so that a crash
// leaves the old content or the new one, never a mix. The bytes go to a temporary file beside it,
// created exclusively under a name nobody can have prepared (O_CREAT | O_EXCL | O_NOFOLLOW), written
// whole and flushed to disk, then renamed over the file; the folder is flushed too, so that the rename
// survives a power cut. `sync` does both flushes. A symbolic link at `file` is replaced, never followed.
// The folder must exist. False, with the reason in `why` when given, on any failure up to the rename; no
// temporary file is left behind. Once renamed, the new content is in place: a failed flush of the folder
// does not make the write a failure.
VPLATFORM_EXPORT bool writePrivateFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                 std::string* why = nullptr,
                                                 FileSync& sync = FileSync::system());

// Creates `dir` and every missing folder above it, each readable, writable and searchable by the owner
// only (mode 0700, whatever the umask); folders that exist are left as they are. True when `dir` is a
// folder afterwards; otherwise false, with the reason in `why` when given.
VPLATFORM_EXPORT bool createPrivateDirectories(const std::filesystem::path& dir, std::string* why = nullptr);

}  // namespace vplatform
