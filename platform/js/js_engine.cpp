#include "platform/js/js_engine.h"

#include <duktape.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/core/log.h"

// Duktape reports errors with longjmp, which must never cross a C++ frame that owns objects. So every
// Duktape call that can throw runs inside duk_safe_call() in a thunk that owns nothing, and C++ code
// reads results only with the non-throwing duk_get_* calls.

namespace vplatform {
namespace {

constexpr std::size_t kHeaderSize = alignof(std::max_align_t);
constexpr duk_idx_t kMaxNativeArguments = 64;  // one bit each in the trampoline's mask

// Duktape keeps characters outside the BMP that come from \u escapes as two CESU-8 surrogates; give
// them back as UTF-8, and lone surrogates as U+FFFD, so the text is valid UTF-8.
std::string utf8From(const char* data, std::size_t size) {
    const std::string_view in(data, size);
    if (in.find('\xED') == std::string_view::npos) return std::string(in);
    std::string out;
    out.reserve(size);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    for (std::size_t i = 0; i < size;) {
        if (byte(i) != 0xED || i + 2 >= size || byte(i + 1) < 0xA0) {
            out.push_back(in[i++]);
            continue;
        }
        const auto surrogate = [&](std::size_t at) {
            return 0xD000u | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
        };
        const unsigned high = surrogate(i);
        const bool paired = high < 0xDC00 && i + 5 < size && byte(i + 3) == 0xED && byte(i + 4) >= 0xB0;
        if (paired) {
            const unsigned low = surrogate(i + 3);
            const unsigned cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i += 6;
        } else {
            out.append("\xEF\xBF\xBD");
            i += 3;
        }
    }
    return out;
}

Value numberValue(double d) {
    if (!std::isfinite(d)) return Value();  // as JSON would have it
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return Value(static_cast<std::int64_t>(d));
    return Value(d);
}

// One value to push, prepared in C++ so that the thunk that pushes it owns nothing.
struct PushItem {
    enum class Kind { Null, Boolean, Number, String, Json, Data } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    const char* data = nullptr;
    std::size_t size = 0;
};

// Prepares a value; texts of collections are kept in `storage`, which must outlive the push.
PushItem prepare(const Value& value, std::string& storage) {
    PushItem item;
    switch (value.type()) {
        case Value::value_t::boolean:
            item.kind = PushItem::Kind::Boolean;
            item.boolean = value.get<bool>();
            break;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float:
            item.kind = PushItem::Kind::Number;
            item.number = value.get<double>();
            break;
        case Value::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            item.kind = PushItem::Kind::String;
            item.data = s.data();
            item.size = s.size();
            break;
        }
        case Value::value_t::binary: {
            const auto& b = value.get_binary();
            item.kind = PushItem::Kind::Data;
            item.data = reinterpret_cast<const char*>(b.data());
            item.size = b.size();
            break;
        }
        case Value::value_t::object:
        case Value::value_t::array:
            storage = value.dump(-1, ' ', false, Value::error_handler_t::replace);
            item.kind = PushItem::Kind::Json;
            item.data = storage.data();
            item.size = storage.size();
            break;
        default:
            break;
    }
    return item;
}

// Inside a protected call only.
void pushItem(duk_context* ctx, const PushItem& item) {
    switch (item.kind) {
        case PushItem::Kind::Null:
            duk_push_null(ctx);
            break;
        case PushItem::Kind::Boolean:
            duk_push_boolean(ctx, item.boolean);
            break;
        case PushItem::Kind::Number:
            duk_push_number(ctx, item.number);
            break;
        case PushItem::Kind::String:
            duk_push_lstring(ctx, item.data, item.size);
            break;
        case PushItem::Kind::Json:
            duk_push_lstring(ctx, item.data, item.size);
            duk_json_decode(ctx, -1);
            break;
        case PushItem::Kind::Data: {
            void* buffer = duk_push_fixed_buffer(ctx, item.size);
            if (item.size) std::memcpy(buffer, item.data, item.size);
            break;
        }
    }
}

bool isPlainObject(duk_context* ctx, duk_idx_t idx) {
    return duk_get_type(ctx, idx) == DUK_TYPE_OBJECT && !duk_is_buffer_data(ctx, idx) &&
           !duk_is_function(ctx, idx);
}

// Reads a value that needs no coercion; objects must have been turned into JSON text first.
Value readPrimitive(duk_context* ctx, duk_idx_t idx, bool isJson) {
    switch (duk_get_type(ctx, idx)) {
        case DUK_TYPE_BOOLEAN:
            return Value(static_cast<bool>(duk_get_boolean(ctx, idx)));
        case DUK_TYPE_NUMBER:
            return numberValue(duk_get_number(ctx, idx));
        case DUK_TYPE_STRING: {
            duk_size_t size = 0;
            const char* text = duk_get_lstring(ctx, idx, &size);
            std::string utf8 = utf8From(text, size);
            if (!isJson) return Value(std::move(utf8));
            Value parsed = Value::parse(utf8, nullptr, false);
            return parsed.is_discarded() ? Value() : parsed;
        }
        case DUK_TYPE_BUFFER:
        case DUK_TYPE_OBJECT: {
            if (!duk_is_buffer_data(ctx, idx)) return Value();
            duk_size_t size = 0;
            const auto* data = static_cast<const std::uint8_t*>(duk_get_buffer_data(ctx, idx, &size));
            return dataValue(Bytes(data, data + size));
        }
        default:
            return Value();  // undefined, null, functions, pointers
    }
}

duk_ret_t encodeThunk(duk_context* ctx, void*) {
    duk_json_encode(ctx, -1);
    return 1;
}

// [thrown value] -> [lineNumber, stack, text]
duk_ret_t describeThunk(duk_context* ctx, void*) {
    if (duk_is_object(ctx, 0)) {
        duk_get_prop_string(ctx, 0, "lineNumber");
        duk_get_prop_string(ctx, 0, "stack");
    } else {
        duk_push_undefined(ctx);
        duk_push_undefined(ctx);
    }
    duk_dup(ctx, 0);
    duk_to_string(ctx, -1);
    return 3;
}

struct CallRequest {
    const char* name;
    std::size_t nameSize;
    const PushItem* arguments;
    std::size_t count;
    bool notCallable = false;
};

duk_ret_t callThunk(duk_context* ctx, void* udata) {
    auto* request = static_cast<CallRequest*>(udata);
    duk_get_global_lstring(ctx, request->name, request->nameSize);
    if (!duk_is_callable(ctx, -1)) {
        request->notCallable = true;
        return 0;
    }
    for (std::size_t i = 0; i < request->count; ++i) pushItem(ctx, request->arguments[i]);
    duk_call(ctx, static_cast<duk_idx_t>(request->count));
    return 1;
}

struct GlobalRequest {
    const char* name;
    std::size_t nameSize;
    PushItem value;
};

duk_ret_t setGlobalThunk(duk_context* ctx, void* udata) {
    const auto* request = static_cast<const GlobalRequest*>(udata);
    pushItem(ctx, request->value);
    duk_put_global_lstring(ctx, request->name, request->nameSize);
    return 0;
}

duk_ret_t isCallableThunk(duk_context* ctx, void* udata) {
    const auto* request = static_cast<const GlobalRequest*>(udata);
    duk_get_global_lstring(ctx, request->name, request->nameSize);
    duk_push_boolean(ctx, duk_is_callable(ctx, -1));
    return 1;
}

}  // namespace

