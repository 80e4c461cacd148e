/*
 * Runs raw pen grids through the signature factory and checks what comes out: an error code, or a
 * cropped and scaled grid of zeros and ones. Each test builds its input as a row-major array,
 * hands it over with its width, height and format, and reads the result through the getters. The
 * last test goes one step further, turning the stored grid into a Base64 PNG and decoding it with
 * libpng to compare it cell by cell. Tests share no state.
 */
#include "tillora/pinpad/signature.h"

#include <gtest/gtest.h>
#include <png.h>

#include "tillora/codec/cc_base64.h"
#include "tillora/config/utils.h"

namespace vendamo {
namespace {

// A blank grid with ink boxes, each [x0, x1) x [y0, y1).
struct Box {
    int x0, y0, x1, y1;
};
// Cells are stored row by row, so (x, y) lies at y * width + x. Boxes may overlap, but they must
// lie inside the grid, since nothing here checks their bounds.
Signature::Grid grid(int width, int height, std::initializer_list<Box> ink, std::int32_t value = 1) {
    Signature::Grid g(static_cast<std::size_t>(width) * height, 0);
    for (const auto& b : ink)
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) g[static_cast<std::size_t>(y) * width + x] = value;
    return g;
}

// Each row pins one limit or the order of two checks. A 10 x 10 blank grid in format 2 gives
// 120000, so the format is judged before size and ink. A size can be refused at three stages: as
// given (120003), once cropped (120004) and once scaled (120005). A 400 x 40 box passes the first
// two, then shrinks by 150/400 to 150 x 15 and fails the third.
TEST(SignatureImage, ValidationCropAndScaleTable) {
    const struct {
        const char* what;
        // Optional, so that a missing array and an empty one are separate cases; both must give
        // 120001.
        std::optional<Signature::Grid> array;
        int width, height, format;
        long code;  // 0: accepted
        int outWidth = 0, outHeight = 0;
    } cases[] = {
        {"corner ink, nothing to crop",
         grid(150, 25, {{0, 0, 1, 1}, {149, 0, 150, 1}, {0, 24, 1, 25}, {149, 24, 150, 25}}), 150, 25, 1, 0,
         150, 25},
        {"149 x 150 is tall enough", grid(149, 150, {{0, 0, 149, 150}}), 149, 150, 1, 0, 149, 150},
        {"149 x 149", grid(149, 149, {{0, 0, 149, 149}}), 149, 149, 1, 120003},
        {"150 x 24", grid(150, 24, {{0, 0, 150, 24}}), 150, 24, 1, 120003},
        {"all zeros", grid(300, 100, {}), 300, 100, 1, 120002},
        {"ink of 255 only: crops to nothing, so blank", grid(300, 100, {{10, 10, 200, 60}}, 255), 300, 100, 1,
         120002},
        {"format 2 before the size", grid(10, 10, {}), 10, 10, 2, 120000},
        {"format 0", grid(300, 100, {{0, 0, 300, 100}}), 300, 100, 0, 120001},
        {"no array", std::nullopt, 300, 100, 1, 120001},
        {"empty array", Signature::Grid{}, 300, 100, 1, 120001},
        {"width 0", grid(300, 100, {}), 0, 100, 1, 120001},
        {"count not width x height", grid(300, 100, {{0, 0, 300, 100}}), 300, 99, 1, 120001},
        {"ink everywhere: no crop, no scaling", grid(300, 100, {{0, 0, 300, 100}}), 300, 100, 1, 0, 300, 100},
        {"ink box 200 x 60 scales to 150 x 45", grid(300, 100, {{50, 20, 250, 80}}), 300, 100, 1, 0, 150, 45},
        {"ink box 100 x 30 too small once cropped", grid(300, 100, {{100, 35, 200, 65}}), 300, 100, 1,
         120004},
        {"ink box 400 x 40 scales to 150 x 15", grid(500, 100, {{50, 30, 450, 70}}), 500, 100, 1, 120005},
        // Cropping of one side alone used to skip the checks: the 300 x 10 strip is now too small.
        {"ink in 300 x 10: only the height crops", grid(300, 100, {{0, 45, 300, 55}}), 300, 100, 1, 120004},
        {"only blank columns crop, then scaled", grid(400, 100, {{100, 0, 300, 100}}), 400, 100, 1, 0, 150,
         75},
        {"tall box scales on its height", grid(100, 400, {{0, 20, 60, 380}}), 100, 400, 1, 0, 25, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each row, so an error left by a rejected row cannot fail the next accepted
        // one.
        std::optional<vplatform::Error> error;
        const auto signature = Signature::initWithDetailsArrayWidthHeightFormatError(
            c.array, c.width, c.height, c.format, &error);
        if (c.code != 0) {
            EXPECT_EQ(signature, nullptr);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, ErrorDomain);
            EXPECT_EQ(error->code, c.code);
            continue;
        }
        ASSERT_NE(signature, nullptr) << (error ? error->code : 0);
        EXPECT_FALSE(error);
        EXPECT_EQ(signature->getWidth(), c.outWidth);
        EXPECT_EQ(signature->getHeight(), c.outHeight);
        EXPECT_EQ(signature->getFormat(), 1);
        // The cell count must match before anything indexes the data by width and height.
        ASSERT_EQ(signature->getData().size(), static_cast<std::size_t>(c.outWidth) * c.outHeight);
        for (const auto v : signature->getData()) ASSERT_TRUE(v == 0 || v == 1) << v;
    }
}

TEST(SignatureImage, CroppingKeepsTheInkAndScalingKeepsEveryStroke) {
    // Cropped to the box exactly: the box's own corners stay ink.
    std::optional<vplatform::Error> error;
    // The single cells at (10, 20) and (159, 20) and the line on row 70 span columns 10 to 159 and
    // rows 20 to 70, hence 150 x 51.
    auto cropped = Signature::initWithDetailsArrayWidthHeightFormatError(
        grid(200, 100, {{10, 20, 11, 21}, {159, 20, 160, 21}, {10, 70, 160, 71}}), 200, 100, 1, &error);
    ASSERT_NE(cropped, nullptr);
    ASSERT_EQ(cropped->getWidth(), 150);
    ASSERT_EQ(cropped->getHeight(), 51);
    const auto& c = cropped->getData();
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[149], 1);
    EXPECT_EQ(c[1], 0);
    // Row 50 is the last of the 51 and holds the full-width line, so a crop one row short would
    // lose it.
    for (int x = 0; x < 150; ++x) EXPECT_EQ(c[50 * 150 + x], 1) << x;

