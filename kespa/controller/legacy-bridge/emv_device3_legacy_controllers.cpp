#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"

#include <mutex>
#include <utility>

namespace draviton {

namespace {
std::mutex gMutex;
std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> gOroSwipe;
std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> gOroPad;
}  // namespace

std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController>
EmvDevice3_EmvSwOldProtocl_MainController::sharedController() {
    std::lock_guard lock(gMutex);
    return gOroSwipe;
}

void EmvDevice3_EmvSwOldProtocl_MainController::setSharedController(
    std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> controller) {
    std::lock_guard lock(gMutex);
    gOroSwipe = std::move(controller);
}

std::shared_ptr<EmvDevice3_WPOldProtocl_MainController>
EmvDevice3_WPOldProtocl_MainController::sharedController() {
    std::lock_guard lock(gMutex);
    return gOroPad;
}

void EmvDevice3_WPOldProtocl_MainController::setSharedController(
    std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> controller) {
    std::lock_guard lock(gMutex);
    gOroPad = std::move(controller);
}

}  // namespace draviton
