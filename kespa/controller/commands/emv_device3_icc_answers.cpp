/*
 * Turns the chip card answers into unified events and drives the Tarmu batch. The row table picks
 * the handler by received name; each handler copies the tags it finds into an event dictionary and
 * raises it later through the host. The batch is the one stateful path: its current key, counter
 * and results live in the shared record, and must be set there before the first answer arrives. A
 * tag the answer lacks leaves its event key out.
 */
#include "kespa/controller/commands/emv_device3_icc_answers.h"

#include <string>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

// Results are stored under text keys, so a string is used as it stands, without the quotes dump()
// would add, and any other type by its dumped text.
std::string tarmuBatchKey(const Value& key) { return key.is_string() ? key.get<std::string>() : key.dump(); }

// DE as the status of the event, when the answer has it.
void putIccStatus(const Value& tlv, Value& values) {
    if (ch3_value::has(tlv, "DE"))
        values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] =
            emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"));
}

}  // namespace

EmvDevice3_IccAnswers::EmvDevice3_IccAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record)
    : host_(host), record_(std::move(record)) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_IccAnswers>> EmvDevice3_IccAnswers::rows() {
    using A = EmvDevice3_IccAnswers;
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceResult_APDU_PowerOnIcc_0x0251", [](A& a, const Value& t) { a.powerOnResult(t); }},
        {"DeviceResult_APDU_PowerOffIcc_0x0253", [](A& a, const Value& t) { a.powerOffResult(t); }},
        {"DeviceResult_APDU_ExchangeCommand_0x0255", [](A& a, const Value& t) { a.apduResult(t); }},
        {"DeviceResult_tarmuExchangeApdu_0x0235", [](A& a, const Value& t) { a.tarmuExchangeResult(t); }},
    };
    return kRows;
}

void EmvDevice3_IccAnswers::powerOnResult(const Value& tlv) {
    EmvDevice3_EventDict dict;
    auto& v = dict.values;
    putIccStatus(tlv, v);
    // The reader's length text is read as a decimal number ("0012" is 12).
    if (ch3_value::has(tlv, "DF42"))
        v[emv3_key::kEmvDevice3_Wrapper_IntValue1] = decimalPrefix(ch3_value::text(tlv, "DF42"));
    if (ch3_value::has(tlv, "DF13"))
        v[emv3_key::kEmvDevice3_Wrapper_StringData2] = ch3_value::text(tlv, "DF13");
    if (ch3_value::has(tlv, "DF06"))
        v[emv3_key::kEmvDevice3_Wrapper_StringData1] = ch3_value::text(tlv, "DF06");
    if (ch3_value::has(tlv, "CD"))
        v[emv3_key::kEmvDevice3_Wrapper_EncryptionMethod] = ch3_value::text(tlv, "CD");
    host_.raiseEventLater(Unified::PS_onReturnPowerOnIccResult, std::move(dict));
}

void EmvDevice3_IccAnswers::powerOffResult(const Value& tlv) {
    EmvDevice3_EventDict dict;
    putIccStatus(tlv, dict.values);
    host_.raiseEventLater(Unified::PS_onReturnPowerOffIccResult, std::move(dict));
}

void EmvDevice3_IccAnswers::apduResult(const Value& tlv) {
    EmvDevice3_EventDict dict;
    auto& v = dict.values;
    Value data = Value::object();
    putIccStatus(tlv, v);
    // The same text goes to the event value and to the nested dictionary, so the two cannot
    // differ.
    if (ch3_value::has(tlv, "DF15"))
        data["apdu"] = v[emv3_key::kEmvDevice3_Wrapper_StringData1] = ch3_value::text(tlv, "DF15");
    if (ch3_value::has(tlv, "DF43"))
        data["apduLength"] = v[emv3_key::kEmvDevice3_Wrapper_IntValue1] =
            decimalPrefix(ch3_value::text(tlv, "DF43"));
    // Only DF44 01 selects the PKCS#7 mode, 6; any other value gives the mode with length, 5.
    v[emv3_key::kEmvDevice3_Wrapper_EnumValue1] =
        ch3_value::text(tlv, "DF44") == "01" ? emv3_icc::kModePkcs7 : emv3_icc::kModeWithLength;
    v[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(data);
    host_.raiseEventLater(Unified::PS_onReturnApduResult, std::move(dict));
}

void EmvDevice3_IccAnswers::tarmuExchangeResult(const Value& tlv) {
    const std::string response = ch3_value::text(tlv, "DF2C");
    EmvDevice3_EventDict dict;
    if (ch3_value::has(tlv, "DF2C")) dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = response;
    enum class Next { Single, NextItem, Finished };
    Value results;
    const Next next = record_->with([&](EmvDevice3_CmdTempData::Fields& f) {
        // No current key means that no batch item is awaiting its answer, so this one belongs to a
        // single exchange.
        if (f.currKeyOfSentBatch.is_null()) return Next::Single;
        ++f.currNumOfReceicedBatch;
        f.batchResponseResultDict[tarmuBatchKey(f.currKeyOfSentBatch)] = response;
        // The key is cleared once its response is stored, so the answer is counted for one item
        // only. With a total of 3, the counts 1 and 2 ask for the next item and 3 finishes the
        // batch.
        f.currKeyOfSentBatch = nullptr;
        if (f.currNumOfReceicedBatch != f.totalNumberOfBatch) return Next::NextItem;
        // The results are copied out here because the record's batch data is cleared before the
        // event is raised.
        results = f.batchResponseResultDict;
        return Next::Finished;
    });
    // Sending and raising happen after the record's callback has returned, on the outcome it
    // chose.
    switch (next) {
        case Next::Single:
            host_.raiseEventLater(Unified::PS_onReturnTarmuExchangeApduResult, std::move(dict));
            return;
        case Next::NextItem:
            host_.sendNextTarmuBatchItem();
            return;
        case Next::Finished:
            record_->clearTarmuBatchExApduTempData();
            host_.raiseEventLater(Unified::PS_onReturnTarmuBatchExchangeApduResult,
                                  eventWith({{emv3_key::kEmvDevice3_Wrapper_DictData, std::move(results)}}));
            return;
    }
}

}  // namespace draviton
