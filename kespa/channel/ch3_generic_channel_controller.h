#pragma once

// The one channel controller of the Kespa reader SDK, shared by every protocol controller. It applies
// the selected device family to the audio modem and the Bluetooth links, sends commands over them,
// reassembles and validates what the reader answers and reports it to its delegate. It runs two
// worker threads, "sendAndDecodeThread" and "timerThread", on which the protocol controllers also
// schedule their own work.
//
// Threads: calls may come from any thread. Controller state sits behind one mutex that is never held
// while a delegate, a link or the audio objects are called; the validator, the frame builder and the
// Bluetooth reassembly have a mutex each. Every Bluetooth chunk is reassembled and dispatched on the
// send-and-decode thread in the order the links delivered it, so the delegate hears what the reader
// sent over Bluetooth from that one thread, in order (audio frames come on the main thread, or for
// OroSwipe on the send-and-decode thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kespa/channel/ch3_btv2_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller_delegate.h"
#include "kespa/channel/ch3_project_profile.h"
#include "kespa/channel/ch3_usb_scan_and_connection_delegate.h"
#include "kespa/channel/codec/ch3_bt_frame_reassembler.h"
#include "kespa/channel/codec/ch3_mapping_byte_command_format.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "libinfo/draviton_export.h"
#include "platform/core/bytes.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"
#include "platform/runtime/run_loop_thread.h"

namespace draviton {

class CH3_CommandFormatBuilder;
class CH3_ValidateSignalResult;
class CH3_AE_AudioPlayerAndRecorder;
class CH3_AE_CommandGenerator;

// The TLV operations (CH3_TlvCodec) and the mapping-byte format (CH3_MappingByteCommandFormat) are
// offered as the controller's own static operations, forwarded to those codecs.
// CH3_BT4_GenericBleController derives from it for a Bluetooth-only channel without audio objects.
class CH3_GenericChannelController : public CH3_BT2_GenericBTv2ControllerDelegate,
                                     public std::enable_shared_from_this<CH3_GenericChannelController> {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;
    using Value = vplatform::Value;

    static constexpr std::size_t kCommandHistoryLimit = 200;

    // ---- Creation and release ----------------------------------------------------------------------
    // Exported, with isBluetoothEnabled, for the payment framework's Draviton driver, which brings the
    // channel's Bluetooth up when it starts.
    DRAVITON_EXPORT static std::shared_ptr<CH3_GenericChannelController> sharedController();
    // Stops the worker threads and drops the instance; the next sharedController() makes a new one.
    static void resetForTesting();
    // Use sharedController(); public for make_shared. Call start() once the object is owned.
    CH3_GenericChannelController(std::shared_ptr<CH3_BTv2Link> btv2Link,
                                 std::shared_ptr<CH3_BTv4Link> btv4Link);
    ~CH3_GenericChannelController() override;
    // Creation's second half (needs shared ownership): children, observers, worker threads.
    void start();

    void initAllObject();
    // Re-creates the child objects and registers the controller's observers.
    virtual void initAndSetupChildController();
    void releaseSharedController();
    void releaseAudioResource();
    void releaseBTv2Resource();
    void releaseBTv4Resource();

    // ---- Delegates (not retained) -------------------------------------------------------------------
    std::shared_ptr<CH3_GenericChannelControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate> delegate);
    std::shared_ptr<CH3_BTv2ScanAndConnectionDelegate> BTv2ScanAndConnectionDelegate() const;
    void setBTv2ScanAndConnectionDelegate(std::weak_ptr<CH3_BTv2ScanAndConnectionDelegate> delegate);
    std::shared_ptr<CH3_BTv4ScanAndConnectionDelegate> BTv4ScanAndConnectionDelegate() const;
    void setBTv4ScanAndConnectionDelegate(std::weak_ptr<CH3_BTv4ScanAndConnectionDelegate> delegate);
    std::shared_ptr<CH3_UsbScanAndConnectionDelegate> UsbScanAndConnectionDelegate() const;
    void setUsbScanAndConnectionDelegate(std::weak_ptr<CH3_UsbScanAndConnectionDelegate> delegate);

