#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace sim {

// A certificate and its private key, both as PEM text.
struct IssuedCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

// A throw-away certificate authority made in memory (P-256 keys, SHA-256 signatures, valid from an
// hour ago for two days), so that emulators serve real TLS and clients verify it. Thread-safe.
class CertificateAuthority {
  public:
    explicit CertificateAuthority(std::string commonName = "Vendamo Emulator CA");
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    const std::string& certificatePem() const { return certificatePem_; }
    const std::string& commonName() const { return commonName_; }

    // A server certificate whose subject-alternative names are the given hosts: entries that parse
    // as IP addresses become IP names, the others DNS names.
    IssuedCertificate issueServer(const std::vector<std::string>& hosts) const;
    // A client certificate with the given common name, for TLS client authentication.
    IssuedCertificate issueClient(const std::string& commonName) const;
    // The same as a PKCS#12 file protected by the passphrase.
    vplatform::Bytes issueClientPkcs12(const std::string& commonName, const std::string& passphrase) const;

  private:
    struct Keys;
    std::string commonName_;
    std::unique_ptr<Keys> keys_;
    std::string certificatePem_;
    mutable std::mutex mutex_;
};

}  // namespace sim
