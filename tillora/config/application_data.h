/*
 * Carries one application's identifier, version and action codes as plain strings, set together at
 * construction and read through const references. There are no setters, so a change means
 * assigning a whole new object.
 */
#pragma once

#include <string>

namespace vendamo {

// One EMV application's version number and terminal action codes, kept as delivered.
class ApplicationData {
  public:
    ApplicationData() = default;
    // All five parameters are strings, so swapped arguments still compile; keep callers in this
    // exact order.
    ApplicationData(std::string aid, std::string versionNumber, std::string tacDefault, std::string tacDenial,
                    std::string tacOnline)
        : aid_(std::move(aid)),
          versionNumber_(std::move(versionNumber)),
          tacDefault_(std::move(tacDefault)),
          tacDenial_(std::move(tacDenial)),
          tacOnline_(std::move(tacOnline)) {}

    const std::string& aid() const { return aid_; }
    const std::string& versionNumber() const { return versionNumber_; }
    const std::string& tacDefault() const { return tacDefault_; }
    const std::string& tacDenial() const { return tacDenial_; }
    const std::string& tacOnline() const { return tacOnline_; }
    // Memberwise comparison: two objects are equal only when all five strings match exactly,
    // including letter case.
    bool operator==(const ApplicationData&) const = default;

  private:
    std::string aid_, versionNumber_, tacDefault_, tacDenial_, tacOnline_;
};

}  // namespace vendamo
