/*
 * Checks the depth bound that keeps deeply nested JSON from being accepted, at three points:
 * counting brackets in raw text, parsing text, and walking a value already built. The helpers make
 * inputs of an exact depth, so each bound is tried at its last accepted level, one past it, and at
 * 100,000 levels. Scalars count as depth 0, and each array or object adds one, even when empty.
 */
#include "platform/core/bounded_json.h"

#include <gtest/gtest.h>

using namespace vplatform;

namespace {

std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An array `levels` deep, built without recursion.
Value nestedValue(std::size_t levels) {
    // The outermost array is the first level, so the loop starts at 1; 0 levels would still give
    // one array.
    Value root = Value::array();
    Value* at = &root;
    for (std::size_t i = 1; i < levels; ++i) {
        at->push_back(Value::array());
        // Stays valid because the parent array is not touched again once the walk has moved into
        // its new element.
        at = &at->back();
    }
    return root;
}

}  // namespace

TEST(JsonNestingDepth, CountsArraysAndObjectsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"17", 0},
        {"[]", 1},
        {"[[],[[]]]", 3},
        {R"({"a":[{"b":{}}]})", 4},
        {R"(["[[[{{{"])", 1},          // brackets inside a string
        {R"(["\"[[", "]"])", 1},       // an escaped quote does not end the string
        {R"(["\\", [[]]])", 3},        // an escaped backslash does not escape the quote after it
        {"]]]]][[", 2},                // closing more than was opened never goes below zero
        {std::string(50, '['), 50},    // unclosed
        {R"(["unterminated [[[)", 1},  // the rest is inside a string
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(jsonNestingDepth(c.text), c.depth);
    }
    // Counting stops once the limit is passed.
    EXPECT_EQ(jsonNestingDepth(nestedArrays(100'000), 10), 11u);
}

TEST(ParseJson, RefusesTextsNestedPastTheBoundAndSaysWhyWithoutQuotingThem) {
    struct Case {
        const char* what;
        std::string text;
        bool parses;
        const char* reason;
    };
    const Case cases[] = {
        {"at the bound", nestedArrays(kMaxJsonDepth), true, ""},
        {"one past the bound", nestedArrays(kMaxJsonDepth + 1), false, "nested deeper than 128 levels"},
        {"100,000 levels", nestedArrays(100'000), false, "nested deeper than 128 levels"},
        {"deep but unclosed", std::string(100'000, '{'), false, "nested deeper than 128 levels"},
        {"shallow and broken", R"({"passkey":"SECRET-VALUE)", false, "syntax error"},
        {"flat object", R"({"a":1,"b":[true,null]})", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const auto parsed = parseJson(c.text, &why);
        EXPECT_EQ(parsed.has_value(), c.parses);
        if (c.parses) {
            EXPECT_TRUE(why.empty());
            // Dumping and recounting shows that parsing kept the nesting; the flat object gives 2
            // on both sides.
            EXPECT_EQ(jsonNestingDepth(parsed->dump()), jsonNestingDepth(c.text));
        } else {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            // The broken sample carries a passkey, so an error that echoed its input would leak it
            // into logs.
            EXPECT_EQ(why.find("SECRET"), std::string::npos) << why;
            EXPECT_EQ(why.find("[["), std::string::npos);
        }
    }
    // A caller may set its own bound.
    EXPECT_TRUE(parseJson("[[1]]", nullptr, 2));
    // The text has two levels, so a bound of 2 takes it and 1 does not.
    EXPECT_FALSE(parseJson("[[1]]", nullptr, 1));
}

TEST(NestsDeeperThan, WalksAnyValueWithoutRecursion) {
    EXPECT_FALSE(nestsDeeperThan(Value(3), 0));
    EXPECT_TRUE(nestsDeeperThan(Value::array(), 0));
    EXPECT_FALSE(nestsDeeperThan(nestedValue(kMaxJsonDepth)));
    EXPECT_TRUE(nestsDeeperThan(nestedValue(kMaxJsonDepth + 1)));
    EXPECT_TRUE(nestsDeeperThan(nestedValue(100'000)));
    // The longest path is object, array under "a", object, empty array under "b": four levels, so
    // 4 passes and 3 is exceeded.
    const Value wide = {{"a", {1, 2, {{"b", Value::array()}}}}, {"c", "text"}};
    EXPECT_FALSE(nestsDeeperThan(wide, 4));
    EXPECT_TRUE(nestsDeeperThan(wide, 3));
}
