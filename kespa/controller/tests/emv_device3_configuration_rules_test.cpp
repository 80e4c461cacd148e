// The pure parts of configuration, keys and printing: the printer command builders byte for byte (and
// the compressed raster decoded back), the AES-CMAC and key bundle of master-key injection, the CA key
// check value and answer parsers with the bounded USB key list, and the settings rules.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/commands/emv_device3_terminal_setting_rules.h"
#include "kespa/controller/keys/emv_device3_inject_master_key_utility.h"
#include "kespa/controller/printer/emv_device3_printer_utility.h"
#include "platform/crypto/crypto.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Value;

// The builders are reached through one shared const instance. Refusals go to the sink passed with
// each call, so the cases do not mix their errors.
const EmvDevice3_PrinterUtility& printer() { return EmvDevice3_PrinterUtility::sharedInstance(); }

// Errors the builders report, as "type:message".
struct BuilderErrors {
    std::vector<std::string> seen;
    // The returned function keeps a pointer to this object, so the object has to stay in place and
    // outlive each call that uses the sink.
    EmvDevice3_PrinterUtility::ErrorSink sink() {
        return [this](std::int32_t type, const std::string& message) {
            seen.push_back(std::to_string(type) + ":" + message);
        };
    }
};

EmvDevice3_PrinterImage solidImage(std::uint32_t width, std::uint32_t height, std::uint8_t grey,
                                   std::uint8_t alpha = 255) {
    EmvDevice3_PrinterImage image{width, height, {}};
    // Four bytes a pixel, in the order red, green, blue, alpha. The product is taken in size_t so
    // that a large picture does not overflow 32 bits.
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
        image.rgba.insert(image.rgba.end(), {grey, grey, grey, alpha});
    return image;
}

// ---- Printer builders
// ---------------------------------------------------------------------------------------

