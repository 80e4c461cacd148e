#pragma once

// The app's handle on a card reader outside a transaction: opens a utilities session on the shared
// reader, connects and disconnects a reader, closes the session, and tells the app about the session,
// the reader list and the reader's connection and battery. Reader events and lists reach the app on
// the main thread; session statuses on the thread of the communicator's answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "draviton/reader/dvt_card_reader_communicator.h"
#include "libinfo/draviton_export.h"

namespace draviton {

enum DVTReaderUtilitiesSessionStatus : std::int64_t {
    DVTReaderUtilitiesSessionStatusOpen = 0,
    DVTReaderUtilitiesSessionStatusClosed = 1,
};

class DVTReaderUtilities;

// All optional: each is called only when respondsTo names it.
class DRAVITON_EXPORT DVTReaderUtilitiesDelegate {
  public:
    static constexpr std::string_view kDidUpdateSessionStatus =
        "utilities:didUpdateSessionStatusTo:withError:";
    static constexpr std::string_view kDidReceiveCardReaderEvent =
        "utilities:didReceiveCardReaderEvent:cardReaderInfo:";
    static constexpr std::string_view kDidUpdateCardReaderArray = "utilities:didUpdateCardReaderArray:";

    virtual ~DVTReaderUtilitiesDelegate() = default;
    virtual void utilitiesDidUpdateSessionStatus(DVTReaderUtilities& utilities, std::int64_t status,
                                                 const std::optional<vplatform::Error>& error) {}
    // A public DVTCardReaderEvent and the reader it concerns, if any.
    virtual void utilitiesDidReceiveCardReaderEvent(DVTReaderUtilities& utilities, std::int64_t event,
                                                    const std::shared_ptr<DVTCardReaderInfo>& reader) {}
    virtual void utilitiesDidUpdateCardReaderArray(
        DVTReaderUtilities& utilities, const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) {}
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

class DRAVITON_EXPORT DVTReaderUtilities final : public DVTReaderCommunicatorSessionRequestingDelegate,
                                                 public DVTUtilitiesSessionListener,
                                                 public std::enable_shared_from_this<DVTReaderUtilities> {
  public:
    // The one utilities object over the shared communicator.
    static std::shared_ptr<DVTReaderUtilities> shared();
    static void resetForTesting();
    // Over the given communicator, which it registers with for take-over notices.
    static std::shared_ptr<DVTReaderUtilities> initWithCommunicator(
        const std::shared_ptr<DVTCardReaderCommunicator>& communicator);

    void openSessionWithDelegate(std::weak_ptr<DVTReaderUtilitiesDelegate> delegate);
    // Disconnects the reader first: the machine closes the session only while no reader is connected.
    void closeSession();
    // Only while a utilities session is open; otherwise nothing happens and nothing is reported.
    void scanBluetoothCardReaders();
    void selectCardReaderInfo(std::shared_ptr<DVTCardReaderInfo> info,
                              std::int64_t model = DVTReaderModelUnknown);
    void disconnectCardReader() { selectCardReaderInfo(nullptr, DVTReaderModelUnknown); }

    std::weak_ptr<DVTReaderUtilitiesDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTReaderUtilitiesDelegate> delegate) { delegate_ = std::move(delegate); }
    std::weak_ptr<DVTCardReaderCommunicator> communicator() const { return communicator_; }
    void setCommunicator(std::weak_ptr<DVTCardReaderCommunicator> communicator) {
        communicator_ = std::move(communicator);
    }

    // As the communicator's session owner.
    void didResolveSessionRequestWithResult(std::uint64_t result,
                                            const std::optional<vplatform::Error>& error) override;
    void didReceiveCardReaderEvent(std::int64_t code, const std::shared_ptr<DVTCardReaderInfo>& reader,
                                   const std::optional<DVTReaderEventData>& data) override;
    void didUpdateAvailableCardReaders(
        const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) override;
    bool respondsTo(std::string_view selector) const override;
    std::string description() const override { return "DVTReaderUtilities"; }

    void utilitiesSessionClosedByTransaction() override;

    // The public event for an internal reader-event code; nothing for codes not passed on.
    static std::optional<std::int64_t> publicEventForReaderEventCode(std::int64_t code);

  private:
    DVTReaderUtilities() = default;
    void onMainThread(std::function<void()> work);

    std::weak_ptr<DVTReaderUtilitiesDelegate> delegate_;
    std::weak_ptr<DVTCardReaderCommunicator> communicator_;
};

}  // namespace draviton
