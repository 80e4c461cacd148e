/*
 * Checks the block cipher functions against published AES, DES and Triple-DES answers, and checks
 * how they refuse bad input. One table of vectors drives two parameterised tests, covering the
 * one-shot calls, in-place use and a reused BlockCipher; the concurrency test picks its rows from
 * the same table by position. The remaining tests cover two-part Triple-DES keys, empty input and
 * wrong sizes. None of the modes pads, so output is expected to be exactly as long as input
 * throughout.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/crypto/tests/test_support.h"

namespace vplatform::crypto {
namespace {

using testing::failsWith;
using testing::hex;
using testing::toHex;

// One known answer, with the binary fields as hex text. Some strings contain blanks between groups
// of digits, so the hex helper has to skip them.
struct CipherVector {
    const char* name;
    Cipher cipher;
    Mode mode;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipherText;
};

// Four AES blocks, 64 bytes, shared by the six SP 800-38A rows. Several blocks are needed to tell
// the modes apart, as CBC chaining first shows in the second block.
constexpr const char* kSp38aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kSp38aIv = "000102030405060708090a0b0c0d0e0f";
// 24 bytes, exactly three DES blocks, so it can be used without padding.
constexpr const char* kFips81Plain =
    "4e6f77206973207468652074696d6520666f7220616c6c20";  // "Now is the time for all "

// Consecutive rows share an algorithm with different keys, so a context that kept a previous key
// or direction would show.
const CipherVector kVectors[] = {
    // FIPS-197 appendix C
    {"fips197_aes128", Cipher::Aes, Mode::Ecb, "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197_aes192", Cipher::Aes, Mode::Ecb, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"fips197_aes256", Cipher::Aes, Mode::Ecb,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // SP 800-38A F.1 and F.2
    {"sp38a_ecb_aes128", Cipher::Aes, Mode::Ecb, "2b7e151628aed2a6abf7158809cf4f3c", "", kSp38aPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"sp38a_ecb_aes192", Cipher::Aes, Mode::Ecb, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "",
     kSp38aPlain,
     "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e"},
    {"sp38a_ecb_aes256", Cipher::Aes, Mode::Ecb,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "", kSp38aPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"sp38a_cbc_aes128", Cipher::Aes, Mode::Cbc, "2b7e151628aed2a6abf7158809cf4f3c", kSp38aIv, kSp38aPlain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"sp38a_cbc_aes192", Cipher::Aes, Mode::Cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp38aIv,
     kSp38aPlain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"sp38a_cbc_aes256", Cipher::Aes, Mode::Cbc,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp38aIv, kSp38aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // FIPS 81 appendix B, and the classic worked example of FIPS 46
    {"fips81_des_ecb", Cipher::Des, Mode::Ecb, "0123456789abcdef", "", kFips81Plain,
     "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
    {"fips46_des_ecb", Cipher::Des, Mode::Ecb, "133457799bbcdff1", "", "0123456789abcdef",
     "85e813540f0ab405"},
    {"fips81_des_cbc", Cipher::Des, Mode::Cbc, "0123456789abcdef", "1234567890abcdef", kFips81Plain,
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
    // SP 800-67 example: three keys, "The qufck brown fox jump"
    {"sp800_67_tdes3_ecb", Cipher::TripleDes, Mode::Ecb, "0123456789abcdef 23456789abcdef01 456789abcdef0123",
     "", "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
    // Two-key Triple-DES: the key check value block of the usual EMV test key
    {"tdes2_ecb_kcv", Cipher::TripleDes, Mode::Ecb, "0123456789abcdef fedcba9876543210", "",
     "0000000000000000", "08d7b4fb629d0885"},
    // Triple-DES with K1=K2=K3 is single DES: the FIPS 81 CBC example again
    {"tdes3_equal_keys_cbc", Cipher::TripleDes, Mode::Cbc,
     "0123456789abcdef 0123456789abcdef 0123456789abcdef", "1234567890abcdef", kFips81Plain,
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
};

// The fixture adds no state: each row of kVectors becomes one instance of every TEST_P below.
class CipherKnownAnswer : public ::testing::TestWithParam<CipherVector> {};

TEST_P(CipherKnownAnswer, EncryptsDecryptsAndWorksInPlace) {
    const auto& v = GetParam();
    const Bytes key = hex(v.key), iv = hex(v.iv), plain = hex(v.plain), expected = hex(v.cipherText);

    // A failed result holds no value to dereference, so ok() is asserted, ending the test, before
    // the content is compared.
    auto enc = encrypt(v.cipher, v.mode, key, iv, plain);
    ASSERT_TRUE(enc.ok()) << enc.error().description();
    EXPECT_EQ(toHex(*enc), toHex(expected));
    // Decrypts the published ciphertext rather than the one just produced, so a mistake made the
    // same way in both directions cannot cancel itself out.
    auto dec = decrypt(v.cipher, v.mode, key, iv, expected);
    ASSERT_TRUE(dec.ok()) << dec.error().description();
    EXPECT_EQ(toHex(*dec), toHex(plain));

    Bytes buffer = plain;
    // The same buffer is input and output. An implementation that overwrote input it had yet to
    // read would give a wrong result here, while the calls above with separate buffers would still
    // pass.
    auto n = cryptInto(v.cipher, v.mode, Direction::Encrypt, key, iv, buffer, buffer);
    ASSERT_TRUE(n.ok()) << n.error().description();
    EXPECT_EQ(*n, plain.size());
    EXPECT_EQ(toHex(buffer), toHex(expected));
}

// Runs one encrypting and one decrypting object twice over the same data. For the CBC rows, a
// cipher that kept its chaining value would start round 1 from the last ciphertext block instead
// of the IV and miss the expected text; for the ECB rows the second round only shows that the
// object can be reused.
TEST_P(CipherKnownAnswer, KeyedCipherRestartsFromTheIvOnEveryCall) {
    const auto& v = GetParam();
    const Bytes key = hex(v.key), iv = hex(v.iv), plain = hex(v.plain), expected = hex(v.cipherText);
    auto enc = BlockCipher::create(v.cipher, v.mode, Direction::Encrypt, key);
    auto dec = BlockCipher::create(v.cipher, v.mode, Direction::Decrypt, key);
    ASSERT_TRUE(enc.ok() && dec.ok());
    for (int round = 0; round < 2; ++round) {  // a second call must not continue the first's chain
        auto c = enc->process(iv, plain);
        ASSERT_TRUE(c.ok()) << c.error().description();
        EXPECT_EQ(toHex(*c), toHex(expected)) << "round " << round;
        auto p = dec->process(iv, expected);
        ASSERT_TRUE(p.ok()) << p.error().description();
        EXPECT_EQ(toHex(*p), toHex(plain)) << "round " << round;
    }
}

// The row name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Standards, CipherKnownAnswer, ::testing::ValuesIn(kVectors),
                         [](const auto& test) { return std::string(test.param.name); });

// Builds a 16-byte key K1 K2 and a 24-byte key K1 K2 K1 and expects equal ciphertexts from both.
TEST(Cipher, TwoPartTripleDesKeyRunsAsK1K2K1) {
    const Bytes k1 = hex("0123456789abcdef"), k2 = hex("fedcba9876543210");
    Bytes two = k1, three = k1;
    two.insert(two.end(), k2.begin(), k2.end());
    three.insert(three.end(), k2.begin(), k2.end());
    three.insert(three.end(), k1.begin(), k1.end());
    const Bytes iv = hex("1234567890abcdef"), data = hex(kFips81Plain);
    for (Mode mode : {Mode::Ecb, Mode::Cbc}) {
        // ECB must be given an empty IV, because passing one is refused with kErrorInvalidIv.
        const Bytes modeIv = mode == Mode::Cbc ? iv : Bytes{};
        auto a = tripleDesEncrypt(mode, two, modeIv, data);
        auto b = tripleDesEncrypt(mode, three, modeIv, data);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(*a, *b);
        // Without this, two calls that both returned the input unchanged would pass as equal.
        EXPECT_NE(*a, data);
    }
}

// Zero blocks in, zero blocks out. A cipher that added PKCS#7 padding would return a full 16-byte
// block here.
TEST(Cipher, EmptyInputGivesEmptyOutput) {
    auto r = aesEncrypt(Mode::Cbc, Bytes(16, 1), Bytes(16, 2), {});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
}

// Only the sizes matter for these cases, so the test fills key, IV and data with constant bytes.
// outSize is the room offered to the calls that write into a caller's buffer.
struct BadInput {
    const char* name;
    Cipher cipher;
    Mode mode;
    std::size_t keySize, ivSize, dataSize, outSize;
    ErrorCode code;
};

// Each row has a single thing wrong and is otherwise valid, so the expected code does not depend
// on the order of the checks. For example, "aes data 24" has a proper 32-byte key, a 16-byte IV
// and enough room, but 24 is not a multiple of 16. New rows should keep to this.
TEST(Cipher, RejectsBadShapesWithClearErrors) {
    const BadInput cases[] = {
        {"aes key 15", Cipher::Aes, Mode::Ecb, 15, 0, 16, 16, kErrorInvalidKey},
        {"aes key 0", Cipher::Aes, Mode::Ecb, 0, 0, 16, 16, kErrorInvalidKey},
        {"aes key 33", Cipher::Aes, Mode::Cbc, 33, 16, 16, 16, kErrorInvalidKey},
        {"des key 16", Cipher::Des, Mode::Ecb, 16, 0, 8, 8, kErrorInvalidKey},
        {"tdes key 8", Cipher::TripleDes, Mode::Ecb, 8, 0, 8, 8, kErrorInvalidKey},
        {"tdes key 32", Cipher::TripleDes, Mode::Ecb, 32, 0, 8, 8, kErrorInvalidKey},
        {"aes data 15", Cipher::Aes, Mode::Ecb, 16, 0, 15, 16, kErrorInvalidLength},
        {"aes data 24", Cipher::Aes, Mode::Cbc, 32, 16, 24, 24, kErrorInvalidLength},
        {"des data 12", Cipher::Des, Mode::Cbc, 8, 8, 12, 16, kErrorInvalidLength},
        {"cbc without iv", Cipher::Aes, Mode::Cbc, 16, 0, 16, 16, kErrorInvalidIv},
        {"aes cbc iv 8", Cipher::Aes, Mode::Cbc, 16, 8, 16, 16, kErrorInvalidIv},
        {"tdes cbc iv 16", Cipher::TripleDes, Mode::Cbc, 24, 16, 8, 8, kErrorInvalidIv},
        {"ecb with iv", Cipher::Des, Mode::Ecb, 8, 8, 8, 8, kErrorInvalidIv},
        {"out too small", Cipher::Aes, Mode::Ecb, 16, 0, 32, 16, kErrorBufferTooSmall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key(c.keySize, 0x11), iv(c.ivSize, 0x22), data(c.dataSize, 0x33);
        // The fill value acts as a marker: any byte written before the refusal would differ from
        // 0xEE in the comparison below.
        Bytes out(c.outSize, 0xEE);
        for (Direction d : {Direction::Encrypt, Direction::Decrypt}) {
            EXPECT_TRUE(failsWith(cryptInto(c.cipher, c.mode, d, key, iv, data, out), c.code));
            EXPECT_EQ(out, Bytes(c.outSize, 0xEE)) << "output touched on failure";
        }
        // encrypt takes no output buffer, so the case with too little room does not apply to it.
        if (c.code != kErrorBufferTooSmall) {
            EXPECT_TRUE(failsWith(encrypt(c.cipher, c.mode, key, iv, data), c.code));
        }
        // create sees only the key, so a bad key size must be reported there. IV, data length and
        // output room are known only at process, so for the other rows creation has to succeed
        // first.
        auto keyed = BlockCipher::create(c.cipher, c.mode, Direction::Encrypt, key);
        if (c.code == kErrorInvalidKey) {
            EXPECT_TRUE(failsWith(keyed, c.code));
        } else {
            ASSERT_TRUE(keyed.ok());
            EXPECT_TRUE(failsWith(keyed->process(iv, data, out), c.code));
        }
    }
}

TEST(Cipher, EachThreadGetsItsOwnContext) {
    // Known answers computed on fresh threads at once, with keys that differ between threads.
    const auto& a = kVectors[6];  // sp38a_cbc_aes128
    // Rows are picked by position, so adding one above them in kVectors shifts both indices.
    // Whatever they point to must stay AES in CBC mode, because the threads call aesEncrypt with
    // Mode::Cbc regardless of the row.
    const auto& b = kVectors[8];  // sp38a_cbc_aes256
    std::vector<std::thread> threads;
    // One counter per thread, sized before any thread starts. Each thread writes only its own
    // element and the vector never reallocates, so no lock is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs; the vectors
        // outlive the threads and are captured by reference.
        threads.emplace_back([&, t] {
            // Threads 1 and 3 use the 128-bit key, 0 and 2 the 256-bit one, so a context shared
            // between threads would mix keys and give wrong ciphertexts.
            const auto& v = t % 2 ? a : b;
            const Bytes key = hex(v.key), iv = hex(v.iv), plain = hex(v.plain), expected = hex(v.cipherText);
            for (int i = 0; i < 200; ++i) {
                auto r = aesEncrypt(Mode::Cbc, key, iv, plain);
                if (!r.ok() || *r != expected) ++failures[t];
            }
        });
    }
    // Joining comes before the comparison, so all counts are final and visible to this thread when
    // they are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vplatform::crypto
