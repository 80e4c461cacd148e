#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vendamo {

// Masks what the facade's log lines may not carry, wherever it stands in a line: JSON, a form body,
// a URL or plain text, with any character percent-encoded.
// - Card numbers: 13 to 19 digits that pass the Luhn check, whole or in groups of 3 to 8 digits split
//   by one space, "-" or "+". The first six and the last four digits stay.
// - Track data: a card number of 12 to 19 digits followed by "=" or "D" (track 2) or by "^", a name
//   and "^" (track 1), then at least four digits; all but the number's first six and last four go.
// - The value of every field whose name marks a secret (see isSecretName), after ":" or "=", quoted
//   or not; a null value stays, so that a log still shows which key was null.
class LogMasking {
  public:
    static constexpr std::string_view kMask = "****";

    // A name the platform's one redaction list marks secret (vplatform::isSecretFieldName).
    static bool isSecretName(std::string_view name);

    static std::string maskLine(std::string_view line);
    // Lines this thread has masked so far: tests check with it that a dropped line costs no masking.
    static std::uint64_t linesMaskedOnThisThread();
};

}  // namespace vendamo
