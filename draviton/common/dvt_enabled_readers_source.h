#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "libinfo/draviton_export.h"

namespace draviton {

// Supplies the reader models that the merchant's account enables for a card input method.
class DRAVITON_EXPORT DVTEnabledReadersSource {
  public:
    virtual ~DVTEnabledReadersSource() = default;
    // Reader model numbers; nothing for a method the source does not know.
    virtual std::optional<std::vector<std::int64_t>> enabledCardReaderModelsForCardInputMethod(
        std::int64_t inputMethod) = 0;
};

}  // namespace draviton
