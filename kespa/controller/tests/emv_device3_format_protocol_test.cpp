/*
 * Pins down the command table that EmvDevice3_FormatProtocol holds: the id each name maps to, how
 * an id is cut out of a name, and the rules a row gives the engine. Tests of the name side ask the
 * shared instance directly. The reverse direction, from a received id or a tag to a name, goes
 * through a main controller, because several names share one id and the choice depends on the
 * outstanding command kept in the controller's temporary data. Those tests therefore store the
 * outstanding name first and look the id up afterwards. Unknown names and ids are part of the
 * contract too: they give an empty text or a null row.
 */
#include "kespa/controller/model/emv_device3_format_protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {
namespace {

using vplatform::Value;

// Returns a reference, not a copy: the first test compares the address of this object with the
// shared pointer, and a copy would have another address.
const Value& table() { return EmvDevice3_FormatProtocol::sharedInstance().GetCmdSetDict(); }

// The channel tells the table it already holds by its address: the shared table is one object, the
// same one every time, holding the table itself.
TEST(CommandTable, SharedTableIsTheTableItselfEveryTime) {
    const auto shared = EmvDevice3_FormatProtocol::sharedInstance().sharedCmdSetDict();
    ASSERT_TRUE(shared);
    // Compares addresses, so an equal table held in a second object would fail here.
    EXPECT_EQ(shared.get(), &table());
    EXPECT_EQ(EmvDevice3_FormatProtocol::sharedInstance().sharedCmdSetDict(), shared);
}

// The size is fixed on purpose: adding or dropping a command has to be repeated here. The loop
// then derives what it can from each name, so a new row is checked without being listed.
TEST(CommandTable, HoldsEveryNameOnceWithTheIdItsNameCarries) {
    EXPECT_EQ(table().size(), 214u);
    // These seven are skipped by the loop and checked by value in SpecialEntriesAndSharedIds. Most
    // of them have an id that is not the text after "0x", or not four digits long.
    const std::set<std::string> special = {"kCmdSet_BluetoothStartUp_0x55",
                                           "kCmdSet_StartUp_0x66",
                                           "HostCmd_Init_0x50",
                                           "DeviceResult_Init_0x5001",
                                           "HostCmd_IsDeviceHere_Freq_9000and5000",
                                           "HostCmd_CheckServerConnectivity_0xXXXX",
                                           "HostCmd_testCommandFormat_0xXXXX"};
    for (auto it = table().begin(); it != table().end(); ++it) {
        const std::string name = it.key();
        const std::string id = it->get<std::string>();
        SCOPED_TRACE(name);
        if (special.count(name)) continue;
        // Four upper-case hex digits after "0x", with the direction bit of the sender.
        ASSERT_EQ(id.size(), 4u);
        // Takes the text after the last "0x", so HostCmd_StartEmv_0x8200 must map to 8200. The
        // comparison is exact, which also fixes the case of the hex digits.
        EXPECT_EQ(name.substr(name.rfind("0x") + 2), id);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        const bool host = name.rfind("Host", 0) == 0;
        const bool device = name.rfind("Device", 0) == 0;
        ASSERT_TRUE(host || device);
        // The top bit of the first digit tells the direction: 8200 starts with 8, binary 1000, so
        // the host sends it; 0239 starts with 0 and comes from the device.
        EXPECT_EQ((ch3_hex::digitValue(id[0]) & 0x8) != 0, host) << "direction bit";
    }
}

// Ids are not unique, as with the 8270 of the read commands, so only the direction from name to id
// is a plain lookup. A name that is not listed gives an empty text, and so does one in the wrong
// case.
TEST(CommandTable, SpecialEntriesAndSharedIds) {
    struct Case {
        const char* name;
        const char* id;
    };
    const Case cases[] = {
        {"kCmdSet_BluetoothStartUp_0x55", "55"},
        {"kCmdSet_StartUp_0x66", "66"},
        {"HostCmd_Init_0x50", "50"},
        {"DeviceResult_Init_0x5001", "5001"},
        {"HostCmd_IsDeviceHere_Freq_9000and5000", "FF"},
        {"HostCmd_CheckServerConnectivity_0xXXXX", "0000"},
        {"HostCmd_testCommandFormat_0xXXXX", "F0F0"},
        {"HostCmd_GetDeviceInfo_0x8000", "8000"},
        {"HostAck_FirmwareReturnDebugMessage_0x8009", "8009"},
        {"HostCmd_disableAccountSelection_0x8010", "8010"},
        {"HostCmd_ReadWiFiSetting_0x8270", "8270"},
        {"DeviceResult_UpdateAID_0x0273", "0273"},
        {"HostCmd_OTA_GenericCmd_0x8300", "8300"},
        {"hostcmd_getdeviceinfo_0x8000", ""},  // compared exactly
        {"HostCmd_NoSuchCommand_0x1234", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmvDevice3_FormatProtocol::sharedInstance().commandIDOf(c.name), c.id);
    }
}

// The extraction works on the text alone and does not consult the table:
// HostCmd_testCommandFormat_0xXXXX gives XXXX here, while its table id is F0F0. A name without
// "0x" gives what follows its last underscore, and an empty name gives an empty text.
TEST(CommandTable, ExtractsTheIdTextFromAName) {
    struct Case {
        const char* name;
        const char* id;
    };
    const Case cases[] = {{"HostCmd_StartEmv_0x8200", "8200"},
                          {"HostCmd_testCommandFormat_0xXXXX", "XXXX"},
                          {"HostCmd_IsDeviceHere_Freq_9000and5000", "9000and5000"},
                          {"kCmdSet_BluetoothStartUp_0x55", "55"},
                          {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmvDevice3_FormatProtocol::extractCommandIDFromCommandIDName(c.name), c.id);
    }
}

TEST(CommandTable, ReceivedIdsNameTheirCommandChosenByTheOutstandingOne) {
    auto controller = EmvDevice3_MainController::create({});
    struct Case {
        const char* outstanding;
        const char* id;
        const char* name;
    };
    // The result name cannot be built by swapping the prefix of the command: ReadTerminalSetting
    // and UpdateTerminalSettings_MultipleTags both lead to names with "Generic" in them. An id
    // with a single name, such as 0001, needs no outstanding command, and an unknown id gives an
    // empty name whatever is outstanding.
    const Case cases[] = {
        {"", "0001", "DeviceResult_GetDeviceInfo_0x0001"},
        {"HostCmd_ReadWiFiSetting_0x8270", "0271", "DeviceResult_ReadWiFiSetting_0x0271"},
        {"HostCmd_ReadGprsSetting_0x8270", "0271", "DeviceResult_ReadGprsSetting_0x0271"},
        {"HostCmd_ReadAID_0x8270", "0271", "DeviceResult_ReadAID_0x0271"},
        {"HostCmd_ReadTerminalSetting_0x8270", "0271", "DeviceResult_ReadTerminalSetting_Generic_0x0271"},
        {"HostCmd_UpdateTerminalSettings_MultipleTags_0x8272", "0273",
         "DeviceResult_UpdateTerminalSetting_Generic_0x0273"},
        {"HostCmd_UpdateAID_0x8272", "0273", "DeviceResult_UpdateAID_0x0273"},
        {"HostCmd_UpdateWiFiSetting_0x8272", "0273", "DeviceResult_UpdateWiFiSetting_0x0273"},
        {"HostCmd_GetKsn_0x8238", "0239", "DeviceResult_GetKsn_0x0239"},
        {"HostCmd_GetKsn_0x8238", "ABCD", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.outstanding) + " / " + c.id);
        // Replaces the name left by the previous row; the lookup below reads it to choose among
        // the names that share the id.
        controller->cmdTempData()->setOutCmdValue(emv3_key::apiCommandName, c.outstanding);
        EXPECT_EQ(controller->getCommandNameByCommandID(c.id), c.name);
    }
    // Without a listed outstanding command, 0271 still names one of the four results.
    controller->cmdTempData()->setOutCmdValue(emv3_key::apiCommandName, "HostCmd_GetKsn_0x8238");
    // Deliberately loose: which of the names is chosen is left open, only that the lookup does not
    // come back empty.
    EXPECT_NE(controller->getCommandNameByCommandID("0271").find("_0x0271"), std::string::npos);
}

