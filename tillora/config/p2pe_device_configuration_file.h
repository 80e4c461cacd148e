/*
 * Holds a file's name, version, hash and hash type as plain text; nothing here computes, compares
 * or checks a hash.
 */
#pragma once

#include <string>
#include <utility>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// One configuration file of a PIN pad: as the P2PE configuration lists it, or as found on a device.
class VENDAMO_EXPORT P2PEDeviceConfigurationFile {
  public:
    // Leaves the hash and its type as empty strings until setHashHashType supplies them.
    P2PEDeviceConfigurationFile(std::string name, std::string version)
        : name_(std::move(name)), version_(std::move(version)) {}
    P2PEDeviceConfigurationFile(std::string name, std::string version, std::string hashValue,
                                std::string hashType)
        : name_(std::move(name)),
          version_(std::move(version)),
          hashValue_(std::move(hashValue)),
          hashType_(std::move(hashType)) {}

    // Replaces hash and type together, so a new hash is not left paired with the type of an
    // earlier one; name and version have no setter.
    void setHashHashType(std::string hashValue, std::string hashType) {
        hashValue_ = std::move(hashValue);
        hashType_ = std::move(hashType);
    }
    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }
    const std::string& hashValue() const { return hashValue_; }
    const std::string& hashType() const { return hashType_; }

  private:
    std::string name_;
    std::string version_;
    std::string hashValue_;
    std::string hashType_;
};

}  // namespace vendamo
