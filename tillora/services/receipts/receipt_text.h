#pragma once

// Text helpers and fixed texts the receipt layouts share.

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vendamo::receipt_text {

// Leaders and the long cardholder agreement of the US acquirer layouts.
inline constexpr std::string_view kDots = ".............................";
inline constexpr std::string_view kLongAgreement =
    "I AGREE TO PAY ABOVE TOTAL AMOUNT ACCORDING TO CARD ISSUER AGREEMENT (MERCHANT AGREEMENT IF CREDIT "
    "VOUCHER)";

// One token of a layout's template set to its text.
inline void put(std::map<std::string, std::string>& values, std::string_view token, std::string text) {
    values[std::string(token)] = std::move(text);
}

}  // namespace vendamo::receipt_text
