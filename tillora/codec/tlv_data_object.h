#pragma once

#include <string>

#include "platform/core/value.h"

namespace vendamo {

// One tag-and-value item read from a buffer; the tag is its bytes as lower-case hexadecimal.
class TlvDataObject {
  public:
    TlvDataObject(std::string tag, vplatform::Bytes value) : tag_(std::move(tag)), value_(std::move(value)) {}

    const std::string& tag() const { return tag_; }
    const vplatform::Bytes& value() const { return value_; }

  private:
    std::string tag_;
    vplatform::Bytes value_;
};

}  // namespace vendamo
