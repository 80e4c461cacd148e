/*
 * Turns the reader's answers to settings reads and updates into events for the app. The table from
 * rows() binds each received name to readResult, readAIDResult or updateResult, which pick the
 * containers E0 to E4 or a lone status tag out of the answer, translate the codes and raise a
 * result event or an error through the host. Two things come from outside the answer: the tag
 * asked for, held in the shared input option, and the command name in the record. Both must still
 * belong to the command in flight when its answer is handled.
 */
#include "kespa/controller/commands/emv_device3_settings_answers.h"

#include <utility>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/commands/emv_device3_terminal_setting_rules.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_command_rows.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

constexpr std::int32_t kSettingSuccess = EmvDevice3_GlobalEnum_TerminalSettingStatus_Success;
// Also the fallback when an answer reports failure but no code in it can be translated.
constexpr std::int32_t kSettingInvalidValue = EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidValue;

// A missing status or a null `data` leaves its key out of the event. An empty object is not null,
// so a read without values still carries an empty dictionary, while a successful update passes
// Value() and carries none.
EmvDevice3_EventDict settingAnswerEvent(bool success, std::optional<std::int32_t> status, Value data) {
    EmvDevice3_EventDict dict;
    dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = success;
    if (status) dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = *status;
    if (!data.is_null()) dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(data);
    return dict;
}

// Keys already present are overwritten, so the order of calls decides which container wins.
// Anything but an object is ignored, which leaves `into` as it was.
void mergeSettingInto(Value& into, const Value& from) {
    if (!from.is_object()) return;
    for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// The TLV container `tag` (E0 to E4) of an answer, decoded; AID answers hold AID records.
Value settingContainer(std::string_view name, const char* tag, const Value& tlv) {
    // An absent container becomes an empty object, so callers can loop over it or merge it without
    // testing first.
    if (!ch3_value::has(tlv, tag)) return Value::object();
    const std::string value = ch3_value::text(tlv, tag);
    // The choice depends on the answer's name and not on the tag, so E3 and E4 of an AID read and
    // E0 and E1 of an AID update all go through the AID decoder.
    if (name == "DeviceResult_ReadAID_0x0271" || name == "DeviceResult_UpdateAID_0x0273")
        return CH3_TlvCodec::decodeTlv_AID(value);
    return CH3_TlvCodec::decodeTlv(value);
}

}  // namespace

// The host is held by reference and must outlive this object; ownership of the record is shared.
EmvDevice3_SettingsAnswers::EmvDevice3_SettingsAnswers(Host& host,
                                                       std::shared_ptr<EmvDevice3_CmdTempData> record)
    : host_(host), record_(std::move(record)) {}

// The span points at a static table and stays valid after the call. Each handler passes on its own
// row's name, because readResult and updateResult choose the event and the decoder by comparing
// it; a name they don't recognise is treated as a generic terminal setting.
std::span<const EmvDevice3_AnswerRow<EmvDevice3_SettingsAnswers>> EmvDevice3_SettingsAnswers::rows() {
    using A = EmvDevice3_SettingsAnswers;
    // The read and update answers share their IDs (0271, 0273): the command in flight names them.
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceResult_ReadTerminalSetting_Generic_0x0271",
         [](A& a, const Value& t) { a.readResult("DeviceResult_ReadTerminalSetting_Generic_0x0271", t); }},
        {"DeviceResult_ReadGprsSetting_0x0271",
         [](A& a, const Value& t) { a.readResult("DeviceResult_ReadGprsSetting_0x0271", t); }},
        {"DeviceResult_ReadWiFiSetting_0x0271",
         [](A& a, const Value& t) { a.readResult("DeviceResult_ReadWiFiSetting_0x0271", t); }},
        {"DeviceResult_ReadAID_0x0271", [](A& a, const Value& t) { a.readAIDResult(t); }},
        {"DeviceResult_UpdateTerminalSetting_Generic_0x0273",
         [](A& a, const Value& t) {
             a.updateResult("DeviceResult_UpdateTerminalSetting_Generic_0x0273", t);
         }},
        {"DeviceResult_UpdateGprsSetting_0x0273",
         [](A& a, const Value& t) { a.updateResult("DeviceResult_UpdateGprsSetting_0x0273", t); }},
        {"DeviceResult_UpdateWiFiSetting_0x0273",
         [](A& a, const Value& t) { a.updateResult("DeviceResult_UpdateWiFiSetting_0x0273", t); }},
        {"DeviceResult_UpdateAID_0x0273",
         [](A& a, const Value& t) { a.updateResult("DeviceResult_UpdateAID_0x0273", t); }},
    };
    return kRows;
}

