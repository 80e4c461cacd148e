#pragma once

// The three block ciphers of the reader SDK. Stateless; data first, key second; no padding is added
// or removed (input must be whole blocks). A failed operation (bad key or length) gives empty bytes.

#include <cstdint>
#include <span>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

namespace ch3_cipher_detail {
enum class Algorithm { Aes, Des, TripleDes };
}

template <ch3_cipher_detail::Algorithm A>
class CH3_BlockCipher {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;

    // The key as used: AES unchanged (a wrong length is logged); DES its first 8 bytes; Triple-DES
    // K1 K2 K1 for 16 bytes, the 24 bytes as given, otherwise the first 16 and eight zero bytes.
    static Bytes CheckKey(ByteView key);

    static Bytes encryptKey(ByteView data, ByteView key);
    static Bytes decryptKey(ByteView data, ByteView key);
    static Bytes encrypt_CBCKey(ByteView data, ByteView key);
    static Bytes decrypt_CBCKey(ByteView data, ByteView key);
    // CBC with the IV's first block (missing bytes are zero); Triple-DES with three equal key parts
    // runs as single DES.
    static Bytes encrypt_CBCKeyIV(ByteView data, ByteView key, ByteView iv);
};

using CH3_Encryption_AES = CH3_BlockCipher<ch3_cipher_detail::Algorithm::Aes>;
using CH3_Encryption_DES_SC = CH3_BlockCipher<ch3_cipher_detail::Algorithm::Des>;
using CH3_Encryption_TripleDES_SC = CH3_BlockCipher<ch3_cipher_detail::Algorithm::TripleDes>;

extern template class CH3_BlockCipher<ch3_cipher_detail::Algorithm::Aes>;
extern template class CH3_BlockCipher<ch3_cipher_detail::Algorithm::Des>;
extern template class CH3_BlockCipher<ch3_cipher_detail::Algorithm::TripleDes>;

}  // namespace draviton
