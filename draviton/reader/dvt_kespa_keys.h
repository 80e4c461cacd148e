#pragma once

// Keys of the dictionaries the reader libraries hand to the drivers, by the names the drivers read them
// under. The swipe reader's controller fills "encTracks" and "cardHolderName"; the other swiped-card keys
// are shared with the Kespa readers. "ksn" is also the pattern of the KSN entries of a device information.

namespace draviton {

inline constexpr const char* kKespaMaskedPan = "maskedPAN";
inline constexpr const char* kKespaExpiryDate = "expiryDate";
inline constexpr const char* kKespaKsn = "ksn";
inline constexpr const char* kKespaServiceCode = "serviceCode";
inline constexpr const char* kKespaSerialNumber = "serialNumber";
inline constexpr const char* kKespaJ310TrackData = "encTracks";
inline constexpr const char* kKespaJ310CardHolderName = "cardHolderName";

// The Kespa readers' card-wait and EMV-start requests.
inline constexpr const char* kKespaCheckCardMode = "checkCardMode";
inline constexpr const char* kKespaCheckCardTimeout = "checkCardTimeout";
inline constexpr const char* kKespaSetAmountTimeout = "setAmountTimeout";
inline constexpr const char* kKespaSelectApplicationTimeout = "selectApplicationTimeout";
inline constexpr const char* kKespaOnlineProcessTimeout = "onlineProcessTimeout";
inline constexpr const char* kKespaFinalConfirmTimeout = "finalConfirmTimeout";
inline constexpr const char* kKespaEmvOption = "emvOption";
inline constexpr const char* kKespaDisableQuickChip = "disableQuickChip";

// A swiped card's data beside the keys above, and the device information.
inline constexpr const char* kKespaCardholderName = "cardholderName";
inline constexpr const char* kKespaTrack1 = "encTrack1";
inline constexpr const char* kKespaTrack2 = "encTrack2";
inline constexpr const char* kKespaIsCharging = "isCharging";
inline constexpr const char* kKespaBatteryPercentage = "batteryPercentage";
inline constexpr const char* kKespaProductIdKey = "productID";
inline constexpr const char* kKespaR620ProductId = "4348423130";
inline constexpr const char* kKespaR650ProductId = "4348423230";

}  // namespace draviton
