#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace vendamo {

// A misuse reported by raising: carries the failure's name (for example "NSInvalidArgumentException")
// and its reason text. what() gives the reason.
class TilloraException : public vplatform::ProgrammingError {
  public:
    TilloraException(std::string name, std::string reason);

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string name_;
    std::string reason_;
};

// A caller's bad argument to the engine, its validators, stores and services.
inline constexpr std::string_view NSInvalidArgumentException = "NSInvalidArgumentException";
// The gateway client's own failures: its records, code tables and request writer.
inline constexpr std::string_view InvalidArgumentException = "InvalidArgument";
inline constexpr std::string_view InvalidFormatException = "InvalidFormat";

}  // namespace vendamo
