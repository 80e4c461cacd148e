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
#include "platform/core/log.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// An odd-length key text: the message naming it, else nothing.
std::optional<std::string> oddKey(const Value& input) {
    for (const char* key : {"encPinKey", "encDataKey", "encMacKey"}) {
        if (ch3_value::has(input, key) && ch3_value::text(input, key).size() % 2 != 0)
            return std::string("Invalid hex string format of ") + key;
    }
    return std::nullopt;
}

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
    answerLater([event, dict = std::move(dict)](EmvDevice3_MainController& self) { (self.*event)(dict); });
}

void EmvDevice3_MainController::reportInputError(std::int32_t errorType, const std::string& message) {
    TriggerCallback_onErrorErrorMessage(errorType, message);
    // The error of an admitted command ends it: nothing stays in flight.
    releaseAdmission();
}

bool EmvDevice3_MainController::isLastTransactionCommand(const Value& tlv) const {
    return ch3_value::has(tlv, "DF8221") && ch3_value::text(tlv, "DF8221") == "01";
}

void EmvDevice3_MainController::lastTransactionCheck(const Value& tlv) {
    if (!isLastTransactionCommand(tlv)) return;
    printDebugMessage("isLastTransactionCommand == YES");
    ResetTimerAndResetTempData_WithoutCancelPerformSelector();
    record_->clearPresetAmountData();
}

// ---- Operations -------------------------------------------------------------------------------------------

void EmvDevice3_MainController::checkCard(const Value& input) {
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber, false);
    checkCard_Internal(input.is_object()
                           ? input
                           : Value{{"checkCardMode", EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert},
                                   {"checkCardTimeout", kDefaultCheckCardTimeout}});
}

void EmvDevice3_MainController::getMagStripeCardNumber() {
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber, true);
    checkCard_Internal(Value{{"checkCardMode", EmvDevice3_GlobalEnum_CheckCardMode_Swipe},
                             {"checkCardTimeout", kDefaultCheckCardTimeout},
                             {"requirePinEntry", false}});
}

Bytes EmvDevice3_MainController::getCheckCardModeData(const Value& input) const {
    std::uint8_t code = 0x03;
    if (ch3_value::has(input, "checkCardMode"))
        code = emv3_card::codeOfMode(ch3_value::integer(input, "checkCardMode")).value_or(0x03);
    Bytes out;
    appendTlvBytes(out, "DF0E", {code});
    return out;
}

bool EmvDevice3_MainController::isCheckCardModeEqualToInputData(std::int64_t mode, const Value& input) const {
    return ch3_value::has(input, "checkCardMode") && ch3_value::integer(input, "checkCardMode") == mode;
}

void EmvDevice3_MainController::checkCard_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::checkCard_Internal, input)) return;
    const auto legacy =
        LegacyCall::both([&input](EmvDevice3_LegacyMainController& l) { l.checkCard(input); });
    if (!routeByCore(EmvDevice3_Op::checkCard_Internal, legacy)) return;
    Bytes payload;
    appendTlvBytes(payload, "DF39", {0x03, 0xE8});
    const Bytes mode = getCheckCardModeData(input);
    payload.insert(payload.end(), mode.begin(), mode.end());
    const std::int64_t timeout = ch3_value::has(input, "checkCardTimeout")
                                     ? ch3_value::integer(input, "checkCardTimeout")
                                     : kDefaultCheckCardTimeout;
    appendTlvBytes(payload, "DF60", decimalAsHex(timeout));
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout, timeout);
    if (ch3_value::has(input, "orderID")) appendTlv(payload, "DF21", ch3_value::text(input, "orderID"));
    if (ch3_value::has(input, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(input, "randomNumber"));
    if (const auto odd = oddKey(input)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, *odd);
        return;
    }
    appendKeys(payload, input);
    if (ch3_value::has(input, "pinEntryTimeout"))
        appendTlvBytes(payload, "DF61", decimalAsHex(ch3_value::integer(input, "pinEntryTimeout")));
    if (ch3_value::has(input, "requirePinEntry"))
        appendTlvBytes(payload, "DF02",
                       {static_cast<std::uint8_t>(ch3_value::flag(input, "requirePinEntry") ? 1 : 0)});
    if (ch3_value::has(input, "amount")) {
        int decimals = 2;
        if (ch3_value::has(input, "currencyCode")) {
            if (const auto e = EmvDevice3_Amount::isValidAmount_CurrencyCode(input)) {
                reportInputError(e->errorType, e->message);
                return;
            }
            decimals = EmvDevice3_Amount::getNumberOfExponent(input);
        }
        const std::string amount = ch3_value::text(input, "amount");
        if (const auto e =
                EmvDevice3_Amount::isValidAmount_AmountOrCashbackFormatNumberOfExponent(amount, decimals)) {
            reportInputError(e->errorType, e->message);
            return;
        }
        appendTlv(payload, "9F02",
                  EmvDevice3_Amount::getAmountTagValue_AmountOrCashbackNumberOfExponent(amount, decimals));
    }
    if (ch3_value::has(input, "data")) appendTlv(payload, "DF8314", ch3_value::text(input, "data"));
    if (ch3_value::has(input, "epbRandomNumber"))
        appendTlv(payload, "DF8321", ch3_value::text(input, "epbRandomNumber"));
    if (ch3_value::has(input, "qrCodeData")) {
        appendTlv(payload, "DF851F", ch3_value::text(input, "qrCodeData"));
    } else if (isCheckCardModeEqualToInputData(EmvDevice3_GlobalEnum_CheckCardMode_QRCode, input)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Missing qrCodeData input");
        return;
    }
    sendCommandData(emv3_row::HostCmd_CheckCardMode_0x8100, std::move(payload));
}

void EmvDevice3_MainController::cancelCheckCard() {
    if (!admit(EmvDevice3_Op::cancelCheckCard, Value::object())) return;
    const auto legacy = LegacyCall::both([](EmvDevice3_LegacyMainController& l) { l.cancelCheckCard(); });
    if (!routeByCore(EmvDevice3_Op::cancelCheckCard, legacy)) return;
    Bytes payload;
    appendTlv(payload, "DF59", commandIDOf(emv3_row::HostCmd_CheckCardMode_0x8100));
    sendCommandData(emv3_row::HostCmd_GenericCancel_0x8010, std::move(payload));
}

void EmvDevice3_MainController::genericCancel(const Value& input) {
    if (!admit(EmvDevice3_Op::genericCancel, input)) return;
    if (!routeByCore(EmvDevice3_Op::genericCancel)) return;
    Bytes payload;
    appendTlv(payload, "DF59", ch3_value::text(input, "cmdID"));
    sendCommandData(emv3_row::HostCmd_GenericCancel_0x8010, std::move(payload));
}

// ---- Reader answers ---------------------------------------------------------------------------------------

void EmvDevice3_MainController::endTransactionIfLast(const Value& tlv) { lastTransactionCheck(tlv); }

void EmvDevice3_MainController::awaitCardResultFor(double seconds) {
    startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(
        static_cast<float>(seconds), 0, false, "DeviceAck_EnableCheckCardModeAck_0x0101");
}

}  // namespace draviton
