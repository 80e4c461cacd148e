#pragma once

#include <curl/curl.h>

#include <string>

namespace vplatform::detail {

// libcurl's entry points the net layer calls. libcurl and what it loads in turn (its TLS, IDN,
// Kerberos, LDAP, SSH and compression libraries) take most of a host's start-up to load, and a host
// needs them only once it talks to a server: the net layer opens libcurl when its first client or
// cookie store is made.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
};

// libcurl, opened and initialised (curl_global_init) by the first call, which is thread-safe; null
// when it cannot be loaded, with the reason in `error` when given. It stays loaded to the end.
const CurlLibrary* curlLibrary(std::string* error = nullptr);

// libcurl once curlLibrary() has given it.
inline const CurlLibrary& curl() { return *curlLibrary(); }

}  // namespace vplatform::detail
