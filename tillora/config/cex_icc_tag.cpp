/*
 * Builds shared ICC tags from optional names and values, and renders them as text with sensitive
 * values masked. The factory functions only forward to the constructors; description asks
 * isSensitiveTag whether the value may appear in clear.
 */
#include "tillora/config/cex_icc_tag.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "tillora/config/utf8_text.h"

namespace vendamo {

std::shared_ptr<CEXIccTag> CEXIccTag::iccTagWithTag(std::optional<std::string> tag) {
    return std::make_shared<CEXIccTag>(std::move(tag));
}

std::shared_ptr<CEXIccTag> CEXIccTag::iccTagWithTagType(std::optional<std::string> tag,
                                                        CEXIccTagValueType type) {
    // The type is known but the value is not, so it is passed explicitly as absent.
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
    // 56 track 1, 57 track 2 equivalent, 5A PAN, 99 PIN data, 9F1F/9F20 track discretionary data,
    // 9F6B contactless track 2.
    static constexpr std::array<std::string_view, 7> kSensitive{"56",   "57",   "5a",  "99",
                                                                "9f1f", "9f20", "9f6b"};
    // Tag names may be written as "0x5A", "5A" or "5a"; removing the prefix and lowering the case
    // brings all three to "5a", the form used in the list.
    std::string_view t = tag;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    std::string lower(t);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The whole name must match; a longer name that merely contains a listed one is not sensitive.
    return std::find(kSensitive.begin(), kSensitive.end(), lower) != kSensitive.end();
}

std::string CEXIccTag::description() const {
    const std::string tagText = tag_.value_or("(null)");
    std::string valueText = value_.value_or("(null)");
    // Masking needs both a name to judge and a value to hide; absent parts print as "(null)".
    if (value_ && tag_ && isSensitiveTag(*tag_)) valueText = maskedText(*value_);
    return tagText + ":" + valueText;
}

}  // namespace vendamo
