#pragma once

// The card-reader framework's error domain and every error code it raises, by name.

#include <optional>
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

// Where an error's userInfo carries the error that caused it: its domain, code and localized
// description alone (the cause's own userInfo may name a URL that carries a secret).
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

inline vplatform::Error withUnderlyingError(vplatform::Error error, const vplatform::Error& cause) {
    error.userInfo[kUnderlyingErrorKey] = vplatform::Value{
        {"domain", cause.domain}, {"code", cause.code}, {"localizedDescription", cause.localizedDescription}};
    return error;
}

// The cause withUnderlyingError put there, or nothing (also for a userInfo of another shape).
inline std::optional<vplatform::Error> underlyingErrorOf(const vplatform::Error& error) {
    // find() gives end() on anything but a dictionary.
    const auto cause = error.userInfo.find(kUnderlyingErrorKey);
    if (cause == error.userInfo.end()) return std::nullopt;
    const auto domain = cause->find("domain");
    const auto code = cause->find("code");
    if (domain == cause->end() || !domain->is_string() || code == cause->end() || !code->is_number_integer())
        return std::nullopt;
    const auto text = cause->find("localizedDescription");
    return vplatform::Error(domain->get<std::string>(), code->get<long>(),
                            text != cause->end() && text->is_string() ? text->get<std::string>() : "");
}

}  // namespace draviton
