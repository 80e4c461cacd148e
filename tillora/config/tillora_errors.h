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
inline constexpr long kErrorPinPadModelUnsupported = 4003;
inline constexpr long kErrorReferenceMissing = 5014;
inline constexpr long kErrorWrongOperatorPin = 5106;
// A card-details read asked of a PIN-pad family that has none.
inline constexpr long kErrorCardDetailsNotSupported = 19001;

// Terminal-management transport failures.
inline constexpr long kTmsErrorHostUnreachable = 3001;
inline constexpr long kTmsErrorTransport = 3003;
inline constexpr long kTmsErrorHttpStatus = 3005;
inline constexpr long kTmsErrorMalformedUrl = 3016;

// Library codes the gateway answers carry besides the mapped gateway errors.
inline constexpr long kErrorUnmappedGatewayError = 5001;
inline constexpr long kErrorCommunication = 5002;
inline constexpr long kErrorRequestNotMade = 5003;
inline constexpr long kErrorResponseUnreadable = 5004;
inline constexpr long kErrorNoResponse = 5005;
inline constexpr long kErrorAlreadyConfirmed = 5029;
inline constexpr long kErrorAlreadyVoided = 5046;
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

// An error of the library's domain with no user information.
inline vplatform::Error tilloraError(long code) { return vplatform::Error(std::string(ErrorDomain), code); }

}  // namespace vendamo
