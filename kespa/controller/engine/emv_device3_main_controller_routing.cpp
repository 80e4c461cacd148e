// The one place where the controller applies the routing table to an admitted operation.

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/controller/model/emv_device3_core_routing.h"
#include "kespa/controller/model/emv_device3_operations.h"

namespace draviton {

// Takes an operation through the stages set in its descriptor: pre-check, choice of command row,
// admission, input check, routing, encoding and sending. Most stages are optional and are skipped
// when the descriptor leaves them empty; the first refusal ends the walk with false. Routing asks
// which protocol the current core format needs: the current one lets the walk go on, while any
// other outcome is dealt with on the spot through a legacy bridge or an error callback.
bool EmvDevice3_MainController::admit(EmvDevice3_Op op, const EmvDevice3_CommandRow& command,
                                      const Value& input) {
    return isAllowToSendCommandFunctionNameFunctionInputDict(command.name, emv3_op::descriptor(op).selector,
                                                             input);
}

bool EmvDevice3_MainController::run(EmvDevice3_Op op, const Value& input) {
    const EmvDevice3_Operation& d = emv3_op::descriptor(op);
    // A flow replaces the whole sequence below, so none of the other descriptor fields is looked
    // at here and its result is returned unchanged.
    if (d.flow) return d.flow(*this, input);
    if (d.before) {
        if (const auto refusal = d.before(*this, input)) {
            TriggerCallback_onErrorErrorMessage(refusal->type, refusal->message);
            return false;
        }
    }
    // When commandFor is set its answer is final: a null from it does not fall back to d.command
    // but ends in the throw below.
    const EmvDevice3_CommandRow* row = d.commandFor ? d.commandFor(input) : d.command;
    if (!row)
        throw std::logic_error("operation without a command row: " +
                               std::string(emv3_op::kNames[static_cast<std::size_t>(op)]));
    if (!d.selector.empty() && !admit(op, *row, input)) return false;
    if (d.check) {
        if (const auto refusal = d.check(*this, input)) {
            reportInputError(refusal->type, refusal->message);
            return false;
        }
    }
    // Routing follows the check, so a legacy bridge gets only input that passed it, and precedes
    // encoding, which serves the current protocol alone.
    if (!d.route.empty() && !routeByCore(op, input)) return false;
    EmvDevice3_Operation::Payload payload =
        d.encode ? d.encode(*this, input) : EmvDevice3_Operation::Payload{};
    if (payload.refusal) {
        reportInputError(payload.refusal->type, payload.refusal->message);
        return false;
    }
    sendCommandData(*row, std::move(payload.data));
    return true;
}

bool EmvDevice3_MainController::routeByCore(EmvDevice3_Op op, const Value& input) {
    const EmvDevice3_Operation& d = emv3_op::descriptor(op);
    EmvDevice3_LegacyCall call;
    // A bridge-specific hook wins over the shared toLegacy. The lambdas hold d and input by
    // reference, which works because the overload below calls them before it returns.
    if (d.toOroSwipe) {
        call.oroSwipe = [this, &d, &input](EmvDevice3_EmvSwOldProtocl_Bridge& l) {
            d.toOroSwipe(l, *this, input);
        };
    } else if (d.toLegacy) {
        call.oroSwipe = [this, &d, &input](EmvDevice3_EmvSwOldProtocl_Bridge& l) {
            d.toLegacy(l, *this, input);
        };
    }
    if (d.toOroPad) {
        call.oroPad = [this, &d, &input](EmvDevice3_WPOldProtocl_Bridge& l) { d.toOroPad(l, *this, input); };
    } else if (d.toLegacy) {
        call.oroPad = [this, &d, &input](EmvDevice3_WPOldProtocl_Bridge& l) { d.toLegacy(l, *this, input); };
    }
    return routeByCore(op, call);
}

EmvDevice3_MainController::ReplayableOperation EmvDevice3_MainController::replayableOperation(
    std::string_view name) {
    const EmvDevice3_Operation* d = emv3_op::bySelector(name);
    return d ? d->replay : nullptr;
}

bool EmvDevice3_MainController::routeByCore(EmvDevice3_Op op, const EmvDevice3_LegacyCall& call) {
    const std::int32_t core = getApiCoreFormat();
    const emv3_routing::Decision decision = emv3_op::descriptor(op).decisionOn(core);
    // Returning before the release keeps the admission mark in place for the command that run is
    // about to send.
    if (decision.route == emv3_routing::Route::Current) return true;
    {
        // Nothing of this operation goes out on the current protocol: what its gate marked in flight on
        // this thread is released. An operation without a gate leaves another command's mark alone.
        std::lock_guard lock(monitor_);
        if (admission_ && admission_->thread == std::this_thread::get_id()) releaseAdmission();
    }
    switch (decision.route) {
        case emv3_routing::Route::Legacy:
            if (core == EmvDevice3_ApiCoreFormat_OroSwipe0) {
                // The local pointer keeps the bridge alive during the call. With no bridge or no
                // hook nothing is called, and the result is still false.
                if (auto legacy = oroSwipe(); legacy && call.oroSwipe) call.oroSwipe(*legacy);
            } else if (core == EmvDevice3_ApiCoreFormat_OroPad0) {
                if (auto legacy = oroPad(); legacy && call.oroPad) call.oroPad(*legacy);
            }
            break;
        case emv3_routing::Route::NotAvailable:
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                                                std::string(decision.message));
            break;
        default:
            break;
    }
    return false;
}

}  // namespace draviton
