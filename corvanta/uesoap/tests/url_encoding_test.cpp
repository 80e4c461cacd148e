#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "corvanta/uesoap/corvanta_url_encoding.h"

namespace vendamo {
namespace {

using S = CorvantaUesoapService;

TEST(CorvantaUrlEncodingTest, FormValueEncoding) {
    struct Case {
        std::optional<std::string> in;
        const char* out;
    };
    const Case cases[] = {
        {"a+b/c=d&e", "a%2Bb%2Fc%3Dd%26e"},
        {"two words", "two%20words"},
        {"swipe,tipadjust", "swipe,tipadjust"},
        {"100%", "100%25"},
        {"x#y\"<>", "x%23y%22%3C%3E"},
        {"caf\xC3\xA9", "caf%C3%A9"},  // UTF-8 bytes, not an empty text
        {"\xE2\x82\xAC"
         "5",
         "%E2%82%AC5"},
        {"-_.!~*'()", "-_.!~*'()"},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("(absent)"));
        EXPECT_EQ(S::rawurlencode(c.in), c.out);
    }
}

TEST(CorvantaUrlEncodingTest, StrictEncodings) {
    struct Case {
        std::optional<std::string> in;
        const char* ios7;
        const char* all;
    };
    const Case cases[] = {
        {"a b&c", "a%20b%26c", "a%20b%26c"},
        {"-._~", "-._~", "-._~"},
        {"!*'();:@&=+$,/?%#[]\"", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%22",
         "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%22"},
        {"\xC3\xA9", "%C3%A9", "%E9"},         // U+00E9: UTF-8 bytes, or the low byte of its code unit
        {"\xE2\x82\xAC", "%E2%82%AC", "%AC"},  // U+20AC: low byte 0xAC
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("(absent)"));
        EXPECT_EQ(S::rawurlencodeIOS7(c.in), c.ios7);
        EXPECT_EQ(S::rawurlencodeCFString(c.in), c.ios7);
        EXPECT_EQ(S::rawurlencodeAll(c.in), c.all);
    }
}

TEST(CorvantaUrlEncodingTest, Decoding) {
    struct Case {
        std::optional<std::string> in;
        const char* decoded;
        const char* decodedAll;
    };
    const Case cases[] = {
        {"a%20b", "a b", "a b"}, {"1+2", "1+2", "12"},
        {"%41!", "A!", "A"},     {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad%G1", "", "bad"},   {"cut%4", "", "cut4"},
        {"%FF", "", "\xFF"},  // not UTF-8
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("(absent)"));
        EXPECT_EQ(S::rawurldecode(c.in), c.decoded);
        EXPECT_EQ(S::rawurldecodeAll(c.in), c.decodedAll);
    }
}

TEST(CorvantaUrlEncodingTest, EncodedValuesDecodeBack) {
    for (const std::string text : {"x&UMtestmode=1", "a<b>&c", "caf\xC3\xA9 50%", "m/123456/ABC/"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::rawurldecode(S::rawurlencode(text)), text);
        EXPECT_EQ(S::rawurlencode(text).find_first_of("&=+ "), std::string::npos);
    }
}

TEST(CorvantaUrlEncodingTest, DecToCharTakesTheLowByte) {
    EXPECT_EQ(S::decToChar(65), "A");
    EXPECT_EQ(S::decToChar(0x141), "A");
    EXPECT_EQ(S::decToChar(0xE9), "\xC3\xA9");
}

}  // namespace
}  // namespace vendamo
