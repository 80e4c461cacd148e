#pragma once

// What the steps of a command operation (its descriptor's input checks, legacy calls, encoder, or a
// flow of its own) ask of the engine that runs them: the command state record, the protocol core, the
// gate, the routing by core, the send path and the event sink. The controller implements it; the steps
// need nothing else of the controller.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kespa/controller/model/emv_device3_command_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "kespa/controller/model/emv_device3_operations.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

// What the legacy controllers are asked for an operation; an empty call means that controller has no
// such operation (its routing row says Nothing there).
struct EmvDevice3_LegacyCall {
    std::function<void(EmvDevice3_EmvSwOldProtocl_Bridge&)> oroSwipe;
    std::function<void(EmvDevice3_WPOldProtocl_Bridge&)> oroPad;
};

class EmvDevice3_OperationHost : public virtual EmvDevice3_EventSink {
  public:
    using Value = vplatform::Value;
    using Bytes = vplatform::Bytes;

    ~EmvDevice3_OperationHost() override = default;

    virtual const std::shared_ptr<EmvDevice3_CmdTempData>& cmdTempData() const = 0;
    virtual std::int32_t getApiCoreFormat() const = 0;
    virtual bool isUsbLink() const = 0;
    virtual bool isUnknownProduct() const = 0;
    virtual bool isProductHasLCD() const = 0;
    // The firmware-update commands of these readers on a tablet keep a budget of their own.
    virtual bool is501ToshibaAndIpadPro() const = 0;
    virtual bool is503ToshibaAndIpadPro() const = 0;
    virtual std::string getTagIdByTagName(std::string_view tagName) const = 0;
    virtual std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge> oroSwipe() const = 0;
    virtual std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge> oroPad() const = 0;

    // The gate for `op`, asked about `command` under the operation's selector: YES, admitted and marked
    // in flight; NO, refused or kept back behind the initialisation (already reported).
    virtual bool admit(EmvDevice3_Op op, const EmvDevice3_CommandRow& command, const Value& input) = 0;
    // An admitted command that goes out after all no longer counts as in flight.
    virtual void releaseAdmission() = 0;
    // An input refused: the error event, and the admission released.
    virtual void reportInputError(std::int32_t errorType, const std::string& message) = 0;
    // YES: the current protocol carries `op` here. NO: the routing row's decision is done (the legacy
    // controller's call, error 60 with the row's text, or nothing) and the admission released.
    virtual bool routeByCore(EmvDevice3_Op op, const EmvDevice3_LegacyCall& call) = 0;
    // The same with the legacy calls of the operation's descriptor, given `input`.
    virtual bool routeByCore(EmvDevice3_Op op, const Value& input) = 0;
    // Another operation, run from its descriptor.
    virtual bool run(EmvDevice3_Op op, const Value& input) = 0;

    // Sends `data` as the command of `row`, the command in flight.
    virtual void sendCommandData(const EmvDevice3_CommandRow& row, Bytes data) = 0;
    // The outgoing command as the record holds it, emptied first or sent as it stands.
    virtual void clearTempCommandDataAndDictionary() = 0;
    virtual void generateCommandBlock() = 0;
    // Remove mode of the CA public keys ends.
    virtual void endRemoveCAPK() = 0;
};

}  // namespace draviton
