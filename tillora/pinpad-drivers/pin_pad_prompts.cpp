/*
 * Turns the raw bytes of a prompts file into a table of language blocks and answers key lookups
 * against it. Parsing comes first and yields the table by value; a PinPadPrompts object then takes
 * the table over and selects one block as current. A lookup tries the current block, then the "en"
 * block, then the compiled-in texts. The selection is held as a key string and resolved again on
 * each lookup, so no pointer into the table is stored.
 */
#include "tillora/pinpad-drivers/pin_pad_prompts.h"

#include <algorithm>

#include "platform/core/ascii_case.h"
#include "tillora/codec/utf8_text.h"

namespace vendamo {

namespace {

constexpr std::string_view kEnglish = "en";

// Length of the line break at pos (LF, VT, FF, CR, NEL, LS, PS), or 0.
std::size_t lineBreakAt(std::string_view text, std::size_t pos) {
    // Works on UTF-8 bytes and returns a byte count: NEL is C2 85, LS is E2 80 A8 and PS is E2 80
    // A9. The length checks come before the trailing bytes are read, so a sequence cut off by the
    // end of the text gives 0.
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85) return 2;
    if (c == 0xE2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[pos + 2]) == 0xA9))
        return 3;
    return 0;
}

// The first space ends the key and '|' separates display lines: "UPDATING Please|wait" stores
// UPDATING with the lines "Please" and "wait". Later spaces belong to the text.
void parseLine(std::string_view line, PromptDictionary& block) {
    if (line.empty() || line.front() == '#') return;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;  // no key/value split: the line is skipped
    PromptLines lines;
    std::string_view value = line.substr(blank + 1);
    while (true) {
        const std::size_t bar = value.find('|');
        lines.emplace_back(value.substr(0, bar));
        if (bar == std::string_view::npos) break;
        value.remove_prefix(bar + 1);
    }
    // A key repeated within a block keeps its last value.
    block.insert_or_assign(std::string(line.substr(0, blank)), std::move(lines));
}

}  // namespace

PromptLanguageTable PinPadPromptsParser::parsePrompts(vplatform::ByteView contents) {
    const std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
    PromptLanguageTable result;
    if (!isUtf8(text)) return result;
    std::size_t blockStart = 0;
    while (blockStart <= text.size()) {
        // A '-' ends a block wherever it stands, so neither a key nor a text can contain one.
        // Without a further dash the piece runs to the end of the text.
        const std::size_t dash = std::min(text.find('-', blockStart), text.size());
        const std::string_view piece = text.substr(blockStart, dash - blockStart);
        PromptDictionary block;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i <= piece.size();) {
            // The end of the piece counts as a break of length 1, which flushes a last line that
            // has no line break. CR LF is seen as two breaks; the empty line between them is
            // ignored by parseLine.
            const std::size_t brk = i < piece.size() ? lineBreakAt(piece, i) : 1;
            if (brk == 0) {
                ++i;
                continue;
            }
            parseLine(piece.substr(lineStart, i - lineStart), block);
            i += brk;
            lineStart = i;
        }
        blockStart = dash + 1;
        // A piece with no entries (a trailing "-", blank lines between two dashes) would otherwise
        // count as an English block and wipe the real one.
        if (block.empty()) continue;
        const auto code = block.find(TLRPromptLanguageCode);
        std::string language =
            code != block.end() && !code->second.empty() ? code->second.front() : std::string(kEnglish);
        // A second block for the same language replaces the first one whole; their keys are not
        // merged.
        result.insert_or_assign(std::move(language), std::move(block));
    }
    return result;
}

PinPadPrompts::PinPadPrompts(PromptLanguageTable languages, std::string_view currentPromptLanguage)
    : languageTable_(std::move(languages)) {
    setLanguage(currentPromptLanguage);
}

void PinPadPrompts::setLanguage(std::string_view language) {
    // The match is exact and case-sensitive. With only "en" and "fr" loaded, "de" selects "en" and
    // so does "FR".
    if (languageTable_.find(language) != languageTable_.end()) {
        currentKey_ = std::string(language);
    } else if (languageTable_.find(kEnglish) != languageTable_.end()) {
        currentKey_ = std::string(kEnglish);
    } else {
        currentKey_.reset();
        ownPrompts_ = hardCodedPrompts();
    }
}

const PromptDictionary& PinPadPrompts::currentPrompts() const {
    if (!currentKey_) return ownPrompts_;
    // The key was found in the table when it was set and the table does not change afterwards, so
    // the result needs no check against end().
    return languageTable_.find(*currentKey_)->second;
}

std::optional<PromptLines> PinPadPrompts::getPromptWithExtenttion(
    std::string_view key, const std::vector<std::pair<std::string, std::string>>* placeholders) const {
    const PromptLines* found = nullptr;
    const PromptDictionary& current = currentPrompts();
    if (const auto it = current.find(key); it != current.end()) {
        found = &it->second;
    } else if (const auto en = languageTable_.find(kEnglish);
               en != languageTable_.end() && en->second.count(key)) {
        found = &en->second.find(key)->second;
    } else if (const auto builtIn = hardCodedPrompts().find(key); builtIn != hardCodedPrompts().end()) {
        found = &builtIn->second;
    }
    if (!found) return std::nullopt;
    // The lines are copied so that filling placeholders leaves the stored prompt intact for the
    // next call.
    PromptLines lines = *found;
    if (!placeholders) return lines;
    for (const auto& [name, value] : *placeholders) {
        const std::string pattern = "<$" + name + "$>";
        for (std::string& line : lines) {
            std::size_t at = vplatform::asciiFindIgnoringCase(line, pattern);
            while (at != std::string::npos) {
                line.replace(at, pattern.size(), value);
                // The search resumes after the inserted value, so a value that contains its own
                // pattern cannot loop forever. For "Balance: <$offlineamount$>" and "5.00", the
                // match at 9 gives "Balance: 5.00" and the search goes on from 13.
                at = vplatform::asciiFindIgnoringCase(line, pattern, at + value.size());
            }
        }
    }
    return lines;
}

std::string PinPadPrompts::getCodeTable(std::string_view key) const {
    const PromptDictionary& current = currentPrompts();
    // An empty line list is passed over here and the next level is tried, as front() needs at
    // least one element.
    if (const auto it = current.find(key); it != current.end() && !it->second.empty())
        return it->second.front();
    if (const auto en = languageTable_.find(kEnglish); en != languageTable_.end()) {
        if (const auto it = en->second.find(key); it != en->second.end() && !it->second.empty())
            return it->second.front();
    }
    return getCodeTableArray().front();
}

}  // namespace vendamo
