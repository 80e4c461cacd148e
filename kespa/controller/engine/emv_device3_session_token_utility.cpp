/*
 * Holds a reader session's mode, vendor token and session token, derives the session token from
 * the reader's answer and uses it as the DES key for command data. The mode and vendor token must
 * be stored before the answer is handled, because the handler compares the one and derives with
 * the other. On success it stores the session token, which the enciphering and deciphering methods
 * then fetch for each call. One mutex guards the token dictionary and the pending error; it is
 * held for single accesses, not across a whole derivation.
 */
#include "kespa/controller/engine/emv_device3_session_token_utility.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/engine/kespa_controller_settings.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "platform/crypto/crypto.h"

namespace draviton {

namespace {
// Guards the creation and replacement of the shared instance; the data inside an instance has its
// own mutex.
std::mutex gSharedSessionTokenUtilityMutex;
// The pointer is allocated once and never deleted, so it can still be used while other statics are
// being destroyed. Callers must hold the mutex above.
std::shared_ptr<EmvDevice3_SessionTokenUtility>& gSharedSessionTokenUtility() {
    static auto* made = new std::shared_ptr<EmvDevice3_SessionTokenUtility>;
    return *made;
}

using vplatform::Bytes;
using vplatform::ByteView;
using vplatform::Value;
namespace crypto = vplatform::crypto;

// The DES block size in bytes, which is also the length of each token and the largest padding.
constexpr std::size_t kBlock = 8;

// The lambda takes unsigned char because isxdigit is undefined for negative values.
bool isHexDigits(std::string_view text, std::size_t digits) {
    return text.size() == digits &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Always yields 8 bytes, cutting longer input and filling shorter input with zeros, so the XOR
// loops can index it without a check.
Bytes eightBytes(const std::string& hex) {
    Bytes b = ch3_hex::decode(hex);
    b.resize(kBlock, 0);
    return b;
}

// The two-key Triple-DES key of an 8-byte half: the half, then the half XOR the extension mask.
Bytes keyOf(ByteView half, const Bytes& mask) {
    // The half must hold at least 8 bytes. A half byte 3A with a mask byte F0 gives CA at the same
    // place in the second half of the 16-byte key.
    Bytes key(half.begin(), half.end());
    for (std::size_t i = 0; i < kBlock; ++i) key.push_back(half[i] ^ mask[i]);
    return key;
}

// Handles a single block. A result of any other size counts as a failure, so callers may index 8
// bytes.
std::optional<Bytes> tdesEcb(bool encrypt, const Bytes& key, ByteView block) {
    auto r = encrypt ? crypto::tripleDesEncrypt(crypto::Mode::Ecb, key, {}, block)
                     : crypto::tripleDesDecrypt(crypto::Mode::Ecb, key, {}, block);
    if (!r.ok() || r.value().size() != kBlock) return std::nullopt;
    return r.value();
}

// PKCS#7 removed in place; false when the padding is malformed.
bool unpad(Bytes& data) {
    if (data.empty()) return false;
    const std::uint8_t pad = data.back();
    // Must come before the test below, which steps back pad bytes from the end. 41 42 followed by
    // six 06 bytes becomes 41 42, and a block of eight 08 bytes becomes empty.
    if (pad < 1 || pad > kBlock || pad > data.size()) return false;
    if (!std::all_of(data.end() - pad, data.end(), [pad](std::uint8_t b) { return b == pad; })) return false;
    data.resize(data.size() - pad);
    return true;
}

// The text goes under two keys with the same content; an empty text marks success.
Value sessionResult(std::int32_t value, const std::string& text) {
    return Value{{emv3_key::kEmvDevice3_Wrapper_EnumValue1, value},
                 {emv3_key::kEmvDevice3_Wrapper_StringData1, text},
                 {"errorMessage", text}};
}

}  // namespace

// Creates the instance on first use, and again after a reset.
std::shared_ptr<EmvDevice3_SessionTokenUtility> EmvDevice3_SessionTokenUtility::sharedInstance() {
    std::lock_guard lock(gSharedSessionTokenUtilityMutex);
    if (!gSharedSessionTokenUtility())
        gSharedSessionTokenUtility() = std::make_shared<EmvDevice3_SessionTokenUtility>();
    return gSharedSessionTokenUtility();
}

void EmvDevice3_SessionTokenUtility::resetForTesting() {
    std::lock_guard lock(gSharedSessionTokenUtilityMutex);
    // Drops only this reference. Code that still holds the old instance keeps it alive and keeps
    // its tokens.
    gSharedSessionTokenUtility().reset();
}

std::optional<std::string> EmvDevice3_SessionTokenUtility::getSessionTokenTempDataCallFrom(
    std::string_view key, std::string_view) const {
    std::lock_guard lock(mutex_);
    const auto it = sessionTokenDict_.find(key);
    // A missing entry and one that is not a string look the same to the caller. The text is copied
    // out while the lock is held.
    if (it == sessionTokenDict_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void EmvDevice3_SessionTokenUtility::setSessionTokenTempDataValueCallFrom(std::string_view key,
                                                                          std::string value,
                                                                          std::string_view) {
    std::lock_guard lock(mutex_);
    sessionTokenDict_[std::string(key)] = std::move(value);
}

void EmvDevice3_SessionTokenUtility::removeSessionTokenTempDataCallFrom(std::string_view key,
                                                                        std::string_view) {
    std::lock_guard lock(mutex_);
    sessionTokenDict_.erase(std::string(key));
}

void EmvDevice3_SessionTokenUtility::clearSessionTokenData(std::string_view) {
    std::lock_guard lock(mutex_);
    // Mode, vendor token and session token go together, so the cipher methods then find no key.
    sessionTokenDict_ = vplatform::Value::object();
}

std::optional<std::string> EmvDevice3_SessionTokenUtility::getCurrentVendorToken(std::string_view c) const {
    return getSessionTokenTempDataCallFrom(emv3_key::kEmvDevice3_SessionToken_VendorTokenHexString, c);
}
std::optional<std::string> EmvDevice3_SessionTokenUtility::getCurrentSessionToken(std::string_view c) const {
    return getSessionTokenTempDataCallFrom(emv3_key::kEmvDevice3_SessionToken_SessionTokenHexString, c);
}
std::optional<std::string> EmvDevice3_SessionTokenUtility::getCurrentSessionMode(std::string_view c) const {
    return getSessionTokenTempDataCallFrom(emv3_key::kEmvDevice3_SessionToken_ModeHexString, c);
}
void EmvDevice3_SessionTokenUtility::setCurrentVendorTokenCallFrom(std::string token, std::string_view c) {
    setSessionTokenTempDataValueCallFrom(emv3_key::kEmvDevice3_SessionToken_VendorTokenHexString,
                                         std::move(token), c);
}
// The text is stored unchecked; a malformed token shows up only when it is fetched as a key.
void EmvDevice3_SessionTokenUtility::setCurrentSessionTokenCallFrom(std::string token, std::string_view c) {
    setSessionTokenTempDataValueCallFrom(emv3_key::kEmvDevice3_SessionToken_SessionTokenHexString,
                                         std::move(token), c);
}
void EmvDevice3_SessionTokenUtility::setCurrentSessionModeCallFrom(std::string mode, std::string_view c) {
    setSessionTokenTempDataValueCallFrom(emv3_key::kEmvDevice3_SessionToken_ModeHexString, std::move(mode),
                                         c);
}

std::optional<vplatform::Bytes> EmvDevice3_SessionTokenUtility::getCurrentSessionTokenData(
    std::string_view callFrom) const {
    const auto token = getCurrentSessionToken(callFrom);
    // Stricter than isSessionInitialized: the token must be exactly 16 hex digits, since it
    // becomes an 8-byte DES key.
    if (!token || !isHexDigits(*token, 2 * kBlock)) return std::nullopt;
    return ch3_hex::decode(*token);
}

// The enciphered input is an 8-byte random number followed by a 3-byte check value. The vendor key
// deciphers the random number, a key built from that number enciphers the check block, and the
// first 3 bytes must equal the check value. The session token is then the random number XOR the
// session mask, enciphered with the vendor key.
vplatform::Value EmvDevice3_SessionTokenUtility::getSessionTokenDictEncRandomNumberAndKcvVendorToken(
    std::string_view mode, std::string_view enc, std::string_view vendorToken) const {
    const auto failed = [](const std::string& text) {
        return Value{{emv3_key::kEmvDevice3_Wrapper_StringData1, text}, {"errorMessage", text}};
    };
    if (mode != "00")
        return failed("Please update API to support the session mode of this firmware. (" +
                      std::string(mode) + ")");
    // 22 digits are the 8 + 3 bytes read below, so this test keeps those reads in range.
    if (!isHexDigits(enc, 22) || !isHexDigits(vendorToken, 16)) return failed("Invalid vendorToken (S02)");
    const KespaControllerSettings settings = kespaControllerSettings();
    const Bytes mask = eightBytes(settings.sessionKeyExtensionMaskHex);
    const Bytes encBytes = ch3_hex::decode(enc);
    const Bytes vendorKey = keyOf(ch3_hex::decode(vendorToken), mask);
    // The random number and the token are secrets: neither is logged.
    const auto random = tdesEcb(false, vendorKey, ByteView(encBytes).first(kBlock));
    if (!random) return failed("Invalid vendorToken (S02)");
    const auto check = tdesEcb(true, keyOf(*random, mask), eightBytes(settings.sessionCheckBlockHex));
    // A wrong vendor token yields a different random number and normally fails here with S01,
    // while S02 stands for malformed input or a failed cipher call.
    if (!check || !std::equal(check->begin(), check->begin() + 3, encBytes.begin() + kBlock))
        return failed("Invalid vendorToken (S01)");
    Bytes masked = *random;
    const Bytes sessionMask = eightBytes(settings.sessionMaskHex);
    for (std::size_t i = 0; i < kBlock; ++i) masked[i] ^= sessionMask[i];
    const auto token = tdesEcb(true, vendorKey, masked);
    if (!token) return failed("Invalid vendorToken (S02)");
    // Success reuses the failure shape with an empty text, which is what the handler tests for.
    Value out = failed("");
    out["sessionToken"] = ch3_hex::encode(*token);
    return out;
}

// Returns nothing when the firmware does not fit the session mode, and keeps that error for
// takeTempSessionErrorDict. In the other cases the result is returned directly.
std::optional<vplatform::Value> EmvDevice3_SessionTokenUtility::handleSessionTokenTlvDict_AllCmdFormat(
    const Value& tlv) {
    const std::string mode = getCurrentSessionMode().value_or("");
    // This value also stays in place on success, so callers must judge by the text and not by the
    // number.
    std::int32_t value = EmvDevice3_GlobalEnum_SessionError_InvalidSession;
    std::string text;
    if (!ch3_value::has(tlv, "DF8303")) {
        value = EmvDevice3_GlobalEnum_SessionError_FirmwareNotSupported;
        text = "Firmware do not support session mode.";
    } else if (ch3_value::text(tlv, "DF8303") != mode) {
        value = EmvDevice3_GlobalEnum_SessionError_FirmwareNotSupported;
        text = "Session token mode do not match with current firmware.";
    } else if (!ch3_value::has(tlv, "DF826F")) {
        text = "Invalid session (S03).";
    } else {
        const Value derived = getSessionTokenDictEncRandomNumberAndKcvVendorToken(
            mode, ch3_value::text(tlv, "DF826F"), getCurrentVendorToken().value_or(""));
        text = ch3_value::text(derived, "errorMessage");
        if (!text.empty()) {
            value = EmvDevice3_GlobalEnum_SessionError_InvalidVendorToken;
        } else {
            setCurrentSessionTokenCallFrom(ch3_value::text(derived, "sessionToken"));
        }
    }
    Value result = sessionResult(value, text);
    // Taken only now because the getters and the setter used above lock mutex_ themselves.
    std::lock_guard lock(mutex_);
    // Each answer discards the error of an earlier one, so a stale error cannot be taken later.
    tempSessionErrorDict_ = Value::object();
    if (value == EmvDevice3_GlobalEnum_SessionError_FirmwareNotSupported) {
        tempSessionErrorDict_ = std::move(result);
        return std::nullopt;
    }
    return result;
}

vplatform::Value EmvDevice3_SessionTokenUtility::takeTempSessionErrorDict() {
    std::lock_guard lock(mutex_);
    Value out = std::move(tempSessionErrorDict_);
    // A moved-from value has no dependable content, so it is reset; a second take gives an empty
    // object.
    tempSessionErrorDict_ = Value::object();
    return out;
}

std::optional<vplatform::Bytes> EmvDevice3_SessionTokenUtility::getDecryptCommandData_EmvDevice(
    ByteView data) const {
    const auto key = getCurrentSessionTokenData();
    // CBC works on whole blocks, so a partial one is refused before the cipher is called.
    if (!key || data.empty() || data.size() % kBlock != 0) return std::nullopt;
    const Bytes iv(kBlock, 0);
    auto clear = crypto::desDecrypt(crypto::Mode::Cbc, *key, iv, data);
    if (!clear.ok()) return std::nullopt;
    Bytes plain = std::move(clear.value());
    // Only the padding is removed; a check byte inside the data is neither verified nor stripped
    // here.
    if (!unpad(plain)) return std::nullopt;
    return plain;
}

vplatform::Bytes EmvDevice3_SessionTokenUtility::getEncryptedCommandData_OldFormat(ByteView data) const {
    const auto key = getCurrentSessionTokenData();
    // An empty result means failure. It cannot be confused with enciphered empty data, which still
    // fills one block.
    if (!key) return {};
    Bytes plain(data.begin(), data.end());
    plain.push_back(CH3_getCRC8_CCITT(data));
    // Between 1 and 8, never 0: 10 data bytes and the check byte make 11 and take 5 more, while 7
    // data bytes make 8 and take a full block.
    const auto pad = static_cast<std::uint8_t>(kBlock - plain.size() % kBlock);
    plain.insert(plain.end(), pad, pad);
    const Bytes iv(kBlock, 0);
    auto out = crypto::desEncrypt(crypto::Mode::Cbc, *key, iv, plain);
    return out.ok() ? std::move(out.value()) : Bytes();
}

EmvDevice3_SessionTokenUtility::OldFormatDecipher
EmvDevice3_SessionTokenUtility::decryptCommandData_OldFormat(std::uint8_t commandByte,
                                                             std::uint8_t statusByte, ByteView data,
                                                             Bytes& payload) const {
    // Bit 0x40 of the status marks enciphered data, except for command F1, which is treated as
    // clear whatever its status. This return and the next leave payload untouched.
    if (commandByte == 0xF1 || (statusByte & 0x40) == 0) return OldFormatDecipher::NotEnciphered;
    const auto key = getCurrentSessionTokenData();
    if (!key) return OldFormatDecipher::NoSession;
    payload.clear();
    // Bad sizes and cipher failures leave the payload empty, so they are reported as TooShort
    // below.
    if (!data.empty() && data.size() % kBlock == 0) {
        const Bytes iv(kBlock, 0);
        auto clear = crypto::desDecrypt(crypto::Mode::Cbc, *key, iv, data);
        if (clear.ok()) payload = std::move(clear.value());
    }
    if (payload.size() > 1 && !unpad(payload)) payload.clear();
    // The check byte alone is a whole answer: an empty payload, which several answers carry.
    if (payload.empty()) return OldFormatDecipher::TooShort;
    const std::uint8_t check = payload.back();
    payload.pop_back();
    // The check byte has been removed by now, so the sum covers the data alone.
    if (CH3_getCRC8_CCITT(payload) != check) {
        payload.clear();
        return OldFormatDecipher::BadCheck;
    }
    return OldFormatDecipher::Ok;
}

vplatform::Value EmvDevice3_SessionTokenUtility::oldFormatDecipherError(OldFormatDecipher outcome) {
    const auto result = [](std::int32_t value, const std::string& text) {
        Value out = sessionResult(value, text);
        // Errors carry an empty data string so that they have the same fields as a successful
        // result.
        out["commandDataString"] = "";
        return out;
    };
    switch (outcome) {
        case OldFormatDecipher::NoSession:
            return result(EmvDevice3_GlobalEnum_SessionError_SessionNotInitialized,
                          "SessionNotInitialized (W03)");
        case OldFormatDecipher::TooShort:
            return result(EmvDevice3_GlobalEnum_SessionError_InvalidSession, "Invalid session (W02)");
        case OldFormatDecipher::BadCheck:
            return result(EmvDevice3_GlobalEnum_SessionError_InvalidSession, "Invalid session (W01)");
        case OldFormatDecipher::NotEnciphered:
        case OldFormatDecipher::Ok:
            break;
    }
    // A default value means there is no error to report.
    return Value();
}

vplatform::Value EmvDevice3_SessionTokenUtility::getDecryptCommandDict_OldFormatCStatusByteCommandDataString(
    std::uint8_t commandByte, std::uint8_t statusByte, std::string_view commandDataString) const {
    Bytes payload;
    const OldFormatDecipher outcome =
        decryptCommandData_OldFormat(commandByte, statusByte, ch3_hex::decode(commandDataString), payload);
    // A default value tells the caller that the data was not enciphered, as opposed to an error or
    // a deciphered result.
    if (outcome == OldFormatDecipher::NotEnciphered) return Value();
    if (outcome != OldFormatDecipher::Ok) return oldFormatDecipherError(outcome);
    // The enum value is the same as for a failed check; the empty text is what marks success.
    Value out = sessionResult(EmvDevice3_GlobalEnum_SessionError_InvalidSession, "");
    out["commandDataString"] = ch3_hex::encode(payload);
    return out;
}

bool EmvDevice3_SessionTokenUtility::isSessionInitialized() const {
    const auto token = getCurrentSessionToken();
    // Tests only that some text is stored, not that it is usable as a key.
    return token && !token->empty();
}

}  // namespace draviton
