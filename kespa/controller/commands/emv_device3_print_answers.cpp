/*
 * Follows a print job through the reader's answers and turns them into events or into the next
 * piece of print data. A request with index 0 asks the app for data, while a higher index is
 * served from the pieces stored in the shared record. The result and the end of the job come as
 * separate answers, and the end clears the print mode entry of the record. That record is shared
 * with its other holders, so it is touched solely through its read and with calls.
 */
#include "kespa/controller/commands/emv_device3_print_answers.h"

#include <optional>
#include <utility>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

}  // namespace

// The match is on the exact two-character text, so 04, an empty text or a bare 0 all fall through
// to PrinterError.
std::int32_t emv3_print::printerStatusOf(std::string_view df52) {
    if (df52 == "00") return EmvDevice3_GlobalEnum_PrintResult_Success;
    if (df52 == "01") return EmvDevice3_GlobalEnum_PrintResult_NoPaperOrCoverOpened;
    if (df52 == "02") return EmvDevice3_GlobalEnum_PrintResult_WrongPrinterCommand;
    if (df52 == "03") return EmvDevice3_GlobalEnum_PrintResult_Overheat;
    return EmvDevice3_GlobalEnum_PrintResult_PrinterError;
}

EmvDevice3_PrintAnswers::EmvDevice3_PrintAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record)
    : host_(host), record_(std::move(record)) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_PrintAnswers>> EmvDevice3_PrintAnswers::rows() {
    using A = EmvDevice3_PrintAnswers;
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceAck_StartPrintMode_0x0109", [](A& a, const Value& t) { a.printModeAcknowledgement(t); }},
        {"DeviceCmd_DeviceRequestPrintData_0x010A", [](A& a, const Value& t) { a.printDataRequest(t); }},
        {"DeviceAck_SendPrintData_0x0117", emv3NothingToDecode<A>},
        {"DeviceCmd_PrintResult_0x010C", [](A& a, const Value& t) { a.printResult(t); }},
        {"DeviceCmd_PrintDataEnd_0x0118", [](A& a, const Value& t) { a.printDataEnd(t); }},
    };
    return kRows;
}

void EmvDevice3_PrintAnswers::printModeAcknowledgement(const Value& tlv) {
    // Cancellation is tested first, so a DF52 in the same answer is then ignored.
    if (ch3_value::has(tlv, "DF35") && ch3_value::text(tlv, "DF35") == "00") {
        host_.raiseEventLater(Unified::PS_onPrintDataCancelled, {});
        return;
    }
    if (!ch3_value::has(tlv, "DF52")) return;
    const std::int32_t status = emv3_print::printerStatusOf(ch3_value::text(tlv, "DF52"));
    // A good status raises nothing at this point, since the outcome of printing arrives in its own
    // answer and is handled by printResult; a failure is reported at once.
    if (status == EmvDevice3_GlobalEnum_PrintResult_Success) return;
    host_.raiseEventLater(Unified::PS_onReturnPrintResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, status}}));
}

// The index in DF8222 chooses the path: above 0 the stored piece is sent without involving the
// app, otherwise the app is asked for the data of the receipt.
void EmvDevice3_PrintAnswers::printDataRequest(const Value& tlv) {
    const bool reprint = ch3_value::text(tlv, "DF1A") == "01";
    const std::int64_t receipt = hexValue(ch3_value::text(tlv, "DF1B"), 0);
    const std::int64_t index = hexValue(ch3_value::text(tlv, "DF8222"), 0);
    if (index > 0) {
        std::optional<Value> piece;
        std::int64_t count = 0;
        // The piece is copied out, so nothing refers into the record once the callback has
        // returned. If the list is missing or is not an array, the piece stays empty and the index
        // error below follows.
        record_->read([&](const EmvDevice3_CmdTempData::Fields& f) {
            const Value* pieces = ch3_value::find(f.printerCommandDataDict, emv3_print::kPiecesKey);
            if (!pieces || !pieces->is_array()) return;
            count = static_cast<std::int64_t>(pieces->size());
            // With three stored pieces, indexes 1 and 2 are served and 3 is an error.
            if (count > index) piece = (*pieces)[static_cast<std::size_t>(index)];
        });
        if (!piece) {
            host_.raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                             "EmvDevice3_GlobalEnum_ErrorType_CommError: 010A index error");
            return;
        }
        // IntValue2 carries the last valid index and not the number of pieces: three pieces give
        // 2.
        host_.sendPrintPiece(Value{{emv3_key::kEmvDevice3_Wrapper_NSDataData, std::move(*piece)},
                                   {emv3_key::kEmvDevice3_Wrapper_IntValue1, index},
                                   {emv3_key::kEmvDevice3_Wrapper_IntValue2, count - 1}});
        return;
    }
    // A reprint drops the stored pieces before the app is asked again, so that a later index
    // request cannot be answered with pieces of the earlier data.
    if (reprint)
        record_->with([](EmvDevice3_CmdTempData::Fields& f) {
            f.printerCommandDataDict.erase(emv3_print::kPiecesKey);
        });
    host_.raiseEventLater(Unified::PS_onRequestPrintData,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_IntValue1, receipt},
                                     {emv3_key::kEmvDevice3_Wrapper_BoolStatus1, reprint}}));
}

void EmvDevice3_PrintAnswers::printResult(const Value& tlv) {
    // A missing DF52 means success here, while printModeAcknowledgement stays silent in that case.
    const std::int32_t status = ch3_value::has(tlv, "DF52")
                                    ? emv3_print::printerStatusOf(ch3_value::text(tlv, "DF52"))
                                    : EmvDevice3_GlobalEnum_PrintResult_Success;
    const auto dict = eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, status}});
    // The dictionary is passed without a move because a success raises a second event with the
    // same content, after the result itself.
    host_.raiseEventLater(Unified::PS_onReturnPrintResult, dict);
    if (status == EmvDevice3_GlobalEnum_PrintResult_Success)
        host_.raiseEventLater(Unified::PS_onWaitingReprintOrPrintNext, dict);
}

void EmvDevice3_PrintAnswers::printDataEnd(const Value& tlv) {
    // Cleared before the tag check, so the print mode entry is reset even when no event follows.
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.printModeDict = Value::object(); });
    if (!ch3_value::has(tlv, "DF8216")) return;
    // A value of 01 means cancelled; any other value counts as a normal end.
    host_.raiseEventLater(ch3_value::text(tlv, "DF8216") == "01" ? Unified::PS_onPrintDataCancelled
                                                                 : Unified::PS_onPrintDataEnd,
                          {});
}

}  // namespace draviton
