#pragma once

// The Tillora library's error domain and the codes it reports in it, by name: every error the library
// makes itself is tilloraError(code) with one of these (the store's, the gateway's and the PIN pads'
// own answers keep their numbers and pass through).

#include <string_view>

#include "platform/core/error.h"

namespace vendamo {

// The library's error domain; its errors carry a bare numeric code.
inline constexpr std::string_view ErrorDomain = "Tillora";

// The engine's refusals: terminal-management state, library state, configuration and PIN pad.
inline constexpr long kErrorApplicationUpdateRequired = 1001;
inline constexpr long kErrorTerminalDisabled = 1005;
inline constexpr long kErrorNoCompletedTransaction = 1007;
inline constexpr long kErrorLibraryBusy = 1008;
inline constexpr long kErrorPinPadAlreadyConnected = 1009;
inline constexpr long kErrorPinPadNotConnected = 1010;
inline constexpr long kErrorTerminalNotConfigured = 1011;  // terminal id, transaction key or PIN-pad name
inline constexpr long kErrorTmsUpdateCritical = 1012;
inline constexpr long kErrorStandaloneRefundsNotSupported = 1013;
inline constexpr long kErrorLinkedRefundsNotSupported = 1014;
inline constexpr long kErrorCashNotSupported = 1015;
inline constexpr long kErrorChequeNotSupported = 1016;
inline constexpr long kErrorGratuityBothNotAllowed = 1018;
inline constexpr long kErrorNoCurrencySelected = 1020;
inline constexpr long kErrorCurrencyNotOffered = 1021;
inline constexpr long kErrorGratuityEndOfDayNotAllowed = 1022;
inline constexpr long kErrorGratuityOnDeviceNotAllowed = 1023;
inline constexpr long kErrorPinPadCheckPending = 1024;
inline constexpr long kErrorP2peNoEncryptionKey = 1025;  // the PIN pad holds no data-encryption key
inline constexpr long kErrorP2peDeviceNotApproved = 1026;
inline constexpr long kErrorPinPadModelUnsupported = 4003;
inline constexpr long kErrorReferenceMissing = 5014;
inline constexpr long kErrorWrongOperatorPin = 5106;

// The PIN-pad link.
inline constexpr long kErrorPinPadNotFound = 4006;        // no connected accessory offers the stored PIN pad
inline constexpr long kErrorPinPadSessionRefused = 4007;  // the platform refused the session

// The transaction codes; a request that fails with one of them counts as declined.
inline constexpr long kTransactionErrorFirst = 5001;
inline constexpr long kTransactionErrorLast = 5998;

// A PIN pad's transaction: what the drivers add to the transaction's errors.
inline constexpr long kErrorTrack2Unreadable = 5011;        // the swipe's track 2 cannot be extracted
inline constexpr long kErrorExpiryDateMissing = 5021;       // no expiry date found on the card
inline constexpr long kErrorPinPadBusy = 5055;              // a transaction asked of a driver not idle
inline constexpr long kErrorNoAckToInitialisation = 5056;   // PosMate: the Level2 initialisation
inline constexpr long kErrorNoAckToStartProcess = 5057;     // PosMate: the start-process message
inline constexpr long kErrorNoAckToMessage = 5058;          // PosMate: any later message
inline constexpr long kErrorPinPadLinkLost = 5059;          // the link went during a transaction
inline constexpr long kErrorNoTerminalCapabilities = 5062;  // none configured for the card's application
inline constexpr long kErrorPinPadGeneralFailure = 5065;
inline constexpr long kErrorCancelledOnPinPad =
    5080;  // cancelled at the PIN pad, or credit/debit entry failed
inline constexpr long kErrorReferralNotificationDeclined = 5085;
inline constexpr long kErrorNotificationDeclined = 5086;  // offline notification or refund authorisation
// Status words of the Orvik transaction commands.
inline constexpr long kErrorInvalidCommandApdu = 5090;
inline constexpr long kErrorTerminalNotReady = 5091;
inline constexpr long kErrorNoSmartCard = 5092;
inline constexpr long kErrorInvalidCardNoFallback = 5093;
inline constexpr long kErrorCommandNotAllowed = 5094;
inline constexpr long kErrorCardDataMissing = 5095;
inline constexpr long kErrorMissingFile = 5096;
inline constexpr long kErrorInvalidPublicKey = 5097;
inline constexpr long kErrorInvalidApplication = 5104;
inline constexpr long kErrorCommandStatus9F42 = 5108;  // status word 9F 42 (the device's own meaning)
inline constexpr long kErrorCommandStatus9FCF = 5109;  // status word 9F CF (the device's own meaning)
inline constexpr long kErrorNoCardInterface =
    5110;  // no card interface (chip, stripe or contactless) available
inline constexpr long kErrorSwipeNotAllowed =
    5111;  // a swiped card without a chip while the stripe is disabled
inline constexpr long kErrorChipCardSwipeNotAllowed =
    5112;  // a chip card swiped while chip and stripe choice are off
inline constexpr long kErrorFallbackNotAllowed = 5113;  // the chip cannot be read and the stripe is disabled
inline constexpr long kErrorNoCardEntryEnabled = 5114;  // neither chip nor magnetic stripe enabled
inline constexpr long kErrorChipDisabled = 5115;
// No PIN from an Orvik online PIN entry, by the three-byte answer's first byte (0x09, 0x0A, 0x0B).
inline constexpr long kErrorOnlinePinTimedOut = 5116;
inline constexpr long kErrorOnlinePinBypassed = 5117;
inline constexpr long kErrorOnlinePinFailed = 5118;
inline constexpr long kErrorDebitPinEntryUnavailable =
    5119;  // only debit and the PIN pad not ready for PIN entry
inline constexpr long kErrorTransactionTerminated = 5120;  // the merchant terminated

// Key injection on the PIN pad.
inline constexpr long kErrorP2peFailedToReadRkiFiles = 10001;
inline constexpr long kErrorP2peFailedToGetHsmFiles = 10002;
// The pad's P2PE status, initialise and import steps: a general code each, then one code for each of the
// pad's own reasons in order (status bytes 0x81-0x85, initialise 0xE0-0xE5, import 0xE0-0xE6).
inline constexpr long kErrorP2peStatus = 10003;
inline constexpr long kErrorP2peStatusRootCertificate = 10004;  // first of 10004-10008
inline constexpr long kErrorP2peInitialise = 10009;
inline constexpr long kErrorP2peInitialiseFileOrCertificateMissing = 10010;  // first of 10010-10015
inline constexpr long kErrorP2peImport = 10016;
inline constexpr long kErrorP2peImportHsmFileMissing = 10017;  // first of 10017-10023
inline constexpr long kErrorP2peImportInternalError = 10023;

// A PIN pad's start-up.
inline constexpr long kErrorStartupSoftwareIncompatible =
    11001;                                            // no environment known, or no update possible
inline constexpr long kErrorStartupLinkLost = 11002;  // the link went (or the pad rebooted) in start-up
inline constexpr long kErrorStartupFailed = 11003;    // a start-up step failed
inline constexpr long kErrorStartupEnvironmentMismatch =
    11004;  // the pad's live or test mode is not the library's
inline constexpr long kErrorStartupNoDeviceInformation = 11005;
inline constexpr long kErrorStartupKeysNotReady = 11006;
inline constexpr long kErrorStartupP2peValidationFailed = 11007;

// BluePad 50 device errors (16001 and up are the pad's own, by its error byte).
inline constexpr long kBluepad50ErrorUnmapped = 16000;
inline constexpr long kBluepad50ErrorTimeOut = 16009;
inline constexpr long kBluepad50ErrorActionCancelled = 16018;
inline constexpr long kBluepad50ErrorContactlessInterruptedByInsertion = 16994;
inline constexpr long kBluepad50ErrorContactlessInterruptedBySwipe = 16995;
inline constexpr long kBluepad50ErrorContactlessTryAnotherCard = 16996;
inline constexpr long kBluepad50ErrorContactlessTryAnotherInterface = 16997;
inline constexpr long kBluepad50ErrorContactlessTryAgain = 16998;
inline constexpr long kBluepad50ErrorChipFallbackToSwipe = 16999;

// PIN-pad operations.
inline constexpr long kErrorPinPadOperationBusy =
    19000;  // the driver is not idle, or the operation is not allowed now
inline constexpr long kErrorPinPadOperationNotSupported = 19001;
// A card-details read asked of a PIN-pad family that has none.
inline constexpr long kErrorCardDetailsNotSupported = kErrorPinPadOperationNotSupported;
inline constexpr long kErrorDisplayTextTooLong = 19002;  // more than 4 lines or 84 characters
inline constexpr long kErrorDisplayTextMissing = 19003;
inline constexpr long kErrorCardDetailsBusy = 19004;  // a card-details read asked of a driver not idle

// Terminal-management transport failures.
inline constexpr long kTmsErrorHostUnreachable = 3001;
inline constexpr long kTmsErrorTransport = 3003;
inline constexpr long kTmsErrorHttpStatus = 3005;
inline constexpr long kTmsErrorMalformedUrl = 3016;

// Library codes the gateway answers carry besides the mapped gateway errors.
inline constexpr long kErrorUnmappedGatewayError = 5001;  // also a PIN pad's unknown termination reason
inline constexpr long kErrorCommunication = 5002;
inline constexpr long kErrorRequestNotMade = 5003;
inline constexpr long kErrorResponseUnreadable = 5004;
inline constexpr long kErrorNoResponse = 5005;
inline constexpr long kErrorAlreadyConfirmed = 5029;
inline constexpr long kErrorAlreadyVoided = 5046;
// A linked refund whose refunded transaction was not approved, or is neither approved nor voided.
inline constexpr long kErrorRefundedTransactionNotApproved = 5051;
inline constexpr long kErrorRefundedTransactionState = 5052;
inline constexpr long kErrorServiceCodeRefused = 5087;
inline constexpr long kErrorTestNotApproved = 5098;

// Amount checks.
inline constexpr long kErrorAmountInvalid = 5006;
inline constexpr long kErrorAmountMissing = 5007;
inline constexpr long kErrorAmountAboveMaximum = 5008;
inline constexpr long kErrorAmountBelowMinimum = 5009;

// Card-date checks (Utils::cardInDateStartDateError).
inline constexpr long kErrorCardExpired = 5019;
inline constexpr long kErrorExpiryDateUnreadable = 5020;
inline constexpr long kErrorCardNotYetValid = 5035;
inline constexpr long kErrorStartDateUnreadable = 5036;

// Refused service values of the terminal-management scheduling state.
inline constexpr long kTmsErrorMaximumDays = 6059;
inline constexpr long kTmsErrorApplicationState = 6060;
inline constexpr long kTmsErrorMinimumMinutes = 6061;
inline constexpr long kTmsErrorTerminalState = 6062;

// The store.
inline constexpr long kErrorCreateTable = 9001;
inline constexpr long kErrorOpenDatabase = 9002;
inline constexpr long kErrorStorageRead = 9003;
inline constexpr long kErrorStorageWrite = 9004;
inline constexpr long kErrorUpgrade = 9006;
inline constexpr long kErrorExport = 9007;

// Codes the store's schema upgrade looks for in the error lists of stored requests.
// A stored public transaction whose storage period ended before it could be sent (the scheduler marks it
// failed with this code); the upgrade puts such a record back to pending when it was failed too early.
inline constexpr long kErrorStoragePeriodOver = 5107;

// An error of the library's domain with no user information.
inline vplatform::Error tilloraError(long code) { return vplatform::Error(std::string(ErrorDomain), code); }

}  // namespace vendamo
