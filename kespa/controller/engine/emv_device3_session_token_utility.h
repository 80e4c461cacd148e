#pragma once

// The reader session store: vendor token, session mode and session token as hex text. While a session
// token is held, every payload the host sends is enciphered with it. The store is read by the send
// path on "sendAndDecodeThread" and written from the app's and the receiving thread, so it sits
// behind a mutex. The token and the vendor token are secrets: never logged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

namespace emv3_key {
inline constexpr const char* kEmvDevice3_SessionToken_VendorTokenHexString =
    "kEmvDevice3_SessionToken_VendorTokenHexString";
inline constexpr const char* kEmvDevice3_SessionToken_ModeHexString =
    "kEmvDevice3_SessionToken_ModeHexString";
inline constexpr const char* kEmvDevice3_SessionToken_SessionTokenHexString =
    "kEmvDevice3_SessionToken_SessionTokenHexString";
}  // namespace emv3_key

class EmvDevice3_SessionTokenUtility {
  public:
    static std::shared_ptr<EmvDevice3_SessionTokenUtility> sharedInstance();
    static void resetForTesting();

    // Each caller text is informational only. An absent entry reads as nullopt.
    std::optional<std::string> getCurrentVendorToken(std::string_view callFrom = {}) const;
    std::optional<std::string> getCurrentSessionToken(std::string_view callFrom = {}) const;
    std::optional<std::string> getCurrentSessionMode(std::string_view callFrom = {}) const;
    void setCurrentVendorTokenCallFrom(std::string token, std::string_view callFrom = {});
    void setCurrentSessionTokenCallFrom(std::string token, std::string_view callFrom = {});
    void setCurrentSessionModeCallFrom(std::string mode, std::string_view callFrom = {});

    std::optional<std::string> getSessionTokenTempDataCallFrom(std::string_view key,
                                                               std::string_view callFrom = {}) const;
    void setSessionTokenTempDataValueCallFrom(std::string_view key, std::string value,
                                              std::string_view callFrom = {});
    void removeSessionTokenTempDataCallFrom(std::string_view key, std::string_view callFrom = {});
    void clearSessionTokenData(std::string_view callFrom = {});
    // A non-empty session token is held.
    bool isSessionInitialized() const;
    // The session token as 8 bytes; nullopt when none (or not 16 hex digits) is held.
    std::optional<vplatform::Bytes> getCurrentSessionTokenData(std::string_view callFrom = {}) const;

    // ---- Session derivation -----------------------------------------------------------------------
    // Mode text, DF826F as 22 hex digits (8-byte enciphered random number, 3-byte check value), the
    // vendor token as 16 hex digits. The result holds "sessionToken" (16 hex digits) on success, and
    // kEmvDevice3_Wrapper_StringData1 and "errorMessage" both set to the error text (empty on success).
    vplatform::Value getSessionTokenDictEncRandomNumberAndKcvVendorToken(
        std::string_view mode, std::string_view encRandomNumberAndKcv, std::string_view vendorToken) const;
    // The session part of an initialisation result (TLV dictionary): stores the derived token on
    // success. Returns the result dictionary (EnumValue1, StringData1, "errorMessage"; an empty text is
    // success), or nullopt when the error is deferred: it is then kept as the temporary session error,
    // which the caller raises later through takeTempSessionErrorDict().
    std::optional<vplatform::Value> handleSessionTokenTlvDict_AllCmdFormat(const vplatform::Value& tlvDict);
    vplatform::Value takeTempSessionErrorDict();

    // ---- Payload ciphers ----------------------------------------------------------------------------
    // DES-CBC, zero IV, the session token as key, PKCS#7 padding removed. nullopt when no token is held,
    // the data is not whole 8-byte blocks, or the padding is malformed.
    std::optional<vplatform::Bytes> getDecryptCommandData_EmvDevice(vplatform::ByteView data) const;
    // The data with its CRC-8 appended, PKCS#7-padded and enciphered as above; empty without a token.
    vplatform::Bytes getEncryptedCommandData_OldFormat(vplatform::ByteView data) const;
    // Legacy-format decipher: null when the command byte is 0xF1 or bit 6 of the status byte is clear;
    // else EnumValue1, StringData1, "errorMessage" and "commandDataString".
    vplatform::Value getDecryptCommandDict_OldFormatCStatusByteCommandDataString(
        std::uint8_t commandByte, std::uint8_t statusByte, std::string_view commandDataString) const;
    // The same decipher on bytes, for the decoders' hot path. NotEnciphered leaves `payload` alone; Ok
    // puts the deciphered payload (its check byte removed) there; the others are the session errors.
    enum class OldFormatDecipher { NotEnciphered, Ok, NoSession, TooShort, BadCheck };
    OldFormatDecipher decryptCommandData_OldFormat(std::uint8_t commandByte, std::uint8_t statusByte,
                                                   vplatform::ByteView data, vplatform::Bytes& payload) const;
    // The dictionary the text form returns for a decipher that failed (EnumValue1, StringData1,
    // "errorMessage", an empty "commandDataString").
    static vplatform::Value oldFormatDecipherError(OldFormatDecipher outcome);

  private:
    mutable std::mutex mutex_;
    vplatform::Value sessionTokenDict_ = vplatform::Value::object();
    vplatform::Value tempSessionErrorDict_ = vplatform::Value::object();
};

}  // namespace draviton
