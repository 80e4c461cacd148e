// The OroPad old-protocol receive side against the emulated old OroPad reader over BLE, under a
// virtual clock: the intake (names, the session cipher, plain frames inside a session), reassembly
// and the answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "kespa/legacy/tests/oropad_test_support.h"
#include "sim/kespa/oropad_old_reader.h"
#include "sim/kespa_audio/oroswipe_old_reader.h"

namespace draviton::test {
namespace {

using vplatform::Bytes;
using vplatform::Value;

// Eight bytes as hex text: the session takes the text, the reader the decoded bytes.
constexpr const char* kOroPadDecodeToken = "0123456789ABCDEF";

// Starts each test connected over BLE and with no session set up here. A test that needs one calls
// startSession; a test that mixes both kinds of row clears the token on both ends itself.
class OroPadDecoderTest : public OroPadDriverFixture {
  protected:
    void SetUp() override { connect(OroPadLink::LowEnergy); }
    // Both ends must hold the same token: the reader enciphers with it, the driver deciphers with
    // it, and a driver that has one refuses plain answers. Setting just one end would turn good
    // answers into session errors.
    void startSession() {
        session->setCurrentSessionTokenCallFrom(kOroPadDecodeToken, "test");
        reader->setSessionToken(h(kOroPadDecodeToken));
    }
};

// ---- Intake ----------------------------------------------------------------------------------------------

TEST_F(OroPadDecoderTest, IntakeTable) {
    // RawMarked sends the bytes as given with flag 0x40, the mark of an enciphered frame, without
    // enciphering them. A row can so claim encipherment with a length the cipher would not give,
    // or with no session at all.
    enum class Send { Plain, Enciphered, RawMarked };
    struct Row {
        const char* what;
        bool session;
        Send send;
        std::uint8_t id;
        Bytes data;
        const char* event;  // expected event, nullptr for none
        Value args;         // its arguments (a subset is checked)
        // Whether the driver acknowledged the frame. In this table only the frames that get
        // through the intake are; a refused or unknown one stays without an acknowledgement.
        bool acked;
    };
    const Value sessionNotInitialized{{"kEmvDevice3_Wrapper_EnumValue1", 246},
                                      {"kEmvDevice3_Wrapper_StringData1", "SessionNotInitialized (W03)"}};
    // Shared by payloads of six bytes, one byte and none: an enciphered payload that is empty or
    // not made of whole blocks ends as an invalid session and is not read as data.
    const Value tooShort{{"kEmvDevice3_Wrapper_EnumValue1", 248},
                         {"kEmvDevice3_Wrapper_StringData1", "Invalid session (W02)"}};
    const Value plainRefused{{"kEmvDevice3_Wrapper_EnumValue1", 248},
                             {"kEmvDevice3_Wrapper_StringData1", "Invalid session (W07)"}};
    // The rows also fix the order of the checks. The unknown ID 0xEE, sent plain inside a session,
    // gives the unknown-command error and not the refusal of plain frames, so the name lookup
    // comes first. Known plain answers inside a session are then refused with W07, apart from
    // power-down, which raises nothing and gets no acknowledgement.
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
        // Rows with and without a session take turns on one connection, so each row sets the token
        // on both ends or clears it on both.
        if (row.session) {
            startSession();
        } else {
            session->setCurrentSessionTokenCallFrom("", "test");
            reader->setSessionToken(std::nullopt);
        }
        // The reader's list of heard frames grows through the whole test. Starting the search at
        // this position keeps out an acknowledgement of the same ID from an earlier row.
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
            // Objects are compared by the listed keys alone, so an event may carry more; a plain
            // value such as true must match in full.
            if (row.args.is_object()) {
                for (const auto& [key, value] : row.args.items()) EXPECT_EQ(e.args[key], value) << key;
            } else {
                EXPECT_EQ(e.args, row.args);
            }
        }
        // Time goes on after the expected event so that a second or late one is caught. For rows
        // without an event this is the span in which nothing may come.
        runFor(0.5);
        EXPECT_EQ(events->events().size(), row.event ? 1u : 0u);
        bool ack = false;
        const auto heard = reader->heardFrames();
        // An acknowledgement is an 0xF1 frame whose first data byte is the ID it answers; its
        // status byte is not looked at here.
        for (std::size_t i = heardBefore; i < heard.size(); ++i)
            ack = ack || (heard[i].id == 0xF1 && !heard[i].data.empty() && heard[i].data[0] == row.id);
        EXPECT_EQ(ack, row.acked);
    }
}

// ---- Answers that come in pieces -------------------------------------------------------------------------

