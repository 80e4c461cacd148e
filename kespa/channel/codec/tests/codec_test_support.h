/*
 * Gives the codec tests short names for turning hex text into bytes and back, and for reaching the
 * shared utility controller that they all call.
 */
#pragma once

#include <string>
#include <string_view>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/core/bytes.h"

namespace draviton::codec_test {

// The tables write bytes as hex text.
inline vplatform::Bytes h(std::string_view text) { return ch3_hex::decode(text); }
inline std::string hex(vplatform::ByteView bytes) { return ch3_hex::encode(bytes); }

inline CH3_UtilityController& util() { return CH3_UtilityController::sharedController(); }

}  // namespace draviton::codec_test
