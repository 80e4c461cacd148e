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
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Builds the tag-length-value payloads that start NFC detection, exchange data with a detected tag
// and stop detection. The three controller methods at the end hand their input to run under their
// own operation code, and the encode step of the same name turns that input into a payload or a
// refusal. A refusal leaves no partial payload behind, so bytes appended before a bad value is
// found are dropped. The start and exchange steps touch no shared state, while the stop step also
// raises a flag in the command record.
constexpr std::size_t kNfcMaxMerchantConfigs = 10;
// With this operation mode any terminal mode from 257 to 260 is accepted; with another operation
// mode the sole terminal mode accepted is 257.
constexpr std::int64_t kNfcOperationModeAllVas = 3;
// Subtracting this from a terminal mode gives its row in kNfcTerminalModeBytes, so the table must
// stay in mode order without gaps.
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

// The value is narrowed to 32 bits before the conversion, so callers must pass numbers that fit.
std::string nfcMinimalHex(std::int64_t value) {
    return CH3_UtilityController::sharedController().convertIntToHexString(static_cast<std::int32_t>(value));
}

// DF60 items of the time-outs present, in the order given.
void nfcAppendTimeouts(Bytes& out, const Value& input, std::initializer_list<const char*> keys) {
    // Absent keys are skipped. When two keys are present, two DF60 items go out and their order
    // alone tells them apart, so the callers' key order is part of the format.
    for (const char* key : keys)
        if (ch3_value::has(input, key))
            appendTlvBytes(out, "DF60", decimalAsHex(ch3_value::integer(input, key)));
}

// One E6 item per configuration; the message of the first that fails instead.
std::optional<std::string> nfcAppendMerchantConfigs(Bytes& out, const Value& configs) {
    if (!configs.is_array()) return std::string("Invalid vasMerchantConfigs");
    // Exactly 10 configurations pass and 11 are refused. An empty array passes too and adds no E6
    // item.
    if (configs.size() > kNfcMaxMerchantConfigs)
        return std::string("Invalid vasMerchantConfigs - Do not accept more than 10 vasMerchantConfig");
    // Items are gathered apart from out, so a bad third configuration does not leave the first two
    // in the caller's payload.
    Bytes items;
    std::int64_t position = 0;
    for (const auto& entry : configs) {
        const auto config = VASMerchantConfig::fromValue(entry);
        if (!config) return std::string("Invalid VASMerchantConfig class");
        // Protocol mode 0 is the URL mode and needs a url. Other modes may leave it empty, and
        // their DF8612 item then goes out with no content.
        if (config->protocolMode == 0 && config->url.empty())
            return std::string("Invalid url - url length cannot empty for url mode");
        if (config->merchantID.empty()) return std::string("Invalid merchantID - merchantID cannot be empty");
        if (!CH3_UtilityController::sharedController().isValidHexString(config->filter))
            return std::string("Invalid filter - Invalid hex string format");
        Bytes item;
        // Protocol mode 0 is sent as 0x00 and every other value as 0x01.
        appendTlvBytes(item, "DF8620", {static_cast<std::uint8_t>(config->protocolMode == 0 ? 0x00 : 0x01)});
        appendTlvBytes(item, "DF8611", Bytes(config->merchantID.begin(), config->merchantID.end()));
        // The filter is hex text, unlike the merchant ID and url, which are sent as their
        // characters' bytes. An empty filter leaves DF8613 out altogether.
        if (!config->filter.empty()) appendTlv(item, "DF8613", config->filter);
        appendTlvBytes(item, "DF8612", Bytes(config->url.begin(), config->url.end()));
        // The position is raised before use, so numbering starts at 1: the first configuration
        // carries 1 and the tenth carries 10.
        appendTlv(item, "DF861A", nfcMinimalHex(++position));
        appendTlvBytes(items, "E6", std::move(item));
    }
    out.insert(out.end(), items.begin(), items.end());
    return std::nullopt;
}

// The data half stays empty, so a caller that returns this drops whatever it had already encoded.
emv3_steps::Payload nfcRefusal(std::int32_t type, std::string message) {
    return {{}, EmvDevice3_InputError{type, std::move(message)}};
}

}  // namespace

