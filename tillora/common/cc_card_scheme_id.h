#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tillora/config/optional_text.h"

namespace vendamo {

// An inclusive range of whole numbers.
class CCRange {
  public:
    // A minimum above the maximum is a programming error (vplatform::ProgrammingError).
    CCRange(std::int64_t min, std::int64_t max);
    static CCRange initWithMinAndMax(std::int64_t min, std::int64_t max) { return {min, max}; }

    std::int64_t min() const { return min_; }
    void setMin(std::int64_t min) { min_ = min; }
    std::int64_t max() const { return max_; }
    void setMax(std::int64_t max) { max_ = max; }

    bool includes(std::int64_t number) const { return min_ <= number && number <= max_; }

  private:
    std::int64_t min_;
    std::int64_t max_;
};

// One card scheme: its identifier, the six-digit BIN ranges that name it and the BINs inside them
// that belong to another scheme. The table's schemes exist once each for the life of the process, so
// they may be compared by identity; lookups answer those instances, or null when nothing matches.
class CCCardSchemeID {
  public:
    using Ptr = std::shared_ptr<const CCCardSchemeID>;

    explicit CCCardSchemeID(std::int32_t cardSchemeID) : cardSchemeID_(cardSchemeID) {}
    CCCardSchemeID(std::int32_t cardSchemeID, std::vector<CCRange> binRange,
                   std::optional<std::vector<CCRange>> exclude)
        : cardSchemeID_(cardSchemeID),
          binRanges_(std::move(binRange)),
          binRangeExclusions_(exclude ? std::move(*exclude) : std::vector<CCRange>{}) {}

    std::int32_t cardSchemeID() const { return cardSchemeID_; }
    void setCardSchemeID(std::int32_t id) { cardSchemeID_ = id; }
    std::int32_t getCardSchemeID() const { return cardSchemeID_; }
    const std::vector<CCRange>& binRanges() const { return binRanges_; }
    void setBinRanges(std::vector<CCRange> ranges) { binRanges_ = std::move(ranges); }
    const std::vector<CCRange>& binRangeExclusions() const { return binRangeExclusions_; }
    void setBinRangeExclusions(std::vector<CCRange> ranges) { binRangeExclusions_ = std::move(ranges); }

    bool isEqualToCardScheme(const CCCardSchemeID& other) const {
        return cardSchemeID_ == other.cardSchemeID_;
    }
    // Not excluded, and inside one of the BIN ranges.
    bool hasIin(std::int64_t number) const;

    // The table, one instance per scheme, made together on first use from any thread.
    static Ptr Visa();
    static Ptr MasterCard();
    static Ptr Maestro();
    static Ptr Amex();
    static Ptr Jcb();
    static Ptr Diners();
    static Ptr Discover();
    static Ptr CarteBleue();
    static Ptr CarteBlanc();
    static Ptr Voyager();
    static Ptr Wex();
    static Ptr ChinaUnionPay();
    static Ptr Style();
    static Ptr ValueLink();
    static Ptr Interac();
    static Ptr Laser();
    static Ptr Cash();
    static Ptr Cheque();
    // All 18 in table order, which is the IIN search order.
    static const std::vector<Ptr>& cardSchemeIds();

    static Ptr cardSchemeIdForInt(long long id);
    // By prefix of an AID given as uppercase hex text (case-sensitive).
    static Ptr cardSchemeIdForAid(const OptionalText& aid);
    // By the first six characters of a text that begins with the card number; they must be digits.
    static Ptr cardSchemeIdForIin(const OptionalText& iin);

  private:
    std::int32_t cardSchemeID_;
    std::vector<CCRange> binRanges_;
    std::vector<CCRange> binRangeExclusions_;
};

// Identifiers a transaction result may carry: 1 to 12, 100, 101, 1241 and 3721; 0 for anything else.
class CCCardSchemeIdEnum {
  public:
    static std::int64_t fromInt(long long value);
};

}  // namespace vendamo
