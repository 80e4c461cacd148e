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
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Put in front of the text by keyFormatError, so callers pass only the part that names the bad
// field.
constexpr const char* kKeyFormatPrefix = "ErrorType_InvalidInput_InvalidDataFormat: ";
// An mk of 38 characters or more is handled as enciphered and one of exactly 32 as plain. Lengths
// of 33 to 37 match neither, so flow goes on to look for a key block or a prepared set.
constexpr std::size_t kKeyEncMkMinDigits = 38;
constexpr std::size_t kKeyPlainMkDigits = 32;

// The order is the sending order: keyInjectionStep picks the value for step n by this index, and
// kKeyStepOperations must list its operations in the same order.
const char* const kKeySetNames[] = {"tsk", "tkek", "tcmack", "keyBundle"};

std::string keyText(const Value& dict, const char* key) { return ch3_value::text(dict, key); }

}  // namespace

// ---- Session keys
// ------------------------------------------------------------------------------------------

namespace {

// Unwraps what injectSessionKey wrapped. Without the wrapper entry the result is an empty object,
// which counts as an indexed key and is then refused for its missing index.
Value keySessionInner(const Value& input) {
    return ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_DictData)
               ? input[emv3_key::kEmvDevice3_Wrapper_DictData]
               : Value::object();
}

// The three forms of a session key: a key block ("data"), three enciphered keys, or an indexed key.
bool keyWithData(const Value& inner) { return ch3_value::has(inner, "data"); }
// A key block wins when both forms are given, and one of the three keys is enough. Whatever fits
// neither test is treated as an indexed key.
bool keyThreeKeys(const Value& inner) {
    return !keyWithData(inner) && (ch3_value::has(inner, "encPinKey") ||
                                   ch3_value::has(inner, "encDataKey") || ch3_value::has(inner, "encMacKey"));
}

EmvDevice3_InputError keyFormatError(const std::string& what) {
    return {EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            std::string(kKeyFormatPrefix) + what};
}

}  // namespace

namespace emv3_steps::injectSessionKey_Internal {

// An indexed key is checked before the gate.
Refusal before(Host&, const Value& input) {
    // The other two forms leave here unchecked; encode tests the digits of the three enciphered
    // keys as it adds them.
    const Value inner = keySessionInner(input);
    if (keyWithData(inner) || keyThreeKeys(inner)) return std::nullopt;
    // Only an odd number of digits is refused, since two digits make a byte. An empty value has
    // length 0 and passes.
    if (keyText(inner, "encSK").size() % 2 != 0) return keyFormatError("Invalid encSK.");
    if (keyText(inner, "kcv").size() % 2 != 0) return keyFormatError("Invalid kcv.");
    // The entry itself is looked up, not just its integer value, so that a missing or null index
    // gets its own error, apart from one of the wrong type or range.
    const Value* given = ch3_value::find(inner, "index");
    if (!given || given->is_null())
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                     "ErrorType_InvalidInput: Index cannot be null."};
    // The fallback of -1 lies outside the accepted range, so an index that yields no integer is
    // refused. The is_number test also turns away digits given as text, such as "5".
    const std::int64_t index = ch3_value::integer(inner, "index", -1);
    // Two decimal digits in one byte: 0 to 99 only.
    if (!given->is_number() || index < 0 || index > 99) return keyFormatError("Invalid index.");
    return std::nullopt;
}

// The command must suit the payload, so this uses the same keyThreeKeys test as encode. A key
// block and an indexed key share one command and differ only in their tags.
const EmvDevice3_CommandRow* commandFor(const Value& input) {
    return keyThreeKeys(keySessionInner(input)) ? &emv3_row::HostCmd_InjectSessionKeyWithThreeEncKey_0x8046
                                                : &emv3_row::HostCmd_InjectSessionKey_0x8306;
}

// The legacy call takes the caller's own dictionary, without the wrapper entry.
void toOroPad(Pad& l, Host&, const Value& input) { l.injectSessionKey(keySessionInner(input)); }

