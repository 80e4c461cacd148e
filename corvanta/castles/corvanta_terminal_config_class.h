#pragma once

#include <string>

#include "platform/core/value.h"

namespace vendamo {

// One reader configuration file: its name, an MD5 text (the gateway's or the reader's) and, for a
// file waiting to be written, its downloaded content.
struct CorvantaTerminalConfigClass {
    std::string fileName;
    std::string hashString;
    vplatform::Bytes hashData;
};

}  // namespace vendamo
