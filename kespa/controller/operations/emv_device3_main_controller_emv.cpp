// The EMV transaction on the current protocol: StartEmv with every setting of the transaction, the
// amount commands (set, preset, keypad entry) and both sides of the dialogue the reader leads
// (terminal time, application choice, identity check, final confirmation, online authorisation,
// display texts, transaction result).

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/commands/emv_device3_card_answers.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_core_routing.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Accepts ASCII digits alone, and an empty text also gives true, so a caller that needs content
// must test the length itself.
bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Twelve digits YYMMDDhhmmss as six bytes holding each pair's number.
Bytes terminalTimeBytes(std::string_view digits) {
    // "240131235959" gives 24, 1, 31, 23, 59, 59, that is 18 01 1F 17 3B 3B: plain numbers, not
    // packed decimal digits. The arithmetic relies on digits, so isValidTerminalTime has to pass
    // first. The loop condition keeps the second character of a pair inside the text.
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>((digits[i] - '0') * 10 + (digits[i + 1] - '0')));
    return out;
}

// The length test also excludes the empty text that isDigits would accept. This is a test of form:
// twelve digits, without a look at the calendar. StartEmv and sendTerminalTime share it, so both
// accept the same texts.
bool isValidTerminalTime(std::string_view text) {
    return text.size() == 12 && CH3_UtilityController::isNumeric(text) && isDigits(text);
}

std::string trimmed(std::string_view text) {
    // Blank means space, tab, line feed or carriage return, and characters between others are
    // kept. A text of blanks alone ends up empty, and the empty test in front of each loop
    // protects front and back from being called on it.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Repeated tags are removed first, then elements that are not text are passed over, and the rest
// is joined into one tag list. The false argument turns off tag validation in the conversion.
std::string joinedTags(const Value& tags) {
    const Value distinct = CH3_GenericChannelController::getNoDuplicatedValueArray(tags);
    std::vector<std::string> list;
    for (const auto& t : distinct)
        if (t.is_string()) list.push_back(t.get<std::string>());
    return ch3_value::text(CH3_TlvCodec::convertTagArrayToDolDataIsRequireTagValidation(list, false),
                           "dolString");
}

}  // namespace

// ---- StartEmv -------------------------------------------------------------------------------------------

