// The facade's side of the one log masker, whose rules the platform's tables hold.

#include "facade/log_masking.h"

#include <gtest/gtest.h>

#include <utility>

namespace vendamo {
namespace {

TEST(LogMasking, SecretNamesIgnoreCaseAndPunctuation) {
    const std::pair<const char*, bool> names[] = {
        {"passkey", true},
        {"Passkey", true},
        {"passkey2", true},
        {"apiKey", true},
        {"API_KEY", true},
        {"token", true},
        {"X-Authorization", true},
        {"client_secret", true},
        {"Track2", true},
        {"track1", true},
        {"CVV", true},
        {"cvc2", true},
        {"PAN", true},
        {"pin", true},
        {"PinBlock", true},
        {"card_number", true},
        {"login", true},
        {"password", true},
        {"Reference", false},
        {"name", false},
        {"First6", false},
        {"Last4", false},
        {"Cardinfo", false},
        {"sandbox", false},
        {"pinpad", false},
        {"company", false},
        {"transactionid", false},
        {"data", false},
        {"expiry", true},
        {"ExpirationDate", true},
        {"exp_date", true},
        {"exp", true},
        {"UMexpir", true},
        {"CardHolderName", true},
        {"holder_name", true},
        {"5F20", true},
        {"5f24", true},
        {"0x5F24", true},
        {"9F0B", true},
        {"9F02", false},
        {"5F2A", false},
        {"5A", false},
        {"57", false},
        {"expected", false},
        {"export", false},
    };
    for (const auto& [name, secret] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LogMasking::isSecretName(name), secret);
    }
}

}  // namespace
}  // namespace vendamo
