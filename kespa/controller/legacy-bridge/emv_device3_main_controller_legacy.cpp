// The current-protocol controller's side of the legacy protocols: the switches that hand the channel
// layer to a legacy controller and back, and the adapters that turn each legacy report into the
// unified event of the current protocol.
//
// Threads. An adapter runs on the thread the legacy controller reports on. It never calls the app:
// the event it raises is delivered on the main queue, as every event is; a delayed one (0.12 s) runs
// on the calling thread's run loop, or on "sendAndDecodeThread" when that thread has none.

#include <string>
#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/engine/emv_device3_keys.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_ota_controller.h"

namespace draviton {

namespace {

using vplatform::Value;
namespace key = emv3_key;

// The values that the switches below write to the record's currApiCore. Each switch overwrites the
// last one, so the record names a single protocol core at a time.
constexpr const char* kLegacyApiCoreEmvDevice = "EmvDevice";
constexpr const char* kLegacyApiCoreOroSwipe = "OroSwipe0";
constexpr const char* kLegacyApiCoreOroPad = "OroPad0";
// The link codes handed to the OroPad controller; it does not use them.
constexpr std::int32_t kLegacyOroPadLinkClassicOrUsb = 2;
// Passed by the BTv4 switch alone; classic Bluetooth and USB share the code above.
constexpr std::int32_t kLegacyOroPadLinkLowEnergy = 3;
// The event of a legacy report from its slots; a null value is an absent argument and stays out.
EmvDevice3_EventDict legacyEventOf(std::initializer_list<std::pair<const char*, Value>> slots) {
    // Only null is filtered. A false, a zero or an empty string from a legacy report still gets
    // its slot, so a receiver can tell a reported false from an argument that was absent. If a
    // slot is listed twice, the later value wins.
    EmvDevice3_EventDict dict;
    for (const auto& [slot, value] : slots)
        if (!value.is_null()) dict.values[slot] = value;
    return dict;
}

// The card number of a card-data TLV (tag C4), without the pad "F" of an odd-length number.
std::string legacyCardNumberOf(const std::string& tlv) {
    // The TLV is parsed into a dictionary keyed by the tag's hex text, which is why the number is
    // looked up under the string "C4".
    const Value tags = CH3_GenericChannelController::convertTlvHexStringToDict(tlv);
    std::string number = ch3_value::text(tags, "C4");
    // Two digits share a byte, so an odd count is filled up with one F: "12345F" becomes "12345",
    // while "1234" stays whole. At most one character is removed. The size test also keeps back()
    // from being called on an empty string, which would be undefined.
    if (number.size() > 1 && (number.back() == 'F' || number.back() == 'f')) number.pop_back();
    return number;
}

}  // namespace

// ---- Switches ----------------------------------------------------------------------------------------

void EmvDevice3_MainController::switchAPITo_OroSwipe0() {
    // Hands the channel layer to the OroSwipe controller. The core is recorded first, and stays
    // recorded even when oroSwipe() has no controller to offer; in that case nothing else changes.
    printDebugMessage("*** switchAPITo_OroSwipe0 ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroSwipe; });
    if (auto legacy = oroSwipe()) {
        // The delegate is set before the takeover below, so that reports caused by the takeover
        // already have a receiver. The pointer is weak, so the legacy controller does not keep
        // this object alive. It would be empty, and so clear the delegate, if this object were not
        // owned by a shared_ptr.
        legacy->setDelegate(weak_from_this());
        legacy->updateControllerDelegateSetting();
    }
}

// Hands the channel layer to the OroPad controller for classic Bluetooth. The steps are record,
// delegate, reset of the device information, then takeover.
void EmvDevice3_MainController::switchAPITo_EmvDevice3_WPOldProtocl_BTv2() {
    printDebugMessage("*** switchAPITo_EmvDevice3_WPOldProtocl_BTv2 ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroPad; });
    if (auto legacy = oroPad()) {
        legacy->setDelegate(weak_from_this());
        // Sets the firmware version back to "0" before the takeover, so that a version learned
        // from an earlier reader is not carried over to the one on this link.
        legacy->clearCurrDeviceInfoDictionary();
        legacy->updateControllerDelegateSetting(kLegacyOroPadLinkClassicOrUsb);
    }
}

// Takes the same steps with the same link code as the classic Bluetooth switch; only the debug
// message differs. A change to one of the two most likely belongs in the other as well.
void EmvDevice3_MainController::switchAPITo_EmvDevice3_WPOldProtocl_USB() {
    printDebugMessage("*** switchAPITo_EmvDevice3_WPOldProtocl_USB ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroPad; });
    if (auto legacy = oroPad()) {
        legacy->setDelegate(weak_from_this());
        legacy->clearCurrDeviceInfoDictionary();
        legacy->updateControllerDelegateSetting(kLegacyOroPadLinkClassicOrUsb);
    }
}

// Neither argument is used: the switch does the same whatever the caller passes. The recorded core
// is the same "OroPad0" as for the other two links, so currApiCore alone does not tell which link
// is in use.
void EmvDevice3_MainController::switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(bool, std::string_view) {
    printDebugMessage("*** switchAPITo_EmvDevice3_WPOldProtocl_BTv4 ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreOroPad; });
    if (auto legacy = oroPad()) {
        // Over Low Energy the OroPad controller keeps its device information.
        legacy->setDelegate(weak_from_this());
        legacy->updateControllerDelegateSetting(kLegacyOroPadLinkLowEnergy);
    }
}

// The way back to the current protocol. No legacy bridge is called here directly: the core is
// recorded first, then this controller's own project settings are applied again.
void EmvDevice3_MainController::switchAPITo_EmvDevice() {
    printDebugMessage("*** switchAPITo_EmvDevice ***");
    record_->with([](auto& f) { f.currApiCore = kLegacyApiCoreEmvDevice; });
    updateBBProjectSettings();
}

// ---- OroSwipe adapters -----------------------------------------------------------------------------------

void EmvDevice3_MainController::onOroSwipe0ReturnDebugMessage(const std::string&) {}

// The status code goes through unchanged in EnumValue1. The OroPad adapter uses the same slot, so
// the battery event has one form for both readers.
void EmvDevice3_MainController::onOroSwipe0BatteryLow(std::int32_t batteryStatus) {
    PS_onBatteryLow(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, batteryStatus}}));
}

// Errors do not travel as an event dictionary: code and text go straight to the error callback
// that both legacy protocols share here.
void EmvDevice3_MainController::onOroSwipe0ErrorErrorMessage(std::int32_t errorType,
                                                             const std::string& errorMessage) {
    TriggerCallback_onErrorErrorMessage(errorType, errorMessage);
}

// Goes on to the event in every case. The OroPad counterpart first checks whether the
// firmware-update relay asked for the information.
void EmvDevice3_MainController::onOroSwipe0ReturnDeviceInfo(const Value& deviceInfo) {
    PS_onReturnDeviceInfo(legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, deviceInfo}}));
}

