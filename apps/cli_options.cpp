/*
 * Splits the words after a command into options and plain words against a list of option specs,
 * and rewrites text so that it can be shown on a terminal. parseWords walks the words once,
 * filling a ParsedWords as it goes, and gives up at the first word that breaks the grammar,
 * leaving a message in the caller's string, which must not be null. Lookups on the result come
 * afterwards through value(). Unknown words go through escaped() before they enter a message; the
 * other messages quote a name that has already matched a spec.
 */
#include "apps/cli_options.h"

#include <algorithm>
#include <cstdio>

namespace vendamo::cli {

// An absent option gives nullopt while a flag that was given yields an empty string, so callers
// can tell the two apart.
std::optional<std::string> ParsedWords::value(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::optional<ParsedWords> parseWords(const std::vector<std::string>& words,
                                      const std::vector<OptionSpec>& specs, std::string* problem) {
    ParsedWords parsed;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" is shorter than two characters and so counts as a plain word, as does
        // everything after "--".
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            parsed.words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = word == "-h" ? "help" : word.substr(word.starts_with("--") ? 2 : 1);
        std::optional<std::string> inlineValue;
        // Only the first "=" splits: "--note=a=b" gives the name "note" and the value "a=b".
        if (const auto equals = name.find('='); word.starts_with("--") && equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        const auto spec =
            std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
        if (!word.starts_with("--") && word != "-h") {
            *problem = "unknown option " + escaped(word);
            return std::nullopt;
        }
        if (spec == specs.end()) {
            *problem = "unknown option --" + escaped(name);
            return std::nullopt;
        }
        if (parsed.has(name)) {
            *problem = "option --" + name + " given twice";
            return std::nullopt;
        }
        if (!spec->takesValue) {
            if (inlineValue) {
                *problem = "option --" + name + " takes no value";
                return std::nullopt;
            }
            parsed.values[name] = "";
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= words.size()) {
                *problem = "option --" + name + " needs a value";
                return std::nullopt;
            }
            // The next word is taken whole even if it starts with a dash, so "--amount -5" stores
            // "-5"; moving i on keeps the loop from parsing it again.
            inlineValue = words[++i];
        }
        parsed.values[name] = *inlineValue;
    }
    return parsed;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A C1 control is the two bytes C2 80 to C2 9F in UTF-8.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        char hex[8];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c1) {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(text[++i]));
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace vendamo::cli
