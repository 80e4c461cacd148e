#include "platform/core/ascii_case.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vplatform {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

TEST(AsciiCase, EqualityFoldsAsciiLettersOnly) {
    struct Row {
        std::string_view a, b;
        bool same;
    };
    const Row rows[] = {
        {"Content-Length", "content-length", true},
        {"0x9F06", "0x9f06", true},
        {"AZ", "az", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abd", "ABC", false},
        // Neighbours of the letters that a fold by setting bit 5 would wrongly match.
        {"@", "`", false},
        {"[", "{", false},
        {"^", "~", false},
        // Letters outside ASCII stay as they are, in UTF-8 and as single bytes of other code pages.
        {"\xC3\x89", "\xC3\xA9", false},
        {"\xC9", "\xE9", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "'" << row.a << "' vs '" << row.b << "'");
        EXPECT_EQ(asciiEqualsIgnoringCase(row.a, row.b), row.same);
        EXPECT_EQ(asciiEqualsIgnoringCase(row.b, row.a), row.same);
    }
}

TEST(AsciiCase, LowerAndUpperChangeAsciiLettersOnly) {
    struct Row {
        std::string_view text, lower, upper;
    };
    const Row rows[] = {
        {"A0000000031010", "a0000000031010", "A0000000031010"},
        {"0x9F06", "0x9f06", "0X9F06"},
        {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
        {"", "", ""},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "'" << row.text << "'");
        EXPECT_EQ(asciiLower(row.text), row.lower);
        EXPECT_EQ(asciiUpper(row.text), row.upper);
    }
}

TEST(AsciiCase, FindAnswersAsStringViewFindWithLettersFolded) {
    struct Row {
        std::string_view text, pattern;
        std::size_t from;
        std::size_t at;
    };
    const Row rows[] = {
        {"R650-016X", "016", 0, 5},                   // digits only
        {"abcABC", "ABC", 0, 0},                      // the first of two
        {"abcABC", "ABC", 1, 3},                      // the next one from `from`
        {"xyzAB", "ab", 0, 3},                        // at the very end
        {"aaab", "AAB", 0, 1},                        // after a partial match
        {"<Tag>", "<TAG", 0, 0},                      // letters and signs mixed
        {"abc", "C", 2, 2},                           // starting on it
        {"abc", "c", 3, kNone},                       // from the end on
        {"ab", "b", 5, kNone},                        // from past the end
        {"abc", "abcd", 0, kNone},                    // longer than the text
        {"abcd", "cd", 3, kNone},                     // longer than what is left
        {"abc", "", 0, 0},                            // empty: found at `from`
        {"abc", "", 3, 3},                            // ... at the end too
        {"abc", "", 4, kNone},                        // ... but not past it
        {"", "", 0, 0},                               // ... in an empty text as well
        {"x[y", "{", 0, kNone},                       // not a letter
        {"\xC3\x89T\xC3\x89", "\xC3\xA9", 0, kNone},  // not ASCII
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "'" << row.pattern << "' in '" << row.text << "' from " << row.from);
        EXPECT_EQ(asciiFindIgnoringCase(row.text, row.pattern, row.from), row.at);
        // Folding both sides first and searching exactly gives the same answer.
        const std::string text = asciiLower(row.text);
        EXPECT_EQ(std::string_view(text).find(asciiLower(row.pattern), row.from), row.at);
    }
}

}  // namespace
}  // namespace vplatform
