// Keys loaded into the reader: session keys, the master key in its four forms (an opaque key block,
// an enciphered key with its check value, a key the controller wraps into a bundle itself, or a bundle
// prepared elsewhere, sent in four steps), switching master-key injection off, the key exchange and
// the integrity check. No key, key-encryption key, KSN or bundle is written to any log.

#include <string>
#include <utility>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/keys/emv_device3_inject_master_key_utility.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kKeyFormatPrefix = "ErrorType_InvalidInput_InvalidDataFormat: ";
constexpr std::size_t kKeyEncMkMinDigits = 38;
constexpr std::size_t kKeyPlainMkDigits = 32;

const char* const kKeySetNames[] = {"tsk", "tkek", "tcmack", "keyBundle"};

std::string keyText(const Value& dict, const char* key) { return ch3_value::text(dict, key); }

}  // namespace

// ---- Session keys
// ------------------------------------------------------------------------------------------

void EmvDevice3_MainController::injectSessionKey(const Value& input) {
    injectSessionKey_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, input}});
}

void EmvDevice3_MainController::injectSessionKey_Internal(const Value& input) {
    const Value inner = ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_DictData)
                            ? input[emv3_key::kEmvDevice3_Wrapper_DictData]
                            : Value::object();
    const bool withData = ch3_value::has(inner, "data");
    const bool threeKeys =
        !withData && (ch3_value::has(inner, "encPinKey") || ch3_value::has(inner, "encDataKey") ||
                      ch3_value::has(inner, "encMacKey"));
    const bool indexed = !withData && !threeKeys;
    std::int64_t index = 0;
    if (indexed) {
        // These checks come before the gate.
        if (keyText(inner, "encSK").size() % 2 != 0) {
            TriggerCallback_onErrorErrorMessage(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                std::string(kKeyFormatPrefix) + "Invalid encSK.");
            return;
        }
        if (keyText(inner, "kcv").size() % 2 != 0) {
            TriggerCallback_onErrorErrorMessage(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                std::string(kKeyFormatPrefix) + "Invalid kcv.");
            return;
        }
        const Value* given = ch3_value::find(inner, "index");
        if (!given || given->is_null()) {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                                "ErrorType_InvalidInput: Index cannot be null.");
            return;
        }
        index = ch3_value::integer(inner, "index", -1);
        // Two decimal digits in one byte: 0 to 99 only.
        if (!given->is_number() || index < 0 || index > 99) {
            TriggerCallback_onErrorErrorMessage(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                std::string(kKeyFormatPrefix) + "Invalid index.");
            return;
        }
    }
    const EmvDevice3_CommandRow& command = threeKeys
                                               ? emv3_row::HostCmd_InjectSessionKeyWithThreeEncKey_0x8046
                                               : emv3_row::HostCmd_InjectSessionKey_0x8306;
    if (!admit(EmvDevice3_Op::injectSessionKey_Internal, command, input)) return;
    const LegacyCall legacy{nullptr, [inner](auto& oroPad) { oroPad.injectSessionKey(inner); }};
    if (!routeByCore(EmvDevice3_Op::injectSessionKey_Internal, legacy)) return;
    Bytes payload;
    if (withData) {
        appendTlv(payload, "DF827D", keyText(inner, "data"));
    } else if (threeKeys) {
        for (const auto& [key, tag] :
             {std::pair{"encPinKey", "DF8254"}, {"encDataKey", "DF8255"}, {"encMacKey", "DF8256"}}) {
            if (!ch3_value::has(inner, key)) continue;
            const std::string value = keyText(inner, key);
            if (value.size() % 2 != 0) {
                reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                 std::string("Invalid hex string format of ") + key);
                return;
            }
            appendTlv(payload, tag, value);
        }
    } else {
        appendTlvBytes(payload, "DF47", decimalAsHex(index, 2));
        appendTlv(payload, "DF4A", keyText(inner, "encSK"));
        appendTlv(payload, "DF4B", keyText(inner, "kcv"));
    }
    sendCommandData(command, std::move(payload));
}

// ---- Master key
// ----------------------------------------------------------------------------------------------

void EmvDevice3_MainController::injectMasterKey(const Value& input) {
    injectMasterKey_Internal(input.is_object() ? input : Value::object());
}

