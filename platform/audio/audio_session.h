#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/audio/audio_route.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::audio {

inline constexpr const char* AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr const char* AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr const char* AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char* AVAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
inline constexpr const char* AVAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";

inline constexpr const char* AVAudioSessionRouteChangeNotification = "AVAudioSessionRouteChangeNotification";
inline constexpr const char* AVAudioSessionRouteChangeReasonKey = "AVAudioSessionRouteChangeReasonKey";
inline constexpr const char* AVAudioSessionRouteChangePreviousRouteKey =
    "AVAudioSessionRouteChangePreviousRouteKey";
inline constexpr const char* AVAudioSessionInterruptionNotification =
    "AVAudioSessionInterruptionNotification";
inline constexpr const char* AVAudioSessionInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";
inline constexpr const char* AVAudioSessionInterruptionOptionKey = "AVAudioSessionInterruptionOptionKey";

enum AVAudioSessionRouteChangeReason : long {
    AVAudioSessionRouteChangeReasonUnknown = 0,
    AVAudioSessionRouteChangeReasonNewDeviceAvailable = 1,
    AVAudioSessionRouteChangeReasonOldDeviceUnavailable = 2,
    AVAudioSessionRouteChangeReasonCategoryChange = 3,
};
enum AVAudioSessionInterruptionType : long {
    AVAudioSessionInterruptionTypeEnded = 0,
    AVAudioSessionInterruptionTypeBegan = 1,
};
inline constexpr long AVAudioSessionInterruptionOptionShouldResume = 1;

enum class RecordPermission : long {
    Undetermined = 1970168948,  // 'undt'
    Denied = 1684369017,        // 'deny'
    Granted = 1735552628,       // 'grnt'
};

// The app's view of the audio system (see AudioHardware for the host's side).
class VPLATFORM_EXPORT AudioSession {
  public:
    static AudioSession& sharedInstance();

    bool setCategoryError(const std::string& category, std::optional<Error>* error = nullptr);
    std::string category() const;
    bool setModeError(const std::string& mode, std::optional<Error>* error = nullptr);
    std::string mode() const;

    // Activation fails during an interruption or when the hardware refuses; deactivation with units
    // running stops them and reports that the session was busy.
    bool setActiveError(bool active, std::optional<Error>* error = nullptr);
    bool isActive() const;

    RouteDescription currentRoute() const;
    bool isInputAvailable() const;
    bool isOtherAudioPlaying() const;
    float outputVolume() const;

    double sampleRate() const;
    double IOBufferDuration() const;
    // Taken while no unit runs; the hardware keeps its rate otherwise.
    bool setPreferredSampleRateError(double rate, std::optional<Error>* error = nullptr);
    bool setPreferredIOBufferDurationError(double seconds, std::optional<Error>* error = nullptr);

    bool isInputGainSettable() const { return true; }
    float inputGain() const;
    bool setInputGainError(float gain, std::optional<Error>* error = nullptr);

    RecordPermission recordPermission() const;
    // Answers at once when the user has decided; otherwise asks (see AudioHardware) and answers then.
    void requestRecordPermission(std::function<void(bool granted)> response);
};

// The system volume slider. Setting it changes the output volume the way the user's slider would.
class VPLATFORM_EXPORT VolumeView {
  public:
    float value() const;
    void setValue(float value);
};

}  // namespace vplatform::audio
