#pragma once

// The one table between command names and command IDs of the current reader protocol. A name is
// role, exchange and "0x" with the ID ("HostCmd_GetDeviceInfo_0x8000"); the ID is uppercase hex text.
// The table is a constant, built once and shared; every look-up is safe from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kespa/controller/model/emv_device3_command_rows.h"
#include "platform/core/value.h"

namespace draviton {

// Names the command engine itself branches on: the names of their rows.
namespace emv3_cmd {
inline constexpr std::string_view kCmdSet_BluetoothStartUp_0x55 =
    emv3_row::kCmdSet_BluetoothStartUp_0x55.name;
inline constexpr std::string_view HostCmd_Init_0x50 = emv3_row::HostCmd_Init_0x50.name;
inline constexpr std::string_view HostCmd_IsDeviceHere_Freq_9000and5000 =
    emv3_row::HostCmd_IsDeviceHere_Freq_9000and5000.name;
inline constexpr std::string_view HostCmd_GetDeviceInfo_0x8000 = emv3_row::HostCmd_GetDeviceInfo_0x8000.name;
inline constexpr std::string_view HostCmd_HostRequestEnableBluetooth_0x8032 =
    emv3_row::HostCmd_HostRequestEnableBluetooth_0x8032.name;
inline constexpr std::string_view HostCmd_ForceDisconnectBT_0x802A =
    emv3_row::HostCmd_ForceDisconnectBT_0x802A.name;
inline constexpr std::string_view HostCmd_CheckCardMode_0x8100 = emv3_row::HostCmd_CheckCardMode_0x8100.name;
inline constexpr std::string_view HostCmd_GenericCancel_0x8010 = emv3_row::HostCmd_GenericCancel_0x8010.name;
inline constexpr std::string_view HostCmd_StartEmv_0x8200 = emv3_row::HostCmd_StartEmv_0x8200.name;
inline constexpr std::string_view HostCmd_UpdateAID_0x8272 = emv3_row::HostCmd_UpdateAID_0x8272.name;
inline constexpr std::string_view HostCmd_NFC_New_stopNfcDetection_0x8262 =
    emv3_row::HostCmd_NFC_New_stopNfcDetection_0x8262.name;
inline constexpr std::string_view HostCmd_OTA_GenericCmd_0x8300 =
    emv3_row::HostCmd_OTA_GenericCmd_0x8300.name;
inline constexpr std::string_view HostCmd_StartPrintMode_0x8108 =
    emv3_row::HostCmd_StartPrintMode_0x8108.name;
inline constexpr std::string_view HostCmd_SendPrintData_0x8116 = emv3_row::HostCmd_SendPrintData_0x8116.name;
inline constexpr std::string_view HostCmd_CAPK_getCAPKList_0x8280 =
    emv3_row::HostCmd_CAPK_getCAPKList_0x8280.name;
inline constexpr std::string_view HostCmd_Echo_0x800E = emv3_row::HostCmd_Echo_0x800E.name;
inline constexpr std::string_view HostCmd_testCommandFormat_0xXXXX =
    emv3_row::HostCmd_testCommandFormat_0xXXXX.name;
inline constexpr std::string_view HostCmd_GetKsn_0x8238 = emv3_row::HostCmd_GetKsn_0x8238.name;
}  // namespace emv3_cmd

class EmvDevice3_FormatProtocol {
  public:
    static EmvDevice3_FormatProtocol& sharedInstance();

    // Command name to ID text, in the table's insertion order (214 names).
    const vplatform::Value& GetCmdSetDict() const;
    // The same table as one shared immutable object, so that a holder can tell it by its address.
    std::shared_ptr<const vplatform::Value> sharedCmdSetDict() const;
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
