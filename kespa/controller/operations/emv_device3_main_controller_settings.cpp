// Configuration kept in the reader: single EMV terminal settings (read and update, one TLV or
// several), the GPRS and WiFi settings and one AID record. Every update, whichever form, passes the
// same permission and length rules; readers with old firmware get the one-tag forms only.

#include <string>
#include <utility>
#include <vector>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/commands/emv_device3_terminal_setting_rules.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Each public method wraps its arguments in a dictionary and hands it to its _Internal method,
// which passes it to run under an operation id. The steps in the namespace named after that
// operation check the dictionary, turn it into a TLV payload or call the old-protocol controller.
// Steps share no parsed results, so each reads the input again. updateTerminalSetting_Internal
// differs: its single flow step handles admission, checks, routing and sending in one ordered
// sequence. The tag list below is what readAID_Internal requests for one record.
constexpr const char* kReadAIDTags = "DF837C9F069F09DF8120DF8121DF8122DF20DF21DF22979F49DF24DF25DF26DF239F1B";
// The same four tags that updateWiFiSettings_Internal writes: ssid, password, port number and url.
// A new WiFi field needs its tag both here and in that encoder.
constexpr const char* kWiFiTags = "DF8209DF820ADF8214DF8212";
// Counted in hex digits, two per byte, so 240 digits are the 120 bytes named in the error message.
// It limits the whole TLV text, including tag and length, and applies to the one-TLV form alone.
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

// Linear search by exact, case-sensitive name. A null result means the key is no AID record field,
// so callers must test it before using the tag.
const char* aidTagOf(std::string_view key) {
    for (const auto& [name, tag] : kAidFields)
        if (key == name) return tag;
    return nullptr;
}

// Collects the keys of a decoded TLV dictionary, because the permission check takes a list of tags
// and not the values.
std::vector<std::string> settingsTagsOf(const Value& tlv) {
    std::vector<std::string> tags;
    for (auto it = tlv.begin(); it != tlv.end(); ++it) tags.push_back(it.key());
    return tags;
}

// A text field of the input, or nullopt when it is absent or no text.
std::optional<std::string> settingsField(const Value& dict, const char* key) {
    const Value* v = ch3_value::find(dict, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Builds the event dictionary for an update result. A missing status or null data leaves its key
// out altogether, so a receiver must test for the key before reading it.
EmvDevice3_EventDict settingsResult(bool success, std::optional<std::int32_t> status, Value data) {
    EmvDevice3_EventDict dict;
    dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = success;
    if (status) dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = *status;
    if (!data.is_null()) dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(data);
    return dict;
}

// The first tag whose value lacks its fixed length, as the range error naming it.
std::optional<EmvDevice3_InputError> firstWrongTagValueLength(const Value& tagValues) {
    // Values are hex text, so a tag fixed at 3 bytes needs exactly 6 digits. The scan stops at the
    // first mismatch, so one error names one tag even when several are wrong.
    for (auto it = tagValues.begin(); it != tagValues.end(); ++it) {
        const auto length = emv3_settings::fixedValueLength(it.key());
        // Tags without a fixed length pass with a value of any size.
        if (!length) continue;
        // A value that is not text counts as empty, so it fails for a tag whose fixed length is
        // above zero instead of throwing on the conversion.
        const std::string value = it->is_string() ? it->get<std::string>() : std::string();
        if (value.size() == *length * 2) continue;
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                     std::string(kSettingsRangePrefix) + "The value length of tag " +
                                         it.key() + " should be " + std::to_string(*length) + " byte(s)."};
    }
    return std::nullopt;
}

}  // namespace

// ---- Checks -------------------------------------------------------------------------------------------

bool EmvDevice3_MainController::isValidTagValueLength(const Value& tagValues) {
    // Reports the error itself before returning false, so a caller has nothing more to report. The
    // update flow calls the helper directly instead, because it reports through its own refuse
    // path.
    const auto wrong = firstWrongTagValueLength(tagValues);
    if (wrong) reportInputError(wrong->type, wrong->message);
    return !wrong;
}

// ---- Terminal settings ------------------------------------------------------------------------------------

namespace {

std::string settingsDol(const Value& input) {
    return ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
}

// The check, legacy and encode steps each decode the list through this one function, so they agree
// on how many tags were requested.
std::vector<std::string> settingsReadTags(const Value& input) {
    return CH3_UtilityController::sharedController().decodeTagsString(settingsDol(input));
}

EmvDevice3_InputError settingsError(std::int32_t type, std::string message) {
    return {type, std::move(message)};
}

}  // namespace