struct JsEngine::Impl {
    explicit Impl(JsEngineOptions o) : options(o) {
        ctx = duk_create_heap(&Impl::allocate, &Impl::reallocate, &Impl::release, this, &Impl::fatal);
        if (!ctx) throw std::bad_alloc();
    }
    ~Impl() { duk_destroy_heap(ctx); }

    const JsEngineOptions options;
    std::recursive_mutex mutex;
    duk_context* ctx = nullptr;
    std::size_t used = 0;  // bytes the heap holds, guarded by the engine's lock
    std::vector<std::unique_ptr<NativeFunction>> functions;

    // The value on top of the stack as a Value, popped.
    JsResult takeTop();
    // The error thrown by a failed protected call, on top of the stack, popped.
    Error takeError(long code);
    JsResult call(std::string_view name, const std::vector<PushItem>& arguments);

    static void* allocate(void* udata, duk_size_t size);
    static void* reallocate(void* udata, void* ptr, duk_size_t size);
    static void release(void* udata, void* ptr);
    static void fatal(void* udata, const char* message);
    static duk_ret_t trampoline(duk_context* ctx);
};

// Each block carries its size in front, so the heap's total can be bounded.
void* JsEngine::Impl::allocate(void* udata, duk_size_t size) {
    auto* impl = static_cast<Impl*>(udata);
    if (size > impl->options.memoryLimit - impl->used) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kHeaderSize + size));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    impl->used += size;
    return block + kHeaderSize;
}

void* JsEngine::Impl::reallocate(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return allocate(udata, size);
    auto* impl = static_cast<Impl*>(udata);
    auto* block = static_cast<unsigned char*>(ptr) - kHeaderSize;
    duk_size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    if (size == 0) {
        release(udata, ptr);
        return nullptr;
    }
    if (size > old && size - old > impl->options.memoryLimit - impl->used) return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, kHeaderSize + size));
    if (!grown) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    impl->used = impl->used - old + size;
    return grown + kHeaderSize;
}

