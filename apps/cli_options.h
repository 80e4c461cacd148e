#pragma once

// The command line's grammar, one for every command: `--name value` or `--name=value` for an option
// that takes a value, `--name` for a flag, other words in order; an option given twice, an unknown
// one or one without its value is refused, naming it. Texts the user typed are shown escaped.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendamo::cli {

struct OptionSpec {
    std::string name;  // without the leading "--"
    bool takesValue = true;
};

struct ParsedWords {
    std::map<std::string, std::string> values;  // an option's value; "" for a flag
    std::vector<std::string> words;             // the rest, in order

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
};

// The words after the command; nothing, with `problem` set, when they break the grammar. "-h" stands
// for "--help" where the command takes that flag; "--" ends the options.
std::optional<ParsedWords> parseWords(const std::vector<std::string>& words,
                                      const std::vector<OptionSpec>& specs, std::string* problem);

// The text with control characters (C0, DEL, C1) and backslashes written as escapes ("\x1B",
// "\n", "\\"), so that what a user typed cannot move the cursor or change the terminal when shown.
std::string escaped(std::string_view text);

}  // namespace vendamo::cli
