/*
 * Decodes what the reader sends back about prompts, account selection and LEDs, and raises the
 * matching unified events. The row table routes a received name to a method, which reads status
 * tags from the TLV values and translates reader codes through small constant tables. Codes that a
 * table lacks become error events instead of results. The decoder keeps no state of its own
 * between answers; the one outside setting it consults is the shared input option, which decides
 * what an accepted prompt means.
 */
#include "kespa/controller/commands/emv_device3_display_answers.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

// The reader's DF8524 and the result it stands for; FF and values outside the table are errors.
constexpr std::array<std::pair<const char*, std::int32_t>, 4> kDisplayPromptResults{{
    {"00", 273},  // ConfirmButtonPressed
    {"01", 274},  // CancelButtonPressed
    {"02", 276},  // ButtonConfirmationTimeout
    {"03", 277},  // DisplayEnd
}};

// The reader's DF860E and the account-selection result.
constexpr std::array<std::pair<const char*, std::int32_t>, 4> kAccountSelectionResults{{
    {"00", 249},  // Success
    {"01", 251},  // Timeout
    {"02", 250},  // Canceled
    {"03", 252},  // InvalidSelection
}};

// Finds the result for a reader code by comparing texts, so the code must have the two-digit form
// of the table: 02 matches, 2 does not. Nothing is returned for an unlisted code, and the caller
// picks the error.
template <std::size_t N>
std::optional<std::int32_t> displayResultOf(const std::array<std::pair<const char*, std::int32_t>, N>& table,
                                            std::string_view code) {
    for (const auto& [text, value] : table)
        if (code == text) return value;
    return std::nullopt;
}

// Reads DE as a success flag. The caller states what a missing DE means, because the answers
// differ: a prompt result without it counts as not successful, an account selection without it as
// successful.
bool deIsSuccess(const Value& tlv, bool whenAbsent) {
    return ch3_value::has(tlv, "DE") ? emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"))
                                     : whenAbsent;
}

}  // namespace

EmvDevice3_DisplayAnswers::EmvDevice3_DisplayAnswers(Host& host) : host_(host) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_DisplayAnswers>> EmvDevice3_DisplayAnswers::rows() {
    using A = EmvDevice3_DisplayAnswers;
    // The names must match the received ones exactly as spelled here, including the mix of Ack,
    // Cmd and Result prefixes. The array is static so that the returned span stays valid.
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceAck_DisplayPrompt_0x0135", [](A& a, const Value& t) { a.promptAcknowledgement(t); }},
        {"DeviceCmd_onReturnDisplayPromptResult_0x0136", [](A& a, const Value& t) { a.promptResult(t); }},
        {"DeviceResult_onReturnEnableAccountSelectionResult_0x0131",
         [](A& a, const Value& t) { a.accountSelectionAcknowledgement(t); }},
        {"DeviceCmd_onReturnAccountSelectionResult_0x0132",
         [](A& a, const Value& t) { a.accountSelectionResult(t); }},
        {"DeviceResult_onReturnControlLEDResult_0x0317", [](A& a, const Value& t) { a.ledResult(t); }},
    };
    return kRows;
}

// Puts the error type and its message in the slots that PS_onError uses, for the prompt and
// account-selection methods alike.
void EmvDevice3_DisplayAnswers::raiseErrorLater(std::int32_t type, std::string message) {
    host_.raiseEventLater(Unified::PS_onError,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, type},
                                     {emv3_key::kEmvDevice3_Wrapper_StringData1, std::move(message)}}));
}

