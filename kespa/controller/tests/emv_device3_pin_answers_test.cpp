// The PIN answers decoded on their own, through a recording event sink.

#include "kespa/controller/commands/emv_device3_pin_answers.h"

#include <gtest/gtest.h>

#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// The tests drive the PIN decoder with literal TLV answers and compare the recorded event and its
// slots with a table or fixed values. The host supplies the product's default entry source when
// the decoder asks and records what the decoder sends. Since that default is plain mutable state,
// a test sets it before the call it should affect.
class RecordingPinHost final : public EmvDevice3_PinAnswers::Host, public RecordingSink {
  public:
    std::int32_t defaultPinEntryKeySource() const override { return productDefault; }
    std::int32_t productDefault = EmvDevice3_GlobalEnum_PinEntrySource_Keypad;
};

class PinAnswersTest : public ::testing::Test {
  protected:
    RecordingPinHost host;
    // Built on the host, so the host has to remain the earlier member.
    EmvDevice3_PinAnswers answers{host};
};

TEST_F(PinAnswersTest, ThePinIsTypedWhereTheReaderSaysOrWhereTheProductDefaultsTo) {
    struct Case {
        const char* tlv;
        std::int32_t productDefault;
        std::int32_t source;
    };
    // The first two rows pair the reader's value with the opposite default: DF8205 = 00 must give
    // Phone although the default is Keypad, and 01 the reverse. A decoder that ignored the tag
    // would fail both.
    const Case cases[] = {
        {"DF82050100", EmvDevice3_GlobalEnum_PinEntrySource_Keypad,
         EmvDevice3_GlobalEnum_PinEntrySource_Phone},
        {"DF82050101", EmvDevice3_GlobalEnum_PinEntrySource_Phone,
         EmvDevice3_GlobalEnum_PinEntrySource_Keypad},
        {"", EmvDevice3_GlobalEnum_PinEntrySource_Phone, EmvDevice3_GlobalEnum_PinEntrySource_Phone},
        {"", EmvDevice3_GlobalEnum_PinEntrySource_Keypad, EmvDevice3_GlobalEnum_PinEntrySource_Keypad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        host.clear();
        // clear() comes from the sink base and can't reset this field, so every row sets it anew.
        host.productDefault = c.productDefault;
        answers.pinRequest(tlv(c.tlv));
        EXPECT_EQ(host.only().event, E::PS_onRequestPinEntry);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), c.source);
    }
}

TEST_F(PinAnswersTest, TheEntryResultIsTheStatusTablesOrAnError) {
    struct Case {
        const char* tlv;
        E event;
        std::int32_t value;
    };
    // Three kinds of failure stay apart: 03 and 07 are known statuses reported as InvalidInput, 09
    // is an unmapped status, and the last row has data in CE but no DF51 at all, which gives
    // Unknown instead of a success.
    const Case cases[] = {
        {"DF510100CE0411223344DF050299AA", E::PS_onReturnPinEntryResult, 198},
        {"DF510101", E::PS_onReturnPinEntryResult, 199},
        {"DF510106", E::PS_onReturnPinEntryResult, 205},
        {"DF510103", E::PS_onError, EmvDevice3_GlobalEnum_ErrorType_InvalidInput},
        {"DF510107", E::PS_onError, EmvDevice3_GlobalEnum_ErrorType_InvalidInput},
        {"DF510109", E::PS_onError, EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
        {"CE0411223344", E::PS_onError, EmvDevice3_GlobalEnum_ErrorType_Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        host.clear();
        answers.pinEntryResult(tlv(c.tlv));
        EXPECT_EQ(host.only().event, c.event);
        // Error events must carry the later flag too, not just the results.
        EXPECT_TRUE(host.only().later);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), c.value);
    }
    host.clear();
    // CE holds four bytes, 11223344, which go out twice: in the first string slot and under "epb"
    // in the dictionary. DF05 holds 99AA for the second string slot.
    answers.pinEntryResult(tlv("DF510100CE0411223344DF050299AA"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "11223344");
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData2), "99AA");
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["epb"], "11223344");
}

TEST_F(PinAnswersTest, EncryptionResultsSucceedOnlyWithTheirDataAndCarryTheReadersError) {
    // No status tag is sent here: success follows from CE and DF05 being there.
    answers.encryptPinResult(tlv("CE0411223344DF050299AA"));
    EXPECT_EQ(host.only().event, E::PS_onReturnEncryptPinResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);

    host.clear();
    // The code byte 1B is hexadecimal and appears in the text as decimal 27.
    answers.encryptPinResult(tlv("DF822D011B"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), false);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["errorMessage"],
              "Error Code 27 - PAN Wrong Length");

    host.clear();
    // Unlike the PIN answer, this one brings a DE status of 00, and its data sits in DF1F and
    // DF06, which fill the first and second string slots.
    answers.encryptDataResult(tlv("DE0100DF1F02ABCDDF060201FF"));
    EXPECT_EQ(host.only().event, E::PS_onReturnEncryptDataResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "ABCD");
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData2), "01FF");
}

}  // namespace
}  // namespace draviton
