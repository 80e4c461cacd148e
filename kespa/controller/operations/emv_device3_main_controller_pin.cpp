// PIN services on the current protocol: PIN entry on the reader, a PIN typed on the phone, cancel and
// bypass, PIN and data encryption by the reader, and the reader's PIN requests and results. A PIN
// travels one digit per byte (DF28); it never reaches a log.

#include <algorithm>
#include <array>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Checks and encodes PIN entry, PIN results, cancel requests, and PIN or data encryption for the
// reader. The public methods wrap their arguments in a value and give it to run, and the steps
// named after each operation then check the input, adapt it for a legacy controller or encode it
// as tag-length-value items. Checks keep no cleaned copy, so later steps extract and strip the
// same fields again. Starting a PIN entry leaves a mark in the shared command record, which a
// later cancel reads to name the command it ends.
constexpr std::int64_t kDefaultPinEntryTimeout = 120;

// Used for both PIN entry and PIN encryption. The order here is the order of the items sent, and
// also decides which bad field is named first.
constexpr std::array<std::pair<const char*, const char*>, 3> kKeyTags{
    {{"encPinKey", "DF8254"}, {"encDataKey", "DF8255"}, {"encMacKey", "DF8256"}}};

// Removes the space character alone; tabs and line breaks stay and are left for the checks to
// refuse.
std::string withoutSpaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// One byte per PIN digit, each holding the digit's value.
Bytes pinDigits(std::string_view pin) {
    // The text 1234 becomes the bytes 01 02 03 04. The subtraction holds for the characters 0 to 9
    // only, so isPinDigits must have accepted the text first.
    Bytes out;
    out.reserve(pin.size());
    for (char c : pin) out.push_back(static_cast<std::uint8_t>(c - '0'));
    return out;
}

// The second test pins every character to 0 through 9, whatever else isNumeric may accept, because
// pinDigits depends on that range. It is true for empty text, so the length checks in the callers
// are what surely rule out an empty PIN.
bool isPinDigits(std::string_view pin) {
    return CH3_UtilityController::isNumeric(pin) &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends the three key fields; the message of the first odd-length one instead.
std::optional<std::string> appendKeyFields(Bytes& out, const Value& input) {
    for (const auto& [key, tag] : kKeyTags) {
        // Absent keys are skipped. A failure can leave earlier key items in out, so a caller that
        // gets a message must drop the buffer.
        if (!ch3_value::has(input, key)) continue;
        const std::string value = ch3_value::text(input, key);
        if (value.size() % 2 != 0) return std::string("Invalid hex string format of ") + key;
        appendTlv(out, tag, value);
    }
    return std::nullopt;
}

std::string pinOf(const Value& input) {
    return ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
}

}  // namespace

// ---- Steps ----------------------------------------------------------------------------------------------

namespace emv3_steps::startPinEntry_Internal {

Refusal check(Host& h, const Value& input) {
    // The cancelPinEntry step reads this mark to choose the command it names.
    h.cmdTempData()->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterSwipeStartPinEnty, true);
    // A scratch buffer: the fields are appended just to find an odd length, and the bytes are
    // thrown away. Encoding builds them again.
    Bytes keys;
    if (const auto odd = appendKeyFields(keys, input))
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, *odd};
    return std::nullopt;
}

// The OroPad controller takes the payload the current protocol would carry.
void toOroPad(Pad& l, Host& h, const Value& input) { l.startPinEntry(encode(h, input).data); }

Payload encode(Host&, const Value& input) {
    Bytes payload;
    // Every field of this payload is optional. An object without pinEntryTimeout sends no DF61,
    // since the default of 120 is filled in by startPinEntry just when its input is not an object.
    if (ch3_value::has(input, "pinEntryTimeout"))
        appendTlvBytes(payload, "DF61", decimalAsHex(ch3_value::integer(input, "pinEntryTimeout")));
    if (ch3_value::has(input, "orderID")) appendTlv(payload, "DF21", ch3_value::text(input, "orderID"));
    if (ch3_value::has(input, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(input, "randomNumber"));
    // The returned message can be ignored because check has already run the same function over the
    // same input and refused odd lengths.
    appendKeyFields(payload, input);
    if (ch3_value::has(input, "pan")) {
        const std::string pan = ch3_value::text(input, "pan");
        // The card number goes out as characters, so the digit 4 is the byte 0x34, whereas a PIN
        // digit 4 in DF28 is 0x04.
        appendTlvBytes(payload, "DF03", Bytes(pan.begin(), pan.end()));
    }
    return {std::move(payload), std::nullopt};
}

}  // namespace emv3_steps::startPinEntry_Internal

