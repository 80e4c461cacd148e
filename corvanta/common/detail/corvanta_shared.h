#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/common/detail/corvanta_text.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"

namespace vendamo::corvanta_shared {

// The process-wide instance of one of the shared managers, and the lock its creation and its
// replacement for a test take.
template <typename T>
struct SharedInstance {
    std::mutex mutex;
    std::shared_ptr<T> instance;
};

template <typename T>
SharedInstance<T>& sharedInstance() {
    static auto* slot = new SharedInstance<T>;
    return *slot;
}

// A user-flow text for the host, posted as MiddlewareFlowNotification.
inline void postFlow(const std::string& text) {
    vplatform::NotificationCenter::defaultCenter().post(MiddlewareFlowNotification, nullptr,
                                                        vplatform::Value(text));
}

// Whether a transaction answer's status reads as an approval ("Approved", "APPROVAL").
template <typename Response>
bool approved(const std::shared_ptr<Response>& response) {
    return response && corvanta_text::contains(response->Status, "approv");
}

}  // namespace vendamo::corvanta_shared
