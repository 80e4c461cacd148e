/*
 * Runs one recording at a time and reports its course as state codes to a single observer.
 * Track2Decoding prepares the audio session, starts the input and sets off a chain of main-queue
 * polls. On each poll CheckState reads the energy gate; once the signal has ended it stops the
 * input and starts a decode thread, whose result classifyResult turns into the final code. The
 * observer may start or clean up a recording from inside a notification, so code after MakeNotify
 * must not assume the recording is still its own.
 */
#include "magreader/reader_mag_recorder.h"

#include <atomic>
#include <system_error>

#include "magreader/reader_fsk_controller.h"
#include "magreader/reader_signal_receiver.h"
#include "magreader/reader_ui_device_hardware.h"
#include "magreader/reader_wav_buffer.h"
#include "platform/audio/audio_route.h"
#include "platform/audio/audio_session.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

using vplatform::audio::AudioSession;

constexpr const char* kModeMeasurement = "AVAudioSessionModeMeasurement";

int routeClassOf(const std::string& route) {
    if (route == "HeadsetInOut") return Reader_RouteHeadsetInOut;
    if (route == "Receiver") return Reader_RouteReceiver;
    if (route == "ReceiverAndMicrophone") return Reader_RouteReceiverAndMicrophone;
    if (route == "SpeakerAndMicrophone") return Reader_RouteSpeakerAndMicrophone;
    if (route == "HeadphonesAndMicrophone") return Reader_RouteHeadphonesAndMicrophone;
    if (route == "Speaker") return Reader_RouteSpeaker;
    return Reader_RouteOther;
}

}  // namespace

// No observer can be attached yet, so a set-up failure is stored as the answer to the first start;
// if both session calls fail, the activation code overwrites the set-up one. The receiver and the
// decoder hold plain pointers to the ring owned here, and both notification handlers capture this,
// which fixes the order of clean-up.
Reader_MagRecorder::Reader_MagRecorder()
    : wavBuffer_(std::make_unique<Reader_WavBuffer>()),
      recorderAq_(std::make_unique<ReaderSignalReceiver>()),
      fskController_(std::make_unique<Reader_FskController>()) {
    recorderAq_->SetWavBuffer(wavBuffer_.get());
    fskController_->SetWavBuffer(wavBuffer_.get());

    auto& center = vplatform::NotificationCenter::defaultCenter();
    auto& session = AudioSession::sharedInstance();
    interruptionObserver_ = vplatform::ScopedObserver(
        vplatform::audio::AVAudioSessionInterruptionNotification, &session,
        [this](const vplatform::Notification& n) { onInterruption(n); }, center);
    flagListenerInterruption_ = true;

    if (!session.setCategoryError(vplatform::audio::AVAudioSessionCategoryPlayAndRecord)) {
        storePending(Reader_StateSessionSetupFailed);
    }
    routeObserver_ = vplatform::ScopedObserver(
        vplatform::audio::AVAudioSessionRouteChangeNotification, &session,
        [this](const vplatform::Notification&) { onRouteChange(); }, center);
    flagListenerAudioRouteChange_ = true;
    CheckAudioRouteType();
    CheckAudioInputAvailable();
    if (!session.setActiveError(true)) storePending(Reader_StateSessionActivationFailed);
    if (Reader_UIDeviceHardware::isiOSLargerThanOrEqual5()) session.setModeError(kModeMeasurement);
}

Reader_MagRecorder::~Reader_MagRecorder() { MyImmediateClean(); }

void Reader_MagRecorder::storePending(int state) {
    magRecorderState_ = state;
    updateState_ = true;
}

void Reader_MagRecorder::MakeNotify(int code) {
    magRecorderState_ = code;
    if (observer_) {
        const StateObserver observer = observer_;  // the observer may replace itself
        observer(code);
    }
}

void Reader_MagRecorder::CheckAudioInputAvailable() {
    inputAvailable_ = AudioSession::sharedInstance().isInputAvailable();
}

void Reader_MagRecorder::CheckAudioRouteType() {
    routeClass_ =
        routeClassOf(vplatform::audio::legacyRouteName(AudioSession::sharedInstance().currentRoute()));
}

