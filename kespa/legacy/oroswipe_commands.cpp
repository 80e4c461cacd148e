// The OroSwipe old-protocol driver's commands: one operation per thing the app can ask of the reader
// or answer to it, each with its gate, its input checks and its payload bytes in order.

#include <algorithm>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/legacy/legacy_amount.h"
#include "kespa/legacy/oroswipe_driver.h"
#include "kespa/legacy/oroswipe_format_protocol.h"

namespace draviton {

namespace {

namespace cmd = oroswipe_cmd;
using vplatform::Bytes;
using vplatform::Value;

// An emvOption equal to this value goes to the reader as 01. Any other value goes as 00, including
// the 0 used when the input has no option.
constexpr std::int32_t kOroSwipeEmvOptionForced = 37;
// Hex digits per piece, so 240 bytes. The number must stay even, or a cut would fall in the middle
// of a byte and both neighbouring pieces would decode wrongly.
constexpr std::size_t kOroSwipePieceDigits = 480;
// The piece count and the piece number each travel as one byte, so 255 is the most that can be
// expressed. With full pieces that allows 61200 bytes.
constexpr std::size_t kOroSwipeMostPieces = 255;

void oroSwipeAppend(Bytes& out, vplatform::ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// High byte first: 60 becomes 00 3C and 65535 becomes FF FF. Bits above the low sixteen are
// dropped without notice, so a caller that takes the number from the app has to check its range
// first.
void oroSwipeAppendU16(Bytes& out, std::int64_t value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

Bytes oroSwipeBytesOf(std::string_view hex) { return CH3_GenericChannelController::hexStringToBytes(hex); }

// A hex text as its byte count and bytes, or the single byte 00 when absent.
void oroSwipeAppendCounted(Bytes& out, const Value& input, std::string_view key) {
    // The 00 is a count of zero, so the field still takes its place and the fields after it can be
    // found. A text that decodes to nothing produces the same single byte.
    if (!ch3_value::has(input, key)) {
        out.push_back(0x00);
        return;
    }
    const Bytes bytes = oroSwipeBytesOf(ch3_value::text(input, key));
    // The count is of decoded bytes, not of hex digits: "A1B2C3" is sent as 03 A1 B2 C3.
    out.push_back(static_cast<std::uint8_t>(bytes.size() & 0xFF));
    oroSwipeAppend(out, bytes);
}

// An absent key is not odd, which lets optional inputs through. Only the length is tested here,
// not whether the characters are hex digits.
bool oroSwipeOddHex(const Value& input, std::string_view key) {
    return ch3_value::has(input, key) && ch3_value::text(input, key).size() % 2 != 0;
}

// Twelve digits of year to second, each pair one byte of its decimal value.
Bytes oroSwipeTimeBytes(std::string_view digits) {
    Bytes out;
    // Each pair becomes a plain binary number, not two packed digits: "235959" gives 17 3B 3B in
    // hex. The loop ends at six bytes and leaves a lone last digit out. Characters are not checked
    // here.
    for (std::size_t i = 0; i + 1 < digits.size() && out.size() < 6; i += 2)
        out.push_back(static_cast<std::uint8_t>((digits[i] - '0') * 10 + (digits[i + 1] - '0')));
    return out;
}

// An amount entry as text, whether the app gave a text or a number.
std::string oroSwipeAmountText(const Value& input, std::string_view key) {
    // A number is written out as its JSON text, so 12.5 becomes "12.5" and takes the same path as
    // a text. A missing entry or one of another type counts as "0", which the callers treat as no
    // amount given.
    const Value* v = ch3_value::find(input, key);
    if (!v) return "0";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
    return "0";
}

// Whether a decimal text ("," or "." as separator) is above zero: any non-zero digit.
bool oroSwipeIsPositive(std::string_view text) {
    // Works on the characters, so no rounding can turn a small amount into zero: "0.00" is not
    // positive, "0,01" is, and anything with a leading minus is not.
    if (!text.empty() && text.front() == '-') return false;
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '1' && c <= '9'; });
}

}  // namespace

// ---- Shared steps
// --------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::transactionStartSteps(bool emvStart) {
    // The card check and EMV start methods call this while already holding the same mutex, so it
    // has to be one that a thread can lock again.
    Lock lock(core_.mutex());
    // Cancelled together with clearing the stored result below. sendOnlineProcessResultAgain tests
    // only its flag, and a card check leaves that flag alone, so a late resend could otherwise go
    // out with the emptied text.
    core_.cancel("sendOnlineProcessResultAgain");
    record_.tempOnlineProcessResult.clear();
    record_.ignoreCmdArray.clear();
    // Once this is false, sendOnlineProcessResultAgain returns at once until
    // sendOnlineProcessResult has been called in the new transaction.
    if (emvStart) record_.isCalledSendOnlineProcessResult = false;
}

