#pragma once

// The recorder of the swipe reader library. It sets up and watches the audio session, answers whether
// a reader is plugged in, starts and stops a recording, polls the energy gate every 0.04 s on the
// main thread, runs the decode job on a thread of its own when the reader's signal has ended, and
// publishes its numbered state: every MakeNotify reaches the observer, also when the value repeats.
//
// Everything here runs on the main thread (the audio-session notifications are delivered there)
// except the audio input handler and the decode job, which meet this object only through the
// receiver's gate and the decode job's status.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/core/notification_center.h"

namespace draviton {

class ReaderSignalReceiver;
class ReaderPowerGenerator;
class Reader_FskController;
class Reader_WavBuffer;

// The recorder's published states (what each means to the controller: see ReaderController).
enum Reader_MagRecorderState : int {
    Reader_StateIdle = 0,
    Reader_StateRecording = 1,
    Reader_StatePacketAccepted = 2,
    Reader_StateTimeout = 3,
    Reader_StateInterrupted = 4,
    Reader_StateSessionNotActivated = 5,
    Reader_StateSessionSetupFailed = 6,
    Reader_StateSessionActivationFailed = 7,
    Reader_StateNothingDecoded = 8,
    Reader_StateCrcFailed = 11,
    Reader_StateBadPacket = 12,
    Reader_StateReaderError = 13,
    Reader_StateDecodingStarted = 19,
    Reader_StateSwipeDetected = 21,
    Reader_StateKsnTimeout = 22,
    Reader_StateMicrophoneDenied = 30,
};

// Route classes of the current audio route.
enum Reader_RouteClass : int {
    Reader_RouteOther = 0,
    Reader_RouteHeadsetInOut = 1,
    Reader_RouteReceiver = 2,
    Reader_RouteReceiverAndMicrophone = 3,
    Reader_RouteSpeakerAndMicrophone = 4,
    Reader_RouteHeadphonesAndMicrophone = 5,
    Reader_RouteSpeaker = 6,
};

class Reader_MagRecorder {
  public:
    using StateObserver = std::function<void(int state)>;

    static constexpr double kPollSeconds = 0.04;
    static constexpr int kSwipeSignalBuffers = 14;  // a longer signal is a card swipe

    // Sets up the audio session; a failure is stored (6 or 7) and reported at the next recording start.
    Reader_MagRecorder();
    ~Reader_MagRecorder();
    Reader_MagRecorder(const Reader_MagRecorder&) = delete;
    Reader_MagRecorder& operator=(const Reader_MagRecorder&) = delete;

    // Starts a recording and its poll.
    void Track2Decoding();
    void StopRecord();
    void MakeNotify(int code);
    void CheckState();

    bool IsHeadSetPluggedIn();
    void CheckAudioInputAvailable();
    void CheckAudioRouteType();
    bool isAllowMicrophoneUsage();

    void SetPowerGenerator(ReaderPowerGenerator* generator);
    void SetDecodeMagControllerTimeout(double seconds);
    // Stops, removes the listeners, waits for the decode job and frees the receiver and the samples.
    void MyImmediateClean();

    ReaderSignalReceiver* recorderAq() const { return recorderAq_.get(); }
    Reader_FskController* fskController() const { return fskController_.get(); }
    int magRecorderState() const { return magRecorderState_; }
    // Stores and publishes, as an automatic change notification would.
    void setMagRecorderState(int state) { MakeNotify(state); }
    int readerMode() const { return readerMode_; }
    void setReaderMode(int mode) { readerMode_ = mode; }
    void setStateObserver(StateObserver observer) { observer_ = std::move(observer); }
    int routeClass() const { return routeClass_; }
    bool isInputAvailable() const { return inputAvailable_; }

    // Fields of the accepted packet (forwarded to the decode job).
    std::string GetFormatID() const;
    std::string GetKSN() const;
    std::string GetLast4DigitPan() const;
    std::string GetExpiryDate() const;
    std::string GetName() const;
    std::string GetServiceCode() const;
    int GetTrack1Length() const;
    int GetTrack2Length() const;
    int GetTrack3Length() const;
    std::string GetEncTrack1() const;
    std::string GetEncTrack1Format8() const;
    std::string GetEncTrack1Format0x31() const;
    std::string GetEncTrack1Format0x45() const;

  private:
    void storePending(int state);
    void schedulePoll();
    void publishDecodeStartOnce();
    void startDecodeJob();
    void finishDecodeJob();
    void classifyResult();
    void endPreviousRecording();
    void onRouteChange();
    void onInterruption(const vplatform::Notification& notification);

    std::unique_ptr<Reader_WavBuffer> wavBuffer_;
    std::unique_ptr<ReaderSignalReceiver> recorderAq_;
    std::unique_ptr<Reader_FskController> fskController_;
    std::thread myThread_;
    int magRecorderState_ = Reader_StateIdle;
    bool updateState_ = false;
    bool flagListenerAudioRouteChange_ = false;
    bool flagListenerInterruption_ = false;
    bool flagIndicateDecodeStart_ = false;
    bool flagManchesterPartDecode_ = false;
    int readerMode_ = 0;
    std::uint64_t recording_ = 0;  // counts recording starts and clean-ups
    int routeClass_ = Reader_RouteOther;
    bool inputAvailable_ = false;
    vplatform::ScopedObserver routeObserver_;
    vplatform::ScopedObserver interruptionObserver_;
    StateObserver observer_;
};

}  // namespace draviton