// The presence answer has its own report in this protocol. The OroPad delegate has none, because
// device information answers that request there.
void EmvDevice3_MainController::onOroSwipe0DeviceHere(bool isHere) {
    PS_onReturnDeviceHere(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isHere}}));
}

// The KSN report arrives as a Value and is placed whole in DictData. If it is null the event is
// still raised, but without that slot.
void EmvDevice3_MainController::onOroSwipe0ReturnKsn(const Value& ksn) {
    PS_onReturnKsn(legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, ksn}}));
}

// This report brings no card mode, so the fixed code 225 fills EnumValue1, the slot in which the
// OroPad adapter passes on the mode its reader reported.
void EmvDevice3_MainController::onOroSwipe0WaitingForCard() {
    PS_onWaitingForCard(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, 225}}));
}

// The result code is passed on untranslated. A report without card data (a null value) yields an
// event with EnumValue1 alone, so a receiver must not take DictData for granted.
void EmvDevice3_MainController::onOroSwipe0ReturnCheckCardResultCardDataDict(std::int32_t result,
                                                                             const Value& cardData) {
    PS_onReturnCheckCardResult(legacyEventOf(
        {{key::kEmvDevice3_Wrapper_EnumValue1, result}, {key::kEmvDevice3_Wrapper_DictData, cardData}}));
}

void EmvDevice3_MainController::onOroSwipe0ReturnCancelCheckCardResult(bool isSuccess) {
    PS_onReturnCancelCheckCardResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// The text is reported as a number, not as a string, and is handed on without being mapped to
// another code.
void EmvDevice3_MainController::onOroSwipe0RequestDisplayText(std::int32_t displayText) {
    PS_onRequestDisplayText(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, displayText}}));
}

// Reports without arguments become events with an empty dictionary; the event itself is the whole
// message.
void EmvDevice3_MainController::onOroSwipe0RequestClearDisplay() { PS_onRequestClearDisplayText({}); }
void EmvDevice3_MainController::onOroSwipe0RequestTerminalTime() { PS_onRequestTerminalTime({}); }
void EmvDevice3_MainController::onOroSwipe0RequestSetAmount() { PS_onRequestSetAmount({}); }

// The application list goes into ArrayData1 and the event is raised directly, whereas the OroPad
// adapter sends the same event through raiseLater().
void EmvDevice3_MainController::onOroSwipe0RequestSelectApplication(const Value& applications) {
    PS_onRequestSelectApplication(legacyEventOf({{key::kEmvDevice3_Wrapper_ArrayData1, applications}}));
}

