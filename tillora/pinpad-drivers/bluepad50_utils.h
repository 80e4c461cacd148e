#pragma once

// Stateless helpers of the pad driver: the frame CRC and check, device errors and process updates,
// the device information text, file versions and lists, and display-text fitting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/services/location_manager.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_tag_values.h"

namespace vendamo {

class AuthResponse;
class CurrencyImpl;
class PinPadPrompts;
class TilloraPropertiesImpl;
class TransactionDetails;
struct TransactionCheckList;

// Keys of the device information dictionary.
inline constexpr const char* TLRBluepad50GetInfoFirmWare = "c1";
inline constexpr const char* TLRBluepad50GetInfoPaymentApp = "c2";
inline constexpr const char* TLRBluepad50GetInfoTerminalConfig = "c3";
inline constexpr const char* TLRBluepad50GetInfoApplicationConfig = "c4";
inline constexpr const char* TLRBluepad50GetInfoCAPKConfig = "c5";
inline constexpr const char* TLRBluepad50GetInfoTagListConfig = "c6";
inline constexpr const char* TLRBluepad50GetInfoPromptsConfig = "c7";
inline constexpr const char* TLRBluepad50GetInfoTerminalName = "c8";
inline constexpr const char* TLRBluepad50GetInfoTerminalSerialNumber = "c9";
inline constexpr const char* TLRBluepad50GetInfoBatteryCapacity = "ca";
inline constexpr const char* TLRBluepad50GetInfoKEKKCV = "cb";
inline constexpr const char* TLRBluepad50GetInfoLanguageCode = "cc";
inline constexpr const char* TLRBluepad50GetInfoCPUSerialNumber = "cd";
inline constexpr const char* TLRBluepad50GetInfoDeviceEnvironment = "ce";
inline constexpr const char* TLRBluepad50GetInfoLogo = "cf";
inline constexpr const char* TLRBluepad50GetInfoContactlessSupport = "d2";
inline constexpr const char* TLRBluepad50GetInfoContactlesConfig = "d3";

inline constexpr const char* TLRBluepad50Log = "Bluepad50PinPad: %@";
inline constexpr const char* TLRBluepad50Error = "Blupad50Pinpad Error: %@ (%lld)";
inline constexpr const char* TLRBluepad50EMVError = "Bluepad50 EMV Error; %@ (%lld)";

class Bluepad50Utils {
  public:
    // ---- Frame ----
    // CRC-16/XMODEM of the bytes, 0 to 0xFFFF.
    static int getMessageCRCFromBytesLength(const std::uint8_t* bytes, std::size_t length);
    static int getMessageCRCFromData(vplatform::ByteView data) {
        return getMessageCRCFromBytesLength(data.data(), data.size());
    }
    // Length of the complete, valid frame at the head of the bytes, or -1.
    static int checkMessageAndGetLength(vplatform::ByteView bytes);

    // ---- Device errors and process updates ----
    // Library error code of a device error byte; logs the device's text.
    static std::uint16_t getResponseError(std::uint8_t errorByte);
    // The text the table gives the byte, with the log format it is written with.
    static std::string_view responseErrorText(std::uint8_t errorByte);
    // Process-update code of the first "c8" byte, or 0; nothing read from an empty value.
    static int getProcessUpdate(vplatform::ByteView c8);

    // ---- Device information ----
    static std::string convertGetInformationToString(const Bluepad50TagValues& information);
    // Every byte in decimal, joined by ".".
    static std::string getFileVersion(vplatform::ByteView data);
    // The hex text read as an unsigned 32-bit number, in decimal; nothing for a text that is not hex
    // or is wider than 32 bits.
    static std::optional<std::string> hexStringToIntString(std::string_view hex);
    static bool contactlessEnabled(const Bluepad50TagValues& information);
    static std::string convertBytesToString(vplatform::ByteView bytes);
    static std::string convertDataToString(vplatform::ByteView data) { return convertBytesToString(data); }
    // Tag text -> the value's bytes (hex text) as text; a value that is not hex gives an empty text.
    static std::map<std::string, std::string> convertValuesToStrings(
        const std::vector<std::shared_ptr<CEXIccTag>>& tags);
    static std::string convertDictionaryToString(const Bluepad50TagValues& values);
    // Hook for frame logging: frames carry card data, so nothing is written.
    static void logMessageDataFromPINpad(vplatform::ByteView, bool) {}

