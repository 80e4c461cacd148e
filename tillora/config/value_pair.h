#pragma once

#include <string>

namespace vendamo {

// An application identifier and the value of one per-AID setting for it.
class ValuePair {
  public:
    ValuePair() = default;
    ValuePair(std::string aid, std::string value) : aid_(std::move(aid)), value_(std::move(value)) {}
    static ValuePair initWithValue(std::string aid, std::string value) {
        return {std::move(aid), std::move(value)};
    }
    static ValuePair initWithValuePair(const ValuePair& other) { return other; }

    const std::string& aid() const { return aid_; }
    const std::string& value() const { return value_; }
    bool operator==(const ValuePair&) const = default;

  private:
    std::string aid_;
    std::string value_;
};

}  // namespace vendamo
