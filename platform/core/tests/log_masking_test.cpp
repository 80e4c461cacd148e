// What no log line may carry, as the one masker every layer's log lines go through masks it.

#include "platform/core/log_masking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vplatform {
namespace {

struct MaskCase {
    const char* what;
    std::string line;
    std::string masked;
};

void expectMasked(const MaskCase& c) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(maskLogLine(c.line), c.masked) << c.line;
}

TEST(LogMaskingTest, CardNumbersKeepOnlyTheirFirstSixAndLastFourDigits) {
    const MaskCase cases[] = {
        {"whole", "card 4111111111111111 read", "card 411111******1111 read"},
        {"thirteen digits", "pan 4222222222222.", "pan 422222***2222."},
        {"thirteen digits starting with 9, whole", "ref 9100000000009.", "ref 910000***0009."},
        {"thirteen digits in groups", "4222 2222 22222", "422222***2222"},
        {"nineteen digits", "6759649826438453003", "675964*********3003"},
        {"nineteen digits starting with 6", "number 6221260000000000019", "number 622126*********0019"},
        {"starting with 1", "1000000000000008", "100000******0008"},
        {"starting with 7, whole", "7111111111111114", "711111******1114"},
        {"spaces", "4111 1111 1111 1111", "411111******1111"},
        {"dashes", "5500-0000-0000-0004", "550000******0004"},
        {"four, six, five", "3782 822463 10005", "378282*****0005"},
        {"four, six, five by dashes", "3782-822463-10005", "378282*****0005"},
        {"plus signs of a form", "number=4111+1111+1111+1111&x=1", "number=411111******1111&x=1"},
        {"percent-encoded spaces", "4111%201111%201111%201111", "411111******1111"},
        {"percent-encoded digits", "%34%31%31%31111111111111", "411111******1111"},
        {"between letters", "id:X6011000990139424Y", "id:X601100******9424Y"},
        {"after a group that is not part of it", "12 4000056655665556", "12 400005******5556"},
        {"after a short group that is not part of it", "id 12 4111 1111 1111 1111", "id 12 411111******1111"},
        {"two in one line", "4111111111111111,5500000000000004", "411111******1111,550000******0004"},
        {"twice, the same", "4111111111111111/4111111111111111", "411111******1111/411111******1111"},
        {"two grouped, one after the other", "4111 1111 1111 1111 4111 1111 1111 1111",
         "411111******1111 411111******1111"},
        // Two-digit groups, as a hex dump shows the bytes of a number; groups this short are read as one
        // only from a digit that starts card numbers.
        {"two-digit groups", "41 11 11 11 11 11 11 11", "411111******1111"},
        {"one-digit groups", "4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 end", "411111******1111 end"},
        // A run that is no card number as a whole: from its first digit 1 to 6 on, as long as it can be.
        {"a 9 in front of one starting with 3", "9378282246310005", "9378282*****0005"},
        {"a 9 in front of thirteen digits", "94222222222222", "9422222***2222"},
        {"inside a run too long to be one", "ref 00004111111111111111", "ref 0000411111******1111"},
        // Found once, masked everywhere: here inside a run whose own reading starts at its 1 and fails.
        {"the same digits inside a longer run", "4111111111111111 x 1234111111111111111000",
         "411111******1111 x 123411111******1111000"},
        {"the same, in a line with escapes", "4111%201111%201111%201111 x 1234111111111111111000",
         "411111******1111 x 123411111******1111000"},
    };
    for (const auto& c : cases) expectMasked(c);
}

