#pragma once

// A search for secrets in everything a run logged: the platform log, notifications that carry log
// lines, and every file the SDK left in the app's folders (file logs, archives, stores). Each secret
// is searched in the forms it could take in a line: as it is, in either letter case, as hex of its
// bytes and, for card numbers, grouped with blanks or dashes.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/hex.h"
#include "platform/core/notification_center.h"
#include "platform/store/paths.h"

namespace vendamo::testing {

struct LeakSecret {
    std::string what;   // "card number", "API key", ...
    std::string value;  // exactly as the emulator or fixture put it on the wire
};

struct LeakForm {
    std::string how;
    std::string text;
};

inline std::string leakGrouped(const std::string& digits, char separator) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back(separator);
        out.push_back(digits[i]);
    }
    return out;
}

// The forms one secret could take in a log line or a file.
inline std::vector<LeakForm> leakFormsOf(const std::string& value) {
    std::vector<LeakForm> forms{{"as is", value}};
    const auto add = [&forms](std::string how, std::string text) {
        for (const auto& f : forms)
            if (f.text == text) return;
        forms.push_back({std::move(how), std::move(text)});
    };
    std::string lower = value, upper = value;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    add("lower case", lower);
    add("upper case", upper);
    const vplatform::Bytes bytes(value.begin(), value.end());
    add("hex of its bytes", vplatform::hex::encode(bytes));
    add("hex of its bytes", vplatform::hex::encode(bytes, vplatform::hex::Case::Lower));
    const bool digits = !value.empty() &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && value.size() >= 12) {
        add("grouped with blanks", leakGrouped(value, ' '));
        add("grouped with dashes", leakGrouped(value, '-'));
    }
    return forms;
}

// Collects what a run logged and wrote, then names every secret found in it.
class LeakHunt {
  public:
    // Texts posted under a notification name from now on (a middleware's debug log).
    void watchNotification(const std::string& name) {
        observers_.emplace_back(name, nullptr, [this, name](const vplatform::Notification& n) {
            add("notification " + name,
                n.userInfo.is_string() ? n.userInfo.get<std::string>() : n.userInfo.dump());
        });
    }

    void add(std::string source, std::string text) {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(std::move(source), std::move(text));
    }

    // Every regular file below the app's documents, temporary and application-data folders.
    void addAppFiles() {
        const auto roots = vplatform::Paths::roots();
        for (const auto& root : {roots.documents, roots.temporary, roots.applicationData}) {
            std::error_code ec;
            if (root.empty() || !std::filesystem::exists(root, ec)) continue;
            for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                std::ifstream in(it->path(), std::ios::binary);
                add("file " + it->path().lexically_relative(root).string(),
                    std::string(std::istreambuf_iterator<char>(in), {}));
            }
        }
    }

    std::size_t fileCount() const { return textsFrom("file "); }
    // Texts collected from sources whose name starts so ("notification", "file").
    std::size_t textsFrom(std::string_view sourcePrefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(texts_.begin(), texts_.end(), [&](const auto& t) {
            return std::string_view(t.first).substr(0, sourcePrefix.size()) == sourcePrefix;
        }));
    }

    // "<what> (<how>) in <source>: ...<excerpt>..." for every secret form found anywhere.
    std::vector<std::string> leaksOf(const std::vector<LeakSecret>& secrets) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& secret : secrets) {
            for (const auto& form : leakFormsOf(secret.value)) {
                for (const auto& [source, text] : texts_) {
                    const auto at = text.find(form.text);
                    if (at == std::string::npos) continue;
                    const auto from = at > 40 ? at - 40 : 0;
                    found.push_back(secret.what + " (" + form.how + ") in " + source + ": ..." +
                                    text.substr(from, form.text.size() + 80) + "...");
                }
            }
        }
        return found;
    }

    static std::string describe(const std::vector<std::string>& leaks) {
        std::ostringstream out;
        for (const auto& l : leaks) out << "\n  " << l;
        return out.str();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> texts_;
    std::vector<vplatform::ScopedObserver> observers_;
};

}  // namespace vendamo::testing