namespace {

using StartEmvError = EmvDevice3_InputError;

// DF60 to DF68: the waits of each step, also handed whole to the OroPad controller.
void appendStartEmvTimeouts(const Value& input, Bytes& payload, Value& pieces) {
    // The tags go out in table order, not in numeric order, and a wait that is absent sends
    // nothing.
    static constexpr std::array<std::pair<const char*, const char*>, 6> kTimeouts{
        {{"checkCardTimeout", "DF60"},
         {"setAmountTimeout", "DF65"},
         {"selectApplicationTimeout", "DF64"},
         {"finalConfirmTimeout", "DF68"},
         {"pinEntryTimeout", "DF61"},
         {"onlineProcessTimeout", "DF67"}}};
    Bytes timeouts;
    for (const auto& [key, tag] : kTimeouts)
        if (ch3_value::has(input, key))
            appendTlvBytes(timeouts, tag, decimalAsHex(ch3_value::integer(input, key)));
    // The block is built apart from the payload because it has two uses: appended here for the
    // current protocol, and stored on its own for the older reader. The stored piece is present
    // even when no wait was given, and is then empty.
    payload.insert(payload.end(), timeouts.begin(), timeouts.end());
    pieces["timeoutTlvData"] = Value::binary(timeouts);
}

// The void or refund of an earlier sale (OroPad only) and the card scheme.
std::optional<StartEmvError> buildVoidOrRefund(const Value& input, Value& pieces) {
    // Nothing here touches the payload for the current protocol; the results go into the pieces
    // alone. The checks still apply on both protocols, because the build calls this before it
    // knows of any use for the pieces.
    Bytes voidOrRefund;
    if (ch3_value::has(input, "voidType"))
        appendTlvBytes(voidOrRefund, "DF8234", decimalAsHex(ch3_value::integer(input, "voidType"), 2));
    if (ch3_value::has(input, "authCode"))
        appendTlv(voidOrRefund, "DF8235", ch3_value::text(input, "authCode"));
    if (ch3_value::has(input, "systemRef"))
        appendTlv(voidOrRefund, "DF8236", ch3_value::text(input, "systemRef"));
    if (ch3_value::has(input, "transactionNo"))
        appendTlv(voidOrRefund, "DF826C", ch3_value::text(input, "transactionNo"));
    if (ch3_value::has(input, "transactionDate")) {
        const std::string date = ch3_value::text(input, "transactionDate");
        // Four characters are required, such as "0131" for 31 January. The length is what is
        // tested, so the text is passed on as given.
        if (date.size() != 4)
            return StartEmvError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                 "Invalid transactionDate length. transactionDate format is MMDD."};
        appendTlv(voidOrRefund, "DF826D", date);
    }
    // Stored even when none of the keys was present, so the receiver finds an empty block rather
    // than a missing one. The card scheme below differs: its piece exists just when the input
    // names a scheme.
    pieces["voidOrRefundTlvData"] = Value::binary(voidOrRefund);
    if (ch3_value::has(input, "cardScheme")) {
        Bytes scheme;
        // The value sent is one above the app's: cardScheme 0 goes out as 1, and 3 as 4.
        appendTlvBytes(scheme, "DF8318", decimalAsHex(ch3_value::integer(input, "cardScheme") + 1, 2));
        pieces["cardSchemeData"] = Value::binary(scheme);
    }
    return std::nullopt;
}

// The EMV option, the terminal time and the transaction type.
std::optional<StartEmvError> appendStartEmvTransaction(const Value& input, Bytes& payload, Value& pieces) {
    if (ch3_value::has(input, "emvOption")) {
        const std::int64_t option = ch3_value::integer(input, "emvOption");
        // Full is sent as 01 and normal as 00. Another option adds no DF20 and raises no error.
        if (option == kEmvOptionNormal || option == kEmvOptionFull)
            appendTlvBytes(payload, "DF20", {static_cast<std::uint8_t>(option == kEmvOptionFull ? 1 : 0)});
    }
    if (ch3_value::has(input, "terminalTime")) {
        const std::string time = ch3_value::text(input, "terminalTime");
        // Checked before conversion, because terminalTimeBytes does arithmetic on the characters
        // without testing them.
        if (!isValidTerminalTime(time))
            return StartEmvError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                 "ErrorType_InvalidInput_InvalidDataFormat"};
        appendTlvBytes(payload, "DF04", terminalTimeBytes(time));
    }
    if (ch3_value::has(input, "transactionType")) {
        // The app's type number is mapped to the one-byte value of tag 9C, then used twice: in the
        // payload and as a piece of its own for the older reader.
        Bytes typeTlv;
        appendTlvBytes(typeTlv, "9C",
                       {EmvDevice3_Amount::getAmountTagValue_TransactionType_UC(
                           ch3_value::integer(input, "transactionType"))});
        payload.insert(payload.end(), typeTlv.begin(), typeTlv.end());
        pieces["transactionTypeTlvData"] = Value::binary(typeTlv);
    }
    return std::nullopt;
}

