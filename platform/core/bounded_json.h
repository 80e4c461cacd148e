#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// How deeply JSON from outside the process (a peer's reply, a file) may nest. Copying, printing and
// comparing a Value recurse once per level, so a text of 200 KB nested 100,000 deep would exhaust any
// thread's stack; no reply or file the SDK reads comes near this bound.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The deepest nesting of arrays and objects in a text, counted outside strings ("[]" is 1, a scalar
// 0). Counting stops at `limit + 1`, so the cost is one pass at most. Any text gets an answer: for
// one that is not JSON it bounds what a parser would build before it stopped.
VPLATFORM_EXPORT std::size_t jsonNestingDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// True when the value nests deeper than `limit`; walks without recursion, so any value can be asked.
bool nestsDeeperThan(const Value& value, std::size_t limit = kMaxJsonDepth);

// Parses a JSON text nested no deeper than `maxDepth`. Otherwise nothing, and in `why` (when given)
// the reason, which never quotes the text: what it carries may be a secret.
VPLATFORM_EXPORT std::optional<Value> parseJson(std::string_view text, std::string* why = nullptr,
                                                std::size_t maxDepth = kMaxJsonDepth);

}  // namespace vplatform
