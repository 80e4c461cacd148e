#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendamo {

// File routines below the app's Documents folder: `dir` is a folder inside Documents, `file` a name
// inside it. Each call resolves the Documents folder afresh. Names that would leave their folder
// ("..", "/" in a file name, an absolute path) are refused. Files are written owner-only (0600).
class FileControl {
  public:
    using Console = std::function<void(std::string_view line)>;

    // Reports ("Directory Created success", "AppendFiled", ...) go to the framework's console, or to
    // `console` when given.
    FileControl() = default;
    explicit FileControl(Console console) : console_(std::move(console)) {}

    std::filesystem::path getDocumentDir() const;
    bool createDir(std::string_view dir) const;
    std::vector<std::string> getfileList(std::string_view dir) const;
    bool createFileWithFilename(std::string_view dir, std::string_view file) const;
    // Atomic: a temporary file in the same folder renamed over the old one.
    bool writeFileInDirAtFile(std::string_view text, std::string_view dir, std::string_view file) const;
    std::optional<std::string> readFileAtFile(std::string_view dir, std::string_view file) const;
    // Adds CR LF and the text to an existing file; false (and "AppendFiled") when it cannot be read.
    bool appendContentInDirAtFile(std::string_view text, std::string_view dir, std::string_view file) const;
    void deleteFileTheFile(std::string_view dir, std::string_view file) const;

  private:
    std::optional<std::filesystem::path> folder(std::string_view dir) const;
    std::optional<std::filesystem::path> filePath(std::string_view dir, std::string_view file) const;
    void print(std::string_view line) const;

    Console console_;
};

}  // namespace vendamo