// The order ID, the random number, the session keys (hex) and the display-text switch.
std::optional<StartEmvError> appendStartEmvKeys(const Value& input, Bytes& payload) {
    if (ch3_value::has(input, "orderID")) appendTlv(payload, "DF21", ch3_value::text(input, "orderID"));
    if (ch3_value::has(input, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(input, "randomNumber"));
    // Same tags and same length rule as in the check-card command, so a change to one belongs in
    // the other.
    static constexpr std::array<std::pair<const char*, const char*>, 3> kKeys{
        {{"encPinKey", "DF8254"}, {"encDataKey", "DF8255"}, {"encMacKey", "DF8256"}}};
    for (const auto& [key, tag] : kKeys) {
        // Check and append share one loop here, so a good first key may already be in the payload
        // when a later one is refused. That does no harm because the caller stops on the error and
        // never sends that payload.
        if (!ch3_value::has(input, key)) continue;
        const std::string value = ch3_value::text(input, key);
        if (value.size() % 2 != 0)
            return StartEmvError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                 std::string("Invalid hex string format of ") + key};
        appendTlv(payload, tag, value);
    }
    // Without the key no DF22 is sent, while false sends an explicit 00.
    if (ch3_value::has(input, "enableDisplayText"))
        appendTlvBytes(payload, "DF22",
                       {static_cast<std::uint8_t>(ch3_value::flag(input, "enableDisplayText") ? 1 : 0)});
    return std::nullopt;
}

// The amount of the input, checked, or else the preset amount (`preset`, when one is kept).
std::optional<StartEmvError> appendStartEmvAmount(const Value& input, bool current, const Value& preset,
                                                  Bytes& payload, Value& pieces) {
    if (!ch3_value::has(input, "amount")) {
        // The preset is null when none is kept, and an empty object counts as none too, so
        // StartEmv then goes out without an amount. There is no second check here: setAmount
        // validated the amount before keeping it.
        if (preset.is_object() && !preset.empty()) {
            const Bytes amount =
                EmvDevice3_Amount::getAmountPayload_CompletedAmount_StartEmvOrSetAmount(preset);
            payload.insert(payload.end(), amount.begin(), amount.end());
        }
        return std::nullopt;
    }
    // Works on a copy because the exponent may be removed and the caller's input is constant.
    // Outside the current protocol currencyExponent is dropped before both the check and the
    // encoding, so the two see the same amount.
    Value checked = input;
    if (!current) checked.erase("currencyExponent");
    if (const auto e = EmvDevice3_Amount::isValidAmount_InputData_StartEmvOrSetAmount(checked))
        return StartEmvError{e->errorType, e->message};
    const Bytes amount = EmvDevice3_Amount::getAmountPayload_CompletedAmount_StartEmvOrSetAmount(checked);
    payload.insert(payload.end(), amount.begin(), amount.end());
    pieces["amountTlvData"] = Value::binary(amount);
    return std::nullopt;
}

// The tags of the encrypted messages, the extra data, quick chip and the terminal capabilities.
void appendStartEmvOptions(const Value& input, Bytes& payload) {
    static constexpr std::array<std::pair<const char*, const char*>, 3> kTagLists{
        {{"encOnlineMessageTags", "DFDF02"},
         {"encBatchDataTags", "DFDF45"},
         {"encReversalDataTags", "DFDF46"}}};
    for (const auto& [key, tag] : kTagLists) {
        const auto* tags = ch3_value::find(input, key);
        // A value that is not an array is passed over without an error, and no tag is sent for it.
        if (tags && tags->is_array()) appendTlv(payload, tag, joinedTags(*tags));
    }
    if (ch3_value::has(input, "data")) appendTlv(payload, "DF8314", ch3_value::text(input, "data"));
    if (ch3_value::has(input, "epbRandomNumber"))
        appendTlv(payload, "DF8321", ch3_value::text(input, "epbRandomNumber"));
    // The tag has the opposite sense of the key: disableQuickChip true sends 00 and false sends
    // 01. Just numbers and booleans are taken; a value of another type, such as a text, adds no
    // tag.
    if (const auto* quick = ch3_value::find(input, "disableQuickChip");
        quick && (quick->is_number() || quick->is_boolean()))
        appendTlvBytes(payload, "DF8356",
                       {static_cast<std::uint8_t>(ch3_value::flag(input, "disableQuickChip") ? 0 : 1)});
    if (ch3_value::has(input, "terminalCapabilities")) {
        static constexpr std::array<const char*, 4> kCapabilities{"60F0C8", "6020C8", "60B0C8", "6008C8"};
        // The app's numbers 253 to 256 select entries 0 to 3: 254 minus 253 is 1, which gives
        // 6020C8. The range test comes first so that the index stays inside the table.
        const std::int64_t c = ch3_value::integer(input, "terminalCapabilities");
        appendTlv(payload, "9F33",
                  c >= 253 && c <= 256 ? kCapabilities[static_cast<std::size_t>(c - 253)] : "");
    }
}

