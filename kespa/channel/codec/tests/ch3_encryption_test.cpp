/*
 * Checks the DES, Triple-DES, AES and DUKPT code against known answers, round trips and refused
 * input. The cipher classes work on raw bytes, and the utility wrappers offer the same ciphers on
 * hex text, so some vectors appear at both levels. Refused input shows as an empty result, which
 * the tests check directly. The DUKPT tests follow the derivation from base key and serial number
 * to the transaction key and its PIN and data variants, then look at the bit helpers for the
 * counter. Each test builds its own inputs and needs no order.
 */
#include "kespa/channel/codec/ch3_encryption.h"

#include <gtest/gtest.h>

#include <set>

#include "kespa/channel/codec/ch3_encryption_dukpt_server.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/tests/codec_test_support.h"
#include "platform/core/log.h"

using namespace draviton;
using vplatform::Bytes;

namespace {

using draviton::codec_test::h;
using draviton::codec_test::hex;
using draviton::codec_test::util;

TEST(Ciphers, PublishedVectors) {
    // DES (the classic worked example), Triple-DES (three-key ECB), AES-128 (FIPS-197), AES-CBC (SP 800-38A).
    EXPECT_EQ(hex(CH3_Encryption_DES_SC::encryptKey(h("0123456789ABCDEF"), h("133457799BBCDFF1"))),
              "85278D7EC514744A");
    // The three key parts differ, so using them in the wrong order would change the result; the 24
    // bytes are three separately encrypted blocks.
    EXPECT_EQ(hex(CH3_Encryption_TripleDES_SC::encryptKey(h("5468652071756663"
                                                            "6B2062726F776E20"
                                                            "666F78206A756D70"),
                                                          h("0123456789ABCDEF"
                                                            "23456789ABCDEF01"
                                                            "456789ABCDEF0123"))),
              "A826FD8CE53B855F"
              "CCE21C8112256FE6"
              "68D5C05DD9B6B900");
    EXPECT_EQ(hex(CH3_Encryption_AES::encryptKey(h("00112233445566778899AABBCCDDEEFF"),
                                                 h("00CF3BA3E3CC6CC2887CA4115725F521"))),
              "69C4E0D86A7B0430D8CDB78070B4C55A");
    const Bytes key = h("2B7E151628AED2A6ABF7158809CF4F3C");
    const Bytes iv = h("00CF3BA3E3CC6CC2887CA4115725F521");
    // Two blocks, because the second checks the chaining: it is mixed with the first block's
    // ciphertext, not with the IV.
    const Bytes plain =
        h("6BC1BEE22E409F96E93D7E117393172A"
          "AE2D8A571E03AC9C9EB76FAC45AF8E51");
    EXPECT_EQ(hex(CH3_Encryption_AES::encrypt_CBCKeyIV(plain, key, iv)),
              "7649ABAC8119B246CEE98E9B12E9197D"
              "5086CB9B507219EE95DB113A917678B2");
}

TEST(Ciphers, EveryModeRoundTripsAndZeroIvIsTheDefault) {
    // 24 bytes are three DES blocks but not a multiple of AES's 16, hence the separate 32-byte
    // data for AES.
    const Bytes data = h("00112233445566778899AABBCCDDEEFF0011223344556677");
    const Bytes key16 = h("0123456789ABCDEFFEDCBA9876543210");
    const Bytes key32 = h("00CF3BA3E3CC6CC2887CA4115725F521101112131415161718191A1B1C1D1E1F");
    const Bytes data32 = h("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(CH3_Encryption_DES_SC::decryptKey(CH3_Encryption_DES_SC::encryptKey(data, key16), key16), data);
    EXPECT_EQ(
        CH3_Encryption_DES_SC::decrypt_CBCKey(CH3_Encryption_DES_SC::encrypt_CBCKey(data, key16), key16),
        data);
    EXPECT_EQ(CH3_Encryption_TripleDES_SC::decrypt_CBCKey(
                  CH3_Encryption_TripleDES_SC::encrypt_CBCKey(data, key16), key16),
              data);
    EXPECT_EQ(CH3_Encryption_AES::decrypt_CBCKey(CH3_Encryption_AES::encrypt_CBCKey(data32, key32), key32),
              data32);
    // With a zero IV the first CBC block equals the ECB one, so the two modes differ from the
    // second block on. Single-block data would make this check fail.
    EXPECT_NE(CH3_Encryption_DES_SC::encrypt_CBCKey(data, key16),
              CH3_Encryption_DES_SC::encryptKey(data, key16));

    // The IV is 16 bytes although these ciphers use 8-byte blocks; the longer one is accepted.
    const Bytes zeroIv(16, 0);
    EXPECT_EQ(CH3_Encryption_TripleDES_SC::encrypt_CBCKeyIV(data, key16, zeroIv),
              CH3_Encryption_TripleDES_SC::encrypt_CBCKey(data, key16));
    // An empty IV is not an error but stands for all zeros.
    EXPECT_EQ(CH3_Encryption_TripleDES_SC::encrypt_CBCKeyIV(data, key16, {}),
              CH3_Encryption_TripleDES_SC::encrypt_CBCKey(data, key16));
    EXPECT_EQ(CH3_Encryption_AES::encrypt_CBCKeyIV(data32, key32, {}),
              CH3_Encryption_AES::encrypt_CBCKey(data32, key32));
}

TEST(Ciphers, KeysAsUsed) {
    const Bytes k1k2 = h("0123456789ABCDEFFEDCBA9876543210");
    const Bytes data = h("0011223344556677");
    // A 16-byte key is widened to 24 by repeating its first half as the third part: K1 K2 becomes
    // K1 K2 K1.
    EXPECT_EQ(hex(CH3_Encryption_TripleDES_SC::CheckKey(k1k2)),
              "0123456789ABCDEFFEDCBA98765432100123456789ABCDEF");
    EXPECT_EQ(
        CH3_Encryption_TripleDES_SC::encryptKey(data, k1k2),
        CH3_Encryption_TripleDES_SC::encryptKey(data, h("0123456789ABCDEFFEDCBA98765432100123456789ABCDEF")));
    // The repeat applies to exactly 16 bytes. Here there are 17: the odd last byte is dropped and
    // the third part is filled with zeros instead of K1, which gives a different key.
    EXPECT_EQ(hex(CH3_Encryption_TripleDES_SC::CheckKey(h("0123456789ABCDEFFEDCBA987654321011"))),
              "0123456789ABCDEFFEDCBA98765432100000000000000000");
    // Single DES takes the first 8 bytes and ignores the rest.
    EXPECT_EQ(hex(CH3_Encryption_DES_SC::CheckKey(k1k2)), "0123456789ABCDEF");
    // Three equal parts: single DES with the same IV.
    const Bytes k = h("133457799BBCDFF1");
    const Bytes iv = h("0102030405060708");
    // Triple-DES encrypts, decrypts and encrypts again; with equal parts the first two steps
    // cancel and one DES encryption is left. The nonzero IV shows that it is passed on as well.
    Bytes triple = k;
    triple.insert(triple.end(), k.begin(), k.end());
    triple.insert(triple.end(), k.begin(), k.end());
    EXPECT_EQ(CH3_Encryption_TripleDES_SC::encrypt_CBCKeyIV(data, triple, iv),
              CH3_Encryption_DES_SC::encrypt_CBCKeyIV(data, k, iv));
}

TEST(Ciphers, BadInputGivesEmptyBytes) {
    // Twelve is a multiple of neither 8 nor 16, so every cipher here must refuse it; there is no
    // padding.
    const Bytes twelve(12, 0x11);
    const Bytes key16(16, 0x22);
    EXPECT_TRUE(CH3_Encryption_DES_SC::encryptKey(twelve, key16).empty());
    EXPECT_TRUE(CH3_Encryption_TripleDES_SC::decrypt_CBCKey(twelve, key16).empty());
    EXPECT_TRUE(CH3_Encryption_AES::encryptKey(twelve, key16).empty());
    // The data is a whole block, so the 5-byte key is the sole reason for the refusal.
    EXPECT_TRUE(CH3_Encryption_DES_SC::encryptKey(Bytes(8, 1), Bytes(5, 1)).empty());  // key too short
    // The capture has to exist before the call to see its message. Twenty bytes lies between the
    // AES key sizes 16 and 24, and the data is valid.
    vplatform::LogCapture logs;
    EXPECT_TRUE(CH3_Encryption_AES::encryptKey(Bytes(16, 1), Bytes(20, 1)).empty());
    EXPECT_TRUE(logs.contains("AES key length error"));
}

TEST(UtilityCiphers, HexWrappersDigestXorAndRandom) {
    // False selects ECB. Lower-case input is accepted and the output is upper case.
    EXPECT_EQ(util().encrypt_DESKeyStringIsCBC("0123456789abcdef", "133457799BBCDFF1", false),
              "85278D7EC514744A");
    EXPECT_EQ(util().decrypt_DESKeyStringIsCBC("85278D7EC514744A", "133457799BBCDFF1", false),
              "0123456789ABCDEF");
    const std::string tdes =
        util().encrypt_TDESKeyStringIsCBC("0011223344556677", "0123456789ABCDEFFEDCBA9876543210", true);
    EXPECT_EQ(util().decrypt_TDESKeyStringIsCBC(tdes, "0123456789ABCDEFFEDCBA9876543210", true),
              "0011223344556677");
    EXPECT_EQ(util().encrypt_AESKeyStringIsCBC("00112233445566778899AABBCCDDEEFF",
                                               "00CF3BA3E3CC6CC2887CA4115725F521", false),
              "69C4E0D86A7B0430D8CDB78070B4C55A");
    // Two bytes are no whole AES block; the wrapper turns the refusal into an empty string.
    EXPECT_EQ(util().encrypt_AESKeyStringIsCBC("0011", "00CF3BA3E3CC6CC2887CA4115725F521", false), "");
    const Bytes data = h("0011223344556677");
    const Bytes key = h("0123456789ABCDEF");
    EXPECT_EQ(util().decrypt_DESKeyDataIsCBC(util().encrypt_DESKeyDataIsCBC(data, key, true), key, true),
              data);

    // The flag decides whether the string is hashed as characters or first read as hex; "abc" is
    // the bytes 61 62 63, so both digests agree.
    EXPECT_EQ(util().sha1IsAsciiInput("abc", true), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(util().sha1IsAsciiInput("616263", false), "A9993E364706816ABA3E25717850C26C9CD0D89D");

    EXPECT_EQ(util().XORDataString2("0F0F", "0F0F"), "0000");
    // The first operand sets the length: F0^0F = FF and F0^FF = 0F, and the extra 00 of the second
    // is ignored.
    EXPECT_EQ(util().XORDataString2("F0F0", "0FFF00"), "FF0F");
    EXPECT_TRUE(util().XORData2({}, h("01")).empty());
    EXPECT_TRUE(util().XORData2(h("0102"), h("01")).empty());  // too short a second operand is refused

    EXPECT_EQ(util().getRandomHexString(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        // The argument counts bytes, so 4 gives 8 digits.
        const std::string r = util().getRandomHexString(4);
        ASSERT_EQ(r.size(), 8u);
        EXPECT_TRUE(util().isValidHexString(r)) << r;
        EXPECT_EQ(r.find_first_of("abcdef"), std::string::npos) << r;
        seen.insert(r);
    }
    EXPECT_GT(seen.size(), 1u);  // a fresh draw each call, not a fixed sequence
    for (int i = 0; i < 50; ++i) {
        // The lower bound can be drawn, the upper one cannot.
        const int v = util().getRandomNumberWithRangeMax(-3, 4);
        EXPECT_GE(v, -3);
        EXPECT_LT(v, 4);
    }
    // An empty range gives back its lower bound.
    EXPECT_EQ(util().getRandomNumberWithRangeMax(5, 5), 5);
}

// A generator stuck on one value, or on part of the range, fails here; a miss by chance is below 1e-25.
TEST(UtilityCiphers, RandomDrawsCoverTheirWholeRange) {
    // 512 bytes are 1024 digits. The chance that some digit is missing is about 16 x (15/16)^1024,
    // near 3e-28; for the 500 numbers below it is 7 x (6/7)^500, smaller still.
    const std::string digits = util().getRandomHexString(512);
    ASSERT_EQ(digits.size(), 1024u);
    EXPECT_EQ(std::set<char>(digits.begin(), digits.end()).size(), 16u) << digits;
    std::set<int> values;
    for (int i = 0; i < 500; ++i) values.insert(util().getRandomNumberWithRangeMax(-3, 4));
    EXPECT_EQ(values, (std::set<int>{-3, -2, -1, 0, 1, 2, 3}));
}

// ANSI X9.24-1 test data: BDK 0123456789ABCDEFFEDCBA9876543210, KSN FFFF9876543210E0000n.
TEST(Dukpt, PublishedKeysOfTheStandard) {
    const Bytes bdk = h("0123456789ABCDEFFEDCBA9876543210");
    // Fifteen fixed digits and five from the counter make the 20 digits of a 10-byte serial
    // number, so the suffix must have five digits.
    const auto ksn = [](const char* counter) { return h(std::string("FFFF9876543210E") + counter); };
    EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::GetIPEKBdk(ksn("00000"), bdk)),
              "6AC292FAA1315B4D858AB3A3D7D5933A");
    // A counter of zero has no bits set, so no derivation step runs and the initial key itself
    // comes back.
    EXPECT_EQ(CH3_Encryption_DUKPTServer::GetDukptKeyBdk(ksn("00000"), bdk),
              CH3_Encryption_DUKPTServer::GetIPEKBdk(ksn("00000"), bdk));
    // Current transaction keys (one derivation step each)...
    const std::pair<const char*, const char*> currentKeys[] = {
        {"00001", "042666B49184CFA368DE9628D0397BC9"},
        {"00002", "C46551CEF9FD24B0AA9AD834130D3BC7"},
        {"00004", "279C0F6AEED0BE652B2C733E1383AE91"},
        {"00008", "27F66D5244FF62E1AA6F6120EDEB4280"},
    };
    for (const auto& [counter, key] : currentKeys)
        EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::GetDukptKeyBdk(ksn(counter), bdk)), key) << counter;
    // ...and PIN encryption keys, two derivation steps each.
    const std::pair<const char*, const char*> pinKeys[] = {
        {"00003", "0DF3D9422ACA561A47676D07AD6BAD05"},
        {"00005", "5F8DC6D2C845C1DA508DDC048093B8C0"},
    };
    for (const auto& [counter, key] : pinKeys)
        EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::GetPinKeyVarBdk(ksn(counter), bdk)), key) << counter;
    // The PIN variant inverts the last byte of each key half: against the transaction key for
    // counter 1, A3 becomes 5C and C9 becomes 36.
    EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::GetPinKeyVarBdk(ksn("00001"), bdk)),
              "042666B49184CF5C68DE9628D0397B36");
    // The data variant inverts the sixth byte of each half instead: 84 becomes 7B and 39 becomes
    // C6.
    EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::GetDataKeyVarBdk(ksn("00001"), bdk)),
              "042666B4917BCFA368DE9628D0C67BC9");
    // Not the variant above but a key derived further from it, so the two calls are not
    // interchangeable.
    EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::GetDataKeyBdk(ksn("00001"), bdk)),
              "448D3F076D8304036A55A3D7E0055A78");
    // Nine bytes instead of ten: a short serial number is refused, not padded.
    EXPECT_TRUE(CH3_Encryption_DUKPTServer::GetIPEKBdk(h("FFFF9876543210E000"), bdk).empty());
}