TEST(CommandTable, TagNamesMapBothWays) {
    auto controller = EmvDevice3_MainController::create({});
    struct Case {
        const char* name;
        const char* id;
    };
    const Case cases[] = {{"checkCardTimeout", "DF60"}, {"CAPK_index", "9F22"}, {"pinEntryTimeout", "DF61"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controller->getTagIdByTagName(c.name), c.id);
        // Goes from id to name and back to the id. The name in between is not compared, so the
        // check also holds for a tag that is known under more than one name.
        EXPECT_EQ(controller->getTagIdByTagName(controller->getTagNameByTagID(c.id)), c.id);
    }
    EXPECT_EQ(controller->getTagIdByTagName("noSuchTag"), "");
    EXPECT_EQ(controller->getTagNameByTagID("FFFFFF"), "");
}

// A row carries more than the id: the state the controller takes on sending, whether the command
// may go out while another is in flight, and whether a Low Energy write waits for a response. The
// rows chosen cover each of the four state rules that appear here and both values of each flag.
TEST(CommandTable, RowsCarryTheRulesTheEngineApplies) {
    const auto& table = EmvDevice3_FormatProtocol::sharedInstance();
    struct Case {
        const char* name;
        EmvDevice3_StateRule state;
        bool overtakes;
        bool bleWithoutResponse;
    };
    using Rule = EmvDevice3_StateRule;
    const Case cases[] = {
        {"HostCmd_CheckCardMode_0x8100", Rule::WaitForAnswer, false, false},
        {"HostCmd_GenericCancel_0x8010", Rule::WaitForAnswer, false, false},
        {"HostCmd_SendPrintData_0x8116", Rule::WaitForAnswer, true, true},
        {"HostCmd_StartPrintMode_0x8108", Rule::Printing, false, false},
        {"HostCmd_CAPK_getCAPKList_0x8280", Rule::Unchanged, false, false},
        {"HostAck_onPowerButtonPressed_0x830B", Rule::Idle, false, false},
        {"HostCmd_OTA_GenericCmd_0x8300", Rule::WaitForAnswer, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EmvDevice3_CommandRow* row = table.row(c.name);
        ASSERT_NE(row, nullptr);
        // The row and the plain lookup must agree on the id, as callers use either.
        EXPECT_EQ(row->code, table.commandIDOf(c.name));
        EXPECT_EQ(row->stateRule, c.state);
        EXPECT_EQ(row->overtakesCommandInFlight, c.overtakes);
        EXPECT_EQ(row->bleWithoutResponse, c.bleWithoutResponse);
    }
    // An unknown name gives a null row, so a caller has to test the pointer before reading a rule.
    EXPECT_EQ(table.row("HostCmd_NoSuchCommand_0x0000"), nullptr);
}

}  // namespace
}  // namespace draviton
