/*
 * Turns the key answers into success or failure events and moves a wrapped master key injection
 * from step to step. Most handlers judge the DE tag, but differ in what its absence means. The
 * injection steps ignore the tags and judge the raw answer data from the host. The wrapped set
 * waits in the shared record between steps, and the answer to the key bundle step clears it.
 */
#include "kespa/controller/commands/emv_device3_key_answers.h"

#include <optional>
#include <string>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

// The reader's own error text (DF827F, ASCII as hex), or empty.
std::string keyReaderMessage(const Value& tlv) {
    return ch3_value::has(tlv, "DF827F") ? asText(ch3_value::text(tlv, "DF827F")) : std::string();
}

// Without data the event has no dictionary entry at all; an empty object is still entered, as a
// successful key bundle does.
EmvDevice3_EventDict keyResult(bool success, std::optional<Value> data) {
    EmvDevice3_EventDict dict;
    dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = success;
    if (data) dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(*data);
    return dict;
}

// The failure text of each injection step's answer.
constexpr const char* kStepFailures[] = {"Failed to set TSK.", "Failed to set TKEK.",
                                         "Failed to set TCMACK."};

// The length counts too: empty data, or a zero followed by more bytes, is not a success.
bool isSingleZeroByte(const Bytes& data) { return data.size() == 1 && data[0] == 0x00; }

}  // namespace

EmvDevice3_KeyAnswers::EmvDevice3_KeyAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record)
    : host_(host), record_(std::move(record)) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_KeyAnswers>> EmvDevice3_KeyAnswers::rows() {
    using A = EmvDevice3_KeyAnswers;
    // Three rows of different commands lead to the same master key event, as do the injection
    // steps, so a listener sees one kind of result whichever way the key was injected.
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceResult_InjectSessionKey_0x0307", [](A& a, const Value& t) { a.sessionKeyResult(t); }},
        {"DeviceResult_InjectSessionKeyWithThreeEncKey_0x0047",
         [](A& a, const Value& t) { a.sessionKeyResult(t); }},
        {"DeviceResult_InjectKey_0x0037",
         [](A& a, const Value& t) { a.opaqueResult(Unified::PS_onReturnInjectMasterKeyResult, t); }},
        {"DeviceResult_KeyExchange_0x0035",
         [](A& a, const Value& t) { a.opaqueResult(Unified::PS_onReturnKeyExchangeResult, t); }},
        {"DeviceResult_InjectMasterKeyWithEncMkAndKcv_0x0045",
         [](A& a, const Value& t) { a.strictResult(Unified::PS_onReturnInjectMasterKeyResult, t); }},
        {"DeviceResult_DisableInjectMK_0x0041",
         [](A& a, const Value& t) { a.strictResult(Unified::PS_onReturnDisableInjectMasterKeyResult, t); }},
        {"DeviceResult_IntegrityCheck_0x0051", [](A& a, const Value& t) { a.integrityCheckResult(t); }},
        {"DeviceResult_InjectMasterKey_SetTSK_0x0C33", [](A& a, const Value&) { a.injectionStepResult(0); }},
        {"DeviceResult_InjectMasterKey_SetTKEK_0x0C37", [](A& a, const Value&) { a.injectionStepResult(1); }},
        {"DeviceResult_InjectMasterKey_SetTCMACK_0x0C3B",
         [](A& a, const Value&) { a.injectionStepResult(2); }},
        {"DeviceResult_InjectMasterKey_InjectKeybundle_0x0C3F",
         [](A& a, const Value&) { a.keyBundleResult(); }},
    };
    return kRows;
}

void EmvDevice3_KeyAnswers::sessionKeyResult(const Value& tlv) {
    bool success = false;
    Value data = Value::object();
    // An answer without DE is a failure here, and then the reader's own message is given, even
    // when empty. With DE, 00 is the only success and a failure gets the fixed text.
    if (ch3_value::has(tlv, "DE")) {
        success = ch3_value::text(tlv, "DE") == "00";
        if (!success) data["errorMessage"] = "Failed to inject session key";
    } else {
        data["errorMessage"] = keyReaderMessage(tlv);
    }
    data["isSuccess"] = success ? 1 : 0;
    if (ch3_value::has(tlv, "DF827E")) data["data"] = ch3_value::text(tlv, "DF827E");
    host_.raiseEventLater(Unified::PS_onReturnInjectSessionKeyResult, keyResult(success, std::move(data)));
}

void EmvDevice3_KeyAnswers::opaqueResult(EmvDevice3_UnifiedEvent event, const Value& tlv) {
    // Unlike the session key answer, a missing DE counts as success here; a DE that is present
    // must be 00.
    const bool success = ch3_value::has(tlv, "DE") ? ch3_value::text(tlv, "DE") == "00" : true;
    Value data{{"data", ch3_value::text(tlv, "DF827E")}};
    if (const std::string message = keyReaderMessage(tlv); !message.empty()) data["errorMessage"] = message;
    host_.raiseEventLater(event, keyResult(success, std::move(data)));
}

void EmvDevice3_KeyAnswers::strictResult(EmvDevice3_UnifiedEvent event, const Value& tlv) {
    // The reader's message is attached only on failure; a success carries no dictionary.
    const bool success = ch3_value::text(tlv, "DE") == "00";
    host_.raiseEventLater(
        event, keyResult(success,
                         success ? std::optional<Value>() : Value{{"errorMessage", keyReaderMessage(tlv)}}));
}

void EmvDevice3_KeyAnswers::integrityCheckResult(const Value& tlv) {
    host_.raiseEventLater(Unified::PS_onReturnIntegrityCheckResult,
                          keyResult(ch3_value::text(tlv, "DE") == "00", std::nullopt));
}

void EmvDevice3_KeyAnswers::injectionStepResult(std::size_t step) {
    // A failed step ends the injection with its own text and sends nothing more. The step indexes
    // a table of three texts, so it must stay within 0 to 2.
    if (!isSingleZeroByte(host_.receivedAnswerData())) {
        host_.raiseEventLater(Unified::PS_onReturnInjectMasterKeyResult,
                              keyResult(false, Value{{"errorMessage", kStepFailures[step]}}));
        return;
    }
    // The set is copied out of the record first, and the next step is sent from that copy. The
    // answer to step 0 sends step 1, and the answer to step 2 sends step 3, the key bundle.
    const Value stored =
        record_->read([](const EmvDevice3_CmdTempData::Fields& f) { return f.injectMasterKeyInputDict; });
    host_.sendInjectionStep(step + 1, stored);
}

void EmvDevice3_KeyAnswers::keyBundleResult() {
    // This was the last step, so the stored set is emptied before the outcome is judged and is
    // gone after a failure as well.
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.injectMasterKeyInputDict = Value::object(); });
    const bool success = isSingleZeroByte(host_.receivedAnswerData());
    host_.raiseEventLater(
        Unified::PS_onReturnInjectMasterKeyResult,
        keyResult(success,
                  success ? Value::object() : Value{{"errorMessage", "Failed to inject key bundle."}}));
}

}  // namespace draviton
