#pragma once

#include <atomic>
#include <cstdint>

namespace vendamo {

// Process-wide settings held in memory only: the host's tipping mode (0 none, 1 on-device, 2 end
// of day, 3 both), whether the connected BluePad 50 reads contactless cards, and whether the
// configured PIN pad still has to pass its check. Every process starts with the initial values.
class TilloraLocalProperties {
  public:
    static TilloraLocalProperties& sharedInstance();
    // Back to the initial values, for tests.
    static void resetForTesting();

    TilloraLocalProperties(const TilloraLocalProperties&) = delete;
    TilloraLocalProperties& operator=(const TilloraLocalProperties&) = delete;

    std::int32_t tippingEnabled() const { return tippingEnabled_.load(); }
    void setTippingEnabled(std::int32_t mode) { tippingEnabled_.store(mode); }
    bool onDeviceTippingEnabled() const;
    bool endOfDayTippingEnabled() const;

    bool contactlessDevice() const { return contactlessDevice_.load(); }
    void setContactlessDevice(bool value) { contactlessDevice_.store(value); }

    bool pinPadCheckRequired() const { return pinPadCheckRequired_.load(); }
    void setPinPadCheckRequired(bool value) { pinPadCheckRequired_.store(value); }

  private:
    TilloraLocalProperties() = default;

    std::atomic<std::int32_t> tippingEnabled_{0};
    std::atomic<bool> contactlessDevice_{false};
    std::atomic<bool> pinPadCheckRequired_{true};
};

}  // namespace vendamo
