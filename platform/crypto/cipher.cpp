// Block ciphers without padding. Two-key Triple-DES runs as three-key DES-EDE3 with K1|K2|K1. Single
// DES comes from OpenSSL's legacy provider, loaded into a library context of our own so that the host
// program's default context is left as it set it up; where the legacy module is missing, single DES
// runs as DES-EDE3 with K|K|K, which gives the same results at three times the cipher work.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/core/exit_time_destructor.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_util.h"

namespace vplatform::crypto {
namespace {

using detail::CipherCtxPtr;

// Every algorithm the wrappers run, fetched once per process.
enum CipherId : std::size_t {
    kAes128Ecb,
    kAes128Cbc,
    kAes192Ecb,
    kAes192Cbc,
    kAes256Ecb,
    kAes256Cbc,
    kTdesEcb,
    kTdesCbc,
    kDesEcb,
    kDesCbc,
    kCipherIdCount
};

constexpr std::array<const char*, kCipherIdCount> kCipherNames = {
    "AES-128-ECB", "AES-128-CBC",  "AES-192-ECB",  "AES-192-CBC", "AES-256-ECB",
    "AES-256-CBC", "DES-EDE3-ECB", "DES-EDE3-CBC", "DES-ECB",     "DES-CBC",
};

// The library context that holds the legacy provider (single DES); null when the module is missing.
// Both live for the process's life: ciphers fetched from them are kept in the table below.
OSSL_LIB_CTX* legacyContext() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c && !OSSL_PROVIDER_load(c, "legacy")) {
            OSSL_LIB_CTX_free(c);
            c = nullptr;
        }
        ERR_clear_error();
        return c;
    }();
    return context;
}

const EVP_CIPHER* fetched(CipherId id) {
    // Fetching by name is costly in OpenSSL 3; the method objects are kept for the process's life.
    static const std::array<EVP_CIPHER*, kCipherIdCount> table = [] {
        std::array<EVP_CIPHER*, kCipherIdCount> t{};
        for (std::size_t i = 0; i < kDesEcb; ++i) t[i] = EVP_CIPHER_fetch(nullptr, kCipherNames[i], nullptr);
        ERR_clear_error();
        return t;
    }();
    // Single DES is fetched on first use only, so a process that never runs it never loads the module.
    static const std::array<EVP_CIPHER*, 2> single = [] {
        std::array<EVP_CIPHER*, 2> t{};
        if (OSSL_LIB_CTX* context = legacyContext()) {
            t[0] = EVP_CIPHER_fetch(context, kCipherNames[kDesEcb], nullptr);
            t[1] = EVP_CIPHER_fetch(context, kCipherNames[kDesCbc], nullptr);
        }
        ERR_clear_error();
        return t;
    }();
    return id >= kDesEcb ? single[id - kDesEcb] : table[id];
}

const char* cipherLabel(Cipher c) {
    switch (c) {
        case Cipher::Des:
            return "DES";
        case Cipher::TripleDes:
            return "Triple-DES";
        case Cipher::Aes:
            return "AES";
    }
    return "cipher";
}

const char* modeLabel(Mode m) { return m == Mode::Ecb ? "ECB" : "CBC"; }

// The key as the fetched algorithm takes it; two-key Triple-DES keys (and single DES keys without the
// legacy module) are widened to 24 bytes here.
class PreparedKey {
  public:
    ~PreparedKey() {
        if (widened_) OPENSSL_cleanse(buf_.data(), buf_.size());
    }

    std::optional<Error> prepare(Cipher cipher, Mode mode, ByteView key) {
        const bool cbc = mode == Mode::Cbc;
        switch (cipher) {
            case Cipher::Aes:
                switch (key.size()) {
                    case 16:
                        id_ = cbc ? kAes128Cbc : kAes128Ecb;
                        break;
                    case 24:
                        id_ = cbc ? kAes192Cbc : kAes192Ecb;
                        break;
                    case 32:
                        id_ = cbc ? kAes256Cbc : kAes256Ecb;
                        break;
                    default:
                        return makeError(kErrorInvalidKey, "AES key must be 16, 24 or 32 bytes, got " +
                                                               std::to_string(key.size()));
                }
                key_ = key.data();
                return std::nullopt;
            case Cipher::Des:
                if (key.size() != 8)
                    return makeError(kErrorInvalidKey,
                                     "DES key must be 8 bytes, got " + std::to_string(key.size()));
                if (fetched(cbc ? kDesCbc : kDesEcb)) {
                    id_ = cbc ? kDesCbc : kDesEcb;
                    key_ = key.data();
                    return std::nullopt;
                }
                widen(key.data(), key.data(), key.data());
                break;
            case Cipher::TripleDes:
                if (key.size() == 16) {
                    widen(key.data(), key.data() + 8, key.data());
                } else if (key.size() == 24) {
                    key_ = key.data();
                } else {
                    return makeError(kErrorInvalidKey, "Triple-DES key must be 16 or 24 bytes, got " +
                                                           std::to_string(key.size()));
                }
                break;
        }
        id_ = cbc ? kTdesCbc : kTdesEcb;
        return std::nullopt;
    }

