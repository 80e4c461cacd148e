/*
 * Passes the requests of a utilities session to the card reader communicator and the
 * communicator's answers back to a delegate. Both are locked for each use, so once either is gone
 * the calls meant for it do nothing. Session status is delivered on the calling thread, while
 * reader events and reader lists are delivered on the main thread.
 */
#include "draviton/reader/dvt_reader_utilities.h"

#include <mutex>
#include <utility>

#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {
std::mutex sharedUtilitiesMutex;
std::shared_ptr<DVTReaderUtilities>& sharedUtilities() {
    static auto* made = new std::shared_ptr<DVTReaderUtilities>;
    return *made;
}
}  // namespace

std::shared_ptr<DVTReaderUtilities> DVTReaderUtilities::shared() {
    // Held while the communicator is fetched and the listener registered, so neither step may call
    // shared() or resetForTesting() again: the mutex is not recursive.
    std::lock_guard lock(sharedUtilitiesMutex);
    if (!sharedUtilities())
        sharedUtilities() = initWithCommunicator(DVTCardReaderCommunicator::sharedManager());
    return sharedUtilities();
}

void DVTReaderUtilities::resetForTesting() {
    std::lock_guard lock(sharedUtilitiesMutex);
    sharedUtilities().reset();
}

// Registration needs a shared_ptr to the finished object, which a constructor cannot provide, so
// it happens here. A null communicator gives an object whose requests do nothing.
std::shared_ptr<DVTReaderUtilities> DVTReaderUtilities::initWithCommunicator(
    const std::shared_ptr<DVTCardReaderCommunicator>& communicator) {
    std::shared_ptr<DVTReaderUtilities> utilities(new DVTReaderUtilities());
    utilities->communicator_ = communicator;
    if (communicator) communicator->setUtilitiesSessionListener(utilities);
    return utilities;
}

void DVTReaderUtilities::openSessionWithDelegate(std::weak_ptr<DVTReaderUtilitiesDelegate> delegate) {
    // Stored before the request, so an answer given during the call already reaches the new
    // delegate.
    delegate_ = std::move(delegate);
    if (auto communicator = communicator_.lock())
        communicator->requestOpenUtilitiesSession(shared_from_this());
}

// The disconnect comes first because the state table has no direct way from ConnectedUtilities to
// Idle; a close request completes a move only from IdleUtilities. The delegate is kept, so it can
// still receive the closing status.
void DVTReaderUtilities::closeSession() {
    disconnectCardReader();
    if (auto communicator = communicator_.lock())
        communicator->requestCloseUtilitiesSession(shared_from_this());
}

void DVTReaderUtilities::scanBluetoothCardReaders() {
    if (auto communicator = communicator_.lock()) communicator->utilitiesRequestScanBTCardReaders();
}

void DVTReaderUtilities::selectCardReaderInfo(std::shared_ptr<DVTCardReaderInfo> info, std::int64_t model) {
    if (auto communicator = communicator_.lock())
        communicator->utilitiesRequestSelectCardReaderInfo(std::move(info), model);
}

void DVTReaderUtilities::didResolveSessionRequestWithResult(std::uint64_t result,
                                                            const std::optional<vplatform::Error>& error) {
    // Relies on StillClosed being the highest result number; anything above it is dropped without
    // a callback.
    if (result > DVTSessionRequestResultStillClosed) return;
    // Only the state after the request counts: a close request that leaves the session open gives
    // StillOpen, which is reported as Open.
    const std::int64_t status =
        (result == DVTSessionRequestResultOpened || result == DVTSessionRequestResultStillOpen)
            ? DVTReaderUtilitiesSessionStatusOpen
            : DVTReaderUtilitiesSessionStatusClosed;
    auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(DVTReaderUtilitiesDelegate::kDidUpdateSessionStatus)) {
        delegate->utilitiesDidUpdateSessionStatus(*this, status, error);
    }
}

void DVTReaderUtilities::utilitiesSessionClosedByTransaction() {
    auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(DVTReaderUtilitiesDelegate::kDidUpdateSessionStatus)) {
        delegate->utilitiesDidUpdateSessionStatus(*this, DVTReaderUtilitiesSessionStatusClosed, std::nullopt);
    }
}

std::optional<std::int64_t> DVTReaderUtilities::publicEventForReaderEventCode(std::int64_t code) {
    auto event = publicCardReaderEventForCode(code);
    // A code can map to a public event and still be dropped, because only reader link events are
    // passed on here.
    if (event && !isReaderLinkEvent(*event)) return std::nullopt;
    return event;
}

void DVTReaderUtilities::didReceiveCardReaderEvent(std::int64_t code,
                                                   const std::shared_ptr<DVTCardReaderInfo>& reader,
                                                   const std::optional<DVTReaderEventData>&) {
    const auto event = publicEventForReaderEventCode(code);
    if (!event) return;
    // A weak pointer keeps queued work from extending this object's life. The delegate is looked
    // up when the work runs, so one replaced in the meantime does not get the event.
    std::weak_ptr<DVTReaderUtilities> weak = weak_from_this();
    onMainThread([weak, event = *event, reader] {
        auto self = weak.lock();
        if (!self) return;
        auto delegate = self->delegate_.lock();
        if (delegate && delegate->respondsTo(DVTReaderUtilitiesDelegate::kDidReceiveCardReaderEvent)) {
            delegate->utilitiesDidReceiveCardReaderEvent(*self, event, reader);
        }
    });
}

void DVTReaderUtilities::didUpdateAvailableCardReaders(
    const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) {
    std::weak_ptr<DVTReaderUtilities> weak = weak_from_this();
    // The list is captured by value, since the caller's vector may be gone by the time posted work
    // runs.
    onMainThread([weak, readers] {
        auto self = weak.lock();
        if (!self) return;
        auto delegate = self->delegate_.lock();
        if (delegate && delegate->respondsTo(DVTReaderUtilitiesDelegate::kDidUpdateCardReaderArray)) {
            delegate->utilitiesDidUpdateCardReaderArray(*self, readers);
        }
    });
}

// Selectors not listed give false, so a caller that asks first will skip a new callback until it
// is added here.
bool DVTReaderUtilities::respondsTo(std::string_view selector) const {
    return selector == kDidReceiveCardReaderEvent || selector == kDidUpdateAvailableCardReaders ||
           selector == kDidUpdateAvailableCardInputMethods;
}

// On the main thread the work runs before this returns, so it can overtake work posted earlier
// from another thread.
void DVTReaderUtilities::onMainThread(std::function<void()> work) {
    auto main = vplatform::MainQueue::shared();
    if (main->isMainThread()) {
        work();
    } else {
        main->post(std::move(work));
    }
}

}  // namespace draviton
