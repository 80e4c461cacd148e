#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumeko/mpi_completions.h"
#include "lumeko/mpi_tlv.h"

namespace draviton {

class OrvikManagerDelegate;

// A failed answer that carries no device code of its own (an empty body, or a first byte of 0 that
// would read as success) reports this code: device codes are single bytes, so it never clashes.
inline constexpr unsigned long kMPICodeFailedWithoutCode = 256;

// Every device command: a builder (…Command) that returns the frame, and executors that queue one
// completion slot in the session manager, write the frame and return it. Every command the device
// answers takes exactly one slot, so answers stay matched to commands in order.
//
// Nothing here throws at its caller. An argument a command cannot carry (an amount over 12 digits, a
// currency code over 9999, a read offset over 0x7FFFFF, data too long for one frame) gives no frame:
// the builder returns empty bytes, and the executor sends nothing, takes no slot and calls its
// completion at once with a failed answer of status words 67 00 (cSW1NotSent, cSW2NotSent) — a
// response completion gets that answer, a success completion NO, a code completion 256, a result
// completion none.
class MPICommandExecutor {
  public:
    MPICommandExecutor() = delete;
    using Clock = std::chrono::system_clock;
    using DelegatePtr = std::weak_ptr<OrvikManagerDelegate>;

    // Builders.
    static Bytes selectFileCommandFileName(std::uint8_t mode, const std::string& fileName);
    // No frame for an offset the command cannot express (above 0x7FFFFF) or a negative offset or size.
    static Bytes readBinaryCommandOffsetSize(std::int64_t fileSize, std::int64_t offset, std::int64_t size);
    // No frame for an offset or size outside the three bytes each has.
    static Bytes streamBinaryCommandBinaryOffsetSizeTimeout(bool flag, const Bytes& binary,
                                                            std::int64_t offset, std::int64_t size,
                                                            std::uint8_t timeout);
    static Bytes resetDeviceCommand(unsigned long type);
    static Bytes resetDeviceCommandSizeOfMsdVolumeLabel(unsigned long type, unsigned long sizeOfMsd,
                                                        const std::string& volumeLabel);
    static Bytes getConfigurationCommand();
    static Bytes getDeviceInfoCommand();
    static Bytes systemClockCommand();
    static Bytes systemClockCommand(Clock::time_point date);
    static Bytes cardStatusCommandEnableAtrEnableTrack1EnableTrack2EnableTrack3(bool enable, bool atr,
                                                                                bool track1, bool track2,
                                                                                bool track3);
    static Bytes keyboardStatusCommandBacklightSetting(unsigned long status, unsigned long backlight);
    static Bytes batteryStatusCommand(bool enable);
    static Bytes printerSledStatusCommand(bool enable);
    static Bytes getPeripheralStatus();
    static Bytes bluetoothControlCommand();
    static Bytes usbSerialDisconnectCommand();
    static Bytes cashDrawerOpenCommand(bool open);
    static Bytes barcodeScannerStatusCommand(bool enable);
    static Bytes systemLogCommand(std::uint8_t mode);
    static Bytes deleteLogCommand() { return systemLogCommand(1); }
    static Bytes abortCommand();
    static Bytes displayTextCommandIsFourRowIsBacklightOnIsUTF8Encoding(const std::string& text,
                                                                        bool isFourRow, bool isBacklightOn,
                                                                        bool isUTF8Encoding);
    static Bytes getNumericDataCommandIsBacklightOnSettings(bool flag, bool isBacklightOn,
                                                            const MPITLVObjectPtr& settings);
    static Bytes getSecurePanCommandSettings(bool flag, const MPITLVObjectPtr& settings);
    static Bytes spoolTextCommand(const std::string& text);
    static Bytes spoolImageCommand(const std::string& fileName);
    static Bytes spoolPrintCommand();
    static Bytes printESCPOSCommand(const std::string& text);
    static Bytes configureImageCommandFilePath(unsigned long value, const std::string& filePath);
    static Bytes displayImageCommandFilePath(bool flag, const std::string& filePath);
    static Bytes getEmvHashValuesCommand();
    static Bytes getNextTransactionSequenceCounterCommand();
    static Bytes startContactlessTransactionCommand(const MPITLVObjectPtr& data);
    static Bytes getContactlessHashValuesCommand();
    static Bytes startTransactionCommand(const MPITLVObjectPtr& data);
    static Bytes continueTransactionCommand(const MPITLVObjectPtr& data);
    static Bytes onlinePinCommand(const MPITLVObjectPtr& data);
    static Bytes p2peStatusCommand();
    static Bytes p2peInitialiseCommand();
    static Bytes p2peImportCommand();
    static Bytes p2peGetEncryptedDataCommand();
    static Bytes p2peVerifyMacCommand(const MPITLVObjectPtr& data);
    static Bytes p2peGetKsnForMacCommand();
    static Bytes p2peGetMacConfigurationFileCommand(const MPITLVObjectPtr& data);

