/*
 * Checks the Base64 codec in both directions: known vectors, a comparison with OpenSSL,
 * whitespace, malformed text, buffer sizes and the lenient decoder. Failures go through failsWith,
 * which looks at domain, code and message together. The strict decoder must refuse what it cannot
 * read and say where, while the lenient one returns the bytes it could recover.
 */
#include "platform/core/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "platform/core/value.h"

namespace vplatform {
namespace {

// Asserts a failed result of the codec domain with the given code and a message.
template <class T>
::testing::AssertionResult failsWith(const Result<T>& r, CodecErrorCode code) {
    // Must come first, since error() throws on a successful result.
    if (r.ok()) return ::testing::AssertionFailure() << "succeeded, expected error code " << code;
    if (r.error().domain != kCodecErrorDomain || r.error().code != code)
        return ::testing::AssertionFailure()
               << "got " << r.error().description() << ", expected code " << code;
    if (r.error().localizedDescription.empty())
        return ::testing::AssertionFailure() << "error without a message";
    return ::testing::AssertionSuccess();
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // RFC 4648 section 10, and "abc"
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
        auto decoded = base64Decode(encoded);
        // Stops the test before the dereference below, which would throw on a failed result; the
        // streamed error() is evaluated only on failure.
        ASSERT_TRUE(decoded.ok()) << decoded.error().description();
        EXPECT_EQ(stringOf(*decoded), plain);
    }
}

TEST(Base64, AgreesWithOpenSslOnEveryLengthAndByte) {
    // A fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(1234);
    for (std::size_t len = 0; len < 200; ++len) {
        Bytes data(len);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        if (len == 192)
            for (std::size_t i = 0; i < len; ++i)
                data[i] = static_cast<std::uint8_t>(255 - i);  // '+' and '/'
        // One character more than the encoding, because EVP_EncodeBlock also writes a terminating
        // NUL; its return value leaves the NUL out, so the resize below drops it.
        std::string reference(base64EncodedSize(len) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), data.data(),
                                      static_cast<int>(len));
        reference.resize(static_cast<std::size_t>(n));

        const std::string encoded = base64Encode(data);
        ASSERT_EQ(encoded, reference) << "length " << len;
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded.ok()) << decoded.error().description();
        ASSERT_EQ(*decoded, data) << "length " << len;

        // The two extra "#" are outside the Base64 alphabet, so finding them intact shows that
        // nothing was written beyond the returned count.
        std::string into(encoded.size() + 2, '#');
        auto written = base64EncodeInto(data, into);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(into.substr(0, *written), encoded);
        EXPECT_EQ(into.substr(*written), "##");
    }
}

TEST(Base64, ToleratesWhitespaceAnywhere) {
    for (const char* text :
         {"Zm9v\r\nYmFy", " Zm9vYmFy ", "Zm9v\nYmFy\n", "Z m 9 v Y m F y", "\tZm9vYmFy\r\n"}) {
        SCOPED_TRACE(text);
        auto r = base64Decode(text);
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(stringOf(*r), "foobar");
    }
    // Whitespace may also separate the data from its padding and one "=" from the next.
    auto padded = base64Decode("Zm9v\nYg =\n=");
    ASSERT_TRUE(padded.ok()) << padded.error().description();
    EXPECT_EQ(stringOf(*padded), "foob");
    // Text of whitespace alone counts as empty input and succeeds with no bytes.
    auto blank = base64Decode(" \r\n");
    ASSERT_TRUE(blank.ok());
    EXPECT_TRUE(blank->empty());
}

TEST(Base64, RejectsInvalidTextWithItsPosition) {
    struct Case {
        std::string text;
        const char* mentions;  // part of the message that locates the fault
    };
    // Positions count from zero: in "Zm9v!mFy" the "!" is at 4. Padding is legal only after two or
    // three characters of a group of four, so "Z===" fails at 1, and "Zm=v" fails at 3, where the
    // second "=" is due. The explicit lengths matter for the NUL case, which would otherwise end
    // at "Zm".
    const Case cases[] = {
        {"Zm9v!mFy", "position 4"},
        {"Zm9v-_", "position 4"},  // the URL-safe alphabet is not standard Base64
        {std::string("Zm9v\xC3\xA9", 6), "0xC3"},
        {std::string("Zm\0v", 4), "0x00"},
        {"Zg", "ends inside"},
        {"Zg=", "ends inside"},
        {"Zm9vY", "ends inside"},
        {"Z===", "position 1"},
        {"=Zg=", "position 0"},
        {"Zm=v", "position 3"},
        {"Zg==Zg==", "position 4"},
        {"Zg===", "position 4"},
        {"Zm9v=", "position 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64Decode(c.text);
        ASSERT_TRUE(failsWith(r, kCodecErrorInvalidBase64));
        EXPECT_NE(r.error().localizedDescription.find(c.mentions), std::string::npos)
            << r.error().localizedDescription;
    }
}

TEST(Base64, IntoBufferChecksTheRoom) {
    // Eight characters without padding decode to 6 bytes, so 5 is one too few and 6 fits exactly.
    Bytes out(5);
    EXPECT_TRUE(failsWith(base64DecodeInto("Zm9vYmFy", out), kCodecErrorBufferTooSmall));
    Bytes exact(6);
    auto n = base64DecodeInto("Zm9vYmFy", exact);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 6u);
    EXPECT_EQ(stringOf(exact), "foobar");
    // Encoding 6 bytes takes 8 characters, one more than this buffer holds.
    std::string small(7, '\0');
    EXPECT_TRUE(failsWith(base64EncodeInto(asBytes("foobar"), small), kCodecErrorBufferTooSmall));
}

TEST(Base64, LenientDecodingSkipsForeignCharactersAndStopsAtPadding) {
    EXPECT_EQ(stringOf(base64DecodeLenient("Zm9v*Ym-Fy")), "foobar");
    EXPECT_EQ(stringOf(base64DecodeLenient("Zg==Zm9v")), "f");
    // The lone "Y" carries only 6 bits, less than a byte, and is dropped, where base64Decode
    // reports an error for the same text.
    EXPECT_EQ(stringOf(base64DecodeLenient("Zm9vY")), "foo");
    EXPECT_TRUE(base64DecodeLenient("!!").empty());
}

}  // namespace
}  // namespace vplatform