Payload encode(Host&, const Value& input) {
    const Value inner = keySessionInner(input);
    Bytes payload;
    if (keyWithData(inner)) {
        appendTlv(payload, "DF827D", keyText(inner, "data"));
    } else if (keyThreeKeys(inner)) {
        // The keys go out in this fixed order whatever the order in the input, and absent ones are
        // skipped. With encPinKey and encMacKey given, the payload holds DF8254 and then DF8256.
        for (const auto& [key, tag] :
             {std::pair{"encPinKey", "DF8254"}, {"encDataKey", "DF8255"}, {"encMacKey", "DF8256"}}) {
            if (!ch3_value::has(inner, key)) continue;
            const std::string value = keyText(inner, key);
            // One bad key refuses the whole command: an empty payload is returned with the error,
            // and the keys already added are dropped.
            if (value.size() % 2 != 0)
                return {{},
                        EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                              std::string("Invalid hex string format of ") + key}};
            appendTlv(payload, tag, value);
        }
    } else {
        // This relies on the range check in before: the two digits have room for 0 to 99 only, and
        // the -1 fallback must not get this far.
        appendTlvBytes(payload, "DF47", decimalAsHex(ch3_value::integer(inner, "index", -1), 2));
        appendTlv(payload, "DF4A", keyText(inner, "encSK"));
        appendTlv(payload, "DF4B", keyText(inner, "kcv"));
    }
    return {std::move(payload), std::nullopt};
}

}  // namespace emv3_steps::injectSessionKey_Internal

void EmvDevice3_MainController::injectSessionKey(const Value& input) {
    injectSessionKey_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, input}});
}

void EmvDevice3_MainController::injectSessionKey_Internal(const Value& input) {
    run(EmvDevice3_Op::injectSessionKey_Internal, input);
}

// ---- Master key
// ----------------------------------------------------------------------------------------------

void EmvDevice3_MainController::injectMasterKey(const Value& input) {
    injectMasterKey_Internal(input.is_object() ? input : Value::object());
}

