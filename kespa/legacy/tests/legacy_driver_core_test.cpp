// What the two old-protocol drivers share, as tables: the command table's lookups, the command history's
// patterns and the reassembly of answers in numbered pieces.

#include "kespa/legacy/legacy_driver_core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/legacy/oropad_driver.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "kespa/legacy/oroswipe_format_protocol.h"

namespace draviton {
namespace {

// One frame of an answer and the step the reassembly must report for it. The hex text starts with
// the piece count and the piece number: 0302BB is piece 2 of 3 with the data byte BB, and a text
// of a single byte has no room for a number.
struct Piece {
    const char* frame;  // hex: total, number, data
    LegacyPieceStep step;
};

using TakePiece = std::function<LegacyPieceStep(std::int32_t& block, std::string& text, vplatform::ByteView)>;

// Feeds the pieces in order from `block` and `text`, each expected to take its step; after the last,
// the answer's text and the block counter are expected to be `endText` and `endBlock`.
void expectPieces(const std::vector<Piece>& pieces, std::int32_t block, std::string text,
                  const TakePiece& take, const std::string& endText, std::int32_t endBlock) {
    // block and text are this function's own copies and go into take by reference, so the state
    // one piece leaves is the state the next one meets.
    for (const auto& p : pieces) {
        SCOPED_TRACE(p.frame);
        EXPECT_EQ(take(block, text, ch3_hex::decode(p.frame)), p.step);
    }
    // Checked besides the steps, since a piece reported as ignored could still have altered the
    // text or the counter.
    EXPECT_EQ(text, endText);
    EXPECT_EQ(block, endBlock);
}

// Checks both directions of the lookup with a shared ID: 0x87 resolves to the row listed first,
// while the second name still resolves to 0x87. A failed lookup shows as an empty name in one
// direction and as nullopt in the other.
TEST(LegacyCommandTableTest, AnIdTakesItsFirstNameAndEveryNameItsId) {
    static constexpr LegacyCommandRow kRows[] = {{"kCmdSet_StartEMVResult_0x87", 0x87},
                                                 {"kCmdSet_StartEmvWithOtherData_0x87", 0x87},
                                                 {"kCmdSet_Ack_0xF1", 0xF1}};
    constexpr LegacyCommandTable table{kRows};
    EXPECT_EQ(table.nameOf(0x87), "kCmdSet_StartEMVResult_0x87");
    EXPECT_EQ(table.nameOf(0xF1), "kCmdSet_Ack_0xF1");
    EXPECT_EQ(table.nameOf(0x00), "");
    EXPECT_EQ(table.idOf("kCmdSet_StartEmvWithOtherData_0x87"), 0x87);
    EXPECT_EQ(table.idOf("kCmdSet_Unknown_0x01"), std::nullopt);
    const auto dict = table.dictionary();
    // Three rows give three entries because the dictionary is keyed by name; keyed by ID, the two
    // 0x87 rows would fall into one.
    EXPECT_EQ(dict.size(), 3u);
    EXPECT_EQ(dict["kCmdSet_Ack_0xF1"], 0xF1);
    // Both protocols' tables answer through it.
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_FormatProtocol::nameOf(0x87), "kCmdSet_StartEMVResult_0x87");
    EXPECT_EQ(EmvDevice3_WPOldProtocl_FormatProtocol::idOf("kCmdSet_CheckCardStatus_0x7A"), 0x7A);
}

// The pattern is held against the newest entries once the skipped ones are dropped. With one
// skipped, 7A F1 7B F1 remains, whose last three are F1 7B F1. With four skipped only 7A remains,
// too short for the pattern 7A F1, so the answer is false although the history begins that way.
TEST(LegacyCommandHistoryTest, EndsWithReadsThePatternBeforeTheSkippedEntries) {
    const LegacyCommandHistory history({0x7A, 0xF1, 0x7B, 0xF1, 0x7B});
    struct Case {
        const char* what;
        // The values behind this list live as long as the array below only because the rows are
        // brace-initialised in place. Rows built as temporaries and copied into a vector would be
        // left pointing at values that are gone.
        std::initializer_list<std::int64_t> ids;
        std::size_t skipped;
        bool ends;
    };
    const Case cases[] = {
        {"the last three", {0x7B, 0xF1, 0x7B}, 0, true},
        {"one entry further back", {0xF1, 0x7B, 0xF1}, 1, true},
        {"a wrong ID", {0x7A, 0xF1, 0x7B}, 0, false},
        {"longer than the history", {0x00, 0x7A, 0xF1, 0x7B, 0xF1, 0x7B}, 0, false},
        {"skipping past the start", {0x7A, 0xF1}, 4, false},
        {"the whole history", {0x7A, 0xF1, 0x7B, 0xF1, 0x7B}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(history.endsWith(c.ids, c.skipped), c.ends);
    }
    EXPECT_EQ(history.idAt(0), 0x7A);
    // Entries count from the oldest at 0, so 5 is one past the five held, and -1 cannot be taken
    // for a one-byte ID.
    EXPECT_EQ(history.idAt(5), -1);
}

// ---- Reassembly ------------------------------------------------------------------------------------------

TEST(LegacyPieceTest, PiecesJoinInOrderAndRepeatsOrGapsAreIgnored) {
    using Step = LegacyPieceStep;
    // All rows use answer ID 0x19. The block counter has two readings: zero or more is the number
    // of the last piece taken, and minus an ID says that this answer is complete. With the guard
    // on, 0101AABB is therefore refused at -0x19 but taken at -0x1B, which belongs to another
    // answer.
    struct Row {
        const char* what;
        std::int32_t startBlock;
        bool guard;
        std::vector<Piece> pieces;
        const char* text;  // the answer after the last piece
        std::int32_t endBlock;
    };
    // In the restart row, pieces 1 and 2 of three bring the counter to 2 and the text to AABB;
    // 0201CC then drops that text and starts again at 1, and 0202DD completes CCDD. In the gap
    // row, piece 3 leaves the counter at 1, where piece 2 is still the one expected.
    const std::vector<Row> rows = {
        {"one frame", 0, true, {{"0101AABB", Step::Complete}}, "AABB", -0x19},
        {"three in order",
         0,
         true,
         {{"0301AA", Step::NeedMore}, {"0302BB", Step::NeedMore}, {"0303CC", Step::Complete}},
         "AABBCC",
         -0x19},
        {"1, 1, 2: the repeat of 1 is ignored",
         0,
         true,
         {{"0301AA", Step::NeedMore}, {"0301AA", Step::Ignored}, {"0302BB", Step::NeedMore}},
         "AABB",
         2},
        {"1, 3: the gap is ignored",
         0,
         true,
         {{"0301AA", Step::NeedMore}, {"0303CC", Step::Ignored}},
         "AA",
         1},
        {"a middle piece never starts an answer", 0, true, {{"0302BB", Step::Ignored}}, "", 0},
        {"piece 1 restarts an answer under way",
         0,
         true,
         {{"0301AA", Step::NeedMore},
          {"0302BB", Step::NeedMore},
          {"0201CC", Step::NeedMore},
          {"0202DD", Step::Complete}},
         "CCDD",
         -0x19},
        {"a complete answer repeated is ignored", -0x19, true, {{"0101AABB", Step::Ignored}}, "", -0x19},
        {"another answer after a complete one is taken",
         -0x1B,
         true,
         {{"0101AABB", Step::Complete}},
         "AABB",
         -0x19},
        {"entries of a list skip the completed guard",
         -0x19,
         false,
         {{"0101AABB", Step::Complete}},
         "AABB",
         -0x19},
        {"a frame without its header is ignored", 0, true, {{"01", Step::Ignored}}, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Made anew for each row because the guard differs between rows.
        const auto take = [&](std::int32_t& block, std::string& text, vplatform::ByteView piece) {
            return legacyTakePiece(block, text, 0x19, row.guard, piece);
        };
        expectPieces(row.pieces, row.startBlock, "", take, row.text, row.endBlock);
    }
}

// The OroSwipe reader ends an answer with a lone byte, and never restarts one: piece 1 while an answer
// comes in is out of order. A piece other than 1 still never starts an answer, and a lone byte hands
// on nothing of an earlier answer's text.
TEST(LegacyPieceTest, OroSwipeRulesALoneByteEndsAnAnswerAndPieceOneDoesNotRestartOne) {
    using Step = LegacyPieceStep;
    // Under these rules a start at -0x19 no longer blocks a new 0x19 answer, unlike the guarded
    // rows of the test above.
    static constexpr LegacyPieceRules kOroSwipe{false, true, false};
    struct Row {
        const char* what;
        std::int32_t startBlock;
        // Leftover text shows when the old answer is dropped: a completing lone byte or a new
        // piece 1 clears it, while an ignored middle piece leaves it as it was.
        const char* startText;  // what an earlier answer left
        std::vector<Piece> pieces;
        const char* text;
        std::int32_t endBlock;
    };
    // In the row with 0201CC the counter stands at 2, so that piece is ignored and 0303DD still
    // completes AABBDD. Under the rules of the first reassembly test the same piece would have
    // thrown AABB away.
    const std::vector<Row> rows = {
        {"a lone byte completes an answer with no data", 0, "", {{"01", Step::Complete}}, "", -0x19},
        {"a lone byte after a complete answer hands none of its text on",
         -0x1B,
         "AABB",
         {{"00", Step::Complete}},
         "",
         -0x19},
        {"a lone byte while an answer comes in is ignored",
         0,
         "",
         {{"0301AA", Step::NeedMore}, {"01", Step::Ignored}},
         "AA",
         1},
        {"piece 1 while an answer comes in is ignored",
         0,
         "",
         {{"0301AA", Step::NeedMore},
          {"0302BB", Step::NeedMore},
          {"0201CC", Step::Ignored},
          {"0303DD", Step::Complete}},
         "AABBDD",
         -0x19},
        {"a middle piece never starts an answer", -0x1B, "EEFF", {{"0202BB", Step::Ignored}}, "EEFF", -0x1B},
        {"piece 1 after a complete answer starts the next",
         -0x19,
         "EEFF",
         {{"0101AABB", Step::Complete}},
         "AABB",
         -0x19},
    };
    // The rules are a static constant, so the lambda needs no capture and one copy serves all
    // rows.
    const auto take = [](std::int32_t& block, std::string& text, vplatform::ByteView piece) {
        return legacyTakePiece(block, text, 0x19, kOroSwipe, piece);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expectPieces(row.pieces, row.startBlock, row.startText, take, row.text, row.endBlock);
    }
}

// The OroPad reader, as its driver joins each answer: a lone byte ends an answer unless it repeats the
// complete one, with no data of an earlier answer; piece 1 while an answer comes in is out of order;
// a piece other than 1 never starts an answer.
TEST(LegacyPieceTest, OroPadRulesALoneByteEndsAnAnswerAndPieceOneDoesNotRestartOne) {
    using Step = LegacyPieceStep;
    constexpr std::string_view kReversal = "kCmdSet_ReversalData_0x19";
    constexpr std::string_view kApplication = "kCmdSet_SelectApplicationList_0x07";
    struct Row {
        const char* what;
        std::string_view name;
        std::int32_t startBlock;
        const char* startText;  // what an earlier answer left
        std::vector<Piece> pieces;
        const char* text;
        std::int32_t endBlock;
    };
    // The two kinds of answer differ when the counter stands at minus their own ID. The reversal
    // (0x19) ignores a repeat there, while an application entry (0x07) is taken, since the entries
    // of one list arrive as separate complete answers under the same ID. The start value -10000 is
    // minus no one-byte ID, so it matches no answer.
    const std::vector<Row> rows = {
        {"a lone byte completes an answer with no data",
         kReversal,
         0,
         "",
         {{"01", Step::Complete}},
         "",
         -0x19},
        {"a lone byte after another complete answer hands none of its text on",
         kReversal,
         -0x1B,
         "AABB",
         {{"00", Step::Complete}},
         "",
         -0x19},
        {"a lone byte after a command cleared the counter hands no text on",
         kReversal,
         -10000,
         "AABB",
         {{"00", Step::Complete}},
         "",
         -0x19},
        {"a lone byte repeating the complete answer is ignored",
         kReversal,
         -0x19,
         "AABB",
         {{"00", Step::Ignored}},
         "AABB",
         -0x19},
        {"a lone byte while an answer comes in is ignored",
         kReversal,
         0,
         "",
         {{"0301AA", Step::NeedMore}, {"01", Step::Ignored}},
         "AA",
         1},
        {"piece 1 while an answer comes in is ignored",
         kReversal,
         0,
         "",
         {{"0301AA", Step::NeedMore},
          {"0302BB", Step::NeedMore},
          {"0201CC", Step::Ignored},
          {"0303DD", Step::Complete}},
         "AABBDD",
         -0x19},
        {"piece 1 repeated right after itself is ignored",
         kReversal,
         0,
         "",
         {{"0301AA", Step::NeedMore}, {"0301CC", Step::Ignored}, {"0302BB", Step::NeedMore}},
         "AABB",
         2},
        {"a middle piece never starts an answer",
         kReversal,
         -10000,
         "EEFF",
         {{"0202BB", Step::Ignored}},
         "EEFF",
         -10000},
        {"an application entry repeated under its ID is taken",
         kApplication,
         -0x07,
         "EEFF",
         {{"0101AABB", Step::Complete}},
         "AABB",
         -0x07},
        {"a lone byte after an application entry completes with no data",
         kApplication,
         -0x07,
         "EEFF",
         {{"00", Step::Complete}},
         "",
         -0x07},
        {"piece 1 while an application entry comes in is ignored",
         kApplication,
         0,
         "",
         {{"0301AA", Step::NeedMore},
          {"0302BB", Step::NeedMore},
          {"0101CC", Step::Ignored},
          {"0303DD", Step::Complete}},
         "AABBDD",
         -0x07},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto id = EmvDevice3_WPOldProtocl_FormatProtocol::idOf(row.name);
        // Stops the test before the optional is read in the lambda below; a name missing from the
        // table would leave it empty.
        ASSERT_TRUE(id.has_value());
        // The rules come from the driver by command name and not from literals here, so a change
        // in what the driver chooses for an answer shows up in these rows.
        const LegacyPieceRules rules = EmvDevice3_WPOldProtocl_MainController::pieceRulesOf(row.name);
        const TakePiece take = [&](std::int32_t& block, std::string& text, vplatform::ByteView piece) {
            return legacyTakePiece(block, text, *id, rules, piece);
        };
        expectPieces(row.pieces, row.startBlock, row.startText, take, row.text, row.endBlock);
    }
}

}  // namespace
}  // namespace draviton
