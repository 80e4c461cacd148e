// The OroSwipe old-protocol driver: life cycle, taking over the channel, the gate, the send path with
// its delays and output frequencies, the driver's acknowledgement, the command timer, channel events,
// plugging, resets and the background stop.

#include "kespa/legacy/oroswipe_driver.h"

#include <algorithm>
#include <array>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/legacy/oroswipe_format_protocol.h"
#include "platform/core/notification_center.h"
#include "platform/store/device_info.h"

namespace draviton {

namespace {

namespace cmd = oroswipe_cmd;

// Compared after truncation to whole numbers, so 7350.8 counts as this frequency and 7349.9 does
// not. It picks both the delay table and the output frequency of a first send.
constexpr double kOroSwipeDistinguishedFrequency = 7350;
constexpr std::int32_t kOroSwipeHighOutputFrequency = 11025;
constexpr std::int32_t kOroSwipeLowOutputFrequency = 3000;
// Also the marker that the history checks look for: an ID followed by this one is a frame that was
// acknowledged.
constexpr std::uint8_t kOroSwipeAckId = 0xF1;

// Names listed here are exempt from the duplicate check in isReceivedDuplicatedCmd, because the
// same ID may rightly arrive again for the next piece. A pieced answer left out of the list would
// have a later piece taken for a repeat.
constexpr std::string_view kOroSwipePiecedAnswers[] = {
    cmd::kRequestAdvice,         cmd::kReversalData,          cmd::kBatchDataCapture,
    cmd::kTransactionLog,        cmd::kOnlineProcess,         cmd::kAuthorisation,
    cmd::kFinancialTransaction,  cmd::kFinancialConfirmation, cmd::kFailureMessage,
    cmd::kSelectApplicationList, cmd::kEmvCardData,           cmd::kApduReceive};
// Commands for which the acknowledgement is not yet the answer. isWaitingResultCmdAndReceivedAck
// asks the core about the current command with this list in mind.
constexpr std::string_view kOroSwipeResultAfterAck[] = {cmd::kCheckCard, cmd::kGetDeviceInfo,
                                                        cmd::kUpdateTerminalSetting,
                                                        cmd::kReadTerminalSetting, cmd::kExchangeApdu};
// The kept online result goes again on its own wait, which a stop of the timer ends too.
constexpr std::string_view kOroSwipeStoppedWithTimer[] = {"sendOnlineProcessResultAgain"};

// What the shared core needs to know about this protocol; the constructor hands it to core_.
// GenerateAckWithDelay sends its acknowledgement under the same constant as ackId, so the two must
// stay equal.
const LegacyProtocolTable kOroSwipeProtocol{
    .logTag = "OroSwipe0",
    .projectCode = 4,
    .ackId = kOroSwipeAckId,
    .commands = &EmvDevice3_EmvSwOldProtocl_FormatProtocol::table(),
    .piecedAnswers = kOroSwipePiecedAnswers,
    .resultAfterAck = kOroSwipeResultAfterAck,
    .sendCall = "GenerateCommandUsingTempDataWithDelay",
    .resendCall = "GenerateCommandUsingTempDataWithDelay_isResend",
    .ackCall = "GenerateAckWithDelay",
    .checkCall = "Timer_CheckAndNotifyTimeout",
    .stoppedWithTimer = kOroSwipeStoppedWithTimer,
};

// The holder is allocated once and deliberately not deleted, so no destructor runs at process exit
// while other threads or static objects may still reach the driver. The function-local static
// makes the first call thread-safe.
LegacyProcessWide<EmvDevice3_EmvSwOldProtocl_MainController>& processWideOroSwipe() {
    static auto* driver = new LegacyProcessWide<EmvDevice3_EmvSwOldProtocl_MainController>;
    return *driver;
}

// The wait and the resends of a command, by the command in flight.
struct OroSwipeTimerRow {
    // Matched against the name of the command in flight, not against its ID.
    std::string_view command;
    // Upper limit of resends handed to the core; handleWaitingForResultCmd can lower it to 2 while
    // a device-presence check runs.
    std::int32_t maxResends;
    // Seconds granted for the answer, on top of the playing time or, when addsPlayingTime is
    // false, as the whole wait.
    double extraSeconds;
    // True when the wait must also cover the time the signal itself takes to play.
    bool addsPlayingTime;
};
// A command without a row here gets kOroSwipeOtherTimer. Names must stay unique, since the lookup
// does not stop at the first match and a later row would win.
constexpr std::array<OroSwipeTimerRow, 6> kOroSwipeTimerRows{{
    {cmd::kCheckCard, 6, 1.0, true},
    {cmd::kGetDeviceInfo, 6, 1.0, true},
    {cmd::kStartEmv, 6, 1.0, true},
    {cmd::kStartEmvWithData, 6, 1.0, true},
    {cmd::kGetEmvCardData, 6, 0.8, false},
    {cmd::kGetKsn, 2, 0.4, true},
}};
// Kept outside the table but chosen by name in the same way: with a signal of 0.5 seconds the wait
// is 2.1 seconds.
constexpr OroSwipeTimerRow kOroSwipeEncryptDataTimer{cmd::kEncryptData, 6, 1.6, true};
constexpr OroSwipeTimerRow kOroSwipeOtherTimer{"", 6, 0.9, true};

}  // namespace

// ---- Creation --------------------------------------------------------------------------------------------

std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController>
EmvDevice3_EmvSwOldProtocl_MainController::sharedController() {
    // The channel is fetched at once, while the device controller is passed as a function to call,
    // so creating this driver does not itself ask for the controller here.
    return processWideOroSwipe().get([] {
        return create(
            {CH3_GenericChannelController::sharedController(), &EmvDevice3_MainController::sharedController});
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::resetForTesting() { processWideOroSwipe().reset(); }

// Creation takes two steps because weak pointers to the driver exist only once a shared_ptr owns
// it, which is not yet so inside the constructor. A driver built without this function would have
// no core attachment and no application observers.
std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> EmvDevice3_EmvSwOldProtocl_MainController::create(
    Parts parts) {
    auto driver = std::make_shared<EmvDevice3_EmvSwOldProtocl_MainController>(std::move(parts));
    driver->core_.attach(driver);
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = driver;
    auto& center = vplatform::NotificationCenter::defaultCenter();
    // The observers belong to the driver, so their callbacks hold it weakly; a strong capture
    // would make a cycle and the driver would never be destroyed.
    driver->observers_.emplace_back(
        vplatform::UIApplicationWillResignActiveNotification, nullptr,
        [weak](const vplatform::Notification&) {
            if (auto self = weak.lock()) self->WillResignActiveNotification();
        },
        center);
    driver->observers_.emplace_back(
        vplatform::UIApplicationWillEnterForegroundNotification, nullptr,
        [weak](const vplatform::Notification&) {
            if (auto self = weak.lock()) self->WillEnterForegroundNotification();
        },
        center);
    return driver;
}

EmvDevice3_EmvSwOldProtocl_MainController::EmvDevice3_EmvSwOldProtocl_MainController(Parts parts)
    : core_(kOroSwipeProtocol, {std::move(parts.channel), std::move(parts.deviceController)},
            {record_.currCmdName, record_.currCmdID, record_.currCmdData, record_.isJustSendAck}) {}

EmvDevice3_EmvSwOldProtocl_MainController::~EmvDevice3_EmvSwOldProtocl_MainController() = default;

// The work receives the driver as its argument, so callers need not capture this in something that
// runs later.
void EmvDevice3_EmvSwOldProtocl_MainController::onDecodeLoop(
    std::function<void(EmvDevice3_EmvSwOldProtocl_MainController&)> work) {
    core_.onDecodeLoop(LegacyDriverCore::weakly(*this, std::move(work)));
}

void EmvDevice3_EmvSwOldProtocl_MainController::scheduleOnDecodeLoop(
    std::string_view name, double seconds,
    std::function<void(EmvDevice3_EmvSwOldProtocl_MainController&)> work) {
    core_.schedule(name, core_.decodeLoop(), seconds, LegacyDriverCore::weakly(*this, std::move(work)));
}

// Turns a delay code into seconds for the frequency last received and runs the work on the decode
// loop after that. Code 1003, for instance, means no wait at 7350 and 0.18 seconds at other
// frequencies.
void EmvDevice3_EmvSwOldProtocl_MainController::scheduleDelivery(
    std::string_view name, std::int32_t delayCode,
    std::function<void(EmvDevice3_EmvSwOldProtocl_MainController&)> work) {
    // Without a channel the frequency counts as 0, which selects the table for other frequencies;
    // it does not mean a delay of zero.
    const double frequency = core_.channel() ? core_.channel()->receivedFrequency() : 0;
    scheduleOnDecodeLoop(name, getDelayByReceivedFrequencyDelayCode(frequency, delayCode), std::move(work));
}

// ---- Events and controller state -------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::raise(std::function<void(Delegate&)> call,
                                                      std::function<void()> before,
                                                      std::function<void()> after) {
    events_.post(std::move(call), std::move(before), std::move(after));
}

// The message is moved into the callback, which then owns it, so the caller's string may be gone
// by the time the delegate is told.
void EmvDevice3_EmvSwOldProtocl_MainController::raiseError(std::int32_t type, std::string message) {
    raise(
        [type, message = std::move(message)](Delegate& d) { d.onOroSwipe0ErrorErrorMessage(type, message); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::setState(std::string_view callFrom, std::int32_t state) {
    core_.setState(callFrom, state);
}

void EmvDevice3_EmvSwOldProtocl_MainController::setIdle(std::string_view callFrom) {
    core_.setIdle(callFrom);
}

// ---- Taking over the channel -----------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::setDelegate(std::weak_ptr<Delegate> delegate) {
    // Must be read before the move on the next line, which leaves the parameter empty and would
    // make each delegate look absent.
    const bool present = !delegate.expired();
    events_.setDelegate(std::move(delegate));
    if (!core_.channel()) return;
    // Clearing the delegate gives the channel back; nothing further is set up on it.
    if (!present) {
        core_.releaseChannel();
        return;
    }
    // Released audio objects have to be built again before the channel is claimed, or the driver
    // would take over a channel that cannot play or record.
    if (core_.channel()->isReleasedAudioResource()) core_.channel()->initAllObject();
    updateAudioSetting();
}

void EmvDevice3_EmvSwOldProtocl_MainController::updateControllerDelegateSetting() {
    // Without a delegate the channel stays with its present owner, so an idle driver does not take
    // it away.
    if (!events_.hasDelegate()) return;
    // The channel gets a weak pointer and so does not keep the driver alive. shared_from_this
    // requires that the driver is already owned by a shared_ptr, as create guarantees.
    core_.takeOverChannel(std::weak_ptr<CH3_GenericChannelControllerDelegate>(shared_from_this()));
}

// Runs when a delegate is set and again each time a command passes the gate, so the driver
// reclaims the channel before sending even if another user had it in between.
void EmvDevice3_EmvSwOldProtocl_MainController::updateAudioSetting() {
    if (!events_.hasDelegate() || !core_.channel()) return;
    updateControllerDelegateSetting();
    // Detection in the channel is switched on whatever detectDeviceChange_ says. That field only
    // decides whether the delegate hears of a plug change; the driver needs the events for its own
    // cleanup either way.
    core_.channel()->setDetectDeviceChange(true);
}

bool EmvDevice3_EmvSwOldProtocl_MainController::detectDeviceChange() const {
    Lock lock(core_.mutex());
    return detectDeviceChange_;
}

void EmvDevice3_EmvSwOldProtocl_MainController::setDetectDeviceChange(bool detect) {
    Lock lock(core_.mutex());
    detectDeviceChange_ = detect;
}

std::int32_t EmvDevice3_EmvSwOldProtocl_MainController::resentCmdCount() const { return core_.resentCount(); }

// ---- Resets
// ------------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::cancelAllCallbackSelector() { core_.cancelAll(); }

// Callers such as handleTimeout and onDevicePlugged already hold the core's mutex here, so that
// mutex must be re-entrant. Core state and command record are reset under one lock, so no other
// holder of the lock sees one without the other.
void EmvDevice3_EmvSwOldProtocl_MainController::ResetTimerAndResetTempData() {
    Lock lock(core_.mutex());
    core_.resetCommand("ResetTimerAndResetTempData");
    record_.clearCmdTempData();
}

// The wider reset: besides the command in flight it drops the preset amount and resets the device
// controller.
void EmvDevice3_EmvSwOldProtocl_MainController::resetEmvDevice3_EmvSwOldProtocl_MainController() {
    {
        Lock lock(core_.mutex());
        ResetTimerAndResetTempData();
        record_.clearPresetAmountData();
    }
    // Called after the lock is released, so that the controller can take locks of its own or call
    // back into this driver without a deadlock.
    if (auto controller = deviceController()) controller->resetEmvDeviceController(true);
}

// ---- The gate and the send path
// ----------------------------------------------------------------------------

std::uint8_t EmvDevice3_EmvSwOldProtocl_MainController::volumeByte() {
    return CH3_UtilityController::getVolumeByteByIPhoneModelNumber();
}

// Call this just before preparing a send, because passing has side effects: it stops the running
// timer and reclaims the channel. A missing channel or a name the core does not admit fails
// silently; released audio and a denied microphone are also reported to the delegate.
bool EmvDevice3_EmvSwOldProtocl_MainController::isPassedCheckingBeforeSendCommand(std::string_view name) {
    if (!core_.channel()) return false;
    if (core_.channel()->isReleasedAudioResource()) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_AudioNotYetStarted,
                   "EmvDevice3_GlobalEnum_ErrorType_AudioNotYetStarted 1");
        return false;
    }
    if (!core_.channel()->isAllowMicrophoneUsage()) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_AudioRecordingPermissionDenied,
                   "EmvDevice3_GlobalEnum_ErrorType_AudioRecordingPermissionDenied");
        return false;
    }
    // Taken after the audio checks and held to the end, so admitting the name and stopping the old
    // timer form one step for other users of the lock.
    Lock lock(core_.mutex());
    if (!core_.admitsName(name)) return false;
    // The previous command's timer has to end first, or it could fire a resend or a timeout in the
    // middle of the new command.
    stopTimerInAllThread();
    updateAudioSetting();
    return true;
}

// Gives the seconds to wait before transmit is called with the same flag. For a first send it also
// sets the channel's output frequency, so it is more than a lookup.
double EmvDevice3_EmvSwOldProtocl_MainController::sendPause(bool isResend) {
    return isResend ? GenerateCommandUsingTempDataWithDelay_isResend_NewThread()
                    : GenerateCommandUsingTempDataWithDelay_NewThread();
}

// The first send goes high when the reader's answers came at the distinguished frequency, unless
// the reader needed a resend before; a resend always goes low.
double EmvDevice3_EmvSwOldProtocl_MainController::GenerateCommandUsingTempDataWithDelay_NewThread() {
    const double received = core_.channel()->receivedFrequency();
    std::int32_t output = kOroSwipeLowOutputFrequency;
    // Received 7350 with the flag clear gives 11025; received 7350 with the flag set, or another
    // frequency, gives 3000.
    if (static_cast<std::int64_t>(received) == static_cast<std::int64_t>(kOroSwipeDistinguishedFrequency) &&
        !record_.isDeviceRequireLowOutputFreq)
        output = kOroSwipeHighOutputFrequency;
    core_.channel()->setOutputFrequency(output);
    // Code 1001 is 0.12 seconds in both tables, so the frequency makes no difference to this pause
    // at present.
    return getDelayByReceivedFrequencyDelayCode(received, 1001);
}

double EmvDevice3_EmvSwOldProtocl_MainController::GenerateCommandUsingTempDataWithDelay_isResend_NewThread() {
    // Only the pause is worked out here, 0.12 seconds in both tables; the low output frequency is
    // set later, when the resend is transmitted.
    return getDelayByReceivedFrequencyDelayCode(core_.channel()->receivedFrequency(), 1002);
}

void EmvDevice3_EmvSwOldProtocl_MainController::transmit(bool isResend) {
    if (isResend) {
        GenerateCommandUsingTempDataWithDelay_isResend();
    } else {
        GenerateCommandUsingTempDataWithDelay();
    }
}

void EmvDevice3_EmvSwOldProtocl_MainController::GenerateCommandUsingTempDataWithDelay() {
    // ID 0 stands for no command, so there is nothing to send if the record was emptied during the
    // pause.
    if (record_.currCmdID == 0) return;
    // Sets the background stop for 10 seconds from now, which gives this command time to be
    // answered if the app has just left the foreground. In the foreground the stop does nothing
    // when it fires.
    performSelector_stopAudioAfterPressedHome(10.0);
    // A copy, so that a reset of the record while the channel is working cannot change the bytes
    // being sent.
    const Bytes data = record_.currCmdData;
    core_.channel()->GenerateCommandIsResendDataOutCommandFormatCommandDataDict(record_.currCmdID, false,
                                                                                data, 0, Value());
}

void EmvDevice3_EmvSwOldProtocl_MainController::GenerateCommandUsingTempDataWithDelay_isResend() {
    if (record_.currCmdID == 0) return;
    // Remembered beyond this resend: while it is set, the next first send also goes out low, even
    // when the answers arrive at 7350.
    record_.isDeviceRequireLowOutputFreq = true;
    core_.channel()->setOutputFrequency(kOroSwipeLowOutputFrequency);
    const Bytes data = record_.currCmdData;
    core_.channel()->GenerateCommandIsResendDataOutCommandFormatCommandDataDict(record_.currCmdID, true, data,
                                                                                0, Value());
}

// Code 1000 is no pause at 7350 and 0.03 seconds at other frequencies, including the 0 used when
// there is no channel.
double EmvDevice3_EmvSwOldProtocl_MainController::ackPause() {
    const double received = core_.channel() ? core_.channel()->receivedFrequency() : 0;
    return getDelayByReceivedFrequencyDelayCode(received, 1000);
}

void EmvDevice3_EmvSwOldProtocl_MainController::GenerateAckWithDelay(const Bytes& ack) {
    if (!core_.channel()) return;
    // Set before the channel is called, because the channel's Sent state leads to
    // handleWaitingForResultCmd, which uses this flag to tell an acknowledgement from a command.
    // Set later, it could miss that event and a timer would be armed for a frame that gets no
    // answer.
    record_.isJustSendAck = true;
    core_.channel()->GenerateCommandIsResendDataOut(kOroSwipeAckId, false, ack);
    record_.isGeneratingAck = true;
    const double received = core_.channel()->receivedFrequency();
    // The generating flag is not tied to the end of playback; it is cleared by time, 0.12 seconds
    // after the send.
    scheduleOnDecodeLoop("completeGeneratingAck", getDelayByReceivedFrequencyDelayCode(received, 1001),
                         [](auto& self) { self.completeGeneratingAck(); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::completeGeneratingAck() {
    Lock lock(core_.mutex());
    record_.isGeneratingAck = false;
}

// ---- The command timer
// -------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::handleWaitingForResultCmd() {
    Lock lock(core_.mutex());
    // One-shot flag: what was just sent was the acknowledgement, which expects no answer. It is
    // consumed here, so the next Sent event counts as a command again.
    if (record_.isJustSendAck) {
        record_.isJustSendAck = false;
        return;
    }
    OroSwipeTimerRow row = kOroSwipeOtherTimer;
    if (record_.currCmdName == cmd::kEncryptData) row = kOroSwipeEncryptDataTimer;
    for (const auto& r : kOroSwipeTimerRows)
        if (r.command == record_.currCmdName) row = r;
    std::int32_t resends = row.maxResends;
    // These three are also used to find out whether a reader is present. kStartEmvWithData has the
    // same timer row as kStartEmv but is not among them.
    const bool probeCommand =
        row.command == cmd::kCheckCard || row.command == cmd::kGetDeviceInfo || row.command == cmd::kStartEmv;
    // A presence check should give up sooner: get-device-info drops from 6 resends to 2, after
    // which handleTimeout reports that no device is here.
    if (probeCommand && record_.getDeviceInfoFlag_isDeviceHere) resends = 2;
    // With a signal of 0.5 seconds, a command without a row waits 0.5 + 0.9 = 1.4 seconds, while
    // reading EMV card data waits 0.8 seconds however long the signal is.
    const double playing = row.addsPlayingTime ? core_.channel()->getSignalPlayingTime() : 0;
    // The wait is kept as single-precision seconds, as the reader's timing tables give it.
    const float wait = static_cast<float>(playing + row.extraSeconds);
    if (!core_.armTimerForFirstSend(resends, wait)) return;  // a resend: its timer already runs
    setState("handleWaitingForResultCmd", EmvDevice3_MainControllerState_WaitingForResponse);
}

void EmvDevice3_EmvSwOldProtocl_MainController::beforeResend(bool restartAudio) {
    if (restartAudio) restartAudioAfterTimeout();
}

void EmvDevice3_EmvSwOldProtocl_MainController::timedOut() {
    restartAudioAfterTimeout();
    handleTimeout();
}

void EmvDevice3_EmvSwOldProtocl_MainController::restartAudioAfterTimeout() {
    if (!core_.channel()) return;
    core_.channel()->forceResetIsStartedAudioPlayerAndRecorder();
    // Only the channel is captured, by its shared pointer, so the restart stays valid even if this
    // driver is destroyed before the timer loop gets to it.
    core_.onTimerLoop([channel = core_.channel()] { channel->startCH3_GenericChannelController(); });
}

// Reports a missing answer in one of three ways: a presence check says that no device is here, a
// cancelled card check returns false, and other commands give a communication error.
void EmvDevice3_EmvSwOldProtocl_MainController::handleTimeout() {
    Lock lock(core_.mutex());
    if (record_.getDeviceInfoFlag_isDeviceHere) {
        // Cleared before the event is raised, so a later timeout is not taken for the end of this
        // same check.
        record_.getDeviceInfoFlag_isDeviceHere = false;
        setIdle("handleTimeout");
        raise([](Delegate& d) { d.onOroSwipe0DeviceHere(false); });
        return;
    }
    // Copied before the reset below, which clears the command data this decision depends on.
    const std::string command = record_.currCmdName;
    ResetTimerAndResetTempData();
    if (command == cmd::kCancelCheckCard) {
        record_.clearPresetAmountData();
        raise([](Delegate& d) { d.onOroSwipe0ReturnCancelCheckCardResult(false); });
        return;
    }
    raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
               "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond");
}

void EmvDevice3_EmvSwOldProtocl_MainController::performSelector_onWaitingForCard() {
    Lock lock(core_.mutex());
    // Allows 10 seconds more than the card check itself: a timeout of 30 arms the timer for 40
    // seconds, so the driver does not give up while the reader may still be waiting for a card.
    armTimer(0, static_cast<double>(record_.tempCheckCardTimeout) + 10.0);
    raise([](Delegate& d) { d.onOroSwipe0WaitingForCard(); });
}

// Stores the error in the record and reports it a little later, after 0.03 seconds in both tables
// for code 1005.
void EmvDevice3_EmvSwOldProtocl_MainController::performSelector_onErrorForSetAmount(std::int32_t type,
                                                                                    std::string message) {
    {
        Lock lock(core_.mutex());
        record_.setAmountErrorType = type;
        record_.setAmountErrorMessage = std::move(message);
    }
    const double received = core_.channel() ? core_.channel()->receivedFrequency() : 0;
    // Scheduled where the caller runs: the main queue when it has no loop of its own.
    auto* current = vplatform::RunLoop::current();
    // Passing shared ownership of the loop keeps it alive until the delayed call is handed over.
    auto loop = current ? current->shared_from_this() : core_.decodeLoop();
    core_.schedule("triggerCallback_onErrorForSetAmount", loop,
                   getDelayByReceivedFrequencyDelayCode(received, 1005),
                   LegacyDriverCore::weakly<EmvDevice3_EmvSwOldProtocl_MainController>(
                       *this, [](auto& self) { self.triggerCallback_onErrorForSetAmount(); }));
}

// Reads the record at the moment of firing, so if a second error is stored during the wait, its
// type and text are the ones reported.
void EmvDevice3_EmvSwOldProtocl_MainController::triggerCallback_onErrorForSetAmount() {
    Lock lock(core_.mutex());
    raiseError(record_.setAmountErrorType, record_.setAmountErrorMessage);
}

// ---- Channel delegate
// ----------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::onDataReceivedDataCResendByte(std::uint8_t commandID,
                                                                              const Bytes& data,
                                                                              std::uint8_t resendByte) {
    // Frames that arrive while nobody listens are dropped before decoding.
    if (!events_.hasDelegate()) return;
    // The bytes are captured by value because decoding happens later on the decode loop, when the
    // channel's buffer may already be reused.
    onDecodeLoop([commandID, resendByte, data](auto& self) {
        self.OroSwipe0DecodeCommandData(commandID, resendByte, data);
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::onAudioStateChange(std::int32_t audioState) {
    // Arms the answer timer once the signal has left, not when the send was requested; other audio
    // states need nothing here.
    if (audioState == CH3_AudioState_Sent) handleWaitingForResultCmd();
}

// Each handled case resets the command before raising its event, so the delegate is told when the
// failed command is already gone.
void EmvDevice3_EmvSwOldProtocl_MainController::onEvent(std::int32_t event) {
    // Posted to the main queue instead of run here, so the audio is not stopped from inside the
    // channel's own event call. The weak pointer lets the driver go away in the meantime.
    const auto stopAudio = [this] {
        std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
        vplatform::MainQueue::shared()->post([weak] {
            if (auto self = weak.lock())
                if (auto controller = self->deviceController()) controller->stopAudio();
        });
    };
    const bool background = vplatform::DeviceInfo::sharedInstance().applicationState() ==
                            vplatform::UIApplicationState::Background;
    switch (event) {
        case CH3_ChannelEvent_NoDevicePlugged:
            ResetTimerAndResetTempData();
            raise([](Delegate& d) { d.onOroSwipe0NoDeviceDetected(); });
            break;
        case CH3_ChannelEvent_AudioFailToStart:
            ResetTimerAndResetTempData();
            stopAudio();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart,
                       "EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart: Initialization fail");
            break;
        case CH3_ChannelEvent_AudioActivateFailed:
            // Activation can fail as a matter of course while the app is in the background, so the
            // event is ignored there: no reset, no stop and no error.
            if (background) break;
            ResetTimerAndResetTempData();
            stopAudio();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart,
                       "EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart: Err_FTS_1");
            break;
        case CH3_ChannelEvent_AudioDeactivateFailed:
            if (background) break;
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown, "ERROR: Failed to stop audio session.");
            break;
        case CH3_ChannelEvent_AudioInterrupted:
            ResetTimerAndResetTempData();
            raise([](Delegate& d) { d.onOroSwipe0Interrupted(); });
            break;
        case CH3_ChannelEvent_AudioReleased:
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_AudioNotYetStarted,
                       "EmvDevice3_GlobalEnum_ErrorType_AudioNotYetStarted: Err_FTS_3");
            break;
        // The one handled event that tells the delegate nothing: the command is reset and that is
        // all.
        case CH3_ChannelEvent_AudioStopped:
            ResetTimerAndResetTempData();
            break;
        case CH3_ChannelEvent_AudioRouteUnreadable:
            ResetTimerAndResetTempData();
            stopAudio();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                       "EmvDevice3_GlobalEnum_ErrorType_Unknown: Err_UKN_4");
            break;
        case CH3_ChannelEvent_OtherAudioPlaying:
            ResetTimerAndResetTempData();
            stopAudio();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart_OtherAudioIsPlaying,
                       "EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart_OtherAudioIsPlaying");
            break;
        default:
            break;  // validation failures and the rest: the frame is dropped
    }
}

