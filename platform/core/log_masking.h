#pragma once

// Card numbers out of log lines: every run that reads as one (13 to 19 digits, starting with 1 to 6,
// passing the Luhn check; unbroken or in groups joined by one blank or dash) keeps its first six and
// last four digits, the rest become '*'. The length and the separators stay.

#include <string>
#include <string_view>

#include "platform/core/vplatform_export.h"

namespace vplatform {

VPLATFORM_EXPORT std::string maskCardNumbers(std::string_view text);

// Whether a field of this name holds a secret or card data, so that a log shows a mask in place of its
// value. Letter case and characters other than letters and digits are left out ("Pass-Key", "api_key",
// "CVV2", "Track2"); then a name is secret when it contains key, pass, token, secret, track, cvv, cvc,
// pinblock, cardnumber, authorization, magstripe, iccdata or dukpt, or is pan, pin, cid, csc, cardno,
// card, hash, ksn or login. The one list every log redaction reads.
VPLATFORM_EXPORT bool isSecretFieldName(std::string_view name);
// The Luhn check of a digit text; false for any other character (an empty text passes).
VPLATFORM_EXPORT bool isLuhnValid(std::string_view digits);

}  // namespace vplatform