namespace emv3_steps::readTerminalSetting_Internal {

// The checks of every core; the old protocols read one tag per command.
Refusal check(Host& h, const Value& input) {
    const std::string dol = settingsDol(input);
    if (dol.empty())
        return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                             "Invalid Input. dol input is empty.");
    // Two hex digits make a byte, so an odd count such as "9F1" cannot be whole bytes. This is
    // tested before decoding, which gives the caller a format error rather than a decoding error.
    if (dol.size() % 2 != 0)
        return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                             "Invalid Input. Invalid hex string format.");
    const std::vector<std::string> tags = settingsReadTags(input);
    if (tags.empty())
        return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                             "Invalid Input. Failed to decode the dol.");
    // Keeps the tag of a one-tag read in the shared input option and stores an empty string for
    // several tags, so a tag from an earlier read does not linger. It runs before the permission
    // check, so a read refused below has already replaced the stored value.
    EmvDevice3_InputOption::sharedInstance()->setReadTerminalSetting_inputTag(
        tags.size() == 1 ? tags.front() : std::string());
    // The final argument selects reading; the update flow passes false for writing. The result is
    // the refused tag itself, and an empty string means that all the tags are permitted.
    const std::string refused = emv3_settings::checkReadWriteTerminalSettingTagIDPermission(tags, true);
    if (!refused.empty())
        return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                             "Invalid Input. Tag " + refused + " not allowed to read.");
    const std::int32_t core = h.getApiCoreFormat();
    // Comes after the permission check, so a list holding a forbidden tag is reported for that tag
    // even on a core that could not take several tags anyway.
    if (tags.size() > 1 &&
        (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0))
        return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                             "Invalid Input. Read multiple tags not supported.");
    return std::nullopt;
}

void toLegacy(Legacy& l, Host&, const Value& input) {
    // front() needs a non-empty list, which check guarantees by refusing input that decodes to no
    // tags. Taking the first tag loses nothing on the cores where check has refused longer lists.
    l.readTerminalSetting(settingsReadTags(input).front());
}

Payload encode(Host&, const Value& input) {
    const std::vector<std::string> tags = settingsReadTags(input);
    Bytes payload;
    // DF0A carries the list of requested tags. One tag is sent in its decoded form, while several
    // go out as the caller's original text.
    appendTlv(payload, "DF0A", tags.size() == 1 ? tags.front() : settingsDol(input));
    return {std::move(payload), std::nullopt};
}

}  // namespace emv3_steps::readTerminalSetting_Internal

void EmvDevice3_MainController::readTerminalSetting(const std::string& tags) {
    readTerminalSetting_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, tags}});
}

void EmvDevice3_MainController::readTerminalSetting_Internal(const Value& input) {
    run(EmvDevice3_Op::readTerminalSetting_Internal, input);
}

void EmvDevice3_MainController::updateTerminalSetting(const std::string& tlv) {
    // The choice of key selects the form: StringData1 means one TLV, and StringData2 in
    // updateTerminalSettings means several. The flow looks at nothing else to tell them apart.
    updateTerminalSetting_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, tlv}});
}

void EmvDevice3_MainController::updateTerminalSettings(const std::string& tlv) {
    updateTerminalSetting_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData2, tlv}});
}

