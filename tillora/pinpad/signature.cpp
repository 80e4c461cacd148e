/*
 * Turns a captured pixel grid into a checked signature and encodes it as a PNG. The factory
 * validates its arguments, copies the grid into a new object, then runs crop() and, after a change
 * that leaves a side over 150, resize(), with a size check after each; a failed check sets an
 * error and gives null. Both steps rewrite the grid together with its width and height, since
 * later steps index by them. pngData() tests that agreement itself, because the setters can change
 * each value alone.
 */
#include "tillora/pinpad/signature.h"

#include <png.h>

#include <algorithm>
#include <numeric>

#include "tillora/codec/cc_base64.h"
#include "tillora/config/utils.h"

namespace vendamo {

namespace {

// Used twice: as the least length of the longer side, and as the length to which a larger side is
// scaled down.
constexpr std::int64_t kScaledSide = 150;
constexpr std::int64_t kMinimumSide = 25;

std::shared_ptr<Signature> fail(std::optional<vplatform::Error>* error, long code) {
    vplatform::setError(error, vplatform::Error(std::string(ErrorDomain), code));
    return nullptr;
}

}  // namespace

// A long thin shape passes and a middling square does not: 150 x 25 and 25 x 150 are accepted, 149
// x 149 is refused because neither side reaches 150.
bool Signature::isLargeEnough(std::int64_t width, std::int64_t height) {
    return (width >= kScaledSide && height >= kMinimumSide) ||
           (height >= kScaledSide && width >= kMinimumSide);
}

std::shared_ptr<Signature> Signature::initWithDetailsArrayWidthHeightFormatError(
    const std::optional<Grid>& array, std::int32_t width, std::int32_t height, std::int32_t format,
    std::optional<vplatform::Error>* error) {
    if (!array || array->empty() || width < 1 || height < 1) return fail(error, kErrorSignatureInvalid);
    // Format 0 shares the code of a missing grid; other values than 0 and 1 get the format code.
    if (format != 1) return fail(error, format == 0 ? kErrorSignatureInvalid : kErrorSignatureFormat);
    // Widened before multiplying: 50000 x 50000 is 2500000000, past the 32-bit range. Once this
    // holds, crop() can index by row and column without bounds tests.
    if (static_cast<std::int64_t>(array->size()) != std::int64_t{width} * height)
        return fail(error, kErrorSignatureInvalid);
    if (!isLargeEnough(width, height)) return fail(error, kErrorSignatureTooSmall);
    const std::int64_t sum = std::accumulate(array->begin(), array->end(), std::int64_t{0});
    // Ink is 1: a grid without a single 1 would crop to nothing, so it counts as blank too.
    if (sum == 0 || std::find(array->begin(), array->end(), 1) == array->end())
        return fail(error, kErrorSignatureBlank);

    // std::make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<Signature> signature(new Signature());
    signature->signatureArray_ = *array;
    signature->signatureWidth_ = width;
    signature->signatureHeight_ = height;
    signature->signatureFormat_ = format;

    // A crop of either side alone still gets the size check and the scaling.
    if (!signature->crop()) return signature;
    // A 400 x 100 grid whose ink spans only 140 x 90 passed the first check and fails here.
    if (!isLargeEnough(signature->signatureWidth_, signature->signatureHeight_))
        return fail(error, kErrorSignatureTooSmallCropped);
    if (signature->signatureWidth_ <= kScaledSide && signature->signatureHeight_ <= kScaledSide)
        return signature;
    if (!signature->resize()) return signature;
    // The longer side is now 150, but the shorter one may have shrunk too far: 1000 x 100 becomes
    // 150 x 15.
    if (signature->signatureWidth_ < kMinimumSide || signature->signatureHeight_ < kMinimumSide)
        return fail(error, kErrorSignatureTooSmallScaled);
    return signature;
}

// Relies on at least one cell equal to 1, which the factory has checked. Ink at (2, 1) and (3, 2)
// of a 6 x 4 grid keeps rows [1, 3) and columns [2, 4), giving 2 x 2. A cell holding 2 does not
// stop a bound here, though resize() and pngData() draw it.
bool Signature::crop() {
    const std::size_t width = static_cast<std::size_t>(signatureWidth_);
    const std::size_t height = static_cast<std::size_t>(signatureHeight_);
    const auto at = [&](std::size_t x, std::size_t y) { return signatureArray_[y * width + x]; };
    const auto rowHasInk = [&](std::size_t y, std::size_t left, std::size_t right) {
        for (std::size_t x = left; x < right; ++x)
            if (at(x, y) == 1) return true;
        return false;
    };
    // Scans only the rows kept so far; the rows already dropped hold no ink and could not change
    // the answer.
    const auto columnHasInk = [&](std::size_t x, std::size_t top, std::size_t bottom) {
        for (std::size_t y = top; y < bottom; ++y)
            if (at(x, y) == 1) return true;
        return false;
    };
    // The kept box is [left, right) x [top, bottom); each bound moves only while something remains.
    std::size_t top = 0, bottom = height, left = 0, right = width;
    while (top < bottom && !rowHasInk(top, 0, width)) ++top;
    while (bottom > top && !rowHasInk(bottom - 1, 0, width)) --bottom;
    while (left < right && !columnHasInk(left, top, bottom)) ++left;
    while (right > left && !columnHasInk(right - 1, top, bottom)) --right;

    const std::size_t newWidth = right - left;
    const std::size_t newHeight = bottom - top;
    if (newWidth == width && newHeight == height) return false;
    Grid cropped;
    cropped.reserve(newWidth * newHeight);
    for (std::size_t y = top; y < bottom; ++y)
        cropped.insert(cropped.end(), signatureArray_.begin() + static_cast<std::ptrdiff_t>(y * width + left),
                       signatureArray_.begin() + static_cast<std::ptrdiff_t>(y * width + right));
    // After this move `at` must not be used: it would read the new grid with the old row width.
    signatureArray_ = std::move(cropped);
    signatureWidth_ = static_cast<std::int32_t>(newWidth);
    signatureHeight_ = static_cast<std::int32_t>(newHeight);
    return true;
}

bool Signature::resize() {
    const std::int64_t width = signatureWidth_;
    const std::int64_t height = signatureHeight_;
    std::int64_t newWidth = kScaledSide, newHeight = kScaledSide;
    // The shorter side is rounded down: 300 x 200 becomes 150 x 100. An extreme shape can reach 0,
    // as 4000 x 25 gives 25 * 150 / 4000 = 0; the loops then write no cell and the factory's
    // minimum check refuses the result.
    if (height > width) newWidth = width * kScaledSide / height;
    if (width > height) newHeight = height * kScaledSide / width;
    if (newWidth == width && newHeight == height) return false;

    // Ink counts over the rectangle above and left of each corner, so that any box is four lookups.
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    // The additional first row and column stay 0, so a box touching the top or left edge needs no
    // special case.
    std::vector<std::uint32_t> inked((w + 1) * (h + 1), 0);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint32_t row = 0;
        for (std::size_t x = 0; x < w; ++x) {
            row += signatureArray_[y * w + x] != 0 ? 1 : 0;
            inked[(y + 1) * (w + 1) + x + 1] = inked[y * (w + 1) + x + 1] + row;
        }
    }
    // Source pixels whose area meets target cell i of n along a side of `source` pixels: those with
    // s * n < (i + 1) * source and (s + 1) * n > i * source.
    const auto span = [](std::int64_t i, std::int64_t n, std::int64_t source) {
        // With 400 source pixels and 150 cells, cell 1 gets first = 400 / 150 = 2 and last = (800
        // + 149) / 150 = 6, so pixels 2 to 5. Cell 0 gets 0 to 2: neighbours share a pixel that
        // straddles their border.
        const std::int64_t first = i * source / n;
        const std::int64_t last = ((i + 1) * source + n - 1) / n;  // one past
        return std::pair<std::size_t, std::size_t>(static_cast<std::size_t>(first),
                                                   static_cast<std::size_t>(std::min(last, source)));
    };
    Grid scaled(
        static_cast<std::size_t>(std::max<std::int64_t>(newWidth, 0) * std::max<std::int64_t>(newHeight, 0)));
    for (std::int64_t ty = 0; ty < newHeight; ++ty) {
        const auto [y0, y1] = span(ty, newHeight, height);
        for (std::int64_t tx = 0; tx < newWidth; ++tx) {
            const auto [x0, x1] = span(tx, newWidth, width);
            // Subtracting the part above and the part to the left removes their common corner
            // twice, so it is added back once.
            const std::uint32_t ink = inked[y1 * (w + 1) + x1] - inked[y0 * (w + 1) + x1] -
                                      inked[y1 * (w + 1) + x0] + inked[y0 * (w + 1) + x0];
            // One inked pixel is enough, which keeps thin strokes from vanishing when shrunk.
            scaled[static_cast<std::size_t>(ty * newWidth + tx)] = ink > 0 ? 1 : 0;
        }
    }
    signatureArray_ = std::move(scaled);
    signatureWidth_ = static_cast<std::int32_t>(newWidth);
    signatureHeight_ = static_cast<std::int32_t>(newHeight);
    return newWidth != width || newHeight != height;
}

