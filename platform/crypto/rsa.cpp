// RSA keys from PEM text and PKCS#1 v1.5 operations through EVP_PKEY.

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_util.h"

namespace vplatform::crypto {

using detail::BioPtr;
using detail::PkeyCtxPtr;
using detail::PkeyPtr;

// Sole owner of the OpenSSL key. RsaKey holds it through a shared_ptr, so copies of a key,
// including those kept in the public-key memo, refer to one EVP_PKEY, which is freed with the last
// of them.
struct RsaKey::Impl {
    PkeyPtr pkey;
};

namespace {

// The label of the first PEM block ("PUBLIC KEY", "RSA PRIVATE KEY", ...), or empty when there is none.
std::string_view pemLabel(std::string_view pem) {
    // For "-----BEGIN PUBLIC KEY-----" at offset 0 the label starts at 11 and the next dashes are
    // at 21, so the ten characters "PUBLIC KEY" come back. The result is a view into pem and lives
    // no longer than that text.
    constexpr std::string_view kBegin = "-----BEGIN ";
    const auto start = pem.find(kBegin);
    if (start == std::string_view::npos) return {};
    const auto labelStart = start + kBegin.size();
    const auto end = pem.find("-----", labelStart);
    if (end == std::string_view::npos) return {};
    return pem.substr(labelStart, end - labelStart);
}

// Carries the passphrase through the callback's void pointer. It holds only a view, so the
// caller's text must outlive the decoding call.
struct PassphraseSource {
    std::string_view passphrase;
};

// Hands the caller's passphrase to the decoder; without one the decoder must fail rather than fall
// back to prompting on a terminal.
int passphraseCallback(char* buf, size_t size, size_t* len, const OSSL_PARAM[], void* arg) {
    const auto* source = static_cast<const PassphraseSource*>(arg);
    // Returning 0 makes the decoder fail. A passphrase longer than the decoder's buffer is refused
    // rather than cut, since a shortened one would be a different passphrase.
    if (source->passphrase.empty() || source->passphrase.size() > size) return 0;
    std::memcpy(buf, source->passphrase.data(), source->passphrase.size());
    *len = source->passphrase.size();
    return 1;
}

// Decodes one RSA key of the kind asked for in selection. The "RSA" argument restricts the
// decoder, so a well-formed PEM holding another key type, such as an EC key under "PUBLIC KEY",
// fails here even though its label passed the caller's check.
Result<PkeyPtr> decodePem(std::string_view pem, int selection, std::string_view passphrase) {
    EVP_PKEY* raw = nullptr;
    using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, detail::Deleter<OSSL_DECODER_CTX_free>>;
    DecoderPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
    if (!dctx) return detail::openSslError(kErrorOperationFailed, "no PEM decoder for RSA keys");
    // The decoder context keeps the address of this local, so it has to stay in scope until
    // OSSL_DECODER_from_data has returned.
    PassphraseSource source{passphrase};
    OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), passphraseCallback, &source);
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    // The decoder advances the pointer and lowers the count as it reads, so it is given local
    // copies and the caller's view stays unchanged.
    std::size_t left = pem.size();
    if (OSSL_DECODER_from_data(dctx.get(), &data, &left) != 1 || raw == nullptr) {
        detail::clearOpenSslErrors();
        // The message is left empty because both callers drop this error and build their own,
        // which names the label they found.
        return makeError(kErrorMalformedKey, "");
    }
    // Until this point raw has no owner; from here the PkeyPtr frees it.
    return PkeyPtr(raw);
}

