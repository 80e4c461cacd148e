// Digests, HMAC, CMAC and random bytes.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>

#include "platform/core/exit_time_destructor.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_util.h"

namespace vplatform::crypto {
namespace {

using detail::MacCtxPtr;
using detail::MdCtxPtr;

// Computes digests and MACs through OpenSSL's EVP interface and fills buffers from its random
// generator. The digest, HMAC and CMAC paths share one shape: find the fetched algorithm, take the
// calling thread's cached context for it, restart that context, feed the data in pieces, then
// finish and check the length written. Fetched algorithms are shared by the whole process, while
// contexts belong to one thread, so concurrent calls need no lock here. Failures come back as
// error results.
constexpr std::size_t kDigestCount = 3;
// Indexed by the numeric value of Digest through indexOf, so the order here has to match the
// enumerators. The context arrays below use the same index.
constexpr std::array<const char*, kDigestCount> kDigestNames = {"MD5", "SHA1", "SHA256"};

std::size_t indexOf(Digest d) { return static_cast<std::size_t>(d); }

const EVP_MD* fetchedDigest(Digest d) {
    // Built once, on first use, and kept for the life of the process, which spares later calls the
    // provider lookup.
    static const std::array<EVP_MD*, kDigestCount> table = [] {
        std::array<EVP_MD*, kDigestCount> t{};
        // A digest the providers don't offer leaves a null in its own slot; the others stay
        // usable, and digestInto reports the missing one by name.
        for (std::size_t i = 0; i < kDigestCount; ++i) t[i] = EVP_MD_fetch(nullptr, kDigestNames[i], nullptr);
        // A failed fetch queues an OpenSSL error that would otherwise turn up in some later,
        // unrelated report.
        ERR_clear_error();
        return t;
    }();
    return table[indexOf(d)];
}

// The caller owns the returned reference. Both callers keep it in a function-level static, so the
// fetch runs once for each MAC and a null result is remembered, not retried.
EVP_MAC* fetchedMac(const char* name) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, name, nullptr);
    ERR_clear_error();
    return mac;
}

// Feeds data in pieces that fit the int-sized interfaces some providers still have underneath.
template <class Update>
bool feed(ByteView data, Update update) {
    // 1 GiB fits a signed 32-bit int: 2.5 GiB of data goes in as pieces of 1, 1 and 0.5 GiB.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    // Empty data makes no update call and still succeeds, which gives the digest or MAC of the
    // empty message.
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kChunk, data.size() - done);
        if (!update(data.data() + done, n)) return false;
        done += n;
    }
    return true;
}

// A MAC key of zero length must still be passed as a non-null pointer: a null key tells OpenSSL to
// reuse the previous key held by the (per-thread, reused) context.
const std::uint8_t* keyPointer(ByteView key) {
    // Static, so the pointer stays valid after the return.
    static const std::uint8_t empty = 0;
    return key.empty() ? &empty : key.data();
}

}  // namespace

// Writes digestSize(d) bytes at the start of out; a longer buffer keeps its remaining bytes as
// they were.
Status digestInto(Digest d, ByteView data, MutableByteView out) {
    const std::size_t size = digestSize(d);
    if (out.size() < size)
        return makeError(kErrorBufferTooSmall, "digest needs " + std::to_string(size) +
                                                   " bytes of output, got " + std::to_string(out.size()));
    const EVP_MD* md = fetchedDigest(d);
    if (!md)
        return makeError(kErrorOperationFailed, std::string(kDigestNames[indexOf(d)]) + " is unavailable");

    // One context per digest per thread; after the first use it is restarted with its own method.
    // Freed as its thread ends, and no other thread reaches it: its destructor stays.
    VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN;
    thread_local std::array<MdCtxPtr, kDigestCount> contexts;
    VPLATFORM_EXIT_TIME_DESTRUCTOR_END;
    auto& ctx = contexts[indexOf(d)];
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    if (!ctx) return makeError(kErrorOperationFailed, "out of memory for a digest context");
    // A context that was never initialised has no method yet and must be given one. Later calls
    // pass null, which makes OpenSSL keep the method already set and only reset the hashing state.
    const bool fresh = EVP_MD_CTX_get0_md(ctx.get()) == nullptr;
    unsigned int written = 0;
    // The init also discards whatever an earlier call that failed halfway left in the context.
    if (EVP_DigestInit_ex2(ctx.get(), fresh ? md : nullptr, nullptr) != 1 ||
        !feed(data,
              [&](const std::uint8_t* p, std::size_t n) { return EVP_DigestUpdate(ctx.get(), p, n) == 1; }) ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &written) != 1 || written != size)
        return detail::openSslError(kErrorOperationFailed, std::string(kDigestNames[indexOf(d)]) + " failed");
    return Done{};
}

Result<Bytes> digest(Digest d, ByteView data) {
    Bytes out(digestSize(d));
    auto r = digestInto(d, data, out);
    if (!r) return r.error();
    return out;
}

