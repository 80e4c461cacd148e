/*
 * Runs scripts through a JsEngine and checks what crosses between C++ and JavaScript: values,
 * errors, native functions and calls by name. Each test builds its own engine, so one test's
 * globals do not reach another, but within a test they persist and later steps often rely on them.
 * Registration and setGlobal return an optional Error that is empty on success, which is why
 * ASSERT_FALSE is the check that they worked.
 */
#include "platform/js/js_engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace vplatform;

namespace {

std::string messageOf(const JsResult& r) { return r.error ? r.error->localizedDescription : "(no error)"; }

}  // namespace

// Order matters in this table: `x` reads the variable declared by the script before it. `1 / 0`
// gives Infinity, which has no JSON form and arrives as null. The doubled backslashes leave the
// escapes to the JavaScript parser: the pair d83d, de00 becomes one four-byte UTF-8 character,
// while a surrogate alone becomes U+FFFD, the bytes EF BF BD.
TEST(JsEngine, EvaluatesScriptsToValues) {
    JsEngine engine;
    const struct {
        const char* script;
        Value expected;
    } cases[] = {
        {"1 + 2", 3},
        {"0.5 * 3", 1.5},
        {"'Ven' + 'damo'", "Vendamo"},
        {"var x = 4; x * x", 16},
        {"x", 4},  // globals persist between scripts
        {"undefined", nullptr},
        {"1 / 0", nullptr},
        {"({ready: 'true', list: [1, false, null, {n: 'R620'}]})",
         Value{{"ready", "true"}, {"list", {1, false, nullptr, {{"n", "R620"}}}}}},
        {"[typeof JSON, typeof Math]", Value{"object", "object"}},
        {"'caf\\u00e9 \\ud83d\\ude00'", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"'lone \\ud83d'", "lone \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const JsResult r = engine.evaluate(c.script);
        ASSERT_TRUE(r.ok()) << c.script << ": " << messageOf(r);
        EXPECT_EQ(r.value, c.expected) << c.script;
    }
}

// The cyclic object is built without a throw and fails only when the result is turned into a
// Value, hence the conversion code although its text also starts with TypeError.
TEST(JsEngine, ScriptFailuresBecomeErrorsWithTheJsMessage) {
    JsEngine engine;
    const struct {
        const char* script;
        long code;
        const char* message;
    } cases[] = {
        {"1 +", kJsErrorScript, "SyntaxError"},
        {"\n\nthrow new Error('card declined')", kJsErrorScript, "Error: card declined"},
        {"OnMissing('x')", kJsErrorScript, "ReferenceError"},
        {"throw 'plain text'", kJsErrorScript, "plain text"},
        {"null.field", kJsErrorScript, "TypeError"},
        {"var o = {}; o.self = o; o", kJsErrorConversion, "TypeError"},
    };
    for (const auto& c : cases) {
        const JsResult r = engine.evaluate(c.script);
        ASSERT_FALSE(r.ok()) << c.script;
        EXPECT_EQ(r.error->domain, kJsErrorDomain);
        EXPECT_EQ(r.error->code, c.code) << c.script;
        EXPECT_EQ(r.error->localizedDescription.rfind(c.message, 0), 0u) << messageOf(r);
        EXPECT_TRUE(r.value.is_null());
    }
    const JsResult thrown = engine.evaluate("\n\nthrow new Error('card declined')");
    EXPECT_EQ(thrown.error->userInfo[kJsErrorLineKey], 3);
    // A failure leaves the engine usable.
    EXPECT_EQ(engine.evaluate("2 + 2").value, 4);
}

TEST(JsEngine, NativeFunctionsGetArgumentsAndReturnValues) {
    JsEngine engine;
    std::vector<std::vector<Value>> calls;
    ASSERT_FALSE(
        engine.registerFunction("VendamoiOSBridge", "processsale", [&](const std::vector<Value>& args) {
            calls.push_back(args);
            return Value{{"accepted", true}, {"count", static_cast<int>(args.size())}};
        }));
    ASSERT_FALSE(engine.registerFunction("VendamoiOSBridge", "fail", [](const std::vector<Value>&) -> Value {
        throw std::runtime_error("no facade yet");
    }));
    ASSERT_FALSE(engine.registerFunction(
        "", "nativeEcho", [](const std::vector<Value>& args) { return args.empty() ? Value() : args[0]; }));

    // Eight arguments of different kinds; undefined arrives as null but still takes its place, so
    // `count` is 8.
    const JsResult r = engine.evaluate(
        "var r = VendamoiOSBridge.processsale('{\"amount\":\"1.00\"}', 42, 2.5, true, null, undefined, "
        "{k: [1, 'two']}, new Uint8Array([1, 2, 255]));"
        "[r.accepted, r.count]");
    ASSERT_TRUE(r.ok()) << messageOf(r);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(r.value, (Value{true, 8}));
    ASSERT_EQ(calls.size(), 1u);
    const Value expected[] = {
        "{\"amount\":\"1.00\"}", 42, 2.5, true, nullptr, nullptr, Value{{"k", {1, "two"}}},
        dataValue({1, 2, 255})};
    ASSERT_EQ(calls[0].size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(calls[0][i], expected[i]) << "argument " << i;

    // A C++ exception is a JS Error the script can catch, or the caller's error when uncaught.
    EXPECT_EQ(engine.evaluate("try { VendamoiOSBridge.fail() } catch (e) { 'caught ' + e.message }").value,
              "caught no facade yet");
    EXPECT_EQ(messageOf(engine.evaluate("VendamoiOSBridge.fail()")), "Error: no facade yet");

    // Data and collections come back as they went.
    for (const Value& v : {Value(dataValue({0, 9})), Value{{"a", {1, 2}}}, Value("text"), Value(-7)}) {
        ASSERT_FALSE(engine.setGlobal("given", v));
        EXPECT_EQ(engine.evaluate("nativeEcho(given)").value, v) << v.dump();
    }
    // A cyclic argument is refused before the native function runs.
    calls.clear();
    const JsResult cyclic = engine.evaluate("var c = {}; c.c = c; VendamoiOSBridge.processsale(c)");
    EXPECT_FALSE(cyclic.ok());
    EXPECT_TRUE(calls.empty());
    // So are more arguments than a native function takes: 64 go, 65 are a range error.
    const auto withObjects = [](int count) {
        std::string script = "VendamoiOSBridge.processsale(";
        // For a count of 2 this builds processsale({n:0},{n:1}).count, so the last of 64 arguments
        // is {n:63}.
        for (int i = 0; i < count; ++i) script += i ? ",{n:" + std::to_string(i) + "}" : "{n:0}";
        return script + ").count";
    };
    EXPECT_EQ(engine.evaluate(withObjects(64)).value, 64);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][63], (Value{{"n", 63}}));
    calls.clear();
    const JsResult tooMany = engine.evaluate(withObjects(65));
    EXPECT_FALSE(tooMany.ok());
    EXPECT_NE(messageOf(tooMany).find("too many arguments"), std::string::npos) << messageOf(tooMany);
    EXPECT_TRUE(calls.empty());
}

