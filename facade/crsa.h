#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"
#include "platform/crypto/crypto.h"

namespace vendamo {

// Key types of CRSA: 0 the server's public key ("public.pem"), any other value the private key
// ("private_key.pem"); both are PEM resources of the app bundle.
inline constexpr int KeyTypePublic = 0;
inline constexpr int KeyTypePrivate = 1;

// A small RSA (PKCS#1 v1.5) and digest toolkit. Every operation takes its key as the bundle's file
// holds it now and works with that copy, so signings on several threads never see each other's key.
// A file is read and decoded again only when it changed (another path, size, times, device or inode).
class CRSA {
  public:
    static CRSA& shareInstance();

    // Loads the key of the type from the bundle; false when it is missing or holds no such key.
    bool importRSAKeyWithType(int keyType);
    // RSA_size - 11 for PKCS#1 padding types (1, 2), RSA_size otherwise; 0 before a key was loaded.
    std::size_t getBlockSizeWithRSA_PADDING_TYPE(int paddingType) const;

    std::string getHash256Bytes(const vplatform::Bytes& data) const;  // lowercase hex SHA-256
    std::string getHashBytes(const vplatform::Bytes& data) const;     // lowercase hex SHA-1
    void HASHit(const vplatform::Bytes& data) const;                  // prints Base64 of SHA-1
    static std::string dataToHexString(const vplatform::Bytes& data);

    // Encrypts the first block of the text (at most RSA_size - 11 characters), in Base64.
    std::optional<std::string> encryptByRsaWithKeyType(std::string_view text, int keyType);
    // One RSA operation over the text's characters, each taken as one byte.
    std::optional<vplatform::Bytes> encryptByRsaToDataWithKeyType(std::string_view text, int keyType);
    std::optional<std::string> encryptByRsaWithKeyTypeWhole(std::string_view text, int keyType);
    // The text's UTF-8 bytes in blocks of RSA_size - 11, each encrypted; "" when a block fails.
    std::optional<std::string> encryptByRsaWithCutDataKeyType(std::string_view text, int keyType);
    // One RSA decryption of the Base64 text; the plaintext up to its first zero byte.
    std::optional<std::string> decryptByRsaWithKeyType(std::string_view base64, int keyType);
    // Whole 128-byte blocks, each decrypted, joined, line feeds removed; "" when a block fails.
    std::optional<std::string> decryptByRsaWithCutDataKeyType(std::string_view base64, int keyType);

    // Base64 key text broken after every 64 characters.
    static std::string formattKeyStr(std::string_view key);
    // PEM files in Documents, written atomically and owner-only (the private one is a secret); false,
    // and a console line, when the file could not be written.
    bool writePukWithKey(std::string_view key) const;
    bool writePrkWithKey(std::string_view key) const;

  private:
    CRSA() = default;
    std::optional<vplatform::crypto::RsaKey> loadKey(int keyType);
    static std::optional<vplatform::Bytes> encryptCharactersWithKey(std::string_view text,
                                                                    const vplatform::crypto::RsaKey& key,
                                                                    int keyType);

    // A key file as it was when last read, and the key it held.
    struct LoadedFile {
        std::filesystem::path path;
        std::array<std::int64_t, 7> identity{};  // device, inode, size, mtime and ctime (s, ns)
        vplatform::crypto::RsaKey key;
    };

    mutable std::mutex mutex_;
    std::optional<vplatform::crypto::RsaKey> rsa_;  // the key loaded last
    std::optional<LoadedFile> loaded_[2];           // by type: public, private
};

}  // namespace vendamo
