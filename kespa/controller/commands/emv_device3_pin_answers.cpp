/*
 * Decodes the reader's answers about PIN entry and encryption and passes them to the app as
 * events. rows() picks the handler by received name; two names lead to pinRequest and two to
 * pinEntryResult, so a change to either handler affects both messages. The three result handlers
 * fill two containers side by side: a result object with named entries, and the event's own
 * dictionary, into which that object is moved last. pinEntryResult alone can end in PS_onError;
 * the encryption handlers report failure inside their normal event.
 */
#include "kespa/controller/commands/emv_device3_pin_answers.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

// The reader's error text of DF822D (with DF827C), or none.
std::optional<Value> readerErrorMessage(const Value& tlv) {
    // DF822D decides whether there is a message at all; DF827C merely adds detail to it and is
    // ignored when it comes alone.
    if (!ch3_value::has(tlv, "DF822D")) return std::nullopt;
    std::optional<std::string> extra;
    if (ch3_value::has(tlv, "DF827C")) extra = ch3_value::text(tlv, "DF827C");
    return emv3_status::decodeErrorStatus_DF822DAdditionalInfoTagValue(ch3_value::text(tlv, "DF822D"),
                                                                       extra)["errorMessage"];
}

}  // namespace

// Kept by reference: the host has to live longer than this decoder.
EmvDevice3_PinAnswers::EmvDevice3_PinAnswers(Host& host) : host_(host) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_PinAnswers>> EmvDevice3_PinAnswers::rows() {
    using A = EmvDevice3_PinAnswers;
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceAck_StartPinEntry_0x0105", [](A& a, const Value& t) { a.pinRequest(t); }},
        {"DeviceCmd_RequestPinEntry_0x0212", [](A& a, const Value& t) { a.pinRequest(t); }},
        {"DeviceAck_sendPinEntryResult_0x0215", emv3NothingToDecode<A>},
        {"DeviceResult_ReturnPinEntryResult_0x0106", [](A& a, const Value& t) { a.pinEntryResult(t); }},
        {"DeviceResult_ReturnPinEntryResult_0x0210", [](A& a, const Value& t) { a.pinEntryResult(t); }},
        {"DeviceResult_EncryptPin_0x0237", [](A& a, const Value& t) { a.encryptPinResult(t); }},
        {"DeviceAck_EncryptData_0x010F", emv3NothingToDecode<A>},
        {"DeviceResult_EncryptData_0x0112", [](A& a, const Value& t) { a.encryptDataResult(t); }},
    };
    return kRows;
}

void EmvDevice3_PinAnswers::pinRequest(const Value& tlv) {
    // The host's default is set first and replaced by an explicit 00 (phone) or 01 (keypad); any
    // other text in DF8205 leaves the default standing.
    std::int32_t source = host_.defaultPinEntryKeySource();
    const std::string chosen = ch3_value::text(tlv, "DF8205");
    if (chosen == "00") source = EmvDevice3_GlobalEnum_PinEntrySource_Phone;
    if (chosen == "01") source = EmvDevice3_GlobalEnum_PinEntrySource_Keypad;
    host_.raiseEventLater(Unified::PS_onRequestPinEntry,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, source}}));
}