    // The transports (a BLE link must be installed by the host; without one BLE operations do nothing).
    void setBTv2Link(std::shared_ptr<CH3_BTv2Link> link);
    void setBTv4Link(std::shared_ptr<CH3_BTv4Link> link);

    // ---- Properties ---------------------------------------------------------------------------------
    std::int32_t objBBProjectCode() const;
    std::int32_t audioState() const;
    bool isReleasedAudioResource() const;
    bool detectDeviceChange() const;
    void setDetectDeviceChange(bool detect);
    bool isEnableCommandHistory() const;
    void setIsEnableCommandHistory(bool enable);
    Value commandHistory() const;  // a copy
    void clearCommandHistory();
    Bytes tempReceivedBTData() const;  // a copy
    double receivedFrequency() const;
    bool isSendBT2DataWithoutCommandProtocol() const;
    bool isStartedAudioPlayerAndRecorder() const;

    // The child objects (null after releaseAudioResource). For tests and diagnostics.
    std::shared_ptr<CH3_AE_AudioPlayerAndRecorder> objAudioPlayerAndRecorder() const;
    std::shared_ptr<CH3_AE_CommandGenerator> objAudioCommandGenerator() const;

    // ---- Threads ------------------------------------------------------------------------------------
    // Runs `work` on "timerThread" when `threadName` names it, else on "sendAndDecodeThread", without
    // waiting. `target` tags the work so that cancelAll(target) on that loop can drop it.
    void addToThreadThreadName(const void* target, std::string_view threadName, std::function<void()> work);
    std::shared_ptr<vplatform::RunLoop> sendAndDecodeThread() const;
    std::shared_ptr<vplatform::RunLoop> timerThread() const;

    // ---- Project settings ---------------------------------------------------------------------------
    void setBBProjectCode(std::int32_t code);
    // The one option is decoderDataRate2 (hertz).
    void setBBProjectCodeOptionDict(std::int32_t code, const Value& options);
    void updateBBProjectSettings();
    void updateBBProjectSettings(const Value& options);
    void setInputFrequency(std::int32_t hertz);
    void setOutputFrequency(std::int32_t hertz);
    std::int32_t getOutputFrequency() const;
    void setOutputVolume(double volume);
    void setAudioOutputFrequency(float hertz);
    void setBatchMode(std::int32_t count);
    void selectWriteWithOrWithoutResponse(bool withResponse);
    void setDelayForWriteWithoutResponse(double seconds);
    void setCmdSetDictForValidation(const Value& cmdSetDict);
    // An immutable table its owner shares: handing the same one over again costs a pointer compare.
    void setCmdSetDictForValidation(std::shared_ptr<const Value> cmdSetDict);
    bool isOldCommandProtocolPrefix(ByteView bytes) const;

    // ---- Audio --------------------------------------------------------------------------------------
    bool startCH3_GenericChannelController();
    void stopCH3_GenericChannelController();
    virtual void stopPlayerAndRecorderAndReset();
    void forceResetIsStartedAudioPlayerAndRecorder();
    bool isPassedSignalGenerateChecking();
    void startPowerSignal();
    void stopPowerSignal();
    bool isDevicePresent();
    bool isAllowMicrophoneUsage();
    bool IsOtherAudioIsPlaying();
    void enableRestoreVolumeInBackground(bool enable);
    void hideSystemVolumePopupAndSaveCurrentVolume();
    void showSystemVolumePopupAndRestoreVolume();
    void clearChildControllerTempData();
    // Cancels the controller's delayed work (the timed blocks of old-format classic sends) on every
    // run loop it was scheduled on, whichever thread calls. The Bluetooth reassembly's own re-checks
    // are not the caller's to cancel: they end when their buffer empties.
    void cancelAllCallbackSelector();