// The event is empty here, so it names no PIN source. The OroPad adapter fills EnumValue1 with the
// keypad source, and code that handles this event has to cope with both forms.
void EmvDevice3_MainController::onOroSwipe0RequestPinEntry() { PS_onRequestPinEntry({}); }
void EmvDevice3_MainController::onOroSwipe0RequestFinalConfirm() { PS_onRequestFinalConfirm({}); }

void EmvDevice3_MainController::onOroSwipe0RequestCheckServerConnectivity() {
    PS_onRequestCheckServerConnectivity({});
}

// The TLV text is not parsed here. Online request, reversal data, batch data and ID check all
// carry it in StringData1, and only the event tells them apart.
void EmvDevice3_MainController::onOroSwipe0RequestOnlineProcess(const std::string& tlv) {
    PS_onRequestOnlineProcess(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_MainController::onOroSwipe0ReturnReversalData(const std::string& tlv) {
    PS_onReturnReversalData(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_MainController::onOroSwipe0ReturnBatchData(const std::string& tlv) {
    PS_onReturnBatchData(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_MainController::onOroSwipe0RequestVerifyID(const std::string& tlv) {
    PS_onRequestVerifyID(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

// The outcome code is in EnumValue1 and the accompanying data in DictData; the data slot is
// missing when the legacy controller passed null.
void EmvDevice3_MainController::onOroSwipe0ReturnTransactionResultData(std::int32_t result,
                                                                       const Value& data) {
    PS_onReturnTransactionResult(legacyEventOf(
        {{key::kEmvDevice3_Wrapper_EnumValue1, result}, {key::kEmvDevice3_Wrapper_DictData, data}}));
}

// The four audio-jack reports carry no arguments, so each one maps to an empty event.
void EmvDevice3_MainController::onOroSwipe0Interrupted() { PS_onAudioInterrupted({}); }
void EmvDevice3_MainController::onOroSwipe0NoDeviceDetected() { PS_onAudioNoDeviceDetected({}); }
void EmvDevice3_MainController::onOroSwipe0DevicePlugged() { PS_onAudioPlugged({}); }
void EmvDevice3_MainController::onOroSwipe0DeviceUnplugged() { PS_onAudioUnplugged({}); }

// Two strings share this event, so their slots matter: StringData1 is the KSN and StringData2 the
// ATR. The slots are filled on failure too, so a receiver should look at BoolStatus1 before using
// them.
void EmvDevice3_MainController::onOroSwipe0ReturnPowerOnIccResultKsnAtrAtrLength(bool isSuccess,
                                                                                 const std::string& ksn,
                                                                                 const std::string& atr,
                                                                                 std::int32_t atrLength) {
    PS_onReturnPowerOnIccResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                               {key::kEmvDevice3_Wrapper_StringData1, ksn},
                                               {key::kEmvDevice3_Wrapper_StringData2, atr},
                                               {key::kEmvDevice3_Wrapper_IntValue1, atrLength}}));
}

void EmvDevice3_MainController::onOroSwipe0ReturnPowerOffIccResult(bool isSuccess) {
    PS_onReturnPowerOffIccResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// EnumValue1 tells the two kinds of APDU reply apart, since both end in the same event: 5 for this
// one, which brings its length in IntValue1, and 6 for the PKCS#7-padded one below.
void EmvDevice3_MainController::onOroSwipe0ReturnApduResultApduApduLength(bool isSuccess,
                                                                          const std::string& apdu,
                                                                          std::int32_t apduLength) {
    PS_onReturnApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                         {key::kEmvDevice3_Wrapper_StringData1, apdu},
                                         {key::kEmvDevice3_Wrapper_IntValue1, apduLength},
                                         {key::kEmvDevice3_Wrapper_EnumValue1, 5}}));
}

// This form is reported without a length, so IntValue1 is absent. A receiver has to check
// EnumValue1 for 6 before it expects a length.
void EmvDevice3_MainController::onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(bool isSuccess,
                                                                                const std::string& apdu) {
    PS_onReturnApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                         {key::kEmvDevice3_Wrapper_StringData1, apdu},
                                         {key::kEmvDevice3_Wrapper_EnumValue1, 6}}));
}

// Brings no success flag; the reply text alone is handed on, even when it is empty.
void EmvDevice3_MainController::onOroSwipe0ReturnTarmuExchangeApduResult(const std::string& apdu) {
    PS_onReturnTarmuExchangeApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, apdu}}));
}

// The replies of the whole batch stay together in one DictData value and raise one event, not one
// event for each APDU.
void EmvDevice3_MainController::onOroSwipe0ReturnTarmuBatchExchangeApduResult(const Value& results) {
    PS_onReturnTarmuBatchExchangeApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, results}}));
}

