// Configuration kept in the reader: single EMV terminal settings (read and update, one TLV or
// several), the GPRS and WiFi settings and one AID record. Every update, whichever form, passes the
// same permission and length rules; readers with old firmware get the one-tag forms only.

#include <string>
#include <utility>
#include <vector>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/commands/emv_device3_terminal_setting_rules.h"
#include "kespa/controller/engine/emv_device3_input_option.h"
#include "kespa/controller/engine/emv_device3_keys.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// The tags follow each other without a separator, in the order of kAidFields from appIndex to
// terminalFloorLimit. The last two fields of that table, 9F33 and 9F35, can be written by
// updateAID but are not asked for here.
constexpr const char* kReadAIDTags = "DF837C9F069F09DF8120DF8121DF8122DF20DF21DF22979F49DF24DF25DF26DF239F1B";
// The same four tags that updateWiFiSettings_Internal writes: ssid, password, url and port, in
// that order.
constexpr const char* kWiFiTags = "DF8209DF820ADF8214DF8212";
// Counts hex digits, not bytes: 240 digits are the 120 bytes named in the error text. The limit
// covers the whole TLV, tag and length included, and applies to the single form only.
constexpr std::size_t kMaxSingleTlvDigits = 240;
constexpr const char* kSettingsRangePrefix =
    "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: ";
constexpr const char* kSettingsInputPrefix = "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: ";

constexpr std::int32_t kStatusInvalidTlv = EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidTlvFormat;
constexpr std::int32_t kStatusNotAllowed = EmvDevice3_GlobalEnum_TerminalSettingStatus_TagNotAllowedToAccess;

// The AID record fields: input and output key, tag.
constexpr std::pair<const char*, const char*> kAidFields[] = {
    {"appIndex", "DF837C"},
    {"aid", "9F06"},
    {"appVersion", "9F09"},
    {"contactTACDefault", "DF8120"},
    {"contactTACDenial", "DF8121"},
    {"contactTACOnline", "DF8122"},
    {"contactlessTACDefault", "DF20"},
    {"contactlessTACDenial", "DF21"},
    {"contactlessTACOnline", "DF22"},
    {"defaultTDOL", "97"},
    {"defaultDDOL", "9F49"},
    {"contactlessTransactionLimit", "DF24"},
    {"contactlessTransactionLimitODCV", "DF25"},
    {"contactlessCVMRequiredLimit", "DF26"},
    {"contactlessFloorLimit", "DF23"},
    {"terminalFloorLimit", "9F1B"},
    {"terminalCapabilities", "9F33"},
    {"terminalType", "9F35"},
};

// Compares the text of the key with each name and gives nullptr for a key outside the table, which
// updateAID_Internal takes as a sign to skip that entry.
const char* aidTagOf(std::string_view key) {
    for (const auto& [name, tag] : kAidFields)
        if (key == name) return tag;
    return nullptr;
}

// The keys of the decoded TLV object are the tags, which is the list form the permission check
// expects.
std::vector<std::string> settingsTagsOf(const Value& tlv) {
    std::vector<std::string> tags;
    for (auto it = tlv.begin(); it != tlv.end(); ++it) tags.push_back(it.key());
    return tags;
}

// A text field of the input, or nullopt when it is absent or no text.
std::optional<std::string> settingsField(const Value& dict, const char* key) {
    // A number or other type counts as absent, but an empty string is a value and is returned.
    // Callers that need text in it have to test for that themselves.
    const Value* v = ch3_value::find(dict, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Builds the update result event. The status and data keys are left out when there is nothing to
// put in them: nullopt drops the status and a null Value drops the data.
EmvDevice3_EventDict settingsResult(bool success, std::optional<std::int32_t> status, Value data) {
    EmvDevice3_EventDict dict;
    dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = success;
    if (status) dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = *status;
    if (!data.is_null()) dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(data);
    return dict;
}

}  // namespace

// ---- Checks -------------------------------------------------------------------------------------------

bool EmvDevice3_MainController::isValidTagValueLength(const Value& tagValues) {
    // Stops at the first bad length and reports it itself, so a caller that gets false just
    // returns and must not raise a second error.
    for (auto it = tagValues.begin(); it != tagValues.end(); ++it) {
        const auto length = emv3_settings::fixedValueLength(it.key());
        // Only tags with a fixed length are checked; the others pass whatever their size.
        if (!length) continue;
        // A value that is no string is treated as empty and so fails against any fixed length
        // above zero.
        const std::string value = it->is_string() ? it->get<std::string>() : std::string();
        // The value is hex text, two digits to the byte: a tag fixed at 2 bytes needs 4 digits.
        if (value.size() == *length * 2) continue;
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                         std::string(kSettingsRangePrefix) + "The value length of tag " + it.key() +
                             " should be " + std::to_string(*length) + " byte(s).");
        return false;
    }
    return true;
}

