// Initialisation continuation, the reader session, device information, presence and power, the BLE
// auto-configuration and the product capabilities.

#include <utility>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_main_controller_constants.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

using vplatform::Bytes;
using vplatform::Value;

// Picks up the command that was kept while the reader initialised, opens and clears the reader
// session, and starts the device information, power and BLE auto-configuration commands. Most
// commands go through run, while sendSimpleCommand fills the outgoing dictionary itself. The
// shared record ties the steps together: the device information type set before a request decides
// later how the kept command is continued, and the stored product ID decides the display and
// keypad answers. Those answers compare the first four characters of the ID; an ID that is shorter
// or not text gives an empty prefix, which matches no product.
std::string productPrefix(const Value& product) {
    if (!product.is_string()) return {};
    const std::string& id = product.get_ref<const std::string&>();
    return id.size() < 4 ? std::string() : id.substr(0, 4);
}

}  // namespace

// ---- Initialisation continuation
// ---------------------------------------------------------------------------

void EmvDevice3_MainController::continuePreviousCommandAfterInit(std::string_view) {
    const Value kept =
        record_->getCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_Wrapper_FunctionName);
    if (kept.is_null()) return;
    // The type was set by isDeviceHere or getDeviceInfo before the request went out. A presence
    // probe needs no replay, since it is answered straight from here.
    if (record_->outCmdText(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType) ==
        emv3_key::getDeviceInfoType_isDeviceHere) {
        // Emptying the type keeps a later pass from taking this branch for a command that is not a
        // probe.
        record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType, "");
        // The probe is answered here, so it is no longer kept: a later initialisation must not answer it
        // again.
        record_->removeObjectFromCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_Wrapper_FunctionName);
        EmvDevice3_EventDict here;
        here.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = true;
        PS_onReturnDeviceHere(std::move(here));
        return;
    }
    const Value input =
        record_->getCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_CmdDataDictAfterInitCmd);
    // The name is removed before the replay is scheduled, so another initialisation does not
    // repeat the same command unless its name is stored again. The input was read above and its
    // entry stays in the record.
    record_->removeObjectFromCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_Wrapper_FunctionName);
    // A kept value that is not text becomes an empty name and ends here without a log entry.
    const std::string name = kept.is_string() ? kept.get<std::string>() : std::string();
    if (name.empty()) return;
    const ReplayableOperation operation = replayableOperation(name);
    if (!operation) {
        vplatform::log(vplatform::LogLevel::Error, emv3_main::kLogTag, "ERROR - API Selector Error 1");
        return;
    }
    // A colon in the name marks an operation that takes an argument: "name:" gets the kept input,
    // while "name" gets an empty object. Input that is not an object is also replaced by an empty
    // one.
    const Value argument = name.find(':') != std::string::npos && input.is_object() ? input : Value::object();
    // Both values are captured by copy because the locals here may be gone by the time the call
    // runs.
    performAfterDelay(0,
                      [operation, argument](EmvDevice3_MainController& self) { operation(self, argument); });
}

// ---- Reader session ---------------------------------------------------------------------------------------

void EmvDevice3_MainController::initSession(std::string_view vendorToken) {
    // Refused before any session state is touched: an empty token or an odd length, so "ABC" (3
    // characters) is reported while "ABCD" (4) goes on. The error is delivered through the delayed
    // call, not from inside initSession.
    if (vendorToken.empty() || vendorToken.size() % 2 != 0) {
        performAfterDelay(emv3_main::kAnswerDelaySeconds, [](EmvDevice3_MainController& self) {
            EmvDevice3_EventDict error;
            error.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] =
                EmvDevice3_GlobalEnum_SessionError_InvalidVendorToken;
            error.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = "Invalid vendorToken length.";
            self.PS_onSessionError(std::move(error));
        });
        return;
    }
    // The reset runs first so that the mode, token and flag set below come after it and cannot be
    // undone by it.
    resetEmvDeviceController(false);
    session_->setCurrentSessionModeCallFrom("00", "initSession:");
    session_->setCurrentVendorTokenCallFrom(std::string(vendorToken), "initSession:");
    // Raised before the initialisation starts, so the request is already marked as one for a
    // session token. resetSession takes the same flag away.
    setInit0x50Or0x5001FlagValueCallFrom(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken, true,
                                         "initSession:");
    init0x50CallFromIsInitSession(true, "initSession:", true);
}

// The flag and token data are cleared whatever report says; it only decides whether the callback
// fires, and that happens after the clearing.
void EmvDevice3_MainController::resetSession(bool report) {
    removeInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken,
                                       "resetSession:");
    session_->clearSessionTokenData("resetSession:");
    if (report) PS_onSessionReset({});
}

bool EmvDevice3_MainController::isSessionInitialized() const { return session_->isSessionInitialized(); }

// Dropped without a callback while the communication mode is unknown. A dict that is not an object
// still raises the event, but without its contents.
void EmvDevice3_MainController::triggerCallback_onSessionError(const Value& dict) {
    if (commMode_->isUnknownMode()) return;
    EmvDevice3_EventDict event;
    if (dict.is_object()) event.values = dict;
    PS_onSessionError(std::move(event));
}

// ---- Device information, presence and power
// -----------------------------------------------------------------

void EmvDevice3_MainController::sendSimpleCommand(const EmvDevice3_CommandRow& row, Bytes data) {
    // Clearing comes before the three entries are written, so it cannot take them away again.
    // generateCommandBlock gets no arguments, so the command has to be in the record before it is
    // called.
    clearTempCommandDataAndDictionary();
    record_->with([&](auto& f) {
        f.outCmdDictionary[ch3_key::apiCommandID] = std::string(row.code);
        f.outCmdDictionary[emv3_key::apiCommandName] = std::string(row.name);
        f.outCmdDictionary[ch3_key::apiCommandData] = Value::binary(std::move(data));
    });
    generateCommandBlock();
}