TEST(LogMaskingTest, TextThatIsNoCardNumberStays) {
    const std::string kept[] = {
        "4111111111111112",              // fails the Luhn check
        "4111 1111 1111 1112",           // grouped, fails the Luhn check
        "123456789012",                  // too short
        "41111111111111111111111",       // too long, and its first 19 digits fail the check
        "41111111111111111111700",       // too long, though it passes the check as a whole
        "4111111111111111000",           // 19 digits from its 4 on, which fail the check as one
        "4111111111111111123",           // the same
        "7000000000000000000000",        // too long, and no digit 1 to 6 to start one inside
        "7111111111111114000",           // a 7 starts no number inside a run: only a whole one
        "4111  1111 1111 1111",          // two separators are not one number
        "71 11 11 11 11 11 11 14",       // groups too short to be split from a digit that starts none
        "70 7000 0000 0000",             // passes the check, but a group of two from a 7 splits no number
        "700000000 000003",              // the same with a group of nine
        "70000000000000000000=2512101",  // twenty digits are no card number of a track
        "2017-03-01 12:00:00",
        R"({"First6":"411111","Last4":"1111","AuthorizedAmount":"1250"})",
        "rang.location 3, 5",
        "LIBRARY:getTransacti https://127.0.0.1:4443/v2/transactions/R-1/",
        "",
    };
    for (const auto& line : kept) {
        SCOPED_TRACE(line);
        EXPECT_EQ(maskLogLine(line), line);
    }
}

// A line handed in as a view of a longer text is read to its end and not past it, where a digit may follow.
TEST(LogMaskingTest, ALineIsReadToTheEndOfItsViewOnly) {
    const std::string text = "card 4111111111111111 x 7";
    const std::string_view line = std::string_view(text).substr(0, text.size() - 1);
    EXPECT_EQ(maskLogLine(line), "card 411111******1111 x ");
}

TEST(LogMaskingTest, TrackDataGoesWholeButForTheNumbersEnds) {
    const MaskCase cases[] = {
        {"track 2", ";4111111111111111=25121010000000000000?", ";411111******1111=****?"},
        {"track 2 equivalent", "57 4111111111111111D25121010000000000F", "57 411111******1111D****"},
        {"track 1", "%B4111111111111111^DOE/JOHN^25121010000000000000?", "%B411111******1111^****?"},
        {"track 1 percent-encoded", "%25B4111111111111111%5EDOE%2FJOHN%5E2512101000?",
         "%25B411111******1111^****?"},
        {"twelve-digit number", ";123456789012=2512101?", ";123456**9012=****?"},
        {"track 1 with a name as long as it holds", "%B4111111111111111^ABCDEFGHIJKLMNOPQRSTUVWXYZ^2512101?",
         "%B411111******1111^****?"},
        // Longer, it is no name of track 1: only the number goes.
        {"no track 1 with a longer name", "%B4111111111111111^ABCDEFGHIJKLMNOPQRSTUVWXYZA^2512101?",
         "%B411111******1111^ABCDEFGHIJKLMNOPQRSTUVWXYZA^2512101?"},
        {"nineteen-digit number", ";6011000000000000001=25121010000000?", ";601100*********0001=****?"},
        {"track in a JSON text", R"({"t":";4111111111111111=2512101000?"})",
         R"({"t":";411111******1111=****?"})"},
        {"its number elsewhere in the line", "4111111111111111=2512101 of 4111111111111111",
         "411111******1111=**** of 411111******1111"},
    };
    for (const auto& c : cases) expectMasked(c);
}

// A card number masked already still has its track's expiry, name and discretionary data after it.
TEST(LogMaskingTest, TrackDataOfAMaskedNumberLosesAllButTheNumber) {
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
        EXPECT_EQ(maskLogLine(kept), kept);
    }
}

