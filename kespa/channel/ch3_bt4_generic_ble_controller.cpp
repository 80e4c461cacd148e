/*
 * Keeps one process-wide channel controller that works over the BLE link alone, with its creation
 * and its removal serialised by one mutex, while the overrides set up and reset its children
 * without audio objects.
 */
#include "kespa/channel/ch3_bt4_generic_ble_controller.h"

#include <mutex>
#include <utility>

#include "kespa/channel/ch3_channel_types.h"

namespace draviton {

namespace {

std::mutex gSharedBleControllerMutex;
// The pointer is allocated once and never deleted, so no static destructor tears the controller
// down at process exit.
std::shared_ptr<CH3_BT4_GenericBleController>& gSharedBleController() {
    static auto* made = new std::shared_ptr<CH3_BT4_GenericBleController>;
    return *made;
}

}  // namespace

std::shared_ptr<CH3_BT4_GenericBleController> CH3_BT4_GenericBleController::sharedController() {
    std::lock_guard lock(gSharedBleControllerMutex);
    if (!gSharedBleController()) {
        gSharedBleController() =
            std::make_shared<CH3_BT4_GenericBleController>(nullptr, makeDefaultBTv4Link());
        // start() runs with the non-recursive mutex held, so nothing it waits for may call
        // sharedController().
        gSharedBleController()->start();
    }
    return gSharedBleController();
}

void CH3_BT4_GenericBleController::resetForTesting() {
    std::shared_ptr<CH3_BT4_GenericBleController> old;
    {
        std::lock_guard lock(gSharedBleControllerMutex);
        old.swap(gSharedBleController());
    }
    // Shut down outside the lock, so that a worker thread waiting in sharedController() can't hold
    // up the shutdown.
    if (old) old->shutDownForTesting();
}

CH3_BT4_GenericBleController::CH3_BT4_GenericBleController(std::shared_ptr<CH3_BTv2Link> btv2Link,
                                                           std::shared_ptr<CH3_BTv4Link> btv4Link)
    : CH3_GenericChannelController(std::move(btv2Link), std::move(btv4Link)) {}

void CH3_BT4_GenericBleController::initAndSetupChildController() {
    replaceChildren(false);
    registerObservers(false);
}

void CH3_BT4_GenericBleController::stopPlayerAndRecorderAndReset() {
    clearChildControllerTempData();
    forceResetIsStartedAudioPlayerAndRecorder();
    TriggerCallback_AudioStateChange(CH3_AudioState_Stopped);
}

}  // namespace draviton
