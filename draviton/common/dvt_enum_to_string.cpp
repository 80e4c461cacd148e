/*
 * Turns the raw number of an enumeration into a fixed text by using it as an index into a constant
 * table. Every public method names its table and hands it with the value to lookup, which does the
 * range check, so an entry's position in a table is the enumeration's value. There is no mutable
 * state and no required order of calls. The texts are views of string literals, so they stay valid
 * for the life of the program and nobody frees them.
 */
#include "draviton/common/dvt_enum_to_string.h"

#include <iterator>

namespace draviton {

namespace {

using Text = DVTEnumToString::Text;

// N is deduced from the array passed in, so the bound follows the table when entries are added and
// no caller passes a length. Taking the array by reference is what keeps its size; as a pointer it
// would be lost.
template <std::size_t N>
Text lookup(const std::string_view (&texts)[N], std::int64_t value) {
    // The sign is tested first, so the cast only sees values from 0 up and the comparison with the
    // unsigned N is exact. For the three entries of kCvm, 2 passes and yields "Signature", while 3
    // and -1 yield nothing, which textOrNull shows as "(null)".
    if (value < 0 || static_cast<std::uint64_t>(value) >= N) return std::nullopt;
    return texts[value];
}

// Position is meaning in this table and those below: a new text belongs at the index of its
// enumeration value, and inserting one in the middle shifts every later value to the wrong text.
// Here 1 gives "Approved" and 5 gives "Voided".
constexpr std::string_view kResult[] = {"Unknown", "Approved", "Declined", "Errored", "Aborted", "Voided"};
constexpr std::string_view kReaderType[] = {"Unknown", "Audio Jack", "Bluetooth"};
constexpr std::string_view kReaderModel[] = {"Unknown", "Shuttle", "BTSwipe", "J310", "J420",
                                             "R850",    "R820",    "J450",    "R620", "R650"};
constexpr std::string_view kBatteryStatus[] = {"Unknown", "Low", "Nominal", "Plugged In"};
// Has no "Unknown" entry: 0 is already a real status, so a zero-initialised value reads as
// "Available".
constexpr std::string_view kCardReaderStatus[] = {"Available", "Connected"};
// From 21 to 40 the completed states run in groups of four, by input method (keyed, swipe, dip,
// tap, quick chip) and then by outcome (approved, declined, errored, aborted): 31 is 21 + 4 * 2 +
// 2, a dip that errored. Confirming states exist for dip and tap only and deferred ones for keyed
// and swipe only, so no single offset leads from one phase to the next for all methods.
constexpr std::string_view kInternalState[] = {
    "DVTInternalTransactionStateUnknown",
    "DVTInternalTransactionStatePendingTransactionParameters",
    "DVTInternalTransactionStatePendingCardInput",
    "DVTInternalTransactionStatePendingProcessOptionKeyedEncrypted",
    "DVTInternalTransactionStatePendingProcessOptionKeyedUnencrypted",
    "DVTInternalTransactionStatePendingProcessOptionSwipe",
    "DVTInternalTransactionStatePendingProcessOptionDip",
    "DVTInternalTransactionStatePendingProcessOptionTap",
    "DVTInternalTransactionStatePendingProcessOptionQuickChip",
    "DVTInternalTransactionStateProcessingKeyed",
    "DVTInternalTransactionStateProcessingSwipe",
    "DVTInternalTransactionStateProcessingDip",
    "DVTInternalTransactionStateProcessingTap",
    "DVTInternalTransactionStateProcessingQuickChip",
    "DVTInternalTransactionStateConfirmingDip",
    "DVTInternalTransactionStateConfirmingTap",
    "DVTInternalTransactionStatePendingCvmKeyed",
    "DVTInternalTransactionStatePendingCvmSwipe",
    "DVTInternalTransactionStatePendingCvmDip",
    "DVTInternalTransactionStatePendingCvmTap",
    "DVTInternalTransactionStatePendingCvmQuickChip",
    "DVTInternalTransactionStateCompletedKeyedApproved",
    "DVTInternalTransactionStateCompletedKeyedDeclined",
    "DVTInternalTransactionStateCompletedKeyedErrored",
    "DVTInternalTransactionStateCompletedKeyedAborted",
    "DVTInternalTransactionStateCompletedSwipeApproved",
    "DVTInternalTransactionStateCompletedSwipeDeclined",
    "DVTInternalTransactionStateCompletedSwipeErrored",
    "DVTInternalTransactionStateCompletedSwipeAborted",
    "DVTInternalTransactionStateCompletedDipApproved",
    "DVTInternalTransactionStateCompletedDipDeclined",
    "DVTInternalTransactionStateCompletedDipErrored",
    "DVTInternalTransactionStateCompletedDipAborted",
    "DVTInternalTransactionStateCompletedTapApproved",
    "DVTInternalTransactionStateCompletedTapDeclined",
    "DVTInternalTransactionStateCompletedTapErrored",
    "DVTInternalTransactionStateCompletedTapAborted",
    "DVTInternalTransactionStateCompletedQuickChipApproved",
    "DVTInternalTransactionStateCompletedQuickChipDeclined",
    "DVTInternalTransactionStateCompletedQuickChipErrored",
    "DVTInternalTransactionStateCompletedQuickChipAborted",
    "DVTInternalTransactionStateDeferredKeyed",
    "DVTInternalTransactionStateDeferredSwipe",
    "DVTInternalTransactionStateCompletedGeneralError",
};
// Adding 4 to the idle, connecting or connected utilities state (2 to 4) gives its transaction
// counterpart (6 to 8). The locked state, 5, has no counterpart.
constexpr std::string_view kReaderCommunicatorState[] = {
    "DVTReaderCommunicatorStateUnknown",
    "DVTReaderCommunicatorStateIdle",
    "DVTReaderCommunicatorStateIdleUtilities",
    "DVTReaderCommunicatorStateConnectingUtilities",
    "DVTReaderCommunicatorStateConnectedUtilities",
    "DVTReaderCommunicatorStateLockedUtilities",
    "DVTReaderCommunicatorStateIdleTransaction",
    "DVTReaderCommunicatorStateConnectingTransaction",
    "DVTReaderCommunicatorStateConnectedTransaction",
};
// The numbers do not follow the order in which events happen: "Connected" is 2 but "Connecting" is
// 15.
constexpr std::string_view kCardReaderEvent[] = {
    "Unknown",
    "Reader Disconnected",
    "Connected",
    "Reader Connection Errored",
    "Card Swiped",
    "Card Swipe Errored",
    "Card Inserted",
    "Card Insert Errored",
    "Card Removed",
    "Card Tapped",
    "Card Tap Errored",
    "Reader Update Started",
    "Reader Update Completed",
    "Audio Permission Not Granted",
    "Reader Fatal Error",
    "Connecting",
    "Battery Updated",
};
constexpr std::string_view kKeyedEntryEvent[] = {"Unknown", "Card Incomplete", "Card Complete"};
constexpr std::string_view kCvm[] = {"Unknown", "None", "Signature"};
// Values 3 and 4 share one text, so a brand value cannot be recovered from its text, and merging
// the two entries would shift every brand from 5 on.
constexpr std::string_view kCardBrand[] = {
    "Unknown",
    "American Express",
    "China UnionPay",
    "Diners",
    "Diners",
    "Discover",
    "Interpayment",
    "Instapayment",
    "JCB",
    "Maestro",
    "Dankort",
    "MasterCard",
    "Visa",
    "Universal Air Travel Plan",
    "Verve",
    "CardGuard",
};
constexpr std::string_view kReachability[] = {"Unknown", "Full", "Restricted"};
// Numbered apart from kInternalState: 4 is "Processing" here but a pending process option there,
// so a value must go to the method of its own enumeration.
constexpr std::string_view kTransactionState[] = {"Unknown",
                                                  "Pending Transactions Parameters",
                                                  "Pending Card Input",
                                                  "Pending Process Option",
                                                  "Processing",
                                                  "Completed",
                                                  "Deferred"};
constexpr std::string_view kTokenizeStatus[] = {"Unknown", "Pending", "Created"};
// Follows DVTEventResult, 0 to 3, whose order ranks the verdicts, so a change of order there must
// be made here too.
constexpr std::string_view kEventResult[] = {"Unknown", "Invalid", "Valid No Change", "State Change"};
// Manager reports fill 25 to 39. The first nine are kInternalState 0 to 8 plus 25, but from 34 on
// the match ends, because one report covers processing for all input methods. Entry 20 is spelled
// as an identifier, so a log search for it must use that spelling.
constexpr std::string_view kEvent[] = {
    "Unknown",
    "Create Transaction",
    "User Request Begin Transaction",
    "User Request Attach Key CardInfo Encrypted",
    "User Request Attach Key CardInfo Unencrypted",
    "User Request Attach Swipe CardInfo",
    "User Request Attach Dip CardInfo",
    "User Request Attach Tap CardInfo",
    "User Request Attach QuickChip CardInfo",
    "User Request Resume Deferred",
    "User Request Process With Valid Credentials",
    "User Request Process With Invalid Credentials",
    "User Request Defer",
    "User Request Abort",
    "Api Approval",
    "Api Decline",
    "Api Error",
    "Reader Request Confirmation",
    "Api Confirmation Success",
    "Api Confirmation Fail",
    "DVTTransactionEventReaderComplete",
    "Api Request No Cvm",
    "User Request Attach Cvm",
    "Reader Disconnect",
    "User Remove Card",
    "Manager Report Unknown",
    "Manager Report Pending Transaction Parameters",
    "Manager Report Pending Card Input",
    "Manager Report Pending Process Option Keyed Encrypted",
    "Manager Report Pending Process Option Keyed Unencrypted",
    "Manager Report Pending Process Option Swipe",
    "Manager Report Pending Process Option Dip",
    "Manager Report Pending Process Option Tap",
    "Manager Report Pending Process Option Quick Chip",
    "Manager Report Processing",
    "Manager Report Confirming",
    "Manager Report Pending Cvm",
    "Manager Report Completed",
    "Manager Report Deferred Keyed",
    "Manager Report Deferred Swipe",
    "Reader Error",
};
// A swipe fallback, 5, has a text of its own and is not folded into "Swipe" at 2.
constexpr std::string_view kCardInputMethod[] = {"Unknown",        "Key",       "Swipe", "Dip", "Tap",
                                                 "Swipe Fallback", "Quick Chip"};
constexpr std::string_view kProcessOption[] = {"Unknown", "Process", "Defer", "Abort"};
// Starts with a real event at 0, without an "Unknown". The manager reports from 10 to 17 keep the
// order of kReaderCommunicatorState 1 to 8, so state 5, locked utilities, corresponds to entry 14.
constexpr std::string_view kReaderStateManagerEvent[] = {
    "Transaction Request Setup",
    "Transaction Request Cleanup",
    "Utilities Request Auto Config",
    "Utilities Request Reader Update",
    "Utilities Request Open Session",
    "Utilities Request Close Session",
    "Reader Report Disconnected",
    "Reader Report Connected",
    "Reader Report Connecting",
    "Reader Report Connection Errored",
    "Manager Report Idle",
    "Manager Report Idle Utilities",
    "Manager Report Connecting Utilities",
    "Manager Report Connected Utilities",
    "Manager Report Locked Utilities",
    "Manager Report Idle Transaction",
    "Manager Report Connecting Transaction",
    "Manager Report Connected Transaction",
};

// Stops the build when one of these seven tables gains or loses an entry, for example when a
// dropped comma joins two neighbouring literals and 44 becomes 43. It compares counts only, so two
// swapped entries still pass. The remaining tables, such as kResult and kCvm, are not covered and
// need checking by hand.
static_assert(std::size(kInternalState) == 44 && std::size(kEvent) == 41 && std::size(kCardBrand) == 16 &&
              std::size(kCardReaderEvent) == 17 && std::size(kReaderStateManagerEvent) == 18 &&
              std::size(kReaderCommunicatorState) == 9 && std::size(kReaderModel) == 10);

}  // namespace

// These methods take a plain 64-bit integer, so the compiler cannot tell one enumeration from
// another: card input method 2 passed here reads "Declined" instead of "Swipe". The pairing of
// method and table is made only in these lines, and lookup would accept any other table as well.
Text DVTEnumToString::stringForResult(std::int64_t v) { return lookup(kResult, v); }
Text DVTEnumToString::stringForReaderType(std::int64_t v) { return lookup(kReaderType, v); }
Text DVTEnumToString::stringForReaderModel(std::int64_t v) { return lookup(kReaderModel, v); }
Text DVTEnumToString::stringForBatteryStatus(std::int64_t v) { return lookup(kBatteryStatus, v); }
Text DVTEnumToString::stringForCardReaderStatus(std::int64_t v) { return lookup(kCardReaderStatus, v); }
Text DVTEnumToString::stringForInternalState(std::int64_t v) { return lookup(kInternalState, v); }
Text DVTEnumToString::stringForReaderCommunicatorState(std::int64_t v) {
    return lookup(kReaderCommunicatorState, v);
}
Text DVTEnumToString::stringForCardReaderEvent(std::int64_t v) { return lookup(kCardReaderEvent, v); }
Text DVTEnumToString::stringForKeyedEntryEvent(std::int64_t v) { return lookup(kKeyedEntryEvent, v); }
Text DVTEnumToString::stringForCvm(std::int64_t v) { return lookup(kCvm, v); }
Text DVTEnumToString::stringForCardBrand(std::int64_t v) { return lookup(kCardBrand, v); }
Text DVTEnumToString::stringForReachability(std::int64_t v) { return lookup(kReachability, v); }
Text DVTEnumToString::stringForTransactionState(std::int64_t v) { return lookup(kTransactionState, v); }
Text DVTEnumToString::stringForTokenizeStatus(std::int64_t v) { return lookup(kTokenizeStatus, v); }
Text DVTEnumToString::stringForEventResult(std::int64_t v) { return lookup(kEventResult, v); }
Text DVTEnumToString::stringForEvent(std::int64_t v) { return lookup(kEvent, v); }
Text DVTEnumToString::stringForCardInputMethod(std::int64_t v) { return lookup(kCardInputMethod, v); }
Text DVTEnumToString::stringForProcessOption(std::int64_t v) { return lookup(kProcessOption, v); }
// Only negative values and those from 18 up have no text here.
Text DVTEnumToString::stringForReaderStateManagerEvent(std::int64_t v) {
    return lookup(kReaderStateManagerEvent, v);
}

}  // namespace draviton
