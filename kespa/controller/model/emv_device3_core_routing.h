#pragma once

// Which protocol carries each command operation of the controller, by protocol core: a reader with
// current firmware (core 10), an old OroSwipe reader (core 1) or an old OroPad reader (core 3). One
// table for the whole controller, so that an operation's behaviour on the three readers is read in
// one row instead of a switch per operation.
//
// Operations are named by their selector as the object model writes it ("checkCard_Internal:"); the
// rows are the operations' descriptors (emv_device3_operations.h). The controller applies a decision
// through EmvDevice3_MainController::routeByCore.

#include <cstdint>
#include <string_view>
#include <vector>

namespace draviton::emv3_routing {

enum class Route {
    Current,       // the operation's own command on the current protocol
    Legacy,        // the legacy controller of the core carries the operation
    NotAvailable,  // error 60 with the decision's text; nothing is sent
    Nothing,       // the operation returns without sending and without any event
};

struct Decision {
    Route route = Route::Nothing;
    std::string_view message;  // the error-60 text; empty unless the route is NotAvailable
};

inline constexpr std::string_view kNotSupportedText = "Device not support this function";
inline constexpr std::string_view kOroPadCommandText =
    "ErrorType_CommandNotAvailable: OroPad do not support this command.";
inline constexpr std::string_view kFirmwareFunctionText =
    "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable: Firmware do not support this function.";
inline constexpr std::string_view kOroSwipePrinterText =
    "ErrorType_CommandNotAvailable: OroSwipe do not support printer function.";

// An operation's decisions on the three cores.
struct Routes {
    Decision current;   // core 10
    Decision oroSwipe;  // core 1
    Decision oroPad;    // core 3
};

// The decision for `operation` on `core`. A core other than 1, 3 and 10 gives Nothing. An operation
// the table does not name is a programming error: std::logic_error.
Decision decide(std::string_view operation, std::int32_t core);

// Every operation the table names, in table order.
std::vector<std::string_view> operations();

}  // namespace draviton::emv3_routing