// The legacy report has no success flag, so one is derived from the PIN block: an empty epb gives
// BoolStatus1 false. The pair is sent twice, as single strings and as a dictionary with the keys
// "epb" and "ksn", and both copies are present on failure as well.
void EmvDevice3_MainController::onOroSwipe0ReturnEncryptPinResultKsn(const std::string& epb,
                                                                     const std::string& ksn) {
    PS_onReturnEncryptPinResult(
        legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, epb},
                       {key::kEmvDevice3_Wrapper_StringData2, ksn},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, !epb.empty()},
                       {key::kEmvDevice3_Wrapper_DictData, {{"epb", epb}, {"ksn", ksn}}}}));
}

// Built like the PIN result above: an empty encData means failure, even if a KSN came with it. The
// dictionary key is "encData" here.
void EmvDevice3_MainController::onOroSwipe0ReturnEncryptDataResultKsn(const std::string& encData,
                                                                      const std::string& ksn) {
    PS_onReturnEncryptDataResult(
        legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, encData},
                       {key::kEmvDevice3_Wrapper_StringData2, ksn},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, !encData.empty()},
                       {key::kEmvDevice3_Wrapper_DictData, {{"encData", encData}, {"ksn", ksn}}}}));
}

// An empty TLV is taken as failure. The TLV itself is not checked, so a true flag says no more
// than that some text arrived.
void EmvDevice3_MainController::onOroSwipe0ReturnEmvCardDataResult(const std::string& tlv) {
    PS_onReturnEmvCardDataResult(legacyEventOf(
        {{key::kEmvDevice3_Wrapper_StringData1, tlv}, {key::kEmvDevice3_Wrapper_BoolStatus1, !tlv.empty()}}));
}

// The number arrives ready to use, so the C4 lookup and the removal of the pad, which the OroPad
// side needs, do not happen here.
void EmvDevice3_MainController::onOroSwipe0ReturnEmvCardNumber(const std::string& cardNumber) {
    PS_onReturnEmvCardNumber(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, cardNumber},
                                            {key::kEmvDevice3_Wrapper_BoolStatus1, !cardNumber.empty()}}));
}

// Both protocols send this answer through the same helper, so a change to it affects OroSwipe and
// OroPad readers alike.
void EmvDevice3_MainController::onOroSwipe0ReturnReadTerminalSettingResultTagValue(
    std::int32_t status, const std::string& tagValue) {
    PS_onReturnReadTerminalSettingResult_OldProtocolTagValue(status, tagValue);
}

void EmvDevice3_MainController::onOroSwipe0ReturnUpdateTerminalSettingResult(std::int32_t status) {
    PS_onReturnUpdateTerminalSettingResult(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, status}}));
}

// The CA key and EMV report answers go through raiseLater(), which takes the event method and its
// finished dictionary. An event raised directly during the delay can overtake them, so their order
// relative to direct events is not guaranteed.
void EmvDevice3_MainController::onOroSwipe0ReturnCAPKList(const Value& capkList) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnCAPKList,
               legacyEventOf({{key::kEmvDevice3_Wrapper_ArrayData1, capkList}}));
}

// The key detail is a std::any and not a Value, so it cannot go into the slots; it travels in
// nsObject and the slots stay empty. The receiver has to know the type to cast it to.
void EmvDevice3_MainController::onOroSwipe0ReturnCAPKDetail(const std::any& capk) {
    EmvDevice3_EventDict dict;
    dict.nsObject = capk;
    raiseLater(&EmvDevice3_MainController::PS_onReturnCAPKDetail, std::move(dict));
}

// The location is plain text and is passed on even when empty. No success flag is derived from it,
// unlike for the card data above.
void EmvDevice3_MainController::onOroSwipe0ReturnCAPKLocation(const std::string& location) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnCAPKLocation,
               legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, location}}));
}

void EmvDevice3_MainController::onOroSwipe0ReturnUpdateCAPKResult(bool isSuccess) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnUpdateCAPKResult,
               legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// This list goes into DictData, while the CA key list uses ArrayData1. The two events are not
// interchangeable for a receiver.
void EmvDevice3_MainController::onOroSwipe0ReturnEmvReportList(const Value& reportList) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnEmvReportList,
               legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, reportList}}));
}

void EmvDevice3_MainController::onOroSwipe0ReturnEmvReport(const std::string& report) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnEmvReport,
               legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, report}}));
}

// ---- OroPad adapters -------------------------------------------------------------------------------------

void EmvDevice3_MainController::onOroPad0ReturnDebugMessage(const std::string&) {}