// Tells an encrypted key from a damaged one after decoding has failed. Encrypted PKCS#8 says so in
// its label, while the traditional form keeps the label "RSA PRIVATE KEY" and marks encryption
// only in a Proc-Type header, so both places are checked.
bool encryptedPem(std::string_view pem, std::string_view label) {
    return label == "ENCRYPTED PRIVATE KEY" || pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

PkeyCtxPtr operationContext(EVP_PKEY* pkey) {
    return PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
}

// The pointer is borrowed: it stays valid only while some copy of the key exists, and the caller
// must not free it.
EVP_PKEY* pkeyOf(const RsaKey& key) { return static_cast<EVP_PKEY*>(key.nativeHandle()); }

// The first two are ordinary encryption and decryption. The last two are the signature direction,
// so rsaOperation runs them through OpenSSL's sign and verify-recover calls instead of its encrypt
// and decrypt calls.
enum class Op { PublicEncrypt, PrivateDecrypt, PrivateEncrypt, PublicDecrypt };

const char* opLabel(Op op) {
    switch (op) {
        case Op::PublicEncrypt:
            return "RSA public-key encryption";
        case Op::PrivateDecrypt:
            return "RSA private-key decryption";
        case Op::PrivateEncrypt:
            return "RSA private-key encryption";
        case Op::PublicDecrypt:
            return "RSA public-key decryption";
    }
    return "RSA";
}

// Common path of the four public functions: check the key and the input length, set up a fresh
// context, run the operation, then trim the output. The shape checks come first so that callers
// get a specific code and message instead of a general library failure.
Result<Bytes> rsaOperation(Op op, const RsaKey& key, ByteView input) {
    const detail::MeteredCpu metered;
    if (!key.nativeHandle()) return makeError(kErrorInvalidKey, std::string(opLabel(op)) + " needs a key");
    const bool needsPrivate = op == Op::PrivateDecrypt || op == Op::PrivateEncrypt;
    if (needsPrivate && !key.isPrivate())
        return makeError(kErrorInvalidKey, std::string(opLabel(op)) + " needs a private key");
    const bool encrypting = op == Op::PublicEncrypt || op == Op::PrivateEncrypt;
    if (encrypting && input.size() > key.maxPlaintextSize())
        return makeError(kErrorInvalidLength, std::string(opLabel(op)) + " takes at most " +
                                                  std::to_string(key.maxPlaintextSize()) + " bytes, got " +
                                                  std::to_string(input.size()));
    // An RSA ciphertext is exactly as long as the modulus. With a 2048-bit key size() is 256, so
    // inputs of 255 or 257 bytes, and an empty one, are refused here.
    if (!encrypting && input.size() != key.size())
        return makeError(kErrorInvalidLength, std::string(opLabel(op)) + " needs " +
                                                  std::to_string(key.size()) + " bytes of ciphertext, got " +
                                                  std::to_string(input.size()));

    // A context per operation: EVP_PKEY_CTX is not shareable between threads, the key is.
    PkeyCtxPtr ctx = operationContext(pkeyOf(key));
    if (!ctx) return detail::openSslError(kErrorOperationFailed, opLabel(op));
    int initialised = 0;
    switch (op) {
        case Op::PublicEncrypt:
            initialised = EVP_PKEY_encrypt_init(ctx.get());
            break;
        case Op::PrivateDecrypt:
            initialised = EVP_PKEY_decrypt_init(ctx.get());
            break;
        case Op::PrivateEncrypt:  // a raw PKCS#1 type-1 block: signing without a digest set
            initialised = EVP_PKEY_sign_init(ctx.get());
            break;
        // The counterpart of the sign case: it undoes the type-1 block and returns the bytes
        // inside, rather than comparing them with an expected digest.
        case Op::PublicDecrypt:
            initialised = EVP_PKEY_verify_recover_init(ctx.get());
            break;
    }
    // Padding is a setting of the initialised operation, so it can only be chosen after the init
    // call above.
    if (initialised != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return detail::openSslError(kErrorOperationFailed, opLabel(op));

    Bytes out(key.size());
    // Goes in as the room available and comes back as the bytes produced. The modulus size is
    // enough for all four operations; decrypting a 5-byte message with a 2048-bit key starts with
    // 256 here and ends with 5.
    std::size_t written = out.size();
    int done = 0;
    switch (op) {
        case Op::PublicEncrypt:
            done = EVP_PKEY_encrypt(ctx.get(), out.data(), &written, input.data(), input.size());
            break;
        case Op::PrivateDecrypt:
            done = EVP_PKEY_decrypt(ctx.get(), out.data(), &written, input.data(), input.size());
            break;
        case Op::PrivateEncrypt:
            done = EVP_PKEY_sign(ctx.get(), out.data(), &written, input.data(), input.size());
            break;
        case Op::PublicDecrypt:
            done = EVP_PKEY_verify_recover(ctx.get(), out.data(), &written, input.data(), input.size());
            break;
    }
    if (done != 1) {
        // A failed decryption may have left part of a plaintext in the buffer, so it is wiped
        // before the memory is released.
        OPENSSL_cleanse(out.data(), out.size());
        return detail::openSslError(kErrorOperationFailed, std::string(opLabel(op)) + " failed");
    }
    out.resize(written);
    return out;
}

}  // namespace

// The flag is not derived from the key: each factory passes what it decoded or generated. It must
// be true only when the EVP_PKEY really holds the private part, because privatePem relies on it.
RsaKey::RsaKey(std::shared_ptr<Impl> impl, bool isPrivate) : impl_(std::move(impl)), private_(isPrivate) {}
RsaKey::RsaKey(const RsaKey&) = default;
RsaKey& RsaKey::operator=(const RsaKey&) = default;
RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;
RsaKey::~RsaKey() = default;

// Null once the key has been moved from, since the move empties impl_. rsaOperation turns that
// into kErrorInvalidKey, and size() and bits() report 0 in the same state.
void* RsaKey::nativeHandle() const { return impl_ ? impl_->pkey.get() : nullptr; }

std::size_t RsaKey::size() const {
    return impl_ ? static_cast<std::size_t>(EVP_PKEY_get_size(impl_->pkey.get())) : 0;
}

int RsaKey::bits() const { return impl_ ? EVP_PKEY_get_bits(impl_->pkey.get()) : 0; }

namespace {

// Public keys decoded lately, by their exact text, most recent first. Only public keys: a private key
// is not kept beyond its owner's copies.
class RsaPublicKeyMemo {
  public:
    // A hit is moved to the front: with entries A, B, C, finding C leaves C, A, B. The caller gets
    // a copy that shares the EVP_PKEY, so a later eviction does not affect it. The match is on the
    // whole text, so the same key with a different line ending is a miss.
    std::optional<RsaKey> find(std::string_view pem) {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const auto& entry) { return entry.first == pem; });
        if (it == entries_.end()) return std::nullopt;
        std::rotate(entries_.begin(), it, it + 1);
        return entries_.front().second;
    }

    void remember(std::string_view pem, const RsaKey& key) {
        std::lock_guard lock(mutex_);
        // The last entry is the one unused for longest, because find rotates hits forward. The
        // ninth distinct text therefore pushes out the least recently used of the eight.
        if (entries_.size() == kEntries) entries_.pop_back();
        entries_.insert(entries_.begin(), {std::string(pem), key});
    }

  private:
    static constexpr std::size_t kEntries = 8;
    // Guards entries_. Even a lookup reorders the list, so readers need the exclusive lock too.
    std::mutex mutex_;
    std::vector<std::pair<std::string, RsaKey>> entries_;
};

