/*
 * Builds the hex texts that carry a master key to a reader, using three transport keys drawn
 * afresh on each request. The same clear transport keys are used twice: wrapped under the caller's
 * KEK for sending, and directly to build the key bundle. A step that fails returns the empty
 * string, and the steps that depend on it test for that by length and return empty in turn. No
 * state is kept between calls, so the four values of one result belong together.
 */
#include "kespa/controller/keys/emv_device3_inject_master_key_utility.h"

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "platform/crypto/crypto.h"

namespace draviton {

namespace {

constexpr const char* kInjectZeroBlock = "00000000000000000000000000000000";
constexpr std::size_t kInjectTransportKeyBytes = 16;

const CH3_UtilityController& injectUtility() { return CH3_UtilityController::sharedController(); }

// Whole bytes need an even number of digits, so an odd-length text is refused even when each
// character is a hex digit.
bool injectIsHex(std::string_view text) {
    return text.size() % 2 == 0 && injectUtility().isValidHexString(text);
}

// Hex text padded on the right with zero bytes to `bytes` bytes.
std::string injectPadded(std::string_view hex, std::size_t bytes) {
    std::string out(hex);
    // Only ever lengthens: a text that is already longer comes back uncut. Callers that need a
    // fixed size must check the upper limit first.
    if (out.size() < bytes * 2) out.append(bytes * 2 - out.size(), '0');
    return out;
}

}  // namespace

const EmvDevice3_InjectMasterKeyUtility& EmvDevice3_InjectMasterKeyUtility::sharedInstance() {
    static const EmvDevice3_InjectMasterKeyUtility instance;
    return instance;
}

std::string EmvDevice3_InjectMasterKeyUtility::checkValueOf(std::string_view key) {
    if (!injectIsHex(key)) return {};
    const std::string block = injectUtility().encrypt_AESKeyStringIsCBC(kInjectZeroBlock, key, true);
    // Six hex digits are the three bytes of the check value. A shorter result means the encryption
    // failed, and the empty string passes that on.
    return block.size() >= 6 ? block.substr(0, 6) : std::string();
}

std::string EmvDevice3_InjectMasterKeyUtility::getEncKeyForInjectMasterKeyRandomNumber(
    std::string_view kek, std::string_view key) const {
    const std::string kcv = checkValueOf(key);
    if (kcv.empty() || !injectIsHex(kek)) return {};
    // The transport key is the data here and the KEK is the key; swapping the two would still run
    // but give a useless result.
    const std::string enciphered = injectUtility().encrypt_AESKeyStringIsCBC(key, kek, false);
    // The ciphertext must be exactly as long as the key, because no padding is expected. This also
    // catches a failed encryption. A 16-byte key gives 32 digits, and the check value brings the
    // result to 38.
    if (enciphered.size() != key.size()) return {};
    return enciphered + kcv;
}

std::string EmvDevice3_InjectMasterKeyUtility::getCMAC_AESKey(std::string_view message,
                                                              std::string_view key) const {
    if (message.size() != kBundleBlockBytes * 2 && message.size() != kBundleBlockBytes * 2 + 1) return {};
    // The cut must come before the hex test, which would refuse the odd length of 129 digits.
    message = message.substr(0, kBundleBlockBytes * 2);
    if (!injectIsHex(message) || !injectIsHex(key)) return {};
    const auto mac = vplatform::crypto::aesCmac(ch3_hex::decode(key), ch3_hex::decode(message));
    return mac ? ch3_hex::encode(*mac) : std::string();
}

std::string EmvDevice3_InjectMasterKeyUtility::getKeyBundleKsnTskRandTkekRandTcmackRand(
    std::string_view mk, std::string_view ksn, std::string_view tsk, std::string_view tkek,
    std::string_view tcmack) const {
    const std::string kcv = checkValueOf(mk);
    if (kcv.empty() || !injectIsHex(ksn)) return {};
    // A longer key or KSN would push the block past 64 bytes, which then carries no CMAC.
    if (mk.size() > kMaxMasterKeyBytes * 2 || ksn.size() > kMaxKsnBytes * 2) return {};
    // The master key is padded to 32 bytes whatever its length, so that the fields after it keep
    // fixed positions. It is enciphered here under the TKEK and again as part of the block under
    // the TSK.
    const std::string encMk =
        injectUtility().encrypt_AESKeyStringIsCBC(injectPadded(mk, kMaxMasterKeyBytes), tkek, true);
    if (encMk.size() != kMaxMasterKeyBytes * 2) return {};
    // The block is 00, the key length, 32 bytes of enciphered key, the KSN length, 16 bytes of KSN
    // and the 3-byte check value: 54 bytes, then 10 zero bytes. The lengths are those before
    // padding, so a 16-byte key writes 10 and a 10-byte KSN writes 0A.
    std::string block = "00";
    ch3_hex::appendByte(block, static_cast<std::uint8_t>(mk.size() / 2));
    block += encMk;
    ch3_hex::appendByte(block, static_cast<std::uint8_t>(ksn.size() / 2));
    block += injectPadded(ksn, kMaxKsnBytes);
    block += kcv;
    block = injectPadded(block, kBundleBlockBytes);
    // The CMAC covers the clear block, not the enciphered one, so a receiver has to decipher
    // before it can check it. The result is 128 digits of block plus 8 of CMAC.
    const std::string mac = getCMAC_AESKey(block, tcmack);
    const std::string enciphered = injectUtility().encrypt_AESKeyStringIsCBC(block, tsk, true);
    if (mac.size() < 8 || enciphered.size() != block.size()) return {};
    return enciphered + mac.substr(0, 8);
}

vplatform::Value EmvDevice3_InjectMasterKeyUtility::getInjectMasterKeyEncInput(
    const vplatform::Value& input) const {
    const std::string mk = ch3_value::text(input, "mk");
    const std::string ksn = ch3_value::text(input, "ksn");
    const std::string kek = ch3_value::text(input, "kek");
    const std::string tsk = injectUtility().getRandomHexString(kInjectTransportKeyBytes);
    const std::string tkek = injectUtility().getRandomHexString(kInjectTransportKeyBytes);
    const std::string tcmack = injectUtility().getRandomHexString(kInjectTransportKeyBytes);
    // Each value succeeds or fails by itself. The bundle does not use the KEK, so it can be
    // present while the three wrapped keys are empty; a caller has to test all four.
    return vplatform::Value{
        {"tsk", getEncKeyForInjectMasterKeyRandomNumber(kek, tsk)},
        {"tkek", getEncKeyForInjectMasterKeyRandomNumber(kek, tkek)},
        {"tcmack", getEncKeyForInjectMasterKeyRandomNumber(kek, tcmack)},
        {"keyBundle", getKeyBundleKsnTskRandTkekRandTcmackRand(mk, ksn, tsk, tkek, tcmack)},
    };
}

}  // namespace draviton
