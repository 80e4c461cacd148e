/*
 * Keeps one server's URL and time-out, applying the same lower bound at construction and on later
 * changes. The URL passes in and out by value under the lock, so callers hold their own copy.
 */
#include "tillora/vureduduxml/cex_server_url.h"

#include "tillora/config/tillora_exception.h"

namespace vendamo {

CEXServerUrl::CEXServerUrl(OptionalText url, std::int64_t timeout) : url_(std::move(url)), timeout_(timeout) {
    // The bound itself is accepted: 30000 passes, while 29999 throws and no object comes into
    // being.
    if (timeout < kMinimumTimeoutMs) {
        throw TilloraException(std::string(InvalidArgumentException),
                               "Timeout cannot be less than 30 seconds:" + std::to_string(timeout));
    }
}

std::shared_ptr<CEXServerUrl> CEXServerUrl::serverUrlWithUrlTimeout(OptionalText url, std::int64_t timeout) {
    return std::make_shared<CEXServerUrl>(std::move(url), timeout);
}

OptionalText CEXServerUrl::url() const {
    std::lock_guard lock(urlMutex_);
    return url_;
}

void CEXServerUrl::setUrl(OptionalText url) {
    std::lock_guard lock(urlMutex_);
    url_ = std::move(url);
}

void CEXServerUrl::setTimeout(std::int64_t timeout) {
    if (timeout < kMinimumTimeoutMs) {
        throw TilloraException(std::string(InvalidArgumentException),
                               "Timeout cannot be less than 30 seconds: " + std::to_string(timeout));
    }
    timeout_ = timeout;
}

// Reads the URL through url(), which takes and releases the non-recursive mutex; holding urlMutex_
// here as well would deadlock.
std::string CEXServerUrl::description() const { return textOrNull(url()) + " " + std::to_string(timeout_); }

}  // namespace vendamo
