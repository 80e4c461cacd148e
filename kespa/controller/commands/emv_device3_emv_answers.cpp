/*
 * Decodes the reader's side of an EMV transaction: requests for input, acknowledgements, large
 * data blocks, amounts and the final result. The row table routes a received name to a method or
 * directly to a bare event, and the methods turn tags into event slots. Two pieces of state go
 * into the shared record: the size of the last application list, and a flag saying that the reader
 * itself asked for the amount. That flag is set by the amount request and cleared by an accepted
 * amount or by a transaction result. Large data and transaction results also give the host the
 * chance to end the transaction before their events are raised.
 */
#include "kespa/controller/commands/emv_device3_emv_answers.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

// Display texts by the reader's DF0D.
constexpr std::array<std::pair<std::uint8_t, std::int32_t>, 39> kDisplayTexts{{
    {0x03, 115}, {0x04, 116}, {0x07, 119}, {0x08, 120}, {0x09, 121}, {0x0A, 122}, {0x0B, 123}, {0x0C, 124},
    {0x0D, 125}, {0x0E, 126}, {0x10, 128}, {0x11, 146}, {0x12, 130}, {0x13, 131}, {0x14, 132}, {0x15, 133},
    {0x18, 136}, {0x1A, 148}, {0x1D, 123}, {0x1F, 139}, {0x20, 142}, {0x21, 141}, {0x22, 143}, {0x23, 144},
    {0x24, 128}, {0x25, 145}, {0x26, 146}, {0x27, 147}, {0x28, 148}, {0x2B, 149}, {0x2C, 150}, {0x2D, 151},
    {0x2E, 152}, {0x2F, 128}, {0x30, 153}, {0x31, 154}, {0x32, 155}, {0x33, 156}, {0x34, 157},
}};
// The text used when a display request names none; it is the value that code 0E has in the table
// above.
constexpr std::int32_t kPleaseWait = 126;

// Transaction results by the reader's DF2A.
constexpr std::array<std::pair<std::uint8_t, std::int32_t>, 19> kTransactionResults{{
    {0x00, 82}, {0x01, 83}, {0x02, 84}, {0x03, 85},  {0x04, 86},  {0x05, 87}, {0x06, 92},
    {0x07, 93}, {0x08, 94}, {0x09, 91}, {0x0A, 95},  {0x0B, 96},  {0x0C, 97}, {0x0D, 90},
    {0x0E, 83}, {0x14, 98}, {0x16, 99}, {0x17, 100}, {0x18, 101},
}};

// Maps a one-byte tag, given as two hex digits, to its value. 1D in the display table gives 123; a
// code that is not listed gives nothing, which callers must handle.
template <std::size_t N>
std::optional<std::int32_t> lookup(const std::array<std::pair<std::uint8_t, std::int32_t>, N>& table,
                                   std::string_view hex) {
    // Other lengths are rejected before parsing, because hexValue would read both 3 and 0003 as 3
    // and match an entry.
    if (hex.size() != 2) return std::nullopt;
    // Text that is not hex reads as -1, which equals no entry since the table codes are unsigned
    // bytes.
    const std::int64_t code = hexValue(hex);
    for (const auto& [c, value] : table)
        if (c == code) return value;
    return std::nullopt;
}

// The applications of a select-application request: EMV templates 61 (BF0C) or names ending with a
// zero byte (DF27), whose last byte never belongs to a name.
Value applicationList(const Value& tlv) {
    Value list = Value::array();
    // BF0C takes precedence: when it is present DF27 is not looked at, even if no application
    // comes out of it.
    if (ch3_value::has(tlv, "BF0C")) {
        for (auto& item : CH3_UtilityController::decodeTlv_TemplateTag61(ch3_value::text(tlv, "BF0C")))
            list.push_back(std::move(item));
        return list;
    }
    const Bytes names = ch3_hex::decode(ch3_value::text(tlv, "DF27"));
    std::string name;
    // The bound is written as i + 1 < size because size - 1 would wrap around for an empty list.
    // The bytes 41 42 00 43 00 give AB at the first zero; the final zero is not visited, so C is
    // added after the loop.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] == 0) {
            // Zero bytes in a row produce no empty entries, which would otherwise count as
            // applications.
            if (!name.empty()) list.push_back(name);
            name.clear();
            continue;
        }
        name.push_back(static_cast<char>(names[i]));
    }
    if (!name.empty()) list.push_back(name);
    return list;
}

