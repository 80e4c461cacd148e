#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/tests/test_support.h"

namespace vplatform::crypto {
namespace {

using testing::failsWith;

// PEM text of a key in the given structure, written with OpenSSL's encoder so that the loader is
// checked against forms it did not produce itself.
std::string encodePem(const RsaKey& key, int selection, const char* structure, const char* cipher = nullptr,
                      const char* passphrase = nullptr) {
    auto* pkey = static_cast<EVP_PKEY*>(key.nativeHandle());
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ectx(
        OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "PEM", structure, nullptr), OSSL_ENCODER_CTX_free);
    EXPECT_TRUE(ectx);
    if (cipher) {
        OSSL_ENCODER_CTX_set_cipher(ectx.get(), cipher, nullptr);
        OSSL_ENCODER_CTX_set_passphrase(ectx.get(), reinterpret_cast<const unsigned char*>(passphrase),
                                        std::strlen(passphrase));
    }
    unsigned char* data = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ectx.get(), &data, &len), 1);
    std::string pem(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return pem;
}

// The raw RSA operation without padding, to look inside what the wrappers produced.
Bytes rawPublicOp(const RsaKey& key, const Bytes& input) {
    auto* pkey = static_cast<EVP_PKEY*>(key.nativeHandle());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    Bytes out(key.size());
    std::size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, input.data(), input.size()), 1);
    out.resize(len);
    return out;
}

Bytes rawPrivateOp(const RsaKey& key, const Bytes& input) {
    auto* pkey = static_cast<EVP_PKEY*>(key.nativeHandle());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    Bytes out(key.size());
    std::size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, input.data(), input.size()), 1);
    out.resize(len);
    return out;
}

class Rsa : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key_.emplace(*RsaKey::generate(1024));
        other_.emplace(*RsaKey::generate(1024));
    }
    static void TearDownTestSuite() {
        key_.reset();
        other_.reset();
    }
    static const RsaKey& key() { return *key_; }
    static const RsaKey& other() { return *other_; }

    static RsaKey publicHalf(const RsaKey& k) { return *RsaKey::fromPublicPem(*k.publicPem()); }

  private:
    static inline std::optional<RsaKey> key_;
    static inline std::optional<RsaKey> other_;
};

TEST_F(Rsa, GeneratedKeyReportsItsSize) {
    EXPECT_TRUE(key().isPrivate());
    EXPECT_EQ(key().bits(), 1024);
    EXPECT_EQ(key().size(), 128u);
    EXPECT_EQ(key().maxPlaintextSize(), 117u);
    const RsaKey pub = publicHalf(key());
    EXPECT_FALSE(pub.isPrivate());
    EXPECT_EQ(pub.size(), 128u);
}