// One TLV (StringData1) or several (StringData2). A TLV that does not decode, or a tag that may not be
// written, is answered as the update's result rather than as an input error; the old protocols take one
// TLV per command.
bool emv3_steps::updateTerminalSetting_Internal::flow(Host& h, const Value& input) {
    constexpr EmvDevice3_Op op = EmvDevice3_Op::updateTerminalSetting_Internal;
    // StringData1 decides, so input holding both keys is treated as one TLV and StringData2 is
    // ignored. The command row, result event, input key and outer template all follow from this
    // flag and must stay matched.
    const bool single = ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    const EmvDevice3_CommandRow& command = single
                                               ? emv3_row::HostCmd_UpdateTerminalSetting_SingleTag_0x8272
                                               : emv3_row::HostCmd_UpdateTerminalSettings_MultipleTags_0x8272;
    // Admission comes before any look at the text. When it is denied, the flow ends without
    // reporting an error or raising a result of its own.
    if (!h.admit(op, command, input)) return false;
    const EmvDevice3_UnifiedEvent resultEvent =
        single ? EmvDevice3_UnifiedEvent::PS_onReturnUpdateTerminalSettingResult
               : EmvDevice3_UnifiedEvent::PS_onReturnUpdateTerminalSettingsResult;
    const std::string text = ch3_value::text(input, single ? emv3_key::kEmvDevice3_Wrapper_StringData1
                                                           : emv3_key::kEmvDevice3_Wrapper_StringData2);
    const auto refuse = [&h](std::int32_t type, const std::string& message) {
        h.reportInputError(type, message);
        return false;
    };
    // Ends the operation without contacting the reader. The admission is released because no
    // command will follow, and then the result is raised later as an event, so it takes the same
    // form as an update result. It returns false because nothing was sent.
    const auto answer = [&h, resultEvent](EmvDevice3_EventDict result) {
        h.releaseAdmission();
        h.raiseEventLater(resultEvent, std::move(result));
        return false;
    };
    if (text.empty())
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                      std::string(kSettingsRangePrefix) + "TLV is empty.");
    if (text.size() % 2 != 0)
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                      "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format.");
    if (single && text.size() > kMaxSingleTlvDigits)
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                      std::string(kSettingsRangePrefix) + "Max TLV length is 120 bytes.");
    // The empty, odd-length and oversize cases are already refused, so a failure to decode here
    // means the TLV structure is wrong. That is answered as a result with the invalid-TLV status.
    const Value tlv = CH3_TlvCodec::convertTlvHexStringToDict(text).toValue();
    if (!tlv.is_object() || tlv.empty()) return answer(settingsResult(false, kStatusInvalidTlv, Value()));
    // The length limit alone does not ensure a single TLV, since two short ones fit in 120 bytes.
    // The decoded entries are therefore counted, and the caller is pointed to the method for
    // several.
    if (single && tlv.size() > 1)
        return refuse(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
            std::string(kSettingsInputPrefix) + "Call updateTerminalSettings to update multiple tags.");
    const std::string refused =
        emv3_settings::checkReadWriteTerminalSettingTagIDPermission(settingsTagsOf(tlv), false);
    // The result data maps the refused tag to the status. If DF01 were refused, the data would be
    // one entry with key DF01 and the not-allowed status as its value.
    if (!refused.empty())
        return answer(settingsResult(false, kStatusNotAllowed, Value{{refused, kStatusNotAllowed}}));
    // Runs after the permission check, so a tag that may not be written is answered as such even
    // when its value also has the wrong length.
    if (const auto wrong = firstWrongTagValueLength(tlv)) return refuse(wrong->type, wrong->message);
    const std::int32_t core = h.getApiCoreFormat();
    if (!single && (core == EmvDevice3_ApiCoreFormat_OroSwipe0 || core == EmvDevice3_ApiCoreFormat_OroPad0))
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                      "Invalid Input. Update multiple tags not supported.");
    // Both callbacks hold the text by reference, so they must run before this function returns and
    // must not be stored for later. They forward the caller's TLV unchanged, without the E0 or E1
    // wrapper used below.
    const EmvDevice3_LegacyCall legacy{[&text](Swipe& l) { l.updateTerminalSetting(text); },
                                       [&text](Pad& l) { l.updateTerminalSetting(text); }};
    // A false result ends the flow here, so the wrapped command is built and sent only when the
    // routing lets it continue.
    if (!h.routeByCore(op, legacy)) return false;
    Bytes payload;
    // E0 wraps one TLV and E1 wraps several, in line with the command row chosen above. The text
    // goes in as the caller wrote it; the decoded dictionary served for checking only.
    appendTlv(payload, single ? "E0" : "E1", text);
    h.sendCommandData(command, std::move(payload));
    return true;
}

void EmvDevice3_MainController::updateTerminalSetting_Internal(const Value& input) {
    run(EmvDevice3_Op::updateTerminalSetting_Internal, input);
}

// ---- GPRS and WiFi
// ------------------------------------------------------------------------------------------

