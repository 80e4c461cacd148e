// The settings answers decoded on their own, through a recording event sink: which result event the
// answer becomes (the command in flight names it) and what the reader's status codes become.

#include "kespa/controller/commands/emv_device3_settings_answers.h"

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

// The decoder is built from the sink and the record, so it has to stay declared after both of
// them. Tests set the command in flight through the same record that the decoder holds.
class SettingsAnswersTest : public ::testing::Test {
  protected:
    RecordingSink host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    EmvDevice3_SettingsAnswers answers{host, record};
};

TEST_F(SettingsAnswersTest, AnAcceptedUpdateIsTheResultOfWhatWasUpdated) {
    struct Case {
        const char* name;
        const char* sent;
        E event;
    };
    // The last two rows carry the same answer name and differ only in the command sent: the
    // single-tag command gives the "Setting" result, the multiple-tag command the "Settings"
    // result. The answer's name alone cannot tell them apart.
    const Case cases[] = {
        {"DeviceResult_UpdateGprsSetting_0x0273", "HostCmd_UpdateGprsSetting_0x8272",
         E::PS_onReturnUpdateGprsSettingsResult},
        {"DeviceResult_UpdateWiFiSetting_0x0273", "HostCmd_UpdateWiFiSetting_0x8272",
         E::PS_onReturnUpdateWiFiSettingsResult},
        {"DeviceResult_UpdateAID_0x0273", "HostCmd_UpdateAID_0x8272", E::PS_onReturnUpdateAIDResult},
        {"DeviceResult_UpdateTerminalSetting_Generic_0x0273",
         "HostCmd_UpdateTerminalSetting_SingleTag_0x8272", E::PS_onReturnUpdateTerminalSettingResult},
        {"DeviceResult_UpdateTerminalSetting_Generic_0x0273",
         "HostCmd_UpdateTerminalSettings_MultipleTags_0x8272", E::PS_onReturnUpdateTerminalSettingsResult},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        host.clear();
        // Must be set before the answer is decoded, because the event is chosen by this name.
        record->setOutCmdValue("apiCommandName", c.sent);
        // DE 01 00 is tag DE with one byte, 00, which has to come out both as a true status and as
        // the Success code.
        answers.updateResult(c.name, tlv("DE0100"));
        EXPECT_EQ(host.only().event, c.event);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_BoolStatus1), true);
        EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1),
                  EmvDevice3_GlobalEnum_TerminalSettingStatus_Success);
    }
}

TEST_F(SettingsAnswersTest, AnUnknownStatusCodeRaisesItsErrorAndNoResult) {
    // DF54 01 EE carries the code EE, which has no status of its own. The error must be the one
    // event, with no read result beside it.
    answers.readResult("DeviceResult_ReadTerminalSetting_Generic_0x0271", tlv("DF5401EE"));
    EXPECT_EQ(host.only().event, E::PS_onError);
    EXPECT_EQ(slot(host.only(), kEmvDevice3_Wrapper_EnumValue1),
              EmvDevice3_GlobalEnum_ErrorType_UnknownStatus);

    host.clear();
    // A missing code is kept apart from an unknown one: -2 is returned and nothing is raised.
    EXPECT_EQ(answers.getEmvDevice3_GlobalEnum_DF54_DF55Value("DF55", std::nullopt), -2);
    EXPECT_TRUE(host.events.empty()) << "no code is no error";
}

TEST_F(SettingsAnswersTest, OldFirmwareAnswersToGprsAndAIDReadsAreRefused) {
    answers.readResult("DeviceResult_ReadGprsSetting_0x0271", tlv("DF540100"));
    answers.readAIDResult(tlv("DE0100"));
    // These refusals arrive in the sink's error list, not among its events, in the order of the
    // two calls. The size is asserted first because the lines below index the list.
    ASSERT_EQ(host.errors.size(), 2u);
    EXPECT_EQ(host.errors[0].type, EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable);
    EXPECT_EQ(host.errors[1].type, EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable);
    EXPECT_TRUE(host.events.empty());
}

}  // namespace
}  // namespace draviton
