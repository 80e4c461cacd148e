/*
 * Turns the loosely typed slots of an event dictionary into plain C++ values and ties its callback
 * name to the event enum. The value readers look a slot up first and check its type before
 * converting it, so a missing or mistyped slot ends in a default. Numeric readers share one
 * conversion to 32 bits, and the object slot bypasses the look-up because it lives beside the
 * values.
 */
#include "kespa/controller/model/emv_device3_generic_event.h"

#include <limits>
#include <string>

#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using vplatform::Value;

// The pointer refers into the dictionary itself, so it holds only while that dictionary lives and
// is not modified.
const Value* slot(const EmvDevice3_EventDict& dict, std::string_view key) {
    if (!dict.values.is_object()) return nullptr;
    const auto it = dict.values.find(key);
    return it == dict.values.end() ? nullptr : &*it;
}

// A number read as a 32-bit signed integer (booleans count as 0 and 1).
std::int32_t toInt32(const Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Written as a negated range test so that NaN, which fails both comparisons, also gives 0;
        // casting such a value would be undefined. 3000000000.0 gives 0, while -3.9 is cut to -3.
        if (!(d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max()))
            return 0;
        return static_cast<std::int32_t>(d);
    }
    // Integers are narrowed without a range test, unlike floats: 4294967295 becomes -1.
    if (v.is_number_unsigned()) return static_cast<std::int32_t>(v.get<std::uint64_t>());
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

bool isNumber(const Value& v) { return v.is_number() || v.is_boolean(); }

}  // namespace

std::string EmvDevice3_EventDict::callbackName() const {
    const Value* v = slot(*this, emv3_key::kEmvDevice3_Wrapper_CallbackName);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<EmvDevice3_UnifiedEvent> EmvDevice3_EventDict::unifiedEvent() const {
    // The typed event wins; the callback name is searched only when no type was set.
    if (event) return event;
    return emv3_event::eventOfCallbackName(callbackName());
}

void EmvDevice3_EventDict::nameAs(EmvDevice3_UnifiedEvent e) {
    event = e;
    values[emv3_key::kEmvDevice3_Wrapper_CallbackName] = std::string(emv3_event::callbackNameOf(e));
}

namespace emv3_event {

std::optional<EmvDevice3_UnifiedEvent> eventOfCallbackName(std::string_view name) {
    // The index found is cast straight to the enum, so the name table must stay in enumerator
    // order.
    for (std::size_t i = 0; i < kUnifiedEventCount; ++i)
        if (kCallbackNames[i] == name) return static_cast<EmvDevice3_UnifiedEvent>(i);
    return std::nullopt;
}

std::int32_t getDictData_EmvDevice3_GlobalEnumKeyName(const EmvDevice3_EventDict& dict,
                                                      std::string_view key) {
    // A dictionary holding only `nsObject` is not empty, so it passes this test and gives 4, not
    // 0.
    if (dict.empty()) return 0;
    const Value* v = slot(dict, key);
    if (!v || !isNumber(*v)) return EmvDevice3_GlobalEnum_NotANumber;
    return toInt32(*v);
}

std::string getDictData_StringDataKeyName(const EmvDevice3_EventDict& dict, std::string_view key) {
    if (key != emv3_key::kEmvDevice3_Wrapper_StringData1 &&
        key != emv3_key::kEmvDevice3_Wrapper_StringData2 && key != emv3_key::kEmvDevice3_Wrapper_StringData3)
        return {};
    const Value* v = slot(dict, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool getDictData_BoolValue(const EmvDevice3_EventDict& dict) {
    // The number is cut to an integer before the test, so 0.5 reads as false and -1 as true.
    const Value* v = slot(dict, emv3_key::kEmvDevice3_Wrapper_BoolStatus1);
    return v && isNumber(*v) && toInt32(*v) != 0;
}

std::int32_t getDictData_IntValueKeyName(const EmvDevice3_EventDict& dict, std::string_view key) {
    if (key != emv3_key::kEmvDevice3_Wrapper_IntValue1 && key != emv3_key::kEmvDevice3_Wrapper_IntValue2)
        return 0;
    const Value* v = slot(dict, key);
    return v && isNumber(*v) ? toInt32(*v) : 0;
}

vplatform::Value getDictData_DictData(const EmvDevice3_EventDict& dict) {
    const Value* v = slot(dict, emv3_key::kEmvDevice3_Wrapper_DictData);
    return v && v->is_object() ? *v : Value::object();
}

vplatform::Value getDictData_ArrayData(const EmvDevice3_EventDict& dict) {
    const Value* v = slot(dict, emv3_key::kEmvDevice3_Wrapper_ArrayData1);
    return v && v->is_array() ? *v : Value::array();
}

// Returns a reference into `dict`, so the dictionary must outlive its use.
const std::any& getDictData_NSObject(const EmvDevice3_EventDict& dict) { return dict.nsObject; }

}  // namespace emv3_event

}  // namespace draviton
