#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/common/corvanta_castle_tags.h"
#include "platform/core/value.h"

namespace vendamo {

// The tags by which reader answers are read, as upper-case hex text: one-byte, two-byte and the
// reader's own three-byte tags, and which of them carry card, track or PIN data that no log may show.
// Lookups compare exactly, so lower-case text finds no tag.
struct CorvantaCastleTagTable {
    enum class Kind {
        Short,        // a one-byte tag of the table
        Long,         // a two-byte tag
        Proprietary,  // a three-byte tag
        Unknown,      // none of them; read as three bytes long
        Truncated,    // the text ends before the characters the lookup needs
    };
    // What the tag at the start of `text` is, looking at two, then four, then six characters; `code`
    // receives the tag's bytes as a number (unset for Unknown and Truncated).
    static Kind classify(std::string_view text, std::uint32_t* code);

    static bool isShortTag(std::string_view twoChars);
    static bool isLongTag(std::string_view fourChars);
    static bool isPropTag(std::string_view sixChars);

    // The tables in their order.
    static std::vector<std::string_view> shortTags();
    static std::vector<std::string_view> longTags();
    static std::vector<std::string_view> propTags();

    // Card number, track data and PIN data, in any letter case: the gateway's sensitive ICC tags
    // and the reader's enciphered card data (DFAE02) and PIN block (DFAE04, DFAE05).
    static bool isMaskedTag(std::string_view tag);
    // A copy of a tag dictionary in which every masked tag's text shows one "*" per character.
    static vplatform::Value maskedForLog(const CorvantaCastleTags& tags);
    // A text shown in its place: one "*" per character.
    static std::string masked(std::string_view text) { return std::string(text.size(), '*'); }
};

}  // namespace vendamo
