// The chip card answers decoded on their own, through a recording event sink: above all the Tarmu
// batch, answered one item at a time.

#include "kespa/controller/commands/emv_device3_icc_answers.h"

#include <gtest/gtest.h>

#include <memory>

#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// Host and event sink in one object, so a test sees both what the decoder reports and what it asks
// for. The next batch item is only counted, which leaves the test to decide when the next answer
// comes.
class RecordingIccHost final : public EmvDevice3_IccAnswers::Host, public RecordingSink {
  public:
    void sendNextTarmuBatchItem() override { ++nextItems; }
    int nextItems = 0;
};

class IccAnswersTest : public ::testing::Test {
  protected:
    // The decoder is built from the host and the record, so both must be declared before it. The
    // record is shared: tests put the state of the sent command into it and read back what the
    // decoder leaves.
    RecordingIccHost host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_IccAnswers answers{host, record};
};

TEST_F(IccAnswersTest, EachBatchAnswerIsKeptUnderItsItemAndTheLastRaisesTheBatchResult) {
    record->with([](auto& f) {
        // With two items expected, the first answer leaves one open and asks for the next; the
        // second completes the count and raises the result.
        f.totalNumberOfBatch = 2;
        f.currKeyOfSentBatch = "first";
    });
    answers.tarmuExchangeResult(tlv("DF2C02AABB"));
    EXPECT_EQ(host.nextItems, 1);
    EXPECT_TRUE(host.events.empty());

    // Stands for sending the second item. The answer carries no key of its own, so it is filed
    // under the key set here.
    record->with([](auto& f) { f.currKeyOfSentBatch = "second"; });
    answers.tarmuExchangeResult(tlv("DF2C02CCDD"));
    EXPECT_EQ(host.nextItems, 1) << "the last item sends nothing more";
    EXPECT_EQ(host.only().event, E::PS_onReturnTarmuBatchExchangeApduResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData),
              (Value{{"first", "AABB"}, {"second", "CCDD"}}));
    EXPECT_EQ(record->read([](const auto& f) { return f.totalNumberOfBatch; }), 0) << "the batch is cleared";
}

TEST_F(IccAnswersTest, ASingleExchangeRaisesItsResponse) {
    // A null key marks an exchange outside a batch: the response is raised at once as text instead
    // of being collected.
    record->with([](auto& f) { f.currKeyOfSentBatch = nullptr; });
    answers.tarmuExchangeResult(tlv("DF2C02AABB"));
    EXPECT_EQ(host.only().event, E::PS_onReturnTarmuExchangeApduResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "AABB");
    EXPECT_EQ(host.nextItems, 0);
}

TEST_F(IccAnswersTest, LengthsAreReadAsDecimalDigitsAndThePaddingModeIsReported) {
    // DF42 holds the bytes 00 12. Read as decimal digits they give 12; read as a binary number
    // they would give 18.
    answers.powerOnResult(tlv("DE0100DF42020012DF130201FF"));
    EXPECT_EQ(host.only().event, E::PS_onReturnPowerOnIccResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_IntValue1), 12);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);

    struct Case {
        const char* tlv;
        std::int64_t mode;
    };
    // Both answers carry 9000 in DF15 and the length 0002 in DF43. DF44 with 01 selects the PKCS7
    // mode; without DF44 the mode is the one with a length.
    const Case cases[] = {{"DF15029000DF43020002DF440101", emv3_icc::kModePkcs7},
                          {"DF15029000DF43020002", emv3_icc::kModeWithLength}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        // Removes the previous row's event, so that the single event read below belongs to this
        // row.
        host.clear();
        answers.apduResult(tlv(c.tlv));
        EXPECT_EQ(host.only().event, E::PS_onReturnApduResult);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), c.mode);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "9000");
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["apduLength"], 2);
    }
}

}  // namespace
}  // namespace draviton
