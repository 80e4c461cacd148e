#pragma once

#include <string>
#include <utility>

#include "platform/core/error.h"

namespace vplatform {

// Errors of the shared codecs (Base64, hex) carry this domain.
inline constexpr const char* kCodecErrorDomain = "vplatform.codec";

enum CodecErrorCode : long {
    kCodecErrorInvalidBase64 = 1,   // text that is no standard Base64
    kCodecErrorBufferTooSmall = 2,  // into-buffer variant given too little room
};

inline Error codecError(CodecErrorCode code, std::string message) {
    return Error(kCodecErrorDomain, code, std::move(message));
}

}  // namespace vplatform
