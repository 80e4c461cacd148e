#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

struct VPLATFORM_EXPORT Notification {
    std::string name;
    const void* object = nullptr;  // the sender, compared by identity
    Value userInfo;
};

// Named notifications with an object and a user-info value, delivered synchronously on the posting
// thread, in the order the observers were added.
class VPLATFORM_EXPORT NotificationCenter {
  public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // An empty name matches every name; a null object matches every sender.
    Token addObserver(std::string name, const void* object, Handler handler);
    void removeObserver(Token token);
    void post(std::string name, const void* object = nullptr, Value userInfo = Value());

    void resetForTesting();

  private:
    struct Entry {
        std::string name;
        const void* object;
        std::shared_ptr<Handler> handler;
    };
    std::mutex mutex_;
    std::map<Token, Entry> observers_;
    Token next_ = 1;
};

// Removes its observer when it goes out of scope.
class ScopedObserver {
  public:
    ScopedObserver() = default;
    ScopedObserver(std::string name, const void* object, NotificationCenter::Handler handler,
                   NotificationCenter& center = NotificationCenter::defaultCenter())
        : center_(&center), token_(center.addObserver(std::move(name), object, std::move(handler))) {}
    ScopedObserver(ScopedObserver&& o) noexcept : center_(o.center_), token_(o.token_) { o.token_ = 0; }
    ScopedObserver& operator=(ScopedObserver&& o) noexcept {
        if (this != &o) {
            reset();
            center_ = o.center_;
            token_ = o.token_;
            o.token_ = 0;
        }
        return *this;
    }
    ~ScopedObserver() { reset(); }
    void reset() {
        if (token_ && center_) center_->removeObserver(token_);
        token_ = 0;
    }

  private:
    NotificationCenter* center_ = nullptr;
    NotificationCenter::Token token_ = 0;
};

}  // namespace vplatform
