// The NFC answers decoded on their own, through a recording event sink.

#include "kespa/controller/commands/emv_device3_nfc_answers.h"

#include <gtest/gtest.h>

#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// Each test feeds a hand-built TLV answer to the decoder and reads back the event and slots it
// sent. This host is both what the decoder calls and where its events land, so one object sets the
// input state and holds the outcome. The tests clear it between answers so that each check sees
// just the latest answer's events.
class RecordingNfcHost final : public EmvDevice3_NfcAnswers::Host, public RecordingSink {
  public:
    bool isRepeatedAnswer() const override { return repeated; }
    bool repeated = false;
};

class NfcAnswersTest : public ::testing::Test {
  protected:
    RecordingNfcHost host;
    // Holds on to the host above, which must stay declared first so that it is built before the
    // decoder and outlives it.
    EmvDevice3_NfcAnswers answers{host};
};

TEST_F(NfcAnswersTest, DetectionCodesCrossThePublicOrderAndARepeatedRemovalIsHeardOnce) {
    struct Case {
        const char* code;
        bool repeated;
        std::optional<std::int32_t> result;
    };
    // The public values don't follow the code order: 01 gives 238 and 02 gives 237, so adding the
    // code to 236 would swap them.
    const Case cases[] = {
        {"00", false, 236}, {"01", false, 238},         {"02", false, 237},
        {"03", false, 239}, {"03", true, std::nullopt},  // the card-removed report, repeated
        {"00", true, 236},                               // other reports are heard each time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + (c.repeated ? " repeated" : ""));
        host.clear();
        host.repeated = c.repeated;
        answers.detectCardResult(tlv(std::string("DF835A01") + c.code + "DF821D0412345678"));
        // An empty result means silence is expected; the continue also keeps the dereference of
        // c.result below from running on nullopt.
        if (!c.result) {
            EXPECT_TRUE(host.events.empty());
            continue;
        }
        EXPECT_EQ(host.only().event, E::PS_onReturnNfcDetectCardResult);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), *c.result);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["nfcCardUID"], "12345678");
    }
    host.clear();
    // Code 07 is outside the table. The repeated flag is still true from the last row, yet the
    // error must be reported.
    answers.detectCardResult(tlv("DF835A0107"));
    EXPECT_EQ(host.only().event, E::PS_onError);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1),
              EmvDevice3_GlobalEnum_ErrorType_UnknownStatus);
}

TEST_F(NfcAnswersTest, AnExchangeCarriesItsRecordOrTheReadersErrorText) {
    // DE with value 00 marks success; DF8359 has length 02 and carries the record ABCD.
    answers.dataExchangeResult(tlv("DE0100DF835902ABCD"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["ndefRecord"], "ABCD");

    host.clear();
    // DF827F: "No card" as ASCII.
    answers.dataExchangeResult(tlv("DE0101DF827F074E6F2063617264"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), false);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["errorMessage"], "No card");
}

TEST_F(NfcAnswersTest, AVasResultNeedsItsStatus) {
    answers.vasResult(tlv("DF86190105"));
    EXPECT_EQ(host.only().event, E::PS_onReturnVASResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), 269);

    host.clear();
    // Without DF8619 there is no status to map, so the error is Unknown, not the UnknownStatus
    // that an unmapped detection code gives.
    answers.vasResult(tlv("9F270201FF"));
    EXPECT_EQ(host.only().event, E::PS_onError);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1), EmvDevice3_GlobalEnum_ErrorType_Unknown);
}

}  // namespace
}  // namespace draviton
