#pragma once

// Prepares the audio system for the audio-jack reader and watches it while the link is open: the
// play-and-record session, interruptions, the output volume the device family needs while commands
// play (and the user's volume given back afterwards), microphone permission and headset presence.
// Everything that happens is published as an audio event code to one observer, synchronously on the
// thread that caused it (the main queue for interruptions).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/notification_center.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/timer.h"

namespace draviton {

inline constexpr const char* CH3_KvoKeyPath_AudioSessionAndRouteChange_AE =
    "CH3_KvoKeyPath_AudioSessionAndRouteChange_AE";

enum CH3_AE_AudioEventCode : std::int32_t {
    AudioEventCode_FAIL_TO_START = 5,
    AudioEventCode_FAIL_INIT_AUDIO = 6,
    AudioEventCode_FAIL_AUDIO_SESSION_SET_ACTIVE = 7,
    AudioEventCode_FAIL_AUDIO_SESSION_DEACTIVATE = 8,
    AudioEventCode_CANNOT_GET_AUDUIOROUTE_NAME = 10,
    AudioEventCode_AudioInterruptionBegin_AfterStopAudio = 101,
    AudioEventCode_AudioInterruptionEnd = 102,
    AudioEventCode_AudioInterruptionBegin_BeforeStopAudio = 103,
    AudioEventCode_RapidPlugged_NeedRestart = 202,
    AudioEventCode_ValidDevice_RouteChange = 300,
    AudioEventCode_InvalidDevice_RouteChange = 301,
    AudioEventCode_ValidDevice_Polling = 401,
    AudioEventCode_InvalidDevice_Polling = 402,
    AudioEventCode_OtherAudioIsPlaying = 501,
};

class CH3_AE_AudioController {
  public:
    // Told of every published code under the key CH3_KvoKeyPath_AudioSessionAndRouteChange_AE.
    using Observer = std::function<void(const std::string& keyPath, std::int32_t code)>;

    static CH3_AE_AudioController& sharedController();
    // Stops the timers and gives every field its initial value; the observer is removed.
    static void resetForTesting();

    void setObserver(Observer observer);
    static std::string getAudioEngineVersion() { return "1175"; }

    // Session.
    void setupAudioSession();
    bool activateAudioSession();
    bool deactivateAudioSession();
    void removePropertyListener();
    bool isAllowMicrophoneUsage();
    bool IsOtherAudioIsPlaying();
    bool isAudioInputAvailable_AVAudioSession();
    static void ForceResetMagRecorderHasAudioSessionInitializedAfterKillMediaserverd();
    static bool magRecorderHasAudioSessionInitialized();

    // Presence.
    bool isHeadsetPluggedIn_AVAudioSession() const { return true; }
    bool IsHeadSetPluggedIn();
    bool isDevicePresent();
    void setDetectDeviceChange(bool detect);
    // While a Bluetooth link carries the reader, the jack's detection poll is not armed: nothing can be
    // plugged into it that the session would use. Detection itself stays as it was set.
    void setDetectionPausedForLink(bool paused);
    bool isDetectionPausedForLink() const { return detectionPausedForLink_.load(); }
    void startPollingDetectDevice();
    void stopPollingDetectDevice();
    void pollingDetectDevice() {}
    void announcePluggedByRouteChange();
    void announceUnpluggedByRouteChange();

    // Volume.
    void setupAudioVolume(double volume) { requiredAudioVolume_.store(volume); }
    void startPollingUpdateAudioVolume(const std::string& caller);
    void stopPollingUpdateAudioVolume(const std::string& caller);
    void stopPollingUpdateAudioVolume() { stopPollingUpdateAudioVolume(""); }
    void hideSystemVolumePopupAndSaveCurrentVolume(const std::string& caller);
    void showSystemVolumePopupAndRestoreVolume(const std::string& caller);
    void updateAudioVolumeCallFrom(double volume, const std::string& caller);
    void updateSystemVolume(float volume);
    void saveOriginalVol(const std::string& caller);
    void restoreAudioVolume();
    float getCurrentVolume(bool fromVolumeView);
    bool isVol0AndVol1TheSame();
    void addVolumeView();
    void removeVolumeViewCallFrom(bool onlyWhenNotControlling, const std::string& caller);
    void removeVolumeViewWithDelay();
    void updateIsControllingAudioVolCallFrom(bool controlling, const std::string& caller);
    void enablePollingVolumeInBackground(bool enable) { isEnablePollingVolumeInBackground_.store(enable); }
    void enableRestoreVolumeInBackground(bool enable) { isEnableRestoreVolumeInBackground_.store(enable); }
    void notif_volumeChanged() {}