// DE as the status of the event, when the answer has it.
EmvDevice3_EventDict statusEvent(const Value& tlv) {
    EmvDevice3_EventDict dict;
    // Without DE the slot is left out and not set to false, so a listener can tell a missing
    // status from a refusal.
    if (ch3_value::has(tlv, "DE"))
        dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] =
            emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"));
    return dict;
}

// True just for an explicit refusal. An answer without DE passes as accepted, so callers that need
// a definite yes must check for the tag themselves.
bool refused(const Value& tlv) {
    return ch3_value::has(tlv, "DE") && !emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"));
}

}  // namespace

// The host is kept as a reference and has to outlive this decoder; the record is shared with its
// other users.
EmvDevice3_EmvAnswers::EmvDevice3_EmvAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record)
    : host_(host), record_(std::move(record)) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_EmvAnswers>> EmvDevice3_EmvAnswers::rows() {
    using A = EmvDevice3_EmvAnswers;
    // Requests that carry nothing to decode raise their event straight from the row. The array is
    // static because the span returned below refers to it.
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceAck_StartEmv_0x0201", [](A& a, const Value& t) { a.startEmvAcknowledgement(t); }},
        {"DeviceCmd_RequestDisplayText_0x0008", [](A& a, const Value& t) { a.displayTextRequest(t); }},
        {"DeviceCmd_RequestTerminalTime_0x0110",
         [](A& a, const Value&) { a.raiseBare(Unified::PS_onRequestTerminalTime); }},
        {"DeviceAck_sendTerminalTime_0x0115", emv3NothingToDecode<A>},
        {"DeviceCmd_RequestSelectApplication_0x020A",
         [](A& a, const Value& t) { a.selectApplicationRequest(t); }},
        {"DeviceAck_SelectApplication_0x020D", emv3NothingToDecode<A>},
        {"DeviceCmd_RequestVerifyID_0x0232", [](A& a, const Value& t) { a.verifyIDRequest(t); }},
        {"DeviceAck_VerifyID_0x022D", emv3NothingToDecode<A>},
        {"DeviceCmd_RequestFinalConfirm_0x0228",
         [](A& a, const Value&) { a.raiseBare(Unified::PS_onRequestFinalConfirm); }},
        {"DeviceAck_finalConfirm_0x022B", emv3NothingToDecode<A>},
        {"DeviceCmd_LargeEmvData_0x0248", [](A& a, const Value& t) { a.largeEmvData(t); }},
        {"DeviceAck_sendOnlineProcessResult_0x0219", emv3NothingToDecode<A>},
        {"DeviceCmd_ReturnTransactionResult_0x0226", [](A& a, const Value& t) { a.transactionResult(t); }},
        {"DeviceCmd_onRequestStartEmv_0x012A",
         [](A& a, const Value&) { a.raiseBare(Unified::PS_onRequestStartEmv); }},
        {"DeviceCmd_RequestPanConfirm_0x004C",
         [](A& a, const Value&) { a.raiseBare(Unified::PS_onRequestPanConfirm); }},
        {"DeviceCmd_RequestPanConfirmResult_0x004E", [](A& a, const Value& t) { a.panConfirmResult(t); }},
        {"DeviceCmd_RequestSetAmount_0x0240", [](A& a, const Value& t) { a.setAmountRequest(t); }},
        {"DeviceAck_SetAmount_0x0207", [](A& a, const Value& t) { a.setAmountAcknowledgement(t); }},
        {"DeviceAck_EnableAmountMode_0x0203", [](A& a, const Value& t) { a.enableAmountAcknowledgement(t); }},
        {"DeviceCmd_ReturnAmountResult_0x0204", [](A& a, const Value& t) { a.amountResult(t); }},
        {"DeviceCmd_ReturnAmountConfirmResult_0x0208",
         [](A& a, const Value& t) { a.amountConfirmResult(t); }},
    };
    return kRows;
}

void EmvDevice3_EmvAnswers::startEmvAcknowledgement(const Value& tlv) {
    // Just a refusal is reported; an accepted start raises no event here, and the transaction goes
    // on with the reader's next request.
    if (refused(tlv))
        host_.raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "ErrorType_InvalidInput: Invalid input in startEmvWithData (01).");
}

