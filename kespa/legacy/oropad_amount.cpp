// Amount entry on the old OroPad protocol: the SetAmount answer or a preset amount announced with
// ActiveSetAmount, amount entry on the reader's keypad, the confirm-amount delivery, and the helpers
// (twelve-digit amount text, currency bytes, battery percentage, firmware gate).

#include <array>
#include <cstdlib>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/legacy/legacy_amount.h"
#include "kespa/legacy/oropad_driver.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "platform/runtime/run_loop.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;

constexpr const char* kOroPadZeroAmount = "000000000000";
constexpr std::int64_t kOroPadInquiry = 105;
constexpr std::int64_t kOroPadCashback = 104;

// Battery voltages of this reader family, 5 percent apart.
constexpr std::array<double, 21> kOroPadVoltagePercentage{3.402, 3.561, 3.609, 3.63,  3.653, 3.671, 3.689,
                                                          3.7,   3.713, 3.726, 3.745, 3.762, 3.783, 3.807,
                                                          3.833, 3.864, 3.893, 3.927, 3.963, 4.002, 4.044};

// The code of an input as decimal text, whether it came as text or as a number.
std::string oroPadCurrencyCodeText(const vplatform::Value& input) {
    const auto* v = ch3_value::find(input, "currencyCode");
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return std::to_string(ch3_value::integer(input, "currencyCode"));
    return {};
}

// Text passes through unchanged and a whole number becomes decimal digits. A missing key, or
// another kind such as a floating-point number, gives the fallback.
std::string oroPadAmountText(const vplatform::Value& input, std::string_view key, const char* fallback) {
    const auto* v = ch3_value::find(input, key);
    if (!v) return fallback;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(ch3_value::integer(input, key));
    return fallback;
}

}  // namespace

std::string EmvDevice3_WPOldProtocl_MainController::appendLeadingZeroForSetAmountCurrencyCode(
    std::string_view amount, long currencyCode) {
    // An exponent other than 0, 3 or 4 counts as 2 decimals. amountBlockOf checks that the result
    // is twelve digits long.
    const int exponent = EmvDevice3_Amount::getNumberOfExponentByCode(currencyCode);
    return legacyTwelveDigitAmount(amount, exponent == 4 ? 4 : exponent == 3 ? 3 : exponent == 0 ? 0 : 2);
}

// The digits of the code are read as hex, not converted as a number: "0840" becomes the two bytes
// 08 40.
vplatform::Bytes EmvDevice3_WPOldProtocl_MainController::getCommandPart_CurrencyCode(std::string_view code) {
    return ch3_hex::decode(code);
}

// Takes the first table entry not below the voltage; the percentage is 5 times one less than its
// index, so 3.70 stops at index 7 and gives 30. Indexes 0 and 1 both give 0, index 20 gives 95,
// and a voltage above 4.044 gives 100. Text without a number reads 0 and so gives 0.
std::string EmvDevice3_WPOldProtocl_MainController::batteryVoltageToPercentage(std::string_view voltage) {
    const std::string text(voltage);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) v = 0;
    for (std::size_t k = 0; k < kOroPadVoltagePercentage.size(); ++k) {
        if (kOroPadVoltagePercentage[k] >= v)
            return std::to_string(k == 0 ? 0 : 5 * (static_cast<int>(k) - 1));
    }
    return "100";
}

bool EmvDevice3_WPOldProtocl_MainController::isOroPad0FirmwareSupportMoreParameterDesc(
    float version, std::string_view) const {
    std::string text;
    {
        // The lock covers only the copy of the text. An absent or non-text version leaves it
        // empty, which fails a gate with a positive version.
        Lock lock(core_.mutex());
        const Value& v = record_.unifiedDeviceInfoDict;
        if (v.contains("firmwareVersion") && v["firmwareVersion"].is_string())
            text = v["firmwareVersion"].get<std::string>();
    }
    const float current = std::strtof(text.c_str(), nullptr);  // a text without a number reads 0
    return current >= version;
}

// The 15-byte amount block, and in `tail` the exponent byte and the counted glyphs.
std::optional<vplatform::Bytes> EmvDevice3_WPOldProtocl_MainController::amountBlockOf(const Value& input,
                                                                                      Bytes& tail) {
    const std::string code = oroPadCurrencyCodeText(input);
    const long codeNumber = std::strtol(code.c_str(), nullptr, 10);
    const std::int64_t type = ch3_value::integer(input, "transactionType");
    std::string amountDigits = kOroPadZeroAmount;
    std::string cashbackDigits = kOroPadZeroAmount;
    // An inquiry keeps both zero amounts even when the input holds others; the cashback field is
    // filled only for the cashback type.
    if (type != kOroPadInquiry) {
        amountDigits =
            appendLeadingZeroForSetAmountCurrencyCode(oroPadAmountText(input, "amount", "0"), codeNumber);
        if (type == kOroPadCashback)
            cashbackDigits = appendLeadingZeroForSetAmountCurrencyCode(
                oroPadAmountText(input, "cashbackAmount", "0"), codeNumber);
    }
    // The two amounts must take exactly six bytes each, otherwise the currency and type bytes
    // after them would move. With a four-digit currency code the block is 6 + 6 + 2 + 1 = 15
    // bytes.
    if (amountDigits.size() != 12 || cashbackDigits.size() != 12) return std::nullopt;
    Bytes block = ch3_hex::decode(amountDigits);
    ch3_hex::decodeInto(cashbackDigits, block);
    const Bytes currency = getCommandPart_CurrencyCode(code);
    block.insert(block.end(), currency.begin(), currency.end());
    block.push_back(EmvDevice3_Amount::getAmountTagValue_TransactionType_UC(type));
    tail.clear();
    // setAmount has removed currencyExponent from its copy, so a caller's own exponent does not
    // reach this lookup.
    tail.push_back(
        EmvDevice3_Amount::getAmountTagValue_CurrencyExponent(EmvDevice3_Amount::getNumberOfExponent(input)));
    // Allocated once and not destroyed, so the reference stays valid during static destruction.
    static const Value& kNoCharacters = *new Value;
    const Value& characters =
        input.contains("currencyCharacters") ? input["currencyCharacters"] : kNoCharacters;
    if (auto glyphs = EmvDevice3_Amount::getAmountTagValue_CurrencyCharactersIsOldProtocol(characters, true))
        tail.insert(tail.end(), glyphs->begin(), glyphs->end());
    return block;
}