RsaPublicKeyMemo& rsaPublicKeyMemo() {
    // Never freed, like the fetched algorithms: its keys must not outlive the library at exit.
    static auto* const memo = new RsaPublicKeyMemo;
    return *memo;
}

}  // namespace

Result<RsaKey> RsaKey::fromPublicPem(std::string_view pem) {
    const detail::MeteredCpu metered;
    // Looking up before any check is sound because only text that passed the label check and
    // decoded is ever remembered. Failures are not kept, so bad text is decoded again each time.
    if (auto known = rsaPublicKeyMemo().find(pem)) return std::move(*known);
    const std::string_view label = pemLabel(pem);
    // Two encodings are accepted: "PUBLIC KEY" is the general SubjectPublicKeyInfo form, "RSA
    // PUBLIC KEY" the bare PKCS#1 one. A certificate is refused, with its label in the message.
    if (label != "PUBLIC KEY" && label != "RSA PUBLIC KEY")
        return makeError(kErrorMalformedKey, label.empty() ? "no PEM block in the RSA public key text"
                                                           : "expected an RSA public key PEM, found \"" +
                                                                 std::string(label) + "\"");
    auto decoded = decodePem(pem, EVP_PKEY_PUBLIC_KEY, {});
    if (!decoded)
        return makeError(kErrorMalformedKey, "malformed RSA public key PEM (" + std::string(label) + ")");
    RsaKey key(std::make_shared<Impl>(Impl{std::move(decoded.value())}), false);
    rsaPublicKeyMemo().remember(pem, key);
    return key;
}

