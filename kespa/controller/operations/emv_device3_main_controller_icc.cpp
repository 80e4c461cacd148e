// Chip card services on the current protocol: power on and off, command APDUs (plain with their
// length, or padded by the reader), and the Tarmu exchange, in which the reader wraps the app's APDUs
// under a key index and a date-time field, one at a time or as a batch of one command per item.
// Readers with old firmware get the legacy controllers' calls; the Tarmu exchange has none on OroPad.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/commands/emv_device3_icc_answers.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kIccEmptyData = "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Data cannot be empty.";

// The tags a Tarmu host takes from the card's EMV data.
const std::vector<std::string>& kIccTarmuTags = *new std::vector<std::string>{
    "9F26", "9F27", "9F10", "9F37", "9F36", "95",   "9A",   "9C", "9F02", "5F2A", "82",   "9F1A", "9F03",
    "9F33", "9F34", "9F35", "9F1E", "84",   "9F09", "9F41", "91", "71",   "72",   "DF31", "9F74", "9F63"};

std::string iccItemText(const Value& item, std::size_t index) {
    return item.is_array() && index < item.size() && item[index].is_string() ? item[index].get<std::string>()
                                                                             : std::string();
}

// The first failure of a batch, checked item by item in the dictionary's own order.
std::optional<std::string> iccBatchFailure(const Value& batch) {
    for (const auto& item : batch) {
        if (!item.is_array() || item.size() != 3)
            return std::string("ERROR_INVALID_INPUT_DATA: Array of dataDict count is not 3.");
        if (iccItemText(item, 0).size() > 2)
            return std::string("ERROR_INVALID_INPUT_DATA: Length of encryptKeyIdex is larger than 2.");
        if (iccItemText(item, 1).size() > 14)
            return std::string("ERROR_INVALID_INPUT_DATA: Length of dateTimeField is invalid.");
    }
    return std::nullopt;
}

std::string iccApdu(const Value& input) {
    return ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
}

bool iccPadded(const Value& input) {
    return ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_EnumValue1, emv3_icc::kModeWithLength) ==
           emv3_icc::kModePkcs7;
}

}  // namespace

// ---- Power --------------------------------------------------------------------------------------------

emv3_steps::Refusal emv3_steps::powerOnIcc_Internal::check(Host&, const Value& input) {
    const Value* slot = ch3_value::find(input, "samCardSlotNumber");
    if (!slot || slot->is_number() || slot->is_boolean()) return std::nullopt;
    return EmvDevice3_InputError{
        EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
        "ErrorType_InvalidInput_InvalidDataFormat: samCardSlotNumber should be NSNumber."};
}

emv3_steps::Payload emv3_steps::powerOnIcc_Internal::encode(Host&, const Value& input) {
    Bytes payload;
    if (ch3_value::find(input, "samCardSlotNumber")) {
        const auto number = static_cast<std::int32_t>(ch3_value::integer(input, "samCardSlotNumber"));
        appendTlv(payload, "DF8354", CH3_UtilityController::sharedController().convertIntToHexString(number));
    }
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::powerOnIcc(const Value& input) {
    powerOnIcc_Internal(input.is_object() ? input : Value::object());
}

void EmvDevice3_MainController::powerOnIcc_Internal(const Value& input) {
    run(EmvDevice3_Op::powerOnIcc_Internal, input);
}

void EmvDevice3_MainController::powerOffIcc() { run(EmvDevice3_Op::powerOffIcc, Value()); }

// ---- APDU exchange ----------------------------------------------------------------------------------------

// The legacy controllers check the APDU themselves.
void emv3_steps::sendApdu::toLegacy(Legacy& l, Host&, const Value& input) {
    if (iccPadded(input)) {
        l.sendApduWithPkcs7Padding(iccApdu(input));
    } else {
        l.sendApduApduLength(iccApdu(input), static_cast<std::int32_t>(ch3_value::integer(
                                                 input, emv3_key::kEmvDevice3_Wrapper_IntValue1)));
    }
}

emv3_steps::Payload emv3_steps::sendApdu::encode(Host&, const Value& input) {
    const std::string apdu = iccApdu(input);
    if (apdu.size() % 2 != 0)
        return {{},
                EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                      "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."}};
    Bytes payload;
    if (iccPadded(input)) {
        appendTlvBytes(payload, "DF44", {0x01});
    } else {
        // The length goes as given: the reader, not the host, holds it against the APDU.
        const auto length =
            static_cast<std::int32_t>(ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue1));
        appendTlvBytes(payload, "DF44", {0x00});
        appendTlvBytes(payload, "DF43",
                       CH3_UtilityController::sharedController().convertIntTo2ByteData(length));
    }
    appendTlv(payload, "DF14", apdu);
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::sendApdu(const Value& input) { run(EmvDevice3_Op::sendApdu, input); }

