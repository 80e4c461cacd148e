/*
 * Compares the command buffers meant for the PIN pad with literal hex, with no pad connected. A
 * buffer is four header bytes, two length bytes and then the data. In the transaction and settings
 * commands the data is an E0 template with a length of its own, so a value that grows or shrinks
 * has to move both lengths together. Most tables compare the whole buffer, while the overrun, long
 * field and file chunk tests index into it where the lengths and the offset sit.
 */
#include "tillora/pinpad-drivers/bluepad50_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/hex.h"

namespace vendamo {
namespace {

std::string commandHex(const Bluepad50Command& command) { return vplatform::hex::encode(command.buffer()); }

// The fields run year, month, day, hour, minute, second. Hour 3 and second 9 have one digit, so a
// lost leading zero would show: the expected bytes are 261214 for the date and 034509 for the
// time.
const Bluepad50DateTime kClock{2026, 12, 14, 3, 45, 9};

TEST(Bluepad50Commands, FixedCommands) {
    struct Case {
        Bluepad50Command command;
        int type;
        const char* bytes;
    };
    // The lengths in the longer rows can be checked by adding up. The clock row holds 9A in 5
    // bytes and 9F21 in 6, so E0 says 0B (11) and the outer length 000D, two more for E0 and its
    // length byte. In the gratuity row the pound sign arrives as the UTF-8 bytes C2 A3 and leaves
    // as A3 alone.
    const Case cases[] = {
        {Bluepad50Commands::getGetDateAndTimeCommand(), GetDateAndTime, "D10300000000"},
        {Bluepad50Commands::getKeyboardStatusCommand(), KeyboardStatus, "D10501000000"},
        {Bluepad50Commands::getCardStatusCommand(), CardStatus, "D10401000000"},
        {Bluepad50Commands::getRestartCommand(), Restart, "D10000000000"},
        {Bluepad50Commands::getKeyStatusCommand(), KeyStatus, "D2D000000000"},
        {Bluepad50Commands::getAbortCommand(), Abort, "D0DF00000000"},
        {Bluepad50Commands::getEndFileLoad(), EndFileLoad, "00D700000000"},
        {Bluepad50Commands::getStartFileLoad(0xE7), StartFileLoad, "00A400000001E7"},
        {Bluepad50Commands::getSetDateAndTimeCommand(kClock), SetDateAndTime,
         "D1030000000DE00B9A032612149F2103034509"},
        {Bluepad50Commands::getSetLanguageCommand("fr"), SetLanguage, "D10700000006E004C1026672"},
        {Bluepad50Commands::getGratuityCommandSymbol(2, "\xC2\xA3"), RetrieveNumber,
         "D10600000011E00FC101C1C20102C301A3C40100C50100"},
        // The euro sign has no ISO-8859-1 byte: the symbol is left out, the lengths agree.
        {Bluepad50Commands::getGratuityCommandSymbol(2, "\xE2\x82\xAC"), RetrieveNumber,
         "D10600000010E00EC101C1C20102C300C40100C50100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string expected(c.bytes);
        std::erase(expected, ' ');
        EXPECT_EQ(commandHex(c.command), expected);
        EXPECT_EQ(c.command.commandType(), c.type);
    }
}

TEST(Bluepad50Commands, LanguageThatCannotBeSentFallsBackToTwoBytes) {
    // Three unusable codes: empty, longer than two characters, and two letters that ISO-8859-1
    // cannot hold. The test fixes the size, not which language is put in instead, because shorter
    // or longer data would contradict the length bytes.
    for (const char* code : {"", "english", "\xC5\x82\xC5\x82"}) {
        SCOPED_TRACE(code);
        const std::string bytes = commandHex(Bluepad50Commands::getSetLanguageCommand(code));
        EXPECT_EQ(bytes.size(), 24u);  // ten fixed bytes and two language bytes, as the lengths say
    }
}

TEST(Bluepad50Commands, StartTransactionDataField) {
    // Amount 1234 and gratuity 100 go out as their sum, 1334, in the 12 digits of 9F02. The six
    // tags take 9 + 5 + 6 + 3 + 5 + 5 = 33 bytes, hence E0 21. The flag is true here, yet type 1
    // gets no 9F33.
    EXPECT_EQ(
        commandHex(Bluepad50Commands::
                       getStartTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
                           1234, 100, 1, "826", "826", true, kClock)),
        "D0D000000023E021"
        "9F0206000000001334"
        "9A03261214"
        "9F2103034509"
        "9C0100"
        "5F2A020826"
        "9F1A020826");
    // The amount is the largest that 12 digits hold. Type 2 turns 9C into 20, and with the flag
    // set the refund gains the 6 bytes of 9F33, so the template grows from 33 to 39 bytes (27).
    // Country code 40 is padded on the left to 0040.
    EXPECT_EQ(
        commandHex(
            Bluepad50Commands::
                getStartContactlessTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
                    999999999999, 0, 2, "978", "40", true, kClock)),
        "D0D300000029E027"
        "9F0206999999999999"
        "9A03261214"
        "9F2103034509"
        "9C0120"
        "9F3303E008C8"
        "5F2A020978"
        "9F1A020040");
    // A refund without the flag carries no terminal capabilities.
    const vplatform::Bytes field =
        Bluepad50Commands::createStartTransactionDataField(5, 0, 2, "826", "826", false, kClock);
    EXPECT_EQ(vplatform::hex::encode(field).find("9F33"), std::string::npos);
}

std::string compact(std::string text) {
    std::erase(text, ' ');
    return text;
}

TEST(Bluepad50Commands, DisplayTextEntries) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* codeTable;
        const char* bytes;
    };
    // An entry is 00, a count one above the text length, the text, 00 FF and the row: "Ab" on row
    // 0 gives 00 03 41 62 00 FF 00. P1 is the code table and P2 the number of entries. An empty
    // line makes no entry but the later lines keep their rows, so the first case has rows 0, 2 and
    // 3 with a count of 3. A line whose characters are all dropped is treated the same way.
    const Case cases[] = {
        {"second line empty",
         {"Ab", "", "C", "\xC3\xA9"},
         "00",
         "D1020003 0013 00034162 00FF00 000243 00FF02 0002E9 00FF03"},
        // Code table 1 is ISO-8859-2: l with stroke is B3 there and has no ISO-8859-1 byte.
        {"latin 2", {"\xC5\x82"}, "1", "D1020101 0006 0002B3 00FF00"},
        {"latin 1 drops what it cannot write", {"\xC5\x82", "x"}, "0", "D1020001 0006 000278 00FF01"},
        {"unknown table writes latin 1", {"\xC3\xA9"}, "7", "D1020701 0006 0002E9 00FF00"},
        {"nothing", {}, "00", "D1020000 0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commandHex(Bluepad50Commands::getDisplayTextCommandCodeTable(c.lines, c.codeTable)),
                  compact(c.bytes));
    }
}