// The form of the key decides: an enciphered key with its check value, a plain key the controller wraps
// into a bundle (sent in four steps), a key block, or a bundle prepared elsewhere (four steps too).
bool emv3_steps::injectMasterKey_Internal::flow(Host& h, const Value& input) {
    // The tests run in order and the first match wins, so an mk of a fitting length takes
    // precedence over "data" or a prepared set in the same input. False means that an error was
    // raised or the command was not admitted.
    constexpr EmvDevice3_Op op = EmvDevice3_Op::injectMasterKey_Internal;
    const std::string mk = keyText(input, "mk");
    // Returns false after raising the error, so a branch can report and leave in one statement. It
    // serves the branches that have not called admit.
    const auto formatError = [&h](const std::string& what) {
        const EmvDevice3_InputError error = keyFormatError(what);
        h.raiseError(error.type, error.message);
        return false;
    };
    // Starts the first of the four steps only. The set is wrapped because keyInjectionStep looks
    // for the values under that entry, and the first step's encode stores the wrapped set.
    const auto sendSteps = [&h](Value set) {
        return h.run(EmvDevice3_Op::injectMasterKey_SetTSK_Internal,
                     Value{{emv3_key::kEmvDevice3_Wrapper_DictData, std::move(set)}});
    };
    if (mk.size() >= kKeyEncMkMinDigits) {
        // Admission comes before the payload is built and sent, because this branch calls
        // sendCommandData itself instead of going through run.
        if (!h.admit(op, emv3_row::HostCmd_InjectMasterKeyWithEncMkAndKcv_0x8044, input)) return false;
        Bytes payload;
        appendTlv(payload, "DF8316", mk);
        h.sendCommandData(emv3_row::HostCmd_InjectMasterKeyWithEncMkAndKcv_0x8044, std::move(payload));
        return true;
    }
    if (mk.size() == kKeyPlainMkDigits) {
        const std::string kek = keyText(input, "kek");
        const std::string ksn = keyText(input, "ksn");
        if (kek.empty()) return formatError("Missing kek.");
        if (ksn.empty()) return formatError("Missing ksn.");
        // The bundle's block holds at most 16 KSN bytes; a longer KSN would go without its CMAC.
        if (ksn.size() > EmvDevice3_InjectMasterKeyUtility::kMaxKsnBytes * 2 || ksn.size() % 2 != 0)
            return formatError("Invalid ksn length.");
        // The result has the same four names as a bundle prepared elsewhere, so both forms share
        // sendSteps from here on.
        Value set = EmvDevice3_InjectMasterKeyUtility::sharedInstance().getInjectMasterKeyEncInput(input);
        // All four values are checked before the first step goes out, so an incomplete set is
        // stopped before the reader has received part of it.
        for (const char* name : kKeySetNames)
            if (ch3_value::text(set, name).empty()) return formatError("Invalid mk, kek or ksn.");
        return sendSteps(std::move(set));
    }
    if (ch3_value::has(input, "data")) {
        if (!h.admit(op, emv3_row::HostCmd_InjectKey_0x8036, input)) return false;
        const std::string data = keyText(input, "data");
        // The command has already been admitted here, so the error goes through reportInputError
        // and not through raiseError as in the branches without admit.
        if (data.empty()) {
            const EmvDevice3_InputError error = keyFormatError("data cannot be empty.");
            h.reportInputError(error.type, error.message);
            return false;
        }
        Bytes payload;
        appendTlv(payload, "DF827D", data);
        h.sendCommandData(emv3_row::HostCmd_InjectKey_0x8036, std::move(payload));
        return true;
    }
    // All four names must be present for this form. If one is absent the input ends in the general
    // error below, while one that is present but empty is named in its own error.
    bool prepared = true;
    for (const char* name : kKeySetNames) prepared = prepared && ch3_value::has(input, name);
    if (prepared) {
        // Only the four named values are copied, so other entries of the input do not enter the
        // set that is kept between steps.
        Value set = Value::object();
        for (const char* name : kKeySetNames) {
            if (keyText(input, name).empty()) return formatError(std::string("Missing ") + name + ".");
            set[name] = keyText(input, name);
        }
        return sendSteps(std::move(set));
    }
    // Reached when no form fits, for example with a 36-character mk and neither "data" nor the
    // four prepared values.
    h.raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                 "ErrorType_InvalidInput: Invalid input (injectMasterKey 01).");
    return false;
}

void EmvDevice3_MainController::injectMasterKey_Internal(const Value& input) {
    run(EmvDevice3_Op::injectMasterKey_Internal, input);
}

namespace {

// Step `n` of the injection: its raw value as the command data (no TLV); the first keeps the set for
// the steps after it.
emv3_steps::Payload keyInjectionStep(EmvDevice3_OperationHost& h, std::size_t n, const Value& wrappedSet) {
    // Only step 0 writes the record. It stores the set still wrapped, in the very form that the
    // later steps take as their input.
    if (n == 0)
        h.cmdTempData()->with(
            [&](EmvDevice3_CmdTempData::Fields& f) { f.injectMasterKeyInputDict = wrappedSet; });
    const Value set = ch3_value::has(wrappedSet, emv3_key::kEmvDevice3_Wrapper_DictData)
                          ? wrappedSet[emv3_key::kEmvDevice3_Wrapper_DictData]
                          : Value::object();
    // n indexes a table of four, so it must be 0 to 3. The hex text becomes raw bytes: 32 digits
    // make 16 bytes of command data.
    return {ch3_hex::decode(ch3_value::text(set, kKeySetNames[n])), std::nullopt};
}

// The operations of the four steps, in order.
constexpr EmvDevice3_Op kKeyStepOperations[] = {EmvDevice3_Op::injectMasterKey_SetTSK_Internal,
                                                EmvDevice3_Op::injectMasterKey_SetTKEK_Internal,
                                                EmvDevice3_Op::injectMasterKey_SetTCMACK_Internal,
                                                EmvDevice3_Op::injectMasterKey_InjectKeybundle_Internal};

}  // namespace

