#pragma once

// Names and waits the main controller's methods share across the files they are spread over.

namespace draviton::emv3_main {

inline constexpr const char* kLogTag = "EmvDevice3_MainController";
inline constexpr const char* kProductOldOroSwipe = "ProductID_OldFW_OroSwipe";
inline constexpr const char* kProductOldOroPad = "ProductID_OldFW_OroPad";
// Reader answers reach the app this long after they were decoded.
inline constexpr double kAnswerDelaySeconds = 0.12;

}  // namespace draviton::emv3_main
