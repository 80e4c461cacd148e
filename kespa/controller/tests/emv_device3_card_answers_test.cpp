// The card answers decoded on their own, through a recording event sink: which unified event each
// answer becomes, with what, and what it asks of the controller.

#include "kespa/controller/commands/emv_device3_card_answers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {
namespace {

using vplatform::Value;

struct RaisedEvent {
    EmvDevice3_UnifiedEvent event;
    Value values;
    bool later;
};

class RecordingCardHost final : public EmvDevice3_CardAnswers::Host {
  public:
    void raiseEvent(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override {
        events.push_back({event, dict.values, false});
    }
    void raiseEventLater(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override {
        events.push_back({event, dict.values, true});
    }
    void raiseError(std::int32_t, const std::string&) override { ++errors; }
    void endTransactionIfLast(const Value& tlv) override {
        if (tlv.contains("DF8221")) ++transactionEnds;
    }
    void awaitCardResultFor(double seconds) override { waits.push_back(seconds); }

    std::vector<RaisedEvent> events;
    std::vector<double> waits;
    int errors = 0;
    int transactionEnds = 0;
};

class CardAnswersTest : public ::testing::Test {
  protected:
    static Value tlv(std::string_view hex) { return CH3_TlvCodec::decodeTlv(hex); }
    RecordingCardHost host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_CardAnswers answers{host, record, CH3_TrackDataDecoder()};
};

TEST_F(CardAnswersTest, AGenericCancelResultIsTheEventOfWhatItCancelled) {
    using E = EmvDevice3_UnifiedEvent;
    struct Case {
        const char* what;
        const char* tlv;
        E event;
        bool status;
    };
    const Case cases[] = {
        {"the card check", "DF59028100DE0100", E::PS_onReturnCancelCheckCardResult, true},
        {"the card check, refused", "DF59028100DE0101", E::PS_onReturnCancelCheckCardResult, false},
        {"the phone number", "DF5902823ADE0100", E::PS_onReturnPhoneNumber, true},
        {"the amount entry", "DF59028202DE0100", E::PS_onReturnDisableInputAmountResult, true},
        {"no command named", "DE0100", E::PS_onReturnCancelCheckCardResult, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        answers.genericCancelResult(tlv(c.tlv));
        ASSERT_EQ(host.events.size(), 1u);
        EXPECT_EQ(host.events[0].event, c.event);
        EXPECT_TRUE(host.events[0].later) << "a reader's answer reaches the app after the answer delay";
        EXPECT_EQ(host.events[0].values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1], c.status);
    }
}

TEST_F(CardAnswersTest, TheCheckAcknowledgementWaitsTheCheckTimeOutAndAMarginAndReportsTheMode) {
    record->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout, 30);
    answers.checkCardAcknowledgement(tlv("DF0E0101"));
    EXPECT_EQ(host.waits, std::vector<double>{31.5});
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].event, EmvDevice3_UnifiedEvent::PS_onWaitingForCard);
    EXPECT_FALSE(host.events[0].later);
    EXPECT_EQ(host.events[0].values[emv3_key::kEmvDevice3_Wrapper_EnumValue1], 224);
}

TEST_F(CardAnswersTest, ACheckCardResultEndingTheTransactionSaysSo) {
    answers.checkCardResult(
        tlv("DF5001FFDF822101"
            "01"));
    EXPECT_EQ(host.transactionEnds, 1);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].event, EmvDevice3_UnifiedEvent::PS_onReturnCheckCardResult);
    EXPECT_EQ(host.events[0].values[emv3_key::kEmvDevice3_Wrapper_EnumValue1], 40);
}

}  // namespace
}  // namespace draviton
