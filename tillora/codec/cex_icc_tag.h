#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// Form of an ICC tag's value text on the gateway wire.
enum CEXIccTagValueType : std::int32_t {
    CEXIccTagValueTypeUnset = 0,
    CEXIccTagValueTypeAsciiHex = 1,
    CEXIccTagValueTypeString = 2,
};

// One EMV data item as the gateway carries it: the tag as "0x" plus hexadecimal digits, the value as
// hexadecimal text (AsciiHex) or plain text (String).
class VENDAMO_EXPORT CEXIccTag {
  public:
    CEXIccTag() = default;
    explicit CEXIccTag(std::optional<std::string> tag) : tag_(std::move(tag)) {}
    CEXIccTag(std::optional<std::string> tag, std::optional<std::string> value)
        : tag_(std::move(tag)), value_(std::move(value)) {}
    CEXIccTag(std::optional<std::string> tag, CEXIccTagValueType type, std::optional<std::string> value)
        : type_(type), tag_(std::move(tag)), value_(std::move(value)) {}

    static std::shared_ptr<CEXIccTag> iccTagWithTag(std::optional<std::string> tag);
    static std::shared_ptr<CEXIccTag> iccTagWithTagType(std::optional<std::string> tag,
                                                        CEXIccTagValueType type);
    static std::shared_ptr<CEXIccTag> iccTagWithTagTypeValue(std::optional<std::string> tag,
                                                             CEXIccTagValueType type,
                                                             std::optional<std::string> value);
    static std::shared_ptr<CEXIccTag> iccTagWithTagValue(std::optional<std::string> tag,
                                                         std::optional<std::string> value);

    CEXIccTagValueType type() const { return type_; }
    void setType(CEXIccTagValueType type) { type_ = type; }
    const std::optional<std::string>& tag() const { return tag_; }
    void setTag(std::optional<std::string> tag) { tag_ = std::move(tag); }
    const std::optional<std::string>& value() const { return value_; }
    void setValue(std::optional<std::string> value) { value_ = std::move(value); }

    // "tag:value" for logs. Values of tags that carry card numbers, track data or PIN data are
    // replaced by as many "*" as they have characters.
    std::string description() const;

    // True for the tags whose values must never reach a log: PAN, track 1 and 2 data and their
    // discretionary parts, and enciphered PIN data. Accepts "5a", "0x5A" and the like.
    static bool isSensitiveTag(const std::string& tag);

  private:
    CEXIccTagValueType type_ = CEXIccTagValueTypeAsciiHex;
    std::optional<std::string> tag_;
    std::optional<std::string> value_;
};

}  // namespace vendamo