void EmvDevice3_EmvSwOldProtocl_MainController::onDevicePlugged() {
    bool detect = false;
    {
        Lock lock(core_.mutex());
        // Device information is dropped only when it came from this kind of reader; what another
        // driver stored stays.
        if (record_.unifiedDeviceInfoDict.value("productName", "") == "OroSwipe")
            record_.clearunifiedDeviceInfoDict();
        ResetTimerAndResetTempData();
        record_.clearPresetAmountData();
        // Copied under the lock and used after it, so the channel call and the event below run
        // without holding the mutex.
        detect = detectDeviceChange_;
    }
    // Commands from before the plug change must not stay, since stopAudioAfterPressedHome scans
    // this history and could report a background timeout for them.
    if (core_.channel()) core_.channel()->clearCommandHistory();
    if (detect) raise([](Delegate& d) { d.onOroSwipe0DevicePlugged(); });
}

// Same cleanup as for plugging in, so a command in flight ends without a timeout error and no
// amount is carried over to the next reader.
void EmvDevice3_EmvSwOldProtocl_MainController::onDeviceUnplugged() {
    bool detect = false;
    {
        Lock lock(core_.mutex());
        if (record_.unifiedDeviceInfoDict.value("productName", "") == "OroSwipe")
            record_.clearunifiedDeviceInfoDict();
        ResetTimerAndResetTempData();
        record_.clearPresetAmountData();
        detect = detectDeviceChange_;
    }
    if (core_.channel()) core_.channel()->clearCommandHistory();
    if (detect) raise([](Delegate& d) { d.onOroSwipe0DeviceUnplugged(); });
}