vplatform::Value EmvDevice3_MainController::genericEmvDeviceFunction(const Value& input) {
    if (ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_FunctionName) == "sendApdu") sendApdu(input);
    return Value();
}

// ---- Tarmu exchange
// ----------------------------------------------------------------------------------------

std::string EmvDevice3_MainController::tarmuGetIccData(std::string_view tlv) const {
    return CH3_GenericChannelController::filterTlvIncludeTags(tlv, kIccTarmuTags);
}

// No item key in flight marks a single exchange: its answer is reported on its own.
emv3_steps::Refusal emv3_steps::tarmuExchangeApdu_Internal::check(Host& h, const Value& input) {
    if (iccApdu(input).empty())
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput, kIccEmptyData};
    h.cmdTempData()->with([](EmvDevice3_CmdTempData::Fields& f) { f.currKeyOfSentBatch = nullptr; });
    return std::nullopt;
}

emv3_steps::Payload emv3_steps::tarmuExchangeApdu_Internal::encode(Host&, const Value& input) {
    Bytes payload;
    appendTlv(payload, "DF2B", iccApdu(input));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::tarmuExchangeApdu(const std::string& apdu) {
    tarmuExchangeApdu_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, apdu}});
}

void EmvDevice3_MainController::tarmuExchangeApdu_Internal(const Value& input) {
    run(EmvDevice3_Op::tarmuExchangeApdu_Internal, input);
}

namespace emv3_steps::tarmuBatchExchangeApdu {

Refusal check(Host&, const Value& batch) {
    if (!batch.is_object() || batch.empty())
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput, kIccEmptyData};
    if (const auto failure = iccBatchFailure(batch))
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput, *failure};
    return std::nullopt;
}

// The batch becomes the pending items; its first goes out now, each next one after the answer before.
Payload encode(Host& h, const Value& batch) {
    EmvDevice3_CmdTempData& record = *h.cmdTempData();
    record.clearTarmuBatchExApduTempData();
    record.with([&batch](EmvDevice3_CmdTempData::Fields& f) {
        f.totalNumberOfBatch = static_cast<std::int32_t>(batch.size());
        f.batchDataDict = batch;
    });
    return {nextItem(h).value_or(Bytes()), std::nullopt};
}

// The first pending item in the dictionary's own order becomes the item in flight.
std::optional<Bytes> nextItem(Host& h) {
    const auto item = h.cmdTempData()->with([](EmvDevice3_CmdTempData::Fields& f) -> std::optional<Value> {
        if (!f.batchDataDict.is_object() || f.batchDataDict.empty()) return std::nullopt;
        const auto first = f.batchDataDict.begin();
        f.currKeyOfSentBatch = first.key();
        Value taken = std::move(first.value());
        f.batchDataDict.erase(first);
        ++f.currNumOfSentBatch;
        return taken;
    });
    if (!item) return std::nullopt;
    std::string keyIndex = iccItemText(*item, 0);
    if (keyIndex.size() == 1) keyIndex.insert(0, "0");
    Bytes payload;
    appendTlv(payload, "DF2E", keyIndex);
    appendTlv(payload, "DF4F", iccItemText(*item, 1));
    appendTlv(payload, "DF2B", iccItemText(*item, 2));
    return payload;
}

}  // namespace emv3_steps::tarmuBatchExchangeApdu

void EmvDevice3_MainController::tarmuBatchExchangeApdu(const Value& batch) {
    run(EmvDevice3_Op::tarmuBatchExchangeApdu, batch);
}

void EmvDevice3_MainController::sendOneTarmuBatchApduCommand(const EmvDevice3_CommandRow& command) {
    if (auto item = emv3_steps::tarmuBatchExchangeApdu::nextItem(*this))
        sendCommandData(command, std::move(*item));
}

}  // namespace draviton