emv3_steps::Payload emv3_steps::startNfcDetection_Internal::encode(Host&, const Value& input) {
    Bytes payload;
    nfcAppendTimeouts(payload, input, {"nfcCardDetectionTimeout", "checkCardTimeout"});
    // The operation mode is the one required input; the time-outs, terminal mode and merchant
    // configurations may be absent.
    if (!ch3_value::has(input, "nfcOperationMode"))
        return nfcRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Missing nfcOperationMode");
    const std::int64_t operationMode = ch3_value::integer(input, "nfcOperationMode");
    appendTlv(payload, "DF8361", nfcMinimalHex(operationMode));
    if (ch3_value::has(input, "vasTerminalMode")) {
        const std::int64_t mode = ch3_value::integer(input, "vasTerminalMode");
        // Mode 257 gives row 0 and byte 0x02, and mode 260 gives row 3 and byte 0x03. Mode 256
        // gives -1 and mode 261 gives 4, and both are refused before the table is read.
        const std::int64_t row = mode - kNfcTerminalModeFirst;
        if (row < 0 || row >= static_cast<std::int64_t>(kNfcTerminalModeBytes.size()))
            return nfcRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                              "Invalid vasTerminalMode");
        // The range is checked first, so an unknown mode is reported as out of range, while a
        // known mode that does not suit the operation mode is reported as invalid input. For
        // example, 258 passes with operation mode 3 and is refused with operation mode 1.
        if (operationMode != kNfcOperationModeAllVas && mode != kNfcTerminalModeFirst)
            return nfcRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid vasTerminalMode");
        appendTlvBytes(payload, "DF8610", {kNfcTerminalModeBytes[static_cast<std::size_t>(row)]});
    }
    if (const Value* configs = ch3_value::find(input, "vasMerchantConfigs")) {
        if (const auto failure = nfcAppendMerchantConfigs(payload, *configs))
            return nfcRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, *failure);
    }
    return {std::move(payload), std::nullopt};
}

emv3_steps::Payload emv3_steps::nfcDataExchange_Internal::encode(Host&, const Value& input) {
    // The presence of both keys is enough to refuse, even when readNdefRecord is 0.
    if (ch3_value::has(input, "readNdefRecord") && ch3_value::has(input, "writeNdefRecord"))
        return nfcRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                          "ErrorType_InvalidInput: Do not support read and write at the same time.");
    Bytes payload;
    // A value of 1 sends 0x01; any other number sends 0x00 and does not leave the item out.
    if (ch3_value::has(input, "readNdefRecord"))
        appendTlvBytes(payload, "DF8358",
                       {static_cast<std::uint8_t>(ch3_value::integer(input, "readNdefRecord") == 1 ? 1 : 0)});
    for (const auto& [key, tag] : kNfcExchangeTags) {
        if (!ch3_value::has(input, key)) continue;
        const std::string value = ch3_value::text(input, key);
        // Two hex digits make one byte, so a value such as 0A1, with three characters, is refused
        // under its own key name.
        if (value.size() % 2 != 0)
            return nfcRefusal(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                std::string("ErrorType_InvalidInput: Invalid hex string format of ") + key + ".");
        appendTlv(payload, tag, value);
    }
    return {std::move(payload), std::nullopt};
}

emv3_steps::Payload emv3_steps::stopNfcDetection_Internal::encode(Host& h, const Value& input) {
    Bytes payload;
    nfcAppendTimeouts(payload, input, {"nfcCardRemovalTimeout", "checkCardTimeout"});
    // The flag goes up while the payload is still being built, before the command can be sent, so
    // a quick acknowledgement finds it already set.
    h.cmdTempData()->with([](EmvDevice3_CmdTempData::Fields& f) { f.isWaitingStopNfcDetectionAck = true; });
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::startNfcDetection_Internal(const Value& input) {
    run(EmvDevice3_Op::startNfcDetection_Internal, input);
}

void EmvDevice3_MainController::nfcDataExchange_Internal(const Value& input) {
    run(EmvDevice3_Op::nfcDataExchange_Internal, input);
}

void EmvDevice3_MainController::stopNfcDetection_Internal(const Value& input) {
    run(EmvDevice3_Op::stopNfcDetection_Internal, input);
}

}  // namespace draviton
