/*
 * Works out which card input methods can be offered right now and tells the delegate. Every setter
 * and report stores one fact and then rebuilds the whole list from all stored facts, so the
 * resulting list does not depend on the order of the calls, though the delegate may see the steps
 * between. Delegate, reader and source are held weakly and must be kept alive by their owners.
 */
#include "draviton/reader/dvt_available_card_input_method_manager.h"

#include <algorithm>

namespace draviton {

// The delegate hears the starting list during construction, before any setter has run.
DVTAvailableCardInputMethodManager::DVTAvailableCardInputMethodManager(
    std::weak_ptr<DVTAvailableCardInputMethodDelegate> delegate)
    : delegate_(std::move(delegate)) {
    if (const auto d = delegate_.lock()) d->managerDidUpdateAvailableCardInputMethodsTo(*this, available_);
}

void DVTAvailableCardInputMethodManager::setTransactionType(std::int64_t type) {
    transactionType_ = type;
    refreshAvailableCardInputMethods();
}

// An expired reader counts as none, but its expiry triggers nothing by itself; the list empties at
// the next refresh.
void DVTAvailableCardInputMethodManager::setConnectedCardReader(std::weak_ptr<DVTCardReaderInfo> reader) {
    connectedCardReader_ = std::move(reader);
    refreshAvailableCardInputMethods();
}

void DVTAvailableCardInputMethodManager::setEnabledReadersSource(
    std::weak_ptr<DVTEnabledReadersSource> source) {
    source_ = std::move(source);
    refreshAvailableCardInputMethods();
}

void DVTAvailableCardInputMethodManager::setReachability(std::int64_t reachability) {
    reachability_ = reachability;
    refreshAvailableCardInputMethods();
}

void DVTAvailableCardInputMethodManager::reportDipFailure() {
    ++numberOfFailedDips_;
    refreshAvailableCardInputMethods();
}

// Withdraws tap alone, and for every later refresh until reset.
void DVTAvailableCardInputMethodManager::reportTapFailure() {
    tapFailed_ = true;
    refreshAvailableCardInputMethods();
}

void DVTAvailableCardInputMethodManager::forceSwipeFallback() {
    shouldForceSwipeFallback_ = true;
    refreshAvailableCardInputMethods();
}

void DVTAvailableCardInputMethodManager::forceSwipeOnly() {
    shouldForceSwipeOnly_ = true;
    refreshAvailableCardInputMethods();
}

// Fields are cleared directly and refreshed once, so the delegate sees no half-reset list. Without
// a reader the result is empty. Reachability stays, as it describes the network and not the
// transaction.
void DVTAvailableCardInputMethodManager::reset() {
    numberOfFailedDips_ = 0;
    tapFailed_ = false;
    shouldForceSwipeFallback_ = false;
    // A swipe-only request belongs to the reader connection that made it; kept, it would bind every
    // later transaction of the process to swipe.
    shouldForceSwipeOnly_ = false;
    transactionType_ = DVTTransactionTypeUnknown;
    connectedCardReader_.reset();
    source_.reset();
    refreshAvailableCardInputMethods();
}

bool DVTAvailableCardInputMethodManager::shouldUseSwipeFallback() const {
    // The comparison is strict: the number of failures equal to the constant still allows chip,
    // and the next one switches to fallback.
    return numberOfFailedDips_ > kDipFailuresBeforeFallback || shouldForceSwipeFallback_;
}

bool DVTAvailableCardInputMethodManager::canUseInputMethodWithCardReaderModel(std::int64_t method,
                                                                              std::int64_t model) const {
    const auto source = source_.lock();
    if (!source) return false;
    const auto models = source->enabledCardReaderModelsForCardInputMethod(method);
    // A method with no model list counts as not enabled, the same as a missing source.
    return models && std::find(models->begin(), models->end(), model) != models->end();
}

void DVTAvailableCardInputMethodManager::refreshAvailableCardInputMethods() {
    std::vector<std::int64_t> methods;
    if (const auto reader = connectedCardReader_.lock()) {
        const std::int64_t model = reader->cardReaderModel();
        const auto offerIfEnabled = [&](std::int64_t method) {
            if (canUseInputMethodWithCardReaderModel(method, model)) methods.push_back(method);
        };
        // The order of these branches is the priority: tokenizing ignores failed dips and forced
        // modes, and fallback outranks swipe-only. Each of the three offers at most one method,
        // and none if the source does not enable it for this model.
        if (transactionType_ == DVTTransactionTypeTokenize) {
            offerIfEnabled(DVTCardInputMethodSwipe);
        } else if (shouldUseSwipeFallback()) {
            offerIfEnabled(DVTCardInputMethodSwipeFallback);
        } else if (shouldForceSwipeOnly_) {
            offerIfEnabled(DVTCardInputMethodSwipe);
        } else {
            // Swipe needs no account approval; chip and contactless need the network.
            methods.push_back(DVTCardInputMethodSwipe);
            if (reachability_ == DVTReachabilityFull) {
                offerIfEnabled(DVTCardInputMethodDip);
                if (!tapFailed_) offerIfEnabled(DVTCardInputMethodTap);
                offerIfEnabled(DVTCardInputMethodQuickChip);
            }
        }
    }
    // Must be read before the move below empties methods. Only empty to empty is kept quiet; an
    // unchanged list with entries is reported again.
    const bool unchangedEmpty = available_.empty() && methods.empty();
    available_ = std::move(methods);
    if (unchangedEmpty) return;
    if (const auto d = delegate_.lock()) d->managerDidUpdateAvailableCardInputMethodsTo(*this, available_);
}

}  // namespace draviton
