/*
 * Checks where the app's folders and bundled resources are found, and that the answers hold while
 * the roots change. The roots and the info dictionary belong to the whole process, so each test
 * makes a ScopedTestPaths, which points them at a folder of its own and puts the earlier ones back
 * when it goes.
 */
#include "platform/store/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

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

// Folders are asked for from any thread, also while the roots change: each answer is one of the roots
// set, never a mix. Each asker asks one thing only and shares nothing else with the setter, so
// ThreadSanitizer sees any of them left unguarded.
TEST(Paths, FoldersAskedFromManyThreadsWhileTheRootsChange) {
    ScopedTestPaths paths;
    const PathRoots first = Paths::roots();
    // The bundle is left unset here, yet one asker below expects the first bundle throughout:
    // setting roots without a bundle must not change that answer.
    PathRoots second;
    second.documents = paths.root() / "OtherDocuments";
    second.applicationData = paths.root() / "OtherData";
    std::atomic<int> wrong{0};
    const auto asker = [&](std::function<bool()> rightAnswer) {
        // The check is copied into the thread because the parameter is gone once asker returns.
        // The counter is shared by reference and read only after the joins.
        return std::thread([&wrong, rightAnswer] {
            for (int i = 0; i < 100; ++i)
                if (!rightAnswer()) ++wrong;
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(asker([&] {
        const fs::path d = Paths::documentsDirectory();
        return d == first.documents || d == second.documents;
    }));
    threads.push_back(asker([&] {
        const fs::path d = Paths::applicationDataDirectory();
        return d == first.applicationData || d == second.applicationData;
    }));
    threads.push_back(asker([&] { return Paths::roots().bundle == first.bundle; }));
    threads.emplace_back([&] {
        // Even rounds set the second roots and odd ones the first, so round 39, the last, ends on
        // the first.
        for (int i = 0; i < 40; ++i) Paths::setRoots(i % 2 ? first : second);
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    Paths::setRoots(first);
    EXPECT_TRUE(fs::is_directory(Paths::documentsDirectory()));
}

TEST(Paths, ScopeRestoresThePreviousFolders) {
    const PathRoots before = Paths::roots();
    // Kept outside the block, as the folder's name is still needed after the scope has removed it.
    fs::path root;
    {
        ScopedTestPaths paths;
        root = paths.root();
        Paths::setInfoDictionary(Value{{"CFBundleVersion", "77"}});
        EXPECT_EQ(Paths::objectForInfoDictionaryKey("CFBundleVersion"), Value("77"));
        // The dictionary set above replaces the whole one, so a key it lacks has no value.
        EXPECT_FALSE(Paths::objectForInfoDictionaryKey("CFBundleExecutable"));
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(Paths::roots().documents, before.documents);
    EXPECT_EQ(Paths::roots().bundle, before.bundle);
    // What the key holds outside the scope is not fixed here, only that the scope's value is gone.
    EXPECT_NE(Paths::objectForInfoDictionaryKey("CFBundleVersion"), Value("77"));
}

TEST(Paths, ResourceLookupStaysInsideTheBundle) {
    ScopedTestPaths paths;
    const fs::path tags = paths.addBundleResource("EMVTagDescription.json", R"({"tags":[]})");
    paths.addBundleResource("README", "plain");
    // This file and the folder below do exist, so finding nothing for them shows that the lookup
    // turns them down, not that they are missing.
    paths.addBundleResource("sub/inner.json", "{}");
    fs::create_directories(paths.root() / "Bundle" / "folder.json");
    // A file right outside the bundle that an escaping name would reach.
    std::ofstream(paths.root() / "secret.json") << "{}";

    // Name and type are joined with a dot, and an empty type adds nothing, so the first two cases
    // reach the same file. "../secret" with "json" would lead from the bundle to the file just
    // written beside it, and the type "json/../../secret.json" would lead there as well, so both
    // parts have to be checked.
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
