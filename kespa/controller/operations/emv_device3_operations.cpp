// The descriptor of every command operation: one row each, in the order of EmvDevice3_Op, with its
// routing, its replay and the steps the engine runs for it (or the flow it names).

#include "kespa/controller/model/emv_device3_operations.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {

namespace {

using emv3_commands::appendTlv;
using emv3_routing::Decision;
using emv3_routing::kOroPadCommandText;
using emv3_routing::kOroSwipePrinterText;
using emv3_routing::Route;
using vplatform::Bytes;
using vplatform::Value;
using MainController = EmvDevice3_MainController;
using Op = EmvDevice3_Op;
using Host = EmvDevice3_OperationHost;
using Payload = EmvDevice3_Operation::Payload;
using Legacy = EmvDevice3_LegacyMainController;
using Swipe = EmvDevice3_EmvSwOldProtocl_Bridge;
using Pad = EmvDevice3_WPOldProtocl_Bridge;

// The first member is the route and the second is the text that goes with it. A text is needed
// just for NotAvailable, and runnableRowsComplete() stops the build when that route has none, so
// the decisions that route to Current, Legacy or Nothing leave it empty.
constexpr Decision kRouteCurrent{Route::Current, {}};
// A row that names a legacy call for a core must carry this decision for that same core;
// runnableRowsComplete() compares the two. Changing a row from this to another route therefore
// means removing its legacy call as well.
constexpr Decision kRouteLegacy{Route::Legacy, {}};
// Besides its use in the rows, this is the answer decisionOn() gives for a core it does not know,
// so an unexpected core number leads to no routing at all rather than to an error text.
constexpr Decision kRouteNothing{Route::Nothing, {}};
// The text is part of the decision, so a caller that gets NotAvailable has the message in hand and
// needs no second lookup.
constexpr Decision kRouteUnsupported{Route::NotAvailable, emv3_routing::kNotSupportedText};
// Differs from kRouteUnsupported in its text alone, the route being the same. The card balance,
// transaction log and load log rows use it on both old readers.
constexpr Decision kRouteNoFirmware{Route::NotAvailable, emv3_routing::kFirmwareFunctionText};

// Current protocol on core 10 and the same decision on both old readers.
constexpr emv3_routing::Routes sameOnOldReaders(Decision legacy) { return {kRouteCurrent, legacy, legacy}; }

// The phone-number entry time-out, 120 s in the four-digit form.
constexpr std::int64_t kPhoneNumberEntryTimeout = 120;
// The tags stand one after another with no separator, 34 hex digits for 17 bytes. Their lengths
// differ, as BER-TLV tags do: DF05 to DF31 take two bytes each, D8 takes one, and DF8349 and
// DF834A take three, because the high bit set in 83 announces a further byte. A tag added here
// must be written out complete, or those after it are read at the wrong place.
constexpr const char* kKsnTags = "DF05DF06DF07DF08DF31D8DF8349DF834A";

// Builds the item that asks the reader for a list of tags: the hex text is decoded to raw bytes
// and these become the value of one DF0A item. The tag names inside are data here, not items with
// lengths of their own.
Bytes requestedTags(const char* hexTags) {
    // The controller's answer is optional. When it holds nothing, value_or() turns it into an
    // empty byte string, so getKsn then gets a payload with no data and no error set, and callers
    // here never have to unwrap an optional.
    return CH3_UtilityController::sharedController()
        .getTlvDataValue("DF0A", Value::binary(ch3_hex::decode(hexTags)))
        .value_or(Bytes());
}

// The second member of a payload is its input error, and nullopt marks the data as good. An encode
// step that refuses its input fills that member instead and leaves the data empty, as
// sendOnlineProcessResult does.
Payload dataPayload(Bytes data) { return Payload{std::move(data), std::nullopt}; }

// One TLV item, its value as bytes or hex text.
Payload tlvPayload(std::string_view tag, const Value& value) {
    // The buffer starts empty because appendTlv adds to the end of what it is given. That is also
    // how a payload grows beyond one item: sendFinalConfirmResult takes the result of this helper
    // and appends a second item to its data.
    Bytes data;
    appendTlv(data, tag, value);
    return dataPayload(std::move(data));
}
// For values that are already raw. Value::binary marks them as bytes, so the single byte 01 stays
// one byte and is not taken for text. The result steps and the phone number time-out use this
// form.
Payload tlvBytes(std::string_view tag, Bytes value) {
    return tlvPayload(tag, Value::binary(std::move(value)));
}
// For values held as hex digits, two for each byte. The text is copied into a string and passed as
// a text Value, which sets it apart from the binary Value of tlvBytes. Passing raw bytes through
// here would have them read as digits.
Payload tlvHex(std::string_view tag, std::string_view hex) {
    return tlvPayload(tag, Value(std::string(hex)));
}

// The input of an operation is one Value with its arguments stored under fixed keys. The replay,
// the legacy call and the encode step of a row all read the argument through the same helper, so
// the three cannot drift apart on the key. A row with a second argument of another type, such as
// sendFinalConfirmResult, combines these helpers.
std::string string1(const Value& in) {
    return ch3_value::text(in, emv3_key::kEmvDevice3_Wrapper_StringData1);
}
// Reads the flag in its plain sense, true for yes. The rows that send it to a reader on the
// current protocol turn it round when they encode it, while replay and the legacy calls pass it on
// unchanged.
bool bool1(const Value& in) { return ch3_value::flag(in, emv3_key::kEmvDevice3_Wrapper_BoolStatus1); }
// Gives selectApplication its index, both for replay and for the legacy call.
std::int32_t int1(const Value& in) {
    // The cast fixes the result at 32 bits. A stored number outside that range would keep just its
    // low 32 bits, so the range has to be right before the value is put into the input.
    return static_cast<std::int32_t>(ch3_value::integer(in, emv3_key::kEmvDevice3_Wrapper_IntValue1));
}

// Where the row names a step of its own, the step is in emv3_steps under the operation's name.
constexpr auto kOperations = std::to_array<EmvDevice3_Operation>({
    {.op = Op::WillResignActiveNotification,
     .route = "WillResignActiveNotification",
     .routes = {kRouteCurrent, kRouteNothing, kRouteNothing}},
    {.op = Op::isDeviceHere2,
     .selector = "isDeviceHere2",
     .route = "isDeviceHere2",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_IsDeviceHere_Freq_9000and5000,
     .replay = [](MainController& c, const Value&) { c.isDeviceHere2(); }},
    {.op = Op::powerDown_Internal,
     .selector = "powerDown_Internal:",
     .route = "powerDown_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_powerDown_0x8004,
     .replay = [](MainController& c, const Value& in) { c.powerDown_Internal(in); }},
    {.op = Op::enterStandbyMode_Internal,
     .selector = "enterStandbyMode_Internal:",
     .route = "enterStandbyMode_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_enterStandbyMode_0x8312,
     .replay = [](MainController& c, const Value& in) { c.enterStandbyMode_Internal(in); }},
    {.op = Op::BLEAutoConfig_SendCommand,
     .selector = "BLEAutoConfig_SendCommand",
     .route = "BLEAutoConfig_SendCommand",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_GetDeviceInfo_0x8000,
     .replay = [](MainController& c, const Value&) { c.BLEAutoConfig_SendCommand(); },
     .before = &emv3_steps::BLEAutoConfig_SendCommand::before,
     .encode = &emv3_steps::BLEAutoConfig_SendCommand::encode},
    {.op = Op::getDeviceInfo_Internal,
     .selector = "getDeviceInfo_Internal",
     .route = "getDeviceInfo_Internal",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_GetDeviceInfo_0x8000,
     .replay = [](MainController& c, const Value&) { c.getDeviceInfo_Internal(); },
     .toOroSwipe = &emv3_steps::getDeviceInfo_Internal::toOroSwipe,
     .toOroPad = [](Pad& l, Host&, const Value&) { l.getDeviceInfo(); },
     .encode = &emv3_steps::getDeviceInfo_Internal::encode},
    {.op = Op::getKsn,
     .selector = "getKsn",
     .route = "getKsn",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_GetKsn_0x8238,
     .replay = [](MainController& c, const Value&) { c.getKsn(); },
     .toOroSwipe = [](Swipe& l, Host&, const Value&) { l.getKsn(); },
     .toOroPad = [](Pad& l, Host&, const Value&) { l.getDeviceInfo(); },
     .encode = [](Host&, const Value&) { return dataPayload(requestedTags(kKsnTags)); }},
    {.op = Op::testCommandFormat_Internal,
     .selector = "testCommandFormat_Internal:",
     .route = "testCommandFormat_Internal:",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_testCommandFormat_0xXXXX,
     .replay = [](MainController& c, const Value& in) { c.testCommandFormat_Internal(in); },
     .toOroPad = [](Pad& l, Host&, const Value&) { l.testCommandFormat(); }},
    {.op = Op::checkCard_Internal,
     .selector = "checkCard_Internal:",
     .route = "checkCard_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_CheckCardMode_0x8100,
     .replay = [](MainController& c, const Value& in) { c.checkCard_Internal(in); },
     .toLegacy = [](Legacy& l, Host&, const Value& in) { l.checkCard(in); },
     .encode = &emv3_steps::checkCard_Internal::encode},
    {.op = Op::cancelCheckCard,
     .selector = "cancelCheckCard",
     .route = "cancelCheckCard",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value&) { c.cancelCheckCard(); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.cancelCheckCard(); },
     .encode = &emv3_steps::cancelCheckCard::encode},
    {.op = Op::genericCancel,
     .selector = "genericCancel:",
     .route = "genericCancel:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value& in) { c.genericCancel(in); },
     .encode = &emv3_steps::genericCancel::encode},
    {.op = Op::startEmv_Internal,
     .selector = "startEmv_Internal:",
     .route = "startEmv_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_StartEmv_0x8200,
     .replay = [](MainController& c, const Value& in) { c.startEmv_Internal(in); },
     .flow = &emv3_steps::startEmv_Internal::flow},
    {.op = Op::sendTerminalTime,
     .selector = "sendTerminalTime:",
     .route = "sendTerminalTime_Internal:",
     .routes = {kRouteCurrent, kRouteLegacy, {Route::NotAvailable, kOroPadCommandText}},
     .command = &emv3_row::HostCmd_sendTerminalTime_0x8114,
     .replay = [](MainController& c, const Value& in) { c.sendTerminalTime(string1(in)); },
     .check = &emv3_steps::sendTerminalTime::check,
     .toOroSwipe = [](Swipe& l, Host&, const Value& in) { l.sendTerminalTime(string1(in)); },
     .encode = &emv3_steps::sendTerminalTime::encode},
    {.op = Op::selectApplication,
     .selector = "selectApplication:",
     .route = "selectApplication_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostResult_SelectApplication_0x820C,
     .replay = [](MainController& c, const Value& in) { c.selectApplication(int1(in)); },
     .toLegacy = [](Legacy& l, Host&, const Value& in) { l.selectApplication(int1(in)); },
     .encode = &emv3_steps::selectApplication::encode},
    {.op = Op::cancelSelectApplication,
     .selector = "cancelSelectApplication",
     .route = "cancelSelectApplication",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value&) { c.cancelSelectApplication(); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.cancelSelectApplication(); },
     .encode =
         [](Host& h, const Value&) {
             // Encoding this cancel also changes shared state: the count of listed applications
             // goes back to 0 before the payload is built. The change is made inside with(), which
             // hands the fields to the lambda, so a further field to reset belongs in the same
             // lambda rather than in a second call.
             h.cmdTempData()->with([](auto& f) { f.numOfApplicationList = 0; });
             // Several operations send the one generic cancel command, so the command alone does
             // not say what is to end. DF59 carries the code of the command being cancelled, here
             // the select-application row. Taking it from that row's own code keeps the two equal
             // if the row is ever edited.
             return tlvHex("DF59", emv3_row::HostResult_SelectApplication_0x820C.code);
         }},
    {.op = Op::sendFinalConfirmResult,
     .selector = "sendFinalConfirmResult:",
     .route = "sendFinalConfirmResult_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_finalConfirm_0x822A,
     .replay = [](MainController& c,
                  const Value& in) { c.sendFinalConfirmResultWithData(bool1(in), string1(in)); },
     .check = [](Host&, const Value& in) -> std::optional<EmvDevice3_InputError> {
         // Two hex digits make one byte, so an odd length cannot be whole bytes: "9F1" with 3
         // digits is refused, "9F10" with 4 goes on. An empty text has length 0, passes, and means
         // that there are no extra data. The test looks at the length and not at the digits
         // themselves.
         if (string1(in).size() % 2 == 0) return std::nullopt;
         // A check step reports a refusal by returning the error, and nullopt means go on. This
         // differs from an encode step, which has to wrap its error in a payload.
         return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                      "Invalid hex string format."};
     },
     // The legacy protocols take the confirmation alone; the extra data are not passed on.
     .toLegacy = [](Legacy& l, Host&, const Value& in) { l.sendFinalConfirmResult(bool1(in)); },
     .encode =
         [](Host&, const Value& in) {
             // The byte on the wire runs opposite to the flag: a confirmed result is sent as 0 and
             // a refused one as 1. The payload is kept in a variable that can still change because
             // the next step may add an item to it.
             Payload payload = tlvBytes("DE", Bytes{static_cast<std::uint8_t>(bool1(in) ? 0 : 1)});
             // The extra data follow the DE item in the same buffer, and just when there are some.
             // With an empty text the payload holds DE alone, with no empty DF3B item behind it.
             // The odd lengths have been dealt with by this row's check step.
             if (const std::string tlv = string1(in); !tlv.empty()) appendTlv(payload.data, "DF3B", tlv);
             return payload;
         }},
    {.op = Op::sendServerConnectivity,
     .selector = "sendServerConnectivity:",
     .route = "sendServerConnectivity_Internal:",
     .routes = {kRouteNothing, kRouteLegacy, kRouteLegacy},
     .command = &emv3_row::HostCmd_CheckServerConnectivity_0xXXXX,
     .replay = [](MainController& c, const Value& in) { c.sendServerConnectivity(bool1(in)); },
     .toLegacy = [](Legacy& l, Host&, const Value& in) { l.sendServerConnectivity(bool1(in)); }},
    {.op = Op::sendOnlineProcessResult,
     .selector = "sendOnlineProcessResult:",
     .route = "sendOnlineProcessResult_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_sendOnlineProcessResult_0x8218,
     .replay = [](MainController& c, const Value& in) { c.sendOnlineProcessResult(string1(in)); },
     .toLegacy = [](Legacy& l, Host&, const Value& in) { l.sendOnlineProcessResult(string1(in)); },
     .encode =
         [](Host&, const Value& in) {
             // The hex check belongs to the current protocol only.
             const std::string tlv = string1(in);
             // The refusal is returned as a payload with empty data and the error in its second
             // member, since an encode step has no other way to report one. A text of 5 digits
             // ends here; one of 6 digits goes on as three bytes.
             if (tlv.size() % 2 != 0)
                 return Payload{
                     {},
                     EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                           "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."}};
             // An empty text has an even length and so arrives here too. Unlike
             // sendFinalConfirmResult, this row does not leave DF3B out in that case, because the
             // result is the whole content of the command and not an addition to it.
             return tlvHex("DF3B", tlv);
         }},
    {.op = Op::sendVerifyIDResult,
     .selector = "sendVerifyIDResult:",
     .route = "sendVerifyIDResult_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostResult_VerifyID_0x822C,
     .replay = [](MainController& c, const Value& in) { c.sendVerifyIDResult(bool1(in)); },
     .toLegacy = [](Legacy& l, Host&, const Value& in) { l.sendVerifyIDResult(bool1(in)); },
     .encode =
         [](Host&, const Value& in) {
             // Same reversed byte as in sendFinalConfirmResult: true gives 0 and false gives 1.
             // The legacy call of this row hands over the flag itself, so the turn must stay in
             // this step and not move into bool1.
             return tlvBytes("DE", Bytes{static_cast<std::uint8_t>(bool1(in) ? 0 : 1)});
         }},
    {.op = Op::setAmount,
     .selector = "setAmount:",
     .route = "setAmount:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_SetAmount_0x8206,
     .replay = [](MainController& c, const Value& in) { c.setAmount(in); },
     .flow = &emv3_steps::setAmount::flow},
    {.op = Op::cancelSetAmount,
     .selector = "cancelSetAmount",
     .route = "cancelSetAmount",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value&) { c.cancelSetAmount(); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.cancelSetAmount(); },
     .encode =
         [](Host& h, const Value&) {
             // The preset amount is dropped from the shared temporary data before the cancel is
             // encoded, so that an amount kept for the cancelled request cannot be picked up from
             // there later. Only this one key is erased; the other entries of the amount
             // dictionary stay.
             h.cmdTempData()->with([](auto& f) {
                 f.amountDataDict.erase(emv3_key::kEmvDevice3_AmountDataDict_PresetAmountDict);
             });
             // DF59 names the set-amount command as the one to cancel. disableInputAmount sends
             // the same generic cancel with the code of the enable-amount command instead, and
             // this value is what tells the two apart.
             return tlvHex("DF59", emv3_row::HostCmd_SetAmount_0x8206.code);
         }},
    {.op = Op::enableInputAmount,
     .selector = "enableInputAmount:",
     .route = "enableInputAmount:",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_EnableAmountMode_0x8202,
     .replay = [](MainController& c, const Value& in) { c.enableInputAmount(in); },
     .check = &emv3_steps::enableInputAmount::check,
     .toOroPad = [](Pad& l, Host&, const Value& in) { l.enableInputAmount(in); },
     .encode = &emv3_steps::enableInputAmount::encode},
    {.op = Op::disableInputAmount,
     .selector = "disableInputAmount",
     .route = "disableInputAmount",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value&) { c.disableInputAmount(); },
     .toOroPad = [](Pad& l, Host&, const Value&) { l.disableInputAmount(); },
     .encode = [](Host&,
                  const Value&) { return tlvHex("DF59", emv3_row::HostCmd_EnableAmountMode_0x8202.code); }},
    {.op = Op::displayPrompt,
     .selector = "displayPrompt:",
     .route = "displayPrompt:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_DisplayPrompt_0x8134,
     .replay = [](MainController& c, const Value& in) { c.displayPrompt(in); },
     .encode = &emv3_steps::displayPrompt::encode},
    {.op = Op::cancelDisplayPrompt,
     .selector = "cancelDisplayPrompt",
     .route = "cancelDisplayPrompt",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value&) { c.cancelDisplayPrompt(); },
     .encode = &emv3_steps::cancelDisplayPrompt::encode},
    {.op = Op::enableAccountSelection_Internal,
     .selector = "enableAccountSelection_Internal:",
     .route = "enableAccountSelection_Internal:",
     .routes = sameOnOldReaders(kRouteNothing),
     .command = &emv3_row::HostCmd_enableAccountSelection_0x8130,
     .replay = [](MainController& c, const Value& in) { c.enableAccountSelection_Internal(in); },
     .encode = &emv3_steps::enableAccountSelection_Internal::encode},
    {.op = Op::disableAccountSelection_Internal,
     .selector = "disableAccountSelection_Internal:",
     .route = "disableAccountSelection_Internal:",
     .routes = sameOnOldReaders(kRouteNothing),
     .command = &emv3_row::HostCmd_disableAccountSelection_0x8010,
     .replay = [](MainController& c, const Value& in) { c.disableAccountSelection_Internal(in); },
     .encode = &emv3_steps::disableAccountSelection_Internal::encode},
    {.op = Op::controlLED_Internal,
     .selector = "controlLED_Internal:",
     .route = "controlLED_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_controlLED_0x8316,
     .replay = [](MainController& c, const Value& in) { c.controlLED_Internal(in); },
     .encode = &emv3_steps::controlLED_Internal::encode},
    {.op = Op::startPinEntry_Internal,
     .selector = "startPinEntry_Internal:",
     .route = "startPinEntry_Internal:",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_StartPinEntry_0x8104,
     .replay = [](MainController& c, const Value& in) { c.startPinEntry_Internal(in); },
     .check = &emv3_steps::startPinEntry_Internal::check,
     .toOroPad = &emv3_steps::startPinEntry_Internal::toOroPad,
     .encode = &emv3_steps::startPinEntry_Internal::encode},
    {.op = Op::sendPinEntryResult_Internal,
     .selector = "sendPinEntryResult_Internal:",
     .route = "sendPinEntryResult_Internal:",
     .routes = {kRouteCurrent, kRouteLegacy, kRouteNothing},
     .command = &emv3_row::HostResult_sendPinEntryResult_0x8214,
     .replay = [](MainController& c, const Value& in) { c.sendPinEntryResult_Internal(in); },
     .check = &emv3_steps::sendPinEntryResult_Internal::check,
     .toOroSwipe = &emv3_steps::sendPinEntryResult_Internal::toOroSwipe,
     .encode = &emv3_steps::sendPinEntryResult_Internal::encode},
    {.op = Op::cancelPinEntry,
     .selector = "cancelPinEntry",
     .route = "cancelPinEntry",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value&) { c.cancelPinEntry(); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.cancelPinEntry(); },
     .encode = &emv3_steps::cancelPinEntry::encode},
    {.op = Op::bypassPinEntry,
     .selector = "bypassPinEntry",
     .route = "bypassPinEntry",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostResult_sendPinEntryResult_0x8214,
     .replay = [](MainController& c, const Value&) { c.bypassPinEntry(); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.bypassPinEntry(); },
     .encode = [](Host&, const Value&) { return tlvBytes("DF28", Bytes{}); }},
    {.op = Op::encryptPin_Internal,
     .selector = "encryptPin_Internal:",
     .route = "encryptPin_Internal:",
     .routes = {kRouteCurrent, kRouteLegacy, kRouteNothing},
     .command = &emv3_row::HostCmd_EncryptPin_0x8236,
     .replay = [](MainController& c, const Value& in) { c.encryptPin_Internal(in); },
     .check = &emv3_steps::encryptPin_Internal::check,
     .toOroSwipe = &emv3_steps::encryptPin_Internal::toOroSwipe,
     .encode = &emv3_steps::encryptPin_Internal::encode},
    {.op = Op::encryptDataWithSettings_Internal,
     .selector = "encryptDataWithSettings_Internal:",
     .route = "encryptDataWithSettings_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_EncryptData_0x810E,
     .replay = [](MainController& c, const Value& in) { c.encryptDataWithSettings_Internal(in); },
     .check = &emv3_steps::encryptDataWithSettings_Internal::check,
     .toLegacy = &emv3_steps::encryptDataWithSettings_Internal::toLegacy,
     .encode = &emv3_steps::encryptDataWithSettings_Internal::encode},
    {.op = Op::powerOnIcc_Internal,
     .selector = "powerOnIcc_Internal:",
     .route = "powerOnIcc_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_APDU_PowerOnIcc_0x8250,
     .replay = [](MainController& c, const Value& in) { c.powerOnIcc_Internal(in); },
     .check = &emv3_steps::powerOnIcc_Internal::check,
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.powerOnIcc(); },
     .encode = &emv3_steps::powerOnIcc_Internal::encode},
    {.op = Op::powerOffIcc,
     .selector = "powerOffIcc",
     .route = "powerOffIcc",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_APDU_PowerOfIcc_0x8252,
     .replay = [](MainController& c, const Value&) { c.powerOffIcc(); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.powerOffIcc(); }},
    {.op = Op::sendApdu,
     .selector = "sendApdu:",
     .route = "sendApdu:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_APDU_ExchangeCommand_0x8254,
     .replay = [](MainController& c, const Value& in) { c.sendApdu(in); },
     .toLegacy = &emv3_steps::sendApdu::toLegacy,
     .encode = &emv3_steps::sendApdu::encode},
    {.op = Op::tarmuExchangeApdu_Internal,
     .selector = "tarmuExchangeApdu_Internal:",
     .route = "tarmuExchangeApdu_Internal:",
     .routes = {kRouteCurrent, kRouteLegacy, kRouteNothing},
     .command = &emv3_row::HostCmd_tarmuExchangeApdu_0x8234,
     .replay = [](MainController& c, const Value& in) { c.tarmuExchangeApdu_Internal(in); },
     .check = &emv3_steps::tarmuExchangeApdu_Internal::check,
     .toOroSwipe = [](Swipe& l, Host&, const Value& in) { l.tarmuExchangeApdu(string1(in)); },
     .encode = &emv3_steps::tarmuExchangeApdu_Internal::encode},
    {.op = Op::tarmuBatchExchangeApdu,
     .selector = "tarmuBatchExchangeApdu:",
     .route = "tarmuBatchExchangeApdu:",
     .routes = {kRouteCurrent, kRouteLegacy, kRouteNothing},
     .command = &emv3_row::HostCmd_tarmuExchangeApdu_0x8234,
     .replay = [](MainController& c, const Value& in) { c.tarmuBatchExchangeApdu(in); },
     .check = &emv3_steps::tarmuBatchExchangeApdu::check,
     .toOroSwipe = [](Swipe& l, Host&, const Value& in) { l.tarmuBatchExchangeApdu(in); },
     .encode = &emv3_steps::tarmuBatchExchangeApdu::encode},
    {.op = Op::startNfcDetection_Internal,
     .selector = "startNfcDetection_Internal:",
     .route = "startNfcDetection_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_NFC_New_startNfcDetection_0x8260,
     .replay = [](MainController& c, const Value& in) { c.startNfcDetection_Internal(in); },
     .encode = &emv3_steps::startNfcDetection_Internal::encode},
    {.op = Op::nfcDataExchange_Internal,
     .selector = "nfcDataExchange_Internal:",
     .route = "nfcDataExchange_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_NFC_New_nfcDataExchange_0x8264,
     .replay = [](MainController& c, const Value& in) { c.nfcDataExchange_Internal(in); },
     .encode = &emv3_steps::nfcDataExchange_Internal::encode},
    {.op = Op::stopNfcDetection_Internal,
     .selector = "stopNfcDetection_Internal:",
     .route = "stopNfcDetection_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_NFC_New_stopNfcDetection_0x8262,
     .replay = [](MainController& c, const Value& in) { c.stopNfcDetection_Internal(in); },
     .encode = &emv3_steps::stopNfcDetection_Internal::encode},
    {.op = Op::getEmvCardData_Internal,
     .selector = "getEmvCardData_Internal:",
     .route = "getEmvCardData_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_GetEmvCardData_0x822E,
     .replay = [](MainController& c, const Value& in) { c.getEmvCardData_Internal(in); },
     .toOroSwipe = &emv3_steps::getEmvCardData_Internal::toOroSwipe,
     .toOroPad = [](Pad& l, Host&, const Value&) { l.getEmvCardData(); },
     .encode = &emv3_steps::getEmvCardData_Internal::encode},
    {.op = Op::getEmvCardBalance_Internal,
     .selector = "getEmvCardBalance_Internal:",
     .route = "getEmvCardBalance_Internal:",
     .routes = sameOnOldReaders(kRouteNoFirmware),
     .command = &emv3_row::HostCmd_GetEmvCardBalance_0x8274,
     .replay = [](MainController& c, const Value& in) { c.getEmvCardBalance_Internal(in); },
     .encode = &emv3_steps::getEmvCardBalance_Internal::encode},
    {.op = Op::getEmvTransactionLog_Internal,
     .selector = "getEmvTransactionLog_Internal:",
     .route = "getEmvTransactionLog_Internal:",
     .routes = sameOnOldReaders(kRouteNoFirmware),
     .command = &emv3_row::HostCmd_GetEmvTransactionLog_0x8278,
     .replay = [](MainController& c, const Value& in) { c.getEmvTransactionLog_Internal(in); },
     .encode = &emv3_steps::getEmvTransactionLog_Internal::encode},
    {.op = Op::getEmvLoadLog_Internal,
     .selector = "getEmvLoadLog_Internal:",
     .route = "getEmvLoadLog_Internal:",
     .routes = sameOnOldReaders(kRouteNoFirmware),
     .command = &emv3_row::HostCmd_GetEmvLoadLog_0x827C,
     .replay = [](MainController& c, const Value& in) { c.getEmvLoadLog_Internal(in); },
     .encode = &emv3_steps::getEmvLoadLog_Internal::encode},
    {.op = Op::startGetPhoneNumber,
     .selector = "startGetPhoneNumber",
     .route = "startGetPhoneNumber",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_GetPhoneNumber_0x823A,
     .replay = [](MainController& c, const Value&) { c.startGetPhoneNumber(); },
     .toOroPad = [](Pad& l, Host&, const Value&) { l.startGetPhoneNumber(); },
     .encode =
         [](Host&, const Value&) {
             // decimalAsHex already returns bytes, so the value goes through tlvBytes; tlvHex
             // would need it as text. The time-out is fixed for this operation, which is why the
             // step ignores its input.
             return tlvBytes("DF66", emv3_commands::decimalAsHex(kPhoneNumberEntryTimeout));
         }},
    {.op = Op::cancelGetPhoneNumber,
     .selector = "cancelGetPhoneNumber",
     .route = "cancelGetPhoneNumber",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_GenericCancel_0x8010,
     .replay = [](MainController& c, const Value&) { c.cancelGetPhoneNumber(); },
     .toOroPad = [](Pad& l, Host&, const Value&) { l.cancelGetPhoneNumber(); },
     // The reader's generic-cancel answer ends the entry with result 222.
     .encode = [](Host&,
                  const Value&) { return tlvHex("DF59", emv3_row::HostCmd_GetPhoneNumber_0x823A.code); }},
    {.op = Op::readTerminalSetting_Internal,
     .selector = "readTerminalSetting_Internal:",
     .route = "readTerminalSetting_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_ReadTerminalSetting_0x8270,
     .replay = [](MainController& c, const Value& in) { c.readTerminalSetting_Internal(in); },
     .check = &emv3_steps::readTerminalSetting_Internal::check,
     .toLegacy = &emv3_steps::readTerminalSetting_Internal::toLegacy,
     .encode = &emv3_steps::readTerminalSetting_Internal::encode},
    {.op = Op::updateTerminalSetting_Internal,
     .selector = "updateTerminalSetting_Internal:",
     .route = "updateTerminalSetting_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .replay = [](MainController& c, const Value& in) { c.updateTerminalSetting_Internal(in); },
     .flow = &emv3_steps::updateTerminalSetting_Internal::flow},
    {.op = Op::readGprsSettings_Internal,
     .selector = "readGprsSettings_Internal:",
     .route = "readGprsSettings_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_ReadGprsSetting_0x8270,
     .replay = [](MainController& c, const Value& in) { c.readGprsSettings_Internal(in); },
     .encode = &emv3_steps::readGprsSettings_Internal::encode},
    {.op = Op::updateGprsSettings_Internal,
     .selector = "updateGprsSettings_Internal:",
     .route = "updateGprsSettings_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_UpdateGprsSetting_0x8272,
     .replay = [](MainController& c, const Value& in) { c.updateGprsSettings_Internal(in); },
     .check = &emv3_steps::updateGprsSettings_Internal::check,
     .encode = &emv3_steps::updateGprsSettings_Internal::encode},
    {.op = Op::readWiFiSettings_Internal,
     .selector = "readWiFiSettings_Internal:",
     .route = "readWiFiSettings_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_ReadWiFiSetting_0x8270,
     .replay = [](MainController& c, const Value& in) { c.readWiFiSettings_Internal(in); },
     .encode = &emv3_steps::readWiFiSettings_Internal::encode},
    {.op = Op::updateWiFiSettings_Internal,
     .selector = "updateWiFiSettings_Internal:",
     .route = "updateWiFiSettings_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_UpdateWiFiSetting_0x8272,
     .replay = [](MainController& c, const Value& in) { c.updateWiFiSettings_Internal(in); },
     .check = &emv3_steps::updateWiFiSettings_Internal::check,
     .encode = &emv3_steps::updateWiFiSettings_Internal::encode},
    {.op = Op::readAID_Internal,
     .selector = "readAID_Internal:",
     .route = "readAID_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_ReadAID_0x8270,
     .replay = [](MainController& c, const Value& in) { c.readAID_Internal(in); },
     .check = &emv3_steps::readAID_Internal::check,
     .encode = &emv3_steps::readAID_Internal::encode},
    {.op = Op::updateAID_Internal,
     .selector = "updateAID_Internal:",
     .route = "updateAID_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_UpdateAID_0x8272,
     .replay = [](MainController& c, const Value& in) { c.updateAID_Internal(in); },
     .encode = &emv3_steps::updateAID_Internal::encode},
    {.op = Op::getCAPKList_Internal,
     .selector = "getCAPKList_Internal:",
     .route = "getCAPKList_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_CAPK_getCAPKList_0x8280,
     .replay = [](MainController& c, const Value&) { c.getCAPKList_Internal("00"); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.getCAPKList(); },
     .encode = &emv3_steps::getCAPKList_Internal::encode},
    {.op = Op::getCAPKDetail_Internal,
     .selector = "getCAPKDetail_Internal:",
     .route = "getCAPKDetail_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_CAPK_getCAPKDetail_0x8282,
     .replay = [](MainController& c, const Value& in) { c.getCAPKDetail_Internal(in); },
     .check = &emv3_steps::getCAPKDetail_Internal::check,
     .toLegacy = &emv3_steps::getCAPKDetail_Internal::toLegacy,
     .encode = &emv3_steps::getCAPKDetail_Internal::encode},
    {.op = Op::findCAPKLocation_Internal,
     .selector = "findCAPKLocation_Internal:",
     .route = "findCAPKLocation_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_CAPK_findCAPKLocation_0x8284,
     .replay = [](MainController& c, const Value& in) { c.findCAPKLocation_Internal(in); },
     .flow = &emv3_steps::findCAPKLocation_Internal::flow},
    {.op = Op::updateCAPK_Internal,
     .selector = "updateCAPK_Internal:",
     .route = "updateCAPK_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_CAPK_updateCAPK_0x8286,
     .replay = [](MainController& c, const Value& in) { c.run(Op::updateCAPK_Internal, in); },
     .flow = &emv3_steps::updateCAPK_Internal::flow},
    {.op = Op::getEmvReportList_Internal,
     .selector = "getEmvReportList_Internal:",
     .route = "getEmvReportList_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_CAPK_getEmvReportList_0x8288,
     .replay = [](MainController& c, const Value& in) { c.getEmvReportList_Internal(in); },
     .toLegacy = [](Legacy& l, Host&, const Value&) { l.getEmvReportList(); }},
    {.op = Op::getEmvReport_Internal,
     .selector = "getEmvReport_Internal:",
     .route = "getEmvReport_Internal:",
     .routes = sameOnOldReaders(kRouteLegacy),
     .command = &emv3_row::HostCmd_CAPK_getEmvReport_0x828A,
     .replay = [](MainController& c, const Value& in) { c.getEmvReport_Internal(in); },
     .check = &emv3_steps::getEmvReport_Internal::check,
     .toLegacy = &emv3_steps::getEmvReport_Internal::toLegacy,
     .encode = &emv3_steps::getEmvReport_Internal::encode},
    {.op = Op::injectSessionKey_Internal,
     .selector = "injectSessionKey_Internal:",
     .route = "injectSessionKey_Internal:",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .replay = [](MainController& c, const Value& in) { c.injectSessionKey_Internal(in); },
     .before = &emv3_steps::injectSessionKey_Internal::before,
     .commandFor = &emv3_steps::injectSessionKey_Internal::commandFor,
     .toOroPad = &emv3_steps::injectSessionKey_Internal::toOroPad,
     .encode = &emv3_steps::injectSessionKey_Internal::encode},
    {.op = Op::keyExchange_Internal,
     .selector = "keyExchange_Internal:",
     .route = "keyExchange_Internal:",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_KeyExchange_0x8034,
     .replay = [](MainController& c, const Value& in) { c.keyExchange_Internal(in); },
     .toOroPad = &emv3_steps::keyExchange_Internal::toOroPad,
     .encode = &emv3_steps::keyExchange_Internal::encode},
    {.op = Op::disableInjectMasterKey_Internal,
     .selector = "disableInjectMasterKey_Internal:",
     .route = "disableInjectMasterKey_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_DisableInjectMK_0x8040,
     .replay = [](MainController& c, const Value&) { c.disableInjectMasterKey(); }},
    {.op = Op::injectMasterKey_SetTSK_Internal,
     .selector = "injectMasterKey_SetTSK_Internal:",
     .route = "injectMasterKey_SetTSK_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_InjectMasterKey_SetTSK_0x8C32,
     .replay = [](MainController& c, const Value& in) { c.injectMasterKey_SetTSK_Internal(in); },
     .encode = &emv3_steps::injectMasterKey_SetTSK_Internal::encode},
    {.op = Op::injectMasterKey_SetTKEK_Internal,
     .selector = "injectMasterKey_SetTKEK_Internal:",
     .route = "injectMasterKey_SetTKEK_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_InjectMasterKey_SetTKEK_0x8C36,
     .encode = &emv3_steps::injectMasterKey_SetTKEK_Internal::encode},
    {.op = Op::injectMasterKey_SetTCMACK_Internal,
     .selector = "injectMasterKey_SetTCMACK_Internal:",
     .route = "injectMasterKey_SetTCMACK_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_InjectMasterKey_SetTCMACK_0x8C3A,
     .encode = &emv3_steps::injectMasterKey_SetTCMACK_Internal::encode},
    {.op = Op::injectMasterKey_InjectKeybundle_Internal,
     .selector = "injectMasterKey_InjectKeybundle_Internal:",
     .route = "injectMasterKey_InjectKeybundle_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_InjectMasterKey_InjectKeybundle_0x8C3E,
     .encode = &emv3_steps::injectMasterKey_InjectKeybundle_Internal::encode},
    {.op = Op::integrityCheck_Internal,
     .selector = "integrityCheck_Internal:",
     .route = "integrityCheck_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_IntegrityCheck_0x8050,
     .replay = [](MainController& c, const Value&) { c.integrityCheck(); }},
    {.op = Op::OTA_Generic_Internal,
     .selector = "OTA_Generic_Internal:",
     .route = "OTA_Generic_Internal:",
     .routes = sameOnOldReaders(kRouteNothing),
     .command = &emv3_row::HostCmd_OTA_GenericCmd_0x8300,
     .replay = [](MainController& c, const Value& in) { c.OTA_Generic_Internal(in); },
     .flow = &emv3_steps::OTA_Generic_Internal::flow},
    {.op = Op::enableBluetoothByAudio_Internal,
     .selector = "enableBluetoothByAudio_Internal:",
     .route = "enableBluetoothByAudio_Internal:",
     .routes = sameOnOldReaders(kRouteUnsupported),
     .command = &emv3_row::HostCmd_HostRequestEnableBluetooth_0x8032,
     .replay = [](MainController& c, const Value& in) { c.enableBluetoothByAudio_Internal(in); },
     .encode = &emv3_steps::enableBluetoothByAudio_Internal::encode},
    // No gate: the force-disconnect goes out whatever the reader is doing.
    {.op = Op::forceDisconnectBT_Internal,
     .route = "forceDisconnectBT_Internal",
     .routes = {kRouteCurrent, kRouteNothing, kRouteLegacy},
     .command = &emv3_row::HostCmd_ForceDisconnectBT_0x802A,
     .before = &emv3_steps::forceDisconnectBT_Internal::before,
     .toOroPad = [](Pad& l, Host&, const Value&) { l.forceDisconnectBTv2_OldCmdFormat(); }},
    {.op = Op::startPrinting_Internal,
     .selector = "startPrinting_Internal:",
     .route = "startPrinting_Internal:",
     .routes = sameOnOldReaders(kRouteNothing),
     .command = &emv3_row::HostCmd_StartPrintMode_0x8108,
     .replay = [](MainController& c, const Value& in) { c.startPrinting_Internal(in); },
     .check = &emv3_steps::startPrinting_Internal::check,
     .encode = &emv3_steps::startPrinting_Internal::encode},
    {.op = Op::sendPrintData_Internal,
     .selector = "sendPrintData_Internal:",
     .route = "sendPrintData_Internal:",
     .routes = {kRouteCurrent, {Route::NotAvailable, kOroSwipePrinterText}, kRouteLegacy},
     .command = &emv3_row::HostCmd_SendPrintData_0x8116,
     .replay = [](MainController& c, const Value& in) { c.sendPrintData_Internal(in); },
     .toOroPad = &emv3_steps::sendPrintData_Internal::toOroPad,
     .encode = &emv3_steps::sendPrintData_Internal::encode},
    {.op = Op::injectMasterKey_Internal,
     .selector = "injectMasterKey_Internal:",
     .replay = [](MainController& c, const Value& in) { c.injectMasterKey_Internal(in); },
     .flow = &emv3_steps::injectMasterKey_Internal::flow},
    {.op = Op::sendStartUpCommand,
     .selector = "sendStartUpCommand",
     .command = &emv3_row::kCmdSet_BluetoothStartUp_0x55,
     .encode = &emv3_steps::sendStartUpCommand::encode},
});

