// Contactless tag services on the current protocol: NFC detection (optionally with VAS merchant
// configurations for wallet passes), data exchange with a detected tag (NDEF, MIFARE, DESFire) and the
// reader's detection, exchange and VAS reports. Readers with old firmware have no NFC function.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/commands/vas_merchant_config.h"
#include "kespa/controller/engine/emv_device3_device_status.h"
#include "kespa/controller/engine/emv_device3_keys.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// These names serve twice: each method hands its name to the admission check and, once the payload
// is built, the same name to sendCommandData. Both calls have to use the same constant, or the
// command sent would not be the one admitted.
constexpr const char* kNfcStart = "HostCmd_NFC_New_startNfcDetection_0x8260";
constexpr const char* kNfcExchange = "HostCmd_NFC_New_nfcDataExchange_0x8264";
constexpr const char* kNfcStop = "HostCmd_NFC_New_stopNfcDetection_0x8262";
constexpr const char* kNfcNotSupported = "Device not support this function";
// An array of 10 configurations passes and one of 11 is refused. The refusal text spells the
// number out, so the two have to change together.
constexpr std::size_t kNfcMaxMerchantConfigs = 10;
constexpr std::int64_t kNfcOperationModeAllVas = 3;
// Subtracted from the public mode to get its row in kNfcTerminalModeBytes: mode 259 gives row 2
// and so the byte 0x00. It is also the one terminal mode accepted with every operation mode.
constexpr std::int64_t kNfcTerminalModeFirst = 257;

// Global terminal modes 257 to 260 as the reader's DF8610 byte.
constexpr std::array<std::uint8_t, 4> kNfcTerminalModeBytes{0x02, 0x01, 0x00, 0x03};
// Reader codes to global values; codes 1 and 2 of detection, 5 and 6 of VAS, cross the public order.
constexpr std::array<std::int32_t, 7> kNfcDetectionResults{236, 238, 237, 239, 240, 241, 242};
// Indexed by the code in DF8619: 05 gives 269 and 06 gives 268. The table's size doubles as the
// range check, so a new code needs its entry at exactly that index.
constexpr std::array<std::int32_t, 7> kNfcVasResults{263, 264, 265, 266, 267, 269, 268};
// Has to equal the entry at index 3 of kNfcDetectionResults, because the duplicate check compares
// the mapped value and not the reader's code.
constexpr std::int32_t kNfcCardRemoved = 239;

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

// Gives the string form that appendTlv takes, where appendTlvBytes takes raw bytes. It serves the
// operation mode and the position numbers of the merchant configurations.
std::string nfcMinimalHex(std::int64_t value) {
    return CH3_UtilityController::sharedController().convertIntToHexString(static_cast<std::int32_t>(value));
}

// DF60 items of the time-outs present, in the order given.
void nfcAppendTimeouts(Bytes& out, const Value& input, std::initializer_list<const char*> keys) {
    // Both callers pass two key names for the one tag, so an input holding both gets two DF60
    // items, the specific time-out first and checkCardTimeout second. Absent keys add nothing.
    for (const char* key : keys)
        if (ch3_value::has(input, key))
            appendTlvBytes(out, "DF60", decimalAsHex(ch3_value::integer(input, key)));
}

