#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "tillora/services/soap/soap_records.h"

namespace vendamo {

// Date texts, numbers and error codes of the transaction-history service. Dates are UTC in the
// Gregorian calendar and numbers are read with ASCII digits and a full stop, whatever the device's
// locale: the SDK form "dd/MM/yyyy HH:mm:ss" towards the app, the SOAP form "yyyy-MM-dd-HH-mm-ss"
// towards the service.
class SOAPUtils {
  public:
    using Time = std::chrono::system_clock::time_point;

    // Raise TilloraException("NSInvalidArgumentException", ...) for a text not in the form.
    static Time dateFromSDKDateString(std::string_view text);
    static Time dateFromSOAPDateString(std::string_view text);
    static std::string sdkStringFromDate(Time time);
    static std::string soapStringFromDate(Time time);
    static std::string soapStringFromSdkString(std::string_view text);
    static std::string sdkStringFromSoapString(std::string_view text);

    static SOAPNumber numberFromString(std::string_view text);
    // The integer part of the number, 0 when there is none.
    static std::int32_t integerFromString(std::string_view text);
    static bool boolFromString(const std::optional<std::string>& text);

    // The range rules of a query, on the caller's thread; each failure raises NSInvalidArgumentException.
    static void checkDatesFromDateToDate(const std::optional<std::string>& from,
                                         const std::optional<std::string>& to);

    static vplatform::Error getConnectionErrorFromUrlError(const vplatform::Error& transportError);
    static vplatform::Error getSOAPError(std::string_view code);
};

}  // namespace vendamo