// ---- Device -----------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::getDeviceInfo() {
    // A refusal at the gate ends the call before the history is cleared or anything is sent.
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetDeviceInfo)) return;
    core_.channel()->clearCommandHistory();
    sendCommand(cmd::kGetDeviceInfo, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::isDeviceHere() {
    // The probe's mark is set only once the gate let it through: a refused probe must not turn the
    // next device information into a presence answer.
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetDeviceInfo)) return;
    // The lock is held from setting the mark to sending, so no other thread that takes it can
    // change the record in between. The bytes sent are the same as for getDeviceInfo; the mark is
    // the only difference.
    Lock lock(core_.mutex());
    record_.getDeviceInfoFlag_isDeviceHere = true;
    core_.channel()->clearCommandHistory();
    sendCommand(cmd::kGetDeviceInfo, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::getKsn() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetKsn)) return;
    sendCommand(cmd::kGetKsn, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::readTerminalSetting(const std::string& tags) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kReadTerminalSetting)) return;
    core_.channel()->clearCommandHistory();
    // The tags follow the volume byte directly, with no count in front. updateTerminalSetting lays
    // out its TLV in the same way.
    Bytes payload{volumeByte()};
    oroSwipeAppend(payload, oroSwipeBytesOf(tags));
    sendCommand(cmd::kReadTerminalSetting, std::move(payload));
}

void EmvDevice3_EmvSwOldProtocl_MainController::updateTerminalSetting(const std::string& tlv) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kUpdateTerminalSetting)) return;
    core_.channel()->clearCommandHistory();
    Bytes payload{volumeByte()};
    oroSwipeAppend(payload, oroSwipeBytesOf(tlv));
    sendCommand(cmd::kUpdateTerminalSetting, std::move(payload));
}

// ---- Card checks
// ---------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::checkCard(const Value& input) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kCheckCard)) return;
    const std::int64_t timeout = ch3_value::integer(input, "checkCardTimeout", 60);
    // The limits are those of the two-byte field the timeout is sent in; 0 is accepted. Each
    // refusal in this method comes after the gate, so it calls setIdle before raising the error
    // and then returns.
    if (timeout < 0 || timeout > 65535) {
        setIdle("checkCard:");
        raiseError(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: timeout is out of range.");
        return;
    }
    Lock lock(core_.mutex());
    // Kept before the hex checks below, so a call refused for a bad randomNumber or orderID has
    // still changed the stored timeout.
    record_.tempCheckCardTimeout = static_cast<std::int32_t>(timeout);
    // An odd number of digits cannot be split into whole bytes. The number in the message tells
    // the inputs apart: 1 is randomNumber, 2 is orderID, which is the reverse of the order they
    // are sent in.
    if (oroSwipeOddHex(input, "randomNumber")) {
        setIdle("checkCard:");
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                   "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid hex format 1");
        return;
    }
    if (oroSwipeOddHex(input, "orderID")) {
        setIdle("checkCard:");
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                   "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid hex format 2");
        return;
    }
    // Placed after the checks, so refused input leaves the ignore list and the stored online
    // result as they were.
    transactionStartSteps(false);
    core_.channel()->clearCommandHistory();
    // Layout: volume, timeout in two bytes, counted orderID, counted randomNumber. With a timeout
    // of 60 and neither text present, the bytes after the volume are 00 3C 00 00.
    Bytes payload{volumeByte()};
    oroSwipeAppendU16(payload, timeout);
    oroSwipeAppendCounted(payload, input, "orderID");
    oroSwipeAppendCounted(payload, input, "randomNumber");
    record_.isUsingNewCommandFormat = false;
    sendCommand(cmd::kCheckCard, std::move(payload));
}

// The short form sends the volume byte alone. It gives the reader no timeout and leaves
// tempCheckCardTimeout at whatever an earlier command stored.
void EmvDevice3_EmvSwOldProtocl_MainController::checkCard() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kCheckCard)) return;
    Lock lock(core_.mutex());
    transactionStartSteps(false);
    core_.channel()->clearCommandHistory();
    record_.isUsingNewCommandFormat = false;
    sendCommand(cmd::kCheckCard, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::cancelCheckCard() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kCancelCheckCard)) return;
    sendCommand(cmd::kCancelCheckCard, {volumeByte()});
}

