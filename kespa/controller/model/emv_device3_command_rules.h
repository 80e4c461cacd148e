#pragma once

// The command engine's decisions as small pure functions, so that each is one table: the block size
// and the block split of a payload, the wait and send budget of each command's timer, the controller
// state a transmission leaves, the audio output frequency and the BLE write mode. No state, no lock,
// no thread; callers pass in what the decision reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton::emv3_rules {

// ---- Blocks ----------------------------------------------------------------------------------------

// Five bytes of each block go to the channel frame.
inline constexpr std::int32_t kChannelFrameOverhead = 5;
// Block size over Bluetooth while the reader has not told its own.
inline constexpr std::int32_t kDefaultBluetoothBlockSize = 213;
// The frame holds the current and the last block index as two nibbles of one byte.
inline constexpr std::int32_t kMaxBlocks = 16;

// The block size from the reader's "CommCmdBlockSize" (0 when unknown) on link `commMode`; a value
// below 1 means the payload is not split.
std::int32_t commCmdBlockSize(std::int64_t readerBlockSize, std::int32_t commMode);

struct BlockPlan {
    std::int32_t maxBlockIndex = 0;  // 0: the payload goes whole
    bool fits = true;                // false: more than kMaxBlocks blocks would be needed
};
BlockPlan planBlocks(std::size_t payloadLength, std::int32_t blockSize);

// Block `index` of `payload`; empty when the index lies beyond the payload or blockSize < 1.
std::span<const std::uint8_t> blockSlice(std::span<const std::uint8_t> payload, std::int32_t blockSize,
                                         std::int32_t index);

// ---- Timers ----------------------------------------------------------------------------------------

// A fresh command or block may be sent this many times in all.
inline constexpr std::int32_t kDefaultSendBudget = 4;
inline constexpr float kDefaultWaitSeconds = 2.0f;

struct TimerInputs {
    std::string_view commandName;
    std::int32_t commMode = 0;
    bool isRequestingSessionToken = false;
    std::string_view getDeviceInfoType;
    std::string_view machine;  // the phone's hardware identifier
    bool bleAutoConfigRunning = false;
    std::optional<std::int32_t> otaResendCount;
    float otaResendTimeout = 0;
};
struct TimerSetting {
    std::optional<std::int32_t> sends;  // none: the command keeps the budget it was sent with
    float waitSeconds = kDefaultWaitSeconds;
};
TimerSetting timerSettingFor(const TimerInputs& inputs);

// ---- Sending ---------------------------------------------------------------------------------------

// The controller state a transmission of `commandName` leaves, or none for "unchanged".
std::optional<std::int32_t> stateAfterTransmission(std::string_view commandName,
                                                   std::string_view getDeviceInfoType,
                                                   std::string_view currApiCore);

// The audio output frequency for one transmission.
std::int32_t audioOutputFrequency(std::string_view commandName, double receivedFrequency,
                                  bool isDeviceRequireLowOutputFreq);

// Whether a resend marks the reader as needing the low output frequency.
bool resendLowersOutputFrequency(std::string_view commandName, std::string_view getDeviceInfoType);

// BLE: write with response for this command (the auto-configuration dictionary may override).
bool bleWriteWithResponse(std::string_view commandName, const vplatform::Value& bleAutoConfigDictionary);

}  // namespace draviton::emv3_rules
