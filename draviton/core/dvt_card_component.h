#pragma once

// Value objects that the keyed-entry view builds from a field's text on every keystroke: each says
// whether the text is complete, could still become complete, and how it is shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "draviton/common/dvt_card_brand.h"
#include "libinfo/draviton_export.h"
#include "platform/runtime/clock.h"

namespace draviton {

// Base of the card components. string, isValid and isPartiallyValid must be overridden; the base
// versions throw vplatform::ProgrammingError.
class DRAVITON_EXPORT DVTCardComponent {
  public:
    DVTCardComponent() = default;
    explicit DVTCardComponent(std::optional<std::string_view>) {}
    virtual ~DVTCardComponent() = default;

    virtual std::string string() const;
    virtual bool isValid() const;
    virtual bool isPartiallyValid() const;
    virtual std::string formattedString() const { return string(); }
    virtual std::string formattedStringWithTrail() const { return string(); }
};

class DRAVITON_EXPORT DVTCardNumber final : public DVTCardComponent {
  public:
    // Keeps only the decimal digits of the text.
    explicit DVTCardNumber(std::optional<std::string_view> text);
    static DVTCardNumber cardNumberWithString(std::optional<std::string_view> text) {
        return DVTCardNumber(text);
    }

    std::string string() const override { return digits_; }
    std::optional<std::string> first6() const;
    std::optional<std::string> last4() const;
    // The last five digits for American Express, the last four otherwise.
    std::optional<std::string> lastGroup() const;
    // Unknown until six digits are present.
    DVTCardBrand brand() const { return brand_; }
    // 15 for American Express, 14 for Diners, 16 for every other brand.
    std::size_t lengthForCardType() const;

    bool isValidLength() const { return digits_.size() == lengthForCardType(); }
    bool isValidLuhn() const;
    bool isValid() const override { return isValidLength() && isValidLuhn(); }
    bool isPartiallyValid() const override { return digits_.size() <= lengthForCardType(); }

    // Groups of four digits; 4-6-5 for American Express.
    std::string formattedString() const override;
    // The formatted text with a space after a just-completed group, unless the number is complete.
    std::string formattedStringWithTrail() const override;

  private:
    std::string digits_;
    DVTCardBrand brand_ = DVTCardBrandUnknown;
};

class DRAVITON_EXPORT DVTCardExpiry final : public DVTCardComponent {
  public:
    // "MM/YY", "MMYY", "M", "MM/YYYY" and partial forms; unparsable text gives empty parts.
    explicit DVTCardExpiry(std::optional<std::string_view> text);
    static DVTCardExpiry cardExpiryWithString(std::optional<std::string_view> text) {
        return DVTCardExpiry(text);
    }
    // A single month digit other than 0 and 1 gets a leading zero.
    DVTCardExpiry(std::string month, std::string year);

    const std::string& monthText() const { return month_; }
    const std::string& yearText() const { return year_; }
    std::uint64_t month() const;
    // A two-digit year lies in the current century of the platform clock's local date.
    std::uint64_t year() const;

    std::string string() const override { return formattedString(); }
    std::string formattedString() const override;
    std::string formattedStringWithTrail() const override;

    bool isValidLength() const;
    bool isValidDate() const;
    // Valid through the last day of the expiry month.
    bool isValidWithDate(vplatform::SystemTimePoint date) const;
    bool isValid() const override { return isValidLength() && isValidDate(); }
    bool isPartiallyValid() const override;

    // 23:59 local time on the last day of the expiry month.
    vplatform::SystemTimePoint expiryDate() const;

  private:
    std::string month_;
    std::string year_;
};

// Implements neither isValid nor isPartiallyValid: a code is judged only against a brand.
class DRAVITON_EXPORT DVTCardCVV final : public DVTCardComponent {
  public:
    explicit DVTCardCVV(std::optional<std::string_view> text);
    static DVTCardCVV cardCVVWithString(std::optional<std::string_view> text) { return DVTCardCVV(text); }

    std::string string() const override { return digits_; }
    // Four digits for American Express, three for every other brand.
    bool isValidWithBrand(std::int64_t brand) const;
    bool isPartiallyValidWithBrand(std::int64_t brand) const;

  private:
    std::string digits_;
};

class DRAVITON_EXPORT DVTCardZip final : public DVTCardComponent {
  public:
    // Kept exactly as typed: postal codes may hold letters, spaces and punctuation.
    explicit DVTCardZip(std::optional<std::string_view> text);
    static DVTCardZip cardZipWithString(std::optional<std::string_view> text) { return DVTCardZip(text); }

    const std::optional<std::string>& zip() const { return zip_; }
    void setZip(std::optional<std::string> zip) { zip_ = std::move(zip); }
    std::string string() const override { return zip_.value_or(std::string()); }
    // At least five characters.
    bool isValid() const override;
    // At most ten characters.
    bool isPartiallyValid() const override;

  private:
    std::optional<std::string> zip_;
};

}  // namespace draviton
