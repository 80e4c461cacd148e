#pragma once

// The public enumerations of KespaController: small per-enumeration numbers starting at 0. Inside the
// SDK every value travels in the flat global numbering (emv_device3_global_enum.h); KespaEnumConversion
// converts at the boundary.

#include <cstdint>

namespace draviton {

enum KespaControllerState : std::uint64_t {
    KespaControllerState_CommLinkUninitialized = 0,
    KespaControllerState_Idle = 1,
    KespaControllerState_WaitingForResponse = 2,
};

enum KespaConnectionMode : std::uint64_t {
    KespaConnectionMode_None = 0,
    KespaConnectionMode_Audio = 1,
    KespaConnectionMode_Bluetooth = 2,
    KespaConnectionMode_USB = 3,
};

enum KespaErrorType : std::uint64_t {
    KespaErrorType_InvalidInput = 0,
    KespaErrorType_InvalidInput_NotNumeric = 1,
    KespaErrorType_InvalidInput_InputValueOutOfRange = 2,
    KespaErrorType_InvalidInput_InvalidDataFormat = 3,
    KespaErrorType_InvalidInput_NotAcceptAmountForThisTransactionType = 4,
    KespaErrorType_InvalidInput_NotAcceptCashbackForThisTransactionType = 5,
    KespaErrorType_Unknown = 6,
    KespaErrorType_IllegalStateException = 7,
    KespaErrorType_CommError = 8,
    KespaErrorType_CommandNotAvailable = 9,
    KespaErrorType_DeviceBusy = 10,
    KespaErrorType_CommLinkUninitialized = 11,
    KespaErrorType_InvalidFunctionInCurrentConnectionMode = 12,
    KespaErrorType_AudioFailToStart = 13,
    KespaErrorType_AudioFailToStart_OtherAudioIsPlaying = 14,
    KespaErrorType_AudioRecordingPermissionDenied = 15,
    KespaErrorType_AudioBackgroundTimeout = 16,
    KespaErrorType_BTv4NotSupported = 17,
    KespaErrorType_BTFailToStart = 18,
    KespaErrorType_BTAlreadyConnected = 19,
    KespaErrorType_HardwareNotSupported = 20,
    KespaErrorType_PCIError = 21,
};

enum KespaBatteryStatus : std::uint64_t { KespaBatteryStatus_Low = 0, KespaBatteryStatus_CriticallyLow = 1 };

enum KespaCheckCardMode : std::uint64_t {
    KespaCheckCardMode_CheckCardMode_Swipe = 0,
    KespaCheckCardMode_CheckCardMode_Insert = 1,
    KespaCheckCardMode_CheckCardMode_Tap = 2,
    KespaCheckCardMode_CheckCardMode_SwipeOrInsert = 3,
    KespaCheckCardMode_CheckCardMode_SwipeOrTap = 4,
    KespaCheckCardMode_CheckCardMode_SwipeOrInsertOrTap = 5,
    KespaCheckCardMode_CheckCardMode_InsertOrTap = 6,
    KespaCheckCardMode_CheckCardMode_ManualPanEntry = 7,
    KespaCheckCardMode_CheckCardMode_QRCode = 8,
};

enum KespaCheckCardResult : std::uint64_t {
    KespaCheckCardResult_NoCard = 0,
    KespaCheckCardResult_InsertedCard = 1,
    KespaCheckCardResult_NotIccCard = 2,
    KespaCheckCardResult_BadSwipe = 3,
    KespaCheckCardResult_SwipedCard = 4,
    KespaCheckCardResult_MagHeadFail = 5,
    KespaCheckCardResult_UseIccCard = 6,
    KespaCheckCardResult_TapCardDetected = 7,
    KespaCheckCardResult_ManualPanEntry = 8,
};

// Display texts, transaction results and the remaining enumerations are numbered as their name
// tables in KespaEnumConversion; the members the application compares most are named here.
enum KespaDisplayText : std::uint64_t { KespaDisplayText_APPROVED = 0, KespaDisplayText_PROCESSING = 15 };

enum KespaTransactionResult : std::uint64_t {
    KespaTransactionResult_Approved = 0,
    KespaTransactionResult_Terminated = 1,
    KespaTransactionResult_Declined = 2,
    KespaTransactionResult_CanceledOrTimeout = 3,
};

enum KespaTransactionType : std::uint64_t {
    KespaTransactionType_Goods = 0,
    KespaTransactionType_Services = 1,
    KespaTransactionType_Cashback = 2,
    KespaTransactionType_Inquiry = 3,
    KespaTransactionType_Transfer = 4,
    KespaTransactionType_Payment = 5,
    KespaTransactionType_Refund = 6,
    KespaTransactionType_Void = 7,
    KespaTransactionType_Reversal = 8,
};

}  // namespace draviton
