/*
 * Opens libcurl at run time and fills a table of function pointers through which callers reach it.
 * The work happens once, on the first request for the table: open the library, look up each
 * symbol, then run libcurl's global initialisation. The outcome is kept either way, so after a
 * failure later calls report the same reason without trying again.
 */
#include "platform/net/curl_library.h"

#include <dlfcn.h>

namespace vplatform::detail {
namespace {

// The name under which every libcurl with this interface is installed.
constexpr const char* kCurlFile = "libcurl.so.4";

// `library` is usable only when `ok` is true; otherwise some of its pointers may be null and
// `error` says why.
struct Loaded {
    CurlLibrary library{};
    std::string error;
    bool ok = false;
};

template <typename Function>
bool bind(void* handle, const char* name, Function& function, std::string& error) {
    // The field's own type is deduced as Function, so the untyped address gets the signature
    // curl.h declares for that field.
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!function) error = std::string(kCurlFile) + " has no " + name;
    return function != nullptr;
}

Loaded load() {
    Loaded loaded;
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load rather than a
    // later transfer. The handle is not closed, as the pointers taken from it must stay valid.
    void* handle = dlopen(kCurlFile, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message once read, so it is called once; it may also give null,
        // which must not reach std::string.
        const char* why = dlerror();
        loaded.error = std::string("cannot load ") + kCurlFile + ": " + (why ? why : "not found");
        return loaded;
    }
    CurlLibrary& l = loaded.library;
    std::string& e = loaded.error;
    // The chain stops at the first missing symbol, so the error names that one and the fields
    // after it stay null.
    loaded.ok = bind(handle, "curl_global_init", l.global_init, e) && bind(handle, "curl_free", l.free, e) &&
                bind(handle, "curl_easy_init", l.easy_init, e) &&
                bind(handle, "curl_easy_cleanup", l.easy_cleanup, e) &&
                bind(handle, "curl_easy_reset", l.easy_reset, e) &&
                bind(handle, "curl_easy_setopt", l.easy_setopt, e) &&
                bind(handle, "curl_easy_getinfo", l.easy_getinfo, e) &&
                bind(handle, "curl_easy_perform", l.easy_perform, e) &&
                bind(handle, "curl_easy_strerror", l.easy_strerror, e) &&
                bind(handle, "curl_slist_append", l.slist_append, e) &&
                bind(handle, "curl_slist_free_all", l.slist_free_all, e) &&
                bind(handle, "curl_url", l.url, e) && bind(handle, "curl_url_set", l.url_set, e) &&
                bind(handle, "curl_url_get", l.url_get, e) &&
                bind(handle, "curl_url_cleanup", l.url_cleanup, e) &&
                bind(handle, "curl_multi_init", l.multi_init, e) &&
                bind(handle, "curl_multi_cleanup", l.multi_cleanup, e) &&
                bind(handle, "curl_multi_setopt", l.multi_setopt, e) &&
                bind(handle, "curl_multi_add_handle", l.multi_add_handle, e) &&
                bind(handle, "curl_multi_remove_handle", l.multi_remove_handle, e) &&
                bind(handle, "curl_multi_socket_action", l.multi_socket_action, e) &&
                bind(handle, "curl_multi_info_read", l.multi_info_read, e) &&
                bind(handle, "curl_share_init", l.share_init, e) &&
                bind(handle, "curl_share_setopt", l.share_setopt, e) &&
                bind(handle, "curl_share_cleanup", l.share_cleanup, e);
    // Checked after `ok`, because global_init may be null when a lookup failed.
    if (loaded.ok && l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.ok = false;
        e = std::string(kCurlFile) + " did not initialise";
    }
    return loaded;
}

}  // namespace

const CurlLibrary* curlLibrary(std::string* error) {
    // Initialising a function-local static is thread-safe: callers arriving during the load wait
    // for it and then share its result.
    static const Loaded& loaded = *new Loaded(load());  // never destroyed: transfers run through exit
    if (!loaded.ok && error) *error = loaded.error;
    return loaded.ok ? &loaded.library : nullptr;
}

}  // namespace vplatform::detail
