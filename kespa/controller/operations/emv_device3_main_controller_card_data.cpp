// Reading a card, or the cardholder, outside a payment: the card's EMV data or only its number, the
// balance of a stored-value application, its transaction and load logs, and a phone number typed on
// the keypad. What the reader returns is handed up as its hex text, unparsed; a card number read here
// never reaches a log.

#include <string>
#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/commands/emv_device3_card_service_rules.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kCardDataFirmwareRefusal =
    "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable: Firmware do not support this function.";

}  // namespace

// ---- Card data
// ---------------------------------------------------------------------------------------------

void EmvDevice3_MainController::getEmvCardData(const Value& input) {
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber, false);
    getEmvCardData_Internal(input);
}

void EmvDevice3_MainController::getEmvCardNumber(const Value& input) {
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber, true);
    getEmvCardData_Internal(input);
}

void EmvDevice3_MainController::getEmvCardData_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::getEmvCardData_Internal, input)) return;
    switch (getApiCoreFormat()) {
        case EmvDevice3_ApiCoreFormat_EmvDevice:
            sendCardReadingCommand(emv3_row::HostCmd_GetEmvCardData_0x822E, input, false);
            return;
        case EmvDevice3_ApiCoreFormat_OroSwipe0: {
            releaseAdmission();
            const bool numberOnly = ch3_value::flag(
                record_->outCmdDictionary(), emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber);
            if (auto legacy = oroSwipe()) {
                if (numberOnly)
                    legacy->getEmvCardNumber();
                else
                    legacy->getEmvCardData();
            }
            return;
        }
        case EmvDevice3_ApiCoreFormat_OroPad0:
            releaseAdmission();
            if (auto legacy = oroPad()) legacy->getEmvCardData();
            return;
        default:
            releaseAdmission();
    }
}

// ---- Balance and logs ----------------------------------------------------------------------------------

void EmvDevice3_MainController::getEmvCardBalance_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::getEmvCardBalance_Internal, input)) return;
    sendCardReadingCommandOrRefuse(emv3_row::HostCmd_GetEmvCardBalance_0x8274, input);
}

void EmvDevice3_MainController::getEmvTransactionLog_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::getEmvTransactionLog_Internal, input)) return;
    sendCardReadingCommandOrRefuse(emv3_row::HostCmd_GetEmvTransactionLog_0x8278, input);
}

void EmvDevice3_MainController::getEmvLoadLog_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::getEmvLoadLog_Internal, input)) return;
    sendCardReadingCommandOrRefuse(emv3_row::HostCmd_GetEmvLoadLog_0x827C, input);
}

void EmvDevice3_MainController::sendCardReadingCommandOrRefuse(const EmvDevice3_CommandRow& command,
                                                               const Value& input) {
    switch (getApiCoreFormat()) {
        case EmvDevice3_ApiCoreFormat_EmvDevice:
            sendCardReadingCommand(command, input, true);
            return;
        case EmvDevice3_ApiCoreFormat_OroSwipe0:
        case EmvDevice3_ApiCoreFormat_OroPad0:
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable, kCardDataFirmwareRefusal);
            return;
        default:
            releaseAdmission();
    }
}

void EmvDevice3_MainController::sendCardReadingCommand(const EmvDevice3_CommandRow& command,
                                                       const Value& input, bool withApplicationTimeout) {
    Bytes payload;
    if (ch3_value::has(input, "autoSelectApplication"))
        appendTlvBytes(payload, getTagIdByTagName("autoSelectApplication"),
                       {static_cast<std::uint8_t>(ch3_value::flag(input, "autoSelectApplication") ? 1 : 0)});
    if (ch3_value::has(input, "checkCardTimeout"))
        appendTlvBytes(payload, getTagIdByTagName("checkCardTimeout"),
                       decimalAsHex(ch3_value::integer(input, "checkCardTimeout")));
    if (withApplicationTimeout && ch3_value::has(input, "selectApplicationTimeout"))
        appendTlvBytes(payload, getTagIdByTagName("selectApplicationTimeout"),
                       decimalAsHex(ch3_value::integer(input, "selectApplicationTimeout")));
    // A log starts from no records; one array serves both logs.
    if (command.name == emv3_row::HostCmd_GetEmvTransactionLog_0x8278.name ||
        command.name == emv3_row::HostCmd_GetEmvLoadLog_0x827C.name)
        record_->with([](auto& f) { f.emvTransactionLogResultArray = Value::array(); });
    sendCommandData(command, std::move(payload));
}

// ---- Phone number ----------------------------------------------------------------------------------------

void EmvDevice3_MainController::startGetPhoneNumber() {
    run(EmvDevice3_Op::startGetPhoneNumber, Value::object());
}

void EmvDevice3_MainController::cancelGetPhoneNumber() {
    run(EmvDevice3_Op::cancelGetPhoneNumber, Value::object());
}

// ---- Reader answers ------------------------------------------------------------------------------------

}  // namespace draviton
