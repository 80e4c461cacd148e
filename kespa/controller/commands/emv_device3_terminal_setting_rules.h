#pragma once

// The rules of the reader's configuration settings: which tags may be read or written, the fixed
// value lengths of a one-tag update, and the GPRS settings value (lengths as two decimal digits, so a
// field holds at most 99 characters and the operator, whose length counts its marker byte, 98).
// Pure functions over hex text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace draviton::emv3_settings {

inline constexpr std::size_t kMaxGprsFieldCharacters = 99;
inline constexpr std::size_t kMaxGprsOperatorCharacters = 98;

// The empty string when every tag may be accessed (also for no tags), else the first refused tag in
// upper case.
std::string checkReadWriteTerminalSettingTagIDPermission(const std::vector<std::string>& tags, bool isRead);
// The fixed byte length of a tag's value, or nullopt for a tag without one.
std::optional<std::size_t> fixedValueLength(std::string_view tag);

// The GPRS settings value (DF8238) as hex text; the lengths are checked by the caller.
std::string buildDF8238Value(std::string_view op, std::string_view apn, std::string_view username,
                             std::string_view password);
// {"operator", "apn", "username", "password"}; a field whose range lies outside the value stays empty.
vplatform::Value decodeDF8238Value(std::string_view hex);

// The WiFi port as four bytes, least significant first (hex); and back as a decimal string.
std::string portNumberValue(std::int64_t port);
std::string portNumberText(std::string_view hex);

// The name a GPRS or WiFi tag is reported under; the tag itself for any other.
std::string settingNameOf(std::string_view tag);

}  // namespace draviton::emv3_settings
