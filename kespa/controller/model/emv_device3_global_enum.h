#pragma once

// The flat numbering of enumerated values that travel inside the Kespa SDK (events, legacy drivers,
// the facade's conversions). Only the groups the command engine raises or reads are named here.

#include <cstdint>

namespace draviton {

enum EmvDevice3_GlobalEnum : std::int32_t {
    // Controller state.
    EmvDevice3_GlobalEnum_ControllerState_CommLinkUninitialized = 0,
    EmvDevice3_GlobalEnum_ControllerState_Idle = 1,
    EmvDevice3_GlobalEnum_ControllerState_WaitingForResponse = 2,
    EmvDevice3_GlobalEnum_ControllerState_Printing = 3,
    // What the event readers give for a slot that holds no number.
    EmvDevice3_GlobalEnum_NotANumber = 4,

    // Battery status.
    EmvDevice3_GlobalEnum_BatteryStatus_Normal = 33,
    EmvDevice3_GlobalEnum_BatteryStatus_Low = 34,
    EmvDevice3_GlobalEnum_BatteryStatus_CriticallyLow = 35,

    // Check-card result; 44, 45 and 48 are second codes the readers give for a result named before.
    EmvDevice3_GlobalEnum_CheckCardResult_NoCard = 38,
    EmvDevice3_GlobalEnum_CheckCardResult_InsertedCard = 39,
    EmvDevice3_GlobalEnum_CheckCardResult_NotIccCard = 40,
    EmvDevice3_GlobalEnum_CheckCardResult_BadSwipe = 41,
    EmvDevice3_GlobalEnum_CheckCardResult_SwipedCard = 42,
    EmvDevice3_GlobalEnum_CheckCardResult_MagHeadFail = 43,
    EmvDevice3_GlobalEnum_CheckCardResult_NoCard2 = 44,
    EmvDevice3_GlobalEnum_CheckCardResult_SwipedCard2 = 45,
    EmvDevice3_GlobalEnum_CheckCardResult_TapCardDetected = 46,
    EmvDevice3_GlobalEnum_CheckCardResult_UseIccCard = 47,
    EmvDevice3_GlobalEnum_CheckCardResult_TapCardDetected2 = 48,
    EmvDevice3_GlobalEnum_CheckCardResult_ManualPanEntry = 49,

    // Transaction result (the ones the engine sets itself).
    EmvDevice3_GlobalEnum_TransactionResult_Terminated = 83,

    // Print result.
    EmvDevice3_GlobalEnum_PrintResult_Success = 206,
    EmvDevice3_GlobalEnum_PrintResult_NoPaperOrCoverOpened = 207,
    EmvDevice3_GlobalEnum_PrintResult_WrongPrinterCommand = 208,
    EmvDevice3_GlobalEnum_PrintResult_Overheat = 209,
    EmvDevice3_GlobalEnum_PrintResult_PrinterError = 210,

    // Check-card mode.
    EmvDevice3_GlobalEnum_CheckCardMode_Swipe = 224,
    EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert = 225,
    EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrTap = 226,
    EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsertOrTap = 227,
    EmvDevice3_GlobalEnum_CheckCardMode_Insert = 228,
    EmvDevice3_GlobalEnum_CheckCardMode_InsertOrTap = 229,
    EmvDevice3_GlobalEnum_CheckCardMode_Tap = 230,
    EmvDevice3_GlobalEnum_CheckCardMode_ManualPanEntry = 231,
    EmvDevice3_GlobalEnum_CheckCardMode_QRCode = 232,

    // PIN entry source.
    EmvDevice3_GlobalEnum_PinEntrySource_Phone = 243,
    EmvDevice3_GlobalEnum_PinEntrySource_Keypad = 244,