// ---- EMV start
// -------------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::startEmv(std::int32_t emvOption) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kStartEmv)) return;
    Lock lock(core_.mutex());
    transactionStartSteps(true);
    record_.isNewStartEmv_AutoSkipSetTerminalTimeAndOnlineConnectivityCheck = false;
    sendCommand(
        cmd::kStartEmv,
        {volumeByte(), static_cast<std::uint8_t>(emvOption == kOroSwipeEmvOptionForced ? 0x01 : 0x00)});
}

void EmvDevice3_EmvSwOldProtocl_MainController::startEmvWithData(const Value& input) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kStartEmvWithData)) return;
    Lock lock(core_.mutex());
    // Runs before the input checks here, unlike in checkCard, so a refused call has already
    // dropped the previous online result and the ignore list.
    transactionStartSteps(true);
    record_.isNewStartEmv_AutoSkipSetTerminalTimeAndOnlineConnectivityCheck = false;
    record_.isDeviceRequireLowOutputFreq = false;
    // Only reports; it cannot end the method, so each use must be followed by a return.
    const auto refuse = [this](std::int32_t type, const char* message) {
        setIdle("startEmvWithData:");
        raiseError(type, message);
    };
    const std::string time = ch3_value::text(input, "terminalTime");
    // oroSwipeTimeBytes subtracts '0' from each character without looking at it, so only digits
    // may get past this line. The length test alone would let a text such as "1234567890.1"
    // through, hence the separate test for the point.
    if (time.size() != 12 || !CH3_UtilityController::isNumeric(time) || time.find('.') != std::string::npos) {
        refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid terminalTime");
        return;
    }
    // One timeout: the input key, the value used when the input lacks it, and the message raised
    // when it is out of range.
    struct TimeoutRow {
        const char* key;
        std::int64_t fallback;
        const char* message;
    };
    // Checked in this order; they are sent in another.
    static constexpr TimeoutRow kRows[] = {
        {"checkCardTimeout", 60, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid checkCardTimeout"},
        {"setAmountTimeout", 30, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid setAmountTimeout"},
        {"selectApplicationTimeout", 10,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid selectApplicationTimeout"},
        {"onlineProcessTimeout", 15,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid onlineProcessTimeout"},
        {"finalConfirmTimeout", 10,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid finalConfirmTimeout"},
    };
    // values[i] belongs to kRows[i]. The sending order further down uses these same indexes, so
    // moving a row means changing that list too.
    std::int64_t values[5] = {};
    for (std::size_t i = 0; i < 5; ++i) {
        values[i] = ch3_value::integer(input, kRows[i].key, kRows[i].fallback);
        if (values[i] < 0 || values[i] > 65535) {
            refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, kRows[i].message);
            return;
        }
        // Stored as soon as the first row passes. A later row that fails does not restore the old
        // value.
        if (i == 0) record_.tempCheckCardTimeout = static_cast<std::int32_t>(values[0]);
    }
    if (oroSwipeOddHex(input, "randomNumber")) {
        refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid hex format 1");
        return;
    }
    if (oroSwipeOddHex(input, "orderID")) {
        refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid hex format 2");
        return;
    }
    // Layout: volume, option, six time bytes, amount flag with the amount if there is one, a 01,
    // five two-byte timeouts, counted orderID, counted randomNumber. Without an amount and without
    // either text that makes 22 bytes.
    Bytes payload{volumeByte()};
    const auto option = static_cast<std::int32_t>(ch3_value::integer(input, "emvOption", 0));
    // The option is recorded as the app gave it; only the byte sent is reduced to 01 or 00.
    record_.tempEmvOption = option;
    payload.push_back(option == kOroSwipeEmvOptionForced ? 0x01 : 0x00);
    oroSwipeAppend(payload, oroSwipeTimeBytes(time));
    record_.tempTerminalTime = time;
    // An amount counts as preset when an earlier setAmount stored it because the reader had not
    // asked for one. It is turned into bytes again here, with all its checks.
    if (record_.hasPresetAmount()) {
        const auto amount = amountPayloadOf(record_.presetAmountDict, false);
        // amountPayloadOf has already reported the error, so refuse is not used; it would report a
        // second one.
        if (!amount) return;
        payload.push_back(0x01);
        oroSwipeAppend(payload, *amount);
    } else {
        // The flag stands alone when there is no preset amount, and the rest of the payload
        // follows directly.
        payload.push_back(0x00);
    }
    payload.push_back(0x01);
    // Sent as setAmount, checkCard, selectApplication, onlineProcess, finalConfirm. With the
    // fallback values this is 00 1E, 00 3C, 00 0A, 00 0F, 00 0A.
    for (const std::size_t i : {1u, 0u, 2u, 3u, 4u}) oroSwipeAppendU16(payload, values[i]);
    oroSwipeAppendCounted(payload, input, "orderID");
    oroSwipeAppendCounted(payload, input, "randomNumber");
    record_.isUsingNewCommandFormat = false;
    sendCommand(cmd::kStartEmvWithData, std::move(payload));
}

// ---- Amount
// --------------------------------------------------------------------------------------------------

std::string EmvDevice3_EmvSwOldProtocl_MainController::appendLeadingZeroForSetAmountCurrencyCode(
    std::string_view amount, long currencyCode) {
    // Exponents 3 and 0 are used as they are; any other result is treated as 2. The text returned
    // can be longer than twelve digits for a large amount, so the callers test its size before
    // using it.
    const int exponent = EmvDevice3_Amount::getNumberOfExponentByCode(currencyCode);
    return legacyTwelveDigitAmount(amount, exponent == 3 ? 3 : exponent == 0 ? 0 : 2);
}

// Builds the amount block shared by setAmount and startEmvWithData: six bytes of amount, six of
// cashback, the currency bytes and the type code. An empty result means an error has already been
// reported, so callers just stop.
std::optional<Bytes> EmvDevice3_EmvSwOldProtocl_MainController::amountPayloadOf(const Value& input, bool) {
    const auto fail = [this](const EmvDevice3_AmountError& e, bool idle) -> std::optional<Bytes> {
        if (idle) setIdle("getAmountPayload_CompletedAmount_StartEmvOrSetAmount:");
        raiseError(e.errorType, e.message);
        return std::nullopt;
    };
    // Reports through performSelector_onErrorForSetAmount, where fail raises the error directly.
    // The idle argument decides whether setIdle is called first: it is false for values out of
    // range and true where the transaction type does not accept the amount or cashback.
    const auto defer = [this](std::int32_t type, const char* message, bool idle) -> std::optional<Bytes> {
        if (idle) setIdle("getAmountPayload_CompletedAmount_StartEmvOrSetAmount:");
        performSelector_onErrorForSetAmount(type, message);
        return std::nullopt;
    };
    if (const auto error = EmvDevice3_Amount::isValidAmount_InputData_StartEmvOrSetAmount(input))
        return fail(*error, true);
    const std::string amount = oroSwipeAmountText(input, "amount");
    const std::string cashback = oroSwipeAmountText(input, "cashbackAmount");
    const std::string currency =
        ch3_value::has(input, "currencyCode") && ch3_value::find(input, "currencyCode")->is_number()
            ? ch3_value::find(input, "currencyCode")->dump()
            : ch3_value::text(input, "currencyCode");
    const std::int64_t type = ch3_value::integer(input, "transactionType");
    const int decimals = EmvDevice3_Amount::getNumberOfExponent(input);
    const std::uint8_t typeCode = EmvDevice3_Amount::getAmountTagValue_TransactionType_UC(type);
    const Bytes currencyBytes = oroSwipeBytesOf(currency);
    // The code is needed in two forms. "0840" is sent as the bytes 08 40, while this loop reads
    // the same digits as the number 840 for looking up the exponent. Characters that are not
    // digits are skipped.
    long currencyCode = 0;
    for (const char c : currency)
        if (c >= '0' && c <= '9') currencyCode = currencyCode * 10 + (c - '0');

    Bytes payload;
    // This type carries no amount. A positive one is refused rather than silently dropped, and the
    // format checks further down are not reached.
    if (type == 105) {
        if (oroSwipeIsPositive(amount))
            return defer(54,
                         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_NoAcceptAmountForThisTransactionType",
                         true);
        // Six zero bytes for the amount and six for the cashback, so the currency starts at the
        // same offset as for the other types.
        payload.assign(12, 0x00);
        oroSwipeAppend(payload, currencyBytes);
        payload.push_back(typeCode);
        return payload;
    }
    if (const auto error =
            EmvDevice3_Amount::isValidAmount_AmountOrCashbackFormatNumberOfExponent(amount, decimals))
        return fail(*error, true);
    // Types 109 and 110 may have an amount of zero; the types that get this far otherwise need at
    // least one non-zero digit.
    if (type != 109 && type != 110 && !oroSwipeIsPositive(amount))
        return defer(
            52,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: Amount must be larger than "
            "zero.",
            false);
    const std::string amountDigits = appendLeadingZeroForSetAmountCurrencyCode(amount, currencyCode);
    // The field is six bytes with two digits in each, so twelve digits is the limit:
    // "000000001250" is sent as 00 00 00 00 12 50. A longer text would push the fields after it
    // out of place.
    if (amountDigits.size() > 12)
        return defer(52, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: Invalid amount.",
                     false);
    oroSwipeAppend(payload, oroSwipeBytesOf(amountDigits));
    // Cashback is accepted for type 104 alone. The others refuse a positive one and fill its six
    // bytes with zeros.
    if (type != 104) {
        if (oroSwipeIsPositive(cashback))
            return defer(
                55, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_NotAcceptCashbackForThisTransactionType",
                true);
        payload.insert(payload.end(), 6, 0x00);
    } else {
        if (const auto error =
                EmvDevice3_Amount::isValidAmount_AmountOrCashbackFormatNumberOfExponent(cashback, decimals))
            return fail(*error, true);
        if (!oroSwipeIsPositive(cashback))
            return defer(
                52,
                "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: Cashback must be larger "
                "than zero.",
                false);
        // Padded with the same currency code as the amount, so both texts count the same minor
        // unit and can be added.
        const std::string cashbackDigits = appendLeadingZeroForSetAmountCurrencyCode(cashback, currencyCode);
        // The sum in minor units, exactly: both texts are already twelve-digit minor units.
        const unsigned long long sum =
            std::stoull(amountDigits) + (cashbackDigits.size() <= 18 ? std::stoull(cashbackDigits) : 0ULL);
        // The total must also fit in twelve digits. 600000000000 and 500000000000 each fit, but
        // their sum of 1100000000000 is refused.
        if (sum > 999999999999ULL || cashbackDigits.size() > 18)
            return defer(52,
                         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: Invalid amount "
                         "+ cashback.",
                         false);
        // A value that really needs thirteen digits has already failed the sum test. What is left
        // for this line is a text made longer than twelve characters by leading zeros.
        if (cashbackDigits.size() > 12)
            return defer(
                52, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: Invalid cashback.",
                false);
        oroSwipeAppend(payload, oroSwipeBytesOf(cashbackDigits));
    }
    oroSwipeAppend(payload, currencyBytes);
    payload.push_back(typeCode);
    return payload;
}

// True means the amount was either sent or kept for the next startEmvWithData; false means the
// gate or one of the amount checks refused it.
bool EmvDevice3_EmvSwOldProtocl_MainController::setAmount(const Value& input) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kSetAmount)) return false;
    Value copy = input.is_object() ? input : Value::object();
    // Removed from a copy, so neither the checks nor the stored preset see an exponent chosen by
    // the app. The padding works from the currency code alone. Input that is not an object has
    // become an empty one and goes through the same checks.
    copy.erase("currencyExponent");
    Lock lock(core_.mutex());
    // Built even when the amount will only be stored, so a bad amount is reported at this call and
    // not first at the EMV start.
    const auto payload = amountPayloadOf(copy, true);
    if (!payload) return false;
    // The reader is waiting for an amount, so it is answered now. Clearing the flag makes the next
    // setAmount store a preset again unless the reader asks once more.
    if (record_.isRequestSetAmountByDevice) {
        record_.isRequestSetAmountByDevice = false;
        sendCommand(cmd::kSetAmount, *payload);
    } else {
        record_.presetAmountDict = copy;
    }
    return true;
}

