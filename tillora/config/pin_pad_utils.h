#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendamo {

// The PIN-pad model, told from the configured accessory name by its prefix (case-sensitive). It sits
// with the configuration, which branches on the model, so that every folder above can ask it.
class PinPadUtils {
  public:
    using Name = std::optional<std::string_view>;

    static constexpr std::array<std::string_view, 2> kOrvikPrefixes{"Orvik", "WorldPay-A"};
    static constexpr std::array<std::string_view, 3> kThyronPrefixes{"PayCell_MPT", "Thyron-MPT", "PosMate"};
    static constexpr std::array<std::string_view, 1> kBluepad50Prefixes{"DBP0"};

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

    static bool isOrvikPinPad(Name name) { return name && stringHasPrefixInArray(*name, kOrvikPrefixes); }
    static bool isThyronPinPad(Name name) { return name && stringHasPrefixInArray(*name, kThyronPrefixes); }
    static bool isBluepad50PinPad(Name name) {
        return name && stringHasPrefixInArray(*name, kBluepad50Prefixes);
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
    static Name asName(const std::optional<std::string>& name) {
        return name ? Name(std::string_view(*name)) : std::nullopt;
    }
};

}  // namespace vendamo
