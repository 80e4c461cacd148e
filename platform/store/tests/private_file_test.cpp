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