TEST(LogMaskingTest, ValuesOfSecretFieldsAreMaskedInAnyLetterCase) {
    const MaskCase cases[] = {
        {"JSON names",
         R"({"Passkey":"p1","apiKey":"k1","ACCESS_TOKEN":"t1","clientSecret":"s1","Password":"pw"})",
         R"({"Passkey":"****","apiKey":"****","ACCESS_TOKEN":"****","clientSecret":"****","Password":"****"})"},
        {"card fields", R"({"CardNumber":"4111111111111111","cvv":"123","CVC2":"456","PINBlock":"AB12"})",
         R"({"CardNumber":"****","cvv":"****","CVC2":"****","PINBlock":"****"})"},
        {"numbers and blanks", R"({"cvv" : 123, "pan":4111111111111111})", R"({"cvv" : ****, "pan":****})"},
        {"a labelled card number goes whole", "pan=4111111111111111;", "pan=****;"},
        {"form fields", "login=L0GIN&pass-key=P%26K&CVV2=987&ok=1",
         "login=****&pass-key=****&CVV2=****&ok=1"},
        {"percent-encoded JSON in a form", "data=%7B%22passkey2%22%3A%22a%2Bb%22%2C%22x%22%3A1%7D",
         "data=%7B%22passkey2%22%3A%22****%22%2C%22x%22%3A1%7D"},
        {"JSON inside a JSON string",
         R"({"Cardinfo":"{\"CardNumber\":\"4111111111111111\",\"Last4\":\"1111\"}"})",
         R"({"Cardinfo":"{\"CardNumber\":\"****\",\"Last4\":\"1111\"}"})"},
        {"a quote inside the value", R"({"token":"a\"b","n":1})", R"({"token":"****","n":1})"},
        {"a line break ends a value of percent-encoded JSON", "data=%7B%22pin%22%3A1234%0A%2C%22x%22%3A1%7D",
         "data=%7B%22pin%22%3A****%0A%2C%22x%22%3A1%7D"},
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
        // A layer that shows a secret by its length alone, or a card number by its ends, has masked it
        // already.
        {"a length in place of the value", R"({"cardholderName":"<12 chars>","ksn":"<10 bytes>"})",
         R"({"cardholderName":"<12 chars>","ksn":"<10 bytes>"})"},
        {"what only looks like a length goes",
         R"({"pin":"<12 words>","cvv":"<x chars>","key":"< chars>","hash":"<12 chars","login":"<>",)"
         R"("ksn":"<12-chars>"})",
         R"({"pin":"****","cvv":"****","key":"****","hash":"****","login":"****","ksn":"****"})"},
        {"a masked card number",
         "cardNumber: 476173******0011, pan=************0010; PAN=4761XXXXXXXX0010 card=411111######1111 "
         "card_no=411111xxxxxx1111",
         "cardNumber: 476173******0011, pan=************0010; PAN=4761XXXXXXXX0010 card=411111######1111 "
         "card_no=411111xxxxxx1111"},
        {"what shows more of the number goes",
         "a pan=4761739*****0011 b pan=476173*****90011 c pan=4761739001010011 d pan=476173FFFFFF0011 "
         "e pan=4761**0011 f pan=4761730000000011***0 g pan=476173******0011x h pan=411111**********1111",
         "a pan=**** b pan=**** c pan=**** d pan=**** e pan=**** f pan=**** g pan=**** h pan=****"},
        {"a masked number in a field that holds no card number",
         R"({"password":"XXXXXXXXXXXX","cvv":"************","pinBlock":"4761********0010"})",
         R"({"password":"****","cvv":"****","pinBlock":"****"})"},
    };
    for (const auto& c : cases) expectMasked(c);
}

