// The Kespa drivers' rules as tables: card-wait modes, track data, battery, reader identity and the
// texts of results and errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "draviton/common/dvt_reader_enums.h"
#include "draviton/reader/dvt_kespa_keys.h"
#include "draviton/reader/dvt_kespa_reader_rules.h"

namespace draviton {
namespace {

using vplatform::Value;

// The order of the list does not matter, quick chip counts as a dip, and key entry and swipe
// fallback add nothing. Tap, quick chip and swipe therefore give 5, the same as swipe, dip and
// tap. Mode 0 stands both for swipe alone and for no usable input, so the mode does not tell these
// two apart.
TEST(KespaReaderRulesTest, CheckCardModeFollowsTheAllowedInputs) {
    const struct {
        std::vector<std::int64_t> methods;
        std::uint64_t mode;
    } cases[] = {
        {{DVTCardInputMethodSwipe, DVTCardInputMethodDip, DVTCardInputMethodTap}, 5},
        {{DVTCardInputMethodTap, DVTCardInputMethodQuickChip, DVTCardInputMethodSwipe}, 5},
        {{DVTCardInputMethodSwipe, DVTCardInputMethodDip}, 3},
        {{DVTCardInputMethodSwipe, DVTCardInputMethodTap}, 4},
        {{DVTCardInputMethodDip, DVTCardInputMethodTap}, 6},
        {{DVTCardInputMethodQuickChip}, 1},
        {{DVTCardInputMethodDip}, 1},
        {{DVTCardInputMethodTap}, 2},
        {{DVTCardInputMethodSwipe}, 0},
        {{DVTCardInputMethodKey, DVTCardInputMethodSwipeFallback}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.methods));
        EXPECT_EQ(kespaCheckCardModeForInputMethods(c.methods), c.mode);
    }
}

// Track 1 comes first, then track 2, each behind a count of its characters, not of its bytes:
// "A1B2C3" gives 006, and 48 characters give 030, since 48 is 30 in hex. A track that is missing
// or is not text leaves just 000, so the second prefix can still be found.
TEST(KespaReaderRulesTest, TrackDataPutsEachTracksLengthInThreeHexDigitsBeforeIt) {
    const std::string track2(48, 'B');
    // 0x1A3 is 419 characters. A length kept in one byte would pass the other rows but come out as
    // 0A3 here.
    const std::string longTrack(0x1A3, 'C');
    const struct {
        const char* name;
        Value card;
        std::string tracks;
    } cases[] = {
        {"both", Value{{kKespaTrack1, "A1B2C3"}, {kKespaTrack2, track2}}, "006A1B2C3030" + track2},
        {"no track 1", Value{{kKespaTrack2, track2}}, "000030" + track2},
        {"no tracks", Value::object(), "000000"},
        {"a track that is not text", Value{{kKespaTrack1, 12}, {kKespaTrack2, "FF"}}, "000002FF"},
        {"longer than 255", Value{{kKespaTrack1, longTrack}}, "1A3" + longTrack + "000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kespaTrackDataFromCardData(c.card), c.tracks);
    }
}

// The limits lie between 20 and 21 and between 100 and 101. A leading blank and a trailing percent
// sign do no harm, so " 55%" reads as 55. Text without a number falls in with 0 and is low, not
// unknown, while a number too large for 64 bits lands with those above 100.
TEST(KespaReaderRulesTest, BatteryStatusFromThePercentageText) {
    const struct {
        const char* text;
        std::int64_t status;
    } cases[] = {
        {"21", DVTBatteryStatusNominal},   {"100", DVTBatteryStatusNominal},
        {"20", DVTBatteryStatusLow},       {"0", DVTBatteryStatusLow},
        {"-5", DVTBatteryStatusLow},       {"101", DVTBatteryStatusUnknown},
        {" 55%", DVTBatteryStatusNominal}, {"abc", DVTBatteryStatusLow},
        {"", DVTBatteryStatusLow},         {"99999999999999999999999", DVTBatteryStatusUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kespaBatteryStatusFromPercentage(c.text), c.status);
    }
}

// The connection mode gives the reader type, and in mode 2 the product id picks the model. The id
// is the hex text of ASCII characters, so 4348423230 is CHB20, an R650. An unknown id, the same
// digits as a number, or info that is no dictionary keeps the Bluetooth type with model 0. Mode 1
// names the J420 without an id, and modes 0 and 3 give zeros even with a valid one.
TEST(KespaReaderRulesTest, ReaderIdentityFromConnectionModeAndProductId) {
    const struct {
        const char* name;
        std::uint64_t mode;
        Value info;
        KespaReaderIdentity identity;
    } cases[] = {
        {"R620", 2, Value{{kKespaProductIdKey, "4348423130"}}, {DVTReaderTypeBluetooth, DVTReaderModelR620}},
        {"R650", 2, Value{{kKespaProductIdKey, "4348423230"}}, {DVTReaderTypeBluetooth, DVTReaderModelR650}},
        {"other product", 2, Value{{kKespaProductIdKey, "4348423330"}}, {DVTReaderTypeBluetooth, 0}},
        {"product id not text", 2, Value{{kKespaProductIdKey, 4348423230}}, {DVTReaderTypeBluetooth, 0}},
        {"not a dictionary", 2, Value::array({1}), {DVTReaderTypeBluetooth, 0}},
        {"audio", 1, Value::object(), {DVTReaderTypeAudioJack, DVTReaderModelJ420}},
        {"none", 0, Value{{kKespaProductIdKey, "4348423230"}}, {0, 0}},
        {"usb", 3, Value{{kKespaProductIdKey, "4348423230"}}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kespaReaderIdentity(c.mode, c.info), c.identity);
    }
}

// The three KSN keys differ in letter case and in what stands before KSN, yet each is kept under
// its own spelling. Firmware version and battery are left out of the metadata.
TEST(KespaReaderRulesTest, MetadataKeepsKsnEntriesAndTheSerialNumberAndTheLogHidesThem) {
    const Value info{{"pinKsn", "FFFF0001"},     {"EMVKSN", "FFFF0002"},
                     {"ksn", "FFFF0003"},        {kKespaSerialNumber, "SN-42"},
                     {"firmwareVersion", "1.2"}, {kKespaBatteryPercentage, "80"}};
    EXPECT_EQ(kespaReaderMetadata(info), (Value{{"pinKsn", "FFFF0001"},
                                                {"EMVKSN", "FFFF0002"},
                                                {"ksn", "FFFF0003"},
                                                {kKespaSerialNumber, "SN-42"}}));
    EXPECT_EQ(kespaReaderMetadata(Value::object()), Value::object());
    // Info that is no dictionary gives the same result as an empty one.
    EXPECT_EQ(kespaReaderMetadata(Value("text")), Value::object());

    const std::string shown = kespaDeviceInfoForLog(info);
    for (const char* secret : {"FFFF0001", "FFFF0002", "FFFF0003", "SN-42"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
    // Without this check, a log text that was simply empty would pass the loop above.
    EXPECT_NE(shown.find("1.2"), std::string::npos);
}

// Having no text is an empty optional, not an empty string. Results 0 and 1 carry no error
// message, and error 22, one past the named 21, has no name either, so callers must check before
// they use the text.
TEST(KespaReaderRulesTest, TextsOfResultsErrorsAndPrompts) {
    EXPECT_EQ(kespaErrorMessageForTransactionResult(0), std::nullopt);
    EXPECT_EQ(kespaErrorMessageForTransactionResult(1), std::nullopt);
    EXPECT_EQ(kespaErrorMessageForTransactionResult(5), "Not ICC");
    EXPECT_EQ(kespaErrorMessageForTransactionResult(6), kErrorCardBlocked);
    EXPECT_EQ(kespaErrorMessageForTransactionResult(14), kErrorApplicationBlocked);
    EXPECT_EQ(kespaErrorMessageForTransactionResult(18), "Timeout");
    EXPECT_EQ(kespaErrorMessageForTransactionResult(19), std::nullopt);
    EXPECT_EQ(kespaErrorName(5), "Invalid Inputer - Not Accept Cashback");
    EXPECT_EQ(kespaErrorName(21), "PCI Error");
    EXPECT_EQ(kespaErrorName(22), std::nullopt);
    EXPECT_EQ(kespaDisplayMessageForText(13), "Please See Phone");
    EXPECT_EQ(kespaDisplayMessageForText(23), std::nullopt) << "a tap error, not a prompt";
    EXPECT_EQ(kespaDisplayMessageForText(0), std::nullopt);
}

}  // namespace
}  // namespace draviton
