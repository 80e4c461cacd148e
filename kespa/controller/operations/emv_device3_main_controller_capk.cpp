// CA public keys and EMV reports stored in the reader: list (paged over USB), detail, location lookup,
// store, removal and the report list. A removal is a location lookup followed by a store of a dummy
// key in the slot found; remove mode belongs to that one lookup and ends with every ending of it, so a
// later plain lookup can never overwrite a key.

#include <string>
#include <utility>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kCapkRemovalKey = "isRemoveCAPK";

// The store's length message for a field.
std::string capkLengthMessage(const std::string& field) {
    if (field == "exponent")
        return "ErrorType_InvalidInput: Invalid exponent length. Valid length is 1 or 3 bytes hex string.";
    return "ErrorType_InvalidInput: Invalid " + field + " length. Valid length is " +
           std::to_string(emv3_capk::capkFieldLength(field)) + " byte hex string.";
}

// The first of `fields` (in order) whose length is wrong, or empty.
std::string capkFirstBadField(const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [name, value] : fields)
        if (!emv3_capk::validateCapkInput(Value{{name, value}})) return name;
    return {};
}

}  // namespace

// ---- Remove mode --------------------------------------------------------------------------------------

bool EmvDevice3_MainController::isRemovingCAPK() const {
    return EmvDevice3_InputOption::sharedInstance()->updateCAPKOption_isRemoveCAPK();
}

void EmvDevice3_MainController::endRemoveCAPK() {
    EmvDevice3_InputOption::sharedInstance()->setUpdateCAPKOption_isRemoveCAPK(false);
}

// ---- List and detail ------------------------------------------------------------------------------------

namespace {

EmvDevice3_InputError capkInputError(std::string message) {
    return {EmvDevice3_GlobalEnum_ErrorType_InvalidInput, std::move(message)};
}

Bytes capkLocationData(const Value& input) {
    Bytes payload;
    appendTlv(payload, "DF824A", ch3_value::text(input, "location"));
    return payload;
}

Bytes capkReportData(const Value& input) {
    Bytes payload;
    appendTlv(payload, "DF24", ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1));
    return payload;
}

}  // namespace

void EmvDevice3_MainController::getCAPKList() {
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.tempGetCapkListResultArray = Value::array(); });
    getCAPKList_Internal("00");
}

// The list is paged over USB only: each page starts where the one before ended.
emv3_steps::Payload emv3_steps::getCAPKList_Internal::encode(Host& h, const Value& input) {
    Bytes payload;
    if (h.isUsbLink())
        appendTlv(payload, "DF824A", ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::getCAPKList_Internal(const std::string& startLocation) {
    run(EmvDevice3_Op::getCAPKList_Internal,
        Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, startLocation}});
}

void EmvDevice3_MainController::getCAPKDetail(const Value& input) { getCAPKDetail_Internal(input); }

namespace emv3_steps::getCAPKDetail_Internal {

Refusal check(Host&, const Value& input) {
    const Value* location = ch3_value::find(input, "location");
    if (!location || !location->is_string())
        return capkInputError("ErrorType_InvalidInput: Invalid location input.");
    if (!emv3_capk::validateCapkInput(Value{{"location", *location}}))
        return capkInputError(capkLengthMessage("location"));
    return std::nullopt;
}

void toLegacy(Legacy& l, Host&, const Value& input) { l.getCAPKDetail(capkLocationData(input)); }

Payload encode(Host&, const Value& input) { return {capkLocationData(input), std::nullopt}; }

}  // namespace emv3_steps::getCAPKDetail_Internal

void EmvDevice3_MainController::getCAPKDetail_Internal(const Value& input) {
    run(EmvDevice3_Op::getCAPKDetail_Internal, input);
}

// ---- Location, store and removal ----------------------------------------------------------------------

void EmvDevice3_MainController::findCAPKLocation(const Value& input) {
    Value plain = input.is_object() ? input : Value::object();
    plain.erase(kCapkRemovalKey);
    findCAPKLocation_Internal(plain);
}

// Admitted, the lookup decides remove mode alone: nothing else is in flight. Every ending of it other
// than its answer on the current protocol ends remove mode; an old reader's controller reports the
// location as a plain lookup.
bool emv3_steps::findCAPKLocation_Internal::flow(Host& h, const Value& input) {
    constexpr EmvDevice3_Op op = EmvDevice3_Op::findCAPKLocation_Internal;
    const bool forRemoval = ch3_value::flag(input, kCapkRemovalKey);
    if (!h.admit(op, emv3_row::HostCmd_CAPK_findCAPKLocation_0x8284, input)) return false;
    EmvDevice3_InputOption::sharedInstance()->setUpdateCAPKOption_isRemoveCAPK(forRemoval);
    const auto refuse = [&h](const std::string& message) {
        h.endRemoveCAPK();
        h.reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, message);
        return false;
    };
    const Value* rid = ch3_value::find(input, "rid");
    if (!rid || !rid->is_string()) return refuse("ErrorType_InvalidInput: Invalid rid input.");
    const Value* index = ch3_value::find(input, "index");
    if (!index || !index->is_string()) return refuse("ErrorType_InvalidInput: Invalid index input.");
    const std::string bad = capkFirstBadField({{"rid", *rid}, {"index", *index}});
    if (!bad.empty()) return refuse(capkLengthMessage(bad));
    Bytes payload;
    appendTlv(payload, "DF824B", *rid);
    appendTlv(payload, "9F22", *index);
    const EmvDevice3_LegacyCall legacy{[&payload](Swipe& l) { l.findCAPKLocation(payload); },
                                       [&payload](Pad& l) { l.findCAPKLocation(payload); }};
    if (!h.routeByCore(op, legacy)) {
        h.endRemoveCAPK();
        return true;
    }
    h.sendCommandData(emv3_row::HostCmd_CAPK_findCAPKLocation_0x8284, std::move(payload));
    return true;
}