TEST(JsEngine, CallsGlobalFunctionsByName) {
    JsEngine engine;
    ASSERT_TRUE(engine
                    .evaluate("var seen = [];"
                              "function OnvoiceRefferal(approved, phone) { seen.push(approved, phone);"
                              "  return approved + '/' + phone + '/' + arguments.length; }"
                              "function OnBroken() { throw new TypeError('bad page'); }")
                    .ok());
    EXPECT_TRUE(engine.hasFunction("OnvoiceRefferal"));
    // `seen` exists but is an array, so it is not callable, and calling it below gives the same
    // code as a missing name.
    EXPECT_FALSE(engine.hasFunction("seen"));
    EXPECT_FALSE(engine.hasFunction("OnMissing"));

    const JsResult r = engine.callFunction("OnvoiceRefferal", {"false", "+44 20 7946 0000"});
    ASSERT_TRUE(r.ok()) << messageOf(r);
    EXPECT_EQ(r.value, "false/+44 20 7946 0000/2");
    // Read before the next call, which pushes two more entries onto `seen`. The string "false" has
    // stayed a string.
    EXPECT_EQ(engine.evaluate("seen").value, (Value{"false", "+44 20 7946 0000"}));

    EXPECT_EQ(engine.callFunctionWithValues("OnvoiceRefferal", {true, Value{{"n", 1}}}).value,
              "true/[object Object]/2");

    const JsResult missing = engine.callFunction("OngetPinpadCompleted", {"{\"list\":[]}"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error->code, kJsErrorNotAFunction);
    const JsResult notFunction = engine.callFunction("seen", {});
    EXPECT_EQ(notFunction.error->code, kJsErrorNotAFunction);

    const JsResult broken = engine.callFunction("OnBroken", {});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error->code, kJsErrorScript);
    EXPECT_EQ(broken.error->localizedDescription, "TypeError: bad page");
}