namespace emv3_steps::sendPinEntryResult_Internal {

Refusal check(Host&, const Value& input) {
    const std::string pin = pinOf(input);
    // Digits are tested before length, so 12a is reported as not numeric and 123 as out of range.
    // Neither message repeats the PIN.
    if (!isPinDigits(pin))
        return EmvDevice3_InputError{51, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_NotNumeric"};
    if (pin.size() < 4 || pin.size() > 12)
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                     "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange"};
    return std::nullopt;
}

// The OroSwipe controller is given the PIN as text, not as the digit bytes of DF28.
void toOroSwipe(Swipe& l, Host&, const Value& input) { l.sendPinEntryResult(pinOf(input)); }

// Without a session the digits travel as they are: the reader's protocol asks for it.
Payload encode(Host&, const Value& input) {
    Bytes payload;
    appendTlvBytes(payload, "DF28", pinDigits(pinOf(input)));
    return {std::move(payload), std::nullopt};
}

}  // namespace emv3_steps::sendPinEntryResult_Internal

// The cancel names the command it ends: the PIN entry the host started, or the reader's PIN request.
emv3_steps::Payload emv3_steps::cancelPinEntry::encode(Host& h, const Value&) {
    // With the mark set by startPinEntry_Internal, DF59 names the 0x8104 command. Without it, the
    // entry is taken to be the reader's own request and DF59 names 0x8214.
    const bool afterStart =
        ch3_value::flag(h.cmdTempData()->outCmdDictionary(),
                        emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterSwipeStartPinEnty);
    Bytes payload;
    appendTlv(payload, "DF59",
              commandIDOf(afterStart ? emv3_row::HostCmd_StartPinEntry_0x8104
                                     : emv3_row::HostResult_sendPinEntryResult_0x8214));
    return {std::move(payload), std::nullopt};
}

