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

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kIccEmptyData = "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Data cannot be empty.";

// The tags a Tarmu host takes from the card's EMV data.
const std::vector<std::string> kIccTarmuTags{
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

// The key of a batch item as the result dictionary keeps it.
}  // namespace

// ---- Power --------------------------------------------------------------------------------------------

void EmvDevice3_MainController::powerOnIcc(const Value& input) {
    powerOnIcc_Internal(input.is_object() ? input : Value::object());
}

void EmvDevice3_MainController::powerOnIcc_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::powerOnIcc_Internal, input)) return;
    const Value* slot = ch3_value::find(input, "samCardSlotNumber");
    if (slot && !slot->is_number() && !slot->is_boolean()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                         "ErrorType_InvalidInput_InvalidDataFormat: samCardSlotNumber should be NSNumber.");
        return;
    }
    switch (getApiCoreFormat()) {
        case EmvDevice3_ApiCoreFormat_EmvDevice: {
            Bytes payload;
            if (slot) {
                const auto number = static_cast<std::int32_t>(ch3_value::integer(input, "samCardSlotNumber"));
                appendTlv(payload, "DF8354",
                          CH3_UtilityController::sharedController().convertIntToHexString(number));
            }
            sendCommandData(emv3_row::HostCmd_APDU_PowerOnIcc_0x8250, std::move(payload));
            return;
        }
        case EmvDevice3_ApiCoreFormat_OroSwipe0:
            releaseAdmission();
            if (auto legacy = oroSwipe()) legacy->powerOnIcc();
            return;
        case EmvDevice3_ApiCoreFormat_OroPad0:
            releaseAdmission();
            if (auto legacy = oroPad()) legacy->powerOnIcc();
            return;
        default:
            releaseAdmission();
    }
}

void EmvDevice3_MainController::powerOffIcc() { run(EmvDevice3_Op::powerOffIcc, Value()); }

// ---- APDU exchange ----------------------------------------------------------------------------------------

void EmvDevice3_MainController::sendApdu(const Value& input) {
    if (!admit(EmvDevice3_Op::sendApdu, input)) return;
    const bool padded = ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_EnumValue1,
                                           emv3_icc::kModeWithLength) == emv3_icc::kModePkcs7;
    const std::string apdu = ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    const auto length =
        static_cast<std::int32_t>(ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue1));
    const std::int32_t core = getApiCoreFormat();
    if (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0) {
        // The legacy controllers check the APDU themselves.
        releaseAdmission();
        const auto call = [&](auto&& legacy) {
            if (!legacy) return;
            if (padded) {
                legacy->sendApduWithPkcs7Padding(apdu);
            } else {
                legacy->sendApduApduLength(apdu, length);
            }
        };
        if (core == EmvDevice3_ApiCoreFormat_OroSwipe0) {
            call(oroSwipe());
        } else {
            call(oroPad());
        }
        return;
    }
    if (core != EmvDevice3_ApiCoreFormat_EmvDevice) {
        releaseAdmission();
        return;
    }
    if (apdu.size() % 2 != 0) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                         "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format.");
        return;
    }
    Bytes payload;
    if (padded) {
        appendTlvBytes(payload, "DF44", {0x01});
    } else {
        // The length goes as given: the reader, not the host, holds it against the APDU.
        appendTlvBytes(payload, "DF44", {0x00});
        appendTlvBytes(payload, "DF43",
                       CH3_UtilityController::sharedController().convertIntTo2ByteData(length));
    }
    appendTlv(payload, "DF14", apdu);
    sendCommandData(emv3_row::HostCmd_APDU_ExchangeCommand_0x8254, std::move(payload));
}

vplatform::Value EmvDevice3_MainController::genericEmvDeviceFunction(const Value& input) {
    if (ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_FunctionName) == "sendApdu") sendApdu(input);
    return Value();
}

// ---- Tarmu exchange
// ----------------------------------------------------------------------------------------

std::string EmvDevice3_MainController::tarmuGetIccData(std::string_view tlv) const {
    return CH3_GenericChannelController::filterTlvIncludeTags(tlv, kIccTarmuTags);
}

void EmvDevice3_MainController::tarmuExchangeApdu(const std::string& apdu) {
    tarmuExchangeApdu_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, apdu}});
}

void EmvDevice3_MainController::tarmuExchangeApdu_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::tarmuExchangeApdu_Internal, input)) return;
    const std::string apdu = ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    if (apdu.empty()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, kIccEmptyData);
        return;
    }
    // No item key in flight marks a single exchange: its answer is reported on its own.
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.currKeyOfSentBatch = nullptr; });
    switch (getApiCoreFormat()) {
        case EmvDevice3_ApiCoreFormat_EmvDevice: {
            Bytes payload;
            appendTlv(payload, "DF2B", apdu);
            sendCommandData(emv3_row::HostCmd_tarmuExchangeApdu_0x8234, std::move(payload));
            return;
        }
        case EmvDevice3_ApiCoreFormat_OroSwipe0:
            releaseAdmission();
            if (auto legacy = oroSwipe()) legacy->tarmuExchangeApdu(apdu);
            return;
        default:
            releaseAdmission();
    }
}

void EmvDevice3_MainController::tarmuBatchExchangeApdu(const Value& batch) {
    if (!admit(EmvDevice3_Op::tarmuBatchExchangeApdu, batch)) return;
    if (!batch.is_object() || batch.empty()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, kIccEmptyData);
        return;
    }
    if (const auto failure = iccBatchFailure(batch)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, *failure);
        return;
    }
    switch (getApiCoreFormat()) {
        case EmvDevice3_ApiCoreFormat_EmvDevice:
            record_->clearTarmuBatchExApduTempData();
            record_->with([&batch](EmvDevice3_CmdTempData::Fields& f) {
                f.totalNumberOfBatch = static_cast<std::int32_t>(batch.size());
                f.batchDataDict = batch;
            });
            sendOneTarmuBatchApduCommand(emv3_row::HostCmd_tarmuExchangeApdu_0x8234);
            return;
        case EmvDevice3_ApiCoreFormat_OroSwipe0:
            releaseAdmission();
            if (auto legacy = oroSwipe()) legacy->tarmuBatchExchangeApdu(batch);
            return;
        default:
            releaseAdmission();
    }
}

void EmvDevice3_MainController::sendOneTarmuBatchApduCommand(const EmvDevice3_CommandRow& command) {
    // The first pending item in the dictionary's own order becomes the item in flight.
    const auto item = record_->with([](EmvDevice3_CmdTempData::Fields& f) -> std::optional<Value> {
        if (!f.batchDataDict.is_object() || f.batchDataDict.empty()) return std::nullopt;
        const auto first = f.batchDataDict.begin();
        f.currKeyOfSentBatch = first.key();
        Value taken = std::move(first.value());
        f.batchDataDict.erase(first);
        ++f.currNumOfSentBatch;
        return taken;
    });
    if (!item) return;
    std::string keyIndex = iccItemText(*item, 0);
    if (keyIndex.size() == 1) keyIndex.insert(0, "0");
    Bytes payload;
    appendTlv(payload, "DF2E", keyIndex);
    appendTlv(payload, "DF4F", iccItemText(*item, 1));
    appendTlv(payload, "DF2B", iccItemText(*item, 2));
    sendCommandData(command, std::move(payload));
}

// ---- Reader answers
// -----------------------------------------------------------------------------------------

}  // namespace draviton
