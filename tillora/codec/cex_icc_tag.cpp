/*
 * Builds EMV tag records and renders them for logs. The factories hand their arguments unchecked
 * to a constructor, so a record can hold any tag text, or none. When a record is printed, its tag
 * is parsed as a hexadecimal number and looked up in the platform's table, and the answer decides
 * whether the value shows as text or as asterisks.
 */
#include "tillora/codec/cex_icc_tag.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"
#include "tillora/codec/utf8_text.h"

namespace vendamo {

std::shared_ptr<CEXIccTag> CEXIccTag::iccTagWithTag(std::optional<std::string> tag) {
    return std::make_shared<CEXIccTag>(std::move(tag));
}

std::shared_ptr<CEXIccTag> CEXIccTag::iccTagWithTagType(std::optional<std::string> tag,
                                                        CEXIccTagValueType type) {
    // The two-argument constructor would leave the type at AsciiHex, so the value is passed as
    // absent here.
    return std::make_shared<CEXIccTag>(std::move(tag), type, std::nullopt);
}

std::shared_ptr<CEXIccTag> CEXIccTag::iccTagWithTagTypeValue(std::optional<std::string> tag,
                                                             CEXIccTagValueType type,
                                                             std::optional<std::string> value) {
    return std::make_shared<CEXIccTag>(std::move(tag), type, std::move(value));
}

std::shared_ptr<CEXIccTag> CEXIccTag::iccTagWithTagValue(std::optional<std::string> tag,
                                                         std::optional<std::string> value) {
    return std::make_shared<CEXIccTag>(std::move(tag), std::move(value));
}

bool CEXIccTag::isSensitiveTag(const std::string& tag) {
    // The EMV tags of track data, the PAN and PIN data, as the platform's one table lists them.
    std::string_view t = tag;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    // A bare "0x" is empty by now. Eight digits make 32 bits, so the number below cannot overflow.
    if (t.empty() || t.size() > 8) return false;
    std::uint64_t number = 0;
    for (const char c : t) {
        const int digit = vplatform::hex::digitValue(c);
        if (digit < 0) return false;
        // For "5A" this gives 5 * 16 + 10 = 90, which is 0x5A.
        number = number * 16 + static_cast<std::uint64_t>(digit);
    }
    return vplatform::ber::emvSensitiveTags().isMasked(number);
}

std::string CEXIccTag::description() const {
    const std::string tagText = tag_.value_or("(null)");
    std::string valueText = value_.value_or("(null)");
    // An absent value stays "(null)", whatever the tag.
    if (value_ && tag_ && isSensitiveTag(*tag_)) valueText = maskedText(*value_);
    return tagText + ":" + valueText;
}

}  // namespace vendamo
