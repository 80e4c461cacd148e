/*
 * Checks the rules that decide how a command travels to the reader. They work out how large a
 * block may be, cut a payload into blocks, and choose how often a command is sent and how long
 * each try waits. Further rules give the state a transmission leaves, the audio output frequency
 * and the kind of BLE write. The rules are plain functions of their arguments, so the tests use
 * tables of inputs and expected results and need neither a reader nor a controller. The block size
 * feeds the block plan, and the plan's last index bounds the slices to be sent.
 */
#include "kespa/controller/model/emv_device3_command_rules.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton {
namespace {

using namespace emv3_rules;
using vplatform::Value;

// Five bytes of a block are not available to the payload: a reader size of 256 leaves 251. Sizes 0
// and 4 are too small to use and the link decides, with 213 on both Bluetooth kinds. Audio and
// unknown links have no size of their own, so 0 - 5 gives -5.
TEST(CommandRules, BlockSizeFromTheReaderOrTheLink) {
    struct Case {
        std::int64_t reader;
        std::int32_t mode;
        std::int32_t size;
    };
    const Case cases[] = {
        {256, EmvDevice3_CommMode_BTv4, 251}, {218, EmvDevice3_CommMode_BTv2, 213},
        {50, EmvDevice3_CommMode_Usb, 45},    {5, EmvDevice3_CommMode_Audio, 0},
        {0, EmvDevice3_CommMode_BTv2, 213},   {0, EmvDevice3_CommMode_BTv4, 213},
        {4, EmvDevice3_CommMode_BTv4, 213},   {0, EmvDevice3_CommMode_Audio, -5},
        {0, EmvDevice3_CommMode_Unknown, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reader) + " on " + std::to_string(c.mode));
        EXPECT_EQ(commCmdBlockSize(c.reader, c.mode), c.size);
    }
}

TEST(CommandRules, PayloadsSplitIntoAtMostSixteenBlocks) {
    struct Case {
        std::size_t length;
        std::int32_t blockSize;
        // The index of the last block, counted from 0. It is also 0 when the payload does not fit,
        // so look at fits first.
        std::int32_t maxBlockIndex;
        bool fits;
    };
    // 600 bytes in blocks of 251 need three blocks, so the last index is 2. 160 bytes in tens just
    // fill sixteen blocks, and one byte more is refused. A block size of 0 or below means the
    // payload is not split, and an empty payload still has block 0.
    const Case cases[] = {
        {600, 251, 2, true},         {251, 251, 0, true},     {252, 251, 1, true},
        {600, 0, 0, true},           {600, -5, 0, true},      {16 * 10, 10, 15, true},
        {16 * 10 + 1, 10, 0, false}, {100000, 213, 0, false}, {0, 251, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.blockSize));
        const auto plan = planBlocks(c.length, c.blockSize);
        EXPECT_EQ(plan.maxBlockIndex, c.maxBlockIndex);
        EXPECT_EQ(plan.fits, c.fits);
    }
}

TEST(CommandRules, BlockSlicesCoverThePayloadInOrder) {
    vplatform::Bytes payload(600);
    // The byte values wrap after 255. As 251 is not a divisor of 256, each block starts at a
    // different value, and blocks swapped or shifted would show in the comparison.
    std::iota(payload.begin(), payload.end(), 0);
    vplatform::Bytes joined;
    // Two full blocks and the rest: 600 - 2 * 251 = 98.
    const std::size_t sizes[] = {251, 251, 98};
    for (std::int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto slice = blockSlice(payload, 251, i);
        EXPECT_EQ(slice.size(), sizes[i]);
        joined.insert(joined.end(), slice.begin(), slice.end());
    }
    EXPECT_EQ(joined, payload);
    EXPECT_TRUE(blockSlice(payload, 251, 3).empty()) << "an index beyond the payload sends nothing";
    EXPECT_TRUE(blockSlice(payload, 251, -1).empty());
    // A block size of 0 gives an empty slice, although the plan accepts that size as unsplit. A
    // caller that sends unsplit has to use the payload itself.
    EXPECT_TRUE(blockSlice(payload, 0, 0).empty());
}