    // ---- Information --------------------------------------------------------------------------------
    static std::string getCH3_GenericChannelControllerVersion();
    static std::string getAudioEngineVersion();
    static std::string getAudioDecoderVersion();
    static bool getBuildSetting_EnabledAudio() { return true; }
    static bool getBuildSetting_EnabledBTv2() { return true; }
    static bool getBuildSetting_EnabledBTv4() { return true; }
    std::string getDebugHexString_SendByte() const;
    std::string getDebugHexString_ReceivedByte() const;
    double getSignalPlayingTime() const;
    Value getChannelData_C11(const Value& commandDataDict) const;
    std::int32_t decodeReceivedChannelData_C11(ByteView bytes);

    // ---- Checks and codecs --------------------------------------------------------------------------
    static std::uint8_t CalculateCrc8(ByteView bytes);
    static bool isChecksumValid_Crc8CChecksum(ByteView bytes, std::uint8_t checksum);
    static bool validateSpCrc(ByteView bytes);
    static Value getNoDuplicatedValueArray(const Value& array);
    // The channel utilities' other operations.
    static CH3_UtilityController& utility() { return CH3_UtilityController::sharedController(); }

    // ---- Hex, integer and padding copies of the channel utilities --------------------------------------
    // Unlike the utilities' own, this copy does not trim white space: blanks take part in the groups.
    static Bytes hexStringToBytes(std::string_view hex);
    static std::uint8_t hexStringToUnsignedChar(std::string_view hex);
    static Bytes hexStringToUnsignedCharArray(std::string_view hex) { return hexStringToBytes(hex); }
    static std::string nsDataToHexString(ByteView data) { return utility().nsDataToHexString(data); }
    static std::string convertUnsignedCharArrayToStringDataLength(const std::uint8_t* bytes,
                                                                  std::int32_t length) {
        return utility().convertUnsignedCharArrayToStringDataLength(bytes, length);
    }
    static std::int32_t hexStringToInt(std::string_view hex) { return utility().hexStringToInt(hex); }
    static std::string asciiStringToHexString(std::string_view text) {
        return utility().asciiStringToHexString(text);
    }
    static std::string hexStringToAscii(std::string_view hex) { return utility().hexStringToAscii(hex); }
    static std::vector<std::string> splitHexStringIntoXbyteArraySplitSize(std::string_view hex,
                                                                          std::int32_t size) {
        return utility().splitHexStringIntoXbyteArraySplitSize(hex, size);
    }
    // Byte strings of `size` bytes from the left; the last may be shorter. A size below 1 counts as 1.
    static std::vector<Bytes> splitNSDataIntoXbyteArraySplitSize(ByteView data, std::int32_t size);
    static std::uint8_t convertBitStringToUnsignedChar(std::string_view bits) {
        return utility().convertBitStringToUnsignedChar(bits);
    }
    static Bytes convertIntTo2ByteData(std::int32_t value) { return utility().convertIntTo2ByteData(value); }
    static std::string convertIntTo2ByteString(std::int32_t value) {
        return utility().convertIntTo2ByteString(value);
    }
    static std::string convertIntToByteString_OneDigitToOneByte(std::string_view digits) {
        return utility().convertIntToByteString_OneDigitToOneByte(digits);
    }
    static std::string appendZeroPadding(std::string_view hex) { return utility().appendZeroPadding(hex); }
    static std::string appendPKCS7Padding(std::string_view hex) { return utility().appendPKCS7Padding(hex); }
    static bool isContainStringContainString(std::string_view text, std::string_view part) {
        return utility().isContainStringContainString(text, part);
    }
    static std::int32_t indexOfOriginalString(std::string_view part, std::string_view text) {
        return utility().indexOfOriginalString(part, text);
    }
    static std::int32_t countOccurencesOfStringSearchString(std::string_view text, std::string_view part) {
        return utility().countOccurencesOfStringSearchString(text, part);
    }
    static bool isValidSubstringRangeFromIdxSubLength(std::int32_t length, std::int32_t from,
                                                      std::int32_t count) {
        return utility().isValidSubstringRangeFromIdxSubLength(length, from, count);
    }