    // Command data: the transaction templates, built from the clock's present moment; none when the
    // amount or the currency code does not fit its field.
    static MPITLVObjectPtr transactionTemplate(std::uint8_t type, unsigned long long amount,
                                               unsigned long currencyCode, bool withApplicationSelection,
                                               Clock::time_point now);
    // 12 BCD digits in 6 bytes; none above 999999999999.
    static std::optional<Bytes> packedAmount(unsigned long long amount);
    // 4 BCD digits in 2 bytes; none above 9999.
    static std::optional<Bytes> packedCurrencyCode(unsigned long currencyCode);

    // Executors.
    static Bytes selectFileFileNameCompletion(std::uint8_t mode, const std::string& fileName,
                                              MPIResponseCompletion completion);
    static Bytes readBinaryOffsetSizeCompletion(std::int64_t fileSize, std::int64_t offset, std::int64_t size,
                                                MPIResponseCompletion completion);
    static Bytes streamBinaryBinaryOffsetSizeTimeoutCompletion(bool flag, const Bytes& binary,
                                                               std::int64_t offset, std::int64_t size,
                                                               std::uint8_t timeout,
                                                               MPIResponseCompletion completion);
    static Bytes streamBinaryTimeoutCompletion(const Bytes& binary, std::uint8_t timeout,
                                               MPIResponseCompletion completion);
    static Bytes resetDeviceWithResetTypeCompletion(unsigned long type, MPIResponseCompletion completion);
    static Bytes getSoftwareInfoWithCompletion(MPISoftwareInfoCompletion completion);
    static Bytes applyUpdateWithCompletion(MPISuccessCompletion completion);
    static Bytes resetDeviceSizeOfMsdVolumeLabelCompletion(unsigned long type, unsigned long sizeOfMsd,
                                                           const std::string& volumeLabel,
                                                           MPIResponseCompletion completion);
    static Bytes getConfigurationWithCompletion(MPIDictionaryCompletion completion);
    static Bytes getDeviceCapabilitiesWithCompletion(MPIDictionaryCompletion completion);
    static Bytes getSystemClockWithCompletion(MPIDateCompletion completion);
    static Bytes setSystemClockCompletion(Clock::time_point date, MPISuccessCompletion completion);
    // Reports the device's answer, like every other command.
    static Bytes cardStatusEnableAtrEnableTrack1EnableTrack2EnableTrack3Completion(
        bool enable, bool atr, bool track1, bool track2, bool track3, MPISuccessCompletion completion);
    static Bytes keyboardStatusBacklightSettingCompletion(unsigned long status, unsigned long backlight,
                                                          MPIResponseCompletion completion);
    static Bytes batteryStatusCompletion(bool enable, MPIBatteryCompletion completion);
    static Bytes printerSledStatusEnableCompletion(bool enable, MPIStatusCompletion completion);
    static Bytes peripheralStatusCommand(MPINamesCompletion completion);
    static Bytes getBluetoothInfo(MPIDictionaryCompletion completion);
    static Bytes usbSerialDisconnectWithCompletion(MPIResponseCompletion completion);
    static Bytes queryCashDrawerCompletion(bool open, MPISuccessCompletion completion);
    static Bytes barcodeScannerStatusCompletion(bool enable, MPISuccessCompletion completion);
    static Bytes systemLogCompletion(std::uint8_t mode, MPIResponseCompletion completion);
    static Bytes deleteLog(MPISuccessCompletion completion);
    static Bytes abortWithCompletion(MPISuccessCompletion completion);
    static Bytes displayTextCompletion(const std::string& text, MPISuccessCompletion completion);
    static Bytes getNumericDataIsBacklightOnSettingsCompletion(bool flag, bool isBacklightOn,
                                                               const MPITLVObjectPtr& settings,
                                                               MPIResponseCompletion completion);
    static Bytes getSecurePanSettingsCompletion(bool flag, const MPITLVObjectPtr& settings,
                                                MPIResponseCompletion completion);
    static Bytes spoolTextWithStringCompletion(const std::string& text, MPICodeCompletion completion);
    static Bytes spoolImageWithFileNameCompletion(const std::string& fileName, MPICodeCompletion completion);
    static Bytes spoolPrintWithCompletion(MPICodeCompletion completion);
    static Bytes printESCPOSWithStringCompletion(const std::string& text, MPICodeCompletion completion);
    static Bytes configureImageFilePathCompletion(unsigned long value, const std::string& filePath,
                                                  MPIResponseCompletion completion);
    static Bytes displayImageNamedCompletion(const std::string& fileName, MPISuccessCompletion completion);
    static Bytes getEmvHashValuesWithCompletion(MPIResponseCompletion completion);
    static Bytes getNextTransactionSequenceCounterWithCompletion(MPIResponseCompletion completion);
    static Bytes startContactlessTransactionCompletion(const MPITLVObjectPtr& data,
                                                       MPIResponseCompletion completion);
    static Bytes startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(
        std::uint8_t type, unsigned long long amount, unsigned long currencyCode,
        MPIResponseCompletion completion);
    static Bytes getContactlessHashValuesWithCompletion(MPIResponseCompletion completion);
    static Bytes startTransactionCompletion(const MPITLVObjectPtr& data, MPIResponseCompletion completion);
    static Bytes startTransactionWithTypeAmountCurrencyCodeCompletion(std::uint8_t type,
                                                                      unsigned long long amount,
                                                                      unsigned long currencyCode,
                                                                      MPIResponseCompletion completion);
    static Bytes continueTransactionCompletion(const MPITLVObjectPtr& data, MPIResponseCompletion completion);
    static Bytes onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(
        unsigned long long amount, unsigned long currencyCode, const std::string& track2Data,
        const std::string& labelText, MPIOnlinePinCompletion completion);
    static Bytes p2peStatusWithCompletion(MPIP2PEStatusCompletion completion);
    static Bytes p2peInitialiseWithCompletion(MPISuccessCompletion completion);
    static Bytes p2peImportWithCompletion(MPISuccessCompletion completion);
    static Bytes p2peGetEncryptedDataWithCompletion(MPIResponseCompletion completion);
    static Bytes p2peVerifyMacCompletion(const MPITLVObjectPtr& data, MPIResponseCompletion completion);
    static Bytes p2peGetKsnForMacWithCompletion(MPIResponseCompletion completion);
    static Bytes p2peGetMacConfigurationFileCompletion(const MPITLVObjectPtr& data,
                                                       MPIResponseCompletion completion);

