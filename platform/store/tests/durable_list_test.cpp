#include "platform/store/durable_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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

TEST_F(DurableListTest, TheLastEntryTakenOutTakesTheFileAwayAndTheListGoesOn) {
    const auto first = list.append(Value{{"n", 1}});
    const auto second = list.append(Value{{"n", 2}});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(list.remove(*first));
    EXPECT_TRUE(fs::exists(file)) << "one entry is left";
    ASSERT_TRUE(list.remove(*second));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(list.items().empty());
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

TEST_F(DurableListTest, AFileThatIsNoListIsMovedAsideAndTheListStartsEmpty) {
    const std::string texts[] = {"not json", "[1,2]", R"({"entries":[{"entry":{}}]})", R"({"entries":{}})"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        std::string why;
        EXPECT_TRUE(list.items(&why).empty());
        EXPECT_NE(why.find("moved aside"), std::string::npos) << why;
        EXPECT_EQ(readAll(file.string() + ".unreadable"), text) << "kept for a person to look at";
        ASSERT_TRUE(list.append(Value{{"n", 7}}));
        EXPECT_EQ(numbersOf(list), std::vector<long>{7});
        fs::remove(file);
    }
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
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string program = DURABLE_LIST_WRITER;
        std::string path = file.string();
        std::string first = std::to_string(run * 1000);
        char* argv[] = {program.data(), path.data(), first.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);

        // Killed after a varying number of lines, most likely inside the next change.
        std::string output;
        const std::size_t wanted = 3 + static_cast<std::size_t>(run) * 2;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) < wanted &&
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

        for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = output.substr(at, end - at);
            ASSERT_GT(line.size(), 2u);
            if (line[0] == '+') {
                const auto space = line.find(' ', 2);
                // One to be taken out again may or may not be gone when the "-" line is missing.
                if (std::stol(line.substr(space + 1)) % 3 != 0) present.insert(line.substr(2, space - 2));
            }
            if (line[0] == '-') removed.insert(line.substr(2));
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

}  // namespace
