/*
 * Pins down the shared utility controller by calling its conversions, padding, string checks,
 * device queries and date formatting with fixed inputs and comparing exact results. Many tests
 * walk a table whose rows hold an input and the expected output, with that input printed on
 * failure. The hex tests also compare the controller with the free decoder in ch3_hex, which
 * treats blanks differently. The device and user-defaults tests change process-wide state, so they
 * reset it themselves.
 */
#include "kespa/channel/codec/ch3_utility_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <tuple>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/tests/codec_test_support.h"
#include "platform/core/log.h"
#include "platform/store/device_info.h"
#include "platform/store/scoped_test_paths.h"
#include "platform/store/user_defaults.h"

using namespace draviton;
using vplatform::Bytes;

namespace {

using draviton::codec_test::hex;
using draviton::codec_test::util;

TEST(UtilityHex, ReadsGroupsLikeTheReaderSdk) {
    struct Case {
        std::string text;
        std::string trimmed;    // utility class (trims)
        std::string untrimmed;  // controller copy (no trimming)
    };
    // Digits are read in pairs, and an odd count gets a 0 in front. Without trimming, the six
    // characters of " 0a1B " form the pairs " 0", "a1" and "B ", which read as 00, A1 and 0B.
    // Within a pair reading stops at the first character that is no digit: "1G" keeps the 1, while
    // "G1" has nothing before the G and gives 00.
    const Case cases[] = {
        {" 0a1B ", "0A1B", "00A10B"},  // (blank,0) (a,1) (B,blank)
        {"ABC", "0ABC", "0ABC"},       // odd length: leading 0
        {"", "", ""},
        {"1G", "01", "01"},  // the digits present
        {"ff00", "FF00", "FF00"},
        {"G1", "00", "00"},  // no digit: 0x00
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(util().hexStringToBytes(c.text)), c.trimmed) << "[" << c.text << "]";
        EXPECT_EQ(hex(ch3_hex::decode(c.text)), c.untrimmed) << "[" << c.text << "]";
    }
    EXPECT_EQ(util().hexStringToUnsignedChar("7f"), 0x7F);
    EXPECT_EQ(util().hexStringToUnsignedChar(""), 0);
}

// The 256-byte table holds every value once at its own index, so an error in either hex digit
// shows up in the round trip. Output is upper case, but input must be accepted in both cases.
TEST(UtilityHex, RoundTripsEveryByteValue) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string text = util().nsDataToHexString(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "FEFF");
    EXPECT_EQ(util().hexStringToBytes(text), all);
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(util().hexStringToBytes(lower), all);
    EXPECT_EQ(util().convertUnsignedCharArrayToStringDataLength(all.data(), 3), "000102");
    // A length of zero or below yields empty text instead of being used as a byte count.
    EXPECT_EQ(util().convertUnsignedCharArrayToStringDataLength(all.data(), 0), "");
    EXPECT_EQ(util().convertUnsignedCharArrayToStringDataLength(all.data(), -5), "");
}

