#pragma once

// The controller of the current Kespa reader protocol: its life cycle and controller state, the
// command gate, the send path (payload, blocks, channel encryption, acknowledgements), the command
// timers with their resends and time-outs, and the delivery of generic event dictionaries to its
// delegate on the main queue.
//
// Threads. Public operations run on the caller's thread; every transmission runs on the channel
// layer's "sendAndDecodeThread", every timer check on its "timerThread", events reach the delegate on
// the main queue. The controller state, the delegate and the admission of a command sit behind one
// re-entrant monitor, which is never held while app code (the delegate, a firmware-update controller)
// runs. Everything else lives in the command state record, which guards itself.
//
// One command at a time: the gate admits a command and marks it in flight under the monitor in the
// same step, so a second command cannot pass before the first has left; each queued transmission
// carries its own copy of the command.
//
// Secrets: the channel layer's debug texts of a command (getChannelData_C11's "commandDebugLog",
// getDebugHexString_SendByte()) hold clear command data; this controller never writes them to a log.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kespa/channel/ch3_btv2_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_generic_channel_controller_delegate.h"
#include "kespa/channel/ch3_usb_scan_and_connection_delegate.h"
#include "kespa/controller/engine/emv_device3_cmd_temp_data.h"
#include "kespa/controller/engine/emv_device3_comm_mode_controller.h"
#include "kespa/controller/engine/emv_device3_generic_event.h"
#include "kespa/controller/engine/emv_device3_global_enum.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_GenericChannelController;