// One E6 item per configuration; the message of the first that fails instead.
std::optional<std::string> nfcAppendMerchantConfigs(Bytes& out, const Value& configs) {
    if (!configs.is_array()) return std::string("Invalid vasMerchantConfigs");
    // The upper bound is the only limit on the count: an empty array passes, adds no E6 item and
    // still counts as success.
    if (configs.size() > kNfcMaxMerchantConfigs)
        return std::string("Invalid vasMerchantConfigs - Do not accept more than 10 vasMerchantConfig");
    // Items collect here and not in out, so a bad third entry leaves the caller's payload without
    // the first two.
    Bytes items;
    std::int64_t position = 0;
    for (const auto& entry : configs) {
        const auto config = VASMerchantConfig::fromValue(entry);
        if (!config) return std::string("Invalid VASMerchantConfig class");
        // Protocol mode 0 is the url mode and the only one that demands a url. In another mode an
        // empty url passes and is handed to DF8612 as it is.
        if (config->protocolMode == 0 && config->url.empty())
            return std::string("Invalid url - url length cannot empty for url mode");
        if (config->merchantID.empty()) return std::string("Invalid merchantID - merchantID cannot be empty");
        // The filter is optional: this check sees it in any case, but its DF8613 item is added
        // below only when there is text in it.
        if (!CH3_UtilityController::sharedController().isValidHexString(config->filter))
            return std::string("Invalid filter - Invalid hex string format");
        Bytes item;
        // The mode is reduced to two values: 0 stays 0x00 and any other number becomes 0x01.
        appendTlvBytes(item, "DF8620", {static_cast<std::uint8_t>(config->protocolMode == 0 ? 0x00 : 0x01)});
        // The characters themselves are the value, not hex text to convert: the ID "AB" goes out
        // as the bytes 41 42. The url below is handled the same way.
        appendTlvBytes(item, "DF8611", Bytes(config->merchantID.begin(), config->merchantID.end()));
        if (!config->filter.empty()) appendTlv(item, "DF8613", config->filter);
        appendTlvBytes(item, "DF8612", Bytes(config->url.begin(), config->url.end()));
        // The increment comes first, so the configurations are numbered from 1 in the order of the
        // input array.
        appendTlv(item, "DF861A", nfcMinimalHex(++position));
        appendTlvBytes(items, "E6", std::move(item));
    }
    // Reached only when every entry has passed, so the payload gets all the E6 items or none. The
    // empty optional returned next means success.
    out.insert(out.end(), items.begin(), items.end());
    return std::nullopt;
}

// The reader's error text of a detection or exchange answer; empty when it gave none.
std::string nfcErrorText(const Value& tlv) {
    // The decoded DF822D text comes first and DF827F replaces it when both tags are present, so
    // the order of the two tests sets which one wins.
    std::string text;
    if (ch3_value::has(tlv, "DF822D"))
        text = ch3_value::text(emv3_status::decodeErrorStatus_DF822DAdditionalInfoTagValue(
                                   ch3_value::text(tlv, "DF822D"), std::nullopt),
                               "errorMessage");
    if (ch3_value::has(tlv, "DF827F")) text = asText(ch3_value::text(tlv, "DF827F"));
    return text;
}

}  // namespace

// Checks run from the outside in: admission, protocol, operation mode, terminal mode, merchant
// configurations. Each failure returns before sendCommandData, and the payload is a local that is
// simply dropped, so a refused request sends nothing, however much of it was already built.
void EmvDevice3_MainController::startNfcDetection_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(kNfcStart, "startNfcDetection_Internal:", input))
        return;
    const std::int32_t core = getApiCoreFormat();
    if (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable, kNfcNotSupported);
        return;
    }
    // Covers a core format that is neither old nor current. No error is raised here, so the
    // admission taken at the top has to be given back explicitly, as no command will follow.
    if (core != EmvDevice3_ApiCoreFormat_EmvDevice) {
        releaseAdmission();
        return;
    }
    Bytes payload;
    nfcAppendTimeouts(payload, input, {"nfcCardDetectionTimeout", "checkCardTimeout"});
    // The operation mode is the one mandatory input; the time-outs, terminal mode and merchant
    // configurations are optional.
    if (!ch3_value::has(input, "nfcOperationMode")) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Missing nfcOperationMode");
        return;
    }
    const std::int64_t operationMode = ch3_value::integer(input, "nfcOperationMode");
    appendTlv(payload, "DF8361", nfcMinimalHex(operationMode));
    if (ch3_value::has(input, "vasTerminalMode")) {
        const std::int64_t mode = ch3_value::integer(input, "vasTerminalMode");
        const std::int64_t row = mode - kNfcTerminalModeFirst;
        // The row is signed so that a mode below 257 shows up as negative: 256 gives -1. Rows 0 to
        // 3 pass, and mode 261 gives row 4 and is refused. This has to come before the table
        // lookup.
        if (row < 0 || row >= static_cast<std::int64_t>(kNfcTerminalModeBytes.size())) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                             "Invalid vasTerminalMode");
            return;
        }
        // Modes 258 to 260 are accepted only with operation mode 3; with any other operation mode
        // the terminal mode must be 257 or left out.
        if (operationMode != kNfcOperationModeAllVas && mode != kNfcTerminalModeFirst) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid vasTerminalMode");
            return;
        }
        appendTlvBytes(payload, "DF8610", {kNfcTerminalModeBytes[static_cast<std::size_t>(row)]});
    }
    // The failure text from the helper goes to the app unchanged, which is why the helper returns
    // a message and not a flag.
    if (const Value* configs = ch3_value::find(input, "vasMerchantConfigs")) {
        if (const auto failure = nfcAppendMerchantConfigs(payload, *configs)) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, *failure);
            return;
        }
    }
    sendCommandData(kNfcStart, std::move(payload));
}

