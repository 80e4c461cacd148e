#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::location {

struct VPLATFORM_EXPORT Location {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double horizontalAccuracy = -1;  // metres; negative: no valid position
    double verticalAccuracy = -1;
    std::chrono::system_clock::time_point timestamp{};
    bool operator==(const Location&) const = default;
    // "<+51.50740000,-0.12780000> +/- 5.00m (speed -1.00 mps / course -1.00) @ <time>", as the platform
    // prints a fix.
    std::string description() const;
};

enum class AuthorizationStatus : int {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    AuthorizedAlways = 3,
    AuthorizedWhenInUse = 4,
};

inline constexpr const char* kCLErrorDomain = "kCLErrorDomain";
enum CLError : long { kCLErrorLocationUnknown = 0, kCLErrorDenied = 1 };

class LocationManager;

class VPLATFORM_EXPORT LocationManagerDelegate {
  public:
    virtual ~LocationManagerDelegate() = default;
    virtual void locationManagerDidUpdateToLocationFromLocation(LocationManager& manager,
                                                                const Location& newLocation,
                                                                const std::optional<Location>& oldLocation) {}
    virtual void locationManagerDidUpdateLocations(LocationManager& manager,
                                                   const std::vector<Location>& locations) {}
    virtual void locationManagerDidChangeAuthorizationStatus(LocationManager& manager,
                                                             AuthorizationStatus status) {}
    virtual void locationManagerDidFailWithError(LocationManager& manager, const Error& error) {}
};

// Where the device is, as far as the host tells: the host supplies fixes and the user's answer to
// the permission question (LocationHost); managers pass them to their delegates while updating.
class VPLATFORM_EXPORT LocationManager : public std::enable_shared_from_this<LocationManager> {
  public:
    // Delegate calls go to `queue`, or to the main queue when it is null.
    static std::shared_ptr<LocationManager> create(std::shared_ptr<Executor> queue = nullptr);
    ~LocationManager();

    void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate);
    void setDesiredAccuracy(double metres);
    void setDistanceFilter(double metres);  // negative: no filter
    double desiredAccuracy() const;
    double distanceFilter() const;

    static AuthorizationStatus authorizationStatus();
    // The last fix the host gave, or none, and none while not authorised.
    std::optional<Location> location() const;

    void requestWhenInUseAuthorization();
    // While updating, each new fix reaches the delegate; a known fix is delivered at once.
    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isUpdating() const;

  private:
    friend class LocationHost;
    explicit LocationManager(std::shared_ptr<Executor> queue) : queue_(std::move(queue)) {}
    void deliverFix(const Location& fix, const std::optional<Location>& previous);
    void deliverStatus(AuthorizationStatus status);
    void deliverError(Error error);

    const std::shared_ptr<Executor> queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<LocationManagerDelegate> delegate_;
    double desiredAccuracy_ = -1;  // best
    double distanceFilter_ = -1;
    bool updating_ = false;
    std::optional<Location> lastDelivered_;
};

// The host's side: fixes, the authorisation status and the user's answer when asked.
class VPLATFORM_EXPORT LocationHost {
  public:
    static void setLocation(std::optional<Location> location);
    static void setAuthorizationStatus(AuthorizationStatus status);
    // What the user answers when an app asks (NotDetermined leaves the question open).
    static void setPromptAnswer(AuthorizationStatus answer);
    static void resetForTesting();
};

}  // namespace vplatform::location
