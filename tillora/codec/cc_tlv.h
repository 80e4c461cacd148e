#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/value.h"

namespace vendamo {

// One node of a BER-TLV tree. A node with a value is primitive (its children are not encoded); a
// node without one is constructed and encodes its children in order. The tag is held as a big-endian
// number of up to four bytes (9F02 is 0x9F02).
class CCTlv {
  public:
    explicit CCTlv(std::int32_t tagId) : tagId_(tagId) {}
    CCTlv(std::int32_t tagId, vplatform::Bytes value) : tagId_(tagId), value_(std::move(value)) {}

    std::shared_ptr<CCTlv> addChildWithTagId(std::int32_t tagId);
    std::shared_ptr<CCTlv> addChildWithTagIdAndValue(std::int32_t tagId, vplatform::Bytes value);
    std::shared_ptr<CCTlv> addChild(std::shared_ptr<CCTlv> child);

    std::int32_t tagId() const { return tagId_; }
    void setTagId(std::int32_t tagId) { tagId_ = tagId; }
    const std::optional<vplatform::Bytes>& value() const { return value_; }
    void setValue(std::optional<vplatform::Bytes> value) { value_ = std::move(value); }
    const std::vector<std::shared_ptr<CCTlv>>& children() const { return children_; }
    std::vector<std::shared_ptr<CCTlv>>& children() { return children_; }
    void setChildren(std::vector<std::shared_ptr<CCTlv>> children) { children_ = std::move(children); }
    // Filled in by CCBer::calculateInternalLengths.
    std::int32_t headerLength() const { return headerLength_; }
    void setHeaderLength(std::int32_t length) { headerLength_ = length; }
    std::int32_t valueLength() const { return valueLength_; }
    void setValueLength(std::int32_t length) { valueLength_ = length; }

  private:
    std::int32_t tagId_;
    std::optional<vplatform::Bytes> value_;
    std::vector<std::shared_ptr<CCTlv>> children_;
    std::int32_t headerLength_ = 0;
    std::int32_t valueLength_ = 0;
};

}  // namespace vendamo
