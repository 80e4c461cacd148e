/*
 * Holds one fixed table of card schemes and finds entries in it by identifier, by AID prefix or by
 * the first six digits of a card number. The table is built on first access, and the named
 * accessors and lookups hand out shared pointers to its constant instances. Row order carries
 * meaning twice: the accessors index by position, and the card number lookup returns the first row
 * that accepts the number.
 */
#include "tillora/common/cc_card_scheme_id.h"

#include <algorithm>
#include <array>

#include "platform/core/error.h"

namespace vendamo {

// Equal bounds are allowed and describe a single BIN, such as 601174 to 601174.
CCRange::CCRange(std::int64_t min, std::int64_t max) : min_(min), max_(max) {
    if (min > max) throw vplatform::ProgrammingError("Minimum must be less than or equal to maximum");
}

bool CCCardSchemeID::hasIin(std::int64_t number) const {
    const auto in = [number](const CCRange& r) { return r.includes(number); };
    // Exclusions are tested first and win over the ranges. 601100 lies inside Maestro's 560000 to
    // 699999 but is excluded there, so the search goes on to Discover.
    if (std::any_of(binRangeExclusions_.begin(), binRangeExclusions_.end(), in)) return false;
    return std::any_of(binRanges_.begin(), binRanges_.end(), in);
}

namespace {

// These positions must match the rows of makeTable one for one. A row added in one place has to be
// added at the same place in the other, or the accessors return the wrong scheme.
enum Row : std::size_t {
    kVisa,
    kMasterCard,
    kMaestro,
    kAmex,
    kJcb,
    kDiners,
    kDiscover,
    kCarteBleue,
    kCarteBlanc,
    kVoyager,
    kWex,
    kChinaUnionPay,
    kStyle,
    kValueLink,
    kInterac,
    kLaser,
    kCash,
    kCheque,
    kRowCount,
};

// The BINs Discover owns inside the Maestro range.
std::vector<CCRange> discoverRanges() {
    return {{601100, 601109}, {601120, 601149}, {601174, 601174},
            {601177, 601179}, {601186, 601199}, {644000, 659999}};
}

std::vector<CCCardSchemeID::Ptr> makeTable() {
    // Maestro's exclusions start from Discover's own ranges, so a change to those ranges applies
    // to both schemes; five further entries are then added.
    auto maestroExclusions = discoverRanges();
    for (const CCRange r : {CCRange{675924, 675924}, CCRange{675938, 675938}, CCRange{675940, 675940},
                            CCRange{675963, 675970}, CCRange{675976, 675976}})
        maestroExclusions.push_back(r);
    const auto ranged = [](std::int32_t id, std::vector<CCRange> bins,
                           std::optional<std::vector<CCRange>> exclude = std::nullopt) {
        return std::make_shared<const CCCardSchemeID>(id, std::move(bins), std::move(exclude));
    };
    // A scheme made this way has no ranges, so hasIin is false for it and a card number never
    // leads to it.
    const auto plain = [](std::int32_t id) { return std::make_shared<const CCCardSchemeID>(id); };
    // Identifiers are not positions: the row kStyle is at index 12 and has identifier 100.
    return {
        ranged(1, {{400000, 499999}}),
        ranged(2, {{222100, 272099}, {510000, 559999}}),
        ranged(3, {{500000, 509999}, {560000, 699999}}, std::move(maestroExclusions)),
        ranged(4, {{340000, 349999}, {370000, 379999}}),
        ranged(5, {{352800, 352899}}),
        ranged(6, {{300000, 305999}, {309500, 309599}, {360000, 369999}, {380000, 399999}}),
        ranged(7, discoverRanges()),
        plain(8),
        plain(9),
        plain(10),
        plain(11),
        plain(12),
        plain(100),
        plain(101),
        plain(1241),
        plain(3721),
        plain(9401),
        plain(9402),
    };
}

// A function-local static: made once, even when several threads ask first at the same moment.
const std::vector<CCCardSchemeID::Ptr>& table() {
    // The vector is never deleted, so the reference stays valid until the process ends, even while
    // other static objects are being destroyed.
    static const auto* rows = new std::vector<CCCardSchemeID::Ptr>(makeTable());
    return *rows;
}

}  // namespace

CCCardSchemeID::Ptr CCCardSchemeID::Visa() { return table()[kVisa]; }
CCCardSchemeID::Ptr CCCardSchemeID::MasterCard() { return table()[kMasterCard]; }
CCCardSchemeID::Ptr CCCardSchemeID::Maestro() { return table()[kMaestro]; }
CCCardSchemeID::Ptr CCCardSchemeID::Amex() { return table()[kAmex]; }
CCCardSchemeID::Ptr CCCardSchemeID::Jcb() { return table()[kJcb]; }
CCCardSchemeID::Ptr CCCardSchemeID::Diners() { return table()[kDiners]; }
CCCardSchemeID::Ptr CCCardSchemeID::Discover() { return table()[kDiscover]; }
CCCardSchemeID::Ptr CCCardSchemeID::CarteBleue() { return table()[kCarteBleue]; }
CCCardSchemeID::Ptr CCCardSchemeID::CarteBlanc() { return table()[kCarteBlanc]; }
CCCardSchemeID::Ptr CCCardSchemeID::Voyager() { return table()[kVoyager]; }
CCCardSchemeID::Ptr CCCardSchemeID::Wex() { return table()[kWex]; }
CCCardSchemeID::Ptr CCCardSchemeID::ChinaUnionPay() { return table()[kChinaUnionPay]; }
CCCardSchemeID::Ptr CCCardSchemeID::Style() { return table()[kStyle]; }
CCCardSchemeID::Ptr CCCardSchemeID::ValueLink() { return table()[kValueLink]; }
CCCardSchemeID::Ptr CCCardSchemeID::Interac() { return table()[kInterac]; }
CCCardSchemeID::Ptr CCCardSchemeID::Laser() { return table()[kLaser]; }
CCCardSchemeID::Ptr CCCardSchemeID::Cash() { return table()[kCash]; }
CCCardSchemeID::Ptr CCCardSchemeID::Cheque() { return table()[kCheque]; }

const std::vector<CCCardSchemeID::Ptr>& CCCardSchemeID::cardSchemeIds() { return table(); }

CCCardSchemeID::Ptr CCCardSchemeID::cardSchemeIdForInt(long long id) {
    // The stored identifier is widened for the comparison, so a number beyond 32 bits matches
    // nothing instead of wrapping onto a real identifier.
    for (const auto& scheme : table()) {
        if (scheme->cardSchemeID() == id) return scheme;
    }
    return nullptr;
}

CCCardSchemeID::Ptr CCCardSchemeID::cardSchemeIdForAid(const OptionalText& aid) {
    if (!aid) return nullptr;
    struct Prefix {
        std::string_view rid;
        Row row;
    };
    // No prefix here begins with another, so their order does not affect the result. The
    // MasterCard and Maestro entries share A000000004 and are told apart by the digits after it;
    // an AID with other digits there gives null.
    static constexpr std::array<Prefix, 10> kPrefixes{{
        {"A000000003", kVisa},
        {"A000000098", kVisa},
        {"A000000241", kVisa},
        {"A0000000041010", kMasterCard},
        {"A0000000043060", kMaestro},
        {"A000000025", kAmex},
        {"A000000065", kJcb},
        {"A000000324", kDiscover},
        {"A000000152", kDiners},
        {"A000000188", kDiners},
    }};
    for (const auto& p : kPrefixes) {
        if (aid->starts_with(p.rid)) return table()[p.row];
    }
    return nullptr;
}

CCCardSchemeID::Ptr CCCardSchemeID::cardSchemeIdForIin(const OptionalText& iin) {
    // Longer text is accepted, but only its first six characters are read.
    if (!iin || iin->size() < 6) return nullptr;
    std::int64_t number = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = (*iin)[i];
        if (c < '0' || c > '9') return nullptr;
        number = number * 10 + (c - '0');
    }
    // "601100" becomes 601100, is refused by Maestro's exclusions and is found at Discover.
    // "675924" is also excluded from Maestro but lies in no other range, so the result is null.
    for (const auto& scheme : table()) {
        if (scheme->hasIin(number)) return scheme;
    }
    return nullptr;
}

// The table's identifiers 9401 and 9402 are not accepted here and give 0, although
// cardSchemeIdForInt finds them.
std::int64_t CCCardSchemeIdEnum::fromInt(long long value) {
    if ((value >= 1 && value <= 12) || value == 100 || value == 101 || value == 1241 || value == 3721)
        return value;
    return 0;
}

}  // namespace vendamo