TEST(Bluepad50Commands, DisplayTextNeverOverrunsItsOneByteTotal) {
    // Four lines of 70 characters make 300 entry bytes: the length byte would wrap, so what does not
    // fit is left out and the lengths still agree with the data.
    const std::vector<std::string> lines(4, std::string(70, 'x'));
    // An entry costs 5 bytes besides its text, so one line takes 75. Three make 225; a fourth
    // would pass the 255 that one byte can hold.
    const Bluepad50Command command = Bluepad50Commands::getDisplayTextCommandCodeTable(lines, "0");
    const vplatform::Bytes& b = command.buffer();
    // Reading b[5] and subtracting 6 from an unsigned size both need the six leading bytes to be
    // there.
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(b[3], 3);                                       // three entries
    EXPECT_EQ(static_cast<std::size_t>(b[5]), b.size() - 6);  // total is the data length
}

TEST(Bluepad50Commands, ContinueTransaction) {
    const auto tag = [](const char* name, const char* value) {
        return CEXIccTag::iccTagWithTagValue(name, value);
    };
    Bluepad50AuthAnswer declined;
    declined.onlineResultCode = 1;
    Bluepad50AuthAnswer approved;
    approved.onlineResultCode = 2;
    // Chosen to show what is kept. 91 goes out with its value, 9F26 is left out, and the script
    // goes in without the 00FF before its 72. The two 8A names differ only in case, and the later
    // value, 3031, is the one sent. That makes 10 + 5 + 4 = 19 bytes, hence E013.
    approved.iccTags = {tag("0x91", "0102030405060708"), tag("0x9f26", "AA"),
                        tag("IssuerScriptData", "00FF7203860100"), tag("0x8A", "3030"), tag("0x8a", "3031")};
    Bluepad50AuthAnswer acquirer = approved;
    acquirer.authorisationEntity = 1;
    Bluepad50AuthAnswer referral;
    referral.onlineResultCode = 4;
    Bluepad50AuthAnswer none;

    struct Case {
        const char* name;
        int state;
        const Bluepad50AuthAnswer* answer;
        const char* bytes;
    };
    // Each of the first four rows has one condition that is enough for an empty data field, even
    // when the answer carries tags, as in the third and fourth. Without an 8A in the answer one is
    // made from the result code: 1 gives the characters 51, 4 gives 02.
    const Case cases[] = {
        {"result 0", 15, &none, "D0D10000 0000"},
        {"no answer", 15, nullptr, "D0D10000 0000"},
        {"another state", 14, &approved, "D0D10000 0000"},
        {"acquirer decided", 15, &acquirer, "D0D10000 0000"},
        {"declined without 8A", 15, &declined, "D0D10000 0006 E004 8A023531"},
        {"referral without 8A", 15, &referral, "D0D10000 0006 E004 8A023032"},
        {"tags in order, the last 8A last", 15, &approved,
         "D0D10000 0015 E013 910801020304050607 08 7203860100 8A023031"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            commandHex(Bluepad50Commands::getContinueEMVTransactionCommandAuthResponse(c.state, c.answer)),
            compact(c.bytes));
    }
}