// ---- Background stop
// ------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::WillEnterForegroundNotification() {
    // Back in time: a stop still pending is withdrawn and the audio goes on.
    core_.cancel("stopAudioAfterPressedHome");
}

void EmvDevice3_EmvSwOldProtocl_MainController::WillResignActiveNotification() {
    if (!events_.hasDelegate() || !core_.channel()) return;
    // With no commands in the history there is nothing to wait for and 0.1 seconds is enough;
    // otherwise a running command gets 10 seconds to finish.
    performSelector_stopAudioAfterPressedHome(core_.channel()->commandHistory().empty() ? 0.1 : 10.0);
}

void EmvDevice3_EmvSwOldProtocl_MainController::performSelector_stopAudioAfterPressedHome(double seconds) {
    // A negative time withdraws the pending stop instead of scheduling one.
    if (seconds < 0) {
        core_.cancel("stopAudioAfterPressedHome");
        return;
    }
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    core_.schedule("stopAudioAfterPressedHome", vplatform::MainQueue::shared(), seconds, [weak] {
        if (auto self = weak.lock()) self->stopAudioAfterPressedHome();
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::stopAudioAfterPressedHome() {
    // Losing active state does not always lead to the background, for example when a system alert
    // appears, so the state is checked again when the delay is over.
    if (vplatform::DeviceInfo::sharedInstance().applicationState() !=
        vplatform::UIApplicationState::Background)
        return;
    if (!events_.hasDelegate() || !core_.channel()) return;
    // Taken before the reset and the clearing below, because the commands in it decide whether an
    // error is due.
    const Value history = core_.channel()->commandHistory();
    resetEmvDevice3_EmvSwOldProtocl_MainController();
    if (auto controller = deviceController()) controller->stopAudio();
    core_.channel()->clearCommandHistory();
    for (const auto& entry : history) {
        // Entries without a numeric ID are skipped; reading one as a number would throw.
        if (!entry.is_object() || !entry.contains("cCmdID") || !entry["cCmdID"].is_number()) continue;
        // The first matching command ends the search, so the delegate gets at most one error
        // however many entries match.
        if (isTriggerBackgroundTimeoutError(entry["cCmdID"].get<std::uint8_t>())) {
            raiseError(EmvDevice3_GlobalEnum_ErrorType_AudioBackgroundTimeout,
                       "EmvDevice3_GlobalEnum_ErrorType_AudioBackgroundTimeout");
            return;
        }
    }
}

// The quiet variant: it checks for the background, resets and stops the audio, but neither scans
// the history nor raises an error. It hops to the main queue because
// scheduleStopWithoutBackgroundError fires on the decode loop.
void EmvDevice3_EmvSwOldProtocl_MainController::stopAudioAfterPressedHome_WithoutBackgroundError() {
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (vplatform::DeviceInfo::sharedInstance().applicationState() !=
            vplatform::UIApplicationState::Background)
            return;
        self->resetEmvDevice3_EmvSwOldProtocl_MainController();
        if (auto controller = self->deviceController()) controller->stopAudio();
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::scheduleStopWithoutBackgroundError() {
    scheduleOnDecodeLoop("stopAudioAfterPressedHome_WithoutBackgroundError", 1.0,
                         [](auto& self) { self.stopAudioAfterPressedHome_WithoutBackgroundError(); });
}

// ---- Rules
// ----------------------------------------------------------------------------------------------------

std::string EmvDevice3_EmvSwOldProtocl_MainController::getCmdNameByCmdID(std::uint8_t id) {
    return std::string(EmvDevice3_EmvSwOldProtocl_FormatProtocol::nameOf(id));
}

std::optional<std::uint8_t> EmvDevice3_EmvSwOldProtocl_MainController::getCmdIdByCmdName(
    std::string_view name) {
    return EmvDevice3_EmvSwOldProtocl_FormatProtocol::idOf(name);
}

// The code minus 1000 is the index into the table for the frequency. Code 1004 gives 0 seconds at
// 7350 and 0.25 otherwise; code 1006 gives 0.15 and 0.18. Codes outside a table give 0, so an
// unknown code means no wait, not a failure.
double EmvDevice3_EmvSwOldProtocl_MainController::getDelayByReceivedFrequencyDelayCode(double frequency,
                                                                                       std::int32_t code) {
    static constexpr std::array<double, 9> kAt7350{0, 0.12, 0.12, 0, 0, 0.03, 0.15, 0.1, 0};
    static constexpr std::array<double, 8> kOther{0.03, 0.12, 0.12, 0.18, 0.25, 0.03, 0.18, 0.2};
    const std::int64_t index = static_cast<std::int64_t>(code) - 1000;
    // Tested while the index is still signed: code 999 gives -1, which would turn into a huge
    // number in the unsigned cast.
    if (index < 0) return 0;
    const auto i = static_cast<std::size_t>(index);
    if (static_cast<std::int64_t>(frequency) == static_cast<std::int64_t>(kOroSwipeDistinguishedFrequency))
        return i < kAt7350.size() ? kAt7350[i] : 0;
    return i < kOther.size() ? kOther[i] : 0;
}

bool EmvDevice3_EmvSwOldProtocl_MainController::isTriggerBackgroundTimeoutError(std::uint8_t id) {
    // Commands whose presence in the history makes a background stop worth an error. 0x86 and 0x87
    // are also the two that isAlreadyStartEMV looks for.
    for (const std::uint8_t b : {0x2C, 0x2D, 0x3A, 0x3B, 0x78, 0x79, 0x86, 0x87})
        if (id == b) return true;
    return false;
}

bool EmvDevice3_EmvSwOldProtocl_MainController::isCmdSeparatedIntoPieces(std::string_view name) {
    return legacyIsOneOf(name, kOroSwipePiecedAnswers);
}

bool EmvDevice3_EmvSwOldProtocl_MainController::isReceivedDuplicatedCmd(std::string_view name) const {
    // Display messages and pieced answers may legitimately come twice in a row, so they are not
    // judged by the history.
    if (name == cmd::kDisplayMessage || isCmdSeparatedIntoPieces(name)) return false;
    // A name without an ID becomes 0. The IDs are widened to match the history's entries.
    const std::int64_t id = getCmdIdByCmdName(name).value_or(0);
    const LegacyCommandHistory history = core_.history();
    // The frame being decoded is already the history's last entry: a repeat shows as the same ID, our
    // acknowledgement and the ID again at its end; the older form, one entry further back, holds too.
    return history.endsWith({id, kOroSwipeAckId, id}) || history.endsWith({id, kOroSwipeAckId, id}, 1);
}

// True when 0x86 or 0x87 is directly followed by an acknowledgement anywhere in the history: 0x86,
// 0xF1 counts, while 0x86, 0x2C, 0xF1 does not.
bool EmvDevice3_EmvSwOldProtocl_MainController::isAlreadyStartEMV() const {
    const LegacyCommandHistory history = core_.history();
    // Written as i + 1 < size because size - 1 would wrap around on an empty history; the last
    // entry needs no check, having no successor.
    for (std::size_t i = 0; i + 1 < history.size(); ++i) {
        const auto id = history.idAt(i);
        if ((id == 0x86 || id == 0x87) && history.idAt(i + 1) == kOroSwipeAckId) return true;
    }
    return false;
}

// Both the flag and the command name are read under one lock, so the answer cannot mix the
// acknowledgement of one command with the name of the next.
bool EmvDevice3_EmvSwOldProtocl_MainController::isWaitingResultCmdAndReceivedAck() const {
    Lock lock(core_.mutex());
    return record_.isReceivedAck && core_.awaitsResultAfterAck(record_.currCmdName);
}

}  // namespace draviton

namespace draviton {
namespace {
// The current-protocol controller finds this driver through its legacy slot.
const bool kOroSwipeDriverRegistered =
    legacyRegisterProcessWide<EmvDevice3_EmvSwOldProtocl_Bridge, EmvDevice3_EmvSwOldProtocl_MainController>();
}  // namespace
}  // namespace draviton
