#pragma once

// A channel controller for Bluetooth LE readers only. It keeps the frame builder, the validator, the
// command history and the Bluetooth reassembly of the channel controller, and has no audio objects:
// it never plays or records, and it leaves the process-wide audio session to the controller that
// owns one. Its singleton is its own, apart from CH3_GenericChannelController::sharedController().

#include <memory>

#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"

namespace draviton {

class CH3_BT4_GenericBleController final : public CH3_GenericChannelController {
  public:
    // The one BLE controller, created on first use on the process-wide BLE link. It has no classic
    // link, so it never takes the accessory link's reports from the channel controller.
    static std::shared_ptr<CH3_BT4_GenericBleController> sharedController();
    // Stops the worker threads and drops the instance; the next sharedController() makes a new one.
    static void resetForTesting();

    // Use sharedController(); public for make_shared. Call start() once the object is owned. A null
    // classic link turns the classic-Bluetooth operations into no-ops.
    CH3_BT4_GenericBleController(std::shared_ptr<CH3_BTv2Link> btv2Link,
                                 std::shared_ptr<CH3_BTv4Link> btv4Link);

    // Builder, validator, empty history and Bluetooth buffer, and the observers; no audio objects.
    void initAndSetupChildController() override;
    // Nothing plays: clears the children's pending results, marks play-and-record stopped and
    // reports audio state 0.
    void stopPlayerAndRecorderAndReset() override;
};

}  // namespace draviton
