#include "platform/store/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/store/scoped_test_paths.h"
#include "platform/store/tests/store_test_support.h"

using namespace vplatform;
namespace fs = std::filesystem;

namespace {

using store_test::folderEntries;
using store_test::readAll;

void writeWithMode(const fs::path& p, std::string_view text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, static_cast<fs::perms>(mode));
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Sees each flush as it comes and notes what stood on the disk at that moment: whether the flushed file
// held every byte ("written"), whether the file's name already gave the new bytes ("renamed"). The order
// of the notes is the order of the steps.
class RecordingSync : public FileSync {
  public:
    RecordingSync(fs::path file, std::string bytes) : file_(std::move(file)), bytes_(std::move(bytes)) {}

    bool syncFile(int fd, const fs::path& path) override {
        // Read through the descriptor, which the writer opened write-only, so by its name in /proc.
        if (readAll("/proc/self/fd/" + std::to_string(fd)) == bytes_) note("written");
        noteRenamed();
        steps.push_back(path.parent_path() == file_.parent_path() && path != file_ ? "file synced"
                                                                                   : "other file synced");
        return failFile ? (errno = EIO, false) : FileSync::syncFile(fd, path);
    }
    bool syncFolder(int fd, const fs::path& path) override {
        noteRenamed();
        steps.push_back(fs::equivalent(path, file_.parent_path()) ? "folder synced" : "other folder synced");
        return failFolder ? (errno = EIO, false) : FileSync::syncFolder(fd, path);
    }

    std::vector<std::string> steps;
    bool failFile = false;
    bool failFolder = false;

  private:
    void note(const char* step) {
        if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
    }
    void noteRenamed() {
        if (readAll(file_) == bytes_) note("renamed");
    }

    fs::path file_;
    std::string bytes_;
};

class PrivateFileTest : public ::testing::Test {
  protected:
    ScopedTestPaths paths;
    fs::path dir = paths.root() / "keys";
    fs::path file = dir / "key.pem";
    fs::path outside = paths.root() / "outside.txt";
    void SetUp() override { fs::create_directories(dir); }
};

}  // namespace

// Whatever stands at the file's name before, the result is a regular file of the owner's, holding the
// new bytes, and nothing else in the folder.
TEST_F(PrivateFileTest, ResultIsAnOwnerOnlyRegularFileWhateverWasThere) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"a readable file", [&] { writeWithMode(file, "old key", 0644); }},
        {"a file nobody may write", [&] { writeWithMode(file, "old key", 0444); }},
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, file); }},
        {"a dangling link", [&] { fs::create_symlink(paths.root() / "nowhere", file); }},
        {"a narrow umask", [] { ::umask(0277); }},
        {"a wide umask", [] { ::umask(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeWithMode(outside, "not to be touched", 0644);
        const mode_t umaskBefore = ::umask(022);
        ::umask(umaskBefore);
        c.prepare();
        std::string why;
        const bool written = writePrivateFileAtomically(file, "-----KEY-----\n", &why);
        ::umask(umaskBefore);
        ASSERT_TRUE(written) << why;
        EXPECT_TRUE(S_ISREG(modeOf(file)));
        EXPECT_EQ(modeOf(file) & 07777, 0600u);
        EXPECT_EQ(readAll(file), "-----KEY-----\n");
        EXPECT_EQ(readAll(outside), "not to be touched");
        EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"key.pem"});
    }
}

TEST_F(PrivateFileTest, FailuresAreReportedAndLeaveNothingBehind) {
    // A folder in the file's place cannot be renamed over.
    fs::create_directories(file / "inside");
    std::string why;
    EXPECT_FALSE(writePrivateFileAtomically(file, "key", &why));
    EXPECT_NE(why.find("cannot replace"), std::string::npos) << why;
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"key.pem"});
    EXPECT_TRUE(fs::is_directory(file / "inside"));

    why.clear();
    EXPECT_FALSE(writePrivateFileAtomically(paths.root() / "missing" / "key.pem", "key", &why));
    EXPECT_NE(why.find("cannot create a temporary file"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(paths.root() / "missing"));

    EXPECT_FALSE(writePrivateFileAtomically(file, "key"));  // the reason is optional
}

