/*
 * Pins down the card scheme table: lookup by IIN, AID and number, the order of enumeration, and
 * the range type the IIN matching rests on. Most tests walk a table of inputs and expected scheme
 * numbers, with 0 standing for no scheme. Lookups are also compared by pointer, because each
 * scheme is one shared instance, and the last test checks that this holds when several threads use
 * the table at once.
 */
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "tillora/common/cc_card_scheme_id.h"

namespace vendamo {
namespace {

std::int32_t idOf(const CCCardSchemeID::Ptr& scheme) { return scheme ? scheme->cardSchemeID() : 0; }

// Range ends are tested from both sides: 222099 finds nothing and 222100 finds 2, while 272099 is
// the last hit and 272100 is out. Six leading digits decide the result, so a mask that starts at
// the seventh character does no harm, but one at the sixth (41111*) does.
TEST(CardSchemeTable, IinLookupWalksTheTableInOrderWithExclusions) {
    const struct {
        OptionalText iin;
        std::int32_t scheme;  // 0: none
    } cases[] = {
        {"601100", 7},  // excluded from Maestro, which is searched first
        {"601109", 7},           {"601110", 3}, {"601174", 7}, {"601175", 3},
        {"222100", 2},           {"222099", 0}, {"272099", 2}, {"272100", 0},
        {"510000", 2},           {"509999", 3}, {"559999", 2}, {"560000", 3},
        {"599999", 3},           {"644000", 7}, {"659999", 7}, {"699999", 3},
        {"675924", 0},  // excluded from Maestro, and Laser has no ranges
        {"675963", 0},           {"675971", 3}, {"352800", 5}, {"352899", 5},
        {"352900", 0},           {"300000", 6}, {"305999", 6}, {"306000", 0},
        {"309500", 6},           {"340000", 4}, {"379999", 4}, {"400000", 1},
        {"411111******1111", 1},  // a PAN masked after its first six digits
        {"41111*", 0},           {"4111a1", 0}, {"41111", 0},  {"", 0},
        {std::nullopt, 0},       {" 41111", 0}, {"-41111", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iin.value_or("(absent)"));
        const auto scheme = CCCardSchemeID::cardSchemeIdForIin(c.iin);
        EXPECT_EQ(idOf(scheme), c.scheme);
        if (scheme) {
            // Ptr compares by address, so this fails if the IIN lookup returns an equal copy in
            // place of the shared object.
            EXPECT_EQ(scheme, CCCardSchemeID::cardSchemeIdForInt(c.scheme)) << "the table's instance";
        }
    }
}

// The whole prefix must be present and the rest is free: A000000003 finds 1, yet one character
// less finds nothing. A0000000041010 and A0000000043060 share their first ten characters and still
// give 2 and 3, so those ten alone must not decide.
TEST(CardSchemeTable, AidPrefixesAreTestedInOrderAndCaseSensitively) {
    const struct {
        OptionalText aid;
        std::int32_t scheme;
    } cases[] = {
        {"A0000000031010", 1},
        {"A0000000980840", 1},
        {"A0000002410010", 1},
        {"A0000000041010", 2},
        {"A0000000043060", 3},
        {"A00000002501", 4},
        {"A0000000651010", 5},
        {"A0000003241010", 7},
        {"A0000001523010", 6},
        {"A0000001884443", 6},
        {"A0000000042203", 0},  // the MasterCard RID, but neither listed application
        {"A00000000410", 0},
        {"a0000000031010", 0},
        {"A000000003", 1},
        {"A00000000", 0},
        {"", 0},
        {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aid.value_or("(absent)"));
        EXPECT_EQ(idOf(CCCardSchemeID::cardSchemeIdForAid(c.aid)), c.scheme);
    }
}

TEST(CardSchemeTable, IdentifiersOrderAndEnumeration) {
    const std::vector<std::int32_t> expected{1,  2,  3,  4,   5,   6,    7,    8,    9,
                                             10, 11, 12, 100, 101, 1241, 3721, 9401, 9402};
    std::vector<std::int32_t> ids;
    for (const auto& s : CCCardSchemeID::cardSchemeIds()) ids.push_back(s->cardSchemeID());
    EXPECT_EQ(ids, expected);

    // Listed in the same order as the expected numbers, since the loop pairs both by index. A new
    // scheme needs an entry in each list and a larger array size.
    const std::array<CCCardSchemeID::Ptr, 18> named{
        CCCardSchemeID::Visa(),     CCCardSchemeID::MasterCard(), CCCardSchemeID::Maestro(),
        CCCardSchemeID::Amex(),     CCCardSchemeID::Jcb(),        CCCardSchemeID::Diners(),
        CCCardSchemeID::Discover(), CCCardSchemeID::CarteBleue(), CCCardSchemeID::CarteBlanc(),
        CCCardSchemeID::Voyager(),  CCCardSchemeID::Wex(),        CCCardSchemeID::ChinaUnionPay(),
        CCCardSchemeID::Style(),    CCCardSchemeID::ValueLink(),  CCCardSchemeID::Interac(),
        CCCardSchemeID::Laser(),    CCCardSchemeID::Cash(),       CCCardSchemeID::Cheque()};
    for (std::size_t i = 0; i < named.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(named[i], CCCardSchemeID::cardSchemeIds()[i]);
        EXPECT_EQ(CCCardSchemeID::cardSchemeIdForInt(expected[i]), named[i]);
        EXPECT_EQ(named[i]->getCardSchemeID(), expected[i]);
    }
    EXPECT_EQ(CCCardSchemeID::cardSchemeIdForInt(0), nullptr);
    EXPECT_EQ(CCCardSchemeID::cardSchemeIdForInt(13), nullptr);

    // fromInt accepts fewer numbers than the table holds: 9401 and 9402 are found by
    // cardSchemeIdForInt above, but become 0 here.
    const struct {
        long long in, out;
    } enumCases[] = {{0, 0},   {1, 1},       {12, 12},     {13, 0},   {99, 0},   {100, 100}, {101, 101},
                     {102, 0}, {1241, 1241}, {3721, 3721}, {9401, 0}, {9402, 0}, {-1, 0}};
    for (const auto& c : enumCases) EXPECT_EQ(CCCardSchemeIdEnum::fromInt(c.in), c.out) << c.in;

    // Equality is by identifier, not by identity.
    EXPECT_TRUE(CCCardSchemeID(2).isEqualToCardScheme(*CCCardSchemeID::MasterCard()));
    EXPECT_FALSE(CCCardSchemeID(3).isEqualToCardScheme(*CCCardSchemeID::MasterCard()));
}

TEST(CardSchemeTable, RangesAreInclusiveAndRefuseAnInvertedPair) {
    const CCRange r(10, 20);
    EXPECT_FALSE(r.includes(9));
    EXPECT_TRUE(r.includes(10));
    EXPECT_TRUE(r.includes(20));
    EXPECT_FALSE(r.includes(21));
    EXPECT_TRUE(CCRange(5, 5).includes(5));
    try {
        CCRange(21, 20);
        // Reached only if the constructor did not throw.
        FAIL() << "an inverted range was accepted";
    } catch (const vplatform::ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "Minimum must be less than or equal to maximum");
    }
    // A scheme of its own: exclusions win over ranges.
    const CCCardSchemeID own(42, {{100, 199}}, std::vector<CCRange>{{150, 150}});
    // The exclusion covers the single value 150, so its neighbour 149 still matches through 100 to
    // 199.
    EXPECT_TRUE(own.hasIin(149));
    EXPECT_FALSE(own.hasIin(150));
    EXPECT_FALSE(own.hasIin(200));
    EXPECT_FALSE(CCCardSchemeID(8).hasIin(400000)) << "a scheme without ranges matches nothing";
}

// First use from eight threads at once: every thread sees the same single instance of each scheme.
TEST(CardSchemeTable, FirstUseFromEightThreadsMakesOneInstancePerScheme) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed. The pointers are compared and never dereferenced.
    std::vector<std::vector<const CCCardSchemeID*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds each thread until all eight have arrived, so that their first calls overlap.
            start.arrive_and_wait();
            // Alternate the entry points so that threads race on different first calls.
            const auto first =
                t % 2 ? CCCardSchemeID::Cheque() : CCCardSchemeID::cardSchemeIdForIin("601100");
            (void)first;
            for (const auto& s : CCCardSchemeID::cardSchemeIds()) seen[t].push_back(s.get());
            seen[t].push_back(CCCardSchemeID::Visa().get());
            seen[t].push_back(CCCardSchemeID::cardSchemeIdForAid("A0000000043060").get());
        });
    }
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (auto& th : threads) th.join();
    // 18 schemes from the enumeration plus the two lookups after it. An assertion, because indexes
    // 18 and 19 are read below.
    ASSERT_EQ(seen[0].size(), 20u);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
    // Index 18 came from Visa(), which is first in the enumeration; index 19 came from the Maestro
    // AID, and Maestro is third.
    EXPECT_EQ(seen[0][18], seen[0][0]);
    EXPECT_EQ(seen[0][19], seen[0][2]);
}

}  // namespace
}  // namespace vendamo