// From here on the adapters mirror the OroSwipe ones wherever the reports agree. The differences
// lie in some delays, in extra values that are filled in, and in reports that OroSwipe lacks.
void EmvDevice3_MainController::onOroPad0BatteryLow(std::int32_t batteryStatus) {
    PS_onBatteryLow(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, batteryStatus}}));
}

void EmvDevice3_MainController::onOroPad0ErrorErrorMessage(std::int32_t errorType,
                                                           const std::string& errorMessage) {
    TriggerCallback_onErrorErrorMessage(errorType, errorMessage);
}

// One reader answer serves two askers. The type noted with the outgoing command decides: if the
// OTA type is set, the answer goes to the firmware-update controller, otherwise it becomes the
// app's event.
void EmvDevice3_MainController::onOroPad0ReturnDeviceInfo(const Value& deviceInfo) {
    if (record_->outCmdText(key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType) ==
        key::getDeviceInfoType_getDeviceInfo_OTA) {
        // The firmware-update relay asked: its controller takes the answer and the app sees none.
        record_->setOutCmdValue(key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType, "");
        // The mark has been cleared by now, before the answer is forwarded. The next device
        // information therefore reaches the app again, even if no OTA controller takes this one.
        auto ota = record_->OTAController();
        // The OTA controller may be absent or may not handle this message; the answer is then
        // dropped. The selector text has to match the name the controller checks for, colon
        // included. The false flag tells it that the information came through the old, non-TLV
        // command format.
        if (ota && ota->respondsTo("receiveOTAResponse:"))
            ota->receiveOTAResponse(Value{{"deviceInfoDict", deviceInfo}, {"isTlvCommandFormat", false}});
        // Without this return the app would receive device information it did not ask for.
        return;
    }
    PS_onReturnDeviceInfo(legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, deviceInfo}}));
}

// The mode comes from the reader and fills EnumValue1, where the OroSwipe adapter has to supply a
// fixed code.
void EmvDevice3_MainController::onOroPad0WaitingForCard(std::int32_t checkCardMode) {
    PS_onWaitingForCard(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, checkCardMode}}));
}

void EmvDevice3_MainController::onOroPad0ReturnCheckCardResultCardDataDict(std::int32_t result,
                                                                           const Value& cardData) {
    PS_onReturnCheckCardResult(legacyEventOf(
        {{key::kEmvDevice3_Wrapper_EnumValue1, result}, {key::kEmvDevice3_Wrapper_DictData, cardData}}));
}

void EmvDevice3_MainController::onOroPad0ReturnCancelCheckCardResult(bool isSuccess) {
    PS_onReturnCancelCheckCardResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

void EmvDevice3_MainController::onOroPad0RequestDisplayText(std::int32_t displayText) {
    PS_onRequestDisplayText(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, displayText}}));
}

void EmvDevice3_MainController::onOroPad0RequestClearDisplay() { PS_onRequestClearDisplayText({}); }
void EmvDevice3_MainController::onOroPad0RequestTerminalTime() { PS_onRequestTerminalTime({}); }
void EmvDevice3_MainController::onOroPad0RequestSetAmount() { PS_onRequestSetAmount({}); }
// This request and the amount reports that follow have no counterpart among the OroSwipe reports.
void EmvDevice3_MainController::onOroPad0RequestConfirmAmount() { PS_onRequestConfirmAmount({}); }

void EmvDevice3_MainController::onOroPad0ReturnAmountConfirmResult(bool isConfirmed) {
    PS_onReturnAmountConfirmResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isConfirmed}}));
}

void EmvDevice3_MainController::onOroPad0ReturnAmount(const Value& amount) {
    // The old protocol reports no exponent and no tips: the exponent follows from the currency.
    Value completed = amount.is_object() ? amount : Value::object();
    // Anything but an object, null included, has been replaced by an empty one, so indexing is
    // valid. In an assignment the right side is evaluated first, so the exponent is worked out
    // before this statement adds its own key. An exponent already in the report would be
    // overwritten.
    completed["currencyExponent"] = EmvDevice3_Amount::getNumberOfExponent(completed);
    // The key is present but empty, so a receiver finds the same keys as with the current
    // protocol. A tip in the report would be replaced as well.
    completed["tipsAmount"] = "";
    PS_onReturnAmount(legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, std::move(completed)}}));
}

// Raised through raiseLater(), unlike the OroSwipe adapter, as is the final confirmation below.
// The list is already in the dictionary when the delay starts, so the caller's reference is not
// needed afterwards.
void EmvDevice3_MainController::onOroPad0RequestSelectApplication(const Value& applications) {
    raiseLater(&EmvDevice3_MainController::PS_onRequestSelectApplication,
               legacyEventOf({{key::kEmvDevice3_Wrapper_ArrayData1, applications}}));
}

