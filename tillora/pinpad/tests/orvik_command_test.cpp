/*
 * Compares the bytes that OrvikCommandBuilder produces with hand-written hex, so a change in a
 * header, a length or the order of tags shows up at once. Most tests look at the APDU alone
 * through apduOf; the first also checks whole frames from getPacketData. File transfers come back
 * as a sequence whose entries are either a Command or raw Bytes, and their order matters because
 * the select comes first and each raw chunk follows its own header.
 */
#include "tillora/pinpad/orvik_command.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/core/hex.h"

namespace vendamo {
namespace {

using vplatform::Bytes;

// The expected strings in this file are upper case, so the comparisons depend on encode giving
// upper case too.
std::string hexOf(const Bytes& bytes) { return vplatform::hex::encode(bytes); }
// A builder that refuses its input returns null; "none" then shows up as a plain mismatch instead
// of a null dereference.
std::string apduOf(const std::shared_ptr<Command>& command) {
    return command ? hexOf(command->apdu()) : "none";
}

// 2024-06-15 21:45:30 on the local clock.
std::chrono::system_clock::time_point localNoonish() {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 21;
    t.tm_min = 45;
    t.tm_sec = 30;
    // -1 lets mktime work out whether summer time applies. With 0, a zone on summer time in June
    // would shift the hour and the expected 214530 would no longer match.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// A frame is 01, a 00 byte, the APDU length, the APDU and the XOR of all bytes before it. For
// get-configuration that is 01^00^04^D0^01^00^00 = D4. The last two rows show that an empty text
// still sends a zero length byte and that risk management without data still sends an empty E0
// template.
TEST(OrvikCommand, FramesOfTheFixedCommands) {
    struct Case {
        std::shared_ptr<Command> command;
        const char* frame;
    } cases[] = {
        {OrvikCommandBuilder::fixed(CommandTypeGetConfiguration), "010004D0010000D4"},
        {OrvikCommandBuilder::fixed(CommandTypeAbort), "010004D0FF00002A"},
        {OrvikCommandBuilder::getDisplayTextCommand("", true, false), "010005D201000100D6"},
        {OrvikCommandBuilder::getContinueTransactionCommandForTrm(std::nullopt, false),
         "010007DED2000002E000E8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        // The frame is read through the pointer next, so a null command has to end the test here.
        ASSERT_TRUE(c.command);
        EXPECT_EQ(hexOf(c.command->getPacketData()), c.frame);
    }
    struct Header {
        std::int32_t type;
        const char* apdu;
    } headers[] = {
        {CommandTypeKeyboardStatus, "D0610100"}, {CommandTypeCardStatus, "D0600900"},
        {CommandTypeGetSystemClock, "D0100000"}, {CommandTypeP2PEStatus, "EEE00000"},
        {CommandTypeP2PEInitialise, "EEE10000"}, {CommandTypeP2PEImport, "EEE20000"},
        {CommandTypeGetDeviceInfo, "D0020000"},
    };
    for (const auto& h : headers) {
        SCOPED_TRACE(h.apdu);
        const auto command = OrvikCommandBuilder::fixed(h.type);
        EXPECT_EQ(apduOf(command), h.apdu);
        EXPECT_EQ(command->commandType(), h.type);
    }
    EXPECT_FALSE(OrvikCommandBuilder::fixed(CommandTypeUpdateBinary)) << "no fixed form";
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getResetDeviceCommand(true)), "D0000000");
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getResetDeviceCommand(false)), "D0000100");
}

TEST(OrvikCommand, DisplayTextsCarryTheirBytesAndTheLightAndIconFlags) {
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getDisplayTextCommand("A\nB", false, true)), "D201010003410A42");
    // The first flag of the plain text command sets P2 to 01 and the second sets P1 to 01; the
    // contactless prompt uses P2 81. It also inserts bytes of its own, E29C93 after the first text
    // and C281C282 before the last, which makes 1 + 3 + 5 + 4 + 1 = 14 bytes, the 0E here.
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getDisplayContactlessPromptCommand("P", " for ", "Q")),
              "D201008"
              "1"
              "0E"
              "50E29C93"
              "20666F7220"
              "C281C282"
              "51");
    // Four header bytes, one length byte and 250 text bytes make 255, one more than the 254 a
    // frame can carry.
    EXPECT_FALSE(OrvikCommandBuilder::getDisplayTextCommand(std::string(250, 'x'), true, false))
        << "a text that cannot fit one frame is refused, not sent with a wrapped length";
}

