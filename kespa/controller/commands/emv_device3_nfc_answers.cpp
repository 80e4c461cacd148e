/*
 * Turns the reader's tagged NFC answers into events for the app. rows() ties a received name to
 * its handler, and a handler copies the optional tags it finds into a data object, judges the
 * outcome and hands at most one event to the host. For detection and VAS the reader's code is an
 * index into a table of global values, so it is range-checked before the lookup, and an unknown
 * code raises PS_onError instead of the result. Nothing is remembered here between answers; the
 * host says whether an answer repeats the one before.
 */
#include "kespa/controller/commands/emv_device3_nfc_answers.h"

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

// Reader codes to global values; codes 1 and 2 of detection, 5 and 6 of VAS, cross the public order.
constexpr std::array<std::int32_t, 7> kNfcDetectionResults{236, 238, 237, 239, 240, 241, 242};
// Indexed by the code in DF8619: 04 gives 267, 05 gives 269 and 06 gives 268. The position of an
// entry is the mapping, so sorting the numbers would swap two results.
constexpr std::array<std::int32_t, 7> kNfcVasResults{263, 264, 265, 266, 267, 269, 268};
// Must stay equal to the detection table's entry for code 3, because detectCardResult compares the
// mapped value and not the reader's code.
constexpr std::int32_t kNfcCardRemoved = 239;

// The reader's error text of a detection or exchange answer; empty when it gave none.
std::string nfcErrorText(const Value& tlv) {
    std::string text;
    if (ch3_value::has(tlv, "DF822D"))
        text = ch3_value::text(emv3_status::decodeErrorStatus_DF822DAdditionalInfoTagValue(
                                   ch3_value::text(tlv, "DF822D"), std::nullopt),
                               "errorMessage");
    // Read last on purpose: when both tags are present, DF827F replaces the text decoded from
    // DF822D.
    if (ch3_value::has(tlv, "DF827F")) text = asText(ch3_value::text(tlv, "DF827F"));
    return text;
}

EmvDevice3_EventDict errorEvent(std::int32_t type, std::string message) {
    return eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, type},
                      {emv3_key::kEmvDevice3_Wrapper_StringData1, std::move(message)}});
}

}  // namespace

// The host is held by reference, so it must outlive this object.
EmvDevice3_NfcAnswers::EmvDevice3_NfcAnswers(Host& host) : host_(host) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_NfcAnswers>> EmvDevice3_NfcAnswers::rows() {
    using A = EmvDevice3_NfcAnswers;
    // Static storage keeps the rows alive after the return; the span points at them without owning
    // them.
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceAck_NFC_New_startNfcDetection_0x0261", emv3NothingToDecode<A>},
        // The decoder frame itself ends the stop handshake.
        {"DeviceAck_NFC_New_stopNfcDetection_0x0263", emv3NothingToDecode<A>},
        {"DeviceCmd_NFC_New_nfcDetectCardResult_0x0266", [](A& a, const Value& t) { a.detectCardResult(t); }},
        {"DeviceResult_NFC_New_nfcDataExchange_0x0265",
         [](A& a, const Value& t) { a.dataExchangeResult(t); }},
        {"DeviceCmd_NFC_onReturnVASResult_0x0128", [](A& a, const Value& t) { a.vasResult(t); }},
    };
    return kRows;
}

