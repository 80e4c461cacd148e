// The answers to reading a card outside a payment, decoded on their own through a recording event sink.

#include "kespa/controller/commands/emv_device3_card_data_answers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// Adds to the shared event sink the one request special to this decoder, the wait for a further
// log record.
class RecordingCardDataHost final : public EmvDevice3_CardDataAnswers::Host, public RecordingSink {
  public:
    void awaitNextLogRecord(double seconds, std::string_view answer) override {
        // The answer name arrives as a view and is copied into a string, since the text behind it
        // need not outlive the call.
        waits.emplace_back(seconds, std::string(answer));
    }
    std::vector<std::pair<double, std::string>> waits;
};

class CardDataAnswersTest : public ::testing::Test {
  protected:
    RecordingCardDataHost host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_CardDataAnswers answers{host, record};
};

TEST_F(CardDataAnswersTest, TheCardNumberAloneIsAnsweredOnceWhenItWasAsked) {
    // DF46 holds the card's TLV: C4 with an odd-length number padded by F.
    const Value answer = tlv("DF4607C405123456789F");
    // The request flag lives in the record and has to be set before the answer arrives. From C4 05
    // 12 34 56 78 9F the decoder then takes the five value bytes and drops the padding F, leaving
    // 123456789.
    record->setOutCmdValue(kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber, true);
    answers.cardDataResult(answer);
    EXPECT_EQ(host.only().event, E::PS_onReturnEmvCardNumber);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "123456789");
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);

    // Decoding the first answer used up the flag, so the same bytes now count as card data and the
    // whole content of DF46 is reported, tag and padding included.
    host.clear();
    answers.cardDataResult(answer);
    EXPECT_EQ(host.only().event, E::PS_onReturnEmvCardDataResult) << "the number was asked for once";
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "C405123456789F");
}

TEST_F(CardDataAnswersTest, ALogGathersItsRecordsUntilTheAnswerWithoutOne) {
    // The records are gathered in this array of the shared record, so it must be an empty array
    // before the first one arrives.
    record->with([](auto& f) { f.emvTransactionLogResultArray = Value::array(); });
    // Each answer with DF7F adds its value and starts a new wait instead of raising an event, so
    // two records give two waits.
    answers.logResult(tlv("DF7F02AAAA"), true);
    answers.logResult(tlv("DF7F02BBBB"), true);
    EXPECT_TRUE(host.events.empty());
    ASSERT_EQ(host.waits.size(), 2u);
    EXPECT_EQ(host.waits[0].second, "DeviceResult_GetEmvLoadLog_0x027E");
    EXPECT_GT(host.waits[0].first, 0);

    // An answer without DF7F closes the log, and the gathered records are reported together in the
    // order they came.
    answers.logResult(tlv(""), true);
    EXPECT_EQ(host.only().event, E::PS_onReturnEmvLoadLog);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_ArrayData1), (Value{"AAAA", "BBBB"}));
}

TEST_F(CardDataAnswersTest, ThePhoneNumberIsItsTypedDigitsWithTheReadersResult) {
    // DF56 00 gives the result 219, and DF2D holds the typed digits as character codes, 31 32 33
    // for 123.
    answers.phoneNumberResult(tlv("DF560100DF2D03313233"));
    EXPECT_EQ(host.only().event, E::PS_onReturnPhoneNumber);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), 219);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "123");

    host.clear();
    // An empty answer still raises an event, with 222, the result used when DF56 is missing.
    answers.phoneNumberResult(tlv(""));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), 222);
}

}  // namespace
}  // namespace draviton
