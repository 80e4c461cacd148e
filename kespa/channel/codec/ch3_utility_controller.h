#pragma once

// Shared conversion, string, padding, cipher and TLV routines of the Kespa reader SDK. Every layer
// moves bytes as upper-case hex text; these routines are the one place that reads and writes it.
// Stateless: one process-wide instance, reached through sharedController().

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

// The kinds isValidClassKeyClassType() tells apart. Number covers booleans, as boolean numbers do.
enum class CH3_ValueClass { String, Number, Dictionary, Array, Data };

class CH3_UtilityController {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;
    using Value = vplatform::Value;

    static CH3_UtilityController& sharedController();

    CH3_UtilityController(const CH3_UtilityController&) = delete;
    CH3_UtilityController& operator=(const CH3_UtilityController&) = delete;

    // ---- Hex and bytes ----------------------------------------------------------------------------
    // Trims white space at both ends, then reads two-digit groups (odd length gets a leading "0").
    Bytes hexStringToBytes(std::string_view hex) const;
    // First byte of hexStringToBytes(); 0 for text without a byte.
    std::uint8_t hexStringToUnsignedChar(std::string_view hex) const;
    Bytes hexStringToUnsignedCharArray(std::string_view hex) const;
    Bytes getUnsignedCharArray(std::int32_t count) const;
    std::string nsDataToHexString(ByteView data) const;
    std::string convertUnsignedCharArrayToStringDataLength(const std::uint8_t* bytes,
                                                           std::int32_t length) const;
    bool isValidHexString(std::string_view text) const;
    std::int32_t hexStringToInt(std::string_view hex) const;
    std::string littleEndianHexStringToBigEndianHexString(std::string_view hex) const;
    std::int32_t littleEndianHexStringToInt(std::string_view hex) const;
    std::string asciiStringToHexString(std::string_view text) const;
    std::string hexStringToAscii(std::string_view hex) const;
    std::vector<std::string> splitHexStringIntoXbyteArraySplitSize(std::string_view hex,
                                                                   std::int32_t splitSize) const;
    std::uint8_t convertBitStringToUnsignedChar(std::string_view bits) const;

    // ---- Byte buffers the caller owns -------------------------------------------------------------
    // Each changes the caller's buffer in place and answers whether it did; a position or range that
    // does not lie inside both buffers is refused (logged, nothing written). Overlapping ranges of
    // one buffer copy as if through a temporary.
    bool replaceByteAtIndexIndexByteValue(std::span<std::uint8_t> data, std::int32_t index,
                                          std::uint8_t byteValue) const;
    // The first `length` bytes of `source` to the start of `destination`.
    bool dataArrayCopyDestinationArrayLength(ByteView source, std::span<std::uint8_t> destination,
                                             std::int32_t length) const;
    bool dataArrayCopySourceIndexDestinationArrayDestinationIndexLength(ByteView source,
                                                                        std::int32_t sourceIndex,
                                                                        std::span<std::uint8_t> destination,
                                                                        std::int32_t destinationIndex,
                                                                        std::int32_t length) const;

    // ---- Integer encoders -------------------------------------------------------------------------
    Bytes convertIntTo1ByteData(std::int32_t value) const;
    Bytes convertIntTo2ByteData(std::int32_t value) const;
    std::string convertIntToHexString(std::int32_t value) const;
    std::string convertIntTo2ByteString(std::int32_t value) const;
    std::string convertIntTo4ByteString(std::int32_t value) const;
    std::string convertIntTo4ByteString_LittleEndian(std::int32_t value) const;
    std::string convertIntToByteString_OneDigitToOneByte(std::string_view digits) const;

    // ---- Padding of hex text (8-byte blocks) ------------------------------------------------------
    std::string appendZeroPadding(std::string_view hex) const;
    Bytes appendZeroPaddingWithData(ByteView data) const;
    std::string appendPKCS7Padding(std::string_view hex) const;
    // Removes PKCS#7 padding only when it is well formed: the last byte n (read as hex) is 1 to 8 and
    // the last n bytes all equal n; otherwise the text comes back unchanged.
    std::string removePKCS7Padding(std::string_view hex) const;
    Bytes appendPKCS7PaddingWithData(ByteView data) const;
    Bytes removePKCS7PaddingWithData(ByteView data) const;
    std::string appendUsbZeroPaddingTargetLength(std::string_view hex, std::int32_t targetLength) const;
    std::string appendPaddingPaddingString(std::string_view hex, std::string_view padding) const;
    std::string addLeadingZeroWithTotalNumberOfDigitString(std::int32_t total, std::string_view text) const;
    std::string addPaddingZeroMultipleOf(std::string_view text, std::int32_t multiple) const;

