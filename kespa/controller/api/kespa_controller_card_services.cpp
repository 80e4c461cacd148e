// The chip-card and contactless operations of KespaController: ICC power, APDU exchange (plain,
// padded, Tarmu), NFC detection, tag data exchange and VAS. APDUs and TLV texts appear in the debug
// log by their length only: they may carry card data.

#include <string>

#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/commands/vas_merchant_config.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {
namespace {

using vplatform::Value;

// Written to the EnumValue1 slot of an APDU record: 5 goes with an explicit length in IntValue1, 6
// goes out with no length.
constexpr std::int64_t kCardServicesModeWithLength = 5;
constexpr std::int64_t kCardServicesModePkcs7 = 6;
// Public vasTerminalMode values run from 0 to 3 and become 257 to 260, so these two constants are
// the upper limit and the offset of that shift.
constexpr std::int64_t kCardServicesLastTerminalMode = 3;
constexpr std::int64_t kCardServicesGlobalTerminalMode = 257;  // public 0

// Stands in for the text itself in a log line; an empty text reads "<0 chars>".
std::string cardServicesLength(std::string_view text) {
    return "<" + std::to_string(text.size()) + " chars>";
}

// The APDU record the controller reads.
Value cardServicesApduRecord(const std::string& apdu, std::optional<std::int64_t> length) {
    // The record names its operation because it goes through genericEmvDeviceFunction. The one
    // built in sendApdu(const Value&) has no function name and goes straight to the controller's
    // sendApdu.
    Value record{{emv3_key::kEmvDevice3_Wrapper_FunctionName, "sendApdu"},
                 {emv3_key::kEmvDevice3_Wrapper_StringData1, apdu},
                 {emv3_key::kEmvDevice3_Wrapper_EnumValue1,
                  length ? kCardServicesModeWithLength : kCardServicesModePkcs7}};
    // The test is for a present length and not for its number, so a length of 0 is still written
    // and still selects mode 5.
    if (length) record[emv3_key::kEmvDevice3_Wrapper_IntValue1] = *length;
    return record;
}

// The merchant configurations of a start-detection input, one block per configuration.
std::string cardServicesMerchantDescription(const Value& input) {
    // Stays empty when the list is absent or not an array, and startNfcDetection then adds nothing
    // to its log line.
    std::string description;
    const Value* configs = ch3_value::find(input, "vasMerchantConfigs");
    if (!configs || !configs->is_array()) return description;
    std::size_t index = 0;
    for (const auto& entry : *configs) {
        const auto config = VASMerchantConfig::fromValue(entry);
        if (config) {
            description += "\nVASMerchantConfig: " + std::to_string(index) +
                           " {\n    protocolMode: " + std::to_string(config->protocolMode) +
                           "\n    merchantID: " + config->merchantID + "\n    filter: " + config->filter +
                           "\n    url: " + config->url + "\n};";
        }
        // Counts entries that could not be read as well, so the number in the text is the position
        // in the input array: with entry 1 unreadable, blocks 0 and 2 appear.
        ++index;
    }
    return description;
}

}  // namespace

// ---- ICC and APDU
// -------------------------------------------------------------------------------------------

void KespaController::powerOnIcc() {
    debugLine("powerOnIcc");
    controller_->powerOnIcc();
}

void KespaController::powerOnIcc(const Value& input) {
    debugLine("powerOnIcc:", "data: " + forDebugLine(input));
    controller_->powerOnIcc(input);
}

void KespaController::powerOffIcc() {
    debugLine("powerOffIcc");
    controller_->powerOffIcc();
}