// The record's marks of a new transaction.
void beginStartEmvRecord(EmvDevice3_CmdTempData& record) {
    // Marks that the data callbacks to come belong to a StartEmv.
    record.setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterStartEmvWithData, true);
    record.with([](auto& f) {
        // Setting the once-only marks back to false lets each of these three callbacks be raised
        // again in the new transaction; left at true, they would still count as raised by the
        // previous one.
        for (const char* once :
             {"PS_onOnlineProcessDataDetected", "PS_onBatchDataDetected", "PS_onReversalDataDetected"})
            f.oneTimeCallbackDict[once] = false;
    });
    record.clearCommandHistory();
}

// The payload (and the OroPad pieces) of the input; the first input error stops the build.
std::optional<StartEmvError> buildStartEmvPayload(EmvDevice3_CmdTempData& record, const Value& input,
                                                  bool current, Bytes& payload, Value& pieces) {
    // The order of the steps below is the order of the tags in the payload. An error leaves at
    // once, and the caller then discards both the payload and the pieces.
    if (current) appendTlvBytes(payload, "DF39", {0x03, 0xE8});
    appendStartEmvTimeouts(input, payload, pieces);
    // Runs on the current protocol as well, so a transactionDate of the wrong length refuses
    // StartEmv there too, although its result is used by the older reader alone.
    if (auto error = buildVoidOrRefund(input, pieces)) return error;
    if (auto error = appendStartEmvTransaction(input, payload, pieces)) return error;
    // Without checkCardMode no mode is sent, and the choice is not filled in here.
    if (ch3_value::has(input, "checkCardMode")) {
        const Bytes mode = emv3_card::checkCardModeData(input);
        payload.insert(payload.end(), mode.begin(), mode.end());
    }
    if (auto error = appendStartEmvKeys(input, payload)) return error;
    // An amount in the input wins, so the preset is not even read then. Otherwise it is copied out
    // of the record, which allows the record to be cleared further down while the copy is in use.
    const Value preset = ch3_value::has(input, "amount") ? Value() : record.read([](const auto& f) {
        return f.amountDataDict.contains(emv3_key::kEmvDevice3_AmountDataDict_PresetAmountDict)
                   ? f.amountDataDict[emv3_key::kEmvDevice3_AmountDataDict_PresetAmountDict]
                   : Value();
    });
    if (auto error = appendStartEmvAmount(input, current, preset, payload, pieces)) return error;
    // The preset amount serves one StartEmv, whatever becomes of it.
    record.clearPresetAmountData();
    appendStartEmvOptions(input, payload);
    // The same rule as in the check-card command: the text is sent whenever it is present, and
    // missing text is an error in QR mode.
    if (ch3_value::has(input, "qrCodeData")) {
        appendTlv(payload, "DF851F", ch3_value::text(input, "qrCodeData"));
    } else if (emv3_card::isCheckCardMode(EmvDevice3_GlobalEnum_CheckCardMode_QRCode, input)) {
        return StartEmvError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Missing qrCodeData input"};
    }
    return std::nullopt;
}

// The dialogue answers pass their single text argument to run under this key, so the check and the
// encoder read it back through this one place.
std::string emvString1(const Value& in) {
    return ch3_value::text(in, emv3_key::kEmvDevice3_Wrapper_StringData1);
}

}  // namespace

