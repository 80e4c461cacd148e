#pragma once

// The one table between command names and command IDs of the current reader protocol. A name is
// role, exchange and "0x" with the ID ("HostCmd_GetDeviceInfo_0x8000"); the ID is uppercase hex text.
// The table is a constant, built once and shared; every look-up is safe from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kespa/controller/engine/emv_device3_command_rows.h"
#include "platform/core/value.h"

namespace draviton {

// Names the command engine itself branches on.
namespace emv3_cmd {
inline constexpr const char* kCmdSet_BluetoothStartUp_0x55 = "kCmdSet_BluetoothStartUp_0x55";
inline constexpr const char* HostCmd_Init_0x50 = "HostCmd_Init_0x50";
inline constexpr const char* HostCmd_IsDeviceHere_Freq_9000and5000 = "HostCmd_IsDeviceHere_Freq_9000and5000";
inline constexpr const char* HostCmd_GetDeviceInfo_0x8000 = "HostCmd_GetDeviceInfo_0x8000";
inline constexpr const char* HostCmd_HostRequestEnableBluetooth_0x8032 =
    "HostCmd_HostRequestEnableBluetooth_0x8032";
inline constexpr const char* HostCmd_ForceDisconnectBT_0x802A = "HostCmd_ForceDisconnectBT_0x802A";
inline constexpr const char* HostCmd_CheckCardMode_0x8100 = "HostCmd_CheckCardMode_0x8100";
inline constexpr const char* HostCmd_GenericCancel_0x8010 = "HostCmd_GenericCancel_0x8010";
inline constexpr const char* HostCmd_StartEmv_0x8200 = "HostCmd_StartEmv_0x8200";
inline constexpr const char* HostCmd_UpdateAID_0x8272 = "HostCmd_UpdateAID_0x8272";
inline constexpr const char* HostCmd_NFC_New_stopNfcDetection_0x8262 =
    "HostCmd_NFC_New_stopNfcDetection_0x8262";
inline constexpr const char* HostCmd_OTA_GenericCmd_0x8300 = "HostCmd_OTA_GenericCmd_0x8300";
inline constexpr const char* HostCmd_StartPrintMode_0x8108 = "HostCmd_StartPrintMode_0x8108";
inline constexpr const char* HostCmd_SendPrintData_0x8116 = "HostCmd_SendPrintData_0x8116";
inline constexpr const char* HostCmd_CAPK_getCAPKList_0x8280 = "HostCmd_CAPK_getCAPKList_0x8280";
inline constexpr const char* HostCmd_Echo_0x800E = "HostCmd_Echo_0x800E";
inline constexpr const char* HostCmd_testCommandFormat_0xXXXX = "HostCmd_testCommandFormat_0xXXXX";
inline constexpr const char* HostCmd_GetKsn_0x8238 = "HostCmd_GetKsn_0x8238";
}  // namespace emv3_cmd

class EmvDevice3_FormatProtocol {
  public:
    static EmvDevice3_FormatProtocol& sharedInstance();

    // Command name to ID text, in the table's insertion order (214 names).
    const vplatform::Value& GetCmdSetDict() const;
    // The row of `name`, or null when the table does not hold it.
    const EmvDevice3_CommandRow* row(std::string_view name) const;
    // The ID of `name`, or the empty text when the table does not hold it.
    std::string_view commandIDOf(std::string_view name) const;
    bool hasCommand(std::string_view name) const { return !commandIDOf(name).empty(); }
    // The first name (in insertion order) holding `commandID`; empty when none does.
    std::string_view firstCommandNameOf(std::string_view commandID) const;

    // The part after the last "_", every "0x" removed; empty for an empty name.
    static std::string extractCommandIDFromCommandIDName(std::string_view name);

  private:
    EmvDevice3_FormatProtocol();
    struct Index;
    std::shared_ptr<const Index> index_;
};

}  // namespace draviton