    // Events.
    void TriggerKvo_AudioEventWithEventCode(std::int32_t code);
    void TriggerKvo_AudioEvent();
    static std::string getEventCodeString(std::int32_t code);
    void onAudioSessionInterrupted(const vplatform::Notification& notification);

    // Fields.
    std::int32_t objAudioEventCode() const { return objAudioEventCode_.load(); }
    void setObjAudioEventCode(std::int32_t code) { objAudioEventCode_.store(code); }
    bool isAudioBeingInterrupted() const { return isAudioBeingInterrupted_.load(); }
    void setIsAudioBeingInterrupted(bool value) { isAudioBeingInterrupted_.store(value); }
    std::int32_t PollingDetect_wrongRouteCount_Headphone() const { return wrongRouteCount_.load(); }
    void setPollingDetect_wrongRouteCount_Headphone(std::int32_t value) { wrongRouteCount_.store(value); }
    double requiredAudioVolume() const { return requiredAudioVolume_.load(); }
    void setRequiredAudioVolume(double value) { requiredAudioVolume_.store(value); }
    float originalVol_headset() const { return originalVol_headset_.load(); }
    bool isControllingAudioVol() const { return isControllingAudioVol_.load(); }
    bool isDevicePlugged() const { return isDevicePlugged_.load(); }
    bool detectDeviceChange() const { return detectDeviceChange_.load(); }
    bool PollingDetect_isEnablePolling() const { return pollingEnabled_.load(); }
    bool hasVolumeView() const;
    bool isVolumePollingActive() const;
    bool isEnablePollingVolumeInBackground() const { return isEnablePollingVolumeInBackground_.load(); }
    bool isEnableRestoreVolumeInBackground() const { return isEnableRestoreVolumeInBackground_.load(); }

    CH3_AE_AudioController(const CH3_AE_AudioController&) = delete;
    CH3_AE_AudioController& operator=(const CH3_AE_AudioController&) = delete;

  private:
    CH3_AE_AudioController();
    void resetFields();
    void publish(std::int32_t code);
    float hardwareVolume() const;

    std::atomic<std::int32_t> objAudioEventCode_{0};
    std::atomic<bool> isAddedListener_AudioRouteChange_{false};
    std::atomic<bool> isAddedListener_AudioInputAvailable_{false};
    std::atomic<bool> isAddedListener_ServerDied_{false};
    std::atomic<bool> isAudioBeingInterrupted_{false};
    std::atomic<float> originalVol_headset_{-1.0f};
    std::atomic<bool> detectDeviceChange_{false};
    std::atomic<bool> pollingEnabled_{false};
    std::atomic<bool> detectionPausedForLink_{false};
    std::atomic<bool> isDevicePlugged_{false};
    std::atomic<bool> isControllingAudioVol_{false};
    std::atomic<std::int32_t> wrongRouteCount_{0};
    std::atomic<double> requiredAudioVolume_{0.0};
    std::atomic<bool> isEnablePollingVolumeInBackground_{false};
    std::atomic<bool> isEnableRestoreVolumeInBackground_{false};

    mutable std::mutex mutex_;  // guards the observer, the timer, the poll loop and the volume view
    Observer observer_;
    std::shared_ptr<vplatform::Timer> volPollingTimer_;
    std::weak_ptr<vplatform::RunLoop> pollLoop_;
    bool hasVolumeView_ = false;
    vplatform::ScopedObserver interruptionObserver_;
};

}  // namespace draviton