TEST(JsEngine, NativeFunctionMayCallBackIntoTheEngine) {
    // A bridge call whose result is reported synchronously to a page callback.
    JsEngine engine;
    // Registered before the page function exists, which works because the name is looked up only
    // when the bridge call runs. By then evaluate() on this thread already holds the engine's
    // lock, so the lock must admit its own holder again.
    ASSERT_FALSE(engine.registerFunction("Bridge", "getpinpads", [&](const std::vector<Value>&) {
        const JsResult r = engine.callFunction("OngetPinpadCompleted", {R"({"list":["R620","MP200"]})"});
        return Value(r.ok());
    }));
    // Array elements are evaluated left to right, so `got` is read after getpinpads returns and
    // holds the joined list only if the callback ran inside that call.
    const JsResult r = engine.evaluate(
        "var got; function OngetPinpadCompleted(t) { got = JSON.parse(t).list.join(); }"
        "[Bridge.getpinpads(), got]");
    ASSERT_TRUE(r.ok()) << messageOf(r);
    EXPECT_EQ(r.value, (Value{true, "R620,MP200"}));
}

TEST(JsEngine, OneThreadAtATime) {
    JsEngine engine;
    ASSERT_FALSE(engine.registerFunction(
        "", "bump", [](const std::vector<Value>& args) { return Value(args.at(0).get<long>() + 1); }));
    // add() reads counter, passes it through native code and writes it back, so scripts
    // interleaving there could lose an increment and leave the total under 4 * 200 = 800.
    ASSERT_TRUE(
        engine.evaluate("var counter = 0; function add() { counter = bump(counter); return counter; }").ok());
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Odd rounds call by name and even rounds run a script, 100 of each per thread, so
                // both entry points compete for the engine.
                if (i % 2) {
                    engine.callFunction("add", {});
                } else {
                    engine.evaluate("add()");
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(engine.evaluate("counter").value, kThreads * kRounds);
}

TEST(JsEngine, MemoryLimitFailsTheScriptNotTheProcess) {
    JsEngine engine(JsEngineOptions{4 * 1024 * 1024});
    // Appending a.length makes each string distinct, so the engine cannot share one copy among
    // them; at just over 1000 bytes each, 4 MiB is used up within about 4,200 rounds.
    const JsResult r = engine.evaluate("var a = []; for (;;) a.push('x'.repeat(1000) + a.length);");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->code, kJsErrorScript);
    EXPECT_NE(r.error->localizedDescription.find("alloc failed"), std::string::npos) << messageOf(r);
    // `a` is a global and still holds the array after the failure; clearing it drops that
    // reference, so the heap has room for the next script.
    ASSERT_TRUE(engine.evaluate("a = null").ok());
    EXPECT_EQ(engine.evaluate("'still ' + 'alive'").value, "still alive");
}
