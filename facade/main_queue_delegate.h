#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "facade/vendamo_delegate.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo {

// The app's delegate as the facade and the drivers call it. Each call runs on the main queue: at once
// when made there or while one of the app's own calls into Vendamo runs on this thread (an
// AppCallScope), posted there otherwise, so that calls from the libraries' threads keep their order.
// The delegate is held weakly: a call that finds it gone is dropped, or runs its fallback.
//
// Optional calls carry what the driver does when the app does not take them (respondsTo answers
// false, the body that ran is a default one, or the delegate is gone); that fallback runs on the main
// queue too.
class MainQueueDelegate {
  public:
    MainQueueDelegate() = default;
    explicit MainQueueDelegate(std::weak_ptr<VendamoDelegate> delegate) : delegate_(std::move(delegate)) {}

    // Whether a delegate was given and is still alive.
    bool present() const { return !delegate_.expired(); }
    explicit operator bool() const { return present(); }

    void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) const;
    void deviceconnectionComplete(const std::optional<vplatform::Error>& error) const;
    void transactionSaleCompleted(const vplatform::Value& result) const;
    void transAuthorizationCompleted(const vplatform::Value& result) const;
    void transactionReturnCompleted(const vplatform::Value& result) const;
    void transactionCaptureCompleted(const vplatform::Value& result) const;
    void transactionVoidCompleted(const vplatform::Value& result) const;
    // `ifGone` runs when the delegate is gone by the time the question would reach it.
    void voiceReferralWithphone(bool referral, const std::string& phone,
                                std::function<void()> ifGone = {}) const;
    void transactionMessageUpdate(const std::string& message) const;
    void devicedisattached() const;
    void EMVApplicationList(const vplatform::Value& applications, std::function<void()> ifNotTaken) const;
    void captureSignature(std::function<void()> ifNotTaken) const;
    // `delivered` runs once the delegate had the call (taken or not); not when the delegate is gone.
    void transactionInDoubt(const vplatform::Value& details, std::function<void()> delivered) const;
    void fileSetAside(const vplatform::Value& details) const;

  private:
    void deliver(std::function<void(VendamoDelegate&)> call, std::function<void()> ifGone) const;
    void deliverOptional(std::string_view selector, std::function<void(VendamoDelegate&)> call,
                         std::function<void()> ifNotTaken) const;

    std::weak_ptr<VendamoDelegate> delegate_;
};

// Marks the thread as running one of the app's calls into Vendamo while it lives: delegate calls
// made meanwhile on this thread are reports of that call and run at once, before it returns.
class AppCallScope {
  public:
    AppCallScope();
    ~AppCallScope();
    AppCallScope(const AppCallScope&) = delete;
    AppCallScope& operator=(const AppCallScope&) = delete;

    static bool active();
};

}  // namespace vendamo
