#pragma once

// Archives of the framework's value objects: a JSON document with a format name, a version and the
// class of its root object (see draviton/common/ARCHIVE.md). Objects turn themselves into plain
// dictionaries (encode) and back (decode); this file wraps and unwraps those dictionaries.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace draviton::archive {

inline constexpr std::string_view kFormat = "draviton-archive";
inline constexpr int kVersion = 1;
inline constexpr const char* kArchiveErrorDomain = "DravitonArchive";
inline constexpr long kArchiveErrorUnreadable = 1;

// The document text as bytes.
vplatform::Bytes archivedData(std::string_view className, const vplatform::Value& object);
// The root object, or nothing (and the error, when asked for) when the bytes are not an archive of
// this format, of a version this code reads, with a root of that class.
std::optional<vplatform::Value> unarchivedObject(const vplatform::Bytes& data, std::string_view className,
                                                 std::optional<vplatform::Error>* error = nullptr);

// Dynamic values with data inside: data becomes {"$data": "<hex digits>"} so that the document stays JSON.
vplatform::Value encodeValue(const vplatform::Value& value);
vplatform::Value decodeValue(const vplatform::Value& value);

// Errors keep domain, code, message and user info.
vplatform::Value encodeError(const vplatform::Error& error);
std::optional<vplatform::Error> decodeError(const vplatform::Value& value);

// Dates as whole milliseconds since 1970-01-01 UTC; one the clock cannot hold decodes to nothing.
vplatform::Value encodeDate(vplatform::SystemTimePoint when);
std::optional<vplatform::SystemTimePoint> decodeDate(const vplatform::Value& value);

// Typed reads of a dictionary entry: nothing when absent, null or of another type.
std::optional<std::string> stringAt(const vplatform::Value& object, std::string_view key);
std::optional<std::int64_t> integerAt(const vplatform::Value& object, std::string_view key);
std::optional<bool> boolAt(const vplatform::Value& object, std::string_view key);
// A text entry as stored: null when absent.
inline vplatform::Value optionalText(const std::optional<std::string>& text) {
    return text ? vplatform::Value(*text) : vplatform::Value();
}

}  // namespace draviton::archive
