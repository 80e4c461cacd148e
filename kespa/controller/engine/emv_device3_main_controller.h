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
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kespa/channel/ch3_btv2_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_generic_channel_controller_delegate.h"
#include "kespa/channel/ch3_usb_scan_and_connection_delegate.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/commands/emv_device3_capk_answers.h"
#include "kespa/controller/commands/emv_device3_card_answers.h"
#include "kespa/controller/commands/emv_device3_card_data_answers.h"
#include "kespa/controller/commands/emv_device3_display_answers.h"
#include "kespa/controller/commands/emv_device3_emv_answers.h"
#include "kespa/controller/commands/emv_device3_firmware_relay_answers.h"
#include "kespa/controller/commands/emv_device3_icc_answers.h"
#include "kespa/controller/commands/emv_device3_key_answers.h"
#include "kespa/controller/commands/emv_device3_nfc_answers.h"
#include "kespa/controller/commands/emv_device3_pin_answers.h"
#include "kespa/controller/commands/emv_device3_print_answers.h"
#include "kespa/controller/commands/emv_device3_settings_answers.h"
#include "kespa/controller/engine/emv_device3_link_session.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_bridge.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/controller/links/emv_device3_bluetooth_controller.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/controller/model/emv_device3_command_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "kespa/controller/model/emv_device3_generic_event.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_operation_host.h"
#include "kespa/controller/model/emv_device3_operations.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_GenericChannelController;

class EmvDevice3_MainController : public CH3_GenericChannelControllerDelegate,
                                  public CH3_BTv2ScanAndConnectionDelegate,
                                  public CH3_BTv4ScanAndConnectionDelegate,
                                  public CH3_UsbScanAndConnectionDelegate,
                                  public EmvDevice3_CommModeControllerDelegate,
                                  public EmvDevice3_LegacyBridge::Host,
                                  public EmvDevice3_CardAnswers::Host,
                                  public EmvDevice3_EmvAnswers::Host,
                                  public EmvDevice3_PinAnswers::Host,
                                  public EmvDevice3_NfcAnswers::Host,
                                  public EmvDevice3_CapkAnswers::Host,
                                  public EmvDevice3_KeyAnswers::Host,
                                  public EmvDevice3_PrintAnswers::Host,
                                  public EmvDevice3_IccAnswers::Host,
                                  public EmvDevice3_CardDataAnswers::Host,
                                  public EmvDevice3_BluetoothControllerDelegate,
                                  public EmvDevice3_OperationHost,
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
        std::function<std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>()> oroSwipe;
        std::function<std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>()> oroPad;
        // Null: a component of the controller's own on its channel and mode record.
        std::shared_ptr<EmvDevice3_BluetoothController> bluetooth;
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
    // The controller passes to another owner or link: what was delayed for the previous one (a reader's
    // answer, the report of a lost link) is dropped rather than handed to the new one.
    void beginLinkSession() { linkSession_.begin(); }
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

    bool isUnknownProduct() const override;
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
    std::string getTagIdByTagName(std::string_view tagName) const override;
    std::string getTagNameByTagID(std::string_view tagID) const;
    // The names of the answers the controller decodes itself (the decoders of answer groups take the rest).
    static std::vector<std::string_view> ownAnswerNames();

    // ---- Command state record -----------------------------------------------------------------------
    const std::shared_ptr<EmvDevice3_CmdTempData>& cmdTempData() const override { return record_; }
    void clearTempCommandDataAndDictionary() override;
    void addCommandHistory_Sent(std::string name);
    void addCommandHistory_Received(std::string name);

    // ---- Command gate -------------------------------------------------------------------------------
    // YES: build and send now (the command is marked in flight). NO: the gate reported any error, or
    // deferred the command behind the initialisation.
    bool isAllowToSendCommandFunctionNameFunctionInputDict(std::string_view commandName,
                                                           std::string_view functionName,
                                                           const Value& functionInputDict);
    bool isAllowToSendCommandFunctionNameFunctionInputDict(const EmvDevice3_CommandRow& command,
                                                           std::string_view functionName,
                                                           const Value& functionInputDict) {
        return isAllowToSendCommandFunctionNameFunctionInputDict(command.name, functionName,
                                                                 functionInputDict);
    }
    // The gate for `op`, asked about `command` under the operation's selector.
    bool admit(EmvDevice3_Op op, const EmvDevice3_CommandRow& command, const Value& input) override;
    // An operation run from its descriptor: its flow, or its steps around the gate, the routing by core
    // and the send (see EmvDevice3_Operation). YES when its command went out on the current protocol.
    bool run(EmvDevice3_Op op, const Value& input) override;
    // For an admitted command that its operation then does not send (its own input checks refused
    // it): the controller stops counting it as in flight. An error event raised on the admitting
    // thread before anything was sent does the same.
    void releaseAdmission() override;
    void reportInputError(std::int32_t errorType, const std::string& message) override;

    // ---- Sending ------------------------------------------------------------------------------------
    void generateCommandBlock() override;
    void sendCommandData(const EmvDevice3_CommandRow& row, Bytes data) override {
        sendSimpleCommand(row, std::move(data));
    }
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
    // Arms the first check of the timer just started (its `generation`) after `seconds`, on
    // "timerThread", in place of any check pending there.
    void Timer_StartTimerWithMaxResendCount(std::uint64_t generation, float seconds);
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

    // ---- Unified device events ("PS_" operations) ------------------------------------------------------
    // Each names the dictionary after itself, hands it to delivery and runs its side effects: A stops
    // an idle audio link in the background, H clears the command history.
