// PBKDF2 with HMAC-SHA1 on the bare SHA-1 block function.
//
// Each round of PBKDF2-HMAC-SHA1 hashes a 20-byte value under a fixed key: two SHA-1 blocks once the
// key's inner and outer pads are hashed ahead. The EVP interfaces redo context copies and provider
// dispatch around every block, which costs more than the blocks; here a round is two calls of the
// block function on five chaining words. The result is the same bytes, bit for bit.

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <thread>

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

// From this many rounds on, a key of two or more output blocks has its second half worked on a
// thread of its own: a block's chain of rounds cannot be split, and one core's SHA unit runs two
// chains no faster than one after the other. Below it the thread costs more than it saves.
constexpr std::uint32_t kPbkdfThreadedRounds = 4096;

}  // namespace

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
                deriveBlocks(inner, outer, salt, iterations, mine, outputBlocks - mine, out);
            });
        } catch (const std::system_error&) {
            mine = outputBlocks;  // no thread to be had: all of it here
        }
    }
    deriveBlocks(inner, outer, salt, iterations, 0, mine, out);
    if (helper.joinable()) helper.join();
    // The pad states are as secret as the key they were made from.
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    return Done{};
}

}  // namespace vplatform::crypto
