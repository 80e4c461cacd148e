#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "corvanta/uesoap/corvanta_security_token.h"
#include "platform/core/base64.h"

namespace vendamo {
namespace {

// "m/" seed "/" digest "/": the seed, and the digest the gateway recomputes.
struct SplitHash {
    std::string seed;
    std::string digest;
};

SplitHash split(const std::string& hash) {
    static const std::regex shape("m/([0-9]{6})/([0-9A-F]{32})/");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(hash, m, shape)) << hash;
    if (m.empty()) return {};
    return {m[1], m[2]};
}

TEST(CorvantaSecurityTokenTest, DigestsOfKnownTexts) {
    EXPECT_EQ(CorvantaSecurityToken::md5("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(CorvantaSecurityToken::md5(""), "D41D8CD98F00B204E9800998ECF8427E");
    const CorvantaSecurityToken t("k", "p");
    EXPECT_EQ(t.sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(t.base64EncodeString("k:s/1"), "azpzLzE=");
    EXPECT_EQ(CorvantaUeJsonToken::md5("abc"), CorvantaSecurityToken::md5("abc"));
}

TEST(CorvantaSecurityTokenTest, RequestHashesDigestTheirInputWithTheSeedTheyCarry) {
    const CorvantaSecurityToken t("src-key", "1234");
    const CorvantaSecurityToken noPin("src-key", std::nullopt);
    struct Case {
        const char* name;
        std::string hash;
        std::string inputBeforeSeed;
    };
    const Case cases[] = {
        {"sale with invoice", t.generateTranAPIHashAmountInvoice("cc:sale", "10.00", std::string("INV1")),
         "cc:sale:1234:10.00:INV1:"},
        {"sale without invoice", t.generateTranAPIHashAmountInvoice("cc:sale", "10.00", std::nullopt),
         "cc:sale:1234:10.00::"},
        {"void style", t.generateVoidHash("refund"), "refund:1234:::"},
        {"void style, no PIN", noPin.generateVoidHash("adjust"), "adjust::::"},
        {"json", t.generateJSONHash("{}"), "{}:1234:"},
        {"json twin", CorvantaUeJsonToken("src-key", "1234").generateJSONHash("{}"), "{}:1234:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hash.size(), 42u);
        const auto parts = split(c.hash);
        EXPECT_EQ(parts.digest, CorvantaSecurityToken::md5(c.inputBeforeSeed + parts.seed));
    }
}

TEST(CorvantaSecurityTokenTest, EveryRequestDrawsAFreshSeed) {
    const CorvantaSecurityToken t("src-key", "1234");
    std::set<std::string> seeds;
    for (int i = 0; i < 20; ++i)
        seeds.insert(split(t.generateTranAPIHashAmountInvoice("cc:sale", "1.00", {})).seed);
    // Twenty draws of a million values: a repeat means the seed is not drawn afresh.
    EXPECT_EQ(seeds.size(), 20u);
}

TEST(CorvantaSecurityTokenTest, SoapTokenNode) {
    const CorvantaSecurityToken t("key<&>", "");
    const std::string xml = t.getXML();
    std::smatch m;
    const std::regex shape(
        "<Token xsi:type=\"ns1:ueSecurityToken\"><ClientIP xsi:type=\"xsd:string\"></ClientIP>"
        "<PinHash xsi:type=\"ns1:ueHash\"><HashValue xsi:type=\"xsd:string\">([0-9A-F]{32})</HashValue>"
        "<Seed xsi:type=\"xsd:string\">([0-9]{6})</Seed><Type xsi:type=\"xsd:string\">md5</Type></PinHash>"
        "<SourceKey xsi:type=\"xsd:string\">key&lt;&amp;&gt;</SourceKey></Token>");
    ASSERT_TRUE(std::regex_match(xml, m, shape)) << xml;
    EXPECT_EQ(m[1].str(), CorvantaSecurityToken::md5("key<&>" + m[2].str())) << "empty PIN: key then seed";
    EXPECT_NE(split(t.generateVoidHash("x")).seed, "") << "the node and the hashes draw seeds independently";
}

TEST(CorvantaSecurityTokenTest, RestAuthorizationHeader) {
    const CorvantaSecurityToken t("src-key", "1234");
    const std::string a = t.generateAuthHeader();
    const std::string b = t.generateAuthHeader();
    EXPECT_NE(a, b);
    for (const auto& header : {a, b}) {
        ASSERT_EQ(header.rfind("Basic ", 0), 0u);
        const auto decoded = vplatform::base64Decode(header.substr(6));
        ASSERT_TRUE(decoded.ok());
        const std::string credential = vplatform::stringOf(*decoded);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(credential, m, std::regex("src-key:s/([0-9]{6})/([0-9a-f]{40})")));
        EXPECT_EQ(m[2].str(), t.sha1("src-key:1234:" + m[1].str()));
    }
}

}  // namespace
}  // namespace vendamo
