#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vplatform {

struct HttpClientConfig;

// What a client trusts and presents, loaded and checked once so that a bad file or passphrase is
// reported before any connection is tried. Immutable after loading; shared by every transfer.
class TlsMaterial {
  public:
    // The material, or an error that says which setting is unusable (never the passphrase itself).
    static std::shared_ptr<const TlsMaterial> load(const HttpClientConfig& config,
                                                   std::optional<Error>* error);

    ~TlsMaterial();
    TlsMaterial(const TlsMaterial&) = delete;
    TlsMaterial& operator=(const TlsMaterial&) = delete;

    // PEM text of the trusted authorities; empty means the system's store.
    const std::string& caPem() const { return caPem_; }
    bool hasIdentity() const { return identity_ != nullptr; }
    // Installs the client identity into a connection's context; false when OpenSSL refuses it.
    bool applyIdentity(SSL_CTX* ctx) const;

  private:
    TlsMaterial() = default;
    struct Identity;
    std::string caPem_;
    std::unique_ptr<Identity> identity_;
};

}  // namespace vplatform