// Each row sits at the index of its operation, so that descriptor() is an index and a row left out or
// out of place does not build.
constexpr bool rowsInOrder() {
    // Stops at the first row whose operation number differs from its index. If the row for
    // operation 2 were left out, the row for operation 3 would stand at index 2, and 3 != 2 gives
    // false. A row entered twice or two rows swapped fail the same way.
    for (std::size_t i = 0; i < kOperations.size(); ++i)
        if (static_cast<std::size_t>(kOperations[i].op) != i) return false;
    // The loop cannot see rows missing at the end, since the array takes its size from the rows
    // written and a shorter table is still in order. Asking for the last operation by name closes
    // that gap. When an operation is added to the enum after sendStartUpCommand, this line has to
    // name the new one.
    return kOperations.back().op == Op::sendStartUpCommand;
}
// Checked while compiling, which is possible because the whole table is constexpr. descriptor()
// relies on this result and does no search or comparison of its own when it runs.
static_assert(rowsInOrder(), "the descriptor table follows EmvDevice3_Op");

// A selector or a routing row names one operation; an operation the engine runs whole has a row to
// send; only a routed operation has legacy calls; every operation with a gate names the command the gate
// is asked about, or chooses it itself.
constexpr bool namesUnique() {
    // Compares each pair of rows once: the inner loop starts behind the outer row, so a row is
    // never held against itself. The work is quadratic in the number of rows but is done by the
    // compiler and costs nothing at run time.
    for (std::size_t i = 0; i < kOperations.size(); ++i) {
        for (std::size_t j = i + 1; j < kOperations.size(); ++j) {
            // Rows without a selector are left out of the comparison. WillResignActiveNotification
            // and forceDisconnectBT_Internal both have none, and without the test for empty their
            // two empty texts would count as a duplicate and stop the build.
            if (!kOperations[i].selector.empty() && kOperations[i].selector == kOperations[j].selector)
                return false;
            // The same exception for routes: injectMasterKey_Internal and sendStartUpCommand are
            // both without one. Selectors and routes are compared separately, so a row may use the
            // same text for both, as most of the table does.
            if (!kOperations[i].route.empty() && kOperations[i].route == kOperations[j].route) return false;
        }
    }
    // With the names unique, the first hit found by bySelector() and byRoute() is also the only
    // one, and the order of the table has no influence on a lookup.
    return true;
}
// A row copied to make a new one and left with the old selector or route fails here, before the
// lookup could return the wrong descriptor.
static_assert(namesUnique(), "a selector or routing row names two operations");

