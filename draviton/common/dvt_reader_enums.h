#pragma once

// Public enumerations of the reader layer and the exported reader-name constants. Display texts come
// from DVTEnumToString.

#include <cstdint>

namespace draviton {

// How a reader is attached.
enum DVTReaderType : std::int64_t {
    DVTReaderTypeUnknown = 0,
    DVTReaderTypeAudioJack = 1,
    DVTReaderTypeBluetooth = 2,
};

enum DVTReaderModel : std::int64_t {
    DVTReaderModelUnknown = 0,
    DVTReaderModelShuttle = 1,
    DVTReaderModelBTSwipe = 2,
    DVTReaderModelJ310 = 3,
    DVTReaderModelJ420 = 4,
    DVTReaderModelR850 = 5,
    DVTReaderModelR820 = 6,
    DVTReaderModelJ450 = 7,
    DVTReaderModelR620 = 8,
    DVTReaderModelR650 = 9,
};

enum DVTBatteryStatus : std::int64_t {
    DVTBatteryStatusUnknown = 0,
    DVTBatteryStatusLow = 1,
    DVTBatteryStatusNominal = 2,
    DVTBatteryStatusPluggedIn = 3,
};

enum DVTCardReaderStatus : std::int64_t {
    DVTCardReaderStatusAvailable = 0,
    DVTCardReaderStatusConnected = 1,
};

// The ways a card can be presented.
enum DVTCardInputMethod : std::int64_t {
    DVTCardInputMethodUnknown = 0,
    DVTCardInputMethodKey = 1,
    DVTCardInputMethodSwipe = 2,
    DVTCardInputMethodDip = 3,
    DVTCardInputMethodTap = 4,
    DVTCardInputMethodSwipeFallback = 5,
    DVTCardInputMethodQuickChip = 6,
};

// Public reader events that session owners hand to the app.
enum DVTCardReaderEvent : std::int64_t {
    DVTCardReaderEventUnknown = 0,
    DVTCardReaderEventReaderDisconnected = 1,
    DVTCardReaderEventConnected = 2,
    DVTCardReaderEventReaderConnectionErrored = 3,
    DVTCardReaderEventCardSwiped = 4,
    DVTCardReaderEventCardSwipeErrored = 5,
    DVTCardReaderEventCardInserted = 6,
    DVTCardReaderEventCardInsertErrored = 7,
    DVTCardReaderEventCardRemoved = 8,
    DVTCardReaderEventCardTapped = 9,
    DVTCardReaderEventCardTapErrored = 10,
    DVTCardReaderEventReaderUpdateStarted = 11,
    DVTCardReaderEventReaderUpdateCompleted = 12,
    DVTCardReaderEventAudioPermissionNotGranted = 13,
    DVTCardReaderEventReaderFatalError = 14,
    DVTCardReaderEventConnecting = 15,
    DVTCardReaderEventBatteryUpdated = 16,
};

// Who holds the reader, and whether it is idle, connecting or connected within that session.
enum DVTReaderCommunicatorState : std::uint64_t {
    DVTReaderCommunicatorStateUnknown = 0,
    DVTReaderCommunicatorStateIdle = 1,
    DVTReaderCommunicatorStateIdleUtilities = 2,
    DVTReaderCommunicatorStateConnectingUtilities = 3,
    DVTReaderCommunicatorStateConnectedUtilities = 4,
    DVTReaderCommunicatorStateLockedUtilities = 5,
    DVTReaderCommunicatorStateIdleTransaction = 6,
    DVTReaderCommunicatorStateConnectingTransaction = 7,
    DVTReaderCommunicatorStateConnectedTransaction = 8,
};

enum DVTReaderStateManagerEvent : std::uint64_t {
    DVTReaderStateManagerEventTransactionRequestSetup = 0,
    DVTReaderStateManagerEventTransactionRequestCleanup = 1,
    DVTReaderStateManagerEventUtilitiesRequestAutoConfig = 2,
    DVTReaderStateManagerEventUtilitiesRequestReaderUpdate = 3,
    DVTReaderStateManagerEventUtilitiesRequestOpenSession = 4,
    DVTReaderStateManagerEventUtilitiesRequestCloseSession = 5,
    DVTReaderStateManagerEventReaderReportDisconnected = 6,
    DVTReaderStateManagerEventReaderReportConnected = 7,
    DVTReaderStateManagerEventReaderReportConnecting = 8,
    DVTReaderStateManagerEventReaderReportConnectionErrored = 9,
    DVTReaderStateManagerEventManagerReportIdle = 10,
    DVTReaderStateManagerEventManagerReportIdleUtilities = 11,
    DVTReaderStateManagerEventManagerReportConnectingUtilities = 12,
    DVTReaderStateManagerEventManagerReportConnectedUtilities = 13,
    DVTReaderStateManagerEventManagerReportLockedUtilities = 14,
    DVTReaderStateManagerEventManagerReportIdleTransaction = 15,
    DVTReaderStateManagerEventManagerReportConnectingTransaction = 16,
    DVTReaderStateManagerEventManagerReportConnectedTransaction = 17,
};

// Request kinds the gatekeeper is asked about (DVTReaderGatekeeper::eventIsAllowedInCurrentContext);
// the others are known only by number.
enum DVTReaderRequest : std::uint64_t {
    // Selecting a reader for the utilities session.
    DVTReaderRequestUtilitiesSelectReader = 9,
    // Scanning for Bluetooth readers for the utilities session.
    DVTReaderRequestUtilitiesScan = 10,
};

// The answer to a session request: whether the requested kind of session was open before and after.
enum DVTSessionRequestResult : std::uint64_t {
    DVTSessionRequestResultOpened = 0,
    DVTSessionRequestResultClosed = 1,
    DVTSessionRequestResultStillOpen = 2,
    DVTSessionRequestResultStillClosed = 3,
};

inline constexpr const char* kReaderModelNameShuttle = "Shuttle";
inline constexpr const char* kReaderModelNameBTSwipe = "BT Swipe";
inline constexpr const char* kReaderModelNameJ310 = "Quarry J310";
inline constexpr const char* kReaderModelNameJ420 = "Corona J420";
inline constexpr const char* kReaderModelNameJ450 = "J450";
inline constexpr const char* kReaderModelNameR620 = "Kestrel";
inline constexpr const char* kReaderModelNameR650 = "Kestrel";
inline constexpr const char* kReaderModelNameR820 = "Anvil R820";
inline constexpr const char* kReaderModelNameR850 = "Anvil R850";
inline constexpr const char* kReaderSerialNumber = "serialNumber";

}  // namespace draviton
