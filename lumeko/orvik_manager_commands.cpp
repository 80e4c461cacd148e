/*
 * Hands each device command to the matching static function of MPICommandExecutor, so the
 * manager's callers need not know the executor. Arguments pass through unchanged, apart from the
 * fixed card flags of one method, and completions are taken by value and moved on, which spares a
 * second copy of what they captured. Nothing here reads or changes a field of the manager.
 * Printing a picture is the exception to the one-line pattern: it chains four executor commands,
 * starting each from the completion of the one before, so their order on the device is fixed.
 */
#include "lumeko/mpi_command_executor.h"
#include "lumeko/orvik_manager.h"

namespace draviton {

using Exec = MPICommandExecutor;

// The answer comes through the completion, not a return value. Text too long for one frame is
// reported as false before this call returns, so the completion may run while the caller is still
// inside it.
void OrvikManager::displayTextCompletion(const std::string& text, MPISuccessCompletion completion) {
    Exec::displayTextCompletion(text, std::move(completion));
}
void OrvikManager::displayImageNamedCompletion(const std::string& name, MPISuccessCompletion completion) {
    Exec::displayImageNamedCompletion(name, std::move(completion));
}
void OrvikManager::keyboardStatusBacklightSettingCompletion(unsigned long status, unsigned long backlight,
                                                            MPIResponseCompletion completion) {
    Exec::keyboardStatusBacklightSettingCompletion(status, backlight, std::move(completion));
}
// Fixes the reader flags to ATR off, tracks 1 and 2 on and track 3 off. The track flags stay true
// even when enable is false. With enable true the flag byte is 0D, which is 1 + 4 + 8.
void OrvikManager::magAndChipCardStatusEnableCompletion(bool enable, MPISuccessCompletion completion) {
    Exec::cardStatusEnableAtrEnableTrack1EnableTrack2EnableTrack3Completion(enable, false, true, true, false,
                                                                            std::move(completion));
}
void OrvikManager::cardStatusEnableAtrEnableTrack1EnableTrack2EnableTrack3Completion(
    bool enable, bool atr, bool track1, bool track2, bool track3, MPISuccessCompletion completion) {
    Exec::cardStatusEnableAtrEnableTrack1EnableTrack2EnableTrack3Completion(enable, atr, track1, track2,
                                                                            track3, std::move(completion));
}
void OrvikManager::batteryStatusCompletion(bool enable, MPIBatteryCompletion completion) {
    Exec::batteryStatusCompletion(enable, std::move(completion));
}
void OrvikManager::barcodeScanStatusCompletion(bool enable, MPISuccessCompletion completion) {
    Exec::barcodeScannerStatusCompletion(enable, std::move(completion));
}
void OrvikManager::queryCashDrawCompletion(bool open, MPISuccessCompletion completion) {
    Exec::queryCashDrawerCompletion(open, std::move(completion));
}
// The code is 0 on success. A failure gives the device's own non-zero code, or
// kMPICodeFailedWithoutCode when the answer has none or the text does not fit one frame.
void OrvikManager::spoolTextWithStringCompletion(const std::string& text, MPICodeCompletion completion) {
    Exec::spoolTextWithStringCompletion(text, std::move(completion));
}
void OrvikManager::spoolImageWithFileNameCompletion(const std::string& name, MPICodeCompletion completion) {
    Exec::spoolImageWithFileNameCompletion(name, std::move(completion));
}
void OrvikManager::spoolPrintWithCompletion(MPICodeCompletion completion) {
    Exec::spoolPrintWithCompletion(std::move(completion));
}
void OrvikManager::printESCPOSWithStringCompletion(const std::string& text, MPICodeCompletion completion) {
    Exec::printESCPOSWithStringCompletion(text, std::move(completion));
}
void OrvikManager::printerSledStatusEnableCompletion(bool enable, MPIStatusCompletion completion) {
    Exec::printerSledStatusEnableCompletion(enable, std::move(completion));
}
void OrvikManager::getConfigurationWithCompletion(MPIDictionaryCompletion completion) {
    Exec::getConfigurationWithCompletion(std::move(completion));
}
void OrvikManager::getDeviceCapabilitiesWithCompletion(MPIDictionaryCompletion completion) {
    Exec::getDeviceCapabilitiesWithCompletion(std::move(completion));
}
// The amount must fit 12 decimal digits and the currency code 4, since they are packed as digits:
// 1234 becomes 000000001234 and 826 becomes 0826. Larger values are answered at once with status
// 6700 and nothing is sent.
void OrvikManager::startTransactionWithTypeAmountCurrencyCodeCompletion(std::uint8_t type,
                                                                        unsigned long long amount,
                                                                        unsigned long currencyCode,
                                                                        MPIResponseCompletion completion) {
    Exec::startTransactionWithTypeAmountCurrencyCodeCompletion(type, amount, currencyCode,
                                                               std::move(completion));
}
void OrvikManager::continueTransactionCompletion(const MPITLVObjectPtr& data,
                                                 MPIResponseCompletion completion) {
    Exec::continueTransactionCompletion(data, std::move(completion));
}
void OrvikManager::startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(
    std::uint8_t type, unsigned long long amount, unsigned long currencyCode,
    MPIResponseCompletion completion) {
    Exec::startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(type, amount, currencyCode,
                                                                          std::move(completion));
}
void OrvikManager::abortTransactionWithCompletion(MPISuccessCompletion completion) {
    Exec::abortWithCompletion(std::move(completion));
}
// The completion gets no value when the PIN is not obtained, and also when the amount, currency
// code or label cannot be sent.
void OrvikManager::onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(
    unsigned long long amount, unsigned long currencyCode, const std::string& track2Data,
    const std::string& labelText, MPIOnlinePinCompletion completion) {
    Exec::onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(amount, currencyCode, track2Data,
                                                                       labelText, std::move(completion));
}
void OrvikManager::deleteLogWithCompletion(MPISuccessCompletion completion) {
    Exec::deleteLog(std::move(completion));
}
void OrvikManager::resetDeviceWithResetTypeCompletion(unsigned long type, MPIResponseCompletion completion) {
    Exec::resetDeviceWithResetTypeCompletion(type, std::move(completion));
}
void OrvikManager::getSystemClockWithCompletion(MPIDateCompletion completion) {
    Exec::getSystemClockWithCompletion(std::move(completion));
}
void OrvikManager::setSystemClockCompletion(std::chrono::system_clock::time_point date,
                                            MPISuccessCompletion completion) {
    Exec::setSystemClockCompletion(date, std::move(completion));
}
void OrvikManager::p2peStatusWithCompletion(MPIP2PEStatusCompletion completion) {
    Exec::p2peStatusWithCompletion(std::move(completion));
}
void OrvikManager::p2peInitialiseWithCompletion(MPISuccessCompletion completion) {
    Exec::p2peInitialiseWithCompletion(std::move(completion));
}
void OrvikManager::p2peImportWithCompletion(MPISuccessCompletion completion) {
    Exec::p2peImportWithCompletion(std::move(completion));
}
void OrvikManager::getSoftwareInfoWithCompletion(MPISoftwareInfoCompletion completion) {
    Exec::getSoftwareInfoWithCompletion(std::move(completion));
}
void OrvikManager::applyUpdateWithCompletion(MPISuccessCompletion completion) {
    Exec::applyUpdateWithCompletion(std::move(completion));
}
void OrvikManager::peripheralStatusCommand(MPINamesCompletion completion) {
    Exec::peripheralStatusCommand(std::move(completion));
}
void OrvikManager::getBluetoothInfo(MPIDictionaryCompletion completion) {
    Exec::getBluetoothInfo(std::move(completion));
}
// Fetching the log also clears it on the device, so the completion must keep the bytes it needs.
// Which log file is read depends on the target device set on the manager.
void OrvikManager::downloadSystemLogWithCompletion(MPIDataCompletion completion) {
    Exec::downloadSystemLogWithCompletion(std::move(completion));
}
// An empty file arrives as empty data, while a missing file or a broken read arrives as no value,
// so callers must tell the two apart.
void OrvikManager::downloadBinaryWithFileNameCompletion(const std::string& name,
                                                        MPIDataCompletion completion) {
    Exec::downloadBinaryWithfileNameCompletion(name, std::move(completion));
}
void OrvikManager::uploadBinaryForNameCompletion(const Bytes& data, const std::string& name,
                                                 MPIResponseCompletion completion) {
    Exec::uploadBinaryForNameCompletion(data, name, std::move(completion));
}

// Uploads the picture as PNG, applies it, spools it and prints the spool. The first step that
// fails ends the chain and gives the one code the completion receives.
void OrvikManager::printUIImageCompletion(const std::optional<OrvikImage>& image,
                                          MPICodeCompletion completion) {
    // With no image the completion is not called at all, so a caller must not wait for it.
    if (!image) return;
    // Holds its own copy of the completion, because the steps below run after this method has
    // returned. The test for an empty function matters, as calling an empty std::function throws.
    auto report = [completion](unsigned long code) {
        if (completion) completion(code);
    };
    // Pixels that do not match the image size are turned away before anything is sent.
    if (!image->isValid()) return report(kMPICodeFailedWithoutCode);
    Exec::uploadBinaryForNameCompletion(
        image->pngRepresentation(), "image.png", [report](OrvikManager&, const MPIResponsePtr& uploaded) {
            // The upload answers with status words rather than a print code, so any failure here
            // becomes kMPICodeFailedWithoutCode.
            if (!uploaded->isSuccess()) return report(kMPICodeFailedWithoutCode);
            // The uploaded file is applied before it is spooled. This step yields a bool, so its
            // failure has no code of its own either.
            Exec::applyUpdateWithCompletion([report](bool applied) {
                if (!applied) return report(kMPICodeFailedWithoutCode);
                // The name must be the one used for the upload above, or the spool would refer to
                // another file.
                Exec::spoolImageWithFileNameCompletion("image.png", [report](unsigned long code) {
                    // A non-zero spool code is passed on as it is, and printing is not started.
                    if (code != 0) return report(code);
                    // The print code is the final result, so report serves directly as the last
                    // completion.
                    Exec::spoolPrintWithCompletion(report);
                });
            });
        });
}

}  // namespace draviton