    // A one-pixel diagonal across 600 x 300 scales to 150 x 75 with no gap in the stroke.
    // It sits inside a blank border, so that the grid crops and then scales.
    Signature::Grid diagonal(602 * 302, 0);
    // Two neighbouring columns share a row, and the + 1 leaves the one-cell border. Source x = 8
    // has y = 4; divided by four this is cell (2, 1), which fits the x / 2 checked below.
    for (int x = 0; x < 600; ++x) diagonal[static_cast<std::size_t>(x / 2 + 1) * 602 + x + 1] = 1;
    auto scaled = Signature::initWithDetailsArrayWidthHeightFormatError(diagonal, 602, 302, 1, &error);
    ASSERT_NE(scaled, nullptr);
    ASSERT_EQ(scaled->getWidth(), 150);
    ASSERT_EQ(scaled->getHeight(), 75);
    for (int x = 0; x < 150; ++x)
        EXPECT_EQ(scaled->getData()[static_cast<std::size_t>(x / 2) * 150 + x], 1) << x;
    // Cells are 0 or 1, so the sum counts the ink. The stroke needs 150 cells; 450 or more would
    // mean that scaling had thickened it.
    int inked = 0;
    for (const auto v : scaled->getData()) inked += v;
    EXPECT_LT(inked, 150 * 3) << "a thin stroke stays thin";
}

TEST(SignatureImage, PngDecodesToTheGridInPureBlackAndWhite) {
    std::optional<vplatform::Error> error;
    const auto signature = Signature::initWithDetailsArrayWidthHeightFormatError(
        grid(300, 100, {{50, 20, 250, 80}, {60, 30, 240, 40}}), 300, 100, 1, &error);
    ASSERT_NE(signature, nullptr);
    // Some holes so that both colours appear.
    auto data = signature->getData();
    // Clears cells 0, 7, 14 and so on in a local copy, which must be set back before encoding and
    // then serves as the expected picture.
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = 0;
    signature->setSignatureArray(data);

    const auto base64 = signature->getPNG();
    ASSERT_TRUE(base64);
    const auto png = CCBase64::base64DecodeString(*base64);
    ASSERT_TRUE(png);
    ASSERT_GE(png->size(), 8u);
    // png_sig_cmp returns 0 on a match and reads eight bytes, hence the size check before it.
    EXPECT_EQ(png_sig_cmp(png->data(), 0, 8), 0);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    EXPECT_EQ(image.width, 150u);
    EXPECT_EQ(image.height, 45u);
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: four bytes per
    // pixel here.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Blank cells are white and inked ones black, both fully opaque.
        const std::uint8_t expected = data[i] == 0 ? 255 : 0;
        ASSERT_EQ(rgba[i * 4], expected) << i;
        ASSERT_EQ(rgba[i * 4 + 1], expected) << i;
        ASSERT_EQ(rgba[i * 4 + 2], expected) << i;
        ASSERT_EQ(rgba[i * 4 + 3], 255) << i;
    }

    // A grid that no longer matches its size has no image.
    signature->setSignatureHeight(46);
    EXPECT_EQ(signature->getPNG(), std::nullopt);
}

}  // namespace
}  // namespace vendamo