// StartEmv: the record's marks of a new transaction on every core; an old OroSwipe reader takes the input
// as it is, an old OroPad reader the TLV pieces built here, after the same input checks as the current
// protocol.
bool emv3_steps::startEmv_Internal::flow(Host& h, const Value& input) {
    // The result is true just when the command was sent on the current protocol. Refused inputs
    // and calls handed to an older controller return false.
    constexpr EmvDevice3_Op op = EmvDevice3_Op::startEmv_Internal;
    // Admission comes first: a refused StartEmv must not reset the marks and history of a
    // transaction that may be under way.
    if (!h.admit(op, emv3_row::HostCmd_StartEmv_0x8200, input)) return false;
    EmvDevice3_CmdTempData& record = *h.cmdTempData();
    beginStartEmvRecord(record);
    const std::int32_t core = h.getApiCoreFormat();
    // The OroPad core is left out here because its controller needs the TLV pieces, which are not
    // built yet. It is routed further down, once the input has passed the checks.
    if (core != EmvDevice3_ApiCoreFormat_OroPad0) {
        const EmvDevice3_LegacyCall legacy{
            [&input](Swipe& l) {
                // The presence of terminalTime selects the call: with it the whole input is handed
                // over, without it just the EMV option.
                if (ch3_value::has(input, "terminalTime")) {
                    l.startEmvWithData(input);
                } else {
                    l.startEmv(static_cast<std::int32_t>(ch3_value::integer(input, "emvOption")));
                }
            },
            nullptr};
        // False means there is nothing left to do here, so no payload is built. True lets the flow
        // go on to the current protocol.
        if (!h.routeByCore(op, legacy)) return false;
    }
    // Cleared for the new transaction once the call is known to continue past the older swipe
    // controller.
    record.setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterSwipeStartPinEnty, false);
    const bool current = core == EmvDevice3_ApiCoreFormat_EmvDevice;
    Bytes payload;
    Value pieces = Value::object();
    // The command was admitted above, so the error goes through reportInputError, which also
    // releases the admission. A plain raiseError would leave StartEmv in flight and hold that
    // admission.
    if (const auto error = buildStartEmvPayload(record, input, current, payload, pieces)) {
        h.reportInputError(error->type, error->message);
        return false;
    }
    if (!current) {
        // The closure refers to input and pieces, which live no longer than this call, so it must
        // be run before flow returns and not be stored. The first slot is empty because the swipe
        // core was dealt with above.
        const EmvDevice3_LegacyCall legacy{
            nullptr, [&input, &pieces](Pad& l) { l.startEmvWithDataTlvDataDict(input, pieces); }};
        h.routeByCore(op, legacy);
        return false;
    }
    // The payload is moved and must not be used after this line.
    h.sendCommandData(emv3_row::HostCmd_StartEmv_0x8200, std::move(payload));
    return true;
}

void EmvDevice3_MainController::startEmv_Internal(const Value& input) {
    run(EmvDevice3_Op::startEmv_Internal, input);
}

// ---- Amounts --------------------------------------------------------------------------------------------