// An APDU answer as the reader sends it: length word, response, special check byte.
Bytes oroPadApduAnswer(std::uint16_t word, const Bytes& response, bool damageCheck = false) {
    // For the word 0x0002 and the response 9000 the answer is 00 02 90 00 plus the check byte,
    // with 01 01 in front as piece 1 of 1. The check byte is taken before that header is added, so
    // it covers the word and the response alone.
    Bytes answer{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
    answer.insert(answer.end(), response.begin(), response.end());
    // The seeds come from the channel settings and the check byte from the simulator's routine, so
    // the test holds no check values of its own that a change of settings would make stale.
    const auto seeds = kespaChannelSettings();
    std::uint8_t check =
        sim::OroSwipeOldReader::specialCheckByte(answer, seeds.specialCheckSeed1, seeds.specialCheckSeed2);
    // XOR with a value other than zero is sure to give a different byte, so the damaged answer
    // cannot match by chance.
    answer.push_back(damageCheck ? static_cast<std::uint8_t>(check ^ 0x5A) : check);
    Bytes piece{0x01, 0x01};
    piece.insert(piece.end(), answer.begin(), answer.end());
    return piece;
}

// A key as the CAPK events carry it.
Value oroPadCapkValue(const char* location, const char* rid, const char* index, const char* exponent = "",
                      const char* modulus = "", const char* checksum = "", const char* size = "") {
    // Goes through a CAPK and its own conversion so that the expected value has the full shape of
    // an event, with empty text for the parts left out. The list rows give just the location, RID
    // and index; the detail rows fill in the rest.
    CAPK capk;
    capk.location = location;
    capk.rid = rid;
    capk.index = index;
    capk.exponent = exponent;
    capk.modulus = modulus;
    capk.checksum = checksum;
    capk.size = size;
    return emv3_capk::toValue(capk);
}

TEST_F(OroPadDecoderTest, PieceAnswersTable) {
    // Frames go out in the row's order, each with its own ID, so a row can mix answers, repeat
    // pieces or send them out of order.
    struct Frame {
        std::uint8_t id;
        Bytes data;
    };
    // Application entries are complete one-piece answers under one ID, each with its own total and
    // number after the piece header: 0101 03 02 56495341 is entry 2 of 3, VISA. Entry 1 adds no
    // name, a name ends at a zero byte (4D430041 gives MC), and entry 3 right after entry 1 gives
    // no event.
    struct Row {
        const char* what;
        std::vector<Frame> frames;
        const char* event;  // the one event expected, nullptr for none
        Value args;
    };
    // Builds the arguments of an error event; in this table type 59 goes with communication errors
    // and 61 with an unknown card code.
    const auto error = [](int type, const std::string& message) {
        return Value{{"type", type}, {"message", message}};
    };
    // CAPK list pieces are ordered by number, not by arrival. Put in order, the three give FF8241
    // with length 2C (44 bytes), holding two FF8242 entries of 22 bytes: 4 for tag and length, 18
    // (hex 12) for location, RID and index. The cut between pieces 2 and 3 separates a tag from
    // its length, so the text can be parsed only once it is whole. With piece 2 missing the list
    // ends in an error, whereas other answers pass over a gap in silence.
    const std::vector<Row> rows = {
        {"reversal in two pieces", {{0x19, h("0201AABB")}, {0x19, h("0202CC")}}, "reversalData", "AABBCC"},
        {"a complete answer repeated gives one event",
         {{0x17, h("0101AA")}, {0x19, h("0101AA")}, {0x19, h("0101AA")}},
         "reversalData",
         "AA"},
        {"pieces 1, 1, 2 of two",
         {{0x15, h("020111")}, {0x15, h("020111")}, {0x15, h("020222")}},
         "batchData",
         "1122"},
        {"failure message joins as batch data", {{0x4D, h("0101ABCD")}}, "batchData", "ABCD"},
        {"online request", {{0x0F, h("0101DF0101")}}, "onlineProcess", "DF0101"},
        {"authorisation request", {{0x95, h("0101AB")}}, "onlineProcess", "AB"},
        {"advice raises nothing", {{0x1B, h("0101AB")}}, nullptr, Value()},
        {"EMV card data", {{0x2D, h("0101DEAD")}}, "emvCardData", "DEAD"},
        {"empty EMV card data", {{0x2D, Bytes{}}}, "emvCardData", ""},
        {"empty online request only resets", {{0x0F, Bytes{}}}, nullptr, Value()},
        {"no card", {{0x7B, h("010100")}}, "checkCardResult", Value{{"result", 38}, {"card", nullptr}}},
        {"magnetic head failure",
         {{0x7B, h("010106")}},
         "checkCardResult",
         Value{{"result", 43}, {"card", nullptr}}},
        {"check cancelled", {{0x7B, h("01010A")}}, "cancelCheckCard", true},
        {"key error",
         {{0x7B, h("01010B")}},
         "error",
         error(59, "EmvDevice3_GlobalEnum_ErrorType_CommError - Key Error (WP-01-0B)")},
        {"unknown card code",
         {{0x7B, h("010108")}},
         "error",
         error(61, "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status (WP-01-08)")},
        {"application list",
         {{0x07, h("0101030100")}, {0x07, h("0101030256495341")}, {0x07, h("010103034D430041")}},
         "selectApplication",
         Value::array({"VISA", "MC"})},
        {"application entry out of order",
         {{0x07, h("0101030100")}, {0x07, h("010103034D43")}},
         nullptr,
         Value()},
        {"APDU",
         {{0x79, oroPadApduAnswer(0x0002, h("9000"))}},
         "apduResult",
         Value{{"ok", true}, {"apdu", "9000"}, {"length", 2}}},
        {"padded APDU",
         {{0x79, oroPadApduAnswer(0x8010, h("AABB"))}},
         "apduPkcs7Result",
         Value{{"ok", true}, {"apdu", "AABB"}}},
        {"APDU with a bad check byte",
         {{0x79, oroPadApduAnswer(0x0002, h("9000"), true)}},
         "error",
         error(59, "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 7")},
        {"APDU too short",
         {{0x79, h("01010002")}},
         "error",
         error(59, "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 79")},
        {"empty APDU", {{0x79, Bytes{}}}, "apduResult", Value{{"ok", false}, {"apdu", ""}, {"length", 0}}},
        {"CAPK list, pieces 2, 1, 3 joined in order",
         {{0x6F, h("0302"
                   "01DF824B05A0000000039F220109FF8242")},
          {0x6F, h("0301"
                   "FF82412CFF824212DF824A01")},
          {0x6F, h("0303"
                   "12DF824A0102DF824B05A0000000049F2201F1")}},
         "capkList",
         Value::array(
             {oroPadCapkValue("01", "A000000003", "09"), oroPadCapkValue("02", "A000000004", "F1")})},
        {"CAPK list without its template", {{0x6F, h("0101DE0100")}}, "capkList", Value::array()},
        {"CAPK list, pieces 1 and 3 of 3",
         {{0x6F, h("0301AA")}, {0x6F, h("0303CC")}},
         "error",
         error(59, "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 6F")},
        {"CAPK detail, the first entry with fields",
         {{0x65, h("0101"
                   "FF824200"
                   "FF824240"
                   "DF824A0103DF824B05A0000000259F220160DF824D0401000100DF824E04C0FFEE01"
                   "DF824F140123456789ABCDEF0123456789ABCDEF01234567DF8250020080")}},
         "capkDetail",
         oroPadCapkValue("03", "A000000025", "60", "010001", "C0FFEE01",
                         "0123456789ABCDEF0123456789ABCDEF01234567", "0080")},
        {"CAPK detail without a key", {{0x65, h("0101FF824200")}}, "capkDetail", Value()},
        {"EMV report list, an entry without an index skipped",
         {{0x6B, h("0101"
                   "FF82400EDF2401019F0607A0000000031010"
                   "FF82400A9F0607A0000000051010"
                   "FF82400EDF2401029F0607A0000000041010")}},
         "emvReportList",
         Value{{"01", "A0000000031010"}, {"02", "A0000000041010"}}},
        {"EMV report in two pieces", {{0x6D, h("0201AABB")}, {0x6D, h("0202CC")}}, "emvReport", "AABBCC"},
        {"EMV report piece without its header", {{0x6D, h("01")}}, "emvReport", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row is a fresh exchange, as a new command would start one.
        driver->ResetTimerAndResetTempData();
        events->clear();
        for (const auto& f : row.frames) {
            reader->sendFrame(f.id, f.data);
            // Lets the driver decode this frame before the next one goes out; pieces that arrive
            // together have a test of their own below.
            runFor(0.05);
        }
        if (row.event) {
            ASSERT_TRUE(until([&] { return events->count(row.event) == 1; }, 2));
        }
        runFor(0.5);
        // An assert, because the arguments below are read through the first event, which has to
        // exist. The exact count also fails a row whose repeated piece raised its event twice.
        ASSERT_EQ(events->events().size(), row.event ? 1u : 0u);
        if (row.event) {
            EXPECT_EQ(events->first(row.event)->args, row.args);
        }
        if (!row.frames.empty()) {
            const std::uint8_t id = row.frames.back().id;
            bool acked = false;
            for (const auto& f : reader->heardFrames())
                acked = acked || (f.id == 0xF1 && f.data == Bytes{id, 0x00});
            EXPECT_TRUE(acked) << "every known frame is acknowledged, ignored pieces included";
        }
    }
}

TEST_F(OroPadDecoderTest, KeyAndReportRequestsAnsweredInPiecesByTheReader) {
    // The reader holds keys in locations 01, 02 and 07, which leaves 05 free for the row that asks
    // for an empty slot. A key list carries location, RID and index alone, so the exponents and
    // moduli set here can show up only in a detail request.
    reader->setCapks({{"01", "A000000003", "09", "03", "C0FFEE", "", "0018"},
                      {"02", "A000000004", "F1", "010001", "0123456789ABCDEF",
                       "00112233445566778899AABBCCDDEEFF00112233", "0040"},
                      {"07", "A000000025", "60", "03", "AB", "", "0008"}});
    reader->setEmvReports(
        {{"01", "A0000000031010", h("DF010101")}, {"02", "A0000000041010", h("DF0102AABB")}});
    reader->setAnswerPieceSize(16);  // every list and key answer takes several pieces
    struct Row {
        const char* what;
        std::function<void()> request;
        const char* event;
        Value args;
    };
    // The requests are TLV data: DF824A 01 02 asks for location 02, DF24 01 02 for report 02, and
    // a search gives the RID in DF824B and the index in 9F22. RID A000000025 with index 60 is
    // found at 07. Index 61 of the same RID is not held and gives an empty location, not an error.
    const std::vector<Row> rows = {
        {"key list", [&] { driver->getCAPKList(); }, "capkList",
         Value::array({oroPadCapkValue("01", "A000000003", "09"), oroPadCapkValue("02", "A000000004", "F1"),
                       oroPadCapkValue("07", "A000000025", "60")})},
        {"one key", [&] { driver->getCAPKDetail(h("DF824A0102")); }, "capkDetail",
         oroPadCapkValue("02", "A000000004", "F1", "010001", "0123456789ABCDEF",
                         "00112233445566778899AABBCCDDEEFF00112233", "0040")},
        {"a free slot", [&] { driver->getCAPKDetail(h("DF824A0105")); }, "capkDetail", Value()},
        {"where a key is", [&] { driver->findCAPKLocation(h("DF824B05A0000000259F220160")); }, "capkLocation",
         "07"},
        {"a key the reader lacks", [&] { driver->findCAPKLocation(h("DF824B05A0000000259F220161")); },
         "capkLocation", ""},
        {"report list", [&] { driver->getEmvReportList(); }, "emvReportList",
         Value{{"01", "A0000000031010"}, {"02", "A0000000041010"}}},
        {"one report", [&] { driver->getEmvReport(h("DF240102")); }, "emvReport", "DF0102AABB"},
    };
    // In a session a plain answer would be refused, so each event there comes from deciphered pieces.
    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "in a session" : "plain");
        // The plain round has to come first, since nothing in this test ends a session once it is
        // started.
        if (inSession) startSession();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            events->clear();
            row.request();
            ASSERT_TRUE(until([&] { return events->count(row.event) == 1; }, 3));
            runFor(0.3);
            ASSERT_EQ(events->events().size(), 1u);
            EXPECT_EQ(events->first(row.event)->args, row.args);
            // Idle shows that the exchange is over before the next row sends its request.
            EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
        }
    }
}

