#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/core/hex.h"
#include "platform/core/value.h"
#include "platform/crypto/result.h"

namespace vplatform::crypto::testing {

inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // spaces group the vectors as the standards print them
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    EXPECT_EQ(high, -1) << "odd number of hex digits in " << text;
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    return vplatform::hex::encode(bytes, vplatform::hex::Case::Lower);
}

inline Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

// Asserts a failed result of the crypto domain with the given code.
template <class T>
::testing::AssertionResult failsWith(const Result<T>& r, ErrorCode code) {
    if (r.ok()) return ::testing::AssertionFailure() << "succeeded, expected error code " << code;
    if (r.error().domain != kErrorDomain || r.error().code != code)
        return ::testing::AssertionFailure()
               << "got " << r.error().description() << ", expected code " << code;
    if (r.error().localizedDescription.empty())
        return ::testing::AssertionFailure() << "error without a message";
    return ::testing::AssertionSuccess();
}

}  // namespace vplatform::crypto::testing