TEST_F(Rsa, RoundTripsThroughEveryPemForm) {
    const std::string spki = *key().publicPem();
    const std::string pkcs1Public = encodePem(key(), EVP_PKEY_PUBLIC_KEY, "type-specific");
    const std::string pkcs8 = *key().privatePem();
    const std::string pkcs1Private = encodePem(key(), EVP_PKEY_KEYPAIR, "type-specific");
    const std::string encryptedPkcs8 =
        encodePem(key(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo", "AES-256-CBC", "pw 1");
    ASSERT_NE(spki.find("BEGIN PUBLIC KEY"), std::string::npos);
    ASSERT_NE(pkcs1Public.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
    ASSERT_NE(pkcs1Private.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(encryptedPkcs8.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);

    const std::string digestHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    for (const auto& publicPem : {spki, pkcs1Public}) {
        auto pub = RsaKey::fromPublicPem(publicPem);
        ASSERT_TRUE(pub.ok()) << pub.error().description();
        auto sealed = rsaPublicEncrypt(*pub, asBytes(digestHex));
        ASSERT_TRUE(sealed.ok()) << sealed.error().description();
        EXPECT_EQ(sealed->size(), 128u);
        for (const auto& [privatePem, pass] :
             {std::pair{pkcs8, ""}, {pkcs1Private, ""}, {encryptedPkcs8, "pw 1"}}) {
            auto priv = RsaKey::fromPrivatePem(privatePem, pass);
            ASSERT_TRUE(priv.ok()) << priv.error().description();
            auto opened = rsaPrivateDecrypt(*priv, *sealed);
            ASSERT_TRUE(opened.ok()) << opened.error().description();
            EXPECT_EQ(stringOf(*opened), digestHex);
        }
    }
}

TEST_F(Rsa, PublicEncryptionUsesRandomType2Padding) {
    const Bytes message = bytesOf("0123456789abcdef");
    auto a = rsaPublicEncrypt(key(), message);
    auto b = rsaPublicEncrypt(key(), message);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    // 00 02 <non-zero random> 00 <message>
    const Bytes block = rawPrivateOp(key(), *a);
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    const std::size_t separator = block.size() - message.size() - 1;
    for (std::size_t i = 2; i < separator; ++i) EXPECT_NE(block[i], 0x00) << "at " << i;
    EXPECT_EQ(block[separator], 0x00);
    EXPECT_EQ(Bytes(block.begin() + separator + 1, block.end()), message);
}

TEST_F(Rsa, PrivateEncryptionUsesType1PaddingAndRecoversWithThePublicKey) {
    const Bytes message = bytesOf("upload digest");
    auto a = rsaPrivateEncrypt(key(), message);
    auto b = rsaPrivateEncrypt(key(), message);
    ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b : a).error().description();
    EXPECT_EQ(*a, *b);
    const Bytes block = rawPublicOp(key(), *a);
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    const std::size_t separator = block.size() - message.size() - 1;
    for (std::size_t i = 2; i < separator; ++i) EXPECT_EQ(block[i], 0xFF) << "at " << i;
    EXPECT_EQ(block[separator], 0x00);

    auto recovered = rsaPublicDecrypt(publicHalf(key()), *a);
    ASSERT_TRUE(recovered.ok()) << recovered.error().description();
    EXPECT_EQ(*recovered, message);
    EXPECT_TRUE(failsWith(rsaPublicDecrypt(publicHalf(other()), *a), kErrorOperationFailed));
}

TEST_F(Rsa, WrongKeyOrWrongShapeIsAnError) {
    auto sealed = rsaPublicEncrypt(key(), asBytes("secret"));
    ASSERT_TRUE(sealed.ok());
    EXPECT_TRUE(failsWith(rsaPrivateDecrypt(other(), *sealed), kErrorOperationFailed));

    Bytes tampered = *sealed;
    tampered[60] ^= 0x01;
    EXPECT_TRUE(failsWith(rsaPrivateDecrypt(key(), tampered), kErrorOperationFailed));

    EXPECT_TRUE(rsaPublicEncrypt(key(), Bytes(117, 'x')).ok());
    EXPECT_TRUE(failsWith(rsaPublicEncrypt(key(), Bytes(118, 'x')), kErrorInvalidLength));
    EXPECT_TRUE(failsWith(rsaPrivateEncrypt(key(), Bytes(118, 'x')), kErrorInvalidLength));
    EXPECT_TRUE(failsWith(rsaPrivateDecrypt(key(), Bytes(127, 1)), kErrorInvalidLength));
    EXPECT_TRUE(failsWith(rsaPublicDecrypt(key(), Bytes(129, 1)), kErrorInvalidLength));

    const RsaKey pub = publicHalf(key());
    EXPECT_TRUE(failsWith(rsaPrivateDecrypt(pub, *sealed), kErrorInvalidKey));
    EXPECT_TRUE(failsWith(rsaPrivateEncrypt(pub, asBytes("x")), kErrorInvalidKey));
    EXPECT_TRUE(failsWith(pub.privatePem(), kErrorInvalidKey));
}

TEST_F(Rsa, MalformedPemIsAClearError) {
    const std::string spki = *key().publicPem();
    const std::string pkcs8 = *key().privatePem();
    std::string corruptBody = spki;
    corruptBody[40] = '!';
    const std::string truncated = spki.substr(0, spki.size() / 2) + "\n-----END PUBLIC KEY-----\n";
    const std::string certificateLabel = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

    for (const std::string& text : {std::string(), std::string("not a key"), corruptBody, truncated,
                                    certificateLabel, pkcs8 /* a private key is no public key text */}) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(failsWith(RsaKey::fromPublicPem(text), kErrorMalformedKey));
    }
    for (const std::string& text :
         {std::string(), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
          spki}) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(failsWith(RsaKey::fromPrivatePem(text), kErrorMalformedKey));
    }

    const std::string encrypted =
        encodePem(key(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo", "AES-128-CBC", "right");
    EXPECT_TRUE(failsWith(RsaKey::fromPrivatePem(encrypted, "wrong"), kErrorWrongPassphrase));
    EXPECT_TRUE(failsWith(RsaKey::fromPrivatePem(encrypted), kErrorWrongPassphrase));
    EXPECT_TRUE(RsaKey::fromPrivatePem(encrypted, "right").ok());
}

TEST_F(Rsa, LoadsKeysWithLineBreaksOfAnotherPlatform) {
    std::string crlf;
    for (char c : *key().publicPem()) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    auto pub = RsaKey::fromPublicPem(crlf);
    ASSERT_TRUE(pub.ok()) << pub.error().description();
    auto sealed = rsaPublicEncrypt(*pub, asBytes("x"));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(stringOf(*rsaPrivateDecrypt(key(), *sealed)), "x");
}

// Callers load the same public key text for every request: it is decoded once and shared, each text
// stays bound to its own key however many others came since, and a text that fails keeps failing.
TEST_F(Rsa, APublicKeyTextIsDecodedOnceAndNeverGivesAnotherKey) {
    const std::string mine = *key().publicPem();
    const std::string theirs = *other().publicPem();
    const auto first = RsaKey::fromPublicPem(mine);
    const auto again = RsaKey::fromPublicPem(mine);
    const auto foreign = RsaKey::fromPublicPem(theirs);
    ASSERT_TRUE(first.ok() && again.ok() && foreign.ok());
    EXPECT_EQ(first->nativeHandle(), again->nativeHandle()) << "the same text decoded twice";
    EXPECT_NE(first->nativeHandle(), foreign->nativeHandle());

    // Texts that differ only in trailing line breaks are other texts of the same key; more of them
    // than are remembered, alternating with the other key, push the first text out and back in.
    std::vector<std::string> texts;
    for (int extra = 0; extra < 12; ++extra)
        texts.push_back((extra % 2 ? theirs : mine) + std::string(extra, '\n'));
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(i);
            const auto loaded = RsaKey::fromPublicPem(texts[i]);
            ASSERT_TRUE(loaded.ok()) << loaded.error().description();
            const RsaKey& owner = i % 2 ? other() : key();
            const auto sealed = rsaPublicEncrypt(*loaded, asBytes("pin pad"));
            ASSERT_TRUE(sealed.ok());
            EXPECT_EQ(stringOf(*rsaPrivateDecrypt(owner, *sealed)), "pin pad");
        }
    }

    std::string corrupt = mine;
    corrupt[40] = '!';
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_TRUE(failsWith(RsaKey::fromPublicPem(corrupt), kErrorMalformedKey)) << attempt;
}

// Several threads loading and using the same texts at once (run under ThreadSanitizer too).
TEST_F(Rsa, PublicKeysLoadAndEncryptOnSeveralThreadsAtOnce) {
    const std::string texts[] = {*key().publicPem(), *other().publicPem()};
    std::vector<std::thread> threads;
    std::vector<int> opened(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto loaded = RsaKey::fromPublicPem(texts[(t + i) % 2] + std::string(i % 3, '\n'));
                if (!loaded.ok()) continue;
                const auto sealed = rsaPublicEncrypt(*loaded, asBytes("x"));
                if (!sealed.ok()) continue;
                const RsaKey& owner = (t + i) % 2 ? other() : key();
                if (stringOf(*rsaPrivateDecrypt(owner, *sealed)) == "x") ++opened[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(opened[t], 20) << "thread " << t;
}

TEST(RsaGenerate, RejectsUnusableSizes) {
    EXPECT_TRUE(failsWith(RsaKey::generate(256), kErrorInvalidKey));
    EXPECT_TRUE(failsWith(RsaKey::generate(-1), kErrorInvalidKey));
}

}  // namespace
}  // namespace vplatform::crypto