    // ---- Files ----
    // First byte of the hex after the comma of "c3,e1"; 0 without a comma or hex.
    static int templateForFileIdentifier(std::string_view fileName);
    // identifier -> version, from file name -> version.
    static std::map<std::string, std::string> getIdentifierVersionMap(
        const std::map<std::string, std::string>& fileVersions);
    // identifier -> file name.
    static std::map<std::string, std::string> getIdentifierFilenameMap(const std::vector<std::string>& names);
    // Names whose stored version differs from the one the pad reports. An identifier the pad does not
    // report counts as different: its file is not known to be there.
    static std::vector<std::string> getFilesToUpdateIdentifierVersionMapIdentifierFilenameMap(
        const Bluepad50TagValues& information, const std::map<std::string, std::string>& identifierVersions,
        const std::map<std::string, std::string>& identifierNames);

    // ---- Display ----
    static std::vector<std::string> centreAlignDisplayText(std::string_view text);
    // The card-entry prompt key, or nothing when no card entry is enabled at all.
    static std::optional<std::string> startTransactionPromptKey(bool contactless, bool emvEnabled,
                                                                bool magstripeEnabled, bool tryAgain);
    static std::optional<Bluepad50Command> getDisplayTextForStartTransaction(bool contactless,
                                                                             bool emvEnabled,
                                                                             bool magstripeEnabled,
                                                                             const PinPadPrompts& prompts,
                                                                             bool tryAgain);
    // The final prompt key; amount placeholders are the caller's (see the command builder below).
    static std::string completeTransactionPromptKey(bool approved, bool cardInserted, bool partiallyApproved,
                                                    bool hasOfflineSpending);
    // approvedAmountText is the currency symbol and major amount of a partial approval.
    static Bluepad50Command getDisplayTextCommandForCompleteTransaction(
        bool approved, bool cardInserted, const PinPadPrompts& prompts, bool partiallyApproved,
        std::string_view approvedAmountText, std::optional<std::string_view> offlineSpending);

    // The final prompt from the gateway's answer: a partial approval (online result 3) shows the
    // currency's symbol and the approved amount in major units.
    static Bluepad50Command
    getDisplayTextCommandForCompleteTransactionCardInsertedPromptsAuthResponseOfflineSpending(
        bool approved, bool cardInserted, const PinPadPrompts& prompts, const AuthResponse* authResponse,
        std::optional<std::string_view> offlineSpending, const CurrencyImpl* currency);

    // ---- Transaction record (see Bluepad50TransactionRecord) ----
    // Builds the record; with saveToDatabase keeps it as the last completed transaction.
    static std::shared_ptr<TransactionDetails>
    createAndSaveTransactionDetailsAmountGratuityCurrencyDateLocationTransactionResultTransactionStateTransactionTypeSignatureVerifideEmvCompatablePropertiesIccTagsMaskedPanMaskedTrack2SaveToDatabaseContactlessOnDeviceCVMTransactionChecklist(
        std::shared_ptr<const AuthResponse> authResponse, std::string amount, std::int64_t gratuity,
        std::shared_ptr<CurrencyImpl> currency, std::chrono::system_clock::time_point date,
        std::optional<vplatform::location::Location> location, std::int32_t transactionResult,
        std::int32_t transactionState, std::int32_t transactionType, bool signatureVerifide,
        bool emvCompatable, TilloraPropertiesImpl& properties,
        std::vector<std::shared_ptr<CEXIccTag>> iccTags, OptionalText maskedPan,
        const OptionalText& maskedTrack2, bool saveToDatabase, bool contactless, bool onDeviceCVM,
        const TransactionCheckList& transactionChecklist);
    static OptionalText getAuthCode(const AuthResponse* response);
    static OptionalText getVureDuduReference(const AuthResponse* response);
    static OptionalText getIssueNumber(const AuthResponse* response);
    static OptionalText getCardSchemeCode(const AuthResponse* response);
    static OptionalText getPartialApprovalAmount(const AuthResponse* response);
};

}  // namespace vendamo
