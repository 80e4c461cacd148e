// The key answers decoded on their own, through a recording event sink: the master key injection goes
// step by step on the reader's single zero byte and stops at the first failure.

#include "kespa/controller/commands/emv_device3_key_answers.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/tests/answer_decoder_test_support.h"

namespace draviton {
namespace {

using namespace answers_test;
using vplatform::Value;
using E = EmvDevice3_UnifiedEvent;

// Plays the command side for the decoder: it hands out the raw answer bytes the test has set, and
// keeps each requested injection step with its key set instead of sending it.
class RecordingKeyHost final : public EmvDevice3_KeyAnswers::Host, public RecordingSink {
  public:
    vplatform::Bytes receivedAnswerData() const override { return answerData; }
    void sendInjectionStep(std::size_t step, const Value& set) override { steps.emplace_back(step, set); }

    vplatform::Bytes answerData;
    std::vector<std::pair<std::size_t, Value>> steps;
};

class KeyAnswersTest : public ::testing::Test {
  protected:
    RecordingKeyHost host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_KeyAnswers answers{host, record};
    // The set in the wrapped form in which the record keeps it. Each further step must receive it
    // unchanged, wrapper included.
    const Value wrappedSet{{kEmvDevice3_Wrapper_DictData, Value{{"tsk", "01"}, {"tkek", "02"}}}};
};

TEST_F(KeyAnswersTest, EachAcceptedInjectionStepSendsTheNextWithTheKeptSet) {
    // The step result is given only the step number, so the keys for the next step have to come
    // from the record. They must be stored before the first answer.
    record->with([this](auto& f) { f.injectMasterKeyInputDict = wrappedSet; });
    host.answerData = {0x00};
    // The same single zero byte accepts steps 0, 1 and 2, which request steps 1, 2 and 3.
    for (std::size_t step = 0; step < 3; ++step) answers.injectionStepResult(step);
    ASSERT_EQ(host.steps.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(host.steps[i].first, i + 1);
        EXPECT_EQ(host.steps[i].second, wrappedSet);
    }
    EXPECT_TRUE(host.events.empty());

    // The key bundle answer ends the sequence. Only now does the app get its one event, and the
    // key set is replaced by an empty object.
    answers.keyBundleResult();
    EXPECT_EQ(host.only().event, E::PS_onReturnInjectMasterKeyResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);
    EXPECT_EQ(record->read([](const auto& f) { return f.injectMasterKeyInputDict; }), Value::object())
        << "the keys of the set are not kept after the injection";
}

TEST_F(KeyAnswersTest, ARefusedStepStopsTheInjectionWithItsMessage) {
    // The message depends on the step that was refused, so the app can tell which key failed.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "Failed to set TSK."}, {1, "Failed to set TKEK."}, {2, "Failed to set TCMACK."}};
    for (const auto& [step, message] : cases) {
        // Three ways to fail: a nonzero byte, a zero byte followed by another one, and no data.
        // Acceptance takes exactly one byte, and that byte must be zero.
        for (const vplatform::Bytes& data :
             {vplatform::Bytes{0x01}, vplatform::Bytes{0x00, 0x00}, vplatform::Bytes{}}) {
            SCOPED_TRACE(message);
            host.clear();
            host.steps.clear();
            host.answerData = data;
            answers.injectionStepResult(step);
            EXPECT_TRUE(host.steps.empty());
            EXPECT_EQ(host.only().event, E::PS_onReturnInjectMasterKeyResult);
            EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), false);
            EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["errorMessage"], message);
        }
    }
}

// DE is the status: 01 means failure, and opaqueResult takes its absence as success. A failure
// text in DF827F is passed to the app; the session key answer here has none and gets a fixed text.
TEST_F(KeyAnswersTest, SessionKeyAndStrictResultsReadTheStatusAndTheReadersText) {
    answers.sessionKeyResult(tlv("DE0101"));
    EXPECT_EQ(host.only().event, E::PS_onReturnInjectSessionKeyResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), false);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["errorMessage"],
              "Failed to inject session key");

    host.clear();
    // DF827F: "Bad" as ASCII.
    answers.strictResult(E::PS_onReturnDisableInjectMasterKeyResult, tlv("DE4E8D27151D52C13DC0"));
    EXPECT_EQ(host.only().event, E::PS_onReturnDisableInjectMasterKeyResult);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["errorMessage"], "Bad");

    host.clear();
    // The caller names the event to raise. The content of DF827E is not interpreted but handed on
    // as hex text.
    answers.opaqueResult(E::PS_onReturnKeyExchangeResult, tlv("DF827E02ABCD"));
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true) << "no DE: success";
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_DictData)["data"], "ABCD");
}

}  // namespace
}  // namespace draviton
