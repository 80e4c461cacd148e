#include "platform/store/durable_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/store/scoped_test_paths.h"
#include "platform/store/tests/store_test_support.h"

extern char** environ;

using namespace vplatform;
namespace fs = std::filesystem;

namespace {

using store_test::readAll;

class DurableListTest : public ::testing::Test {
  protected:
    ScopedTestPaths paths;
    fs::path file = paths.root() / "outbox.json";
    DurableList list{file};
};

std::vector<long> numbersOf(const DurableList& list) {
    std::vector<long> out;
    for (const auto& item : list.items()) out.push_back(item.entry.value("n", -1L));
    return out;
}

// The lines logged as errors while it lives ("tag: line"), on the test's thread.
struct ErrorLines {
    ErrorLines() {
        setLogSink([this](LogLevel level, std::string_view tag, std::string_view line) {
            if (level == LogLevel::Error) joined += std::string(tag) + ": " + std::string(line) + "\n";
        });
    }
    ~ErrorLines() { setLogSink(nullptr); }
    bool contains(const std::string& text) const { return joined.find(text) != std::string::npos; }
    std::string joined;
};

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Notes each flush as it comes, with what the list's file held then, and flushes nothing: the disk is
// not what these tests look at.
class WatchingSync : public FileSync {
  public:
    explicit WatchingSync(fs::path file) : file_(std::move(file)) {}

    bool syncFile(int, const fs::path& path) override {
        steps.push_back(path == file_ ? "list flushed" : "temporary flushed");
        return true;
    }
    bool syncFolder(int, const fs::path& path) override {
        steps.push_back(fs::equivalent(path, file_.parent_path()) ? "folder flushed"
                                                                  : "other folder flushed");
        return true;
    }
    bool syncData(int, const fs::path& path) override {
        if (path != file_) {
            steps.push_back("other file flushed in place");
            return true;
        }
        inPlace = readAll(file_);
        steps.push_back(inPlace.empty() ? "list emptied and flushed" : "list written and flushed");
        if (duringInPlace) duringInPlace();
        return failInPlace ? (errno = EIO, false) : true;
    }

    std::vector<std::string> steps;
    bool failInPlace = false;
    std::function<void()> duringInPlace;  // run inside a flush in place, while the change holds the list
    std::string inPlace;                  // what the file held at its last flush in place

  private:
    fs::path file_;
};

// Runs the writer on `file` until it has written `lines` lines (or half a minute has passed), kills it
// and gives what it wrote.
std::string writeUntilKilled(const fs::path& file, long first, std::size_t lines, long every) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string program = DURABLE_LIST_WRITER;
    std::string path = file.string();
    std::string from = std::to_string(first);
    std::string each = std::to_string(every);
    char* argv[] = {program.data(), path.data(), from.data(), each.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start the writer";
        return {};
    }

    // Killed after a varying number of lines, most likely inside the next change.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ran until it was killed";
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return output;
}

// The writer's lines: '+' or '-', the id, and for a '+' the entry's number.
struct Line {
    char change;
    std::string id;
    long number = -1;
};

std::vector<Line> linesOf(const std::string& output) {
    std::vector<Line> out;
    for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = output.substr(at, end - at);
        EXPECT_GT(line.size(), 2u) << line;
        if (line.size() <= 2) continue;
        if (line[0] == '+') {
            const auto space = line.find(' ', 2);
            out.push_back({'+', line.substr(2, space - 2), std::stol(line.substr(space + 1))});
        } else {
            out.push_back({line[0], line.substr(2)});
        }
    }
    return out;
}

TEST_F(DurableListTest, EntriesOutliveTheObjectInTheirOrderAndChangeInPlace) {
    EXPECT_TRUE(list.items().empty()) << "no file is an empty list";
    std::vector<std::string> ids;
    for (long n : {1, 2, 3}) {
        const auto id = list.append(Value{{"n", n}});
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u) << "ids are distinct";

    const DurableList again(file);  // as the next process finds it
    EXPECT_EQ(numbersOf(again), (std::vector<long>{1, 2, 3}));
    ASSERT_TRUE(again.replace(ids[1], Value{{"n", 20}}));
    EXPECT_TRUE(again.remove(ids[0]));
    EXPECT_TRUE(again.remove(ids[0])) << "an entry already gone is gone";
    EXPECT_FALSE(again.replace(ids[0], Value{{"n", 10}})) << "no entry comes back by a replace";
    EXPECT_EQ(numbersOf(list), (std::vector<long>{20, 3}));
    EXPECT_EQ(list.items()[0].id, ids[1]);
}