TEST(UtilityHex, IntegersFromHexText) {
    // The result is the 32-bit pattern read as signed, so FFFFFFFF is -1. The nine significant
    // digits of FEDCBA987 do not fit and stop at that same pattern, whereas the ten digits of
    // 00000000FF have only two significant ones and give 255. Text without a leading hex digit
    // gives 0.
    const std::tuple<std::string, std::int32_t> cases[] = {
        {"", 0},
        {"1", 1},
        {"FFFFFFFF", -1},
        {"FEDCBA987", -1},  // saturates
        {"0x1A", 0x1A},
        {"  7f", 0x7F},
        {"zz", 0},
        {"00000000FF", 0xFF},  // leading zeros are not significant
        {"12AB34", 0x12AB34},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(util().hexStringToInt(text), value) << text;
    // Whole bytes change places, not single digits: 34 12 becomes 12 34.
    EXPECT_EQ(util().littleEndianHexStringToInt("3412"), 0x1234);
    EXPECT_EQ(util().littleEndianHexStringToBigEndianHexString("A1B2C3"), "C3B2A1");
    // The capture has to exist before the call it watches. Three digits do not form whole bytes,
    // so the reversal returns empty text and logs its own name.
    vplatform::LogCapture logs;
    EXPECT_EQ(util().littleEndianHexStringToBigEndianHexString("A1B"), "");
    EXPECT_TRUE(logs.contains("littleEndianHexStringToBigEndianHexString"));
}

TEST(UtilityHex, ValidityAsciiSplitAndBits) {
    // The check wants complete digit pairs: empty text passes as zero pairs, while "0aF" fails on
    // its odd length although each character is a digit.
    EXPECT_TRUE(util().isValidHexString(""));
    EXPECT_TRUE(util().isValidHexString("0aF9"));
    EXPECT_FALSE(util().isValidHexString("0aF"));
    EXPECT_FALSE(util().isValidHexString("0G"));
    EXPECT_EQ(util().asciiStringToHexString("AB"), "4142");
    EXPECT_EQ(util().hexStringToAscii("41424"), "AB");   // trailing single digit ignored
    EXPECT_EQ(util().hexStringToAscii("4G"), "\x04");    // leading digits of the group only
    EXPECT_EQ(util().hexStringToAscii("E9"), "\u00E9");  // above 0x7F: one Latin-1 character, valid UTF-8
    // The split size counts bytes, so 2 means four digits. Five bytes give two full pieces and a
    // shorter last one, which is kept without padding.
    EXPECT_EQ(util().splitHexStringIntoXbyteArraySplitSize("0102030405", 2),
              (std::vector<std::string>{"0102", "0304", "05"}));
    EXPECT_TRUE(util().splitHexStringIntoXbyteArraySplitSize("", 2).empty());
    EXPECT_EQ(util().convertBitStringToUnsignedChar("10000001"), 0x81);
    // The x still takes up a bit position and counts as 0, so the text reads as 10101010, which is
    // 0xAA.
    EXPECT_EQ(util().convertBitStringToUnsignedChar("1x1x1x1x"), 0xAA);
}

TEST(UtilityIntegers, EncodersWriteMostSignificantFirst) {
    // The fixed-width encoders keep the low bytes and drop the rest without an error: 0x1234 in
    // one byte leaves 34.
    EXPECT_EQ(hex(util().convertIntTo1ByteData(0x1234)), "34");
    EXPECT_EQ(hex(util().convertIntTo2ByteData(0x123456)), "3456");
    // This form uses as few whole bytes as the value needs, but at least one: 255 fits in one, 256
    // takes two. A negative number is taken as its unsigned 32-bit pattern, so -1 needs all four.
    const std::tuple<std::int32_t, std::string> minimal[] = {
        {0, "00"}, {255, "FF"}, {256, "0100"}, {0x1234, "1234"}, {0x10000, "010000"}, {-1, "FFFFFFFF"}};
    for (const auto& [v, text] : minimal) EXPECT_EQ(util().convertIntToHexString(v), text) << v;
    EXPECT_EQ(util().convertIntTo2ByteString(0xABCDEF), "CDEF");
    EXPECT_EQ(util().convertIntTo4ByteString(0x01020304), "01020304");
    EXPECT_EQ(util().convertIntTo4ByteString_LittleEndian(0x01020304), "04030201");
    // Each decimal digit becomes a byte of its own, so "2019" gives 02 00 01 09. A character that
    // is no digit still yields a byte, with value 00.
    EXPECT_EQ(util().convertIntToByteString_OneDigitToOneByte("2019"), "02000109");
    EXPECT_EQ(util().convertIntToByteString_OneDigitToOneByte("2a"), "0200");
}

TEST(UtilityPadding, BlockPaddingOfHexText) {
    // Both block padders always add something: text that already fills its eight-byte block, or is
    // empty, gains another whole block. For PKCS#7 this is what lets the remover find a count at
    // the end.
    EXPECT_EQ(util().appendZeroPadding(""), std::string(16, '0'));
    EXPECT_EQ(util().appendZeroPadding("0102030405060708"), "0102030405060708" + std::string(16, '0'));
    EXPECT_EQ(util().appendZeroPadding("010203"), "0102030000000000");
    EXPECT_EQ(util().appendPKCS7Padding(""), "0808080808080808");
    // Five bytes lack three of a block, so three bytes of value 03 are added. The single byte
    // further down lacks seven and gets seven 07.
    EXPECT_EQ(util().appendPKCS7Padding("0102030405"), "0102030405030303");
    EXPECT_EQ(hex(util().appendZeroPaddingWithData(Bytes{1, 2, 3, 4, 5, 6, 7, 8})).size(), 32u);
    EXPECT_EQ(hex(util().appendPKCS7PaddingWithData(Bytes{1})), "0107070707070707");
    // The target length counts bytes, not digits: "01" grows to three bytes. Text already longer
    // than the target comes back whole and is not cut.
    EXPECT_EQ(util().appendUsbZeroPaddingTargetLength("01", 3), "010000");
    EXPECT_EQ(util().appendUsbZeroPaddingTargetLength("010203", 2), "010203");
    // Unlike the block padders, this one leaves aligned text alone: four bytes stay four, while
    // five are filled with FF up to eight.
    EXPECT_EQ(util().appendPaddingPaddingString("01020304", "FF"), "01020304");
    EXPECT_EQ(util().appendPaddingPaddingString("0102030405", "FF"), "0102030405FFFFFF");
    EXPECT_EQ(util().addLeadingZeroWithTotalNumberOfDigitString(8, "1234567"), "01234567");
    EXPECT_EQ(util().addLeadingZeroWithTotalNumberOfDigitString(3, "12345"), "12345");  // never loops
    // The multiple counts characters here, and text that already meets it still grows: "1234" with
    // 4 gains four more zeros.
    EXPECT_EQ(util().addPaddingZeroMultipleOf("12", 4), "1200");
    EXPECT_EQ(util().addPaddingZeroMultipleOf("1234", 4), "12340000");
}

TEST(UtilityPadding, RemovesOnlyWellFormedPkcs7Padding) {
    // The last byte n is taken as a pad count only from 1 to 8, and only if the last n bytes all
    // equal n. Otherwise the text comes back unchanged, not shortened or emptied. The fourth row
    // ends in ten bytes of 03 and loses exactly three, since the other seven belong to the data.
    const std::tuple<std::string, std::string> cases[] = {
        {"0102030405030303", "0102030405"},  // the padding appendPKCS7Padding writes
        {"0808080808080808", ""},            // a whole block of padding
        {"0102030405060701", "01020304050607"},
        {"01020304050603030303030303030303", "01020304050603030303030303"},  // only n bytes go
        {"010203040A0A0A0A", "010203040A0A0A0A"},                            // 0x0A is above 8: no padding
        {"0102030405020303", "0102030405020303"},                            // pad bytes differ
        {"0102030405060700", "0102030405060700"},                            // zero is no pad count
        {"0303", "0303"},                                                    // too short for its count
        {"01020304050607GG", "01020304050607GG"},                            // not hex
        {"1", "1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(util().removePKCS7Padding(in), out) << in;
    // Lengths 0 to 17 cross two block boundaries. At n = 8 the padded data is sixteen bytes of 08,
    // and removal must stop after eight of them; at n = 0 the whole block goes and empty data is
    // left.
    for (std::size_t n = 0; n <= 17; ++n) {
        Bytes data(n, 0x08);  // data that itself looks like padding must survive a round trip
        EXPECT_EQ(util().removePKCS7PaddingWithData(util().appendPKCS7PaddingWithData(data)), data) << n;
    }
}

TEST(UtilityStrings, ChecksAndSearches) {
    // This looks at the characters, not at the number as a whole: empty text and several dots
    // pass, a letter does not.
    EXPECT_TRUE(CH3_UtilityController::isNumeric(""));
    EXPECT_TRUE(CH3_UtilityController::isNumeric("1.2.3"));
    EXPECT_FALSE(CH3_UtilityController::isNumeric("12a"));
    EXPECT_FALSE(util().isInteger("1.0"));
    EXPECT_TRUE(util().isInteger("10"));
    for (const char* bad : {"0", "13", "x", ""}) EXPECT_FALSE(util().isValidMonth(bad)) << bad;
    EXPECT_TRUE(util().isValidMonth("12"));
    EXPECT_TRUE(util().isValidDay("31"));
    EXPECT_FALSE(util().isValidDay("32"));
    EXPECT_TRUE(util().isContainStringContainString("abcdef", "cd"));
    EXPECT_FALSE(util().isContainStringContainString("abcdef", ""));
    EXPECT_EQ(util().indexOfOriginalString("cd", "abcdef"), 2);  // the text comes first
    EXPECT_EQ(util().indexOfOriginalString("zz", "abcdef"), -1);
    EXPECT_EQ(util().countOccurencesOfStringSearchString("aXbXXc", "X"), 3);
    // Matches do not overlap: the search goes on after a found "aa", so "aaaa" counts 2 and not 3.
    EXPECT_EQ(util().countOccurencesOfStringSearchString("aaaa", "aa"), 2);
    EXPECT_TRUE(util().isValidSubstringRangeFromIdxSubLength(5, 2, 3));
    EXPECT_FALSE(util().isValidSubstringRangeFromIdxSubLength(5, 2, 4));
    // A start equal to the length is refused even for an empty range; the start must name an
    // existing character.
    EXPECT_FALSE(util().isValidSubstringRangeFromIdxSubLength(5, 5, 0));
    EXPECT_FALSE(util().isValidSubstringRangeFromIdxSubLength(5, 1, 0x7FFFFFFF));  // no overflow
    EXPECT_EQ(util().insertStringAtPositionInsertStringIndex("abef", "cd", 2), "abcdef");
    // Empty original text stays empty even at index 0, which would otherwise be a valid place to
    // insert. An index past the end also returns the original as it was.
    EXPECT_EQ(util().insertStringAtPositionInsertStringIndex("", "cd", 0), "");
    EXPECT_EQ(util().insertStringAtPositionInsertStringIndex("ab", "cd", 9), "ab");
    EXPECT_EQ(util().replaceStringWithOriginalStringFindStringReplaceString("a-b-c", "-", "+="), "a+=b+=c");
    // The last character is a whole UTF-8 sequence: the accented letter takes two bytes, and
    // cutting one byte off the end would leave invalid text.
    EXPECT_EQ(CH3_UtilityController::substringLastCharacter("ab\u00E9"), "\u00E9");
    EXPECT_EQ(CH3_UtilityController::substringLastCharacter(""), "");
    EXPECT_EQ(util().getChannelStatusDesc(0), "Success");
    EXPECT_EQ(util().getChannelStatusDesc(7), "ChannelAckError");
    EXPECT_EQ(util().getChannelStatusDesc(9), "Unknown");
    EXPECT_EQ(util().getChannelStatusDesc(-1), "Unknown");
    // The value is read as inverted: "00" means true and "01" means false.
    EXPECT_EQ(util().getBoolTagValue_DF35_DE("00"), true);
    EXPECT_EQ(util().getBoolTagValue_DF35_DE("01"), false);
}

TEST(UtilityStrings, DictionaryTextsAndClassChecks) {
    const vplatform::Value dict = {{"b", "2"}, {"A", "1"}, {"c", 3}};
    // Each entry starts with a line break, so the text begins with one, and entries come out as A,
    // b, c although b was listed first. A value that is not text, like the 3, is replaced by a
    // fixed remark.
    EXPECT_EQ(util().convertDictToString(dict), "\nA: 1\nb: 2\nc: Unhandle class");
    EXPECT_EQ(util().convertDictToString(vplatform::Value::object()), "");
    EXPECT_EQ(CH3_UtilityController::getMultipleLineLog(vplatform::Value{"x", 1}), "\n x\n 1");
    // A missing key passes; only a value that is present with another class fails. A caller that
    // needs the key must test for it separately.
    EXPECT_TRUE(CH3_UtilityController::isValidClassKeyClassType(dict, "missing", CH3_ValueClass::Data));
    EXPECT_TRUE(CH3_UtilityController::isValidClassKeyClassType(dict, "c", CH3_ValueClass::Number));
    EXPECT_FALSE(CH3_UtilityController::isValidClassKeyClassType(dict, "c", CH3_ValueClass::String));
}

TEST(UtilityDevice, ModelNumbersAndVersionsFromTheDevice) {
    auto& device = vplatform::DeviceInfo::sharedInstance();
    struct Case {
        const char* machine;
        float model;
        std::uint8_t volume;
    };
    // The digits around the comma form the model number, so "iPhone10,1" gives 10.1, whatever the
    // case of the prefix. A name without such digits gives 0. The volume byte is 0x10 for 9.4 and
    // for the unknown 0, and 0x00 for 10.1 and 12.3.
    const Case cases[] = {{"iPhone10,1", 10.1f, 0x00},
                          {"iPhone9,4", 9.4f, 0x10},
                          {"x86_64", 0, 0x10},
                          {"iPhone", 0, 0x10},
                          {"IPHONE12,3", 12.3f, 0x00}};
    for (const auto& c : cases) {
        device.setMachine(c.machine);
        EXPECT_FLOAT_EQ(CH3_UtilityController::getIPhoneInternalModelNumber(), c.model) << c.machine;
        EXPECT_EQ(CH3_UtilityController::getVolumeByteByIPhoneModelNumber(), c.volume) << c.machine;
    }
    device.setMachine("iPad6,7");
    EXPECT_TRUE(util().isIpadPro());
    device.setMachine("iPad13,1");
    EXPECT_FALSE(util().isIpadPro());
    device.setModel("iPad");
    EXPECT_TRUE(util().isIpad());
    device.setModel("iPhone");
    EXPECT_FALSE(util().isIpad());
    device.setSystemVersion("10.3");
    EXPECT_TRUE(util().isIosVersionLargerOrEqual("9.1"));
    EXPECT_TRUE(util().isIosVersionLargerOrEqual("10.3"));
    // Version parts compare as whole numbers: 3 is less than 10, so 10.3 is older than 10.10. Read
    // as decimals, 10.10 would be the smaller one.
    EXPECT_FALSE(util().isIosVersionLargerOrEqual("10.10"));
    // The device object is shared by the whole process, so the made-up names and version must not
    // stay behind for later tests.
    device.resetForTesting();
}

TEST(UtilityDevice, UserDefaultsAndDates) {
    vplatform::ScopedTestPaths paths;
    vplatform::UserDefaults::standard().resetForTesting();
    util().setNSUserDefaultsObjectKey("reader-1", "lastReader");
    EXPECT_EQ(util().getNSUserDefaultsObject("lastReader"), vplatform::Value("reader-1"));
    EXPECT_FALSE(util().getNSUserDefaultsObject("absent").has_value());

    // The tm fields count years from 1900 and months from 0, so month 2 is March.
    std::tm tm{};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 15;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    // Lets mktime work out daylight saving for that day; a fixed flag could shift the hour in some
    // time zones. As mktime reads the fields as local time, the expected texts hold when
    // formatting is local too.
    tm.tm_isdst = -1;
    const auto date =
        std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(42);
    EXPECT_EQ(util().getDateString(date), "2021-03-04 Thu 03:07:09 PM");
    EXPECT_EQ(CH3_UtilityController::formatDate("mm:ss.SSS", date), "07:09.042");
    // Quoted letters are copied as they are; without the quotes, the a of "at" could be read as a
    // pattern letter.
    EXPECT_EQ(CH3_UtilityController::formatDate("d MMM yy 'at' HH", date), "4 Mar 21 at 15");
    // An empty format falls back to one with this length. Only the size is compared because the
    // current time differs on each run.
    EXPECT_EQ(util().getCurrentTimeString("").size(), std::string("mm:ss.SSS").size());
}

}  // namespace
