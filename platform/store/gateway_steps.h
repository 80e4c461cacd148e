#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// The steps of a request that moves money (a sale or an authorisation, a refund, a void or a capture), as
// the gateway client that sends it takes them. They are told to the host's journal of operations in flight
// (the payment facade keeps one), so that a process killed between the request and its outcome can settle
// it at its next start: void a charge or look a follow-up up by what the journal holds, or tell the
// merchant what is known of it.
//
// - Leaving: the request is about to leave; `facts` holds what can find or undo it at the gateway once
//   it has gone (an operation id issued for it, a client id it carries). The observer keeps them before
//   it returns; when it cannot, the request must not leave (announce returns false).
// - Answered: the gateway answered; `facts` holds the reference it gave and whether it approved.
//
// Facts never hold card data, keys or passwords. Without an observer nothing is kept and every request
// goes. Announcements come on the client's own thread and return once the observer is done.
struct GatewayStep {
    enum class Kind { Leaving, Answered };

    GatewayStep() = default;
    GatewayStep(Kind kind, std::string gateway, Value facts = Value::object(), std::string operation = {},
                std::string of = {})
        : kind(kind),
          gateway(std::move(gateway)),
          facts(std::move(facts)),
          operation(std::move(operation)),
          of(std::move(of)) {}

    Kind kind = Kind::Leaving;
    std::string gateway;  // "vuredudu", "draviton", "pavora"
    Value facts = Value::object();
    // What the request is, as its client names it: empty for a sale or an authorisation; "refund", "void",
    // "capture", or "linkedRefund" (a VureDudu refund naming an earlier transaction).
    std::string operation;
    // The gateway's reference of the transaction a follow-up acts on, when it names one.
    std::string of;
};

// False when the step could not be kept.
using GatewayStepObserver = std::function<bool(const GatewayStep&)>;

// Replaces the process's observer (none to stop keeping steps).
VPLATFORM_EXPORT void setGatewayStepObserver(GatewayStepObserver observer);
// Tells the observer; true without one.
VPLATFORM_EXPORT bool announceGatewayStep(const GatewayStep& step);
// Whether steps are kept: a client keeps what only a journal would read only when one is there.
VPLATFORM_EXPORT bool gatewayStepsObserved();

}  // namespace vplatform
