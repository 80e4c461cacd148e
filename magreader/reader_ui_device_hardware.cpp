/*
 * Reads the model and the system version from the platform's device information on each call. A
 * version test splits both strings into numbers and walks them from the left, and the first part
 * that differs decides.
 */
#include "magreader/reader_ui_device_hardware.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/store/device_info.h"

namespace draviton {
namespace {

// Leading digits of each dotted part; anything after them in a part is ignored ("6.1.0-13-amd64").
std::vector<long> versionParts(const std::string& version) {
    std::vector<long> parts;
    long value = 0;
    bool inDigits = true;
    for (char c : version) {
        if (c == '.') {
            parts.push_back(value);
            value = 0;
            inDigits = true;
        } else if (inDigits && std::isdigit(static_cast<unsigned char>(c))) {
            value = std::min(value * 10 + (c - '0'), 1000000000L);
        } else {
            inDigits = false;
        }
    }
    // The last part has no dot after it, so it is added here; an empty string therefore gives the
    // single part 0.
    parts.push_back(value);
    return parts;
}

}  // namespace

std::string Reader_UIDeviceHardware::platform() { return vplatform::DeviceInfo::sharedInstance().machine(); }

bool Reader_UIDeviceHardware::isiOSLargerThanOrEqual(const std::string& version) {
    const auto have = versionParts(vplatform::DeviceInfo::sharedInstance().systemVersion());
    const auto want = versionParts(version);
    // Runs to the longer of the two lists: 6 against 6.0.1 ties on 6 and 0, then compares 0 with 1
    // and answers false.
    for (std::size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
        const long a = i < have.size() ? have[i] : 0;
        const long b = i < want.size() ? want[i] : 0;
        if (a != b) return a > b;
    }
    return true;
}

}  // namespace draviton
