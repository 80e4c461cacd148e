#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// The folders the platform gives an app. The host sets them at start (tests use ScopedTestPaths);
// until then they describe a generic Linux host:
//   app data   $XDG_DATA_HOME/vendamo, else ~/.local/share/vendamo
//   documents  <app data>/Documents
//   temporary  <system temp>/vendamo-<uid>
//   bundle     the folder of the running executable
struct VPLATFORM_EXPORT PathRoots {
    std::filesystem::path documents;
    std::filesystem::path temporary;
    std::filesystem::path applicationData;
    std::filesystem::path bundle;
};

class VPLATFORM_EXPORT Paths {
  public:
    // The documents, temporary and app data folders exist once asked for (created, owner-only, when
    // missing). Safe from any thread.
    static std::filesystem::path documentsDirectory();
    static std::filesystem::path temporaryDirectory();
    static std::filesystem::path applicationDataDirectory();
    static std::filesystem::path bundleDirectory();

    static PathRoots roots();
    static void setRoots(PathRoots roots);  // empty members keep their current value
    static void restoreDefaultRoots();

    // The bundle file "<name>.<type>" ("<name>" when type is empty), when it exists. Names and types
    // that contain "/", "\\", ".." or NUL are refused, so a lookup cannot leave the bundle.
    static std::optional<std::filesystem::path> pathForResourceOfType(std::string_view name,
                                                                      std::string_view type);
    static std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                                std::string_view type) {
        return pathForResourceOfType(name, type);
    }

    // The bundle's information keys ("CFBundleExecutable", "CFBundleShortVersionString",
    // "CFBundleVersion", ...). By default the executable's name, "1.0" and "1".
    static Value infoDictionary();
    static void setInfoDictionary(Value info);
    static std::optional<Value> objectForInfoDictionaryKey(std::string_view key);
};

}  // namespace vplatform
