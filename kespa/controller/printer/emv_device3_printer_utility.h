#pragma once

// The byte sequences an app sends to a receipt printer: font selection, barcodes, raster images and
// text. Two printer families: "SimplyPrint", the printer inside the card readers (fed through the
// print session), and "SPPro", a separate classic-Bluetooth printer that takes its bytes directly.
// Every builder returns the bytes as hex text, two digits per byte. Stateless.
//
// Errors: a builder that refuses its input reports through the sink it is given (error type, text)
// and returns an empty string. Images: 8-bit pixels of three colour bytes then alpha, row by row.

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

// A picture for the printers: width × height pixels of 4 bytes (three colour bytes, then alpha).
struct EmvDevice3_PrinterImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    vplatform::Bytes rgba;

    bool isValid() const { return rgba.size() == std::size_t{width} * height * 4; }
};

class EmvDevice3_PrinterUtility {
  public:
    using ErrorSink = std::function<void(std::int32_t errorType, const std::string& message)>;

    static constexpr std::uint32_t kSimplyPrintMaxWidth = 384;
    static constexpr std::uint32_t kSPProRowDots = 576;
    static constexpr int kDefaultThreshold = 150;
    static constexpr const char* kMaxWidthText = "ErrorType_InvalidInput - Maximum image width is 384 pixel.";

    static const EmvDevice3_PrinterUtility& sharedInstance();

    // {"isUnicode", "characterType", "width", "height", "bold", "underline"}.
    std::string getSelectFontCommand_GenericIsSPPro(const vplatform::Value& input, bool isSPPro,
                                                    const ErrorSink& error) const;
    // {"barcodeDataString", "barcodeType" ("39" or "128"), optional "barcodeHeight" (40)}: a bit image.
    std::string getBarcodeCommand_SimplyPrint(const vplatform::Value& input, const ErrorSink& error) const;
    // {"barcodeDataString", "barcodeType", "SPPro_param1", "SPPro_param2", "SPPro_param3"}.
    std::string getBarcodeCommand_SPPro(const vplatform::Value& input, const ErrorSink& error) const;

    // `image` must hold an EmvDevice3_PrinterImage (else error 50 "image is not UIImage").
    std::string getBWImageCommand_SimplyPrintThreshold(const std::any& image, int threshold,
                                                       const ErrorSink& error) const;
    // One command per pixel row of run lengths. Wider than 384 dots: kMaxWidthText instead.
    std::string getImageCommand_WithCompression_SimplyPrintThreshold(const EmvDevice3_PrinterImage& image,
                                                                     int threshold) const;
    // The same as bytes, appended to `out` (the hot path under the hex form).
    static void appendCompressedRaster(const EmvDevice3_PrinterImage& image, int threshold,
                                       vplatform::Bytes& out);
    // One command per band of 8 rows, one byte per column.
    std::string getImageCommand_WithoutCompression_SimplyPrintThreshold(const EmvDevice3_PrinterImage& image,
                                                                        int threshold) const;
    // The options are {"alignType", "padding"}; the image travels beside them.
    std::string getBWImageCommand_SPPro(const EmvDevice3_PrinterImage& image, const vplatform::Value& options,
                                        const ErrorSink& error) const;
    std::string getColorImageCommand_SPPro(const EmvDevice3_PrinterImage& image,
                                           const vplatform::Value& options, const ErrorSink& error) const;

    // UTF-8 text.
    std::string getUnicodeCommand_SimplyPrint(std::string_view text) const;
    // Character sets 1 and 2: GB 18030; 3: EUC-KR; any other: Windows code page 1252. Text the code
    // page cannot hold reports error 50 and gives an empty string.
    std::string getUnicodeCommand_SPProCharset(std::string_view text, std::int32_t charset,
                                               const ErrorSink& error) const;
    // The first UTF-16 code unit of the text; 0 for empty text.
    static std::int32_t getUnicodeIntValueWithOneCharacter(std::string_view text);

    // The standard symbol bit strings ("1" a bar module, "0" a space module); characters without a
    // pattern are skipped.
    static std::string code39Bits(std::string_view text);
    static std::string code128BBits(std::string_view text);
    // The type-73 conversion (code sets A, B, C chosen per character).
    static vplatform::Bytes code128SetSelection(std::string_view text);

  private:
    EmvDevice3_PrinterUtility() = default;
};

}  // namespace draviton
