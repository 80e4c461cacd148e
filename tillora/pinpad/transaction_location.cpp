/*
 * Turns the engine's latest location fix into named text properties and returns them beside the
 * fix itself. A single call reads the fix, formats its time and figures through the helpers with
 * patterns fixed here, and then stops the engine's location updates. When the engine has no fix,
 * both parts of the result stay empty.
 */
#include "tillora/pinpad/transaction_location.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "tillora/pinpad/pin_pad_engine.h"
#include "tillora/vureduduxml/cex_records.h"

namespace vendamo {

namespace {

std::shared_ptr<CEXExtendedProperty> locationProperty(std::string name, std::string value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), std::move(value));
}

// Output is cut at 63 characters, so an extreme double cannot overrun the buffer. With "%3.6f",
// 51.5 becomes "51.500000".
std::string locationFigure(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// Whole seconds in UTC, whatever the device's time zone; the epoch itself gives "19700101000000".
// gmtime_r fills the caller's own struct, so concurrent calls share no static buffer.
std::string locationUtcStamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &utc);
    return buffer;
}

}  // namespace

TransactionLocation takeTransactionLocation(PinPadEngine* engine) {
    TransactionLocation out;
    if (!engine) return out;
    if (const auto fix = engine->latestLocation()) {
        out.fix = fix;
        auto& p = out.properties;
        p.push_back(locationProperty("location-fix-utc-format", "yyyyMMddHHmmss"));
        p.push_back(locationProperty("location-fix-utc", locationUtcStamp(fix->timestamp)));
        p.push_back(locationProperty("location-format", "DDD.DDDDDD"));
        p.push_back(locationProperty("location-latitude", locationFigure("%3.6f", fix->latitude)));
        p.push_back(locationProperty("location-longitude", locationFigure("%3.6f", fix->longitude)));
        p.push_back(locationProperty("location-altitude", locationFigure("%.1f", fix->altitude)));
        p.push_back(locationProperty("location-hdop", locationFigure("%.1f", fix->horizontalAccuracy)));
        p.push_back(locationProperty("location-vdop", locationFigure("%.1f", fix->verticalAccuracy)));
        p.push_back(locationProperty("location-source", "Unknown"));
    }
    // Reached with or without a fix, so the updates are stopped in both cases.
    engine->stopUpdatingLocation();
    return out;
}

}  // namespace vendamo