void EmvDevice3_EmvAnswers::displayTextRequest(const Value& tlv) {
    std::optional<std::int32_t> text = kPleaseWait;
    // A DF0D that is present replaces the default even when it is unknown, so code 05 yields no
    // text and no event instead of the please-wait text.
    if (ch3_value::has(tlv, "DF0D")) text = lookup(kDisplayTexts, ch3_value::text(tlv, "DF0D"));
    if (!text) return;
    host_.raiseEventLater(Unified::PS_onRequestDisplayText,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, *text}}));
}

void EmvDevice3_EmvAnswers::selectApplicationRequest(const Value& tlv) {
    Value list = applicationList(tlv);
    // The count is stored before the list is moved into the event, since the list must not be
    // measured after the move. It lets later code check a chosen index against the list that was
    // offered.
    record_->with([&list](auto& f) { f.numOfApplicationList = static_cast<std::int32_t>(list.size()); });
    host_.raiseEventLater(Unified::PS_onRequestSelectApplication,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_ArrayData1, std::move(list)}}));
}

void EmvDevice3_EmvAnswers::verifyIDRequest(const Value& tlv) {
    host_.raiseEventLater(
        Unified::PS_onRequestVerifyID,
        eventWith({{emv3_key::kEmvDevice3_Wrapper_StringData1, ch3_value::text(tlv, "DF47")}}));
}

void EmvDevice3_EmvAnswers::largeEmvData(const Value& tlv) {
    // Called before the tags are examined, so it also runs for an answer that has none of the
    // three below.
    host_.endTransactionIfLast(tlv);
    static constexpr std::array<std::pair<const char*, Unified>, 3> kData{
        {{"DF3B", Unified::PS_onRequestOnlineProcess},
         {"DF3C", Unified::PS_onReturnBatchData},
         {"DF3D", Unified::PS_onReturnReversalData}}};
    // One answer raises at most one event. The order of the table decides if several tags are
    // present: DF3B wins over DF3C, and DF3C over DF3D.
    for (const auto& [tag, event] : kData) {
        if (!ch3_value::has(tlv, tag)) continue;
        host_.raiseEventLater(
            event, eventWith({{emv3_key::kEmvDevice3_Wrapper_StringData1, ch3_value::text(tlv, tag)}}));
        return;
    }
}

void EmvDevice3_EmvAnswers::transactionResult(const Value& tlv) {
    // The transaction is over for the amount dialogue too, so the flag goes first, before any
    // early return. Left behind, it would make the next transaction look as if the reader had
    // asked for its amount.
    record_->with([](auto& f) {
        f.amountDataDict.erase(emv3_key::kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice);
    });
    host_.endTransactionIfLast(tlv);
    // Stands when the answer has no DF2A, so a missing code is reported as a terminated
    // transaction.
    std::int32_t result = EmvDevice3_GlobalEnum_TransactionResult_Terminated;
    if (ch3_value::has(tlv, "DF2A")) {
        const std::string code = ch3_value::text(tlv, "DF2A");
        const auto mapped = lookup(kTransactionResults, code);
        // An unknown code replaces the result with an error: the method stops here, and neither
        // DF825D nor a transaction result is reported. The host has already been told about the
        // end.
        if (!mapped) {
            host_.raiseEventLater(
                Unified::PS_onError,
                eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1,
                            EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
                           {emv3_key::kEmvDevice3_Wrapper_StringData1,
                            emv3_status::getErrorMessage_UnknownStatusTagValue("DF2A", code)}}));
            return;
        }
        result = *mapped;
    }
    // DF825D adds an error event but does not suppress the result that follows. With 0A the
    // listener gets the message ErrorCode: 0A and then the result; 00 or unreadable text counts as
    // 0 and adds nothing.
    if (ch3_value::has(tlv, "DF825D") && hexValue(ch3_value::text(tlv, "DF825D"), 0) > 0) {
        host_.raiseEventLater(
            Unified::PS_onError,
            eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_ErrorType_Unknown},
                       {emv3_key::kEmvDevice3_Wrapper_StringData1,
                        "ErrorCode: " + ch3_value::text(tlv, "DF825D")}}));
    }
    host_.raiseEventLater(Unified::PS_onReturnTransactionResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, result}}));
}

