/*
 * Gives a test its own folders by swapping the process-wide roots for its lifetime. Since roots
 * and singletons are shared by the whole process, objects of this type must end in the reverse
 * order of their creation.
 */
#include "platform/store/scoped_test_paths.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/store/device_info.h"
#include "platform/store/user_defaults.h"

namespace fs = std::filesystem;

namespace vplatform {

ScopedTestPaths::ScopedTestPaths() : previousRoots_(Paths::roots()), previousInfo_(Paths::infoDictionary()) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "vendamo-test-XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a test folder");
    root_ = pattern;
    fs::create_directories(root_ / "Bundle");
    // Roots go in the order documents, temporary, app data, bundle. They are set before the
    // resets, so that the singletons start over against the new folders.
    Paths::setRoots({root_ / "Documents", root_ / "tmp", root_ / "Data", root_ / "Bundle"});
    UserDefaults::standard().resetForTesting();
    DeviceInfo::sharedInstance().resetForTesting();
}

ScopedTestPaths::~ScopedTestPaths() {
    Paths::setRoots(previousRoots_);
    Paths::setInfoDictionary(previousInfo_);
    UserDefaults::standard().resetForTesting();
    DeviceInfo::sharedInstance().resetForTesting();
    // The error code overload keeps a failed deletion from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path ScopedTestPaths::addBundleResource(const std::string& fileName, std::string_view contents) {
    const fs::path path = root_ / "Bundle" / fileName;
    // Allows a name with subfolders, such as "images/logo.png".
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace vplatform