namespace {

// A missing dictionary becomes an empty object, so later lookups find no fields instead of
// indexing a key that is not there. For GPRS this leads to a missing-field error, while WiFi and
// AID treat it as nothing to write.
Value settingsDictOf(const Value& input) {
    return ch3_value::has(input, emv3_key::kEmvDevice3_Wrapper_DictData)
               ? input[emv3_key::kEmvDevice3_Wrapper_DictData]
               : Value::object();
}

// The order matters: the length check gives index 0 the operator's limit, and the encoder passes
// the fields to buildDF8238Value by position.
constexpr const char* kGprsFieldNames[4] = {"operator", "apn", "username", "password"};

// The WiFi port as a number, when the input holds a valid one; nothing when it holds none.
std::optional<std::optional<std::int64_t>> wifiPort(const Value& settings) {
    const Value* p = ch3_value::find(settings, "portNumber");
    if (!p) return std::optional<std::int64_t>();
    // Accepts text or a number: "8080" and 8080 both give the digits 8080. Other kinds of value
    // are dumped as well and then fail the digit test, as do a sign or a decimal point.
    const std::string digits = p->is_string() ? p->get<std::string>() : p->dump();
    const bool decimal = CH3_UtilityController::sharedController().isInteger(digits) &&
                         digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 10;
    // The conversion runs only after the digit test, and ten digits at most always fit a long
    // long, so stoll cannot overflow. The range test then settles ten-digit values: 4294967295
    // passes and 4294967296 is refused.
    const long long value = decimal ? std::stoll(digits) : -1;
    if (!decimal || value > 0xFFFFFFFFLL) return std::nullopt;
    return std::optional<std::int64_t>(value);
}

}  // namespace

emv3_steps::Payload emv3_steps::readGprsSettings_Internal::encode(Host&, const Value&) {
    Bytes payload;
    // Requests DF8238, the one tag in which the update packs all four GPRS fields.
    appendTlv(payload, "DF0A", "DF8238");
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::readGprsSettings() { readGprsSettings_Internal(Value::object()); }

void EmvDevice3_MainController::readGprsSettings_Internal(const Value& input) {
    run(EmvDevice3_Op::readGprsSettings_Internal, input);
}

void EmvDevice3_MainController::updateGprsSettings(const Value& settings) {
    updateGprsSettings_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, settings}});
}

emv3_steps::Refusal emv3_steps::updateGprsSettings_Internal::check(Host&, const Value& input) {
    const Value settings = settingsDictOf(input);
    std::string fields[4];
    // All four fields must be present as text, though an empty string is accepted here. This loop
    // finishes before any length is tested, so a missing password is reported ahead of an operator
    // that is too long.
    for (int i = 0; i < 4; ++i) {
        const auto field = settingsField(settings, kGprsFieldNames[i]);
        if (!field)
            return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                 std::string(kSettingsInputPrefix) + kGprsFieldNames[i] + " is missing.");
        fields[i] = *field;
    }
    for (int i = 0; i < 4; ++i) {
        // Each length travels as two decimal digits; the operator's counts its marker byte too.
        const std::size_t limit =
            i == 0 ? emv3_settings::kMaxGprsOperatorCharacters : emv3_settings::kMaxGprsFieldCharacters;
        if (fields[i].size() > limit)
            return settingsError(
                EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                std::string(kSettingsRangePrefix) + "Invalid " + kGprsFieldNames[i] + " length.");
    }
    return std::nullopt;
}

emv3_steps::Payload emv3_steps::updateGprsSettings_Internal::encode(Host&, const Value& input) {
    const Value settings = settingsDictOf(input);
    std::string fields[4];
    // The check has already refused absent fields, so the empty fallback only keeps the optional
    // from being read without a value.
    for (int i = 0; i < 4; ++i)
        fields[i] = settingsField(settings, kGprsFieldNames[i]).value_or(std::string());
    Bytes inner;
    appendTlv(inner, "DF8238", emv3_settings::buildDF8238Value(fields[0], fields[1], fields[2], fields[3]));
    Bytes payload;
    // The four fields form a single DF8238 TLV, so the wrapper is E0, as for a one-tag terminal
    // setting update.
    appendTlvBytes(payload, "E0", std::move(inner));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::updateGprsSettings_Internal(const Value& input) {
    run(EmvDevice3_Op::updateGprsSettings_Internal, input);
}

emv3_steps::Payload emv3_steps::readWiFiSettings_Internal::encode(Host&, const Value&) {
    Bytes payload;
    appendTlv(payload, "DF0A", kWiFiTags);
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::readWiFiSettings() { readWiFiSettings_Internal(Value::object()); }

void EmvDevice3_MainController::readWiFiSettings_Internal(const Value& input) {
    run(EmvDevice3_Op::readWiFiSettings_Internal, input);
}

void EmvDevice3_MainController::updateWiFiSettings(const Value& settings) {
    updateWiFiSettings_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, settings}});
}

