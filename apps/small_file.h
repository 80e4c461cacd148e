#pragma once

// Files the command line reads from its options (a peers folder's endpoints, an authorities bundle, a
// public key): only regular files, only up to a size, so that a FIFO, a device or a huge file named
// there is refused with a clear problem instead of hanging the program or filling its memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vendamo::cli {

struct SmallFile {
    std::optional<std::string> text;  // the whole file
    std::string problem;              // why there is no text, naming the path (shown escaped)
    bool missing = false;             // nothing at the path
};

// The file at `path` when it is a regular file of at most `maxBytes` bytes. Nothing but a regular
// file is opened: the kind is checked before the open and again on the opened file. `beforeOpen` runs
// between the two looks, where a test puts something else at the path.
SmallFile readSmallFile(const std::string& path, std::size_t maxBytes,
                        const std::function<void()>& beforeOpen = {});

}  // namespace vendamo::cli
