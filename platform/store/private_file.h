#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// Replaces `file` with `bytes`, readable and writable by the owner only (mode 0600), so that a crash
// leaves the old content or the new one, never a mix. The bytes go to a temporary file beside it,
// created exclusively under a name nobody can have prepared (O_CREAT | O_EXCL | O_NOFOLLOW), written
// whole and flushed to disk, then renamed over the file; the folder is flushed too, so that the rename
// survives a power cut. A symbolic link at `file` is replaced, never followed. The folder must exist.
// False, with the reason in `why` when given, on any failure; no temporary file is left behind.
VPLATFORM_EXPORT bool writePrivateFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                 std::string* why = nullptr);

}  // namespace vplatform