void EmvDevice3_EmvSwOldProtocl_MainController::cancelSetAmount() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kSetAmount)) return;
    // A cancel uses the same command as the amount itself, with this single byte in place of the
    // amount block.
    sendCommand(cmd::kSetAmount, {0xF4});
}

// ---- Application, PIN, connectivity, online, confirmation, time, ID --------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::selectApplication(std::int32_t index) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kSelectApplication)) return;
    Lock lock(core_.mutex());
    // The index counts from zero. Before a list is known, or after it has been answered, the count
    // is 0 and every index is refused.
    if (index >= 0 && index < record_.numOfApplicationList) {
        // Reset before sending, so the same list cannot be answered twice.
        record_.numOfApplicationList = 0;
        // Sent counting from one, because 00 is what cancelSelectApplication sends. With three
        // applications, indexes 0 to 2 go out as 01 to 03.
        sendCommand(cmd::kSelectApplication, {static_cast<std::uint8_t>(index + 1)});
        return;
    }
    setIdle("selectApplication:");
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange");
}

void EmvDevice3_EmvSwOldProtocl_MainController::cancelSelectApplication() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kSelectApplication)) return;
    Lock lock(core_.mutex());
    record_.numOfApplicationList = 0;
    sendCommand(cmd::kSelectApplication, {0x00});
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendPinEntryResult(const std::string& pin) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kEnteringPin)) return;
    Bytes payload;
    // One byte per digit, holding its value and not its character: "1234" becomes 01 02 03 04. Any
    // other character becomes 00. No count is added.
    for (const char c : pin)
        payload.push_back(c >= '0' && c <= '9' ? static_cast<std::uint8_t>(c - '0') : 0x00);
    sendCommand(cmd::kEnteringPin, std::move(payload));
}