// A missing DF835A is not an error here: the event still goes out with whatever data was found,
// but without EnumValue1.
void EmvDevice3_NfcAnswers::detectCardResult(const Value& tlv) {
    Value data = Value::object();
    if (ch3_value::has(tlv, "DF8359")) data["ndefRecord"] = ch3_value::text(tlv, "DF8359");
    if (ch3_value::has(tlv, "DF8357")) data["nfcTagInfo"] = ch3_value::text(tlv, "DF8357");
    if (ch3_value::has(tlv, "DF821D")) data["nfcCardUID"] = ch3_value::text(tlv, "DF821D");
    EmvDevice3_EventDict dict;
    // Stays empty when the reader sends no code. An empty result never equals kNfcCardRemoved, so
    // a repeated answer without a code is still passed on.
    std::optional<std::int32_t> result;
    if (ch3_value::has(tlv, "DF835A")) {
        const std::string code = ch3_value::text(tlv, "DF835A");
        const std::uint8_t value = CH3_UtilityController::sharedController().hexStringToUnsignedChar(code);
        // The value is unsigned, so this one test covers the whole range: 06 maps to 242, while 07
        // is reported as unknown and the data gathered so far is dropped.
        if (value >= kNfcDetectionResults.size()) {
            host_.raiseEventLater(
                Unified::PS_onError,
                errorEvent(EmvDevice3_GlobalEnum_ErrorType_UnknownStatus,
                           emv3_status::getErrorMessage_UnknownStatusTagValue("DF835A", code)));
            return;
        }
        result = kNfcDetectionResults[value];
        dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = *result;
    }
    // The key is set for a non-empty text alone, so its presence tells the app that the reader
    // gave one.
    if (const std::string error = nfcErrorText(tlv); !error.empty()) data["errorMessage"] = error;
    // A reader repeats its card-removed report; the app hears of the removal once.
    if (host_.isRepeatedAnswer() && result == kNfcCardRemoved) return;
    dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(data);
    host_.raiseEventLater(Unified::PS_onReturnNfcDetectCardResult, std::move(dict));
}

// Success needs DE to be present and exactly 00; a missing DE counts as a failure.
void EmvDevice3_NfcAnswers::dataExchangeResult(const Value& tlv) {
    const bool success = ch3_value::has(tlv, "DE") && ch3_value::text(tlv, "DE") == "00";
    Value data = Value::object();
    if (success) {
        if (ch3_value::has(tlv, "DF8359")) data["ndefRecord"] = ch3_value::text(tlv, "DF8359");
    } else {
        // On failure the key is set even when the text is empty, unlike in detectCardResult.
        data["errorMessage"] = nfcErrorText(tlv);
    }
    host_.raiseEventLater(Unified::PS_onReturnNfcDataExchangeResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, success},
                                     {emv3_key::kEmvDevice3_Wrapper_DictData, std::move(data)}}));
}

void EmvDevice3_NfcAnswers::vasResult(const Value& tlv) {
    Value data = Value::object();
    if (ch3_value::has(tlv, "9F27")) data["vasData"] = ch3_value::text(tlv, "9F27");
    if (ch3_value::has(tlv, "9F2A")) data["mobileToken"] = ch3_value::text(tlv, "9F2A");
    if (ch3_value::has(tlv, "DF8611")) data["merchantID"] = asText(ch3_value::text(tlv, "DF8611"));
    // DF8619 is mandatory, unlike the tags above it; without it the error replaces the result and
    // the collected data is not delivered.
    if (!ch3_value::has(tlv, "DF8619")) {
        host_.raiseEventLater(Unified::PS_onError,
                              errorEvent(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                                         emv3_status::getErrorMessage_MissingMandatoryTag("DF8619")));
        return;
    }
    const std::string code = ch3_value::text(tlv, "DF8619");
    const std::uint8_t value = CH3_UtilityController::sharedController().hexStringToUnsignedChar(code);
    // Guards the table lookup below: 06 is the last code with an entry, and 07 or higher becomes
    // an error that quotes the code as received.
    if (value >= kNfcVasResults.size()) {
        host_.raiseEventLater(Unified::PS_onError,
                              errorEvent(EmvDevice3_GlobalEnum_ErrorType_UnknownStatus,
                                         emv3_status::getErrorMessage_UnknownStatusTagValue("DF8619", code)));
        return;
    }
    host_.raiseEventLater(Unified::PS_onReturnVASResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, kNfcVasResults[value]},
                                     {emv3_key::kEmvDevice3_Wrapper_DictData, std::move(data)}}));
}

}  // namespace draviton
