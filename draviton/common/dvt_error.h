#pragma once

// The card-reader framework's error domain and every error code it raises, by name.

#include <string>

#include "platform/core/error.h"

namespace draviton {

inline constexpr const char* kErrorDomain = "Draviton";

inline constexpr long kErrorCodeReaderSessionRefused = 0;
inline constexpr long kErrorCodeNoCredentials = 99;
inline constexpr long kErrorCodeCredentialsExpired = 101;
inline constexpr long kErrorCodeCredentialsAlreadySet = 1214;
inline constexpr long kErrorCodeCredentialsInvalid = 1220;
inline constexpr long kErrorCodeRefundFailed = 1215;
inline constexpr long kErrorCodeAlreadyVoided = 1216;
inline constexpr long kErrorCodeAlreadyCaptured = 1217;
inline constexpr long kErrorCodeInvalidCaptureType = 1218;
inline constexpr long kErrorCodeInvalidRefundType = 1219;
// A follow-up (confirmation, void, capture, refund, reversal) for a transaction without a charge id
// is refused before anything is sent.
inline constexpr long kErrorCodeMissingChargeId = 1221;
// Card data that could not be sealed in its envelope (no merchant key, a key that does not load, a
// cipher failure) is never sent or kept in clear; this error says so instead.
inline constexpr long kErrorCodeCardDataNotSealed = 1222;

// Raised by a transaction (see DVTTransaction for when).
inline constexpr long kErrorCodeGeneral = 999;
inline constexpr long kErrorCodeTransactionDataNotFound = 1200;
inline constexpr long kErrorCodeKeyedCardInfoNotFound = 1201;
inline constexpr long kErrorCodeInvalidAid = 1202;
inline constexpr long kErrorCodeInvalidProcessOption = 1203;
inline constexpr long kErrorCodeTransactionParametersMissing = 1204;
inline constexpr long kErrorCodeTransactionAmountMissing = 1205;
inline constexpr long kErrorCodeZeroAmount = 1206;
inline constexpr long kErrorCodeCardInfoMissing = 1207;
inline constexpr long kErrorCodeInvalidCardType = 1208;
inline constexpr long kErrorCodeInvalidCredentials = 1209;
inline constexpr long kErrorCodeInvalidEvent = 1210;
inline constexpr long kErrorCodeReaderDisconnected = 1211;
inline constexpr long kErrorCodeCardRemoved = 1212;
inline constexpr long kErrorCodeReaderFatalError = 1213;
inline constexpr long kErrorCodeDeferred = 1307;
inline constexpr long kErrorCodeEventNotAllowed = 5000;

// Raised by a reader driver: reader fatal errors (reader event 20), which share their numbers with
// the transaction's codes above in a separate meaning, ...
inline constexpr long kErrorCodeReaderFatalUnknown = 1201;
inline constexpr long kErrorCodeReaderFatalBusy = 1202;
inline constexpr long kErrorCodeReaderFatalIllegalState = 1203;
// ... and card processing: a reader's errored transaction (reader event 19 with result Errored), and a
// dipped or tapped card whose reader has gone when processing ends.
inline constexpr long kErrorCodeReaderTransactionErrored = 100;
inline constexpr long kErrorCodeReaderRemoved = 400;

// An error of the framework's domain with the message as its localized description.
inline vplatform::Error dvtError(long code, std::string message) {
    return vplatform::Error(kErrorDomain, code, std::move(message));
}

}  // namespace draviton
