#pragma once

// Keys of the dictionaries the reader libraries hand to the drivers, by the names the drivers read them
// under. The swipe reader's controller fills "encTracks" and "cardHolderName"; the other swiped-card keys
// are shared with the Kespa readers.

namespace draviton {

inline constexpr const char* kKespaMaskedPan = "maskedPAN";
inline constexpr const char* kKespaExpiryDate = "expiryDate";
inline constexpr const char* kKespaKsn = "ksn";
inline constexpr const char* kKespaServiceCode = "serviceCode";
inline constexpr const char* kKespaSerialNumber = "serialNumber";
inline constexpr const char* kKespaJ310TrackData = "encTracks";
inline constexpr const char* kKespaJ310CardHolderName = "cardHolderName";

}  // namespace draviton
