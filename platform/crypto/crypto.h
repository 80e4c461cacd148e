#pragma once

// Thin wrappers over OpenSSL 3 (EVP interfaces, and SHA-1's block function for PBKDF2). Every routine reports
// bad input as an Error of kErrorDomain; none throws (except reading the value of a failed Result, a
// programming error). Free functions are thread-safe; they reuse one cipher/digest context per thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"
#include "platform/crypto/result.h"

namespace vplatform::crypto {

using vplatform::asBytes;
using vplatform::ByteView;
using vplatform::MutableByteView;

// ---- Block ciphers, no padding ----------------------------------------------------------------

// The key length chooses the variant: Des 8 bytes; TripleDes 16 (K1|K2, run as K1|K2|K1) or 24
// bytes; Aes 16, 24 or 32 bytes. DES key parity bits are ignored.
enum class Cipher { Des, TripleDes, Aes };
enum class Mode { Ecb, Cbc };
enum class Direction { Encrypt, Decrypt };

constexpr std::size_t blockSize(Cipher c) { return c == Cipher::Aes ? 16 : 8; }

// ECB takes an empty IV; CBC takes an IV of one block. Data must be a whole number of blocks (an
// empty input gives an empty output).
VPLATFORM_EXPORT Result<Bytes> encrypt(Cipher cipher, Mode mode, ByteView key, ByteView iv, ByteView data);
VPLATFORM_EXPORT Result<Bytes> decrypt(Cipher cipher, Mode mode, ByteView key, ByteView iv, ByteView data);

// Into-buffer variant for hot callers: writes data.size() bytes to out (which may be the same
// memory as data, for in-place work) and returns that count.
VPLATFORM_EXPORT Result<std::size_t> cryptInto(Cipher cipher, Mode mode, Direction direction, ByteView key,
                                               ByteView iv, ByteView data, MutableByteView out);

// Conveniences for the common cases.
inline Result<Bytes> desEncrypt(Mode m, ByteView key, ByteView iv, ByteView data) {
    return encrypt(Cipher::Des, m, key, iv, data);
}
inline Result<Bytes> desDecrypt(Mode m, ByteView key, ByteView iv, ByteView data) {
    return decrypt(Cipher::Des, m, key, iv, data);
}
inline Result<Bytes> tripleDesEncrypt(Mode m, ByteView key, ByteView iv, ByteView data) {
    return encrypt(Cipher::TripleDes, m, key, iv, data);
}
inline Result<Bytes> tripleDesDecrypt(Mode m, ByteView key, ByteView iv, ByteView data) {
    return decrypt(Cipher::TripleDes, m, key, iv, data);
}
inline Result<Bytes> aesEncrypt(Mode m, ByteView key, ByteView iv, ByteView data) {
    return encrypt(Cipher::Aes, m, key, iv, data);
}
inline Result<Bytes> aesDecrypt(Mode m, ByteView key, ByteView iv, ByteView data) {
    return decrypt(Cipher::Aes, m, key, iv, data);
}

// A keyed cipher kept for many operations with the same key: the key schedule is computed once.
// One instance is used by one thread at a time.
class VPLATFORM_EXPORT BlockCipher {
  public:
    static Result<BlockCipher> create(Cipher cipher, Mode mode, Direction direction, ByteView key);

    BlockCipher(BlockCipher&&) noexcept;
    BlockCipher& operator=(BlockCipher&&) noexcept;
    ~BlockCipher();

    // Same rules as cryptInto; each call starts afresh from the given IV.
    Result<std::size_t> process(ByteView iv, ByteView data, MutableByteView out);
    Result<Bytes> process(ByteView iv, ByteView data);

    Cipher cipher() const { return cipher_; }
    Mode mode() const { return mode_; }

