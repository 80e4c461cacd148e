/*
 * Splits dotted versions into numbers and compares them field by field, once the system name has
 * proved to be an iOS-style one.
 */
#include "kespa/channel/audio/ch3_ae_system_version.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/store/device_info.h"

namespace draviton {
namespace {

std::vector<long> versionParts(const std::string& version) {
    std::vector<long> parts;
    std::stringstream in(version);
    std::string part;
    while (std::getline(in, part, '.')) parts.push_back(std::strtol(part.c_str(), nullptr, 10));
    return parts;
}

}  // namespace

bool isIosVersionLargerOrEqual(const std::string& version) {
    const auto& device = vplatform::DeviceInfo::sharedInstance();
    const std::string name = device.systemName();
    if (name != "iOS" && name != "iPhone OS" && name != "iPadOS") return true;
    const auto have = versionParts(device.systemVersion());
    const auto want = versionParts(version);
    // The first unequal pair decides, and a missing field counts as 0: 9.3.5 against 10.0 ends at
    // 9 < 10, though text order would put "9" higher, and "10" equals "10.0".
    for (std::size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
        const long a = i < have.size() ? have[i] : 0;
        const long b = i < want.size() ? want[i] : 0;
        if (a != b) return a > b;
    }
    return true;
}

}  // namespace draviton