std::optional<vplatform::Bytes> Signature::pngData() const {
    if (signatureWidth_ < 1 || signatureHeight_ < 1 ||
        signatureArray_.size() !=
            static_cast<std::size_t>(signatureWidth_) * static_cast<std::size_t>(signatureHeight_))
        return std::nullopt;
    vplatform::Bytes rgba(signatureArray_.size() * 4);
    for (std::size_t i = 0; i < signatureArray_.size(); ++i) {
        const std::uint8_t level = signatureArray_[i] == 0 ? 255 : 0;
        rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = level;
        rgba[i * 4 + 3] = 255;
    }
    // The simplified writer reports failures through the image, so no jump crosses our frames.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(signatureWidth_);
    image.height = static_cast<png_uint_32>(signatureHeight_);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer the call only computes the encoded size. The row stride of 0 means rows are
    // packed without gaps.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    vplatform::Bytes png(size);
    // On entry `size` is the buffer's capacity, on return the bytes written, which is why the
    // buffer is trimmed to it below.
    const bool written = png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr);
    png_image_free(&image);
    if (!written) return std::nullopt;
    png.resize(size);
    return png;
}

OptionalText Signature::getPNG() const {
    const auto png = pngData();
    if (!png) return std::nullopt;
    return CCBase64::base64EncodeData(*png);
}

}  // namespace vendamo
