// The compressed raster form of a receipt image (one command of run lengths per pixel row) for the
// reader's printer: a 384-dot-wide, 1000-row picture of text lines, logos and white space. Throughput
// counts the input pixels (4 bytes each). Every run first decodes the commands back and compares each
// dot with the darkness rule applied on its own; the loop then checks that every pass made the same
// output.
//
// Sides: the bytes the builder makes, the hex text the public builder returns on top of them, and a
// bare pass over the pixels that only counts dark ones (the floor of any encoder). The run fails when
// the bytes form takes more than 1/50 s per picture (50 MB/s of input pixels) or more than 4 times the
// bare pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/common/bench_main.h"
#include "kespa/controller/printer/emv_device3_printer_utility.h"

namespace {

using draviton::EmvDevice3_PrinterImage;
using draviton::EmvDevice3_PrinterUtility;
using vplatform::Bytes;

constexpr std::uint32_t kReceiptWidth = 384;
constexpr std::uint32_t kReceiptHeight = 1000;
constexpr int kReceiptThreshold = 150;
// 50 MB/s of input pixels: 1,536,000 bytes of pixels in at most 30.72 ms.
constexpr double kReceiptBudgetSeconds = kReceiptWidth * kReceiptHeight * 4.0 / 50e6;

// Bands of "text" (short dark strokes of varying length), a logo block of grey levels, white margins.
const EmvDevice3_PrinterImage& receipt() {
    static const EmvDevice3_PrinterImage image = [] {
        EmvDevice3_PrinterImage picture{kReceiptWidth, kReceiptHeight, {}};
        picture.rgba.reserve(std::size_t{kReceiptWidth} * kReceiptHeight * 4);
        std::uint32_t seed = 12345;
        for (std::uint32_t y = 0; y < kReceiptHeight; ++y) {
            for (std::uint32_t x = 0; x < kReceiptWidth; ++x) {
                seed = seed * 1103515245u + 12345u;
                std::uint8_t grey = 255;
                const bool textLine = (y / 12) % 3 != 2 && x > 16 && x < 368;
                if (y < 120) {
                    grey = static_cast<std::uint8_t>((x * 2 + y) % 256);  // logo: grey ramps
                } else if (textLine && ((x / 3 + y / 2) % 7 < 3 || (seed >> 24) < 40)) {
                    grey = static_cast<std::uint8_t>(seed >> 28);  // stroke
                }
                const std::uint8_t alpha = (seed >> 20) % 50 == 0 ? 30 : 255;
                picture.rgba.insert(picture.rgba.end(),
                                    {grey, grey, static_cast<std::uint8_t>(grey / 2 + 10), alpha});
            }
        }
        return picture;
    }();
    return image;
}

bool receiptDotIsDark(const EmvDevice3_PrinterImage& image, std::size_t at) {
    const std::uint8_t* p = &image.rgba[at * 4];
    return p[3] >= 50 && (p[0] + p[1] + p[2]) / 3 < kReceiptThreshold;
}

// Decodes the row commands back and compares every dot with the rule applied on its own.
bool receiptDecodesBack(const Bytes& out) {
    const EmvDevice3_PrinterImage& image = receipt();
    std::size_t at = 0;
    for (std::uint32_t row = 0; row < image.height; ++row) {
        if (at + 5 > out.size() || out[at] != 0x1B || out[at + 1] != 0x2A || out[at + 2] != 0x43)
            return false;
        if ((out[at + 3] | (out[at + 4] << 8)) != static_cast<int>(image.width)) return false;
        at += 5;
        std::size_t x = 0;
        bool dark = false;
        while (x < image.width) {
            if (at >= out.size()) return false;
            for (std::uint8_t n = out[at++]; n > 0; --n, ++x)
                if (x >= image.width || receiptDotIsDark(image, std::size_t{row} * image.width + x) != dark)
                    return false;
            dark = !dark;
        }
        if (at >= out.size() || out[at++] != 0x0A) return false;
    }
    return at == out.size();
}

void BM_CompressedRasterBytes(benchmark::State& state) {
    Bytes reference;
    EmvDevice3_PrinterUtility::appendCompressedRaster(receipt(), kReceiptThreshold, reference);
    if (!receiptDecodesBack(reference)) state.SkipWithError("the commands do not decode back to the picture");
    Bytes out;
    out.reserve(reference.size());
    bool same = true;
    for (auto _ : state) {
        out.clear();
        EmvDevice3_PrinterUtility::appendCompressedRaster(receipt(), kReceiptThreshold, out);
        benchmark::DoNotOptimize(out.data());
        same = same && out.size() == reference.size();
    }
    if (!same || out != reference) state.SkipWithError("a pass made other commands");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * receipt().rgba.size());
}
BENCHMARK(BM_CompressedRasterBytes)->Unit(benchmark::kMillisecond);

void BM_CompressedRasterHex(benchmark::State& state) {
    Bytes reference;
    EmvDevice3_PrinterUtility::appendCompressedRaster(receipt(), kReceiptThreshold, reference);
    const auto& utility = EmvDevice3_PrinterUtility::sharedInstance();
    std::string hex;
    for (auto _ : state) {
        hex = utility.getImageCommand_WithCompression_SimplyPrintThreshold(receipt(), kReceiptThreshold);
        benchmark::DoNotOptimize(hex.data());
    }
    if (hex.size() != reference.size() * 2) state.SkipWithError("the hex form does not hold the commands");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * receipt().rgba.size());
}
BENCHMARK(BM_CompressedRasterHex)->Unit(benchmark::kMillisecond);

// The floor: one pass over the pixels with the darkness rule, counting dark dots.
void BM_PixelScanOnly(benchmark::State& state) {
    const EmvDevice3_PrinterImage& image = receipt();
    std::size_t expected = 0;
    for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i)
        expected += receiptDotIsDark(image, i);
    std::size_t dark = 0;
    for (auto _ : state) {
        dark = 0;
        const std::uint8_t* p = image.rgba.data();
        for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i, p += 4)
            dark += p[3] >= 50 && p[0] + p[1] + p[2] < 3 * kReceiptThreshold;
        benchmark::DoNotOptimize(dark);
    }
    if (dark != expected) state.SkipWithError("the scan miscounted");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.rgba.size());
}
BENCHMARK(BM_PixelScanOnly)->Unit(benchmark::kMillisecond);

}  // namespace

VBENCH_MAIN({"BM_CompressedRasterBytes", nullptr, kReceiptBudgetSeconds},
            {"BM_CompressedRasterBytes", "BM_PixelScanOnly", 4.0})
