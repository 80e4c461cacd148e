/*
 * Holds the working state of the command exchange in one shared object: the outgoing command
 * dictionary, device info, amounts, batch progress, command histories and the OTA controller.
 * Methods reach the state by passing short lambdas to with for changes and read for look-ups, and
 * getters hand out copies, so a caller's later edits don't reach the store. Separate clear methods
 * reset separate groups of fields, so ending one activity leaves the others' data in place.
 */
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"

#include <utility>

#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

// Guards the shared pointer itself, not the fields of the object it points to. It is not
// recursive, so code run while it is held must not call sharedInstance.
std::mutex gSharedMutex;
// Call with gSharedMutex held. The pointer is allocated on first use and never deleted, so it
// stays usable while other static objects are destroyed at exit.
std::shared_ptr<EmvDevice3_CmdTempData>& gShared() {
    static auto* made = new std::shared_ptr<EmvDevice3_CmdTempData>;
    return *made;
}

// The entry under key, made null when absent. An entry that is there is found without building a key
// string, so the frequent rewrites of known entries allocate nothing.
vplatform::Value& cmdTempDataSlot(vplatform::Value& dict, std::string_view key) {
    // Only an object is searched; a dictionary of another kind goes straight to the indexing
    // below.
    if (dict.is_object()) {
        const auto it = dict.find(key);
        if (it != dict.end()) return *it;
    }
    return dict[std::string(key)];
}

// Gives nullptr both for a missing key and for a value that is not a string. The result points
// into dict, so it must be used before the dictionary can change; callers copy or compare it
// inside their read lambda.
const std::string* cmdTempDataText(const vplatform::Value& dict, std::string_view key) {
    const auto it = dict.find(key);
    return it != dict.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::shared_ptr<EmvDevice3_CmdTempData> EmvDevice3_CmdTempData::sharedInstance() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared()) gShared() = std::make_shared<EmvDevice3_CmdTempData>();
    return gShared();
}

// Drops only the store's own reference: whoever still holds the old object keeps it, while the
// next sharedInstance call makes a fresh one.
void EmvDevice3_CmdTempData::resetForTesting() {
    std::lock_guard lock(gSharedMutex);
    gShared().reset();
}

// Copies everything under one lock, so the values belong to the same moment, which a series of
// single getters can't promise.
EmvDevice3_CmdTempData::Fields EmvDevice3_CmdTempData::snapshot() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

void EmvDevice3_CmdTempData::clearCmdTempData() {
    with([](Fields& f) {
        f.numOfApplicationList = 0;
        f.totalRemainingSendCount = 0;
        f.currReceivedCmdName.clear();
    });
}

// Removes just these two entries; the rest of the amount dictionary stays.
void EmvDevice3_CmdTempData::clearPresetAmountData() {
    with([](Fields& f) {
        f.amountDataDict.erase(emv3_key::kEmvDevice3_AmountDataDict_PresetAmountDict);
        f.amountDataDict.erase(emv3_key::kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice);
    });
}

void EmvDevice3_CmdTempData::clearTarmuBatchExApduTempData() {
    with([](Fields& f) {
        f.totalNumberOfBatch = 0;
        f.currNumOfSentBatch = 0;
        f.currNumOfReceicedBatch = 0;
        f.currKeyOfSentBatch = 0;
        // Reset to empty objects, not to null, so key look-ups still find an object.
        f.batchDataDict = Value::object();
        f.batchResponseResultDict = Value::object();
    });
}

void EmvDevice3_CmdTempData::clearCommandHistory() {
    with([](Fields& f) {
        f.commandHistoryArray_Sent.clear();
        f.commandHistoryArray_Received.clear();
    });
}

void EmvDevice3_CmdTempData::clearCurrDeviceInfoDictionary() {
    with([](Fields& f) {
        f.currDeviceInfoDictionary = Value::object();
        // The flag is cleared together with the device info, so it does not outlast it.
        f.isDeviceRequireLowOutputFreq = false;
    });
}

// A missing key gives a default Value, which the caller can't tell from a stored one.
vplatform::Value EmvDevice3_CmdTempData::getCurrDeviceInfoDictionaryWithKey(std::string_view key) const {
    return read([key](const Fields& f) {
        const auto it = f.currDeviceInfoDictionary.find(key);
        return it == f.currDeviceInfoDictionary.end() ? Value() : *it;
    });
}

void EmvDevice3_CmdTempData::setCurrDeviceInfoDictionaryWithKeyData(std::string_view key, Value value) {
    with([&](Fields& f) { cmdTempDataSlot(f.currDeviceInfoDictionary, key) = std::move(value); });
}

void EmvDevice3_CmdTempData::removeObjectFromCurrDeviceInfoDictionaryWithKey(std::string_view key) {
    with([key](Fields& f) { f.currDeviceInfoDictionary.erase(std::string(key)); });
}

vplatform::Value EmvDevice3_CmdTempData::outCmdDictionary() const {
    return read([](const Fields& f) { return f.outCmdDictionary; });
}

vplatform::Value EmvDevice3_CmdTempData::outCmdValue(std::string_view key) const {
    return read([key](const Fields& f) {
        const auto it = f.outCmdDictionary.find(key);
        return it == f.outCmdDictionary.end() ? Value() : *it;
    });
}

std::string EmvDevice3_CmdTempData::outCmdText(std::string_view key) const {
    return read([key](const Fields& f) {
        const std::string* text = cmdTempDataText(f.outCmdDictionary, key);
        return text ? *text : std::string();
    });
}

// Agrees with comparing outCmdText to text, but copies no string. A missing or non-string entry
// counts as empty: against "" the answer is true, against "01" false.
bool EmvDevice3_CmdTempData::isOutCmdText(std::string_view key, std::string_view text) const {
    return read([key, text](const Fields& f) {
        const std::string* stored = cmdTempDataText(f.outCmdDictionary, key);
        return stored ? *stored == text : text.empty();
    });
}

void EmvDevice3_CmdTempData::setOutCmdValue(std::string_view key, Value value) {
    with([&](Fields& f) { cmdTempDataSlot(f.outCmdDictionary, key) = std::move(value); });
}

std::int32_t EmvDevice3_CmdTempData::totalRemainingSendCount() const {
    return read([](const Fields& f) { return f.totalRemainingSendCount; });
}

std::vector<std::string> EmvDevice3_CmdTempData::commandHistoryArray_Sent() const {
    return read([](const Fields& f) { return f.commandHistoryArray_Sent; });
}

std::vector<std::string> EmvDevice3_CmdTempData::commandHistoryArray_Received() const {
    return read([](const Fields& f) { return f.commandHistoryArray_Received; });
}

// The caller shares ownership, so the controller outlives a replacement made while it is in use.
std::shared_ptr<EmvDevice3_OTAController> EmvDevice3_CmdTempData::OTAController() const {
    return read([](const Fields& f) { return f.OTAController; });
}

void EmvDevice3_CmdTempData::setOTAController(std::shared_ptr<EmvDevice3_OTAController> controller) {
    // If the store held the last reference to the previous controller, that one is destroyed here,
    // inside the lambda.
    with([&](Fields& f) { f.OTAController = std::move(controller); });
}

}  // namespace draviton
