// The steps of the reader's own commands: device information (for the app, the presence check, the
// firmware update or the BLE auto-configuration) and the Bluetooth start-up bytes.

#include <string>
#include <utility>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kDeviceInfoTags =
    "D3D4D6D7D8D9DADBDF05DF06DF07DF08DF12DF31DF5EDF5DDF3FDF40DF0FDF10DF11DF25DF8239DF8237DF826EDF8328DF8349DF"
    "834A"
    "DF834FDF8363";
// The auto-configuration asks for a list of this many filler tags, to learn how the link carries it.
constexpr std::size_t kAutoConfigFill = 512;
// The ten unframed bytes that open a freshly connected Bluetooth link.
constexpr const char* kStartUpBytes = "5507003F000003E801CE";

Bytes deviceTagList(const Bytes& list) {
    return CH3_UtilityController::sharedController()
        .getTlvDataValue("DF0A", Value::binary(Bytes(list)))
        .value_or(Bytes());
}

std::string deviceInfoType(EmvDevice3_OperationHost& h) {
    return h.cmdTempData()->outCmdText(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType);
}

}  // namespace

// Whatever the gate decides, the record says which device-information request this is.
emv3_steps::Refusal emv3_steps::BLEAutoConfig_SendCommand::before(Host& h, const Value&) {
    h.cmdTempData()->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType,
                                    emv3_key::getDeviceInfoType_BLEAutoConfig);
    return std::nullopt;
}

emv3_steps::Payload emv3_steps::BLEAutoConfig_SendCommand::encode(Host&, const Value&) {
    return {deviceTagList(Bytes(kAutoConfigFill, 0xD0)), std::nullopt};
}

// The OroSwipe controller has a presence check of its own.
void emv3_steps::getDeviceInfo_Internal::toOroSwipe(Swipe& l, Host& h, const Value&) {
    const std::string type = deviceInfoType(h);
    if (type == emv3_key::getDeviceInfoType_isDeviceHere) {
        l.isDeviceHere();
    } else if (type == emv3_key::getDeviceInfoType_getDeviceInfo ||
               type == emv3_key::getDeviceInfoType_getDeviceInfo_OTA) {
        l.getDeviceInfo();
    }
}

// The firmware update may ask for tags of its own, once.
emv3_steps::Payload emv3_steps::getDeviceInfo_Internal::encode(Host& h, const Value&) {
    Bytes tags = ch3_hex::decode(kDeviceInfoTags);
    if (deviceInfoType(h) == emv3_key::getDeviceInfoType_getDeviceInfo_OTA) {
        EmvDevice3_CmdTempData& record = *h.cmdTempData();
        const std::string stored =
            record.outCmdText(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoDOL);
        if (!stored.empty()) {
            tags = ch3_hex::decode(stored);
            record.setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoDOL, "");
        }
    }
    return {deviceTagList(tags), std::nullopt};
}

emv3_steps::Payload emv3_steps::sendStartUpCommand::encode(Host&, const Value&) {
    return {ch3_hex::decode(kStartUpBytes), std::nullopt};
}

}  // namespace draviton
