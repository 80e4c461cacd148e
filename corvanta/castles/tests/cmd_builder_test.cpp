/*
 * Checks the bytes the castle helper builds for the reader: fixed commands, single data items, the
 * start command with its prompt, and the finish command made from a gateway answer. Expected
 * payloads are written by hand and wrapped by frame(), which works out length and check byte apart
 * from the helper. The fixture fixes time zone and clock and renews the singletons before each
 * test, because start commands carry the date and follow shared settings. The finish test also
 * joins a middleware object to a recording flow, since finishing can ask for a void release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/tests/castles_test_support.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "platform/runtime/clock.h"

namespace vendamo {
namespace {

using testing::NotificationTexts;
using testing::RecordingFlow;
using vplatform::Bytes;
using vplatform::Value;

using vendamo::testing::concat;

// Copies the characters without a terminator, so a payload that needs a closing zero gets {0x00}
// added by the caller.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame written out by hand: length bytes, payload, exclusive-or of the payload.
Bytes frame(const Bytes& payload) {
    std::uint8_t lrc = 0;
    // The check byte covers the payload alone, not the length bytes: 01 02 03 gives 00, and D0 24
    // gives F4.
    for (const auto b : payload) lrc ^= b;
    // The length counts the check byte as well and goes out high byte first. A payload of 300
    // bytes has length 301, sent as 01 2D.
    const std::size_t length = payload.size() + 1;
    return concat(
        {{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}, payload, {lrc}});
}

// 31 January 2024, 09:05:07, read in UTC.
constexpr std::time_t kFixedTime = 1706691907;

class CastlesCommandBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The text is copied because setenv may invalidate the pointer getenv returned. An unset
        // TZ is kept as nullopt, so that TearDown can unset it again instead of leaving it empty.
        previousTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // From here until TearDown drops the scope, the platform clock stands at kFixedTime, so
        // the date items in a start command can be written out by hand.
        clockScope = std::make_unique<vplatform::ClockScope>(
            std::make_shared<vplatform::VirtualClock>(std::chrono::system_clock::from_time_t(kFixedTime)));
        // The singletons are reset before they are fetched. In the other order helper and settings
        // could point at old instances, and a setting changed by a test would not reach the
        // helper.
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        helper = CorvantaCastleHelperMethod::getInstance();
        settings = CorvantaMiddlewareSettings::getInstance();
    }
    void TearDown() override {
        clockScope.reset();
        // TZ belongs to the whole process, so leaving it at UTC would affect later tests in the
        // same program. The tzset call makes the C library take up the restored value.
        if (previousTz) {
            ::setenv("TZ", previousTz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The date and time items of the fixed clock.
    static Bytes dateAndTime() { return {0x9A, 0x03, 0x24, 0x01, 0x31, 0x9F, 0x21, 0x03, 0x09, 0x05, 0x07}; }
    // The item's length includes the closing zero: "02b.bmp" has 7 characters and gets length 8.
    // It is a single byte, so the name must stay shorter than 255 characters.
    static Bytes image(std::string_view name) {
        return concat({{0xDF, 0xBE, 0x1C, static_cast<std::uint8_t>(name.size() + 1)}, text(name), {0x00}});
    }
    // DFBE26, 27, 2C, 13, 2D with the default settings.
    static Bytes defaultSwitches() {
        // Five items of five bytes each: a three-byte tag, the length 01 and the switch. Only
        // DFBE13 is off by default.
        return {0xDF, 0xBE, 0x26, 0x01, 0x01, 0xDF, 0xBE, 0x27, 0x01, 0x01, 0xDF, 0xBE, 0x2C,
                0x01, 0x01, 0xDF, 0xBE, 0x13, 0x01, 0x00, 0xDF, 0xBE, 0x2D, 0x01, 0x01};
    }

    std::optional<std::string> previousTz;
    std::unique_ptr<vplatform::ClockScope> clockScope;
    std::shared_ptr<CorvantaCastleHelperMethod> helper;
    std::shared_ptr<CorvantaMiddlewareSettings> settings;
};

// Pins whole frames, length and check byte included. For a read of 7573 bytes the count goes out
// as decimal digits packed two to a byte, 75 73; with A2 00 00 in front the payload has 5 bytes,
// so the length is 6, and A2 ^ 75 ^ 73 gives the check byte A4. An odd count of digits leaves the
// last one alone in its byte, so 123 becomes 12 03.
TEST_F(CastlesCommandBuilderTest, FixedCommandFrames) {
    struct Case {
        const char* name;
        Bytes built;
        Bytes expected;
    };
    // The built column is filled while the table is initialised, so each builder has run before
    // the first comparison. A row with a star dereferences an optional, so its builder must return
    // a value.
    const Case cases[] = {
        {"one-byte payload counts its check byte",
         *helper->buildLRCCmd(Bytes{0x65}),
         {0x00, 0x02, 0x65, 0x65}},
        {"a check byte below 16 is one byte",
         *helper->buildLRCCmd(Bytes{0x01, 0x02, 0x03}),
         {0x00, 0x04, 0x01, 0x02, 0x03, 0x00}},
        {"cancel", helper->buildCancelTransCmd(), {0x00, 0x02, 0x65, 0x65}},
        {"reset", helper->resetDevice(), {0x00, 0x02, 0x64, 0x64}},
        {"device information", helper->getDeviceInfoCmd(), {0x00, 0x02, 0xF2, 0xF2}},
        {"read the clock", helper->getDeviceRTC(), frame({0xFB, 0x00, 0x02})},
        {"idle screen", helper->displayIdleCmd(), frame({0xD0, 0x00})},
        {"invalid screen", helper->buildInvalidCmd(), frame({0xD0, 0x24})},
        {"read 7573 bytes", helper->buildReadFileCmd(7573), {0x00, 0x06, 0xA2, 0x00, 0x00, 0x75, 0x73, 0xA4}},
        {"read 1234 bytes", helper->buildReadFileCmd(1234), frame({0xA2, 0x00, 0x00, 0x12, 0x34})},
        {"read 123 bytes: the odd digit alone", helper->buildReadFileCmd(123),
         frame({0xA2, 0x00, 0x00, 0x12, 0x03})},
        {"select to read", helper->buildSelectFileCmd("CAPK.xml", true),
         frame(concat({{0xA1, 0x00}, text("CAPK.xml"), {0x00}}))},
        {"select to write", helper->buildSelectFileCmd("CAPK.xml", false),
         frame(concat({{0xA1, 0x01}, text("CAPK.xml"), {0x00}}))},
        {"select without a name", helper->buildSelectFileCmd(std::nullopt, false), frame({0xA1, 0x01, 0x00})},
        {"write at 0", *helper->buildWriteFileCmd(Bytes{0xAA}, 0), frame({0xA3, 0x00, 0x00, 0xAA})},
        {"write at 12800", *helper->buildWriteFileCmd(Bytes{0xAA}, 12800), frame({0xA3, 0x00, 0x32, 0xAA})},
        {"write at 25600", *helper->buildWriteFileCmd(Bytes{0xAA}, 25600), frame({0xA3, 0x00, 0x64, 0xAA})},
        {"write at 200: one byte", *helper->buildWriteFileCmd(Bytes{0xAA}, 200), frame({0xA3, 0xC8, 0xAA})},
        {"write at 300: the offset itself", *helper->buildWriteFileCmd(Bytes{0xAA}, 300),
         frame({0xA3, 0x01, 0x2C, 0xAA})},
        {"close", helper->buildCloseCommunicationCmd(), frame({0xA4, 0x00})},
        {"verify", helper->buildVerifyBinaryCmd(), frame({0xA5})},
        {"file hash", helper->getFileHashCmd("EMV.xml"), frame(concat({{0x84}, text("EMV.xml"), {0x00}}))},
        {"key serial number", helper->buildGetDukptKsnCmd("1A"), frame({0xF6, 0x1A})},
        {"approval screen", helper->displayImgCmd(CorvantaCastleImage::kApproval),
         frame({0x67, 0x04, 0x30, 0x34, 0x2E, 0x62, 0x6D, 0x70, 0x00, 0x00})},
        {"set the clock", helper->setDeviceRTC(), frame(concat({{0xFA}, text("20240131090507")}))},
        {"one-byte length variant", *helper->buildTempLRC(Bytes{0x65}), {0x02, 0x65, 0x65}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.expected);
    }
    // An empty payload gives no frame at all, rather than one holding only a check byte.
    EXPECT_FALSE(helper->buildLRCCmd(Bytes{}));
    EXPECT_FALSE(helper->buildFinishTransCmd(Bytes{}, 4));
    // With its check byte this payload counts 301, or 0x012D, which does not fit in one byte and
    // so proves that the high length byte is filled in.
    const auto big = helper->buildLRCCmd(Bytes(300, 0x11));
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)[0], 0x01);
    EXPECT_EQ((*big)[1], 0x2D);
}

// Pins single items as tag, length and value, without the frame around them. An amount becomes
// twelve decimal digits in six bytes, so "12.50" is 00 00 00 00 12 50. The transaction type is 00
// for a sale or authorisation, 09 for a sale with cashback, and 20 for a refund or an absent
// command.
TEST_F(CastlesCommandBuilderTest, PayloadItems) {
    struct Case {
        const char* name;
        Bytes built;
        Bytes expected;
    };
    // Some switches do not follow the simple pattern of 01 for on: contactless tag data sends 00
    // when enabled, and the cashback switch falls back to 01 when its text is empty or absent. The
    // image name is passed with an explicit length of 8 so that its closing zero belongs to the
    // string.
    const Case cases[] = {
        {"sale type", helper->getTransTypeByte("cc:sale", std::nullopt), {0x9C, 0x01, 0x00}},
        {"upper-case sale type", helper->getTransTypeByte("CC:SALE", std::nullopt), {0x9C, 0x01, 0x00}},
        {"authorisation type", helper->getTransTypeByte("cc:authonly", ""), {0x9C, 0x01, 0x00}},
        {"refund type", helper->getTransTypeByte("cc:credit", std::nullopt), {0x9C, 0x01, 0x20}},
        {"no command", helper->getTransTypeByte(std::nullopt, std::nullopt), {0x9C, 0x01, 0x20}},
        {"cashback type", helper->getTransTypeByte("cc:sale", "5.00"), {0x9C, 0x01, 0x09}},
        {"amount", helper->getTransAmnt("12.50"), {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x12, 0x50}},
        {"cashback", helper->getCashBackAmnt("5.25"), {0x9F, 0x03, 0x06, 0x00, 0x00, 0x00, 0x00, 0x05, 0x25}},
        {"date", helper->getCurrentTranDate("240131"), {0x9A, 0x03, 0x24, 0x01, 0x31}},
        {"time", helper->getCurrentTranTime("090507"), {0x9F, 0x21, 0x03, 0x09, 0x05, 0x07}},
        {"currency", helper->getCurrencyCode("0840"), {0x5F, 0x2A, 0x02, 0x08, 0x40}},
        {"terminal id",
         helper->getAppTerminalId("3132333435363738"),
         {0x9F, 0x1C, 0x08, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}},
        {"image item",
         helper->buildDFBE1C(std::string("02a.bmp\0", 8)),
         {0xDF, 0xBE, 0x1C, 0x08, 0x30, 0x32, 0x61, 0x2E, 0x62, 0x6D, 0x70, 0x00}},
        {"EMV on", helper->isEnableEMVOption(true), {0xDF, 0xBE, 0x26, 0x01, 0x01}},
        {"contactless off", helper->emvContactlessMode(false), {0xDF, 0xBE, 0x27, 0x01, 0x00}},
        {"debit on", helper->buildDFBE2C(true), {0xDF, 0xBE, 0x2C, 0x01, 0x01}},
        {"keyed off", helper->buildDFBE13(false), {0xDF, 0xBE, 0x13, 0x01, 0x00}},
        {"cashback switch given", helper->buildDFBE2D("00"), {0xDF, 0xBE, 0x2D, 0x01, 0x00}},
        {"cashback switch empty", helper->buildDFBE2D(""), {0xDF, 0xBE, 0x2D, 0x01, 0x01}},
        {"cashback switch absent", helper->buildDFBE2D(std::nullopt), {0xDF, 0xBE, 0x2D, 0x01, 0x01}},
        {"quick chip", helper->buildQuickChipCmd(), {0xDF, 0xBE, 0x16, 0x01, 0x03}},
        {"contactless tag data on is 00", helper->isEnableCTLTagData(true), {0xDF, 0xBE, 0x38, 0x01, 0x00}},
        {"contactless tag data off is 01", helper->isEnableCTLTagData(false), {0xDF, 0xBE, 0x38, 0x01, 0x01}},
        {"DFBE23", helper->buildDFBE23(), {0xDF, 0xBE, 0x23, 0x01, 0x01}},
        {"tip off", helper->buildTipCmdD(), {0xDF, 0xBE, 0x2B, 0x01, 0x00}},
        {"DF28", helper->buildDF28("05"), {0xDF, 0x28, 0x01, 0x05}},
        {"DF29", helper->buildDF29("07"), {0xDF, 0x29, 0x01, 0x07}},
        {"type tag alone", helper->buildTransactinType(), {0x9C, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.expected);
    }
    // The tip item takes no argument and follows the settings. The setting is changed only after
    // the table, whose tip row expects the default, off.
    settings->setIsTipEnable(true);
    EXPECT_EQ(helper->buildTipCmdD(), (Bytes{0xDF, 0xBE, 0x2B, 0x01, 0x01}));
}

TEST_F(CastlesCommandBuilderTest, StartCommandOfASaleIsTheExactFrame) {
    // Must exist before the command is built, because the prompt is posted during the build and
    // the collector sees only what is posted while it is alive.
    NotificationTexts flow(MiddlewareFlowNotification);
    const Value request = {{"command", "cc:sale"}, {"amount", "12.50"}};
    const auto built = helper->buildStartTransCmd(&request, false);
    ASSERT_TRUE(built);
    // The order of the items is part of the check: command byte 6A, type, amount, date and time,
    // image, switches. The parts have 4, 9, 11, 12 and 25 bytes, 61 in all, so the frame's length
    // bytes are 00 3E, which is 62 with the check byte.
    const Bytes payload = concat({{0x6A, 0x9C, 0x01, 0x00},
                                  {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x12, 0x50},
                                  dateAndTime(),
                                  image("02b.bmp"),
                                  defaultSwitches()});
    EXPECT_EQ(*built, frame(payload));
    EXPECT_EQ(flow.texts(), std::vector<std::string>{"Swipe, Dip Or Tap"});
}

TEST_F(CastlesCommandBuilderTest, StartCommandRows) {
    const Bytes type00{0x9C, 0x01, 0x00};
    const Bytes type09{0x9C, 0x01, 0x09};
    const Bytes type20{0x9C, 0x01, 0x20};
    // Adds tag 9F02 and the fixed length 6, so each caller has to give exactly six bytes of packed
    // digits.
    const auto amount = [](std::initializer_list<std::uint8_t> bcd) {
        return concat({{0x9F, 0x02, 0x06}, Bytes(bcd)});
    };
    struct Case {
        const char* name;
        Value request;
        // When true, the contactless switch DFBE27 goes out as 00 and the image becomes 02-ms.bmp,
        // though the setting itself is still on.
        bool changeInterface;
        // nullopt means that the builder must refuse the request and return no frame.
        std::optional<Bytes> payload;
    };
    // "$1,234.5" loses its sign and comma and is filled up to 1234.50, sent as 00 00 00 12 34 50.
    // With cashback the amount item holds the sum, 10 + 5.25 = 15.25, and item 9F03 repeats the
    // cashback share. An amount of 12345678901.00 needs 13 digits where the item holds 12, so it
    // is refused rather than cut short.
    const Case cases[] = {
        {"signs and separators are dropped",
         {{"command", "cc:sale"}, {"amount", "$1,234.5"}},
         false,
         concat({{0x6A},
                 type00,
                 amount({0x00, 0x00, 0x00, 0x12, 0x34, 0x50}),
                 dateAndTime(),
                 image("02b.bmp"),
                 defaultSwitches()})},
        {"cashback is added to the amount",
         {{"command", "cc:sale"}, {"amount", "10"}, {"cashback", "5.25"}},
         false,
         concat({{0x6A},
                 type09,
                 amount({0x00, 0x00, 0x00, 0x00, 0x15, 0x25}),
                 {0x9F, 0x03, 0x06, 0x00, 0x00, 0x00, 0x00, 0x05, 0x25},
                 dateAndTime(),
                 image("02b.bmp"),
                 defaultSwitches()})},
        {"an empty cashback is none",
         {{"command", "cc:sale"}, {"amount", "10"}, {"cashback", ""}},
         false,
         concat({{0x6A},
                 type00,
                 amount({0x00, 0x00, 0x00, 0x00, 0x10, 0x00}),
                 dateAndTime(),
                 image("02b.bmp"),
                 defaultSwitches()})},
        {"a refund",
         {{"command", "cc:credit"}, {"amount", "7.00"}},
         false,
         concat({{0x6A},
                 type20,
                 amount({0x00, 0x00, 0x00, 0x00, 0x07, 0x00}),
                 dateAndTime(),
                 image("02c.bmp"),
                 defaultSwitches()})},
        {"an authorisation in upper case",
         {{"command", "CC:AUTHONLY"}, {"amount", "1"}},
         false,
         concat({{0x6A},
                 type00,
                 amount({0x00, 0x00, 0x00, 0x00, 0x01, 0x00}),
                 dateAndTime(),
                 image("02a.bmp"),
                 defaultSwitches()})},
        {"an amount of 0.05",
         {{"command", "cc:sale"}, {"amount", "0.05"}},
         false,
         concat({{0x6A},
                 type00,
                 amount({0x00, 0x00, 0x00, 0x00, 0x00, 0x05}),
                 dateAndTime(),
                 image("02b.bmp"),
                 defaultSwitches()})},
        {"another interface: no contactless",
         {{"command", "cc:sale"}, {"amount", "2.00"}},
         true,
         concat({{0x6A},
                 type00,
                 amount({0x00, 0x00, 0x00, 0x00, 0x02, 0x00}),
                 dateAndTime(),
                 image("02-ms.bmp"),
                 {0xDF, 0xBE, 0x26, 0x01, 0x01, 0xDF, 0xBE, 0x27, 0x01, 0x00, 0xDF, 0xBE, 0x2C,
                  0x01, 0x01, 0xDF, 0xBE, 0x13, 0x01, 0x00, 0xDF, 0xBE, 0x2D, 0x01, 0x01}})},
        {"an empty amount gives no frame", {{"command", "cc:sale"}, {"amount", ""}}, false, std::nullopt},
        {"no amount gives no frame", {{"command", "cc:sale"}}, false, std::nullopt},
        {"a negative amount gives no frame",
         {{"command", "cc:sale"}, {"amount", "-5.00"}},
         false,
         std::nullopt},
        {"an amount past twelve digits gives no frame",
         {{"command", "cc:sale"}, {"amount", "12345678901.00"}},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = helper->buildStartTransCmd(&c.request, c.changeInterface);
        // Has to be an ASSERT: if a frame were missing, the comparison below would dereference an
        // empty optional.
        ASSERT_EQ(built.has_value(), c.payload.has_value());
        if (c.payload) {
            EXPECT_EQ(*built, frame(*c.payload));
        }
    }
    // A null request is refused in the same way as a missing amount.
    EXPECT_FALSE(helper->buildStartTransCmd(nullptr, false));
}

TEST_F(CastlesCommandBuilderTest, PromptImageAndTextFollowTheSettings) {
    struct Case {
        const char* name;
        bool emv;
        bool contactless;
        bool msr;
        bool quickChip;
        const char* image;
        const char* prompt;
    };
    // A pair of enabled interfaces selects an image of its own. With all three on, or none, the
    // command decides, and a sale gets 02b.bmp; the prompt still differs between those two cases.
    const Case cases[] = {
        {"all three", true, true, true, false, "02b.bmp", "Swipe, Dip Or Tap"},
        {"contactless and stripe", false, true, true, false, "02-cm.bmp", "Swipe or Tap"},
        {"stripe and chip", true, false, true, false, "02-ms.bmp", "Swipe or Insert"},
        {"contactless and chip", true, true, false, false, "02-cs.bmp", "Swipe, Dip Or Tap"},
        {"nothing on: by command", false, false, false, false, "02b.bmp", "Please Swipe"},
        {"quick chip adds its item", true, true, true, true, "02b.bmp", "Swipe, Dip Or Tap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets all four switches, because the settings object is shared and would
        // otherwise carry values over from the row before.
        settings->setIsEMVEnable(c.emv);
        settings->setIsContactlessEnable(c.contactless);
        settings->setIsMSREnable(c.msr);
        settings->setIsQuickChipSupported(c.quickChip);
        // Created anew for each row, so it holds only the prompt of this build.
        NotificationTexts flow(MiddlewareFlowNotification);
        const Value request = {{"command", "cc:sale"}, {"amount", "1.00"}};
        const auto built = helper->buildStartTransCmd(&request, false);
        ASSERT_TRUE(built);
        const Bytes expectedImage = image(c.image);
        // The image item sits in the middle of the frame, so it is searched for instead of being
        // compared at a fixed place.
        EXPECT_NE(std::search(built->begin(), built->end(), expectedImage.begin(), expectedImage.end()),
                  built->end());
        EXPECT_EQ(flow.texts(), std::vector<std::string>{c.prompt});
        const Bytes quickChip{0xDF, 0xBE, 0x16, 0x01, 0x03};
        // Compares from the back: rbegin() + 1 steps over the check byte, so the quick chip item
        // must be the last one in the payload. Without quick chip the payload ends in the cashback
        // switch, whose value 01 already differs from 03.
        EXPECT_EQ(std::equal(quickChip.rbegin(), quickChip.rend(), built->rbegin() + 1), c.quickChip);
    }

    struct ImageCase {
        const char* command;
        bool msr, contactless, emv;
        const char* image;
    };
    // A single enabled interface has its own image whatever the command. With all or none enabled
    // the command chooses: 02a for authorisation, 02c for refund, 02b for a sale or an absent
    // command.
    const ImageCase images[] = {
        {"cc:authonly", true, true, true, "02a.bmp"},  {"cc:credit", true, true, true, "02c.bmp"},
        {nullptr, true, true, true, "02b.bmp"},        {"cc:sale", false, true, false, "02-c.bmp"},
        {"cc:sale", true, false, false, "02-m.bmp"},   {"cc:sale", false, false, true, "02-s.bmp"},
        {"cc:credit", false, false, false, "02c.bmp"},
    };
    for (const auto& c : images) {
        SCOPED_TRACE(c.image);
        // A string_view must not be built from a null pointer, so a null command is turned into
        // nullopt first.
        const auto command = c.command ? std::optional<std::string_view>(c.command) : std::nullopt;
        EXPECT_EQ(helper->buildStartTranImgData(command, c.msr, c.contactless, c.emv), image(c.image));
    }
}

TEST_F(CastlesCommandBuilderTest, StartCommandLogsItsAmountsAndSwitches) {
    settings->setEnableDebugLog(true);
    NotificationTexts log(MiddlewareLogNotification);
    const Value request = {{"command", "cc:sale"}, {"amount", "$10"}, {"cashback", "2"}};
    ASSERT_TRUE(helper->buildStartTransCmd(&request, false));
    // The amounts are logged as the request wrote them, "$10" and "2", not as the sum that goes
    // into the frame. The order of the lines is checked as well.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Total Charge Amount: $10\n", "Total Cashback Amount: 2\n",
                                        "\n EMV is enable\n", "Contactless is enable\n",
                                        "Quick Chip is disable\n", "Cashback is enable\n"}));
}

// Builds a gateway answer; fields that are not given stay absent, which is not the same as an
// empty text.
std::shared_ptr<CorvantaTransactionResponse> response(std::optional<std::string> status,
                                                      std::optional<std::string> error = std::nullopt,
                                                      std::optional<std::string> iccData = std::nullopt) {
    auto r = std::make_shared<CorvantaTransactionResponse>();
    r->Status = std::move(status);
    r->Error = std::move(error);
    r->iccData = std::move(iccData);
    return r;
}

TEST_F(CastlesCommandBuilderTest, FinishCommandFromTheGatewayAnswer) {
    // The void release the finish may ask for goes through the reader session to the flow.
    auto device = std::make_shared<CorvantaMiddleware_Castle>();
    auto flow = std::make_shared<RecordingFlow>();
    // Both links are needed before the first row runs: the helper reports to the middleware
    // object, which passes the release on to this flow.
    device->setFlow(flow);
    helper->setDelegate(device);

    // Puts the type byte in front of the items, inside the part that the check byte covers.
    const auto finish = [](std::uint8_t type, Bytes tlv) { return frame(concat({{type}, tlv})); };
    // The code is sent as two text characters, so 55 goes out as the bytes 35 35.
    const Bytes code55{0x8A, 0x02, '5', '5'};
    struct Case {
        const char* name;
        std::shared_ptr<CorvantaTransactionResponse> answer;
        // Selects the type byte in front of the items: 4 gives 6B, 1 and 2 give 70, 0 and 3 give
        // 6C. The value 9 is not known, and the frame then starts directly with the items.
        std::int32_t interfaceType;
        std::optional<Bytes> expected;
        bool voidRelease;
    };
    // Issuer items go out in a fixed order, 91, 8A, 71, 72, whatever order the JSON has, each with
    // a length taken from its hex text: "9F1801AA" has length 4. Chip data that cannot be read, or
    // that lacks 8A, finishes with code 55. If the answer was approved and only 8A is missing, a
    // void release is asked for too; a declined answer asks for none. The row of 100000 opening
    // brackets makes sure that deep nesting is turned down instead of exhausting the stack.
    const Case cases[] = {
        {"no answer", nullptr, 4, finish(0x6B, code55), false},
        {"reversed", response("Approved", "Transaction Reversed"), 4, finish(0x6B, code55), true},
        {"no connection to gateway", response(std::nullopt, "Unable to connect To Gateway."), 1,
         finish(0x70, {0x8A, 0x02, 'Z', '3'}), false},
        {"approved, no chip data", response("Approved"), 0, finish(0x6C, {0x8A, 0x02, '0', '0'}), false},
        {"declined, no chip data", response("Declined"), 3, finish(0x6C, {0x8A, 0x02, '0', '5'}), false},
        {"no status", response(""), 4, finish(0x6B, {0x8A, 0x02, '0', '5'}), false},
        {"issuer data", response("Approved", std::nullopt, R"({"91":"0A0B0C0D0E0F1A1B","8A":"3030"})"), 4,
         finish(0x6B, {0x91, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x1A, 0x1B, 0x8A, 0x02, 0x30, 0x30}),
         false},
        {"issuer data with scripts",
         response("Approved", std::nullopt, R"({"8A":"3030","72":"9F1801AA","71":"01"})"), 2,
         finish(0x70, {0x8A, 0x02, 0x30, 0x30, 0x71, 0x01, 0x01, 0x72, 0x04, 0x9F, 0x18, 0x01, 0xAA}), false},
        {"approved chip data without 8A", response("Approved", std::nullopt, R"({"91":"0A0B"})"), 4,
         finish(0x6B, code55), true},
        {"declined chip data without 8A", response("Declined", std::nullopt, R"({"91":"0A0B"})"), 4,
         finish(0x6B, code55), false},
        {"chip data that is not JSON", response("Approved", std::nullopt, "not json"), 4,
         finish(0x6B, code55), false},
        {"chip data nested past the bound", response("Approved", std::nullopt, std::string(100000, '[')), 4,
         finish(0x6B, code55), false},
        {"an unknown interface has no type byte", response("Approved"), 9, frame({0x8A, 0x02, '0', '0'}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is shared by the rows, so a release left over from one row would be counted
        // in the next.
        flow->calls.clear();
        EXPECT_EQ(helper->finishTransaction(c.answer, c.interfaceType), c.expected);
        // Compares the whole list, so a second release or any other flow step fails the row. The
        // inner "(null)" shows that the release carries no reference number.
        EXPECT_EQ(flow->calls, c.voidRelease ? std::vector<std::string>{"sendVoidRelease((null))"}
                                             : std::vector<std::string>{});
    }
}

TEST_F(CastlesCommandBuilderTest, ResponseCodeFromAResultText) {
    struct Case {
        std::optional<std::string> text;
        const char* code;
    };
    // Letter case does not matter, and a text that is absent, empty or unknown gives 05, so doubt
    // never turns into an approval. If a text holds both words, the decline wins: "approved but
    // declined" gives 05.
    const Case cases[] = {
        {std::nullopt, "05"},     {"", "05"},
        {"Declined", "05"},       {"APPROVED", "00"},
        {"Call issuer", "01"},    {"voice", "01"},
        {"Timeout", "91"},        {"offline", "Z3"},
        {"something else", "05"}, {"approved but declined", "05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        const auto built = helper->buildTag8AData(c.text, 4);
        ASSERT_TRUE(built);
        // Interface 4 puts 6B in front. For code 00 the payload is 6B 8A 02 30 30, so the frame
        // has length 00 06 and check byte E3.
        EXPECT_EQ(*built, frame(concat({{0x6B, 0x8A, 0x02}, text(c.code)})));
    }
}

}  // namespace
}  // namespace vendamo
