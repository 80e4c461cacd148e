#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/core/error.h"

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
    kErrorInvalidBase64 = 7,    // text that is no standard Base64
    kErrorOperationFailed = 8,  // the library refused the operation (e.g. RSA decryption failed)
    kErrorBufferTooSmall = 9,   // into-buffer variant given too little room
};

inline Error makeError(ErrorCode code, std::string message) {
    return Error(kErrorDomain, code, std::move(message));
}

// A value or the Error that explains its absence.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Reading the value of a failed result is a programming error. On a temporary Result the value is
    // moved out, so that `for (auto c : *makeText())` does not iterate a destroyed object.
    const T& value() const& { return std::get<0>(checked()); }
    T& value() & { return std::get<0>(checked()); }
    T value() && { return std::get<0>(std::move(checked())); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    T operator*() && { return std::move(*this).value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    template <class U>
    T valueOr(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

    // The error of a failed result; reading it from a successful one is a programming error.
    const Error& error() const {
        if (ok()) throw ProgrammingError("crypto::Result::error() on a successful result");
        return std::get<1>(v_);
    }

  private:
    std::variant<T, Error>& checked() {
        if (!ok())
            throw ProgrammingError("crypto::Result::value() on a failed result: " +
                                   error().localizedDescription);
        return v_;
    }
    const std::variant<T, Error>& checked() const {
        if (!ok())
            throw ProgrammingError("crypto::Result::value() on a failed result: " +
                                   error().localizedDescription);
        return v_;
    }

    std::variant<T, Error> v_;
};

// Success without a value.
struct Done {};
using Status = Result<Done>;

}  // namespace vplatform::crypto
