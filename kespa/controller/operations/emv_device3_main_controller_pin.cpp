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

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

constexpr std::int64_t kDefaultPinEntryTimeout = 120;

constexpr std::array<std::pair<const char*, const char*>, 3> kKeyTags{
    {{"encPinKey", "DF8254"}, {"encDataKey", "DF8255"}, {"encMacKey", "DF8256"}}};

std::string withoutSpaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// One byte per PIN digit, each holding the digit's value.
Bytes pinDigits(std::string_view pin) {
    Bytes out;
    out.reserve(pin.size());
    for (char c : pin) out.push_back(static_cast<std::uint8_t>(c - '0'));
    return out;
}

bool isPinDigits(std::string_view pin) {
    return CH3_UtilityController::isNumeric(pin) &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends the three key fields; the message of the first odd-length one instead.
std::optional<std::string> appendKeyFields(Bytes& out, const Value& input) {
    for (const auto& [key, tag] : kKeyTags) {
        if (!ch3_value::has(input, key)) continue;
        const std::string value = ch3_value::text(input, key);
        if (value.size() % 2 != 0) return std::string("Invalid hex string format of ") + key;
        appendTlv(out, tag, value);
    }
    return std::nullopt;
}

}  // namespace

void EmvDevice3_MainController::startPinEntry(const Value& input) {
    startPinEntry_Internal(input.is_object() ? input : Value{{"pinEntryTimeout", kDefaultPinEntryTimeout}});
}

void EmvDevice3_MainController::startPinEntry_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::startPinEntry_Internal, input)) return;
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterSwipeStartPinEnty, true);
    Bytes payload;
    if (ch3_value::has(input, "pinEntryTimeout"))
        appendTlvBytes(payload, "DF61", decimalAsHex(ch3_value::integer(input, "pinEntryTimeout")));
    if (ch3_value::has(input, "orderID")) appendTlv(payload, "DF21", ch3_value::text(input, "orderID"));
    if (ch3_value::has(input, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(input, "randomNumber"));
    if (const auto odd = appendKeyFields(payload, input)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, *odd);
        return;
    }
    if (ch3_value::has(input, "pan")) {
        const std::string pan = ch3_value::text(input, "pan");
        appendTlvBytes(payload, "DF03", Bytes(pan.begin(), pan.end()));
    }
    const LegacyCall legacy{nullptr,
                            [&payload](EmvDevice3_WPOldProtocl_Bridge& l) { l.startPinEntry(payload); }};
    if (!routeByCore(EmvDevice3_Op::startPinEntry_Internal, legacy)) return;
    sendCommandData(emv3_row::HostCmd_StartPinEntry_0x8104, std::move(payload));
}

void EmvDevice3_MainController::sendPinEntryResult(const std::string& pin) {
    sendPinEntryResult_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, pin}});
}

void EmvDevice3_MainController::sendPinEntryResult_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::sendPinEntryResult_Internal, input)) return;
    const std::string pin = ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    if (!isPinDigits(pin)) {
        reportInputError(51, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_NotNumeric");
        return;
    }
    if (pin.size() < 4 || pin.size() > 12) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange");
        return;
    }
    const LegacyCall legacy{[&pin](EmvDevice3_EmvSwOldProtocl_Bridge& l) { l.sendPinEntryResult(pin); },
                            nullptr};
    if (!routeByCore(EmvDevice3_Op::sendPinEntryResult_Internal, legacy)) return;
    // Without a session the digits travel as they are: the reader's protocol asks for it.
    Bytes payload;
    appendTlvBytes(payload, "DF28", pinDigits(pin));
    sendCommandData(emv3_row::HostResult_sendPinEntryResult_0x8214, std::move(payload));
}

void EmvDevice3_MainController::cancelPinEntry() {
    const bool afterStart = ch3_value::flag(
        record_->outCmdDictionary(), emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterSwipeStartPinEnty);
    if (!admit(EmvDevice3_Op::cancelPinEntry, Value::object())) return;
    const auto legacy = LegacyCall::both([](EmvDevice3_LegacyMainController& l) { l.cancelPinEntry(); });
    if (!routeByCore(EmvDevice3_Op::cancelPinEntry, legacy)) return;
    Bytes payload;
    appendTlv(payload, "DF59",
              commandIDOf(afterStart ? emv3_row::HostCmd_StartPinEntry_0x8104
                                     : emv3_row::HostResult_sendPinEntryResult_0x8214));
    sendCommandData(emv3_row::HostCmd_GenericCancel_0x8010, std::move(payload));
}

