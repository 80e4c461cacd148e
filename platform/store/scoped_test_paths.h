#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/vplatform_export.h"
#include "platform/store/paths.h"

namespace vplatform {

// For tests: points every folder of Paths at a fresh temporary folder (documents, tmp, data and bundle
// beneath it), re-opens the standard user defaults there and clears DeviceInfo's settings. On
// destruction it restores the previous folders, resets the same singletons again and deletes the
// folder.
class VPLATFORM_EXPORT ScopedTestPaths {
  public:
    ScopedTestPaths();
    ~ScopedTestPaths();
    ScopedTestPaths(const ScopedTestPaths&) = delete;
    ScopedTestPaths& operator=(const ScopedTestPaths&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Writes a bundle resource for a lookup to find.
    std::filesystem::path addBundleResource(const std::string& fileName, std::string_view contents);

  private:
    std::filesystem::path root_;
    PathRoots previousRoots_;
    Value previousInfo_;
};

}  // namespace vplatform
