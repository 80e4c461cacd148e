#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "platform/crypto/crypto.h"
#include "platform/crypto/tests/test_support.h"

namespace vplatform::crypto {
namespace {

using namespace std::string_literals;
using testing::failsWith;
using testing::toHex;

struct Pbkdf2Vector {
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    const char* expected;
};

// Both ways of working the rounds, where the processor has the SHA instructions: with them, and
// without as on one that has none. Back to the default at the end.
class ShaInstructions {
  public:
    explicit ShaInstructions(bool allowed)
        : trace_(__FILE__, __LINE__, allowed ? "SHA instructions" : "none") {
        allowShaInstructionsForTesting(allowed);
    }
    ~ShaInstructions() { allowShaInstructionsForTesting(true); }
    ShaInstructions(const ShaInstructions&) = delete;
    ShaInstructions& operator=(const ShaInstructions&) = delete;

  private:
    ::testing::ScopedTrace trace_;
};

// One more byte than asked for is offered: nothing may be written past the key.
Bytes derive(const std::string& password, const std::string& salt, std::uint32_t iterations,
             std::size_t length) {
    Bytes out(length + 1, 0xAA);
    const auto status =
        pbkdf2HmacSha1Into(asBytes(password), asBytes(salt), iterations, MutableByteView(out.data(), length));
    EXPECT_TRUE(status.ok()) << status.error().description();
    EXPECT_EQ(out.back(), 0xAA) << "wrote past the key";
    out.pop_back();
    return out;
}

TEST(Pbkdf2HmacSha1, KnownAnswers) {
    // RFC 6070 section 2 (the 16777216-round vector left out for its time)
    const Pbkdf2Vector vectors[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const bool sha : {true, false}) {
        const ShaInstructions use(sha);
        for (const auto& v : vectors) {
            SCOPED_TRACE(v.password + " / " + std::to_string(v.iterations));
            const std::size_t length = std::string(v.expected).size() / 2;
            EXPECT_EQ(toHex(derive(v.password, v.salt, v.iterations, length)), v.expected);
        }
    }
}

// The shapes the short cuts depend on, against OpenSSL's own derivation: keys shorter than, as long
// as and longer than a block (a long one is hashed first), and outputs that end inside, on and after
// a digest and a pair of digests, since output blocks are worked in pairs and, for long derivations,
// in two halves.
TEST(Pbkdf2HmacSha1, SameBytesAsTheLibraryDerivation) {
    struct Case {
        const char* name;
        std::string password;
        std::size_t length;
        std::uint32_t iterations;
    };
    const std::string salt = "\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef";
    const Case cases[] = {
        {"a store key: 64000 rounds, 32 bytes", "4718", 32, 64000},
        {"empty password", "", 32, 3},
        {"a 63-byte password", std::string(63, 'p'), 32, 5},
        {"a 64-byte password", std::string(64, 'p'), 32, 5},
        {"a 65-byte password, hashed first", std::string(65, 'p'), 32, 5},
        {"a zero byte inside", "key\0one"s, 32, 5},
        {"one byte", "pw", 1, 7},
        {"one digest", "pw", 20, 7},
        {"one byte into the second digest", "pw", 21, 7},
        {"two digests", "pw", 40, 7},
        {"one byte into the third digest", "pw", 41, 7},
        {"three digests and a part", "pw", 65, 7},
        // From 4096 rounds a key of two or more digests is worked in two halves, one on a thread of its
        // own: the halves must meet in their places, whatever the count.
        {"two digests in halves", "pw", 40, 4096},
        {"three digests in uneven halves", "pw", 60, 4096},
        {"three digests and a part in halves", "pw", 65, 4096},
        {"one digest: no halves", "pw", 20, 4096},
    };
    for (const bool sha : {true, false}) {
        const ShaInstructions use(sha);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes expected(c.length);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(c.password.data(), static_cast<int>(c.password.size()),
                                             reinterpret_cast<const unsigned char*>(salt.data()),
                                             static_cast<int>(salt.size()), static_cast<int>(c.iterations),
                                             static_cast<int>(c.length), expected.data()),
                      1);
            EXPECT_EQ(toHex(derive(c.password, salt, c.iterations, c.length)), toHex(expected));
        }
    }
}

TEST(Pbkdf2HmacSha1, NoRoundsOrNoOutputIsRefused) {
    Bytes out(20);
    EXPECT_TRUE(failsWith(pbkdf2HmacSha1Into(asBytes("pw"), asBytes("salt"), 0, out), kErrorInvalidLength));
    EXPECT_TRUE(failsWith(pbkdf2HmacSha1Into(asBytes("pw"), asBytes("salt"), 1, MutableByteView()),
                          kErrorInvalidLength));
}

// The meter adds up a derivation's CPU time (its helper thread's too) while on, and nothing while off.
TEST(CryptoCpuMeter, AddsUpADerivationOnlyWhileOn) {
    Bytes out(40);  // two output blocks: the second is derived on a helper thread
    const auto derive = [&] {
        ASSERT_TRUE(pbkdf2HmacSha1Into(asBytes("pw"), asBytes("salt"), 200000, out).ok());
    };
    setCpuMetering(false);
    auto before = meteredCpu();
    derive();
    EXPECT_EQ(meteredCpu(), before);

    setCpuMetering(true);
    before = meteredCpu();
    derive();
    const auto metered = meteredCpu() - before;
    setCpuMetering(false);
    // 400,000 rounds of two SHA-1 blocks each take well over a millisecond on any machine.
    EXPECT_GT(metered, std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace vplatform::crypto
