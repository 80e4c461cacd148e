#pragma once

// The public face of the audio-jack swipe reader library. One process-wide instance powers the reader
// with a tone, records and decodes its answer, and reports through a ReaderControllerDelegate. Two
// jobs: read a card swipe (startReader) or read the reader's key serial number (getReaderKsn).
//
// Threads: every public job operation hands its work to the main thread and waits (on the main
// thread it runs at once), so all state below belongs to the main thread; the delegate hears every
// call asynchronously on the main queue. The reader state, the started flag and the delegate may be
// read from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "magreader/reader_controller_delegate.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task_handle.h"

namespace draviton {

class Reader_MagRecorder;
class ReaderPowerGenerator;

inline constexpr const char* kReaderOnlyOneInstanceText =
    "Only one ReaderController instance is allowed at the same time";
inline constexpr const char* kReaderInitializationFailText = "Initialization fail";
inline constexpr const char* kReaderCannotSetAudioSessionText = "Cannot set audio session";
inline constexpr const char* kReaderMicrophoneDisabledText = "Microphone disabled";

// readerState: 0 idle, 1 started, 2 recording for at least 0.3 s, 3 result being announced.
enum ReaderControllerState : int {
    ReaderStateIdle = 0,
    ReaderStateStarted = 1,
    ReaderStateRecording = 2,
    ReaderStateResult = 3,
};

class ReaderController : public std::enable_shared_from_this<ReaderController> {
  public:
    static constexpr float kSwipeToneHz = 5000;
    static constexpr float kKsnToneHz = 500;
    static constexpr double kKsnGateSeconds = 1.5;
    static constexpr double kRecordingStateDelay = 0.3;
    static constexpr double kRetryDelay = 0.5;
    // Longest wait for the stop burst to play out; past it the tone is stopped at once.
    static constexpr double kStopBurstWaitLimit = 1.0;

    // The live instance, made on first use (and again after closeReader).
    static std::shared_ptr<ReaderController> SharedController();
    // Creating one by hand yields the live instance too.
    static std::shared_ptr<ReaderController> alloc() { return SharedController(); }
    // On the live instance: tells its delegate, at once and on this thread, that only one instance is
    // allowed, and returns it.
    std::shared_ptr<ReaderController> init();
    std::shared_ptr<ReaderController> copy() { return shared_from_this(); }

    ~ReaderController();
    ReaderController(const ReaderController&) = delete;
    ReaderController& operator=(const ReaderController&) = delete;

    void startReader();
    void getReaderKsn();
    void stopReader();
    void closeReader();

    bool isDevicePresent();
    static std::string getReaderAPIVersion() { return "2.1.2"; }
    int getReaderState() const;

    void setDetectDeviceChange(bool detect);
    bool detectDeviceChange() const;
    void setDebugMode(bool debug) { debugFlag_.store(debug); }
    bool debugMode() const { return debugFlag_.load(); }

    std::shared_ptr<ReaderControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ReaderControllerDelegate> delegate);

    // Closes the live instance, if any (tests start clean).
    static void resetForTesting();

    // The recorder's published state arrives here (its observer).
    void observeRecorderState(int state);

  private:
    ReaderController();
    void setUp();
    bool isLive() const;

    void startReaderInternal();
    void getReaderKsnInternal();
    void startJob(bool ksn);
    void stopReaderInternal();
    void closeReaderInternal();
    void stopReaderBySystem();
    void stopReaderBySystemInternal();
    void createRecorder();
    void startSignalGen();
    void stopSignalGen();
    void RefreshLastSuccessDate();
    void changeReaderStateToRecording();
    void cancelAllCallbackSelector();
    void waitForStopBurst();
    void announceResult();
    void onRouteChange(const vplatform::Notification& notification);

    void announce(std::string_view selector, std::function<void(ReaderControllerDelegate&)> call);
    void announceOutcome(std::string_view selector, std::function<void(ReaderControllerDelegate&)> call);
    void announceOnDecodeCompleted(vplatform::Value result);
    void announceOnGetKsnCompleted(std::string ksn);
    void announceOnDecodeError(int code);
    void announceOnDecodingStart();
    void announceOnError(std::string message);
    void announceOnInterrupted();
    void announceOnNoDeviceDetected();
    void announceOnTimeout();
    void announceOnWaitingForCardSwipe();
    void announceOnWaitingForDevice();
    void announceOnCardSwipeDetected();
    void announceOnDevicePlugged();
    void announceOnDeviceUnplugged();
    void announceOnDevicePluggedInternal();
    void announceOnDeviceUnpluggedInternal();

    mutable std::mutex delegateMutex_;
    std::weak_ptr<ReaderControllerDelegate> delegate_;

    std::atomic<int> readerState_{ReaderStateIdle};
    std::atomic<bool> isStarted_{false};
    std::atomic<bool> debugFlag_{false};
    bool isFirstGetKsnAfterPlugIn_ = true;
    bool isRunning_ = false;
    int stopCount_ = 0;
    // Bumped by every app stop: outcomes queued before it belong to the stopped job.
    std::atomic<std::uint64_t> appStops_{0};
    // Outcomes queued for the app and not yet run, and the stop count the latest was queued under: a
    // stop that drops one interrupts the job.
    std::atomic<int> outcomesQueued_{0};
    std::atomic<std::uint64_t> latestOutcomeStops_{0};
    std::unique_ptr<Reader_MagRecorder> magRecorder_;
    std::unique_ptr<ReaderPowerGenerator> playerAq_;
    vplatform::TimePoint lastSuccessDate_{};
    vplatform::TaskHandle retrySwipe_;
    vplatform::TaskHandle retryKsn_;

    mutable std::mutex routeMutex_;
    bool detectDeviceChange_ = false;
    vplatform::ScopedObserver routeObserver_;
};

}  // namespace draviton
