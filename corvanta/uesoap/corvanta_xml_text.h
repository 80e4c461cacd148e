#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vendamo {

// The five XML special characters escaped ("&" first), so that a value cannot add markup.
std::string corvantaXmlEscape(std::string_view text);

// The text of the first element of each name in a SOAP reply, read with the platform's XML event
// parser: an element is found by its full name ("ns1:RefNum") or its local name ("RefNum"); its text
// is all character data inside it, references decoded. A reply that is not well formed keeps the
// elements that ended before the fault.
class CorvantaSoapTags {
  public:
    explicit CorvantaSoapTags(std::string_view xml);

    // The empty text when the reply has no such element.
    const std::string& text(std::string_view name) const;
    bool has(std::string_view name) const;
    bool wellFormed() const { return wellFormed_; }

  private:
    std::unordered_map<std::string, std::string> texts_;
    bool wellFormed_ = false;
};

// The leading decimal integer of a text: blanks skipped, an optional sign, digits up to the first
// other character; 0 without digits; clamped to the 32-bit range.
std::int32_t corvantaIntegerValue(std::string_view text);

// A SOAP flag: true exactly for "Yes".
inline bool corvantaFlagValue(std::string_view text) { return text == "Yes"; }

}  // namespace vendamo
