#pragma once

// Small pieces every gateway driver needs: its library lives on the main thread, and the app's
// request values arrive as text or as numbers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo::driver_support {

// Runs `work` on the main thread: at once when already there, queued otherwise.
void runOnMain(std::function<void()> work);

// A request's text value: a string as it stands, a number as its JSON text; nothing otherwise.
std::optional<std::string> requestText(const vplatform::Value& request, const char* key);

// The warning line of a call that has no effect on this gateway and no out-parameter to say so.
void warnWithoutEffect(std::string_view operation, std::string_view gateway);

// How one gateway's driver reads the app's "Amount" text.
struct AmountForm {
    // A text with a point is in major units with at most two decimals; without one, minor units.
    bool majorUnitsWithPoint;
    // "$" signs are dropped before reading (the driver's own normaliser drops them too).
    bool dollarSigns;
    // The largest amount the gateway takes, in minor units.
    std::int64_t largestMinorUnits;
};

// One row per gateway. The library behind VureDudu takes whole minor units below ten million; the
// reader-based gateways take what the card's twelve-digit amount field holds.
inline constexpr AmountForm kVureDuduAmountForm{false, false, 9999999};
inline constexpr AmountForm kDravitonAmountForm{true, true, 999999999999};
inline constexpr AmountForm kPavoraAmountForm{true, false, 999999999999};

// The amount in minor units, or nothing when the text is not a whole positive number of minor units
// within the form's range (a sign, an exponent, a letter, a third decimal, too many digits).
std::optional<std::int64_t> minorUnitsOfAmount(std::string_view text, const AmountForm& form);

// The app's "Amount" as the text it is read by: a string as it stands; a number by its value, as the
// shortest decimal text that reads back as that value, without an exponent: 1250, 1250.0 and 1.25e3
// are all "1250", 12.5 is "12.5", 0.1 + 0.2 is "0.30000000000000004" (refused for its third decimal),
// -0.0 is "-0" and 1e300 its 301 digits (both refused). Nothing for any other value or none.
std::optional<std::string> amountText(const vplatform::Value& request);

// The request's "Amount" in minor units, read once where it enters the driver; nothing when it is
// missing or no amount the gateway's form takes.
std::optional<std::int64_t> requestAmount(const vplatform::Value& request, const AmountForm& form);

// ("NO Amount", 5007): the request holds no amount the form takes; the description gives the form.
vplatform::Error noAmountError(const AmountForm& form);

}  // namespace vendamo::driver_support
