#pragma once

// A recording event sink for the decoders of answer groups: every event they raise, at once or after
// the answer delay, and every error, in order. A decoder's own host double derives from it.

#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton::answers_test {

struct RaisedEvent {
    EmvDevice3_UnifiedEvent event;
    vplatform::Value values;
    bool later;
};

struct RaisedError {
    std::int32_t type;
    std::string message;
};

class RecordingSink : public virtual EmvDevice3_EventSink {
  public:
    void raiseEvent(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override {
        events.push_back({event, dict.values, false});
        objects.push_back(dict.nsObject);
    }
    void raiseEventLater(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override {
        events.push_back({event, dict.values, true});
        objects.push_back(dict.nsObject);
    }
    void raiseError(std::int32_t errorType, const std::string& message) override {
        errors.push_back({errorType, message});
    }

    // The one event raised since the last clear; fails the test when there is not exactly one.
    const RaisedEvent& only() const {
        if (events.size() != 1)
            throw std::runtime_error("expected one event, got " + std::to_string(events.size()));
        return events[0];
    }
    void clear() {
        events.clear();
        objects.clear();
        errors.clear();
    }

    std::vector<RaisedEvent> events;
    std::vector<std::any> objects;
    std::vector<RaisedError> errors;
};

inline vplatform::Value tlv(std::string_view hex) { return CH3_TlvCodec::decodeTlv(hex); }

inline vplatform::Value slot(const RaisedEvent& e, const char* key) {
    return e.values.contains(key) ? e.values[key] : vplatform::Value();
}

using namespace emv3_key;

}  // namespace draviton::answers_test
