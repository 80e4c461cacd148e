/*
 * Bounds how deeply JSON may nest before and after parsing. parseJson scans the raw text with
 * jsonNestingDepth and calls Value::parse only when the count is within the bound, so a text
 * nested too deep builds no tree. nestsDeeperThan applies the same count to a Value already built.
 */
#include "platform/core/bounded_json.h"

#include <vector>

namespace vplatform {

std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped whatever it is: in "a\"[" the escaped
            // quote leaves the string open, so the bracket is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                // Without the check, a stray closer in malformed text would wrap the unsigned
                // depth to a huge value.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

bool nestsDeeperThan(const Value& value, std::size_t limit) {
    std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        // Here depth counts the containers around this one, so even an empty [] at the top exceeds
        // a limit of 0.
        if (depth + 1 > limit) return true;
        for (const auto& item : *at) pending.emplace_back(&item, depth + 1);
    }
    return false;
}

std::optional<Value> parseJson(std::string_view text, std::string* why, std::size_t maxDepth) {
    if (jsonNestingDepth(text, maxDepth) > maxDepth) {
        if (why) *why = "nested deeper than " + std::to_string(maxDepth) + " levels";
        return std::nullopt;
    }
    try {
        return Value::parse(text);
    } catch (const Value::exception& e) {
        // The parser's message ends by quoting the text it stopped at.
        if (why) {
            *why = e.what();
            *why = why->substr(0, why->find("; last read"));
        }
        return std::nullopt;
    }
}

}  // namespace vplatform
