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
// A PIN-pad check heard nothing it could read from the peer (another device or service under the pad's
// name, or a silent one), or did not end within its time; the description names the peer's address.
inline constexpr long kErrorPinPadNoAnswer = 4008;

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
// Start-up found the store locked by another process (or thread) for longer than the store waits: the
// file is sound and unchanged, and a later start opens it.
inline constexpr long kErrorStoreBusy = 9008;
inline constexpr std::string_view kErrorStoreBusyDescription =
    "The store is busy: another process holds it locked. Nothing was changed; start again.";

// Codes the store's schema upgrade looks for in the error lists of stored requests.
// A stored public transaction whose storage period ended before it could be sent (the scheduler marks it
// failed with this code); the upgrade puts such a record back to pending when it was failed too early.
inline constexpr long kErrorStoragePeriodOver = 5107;

// A setting's value refused by its validating setter, one code per setting (named after the setter).
inline constexpr long kSettingsErrorCurrency = 1019;  // a currency the merchant accounts do not offer
inline constexpr long kSettingsErrorTerminalRiskManagementData = 6001;
inline constexpr long kSettingsErrorCountryCode = 6002;
inline constexpr long kSettingsErrorMerchantNameAddress = 6005;
inline constexpr long kSettingsErrorReceiptCopyToSelf = 6006;
inline constexpr long kSettingsErrorWebMisEmailAddress = 6007;
inline constexpr long kSettingsErrorServerTimeout = 6008;
inline constexpr long kSettingsErrorTerminalSerialNumber = 6009;
inline constexpr long kSettingsErrorTerminalType = 6010;
inline constexpr long kSettingsErrorTerminalCapabilities = 6011;
inline constexpr long kSettingsErrorTerminalAdditionalCapabilities = 6012;
inline constexpr long kSettingsErrorTransactionCategoryCode = 6013;
inline constexpr long kSettingsErrorTimeOut1 = 6014;
inline constexpr long kSettingsErrorTimeOut2 = 6015;
inline constexpr long kSettingsErrorTimeOut3 = 6016;
// The ICC TAC records: the set (empty, or a record without five fields), then each field in its order.
inline constexpr long kSettingsErrorIccTacSet = 6029;
inline constexpr long kSettingsErrorIccTacAid = 6030;
inline constexpr long kSettingsErrorIccTacVersion = 6031;
inline constexpr long kSettingsErrorIccTacDefault = 6032;
inline constexpr long kSettingsErrorIccTacDenial = 6033;
inline constexpr long kSettingsErrorIccTacOnline = 6034;
inline constexpr long kSettingsErrorForceOnline = 6035;
inline constexpr long kSettingsErrorRandomTargetPercentage = 6036;
inline constexpr long kSettingsErrorMaxRandomTargetPercentage = 6037;
inline constexpr long kSettingsErrorRandomThresholdValue = 6038;
inline constexpr long kSettingsErrorFloorLimit = 6039;
inline constexpr long kSettingsErrorTdol = 6040;
inline constexpr long kSettingsErrorDdol = 6041;
inline constexpr long kSettingsErrorPosEntryModeCode = 6042;
inline constexpr long kSettingsErrorProcessType = 6043;
inline constexpr long kSettingsErrorOutputDebugging = 6044;
inline constexpr long kSettingsErrorSimulateCommsFailure = 6045;
inline constexpr long kSettingsErrorSignatureCaptureSupported = 6046;
inline constexpr long kSettingsErrorSignatureCheckRequired = 6047;
inline constexpr long kSettingsErrorSignatureCheckRequiredWhenNoCvm = 6048;
inline constexpr long kSettingsErrorConstraintChecks = 6049;
inline constexpr long kSettingsErrorOperatorPin = 6053;
inline constexpr long kSettingsErrorLinkedRefundsSupported = 6054;
inline constexpr long kSettingsErrorStandaloneRefundsSupported = 6055;
inline constexpr long kSettingsErrorFileTooLarge = 6063;  // a Thyron PIN-pad file of 10^8 bytes or more
inline constexpr long kSettingsErrorReceiptSourceEmail = 6064;
inline constexpr long kSettingsErrorReceiptSourceSms = 6065;
inline constexpr long kSettingsErrorQuickRefundsSupported = 6067;  // the full-ICC refunds flag
inline constexpr long kSettingsErrorTerminalLanguage = 6068;
inline constexpr long kSettingsErrorInternationalDiallingCode = 6069;
inline constexpr long kSettingsErrorNoCvmRefundsSupported = 6071;
inline constexpr long kSettingsErrorRefundSignatureCheckRequired = 6072;
inline constexpr long kSettingsErrorOperatorPinRequiredForVerification = 6073;
inline constexpr long kSettingsErrorOperatorPinRequiredForRefunds = 6074;
inline constexpr long kSettingsErrorCashSupported = 6075;
inline constexpr long kSettingsErrorChequeSupported = 6076;
inline constexpr long kSettingsErrorSoapUsername = 6077;
inline constexpr long kSettingsErrorSoapPassword = 6078;
inline constexpr long kSettingsErrorOfflineSupport = 6079;
inline constexpr long kSettingsErrorFloorLimits = 6080;
inline constexpr long kSettingsErrorOfflineTransactionVolumeLimits = 6081;
inline constexpr long kSettingsErrorOfflineRequestRetryMaximumTimeInterval = 6082;
inline constexpr long kSettingsErrorOfflineRequestRetryMinimumTimeInterval = 6083;
inline constexpr long kSettingsErrorOfflineAuthsSupported = 6084;
inline constexpr long kSettingsErrorForcedAcceptanceSupported = 6085;
inline constexpr long kSettingsErrorMaximumAmount = 6086;
inline constexpr long kSettingsErrorMinimumAmount = 6087;
inline constexpr long kSettingsErrorCardDataInputCapability = 6088;
inline constexpr long kSettingsErrorMagstripeAccountTypesSupported = 6089;
inline constexpr long kSettingsErrorPartialApprovalsSupported = 6090;
inline constexpr long kSettingsErrorPartialApprovalsCompletionSupport = 6091;
inline constexpr long kSettingsErrorMerchantAccounts = 6092;
inline constexpr long kSettingsErrorTestReceiptSelectorOverride = 6093;
inline constexpr long kSettingsErrorTippingSupported = 6094;
// Also a configuration reply for an Orvik PIN pad that leaves no terminal configuration.
inline constexpr long kSettingsErrorTerminalConfiguration = 6095;
inline constexpr long kSettingsErrorPinPadConnectionTimeout = 6096;
inline constexpr long kSettingsErrorRefundAmountConfirmationRequired = 6098;
inline constexpr long kSettingsErrorSaleAmountConfirmationRequired = 6099;
inline constexpr long kSettingsErrorRkiKeyAvailable = 6100;
inline constexpr long kSettingsErrorDeferredAuthsSupported = 6101;
inline constexpr long kSettingsErrorDeferredAuthRequestPeriod = 6102;
inline constexpr long kSettingsErrorDeferredAuthDeclineRetryPeriod = 6103;
inline constexpr long kSettingsErrorFileWithoutData = 6104;  // a PIN-pad file with a version but no data
inline constexpr long kSettingsErrorMobilePos = 6105;
inline constexpr long kSettingsErrorRequestQueueMaximumTimeInterval = 6106;
inline constexpr long kSettingsErrorRequestQueueMinimumTimeInterval = 6107;
inline constexpr long kSettingsErrorRequestQueueRandomTimeInterval = 6108;
inline constexpr long kSettingsErrorOperationHeadTimeout = 6109;
inline constexpr long kSettingsErrorOperationPostTimeout = 6110;
inline constexpr long kSettingsErrorTransferModePullIntervalTimeout = 6111;  // the operation poll time-out
// Also a configuration reply with P2PE switched on that leaves no P2PE configuration.
inline constexpr long kSettingsErrorPciP2PEConfig = 6112;
inline constexpr long kSettingsErrorTmsLogOfflineDataEnabled = 6114;
inline constexpr long kSettingsErrorUSCommonDebitSelectionMode = 6115;
inline constexpr long kSettingsErrorPciP2PESupported = 6116;
// The host's credentials.
inline constexpr long kSettingsErrorTestVureDuduTerminalId = 7001;
inline constexpr long kSettingsErrorLiveVureDuduTerminalId = 7002;
inline constexpr long kSettingsErrorTestTransactionKey = 7003;
inline constexpr long kSettingsErrorLiveTransactionKey = 7004;
inline constexpr long kSettingsErrorTestWebMISUsername = 7007;
inline constexpr long kSettingsErrorLiveWebMISUsername = 7008;
inline constexpr long kSettingsErrorTestWebMISPassword = 7009;
inline constexpr long kSettingsErrorLiveWebMISPassword = 7010;

