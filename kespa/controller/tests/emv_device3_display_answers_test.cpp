// The display answers decoded on their own, through a recording event sink.

#include "kespa/controller/commands/emv_device3_display_answers.h"

#include <gtest/gtest.h>

#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// The sink is declared before the decoder that is handed it, so it is built first and outlives the
// decoder.
class DisplayAnswersTest : public ::testing::Test {
  protected:
    RecordingSink host;
    EmvDevice3_DisplayAnswers answers{host};
};

TEST_F(DisplayAnswersTest, APromptResultIsTheReadersButtonOrAnError) {
    struct Case {
        const char* tlv;
        E event;
        std::int32_t value;
    };
    // Each string is tag, length and value in hex: DF8524 01 02 carries code 02 and gives 276.
    // Code FF is reported as invalid input, and 09, which has no result of its own, as an unknown
    // status.
    const Case cases[] = {
        {"DF85240100DE0100", E::PS_onReturnDisplayPromptResult, 273},
        {"DF85240102", E::PS_onReturnDisplayPromptResult, 276},
        {"", E::PS_onReturnDisplayPromptResult, 274},  // no code: cancelled
        {"DF852401FF", E::PS_onError, EmvDevice3_GlobalEnum_ErrorType_InvalidInput},
        {"DF85240109", E::PS_onError, EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        host.clear();
        answers.promptResult(tlv(c.tlv));
        EXPECT_EQ(host.only().event, c.event);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), c.value);
    }
}

TEST_F(DisplayAnswersTest, TheSelectedAccountTypeIsReadAsDecimalDigits) {
    // The value byte of DF860C is 0x12 and comes out as 12, not 18: its two hex digits are read as
    // a decimal number.
    answers.accountSelectionResult(tlv("DF860E0100DF860C0112"));
    EXPECT_EQ(host.only().event, E::PS_onReturnAccountSelectionResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), 249);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_IntValue1), 12);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true) << "no DE: success";

    host.clear();
    // Without DF860E there is no result to report, so the account type is dropped and the answer
    // becomes an error.
    answers.accountSelectionResult(tlv("DF860C0112"));
    EXPECT_EQ(host.only().event, E::PS_onError);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), EmvDevice3_GlobalEnum_ErrorType_Unknown);
}

TEST_F(DisplayAnswersTest, ARefusedLedCommandCarriesTheReadersErrorText) {
    // The reader's error byte is hex and its text decimal: 0x1B is shown as 27.
    answers.ledResult(tlv("DE0101DF822D011B"));
    EXPECT_EQ(host.only().event, E::PS_onReturnControlLEDResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), false);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "Error Code 27 - PAN Wrong Length");

    host.clear();
    // DE 00 means accepted; the text slot is still filled, with an empty string.
    answers.ledResult(tlv("DE0100"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "");
}

}  // namespace
}  // namespace draviton
