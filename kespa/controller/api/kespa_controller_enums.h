/*
 * Fixes the numbers an application and the controller facade exchange, whether they travel as
 * typed values or as plain integers inside a Value. The enumerations are unscoped with a fixed
 * 64-bit base, so enumerators turn into integers without a cast and share one namespace, which is
 * why each name repeats its type. Numbers overlap between enumerations and mean something only
 * with the key or parameter they arrive in: 2 is a tap as a check-card mode and a cashback as a
 * transaction type. The facade repeats some of them as bare literals, such as 28 for the dollar
 * sign, so renumbering here has to be matched there.
 */
#pragma once

// The public enumerations of KespaController: small per-enumeration numbers starting at 0, every value
// named. Inside the SDK every value travels in the flat global numbering (emv_device3_global_enum.h);
// KespaEnumConversion converts at the boundary.

#include <cstdint>

namespace draviton {

// Zero is the state without a link, so a zero-initialised state does not pass for an idle, usable
// controller.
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

// Zero is a real error here, so it cannot double as "no error". Values 1 to 5 refine InvalidInput,
// and a handler that tests only for 0 misses them. The facade raises the global counterparts: a
// prompt without an option gives the plain InvalidInput, while option 3 gives
// InputValueOutOfRange.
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

// Both values are warnings. There is no number for a sufficient charge, so a zeroed variable reads
// as Low and not as healthy.
enum KespaBatteryStatus : std::uint64_t { KespaBatteryStatus_Low = 0, KespaBatteryStatus_CriticallyLow = 1 };

// These are plain numbers, not bit flags: combining Swipe and Insert with a bitwise or gives 0 | 1
// = 1, which is Insert alone. Each combination has its own number, here 3 for SwipeOrInsert.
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

// Good and bad outcomes are interleaved: SwipedCard is 4, between BadSwipe at 3 and MagHeadFail at
// 5. Compare with single values, since no threshold separates a read card from a failure.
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

// Identifies a message without carrying its wording. The numbers run from 0 to 33 without a gap,
// so a table of texts indexed by them needs 34 entries in exactly this order.
enum KespaDisplayText : std::uint64_t {
    KespaDisplayText_APPROVED = 0,
    KespaDisplayText_CALL_YOUR_BANK = 1,
    KespaDisplayText_DECLINED = 2,
    KespaDisplayText_ENTER_AMOUNT = 3,
    KespaDisplayText_ENTER_PIN = 4,
    KespaDisplayText_INCORRECT_PIN = 5,
    KespaDisplayText_INSERT_CARD = 6,
    KespaDisplayText_NOT_ACCEPTED = 7,
    KespaDisplayText_PIN_OK = 8,
    KespaDisplayText_PLEASE_WAIT = 9,
    KespaDisplayText_REMOVE_CARD = 10,
    KespaDisplayText_USE_MAG_STRIPE = 11,
    KespaDisplayText_TRY_AGAIN = 12,
    KespaDisplayText_REFER_TO_YOUR_PAYMENT_DEVICE = 13,
    KespaDisplayText_TRANSACTION_TERMINATED = 14,
    KespaDisplayText_PROCESSING = 15,
    KespaDisplayText_LAST_PIN_TRY = 16,
    KespaDisplayText_SELECT_ACCOUNT = 17,
    KespaDisplayText_PRESENT_CARD = 18,
    KespaDisplayText_APPROVED_PLEASE_SIGN = 19,
    KespaDisplayText_PRESENT_CARD_AGAIN = 20,
    KespaDisplayText_AUTHORISING = 21,
    KespaDisplayText_INSERT_SWIPE_OR_TRY_ANOTHER_CARD = 22,
    KespaDisplayText_INSERT_OR_SWIPE_CARD = 23,
    KespaDisplayText_MULTIPLE_CARDS_DETECTED = 24,
    KespaDisplayText_TIMEOUT = 25,
    KespaDisplayText_APPLICATION_EXPIRED = 26,
    KespaDisplayText_FINAL_CONFIRM = 27,
    KespaDisplayText_SHOW_THANK_YOU = 28,
    KespaDisplayText_PIN_TRY_LIMIT_EXCEEDED = 29,
    KespaDisplayText_NOT_ICC_CARD = 30,
    KespaDisplayText_CARD_INSERTED = 31,
    KespaDisplayText_CARD_REMOVED = 32,
    KespaDisplayText_NO_EMV_APPS = 33,
};

// Zero means approved, so a zero-initialised result reads as an approval; set a result explicitly
// before anything tests it. Cancel and timeout appear both combined, as 3, and apart, as 17 and
// 18, so code that looks for either has to handle the combined value too.
enum KespaTransactionResult : std::uint64_t {
    KespaTransactionResult_Approved = 0,
    KespaTransactionResult_Terminated = 1,
    KespaTransactionResult_Declined = 2,
    KespaTransactionResult_CanceledOrTimeout = 3,
    KespaTransactionResult_CapkFail = 4,
    KespaTransactionResult_NotIcc = 5,
    KespaTransactionResult_CardBlocked = 6,
    KespaTransactionResult_DeviceError = 7,
    KespaTransactionResult_SelectApplicationFail = 8,
    KespaTransactionResult_CardNotSupported = 9,
    KespaTransactionResult_MissingMandatoryData = 10,
    KespaTransactionResult_NoEmvApps = 11,
    KespaTransactionResult_InvalidIccData = 12,
    KespaTransactionResult_ConditionsOfUseNotSatisfied = 13,
    KespaTransactionResult_ApplicationBlocked = 14,
    KespaTransactionResult_IccCardRemoved = 15,
    KespaTransactionResult_CardSchemeNotMatched = 16,
    KespaTransactionResult_Canceled = 17,
    KespaTransactionResult_Timeout = 18,
};

// KespaController's amount methods take these numbers under the key "transactionType" and convert
// them before the controller sees them. Goods is 0, so a missing key must be told apart from a
// zero value, which the facade does by refusing input without the key.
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

// Progress and outcome share this one list: going by their names, 0 and 1 report a wait that is
// still running, and a handler should not treat them as the end of detection.
enum KespaNfcDetectCardResult : std::uint64_t {
    KespaNfcDetectCardResult_WaitingForCard = 0,
    KespaNfcDetectCardResult_WaitingCardRemoval = 1,
    KespaNfcDetectCardResult_CardDetected = 2,
    KespaNfcDetectCardResult_CardRemoved = 3,
    KespaNfcDetectCardResult_Timeout = 4,
    KespaNfcDetectCardResult_CardNotSupported = 5,
    KespaNfcDetectCardResult_MultipleCardDetected = 6,
};

// One number covers both missing paper and an open cover, so a message built from 1 has to mention
// both causes.
enum KespaPrintResult : std::uint64_t {
    KespaPrintResult_Success = 0,
    KespaPrintResult_NoPaperOrCoverOpened = 1,
    KespaPrintResult_WrongPrinterCommand = 2,
    KespaPrintResult_Overheat = 3,
    KespaPrintResult_PrinterError = 4,
};

enum KespaTerminalSettingStatus : std::uint64_t {
    KespaTerminalSettingStatus_Success = 0,
    KespaTerminalSettingStatus_InvalidTlvFormat = 1,
    KespaTerminalSettingStatus_TagNotFound = 2,
    KespaTerminalSettingStatus_InvalidLength = 3,
    KespaTerminalSettingStatus_BootLoaderNotSupported = 4,
    KespaTerminalSettingStatus_TagNotAllowedToAccess = 5,
    KespaTerminalSettingStatus_TagNotWrittenCorrectly = 6,
    KespaTerminalSettingStatus_InvalidValue = 7,
};

enum KespaAccountSelectionResult : std::uint64_t {
    KespaAccountSelectionResult_Success = 0,
    KespaAccountSelectionResult_Canceled = 1,
    KespaAccountSelectionResult_Timeout = 2,
    KespaAccountSelectionResult_InvalidSelection = 3,
};

enum KespaVASResult : std::uint64_t {
    KespaVASResult_Success = 0,
    KespaVASResult_VASDataNotFound = 1,
    KespaVASResult_VASDataNotActivated = 2,
    KespaVASResult_UserInterventionRequired = 3,
    KespaVASResult_IncorrectData = 4,
    KespaVASResult_UnsupportedAppVersion = 5,
    KespaVASResult_NonVASCardDetected = 6,
};

// A cancel at the reader's button (1) and a cancel by command (2) have separate numbers, so an
// application can tell the cardholder's refusal from its own cancelDisplayPrompt call.
enum KespaDisplayPromptResult : std::uint64_t {
    KespaDisplayPromptResult_ConfirmButtonPressed = 0,
    KespaDisplayPromptResult_CancelButtonPressed = 1,
    KespaDisplayPromptResult_CancelledByCommand = 2,
    KespaDisplayPromptResult_ButtonConfirmationTimeout = 3,
    KespaDisplayPromptResult_DisplayEnd = 4,
};

// The reader's two ways of running the EMV dialogue; the reader layer starts with Normal.
enum KespaEmvOption : std::uint64_t {
    // startEmv compares its argument only with 1, so 0 and unlisted numbers such as 7 all run as
    // Normal.
    KespaEmvOption_Normal = 0,
    KespaEmvOption_Full = 1,
};

// The order matters because the facade converts by addition: it adds 9, so CashbackOnly goes from
// 2 to 11 and AmountAndTips from 4 to 13. A new value needs both a matching global neighbour and a
// wider range check in enableInputAmount_Internal. A missing key counts as AmountOnly.
enum KespaAmountInputType : std::uint64_t {
    KespaAmountInputType_AmountOnly = 0,
    KespaAmountInputType_AmountAndCashback = 1,
    KespaAmountInputType_CashbackOnly = 2,
    KespaAmountInputType_TipsOnly = 3,
    KespaAmountInputType_AmountAndTips = 4,
};

// The glyphs a reader shows beside an amount: the letters A to Z, a blank, and the symbols its glyph
// table draws (27, 32 and 33 draw signs without a common name; 35 and 38 draw the same yen sign).
enum KespaCurrencyCharacter : std::uint64_t {
    // The letters run without a gap, so a capital letter's number is its distance from A. The text
    // USD becomes the array 20, 18, 3.
    KespaCurrencyCharacter_A = 0,
    KespaCurrencyCharacter_B = 1,
    KespaCurrencyCharacter_C = 2,
    KespaCurrencyCharacter_D = 3,
    KespaCurrencyCharacter_E = 4,
    KespaCurrencyCharacter_F = 5,
    KespaCurrencyCharacter_G = 6,
    KespaCurrencyCharacter_H = 7,
    KespaCurrencyCharacter_I = 8,
    KespaCurrencyCharacter_J = 9,
    KespaCurrencyCharacter_K = 10,
    KespaCurrencyCharacter_L = 11,
    KespaCurrencyCharacter_M = 12,
    KespaCurrencyCharacter_N = 13,
    KespaCurrencyCharacter_O = 14,
    KespaCurrencyCharacter_P = 15,
    KespaCurrencyCharacter_Q = 16,
    KespaCurrencyCharacter_R = 17,
    KespaCurrencyCharacter_S = 18,
    KespaCurrencyCharacter_T = 19,
    KespaCurrencyCharacter_U = 20,
    KespaCurrencyCharacter_V = 21,
    KespaCurrencyCharacter_W = 22,
    KespaCurrencyCharacter_X = 23,
    KespaCurrencyCharacter_Y = 24,
    KespaCurrencyCharacter_Z = 25,
    KespaCurrencyCharacter_Blank = 26,
    KespaCurrencyCharacter_Symbol27 = 27,
    // The facade falls back to this sign when setAmount gets no currency characters. Its global
    // number is 186, and the two must not be mixed within one array.
    KespaCurrencyCharacter_Dollar = 28,
    KespaCurrencyCharacter_Euro = 29,
    KespaCurrencyCharacter_Rupee = 30,
    KespaCurrencyCharacter_Pound = 31,
    KespaCurrencyCharacter_Symbol32 = 32,
    KespaCurrencyCharacter_Symbol33 = 33,
    KespaCurrencyCharacter_Won = 34,
    KespaCurrencyCharacter_Yen = 35,
    KespaCurrencyCharacter_SlashAndFullStop = 36,
    KespaCurrencyCharacter_FullStop = 37,
    KespaCurrencyCharacter_YenAlternate = 38,
    KespaCurrencyCharacter_Shekel = 39,
};

// Named by number: each selects one terminal-capabilities value (9F33) the reader is started with.
enum KespaTerminalCapabilities : std::uint64_t {
    // The enumerator is a selector and not the content of the tag, so it must not be written into
    // TLV data as if it were the capabilities themselves.
    KespaTerminalCapabilities_Value0 = 0,
    KespaTerminalCapabilities_Value1 = 1,
    KespaTerminalCapabilities_Value2 = 2,
    KespaTerminalCapabilities_Value3 = 3,
};

// Named by number; only 0 is accepted outside the NFC operation mode that allows every terminal mode.
enum KespaVASTerminalMode : std::uint64_t {
    KespaVASTerminalMode_Value0 = 0,
    KespaVASTerminalMode_Value1 = 1,
    KespaVASTerminalMode_Value2 = 2,
    KespaVASTerminalMode_Value3 = 3,
};

// Named by number: 0 shows a prompt, 1 waits for the cardholder's button, 2 shows it for a second.
enum KespaDisplayPromptOption : std::uint64_t {
    // displayPrompt adds 270 to these, so Value1 travels as 271. It refuses anything above 2,
    // which means a further option also needs a higher limit there.
    KespaDisplayPromptOption_Value0 = 0,
    KespaDisplayPromptOption_Value1 = 1,
    KespaDisplayPromptOption_Value2 = 2,
};

// Where the PIN is entered: on the phone (a reader without keypad) or on the reader's keypad.
enum KespaPinEntrySource : std::uint64_t {
    KespaPinEntrySource_Phone = 0,
    KespaPinEntrySource_Keypad = 1,
};

// Named by number: the reader's PIN-entry outcomes; 1 also answers a cancelled entry.
enum KespaPinEntryResult : std::uint64_t {
    KespaPinEntryResult_Value0 = 0,
    KespaPinEntryResult_Value1 = 1,
    KespaPinEntryResult_Value2 = 2,
    KespaPinEntryResult_Value3 = 3,
    KespaPinEntryResult_Value4 = 4,
    KespaPinEntryResult_Value5 = 5,
};

// Named by number: the reader's phone-number outcomes; 3 also answers a cancel or a missing result.
enum KespaPhoneEntryResult : std::uint64_t {
    // Because 3 stands for several endings, it alone cannot tell an application whether the entry
    // was cancelled or the result was missing.
    KespaPhoneEntryResult_Value0 = 0,
    KespaPhoneEntryResult_Value1 = 1,
    KespaPhoneEntryResult_Value2 = 2,
    KespaPhoneEntryResult_Value3 = 3,
    KespaPhoneEntryResult_Value4 = 4,
};

// Numbered apart from KespaErrorType: 0 is FirmwareNotSupported here and InvalidInput there. A
// handler shared by both has to know which enumeration a number came from.
enum KespaSessionErrorType : std::uint64_t {
    KespaSessionErrorType_FirmwareNotSupported = 0,
    KespaSessionErrorType_SessionNotInitialized = 1,
    KespaSessionErrorType_InvalidVendorToken = 2,
    KespaSessionErrorType_InvalidSession = 3,
};

}  // namespace draviton
