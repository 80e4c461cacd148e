#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/config/pin_pad_family.h"

namespace vendamo {

// The PIN-pad model, told from the configured accessory name by its prefix (case-sensitive). It sits
// with the configuration, which branches on the model, so that every folder above can ask it.
class PinPadUtils {
  public:
    using Name = std::optional<std::string_view>;

    // The prefixes of each family, from its row of the family table.
    static constexpr auto kOrvikPrefixes = pin_pad_family_detail::kOrvikPrefixes;
    static constexpr auto kThyronPrefixes = pin_pad_family_detail::kThyronPrefixes;
    static constexpr auto kBluepad50Prefixes = pin_pad_family_detail::kBluepad50Prefixes;

    template <std::size_t N>
    static bool stringHasPrefixInArray(std::string_view text,
                                       const std::array<std::string_view, N>& prefixes) {
        for (const auto prefix : prefixes)
            if (text.starts_with(prefix)) return true;
        return false;
    }

    static bool stringHasPrefixInArray(std::string_view text, const std::vector<std::string>& prefixes) {
        for (const auto& prefix : prefixes)
            if (text.starts_with(prefix)) return true;
        return false;
    }

    static bool isOrvikPinPad(Name name) { return isFamily(name, PinPadFamily::Orvik); }
    static bool isThyronPinPad(Name name) { return isFamily(name, PinPadFamily::PosMate); }
    static bool isBluepad50PinPad(Name name) { return isFamily(name, PinPadFamily::Bluepad50); }
    // The family table's row of the name; null when no family claims it.
    static const PinPadFamilyRow* familyOf(Name name) { return pinPadFamilyOf(name); }
    static const PinPadFamilyRow* familyOf(const std::optional<std::string>& name) {
        return pinPadFamilyOf(asName(name));
    }
    static bool isOrvikPinPad(const std::optional<std::string>& name) { return isOrvikPinPad(asName(name)); }
    static bool isThyronPinPad(const std::optional<std::string>& name) {
        return isThyronPinPad(asName(name));
    }
    static bool isBluepad50PinPad(const std::optional<std::string>& name) {
        return isBluepad50PinPad(asName(name));
    }

    // The filter handed to the accessory picker: YES for a name of any supported model.
    static std::function<bool(std::string_view)> predicateForPinpadNames();

    // Hex text read as UTF-8 text (a card's application names); nothing when it is not hex or not UTF-8.
    static std::optional<std::string> textOfHex(const std::optional<std::string>& hexText);

  private:
    static bool isFamily(Name name, PinPadFamily family) {
        const PinPadFamilyRow* row = pinPadFamilyOf(name);
        return row && row->family == family;
    }
    static Name asName(const std::optional<std::string>& name) {
        return name ? Name(std::string_view(*name)) : std::nullopt;
    }
};

}  // namespace vendamo