TEST(Dukpt, CounterHelpers) {
    // 0xB5 is 10110101 in binary, which has five ones.
    EXPECT_EQ(CH3_Encryption_DUKPTServer::CountOne(0xB5), 5);
    EXPECT_EQ(CH3_Encryption_DUKPTServer::SearchOneCore(0x00), 0x00);
    // Keeps the highest set bit: 0101 becomes 0100. Zero has none and stays zero.
    EXPECT_EQ(CH3_Encryption_DUKPTServer::SearchOneCore(0x05), 0x04);
    // The same over three bytes: a single bit remains in the whole counter, here 02 out of the 03
    // in the middle byte.
    EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::SearchOne(h("000300"))), "000200");
    EXPECT_EQ(hex(CH3_Encryption_DUKPTServer::SearchOne(h("000000"))), "000000");
    Bytes reg = h("9876543210E00000");
    Bytes counter = h("000003");
    // One derivation step's bookkeeping, done in place: the chosen bit 2 is set in the register
    // and taken out of the counter, so 3 becomes 1. Repeating this until the counter is zero
    // visits each set bit once, highest first.
    CH3_Encryption_DUKPTServer::procCounterCounterCounterTemp(reg, counter, h("000002"));
    EXPECT_EQ(hex(reg), "9876543210E00002");
    EXPECT_EQ(hex(counter), "000001");
}

}  // namespace