TEST(OrvikCommand, TerminalRiskManagementCarriesCapabilitiesOrTheNoCvmRefund) {
    // The flag alone makes the builder fill 9F33 with E008C8; capabilities passed by the caller,
    // as in the next check, go out unchanged.
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getContinueTransactionCommandForTrm(std::nullopt, true)),
              "DED2000008E0069F3303E008C8");
    EXPECT_EQ(
        apduOf(OrvikCommandBuilder::getContinueTransactionCommandForTrm(Bytes{0xE0, 0xF8, 0xC8}, false)),
        "DED2000008E0069F3303E0F8C8");
}

TEST(OrvikCommand, ContinueTransactionCarriesTheIssuersAnswer) {
    const auto tag = [](const char* name, const char* value) {
        return CEXIccTag::iccTagWithTagValue(std::string(name), std::string(value));
    };
    // Without issuer tags the result picks the 8A value: 2 gives 3030, 4 gives 3032, and both 1
    // and 3 give 3531. With carry false no template is sent at all. In the row with tags, the
    // issuer's 8A replaces the default and moves to the end, 9F26 is left out, and the leading 00
    // and FF are stripped from the script before its 72 template is copied. That leaves 4 + 5 + 4
    // = 13 bytes, the E0 length 0D.
    struct Case {
        const char* name;
        bool carry;
        std::int32_t result;
        std::vector<std::shared_ptr<CEXIccTag>> tags;
        const char* apdu;
    } cases[] = {
        {"approval without tags", true, 2, {}, "DED2000006E0048A023030"},
        {"referral", true, 4, {}, "DED2000006E0048A023032"},
        {"decline", true, 1, {}, "DED2000006E0048A023531"},
        {"partial approval", true, 3, {}, "DED2000006E0048A023531"},
        {"no answer, or authorised by acquirer or acceptor", false, 2, {}, "DED20000"},
        {"issuer data, scripts and the answer's own 8A at the end",
         true,
         2,
         {tag("0x8A", "3035"), tag("0x91", "0102"), tag("IssuerScriptData", "00ff72039F1801"),
          tag("0x9f26", "11")},
         "DED200000FE00D9102010272039F18018A023035"},
        {"a script value of padding only adds nothing",
         true,
         2,
         {tag("IssuerScriptData", "00Ff0f")},
         "DED2000006E0048A023030"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apduOf(OrvikCommandBuilder::getContinueTransactionCommand(c.carry, c.result, c.tags)),
                  c.apdu);
    }
}

// The amount is 12 decimal digits in minor units, so 1234 becomes 000000001234, and the
// three-digit currency is padded to 0826. Type 2 is sent as 9C 20 and type 1 as 9C 00. The
// contactless start leaves out the three DFA2 items, which cuts the template from 2F (47 bytes) to
// 20 (32 bytes).
TEST(OrvikCommand, TransactionTemplatesCarryAmountDateCurrencyAndType) {
    OrvikTransactionFields fields;
    fields.totalMinor = 1234;
    fields.currencyNumericCode = "826";
    fields.currencyExponent = 2;
    fields.transactionType = 2;
    fields.now = localNoonish();
    fields.commonDebitMode = 1;
    const auto start = OrvikCommandBuilder::getStartTransactionCommand(fields);
    EXPECT_EQ(apduOf(start),
              "DED10000"
              "31"
              "E02F"
              "9F0206000000001234"
              "9A03240615"
              "9F2103214530"
              "9C0120"
              "DFA2030101"
              "5F2A020826"
              "5F360102"
              "DFA2040101"
              "DFA20D0101");
    fields.transactionType = 1;
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getStartContactlessTransactionCommand(fields)),
              "DEC10700"
              "22"
              "E020"
              "9F0206000000001234"
              "9A03240615"
              "9F2103214530"
              "9C0100"
              "5F2A020826"
              "5F360102");
    // The masked number travels as ASCII characters, asterisks included, so its ten characters
    // give the length 0A.
    const Bytes masked{'4', '7', '6', '1', '*', '*', '0', '1', '1', '9'};
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getOnlinePinCommand(masked, fields)),
              "DED60100"
              "25"
              "E023"
              "9F0206000000001234"
              "500120"
              "DFAE220A" +
                  hexOf(masked) +
                  "5F2A020826"
                  "5F360102");
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getSetSystemClockCommand(fields.now)),
              "D01000000DE00B9A032406159F2103214530");
}

