#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tillora/config/optional_text.h"

namespace vendamo {

// One gateway server: its URL and a time-out in milliseconds, never below 30000. The URL is read and
// replaced as a whole under the record's own lock.
class CEXServerUrl {
  public:
    static constexpr std::int64_t kDefaultTimeoutMs = 45000;
    static constexpr std::int64_t kMinimumTimeoutMs = 30000;

    CEXServerUrl() = default;
    // Raises TilloraException("InvalidArgument", "Timeout cannot be less than 30 seconds:<ms>").
    CEXServerUrl(OptionalText url, std::int64_t timeout);
    static std::shared_ptr<CEXServerUrl> serverUrlWithUrlTimeout(OptionalText url, std::int64_t timeout);

    OptionalText url() const;
    void setUrl(OptionalText url);
    std::int64_t timeout() const { return timeout_; }
    // Raises TilloraException("InvalidArgument", "Timeout cannot be less than 30 seconds: <ms>") and
    // keeps the old value.
    void setTimeout(std::int64_t timeout);

    std::string description() const;

  private:
    mutable std::mutex urlMutex_;
    OptionalText url_;
    std::int64_t timeout_ = kDefaultTimeoutMs;
};

}  // namespace vendamo