void EmvDevice3_EmvAnswers::panConfirmResult(const Value& tlv) {
    // The event is raised even without DE, and then has no status slot.
    host_.raiseEventLater(Unified::PS_onReturnPanConfirmResult, statusEvent(tlv));
}

void EmvDevice3_EmvAnswers::setAmountRequest(const Value&) {
    // The flag is set before the event is raised, so a listener that answers at once already finds
    // it in the record.
    record_->with([](auto& f) {
        f.amountDataDict[emv3_key::kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice] = true;
    });
    host_.raiseEventLater(Unified::PS_onRequestSetAmount, {});
}

void EmvDevice3_EmvAnswers::setAmountAcknowledgement(const Value& tlv) {
    // A refusal leaves the flag set, because the reader's request for an amount has not been met
    // yet and another attempt may follow.
    if (refused(tlv)) {
        host_.raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Invalid setAmount input");
        return;
    }
    // The reader has taken the amount, so its request is settled. No event is raised for this.
    record_->with([](auto& f) {
        f.amountDataDict.erase(emv3_key::kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice);
    });
}

void EmvDevice3_EmvAnswers::enableAmountAcknowledgement(const Value& tlv) {
    // Without DE there is no outcome to announce, so the acknowledgement is dropped.
    if (!ch3_value::has(tlv, "DE")) return;
    host_.raiseEventLater(Unified::PS_onReturnEnableInputAmountResult, statusEvent(tlv));
}

void EmvDevice3_EmvAnswers::amountResult(const Value& tlv) {
    std::string code = ch3_value::text(tlv, "5F2A");
    // A numeric currency code has three digits but travels padded to four, so 0840 becomes 840.
    // Text of another length is kept as it is.
    if (code.size() == 4) code.erase(0, 1);
    // The leading 0 lets an empty text parse as 0, where std::stol would throw. The digits are
    // read as decimal: 02 becomes 002 and gives 2.
    const int decimals =
        ch3_value::has(tlv, "5F36") ? static_cast<int>(std::stol("0" + ch3_value::text(tlv, "5F36"))) : 0;
    // DF53 can turn the answer into something other than an amount. Status values not handled
    // here, and unreadable ones, fall through to the amount below.
    if (ch3_value::has(tlv, "DF53")) {
        const std::int64_t status = hexValue(ch3_value::text(tlv, "DF53"));
        // Statuses 1 and 2 mean that amount input has ended without an amount. This event goes
        // through raiseEvent, unlike the others in this method, which use raiseEventLater.
        if (status == 1 || status == 2) {
            host_.raiseEvent(Unified::PS_onReturnDisableInputAmountResult,
                             eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, true}}));
            return;
        }
        if (status == 7) {
            host_.raiseEventLater(
                Unified::PS_onError,
                eventWith(
                    {{emv3_key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_ErrorType_InvalidInput},
                     {emv3_key::kEmvDevice3_Wrapper_StringData1, "Invalid input of enableInputAmount"}}));
            return;
        }
    }
    // The three amounts share the exponent read above, so they are formatted with the same number
    // of decimals.
    const auto amountOf = [&](const char* tag) {
        return EmvDevice3_Amount::getAmountStringByNumberOfExponentAmountTagValue(decimals,
                                                                                  ch3_value::text(tlv, tag));
    };
    const Value result{{"currencyCode", code},
                       {"amount", amountOf("9F02")},
                       {"cashbackAmount", amountOf("9F03")},
                       {"tipsAmount", amountOf("DF861F")},
                       {"currencyExponent", decimals}};
    // The amount and currency code are repeated in the two string slots, taken from the same
    // values as the dictionary so that they agree with it.
    host_.raiseEventLater(Unified::PS_onReturnAmount,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_DictData, result},
                                     {emv3_key::kEmvDevice3_Wrapper_StringData1, result["amount"]},
                                     {emv3_key::kEmvDevice3_Wrapper_StringData2, code}}));
}

void EmvDevice3_EmvAnswers::amountConfirmResult(const Value& tlv) {
    // As with the PAN confirmation, a missing DE leaves the status slot out.
    host_.raiseEventLater(Unified::PS_onReturnAmountConfirmResult, statusEvent(tlv));
}

}  // namespace draviton
