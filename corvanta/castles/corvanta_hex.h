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

// The value of one hexadecimal digit of either case, or -1.
constexpr int corvantaHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vendamo