    CipherId id() const { return id_; }
    const std::uint8_t* key() const { return key_; }

  private:
    void widen(const std::uint8_t* k1, const std::uint8_t* k2, const std::uint8_t* k3) {
        std::memcpy(buf_.data(), k1, 8);
        std::memcpy(buf_.data() + 8, k2, 8);
        std::memcpy(buf_.data() + 16, k3, 8);
        key_ = buf_.data();
        widened_ = true;
    }

    std::array<std::uint8_t, 24> buf_{};
    const std::uint8_t* key_ = nullptr;
    CipherId id_ = kAes128Ecb;
    bool widened_ = false;
};

std::optional<Error> checkShape(Cipher cipher, Mode mode, ByteView iv, std::size_t dataSize,
                                std::size_t outSize) {
    const std::size_t block = blockSize(cipher);
    if (mode == Mode::Cbc && iv.size() != block)
        return makeError(kErrorInvalidIv, std::string(cipherLabel(cipher)) + "-CBC needs an IV of " +
                                              std::to_string(block) + " bytes, got " +
                                              std::to_string(iv.size()));
    if (mode == Mode::Ecb && !iv.empty())
        return makeError(kErrorInvalidIv, std::string(cipherLabel(cipher)) + "-ECB takes no IV");
    if (dataSize % block != 0)
        return makeError(kErrorInvalidLength, std::string(cipherLabel(cipher)) +
                                                  " data must be a multiple of " + std::to_string(block) +
                                                  " bytes, got " + std::to_string(dataSize));
    if (outSize < dataSize)
        return makeError(kErrorBufferTooSmall, "output buffer of " + std::to_string(outSize) +
                                                   " bytes is too small for " + std::to_string(dataSize));
    return std::nullopt;
}

// Padding is switched off at every (re)initialisation: with it on, the final call would write a
// block past the output that the caller sized for unpadded data.
const OSSL_PARAM* noPadding() {
    static unsigned int zero = 0;
    static const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &zero),
                                        OSSL_PARAM_construct_end()};
    return params;
}

// Runs an initialised context over whole blocks.
Result<std::size_t> run(EVP_CIPHER_CTX* ctx, ByteView data, std::uint8_t* out, Cipher cipher, Mode mode,
                        Direction direction) {
    constexpr std::size_t kChunk = std::size_t{1} << 30;  // whole blocks, within int
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t n = std::min(kChunk, data.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + done, &written, data.data() + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(written) != n)
            return detail::openSslError(
                kErrorOperationFailed, std::string(cipherLabel(cipher)) + "-" + modeLabel(mode) +
                                           (direction == Direction::Encrypt ? " encryption" : " decryption") +
                                           " failed");
        done += n;
    }
    return done;
}

// One context per algorithm per thread, keyed afresh for each call; reusing them spares an
// allocation and a provider lookup per operation.
EVP_CIPHER_CTX* threadContext(CipherId id) {
    // Freed as its thread ends, and no other thread reaches it: its destructor stays.
    VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN;
    thread_local std::array<CipherCtxPtr, kCipherIdCount> contexts;
    VPLATFORM_EXIT_TIME_DESTRUCTOR_END;
    if (!contexts[id]) contexts[id].reset(EVP_CIPHER_CTX_new());
    return contexts[id].get();
}

}  // namespace

