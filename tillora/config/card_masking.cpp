/*
 * Cuts card numbers out of track data and replaces their middle with asterisks. Track functions
 * first locate the PAN and then pass it to getMaskedPanBeginningIndex, which strips padding before
 * it counts characters. Absent input travels through the chain as an absent result, so callers can
 * nest the calls without checking in between.
 */
#include "tillora/config/card_masking.h"

#include <algorithm>
#include <cctype>

namespace vendamo {

std::string CardMasking::stripFPaddingFromPan(std::string_view pan) {
    while (pan.size() > 5 && (pan.back() == 'F' || pan.back() == 'f')) pan.remove_suffix(1);
    return std::string(pan);
}

OptionalText CardMasking::getMaskedPanBeginningIndex(const OptionalText& pan, std::size_t beginningIndex) {
    if (!pan || pan->empty()) return std::nullopt;
    std::string text = stripFPaddingFromPan(*pan);
    // Too short to show n + 4 characters: nothing of it is shown.
    if (beginningIndex > text.size() || text.size() - beginningIndex < 4) {
        std::fill(text.begin(), text.end(), '*');
        return text;
    }
    // With index 6, "1234567890123456" becomes "123456******3456": positions 6 to 11 are
    // overwritten.
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(beginningIndex), text.end() - 4, '*');
    return text;
}

OptionalText CardMasking::getPanFromTrack2(const OptionalText& track2) {
    if (!track2) return std::nullopt;
    const std::string_view t = *track2;
    std::string_view pan;
    // "=" takes precedence over "D", and a ";" counts only when it stands before the "=". So
    // ";123456=2512" gives "123456".
    if (const auto eq = t.find('='); eq != std::string_view::npos) {
        const auto sentinel = t.find(';');
        const std::size_t start = sentinel != std::string_view::npos && sentinel < eq ? sentinel + 1 : 0;
        pan = t.substr(start, eq - start);
    } else if (const auto d = t.find_first_of("Dd"); d != std::string_view::npos) {
        pan = t.substr(0, d);
    }
    if (pan.empty()) return std::nullopt;
    return std::string(pan);
}

OptionalText CardMasking::getMaskedPanFromTrack2BeginningIndex(const OptionalText& track2,
                                                               std::size_t beginningIndex) {
    if (!track2) return std::nullopt;
    return getMaskedPanBeginningIndex(getPanFromTrack2(track2), beginningIndex);
}

OptionalText CardMasking::getMaskedTrack2Data(const OptionalText& track2) {
    if (!track2) return std::nullopt;
    std::string text = *track2;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto eq = text.find('=');
    // With the separator at index 11 or lower, the whole track is masked.
    if (eq == std::string::npos || eq <= 11) return std::string(text.size(), '*');

    // The PAN starts at the first digit, which steps over a leading ";".
    const long digit = indexOfAnySearchChars(text, std::string("0123456789"));
    // A track whose first digit lies past the separator has no PAN part to show.
    std::string out;
    if (digit >= 0 && static_cast<std::size_t>(digit) < eq) {
        const auto start = static_cast<std::size_t>(digit);
        out = getMaskedPanBeginningIndex(text.substr(start, eq - start), 6).value_or("");
    }
    const std::size_t after = text.size() - eq - 1;
    if (after >= 4) {
        // Copies the separator and the four expiry digits. "1234567890123456=2512101000" has ten
        // characters after the separator, so six asterisks follow "=2512".
        out += text.substr(eq, 5);
        if (after >= 7) out.append(after - 4, '*');
    } else {
        out.append(after + 1, '*');
    }
    return out;
}

long CardMasking::indexOfAnySearchChars(const OptionalText& text, const OptionalText& chars) {
    if (!text || !chars || text->empty() || chars->empty()) return -1;
    const auto at = text->find_first_of(*chars);
    return at == std::string::npos ? -1 : static_cast<long>(at);
}

}  // namespace vendamo
