// The crypto wrappers against calling OpenSSL directly, on 1 KiB inputs, in pairs: each wrapper beside
// the fastest direct form of its call (the algorithm fetched once, the context reused; for RSA, Base64
// and random bytes the one direct call there is). Within each repetition the two sides alternate in
// batches of the same number of calls (each batch about 50 microseconds, the order swapped from one
// round to the next), each batch timed on the process's CPU clock, so both meet the same machine; a
// repetition's ratio is the wrapper's time over the direct side's. The limit, 1.10, applies to the
// median of those ratios over at least 15 repetitions, printed with their extremes and quartiles. Each
// wrapper's result is checked against OpenSSL's. The PBKDF2 derivation, which replaces OpenSSL's for
// speed, must take at most half of its CPU time (both its threads counted).

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>
#include <string>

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

// ---- pairs ------------------------------------------------------------------------------------------

// A wrapper's result as bytes (none when it failed), for the checks after the timing.
template <typename Result>
Bytes bytesOf(const Result& r) {
    return r ? Bytes(*r) : Bytes{};
}

template <typename Call>
double timeBatch(Call& call, std::int64_t calls) {
    const double start = vbench::processCpuSeconds();
    for (std::int64_t i = 0; i < calls; ++i) benchmark::DoNotOptimize(call());
    return vbench::processCpuSeconds() - start;
}

// Calls in a batch of about 50 microseconds (one for calls that take longer).
template <typename Call>
std::int64_t callsPerBatch(Call& call) {
    double fastest = 1;
    for (int i = 0; i < 5; ++i) fastest = std::min(fastest, timeBatch(call, 8) / 8);
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(50e-6 / std::max(fastest, 1e-9)), 1, 100000);
}

template <typename Wrapper, typename Direct>
void timePair(benchmark::State& state, Wrapper wrapper, Direct direct) {
    const std::int64_t calls = std::min(callsPerBatch(wrapper), callsPerBatch(direct));
    double wrapperSeconds = 0, directSeconds = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        double w = 0, d = 0;
        if (rounds++ % 2 == 0) {
            w = timeBatch(wrapper, calls);
            d = timeBatch(direct, calls);
        } else {
            d = timeBatch(direct, calls);
            w = timeBatch(wrapper, calls);
        }
        wrapperSeconds += w;
        directSeconds += d;
        state.SetIterationTime(w + d);
    }
    const double n = static_cast<double>(std::max<std::int64_t>(rounds * calls, 1));
    state.counters["ratio"] = directSeconds > 0 ? wrapperSeconds / directSeconds : 0;
    state.counters["wrapper_us"] = wrapperSeconds / n * 1e6;
    state.counters["direct_us"] = directSeconds / n * 1e6;
}

// Each repetition gathers about 0.1 s of both sides' CPU time; the repetitions' ratios are reported with
// their extremes and quartiles beside the median.
#define PAIR_SETTINGS                                      \
    ->UseManualTime()                                      \
        ->MinTime(0.1)                                     \
        ->ComputeStatistics("min", vbench::minimumOf)      \
        ->ComputeStatistics("q1", vbench::lowerQuartileOf) \
        ->ComputeStatistics("q3", vbench::upperQuartileOf) \
        ->ComputeStatistics("max", vbench::maximumOf)
#define PAIR(func, name, which) BENCHMARK_CAPTURE(func, name, which) PAIR_SETTINGS
#define PAIR_ALONE(func) BENCHMARK(func) PAIR_SETTINGS

// ---- block ciphers ----------------------------------------------------------------------------------

