// Card numbers out of log lines, as every layer masks them before a line reaches the log.

#include "platform/core/log_masking.h"

#include <gtest/gtest.h>

namespace vplatform {
namespace {

TEST(LogMaskingTest, KeepsTheFirstSixAndLastFourOfWhatReadsAsACardNumber) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"unbroken", "pan=4111111111111111;", "pan=411111******1111;"},
        {"grouped by blanks", "4111 1111 1111 1111", "4111 11** **** 1111"},
        {"grouped by dashes", "3782-822463-10005", "3782-82****-*0005"},
        {"nineteen digits", "pan=6212345678901234569;", "pan=621234*********4569;"},
        {"thirteen digits", "pan=4222222222222;", "pan=422222***2222;"},
        {"fails the Luhn check", "4111111111111112", "4111111111111112"},
        {"too short", "411111111111", "411111111111"},
        {"a date and time", "2017-03-01 12:00:00", "2017-03-01 12:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(maskCardNumbers(c.in), c.out);
    }
}

// What the loggers mask: 13 to 19 digits starting with 1 to 6 that pass the Luhn check, found
// anywhere in the text, each place holding those digits masked.
TEST(LogMaskingTest, EveryLengthAndLeadingDigitOfACardNumberIsMasked) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"unbroken, starting with 6", "card 6011111111111117 read", "card 601111******1117 read"},
        {"19 digits", "pan=6221260000000000019", "pan=622126*********0019"},
        {"13 digits", "4222222222222", "422222***2222"},
        {"starting with 1", "1000000000000008", "100000******0008"},
        {"a 9 in front of one starting with 3", "9378282246310005", "9378282*****0005"},
        {"three digits more that fail the check as 19", "4111111111111111000", "4111111111111111000"},
        {"starting with 7", "7111111111111114", "7111111111111114"},
        {"twice in one line", "4111111111111111/4111111111111111", "411111******1111/411111******1111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(maskCardNumbers(c.in), c.out);
    }
}

TEST(LogMaskingTest, LuhnCheckTakesDigitsOnly) {
    EXPECT_TRUE(isLuhnValid("378282246310005"));
    EXPECT_FALSE(isLuhnValid("378282246310006"));
    EXPECT_FALSE(isLuhnValid("3782 8224 6310 005"));
}

// The one list both the facade's and the gateway client's log redaction read: whole names, parts of
// names, in any case and spelling, and the names it must leave readable.
TEST(LogMaskingTest, SecretFieldNames) {
    const std::pair<const char*, bool> names[] = {
        {"Pass-Key", true},
        {"api_key", true},
        {"CVV2", true},
        {"Track2", true},
        {"PinBlock", true},
        {"card_number", true},
        {"X-Authorization", true},
        {"client_secret", true},
        {"magstripe", true},
        {"IccData", true},
        {"dukpt", true},
        {"PAN", true},
        {"pin", true},
        {"card", true},
        {"hash", true},
        {"KSN", true},
        {"login", true},
        {"cardno", true},
        {"ExpiryDate", true},
        {"exp_date", true},
        {"EXP", true},
        {"cardHolderName", true},
        {"Holder-Name", true},
        {"5F20", true},
        {"0x5f24", true},
        {"9f0b", true},
        {"9F6B", true},
        {"9F02", false},
        {"0x9F02", false},
        {"5F2A", false},
        {"5A", false},
        {"5F", false},
        {"DFAE5A0102", false},
        {"expect", false},
        {"amount", false},
        {"Cardinfo", false},
        {"pinpad", false},
        {"hashed_id", false},
        {"status", false},
        {"data", false},
        {"", false},
    };
    for (const auto& [name, secret] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isSecretFieldName(name), secret);
    }
    // A long name is read whole: a secret's mark far into it still counts.
    const std::string padding(200, 'a');
    EXPECT_TRUE(isSecretFieldName(padding + "_Key"));
    EXPECT_TRUE(isSecretFieldName(std::string(61, 'a') + "Key"));  // just fits the short path
    EXPECT_TRUE(isSecretFieldName(std::string(63, 'a') + "-key"));
    EXPECT_FALSE(isSecretFieldName(padding));
}

}  // namespace
}  // namespace vplatform
