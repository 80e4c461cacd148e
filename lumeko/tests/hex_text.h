#pragma once

#include <string>

#include "lumeko/mpi_binary_util.h"

namespace draviton::testing {

// Bytes written as hex text, with spaces between groups for reading.
inline Bytes hex(std::string text) {
    std::erase(text, ' ');
    return MPIBinaryUtil::bytesWithHexString(text);
}

// Bytes viewed in a node, copied out for comparing.
inline Bytes bytesOf(vplatform::ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace draviton::testing