// ---- Terminal settings ------------------------------------------------------------------------------------

void EmvDevice3_MainController::readTerminalSetting(const std::string& tags) {
    // The public call only wraps its argument under a key. The internal method takes a single
    // Value, which is the form the admission check receives along with the operation name.
    readTerminalSetting_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, tags}});
}

// The tag string is checked step by step: not empty, even length, decodable, readable, and a
// single tag on old firmware. Only then does routeByCore decide between the legacy call and the
// frame built here.
void EmvDevice3_MainController::readTerminalSetting_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(emv3_row::HostCmd_ReadTerminalSetting_0x8270,
                                                           "readTerminalSetting_Internal:", input))
        return;
    const std::string dol = ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    if (dol.empty()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                         "Invalid Input. dol input is empty.");
        return;
    }
    if (dol.size() % 2 != 0) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                         "Invalid Input. Invalid hex string format.");
        return;
    }
    const std::vector<std::string> tags = CH3_UtilityController::sharedController().decodeTagsString(dol);
    if (tags.empty()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "Invalid Input. Failed to decode the dol.");
        return;
    }
    // Records which tag a single read asked for; a read of several tags stores an empty string, so
    // no tag of an earlier read stays behind. It is set before the permission and protocol checks,
    // so a request refused there has already replaced it.
    EmvDevice3_InputOption::sharedInstance()->setReadTerminalSetting_inputTag(
        tags.size() == 1 ? tags.front() : std::string());
    // Gives back the tag that was refused, or an empty string when all may be used. The flag is
    // true for reading; the update path passes false.
    const std::string refused = emv3_settings::checkReadWriteTerminalSettingTagIDPermission(tags, true);
    if (!refused.empty()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "Invalid Input. Tag " + refused + " not allowed to read.");
        return;
    }
    const std::int32_t core = getApiCoreFormat();
    // Old firmware reads one tag per command. The refusal has to come before the routing, because
    // the legacy call is handed only the first tag.
    if (tags.size() > 1 &&
        (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "Invalid Input. Read multiple tags not supported.");
        return;
    }
    // The list is not empty here, so front() is valid. For an old protocol it is also the whole
    // request, since longer lists were refused just above.
    const std::string tag = tags.front();
    const auto legacy =
        LegacyCall::both([tag](EmvDevice3_LegacyMainController& l) { l.readTerminalSetting(tag); });
    // False means there is nothing left to do here; the frame below is built only when routeByCore
    // lets the method go on.
    if (!routeByCore("readTerminalSetting_Internal:", legacy)) return;
    Bytes payload;
    // A single tag goes out in its decoded form, several as the string the caller gave. Both
    // travel in DF0A, which the GPRS, WiFi and AID reads use too.
    appendTlv(payload, "DF0A", tags.size() == 1 ? tag : dol);
    sendCommandData(emv3_row::HostCmd_ReadTerminalSetting_0x8270, std::move(payload));
}

// Single and multiple updates share one internal method. The key the text is stored under,
// StringData1 here and StringData2 in updateTerminalSettings, is what tells them apart.
void EmvDevice3_MainController::updateTerminalSetting(const std::string& tlv) {
    updateTerminalSetting_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, tlv}});
}

void EmvDevice3_MainController::updateTerminalSettings(const std::string& tlv) {
    updateTerminalSetting_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData2, tlv}});
}

