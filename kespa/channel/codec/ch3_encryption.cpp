/*
 * Runs whole blocks of data through the platform's AES, DES or Triple-DES in ECB or CBC mode. The
 * public methods shape the key with CheckKey, pick the mode and IV, and hand everything to run,
 * which checks the data length and turns a platform failure into empty bytes. No state is kept
 * between calls. An empty result therefore means either empty input or a refused operation.
 */
#include "kespa/channel/codec/ch3_encryption.h"

#include <algorithm>
#include <array>

#include "platform/core/log.h"
#include "platform/crypto/crypto.h"

namespace draviton {
namespace {

namespace crypto = vplatform::crypto;
using ch3_cipher_detail::Algorithm;

constexpr crypto::Cipher platformCipher(Algorithm a) {
    switch (a) {
        case Algorithm::Aes:
            return crypto::Cipher::Aes;
        case Algorithm::Des:
            return crypto::Cipher::Des;
        case Algorithm::TripleDes:
            return crypto::Cipher::TripleDes;
    }
    return crypto::Cipher::Des;
}

// Block size in bytes, which is also the IV length that the CBC methods pass.
constexpr std::size_t blockOf(Algorithm a) { return a == Algorithm::Aes ? 16 : 8; }

// Length is tested before the platform is called: 12 bytes under DES leave 12 % 8 = 4, so the
// result is empty.
vplatform::Bytes run(Algorithm a, crypto::Mode mode, crypto::Direction direction,
                     std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                     std::span<const std::uint8_t> data) {
    // The cipher refuses an empty input as "nothing to do"; the reader SDK treats it the same way.
    if (data.empty() || data.size() % blockOf(a) != 0) return {};
    auto result = direction == crypto::Direction::Encrypt
                      ? crypto::encrypt(platformCipher(a), mode, key, iv, data)
                      : crypto::decrypt(platformCipher(a), mode, key, iv, data);
    if (!result) return {};
    return std::move(result).value();
}

}  // namespace

template <Algorithm A>
vplatform::Bytes CH3_BlockCipher<A>::CheckKey(ByteView key) {
    if constexpr (A == Algorithm::Aes) {
        // A wrong length is only logged here; the key is still passed on unchanged.
        if (key.size() != 16 && key.size() != 24 && key.size() != 32)
            vplatform::log(vplatform::LogLevel::Error, "kespa.cipher", "AES key length error");
        return Bytes(key.begin(), key.end());
    } else if constexpr (A == Algorithm::Des) {
        // The minimum keeps the range inside a key shorter than 8 bytes, which is then passed on
        // short.
        return Bytes(key.begin(),
                     key.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, key.size())));
    } else {
        if (key.size() < 16) return Bytes(key.begin(), key.end());  // too short: the cipher refuses it
        Bytes k(key.begin(), key.begin() + 16);
        // A 20-byte key takes the last branch: bytes 16 to 19 are dropped and eight zeros complete
        // the 24.
        if (key.size() == 16)
            k.insert(k.end(), key.begin(), key.begin() + 8);
        else if (key.size() == 24)
            k.insert(k.end(), key.begin() + 16, key.begin() + 24);
        else
            k.insert(k.end(), 8, 0);
        return k;
    }
}

template <Algorithm A>
vplatform::Bytes CH3_BlockCipher<A>::encryptKey(ByteView data, ByteView key) {
    return run(A, crypto::Mode::Ecb, crypto::Direction::Encrypt, CheckKey(key), {}, data);
}

template <Algorithm A>
vplatform::Bytes CH3_BlockCipher<A>::decryptKey(ByteView data, ByteView key) {
    return run(A, crypto::Mode::Ecb, crypto::Direction::Decrypt, CheckKey(key), {}, data);
}

template <Algorithm A>
vplatform::Bytes CH3_BlockCipher<A>::encrypt_CBCKey(ByteView data, ByteView key) {
    // Sized for the AES block; the 8-byte ciphers take only its first half.
    const std::array<std::uint8_t, 16> zero{};
    return run(A, crypto::Mode::Cbc, crypto::Direction::Encrypt, CheckKey(key), {zero.data(), blockOf(A)},
               data);
}

template <Algorithm A>
vplatform::Bytes CH3_BlockCipher<A>::decrypt_CBCKey(ByteView data, ByteView key) {
    const std::array<std::uint8_t, 16> zero{};
    return run(A, crypto::Mode::Cbc, crypto::Direction::Decrypt, CheckKey(key), {zero.data(), blockOf(A)},
               data);
}

template <Algorithm A>
vplatform::Bytes CH3_BlockCipher<A>::encrypt_CBCKeyIV(ByteView data, ByteView key, ByteView iv) {
    std::array<std::uint8_t, 16> block{};
    std::copy_n(iv.begin(), std::min(iv.size(), blockOf(A)), block.begin());
    const ByteView ivBlock{block.data(), blockOf(A)};
    const Bytes used = CheckKey(key);
    if constexpr (A == Algorithm::TripleDes) {
        // Triple-DES encrypts, decrypts and encrypts again, so with equal parts the first two
        // passes cancel and single DES gives the same result. The size test must come first, as a
        // short key would be read past its end. Passing the original key works because DES uses
        // its first 8 bytes.
        if (used.size() == 24 && std::equal(used.begin(), used.begin() + 8, used.begin() + 8) &&
            std::equal(used.begin(), used.begin() + 8, used.begin() + 16))
            return CH3_BlockCipher<Algorithm::Des>::encrypt_CBCKeyIV(data, key, iv);
    }
    return run(A, crypto::Mode::Cbc, crypto::Direction::Encrypt, used, ivBlock, data);
}

// The member bodies live in this file, so a new algorithm needs its own instantiation here to
// link.
template class CH3_BlockCipher<Algorithm::Aes>;
template class CH3_BlockCipher<Algorithm::Des>;
template class CH3_BlockCipher<Algorithm::TripleDes>;

}  // namespace draviton
