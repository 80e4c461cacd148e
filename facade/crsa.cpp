/*
 * Encrypts and decrypts text with RSA keys kept as PEM files in the bundle directory, and adds
 * hash helpers and writers for PEM files. Each encryption or decryption first goes through
 * loadKey, which reuses a parsed key while its file is unchanged and otherwise reads and parses it
 * again. Ciphertext goes in and out of the text methods as base64. One mutex guards the cached
 * keys and the last loaded key, and the block size query depends on that last key, so it needs an
 * earlier successful load.
 */
#include "facade/crsa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "facade/global.h"
#include "platform/core/base64.h"
#include "platform/core/hex.h"
#include "platform/store/paths.h"
#include "platform/store/private_file.h"

namespace vendamo {

namespace crypto = vplatform::crypto;
using vplatform::Bytes;

namespace {

// Ciphertext bytes per block in the cut decryption. It equals the output of a 1024-bit key (1024 /
// 8 = 128), so that method expects data made with a key of that size.
constexpr std::size_t kCutBlock = 128;

// Device, inode, size, mtime and ctime (seconds, nanoseconds): one version of a file.
using FileVersion = std::array<std::int64_t, 7>;

// What tells one version of a file from another; nothing when it is no regular file.
std::optional<FileVersion> identityOf(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // The order matters: settled() reads the modification seconds at index 3.
    return FileVersion{static_cast<std::int64_t>(st.st_dev),
                       static_cast<std::int64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size),
                       st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec};
}

// A file modified at second 100 counts as settled from second 104 on, because 100 + 3 < 104 holds
// while 100 + 3 < 103 does not.
constexpr std::int64_t kSettledSeconds = 3;

// A modification time in the future also counts as unsettled, so such a file is read again on each
// load.
bool settled(const FileVersion& identity) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return identity[3] + kSettledSeconds < static_cast<std::int64_t>(now.tv_sec);
}

// The file's text and the identity of the version read.
std::optional<std::pair<std::string, FileVersion>> readWithIdentity(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::pair<std::string, FileVersion>> out;
    // The identity is taken from the open descriptor, not the path, so it belongs to the file
    // being read even if the path is replaced meanwhile. Taking it before the read means that a
    // change made during the read shows up as a different version at the next stat.
    if (::fstat(fd, &st) == 0) {
        if (const auto identity = identityOf(st)) {
            std::string text;
            char buffer[4096];
            ssize_t n = 0;
            // A read interrupted by a signal is retried; the loop ends at the end of the file or
            // on a real error.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            // Zero means the end was reached. After a read error the partial text is dropped, so a
            // truncated key is not parsed.
            if (n == 0) out.emplace(std::move(text), *identity);
        }
    }
    ::close(fd);
    return out;
}

// Each character of the text as one byte: the low 8 bits of its UTF-16 code units.
Bytes lowBytesOfCharacters(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the UTF-8 lead byte give the sequence length. A byte that fits no
        // pattern, such as a stray continuation byte, counts as one character with its own value.
        const std::size_t length = lead < 0x80       ? 1
                                   : lead >> 5 == 6  ? 2
                                   : lead >> 4 == 14 ? 3
                                   : lead >> 3 == 30 ? 4
                                                     : 1;
        std::uint32_t cp = length == 1   ? lead
                           : length == 2 ? lead & 0x1F
                           : length == 3 ? lead & 0x0F
                                         : lead & 0x07;
        // The bound on text.size() keeps a sequence cut off at the end of the text from reading
        // past it.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // Characters beyond the 16-bit range become a surrogate pair and give two bytes. U+1F600
        // has the pair D83D DE00 and gives 3D 00.
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            out.push_back(static_cast<std::uint8_t>(0xD800 | (v >> 10)));
            out.push_back(static_cast<std::uint8_t>(0xDC00 | (v & 0x3FF)));
        } else {
            // Only the low byte survives: "é" (C3 A9, U+00E9) gives E9, while "€" (U+20AC) gives
            // AC. Characters above U+00FF therefore cannot be recovered after decryption.
            out.push_back(static_cast<std::uint8_t>(cp));
        }
        i += length;
    }
    return out;
}

// Treats the plaintext like a C string: anything from the first zero byte on is dropped, and
// without a zero the whole text is kept.
std::string upToFirstZero(const Bytes& plain) {
    std::string text;
    for (auto b : plain) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

bool writeOwnerOnly(const std::filesystem::path& path, const std::string& text) {
    std::string why;
    if (vplatform::writePrivateFileAtomically(path, text, &why)) return true;
    consolePrint("key file not written: " + why);
    return false;
}

}  // namespace

CRSA& CRSA::shareInstance() {
    // Never destroyed: library threads may use it while the process exits.
    static CRSA* const instance = new CRSA;
    return *instance;
}