void EmvDevice3_MainController::injectMasterKey_Internal(const Value& input) {
    const std::string mk = keyText(input, "mk");
    const auto formatError = [this](const std::string& what) {
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                            std::string(kKeyFormatPrefix) + what);
    };
    if (mk.size() >= kKeyEncMkMinDigits) {
        if (!admit(EmvDevice3_Op::injectMasterKey_Internal,
                   emv3_row::HostCmd_InjectMasterKeyWithEncMkAndKcv_0x8044, input))
            return;
        Bytes payload;
        appendTlv(payload, "DF8316", mk);
        sendCommandData(emv3_row::HostCmd_InjectMasterKeyWithEncMkAndKcv_0x8044, std::move(payload));
        return;
    }
    if (mk.size() == kKeyPlainMkDigits) {
        const std::string kek = keyText(input, "kek");
        const std::string ksn = keyText(input, "ksn");
        if (kek.empty()) return formatError("Missing kek.");
        if (ksn.empty()) return formatError("Missing ksn.");
        // The bundle's block holds at most 16 KSN bytes; a longer KSN would go without its CMAC.
        if (ksn.size() > EmvDevice3_InjectMasterKeyUtility::kMaxKsnBytes * 2 || ksn.size() % 2 != 0)
            return formatError("Invalid ksn length.");
        const Value set =
            EmvDevice3_InjectMasterKeyUtility::sharedInstance().getInjectMasterKeyEncInput(input);
        for (const char* name : kKeySetNames)
            if (ch3_value::text(set, name).empty()) return formatError("Invalid mk, kek or ksn.");
        injectMasterKey_SetTSK_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, set}});
        return;
    }
    if (ch3_value::has(input, "data")) {
        if (!admit(EmvDevice3_Op::injectMasterKey_Internal, emv3_row::HostCmd_InjectKey_0x8036, input))
            return;
        const std::string data = keyText(input, "data");
        if (data.empty()) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                             std::string(kKeyFormatPrefix) + "data cannot be empty.");
            return;
        }
        Bytes payload;
        appendTlv(payload, "DF827D", data);
        sendCommandData(emv3_row::HostCmd_InjectKey_0x8036, std::move(payload));
        return;
    }
    bool prepared = true;
    for (const char* name : kKeySetNames) prepared = prepared && ch3_value::has(input, name);
    if (prepared) {
        Value set = Value::object();
        for (const char* name : kKeySetNames) {
            if (keyText(input, name).empty()) return formatError(std::string("Missing ") + name + ".");
            set[name] = keyText(input, name);
        }
        injectMasterKey_SetTSK_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, set}});
        return;
    }
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                        "ErrorType_InvalidInput: Invalid input (injectMasterKey 01).");
}

namespace {

struct KeyStep {
    const EmvDevice3_CommandRow* command;
    EmvDevice3_Op operation;
    const char* field;
};
constexpr KeyStep kKeySteps[] = {
    {&emv3_row::HostCmd_InjectMasterKey_SetTSK_0x8C32, EmvDevice3_Op::injectMasterKey_SetTSK_Internal, "tsk"},
    {&emv3_row::HostCmd_InjectMasterKey_SetTKEK_0x8C36, EmvDevice3_Op::injectMasterKey_SetTKEK_Internal,
     "tkek"},
    {&emv3_row::HostCmd_InjectMasterKey_SetTCMACK_0x8C3A, EmvDevice3_Op::injectMasterKey_SetTCMACK_Internal,
     "tcmack"},
    {&emv3_row::HostCmd_InjectMasterKey_InjectKeybundle_0x8C3E,
     EmvDevice3_Op::injectMasterKey_InjectKeybundle_Internal, "keyBundle"},
};

}  // namespace

// One step of the injection: its raw value as the command data (no TLV).
void EmvDevice3_MainController::sendInjectionStep(std::size_t n, const Value& wrappedSet) {
    const KeyStep& step = kKeySteps[n];
    if (!admit(step.operation, wrappedSet)) return;
    if (!routeByCore(step.operation)) return;
    if (n == 0)
        record_->with([&](EmvDevice3_CmdTempData::Fields& f) { f.injectMasterKeyInputDict = wrappedSet; });
    const Value set = ch3_value::has(wrappedSet, emv3_key::kEmvDevice3_Wrapper_DictData)
                          ? wrappedSet[emv3_key::kEmvDevice3_Wrapper_DictData]
                          : Value::object();
    sendCommandData(*step.command, ch3_hex::decode(ch3_value::text(set, step.field)));
}

void EmvDevice3_MainController::injectMasterKey_SetTSK_Internal(const Value& set) {
    sendInjectionStep(0, set);
}
void EmvDevice3_MainController::injectMasterKey_SetTKEK_Internal(const Value& set) {
    sendInjectionStep(1, set);
}
void EmvDevice3_MainController::injectMasterKey_SetTCMACK_Internal(const Value& set) {
    sendInjectionStep(2, set);
}
void EmvDevice3_MainController::injectMasterKey_InjectKeybundle_Internal(const Value& set) {
    sendInjectionStep(3, set);
}

void EmvDevice3_MainController::disableInjectMasterKey() {
    if (!admit(EmvDevice3_Op::disableInjectMasterKey_Internal, Value::object())) return;
    if (!routeByCore(EmvDevice3_Op::disableInjectMasterKey_Internal)) return;
    sendCommandData(emv3_row::HostCmd_DisableInjectMK_0x8040, {});
}

// ---- Key exchange and integrity --------------------------------------------------------------------------

void EmvDevice3_MainController::keyExchange(const Value& input) {
    keyExchange_Internal(input.is_object() ? input : Value::object());
}

void EmvDevice3_MainController::keyExchange_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::keyExchange_Internal, input)) return;
    Bytes payload;
    if (ch3_value::has(input, "data")) appendTlv(payload, "DF827D", keyText(input, "data"));
    const LegacyCall legacy{nullptr, [payload](auto& oroPad) { oroPad.keyExchange(payload); }};
    if (!routeByCore(EmvDevice3_Op::keyExchange_Internal, legacy)) return;
    if (!ch3_value::has(input, "data")) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "ErrorType_InvalidInput: Invalid data input.");
        return;
    }
    sendCommandData(emv3_row::HostCmd_KeyExchange_0x8034, std::move(payload));
}

void EmvDevice3_MainController::integrityCheck() {
    if (!admit(EmvDevice3_Op::integrityCheck_Internal, Value::object())) return;
    if (!routeByCore(EmvDevice3_Op::integrityCheck_Internal)) return;
    sendCommandData(emv3_row::HostCmd_IntegrityCheck_0x8050, {});
}

}  // namespace draviton