TEST_F(OroPadDecoderTest, PiecesArrivingTogetherAfterAnAcknowledgedOneMakeTheirAnswer) {
    // Piece 1 comes alone and is acknowledged; pieces 2 and 3 then come together, so the history holds
    // both before piece 2 is decoded. A session marks every piece enciphered, and that mark is no
    // sign of a frame sent again.
    struct Row {
        const char* what;
        std::uint8_t id;
        std::vector<const char*> pieces;  // hex: total, number, data
        const char* event;
        Value args;
    };
    const std::vector<Row> rows = {
        {"report list",
         0x6B,
         {"0301FF82400EDF24", "030201019F0607A0", "0303000000031010"},
         "emvReportList",
         Value{{"01", "A0000000031010"}}},
        {"key list",
         0x6F,
         {"0301FF82412CFF824212DF824A0101DF824B05", "0302A0000000039F220109FF824212DF824A0102",
          "0303DF824B05A0000000049F2201F1"},
         "capkList",
         Value::array(
             {oroPadCapkValue("01", "A000000003", "09"), oroPadCapkValue("02", "A000000004", "F1")})},
    };
    const Bytes token = h(kOroPadDecodeToken);
    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "in a session" : "plain");
        if (inSession) startSession();
        // Pieces 2 and 3 bypass the reader and go straight into the channel, so the test makes the
        // line's bytes itself: encipher if in a session, then frame, then stuff. The flag 0x40 has
        // to go with the enciphering, or the driver would take the payload for a plain answer and
        // refuse it.
        const auto line = [&](std::uint8_t id, const char* piece) {
            const Bytes data = h(piece);
            return sim::OroPadOldReader::stuff(
                inSession ? sim::OroPadOldReader::frame(id, sim::OroPadOldReader::encipher(token, data), 0x40)
                          : sim::OroPadOldReader::frame(id, data));
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            driver->ResetTimerAndResetTempData();
            events->clear();
            // A count and not a yes or no, since the acknowledgements of the plain round are still
            // in the reader's list during the session round.
            const auto acked = [&] {
                std::size_t n = 0;
                for (const auto& f : reader->heardFrames())
                    n += f.id == 0xF1 && f.data == Bytes{row.id, 0x00};
                return n;
            };
            const std::size_t ackedBefore = acked();
            if (inSession) {
                reader->sendEncipheredFrame(row.id, h(row.pieces[0]));
            } else {
                reader->sendFrame(row.id, h(row.pieces[0]));
            }
            // Holds pieces 2 and 3 back until piece 1 is acknowledged. The history then reads
            // answer, 0xF1, answer, answer, which is the very pattern the repeat filter looks for,
            // and only the flag byte tells these pieces from a frame sent again.
            ASSERT_TRUE(until([&] { return acked() == ackedBefore + 1; }, 1));
            const Bytes second = line(row.id, row.pieces[1]);
            const Bytes third = line(row.id, row.pieces[2]);
            // Handed over from the decoding loop itself, both are queued before either is decoded.
            channel->sendAndDecodeThread()->post([this, second, third] {
                channel->onBTv4DataReceived(second);
                channel->onBTv4DataReceived(third);
            });
            ASSERT_TRUE(until([&] { return events->count(row.event) == 1; }, 2));
            runFor(0.3);
            ASSERT_EQ(events->events().size(), 1u);
            EXPECT_EQ(events->first(row.event)->args, row.args);
        }
    }
}