// Callers test for a negative result, which covers both cases without a status. They differ in
// what the app hears: -1 has queued an error event, -2 has raised nothing.
std::int32_t EmvDevice3_SettingsAnswers::getEmvDevice3_GlobalEnum_DF54_DF55Value(
    std::string_view tag, const std::optional<std::string>& value) {
    if (!value) return -2;
    if (const auto status = emv3_status::terminalSettingStatus(*value)) return *status;
    host_.raiseEventLater(
        Unified::PS_onError,
        eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
                   {emv3_key::kEmvDevice3_Wrapper_StringData1,
                    emv3_status::getErrorMessage_UnknownStatusTagValue(tag, *value)}}));
    return -1;
}

// Example: two known codes under DF8209 and DF8212 give {ssid: first status, portNumber: second
// status, EnumValue1: second status}, if they are visited in that order.
Value EmvDevice3_SettingsAnswers::decodeReadUpdateTerminalSettingE0E1ErrorEnumIsReadSetting(
    const Value& codes, bool isRead) {
    Value result = Value::object();
    std::int32_t last = -1;
    if (codes.is_object()) {
        for (auto it = codes.begin(); it != codes.end(); ++it) {
            // A value that is not a string counts as no code and is skipped below without an
            // error.
            const std::optional<std::string> code =
                it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
            const std::int32_t status =
                getEmvDevice3_GlobalEnum_DF54_DF55Value(isRead ? "DF54" : "DF55", code);
            if (status < 0) continue;  // an unknown code has raised its own error
            result[emv3_settings::settingNameOf(it.key())] = status;
            last = status;
        }
    }
    // Written even when all codes were skipped, so callers can read EnumValue1 without a check and
    // never get a negative number from here.
    result[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = last >= 0 ? last : kSettingInvalidValue;
    return result;
}

// The answer has three shapes, tested in this order: a lone DF54 status, a DE other than "00" with
// per-tag codes, and a DE of "00" with the values. The first match raises its event and returns,
// so DE is not looked at when DF54 is present.
void EmvDevice3_SettingsAnswers::readResult(std::string_view name, const Value& tlv) {
    const bool gprs = name == "DeviceResult_ReadGprsSetting_0x0271";
    const bool wifi = name == "DeviceResult_ReadWiFiSetting_0x0271";
    const Unified event = gprs   ? Unified::PS_onReturnReadGprsSettingsResult
                          : wifi ? Unified::PS_onReturnReadWiFiSettingsResult
                                 : Unified::PS_onReturnReadTerminalSettingResult;
    const auto container = [&](const char* tag) { return settingContainer(name, tag, tlv); };
    // An E0 value or a lone status is reported under the tag the app asked for, which is taken
    // from here and not from the answer.
    const std::string inputTag = EmvDevice3_InputOption::sharedInstance()->readTerminalSetting_inputTag();
    Value result = Value::object();
    if (ch3_value::has(tlv, "DF54")) {
        // For GPRS and WiFi reads a DF54 is reported as an unsupported command, whatever its code,
        // and no result event follows.
        if (gprs || wifi) {
            host_.raiseError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                             "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable: Firmware do "
                             "not support this function (WP2-0271).");
            return;
        }
        const std::int32_t status =
            getEmvDevice3_GlobalEnum_DF54_DF55Value("DF54", ch3_value::text(tlv, "DF54"));
        // An unknown code has already queued its error, so no result event is added.
        if (status < 0) return;
        const bool e0 = ch3_value::has(tlv, "E0");
        const bool e1 = ch3_value::has(tlv, "E1");
        // The status stands alone here and the requested tag is the only key to file it under.
        // With no such tag the answer is reported as invalid input.
        if (!e0 && !e1) {
            if (inputTag.empty()) {
                host_.raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                 "Invalid Input. Tag not allowed to read.");
                return;
            }
            result[inputTag] = status;
        } else if (e0) {
            // E0 is looked at before E1, so E1 is ignored when both are present. On success the
            // text of E0 is passed on undecoded as the value; on failure the status takes its
            // place under the same key.
            if (status == kSettingSuccess) {
                result[inputTag] = ch3_value::text(tlv, "E0");
            } else {
                result[inputTag] = status;
            }
        } else if (status == kSettingSuccess) {
            // What E1 holds depends on DF54: values by tag on success, and status codes by tag
            // otherwise, which need translating first.
            mergeSettingInto(result, container("E1"));
        } else {
            mergeSettingInto(
                result, decodeReadUpdateTerminalSettingE0E1ErrorEnumIsReadSetting(container("E1"), true));
        }
        host_.raiseEventLater(event,
                              settingAnswerEvent(status == kSettingSuccess, status, std::move(result)));
        return;
    }
    if (ch3_value::text(tlv, "DE") != "00") {
        // Stays empty when none of the three containers is present, and the event then has no
        // EnumValue1.
        std::optional<std::int32_t> status;
        // The last container present decides the overall status: with E0 and E4 both there, it is
        // the one from E4. The merge overwrites EnumValue1 in the data too, so the two agree.
        for (const char* tag : {"E0", "E1", "E4"}) {
            if (!ch3_value::has(tlv, tag)) continue;
            Value statuses = decodeReadUpdateTerminalSettingE0E1ErrorEnumIsReadSetting(container(tag), true);
            status = static_cast<std::int32_t>(
                ch3_value::integer(statuses, emv3_key::kEmvDevice3_Wrapper_EnumValue1));
            mergeSettingInto(result, statuses);
        }
        // E3 is merged as decoded, without translating codes, so values that were read can
        // accompany the failed tags. Coming last, it wins over a status under the same key.
        mergeSettingInto(result, container("E3"));
        host_.raiseEventLater(event, settingAnswerEvent(false, status, std::move(result)));
        return;
    }
    if (gprs) {
        // Without DF8238 the result stays an empty object, and the event still reports success.
        const Value e0 = container("E0");
        if (ch3_value::has(e0, "DF8238"))
            result = emv3_settings::decodeDF8238Value(ch3_value::text(e0, "DF8238"));
    } else if (wifi) {
        const Value e1 = container("E1");
        // These three are text and are left out when absent. The port below is a binary number and
        // needs its own conversion.
        for (const char* tag : {"DF8209", "DF820A", "DF8214"})
            if (ch3_value::has(e1, tag))
                result[emv3_settings::settingNameOf(tag)] = asText(ch3_value::text(e1, tag));
        if (ch3_value::has(e1, "DF8212"))
            result["portNumber"] = emv3_settings::portNumberText(ch3_value::text(e1, "DF8212"));
    } else {
        const Value e0 = container("E0");
        // The key inside E0 is dropped in favour of the requested tag, so with several entries the
        // last one visited remains. The values of E1 and E3 keep their own tags.
        for (auto it = e0.begin(); it != e0.end(); ++it) result[inputTag] = it.value();
        mergeSettingInto(result, container("E1"));
        mergeSettingInto(result, container("E3"));
    }
    host_.raiseEventLater(event, settingAnswerEvent(true, kSettingSuccess, std::move(result)));
}

