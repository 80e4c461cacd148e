/*
 * Turns the reports of the older reader protocols into the events of the current one, so that an
 * app handles a single set of events. A report's arguments are placed in generic slots (enum,
 * string, flag, number, dictionary), and the event goes to the host either at once through now()
 * or deferred through later(). Some reports go to a host method instead of becoming an event here.
 * The command record is consulted where the meaning of an answer depends on what was asked: device
 * information may belong to a firmware update, and card data may have been requested for the card
 * number alone.
 */
#include "kespa/controller/legacy-bridge/emv_device3_legacy_bridge.h"

#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"

namespace draviton {

namespace {

using vplatform::Value;
using BridgeEvent = EmvDevice3_UnifiedEvent;
namespace key = emv3_key;

// The event of a legacy report from its slots; a null value is an absent argument and stays out.
EmvDevice3_EventDict bridgeEventOf(std::initializer_list<std::pair<const char*, Value>> slots) {
    EmvDevice3_EventDict dict;
    // Only null is dropped. An empty string, a zero or false still fills its slot, so an app sees
    // an empty TLV as present. If a slot were listed twice, the later value would win.
    for (const auto& [slot, value] : slots)
        if (!value.is_null()) dict.values[slot] = value;
    return dict;
}

// A report whose whole argument becomes the event's slots.
EmvDevice3_EventDict bridgeEventOfObject(const Value& values) {
    EmvDevice3_EventDict dict;
    // The keys of the object must already be slot names, since nothing is renamed here. Anything
    // other than an object still yields an event, just without slots from the report.
    if (values.is_object()) dict.values = values;
    return dict;
}

// The card number of a card-data TLV (tag C4), without the pad "F" of an odd-length number.
std::string bridgeCardNumberOf(const std::string& tlv) {
    const auto tags = CH3_GenericChannelController::convertTlvHexStringToDict(tlv);
    std::string number = ch3_value::text(tags, "C4");
    // Exactly one trailing F is removed: 123456789012345F becomes 123456789012345. The size test
    // leaves a text of a single character as it is.
    if (number.size() > 1 && (number.back() == 'F' || number.back() == 'f')) number.pop_back();
    return number;
}

}  // namespace

// Without a host the report is dropped silently. Reports that become events pass through here or
// through later(), so this is the place to change how they are delivered.
void EmvDevice3_LegacyBridge::now(BridgeEvent event, EmvDevice3_EventDict dict) const {
    if (auto h = host()) h->raiseEvent(event, std::move(dict));
}

// Differs from now() only in the host call. Which of the two a report uses decides its order
// relative to other events, so moving a report from one to the other can change what an app sees
// first.
void EmvDevice3_LegacyBridge::later(BridgeEvent event, EmvDevice3_EventDict dict) const {
    if (auto h = host()) h->raiseEventLater(event, std::move(dict));
}

// ---- Reports both protocols make --------------------------------------------------------------------------

void EmvDevice3_LegacyBridge::batteryLow(std::int32_t batteryStatus) const {
    now(BridgeEvent::PS_onBatteryLow, bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, batteryStatus}}));
}

// Errors have their own host entry and carry no event name or slots. The error reports of both
// reader families end here.
void EmvDevice3_LegacyBridge::error(std::int32_t errorType, const std::string& errorMessage) const {
    if (auto h = host()) h->raiseError(errorType, errorMessage);
}

// When cardData is null the event carries the result alone, with no dictionary slot.
void EmvDevice3_LegacyBridge::checkCardResult(std::int32_t result, const Value& cardData) const {
    now(BridgeEvent::PS_onReturnCheckCardResult,
        bridgeEventOf(
            {{key::kEmvDevice3_Wrapper_EnumValue1, result}, {key::kEmvDevice3_Wrapper_DictData, cardData}}));
}

void EmvDevice3_LegacyBridge::cancelCheckCardResult(bool isSuccess) const {
    now(BridgeEvent::PS_onReturnCancelCheckCardResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

void EmvDevice3_LegacyBridge::displayTextRequest(std::int32_t displayText) const {
    now(BridgeEvent::PS_onRequestDisplayText,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, displayText}}));
}

void EmvDevice3_LegacyBridge::serverConnectivityRequest() const {
    now(BridgeEvent::PS_onRequestCheckServerConnectivity, {});
}

