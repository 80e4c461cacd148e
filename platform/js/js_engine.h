#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// Errors of the JavaScript engine carry this domain.
inline constexpr const char* kJsErrorDomain = "vplatform.js";

enum JsErrorCode : long {
    kJsErrorScript = 1,        // the script threw, or did not compile; the text is the JS message
    kJsErrorNotAFunction = 2,  // callFunction() of a global that is missing or not callable
    kJsErrorConversion = 3,    // a value that has no Value form (a cyclic object, for instance)
};

// userInfo keys of a script error, when the engine knows them.
inline constexpr const char* kJsErrorLineKey = "lineNumber";
inline constexpr const char* kJsErrorStackKey = "stack";

// The outcome of running script: its value, or the error that explains why there is none.
struct VPLATFORM_EXPORT JsResult {
    Value value;  // null when the script failed or gave undefined
    std::optional<Error> error;

    bool ok() const { return !error.has_value(); }
};

struct VPLATFORM_EXPORT JsEngineOptions {
    // Memory the engine's heap may hold; past it allocations fail and the script gets a RangeError.
    std::size_t memoryLimit = 64 * 1024 * 1024;
};

// A JavaScript engine on Duktape. Values cross the border as Value: JS strings, numbers, booleans,
// null, arrays and plain objects map to their JSON form, undefined to null, buffers to data.
//
// One engine may be used from several threads; each entry (evaluate, call, register) holds the
// engine's lock, so scripts never run concurrently. A native function may call back into the engine
// on its own thread.
class VPLATFORM_EXPORT JsEngine {
  public:
    // A native function: gets the JS arguments, returns the JS result. An exception it throws
    // becomes a JS Error carrying what().
    using NativeFunction = std::function<Value(const std::vector<Value>& arguments)>;

    explicit JsEngine(JsEngineOptions options = {});
    ~JsEngine();
    JsEngine(const JsEngine&) = delete;
    JsEngine& operator=(const JsEngine&) = delete;

    // Runs a script in the global scope; the value is that of its last expression statement.
    JsResult evaluate(std::string_view script);

    // Exposes `function` as objectName.functionName (the global object is created when missing), or
    // as a global function when objectName is empty. Fails when the name cannot be assigned (a global
    // that is read-only, or not an object).
    std::optional<Error> registerFunction(std::string_view objectName, std::string_view functionName,
                                          NativeFunction function);

    // Sets a global variable to a value.
    std::optional<Error> setGlobal(std::string_view name, const Value& value);

    // Calls the global function of this name with string arguments, or with any values.
    JsResult callFunction(std::string_view name, const std::vector<std::string>& arguments);
    JsResult callFunctionWithValues(std::string_view name, const std::vector<Value>& arguments);

    // Whether a global of this name exists and is callable.
    bool hasFunction(std::string_view name);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vplatform
