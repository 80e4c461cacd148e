#pragma once

// Internal helpers shared by the crypto sources; not part of the public API.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/result.h"

namespace vplatform::crypto::detail {

template <auto Fn>
using Deleter = OpenSslDeleter<Fn>;
using crypto::BioPtr;
using crypto::CipherCtxPtr;
using crypto::MacCtxPtr;
using crypto::MdCtxPtr;
using crypto::PkeyCtxPtr;
using crypto::PkeyPtr;

// An Error whose message ends with the reason OpenSSL queued for this thread. The queue is emptied
// either way, so that a stale entry never surfaces in an unrelated caller (TLS, HTTP).
Error openSslError(ErrorCode code, std::string_view what);

// Drops whatever OpenSSL queued, for failures that are reported with a message of our own.
inline void clearOpenSslErrors() { ERR_clear_error(); }

// The contents of a memory BIO as text.
std::string bioText(BIO* bio);

// Adds the calling thread's CPU time over its life to meteredCpu(), while metering is on.
class MeteredCpu {
  public:
    MeteredCpu();
    ~MeteredCpu();
    MeteredCpu(const MeteredCpu&) = delete;
    MeteredCpu& operator=(const MeteredCpu&) = delete;

  private:
    std::int64_t start_ = -1;
};

}  // namespace vplatform::crypto::detail