// The form chosen at the top fixes the command row, the result event, the length limit and the
// wrapping tag. Plain input mistakes go through reportInputError, while an undecodable TLV and a
// forbidden tag are answered with the update's own result event.
void EmvDevice3_MainController::updateTerminalSetting_Internal(const Value& input) {
    // Decided by the presence of the key and not by its content, so an empty StringData1 is still
    // a single update and is then refused as empty.
    const bool single = ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    const EmvDevice3_CommandRow& command = single
                                               ? emv3_row::HostCmd_UpdateTerminalSetting_SingleTag_0x8272
                                               : emv3_row::HostCmd_UpdateTerminalSettings_MultipleTags_0x8272;
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(command, "updateTerminalSetting_Internal:", input))
        return;
    // Both events take the same kind of dictionary, so one pointer to member serves the later
    // failure branches without asking for the form again.
    const auto resultEvent = single ? &EmvDevice3_MainController::PS_onReturnUpdateTerminalSettingResult
                                    : &EmvDevice3_MainController::PS_onReturnUpdateTerminalSettingsResult;
    const std::string text = ch3_value::text(input, single ? emv3_key::kEmvDevice3_Wrapper_StringData1
                                                           : emv3_key::kEmvDevice3_Wrapper_StringData2);
    if (text.empty()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                         std::string(kSettingsRangePrefix) + "TLV is empty.");
        return;
    }
    if (text.size() % 2 != 0) {
        reportInputError(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format.");
        return;
    }
    if (single && text.size() > kMaxSingleTlvDigits) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                         std::string(kSettingsRangePrefix) + "Max TLV length is 120 bytes.");
        return;
    }
    const Value tlv = CH3_TlvCodec::convertTlvHexStringToDict(text).toValue();
    // Answered as a failed update and not as an input error, so the admission is released by hand
    // before the event is queued.
    if (!tlv.is_object() || tlv.empty()) {
        releaseAdmission();
        raiseLater(resultEvent, settingsResult(false, kStatusInvalidTlv, Value()));
        return;
    }
    // The single form accepts one tag only; the text points the caller to the call meant for
    // several.
    if (single && tlv.size() > 1) {
        reportInputError(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
            std::string(kSettingsInputPrefix) + "Call updateTerminalSettings to update multiple tags.");
        return;
    }
    const std::string refused =
        emv3_settings::checkReadWriteTerminalSettingTagIDPermission(settingsTagsOf(tlv), false);
    if (!refused.empty()) {
        releaseAdmission();
        // The data maps the refused tag to its status, so the app can tell which tag of a longer
        // list stopped the update. Nothing has been sent, not even the permitted tags.
        raiseLater(resultEvent,
                   settingsResult(false, kStatusNotAllowed, Value{{refused, kStatusNotAllowed}}));
        return;
    }
    if (!isValidTagValueLength(tlv)) return;
    const std::int32_t core = getApiCoreFormat();
    if (!single && (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0)) {
        // The old protocols take one TLV per command.
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "Invalid Input. Update multiple tags not supported.");
        return;
    }
    // The lambda copies the text, so the legacy call does not depend on this method's locals. It
    // gets the whole TLV, whereas the legacy read gets only a tag.
    const auto legacy =
        LegacyCall::both([text](EmvDevice3_LegacyMainController& l) { l.updateTerminalSetting(text); });
    if (!routeByCore("updateTerminalSetting_Internal:", legacy)) return;
    Bytes payload;
    // The caller's TLV text goes in unchanged as the content of the wrapper, E0 for one tag and E1
    // for several.
    appendTlv(payload, single ? "E0" : "E1", text);
    sendCommandData(command, std::move(payload));
}

// ---- GPRS and WiFi
// ------------------------------------------------------------------------------------------

void EmvDevice3_MainController::readGprsSettings() { readGprsSettings_Internal(Value::object()); }

void EmvDevice3_MainController::readGprsSettings_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(emv3_row::HostCmd_ReadGprsSetting_0x8270,
                                                           "readGprsSettings_Internal:", input))
        return;
    // No legacy call is passed here, unlike for the terminal settings. The same holds for the
    // other GPRS, WiFi and AID commands below.
    if (!routeByCore("readGprsSettings_Internal:")) return;
    Bytes payload;
    // All the GPRS settings live in the single tag DF8238, so the tag list holds just that one.
    appendTlv(payload, "DF0A", "DF8238");
    sendCommandData(emv3_row::HostCmd_ReadGprsSetting_0x8270, std::move(payload));
}