void EmvDevice3_MainController::bypassPinEntry() { run(EmvDevice3_Op::bypassPinEntry, Value::object()); }

void EmvDevice3_MainController::encryptPinPan(const std::string& pin, const std::string& pan) {
    encryptPin_Internal(Value{{"pin", pin}, {"pan", pan}});
}

void EmvDevice3_MainController::encryptPin_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::encryptPin_Internal, input)) return;
    const std::string pin = withoutSpaces(ch3_value::text(input, "pin"));
    const std::string pan = withoutSpaces(ch3_value::text(input, "pan"));
    if (!isPinDigits(pin)) {
        reportInputError(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid PIN format.");
        return;
    }
    if (pin.size() < 4 || pin.size() > 12) {
        reportInputError(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid PIN length.");
        return;
    }
    const LegacyCall legacy{[&pin, &pan](EmvDevice3_EmvSwOldProtocl_Bridge& l) { l.encryptPinPan(pin, pan); },
                            nullptr};
    if (!routeByCore(EmvDevice3_Op::encryptPin_Internal, legacy)) return;
    Bytes payload;
    appendTlvBytes(payload, "DF28", pinDigits(pin));
    if (!pan.empty()) appendTlvBytes(payload, "DF03", Bytes(pan.begin(), pan.end()));
    const std::string random = ch3_value::text(input, "randomNumber");
    if (!random.empty()) appendTlv(payload, "CA", random);
    if (const auto odd = appendKeyFields(payload, input)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, *odd);
        return;
    }
    sendCommandData(emv3_row::HostCmd_EncryptPin_0x8236, std::move(payload));
}

void EmvDevice3_MainController::encryptDataWithSettings(const Value& settings) {
    encryptDataWithSettings_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, settings}});
}

void EmvDevice3_MainController::encryptDataWithSettings_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::encryptDataWithSettings_Internal, input)) return;
    const Value* found = ch3_value::find(input, emv3_key::kEmvDevice3_Wrapper_DictData);
    const Value settings = found && found->is_object() ? *found : Value::object();
    const std::string data = withoutSpaces(ch3_value::text(settings, "data"));
    if (data.size() % 2 != 0) {
        reportInputError(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Data is not hex format.");
        return;
    }
    const auto legacy =
        LegacyCall::both([&data](EmvDevice3_LegacyMainController& l) { l.encryptData(data); });
    if (!routeByCore(EmvDevice3_Op::encryptDataWithSettings_Internal, legacy)) return;
    Bytes payload;
    appendTlvBytes(payload, "DF39", {0x03, 0xE8});
    appendTlv(payload, "DF1E", data);
    for (const char* key : {"encryptionMethod", "encryptionKeySource", "encryptionPaddingMethod"}) {
        if (!ch3_value::has(settings, key)) {
            reportInputError(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                std::string("EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Missing ") + key + " input.");
            return;
        }
    }
    const auto byte = [](std::int64_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    appendTlvBytes(payload, "DF5B",
                   {byte(ch3_value::integer(settings, "encryptionMethod") + 1),
                    byte(ch3_value::integer(settings, "encryptionKeySource") + 1),
                    byte(ch3_value::integer(settings, "encryptionPaddingMethod") + 1),
                    byte(ch3_value::integer(settings, "macLength", 8))});
    if (ch3_value::has(settings, "encWorkingKey"))
        appendTlv(payload, "DF5C",
                  ch3_value::text(settings, "encWorkingKey") + ch3_value::text(settings, "kcvOfWorkingKey"));
    if (ch3_value::has(settings, "initialVector"))
        appendTlv(payload, "DF1D", ch3_value::text(settings, "initialVector"));
    if (ch3_value::has(settings, "keyUsage"))
        appendTlvBytes(payload, "DF5A", {byte(ch3_value::integer(settings, "keyUsage"))});
    if (ch3_value::has(settings, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(settings, "randomNumber"));
    sendCommandData(emv3_row::HostCmd_EncryptData_0x810E, std::move(payload));
}

}  // namespace draviton
