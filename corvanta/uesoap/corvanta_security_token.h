#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vendamo {

// Objects that write themselves as a node of a SOAP body (the security token, a customer record).
class CorvantaXmlWriting {
  public:
    virtual ~CorvantaXmlWriting() = default;
    virtual std::string getXML() const = 0;
};

// The merchant's source key and PIN, and every value that proves them to the gateway: the request
// hash of the form interface ("m/" seed "/" MD5 "/"), the SOAP token node and the REST
// "Authorization" header. Each value carries a seed of six decimal digits drawn afresh from the
// platform's CSPRNG, so that a captured request cannot be sent again; the gateway reads the seed
// from the value itself. The key and PIN are secrets: nothing here logs them.
class CorvantaSecurityToken : public CorvantaXmlWriting {
  public:
    CorvantaSecurityToken(std::string sourceKey, std::optional<std::string> pin);
    static std::shared_ptr<CorvantaSecurityToken> initWithSourceKeyPin(std::string sourceKey,
                                                                       std::optional<std::string> pin);

    const std::string& key() const { return key_; }
    void setKey(std::string key) { key_ = std::move(key); }
    const std::optional<std::string>& pin() const { return pin_; }
    void setPin(std::optional<std::string> pin) { pin_ = std::move(pin); }

    // Hash of command:pin:amount:invoice:seed (an absent invoice counts as empty text).
    std::string generateTranAPIHashAmountInvoice(std::string_view command, std::string_view amount,
                                                 const std::optional<std::string>& invoice) const;
    // Hash of command:pin:::seed.
    std::string generateVoidHash(std::string_view command) const;
    // Hash of text:pin:seed.
    std::string generateJSONHash(std::string_view text) const;
    // The "Token" node: the PIN hash MD5(key seed pin) with its seed, and the source key (escaped).
    std::string getXML() const override;
    // "Basic " and the Base64 of key ":s/" seed "/" SHA1(key:pin:seed); empty when it cannot be made.
    std::string generateAuthHeader() const;

    // 32 uppercase hexadecimal digits of the MD5 of the UTF-8 bytes.
    static std::string md5(std::string_view text);
    // 40 lowercase hexadecimal digits of the SHA-1 of the UTF-8 bytes.
    std::string sha1(std::string_view text) const;
    std::string base64EncodeString(std::string_view text) const;

    // Six decimal digits from the platform's CSPRNG.
    static std::string freshSeed();

  private:
    std::string key_;
    std::optional<std::string> pin_;
};

// The reduced twin that offers only the JSON hash.
class CorvantaUeJsonToken {
  public:
    CorvantaUeJsonToken(std::string sourceKey, std::optional<std::string> pin)
        : key_(std::move(sourceKey)), pin_(std::move(pin)) {}

    const std::string& key() const { return key_; }
    void setKey(std::string key) { key_ = std::move(key); }
    const std::optional<std::string>& pin() const { return pin_; }
    void setPin(std::optional<std::string> pin) { pin_ = std::move(pin); }

    std::string generateJSONHash(std::string_view text) const;
    static std::string md5(std::string_view text) { return CorvantaSecurityToken::md5(text); }

  private:
    std::string key_;
    std::optional<std::string> pin_;
};

}  // namespace vendamo
