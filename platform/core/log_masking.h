#pragma once

// What no log line may carry. Every log line of the SDK goes through the one masker below: the payment
// facade's console and log file, the reader framework's logger and the reader SDK's debug log, so that a
// rule added here reaches them all.

#include <string>
#include <string_view>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// What stands in a line for a value it may not show.
inline constexpr std::string_view kLogMask = "****";

// The line with what it may not carry masked, wherever it stands: JSON, JSON inside a JSON text, a form
// body, a URL or plain text, with any character percent-encoded.
// - Card numbers: 13 to 19 digits that pass the Luhn check keep their first six and last four digits,
//   the others become "*". Read as one: a whole run of digits; inside a longer run, each span from a
//   digit 1 to 6 on, as long as it can be up to 19 digits, taken left to right without overlap; digit
//   groups joined by one blank, "-" or "+" (3 to 8 digits a group and at most six groups, or any
//   groups when the first digit is 1 to 6), the longest span from each group, written unbroken. The
//   same digits are masked wherever else they stand in the line.
// - Track data: a card number of 12 to 19 digits followed by "=" or "D" (track 2) or by "^", a name and
//   "^" (track 1), then at least four digits: all but the number's first six and last four go. After a
//   card number masked already ("476173******0010=3911...", a pad's "476173FFFFFF0010D3911..."), all
//   that follows the number goes.
// - The value of every field whose name marks a secret (isSecretFieldName), after ":" or "=", quoted or
//   not, and the cardholder's name in a card summary (the field "Name" inside the value of a field
//   named "cardinfo"). A null value ("null", "(null)") stays, so that a log still shows which key was
//   null, as does a value some layer masked already: a length ("<16 chars>", "<8 bytes>"), or in a
//   field named for a card number (pan, card, cardno, cardnumber), the number showing no more than its
//   first six and last four digits ("476173******0010").
// A line is read in place: beyond the result, only a line that holds percent escapes or something to
// mask costs an allocation.
VPLATFORM_EXPORT std::string maskLogLine(std::string_view line);

// Whether a field of this name holds a secret or card data, so that a log shows a mask in place of its
// value. Letter case and characters other than letters and digits are left out ("Pass-Key", "api_key",
// "CVV2", "Track2"); then a name is secret when it contains key, pass, token, secret, track, cvv, cvc,
// pinblock, cardnumber, authorization, magstripe, iccdata, dukpt, expir, expdate, cardholder or
// holdername, is pan, pin, cid, csc, cardno, card, hash, ksn, login or exp, or names an EMV tag of two or
// more bytes that the shared tag table keeps out of logs ("5F20", "0x5f24"). The one list every log
// redaction reads.
VPLATFORM_EXPORT bool isSecretFieldName(std::string_view name);
// The Luhn check of a digit text; false for any other character (an empty text passes).
VPLATFORM_EXPORT bool isLuhnValid(std::string_view digits);

}  // namespace vplatform
