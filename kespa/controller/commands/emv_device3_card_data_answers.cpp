/*
 * Turns the reader's answers to card reads made outside a payment into events for the controller.
 * A received name picks a row, the row's lambda calls a method with the answer's TLV values, and
 * that method raises an event through the host. The shared record carries state between answers: a
 * flag saying that just the card number was asked for, and the log records gathered so far. A log
 * spans several answers, so its event is raised when one arrives without a record.
 */
#include "kespa/controller/commands/emv_device3_card_data_answers.h"

#include <optional>
#include <string>
#include <utility>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_card_service_rules.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

// The wait for the next log record: the reader sends one result per record and a last one without.
constexpr double kLogRecordWaitSeconds = 5.0;

}  // namespace

// The host is held by reference and must outlive this object, while ownership of the record is
// shared.
EmvDevice3_CardDataAnswers::EmvDevice3_CardDataAnswers(Host& host,
                                                       std::shared_ptr<EmvDevice3_CmdTempData> record)
    : host_(host), record_(std::move(record)) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_CardDataAnswers>> EmvDevice3_CardDataAnswers::rows() {
    using A = EmvDevice3_CardDataAnswers;
    // Static storage keeps the rows alive after the span over them is returned.
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceAck_GetEmvCardData_0x022F", emv3NothingToDecode<A>},
        {"DeviceAck_GetEmvCardBalance_0x0275", emv3NothingToDecode<A>},
        {"DeviceAck_GetEmvTransactionLog_0x0279", emv3NothingToDecode<A>},
        {"DeviceAck_GetEmvLoadLog_0x027D", emv3NothingToDecode<A>},
        {"DeviceAck_GetPhoneNumber_0x023B", emv3NothingToDecode<A>},
        {"DeviceResult_GetEmvCardData_0x0230", [](A& a, const Value& t) { a.cardDataResult(t); }},
        {"DeviceResult_GetEmvCardBalance_0x0276", [](A& a, const Value& t) { a.balanceResult(t); }},
        {"DeviceResult_GetEmvTransactionLog_0x027A", [](A& a, const Value& t) { a.logResult(t, false); }},
        {"DeviceResult_GetEmvLoadLog_0x027E", [](A& a, const Value& t) { a.logResult(t, true); }},
        {"DeviceResult_GetPhoneNumber_0x023C", [](A& a, const Value& t) { a.phoneNumberResult(t); }},
    };
    return kRows;
}

void EmvDevice3_CardDataAnswers::cardDataResult(const Value& tlv) {
    const std::string cardData = ch3_value::text(tlv, "DF46");
    // The flag is tested and cleared in one access to the record, so it applies to a single
    // answer; left set, it would make the next full read return just a number.
    const bool numberOnly = record_->with([](auto& f) {
        auto& out = f.outCmdDictionary;
        if (!ch3_value::flag(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber)) return false;
        out[emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber] = false;
        return true;
    });
    if (!numberOnly) {
        host_.raiseEventLater(Unified::PS_onReturnEmvCardDataResult,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_StringData1, cardData},
                                         {emv3_key::kEmvDevice3_Wrapper_BoolStatus1, !cardData.empty()}}));
        return;
    }
    // C4 sits inside the TLV text of DF46, so that text is decoded in a second step. For a C4 of
    // 12345F the event carries 12345, with a true status because C4 had text.
    const std::string c4 = ch3_value::text(CH3_TlvCodec::convertTlvHexStringToDict(cardData), "C4");
    host_.raiseEventLater(
        Unified::PS_onReturnEmvCardNumber,
        eventWith({{emv3_key::kEmvDevice3_Wrapper_StringData1, emv3_card_services::cardNumberWithoutPad(c4)},
                   {emv3_key::kEmvDevice3_Wrapper_BoolStatus1, !c4.empty()}}));
}

void EmvDevice3_CardDataAnswers::balanceResult(const Value& tlv) {
    host_.raiseEventLater(
        Unified::PS_onReturnEmvCardBalance,
        eventWith({{emv3_key::kEmvDevice3_Wrapper_StringData1, ch3_value::text(tlv, "DF7E")}}));
}

// Runs once per answer. A log of two records takes three answers: the first two each append a
// record and renew the wait, and the third, without DF7F, raises the event with both.
void EmvDevice3_CardDataAnswers::logResult(const Value& tlv, bool isLoadLog) {
    const std::string record = ch3_value::text(tlv, "DF7F");
    if (!record.empty()) {
        record_->with([&](auto& f) { f.emvTransactionLogResultArray.push_back(record); });
        // Another record or the end must follow; a log that stops here times out without an event.
        host_.awaitNextLogRecord(kLogRecordWaitSeconds, isLoadLog
                                                            ? "DeviceResult_GetEmvLoadLog_0x027E"
                                                            : "DeviceResult_GetEmvTransactionLog_0x027A");
        return;
    }
    // Reading leaves the array filled, and both kinds of log use it, so it must be emptied before
    // another log is gathered.
    const Value records = record_->read([](const auto& f) { return f.emvTransactionLogResultArray; });
    host_.raiseEventLater(isLoadLog ? Unified::PS_onReturnEmvLoadLog : Unified::PS_onReturnEmvTransactionLog,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_ArrayData1, records}}));
}

void EmvDevice3_CardDataAnswers::phoneNumberResult(const Value& tlv) {
    // DF56 02 gives result 221, while 05 or a missing tag gives 222.
    const std::optional<std::string> df56 =
        ch3_value::has(tlv, "DF56") ? std::optional<std::string>(ch3_value::text(tlv, "DF56")) : std::nullopt;
    EmvDevice3_EventDict dict = eventWith(
        {{emv3_key::kEmvDevice3_Wrapper_EnumValue1, emv3_card_services::phoneNumberResultOf(df56)}});
    // The digits slot is left out when there is no DF2D, so a listener must cope with its absence;
    // 313233 arrives as 123.
    if (ch3_value::has(tlv, "DF2D"))
        dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1] =
            emv3_card_services::phoneDigitsOf(ch3_value::text(tlv, "DF2D"));
    host_.raiseEventLater(Unified::PS_onReturnPhoneNumber, std::move(dict));
}

}  // namespace draviton
