// The CA public key answers decoded on their own, through a recording event sink: above all, that a
// location found for a removal stores the dummy key there and a plain lookup never does.

#include "kespa/controller/commands/emv_device3_capk_answers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// Plays the controller for the decoder: what the decoder asks for is written down instead of being
// sent to a reader, and the events land in the sink it inherits from.
class RecordingCapkHost final : public EmvDevice3_CapkAnswers::Host, public RecordingSink {
  public:
    // The raw bytes of the answer are handed over separately from the decoded TLV, so a test of
    // the report has to set both.
    vplatform::Bytes receivedAnswerData() const override { return answerData; }
    // A fixed answer, so the decoder treats each answer in these tests as coming over a link other
    // than USB.
    bool isUsbLink() const override { return false; }
    void askCapkListPage(const char* start) override { pagesAsked.emplace_back(start); }
    bool isRemovingCAPK() const override { return removing; }
    void endRemoveCAPK() override { removing = false; }
    // Keeps a copy of the key, so a later change to the shared object does not alter what was
    // recorded. The pointer is dereferenced unchecked and must not be null.
    void storeRemovalKey(const std::shared_ptr<CAPK>& dummy) override { stored.push_back(*dummy); }

    vplatform::Bytes answerData;
    bool removing = false;
    std::vector<std::string> pagesAsked;
    std::vector<CAPK> stored;
};

class CapkAnswersTest : public ::testing::Test {
  protected:
    // The host and the record are declared before the decoder because its constructor takes them,
    // and members are built in the order of declaration.
    RecordingCapkHost host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_CapkAnswers answers{host, record};
};

TEST_F(CapkAnswersTest, ALocationFoundForARemovalStoresTheDummyKeyThereAndIsNotReported) {
    // DE 00, slot DF824A 07.
    host.answerData = {0xDE, 0x01, 0x00, 0xDF, 0x82, 0x4A, 0x01, 0x07};
    host.removing = true;
    // DE 00 says the lookup succeeded and DF824A names slot 07. In remove mode that slot becomes
    // the location of the dummy key, and no event is raised yet.
    answers.locationResult(tlv("DE0100DF824A0107"));
    ASSERT_EQ(host.stored.size(), 1u);
    EXPECT_EQ(host.stored[0].location, "07");
    EXPECT_EQ(host.stored[0].rid, "0000000000");
    EXPECT_EQ(host.stored[0].modulus, "03");
    EXPECT_TRUE(host.events.empty()) << "the store's answer is the removal's result";
    EXPECT_TRUE(host.removing) << "remove mode lasts until the store's answer";

    // The same answer is decoded again with just the mode changed, which shows that the flag, not
    // the answer, chooses between storing a key and reporting the location.
    host.removing = false;
    host.stored.clear();
    answers.locationResult(tlv("DE0100DF824A0107"));
    EXPECT_TRUE(host.stored.empty());
    EXPECT_EQ(host.only().event, E::PS_onReturnCAPKLocation);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "07");
}

TEST_F(CapkAnswersTest, ARefusedLookupEndsARemovalAndAPlainOneOnlyReportsTheLocation) {
    // The reader refused the lookup (DE 01): nothing is found.
    host.removing = true;
    // With no slot to overwrite, no store will follow whose answer could end the removal. The
    // decoder therefore has to leave remove mode here and report the failure itself.
    answers.locationResult(tlv("DE0101"));
    EXPECT_TRUE(host.stored.empty());
    EXPECT_FALSE(host.removing);
    EXPECT_EQ(host.only().event, E::PS_onReturnRemoveCAPKResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), false);

    // The first half has already ended remove mode, so the identical refusal now counts as the
    // answer to a plain lookup.
    host.clear();
    answers.locationResult(tlv("DE0101"));
    EXPECT_TRUE(host.stored.empty()) << "a plain lookup never stores a key";
    EXPECT_EQ(host.only().event, E::PS_onReturnCAPKLocation);
}

TEST_F(CapkAnswersTest, AStoreResultEndsARemovalAndIsReportedAsIts) {
    struct Case {
        bool removing;
        const char* tlv;
        E event;
        bool success;
    };
    // The mode picks the event and DE picks the status. An answer without DE counts as success, as
    // the last row shows.
    const Case cases[] = {
        {true, "DE0100", E::PS_onReturnRemoveCAPKResult, true},
        {true, "DE0101", E::PS_onReturnRemoveCAPKResult, false},
        {false, "DE0100", E::PS_onReturnUpdateCAPKResult, true},
        {false, "", E::PS_onReturnUpdateCAPKResult, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        // Drops the event of the previous case, so that the single event read below belongs to
        // this one.
        host.clear();
        host.removing = c.removing;
        answers.storeResult(tlv(c.tlv));
        EXPECT_FALSE(host.removing);
        EXPECT_EQ(host.only().event, c.event);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), c.success);
    }
}

TEST_F(CapkAnswersTest, TheReportIsTheAnswersDataWhenTheReaderSucceeded) {
    host.answerData = {0xDE, 0x01, 0x00, 0x9F, 0x06, 0x01, 0xA0};
    // The report is the hex of the whole raw answer, with DE 01 00 itself still in front, and not
    // just the value of one tag.
    answers.reportResult(tlv("DE0100"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "DE01009F0601A0");

    host.clear();
    // The raw bytes are still set from the first half, so the empty text comes from DE 01 alone.
    answers.reportResult(tlv("DE0101"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_StringData1), "");
    host.clear();
    // A refused list still reaches the app, as an empty array, and no further page is requested.
    answers.listResult(tlv("DE0101"));
    EXPECT_EQ(host.only().event, E::PS_onReturnCAPKList);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_ArrayData1), Value::array());
    EXPECT_TRUE(host.pagesAsked.empty());
}

}  // namespace
}  // namespace draviton