namespace emv3_steps::encryptPin_Internal {

Refusal check(Host&, const Value& input) {
    // Spaces are removed before both tests, so 12 34 counts as a PIN of four digits.
    const std::string pin = withoutSpaces(ch3_value::text(input, "pin"));
    if (!isPinDigits(pin))
        return EmvDevice3_InputError{
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid PIN format."};
    // Lengths 4 and 12 are both accepted. A wrong length has the same error type here as a wrong
    // character, so the message text is what separates the two.
    if (pin.size() < 4 || pin.size() > 12)
        return EmvDevice3_InputError{
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid PIN length."};
    return std::nullopt;
}

void toOroSwipe(Swipe& l, Host&, const Value& input) {
    // This route takes the PIN and card number alone; a random number or key fields in the input
    // are not passed on.
    l.encryptPinPan(withoutSpaces(ch3_value::text(input, "pin")),
                    withoutSpaces(ch3_value::text(input, "pan")));
}

Payload encode(Host&, const Value& input) {
    // The spaces have to be stripped again, since pinDigits would turn a space into a byte that is
    // no digit value.
    const std::string pin = withoutSpaces(ch3_value::text(input, "pin"));
    const std::string pan = withoutSpaces(ch3_value::text(input, "pan"));
    Bytes payload;
    appendTlvBytes(payload, "DF28", pinDigits(pin));
    // An empty card number leaves DF03 out, so the PIN can be sent for encryption without one.
    if (!pan.empty()) appendTlvBytes(payload, "DF03", Bytes(pan.begin(), pan.end()));
    const std::string random = ch3_value::text(input, "randomNumber");
    if (!random.empty()) appendTlv(payload, "CA", random);
    // The key fields are first checked here and not in check, so an odd length is refused on the
    // current protocol only. The refusal returns empty data, which drops the DF28 item already
    // built.
    if (const auto odd = appendKeyFields(payload, input))
        return {{},
                EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, *odd}};
    return {std::move(payload), std::nullopt};
}

}  // namespace emv3_steps::encryptPin_Internal

namespace emv3_steps::encryptDataWithSettings_Internal {
namespace {

Value settingsOf(const Value& input) {
    // A missing or non-object settings entry is treated as an empty object. In encode this leads
    // to the refusal for a missing encryptionMethod.
    const Value* found = ch3_value::find(input, emv3_key::kEmvDevice3_Wrapper_DictData);
    return found && found->is_object() ? *found : Value::object();
}

std::string dataOf(const Value& input) { return withoutSpaces(ch3_value::text(settingsOf(input), "data")); }

}  // namespace

Refusal check(Host&, const Value& input) {
    // Two hex digits make a byte, and spaces are not counted: AB CD has four digits and passes,
    // while AB C has three and is refused.
    if (dataOf(input).size() % 2 == 0) return std::nullopt;
    return EmvDevice3_InputError{
        EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
        "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Data is not hex format."};
}

// The legacy controllers receive the data without spaces and none of the encryption settings.
void toLegacy(Legacy& l, Host&, const Value& input) { l.encryptData(dataOf(input)); }

Payload encode(Host&, const Value& input) {
    const Value settings = settingsOf(input);
    Bytes payload;
    appendTlvBytes(payload, "DF39", {0x03, 0xE8});
    appendTlv(payload, "DF1E", dataOf(input));
    // All three settings are required and are tested before DF5B reads them. The first missing
    // one, in this order, is named in the message, and the items already built are dropped.
    for (const char* key : {"encryptionMethod", "encryptionKeySource", "encryptionPaddingMethod"}) {
        if (!ch3_value::has(settings, key))
            return {
                {},
                EmvDevice3_InputError{
                    EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                    std::string("EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Missing ") + key + " input."}};
    }
    const auto byte = [](std::int64_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    // The first three settings count from 0 in the input and from 1 on the wire, so 0, 1 and 2 are
    // sent as 01, 02 and 03. The MAC length is sent unshifted and is 8 when the input names none.
    appendTlvBytes(payload, "DF5B",
                   {byte(ch3_value::integer(settings, "encryptionMethod") + 1),
                    byte(ch3_value::integer(settings, "encryptionKeySource") + 1),
                    byte(ch3_value::integer(settings, "encryptionPaddingMethod") + 1),
                    byte(ch3_value::integer(settings, "macLength", 8))});
    // The working key and its check value share one DF5C item, with the check value directly after
    // the key. A check value given without a key is not sent.
    if (ch3_value::has(settings, "encWorkingKey"))
        appendTlv(payload, "DF5C",
                  ch3_value::text(settings, "encWorkingKey") + ch3_value::text(settings, "kcvOfWorkingKey"));
    if (ch3_value::has(settings, "initialVector"))
        appendTlv(payload, "DF1D", ch3_value::text(settings, "initialVector"));
    if (ch3_value::has(settings, "keyUsage"))
        appendTlvBytes(payload, "DF5A", {byte(ch3_value::integer(settings, "keyUsage"))});
    if (ch3_value::has(settings, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(settings, "randomNumber"));
    return {std::move(payload), std::nullopt};
}

}  // namespace emv3_steps::encryptDataWithSettings_Internal

// ---- Operations -------------------------------------------------------------------------------------------

void EmvDevice3_MainController::startPinEntry(const Value& input) {
    // Input that is not an object, such as null, is replaced by the default time-out alone. An
    // object is passed on as it is, even when it is empty.
    startPinEntry_Internal(input.is_object() ? input : Value{{"pinEntryTimeout", kDefaultPinEntryTimeout}});
}

void EmvDevice3_MainController::startPinEntry_Internal(const Value& input) {
    run(EmvDevice3_Op::startPinEntry_Internal, input);
}

void EmvDevice3_MainController::sendPinEntryResult(const std::string& pin) {
    // The PIN travels under the generic string key that pinOf reads, so the two must use the same
    // key.
    sendPinEntryResult_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, pin}});
}

void EmvDevice3_MainController::sendPinEntryResult_Internal(const Value& input) {
    run(EmvDevice3_Op::sendPinEntryResult_Internal, input);
}

void EmvDevice3_MainController::cancelPinEntry() { run(EmvDevice3_Op::cancelPinEntry, Value::object()); }

void EmvDevice3_MainController::bypassPinEntry() { run(EmvDevice3_Op::bypassPinEntry, Value::object()); }

void EmvDevice3_MainController::encryptPinPan(const std::string& pin, const std::string& pan) {
    // No random number or key fields are set on this path, so the current protocol's payload holds
    // the PIN and, when there is one, the card number.
    encryptPin_Internal(Value{{"pin", pin}, {"pan", pan}});
}

void EmvDevice3_MainController::encryptPin_Internal(const Value& input) {
    run(EmvDevice3_Op::encryptPin_Internal, input);
}

void EmvDevice3_MainController::encryptDataWithSettings(const Value& settings) {
    // The settings are nested one level down because settingsOf looks for them under this key.
    // Calling the internal method with bare settings would find none.
    encryptDataWithSettings_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, settings}});
}

void EmvDevice3_MainController::encryptDataWithSettings_Internal(const Value& input) {
    run(EmvDevice3_Op::encryptDataWithSettings_Internal, input);
}

}  // namespace draviton
