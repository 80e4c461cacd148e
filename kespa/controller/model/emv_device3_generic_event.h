#pragma once

// The generic event dictionary: one per device event, named by its "PS_" operation in
// kEmvDevice3_Wrapper_CallbackName, with typed slots (kEmvDevice3_Wrapper_EnumValue1, ...StringData1,
// ...). A slot an event does not use is absent. The one slot that holds an object rather than a value
// (kEmvDevice3_Wrapper_NSObject: a connected accessory or peripheral, one CAPK record) is kept beside
// the values; an empty `nsObject` is an absent slot.
//
// The readers never fail: a missing or mistyped slot gives the fixed default of each reader.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kespa/controller/model/emv_device3_unified_event.h"
#include "platform/core/value.h"

namespace draviton {

struct EmvDevice3_EventDict {
    vplatform::Value values = vplatform::Value::object();
    std::any nsObject;
    // The event the dictionary carries, set with its callback name when the controller raises it.
    std::optional<EmvDevice3_UnifiedEvent> event;

    // The event, or the one its callback name names for a dictionary made without its type.
    std::optional<EmvDevice3_UnifiedEvent> unifiedEvent() const;
    // Names the dictionary after `e`: its type and its callback name.
    void nameAs(EmvDevice3_UnifiedEvent e);

    bool empty() const { return (!values.is_object() || values.empty()) && !nsObject.has_value(); }
    std::string callbackName() const;
};

namespace emv3_event {

// 0 for an empty dictionary; 4 when the slot is absent or not a number; else its integer.
std::int32_t getDictData_EmvDevice3_GlobalEnumKeyName(const EmvDevice3_EventDict& dict, std::string_view key);
// Only the three StringData slots are read; empty text for anything else or an empty text.
std::string getDictData_StringDataKeyName(const EmvDevice3_EventDict& dict, std::string_view key);
bool getDictData_BoolValue(const EmvDevice3_EventDict& dict);
// Only the two IntValue slots are read; 0 for anything else.
std::int32_t getDictData_IntValueKeyName(const EmvDevice3_EventDict& dict, std::string_view key);
// A copy of the DictData slot, or an empty dictionary.
vplatform::Value getDictData_DictData(const EmvDevice3_EventDict& dict);
// A copy of ArrayData1, or an empty array (ArrayData2 is never read here).
vplatform::Value getDictData_ArrayData(const EmvDevice3_EventDict& dict);
const std::any& getDictData_NSObject(const EmvDevice3_EventDict& dict);

}  // namespace emv3_event

// Receiver of the generic event dictionaries, called on the main thread in hand-over order.
class EmvDevice3_MainControllerDelegate {
  public:
    virtual ~EmvDevice3_MainControllerDelegate() = default;
    virtual void onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) = 0;
};

}  // namespace draviton