void EmvDevice3_MainController::updateGprsSettings(const Value& settings) {
    updateGprsSettings_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, settings}});
}

void EmvDevice3_MainController::updateGprsSettings_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(emv3_row::HostCmd_UpdateGprsSetting_0x8272,
                                                           "updateGprsSettings_Internal:", input))
        return;
    // Input without the dictionary becomes an empty object, so the loop below reports the first
    // field, operator, as missing.
    const Value settings = ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_DictData)
                               ? input[emv3_key::kEmvDevice3_Wrapper_DictData]
                               : Value::object();
    std::string fields[4];
    const char* names[4] = {"operator", "apn", "username", "password"};
    // Presence is checked for all four fields before any length, so a missing password is reported
    // ahead of an operator that is too long. An empty string counts as present.
    for (int i = 0; i < 4; ++i) {
        const auto field = settingsField(settings, names[i]);
        if (!field) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                             std::string(kSettingsInputPrefix) + names[i] + " is missing.");
            return;
        }
        fields[i] = *field;
    }
    for (int i = 0; i < 4; ++i) {
        // Each length travels as two decimal digits; the operator's counts its marker byte too.
        const std::size_t limit =
            i == 0 ? emv3_settings::kMaxGprsOperatorCharacters : emv3_settings::kMaxGprsFieldCharacters;
        if (fields[i].size() > limit) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                             std::string(kSettingsRangePrefix) + "Invalid " + names[i] + " length.");
            return;
        }
    }
    if (!routeByCore("updateGprsSettings_Internal:")) return;
    Bytes inner;
    // The four fields are packed into one value, which is why none of them can be updated alone.
    // The single TLV is wrapped in E0, as in a single-tag update.
    appendTlv(inner, "DF8238", emv3_settings::buildDF8238Value(fields[0], fields[1], fields[2], fields[3]));
    Bytes payload;
    appendTlvBytes(payload, "E0", std::move(inner));
    sendCommandData(emv3_row::HostCmd_UpdateGprsSetting_0x8272, std::move(payload));
}

void EmvDevice3_MainController::readWiFiSettings() { readWiFiSettings_Internal(Value::object()); }

void EmvDevice3_MainController::readWiFiSettings_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(emv3_row::HostCmd_ReadWiFiSetting_0x8270,
                                                           "readWiFiSettings_Internal:", input))
        return;
    if (!routeByCore("readWiFiSettings_Internal:")) return;
    Bytes payload;
    appendTlv(payload, "DF0A", kWiFiTags);
    sendCommandData(emv3_row::HostCmd_ReadWiFiSetting_0x8270, std::move(payload));
}

void EmvDevice3_MainController::updateWiFiSettings(const Value& settings) {
    updateWiFiSettings_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, settings}});
}