// The amount is checked before anything else; a reader not known yet, one without a display that did not
// ask for it, or a core that routes the amount nowhere keeps it as the preset amount of the next StartEmv.
// An old reader's own answer is the result.
bool emv3_steps::setAmount::flow(Host& h, const Value& input) {
    EmvDevice3_CmdTempData& record = *h.cmdTempData();
    // An input that is not an object becomes an empty one, so it meets the ordinary amount check
    // instead of needing a case of its own.
    Value copy = input.is_object() ? input : Value::object();
    const std::int32_t core = h.getApiCoreFormat();
    if (core == EmvDevice3_ApiCoreFormat_OroPad0) copy.erase("currencyExponent");
    if (const auto e = EmvDevice3_Amount::isValidAmount_InputData_StartEmvOrSetAmount(copy)) {
        // Nothing has been admitted at this point, so raiseError is enough; reportInputError would
        // release an admission this call does not hold.
        h.raiseError(e->errorType, e->message);
        return false;
    }
    // Stores the amount in place of an earlier preset and sends nothing. The result is true, so
    // the app sees a kept amount as accepted, just like one that was sent.
    const auto keep = [&] {
        record.with([&](auto& f) {
            f.amountDataDict[emv3_key::kEmvDevice3_AmountDataDict_PresetAmountDict] = input;
        });
        return true;
    };
    // With no known product there is neither a route nor a display to ask about, so this comes
    // before both questions.
    if (h.isUnknownProduct()) return keep();
    // The legacy answer is the operation's result, and the gate comes only on the current protocol, so
    // the row's decision is read here rather than applied by routeByCore.
    const emv3_routing::Route route = emv3_op::descriptor(EmvDevice3_Op::setAmount).decisionOn(core).route;
    // The older controller may be absent. The null test then makes the result false, and the
    // amount is not kept as a preset.
    if (route == emv3_routing::Route::Legacy && core == EmvDevice3_ApiCoreFormat_OroSwipe0) {
        auto legacy = h.oroSwipe();
        return legacy && legacy->setAmount(copy);
    }
    if (route == emv3_routing::Route::Legacy && core == EmvDevice3_ApiCoreFormat_OroPad0) {
        auto legacy = h.oroPad();
        return legacy && legacy->setAmount(copy);
    }
    // What is left here is a route other than the current protocol, or a legacy route on a core
    // without a branch above. Both keep the amount, and neither takes an admission.
    if (route != emv3_routing::Route::Current) return keep();
    if (!h.admit(EmvDevice3_Op::setAmount, emv3_row::HostCmd_SetAmount_0x8206, copy)) return false;
    // The presence of the mark counts, not its value, so taking back a request means removing the
    // entry rather than setting it to false.
    const bool askedByReader = record.read([](const auto& f) {
        return f.amountDataDict.contains(emv3_key::kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice);
    });
    // A reader with a display passes straight on. One without passes just when it asked for the
    // amount itself, since it is then waiting for this answer.
    if (!h.isProductHasLCD() && !askedByReader) {
        // A reader without a display takes the amount with its next StartEmv.
        h.releaseAdmission();
        return keep();
    }
    // The amount now goes straight to the reader, so an older preset is dropped; otherwise the
    // next StartEmv without an amount would pick it up.
    record.clearPresetAmountData();
    h.sendCommandData(emv3_row::HostCmd_SetAmount_0x8206,
                      EmvDevice3_Amount::getAmountPayload_CompletedAmount_StartEmvOrSetAmount(copy));
    return true;
}

// The result matters here: true for an amount that was sent or kept, or an older reader's own
// answer; false for a refusal.
bool EmvDevice3_MainController::setAmount(const Value& input) { return run(EmvDevice3_Op::setAmount, input); }

void EmvDevice3_MainController::cancelSetAmount() { run(EmvDevice3_Op::cancelSetAmount, Value::object()); }

emv3_steps::Refusal emv3_steps::enableInputAmount::check(Host&, const Value& input) {
    // Uses the check made for keypad entry, not the one shared by StartEmv and setAmount, since
    // this input asks the cardholder for an amount.
    if (const auto e = EmvDevice3_Amount::isValidAmount_InputData_EnableInputAmount(input))
        return EmvDevice3_InputError{e->errorType, e->message};
    return std::nullopt;
}

emv3_steps::Payload emv3_steps::enableInputAmount::encode(Host&, const Value& input) {
    // The false argument selects the current protocol's form of the payload. The input is not
    // checked again, as check has already judged it.
    return {EmvDevice3_Amount::getAmountPayload_CompletedAmount_EnableInputAmountIsOldProtocol(input, false),
            std::nullopt};
}