// A PIN-pad file operation while no PIN pad is configured, or a configuration reply without the PIN
// pad's name or version.
inline constexpr long kTmsErrorPinPadDetailsMissing = 3015;

// The cardholder's signature refused (Signature).
inline constexpr long kErrorSignatureFormat = 120000;
inline constexpr long kErrorSignatureInvalid = 120001;
inline constexpr long kErrorSignatureBlank = 120002;
inline constexpr long kErrorSignatureTooSmall = 120003;
inline constexpr long kErrorSignatureTooSmallCropped = 120004;
inline constexpr long kErrorSignatureTooSmallScaled = 120005;

// A receipt the host asked to send or print that cannot go out.
inline constexpr long kReceiptErrorSmsOff = 130000;
inline constexpr long kReceiptErrorCannotSendText = 130001;
inline constexpr long kReceiptErrorEmailOff = 130002;
inline constexpr long kReceiptErrorCannotSendMail = 130003;
inline constexpr long kReceiptErrorCannotPrint = 130004;

// The transaction-history service (170001-170006 map its own fault names).
inline constexpr long kSoapErrorOther = 170000;
inline constexpr long kSoapErrorLogOnLocked = 170005;
inline constexpr long kSoapErrorNoResult = 170007;

// An error of the library's domain with no user information.
inline vplatform::Error tilloraError(long code) { return vplatform::Error(std::string(ErrorDomain), code); }

}  // namespace vendamo
