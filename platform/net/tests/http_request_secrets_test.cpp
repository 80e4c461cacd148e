/*
 * Checks that secrets carried by a request are masked in the URL meant for logs. Each table row
 * builds a request through make and compares loggableUrl with the expected text; the expected URLs
 * have no query or credentials, so what needs masking is a secret repeated in the path. The last
 * test uses HttpRequestSecrets directly to pin the order in which overlapping values are replaced.
 */
#include "platform/net/http_request_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vplatform {
namespace {

// A row pairs a whole request with its expected URL, since the secret may sit in the headers,
// body, query or list while the result shows only in the URL.
struct Case {
    const char* what;
    HttpRequest request;
    std::string shown;  // loggableUrl
};

// The defaults let a row name only the part that carries its secret. A row that needs a later
// argument passes {} for the ones before it.
HttpRequest make(std::string url, HttpHeaders headers = {}, std::string body = {},
                 std::vector<std::string> secrets = {}) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = bytesOf(body);
    r.secrets = std::move(secrets);
    return r;
}

// A secret is known by the request's list or by the name of the field that carries it, wherever in the
// request that field stands; the URL a log line shows has it masked, as it stands or percent-encoded.
TEST(HttpRequestSecrets, ASecretIsMaskedInTheShownUrlWhereverTheRequestCarriesIt) {
    // Listed secrets are masked even at three characters ("ab9"), whereas values found by field
    // name must be longer: "v1" stays and "4321" is masked. Matching covers different encodings,
    // so "a/b/c" in the path is found from the query's "a%2Fb%2Fc" and its three segments collapse
    // into one mask. In the cut-escape row the incomplete "%4" is taken literally, which is why
    // the path spells it "%254".
    const Case cases[] = {
        {"listed, as a path segment",
         make("https://h/v1/merchant_account/acct-7781/info?key=k", {}, {}, {"acct-7781"}),
         "https://h/v1/merchant_account/****/info"},
        {"listed, percent-encoded in the path",
         make("https://h/v1/merchant_account/acct%2F..%2Fx/info", {}, {}, {"acct/../x"}),
         "https://h/v1/merchant_account/****/info"},
        {"listed, written as a form value with '+'", make("https://h/a+b+c/x", {}, {}, {"a b c"}),
         "https://h/****/x"},
        {"listed, short", make("https://h/p/ab9/q", {}, {}, {"ab9"}), "https://h/p/****/q"},
        {"a named query parameter, repeated in the path",
         make("https://h/keys/Q-KEY-55/info?api_key=Q-KEY-55&x=1"), "https://h/keys/****/info"},
        {"a query value percent-encoded, decoded in the path", make("https://h/t/a/b/c/x?token=a%2Fb%2Fc"),
         "https://h/t/****/x"},
        {"a secret header's value", make("https://h/acct/HDR-SECRET/x", {{"X-Api-Key", "HDR-SECRET"}}),
         "https://h/acct/****/x"},
        {"the credentials after an authorization scheme",
         make("https://h/u/BEARER-CRED-1/x", {{"Authorization", "Bearer BEARER-CRED-1"}}),
         "https://h/u/****/x"},
        {"a JSON body's secret field, at any depth",
         make("https://h/m/ACCT-TOKEN-9/charges", {{"Content-Type", "application/json"}},
              R"({"outer":{"account_token":"ACCT-TOKEN-9"},"amount":100})"),
         "https://h/m/****/charges"},
        {"a JSON array under a secret key, without a content type",
         make("https://h/m/ARR-SECRET/x", {}, R"({"keys":["ARR-SECRET"]})"), "https://h/m/****/x"},
        {"a form body's secret field",
         make("https://h/gate/FORM%2FKEY/x", {{"Content-Type", "application/x-www-form-urlencoded"}},
              "UMcommand=sale&key=FORM%2FKEY&UMamount=1.00"),
         "https://h/gate/****/x"},
        // Nothing past the value is read for the escape it cuts short (the body's last byte ends it).
        {"a form body's secret field that ends in a cut escape",
         make("https://h/gate/CUTKEY-77%254/x", {{"Content-Type", "application/x-www-form-urlencoded"}},
              "UMcommand=sale&key=CUTKEY-77%4"),
         "https://h/gate/****/x"},
        {"an XML body's secret element",
         make("https://h/op/XML-PASS-1/x", {{"Content-Type", "text/xml"}},
              "<e:Env><e:Password>XML-PASS-1</e:Password><Amount>1</Amount></e:Env>"),
         "https://h/op/****/x"},
        {"the URL's password, repeated in the path", make("https://user:PW-99x@h/PW-99x/x"),
         "https://h/****/x"},
        {"a named value too short to be a secret stays", make("https://h/v1/x?key=v1"), "https://h/v1/x"},
        {"a named value of four characters is one", make("https://h/p/4321/x?pin=4321"),
         "https://h/p/****/x"},
        {"whatever a secret field holds: an object, a number",
         make("https://h/a/NESTED-VAL-1/98765", {}, R"({"secret":{"id":"NESTED-VAL-1"},"pin":98765})"),
         "https://h/a/****/****"},
        {"a field whose name marks no secret stays",
         make("https://h/acct-1/x", {{"X-Merchant", "acct-1"}}, R"({"amount":"acct-1"})"),
         "https://h/acct-1/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loggableUrl(c.request), c.shown);
    }
}

TEST(HttpRequestSecrets, ALongerSecretGoesWholeBeforeOneItHolds) {
    // The shorter secret is listed first, so the expected order can't come from the input order.
    const HttpRequestSecrets secrets(make("https://h/", {}, {}, {"abcd", "xxabcdxx"}));
    EXPECT_EQ(secrets.values(), (std::vector<std::string>{"xxabcdxx", "abcd"}));
    // Were "abcd" replaced first, "xxabcdxx" would turn into "xx****xx" and its outer characters
    // would remain readable. With the longer value first it becomes one mask, and the separate
    // "abcd" is still caught afterwards.
    EXPECT_EQ(secrets.concealed("1xxabcdxx2 abcd"), "1****2 ****");
}

}  // namespace
}  // namespace vplatform
