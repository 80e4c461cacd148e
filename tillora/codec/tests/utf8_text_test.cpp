/*
 * Runs the UTF-8 reader over two tables, one of well-formed characters and one of malformed
 * sequences. Each row is checked against decoding, validity, length and masking together, so a
 * change that makes one of them count characters differently from the others shows up at once. The
 * codePoints helper turns repeated single steps of the reader into a list, which lets both tests
 * compare whole texts.
 */
#include "tillora/codec/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace vendamo;

namespace {

constexpr char32_t kBad = U'\uFFFD';

// Collects what the reader yields from the first byte to the last. The position is checked after
// each step, because a reader that stayed in place would loop forever here; such a step is
// recorded as a failure and the code points read so far are returned.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t before = pos;
        out.push_back(nextCodePoint(text, pos));
        if (pos <= before || pos > text.size()) {
            ADD_FAILURE() << "the reader did not move forward within the text";
            break;
        }
    }
    return out;
}

}  // namespace

// Every shortest form from one to four bytes, up to the last code point, reads as itself.
TEST(Utf8Text, WellFormedCharactersReadWhole) {
    const struct {
        // A literal converted to a view ends at its first zero byte, so the row for code point 0
        // gives its length of 1 explicitly; without it the text would be empty.
        std::string_view text;
        char32_t cp;
    } cases[] = {
        {"A", U'A'},
        {std::string_view("\x00", 1), 0},
        {"\x7F", 0x7F},
        {"\xC2\x80", 0x80},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xED\x9F\xBF", 0xD7FF},  // last before the surrogates
        {"\xEE\x80\x80", 0xE000},  // first after them
        {"\xEF\xBF\xBD", 0xFFFD},  // the replacement character itself, sent as such
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        std::size_t pos = 0;
        EXPECT_EQ(nextCodePoint(c.text, pos), c.cp);
        // The position must land exactly at the end, which shows that the whole sequence was
        // consumed and not just its lead byte.
        EXPECT_EQ(pos, c.text.size());
        EXPECT_TRUE(isUtf8(c.text));
        // The neighbours show that reading works from the middle of a text and stops at the right
        // byte. For 0x800 the framed text has five bytes but three code points, so the length is 3
        // and the mask is "***".
        const std::string framed = "a" + std::string(c.text) + "b";
        EXPECT_EQ(codePoints(framed), (std::vector<char32_t>{U'a', c.cp, U'b'}));
        EXPECT_EQ(utf8Length(framed), 3u);
        EXPECT_EQ(maskedText(framed), "***");
    }
}

// A malformed sequence is one replacement character for its first byte; the reader goes on from the
// next, so nothing after it is swallowed and no byte is read past the end.
TEST(Utf8Text, MalformedSequencesAreRefusedByteByByte) {
    const struct {
        const char* what;
        std::string_view text;
        // The size of this list is also the expected character count and the expected number of
        // mask characters.
        std::vector<char32_t> read;
    } cases[] = {
        {"a lone continuation byte", "\x80", {kBad}},
        {"continuation bytes only", "\xBF\x80", {kBad, kBad}},
        {"an overlong NUL", "\xC0\x80", {kBad, kBad}},
        {"an overlong two-byte form", "\xC1\xBF", {kBad, kBad}},
        {"an overlong three-byte form", "\xE0\x9F\xBF", {kBad, kBad, kBad}},
        {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", {kBad, kBad, kBad, kBad}},
        {"the first high surrogate", "\xED\xA0\x80", {kBad, kBad, kBad}},
        {"the last high surrogate", "\xED\xAF\xBF", {kBad, kBad, kBad}},
        {"the first low surrogate", "\xED\xB0\x80", {kBad, kBad, kBad}},
        {"the last low surrogate", "\xED\xBF\xBF", {kBad, kBad, kBad}},
        {"an encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", {kBad, kBad, kBad, kBad, kBad, kBad}},
        {"past the last code point", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
        {"the largest four-byte form", "\xF7\xBF\xBF\xBF", {kBad, kBad, kBad, kBad}},
        {"a five-byte lead", "\xF8\x88\x80\x80\x80", {kBad, kBad, kBad, kBad, kBad}},
        {"a six-byte lead", "\xFC\x84\x80\x80\x80\x80", {kBad, kBad, kBad, kBad, kBad, kBad}},
        {"byte FE", "\xFE", {kBad}},
        {"byte FF", "\xFF", {kBad}},
        {"a lead followed by ASCII",
         "\xC3"
         "A",
         {kBad, U'A'}},
        {"a three-byte form cut by ASCII",
         "\xE2\x82"
         "A",
         {kBad, kBad, U'A'}},
        {"a four-byte form cut by a lead", "\xF0\x9F\xE2\x82\xAC", {kBad, kBad, 0x20AC}},
        {"a two-byte form cut by the end", "\xC3", {kBad}},
        {"a three-byte form cut by the end", "\xE2\x82", {kBad, kBad}},
        {"a four-byte form cut by the end", "\xF0\x9F\x98", {kBad, kBad, kBad}},
        // The view ends inside a character whose last byte is still in memory past it.
        {"a character cut by the view", std::string_view("\xE2\x82\xAC", 2), {kBad, kBad}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codePoints(c.text), c.read);
        EXPECT_FALSE(isUtf8(c.text));
        // With text after it, a sequence that was cut by the end is now cut by a space. The row
        // "\xC3" therefore goes through the continuation-byte check here, and through the
        // end-of-text check in the line above.
        EXPECT_FALSE(isUtf8("ok " + std::string(c.text) + " ok"));
        EXPECT_EQ(utf8Length(c.text), c.read.size());
        EXPECT_EQ(maskedText(c.text), std::string(c.read.size(), '*'));
    }
    // Empty text has no byte to refuse, so it is valid and has length 0.
    EXPECT_TRUE(isUtf8(""));
    EXPECT_EQ(utf8Length(""), 0u);
}
