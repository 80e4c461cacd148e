/*
 * Gives the entries of the controller's dictionaries one named constant each, so that code writing
 * an entry and code reading it back cannot drift apart: a misspelt constant fails to build, while
 * a misspelt literal would just address another entry. The constants hold no state and no value
 * types; they are pointers to text, and inline gives the whole program one definition of each.
 * Compare them by content, because an equal literal elsewhere may have another address. Two keys
 * used in the same dictionary need different text, or one entry overwrites the other.
 */
#pragma once

// Dictionary keys of the current-protocol controller: the slots of a generic event dictionary, the
// controller's own keys of the outgoing command dictionary, the device information, the timer record
// and the BLE auto-configuration. The channel layer's own keys (apiCommandID, isResend, ...) are in
// kespa/channel/ch3_channel_types.h (ch3_key::).

namespace draviton::emv3_key {

// ---- Generic event dictionary --------------------------------------------------------------------
inline constexpr const char* kEmvDevice3_Wrapper_CallbackName = "kEmvDevice3_Wrapper_CallbackName";
// A slot's name tells the kind of value and its number, not what the value means. That depends on
// the event, so the code filling a slot and the code reading it must agree on it for each callback
// name.
inline constexpr const char* kEmvDevice3_Wrapper_EnumValue1 = "kEmvDevice3_Wrapper_EnumValue1";
inline constexpr const char* kEmvDevice3_Wrapper_BoolStatus1 = "kEmvDevice3_Wrapper_BoolStatus1";
inline constexpr const char* kEmvDevice3_Wrapper_IntValue1 = "kEmvDevice3_Wrapper_IntValue1";
// Slots of one kind are told apart by the final digit alone. Storing a second integer under the
// first slot's key would replace the first one.
inline constexpr const char* kEmvDevice3_Wrapper_IntValue2 = "kEmvDevice3_Wrapper_IntValue2";
inline constexpr const char* kEmvDevice3_Wrapper_StringData1 = "kEmvDevice3_Wrapper_StringData1";
inline constexpr const char* kEmvDevice3_Wrapper_StringData2 = "kEmvDevice3_Wrapper_StringData2";
inline constexpr const char* kEmvDevice3_Wrapper_StringData3 = "kEmvDevice3_Wrapper_StringData3";
inline constexpr const char* kEmvDevice3_Wrapper_DictData = "kEmvDevice3_Wrapper_DictData";
inline constexpr const char* kEmvDevice3_Wrapper_ArrayData1 = "kEmvDevice3_Wrapper_ArrayData1";
inline constexpr const char* kEmvDevice3_Wrapper_ArrayData2 = "kEmvDevice3_Wrapper_ArrayData2";
inline constexpr const char* kEmvDevice3_Wrapper_NSObject = "kEmvDevice3_Wrapper_NSObject";
inline constexpr const char* kEmvDevice3_Wrapper_NSDataData = "kEmvDevice3_Wrapper_NSDataData";
inline constexpr const char* kEmvDevice3_Wrapper_EncryptionMethod = "kEmvDevice3_Wrapper_EncryptionMethod";
inline constexpr const char* kEmvDevice3_Wrapper_FunctionName = "kEmvDevice3_Wrapper_FunctionName";

// ---- Outgoing command dictionary (beside the channel layer's keys) ---------------------------------
inline constexpr const char* apiCommandName = "apiCommandName";
// The text carries no prefix, like the channel layer's keys that stand beside it in the same
// dictionary. A new key on either side must therefore be checked against both sets of names.
inline constexpr const char* isStartNewTimer = "isStartNewTimer";
// The value stored here is text too, so the compiler does not catch a wrong one. Use the
// getDeviceInfoType_ constants below for writing and comparing.
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType =
    "kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType";
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_getDeviceInfoDOL =
    "kEmvDevice3_outCmdDictionaryKey_getDeviceInfoDOL";
// This key and the timeout key after it are separate from TimerDict_maxResendCount and
// TimerDict_maxSecondToWait; a value stored under one is not found under the other.
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_OTA_resendCount =
    "kEmvDevice3_outCmdDictionaryKey_OTA_resendCount";
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_OTA_resendTimeout =
    "kEmvDevice3_outCmdDictionaryKey_OTA_resendTimeout";
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_PreviousChannelData =
    "kEmvDevice3_outCmdDictionaryKey_PreviousChannelData";
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber =
    "kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber";
// The data of the answer being decoded, kept for the answers that are not TLV (injection steps).
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_ReceivedApiData =
    "kEmvDevice3_outCmdDictionaryKey_ReceivedApiData";
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber =
    "kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber";
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_IsAfterStartEmvWithData =
    "kEmvDevice3_outCmdDictionaryKey_IsAfterStartEmvWithData";
// The key text matches the constant's spelling letter for letter. Changing the text affects any
// place that spells the key as a literal or reads it from a stored dictionary.
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_IsAfterSwipeStartPinEnty =
    "kEmvDevice3_outCmdDictionaryKey_IsAfterSwipeStartPinEnty";
inline constexpr const char* kEmvDevice3_outCmdDictionaryKey_LastCallbackName =
    "kEmvDevice3_outCmdDictionaryKey_LastCallbackName";
// This key and the next do not contain outCmdDictionaryKey although they belong to this group, so
// a search for that prefix does not find them.
inline constexpr const char* kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001 =
    "kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001";
inline constexpr const char* kEmvDevice3_init0x51_isRequestingSessionToken =
    "kEmvDevice3_init0x51_isRequestingSessionToken";

// Values of kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType.
inline constexpr const char* getDeviceInfoType_isDeviceHere = "isDeviceHere";
// This text is also the beginning of the two values that follow. Tests must compare the whole
// string: a prefix test for "getDeviceInfo" would accept "getDeviceInfo_OTA" and
// "getDeviceInfo_BLEAutoConfig" as well.
inline constexpr const char* getDeviceInfoType_getDeviceInfo = "getDeviceInfo";
inline constexpr const char* getDeviceInfoType_getDeviceInfo_OTA = "getDeviceInfo_OTA";
// The text has a getDeviceInfo_ part that the constant's own suffix leaves out, so it cannot be
// derived from the constant's name by cutting off the prefix.
inline constexpr const char* getDeviceInfoType_BLEAutoConfig = "getDeviceInfo_BLEAutoConfig";

// ---- Device information (currDeviceInfoDictionary) ------------------------------------------------
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_deviceProductID =
    "kEmvDevice3_currDeviceInfoDictionary_deviceProductID";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted =
    "kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_FirmwareVersion =
    "kEmvDevice3_currDeviceInfoDictionary_FirmwareVersion";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize =
    "kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_CommChannelBlockSize =
    "kEmvDevice3_currDeviceInfoDictionary_CommChannelBlockSize";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_BTChipsetModel =
    "kEmvDevice3_currDeviceInfoDictionary_BTChipsetModel";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_PreviousBatteryStatus =
    "kEmvDevice3_currDeviceInfoDictionary_PreviousBatteryStatus";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_CrcErrorCounter =
    "kEmvDevice3_currDeviceInfoDictionary_CrcErrorCounter";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout =
    "kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand =
    "kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand";
// These two keys also lack their group's usual prefix. Code that selects device information
// entries by prefix would pass over them.
inline constexpr const char* kEmvDevice3_CmdNameAfterInitCmd = "kEmvDevice3_CmdNameAfterInitCmd";
inline constexpr const char* kEmvDevice3_CmdDataDictAfterInitCmd = "kEmvDevice3_CmdDataDictAfterInitCmd";

// ---- Amount scratch --------------------------------------------------------------------------------
inline constexpr const char* kEmvDevice3_AmountDataDict_PresetAmountDict =
    "kEmvDevice3_AmountDataDict_PresetAmountDict";
// Lookups by text depend on case, and these keys mix "is" and "Is" after the last underscore. Use
// the constant instead of retyping the key.
inline constexpr const char* kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice =
    "kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice";

// ---- BLE auto-configuration ------------------------------------------------------------------------
inline constexpr const char* kEmvDevice3_BLEAutoConfigDictionary_IsStarted =
    "kEmvDevice3_BLEAutoConfigDictionary_IsStarted";
// Started and running are two independent entries. Writing one leaves the other as it was, so code
// that changes the state has to consider both.
inline constexpr const char* kEmvDevice3_BLEAutoConfigDictionary_IsRunning =
    "kEmvDevice3_BLEAutoConfigDictionary_IsRunning";
inline constexpr const char* kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking =
    "kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking";
inline constexpr const char* kEmvDevice3_BLEAutoConfigDictionary_SuccessReceivedCounter =
    "kEmvDevice3_BLEAutoConfigDictionary_SuccessReceivedCounter";
inline constexpr const char* kEmvDevice3_BLEAutoConfigDictionary_ReturnDeviceInfoResultDict =
    "kEmvDevice3_BLEAutoConfigDictionary_ReturnDeviceInfoResultDict";

// ---- Timer record (timerInfoDict) ------------------------------------------------------------------
inline constexpr const char* TimerDict_TimerStartTime = "TimerDict_TimerStartTime";
inline constexpr const char* TimerDict_maxResendCount = "TimerDict_maxResendCount";
inline constexpr const char* TimerDict_maxSecondToWait = "TimerDict_maxSecondToWait";
// Unlike the other timer keys this one has no TimerDict_ prefix, so its text alone does not show
// which dictionary it belongs to.
inline constexpr const char* isSendNackAfterTimeout = "isSendNackAfterTimeout";

// ---- Blocks of a multi-block answer (allReceivedDataDict) -------------------------------------------
inline constexpr const char* currMaxReceivedIndex = "currMaxReceivedIndex";

}  // namespace draviton::emv3_key
