/*
 * Builds X.509 certificates in memory with OpenSSL. The constructor makes one self-signed root,
 * and the issue methods use its key to sign leaf certificates, each with a fresh key of its own. A
 * certificate takes shape in a fixed order: key, names and validity first, then extensions, and
 * the signature last because it covers all the rest. Results leave as PEM text or PKCS#12 bytes,
 * while the root's private key stays inside the object. A failed OpenSSL step ends in an
 * exception.
 */
#include "sim/https/certificate_authority.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "platform/crypto/openssl_handles.h"

namespace sim {
namespace {

using vplatform::crypto::BioPtr;
using vplatform::crypto::Pkcs12Ptr;
using vplatform::crypto::PkeyPtr;
using vplatform::crypto::X509Ptr;

// Both offsets count from the moment of issue, so the whole span is 49 hours. Starting an hour
// back keeps a peer whose clock runs slightly behind from rejecting a new certificate as not yet
// valid.
constexpr long kValidFromSeconds = -3600;
constexpr long kValidForSeconds = 2 * 24 * 3600;

// Making test certificates cannot fail short of running out of memory; a failure is a broken
// environment, reported loudly.
void check(bool ok, const char* what) {
    if (ok) return;
    // OpenSSL's error queue belongs to the thread; entries left in it could make a later,
    // unrelated TLS call on this thread look failed.
    ERR_clear_error();
    throw std::runtime_error(std::string("certificate authority: ") + what);
}

PkeyPtr newKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

bool isIpAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the keys behind "hash" and "keyid": the subject's public key must
    // already be set, and the issuer must already carry its own key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "bad extension");
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here in either case, and before the
    // check so that a throw does not leak it.
    X509_EXTENSION_free(ext);
    check(added, "extension not added");
}

// Returns an unfinished certificate: the caller still has to set the issuer, add extensions and
// sign it.
X509Ptr newCertificate(const std::string& commonName, EVP_PKEY* subjectKey) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "out of memory");
    // Random serials tell certificates of one issuer apart without a counter. Clearing the top bit
    // turns a first byte of 0xF3 into 0x73, so the encoded number needs no extra leading zero
    // byte.
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "no random serial");
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())), "serial");
    BN_free(bn);
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForSeconds);
    // This pointer belongs to the certificate, so the entry is added in place and the name must
    // not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                     0) == 1,
          "subject");
    check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");
    return cert;
}

std::string pemOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is
    // released.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key can be loaded again without a passphrase.
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

struct Leaf {
    PkeyPtr key;
    X509Ptr certificate;
};

Leaf issue(X509* ca, EVP_PKEY* caKey, const std::string& commonName, const std::string& extendedUsage,
           const std::string& altNames) {
    Leaf leaf{newKey(), nullptr};
    leaf.certificate = newCertificate(commonName, leaf.key.get());
    X509* cert = leaf.certificate.get();
    check(X509_set_issuer_name(cert, X509_get_subject_name(ca)) == 1, "issuer");
    addExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, ca, NID_ext_key_usage, extendedUsage);
    addExtension(cert, ca, NID_subject_key_identifier, "hash");
    addExtension(cert, ca, NID_authority_key_identifier, "keyid:always");
    // The extension is left out when there are no names, as for client certificates.
    if (!altNames.empty()) addExtension(cert, ca, NID_subject_alt_name, altNames);
    // Any change after this line would invalidate the signature. X509_sign returns the signature's
    // length, not 1, hence the comparison with zero.
    check(X509_sign(cert, caKey, EVP_sha256()) > 0, "signature");
    return leaf;
}

}  // namespace

struct CertificateAuthority::Keys {
    PkeyPtr key;
    X509Ptr certificate;
};

CertificateAuthority::CertificateAuthority(std::string commonName)
    : commonName_(std::move(commonName)), keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->certificate = newCertificate(commonName_, keys_->key.get());
    X509* ca = keys_->certificate.get();
    check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "issuer");
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    // Verifiers accept leaf certificates only from an issuer that is marked as a CA and allowed to
    // sign certificates.
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    check(X509_sign(ca, keys_->key.get(), EVP_sha256()) > 0, "self-signature");
    certificatePem_ = pemOf(ca);
}

// Defined here because destroying the unique_ptr needs the complete Keys type, which the header
// only declares.
CertificateAuthority::~CertificateAuthority() = default;

IssuedCertificate CertificateAuthority::issueServer(const std::vector<std::string>& hosts) const {
    std::string altNames;
    for (const auto& host : hosts) {
        if (!altNames.empty()) altNames += ",";
        altNames += (isIpAddress(host) ? "IP:" : "DNS:") + host;
    }
    std::lock_guard lock(mutex_);
    Leaf leaf = issue(keys_->certificate.get(), keys_->key.get(), hosts.empty() ? "server" : hosts.front(),
                      "serverAuth", altNames);
    return {pemOf(leaf.certificate.get()), pemOf(leaf.key.get())};
}

IssuedCertificate CertificateAuthority::issueClient(const std::string& commonName) const {
    std::lock_guard lock(mutex_);
    Leaf leaf = issue(keys_->certificate.get(), keys_->key.get(), commonName, "clientAuth", {});
    return {pemOf(leaf.certificate.get()), pemOf(leaf.key.get())};
}

vplatform::Bytes CertificateAuthority::issueClientPkcs12(const std::string& commonName,
                                                         const std::string& passphrase) const {
    std::lock_guard lock(mutex_);
    Leaf leaf = issue(keys_->certificate.get(), keys_->key.get(), commonName, "clientAuth", {});
    STACK_OF(X509)* chain = sk_X509_new_null();
    check(chain && sk_X509_push(chain, keys_->certificate.get()) > 0, "chain");
    // OpenSSL 3's defaults: AES-256-CBC with PBKDF2 and a SHA-256 MAC.
    Pkcs12Ptr p12(PKCS12_create(passphrase.c_str(), commonName.c_str(), leaf.key.get(),
                                leaf.certificate.get(), chain, 0, 0, 0, 0, 0));
    // Frees only the stack. The root certificate on it is borrowed from keys_ and has to survive
    // for later calls.
    sk_X509_free(chain);
    check(p12 != nullptr, "PKCS#12");
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the output buffer itself, so it is copied and then
    // released with OPENSSL_free.
    const int n = i2d_PKCS12(p12.get(), &der);
    check(n > 0, "PKCS#12 encoding");
    vplatform::Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

}  // namespace sim
