#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tillora/config/optional_text.h"

namespace vendamo {

// Masking of card numbers and track 2 data: the one implementation behind the engine's transaction
// utilities and the configuration's merchant lookups. Stateless; safe on any thread. A masked text
// keeps the length of its source.
class CardMasking {
  public:
    // Trailing "F"/"f" padding removed while the text is longer than five characters.
    static std::string stripFPaddingFromPan(std::string_view pan);
    // After stripping the padding: the first `beginningIndex` characters, a "*" for every character
    // before the last four, then the last four. A PAN too short to keep n + 4 characters is masked
    // entirely. Absent for an absent or empty text.
    static OptionalText getMaskedPanBeginningIndex(const OptionalText& pan, std::size_t beginningIndex);
    // The PAN of track 2 data (between ";" and "=") or of the chip's equivalent data (before "D").
    // Absent when there is none.
    static OptionalText getPanFromTrack2(const OptionalText& track2);
    static OptionalText getMaskedPanFromTrack2BeginningIndex(const OptionalText& track2,
                                                             std::size_t beginningIndex);
    // Track 2 with its PAN masked after six digits, the expiry date in clear and every other character
    // as "*". Absent for an absent text.
    static OptionalText getMaskedTrack2Data(const OptionalText& track2);
    // Index of the first character of `text` found in `chars`; -1 when none or either is absent/empty.
    static long indexOfAnySearchChars(const OptionalText& text, const OptionalText& chars);
};

}  // namespace vendamo
