#pragma once

// Host-side DUKPT key derivation (ANSI X9.24-1, Triple-DES): the initial key from a base derivation
// key and a key serial number, the current transaction key for the KSN's counter, and its PIN and data
// variants. KSNs are 10 bytes, keys 16 bytes (two-key Triple-DES); wrong sizes give empty bytes.

#include <cstdint>
#include <span>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_Encryption_DUKPTServer {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;

    static Bytes GetIPEKBdk(ByteView ksn, ByteView bdk);
    static Bytes GetDukptKeyBdk(ByteView ksn, ByteView bdk);
    static Bytes GetPinKeyVarBdk(ByteView ksn, ByteView bdk);
    static Bytes GetDataKeyVarBdk(ByteView ksn, ByteView bdk);
    static Bytes GetDataKeyBdk(ByteView ksn, ByteView bdk);
    // The non-reversible key generation of one derivation step (8-byte register, 16-byte key).
    static Bytes NonRevKeyGenKey(ByteView ksnRegister, ByteView key);

    static int CountOne(std::uint8_t value);
    // The highest set bit as a one-bit mask; 0 for 0.
    static std::uint8_t SearchOneCore(std::uint8_t value);
    // The mask of a 3-byte counter's highest set bit.
    static Bytes SearchOne(ByteView counter);
    // ORs the 3-byte mask into the register's last three bytes and XORs it out of the counter.
    static void procCounterCounterCounterTemp(Bytes& ksnRegister, Bytes& counter, ByteView mask);
};

}  // namespace draviton
