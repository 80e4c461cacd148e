// The EMV transaction's answers decoded on their own, through a recording event sink.

#include "kespa/controller/commands/emv_device3_emv_answers.h"

#include <gtest/gtest.h>

#include <memory>

#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// One object is both the host the decoder calls and the sink the tests read. It ends no
// transaction itself: it counts the calls whose answer carries DF8221 with the value 01.
class RecordingEmvHost final : public EmvDevice3_EmvAnswers::Host, public RecordingSink {
  public:
    void endTransactionIfLast(const Value& tlv) override {
        if (tlv.contains("DF8221") && tlv["DF8221"] == "01") ++transactionEnds;
    }
    int transactionEnds = 0;
};

class EmvAnswersTest : public ::testing::Test {
  protected:
    RecordingEmvHost host;
    // The record is shared with the decoder, so a test can put state in before an answer and look
    // at what the decoder left there afterwards.
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_EmvAnswers answers{host, record};
};

TEST_F(EmvAnswersTest, TheTransactionResultIsTheTablesResultOrAnErrorForAnUnknownCode) {
    struct Case {
        const char* tlv;
        E event;
        std::int32_t value;
    };
    // The results don't follow from the code by a fixed offset: 00 gives 82 and 09 gives 91, but
    // 18 gives 101. A code without a result, such as 77, has to end as an error and not as a
    // made-up result.
    const Case cases[] = {
        {"DF2A0100", E::PS_onReturnTransactionResult, 82},  // approved
        {"DF2A0109", E::PS_onReturnTransactionResult, 91},
        {"DF2A0118", E::PS_onReturnTransactionResult, 101},
        {"", E::PS_onReturnTransactionResult, 83},  // no code: terminated
        {"DF2A0177", E::PS_onError, EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        host.clear();
        answers.transactionResult(tlv(c.tlv));
        EXPECT_EQ(host.only().event, c.event);
        // The result is marked for later delivery, unlike the closed amount entry further down,
        // which must go out at once.
        EXPECT_TRUE(host.only().later);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), c.value);
    }
}

TEST_F(EmvAnswersTest, AReaderErrorCodeComesBeforeTheResultAndTheLastCommandEndsTheTransaction) {
    // The flag is set beforehand so that its removal by the result can be seen.
    record->with(
        [](auto& f) { f.amountDataDict[kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice] = true; });
    // Three fields in one answer: DF2A 00 is the approved result, DF825D 05 the reader's error
    // code and DF8221 01 the mark of the last command. The error must not swallow the result.
    answers.transactionResult(
        tlv("DF2A0100DF825D0105DF822101"
            "01"));
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0].event, E::PS_onError);
    EXPECT_EQ(slot(host.events[0], kEmvDevice3_Wrapper_StringData1), "ErrorCode: 05");
    EXPECT_EQ(host.events[1].event, E::PS_onReturnTransactionResult);
    EXPECT_EQ(host.transactionEnds, 1);
    EXPECT_FALSE(record->read([](const auto& f) {
        return f.amountDataDict.contains(kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice);
    })) << "the reader's amount request ends with the transaction";
}

// The length 09 counts 5 bytes for the first name with its zero, 3 for the second and 1 for the
// trailing byte. The trailing FF must show up neither in the list nor in the count.
TEST_F(EmvAnswersTest, TheApplicationNamesAreListedAndCounted) {
    // "VISA" 00 "MC" 00, then the last byte, which never belongs to a name.
    answers.selectApplicationRequest(
        tlv("DF27"
            "09"
            "5649534100"
            "4D4300"
            "FF"));
    EXPECT_EQ(host.only().event, E::PS_onRequestSelectApplication);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_ArrayData1), (Value{"VISA", "MC"}));
    EXPECT_EQ(record->read([](const auto& f) { return f.numOfApplicationList; }), 2);
}

TEST_F(EmvAnswersTest, AnAmountComesWithItsCurrencyAndExponentAndAClosedEntryAtOnce) {
    // The currency 0840 loses its leading zero and becomes 840. The amount digits 1234 are placed
    // by the exponent 2, which gives 12.34, both as text and in the dictionary.
    answers.amountResult(
        tlv("5F2A020840"
            "5F360102"
            "9F0206000000001234"));
    const auto& amount = host.only();
    EXPECT_EQ(amount.event, E::PS_onReturnAmount);
    EXPECT_EQ(slot(amount, kEmvDevice3_Wrapper_StringData2), "840");
    EXPECT_EQ(slot(amount, kEmvDevice3_Wrapper_DictData)["currencyExponent"], 2);
    EXPECT_EQ(slot(amount, kEmvDevice3_Wrapper_StringData1), "12.34");
    EXPECT_EQ(slot(amount, kEmvDevice3_Wrapper_DictData)["amount"], "12.34");

    host.clear();
    answers.amountResult(tlv("DF530101"));
    EXPECT_EQ(host.only().event, E::PS_onReturnDisableInputAmountResult);
    EXPECT_FALSE(host.only().later) << "the closed entry is reported at once";
}

TEST_F(EmvAnswersTest, RefusedAcknowledgementsAreInputErrorsAndTheRowsNameEachAnswerOnce) {
    // Two refusals and one acceptance: DE 00 adds no error, so exactly two are expected, in the
    // order of the calls.
    answers.startEmvAcknowledgement(tlv("DE0101"));
    answers.setAmountAcknowledgement(tlv("DE0101"));
    answers.startEmvAcknowledgement(tlv("DE0100"));
    ASSERT_EQ(host.errors.size(), 2u);
    EXPECT_EQ(host.errors[0].type, EmvDevice3_GlobalEnum_ErrorType_InvalidInput);
    EXPECT_EQ(host.errors[1].message, "Invalid setAmount input");

    const auto rows = EmvDevice3_EmvAnswers::rows();
    // Rows are looked up by name, so a repeated name would make it unclear which decoder an answer
    // reaches. Starting j at i + 1 compares each pair once.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = i + 1; j < rows.size(); ++j) EXPECT_NE(rows[i].name, rows[j].name);
    host.clear();
    // A known name decodes and returns true even with an empty answer; a name outside these rows
    // returns false.
    ASSERT_TRUE(emv3DecodeByRow(rows, answers, "DeviceCmd_RequestFinalConfirm_0x0228", Value::object()));
    EXPECT_EQ(host.only().event, E::PS_onRequestFinalConfirm);
    EXPECT_FALSE(emv3DecodeByRow(rows, answers, "DeviceResult_GetKsn_0x0239", Value::object()));
}

}  // namespace
}  // namespace draviton