Result<Bytes> hmac(Digest d, ByteView key, ByteView data) {
    // One HMAC context per digest per thread, created with its digest; each call only re-keys it.
    // Freed as its thread ends, and no other thread reaches it: its destructor stays.
    VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN;
    thread_local std::array<MacCtxPtr, kDigestCount> contexts;
    VPLATFORM_EXIT_TIME_DESTRUCTOR_END;
    auto& ctx = contexts[indexOf(d)];
    if (!ctx) {
        static EVP_MAC* const mac = fetchedMac("HMAC");
        if (!mac) return makeError(kErrorOperationFailed, "HMAC is unavailable");
        MacCtxPtr fresh(EVP_MAC_CTX_new(mac));
        // A length of 0 makes OpenSSL measure the name itself. The cast is there because the
        // constructor takes a non-const pointer.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                                   OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestNames[indexOf(d)]), 0),
                               OSSL_PARAM_construct_end()};
        if (!fresh || EVP_MAC_CTX_set_params(fresh.get(), params) != 1)
            return detail::openSslError(kErrorOperationFailed,
                                        std::string("HMAC-") + kDigestNames[indexOf(d)] + " is unavailable");
        // Stored only once the digest is set, so a failed set-up leaves the slot empty and the
        // next call tries again.
        ctx = std::move(fresh);
    }
    Bytes out(digestSize(d));
    std::size_t written = 0;
    if (EVP_MAC_init(ctx.get(), keyPointer(key), key.size(), nullptr) != 1 ||
        !feed(data,
              [&](const std::uint8_t* p, std::size_t n) { return EVP_MAC_update(ctx.get(), p, n) == 1; }) ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size())
        return detail::openSslError(kErrorOperationFailed,
                                    std::string("HMAC-") + kDigestNames[indexOf(d)] + " failed");
    return out;
}

Result<Bytes> cmac(Cipher cipher, ByteView key, ByteView data) {
    // These values index both kNames and contexts; kCount is the array size and also marks that no
    // key length matched.
    enum { kAes128, kAes192, kAes256, kTdes, kCount };
    static constexpr std::array<const char*, kCount> kNames = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
                                                               "DES-EDE3-CBC"};
    std::size_t id = kCount;
    std::array<std::uint8_t, 24> widened{};
    ByteView effectiveKey = key;
    if (cipher == Cipher::Aes) {
        if (key.size() == 16) id = kAes128;
        if (key.size() == 24) id = kAes192;
        if (key.size() == 32) id = kAes256;
        if (id == kCount)
            return makeError(kErrorInvalidKey,
                             "AES-CMAC key must be 16, 24 or 32 bytes, got " + std::to_string(key.size()));
    } else if (cipher == Cipher::TripleDes) {
        if (key.size() == 16) {
            std::memcpy(widened.data(), key.data(), 16);
            // Two-key Triple-DES uses the first key again as the third: bytes 0-15 are copied as
            // they are, and bytes 0-7 are repeated at 16-23.
            std::memcpy(widened.data() + 16, key.data(), 8);
            // This is a view, so widened must stay intact until EVP_MAC_init has read the key.
            effectiveKey = widened;
        } else if (key.size() != 24) {
            return makeError(kErrorInvalidKey,
                             "Triple-DES CMAC key must be 16 or 24 bytes, got " + std::to_string(key.size()));
        }
        id = kTdes;
    } else {
        return makeError(kErrorInvalidKey, "CMAC is offered over AES and Triple-DES only");
    }

    // Freed as its thread ends, and no other thread reaches it: its destructor stays.
    VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN;
    thread_local std::array<MacCtxPtr, kCount> contexts;
    VPLATFORM_EXIT_TIME_DESTRUCTOR_END;
    auto& ctx = contexts[id];
    if (!ctx) {
        static EVP_MAC* const mac = fetchedMac("CMAC");
        if (!mac) return makeError(kErrorOperationFailed, "CMAC is unavailable");
        MacCtxPtr fresh(EVP_MAC_CTX_new(mac));
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(kNames[id]), 0),
            OSSL_PARAM_construct_end()};
        if (!fresh || EVP_MAC_CTX_set_params(fresh.get(), params) != 1)
            return detail::openSslError(kErrorOperationFailed,
                                        std::string("CMAC over ") + kNames[id] + " is unavailable");
        ctx = std::move(fresh);
    }
    // The tag is one full cipher block, not truncated: 16 bytes for AES, 8 for Triple-DES.
    Bytes out(blockSize(cipher));
    std::size_t written = 0;
    // The outcome is held in ok so that the widened key is wiped before success or failure is
    // returned.
    const bool ok = EVP_MAC_init(ctx.get(), effectiveKey.data(), effectiveKey.size(), nullptr) == 1 &&
                    feed(data, [&](const std::uint8_t* p,
                                   std::size_t n) { return EVP_MAC_update(ctx.get(), p, n) == 1; }) &&
                    EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
    OPENSSL_cleanse(widened.data(), widened.size());
    if (!ok)
        return detail::openSslError(kErrorOperationFailed,
                                    std::string("CMAC over ") + kNames[id] + " failed");
    return out;
}

Status randomFill(MutableByteView out) {
    // RAND_bytes takes its count as an int. A 3 GiB request becomes 2147483647 bytes and then
    // 1073741825.
    constexpr std::size_t kChunk = INT_MAX;
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t n = std::min(kChunk, out.size() - done);
        // A failure on a later piece leaves the earlier ones filled, so the buffer's contents
        // count only when the result is Done.
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
            return detail::openSslError(kErrorOperationFailed, "random generator failed");
        done += n;
    }
    return Done{};
}

Result<Bytes> randomBytes(std::size_t count) {
    Bytes out(count);
    auto r = randomFill(out);
    if (!r) return r.error();
    return out;
}

void wipe(MutableByteView bytes) {
    // OPENSSL_cleanse is used because a plain memset on memory that is not read again may be
    // optimised away.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vplatform::crypto
