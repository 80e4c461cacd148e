/*
 * Trims the six ASCII blank characters from both ends by narrowing the view, so the result still
 * points into the caller's characters.
 */
#include "kespa/channel/codec/ch3_hex.h"

namespace draviton::ch3_hex {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace draviton::ch3_hex