// The optional tags are gathered before DF51 is judged, since the same dictionary serves both the
// result and the error events.
void EmvDevice3_PinAnswers::pinEntryResult(const Value& tlv) {
    Value result = Value::object();
    EmvDevice3_EventDict dict;
    if (ch3_value::has(tlv, "CE")) {
        result["epb"] = ch3_value::text(tlv, "CE");
        dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = result["epb"];
    }
    if (ch3_value::has(tlv, "DF05")) {
        result["ksn"] = ch3_value::text(tlv, "DF05");
        dict.values[emv3_key::kEmvDevice3_Wrapper_StringData2] = result["ksn"];
    }
    if (ch3_value::has(tlv, "DF5C")) result["encWorkingKey"] = ch3_value::text(tlv, "DF5C");
    if (ch3_value::has(tlv, "CA")) result["randomNumber"] = ch3_value::text(tlv, "CA");
    // Overwrites StringData1, so an error event carries the message there and not the PIN block.
    // The dictionary is moved out, which is why a caller must return straight after the call and
    // not touch it again.
    const auto error = [&](std::int32_t type, std::string message) {
        dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = type;
        dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = std::move(message);
        host_.raiseEventLater(Unified::PS_onError, std::move(dict));
    };
    if (!ch3_value::has(tlv, "DF51")) {
        error(EmvDevice3_GlobalEnum_ErrorType_Unknown,
              emv3_status::getErrorMessage_MissingMandatoryTag("DF51"));
        return;
    }
    const std::string text = ch3_value::text(tlv, "DF51");
    // Indexed by the DF51 status: 00 gives 198, 04 gives 202 and 06 gives 205. The -3 at index 3
    // just fills the slot, because status 3 returns as an error before the lookup.
    static constexpr std::array<std::int32_t, 7> kResults{198, 199, 200, -3, 202, 204, 205};
    const std::int64_t status = hexValue(text);
    // Must come before the table lookup, or the placeholder at index 3 would reach the app as a
    // result.
    if (status == 3) {
        error(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "ErrorType_InvalidInput - Key error (0106/0210)");
        return;
    }
    // Tested ahead of the range check below, which would otherwise report 7 as an unknown status
    // and lose the specific message.
    if (status == 7) {
        error(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
              "ErrorType_InvalidInput: Invalid input in startPinEntry.");
        return;
    }
    // Keeps the index within the seven table entries; a negative status is refused too, as the
    // cast below would turn it into a huge index.
    if (status < 0 || status > 6) {
        error(EmvDevice3_GlobalEnum_ErrorType_UnknownStatus,
              emv3_status::getErrorMessage_UnknownStatusTagValue("DF51", text));
        return;
    }
    // Only 0 to 2 and 4 to 6 get this far.
    dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = kResults[static_cast<std::size_t>(status)];
    dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(result);
    host_.raiseEventLater(Unified::PS_onReturnPinEntryResult, std::move(dict));
}

void EmvDevice3_PinAnswers::encryptPinResult(const Value& tlv) {
    Value result = Value::object();
    EmvDevice3_EventDict dict;
    // The chained assignment runs from right to left, storing the text in the event first and then
    // in the result object.
    if (ch3_value::has(tlv, "CE"))
        result["epb"] = dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = ch3_value::text(tlv, "CE");
    if (ch3_value::has(tlv, "DF05"))
        result["ksn"] = dict.values[emv3_key::kEmvDevice3_Wrapper_StringData2] = ch3_value::text(tlv, "DF05");
    if (ch3_value::has(tlv, "DF5C")) result["encWorkingKey"] = ch3_value::text(tlv, "DF5C");
    if (ch3_value::has(tlv, "CA")) result["randomNumber"] = ch3_value::text(tlv, "CA");
    if (auto message = readerErrorMessage(tlv)) result["errorMessage"] = std::move(*message);
    // Success is derived from the PIN block itself, not from a status tag, so an empty CE counts
    // as a failure. This has to be read before the result object is moved away in the next step.
    dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = !ch3_value::text(result, "epb").empty();
    dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(result);
    host_.raiseEventLater(Unified::PS_onReturnEncryptPinResult, std::move(dict));
}

void EmvDevice3_PinAnswers::encryptDataResult(const Value& tlv) {
    Value result = Value::object();
    EmvDevice3_EventDict dict;
    // Without DE neither isSuccess nor BoolStatus1 is set and the error text is not looked at, yet
    // the event is still raised with the remaining data. The app therefore sees no verdict rather
    // than a failure.
    if (ch3_value::has(tlv, "DE")) {
        const bool ok = ch3_value::text(tlv, "DE") == "00";
        result["isSuccess"] = ok;
        dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = ok;
        if (auto message = readerErrorMessage(tlv)) result["errorMessage"] = std::move(*message);
    }
    if (ch3_value::has(tlv, "DF1F"))
        result["encData"] = dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1] =
            ch3_value::text(tlv, "DF1F");
    // The KSN of encrypted data comes in DF06, whereas the PIN handlers take theirs from DF05.
    if (ch3_value::has(tlv, "DF06"))
        result["ksn"] = dict.values[emv3_key::kEmvDevice3_Wrapper_StringData2] = ch3_value::text(tlv, "DF06");
    if (ch3_value::has(tlv, "DF0B")) result["mac"] = ch3_value::text(tlv, "DF0B");
    if (ch3_value::has(tlv, "CA")) result["randomNumber"] = ch3_value::text(tlv, "CA");
    dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(result);
    host_.raiseEventLater(Unified::PS_onReturnEncryptDataResult, std::move(dict));
}

}  // namespace draviton
