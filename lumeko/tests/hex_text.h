#pragma once

#include <string>

#include "lumeko/mpi_binary_util.h"

namespace draviton::testing {

// Bytes written as hex text, with spaces between groups for reading.
inline Bytes hex(std::string text) {
    std::erase(text, ' ');
    return MPIBinaryUtil::bytesWithHexString(text);
}

}  // namespace draviton::testing