void KespaController::sendApdu(const Value& input) {
    debugLine("sendApdu:", "data: " + forDebugLine(input));
    // Without an APDU there is nothing to send and nothing to report.
    const Value* apdu = ch3_value::find(input, "apdu");
    if (!apdu) return;
    // Mode 6 is the starting choice and is replaced below when the caller gives a length.
    Value record{{emv3_key::kEmvDevice3_Wrapper_StringData1, *apdu},
                 {emv3_key::kEmvDevice3_Wrapper_EnumValue1, kCardServicesModePkcs7}};
    // An input with apdu "00A40400" and apduLength 4 gives StringData1 "00A40400", IntValue1 4 and
    // mode 5. Without apduLength the record has no IntValue1 and keeps mode 6.
    if (ch3_value::has(input, "apduLength")) {
        record[emv3_key::kEmvDevice3_Wrapper_IntValue1] = ch3_value::integer(input, "apduLength");
        record[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = kCardServicesModeWithLength;
    }
    controller_->sendApdu(record);
}

void KespaController::sendApduApduLength(const std::string& apdu, std::int32_t apduLength) {
    debugLine("sendApdu:apduLength:",
              "apdu: " + cardServicesLength(apdu) + ", apduLength: " + std::to_string(apduLength));
    // The plain integer converts to a filled optional, so each call takes the mode with a length,
    // even for 0.
    controller_->genericEmvDeviceFunction(cardServicesApduRecord(apdu, apduLength));
}

void KespaController::sendApduWithPkcs7Padding(const std::string& apdu) {
    debugLine("sendApduWithPkcs7Padding:", "apdu: " + cardServicesLength(apdu));
    controller_->genericEmvDeviceFunction(cardServicesApduRecord(apdu, std::nullopt));
}

std::string KespaController::tarmuGetIccData(const std::string& tlv) {
    debugLine("tarmuGetIccData:", "tlv: " + cardServicesLength(tlv));
    // The answer is the return value here, while the two exchange calls below return nothing and
    // their results reach the delegate later as events.
    return controller_->tarmuGetIccData(tlv);
}

void KespaController::tarmuExchangeApdu(const std::string& apdu) {
    debugLine("tarmuExchangeApdu:", "apdu: " + cardServicesLength(apdu));
    controller_->tarmuExchangeApdu(apdu);
}

void KespaController::tarmuBatchExchangeApdu(const Value& apduCommands) {
    // The count reads 0 for anything but an object, yet the value is handed on as it came.
    debugLine(
        "tarmuBatchExchangeApdu:",
        "apduCommands: <" + std::to_string(apduCommands.is_object() ? apduCommands.size() : 0) + " items>");
    controller_->tarmuBatchExchangeApdu(apduCommands);
}

// ---- NFC and value-added services
// -----------------------------------------------------------------------------

void KespaController::startNfcDetection(const Value& input) {
    const std::string description = cardServicesMerchantDescription(input);
    // Logged before the range check and from the untouched input, so a refused call is logged too
    // and the line shows the public mode, not the shifted one.
    debugLine("startNfcDetection:",
              "data: " + forDebugLine(input) + (description.empty() ? "" : "\n" + description));
    Value copy = input;
    // An input without a mode goes through unchanged; no default is filled in.
    if (copy.is_object() && ch3_value::has(copy, "vasTerminalMode")) {
        const Value& mode = copy["vasTerminalMode"];
        const std::int64_t value = ch3_value::integer(copy, "vasTerminalMode");
        // A public value is unsigned: a negative number reads as a huge one.
        if ((mode.is_number() && !mode.is_number_unsigned() && value < 0) ||
            value > kCardServicesLastTerminalMode) {
            // A refused mode is reported through the error callback, and the return keeps the
            // detection from starting. Both 4 and -1 end here.
            TriggerCallback_onErrorErrorMessage(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange, "Invalid vasTerminalMode");
            return;
        }
        // Moves the public value into the controller's range, in the copy only: 0 becomes 257 and
        // 2 becomes 259.
        copy["vasTerminalMode"] = kCardServicesGlobalTerminalMode + value;
    }
    controller_->startNfcDetection(copy);
}

void KespaController::stopNfcDetection(const Value& input) {
    debugLine("stopNfcDetection:", "data: " + forDebugLine(input));
    controller_->stopNfcDetection(input);
}

void KespaController::nfcDataExchange(const Value& input) {
    debugLine("nfcDataExchange:", "data: " + forDebugLine(input));
    controller_->nfcDataExchange(input);
}

// Part of the interface without an effect on these readers.
void KespaController::powerOnNfc(const Value& input) {
    debugLine("powerOnNfc:", "data: " + forDebugLine(input));
}
void KespaController::powerOffNfc() { debugLine("powerOffNfc"); }
void KespaController::nfcDataExchangeDataLength(const std::string& data, std::int32_t dataLength) {
    debugLine("nfcDataExchange:dataLength:",
              "data: " + cardServicesLength(data) + ", dataLength: " + std::to_string(dataLength));
}
void KespaController::readFelicaCardData(const Value& input) {
    debugLine("readFelicaCardData:", "data: " + forDebugLine(input));
}

}  // namespace draviton
