// Card detection on the current protocol: the check-card command, its cancels, and the reader's card
// request, acknowledgement, check-card result (with the card data of its track packet) and
// generic-cancel result.

#include <array>
#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/commands/emv_device3_card_answers.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_main_controller_constants.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// An odd-length key text: the message naming it, else nothing.
std::optional<std::string> oddKey(const Value& input) {
    // Two hex digits make one byte, so "A1B" (3 characters) is refused and "A1B2" passes. The keys
    // are tried in this order and the first odd one is named, even when a later one is odd as
    // well. Length is the one thing tested here; an empty text has length 0 and passes.
    for (const char* key : {"encPinKey", "encDataKey", "encMacKey"}) {
        if (ch3_value::has(input, key) && ch3_value::text(input, key).size() % 2 != 0)
            return std::string("Invalid hex string format of ") + key;
    }
    return std::nullopt;
}

// Puts the session keys that are present into their own tags, in table order, and skips absent
// ones. It tests nothing itself, so oddKey has to accept the same input first; a key added to this
// table must be added to the list there too.
void appendKeys(Bytes& out, const Value& input) {
    static constexpr std::array<std::pair<const char*, const char*>, 3> kKeys{
        {{"encPinKey", "DF8254"}, {"encDataKey", "DF8255"}, {"encMacKey", "DF8256"}}};
    for (const auto& [key, tag] : kKeys)
        if (ch3_value::has(input, key)) appendTlv(out, tag, ch3_value::text(input, key));
}

}  // namespace

// ---- Shared by the command families ---------------------------------------------------------------------

void EmvDevice3_MainController::raiseLater(void (EmvDevice3_MainController::*event)(EmvDevice3_EventDict),
                                           EmvDevice3_EventDict dict) {
    // The closure takes over the dictionary so that it does not depend on the caller's variables
    // when it runs, and it raises the event on the controller handed to it.
    answerLater([event, dict = std::move(dict)](EmvDevice3_MainController& self) { (self.*event)(dict); });
}

// Meant for a command that was already admitted. An input found bad before admission, as in
// setAmount, goes through raiseError instead, because there is no admission to give back yet.
void EmvDevice3_MainController::reportInputError(std::int32_t errorType, const std::string& message) {
    TriggerCallback_onErrorErrorMessage(errorType, message);
    // The error of an admitted command ends it: nothing stays in flight.
    releaseAdmission();
}

// The mark must be present and read exactly "01"; a missing DF8221 or another value means the
// transaction goes on.
bool EmvDevice3_MainController::isLastTransactionCommand(const Value& tlv) const {
    return ch3_value::has(tlv, "DF8221") && ch3_value::text(tlv, "DF8221") == "01";
}

// Without the mark nothing changes. With it the timer and the temporary data are reset and the
// preset amount is dropped, so an amount kept earlier cannot slip into the next StartEmv.
void EmvDevice3_MainController::lastTransactionCheck(const Value& tlv) {
    if (!isLastTransactionCommand(tlv)) return;
    printDebugMessage("isLastTransactionCommand == YES");
    ResetTimerAndResetTempData_WithoutCancelPerformSelector();
    record_->clearPresetAmountData();
}

// ---- Operations -------------------------------------------------------------------------------------------

void EmvDevice3_MainController::checkCard(const Value& input) {
    // getMagStripeCardNumber sets the same mark to true, so it has to be cleared here before the
    // command runs, or an ordinary check would still count as a request for the number alone.
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber, false);
    // An input that is not an object, null included, is replaced by swipe-or-insert with the
    // default time-out. An empty object is still an object and passes unchanged; the encoder then
    // supplies the default time-out.
    checkCard_Internal(input.is_object()
                           ? input
                           : Value{{"checkCardMode", EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert},
                                   {"checkCardTimeout", kDefaultCheckCardTimeout}});
}

void EmvDevice3_MainController::getMagStripeCardNumber() {
    // Both entry points share checkCard_Internal and the same reader command. This mark in the
    // record is what tells a number-only request apart, so it is set before the command goes out.
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber, true);
    checkCard_Internal(Value{{"checkCardMode", EmvDevice3_GlobalEnum_CheckCardMode_Swipe},
                             {"checkCardTimeout", kDefaultCheckCardTimeout},
                             {"requirePinEntry", false}});
}

Bytes EmvDevice3_MainController::getCheckCardModeData(const Value& input) const {
    return emv3_card::checkCardModeData(input);
}

bool EmvDevice3_MainController::isCheckCardModeEqualToInputData(std::int64_t mode, const Value& input) const {
    return emv3_card::isCheckCardMode(mode, input);
}

