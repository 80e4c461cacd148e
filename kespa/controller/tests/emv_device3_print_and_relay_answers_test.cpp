// The print session's answers and the firmware update relay, each decoded on its own.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kespa/controller/commands/emv_device3_firmware_relay_answers.h"
#include "kespa/controller/commands/emv_device3_print_answers.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// Stands in for the print session's host. Pieces land in `pieces`, while events and errors go to
// the inherited sink, so a test can tell a piece that was sent from a question raised to the app.
class RecordingPrintHost final : public EmvDevice3_PrintAnswers::Host, public RecordingSink {
  public:
    void sendPrintPiece(const Value& piece) override { pieces.push_back(piece); }
    std::vector<Value> pieces;
};

class PrintAnswersTest : public ::testing::Test {
  protected:
    // Piece i is the single byte i, so a sent piece shows by its content which index was picked.
    // Any pieces already held are replaced.
    void holdPieces(std::size_t count) {
        Value pieces = Value::array();
        for (std::size_t i = 0; i < count; ++i)
            pieces.push_back(Value::binary({static_cast<std::uint8_t>(i)}));
        record->with([&](auto& f) { f.printerCommandDataDict[emv3_print::kPiecesKey] = pieces; });
    }
    RecordingPrintHost host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    // Has to stay declared after `host` and `record`: members are initialised in declaration order
    // and this one is built from both. The record is shared, so what a test writes into it is what
    // the decoder reads.
    EmvDevice3_PrintAnswers answers{host, record};
};

TEST_F(PrintAnswersTest, ARequestedPieceIsSentWithItsIndexAndTheLastIndex) {
    holdPieces(3);
    // DF1B carries 01 and DF8222 the wanted index, 2. Three held pieces are numbered 0 to 2, so
    // the index and the last index both come out as 2.
    answers.printDataRequest(tlv("DF1B0101DF82220102"));
    ASSERT_EQ(host.pieces.size(), 1u);
    EXPECT_EQ(host.pieces[0][kEmvDevice3_Wrapper_NSDataData], Value::binary({2}));
    EXPECT_EQ(host.pieces[0][kEmvDevice3_Wrapper_IntValue1], 2);
    EXPECT_EQ(host.pieces[0][kEmvDevice3_Wrapper_IntValue2], 2);
    EXPECT_TRUE(host.events.empty());

    // A piece beyond the receipt is a communication error; nothing is sent.
    answers.printDataRequest(tlv("DF82220103"));
    // Still the piece of the first request, since the host was not cleared in between.
    EXPECT_EQ(host.pieces.size(), 1u);
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0].type, EmvDevice3_GlobalEnum_ErrorType_CommError);
}

TEST_F(PrintAnswersTest, AReceiptRequestAsksTheAppAndAReprintDropsTheHeldPieces) {
    holdPieces(2);
    // DF1B carries 03 here and no index follows. The 3 is handed to the app in the event, and the
    // held pieces stay.
    answers.printDataRequest(tlv("DF1B0103"));
    EXPECT_EQ(host.only().event, E::PS_onRequestPrintData);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_IntValue1), 3);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), false);
    EXPECT_TRUE(record->read(
        [](const auto& f) { return f.printerCommandDataDict.contains(emv3_print::kPiecesKey); }));

    host.clear();
    // DF1A with 01 marks the reprint: the status flag turns true and the held pieces go.
    answers.printDataRequest(tlv("DF1A0101DF1B0103"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);
    EXPECT_FALSE(record->read(
        [](const auto& f) { return f.printerCommandDataDict.contains(emv3_print::kPiecesKey); }));
}

TEST_F(PrintAnswersTest, APrintResultIsThePrintersStatusAndOnlySuccessWaitsForTheNext) {
    struct Case {
        const char* tlv;
        std::int32_t status;
        std::size_t events;
    };
    // The DF52 byte picks the status: 00 gives 206, 01 gives 207, 09 gives 210. An answer without
    // the tag counts as 00, so it also brings the second event.
    const Case cases[] = {{"DF520100", 206, 2}, {"", 206, 2}, {"DF520101", 207, 1}, {"DF520109", 210, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        host.clear();
        answers.printResult(tlv(c.tlv));
        ASSERT_EQ(host.events.size(), c.events);
        EXPECT_EQ(host.events[0].event, E::PS_onReturnPrintResult);
        EXPECT_EQ(slot(host.events[0], kEmvDevice3_Wrapper_EnumValue1), c.status);
        if (c.events == 2) EXPECT_EQ(host.events[1].event, E::PS_onWaitingReprintOrPrintNext);
    }
    host.clear();
    // Seeded so that the empty dictionary expected below proves that the end of printing cleared
    // it.
    record->with([](auto& f) { f.printModeDict["isCalledStartPrinting"] = true; });
    answers.printDataEnd(tlv("DF82160101"));
    EXPECT_EQ(host.only().event, E::PS_onPrintDataCancelled);
    EXPECT_EQ(record->read([](const auto& f) { return f.printModeDict; }), Value::object());
}

class RecordingUpdateController final : public EmvDevice3_OTAController {
  public:
    // Answers for one selector, and `responds` lets a test withdraw even that after the controller
    // has been registered.
    bool respondsTo(std::string_view selector) const override {
        return responds && selector == "receiveOTAResponse:";
    }
    void receiveOTAResponse(const Value& response) override { responses.push_back(response); }
    bool responds = true;
    std::vector<Value> responses;
};

TEST(FirmwareRelayAnswersTest, TheAnswerGoesWholeToTheUpdateControllerThatTakesIt) {
    auto record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_FirmwareRelayAnswers relay{record};
    relay.updateResult(tlv("DE0100"));  // no update controller: nothing to relay to

    auto update = std::make_shared<RecordingUpdateController>();
    record->setOTAController(update);
    relay.updateResult(tlv("DE0100DF830102ABCD"));
    ASSERT_EQ(update->responses.size(), 1u);
    // Both tags must come through, DE as well as DF8301: the relay passes the answer on without
    // picking from it.
    EXPECT_EQ(update->responses[0]["otaDict_EmvDevice"], tlv("DE0100DF830102ABCD"));
    EXPECT_EQ(update->responses[0]["isTlvCommandFormat"], true);

    // Switched off after registration. The count staying at 1 shows that the relay goes by the
    // controller's present reply, not by one remembered from when it was set.
    update->responds = false;
    relay.updateResult(tlv("DE0100"));
    EXPECT_EQ(update->responses.size(), 1u);
}

}  // namespace
}  // namespace draviton
