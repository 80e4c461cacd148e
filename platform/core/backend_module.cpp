#include "platform/core/backend_module.h"

#include <dlfcn.h>

#include <mutex>

namespace vplatform::detail {
namespace {

// The folder of the shared object this function is in, with its trailing slash; empty when unknown.
std::string ownFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname) return {};
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void* backendModuleEntry(const char* fileName, const char* symbol, std::string* error) {
    // dlopen and dlerror are thread-safe, but dlerror's text is per thread and read right after.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    void* module = nullptr;
    if (const std::string folder = ownFolder(); !folder.empty())
        module = dlopen((folder + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        if (error) *error = std::string("cannot load ") + fileName + ": " + (why ? why : "not found");
        return nullptr;
    }
    void* entry = dlsym(module, symbol);
    if (!entry && error) *error = std::string(fileName) + " has no " + symbol;
    return entry;
}

}  // namespace vplatform::detail
