#pragma once

// What docs/api.md says a driver sends (the "Result keys" of an approved result of each gateway and
// operation, and any other table a suite names), read from the file itself, so that the drivers'
// suites hold the docs to what the drivers do.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace vendamo::testing {

struct DocumentedResult {
    std::string statusKey;                                   // "status" or "Status"
    std::string approved;                                    // what the status holds when approved
    std::map<std::string, std::optional<std::string>> keys;  // every key, with the value it always holds
};

// The rows of the table whose head is "| gateway | operation | status | approved | keys |", by gateway
// and operation ("Draviton", "sale"). Empty when the file or the table cannot be read.
inline std::map<std::pair<std::string, std::string>, DocumentedResult> documentedResults() {
    std::ifstream in(std::string(VENDAMO_SOURCE_DIR) + "/docs/api.md");
    std::map<std::pair<std::string, std::string>, DocumentedResult> rows;
    bool inTable = false;
    const std::regex row(R"RE(^\| *([^|]+?) *\| *([^|]+?) *\| *`([^`]+)` *\| *"([^"]*)" *\| *(.+?) *\|$)RE");
    const std::regex item(R"RE(`([^`]+)`(?: "([^"]*)")?)RE");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| gateway | operation | status | approved | keys |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0) continue;
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            if (line.empty() || line[0] != '|') inTable = false;
            continue;
        }
        DocumentedResult result{m[3], m[4], {}};
        const std::string keys = m[5];
        for (auto it = std::sregex_iterator(keys.begin(), keys.end(), item); it != std::sregex_iterator();
             ++it)
            result.keys[(*it)[1]] = (*it)[2].matched ? std::optional<std::string>((*it)[2]) : std::nullopt;
        rows[{m[1], m[2]}] = result;
    }
    return rows;
}

// The rows of the docs/api.md table whose head line begins with `head`, each as its cells without the
// spaces around them. Empty when the file or the table cannot be read.
inline std::vector<std::vector<std::string>> documentedTable(const std::string& head) {
    std::ifstream in(std::string(VENDAMO_SOURCE_DIR) + "/docs/api.md");
    std::vector<std::vector<std::string>> rows;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0) continue;
        if (line.empty() || line[0] != '|') break;
        std::vector<std::string> cells;
        std::istringstream split(line.substr(1));
        for (std::string cell; std::getline(split, cell, '|');) {
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// An approved result holds the keys the docs give it, and no other, as texts; the values they fix; and
// the status the docs call approved.
inline void expectAsDocumented(const std::string& gateway, const std::string& operation,
                               const vplatform::Value& result) {
    SCOPED_TRACE(gateway + " " + operation + ": " + result.dump());
    const auto rows = documentedResults();
    const auto found = rows.find({gateway, operation});
    ASSERT_NE(found, rows.end()) << "docs/api.md gives no keys for it";
    const DocumentedResult& documented = found->second;
    ASSERT_TRUE(result.is_object());
    std::set<std::string> sent, given;
    for (const auto& [key, value] : result.items()) {
        sent.insert(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    for (const auto& [key, value] : documented.keys) given.insert(key);
    EXPECT_EQ(sent, given);
    for (const auto& [key, value] : documented.keys)
        if (value && result.contains(key)) EXPECT_EQ(result[key], *value) << key;
    EXPECT_EQ(result.value(documented.statusKey, ""), documented.approved);
}

}  // namespace vendamo::testing
