/*
 * Shapes Arabic text for output that does no joining of its own: each UTF-16 unit is replaced by
 * the presentation form its neighbours call for, and the result is written as hex, four digits per
 * character. convertToPresentationB walks the text and asks get_presentation_form_b_of_charNextCp
 * for each unit, which reads a table indexed by letter. Lam followed by an alef merges into one
 * character, so the output can be shorter than the input. The table is built at compile time and
 * nothing changes afterwards.
 */
#include "kespa/controller/commands/emv_device3_arabic_character_utility.h"

#include "kespa/channel/codec/ch3_hex.h"

namespace draviton {
namespace {

using Utility = EmvDevice3_ArabicCharacterUtility;

// Lam is singled out because it merges with a following alef.
constexpr std::int32_t kArabicLam = 0x0644;
constexpr std::int32_t kArabicZeroWidthNonJoiner = 0x200C;
// Negative, so it cannot collide with a UTF-16 unit or a form from the table.
constexpr std::int32_t kArabicNoOutput = -1;

// The letters that have presentation forms; every other row of the table is all 0.
struct ArabicFormsRow {
    // Zero in a form means that the letter does not have it. The two lam-alef fields are filled
    // only for the four alefs and hold the ligature of lam with that alef.
    std::int32_t letter;
    std::int32_t isolated, final, initial, medial;
    std::int32_t lamAlefIsolated = 0, lamAlefFinal = 0;
};

// Letters that do not join to the one after them have 0 as initial and medial form, and
// is_linking_type relies on that. Hamza repeats its isolated form as final, so a joining letter
// before it still finds an output. Tatweel is its own form in all four positions, which also makes
// it count as joining.
constexpr ArabicFormsRow kArabicShapedLetters[] = {
    {0x0621, 0xFE80, 0xFE80, 0, 0},                  // hamza
    {0x0622, 0xFE81, 0xFE82, 0, 0, 0xFEF5, 0xFEF6},  // alef with madda above
    {0x0623, 0xFE83, 0xFE84, 0, 0, 0xFEF7, 0xFEF8},  // alef with hamza above
    {0x0624, 0xFE85, 0xFE86, 0, 0},                  // waw with hamza above
    {0x0625, 0xFE87, 0xFE88, 0, 0, 0xFEF9, 0xFEFA},  // alef with hamza below
    {0x0626, 0xFE89, 0xFE8A, 0xFE8B, 0xFE8C},        // yeh with hamza above
    {0x0627, 0xFE8D, 0xFE8E, 0, 0, 0xFEFB, 0xFEFC},  // alef
    {0x0628, 0xFE8F, 0xFE90, 0xFE91, 0xFE92},        // beh
    {0x0629, 0xFE93, 0xFE94, 0, 0},                  // teh marbuta
    {0x062A, 0xFE95, 0xFE96, 0xFE97, 0xFE98},        // teh
    {0x062B, 0xFE99, 0xFE9A, 0xFE9B, 0xFE9C},        // theh
    {0x062C, 0xFE9D, 0xFE9E, 0xFE9F, 0xFEA0},        // jeem
    {0x062D, 0xFEA1, 0xFEA2, 0xFEA3, 0xFEA4},        // hah
    {0x062E, 0xFEA5, 0xFEA6, 0xFEA7, 0xFEA8},        // khah
    {0x062F, 0xFEA9, 0xFEAA, 0, 0},                  // dal
    {0x0630, 0xFEAB, 0xFEAC, 0, 0},                  // thal
    {0x0631, 0xFEAD, 0xFEAE, 0, 0},                  // reh
    {0x0632, 0xFEAF, 0xFEB0, 0, 0},                  // zain
    {0x0633, 0xFEB1, 0xFEB2, 0xFEB3, 0xFEB4},        // seen
    {0x0634, 0xFEB5, 0xFEB6, 0xFEB7, 0xFEB8},        // sheen
    {0x0635, 0xFEB9, 0xFEBA, 0xFEBB, 0xFEBC},        // sad
    {0x0636, 0xFEBD, 0xFEBE, 0xFEBF, 0xFEC0},        // dad
    {0x0637, 0xFEC1, 0xFEC2, 0xFEC3, 0xFEC4},        // tah
    {0x0638, 0xFEC5, 0xFEC6, 0xFEC7, 0xFEC8},        // zah
    {0x0639, 0xFEC9, 0xFECA, 0xFECB, 0xFECC},        // ain
    {0x063A, 0xFECD, 0xFECE, 0xFECF, 0xFED0},        // ghain
    {0x0640, 0x0640, 0x0640, 0x0640, 0x0640},        // tatweel
    {0x0641, 0xFED1, 0xFED2, 0xFED3, 0xFED4},        // feh
    {0x0642, 0xFED5, 0xFED6, 0xFED7, 0xFED8},        // qaf
    {0x0643, 0xFED9, 0xFEDA, 0xFEDB, 0xFEDC},        // kaf
    {0x0644, 0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0},        // lam
    {0x0645, 0xFEE1, 0xFEE2, 0xFEE3, 0xFEE4},        // meem
    {0x0646, 0xFEE5, 0xFEE6, 0xFEE7, 0xFEE8},        // noon
    {0x0647, 0xFEE9, 0xFEEA, 0xFEEB, 0xFEEC},        // heh
    {0x0648, 0xFEED, 0xFEEE, 0, 0},                  // waw
    {0x0649, 0xFEEF, 0xFEF0, 0, 0},                  // alef maksura
    {0x064A, 0xFEF1, 0xFEF2, 0xFEF3, 0xFEF4},        // yeh
    {0x067E, 0xFB56, 0xFB57, 0xFB58, 0xFB59},        // peh
    {0x0686, 0xFB7A, 0xFB7B, 0xFB7C, 0xFB7D},        // tcheh
    {0x0698, 0xFB8A, 0xFB8B, 0, 0},                  // jeh
    {0x06A9, 0xFB8E, 0xFB8F, 0xFB90, 0xFB91},        // keheh
    {0x06AF, 0xFB92, 0xFB93, 0xFB94, 0xFB95},        // gaf
    {0x06CC, 0xFBFC, 0xFBFD, 0xFBFE, 0xFBFF},        // farsi yeh
};

constexpr std::array<Utility::Row, Utility::kRowCount> buildArabicFormsTable() {
    std::array<Utility::Row, Utility::kRowCount> table{};
    // Columns 0 to 3 are isolated, final, initial and medial, an order the form index below
    // depends on; 6 and 7 are the lam-alef ligatures, isolated and final.
    for (auto& row : table) row = {0, 0, 0, 0, -1, -1, 0, 0};
    for (const auto& shaped : kArabicShapedLetters) {
        // Evaluated at compile time, so a letter outside the table's range would stop the build
        // instead of writing past the array.
        table[static_cast<std::size_t>(shaped.letter - Utility::kFirstLetter)] = {
            shaped.isolated,        shaped.final,       shaped.initial, shaped.medial, -1, -1,
            shaped.lamAlefIsolated, shaped.lamAlefFinal};
    }
    return table;
}

constexpr std::array<Utility::Row, Utility::kRowCount> kArabicFormsTable = buildArabicFormsTable();

}  // namespace

const EmvDevice3_ArabicCharacterUtility& EmvDevice3_ArabicCharacterUtility::sharedInstance() {
    // Created on the first call and kept for the life of the program.
    static const EmvDevice3_ArabicCharacterUtility instance;
    return instance;
}

const std::array<EmvDevice3_ArabicCharacterUtility::Row, EmvDevice3_ArabicCharacterUtility::kRowCount>&
EmvDevice3_ArabicCharacterUtility::arabic_forms_b() {
    return kArabicFormsTable;
}

const EmvDevice3_ArabicCharacterUtility::Row* EmvDevice3_ArabicCharacterUtility::rowOf(
    std::int32_t cp) const {
    // Every table access by code point goes through this range test; null tells callers that the
    // unit has no row.
    if (!is_arabic_letter(cp)) return nullptr;
    return &kArabicFormsTable[static_cast<std::size_t>(cp - kFirstLetter)];
}

bool EmvDevice3_ArabicCharacterUtility::is_arabic_letter(std::int32_t cp) const {
    return cp >= kFirstLetter && cp <= kLastLetter;
}

bool EmvDevice3_ArabicCharacterUtility::is_zero_width_letter(std::int32_t cp) const {
    return cp == kArabicZeroWidthNonJoiner;
}

bool EmvDevice3_ArabicCharacterUtility::is_linking_type(std::int32_t cp) const {
    const Row* row = rowOf(cp);
    // A medial form exists only for letters that join on both sides: beh (0xFE92) links to its
    // successor, alef (0) does not, so the letter after an alef starts afresh.
    return row && (*row)[3] != 0;
}

bool EmvDevice3_ArabicCharacterUtility::is_lam_alefNext(std::int32_t cp, std::int32_t next) const {
    const Row* alef = rowOf(next);
    // Only the alef rows have a value in column 6, so this one test recognises all four alefs.
    return cp == kArabicLam && alef && (*alef)[6] != 0;
}

bool EmvDevice3_ArabicCharacterUtility::is_alef_prev_lamCp(std::int32_t previous, std::int32_t cp) const {
    const Row* alef = rowOf(cp);
    // The same pair seen from the alef. It has to match exactly when is_lam_alefNext matched on
    // the lam, or the alef would be written twice or lost.
    return previous == kArabicLam && alef && (*alef)[6] != 0;
}

std::int32_t EmvDevice3_ArabicCharacterUtility::get_presentation_form_b_of_charNextCp(std::int32_t previous,
                                                                                      std::int32_t next,
                                                                                      std::int32_t cp) const {
    const Row* row = rowOf(cp);
    // Units outside the table, such as Latin letters and digits, pass through unchanged.
    if (!row) return cp;
    const bool joinsPrevious = is_linking_type(previous);
    // The ligature is written in place of the lam, and the alef then yields no output on its own
    // turn. Lam and alef give 0xFEFB, or 0xFEFC when a joining letter such as beh comes before.
    // This has to precede the form lookup, which would shape the lam by itself.
    if (is_lam_alefNext(cp, next)) return (*rowOf(next))[joinsPrevious ? 7 : 6];
    if (is_alef_prev_lamCp(previous, cp)) return kArabicNoOutput;
    // Adds 1 when joined to the letter before and 2 when joined to the one after, which matches
    // the column order. In a run of three behs the first gets 2 (0xFE91), the middle 3 (0xFE92)
    // and the last 1 (0xFE90).
    const std::size_t form =
        (joinsPrevious ? 1u : 0u) + (is_arabic_letter(next) && is_linking_type(cp) ? 2u : 0u);
    return (*row)[form];
}

std::string EmvDevice3_ArabicCharacterUtility::convertToPresentationB(std::u16string_view text) const {
    std::string out;
    // Four hex digits per unit is the upper limit, since a unit yields one character or none.
    out.reserve(text.size() * 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Neighbours are always the unshaped units.
        const std::int32_t previous = i == 0 ? 0 : text[i - 1];
        // 0 stands for a missing neighbour at either end of the text.
        const std::int32_t next = i + 1 < text.size() ? text[i + 1] : 0;
        const std::int32_t shaped = get_presentation_form_b_of_charNextCp(previous, next, text[i]);
        // The non-joiner is dropped only from the output; the letters beside it have still seen it
        // as their neighbour.
        if (shaped == kArabicNoOutput || is_zero_width_letter(shaped)) continue;
        // High byte first, so 0xFE91 is written as "FE91".
        ch3_hex::appendByte(out, static_cast<std::uint8_t>((shaped >> 8) & 0xFF));
        ch3_hex::appendByte(out, static_cast<std::uint8_t>(shaped & 0xFF));
    }
    return out;
}

}  // namespace draviton
