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

void EmvDevice3_MainController::getCAPKList() {
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.tempGetCapkListResultArray = Value::array(); });
    getCAPKList_Internal("00");
}

void EmvDevice3_MainController::getCAPKList_Internal(const std::string& startLocation) {
    if (!admit(EmvDevice3_Op::getCAPKList_Internal, Value::object())) return;
    const auto legacy = LegacyCall::both([](EmvDevice3_LegacyMainController& l) { l.getCAPKList(); });
    if (!routeByCore(EmvDevice3_Op::getCAPKList_Internal, legacy)) return;
    Bytes payload;
    if (commMode_->isUsbMode()) appendTlv(payload, "DF824A", startLocation);
    sendCommandData(emv3_row::HostCmd_CAPK_getCAPKList_0x8280, std::move(payload));
}

void EmvDevice3_MainController::getCAPKDetail(const Value& input) { getCAPKDetail_Internal(input); }

void EmvDevice3_MainController::getCAPKDetail_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::getCAPKDetail_Internal, input)) return;
    const Value* location = ch3_value::find(input, "location");
    if (!location || !location->is_string()) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "ErrorType_InvalidInput: Invalid location input.");
        return;
    }
    if (!emv3_capk::validateCapkInput(Value{{"location", *location}})) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, capkLengthMessage("location"));
        return;
    }
    Bytes payload;
    appendTlv(payload, "DF824A", *location);
    const auto legacy =
        LegacyCall::both([payload](EmvDevice3_LegacyMainController& l) { l.getCAPKDetail(payload); });
    if (!routeByCore(EmvDevice3_Op::getCAPKDetail_Internal, legacy)) return;
    sendCommandData(emv3_row::HostCmd_CAPK_getCAPKDetail_0x8282, std::move(payload));
}

// ---- Location, store and removal ----------------------------------------------------------------------

void EmvDevice3_MainController::findCAPKLocation(const Value& input) {
    Value plain = input.is_object() ? input : Value::object();
    plain.erase(kCapkRemovalKey);
    findCAPKLocation_Internal(plain);
}

bool EmvDevice3_MainController::findCAPKLocation_Internal(const Value& input) {
    const bool forRemoval = ch3_value::flag(input, kCapkRemovalKey);
    if (!admit(EmvDevice3_Op::findCAPKLocation_Internal, input)) return false;
    // Admitted: nothing else is in flight, and the answer of this lookup decides alone.
    EmvDevice3_InputOption::sharedInstance()->setUpdateCAPKOption_isRemoveCAPK(forRemoval);
    const auto refuse = [this](const std::string& message) {
        endRemoveCAPK();
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, message);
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
    const auto legacy =
        LegacyCall::both([payload](EmvDevice3_LegacyMainController& l) { l.findCAPKLocation(payload); });
    if (!routeByCore(EmvDevice3_Op::findCAPKLocation_Internal, legacy)) {
        // An old reader's controller reports the location as a plain lookup: no removal continues.
        endRemoveCAPK();
        return true;
    }
    sendCommandData(emv3_row::HostCmd_CAPK_findCAPKLocation_0x8284, std::move(payload));
    return true;
}

void EmvDevice3_MainController::removeCAPK(const Value& input) {
    Value removal = input.is_object() ? input : Value::object();
    removal[kCapkRemovalKey] = true;
    if (!findCAPKLocation_Internal(removal)) endRemoveCAPK();
}

void EmvDevice3_MainController::updateCAPK(const std::shared_ptr<CAPK>& capk) {
    updateCAPK_Internal(capk, false);
}

void EmvDevice3_MainController::updateCAPK_Internal(const std::shared_ptr<CAPK>& capk, bool isRemoval) {
    if (!capk) return;
    Value replay = emv3_capk::toValue(*capk);
    if (!admit(EmvDevice3_Op::updateCAPK_Internal, replay)) {
        if (isRemoval) endRemoveCAPK();
        return;
    }
    EmvDevice3_InputOption::sharedInstance()->setUpdateCAPKOption_isRemoveCAPK(isRemoval);
    if (capk->checksum.empty()) capk->checksum = emv3_capk::calculateCapkCheckSum(*capk);
    const auto refuse = [this](const std::string& message) {
        endRemoveCAPK();
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, message);
    };
    const std::string bad = capkFirstBadField({{"location", capk->location},
                                               {"rid", capk->rid},
                                               {"exponent", capk->exponent},
                                               {"checksum", capk->checksum},
                                               {"size", capk->size},
                                               {"index", capk->index}});
    if (!bad.empty()) {
        refuse(capkLengthMessage(bad));
        return;
    }
    if (emv3_capk::calculateCapkCheckSum(*capk) != capk->checksum) {
        refuse("ErrorType_InvalidInput: Invalid checksum value.");
        return;
    }
    Bytes payload;
    appendTlv(payload, "DF824A", capk->location);
    appendTlv(payload, "DF824B", capk->rid);
    appendTlv(payload, "DF824D", capk->exponent);
    appendTlv(payload, "DF824E", capk->modulus);
    appendTlv(payload, "DF824F", capk->checksum);
    appendTlv(payload, "DF8250", capk->size);
    appendTlv(payload, "9F22", capk->index);
    const auto legacy =
        LegacyCall::both([payload](EmvDevice3_LegacyMainController& l) { l.updateCAPK(payload); });
    if (!routeByCore(EmvDevice3_Op::updateCAPK_Internal, legacy)) return;
    sendCommandData(emv3_row::HostCmd_CAPK_updateCAPK_0x8286, std::move(payload));
}

// ---- EMV reports -------------------------------------------------------------------------------------

void EmvDevice3_MainController::getEmvReportList() { getEmvReportList_Internal(Value::object()); }

void EmvDevice3_MainController::getEmvReportList_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::getEmvReportList_Internal, input)) return;
    const auto legacy = LegacyCall::both([](EmvDevice3_LegacyMainController& l) { l.getEmvReportList(); });
    if (!routeByCore(EmvDevice3_Op::getEmvReportList_Internal, legacy)) return;
    sendCommandData(emv3_row::HostCmd_CAPK_getEmvReportList_0x8288, {});
}

void EmvDevice3_MainController::getEmvReport(const std::string& applicationIndex) {
    getEmvReport_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, applicationIndex}});
}

void EmvDevice3_MainController::getEmvReport_Internal(const Value& input) {
    if (!admit(EmvDevice3_Op::getEmvReport_Internal, input)) return;
    const std::string index = ch3_value::text(input, emv3_key::kEmvDevice3_Wrapper_StringData1);
    if (!emv3_capk::validateCapkInput(Value{{"index", index}})) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, capkLengthMessage("index"));
        return;
    }
    Bytes payload;
    appendTlv(payload, "DF24", index);
    const auto legacy =
        LegacyCall::both([payload](EmvDevice3_LegacyMainController& l) { l.getEmvReport(payload); });
    if (!routeByCore(EmvDevice3_Op::getEmvReport_Internal, legacy)) return;
    sendCommandData(emv3_row::HostCmd_CAPK_getEmvReport_0x828A, std::move(payload));
}

}  // namespace draviton
