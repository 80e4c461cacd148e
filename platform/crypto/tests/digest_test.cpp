/*
 * Checks the digest, HMAC, CMAC and random byte functions against published answers and against
 * each other. The known-answer tests walk a table of inputs with their expected hex, and the
 * digest and HMAC ones then hold the shortcuts, such as sha256 or hmacSha1, to entries of the same
 * table. A threaded test works out its answers on one thread first and compares them with what
 * eight threads get at once. The other tests cover short buffers, two-part Triple DES keys, keys
 * of the wrong length and random output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/tests/test_support.h"

namespace vplatform::crypto {
namespace {

using testing::failsWith;
using testing::hex;
using testing::repeat;
using testing::toHex;

// 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding falls in a block of its own.
const std::string kMillionA(1000000, 'a');
// 56 characters, or 448 bits. The 0x80 padding byte and the 8-byte length bring that to 65, one
// more than a 64-byte block holds, so SHA-1 and SHA-256 must go on to a second block.
constexpr const char* k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct DigestVector {
    Digest d;
    std::string message;
    const char* expected;
};

TEST(Digest, KnownAnswers) {
    // The checks after the loop pick rows by position, so a row added or moved near the top shifts
    // the indexes 2, 7 and 11 used there.
    const DigestVector vectors[] = {
        // RFC 1321 appendix A.5
        {Digest::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Digest::Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {Digest::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Digest::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {Digest::Md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {Digest::Md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {Digest::Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180 examples
        {Digest::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Digest::Sha1, k448Bits, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {Digest::Sha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Digest::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Digest::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Digest::Sha256, k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Digest::Sha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {Digest::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& v : vectors) {
        // Cut to 40 characters, or a failure on the million-byte message would print all of it.
        SCOPED_TRACE(v.message.substr(0, 40));
        auto r = digest(v.d, asBytes(v.message));
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(toHex(*r), v.expected);
        // Four bytes more than the digest needs, all 0xAA. For SHA-256 that is 36 bytes: the
        // digest must fill the first 32 and the last one must still be 0xAA.
        Bytes out(digestSize(v.d) + 4, 0xAA);
        ASSERT_TRUE(digestInto(v.d, asBytes(v.message), out).ok());
        EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + digestSize(v.d))), v.expected);
        EXPECT_EQ(out.back(), 0xAA) << "wrote past the digest";
    }
    // Rows 11, 7 and 2 are the "abc" messages of SHA-256, SHA-1 and MD5.
    EXPECT_EQ(toHex(*sha256(asBytes("abc"))), vectors[11].expected);
    EXPECT_EQ(toHex(*sha1(asBytes("abc"))), vectors[7].expected);
    EXPECT_EQ(toHex(*md5(asBytes("abc"))), vectors[2].expected);
}

// Each thread keeps contexts of its own: threads hashing and signing at once each get their own
// message's digest, HMAC and CMAC.
TEST(Digest, ThreadsHashingAtOnceEachGetTheirOwnResults) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    struct Work {
        Bytes message;
        Bytes key;
        std::string digest, hmac, cmac;
    };
    // Filled completely before the first thread starts and not changed afterwards, so the threads
    // can read it without a lock.
    std::vector<Work> work;
    for (int t = 0; t < kThreads; ++t) {
        Work w;
        // Content, length and key all differ by thread: thread 3 hashes 4,099 bytes of 0x03 under
        // a key of sixteen 0x43 bytes. A result that strayed over from another thread would not
        // match.
        w.message = repeat(static_cast<std::uint8_t>(t), 4096 + t);
        w.key = repeat(static_cast<std::uint8_t>(0x40 + t), 16);
        // The expected values come from the same functions while no other worker runs, so this
        // test shows interference between threads; whether the values are right is for the
        // known-answer tests.
        w.digest = toHex(*sha256(w.message));
        w.hmac = toHex(*hmacSha256(w.key, w.message));
        w.cmac = toHex(*aesCmac(w.key, w.message));
        work.push_back(std::move(w));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, t] {
            const Work& w = work[t];
            for (int round = 0; round < kRounds; ++round) {
                const auto d = sha256(w.message);
                const auto h = hmacSha256(w.key, w.message);
                const auto c = aesCmac(w.key, w.message);
                // Each ok() comes before the value is read. A round with several bad results
                // counts once, so the total can reach 8 * 300 = 2,400 at most.
                if (!d.ok() || toHex(*d) != w.digest || !h.ok() || toHex(*h) != w.hmac || !c.ok() ||
                    toHex(*c) != w.cmac)
                    ++wrong;
            }
        });
    }
    // The threads hold references to work and wrong, so they must end before either goes out of
    // scope and before the count is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Digest, IntoBufferNeedsRoomForTheWholeDigest) {
    // One byte short of the 32 that SHA-256 produces.
    Bytes out(31);
    EXPECT_TRUE(failsWith(digestInto(Digest::Sha256, asBytes("abc"), out), kErrorBufferTooSmall));
}

struct MacVector {
    const char* name;
    Digest d;
    Bytes key;
    Bytes data;
    const char* expected;
};

TEST(Hmac, KnownAnswers) {
    // Goes with the 80-byte and 131-byte keys below. Both are longer than the 64-byte block, so
    // HMAC hashes the key first and works with the digest.
    const Bytes test6 = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
    const MacVector vectors[] = {
        // RFC 2202 section 3, cases 1, 2, 3 and 6
        {"2202-1", Digest::Sha1, repeat(0x0b, 20), bytesOf("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2202-2", Digest::Sha1, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"2202-3", Digest::Sha1, repeat(0xaa, 20), repeat(0xdd, 50),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"2202-6", Digest::Sha1, repeat(0xaa, 80), test6, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        // An empty key right after a real one: must not reuse the previous key
        {"empty-sha1", Digest::Sha1, {}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        // RFC 4231 section 4, cases 1, 2, 3 and 6
        {"4231-1", Digest::Sha256, repeat(0x0b, 20), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4231-2", Digest::Sha256, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"4231-3", Digest::Sha256, repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4231-6", Digest::Sha256, repeat(0xaa, 131), test6,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty-sha256",
         Digest::Sha256,
         {},
         {},
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    // The rows must run in table order: each empty key then follows a long real one, which is what
    // would show a key left over from the call before.
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        auto r = hmac(v.d, v.key, v.data);
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(toHex(*r), v.expected);
    }
    // Rows 1 and 6 are the "Jefe" cases of SHA-1 and SHA-256.
    EXPECT_EQ(toHex(*hmacSha1(bytesOf("Jefe"), asBytes("what do ya want for nothing?"))),
              vectors[1].expected);
    EXPECT_EQ(toHex(*hmacSha256(bytesOf("Jefe"), asBytes("what do ya want for nothing?"))),
              vectors[6].expected);
}

TEST(Cmac, KnownAnswers) {
    const Bytes aesKey = hex("2b3f4c92420bce57e3989dce43c2c7c5");
    const Bytes message =
        hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        std::size_t length;
        const char* expected;
    };
    // RFC 4493 section 4, examples 1 to 4
    for (const Case& c :
         {Case{0, "bb1d6929e95937287fa37d129b756746"}, Case{16, "070a16b46b4d4144f79bdd9dd04a287c"},
          Case{40, "dfa66747de9ae63030ca32611497c827"}, Case{64, "51f0bebf7e3b9d92fc49741779363cfe"}}) {
        SCOPED_TRACE(c.length);
        // Takes a prefix of the one 64-byte message. Lengths 0 and 40 end in an incomplete block,
        // which CMAC pads and mixes with its second subkey; 16 and 64 end on a full block and use
        // the first.
        auto r = aesCmac(aesKey, ByteView(message).first(c.length));
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(toHex(*r), c.expected);
    }
}

TEST(Cmac, TripleDesKnownAnswers) {
    // SP 800-38B appendix D.4, three-key TDEA, examples 5 to 8
    const Bytes key = hex("8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5");
    const Bytes message = hex("6bc1bee22e409f96 e93d7e117393172a ae2d8a571e03ac9c 9eb76fac45af8e51");
    // The same edges for an 8-byte block: nothing, one full block, two and a half blocks, and four
    // full ones.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "b7a688e122ffaf95"}, {8, "8e8f293136283797"}, {20, "743ddbe0ce2dc2ed"}, {32, "33e6b1092400eae5"}};
    for (const auto& [length, expected] : cases) {
        SCOPED_TRACE(length);
        auto r = cmac(Cipher::TripleDes, key, ByteView(message).first(length));
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(toHex(*r), expected);
    }
}

TEST(Cmac, TripleDesTwoPartKeyRunsAsK1K2K1) {
    const Bytes two = hex("0123456789abcdef fedcba9876543210");
    const Bytes three = hex("0123456789abcdef fedcba9876543210 0123456789abcdef");
    // 21 bytes are two full blocks and five bytes over, so the padded path is used as well.
    const Bytes data = bytesOf("twenty-one byte input");
    auto a = cmac(Cipher::TripleDes, two, data);
    auto b = cmac(Cipher::TripleDes, three, data);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 8u);
    EXPECT_EQ(*a, *b);
    // The last byte goes from 0x10 to 0x12. DES ignores the lowest bit of every key byte, so the
    // change has to be in a higher bit to give a different key.
    auto c = cmac(Cipher::TripleDes, hex("0123456789abcdef fedcba9876543212"),
                  data);  // 0x11 would only flip a parity bit
    ASSERT_TRUE(c.ok());
    EXPECT_NE(*a, *c);
}

TEST(Cmac, RejectsKeysOfTheWrongLength) {
    EXPECT_TRUE(failsWith(aesCmac(Bytes(15), asBytes("x")), kErrorInvalidKey));
    EXPECT_TRUE(failsWith(cmac(Cipher::TripleDes, Bytes(8), asBytes("x")), kErrorInvalidKey));
    // Single DES is refused although 8 bytes is its proper key length.
    EXPECT_TRUE(failsWith(cmac(Cipher::Des, Bytes(8), asBytes("x")), kErrorInvalidKey));
}

TEST(Random, FillsTheRequestedLengthWithFreshBytes) {
    auto a = randomBytes(32);
    auto b = randomBytes(32);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // Two different results don't show that both buffers were filled, so the first is also
    // compared with 32 zero bytes.
    EXPECT_NE(*a, Bytes(32, 0));
    // Asking for nothing is a success with an empty result, not an error.
    auto none = randomBytes(0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vplatform::crypto