void EmvDevice3_MainController::onOroPad0RequestPinEntry() {
    // An OroPad reader always takes the PIN on its own keypad.
    PS_onRequestPinEntry(
        legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_PinEntrySource_Keypad}}));
}

// The reader reports its own result code, so success is not derived from the PIN block and
// BoolStatus1 is not set. An epb that is empty, for instance after a cancelled entry, is passed on
// next to the code.
void EmvDevice3_MainController::onOroPad0ReturnPinEntryResultEpbKsn(std::int32_t result,
                                                                    const std::string& epb,
                                                                    const std::string& ksn) {
    PS_onReturnPinEntryResult(
        legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, result},
                       {key::kEmvDevice3_Wrapper_StringData1, epb},
                       {key::kEmvDevice3_Wrapper_StringData2, ksn},
                       {key::kEmvDevice3_Wrapper_DictData, {{"epb", epb}, {"ksn", ksn}}}}));
}

// The dictionary is empty; the delay is the one difference from the OroSwipe adapter.
void EmvDevice3_MainController::onOroPad0RequestFinalConfirm() {
    raiseLater(&EmvDevice3_MainController::PS_onRequestFinalConfirm, {});
}

void EmvDevice3_MainController::onOroPad0RequestCheckServerConnectivity() {
    PS_onRequestCheckServerConnectivity({});
}

void EmvDevice3_MainController::onOroPad0RequestOnlineProcess(const std::string& tlv) {
    PS_onRequestOnlineProcess(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_MainController::onOroPad0ReturnReversalData(const std::string& tlv) {
    PS_onReturnReversalData(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_MainController::onOroPad0ReturnBatchData(const std::string& tlv) {
    PS_onReturnBatchData(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_MainController::onOroPad0RequestVerifyID(const std::string& tlv) {
    PS_onRequestVerifyID(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, tlv}}));
}

void EmvDevice3_MainController::onOroPad0ReturnTransactionResultData(std::int32_t result, const Value& data) {
    PS_onReturnTransactionResult(legacyEventOf(
        {{key::kEmvDevice3_Wrapper_EnumValue1, result}, {key::kEmvDevice3_Wrapper_DictData, data}}));
}

void EmvDevice3_MainController::onOroPad0Interrupted() { PS_onAudioInterrupted({}); }
void EmvDevice3_MainController::onOroPad0NoDeviceDetected() { PS_onAudioNoDeviceDetected({}); }
void EmvDevice3_MainController::onOroPad0DevicePlugged() { PS_onAudioPlugged({}); }
void EmvDevice3_MainController::onOroPad0DeviceUnplugged() { PS_onAudioUnplugged({}); }

void EmvDevice3_MainController::onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(bool isSuccess,
                                                                               const std::string& ksn,
                                                                               const std::string& atr,
                                                                               std::int32_t atrLength) {
    PS_onReturnPowerOnIccResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                               {key::kEmvDevice3_Wrapper_StringData1, ksn},
                                               {key::kEmvDevice3_Wrapper_StringData2, atr},
                                               {key::kEmvDevice3_Wrapper_IntValue1, atrLength}}));
}

void EmvDevice3_MainController::onOroPad0ReturnPowerOffIccResult(bool isSuccess) {
    PS_onReturnPowerOffIccResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// Uses the same codes as the OroSwipe adapters, 5 here and 6 for the padded reply, so a receiver
// need not know which reader answered.
void EmvDevice3_MainController::onOroPad0ReturnApduResultApduApduLength(bool isSuccess,
                                                                        const std::string& apdu,
                                                                        std::int32_t apduLength) {
    PS_onReturnApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                         {key::kEmvDevice3_Wrapper_StringData1, apdu},
                                         {key::kEmvDevice3_Wrapper_IntValue1, apduLength},
                                         {key::kEmvDevice3_Wrapper_EnumValue1, 5}}));
}

void EmvDevice3_MainController::onOroPad0ReturnApduResultWithPkcs7PaddingApdu(bool isSuccess,
                                                                              const std::string& apdu) {
    PS_onReturnApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess},
                                         {key::kEmvDevice3_Wrapper_StringData1, apdu},
                                         {key::kEmvDevice3_Wrapper_EnumValue1, 6}}));
}

void EmvDevice3_MainController::onOroPad0ReturnTarmuExchangeApduResult(const std::string& apdu) {
    PS_onReturnTarmuExchangeApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, apdu}}));
}

void EmvDevice3_MainController::onOroPad0ReturnTarmuBatchExchangeApduResult(const Value& results) {
    PS_onReturnTarmuBatchExchangeApduResult(legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, results}}));
}