// Success or failure is not told as a whole here: the event carries only the dictionary, in which
// each AID tag has either its value or a status.
void EmvDevice3_SettingsAnswers::readAIDResult(const Value& tlv) {
    constexpr std::string_view name = "DeviceResult_ReadAID_0x0271";
    // Both containers are required, even if one has nothing to tell.
    if (!ch3_value::has(tlv, "E3") || !ch3_value::has(tlv, "E4")) {
        host_.raiseError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                         "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable: Firmware do not "
                         "support this function (WP2-ReadAID).");
        return;
    }
    Value result = settingContainer(name, "E3", tlv);
    // The merge below assigns by key and needs an object to write into.
    if (!result.is_object()) result = Value::object();
    // E4 goes in after E3, so a tag found in both ends up with its status.
    mergeSettingInto(result, decodeReadUpdateTerminalSettingE0E1ErrorEnumIsReadSetting(
                                 settingContainer(name, "E4", tlv), true));
    // The decoder always adds this key; left in, it would look like one more tag among the
    // results.
    result.erase(emv3_key::kEmvDevice3_Wrapper_EnumValue1);
    host_.raiseEventLater(Unified::PS_onReturnReadAIDResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_DictData, std::move(result)}}));
}

void EmvDevice3_SettingsAnswers::updateResult(std::string_view name, const Value& tlv) {
    // One-tag and many-tag updates come back under the same received name, so only the command in
    // the record tells which event the app expects.
    const bool single =
        record_->apiCommandName() == emv3_row::HostCmd_UpdateTerminalSetting_SingleTag_0x8272.name;
    // The names are tested first, so `single` matters for generic terminal settings alone.
    const Unified event =
        name == "DeviceResult_UpdateGprsSetting_0x0273"   ? Unified::PS_onReturnUpdateGprsSettingsResult
        : name == "DeviceResult_UpdateWiFiSetting_0x0273" ? Unified::PS_onReturnUpdateWiFiSettingsResult
        : name == "DeviceResult_UpdateAID_0x0273"         ? Unified::PS_onReturnUpdateAIDResult
        : single                                          ? Unified::PS_onReturnUpdateTerminalSettingResult
                                                          : Unified::PS_onReturnUpdateTerminalSettingsResult;
    // DE carries the outcome of the whole update; an answer without it is judged by DF55 at the
    // end.
    if (ch3_value::has(tlv, "DE")) {
        if (ch3_value::text(tlv, "DE") == "00") {
            host_.raiseEventLater(event, settingAnswerEvent(true, kSettingSuccess, Value()));
            return;
        }
        Value result = Value::object();
        // Without per-tag statuses the failure is still a status the app can read.
        std::int32_t status = kSettingInvalidValue;
        // As in a read, the later container wins: with E0 and E1 both present, the status comes
        // from E1.
        for (const char* tag : {"E0", "E1"}) {
            if (!ch3_value::has(tlv, tag)) continue;
            const Value statuses = decodeReadUpdateTerminalSettingE0E1ErrorEnumIsReadSetting(
                settingContainer(name, tag, tlv), false);
            status = static_cast<std::int32_t>(
                ch3_value::integer(statuses, emv3_key::kEmvDevice3_Wrapper_EnumValue1));
            mergeSettingInto(result, statuses);
        }
        // The overall status travels separately in the event, so the data keeps just the per-tag
        // statuses.
        result.erase(emv3_key::kEmvDevice3_Wrapper_EnumValue1);
        host_.raiseEventLater(event, settingAnswerEvent(false, status, std::move(result)));
        return;
    }
    const std::int32_t status = getEmvDevice3_GlobalEnum_DF54_DF55Value(
        "DF55", ch3_value::has(tlv, "DF55") ? std::optional<std::string>(ch3_value::text(tlv, "DF55"))
                                            : std::nullopt);
    // Reached with -2 when DF55 is absent too; in that case no event is raised at all.
    if (status < 0) return;
    // A bare DF55 is accepted as the outcome of a one-tag update only. For the others a known
    // code, even success, is reported as an unsupported command.
    if (event != Unified::PS_onReturnUpdateTerminalSettingResult) {
        host_.raiseError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                         "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable: Firmware do not "
                         "support this function (WP2-0273).");
        return;
    }
    host_.raiseEventLater(event, settingAnswerEvent(status == kSettingSuccess, status, Value()));
}

}  // namespace draviton
