#include "platform/net/http_cookie_store.h"

#include <array>
#include <mutex>
#include <sstream>

#include "platform/net/curl_library.h"

namespace vplatform {

using detail::curl;

// libcurl keeps the cookies in a share handle that every transfer of the store's clients joins; the
// share calls back to lock each kind of data it holds.
struct HttpCookieStore::Impl {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Listing and rewriting the cookies is done through a transfer handle of the store's own.
    std::mutex editMutex;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    // A transfer handle on the share, with the cookie engine on; null when libcurl cannot make one.
    CURL* editor() const {
        if (!share) return nullptr;
        CURL* easy = curl().easy_init();
        if (!easy) return nullptr;
        curl().easy_setopt(easy, CURLOPT_SHARE, share);
        curl().easy_setopt(easy, CURLOPT_COOKIEFILE, "");
        return easy;
    }

    // Netscape cookie-file lines: domain, tail match, path, secure, expiry, name, value.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        CURL* easy = editor();
        if (!easy) return out;
        curl_slist* list = nullptr;
        if (curl().easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            for (curl_slist* at = list; at; at = at->next) out.emplace_back(at->data);
        }
        curl().slist_free_all(list);
        curl().easy_cleanup(easy);
        return out;
    }
};

namespace {

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

}  // namespace

HttpCookieStore::HttpCookieStore() : impl_(std::make_unique<Impl>()) {
    // Without libcurl the store holds no cookies, as no request can set one.
    if (!detail::curlLibrary()) return;
    impl_->share = curl().share_init();
    if (!impl_->share) return;
    curl().share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl().share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl().share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl().share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

HttpCookieStore::~HttpCookieStore() {
    if (impl_->share) curl().share_cleanup(impl_->share);
}

std::shared_ptr<HttpCookieStore> HttpCookieStore::shared() {
    static const auto* store = new std::shared_ptr<HttpCookieStore>(std::make_shared<HttpCookieStore>());
    return *store;
}

void* HttpCookieStore::transportHandle() const { return impl_->share; }

std::vector<HttpCookieStore::Cookie> HttpCookieStore::cookies() const {
    std::lock_guard lock(impl_->editMutex);
    std::vector<Cookie> out;
    for (const auto& line : impl_->lines()) {
        const auto f = fieldsOf(line);
        if (f.size() < 6) continue;
        Cookie c;
        // libcurl marks a cookie the page scripts may not read by a prefix on its domain.
        constexpr std::string_view kHttpOnly = "#HttpOnly_";
        c.domain = f[0].starts_with(kHttpOnly) ? f[0].substr(kHttpOnly.size()) : f[0];
        c.path = f[2];
        c.secure = f[3] == "TRUE";
        c.expires = std::stoll(f[4].empty() ? "0" : f[4]);
        c.name = f[5];
        c.value = f.size() > 6 ? f[6] : std::string();
        out.push_back(std::move(c));
    }
    return out;
}

void HttpCookieStore::deleteCookiesNamed(std::string_view name) {
    std::lock_guard lock(impl_->editMutex);
    const auto before = impl_->lines();
    CURL* easy = impl_->editor();
    if (!easy) return;
    // libcurl cannot drop one cookie by name: empty the store and put back the others.
    curl().easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
    for (const auto& line : before) {
        const auto f = fieldsOf(line);
        if (f.size() >= 6 && f[5] == name) continue;
        curl().easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    }
    curl().easy_cleanup(easy);
}

void HttpCookieStore::clear() {
    std::lock_guard lock(impl_->editMutex);
    CURL* easy = impl_->editor();
    if (!easy) return;
    curl().easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
    curl().easy_cleanup(easy);
}

}  // namespace vplatform