// A selector is the operation's name, with a colon when it takes an argument; a routing row is named
// the same, or after the operation's "_Internal:" form. A misspelt text in a row does not build.
constexpr bool isNameOrSelector(std::string_view text, std::string_view name) {
    // The form without an argument, as in getKsn, where selector and name are the same text.
    if (text == name) return true;
    // The form with an argument: "setAmount:" has 10 characters against the 9 of "setAmount",
    // starts with it and ends in a colon. Fixing the length at one more leaves room for the colon
    // and nothing else, so "setAmountX:" is turned down although it starts and ends correctly.
    if (text.size() == name.size() + 1 && text.starts_with(name) && text.back() == ':') return true;
    // Whatever is neither form counts as misspelt. The caller decides whether another form is
    // allowed, as namesAgree() does for routes.
    return false;
}
// Takes the operation itself as the reference and measures both texts of a row against its name.
// An empty selector or route is accepted here, because a row may do without either.
constexpr bool namesAgree() {
    for (const EmvDevice3_Operation& d : kOperations) {
        // The names come from a second table that is also indexed by the operation number, so
        // emv3_op::kNames has to follow the order of the enum just as the rows do. A new operation
        // needs its entry in both.
        const std::string_view name = emv3_op::kNames[static_cast<std::size_t>(d.op)];
        // A selector has to match one of the two plain forms. The longer "_Internal:" form is not
        // open to it: sendTerminalTime keeps the selector "sendTerminalTime:" while its route is
        // "sendTerminalTime_Internal:".
        if (!d.selector.empty() && !isNameOrSelector(d.selector, name)) return false;
        // Rows without a route and rows whose route has a plain form are finished here. An
        // operation whose own name ends in "_Internal", such as checkCard_Internal, also passes at
        // this point, since its route merely adds the colon.
        if (d.route.empty() || isNameOrSelector(d.route, name)) continue;
        // Reached just by routes that are not in a plain form, for instance that of
        // selectApplication. The colon is part of the suffix, so this form is meant for operations
        // that take an argument.
        constexpr std::string_view kInternal = "_Internal:";
        // All three conditions are needed. For sendTerminalTime the length must be 16 + 10 = 26
        // characters; with the start and the end fixed as well, nothing can stand between the name
        // and the suffix.
        if (!(d.route.size() == name.size() + kInternal.size() && d.route.starts_with(name) &&
              d.route.ends_with(kInternal)))
            return false;
    }
    // Reaching the end means that every row has passed; the first mismatch has already returned
    // false.
    return true;
}
// The message does not say which row is at fault. After a rename, compare the operation's entry in
// kNames with the selector and route of its row.
static_assert(namesAgree(), "a selector or routing row is not named after its operation");
// Tells whether a row names work for the engine to do around sending a command. Flow, command and
// replay are left out on purpose: the first is the alternative to steps, the second is tested on
// its own, and replay does not count as a step.
constexpr bool hasSteps(const EmvDevice3_Operation& d) {
    // A step that is not set converts to false, so one that is set is enough. A new kind of step
    // added to the descriptor has to be added here too, otherwise the rules below would not apply
    // to a row that uses it alone.
    return d.before || d.commandFor || d.check || d.toLegacy || d.toOroSwipe || d.toOroPad || d.encode;
}
// Holds the rules on which members of a descriptor may stand together. Each line rejects one
// combination, and their order does not matter for the result, because a row has to get past all
// of them.
constexpr bool runnableRowsComplete() {
    for (const EmvDevice3_Operation& d : kOperations) {
        // A flow runs the operation whole: the descriptor names no step beside it.
        if (d.flow && hasSteps(d)) return false;
        // The engine sends the row of the descriptor or the one the input chooses, never both.
        if (d.command && d.commandFor) return false;
        // A row with steps needs a command to send, fixed or chosen. injectSessionKey_Internal
        // passes through commandFor. updateTerminalSetting_Internal names neither, yet passes
        // because it has a flow and no steps.
        if (hasSteps(d) && !d.command && !d.commandFor) return false;
        // An operation with a gate is run from its descriptor.
        if (!d.selector.empty() && !d.flow && !d.command && !d.commandFor) return false;
        // Legacy calls belong to a routed operation, on a core whose row sends it to the legacy controller.
        if ((d.toLegacy || d.toOroSwipe || d.toOroPad) && d.route.empty()) return false;
        // toLegacy is one call for both old readers, while toOroSwipe and toOroPad are for one
        // reader each. Allowing both kinds in a row would leave two candidates for the same core.
        if (d.toLegacy && (d.toOroSwipe || d.toOroPad)) return false;
        // Ties the calls to the routing. A shared legacy call needs Route::Legacy on both old
        // cores, checked by this line and the next together; a call for one reader is tied to that
        // reader alone. So sendTerminalTime may have toOroSwipe while its other old core is
        // NotAvailable.
        if ((d.toLegacy || d.toOroSwipe) && d.routes.oroSwipe.route != Route::Legacy) return false;
        // The counterpart for the other old core. The opposite direction is not demanded:
        // startEmv_Internal is routed to Legacy on both old cores and names no legacy call, since
        // it has a flow.
        if ((d.toLegacy || d.toOroPad) && d.routes.oroPad.route != Route::Legacy) return false;
        // A refusal must come with the text that explains it. The three cores are tested one by
        // one because a row may refuse on a single one, as sendPrintData_Internal does with its
        // printer text.
        if (d.routes.current.route == Route::NotAvailable && d.routes.current.message.empty()) return false;
        // The decisions kRouteUnsupported and kRouteNoFirmware reach this test through
        // sameOnOldReaders, so emptying one of their shared texts would stop the build as well.
        if (d.routes.oroSwipe.route == Route::NotAvailable && d.routes.oroSwipe.message.empty()) return false;
        // Together with the two lines above, this lets code that receives NotAvailable from
        // decisionOn() show the message without first testing whether it is empty.
        if (d.routes.oroPad.route == Route::NotAvailable && d.routes.oroPad.message.empty()) return false;
    }
    // An empty descriptor member is not an error by itself; a row gets here as long as what it
    // does name fits together.
    return true;
}
// When this fires after a change to a row, look at the steps and the three routes together, as
// either side may be the one left behind.
static_assert(runnableRowsComplete(), "a descriptor's steps do not agree with its routing");

}  // namespace