// Any key type other than KeyTypePublic selects the private key. Returns nothing when the file is
// absent, unreadable or does not parse; `rsa_` then keeps the key loaded before.
std::optional<crypto::RsaKey> CRSA::loadKey(int keyType) {
    const bool isPublic = keyType == KeyTypePublic;
    std::optional<LoadedFile>& slot = loaded_[isPublic ? 0 : 1];
    // The bundle's file, when it is a regular one: one stat tells that and the version.
    const std::filesystem::path path =
        vplatform::Paths::bundleDirectory() / (isPublic ? "public.pem" : "private_key.pem");
    struct stat st {};
    // The file is checked on each call, even with a cached key, so a replaced file is noticed and
    // a removed one makes the load fail.
    const auto identity = ::stat(path.c_str(), &st) == 0 ? identityOf(st) : std::nullopt;
    if (!identity) return std::nullopt;
    {
        // The lock ends before the file is read, so reading and parsing do not hold up other
        // threads. Two threads may then parse the same file, and the later one fills the slot.
        std::lock_guard lock(mutex_);
        // The path is compared too, because the bundle directory is a setting that can change
        // while the process runs.
        if (slot && slot->path == path && slot->identity == *identity) {
            // Needed on a cache hit as well: the previous load may have been of the other key
            // type, and the block size follows the latest load.
            rsa_ = slot->key;
            return slot->key;
        }
    }
    const auto file = readWithIdentity(path);
    if (!file) return std::nullopt;
    auto key =
        isPublic ? crypto::RsaKey::fromPublicPem(file->first) : crypto::RsaKey::fromPrivatePem(file->first);
    std::lock_guard lock(mutex_);
    if (!key.ok()) {
        slot.reset();
        return std::nullopt;
    }
    // File times move in clock ticks: a file written within the last moments may be written again
    // with the same size and times, so only a settled one is trusted to be unchanged.
    if (settled(file->second)) {
        slot = LoadedFile{path, file->second, *key};
    } else {
        slot.reset();
    }
    rsa_ = *key;
    return *key;
}

bool CRSA::importRSAKeyWithType(int keyType) { return loadKey(keyType).has_value(); }

// Returns 0 until a key has been loaded. For a key size of 128, padding types 1 and 2 give 117,
// and any other type gives 128.
std::size_t CRSA::getBlockSizeWithRSA_PADDING_TYPE(int paddingType) const {
    std::lock_guard lock(mutex_);
    if (!rsa_) return 0;
    const std::size_t size = rsa_->size();
    return paddingType == 1 || paddingType == 2 ? size - 11 : size;
}

std::string CRSA::dataToHexString(const Bytes& data) {
    return vplatform::hex::encode(data, vplatform::hex::Case::Lower);
}

// Gives 64 lower-case hex characters, or an empty string when hashing fails.
std::string CRSA::getHash256Bytes(const Bytes& data) const {
    auto digest = crypto::sha256(data);
    return digest.ok() ? dataToHexString(*digest) : std::string();
}

// This is SHA-1, so 40 hex characters, not interchangeable with the result of getHash256Bytes.
std::string CRSA::getHashBytes(const Bytes& data) const {
    auto digest = crypto::sha1(data);
    return digest.ok() ? dataToHexString(*digest) : std::string();
}

// The digest goes to the console only, as base64 and not hex; the caller gets nothing back.
void CRSA::HASHit(const Bytes& data) const {
    auto digest = crypto::sha1(data);
    if (digest.ok()) consolePrint("result" + vplatform::base64Encode(*digest));
}

std::optional<Bytes> CRSA::encryptByRsaToDataWithKeyType(std::string_view text, int keyType) {
    const auto key = loadKey(keyType);
    if (!key) return std::nullopt;
    return encryptCharactersWithKey(text, *key, keyType);
}

std::optional<Bytes> CRSA::encryptCharactersWithKey(std::string_view text, const crypto::RsaKey& key,
                                                    int keyType) {
    const Bytes input = lowBytesOfCharacters(text);
    consolePrint("input " + std::string(input.begin(), input.end()));
    // What one key type encrypts, the other must decrypt: public here pairs with the private type
    // in the decrypt methods, and the reverse.
    auto out = keyType == KeyTypePublic ? crypto::rsaPublicEncrypt(key, input)
                                        : crypto::rsaPrivateEncrypt(key, input);
    if (!out.ok()) return std::nullopt;
    return std::move(out).value();
}

// Encrypts a single block: characters beyond the key's maximum plaintext size are left out of the
// result. A 64-character digest fits whole in a 117-byte block.
std::optional<std::string> CRSA::encryptByRsaWithKeyType(std::string_view text, int keyType) {
    const auto key = loadKey(keyType);
    if (!key) {
        consolePrint("get pem error");
        return std::nullopt;
    }
    const std::size_t block = key->maxPlaintextSize();
    // Cut by characters, as the hex digest is plain ASCII this is also a cut by bytes.
    std::size_t cut = 0, characters = 0;
    while (cut < text.size() && characters < block) {
        const auto lead = static_cast<unsigned char>(text[cut]);
        // An incomplete last sequence can move the cut past the end of the text, which the
        // std::min below corrects.
        cut += lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : 4;
        ++characters;
    }
    // The key just loaded encrypts: loading it again would read and decode the same file twice.
    const auto data = encryptCharactersWithKey(text.substr(0, std::min(cut, text.size())), *key, keyType);
    if (!data) return std::nullopt;
    return vplatform::base64Encode(*data);
}