    // Session error.
    EmvDevice3_GlobalEnum_SessionError_FirmwareNotSupported = 245,
    EmvDevice3_GlobalEnum_SessionError_SessionNotInitialized = 246,
    EmvDevice3_GlobalEnum_SessionError_InvalidVendorToken = 247,
    EmvDevice3_GlobalEnum_SessionError_InvalidSession = 248,

    // Terminal-setting status.
    EmvDevice3_GlobalEnum_TerminalSettingStatus_Success = 211,
    EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidTlvFormat = 212,
    EmvDevice3_GlobalEnum_TerminalSettingStatus_TagNotFound = 213,
    EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidLength = 214,
    EmvDevice3_GlobalEnum_TerminalSettingStatus_BootLoaderNotSupported = 215,
    EmvDevice3_GlobalEnum_TerminalSettingStatus_TagNotAllowedToAccess = 216,
    EmvDevice3_GlobalEnum_TerminalSettingStatus_TagNotWrittenCorrectly = 217,
    EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidValue = 218,

    // Error type.
    EmvDevice3_GlobalEnum_ErrorType_InvalidInput = 50,
    EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange = 52,
    EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat = 53,
    EmvDevice3_GlobalEnum_ErrorType_UnknownStatus = 56,
    EmvDevice3_GlobalEnum_ErrorType_IllegalStateException = 57,
    EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized = 58,
    EmvDevice3_GlobalEnum_ErrorType_CommError = 59,
    EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable = 60,
    EmvDevice3_GlobalEnum_ErrorType_Unknown = 61,
    EmvDevice3_GlobalEnum_ErrorType_DeviceBusy = 63,
    EmvDevice3_GlobalEnum_ErrorType_HardwareNotSupported = 64,
    EmvDevice3_GlobalEnum_ErrorType_PCIError = 65,
    EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart = 67,
    EmvDevice3_GlobalEnum_ErrorType_BTv2FailToStart = 68,
    EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart = 69,
    EmvDevice3_GlobalEnum_ErrorType_BTFailToStart = 70,
    EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInAudioMode = 71,
    EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv2Mode = 72,
    EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv4Mode = 73,
    EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInCurrentConnectionMode = 74,
    EmvDevice3_GlobalEnum_ErrorType_BTv4NotSupported = 75,
    EmvDevice3_GlobalEnum_ErrorType_BTAlreadyConnected = 76,
    EmvDevice3_GlobalEnum_ErrorType_BTv4AlreadyConnected = 77,
    EmvDevice3_GlobalEnum_ErrorType_AudioBackgroundTimeout = 78,
    // A legacy driver's command while the channel has released its audio.
    EmvDevice3_GlobalEnum_ErrorType_AudioNotYetStarted = 79,
    EmvDevice3_GlobalEnum_ErrorType_AudioRecordingPermissionDenied = 80,
    EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart_OtherAudioIsPlaying = 81,
};

// The controller state (one value for the whole reader link).
enum EmvDevice3_MainControllerState : std::int32_t {
    EmvDevice3_MainControllerState_CommLinkUninitialized = 0,
    EmvDevice3_MainControllerState_Idle = 1,
    EmvDevice3_MainControllerState_WaitingForResponse = 2,
    EmvDevice3_MainControllerState_Printing = 3,
};

// The link in use.
enum EmvDevice3_CommMode : std::int32_t {
    EmvDevice3_CommMode_Unknown = 0,
    EmvDevice3_CommMode_Audio = 1,
    EmvDevice3_CommMode_BTv2 = 2,
    EmvDevice3_CommMode_BTv4 = 3,
    EmvDevice3_CommMode_Usb = 4,
};

// Protocol core: which protocol drives the connected reader.
enum EmvDevice3_ApiCoreFormat : std::int32_t {
    EmvDevice3_ApiCoreFormat_OroSwipe0 = 1,
    EmvDevice3_ApiCoreFormat_OroPad0 = 3,
    EmvDevice3_ApiCoreFormat_EmvDevice = 10,
};

}  // namespace draviton