// This and the three reports that follow carry their TLV unparsed in the same string slot; only
// the event name tells them apart.
void EmvDevice3_LegacyBridge::onlineProcessRequest(const std::string& tlv) const {
    now(BridgeEvent::PS_onRequestOnlineProcess, bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_LegacyBridge::reversalData(const std::string& tlv) const {
    now(BridgeEvent::PS_onReturnReversalData, bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_LegacyBridge::batchData(const std::string& tlv) const {
    now(BridgeEvent::PS_onReturnBatchData, bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_LegacyBridge::verifyIDRequest(const std::string& tlv) const {
    now(BridgeEvent::PS_onRequestVerifyID, bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_LegacyBridge::transactionResult(std::int32_t result, const Value& data) const {
    now(BridgeEvent::PS_onReturnTransactionResult,
        bridgeEventOf(
            {{key::kEmvDevice3_Wrapper_EnumValue1, result}, {key::kEmvDevice3_Wrapper_DictData, data}}));
}

// The two strings are told apart by slot alone: the KSN is the first and the ATR the second.
// Swapping them would compile and mislead the app.
void EmvDevice3_LegacyBridge::powerOnIccResult(bool isSuccess, const std::string& ksn, const std::string& atr,
                                               std::int32_t atrLength) const {
    now(BridgeEvent::PS_onReturnPowerOnIccResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                       {key::kEmvDevice3_Wrapper_StringData1, ksn},
                       {key::kEmvDevice3_Wrapper_StringData2, atr},
                       {key::kEmvDevice3_Wrapper_IntValue1, atrLength}}));
}

void EmvDevice3_LegacyBridge::powerOffIccResult(bool isSuccess) const {
    now(BridgeEvent::PS_onReturnPowerOffIccResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// The APDU result names its form: 5 with a length, 6 with PKCS#7 padding.
void EmvDevice3_LegacyBridge::apduResult(bool isSuccess, const std::string& apdu,
                                         std::int32_t apduLength) const {
    now(BridgeEvent::PS_onReturnApduResult, bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                                           {key::kEmvDevice3_Wrapper_StringData1, apdu},
                                                           {key::kEmvDevice3_Wrapper_IntValue1, apduLength},
                                                           {key::kEmvDevice3_Wrapper_EnumValue1, 5}}));
}

// No length slot is filled in this form. The app has to recognise the 6 and find the end of the
// data from the padding, whereas form 5 gives the length outright.
void EmvDevice3_LegacyBridge::paddedApduResult(bool isSuccess, const std::string& apdu) const {
    now(BridgeEvent::PS_onReturnApduResult, bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                                           {key::kEmvDevice3_Wrapper_StringData1, apdu},
                                                           {key::kEmvDevice3_Wrapper_EnumValue1, 6}}));
}

void EmvDevice3_LegacyBridge::tarmuResult(const std::string& apdu) const {
    now(BridgeEvent::PS_onReturnTarmuExchangeApduResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, apdu}}));
}

void EmvDevice3_LegacyBridge::tarmuBatchResult(const Value& results) const {
    now(BridgeEvent::PS_onReturnTarmuBatchExchangeApduResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_DictData, results}}));
}

// The driver passes no success flag, so non-empty data stands for success. The same two values are
// sent as separate slots and again under their names in a dictionary, and both copies must stay in
// step.
void EmvDevice3_LegacyBridge::encryptDataResult(const std::string& encData, const std::string& ksn) const {
    now(BridgeEvent::PS_onReturnEncryptDataResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, encData},
                       {key::kEmvDevice3_Wrapper_StringData2, ksn},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, !encData.empty()},
                       {key::kEmvDevice3_Wrapper_DictData, {{"encData", encData}, {"ksn", ksn}}}}));
}

// An empty TLV is reported as a failure through the flag, and the event is still raised so that
// the app's request gets an answer.
void EmvDevice3_LegacyBridge::emvCardData(const std::string& tlv) const {
    now(BridgeEvent::PS_onReturnEmvCardDataResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, !tlv.empty()}}));
}

// Uses an event of its own, so the app does not have to parse a TLV. As with card data, an empty
// number means failure.
void EmvDevice3_LegacyBridge::emvCardNumber(const std::string& cardNumber) const {
    now(BridgeEvent::PS_onReturnEmvCardNumber,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, cardNumber},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, !cardNumber.empty()}}));
}

