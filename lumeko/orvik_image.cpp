/*
 * Encodes an RGBA image as a PNG without compressing it. Pixel rows are gathered into scanlines,
 * wrapped in a zlib stream of stored blocks and written as the one data chunk between header and
 * end chunks. An invalid image gives empty bytes.
 */
#include "lumeko/orvik_image.h"

#include <array>

#include "platform/core/crc32.h"

namespace draviton {
namespace {

using vplatform::Bytes;

// Appends the most significant byte first: 0x01020304 goes out as 01 02 03 04.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length field, because a chunk's CRC covers its type and data only.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, vplatform::crc32::compute(vplatform::ByteView(out.data() + start, out.size() - start)));
}

// A zlib stream of stored blocks.
Bytes zlibStored(const Bytes& raw) {
    Bytes out{0x78, 0x01};
    std::size_t offset = 0;
    // The body runs at least once, so empty input still gets a final block.
    do {
        // A stored block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465, the
        // second marked last.
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + n == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        // The length is repeated inverted, low byte first: 4465 is written 71 11 8E EE.
        out.push_back(static_cast<std::uint8_t>(~n));
        out.push_back(static_cast<std::uint8_t>(~n >> 8));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                   raw.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    } while (offset < raw.size());
    // Adler-32 of the uncompressed bytes; reducing at each step keeps both sums from overflowing.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(out, b << 16 | a);
    return out;
}

}  // namespace

Bytes OrvikImage::pngRepresentation() const {
    if (!isValid()) return {};
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
    chunk(png, "IHDR", header);
    Bytes scanlines;
    // Each scanline takes one filter byte more than this, so a row two pixels wide fills 9 bytes.
    const std::size_t row = std::size_t{width} * 4;
    scanlines.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        scanlines.push_back(0);  // filter: none
        const auto begin = rgba.begin() + static_cast<std::ptrdiff_t>(y * row);
        scanlines.insert(scanlines.end(), begin, begin + static_cast<std::ptrdiff_t>(row));
    }
    chunk(png, "IDAT", zlibStored(scanlines));
    chunk(png, "IEND", {});
    return png;
}

}  // namespace draviton