void EmvDevice3_EmvSwOldProtocl_MainController::bypassPinEntry() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kEnteringPin)) return;
    // Digits are sent as 00 to 09, so FF here and FE in cancelPinEntry cannot be mistaken for an
    // entered PIN.
    sendCommand(cmd::kEnteringPin, {0xFF});
}

void EmvDevice3_EmvSwOldProtocl_MainController::cancelPinEntry() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kEnteringPin)) return;
    sendCommand(cmd::kEnteringPin, {0xFE});
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendServerConnectivity(bool connected) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kConnectivity)) return;
    // Success is 00 and failure is 01, the reverse of a usual boolean. sendFinalConfirmResult and
    // sendVerifyIDResult use the same coding.
    sendCommand(cmd::kConnectivity, {static_cast<std::uint8_t>(connected ? 0x00 : 0x01)});
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendOnlineProcessResult(const std::string& tlv) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetDataFromServer)) return;
    Lock lock(core_.mutex());
    // The flag and the text are stored before sending, under one lock, so that a resend finds both
    // and repeats exactly this result.
    record_.isCalledSendOnlineProcessResult = true;
    record_.tempOnlineProcessResult = tlv;
    sendCommand(cmd::kGetDataFromServer, oroSwipeBytesOf(tlv));
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendOnlineProcessResultAgain() {
    Lock lock(core_.mutex());
    // There is no gate in this method. It sends only if a result was given since the last EMV
    // start, and it takes the text from the record.
    if (!record_.isCalledSendOnlineProcessResult) return;
    performSelector_stopAudioAfterPressedHome(10.0);
    sendCommand(cmd::kGetDataFromServer, oroSwipeBytesOf(record_.tempOnlineProcessResult));
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendFinalConfirmResult(bool confirmed) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kFinalConfirm)) return;
    sendCommand(cmd::kFinalConfirm, {static_cast<std::uint8_t>(confirmed ? 0x00 : 0x01)});
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendTerminalTime(const std::string& time) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kTerminalTime)) return;
    // The same six-byte coding as in startEmvWithData, but without a volume byte in front.
    sendCommand(cmd::kTerminalTime, oroSwipeTimeBytes(time));
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendVerifyIDResult(bool verified) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kVerifyID)) return;
    sendCommand(cmd::kVerifyID, {static_cast<std::uint8_t>(verified ? 0x00 : 0x01)});
}

