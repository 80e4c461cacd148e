// The crypto wrappers against calling OpenSSL directly, on 1 KiB inputs. Each wrapper has two
// baselines: "Direct" is the usual way to make the call (a context made and freed per call, the
// algorithm found by its built-in accessor), "DirectTuned" is the fastest direct form (algorithm
// fetched once, context reused). Every wrapper must stay within 10 % of its fastest direct form at the
// median (checked at the end of the run), and each wrapper's result is checked against OpenSSL's. The
// PBKDF2 derivation, which replaces OpenSSL's for speed, must take at most half of its time.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <optional>

#include "bench/common/bench_main.h"
#include "platform/core/base64.h"
#include "platform/crypto/crypto.h"

namespace {

namespace vc = vplatform::crypto;
using vplatform::Bytes;

constexpr std::size_t kInput = 1024;

const Bytes& input() {
    static const Bytes data = [] {
        Bytes d(kInput);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return d;
    }();
    return data;
}

const Bytes kKey16(16, 0x2b), kKey24(24, 0x3c), kKey32(32, 0x4d), kKey8(8, 0x5e), kIv16(16, 0x01),
    kIv8(8, 0x02);

// ---- block ciphers ----------------------------------------------------------------------------

struct CipherCase {
    vc::Cipher cipher;
    vc::Mode mode;
    const Bytes* key;
    const Bytes* iv;
    const EVP_CIPHER* (*builtin)();
    const char* name;
    Bytes directKey;
    OSSL_LIB_CTX* context = nullptr;  // where the algorithm is fetched; null for the default
};

// Single DES lives in OpenSSL's legacy provider, loaded into a context of its own as the wrapper does.
OSSL_LIB_CTX* legacyContext() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return context;
}

const EVP_CIPHER* legacyDesCbc() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(legacyContext(), "DES-CBC", nullptr);
    return cipher;
}

CipherCase cipherCase(int which) {
    switch (which) {
        case 0:
            return {vc::Cipher::Aes, vc::Mode::Cbc, &kKey16, &kIv16, EVP_aes_128_cbc, "AES-128-CBC", kKey16};
        case 1:
            return {vc::Cipher::Aes, vc::Mode::Ecb, &kKey32, nullptr, EVP_aes_256_ecb, "AES-256-ECB", kKey32};
        case 2:
            return {vc::Cipher::TripleDes, vc::Mode::Cbc,  &kKey24, &kIv8,
                    EVP_des_ede3_cbc,      "DES-EDE3-CBC", kKey24};
        default:
            return {vc::Cipher::Des, vc::Mode::Cbc, &kKey8, &kIv8,
                    legacyDesCbc,    "DES-CBC",     kKey8,  legacyContext()};
    }
}

const char* const kCipherLabels[] = {"AES128CBC", "AES256ECB", "TDES3CBC", "DESCBC"};

// The input encrypted by OpenSSL directly, for checking each side's result.
Bytes directCiphertext(const CipherCase& c) {
    Bytes out(kInput);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, c.builtin(), nullptr, c.directKey.data(), c.iv ? c.iv->data() : nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, input().data(), static_cast<int>(kInput));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void checkCipher(benchmark::State& state, const CipherCase& c, const Bytes& out) {
    if (out != directCiphertext(c)) state.SkipWithError("the result differs from OpenSSL's");
}

