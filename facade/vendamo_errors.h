#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo {

// Errors of calls that cannot be carried out, made by the facade and the drivers alike. As every
// refusal of the facade, the domain is the message; the localized description says which call and
// why.
inline constexpr long kErrorNoDriver = -8002;
inline constexpr std::string_view kNoDriverMessage = "No gateway driver";
inline constexpr long kErrorNotSupported = -8003;
inline constexpr std::string_view kNotSupportedMessage = "Not supported by this gateway";
// Start-up with an empty merchant token: nothing is sent to the maker's server.
inline constexpr long kErrorNoToken = -8004;
inline constexpr std::string_view kNoTokenMessage = "No merchant token";

// Before a start-up has created a driver (none yet, or it failed).
inline vplatform::Error noDriverError(std::string_view operation) {
    return vplatform::Error(
        std::string(kNoDriverMessage), kErrorNoDriver,
        "start-up has not created a gateway driver to carry out " + std::string(operation));
}

// An operation the current gateway cannot carry out.
inline vplatform::Error notSupportedError(std::string_view operation, std::string_view gateway) {
    return vplatform::Error(
        std::string(kNotSupportedMessage), kErrorNotSupported,
        std::string(operation) + " has no effect on the " + std::string(gateway) + " gateway");
}

// Start-up: the bundle holds no public key ("NO PUB KEY"); the gateway configuration names no gateway
// the facade knows ("Dictionary Check Error", the check's code; the other codes are the gateway rows').
inline constexpr long kErrorNoPublicKey = -8001;
inline constexpr long kDictionaryCheckUnknownGateway = -1;
// Start-up: the bundle's "public.pem" holds no public key that can be read, so no record can be signed
// for the maker's server; start-up goes on and the records are kept until a readable key signs them.
inline constexpr long kErrorUnreadablePublicKey = -8010;
inline constexpr std::string_view kUnreadablePublicKeyMessage = "PUB KEY UNREADABLE";

// The page bridge was made without a JavaScript context to expose itself in.
inline constexpr long kErrorNoJavaScriptContext = -1;

// Codes of the maker-server client's transport failures (the transport's domain is kept).
inline constexpr long kMakerServerTransportError = -9001;
inline constexpr long kMakerServerOffline = -9002;

// The VureDudu driver: an exception of the library, turned into an error whose domain is its reason.
inline constexpr long kErrorLibraryException = -9000;

// The drivers' refusals of a request; the domain is the message. The Draviton driver refuses a
// follow-up before a connection with 5007 (a sale with 1010) and a missing reference with 5014, as
// apps of that driver know them.
inline constexpr long kDriverErrorPinPadNotConnected = 1010;          // "PinPad not Connected"
inline constexpr long kDriverErrorFollowUpPinPadNotConnected = 5007;  // "PinPad not Connected"
inline constexpr long kDriverErrorNoDeviceSelected = 4003;            // "Please Select Device"
inline constexpr long kDriverErrorUnknownPinPad = 5001;               // "PramixERRORListUnknow"
inline constexpr long kDriverErrorUnknown = 5001;      // "unknown error": a check failed without an error
inline constexpr long kDriverErrorNoAmount = 5007;     // "NO Amount"
inline constexpr long kDriverErrorNoCardInfo = 5011;   // "No card info"
inline constexpr long kDriverErrorNoReference = 5013;  // "NO Reference"; also a reference the library refuses
inline constexpr long kDravitonDriverErrorNoReference = 5014;  // "NO Reference" of the Draviton driver

// A sale or authorisation whose mark in the journal of sales in flight cannot be written (the app data
// folder is full or not writable): it does not start, and nothing reaches the gateway.
inline constexpr long kErrorSaleNotMarked = -8011;
inline constexpr std::string_view kSaleNotMarkedMessage = "The sale could not be marked in flight";
inline vplatform::Error saleNotMarkedError() {
    return vplatform::Error(
        std::string(kSaleNotMarkedMessage), kErrorSaleNotMarked,
        "the app data folder does not take the journal of sales in flight; nothing was sent");
}

// A refund, void or capture whose mark in the journal of operations in flight cannot be written: it does
// not start, and nothing reaches the gateway (or the maker's server).
inline constexpr long kErrorFollowUpNotMarked = -8012;
inline constexpr std::string_view kFollowUpNotMarkedMessage = "The operation could not be marked in flight";
inline vplatform::Error followUpNotMarkedError() {
    return vplatform::Error(
        std::string(kFollowUpNotMarkedMessage), kErrorFollowUpNotMarked,
        "the app data folder does not take the journal of operations in flight; nothing was sent");
}

// The completion's form of a refusal: {"error": message}.
inline vplatform::Value refusalResult(const vplatform::Error& error) {
    return vplatform::Value{{"error", error.domain}};
}

}  // namespace vendamo
