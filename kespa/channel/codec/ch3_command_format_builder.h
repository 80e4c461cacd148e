#pragma once

// Frame builder of the channel layer: the old-format C05 and C04 frames, the current protocol's C11
// channel frame with its API command payload (DES-encrypted under the session key when asked), and
// the per-family settings of the project table. Not locked: the channel controller serialises sends.

#include <cstdint>
#include <span>
#include <string>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_CommandFormatBuilder {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;
    using Value = vplatform::Value;

    // ---- Settings (the project table fills them) -------------------------------------------------
    std::int32_t BBProjectCode() const { return BBProjectCode_; }
    void setBBProjectCode(std::int32_t code) { BBProjectCode_ = code; }
    std::int32_t audioCallbackCode() const { return audioCallbackCode_; }
    void setAudioCallbackCode(std::int32_t v) { audioCallbackCode_ = v; }
    double outputFrequency() const { return outputFrequency_; }
    void setOutputFrequency(double v) { outputFrequency_ = v; }
    double inputFrequency() const { return inputFrequency_; }
    void setInputFrequency(double v) { inputFrequency_ = v; }
    double audioVolume() const { return audioVolume_; }
    void setAudioVolume(double v) { audioVolume_ = v; }
    bool isEnableCommandHistory() const { return isEnableCommandHistory_; }
    void setIsEnableCommandHistory(bool v) { isEnableCommandHistory_ = v; }
    bool isEnableAudio() const { return isEnableAudio_; }
    void setIsEnableAudio(bool v) { isEnableAudio_ = v; }
    bool isEnableBTv2() const { return isEnableBTv2_; }
    void setIsEnableBTv2(bool v) { isEnableBTv2_ = v; }
    bool isEnableBTv4() const { return isEnableBTv4_; }
    void setIsEnableBTv4(bool v) { isEnableBTv4_ = v; }
    double signalPlayingTime() const { return signalPlayingTime_; }
    void setSignalPlayingTime(double v) { signalPlayingTime_ = v; }
    // Readable dump of the last frame built; payload data sent encrypted is never shown in clear.
    const std::string& Debug_SendHexString() const { return Debug_SendHexString_; }
    void setDebug_SendHexString(std::string v) { Debug_SendHexString_ = std::move(v); }

    // Loads the project table row of BBProjectCode(); a code without a row changes nothing.
    void setDefaultSettingByBBProjectCode();

    // ---- Old-format frames -------------------------------------------------------------------------
    // The C05 or C04 frame the current project uses for an old-format command (its profile's
    // oldCommandFrames); empty for a family without old-format frames, and for the current protocol
    // for any command but the initialisation. `commandDataDict` may be null.
    Bytes getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummyCommandFormatCommandDataDict(
        std::uint8_t commandID, std::uint8_t isResend, ByteView data, bool isRequirePreamble,
        bool isRequireDummy, std::int32_t commandFormat, const Value& commandDataDict);
    Bytes getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummy(std::uint8_t commandID,
                                                                            std::uint8_t isResend,
                                                                            ByteView data,
                                                                            bool isRequirePreamble,
                                                                            bool isRequireDummy);
    Bytes getWholeCommandDataIsResendDataOut(std::uint8_t commandID, std::uint8_t isResend, ByteView data);

    // P preamble zero bytes (and the 0x01 sync byte when P >= 1), command ID, status and length
    // (not for 0xF1), data, CRC-8, D trailing zero bytes. Command 0x55 is its data unchanged.
    Bytes getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
        std::uint8_t commandID, std::uint8_t isResend, ByteView data, std::int32_t numOfPreamble,
        std::int32_t numOfDummy, std::int32_t commandFormat, const Value& commandDataDict);
    Bytes getWholeCommandData_C04IsResendDataOut(std::uint8_t commandID, std::uint8_t isResend,
                                                 ByteView data);

    // ---- Current protocol --------------------------------------------------------------------------
    // The whole C11 frame (the C05 initialisation frame for "50"). Empty when encryption is asked for
    // but the payload cannot be encrypted (no usable session key): nothing goes out in clear under an
    // "encrypted" header.
    Bytes getWholeCommandData_C11(const Value& commandDataDict);
    // {channelData, commandDebugLog, sendRemarks}; null when encryption is asked for and the payload
    // cannot be encrypted.
    Value getChannelData_C11(const Value& commandDataDict) const;

    // signalPlayingTime = length x 8 / outputFrequency (0 while no frequency is set).
    void updataSignalPlayingTime(std::int64_t frameLength);

  private:
    std::int32_t BBProjectCode_ = 0;
    std::int32_t audioCallbackCode_ = 0;
    double outputFrequency_ = 0;
    double inputFrequency_ = 0;
    double audioVolume_ = 1.0;
    bool isEnableCommandHistory_ = false;
    bool isEnableAudio_ = false;
    bool isEnableBTv2_ = false;
    bool isEnableBTv4_ = false;
    double signalPlayingTime_ = 0;
    std::string Debug_SendHexString_;
};

}  // namespace draviton
