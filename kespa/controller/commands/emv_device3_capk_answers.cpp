/*
 * Turns the reader's CA public key answers into unified events. rows() ties each received name to
 * a method, which takes success from the decoded tlv but reads keys and reports from the host's
 * raw answer data, re-encoded as hex. Two pieces of state outlive a single answer: the pages of a
 * USB key list, held in the record, and the host's removal flag. A removal spans two answers:
 * locationResult() stores a dummy key in the slot found, and storeResult() then reports the
 * outcome.
 */
#include "kespa/controller/commands/emv_device3_capk_answers.h"

#include <string>
#include <utility>
#include <vector>

#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Value;
using Unified = EmvDevice3_UnifiedEvent;

// Over USB the reader lists 25 keys per page; the second page starts at slot 25.
constexpr const char* kCapkNextPage = "19";

// DE "00", or, without DE, an answer that holds something.
bool capkSuccess(const Value& tlv) {
    if (ch3_value::has(tlv, "DE")) return ch3_value::text(tlv, "DE") == "00";
    return tlv.is_object() && !tlv.empty();
}

Value capkArray(const std::vector<CAPK>& keys) {
    Value array = Value::array();
    for (const auto& capk : keys) array.push_back(emv3_capk::toValue(capk));
    return array;
}

}  // namespace

EmvDevice3_CapkAnswers::EmvDevice3_CapkAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record)
    : host_(host), record_(std::move(record)) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_CapkAnswers>> EmvDevice3_CapkAnswers::rows() {
    using A = EmvDevice3_CapkAnswers;
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceResult_CAPK_getCAPKList_0x0281", [](A& a, const Value& t) { a.listResult(t); }},
        {"DeviceResult_CAPK_getCAPKDetail_0x0283", [](A& a, const Value& t) { a.detailResult(t); }},
        {"DeviceResult_CAPK_findCAPKLocation_0x0285", [](A& a, const Value& t) { a.locationResult(t); }},
        {"DeviceResult_CAPK_updateCAPK_0x0287", [](A& a, const Value& t) { a.storeResult(t); }},
        {"DeviceResult_CAPK_getEmvReportList_0x0289", [](A& a, const Value& t) { a.reportListResult(t); }},
        {"DeviceResult_CAPK_getEmvReport_0x028B", [](A& a, const Value& t) { a.reportResult(t); }},
    };
    return kRows;
}

void EmvDevice3_CapkAnswers::listResult(const Value& tlv) {
    const auto report = [this](Value keys) {
        host_.raiseEventLater(Unified::PS_onReturnCAPKList,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_ArrayData1, std::move(keys)}}));
    };
    if (!capkSuccess(tlv)) {
        report(Value::array());
        return;
    }
    const std::vector<CAPK> page =
        emv3_capk::CAPKUtility_getCAPKListArray(ch3_hex::encode(host_.receivedAnswerData()));
    // On other links one answer is taken as the whole list and reported without the duplicate
    // filter.
    if (!host_.isUsbLink()) {
        report(capkArray(page));
        return;
    }
    std::vector<CAPK> gathered;
    bool askNext = false;
    record_->with([&](EmvDevice3_CmdTempData::Fields& f) {
        // The earlier pages are turned back into keys, joined with this one and stored again, all
        // in one access to the record. The result of fromValue() is dereferenced unchecked, so the
        // array must hold only values it accepts, such as those toValue() wrote.
        for (const auto& held : f.tempGetCapkListResultArray) gathered.push_back(*emv3_capk::fromValue(held));
        askNext = emv3_capk::gatherUsbPage(gathered, page);
        f.tempGetCapkListResultArray = capkArray(gathered);
    });
    // Asked only after the keys gathered so far are stored, because the next page comes back
    // through this same method and builds on them. The start slot is hex text: "19" is 25.
    if (askNext) {
        host_.askCapkListPage(kCapkNextPage);
        return;
    }
    report(capkArray(emv3_capk::CAPKUtility_filterDuplicatedCAPKListArray(gathered)));
}

void EmvDevice3_CapkAnswers::detailResult(const Value& tlv) {
    EmvDevice3_EventDict dict;
    CAPK capk;
    // The data is read only on success, and a key that does not parse is left out, so a failed
    // lookup still raises the event but without an object.
    if (capkSuccess(tlv) &&
        emv3_capk::CAPKUtility_getCAPKListDetailObject(ch3_hex::encode(host_.receivedAnswerData()), capk))
        dict.nsObject = capk;
    host_.raiseEventLater(Unified::PS_onReturnCAPKDetail, std::move(dict));
}

void EmvDevice3_CapkAnswers::locationResult(const Value& tlv) {
    const std::string location =
        capkSuccess(tlv)
            ? emv3_capk::CAPKUtility_findCAPKLocationString(ch3_hex::encode(host_.receivedAnswerData()))
            : std::string();
    if (!host_.isRemovingCAPK()) {
        host_.raiseEventLater(Unified::PS_onReturnCAPKLocation,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_StringData1, location}}));
        return;
    }
    // An empty location stands for a failed answer as well as for no slot found; the removal ends
    // here with false, as there is nothing to overwrite.
    if (location.empty()) {
        host_.endRemoveCAPK();
        host_.raiseEventLater(Unified::PS_onReturnRemoveCAPKResult,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, false}}));
        return;
    }
    // Only the location comes from the answer, the other fields are fixed filler. The removal flag
    // stays set, so that storeResult() reports the coming store as a removal.
    auto dummy = std::make_shared<CAPK>();
    dummy->location = location;
    dummy->rid = "0000000000";
    dummy->exponent = "03";
    dummy->modulus = "03";
    dummy->size = "0008";
    dummy->index = "01";
    host_.storeRemovalKey(dummy);
}

void EmvDevice3_CapkAnswers::storeResult(const Value& tlv) {
    // Looser than capkSuccess(): an answer without DE passes here even when it is empty.
    const bool success = ch3_value::has(tlv, "DE") ? ch3_value::text(tlv, "DE") == "00" : true;
    // Read before endRemoveCAPK(), since the flag picks the event raised below.
    const bool removal = host_.isRemovingCAPK();
    host_.endRemoveCAPK();
    host_.raiseEventLater(
        removal ? Unified::PS_onReturnRemoveCAPKResult : Unified::PS_onReturnUpdateCAPKResult,
        eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, success}}));
}

void EmvDevice3_CapkAnswers::reportListResult(const Value& tlv) {
    Value reports =
        capkSuccess(tlv)
            ? emv3_capk::EmvReportUtility_getEmvReportDict(ch3_hex::encode(host_.receivedAnswerData()))
            : Value::object();
    host_.raiseEventLater(Unified::PS_onReturnEmvReportList,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_DictData, std::move(reports)}}));
}

void EmvDevice3_CapkAnswers::reportResult(const Value& tlv) {
    host_.raiseEventLater(
        Unified::PS_onReturnEmvReport,
        eventWith({{emv3_key::kEmvDevice3_Wrapper_StringData1,
                    capkSuccess(tlv) ? ch3_hex::encode(host_.receivedAnswerData()) : std::string()}}));
}

}  // namespace draviton