    // ---- Strings, checks and texts ----------------------------------------------------------------
    static bool isNumeric(std::string_view text);
    bool isInteger(std::string_view text) const;
    bool isValidMonth(std::string_view text) const;
    bool isValidDay(std::string_view text) const;
    bool isContainStringContainString(std::string_view text, std::string_view part) const;
    std::int32_t indexOfOriginalString(std::string_view part, std::string_view text) const;
    std::int32_t countOccurencesOfStringSearchString(std::string_view text, std::string_view part) const;
    bool isValidSubstringRangeFromIdxSubLength(std::int32_t length, std::int32_t from,
                                               std::int32_t count) const;
    std::string insertStringAtPositionInsertStringIndex(std::string_view text, std::string_view insert,
                                                        std::int32_t index) const;
    std::string replaceStringWithOriginalStringFindStringReplaceString(std::string_view text,
                                                                       std::string_view find,
                                                                       std::string_view replacement) const;
    static std::string substringLastCharacter(std::string_view text);
    static bool isValidClassKeyClassType(const Value& dict, std::string_view key, CH3_ValueClass type);
    std::string convertDictToString(const Value& dict) const;
    static std::string getMultipleLineLog(const Value& array);
    std::string getChannelStatusDesc(std::int32_t status) const;

    // ---- Device and environment -------------------------------------------------------------------
    // iPhone generation from the machine identifier ("iPhone10,3" gives 10.3); 0 for anything else.
    static float getIPhoneInternalModelNumber();
    static float iPhoneModelNumberOf(std::string_view machineIdentifier);
    static std::uint8_t getVolumeByteByIPhoneModelNumber();
    bool isIpad() const;
    bool isIpadPro() const;
    static bool isIpadProIdentifier(std::string_view machineIdentifier);
    bool isIosVersionLargerOrEqual(std::string_view version) const;
    static bool isVersionLargerOrEqual(std::string_view running, std::string_view wanted);
    void setNSUserDefaultsObjectKey(const Value& object, const std::string& key) const;
    std::optional<Value> getNSUserDefaultsObject(const std::string& key) const;
    // "yyyy-MM-dd EEE hh:mm:ss a" in the local time zone.
    std::string getDateString(std::chrono::system_clock::time_point date) const;
    // Current local time with a date pattern; "mm:ss.SSS" when the pattern is empty.
    std::string getCurrentTimeString(std::string_view pattern) const;
    // Unicode date-pattern formatting of the common letters (y M d E h H m s S a) in local time.
    static std::string formatDate(std::string_view pattern, std::chrono::system_clock::time_point date);

    // ---- Ciphers, digest, XOR and random ----------------------------------------------------------
    Bytes encrypt_DESKeyDataIsCBC(ByteView data, ByteView key, bool isCBC) const;
    Bytes decrypt_DESKeyDataIsCBC(ByteView data, ByteView key, bool isCBC) const;
    std::string encrypt_DESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string decrypt_DESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string encrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string decrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string encrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string decrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view keyHex, bool isCBC) const;
    std::string sha1IsAsciiInput(std::string_view text, bool isAsciiInput) const;
    // Digits from the platform's cryptographic generator.
    std::string getRandomHexString(std::int32_t count) const;
    // low + a uniform draw below high - low; low when high is not above low.
    std::int32_t getRandomNumberWithRangeMax(std::int32_t low, std::int32_t high) const;
    // Empty when b is shorter than a.
    Bytes XORData2(ByteView a, ByteView b) const;
    std::string XORDataString2(std::string_view hexA, std::string_view hexB) const;

    // ---- TLV --------------------------------------------------------------------------------------
    // One TLV from a tag text and a value (hex text, binary, or null for empty); nothing for a value of
    // another kind or one longer than 65535 bytes.
    std::optional<Bytes> getTlvDataValue(std::string_view tag, const Value& value) const;
    std::string encodeTlv(const Value& dict) const;
    static std::vector<std::string> decodeTlv_TemplateTag61(std::string_view hex);
    std::vector<std::string> decodeTagsString(std::string_view hex) const;
    std::vector<std::string> decodeTag95(std::string_view hex) const;
    std::vector<std::string> decodeTag9B(std::string_view hex) const;
    bool getBoolTagValue_DF35_DE(std::string_view text) const;

  private:
    CH3_UtilityController() = default;
};

}  // namespace draviton
