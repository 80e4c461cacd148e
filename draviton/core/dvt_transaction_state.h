/*
 * Gives the transaction state machine its vocabulary: numbered states, numbered events and a small
 * record that reports what one event led to. States are grouped by phase and, within most phases,
 * by how the card was entered, in the order keyed, swipe, dip, tap, quick chip. Both enums are
 * fixed to 64-bit integers, and the record holds plain integers of that width, so enumerators
 * convert into it implicitly but need a cast on the way back.
 */
#pragma once

// States, events and verdicts of the transaction state machine. State numbers are stored in the
// deferred-transaction archive, so they never change.

#include <cstdint>

#include "draviton/common/dvt_event_result.h"

namespace draviton {

// The numbers 0 to 43 are all taken, so a new state goes on from 44. With the fixed underlying
// type, casting any stored 64-bit number to this enum is well defined, even one that has no
// enumerator, so a switch over a state read back needs a default.
enum DVTInternalTransactionState : std::int64_t {
    DVTInternalTransactionStateUnknown = 0,
    DVTInternalTransactionStatePendingTransactionParameters = 1,
    DVTInternalTransactionStatePendingCardInput = 2,
    // Only this phase splits keyed entry into encrypted and unencrypted. That rules out a fixed
    // step to the processing states: 3 and 4 both correspond to 9, while swipe goes from 5 to 10.
    DVTInternalTransactionStatePendingProcessOptionKeyedEncrypted = 3,
    DVTInternalTransactionStatePendingProcessOptionKeyedUnencrypted = 4,
    DVTInternalTransactionStatePendingProcessOptionSwipe = 5,
    DVTInternalTransactionStatePendingProcessOptionDip = 6,
    DVTInternalTransactionStatePendingProcessOptionTap = 7,
    DVTInternalTransactionStatePendingProcessOptionQuickChip = 8,
    DVTInternalTransactionStateProcessingKeyed = 9,
    DVTInternalTransactionStateProcessingSwipe = 10,
    DVTInternalTransactionStateProcessingDip = 11,
    DVTInternalTransactionStateProcessingTap = 12,
    DVTInternalTransactionStateProcessingQuickChip = 13,
    // Only dip and tap have a confirming state.
    DVTInternalTransactionStateConfirmingDip = 14,
    DVTInternalTransactionStateConfirmingTap = 15,
    // Same order as the processing states, 7 higher: dip is 11 there and 18 here.
    DVTInternalTransactionStatePendingCvmKeyed = 16,
    DVTInternalTransactionStatePendingCvmSwipe = 17,
    DVTInternalTransactionStatePendingCvmDip = 18,
    DVTInternalTransactionStatePendingCvmTap = 19,
    DVTInternalTransactionStatePendingCvmQuickChip = 20,
    // Four outcomes for each entry method, so the number is 21 + 4 * method + outcome, both
    // counted from 0. Dip is method 2 and declined is outcome 1, which gives 30.
    DVTInternalTransactionStateCompletedKeyedApproved = 21,
    DVTInternalTransactionStateCompletedKeyedDeclined = 22,
    DVTInternalTransactionStateCompletedKeyedErrored = 23,
    DVTInternalTransactionStateCompletedKeyedAborted = 24,
    DVTInternalTransactionStateCompletedSwipeApproved = 25,
    DVTInternalTransactionStateCompletedSwipeDeclined = 26,
    DVTInternalTransactionStateCompletedSwipeErrored = 27,
    DVTInternalTransactionStateCompletedSwipeAborted = 28,
    DVTInternalTransactionStateCompletedDipApproved = 29,
    DVTInternalTransactionStateCompletedDipDeclined = 30,
    DVTInternalTransactionStateCompletedDipErrored = 31,
    DVTInternalTransactionStateCompletedDipAborted = 32,
    DVTInternalTransactionStateCompletedTapApproved = 33,
    DVTInternalTransactionStateCompletedTapDeclined = 34,
    DVTInternalTransactionStateCompletedTapErrored = 35,
    DVTInternalTransactionStateCompletedTapAborted = 36,
    DVTInternalTransactionStateCompletedQuickChipApproved = 37,
    DVTInternalTransactionStateCompletedQuickChipDeclined = 38,
    DVTInternalTransactionStateCompletedQuickChipErrored = 39,
    DVTInternalTransactionStateCompletedQuickChipAborted = 40,
    // The deferred states exist for keyed and swipe only. They stand between the completed states
    // 21 to 40 and 43, so a test for completion cannot be a plain "21 or higher".
    DVTInternalTransactionStateDeferredKeyed = 41,
    DVTInternalTransactionStateDeferredSwipe = 42,
    // The one completed state that names no entry method.
    DVTInternalTransactionStateCompletedGeneralError = 43,
};

enum DVTTransactionEvent : std::int64_t {
    DVTTransactionEventUnknown = 0,
    DVTTransactionEventCreateTransaction = 1,
    DVTTransactionEventUserRequestBeginTransaction = 2,
    DVTTransactionEventUserRequestAttachKeyCardInfoEncrypted = 3,
    DVTTransactionEventUserRequestAttachKeyCardInfoUnencrypted = 4,
    DVTTransactionEventUserRequestAttachSwipeCardInfo = 5,
    DVTTransactionEventUserRequestAttachDipCardInfo = 6,
    DVTTransactionEventUserRequestAttachTapCardInfo = 7,
    DVTTransactionEventUserRequestAttachQuickChipCardInfo = 8,
    DVTTransactionEventUserRequestResumeDeferred = 9,
    // Whether the credentials are valid is part of the event number itself, as an event carries no
    // other data here.
    DVTTransactionEventUserRequestProcessWithValidCredentials = 10,
    DVTTransactionEventUserRequestProcessWithInvalidCredentials = 11,
    DVTTransactionEventUserRequestDefer = 12,
    DVTTransactionEventUserRequestAbort = 13,
    DVTTransactionEventApiApproval = 14,
    DVTTransactionEventApiDecline = 15,
    DVTTransactionEventApiError = 16,
    DVTTransactionEventReaderRequestConfirmation = 17,
    DVTTransactionEventApiConfirmationSuccess = 18,
    DVTTransactionEventApiConfirmationFail = 19,
    DVTTransactionEventReaderComplete = 20,
    DVTTransactionEventApiRequestNoCvm = 21,
    DVTTransactionEventUserRequestAttachCvm = 22,
    DVTTransactionEventReaderDisconnect = 23,
    DVTTransactionEventUserRemoveCard = 24,
    // From here to 33 each report is the number of its state plus 25: pending card input is state
    // 2 and event 27.
    DVTTransactionEventManagerReportUnknown = 25,
    DVTTransactionEventManagerReportPendingTransactionParameters = 26,
    DVTTransactionEventManagerReportPendingCardInput = 27,
    DVTTransactionEventManagerReportPendingProcessOptionKeyedEncrypted = 28,
    DVTTransactionEventManagerReportPendingProcessOptionKeyedUnencrypted = 29,
    DVTTransactionEventManagerReportPendingProcessOptionSwipe = 30,
    DVTTransactionEventManagerReportPendingProcessOptionDip = 31,
    DVTTransactionEventManagerReportPendingProcessOptionTap = 32,
    DVTTransactionEventManagerReportPendingProcessOptionQuickChip = 33,
    // One report now stands for a whole phase, here states 9 to 13, so the event alone does not
    // tell the entry method.
    DVTTransactionEventManagerReportProcessing = 34,
    DVTTransactionEventManagerReportConfirming = 35,
    DVTTransactionEventManagerReportPendingCvm = 36,
    DVTTransactionEventManagerReportCompleted = 37,
    DVTTransactionEventManagerReportDeferredKeyed = 38,
    DVTTransactionEventManagerReportDeferredSwipe = 39,
    // Stands apart from the other reader events 17, 20 and 23, so they cannot be tested as a
    // range.
    DVTTransactionEventReaderError = 40,
};

// The verdict on one event and the state the transaction is in afterwards.
struct DVTTransactionEventUpdate {
    // A default record holds the unknown value in all three fields.
    std::int64_t event = DVTTransactionEventUnknown;
    std::int64_t result = DVTEventResultUnknown;
    std::int64_t state = DVTInternalTransactionStateUnknown;

    // Compares all three fields; in C++20 this also provides !=.
    bool operator==(const DVTTransactionEventUpdate&) const = default;
};

}  // namespace draviton