  private:
    struct Impl;
    BlockCipher(Cipher c, Mode m, std::unique_ptr<Impl> impl);
    Cipher cipher_;
    Mode mode_;
    std::unique_ptr<Impl> impl_;
};

// ---- Digests and MACs -------------------------------------------------------------------------

enum class Digest { Md5, Sha1, Sha256 };

constexpr std::size_t digestSize(Digest d) { return d == Digest::Md5 ? 16 : d == Digest::Sha1 ? 20 : 32; }

VPLATFORM_EXPORT Result<Bytes> digest(Digest d, ByteView data);
// Writes digestSize(d) bytes to out.
VPLATFORM_EXPORT Status digestInto(Digest d, ByteView data, MutableByteView out);

inline Result<Bytes> md5(ByteView data) { return digest(Digest::Md5, data); }
inline Result<Bytes> sha1(ByteView data) { return digest(Digest::Sha1, data); }
inline Result<Bytes> sha256(ByteView data) { return digest(Digest::Sha256, data); }

// HMAC with Sha1 or Sha256 (Md5 is accepted too); any key length.
VPLATFORM_EXPORT Result<Bytes> hmac(Digest d, ByteView key, ByteView data);
inline Result<Bytes> hmacSha1(ByteView key, ByteView data) { return hmac(Digest::Sha1, key, data); }
inline Result<Bytes> hmacSha256(ByteView key, ByteView data) { return hmac(Digest::Sha256, key, data); }

// CMAC over Aes (16/24/32-byte key) or TripleDes (16/24-byte key); a full-block tag.
VPLATFORM_EXPORT Result<Bytes> cmac(Cipher cipher, ByteView key, ByteView data);
inline Result<Bytes> aesCmac(ByteView key, ByteView data) { return cmac(Cipher::Aes, key, data); }

// ---- Key derivation ---------------------------------------------------------------------------

// PBKDF2 (RFC 8018) with HMAC-SHA1: out.size() bytes of key from the password (any bytes, any length)
// and the salt, the same bytes as OpenSSL's PKCS5_PBKDF2_HMAC_SHA1 in about a third of its time, for
// files whose format fixes the derivation and its rounds. No rounds or no output: kErrorInvalidLength.
VPLATFORM_EXPORT Status pbkdf2HmacSha1Into(ByteView password, ByteView salt, std::uint32_t iterations,
                                           MutableByteView out);
// Whether pbkdf2HmacSha1Into may use the processor's SHA instructions where it has them (the default):
// off, the tests see the other way give the same bytes.
VPLATFORM_EXPORT void allowShaInstructionsForTesting(bool allowed);

// ---- Metering ---------------------------------------------------------------------------------

// While metering is on, the CPU time of the threads running RSA operations, RSA and PKCS#12 key
// loads and PBKDF2 derivations adds up here: what a flow's own cryptography costs, for a measurement
// to tell from the rest of its work. Off by default, when it costs one flag read per call.
VPLATFORM_EXPORT void setCpuMetering(bool on);
VPLATFORM_EXPORT std::chrono::nanoseconds meteredCpu();

// ---- Random -----------------------------------------------------------------------------------

// Bytes from the library's CSPRNG.
VPLATFORM_EXPORT Result<Bytes> randomBytes(std::size_t count);
VPLATFORM_EXPORT Status randomFill(MutableByteView out);

// Zeroes bytes that held a secret, in a way the compiler does not drop as a dead store.
VPLATFORM_EXPORT void wipe(MutableByteView bytes);

// ---- RSA, PKCS#1 v1.5 -------------------------------------------------------------------------

// An RSA public key, or a private key (which holds the public half too). Copies share the same
// immutable key; safe to use from several threads at once.
class VPLATFORM_EXPORT RsaKey {
  public:
    // "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo) or "BEGIN RSA PUBLIC KEY" (PKCS#1). Decoding costs
    // far more than the operation callers then run, and callers load the same few keys for every
    // request: the last texts decoded are remembered, and the same text gives a copy of the same key.
    static Result<RsaKey> fromPublicPem(std::string_view pem);
    // "BEGIN RSA PRIVATE KEY" (PKCS#1) or "BEGIN PRIVATE KEY" (PKCS#8); an encrypted key
    // ("BEGIN ENCRYPTED PRIVATE KEY" or a PKCS#1 key with DEK-Info) needs its passphrase.
    static Result<RsaKey> fromPrivatePem(std::string_view pem, std::string_view passphrase = {});
    // A fresh key pair (test fixtures, emulated peers).
    static Result<RsaKey> generate(int bits, unsigned long publicExponent = 65537);

