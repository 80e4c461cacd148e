#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

class Accessory;
class AccessoryLink;

// What an accessory tells the host about itself when it connects.
struct VPLATFORM_EXPORT AccessoryInfo {
    std::string name;
    std::string manufacturer;
    std::string modelNumber;
    std::string serialNumber;
    std::string firmwareRevision;
    std::string hardwareRevision;
    std::vector<std::string> protocolStrings;
};

class VPLATFORM_EXPORT AccessoryDelegate {
  public:
    virtual ~AccessoryDelegate() = default;
    virtual void accessoryDidDisconnect(Accessory& accessory) {}
};

// One connected accessory. A reconnection yields a new object with a new connection id, so identity
// (the pointer) tells one connection from the next, as callers compare accessories by identity.
class VPLATFORM_EXPORT Accessory {
  public:
    Accessory(AccessoryInfo info, std::uint64_t connectionID, std::shared_ptr<AccessoryLink> link);
    Accessory(const Accessory&) = delete;
    Accessory& operator=(const Accessory&) = delete;

    const std::string& name() const { return info_.name; }
    const std::string& manufacturer() const { return info_.manufacturer; }
    const std::string& modelNumber() const { return info_.modelNumber; }
    const std::string& serialNumber() const { return info_.serialNumber; }
    const std::string& firmwareRevision() const { return info_.firmwareRevision; }
    const std::string& hardwareRevision() const { return info_.hardwareRevision; }
    const std::vector<std::string>& protocolStrings() const { return info_.protocolStrings; }
    const AccessoryInfo& info() const { return info_; }
    std::uint64_t connectionID() const { return connectionID_; }
    bool isConnected() const { return connected_.load(); }

    // Not retained; told when the accessory goes away.
    void setDelegate(std::weak_ptr<AccessoryDelegate> delegate);
    std::shared_ptr<AccessoryDelegate> delegate() const;

    // The byte link behind the accessory; backends and sessions use it.
    std::shared_ptr<AccessoryLink> link() const { return link_; }
    // Where the accessory is reached, as its link names it; empty when the link has no address.
    std::string address() const;

    // One session at a time: the link carries a single byte stream.
    bool claimSession();
    void releaseSession();

    void markDisconnected() { connected_.store(false); }

  private:
    const AccessoryInfo info_;
    const std::uint64_t connectionID_;
    const std::shared_ptr<AccessoryLink> link_;
    std::atomic<bool> connected_{true};
    mutable std::mutex mutex_;
    std::weak_ptr<AccessoryDelegate> delegate_;
    bool sessionOpen_ = false;
};

}  // namespace vplatform::accessory
