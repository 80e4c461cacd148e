#pragma once

#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::audio {

// Port types as the platform names them.
inline constexpr const char* AVAudioSessionPortHeadphones = "Headphones";
inline constexpr const char* AVAudioSessionPortHeadsetMic = "MicrophoneWired";
inline constexpr const char* AVAudioSessionPortBuiltInMic = "MicrophoneBuiltIn";
inline constexpr const char* AVAudioSessionPortBuiltInReceiver = "Receiver";
inline constexpr const char* AVAudioSessionPortBuiltInSpeaker = "Speaker";

struct PortDescription {
    std::string portType;
    std::string portName;
    std::string UID;
    bool operator==(const PortDescription&) const = default;
};

struct VPLATFORM_EXPORT RouteDescription {
    std::vector<PortDescription> inputs;
    std::vector<PortDescription> outputs;
    bool operator==(const RouteDescription&) const = default;

    // {"inputs": [{"portType", "portName", "UID"}...], "outputs": [...]}
    Value toValue() const;
    static RouteDescription fromValue(const Value& value);
};

// The route as the older audio-session interface names it: "HeadsetInOut", "Headphone",
// "HeadphonesAndMicrophone", "ReceiverAndMicrophone", "SpeakerAndMicrophone", "Receiver", "Speaker",
// or "" when there is no output.
VPLATFORM_EXPORT std::string legacyRouteName(const RouteDescription& route);

}  // namespace vplatform::audio
