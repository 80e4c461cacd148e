#pragma once

// The driver of Kespa readers with old OroPad firmware (audio jack, classic Bluetooth, BLE). The
// current-protocol controller hands such a reader over to it; the driver takes over the channel layer
// (project code 7, its 101-entry command table, plug detection), gates and sends every command per
// link (payloads enciphered under the session token on BLE), resends and times out per command,
// acknowledges the reader's frames and turns answers into events for its delegate.
//
// Threads. As LegacyDriverCore says; events reach the delegate on the main queue. All driver state
// (the record, the timer) sits behind the core's one lock, taken by each entry point. The delegate is
// never called with the lock held. Secrets (session token, PIN and key payloads) never reach a log.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/ch3_generic_channel_controller_delegate.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/legacy/legacy_delivery.h"
#include "kespa/legacy/legacy_driver_core.h"
#include "kespa/legacy/oropad_cmd_temp_data.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_MainController;
class EmvDevice3_SessionTokenUtility;
class EmvDevice3_CommModeController;

class EmvDevice3_WPOldProtocl_MainController final
    : public EmvDevice3_WPOldProtocl_Bridge,
      public CH3_GenericChannelControllerDelegate,
      public LegacyDriverCore::Hooks,
      public std::enable_shared_from_this<EmvDevice3_WPOldProtocl_MainController> {
  public:
    using Bytes = vplatform::Bytes;
    using Value = vplatform::Value;
    using Delegate = EmvDevice3_WPOldProtocl_MainControllerDelegate;

    struct Parts {
        std::shared_ptr<CH3_GenericChannelController> channel;
        // The device controller whose state the driver reports; the process-wide one by default.
        std::function<std::shared_ptr<EmvDevice3_MainController>()> deviceController;
        // Null: the process-wide session store and link-mode record.
        std::shared_ptr<EmvDevice3_SessionTokenUtility> session;
        std::shared_ptr<EmvDevice3_CommModeController> commMode;
    };

    static std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> sharedController();
    static void resetForTesting();
    static std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> create(Parts parts);
    explicit EmvDevice3_WPOldProtocl_MainController(Parts parts);  // use create()
    ~EmvDevice3_WPOldProtocl_MainController() override;

    // ---- Life cycle and taking over the channel ------------------------------------------------------
    void setDelegate(std::weak_ptr<Delegate> delegate) override;
    std::shared_ptr<Delegate> delegate() const { return events_.delegate(); }
    void updateControllerDelegateSetting(std::int32_t linkCode) override;
    void clearCurrDeviceInfoDictionary() override;
    void initAllObject();
    void updateBBProjectSettings();
    void resetEmvDevice3_WPOldProtocl_MainController();
    // Stops the driver on its link: the command under way and its timer go, then the channel stops.
    void releaseEmvDevice3_WPOldProtocl_MainController();
    void releaseAudioResource();
    // The command under way goes again, marked as a resend.
    void resendCmdByCmdName();
    // Does nothing; the device-information command calls it first.
    void testStateWithTimer() {}
    void ResetTimerAndResetTempData();
    void cancelAllCallbackSelector();
    bool isDevicePresent() const;
    void triggerInvalidModeError_Unknown();
    void triggerInvalidModeError_Audio();
    void triggerInvalidModeError_BTv2();
    void triggerInvalidModeError_BTv4();

    // ---- Commands --------------------------------------------------------------------------------------
    void getDeviceInfo() override;
    void testCommandFormat() override;
    void checkCard(const Value& input) override;
    void checkCard();
    void cancelCheckCard() override;
    void startEmvWithDataTlvDataDict(const Value& input, const Value& tlvData) override;
    void selectApplication(std::int32_t index) override;
    void cancelSelectApplication() override;
    void startPinEntry(const Bytes& data) override;
    void bypassPinEntry() override;
    void cancelPinEntry() override;
    void getEmvCardData() override;
    void sendVerifyIDResult(bool verified) override;
    void sendServerConnectivity(bool connected) override;
    void sendFinalConfirmResult(bool confirmed) override;
    void sendOnlineProcessResult(const std::string& hex) override;
    void startGetPhoneNumber() override;
    void cancelGetPhoneNumber() override;
    void forceDisconnectBTv2_OldCmdFormat() override;
    void powerOnIcc() override;
    void powerOffIcc() override;
    void sendApduApduLength(const std::string& apdu, std::int32_t length) override;
    void sendApduWithPkcs7Padding(const std::string& apdu) override;
    void readTerminalSetting(const std::string& tags) override;
    void updateTerminalSetting(const std::string& tlv) override;
    void injectSessionKey(const Value& input) override;
    void keyExchange(const Bytes& data) override;
    void oroPad0Ota(const std::string& hex) override;
    void encryptData(const std::string& hex) override;
    void updateCAPK(const Bytes& record) override;
    void getCAPKList() override;
    void getCAPKDetail(const Bytes& data) override;
    void findCAPKLocation(const Bytes& data) override;
    void getEmvReportList() override;
    void getEmvReport(const Bytes& data) override;
    void startSwipe();
    void BTv4PowerOff();
    void keyInjection(const std::string& hex);
    void sendReferProcessResult(std::int32_t result);
    void cancelReferProcess();
    void sendTerminalTime(const std::string& time);
    // The next piece of a running transfer (piece number n, counted from 1).
    void sendCommand_encryptData(std::int32_t n);
    void sendCommand_updateCAPK(std::int32_t n);

    // ---- Amount entry ----------------------------------------------------------------------------------
    bool setAmount(const Value& input) override;
    void cancelSetAmount() override;
    void enableInputAmount(const Value& input) override;
    void disableInputAmount() override;
    void performSelector_onOroPad0RequestConfirmAmount();
    // Twelve digits of minor units of an amount text (point or comma) in the currency's decimals.
    static std::string appendLeadingZeroForSetAmountCurrencyCode(std::string_view amount, long currencyCode);
    static Bytes getCommandPart_CurrencyCode(std::string_view code);
    static std::string batteryVoltageToPercentage(std::string_view voltage);
    bool isOroPad0FirmwareSupportMoreParameterDesc(float version, std::string_view desc) const;

    // ---- Printing ----------------------------------------------------------------------------------------
    void WP0_sendPrintData(const Value& receipt) override;
    void WP0_sendCommand_sendPrintData(std::int32_t pieceNumber);
    // The decoder's hook after batch, financial-confirmation and failure answers (their TLV text): this
    // driver takes the text and changes nothing; no event comes of it.
    void checkPaperSignatureRequired(std::string_view tlv);

    // ---- Queued deliveries: scheduled on the decoding thread, a pending one of the same kind replaced;
    // the event carries the record as it is when it reaches the delegate -----------------------------------
    void performSelector_onReturnDeviceInfo();
    void performSelector_onReturnTransactionResult();
    void performSelector_onReturnEncryptDataResult();
    void performSelector_onRequestVerifyID();

    // ---- Channel delegate ------------------------------------------------------------------------------
    std::uint8_t takenCallbacks() const override { return kLegacyChannelCallbacks; }
    void onEvent(std::int32_t event) override;
    void onAudioStateChange(std::int32_t) override {}
    void onDataReceivedDataCResendByte(std::uint8_t commandID, const Bytes& data,
                                       std::uint8_t resendByte) override;
    void onDevicePlugged() override;
    void onDeviceUnplugged() override;

    // ---- The decoder (on "sendAndDecodeThread"; public for tests) ------------------------------------
    void OroPad0DecodeCommandData(std::uint8_t commandID, std::uint8_t resendByte, const Bytes& payload);

    // The gate before every command: NO (its report queued) when nothing may be sent now.
    bool isPassedCheckingBeforeSendCommand(std::string_view name);

    // ---- Rules
    // ---------------------------------------------------------------------------------------------
    static std::string getCmdNameByCmdID(std::uint8_t id);
    static std::optional<std::uint8_t> getCmdIdByCmdName(std::string_view name);
    static bool isCmdSeparatedIntoPieces(std::string_view name);
    // How the pieces of the answer `name` are joined.
    static LegacyPieceRules pieceRulesOf(std::string_view name);
    // A frame marked as sent again (any flag bit but the enciphered mark) that repeats one already
    // acknowledged, read from the channel's history.
    bool isReceivedDuplicatedCmdCResendByte(std::string_view name, std::uint8_t resendByte) const;
    bool isWaitingResultCmdAndReceivedAck() const;
    // A reader frame `name` that no acknowledged card wait (check card, start EMV, start swipe, each
    // directly followed by an acknowledgement in the channel's history) came before. Acknowledgements
    // and the device information are never out of turn.
    bool isReceivedIncorrectCmd(std::string_view name) const;
    // A 32-bit number as 4 bytes, most significant first.
    static Bytes longIntToNSData(std::int32_t value);
    // Appends to `cmdData` the 2 bytes of `tagId`, the byte length of the value `hex` as 2 bytes (most
    // significant first) and the value's bytes. False, with nothing appended, for a value that is no
    // hexadecimal text or is longer than 2 bytes can count.
    static bool appendTagDataToCmdDataWithTagIdCmdDataHexString(std::uint16_t tagId, Bytes& cmdData,
                                                                std::string_view hex);
    // The wait between a command's checks and its resends, by the command (seconds; single precision as
    // the reader's tables give it).
    struct TimerRow {
        std::int32_t maxResendCount;
        float maxSecondToWait;
    };
    TimerRow timerRowOf(std::string_view name) const;

    // A look at the record under the lock, and a change of it (tests and diagnostics).
    template <typename F>
    auto read(F f) const {
        Lock lock(core_.mutex());
        return f(record_);
    }
    template <typename F>
    void with(F f) {
        Lock lock(core_.mutex());
        f(record_);
    }
    std::int32_t resentCmdCount() const;

  private:
    using Lock = LegacyDriverCore::Lock;

    // ---- What the core asks of this protocol -----------------------------------------------------------
    double sendPause(bool isResend) override;
    void transmit(bool isResend) override { GenerateCommand_WP0(isResend); }
    void transmitAck(const Bytes& ack) override { GenerateAckWithDelay(ack); }
    void timedOut() override { handleTimeout(); }

    std::shared_ptr<EmvDevice3_MainController> deviceController() const { return core_.deviceController(); }
    std::shared_ptr<EmvDevice3_SessionTokenUtility> session() const;
    std::shared_ptr<EmvDevice3_CommModeController> commMode() const;
    std::int32_t linkMode() const;
    // A session token is set and the link carries enciphered payloads (BLE and USB; classic
    // Bluetooth stays plain).
    bool isSessionCipherOn() const;
    std::shared_ptr<vplatform::RunLoop> decodeLoop() const { return core_.decodeLoop(); }
    std::shared_ptr<vplatform::RunLoop> timerLoop() const { return core_.timerLoop(); }
    void onDecodeLoop(std::function<void(EmvDevice3_WPOldProtocl_MainController&)> work);
    void scheduleOn(std::string_view name, const std::shared_ptr<vplatform::RunLoop>& loop, double seconds,
                    std::function<void(EmvDevice3_WPOldProtocl_MainController&)> work);

    // Events and state.
    void raise(std::function<void(Delegate&)> call, std::function<void()> before = {},
               std::function<void()> after = {});
    void raiseError(std::int32_t type, std::string message) override;
    void setState(std::string_view callFrom, std::int32_t state);
    void setIdle(std::string_view callFrom);

    // Send path.
    void sendCommand(std::string_view name, Bytes payload) { core_.send(name, std::move(payload)); }
    void GenerateCommand_WP0(bool isResend);
    void GenerateAckWithDelay(const Bytes& ack);
    void logSend(std::uint8_t id, std::string_view name, const Bytes& payload, bool isResend) const;
    bool checkHex(const std::string& hex, bool allowEmpty);
    void sendInPieces(std::string_view name, const std::string& hex, const char* tooLongMessage);

    // Timer.
    void handleWaitingForResultCmd();
    void armTimer(std::int32_t maxResendCount, double seconds) { core_.armTimer(maxResendCount, seconds); }
    void stopTimerInAllThread() { core_.stopTimerInAllThread(); }
    void handleTimeout();
    void performSelector_onWaitingForCard();

    // Amount.
    std::optional<Bytes> amountBlockOf(const Value& input, Bytes& tail);

    // Decoder.
    void decodeAcknowledgement(std::string_view sentName, vplatform::ByteView payload);
    void decodeRejected(std::uint8_t rejectedId, std::string_view sentName);
    void acceptedSteps(std::string_view sentName);
    void waitForResult(double seconds);
    // One answer as the common path hands it on: its name, the name of the command sent last, its ID,
    // the payload (deciphered when it came enciphered) and the payload as it came.
    struct OroPadAnswer {
        std::string_view name;
        std::string_view sentName;
        std::uint8_t id;
        vplatform::ByteView payload;
        vplatform::ByteView raw;
    };
    void dispatch(const OroPadAnswer& answer);
    void decodePieces(std::string_view name, std::uint8_t id, vplatform::ByteView payload);
    void completeAnswer(std::string_view name, std::string answer);
    void handleCheckCardResult(vplatform::ByteView answer);
    void handleApplicationEntry(vplatform::ByteView answer);
    void handleApduAnswer(vplatform::ByteView answer);
    bool dispatchCardAnswer(std::uint8_t id, vplatform::ByteView payload);
    bool dispatchDeviceAnswer(const OroPadAnswer& answer);
    void handleDeviceInfo(vplatform::ByteView payload);
    void handleOldFirmwareInit(vplatform::ByteView raw);
    void handleSessionTokenAnswer(vplatform::ByteView payload);
    void handleEncryptDataPiece(vplatform::ByteView payload);
    void handleKeyResult(std::uint8_t id, vplatform::ByteView payload);
    void handleAnswer0x91(std::string_view sentName, vplatform::ByteView raw);
    void handleCapkPiece(std::string_view name, vplatform::ByteView payload);
    void handlePinResult(std::uint8_t id, vplatform::ByteView payload);
    void handleTransactionResult(vplatform::ByteView payload);
    void handlePhoneNumber(vplatform::ByteView payload);
    void handleDeviceReturnAmount(vplatform::ByteView payload);
    void handleSetAmountRequest(vplatform::ByteView payload);
    void handlePowerOnIcc(vplatform::ByteView payload);
    void handlePrintPiece(vplatform::ByteView payload);
    void handleRequestReceipt(vplatform::ByteView payload);
    void triggerCallback_onOroPad0BTv2Connected();
    void triggerCallback_onOroPad0BTv4Connected();

    const std::shared_ptr<EmvDevice3_SessionTokenUtility> session_;
    const std::shared_ptr<EmvDevice3_CommModeController> commMode_;
    EmvDevice3_WPOldProtocl_CmdTempData record_;
    mutable LegacyDriverCore core_;
    LegacyEventPoster<Delegate> events_;
};

}  // namespace draviton
