// The OroPad old-protocol receive side against the emulated old OroPad reader over BLE, under a
// virtual clock: the intake (names, the session cipher, plain frames inside a session), reassembly
// and the answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/legacy/emv_device3_wp_old_protocl_pieces.h"
#include "kespa/legacy/tests/oropad_test_support.h"

namespace draviton::test {
namespace {

using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kOroPadDecodeToken = "0123456789ABCDEF";

class OroPadDecoderTest : public OroPadDriverFixture {
  protected:
    void SetUp() override { connect(OroPadLink::LowEnergy); }
    void startSession() {
        session->setCurrentSessionTokenCallFrom(kOroPadDecodeToken, "test");
        reader->setSessionToken(h(kOroPadDecodeToken));
    }
};

// ---- Intake ----------------------------------------------------------------------------------------------

TEST_F(OroPadDecoderTest, IntakeTable) {
    enum class Send { Plain, Enciphered, RawMarked };
    struct Row {
        const char* what;
        bool session;
        Send send;
        std::uint8_t id;
        Bytes data;
        const char* event;  // expected event, nullptr for none
        Value args;         // its arguments (a subset is checked)
        bool acked;
    };
    const Value sessionNotInitialized{{"kEmvDevice3_Wrapper_EnumValue1", 246},
                                      {"kEmvDevice3_Wrapper_StringData1", "SessionNotInitialized (W03)"}};
    const Value tooShort{{"kEmvDevice3_Wrapper_EnumValue1", 248},
                         {"kEmvDevice3_Wrapper_StringData1", "Invalid session (W02)"}};
    const Value plainRefused{{"kEmvDevice3_Wrapper_EnumValue1", 248},
                             {"kEmvDevice3_Wrapper_StringData1", "Invalid session (W07)"}};
    const std::vector<Row> rows = {
        {"unknown ID", false, Send::Plain, 0x03, h("00"), "error",
         Value{{"type", 59},
               {"message",
                "EmvDevice3_GlobalEnum_ErrorType_CommError: Command not available, please update API."}},
         false},
        {"unknown ID in a session", true, Send::Plain, 0xEE, h("00"), "error",
         Value{{"type", 59},
               {"message",
                "EmvDevice3_GlobalEnum_ErrorType_CommError: Command not available, please update API."}},
         false},
        {"enciphered without a session", false, Send::RawMarked, 0x29, h("0011223344556677"), "sessionError",
         sessionNotInitialized, false},
        {"plain without a session", false, Send::Plain, 0x29, h("00"), "powerOffIcc", Value(true), true},
        {"enciphered in a session", true, Send::Enciphered, 0x29, h("00"), "powerOffIcc", Value(true), true},
        {"enciphered, not whole blocks", true, Send::RawMarked, 0x29, h("00112233445566"), "sessionError",
         tooShort, false},
        {"enciphered, one byte", true, Send::RawMarked, 0x29, h("00"), "sessionError", tooShort, false},
        {"enciphered, empty", true, Send::RawMarked, 0x29, Bytes{}, "sessionError", tooShort, false},
        {"plain ICC answer in a session", true, Send::Plain, 0x29, h("00"), "sessionError", plainRefused,
         false},
        {"plain PIN result in a session", true, Send::Plain, 0x33, h("FF"), "sessionError", plainRefused,
         false},
        {"plain card result in a session", true, Send::Plain, 0x7B, h("0101040102"), "sessionError",
         plainRefused, false},
        {"plain power-down in a session", true, Send::Plain, 0x4E, h("00"), nullptr, Value(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.session) {
            startSession();
        } else {
            session->setCurrentSessionTokenCallFrom("", "test");
            reader->setSessionToken(std::nullopt);
        }
        const std::size_t heardBefore = reader->heardFrames().size();
        events->clear();
        switch (row.send) {
            case Send::Plain:
                reader->sendFrame(row.id, row.data);
                break;
            case Send::Enciphered:
                reader->sendEncipheredFrame(row.id, row.data);
                break;
            case Send::RawMarked:
                reader->sendFrame(row.id, row.data, 0x40);
                break;
        }
        if (row.event) {
            ASSERT_TRUE(until([&] { return events->count(row.event) == 1; }, 2));
            const auto e = *events->first(row.event);
            EXPECT_EQ(e.thread, std::this_thread::get_id()) << "delivered on the main queue";
            if (row.args.is_object()) {
                for (const auto& [key, value] : row.args.items()) EXPECT_EQ(e.args[key], value) << key;
            } else {
                EXPECT_EQ(e.args, row.args);
            }
        }
        runFor(0.5);
        EXPECT_EQ(events->events().size(), row.event ? 1u : 0u);
        bool ack = false;
        const auto heard = reader->heardFrames();
        for (std::size_t i = heardBefore; i < heard.size(); ++i)
            ack = ack || (heard[i].id == 0xF1 && !heard[i].data.empty() && heard[i].data[0] == row.id);
        EXPECT_EQ(ack, row.acked);
    }
}

// ---- Reassembly ------------------------------------------------------------------------------------------

TEST(OroPadPieceTest, PiecesJoinInOrderAndRepeatsOrGapsAreIgnored) {
    using Step = OroPadPieceStep;
    struct Piece {
        const char* frame;  // hex: total, number, data
        Step step;
    };
    struct Row {
        const char* what;
        std::int32_t startBlock;
        bool guard;
        std::vector<Piece> pieces;
        const char* text;  // the answer after the last piece
        std::int32_t endBlock;
    };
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
        std::int32_t block = row.startBlock;
        std::string text;
        for (const auto& p : row.pieces) {
            SCOPED_TRACE(p.frame);
            EXPECT_EQ(oroPadTakePiece({block, text}, 0x19, row.guard, h(p.frame)), p.step);
        }
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(block, row.endBlock);
    }
}

}  // namespace
}  // namespace draviton::test
