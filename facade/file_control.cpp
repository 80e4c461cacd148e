/*
 * Reads, writes, lists and deletes files in folders below the documents directory. The methods
 * that take a folder name build their path through folder() or filePath(), which turn down
 * absolute paths, empty parts and dot parts before the disk is touched. A name turned down ends
 * like an ordinary failure: false, nullopt or an empty list. Appending is a read followed by a
 * write of the whole text.
 */
#include "facade/file_control.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "facade/global.h"
#include "platform/store/paths.h"
#include "platform/store/private_file.h"

namespace vendamo {

namespace fs = std::filesystem;

namespace {

// One plain name: no separator, not "." or "..", not empty.
bool isPlainName(std::string_view name) {
    // NUL is refused too, because the system's file calls end a name there: "a\0b" would open "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A relative folder path whose every part is a plain name.
bool isRelativeFolder(std::string_view dir) {
    if (dir.empty() || dir.front() == '/') return false;
    std::size_t start = 0;
    // Runs while start equals the size as well, so a trailing slash is noticed: "a/" leaves start
    // at 2, an empty last part, and is refused. "a/b" checks "a" and "b", then stops with start at
    // 4.
    while (start <= dir.size()) {
        const std::size_t end = std::min(dir.find('/', start), dir.size());
        if (!isPlainName(dir.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

void FileControl::print(std::string_view line) const {
    if (console_) {
        console_(line);
    } else {
        consolePrint(line);
    }
}

fs::path FileControl::getDocumentDir() const { return vplatform::Paths::documentsDirectory(); }

std::optional<fs::path> FileControl::folder(std::string_view dir) const {
    if (!isRelativeFolder(dir)) return std::nullopt;
    return getDocumentDir() / dir;
}

std::optional<fs::path> FileControl::filePath(std::string_view dir, std::string_view file) const {
    const auto d = folder(dir);
    if (!d || !isPlainName(file)) return std::nullopt;
    return *d / file;
}

bool FileControl::createDir(std::string_view dir) const {
    const auto d = folder(dir);
    const bool ok = d && vplatform::createPrivateDirectories(*d);
    print(ok ? "Directory Created success" : "Directory Created Failed");
    return ok;
}

std::vector<std::string> FileControl::getfileList(std::string_view dir) const {
    std::vector<std::string> names;
    const auto d = folder(dir);
    std::error_code ec;
    if (!d || !fs::is_directory(*d, ec)) return names;
    for (const auto& entry : fs::directory_iterator(*d, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

bool FileControl::createFileWithFilename(std::string_view dir, std::string_view file) const {
    const auto path = filePath(dir, file);
    return path && vplatform::writePrivateFileAtomically(*path, {});
}

bool FileControl::writeFileInDirAtFile(std::string_view text, std::string_view dir,
                                       std::string_view file) const {
    const auto path = filePath(dir, file);
    return path && vplatform::writePrivateFileAtomically(*path, text);
}

std::optional<std::string> FileControl::readFileAtFile(std::string_view dir, std::string_view file) const {
    const auto path = filePath(dir, file);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    // An empty file inserts no characters and sets failbit on content, yet str() still gives "",
    // so nullopt is left for a file that cannot be opened.
    content << in.rdbuf();
    return content.str();
}

bool FileControl::appendContentInDirAtFile(std::string_view text, std::string_view dir,
                                           std::string_view file) const {
    auto content = readFileAtFile(dir, file);
    bool ok = false;
    // A file that cannot be read is not created here; the append just fails. The line break goes
    // before the text: "b" after "a" gives "a\r\nb", and after an empty file "\r\nb".
    if (content) {
        content->append("\r\n");
        content->append(text);
        ok = writeFileInDirAtFile(*content, dir, file);
    }
    print(ok ? "AppendSuccess" : "AppendFiled");
    return ok;
}

void FileControl::deleteFileTheFile(std::string_view dir, std::string_view file) const {
    const auto path = filePath(dir, file);
    std::error_code ec;
    // Removes a folder of that name with all it holds. The plain-name check matters here, since an
    // empty name would make the path the parent folder itself. A missing file is no error, and ec
    // keeps other failures from throwing.
    if (path) fs::remove_all(*path, ec);
}

}  // namespace vendamo
