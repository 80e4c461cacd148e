/*
 * Exercises UserDefaults against real files in a scratch folder: what a change leaves on disk, how
 * stored kinds convert, and what survives damage, failed writes and competing threads. The
 * persistence checks change values through one store and then build a second on the same path,
 * because its constructor reads the file and so shows what was saved, not what memory holds. A
 * LogCapture is built before the step whose log line it looks for. The last test turns to the
 * process-wide store, whose path depends on the folders in force.
 */
#include "platform/store/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/core/bounded_json.h"
#include "platform/core/log.h"
#include "platform/store/scoped_test_paths.h"
#include "platform/store/tests/store_test_support.h"

using namespace vplatform;
namespace fs = std::filesystem;

namespace {

using store_test::folderEntries;
using store_test::readAll;

// Plants exact bytes without going through the store; binary mode and the explicit length keep
// them unaltered. The parent folder must exist already.
void writeAll(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Members are built in declaration order, so paths must stay above file, whose initializer calls
// paths.root(). The fixture does not create the "prefs" folder; the store does so when it first
// writes.
class UserDefaultsTest : public ::testing::Test {
  protected:
    ScopedTestPaths paths;
    fs::path file = paths.root() / "prefs" / "defaults.json";
};

}  // namespace

TEST_F(UserDefaultsTest, ValuesSurviveAReopen) {
    // Kinds that are easily lost or confused in JSON: 9007199254740993 is 2^53 + 1, which a double
    // would round to 9007199254740992, and the "$" entries mimic the file's own markers for data
    // and wrapped objects.
    const std::pair<const char*, Value> entries[] = {
        {"text", "caf\xC3\xA9"},
        {"flag", true},
        {"count", -42},
        {"big", 9007199254740993LL},
        {"ratio", 0.25},
        {"key", dataValue({0x00, 0xFF, 0x10, 0x00, 0x7F})},
        {"empty data", dataValue({})},
        {"nested", Value{{"pinpads", {"R620", "MP200"}}, {"token", dataValue({1, 2, 3})}}},
        {"looks like data", Value{{"$data", "AAEC"}}},
        {"looks like wrapper", Value{{"$object", Value{{"x", 1}}}}},
        {"empty object", Value::object()},
    };
    {
        UserDefaults defaults(file);
        for (const auto& [key, value] : entries) defaults.setObjectForKey(value, key);
        defaults.setObjectForKey("gone", "removed");
        defaults.removeObjectForKey("removed");
        defaults.setObjectForKey("also gone", "nulled");
        defaults.setObjectForKey(Value(), "nulled");  // null removes, as nil does
    }
    // The first store is gone by now, so these answers can come from the file alone.
    UserDefaults reopened(file);
    for (const auto& [key, value] : entries) {
        const auto got = reopened.objectForKey(key);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(*got, value) << key;
        // A non-negative integer may come back unsigned; every other kind comes back as it went.
        EXPECT_TRUE(got->type() == value.type() || (got->is_number_integer() && value.is_number_integer()))
            << key;
    }
    EXPECT_FALSE(reopened.objectForKey("removed"));
    EXPECT_FALSE(reopened.objectForKey("nulled"));
    EXPECT_EQ(reopened.dictionaryRepresentation().size(), std::size(entries));
    EXPECT_EQ(reopened.dataForKey("key"), (Bytes{0x00, 0xFF, 0x10, 0x00, 0x7F}));
}

// Each row replaces the one before under the same key. With a default of -1, a row expecting -1 is
// one that has no integer reading: "12abc" has trailing letters, 1e300 is beyond long long, and
// true is a boolean, not a number.
TEST_F(UserDefaultsTest, TypedGettersConvertLikeThePlatform) {
    UserDefaults defaults(file);
    const struct {
        Value stored;
        std::optional<std::string> text;
        bool flag;         // with default false
        long long number;  // with default -1
    } cases[] = {
        {"YES", "YES", true, -1},
        {"no", "no", false, -1},
        {"true", "true", true, -1},
        {"17", "17", false, 17},
        {"1", "1", true, 1},
        {"12abc", "12abc", false, -1},
        {"", "", false, -1},
        {0, "0", false, 0},
        {3, "3", true, 3},
        {-2.75, "-2.75", true, -2},
        {1e300, "1e+300", true, -1},
        {true, std::nullopt, true, -1},
        {Value::array(), std::nullopt, false, -1},
        {dataValue({1}), std::nullopt, false, -1},
    };
    for (const auto& c : cases) {
        defaults.setObjectForKey(c.stored, "k");
        EXPECT_EQ(defaults.stringForKey("k"), c.text) << c.stored.dump();
        EXPECT_EQ(defaults.boolForKey("k"), c.flag) << c.stored.dump();
        EXPECT_EQ(defaults.integerForKey("k", -1), c.number) << c.stored.dump();
    }
    EXPECT_EQ(defaults.stringForKey("absent", "fallback"), "fallback");
    EXPECT_TRUE(defaults.boolForKey("absent", true));
    EXPECT_EQ(defaults.integerForKey("absent", 5), 5);
    defaults.setObjectForKey("AQ==", "k");
    EXPECT_FALSE(defaults.dataForKey("k"));  // text is not data, even when it looks like Base64
}

TEST_F(UserDefaultsTest, WritesAreAtomicAndLeaveNoTemporaryFile) {
    UserDefaults defaults(file);
    // Written before the reader starts, so the file exists from the first read and every later
    // rewrite, which saves the whole dictionary, must contain this key.
    defaults.setObjectForKey("seed", "seed");
    // A reader that opens the file while it is rewritten must always find a whole document.
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            const Value v = Value::parse(readAll(file), nullptr, false);
            if (v.is_discarded() || !v.contains("seed")) ++partial;
            ++reads;
        }
    });
    // The keys cycle through bulk0 to bulk4, so the file levels off at a little over 5 * 20,000
    // bytes while it is rewritten 60 times; large writes widen the window in which a partial file
    // could be seen.
    const std::string bulk(20000, 'x');
    for (int i = 0; i < 60; ++i)
        defaults.setObjectForKey(bulk + std::to_string(i), "bulk" + std::to_string(i % 5));
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"defaults.json"});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// For each planted file the constructor has to save what it can, log the path and move the
// original aside. A write and a reopen then show that the store goes on working at the old path.
// In the last case the damaged "b" is dropped while "a" and "c" stay.
TEST_F(UserDefaultsTest, CorruptFileIsKeptAsideAndReadablePartsSurvive) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string deepFile = R"({"a": 1, "deep": )" + deep + "}";
    const struct {
        std::string contents;
        Value readable;
    } cases[] = {
        {"{\"a\": 1, \"b\": tru", Value::object()},
        // Nesting that no stored value reaches; walking it would exhaust the stack.
        {deepFile, Value::object()},
        // Within the bound as read, past it once written back: "$x" objects are stored wrapped.
        {R"({"a": 1, "b": )" + std::string(kMaxJsonDepth - 2, '[') + R"({"$x": 1})" +
             std::string(kMaxJsonDepth - 2, ']') + "}",
         Value{{"a", 1}}},
        {"[1, 2]", Value::object()},
        {"", Value::object()},
        {"\x89PNG\r\n", Value::object()},
        {R"({"a": 1, "b": {"$data": "not base64!"}, "c": [{"$data": "AQ=="}]})",
         Value{{"a", 1}, {"c", {dataValue({1})}}}},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so that the file moved aside gets number 1 every time.
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        writeAll(file, c.contents);
        // In place before the store is built, because the constructor already loads the file and
        // logs.
        LogCapture log;
        UserDefaults defaults(file);
        SCOPED_TRACE(c.contents.substr(0, 40));
        EXPECT_EQ(defaults.dictionaryRepresentation(), c.readable);
        EXPECT_TRUE(log.contains(file.string())) << log.joined();

        // The unreadable bytes are kept as they were, and later writes do not touch them.
        fs::path aside = file;
        aside += ".corrupt-1";
        ASSERT_TRUE(fs::exists(aside));
        defaults.setObjectForKey("after", "z");
        EXPECT_EQ(readAll(aside), c.contents);
        UserDefaults reopened(file);
        EXPECT_EQ(reopened.stringForKey("z"), "after");
        EXPECT_EQ(reopened.objectForKey("a"),
                  c.readable.contains("a") ? std::optional<Value>(1) : std::nullopt);
    }
    // A second corruption gets its own name.
    writeAll(file, "{{");
    // The folder still holds .corrupt-1 from the last case, so that number has to be skipped.
    UserDefaults again(file);
    fs::path second = file;
    second += ".corrupt-2";
    EXPECT_EQ(readAll(second), "{{");
}