emv3_steps::Refusal emv3_steps::updateWiFiSettings_Internal::check(Host&, const Value& input) {
    // Tests the outer optional only, so settings without a port pass. The other WiFi fields are
    // not checked here; the encoder leaves out those that are absent or not text.
    if (wifiPort(settingsDictOf(input))) return std::nullopt;
    return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         std::string(kSettingsInputPrefix) + "Invalid portNumber 1.");
}

emv3_steps::Payload emv3_steps::updateWiFiSettings_Internal::encode(Host&, const Value& input) {
    const Value settings = settingsDictOf(input);
    const auto& utility = CH3_UtilityController::sharedController();
    Bytes inner;
    // Each field is independent: an absent one adds no TLV, so a caller can send just the ssid,
    // for example. An empty string is still text, so its tag is sent. The text is converted to hex
    // because appendTlv takes its value as hex digits.
    for (const auto& [key, tag] : {std::pair{"ssid", "DF8209"}, {"password", "DF820A"}, {"url", "DF8214"}})
        if (const auto field = settingsField(settings, key))
            appendTlv(inner, tag, utility.asciiStringToHexString(*field));
    // Flattens the two optionals into one, so the port TLV is added only when there is a number.
    // An invalid port would be dropped silently here, which is why check has to refuse it first.
    if (const auto port = wifiPort(settings).value_or(std::nullopt))
        appendTlv(inner, "DF8212", emv3_settings::portNumberValue(*port));
    Bytes payload;
    appendTlvBytes(payload, "E1", std::move(inner));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::updateWiFiSettings_Internal(const Value& input) {
    run(EmvDevice3_Op::updateWiFiSettings_Internal, input);
}

// ---- AID
// ----------------------------------------------------------------------------------------------------

emv3_steps::Refusal emv3_steps::readAID_Internal::check(Host&, const Value& input) {
    // Only an empty or missing index is refused; its digits and length are not examined.
    if (!ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1).empty()) return std::nullopt;
    return settingsError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid page input");
}

emv3_steps::Payload emv3_steps::readAID_Internal::encode(Host&, const Value& input) {
    std::string index = ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    // Pads on the left with zeros to 8 digits, or 4 bytes, so "3" becomes "00000003". An index of
    // 8 or more digits is left as it is.
    if (index.size() < 8) index.insert(0, 8 - index.size(), '0');
    Bytes payload;
    // The index goes ahead of the tag list and names the record to read. DF837C also appears in
    // the list, so the index is among the requested values too.
    appendTlv(payload, "DF837C", index);
    appendTlv(payload, "DF0A", kReadAIDTags);
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::readAID(const std::string& appIndex) {
    readAID_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, appIndex}});
}

void EmvDevice3_MainController::readAID_Internal(const Value& input) {
    run(EmvDevice3_Op::readAID_Internal, input);
}

void EmvDevice3_MainController::updateAID(const Value& input) {
    // The whole record travels under one dictionary key, keeping its field names apart from the
    // wrapper's own keys.
    updateAID_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_DictData, input}});
}

emv3_steps::Payload emv3_steps::updateAID_Internal::encode(Host&, const Value& input) {
    const Value record = settingsDictOf(input);
    Bytes inner;
    for (auto it = record.begin(); it != record.end(); ++it) {
        const char* tag = aidTagOf(it.key());
        // Unknown keys are skipped without an error, so a misspelt field name is not written and
        // the caller gets no notice of it from this step.
        if (!tag) continue;
        // Values are passed on as hex text without a length check. One that is not text becomes
        // empty, and its tag is still appended.
        std::string value = it->is_string() ? it->get<std::string>() : std::string();
        // An empty aid is replaced by 32 F digits, which is 16 bytes of FF. The other fields have
        // no such substitute and keep their empty value.
        if (it.key() == "aid" && value.empty()) value.assign(32, 'F');
        appendTlv(inner, tag, value);
    }
    Bytes payload;
    // The record's fields are separate TLVs, so they share the E1 wrapper used for several tags. A
    // record with no known field still produces an E1 with nothing inside.
    appendTlvBytes(payload, "E1", std::move(inner));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::updateAID_Internal(const Value& input) {
    run(EmvDevice3_Op::updateAID_Internal, input);
}

}  // namespace draviton