class EmvDevice3_MainController : public CH3_GenericChannelControllerDelegate,
                                  public CH3_BTv2ScanAndConnectionDelegate,
                                  public CH3_BTv4ScanAndConnectionDelegate,
                                  public CH3_UsbScanAndConnectionDelegate,
                                  public EmvDevice3_CommModeControllerDelegate,
                                  public EmvDevice3_EmvSwOldProtocl_MainControllerDelegate,
                                  public EmvDevice3_WPOldProtocl_MainControllerDelegate,
                                  public std::enable_shared_from_this<EmvDevice3_MainController> {
  public:
    using Value = vplatform::Value;
    using Bytes = vplatform::Bytes;

    // What the controller stands on; sharedController() passes the process-wide objects.
    struct Parts {
        std::shared_ptr<CH3_GenericChannelController> channel;
        std::shared_ptr<EmvDevice3_CmdTempData> record;
        std::shared_ptr<EmvDevice3_SessionTokenUtility> session;
        std::shared_ptr<EmvDevice3_CommModeController> commMode;
        std::function<std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController>()> oroSwipe;
        std::function<std::shared_ptr<EmvDevice3_WPOldProtocl_MainController>()> oroPad;
    };

    // ---- Creation, wiring, resets (controller singleton and life cycle) -----------------------------
    static std::shared_ptr<EmvDevice3_MainController> sharedController();
    // Drops the process-wide instance; the next sharedController() makes a new one.
    static void resetForTesting();
    // Builds a controller on `parts` and wires it (initAllObject, notification subscriptions).
    static std::shared_ptr<EmvDevice3_MainController> create(Parts parts);
    explicit EmvDevice3_MainController(Parts parts);  // use create(); public for make_shared
    ~EmvDevice3_MainController() override;

    void initAllObject();
    void updateBBProjectSettings();
    std::shared_ptr<EmvDevice3_MainControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<EmvDevice3_MainControllerDelegate> delegate);
    bool detectDeviceChange() const;
    void setDetectDeviceChange(bool detect);

    void resetEmvDeviceController();
    void resetEmvDeviceController(bool full);
    void ResetTimerAndResetTempData();
    void ResetTimerAndResetTempData_WithoutCancelPerformSelector();
    void stopEmvDevice();
    void releaseAudioResource();
    void releaseEmvDevice3_MainController();
    void resetAfterAudioPluggedAndUnplugged();
    // Cancels the controller's delayed work pending on the calling thread's run loop.
    void cancelAllCallbackSelector();

    std::int32_t getEmvDevice3_MainControllerState() const;
    std::int32_t getEmvDeviceState() const { return getEmvDevice3_MainControllerState(); }
    void updateControllerStateNewState(std::string_view callFrom, std::int32_t newState);
    void resetEmvDeviceControllerState();
    static std::string getControllerStateString(std::int32_t state);
    void setStateChangeDebugLogEnabled(bool enabled);
    std::string getApiBuildNumber() const;

    // Background stop of the audio link.
    void WillResignActiveNotification();
    void WillEnterForegroundNotification();
    void performSelector_stopAudioAfterPressedHome();
    void stopAudioAfterPressedHome();
    void stopAudioAfterPressedHome_WithoutBackgroundError();
    void stopAudioInBackgroundAndResetState();
    void stopAudioAutomaticallyInBackground();
    void addObserver_WillEnterForegroundNotification();
    void removeObserver_WillEnterForegroundNotification();

    bool isUnknownProduct() const;
    void setLogChannelCommand(bool enabled);
    void printDebugMessage(std::string_view) const {}

    // Forwarders to the channel layer's routines.
    Value decodeTlv(std::string_view hex) const;
    Value getE0ToE4DecodedTlvDictTagIDTlvDict(std::string_view commandName,
                                              const std::optional<std::string>& tagID,
                                              const Value& tlvDict) const;
    std::string encrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string decrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string encrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string decrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;

    // ---- Command names ------------------------------------------------------------------------------
    // The name of a received ID; 0271 and 0273 are chosen by the outstanding command.
    std::string getCommandNameByCommandID(std::string_view commandID) const;
    std::string getTagIdByTagName(std::string_view tagName) const;
    std::string getTagNameByTagID(std::string_view tagID) const;

    // ---- Command state record -----------------------------------------------------------------------
    const std::shared_ptr<EmvDevice3_CmdTempData>& cmdTempData() const { return record_; }
    void clearTempCommandDataAndDictionary();
    void addCommandHistory_Sent(std::string name);
    void addCommandHistory_Received(std::string name);

    // ---- Command gate -------------------------------------------------------------------------------
    // YES: build and send now (the command is marked in flight). NO: the gate reported any error, or
    // deferred the command behind the initialisation.
    bool isAllowToSendCommandFunctionNameFunctionInputDict(std::string_view commandName,
                                                           std::string_view functionName,
                                                           const Value& functionInputDict);
    // For an admitted command that its operation then does not send (its own input checks refused
    // it): the controller stops counting it as in flight. An error event raised on the admitting
    // thread before anything was sent does the same.
    void releaseAdmission();

    // ---- Sending ------------------------------------------------------------------------------------
    void generateCommandBlock();
    void generateCommandBlockWithBlockIndex(std::int32_t blockIndex);
    std::int32_t getCommCmdBlockSizeFromInitResult() const;
    void sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(
        bool isResend, bool isDecreaseTotalRemainingSendCount, bool isStartNewTimer,
        const std::optional<std::string>& nackMessage);
    // One transmission of `command` (a copy of the outgoing command dictionary); runs on
    // "sendAndDecodeThread".
    void sendCommandInCurrentCommChannel(Value command);
    void handleWaitingForResultCmd(const Value& command);
    void generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(std::int32_t channelStatus,
                                                                     std::int32_t blockIndex,
                                                                     std::int32_t maxBlockIndex,
                                                                     std::string_view triggerFrom);
    void generateResponseAckWithAckName(std::string_view ackName);
    void generateChannelAckWithDelay_NewThread();
    void generateResponseAckWithAckNameWithDelay_NewThread();
    void sendAckInCurrCommChannel();
    std::optional<Bytes> getTlvDataValue(std::string_view tag, const Value& value) const;
    std::string encodeTlv(const Value& dict) const;
    bool isWaiting0x50Result() const;
    bool isAudioMode() const;
    bool isInternalLogEnabled() const { return false; }
    void testCommandFormat();
    void testCommandFormat_Internal(const Value& inputDict);

    // ---- Timers -------------------------------------------------------------------------------------
    void startCommandTimeoutTimer(std::string_view commandName);
    void startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(
        float seconds, std::int32_t totalRemainingSendCount, bool isSendNackAfterTimeout,
        std::string_view triggerFrom);
    // The check of the running timer; on "timerThread". On a final time-out it stops the timers and
    // runs handleOutCmdTimeout.
    void Timer_CheckAndNotifyTimeout();
    bool Timer_isTimeout();
    // Cancels pending timer checks and transmissions on the calling thread's run loop.
    void Timer_StopTimer();
    void stopTimerInAllThread();
    void restartAudioAfterTimeout();
    void handleOutCmdTimeout();

    // ---- Event delivery -----------------------------------------------------------------------------
    std::int32_t getDictData_EmvDevice3_GlobalEnumKeyName(const EmvDevice3_EventDict& dict,
                                                          std::string_view key) const;
    std::string getDictData_StringDataKeyName(const EmvDevice3_EventDict& dict, std::string_view key) const;
    bool getDictData_BoolValue(const EmvDevice3_EventDict& dict) const;
    std::int32_t getDictData_IntValueKeyName(const EmvDevice3_EventDict& dict, std::string_view key) const;
    Value getDictData_DictData(const EmvDevice3_EventDict& dict) const;
    Value getDictData_ArrayData(const EmvDevice3_EventDict& dict) const;
    const std::any& getDictData_NSObject(const EmvDevice3_EventDict& dict) const;

    void TriggerCallback_onEmvDeviceGenericCallback(EmvDevice3_EventDict dict);
    void TriggerCallback_onEmvDeviceGenericCallback_withDelay(EmvDevice3_EventDict dict);
    void TriggerCallback_onErrorErrorMessage(std::int32_t errorType, const std::string& message);

    // ---- Events the engine raises ---------------------------------------------------------------------
    void PS_onError(EmvDevice3_EventDict dict);
    void PS_onReturnDeviceHere(EmvDevice3_EventDict dict);
    void PS_onReturnCheckCardResult(EmvDevice3_EventDict dict);
    void PS_onReturnMagStripeCardNumber(EmvDevice3_EventDict dict);
    void PS_onAudioNoDeviceDetected(EmvDevice3_EventDict dict);
    void PS_onAudioInterrupted(EmvDevice3_EventDict dict);

    // ---- Initialisation command -------------------------------------------------------------------------
    void init0x50();
    void init0x50CallFrom(bool isCheckGate, std::string_view callFrom);
    void init0x50CallFromIsInitSession(bool isCheckGate, std::string_view callFrom, bool isInitSession);
    Bytes getInit0x50Data() const { return getInit0x50Data(false); }
    Bytes getInit0x50Data(bool isInitSession) const;
    void setInit0x50Or0x5001FlagValueCallFrom(std::string_view key, bool value, std::string_view callFrom);
    // The flag, or null when it is not set.
    Value getInit0x50Or0x5001FlagCallFrom(std::string_view key, std::string_view callFrom) const;
    void removeInit0x50Or0x5001FlagCallFrom(std::string_view key, std::string_view callFrom);
    bool isRequestingSessionTokenCallFrom(bool isRemove, std::string_view callFrom);

    // ---- Protocol core, link and firmware update --------------------------------------------------------
    std::int32_t getApiCoreFormat() const;
    void setCallbackType(std::string_view type);
    std::int32_t getApiCallbackFormat() const { return 1; }
    void switchAPITo_EmvDevice();
    void setOTAController(std::shared_ptr<EmvDevice3_OTAController> controller);
    std::shared_ptr<EmvDevice3_OTAController> getOTAController() const;
    void instantStopOtaController();
    std::int32_t getCurrentCommMode() const;
    // Closes the audio link: session ended silently, command state reset, channel audio stopped,
    // state CommLinkUninitialized and mode Unknown. Refused while a Bluetooth or USB link is in use.
    void stopAudio();
    bool is501ToshibaAndIpadPro() const;
    void handleBLEAutoConfigCompleted();
    void disconnectBTv2();
    void disconnectBTv4AndResetStateCallFrom(std::string_view callFrom);
    bool isTriggerBTv2Callback() const { return false; }
    bool isTriggerBTv4Callback() const { return false; }

    // ---- Channel layer callbacks ---------------------------------------------------------------------
    bool respondsTo(std::string_view selector) const override;
    void onEvent(std::int32_t event) override;
    void onAudioStateChange(std::int32_t audioState) override;
    void onCommModeControllerReturnErrorErrorMessage(std::int32_t errorType,
                                                     const std::string& message) override;

    const std::shared_ptr<CH3_GenericChannelController>& channel() const { return channel_; }

  private:
    struct Admission {
        std::thread::id thread;
        std::int32_t previousState = 0;
        std::int32_t markedState = 0;
    };
    enum class GateDecision { Admit, Uninitialised, Busy, UnknownCommand };

    void start();
    void raise(std::string_view name, EmvDevice3_EventDict dict);
    GateDecision decideAndMark(std::string_view commandName);
    void scheduleTimerCheck(std::uint64_t generation, double seconds);
    void runScheduledCheck(std::uint64_t generation);
    void sendToLink(Value command);
    void failUnsentCommand(const std::string& message);
    bool onMainQueueInBackgroundOnAudio() const;
    std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> oroPad() const;

    const std::shared_ptr<CH3_GenericChannelController> channel_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
    const std::shared_ptr<EmvDevice3_SessionTokenUtility> session_;
    const std::shared_ptr<EmvDevice3_CommModeController> commMode_;
    const Parts parts_;

    mutable std::recursive_mutex monitor_;  // the controller's monitor: the fields below
    std::int32_t objEmvDevice3_MainControllerState_ = EmvDevice3_MainControllerState_CommLinkUninitialized;
    std::weak_ptr<EmvDevice3_MainControllerDelegate> delegate_;
    bool detectDeviceChange_ = false;
    std::optional<Admission> admission_;

    // Targets that tag the controller's work on the run loops, for cancel-by-target.
    const char callbackTag_ = 0;      // delayed work aimed at the controller
    const char timerCheckTag_ = 0;    // timer checks on "timerThread"
    const char transmissionTag_ = 0;  // transmissions on "sendAndDecodeThread"
    const char backgroundTag_ = 0;    // background stops on the main queue

    vplatform::ScopedObserver resignObserver_;
    vplatform::ScopedObserver foregroundObserver_;
};

}  // namespace draviton
