/*
 * Pins down the plain records and abstract interfaces of a card payment. Results are built by
 * hand, one well filled and one nearly empty, and read back partly through the base class, so
 * arguments lost or swapped on the way to the getters show up. The check list is tested on its
 * start values and on being reset by assignment.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <type_traits>

#include "tillora/config/currency_impl.h"
#include "tillora/pinpad/pin_pad.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_check_list.h"

namespace vendamo {
namespace {

// The engine reaches drivers and the host through these protocols only; none can be made on its own.
static_assert(std::is_abstract_v<PinPad> && std::has_virtual_destructor_v<PinPad>);
// For the delegates only abstractness is checked, not a virtual destructor as for PinPad.
static_assert(std::is_abstract_v<PinPadConnectionDelegate> && std::is_abstract_v<PinPadCheckDelegate>);

TEST(StandaloneTransactionResultRecord, CarriesBaseAndCardFieldsAndAllowsAbsentObjects) {
    const auto gbp = std::make_shared<CurrencyImpl>("826", "GBP", 2, "£");
    const StandaloneTransactionResult partial(kTransactionResultPartiallyApproved, kTransactionStateCommitted,
                                              "A1B2C3", 0, "REF-9", "411111******1111", "1300", "1000",
                                              "02/01/2026 03:04:05", "02/01/2026 02:04:05", nullptr, nullptr,
                                              "CARDREF", gbp);
    // Reading through the base shows that the constructor hands these arguments on. Several
    // neighbours share a type, so the compiler would not notice a swap.
    const TransactionResult& base = partial;
    // The literal pins the number behind the constant, so renumbering the enum fails here.
    EXPECT_EQ(base.transactionResult(), 1);
    EXPECT_EQ(base.amount(), "1300") << "the requested amount plus gratuity";
    EXPECT_EQ(partial.amountAuthorisedOnline(), "1000") << "the approved part travels separately";
    EXPECT_EQ(base.vureDuduReference(), "REF-9");
    // The two date arguments are an hour apart so that mixing them up is visible.
    EXPECT_EQ(base.dateTimeUTC(), "02/01/2026 02:04:05");
    EXPECT_EQ(base.transactionCurrency(), gbp);
    EXPECT_EQ(base.cardSchemeId(), 0u);
    EXPECT_EQ(partial.state(), 1);
    EXPECT_EQ(partial.transactionType(), 0);
    EXPECT_EQ(partial.authCode(), "A1B2C3");
    EXPECT_EQ(partial.maskPan(), "411111******1111");
    EXPECT_EQ(partial.cardReference(), "CARDREF");

    // An offline declined refund: no reference, card hash, card reference or receipt.
    const StandaloneTransactionResult declined(
        kTransactionResultDeclined, kTransactionStateUncommitted, std::nullopt, 1, std::nullopt, std::nullopt,
        "500", std::nullopt, "02/01/2026 03:04:05", std::nullopt, nullptr, nullptr, std::nullopt, nullptr);
    EXPECT_EQ(declined.transactionType(), 1);
    // Absent text comes back as nullopt and absent objects as null pointers, so callers must test
    // before use.
    EXPECT_EQ(declined.vureDuduReference(), std::nullopt);
    EXPECT_EQ(declined.cardHash(), nullptr);
    EXPECT_EQ(declined.cardReference(), std::nullopt);
    EXPECT_EQ(declined.receiptData(), nullptr);
    EXPECT_EQ(declined.transactionCurrency(), nullptr);
}

TEST(TransactionCheckListRecord, OnlyTerminateFlagsStartSet) {
    const TransactionCheckList list;
    static_assert(sizeof(TransactionCheckList) == 31 * sizeof(bool), "31 flags and nothing else");
    // Viewing the record as an array finds a flag that starts set without having to name it. A new
    // flag stops the build until both 31s are raised.
    const auto flags = std::bit_cast<std::array<bool, 31>>(list);
    int set = 0;
    for (const bool flag : flags) set += flag ? 1 : 0;
    EXPECT_EQ(set, 2);
    EXPECT_TRUE(list.sendAbortCommandWhenTerminating);
    EXPECT_TRUE(list.merchantCanTerminate);

    // A fresh record is how a driver resets: every flag back to its start value.
    TransactionCheckList used;
    used.cardInserted = used.transactionApproved = used.successTonePlayed = true;
    used.merchantCanTerminate = used.sendAbortCommandWhenTerminating = false;
    // Assigning a fresh record also brings back the two flags that start true, which zeroing would
    // not.
    used = TransactionCheckList{};
    EXPECT_FALSE(used.cardInserted || used.transactionApproved || used.successTonePlayed);
    EXPECT_TRUE(used.merchantCanTerminate && used.sendAbortCommandWhenTerminating);
}

}  // namespace
}  // namespace vendamo
