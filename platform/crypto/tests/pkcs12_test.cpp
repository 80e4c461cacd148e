/*
 * Builds PKCS#12 files in memory with OpenSSL and checks what loadPkcs12 makes of them. The
 * fixture generates a client key and a CA key once for the suite; build signs a client certificate
 * with the CA key, packs it and returns the DER bytes. Files that should load are then read back
 * from the PEM texts to see that certificate and key belong together. The failure tests tell a
 * wrong passphrase apart from bytes or contents that cannot be used.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "platform/crypto/crypto.h"
#include "platform/crypto/tests/test_support.h"

namespace vplatform::crypto {
namespace {

using testing::failsWith;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, decltype(&PKCS12_free)>;

// Callers here don't free the handle, so the RsaKey must outlive each use of it.
EVP_PKEY* pkeyOf(const RsaKey& k) { return static_cast<EVP_PKEY*>(k.nativeHandle()); }

// A certificate for `subjectKey` named `cn`, signed by `issuerKey` (itself when null).
X509Ptr makeCertificate(const RsaKey& subjectKey, const char* cn, const RsaKey* issuerKey = nullptr,
                        const char* issuerCn = nullptr) {
    X509Ptr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Valid from now for 3,600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), pkeyOf(subjectKey));
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Without an issuer name the subject's own is used, which together with a null issuerKey gives
    // a self-signed certificate.
    const char* issuer = issuerCn ? issuerCn : cn;
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, or 0 on failure.
    EXPECT_GT(X509_sign(cert.get(), pkeyOf(issuerKey ? *issuerKey : subjectKey), EVP_sha256()), 0);
    return cert;
}

Bytes toDer(PKCS12* p12) {
    EXPECT_NE(p12, nullptr);
    // Must start as null: that tells i2d_PKCS12 to allocate the buffer itself, which then has to
    // be released with OPENSSL_free once copied.
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    EXPECT_GT(len, 0);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

class Pkcs12 : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the tests share two keys and none of them
    // may change these.
    static void SetUpTestSuite() {
        clientKey_.emplace(*RsaKey::generate(1024));
        caKey_.emplace(*RsaKey::generate(1024));
    }
    static void TearDownTestSuite() {
        clientKey_.reset();
        caKey_.reset();
    }

    // The client certificate is signed by the CA key in either case; withChain decides whether the
    // CA certificate goes into the file too.
    static Bytes build(const char* pass, bool withKey = true, bool withChain = false) {
        X509Ptr caCert = makeCertificate(*caKey_, "Test Root CA");
        X509Ptr cert = makeCertificate(*clientKey_, "sdk-client", &*caKey_, "Test Root CA");
        STACK_OF(X509)* chain = nullptr;
        if (withChain) {
            chain = sk_X509_new_null();
            // The stack takes the bare pointer and no reference of its own, so caCert stays the
            // owner and must live until the file is built.
            sk_X509_push(chain, caCert.get());
        }
        // A null key leaves the private key out. The zeros select OpenSSL's default algorithms and
        // iteration counts.
        Pkcs12Ptr p12(PKCS12_create(pass, "client", withKey ? pkeyOf(*clientKey_) : nullptr, cert.get(),
                                    chain, 0, 0, 0, 0, 0),
                      PKCS12_free);
        // Frees the stack but not the certificates in it; freeing those as well would release
        // caCert twice.
        if (chain) sk_X509_free(chain);
        return toDer(p12.get());
    }

    static inline std::optional<RsaKey> clientKey_;
    static inline std::optional<RsaKey> caKey_;
};

// The loaded PEM texts must give back a certificate and the matching key.
void expectUsableIdentity(const Pkcs12Identity& id) {
    // The BIO reads straight from the string's memory without copying, so id must stay alive while
    // it is in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(id.certificatePem.data(), static_cast<int>(id.certificatePem.size())), BIO_free);
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(cert);
    auto key = RsaKey::fromPrivatePem(id.privateKeyPem);
    ASSERT_TRUE(key.ok()) << key.error().description();
    EXPECT_EQ(X509_check_private_key(cert.get(), pkeyOf(*key)), 1);
    EXPECT_NE(id.subject.find("sdk-client"), std::string::npos) << id.subject;
}

TEST_F(Pkcs12, LoadsWithTheRightPassphrase) {
    auto id = loadPkcs12(build("s3cret pass"), "s3cret pass");
    ASSERT_TRUE(id.ok()) << id.error().description();
    expectUsableIdentity(*id);
    // The certificate names a CA as its issuer, but the file carries no chain, so there is nothing
    // to list.
    EXPECT_TRUE(id->caCertificatesPem.empty());
}

TEST_F(Pkcs12, KeepsTheFurtherCertificatesOfTheChain) {
    auto id = loadPkcs12(build("pw", true, true), "pw");
    ASSERT_TRUE(id.ok()) << id.error().description();
    expectUsableIdentity(*id);
    ASSERT_EQ(id->caCertificatesPem.size(), 1u);
    EXPECT_NE(id->caCertificatesPem[0].find("BEGIN CERTIFICATE"), std::string::npos);
    // The further certificate must be the CA's, not the client's own listed a second time.
    EXPECT_NE(id->caCertificatesPem[0], id->certificatePem);
}

TEST_F(Pkcs12, EmptyPassphraseFileOpensWithAnEmptyPassphrase) {
    const Bytes der = build("");
    auto id = loadPkcs12(der, "");
    ASSERT_TRUE(id.ok()) << id.error().description();
    expectUsableIdentity(*id);
    // An empty passphrase still counts as one: any other text is refused.
    EXPECT_TRUE(failsWith(loadPkcs12(der, "x"), kErrorWrongPassphrase));
}

TEST_F(Pkcs12, WrongPassphraseOrBadBytesFailClearly) {
    const Bytes der = build("right");
    EXPECT_TRUE(failsWith(loadPkcs12(der, "wrong"), kErrorWrongPassphrase));
    EXPECT_TRUE(failsWith(loadPkcs12(der, ""), kErrorWrongPassphrase));
    EXPECT_TRUE(failsWith(loadPkcs12({}, "right"), kErrorMalformedPkcs12));
    EXPECT_TRUE(failsWith(loadPkcs12(bytesOf("certainly not DER"), "right"), kErrorMalformedPkcs12));
    // The outer DER length promises more bytes than the half that is left. The passphrase is the
    // right one, so the error can only come from the bytes.
    EXPECT_TRUE(failsWith(loadPkcs12(ByteView(der).first(der.size() / 2), "right"), kErrorMalformedPkcs12));
}

TEST_F(Pkcs12, FileWithoutAPrivateKeyIsRejected) {
    EXPECT_TRUE(failsWith(loadPkcs12(build("pw", false), "pw"), kErrorMalformedPkcs12));
}

TEST_F(Pkcs12, OpensFilesProtectedWithLegacyAlgorithms) {
    // Older exporters protect the certificates with 40-bit RC2, which OpenSSL 3 keeps in its legacy
    // provider; the file is made in a library context of its own that has that provider.
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> libctx(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(libctx.get(), "legacy");
    // Loading a provider by hand stops OpenSSL from loading the default one into that context by
    // itself, so both are asked for.
    OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(libctx.get(), "default");
    if (!legacy || !defaults) GTEST_SKIP() << "the legacy provider is not installed";
    X509Ptr cert = makeCertificate(*clientKey_, "sdk-client");
    // Triple DES protects the key and 40-bit RC2 the certificate, with 2,048 iterations for each
    // and for the MAC.
    Pkcs12Ptr p12(PKCS12_create_ex("old", "client", pkeyOf(*clientKey_), cert.get(), nullptr,
                                   NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                                   2048, 2048, 0, libctx.get(), nullptr),
                  PKCS12_free);
    ASSERT_TRUE(p12);
    const Bytes der = toDer(p12.get());
    // Released while its library context and providers are still there; from here on just the DER
    // bytes are needed.
    p12.reset();
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(defaults);

    // The providers above are unloaded by now and belonged to a separate context, so loadPkcs12
    // gets no help from them in reading RC2.
    auto id = loadPkcs12(der, "old");
    ASSERT_TRUE(id.ok()) << id.error().description();
    expectUsableIdentity(*id);
}

}  // namespace
}  // namespace vplatform::crypto
