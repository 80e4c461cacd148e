/*
 * Checks the display texts of the enumerations from two sides. The first test takes a table row
 * per enumeration, walks its values from 0 up to the stated count and then steps just outside the
 * range at both ends. The last test joins the texts of an enumeration into one string and compares
 * it with the full expected list. Both depend on values that run from 0 without a gap, so an added
 * enumerator needs its count and its expected list changed together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "draviton/common/dvt_enum_to_string.h"

namespace draviton {
namespace {

// Each enumeration: its text function, how many values it has, and the texts worth pinning (first,
// last and the irregular ones).
struct NameTable {
    const char* name;
    // Takes the raw number instead of an enumerator type, which lets one table hold the functions
    // of different enumerations and lets the test pass numbers that are no enumerator.
    std::function<DVTEnumToString::Text(std::int64_t)> text;
    // Both the number of values and the first number without a text: with 16 brands, 0 to 15 must
    // have one and 16 must not.
    std::int64_t count;
    std::vector<std::pair<std::int64_t, const char*>> pinned;
};

TEST(EnumToString, EveryEnumerationHasItsTextsAndNoneOutsideItsRange) {
    // Reader status and session events have no unknown member, so their 0 is already a real value
    // and is pinned. Brands 3 and 4 share the text Diners, which means a text cannot always be
    // turned back into its enumerator. Event 20 shows its full enumerator name among otherwise
    // spaced texts.
    const std::vector<NameTable> tables = {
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
        // The assertions below are shared by all tables; without the table's name a failure would
        // give only a number.
        SCOPED_TRACE(table.name);
        for (std::int64_t v = 0; v < table.count; ++v) {
            const auto text = table.text(v);
            // Ends the test on failure, because the next check reads through the text. The
            // remaining tables are then not run, so one missing text can hide others.
            ASSERT_TRUE(text) << v;
            // A text that is present but blank would pass the check above.
            EXPECT_FALSE(text->empty()) << v;
        }
        // Catches an enumeration that grew while the count here did not: a seventh result with a
        // text of its own would make number 6 answer.
        EXPECT_FALSE(table.text(table.count));
        // The argument is signed, so a negative number can reach the function and has to be
        // refused like one that is too large.
        EXPECT_FALSE(table.text(-1));
        // Compares characters, not addresses, although the expected side is a plain C string.
        for (const auto& [value, expected] : table.pinned) EXPECT_EQ(table.text(value), expected) << value;
    }
}

TEST(EnumToString, MissingTextsShowAsNull) {
    // The highest reader model is 9, so 10 has no text and takes the printable placeholder, while
    // 4 below passes its own text through unchanged.
    EXPECT_EQ(textOrNull(DVTEnumToString::stringForReaderModel(10)), "(null)");
    EXPECT_EQ(textOrNull(DVTEnumToString::stringForReaderModel(4)), "J420");
}

// Every display text, in value order. The texts reach log lines, model descriptions, a prompt and a
// server payload, so a misspelt one is a visible fault that the pinned samples above would miss.
TEST(EnumToString, EveryTextInValueOrder) {
    using Fn = DVTEnumToString::Text (*)(std::int64_t);
    // Builds the list by asking for 0, 1, 2 and so on until a number has no text, so no count is
    // needed. For stringForCvm it stops at 3 with Unknown|None|Signature. A missing text in the
    // middle cuts the list short and the comparison fails; a function that answered every number
    // would never let the loop end.
    const auto all = [](Fn text) {
        std::string out;
        // The bar goes before each text except the one for 0, so no bar trails the last text. A
        // blank text in the middle would leave two bars side by side.
        for (std::int64_t v = 0; text(v); ++v) out.append(v ? "|" : "").append(*text(v));
        return out;
    };
    // The place of a name is its value, so the order must follow the enumeration: index 3 is
    // PendingProcessOptionKeyedEncrypted and index 43 CompletedGeneralError. The prefix they share
    // is left out here and added in the loop below.
    const std::string kStates[] = {"Unknown",
                                   "PendingTransactionParameters",
                                   "PendingCardInput",
                                   "PendingProcessOptionKeyedEncrypted",
                                   "PendingProcessOptionKeyedUnencrypted",
                                   "PendingProcessOptionSwipe",
                                   "PendingProcessOptionDip",
                                   "PendingProcessOptionTap",
                                   "PendingProcessOptionQuickChip",
                                   "ProcessingKeyed",
                                   "ProcessingSwipe",
                                   "ProcessingDip",
                                   "ProcessingTap",
                                   "ProcessingQuickChip",
                                   "ConfirmingDip",
                                   "ConfirmingTap",
                                   "PendingCvmKeyed",
                                   "PendingCvmSwipe",
                                   "PendingCvmDip",
                                   "PendingCvmTap",
                                   "PendingCvmQuickChip",
                                   "CompletedKeyedApproved",
                                   "CompletedKeyedDeclined",
                                   "CompletedKeyedErrored",
                                   "CompletedKeyedAborted",
                                   "CompletedSwipeApproved",
                                   "CompletedSwipeDeclined",
                                   "CompletedSwipeErrored",
                                   "CompletedSwipeAborted",
                                   "CompletedDipApproved",
                                   "CompletedDipDeclined",
                                   "CompletedDipErrored",
                                   "CompletedDipAborted",
                                   "CompletedTapApproved",
                                   "CompletedTapDeclined",
                                   "CompletedTapErrored",
                                   "CompletedTapAborted",
                                   "CompletedQuickChipApproved",
                                   "CompletedQuickChipDeclined",
                                   "CompletedQuickChipErrored",
                                   "CompletedQuickChipAborted",
                                   "DeferredKeyed",
                                   "DeferredSwipe",
                                   "CompletedGeneralError"};
    std::string states;
    // The string itself tells whether a bar is due: it is empty only before the first name,
    // because each pass adds at least the prefix. The names are std::string, which is what allows
    // a literal to be joined to them with a plus.
    for (const auto& name : kStates)
        states.append(states.empty() ? "" : "|").append("DVTInternalTransactionState" + name);
    // Built like the states above, since these texts are also full enumerator names. Order counts
    // here too: LockedUtilities belongs at 5, after the other utilities states and before the
    // transaction ones.
    const std::string kCommunicator[] = {"Unknown",
                                         "Idle",
                                         "IdleUtilities",
                                         "ConnectingUtilities",
                                         "ConnectedUtilities",
                                         "LockedUtilities",
                                         "IdleTransaction",
                                         "ConnectingTransaction",
                                         "ConnectedTransaction"};
    std::string communicator;
    for (const auto& name : kCommunicator)
        communicator.append(communicator.empty() ? "" : "|").append("DVTReaderCommunicatorState" + name);

    // Actual list first, expected list second. Neighbouring literals are joined by the compiler,
    // so one may break in the middle of a text; the blank before the closing quote is then part of
    // that text, as in Battery Updated. A text changed on purpose has to be changed here and,
    // where it is pinned, in the first test.
    const std::pair<std::string, std::string> tables[] = {
        {all(DVTEnumToString::stringForResult), "Unknown|Approved|Declined|Errored|Aborted|Voided"},
        {all(DVTEnumToString::stringForReaderType), "Unknown|Audio Jack|Bluetooth"},
        {all(DVTEnumToString::stringForReaderModel),
         "Unknown|Shuttle|BTSwipe|J310|J420|R850|R820|J450|R620|R650"},
        {all(DVTEnumToString::stringForBatteryStatus), "Unknown|Low|Nominal|Plugged In"},
        {all(DVTEnumToString::stringForCardReaderStatus), "Available|Connected"},
        {all(DVTEnumToString::stringForInternalState), states},
        {all(DVTEnumToString::stringForReaderCommunicatorState), communicator},
        {all(DVTEnumToString::stringForCardReaderEvent),
         "Unknown|Reader Disconnected|Connected|Reader Connection Errored|Card Swiped|Card Swipe Errored|"
         "Card Inserted|Card Insert Errored|Card Removed|Card Tapped|Card Tap Errored|Reader Update Started|"
         "Reader Update Completed|Audio Permission Not Granted|Reader Fatal Error|Connecting|Battery "
         "Updated"},
        {all(DVTEnumToString::stringForKeyedEntryEvent), "Unknown|Card Incomplete|Card Complete"},
        {all(DVTEnumToString::stringForCvm), "Unknown|None|Signature"},
        {all(DVTEnumToString::stringForCardBrand),
         "Unknown|American Express|China UnionPay|Diners|Diners|Discover|Interpayment|Instapayment|JCB|"
         "Maestro|Dankort|MasterCard|Visa|Universal Air Travel Plan|Verve|CardGuard"},
        {all(DVTEnumToString::stringForReachability), "Unknown|Full|Restricted"},
        {all(DVTEnumToString::stringForTransactionState),
         "Unknown|Pending Transactions Parameters|Pending Card Input|Pending Process Option|Processing|"
         "Completed|Deferred"},
        {all(DVTEnumToString::stringForTokenizeStatus), "Unknown|Pending|Created"},
        {all(DVTEnumToString::stringForEventResult), "Unknown|Invalid|Valid No Change|State Change"},
        {all(DVTEnumToString::stringForEvent),
         "Unknown|Create Transaction|User Request Begin Transaction|User Request Attach Key CardInfo "
         "Encrypted|"
         "User Request Attach Key CardInfo Unencrypted|User Request Attach Swipe CardInfo|"
         "User Request Attach Dip CardInfo|User Request Attach Tap CardInfo|"
         "User Request Attach QuickChip CardInfo|User Request Resume Deferred|"
         "User Request Process With Valid Credentials|User Request Process With Invalid Credentials|"
         "User Request Defer|User Request Abort|Api Approval|Api Decline|Api Error|Reader Request "
         "Confirmation|"
         "Api Confirmation Success|Api Confirmation Fail|DVTTransactionEventReaderComplete|Api Request No "
         "Cvm|"
         "User Request Attach Cvm|Reader Disconnect|User Remove Card|Manager Report Unknown|"
         "Manager Report Pending Transaction Parameters|Manager Report Pending Card Input|"
         "Manager Report Pending Process Option Keyed Encrypted|"
         "Manager Report Pending Process Option Keyed Unencrypted|Manager Report Pending Process Option "
         "Swipe|"
         "Manager Report Pending Process Option Dip|Manager Report Pending Process Option Tap|"
         "Manager Report Pending Process Option Quick Chip|Manager Report Processing|Manager Report "
         "Confirming|"
         "Manager Report Pending Cvm|Manager Report Completed|Manager Report Deferred Keyed|"
         "Manager Report Deferred Swipe|Reader Error"},
        {all(DVTEnumToString::stringForCardInputMethod),
         "Unknown|Key|Swipe|Dip|Tap|Swipe Fallback|Quick Chip"},
        {all(DVTEnumToString::stringForProcessOption), "Unknown|Process|Defer|Abort"},
        {all(DVTEnumToString::stringForReaderStateManagerEvent),
         "Transaction Request Setup|Transaction Request Cleanup|Utilities Request Auto Config|"
         "Utilities Request Reader Update|Utilities Request Open Session|Utilities Request Close Session|"
         "Reader Report Disconnected|Reader Report Connected|Reader Report Connecting|"
         "Reader Report Connection Errored|Manager Report Idle|Manager Report Idle Utilities|"
         "Manager Report Connecting Utilities|Manager Report Connected Utilities|"
         "Manager Report Locked Utilities|Manager Report Idle Transaction|"
         "Manager Report Connecting Transaction|Manager Report Connected Transaction"},
    };
    // A failure prints both full lists, which show what enumeration they belong to. The check does
    // not stop the test, so one run reports the differences of all enumerations.
    for (const auto& [actual, expected] : tables) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace draviton