bool Reader_MagRecorder::IsHeadSetPluggedIn() {
    CheckAudioInputAvailable();
    CheckAudioRouteType();
    return routeClass_ == Reader_RouteHeadsetInOut && inputAvailable_;
}

// Starts from yes: while the user has not answered, this returns true and the recording goes
// ahead. A refusal counts here when it has arrived before the load.
bool Reader_MagRecorder::isAllowMicrophoneUsage() {
    // The answer may come later, after this returns; it then lands in the shared flag, not the stack.
    auto allowed = std::make_shared<std::atomic<bool>>(true);
    AudioSession::sharedInstance().requestRecordPermission(
        [allowed](bool granted) { allowed->store(granted); });
    return allowed->load();
}

void Reader_MagRecorder::SetPowerGenerator(ReaderPowerGenerator* generator) {
    if (recorderAq_) recorderAq_->SetPowerGenerator(generator);
}

void Reader_MagRecorder::SetDecodeMagControllerTimeout(double seconds) {
    if (recorderAq_) recorderAq_->SetDecodeMagControllerTimeout(seconds);
}

void Reader_MagRecorder::endPreviousRecording() {
    // A new recording wipes the sample store, which the previous decode job may still be reading,
    // and must not share the main thread's poll with the previous one.
    vplatform::MainQueue::shared()->cancelAll(this);
    if (recorderAq_) recorderAq_->StopRecord();
    if (fskController_) fskController_->cancel();
    finishDecodeJob();
}

// The order matters: the old recording, its polls and its decode thread end first; then a stored
// failure, a refused microphone or an inactive session each end the start with one code; the ring
// is prepared and the input started after all of these have passed.
void Reader_MagRecorder::Track2Decoding() {
    if (!recorderAq_) return;
    if (magRecorderState_ == Reader_StateRecording) StopRecord();
    endPreviousRecording();
    if (updateState_) {
        // A set-up failure stored at creation is the answer to this start.
        updateState_ = false;
        MakeNotify(magRecorderState_);
        return;
    }
    if (!isAllowMicrophoneUsage()) {
        MakeNotify(Reader_StateMicrophoneDenied);
        return;
    }
    auto& session = AudioSession::sharedInstance();
    if (session.outputVolume() != 1.0f) vplatform::audio::VolumeView().setValue(1.0f);
    if (!session.setActiveError(true)) {
        MakeNotify(Reader_StateSessionNotActivated);
        return;
    }
    if (Reader_UIDeviceHardware::isiOSLargerThanOrEqual5() && session.isInputGainSettable()) {
        session.setInputGainError(1.0f);
    }
    ++recording_;
    wavBuffer_->CreateBuffer();
    recorderAq_->StartRecord();
    flagIndicateDecodeStart_ = false;
    flagManchesterPartDecode_ = false;
    MakeNotify(Reader_StateRecording);
    CheckState();
}

// A pending code is published before the state turns idle, so a recording cut short ends with its
// reason reported. Polls are cancelled first; a caller that still needs them has to post a new
// one, as CheckState does while a decode runs.
void Reader_MagRecorder::StopRecord() {
    vplatform::MainQueue::shared()->cancelAll(this);
    if (recorderAq_) recorderAq_->StopRecord();
    if (updateState_) {
        updateState_ = false;
        MakeNotify(magRecorderState_);
    }
    magRecorderState_ = Reader_StateIdle;
}

void Reader_MagRecorder::schedulePoll() {
    vplatform::MainQueue::shared()->postAfter(
        vplatform::secondsToDuration(kPollSeconds), [this] { CheckState(); }, this);
}

// Called on each poll that sees a signal or its end, but the flag lets a recording announce one
// swipe at most, and a signal of kSwipeSignalBuffers buffers or fewer is not announced.
void Reader_MagRecorder::publishDecodeStartOnce() {
    if (flagIndicateDecodeStart_ || recorderAq_->gate().signalBuffers() <= kSwipeSignalBuffers) return;
    flagIndicateDecodeStart_ = true;
    MakeNotify(Reader_StateSwipeDetected);
}

