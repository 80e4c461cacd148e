// PKCS#12 loading: the identity's certificate and key as PEM, for an HTTPS client.

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_util.h"

namespace vplatform::crypto {
namespace {

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

struct Pkcs7StackFree {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagStackFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree>;
using BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree>;

// Files exported by older tools protect their contents with RC2 or other algorithms that OpenSSL 3
// keeps in its legacy provider. Files are opened in a library context of our own that has it beside
// the default provider, so the process-wide context, which TLS uses, is left as it is.
// Kept for the life of the process, like the fetched algorithms: releasing it at exit races with
// the library's own clean-up and leaves the legacy module's memory behind.
OSSL_LIB_CTX* pkcs12Context() {
    static OSSL_LIB_CTX* const ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c) {
            OSSL_PROVIDER_load(c, "default");
            OSSL_PROVIDER_load(c, "legacy");  // if absent, modern files still open
        }
        ERR_clear_error();
        return c;
    }();
    return ctx;
}

class Passphrase {
  public:
    explicit Passphrase(std::string_view text) : text_(text) {}
    ~Passphrase() { OPENSSL_cleanse(text_.data(), text_.size()); }
    const char* c_str() const { return text_.c_str(); }
    int size() const { return static_cast<int>(text_.size()); }
    bool empty() const { return text_.empty(); }

  private:
    std::string text_;
};

struct Parsed {
    std::vector<PkeyPtr> keys;
    std::vector<X509Ptr> certs;
};

// Collects the keys and certificates of a list of bags; false when an encrypted key does not open.
bool collect(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen, OSSL_LIB_CTX* ctx,
             Parsed& out, int depth = 0) {
    if (depth > 3) return false;  // nested safe contents deeper than any exporter writes
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag: {
                PkeyPtr key(EVP_PKCS82PKEY_ex(PKCS12_SAFEBAG_get0_p8inf(bag), ctx, nullptr));
                if (!key) return false;
                out.keys.push_back(std::move(key));
                break;
            }
            case NID_pkcs8ShroudedKeyBag: {
                P8Ptr p8(PKCS12_decrypt_skey_ex(bag, pass, passLen, ctx, nullptr));
                if (!p8) return false;
                PkeyPtr key(EVP_PKCS82PKEY_ex(p8.get(), ctx, nullptr));
                if (!key) return false;
                out.keys.push_back(std::move(key));
                break;
            }
            case NID_certBag:
                if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                    X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
                    if (!cert) return false;
                    out.certs.push_back(std::move(cert));
                }
                break;
            case NID_safeContentsBag:
                if (!collect(PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, ctx, out, depth + 1))
                    return false;
                break;
            default:
                break;  // CRLs and secrets play no part in an identity
        }
    }
    return true;
}

bool parse(PKCS12* p12, const char* pass, OSSL_LIB_CTX* ctx, Parsed& out) {
    const int passLen = pass ? static_cast<int>(std::strlen(pass)) : 0;
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return false;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        BagStackPtr bags;
        switch (OBJ_obj2nid(p7->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(p7));
                break;
            case NID_pkcs7_encrypted:
                if (!p7->d.encrypted || !p7->d.encrypted->enc_data) return false;
                bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
                    p7->d.encrypted->enc_data->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, passLen,
                    p7->d.encrypted->enc_data->enc_data, 1, ctx, nullptr)));
                break;
            default:
                continue;  // public-key protected safes are not used for client identities
        }
        if (!bags || !collect(bags.get(), pass, passLen, ctx, out)) return false;
    }
    return true;
}

Result<std::string> certificatePem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return detail::openSslError(kErrorOperationFailed, "cannot write a certificate as PEM");
    return detail::bioText(bio.get());
}

std::string subjectLine(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE) < 0) {
        ERR_clear_error();
        return {};
    }
    return detail::bioText(bio.get());
}

}  // namespace

Pkcs12Identity::~Pkcs12Identity() { OPENSSL_cleanse(privateKeyPem.data(), privateKeyPem.size()); }

Result<Pkcs12Identity> loadPkcs12(ByteView der, std::string_view passphrase) {
    const detail::MeteredCpu metered;
    if (der.empty()) return makeError(kErrorMalformedPkcs12, "the PKCS#12 data is empty");
    const unsigned char* cursor = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12) {
        detail::clearOpenSslErrors();
        return makeError(kErrorMalformedPkcs12, "the data is not a PKCS#12 file");
    }

    const Passphrase pass(passphrase);
    // An empty passphrase is encoded either as an empty string or as none at all, depending on the
    // tool that made the file; both are tried.
    const char* effective = pass.c_str();
    if (PKCS12_mac_present(p12.get())) {
        bool verified = PKCS12_verify_mac(p12.get(), pass.c_str(), pass.size()) == 1;
        if (!verified && pass.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
            verified = true;
            effective = nullptr;
        }
        detail::clearOpenSslErrors();
        if (!verified)
            return makeError(kErrorWrongPassphrase, "the PKCS#12 file does not open with the passphrase");
    }

    Parsed parsed;
    if (!parse(p12.get(), effective, pkcs12Context(), parsed)) {
        if (!PKCS12_mac_present(p12.get()))
            return detail::openSslError(kErrorWrongPassphrase,
                                        "the PKCS#12 file cannot be decrypted with the passphrase");
        return detail::openSslError(kErrorMalformedPkcs12, "the PKCS#12 contents cannot be read");
    }
    // The identity is the certificate that matches a key; the other certificates are its chain.
    X509* identityCert = nullptr;
    EVP_PKEY* identityKey = nullptr;
    for (const auto& key : parsed.keys) {
        for (const auto& cert : parsed.certs) {
            if (X509_check_private_key(cert.get(), key.get()) == 1) {
                identityCert = cert.get();
                identityKey = key.get();
                break;
            }
        }
        if (identityCert) break;
    }
    detail::clearOpenSslErrors();
    if (!identityCert)
        return makeError(kErrorMalformedPkcs12,
                         parsed.keys.empty() || parsed.certs.empty()
                             ? "the PKCS#12 file holds no certificate with its private key"
                             : "the PKCS#12 private key matches none of its certificates");

    Pkcs12Identity identity;
    auto cert = certificatePem(identityCert);
    if (!cert) return cert.error();
    identity.certificatePem = std::move(cert.value());
    identity.subject = subjectLine(identityCert);
    {
        BioPtr bio(BIO_new(BIO_s_secmem()));
        if (!bio ||
            PEM_write_bio_PrivateKey(bio.get(), identityKey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return detail::openSslError(kErrorOperationFailed, "cannot write the PKCS#12 private key as PEM");
        identity.privateKeyPem = detail::bioText(bio.get());
    }
    for (const auto& other : parsed.certs) {
        if (other.get() == identityCert) continue;
        auto pem = certificatePem(other.get());
        if (!pem) return pem.error();
        identity.caCertificatesPem.push_back(std::move(pem.value()));
    }
    return identity;
}

}  // namespace vplatform::crypto