    // ---- TLV and mapping-byte codecs ------------------------------------------------------------------
    using TlvDictionary = CH3_TlvDictionary;
    static TlvDictionary convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(const std::uint8_t* data,
                                                                                   std::int32_t length,
                                                                                   std::int32_t format) {
        return CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(data, length, format);
    }
    static TlvDictionary convertTlvUnsignedCharDataToDictTlvLength(const std::uint8_t* data,
                                                                   std::int32_t length) {
        return CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLength(data, length);
    }
    static TlvDictionary convertTlvHexStringToDict(std::string_view hex) {
        return CH3_TlvCodec::convertTlvHexStringToDict(hex);
    }
    static TlvDictionary convertTlvDataToDict(ByteView data) {
        return CH3_TlvCodec::convertTlvDataToDict(data);
    }
    static TlvDictionary convertTlvToDict(const Value& dict) { return CH3_TlvCodec::convertTlvToDict(dict); }
    static Value convertTlvHexStringToArrayOfDict(std::string_view hex) {
        return CH3_TlvCodec::convertTlvHexStringToArrayOfDict(hex);
    }
    static std::string filterTlvIncludeTags(std::string_view hex, const std::vector<std::string>& tags) {
        return CH3_TlvCodec::filterTlvIncludeTags(hex, tags);
    }
    static std::string convertTlvDictToHexString(const Value& dict) {
        return CH3_TlvCodec::convertTlvDictToHexString(dict);
    }
    static Value convertTagArrayToDolDataIsRequireTagValidation(const std::vector<std::string>& tags,
                                                                bool isRequireTagValidation) {
        return CH3_TlvCodec::convertTagArrayToDolDataIsRequireTagValidation(tags, isRequireTagValidation);
    }
    static Value decodeTlv(std::string_view hex) { return CH3_TlvCodec::decodeTlv(hex); }
    static Value decodeTlv_AID(std::string_view hex) { return CH3_TlvCodec::decodeTlv_AID(hex); }
    static Value getCustomTagDict() { return CH3_TlvCodec::getCustomTagDict(); }
    static Bytes buildMappingByteCommandFormatIsRequireAck(const Value& fields, bool isRequireAck) {
        return CH3_MappingByteCommandFormat::buildMappingByteCommandFormatIsRequireAck(fields, isRequireAck);
    }
    static std::optional<Value> decodeMappingByteCommandFormatDataKeyAndLengthArray(
        ByteView payload, const Value& dataKeyAndLengthArray) {
        return CH3_MappingByteCommandFormat::decodeMappingByteCommandFormatDataKeyAndLengthArray(
            payload, dataKeyAndLengthArray);
    }

    // ---- Card-data packets (for the selected project) -----------------------------------------------
    std::optional<Value> decodeTrackDataPacketFormat(ByteView packet) const;
    Value decodeTrackDataPacketFormat_0x65(ByteView packet) const;
    static Value decodeTlv_FID65_CSwiper(ByteView data);
    static Bytes getTempData1(std::string_view hex);
    static Bytes getTempData2(ByteView data);
    static Bytes getTempData3(ByteView data);

