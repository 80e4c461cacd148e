/*
 * Builds the values that prove knowledge of the source key and PIN, each around a seed from
 * freshSeed(). The form and JSON hashes go through requestHash(), which puts the seed both into
 * the hashed text and in clear beside the digest, because a receiver can repeat the hash only with
 * the same seed. The SOAP token and the REST header join key, seed and PIN in layouts of their
 * own. An absent PIN is hashed as empty text throughout, and nothing here changes the stored key
 * or PIN.
 */
#include "corvanta/uesoap/corvanta_security_token.h"

#include "corvanta/common/corvanta_hex.h"
#include "corvanta/uesoap/corvanta_xml_text.h"
#include "platform/core/base64.h"
#include "platform/crypto/crypto.h"

namespace vendamo {

namespace {

// Returns empty text when the digest cannot be computed; generateAuthHeader() relies on that to
// detect a failure.
std::string digestText(vplatform::crypto::Digest d, std::string_view text, bool upperCase) {
    const auto bytes = vplatform::crypto::digest(d, vplatform::crypto::asBytes(text));
    if (!bytes) return {};
    return corvantaHexText(*bytes, upperCase);
}

// The caller must already have put this same seed at the end of the input: input
// "void:1234:::123456" goes with seed "123456" and gives "m/123456/", the digest and a closing
// "/".
std::string requestHash(const std::string& input, const std::string& seed) {
    return "m/" + seed + "/" + CorvantaSecurityToken::md5(input) + "/";
}

std::string jsonHash(std::string_view text, const std::optional<std::string>& pin) {
    const std::string seed = CorvantaSecurityToken::freshSeed();
    return requestHash(std::string(text) + ":" + pin.value_or("") + ":" + seed, seed);
}

}  // namespace

CorvantaSecurityToken::CorvantaSecurityToken(std::string sourceKey, std::optional<std::string> pin)
    : key_(std::move(sourceKey)), pin_(std::move(pin)) {}

std::shared_ptr<CorvantaSecurityToken> CorvantaSecurityToken::initWithSourceKeyPin(
    std::string sourceKey, std::optional<std::string> pin) {
    return std::make_shared<CorvantaSecurityToken>(std::move(sourceKey), std::move(pin));
}

std::string CorvantaSecurityToken::freshSeed() {
    // Bytes of 250 and above are drawn again, so that every digit is equally likely.
    std::string seed;
    // 250 is 25 times 10, so each digit has 25 byte values: bytes 137, 251, 42 add "7", nothing,
    // "2". Digits already found are kept when twelve bytes yield fewer than six.
    while (seed.size() < 6) {
        const auto bytes = vplatform::crypto::randomBytes(12);
        if (!bytes) throw std::runtime_error("no random bytes for a request seed");
        for (const auto b : *bytes) {
            if (b < 250 && seed.size() < 6) seed.push_back(static_cast<char>('0' + b % 10));
        }
    }
    return seed;
}

// Amount and invoice are hashed as the text given, so "1.5" and "1.50" produce different hashes.
std::string CorvantaSecurityToken::generateTranAPIHashAmountInvoice(
    std::string_view command, std::string_view amount, const std::optional<std::string>& invoice) const {
    const std::string seed = freshSeed();
    return requestHash(std::string(command) + ":" + pin_.value_or("") + ":" + std::string(amount) + ":" +
                           invoice.value_or("") + ":" + seed,
                       seed);
}

// The three colons keep the places of an empty amount and invoice, so the layout equals that of
// generateTranAPIHashAmountInvoice() with both empty.
std::string CorvantaSecurityToken::generateVoidHash(std::string_view command) const {
    const std::string seed = freshSeed();
    return requestHash(std::string(command) + ":" + pin_.value_or("") + ":::" + seed, seed);
}

std::string CorvantaSecurityToken::generateJSONHash(std::string_view text) const {
    return jsonHash(text, pin_);
}

std::string CorvantaUeJsonToken::generateJSONHash(std::string_view text) const {
    return jsonHash(text, pin_);
}

std::string CorvantaSecurityToken::getXML() const {
    const std::string seed = freshSeed();
    // The key is hashed raw and escaped just for the node below; hashing the escaped form would
    // change the digest for a key containing "&".
    const std::string pinHash = md5(key_ + seed + pin_.value_or(""));
    return "<Token xsi:type=\"ns1:ueSecurityToken\">"
           "<ClientIP xsi:type=\"xsd:string\"></ClientIP>"
           "<PinHash xsi:type=\"ns1:ueHash\">"
           "<HashValue xsi:type=\"xsd:string\">" +
           pinHash +
           "</HashValue>"
           "<Seed xsi:type=\"xsd:string\">" +
           seed +
           "</Seed>"
           "<Type xsi:type=\"xsd:string\">md5</Type>"
           "</PinHash>"
           "<SourceKey xsi:type=\"xsd:string\">" +
           corvantaXmlEscape(key_) +
           "</SourceKey>"
           "</Token>";
}

std::string CorvantaSecurityToken::generateAuthHeader() const {
    try {
        const std::string seed = freshSeed();
        const std::string signature = sha1(key_ + ":" + pin_.value_or("") + ":" + seed);
        // Without this test a failed digest would give a header with an empty signature. A seed
        // failure arrives as an exception and also ends as empty text.
        if (signature.empty()) return {};
        return "Basic " + base64EncodeString(key_ + ":s/" + seed + "/" + signature);
    } catch (const std::exception&) {
        return {};
    }
}

std::string CorvantaSecurityToken::md5(std::string_view text) {
    return digestText(vplatform::crypto::Digest::Md5, text, true);
}

std::string CorvantaSecurityToken::sha1(std::string_view text) const {
    return digestText(vplatform::crypto::Digest::Sha1, text, false);
}

std::string CorvantaSecurityToken::base64EncodeString(std::string_view text) const {
    return vplatform::base64Encode(text);
}

}  // namespace vendamo
