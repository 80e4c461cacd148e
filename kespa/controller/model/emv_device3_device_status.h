#pragma once

// The reader's status tables that every answer decoder reads: the shared device error tag (DF822D)
// with its texts and error types, the result flags (DF35, DE), the terminal-setting statuses (DF54,
// DF55), the host acknowledgement each reader request waits for, and the two message builders for
// unknown statuses and missing tags. Pure functions over constant tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton::emv3_status {

// {"errorType": number, "errorMessage": "Error Code %d - %@%@"} for DF822D (hex text) with DF827C
// (hex text, or nullopt). Codes outside the table (0, 75 and 76 among them) read as "Unknown error".
vplatform::Value decodeErrorStatus_DF822DAdditionalInfoTagValue(std::string_view df822d,
                                                                const std::optional<std::string>& df827c);

// YES only for "00".
bool getBoolTagValue_DF35_DE(std::string_view hex);

// The terminal-setting status enum of a DF54/DF55 value; nullopt outside the table (6 included).
std::optional<std::int32_t> terminalSettingStatus(std::string_view hex);

// The host acknowledgement the reader waits for after `receivedName`; empty when it waits for none.
std::string_view hostAckFor(std::string_view receivedName);

// Answers whose own decoders read DF822D.
bool isExemptFromSharedDeviceError(std::string_view receivedName);

std::string getErrorMessage_UnknownStatusTagValue(std::string_view tag, std::string_view value);
std::string getErrorMessage_MissingMandatoryTag(std::string_view tag);

}  // namespace draviton::emv3_status