    // ---- Sending ------------------------------------------------------------------------------------
    void GenerateAudioCommand(const Value& commandDataDict);
    void GenerateCommandIsResendDataOut(std::uint8_t commandID, bool isResend, ByteView data);
    void GenerateCommandIsResendDataOutCommandFormatCommandDataDict(std::uint8_t commandID, bool isResend,
                                                                    ByteView data, std::int32_t commandFormat,
                                                                    const Value& commandDataDict);
    void GenerateTone_FrequencyPlayTimeInSecond1Frequency2PlayTimeInSecond2(double frequency1,
                                                                            double seconds1,
                                                                            double frequency2,
                                                                            double seconds2);
    void GenerateTone_FrequencyPlayTimeInSecond(double frequency, double seconds);
    void GenerateTone_FreqAndCommandFreqPlayTimeInSecondCCmdIdIsResendDataOut(double frequency,
                                                                              double seconds,
                                                                              std::uint8_t commandID,
                                                                              bool isResend, ByteView data);
    void GenerateTone_FreqAndCommandFreqPlayTimeInSecondCCmdIdIsResendDataOutCommandFormat(
        double frequency, double seconds, std::uint8_t commandID, bool isResend, ByteView data,
        std::int32_t commandFormat);
    void sendBTv2Data(const Value& commandDataDict);
    void sendBTv2Data_OldCmdFormat(const Value& dict);
    void sendBTv2DataByBlockBlockSizeSendNextBlockDelay(const Bytes& data, std::int32_t blockSize,
                                                        float sendNextBlockDelay);
    void sendBTv4Data(const Value& commandDataDict);
    void sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(std::uint8_t commandID,
                                                                               bool isResend, ByteView data,
                                                                               std::int32_t commandFormat,
                                                                               bool isWithResponse,
                                                                               const Value& commandDataDict);
    void sendBTv4DataIsResendDataOut(std::uint8_t commandID, bool isResend, ByteView data);
    static Bytes addByteStuffing(ByteView frame);
    // Audio wave length in samples for a frame of `frameLength` bytes.
    std::int32_t audioWaveLength(std::size_t frameLength) const;

    // USB: this system has no USB transport.
    void sendUsbData(const Value& dict);
    void sendUsbDataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(std::uint8_t, bool, ByteView,
                                                                              std::int32_t, bool,
                                                                              const Value&);
    static bool isConnectedUsbDevice() { return false; }
    static bool isConnectedUsbDevice_WP1() { return false; }
    static bool isUsingUsbHidDriver() { return false; }
    static void connectUsb() {}
    static void disconnectUsb(bool) {}

    // ---- Receiving ----------------------------------------------------------------------------------
    // One finished frame, by project code, into the validator; its report is handled before return.
    void decodeReceivedChannelDataByteResult(std::int32_t length, ByteView bytes);
    void decoderStateChangeHandler_SignalStart();
    void decoderStateChangeHandler_SignalEnd();
    void performInMainThread_SignalStart();
    void performInMainThread_SignalEnd();
    // Reassembly of one chunk and dispatch of the frames it completes, on the calling thread (the
    // send-and-decode thread when a link delivered the chunk).
    void concatAndDecodeReceivedBTData_C11(const Bytes& chunk);
    void handleAnalyseByteStuffingData_AABB(const Bytes& chunk);
    // The audio session controller's event code.
    void KvoResultHandler_AudioController(std::int32_t audioEventCode);

    // Classic-Bluetooth link reports.
    void onBTv2ScanTimeout() override;
    void onBTv2DeviceListRefreshFoundDevices(
        const std::shared_ptr<vplatform::accessory::Accessory>& connected,
        const CH3_AccessoryList& foundDevices) override;
    void onBTv2DeviceConnectedAndOpenedSession() override;
    void onBTv2DeviceDisconnected() override;
    void onBTv2RawDataSent(const Bytes& data) override;
    void onBTv2RawDataReceived(const Bytes& data) override;
    void onBTv2DataReceived(const Bytes& data) override;
    void onBTv2Error(std::int32_t errorCode) override;

