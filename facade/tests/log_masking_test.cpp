#include "facade/log_masking.h"

#include <gtest/gtest.h>

#include <string>

namespace vendamo {
namespace {

struct MaskCase {
    const char* what;
    std::string line;
    std::string masked;
};

void expectMasked(const MaskCase& c) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LogMasking::maskLine(c.line), c.masked) << c.line;
}

TEST(LogMasking, CardNumbersKeepOnlyTheirFirstSixAndLastFourDigits) {
    const MaskCase cases[] = {
        {"whole", "card 4111111111111111 read", "card 411111******1111 read"},
        {"thirteen digits", "pan 4222222222222.", "pan 422222***2222."},
        {"nineteen digits", "6759649826438453003", "675964*********3003"},
        {"spaces", "4111 1111 1111 1111", "411111******1111"},
        {"dashes", "5500-0000-0000-0004", "550000******0004"},
        {"four, six, five", "3782 822463 10005", "378282*****0005"},
        {"plus signs of a form", "number=4111+1111+1111+1111&x=1", "number=411111******1111&x=1"},
        {"percent-encoded spaces", "4111%201111%201111%201111", "411111******1111"},
        {"percent-encoded digits", "%34%31%31%31111111111111", "411111******1111"},
        {"between letters", "id:X6011000990139424Y", "id:X601100******9424Y"},
        {"after a group that is not part of it", "12 4000056655665556", "12 400005******5556"},
        {"two in one line", "4111111111111111,5500000000000004", "411111******1111,550000******0004"},
    };
    for (const auto& c : cases) expectMasked(c);
}

TEST(LogMasking, TextThatIsNoCardNumberStays) {
    const std::string kept[] = {
        "4111111111111112",         // fails the Luhn check
        "123456789012",             // too short
        "41111111111111111111111",  // too long
        "4111  1111 1111 1111",     // two separators are not one number
        "41 11 11 11 11 11 11 11",  // groups too short to be a split number
        R"({"First6":"411111","Last4":"1111","AuthorizedAmount":"1250"})",
        "rang.location 3, 5",
        "LIBRARY:getTransacti https://127.0.0.1:4443/v2/transactions/R-1/",
        "",
    };
    for (const auto& line : kept) {
        SCOPED_TRACE(line);
        EXPECT_EQ(LogMasking::maskLine(line), line);
    }
}

TEST(LogMasking, TrackDataGoesWholeButForTheNumbersEnds) {
    const MaskCase cases[] = {
        {"track 2", ";4111111111111111=25121010000000000000?", ";411111******1111=****?"},
        {"track 2 equivalent", "57 4111111111111111D25121010000000000F", "57 411111******1111D****"},
        {"track 1", "%B4111111111111111^DOE/JOHN^25121010000000000000?", "%B411111******1111^****?"},
        {"track 1 percent-encoded", "%25B4111111111111111%5EDOE%2FJOHN%5E2512101000?",
         "%25B411111******1111^****?"},
        {"twelve-digit number", ";123456789012=2512101?", ";123456**9012=****?"},
        {"track in a JSON text", R"({"t":";4111111111111111=2512101000?"})",
         R"({"t":";411111******1111=****?"})"},
    };
    for (const auto& c : cases) expectMasked(c);
}