void BM_Cipher_Wrapper(benchmark::State& state) {
    const auto c = cipherCase(static_cast<int>(state.range(0)));
    const Bytes iv = c.iv ? *c.iv : Bytes{};
    Bytes last;
    for (auto _ : state) {
        auto r = vc::encrypt(c.cipher, c.mode, *c.key, iv, input());
        benchmark::DoNotOptimize(r);
        if (r) last = std::move(*r);
    }
    checkCipher(state, c, last);
    state.SetLabel(kCipherLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Cipher_WrapperInto(benchmark::State& state) {
    const auto c = cipherCase(static_cast<int>(state.range(0)));
    const Bytes iv = c.iv ? *c.iv : Bytes{};
    Bytes out(kInput);
    for (auto _ : state) {
        auto r = vc::cryptInto(c.cipher, c.mode, vc::Direction::Encrypt, *c.key, iv, input(), out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    checkCipher(state, c, out);
    state.SetLabel(kCipherLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Cipher_Direct(benchmark::State& state) {
    const auto c = cipherCase(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Bytes out(kInput);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, f = 0;
        EVP_EncryptInit_ex(ctx, c.builtin(), nullptr, c.directKey.data(), c.iv ? c.iv->data() : nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, input().data(), static_cast<int>(kInput));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(kCipherLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Cipher_DirectTuned(benchmark::State& state) {
    const auto c = cipherCase(static_cast<int>(state.range(0)));
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(c.context, c.name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        Bytes out(kInput);
        int n = 0, f = 0;
        EVP_EncryptInit_ex2(ctx, nullptr, c.directKey.data(), c.iv ? c.iv->data() : nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, input().data(), static_cast<int>(kInput));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetLabel(kCipherLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

BENCHMARK(BM_Cipher_Wrapper)->DenseRange(0, 3);
BENCHMARK(BM_Cipher_WrapperInto)->DenseRange(0, 3);
BENCHMARK(BM_Cipher_Direct)->DenseRange(0, 3);
BENCHMARK(BM_Cipher_DirectTuned)->DenseRange(0, 3);

void BM_BlockCipher_Keyed(benchmark::State& state) {
    auto keyed = vc::BlockCipher::create(vc::Cipher::Aes, vc::Mode::Cbc, vc::Direction::Encrypt, kKey16);
    Bytes out(kInput);
    for (auto _ : state) {
        auto r = keyed->process(kIv16, input(), out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("AES128CBC");
    state.SetBytesProcessed(state.iterations() * kInput);
}
BENCHMARK(BM_BlockCipher_Keyed);

// ---- digests ----------------------------------------------------------------------------------

const char* const kDigestLabels[] = {"MD5", "SHA1", "SHA256"};
const EVP_MD* (*const kBuiltinDigests[])() = {EVP_md5, EVP_sha1, EVP_sha256};

void BM_Digest_Wrapper(benchmark::State& state) {
    const auto d = static_cast<vc::Digest>(state.range(0));
    Bytes last;
    for (auto _ : state) {
        auto r = vc::digest(d, input());
        benchmark::DoNotOptimize(r);
        if (r) last = std::move(*r);
    }
    Bytes want(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(input().data(), kInput, want.data(), &len, kBuiltinDigests[state.range(0)](), nullptr);
    want.resize(len);
    if (last != want) state.SkipWithError("the digest differs from OpenSSL's");
    state.SetLabel(kDigestLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Digest_Direct(benchmark::State& state) {
    const EVP_MD* md = kBuiltinDigests[state.range(0)]();
    for (auto _ : state) {
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
        unsigned int len = 0;
        EVP_Digest(input().data(), kInput, out.data(), &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(kDigestLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Digest_DirectTuned(benchmark::State& state) {
    EVP_MD* md = EVP_MD_fetch(nullptr, kDigestLabels[state.range(0)], nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
        unsigned int len = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, input().data(), kInput);
        EVP_DigestFinal_ex(ctx, out.data(), &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetLabel(kDigestLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

BENCHMARK(BM_Digest_Wrapper)->DenseRange(0, 2);
BENCHMARK(BM_Digest_Direct)->DenseRange(0, 2);
BENCHMARK(BM_Digest_DirectTuned)->DenseRange(0, 2);

// ---- HMAC and CMAC ----------------------------------------------------------------------------

// range(0): 1 = SHA1, 2 = SHA256
void BM_Hmac_Wrapper(benchmark::State& state) {
    const auto d = static_cast<vc::Digest>(state.range(0));
    Bytes last;
    for (auto _ : state) {
        auto r = vc::hmac(d, kKey32, input());
        benchmark::DoNotOptimize(r);
        if (r) last = std::move(*r);
    }
    Bytes want(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(kBuiltinDigests[state.range(0)](), kKey32.data(), static_cast<int>(kKey32.size()), input().data(),
         kInput, want.data(), &len);
    want.resize(len);
    if (last != want) state.SkipWithError("the HMAC differs from OpenSSL's");
    state.SetLabel(kDigestLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Hmac_Direct(benchmark::State& state) {
    const EVP_MD* md = kBuiltinDigests[state.range(0)]();
    for (auto _ : state) {
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
        unsigned int len = 0;
        HMAC(md, kKey32.data(), static_cast<int>(kKey32.size()), input().data(), kInput, out.data(), &len);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(kDigestLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Hmac_DirectTuned(benchmark::State& state) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestLabels[state.range(0)]), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    const std::size_t size = state.range(0) == 1 ? 20 : 32;
    for (auto _ : state) {
        Bytes out(size);
        std::size_t len = 0;
        EVP_MAC_init(ctx, kKey32.data(), kKey32.size(), nullptr);
        EVP_MAC_update(ctx, input().data(), kInput);
        EVP_MAC_final(ctx, out.data(), &len, out.size());
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetLabel(kDigestLabels[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * kInput);
}

BENCHMARK(BM_Hmac_Wrapper)->DenseRange(1, 2);
BENCHMARK(BM_Hmac_Direct)->DenseRange(1, 2);
BENCHMARK(BM_Hmac_DirectTuned)->DenseRange(1, 2);

void BM_Cmac_Wrapper(benchmark::State& state) {
    Bytes last;
    for (auto _ : state) {
        auto r = vc::aesCmac(kKey16, input());
        benchmark::DoNotOptimize(r);
        if (r) last = std::move(*r);
    }
    Bytes want(16);
    std::size_t len = 0;
    EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, kKey16.data(), kKey16.size(), input().data(),
              kInput, want.data(), want.size(), &len);
    if (last != want) state.SkipWithError("the CMAC differs from OpenSSL's");
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Cmac_Direct(benchmark::State& state) {
    for (auto _ : state) {
        Bytes out(16);
        std::size_t len = 0;
        EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, kKey16.data(), kKey16.size(),
                  input().data(), kInput, out.data(), out.size(), &len);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Cmac_DirectTuned(benchmark::State& state) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>("AES-128-CBC"), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    for (auto _ : state) {
        Bytes out(16);
        std::size_t len = 0;
        EVP_MAC_init(ctx, kKey16.data(), kKey16.size(), nullptr);
        EVP_MAC_update(ctx, input().data(), kInput);
        EVP_MAC_final(ctx, out.data(), &len, out.size());
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * kInput);
}

BENCHMARK(BM_Cmac_Wrapper);
BENCHMARK(BM_Cmac_Direct);
BENCHMARK(BM_Cmac_DirectTuned);

// ---- RSA (a 2048-bit key; one full block of input, the most PKCS#1 v1.5 takes) -------------------

const vc::RsaKey& rsaKey() {
    static const vc::RsaKey key = *vc::RsaKey::generate(2048);
    return key;
}

EVP_PKEY* rsaPkey() { return static_cast<EVP_PKEY*>(rsaKey().nativeHandle()); }

const Bytes& rsaPlain() {
    static const Bytes plain(input().begin(), input().begin() + 245);
    return plain;
}

const Bytes& rsaSealed() {
    static const Bytes sealed = *vc::rsaPublicEncrypt(rsaKey(), rsaPlain());
    return sealed;
}

void BM_RsaPublicEncrypt_Wrapper(benchmark::State& state) {
    rsaSealed();  // key generation stays out of the timing
    Bytes last;
    for (auto _ : state) {
        auto r = vc::rsaPublicEncrypt(rsaKey(), rsaPlain());
        benchmark::DoNotOptimize(r);
        if (r) last = std::move(*r);
    }
    const auto opened = vc::rsaPrivateDecrypt(rsaKey(), last);
    if (!opened || *opened != rsaPlain()) state.SkipWithError("the sealed block does not open to the input");
}

void BM_RsaPublicEncrypt_Direct(benchmark::State& state) {
    rsaSealed();  // key generation stays out of the timing
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsaPkey(), nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        Bytes out(256);
        std::size_t len = out.size();
        EVP_PKEY_encrypt(ctx, out.data(), &len, rsaPlain().data(), rsaPlain().size());
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
}

void BM_RsaPrivateDecrypt_Wrapper(benchmark::State& state) {
    rsaSealed();  // key generation stays out of the timing
    Bytes last;
    for (auto _ : state) {
        auto r = vc::rsaPrivateDecrypt(rsaKey(), rsaSealed());
        benchmark::DoNotOptimize(r);
        if (r) last = std::move(*r);
    }
    if (last != rsaPlain()) state.SkipWithError("the block did not open to the input");
}

void BM_RsaPrivateDecrypt_Direct(benchmark::State& state) {
    rsaSealed();  // key generation stays out of the timing
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsaPkey(), nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        Bytes out(256);
        std::size_t len = out.size();
        EVP_PKEY_decrypt(ctx, out.data(), &len, rsaSealed().data(), rsaSealed().size());
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_RsaPublicEncrypt_Wrapper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPublicEncrypt_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivateDecrypt_Wrapper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivateDecrypt_Direct)->Unit(benchmark::kMicrosecond);

// ---- random -----------------------------------------------------------------------------------

void BM_Random_Wrapper(benchmark::State& state) {
    for (auto _ : state) {
        auto r = vc::randomBytes(kInput);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Random_Direct(benchmark::State& state) {
    for (auto _ : state) {
        Bytes out(kInput);
        RAND_bytes(out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kInput);
}

BENCHMARK(BM_Random_Wrapper);
BENCHMARK(BM_Random_Direct);

// ---- PBKDF2-HMAC-SHA1 (an encrypted store's key: 64000 rounds, 32 bytes, a 16-byte salt) ----------

constexpr std::uint32_t kStoreRounds = 64000;
const std::string kStorePassword = "4718";
const Bytes kStoreSalt(16, 0x5a);

// OpenSSL's derivation, the one the cipher of the store runs when handed a password.
Bytes libraryStoreKey() {
    Bytes key(32);
    PKCS5_PBKDF2_HMAC_SHA1(kStorePassword.data(), static_cast<int>(kStorePassword.size()), kStoreSalt.data(),
                           static_cast<int>(kStoreSalt.size()), static_cast<int>(kStoreRounds),
                           static_cast<int>(key.size()), key.data());
    return key;
}

void BM_Pbkdf2_Wrapper(benchmark::State& state) {
    Bytes key(32);
    for (auto _ : state) {
        if (!vc::pbkdf2HmacSha1Into(vplatform::asBytes(kStorePassword), kStoreSalt, kStoreRounds, key).ok())
            return state.SkipWithError("the derivation failed");
        benchmark::DoNotOptimize(key);
    }
    if (key != libraryStoreKey()) state.SkipWithError("not the key OpenSSL derives");
}

void BM_Pbkdf2_Direct(benchmark::State& state) {
    Bytes key;
    for (auto _ : state) {
        key = libraryStoreKey();
        benchmark::DoNotOptimize(key);
    }
}

BENCHMARK(BM_Pbkdf2_Wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2_Direct)->Unit(benchmark::kMillisecond);

// ---- Base64 -----------------------------------------------------------------------------------

const std::string& encodedInput() {
    static const std::string text = vplatform::base64Encode(input());
    return text;
}

void BM_Base64Encode_Wrapper(benchmark::State& state) {
    std::string last;
    for (auto _ : state) {
        auto text = vplatform::base64Encode(input());
        benchmark::DoNotOptimize(text);
        last = std::move(text);
    }
    const auto decoded = vplatform::base64Decode(last);
    if (!decoded || *decoded != input()) state.SkipWithError("the text does not decode to the input");
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Base64Encode_Direct(benchmark::State& state) {
    for (auto _ : state) {
        std::string text(vplatform::base64EncodedSize(kInput) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), input().data(),
                                      static_cast<int>(kInput));
        text.resize(static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Base64Decode_Wrapper(benchmark::State& state) {
    Bytes last;
    for (auto _ : state) {
        auto bytes = vplatform::base64Decode(encodedInput());
        benchmark::DoNotOptimize(bytes);
        if (bytes) last = std::move(*bytes);
    }
    if (last != input()) state.SkipWithError("the text did not decode to the input");
    state.SetBytesProcessed(state.iterations() * kInput);
}

void BM_Base64Decode_Direct(benchmark::State& state) {
    // EVP_DecodeBlock leaves the padding bytes in its output; the caller must trim them, as here.
    for (auto _ : state) {
        const std::string& text = encodedInput();
        Bytes out(text.size() / 4 * 3);
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        if (n > 0 && text.size() >= 2) n -= (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=');
        out.resize(static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kInput);
}

BENCHMARK(BM_Base64Encode_Wrapper);
BENCHMARK(BM_Base64Encode_Direct);
BENCHMARK(BM_Base64Decode_Wrapper);
BENCHMARK(BM_Base64Decode_Direct);

}  // namespace

VBENCH_MAIN({"BM_Cipher_Wrapper/0", "BM_Cipher_DirectTuned/0", 1.1},
            {"BM_Cipher_Wrapper/1", "BM_Cipher_DirectTuned/1", 1.1},
            {"BM_Cipher_Wrapper/2", "BM_Cipher_DirectTuned/2", 1.1},
            {"BM_Cipher_Wrapper/3", "BM_Cipher_DirectTuned/3", 1.1},
            {"BM_Digest_Wrapper/0", "BM_Digest_DirectTuned/0", 1.1},
            {"BM_Digest_Wrapper/1", "BM_Digest_DirectTuned/1", 1.1},
            {"BM_Digest_Wrapper/2", "BM_Digest_DirectTuned/2", 1.1},
            {"BM_Hmac_Wrapper/1", "BM_Hmac_DirectTuned/1", 1.1},
            {"BM_Hmac_Wrapper/2", "BM_Hmac_DirectTuned/2", 1.1},
            {"BM_Cmac_Wrapper", "BM_Cmac_DirectTuned", 1.1},
            {"BM_RsaPublicEncrypt_Wrapper", "BM_RsaPublicEncrypt_Direct", 1.1},
            {"BM_RsaPrivateDecrypt_Wrapper", "BM_RsaPrivateDecrypt_Direct", 1.1},
            {"BM_Random_Wrapper", "BM_Random_Direct", 1.1},
            {"BM_Base64Encode_Wrapper", "BM_Base64Encode_Direct", 1.1},
            {"BM_Base64Decode_Wrapper", "BM_Base64Decode_Direct", 1.1},
            // The store's key derivation is most of a card-library start-up: it must stay well ahead.
            {"BM_Pbkdf2_Wrapper", "BM_Pbkdf2_Direct", 0.5})