void Reader_MagRecorder::startDecodeJob() {
    // The previous job's thread ends by setting the status back to idle, so it is joined first.
    finishDecodeJob();
    // Set before the thread exists: the poll looks at the status soon after this returns, and
    // would otherwise see idle and classify an old result.
    fskController_->setStatus(Reader_FskController::StatusQueued);
    // A virtual clock in tests does not move past a decode in progress; real clocks ignore this.
    vplatform::WorkInProgress work;
    try {
        // The thread uses a plain pointer to the decoder, so it must be joined before the decoder
        // is freed. It must also be joined before myThread_ is assigned again, since assigning to
        // a joinable std::thread terminates the process.
        myThread_ = std::thread([job = fskController_.get(), work = std::move(work)]() mutable {
            job->StartDecode();
            work.end();
        });
    } catch (const std::system_error&) {
        // Without a thread nothing is decoded: the poll then reports that nothing came.
        fskController_->ClearResult();
        fskController_->setStatus(Reader_FskController::StatusIdle);
    }
}

void Reader_MagRecorder::finishDecodeJob() {
    if (myThread_.joinable()) myThread_.join();
}

// Each pass posts at most one further poll, and a pass that posts none ends the chain. The over()
// test is repeated after a publication that more work follows, because the observer may have freed
// recorderAq_ or raised recording_.
void Reader_MagRecorder::CheckState() {
    if (!recorderAq_) return;
    // An observer may clean up or start the next recording from inside a publication; this poll
    // then belongs to a recording that is over.
    const std::uint64_t recording = recording_;
    const auto over = [&] { return !recorderAq_ || recording_ != recording; };
    if (updateState_) {
        updateState_ = false;
        MakeNotify(magRecorderState_);
        if (over()) return;
    }
    switch (recorderAq_->gate().state()) {
        case Reader_GateIdle:
            StopRecord();
            return;
        case Reader_GateWaiting:
            schedulePoll();
            return;
        case Reader_GateSignal:
            publishDecodeStartOnce();
            if (!over()) schedulePoll();
            return;
        case Reader_GateEnded:
            publishDecodeStartOnce();
            if (over()) return;
            // The first poll to get here stops the input and starts the decode; later ones find
            // the flag set and wait for the status. This relies on the gate still reading ended,
            // with its signal count kept, after the input has stopped.
            if (!flagManchesterPartDecode_) {
                flagManchesterPartDecode_ = true;
                StopRecord();  // the recording ends here; the ring is no longer written
                startDecodeJob();
                if (recorderAq_->gate().signalBuffers() > kSwipeSignalBuffers) {
                    MakeNotify(Reader_StateDecodingStarted);
                    if (over()) return;
                }
            }
            // Seeing idle is also what makes the thread's result visible here, so nothing of it
            // may be read earlier. If the job is already done, this same poll classifies it.
            if (fskController_->status() != Reader_FskController::StatusIdle) {
                schedulePoll();
                return;
            }
            finishDecodeJob();
            classifyResult();
            return;
        case Reader_GateTimedOut:
            // Stopped before the code is published: a new recording that the observer starts from
            // inside the call must not have its input and polls stopped by this one.
            StopRecord();
            MakeNotify(readerMode_ == 1 ? Reader_StateKsnTimeout : Reader_StateTimeout);
            return;
        case Reader_GateTooLong:
            StopRecord();
            MakeNotify(Reader_StateNothingDecoded);
            return;
        default:
            return;
    }
}

// An accepted packet comes first, then lone status and marker bytes are mapped: a single 0xFE, for
// example, means a failed CRC. The length test matters because an empty or rejected longer result
// also has a byte at index 0, which must not pass for a status.
void Reader_MagRecorder::classifyResult() {
    const int length = fskController_->GetDecodedResultLength();
    const std::uint8_t first = fskController_->GetResultPtr()[0];
    int code = Reader_StateNothingDecoded;
    if (Reader_isValidPacketResult(length, first)) {
        code = Reader_StatePacketAccepted;
    } else if (length == 1) {
        switch (first) {
            case 0xF0:
                code = Reader_StateTimeout;
                break;
            case 0xFE:
                code = Reader_StateCrcFailed;
                break;
            case 0xFF:
                code = Reader_StateReaderError;
                break;
            case 0xFD:
                code = Reader_StateBadPacket;
                break;
            default:
                break;
        }
    }
    StopRecord();
    MakeNotify(code);
}

