#pragma once

#include <string>

#include "platform/core/bytes.h"
#include "platform/core/hex.h"

namespace vendamo {

// Bytes as hexadecimal text, two digits per byte.
inline std::string corvantaHexText(vplatform::ByteView bytes, bool upperCase) {
    return vplatform::hex::encode(bytes,
                                  upperCase ? vplatform::hex::Case::Upper : vplatform::hex::Case::Lower);
}

}  // namespace vendamo
