#include "platform/store/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/store/scoped_test_paths.h"

using namespace vplatform;
namespace fs = std::filesystem;

TEST(Paths, FoldersLiveUnderTheTestRootAndExist) {
    ScopedTestPaths paths;
    for (const fs::path& dir :
         {Paths::documentsDirectory(), Paths::temporaryDirectory(), Paths::applicationDataDirectory()}) {
        EXPECT_EQ(dir.parent_path(), paths.root()) << dir;
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;  // app folders are private to the app
    }
    EXPECT_EQ(Paths::bundleDirectory(), paths.root() / "Bundle");
}

TEST(Paths, ScopeRestoresThePreviousFolders) {
    const PathRoots before = Paths::roots();
    fs::path root;
    {
        ScopedTestPaths paths;
        root = paths.root();
        Paths::setInfoDictionary(Value{{"CFBundleVersion", "77"}});
        EXPECT_EQ(Paths::objectForInfoDictionaryKey("CFBundleVersion"), Value("77"));
        EXPECT_FALSE(Paths::objectForInfoDictionaryKey("CFBundleExecutable"));
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(Paths::roots().documents, before.documents);
    EXPECT_EQ(Paths::roots().bundle, before.bundle);
    EXPECT_NE(Paths::objectForInfoDictionaryKey("CFBundleVersion"), Value("77"));
}

TEST(Paths, ResourceLookupStaysInsideTheBundle) {
    ScopedTestPaths paths;
    const fs::path tags = paths.addBundleResource("EMVTagDescription.json", R"({"tags":[]})");
    paths.addBundleResource("README", "plain");
    paths.addBundleResource("sub/inner.json", "{}");
    fs::create_directories(paths.root() / "Bundle" / "folder.json");
    // A file right outside the bundle that an escaping name would reach.
    std::ofstream(paths.root() / "secret.json") << "{}";

    const struct {
        const char* name;
        const char* type;
        std::optional<fs::path> expected;
    } cases[] = {
        {"EMVTagDescription", "json", tags},
        {"EMVTagDescription.json", "", tags},
        {"README", "", paths.root() / "Bundle" / "README"},
        {"EMVTagDescription", "txt", std::nullopt},
        {"missing", "json", std::nullopt},
        {"folder", "json", std::nullopt},  // folders are not resources
        {"../secret", "json", std::nullopt},
        {"..", "json", std::nullopt},
        {"sub/inner", "json", std::nullopt},
        {"/etc/passwd", "", std::nullopt},
        {"secret", "json/../../secret.json", std::nullopt},
        {"..\\secret", "json", std::nullopt},
        {"", "json", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Paths::pathForResource(c.name, c.type), c.expected) << c.name << " / " << c.type;
    }
}