void EmvDevice3_MainController::nfcDataExchange_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(kNfcExchange, "nfcDataExchange_Internal:", input))
        return;
    const std::int32_t core = getApiCoreFormat();
    if (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable, kNfcNotSupported);
        return;
    }
    if (core != EmvDevice3_ApiCoreFormat_EmvDevice) {
        releaseAdmission();
        return;
    }
    // The test is on presence, not on value: readNdefRecord set to 0 together with writeNdefRecord
    // is refused too.
    if (ch3_value::has(input, "readNdefRecord") && ch3_value::has(input, "writeNdefRecord")) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "ErrorType_InvalidInput: Do not support read and write at the same time.");
        return;
    }
    Bytes payload;
    // The item goes out whenever the key is present: 1 is sent as 1 and any other number as 0.
    if (ch3_value::has(input, "readNdefRecord"))
        appendTlvBytes(payload, "DF8358",
                       {static_cast<std::uint8_t>(ch3_value::integer(input, "readNdefRecord") == 1 ? 1 : 0)});
    // The table's order decides the order in the payload, whatever the order of the input. Some
    // MIFARE and DESFire keys share a tag, such as the two command keys on DF8509, so the tag
    // alone does not tell which key was used.
    for (const auto& [key, tag] : kNfcExchangeTags) {
        if (!ch3_value::has(input, key)) continue;
        const std::string value = ch3_value::text(input, key);
        // Two digits make one byte, so a value of three digits is refused with its key named. The
        // first such value ends the method and the items already collected are not sent.
        if (value.size() % 2 != 0) {
            reportInputError(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                std::string("ErrorType_InvalidInput: Invalid hex string format of ") + key + ".");
            return;
        }
        appendTlv(payload, tag, value);
    }
    sendCommandData(kNfcExchange, std::move(payload));
}

void EmvDevice3_MainController::stopNfcDetection_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(kNfcStop, "stopNfcDetection_Internal:", input))
        return;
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
    // Set in the shared command record before the command goes out, so an acknowledgement that
    // comes back at once already finds the flag raised. It stays after the protocol checks, since
    // a stop that is never sent gets no acknowledgement.
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.isWaitingStopNfcDetectionAck = true; });
    sendCommandData(kNfcStop, std::move(payload));
}

// ---- Reader answers
// -----------------------------------------------------------------------------------------

void EmvDevice3_MainController::decodeNfcDetectCardResult(const Value& tlv) {
    // Builds the event from whichever tags the report carries; an absent tag leaves its key out of
    // the data instead of giving an empty value.
    Value data = Value::object();
    if (ch3_value::has(tlv, "DF8359")) data["ndefRecord"] = ch3_value::text(tlv, "DF8359");
    if (ch3_value::has(tlv, "DF8357")) data["nfcTagInfo"] = ch3_value::text(tlv, "DF8357");
    if (ch3_value::has(tlv, "DF821D")) data["nfcCardUID"] = ch3_value::text(tlv, "DF821D");
    EmvDevice3_EventDict dict;
    // Stays empty when the report has no DF835A. The event is then still raised, with its data but
    // without EnumValue1.
    std::optional<std::int32_t> result;
    if (ch3_value::has(tlv, "DF835A")) {
        const std::string code = ch3_value::text(tlv, "DF835A");
        const std::uint8_t value = CH3_UtilityController::sharedController().hexStringToUnsignedChar(code);
        // The table has seven entries, so 06 is the last code accepted. For 07 and above the app
        // gets an UnknownStatus error in place of the detection event, and the data gathered so
        // far is dropped.
        if (value >= kNfcDetectionResults.size()) {
            raiseLater(&EmvDevice3_MainController::PS_onError,
                       eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1,
                                   EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
                                  {emv3_key::kEmvDevice3_Wrapper_StringData1,
                                   emv3_status::getErrorMessage_UnknownStatusTagValue("DF835A", code)}}));
            return;
        }
        result = kNfcDetectionResults[value];
        dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = *result;
    }
    if (const std::string error = nfcErrorText(tlv); !error.empty()) data["errorMessage"] = error;
    // A reader repeats its card-removed report; the app hears of the removal once.
    if (decodingRepeatedPayload_.load() && result == kNfcCardRemoved) {
        printDebugMessage("Received duplicated NFC CardRemoved command");
        return;
    }
    dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(data);
    raiseLater(&EmvDevice3_MainController::PS_onReturnNfcDetectCardResult, std::move(dict));
}

