#pragma once

#include <optional>
#include <string_view>

namespace vendamo {

// The host's validators. Each answers exactly what the configuration's Utils answers, which holds
// the one copy of every rule.
class TilloraUtils {
  public:
    using Text = std::optional<std::string_view>;

    static bool isValidEmailAddress(Text text);
    static bool isValidPhoneNumber(Text text);
    // Against the fixed and the configured limits; raises InitialisationException before start-up.
    static bool isValidAmount(Text amount);
    static bool isValidReference(Text reference);
    static bool isValidTerminalID(Text text);
    static bool isValidTransactionKey(Text text);
};

}  // namespace vendamo
