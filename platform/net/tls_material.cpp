/*
 * Turns the CA and client-certificate settings into checked, ready-to-use TLS material. Loading
 * goes in two stages, trust text first and then the PKCS#12 identity, and the first failure ends
 * it with a null result and an error naming the setting. A loaded identity is later installed into
 * an SSL context, possibly many times, without being used up. Failed OpenSSL steps clear the
 * thread's error queue so that stale entries do not confuse later calls on that thread.
 */
#include "platform/net/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/crypto/openssl_handles.h"
#include "platform/net/http_client.h"
#include "platform/net/http_error.h"

namespace vplatform {
namespace {

using vplatform::crypto::BioPtr;
using vplatform::crypto::Pkcs12Ptr;
using vplatform::crypto::PkeyPtr;
using vplatform::crypto::X509Ptr;

std::optional<Bytes> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

Error caError(std::string text) {
    Error e = urlError(NSURLErrorSecureConnectionFailed);
    e.localizedDescription = std::move(text);
    e.userInfo["setting"] = "caPem/caFile";
    return e;
}

Error identityError(std::string text) {
    Error e = urlError(NSURLErrorClientCertificateRequired);
    e.localizedDescription = std::move(text);
    e.userInfo["setting"] = "clientPkcs12";
    return e;
}

// Counts the certificates in a PEM text; zero means the text is unusable as a trust store.
int countCertificates(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return 0;
    int count = 0;
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) ++count;
    // The loop ends on a failed read, even after the last good certificate, and that failure
    // leaves an entry in the error queue.
    ERR_clear_error();
    return count;
}

}  // namespace

struct TlsMaterial::Identity {
    X509Ptr certificate;
    PkeyPtr key;
    std::vector<X509Ptr> chain;
};

// Defined here because destroying the unique_ptr needs the complete Identity type, which the
// header only declares.
TlsMaterial::~TlsMaterial() = default;

std::shared_ptr<const TlsMaterial> TlsMaterial::load(const HttpClientConfig& config,
                                                     std::optional<Error>* error) {
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<TlsMaterial> material(new TlsMaterial());

    if (!config.caPem.empty()) {
        // Inline PEM text wins: when both settings are given, the CA file is not even opened.
        material->caPem_ = config.caPem;
    } else if (!config.caFile.empty()) {
        auto data = readFile(config.caFile);
        if (!data) {
            setError(error, caError("The CA file \"" + config.caFile + "\" could not be read."));
            return nullptr;
        }
        material->caPem_ = stringOf(*data);
    }
    if (!material->caPem_.empty() && countCertificates(material->caPem_) == 0) {
        setError(error, caError("The configured CA holds no PEM certificate."));
        return nullptr;
    }

    // The same precedence as for the CA: the file is read only when no inline bytes are given.
    Bytes p12 = config.clientPkcs12;
    if (p12.empty() && !config.clientPkcs12File.empty()) {
        auto data = readFile(config.clientPkcs12File);
        if (!data) {
            setError(error, identityError("The client certificate file \"" + config.clientPkcs12File +
                                          "\" could not be read."));
            return nullptr;
        }
        p12 = std::move(*data);
    }
    // Having no client certificate is a valid setup; the result then carries no identity and
    // applyIdentity succeeds without doing anything.
    if (p12.empty()) return material;

    const unsigned char* cursor = p12.data();
    // d2i_PKCS12 moves the pointer it is given past the parsed bytes, hence the separate cursor.
    Pkcs12Ptr bundle(d2i_PKCS12(nullptr, &cursor, static_cast<long>(p12.size())));
    if (!bundle) {
        ERR_clear_error();
        setError(error, identityError("The client certificate is not a PKCS#12 file."));
        return nullptr;
    }
    const std::string& pass = config.clientPkcs12Passphrase;
    // Checking the MAC before parsing lets a wrong passphrase be reported apart from a bundle that
    // fails to open for other reasons. A bundle without a MAC skips this check. The -1 makes
    // OpenSSL measure the passphrase up to its terminating zero.
    if (PKCS12_mac_present(bundle.get()) && !PKCS12_verify_mac(bundle.get(), pass.c_str(), -1)) {
        ERR_clear_error();
        setError(error, identityError("The client certificate's passphrase is wrong."));
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    if (!PKCS12_parse(bundle.get(), pass.c_str(), &key, &cert, &extra)) {
        ERR_clear_error();
        setError(error, identityError("The client certificate could not be opened."));
        return nullptr;
    }
    auto identity = std::make_unique<Identity>();
    identity->certificate.reset(cert);
    identity->key.reset(key);
    // Each chain element takes over the stack's reference to its certificate. The call below must
    // therefore free just the stack itself; sk_X509_pop_free would release the certificates a
    // second time.
    for (int i = 0; extra && i < sk_X509_num(extra); ++i)
        identity->chain.emplace_back(sk_X509_value(extra, i));
    sk_X509_free(extra);
    if (!identity->certificate || !identity->key) {
        setError(error, identityError("The client certificate holds no certificate with its private key."));
        return nullptr;
    }
    if (X509_check_private_key(identity->certificate.get(), identity->key.get()) != 1) {
        ERR_clear_error();
        setError(error, identityError("The client certificate does not match its private key."));
        return nullptr;
    }
    material->identity_ = std::move(identity);
    return material;
}

bool TlsMaterial::applyIdentity(SSL_CTX* ctx) const {
    if (!identity_) return true;
    // OpenSSL takes its own references to the certificate and key, and the add1 call does the same
    // for the chain, so the identity stays owned here and can serve further contexts. After the
    // first failure, `ok &&` skips the remaining calls; what was already installed stays in the
    // context.
    bool ok = SSL_CTX_use_certificate(ctx, identity_->certificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, identity_->key.get()) == 1;
    for (const auto& c : identity_->chain) ok = ok && SSL_CTX_add1_chain_cert(ctx, c.get()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

}  // namespace vplatform