void JsEngine::Impl::release(void* udata, void* ptr) {
    if (!ptr) return;
    auto* impl = static_cast<Impl*>(udata);
    auto* block = static_cast<unsigned char*>(ptr) - kHeaderSize;
    duk_size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    impl->used -= size;
    std::free(block);
}

void JsEngine::Impl::fatal(void*, const char* message) {
    // Only an error outside every protected call gets here; the heap cannot be trusted any more.
    log(LogLevel::Error, "JsEngine", std::string("fatal: ") + (message ? message : "(no message)"));
    std::abort();
}

JsResult JsEngine::Impl::takeTop() {
    const duk_idx_t top = duk_get_top(ctx);
    if (!isPlainObject(ctx, top - 1)) {
        JsResult result{readPrimitive(ctx, top - 1, false), std::nullopt};
        duk_set_top(ctx, top - 1);
        return result;
    }
    if (duk_safe_call(ctx, &encodeThunk, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
        return {Value(), takeError(kJsErrorConversion)};
    }
    JsResult result{readPrimitive(ctx, top - 1, true), std::nullopt};
    duk_set_top(ctx, top - 1);
    return result;
}

Error JsEngine::Impl::takeError(long code) {
    const duk_idx_t base = duk_get_top(ctx) - 1;
    std::string text = "Error";
    Value info = Value::object();
    if (duk_safe_call(ctx, &describeThunk, nullptr, 1, 3) == DUK_EXEC_SUCCESS) {
        if (duk_get_type(ctx, base) == DUK_TYPE_NUMBER)
            info[kJsErrorLineKey] = numberValue(duk_get_number(ctx, base));
        if (duk_get_type(ctx, base + 1) == DUK_TYPE_STRING)
            info[kJsErrorStackKey] = readPrimitive(ctx, base + 1, false);
        if (duk_get_type(ctx, base + 2) == DUK_TYPE_STRING)
            text = readPrimitive(ctx, base + 2, false).get<std::string>();
    }
    duk_set_top(ctx, base);
    return Error(kJsErrorDomain, code, std::move(text), std::move(info));
}

JsResult JsEngine::Impl::call(std::string_view name, const std::vector<PushItem>& arguments) {
    std::lock_guard lock(mutex);
    CallRequest request{name.data(), name.size(), arguments.data(), arguments.size()};
    if (duk_safe_call(ctx, &callThunk, &request, 0, 1) != DUK_EXEC_SUCCESS) {
        return {Value(), takeError(kJsErrorScript)};
    }
    if (request.notCallable) {
        duk_pop(ctx);
        return {Value(),
                Error(kJsErrorDomain, kJsErrorNotAFunction, "'" + std::string(name) + "' is not a function")};
    }
    return takeTop();
}

duk_ret_t JsEngine::Impl::trampoline(duk_context* ctx) {
    // Phase one, owning nothing: object arguments become JSON text in place. A failure here (a cyclic
    // object) is a JS exception in the caller's script.
    const duk_idx_t count = duk_get_top(ctx);
    if (count > kMaxNativeArguments) return duk_range_error(ctx, "too many arguments for a native function");
    std::uint64_t jsonMask = 0;
    for (duk_idx_t i = 0; i < count; ++i) {
        if (!isPlainObject(ctx, i)) continue;
        duk_json_encode(ctx, i);
        jsonMask |= std::uint64_t{1} << i;
    }
    duk_memory_functions memory;
    duk_get_memory_functions(ctx, &memory);
    auto* impl = static_cast<Impl*>(memory.udata);
    const auto index = static_cast<std::size_t>(duk_get_current_magic(ctx));

    // Phase two, in C++: run the function and push its result (or its error) from a protected call,
    // so that every C++ object is gone before Duktape may unwind.
    duk_int_t pushed = DUK_EXEC_ERROR;
    bool failed = false;
    {
        std::string failure;
        Value result;
        try {
            std::vector<Value> arguments;
            arguments.reserve(static_cast<std::size_t>(count));
            for (duk_idx_t i = 0; i < count; ++i) {
                arguments.push_back(readPrimitive(ctx, i, (jsonMask >> i) & 1));
            }
            result = (*impl->functions.at(index))(arguments);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure = "native function failed";
        }
        std::string storage;
        PushItem item;
        if (failed) {
            item.kind = PushItem::Kind::String;
            item.data = failure.data();
            item.size = failure.size();
            pushed = duk_safe_call(
                ctx,
                [](duk_context* c, void* udata) -> duk_ret_t {
                    const auto* message = static_cast<const PushItem*>(udata);
                    duk_push_error_object(c, DUK_ERR_ERROR, "%.*s", static_cast<int>(message->size),
                                          message->data);
                    return 1;
                },
                &item, 0, 1);
        } else {
            try {
                item = prepare(result, storage);
            } catch (...) {
                item = PushItem{};
            }
            pushed = duk_safe_call(
                ctx,
                [](duk_context* c, void* udata) -> duk_ret_t {
                    pushItem(c, *static_cast<const PushItem*>(udata));
                    return 1;
                },
                &item, 0, 1);
        }
    }
    if (failed || pushed != DUK_EXEC_SUCCESS) return duk_throw(ctx);
    return 1;
}

JsEngine::JsEngine(JsEngineOptions options) : impl_(std::make_unique<Impl>(options)) {}

JsEngine::~JsEngine() = default;

JsResult JsEngine::evaluate(std::string_view script) {
    std::lock_guard lock(impl_->mutex);
    duk_context* ctx = impl_->ctx;
    if (duk_peval_lstring(ctx, script.data(), script.size()) != DUK_EXEC_SUCCESS) {
        return {Value(), impl_->takeError(kJsErrorScript)};
    }
    return impl_->takeTop();
}

std::optional<Error> JsEngine::registerFunction(std::string_view objectName, std::string_view functionName,
                                                NativeFunction function) {
    std::lock_guard lock(impl_->mutex);
    auto& functions = impl_->functions;
    if (functions.size() >= 0x7FFF) {
        return Error(kJsErrorDomain, kJsErrorScript, "too many native functions in one engine");
    }
    functions.push_back(std::make_unique<NativeFunction>(std::move(function)));

    struct Request {
        std::string_view object;
        std::string_view name;
        duk_int_t magic;
    } request{objectName, functionName, static_cast<duk_int_t>(functions.size() - 1)};
    const auto thunk = [](duk_context* ctx, void* udata) -> duk_ret_t {
        const auto* r = static_cast<const Request*>(udata);
        if (!r->object.empty()) {
            duk_get_global_lstring(ctx, r->object.data(), r->object.size());
            if (duk_is_undefined(ctx, -1)) {
                duk_pop(ctx);
                duk_push_object(ctx);
                duk_dup(ctx, -1);
                duk_put_global_lstring(ctx, r->object.data(), r->object.size());
            } else if (!duk_is_object(ctx, -1)) {
                return duk_type_error(ctx, "global '%.*s' is not an object",
                                      static_cast<int>(r->object.size()), r->object.data());
            }
        } else {
            duk_push_global_object(ctx);
        }
        duk_push_c_function(ctx, &Impl::trampoline, DUK_VARARGS);
        duk_set_magic(ctx, -1, r->magic);
        duk_put_prop_lstring(ctx, -2, r->name.data(), r->name.size());
        return 0;
    };
    if (duk_safe_call(impl_->ctx, thunk, &request, 0, 1) != DUK_EXEC_SUCCESS) {
        return impl_->takeError(kJsErrorScript);
    }
    duk_pop(impl_->ctx);
    return std::nullopt;
}

std::optional<Error> JsEngine::setGlobal(std::string_view name, const Value& value) {
    std::lock_guard lock(impl_->mutex);
    std::string storage;
    GlobalRequest request{name.data(), name.size(), prepare(value, storage)};
    if (duk_safe_call(impl_->ctx, &setGlobalThunk, &request, 0, 1) != DUK_EXEC_SUCCESS) {
        return impl_->takeError(kJsErrorScript);
    }
    duk_pop(impl_->ctx);
    return std::nullopt;
}

JsResult JsEngine::callFunction(std::string_view name, const std::vector<std::string>& arguments) {
    std::vector<PushItem> items(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        items[i].kind = PushItem::Kind::String;
        items[i].data = arguments[i].data();
        items[i].size = arguments[i].size();
    }
    return impl_->call(name, items);
}

JsResult JsEngine::callFunctionWithValues(std::string_view name, const std::vector<Value>& arguments) {
    std::vector<std::string> storage(arguments.size());
    std::vector<PushItem> items(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) items[i] = prepare(arguments[i], storage[i]);
    return impl_->call(name, items);
}

bool JsEngine::hasFunction(std::string_view name) {
    std::lock_guard lock(impl_->mutex);
    GlobalRequest request{name.data(), name.size(), {}};
    const bool ok = duk_safe_call(impl_->ctx, &isCallableThunk, &request, 0, 1) == DUK_EXEC_SUCCESS &&
                    duk_get_boolean(impl_->ctx, -1);
    duk_pop(impl_->ctx);
    return ok;
}

}  // namespace vplatform