#define EMV3_DECLARE_EVENT(name, effects) void name(EmvDevice3_EventDict dict);
    EMV3_PLAIN_EVENTS(EMV3_DECLARE_EVENT)
#undef EMV3_DECLARE_EVENT
    void PS_onError(EmvDevice3_EventDict dict);
    void PS_onReturnCheckCardResult(EmvDevice3_EventDict dict);
    void PS_onReturnMagStripeCardNumber(EmvDevice3_EventDict dict);
    void PS_onBatteryLow(EmvDevice3_EventDict dict);
    void PS_onReturnCancelCheckCardResult(EmvDevice3_EventDict dict);
    void PS_onReturnEnableBluetoothByAudioResult(EmvDevice3_EventDict dict);
    void PS_onBTv2Connected(EmvDevice3_EventDict dict);
    void PS_onBTv4Connected(EmvDevice3_EventDict dict);
    void PS_onBTConnected(EmvDevice3_EventDict dict);
    void PS_onAudioPlugged(EmvDevice3_EventDict dict);
    void PS_onAudioUnplugged(EmvDevice3_EventDict dict);
    void PS_onBTDisconnectedIsResetCallFrom(EmvDevice3_EventDict dict, bool isReset,
                                            std::string_view callFrom);
    void PS_onBTv4DisconnectedIsResetCallFrom(EmvDevice3_EventDict dict, bool isReset,
                                              std::string_view callFrom);
    void PS_onUsbConnected(EmvDevice3_EventDict dict);
    void PS_onUsbDisconnected(EmvDevice3_EventDict dict);
    void PS_onSessionError(EmvDevice3_EventDict dict);
    // Adapter: an old-protocol terminal-setting read, as the read-result event.
    void PS_onReturnReadTerminalSettingResult_OldProtocolTagValue(std::int32_t status,
                                                                  const std::string& tagValue);
    void resetAfterBTDisconnected();
    void clearBLEAutoConfigDictionary();

    // ---- Receive path -----------------------------------------------------------------------------------
    void onDataReceived(const Value& commandDataResultDict) override;
    void TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(vplatform::ByteView wholeReceivedData,
                                                                 std::int32_t currentBlockIndex);
    // Bytes 4-5 / 9-10 of a whole frame as four upper-case hex digits; empty when the frame is shorter.
    static std::string getCommandIdBeforeReceivedAllBlocks(vplatform::ByteView wholeReceivedData);
    static std::string getFirstTagIdBeforeReceivedAllBlocks(vplatform::ByteView wholeReceivedData);

    // ---- Payload validation -----------------------------------------------------------------------------
    // {apiCommandID, apiCommandData, isEqualToPreviousChannelData} or {ApiCmdValidationError}; raises
    // the reports the payload calls for.
    Value validatePayloadCommandIsEnabledChannelEncryption(vplatform::ByteView payload, bool isEnciphered);
    Value decodeChannelPayload(vplatform::ByteView payload) const;
    std::string getErrorMessage_UnknownStatusTagValue(std::string_view tag, std::string_view value) const;
    std::string getErrorMessage_MissingMandatoryTag(std::string_view tag) const;

    // ---- Decoder frame ----------------------------------------------------------------------------------
    // {apiCommandID, apiCommandData, isEqualToPreviousChannelData, isResendFromFw}.
    void decodeTlvCommandFormat(const Value& dict);
    Value decodeErrorStatus_DF822DAdditionalInfoTagValue(std::string_view df822d,
                                                         const std::optional<std::string>& df827c) const;
    bool getBoolTagValue_DF35_DE(std::string_view hex) const;
    // Delayed raise on the receiving thread's run loop, cancelled by the controller's resets.
    void performAfterDelay(double seconds, std::function<void(EmvDevice3_MainController&)> work);
    // Told of each piece of work the controller defers (its paced answers among them) as it is
    // deferred, with the time and the delay: measurements take the pacing out of a path with it
    // instead of assuming it. Called on the deferring thread; an empty observer stops the reports.
    using DeferralObserver =
        std::function<void(std::chrono::steady_clock::time_point deferredAt, double seconds)>;
    void setDeferralObserver(DeferralObserver observer);

    // ---- Initialisation command ------------------------------------------------------------------------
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
    // Replays the public operation the gate kept back behind the initialisation.
    void continuePreviousCommandAfterInit(std::string_view reason);
    // The operation a kept command names, replayed with the kept input (empty when none); null for a
    // name that is no such operation.
    using ReplayableOperation = void (*)(EmvDevice3_MainController&, const Value& input);
    static ReplayableOperation replayableOperation(std::string_view name);

    // ---- Reader session ----------------------------------------------------------------------------------
    void initSession(std::string_view vendorToken);
    void resetSession() { resetSession(true); }
    void resetSession(bool report);
    bool isSessionInitialized() const;
    void triggerCallback_onSessionError(const Value& dict);

    // ---- Device information, presence and power
    // ------------------------------------------------------------
    void getDeviceInfo();
    void isDeviceHere();
    void getDeviceInfo_Internal();
    void getKsn();
    void powerDown() { powerDown_Internal(Value::object()); }
    void powerDown_Internal(const Value& input);
    void enterStandbyMode() { enterStandbyMode_Internal(Value::object()); }
    void enterStandbyMode_Internal(const Value& input);
    void isDeviceHere2();
    void echo_Internal(const Value& input);
    void startBLEAutoConfig();
    void BLEAutoConfig_SendCommand();
    bool is503ToshibaAndIpadPro() const override;
    bool isBroadcomBTChipset() const;

    // ---- Product capabilities
    // --------------------------------------------------------------------------------
    bool isProductHasLCD() const override;
    bool isProductHasKeypad() const;
    std::int32_t getDefaultValueByProductID_pinEntryKeySource() const;
    void switchAPITo_OroSwipe0();
    void switchAPITo_EmvDevice3_WPOldProtocl_BTv2();
    void switchAPITo_EmvDevice3_WPOldProtocl_USB();
    void switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(bool flag, std::string_view callFrom);

    // ---- Card detection -----------------------------------------------------------------------------------
    // A null or non-object input checks for a swipe or insert for 120 s.
    void checkCard(const Value& input);
    void getMagStripeCardNumber();
    void checkCard_Internal(const Value& input);
    Bytes getCheckCardModeData(const Value& input) const;
    bool isCheckCardModeEqualToInputData(std::int64_t mode, const Value& input) const;
    void cancelCheckCard();
    // {"cmdID": the cancelled command's ID as hex text}.
    void genericCancel(const Value& input);
    bool isLastTransactionCommand(const Value& tlv) const;

    // ---- EMV transaction start and amounts ----------------------------------------------------------------
    void startEmv(const Value& input) { startEmv_Internal(input); }
    void startEmvWithData(const Value& input) { startEmv_Internal(input); }
    void startEmv_Internal(const Value& input);
    // YES when the amount was sent or kept as the preset amount of the next StartEmv.
    bool setAmount(const Value& input);
    void cancelSetAmount();
    void enableInputAmount(const Value& input);
    void disableInputAmount();

    // ---- EMV dialogue answers -----------------------------------------------------------------------------
    void sendTerminalTime(const std::string& terminalTime);
    void selectApplication(std::int32_t applicationIndex);
    void cancelSelectApplication();
    void sendVerifyIDResult(bool isSuccess);
    void sendFinalConfirmResult(bool isConfirmed);
    void sendFinalConfirmResultWithData(bool isConfirmed, const std::string& tlv);
    void sendOnlineProcessResult(const std::string& tlv);
    // The current protocol has no such command: only the legacy drivers carry it.
    void sendServerConnectivity(bool isConnected);

    // ---- PIN entry and encryption -------------------------------------------------------------------------
    void startPinEntry() { startPinEntry(Value()); }
    // A null input waits 120 s for the PIN.
    void startPinEntry(const Value& input);
    void startPinEntry_Internal(const Value& input);
    void sendPinEntryResult(const std::string& pin);
    void sendPinEntryResult_Internal(const Value& input);
    void cancelPinEntry();
    void bypassPinEntry();
    void encryptPin(const Value& input) { encryptPin_Internal(input); }
    void encryptPinPan(const std::string& pin, const std::string& pan);
    void encryptPin_Internal(const Value& input);
    void encryptDataWithSettings(const Value& settings);
    void encryptDataWithSettings_Internal(const Value& input);

    // ---- ICC power, APDU and Tarmu exchange
    // ----------------------------------------------------------------
    void powerOnIcc() { powerOnIcc_Internal(Value::object()); }
    // A non-object input powers the card slot.
    void powerOnIcc(const Value& input);
    void powerOnIcc_Internal(const Value& input);
    void powerOffIcc();
    // The APDU record: StringData1 the APDU, EnumValue1 5 (IntValue1 its length) or 6 (PKCS#7 padding).
    void sendApdu(const Value& input);
    // A "sendApdu" record goes to sendApdu; any other function name is ignored. Answers null.
    Value genericEmvDeviceFunction(const Value& input);
    // The TLV items of `tlv` a Tarmu host needs, joined as hex text; sends nothing.
    std::string tarmuGetIccData(std::string_view tlv) const;
    void tarmuExchangeApdu(const std::string& apdu);
    void tarmuExchangeApdu_Internal(const Value& input);
    // Item key to [key index, date-time field, APDU]; one command per item, one answer event for all.
    void tarmuBatchExchangeApdu(const Value& batch);
    void sendOneTarmuBatchApduCommand(const EmvDevice3_CommandRow& command);

    // ---- NFC detection, data exchange and VAS
    // ----------------------------------------------------------------
    void startNfcDetection(const Value& input) { startNfcDetection_Internal(input); }
    void startNfcDetection_Internal(const Value& input);
    void nfcDataExchange(const Value& input) { nfcDataExchange_Internal(input); }
    void nfcDataExchange_Internal(const Value& input);
    void stopNfcDetection(const Value& input) { stopNfcDetection_Internal(input); }
    void stopNfcDetection_Internal(const Value& input);

    // ---- Display prompt, account selection and LEDs -----------------------------------------------------
    // Current protocol only: on an old-firmware reader the prompt and LED operations report
    // CommandNotAvailable and account selection does nothing.
    void displayPrompt(const Value& input);
    void cancelDisplayPrompt();
    void enableAccountSelection(const Value& input);
    void enableAccountSelection_Internal(const Value& input);
    void disableAccountSelection();
    void disableAccountSelection_Internal(const Value& input);
    void controlLED(const Value& input);
    void controlLED_Internal(const Value& input);

    // ---- EMV card data, balance, logs and phone number ------------------------------------------------
    // Card-reading input: "autoSelectApplication", "checkCardTimeout" and, for the balance and the logs,
    // "selectApplicationTimeout". Card data, logs and the balance come back as the reader's hex text.
    void getEmvCardData(const Value& input);
    void getEmvCardNumber(const Value& input);
    void getEmvCardData_Internal(const Value& input);
    void getEmvCardBalance(const Value& input) { getEmvCardBalance_Internal(input); }
    void getEmvCardBalance_Internal(const Value& input);
    void getEmvTransactionLog(const Value& input) { getEmvTransactionLog_Internal(input); }
    void getEmvTransactionLog_Internal(const Value& input);
    void getEmvLoadLog(const Value& input) { getEmvLoadLog_Internal(input); }
    void getEmvLoadLog_Internal(const Value& input);
    void startGetPhoneNumber();
    void cancelGetPhoneNumber();

    // ---- Terminal, GPRS, WiFi and AID settings --------------------------------------------------------
    // Tags and TLVs as hex text. Input errors are reported once and send nothing; answers arrive as the
    // settings events.
    void readTerminalSetting(const std::string& tags);
    void readTerminalSetting_Internal(const Value& input);
    void updateTerminalSetting(const std::string& tlv);
    // Several TLVs: each must be writable and, where its tag has one, of its fixed length.
    void updateTerminalSettings(const std::string& tlv);
    void updateTerminalSetting_Internal(const Value& input);
    void readGprsSettings();
    void readGprsSettings_Internal(const Value& input);
    // {"operator", "apn", "username", "password"}: at most 99 characters each, 98 for the operator.
    void updateGprsSettings(const Value& settings);
    void updateGprsSettings_Internal(const Value& input);
    void readWiFiSettings();
    void readWiFiSettings_Internal(const Value& input);
    void updateWiFiSettings(const Value& settings);
    void updateWiFiSettings_Internal(const Value& input);
    void readAID(const std::string& appIndex);
    void readAID_Internal(const Value& input);
    void updateAID(const Value& input);
    void updateAID_Internal(const Value& input);
    // YES when every tag with a fixed length has it; otherwise error 52 names the first offender.
    bool isValidTagValueLength(const Value& tagValues);

    // ---- CA public keys and EMV reports ---------------------------------------------------------------
    void getCAPKList();
    void getCAPKList_Internal(const std::string& startLocation);
    void getCAPKDetail(const Value& input);
    void getCAPKDetail_Internal(const Value& input);
    // A plain lookup: it never continues a removal, whatever became of an earlier one.
    void findCAPKLocation(const Value& input);
    // YES when the lookup was sent (or handed to the legacy controller).
    bool findCAPKLocation_Internal(const Value& input);
    // A key without a checksum gets the computed one, written into `capk`.
    void updateCAPK(const std::shared_ptr<CAPK>& capk);
    // `isRemoval`: the store that ends a removal (remove mode stays on until its answer).
    void updateCAPK_Internal(const std::shared_ptr<CAPK>& capk, bool isRemoval = false);
    // Looks the key up, then overwrites its slot with a dummy key; the store answer is the result.
    void removeCAPK(const Value& input);
    void getEmvReportList();
    void getEmvReportList_Internal(const Value& input);
    void getEmvReport(const std::string& applicationIndex);
    void getEmvReport_Internal(const Value& input);
    bool isRemovingCAPK() const override;
    // Remove mode ends with every ending of a removal: its result, a refusal, a time-out, a reset.
    void endRemoveCAPK() override;

    // ---- Keys, key exchange and integrity check ---------------------------------------------------------
    // Keys, key-encryption keys, KSNs and bundles never reach a log.
    void injectSessionKey(const Value& input);
    void injectSessionKey_Internal(const Value& input);
    void injectMasterKey(const Value& input);
    void injectMasterKey_Internal(const Value& input);
    void injectMasterKey_SetTSK_Internal(const Value& wrappedSet);
    void injectMasterKey_SetTKEK_Internal(const Value& wrappedSet);
    void injectMasterKey_SetTCMACK_Internal(const Value& wrappedSet);
    void injectMasterKey_InjectKeybundle_Internal(const Value& wrappedSet);
    void disableInjectMasterKey();
    void keyExchange(const Value& input);
    void keyExchange_Internal(const Value& input);
    void integrityCheck();

    // ---- Firmware update relay ----------------------------------------------------------------------
    void sendOTACommand(const Value& request);
    void OTA_Generic_Internal(const Value& request);
    void OTAController_updateConnectionStatus(const std::string& status);

    // ---- Receipt printing -----------------------------------------------------------------------------
    // At most 255 receipts and a time-out of 0 to 9999 s (error 52 otherwise, nothing sent).
    void startPrintingPrintNextDataTimeout(std::int32_t numOfData, std::int32_t printNextDataTimeout);
    void startPrinting_Internal(const Value& input);
    // Pieces of 512 bytes, at most 256 of them (error 52 for a longer receipt); empty data is ignored.
    void sendPrintData(const Bytes& data);
    void sendPrintData_Internal(const Value& input);
    bool isPrintingMode() const;
    void clearPrintModeDict();
    std::string getBarcodeCommand(const Value& input);
    std::string getImageCommand(const std::any& image);
    std::string getImageCommandThreshold(const std::any& image, int threshold);
    std::string getUnicodeCommand(std::string_view text);

    // ---- Routing by protocol core (the rows of the operations' descriptors) ---------------------------
    // Run after the gate admitted `operation` and after the checks it makes on every core. YES: the
    // current protocol carries it, the caller builds and sends. NO: the admission is released and the
    // table's decision is done (the core's legacy controller, when one is installed, gets its call;
    // or error 60 with the row's text; or nothing).
    bool routeByCore(EmvDevice3_Op operation, const EmvDevice3_LegacyCall& call) override;
    // The same with the calls of the operation's descriptor, given `input`.
    bool routeByCore(EmvDevice3_Op operation, const Value& input) override;
    std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge> oroSwipe() const override;
    std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge> oroPad() const override;

    // ---- Protocol core, link and firmware update --------------------------------------------------------
    std::int32_t getApiCoreFormat() const override;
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
    bool is501ToshibaAndIpadPro() const override;
    void handleBLEAutoConfigCompleted();
    // ---- Link: audio start, presence, start-up command, Low Energy connect --------------------------
    // Opens the audio link; NO (with the reported error) while a Bluetooth link or scan is in use or
    // when the channel cannot start.
    bool startAudio();
    bool isValidMode_Audio(std::string_view callFrom);
    bool isValidMode_AutoSelectBT(std::string_view callFrom);
    bool isDevicePresent() const;
    bool isAudioDevicePlugged() const;
    bool isAllowMicrophoneUsage() const;
    bool isInitSuccess() const;
    // The ten unframed bytes that open a freshly connected Bluetooth link.
    void sendStartUpCommand();
    void connectUsb();
    void disconnectUsb();
    // Raw bytes ("data") to the connected printer, unframed in pieces of 218 bytes. The caller's
    // "isSimplyPrintPro" is not trusted alone: the connected accessory itself must be the printer,
    // so raw bytes never reach a reader.
    void sendBT2DataWithoutCommandProtocol(const Value& input);
    // The connected classic accessory is the receipt printer (model "SPR20" or maker "ISSC").
    bool isSimplyPrintPro() const;

    // ---- Bluetooth by audio -------------------------------------------------------------------------
    // Asks a reader on the audio link to switch its Bluetooth on or off (DF8218); the answer 0x0033 is
    // raised as the enable or disable result.
    void enableBluetoothByAudio();
    void disableBluetoothByAudio();
    // Leaves a Bluetooth link for the audio one first; the audio link stops when the enable result
    // arrives.
    void enableBluetoothByAudio_AutoEnableAudio();
    void enableBluetoothByAudio_Internal(const Value& input);

    // ---- Bluetooth scan, connect and disconnect ---------------------------------------------------------
    const std::shared_ptr<EmvDevice3_BluetoothController>& bluetooth() const { return bluetooth_; }
    bool isTriggerBTv2Callback() const { return bluetooth_->isTriggerBTv2Callback(); }
    bool isTriggerBTv4Callback() const { return bluetooth_->isTriggerBTv4Callback(); }
    bool isConnectingBTv4Device() const { return bluetooth_->isConnectingBTv4Device(); }
    void startBTScanScanTimeout(const EmvDevice3_BluetoothController::Names& names, std::int32_t scanTimeout);
    void stopBTScan();
    void connectBTConnectTimeout(const std::any& device, std::int32_t seconds);
    void connectBTWithUUIDConnectTimeout(const std::any& identifier, std::int32_t seconds);
    void disconnectBTAll_EmvDevice();
    void scanBTv2ProtocolStringArrayScanTimeout(const EmvDevice3_BluetoothController::Names& names,
                                                const EmvDevice3_BluetoothController::Names& protocols,
                                                std::int32_t scanTimeout);
    void stopScanBTv2();
    void connectBTv2(const std::shared_ptr<vplatform::accessory::Accessory>& accessory);
    // Force-disconnects the reader, then closes the session 0.6 s later (at once for the printer).
    void disconnectBTv2();
    void performSelector_disconnectBTv2AndResetState();
    void scanBTv4(const EmvDevice3_BluetoothController::Names& names);
    void scanBTv4ScanTimeout(const EmvDevice3_BluetoothController::Names& names, std::int32_t scanTimeout);
    void stopScanBTv4() { stopScanBTv4(false); }
    void stopScanBTv4(bool checkValidity);
    void connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    // One Low Energy connection at a time (57 while one is in progress); the time-out is at least 5 s.
    void connectBTv4ConnectTimeout(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
                                   std::int32_t seconds);
    void connectBTv4withUUIDConnectTimeout(const std::any& identifier, std::int32_t seconds);
    void disconnectBT4_EmvDevice();
    void disconnectBTv4AndResetStateCallFrom(std::string_view callFrom);
    void forceDisconnectBT();
    void forceDisconnectBT_Internal();
    std::string getPeripheralUUID(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) const;
    std::shared_ptr<vplatform::accessory::Accessory> getConnectedEAAccessory() const;
    bool isConnectedBTv2Device() const;
    bool isConnectedBTv4Device() const;
    void sendBT4DataWithoutCommandProtocol(const Bytes&) {}
    bool getIsAllowToTriggerOnBTDisconnected() const;
    void setIsAllowToTriggerOnBTDisconnected(bool allow);

    // Connection recovery: while it is on, a Bluetooth disconnection is not reported to the app.
    void BTConnectionRecovery_SetIsEnabled(bool enabled);
    bool BTConnectionRecovery_GetIsEnabled() const;
    std::int32_t BTConnectionRecovery_GetReconnectCount() const;
    void BTConnectionRecovery_IncrementReconnectCount();
    void BTConnectionRecovery_ResetReconnectCount();
    void BTConnectionRecovery_SetUUID(const std::string& uuid);
    void performSelector_connectBTv4withUUID();

    // ---- Channel Bluetooth reports ----------------------------------------------------------------------
    void onBTv2ScanTimeout() override;
    void onBTv2DeviceConnected() override;
    void onBTv2DeviceDisconnected() override;
    void onBTv2DeviceListRefreshFoundDevices(
        const std::shared_ptr<vplatform::accessory::Accessory>& connected,
        const std::vector<std::shared_ptr<vplatform::accessory::Accessory>>& foundDevices) override;
    void onBTv2Error(std::int32_t errorCode) override;
    void onBTv4ScanTimeoutRSSI(const CH3_PeripheralList& foundDevices, const std::vector<int>& rssi) override;
    void onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) override;
    void onBTv4DeviceListRefreshFoundDevicesRSSI(const std::shared_ptr<vplatform::ble::Peripheral>& connected,
                                                 const CH3_PeripheralList& foundDevices,
                                                 const std::vector<int>& rssi) override;
    void onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals) override;
    void onBTv4WillRestoreState(const vplatform::Value& state) override;
    void onBTv4ErrorErrorMessage(std::int32_t errorCode, const std::string& errorMessage) override;
    void onBTv4DeviceConnected() override;
    void onBTv4DeviceDisconnectedWithDict(const std::optional<vplatform::Value>& info) override;

    // ---- Bluetooth component reports ----------------------------------------------------------------------
    void onBTControllerBTDeviceListRefreshRSSIs(const EmvDevice3_BTDeviceList& devices,
                                                const std::optional<std::vector<int>>& rssi) override;
    void onBTControllerBTConnected(const std::any& device) override;
    void onBTControllerBTDisconnected() override;
    void onBTControllerBTScanTimeout() override;
    void onBTControllerBTv2DeviceListRefresh(const CH3_AccessoryList& devices) override;
    void onBTControllerBTv2Connected() override;
    void onBTControllerBTv2Disconnected() override;
    void onBTControllerBTv2ScanTimeout() override;
    void onBTControllerBTv4DeviceListRefresh(const CH3_PeripheralList& devices) override;
    void onBTControllerBTv4Connected() override;
    void onBTControllerBTv4Disconnected() override;
    void onBTControllerBTv4ScanTimeout() override;
    void onBTControllerBTv4ConnectTimeout() override;
    void onBTControllerRequestEnableBluetoothInSettings() override;
    void onBTControllerReturnErrorErrorMessage(std::int32_t errorType, const std::string& message) override;
    void onBTControllerRequestPrintDebugLog(const std::string& text) override { printDebugMessage(text); }

    void onDevicePlugged() override;
    void onDeviceUnplugged() override;

    // ---- Channel layer callbacks ---------------------------------------------------------------------
    // Every optional callback of the channel: the receive path takes the frame's dictionary form.
    std::uint8_t takenCallbacks() const override { return 0xFF; }
    void onEvent(std::int32_t event) override;
    void onAudioStateChange(std::int32_t audioState) override;
    void onCommModeControllerReturnErrorErrorMessage(std::int32_t errorType,
                                                     const std::string& message) override;

    const std::shared_ptr<CH3_GenericChannelController>& channel() const { return channel_; }

    // ---- The legacy bridge's host and the event sink --------------------------------------------------
    // The one delegate of both old-protocol drivers.
    const std::shared_ptr<EmvDevice3_LegacyBridge>& legacyBridge() const { return legacyBridge_; }
    void raiseEvent(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override;
    void raiseEventLater(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override;
    void raiseError(std::int32_t errorType, const std::string& message) override;
    void legacyBTv4Disconnected() override;
    void legacyReadSettingResult(std::int32_t status, const std::string& tagValue) override;
    void legacyBTv4DeviceListRefreshed(const CH3_PeripheralList& devices) override;
    void legacyPrintDataEnded() override;
    // What the decoders of answer groups ask of the controller.
    void endTransactionIfLast(const Value& tlv) override;
    void awaitCardResultFor(double seconds) override;
    std::int32_t defaultPinEntryKeySource() const override {
        return getDefaultValueByProductID_pinEntryKeySource();
    }
    bool isRepeatedAnswer() const override { return decodingRepeatedPayload_.load(); }
    vplatform::Bytes receivedAnswerData() const override;
    bool isUsbLink() const override { return commMode_->isUsbMode(); }
    void askCapkListPage(const char* startLocation) override { getCAPKList_Internal(startLocation); }
    void storeRemovalKey(const std::shared_ptr<CAPK>& dummy) override { updateCAPK_Internal(dummy, true); }
    // Step `step` (0 to 3) of a master key injection: its raw value as the command data (no TLV).
    void sendInjectionStep(std::size_t step, const Value& wrappedSet) override;
    void sendPrintPiece(const Value& piece) override { sendPrintData_Internal(piece); }
    void sendNextTarmuBatchItem() override {
        sendOneTarmuBatchApduCommand(emv3_row::HostCmd_tarmuExchangeApdu_0x8234);
    }
    void awaitNextLogRecord(double seconds, std::string_view answerName) override {
        startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(static_cast<float>(seconds), 0,
                                                                              false, answerName);
    }

  private:
    struct Admission {
        std::thread::id thread;
        std::int32_t previousState = 0;
        std::int32_t markedState = 0;
    };
    enum class GateDecision { Admit, Uninitialised, Busy, UnknownCommand };

    void start();
    // The final time-outs of the rows with a rule of their own.
    void reportStartUpTimeout();
    bool handleDeviceInfoTimeout();
    // The answers the controller decodes itself, by received name: the device's own (information, KSN,
    // power), the link's, ICC and Tarmu, EMV card data, logs and phone number, and the settings.
    using OwnAnswerRow = EmvDevice3_AnswerRow<EmvDevice3_MainController>;
    static std::span<const OwnAnswerRow> ownAnswerRows();
    static std::span<const OwnAnswerRow> linkAnswerRows();
    // The reader reset or powered down: `event` after the answer delay, the link closed a moment later.
    void reportThenDisconnect(void (EmvDevice3_MainController::*event)(EmvDevice3_EventDict));
    // Raises `event` 0.12 s later (reader answers reach the app after that delay).
    void raiseLater(void (EmvDevice3_MainController::*event)(EmvDevice3_EventDict),
                    EmvDevice3_EventDict dict);
    void lastTransactionCheck(const Value& tlv);
    void raise(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict);
    void sendSimpleCommand(const EmvDevice3_CommandRow& row, Bytes data);
    // The steps of decodeTlvCommandFormat. The frame's marks in the record; the command in flight into
    // `inFlight`; YES when the reader's product is not known yet.
    bool noteReceivedAnswer(std::string_view name, std::string& inFlight);
    // NO for an answer the controller does not take now (nothing in flight on audio, an unknown reader).
    bool isAnswerTaken(std::string_view name, const std::string& inFlight, bool unknownProduct);
    void reportUnknownAnswer(const std::string& id);
    // While a stop of NFC detection waits for its acknowledgement, other answers send the stop again.
    bool resendStopNfcDetection(std::string_view name, const std::string& inFlight);
    // The answer ends the wait: timers stop, the controller is idle, the reader's answer acknowledged.
    void acknowledgeAnswer(std::string_view name, const std::string& inFlight);
    // The reader's error tag (DF822D) as an error event, for the answers that do not read it themselves.
    bool raiseSharedDeviceError(std::string_view name, const Value& tlv);
    void decodeAnswer(std::string_view name, const Value& tlv, vplatform::ByteView raw, bool repeated);
    // Decodes one received answer with the row of its name; NO when no decoder takes the name.
    bool decodeSection(std::string_view receivedName, const Value& tlv);
    // getCommandNameByCommandID without a copy: the names live in the command table.
    std::string_view receivedCommandName(std::string_view commandID) const;
    void decodeInitResult(const Value& tlv);
    void decodeDeviceInfoResult(const Value& tlv);
    // The steps of onDataReceived. A report of the link rather than an answer (raw data, a swiper, the
    // Bluetooth start-up): YES when it was handled.
    bool receiveLinkReport(const Value& dict);
    // A frame of an old-protocol reader: the controller hands the reader to its legacy driver; NO when
    // the link is not one an old reader is handed over on.
    bool receiveOldFirmwareFrame(vplatform::ByteView oldData, bool waitingInit);
    void handOverToOroPadAfterStartUp(vplatform::ByteView oldData);
    void setOldReaderProduct(const char* product);
    // A frame the channel could not read: the reader is asked to send it again.
    void answerChannelError(std::string_view channelError);
    // The reader's channel acknowledgement of a block the controller sent.
    void receiveChannelAck(std::int32_t status, std::int32_t block, std::int32_t lastBlock);
    // One block of a multi-block answer, acknowledged; YES with `joined` the whole answer after its last.
    bool joinBlocks(const Value& dict, std::int32_t block, std::int32_t lastBlock, Bytes& joined);
    // A whole answer: decoded when valid, otherwise its error handled.
    void receivePayload(vplatform::ByteView payload, const Value& dict, std::int32_t block,
                        std::int32_t lastBlock, bool waitingInit);
    // An answer an unknown reader sent that is no answer: the initialisation is sent again a few times.
    void retryInitOnUnreadableAnswer();
    void handleReaderNack(std::int32_t status, std::int32_t blockIndex, std::int32_t maxBlockIndex);
    GateDecision decideAndMark(std::string_view commandName);
    // A Bluetooth connection was asked for: made now, or once the link the app asked to close has gone.
    void connectWhenFree(std::function<void(EmvDevice3_BluetoothController&)> connect);
    // The app asked the link that is up to close: `close` runs `seconds` from now unless the link went.
    void closeLinkAfterDelay(double seconds, std::function<void(EmvDevice3_MainController&)> close);
    // The controller's part of a close is done: a connect held for it goes ahead once the link has gone.
    void closeFinished(std::optional<std::uint64_t> session = std::nullopt);
    // A Bluetooth link went: its disconnection event 1.0 s from now, dropped if a new session began
    // meanwhile; a connect that waited for the link to go is made.
    void reportBTDisconnectionLater(EmvDevice3_EventDict dict, bool report);
    // Delayed work for the current link and owner, dropped likewise: a reader's answer raised
    // kAnswerDelaySeconds after it was decoded, a link closed a moment after it was asked to close.
    void performInSessionAfterDelay(double seconds, std::function<void(EmvDevice3_MainController&)> work);
    void answerLater(std::function<void(EmvDevice3_MainController&)> work);
    // Runs `work` for the session it was delayed under, unless another began since; what it raises is
    // checked again when the main queue hands it to the delegate.
    void runInSession(std::uint64_t session, const std::function<void()>& work);
    void scheduleTimerCheck(std::uint64_t generation, double seconds);
    void runScheduledCheck(std::uint64_t generation);
    void sendToLink(Value command);
    void failUnsentCommand(const std::string& message);
    bool onMainQueueInBackgroundOnAudio() const;

    const std::shared_ptr<CH3_GenericChannelController> channel_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
    const std::shared_ptr<EmvDevice3_SessionTokenUtility> session_;
    const std::shared_ptr<EmvDevice3_CommModeController> commMode_;
    const std::shared_ptr<EmvDevice3_BluetoothController> bluetooth_;
    const Parts parts_;
    std::shared_ptr<EmvDevice3_LegacyBridge> legacyBridge_;  // set once, in create()
    // The decoders of answer groups, each reporting through the controller's event sink.
    const std::unique_ptr<EmvDevice3_CardAnswers> cardAnswers_;
    const std::unique_ptr<EmvDevice3_EmvAnswers> emvAnswers_;
    const std::unique_ptr<EmvDevice3_PinAnswers> pinAnswers_;
    const std::unique_ptr<EmvDevice3_NfcAnswers> nfcAnswers_;
    const std::unique_ptr<EmvDevice3_DisplayAnswers> displayAnswers_;
    const std::unique_ptr<EmvDevice3_CapkAnswers> capkAnswers_;
    const std::unique_ptr<EmvDevice3_KeyAnswers> keyAnswers_;
    const std::unique_ptr<EmvDevice3_FirmwareRelayAnswers> firmwareRelayAnswers_;
    const std::unique_ptr<EmvDevice3_PrintAnswers> printAnswers_;
    const std::unique_ptr<EmvDevice3_IccAnswers> iccAnswers_;
    const std::unique_ptr<EmvDevice3_CardDataAnswers> cardDataAnswers_;
    const std::unique_ptr<EmvDevice3_SettingsAnswers> settingsAnswers_;

    mutable std::recursive_mutex monitor_;  // the controller's monitor: the fields below
    std::int32_t objEmvDevice3_MainControllerState_ = EmvDevice3_MainControllerState_CommLinkUninitialized;
    std::weak_ptr<EmvDevice3_MainControllerDelegate> delegate_;
    bool detectDeviceChange_ = false;
    std::optional<Admission> admission_;

    // Targets that tag the controller's work on the run loops, for cancel-by-target.
    const char callbackTag_ = 0;      // delayed work aimed at the controller
    const char timerCheckTag_ = 0;    // timer checks on "timerThread"
    const char transmissionTag_ = 0;  // resends on "sendAndDecodeThread"
    const char firstSendTag_ = 0;     // first sends on "sendAndDecodeThread"
    const char backgroundTag_ = 0;    // background stops on the main queue
    const char sessionErrorTag_ = 0;  // the deferred session error
    std::mutex deferralObserverMutex_;
    std::shared_ptr<const DeferralObserver> deferralObserver_;

    // Whether the payload being decoded repeats the previous one exactly; set by the decoder frame on
    // the receiving thread before an answer is decoded.
    std::atomic<bool> decodingRepeatedPayload_{false};

    // Counts the connections asked for and the changes of owner; delayed work for the app carries the
    // count it was made under.
    EmvDevice3_LinkSession linkSession_;

    vplatform::ScopedObserver resignObserver_;
    vplatform::ScopedObserver foregroundObserver_;
};

}  // namespace draviton
