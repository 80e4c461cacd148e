// PKCS#12 loading: the identity's certificate and key as PEM, for an HTTPS client.

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <mutex>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_util.h"

namespace vplatform::crypto {
namespace {

using detail::BioPtr;
using detail::PkeyPtr;
using Pkcs12Ptr = std::unique_ptr<PKCS12, detail::Deleter<PKCS12_free>>;
using X509Ptr = std::unique_ptr<X509, detail::Deleter<X509_free>>;

struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Files exported by older tools protect their contents with RC2 or other algorithms that OpenSSL 3
// keeps in its legacy provider. It is loaded (beside the default provider, which an explicit load
// would otherwise displace) only when such a file is met; it adds decoders, it weakens nothing.
bool loadLegacyProvider() {
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] {
        loaded = OSSL_PROVIDER_load(nullptr, "default") != nullptr &&
                 OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
        ERR_clear_error();
    });
    return loaded;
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
    PkeyPtr key;
    X509Ptr cert;
    X509StackPtr ca;
};

bool parse(PKCS12* p12, const char* pass, Parsed& out) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const bool ok = PKCS12_parse(p12, pass, &key, &cert, &ca) == 1;
    out.key.reset(key);
    out.cert.reset(cert);
    out.ca.reset(ca);
    return ok;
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
    bool ok = parse(p12.get(), effective, parsed);
    if (!ok) {
        detail::clearOpenSslErrors();
        if (loadLegacyProvider()) ok = parse(p12.get(), effective, parsed);
    }
    if (!ok) {
        if (!PKCS12_mac_present(p12.get()))
            return detail::openSslError(kErrorWrongPassphrase,
                                        "the PKCS#12 file cannot be decrypted with the passphrase");
        return detail::openSslError(kErrorMalformedPkcs12, "the PKCS#12 contents cannot be read");
    }
    if (!parsed.key || !parsed.cert)
        return makeError(kErrorMalformedPkcs12, "the PKCS#12 file holds no certificate with its private key");
    if (X509_check_private_key(parsed.cert.get(), parsed.key.get()) != 1)
        return detail::openSslError(kErrorMalformedPkcs12,
                                    "the PKCS#12 private key does not match its certificate");

    Pkcs12Identity identity;
    auto cert = certificatePem(parsed.cert.get());
    if (!cert) return cert.error();
    identity.certificatePem = std::move(cert.value());
    identity.subject = subjectLine(parsed.cert.get());
    {
        BioPtr bio(BIO_new(BIO_s_secmem()));
        if (!bio ||
            PEM_write_bio_PrivateKey(bio.get(), parsed.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return detail::openSslError(kErrorOperationFailed, "cannot write the PKCS#12 private key as PEM");
        identity.privateKeyPem = detail::bioText(bio.get());
    }
    for (int i = 0; parsed.ca && i < sk_X509_num(parsed.ca.get()); ++i) {
        auto pem = certificatePem(sk_X509_value(parsed.ca.get(), i));
        if (!pem) return pem.error();
        identity.caCertificatesPem.push_back(std::move(pem.value()));
    }
    return identity;
}

}  // namespace vplatform::crypto
