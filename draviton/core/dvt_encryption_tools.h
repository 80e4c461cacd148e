#pragma once

// The ciphers of the card-data envelope: AES-256-CBC with PKCS#7 padding for the card data, under a
// key and IV drawn from the secure random source, and RSA with PKCS#1 v1.5 padding, under the
// merchant's public key, for that key and IV. One instance seals one payload; its key and IV are
// wiped when it goes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/crypto/crypto.h"

namespace draviton {

enum DVTEncryptionMethod : std::int64_t {
    DVTEncryptionMethodAES256 = 0,
    DVTEncryptionMethodRSA = 1,
};

class DVTEncryptionTools {
  public:
    DVTEncryptionTools() = default;
    ~DVTEncryptionTools();
    DVTEncryptionTools(const DVTEncryptionTools&) = delete;
    DVTEncryptionTools& operator=(const DVTEncryptionTools&) = delete;

    // Loads the merchant's public key from PEM text in any line layout (one line, CR LF, wrapped at
    // any width, with or without a final line break), "PUBLIC KEY" or "RSA PUBLIC KEY", or the bare
    // Base64 of either form. True when a key was loaded.
    bool setRSAPublicKeyWith(std::string_view pem);
    // The Base64 body of a PEM text, without marker lines or blanks; nothing when none is left.
    static std::optional<std::string> parsePublicKey(std::string_view pem);

    // Base64 of the UTF-8 text encrypted by the method; nothing for another method or on failure.
    std::optional<std::string> encryptStringUsingMethod(std::string_view text, std::int64_t method);
    std::optional<vplatform::Bytes> encryptDataUsingMethod(vplatform::ByteView data, std::int64_t method);
    std::optional<vplatform::Bytes> encryptDataUsingAES256(vplatform::ByteView data);
    std::optional<vplatform::Bytes> encryptDataUsingRSA(vplatform::ByteView data);

    // Makes the key and the IV when missing; false when the random source failed.
    bool generateAESKeyIfNeeded();
    bool generateAESKey();
    bool generateAESIV();

    // The reverse operations: Base64 text in, UTF-8 text out. RSA needs a private key, which only
    // generateRSAKeys makes; AES needs the key and IV. No request uses them.
    std::optional<std::string> decryptStringUsingMethod(std::string_view base64, std::int64_t method);
    std::optional<vplatform::Bytes> decryptDataUsingMethod(vplatform::ByteView data, std::int64_t method);
    std::optional<vplatform::Bytes> decryptDataUsingAES256(vplatform::ByteView data);
    std::optional<vplatform::Bytes> decryptDataUsingRSA(vplatform::ByteView data);
    // A fresh 2048-bit pair into the public and private key.
    bool generateRSAKeys();

    const vplatform::Bytes& aes256Key() const { return aes256Key_; }
    const vplatform::Bytes& aes256IV() const { return aes256IV_; }
    bool hasPublicKey() const { return rsaPublicKey_.has_value(); }

  private:
    vplatform::Bytes aes256Key_;
    vplatform::Bytes aes256IV_;
    std::optional<vplatform::crypto::RsaKey> rsaPublicKey_;
    std::optional<vplatform::crypto::RsaKey> rsaPrivateKey_;
};

}  // namespace draviton
