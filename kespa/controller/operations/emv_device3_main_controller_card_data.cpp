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
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// A card-reading command's payload from the input; the balance and the logs also take the wait for the
// application choice.
emv3_steps::Payload cardReadingPayload(EmvDevice3_OperationHost& h, const Value& input,
                                       bool withApplicationTimeout) {
    Bytes payload;
    if (ch3_value::has(input, "autoSelectApplication"))
        appendTlvBytes(payload, h.getTagIdByTagName("autoSelectApplication"),
                       {static_cast<std::uint8_t>(ch3_value::flag(input, "autoSelectApplication") ? 1 : 0)});
    if (ch3_value::has(input, "checkCardTimeout"))
        appendTlvBytes(payload, h.getTagIdByTagName("checkCardTimeout"),
                       decimalAsHex(ch3_value::integer(input, "checkCardTimeout")));
    if (withApplicationTimeout && ch3_value::has(input, "selectApplicationTimeout"))
        appendTlvBytes(payload, h.getTagIdByTagName("selectApplicationTimeout"),
                       decimalAsHex(ch3_value::integer(input, "selectApplicationTimeout")));
    return {std::move(payload), std::nullopt};
}

// A log starts from no records; one array serves both logs.
emv3_steps::Payload logPayload(EmvDevice3_OperationHost& h, const Value& input) {
    emv3_steps::Payload payload = cardReadingPayload(h, input, true);
    h.cmdTempData()->with([](auto& f) { f.emvTransactionLogResultArray = Value::array(); });
    return payload;
}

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

// The OroSwipe controller reads the number alone when the app asked for no more.
void emv3_steps::getEmvCardData_Internal::toOroSwipe(Swipe& l, Host& h, const Value&) {
    if (ch3_value::flag(h.cmdTempData()->outCmdDictionary(),
                        emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber))
        l.getEmvCardNumber();
    else
        l.getEmvCardData();
}

emv3_steps::Payload emv3_steps::getEmvCardData_Internal::encode(Host& h, const Value& input) {
    return cardReadingPayload(h, input, false);
}

void EmvDevice3_MainController::getEmvCardData_Internal(const Value& input) {
    run(EmvDevice3_Op::getEmvCardData_Internal, input);
}

// ---- Balance and logs: old firmware refuses them (their routing rows) ------------------------------------

emv3_steps::Payload emv3_steps::getEmvCardBalance_Internal::encode(Host& h, const Value& input) {
    return cardReadingPayload(h, input, true);
}

emv3_steps::Payload emv3_steps::getEmvTransactionLog_Internal::encode(Host& h, const Value& input) {
    return logPayload(h, input);
}

emv3_steps::Payload emv3_steps::getEmvLoadLog_Internal::encode(Host& h, const Value& input) {
    return logPayload(h, input);
}

void EmvDevice3_MainController::getEmvCardBalance_Internal(const Value& input) {
    run(EmvDevice3_Op::getEmvCardBalance_Internal, input);
}

void EmvDevice3_MainController::getEmvTransactionLog_Internal(const Value& input) {
    run(EmvDevice3_Op::getEmvTransactionLog_Internal, input);
}

void EmvDevice3_MainController::getEmvLoadLog_Internal(const Value& input) {
    run(EmvDevice3_Op::getEmvLoadLog_Internal, input);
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
