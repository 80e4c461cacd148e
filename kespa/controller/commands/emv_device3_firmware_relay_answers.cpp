/*
 * Hands the firmware update answer on without decoding it: its row calls the relay, which passes
 * it to the update controller of the shared state record.
 */
#include "kespa/controller/commands/emv_device3_firmware_relay_answers.h"

#include <utility>

#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"

namespace draviton {

EmvDevice3_FirmwareRelayAnswers::EmvDevice3_FirmwareRelayAnswers(
    std::shared_ptr<EmvDevice3_CmdTempData> record)
    : record_(std::move(record)) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_FirmwareRelayAnswers>>
EmvDevice3_FirmwareRelayAnswers::rows() {
    using A = EmvDevice3_FirmwareRelayAnswers;
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceResult_OTA_GenericCmd_0x0301", [](A& a, const Value& t) { a.updateResult(t); }},
    };
    return kRows;
}

void EmvDevice3_FirmwareRelayAnswers::updateResult(const Value& tlv) {
    // The whole answer goes under one key, and the flag marks it as being in the TLV command
    // format.
    record_->otaRelay().receiveOTAResponse(Value{{"otaDict_EmvDevice", tlv}, {"isTlvCommandFormat", true}});
}

}  // namespace draviton