TEST_F(PrivateFileTest, LargeContentIsWrittenWhole) {
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 11));
    ASSERT_TRUE(writePrivateFileAtomically(file, big));
    EXPECT_EQ(readAll(file), big);
}

// The bytes reach the disk before the name points at them, and the name before the call returns: a
// power cut at any moment leaves the old content or the whole new one.
TEST_F(PrivateFileTest, BytesAreFlushedBeforeTheRenameAndTheFolderAfterIt) {
    for (const char* before : {"", "old key"}) {
        SCOPED_TRACE(before);
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (*before) writeWithMode(file, before, 0600);
        RecordingSync sync(file, "-----NEW KEY-----\n");
        std::string why;
        ASSERT_TRUE(writePrivateFileAtomically(file, "-----NEW KEY-----\n", &why, sync)) << why;
        EXPECT_EQ(sync.steps,
                  (std::vector<std::string>{"written", "file synced", "renamed", "folder synced"}));
    }
}

// A flush that fails leaves the old content under the name and nothing else; one of the folder after
// the rename cannot take the new content back, so the write stands.
TEST_F(PrivateFileTest, FailedFlushOfTheBytesKeepsTheOldContent) {
    writeWithMode(file, "old key", 0600);
    RecordingSync failing(file, "new key");
    failing.failFile = true;
    std::string why;
    EXPECT_FALSE(writePrivateFileAtomically(file, "new key", &why, failing));
    EXPECT_NE(why.find("cannot flush"), std::string::npos) << why;
    EXPECT_EQ(readAll(file), "old key");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"key.pem"});
    EXPECT_EQ(failing.steps, (std::vector<std::string>{"written", "file synced"}));

    RecordingSync folderFails(file, "new key");
    folderFails.failFolder = true;
    EXPECT_TRUE(writePrivateFileAtomically(file, "new key", &why, folderFails));
    EXPECT_EQ(readAll(file), "new key");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"key.pem"});
}

// Each folder made on the way is the owner's alone whatever the umask; one that was there keeps its
// mode, and a file in the way is a failure with its reason.
TEST(PrivateFolders, EveryMissingFolderOnTheWayIsMadeOwnerOnly) {
    struct Case {
        const char* what;
        mode_t umask;
    };
    const Case cases[] = {{"umask 0", 0}, {"umask 022", 022}, {"umask 077", 077}, {"umask 0277", 0277}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTestPaths paths;
        const fs::path kept = paths.root() / "kept";
        fs::create_directories(kept);
        fs::permissions(kept, static_cast<fs::perms>(0755));
        const fs::path deep = kept / "a" / "b" / "c";
        const mode_t before = ::umask(c.umask);
        std::string why;
        const bool made = createPrivateDirectories(deep, &why);
        const bool again = createPrivateDirectories(deep / "" / ".");
        ::umask(before);
        ASSERT_TRUE(made) << why;
        EXPECT_TRUE(again);
        EXPECT_EQ(modeOf(kept) & 07777, 0755u);
        for (const fs::path& dir : {kept / "a", kept / "a" / "b", deep}) {
            EXPECT_TRUE(S_ISDIR(modeOf(dir))) << dir;
            EXPECT_EQ(modeOf(dir) & 07777, 0700u) << dir;
        }
    }
    ScopedTestPaths paths;
    const fs::path file = paths.root() / "file";
    std::ofstream(file) << "x";
    std::string why;
    EXPECT_FALSE(createPrivateDirectories(file / "below", &why));
    EXPECT_NE(why.find(file.string()), std::string::npos) << why;
    EXPECT_FALSE(createPrivateDirectories(file, &why));
    EXPECT_FALSE(createPrivateDirectories("", &why));
}
