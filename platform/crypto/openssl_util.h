#pragma once

// Internal helpers shared by the crypto sources; not part of the public API.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto/result.h"

namespace vplatform::crypto::detail {

template <auto Fn>
struct Deleter {
    template <class P>
    void operator()(P* p) const {
        Fn(p);
    }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// An Error whose message ends with the reason OpenSSL queued for this thread. The queue is emptied
// either way, so that a stale entry never surfaces in an unrelated caller (TLS, HTTP).
Error openSslError(ErrorCode code, std::string_view what);

// Drops whatever OpenSSL queued, for failures that are reported with a message of our own.
inline void clearOpenSslErrors() { ERR_clear_error(); }

// The contents of a memory BIO as text.
std::string bioText(BIO* bio);

}  // namespace vplatform::crypto::detail
