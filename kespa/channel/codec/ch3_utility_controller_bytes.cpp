// The utilities that write into a byte buffer the caller passes.
#include <cstring>
#include <string>

#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

// Bounds-checked writes into memory the caller owns: both copy methods end in the one that takes
// offsets, range checks run before the first write, and a refusal becomes an error log line plus a
// false result.
void logRefused(const char* operation, const std::string& what) {
    vplatform::log(vplatform::LogLevel::Error, "kespa.utility",
                   std::string("\u274CError at ") + operation + " - exception: " + what);
}

// [start, start + length) lies inside a buffer of `size` bytes.
bool inside(std::int64_t start, std::int64_t length, std::size_t size) {
    // The 64-bit operands keep the sum of two 32-bit arguments from overflowing: 2147483647 + 1
    // stays positive and fails the size test. A zero length at the very end passes, as 8 + 0 <= 8.
    return start >= 0 && length >= 0 && start + length <= static_cast<std::int64_t>(size);
}

}  // namespace

bool CH3_UtilityController::replaceByteAtIndexIndexByteValue(std::span<std::uint8_t> data, std::int32_t index,
                                                             std::uint8_t byteValue) const {
    if (!inside(index, 1, data.size())) {
        logRefused("replaceByteAtIndex:index:byteValue:",
                   "index " + std::to_string(index) + " beyond " + std::to_string(data.size()) + " bytes");
        return false;
    }
    data[static_cast<std::size_t>(index)] = byteValue;
    return true;
}

bool CH3_UtilityController::dataArrayCopyDestinationArrayLength(ByteView source,
                                                                std::span<std::uint8_t> destination,
                                                                std::int32_t length) const {
    // A refusal here is logged under the longer operation's name, with both offsets shown as 0.
    return dataArrayCopySourceIndexDestinationArrayDestinationIndexLength(source, 0, destination, 0, length);
}

bool CH3_UtilityController::dataArrayCopySourceIndexDestinationArrayDestinationIndexLength(
    ByteView source, std::int32_t sourceIndex, std::span<std::uint8_t> destination,
    std::int32_t destinationIndex, std::int32_t length) const {
    // Rejecting a negative length here also keeps the later cast to size_t from wrapping to a huge
    // count.
    if (!inside(sourceIndex, length, source.size()) ||
        !inside(destinationIndex, length, destination.size())) {
        logRefused("dataArrayCopy:sourceIndex:destinationArray:destinationIndex:length:",
                   std::to_string(length) + " bytes from " + std::to_string(sourceIndex) + " of " +
                       std::to_string(source.size()) + " to " + std::to_string(destinationIndex) + " of " +
                       std::to_string(destination.size()));
        return false;
    }
    // Copying nothing counts as success; the skip keeps a null pointer from an empty span away
    // from memmove.
    if (length > 0) {
        // memcpy would be undefined for overlapping ranges, such as 4 bytes moved from index 0 to
        // 2.
        std::memmove(destination.data() + destinationIndex, source.data() + sourceIndex,
                     static_cast<std::size_t>(length));
    }
    return true;
}

}  // namespace draviton
