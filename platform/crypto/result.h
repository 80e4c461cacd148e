#pragma once

#include <string>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace vplatform::crypto {

// Every crypto error carries this domain.
inline constexpr const char* kErrorDomain = "vplatform.crypto";

// Codes of kErrorDomain.
enum ErrorCode : long {
    kErrorInvalidKey = 1,       // key of the wrong length or kind for the operation
    kErrorInvalidLength = 2,    // data not a multiple of the block size, or too long for the key
    kErrorInvalidIv = 3,        // IV missing or of the wrong length
    kErrorMalformedKey = 4,     // PEM text that holds no key of the expected form
    kErrorWrongPassphrase = 5,  // PKCS#12 whose MAC does not verify with the passphrase
    kErrorMalformedPkcs12 = 6,  // bytes that are no PKCS#12, or one without certificate and key
    kErrorOperationFailed = 8,  // the library refused the operation (e.g. RSA decryption failed)
    kErrorBufferTooSmall = 9,   // into-buffer variant given too little room
};

inline Error makeError(ErrorCode code, std::string message) {
    return Error(kErrorDomain, code, std::move(message));
}

// The platform's Result, under the names crypto code has always used.
using vplatform::Done;
using vplatform::Result;
using vplatform::Status;

}  // namespace vplatform::crypto
