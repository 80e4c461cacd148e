// PBKDF2 with HMAC-SHA1 on the bare SHA-1 block function.
//
// Each round of PBKDF2-HMAC-SHA1 hashes a 20-byte value under a fixed key: two SHA-1 blocks once the
// key's inner and outer pads are hashed ahead. The EVP interfaces redo context copies and provider
// dispatch around every block, which costs more than the blocks; here a round is two calls of the
// block function on five chaining words. The result is the same bytes, bit for bit.
//
// On a processor with the SHA extensions the rounds run on them directly, the chaining words kept in
// vector registers from one block to the next: the 20-byte value and its padding are the next block's
// message words as they stand, with no bytes written or read between blocks.

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VPLATFORM_PBKDF2_HAS_SHA_NI 1
#endif

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_util.h"

namespace vplatform::crypto {
namespace {

constexpr std::size_t kPbkdfBlock = SHA_CBLOCK;          // 64
constexpr std::size_t kPbkdfDigest = SHA_DIGEST_LENGTH;  // 20
// Output blocks worked in step: their chains are independent, so the processor overlaps them.
constexpr std::size_t kPbkdfLanes = 2;

void pbkdfPutWord(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The block function is only reachable through the interface OpenSSL 3 marks deprecated; the EVP
// ones cannot start from a chaining state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The state after one 64-byte block: its chaining words, and the count of bytes hashed that a later
// SHA1_Final pads with.
SHA_CTX pbkdfStartFrom(const std::uint8_t* block) {
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, block, kPbkdfBlock);
    return ctx;
}

// One block from `start` over `block`; the 20-byte digest goes back into the block's head. `ctx` is
// the caller's scratch, wiped once at the end rather than on every block.
void pbkdfCompress(const SHA_CTX& start, SHA_CTX& ctx, std::uint8_t* block) {
    ctx.h0 = start.h0;
    ctx.h1 = start.h1;
    ctx.h2 = start.h2;
    ctx.h3 = start.h3;
    ctx.h4 = start.h4;
    SHA1_Transform(&ctx, block);
    pbkdfPutWord(block, ctx.h0);
    pbkdfPutWord(block + 4, ctx.h1);
    pbkdfPutWord(block + 8, ctx.h2);
    pbkdfPutWord(block + 12, ctx.h3);
    pbkdfPutWord(block + 16, ctx.h4);
}

// HMAC(key, salt || INT(index)) from the pad states, into the block's head.
void pbkdfFirstRound(const SHA_CTX& inner, const SHA_CTX& outer, ByteView salt, std::uint32_t index,
                     std::uint8_t* block) {
    std::uint8_t count[4];
    pbkdfPutWord(count, index);
    SHA_CTX ctx = inner;
    SHA1_Update(&ctx, salt.data(), salt.size());
    SHA1_Update(&ctx, count, sizeof count);
    SHA1_Final(block, &ctx);
    ctx = outer;
    SHA1_Update(&ctx, block, kPbkdfDigest);
    SHA1_Final(block, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

#pragma GCC diagnostic pop

// A 20-byte message after one block of pad: its SHA-1 padding and bit length (84 bytes) stay put in
// the block while the digest in its head changes.
void pbkdfPadShortMessage(std::uint8_t* block) {
    std::memset(block + kPbkdfDigest, 0, kPbkdfBlock - kPbkdfDigest);
    block[kPbkdfDigest] = 0x80;
    constexpr std::uint32_t bits = (kPbkdfBlock + kPbkdfDigest) * 8;
    pbkdfPutWord(block + kPbkdfBlock - 4, bits);
}

using PbkdfBlocks = std::array<std::array<std::uint8_t, kPbkdfBlock>, kPbkdfLanes>;
using PbkdfSums = std::array<std::array<std::uint8_t, kPbkdfDigest>, kPbkdfLanes>;

// Output blocks [first, first + count) of the key into `out`, in pairs of lanes.
void deriveBlocks(const SHA_CTX& inner, const SHA_CTX& outer, ByteView salt, std::uint32_t iterations,
                  std::size_t firstBlock, std::size_t count, MutableByteView out) {
    alignas(16) PbkdfBlocks blocks{};
    PbkdfSums sums{};
    std::array<SHA_CTX, kPbkdfLanes> scratch{};
    for (std::size_t first = firstBlock; first < firstBlock + count; first += kPbkdfLanes) {
        const std::size_t lanes = std::min(kPbkdfLanes, firstBlock + count - first);
        for (std::size_t l = 0; l < lanes; ++l) {
            pbkdfFirstRound(inner, outer, salt, static_cast<std::uint32_t>(first + l + 1), blocks[l].data());
            std::memcpy(sums[l].data(), blocks[l].data(), kPbkdfDigest);
            pbkdfPadShortMessage(blocks[l].data());
        }
        for (std::uint32_t round = 1; round < iterations; ++round) {
            for (std::size_t l = 0; l < lanes; ++l) pbkdfCompress(inner, scratch[l], blocks[l].data());
            for (std::size_t l = 0; l < lanes; ++l) pbkdfCompress(outer, scratch[l], blocks[l].data());
            for (std::size_t l = 0; l < lanes; ++l)
                for (std::size_t j = 0; j < kPbkdfDigest; ++j) sums[l][j] ^= blocks[l][j];
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t at = (first + l) * kPbkdfDigest;
            std::memcpy(out.data() + at, sums[l].data(), std::min(kPbkdfDigest, out.size() - at));
        }
    }
    OPENSSL_cleanse(blocks.data(), sizeof blocks);
    OPENSSL_cleanse(sums.data(), sizeof sums);
    OPENSSL_cleanse(scratch.data(), sizeof scratch);
}

#ifdef VPLATFORM_PBKDF2_HAS_SHA_NI

#define VPLATFORM_PBKDF2_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// SHA-1 chaining words as the SHA instructions hold them: A..D in one register (A in the top lane), E
// in the top lane of another.
struct ShaLanes {
    __m128i abcd;
    __m128i e;
};

// Four rounds with the next message words scheduled alongside, as the instructions pair them.
#define VPLATFORM_PBKDF2_SHA_STEP(ea, eb, ma, mb, mc, md, f) \
    ea = _mm_sha1nexte_epu32(ea, ma);                        \
    eb = abcd;                                               \
    mb = _mm_sha1msg2_epu32(mb, ma);                         \
    abcd = _mm_sha1rnds4_epu32(abcd, ea, f);                 \
    md = _mm_sha1msg1_epu32(md, ma);                         \
    mc = _mm_xor_si128(mc, ma)

// One block from `start` over the message words m0..m3 (each word in its lane, the first in the top).
VPLATFORM_PBKDF2_SHA_TARGET inline ShaLanes shaBlock(const ShaLanes& start, __m128i m0, __m128i m1,
                                                     __m128i m2, __m128i m3) {
    __m128i abcd = start.abcd;
    __m128i e0 = _mm_add_epi32(start.e, m0);
    __m128i e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    VPLATFORM_PBKDF2_SHA_STEP(e0, e1, m0, m1, m2, m3, 0);  // rounds 16-19
    VPLATFORM_PBKDF2_SHA_STEP(e1, e0, m1, m2, m3, m0, 1);  // 20-23
    VPLATFORM_PBKDF2_SHA_STEP(e0, e1, m2, m3, m0, m1, 1);
    VPLATFORM_PBKDF2_SHA_STEP(e1, e0, m3, m0, m1, m2, 1);
    VPLATFORM_PBKDF2_SHA_STEP(e0, e1, m0, m1, m2, m3, 1);
    VPLATFORM_PBKDF2_SHA_STEP(e1, e0, m1, m2, m3, m0, 1);
    VPLATFORM_PBKDF2_SHA_STEP(e0, e1, m2, m3, m0, m1, 2);  // 40-43
    VPLATFORM_PBKDF2_SHA_STEP(e1, e0, m3, m0, m1, m2, 2);
    VPLATFORM_PBKDF2_SHA_STEP(e0, e1, m0, m1, m2, m3, 2);
    VPLATFORM_PBKDF2_SHA_STEP(e1, e0, m1, m2, m3, m0, 2);
    VPLATFORM_PBKDF2_SHA_STEP(e0, e1, m2, m3, m0, m1, 2);
    VPLATFORM_PBKDF2_SHA_STEP(e1, e0, m3, m0, m1, m2, 3);  // 60-63
    VPLATFORM_PBKDF2_SHA_STEP(e0, e1, m0, m1, m2, m3, 3);
    e1 = _mm_sha1nexte_epu32(e1, m1);  // 68-71
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    m3 = _mm_xor_si128(m3, m1);
    e0 = _mm_sha1nexte_epu32(e0, m2);  // 72-75
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
    e1 = _mm_sha1nexte_epu32(e1, m3);  // 76-79
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    return ShaLanes{_mm_add_epi32(abcd, start.abcd), _mm_sha1nexte_epu32(e0, start.e)};
}

#undef VPLATFORM_PBKDF2_SHA_STEP

int shaWord(const std::uint8_t* p) {
    return static_cast<int>(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                            static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
VPLATFORM_PBKDF2_SHA_TARGET ShaLanes shaLanesOf(const SHA_CTX& ctx) {
    return ShaLanes{_mm_set_epi32(static_cast<int>(ctx.h0), static_cast<int>(ctx.h1),
                                  static_cast<int>(ctx.h2), static_cast<int>(ctx.h3)),
                    _mm_set_epi32(static_cast<int>(ctx.h4), 0, 0, 0)};
}
#pragma GCC diagnostic pop

// The same as deriveBlocks, on the SHA instructions.
VPLATFORM_PBKDF2_SHA_TARGET void deriveBlocksSha(const SHA_CTX& innerCtx, const SHA_CTX& outerCtx,
                                                 ByteView salt, std::uint32_t iterations,
                                                 std::size_t firstBlock, std::size_t count,
                                                 MutableByteView out) {
    std::array<ShaLanes, 2> pads{shaLanesOf(innerCtx), shaLanesOf(outerCtx)};
    // A 20-byte message after a block of pad: E's word, then 0x80 and zeros, and 84 bytes' bit length.
    const __m128i padding = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i length = _mm_set_epi32(0, 0, 0, (kPbkdfBlock + kPbkdfDigest) * 8);
    const __m128i topLane = _mm_set_epi32(-1, 0, 0, 0);
    alignas(16) std::array<ShaLanes, kPbkdfLanes> values{};
    alignas(16) std::array<ShaLanes, kPbkdfLanes> sums{};
    std::array<std::uint8_t, kPbkdfBlock> first{};
    for (std::size_t at = firstBlock; at < firstBlock + count; at += kPbkdfLanes) {
        const std::size_t lanes = std::min(kPbkdfLanes, firstBlock + count - at);
        for (std::size_t l = 0; l < lanes; ++l) {
            pbkdfFirstRound(innerCtx, outerCtx, salt, static_cast<std::uint32_t>(at + l + 1), first.data());
            const std::uint8_t* d = first.data();
            values[l] = ShaLanes{_mm_set_epi32(shaWord(d), shaWord(d + 4), shaWord(d + 8), shaWord(d + 12)),
                                 _mm_set_epi32(shaWord(d + 16), 0, 0, 0)};
            sums[l] = values[l];
        }
        for (std::uint32_t round = 1; round < iterations; ++round) {
            for (std::size_t l = 0; l < lanes; ++l) {
                ShaLanes& v = values[l];
                v = shaBlock(pads[0], v.abcd, _mm_or_si128(_mm_and_si128(v.e, topLane), padding), zero,
                             length);
                v = shaBlock(pads[1], v.abcd, _mm_or_si128(_mm_and_si128(v.e, topLane), padding), zero,
                             length);
                sums[l].abcd = _mm_xor_si128(sums[l].abcd, v.abcd);
                sums[l].e = _mm_xor_si128(sums[l].e, v.e);
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            alignas(16) std::array<std::uint32_t, 8> words{};
            _mm_store_si128(reinterpret_cast<__m128i*>(words.data()), sums[l].abcd);
            _mm_store_si128(reinterpret_cast<__m128i*>(words.data() + 4), sums[l].e);
            // Lanes from the bottom: D, C, B, A; then E in the top lane of the second.
            const std::uint32_t digest[5] = {words[3], words[2], words[1], words[0], words[7]};
            for (std::size_t w = 0; w < 5; ++w) pbkdfPutWord(first.data() + 4 * w, digest[w]);
            const std::size_t offset = (at + l) * kPbkdfDigest;
            std::memcpy(out.data() + offset, first.data(), std::min(kPbkdfDigest, out.size() - offset));
            OPENSSL_cleanse(words.data(), sizeof words);
        }
    }
    OPENSSL_cleanse(first.data(), sizeof first);
    OPENSSL_cleanse(values.data(), sizeof values);
    OPENSSL_cleanse(sums.data(), sizeof sums);
    OPENSSL_cleanse(pads.data(), sizeof pads);
}

#undef VPLATFORM_PBKDF2_SHA_TARGET

bool hasShaInstructions() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1) || !(ecx & bit_SSSE3))
            return false;
        return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
    }();
    return has;
}

#endif

std::atomic<bool> shaInstructionsAllowed{true};

void deriveBlocksFastest(const SHA_CTX& inner, const SHA_CTX& outer, ByteView salt, std::uint32_t iterations,
                         std::size_t firstBlock, std::size_t count, MutableByteView out) {
#ifdef VPLATFORM_PBKDF2_HAS_SHA_NI
    if (hasShaInstructions() && shaInstructionsAllowed.load(std::memory_order_relaxed))
        return deriveBlocksSha(inner, outer, salt, iterations, firstBlock, count, out);
#endif
    deriveBlocks(inner, outer, salt, iterations, firstBlock, count, out);
}

// From this many rounds on, a key of two or more output blocks has its second half worked on a
// thread of its own: a block's chain of rounds cannot be split, and one core's SHA unit runs two
// chains no faster than one after the other. Below it the thread costs more than it saves.
constexpr std::uint32_t kPbkdfThreadedRounds = 4096;

}  // namespace

void allowShaInstructionsForTesting(bool allowed) { shaInstructionsAllowed.store(allowed); }

Status pbkdf2HmacSha1Into(ByteView password, ByteView salt, std::uint32_t iterations, MutableByteView out) {
    const detail::MeteredCpu metered;
    if (iterations == 0 || out.empty())
        return makeError(kErrorInvalidLength, "PBKDF2 needs at least one round and one byte of output");
    if (out.size() / kPbkdfDigest >= 0xFFFFFFFFu)
        return makeError(kErrorInvalidLength, "PBKDF2 output too long");

    // The HMAC key: a password longer than a block is hashed first.
    std::array<std::uint8_t, kPbkdfBlock> key{};
    if (password.size() > kPbkdfBlock) {
        if (auto hashed = digestInto(Digest::Sha1, password, MutableByteView(key.data(), kPbkdfDigest));
            !hashed) {
            OPENSSL_cleanse(key.data(), key.size());
            return hashed.error();
        }
    } else if (!password.empty()) {
        std::memcpy(key.data(), password.data(), password.size());
    }
    std::array<std::uint8_t, kPbkdfBlock> pad{};
    for (std::size_t i = 0; i < kPbkdfBlock; ++i) pad[i] = key[i] ^ 0x36;
    SHA_CTX inner = pbkdfStartFrom(pad.data());
    for (std::size_t i = 0; i < kPbkdfBlock; ++i) pad[i] = key[i] ^ 0x5c;
    SHA_CTX outer = pbkdfStartFrom(pad.data());
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(pad.data(), pad.size());

    const std::size_t outputBlocks = (out.size() + kPbkdfDigest - 1) / kPbkdfDigest;
    std::size_t mine = outputBlocks;
    std::thread helper;
    if (outputBlocks >= 2 && iterations >= kPbkdfThreadedRounds) {
        mine = (outputBlocks + 1) / 2;
        try {
            helper = std::thread([&] {
                const detail::MeteredCpu helperMetered;
                deriveBlocksFastest(inner, outer, salt, iterations, mine, outputBlocks - mine, out);
            });
        } catch (const std::system_error&) {
            mine = outputBlocks;  // no thread to be had: all of it here
        }
    }
    deriveBlocksFastest(inner, outer, salt, iterations, 0, mine, out);
    if (helper.joinable()) helper.join();
    // The pad states are as secret as the key they were made from.
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    return Done{};
}

}  // namespace vplatform::crypto