bool EmvDevice3_MainController::findCAPKLocation_Internal(const Value& input) {
    return run(EmvDevice3_Op::findCAPKLocation_Internal, input);
}

void EmvDevice3_MainController::removeCAPK(const Value& input) {
    Value removal = input.is_object() ? input : Value::object();
    removal[kCapkRemovalKey] = true;
    if (!findCAPKLocation_Internal(removal)) endRemoveCAPK();
}

void EmvDevice3_MainController::updateCAPK(const std::shared_ptr<CAPK>& capk) {
    updateCAPK_Internal(capk, false);
}

// `isRemoval`: the store that ends a removal (remove mode stays on until its answer). A key without a
// checksum gets the computed one, written into the caller's key once the gate admitted the store.
void emv3_steps::updateCAPK_Internal::store(Host& h, const std::shared_ptr<CAPK>& capk, bool isRemoval) {
    if (!capk) return;
    constexpr EmvDevice3_Op op = EmvDevice3_Op::updateCAPK_Internal;
    if (!h.admit(op, emv3_row::HostCmd_CAPK_updateCAPK_0x8286, emv3_capk::toValue(*capk))) {
        if (isRemoval) h.endRemoveCAPK();
        return;
    }
    EmvDevice3_InputOption::sharedInstance()->setUpdateCAPKOption_isRemoveCAPK(isRemoval);
    if (capk->checksum.empty()) capk->checksum = emv3_capk::calculateCapkCheckSum(*capk);
    const auto refuse = [&h](const std::string& message) {
        h.endRemoveCAPK();
        h.reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, message);
    };
    const std::string bad = capkFirstBadField({{"location", capk->location},
                                               {"rid", capk->rid},
                                               {"exponent", capk->exponent},
                                               {"checksum", capk->checksum},
                                               {"size", capk->size},
                                               {"index", capk->index}});
    if (!bad.empty()) return refuse(capkLengthMessage(bad));
    if (emv3_capk::calculateCapkCheckSum(*capk) != capk->checksum)
        return refuse("ErrorType_InvalidInput: Invalid checksum value.");
    Bytes payload;
    appendTlv(payload, "DF824A", capk->location);
    appendTlv(payload, "DF824B", capk->rid);
    appendTlv(payload, "DF824D", capk->exponent);
    appendTlv(payload, "DF824E", capk->modulus);
    appendTlv(payload, "DF824F", capk->checksum);
    appendTlv(payload, "DF8250", capk->size);
    appendTlv(payload, "9F22", capk->index);
    const EmvDevice3_LegacyCall legacy{[&payload](Swipe& l) { l.updateCAPK(payload); },
                                       [&payload](Pad& l) { l.updateCAPK(payload); }};
    if (!h.routeByCore(op, legacy)) return;
    h.sendCommandData(emv3_row::HostCmd_CAPK_updateCAPK_0x8286, std::move(payload));
}

// A store the gate kept back: the key as it was kept, never the end of a removal.
bool emv3_steps::updateCAPK_Internal::flow(Host& h, const Value& input) {
    store(h, emv3_capk::fromValue(input), false);
    return true;
}

void EmvDevice3_MainController::updateCAPK_Internal(const std::shared_ptr<CAPK>& capk, bool isRemoval) {
    emv3_steps::updateCAPK_Internal::store(*this, capk, isRemoval);
}

// ---- EMV reports -------------------------------------------------------------------------------------

void EmvDevice3_MainController::getEmvReportList() { getEmvReportList_Internal(Value::object()); }

void EmvDevice3_MainController::getEmvReportList_Internal(const Value& input) {
    run(EmvDevice3_Op::getEmvReportList_Internal, input);
}

void EmvDevice3_MainController::getEmvReport(const std::string& applicationIndex) {
    getEmvReport_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, applicationIndex}});
}

namespace emv3_steps::getEmvReport_Internal {

Refusal check(Host&, const Value& input) {
    if (emv3_capk::validateCapkInput(
            Value{{"index", ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1)}}))
        return std::nullopt;
    return capkInputError(capkLengthMessage("index"));
}

void toLegacy(Legacy& l, Host&, const Value& input) { l.getEmvReport(capkReportData(input)); }

Payload encode(Host&, const Value& input) { return {capkReportData(input), std::nullopt}; }

}  // namespace emv3_steps::getEmvReport_Internal

void EmvDevice3_MainController::getEmvReport_Internal(const Value& input) {
    run(EmvDevice3_Op::getEmvReport_Internal, input);
}

}  // namespace draviton
