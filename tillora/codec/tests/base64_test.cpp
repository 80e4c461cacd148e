/*
 * Pins down the Base64 codec's results: padding when encoding, which irregular texts decode and to
 * what, and round trips over a range of lengths. Encoding gives nothing for empty input, while
 * decoding an empty text gives empty bytes.
 */
#include <gtest/gtest.h>

#include "tillora/codec/cc_base64.h"

using namespace vendamo;
using vplatform::Bytes;
using vplatform::bytesOf;

TEST(Base64Encode, PadsFinalGroups) {
    EXPECT_EQ(CCBase64::base64EncodeString("abc"), "YWJj");
    EXPECT_EQ(CCBase64::base64EncodeString("ab"), "YWI=");
    EXPECT_EQ(CCBase64::base64EncodeString("a"), "YQ==");
    EXPECT_EQ(CCBase64::base64EncodeString(""), std::nullopt);
    EXPECT_EQ(CCBase64::base64EncodeData(Bytes{}), std::nullopt);
    // These bytes reach the '/' of the standard alphabet: 00 FB FF splits into the six-bit values
    // 0, 15, 47 and 63, "APv/".
    const Bytes all = {0x00, 0xFB, 0xFF, 0x3E, 0x10};
    EXPECT_EQ(CCBase64::base64EncodeData(all), "APv/PhA=");
}

TEST(Base64Decode, EdgeCaseTable) {
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"YWJj", bytesOf("abc")},
        {"YW\nJj", bytesOf("abc")},
        {" Y W\tJ\r\nj\f", bytesOf("abc")},
        {"YQ", bytesOf("a")},
        {"YQ==", bytesOf("a")},
        {"YWI=", bytesOf("ab")},
        {"Y", Bytes{}},
        {"", Bytes{}},
        {"YQ==YQ==", Bytes{0x61, 0x06, 0x10}},
        {"APv/PhA=", Bytes{0x00, 0xFB, 0xFF, 0x3E, 0x10}},
        {"Y=Q", std::nullopt},
        {"Y=", std::nullopt},
        {"Y==", std::nullopt},
        {"YW-j", std::nullopt},
        {"YW_j", std::nullopt},
        {"YW\vJj", std::nullopt},
        {"YW\xC3\xA9Jj", std::nullopt},
    };
    // In "YQ==YQ==" the padding is skipped and YQYQ read as one group, giving 61 06 10. A lone "Y"
    // has too few bits for a byte and gives empty bytes.
    for (const auto& c : cases) EXPECT_EQ(CCBase64::base64DecodeString(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryLength) {
    Bytes data;
    for (int n = 1; n < 70; ++n) {
        // The cast wraps at 256: n = 7 gives 270, stored as 14.
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
        const auto text = CCBase64::base64EncodeData(data);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), (data.size() + 2) / 3 * 4);
        EXPECT_EQ(CCBase64::base64DecodeString(*text), data);
    }
}
