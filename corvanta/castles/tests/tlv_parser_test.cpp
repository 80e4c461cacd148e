/*
 * Feeds hex strings and tag sets to the TLV parser and checks its stages: splitting a reader
 * answer into tags, choosing the entry mode, and writing amount, card and PIN fields into the
 * gateway request. The helper holds the same request object as the fixture, so the parser's
 * changes can be read through the fixture's own pointer. Settings and fallback mode live in
 * singletons that parsing reads or changes, which is why they are reset before each test. Further
 * tests cover URL encoding, tag descriptions and which values may appear in the log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_castle_tag_table.h"
#include "corvanta/castles/corvanta_castle_tlv_parser.h"
#include "corvanta/castles/tests/castles_test_support.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/corvanta_url_encoding.h"
#include "platform/store/scoped_test_paths.h"

namespace vendamo {
namespace {

using testing::NotificationTexts;
using vplatform::Value;

class CastlesTlvParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        helper = CorvantaCastleHelperMethod::getInstance();
        request = std::make_shared<Value>(Value{{"command", "cc:sale"}, {"amount", "99.99"}});
        helper->setHoldTransInfoDict(request);
    }
    std::shared_ptr<CorvantaCastleHelperMethod> helper;
    std::shared_ptr<Value> request;
    CorvantaCastleTLVParser parser;
};

TEST_F(CastlesTlvParserTest, TagTablesHoldTheReadersTags) {
    // The parsing tests never call initTagArray, so parseTag has to work without it.
    parser.initTagArray();
    EXPECT_EQ(parser.shortTags().size(), 42u);
    // One short tag is in the list twice, hence 42 entries but 41 different ones.
    EXPECT_EQ(std::set<std::string>(parser.shortTags().begin(), parser.shortTags().end()).size(), 41u);
    EXPECT_EQ(parser.longTags().size(), 54u);
    EXPECT_EQ(parser.propTags().size(), 53u);
    for (const auto& tag : parser.shortTags()) EXPECT_TRUE(CorvantaCastleTagTable::isShortTag(tag)) << tag;
    for (const auto& tag : parser.longTags()) EXPECT_TRUE(CorvantaCastleTagTable::isLongTag(tag)) << tag;
    for (const auto& tag : parser.propTags()) EXPECT_TRUE(CorvantaCastleTagTable::isPropTag(tag)) << tag;
    EXPECT_FALSE(CorvantaCastleTagTable::isShortTag("9f"));
    // Lookups depend on letter case: 9F02 is a known tag, 9f02 is not.
    EXPECT_FALSE(CorvantaCastleTagTable::isLongTag("9f02"));
    EXPECT_FALSE(CorvantaCastleTagTable::isPropTag("DFEE01"));
}

TEST_F(CastlesTlvParserTest, ParseTagTable) {
    struct Case {
        const char* name;
        std::string hex;
        // No value means that the parse failed; an empty object means that it succeeded and kept
        // nothing.
        std::optional<Value> tags;
    };
    // An item is a tag, a one-byte length and the value, as in 9A 03 240131. A tag outside the
    // tables is read as three bytes and dropped. So 9f0206 in small letters is a tag of length 00,
    // followed by tag 000000 with length 0x12, 18 bytes where one is left. An unknown item that
    // overruns the text ends the parse and keeps the earlier items, while a known one fails it,
    // such as 5A announcing 8 bytes with 4 present. 8A0230 likewise becomes a tag with length
    // 0x30.
    const Case cases[] = {
        {"two items", "9F02060000000012509A03240131", Value{{"9F02", "000000001250"}, {"9A", "240131"}}},
        {"a trailing tag without length fails", "9F02060000000012509A032401319F", std::nullopt},
        {"an empty one-byte item is kept", "5A00", Value{{"5A", ""}}},
        {"an empty two-byte item is not", "5F2400", Value::object()},
        {"an empty three-byte item is not", "DFAE0300", Value::object()},
        {"the cardholder name becomes text",
         "5F200A"
         "434152442F54455354"
         "20",
         Value{{"5F20", "CARD/TEST "}}},
        {"the application label becomes text",
         "50045649534"
         "1",
         Value{{"50", "VISA"}}},
        {"an unknown three-byte tag is skipped", "DFEE0102ABCD9C0100", Value{{"9C", "00"}}},
        {"a proprietary tag", "DFAE020411223344", Value{{"DFAE02", "11223344"}}},
        {"a later item replaces an earlier one", "9C01009C0120", Value{{"9C", "20"}}},
        {"a constructed item is one value",
         "7005"
         "9F02020100",
         Value{{"70", "9F02020100"}}},
        {"lower-case text misreads the rest", "9f0206000000001250", Value::object()},
        {"a length past the end fails", "5A0811223344", std::nullopt},
        {"an unknown item past the end ends the items", "9C0100DFEE01FF00", Value{{"9C", "00"}}},
        {"8A is not in the table: read as an unknown three-byte tag", "9C01008A023030", Value{{"9C", "00"}}},
        {"an odd trailing character fails", "9C01000", std::nullopt},
        {"a trailing tag without its length fails", "9C01009C", std::nullopt},
        {"a trailing length cut in half fails", "9C01009C0", std::nullopt},
        {"nothing", "", Value::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parser.parseTag(c.hex);
        // A mismatch has to stop the test here, because the expected tags are dereferenced next.
        ASSERT_EQ(parsed.has_value(), c.tags.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->toValue(), *c.tags);
        }
    }
}

TEST_F(CastlesTlvParserTest, PosEntryModeEightySwitchesTheFallbackMode) {
    const auto fallback = CorvantaFallBackSingleton::sharedManager();
    // 80 in 9F39 sets the mode and 05 clears it; an answer without 9F39 must not count as a clear.
    ASSERT_TRUE(parser.parseTag("9F390180"));
    EXPECT_TRUE(fallback->fallbackMode());
    ASSERT_TRUE(parser.parseTag("9C0100"));
    EXPECT_TRUE(fallback->fallbackMode()) << "answers without 9F39 leave it";
    ASSERT_TRUE(parser.parseTag("9F390105"));
    EXPECT_FALSE(fallback->fallbackMode());
}

TEST_F(CastlesTlvParserTest, EntryModes) {
    struct Case {
        std::optional<std::string> pos;
        const char* mode;
        const char* withTipAdjust;
    };
    // The tip setting adds ",tipadjust" to a recognised mode. An unlisted, empty or absent code
    // stays plain "unknown" with either setting.
    const Case cases[] = {
        {"01", "swipe", "swipe,tipadjust"},
        {"02", "swipe", "swipe,tipadjust"},
        {"80", "swipe", "swipe,tipadjust"},
        {"90", "swipe", "swipe,tipadjust"},
        {"05", "icc", "icc,tipadjust"},
        {"95", "icc", "icc,tipadjust"},
        {"07", "contactlessicc", "contactlessicc,tipadjust"},
        {"91", "contactless", "contactless,tipadjust"},
        {"33", "unknown", "unknown"},
        {"", "unknown", "unknown"},
        {std::nullopt, "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos.value_or("(absent)"));
        CorvantaMiddlewareSettings::getInstance()->setIsTipAdjustEnable(false);
        EXPECT_EQ(parser.getEntryMode(c.pos), c.mode);
        CorvantaMiddlewareSettings::getInstance()->setIsTipAdjustEnable(true);
        EXPECT_EQ(parser.getEntryMode(c.pos), c.withTipAdjust);
    }
}

TEST_F(CastlesTlvParserTest, UrlEncodingLeavesOnlyUnreservedCharacters) {
    // Letters, digits and the marks - . _ ~ pass through. The other characters become a percent
    // sign and two capital hex digits, so a blank is %20 and not a plus.
    EXPECT_EQ(CorvantaCastleTLVParser::encodeUrlString(R"({"k":"a b","o":"x/y?z"})"),
              "%7B%22k%22%3A%22a%20b%22%2C%22o%22%3A%22x%2Fy%3Fz%22%7D");
    EXPECT_EQ(CorvantaCastleTLVParser::encodeUrlString("Az09-._~!*'();:@&=+$,/?%#[]"),
              "Az09-._~%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
    // A leading # is skipped, and 1E is 16 + 14 = 30.
    EXPECT_EQ(CorvantaCastleTLVParser::intFromHexString("#1E"), 30u);
}

TEST_F(CastlesTlvParserTest, GatewayRequestFieldsByInterface) {
    const std::string ksn = "FFFF9876543210E00001";
    struct Case {
        const char* name;
        Value tags;
        std::int32_t type;
        Value expected;  // fields of the request after the call
        std::int32_t typeAfter;
    };
    // 9F02 counts hundredths, so 000000001250 becomes 12.50 and 000000000005 becomes 0.05; without
    // it the request keeps 99.99. The entry mode follows 9F39 where present and the interface type
    // otherwise, so type 1 with 05 is icc. A swipe with 80 is the exception and gets no entry
    // mode, although getEntryMode maps 80 to swipe. Chip and contactless requests carry the tags
    // as iccdata. An expiry of 261231 is cut to 2612, and dukpt is DFAE04 followed by DFAE05.
    const Case cases[] = {
        {"chip without 9F39",
         {{"9F02", "000000001250"}},
         4,
         {{"command", "cc:sale"},
          {"amount", "12.50"},
          {"entryMode", "icc"},
          {"iccdata", R"({"9F02":"000000001250"})"}},
         4},
        {"contactless type 2",
         {{"9C", "00"}},
         2,
         {{"command", "cc:sale"},
          {"amount", "99.99"},
          {"entryMode", "contactlessicc"},
          {"iccdata", R"({"9C":"00"})"}},
         2},
        {"contactless type 1 with 9F39 05",
         {{"9F39", "05"}},
         1,
         {{"command", "cc:sale"}, {"amount", "99.99"}, {"entryMode", "icc"}, {"iccdata", R"({"9F39":"05"})"}},
         1},
        {"swipe with PIN and card data",
         {{"DFAE02", "ABCD"}, {"DFAE03", ksn}, {"DFAE04", "1122334455667788"}, {"DFAE05", "00AA"}},
         0,
         {{"command", "cc:sale"},
          {"amount", "99.99"},
          {"entryMode", "swipe"},
          {"dukpt",
           "1122334455667788"
           "00AA"},
          {"magstripe",
           "enc://"
           R"({"k":"FFFF9876543210E00001","c":"p","t":"ABCD"})"}},
         0},
        {"a fallback swipe (9F39 80) sets no entry mode",
         {{"9F39", "80"}},
         0,
         {{"command", "cc:sale"}, {"amount", "99.99"}},
         0},
        {"keyed and enciphered",
         {{"DFAE02", "CAFE"}, {"DFAE03", ksn}, {"5F24", "261231"}},
         3,
         {{"command", "cc:sale"},
          {"amount", "99.99"},
          {"entryMode", "manual"},
          {"card", "enc://" + CorvantaUrlEncoding::rawurlencodeIOS7(
                                  R"({"k":"FFFF9876543210E00001","p":"c","t":"CAFE","o":"tlvkeyed"})")},
          {"expir", "2612"}},
         3},
        {"keyed in the clear",
         {{"DFAE02", "CAFE"}, {"DFAE03", std::string(20, '0')}, {"9F39", "01"}},
         3,
         {{"command", "cc:sale"}, {"amount", "99.99"}, {"entryMode", "swipe"}},
         3},
        {"an amount of 0.05",
         {{"9F02", "000000000005"}},
         0,
         {{"command", "cc:sale"}, {"amount", "0.05"}, {"entryMode", "swipe"}},
         0},
        {"an amount of zero",
         {{"9F02", "000000000000"}},
         0,
         {{"command", "cc:sale"}, {"amount", "0.00"}, {"entryMode", "swipe"}},
         0},
    };
    // Each round refills the held request in place; assigning a new object to the pointer would
    // leave the helper on the old one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *request = Value{{"command", "cc:sale"}, {"amount", "99.99"}};
        helper->setStartTransType(c.type);
        const auto result = parser.getStartTransDict(CorvantaCastleTags::fromValue(c.tags), c.type);
        ASSERT_TRUE(result);
        EXPECT_EQ(*request, c.expected);
        // The call must leave the stored start type alone, since parseCreditCardInfo later goes by
        // it when ordering the expiry.
        EXPECT_EQ(helper->startTransType(), c.typeAfter);
    }
}

TEST_F(CastlesTlvParserTest, ThePinBlockJoinsTheTagsAndNoSecretReachesTheLog) {
    CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(true);
    NotificationTexts log(MiddlewareLogNotification);
    const Value tags = {{"5A", "4761739001010010"},     {"57", "4761739001010010D2512201"},
                        {"DFAE02", "A1B2C3D4"},         {"DFAE03", "FFFF9876543210E00001"},
                        {"DFAE04", "1122334455667788"}, {"DFAE05", "99AA"},
                        {"9F02", "000000001250"}};
    const auto result = parser.getStartTransDict(CorvantaCastleTags::fromValue(tags), 0);
    ASSERT_TRUE(result);
    // DFAE04 and DFAE05 are joined under tag 99, and the request gets the same text as dukpt.
    // getCVMResult answers 0, as for online PIN, when it finds a tag 99 and no 9F34.
    EXPECT_EQ(result->find("99"),
              "1122334455667788"
              "99AA");
    EXPECT_EQ((*request)["dukpt"],
              "1122334455667788"
              "99AA");
    // The loop below would also pass on an empty log, so the masked PIN line and the 9F02 tag must
    // first be shown to be there.
    ASSERT_FALSE(log.texts().empty());
    EXPECT_TRUE(log.contains("pin block: ********************"));
    EXPECT_TRUE(log.contains("9F02"));
    for (const auto& line : log.texts()) {
        SCOPED_TRACE(line);
        // Tag 57 begins with the same digits as 5A, so searching for the card number covers both.
        for (const char* secret : {"4761739001010010", "1122334455667788", "99AA", "A1B2C3D4"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(CastlesTlvParserTest, NothingWithoutTagsAndAMissingExpiryIsRemoved) {
    // Without tags there is no result, and the request must stay as it was.
    EXPECT_FALSE(parser.getStartTransDict(std::nullopt, 4));
    EXPECT_EQ(*request, (Value{{"command", "cc:sale"}, {"amount", "99.99"}}));

    (*request)["expir"] = "9912";
    // These keyed tags have no 5F24, so an expiry already in the request is removed and cannot go
    // out with a card it was not read from.
    const auto keyed =
        CorvantaCastleTags::fromValue({{"DFAE02", "CAFE"}, {"DFAE03", "FFFF9876543210E00001"}});
    ASSERT_TRUE(parser.getStartTransDict(keyed, 3));
    EXPECT_FALSE(request->contains("expir"));

    helper->setHoldTransInfoDict(nullptr);
    const auto result =
        parser.getStartTransDict(CorvantaCastleTags::fromValue({{"9F02", "000000000100"}}), 4);
    ASSERT_TRUE(result) << "without a running request the tags still come back";
}

TEST_F(CastlesTlvParserTest, TagDescriptionsFromTheBundle) {
    vplatform::ScopedTestPaths paths;
    EXPECT_TRUE(helper->getTagDescription().empty());
    // An empty resource gives no descriptions, just like a missing one.
    paths.addBundleResource("EMVTagDescription.json", "");
    EXPECT_TRUE(helper->getTagDescription().empty());
    // An entry that is not an object is skipped, and a missing description reads as an empty
    // string, so three entries give two results.
    paths.addBundleResource("EMVTagDescription.json",
                            R"({"tags":[{"tag":"9F02","name":"Amount, Authorised","description":"Numeric"},)"
                            R"({"tag":"5A","name":"PAN"},"not an entry"]})");
    const auto descriptions = helper->getTagDescription();
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions[0].tag, "9F02");
    EXPECT_EQ(descriptions[0].name, "Amount, Authorised");
    EXPECT_EQ(descriptions[0].tagDescription, "Numeric");
    EXPECT_EQ(descriptions[1].tagDescription, "");

    CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(true);
    NotificationTexts log(MiddlewareLogNotification);
    const auto tags = CorvantaCastleTags::fromValue({{"5A", "4761739001010010"}, {"9C", "00"}});
    // Given a description list, the call posts nothing to this log. With null it posts one text,
    // which names 9C but must not hold the card number.
    helper->parseTagWithDescription(tags, &descriptions);
    EXPECT_TRUE(log.texts().empty());
    helper->parseTagWithDescription(tags, nullptr);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0].find("4761739001010010"), std::string::npos);
    EXPECT_NE(log.texts()[0].find("9C"), std::string::npos);
}

}  // namespace
}  // namespace vendamo
