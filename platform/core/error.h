#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

struct VPLATFORM_EXPORT Error {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    Value userInfo = Value::object();

    Error() = default;
    Error(std::string d, long c, std::string text = {}, Value info = Value::object())
        : domain(std::move(d)), code(c), localizedDescription(std::move(text)), userInfo(std::move(info)) {}

    // `Error Domain=<domain> Code=<code> "<text>" UserInfo={...}`, as the platform prints an error.
    std::string description() const;

    bool operator==(const Error& o) const { return domain == o.domain && code == o.code; }
};

// Set an optional error out-parameter when the caller passed one.
inline void setError(std::optional<Error>* out, Error e) {
    if (out) *out = std::move(e);
}

// Programming errors (abstract operation called, bad argument, stale instance) raise this.
class VPLATFORM_EXPORT ProgrammingError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

}  // namespace vplatform
