/*
 * Brings the library's callbacks to the app's delegate, on the main queue unless the calling
 * thread may run them itself. The callback methods capture copies of their arguments in a closure
 * and hand it to deliver, directly or through deliverOptional, which first asks whether the
 * delegate takes the call. The delegate is held weakly and looked up only when the closure runs,
 * so one that is gone by then gets no call and the fallback, if given, runs instead.
 */
#include "facade/main_queue_delegate.h"

#include <utility>

#include "platform/runtime/main_queue.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

// A depth and not a flag, so that leaving an inner scope does not end the outer one: two nested
// scopes go 2, 1, 0. It is per thread, so a scope must end on the thread that began it.
thread_local int tAppCallDepth = 0;

}  // namespace

AppCallScope::AppCallScope() { ++tAppCallDepth; }
AppCallScope::~AppCallScope() { --tAppCallDepth; }
bool AppCallScope::active() { return tAppCallDepth > 0; }

void MainQueueDelegate::deliver(std::function<void(VendamoDelegate&)> call,
                                std::function<void()> ifGone) const {
    // Captures the weak pointer and not `this`, so a posted closure does not depend on this object
    // still existing.
    auto run = [delegate = delegate_, call = std::move(call), ifGone = std::move(ifGone)] {
        // The locked pointer keeps the delegate alive until the call returns.
        if (const auto d = delegate.lock()) {
            call(*d);
        } else if (ifGone) {
            ifGone();
        }
    };
    const auto main = vplatform::MainQueue::shared();
    // Here the call has finished when deliver returns; otherwise it is only queued.
    if (main->isMainThread() || AppCallScope::active()) {
        run();
    } else {
        main->post(std::move(run));
    }
}

void MainQueueDelegate::deliverOptional(std::string_view selector, std::function<void(VendamoDelegate&)> call,
                                        std::function<void()> ifNotTaken) const {
    // `ifNotTaken` is copied because it serves twice: for a delegate that declines and for one
    // that is gone. `selector` is only a view, so its text must outlive a posted closure.
    deliver(
        [selector, call = std::move(call), ifNotTaken](VendamoDelegate& d) {
            const bool taken = d.respondsTo(selector) && VendamoDelegate::takesOptionalCall([&] { call(d); });
            if (!taken && ifNotTaken) ifNotTaken();
        },
        ifNotTaken);
}

void MainQueueDelegate::initialisCompletedWithError(bool success, const std::optional<Error>& error) const {
    deliver([success, error](VendamoDelegate& d) { d.initialisCompletedWithError(success, error); }, {});
}

void MainQueueDelegate::deviceconnectionComplete(const std::optional<Error>& error) const {
    deliver([error](VendamoDelegate& d) { d.deviceconnectionComplete(error); }, {});
}

void MainQueueDelegate::transactionSaleCompleted(const Value& result) const {
    deliver([result](VendamoDelegate& d) { d.transactionSaleCompleted(result); }, {});
}

void MainQueueDelegate::transAuthorizationCompleted(const Value& result) const {
    deliver([result](VendamoDelegate& d) { d.transAuthorizationCompleted(result); }, {});
}

void MainQueueDelegate::transactionReturnCompleted(const Value& result) const {
    deliver([result](VendamoDelegate& d) { d.transactionReturnCompleted(result); }, {});
}

void MainQueueDelegate::transactionCaptureCompleted(const Value& result) const {
    deliver([result](VendamoDelegate& d) { d.transactionCaptureCompleted(result); }, {});
}

void MainQueueDelegate::transactionVoidCompleted(const Value& result) const {
    deliver([result](VendamoDelegate& d) { d.transactionVoidCompleted(result); }, {});
}

// `ifGone` runs only when the delegate no longer exists.
void MainQueueDelegate::voiceReferralWithphone(bool referral, const std::string& phone,
                                               std::function<void()> ifGone) const {
    deliver([referral, phone](VendamoDelegate& d) { d.voiceReferralWithphone(referral, phone); },
            std::move(ifGone));
}

void MainQueueDelegate::transactionMessageUpdate(const std::string& message) const {
    deliver([message](VendamoDelegate& d) { d.transactionMessageUpdate(message); }, {});
}

void MainQueueDelegate::devicedisattached() const {
    deliverOptional(VendamoDelegate::kDevicedisattached, [](VendamoDelegate& d) { d.devicedisattached(); },
                    {});
}

void MainQueueDelegate::EMVApplicationList(const Value& applications,
                                           std::function<void()> ifNotTaken) const {
    deliverOptional(
        VendamoDelegate::kEMVApplicationList,
        [applications](VendamoDelegate& d) { d.EMVApplicationList(applications); }, std::move(ifNotTaken));
}

void MainQueueDelegate::captureSignature(std::function<void()> ifNotTaken) const {
    deliverOptional(
        VendamoDelegate::kCaptureSignature, [](VendamoDelegate& d) { d.captureSignature(); },
        std::move(ifNotTaken));
}

void MainQueueDelegate::transactionInDoubt(const Value& details, std::function<void()> delivered) const {
    deliver(
        [details, delivered = std::move(delivered)](VendamoDelegate& d) {
            // `delivered` runs after the app's call, and also when the delegate does not respond
            // to it, but not when the delegate is gone.
            if (d.respondsTo(VendamoDelegate::kTransactionInDoubt)) d.transactionInDoubt(details);
            if (delivered) delivered();
        },
        {});
}

void MainQueueDelegate::fileSetAside(const Value& details) const {
    deliverOptional(VendamoDelegate::kFileSetAside,
                    [details](VendamoDelegate& d) { d.fileSetAside(details); }, {});
}

}  // namespace vendamo