TEST_F(OroPadDecoderTest, RepeatFilterTable) {
    // The filter reads the IDs of the channel's history, whichever way each frame went; the reader
    // hears these sends without answering, so nothing else joins the history.
    reader->withholdAcknowledgements(std::nullopt);
    // A frame counts as a repeat when the last four IDs are its ID, 0xF1, its ID, its ID and a
    // flag bit other than 0x40 is set. 0x41 still has 0x01 once 0x40 is masked off, so it counts,
    // while 0x40 alone leaves nothing. IDs 0x21 and 0x19 are exempt even when both conditions
    // hold.
    struct Row {
        const char* what;
        std::vector<std::uint8_t> history;
        std::uint8_t id;
        std::uint8_t flags;  // the frame's status and resend byte
        bool repeat;
    };
    const std::vector<std::uint8_t> resentAfterOurAck{0x6B, 0xF1, 0x6B, 0x6B};
    // The row with three entries ends in the right IDs but lacks the first one, so it is no match;
    // nor are four equal IDs without 0xF1 in second place.
    const std::vector<Row> rows = {
        {"sent again after our acknowledgement", resentAfterOurAck, 0x6B, 0x01, true},
        {"sent again, enciphered", resentAfterOurAck, 0x6B, 0x41, true},
        {"other flag bits count as sent again", resentAfterOurAck, 0x6B, 0x80, true},
        {"not marked", resentAfterOurAck, 0x6B, 0x00, false},
        {"only enciphered", resentAfterOurAck, 0x6B, 0x40, false},
        {"no acknowledgement between", {0x6B, 0x6B, 0x6B, 0x6B}, 0x6B, 0x01, false},
        {"another ID", resentAfterOurAck, 0x6F, 0x01, false},
        {"three entries", {0xF1, 0x6B, 0x6B}, 0x6B, 0x01, false},
        {"a display message never", {0x21, 0xF1, 0x21, 0x21}, 0x21, 0x01, false},
        {"a pieced answer never", {0x19, 0xF1, 0x19, 0x19}, 0x19, 0x01, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The filter reads the newest entries, so each row must start from an empty history. The
        // size check below shows that the row's entries are the only ones in it.
        channel->clearCommandHistory();
        for (const std::uint8_t id : row.history) channel->sendBTv4DataIsResendDataOut(id, false, h("00"));
        ASSERT_EQ(channel->commandHistory().size(), row.history.size());
        const auto name = EmvDevice3_WPOldProtocl_FormatProtocol::nameOf(row.id);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(driver->isReceivedDuplicatedCmdCResendByte(name, row.flags), row.repeat);
    }
    // Lets the sends queued above run out before the fixture is torn down.
    clock->runUntilIdle();
}

TEST_F(OroPadDecoderTest, EachApduAnswerIsTakenWhileARepeatedReversalIsNot) {
    // The APDU event marks its answer done, so the next APDU answer with the same ID is new.
    reader->sendFrame(0x79, oroPadApduAnswer(0x0002, h("9000")));
    ASSERT_TRUE(until([&] { return events->count("apduResult") == 1; }, 2));
    // Same ID, another response and no reset in between: the answer must come through all the
    // same.
    reader->sendFrame(0x79, oroPadApduAnswer(0x0002, h("6A82")));
    ASSERT_TRUE(until([&] { return events->count("apduResult") == 2; }, 2));
    EXPECT_EQ(events->events().back().args["apdu"], "6A82");
    // A complete reversal stays complete until the exchange is cleared.
    reader->sendFrame(0x19, h("0101AA"));
    ASSERT_TRUE(until([&] { return events->count("reversalData") == 1; }, 2));
    // Other data under the same ID is ignored as well, since the complete mark holds the ID and
    // not the content.
    reader->sendFrame(0x19, h("0101BB"));
    runFor(0.5);
    EXPECT_EQ(events->count("reversalData"), 1u);
}

TEST_F(OroPadDecoderTest, AMissingPieceEndsInTheTimeOutOfTheSentCommand) {
    // The reader acknowledges the request; the answer's first piece then arms the 4 s wait.
    driver->getEmvCardData();
    ASSERT_TRUE(until([&] { return reader->countHeard(0x2C) == 1; }, 1));
    // Gives the acknowledgement time to arrive, so that the first piece meets a driver already
    // waiting for the answer.
    runFor(0.1);
    reader->sendFrame(0x2D, h("0301AA"));
    // The driver's acknowledgement shows that piece 1 was taken. Only then is the start time read,
    // because this piece begins the wait being measured.
    ASSERT_TRUE(until([&] { return reader->countHeard(0xF1) == 1; }, 1));
    const auto start = vplatform::monotonicNow();
    reader->sendFrame(0x2D, h("0303CC"));  // piece 2 never comes
    ASSERT_TRUE(until([&] { return events->count("error") == 1; }, 6));
    // The bound lies a little under the 4 s wait, so an error raised at once by the out-of-order
    // piece 3 would fail here.
    EXPECT_GT(secondsSince(start, events->first("error")->at), 3.5);
    EXPECT_EQ(events->count("emvCardData"), 0u);
}

// ---- Card, transaction, display, PIN, phone and amount answers ------------------------------------------

TEST_F(OroPadDecoderTest, CardDialogueAnswersTable) {
    // Events are listed in order because some codes raise two: an unknown PIN code gives the error
    // first and then a PIN result of 199. The codes belong to their ID: FE is known to 0x33 but
    // unknown to 0x71, where it takes that two-event path.
    struct Row {
        const char* what;
        std::uint8_t id;
        const char* data;
        std::vector<std::pair<const char*, Value>> events;  // in order
        std::int32_t state;                                 // controller state afterwards
    };
    const auto error = [](int type, const std::string& message) {
        return Value{{"type", type}, {"message", message}};
    };
    // Block and KSN stay empty unless the answer holds them. After the status byte 00 an answer of
    // ID 0x71 has 8 bytes of block and 10 of KSN; with just 1122 behind the status the result is
    // still 198, but both fields are empty.
    const auto pin = [](int result, const char* epb = "", const char* ksn = "") {
        return Value{{"result", result}, {"epb", epb}, {"ksn", ksn}};
    };
    constexpr std::int32_t idle = EmvDevice3_MainControllerState_Idle;
    constexpr std::int32_t waiting = EmvDevice3_MainControllerState_WaitingForResponse;
    // An amount answer is two bytes of currency code and six of packed digits, with six more for
    // the cashback if there is one. 0840 000000001234 000000000050 gives currency 840, 12.34 and
    // 0.50. The currency sets the decimals: 000000012345 reads as 12.345 under 048, while 392 has
    // none and keeps all twelve digits and a trailing point. Seven bytes are one short of an
    // amount and give an error.
    const std::vector<Row> rows = {
        {"swipe or insert", 0x32, "", {{"waitingForCard", 225}}, idle},
        {"insert", 0x35, "", {{"waitingForCard", 228}}, idle},
        {"PIN request", 0x0B, "", {{"requestPinEntry", nullptr}}, waiting},
        {"PIN result F8", 0x33, "F8", {{"pinEntryResult", pin(198)}}, idle},
        {"PIN result FE", 0x33, "FE", {{"pinEntryResult", pin(199)}}, idle},
        {"PIN result unknown",
         0x33,
         "01",
         {{"error", error(61, "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 33-01")},
          {"pinEntryResult", pin(199)}},
         idle},
        {"swipe PIN with block and KSN",
         0x71,
         "00"
         "1122334455667788"
         "FFFF9876543210E00001",
         {{"pinEntryResult", pin(198, "1122334455667788", "FFFF9876543210E00001")}},
         idle},
        {"swipe PIN short", 0x71, "001122", {{"pinEntryResult", pin(198)}}, idle},
        {"swipe PIN E4", 0x71, "E4", {{"pinEntryResult", pin(203)}}, idle},
        {"swipe PIN FE is unknown",
         0x71,
         "FE",
         {{"error", error(61, "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 71-FE")},
          {"pinEntryResult", pin(199)}},
         idle},
        {"display 2", 0x21, "02", {{"displayText", 114}}, idle},
        {"display 26", 0x21, "1A", {{"displayText", 138}}, idle},
        {"display 27", 0x21, "1B", {{"displayText", 140}}, idle},
        {"display 31", 0x21, "1F", {{"displayText", 139}}, idle},
        {"display 33", 0x21, "21", {{"displayText", 141}}, idle},
        {"display 8 raises nothing", 0x21, "08", {}, idle},
        {"clear display", 0x23, "", {{"clearDisplay", nullptr}}, idle},
        {"final confirm", 0x25, "", {{"finalConfirm", nullptr}}, idle},
        {"terminal time", 0x81, "", {{"terminalTime", nullptr}}, idle},
        {"server connectivity", 0x0D, "", {{"serverConnectivity", nullptr}}, idle},
        {"EMV start from the reader",
         0x87,
         "",
         {{"error", error(61, "EmvDevice3_GlobalEnum_ErrorType_DeviceError 87")}},
         idle},
        {"phone number", 0x73, "00303132", {{"phoneNumber", Value{{"result", 219}, {"phone", "012"}}}}, idle},
        {"phone E2", 0x73, "E2", {{"phoneNumber", Value{{"result", 221}, {"phone", ""}}}}, idle},
        {"phone other", 0x73, "05", {{"phoneNumber", Value{{"result", 222}, {"phone", ""}}}}, idle},
        {"phone empty",
         0x73,
         "",
         {{"error", error(59, "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 73-1")}},
         idle},
        {"amount, two decimals",
         0x57,
         "0840000000001000",
         {{"amount", Value{{"amount", "10.00"},
                           {"cashbackAmount", "0.00"},
                           {"cashback", "0.00"},
                           {"currencyCode", "840"}}}},
         idle},
        {"amount with cashback",
         0x57,
         "0840000000001234000000000050",
         {{"amount", Value{{"amount", "12.34"},
                           {"cashbackAmount", "0.50"},
                           {"cashback", "0.50"},
                           {"currencyCode", "840"}}}},
         idle},
        {"amount, no decimals",
         0x57,
         "0392000000001000",
         {{"amount", Value{{"amount", "000000001000."},
                           {"cashbackAmount", "0"},
                           {"cashback", "0"},
                           {"currencyCode", "392"}}}},
         idle},
        {"amount, three decimals",
         0x57,
         "0048000000012345",
         {{"amount", Value{{"amount", "12.345"},
                           {"cashbackAmount", "0.000"},
                           {"cashback", "0.000"},
                           {"currencyCode", "048"}}}},
         idle},
        {"amount too short",
         0x57,
         "08400000000010",
         {{"error", error(59, "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 57")}},
         idle},
        {"unknown transaction result",
         0x11,
         "0E",
         {{"error", error(61, "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown transaction result (0E)")}},
         idle},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        driver->ResetTimerAndResetTempData();
        // Starts from waiting, so that idle afterwards is a change made by the answer itself.
        controller->updateControllerStateNewState("test", EmvDevice3_MainControllerState_WaitingForResponse);
        // The PIN request goes the other way, from idle to waiting, and so has to start from idle.
        if (row.id == 0x0B) controller->updateControllerStateNewState("test", idle);
        events->clear();
        reader->sendFrame(row.id, h(row.data));
        // Waits for the last listed event alone; the number of events and their order are compared
        // below.
        if (!row.events.empty()) {
            ASSERT_TRUE(until([&] { return events->count(row.events.back().first) == 1; }, 2));
        }
        runFor(0.5);
        const auto got = events->events();
        // The counts must agree before the loop compares by position, or it would read past the
        // end of the shorter list.
        ASSERT_EQ(got.size(), row.events.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, row.events[i].first);
            EXPECT_EQ(got[i].args, row.events[i].second);
        }
        EXPECT_EQ(controllerState(), row.state);
    }
}