TEST_F(UserDefaultsTest, FailedWriteKeepsValuesAndSynchronizeRetries) {
    // A plain file where the folder should be makes every write fail, even for root.
    const fs::path blocked = paths.root() / "blocked";
    writeAll(blocked, "not a folder");
    const fs::path target = blocked / "defaults.json";
    LogCapture log;
    UserDefaults defaults(target);
    // The caller is not told that this write failed: the value is served from memory, and the
    // store remembers that the file is behind.
    defaults.setObjectForKey("kept", "k");
    EXPECT_EQ(defaults.stringForKey("k"), "kept");
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_TRUE(log.contains("cannot"));

    // With the obstacle gone, synchronize can create the folder and write the value kept in
    // memory.
    fs::remove(blocked);
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(target).stringForKey("k"), "kept");
}

// One bad value must not spoil the rest. 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and
// no continuation byte, so the value is refused before it enters the dictionary and "a" stays
// saved.
TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsRefusedWithoutHarm) {
    UserDefaults defaults(file);
    defaults.setObjectForKey("good", "a");
    LogCapture log;
    defaults.setObjectForKey(std::string("\xC3\x28"), "b");
    EXPECT_FALSE(defaults.objectForKey("b"));
    EXPECT_TRUE(log.contains("not stored"));
    EXPECT_EQ(UserDefaults(file).stringForKey("a"), "good");
}