emv3_steps::Payload emv3_steps::injectMasterKey_SetTSK_Internal::encode(Host& h, const Value& set) {
    return keyInjectionStep(h, 0, set);
}
emv3_steps::Payload emv3_steps::injectMasterKey_SetTKEK_Internal::encode(Host& h, const Value& set) {
    return keyInjectionStep(h, 1, set);
}
emv3_steps::Payload emv3_steps::injectMasterKey_SetTCMACK_Internal::encode(Host& h, const Value& set) {
    return keyInjectionStep(h, 2, set);
}
emv3_steps::Payload emv3_steps::injectMasterKey_InjectKeybundle_Internal::encode(Host& h, const Value& set) {
    return keyInjectionStep(h, 3, set);
}

// n must be 0 to 3, and the set must still be wrapped under its dictionary entry. Passing 0 starts
// the sequence again and replaces the stored set.
void EmvDevice3_MainController::sendInjectionStep(std::size_t n, const Value& wrappedSet) {
    run(kKeyStepOperations[n], wrappedSet);
}

void EmvDevice3_MainController::injectMasterKey_SetTSK_Internal(const Value& set) {
    run(EmvDevice3_Op::injectMasterKey_SetTSK_Internal, set);
}
void EmvDevice3_MainController::injectMasterKey_SetTKEK_Internal(const Value& set) {
    run(EmvDevice3_Op::injectMasterKey_SetTKEK_Internal, set);
}
void EmvDevice3_MainController::injectMasterKey_SetTCMACK_Internal(const Value& set) {
    run(EmvDevice3_Op::injectMasterKey_SetTCMACK_Internal, set);
}
void EmvDevice3_MainController::injectMasterKey_InjectKeybundle_Internal(const Value& set) {
    run(EmvDevice3_Op::injectMasterKey_InjectKeybundle_Internal, set);
}

void EmvDevice3_MainController::disableInjectMasterKey() {
    run(EmvDevice3_Op::disableInjectMasterKey_Internal, Value::object());
}

// ---- Key exchange and integrity --------------------------------------------------------------------------

namespace {

// Shared by the legacy call and the current protocol. Without "data" the payload stays empty,
// which only the legacy path lets through.
Bytes keyExchangeData(const Value& input) {
    Bytes payload;
    if (ch3_value::has(input, "data")) appendTlv(payload, "DF827D", keyText(input, "data"));
    return payload;
}

}  // namespace

void EmvDevice3_MainController::keyExchange(const Value& input) {
    // Anything that is not an object becomes an empty one, so on the current protocol it ends in
    // the error for missing data.
    keyExchange_Internal(input.is_object() ? input : Value::object());
}

void emv3_steps::keyExchange_Internal::toOroPad(Pad& l, Host&, const Value& input) {
    l.keyExchange(keyExchangeData(input));
}

// The data are required on the current protocol only.
emv3_steps::Payload emv3_steps::keyExchange_Internal::encode(Host&, const Value& input) {
    // The check stands here and not in keyExchangeData, because the legacy call may go out without
    // data.
    if (!ch3_value::has(input, "data"))
        return {{},
                EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                      "ErrorType_InvalidInput: Invalid data input."}};
    return {keyExchangeData(input), std::nullopt};
}

void EmvDevice3_MainController::keyExchange_Internal(const Value& input) {
    run(EmvDevice3_Op::keyExchange_Internal, input);
}

void EmvDevice3_MainController::integrityCheck() {
    run(EmvDevice3_Op::integrityCheck_Internal, Value::object());
}

}  // namespace draviton