// Sends the same command as isDeviceHere; only the type stored beforehand tells the two apart when
// initialisation ends.
void EmvDevice3_MainController::getDeviceInfo() {
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType,
                            emv3_key::getDeviceInfoType_getDeviceInfo);
    getDeviceInfo_Internal();
}

// The type must be stored before the command goes out, because continuePreviousCommandAfterInit
// reads it to answer the probe instead of replaying a command.
void EmvDevice3_MainController::isDeviceHere() {
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType,
                            emv3_key::getDeviceInfoType_isDeviceHere);
    getDeviceInfo_Internal();
}

void EmvDevice3_MainController::getDeviceInfo_Internal() {
    run(EmvDevice3_Op::getDeviceInfo_Internal, Value::object());
}

void EmvDevice3_MainController::getKsn() { run(EmvDevice3_Op::getKsn, Value::object()); }

// The result of run is dropped here, as in the neighbouring commands, so a caller cannot tell from
// the return whether anything was sent.
void EmvDevice3_MainController::powerDown_Internal(const Value& input) {
    run(EmvDevice3_Op::powerDown_Internal, input);
}

void EmvDevice3_MainController::enterStandbyMode_Internal(const Value& input) {
    run(EmvDevice3_Op::enterStandbyMode_Internal, input);
}

void EmvDevice3_MainController::isDeviceHere2() { run(EmvDevice3_Op::isDeviceHere2, Value::object()); }

void EmvDevice3_MainController::echo_Internal(const Value&) {}

// ---- BLE auto-configuration
// --------------------------------------------------------------------------------

void EmvDevice3_MainController::startBLEAutoConfig() {
    // The state is put in place before the first command goes out: the counter starts at 0 and
    // writing without response is taken to work. Other entries in the dictionary are left as they
    // were.
    record_->with([](auto& f) {
        auto& config = f.BLEAutoConfigDictionary;
        config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsStarted] = true;
        config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking] = true;
        config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning] = true;
        config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_SuccessReceivedCounter] = 0;
    });
    BLEAutoConfig_SendCommand();
}

void EmvDevice3_MainController::BLEAutoConfig_SendCommand() {
    run(EmvDevice3_Op::BLEAutoConfig_SendCommand, Value::object());
}

// Copies the held device information out of the record first and hands it to the relay after the
// read has ended. If none was held, the relay gets an empty object.
void EmvDevice3_MainController::handleBLEAutoConfigCompleted() {
    const Value held = record_->read([](const auto& f) {
        const auto* v =
            ch3_value::find(f.BLEAutoConfigDictionary,
                            emv3_key::kEmvDevice3_BLEAutoConfigDictionary_ReturnDeviceInfoResultDict);
        return v ? *v : Value::object();
    });
    record_->otaRelay().receiveOTAResponse(held);
}

// Needs both an iPad Pro and chipset "3". The type test stands before the conversion, so a missing
// or non-text entry gives false.
bool EmvDevice3_MainController::is503ToshibaAndIpadPro() const {
    const Value chipset = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_BTChipsetModel);
    return CH3_UtilityController::sharedController().isIpadPro() && chipset.is_string() &&
           chipset.get<std::string>() == "3";
}

// The model is compared as text: "0" matches, a numeric 0 does not.
bool EmvDevice3_MainController::isBroadcomBTChipset() const {
    const Value chipset = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_BTChipsetModel);
    return chipset.is_string() && chipset.get<std::string>() == "0";
}

// ---- Product capabilities
// ----------------------------------------------------------------

bool EmvDevice3_MainController::isProductHasLCD() const {
    const Value product = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID);
    // This ID is compared whole because its prefix would be "Prod", which is not in the list
    // below.
    if (product.is_string() && product.get<std::string>() == "ProductID_OldFW_OroPad") return true;
    const std::string prefix = productPrefix(product);
    // The list is the keypad list plus WPC1, WPC2 and WPP2, which have a display but no keypad
    // here. Case matters: "0C00" matches and "0c00" does not.
    for (const char* p : {"0300", "0500", "0900", "0C00", "0D00", "0E00", "0F00", "WPC1", "WPC2", "WPP2"})
        if (prefix == p) return true;
    return false;
}

// A product counts as having a keypad only when it is listed, so an unknown or missing ID gives
// false. A new keypad product with a display has to be added to both lists.
bool EmvDevice3_MainController::isProductHasKeypad() const {
    const Value product = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID);
    if (product.is_string() && product.get<std::string>() == "ProductID_OldFW_OroPad") return true;
    const std::string prefix = productPrefix(product);
    for (const char* p : {"0300", "0500", "0900", "0C00", "0D00", "0E00", "0F00"})
        if (prefix == p) return true;
    return false;
}

// With no product ID stored the answer is Phone, since the keypad test then fails.
std::int32_t EmvDevice3_MainController::getDefaultValueByProductID_pinEntryKeySource() const {
    return isProductHasKeypad() ? EmvDevice3_GlobalEnum_PinEntrySource_Keypad
                                : EmvDevice3_GlobalEnum_PinEntrySource_Phone;
}

// Gives null when no factory was supplied, which is why routeByCore tests the pointer before
// calling through it.
std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge> EmvDevice3_MainController::oroSwipe() const {
    return parts_.oroSwipe ? parts_.oroSwipe() : nullptr;
}

}  // namespace draviton