// Passes the whole text to one RSA operation, without shortening or splitting it, so text too long
// for the key yields nothing.
std::optional<std::string> CRSA::encryptByRsaWithKeyTypeWhole(std::string_view text, int keyType) {
    const auto data = encryptByRsaToDataWithKeyType(text, keyType);
    if (!data) return std::nullopt;
    return vplatform::base64Encode(*data);
}

std::optional<std::string> CRSA::encryptByRsaWithCutDataKeyType(std::string_view text, int keyType) {
    const auto key = loadKey(keyType);
    if (!key) return std::nullopt;
    const std::size_t block = key->maxPlaintextSize();
    Bytes joined;
    // Splits by raw UTF-8 bytes, without the reduction to low bytes used for single blocks. With a
    // block of 117, a text of 300 bytes gives parts of 117, 117 and 66, each encrypted on its own.
    for (std::size_t at = 0; at < text.size(); at += block) {
        const auto part = crypto::asBytes(text.substr(at, block));
        auto out = keyType == KeyTypePublic ? crypto::rsaPublicEncrypt(*key, part)
                                            : crypto::rsaPrivateEncrypt(*key, part);
        // A failed block gives an empty string, whereas a missing key gives nothing. Empty input
        // also ends as an empty string, since the loop never runs.
        if (!out.ok()) return std::string();
        // Sizes only: the blocks are the caller's plaintext.
        consolePrint(std::to_string(part.size()));
        consolePrint(std::to_string(out->size()));
        joined.insert(joined.end(), out->begin(), out->end());
    }
    return vplatform::base64Encode(joined);
}

std::optional<std::string> CRSA::decryptByRsaWithKeyType(std::string_view base64, int keyType) {
    const auto key = loadKey(keyType);
    if (!key) return std::nullopt;
    const Bytes input = vplatform::base64DecodeLenient(base64);
    consolePrint("dec input \r\n " + vplatform::base64Encode(input));
    auto plain = keyType == KeyTypePublic ? crypto::rsaPublicDecrypt(*key, input)
                                          : crypto::rsaPrivateDecrypt(*key, input);
    if (!plain.ok()) return std::nullopt;
    return upToFirstZero(*plain);
}

std::optional<std::string> CRSA::decryptByRsaWithCutDataKeyType(std::string_view base64, int keyType) {
    const auto key = loadKey(keyType);
    if (!key) return std::nullopt;
    const Bytes input = vplatform::base64DecodeLenient(base64);
    std::string joined;
    // The division counts whole blocks only: 300 decoded bytes give two blocks, and the last 44
    // are not decrypted.
    for (std::size_t i = 0; i < input.size() / kCutBlock; ++i) {
        const crypto::ByteView block(input.data() + i * kCutBlock, kCutBlock);
        auto plain = keyType == KeyTypePublic ? crypto::rsaPublicDecrypt(*key, block)
                                              : crypto::rsaPrivateDecrypt(*key, block);
        // One failed block discards the text already decrypted, so a caller never receives part of
        // a message.
        if (!plain.ok()) return std::string();
        joined.append(plain->begin(), plain->end());
    }
    // Line feeds are removed from the plaintext itself, so a text that contained them does not
    // come back identical. Zero bytes stay, unlike in the single-block decryption.
    std::erase(joined, '\n');
    return joined;
}

std::string CRSA::formattKeyStr(std::string_view key) {
    std::string out;
    out.reserve(key.size() + key.size() / 64 + 1);
    const std::size_t runs = key.size() / 64;
    for (std::size_t i = 0; i < key.size(); ++i) {
        out.push_back(key[i]);
        // Breaks after each full 64 characters: a key of 130 gets breaks after 64 and 128. A
        // length that is an exact multiple of 64 therefore ends with a line feed.
        if ((i + 1) % 64 == 0 && (i + 1) / 64 <= runs) out.push_back('\n');
    }
    return out;
}

// Each marker on a line of its own around the broken key text.
static std::string pemText(const char* label, std::string_view key) {
    std::string body = CRSA::formattKeyStr(key);
    // Adds the final line feed only where formattKeyStr left none, which avoids a blank line
    // before the end marker.
    if (!body.empty() && body.back() != '\n') body.push_back('\n');
    return std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----\n";
}

// Expects the bare base64 text, since the markers are added here. The file goes to the documents
// directory, while loadKey reads from the bundle, so writing it leaves the key in use unchanged.
bool CRSA::writePukWithKey(std::string_view key) const {
    return writeOwnerOnly(vplatform::Paths::documentsDirectory() / "public_key.pem",
                          pemText("PUBLIC KEY", key));
}

// The label announces the PKCS#1 form, so the text must be the base64 of such a key and not of a
// PKCS#8 one.
bool CRSA::writePrkWithKey(std::string_view key) const {
    return writeOwnerOnly(vplatform::Paths::documentsDirectory() / "private_key.pem",
                          pemText("RSA PRIVATE KEY", key));
}

}  // namespace vendamo
