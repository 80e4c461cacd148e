/*
 * Derives DUKPT keys on the server side from a 10-byte key serial number and a 16-byte base key.
 * GetIPEKBdk makes the initial key, and GetDukptKeyBdk walks it through one NonRevKeyGenKey step
 * for each set bit of the serial number's 21-bit counter. The PIN and data methods then apply a
 * variant mask to that key. Wrong input sizes give an empty result, which the later stages pass
 * on.
 */
#include "kespa/channel/codec/ch3_encryption_dukpt_server.h"

#include <array>

#include "kespa/channel/codec/ch3_encryption.h"

namespace draviton {
namespace {

using vplatform::Bytes;

constexpr std::array<std::uint8_t, 16> kKeyMask = {0xC0, 0xC0, 0xC0, 0xC0, 0x00, 0x00, 0x00, 0x00,
                                                   0xC0, 0xC0, 0xC0, 0xC0, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<std::uint8_t, 16> kPinVariant = {0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr std::array<std::uint8_t, 16> kDataVariant = {0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0};

Bytes xorWith(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Bytes out(a.begin(), a.end());
    for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] ^= b[i];
    return out;
}

bool sizesOk(std::span<const std::uint8_t> ksn, std::span<const std::uint8_t> bdk) {
    return ksn.size() == 10 && bdk.size() == 16;
}

}  // namespace

Bytes CH3_Encryption_DUKPTServer::GetIPEKBdk(ByteView ksn, ByteView bdk) {
    if (!sizesOk(ksn, bdk)) return {};
    // The low 5 bits of byte 7 belong to the counter, so serial numbers that differ only in the
    // counter share one initial key.
    Bytes base(ksn.begin(), ksn.begin() + 8);
    base[7] &= 0xE0;  // counter bits cleared
    Bytes left = CH3_Encryption_TripleDES_SC::encryptKey(base, bdk);
    const Bytes right = CH3_Encryption_TripleDES_SC::encryptKey(base, xorWith(bdk, kKeyMask));
    left.insert(left.end(), right.begin(), right.end());
    return left.size() == 16 ? left : Bytes();
}

Bytes CH3_Encryption_DUKPTServer::NonRevKeyGenKey(ByteView reg, ByteView key) {
    if (reg.size() != 8 || key.size() != 16) return {};
    // XORs the register into the right key half, encrypts that with DES under the left half, and
    // XORs the right half in again.
    const auto half = [&reg](std::span<const std::uint8_t> k) {
        const auto kl = k.first(8), kr = k.subspan(8, 8);
        const Bytes e = CH3_Encryption_DES_SC::encryptKey(xorWith(kr, reg), kl);
        return xorWith(e, kr);
    };
    // Both halves are computed from the incoming key, the right one from it directly and the left
    // one from its masked form.
    const Bytes right = half(key);
    const Bytes masked = xorWith(key, kKeyMask);
    Bytes left = half(masked);
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

int CH3_Encryption_DUKPTServer::CountOne(std::uint8_t value) {
    int n = 0;
    // Each pass clears the lowest set bit: 0x16 goes to 0x14, 0x10, then 0, giving 3.
    for (; value; value &= static_cast<std::uint8_t>(value - 1)) ++n;
    return n;
}

std::uint8_t CH3_Encryption_DUKPTServer::SearchOneCore(std::uint8_t value) {
    for (std::uint8_t mask = 0x80; mask; mask >>= 1)
        if (value & mask) return mask;
    return 0;
}

Bytes CH3_Encryption_DUKPTServer::SearchOne(ByteView counter) {
    Bytes mask(3, 0);
    for (std::size_t i = 0; i < 3 && i < counter.size(); ++i) {
        if (counter[i]) {
            mask[i] = SearchOneCore(counter[i]);
            // Stopping at the first nonzero byte leaves one bit in the mask, the counter's
            // highest.
            break;
        }
    }
    return mask;
}

void CH3_Encryption_DUKPTServer::procCounterCounterCounterTemp(Bytes& reg, Bytes& counter, ByteView mask) {
    if (reg.size() != 8 || counter.size() != 3 || mask.size() != 3) return;
    Bytes newReg = reg;
    Bytes newCounter = counter;
    for (std::size_t i = 0; i < 3; ++i) {
        // Counter byte i lines up with register byte 5 + i; the bit moves into the register and
        // leaves the counter.
        newReg[5 + i] |= mask[i];
        newCounter[i] ^= mask[i];
    }
    reg = std::move(newReg);
    counter = std::move(newCounter);
}

Bytes CH3_Encryption_DUKPTServer::GetDukptKeyBdk(ByteView ksn, ByteView bdk) {
    Bytes key = GetIPEKBdk(ksn, bdk);
    if (key.empty()) return {};
    // The register starts as the last 8 serial number bytes with the 21 counter bits cleared.
    Bytes reg(ksn.begin() + 2, ksn.end());
    reg[5] &= 0xE0;
    reg[6] = 0;
    reg[7] = 0;
    Bytes counter = {static_cast<std::uint8_t>(ksn[7] & 0x1F), ksn[8], ksn[9]};
    const int steps = CountOne(counter[0]) + CountOne(counter[1]) + CountOne(counter[2]);
    // Bits are taken from the highest down, and the register accumulates them. A counter of 3
    // gives two steps, with the register ending in 02 and then 03. A counter of 0 returns the
    // initial key.
    for (int i = 0; i < steps; ++i) {
        const Bytes mask = SearchOne(counter);
        procCounterCounterCounterTemp(reg, counter, mask);
        key = NonRevKeyGenKey(reg, key);
    }
    return key;
}

Bytes CH3_Encryption_DUKPTServer::GetPinKeyVarBdk(ByteView ksn, ByteView bdk) {
    const Bytes key = GetDukptKeyBdk(ksn, bdk);
    return key.empty() ? key : xorWith(key, kPinVariant);
}

Bytes CH3_Encryption_DUKPTServer::GetDataKeyVarBdk(ByteView ksn, ByteView bdk) {
    const Bytes key = GetDukptKeyBdk(ksn, bdk);
    return key.empty() ? key : xorWith(key, kDataVariant);
}

Bytes CH3_Encryption_DUKPTServer::GetDataKeyBdk(ByteView ksn, ByteView bdk) {
    const Bytes v = GetDataKeyVarBdk(ksn, bdk);
    if (v.empty()) return v;
    // Each half of the variant key is encrypted under the whole variant key, and the two results
    // form the data key.
    Bytes left = CH3_Encryption_TripleDES_SC::encryptKey(ByteView(v).first(8), v);
    const Bytes right = CH3_Encryption_TripleDES_SC::encryptKey(ByteView(v).subspan(8, 8), v);
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

}  // namespace draviton