// The host handles the raw tag value itself, so no event is built here. The update result below
// needs no such handling and becomes an event directly.
void EmvDevice3_LegacyBridge::readSettingResult(std::int32_t status, const std::string& tagValue) const {
    if (auto h = host()) h->legacyReadSettingResult(status, tagValue);
}

void EmvDevice3_LegacyBridge::updateSettingResult(std::int32_t status) const {
    now(BridgeEvent::PS_onReturnUpdateTerminalSettingResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, status}}));
}

// The key and report answers reach the app after the answer delay, as the current protocol's do.
void EmvDevice3_LegacyBridge::capkListResult(const Value& capkList) const {
    later(BridgeEvent::PS_onReturnCAPKList, bridgeEventOf({{key::kEmvDevice3_Wrapper_ArrayData1, capkList}}));
}

void EmvDevice3_LegacyBridge::capkDetail(const std::any& capk) const {
    EmvDevice3_EventDict dict;
    // The key detail is an object of arbitrary type and cannot go into the slots, which hold
    // Values. It travels in the event's object member instead.
    dict.nsObject = capk;
    later(BridgeEvent::PS_onReturnCAPKDetail, std::move(dict));
}

void EmvDevice3_LegacyBridge::capkLocation(const std::string& location) const {
    later(BridgeEvent::PS_onReturnCAPKLocation,
          bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, location}}));
}

void EmvDevice3_LegacyBridge::updateCapkResult(bool isSuccess) const {
    later(BridgeEvent::PS_onReturnUpdateCAPKResult,
          bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// The list goes into the dictionary slot, unlike the CAPK list, which uses the array slot.
void EmvDevice3_LegacyBridge::emvReportList(const Value& reportList) const {
    later(BridgeEvent::PS_onReturnEmvReportList,
          bridgeEventOf({{key::kEmvDevice3_Wrapper_DictData, reportList}}));
}

void EmvDevice3_LegacyBridge::emvReport(const std::string& report) const {
    later(BridgeEvent::PS_onReturnEmvReport, bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, report}}));
}

// ---- OroSwipe only
// -----------------------------------------------------------------------------------------

void EmvDevice3_LegacyBridge::onOroSwipe0ErrorErrorMessage(std::int32_t errorType,
                                                           const std::string& errorMessage) {
    error(errorType, errorMessage);
}

// Goes straight to the app. The OroPad counterpart first checks whether a firmware update asked
// for the information.
void EmvDevice3_LegacyBridge::onOroSwipe0ReturnDeviceInfo(const Value& deviceInfo) {
    now(BridgeEvent::PS_onReturnDeviceInfo, bridgeEventOf({{key::kEmvDevice3_Wrapper_DictData, deviceInfo}}));
}

void EmvDevice3_LegacyBridge::onOroSwipe0DeviceHere(bool isHere) {
    now(BridgeEvent::PS_onReturnDeviceHere, bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isHere}}));
}

void EmvDevice3_LegacyBridge::onOroSwipe0ReturnKsn(const Value& ksn) {
    now(BridgeEvent::PS_onReturnKsn, bridgeEventOf({{key::kEmvDevice3_Wrapper_DictData, ksn}}));
}

// The old reader waits for a swipe or an insert.
void EmvDevice3_LegacyBridge::onOroSwipe0WaitingForCard() {
    now(BridgeEvent::PS_onWaitingForCard,
        bridgeEventOf(
            {{key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert}}));
}

// Raised at once here, while the OroPad report of the same event is deferred.
void EmvDevice3_LegacyBridge::onOroSwipe0RequestSelectApplication(const Value& applications) {
    now(BridgeEvent::PS_onRequestSelectApplication,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_ArrayData1, applications}}));
}

// Success is derived from the PIN block: an empty one sets the flag to false. The KSN does not
// affect the flag.
void EmvDevice3_LegacyBridge::onOroSwipe0ReturnEncryptPinResultKsn(const std::string& epb,
                                                                   const std::string& ksn) {
    now(BridgeEvent::PS_onReturnEncryptPinResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_StringData1, epb},
                       {key::kEmvDevice3_Wrapper_StringData2, ksn},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, !epb.empty()},
                       {key::kEmvDevice3_Wrapper_DictData, {{"epb", epb}, {"ksn", ksn}}}}));
}

