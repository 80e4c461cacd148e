// Contactless tag services on the current protocol: NFC detection (optionally with VAS merchant
// configurations for wallet passes), data exchange with a detected tag (NDEF, MIFARE, DESFire) and the
// reader's detection, exchange and VAS reports. Readers with old firmware have no NFC function.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/commands/vas_merchant_config.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kNfcNotSupported = "Device not support this function";
constexpr std::size_t kNfcMaxMerchantConfigs = 10;
constexpr std::int64_t kNfcOperationModeAllVas = 3;
constexpr std::int64_t kNfcTerminalModeFirst = 257;

// Global terminal modes 257 to 260 as the reader's DF8610 byte.
constexpr std::array<std::uint8_t, 4> kNfcTerminalModeBytes{0x02, 0x01, 0x00, 0x03};

// The exchange keys and their tags, in the order their items are sent.
constexpr std::array<std::pair<const char*, const char*>, 13> kNfcExchangeTags{{
    {"writeNdefRecord", "DF8359"},
    {"mifareCardKey", "DF8500"},
    {"mifareCardBlockNumber", "DF8501"},
    {"mifareCardKeyNumber", "DF8502"},
    {"mifareDesFireCardAID", "DF8503"},
    {"mifareDesFireCardFID", "DF8504"},
    {"mifareDesFireCardFileOffset", "DF8505"},
    {"mifareCardDataLength", "DF8506"},
    {"mifareDesFireCardDataLength", "DF8506"},
    {"mifareCardCommand", "DF8509"},
    {"mifareDesFireCardCommand", "DF8509"},
    {"mifareCardCommandData", "DF850A"},
    {"mifareDesFireCardCommandData", "DF850A"},
}};

std::string nfcMinimalHex(std::int64_t value) {
    return CH3_UtilityController::sharedController().convertIntToHexString(static_cast<std::int32_t>(value));
}

// DF60 items of the time-outs present, in the order given.
void nfcAppendTimeouts(Bytes& out, const Value& input, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (ch3_value::has(input, key))
            appendTlvBytes(out, "DF60", decimalAsHex(ch3_value::integer(input, key)));
}

// One E6 item per configuration; the message of the first that fails instead.
std::optional<std::string> nfcAppendMerchantConfigs(Bytes& out, const Value& configs) {
    if (!configs.is_array()) return std::string("Invalid vasMerchantConfigs");
    if (configs.size() > kNfcMaxMerchantConfigs)
        return std::string("Invalid vasMerchantConfigs - Do not accept more than 10 vasMerchantConfig");
    Bytes items;
    std::int64_t position = 0;
    for (const auto& entry : configs) {
        const auto config = VASMerchantConfig::fromValue(entry);
        if (!config) return std::string("Invalid VASMerchantConfig class");
        if (config->protocolMode == 0 && config->url.empty())
            return std::string("Invalid url - url length cannot empty for url mode");
        if (config->merchantID.empty()) return std::string("Invalid merchantID - merchantID cannot be empty");
        if (!CH3_UtilityController::sharedController().isValidHexString(config->filter))
            return std::string("Invalid filter - Invalid hex string format");
        Bytes item;
        appendTlvBytes(item, "DF8620", {static_cast<std::uint8_t>(config->protocolMode == 0 ? 0x00 : 0x01)});
        appendTlvBytes(item, "DF8611", Bytes(config->merchantID.begin(), config->merchantID.end()));
        if (!config->filter.empty()) appendTlv(item, "DF8613", config->filter);
        appendTlvBytes(item, "DF8612", Bytes(config->url.begin(), config->url.end()));
        appendTlv(item, "DF861A", nfcMinimalHex(++position));
        appendTlvBytes(items, "E6", std::move(item));
    }
    out.insert(out.end(), items.begin(), items.end());
    return std::nullopt;
}

}  // namespace

void EmvDevice3_MainController::startNfcDetection_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::startNfcDetection_Internal, input)) return;
    const std::int32_t core = getApiCoreFormat();
    if (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable, kNfcNotSupported);
        return;
    }
    if (core != EmvDevice3_ApiCoreFormat_EmvDevice) {
        releaseAdmission();
        return;
    }
    Bytes payload;
    nfcAppendTimeouts(payload, input, {"nfcCardDetectionTimeout", "checkCardTimeout"});
    if (!ch3_value::has(input, "nfcOperationMode")) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Missing nfcOperationMode");
        return;
    }
    const std::int64_t operationMode = ch3_value::integer(input, "nfcOperationMode");
    appendTlv(payload, "DF8361", nfcMinimalHex(operationMode));
    if (ch3_value::has(input, "vasTerminalMode")) {
        const std::int64_t mode = ch3_value::integer(input, "vasTerminalMode");
        const std::int64_t row = mode - kNfcTerminalModeFirst;
        if (row < 0 || row >= static_cast<std::int64_t>(kNfcTerminalModeBytes.size())) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                             "Invalid vasTerminalMode");
            return;
        }
        if (operationMode != kNfcOperationModeAllVas && mode != kNfcTerminalModeFirst) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid vasTerminalMode");
            return;
        }
        appendTlvBytes(payload, "DF8610", {kNfcTerminalModeBytes[static_cast<std::size_t>(row)]});
    }
    if (const Value* configs = ch3_value::find(input, "vasMerchantConfigs")) {
        if (const auto failure = nfcAppendMerchantConfigs(payload, *configs)) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, *failure);
            return;
        }
    }
    sendCommandData(emv3_row::HostCmd_NFC_New_startNfcDetection_0x8260, std::move(payload));
}

void EmvDevice3_MainController::nfcDataExchange_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::nfcDataExchange_Internal, input)) return;
    const std::int32_t core = getApiCoreFormat();
    if (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable, kNfcNotSupported);
        return;
    }
    if (core != EmvDevice3_ApiCoreFormat_EmvDevice) {
        releaseAdmission();
        return;
    }
    if (ch3_value::has(input, "readNdefRecord") && ch3_value::has(input, "writeNdefRecord")) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "ErrorType_InvalidInput: Do not support read and write at the same time.");
        return;
    }
    Bytes payload;
    if (ch3_value::has(input, "readNdefRecord"))
        appendTlvBytes(payload, "DF8358",
                       {static_cast<std::uint8_t>(ch3_value::integer(input, "readNdefRecord") == 1 ? 1 : 0)});
    for (const auto& [key, tag] : kNfcExchangeTags) {
        if (!ch3_value::has(input, key)) continue;
        const std::string value = ch3_value::text(input, key);
        if (value.size() % 2 != 0) {
            reportInputError(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                std::string("ErrorType_InvalidInput: Invalid hex string format of ") + key + ".");
            return;
        }
        appendTlv(payload, tag, value);
    }
    sendCommandData(emv3_row::HostCmd_NFC_New_nfcDataExchange_0x8264, std::move(payload));
}

void EmvDevice3_MainController::stopNfcDetection_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::stopNfcDetection_Internal, input)) return;
    const std::int32_t core = getApiCoreFormat();
    if (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable, kNfcNotSupported);
        return;
    }
    if (core != EmvDevice3_ApiCoreFormat_EmvDevice) {
        releaseAdmission();
        return;
    }
    Bytes payload;
    nfcAppendTimeouts(payload, input, {"nfcCardRemovalTimeout", "checkCardTimeout"});
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.isWaitingStopNfcDetectionAck = true; });
    sendCommandData(emv3_row::HostCmd_NFC_New_stopNfcDetection_0x8262, std::move(payload));
}

}  // namespace draviton