// Picks one of the three decisions of the row and returns it by value. The answer depends on the
// core number alone and not on what the reader is doing.
emv3_routing::Decision EmvDevice3_Operation::decisionOn(std::int32_t core) const {
    // The cases are the known core formats, one for each member of Routes. A further format needs
    // a new member there, a case here and a value in every routed row, and until then it falls to
    // the default.
    switch (core) {
        case EmvDevice3_ApiCoreFormat_EmvDevice:
            return routes.current;
        case EmvDevice3_ApiCoreFormat_OroSwipe0:
            return routes.oroSwipe;
        case EmvDevice3_ApiCoreFormat_OroPad0:
            return routes.oroPad;
        // A number that matches no known format, for example when the core has not been
        // determined, is answered with Nothing and raises no error.
        default:
            return kRouteNothing;
    }
}

namespace emv3_op {

// The operation number is the index, with no range check: a value cast from an integer that lies
// outside the enum would read past the table. The reference points into a constant with static
// lifetime, so it may be kept for as long as the program runs.
const EmvDevice3_Operation& descriptor(EmvDevice3_Op op) { return kOperations[static_cast<std::size_t>(op)]; }

// Gives a view of the table itself and copies no rows. They come in the order of the enum, so the
// position in the span is also the operation number.
std::span<const EmvDevice3_Operation> all() { return kOperations; }

// Finds the descriptor for a selector text by going through the rows. The text has to match
// exactly, including the colon: "setAmount:" is found and "setAmount" is not.
const EmvDevice3_Operation* bySelector(std::string_view selector) {
    // An empty text would otherwise match the first row that has no selector, which is
    // WillResignActiveNotification, and the caller would get an operation it never asked for.
    if (selector.empty()) return nullptr;
    const auto it =
        std::find_if(kOperations.begin(), kOperations.end(),
                     [selector](const EmvDevice3_Operation& d) { return d.selector == selector; });
    // The result is a pointer into the static table, or null when no row matches. The caller must
    // test for null and must not free it.
    return it == kOperations.end() ? nullptr : &*it;
}

// The same search over the routing names. Selector and route can differ within one row, so
// "sendTerminalTime:" finds nothing here while "sendTerminalTime_Internal:" does.
const EmvDevice3_Operation* byRoute(std::string_view route) {
    // Without this, an empty text would find injectMasterKey_Internal, the first row that has no
    // route.
    if (route.empty()) return nullptr;
    // The view is captured by value, which copies a pointer and a length and not the text. Nothing
    // from the lambda outlives the search.
    const auto it = std::find_if(kOperations.begin(), kOperations.end(),
                                 [route](const EmvDevice3_Operation& d) { return d.route == route; });
    // Null is an ordinary answer at this level. decide() is the caller that turns it into an
    // exception.
    return it == kOperations.end() ? nullptr : &*it;
}

}  // namespace emv3_op