// The session events, both success and error, take the delayed path, so the two keep a common
// timing.
void EmvDevice3_MainController::onOroPad0SessionInitialized() {
    raiseLater(&EmvDevice3_MainController::PS_onSessionInitialized, {});
}

// The error object itself becomes the slot dictionary and is not wrapped in DictData, so its keys
// have to be the ones the event's receiver reads. If the report is no object, the event is still
// raised, with empty slots.
void EmvDevice3_MainController::onOroPad0SessionError(const Value& error) {
    EmvDevice3_EventDict dict;
    if (error.is_object()) dict.values = error;
    raiseLater(&EmvDevice3_MainController::PS_onSessionError, std::move(dict));
}

// Failure is recognised by an empty encData, as for OroSwipe; the KSN has no influence on the
// flag.
void EmvDevice3_MainController::onOroPad0ReturnEncryptDataResultKsn(const std::string& encData,
                                                                    const std::string& ksn) {
    PS_onReturnEncryptDataResult(
        legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, encData},
                       {key::kEmvDevice3_Wrapper_StringData2, ksn},
                       {key::kEmvDevice3_Wrapper_BoolStatus1, !encData.empty()},
                       {key::kEmvDevice3_Wrapper_DictData, {{"encData", encData}, {"ksn", ksn}}}}));
}

// The OroPad delegate has no report for the card number alone, so this one answers both requests.
// The flag set with the outgoing command decides which of the two events is raised.
void EmvDevice3_MainController::onOroPad0ReturnEmvCardDataResult(const std::string& tlv) {
    // The flag is left as it is: the card-number request stays marked until the next card-data command.
    if (ch3_value::flag(record_->outCmdDictionary(),
                        key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber)) {
        // Takes the number out of the full card data: a TLV whose C4 value is "12345F" gives
        // "12345".
        const std::string number = legacyCardNumberOf(tlv);
        // The success flag follows the extracted number, not the TLV: card data that yields no
        // number is reported as a failure.
        PS_onReturnEmvCardNumber(legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, number},
                                                {key::kEmvDevice3_Wrapper_BoolStatus1, !number.empty()}}));
        // One reader answer raises one event; going on would also hand the full card data to an
        // app that asked for the number.
        return;
    }
    PS_onReturnEmvCardDataResult(legacyEventOf(
        {{key::kEmvDevice3_Wrapper_StringData1, tlv}, {key::kEmvDevice3_Wrapper_BoolStatus1, !tlv.empty()}}));
}

// Result code and number are passed on side by side. The number is not checked, so it is the code
// that tells whether it can be used.
void EmvDevice3_MainController::onOroPad0ReturnPhoneNumberPhoneNumber(std::int32_t result,
                                                                      const std::string& phoneNumber) {
    PS_onReturnPhoneNumber(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, result},
                                          {key::kEmvDevice3_Wrapper_StringData1, phoneNumber}}));
}

void EmvDevice3_MainController::onOroPad0ReturnReadTerminalSettingResultTagValue(
    std::int32_t status, const std::string& tagValue) {
    PS_onReturnReadTerminalSettingResult_OldProtocolTagValue(status, tagValue);
}

void EmvDevice3_MainController::onOroPad0ReturnUpdateTerminalSettingResult(std::int32_t status) {
    PS_onReturnUpdateTerminalSettingResult(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, status}}));
}

void EmvDevice3_MainController::onOroPad0ReturnEnableInputAmountResult(bool isSuccess) {
    PS_onReturnEnableInputAmountResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

void EmvDevice3_MainController::onOroPad0ReturnDisableInputAmountResult(bool isSuccess) {
    PS_onReturnDisableInputAmountResult(legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

// As with the session error, the result object replaces the whole slot dictionary, and a result
// that is no object still raises an event, though an empty one. The key exchange below works the
// same way.
void EmvDevice3_MainController::onOroPad0ReturnInjectSessionKeyResult(const Value& result) {
    EmvDevice3_EventDict dict;
    if (result.is_object()) dict.values = result;
    raiseLater(&EmvDevice3_MainController::PS_onReturnInjectSessionKeyResult, std::move(dict));
}

void EmvDevice3_MainController::onOroPad0ReturnKeyExchangeResult(const Value& result) {
    EmvDevice3_EventDict dict;
    if (result.is_object()) dict.values = result;
    raiseLater(&EmvDevice3_MainController::PS_onReturnKeyExchangeResult, std::move(dict));
}

void EmvDevice3_MainController::onOroPad0ReturnCAPKList(const Value& capkList) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnCAPKList,
               legacyEventOf({{key::kEmvDevice3_Wrapper_ArrayData1, capkList}}));
}

// The key object travels in nsObject, as on the OroSwipe side, and the dictionary is moved because
// it is not used again here.
void EmvDevice3_MainController::onOroPad0ReturnCAPKDetail(const std::any& capk) {
    EmvDevice3_EventDict dict;
    dict.nsObject = capk;
    raiseLater(&EmvDevice3_MainController::PS_onReturnCAPKDetail, std::move(dict));
}

void EmvDevice3_MainController::onOroPad0ReturnCAPKLocation(const std::string& location) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnCAPKLocation,
               legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, location}}));
}

