#pragma once

// What the BluePad 50 sources share beside their classes.

#include <string_view>

namespace vendamo::bluepad50 {

inline constexpr std::string_view kLogTag = "Bluepad50";

}  // namespace vendamo::bluepad50
