/*
 * Converts audio routes to and from a generic Value and derives the older single-string route
 * name. Writing and reading use the same keys, so a route survives the round trip with its ports
 * in order.
 */
#include "platform/audio/audio_route.h"

namespace vplatform::audio {
namespace {

Value portsToValue(const std::vector<PortDescription>& ports) {
    Value list = Value::array();
    for (const auto& port : ports) {
        list.push_back(Value{{"portType", port.portType}, {"portName", port.portName}, {"UID", port.UID}});
    }
    return list;
}

// Lenient on input: a value that is not an array gives no ports, and entries that are not objects
// are skipped.
std::vector<PortDescription> portsFromValue(const Value& list) {
    std::vector<PortDescription> ports;
    if (!list.is_array()) return ports;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        ports.push_back({item.value("portType", ""), item.value("portName", ""), item.value("UID", "")});
    }
    return ports;
}

}  // namespace

Value RouteDescription::toValue() const {
    return Value{{"inputs", portsToValue(inputs)}, {"outputs", portsToValue(outputs)}};
}

RouteDescription RouteDescription::fromValue(const Value& value) {
    if (!value.is_object()) return {};
    return {portsFromValue(value.value("inputs", Value::array())),
            portsFromValue(value.value("outputs", Value::array()))};
}

// Only the first output and first input count. Headphones with a built-in microphone give
// "HeadphonesAndMicrophone", with a wired one "HeadsetInOut"; an output type not handled here is
// returned unchanged.
std::string legacyRouteName(const RouteDescription& route) {
    if (route.outputs.empty()) return "";
    const std::string& out = route.outputs.front().portType;
    const std::string in = route.inputs.empty() ? "" : route.inputs.front().portType;
    if (out == AVAudioSessionPortHeadphones) {
        if (in == AVAudioSessionPortHeadsetMic) return "HeadsetInOut";
        return in.empty() ? "Headphone" : "HeadphonesAndMicrophone";
    }
    if (out == AVAudioSessionPortBuiltInReceiver) return in.empty() ? "Receiver" : "ReceiverAndMicrophone";
    if (out == AVAudioSessionPortBuiltInSpeaker) return in.empty() ? "Speaker" : "SpeakerAndMicrophone";
    return out;
}

}  // namespace vplatform::audio