// The outcome is a plain flag and goes out with the same delay as the key list, detail and
// location answers.
void EmvDevice3_MainController::onOroPad0ReturnUpdateCAPKResult(bool isSuccess) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnUpdateCAPKResult,
               legacyEventOf({{key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}}));
}

void EmvDevice3_MainController::onOroPad0ReturnEmvReportList(const Value& reportList) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnEmvReportList,
               legacyEventOf({{key::kEmvDevice3_Wrapper_DictData, reportList}}));
}

void EmvDevice3_MainController::onOroPad0ReturnEmvReport(const std::string& report) {
    raiseLater(&EmvDevice3_MainController::PS_onReturnEmvReport,
               legacyEventOf({{key::kEmvDevice3_Wrapper_StringData1, report}}));
}

// Raised directly, whereas the Low Energy connection below goes through raiseLater().
void EmvDevice3_MainController::onOroPad0BTv2Connected() { PS_onBTv2Connected({}); }

void EmvDevice3_MainController::onOroPad0BTv4DeviceListRefresh(const CH3_PeripheralList& foundDevices) {
    // The same event the Bluetooth component raises for a refreshed list.
    onBTControllerBTv4DeviceListRefresh(foundDevices);
}

// The form without a peripheral raises nothing. A legacy controller that calls both forms for one
// connection therefore causes one event, from the overload below.
void EmvDevice3_MainController::onOroPad0BTv4Connected() {}

void EmvDevice3_MainController::onOroPad0BTv4Connected(const std::shared_ptr<vplatform::ble::Peripheral>&) {
    // The channel layer's connected peripheral is reported, whatever the legacy controller passed.
    EmvDevice3_EventDict dict;
    // Without a channel, or with none connected, nsObject stays empty and the event is raised all
    // the same. A receiver has to allow for a connection event that names no peripheral.
    if (channel_) {
        if (auto peripheral = channel_->getConnectedPeripheral()) dict.nsObject = peripheral;
    }
    raiseLater(&EmvDevice3_MainController::PS_onBTv4Connected, std::move(dict));
}

// The last argument is the name of this adapter as text, which identifies the caller; keep it in
// step if the method is renamed.
void EmvDevice3_MainController::onOroPad0BTv4Disconnected() {
    PS_onBTv4DisconnectedIsResetCallFrom({}, true, "onOroPad0BTv4Disconnected");
}

// Scan and connection timeouts are separate events without data, so the receiver learns from the
// event which phase ran out.
void EmvDevice3_MainController::onOroPad0BTv4ScanTimeout() { PS_onBTv4ScanTimeout({}); }
void EmvDevice3_MainController::onOroPad0BTv4ConnectTimeout() { PS_onBTv4ConnectTimeout({}); }

void EmvDevice3_MainController::onOroPad0RequestEnableBluetoothInSettings() {
    PS_onRequestEnableBluetoothInSettings({});
}

void EmvDevice3_MainController::onOroPad0UsbConnected() { PS_onUsbConnected({}); }

// The old reader's print dialogue, in the events of the current protocol's: it asks for a receipt,
// reports each receipt's outcome and ends the operation.
void EmvDevice3_MainController::onOroPad0RequestPrintDataIsReprint(std::int32_t receiptNumber,
                                                                   bool isReprint) {
    // The receipt number is in IntValue1 and the reprint mark in BoolStatus1. The app needs both
    // to choose the receipt data to send.
    PS_onRequestPrintData(legacyEventOf({{key::kEmvDevice3_Wrapper_IntValue1, receiptNumber},
                                         {key::kEmvDevice3_Wrapper_BoolStatus1, isReprint}}));
}

// The printer's code is passed on untranslated in EnumValue1. It does not end the print operation;
// the separate end report does that.
void EmvDevice3_MainController::onOroPad0ReturnPrintResult(std::int32_t printResult) {
    PS_onReturnPrintResult(legacyEventOf({{key::kEmvDevice3_Wrapper_EnumValue1, printResult}}));
}

void EmvDevice3_MainController::onOroPad0PrintDataEnd() {
    // Comes before the event: the app may answer the end of printing by starting another print,
    // and clearing afterwards could then wipe the state of the new one.
    clearPrintModeDict();
    PS_onPrintDataEnd({});
}

}  // namespace draviton
