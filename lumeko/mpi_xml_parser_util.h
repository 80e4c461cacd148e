#pragma once

#include <optional>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

// Reads a device's XML reply: the trimmed text of each child of the `response` element, by child
// name, as a list of one dictionary. `err_code` and `err_str` are left out; XML that does not parse
// gives none.
class MPIXMLParserUtil {
  public:
    MPIXMLParserUtil() = delete;
    static std::optional<vplatform::Value> parseXMLString(std::string_view xml);
};

}  // namespace draviton
