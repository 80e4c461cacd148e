#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/notification_center.h"

namespace vendamo {

// Notification names of a ping. The sender is the CorvantaUeConnection; userInfo holds "host" and,
// for a failure, "error".
inline constexpr const char* kUEConnectionReady = "UEConnectionReady";
inline constexpr const char* kUEConnectionFailed = "UEConnectionFailed";

// One reachability ping: GET host + "/ping" with a 10-second time-out. A reply body that contains
// "UP" posts UEConnectionReady, a failed request UEConnectionFailed, anything else nothing. The
// events arrive on the run loop of the thread that called ping() (the main queue when it has none),
// and the ping keeps itself alive until its request has ended.
class CorvantaUeConnection : public std::enable_shared_from_this<CorvantaUeConnection> {
  public:
    static constexpr std::chrono::seconds kPingTimeout{10};

    static std::shared_ptr<CorvantaUeConnection> initWithHost(std::string host);
    explicit CorvantaUeConnection(std::string host) : host_(std::move(host)) {}

    const std::string& host() const { return host_; }
    void setHost(std::string host) { host_ = std::move(host); }
    void ping();

  private:
    std::string host_;
};

// The process-wide reachability check: pings the gateway hosts of the current mode, sets `host` at
// once to the mode's host (the third production host in production) and lets the first host that
// answers "UP" replace it. Meant for the main thread; its fields are guarded all the same.
class CorvantaUeNetworkClass {
  public:
    static std::shared_ptr<CorvantaUeNetworkClass> sharedManager();
    // The first allocation makes the instance; any later one yields nothing.
    static std::shared_ptr<CorvantaUeNetworkClass> allocWithZone();
    std::shared_ptr<CorvantaUeNetworkClass> copyWithZone() const { return sharedManager(); }
    static void resetForTesting();

    ~CorvantaUeNetworkClass();
    CorvantaUeNetworkClass(const CorvantaUeNetworkClass&) = delete;
    CorvantaUeNetworkClass& operator=(const CorvantaUeNetworkClass&) = delete;

    void pingGateway();
    std::string host() const;
    void setHost(std::string host);
    bool isConnected() const;
    std::int32_t failedConnections() const;

    void handleGotConnection(const vplatform::Notification& notification);
    void handleGotFailedConnection(const vplatform::Notification& notification);

  private:
    struct Key {};

  public:
    explicit CorvantaUeNetworkClass(Key) {}

  private:
    void removeRegistrations();

    mutable std::mutex mutex_;
    std::int32_t failedConnections_ = 0;
    bool connected_ = true;
    std::string host_;
    vplatform::NotificationCenter::Token readyToken_ = 0;
    vplatform::NotificationCenter::Token failedToken_ = 0;
};

}  // namespace vendamo
