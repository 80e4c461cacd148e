#pragma once

// Computes the card input methods offered now, from the connected reader's model, the models the
// merchant's account enables per method, the transaction type, the app's reachability and what has
// gone wrong with the current card. Every recomputation is told to the delegate.

#include <cstdint>
#include <memory>
#include <vector>

#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/common/dvt_enabled_readers_source.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "libinfo/draviton_export.h"

namespace draviton {

class DVTAvailableCardInputMethodManager;

class DRAVITON_EXPORT DVTAvailableCardInputMethodDelegate {
  public:
    virtual ~DVTAvailableCardInputMethodDelegate() = default;
    virtual void managerDidUpdateAvailableCardInputMethodsTo(DVTAvailableCardInputMethodManager& manager,
                                                             const std::vector<std::int64_t>& methods) = 0;
};

class DRAVITON_EXPORT DVTAvailableCardInputMethodManager {
  public:
    // From the third failed dip on, only swipe fallback is offered.
    static constexpr std::int64_t kDipFailuresBeforeFallback = 2;

    // Tells the delegate the empty set at once.
    explicit DVTAvailableCardInputMethodManager(std::weak_ptr<DVTAvailableCardInputMethodDelegate> delegate);

    DVTAvailableCardInputMethodManager(const DVTAvailableCardInputMethodManager&) = delete;
    DVTAvailableCardInputMethodManager& operator=(const DVTAvailableCardInputMethodManager&) = delete;

    // Each stores its value and recomputes.
    void setTransactionType(std::int64_t type);
    void setConnectedCardReader(std::weak_ptr<DVTCardReaderInfo> reader);
    void setEnabledReadersSource(std::weak_ptr<DVTEnabledReadersSource> source);
    void setReachability(std::int64_t reachability);
    void reportDipFailure();
    void reportTapFailure();
    void forceSwipeFallback();
    void forceSwipeOnly();
    // Clears the failure state, the swipe-only request, the transaction type, the reader and the
    // source, then recomputes. Reachability stays.
    void reset();

    void refreshAvailableCardInputMethods();
    bool shouldUseSwipeFallback() const;
    bool canUseInputMethodWithCardReaderModel(std::int64_t method, std::int64_t model) const;

    const std::vector<std::int64_t>& availableCardInputMethods() const { return available_; }
    bool shouldForceSwipeFallback() const { return shouldForceSwipeFallback_; }
    bool shouldForceSwipeOnly() const { return shouldForceSwipeOnly_; }
    bool tapFailed() const { return tapFailed_; }
    std::int64_t numberOfFailedDips() const { return numberOfFailedDips_; }
    std::int64_t transactionType() const { return transactionType_; }
    std::int64_t reachability() const { return reachability_; }
    std::weak_ptr<DVTCardReaderInfo> connectedCardReader() const { return connectedCardReader_; }
    std::weak_ptr<DVTEnabledReadersSource> source() const { return source_; }
    // Stores without recomputing.
    void setSource(std::weak_ptr<DVTEnabledReadersSource> source) { source_ = std::move(source); }
    std::weak_ptr<DVTAvailableCardInputMethodDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTAvailableCardInputMethodDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  private:
    bool shouldForceSwipeFallback_ = false;
    bool shouldForceSwipeOnly_ = false;
    bool tapFailed_ = false;
    std::vector<std::int64_t> available_;
    std::weak_ptr<DVTAvailableCardInputMethodDelegate> delegate_;
    std::int64_t numberOfFailedDips_ = 0;
    std::int64_t transactionType_ = DVTTransactionTypeUnknown;
    std::weak_ptr<DVTCardReaderInfo> connectedCardReader_;
    std::weak_ptr<DVTEnabledReadersSource> source_;
    std::int64_t reachability_ = DVTReachabilityFull;
};

}  // namespace draviton
