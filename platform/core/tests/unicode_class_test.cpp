#include "platform/core/unicode_class.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vplatform::unicode {
namespace {

std::string hexOf(char32_t cp) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
    return text;
}

// Code points at the edges of the tables' ranges and of the ASCII short cut, each with its Unicode
// 15.0 general category.
TEST(UnicodeClass, DigitsAndAlphanumericsByGeneralCategory) {
    struct Case {
        char32_t cp;
        bool digit;
        bool alphanumeric;
        const char* what;
    };
    const Case cases[] = {
        {U'0', true, true, "ASCII zero (Nd)"},
        {U'9', true, true, "ASCII nine (Nd)"},
        {U'/', false, false, "the code point before zero (Po)"},
        {U':', false, false, "the code point after nine (Po)"},
        {U'A', false, true, "A (Lu)"},
        {U'z', false, true, "z (Ll)"},
        {U'@', false, false, "the code point before A (Po)"},
        {U'{', false, false, "the code point after z (Ps)"},
        {0x7F, false, false, "delete (Cc)"},
        {0xB2, false, true, "superscript two (No): a number, not a decimal digit"},
        {0xBD, false, true, "one half (No)"},
        {0xE9, false, true, "e with acute (Ll)"},
        {0x0301, false, true, "combining acute accent (Mn)"},
        {0x0660, true, true, "Arabic-Indic zero (Nd), first of its range"},
        {0x0669, true, true, "Arabic-Indic nine (Nd), last of its range"},
        {0x066A, false, false, "Arabic percent sign (Po), just after"},
        {0x0966, true, true, "Devanagari zero (Nd)"},
        {0x2160, false, true, "Roman numeral one (Nl)"},
        {0x2014, false, false, "em dash (Pd)"},
        {0x4E2D, false, true, "a CJK ideograph (Lo)"},
        {0xD800, false, false, "a surrogate (Cs)"},
        {0xFF10, true, true, "fullwidth zero (Nd)"},
        {0xFFFD, false, false, "the replacement character (So)"},
        {0x11F50, true, true, "Kawi zero (Nd), new in Unicode 15.0"},
        {0x1D7CE, true, true, "mathematical bold zero (Nd), first of a merged range"},
        {0x1D7FF, true, true, "mathematical monospace nine (Nd), last of it"},
        {0x1D800, false, false, "Sutton SignWriting hand (So), just after"},
        {0x1E4F9, true, true, "Nag Mundari nine (Nd), new in Unicode 15.0"},
        {0x1F600, false, false, "an emoji (So)"},
        {0x10FFFF, false, false, "the last code point (Cn)"},
        {0x110000, false, false, "past the last code point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hexOf(c.cp) + " " + c.what);
        EXPECT_EQ(isDecimalDigit(c.cp), c.digit);
        EXPECT_EQ(isAlphanumeric(c.cp), c.alphanumeric);
    }
}

// Every decimal digit is alphanumeric, and the digits come in runs of ten, each starting at a zero (the
// mathematical digits, U+1D7CE to U+1D7FF, are five runs side by side): a table whose ranges were cut,
// shifted or merged wrongly breaks one or the other.
TEST(UnicodeClass, DecimalDigitsComeInRunsOfTenAndAreAlphanumeric) {
    std::size_t digits = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (!isDecimalDigit(cp)) continue;
        ++digits;
        ASSERT_TRUE(isAlphanumeric(cp)) << hexOf(cp);
        const bool startsRun =
            !isDecimalDigit(cp - 1) || (cp >= 0x1D7CE && cp <= 0x1D7FF && (cp - 0x1D7CE) % 10 == 0);
        if (!startsRun) continue;
        for (char32_t k = 0; k < 10; ++k) ASSERT_TRUE(isDecimalDigit(cp + k)) << hexOf(cp + k);
    }
    EXPECT_EQ(digits, 680u) << "Unicode 15.0 has 680 decimal digits";
}

}  // namespace
}  // namespace vplatform::unicode
