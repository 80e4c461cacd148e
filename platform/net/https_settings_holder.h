#pragma once

// The process-wide settings of one remote service and the HTTPS client made from them. Settings is a
// value type with the trust of its server (`caPem`, `caFile`); the client is made on first use and
// made again after the settings change. Requests in flight keep the client they started with alive.

#include <memory>
#include <mutex>
#include <utility>

#include "platform/net/http_client.h"

namespace vplatform {

template <typename Settings>
class HttpsSettingsHolder {
  public:
    Settings current() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    void set(Settings settings) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
        client_.reset();
    }

    std::shared_ptr<HttpClient> client() {
        std::lock_guard lock(mutex_);
        if (client_) return client_;
        HttpClientConfig config;
        config.caPem = settings_.caPem;
        config.caFile = settings_.caFile;
        client_ = std::make_shared<HttpClient>(std::move(config));
        return client_;
    }

  private:
    mutable std::mutex mutex_;
    Settings settings_;
    std::shared_ptr<HttpClient> client_;  // made from settings_; dropped when they change
};

}  // namespace vplatform