// A card number masked already still has its track's expiry, name and discretionary data after it.
TEST(LogMasking, TrackDataOfAMaskedNumberLosesAllButTheNumber) {
    const MaskCase cases[] = {
        {"track 2, asterisks", "track 411111******1111=2512101 read", "track 411111******1111=**** read"},
        {"track 2, X", ";411111XXXXXX1111=25121010000?", ";411111XXXXXX1111=****?"},
        {"a pad's masked track 2 equivalent, F and D", "DFAE57 476173FFFFFF0010D3911201",
         "DFAE57 476173FFFFFF0010D****"},
        {"padded to whole bytes", "476173FFFFFF0010D3911201F,", "476173FFFFFF0010D****,"},
        {"track 1", "%B476173******0010^LEAKY/HOLDER^3911201000?", "%B476173******0010^****?"},
        {"in JSON", R"({"maskedTrack2":"x","t":"476173******0010=3911201"})",
         R"({"maskedTrack2":"****","t":"476173******0010=****"})"},
    };
    for (const auto& c : cases) expectMasked(c);
    // Masked numbers without a track after them, and runs that only look like one, stay.
    for (const std::string kept : {"476173******0010 approved", "476173******0010=12", "FFFF9876543210E00001",
                                   "4761******=3911201", "************=20240305", "476173******0010^NAME"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(LogMasking::maskLine(kept), kept);
    }
}

TEST(LogMasking, ValuesOfSecretFieldsAreMaskedInAnyLetterCase) {
    const MaskCase cases[] = {
        {"JSON names",
         R"({"Passkey":"p1","apiKey":"k1","ACCESS_TOKEN":"t1","clientSecret":"s1","Password":"pw"})",
         R"({"Passkey":"****","apiKey":"****","ACCESS_TOKEN":"****","clientSecret":"****","Password":"****"})"},
        {"card fields", R"({"CardNumber":"4111111111111111","cvv":"123","CVC2":"456","PINBlock":"AB12"})",
         R"({"CardNumber":"****","cvv":"****","CVC2":"****","PINBlock":"****"})"},
        {"numbers and blanks", R"({"cvv" : 123, "pan":4111111111111111})", R"({"cvv" : ****, "pan":****})"},
        {"form fields", "login=L0GIN&pass-key=P%26K&CVV2=987&ok=1",
         "login=****&pass-key=****&CVV2=****&ok=1"},
        {"percent-encoded JSON in a form", "data=%7B%22passkey2%22%3A%22a%2Bb%22%2C%22x%22%3A1%7D",
         "data=%7B%22passkey2%22%3A%22****%22%2C%22x%22%3A1%7D"},
        {"JSON inside a JSON string",
         R"({"Cardinfo":"{\"CardNumber\":\"4111111111111111\",\"Last4\":\"1111\"}"})",
         R"({"Cardinfo":"{\"CardNumber\":\"****\",\"Last4\":\"1111\"}"})"},
        {"a quote inside the value", R"({"token":"a\"b","n":1})", R"({"token":"****","n":1})"},
        {"structured value", R"({"secret":{"a":[1,"]"]},"b":1})", R"({"secret":****,"b":1})"},
        {"authorization scheme", "Authorization: Bearer abc.def rest", "Authorization: **** rest"},
        {"header", "X-Authorization: merchant-1", "X-Authorization: ****"},
        {"query", "GET /v2?token=abc&x=1", "GET /v2?token=****&x=1"},
        {"null stays null", R"({"passkey":null,"login":""})", R"({"passkey":null,"login":""})"},
        {"a missing value stays as it is written", "Expiration: (null) token=(null)x",
         "Expiration: (null) token=(null)x"},
        {"a name alone is no field", "passkey missing: ask the server", "passkey missing: ask the server"},
        {"cardholder and expiry", R"({"cardholderName":"LEAKY/HOLDER","ExpDate":"3911","expir":"1139"})",
         R"({"cardholderName":"****","ExpDate":"****","expir":"****"})"},
        {"labels", "Expiration: 3911 cardholder_name=LEAKY", "Expiration: **** cardholder_name=****"},
        {"EMV tags by number", R"({"5F20":"LEAKY/HOLDER","5F24":"391130","9F02":"000000001250"})",
         R"({"5F20":"****","5F24":"****","9F02":"000000001250"})"},
        {"a tag number with its prefix", "0x5f24=391130 0x9f02=1250", "0x5f24=**** 0x9f02=1250"},
    };
    for (const auto& c : cases) expectMasked(c);
}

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
