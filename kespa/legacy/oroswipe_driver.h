#pragma once

// The driver of Kespa readers with old OroSwipe firmware (audio jack only). The current-protocol
// controller hands such a reader over to it; the driver takes over the channel layer (project code
// 4, its own command table), gates and sends every command with its payload, delay and output
// frequency, resends and times out per command, acknowledges the reader's frames, filters repeats,
// reassembles numbered blocks and turns every answer into an event for its delegate.
//
// Threads. As LegacyDriverCore says; every event reaches the delegate on the main queue. All of the
// driver's state (the record, the timer) sits behind the core's one lock, taken by each entry point.
// The delegate and the app are never called with it held; the device controller is called only for
// its state, which takes no lock of ours.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/ch3_generic_channel_controller_delegate.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/legacy/legacy_delivery.h"
#include "kespa/legacy/legacy_driver_core.h"
#include "kespa/legacy/oroswipe_cmd_temp_data.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_MainController;

class EmvDevice3_EmvSwOldProtocl_MainController final
    : public EmvDevice3_EmvSwOldProtocl_Bridge,
      public CH3_GenericChannelControllerDelegate,
      public LegacyDriverCore::Hooks,
      public std::enable_shared_from_this<EmvDevice3_EmvSwOldProtocl_MainController> {
  public:
    using Bytes = vplatform::Bytes;
    using Value = vplatform::Value;
    using Delegate = EmvDevice3_EmvSwOldProtocl_MainControllerDelegate;

    struct Parts {
        std::shared_ptr<CH3_GenericChannelController> channel;
        // The device controller whose state the driver reports and which it returns to the current
        // protocol; the process-wide one by default.
        std::function<std::shared_ptr<EmvDevice3_MainController>()> deviceController;
    };

    // The process-wide driver on the process-wide channel and controller; it is what the current-
    // protocol controller's legacy slot answers.
    static std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> sharedController();
    static void resetForTesting();
    static std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> create(Parts parts);
    explicit EmvDevice3_EmvSwOldProtocl_MainController(Parts parts);  // use create()
    ~EmvDevice3_EmvSwOldProtocl_MainController() override;

    // ---- Life cycle and taking over the channel ------------------------------------------------------
    void setDelegate(std::weak_ptr<Delegate> delegate) override;
    std::shared_ptr<Delegate> delegate() const { return events_.delegate(); }
    void updateControllerDelegateSetting() override;
    void updateAudioSetting();
    bool detectDeviceChange() const;
    void setDetectDeviceChange(bool detect);
    void resetEmvDevice3_EmvSwOldProtocl_MainController();
    // Does nothing.
    void testStateWithTimer() {}
    void ResetTimerAndResetTempData();
    void cancelAllCallbackSelector();

    // ---- Commands ------------------------------------------------------------------------------------
    void getDeviceInfo() override;
    void isDeviceHere() override;
    void getKsn() override;
    void readTerminalSetting(const std::string& tags) override;
    void updateTerminalSetting(const std::string& tlv) override;
    void checkCard(const Value& input) override;
    void checkCard();
    void cancelCheckCard() override;
    void startEmv(std::int32_t emvOption) override;
    void startEmvWithData(const Value& input) override;
    bool setAmount(const Value& input) override;
    void cancelSetAmount() override;
    void selectApplication(std::int32_t index) override;
    void cancelSelectApplication() override;
    void sendPinEntryResult(const std::string& pin) override;
    void bypassPinEntry() override;
    void cancelPinEntry() override;
    void sendServerConnectivity(bool connected) override;
    void sendOnlineProcessResult(const std::string& tlv) override;
    void sendOnlineProcessResultAgain();
    void sendFinalConfirmResult(bool confirmed) override;
    void sendTerminalTime(const std::string& time) override;
    void sendVerifyIDResult(bool verified) override;
    void powerOnIcc() override;
    void powerOffIcc() override;
    void sendApduApduLength(const std::string& apdu, std::int32_t length) override;
    void sendApduWithPkcs7Padding(const std::string& apdu) override;
    void getEmvCardData() override;
    void getEmvCardData(const Value& input);
    void getEmvCardNumber() override;
    void encryptPinPan(const std::string& pin, const std::string& pan) override;
    void encryptData(const std::string& hex) override;
    void getCAPKList() override;
    void getCAPKDetail(const Bytes& location) override;
    void findCAPKLocation(const Bytes& ridAndIndex) override;
    void updateCAPK(const Bytes& record) override;
    void getEmvReportList() override;
    void getEmvReport(const Bytes& index) override;
    void tarmuExchangeApdu(const std::string& apdu) override;
    void tarmuBatchExchangeApdu(const Value& batch) override;

    // ---- Channel delegate ----------------------------------------------------------------------------
    std::uint8_t takenCallbacks() const override { return kLegacyChannelCallbacks; }
    void onEvent(std::int32_t event) override;
    void onAudioStateChange(std::int32_t audioState) override;
    void onDataReceivedDataCResendByte(std::uint8_t commandID, const Bytes& data,
                                       std::uint8_t resendByte) override;
    void onDevicePlugged() override;
    void onDeviceUnplugged() override;

    // ---- Background stop of the audio link -----------------------------------------------------------
    void WillResignActiveNotification();
    void WillEnterForegroundNotification();
    void performSelector_stopAudioAfterPressedHome(double seconds);

    // ---- The decoder (on "sendAndDecodeThread"; public for the fuzz target and tests) ----------------
    void OroSwipe0DecodeCommandData(std::uint8_t commandID, std::uint8_t resendByte, const Bytes& payload);

    // The gate before every command: NO (with its error raised) when nothing may be sent now or when
    // the name is not in the command table.
    bool isPassedCheckingBeforeSendCommand(std::string_view name);

    // ---- Rules the decoder and the timer use ---------------------------------------------------------
    static std::string getCmdNameByCmdID(std::uint8_t id);
    static std::optional<std::uint8_t> getCmdIdByCmdName(std::string_view name);
    static double getDelayByReceivedFrequencyDelayCode(double frequency, std::int32_t code);
    static bool isTriggerBackgroundTimeoutError(std::uint8_t id);
    static bool isCmdSeparatedIntoPieces(std::string_view name);
    // The twelve digits of an amount in minor units; longer when it does not fit.
    static std::string appendLeadingZeroForSetAmountCurrencyCode(std::string_view amount, long currencyCode);
    static std::string validateFormat61(const std::string& hex);
    static std::string batteryVoltageToPercentage(std::string_view voltage);
    // The referral text of a payload: its hex without the 0xFF padding bytes at its end.
    static std::string referralTextOf(vplatform::ByteView payload);
    bool isReceivedDuplicatedCmd(std::string_view name) const;
    bool isAlreadyStartEMV() const;
    bool isWaitingResultCmdAndReceivedAck() const;

    // A look at the record under the lock (tests and diagnostics).
    template <typename F>
    auto read(F f) const {
        std::lock_guard lock(core_.mutex());
        return f(record_);
    }
    std::int32_t resentCmdCount() const;

  private:
    using Lock = LegacyDriverCore::Lock;

    // ---- What the core asks of this protocol -----------------------------------------------------------
    double sendPause(bool isResend) override;
    void transmit(bool isResend) override;
    double ackPause() override;
    void transmitAck(const Bytes& ack) override { GenerateAckWithDelay(ack); }
    void beforeResend(bool restartAudio) override;
    void timedOut() override;

    std::shared_ptr<EmvDevice3_MainController> deviceController() const { return core_.deviceController(); }
    void onDecodeLoop(std::function<void(EmvDevice3_EmvSwOldProtocl_MainController&)> work);
    void scheduleOnDecodeLoop(std::string_view name, double seconds,
                              std::function<void(EmvDevice3_EmvSwOldProtocl_MainController&)> work);
    void scheduleDelivery(std::string_view name, std::int32_t delayCode,
                          std::function<void(EmvDevice3_EmvSwOldProtocl_MainController&)> work);

    // Events.
    void raise(std::function<void(Delegate&)> call, std::function<void()> before = {},
               std::function<void()> after = {});
    void raiseError(std::int32_t type, std::string message) override;
    void setIdle(std::string_view callFrom);
    void setState(std::string_view callFrom, std::int32_t state);

    // Gate and send path. The stages on "sendAndDecodeThread": a first send or a resend sets the link up
    // and answers the pause after which the core runs the send itself.
    void sendCommand(std::string_view name, Bytes payload) { core_.send(name, std::move(payload)); }
    double GenerateCommandUsingTempDataWithDelay_NewThread();
    double GenerateCommandUsingTempDataWithDelay_isResend_NewThread();
    void GenerateCommandUsingTempDataWithDelay();
    void GenerateCommandUsingTempDataWithDelay_isResend();
    void GenerateAckWithDelay(const Bytes& ack);
    void completeGeneratingAck();
    void transactionStartSteps(bool emvStart);
    static std::uint8_t volumeByte();

    // Timer.
    void handleWaitingForResultCmd();
    void armTimer(std::int32_t maxResendCount, double seconds) { core_.armTimer(maxResendCount, seconds); }
    void stopTimerInAllThread() { core_.stopTimerInAllThread(); }
    void restartAudioAfterTimeout();
    void handleTimeout();
    void performSelector_onWaitingForCard();
    void performSelector_onErrorForSetAmount(std::int32_t type, std::string message);
    void triggerCallback_onErrorForSetAmount();

    // Amount.
    std::optional<Bytes> amountPayloadOf(const Value& input, bool checkOnly);
    void sendPiece(std::string_view name, std::int32_t pieceNumber);
    void sendPieces(std::string_view name, const std::string& hex);
    void sendOneCommandFromBatch(std::string_view name);

    // Decoder parts.
    void decodeAcknowledgement(std::string_view sentName, vplatform::ByteView payload);
    void decodeRefusal(std::uint8_t refusedId, std::string_view sentName);
    bool collectNumberedBlock(std::string_view name, std::uint8_t id, vplatform::ByteView payload,
                              std::string& data);
    // The answer decoders: one row a received command, each decoder taking its name and payload.
    using AnswerDecoder = void (EmvDevice3_EmvSwOldProtocl_MainController::*)(std::string_view name,
                                                                              vplatform::ByteView payload);
    struct AnswerRow {
        std::string_view name;
        AnswerDecoder decode;
    };
    static const std::span<const AnswerRow> answerTable();
    void dispatch(std::string_view name, vplatform::ByteView payload);
    void handleCompleteBlocks(std::string_view name, const std::string& data);
    void handleApdu(const std::string& data);
#define OROSWIPE_ANSWER_DECODER(name) void name(std::string_view answer, vplatform::ByteView payload);
    OROSWIPE_ANSWER_DECODER(ignoreAnswer)
    OROSWIPE_ANSWER_DECODER(handleNumberedBlock)
    OROSWIPE_ANSWER_DECODER(handleCheckCardResult)
    OROSWIPE_ANSWER_DECODER(handleApplicationList)
    OROSWIPE_ANSWER_DECODER(handleEncryptData)
    OROSWIPE_ANSWER_DECODER(handleReferralRequest)
    OROSWIPE_ANSWER_DECODER(handleVerifyIDRequest)
    OROSWIPE_ANSWER_DECODER(handleReaderRequest)
    OROSWIPE_ANSWER_DECODER(handleTerminalTimeRequest)
    OROSWIPE_ANSWER_DECODER(handleConnectivityRequest)
    OROSWIPE_ANSWER_DECODER(handleDisplayMessage)
    OROSWIPE_ANSWER_DECODER(handleClearDisplay)
    OROSWIPE_ANSWER_DECODER(handleTransactionResult)
    OROSWIPE_ANSWER_DECODER(handleDeviceInfo)
    OROSWIPE_ANSWER_DECODER(handleAmountRequest)
    OROSWIPE_ANSWER_DECODER(handleStartEmvResult)
    OROSWIPE_ANSWER_DECODER(handleEncryptPinResult)
    OROSWIPE_ANSWER_DECODER(handlePowerOnIccResult)
    OROSWIPE_ANSWER_DECODER(handlePowerOffIccResult)
    OROSWIPE_ANSWER_DECODER(handleReadSettingResult)
    OROSWIPE_ANSWER_DECODER(handleUpdateSettingResult)
    OROSWIPE_ANSWER_DECODER(handleKsn)
    OROSWIPE_ANSWER_DECODER(handleTarmu)
    OROSWIPE_ANSWER_DECODER(handleCapkBlock)
    OROSWIPE_ANSWER_DECODER(handleCapkLocation)
    OROSWIPE_ANSWER_DECODER(handleUpdateCapkResult)
#undef OROSWIPE_ANSWER_DECODER
    void armPieceTimer(double seconds);

    // Deliveries (their "performSelector_" names).
    void deliverDeviceHere();
    void deliverKsn();
    void deliverDeviceInfo();
    void deliverCheckCardResult();
    void deliverTransactionResult();
    void deliverEncryptDataResult();
    void deliverRequest(std::string_view name);
    void deliverSelectApplication();
    void deliverOnlineProcess();
    void deliverVerifyID();

    // Background stop.
    void stopAudioAfterPressedHome();
    void stopAudioAfterPressedHome_WithoutBackgroundError();
    void scheduleStopWithoutBackgroundError();

    EmvDevice3_EmvSwOldProtocl_CmdTempData record_;
    mutable LegacyDriverCore core_;
    bool detectDeviceChange_ = true;
    bool isUsingGetEmvCardNumber_ = false;

    LegacyEventPoster<Delegate> events_;
    std::vector<vplatform::ScopedObserver> observers_;
};

}  // namespace draviton