    // Delegate-style variants: the object becomes the manager's delegate. Their answer takes a slot of
    // its own and is dropped, so it cannot reach another command's completion.
    static Bytes resetDeviceType(DelegatePtr delegate, unsigned long type);
    static Bytes selectFileModeFileName(DelegatePtr delegate, std::uint8_t mode, const std::string& fileName);
    static Bytes readBinaryFileSizeOffsetSize(DelegatePtr delegate, std::int64_t fileSize,
                                              std::int64_t offset, std::int64_t size);
    static Bytes streamBinaryNeedMd5sumBinaryOffsetSizeTimeout(DelegatePtr delegate, bool needMd5sum,
                                                               const Bytes& binary, std::int64_t offset,
                                                               std::int64_t size, std::uint8_t timeout);
    static Bytes p2peStatus(DelegatePtr delegate);
    static Bytes p2peInitialise(DelegatePtr delegate);
    static Bytes p2peImport(DelegatePtr delegate);

    // Multi-step flows.
    // The file's bytes, or none when a step failed. An empty file is not read at all; a chunk that
    // brings no bytes before the end ends the download with none rather than asking again for ever.
    static void downloadBinaryWithfileNameCompletion(const std::string& fileName,
                                                     MPIDataCompletion completion);
    static void downloadSystemLogWithCompletion(MPIDataCompletion completion);
    static void uploadBinaryForNameCompletion(const Bytes& data, const std::string& fileName,
                                              MPIResponseCompletion completion);

    // For the completion kinds.
    static unsigned long codeOfResponse(const MPIResponseData& response);
};

}  // namespace draviton