TEST(Bluepad50Commands, ContinueTransactionLongFieldUsesLongLength) {
    Bluepad50AuthAnswer answer;
    answer.onlineResultCode = 2;
    // C8 is 200, which matches the 400 hex digits after it. The template has to pass 127 bytes,
    // because from there on a BER length needs the 81 prefix.
    answer.iccTags = {CEXIccTag::iccTagWithTagValue("IssuerScriptData",
                                                    "72" + std::string("81C8") + std::string(400, 'A'))};
    const Bluepad50Command command =
        Bluepad50Commands::getContinueEMVTransactionCommandAuthResponse(15, &answer);
    const vplatform::Bytes& b = command.buffer();
    // 203 script bytes and 4 of 8A make 207: E0 81 CF, Lc 210.
    ASSERT_GE(b.size(), 9u);
    EXPECT_EQ(vplatform::hex::encode(vplatform::ByteView(b).first(9)), "D0D1000000D2E081CF");
    EXPECT_EQ(b.size(), 6u + 210u);
}

TEST(Bluepad50Commands, WriteFileChunks) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    // One write carries at most 256 file bytes, so 257 needs a second command. An empty file still
    // gives one command, with an offset and no file bytes.
    const Case cases[] = {{0, {0}}, {255, {255}}, {256, {256}}, {257, {256, 1}}, {513, {256, 256, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        vplatform::Bytes data(c.size);
        // The pattern runs through 256 different values before it repeats, so a shift inside a
        // chunk shows in the bytes. Two full chunks look alike, and the offset check below tells
        // them apart.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        const auto commands = Bluepad50Commands::writeFileCommands(data);
        ASSERT_EQ(commands.size(), c.chunks.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const vplatform::Bytes& b = commands[i].buffer();
            // This has to stop the test on a mismatch: the comparison below takes its length from
            // the buffer and could otherwise read past the end of data.
            ASSERT_EQ(b.size(), 7 + c.chunks[i]);
            EXPECT_EQ(b[0], 0x00);
            EXPECT_EQ(b[1], 0xD6);
            const std::size_t at =
                static_cast<std::size_t>(b[2]) << 16 | static_cast<std::size_t>(b[3]) << 8 | b[6];
            EXPECT_EQ(at, offset);
            // The length counts the low offset byte as well, so a full chunk says 257 and needs
            // both length bytes.
            EXPECT_EQ(static_cast<std::size_t>(b[4]) << 8 | b[5], c.chunks[i] + 1);
            EXPECT_TRUE(
                std::equal(b.begin() + 7, b.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)));
            offset += c.chunks[i];
        }
    }
    // A 24-bit offset is spread over P1, P2 and the first data byte.
    const std::uint8_t one = 0x55;
    EXPECT_EQ(commandHex(Bluepad50Commands::getWriteFileCommandOffset({&one, 1}, 0x123456)),
              "00D6123400025655");
}

}  // namespace
}  // namespace vendamo