// ---- OroPad only
// -------------------------------------------------------------------------------------------

void EmvDevice3_LegacyBridge::onOroPad0ErrorErrorMessage(std::int32_t errorType,
                                                         const std::string& errorMessage) {
    error(errorType, errorMessage);
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnDeviceInfo(const Value& deviceInfo) {
    // The mark in the command record tells who asked. Without a record, or with any other mark,
    // the answer goes to the app.
    if (parts_.record && parts_.record->outCmdText(key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType) ==
                             key::getDeviceInfoType_getDeviceInfo_OTA) {
        // The firmware-update relay asked: its controller takes the answer and the app sees none.
        parts_.record->setOutCmdValue(key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType, "");
        // The mark is already cleared at this point, so a new one set while the relay handles this
        // answer is not wiped, and a later answer without a mark reaches the app. The false flag
        // tells the relay that the answer did not come in the TLV command format.
        parts_.record->otaRelay().receiveOTAResponse(
            Value{{"deviceInfoDict", deviceInfo}, {"isTlvCommandFormat", false}});
        return;
    }
    now(BridgeEvent::PS_onReturnDeviceInfo, bridgeEventOf({{key::kEmvDevice3_Wrapper_DictData, deviceInfo}}));
}

// The card mode comes from the reader here, whereas the OroSwipe report has to supply a fixed one.
void EmvDevice3_LegacyBridge::onOroPad0WaitingForCard(std::int32_t checkCardMode) {
    now(BridgeEvent::PS_onWaitingForCard,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, checkCardMode}}));
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnAmountConfirmResult(bool isConfirmed) {
    now(BridgeEvent::PS_onReturnAmountConfirmResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isConfirmed}}));
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnAmount(const Value& amount) {
    // The old protocol reports no exponent and no tips: the exponent follows from the currency.
    Value completed = amount.is_object() ? amount : Value::object();
    // Computed from the copy, so it depends on the entries the reader sent and replaces an
    // exponent already there. If the report was not an object, the copy starts empty and the event
    // still goes out with these two entries.
    completed["currencyExponent"] = EmvDevice3_Amount::getNumberOfExponent(completed);
    completed["tipsAmount"] = "";
    now(BridgeEvent::PS_onReturnAmount,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_DictData, std::move(completed)}}));
}

void EmvDevice3_LegacyBridge::onOroPad0RequestSelectApplication(const Value& applications) {
    later(BridgeEvent::PS_onRequestSelectApplication,
          bridgeEventOf({{key::kEmvDevice3_Wrapper_ArrayData1, applications}}));
}

void EmvDevice3_LegacyBridge::onOroPad0RequestPinEntry() {
    // An OroPad reader always takes the PIN on its own keypad.
    now(BridgeEvent::PS_onRequestPinEntry,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_PinEntrySource_Keypad}}));
}

// There is no success flag, because the result code tells the outcome. The event is raised
// whatever the code, so the PIN block and KSN may be empty and the app must look at the code
// first.
void EmvDevice3_LegacyBridge::onOroPad0ReturnPinEntryResultEpbKsn(std::int32_t result, const std::string& epb,
                                                                  const std::string& ksn) {
    now(BridgeEvent::PS_onReturnPinEntryResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, result},
                       {key::kEmvDevice3_Wrapper_StringData1, epb},
                       {key::kEmvDevice3_Wrapper_StringData2, ksn},
                       {key::kEmvDevice3_Wrapper_DictData, {{"epb", epb}, {"ksn", ksn}}}}));
}

void EmvDevice3_LegacyBridge::onOroPad0RequestFinalConfirm() {
    later(BridgeEvent::PS_onRequestFinalConfirm, {});
}

void EmvDevice3_LegacyBridge::onOroPad0SessionInitialized() {
    later(BridgeEvent::PS_onSessionInitialized, {});
}

