#pragma once

// Arabic text shaped into its presentation forms for the reader's printer, which has no shaping of
// its own: every letter becomes its isolated, final, initial or medial form by its neighbours, and a
// lam followed by an alef becomes one ligature. Works on UTF-16 code units; stateless.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace draviton {

class EmvDevice3_ArabicCharacterUtility {
  public:
    static constexpr std::int32_t kFirstLetter = 0x0621;
    static constexpr std::int32_t kLastLetter = 0x06CC;
    static constexpr std::size_t kRowCount = kLastLetter - kFirstLetter + 1;  // 172
    // One row per letter: isolated, final, initial, medial form, two unused entries (-1), and the
    // isolated and final lam-alef ligature the letter makes after a lam. 0 is "no such form".
    using Row = std::array<std::int32_t, 8>;

    static const EmvDevice3_ArabicCharacterUtility& sharedInstance();
    static const std::array<Row, kRowCount>& arabic_forms_b();

    bool is_arabic_letter(std::int32_t cp) const;
    bool is_zero_width_letter(std::int32_t cp) const;
    // An Arabic letter with a medial form: it joins the letter after it.
    bool is_linking_type(std::int32_t cp) const;
    bool is_lam_alefNext(std::int32_t cp, std::int32_t next) const;
    bool is_alef_prev_lamCp(std::int32_t previous, std::int32_t cp) const;
    // The shaped code point of `cp` between `previous` and `next` (0 at either end); -1 when nothing is
    // emitted (an alef the lam before it has taken into a ligature).
    std::int32_t get_presentation_form_b_of_charNextCp(std::int32_t previous, std::int32_t next,
                                                       std::int32_t cp) const;
    // The shaped text as four upper-case hex digits per output code unit (high byte first); -1 results
    // and U+200C are left out.
    std::string convertToPresentationB(std::u16string_view text) const;
    static std::int32_t boolToInt(bool value) { return value ? 1 : 0; }

  private:
    const Row* rowOf(std::int32_t cp) const;
};

}  // namespace draviton