// Each WiFi setting is optional and only those given are sent, in contrast to the GPRS update. The
// port is the only one checked, and that happens before routing so a bad number never reaches a
// command.
void EmvDevice3_MainController::updateWiFiSettings_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(emv3_row::HostCmd_UpdateWiFiSetting_0x8272,
                                                           "updateWiFiSettings_Internal:", input))
        return;
    const Value settings = ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_DictData)
                               ? input[emv3_key::kEmvDevice3_Wrapper_DictData]
                               : Value::object();
    std::optional<std::int64_t> port;
    if (const Value* p = ch3_value::find(settings, "portNumber")) {
        // The port may come as text or as a number; dump() turns 8080 into "8080", so one check
        // serves both. A negative number or a fraction keeps its sign or point in the text and
        // fails the digit test.
        const std::string digits = p->is_string() ? p->get<std::string>() : p->dump();
        // The limit of 10 digits matters for the next step: any number that short fits a long
        // long, so stoll cannot overflow.
        const bool decimal = CH3_UtilityController::sharedController().isInteger(digits) &&
                             digits.find_first_not_of("0123456789") == std::string::npos &&
                             digits.size() <= 10;
        const long long value = decimal ? std::stoll(digits) : -1;
        // Ten digits can still exceed 32 bits: 4294967295 passes and 4294967296 is refused. The -1
        // only fills the value when the text was no number.
        if (!decimal || value > 0xFFFFFFFFLL) {
            reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                             std::string(kSettingsInputPrefix) + "Invalid portNumber 1.");
            return;
        }
        port = value;
    }
    if (!routeByCore("updateWiFiSettings_Internal:")) return;
    const auto& utility = CH3_UtilityController::sharedController();
    Bytes inner;
    // Fields that are absent or no text are skipped without an error. The others are turned from
    // characters into hex digits first, "ab" into "6162", because appendTlv takes hex text.
    for (const auto& [key, tag] : {std::pair{"ssid", "DF8209"}, {"password", "DF820A"}, {"url", "DF8214"}})
        if (const auto field = settingsField(settings, key))
            appendTlv(inner, tag, utility.asciiStringToHexString(*field));
    // Tested through the optional and not through the number, so a port of 0 is sent as well.
    if (port) appendTlv(inner, "DF8212", emv3_settings::portNumberValue(*port));
    Bytes payload;
    // Several tags may be inside, so the wrapper is E1 as for the multiple update, whatever the
    // number of fields given.
    appendTlvBytes(payload, "E1", std::move(inner));
    sendCommandData(emv3_row::HostCmd_UpdateWiFiSetting_0x8272, std::move(payload));
}

// ---- AID
// ----------------------------------------------------------------------------------------------------

void EmvDevice3_MainController::readAID(const std::string& appIndex) {
    readAID_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, appIndex}});
}

void EmvDevice3_MainController::readAID_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(emv3_row::HostCmd_ReadAID_0x8270,
                                                           "readAID_Internal:", input))
        return;
    std::string index = ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    if (index.empty()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid page input");
        return;
    }
    if (!routeByCore("readAID_Internal:")) return;
    // The index is filled up with zeros on the left to 8 digits, which are 4 bytes: "12" becomes
    // "00000012". An index of 8 digits or more is left as it is.
    if (index.size() < 8) index.insert(0, 8 - index.size(), '0');
    Bytes payload;
    // The payload has two parts: DF837C picks the record and DF0A lists the tags wanted from it.
    // DF837C is in that list too, so the index is asked for along with the record's fields.
    appendTlv(payload, "DF837C", index);
    appendTlv(payload, "DF0A", kReadAIDTags);
    sendCommandData(emv3_row::HostCmd_ReadAID_0x8270, std::move(payload));
}

void EmvDevice3_MainController::updateAID(const Value& input) {
    updateAID_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, input}});
}

void EmvDevice3_MainController::updateAID_Internal(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(emv3_row::HostCmd_UpdateAID_0x8272,
                                                           "updateAID_Internal:", input))
        return;
    // Routing comes before the record is looked at, so the fields are only gone through when this
    // method builds the frame itself.
    if (!routeByCore("updateAID_Internal:")) return;
    const Value record = ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_DictData)
                             ? input[emv3_key::kEmvDevice3_Wrapper_DictData]
                             : Value::object();
    Bytes inner;
    // The items follow the iteration order of the record, not the order of kAidFields. Keys
    // outside the table are passed over without an error, so a misspelt key simply does not take
    // part in the update.
    for (auto it = record.begin(); it != record.end(); ++it) {
        const char* tag = aidTagOf(it.key());
        if (!tag) continue;
        std::string value = it->is_string() ? it->get<std::string>() : std::string();
        // An aid that is given but empty is sent as 32 digits F, which are 16 bytes of FF. A
        // record without the aid key gets no 9F06 item at all. Because a value that is no string
        // was made empty above, it ends up as the filler too.
        if (it.key() == "aid" && value.empty()) value.assign(32, 'F');
        appendTlv(inner, tag, value);
    }
    Bytes payload;
    appendTlvBytes(payload, "E1", std::move(inner));
    sendCommandData(emv3_row::HostCmd_UpdateAID_0x8272, std::move(payload));
}

// ---- Answers
// --------------------------------------------------------------------------------------------------

}  // namespace draviton