namespace emv3_steps {

// Tags are appended in a fixed order, and an input key that is absent mostly means its tag is left
// out. The time-out is the exception, since it has a default.
Payload checkCard_Internal::encode(Host& h, const Value& input) {
    // A refusal carries an empty payload, so the tags gathered up to that point are dropped with
    // it.
    const auto refuse = [](std::int32_t type, std::string message) {
        return Payload{{}, EmvDevice3_InputError{type, std::move(message)}};
    };
    Bytes payload;
    appendTlvBytes(payload, "DF39", {0x03, 0xE8});
    const Bytes mode = emv3_card::checkCardModeData(input);
    payload.insert(payload.end(), mode.begin(), mode.end());
    const std::int64_t timeout = ch3_value::has(input, "checkCardTimeout")
                                     ? ch3_value::integer(input, "checkCardTimeout")
                                     : kDefaultCheckCardTimeout;
    appendTlvBytes(payload, "DF60", decimalAsHex(timeout));
    // The record gets the time-out actually sent, the default included, not just a value the app
    // supplied.
    h.cmdTempData()->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout, timeout);
    if (ch3_value::has(input, "orderID")) appendTlv(payload, "DF21", ch3_value::text(input, "orderID"));
    if (ch3_value::has(input, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(input, "randomNumber"));
    // All three keys are checked before the first is appended.
    if (const auto odd = oddKey(input))
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, *odd);
    appendKeys(payload, input);
    if (ch3_value::has(input, "pinEntryTimeout"))
        appendTlvBytes(payload, "DF61", decimalAsHex(ch3_value::integer(input, "pinEntryTimeout")));
    // Absent and false differ: without the key no DF02 is sent, while false sends an explicit 00.
    if (ch3_value::has(input, "requirePinEntry"))
        appendTlvBytes(payload, "DF02",
                       {static_cast<std::uint8_t>(ch3_value::flag(input, "requirePinEntry") ? 1 : 0)});
    if (ch3_value::has(input, "amount")) {
        // Two decimals hold unless a currencyCode is given. The currency is validated before its
        // exponent is looked up, and the amount is then checked and formatted with that same
        // number of decimals.
        int decimals = 2;
        if (ch3_value::has(input, "currencyCode")) {
            if (const auto e = EmvDevice3_Amount::isValidAmount_CurrencyCode(input))
                return refuse(e->errorType, e->message);
            decimals = EmvDevice3_Amount::getNumberOfExponent(input);
        }
        const std::string amount = ch3_value::text(input, "amount");
        if (const auto e =
                EmvDevice3_Amount::isValidAmount_AmountOrCashbackFormatNumberOfExponent(amount, decimals))
            return refuse(e->errorType, e->message);
        appendTlv(payload, "9F02",
                  EmvDevice3_Amount::getAmountTagValue_AmountOrCashbackNumberOfExponent(amount, decimals));
    }
    if (ch3_value::has(input, "data")) appendTlv(payload, "DF8314", ch3_value::text(input, "data"));
    if (ch3_value::has(input, "epbRandomNumber"))
        appendTlv(payload, "DF8321", ch3_value::text(input, "epbRandomNumber"));
    // The QR text is sent whenever it is given, whatever the mode; its absence is an error just in
    // QR mode.
    if (ch3_value::has(input, "qrCodeData")) {
        appendTlv(payload, "DF851F", ch3_value::text(input, "qrCodeData"));
    } else if (emv3_card::isCheckCardMode(EmvDevice3_GlobalEnum_CheckCardMode_QRCode, input)) {
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Missing qrCodeData input");
    }
    return {std::move(payload), std::nullopt};
}

Payload cancelCheckCard::encode(Host&, const Value&) {
    Bytes payload;
    // The cancel names the command to stop by putting the check-card command's ID in DF59.
    appendTlv(payload, "DF59", commandIDOf(emv3_row::HostCmd_CheckCardMode_0x8100));
    return {std::move(payload), std::nullopt};
}

Payload genericCancel::encode(Host&, const Value& input) {
    Bytes payload;
    // Same tag as in cancelCheckCard, but the caller chooses the command through cmdID, which is
    // passed on without a check here.
    appendTlv(payload, "DF59", ch3_value::text(input, "cmdID"));
    return {std::move(payload), std::nullopt};
}

}  // namespace emv3_steps

void EmvDevice3_MainController::checkCard_Internal(const Value& input) {
    run(EmvDevice3_Op::checkCard_Internal, input);
}

void EmvDevice3_MainController::cancelCheckCard() { run(EmvDevice3_Op::cancelCheckCard, Value::object()); }

void EmvDevice3_MainController::genericCancel(const Value& input) {
    run(EmvDevice3_Op::genericCancel, input);
}

// ---- Reader answers ---------------------------------------------------------------------------------------

void EmvDevice3_MainController::endTransactionIfLast(const Value& tlv) { lastTransactionCheck(tlv); }

void EmvDevice3_MainController::awaitCardResultFor(double seconds) {
    // Arms a timer with no remaining sends (0) and no NACK on time-out (false); the text records
    // which answer started it.
    startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(
        static_cast<float>(seconds), 0, false, "DeviceAck_EnableCheckCardModeAck_0x0101");
}

}  // namespace draviton
