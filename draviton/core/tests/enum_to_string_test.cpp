/*
 * Checks the text functions of many enumerations with one shared loop over a table. For each row
 * the loop asks for the text of every value from 0 up to the count, then for the values just
 * outside on both sides, and finally compares the pinned texts exactly. A second test covers how a
 * missing text is shown.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "draviton/core/dvt_enum_to_string.h"

namespace draviton {
namespace {

// Each enumeration: its text function, how many values it has, and the texts worth pinning (first,
// last and the irregular ones).
struct Table {
    const char* name;
    // The text functions share one signature, which is what lets a single loop test them all.
    std::function<DVTEnumToString::Text(std::int64_t)> text;
    // Values must run from 0 without gaps. A count of 6 means that 0 to 5 have a text and 6 has
    // none.
    std::int64_t count;
    std::vector<std::pair<std::int64_t, const char*>> pinned;
};

TEST(EnumToString, EveryEnumerationHasItsTextsAndNoneOutsideItsRange) {
    // When an enumeration gains a value, raise its count here: the new value then has a text, and
    // the check just past the old end fails. Texts need not be unique, as brands 3 and 4 both give
    // the same one.
    const std::vector<Table> tables = {
        {"result", DVTEnumToString::stringForResult, 6, {{0, "Unknown"}, {5, "Voided"}}},
        {"reader type", DVTEnumToString::stringForReaderType, 3, {{1, "Audio Jack"}, {2, "Bluetooth"}}},
        {"reader model", DVTEnumToString::stringForReaderModel, 10, {{2, "BTSwipe"}, {9, "R650"}}},
        {"battery", DVTEnumToString::stringForBatteryStatus, 4, {{3, "Plugged In"}}},
        {"reader status",
         DVTEnumToString::stringForCardReaderStatus,
         2,
         {{0, "Available"}, {1, "Connected"}}},
        {"internal state",
         DVTEnumToString::stringForInternalState,
         44,
         {{0, "DVTInternalTransactionStateUnknown"},
          {3, "DVTInternalTransactionStatePendingProcessOptionKeyedEncrypted"},
          {42, "DVTInternalTransactionStateDeferredSwipe"},
          {43, "DVTInternalTransactionStateCompletedGeneralError"}}},
        {"communicator state",
         DVTEnumToString::stringForReaderCommunicatorState,
         9,
         {{5, "DVTReaderCommunicatorStateLockedUtilities"},
          {8, "DVTReaderCommunicatorStateConnectedTransaction"}}},
        {"reader event",
         DVTEnumToString::stringForCardReaderEvent,
         17,
         {{3, "Reader Connection Errored"}, {13, "Audio Permission Not Granted"}, {16, "Battery Updated"}}},
        {"keyed entry", DVTEnumToString::stringForKeyedEntryEvent, 3, {{2, "Card Complete"}}},
        {"cvm", DVTEnumToString::stringForCvm, 3, {{1, "None"}, {2, "Signature"}}},
        {"brand",
         DVTEnumToString::stringForCardBrand,
         16,
         {{2, "China UnionPay"},
          {3, "Diners"},
          {4, "Diners"},
          {6, "Interpayment"},
          {13, "Universal Air Travel Plan"},
          {15, "CardGuard"}}},
        {"reachability", DVTEnumToString::stringForReachability, 3, {{2, "Restricted"}}},
        {"transaction state",
         DVTEnumToString::stringForTransactionState,
         7,
         {{1, "Pending Transactions Parameters"}, {6, "Deferred"}}},
        {"tokenize", DVTEnumToString::stringForTokenizeStatus, 3, {{2, "Created"}}},
        {"event result",
         DVTEnumToString::stringForEventResult,
         4,
         {{2, "Valid No Change"}, {3, "State Change"}}},
        {"event",
         DVTEnumToString::stringForEvent,
         41,
         {{3, "User Request Attach Key CardInfo Encrypted"},
          {8, "User Request Attach QuickChip CardInfo"},
          {20, "DVTTransactionEventReaderComplete"},
          {33, "Manager Report Pending Process Option Quick Chip"},
          {40, "Reader Error"}}},
        {"input method",
         DVTEnumToString::stringForCardInputMethod,
         7,
         {{5, "Swipe Fallback"}, {6, "Quick Chip"}}},
        {"process option", DVTEnumToString::stringForProcessOption, 4, {{3, "Abort"}}},
        {"session event",
         DVTEnumToString::stringForReaderStateManagerEvent,
         18,
         {{0, "Transaction Request Setup"},
          {9, "Reader Report Connection Errored"},
          {17, "Manager Report Connected Transaction"}}},
    };
    for (const auto& table : tables) {
        // Names the row in each failure message, since the value alone would not tell which
        // enumeration failed.
        SCOPED_TRACE(table.name);
        for (std::int64_t v = 0; v < table.count; ++v) {
            const auto text = table.text(v);
            // An ASSERT and not an EXPECT, because the next line looks inside the text and needs
            // it to be there.
            ASSERT_TRUE(text) << v;
            EXPECT_FALSE(text->empty()) << v;
        }
        EXPECT_FALSE(table.text(table.count));
        EXPECT_FALSE(table.text(-1));
        // The loop above accepts any text that is not empty, so only pinned values would reveal
        // two swapped or misspelt texts.
        for (const auto& [value, expected] : table.pinned) EXPECT_EQ(table.text(value), expected) << value;
    }
}

TEST(EnumToString, MissingTextsShowAsNull) {
    // Model 10 is the first value past the ten known ones, 0 to 9, so it has no text and falls
    // back to the placeholder.
    EXPECT_EQ(textOrNull(DVTEnumToString::stringForReaderModel(10)), "(null)");
    EXPECT_EQ(textOrNull(DVTEnumToString::stringForReaderModel(4)), "J420");
}

}  // namespace
}  // namespace draviton