TEST_F(DurableListTest, TheLastEntryTakenOutEmptiesTheFileAndTheListGoesOn) {
    EXPECT_TRUE(DurableList::keepsNothing(file)) << "no file";
    const auto first = list.append(Value{{"n", 1}});
    const auto second = list.append(Value{{"n", 2}});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(list.remove(*first));
    EXPECT_TRUE(fs::exists(file)) << "one entry is left";
    EXPECT_FALSE(DurableList::keepsNothing(file));
    ASSERT_TRUE(list.remove(*second));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_TRUE(DurableList::keepsNothing(file)) << "an empty file";
    std::string why;
    EXPECT_TRUE(list.items(&why).empty());
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable")) << "an empty file is an empty list";
    EXPECT_TRUE(list.remove(*second)) << "an entry already gone is gone";
    EXPECT_FALSE(list.replace(*second, Value{{"n", 20}}));
    ASSERT_TRUE(list.append(Value{{"n", 3}}));
    EXPECT_EQ(numbersOf(DurableList(file)), (std::vector<long>{3}));
}

TEST_F(DurableListTest, TheFileIsTheOwnersOnly) {
    ASSERT_TRUE(list.append(Value{{"n", 1}}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((file.string() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

// The observer may be changed while another thread reads a list that sets its file aside: each file is
// told to the observer of that moment, or to none.
TEST_F(DurableListTest, TheSetAsideObserverMayChangeWhileAnotherThreadReads) {
    ErrorLines log;
    constexpr int kFiles = 30;
    std::atomic<int> told{0};
    const auto count = [&](const DurableList::SetAside&) { ++told; };
    std::atomic<bool> read{false};
    std::thread reader([&] {
        for (int n = 0; n < kFiles; ++n) {
            writeFile(file, "not json");
            (void)list.items();
        }
        read = true;
    });
    while (!read) {
        DurableList::setSetAsideObserver(count);
        DurableList::setSetAsideObserver(nullptr);
    }
    reader.join();
    DurableList::setSetAsideObserver(count);
    writeFile(file, "not json");
    (void)list.items();
    DurableList::setSetAsideObserver(nullptr);
    EXPECT_GE(told.load(), 1);
    EXPECT_LE(told.load(), kFiles + 1);
}

// Each file that is no list goes to a name of its own: one a person set aside earlier, or an older
// run's, is never replaced. Each is logged as an error naming both files, and told once, with the list's
// lock let go.
TEST_F(DurableListTest, EachFileThatIsNoListIsMovedAsideUnderANameOfItsOwnAndTheListStartsEmpty) {
    const fs::path older = file.string() + ".unreadable";
    writeFile(older, "an older run's");
    std::vector<DurableList::SetAside> told;
    bool lockLetGo = true;
    DurableList::setSetAsideObserver([&](const DurableList::SetAside& s) {
        told.push_back(s);
        lockLetGo = lockLetGo && FileLock::tryTake(file.string() + ".lock").held();
    });
    ErrorLines log;
    const std::string texts[] = {"not json", "[1,2]", R"({"entries":[{"entry":{}}]})", R"({"entries":{}})"};
    for (std::size_t n = 1; n <= std::size(texts); ++n) {
        const std::string& text = texts[n - 1];
        SCOPED_TRACE(text);
        writeFile(file, text);
        const fs::path aside = file.string() + ".unreadable-" + std::to_string(n);
        std::string why;
        EXPECT_TRUE(list.items(&why).empty());
        EXPECT_NE(why.find("moved aside to " + aside.string()), std::string::npos) << why;
        ASSERT_EQ(told.size(), n) << "told once";
        EXPECT_EQ(told.back().file, file);
        EXPECT_EQ(told.back().movedTo, aside);
        EXPECT_FALSE(told.back().why.empty());
        EXPECT_TRUE(log.contains("store: " + file.string() + " is not a list")) << log.joined;
        EXPECT_TRUE(log.contains("moved aside to " + aside.string())) << log.joined;
        ASSERT_TRUE(list.append(Value{{"n", 7}}));
        EXPECT_EQ(numbersOf(list), std::vector<long>{7});
        EXPECT_EQ(told.size(), n) << "a list that reads is told nothing";
        fs::remove(file);
    }
    DurableList::setSetAsideObserver(nullptr);
    EXPECT_TRUE(lockLetGo) << "told while the list's lock was held";
    for (std::size_t n = 1; n <= std::size(texts); ++n)
        EXPECT_EQ(readAll(file.string() + ".unreadable-" + std::to_string(n)), texts[n - 1])
            << "kept for a person to look at";
    EXPECT_EQ(readAll(older), "an older run's");
}

// With every name taken, a file that is no list stays where it is: nothing is written over it, and the
// list goes on once a person has moved it.
TEST_F(DurableListTest, AFileThatCannotBeMovedAsideIsNeverWrittenOver) {
    for (int n = 1; n <= DurableList::kMostSetAside; ++n)
        writeFile(file.string() + ".unreadable-" + std::to_string(n), "");
    writeFile(file, "not json");
    ErrorLines log;
    std::string why;
    EXPECT_FALSE(list.append(Value{{"n", 1}}, &why));
    EXPECT_NE(why.find("cannot be moved aside"), std::string::npos) << why;
    EXPECT_TRUE(log.contains("store: " + file.string() + " is not a list")) << log.joined;
    EXPECT_EQ(readAll(file), "not json");
    writeFile(file, R"({"entries":[]})");
    ASSERT_TRUE(list.append(Value{{"n", 3}}));
    const std::string torn = readAll(file).substr(0, 5);
    writeFile(file, torn);
    EXPECT_FALSE(list.replace("x", Value{{"n", 4}}));
    EXPECT_FALSE(list.remove("x"));
    EXPECT_TRUE(list.items().empty());
    EXPECT_EQ(readAll(file), torn) << "left as it was";

    fs::remove(file.string() + ".unreadable-" + std::to_string(DurableList::kMostSetAside));
    ASSERT_TRUE(list.append(Value{{"n", 5}}));
    EXPECT_EQ(numbersOf(list), std::vector<long>{5});
    EXPECT_EQ(readAll(file.string() + ".unreadable-" + std::to_string(DurableList::kMostSetAside)), torn);
}

TEST_F(DurableListTest, OneSenderHoldsTheClaimUntilItLetsGo) {
    auto first = list.claimSending();
    ASSERT_TRUE(first);
    EXPECT_FALSE(DurableList(file).claimSending()) << "a second holder finds it taken";
    first.reset();
    EXPECT_TRUE(DurableList(file).claimSending()) << "released with its holder";
}

TEST_F(DurableListTest, AnEntryThatHasNoJsonTextIsRefused) {
    std::string why;
    EXPECT_FALSE(list.append(Value{{"text", std::string("\xC3\x28")}}, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(list.items().empty());
}

// The writer process, killed while it appends and removes: every change it saw return is on disk,
// and the file is always a list.
TEST_F(DurableListTest, KilledWhileChangingKeepsEveryChangeThatReturned) {
    std::set<std::string> present;  // appended and never to be taken out
    std::set<std::string> removed;
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string output =
            writeUntilKilled(file, run * 1000, 3 + static_cast<std::size_t>(run) * 2, 3);
        for (const auto& line : linesOf(output)) {
            // One to be taken out again may or may not be gone when the "-" line is missing.
            if (line.change == '+' && line.number % 3 != 0) present.insert(line.id);
            if (line.change == '-') removed.insert(line.id);
        }
        std::string why;
        std::set<std::string> onDisk;
        for (const auto& item : list.items(&why)) onDisk.insert(item.id);
        EXPECT_TRUE(why.empty()) << why;
        for (const auto& id : present) EXPECT_TRUE(onDisk.count(id)) << "lost " << id;
        for (const auto& id : removed) EXPECT_FALSE(onDisk.count(id)) << "back again " << id;
    }
    EXPECT_GT(present.size(), 10u);
}

// The list of one request at a time fills and empties in place, one flush each way; any other change
// replaces the file whole, the temporary file flushed before the folder that names it.
TEST_F(DurableListTest, FillingAndEmptyingTheListTakesOneFlushEach) {
    WatchingSync sync(file);
    const DurableList watched(file, sync);
    std::optional<std::string> a, b, c;
    struct Step {
        const char* what;
        std::function<bool()> change;
        std::vector<std::string> flushes;
        std::vector<long> after;
    };
    const std::vector<std::string> replaced = {"temporary flushed", "folder flushed"};
    const Step steps[] = {
        {"the first entry with no file",
         [&] {
             return bool(a = watched.append(Value{{"n", 1}}));
         },
         replaced,
         {1}},
        {"the last entry out", [&] { return watched.remove(*a); }, {"list emptied and flushed"}, {}},
        {"the first entry into the empty file",
         [&] {
             return bool(b = watched.append(Value{{"n", 2}}));
         },
         {"list written and flushed"},
         {2}},
        {"a second entry",
         [&] {
             return bool(c = watched.append(Value{{"n", 3}}));
         },
         replaced,
         {2, 3}},
        {"a change in place",
         [&] {
             return watched.replace(*b, Value{{"n", 20}});
         },
         replaced,
         {20, 3}},
        {"one entry of two out", [&] { return watched.remove(*b); }, replaced, {3}},
        {"the last entry out again", [&] { return watched.remove(*c); }, {"list emptied and flushed"}, {}},
        {"an entry already gone", [&] { return watched.remove(*c); }, {}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        sync.steps.clear();
        ASSERT_TRUE(step.change());
        EXPECT_EQ(sync.steps, step.flushes);
        std::string why;
        EXPECT_EQ(numbersOf(DurableList(file)), step.after);
        EXPECT_TRUE(DurableList(file).items(&why).size() == step.after.size() && why.empty()) << why;
        std::vector<std::string> names = store_test::folderEntries(paths.root());
        std::erase_if(names,
                      [](const std::string& name) { return name.find("outbox") == std::string::npos; });
        EXPECT_EQ(names, (std::vector<std::string>{"outbox.json", "outbox.json.lock"}))
            << "no temporary file is left and nothing is moved aside";
    }
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(sync.inPlace, "") << "flushed once cut";
}

// A flush in place that fails makes the change fail: the first entry is taken out again, so that it
// does not turn up after its append said it was not kept; a cut that may not have reached the disk says
// so.
TEST_F(DurableListTest, AFailedFlushInPlaceFailsTheChange) {
    const auto first = list.append(Value{{"n", 1}});
    ASSERT_TRUE(first && list.remove(*first));
    WatchingSync sync(file);
    sync.failInPlace = true;
    const DurableList failing(file, sync);
    std::string why;
    EXPECT_FALSE(failing.append(Value{{"n", 2}}, &why));
    EXPECT_NE(why.find("cannot flush"), std::string::npos) << why;
    EXPECT_NE(sync.inPlace.find("\"n\":2"), std::string::npos) << "written before the flush";
    EXPECT_EQ(fs::file_size(file), 0u) << "the entry is not left in the file";
    EXPECT_TRUE(list.items().empty());

    const auto second = list.append(Value{{"n", 3}});
    ASSERT_TRUE(second);
    why.clear();
    EXPECT_FALSE(failing.remove(*second, &why));
    EXPECT_NE(why.find("cannot flush"), std::string::npos) << why;
    EXPECT_TRUE(list.append(Value{{"n", 4}})) << "the list goes on";
}

// Only the list's own plain file is written in place: one with a wider mode, a link to another file
// or a second name is replaced, so that the list stays the owner's alone and no other name sees it.
TEST_F(DurableListTest, AnEmptyFileThatIsNotTheListsOwnIsReplacedNotWrittenThrough) {
    const fs::path other = paths.root() / "other.json";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"readable by others", [&] { fs::permissions(file, fs::perms(0644)); }},
        {"a link to another file",
         [&] {
             fs::rename(file, other);
             fs::create_symlink(other, file);
         }},
        {"a second name", [&] { fs::create_hard_link(file, other); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = list.append(Value{{"n", 1}});
        ASSERT_TRUE(first && list.remove(*first));
        ASSERT_EQ(fs::file_size(file), 0u);
        c.make();

        WatchingSync sync(file);
        ASSERT_TRUE(DurableList(file, sync).append(Value{{"n", 2}}));
        EXPECT_EQ(sync.steps, (std::vector<std::string>{"temporary flushed", "folder flushed"}));
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(numbersOf(list), std::vector<long>{2});
        if (fs::exists(other)) EXPECT_EQ(readAll(other), "") << "the other file is untouched";

        ASSERT_TRUE(list.remove(list.items()[0].id));
        fs::remove(other);
    }
}

// A kill stops a write only between pages: a first entry that fills one page to the byte is written in
// place, and one a byte longer, or longer still, replaces the file whole, so that no kill tears it.
TEST_F(DurableListTest, OnlyAFirstEntryThatFitsOnePageIsWrittenInPlace) {
    // What the list adds around an entry, from the file it writes.
    const Value bare{{"s", ""}};
    const auto sized = list.append(bare);
    ASSERT_TRUE(sized);
    const std::size_t around = fs::file_size(file) - bare.dump().size();
    ASSERT_TRUE(list.remove(*sized));
    constexpr std::size_t kPage = 4096;
    struct Case {
        const char* what;
        std::size_t fileSize;
        std::vector<std::string> flushes;
    };
    const Case cases[] = {
        {"one page to the byte", kPage, {"list written and flushed"}},
        {"a byte more", kPage + 1, {"temporary flushed", "folder flushed"}},
        {"three pages", 3 * kPage, {"temporary flushed", "folder flushed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(fs::file_size(file), 0u);
        const std::string text(c.fileSize - around - bare.dump().size(), 'x');
        WatchingSync sync(file);
        const auto id = DurableList(file, sync).append(Value{{"s", text}});
        ASSERT_TRUE(id);
        EXPECT_EQ(fs::file_size(file), c.fileSize);
        EXPECT_EQ(sync.steps, c.flushes);
        const auto found = list.items();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].entry.value("s", std::string()), text);
        ASSERT_TRUE(list.remove(*id));
    }
}

// A read waits for a change under way: it never sees a first entry that is in the file but not yet
// flushed, which a flush that fails then takes out again.
TEST_F(DurableListTest, AReadWaitsForTheChangeUnderWay) {
    const auto first = list.append(Value{{"n", 1}});
    ASSERT_TRUE(first && list.remove(*first));
    WatchingSync sync(file);
    sync.failInPlace = true;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> read{false};
    bool readDuringTheChange = false;
    std::vector<DurableList::Item> found;
    std::string why;
    std::thread reader;
    sync.duringInPlace = [&] {
        reader = std::thread([&] {
            tid = ::gettid();
            found = DurableList(file).items(&why);
            read = true;
        });
        // The reader either waits for the list's lock or has read past it.
        EXPECT_TRUE(store_test::waitUntil(
            [&] { return read || (tid != 0 && store_test::blockedIn(tid, {SYS_fcntl})); }));
        readDuringTheChange = read;
    };
    EXPECT_FALSE(DurableList(file, sync).append(Value{{"n", 2}}));
    ASSERT_TRUE(reader.joinable());
    reader.join();
    EXPECT_FALSE(readDuringTheChange) << "the read did not wait";
    EXPECT_TRUE(found.empty()) << "read an entry whose append failed";
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_EQ(fs::file_size(file), 0u);
}

// A crash while the first entry goes into the empty file leaves it holding nothing, part of the text
// or all of it. Nothing that an append returned is in there: the list reads as empty (a torn text
// moved aside for a person to look at) or holds that entry whole, and the next append works.
TEST_F(DurableListTest, AFirstEntryCutShortByACrashLeavesAnEmptyListOrThatEntry) {
    const auto first = list.append(Value{{"n", 0}});
    ASSERT_TRUE(first && list.remove(*first));
    WatchingSync sync(file);
    ASSERT_TRUE(DurableList(file, sync).append(Value{{"n", 1}}));
    ASSERT_EQ(sync.steps, std::vector<std::string>{"list written and flushed"});
    const std::string whole = sync.inPlace;  // what stood in the file, not yet flushed
    ASSERT_EQ(readAll(file), whole);
    const fs::path aside = file.string() + ".unreadable-1";

    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"the first byte", whole.substr(0, 1)},
        {"half of it", whole.substr(0, whole.size() / 2)},
        {"all but the last byte", whole.substr(0, whole.size() - 1)},
        {"its length in zeros", std::string(whole.size(), '\0')},
        {"all of it", whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, c.bytes);
        fs::remove(aside);
        std::string why;
        const auto found = DurableList(file).items(&why);
        if (c.bytes == whole) {
            ASSERT_EQ(found.size(), 1u) << "the entry whole, though its append never returned";
            EXPECT_EQ(found[0].entry.value("n", -1L), 1);
        } else {
            EXPECT_TRUE(found.empty());
        }
        if (c.bytes.empty() || c.bytes == whole) {
            EXPECT_TRUE(why.empty()) << why;
            EXPECT_FALSE(fs::exists(aside));
        } else {
            EXPECT_NE(why.find("moved aside"), std::string::npos) << why;
            EXPECT_EQ(readAll(aside), c.bytes);
        }

        ASSERT_TRUE(list.append(Value{{"n", 2}}));
        const std::vector<long> expected = c.bytes == whole ? std::vector<long>{1, 2} : std::vector<long>{2};
        EXPECT_EQ(numbersOf(DurableList(file)), expected);
        for (const auto& item : list.items()) ASSERT_TRUE(list.remove(item.id));
        ASSERT_EQ(fs::file_size(file), 0u);
    }
}

// The writer's list fills and empties with every entry, each written into the empty file and cut out
// again, killed at any moment: the file always reads as a list, holding at most the entry that was on
// its way in or out, never one whose removal returned, and the list goes on.
TEST_F(DurableListTest, KilledWhileFillingAndEmptyingLeavesTheListWhole) {
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto lines = linesOf(writeUntilKilled(file, run * 1000, 2 + static_cast<std::size_t>(run), 1));
        std::set<std::string> removed;
        long last = run * 1000 - 1;  // the number of the last entry whose append returned
        for (const auto& line : lines) {
            if (line.change == '-') removed.insert(line.id);
            if (line.change == '+') last = line.number;
        }
        EXPECT_GE(last, run * 1000);
        std::string why;
        const auto found = list.items(&why);
        EXPECT_TRUE(why.empty()) << why;
        ASSERT_LE(found.size(), 1u);
        for (const auto& item : found) {
            EXPECT_FALSE(removed.count(item.id)) << "back again " << item.id;
            const long n = item.entry.value("n", -1L);
            EXPECT_TRUE(n == last || n == last + 1) << n << " is neither the last entry nor the next";
        }
        ASSERT_TRUE(list.append(Value{{"n", -2}})) << "the list goes on";
        for (const auto& item : list.items()) ASSERT_TRUE(list.remove(item.id));
        EXPECT_EQ(fs::file_size(file), 0u);
    }
}

// Writes a kill cut short leave their temporary files beside the list, holding what the list held; a
// start removes them, and never one of a write under way: a write holds the change lock from before its
// temporary file is made until it is renamed.
TEST_F(DurableListTest, LeftoversOfCutWritesGoAndAWriteUnderWayKeepsItsOwn) {
    const fs::path lock = paths.root() / "outbox.json.lock";
    EXPECT_EQ(list.removeLeftovers(), 0u);
    EXPECT_FALSE(fs::exists(lock)) << "a folder without leftovers gets no lock file";

    const fs::path cut = paths.root() / ".outbox.json.00c0ffee00c0ffee.tmp";
    writeFile(cut, R"({"entries":[{"id":"1","entry":{"First6":"476173","Last4":"0010"}}]})");
    // Not the list's own: another file's, and a name its writes never make.
    const fs::path otherList = paths.root() / ".other.json.00c0ffee00c0ffee.tmp";
    const fs::path otherName = paths.root() / ".outbox.json.not-hex-digits!.tmp";
    // As long as the list's own, but not hex digits.
    const fs::path notHex = paths.root() / ".outbox.json.00c0ffee00c0ffeg.tmp";
    // Another file's whose name is as long as the list's.
    const fs::path otherOfItsLength = paths.root() / ".outbax.json.00c0ffee00c0ffee.tmp";
    writeFile(otherOfItsLength, "x");
    writeFile(otherList, "x");
    writeFile(otherName, "x");
    writeFile(notHex, "x");
    {
        // A write under way (another holder of the change lock, as another process would be): it stays.
        const FileLock writing = FileLock::tryTake(lock);
        ASSERT_TRUE(writing.held());
        EXPECT_EQ(list.removeLeftovers(), 0u);
        EXPECT_TRUE(fs::exists(cut));
    }
    EXPECT_EQ(list.removeLeftovers(), 1u);
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_TRUE(fs::exists(otherList));
    EXPECT_TRUE(fs::exists(otherName));
    EXPECT_TRUE(fs::exists(notHex));
    EXPECT_TRUE(fs::exists(otherOfItsLength));

    // A writer in another process changes the list all the while leftovers are looked for: a temporary
    // file taken from under it would fail its change, and the writer would end before it is killed.
    std::atomic<bool> writing{true};
    std::atomic<long> looks{0};
    std::thread sweeper([&] {
        while (writing) {
            list.removeLeftovers();
            ++looks;
        }
    });
    // A failed change ends the writer, which the kill then finds gone; how many changes a loaded
    // machine gets through in the time is no fault, so only a fair overlap is asked for.
    const auto lines = linesOf(writeUntilKilled(file, 0, 150, 3));
    writing = false;
    sweeper.join();
    EXPECT_GE(lines.size(), 30u) << "the writer changed the list while leftovers were looked for";
    EXPECT_GT(looks.load(), 0);
}

}  // namespace