namespace emv3_routing {

// Joins the two lookups: the routing name leads to a row, and the core number to one of the
// decisions in it. The name must be spelt as in the route member, not as in the selector.
Decision decide(std::string_view operation, std::int32_t core) {
    // An empty name gives null here as well, so it ends in the exception below just like an
    // unknown one.
    const EmvDevice3_Operation* d = emv3_op::byRoute(operation);
    // A missing row is treated as a mistake in the calling code, hence logic_error, and differs
    // from an unknown core, which quietly gives Nothing. The name is copied into a string because
    // a string_view cannot be joined to a literal with +.
    if (!d) throw std::logic_error("no routing row for " + std::string(operation));
    // Past this point no exception is raised by the lookup, whatever the core number is.
    return d->decisionOn(core);
}

// Collects the routing names in table order. Rows without a route are left out, so a position in
// this list is not an operation number and must not be used with descriptor().
std::vector<std::string_view> operations() {
    // The vector holds views and not copies. They refer to the string literals of the table, which
    // live as long as the program, so the list stays valid after the function returns.
    std::vector<std::string_view> names;
    for (const EmvDevice3_Operation& d : kOperations)
        if (!d.route.empty()) names.push_back(d.route);
    // Every name in the list is non-empty and belongs to a row, so decide() accepts each of them
    // without throwing.
    return names;
}

}  // namespace emv3_routing

}  // namespace draviton
