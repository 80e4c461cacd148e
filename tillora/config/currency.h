#pragma once

#include <cstdint>
#include <string>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// What every user of a currency needs: its symbol, ISO 4217 character code and minor-unit digits.
class VENDAMO_EXPORT Currency {
  public:
    virtual ~Currency() = default;
    virtual const std::string& symbol() const = 0;
    virtual const std::string& charCode() const = 0;
    virtual std::uint64_t exponent() const = 0;
};

}  // namespace vendamo
