// A user-defaults file of any bytes. Loading never crashes; a file that cannot be read whole is moved
// aside; and what loaded, once written back with one more value, loads again to the same values.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/log.h"
#include "platform/store/user_defaults.h"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        // Memory-backed where there is such a folder: every write is flushed to disk.
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "fuzz-user-defaults-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        vplatform::setLogSink([](vplatform::LogLevel, std::string_view, std::string_view) {});
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& dir = folder();
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    const fs::path file = dir / "defaults.json";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    vplatform::UserDefaults defaults(file);
    vplatform::Value expected = defaults.dictionaryRepresentation();
    defaults.setObjectForKey("written back", "fuzz.marker");
    expected["fuzz.marker"] = "written back";
    if (!defaults.synchronize()) return 0;  // the file could not be replaced: nothing to read back

    const vplatform::UserDefaults reopened(file);
    if (reopened.dictionaryRepresentation() != expected) {
        std::fprintf(stderr, "written back:\n%s\nread again:\n%s\n", expected.dump().c_str(),
                     reopened.dictionaryRepresentation().dump().c_str());
        std::abort();
    }
    return 0;
}