    // BLE link reports.
    void onBTv4DataReceived(const Bytes& data);
    void onBTv4RawDataReceived(const Bytes& data);
    void onBTv4DeviceConnected();
    void onBTv4ScanTimeoutRSSI(const CH3_PeripheralList& foundDevices, const std::vector<int>& rssi);
    void onBTv4DeviceDisconnectedWithDict(const std::optional<Value>& info);
    void onBTv4DeviceDisconnected(const vplatform::ble::Uuid& peripheralIdentifier);
    void onBTv4ErrorErrorMessage(std::int32_t errorCode, const std::string& message);
    void onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices);
    void onBTv4DeviceListRefreshFoundDevicesRSSI(const std::shared_ptr<vplatform::ble::Peripheral>& connected,
                                                 const CH3_PeripheralList& foundDevices,
                                                 const std::vector<int>& rssi);
    void onBTv4ReceivedRSSI(std::int32_t rssi);
    void onBTv4DidWriteValue() {}
    void onBTv4DidUpdateState(std::int32_t state);
    void onBTv4WillRestoreState(const Value& state);
    void onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals);

    // ---- Bluetooth forwarding -----------------------------------------------------------------------
    bool isConnectedBTv2Device() const;
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const;
    void closeBTv2SessionAndReset();
    void stopScanBTv2();
    void scanBTv2DeviceProtocolStringArrayPollingTimeout(
        const std::optional<std::vector<std::string>>& names,
        const std::optional<std::vector<std::string>>& protocols, std::int32_t pollingTimeout);
    void connectBTv2(const std::shared_ptr<vplatform::accessory::Accessory>& accessory);
    std::shared_ptr<vplatform::accessory::Accessory> getConnectedEAAccessory() const;
    std::int32_t getCBCentralManagerState() const;
    bool isConnectedBTv4Device() const;
    bool isBTv4DeviceConnected() const { return isConnectedBTv4Device(); }
    bool isFoundCharacteristic_SendDataWithoutResponse() const;
    void stopScanBTv4();
    void clearFoundPeripherals();
    bool isConnectingPeripheral() const;
    void readRssiOfConnectedDevice();
    DRAVITON_EXPORT bool isBluetoothEnabled() const;
    bool isBTv4Unsupported() const;
    bool isCBCentralManagerStatePoweredOff() const;
    std::shared_ptr<vplatform::ble::Peripheral> getConnectedPeripheral() const;
    std::string convertPeripheralUUIDToNSString(const std::shared_ptr<vplatform::ble::Peripheral>& p) const;
    std::optional<CH3_PeripheralList> retrievePeripheralsWithUUID(const std::string& identifier);
    std::optional<CH3_PeripheralList> retrieveConnectedPeripheralsWithServices(
        const std::string& serviceUUID);
    void disconnectBT4_CH();
    void scanBTv4DevicesScanTimeoutMinRSSIRefreshInterval(
        const std::optional<std::vector<std::string>>& names, std::int32_t scanTimeout, std::int32_t minRSSI,
        float refreshInterval);
    void scanBTv4DevicesScanTimeoutMinRSSI(const std::optional<std::vector<std::string>>& names,
                                           std::int32_t scanTimeout, std::int32_t minRSSI);
    void connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    void connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral, std::int32_t connectTimeout,
        std::int32_t characteristicNotFoundTimeout);

    // ---- Callback rules -----------------------------------------------------------------------------
    void TriggerCallback_AudioError(std::int32_t event);
    // A CH3_DeviceDetection.
    void TriggerCallback_DeviceDetection(std::int32_t detection);
    void TriggerCallback_AudioStateChange(std::int32_t state);

  protected:
    // Drops the child objects and the command history and the Bluetooth buffer, then creates the frame
    // builder and the validator, with the play-and-record engine and the waveform generator only
    // when `withAudio`.
    void replaceChildren(bool withAudio);
    // The decoder's signal notifications; with `withAudioSession` also the audio session's events,
    // whose single observer slot belongs to a controller that has audio objects.
    void registerObservers(bool withAudioSession);
    // Stops the observers and the worker threads of an instance a test is done with.
    void shutDownForTesting();

  private:
    struct Children;
    struct ValidationReport;

    std::shared_ptr<Children> children() const;
    // The child objects exist and include the audio ones.
    bool hasAudioObjects() const;
    std::shared_ptr<CH3_BTv2Link> btv2() const;
    std::shared_ptr<CH3_BTv4Link> btv4() const;
    // The one way to a Bluetooth link: `call` on `link` when there is one; without a link nothing runs
    // and the answer is `otherwise` (value-initialised when not given).
    template <typename Link, typename F, typename... Otherwise>
    static auto viaLink(const std::shared_ptr<Link>& link, F&& call, Otherwise&&... otherwise) {
        using R = std::invoke_result_t<F, Link&>;
        if constexpr (std::is_void_v<R>) {
            if (link) call(*link);
        } else {
            if (link) return call(*link);
            return R(std::forward<Otherwise>(otherwise)...);
        }
    }
    void removeObservers();
    void applyValidationReports(std::vector<ValidationReport> reports);
    void appendHistory(Value entry);
    void emptyDebugTexts();
    void startVolumePolling(const std::string& caller);
    void playAudioFrame(const Bytes& frame, std::int32_t mode, bool viaModeCall);
    Bytes frameForOldCommand(std::uint8_t commandID, bool isResend, ByteView data, bool preamble, bool dummy,
                             std::int32_t commandFormat, const Value& dict);
    Bytes bluetoothBytesForCommand(const Value& dict, bool ble, std::string& debugText, bool& useOwnDebug);
    // Delayed work of the controller on the calling thread's run loop (the send-and-decode thread when
    // the caller runs none); the loop is remembered so that cancelAllCallbackSelector reaches it.
    vplatform::TaskHandle performAfterDelay(double seconds, std::function<void()> work);
    void clearBTBuffer();
    void scheduleOnSendAndDecode(std::function<void(CH3_GenericChannelController&)> work);
    // A received Bluetooth chunk, in arrival order on the send-and-decode thread.
    void receiveOnSendAndDecode(std::function<void(CH3_GenericChannelController&)> work);
    void reassemble(CH3_BtReassembly mode, const Bytes& chunk);
    void recheckReassembly();
    void finishReassemblyStep(CH3_BtFrameReassembler::Step step);
    // A command the frame builder refused (encryption without a usable session key).
    void reportRefusedCommand(const char* operation);
    template <typename F>
    void relayBTv4OnMain(F call);
    // The one way to a scan-and-connection delegate: `call` when there is one.
    template <typename Delegate, typename F>
    static void tell(const std::shared_ptr<Delegate>& delegate, F&& call) {
        if (delegate) call(*delegate);
    }

    // The controller's state under its lock, reached only through settings().
    struct Settings {
        std::shared_ptr<Children> children;
        std::shared_ptr<CH3_BTv2Link> btv2Link;
        std::shared_ptr<CH3_BTv4Link> btv4Link;
        std::weak_ptr<CH3_GenericChannelControllerDelegate> delegate;
        std::weak_ptr<CH3_BTv2ScanAndConnectionDelegate> btv2Delegate;
        std::weak_ptr<CH3_BTv4ScanAndConnectionDelegate> btv4Delegate;
        std::weak_ptr<CH3_UsbScanAndConnectionDelegate> usbDelegate;
        std::int32_t objBBProjectCode = 2;
        std::int32_t audioState = 0;
        bool isReleasedAudioResource = false;
        bool detectDeviceChange = false;
        bool isEnableCommandHistory = false;
        bool isStartedAudioPlayerAndRecorder = false;
        bool isSendBT2DataWithoutCommandProtocol = false;
        double receivedFrequency = 0;
        Value commandHistory = Value::array();
        // The loops delayed work was scheduled on, so that cancelAllCallbackSelector reaches them.
        std::vector<std::weak_ptr<vplatform::RunLoop>> delayedWorkLoops;
    };
    // Runs `f` on the settings under the controller's lock and hands back what it returns (by value):
    // the one way in. `f` never calls a delegate, a link or the audio objects.
    template <typename F>
    auto settings(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(settings_);
    }

    mutable std::mutex mutex_;
    mutable Settings settings_;

    mutable std::mutex reassemblyMutex_;  // guards the reassembler: links empty it from their threads
    // The one reassembly buffer of both links, in the mode of the last chunk's project.
    std::optional<CH3_BtFrameReassembler> reassembler_;
    // The pending re-check of the reassembly; touched only on the send-and-decode thread.
    vplatform::TaskHandle reassemblyCheck_;

    std::vector<vplatform::ScopedObserver> notificationObservers_;
    std::atomic<bool> observesAudioSession_{false};
    std::shared_ptr<vplatform::RunLoopThread> timerThread_;
    std::shared_ptr<vplatform::RunLoopThread> sendAndDecodeThread_;
};

}  // namespace draviton
