/*
 * Encrypts and decrypts bytes or text with AES-256 in CBC mode or with RSA, chosen by a method
 * code. The string forms add Base64 around the data forms, which dispatch to the AES or RSA
 * routine. Keys live in the object: the AES key and IV are made when AES encryption first needs
 * them, while an RSA key has to be loaded or generated beforehand. Failures come back as an empty
 * optional or false.
 */
#include "draviton/core/dvt_encryption_tools.h"

#include <algorithm>
#include <initializer_list>

#include "draviton/common/dvt_logger.h"
#include "platform/core/base64.h"

namespace draviton {

namespace crypto = vplatform::crypto;
using vplatform::Bytes;
using vplatform::ByteView;

namespace {

constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kAesBlock = 16;

void wipe(Bytes& bytes) {
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    bytes.clear();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The PEM label of a key body: "-----BEGIN <label>-----".
std::string_view labelOf(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    const auto at = pem.find(kBegin);
    // An empty label tells setRSAPublicKeyWith that the body is bare. Otherwise the result is a
    // view into pem.
    if (at == std::string_view::npos) return {};
    const auto start = at + kBegin.size();
    const auto end = pem.find("-----", start);
    return end == std::string_view::npos ? std::string_view() : pem.substr(start, end - start);
}

std::string wrapped(std::string_view label, std::string_view body) {
    std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
    // PEM lines hold 64 characters, and substr stops at the end, so a body of 100 gives lines of
    // 64 and 36.
    for (std::size_t at = 0; at < body.size(); at += 64) {
        pem.append(body.substr(at, 64));
        pem.push_back('\n');
    }
    return pem + "-----END " + std::string(label) + "-----\n";
}

// Adds 1 to 16 bytes, each holding the count. Twenty bytes get 12 more; sixteen get a whole extra
// block, since otherwise a real last byte could be taken for padding.
Bytes pkcs7Padded(ByteView data) {
    const std::size_t pad = kAesBlock - data.size() % kAesBlock;
    Bytes out(data.begin(), data.end());
    out.insert(out.end(), pad, static_cast<std::uint8_t>(pad));
    return out;
}

std::optional<Bytes> pkcs7Unpadded(Bytes data) {
    if (data.empty() || data.size() % kAesBlock != 0) return std::nullopt;
    // The size is at least 16 here and pad at most 16 after the next check, so size minus pad
    // cannot wrap. A block of pure padding yields empty data, not nullopt.
    const std::size_t pad = data.back();
    if (pad == 0 || pad > kAesBlock) return std::nullopt;
    for (std::size_t i = data.size() - pad; i < data.size(); ++i) {
        if (data[i] != pad) return std::nullopt;
    }
    data.resize(data.size() - pad);
    return data;
}

}  // namespace

DVTEncryptionTools::~DVTEncryptionTools() {
    wipe(aes256Key_);
    wipe(aes256IV_);
}

std::optional<std::string> DVTEncryptionTools::parsePublicKey(std::string_view pem) {
    // The body lies between the end of the BEGIN marker and the start of the END marker; without
    // markers the whole text is the body.
    std::string_view body = pem;
    if (const auto begin = pem.find("-----BEGIN"); begin != std::string_view::npos) {
        // The search starts 10 characters on, the length of "-----BEGIN", or it would find the
        // marker's own leading dashes. A marker that never closes is refused.
        const auto close = pem.find("-----", begin + 10);
        if (close == std::string_view::npos) return std::nullopt;
        body = pem.substr(close + 5);
    }
    if (const auto end = body.find("-----END"); end != std::string_view::npos) body = body.substr(0, end);
    std::string out;
    out.reserve(body.size());
    for (const char c : body) {
        if (!isBlank(c)) out.push_back(c);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool DVTEncryptionTools::setRSAPublicKeyWith(std::string_view pem) {
    constexpr std::string_view kOp = "-[DVTEncryptionTools setRSAPublicKeyWith:]";
    const auto body = parsePublicKey(pem);
    // Undecodable Base64 is refused before any key parsing. rsaPublicKey_ is assigned on success
    // alone, so a refused text leaves an earlier key in place.
    if (!body || !vplatform::base64Decode(*body).ok()) {
        dvtLog({kOp, " - Public Key FAILED to Acquire"});
        return false;
    }
    // A labelled text keeps its label; a bare body is tried as either public-key form.
    const std::string_view label = labelOf(pem);
    std::optional<vplatform::Error> failure;
    // A bare body is tried as "PUBLIC KEY", then "RSA PUBLIC KEY". A labelled one is tried under
    // its own label, and the break below stops the second attempt. The error logged is the last
    // attempt's.
    for (const std::string_view candidate :
         {label.empty() ? std::string_view("PUBLIC KEY") : label, std::string_view("RSA PUBLIC KEY")}) {
        auto key = crypto::RsaKey::fromPublicPem(wrapped(candidate, *body));
        if (key.ok()) {
            rsaPublicKey_ = std::move(key).value();
            dvtLog({kOp, " - Public Key Acquired"});
            return true;
        }
        failure = key.error();
        if (!label.empty()) break;
    }
    dvtLog({kOp, " - Error: ", failure ? failure->localizedDescription : std::string()});
    return false;
}

bool DVTEncryptionTools::generateAESKey() {
    auto key = crypto::randomBytes(kAesKeySize);
    // A failed or short result leaves the earlier key in place, so a partial key is never stored.
    if (!key.ok() || key->size() != kAesKeySize) return false;
    aes256Key_ = std::move(key).value();
    return true;
}

bool DVTEncryptionTools::generateAESIV() {
    auto iv = crypto::randomBytes(kAesBlock);
    if (!iv.ok() || iv->size() != kAesBlock) return false;
    aes256IV_ = std::move(iv).value();
    return true;
}

bool DVTEncryptionTools::generateAESKeyIfNeeded() {
    // Key and IV are judged separately, so if the IV fails the new key stays and a later call
    // makes just the IV. Existing ones are kept, which lets decryptDataUsingAES256 open earlier
    // output.
    if (aes256Key_.size() != kAesKeySize && !generateAESKey()) return false;
    if (aes256IV_.size() != kAesBlock && !generateAESIV()) return false;
    return true;
}

std::optional<Bytes> DVTEncryptionTools::encryptDataUsingAES256(ByteView data) {
    // Never encrypt under a missing or short key: that would seal the card data with a known key.
    if (aes256Key_.size() != kAesKeySize || aes256IV_.size() != kAesBlock) return std::nullopt;
    Bytes padded = pkcs7Padded(data);
    auto out = crypto::aesEncrypt(crypto::Mode::Cbc, aes256Key_, aes256IV_, padded);
    std::fill(padded.begin(), padded.end(), std::uint8_t{0});
    if (!out.ok()) return std::nullopt;
    return std::move(out).value();
}

// The data is not split, so it has to fit into a single RSA operation.
std::optional<Bytes> DVTEncryptionTools::encryptDataUsingRSA(ByteView data) {
    if (!rsaPublicKey_) return std::nullopt;
    auto out = crypto::rsaPublicEncrypt(*rsaPublicKey_, data);
    if (!out.ok()) {
        dvtLog({"-[DVTEncryptionTools encryptDataUsingRSA:]",
                " - RSA encryption failed with error code: ", std::to_string(out.error().code)});
        return std::nullopt;
    }
    return std::move(out).value();
}

std::optional<Bytes> DVTEncryptionTools::encryptDataUsingMethod(ByteView data, std::int64_t method) {
    switch (method) {
        case DVTEncryptionMethodAES256:
            // AES makes its key on demand; the RSA case returns nothing until a public key is set.
            if (!generateAESKeyIfNeeded()) return std::nullopt;
            return encryptDataUsingAES256(data);
        case DVTEncryptionMethodRSA:
            return encryptDataUsingRSA(data);
        default:
            return std::nullopt;
    }
}

std::optional<std::string> DVTEncryptionTools::encryptStringUsingMethod(std::string_view text,
                                                                        std::int64_t method) {
    const auto out = encryptDataUsingMethod(vplatform::asBytes(text), method);
    if (!out) return std::nullopt;
    return vplatform::base64Encode(*out);
}

std::optional<Bytes> DVTEncryptionTools::decryptDataUsingAES256(ByteView data) {
    // No key is generated here, because a fresh one could not open data that was encrypted before.
    if (aes256Key_.size() != kAesKeySize || aes256IV_.size() != kAesBlock) return std::nullopt;
    auto out = crypto::aesDecrypt(crypto::Mode::Cbc, aes256Key_, aes256IV_, data);
    if (!out.ok()) return std::nullopt;
    return pkcs7Unpadded(std::move(out).value());
}

std::optional<Bytes> DVTEncryptionTools::decryptDataUsingRSA(ByteView data) {
    // Both halves are required, though just the private one decrypts; a key from
    // setRSAPublicKeyWith is not enough alone.
    if (!rsaPublicKey_ || !rsaPrivateKey_) return std::nullopt;
    auto out = crypto::rsaPrivateDecrypt(*rsaPrivateKey_, data);
    if (!out.ok()) {
        dvtLog({"-[DVTEncryptionTools decryptDataUsingRSA:]",
                " - RSA decryption failed with error code: ", std::to_string(out.error().code)});
        return std::nullopt;
    }
    return std::move(out).value();
}

std::optional<Bytes> DVTEncryptionTools::decryptDataUsingMethod(ByteView data, std::int64_t method) {
    switch (method) {
        case DVTEncryptionMethodAES256:
            return decryptDataUsingAES256(data);
        case DVTEncryptionMethodRSA:
            return decryptDataUsingRSA(data);
        default:
            return std::nullopt;
    }
}

std::optional<std::string> DVTEncryptionTools::decryptStringUsingMethod(std::string_view base64,
                                                                        std::int64_t method) {
    const auto data = vplatform::base64Decode(base64);
    if (!data.ok()) return std::nullopt;
    const auto out = decryptDataUsingMethod(*data, method);
    if (!out) return std::nullopt;
    return std::string(vplatform::asText(*out));
}

bool DVTEncryptionTools::generateRSAKeys() {
    auto key = crypto::RsaKey::generate(2048);
    if (!key.ok()) return false;
    // The public half is exported and reloaded as its own key object, which must happen before key
    // is moved from. Neither member changes until each step has succeeded, so a failure keeps the
    // old pair.
    auto pem = key->publicPem();
    if (!pem.ok()) return false;
    auto publicKey = crypto::RsaKey::fromPublicPem(*pem);
    if (!publicKey.ok()) return false;
    rsaPrivateKey_ = std::move(key).value();
    rsaPublicKey_ = std::move(publicKey).value();
    return true;
}

}  // namespace draviton
