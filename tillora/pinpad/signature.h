#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libinfo/vendamo_export.h"
#include "platform/core/bytes.h"
#include "platform/core/error.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/tillora_errors.h"

namespace vendamo {

// The cardholder's signature as the host captured it: a grid of pixels row after row from the top,
// 1 for ink and 0 for background, one number per pixel (format 1). Creation validates the grid,
// crops the blank border, scales a large signature down to 150 pixels on its longer side and checks
// the size again; each failure has its own code.
class VENDAMO_EXPORT Signature {
  public:
    using Grid = std::vector<std::int32_t>;

    // The signature, or null with one of 120000 to 120005 in `error`.
    static std::shared_ptr<Signature> initWithDetailsArrayWidthHeightFormatError(
        const std::optional<Grid>& array, std::int32_t width, std::int32_t height, std::int32_t format,
        std::optional<vplatform::Error>* error);

    const Grid& getData() const { return signatureArray_; }
    std::int32_t getWidth() const { return signatureWidth_; }
    std::int32_t getHeight() const { return signatureHeight_; }
    std::int32_t getFormat() const { return signatureFormat_; }
    void setSignatureArray(Grid grid) { signatureArray_ = std::move(grid); }
    void setSignatureWidth(std::int32_t width) { signatureWidth_ = width; }
    void setSignatureHeight(std::int32_t height) { signatureHeight_ = height; }
    void setSignatureFormat(std::int32_t format) { signatureFormat_ = format; }

    // The grid as a PNG (0 white, anything else black, opaque), in standard Base64. Absent when the
    // grid does not match its size or cannot be encoded.
    OptionalText getPNG() const;
    // The PNG bytes themselves.
    std::optional<vplatform::Bytes> pngData() const;

    // Either side of at least 150 pixels with the other at least 25.
    static bool isLargeEnough(std::int64_t width, std::int64_t height);

  private:
    Signature() = default;
    // Drops blank rows and columns (ink is a pixel equal to 1) from every side; true when either side
    // changed.
    bool crop();
    // Area resampling to 150 pixels on the longer side; a target pixel any ink reaches is ink.
    // True when either side changed.
    bool resize();

    Grid signatureArray_;
    std::int32_t signatureWidth_ = 0;
    std::int32_t signatureHeight_ = 0;
    std::int32_t signatureFormat_ = 0;
};

}  // namespace vendamo
