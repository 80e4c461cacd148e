#pragma once

// Public enumerations of the transaction API. Display texts come from DVTEnumToString.

#include <cstdint>

namespace draviton {

enum DVTTransactionState : std::int64_t {
    DVTTransactionStateUnknown = 0,
    DVTTransactionStatePendingTransactionParameters = 1,
    DVTTransactionStatePendingCardInput = 2,
    DVTTransactionStatePendingProcessOption = 3,
    DVTTransactionStateProcessing = 4,
    DVTTransactionStateCompleted = 5,
    DVTTransactionStateDeferred = 6,
};

enum DVTTransactionResult : std::int64_t {
    DVTTransactionResultUnknown = 0,
    DVTTransactionResultApproved = 1,
    DVTTransactionResultDeclined = 2,
    DVTTransactionResultErrored = 3,
    DVTTransactionResultAborted = 4,
    DVTTransactionResultVoided = 5,
};

// A live transaction is only ever a sale, an authorization or a tokenization; refunds appear on
// completed-transaction records.
enum DVTTransactionType : std::int64_t {
    DVTTransactionTypeUnknown = 0,
    DVTTransactionTypeSale = 1,
    DVTTransactionTypeRefund = 2,
    DVTTransactionTypeAuthorization = 3,
    DVTTransactionTypeTokenize = 4,
};

enum DVTProcessOption : std::int64_t {
    DVTProcessOptionUnknown = 0,
    DVTProcessOptionProcess = 1,
    DVTProcessOptionDefer = 2,
    DVTProcessOptionAbort = 3,
};

// Cardholder verification method to collect.
enum DVTCvm : std::int64_t {
    DVTCvmUnknown = 0,
    DVTCvmNone = 1,
    DVTCvmSignature = 2,
};

// The app's view of network reachability.
enum DVTReachability : std::int64_t {
    DVTReachabilityUnknown = 0,
    DVTReachabilityFull = 1,
    DVTReachabilityRestricted = 2,
};

// Events of the keyed-entry view.
enum DVTKeyedEntryEvent : std::int64_t {
    DVTKeyedEntryEventUnknown = 0,
    DVTKeyedEntryEventCardIncomplete = 1,
    DVTKeyedEntryEventCardComplete = 2,
};

// State of a card token on the server.
enum DVTTokenizeStatus : std::int64_t {
    DVTTokenizeStatusUnknown = 0,
    DVTTokenizeStatusPending = 1,
    DVTTokenizeStatusCreated = 2,
};

}  // namespace draviton
