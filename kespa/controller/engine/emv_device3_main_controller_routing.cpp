// The one place where the controller applies the routing table to an admitted operation.

#include <mutex>
#include <thread>

#include "kespa/controller/engine/emv_device3_core_routing.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"

namespace draviton {

bool EmvDevice3_MainController::routeByCore(std::string_view operation, const LegacyCall& call) {
    const std::int32_t core = getApiCoreFormat();
    const emv3_routing::Decision decision = emv3_routing::decide(operation, core);
    if (decision.route == emv3_routing::Route::Current) return true;
    {
        // Nothing of this operation goes out on the current protocol: what its gate marked in flight on
        // this thread is released. An operation without a gate leaves another command's mark alone.
        std::lock_guard lock(monitor_);
        if (admission_ && admission_->thread == std::this_thread::get_id()) releaseAdmission();
    }
    switch (decision.route) {
        case emv3_routing::Route::Legacy:
            if (core == EmvDevice3_ApiCoreFormat_OroSwipe0) {
                if (auto legacy = oroSwipe(); legacy && call.oroSwipe) call.oroSwipe(*legacy);
            } else if (core == EmvDevice3_ApiCoreFormat_OroPad0) {
                if (auto legacy = oroPad(); legacy && call.oroPad) call.oroPad(*legacy);
            }
            break;
        case emv3_routing::Route::NotAvailable:
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                                                std::string(decision.message));
            break;
        default:
            break;
    }
    return false;
}

}  // namespace draviton