void BM_Cipher(benchmark::State& state, int which) {
    const auto c = cipherCase(which);
    const Bytes iv = c.iv ? *c.iv : Bytes{};
    const auto wrapper = [&] { return vc::encrypt(c.cipher, c.mode, *c.key, iv, input()); };
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(c.context, c.name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
    const auto direct = [&] {
        Bytes out(kInput);
        int n = 0, f = 0;
        EVP_EncryptInit_ex2(ctx, nullptr, c.directKey.data(), c.iv ? c.iv->data() : nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, input().data(), static_cast<int>(kInput));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
        return out;
    };
    timePair(state, wrapper, direct);
    if (bytesOf(wrapper()) != directCiphertext(c) || direct() != directCiphertext(c))
        state.SkipWithError("the result differs from OpenSSL's");
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
PAIR(BM_Cipher, AES128CBC, 0);
PAIR(BM_Cipher, AES256ECB, 1);
PAIR(BM_Cipher, TDES3CBC, 2);
PAIR(BM_Cipher, DESCBC, 3);

// ---- digests ----------------------------------------------------------------------------------------

const char* const kDigestNames[] = {"MD5", "SHA1", "SHA256"};
const EVP_MD* (*const kBuiltinDigests[])() = {EVP_md5, EVP_sha1, EVP_sha256};

void BM_Digest(benchmark::State& state, int which) {
    const auto d = static_cast<vc::Digest>(which);
    const auto wrapper = [&] { return vc::digest(d, input()); };
    EVP_MD* md = EVP_MD_fetch(nullptr, kDigestNames[which], nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto direct = [&] {
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
        unsigned int len = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, input().data(), kInput);
        EVP_DigestFinal_ex(ctx, out.data(), &len);
        return out;
    };
    timePair(state, wrapper, direct);
    Bytes want(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(input().data(), kInput, want.data(), &len, kBuiltinDigests[which](), nullptr);
    want.resize(len);
    if (bytesOf(wrapper()) != want || direct() != want)
        state.SkipWithError("the digest differs from OpenSSL's");
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
PAIR(BM_Digest, MD5, 0);
PAIR(BM_Digest, SHA1, 1);
PAIR(BM_Digest, SHA256, 2);

// ---- HMAC and CMAC ----------------------------------------------------------------------------------

void BM_Hmac(benchmark::State& state, int which) {
    const auto d = static_cast<vc::Digest>(which);
    const auto wrapper = [&] { return vc::hmac(d, kKey32, input()); };
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestNames[which]), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    const std::size_t size = which == 1 ? 20 : 32;
    const auto direct = [&] {
        Bytes out(size);
        std::size_t len = 0;
        EVP_MAC_init(ctx, kKey32.data(), kKey32.size(), nullptr);
        EVP_MAC_update(ctx, input().data(), kInput);
        EVP_MAC_final(ctx, out.data(), &len, out.size());
        return out;
    };
    timePair(state, wrapper, direct);
    Bytes want(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(kBuiltinDigests[which](), kKey32.data(), static_cast<int>(kKey32.size()), input().data(), kInput,
         want.data(), &len);
    want.resize(len);
    if (bytesOf(wrapper()) != want || direct() != want)
        state.SkipWithError("the HMAC differs from OpenSSL's");
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
PAIR(BM_Hmac, SHA1, 1);
PAIR(BM_Hmac, SHA256, 2);

void BM_Cmac(benchmark::State& state) {
    const auto wrapper = [&] { return vc::aesCmac(kKey16, input()); };
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>("AES-128-CBC"), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    const auto direct = [&] {
        Bytes out(16);
        std::size_t len = 0;
        EVP_MAC_init(ctx, kKey16.data(), kKey16.size(), nullptr);
        EVP_MAC_update(ctx, input().data(), kInput);
        EVP_MAC_final(ctx, out.data(), &len, out.size());
        return out;
    };
    timePair(state, wrapper, direct);
    Bytes want(16);
    std::size_t len = 0;
    EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, kKey16.data(), kKey16.size(), input().data(),
              kInput, want.data(), want.size(), &len);
    if (bytesOf(wrapper()) != want || direct() != want)
        state.SkipWithError("the CMAC differs from OpenSSL's");
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
PAIR_ALONE(BM_Cmac);

// ---- RSA (a 2048-bit key; one full block of input, the most PKCS#1 v1.5 takes) ---------------------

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

Bytes directRsa(bool encrypt, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsaPkey(), nullptr);
    encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes out(256);
    std::size_t len = out.size();
    const int done = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                             : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(done == 1 ? len : 0);
    return out;
}

void BM_RsaPublicEncrypt(benchmark::State& state) {
    rsaSealed();  // key generation stays out of the timing
    const auto wrapper = [] { return vc::rsaPublicEncrypt(rsaKey(), rsaPlain()); };
    const auto direct = [] { return directRsa(true, rsaPlain()); };
    timePair(state, wrapper, direct);
    // The padding is random: each sealed block must open to the input.
    for (const Bytes& sealed : {bytesOf(wrapper()), direct()}) {
        const auto opened = vc::rsaPrivateDecrypt(rsaKey(), sealed);
        if (!opened || *opened != rsaPlain())
            state.SkipWithError("a sealed block does not open to the input");
    }
}
PAIR_ALONE(BM_RsaPublicEncrypt);

void BM_RsaPrivateDecrypt(benchmark::State& state) {
    rsaSealed();  // key generation stays out of the timing
    const auto wrapper = [] { return vc::rsaPrivateDecrypt(rsaKey(), rsaSealed()); };
    const auto direct = [] { return directRsa(false, rsaSealed()); };
    timePair(state, wrapper, direct);
    if (bytesOf(wrapper()) != rsaPlain() || direct() != rsaPlain())
        state.SkipWithError("the block did not open to the input");
}
PAIR_ALONE(BM_RsaPrivateDecrypt);

// ---- random -----------------------------------------------------------------------------------------

void BM_Random(benchmark::State& state) {
    const auto wrapper = [] { return vc::randomBytes(kInput); };
    const auto direct = [] {
        Bytes out(kInput);
        RAND_bytes(out.data(), static_cast<int>(out.size()));
        return out;
    };
    timePair(state, wrapper, direct);
    if (bytesOf(wrapper()).size() != kInput || bytesOf(wrapper()) == bytesOf(wrapper()))
        state.SkipWithError("no fresh random bytes");
}
PAIR_ALONE(BM_Random);

// ---- PBKDF2-HMAC-SHA1 (an encrypted store's key: 64000 rounds, 32 bytes, a 16-byte salt) ------------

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

void BM_Pbkdf2(benchmark::State& state) {
    const auto wrapper = [] {
        Bytes key(32);
        if (!vc::pbkdf2HmacSha1Into(vplatform::asBytes(kStorePassword), kStoreSalt, kStoreRounds, key).ok())
            key.clear();
        return key;
    };
    timePair(state, wrapper, libraryStoreKey);
    if (wrapper() != libraryStoreKey()) state.SkipWithError("not the key OpenSSL derives");
}
PAIR_ALONE(BM_Pbkdf2);

// ---- Base64 -----------------------------------------------------------------------------------------

const std::string& encodedInput() {
    static const std::string text = vplatform::base64Encode(input());
    return text;
}

void BM_Base64Encode(benchmark::State& state) {
    const auto wrapper = [] { return vplatform::base64Encode(input()); };
    const auto direct = [] {
        std::string text(vplatform::base64EncodedSize(kInput) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), input().data(),
                                      static_cast<int>(kInput));
        text.resize(static_cast<std::size_t>(n));
        return text;
    };
    timePair(state, wrapper, direct);
    const auto decoded = vplatform::base64Decode(wrapper());
    if (!decoded || *decoded != input() || wrapper() != direct())
        state.SkipWithError("the text does not decode to the input");
}
PAIR_ALONE(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
    const auto wrapper = [] { return vplatform::base64Decode(encodedInput()); };
    // EVP_DecodeBlock leaves the padding bytes in its output; the caller must trim them, as here.
    const auto direct = [] {
        const std::string& text = encodedInput();
        Bytes out(text.size() / 4 * 3);
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        if (n > 0 && text.size() >= 2) n -= (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=');
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        return out;
    };
    timePair(state, wrapper, direct);
    if (bytesOf(wrapper()) != input() || direct() != input())
        state.SkipWithError("the text did not decode to the input");
}
PAIR_ALONE(BM_Base64Decode);

}  // namespace

#define RATIO(name, limit) \
    { name "/min_time:0.100/manual_time", nullptr, limit, false, "ratio" }

VBENCH_MAIN_REPEATED(
    15, RATIO("BM_Cipher/AES128CBC", 1.1), RATIO("BM_Cipher/AES256ECB", 1.1),
    RATIO("BM_Cipher/TDES3CBC", 1.1), RATIO("BM_Cipher/DESCBC", 1.1), RATIO("BM_Digest/MD5", 1.1),
    RATIO("BM_Digest/SHA1", 1.1), RATIO("BM_Digest/SHA256", 1.1), RATIO("BM_Hmac/SHA1", 1.1),
    RATIO("BM_Hmac/SHA256", 1.1), RATIO("BM_Cmac", 1.1), RATIO("BM_RsaPublicEncrypt", 1.1),
    RATIO("BM_RsaPrivateDecrypt", 1.1), RATIO("BM_Random", 1.1), RATIO("BM_Base64Encode", 1.1),
    RATIO("BM_Base64Decode", 1.1),
    // The store's key derivation is most of a card-library start-up: it must stay well ahead.
    RATIO("BM_Pbkdf2", 0.5))
