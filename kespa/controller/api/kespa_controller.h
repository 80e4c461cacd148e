#pragma once

// The public face of the Kespa reader SDK. An application takes the process-wide instance, makes
// itself the delegate and calls operations; each converts public enumeration values into the SDK's
// global numbering and hands the call synchronously to the current-protocol controller. Answers come
// back as generic events that this class turns into delegate calls on the main queue.
//
// Threads: operations run on the caller's thread; dispatch and every delegate call run on the main
// thread. The delegate and the debug switch are guarded, since an app may set them from any thread.
//
// Secrets: the debug log never shows a vendor token, PIN, key, password or track data; text and
// dictionaries are passed through one sanitiser that masks card numbers (grouped ones too) and
// replaces the values of secret keys by their length.

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kespa/controller/api/kespa_controller_delegate.h"
#include "kespa/controller/api/kespa_controller_enums.h"
#include "kespa/controller/model/emv_device3_generic_event.h"
#include "platform/core/value.h"

namespace vplatform::ble {
class Peripheral;
}
namespace vplatform::accessory {
class Accessory;
}

namespace draviton {

class EmvDevice3_MainController;
class EmvDevice3_OTAController;

class KespaController final : public EmvDevice3_MainControllerDelegate,
                              public std::enable_shared_from_this<KespaController> {
  public:
    using Value = vplatform::Value;

    static constexpr const char* kApiVersion = "3.4.3";
    static constexpr const char* kBuildSuffix = "332";

    // ---- Lifecycle, delegate and debug -------------------------------------------------------------
    static std::shared_ptr<KespaController> sharedController();
    static std::shared_ptr<KespaController> sharedController2();
    // Allocation by an application yields the shared instance.
    static std::shared_ptr<KespaController> allocWithZone() { return sharedController(); }
    // Drops both instances; the next accessor builds anew on the then-shared controller.
    static void resetForTesting();
    // A facade on `controller` (tests; the accessors pass the process-wide controller).
    static std::shared_ptr<KespaController> create(std::shared_ptr<EmvDevice3_MainController> controller);
    explicit KespaController(std::shared_ptr<EmvDevice3_MainController> controller);

    std::shared_ptr<KespaController> copyWithZone() { return shared_from_this(); }
    std::uint64_t retainCount() const { return UINT64_MAX; }
    void release() {}

    void setDelegate(std::weak_ptr<KespaControllerDelegate> delegate);
    std::shared_ptr<KespaControllerDelegate> delegate() const;
    void setDebugLogEnabled(bool enabled);
    bool isDebugLogEnabled() const;
    std::string getDebugLogHeaderStringIsCallback(std::string_view operation, bool isCallback) const;
    void testMultipleInstance1() const { testMultipleInstance(); }
    void testMultipleInstance2() const { testMultipleInstance(); }
    void onEmvDeviceReturnDebugMessage(const std::string&) {}
    void onEmvDeviceReturnDebugMessage_BLE(const std::string&) {}

    // ---- Versions and state ------------------------------------------------------------------------
    std::string getApiVersion() const { return kApiVersion; }
    std::string getApiBuildNumber() const;
    static Value getUnifexApiVersion();
    static Value getUnifexApiBuildNumber();
    std::string getCurrentControllerName() const { return "KespaController"; }
    std::uint64_t getKespaControllerState() const;
    std::uint64_t getConnectionMode() const;
    std::int32_t getCurrentCommMode() const;
    bool validateKespaController(const Value& dict) const;

    // ---- Controller lifecycle, session, device -----------------------------------------------------
    void resetKespaController() { resetKespaController(false); }
    void resetKespaController(bool full);
    void releaseKespaController();
    void stopAudioInBackgroundAndResetState();
    void initSession(std::string_view vendorToken);
    void resetSession();
    bool isSessionInitialized();
    void init0x50();
    void getDeviceInfo();
    void isDeviceHere();
    void getKsn();
    void enterStandbyMode();
    void powerDown();
    void echo_Internal(const Value& input);

    // ---- Audio link (plug detection) and USB ----------------------------------------------------------
    bool startAudio();
    void stopAudio();
    bool isAudioDevicePlugged();
    bool isDevicePresent();
    bool isAllowMicrophoneUsage();
    void startUsb();
    void stopUsb();
    void setDetectAudioDevicePlugged(bool detect);
    bool isDetectAudioDevicePlugged() const;

    // ---- Bluetooth ---------------------------------------------------------------------------------
    // Every connect and disconnect arms the report of the next disconnection. A disconnection is
    // reported 1.0 s after the link went, and not at all once a connect has been asked for since: it
    // would be taken for the new link's. A device for connectBT is a peripheral, an accessory, an
    // identifier string or a descriptor from a scan result; it connects with the fixed time-out of 12 s.
    using Names = std::optional<std::vector<std::string>>;
    void startBTScanScanTimeout(const Names& deviceNames, std::int32_t scanTimeout);
    void stopBTScan();
    void connectBT(const std::any& device);
    void connectBTWithUUID(const std::any& uuid);
    void disconnectBT();
    void forceDisconnectBT();
    void scanBTv2ProtocolStringArray(const Names& deviceNames, const Names& protocolStrings);
    void stopScanBTv2();
    void connectBTv2(const std::shared_ptr<vplatform::accessory::Accessory>& accessory);
    void disconnectBTv2();
    void scanBTv4(const Names& deviceNames);
    void scanBTv4ScanTimeout(const Names& deviceNames, std::int32_t scanTimeout);
    void stopScanBTv4();
    void connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    void connectBTv4ConnectTimeout(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
                                   std::int32_t seconds);
    void connectBTv4withUUIDConnectTimeout(const std::any& uuid, std::int32_t seconds);
    void disconnectBTv4();
    std::string getPeripheralUUID(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) const;
    bool isConnectedBTv2Device() const;
    bool isConnectedBTv4Device() const;
    // Raw bytes to a connected receipt printer; nothing reaches any other accessory.
    void sendBT2DataWithoutCommandProtocol(const Value& input);
    // Accepted and ignored.
    void sendBT4DataWithoutCommandProtocol(const vplatform::Bytes& data);

    // ---- Bluetooth by audio --------------------------------------------------------------------------
    void enableBluetoothByAudio();
    void enableBluetoothByAudio_AutoEnableAudio();
    void disableBluetoothByAudio();

    // ---- Firmware-update hooks ---------------------------------------------------------------------
    std::shared_ptr<EmvDevice3_OTAController> getOTAController() const;
    void setOTAController(std::shared_ptr<EmvDevice3_OTAController> controller);
    // One update request: {"function"} reads device information, {"otaData_WP0"} goes to an old
    // OroPad reader, {"otaData_EmvDevice", ...} is one update command.
    void sendOTACommand(const Value& request);

    // ---- Card detection and the EMV dialogue ---------------------------------------------------------
    // Input dictionaries carry public enumeration values; they are made global before forwarding.
    void checkCard();
    void checkCard(const Value& input);
    void startSwipe();
    void getMagStripeCardNumber();
    void cancelCheckCard();
    // Option 1 is the reader's full EMV flow (37), anything else its normal one (36); every step
    // waits 30 s.
    void startEmv(std::uint64_t emvOption);
    void startEmvWithData(const Value& input);
    void selectApplication(std::int32_t applicationIndex);
    void cancelSelectApplication();
    void sendTerminalTime(const std::string& terminalTime);
    void sendFinalConfirmResult(bool isConfirmed);
    void sendFinalConfirmResultWithData(bool isConfirmed, const std::string& tlv);
    void sendServerConnectivity(bool isConnected);
    void sendOnlineProcessResult(const std::string& tlv);
    void sendVerifyIDResult(bool isSuccess);
    // Part of the interface without an effect on these readers.
    void cancelReferProcess();

    // ---- Amounts -----------------------------------------------------------------------------------
    bool setAmount(const Value& input);
    // A nullopt text leaves its key out; no currency characters means the dollar sign.
    bool setAmountCashbackAmountCurrencyCodeTransactionTypeCurrencyCharacters(
        const std::optional<std::string>& amount, const std::optional<std::string>& cashbackAmount,
        const std::optional<std::string>& currencyCode, std::uint64_t transactionType,
        const Value& currencyCharacters);
    void cancelSetAmount();
    void enableInputAmount(const Value& input);
    void enableInputAmountCurrencyCharacters(const std::optional<std::string>& currencyCode,
                                             const Value& currencyCharacters);
    void disableInputAmount();

    // ---- PIN, encryption and keys ------------------------------------------------------------------
    void startPinEntry();
    void startPinEntry(const Value& input);
    void sendPinEntryResult(const std::string& pin);
    void cancelPinEntry();
    void bypassPinEntry();
    void encryptPin(const Value& input);
    void encryptPinPan(const std::string& pin, const std::string& pan);
    void encryptData(const std::string& data);
    void encryptDataWithSettings(const Value& settings);
    std::string encodeTlv(const Value& tagValues);
    Value decodeTlv(const std::string& tlv);
    std::string encrypt_TDESKeyStringIsCBC(const std::string& data, const std::string& key, bool isCBC);
    std::string decrypt_TDESKeyStringIsCBC(const std::string& data, const std::string& key, bool isCBC);

    // ---- Chip card and contactless -----------------------------------------------------------------------
    void powerOnIcc();
    void powerOnIcc(const Value& input);
    void powerOffIcc();
    // {"apdu", optional "apduLength"}: with a length the APDU goes as given, without it the reader pads
    // it (PKCS#7); without "apdu" nothing happens.
    void sendApdu(const Value& input);
    void sendApduApduLength(const std::string& apdu, std::int32_t apduLength);
    void sendApduWithPkcs7Padding(const std::string& apdu);
    std::string tarmuGetIccData(const std::string& tlv);
    void tarmuExchangeApdu(const std::string& apdu);
    // Item key to [key index, date-time field, APDU].
    void tarmuBatchExchangeApdu(const Value& apduCommands);
    // "vasMerchantConfigs" holds VASMerchantConfig::toValue() entries; "vasTerminalMode" is public 0-3.
    void startNfcDetection(const Value& input);
    void stopNfcDetection(const Value& input);
    void nfcDataExchange(const Value& input);
    // Part of the interface without an effect on these readers.
    void powerOnNfc(const Value& input);
    void powerOffNfc();
    void nfcDataExchangeDataLength(const std::string& data, std::int32_t dataLength);
    void readFelicaCardData(const Value& input);

    // ---- Prompts, LEDs, account selection, phone number, card data and logs --------------------------
    // Prompt options 0 to 2 only (display only, wait for a key, show briefly); the rest are forwarded
    // as they are and answered by events.
    void displayPrompt(const Value& input);
    void cancelDisplayPrompt();
    void controlLED(const Value& input);
    void enableAccountSelection(const Value& input);
    void disableAccountSelection();
    void startGetPhoneNumber();
    void cancelGetPhoneNumber();
    void getEmvCardData();
    void getEmvCardNumber();
    void getEmvCardBalance(const Value& input);
    void getEmvTransactionLog(const Value& input);
    void getEmvLoadLog(const Value& input);

    // ---- Keys, printing, settings, CA public keys and EMV reports --------------------------------------
    // Forwarded to the controller. Builders return the printer command bytes (empty after an error).
    // getImageCommand takes an EmvDevice3_PrinterImage; updateCAPK a std::shared_ptr<CAPK> (its empty
    // checksum is filled in) or a CAPK; getEmvReport an application index of 0 to 255.
    void injectSessionKey(const Value& input);
    void injectMasterKey(const Value& input);
    void disableInjectMasterKey();
    void keyExchange(const Value& input);
    void integrityCheck();
    void startPrintReprintOrPrintNextTimeout(std::int32_t numOfData, std::int32_t reprintOrPrintNextTimeout);
    void sendPrintData(const vplatform::Bytes& data);
    vplatform::Bytes getBarcodeCommand(const Value& input);
    vplatform::Bytes getImageCommand(const std::any& image);
    vplatform::Bytes getUnicodeCommand(const Value& input);
    void readTerminalSetting(const std::string& dol);
    void updateTerminalSetting(const std::string& tlv);
    void updateTerminalSettings(const std::string& tlv);
    void readGprsSettings();
    void updateGprsSettings(const Value& settings);
    void readWiFiSettings();
    void updateWiFiSettings(const Value& settings);
    void readAID(const Value& appIndex);
    void updateAID(const Value& input);
    void getCAPKList();
    void getCAPKDetail(const std::string& location);
    void findCAPKLocation(const Value& input);
    void updateCAPK(const std::any& capk);
    void removeCAPK(const Value& input);
    void getEmvReportList();
    void getEmvReport(std::int32_t applicationIndex);

    // ---- Enumerations ------------------------------------------------------------------------------
    // The input with public values made global; nullopt (after reporting "Invalid currencyCharacters")
    // when the currency characters are not an array.
    std::optional<Value> convertKespaEnumToGlobalEnum(const Value& input);
    // The public value of a global one; without a counterpart: 15 (PROCESSING) for a display-text
    // request, else 0 with the mapping error line.
    std::int32_t convertGlobalEnumToKespaEnumCallFrom(std::int64_t globalValue,
                                                      std::string_view callFrom) const;
    // -1 with "API ERROR WP09" when the slot is absent.
    std::int32_t getLocalEnumKeyNameCallFrom(const EmvDevice3_EventDict& dict, std::string_view key,
                                             std::string_view callFrom) const;

    // ---- Errors found by the facade ----------------------------------------------------------------
    // The delegate's onError:errorMessage: with the public type, from the main queue.
    void TriggerCallback_onErrorErrorMessage(std::int32_t globalErrorType, const std::string& message);

    // ---- Event entry (controller delegate) ---------------------------------------------------------
    void onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) override;

    const std::shared_ptr<EmvDevice3_MainController>& controller() const { return controller_; }

    // The one sanitiser of every debug line: card numbers masked, secret values replaced by their length.
    static std::string sanitizedForLog(std::string_view text);
    static std::string describeForLog(const Value& value);
    // `value` as a debug line shows it; nothing when no debug line is written (the text is built
    // before the line can be dropped).
    std::string forDebugLine(const Value& value) const;

  private:
    void testMultipleInstance() const;
    void debugLine(std::string_view operation, std::string_view rest = {}, bool isCallback = false) const;
    bool logReturn(std::string_view operation, bool value) const;
    void armDisconnectReport() const;
    void dispatch(const EmvDevice3_EventDict& dict);
    bool setAmount_Internal(const Value& input);
    void enableInputAmount_Internal(const Value& input);

    const std::shared_ptr<EmvDevice3_MainController> controller_;
    mutable std::mutex mutex_;  // the three fields below
    std::weak_ptr<KespaControllerDelegate> delegate_;
    bool debugLogEnabled_ = false;
    bool detectAudioDevicePlugged_ = false;
};

}  // namespace draviton
