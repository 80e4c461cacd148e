#pragma once

// What the Orvik driver's source files share among themselves: its log, the texts it shows and the
// codes it reads answers by. Not part of the driver's interface.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/log.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_records.h"

namespace vendamo::orvik_detail {

inline constexpr std::string_view kTag = "OrvikPinPad";
inline void logLine(std::string_view line) { vplatform::log(vplatform::LogLevel::Info, kTag, line); }

inline constexpr const char* kOrvikProcessing = "Processing\ntransaction.\n\nPlease wait...";
inline constexpr const char* kOrvikRemoveCard = "Please Remove Card\n\n\nPress X to cancel";
inline constexpr const char* kOrvikInsertCard = "Please Insert Card\n\nPress X to cancel";
inline constexpr const char* kOrvikSwipeCard = "Please Swipe Card\n\n\nPress X to cancel";
inline constexpr const char* kOrvikInsertOrSwipe = "Please Insert or\nSwipe Card\n\nPress X to cancel";
inline constexpr const char* kOrvikTerminated = "Transaction\nTerminated";

// Online result codes of a gateway answer.
inline constexpr std::int32_t kOrvikDeclined = 1;
inline constexpr std::int32_t kOrvikApproved = 2;
inline constexpr std::int32_t kOrvikPartial = 3;
inline constexpr std::int32_t kOrvikReferral = 4;

// Process types of the record.
inline constexpr std::int32_t kOrvikProcessChip = 0;
inline constexpr std::int32_t kOrvikProcessSwipe = 1;
inline constexpr std::int32_t kOrvikProcessContactless = 2;
inline constexpr std::int32_t kOrvikProcessVisaContactless = 3;

// The pad's clock as last read and the phone's time then; one pair for every driver.
inline std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}
inline std::optional<std::chrono::system_clock::time_point>& pedClock() {
    static std::optional<std::chrono::system_clock::time_point> value;
    return value;
}
inline std::optional<std::chrono::system_clock::time_point>& phoneClockAtRead() {
    static std::optional<std::chrono::system_clock::time_point> value;
    return value;
}

inline std::string textOf(const vplatform::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::shared_ptr<CEXExtendedProperty> orvikProperty(std::string name, std::string value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), std::move(value));
}

// The leading digits of a text, points skipped, as a number.
inline std::int64_t orvikDigits(const OptionalText& text) {
    std::int64_t value = 0;
    if (!text) return 0;
    for (const char c : *text) {
        if (c == '.') continue;
        if (c < '0' || c > '9') break;
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

inline const CEXIccTag* orvikFindTag(const std::vector<std::shared_ptr<CEXIccTag>>& tags,
                                     std::string_view name) {
    for (const auto& tag : tags)
        if (tag && tag->tag() && *tag->tag() == name) return tag.get();
    return nullptr;
}

}  // namespace vendamo::orvik_detail