void EmvDevice3_MainController::enableInputAmount(const Value& input) {
    run(EmvDevice3_Op::enableInputAmount, input);
}

void EmvDevice3_MainController::disableInputAmount() {
    run(EmvDevice3_Op::disableInputAmount, Value::object());
}

// ---- Dialogue answers -----------------------------------------------------------------------------------

emv3_steps::Refusal emv3_steps::sendTerminalTime::check(Host&, const Value& input) {
    // Returning nothing means accepted. Encode relies on this test, because it turns the
    // characters into numbers without looking at them.
    if (isValidTerminalTime(emvString1(input))) return std::nullopt;
    return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                 "ErrorType_InvalidInput_InvalidDataFormat: Invalid terminal time."};
}

emv3_steps::Payload emv3_steps::sendTerminalTime::encode(Host&, const Value& input) {
    Bytes payload;
    // Same tag and same six-byte form as the terminal time inside StartEmv.
    appendTlvBytes(payload, "DF04", terminalTimeBytes(emvString1(input)));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::sendTerminalTime(const std::string& terminalTime) {
    run(EmvDevice3_Op::sendTerminalTime, Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, terminalTime}});
}

// The index must name one of the applications the reader offered; the offer is spent either way.
emv3_steps::Payload emv3_steps::selectApplication::encode(Host& h, const Value& input) {
    const auto index =
        static_cast<std::int32_t>(ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue1));
    // Indexes count from 0: with three applications offered, 0 to 2 pass and 3 is refused. With no
    // offer the count is 0, so no index passes. Testing the index and clearing the count are done
    // in one visit to the record, and an accepted index uses up the offer.
    const bool inRange = h.cmdTempData()->with([index](auto& f) {
        if (index < 0 || index >= f.numOfApplicationList) return false;
        f.numOfApplicationList = 0;
        return true;
    });
    if (!inRange)
        return {{},
                EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                      "ErrorType_InvalidInput_InputValueOutOfRange 06"}};
    Bytes payload;
    // The index is sent as the app gave it, still counted from 0.
    appendTlvBytes(payload, "DF24", decimalAsHex(index, 2));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::selectApplication(std::int32_t applicationIndex) {
    run(EmvDevice3_Op::selectApplication, Value{{emv3_key::kEmvDevice3_Wrapper_IntValue1, applicationIndex}});
}

void EmvDevice3_MainController::cancelSelectApplication() {
    run(EmvDevice3_Op::cancelSelectApplication, Value::object());
}

void EmvDevice3_MainController::sendVerifyIDResult(bool isSuccess) {
    // The yes or no travels under the common boolean key, which the final confirmation and the
    // server connectivity use too.
    run(EmvDevice3_Op::sendVerifyIDResult, Value{{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, isSuccess}});
}

void EmvDevice3_MainController::sendFinalConfirmResult(bool isConfirmed) {
    // Plain confirmation is the same command with an empty TLV text, so both forms share one path.
    sendFinalConfirmResultWithData(isConfirmed, {});
}

void EmvDevice3_MainController::sendFinalConfirmResultWithData(bool isConfirmed, const std::string& tlv) {
    run(EmvDevice3_Op::sendFinalConfirmResult, Value{{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, isConfirmed},
                                                     {emv3_key::kEmvDevice3_Wrapper_StringData1, tlv}});
}

void EmvDevice3_MainController::sendOnlineProcessResult(const std::string& tlv) {
    // Blanks around the text, such as a line end left from a server's answer, are removed before
    // it enters the command; the inside of the text is left alone.
    run(EmvDevice3_Op::sendOnlineProcessResult,
        Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, trimmed(tlv)}});
}

// Nothing goes to a reader with current firmware (its descriptor routes it nowhere there).
void EmvDevice3_MainController::sendServerConnectivity(bool isConnected) {
    run(EmvDevice3_Op::sendServerConnectivity,
        Value{{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, isConnected}});
}

}  // namespace draviton