// A missing type reads as -1 and matches neither branch. The end of an interruption reactivates
// the session but does not resume the recording; that takes a new start.
void Reader_MagRecorder::onInterruption(const vplatform::Notification& notification) {
    const long type = notification.userInfo.value(vplatform::audio::AVAudioSessionInterruptionTypeKey, -1L);
    if (type == vplatform::audio::AVAudioSessionInterruptionTypeBegan) {
        if (magRecorderState_ == Reader_StateRecording) {
            storePending(Reader_StateInterrupted);
            StopRecord();
        }
    } else if (type == vplatform::audio::AVAudioSessionInterruptionTypeEnded) {
        AudioSession::sharedInstance().setActiveError(true);
    }
}

void Reader_MagRecorder::onRouteChange() {
    CheckAudioRouteType();
    if (routeClass_ == Reader_RouteHeadsetInOut) return;
    if (magRecorderState_ == Reader_StateRecording) {
        storePending(Reader_StateInterrupted);
        StopRecord();
    }
}

// Raising recording_ first marks a poll still on the stack as over. StopRecord may publish a
// stored code, so polls are cancelled again after it. The handlers that capture this are then
// dropped, the decode thread is joined, and the decoder and receiver are freed before the ring
// they point to. A second call, such as the destructor's after an explicit one, finds nothing left
// to free.
void Reader_MagRecorder::MyImmediateClean() {
    ++recording_;
    if (recorderAq_) StopRecord();
    vplatform::MainQueue::shared()->cancelAll(this);
    routeObserver_.reset();
    interruptionObserver_.reset();
    flagListenerAudioRouteChange_ = false;
    flagListenerInterruption_ = false;
    if (fskController_) fskController_->cancel();
    finishDecodeJob();
    fskController_.reset();
    recorderAq_.reset();
    wavBuffer_.reset();
}

// After clean-up the decoder is gone, so this and the getters below give empty text or 0.
std::string Reader_MagRecorder::GetFormatID() const {
    return fskController_ ? fskController_->GetFormatID() : "";
}
std::string Reader_MagRecorder::GetKSN() const { return fskController_ ? fskController_->GetKSN() : ""; }
std::string Reader_MagRecorder::GetLast4DigitPan() const {
    return fskController_ ? fskController_->GetLast4DigitPan() : "";
}
std::string Reader_MagRecorder::GetExpiryDate() const {
    return fskController_ ? fskController_->GetExpiryDate() : "";
}
std::string Reader_MagRecorder::GetName() const { return fskController_ ? fskController_->GetName() : ""; }
std::string Reader_MagRecorder::GetServiceCode() const {
    return fskController_ ? fskController_->GetServiceCode() : "";
}
int Reader_MagRecorder::GetTrack1Length() const {
    return fskController_ ? fskController_->GetTrack1Length() : 0;
}
int Reader_MagRecorder::GetTrack2Length() const {
    return fskController_ ? fskController_->GetTrack2Length() : 0;
}
int Reader_MagRecorder::GetTrack3Length() const { return 0; }
std::string Reader_MagRecorder::GetEncTrack1() const {
    return fskController_ ? fskController_->GetEncTrack1() : "";
}
std::string Reader_MagRecorder::GetEncTrack1Format8() const {
    return fskController_ ? fskController_->GetEncTrack1Format8() : "";
}
std::string Reader_MagRecorder::GetEncTrack1Format0x31() const {
    return fskController_ ? fskController_->GetEncTrack1Format0x31() : "";
}
std::string Reader_MagRecorder::GetEncTrack1Format0x45() const {
    return fskController_ ? fskController_->GetEncTrack1Format0x45() : "";
}

}  // namespace draviton
