#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// Cookies kept between the requests of every client configured with the same store: the cookies of a
// reply are stored, and later requests to a matching host and path send them back, as the HTTP layer
// of a platform's shared cookie store does. Thread-safe; lives as long as its longest user.
class VPLATFORM_EXPORT HttpCookieStore {
  public:
    struct Cookie {
        std::string domain;
        std::string path;
        std::string name;
        std::string value;
        bool secure = false;
        std::int64_t expires = 0;  // seconds since 1970; 0 for a session cookie
    };

    HttpCookieStore();
    ~HttpCookieStore();
    HttpCookieStore(const HttpCookieStore&) = delete;
    HttpCookieStore& operator=(const HttpCookieStore&) = delete;

    // The process-wide store.
    static std::shared_ptr<HttpCookieStore> shared();

    std::vector<Cookie> cookies() const;
    // Removes every cookie of that name, whatever its host or path.
    void deleteCookiesNamed(std::string_view name);
    void clear();

    // The transport's handle of the store, for the HTTP client only.
    void* transportHandle() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vplatform