// The error's own entries become the slots, so the driver has to supply them under the slot names.
// The event is deferred, like the one for a session that was set up.
void EmvDevice3_LegacyBridge::onOroPad0SessionError(const Value& error) {
    later(BridgeEvent::PS_onSessionError, bridgeEventOfObject(error));
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnEmvCardDataResult(const std::string& tlv) {
    // The flag is left as it is: the card-number request stays marked until the next card-data command.
    if (parts_.record && ch3_value::flag(parts_.record->outCmdDictionary(),
                                         key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber)) {
        // The app asked for the number alone, so it gets the number event and never the card-data
        // event for this answer. A number that comes out empty is reported with the flag false.
        emvCardNumber(bridgeCardNumberOf(tlv));
        return;
    }
    emvCardData(tlv);
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnPhoneNumberPhoneNumber(std::int32_t result,
                                                                    const std::string& phoneNumber) {
    now(BridgeEvent::PS_onReturnPhoneNumber,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, result},
                       {key::kEmvDevice3_Wrapper_StringData1, phoneNumber}}));
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnEnableInputAmountResult(bool isSuccess) {
    now(BridgeEvent::PS_onReturnEnableInputAmountResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnDisableInputAmountResult(bool isSuccess) {
    now(BridgeEvent::PS_onReturnDisableInputAmountResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// The result object is handed over whole as the event's slots, as for the key exchange below. A
// result that is not an object still raises the event, so the app learns that the command ended.
void EmvDevice3_LegacyBridge::onOroPad0ReturnInjectSessionKeyResult(const Value& result) {
    later(BridgeEvent::PS_onReturnInjectSessionKeyResult, bridgeEventOfObject(result));
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnKeyExchangeResult(const Value& result) {
    later(BridgeEvent::PS_onReturnKeyExchangeResult, bridgeEventOfObject(result));
}

// The host receives the found devices as they are; any event for the app is its concern.
// Disconnection is handed over in the same way.
void EmvDevice3_LegacyBridge::onOroPad0BTv4DeviceListRefresh(const CH3_PeripheralList& foundDevices) {
    if (auto h = host()) h->legacyBTv4DeviceListRefreshed(foundDevices);
}

void EmvDevice3_LegacyBridge::onOroPad0BTv4Connected(const std::shared_ptr<vplatform::ble::Peripheral>&) {
    // The channel layer's connected peripheral is reported, whatever the driver passed.
    EmvDevice3_EventDict dict;
    if (parts_.channel) {
        // The peripheral is looked up now, although the event is raised later, so the event keeps
        // the one connected at the time of the report. With no channel or no connected peripheral,
        // the event is still raised, without an object.
        if (auto peripheral = parts_.channel->getConnectedPeripheral()) dict.nsObject = peripheral;
    }
    later(BridgeEvent::PS_onBTv4Connected, std::move(dict));
}

void EmvDevice3_LegacyBridge::onOroPad0BTv4Disconnected() {
    if (auto h = host()) h->legacyBTv4Disconnected();
}

// The old reader's print dialogue, in the events of the current protocol's: it asks for a receipt, reports
// each receipt's outcome and ends the operation.
void EmvDevice3_LegacyBridge::onOroPad0RequestPrintDataIsReprint(std::int32_t receiptNumber, bool isReprint) {
    // The receipt number and the reprint flag let the app decide which receipt to send and whether
    // it has been sent before.
    now(BridgeEvent::PS_onRequestPrintData,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_IntValue1, receiptNumber},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, isReprint}}));
}

void EmvDevice3_LegacyBridge::onOroPad0ReturnPrintResult(std::int32_t printResult) {
    now(BridgeEvent::PS_onReturnPrintResult,
        bridgeEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, printResult}}));
}

void EmvDevice3_LegacyBridge::onOroPad0PrintDataEnd() {
    // The end of printing closes the whole operation, not one receipt, so the host handles it and
    // no print-result event is raised here.
    if (auto h = host()) h->legacyPrintDataEnded();
}

// The answer goes only to the firmware-update relay, and the app gets no event from here. Without
// a record there is no relay to reach, and the answer is dropped. The relay takes device
// information through the same entry and can tell the two apart by the key they arrive under.
void EmvDevice3_LegacyBridge::onOroPad0ReturnOtaResult(const Value& answer) {
    if (!parts_.record) return;
    parts_.record->otaRelay().receiveOTAResponse(
        Value{{"otaData_WP0", answer}, {"isTlvCommandFormat", false}});
}

}  // namespace draviton