TEST_F(OroPadDecoderTest, TransactionResultsWithinTheDelayGiveOneEventWithTheLatest) {
    // Reads the stored result anew at each call, since a later frame replaces it.
    const auto stored = [&] {
        return driver->read([](const auto& r) { return r.tempTransactionResultData; });
    };
    // The first result is still held back when the second arrives, and the second takes its place,
    // so the app hears of the approval alone. In 00 03 02A1B2 the first byte is the result, the
    // next the receipt length and the rest the receipt. A result of one byte, like the 02 here, is
    // read as coming from the old kernel.
    reader->sendFrame(0x11, h("02"));          // declined, old kernel
    reader->sendFrame(0x11, h("000302A1B2"));  // approved with receipt data
    ASSERT_TRUE(until([&] { return events->count("transactionResult") == 1; }, 2));
    runFor(1);
    ASSERT_EQ(events->count("transactionResult"), 1u);
    EXPECT_EQ(events->first("transactionResult")->args["result"], 82);
    EXPECT_EQ(stored()["IsNewEmvKernel"], true);
    EXPECT_EQ(stored()["ReceiptData"], "02A1B2");

    events->clear();
    reader->sendFrame(0x11, h("1400"));  // card removed, receipt length 0
    ASSERT_TRUE(until([&] { return events->count("transactionResult") == 1; }, 2));
    EXPECT_EQ(events->first("transactionResult")->args["result"], 98);
    // A length of 0 must clear the receipt stored by the approval above and not leave 02A1B2
    // behind.
    EXPECT_EQ(stored()["ReceiptData"], "");
    events->clear();
    reader->sendFrame(0x11, h("16"));  // scheme not matched, one byte
    ASSERT_TRUE(until([&] { return events->count("transactionResult") == 1; }, 2));
    EXPECT_EQ(events->first("transactionResult")->args["result"], 99);
    EXPECT_EQ(stored()["IsNewEmvKernel"], false);
}

