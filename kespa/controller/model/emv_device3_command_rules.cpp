/*
 * Decides how a command travels to the reader: how its payload is cut into blocks, how often and
 * how long its timer runs, which controller state follows, and which audio rate or BLE write mode
 * carries it. planBlocks counts the blocks and blockSlice cuts the bytes of one index, so both
 * must be given the same block size. The timer, state and BLE decisions start from the command's
 * row in EmvDevice3_FormatProtocol and let the call's inputs override it.
 */
#include "kespa/controller/model/emv_device3_command_rules.h"

#include <algorithm>

#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton::emv3_rules {

// A result below 1 is a valid answer, which planBlocks reads as no splitting. A reader value of 64
// gives 59 on any link; 0 gives 213 over Bluetooth but -5 elsewhere.
std::int32_t commCmdBlockSize(std::int64_t readerBlockSize, std::int32_t commMode) {
    if (readerBlockSize > 4) return static_cast<std::int32_t>(readerBlockSize - kChannelFrameOverhead);
    if (commMode == EmvDevice3_CommMode_BTv2 || commMode == EmvDevice3_CommMode_BTv4)
        return kDefaultBluetoothBlockSize;
    return static_cast<std::int32_t>(readerBlockSize - kChannelFrameOverhead);
}

// Rounds up to whole blocks: 500 bytes at 213 give (500 + 212) / 213 = 3 blocks, so maxBlockIndex
// is 2. Callers must look at fits first, since a refused payload also carries index 0.
BlockPlan planBlocks(std::size_t payloadLength, std::int32_t blockSize) {
    if (blockSize < 1 || payloadLength <= static_cast<std::size_t>(blockSize)) return {};
    const std::size_t size = static_cast<std::size_t>(blockSize);
    const std::size_t blocks = (payloadLength + size - 1) / size;
    if (blocks > static_cast<std::size_t>(kMaxBlocks)) return {0, false};
    return {static_cast<std::int32_t>(blocks - 1), true};
}

std::span<const std::uint8_t> blockSlice(std::span<const std::uint8_t> payload, std::int32_t blockSize,
                                         std::int32_t index) {
    if (blockSize < 1 || index < 0) return {};
    const std::size_t offset = static_cast<std::size_t>(index) * static_cast<std::size_t>(blockSize);
    // Tested before subspan, whose behaviour is undefined past the end. For 500 bytes at 213,
    // index 2 starts at 426 and yields 74 bytes, while index 3 would start at 639 and yields none.
    if (offset >= payload.size()) return {};
    return payload.subspan(offset, std::min<std::size_t>(blockSize, payload.size() - offset));
}

// Later rules overwrite earlier ones, so the order of the blocks is their priority. A command
// without a row, or with a negative timerSends in it, keeps the defaults unless a rule below
// applies.
TimerSetting timerSettingFor(const TimerInputs& in) {
    using namespace emv3_cmd;
    const std::string_view name = in.commandName;
    TimerSetting s;
    const auto set = [&s](std::int32_t sends, float wait) {
        s.sends = sends;
        s.waitSeconds = wait;
    };
    // The budgets of the command table's rows; the rules below depend on more than the command.
    if (const EmvDevice3_CommandRow* row = EmvDevice3_FormatProtocol::sharedInstance().row(name);
        row && row->timerSends >= 0)
        set(row->timerSends, row->timerWaitSeconds);
    if (name == HostCmd_Init_0x50) {
        if (in.commMode == EmvDevice3_CommMode_Usb) {
            set(10, 1.0f);
        } else if (in.isRequestingSessionToken) {
            set(5, 2.0f);
        } else if (in.commMode == EmvDevice3_CommMode_Audio) {
            set(7, 1.0f);
        } else if (in.commMode == EmvDevice3_CommMode_BTv2 || in.commMode == EmvDevice3_CommMode_BTv4) {
            set(4, 2.0f);
        }
    }
    if (name == HostCmd_OTA_GenericCmd_0x8300) {
        if (in.otaResendCount) {
            set(*in.otaResendCount, in.otaResendTimeout);
        } else {
            set(4, 6.0f);
        }
    }
    // Stands after the link rules so that a presence check gets its short waits on every link.
    if ((name == HostCmd_GetDeviceInfo_0x8000 || name == HostCmd_Init_0x50) &&
        in.getDeviceInfoType == emv3_key::getDeviceInfoType_isDeviceHere) {
        set(in.machine == "iPhone8,1" || in.machine == "iPhone8,2" ? 12 : 10, 0.2f);
    }
    // Comes last, so a running auto-configuration beats every other budget.
    if (in.bleAutoConfigRunning) set(1, 1.0f);
    return s;
}

std::optional<std::int32_t> stateAfterTransmission(std::string_view name, std::string_view getDeviceInfoType,
                                                   std::string_view currApiCore) {
    const EmvDevice3_CommandRow* row = EmvDevice3_FormatProtocol::sharedInstance().row(name);
    const EmvDevice3_StateRule rule = row ? row->stateRule : EmvDevice3_StateRule::WaitForAnswer;
    if (rule == EmvDevice3_StateRule::Idle) return EmvDevice3_MainControllerState_Idle;
    if (name == emv3_cmd::HostCmd_Init_0x50 && getDeviceInfoType != emv3_key::getDeviceInfoType_isDeviceHere)
        return EmvDevice3_MainControllerState_Idle;
    // The presence-check initialisation waits for its answer like any command.
    std::optional<std::int32_t> state;
    // This value survives when the API core is not "EmvDevice"; other commands that get here then
    // report no change.
    if (name == emv3_cmd::HostCmd_Init_0x50) state = EmvDevice3_MainControllerState_WaitingForResponse;
    if (currApiCore != "EmvDevice") return state;
    switch (rule) {
        case EmvDevice3_StateRule::Printing:
            return EmvDevice3_MainControllerState_Printing;
        case EmvDevice3_StateRule::Unchanged:
            return state;
        default:
            return EmvDevice3_MainControllerState_WaitingForResponse;
    }
}

std::int32_t audioOutputFrequency(std::string_view name, double receivedFrequency,
                                  bool isDeviceRequireLowOutputFreq) {
    if (name == emv3_cmd::HostCmd_Init_0x50) return 3000;
    // The cast drops the fraction, so 7350.9 still counts as 7350.
    if (static_cast<std::int64_t>(receivedFrequency) == 7350 && !isDeviceRequireLowOutputFreq) return 11025;
    return 3000;
}

bool resendLowersOutputFrequency(std::string_view name, std::string_view getDeviceInfoType) {
    return getDeviceInfoType != emv3_key::getDeviceInfoType_getDeviceInfo_OTA &&
           name != emv3_cmd::HostCmd_OTA_GenericCmd_0x8300;
}

bool bleWriteWithResponse(std::string_view name, const vplatform::Value& autoConfig) {
    const EmvDevice3_CommandRow* row = EmvDevice3_FormatProtocol::sharedInstance().row(name);
    bool withoutResponse = row && row->bleWithoutResponse;
    // Once auto-configuration has started, its flags replace the row's preference completely: with
    // neither flag set, the write asks for a response.
    if (ch3_value::flag(autoConfig, emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsStarted)) {
        withoutResponse =
            ch3_value::flag(autoConfig, emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning) ||
            ch3_value::flag(autoConfig,
                            emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking);
    }
    return !withoutResponse;
}

}  // namespace draviton::emv3_rules
