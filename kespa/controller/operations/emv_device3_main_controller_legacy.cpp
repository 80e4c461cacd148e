// The current-protocol controller's side of the legacy protocols: the switches that hand the channel
// layer to a legacy controller and back, with the legacy bridge as the drivers' delegate, and what the
// bridge asks of the controller besides its events.

#include <string>
#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"

namespace draviton {

namespace {

using vplatform::Value;
namespace key = emv3_key;

constexpr const char* kLegacyApiCoreEmvDevice = "EmvDevice";
constexpr const char* kLegacyApiCoreOroSwipe = "OroSwipe0";
constexpr const char* kLegacyApiCoreOroPad = "OroPad0";
// The link codes handed to the OroPad controller; it does not use them.
constexpr std::int32_t kLegacyOroPadLinkClassicOrUsb = 2;
constexpr std::int32_t kLegacyOroPadLinkLowEnergy = 3;
}  // namespace

// ---- Switches ----------------------------------------------------------------------------------------

void EmvDevice3_MainController::switchAPITo_OroSwipe0() {
    printDebugMessage("*** switchAPITo_OroSwipe0 ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroSwipe; });
    if (auto legacy = oroSwipe()) {
        legacy->setDelegate(legacyBridge_);
        legacy->updateControllerDelegateSetting();
    }
}

void EmvDevice3_MainController::switchAPITo_EmvDevice3_WPOldProtocl_BTv2() {
    printDebugMessage("*** switchAPITo_EmvDevice3_WPOldProtocl_BTv2 ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroPad; });
    if (auto legacy = oroPad()) {
        legacy->setDelegate(legacyBridge_);
        legacy->clearCurrDeviceInfoDictionary();
        legacy->updateControllerDelegateSetting(kLegacyOroPadLinkClassicOrUsb);
    }
}

void EmvDevice3_MainController::switchAPITo_EmvDevice3_WPOldProtocl_USB() {
    printDebugMessage("*** switchAPITo_EmvDevice3_WPOldProtocl_USB ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroPad; });
    if (auto legacy = oroPad()) {
        legacy->setDelegate(legacyBridge_);
        legacy->clearCurrDeviceInfoDictionary();
        legacy->updateControllerDelegateSetting(kLegacyOroPadLinkClassicOrUsb);
    }
}

void EmvDevice3_MainController::switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(bool, std::string_view) {
    printDebugMessage("*** switchAPITo_EmvDevice3_WPOldProtocl_BTv4 ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroPad; });
    if (auto legacy = oroPad()) {
        // Over Low Energy the OroPad controller keeps its device information.
        legacy->setDelegate(legacyBridge_);
        legacy->updateControllerDelegateSetting(kLegacyOroPadLinkLowEnergy);
    }
}

void EmvDevice3_MainController::switchAPITo_EmvDevice() {
    printDebugMessage("*** switchAPITo_EmvDevice ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreEmvDevice; });
    updateBBProjectSettings();
}

// ---- The bridge's host ---------------------------------------------------------------------------------

void EmvDevice3_MainController::legacyBTv4Disconnected() {
    PS_onBTv4DisconnectedIsResetCallFrom({}, true, "onOroPad0BTv4Disconnected");
}

void EmvDevice3_MainController::legacyReadSettingResult(std::int32_t status, const std::string& tagValue) {
    PS_onReturnReadTerminalSettingResult_OldProtocolTagValue(status, tagValue);
}

void EmvDevice3_MainController::legacyBTv4DeviceListRefreshed(const CH3_PeripheralList& devices) {
    // The same event the Bluetooth component raises for a refreshed list.
    onBTControllerBTv4DeviceListRefresh(devices);
}

void EmvDevice3_MainController::legacyPrintDataEnded() {
    clearPrintModeDict();
    PS_onPrintDataEnd({});
}

}  // namespace draviton
