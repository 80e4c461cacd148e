/*
 * Builds the byte commands that two kinds of printer, SimplyPrint and SPPro, take for fonts,
 * barcodes, images and text. The command builders check their input, gather raw bytes in a local
 * buffer and hex-encode them as the last step, so nothing is kept between calls. A refused input
 * gives an empty string, with a report to the error sink where the method takes one; the two
 * SimplyPrint raster builders instead return kMaxWidthText for an image that is too wide.
 * SimplyPrint barcodes are drawn here module by module and sent as dots, while SPPro receives the
 * barcode data and parameters. Images are read as four bytes per pixel and reduced to one bit per
 * dot.
 */
#include "kespa/controller/printer/emv_device3_printer_utility.h"

#include <iconv.h>

#include <array>
#include <optional>
#include <utility>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_arabic_character_utility.h"
#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton {

namespace {

using vplatform::Bytes;
using vplatform::Value;

constexpr std::int32_t kPrinterInput = EmvDevice3_GlobalEnum_ErrorType_InvalidInput;
constexpr std::int32_t kPrinterRange = EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange;
// Covers the whole row command: 0x16, the count byte, padding, dots, then 0x15 0x01. Four of the
// 144 bytes are framing, so padding and dots share 140, which also keeps their sum within the
// one-byte count.
constexpr std::size_t kPrinterSPProRowBuffer = 144;
constexpr std::size_t kPrinterCode128MaxData = 144;
// Compared with the sum of three colour channels, so it stands for an average of 150: grey 149
// sums to 447 and prints, grey 150 sums to 450 and stays light.
constexpr int kPrinterSPProDarkSum = 450;
constexpr std::uint8_t kPrinterMinAlpha = 50;

// The standard Code 39 symbols, 12 modules each (narrow one module, wide two).
constexpr std::array<std::pair<char, const char*>, 44> kPrinterCode39{{
    {'0', "101001101101"}, {'1', "110100101011"}, {'2', "101100101011"}, {'3', "110110010101"},
    {'4', "101001101011"}, {'5', "110100110101"}, {'6', "101100110101"}, {'7', "101001011011"},
    {'8', "110100101101"}, {'9', "101100101101"}, {'A', "110101001011"}, {'B', "101101001011"},
    {'C', "110110100101"}, {'D', "101011001011"}, {'E', "110101100101"}, {'F', "101101100101"},
    {'G', "101010011011"}, {'H', "110101001101"}, {'I', "101101001101"}, {'J', "101011001101"},
    {'K', "110101010011"}, {'L', "101101010011"}, {'M', "110110101001"}, {'N', "101011010011"},
    {'O', "110101101001"}, {'P', "101101101001"}, {'Q', "101010110011"}, {'R', "110101011001"},
    {'S', "101101011001"}, {'T', "101011011001"}, {'U', "110010101011"}, {'V', "100110101011"},
    {'W', "110011010101"}, {'X', "100101101011"}, {'Y', "110010110101"}, {'Z', "100110110101"},
    {'-', "100101011011"}, {'.', "110010101101"}, {' ', "100110101101"}, {'$', "100100100101"},
    {'/', "100100101001"}, {'+', "100101001001"}, {'%', "101001001001"}, {'*', "100101101101"},
}};

// The standard Code 128 symbols by value: bar and space widths, bar first.
constexpr std::array<const char*, 107> kPrinterCode128Widths{
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};
// Both values are indexes into the width table above. The start value is also the initial term of
// the check sum in code128BBits, so it cannot be changed for the drawing alone.
constexpr int kPrinterCode128StartB = 104;
constexpr int kPrinterCode128Stop = 106;

// The 8 × 8 Bayer ordered-dither matrix.
constexpr std::array<std::array<std::uint8_t, 8>, 8> kPrinterBayer{{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

void printerReport(const EmvDevice3_PrinterUtility::ErrorSink& sink, std::int32_t type,
                   const std::string& message) {
    // An unset sink is allowed and drops the message; the caller then has only the returned string
    // to go by.
    if (sink) sink(type, message);
}

void printerPut16LE(Bytes& out, std::size_t value) {
    // Low byte first, so 300 goes out as 2C 01. Bits above the sixteenth are cut off, which is why
    // the two-dimensional barcode path checks its length against 0xFFFF before calling.
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// `text` converted by glibc iconv from UTF-8 to `charset`; nullopt when the code page cannot hold it.
std::optional<Bytes> printerIconv(std::string_view text, const char* charset) {
    // Four output bytes per input byte is more than the charsets used here can need: ASCII doubles
    // in UTF-16BE, and a two-byte UTF-8 character takes at most four bytes in GB18030. iconv
    // therefore does not stop for lack of room.
    Bytes out(text.size() * 4 + 4);
    // Empty text is a success with no bytes, which callers can tell apart from the nullopt of a
    // failed conversion.
    if (text.empty()) return Bytes();
    const iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t outLeft = out.size();
    const std::size_t result = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    // iconv returns -1 on malformed UTF-8 or a character the charset lacks. Partial output is
    // thrown away, so a caller gets the whole text or nothing.
    if (result == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

// The UTF-16 code units of UTF-8 text (high byte first, two bytes each).
std::optional<Bytes> printerUtf16BE(std::string_view text) { return printerIconv(text, "UTF-16BE"); }

std::size_t printerUtf16Length(std::string_view text) {
    // Counts code units, not characters: a two-byte UTF-8 letter counts one, and a character
    // beyond U+FFFF counts two. Malformed UTF-8 falls back to the number of bytes.
    const auto units = printerUtf16BE(text);
    return units ? units->size() / 2 : text.size();
}

// Widths to modules: bars "1", spaces "0", alternating from a bar.
void printerAppendWidths(std::string& bits, std::string_view widths) {
    bool bar = true;
    for (char w : widths) {
        // Each width must be a digit, as it becomes a repeat count. "212222" gives 11 0 11 00 11
        // 00, eleven modules in all.
        bits.append(static_cast<std::size_t>(w - '0'), bar ? '1' : '0');
        bar = !bar;
    }
}

bool printerDarkBW(const std::uint8_t* p, int threshold) {
    // The integer average of the colours below the threshold, without the division.
    return p[3] >= kPrinterMinAlpha && p[0] + p[1] + p[2] < 3 * threshold;
}

// The left padding of an SPPro row in dots.
std::size_t printerSPProPadding(std::uint32_t width, const Value& options) {
    const std::int64_t align = ch3_value::integer(options, "alignType");
    // The subtraction is unsigned, so an image wider than the row must be caught first; it gets no
    // room here and is refused later by printerSPProRowFits.
    const std::size_t room = width < EmvDevice3_PrinterUtility::kSPProRowDots
                                 ? EmvDevice3_PrinterUtility::kSPProRowDots - width
                                 : 0;
    switch (align) {
        case 0:
            return 0;
        case 1:
            // Padding is sent as whole zero bytes, so the result has to be a multiple of 8. With
            // 100 free dots, half is 50, which is not one, and 100 / 16 * 8 gives 48. Right
            // alignment below turns the same 100 into 96.
            return (room / 2) % 8 == 0 ? room / 2 : room / 16 * 8;
        case 2:
            return room / 8 * 8;
        default: {
            // Any other alignType uses the caller's own padding in dots, rounded down to whole
            // bytes: 20 becomes 16. Zero and negative values mean no padding, so the cast to an
            // unsigned type never sees a negative number.
            const std::int64_t padding = ch3_value::integer(options, "padding");
            return padding > 0 ? static_cast<std::size_t>(padding) / 8 * 8 : 0;
        }
    }
}

// Whether the SPPro row of `rowBytes` dot bytes behind `padBytes` fits the printer's row buffer.
bool printerSPProRowFits(const EmvDevice3_PrinterImage& image, std::size_t rowBytes, std::size_t padBytes,
                         const EmvDevice3_PrinterUtility::ErrorSink& error) {
    // This comes first because the row loops of both callers index straight into the pixel buffer
    // with no bounds check of their own.
    if (!image.isValid()) {
        printerReport(error, kPrinterInput, "getImage Error: pixel buffer does not hold the image");
        return false;
    }
    if (image.width > EmvDevice3_PrinterUtility::kSPProRowDots) {
        printerReport(error, kPrinterRange, "Invalid image width");
        return false;
    }
    // The 4 is the framing around each row. An image that fits the width limit can still fail here
    // when custom padding pushes the row past the buffer.
    if (rowBytes + padBytes + 4 > kPrinterSPProRowBuffer) {
        printerReport(error, kPrinterRange, "Invalid padding");
        return false;
    }
    return true;
}

void printerSPProRowHead(Bytes& out, std::size_t rowBytes, std::size_t padBytes) {
    out.push_back(0x16);
    // The count covers padding and dots together, and the caller must append exactly rowBytes dot
    // bytes after this head, followed by 0x15 0x01. It fits one byte only because
    // printerSPProRowFits has already passed.
    out.push_back(static_cast<std::uint8_t>(rowBytes + padBytes));
    out.insert(out.end(), padBytes, 0x00);
}

}  // namespace

const EmvDevice3_PrinterUtility& EmvDevice3_PrinterUtility::sharedInstance() {
    // A function-local static is built on the first call, and the language guarantees a single
    // construction even when several threads arrive together.
    static const EmvDevice3_PrinterUtility instance;
    return instance;
}

// ---- Font ------------------------------------------------------------------------------------------------

std::string EmvDevice3_PrinterUtility::getSelectFontCommand_GenericIsSPPro(const Value& input, bool isSPPro,
                                                                           const ErrorSink& error) const {
    const std::int64_t characterType = ch3_value::integer(input, "characterType");
    const std::int64_t width = ch3_value::integer(input, "width");
    const std::int64_t height = ch3_value::integer(input, "height");
    const std::int64_t bold = ch3_value::integer(input, "bold");
    const std::int64_t underline = ch3_value::integer(input, "underline");
    const struct {
        bool ok;
        const char* message;
    } checks[] = {
        {characterType == 0 || characterType == 1, "Invalid mCharacterFont"},
        {width >= 0 && width <= 7, "Invalid mWidth"},
        {height >= 0 && height <= 7, "Invalid mHeight"},
        {bold == 0 || bold == 1, "Invalid mBold"},
        {underline == 0 || underline == 1, "Invalid mUnderline"},
    };
    // Stops at the first value out of range, so one report is made per call, in the order of the
    // table. The checks must come before the bytes are packed below, where a larger value would
    // spill into a neighbouring bit field.
    for (const auto& check : checks) {
        if (!check.ok) {
            printerReport(error, kPrinterRange, check.message);
            return {};
        }
    }
    // Bold sits in bit 3 and underline in bit 7, so both together give 0x88. Character type takes
    // bit 0 for SPPro only; the other printer gets it in a separate command further down. The size
    // byte holds width in the high half and height in the low half: width 2 and height 3 give
    // 0x23.
    const auto mode = static_cast<std::uint8_t>(bold * 8 + underline * 128 + (isSPPro ? characterType : 0));
    Bytes out{0x1B, 0x21, mode, 0x1D, 0x21, static_cast<std::uint8_t>(width * 16 + height)};
    if (!isSPPro) {
        const auto type = static_cast<std::uint8_t>(characterType);
        if (ch3_value::flag(input, "isUnicode")) {
            out.insert(out.end(), {0x1D, 0x21, type});
        } else {
            out.insert(out.end(), {0x1B, 0x4D, type});
        }
    }
    return ch3_hex::encode(out);
}

// ---- Barcodes
// ----------------------------------------------------------------------------------------------

std::string EmvDevice3_PrinterUtility::code39Bits(std::string_view text) {
    const auto pattern = [](char c) -> const char* {
        for (const auto& [symbol, bits] : kPrinterCode39)
            if (symbol == c) return bits;
        return nullptr;
    };
    // The string is built directly from the lookup result, so the '*' entry must stay in the
    // table; without it this would read a null pointer. The same symbol opens and closes the
    // barcode.
    std::string bits = pattern('*');
    bits += "00";
    for (char c : text) {
        // Characters with no symbol, lower-case letters among them, are left out without a report.
        // Each drawn one adds 12 modules and a gap of 2, so n drawn characters make 14n + 26
        // modules.
        if (const char* p = pattern(c)) {
            bits += p;
            bits += "00";
        }
    }
    bits += pattern('*');
    return bits;
}

std::string EmvDevice3_PrinterUtility::code128BBits(std::string_view text) {
    std::string bits;
    printerAppendWidths(bits, kPrinterCode128Widths[kPrinterCode128StartB]);
    long sum = kPrinterCode128StartB;
    long position = 0;
    for (char ch : text) {
        ++position;
        // Plain char may be signed; as unsigned, bytes from 0x80 up compare as large values and
        // are caught by the range test rather than turning negative.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7F) continue;  // no set-B symbol: nothing drawn, the position still counts
        const int value = c - 0x20;
        printerAppendWidths(bits, kPrinterCode128Widths[static_cast<std::size_t>(value)]);
        sum += value * position;
    }
    // The check symbol is the start value plus each value times its position, modulo 103. For "AB"
    // that is 104 + 33 * 1 + 34 * 2 = 205, so symbol 102 is drawn. It must come after the data and
    // before the stop symbol.
    printerAppendWidths(bits, kPrinterCode128Widths[static_cast<std::size_t>(sum % 103)]);
    printerAppendWidths(bits, kPrinterCode128Widths[kPrinterCode128Stop]);
    return bits;
}

std::string EmvDevice3_PrinterUtility::getBarcodeCommand_SimplyPrint(const Value& input,
                                                                     const ErrorSink& error) const {
    std::string type = ch3_value::text(input, "barcodeType");
    // The type may arrive as text or as a number. A number is turned into its decimal text so that
    // one comparison below serves both.
    if (const auto* t = ch3_value::find(input, "barcodeType"); t && t->is_number())
        type = std::to_string(ch3_value::integer(input, "barcodeType"));
    const std::string data = ch3_value::text(input, "barcodeDataString");
    std::string bits;
    if (type == "128") {
        bits = code128BBits(data);
    } else if (type == "39") {
        bits = code39Bits(data);
    } else {
        printerReport(error, kPrinterInput,
                      "Invalid barcodeType - SimplyPrint supports barcode code type 39 and 128 only");
        return {};
    }
    const std::int64_t height = ch3_value::integer(input, "barcodeHeight", 40);
    if (height < 0 || height > 255) {
        printerReport(error, kPrinterRange, "Invalid barcodeHeight");
        return {};
    }
    // Picks the widest module the length allows. A Code 128 symbol has 11 modules and the stop
    // symbol 13, so n characters need 11n + 35: 8 give 123 and scale 3, 14 give exactly 189 and
    // scale 2, and 15 give 200 and scale 1. Changing a limit changes which lengths pass the width
    // check that follows.
    const std::size_t scale = bits.size() <= 128 ? 3 : bits.size() <= 189 ? 2 : 1;
    const std::size_t dots = bits.size() * scale;
    if (dots > kSimplyPrintMaxWidth) {
        printerReport(error, kPrinterInput, "Invalid data length");
        return {};
    }
    // One row of dots, leftmost dot in the highest bit. The buffer starts at zero, so spaces need
    // no write and the unused bits of the last byte stay light.
    Bytes packed((dots + 7) / 8, 0);
    std::size_t dot = 0;
    for (char module : bits) {
        for (std::size_t i = 0; i < scale; ++i, ++dot)
            if (module == '1') packed[dot / 8] |= static_cast<std::uint8_t>(0x80 >> (dot % 8));
    }
    Bytes out{0x1D, 0x6B, 0x21, static_cast<std::uint8_t>(height)};
    // The width sent is the dot count rounded up to whole bytes. For 124 modules at scale 3 that
    // is 372 dots, 47 bytes and a field of 376, or 78 01. The row is sent once, with the height in
    // the header.
    printerPut16LE(out, packed.size() * 8);
    out.insert(out.end(), packed.begin(), packed.end());
    out.push_back(0x0A);
    return ch3_hex::encode(out);
}

Bytes EmvDevice3_PrinterUtility::code128SetSelection(std::string_view text) {
    enum class Set { None, A, B, C };
    // Starting from no set makes the first character emit a selector: 0x7B followed by A, B or C.
    Set set = Set::None;
    Bytes out;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto digitsAfter = [&](std::size_t i) {
        std::size_t n = 0;
        for (std::size_t k = i + 1; k < text.size() && isDigit(text[k]); ++k) ++n;
        return n;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Control characters exist in set A but not in set B. Set A is kept only while they
        // continue; the next printable character selects another set, so a tab and then "A" become
        // 7B 41 09 7B 42 41.
        if (static_cast<unsigned char>(c) < 0x20) {
            if (i == 0 || set != Set::A) {
                out.insert(out.end(), {0x7B, 0x41});
                set = Set::A;
            }
            out.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        // Set C starts only on a run of at least nine digits, this one and eight after it, and
        // then holds while pairs remain. "123456789" becomes 7B 43, the pairs 12, 34, 56 and 78 as
        // one byte each, then 7B 42 and the character 9.
        if (isDigit(c) && (set == Set::C || digitsAfter(i) >= 8)) {
            if (set != Set::C) {
                out.insert(out.end(), {0x7B, 0x43});
                set = Set::C;
            }
            // Set C can only encode pairs. An odd last digit finds no partner here and drops
            // through to the set B code below, which writes the new selector and the digit itself.
            if (i + 1 < text.size() && isDigit(text[i + 1])) {
                out.push_back(static_cast<std::uint8_t>((c - '0') * 10 + (text[i + 1] - '0')));
                ++i;
                continue;
            }
        }
        if (set != Set::B) {
            out.insert(out.end(), {0x7B, 0x42});
            set = Set::B;
        }
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

std::string EmvDevice3_PrinterUtility::getBarcodeCommand_SPPro(const Value& input,
                                                               const ErrorSink& error) const {
    // The fallback of -1 belongs to no barcode type, so a missing type ends in the default branch
    // of the switch and is refused.
    const std::int64_t type = ch3_value::integer(input, "barcodeType", -1);
    const std::int64_t p1 = ch3_value::integer(input, "SPPro_param1");
    const std::int64_t p2 = ch3_value::integer(input, "SPPro_param2");
    const std::int64_t p3 = ch3_value::integer(input, "SPPro_param3");
    const std::string data = ch3_value::text(input, "barcodeDataString");
    const auto refuse = [&](const std::string& message) {
        printerReport(error, kPrinterRange, message);
        return std::string();
    };
    const bool oneDimensional = (type >= 0 && type <= 7) || type == 72 || type == 73;
    if (oneDimensional) {
        if (p1 < 2 || p1 > 6) return refuse("Invalid param1 (1D Barcode)");
        if (p2 < 1 || p2 > 255) return refuse("Invalid param2 (1D Barcode)");
        if (p3 < 0 || p3 > 3) return refuse("Invalid param3 (1D Barcode)");
        // In ESC/POS terms these set the module width (GS w), the bar height (GS h) and the
        // position of the readable text (GS H). They precede GS k so that they are in force when
        // the barcode is drawn.
        Bytes out{0x1D, 0x77, static_cast<std::uint8_t>(p1), 0x1D, 0x68, static_cast<std::uint8_t>(p2),
                  0x1D, 0x48, static_cast<std::uint8_t>(p3), 0x1D, 0x6B};
        // Types 0 to 7 mark the end of the data with a zero byte, while 72 and 73 carry a length
        // byte in front instead, so the two framings cannot be swapped.
        if (type <= 7) {
            out.push_back(static_cast<std::uint8_t>(type));
            out.insert(out.end(), data.begin(), data.end());
            out.push_back(0x00);
        } else if (type == 72) {
            const std::size_t length = printerUtf16Length(data);
            if (length > 255) return refuse("Invalid data length");
            out.push_back(0x48);
            out.push_back(static_cast<std::uint8_t>(length));
            out.insert(out.end(), data.begin(), data.end());
        } else {
            // The converted data travels behind a one-byte length, at most 144 bytes.
            const Bytes converted = code128SetSelection(data);
            // The limit applies to the converted bytes, selectors included, not to the input
            // characters. Twenty digits need only 12 bytes: two for the selector and ten for the
            // pairs.
            if (converted.size() > kPrinterCode128MaxData) return refuse("Invalid data length");
            out.push_back(0x49);
            out.push_back(static_cast<std::uint8_t>(converted.size()));
            out.insert(out.end(), converted.begin(), converted.end());
        }
        return ch3_hex::encode(out);
    }
    switch (type) {
        case 100:
            if (p1 < 1 || p1 > 30) return refuse("Invalid param1 (PDF417)");
            if (p2 < 0 || p2 > 8) return refuse("Invalid param2 (PDF417)");
            break;
        case 101:
            if (p1 < 0 || p1 > 144) return refuse("Invalid param1 (DATAMATRIX)");
            if (p2 != 0 && (p2 < 8 || p2 > 144)) return refuse("Invalid param2 (DATAMATRIX)");
            break;
        case 102:
            if (p1 < 0 || p1 > 30) return refuse("Invalid param1 (QRCODE)");
            // The level is passed as the character code of the letter, for example 76 for L, not
            // as an index from 0 to 3.
            if (p2 != 'L' && p2 != 'M' && p2 != 'Q' && p2 != 'H') return refuse("Invalid param2 (QRCODE)");
            if (p3 < 1 || p3 > 255) return refuse("Invalid param3 (QRCODE)");
            break;
        default:
            return refuse("Invalid barcodeType (" + std::to_string(type) + ")");
    }
    // Parameters that are not checked still travel in one byte each.
    if (p3 < 0 || p3 > 255) return refuse("Invalid param3");
    const std::size_t length = printerUtf16Length(data);
    if (length > 0xFFFF) return refuse("Invalid data length");
    // Types 100 to 102 go out as 0 to 2. The narrowing casts lose nothing, since each parameter
    // has been held to one byte by the checks above.
    Bytes out{0x1D,
              0x5A,
              static_cast<std::uint8_t>(type - 100),
              0x1B,
              0x5A,
              static_cast<std::uint8_t>(p1),
              static_cast<std::uint8_t>(p2),
              static_cast<std::uint8_t>(p3)};
    printerPut16LE(out, length);
    out.insert(out.end(), data.begin(), data.end());
    return ch3_hex::encode(out);
}

// ---- SimplyPrint images
// -------------------------------------------------------------------------------------

std::string EmvDevice3_PrinterUtility::getBWImageCommand_SimplyPrintThreshold(const std::any& image,
                                                                              int threshold,
                                                                              const ErrorSink& error) const {
    // The pointer form of any_cast yields null for any other stored type, where the reference form
    // would throw, so a wrong argument becomes a report and an empty string.
    const auto* picture = std::any_cast<EmvDevice3_PrinterImage>(&image);
    if (!picture) {
        printerReport(error, kPrinterInput, "image is not UIImage");
        return {};
    }
    if (!picture->isValid()) {
        printerReport(error, kPrinterInput,
                      "getImage Error: pixel buffer does not hold width x height pixels");
        return {};
    }
    return getImageCommand_WithCompression_SimplyPrintThreshold(*picture, threshold);
}

void EmvDevice3_PrinterUtility::appendCompressedRaster(const EmvDevice3_PrinterImage& image, int threshold,
                                                       Bytes& out) {
    const std::size_t width = image.width;
    // The pointer runs on from row to row without being reset, so the buffer must hold width x
    // height pixels with no gap between rows. Nothing here tests that; callers must check isValid
    // first.
    const std::uint8_t* pixel = image.rgba.data();
    const auto putRun = [&out](std::size_t run) {
        // A run of 256 or more goes as 255, an empty run of the other kind, and the rest.
        while (run > 255) {
            // The kinds alternate by position, so the zero run keeps the order intact. A row of
            // 300 light and 84 dark dots is written as FF 00 2D 54: 255 light, no dark, 45 light,
            // 84 dark.
            out.push_back(0xFF);
            out.push_back(0x00);
            run -= 255;
        }
        out.push_back(static_cast<std::uint8_t>(run));
    };
    out.reserve(out.size() + image.height * 16);
    for (std::uint32_t row = 0; row < image.height; ++row) {
        out.insert(out.end(), {0x1B, 0x2A, 0x43});
        printerPut16LE(out, width);
        // A row whose first dot is dark therefore opens with a light run of zero length. The state
        // is reset for each row, so rows can be decoded on their own.
        bool dark = false;  // runs begin light
        std::size_t run = 0;
        for (std::size_t x = 0; x < width; ++x, pixel += 4) {
            if (printerDarkBW(pixel, threshold) != dark) {
                putRun(run);
                dark = !dark;
                run = 0;
            }
            ++run;
        }
        putRun(run);
        out.push_back(0x0A);
    }
}

std::string EmvDevice3_PrinterUtility::getImageCommand_WithCompression_SimplyPrintThreshold(
    const EmvDevice3_PrinterImage& image, int threshold) const {
    // The returned text is a message, not hex, and no sink is told, so the caller has to compare
    // the result with kMaxWidthText before sending it. Width is tested before validity, so a wide
    // image gives this text even if its buffer is wrong.
    if (image.width > kSimplyPrintMaxWidth) return kMaxWidthText;
    if (!image.isValid()) return {};
    Bytes out;
    appendCompressedRaster(image, threshold, out);
    return ch3_hex::encode(out);
}

std::string EmvDevice3_PrinterUtility::getImageCommand_WithoutCompression_SimplyPrintThreshold(
    const EmvDevice3_PrinterImage& image, int threshold) const {
    if (image.width > kSimplyPrintMaxWidth) return kMaxWidthText;
    if (!image.isValid()) return {};
    const std::size_t width = image.width;
    Bytes out;
    // Each command covers a band of eight rows and holds one byte per column. An image 20 rows
    // high takes three bands.
    for (std::uint32_t band = 0; band < image.height; band += 8) {
        out.insert(out.end(), {0x1B, 0x2A, 0x00});
        printerPut16LE(out, width);
        const std::size_t columns = out.size();
        out.resize(columns + width, 0);
        // The second condition stops at the image's last row, so in a short final band the missing
        // rows stay light. The band's top row is bit 0x80: with 4 rows left, only the upper half
        // of each byte is used.
        for (std::uint32_t r = 0; r < 8 && band + r < image.height; ++r) {
            const std::uint8_t* pixel = image.rgba.data() + (std::size_t{band + r} * width) * 4;
            for (std::size_t x = 0; x < width; ++x, pixel += 4)
                if (printerDarkBW(pixel, threshold)) out[columns + x] |= static_cast<std::uint8_t>(0x80 >> r);
        }
        out.push_back(0x0A);
    }
    return ch3_hex::encode(out);
}

// ---- SPPro images ----------------------------------------------------------------------------------------

std::string EmvDevice3_PrinterUtility::getBWImageCommand_SPPro(const EmvDevice3_PrinterImage& image,
                                                               const Value& options,
                                                               const ErrorSink& error) const {
    // Dots after the last whole group of 8 are not printed; the result holds the rows and nothing after.
    const std::size_t rowBytes = image.width / 8;
    // The padding is worked out in dots, already a multiple of 8, so dividing it into bytes loses
    // nothing.
    const std::size_t padBytes = printerSPProPadding(image.width, options) / 8;
    if (!printerSPProRowFits(image, rowBytes, padBytes, error)) return {};
    Bytes out;
    out.reserve(image.height * (rowBytes + padBytes + 4));
    for (std::uint32_t row = 0; row < image.height; ++row) {
        printerSPProRowHead(out, rowBytes, padBytes);
        // The start is computed afresh for each row because the loop below may leave up to 7
        // pixels unread. At width 100 it reads 96, and a running pointer would shift every later
        // row.
        const std::uint8_t* pixel = image.rgba.data() + std::size_t{row} * image.width * 4;
        for (std::size_t b = 0; b < rowBytes; ++b) {
            std::uint8_t dots = 0;
            for (int bit = 0; bit < 8; ++bit, pixel += 4)
                if (pixel[3] >= kPrinterMinAlpha && pixel[0] + pixel[1] + pixel[2] < kPrinterSPProDarkSum)
                    dots |= static_cast<std::uint8_t>(0x80 >> bit);
            out.push_back(dots);
        }
        out.insert(out.end(), {0x15, 0x01});
    }
    return ch3_hex::encode(out);
}

std::string EmvDevice3_PrinterUtility::getColorImageCommand_SPPro(const EmvDevice3_PrinterImage& image,
                                                                  const Value& options,
                                                                  const ErrorSink& error) const {
    // Rounded up, unlike the black-and-white version: width 100 gives 13 bytes, and the last 4
    // bits of each row stay light.
    const std::size_t rowBytes = (std::size_t{image.width} + 7) / 8;
    const std::size_t padBytes = printerSPProPadding(image.width, options) / 8;
    if (!printerSPProRowFits(image, rowBytes, padBytes, error)) return {};
    Bytes out;
    out.reserve(image.height * (rowBytes + padBytes + 4));
    for (std::uint32_t row = 0; row < image.height; ++row) {
        printerSPProRowHead(out, rowBytes, padBytes);
        const std::size_t start = out.size();
        out.resize(start + rowBytes, 0);
        const std::uint8_t* pixel = image.rgba.data() + std::size_t{row} * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x, pixel += 4) {
            const auto luminance = static_cast<int>(0.30 * pixel[0] + 0.59 * pixel[1] + 0.11 * pixel[2]);
            // Luminance 0 to 255 is scaled to 0 to 63 to match the matrix, and the dot prints when
            // it is below the cell for its position. A grey of 130 scales to 32, so the 31 cells
            // from 33 to 63 print in each 8 x 8 block. White scales to 63 and prints nowhere.
            if (luminance / 4 < kPrinterBayer[row % 8][x % 8])
                out[start + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), {0x15, 0x01});
    }
    return ch3_hex::encode(out);
}

// ---- Text
// ---------------------------------------------------------------------------------------------------

std::string EmvDevice3_PrinterUtility::getUnicodeCommand_SimplyPrint(std::string_view text) const {
    // Malformed UTF-8 gives an empty string without a report, as there is no sink here. Empty text
    // is valid and yields the header with a length of zero.
    const auto units = printerUtf16BE(text);
    if (!units) return {};
    std::u16string utf16;
    bool arabic = false;
    for (std::size_t i = 0; i + 1 < units->size(); i += 2) {
        const auto unit = static_cast<char16_t>(((*units)[i] << 8) | (*units)[i + 1]);
        utf16.push_back(unit);
        if (unit >= EmvDevice3_ArabicCharacterUtility::kFirstLetter &&
            unit <= EmvDevice3_ArabicCharacterUtility::kLastLetter)
            arabic = true;
    }
    // One letter in the Arabic range is enough to send the whole text, not just that letter,
    // through the converter. Its result is hex and has to be decoded, because the length below
    // counts raw bytes.
    Bytes data = arabic
                     ? ch3_hex::decode(
                           EmvDevice3_ArabicCharacterUtility::sharedInstance().convertToPresentationB(utf16))
                     : *units;
    Bytes out{0x1C, 0x55};
    // The length counts bytes, not characters, and goes low byte first, while the UTF-16 units
    // copied from the conversion are high byte first.
    printerPut16LE(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return ch3_hex::encode(out);
}

std::string EmvDevice3_PrinterUtility::getUnicodeCommand_SPProCharset(std::string_view text,
                                                                      std::int32_t charset,
                                                                      const ErrorSink& error) const {
    // Charset values other than 1, 2 and 3 all fall back to CP1252. The prefix chosen further down
    // must agree with this choice, or the printer would read the bytes in the wrong code page.
    const char* codePage = charset == 1 || charset == 2 ? "GB18030" : charset == 3 ? "EUC-KR" : "CP1252";
    const auto encoded = printerIconv(text, codePage);
    // The conversion does not substitute characters, so a single one outside the code page, such
    // as a Chinese character under CP1252, refuses the whole text.
    if (!encoded) {
        printerReport(error, kPrinterInput, std::string("Invalid text for code page ") + codePage);
        return {};
    }
    Bytes out;
    if (charset == 1 || charset == 2) {
        out = {0x1C, 0x43, 0x00};
    } else if (charset == 3) {
        out = {0x1C, 0x43, 0x02};
    } else {
        out = {0x1C, 0x2E, 0x1B, 0x74, 0x10};
    }
    out.insert(out.end(), encoded->begin(), encoded->end());
    // Closes the mode opened by the 1C 43 prefix. The CP1252 prefix already begins with the same
    // 1C 2E, so that branch needs no trailer.
    if (charset >= 1 && charset <= 3) out.insert(out.end(), {0x1C, 0x2E});
    return ch3_hex::encode(out);
}

std::int32_t EmvDevice3_PrinterUtility::getUnicodeIntValueWithOneCharacter(std::string_view text) {
    const auto units = printerUtf16BE(text);
    // Only the first UTF-16 unit is returned: "A" gives 65, and a character beyond U+FFFF gives
    // just its high surrogate. Empty or malformed text gives 0.
    if (!units || units->size() < 2) return 0;
    return ((*units)[0] << 8) | (*units)[1];
}

}  // namespace draviton