// Fills in the fields that most rows vary and leaves the others at their defaults; the special
// cases below set one or two more by hand.
TimerInputs inputs(std::string_view name, std::int32_t mode = 0, bool requestingSession = false) {
    TimerInputs in;
    in.commandName = name;
    in.commMode = mode;
    in.isRequestingSessionToken = requestingSession;
    return in;
}

TEST(CommandRules, TimerTableRowsLaterRowsWin) {
    struct Case {
        const char* trace;
        TimerInputs in;
        // Empty when the table names no number of sends for the command. The waiting time is given
        // even then.
        std::optional<std::int32_t> sends;
        float wait;
    };
    TimerInputs ota = inputs("HostCmd_OTA_GenericCmd_0x8300");
    // A count and time-out supplied with the update replace the table's own values: 2 sends of 5
    // seconds instead of 4 sends of 6.
    ota.otaResendCount = 2;
    ota.otaResendTimeout = 5;
    TimerInputs presence = inputs("HostCmd_GetDeviceInfo_0x8000");
    presence.getDeviceInfoType = "isDeviceHere";
    TimerInputs presencePhone = presence;
    // Differs from the case before by the phone model alone, which raises the sends from 10 to 12
    // and leaves the wait at 0.2 seconds.
    presencePhone.machine = "iPhone8,1";
    // Matches two rows. The init row for BLE would give 4 sends of 2 seconds, but the presence row
    // comes later and makes it 10 of 0.2.
    TimerInputs presenceInit = inputs("HostCmd_Init_0x50", EmvDevice3_CommMode_BTv4);
    presenceInit.getDeviceInfoType = "isDeviceHere";
    TimerInputs autoConfig = inputs("HostCmd_UpdateAID_0x8272");
    // While auto-configuration runs, the 180 seconds that this command normally waits shrink to 1.
    autoConfig.bleAutoConfigRunning = true;
    // The session request raises the sends of an init over BLE from 4 to 5. Over USB the same flag
    // changes nothing, as the USB row shows with its 10.
    TimerInputs sessionInit = inputs("HostCmd_Init_0x50", EmvDevice3_CommMode_BTv4, true);
    const Case cases[] = {
        {"default", inputs("HostCmd_GetKsn_0x8238"), std::nullopt, 2.0f},
        {"enable bt", inputs("HostCmd_HostRequestEnableBluetooth_0x8032"), 12, 1.0f},
        {"force disconnect", inputs("HostCmd_ForceDisconnectBT_0x802A"), 2, 0.3f},
        {"start-up", inputs("kCmdSet_BluetoothStartUp_0x55"), 8, 1.0f},
        {"init usb", inputs("HostCmd_Init_0x50", EmvDevice3_CommMode_Usb, true), 10, 1.0f},
        {"init session", sessionInit, 5, 2.0f},
        {"init audio", inputs("HostCmd_Init_0x50", EmvDevice3_CommMode_Audio), 7, 1.0f},
        {"init ble", inputs("HostCmd_Init_0x50", EmvDevice3_CommMode_BTv4), 4, 2.0f},
        {"init classic", inputs("HostCmd_Init_0x50", EmvDevice3_CommMode_BTv2), 4, 2.0f},
        {"start emv", inputs("HostCmd_StartEmv_0x8200"), 3, 3.0f},
        {"wifi", inputs("HostCmd_UpdateWiFiSetting_0x8272"), 6, 10.0f},
        {"aid", inputs("HostCmd_UpdateAID_0x8272"), 1, 180.0f},
        {"capk", inputs("HostCmd_CAPK_getEmvReport_0x828A"), 6, 10.0f},
        {"inject", inputs("HostCmd_InjectKey_0x8036"), 6, 10.0f},
        {"stop nfc", inputs("HostCmd_NFC_New_stopNfcDetection_0x8262"), 6, 1.5f},
        {"ota given", ota, 2, 5.0f},
        {"ota", inputs("HostCmd_OTA_GenericCmd_0x8300"), 4, 6.0f},
        {"presence", presence, 10, 0.2f},
        {"presence on iPhone8,1", presencePhone, 12, 0.2f},
        {"presence by init", presenceInit, 10, 0.2f},
        {"auto-configuration", autoConfig, 1, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        const auto s = timerSettingFor(c.in);
        EXPECT_EQ(s.sends, c.sends);
        // Compared with a tolerance, since values such as 0.2 and 0.3 have no exact float form.
        EXPECT_FLOAT_EQ(s.waitSeconds, c.wait);
    }
}

TEST(CommandRules, StateATransmissionLeaves) {
    struct Case {
        const char* name;
        const char* deviceInfoType;
        const char* apiCore;
        // Empty when the command leads to no state of its own, so the caller has nothing to set.
        std::optional<std::int32_t> state;
    };
    // An init normally leaves state 1, but one sent as a presence check leaves 2. The repeated
    // rows show that the two API cores give the same state.
    const Case cases[] = {
        {"HostAck_ReturnCheckCardResult_0x8103", "", "EmvDevice", 1},
        {"HostAck_ReturnCheckCardResult_0x8103", "", "OroPad0", 1},
        {"HostCmd_Init_0x50", "", "EmvDevice", 1},
        {"HostCmd_Init_0x50", "isDeviceHere", "EmvDevice", 2},
        {"HostCmd_Init_0x50", "isDeviceHere", "OroPad0", 2},
        {"HostCmd_GetKsn_0x8238", "", "OroPad0", std::nullopt},
        {"HostCmd_StartPrintMode_0x8108", "", "EmvDevice", 3},
        {"HostCmd_CAPK_getCAPKList_0x8280", "", "EmvDevice", std::nullopt},
        {"HostCmd_CheckCardMode_0x8100", "", "EmvDevice", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.deviceInfoType + " " + c.apiCore);
        EXPECT_EQ(stateAfterTransmission(c.name, c.deviceInfoType, c.apiCore), c.state);
    }
}

TEST(CommandRules, AudioOutputFrequencyAndResends) {
    // The init command goes out at 3000 even where another command would use 11025 for the same
    // input frequency.
    EXPECT_EQ(audioOutputFrequency("HostCmd_Init_0x50", 7350, false), 3000);
    // The fraction in 7350.9 does not matter; the result is the 11025 that belongs to 7350. A low
    // input such as 4000 gives 3000.
    EXPECT_EQ(audioOutputFrequency("HostCmd_GetKsn_0x8238", 7350.9, false), 11025);
    EXPECT_EQ(audioOutputFrequency("HostCmd_GetKsn_0x8238", 7350, true), 3000) << "after a resend";
    EXPECT_EQ(audioOutputFrequency("HostCmd_GetKsn_0x8238", 4000, false), 3000);
    // An ordinary resend lowers the frequency, but firmware update commands keep theirs, and so
    // does a device information request made for an update.
    EXPECT_TRUE(resendLowersOutputFrequency("HostCmd_GetKsn_0x8238", ""));
    EXPECT_FALSE(resendLowersOutputFrequency("HostCmd_OTA_GenericCmd_0x8300", ""));
    EXPECT_FALSE(resendLowersOutputFrequency("HostCmd_GetDeviceInfo_0x8000", "getDeviceInfo_OTA"));
}

TEST(CommandRules, BleWriteMode) {
    const Value none = Value::object();
    // With no findings from auto-configuration, the command name decides: ordinary commands wait
    // for the write response, while the three listed below do without it.
    EXPECT_TRUE(bleWriteWithResponse("HostCmd_Init_0x50", none));
    EXPECT_TRUE(bleWriteWithResponse("HostCmd_GetKsn_0x8238", none));
    for (const char* name :
         {"HostCmd_OTA_GenericCmd_0x8300", "HostCmd_SendPrintData_0x8116", "HostCmd_Echo_0x800E"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(bleWriteWithResponse(name, none));
    }
    // While auto-configuration is running, even a command that normally asks for a response is
    // written without one.
    const Value running{{"kEmvDevice3_BLEAutoConfigDictionary_IsStarted", true},
                        {"kEmvDevice3_BLEAutoConfigDictionary_IsRunning", true}};
    EXPECT_FALSE(bleWriteWithResponse("HostCmd_GetKsn_0x8238", running));
    // Auto-configuration found that writes without response do not work here, so Echo, which would
    // otherwise go without, is written with a response.
    const Value worked{{"kEmvDevice3_BLEAutoConfigDictionary_IsStarted", true},
                       {"kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking", false}};
    EXPECT_TRUE(bleWriteWithResponse("HostCmd_Echo_0x800E", worked)) << "the configuration's finding decides";
}

}  // namespace
}  // namespace draviton