// DFA206 holds three two-byte numbers: 0000, 002D, 0000 for the gratuity and 0039, 003A, 003B for
// the selection.
TEST(OrvikCommand, NumericEntryVariants) {
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getGratuityCommand(2)),
              "D204000112E010DFA2060600000"
              "02D0000DFA207020602");
    EXPECT_EQ(apduOf(OrvikCommandBuilder::getCreditDebitSelectionCommand()),
              "D204010112E010DFA206060039003A003BDFA207020100");
}

TEST(OrvikCommand, FileTransfersChunkAsThePadTakesThem) {
    // 249 bytes is one more than a full chunk, so the transfer needs a select and two updates.
    // Each byte equals its index, which is why the last APDU ends in F8 F8: the first is the low
    // offset byte 248, the second the file's byte at 248.
    Bytes file(249);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i);
    const auto update = OrvikCommandBuilder::updateBinary("emv.cfg", file, 0x01);
    ASSERT_EQ(update.size(), 3u);
    EXPECT_EQ(apduOf(std::get<std::shared_ptr<Command>>(update[0])),
              "00A40100"
              "07" +
                  hexOf(Bytes{'e', 'm', 'v', '.', 'c', 'f', 'g'}));
    const auto& first = std::get<std::shared_ptr<Command>>(update[1])->apdu();
    // F9 counts the low offset byte plus 248 file bytes; with the five bytes before them the APDU
    // reaches 254.
    EXPECT_EQ(hexOf(Bytes(first.begin(), first.begin() + 6)), "00D68000F900") << "248 bytes at offset 0";
    EXPECT_EQ(first.size(), 6u + 248u);
    EXPECT_EQ(Bytes(first.begin() + 6, first.end()), Bytes(file.begin(), file.begin() + 248));
    EXPECT_EQ(apduOf(std::get<std::shared_ptr<Command>>(update[2])), "00D6800002F8F8")
        << "1 byte at offset 248";

    // The buffer ends one byte after the offset, so a single AB is sent. P1 is 80 with the top
    // offset byte 01 added, giving 81.
    const auto far = OrvikCommandBuilder::getUpdateBinaryCommand(Bytes(0x012345 + 1, 0xAB), 0x012345, 1);
    EXPECT_EQ(apduOf(far), "00D681230245AB") << "offset bits 16-23 in P1, 8-15 in P2, 0-7 in the data";

    // Reads take up to 252 bytes (FC), so 600 splits into 252, 252 and 96 (60). The last starts at
    // 504 = 0x1F8, which puts 01 in P2 and F8 in the data.
    const auto reads = OrvikCommandBuilder::getFile(600);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(apduOf(std::get<std::shared_ptr<Command>>(reads[0])), "00B080000100FC");
    EXPECT_EQ(apduOf(std::get<std::shared_ptr<Command>>(reads[1])), "00B0800001FCFC");
    EXPECT_EQ(apduOf(std::get<std::shared_ptr<Command>>(reads[2])), "00B0800101F860");
    EXPECT_TRUE(OrvikCommandBuilder::getFile(0).empty());
    EXPECT_TRUE(OrvikCommandBuilder::getFile(-5).empty());

    // Three bytes over the chunk size force a second round. Each header states the offset and size
    // of the raw bytes after it: 000000 and 100000, then 100000 and 000003.
    const Bytes big(OrvikCommandBuilder::kStreamChunk + 3, 0x5A);
    const auto stream = OrvikCommandBuilder::streamBinary("fw.bin", big, 0x01);
    ASSERT_EQ(stream.size(), 5u);
    EXPECT_EQ(apduOf(std::get<std::shared_ptr<Command>>(stream[1])),
              "00D7000015E013DFA30103000000DFA30203100000DFA3030164");
    EXPECT_EQ(std::get<Bytes>(stream[2]).size(), OrvikCommandBuilder::kStreamChunk);
    EXPECT_EQ(apduOf(std::get<std::shared_ptr<Command>>(stream[3])),
              "00D7000015E013DFA30103100000DFA30203000003DFA3030164");
    EXPECT_EQ(std::get<Bytes>(stream[4]), Bytes(3, 0x5A));
    EXPECT_EQ(OrvikCommandBuilder::streamBinary("empty", {}, 0x01).size(), 1u) << "only the select";
}

}  // namespace
}  // namespace vendamo
