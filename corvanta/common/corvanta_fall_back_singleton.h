#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vendamo {

// Whether the running card read fell back to the stripe, and how the previous transaction ended:
// -1 before the first, 1 after a fallback transaction, 2 after one whose entry mode the gateway
// client generated. The middleware writes it on the main thread and the gateway client reads and
// writes it from the thread of its call, so both values are atomic.
class CorvantaFallBackSingleton {
  public:
    static std::shared_ptr<CorvantaFallBackSingleton> sharedManager();
    static void resetForTesting();

    CorvantaFallBackSingleton() = default;  // use sharedManager(); public for make_shared
    CorvantaFallBackSingleton(const CorvantaFallBackSingleton&) = delete;
    CorvantaFallBackSingleton& operator=(const CorvantaFallBackSingleton&) = delete;

    bool fallbackMode() const { return fallbackMode_.load(); }
    void setFallbackMode(bool on) { fallbackMode_.store(on); }
    std::int32_t lastTransFellback() const { return lastTransFellback_.load(); }
    void setLastTransFellback(std::int32_t value) { lastTransFellback_.store(value); }

  private:
    std::atomic<bool> fallbackMode_{false};
    std::atomic<std::int32_t> lastTransFellback_{-1};
};

}  // namespace vendamo