// A card summary ({"First6", "Last4", "Type", "ExpDate", "Name"}) names the cardholder by a name that
// is no secret elsewhere ("name" of a gateway, a device, an application).
TEST(LogMaskingTest, TheCardholderNameOfACardSummaryIsMaskedWhereverTheSummaryStands) {
    const MaskCase cases[] = {
        {"a summary as JSON text in a record",
         R"({"cardinfo":"{\"First6\":\"476173\",\"Last4\":\"0010\",\"Type\":\"VISA\",\"ExpDate\":\"3912\",)"
         R"(\"Name\":\"CARD/TEST \"}","Reference":"R-1"})",
         R"({"cardinfo":"{\"First6\":\"476173\",\"Last4\":\"0010\",\"Type\":\"VISA\",\"ExpDate\":\"****\",)"
         R"(\"Name\":\"****\"}","Reference":"R-1"})"},
        {"a summary as an object, the app's key",
         R"({"Cardinfo":{"First6":"476173","Name":"CARD/TEST ","Last4":"0010"},"name":"pavora"})",
         R"({"Cardinfo":{"First6":"476173","Name":"****","Last4":"0010"},"name":"pavora"})"},
        {"in the maker's answer to a lookup",
         R"({"data":{"details":{"gateway":"pavora","record":{"cardinfo":"{\"Name\":\"CARD/TEST \"}"}}}})",
         R"({"data":{"details":{"gateway":"pavora","record":{"cardinfo":"{\"Name\":\"****\"}"}}}})"},
        {"in a signed form body",
         "data=%7B%22cardinfo%22%3A%22%7B%5C%22Name%5C%22%3A%5C%22CARD%2FTEST+%5C%22%2C%5C%22Last4%5C%22%3A%"
         "5C%220010%5C%22%7D%22%7D&gateway=pavora",
         "data=%7B%22cardinfo%22%3A%22%7B%5C%22Name%5C%22%3A%5C%22****%5C%22%2C%5C%22Last4%5C%22%3A%5C%"
         "220010%5C%22%7D%22%7D&gateway=pavora"},
        {"a summary without a name", R"({"Cardinfo":"{\"First6\":\"476173\",\"Name\":\"\"}"})",
         R"({"Cardinfo":"{\"First6\":\"476173\",\"Name\":\"\"}"})"},
        // Outside a summary a name is no cardholder's.
        {"a name after the summary ends", R"({"cardinfo":{"Last4":"0010"},"Name":"Shop 1"})",
         R"({"cardinfo":{"Last4":"0010"},"Name":"Shop 1"})"},
        {"a name before it", R"({"name":"R620","cardinfo":"{}"})", R"({"name":"R620","cardinfo":"{}"})"},
        {"one at the start of the line, and one right after it",
         R"(cardinfo:{"Name":"CARD/TEST"}cardinfo:{"Name":"CARD/TEST"})",
         R"(cardinfo:{"Name":"****"}cardinfo:{"Name":"****"})"},
        {"cardinfo alone is no field", "cardinfo missing; Name: Shop 1", "cardinfo missing; Name: Shop 1"},
    };
    for (const auto& c : cases) expectMasked(c);
}

// Every line written is masked, and a reply a server sends may be long: a line takes time linear in its
// length, however many card numbers or card summaries it holds (read as each number's every other place,
// or each summary's whole value, it took seconds for a few hundred kilobytes, minutes for a megabyte).
TEST(LogMaskingTest, ALongLineIsMaskedInTimeLinearInItsLength) {
    std::string numbers;
    std::size_t made = 0;
    for (long long n = 400000000000000; made < 30000; ++n) {
        const std::string digits = std::to_string(n) + "0";
        if (!isLuhnValid(digits)) continue;
        numbers += digits + ", ";
        ++made;
    }
    // Each place of a long run is looked at for the numbers found elsewhere, as long as one can be.
    const std::string run = "4111111111111111 " + std::string(100000, '7');
    std::string summaries;
    for (int i = 0; i < 60000; ++i) summaries += "cardinfo={";
    summaries += R"("Name":"CARD/TEST ")";
    struct Case {
        const char* what;
        const std::string& line;
        std::size_t masks;  // "******" in the masked line
        const char* shown;  // a text the masked line shows
    };
    const Case cases[] = {
        {"thirty thousand card numbers", numbers, made, "400000******0000, "},
        {"sixty thousand summaries, one inside the other, never closed", summaries, 0, R"("Name":"****")"},
        {"a card number and a run of a hundred thousand digits", run, 1, "411111******1111 7777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const std::string masked = maskLogLine(c.line);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        std::size_t masks = 0;
        for (auto at = masked.find("******"); at != std::string::npos; at = masked.find("******", at + 6))
            ++masks;
        EXPECT_EQ(masks, c.masks);
        EXPECT_NE(masked.find(c.shown), std::string::npos);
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