// ---- Chip card ------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::powerOnIcc() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kPowerOnIcc)) return;
    {
        Lock lock(core_.mutex());
        // Names left over from an earlier exchange would otherwise still be in the ignore list
        // when the card is powered on.
        record_.ignoreCmdArray.clear();
    }
    sendCommand(cmd::kPowerOnIcc, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::powerOffIcc() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kPowerOffIcc)) return;
    sendCommand(cmd::kPowerOffIcc, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendApduApduLength(const std::string& apdu,
                                                                   std::int32_t length) {
    // Checked before the gate, so the error is raised without setIdle. The size is in hex digits,
    // and an odd one would leave half a byte.
    if (length > 65535 || apdu.size() % 2 != 0) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                   "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid APDU length.");
        return;
    }
    {
        Lock lock(core_.mutex());
        record_.isSendApduWithPkcs7 = false;
    }
    if (!isPassedCheckingBeforeSendCommand(cmd::kApduSend)) return;
    Bytes payload;
    // The length is the caller's number and is not worked out from the text: 5 is sent as 00 05.
    oroSwipeAppendU16(payload, length);
    oroSwipeAppend(payload, oroSwipeBytesOf(apdu));
    sendCommand(cmd::kApduSend, std::move(payload));
}

void EmvDevice3_EmvSwOldProtocl_MainController::sendApduWithPkcs7Padding(const std::string& apdu) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kApduSend)) return;
    {
        Lock lock(core_.mutex());
        // Tells this exchange apart from a plain one, since both use the same command.
        // sendApduApduLength sets the mark back to false.
        record_.isSendApduWithPkcs7 = true;
    }
    // These two bytes stand where sendApduApduLength puts the length. The text after them is sent
    // as given; no padding is added here.
    Bytes payload{0x00, 0x00};
    oroSwipeAppend(payload, oroSwipeBytesOf(apdu));
    sendCommand(cmd::kApduSend, std::move(payload));
}