// What is stored must read back: a value whose stored form would nest past what a load accepts is
// refused when set, and a value of any depth is refused without exhausting the stack.
TEST_F(UserDefaultsTest, ValuesNestedPastTheFilesBoundAreRefused) {
    // Wraps inner from the inside out: nested(2, 1) gives [[1]]. A loop instead of recursion lets
    // it build 100,000 levels.
    auto nested = [](std::size_t levels, Value inner) {
        for (std::size_t i = 0; i < levels; ++i) inner = Value::array({std::move(inner)});
        return inner;
    };
    UserDefaults defaults(file);
    defaults.setObjectForKey("a", "good");
    struct Case {
        const char* what;
        Value value;
        bool stored;
    };
    // The file's own dictionary is one level; data is stored as a one-key object, one level more.
    const Case cases[] = {
        {"arrays to the bound", nested(kMaxJsonDepth - 1, 1), true},
        {"arrays past the bound", nested(kMaxJsonDepth, 1), false},
        {"data to the bound", nested(kMaxJsonDepth - 2, dataValue({7})), true},
        {"data past the bound", nested(kMaxJsonDepth - 1, dataValue({7})), false},
        {"100,000 levels", nested(100'000, 1), false},
    };
    // With D for kMaxJsonDepth, D - 1 arrays inside the file's dictionary make D levels and still
    // load, while D arrays make D + 1. Data costs a level more, so its limit is D - 2 arrays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        defaults.setObjectForKey(c.value, "v");
        EXPECT_EQ(defaults.objectForKey("v").has_value(), c.stored);
        EXPECT_EQ(log.contains("not stored"), !c.stored);
        UserDefaults reopened(file);
        EXPECT_EQ(reopened.stringForKey("good"), "a");
        if (c.stored) {
            EXPECT_EQ(reopened.objectForKey("v"), c.value);
        }
        // A refused set leaves the key's old value in place, so without this removal the next case
        // would find the value of the one before.
        defaults.removeObjectForKey("v");
    }
    EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"defaults.json"});
}

// Four threads set 25 keys each through one store, and each set rewrites the file, so an update
// lost between threads shows as fewer than 100 keys on reopening. Key t3k24 holds 3 * 1000 + 24 =
// 3024.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    UserDefaults defaults(file);
    constexpr int kThreads = 4, kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
                defaults.setIntegerForKey(t * 1000 + i, key);
                EXPECT_EQ(defaults.integerForKey(key), t * 1000 + i);
            }
        });
    }
    for (auto& t : threads) t.join();
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.dictionaryRepresentation().size(), static_cast<std::size_t>(kThreads * kKeys));
    EXPECT_EQ(reopened.integerForKey("t3k24"), 3024);
}

// Removers on threads of their own while another reads: each key removed is gone, the others stay. The
// threads share nothing but the store, so ThreadSanitizer sees any step of it left unguarded.
TEST_F(UserDefaultsTest, ConcurrentRemoversAndAReaderKeepTheStoreWhole) {
    UserDefaults defaults(file);
    constexpr int kThreads = 3, kKeys = 8;
    const auto key = [](int t, int i) { return "t" + std::to_string(t) + "k" + std::to_string(i); };
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kKeys; ++i) defaults.setIntegerForKey(i, key(t, i));
    defaults.setIntegerForKey(7, "kept");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) defaults.removeObjectForKey(key(t, i));
        });
    // A missing key reads as 0, so even a momentary loss of "kept" during the removals would be
    // counted.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
            if (defaults.integerForKey("kept") != 7) ++wrong;
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.dictionaryRepresentation(), (Value{{"kept", 7}}));
}

TEST(UserDefaultsStandard, LivesInTheAppDataFolderAndResetsPerTest) {
    {
        ScopedTestPaths paths;
        auto& defaults = UserDefaults::standard();
        EXPECT_EQ(defaults.file(), Paths::applicationDataDirectory() / "UserDefaults.json");
        EXPECT_EQ(defaults.file().parent_path().parent_path(), paths.root());
        defaults.setBoolForKey(true, "onboarded");
        EXPECT_TRUE(fs::exists(defaults.file()));
    }
    ScopedTestPaths fresh;
    // standard() gives the same object in both scopes, so this holds only if its memory was
    // dropped and the path it now reads has no file left from the first scope.
    EXPECT_FALSE(UserDefaults::standard().objectForKey("onboarded"));
}