// ---- Device, init, key and terminal-setting answers -----------------------------------------------------

TEST_F(OroPadDecoderTest, DeviceInformationTable) {
    // The second byte of an answer is the track code and not a length: 0C, 7B and 17 are known,
    // while 55 is not and leaves all three track keys out. Then come three versions of two bytes
    // each (01 02 gives 1.2), the USB and charging flags, and two bytes for the battery.
    struct Row {
        const char* what;
        const char* data;
        Value expected;  // keys checked; a key mapped to null must be absent
    };
    // Taken from the driver's own conversion, so the rows settle when a percentage is given, not
    // what it amounts to: a charging reader gets an empty one.
    const std::string percent = EmvDevice3_WPOldProtocl_MainController::batteryVoltageToPercentage("4.731");
    // Behind the twelve fixed bytes, longer answers carry two bytes of product ID, three of
    // coprocessor version, which is also appended to the firmware version, and then fields that
    // each start with a length byte. In the last row the first of these lengths says 0A but five
    // bytes are left, so this KSN and the ones after it come out empty; reading does not pick up
    // again at 02 BEEF.
    const std::vector<Row> rows = {
        {"twelve bytes",
         "000C0102030405060000"
         "4E20",
         Value{{"isSupportedTrack1", true},
               {"isSupportedTrack2", true},
               {"isSupportedTrack3", false},
               {"hardwareVersion", "1.2"},
               {"bootloaderVersion", "3.4"},
               {"mainProcessorVersion", "5.6"},
               {"isUsbConnected", false},
               {"isCharging", false},
               {"batteryLevel", "4.731"},
               {"productID", ""},
               {"coprocessorVersion", ""},
               {"pinKsn", ""},
               {"emvKsn", ""},
               {"trackKsn", ""},
               {"firmwareVersion", "5.6"},
               {"vendorID", ""},
               {"uid", ""},
               {"batteryPercentage", percent}}},
        {"every field, charging",
         "007B0102030405060101"
         "4E20"
         "1234"
         "010203"
         "0A"
         "0102030405060708090A"
         "00"
         "02"
         "BEEF"
         "00",
         Value{{"isSupportedTrack3", true},
               {"isUsbConnected", true},
               {"isCharging", true},
               {"productID", "1234"},
               {"coprocessorVersion", "010203"},
               {"firmwareVersion", "5.6.010203"},
               {"pinKsn", "0102030405060708090A"},
               {"emvKsn", ""},
               {"trackKsn", "BEEF"},
               {"batteryPercentage", ""}}},
        {"unknown track code",
         "00550102030405060000"
         "4E20",
         Value{
             {"isSupportedTrack1", nullptr}, {"isSupportedTrack2", nullptr}, {"isSupportedTrack3", nullptr}}},
        {"a field longer than the rest",
         "00170102030405060000"
         "4E20"
         "1234"
         "010203"
         "0A"
         "0102"
         "02"
         "BEEF",
         Value{{"isSupportedTrack1", false}, {"pinKsn", ""}, {"emvKsn", ""}, {"trackKsn", ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        events->clear();
        reader->sendFrame(0x09, h(row.data));
        ASSERT_TRUE(until([&] { return events->count("deviceInfo") == 1; }, 2));
        const Value info = events->first("deviceInfo")->args;
        for (const auto& [key, value] : row.expected.items()) {
            SCOPED_TRACE(key);
            // Null in the table stands for a key that must be missing altogether; an event that
            // carried the key with a null value would fail.
            if (value.is_null()) {
                EXPECT_FALSE(info.contains(key));
            } else {
                ASSERT_TRUE(info.contains(key));
                EXPECT_EQ(info[key], value);
            }
        }
    }
    events->clear();
    // Eleven bytes, one short of the fixed part: the battery value has only its first byte, so an
    // error comes in place of the device information.
    reader->sendFrame(0x09, h("000C0102030405060000"
                              "4E"));
    ASSERT_TRUE(until([&] { return events->count("error") == 1; }, 2));
    EXPECT_EQ(events->first("error")->args["message"],
              "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 09-1");
}

TEST_F(OroPadDecoderTest, SettingCapkAndKeyAnswersTable) {
    // The command the reader answers; answers of ID 0x91 are read by it.
    enum class Sent { Nothing, Ota, KeyInjection, InjectSessionKey, DeviceInfo };
    struct Row {
        const char* what;
        std::uint8_t id;
        const char* data;
        const char* event;  // the one event expected, nullptr for none
        Value args;
        Sent sent = Sent::Nothing;  // the command the answer follows
        bool inSession = false;     // the answer comes enciphered
        std::int32_t state = -1;    // controller state afterwards; -1 unchecked
    };
    // The shape shared by key-exchange and session-key events: a flag for success and a dictionary
    // with the data or the reason.
    const auto keyResult = [](bool ok, Value dict) {
        return Value{{"kEmvDevice3_Wrapper_BoolStatus1", ok},
                     {"kEmvDevice3_Wrapper_DictData", std::move(dict)}};
    };
    constexpr std::int32_t idle = EmvDevice3_MainControllerState_Idle;
    constexpr std::int32_t waiting = EmvDevice3_MainControllerState_WaitingForResponse;
    const Bytes token = h(kOroPadDecodeToken);
    // A key answer without the status tag DE counts as success, as does DE 01 00. DE 01 01 is a
    // refusal, with the reason as text in DF827F (42 61 64 is Bad). A session-key injection is
    // confirmed by six bytes with A8 first and 00 last; the four between are free, as A80102030400
    // shows, and five bytes or a leading A9 mean Failed. In a session, a firmware-update answer is
    // expected still enciphered, just as it came over the line.
    const std::vector<Row> rows = {
        {"read setting, found", 0x49, "00AABB", "readTerminalSetting",
         Value{{"result", 211}, {"tag", "AABB"}}},
        {"read setting 2", 0x49, "02", "readTerminalSetting", Value{{"result", 212}, {"tag", ""}}},
        {"read setting 3", 0x49, "03", "readTerminalSetting", Value{{"result", 215}, {"tag", ""}}},
        {"update setting 2", 0x47, "02", "updateTerminalSetting", 214},
        {"update setting 3", 0x47, "03", "updateTerminalSetting", 212},
        {"update setting 4", 0x47, "04", "updateTerminalSetting", 215},
        {"update setting other", 0x47, "09", "updateTerminalSetting", 212},
        {"update CAPK 00", 0x69, "00", "updateCAPK", true},
        {"update CAPK 01", 0x69, "01", "updateCAPK", false},
        {"CAPK location", 0x67, "DF824A0107", "capkLocation", "07"},
        {"CAPK location, none", 0x67, "", "capkLocation", ""},
        {"key exchange, no status tag", 0xA1, "DF827E02ABCD", "keyExchange",
         keyResult(true, {{"data", "ABCD"}})},
        {"key exchange, status 00", 0xA1, "DE0100", "keyExchange", keyResult(true, {{"data", ""}})},
        {"session key refused with a reason", 0xA3, "DE0101DF827F03426164", "injectSessionKey",
         keyResult(false, {{"data", ""}, {"errorMessage", "Bad"}})},
        {"firmware-update answer", 0x91, "00A1B2", "otaResult", vplatform::dataValue(h("00A1B2")), Sent::Ota,
         false, idle},
        {"firmware-update answer in a session is the payload as it came", 0x91, "00A1B2", "otaResult",
         vplatform::dataValue(sim::OroPadOldReader::encipher(token, h("00A1B2"))), Sent::Ota, true, idle},
        {"key-injection answer", 0x91, "A80000000000", nullptr, Value(), Sent::KeyInjection, false, idle},
        {"session-key injection confirmed", 0x91, "A80102030400", "injectSessionKey",
         keyResult(true, Value::object()), Sent::InjectSessionKey, false, idle},
        {"session-key injection, status byte not 00", 0x91, "A80000000001", "injectSessionKey",
         keyResult(false, {{"errorMessage", "Failed"}}), Sent::InjectSessionKey},
        {"session-key injection, short answer", 0x91, "A800000000", "injectSessionKey",
         keyResult(false, {{"errorMessage", "Failed"}}), Sent::InjectSessionKey},
        {"session-key injection, wrong first byte", 0x91, "A90000000000", "injectSessionKey",
         keyResult(false, {{"errorMessage", "Failed"}}), Sent::InjectSessionKey},
        {"0x91 after another command", 0x91, "A80000000000", nullptr, Value(), Sent::DeviceInfo, false,
         waiting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.inSession) {
            startSession();
        } else {
            session->setCurrentSessionTokenCallFrom("", "test");
            reader->setSessionToken(std::nullopt);
        }
        driver->ResetTimerAndResetTempData();
        // Taken before the command goes out, so that the wait below can tell this row's command
        // from those of earlier rows.
        const std::size_t heardBefore = reader->heardCommands().size();
        switch (row.sent) {
            case Sent::Nothing:
                break;
            case Sent::Ota:
                driver->oroPad0Ota("0102");
                break;
            case Sent::KeyInjection:
                driver->keyInjection("0102");
                break;
            case Sent::InjectSessionKey:
                driver->injectSessionKey(
                    Value{{"encSK", "00112233445566778899AABBCCDDEEFF"}, {"kcv", "A1B2C3"}, {"index", 1}});
                break;
            case Sent::DeviceInfo:
                driver->getDeviceInfo();
                break;
        }
        if (row.sent != Sent::Nothing) {
            // An 0x91 answer is read by the command that was sent, so the command must have gone
            // out, and have had time to be acknowledged, before the answer comes.
            ASSERT_TRUE(until([&] { return reader->heardCommands().size() > heardBefore; }, 1));
            runFor(0.1);
        }
        // Set once the command is out, so that nothing the send does to the state can hide the
        // outcome: idle afterwards means that the answer ended the exchange, and waiting that it
        // did not.
        controller->updateControllerStateNewState("test", waiting);
        // Cleared this late so that whatever the sent command itself brought about does not count
        // as the answer's event.
        events->clear();
        if (row.inSession) {
            reader->sendEncipheredFrame(row.id, h(row.data));
        } else {
            reader->sendFrame(row.id, h(row.data));
        }
        if (row.event) {
            ASSERT_TRUE(until([&] { return events->count(row.event) == 1; }, 2));
        }
        runFor(0.3);
        ASSERT_EQ(events->events().size(), row.event ? 1u : 0u);
        if (row.event) {
            EXPECT_EQ(events->first(row.event)->args, row.args);
        }
        if (row.state >= 0) {
            EXPECT_EQ(controllerState(), row.state);
        }
    }
}

TEST_F(OroPadDecoderTest, OldFirmwareInitAndSessionKeyAnswers) {
    // The last two bytes are the version: 03, and 38, which is 56 in decimal, give 03.56.
    reader->sendFrame(0x51, h("0000000000000338"));
    // The answer is judged by the device information the driver keeps, which is polled until the
    // version shows up there.
    ASSERT_TRUE(until([&] {
        return driver->read([](const auto& r) {
            return r.unifiedDeviceInfoDict.value("firmwareVersion", "");
        }) == "03.56";
    }));
    EXPECT_EQ(driver->read([](const auto& r) { return r.unifiedDeviceInfoDict; })["productName"], "OroPad0");

    // The answer of ID 0x91 is read by the command that was sent.
    driver->injectSessionKey(
        Value{{"encSK", "00112233445566778899AABBCCDDEEFF"}, {"kcv", "A1B2C3"}, {"index", 1}});
    ASSERT_TRUE(until([&] { return reader->countHeard(0x90) == 1; }, 1));
    runFor(0.1);
    reader->sendFrame(0x91, h("A80000000000"));
    ASSERT_TRUE(until([&] { return events->count("injectSessionKey") == 1; }, 2));
    EXPECT_EQ(events->first("injectSessionKey")->args["kEmvDevice3_Wrapper_BoolStatus1"], true);
    events->clear();
    driver->injectSessionKey(
        Value{{"encSK", "00112233445566778899AABBCCDDEEFF"}, {"kcv", "A1B2C3"}, {"index", 1}});
    // The count runs through the whole test, so the second injection is the one that brings 0x90
    // to 2.
    ASSERT_TRUE(until([&] { return reader->countHeard(0x90) == 2; }, 1));
    runFor(0.1);
    // Differs from the confirmed answer above in its last byte alone, 01 for 00, and that makes it
    // a failure.
    reader->sendFrame(0x91, h("A80000000001"));
    ASSERT_TRUE(until([&] { return events->count("injectSessionKey") == 1; }, 2));
    EXPECT_EQ(events->first("injectSessionKey")->args,
              (Value{{"kEmvDevice3_Wrapper_BoolStatus1", false},
                     {"kEmvDevice3_Wrapper_DictData", Value{{"errorMessage", "Failed"}}}}));
}

// ---- Acknowledgement statuses ----------------------------------------------------------------------------

TEST_F(OroPadDecoderTest, AcknowledgementStatusTable) {
    // Status 0xF0 makes the driver send again: three sends in all, the first and two more, before
    // it reports. Whether a session is on then decides between a session error and a communication
    // error. The other statuses raise their event after a single send.
    struct Row {
        const char* what;
        bool session;
        std::uint8_t status;
        const char* event;
        Value args;
        std::size_t sends;  // times the command went out before the event
    };
    const auto sessionError = [](int value, const char* text) {
        return Value{{"kEmvDevice3_Wrapper_EnumValue1", value}, {"kEmvDevice3_Wrapper_StringData1", text}};
    };
    const std::vector<Row> rows = {
        {"CRC error three times in a session", true, 0xF0, "sessionError",
         sessionError(248, "Invalid session (W04)"), 3},
        {"CRC error three times", false, 0xF0, "error",
         Value{{"type", 59}, {"message", "EmvDevice3_GlobalEnum_ErrorType_CommError - CRC Error"}}, 3},
        {"battery low, accepted", false, 0xF5, "batteryLow", 34, 1},
        {"battery critically low", false, 0xF6, "batteryLow", 35, 1},
        {"no session", true, 0xF8, "sessionError", sessionError(246, "Invalid session (W05-F8)"), 1},
        {"invalid session", true, 0xF9, "sessionError", sessionError(248, "Invalid session (W06-F9)"), 1},
        {"unknown status", false, 0xEE, "error",
         Value{{"type", 61},
               {"message", "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 1 (EE)"}},
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.session) {
            startSession();
        } else {
            session->setCurrentSessionTokenCallFrom("", "test");
            reader->setSessionToken(std::nullopt);
        }
        driver->ResetTimerAndResetTempData();
        // Sets the status the reader puts in its acknowledgement of 0x26, the command that
        // powerOnIcc sends below.
        reader->setAckStatus(0x26, row.status);
        // The reader counts over the whole test, so the sends of this row are the difference to
        // this value.
        const std::size_t before = reader->countHeard(0x26);
        events->clear();
        driver->powerOnIcc();
        // The limit is longer than in the other tables because two rows go through the resends
        // before their event comes.
        ASSERT_TRUE(until([&] { return events->count(row.event) == 1; }, 10));
        EXPECT_EQ(events->first(row.event)->args, row.args);
        EXPECT_EQ(reader->countHeard(0x26) - before, row.sends);
        // Low battery is reported although the command was accepted, so an exchange may still be
        // open here. The reset keeps its time-out from coming up in the next row.
        driver->ResetTimerAndResetTempData();
        runFor(0.2);
    }
}

TEST_F(OroPadDecoderTest, InitAnswersFollowTheSessionRequest) {
    // Sets the flag that says a session token has been asked for; what the driver makes of 0x51
    // and 0x53 answers depends on it.
    const auto request = [&] {
        controller->setInit0x50Or0x5001FlagValueCallFrom("kEmvDevice3_init0x51_isRequestingSessionToken",
                                                         true, "test");
    };
    // Old firmware while the app asked for a session: the request is dropped with 245.
    request();
    // The same old version, 03.56, that just fills the device information in an earlier test; here
    // the pending request turns it into a session error.
    reader->sendFrame(0x51, h("0000000000000338"));
    ASSERT_TRUE(until([&] { return events->count("sessionError") == 1; }, 2));
    EXPECT_EQ(events->first("sessionError")->args,
              (Value{{"kEmvDevice3_Wrapper_EnumValue1", 245},
                     {"kEmvDevice3_Wrapper_StringData1", "Current firmware do not support session mode."}}));
    // The request must be gone, or a later 0x53 answer would still count as asked for.
    EXPECT_FALSE(controller->isRequestingSessionTokenCallFrom(false, "test"));

    // A session-token answer with no request pending, or with no vendor token, is ignored.
    events->clear();
    reader->sendFrame(0x53, h("DF826F0100"));
    request();
    reader->sendFrame(0x53, h("DF826F0100"));
    // Gives both answers time to be decoded before the check that nothing came of them.
    runFor(0.5);
    EXPECT_TRUE(events->events().empty());

    // Requested, with a vendor token, but the answer names no session mode: a session error.
    session->setCurrentVendorTokenCallFrom("00112233445566778899AABBCCDDEEFF", "test");
    // Asks again, so that this part does not depend on what the ignored answers left of the flag.
    // With the vendor token now set, the same answer bytes are read and end in an error.
    request();
    reader->sendFrame(0x53, h("DF826F0100"));
    ASSERT_TRUE(until([&] { return events->count("sessionError") == 1; }, 2));
    EXPECT_EQ(events->first("sessionError")->args["kEmvDevice3_Wrapper_StringData1"],
              "Firmware do not support session mode.");
    EXPECT_EQ(events->count("sessionInitialized"), 0u);
}

TEST_F(OroPadDecoderTest, EncryptDataPiecesJoinIntoOneResult) {
    // Encrypt-data answers end with the special check byte on the line, as the ICC power-on answer does.
    const auto withCheck = [](const char* hex) {
        Bytes data = h(hex);
        const auto seeds = kespaChannelSettings();
        data.push_back(
            sim::OroSwipeOldReader::specialCheckByte(data, seeds.specialCheckSeed1, seeds.specialCheckSeed2));
        return data;
    };
    driver->encryptData("00112233445566778899");
    ASSERT_TRUE(until([&] { return reader->countHeard(0x42) == 1; }, 1));
    runFor(0.1);
    // Piece 1 carries the ten-byte KSN before its data and piece 2 has data alone, so the result
    // holds the KSN once and AABB joined with CCDD.
    reader->sendFrame(0x43, withCheck("0201"
                                      "FFFF9876543210E00001"
                                      "AABB"));
    reader->sendFrame(0x43, withCheck("0201"
                                      "FFFF9876543210E00001"
                                      "AABB"));  // a repeat is not joined again
    reader->sendFrame(0x43, withCheck("0202"
                                      "CCDD"));
    ASSERT_TRUE(until([&] { return events->count("encryptDataResult") == 1; }, 2));
    EXPECT_EQ(events->first("encryptDataResult")->args,
              (Value{{"data", "AABBCCDD"}, {"ksn", "FFFF9876543210E00001"}}));
}

// A card already in: the reader acknowledges the check and reports the card at once. The driver's own
// card-wait step, due 0.2 s after the acknowledgement, goes with the result: left, it would arm a wait of
// the check's whole time-out and report the reader lost long after the card was read.
TEST_F(OroPadDecoderTest, ACardReportedWithTheAcknowledgementLeavesNoCardWaitBehind) {
    // The reader gets a script with default values and the card goes in before the check starts; a
    // card put in later would not bring the result together with the acknowledgement.
    reader->setEmvScript(sim::OroPadOldReader::EmvScript{});
    reader->insertCard();
    driver->checkCard(Value::object());
    ASSERT_TRUE(until([&] { return events->count("checkCardResult") == 1; }, 2));
    // Read from the driver, so that the loop below follows the check's own time-out and no copy of
    // it.
    const double checkTimeout = driver->read([](const auto& r) { return r.tempCheckCardTimeout; });
    // The card wait runs for the time-out plus 10 s, so going 11 s past the time-out would bring
    // out a wait left behind. The clock moves one second at a time, with the loops run until idle
    // after each step, so that a call which arms another one gets its turn.
    for (double t = 0; t < checkTimeout + 11; t += 1) {
        clock->advance(std::chrono::seconds(1));
        clock->runUntilIdle();
    }
    EXPECT_EQ(events->count("error"), 0u);
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
}

}  // namespace
}  // namespace draviton::test
