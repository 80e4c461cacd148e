#include "platform/store/gateway_steps.h"

#include <memory>
#include <mutex>

namespace vplatform {

namespace {

struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const GatewayStepObserver> observer;
};

ObserverSlot& slot() {
    // Never destroyed: a gateway client's thread may announce while the process exits.
    static ObserverSlot* s = new ObserverSlot();
    return *s;
}

}  // namespace

void setGatewayStepObserver(GatewayStepObserver observer) {
    auto next = observer ? std::make_shared<const GatewayStepObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(slot().mutex);
    slot().observer = std::move(next);
}

bool announceGatewayStep(const GatewayStep& step) {
    std::shared_ptr<const GatewayStepObserver> observer;
    {
        std::lock_guard lock(slot().mutex);
        observer = slot().observer;
    }
    // Called outside the lock: keeping a step writes a file, and clients on other threads announce too.
    return !observer || (*observer)(step);
}

bool gatewayStepsObserved() {
    std::lock_guard lock(slot().mutex);
    return slot().observer != nullptr;
}

}  // namespace vplatform