void EmvDevice3_DisplayAnswers::promptAcknowledgement(const Value& tlv) {
    // Without DE the acknowledgement says neither yes nor no, so no event is raised.
    if (!ch3_value::has(tlv, "DE")) return;
    if (!emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"))) {
        raiseErrorLater(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid input (135)");
        return;
    }
    // The acknowledgement does not say which kind of prompt it belongs to, so the shared option is
    // read. It must still hold the setting of the prompt being acknowledged when this runs; a
    // later change would select the wrong event.
    if (EmvDevice3_InputOption::sharedInstance()->displayPromptOption_isDisplayOnly())
        host_.raiseEventLater(Unified::PS_onDeviceDisplayingPrompt, {});
    else
        host_.raiseEventLater(Unified::PS_onRequestKeypadResponse, {});
}

void EmvDevice3_DisplayAnswers::promptResult(const Value& tlv) {
    // A result without DF8524 is treated as 01, which the table turns into 274, the cancel button.
    const std::string code = ch3_value::has(tlv, "DF8524") ? ch3_value::text(tlv, "DF8524") : "01";
    const auto result = displayResultOf(kDisplayPromptResults, code);
    if (!result) {
        // FF is the reader's own report of bad input and gets a fixed message; another unlisted
        // code, such as 04, is reported as an unknown status with the tag and the code.
        if (code == "FF")
            raiseErrorLater(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid input (136)");
        else
            raiseErrorLater(EmvDevice3_GlobalEnum_ErrorType_UnknownStatus,
                            emv3_status::getErrorMessage_UnknownStatusTagValue("DF8524", code));
        return;
    }
    // The button result and the DE status travel separately: code 00 without DE gives 273 with a
    // false status.
    host_.raiseEventLater(Unified::PS_onReturnDisplayPromptResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, *result},
                                     {emv3_key::kEmvDevice3_Wrapper_BoolStatus1, deIsSuccess(tlv, false)}}));
}

void EmvDevice3_DisplayAnswers::accountSelectionAcknowledgement(const Value& tlv) {
    // This acknowledgement raises its event even when DE is missing, with a false status, unlike
    // the prompt's, which then stays silent.
    host_.raiseEventLater(Unified::PS_onReturnEnableAccountSelectionResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, deIsSuccess(tlv, false)}}));
}

void EmvDevice3_DisplayAnswers::accountSelectionResult(const Value& tlv) {
    // DF860E has no default here, unlike DF8524 in a prompt result: without it there is no outcome
    // to report, so the answer ends as an error.
    if (!ch3_value::has(tlv, "DF860E")) {
        raiseErrorLater(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                        emv3_status::getErrorMessage_MissingMandatoryTag("DF860E"));
        return;
    }
    const std::string code = ch3_value::text(tlv, "DF860E");
    const auto result = displayResultOf(kAccountSelectionResults, code);
    // An unlisted code ends the answer here, so the account type is not reported with it.
    if (!result) {
        raiseErrorLater(EmvDevice3_GlobalEnum_ErrorType_UnknownStatus,
                        emv3_status::getErrorMessage_UnknownStatusTagValue("DF860E", code));
        return;
    }
    // The account type's hex text is read as decimal digits, so 0A reads 0.
    const std::int64_t account = decimalPrefix(ch3_value::text(tlv, "DF860C"));
    // The slot holds 32 bits while the account is parsed as 64, so it is clamped before the cast:
    // 9999999999 becomes 2147483647 instead of wrapping. The outcome goes in the enum slot, so a
    // timeout, 251, still arrives through this event and not as an error.
    host_.raiseEventLater(Unified::PS_onReturnAccountSelectionResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, deIsSuccess(tlv, true)},
                                     {emv3_key::kEmvDevice3_Wrapper_EnumValue1, *result},
                                     {emv3_key::kEmvDevice3_Wrapper_IntValue1,
                                      static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                          account, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max()))}}));
}

void EmvDevice3_DisplayAnswers::ledResult(const Value& tlv) {
    // A missing DE counts as failure.
    const bool ok =
        ch3_value::has(tlv, "DE") && emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"));
    std::string message;
    // The error text is built just for a failure that brings DF822D. In the other cases the
    // message stays empty, and the event is raised all the same.
    if (!ok && ch3_value::has(tlv, "DF822D")) {
        // Kept optional so that the decoder is told when DF827C is absent, instead of getting an
        // empty text for it.
        std::optional<std::string> extra;
        if (ch3_value::has(tlv, "DF827C")) extra = ch3_value::text(tlv, "DF827C");
        message = ch3_value::text(emv3_status::decodeErrorStatus_DF822DAdditionalInfoTagValue(
                                      ch3_value::text(tlv, "DF822D"), extra),
                                  "errorMessage");
    }
    host_.raiseEventLater(Unified::PS_onReturnControlLEDResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, ok},
                                     {emv3_key::kEmvDevice3_Wrapper_StringData1, std::move(message)}}));
}

}  // namespace draviton