Result<std::size_t> cryptInto(Cipher cipher, Mode mode, Direction direction, ByteView key, ByteView iv,
                              ByteView data, MutableByteView out) {
    PreparedKey prepared;
    if (auto e = prepared.prepare(cipher, mode, key)) return *e;
    if (auto e = checkShape(cipher, mode, iv, data.size(), out.size())) return *e;
    if (data.empty()) return std::size_t{0};

    const EVP_CIPHER* algorithm = fetched(prepared.id());
    if (!algorithm)
        return makeError(kErrorOperationFailed, std::string(kCipherNames[prepared.id()]) + " is unavailable");
    EVP_CIPHER_CTX* ctx = threadContext(prepared.id());
    if (!ctx) return makeError(kErrorOperationFailed, "out of memory for a cipher context");
    // A context that already runs this algorithm is only re-keyed, which keeps its provider state.
    const bool fresh = EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr;
    if (EVP_CipherInit_ex2(ctx, fresh ? algorithm : nullptr, prepared.key(), iv.empty() ? nullptr : iv.data(),
                           direction == Direction::Encrypt ? 1 : 0, noPadding()) != 1)
        return detail::openSslError(kErrorOperationFailed,
                                    std::string("cannot initialise ") + kCipherNames[prepared.id()]);
    return run(ctx, data, out.data(), cipher, mode, direction);
}

Result<Bytes> encrypt(Cipher cipher, Mode mode, ByteView key, ByteView iv, ByteView data) {
    Bytes out(data.size());
    auto r = cryptInto(cipher, mode, Direction::Encrypt, key, iv, data, out);
    if (!r) return r.error();
    return out;
}

Result<Bytes> decrypt(Cipher cipher, Mode mode, ByteView key, ByteView iv, ByteView data) {
    Bytes out(data.size());
    auto r = cryptInto(cipher, mode, Direction::Decrypt, key, iv, data, out);
    if (!r) return r.error();
    return out;
}

// ---- BlockCipher ------------------------------------------------------------------------------

struct BlockCipher::Impl {
    CipherCtxPtr ctx;
    Direction direction;
};

BlockCipher::BlockCipher(Cipher c, Mode m, std::unique_ptr<Impl> impl)
    : cipher_(c), mode_(m), impl_(std::move(impl)) {}
BlockCipher::BlockCipher(BlockCipher&&) noexcept = default;
BlockCipher& BlockCipher::operator=(BlockCipher&&) noexcept = default;
BlockCipher::~BlockCipher() = default;

Result<BlockCipher> BlockCipher::create(Cipher cipher, Mode mode, Direction direction, ByteView key) {
    PreparedKey prepared;
    if (auto e = prepared.prepare(cipher, mode, key)) return *e;
    const EVP_CIPHER* algorithm = fetched(prepared.id());
    if (!algorithm)
        return makeError(kErrorOperationFailed, std::string(kCipherNames[prepared.id()]) + " is unavailable");
    auto impl = std::make_unique<Impl>(Impl{CipherCtxPtr(EVP_CIPHER_CTX_new()), direction});
    if (!impl->ctx) return makeError(kErrorOperationFailed, "out of memory for a cipher context");
    if (EVP_CipherInit_ex2(impl->ctx.get(), algorithm, prepared.key(), nullptr,
                           direction == Direction::Encrypt ? 1 : 0, noPadding()) != 1)
        return detail::openSslError(kErrorOperationFailed,
                                    std::string("cannot initialise ") + kCipherNames[prepared.id()]);
    return BlockCipher(cipher, mode, std::move(impl));
}

Result<std::size_t> BlockCipher::process(ByteView iv, ByteView data, MutableByteView out) {
    if (!impl_) return makeError(kErrorOperationFailed, "cipher was moved from");
    if (auto e = checkShape(cipher_, mode_, iv, data.size(), out.size())) return *e;
    if (data.empty()) return std::size_t{0};
    // Re-initialising without a key keeps the key schedule and resets the chaining state.
    if (EVP_CipherInit_ex2(impl_->ctx.get(), nullptr, nullptr, iv.empty() ? nullptr : iv.data(), -1,
                           noPadding()) != 1)
        return detail::openSslError(kErrorOperationFailed, "cannot reset the cipher");
    return run(impl_->ctx.get(), data, out.data(), cipher_, mode_, impl_->direction);
}

Result<Bytes> BlockCipher::process(ByteView iv, ByteView data) {
    Bytes out(data.size());
    auto r = process(iv, data, out);
    if (!r) return r.error();
    return out;
}

}  // namespace vplatform::crypto
