#pragma once

#include <utility>
#include <variant>

#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// A value or the Error that explains its absence.
template <class T>
class VPLATFORM_EXPORT Result {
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
        if (ok()) throw ProgrammingError("Result::error() on a successful result");
        return std::get<1>(v_);
    }

  private:
    std::variant<T, Error>& checked() {
        if (!ok())
            throw ProgrammingError("Result::value() on a failed result: " + error().localizedDescription);
        return v_;
    }
    const std::variant<T, Error>& checked() const {
        if (!ok())
            throw ProgrammingError("Result::value() on a failed result: " + error().localizedDescription);
        return v_;
    }

    std::variant<T, Error> v_;
};

// Success without a value.
struct VPLATFORM_EXPORT Done {};
using Status = Result<Done>;

}  // namespace vplatform
