#pragma once

// Codes and dictionary keys shared by the channel controller and the protocol controllers above it:
// channel events, audio states, channel statuses, and the keys of the command dictionary, the result
// dictionary and the command history.

#include <cstdint>

namespace draviton {

// Passed with onEvent:.
enum CH3_ChannelEvent : std::int32_t {
    CH3_ChannelEvent_NoDevicePlugged = 0,        // audio send or power signal with no reader on the jack
    CH3_ChannelEvent_AudioFailToStart = 1,       // audio failed to start or initialise
    CH3_ChannelEvent_AudioActivateFailed = 2,    // activating the audio session failed
    CH3_ChannelEvent_AudioDeactivateFailed = 3,  // deactivating the audio session failed
    CH3_ChannelEvent_AudioInterrupted = 5,       // interruption before audio was stopped
    CH3_ChannelEvent_AudioReleased = 7,          // audio send after the audio resources were released
    CH3_ChannelEvent_AudioStopped = 8,           // the audio channel was stopped
    CH3_ChannelEvent_AudioRestartNeeded = 9,     // re-plugged so quickly that audio must restart
    CH3_ChannelEvent_AudioRouteUnreadable = 10,  // the audio route's name was unreadable
    CH3_ChannelEvent_OtherAudioPlaying = 11,     // another app's audio is playing
    CH3_ChannelEvent_CrcError = 12,              // a received frame failed its CRC-8
    CH3_ChannelEvent_FormatError = 13,           // format or length error, or wrong special check byte
    CH3_ChannelEvent_ValidationState4 = 14,      // validation state 4 (the validator never sets it)
    // A command was refused before it went out (channel encryption asked for without a usable
    // session key): nothing was sent, on any link.
    CH3_ChannelEvent_CommandRefused = 15,
};

// Command IDs the channel layer itself treats apart: they change how a frame is built, wrapped for
// Bluetooth or recognised on the way back. The current protocol names its commands as hex text
// (apiCommandID); the two it shares with the old protocols have a text form too.
enum CH3_CommandID : std::uint8_t {
    CH3_CommandID_Initialisation = 0x50,           // current protocol's first command, sent as a C05 frame
    CH3_CommandID_OldInitialisationAnswer = 0x51,  // an OroSwipe reader's answer to the initialisation
    CH3_CommandID_PowerDown = 0x4E,                // an old reader announcing it powers down
    CH3_CommandID_OroPadStartUp = 0x55,            // old OroPad start-up: the frame is its data unchanged
    CH3_CommandID_OroPadStartUpAnswer = 0x66,      // its answer, also the CAPK-location answer
    CH3_CommandID_Acknowledgement = 0xF1,          // C05 acknowledgement: no status byte, no length
    CH3_CommandID_SwiperData = 0xF2,               // an old swiper's data packet
    CH3_CommandID_IccPowerOn = 0x27,               // old protocols: answer carries the special check byte
    CH3_CommandID_EncryptData = 0x43,              // old protocols: answer carries the special check byte
    CH3_CommandID_C04Unsized1B = 0x1B,             // C04 frames of these two carry 0xFF as their length
    CH3_CommandID_C04Unsized21 = 0x21,
};
inline constexpr const char* CH3_ApiCommandID_Initialisation = "50";
// The command formats of the old-format operations.
enum CH3_CommandFormat : std::int32_t {
    CH3_CommandFormat_Plain = 0,
    CH3_CommandFormat_C04 = 1,           // OroSwipe's short audio frame; no caller selects it
    CH3_CommandFormat_OroSwipeNew = 80,  // status bit 0x80; the initialisation always goes out in it
};
inline constexpr const char* CH3_ApiCommandID_OroPadStartUp = "55";

// The old OroPad start-up command as it goes out (never stuffed), and its answer, which is
// recognised anywhere in a Bluetooth chunk.
inline constexpr std::uint8_t CH3_OroPadStartUpFrame[] = {0x55, 0x07, 0x00, 0x3F, 0x00,
                                                          0x00, 0x03, 0xE8, 0x01, 0xCE};
inline constexpr std::uint8_t CH3_OroPadStartUpAnswerFrame[] = {0x66, 0x07, 0x00, 0x3F, 0x00,
                                                                0x00, 0x03, 0xE8, 0x01, 0xBD};

// What the audio route says of the reader on the jack (TriggerCallback_DeviceDetection).
enum CH3_DeviceDetection : std::int32_t {
    CH3_DeviceDetection_Plugged = 0,
    CH3_DeviceDetection_Unplugged = 1,
    CH3_DeviceDetection_NoDevice = 2,  // an audio send or the power signal found no reader
};

// Passed with onAudioStateChange: and kept in audioState.
enum CH3_AudioState : std::int32_t {
    CH3_AudioState_Stopped = 0,
    CH3_AudioState_Running = 1,
    CH3_AudioState_Sent = 2,
    CH3_AudioState_SignalStart = 3,
    CH3_AudioState_SignalEnd = 4,
};

// Channel status in bits 0 to 2 of a C11 frame's first header byte.
enum CH3_ChannelStatus : std::int32_t {
    CH3_ChannelStatus_Success = 0,
    CH3_ChannelStatus_CrcError = 1,
    CH3_ChannelStatus_LengthError = 2,
    CH3_ChannelStatus_DecryptionError = 3,
    CH3_ChannelStatus_Timeout = 4,
    CH3_ChannelStatus_ChannelBufferFull = 5,
    CH3_ChannelStatus_BlockIndexError = 6,
    CH3_ChannelStatus_ChannelAckError = 7,
};

// Validation states of CH3_ValidateSignalResult.
enum CH3_ValidationState : std::int32_t {
    CH3_ValidationState_None = 0,
    CH3_ValidationState_Accepted = 1,
    CH3_ValidationState_CrcError = 2,
    CH3_ValidationState_FormatError = 3,
    CH3_ValidationState_State4 = 4,
    CH3_ValidationState_ChannelResult = 5,
};

namespace ch3_key {

// Command dictionary (commandDataDict).
inline constexpr const char* cCmdID = "cCmdID";
inline constexpr const char* isResend = "isResend";
inline constexpr const char* data = "data";
inline constexpr const char* sendNextBlockDelay = "sendNextBlockDelay";
inline constexpr const char* BT2ChannelBlockSize = "BT2ChannelBlockSize";
inline constexpr const char* isSendBT2DataWithoutCommandProtocol = "isSendBT2DataWithoutCommandProtocol";
inline constexpr const char* isSendBT4DataWithoutCommandProtocol = "isSendBT4DataWithoutCommandProtocol";
inline constexpr const char* apiCommandID = "apiCommandID";
inline constexpr const char* apiCommandData = "apiCommandData";
inline constexpr const char* isFSK = "isFSK";
inline constexpr const char* isWithResponse = "isWithResponse";
inline constexpr const char* BT4ChannelBlockSize = "BT4ChannelBlockSize";
inline constexpr const char* writeValueDelay = "writeValueDelay";
inline constexpr const char* cCommandStatus = "cCommandStatus";
inline constexpr const char* isEnabledChannelEncryption = "isEnabledChannelEncryption";
inline constexpr const char* sessionToken = "sessionToken";
inline constexpr const char* isAudioCommand = "isAudioCommand";
inline constexpr const char* intChannelStatus = "intChannelStatus";
inline constexpr const char* currentBlockIndex = "currentBlockIndex";
inline constexpr const char* maxBlockIndex = "maxBlockIndex";
inline constexpr const char* isPayloadWithTlvData = "isPayloadWithTlvData";
inline constexpr const char* kKeyEmvDevice1_currDeviceInfoDictionary_IsLogChannelCommand =
    "kKeyEmvDevice1_currDeviceInfoDictionary_IsLogChannelCommand";
inline constexpr const char* kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand =
    "kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand";

// Result of getChannelData_C11.
inline constexpr const char* channelData = "channelData";
inline constexpr const char* commandDebugLog = "commandDebugLog";
inline constexpr const char* sendRemarks = "sendRemarks";

// Result dictionary (commandDataResultDict).
inline constexpr const char* firstByte = "firstByte";
inline constexpr const char* channelStatus = "channelStatus";
inline constexpr const char* channelDataLength = "channelDataLength";
inline constexpr const char* wholeReceivedData = "wholeReceivedData";
inline constexpr const char* ChannelValidationError = "ChannelValidationError";
inline constexpr const char* ChannelValidationError_Format = "ChannelValidationError_Format";
inline constexpr const char* ChannelValidationError_Crc = "ChannelValidationError_Crc";
inline constexpr const char* ChannelValidationError_Length = "ChannelValidationError_Length";
inline constexpr const char* SwitchAPI_isSwiperCommand = "SwitchAPI_isSwiperCommand";
inline constexpr const char* SwitchAPI_isBT0x66StartUpResponse = "SwitchAPI_isBT0x66StartUpResponse";
inline constexpr const char* SwitchAPI_OldCommandData = "SwitchAPI_OldCommandData";
inline constexpr const char* SwitchAPI_isReceivedOldFirmwareCommand =
    "SwitchAPI_isReceivedOldFirmwareCommand";
inline constexpr const char* BT2Data = "BT2Data";

// Command history record.
inline constexpr const char* isReceived = "isReceived";
inline constexpr const char* isSentAck = "isSentAck";

}  // namespace ch3_key

// Key path announced by the validator when a read finishes.
inline constexpr const char* CH3_KvoKeyPath_ValidateSignalResult = "CH3_KvoKeyPath_ValidateSignalResult";

}  // namespace draviton
