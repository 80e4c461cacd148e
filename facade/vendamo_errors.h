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
    return vplatform::Error(std::string(kNoDriverMessage), kErrorNoDriver,
                            "start-up has not created a gateway driver to carry out " +
                                std::string(operation) +
                                "; call it once initialisCompletedWithError has said YES");
}

// An operation the current gateway cannot carry out.
inline vplatform::Error notSupportedError(std::string_view operation, std::string_view gateway) {
    return vplatform::Error(
        std::string(kNotSupportedMessage), kErrorNotSupported,
        std::string(operation) + " has no effect on the " + std::string(gateway) + " gateway");
}

inline vplatform::Error noTokenError() {
    return vplatform::Error(
        std::string(kNoTokenMessage), kErrorNoToken,
        "the merchant token is empty (or only blanks), so nothing was asked of the maker's "
        "server; start again with the merchant's token");
}

// Start-up: the bundle holds no public key ("NO PUB KEY"); the gateway configuration names no gateway
// the facade knows ("Dictionary Check Error", the check's code; the other codes are the gateway rows').
inline constexpr long kErrorNoPublicKey = -8001;
inline constexpr long kDictionaryCheckUnknownGateway = -1;
// Start-up: the bundle's "public.pem" holds no public key that can be read, so no record can be signed
// for the maker's server; start-up goes on and the records are kept until a readable key signs them.
inline constexpr long kErrorUnreadablePublicKey = -8010;
inline constexpr std::string_view kUnreadablePublicKeyMessage = "PUB KEY UNREADABLE";

inline vplatform::Error noPublicKeyError() {
    return vplatform::Error(
        "NO PUB KEY", kErrorNoPublicKey,
        "the bundle folder holds no public.pem, so no record can be signed for the maker's "
        "server; put the maker server's public key there as public.pem");
}

inline vplatform::Error unreadablePublicKeyError() {
    return vplatform::Error(
        std::string(kUnreadablePublicKeyMessage), kErrorUnreadablePublicKey,
        "the bundle's public.pem holds no public key that can be read, so no record can be "
        "signed for the maker's server (they are kept until one can); replace it with the "
        "maker server's public key in PEM");
}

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

// The drivers' refusals with their descriptions: the cause, and what the app does about it.
inline vplatform::Error pinPadNotConnectedError(long code, std::string_view operations) {
    return vplatform::Error("PinPad not Connected", code,
                            "no device is connected for " + std::string(operations) +
                                "; call connectDeviceConfigerror with \"R620\" first");
}

inline vplatform::Error noDeviceSelectedError() {
    return vplatform::Error("Please Select Device", kDriverErrorNoDeviceSelected,
                            "no device was chosen to connect; call connectDeviceConfigerror (or "
                            "selectPinPadConfigurationError) with \"R620\"");
}

inline vplatform::Error unknownPinPadError(std::string_view name) {
    return vplatform::Error(
        "PramixERRORListUnknow", kDriverErrorUnknownPinPad,
        "\"" + std::string(name) +
            "\" is no device of the Draviton gateway; choose \"R620\", as getDevice lists");
}

inline vplatform::Error noReferenceError(long code) {
    return vplatform::Error(
        "NO Reference", code,
        "the request has no Reference (or an empty one); give the Reference of the earlier "
        "result");
}

inline vplatform::Error noCardInfoError() {
    return vplatform::Error(
        "No card info", kDriverErrorNoCardInfo,
        "a void needs the sale's Cardinfo text, with six digits in First6 and four in Last4; "
        "give the Cardinfo of the sale's result");
}

// The library refused without saying why (a check, an update or a connection that failed without an
// error of its own).
inline vplatform::Error unknownDriverError() {
    return vplatform::Error("unknown error", kDriverErrorUnknown,
                            "the Tillora library failed without saying why; the log holds its lines; connect "
                            "the PIN pad again");
}

// A sale or authorisation whose mark in the journal of sales in flight cannot be written (the app data
// folder is full or not writable): it does not start, and nothing reaches the gateway.
inline constexpr long kErrorSaleNotMarked = -8011;
inline constexpr std::string_view kSaleNotMarkedMessage = "The sale could not be marked in flight";
inline vplatform::Error saleNotMarkedError() {
    return vplatform::Error(
        std::string(kSaleNotMarkedMessage), kErrorSaleNotMarked,
        "the app data folder does not take the journal of sales in flight (full or not writable); "
        "nothing was sent; free it and ask again");
}

// A refund, void or capture whose mark in the journal of operations in flight cannot be written: it does
// not start, and nothing reaches the gateway (or the maker's server).
inline constexpr long kErrorFollowUpNotMarked = -8012;
inline constexpr std::string_view kFollowUpNotMarkedMessage = "The operation could not be marked in flight";
inline vplatform::Error followUpNotMarkedError() {
    return vplatform::Error(
        std::string(kFollowUpNotMarkedMessage), kErrorFollowUpNotMarked,
        "the app data folder does not take the journal of operations in flight (full or not writable); "
        "nothing was sent; free it and ask again");
}

// The Draviton driver's connection: the Bluetooth LE radio the R620 is reached through cannot be used
// (the Linux Bluetooth service's bus cannot be reached, no service or adapter there, no radio at all),
// so no reader could ever be found. Reported with deviceconnectionComplete; the description says why,
// naming the bus.
inline constexpr long kErrorBluetoothUnavailable = -8020;
inline constexpr std::string_view kBluetoothUnavailableMessage = "Bluetooth LE unavailable";

// A void naming a VureDudu sale approved offline (its reference "OFFLINE-..."): the library still keeps
// the sale for forwarding to the gateway, so there is nothing there to void yet (ask again once it has
// been forwarded); or the library gave up forwarding it (its storage period ran out), so it never
// reached the gateway and charged nothing.
inline constexpr long kErrorStoredSaleNotForwarded = -8021;
inline constexpr std::string_view kStoredSaleNotForwardedMessage = "Sale not yet forwarded";
inline constexpr long kErrorStoredSaleNeverForwarded = -8022;
inline constexpr std::string_view kStoredSaleNeverForwardedMessage = "Sale never forwarded";

// The completion's form of a refusal: {"error": message, "description": its cause and what to do}.
inline vplatform::Value refusalResult(const vplatform::Error& error) {
    return vplatform::Value{{"error", error.domain}, {"description", error.localizedDescription}};
}

}  // namespace vendamo
