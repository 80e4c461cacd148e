#pragma once

#include <string_view>

#include "tillora/config/tillora_exception.h"

namespace vendamo {

// Raised when an object of the library is asked for before the password start-up has completed.
inline constexpr std::string_view TLRInitialisationException = "TLRInitialisationException";
inline constexpr std::string_view kTilloraNotInitialisedReason = "Tillora hasn't been initialised";

class InitialisationException : public TilloraException {
  public:
    InitialisationException()
        : TilloraException(std::string(TLRInitialisationException),
                           std::string(kTilloraNotInitialisedReason)) {}
};

}  // namespace vendamo
