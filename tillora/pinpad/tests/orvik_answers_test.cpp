/*
 * Runs the static OrvikAnswers helpers that turn the pad's answers, version strings and error
 * bytes into usable values, and that lay out text for its display. Most tests walk a table of
 * cases, with SCOPED_TRACE marking the failing row. Two helpers build on others: templateObjects
 * feeds serialNumber and namedVersions, and filesToSend takes a callback made from
 * isVersionSameOrHigher. No state passes between tests.
 */
#include "tillora/pinpad/orvik_answers.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vendamo {
namespace {

using vplatform::Bytes;

// A line holds 21 characters, and half of the free room, rounded down, goes in front: "Please
// Insert Card" has 18, so (21 - 18) / 2 gives 1 space. A word longer than a line is cut at 21,
// which splits 45 W's into 21, 21 and 3.
TEST(OrvikAnswers, DisplayTextIsCentredOnThreeLinesAtMost) {
    const std::string longWord(45, 'W');
    struct Case {
        const char* name;
        std::string text;
        std::string laidOut;
    } cases[] = {
        {"two lines", "Please Insert Card Press X to cancel", " Please Insert Card\n  Press X to cancel\n"},
        {"a 45-character word", longWord,
         std::string(21, 'W') + "\n" + std::string(21, 'W') + "\n" + std::string(9, ' ') + "WWW\n"},
        {"five lines keep three", "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbb cccccccccccccccccccc dddd eeee",
         "aaaaaaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbbbbbb\ncccccccccccccccccccc\n"},
        {"repeated spaces are skipped", "  Shop   Name ", "      Shop Name\n"},
        {"empty", "", ""},
        {"21 characters exactly", std::string(21, 'x'), std::string(21, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrvikAnswers::centreAlignDisplayText(c.text), c.laidOut);
    }
}

// Both parts compare as numbers, so 1-9 is below 1-12 although it sorts after it as text. A string
// on either side that is not two numbers joined by a dash gives false, so an unreadable version
// cannot count as high enough.
TEST(OrvikAnswers, MpiVersionsCompareMajorThenMinor) {
    struct Case {
        const char* device;
        const char* wanted;
        bool result;
    } cases[] = {
        {"1-30", "1-31", false}, {"1-42", "1-31", true},  {"1-42", "1-42", true}, {"2-0", "1-31", true},
        {"2-0", "1-42", true},   {"1-9", "1-12", false},  {"1-12", "1-12", true}, {"", "1-12", false},
        {"1-2-3", "1-1", false}, {"1.45", "1-12", false}, {"1-45", "x-1", false}, {"10-0", "9-99", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " vs " + c.wanted);
        EXPECT_EQ(OrvikAnswers::isVersionSameOrHigher(c.device, c.wanted), c.result);
    }
}

// A stored version may carry a minimum MPI after a comma: "3,2-10" is version 3 for pads from 2-10
// on, which this pad at 1-45 does not reach. A file with an empty version is listed but leaves
// anyReal false.
TEST(OrvikAnswers, StoredFilesToSendFollowVersionsAndMinimums) {
    const auto mpi145 = [](std::string_view minimum) {
        return OrvikAnswers::isVersionSameOrHigher("1-45", minimum);
    };
    struct Case {
        const char* name;
        OrvikAnswers::Versions device;
        OrvikAnswers::Versions stored;
        std::vector<std::string> sent;
        bool anyReal;
    } cases[] = {
        {"same version in another case", {{"mpi", "1-31A"}}, {{"mpi", "1-31a"}}, {}, false},
        {"newer stored", {{"emv.cfg", "1"}}, {{"emv.cfg", "2"}}, {"emv.cfg"}, true},
        {"missing on the pad", {}, {{"emv.cfg", "2"}}, {"emv.cfg"}, true},
        {"minimum MPI not reached", {}, {{"new.cfg", "3,2-10"}}, {}, false},
        {"minimum MPI reached", {}, {{"new.cfg", "3,1-31"}}, {"new.cfg"}, true},
        {"empty version alone", {}, {{"blank.cfg", ""}}, {"blank.cfg"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool anyReal = false;
        EXPECT_EQ(OrvikAnswers::filesToSend(c.device, c.stored, mpi145, &anyReal), c.sent);
        EXPECT_EQ(anyReal, c.anyReal);
    }
}

// The list is edited in place: A.sig stays while A is listed with it and goes when A is missing.
TEST(OrvikAnswers, ASignatureTravelsOnlyWithTheFileItSigns) {
    std::vector<std::string> both{"A", "A.sig"};
    OrvikAnswers::removeRedundantSignaturesFromFileUpdateCollectionSignatureFileNames(both, {"A.sig"});
    EXPECT_EQ(both, (std::vector<std::string>{"A", "A.sig"}));
    std::vector<std::string> alone{"A.sig", "B"};
    OrvikAnswers::removeRedundantSignaturesFromFileUpdateCollectionSignatureFileNames(alone, {"A.sig"});
    EXPECT_EQ(alone, (std::vector<std::string>{"B"}));
}

TEST(OrvikAnswers, TemplatesAreReadWithinTheirLength) {
    // E1 with two "ed" items and a serial, then SW1 SW2 that are not part of the template.
    const Bytes answer{0xE1, 0x16, 0x9F, 0x1E, 0x02, 'S', '1',  0xED, 0x0A, 0xDF, 0x0D, 0x03, 'O',
                       'S',  '1',  0xDF, 0x7F, 0x01, '3', 0xED, 0x03, 0xDF, 0x0D, 0x00, 0x90, 0x00};
    // The outer length 0x16 covers 22 bytes: 5 for the serial, 12 for the first ED item and 5 for
    // the second, so parsing must stop before 90 00.
    const auto objects = OrvikAnswers::templateObjects(answer);
    EXPECT_EQ(OrvikAnswers::serialNumber(objects), "S1");
    const auto named = OrvikAnswers::namedVersions(objects);
    ASSERT_EQ(named.size(), 1u) << "an item without a name gives no entry";
    EXPECT_EQ(named[0].name, "OS1");
    EXPECT_EQ(named[0].version, "3");
    EXPECT_EQ(OrvikAnswers::sw1(answer), 0x90);
    // 0x84 announces four more length bytes, but one follows.
    EXPECT_TRUE(OrvikAnswers::templateValues(Bytes{0xE1, 0x84, 0xFF}).empty()) << "an unreadable length";
    EXPECT_TRUE(OrvikAnswers::templateValues(Bytes{0xE1, 0x7F, 0xC3, 0x01}).count("c3") == 0)
        << "an item cut short by the message end is not read";
}

TEST(OrvikAnswers, PadClockIsReadOnThePhonesTimeZone) {
    // Each byte holds two decimal digits, so 0x24 0x06 0x15 is 2024-06-15; tm counts years from
    // 1900 and months from 0, hence 124 and 5 below.
    const auto when = OrvikAnswers::padClock({{"9a", {0x24, 0x06, 0x15}}, {"9f21", {0x21, 0x45, 0x30}}});
    ASSERT_TRUE(when);
    const std::time_t t = std::chrono::system_clock::to_time_t(*when);
    std::tm parts{};
    localtime_r(&t, &parts);
    EXPECT_EQ(parts.tm_year, 124);
    EXPECT_EQ(parts.tm_mon, 5);
    EXPECT_EQ(parts.tm_mday, 15);
    EXPECT_EQ(parts.tm_hour, 21);
    EXPECT_EQ(parts.tm_sec, 30);
    EXPECT_FALSE(OrvikAnswers::padClock({{"9f21", {0x21, 0x45, 0x30}}})) << "no date";
    EXPECT_FALSE(OrvikAnswers::padClock({{"9a", {0x24, 0x13, 0x15}}, {"9f21", {0x21, 0x45, 0x30}}}))
        << "month 13";
    // A plain mktime would roll this date over to 2 March, so it has to be refused explicitly.
    EXPECT_FALSE(OrvikAnswers::padClock({{"9a", {0x24, 0x02, 0x31}}, {"9f21", {0x00, 0x00, 0x00}}}))
        << "31 February";
    EXPECT_FALSE(OrvikAnswers::padClock({{"9a", {0x24, 0x0A, 0x15}}, {"9f21", {0x21, 0x45, 0x30}}}))
        << "not BCD";
}

// The same byte means different things per step: 0xE6 is 10009 after an initialise but 10023 after
// an import, so the three maps cannot be merged.
TEST(OrvikAnswers, P2peFailuresMapToTheirCodes) {
    struct Case {
        long (*map)(std::uint8_t);
        std::uint8_t byte;
        long code;
    } cases[] = {
        {OrvikAnswers::p2peStatusError, 0x83, 10006},     {OrvikAnswers::p2peStatusError, 0x80, 10003},
        {OrvikAnswers::p2peStatusError, 0x81, 10004},     {OrvikAnswers::p2peStatusError, 0x85, 10008},
        {OrvikAnswers::p2peStatusError, 0x86, 10003},     {OrvikAnswers::p2peInitialiseError, 0xE0, 10010},
        {OrvikAnswers::p2peInitialiseError, 0xE5, 10015}, {OrvikAnswers::p2peInitialiseError, 0xE6, 10009},
        {OrvikAnswers::p2peImportError, 0xE6, 10023},     {OrvikAnswers::p2peImportError, 0xE0, 10017},
        {OrvikAnswers::p2peImportError, 0x10, 10016},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(c.map(c.byte), c.code);
    }
}

}  // namespace
}  // namespace vendamo
