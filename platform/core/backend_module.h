#pragma once

// Backends whose system libraries no other part needs (the BlueZ radio with GIO, the ALSA jack with
// libasound) live in shared objects of their own beside libvplatform, opened the first time a host
// picks one: every other host starts without those libraries.

#include <string>

namespace vplatform::detail {

// The entry point `symbol` of the backend module `fileName` (a file name, no folder): looked for
// beside the library this code runs in, then where the dynamic linker looks. The module stays loaded
// for the process's life. Null, with `error` saying why, when it cannot be opened or lacks the entry.
void* backendModuleEntry(const char* fileName, const char* symbol, std::string* error);

}  // namespace vplatform::detail