// Ties reader answers to their handlers and operation names to the methods that run them. The
// lambdas keep a pointer to this controller, so the registrations must not be used after it is
// gone.
void EmvDevice3_MainController::registerNfcSections() {
    // For acknowledgements whose content is not needed: the section is known to the decoder, but
    // no event is raised from it.
    const auto nothing = [](const Value&, EmvDevice3_EventDict&) {};
    registerDecoderSection("DeviceAck_NFC_New_startNfcDetection_0x0261", nothing);
    // The decoder frame itself ends the stop handshake.
    registerDecoderSection("DeviceAck_NFC_New_stopNfcDetection_0x0263", nothing);
    registerDecoderSection(
        "DeviceCmd_NFC_New_nfcDetectCardResult_0x0266",
        [this](const Value& tlv, EmvDevice3_EventDict&) { decodeNfcDetectCardResult(tlv); });
    registerDecoderSection(
        "DeviceResult_NFC_New_nfcDataExchange_0x0265", [this](const Value& tlv, EmvDevice3_EventDict&) {
            // Success needs DE to be present and to read exactly 00; an answer without DE counts
            // as a failure.
            const bool success = ch3_value::has(tlv, "DE") && ch3_value::text(tlv, "DE") == "00";
            Value data = Value::object();
            if (success) {
                if (ch3_value::has(tlv, "DF8359")) data["ndefRecord"] = ch3_value::text(tlv, "DF8359");
            } else {
                // The key is set on every failure, even when the reader gave no text and the
                // message is empty. The detection report differs: it leaves the key out in that
                // case.
                data["errorMessage"] = nfcErrorText(tlv);
            }
            raiseLater(&EmvDevice3_MainController::PS_onReturnNfcDataExchangeResult,
                       eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, success},
                                  {emv3_key::kEmvDevice3_Wrapper_DictData, std::move(data)}}));
        });
    registerDecoderSection("DeviceCmd_NFC_onReturnVASResult_0x0128", [this](const Value& tlv,
                                                                            EmvDevice3_EventDict&) {
        Value data = Value::object();
        if (ch3_value::has(tlv, "9F27")) data["vasData"] = ch3_value::text(tlv, "9F27");
        if (ch3_value::has(tlv, "9F2A")) data["mobileToken"] = ch3_value::text(tlv, "9F2A");
        if (ch3_value::has(tlv, "DF8611")) data["merchantID"] = asText(ch3_value::text(tlv, "DF8611"));
        // Shared by the two refusals below. Each returns right after it, so one report leads
        // either to an error or to a VAS result, never to both.
        const auto error = [this](std::int32_t type, std::string message) {
            raiseLater(&EmvDevice3_MainController::PS_onError,
                       eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, type},
                                  {emv3_key::kEmvDevice3_Wrapper_StringData1, std::move(message)}}));
        };
        // Without a status the report is refused as a whole, even if vasData or mobileToken was
        // already picked up above.
        if (!ch3_value::has(tlv, "DF8619")) {
            error(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                  emv3_status::getErrorMessage_MissingMandatoryTag("DF8619"));
            return;
        }
        const std::string code = ch3_value::text(tlv, "DF8619");
        const std::uint8_t value = CH3_UtilityController::sharedController().hexStringToUnsignedChar(code);
        if (value >= kNfcVasResults.size()) {
            error(EmvDevice3_GlobalEnum_ErrorType_UnknownStatus,
                  emv3_status::getErrorMessage_UnknownStatusTagValue("DF8619", code));
            return;
        }
        raiseLater(&EmvDevice3_MainController::PS_onReturnVASResult,
                   eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, kNfcVasResults[value]},
                              {emv3_key::kEmvDevice3_Wrapper_DictData, std::move(data)}}));
    });

    // The operation names are the same strings, colon included, that the methods pass to their
    // admission check. Renaming one means changing it in both places.
    registerReplayableOperation("startNfcDetection_Internal:",
                                [this](const Value& in) { startNfcDetection_Internal(in); });
    registerReplayableOperation("nfcDataExchange_Internal:",
                                [this](const Value& in) { nfcDataExchange_Internal(in); });
    registerReplayableOperation("stopNfcDetection_Internal:",
                                [this](const Value& in) { stopNfcDetection_Internal(in); });
}

}  // namespace draviton
