/*
 * Checks the bytes of the commands, the reading of answers and the multi-step flows of
 * OrvikManager against a simulated device. The builder tests need no connection: they build a
 * frame and compare it with hex written by hand. The session tests open a link, prepare the
 * device's files or answers, start commands on the manager and pump until the completions have
 * run, then look at both the results and the commands the device received. Answers must be
 * prepared before the pumping, and counts are taken again after settling so that late traffic is
 * caught.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "lumeko/mpi_binary_util.h"
#include "lumeko/mpi_command_creator.h"
#include "lumeko/mpi_command_executor.h"
#include "lumeko/mpi_util.h"
#include "lumeko/tests/hex_text.h"
#include "lumeko/tests/orvik_test_support.h"

namespace draviton {
namespace {

using testing::bytesOf;
using testing::hex;

using Exec = MPICommandExecutor;
using sim::OrvikDevice;
using testing::OrvikSessionTest;

// The frame around a header and body as the host writes it with node address 1.
Bytes framed(const std::string& payload) {
    // The spaces in the payload text are for reading and are dropped by hex.
    const Bytes p = hex(payload);
    // The third byte is the payload length in a single byte, so a payload may have at most 255
    // bytes. The checksum added below covers these three bytes as well.
    Bytes frame{0x01, 0x00, static_cast<std::uint8_t>(p.size())};
    frame.insert(frame.end(), p.begin(), p.end());
    return MPICommandCreator::addLRC(frame);
}

// Builds a time point from local wall-clock values, because the commands carry local date and time
// without a zone. The result has whole seconds, so it compares equal after a round trip through
// the device.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                int second) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from zero, so June 2024 becomes 124 and 5.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date. A fixed
    // 0 could move a summer time by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The manager is one shared instance, so it is reset before each test to keep state from an
// earlier one out of the next.
class MPICommandBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override { OrvikManager::sharedInstance()->resetForTesting(); }
};

// Compares whole frames, so a wrong header byte, length, tag order or checksum shows up. Each
// payload is written as four header bytes, then where present a data length with the data, then
// for reads the count asked for.
TEST_F(MPICommandBuilderTest, FrameGoldens) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* payload;
    };
    // Read offset 0x12345 needs three bytes: 0x01 goes into the third header byte with the top bit
    // set, giving 81, then 23 follows and 45 is sent as data. The display's third header byte is
    // 00 for four rows and 01 otherwise. Reset type 2 drops the size and label that type 3 sends.
    // Keyboard status 0x101 keeps its low byte 01. The pound sign literal is split before the 5
    // because a hex escape would otherwise take that digit in as well.
    const Case cases[] = {
        {"get configuration", Exec::getConfigurationCommand(), "D0010000"},
        {"card status, mag and chip",
         Exec::cardStatusCommandEnableAtrEnableTrack1EnableTrack2EnableTrack3(true, false, true, true, false),
         "D0600D00"},
        {"card status, all flags",
         Exec::cardStatusCommandEnableAtrEnableTrack1EnableTrack2EnableTrack3(true, true, true, true, true),
         "D0601F00"},
        {"display text", Exec::displayTextCommandIsFourRowIsBacklightOnIsUTF8Encoding("Hi", true, true, true),
         "D2010081 02 4869"},
        {"display text, two rows ASCII",
         Exec::displayTextCommandIsFourRowIsBacklightOnIsUTF8Encoding("Hi", false, false, false),
         "D2010100 02 4869"},
        {"display text not ASCII sends no data",
         Exec::displayTextCommandIsFourRowIsBacklightOnIsUTF8Encoding("caf\xC3\xA9", true, false, false),
         "D2010000"},
        {"select file", Exec::selectFileCommandFileName(0, "a.b"), "00A40000 03 612E62"},
        {"read binary, short offset", Exec::readBinaryCommandOffsetSize(600, 0x0102, 256), "00B00102 FC"},
        {"read binary, long offset", Exec::readBinaryCommandOffsetSize(0x20000, 0x12345, 16),
         "00B08123 01 45 10"},
        {"stream binary", Exec::streamBinaryCommandBinaryOffsetSizeTimeout(false, {}, 0, 700, 100),
         "00D70000 15 E013 DFA30103000000 DFA302030002BC DFA3030164"},
        {"reset with storage", Exec::resetDeviceCommandSizeOfMsdVolumeLabel(3, 8, "VOL"),
         "D0000308 03 564F4C"},
        {"reset with storage, other type", Exec::resetDeviceCommandSizeOfMsdVolumeLabel(2, 8, "VOL"),
         "D0000200"},
        {"keyboard", Exec::keyboardStatusCommandBacklightSetting(0x101, 2), "D0610102"},
        {"delete log", Exec::deleteLogCommand(), "D0E10100"},
        {"spool image", Exec::spoolImageCommand("image.png"), "D2A30001 09 696D6167652E706E67"},
        {"print spool", Exec::spoolPrintCommand(), "D2A30200"},
        {"ESC/POS in Latin-1",
         Exec::printESCPOSCommand("\xC2\xA3"
                                  "5"),
         "D2A40000 02 A335"},
        {"ESC/POS beyond Latin-1 sends no data", Exec::printESCPOSCommand("\xE2\x82\xAC"), "D2A40000"},
        {"display image", Exec::displayImageCommandFilePath(true, "logo"), "D2D20001 04 6C6F676F"},
        {"secure PAN",
         Exec::getSecurePanCommandSettings(true, MPITLVObject::initWIthTagByteValue(0xDFA207, 2)),
         "D25A0001 05 DFA2070102"},
        {"P2PE encrypted data", Exec::p2peGetEncryptedDataCommand(), "EEE30000 02 5A57"},
        {"online PIN header", Exec::onlinePinCommand(nullptr), "DED60100"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.frame, framed(c.payload));
    }
    // The expected frames above get their checksum from addLRC, so this one is written out in full
    // to check the framing on its own. The last byte is the XOR of the others: 01 ^ 00 ^ 04 ^ D0 ^
    // 01 ^ 00 ^ 00 = D4.
    EXPECT_EQ(Exec::getConfigurationCommand(), hex("010004D0010000D4"));
}

TEST_F(MPICommandBuilderTest, ReadBinaryAsksForWhatRemainsAtMost252) {
    struct Case {
        std::int64_t fileSize, offset, size;
        std::uint8_t le;
    };
    // The count is the smallest of what was asked, what is left in the file and 252. At offset 500
    // of 600 bytes, 100 are left although 256 were asked. At offset 0 the limit of 252 applies,
    // and a file of 10 bytes gives 10.
    const Case cases[] = {{600, 500, 256, 100}, {600, 0, 256, 252}, {600, 504, 96, 96}, {10, 0, 256, 10}};
    for (const auto& c : cases) {
        const Bytes frame = Exec::readBinaryCommandOffsetSize(c.fileSize, c.offset, c.size);
        // The checksum is the last byte, so the count sits just before it.
        EXPECT_EQ(frame[frame.size() - 2], c.le) << c.offset;
    }
}

// Arguments the command cannot carry give no frame at all, never one with a field cut short.
TEST_F(MPICommandBuilderTest, ArgumentsBeyondTheirFieldsGiveNoFrame) {
    struct Case {
        const char* name;
        // Kept as a function so that the frame is built inside the no-throw check below and not
        // while the table is set up.
        std::function<Bytes()> build;
        bool built;
    };
    // The rows stand on both sides of each limit. Read offsets end at 0x7FFFFF because the top bit
    // marks the long form. Stream offsets and sizes have three bytes. A text of 250 bytes plus
    // four header bytes and one length byte makes 255, the most the frame length can hold, and 251
    // is one too many.
    const Case cases[] = {
        {"largest read offset", [] { return Exec::readBinaryCommandOffsetSize(0x1000000, 0x7FFFFF, 1); },
         true},
        {"read offset past 0x7FFFFF",
         [] { return Exec::readBinaryCommandOffsetSize(0x1000000, 0x800000, 16); }, false},
        {"negative read offset", [] { return Exec::readBinaryCommandOffsetSize(600, -1, 16); }, false},
        {"largest stream size",
         [] { return Exec::streamBinaryCommandBinaryOffsetSizeTimeout(false, {}, 0, 0xFFFFFF, 1); }, true},
        {"stream size past three bytes",
         [] { return Exec::streamBinaryCommandBinaryOffsetSizeTimeout(false, {}, 0, 0x1000000, 1); }, false},
        {"stream offset past three bytes",
         [] { return Exec::streamBinaryCommandBinaryOffsetSizeTimeout(false, {}, 0x1000000, 1, 1); }, false},
        {"negative stream offset",
         [] { return Exec::streamBinaryCommandBinaryOffsetSizeTimeout(false, {}, -1, 1, 1); }, false},
        {"longest spool text", [] { return Exec::spoolTextCommand(std::string(250, 'x')); }, true},
        {"spool text past one frame", [] { return Exec::spoolTextCommand(std::string(251, 'x')); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame;
        EXPECT_NO_THROW(frame = c.build());
        // An empty frame is how a builder refuses, so emptiness is compared rather than the bytes.
        EXPECT_EQ(!frame.empty(), c.built);
    }
}

TEST_F(MPICommandBuilderTest, TransactionTemplatesPackAmountCurrencyDateAndTime) {
    // A fixed time makes the date and time fields predictable: 240615 and 214530.
    const auto when = localTime(2024, 6, 15, 21, 45, 30);
    const auto sale = Exec::transactionTemplate(0, 1234, 826, true, when);
    // The outer length 21 is 33 bytes: 3 for the type, 9 for the amount, 5 for the currency, 5 for
    // the date, 6 for the time and 5 for DFA204. A missing or extra field would change it.
    EXPECT_EQ(MPITLVParser::encodeWithTLVObject(sale),
              hex("E021 9C0100 9F0206000000001234 5F2A020826 9A03240615 9F2103214530 DFA2040101"));
    // The largest amount fills all six bytes with digits. Passing false as the fourth argument
    // leaves DFA204 out altogether instead of sending it as zero.
    const auto contactless = Exec::transactionTemplate(0x20, 999999999999ULL, 978, false, when);
    EXPECT_EQ(bytesOf(MPIUtil::tlvObjectFromTLVObjectTag(contactless, 0x9F02)->rawData()),
              hex("999999999999"));
    EXPECT_FALSE(MPIUtil::tlvObjectFromTLVObjectTag(contactless, 0xDFA204));
    // Amounts have room for 12 digits and currency codes for 4. One more gives no value, never a
    // number with its leading digit lost.
    EXPECT_EQ(Exec::packedAmount(999999999999ULL), hex("999999999999"));
    EXPECT_FALSE(Exec::packedAmount(1000000000000ULL));
    EXPECT_EQ(Exec::packedCurrencyCode(9999), hex("9999"));
    EXPECT_FALSE(Exec::packedCurrencyCode(10000));
    // One value that cannot be packed means no template at all, whichever of the two it is.
    EXPECT_FALSE(Exec::transactionTemplate(0, 1000000000000ULL, 826, true, when));
    EXPECT_FALSE(Exec::transactionTemplate(0, 1, 10000, false, when));
    // The clock command uses the same date and time fields: 5 + 6 bytes give the inner length 0B,
    // and the two bytes before them make 0D.
    EXPECT_EQ(Exec::systemClockCommand(when), framed("D0100000 0D E00B 9A03240615 9F2103214530"));
}

// Text sent as UTF-8 must be UTF-8: surrogates, overlong forms and code points past U+10FFFF are not,
// and such text goes out as no data at all.
TEST_F(MPICommandBuilderTest, TextThatIsNotUtf8IsNotSent) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Valid rows sit at the ends of each length's range, and the invalid ones just outside it. C1
    // BF would decode to U+007F, which fits one byte, and F4 90 80 80 would decode to U+110000,
    // one past the last code point.
    const Case cases[] = {
        {"ASCII", "abc", true},
        {"smallest two-byte U+0080", "\xC2\x80", true},
        {"U+00E9", "\xC3\xA9", true},
        {"smallest three-byte U+0800", "\xE0\xA0\x80", true},
        {"last before the surrogates U+D7FF", "\xED\x9F\xBF", true},
        {"first after the surrogates U+E000", "\xEE\x80\x80", true},
        {"smallest four-byte U+10000", "\xF0\x90\x80\x80", true},
        {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"first surrogate U+D800", "\xED\xA0\x80", false},
        {"last surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"surrogate pair written as two", "\xED\xA0\xBD\xED\xB8\x80", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong U+007F in two bytes", "\xC1\xBF", false},
        {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", false},
        {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", false},
        {"first past the end U+110000", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"lone continuation byte", "\x80", false},
        {"sequence cut short", "\xE2\x82", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The brackets put a valid character after the sequence, so E2 82 must be rejected because
        // the next byte is not a continuation, not just because the text ended.
        const std::string text = "<" + c.text + ">";
        EXPECT_EQ(MPIBinaryUtil::stringWithBytes(Bytes(text.begin(), text.end())).has_value(), c.valid);
        // The same text is also sent through a command, so the decoder and the builder must agree
        // on what is valid.
        const Bytes frame = Exec::spoolTextCommand(text);
        // The shortest frame has three leading bytes, four header bytes and a checksum. Stopping
        // here keeps the index below within the frame.
        ASSERT_GE(frame.size(), 8u);
        // With text, the length counts four header bytes, the data length byte and the text, so
        // "<abc>" gives 10. Without data it is just the header's 4.
        EXPECT_EQ(frame[2], c.valid ? 5 + text.size() : 4u) << "LEN of a frame with the text or with no data";
    }
}

TEST_F(MPICommandBuilderTest, CodesOfFailedAnswersNeverReadAsSuccess) {
    struct Case {
        const char* payload;  // body and status words
        unsigned long code;
    };
    // Status 9000 means success and gives 0 even with 05 in the body. A failed answer gives its
    // body's code, but a missing body or a body of 00 becomes kMPICodeFailedWithoutCode, so that a
    // failure cannot be taken for 0.
    const Case cases[] = {
        {"9000", 0},
        {"05 9000", 0},
        {"05 6F00", 5},
        {"6F00", kMPICodeFailedWithoutCode},
        {"00 6F00", kMPICodeFailedWithoutCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes payload = hex(c.payload);
        // The simulator wraps the payload as a device would, so the real parser is used on the way
        // in.
        const auto response = MPIResponseData::parseResponse(OrvikDevice::frame(1, 0, payload));
        EXPECT_EQ(Exec::codeOfResponse(*response), c.code);
    }
}

using MPICommandTest = OrvikSessionTest;

TEST_F(MPICommandTest, TypedResultsFromTheDevice) {
    open();
    std::optional<SoftwareInfo> info;
    std::optional<vplatform::Value> capabilities, bluetooth;
    std::optional<std::vector<std::string>> peripherals;
    std::optional<std::chrono::system_clock::time_point> clock;
    int done = 0;
    // All five commands are started before any pumping, so they are pending together and each
    // answer must find its own completion.
    manager->getSoftwareInfoWithCompletion([&](auto v) { info = v, ++done; });
    manager->getDeviceCapabilitiesWithCompletion([&](auto v) { capabilities = v, ++done; });
    manager->getBluetoothInfo([&](auto v) { bluetooth = v, ++done; });
    manager->peripheralStatusCommand([&](auto v) { peripherals = v, ++done; });
    manager->getSystemClockWithCompletion([&](auto v) { clock = v, ++done; });
    // A failure stops the test here, before the optionals below are read.
    ASSERT_TRUE(pumpUntil([&] { return done == 5; }));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description(),
              "SoftwareInfo [serialNo=ORV-0001, OSVersion=9.4.2, OSType=OS, MPIVersion=2.1.0, MPIType=MPI]");
    EXPECT_FALSE(info->raw);
    const vplatform::Value devices{{"printer", "1.1"}, {"barcode", "3.0"}};
    EXPECT_EQ(capabilities, devices);
    EXPECT_EQ(bluetooth, devices);
    EXPECT_EQ(peripherals, (std::vector<std::string>{"printer", "barcode"}));
    // The simulated device's clock starts at this fixed local time.
    EXPECT_EQ(clock, localTime(2024, 6, 15, 21, 45, 30));
}

TEST_F(MPICommandTest, FailedAnswersGiveNoResult) {
    open();
    // An answer is prepared for the first two header bytes, so it applies whatever the other two
    // are. Each has no body and the failing status 6F00.
    for (std::uint16_t claIns : {0xD000, 0xD001, 0xD002, 0xD010, 0xD063, 0xEEE0, 0xDED6, 0xD0A0}) {
        device->setAnswer(claIns, {{}, 0x6F, 0x00});
    }
    // Here the failing answer does carry a data object, which covers a failure whose body is not
    // empty.
    device->setAnswer(0xD062, {hex("DFA2090102"), 0x6F, 0x00});
    std::vector<std::string> results;
    auto note = [&](const std::string& what) { results.push_back(what); };
    manager->getSoftwareInfoWithCompletion([&](auto v) { note(v ? "info" : "no info"); });
    manager->getConfigurationWithCompletion([&](auto v) { note(v ? "config" : "no config"); });
    manager->getDeviceCapabilitiesWithCompletion([&](auto v) { note(v ? "caps" : "no caps"); });
    manager->getSystemClockWithCompletion([&](auto v) { note(v ? "clock" : "no clock"); });
    manager->printerSledStatusEnableCompletion(true,
                                               [&](unsigned long s) { note("sled " + std::to_string(s)); });
    manager->p2peStatusWithCompletion([&](auto v) { note(v ? "p2pe" : "no p2pe"); });
    manager->onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(
        100, 826, ";4761**0010=2512", "PIN", [&](auto v) { note(v ? "pin" : "no pin"); });
    manager->peripheralStatusCommand([&](auto v) { note(v ? "names" : "no names"); });
    manager->batteryStatusCompletion(true, [&](unsigned long s, unsigned long p) {
        note("battery " + std::to_string(s) + "/" + std::to_string(p));
    });
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 9; }));
    // Results must come in the order the commands were started. Most failures show as no value,
    // but the sled and battery completions take plain numbers, so failure reaches them as 32 and
    // as 2 with 0.
    EXPECT_EQ(results, (std::vector<std::string>{"no info", "no config", "no caps", "no clock", "sled 32",
                                                 "no p2pe", "no pin", "no names", "battery 2/0"}));
}

TEST_F(MPICommandTest, ClockValuesOfTheWrongShapeGiveNoDate) {
    open();
    // The date has two bytes, 2406, instead of three, while the time is well formed. One bad part
    // must leave the whole date without a value.
    device->setAnswer(0xD010, {hex("9A022406 9F2103214530")});
    // The outer optional tells whether the completion ran and the inner one holds its result, so
    // no date can be told apart from no answer yet.
    std::optional<std::optional<std::chrono::system_clock::time_point>> clock;
    manager->getSystemClockWithCompletion([&](auto v) { clock = v; });
    ASSERT_TRUE(pumpUntil([&] { return clock.has_value(); }));
    EXPECT_FALSE(*clock);
}

TEST_F(MPICommandTest, SettingTheClockSendsTheDateAndTimeTheDeviceThenReports) {
    open();
    // The one-digit hour, minute and second check that each is padded to two digits on the way out
    // and read back the same.
    const auto when = localTime(2026, 12, 13, 8, 5, 9);
    std::optional<bool> set;
    std::optional<std::chrono::system_clock::time_point> clock;
    manager->setSystemClockCompletion(when, [&](bool ok) { set = ok; });
    // Started without waiting for the set command, so this also relies on the device handling the
    // two in order.
    manager->getSystemClockWithCompletion([&](auto v) { clock = v; });
    ASSERT_TRUE(pumpUntil([&] { return clock.has_value(); }));
    EXPECT_EQ(set, true);
    EXPECT_EQ(clock, when);
}

TEST_F(MPICommandTest, OnlinePinSendsItsTemplateAndReadsThePinBlock) {
    open();
    // Two objects come back: eight bytes for the PIN block and three for the key serial number,
    // both expected below as hex text.
    device->setAnswer(0xDED6, {hex("DFAE0408 0123456789ABCDEF DFAE0503 FFFF01")});
    std::optional<OnlinePinResponse> pin;
    manager->onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(1234, 826, ";4761**0010=2512",
                                                                          "Total", [&](auto v) { pin = v; });
    ASSERT_TRUE(pumpUntil([&] { return pin.has_value(); }));
    EXPECT_EQ(pin->pinData, "0123456789ABCDEF");
    EXPECT_EQ(pin->pinKSN, "FFFF01");
    const Bytes sent = device->receivedCommands().back();
    // Skips the three leading bytes, four header bytes and the data length, and leaves off the
    // checksum at the end, so just the template is decoded.
    const auto tlv = MPITLVParser::decodeWithBytes(Bytes(sent.begin() + 8, sent.end() - 1));
    ASSERT_EQ(tlv.size(), 1u);
    // The length 29 is 41 bytes: 9 for the amount, 7 for the label, 20 for the track data and 5
    // for the currency. The hex literal is split in the middle of a byte, which does no harm
    // because adjacent literals are joined first.
    EXPECT_EQ(MPITLVParser::encodeWithTLVObject(tlv[0]),
              hex("E029 9F0206000000001234 50055"
                  "46F74616C DFAE2210 3B343736312A2A303031303D32353132 5F2A020826"));

    // A successful answer without the PIN objects must still give no result.
    device->setAnswer(0xDED6, {hex("C30101")});
    std::optional<std::optional<OnlinePinResponse>> none;
    manager->onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(1, 826, "", "",
                                                                          [&](auto v) { none = v; });
    ASSERT_TRUE(pumpUntil([&] { return none.has_value(); }));
    EXPECT_FALSE(*none);
}

TEST_F(MPICommandTest, ASaleStartsWithTheTransactionTemplate) {
    open();
    MPIResponsePtr answer;
    manager->startTransactionWithTypeAmountCurrencyCodeCompletion(
        0, 1234, 826, [&](OrvikManager&, const MPIResponsePtr& r) { answer = r; });
    ASSERT_TRUE(pumpUntil([&] { return answer != nullptr; }));
    const Bytes sent = device->receivedCommands().back();
    // The four header bytes follow the three leading ones.
    EXPECT_EQ(Bytes(sent.begin() + 3, sent.begin() + 7), hex("DED10000"));
    const auto tlv = MPITLVParser::decodeWithBytes(Bytes(sent.begin() + 8, sent.end() - 1));
    ASSERT_EQ(tlv.size(), 1u);
    EXPECT_EQ(bytesOf(MPIUtil::tlvObjectFromArrayTag(tlv, 0x9F02)->rawData()), hex("000000001234"));
    EXPECT_EQ(bytesOf(MPIUtil::tlvObjectFromArrayTag(tlv, 0x5F2A)->rawData()), hex("0826"));
    // The manager stamps the sale with the current time, so the date's length is checked and not
    // its digits.
    EXPECT_EQ(MPIUtil::tlvObjectFromArrayTag(tlv, 0x9A)->vLength(), 3u);
    EXPECT_EQ(bytesOf(MPIUtil::tlvObjectFromArrayTag(tlv, 0xDFA204)->rawData()), hex("01"));
}

TEST_F(MPICommandTest, SpoolAndEscPosCodes) {
    open();
    // One failing answer has a code in its body and the other has none, so both ways of getting a
    // failure code are covered.
    device->setAnswer(0xD2A3, {hex("05"), 0x6F, 0x00});
    device->setAnswer(0xD2A4, {{}, 0x6F, 0x00});
    std::vector<unsigned long> codes;
    manager->spoolTextWithStringCompletion("Receipt", [&](unsigned long c) { codes.push_back(c); });
    manager->printESCPOSWithStringCompletion("\x1B@", [&](unsigned long c) { codes.push_back(c); });
    ASSERT_TRUE(pumpUntil([&] { return codes.size() == 2; }));
    EXPECT_EQ(codes, (std::vector<unsigned long>{5, kMPICodeFailedWithoutCode}));
}

// Input a command cannot carry is refused through the command's own completion, at once: nothing is
// sent, no answer is waited for, and the commands after it keep their answers.
TEST_F(MPICommandTest, InputThatCannotBeSentIsRefusedThroughTheCompletion) {
    using Note = std::function<void(std::string)>;
    auto response = [](Note note) -> MPIResponseCompletion {
        return [note](OrvikManager&, const MPIResponsePtr& r) {
            // A response made by the host has no raw bytes, so "refused" stands for input that was
            // never sent and "device" for a real answer. Without this, a 6700 from the device
            // would look the same.
            note(r->isSuccess() ? "success" : (r->raw().empty() ? "refused " : "device ") + r->sw());
        };
    };
    auto code = [](Note note) -> MPICodeCompletion {
        return [note](unsigned long c) { note("code " + std::to_string(c)); };
    };
    // Both lengths are beyond what the one-byte frame length can count, even before the header is
    // added.
    const std::string receipt(300, 'r');  // a receipt longer than one frame holds
    const std::string longName(260, 'f');
    const auto bigTemplate = MPITLVObject::initWIthTagValue(0xDF8104, Bytes(260, 0x11));
    // One more than the largest amount of 12 digits.
    constexpr unsigned long long kThirteenDigits = 1000000000000ULL;
    struct Case {
        const char* name;
        // Each call receives a note function and turns its own kind of completion into text, so
        // commands with different result types share one table.
        std::function<void(Note)> call;
        const char* result;
    };
    const Case cases[] = {
        {"spool text longer than a frame",
         [&](Note n) { manager->spoolTextWithStringCompletion(receipt, code(n)); }, "code 256"},
        {"ESC/POS text longer than a frame",
         [&](Note n) { manager->printESCPOSWithStringCompletion(receipt, code(n)); }, "code 256"},
        {"display text longer than a frame",
         [&](Note n) {
             manager->displayTextCompletion(receipt, [n](bool ok) { n(ok ? "shown" : "not shown"); });
         },
         "not shown"},
        {"sale amount of 13 digits",
         [&](Note n) {
             manager->startTransactionWithTypeAmountCurrencyCodeCompletion(0, kThirteenDigits, 826,
                                                                           response(n));
         },
         "refused 6700"},
        {"sale currency code over 9999",
         [&](Note n) {
             // The amount is valid here, so the refusal can come from the currency code alone.
             manager->startTransactionWithTypeAmountCurrencyCodeCompletion(0, 100, 10000, response(n));
         },
         "refused 6700"},
        {"contactless amount of 13 digits",
         [&](Note n) {
             manager->startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(0, kThirteenDigits, 826,
                                                                                      response(n));
         },
         "refused 6700"},
        {"contactless currency code over 9999",
         [&](Note n) {
             manager->startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(0, 100, 10000,
                                                                                      response(n));
         },
         "refused 6700"},
        {"continue with a template longer than a frame",
         [&](Note n) { manager->continueTransactionCompletion(bigTemplate, response(n)); }, "refused 6700"},
        {"online PIN amount of 13 digits",
         [&](Note n) {
             manager->onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(
                 kThirteenDigits, 826, ";4761**0010=2512", "PIN",
                 [n](auto pin) { n(pin ? "pin" : "no pin"); });
         },
         "no pin"},
        {"online PIN currency code over 9999",
         [&](Note n) {
             manager->onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(
                 100, 10000, ";4761**0010=2512", "PIN", [n](auto pin) { n(pin ? "pin" : "no pin"); });
         },
         "no pin"},
        {"online PIN label longer than a frame",
         [&](Note n) {
             // Amount and currency are valid, so the label's 300 bytes are what makes the template
             // too long.
             manager->onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(
                 100, 826, ";4761**0010=2512", receipt, [n](auto pin) { n(pin ? "pin" : "no pin"); });
         },
         "no pin"},
        {"read offset past 0x7FFFFF",
         [&](Note n) { Exec::readBinaryOffsetSizeCompletion(0x1000000, 0x800000, 16, response(n)); },
         "refused 6700"},
        {"stream size past three bytes",
         [&](Note n) {
             Exec::streamBinaryBinaryOffsetSizeTimeoutCompletion(false, Bytes(4), 0, 0x1000000, 1,
                                                                 response(n));
         },
         "refused 6700"},
        {"download of a name longer than a frame",
         [&](Note n) {
             manager->downloadBinaryWithFileNameCompletion(longName,
                                                           [n](auto data) { n(data ? "data" : "no data"); });
         },
         "no data"},
        {"upload under a name longer than a frame",
         [&](Note n) { manager->uploadBinaryForNameCompletion(Bytes(4), longName, response(n)); },
         "refused 6700"},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call, so the later count shows whether this row alone caused any
        // traffic.
        const std::size_t sent = device->receivedCommands().size();
        std::vector<std::string> results;
        EXPECT_NO_THROW(c.call([&](std::string r) { results.push_back(std::move(r)); }));
        // Compared before any pumping, which proves the completion ran inside the call. The vector
        // also catches a second report.
        EXPECT_EQ(results, std::vector<std::string>{c.result}) << "reported once, before returning";
        // A slot left behind would wait for an answer that never comes and could take the answer
        // of a later command.
        EXPECT_EQ(manager->pendingCompletionCount(), 0u);
        // Gives traffic started by mistake time to reach the device before the count is compared.
        settle();
        EXPECT_EQ(device->receivedCommands().size(), sent) << "nothing sent";
    }
    // A delegate-style command that cannot be sent returns no frame and takes no slot.
    Bytes frame{0};
    // The frame starts with one byte in it, so finding it empty shows that the call really
    // returned an empty one.
    EXPECT_NO_THROW(frame = Exec::readBinaryFileSizeOffsetSize(delegate, 0x1000000, 0x800000, 16));
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ(manager->pendingCompletionCount(), 0u);

    std::optional<vplatform::Value> config;
    // After all the refusals an ordinary command must still receive its own answer.
    manager->getConfigurationWithCompletion([&](auto v) { config = std::move(v); });
    ASSERT_TRUE(pumpUntil([&] { return config.has_value(); }));
    EXPECT_EQ(config, (vplatform::Value{{"emv.cfg", "1.4"}, {"ctls.cfg", "2.0"}}));
}

// File flows.

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // Gives 3, 10, 17 and so on, repeating after 256 bytes. Offset 252 starts with E7 and not 03,
    // so a chunk that is repeated, lost or out of place changes the comparison.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST_F(MPICommandTest, DownloadReadsAFileInChunksOf252) {
    open();
    device->putFile("config.bin", pattern(600));
    int calls = 0;
    std::optional<Bytes> data;
    manager->downloadBinaryWithFileNameCompletion("config.bin", [&](std::optional<Bytes> d) {
        ++calls;
        data = std::move(d);
    });
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    // Waits on after the first result, so a second call of the completion would be counted.
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(data, pattern(600));
    // 600 bytes are read as 252 + 252 + 96, so the last read asks for just the remainder.
    EXPECT_EQ(device->readLengths(), (std::vector<std::size_t>{252, 252, 96}));
}

TEST_F(MPICommandTest, DownloadEdgeCases) {
    open();
    device->putFile("empty.bin", {});
    device->putFile("short.bin", pattern(600));
    // Reads from offset 252 on return no bytes, so short.bin gives one good chunk and then an
    // empty one. A reader that went on would ask for the same place forever.
    device->setEmptyChunksFrom(252);
    std::vector<std::optional<Bytes>> results;
    manager->downloadBinaryWithFileNameCompletion("empty.bin", [&](auto d) { results.push_back(d); });
    manager->downloadBinaryWithFileNameCompletion("missing.bin", [&](auto d) { results.push_back(d); });
    manager->downloadBinaryWithFileNameCompletion("short.bin", [&](auto d) { results.push_back(d); });
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 3; }));
    settle();
    // Checked again after settling, because the wait above ends at the third result and would miss
    // a fourth.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], Bytes{}) << "an empty file is empty data, not a failure";
    EXPECT_FALSE(results[1]);
    EXPECT_FALSE(results[2]) << "an empty chunk before the end ends the download";
    // The empty file was never read; the faulty one was read twice and then left alone.
    EXPECT_EQ(device->readLengths(), (std::vector<std::size_t>{252, 252}));
}

TEST_F(MPICommandTest, SystemLogIsReadFromTheTargetsLogFileAndThenCleared) {
    struct Case {
        unsigned long target;
        const char* file;
    };
    for (const Case c : {Case{1, "mpi.log"}, Case{2, "rpi.log"}}) {
        SCOPED_TRACE(c.file);
        // The connection is opened in the first round and kept for the second, so the target
        // changes within one session.
        if (!manager->isConnected()) open();
        manager->setTargetDevice(c.target);
        device->putFile(c.file, pattern(300));
        std::optional<std::optional<Bytes>> log;
        manager->downloadSystemLogWithCompletion([&](auto d) { log = d; });
        ASSERT_TRUE(pumpUntil([&] { return log.has_value(); }));
        EXPECT_EQ(*log, pattern(300));
        // The log is expected to be gone as soon as the data has been delivered, without further
        // settling.
        EXPECT_FALSE(device->file(c.file)) << "log cleared on the device";
        EXPECT_EQ(device->receivedCommands().back(), MPICommandExecutor::deleteLogCommand());
    }
}

TEST_F(MPICommandTest, UploadStreamsTheFileAfterItsCommand) {
    open();
    // Longer than two read chunks and than a single frame could carry, so the contents have to be
    // streamed.
    const Bytes contents = pattern(700);
    MPIResponsePtr answer;
    manager->uploadBinaryForNameCompletion(contents, "update.bin",
                                           [&](OrvikManager&, const MPIResponsePtr& r) { answer = r; });
    ASSERT_TRUE(pumpUntil([&] { return answer != nullptr; }));
    EXPECT_TRUE(answer->isSuccess());
    EXPECT_EQ(device->file("update.bin"), contents);

    // The answer is tied to all four header bytes, here those of the upload's select command.
    device->setExactAnswer(0x00A40100, {{}, 0x6A, 0x80});
    const auto before = device->receivedCommands().size();
    // Cleared so that the wait below cannot be satisfied by the answer to the first upload.
    answer.reset();
    manager->uploadBinaryForNameCompletion(contents, "other.bin",
                                           [&](OrvikManager&, const MPIResponsePtr& r) { answer = r; });
    ASSERT_TRUE(pumpUntil([&] { return answer != nullptr; }));
    settle();
    EXPECT_EQ(answer->sw(), "6A80");
    EXPECT_EQ(device->receivedCommands().size(), before + 1) << "no stream command after a refused select";
}

TEST_F(MPICommandTest, PrintingAPicture) {
    // Two by two pixels at four bytes each need 16 bytes.
    const OrvikImage image{2, 2, pattern(16)};
    struct Case {
        const char* name;
        std::function<void(OrvikDevice&)> setUp;
        unsigned long code;
        std::size_t commands;  // select, stream, apply, spool image, print
        bool stored;
    };
    // The command count shows where the chain stopped: the upload takes two commands, and apply,
    // spool and print one each. A refused select therefore gives 1 and a failed apply 3. The file
    // stays on the device in the later failures because the stream had already finished. Codes 3
    // and 7 come from the device, while upload and apply failures become 256.
    const Case cases[] = {
        {"printed", [](OrvikDevice&) {}, 0, 5, true},
        {"upload refused",
         [](OrvikDevice& d) {
             d.setExactAnswer(0x00A40100, {{}, 0x6A, 0x84});
         },
         256, 1, false},
        {"apply failed",
         [](OrvikDevice& d) {
             d.setExactAnswer(0xD0000100, {{}, 0x6F, 0x00});
         },
         256, 3, true},
        {"spool refused",
         [](OrvikDevice& d) {
             d.setExactAnswer(0xD2A30001, {hex("03"), 0x6F, 0x00});
         },
         3, 4, true},
        {"print failed",
         [](OrvikDevice& d) {
             d.setExactAnswer(0xD2A30200, {hex("07"), 0x6F, 0x00});
         },
         7, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new device, so its files, prepared answers and command count start
        // fresh. The session and the old link are closed before the new link takes their place.
        device = std::make_shared<OrvikDevice>();
        manager->closeSession();
        link->disconnect();
        link = device->connectInProcess();
        open();
        c.setUp(*device);
        std::optional<unsigned long> code;
        manager->printUIImageCompletion(image, [&](unsigned long v) { code = v; });
        ASSERT_TRUE(pumpUntil([&] { return code.has_value(); }));
        // A step that ran on after the reported failure would raise the count below.
        settle();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(device->receivedCommands().size(), c.commands);
        EXPECT_EQ(device->file("image.png").has_value(), c.stored);
        // The file is compared just where one is expected, since reading an absent optional is not
        // allowed.
        if (c.stored) {
            EXPECT_EQ(*device->file("image.png"), image.pngRepresentation());
        }
    }
    bool called = false;
    // A missing image is ignored without a report, unlike a failed print, so the check needs no
    // pumping.
    manager->printUIImageCompletion(std::nullopt, [&](unsigned long) { called = true; });
    EXPECT_FALSE(called);
}

TEST(OrvikImageTest, PngHasSignatureHeaderAndTheRawScanlines) {
    const OrvikImage image{3, 1, pattern(12)};
    const Bytes png = image.pngRepresentation();
    // The signature takes 8 bytes and the header chunk 25: length, type, 13 bytes of data and a
    // checksum.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), hex("89504E470D0A1A0A"));
    // The header holds width 3 and height 1, then bit depth 8 and colour type 6, which is RGB with
    // alpha.
    EXPECT_EQ(Bytes(png.begin() + 8, png.begin() + 33),
              hex("0000000D 49484452 00000003 00000001 0806000000 1BE014B4"));
    // Each PNG scanline starts with a filter byte, and 0 means the pixels follow unchanged.
    Bytes scanline{0};
    const Bytes pixels = pattern(12);
    scanline.insert(scanline.end(), pixels.begin(), pixels.end());
    // Finding the scanline as it is shows that the pixel data is stored without compression.
    EXPECT_NE(std::search(png.begin(), png.end(), scanline.begin(), scanline.end()), png.end());
    EXPECT_EQ(Bytes(png.end() - 12, png.end()), hex("0000000049454E44AE426082"));
    // One byte short of the 16 needed, so there is no PNG at all rather than a damaged one.
    EXPECT_TRUE((OrvikImage{2, 2, Bytes(15)}).pngRepresentation().empty());
}

}  // namespace
}  // namespace draviton
