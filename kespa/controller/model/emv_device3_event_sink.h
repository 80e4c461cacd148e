#pragma once

// The unified device events as a collaborator of the controller raises them: by name, at once or after
// the answer delay, through a sink the controller implements. A decoder or adapter needs nothing else of
// the controller to report what it decoded.

#include <cstdint>
#include <string>

#include "kespa/controller/model/emv_device3_generic_event.h"
#include "kespa/controller/model/emv_device3_unified_event.h"

namespace draviton {

class EmvDevice3_EventSink {
  public:
    virtual ~EmvDevice3_EventSink() = default;
    // The event now, with its side effects, on the calling thread; the delegate hears it on the main queue.
    virtual void raiseEvent(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) = 0;
    // The same after the answer delay; dropped when another link or owner came meanwhile.
    virtual void raiseEventLater(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) = 0;
    // An error event, which also ends a command admitted on this thread that has sent nothing.
    virtual void raiseError(std::int32_t errorType, const std::string& message) = 0;
};

}  // namespace draviton