bool EmvDevice3_WPOldProtocl_MainController::setAmount(const Value& input) {
    Value copy = input.is_object() ? input : Value::object();
    copy.erase("currencyExponent");
    if (const auto error = EmvDevice3_Amount::isValidAmount_InputData_StartEmvOrSetAmount(copy)) {
        setIdle("setAmount:");
        raiseError(error->errorType, error->message);
        return false;
    }
    std::string_view name = padcmd::kActiveSetAmount;
    {
        Lock lock(core_.mutex());
        // Old preset bytes go before the new command is chosen, so a call that stops at a later
        // check leaves no earlier amount behind.
        record_.presetAmountCmdData.clear();
        record_.presetAmountCmdDataWithCurrencyCharacters.clear();
        // The last command received from the reader decides the name: after a request for the
        // amount this call is the answer, otherwise it announces a preset amount.
        if (record_.currReceivedCmdName == padcmd::kSetAmountRequest) {
            name = padcmd::kSetAmount;
        } else if (record_.currReceivedCmdName == "kCmdSet_DeviceReturnAmount_0x57") {
            name = padcmd::kSetAmount;
            record_.isRequestSetAmountByDevice = true;
        }
    }
    if (!isPassedCheckingBeforeSendCommand(name)) return false;
    Bytes tail;
    const auto block = amountBlockOf(copy, tail);
    if (!block) return false;
    Lock lock(core_.mutex());
    Bytes withTail = *block;
    withTail.insert(withTail.end(), tail.begin(), tail.end());
    // Unless the device-return flag is set, both forms of the amount are stored. The announcement
    // then carries only 0x10 while the amount waits in the record; a direct answer carries the
    // block and tail at once.
    if (!record_.isRequestSetAmountByDevice) {
        record_.presetAmountCmdData = *block;
        record_.presetAmountCmdDataWithCurrencyCharacters = withTail;
        sendCommand(name, name == padcmd::kActiveSetAmount ? Bytes{0x10} : withTail);
        return true;
    }
    // The flag serves one send: it is dropped here so that the next setAmount takes the storing
    // path again unless the flag is set anew.
    record_.isRequestSetAmountByDevice = false;
    if (name == padcmd::kSetAmount) {
        // A format version above 0 adds the exponent and glyphs; version 0, the value after
        // clearCmdTempData, gets the bare block.
        sendCommand(name, record_.setAmountCommandFormatVersion > 0 ? withTail : *block);
    } else {
        sendCommand(name, Bytes{});
    }
    return true;
}

// Cancelling uses the same command as the amount answer, with the single byte F4 in place of an
// amount block.
void EmvDevice3_WPOldProtocl_MainController::cancelSetAmount() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kSetAmount)) return;
    sendCommand(padcmd::kSetAmount, Bytes{0xF4});
}

void EmvDevice3_WPOldProtocl_MainController::enableInputAmount(const Value& input) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kEnableInputAmount)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    Value copy = input.is_object() ? input : Value::object();
    copy.erase("currencyExponent");
    // The second byte is 00 for enabling and 01 in disableInputAmount.
    Bytes payload{0x10, 0x00};
    const Bytes block =
        EmvDevice3_Amount::getAmountPayload_CompletedAmount_EnableInputAmountIsOldProtocol(copy, true);
    payload.insert(payload.end(), block.begin(), block.end());
    // The input type goes last and only from firmware 3.34 on; for an older or unreadable version
    // the payload ends after the amount block.
    if (isOroPad0FirmwareSupportMoreParameterDesc(3.34f, "amountType"))
        ch3_hex::decodeInto(
            EmvDevice3_Amount::getAmountTagValue_AmountInputType(ch3_value::integer(copy, "amountInputType")),
            payload);
    sendCommand(padcmd::kEnableInputAmount, std::move(payload));
}

void EmvDevice3_WPOldProtocl_MainController::disableInputAmount() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kDisableInputAmount)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    sendCommand(padcmd::kDisableInputAmount, Bytes{0x10, 0x01});
}

void EmvDevice3_WPOldProtocl_MainController::performSelector_onOroPad0RequestConfirmAmount() {
    // Prefers the calling thread's run loop and falls back to the decode loop. shared_from_this
    // gives an owning pointer, as the callback runs on that loop only after the delay.
    auto* current = vplatform::RunLoop::current();
    auto loop = current ? current->shared_from_this() : decodeLoop();
    scheduleOn("triggerCallback_onOroPad0RequestConfirmAmount", loop, 0.3,
               [](EmvDevice3_WPOldProtocl_MainController& self) {
                   self.raise([](Delegate& d) { d.onOroPad0RequestConfirmAmount(); });
               });
}

}  // namespace draviton