TEST(PrinterCommandBuilder, FontCommandsAndTheirRanges) {
    struct Case {
        const char* name;
        Value input;
        bool spPro;
        std::string hex;    // empty: refused
        std::string error;  // the refusal
    };
    // After 1B21 comes the mode byte: 08 is bold, 80 underline, and SPPro adds the character type,
    // so 80 + 08 + 01 gives 89. After 1D21 comes the size, with width and height in one half byte
    // each: both 1 give 11, both 7 give 77.
    const std::vector<Case> cases{
        {"bold, double width and height, SimplyPrint code page",
         {{"width", 1}, {"height", 1}, {"bold", 1}, {"underline", 0}, {"characterType", 0}},
         false,
         "1B21081D21111B4D00",
         ""},
        {"Unicode font selects by 1D 21",
         {{"isUnicode", true}, {"characterType", 1}},
         false,
         "1B21001D21001D2101",
         ""},
        {"SPPro adds the character type to the mode",
         {{"underline", 1}, {"bold", 1}, {"characterType", 1}, {"width", 7}, {"height", 7}},
         true,
         "1B21891D2177",
         ""},
        {"width 8", {{"width", 8}}, false, "", "52:Invalid mWidth"},
        {"height -1", {{"height", -1}}, false, "", "52:Invalid mHeight"},
        {"character type 2 is checked first",
         {{"characterType", 2}, {"width", 9}},
         false,
         "",
         "52:Invalid mCharacterFont"},
        {"bold 2", {{"bold", 2}}, true, "", "52:Invalid mBold"},
        {"underline 2", {{"underline", 2}}, true, "", "52:Invalid mUnderline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuilderErrors errors;
        EXPECT_EQ(printer().getSelectFontCommand_GenericIsSPPro(c.input, c.spPro, errors.sink()), c.hex);
        // Comparing the whole list also proves that a refusal reports a single error, the first
        // one found, and that a good command reports none.
        EXPECT_EQ(errors.seen,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

TEST(PrinterCommandBuilder, SimplyPrintBarcodesAreScaledBitImages) {
    BuilderErrors errors;
    // Code 39 of "A": start, gap, A, gap, stop = 40 modules, 3 dots each.
    const std::string bits = EmvDevice3_PrinterUtility::code39Bits("A");
    // Each of the three characters takes 12 modules and each of the two gaps 2, so 3 * 12 + 2 * 2
    // = 40.
    EXPECT_EQ(bits,
              "100101101101"
              "00"
              "110101001011"
              "00"
              "100101101101");
    const Bytes command = ch3_hex::decode(printer().getBarcodeCommand_SimplyPrint(
        Value{{"barcodeDataString", "A"}, {"barcodeType", "39"}}, errors.sink()));
    // 40 modules of 3 dots are 120 dots or 15 bytes. With 6 bytes of header in front and the line
    // feed behind, that makes 22.
    ASSERT_EQ(command.size(), 7u + 15u);
    // The last two header bytes are the width in dots, low byte first: 78 00 is 120.
    EXPECT_EQ(Bytes(command.begin(), command.begin() + 6), (Bytes{0x1D, 0x6B, 0x21, 0x28, 0x78, 0x00}));
    EXPECT_EQ(command.back(), 0x0A);
    // Each module is three dots: the first bar module gives 111, the two space modules 000000.
    EXPECT_EQ(command[6], 0xE0);

    // Code 128 B: START B, the symbols, the check symbol (104 + 33*1 + 34*2) mod 103 = 102, STOP.
    const std::string b128 = EmvDevice3_PrinterUtility::code128BBits("AB");
    // START and the symbols have 11 modules each and STOP has 13, so this barcode is 4 * 11 + 13 =
    // 57 modules long.
    EXPECT_EQ(b128,
              "11010010000"
              "10100011000"
              "10001011000"
              "11110101110"
              "1100011101011");

    // Too many modules for 384 dots at one dot each.
    EXPECT_EQ(printer().getBarcodeCommand_SimplyPrint(
                  Value{{"barcodeDataString", std::string(40, 'A')}, {"barcodeType", "39"}}, errors.sink()),
              "");
    EXPECT_EQ(printer().getBarcodeCommand_SimplyPrint(
                  Value{{"barcodeDataString", "1"}, {"barcodeType", "93"}}, errors.sink()),
              "");
    // Forty characters with start and stop are 42 * 12 + 41 * 2 = 586 modules, more than 384. Both
    // refusals share one sink, so the list also gives their order and shows that the good barcode
    // before them reported nothing.
    EXPECT_EQ(errors.seen,
              (std::vector<std::string>{
                  "50:Invalid data length",
                  "50:Invalid barcodeType - SimplyPrint supports barcode code type 39 and 128 only"}));
}

TEST(PrinterCommandBuilder, SPProBarcodesAndTheirParameterChecks) {
    // 7B42 selects set B for the letters and 7B43 set C for digit pairs, one byte a pair: 97 53 18
    // 64 become 61 35 12 40. The odd last digit cannot form a pair, so 7B42 switches back and 32
    // is the character 2.
    EXPECT_EQ(ch3_hex::encode(EmvDevice3_PrinterUtility::code128SetSelection("AB975318642")),
              "7B4241427B43613512407B4232");
    struct Case {
        const char* name;
        Value input;
        std::string hex;
        std::string error;
    };
    // In the code 39 row the parameters appear as 02, 50 (80) and 02 before the data. The QR row
    // carries its level as the character code 81, hex 51, and its data length low byte first, 02
    // 00.
    const std::vector<Case> cases{
        {"code 39 (type 4) with a terminating zero",
         {{"barcodeType", 4},
          {"barcodeDataString", "AB"},
          {"SPPro_param1", 2},
          {"SPPro_param2", 80},
          {"SPPro_param3", 2}},
         "1D77021D68501D48021D6B04414200",
         ""},
        {"QR code with level Q",
         {{"barcodeType", 102},
          {"barcodeDataString", "hi"},
          {"SPPro_param1", 3},
          {"SPPro_param2", 81},
          {"SPPro_param3", 4}},
         "1D5A021B5A035104"
         "0200"
         "6869",
         ""},
        {"QR code level 80",
         {{"barcodeType", 102}, {"SPPro_param2", 80}, {"SPPro_param3", 1}},
         "",
         "52:Invalid param2 (QRCODE)"},
        {"module width 7", {{"barcodeType", 0}, {"SPPro_param1", 7}}, "", "52:Invalid param1 (1D Barcode)"},
        {"DataMatrix size 5",
         {{"barcodeType", 101}, {"SPPro_param2", 5}},
         "",
         "52:Invalid param2 (DATAMATRIX)"},
        {"unknown type", {{"barcodeType", 50}}, "", "52:Invalid barcodeType (50)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuilderErrors errors;
        EXPECT_EQ(printer().getBarcodeCommand_SPPro(c.input, errors.sink()), c.hex);
        EXPECT_EQ(errors.seen,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

// The run lengths of one compressed row back into dark flags.
std::vector<bool> decodeCompressedRow(const Bytes& runs, std::size_t width) {
    std::vector<bool> dots;
    // A row begins with a light run by definition, which is why a row that starts dark needs a run
    // of length 0 first.
    bool dark = false;
    for (std::uint8_t run : runs) {
        // A run of 0 adds no dots but still changes the colour. That is how a run longer than 255
        // is continued: 255 light, 0 dark, 45 light are 300 light dots.
        dots.insert(dots.end(), run, dark);
        dark = !dark;
    }
    EXPECT_EQ(dots.size(), width);
    return dots;
}

TEST(PrinterCommandBuilder, CompressedRasterRowsDecodeBackToTheImage) {
    // A row of 300 light pixels: 255, an empty dark run, 45.
    EXPECT_EQ(printer().getImageCommand_WithCompression_SimplyPrintThreshold(solidImage(300, 1, 255), 150),
              "1B2A432C01FF002D0A");
    // A row that starts dark opens with an empty light run; transparent pixels are light.
    EXPECT_EQ(printer().getImageCommand_WithCompression_SimplyPrintThreshold(solidImage(2, 1, 0), 150),
              "1B2A430200"
              "0002"
              "0A");
    // The pixels are black, yet an alpha of 49 is low enough to count as transparent, so the row
    // is a single light run of 2.
    EXPECT_EQ(printer().getImageCommand_WithCompression_SimplyPrintThreshold(solidImage(2, 1, 0, 49), 150),
              "1B2A43020002"
              "0A");
    // One dot more than the 384 the printer can take. The builder returns a message text here, not
    // hex, so a caller must compare the result with this constant before decoding it.
    EXPECT_EQ(printer().getImageCommand_WithCompression_SimplyPrintThreshold(solidImage(385, 1, 0), 150),
              EmvDevice3_PrinterUtility::kMaxWidthText);

    // A random picture: every row decodes back to its dark pixels (average below the threshold).
    std::mt19937 random(7);
    // The fixed seed makes the same picture on every run, so a failure can be repeated.
    EmvDevice3_PrinterImage image{384, 40, {}};
    for (int i = 0; i < 384 * 40; ++i) {
        // About a third of the pixels are noise, which gives short runs. The others alternate
        // between 0 and 255 every 97 pixels, and because 97 does not divide 384 the edges fall
        // elsewhere from row to row.
        const auto grey = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 256 : (i / 97) % 2 * 255);
        // Green is half the other two, so a builder that looked at one channel instead of the
        // average would choose other dots.
        image.rgba.insert(image.rgba.end(), {grey, static_cast<std::uint8_t>(grey / 2), grey, 255});
    }
    Bytes out;
    EmvDevice3_PrinterUtility::appendCompressedRaster(image, 150, out);
    std::size_t at = 0;
    for (std::uint32_t row = 0; row < image.height; ++row) {
        SCOPED_TRACE(row);
        // Each row repeats the header with its width, low byte first: 80 01 is 384.
        ASSERT_EQ(Bytes(out.begin() + at, out.begin() + at + 5), (Bytes{0x1B, 0x2A, 0x43, 0x80, 0x01}));
        at += 5;
        std::size_t sum = 0;
        const std::size_t start = at;
        // The end of the row is found by adding up the runs, not by searching for 0A, because a
        // run of ten dots is also written as 0A.
        for (bool dark = false; sum < image.width; dark = !dark) sum += out[at++];
        const std::vector<bool> dots = decodeCompressedRow(Bytes(out.begin() + start, out.begin() + at), 384);
        ASSERT_EQ(out[at++], 0x0A);
        for (std::size_t x = 0; x < 384; ++x) {
            const std::uint8_t* p = &image.rgba[(row * 384 + x) * 4];
            // The average is a whole-number division. A grey of 255 gives (255 + 127 + 255) / 3 =
            // 212, which is light, and a grey of 0 is dark.
            ASSERT_EQ(dots[x], (p[0] + p[1] + p[2]) / 3 < 150) << "column " << x;
        }
    }
    // Nothing may follow the last row, so the output is fully accounted for.
    EXPECT_EQ(at, out.size());
}

TEST(PrinterCommandBuilder, UncompressedBandsAndSPProRows) {
    // Three rows, only the middle one dark: one band of 8, the middle row in the second bit.
    EmvDevice3_PrinterImage image = solidImage(2, 3, 255);
    // Pixels 2 and 3 are the middle row of a picture two wide. Their alpha stays 255, so they
    // count as dark and not as transparent.
    for (int x = 0; x < 2; ++x)
        image.rgba[(2 + x) * 4] = image.rgba[(2 + x) * 4 + 1] = image.rgba[(2 + x) * 4 + 2] = 0;
    // In this form a byte is a column of eight rows with the top row in the highest bit. A dot in
    // the second row gives 40, once for each of the two columns.
    EXPECT_EQ(printer().getImageCommand_WithoutCompression_SimplyPrintThreshold(image, 150),
              "1B2A000200"
              "4040"
              "0A");

    BuilderErrors errors;
    // Ten dark dots, right aligned on 576: padding 566 rounded down to 560 dots (70 bytes); the black and
    // white form prints whole groups of 8 only, the colour form all ten.
    const EmvDevice3_PrinterImage dark = solidImage(10, 1, 0);
    const std::string bw = printer().getBWImageCommand_SPPro(dark, Value{{"alignType", 2}}, errors.sink());
    // The length 47 is 71 bytes: 70 of padding, which are 140 zero digits, and one byte for the
    // eight dots that are printed.
    EXPECT_EQ(bw, "1647" + std::string(140, '0') + "FF" + "1501");
    const std::string colour =
        printer().getColorImageCommand_SPPro(dark, Value{{"alignType", 0}}, errors.sink());
    // Luminance 0 is dark wherever the dither threshold is above 0: not at (0, 0) nor (0, 8).
    EXPECT_EQ(colour, "16027F401501");
    // Centred: (576 - 10) / 2 = 283 is no multiple of 8, so 566 / 16 * 8 = 280 dots.
    EXPECT_EQ(printer().getBWImageCommand_SPPro(dark, Value{{"alignType", 1}}, errors.sink()).substr(0, 4),
              "1624");
    // A padding that pushes the row past the printer's 144-byte row buffer.
    EXPECT_EQ(printer().getColorImageCommand_SPPro(solidImage(576, 1, 0),
                                                   Value{{"alignType", 3}, {"padding", 576}}, errors.sink()),
              "");
    // The earlier calls used the same sink, so this also shows that none of the three alignments
    // was refused.
    EXPECT_EQ(errors.seen, std::vector<std::string>{"52:Invalid padding"});
}

TEST(PrinterCommandBuilder, TextInUnicodeAndNationalCodePages) {
    // The length counts bytes, not characters, low byte first: two characters are 04 00. The
    // characters follow high byte first.
    EXPECT_EQ(printer().getUnicodeCommand_SimplyPrint("AB"),
              "1C550400"
              "00410042");
    EXPECT_EQ(EmvDevice3_PrinterUtility::getUnicodeIntValueWithOneCharacter("\xE2\x82\xAC"), 0x20AC);
    BuilderErrors errors;
    struct Case {
        const char* name;
        std::string text;
        std::int32_t charset;
        std::string hex;
    };
    // The texts are UTF-8 and the output is in the chosen code page: the euro sign becomes 80 in
    // 1252. The first literal is split because the e would otherwise be read as a further hex
    // digit of the escape before it.
    const std::vector<Case> cases{
        {"code page 1252 by default",
         "\xE2\x82\xAC"
         "e",
         0,
         "1C2E1B7410"
         "8065"},
        {"GB 18030", "\xE4\xB8\xAD", 1,
         "1C4300"
         "D6D0"
         "1C2E"},
        {"GB 18030 as set 2", "\xE4\xB8\xAD", 2,
         "1C4300"
         "D6D0"
         "1C2E"},
        {"EUC-KR", "\xED\x95\x9C", 3,
         "1C4302"
         "C7D1"
         "1C2E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printer().getUnicodeCommand_SPProCharset(c.text, c.charset, errors.sink()), c.hex);
    }
    EXPECT_TRUE(errors.seen.empty());
    // A character the code page cannot hold is refused, not dropped.
    EXPECT_EQ(printer().getUnicodeCommand_SPProCharset("\xE4\xB8\xAD", 0, errors.sink()), "");
    // The refusal gives an empty command and a single error. The sink was empty until this call.
    EXPECT_EQ(errors.seen.size(), 1u);
}

// ---- Master-key injection
// -------------------------------------------------------------------------------------

TEST(InjectMasterKeyUtility, CmacOfTheRfc4493VectorAndOnlyOf64Bytes) {
    const auto& utility = EmvDevice3_InjectMasterKeyUtility::sharedInstance();
    const std::string key = "2B7E151628AED2A6ABF7158809CF4F3C";
    const std::string message =
        "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E5130C81C46A35CE411E5FBC1191A0A52EF"
        "F69F2445DF4F9B17AD2B417BE66C3710";
    EXPECT_EQ(utility.getCMAC_AESKey(message, key), "51D052F92E682E0048DCB9C94ACEF242");
    // The extra digit does not complete a byte, so the message still decodes to 64 bytes and the
    // result stays the same.
    EXPECT_EQ(utility.getCMAC_AESKey(message + "0", key), "51D052F92E682E0048DCB9C94ACEF242");
    // CMAC itself is defined for other lengths. The utility takes one whole key block and answers
    // anything shorter with an empty text.
    EXPECT_EQ(utility.getCMAC_AESKey(message.substr(0, 96), key), "") << "48 bytes";
}

// The bundle is built from the inside out, and the test takes it apart in reverse: decrypt the
// block with tsk, check its layout, check the code with tcmack, then decrypt the key field with
// tkek.
TEST(InjectMasterKeyUtility, BundleCarriesTheKeyUnderTheTransportKeys) {
    const auto& utility = EmvDevice3_InjectMasterKeyUtility::sharedInstance();
    const std::string mk = "00112233445566778899AABBCCDDEEFF";
    const std::string ksn = "FFFF9876543210E00001";
    const std::string tsk = "000102030405060708090A0B0C0D0E0F";
    const std::string tkek = "101112131415161718191A1B1C1D1E1F";
    const std::string tcmack = "202122232425262728292A2B2C2D2E2F";
    const Bytes bundle =
        ch3_hex::decode(utility.getKeyBundleKsnTskRandTkekRandTcmackRand(mk, ksn, tsk, tkek, tcmack));
    // The encrypted block of 64 bytes is followed by the first 4 bytes of its authentication code.
    ASSERT_EQ(bundle.size(), 68u);
    namespace crypto = vplatform::crypto;
    const auto block = crypto::aesDecrypt(crypto::Mode::Cbc, ch3_hex::decode(tsk), Bytes(16, 0),
                                          Bytes(bundle.begin(), bundle.begin() + 64));
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[0], 0x00);
    // The length of the master key in bytes, 16. The key field that follows has a fixed 32 bytes,
    // from offset 2 to 33, whatever this length says.
    EXPECT_EQ((*block)[1], 0x10);
    // The length of the KSN, 10 bytes, stands right after the key field at 2 + 32 = 34. The KSN
    // itself runs from 35 to 44.
    EXPECT_EQ((*block)[34], 0x0A);
    EXPECT_EQ(Bytes(block->begin() + 35, block->begin() + 45), ch3_hex::decode(ksn));
    // The rest of the block behind the KSN is filled with zeros.
    EXPECT_EQ(Bytes(block->end() - 10, block->end()), Bytes(10, 0));
    // The code is computed over the plain block, before its encryption with tsk. A receiver must
    // therefore decrypt first and check afterwards.
    const auto mac = crypto::aesCmac(ch3_hex::decode(tcmack), *block);
    EXPECT_EQ(Bytes(mac->begin(), mac->begin() + 4), Bytes(bundle.begin() + 64, bundle.end()));
    const auto key = crypto::aesDecrypt(crypto::Mode::Cbc, ch3_hex::decode(tkek), Bytes(16, 0),
                                        Bytes(block->begin() + 2, block->begin() + 34));
    // The master key comes first in its field and zeros fill the other 16 bytes, which is why the
    // length byte is needed to tell the key from the filling.
    EXPECT_EQ(Bytes(key->begin(), key->begin() + 16), ch3_hex::decode(mk));
    EXPECT_EQ(Bytes(key->begin() + 16, key->end()), Bytes(16, 0));

    // A KSN of 17 bytes or a master key of 33 would not fit the 64-byte block: no bundle at all.
    EXPECT_EQ(
        utility.getKeyBundleKsnTskRandTkekRandTcmackRand(mk, ksn + std::string(14, '0'), tsk, tkek, tcmack),
        "");
    // Two keys and one more byte are 33 bytes, one more than the key field holds. The builder
    // refuses instead of cutting the key short.
    EXPECT_EQ(utility.getKeyBundleKsnTskRandTkekRandTcmackRand(mk + mk + "00", ksn, tsk, tkek, tcmack), "");
}

TEST(InjectMasterKeyUtility, KeyMaterialShowsInTheDebugLogByItsLengthOnly) {
    const Value input{{"mk", "00112233445566778899AABBCCDDEEFF"},
                      {"kek", "0F0E0D0C0B0A09080706050403020100"},
                      {"ksn", "FFFF9876543210E00001"},
                      {"tsk", "A1A2A3A4"},
                      {"tcmack", "B1B2B3B4"},
                      {"keyBundle", "C1C2C3C4"},
                      {"encSK", "D1D2D3D4"},
                      {"kcv", "E1E2E3"}};
    const std::string line = KespaController::describeForLog(input);
    // Goes through the input itself, so a name added to it is checked without another line here.
    for (const auto& [key, value] : input.items()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(line.find(value.get<std::string>()), std::string::npos) << line;
    }
    // The length is still shown, which lets a reader of the log notice a key of the wrong size.
    EXPECT_NE(line.find("<32 chars>"), std::string::npos) << line;
}

// A card the reader read shows in the debug log without its cardholder's name and expiry, whatever
// the dictionary calls them.
TEST(KespaDebugLog, CardDataShowsByItsLengthOnly) {
    const Value card{{"cardholderName", "LEAKY/HOLDER"},
                     {"expiryDate", "3911"},
                     {"serviceCode", "201"},
                     {"maskedPAN", "476173XXXXXX0010"}};
    // The card stands under a plain name and again inside another value, so the masking has to
    // reach nested data and not just the top level.
    const std::string line = KespaController::describeForLog(Value{{"card", card}, {"inner", {card}}});
    for (const char* shown : {"LEAKY", "3911"}) EXPECT_EQ(line.find(shown), std::string::npos) << line;
    const std::string single = KespaController::describeForLog(card);
    EXPECT_NE(single.find("\"cardholderName\":\"<12 chars>\""), std::string::npos) << single;
    // The service code is shown in full, which proves that the masking goes by field and does not
    // blank the whole card.
    EXPECT_NE(single.find("\"serviceCode\":\"201\""), std::string::npos) << single;
}

// ---- CA public keys
// -----------------------------------------------------------------------------------------

TEST(CapkRules, CheckValueAndInputLengths) {
    CAPK capk;
    capk.rid = "A000000003";
    capk.index = "92";
    capk.modulus = "C0FFEE";
    capk.exponent = "03";
    // The check value is SHA-1 over the bytes of RID, index, modulus and exponent joined in that
    // order. Another order would give another digest.
    const auto digest = vplatform::crypto::sha1(ch3_hex::decode("A00000000392C0FFEE03"));
    EXPECT_EQ(emv3_capk::calculateCapkCheckSum(capk), ch3_hex::encode(*digest));

    struct Case {
        const char* field;
        const char* value;
        bool valid;
    };
    // Lengths are judged in bytes: an exponent has 1 or 3, so 0003 with its 2 is refused; a
    // location has 1 and a RID 5. The modulus is not held to a length, so even a single digit
    // passes.
    const std::vector<Case> cases{{"exponent", "03", true},    {"exponent", "010001", true},
                                  {"exponent", "0003", false}, {"location", "0A", true},
                                  {"location", "0A0B", false}, {"rid", "A000000003", true},
                                  {"rid", "A0000000", false},  {"size", "0080", true},
                                  {"checksum", "00", false},   {"modulus", "1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        // Each input holds one field and can still be valid, so fields that are missing are not an
        // error to this check.
        EXPECT_EQ(emv3_capk::validateCapkInput(Value{{c.field, c.value}}), c.valid);
    }
}

TEST(CapkRules, AnswersParseIntoKeysAndReports) {
    // Two list entries (the second repeats the first slot) and a long index cut to its last byte.
    const std::string list =
        "FF8241"
        "2D"
        "FF8242"
        "12"
        "DF824A0101"
        "DF824B05A000000003"
        "9F220192"
        "FF8242"
        "13"
        "DF824A0101"
        "DF824B05A000000004"
        "9F22020005";
    // The entries have 18 and 19 bytes, and with 4 bytes of tag and length each they make 22 + 23
    // = 45, the 2D of the list. The DE behind the list must not disturb the parsing.
    const auto keys = emv3_capk::CAPKUtility_getCAPKListArray(list + "DE0100");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].index, "05");
    // Keys count as duplicates by their slot: these two differ in RID and index, yet share slot
    // 01, and one of them is dropped.
    EXPECT_EQ(emv3_capk::CAPKUtility_filterDuplicatedCAPKListArray(keys).size(), 1u);
    EXPECT_TRUE(emv3_capk::CAPKUtility_getCAPKListArray("DE0100").empty());

    const auto reports = emv3_capk::EmvReportUtility_getEmvReportDict(
        "FF82400EDF240101"
        "9F0607A0000000031010"
        "FF82400EDF240102"
        "9F0607A0000000041010");
    // Each FF8240 group gives one entry, with the value of DF24 as its name and the value of 9F06
    // as its content.
    EXPECT_EQ(reports, (Value{{"01", "A0000000031010"}, {"02", "A0000000041010"}}));
    EXPECT_EQ(emv3_capk::CAPKUtility_findCAPKLocationString("DF824A0107DE0100"), "07");
    EXPECT_EQ(emv3_capk::CAPKUtility_findCAPKLocationString(""), "");
}

// Pages of a USB key list: `locations` per page, from `first`.
std::vector<CAPK> capkPage(int first, int count) {
    std::vector<CAPK> page;
    for (int i = 0; i < count; ++i) {
        CAPK capk;
        // The location is the one field set, so it alone makes keys equal or different. Pages
        // overlap when their number ranges do.
        capk.location = std::to_string(first + i);
        page.push_back(capk);
    }
    return page;
}

TEST(CapkRules, UsbKeyListPagingEndsWhenAPageBringsNothingNew) {
    struct Case {
        const char* name;
        std::vector<std::vector<CAPK>> pages;  // what the reader answers, page after page
        std::size_t pagesAsked;
        std::size_t keysReported;
    };
    // A page without a new key ends the paging, so a repeating reader is asked twice and one that
    // starts empty once. The two full pages end at 50 keys even though the second page was all
    // new.
    const std::vector<Case> cases{
        {"two full pages", {capkPage(0, 25), capkPage(25, 25)}, 2, 50},
        {"a reader that repeats the same ten keys",
         {capkPage(0, 10), capkPage(0, 10), capkPage(0, 10)},
         2,
         10},
        {"an empty first page", {capkPage(0, 0), capkPage(0, 3)}, 1, 0},
        {"the same key on every page", std::vector<std::vector<CAPK>>(60, capkPage(0, 1)), 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CAPK> gathered;
        std::size_t asked = 0;
        bool more = true;
        while (more && asked < c.pages.size()) more = emv3_capk::gatherUsbPage(gathered, c.pages[asked++]);
        // The loop also stops when the prepared pages run out, so this check makes sure that the
        // rule ended it.
        EXPECT_FALSE(more);
        EXPECT_EQ(asked, c.pagesAsked);
        // The count is taken after filtering, so it holds whether or not the gathered list
        // contains repeats.
        EXPECT_EQ(emv3_capk::CAPKUtility_filterDuplicatedCAPKListArray(gathered).size(), c.keysReported);
    }
}

// ---- Settings rules
// -------------------------------------------------------------------------------------------

TEST(TerminalSettingRules, PermissionsLengthsAndTheGprsValue) {
    using emv3_settings::checkReadWriteTerminalSettingTagIDPermission;
    EXPECT_EQ(checkReadWriteTerminalSettingTagIDPermission({"9F1A", "df8401", "9F33"}, true), "");
    // The result is the first tag that is refused, in upper case, or an empty text when all are
    // allowed. 9F33 is accepted with the flag set and refused without it.
    EXPECT_EQ(checkReadWriteTerminalSettingTagIDPermission({"9F1A", "9f33"}, false), "9F33");
    EXPECT_EQ(checkReadWriteTerminalSettingTagIDPermission({"9F02"}, true), "9F02");
    EXPECT_EQ(checkReadWriteTerminalSettingTagIDPermission({"DF840101"}, true), "DF840101")
        << "six digits only";
    EXPECT_EQ(checkReadWriteTerminalSettingTagIDPermission({}, false), "");
    // The tag may be given in lower case. A tag without a fixed length, like 9F4E, gives an empty
    // optional and not 0.
    EXPECT_EQ(emv3_settings::fixedValueLength("9f16"), 15u);
    EXPECT_FALSE(emv3_settings::fixedValueLength("9F4E"));

    // Each field has its length in front. The operator's 03 counts a marker 01 and the two
    // characters 61 62; the APN is 01 78, and the two empty fields are just 00.
    EXPECT_EQ(emv3_settings::buildDF8238Value("ab", "x", "", ""), "0301616201780000");
    EXPECT_EQ(emv3_settings::decodeDF8238Value("0301616201780000"),
              (Value{{"operator", "ab"}, {"apn", "x"}, {"username", ""}, {"password", ""}}));
    // The longest fields still fit: the operator's 98 characters are counted 99 with their marker.
    const std::string value =
        emv3_settings::buildDF8238Value(std::string(98, 'o'), std::string(99, 'a'), "u", "p");
    // The length is written in decimal digits: 98 characters and the marker give 99, where hex
    // would be 63. Two digits can hold no more than that.
    EXPECT_EQ(value.substr(0, 4), "9901");
    EXPECT_EQ(emv3_settings::decodeDF8238Value(value)["apn"], std::string(99, 'a'));
    // The password is the last field, so finding it shows that all the lengths before it were read
    // correctly.
    EXPECT_EQ(emv3_settings::decodeDF8238Value(value)["password"], "p");
    // A field whose length runs past the value stays empty.
    EXPECT_EQ(emv3_settings::decodeDF8238Value("03016162057800")["apn"], "");

    // 8080 is hex 1F90, written as four bytes with the lowest first: 90 1F 00 00.
    EXPECT_EQ(emv3_settings::portNumberValue(8080), "901F0000");
    EXPECT_EQ(emv3_settings::portNumberText("901F0000"), "8080");
}

}  // namespace
}  // namespace draviton