// ---- Card data, KSN, encryption
// ----------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::getEmvCardData(const Value& input) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetEmvCardData)) return;
    core_.channel()->clearCommandHistory();
    {
        Lock lock(core_.mutex());
        // The timeout is only kept in the record. The reader receives the volume byte and nothing
        // else.
        record_.tempCheckCardTimeout =
            static_cast<std::int32_t>(ch3_value::integer(input, "checkCardTimeout", 120));
    }
    sendCommand(cmd::kGetEmvCardData, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::getEmvCardData() {
    getEmvCardData(Value{{"checkCardTimeout", 120}});
}

void EmvDevice3_EmvSwOldProtocl_MainController::getEmvCardNumber() {
    {
        Lock lock(core_.mutex());
        // The request that follows is the same as for getEmvCardData, so this mark is all that
        // shows the card number was asked for.
        isUsingGetEmvCardNumber_ = true;
    }
    getEmvCardData();
}

void EmvDevice3_EmvSwOldProtocl_MainController::encryptPinPan(const std::string& pin,
                                                              const std::string& pan) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kEncryptPin)) return;
    Bytes payload{volumeByte()};
    std::string panDigits = pan;
    // Filled with zeros on the right to a fixed twenty digits, which is ten bytes. The PIN is
    // filled to twelve digits, or six bytes, in the same way.
    if (panDigits.size() < 20) panDigits.append(20 - panDigits.size(), '0');
    std::string pinDigits = pin;
    if (pinDigits.size() < 12) pinDigits.append(12 - pinDigits.size(), '0');
    // Counts the digits before filling, so the zeros added can be told from real ones. A 16-digit
    // number is sent as 10 in hex and then ten bytes; PIN "1234" is sent as 04 12 34 00 00 00 00.
    payload.push_back(static_cast<std::uint8_t>(pan.size() & 0xFF));
    oroSwipeAppend(payload, oroSwipeBytesOf(panDigits));
    payload.push_back(static_cast<std::uint8_t>(pin.size() & 0xFF));
    oroSwipeAppend(payload, oroSwipeBytesOf(pinDigits));
    sendCommand(cmd::kEncryptPin, std::move(payload));
}

// Cuts the text into pieces, stores them and sends the first. encryptData and updateCAPK share the
// same record fields, so starting one transfer replaces the pieces of the other.
void EmvDevice3_EmvSwOldProtocl_MainController::sendPieces(std::string_view name, const std::string& hex) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    // The loop body runs at least once, so an empty text still gives one empty piece. A text of
    // 1000 digits gives pieces of 480, 480 and 40.
    do {
        // Tested before a 256th piece would be added, and before the record is touched, so a
        // refused text leaves the stored pieces as they were.
        if (pieces.size() == kOroSwipeMostPieces) {
            setIdle(name == cmd::kEncryptData ? "encryptData:" : "updateCAPK:");
            raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                       "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Data is too long.");
            return;
        }
        pieces.push_back(hex.substr(at, kOroSwipePieceDigits));
        at += kOroSwipePieceDigits;
    } while (at < hex.size());
    Lock lock(core_.mutex());
    record_.tempEncryptDataResult.clear();
    // The index counts from one, and sendPiece subtracts one to find the piece. It has to be set
    // together with the new list, or it would point into the wrong transfer.
    record_.currSendEncryptDataIndex = 1;
    record_.tempEncryptDataInputArray = std::move(pieces);
    sendPiece(name, 1);
}

// The data comes from currSendEncryptDataIndex, while pieceNumber only goes into the header. The
// two must agree, or a piece is sent under another one's number.
void EmvDevice3_EmvSwOldProtocl_MainController::sendPiece(std::string_view name, std::int32_t pieceNumber) {
    Lock lock(core_.mutex());
    const auto& pieces = record_.tempEncryptDataInputArray;
    const std::int64_t position = static_cast<std::int64_t>(record_.currSendEncryptDataIndex) - 1;
    // An index outside the list sends nothing and raises no error: with three pieces, index 4
    // gives position 3 and the call simply returns.
    if (position < 0 || position >= static_cast<std::int64_t>(pieces.size())) return;
    // Header of each piece: volume, number of pieces, number of this piece. The second of three
    // has 03 02 after the volume.
    Bytes payload{volumeByte(), static_cast<std::uint8_t>(pieces.size() & 0xFF),
                  static_cast<std::uint8_t>(pieceNumber & 0xFF)};
    oroSwipeAppend(payload, oroSwipeBytesOf(pieces[static_cast<std::size_t>(position)]));
    sendCommand(name, std::move(payload));
}

void EmvDevice3_EmvSwOldProtocl_MainController::encryptData(const std::string& hex) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kEncryptData)) return;
    sendPieces(cmd::kEncryptData, hex);
}

// ---- CAPK and EMV reports
// ------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::getCAPKList() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetCAPKList)) return;
    sendCommand(cmd::kGetCAPKList, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::getCAPKDetail(const Bytes& location) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetCAPKDetail)) return;
    Bytes payload{volumeByte()};
    oroSwipeAppend(payload, location);
    sendCommand(cmd::kGetCAPKDetail, std::move(payload));
}