Result<RsaKey> RsaKey::fromPrivatePem(std::string_view pem, std::string_view passphrase) {
    const detail::MeteredCpu metered;
    const std::string_view label = pemLabel(pem);
    if (label != "PRIVATE KEY" && label != "RSA PRIVATE KEY" && label != "ENCRYPTED PRIVATE KEY")
        return makeError(kErrorMalformedKey, label.empty() ? "no PEM block in the RSA private key text"
                                                           : "expected an RSA private key PEM, found \"" +
                                                                 std::string(label) + "\"");
    // Asking for the key pair makes the private part mandatory. The passphrase is used only if the
    // PEM turns out to be encrypted.
    auto decoded = decodePem(pem, EVP_PKEY_KEYPAIR, passphrase);
    if (!decoded) {
        if (encryptedPem(pem, label))
            return makeError(kErrorWrongPassphrase,
                             passphrase.empty()
                                 ? "the RSA private key is encrypted and no passphrase was given"
                                 : "the RSA private key does not open with the passphrase");
        return makeError(kErrorMalformedKey, "malformed RSA private key PEM (" + std::string(label) + ")");
    }
    return RsaKey(std::make_shared<Impl>(Impl{std::move(decoded.value())}), true);
}

Result<RsaKey> RsaKey::generate(int bits, unsigned long publicExponent) {
    // The check also rules out zero and negative values, which makes the conversion to size_t
    // below lossless.
    if (bits < 512 || bits > 16384)
        return makeError(kErrorInvalidKey,
                         "RSA key size must be 512 to 16384 bits, got " + std::to_string(bits));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    std::size_t e = publicExponent;
    std::size_t nbits = static_cast<std::size_t>(bits);
    // These parameters hold the addresses of nbits and e, not their values, so both variables must
    // live until EVP_PKEY_CTX_set_params has run.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &nbits),
                           OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_E, &e),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return detail::openSslError(kErrorOperationFailed, "RSA key generation failed");
    return RsaKey(std::make_shared<Impl>(Impl{PkeyPtr(raw)}), true);
}

// Works on private keys as well, writing only their public half. The output is labelled "PUBLIC
// KEY" even when the key was read from an "RSA PUBLIC KEY" block, and fromPublicPem accepts it.
Result<std::string> RsaKey::publicPem() const {
    if (!impl_) return makeError(kErrorInvalidKey, "no key");
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->pkey.get()) != 1)
        return detail::openSslError(kErrorOperationFailed, "cannot write the RSA public key");
    return detail::bioText(bio.get());
}

Result<std::string> RsaKey::privatePem() const {
    // Both tests are needed: a moved-from key has no impl_ but keeps its private_ flag.
    if (!impl_ || !private_) return makeError(kErrorInvalidKey, "not a private key");
    // Secure memory: the buffer is wiped when freed.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    // With no cipher and no passphrase given, the key is written as unencrypted PEM.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return detail::openSslError(kErrorOperationFailed, "cannot write the RSA private key");
    return detail::bioText(bio.get());
}

Result<Bytes> rsaPublicEncrypt(const RsaKey& key, ByteView data) {
    return rsaOperation(Op::PublicEncrypt, key, data);
}
Result<Bytes> rsaPrivateDecrypt(const RsaKey& key, ByteView ciphertext) {
    return rsaOperation(Op::PrivateDecrypt, key, ciphertext);
}
// The data is padded and signed as it stands. It is neither hashed nor wrapped in a DigestInfo, so
// a caller who needs a standard signature must supply that structure.
Result<Bytes> rsaPrivateEncrypt(const RsaKey& key, ByteView data) {
    return rsaOperation(Op::PrivateEncrypt, key, data);
}
Result<Bytes> rsaPublicDecrypt(const RsaKey& key, ByteView ciphertext) {
    return rsaOperation(Op::PublicDecrypt, key, ciphertext);
}

}  // namespace vplatform::crypto
