#include "platform/core/crc8.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VPLATFORM_CRC8_HAS_CLMUL 1
#endif

namespace vplatform::crc8 {
namespace {

// Slicing by sixteen: kSlices[k][x] is the CRC-8 register after x followed by k zero bytes, so sixteen
// input bytes fold into the register with sixteen independent table reads; only the first waits on
// the register.
constexpr int kSliceCount = 16;
constexpr std::array<std::array<std::uint8_t, 256>, kSliceCount> makeSlices() {
    std::array<std::array<std::uint8_t, 256>, kSliceCount> s{};
    s[0] = kTable;
    for (int k = 1; k < kSliceCount; ++k)
        for (int x = 0; x < 256; ++x) s[k][x] = kTable[s[k - 1][x]];
    return s;
}

constexpr auto kSlices = makeSlices();

#ifdef VPLATFORM_CRC8_HAS_CLMUL

// x^k mod P for P = x^8 + x^2 + x + 1: the factor that moves a remainder k bit places further on.
constexpr std::uint64_t crc8Shift(int k) {
    std::uint32_t r = 1;
    for (int i = 0; i < k; ++i) {
        r <<= 1;
        if (r & 0x100) r ^= 0x107;
    }
    return r;
}

// Folding with carry-less multiplication. The data is read as one polynomial, most significant bit
// first; a 128-bit lane holds sixteen bytes with the first byte on top. A lane A followed by n more
// bits is congruent to hi(A)·(x^(64+n) mod P) + lo(A)·(x^n mod P), a product of at most 71 bits, so
// lanes fold into the next data without reducing. Four lanes run side by side over 64 bytes a step;
// what is left (under 128 bits, congruent to the data read) goes through the table routine, which then
// carries on over the tail.
#define VPLATFORM_CRC8_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

VPLATFORM_CRC8_CLMUL_TARGET inline __m128i crc8LoadLane(const std::uint8_t* at) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

// The lane moved on by the factors' distance, plus the next lane: the lane's high half times the
// factors' high half, its low half times their low half.
VPLATFORM_CRC8_CLMUL_TARGET inline __m128i crc8FoldLane(__m128i lane, __m128i factors, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(lane, factors, 0x11), _mm_clmulepi64_si128(lane, factors, 0x00)),
        next);
}

VPLATFORM_CRC8_CLMUL_TARGET std::uint8_t crc8Clmul(const std::uint8_t* p, std::int64_t n) {
    const __m128i by512 =
        _mm_set_epi64x(static_cast<long long>(crc8Shift(576)), static_cast<long long>(crc8Shift(512)));
    const __m128i by128 =
        _mm_set_epi64x(static_cast<long long>(crc8Shift(192)), static_cast<long long>(crc8Shift(128)));
    __m128i a0 = crc8LoadLane(p), a1 = crc8LoadLane(p + 16), a2 = crc8LoadLane(p + 32),
            a3 = crc8LoadLane(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = crc8FoldLane(a0, by512, crc8LoadLane(p));
        a1 = crc8FoldLane(a1, by512, crc8LoadLane(p + 16));
        a2 = crc8FoldLane(a2, by512, crc8LoadLane(p + 32));
        a3 = crc8FoldLane(a3, by512, crc8LoadLane(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i a = crc8FoldLane(crc8FoldLane(crc8FoldLane(a0, by128, a1), by128, a2), by128, a3);
    while (n >= 16) {
        a = crc8FoldLane(a, by128, crc8LoadLane(p));
        p += 16;
        n -= 16;
    }
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(a, reverse));
    return detail::sliced(detail::sliced(0, rest, 16), p, n);
}

// Below this the table routine is as fast.
constexpr std::int64_t kCrc8ClmulFrom = 64;

// Asked of the processor directly: the compiler's own feature check links in a constructor that
// reads every feature at load, which costs each host's start-up (more so in a virtual machine).
bool crc8HasClmul() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_PCLMUL) && (ecx & bit_SSSE3);
    }();
    return has;
}

#endif

}  // namespace

std::uint8_t detail::sliced(std::uint8_t crc, const std::uint8_t* p, std::int64_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        // Two word loads feed the sixteen table reads, so the reads are the only memory traffic.
        while (n >= kSliceCount) {
            std::uint64_t lo, hi;
            std::memcpy(&lo, p, 8);
            std::memcpy(&hi, p + 8, 8);
            const auto at = [](std::uint64_t w, int byte) {
                return static_cast<std::uint8_t>(w >> (8 * byte));
            };
            // Only the first read waits on the register; it is folded in last.
            const unsigned a = kSlices[14][at(lo, 1)] ^ kSlices[13][at(lo, 2)] ^ kSlices[12][at(lo, 3)];
            const unsigned b = kSlices[11][at(lo, 4)] ^ kSlices[10][at(lo, 5)] ^ kSlices[9][at(lo, 6)] ^
                               kSlices[8][at(lo, 7)];
            const unsigned c =
                kSlices[7][at(hi, 0)] ^ kSlices[6][at(hi, 1)] ^ kSlices[5][at(hi, 2)] ^ kSlices[4][at(hi, 3)];
            const unsigned d =
                kSlices[3][at(hi, 4)] ^ kSlices[2][at(hi, 5)] ^ kSlices[1][at(hi, 6)] ^ kSlices[0][at(hi, 7)];
            const unsigned rest = a ^ b ^ c ^ d;
            crc = static_cast<std::uint8_t>(kSlices[15][crc ^ at(lo, 0)] ^ rest);
            p += kSliceCount;
            n -= kSliceCount;
        }
    }
    while (n-- > 0) crc = kTable[crc ^ *p++];
    return crc;
}

std::uint8_t compute(ByteView bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (length == 0) return 0;
#ifdef VPLATFORM_CRC8_HAS_CLMUL
    if (length >= kCrc8ClmulFrom && crc8HasClmul()) return crc8Clmul(bytes.data(), length);
#endif
    return detail::sliced(0, bytes.data(), length);
}

}  // namespace vplatform::crc8