void EmvDevice3_EmvSwOldProtocl_MainController::findCAPKLocation(const Bytes& ridAndIndex) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kFindCAPKLocation)) return;
    Bytes payload{volumeByte()};
    oroSwipeAppend(payload, ridAndIndex);
    sendCommand(cmd::kFindCAPKLocation, std::move(payload));
}

void EmvDevice3_EmvSwOldProtocl_MainController::updateCAPK(const Bytes& record) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kUpdateCAPK)) return;
    // Turned into hex so that it can use the same splitter; sendPiece turns each piece back into
    // bytes, at most 240 at a time.
    sendPieces(cmd::kUpdateCAPK, ch3_hex::encode(record));
}

void EmvDevice3_EmvSwOldProtocl_MainController::getEmvReportList() {
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetEmvReportList)) return;
    sendCommand(cmd::kGetEmvReportList, {volumeByte()});
}

void EmvDevice3_EmvSwOldProtocl_MainController::getEmvReport(const Bytes& index) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kGetEmvReport)) return;
    Bytes payload{volumeByte()};
    oroSwipeAppend(payload, index);
    sendCommand(cmd::kGetEmvReport, std::move(payload));
}

// ---- Tarmu exchange
// --------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::tarmuExchangeApdu(const std::string& apdu) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kExchangeApdu)) return;
    Bytes payload{volumeByte(), 0x1B, 0xFF, 0x00, 0x00};
    // The length counts bytes, so the digits are halved: "00A40400" is sent as 00 04 and then its
    // four bytes.
    oroSwipeAppendU16(payload, static_cast<std::int64_t>(apdu.size() / 2));
    oroSwipeAppend(payload, oroSwipeBytesOf(apdu));
    sendCommand(cmd::kExchangeApdu, std::move(payload));
}

void EmvDevice3_EmvSwOldProtocl_MainController::tarmuBatchExchangeApdu(const Value& batch) {
    if (!isPassedCheckingBeforeSendCommand(cmd::kExchangeApdu)) return;
    {
        Lock lock(core_.mutex());
        // Must come before the two assignments below, since it also resets the total and the
        // batch. Answers from an earlier batch are dropped as well.
        record_.clearBatchDataTempValue();
        // Kept separately because batchDataDict shrinks with each entry sent. A batch that is not
        // an object counts as empty, and then nothing is sent.
        record_.totalNumberOfBatch = batch.is_object() ? static_cast<std::int32_t>(batch.size()) : 0;
        record_.batchDataDict = batch.is_object() ? batch : Value::object();
    }
    sendOneCommandFromBatch(cmd::kExchangeApdu);
}

// Sends one entry and takes it out of the batch, so each further call moves on to the next. An
// empty batch ends the call without sending.
void EmvDevice3_EmvSwOldProtocl_MainController::sendOneCommandFromBatch(std::string_view name) {
    Lock lock(core_.mutex());
    if (record_.batchDataDict.empty()) return;
    const auto first = record_.batchDataDict.begin();
    // Key and value are copied out first, because erasing the entry invalidates what the iterator
    // points to.
    const std::string key = first.key();
    const Value item = first.value();
    record_.batchDataDict.erase(key);
    // After the erase, this is the record's only note of which entry is in flight.
    record_.currKeyOfSentBatch = key;
    // A missing position, an element that is not a text or an entry that is not an array gives an
    // empty text, which adds no bytes to the payload.
    const auto textAt = [&item](std::size_t i) {
        return item.is_array() && i < item.size() && item[i].is_string() ? item[i].get<std::string>()
                                                                         : std::string();
    };
    std::string keyIndex = textAt(0);
    // A single digit is not a whole byte, so "5" becomes "05".
    if (keyIndex.size() == 1) keyIndex.insert(0, "0");
    const std::string apdu = textAt(2);
    Bytes payload{volumeByte(), 0x21, 0xFF, 0x00, 0x00};
    // The length is the APDU in bytes plus a fixed 8: ten hex digits give 5 + 8 = 13, sent as 00
    // 0D.
    oroSwipeAppendU16(payload, static_cast<std::int64_t>(apdu.size() / 2 + 8) & 0xFFFF);
    oroSwipeAppend(payload, oroSwipeBytesOf(keyIndex));
    oroSwipeAppend(payload, oroSwipeBytesOf(textAt(1)));
    oroSwipeAppend(payload, oroSwipeBytesOf(apdu));
    ++record_.currNumOfSentBatch;
    sendCommand(name, std::move(payload));
}

}  // namespace draviton
