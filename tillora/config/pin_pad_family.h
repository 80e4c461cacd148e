#pragma once

// Every fact that differs between the PIN-pad families, one row per family: how a configured name is
// recognised, which of the five PIN-pad type texts it stores its files under, how the terminal
// management names it, and what the payment layers allow it. Every folder asks this table, so a family
// added here needs no edit elsewhere; the engine keeps its driver makers in a table of the same order,
// checked against this one when it builds. It sits with the configuration, the lowest folder that
// branches on the family.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vendamo {

// The PIN-pad type texts files are stored under.
inline constexpr std::string_view PinPadTypeOrvikM010 = "orvik-m010";
inline constexpr std::string_view PinPadTypeOrvikM007 = "orvik-m007";
inline constexpr std::string_view PinPadTypeThyron = "thyron";
inline constexpr std::string_view PinPadTypeDatecsCtls = "datecs-ctls";
inline constexpr std::string_view PinPadTypeDatecs = "datecs";

enum class PinPadFamily : std::uint8_t { Orvik, PosMate, Bluepad50 };

// Which of a family's two type texts applies.
enum class PinPadTypeChoice : std::uint8_t {
    One,            // always `typeText`
    ByPoiModel,     // `otherTypeText` when the terminal's POI model is "M007"
    ByContactless,  // `otherTypeText` when the terminal reads contactless cards
};

// How the terminal-management requests name the PIN pad.
enum class PinPadTmsName : std::uint8_t {
    AsConfigured,      // the configured name
    PoiMakeModelName,  // the POI record's make, model and firmware name joined by "-"
    BluePad50Text,     // the BluePad 50 form of the configured name
};

struct PinPadFamilyRow {
    PinPadFamily family;
    std::string_view name;
    std::span<const std::string_view> prefixes;  // case-sensitive, at the start of the name
    PinPadTypeChoice typeChoice;
    std::string_view typeText;
    std::string_view otherTypeText;
    PinPadTmsName tmsName;
    PinPadTmsName tmsUpdateName;      // the name in the update request, which never names the POI record
    bool comparesNamesWithoutSpaces;  // the accessory announces its name with spaces the store drops
    bool limitsFileSizeDigits;        // a stored file's size has at most eight decimal digits
    bool takesPartialApproval;        // otherwise a partial approval counts as a decline
    bool readsCardDetails;
    bool needsTerminalConfiguration;  // a TMS reply without a terminal configuration is refused
};

namespace pin_pad_family_detail {
inline constexpr std::array<std::string_view, 2> kOrvikPrefixes{"Orvik", "WorldPay-A"};
inline constexpr std::array<std::string_view, 3> kThyronPrefixes{"PayCell_MPT", "Thyron-MPT", "PosMate"};
inline constexpr std::array<std::string_view, 1> kBluepad50Prefixes{"DBP0"};
}  // namespace pin_pad_family_detail

// In the order a configured name is tried against them, which is the order of PinPadFamily.
inline constexpr PinPadFamilyRow kPinPadFamilies[] = {
    {PinPadFamily::Orvik, "Orvik", pin_pad_family_detail::kOrvikPrefixes, PinPadTypeChoice::ByPoiModel,
     PinPadTypeOrvikM010, PinPadTypeOrvikM007, PinPadTmsName::PoiMakeModelName, PinPadTmsName::AsConfigured,
     false, false, true, true, true},
    {PinPadFamily::PosMate,
     "PosMate",
     pin_pad_family_detail::kThyronPrefixes,
     PinPadTypeChoice::One,
     PinPadTypeThyron,
     {},
     PinPadTmsName::AsConfigured,
     PinPadTmsName::AsConfigured,
     true,
     true,
     false,
     false,
     false},
    {PinPadFamily::Bluepad50, "BluePad 50", pin_pad_family_detail::kBluepad50Prefixes,
     PinPadTypeChoice::ByContactless, PinPadTypeDatecs, PinPadTypeDatecsCtls, PinPadTmsName::BluePad50Text,
     PinPadTmsName::BluePad50Text, false, false, true, false, false},
};
inline constexpr std::size_t kPinPadFamilyCount = std::size(kPinPadFamilies);

namespace pin_pad_family_detail {
constexpr bool rowsComplete() {
    for (std::size_t i = 0; i < kPinPadFamilyCount; ++i) {
        const PinPadFamilyRow& row = kPinPadFamilies[i];
        if (static_cast<std::size_t>(row.family) != i || row.prefixes.empty() || row.typeText.empty())
            return false;
        if (row.typeChoice != PinPadTypeChoice::One && row.otherTypeText.empty()) return false;
    }
    return true;
}
static_assert(rowsComplete(), "each family has its row, in order, with its prefixes and type texts");
}  // namespace pin_pad_family_detail

inline constexpr const PinPadFamilyRow& pinPadFamilyRow(PinPadFamily family) {
    return kPinPadFamilies[static_cast<std::size_t>(family)];
}

// The row of the first family one of whose prefixes starts `name`; null for none.
inline const PinPadFamilyRow* pinPadFamilyOf(std::optional<std::string_view> name) {
    if (!name) return nullptr;
    for (const PinPadFamilyRow& row : kPinPadFamilies)
        for (const std::string_view prefix : row.prefixes)
            if (name->starts_with(prefix)) return &row;
    return nullptr;
}

}  // namespace vendamo