    RsaKey(const RsaKey&);
    RsaKey& operator=(const RsaKey&);
    RsaKey(RsaKey&&) noexcept;
    RsaKey& operator=(RsaKey&&) noexcept;
    ~RsaKey();

    bool isPrivate() const { return private_; }
    // Modulus size in bytes (the length of every ciphertext), and in bits.
    std::size_t size() const;
    int bits() const;
    // The largest plaintext PKCS#1 v1.5 padding allows: size() - 11.
    std::size_t maxPlaintextSize() const { return size() > 11 ? size() - 11 : 0; }

    // "BEGIN PUBLIC KEY" text.
    Result<std::string> publicPem() const;
    // Unencrypted "BEGIN PRIVATE KEY" (PKCS#8) text; only for private keys. Handle as a secret.
    Result<std::string> privatePem() const;

    // The underlying EVP_PKEY* for code that must hand it to another OpenSSL API (not owned).
    void* nativeHandle() const;

  private:
    struct Impl;
    RsaKey(std::shared_ptr<Impl> impl, bool isPrivate);
    std::shared_ptr<Impl> impl_;
    bool private_ = false;
};

// Public-key encryption with PKCS#1 v1.5 encryption padding (block type 2, random): data at most
// maxPlaintextSize() bytes; the result has size() bytes.
VPLATFORM_EXPORT Result<Bytes> rsaPublicEncrypt(const RsaKey& key, ByteView data);
// Private-key decryption of a size()-byte ciphertext made as above.
VPLATFORM_EXPORT Result<Bytes> rsaPrivateDecrypt(const RsaKey& key, ByteView ciphertext);
// The reverse pair with PKCS#1 v1.5 signature padding (block type 1, deterministic): a raw
// private-key "encryption" of data (no digest info added) and its public-key recovery.
VPLATFORM_EXPORT Result<Bytes> rsaPrivateEncrypt(const RsaKey& key, ByteView data);
VPLATFORM_EXPORT Result<Bytes> rsaPublicDecrypt(const RsaKey& key, ByteView ciphertext);

// ---- PKCS#12 ----------------------------------------------------------------------------------

// What a PKCS#12 file holds, in the forms an HTTPS client takes (PEM). The private key text is a
// secret: it is wiped when the identity is destroyed, and never logged.
struct VPLATFORM_EXPORT Pkcs12Identity {
    std::string certificatePem;                  // the identity's certificate
    std::string privateKeyPem;                   // its private key, unencrypted PKCS#8
    std::vector<std::string> caCertificatesPem;  // any further certificates in the file
    std::string subject;                         // one-line subject of the certificate

    Pkcs12Identity() = default;
    Pkcs12Identity(const Pkcs12Identity&) = default;
    Pkcs12Identity& operator=(const Pkcs12Identity&) = default;
    Pkcs12Identity(Pkcs12Identity&&) = default;
    Pkcs12Identity& operator=(Pkcs12Identity&&) = default;
    ~Pkcs12Identity();
};

// Opens PKCS#12 bytes with the caller's passphrase. A wrong passphrase gives kErrorWrongPassphrase;
// bytes that are no PKCS#12, or hold no certificate with a private key, give kErrorMalformedPkcs12.
VPLATFORM_EXPORT Result<Pkcs12Identity> loadPkcs12(ByteView der, std::string_view passphrase);

}  // namespace vplatform::crypto
