#pragma once

// The one object through which the framework reaches a card reader. It owns at most one driver and
// the list of readers to choose from, and lends the reader to one session owner at a time (a
// transaction or the reader utilities). The reader-session machine decides whether a session may open
// or close; the communicator feeds it session requests and the driver's connection reports.
//
// No lock and no queue of its own: every operation runs on the thread of the call or of the driver
// report that causes it, and so do the reports to the owner. Route changes, a refused microphone and
// the connection time-out arrive on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/reader/dvt_available_card_input_method_manager.h"
#include "draviton/reader/dvt_base_card_reader.h"
#include "draviton/reader/dvt_bluetooth_scanner.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_reader_gatekeeper.h"
#include "draviton/reader/dvt_reader_state_manager.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/timer.h"

namespace draviton {

// The session owner: a transaction or the reader utilities. Each report is made only when respondsTo
// names its operation.
class DRAVITON_EXPORT DVTCardReaderCommunicatorDelegate {
  public:
    static constexpr std::string_view kDidUpdateAvailableCardInputMethods =
        "didUpdateAvailableCardInputMethods:";
    static constexpr std::string_view kDidUpdateAvailableCardReaders = "didUpdateAvailableCardReaders:";
    static constexpr std::string_view kDidReceiveCardReaderEvent =
        "didReceiveCardReaderEvent:cardReaderInfo:data:";
    static constexpr std::string_view kDidExtractCardInfo = "didExtractCardInfo:";
    static constexpr std::string_view kDidRequestCardAidSelection = "didRequestCardAidSelection:";
    static constexpr std::string_view kDidRequestConfirmationWithTLV = "didRequestConfirmationWithTLV:";
    static constexpr std::string_view kDidRequestReversalWithTLV = "didRequestReversalWithTLV:";
    static constexpr std::string_view kDidRequestFinishWithResult = "didRequestFinishWithResult:error:";

    virtual ~DVTCardReaderCommunicatorDelegate() = default;
    virtual void didUpdateAvailableCardInputMethods(const std::vector<std::int64_t>& methods) {}
    virtual void didUpdateAvailableCardReaders(
        const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) {}
    // An internal reader-event code, the reader it concerns (if any) and the event's data.
    virtual void didReceiveCardReaderEvent(std::int64_t code,
                                           const std::shared_ptr<DVTCardReaderInfo>& reader,
                                           const std::optional<DVTReaderEventData>& data) {}
    virtual void didExtractCardInfo(const std::shared_ptr<DVTCardInfo>& cardInfo) {}
    virtual void didRequestCardAidSelection(const std::vector<DVTCardAID>& aids) {}
    virtual void didRequestConfirmationWithTLV(const std::string& tlv) {}
    virtual void didRequestReversalWithTLV(const std::string& tlv) {}
    // A DVTTransactionResult, with an error for Errored.
    virtual void didRequestFinishWithResult(std::int64_t result,
                                            const std::optional<vplatform::Error>& error) {}
    virtual bool respondsTo(std::string_view selector) const { return false; }
    // For the log line when an operation is missing.
    virtual std::string description() const { return "session owner"; }
};

class DRAVITON_EXPORT DVTReaderCommunicatorSessionRequestingDelegate
    : public DVTCardReaderCommunicatorDelegate {
  public:
    virtual void didResolveSessionRequestWithResult(std::uint64_t result,
                                                    const std::optional<vplatform::Error>& error) = 0;
};

// The reader utilities' owner is told that a transaction took its session over.
class DRAVITON_EXPORT DVTUtilitiesSessionListener {
  public:
    virtual ~DVTUtilitiesSessionListener() = default;
    virtual void utilitiesSessionClosedByTransaction() = 0;
};

class DRAVITON_EXPORT DVTCardReaderCommunicator final
    : public DVTCardReaderDelegate,
      public DVTBluetoothScannerDelegate,
      public DVTAvailableCardInputMethodDelegate,
      public DVTReaderStateManagerDelegate,
      public std::enable_shared_from_this<DVTCardReaderCommunicator> {
  public:
    static constexpr auto kConnectionTimeout = std::chrono::seconds(10);
    static constexpr const char* kAudioJackReaderName = "Audio Jack Input";
    static constexpr auto kScanTimeout = std::chrono::seconds(60);

    // Makes the driver for a reader model; none for a model without a driver here. By default the
    // shared DVTCardReaderDriverFactory.
    using DriverFactory = std::function<std::shared_ptr<DVTBaseCardReader>(std::int64_t model)>;
    // Makes the Bluetooth scanner on the first scan of a session; by default one with its own central
    // manager and the 60-second time-out.
    using ScannerFactory = std::function<std::shared_ptr<DVTBluetoothScanner>()>;

    // The process-wide communicator on the shared machine and gatekeeper.
    static std::shared_ptr<DVTCardReaderCommunicator> sharedManager();
    static void resetForTesting();
    // A communicator on its own machine and gatekeeper: makes itself the machine's delegate, creates
    // the input-method manager and runs cleanup.
    static std::shared_ptr<DVTCardReaderCommunicator> create(
        std::shared_ptr<DVTReaderStateManager> stateManager, std::shared_ptr<DVTReaderGatekeeper> gatekeeper);

    DVTCardReaderCommunicator(const DVTCardReaderCommunicator&) = delete;
    DVTCardReaderCommunicator& operator=(const DVTCardReaderCommunicator&) = delete;
    ~DVTCardReaderCommunicator() override;

    void setDriverFactory(DriverFactory factory) { driverFactory_ = std::move(factory); }
    void setScannerFactory(ScannerFactory factory) { scannerFactory_ = std::move(factory); }
    void setUtilitiesSessionListener(std::weak_ptr<DVTUtilitiesSessionListener> listener) {
        utilitiesListener_ = std::move(listener);
    }

    // Transaction interface.
    bool canOpenTransactionSession() const { return gatekeeper_->canOpenTransactionSession(); }
    // The answer arrives as didResolveSessionRequestWithResult before the call returns.
    void requestOpenTransactionSession(
        std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester);
    void requestCloseTransactionSession(
        std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester);
    void setTransactionType(std::int64_t type) { inputMethodManager_->setTransactionType(type); }
    void updateReachability(std::int64_t reachability);
    std::int64_t reachability() const { return reachability_; }
    // Starts or restarts the Bluetooth scan; the scanner is made on the first scan of a session and
    // starts once the radio is ready.
    void scanBTCardReaders();
    void stopScanning();
    // Connects the given reader, or drops the driver when none is given. The descriptor's own model
    // decides the driver; the model argument is not used.
    void selectCardReaderInfo(std::shared_ptr<DVTCardReaderInfo> info,
                              std::int64_t model = DVTReaderModelUnknown);
    void cleanup();
    void disconnectReader();

    // Card processing. Card reads are acted on only while an amount is set; the first amount of a
    // session stays.
    void beginWithCredentials(std::shared_ptr<DVTCredentials> credentials, std::optional<DVTAmount> amount);
    void selectCardAid(const DVTCardAID& aid);
    // Ends card processing after the server's answer: at once for swiped cards, through the reader's
    // finish report for dipped and tapped cards.
    void finishProcessingWithResult(std::int64_t result, const std::optional<std::string>& tlv);
    void abortTransaction();
    void finishTransactionWithInputMethod(std::int64_t method);
    void displayMessage(const std::string& message);
    std::shared_ptr<DVTCardInfo> cardInfo() const { return cardInfo_; }
    const std::optional<DVTAmount>& amount() const { return amount_; }
    std::weak_ptr<DVTCardReaderCommunicatorDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTCardReaderCommunicatorDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Utilities interface.
    void requestOpenUtilitiesSession(
        std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester);
    void requestCloseUtilitiesSession(
        std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester);
    // Only while a utilities session is open; otherwise nothing.
    void utilitiesRequestScanBTCardReaders();
    void utilitiesRequestSelectCardReaderInfo(std::shared_ptr<DVTCardReaderInfo> info,
                                              std::int64_t model = DVTReaderModelUnknown);

    // The reader list, as stored (not as the owner is sent it).
    const std::vector<std::shared_ptr<DVTCardReaderInfo>>& availableCardReaders() const {
        return availableCardReaders_;
    }
    // Adds a discovered Bluetooth reader with its system device, unless an equal one is listed.
    void addBluetoothReaderCardInfo(std::shared_ptr<DVTCardReaderInfo> info, DVTReaderDevice device);
    void removeCardReader(const std::shared_ptr<DVTCardReaderInfo>& info);

    std::shared_ptr<DVTCardReaderInfo> connectedCardReader() const { return connectedCardReader_; }
    std::shared_ptr<DVTCardReaderInfo> currentlyConnectingCardReader() const {
        return currentlyConnectingCardReader_;
    }
    std::shared_ptr<DVTBaseCardReader> cardReader() const { return cardReader_; }
    std::shared_ptr<DVTBluetoothScanner> scanner() const { return scanner_; }
    bool isCardReaderInHeadphonePort() const { return isCardReaderInHeadphonePort_; }
    const std::vector<std::int64_t>& cardReaderEventsReceived() const { return cardReaderEventsReceived_; }
    DVTAvailableCardInputMethodManager& inputMethodManager() { return *inputMethodManager_; }

    // DVTCardReaderDelegate
    void cardReaderDidReportEvent(DVTBaseCardReader& reader, std::int64_t code,
                                  const std::optional<DVTReaderEventData>& data) override;
    // Answered with the current wall-clock time in the reader's pattern; the month and weekday names
    // are the English ones, as every reader asks in the POSIX locale.
    void cardReaderDidRequestDateFormat(DVTBaseCardReader& reader, const std::string& format,
                                        const std::string& locale) override;
    bool respondsTo(std::string_view selector) const override;

    // DVTBluetoothScannerDelegate
    void scannerReady() override;
    void deviceDiscovered(const DVTBluetoothDevice& device) override;
    void deviceRemoved(const DVTBluetoothDevice& device) override;

    // DVTAvailableCardInputMethodDelegate
    void managerDidUpdateAvailableCardInputMethodsTo(DVTAvailableCardInputMethodManager& manager,
                                                     const std::vector<std::int64_t>& methods) override;

    // DVTReaderStateManagerDelegate
    void readerStateManagerDidFinishEvaluatingEventWithResultState(DVTReaderStateManager& manager,
                                                                   std::uint64_t event, std::int64_t result,
                                                                   std::uint64_t state) override;

  private:
    DVTCardReaderCommunicator(std::shared_ptr<DVTReaderStateManager> stateManager,
                              std::shared_ptr<DVTReaderGatekeeper> gatekeeper);

    void setupWithOwner(const std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate>& owner,
                        bool forTransaction);
    void observeRouteChanges();
    void handleRouteChange(long reason);

    std::shared_ptr<DVTCardReaderInfo> generateUnknownAudioJackReader();
    void cleanAvailableCardReaders();
    void addAvailableCardReader(std::shared_ptr<DVTCardReaderInfo> info);
    void removeAudiojackReader();
    void storeAndReportReaders(std::vector<std::shared_ptr<DVTCardReaderInfo>> readers);

    void selectedAudioJackReaderInfo(std::shared_ptr<DVTCardReaderInfo> info);
    void connectToAudioJackReader(std::shared_ptr<DVTCardReaderInfo> info);
    void connectBluetoothReader(std::shared_ptr<DVTCardReaderInfo> info);
    void adoptDriver(std::shared_ptr<DVTBaseCardReader> driver, DVTCardReaderDriverKind kind);
    static std::shared_ptr<DVTCardReaderInfo> generateBluetoothCardReaderWithObject(
        const DVTBluetoothDevice& device);
    void cleanupCardReader();

    bool cardInputMethodsContainsAnyDip() const;
    bool cardInputMethodsContain(std::int64_t method) const;
    std::int64_t insertedCardInputMethod() const;
    std::int64_t lastInputMethod() const;
    void readCardData(std::int64_t method);
    void cardSwiped(DVTBaseCardReader& reader, const std::optional<DVTReaderEventData>& data);
    void cardInserted();
    void insertErrored(const std::optional<DVTReaderEventData>& data);
    void cardRemoved();
    void emvDataReceived(const std::optional<DVTReaderEventData>& data);
    void finishEmvTransactionWithReaderData(const std::optional<DVTReaderEventData>& data);
    void generateCardInfo(const std::optional<DVTReaderEventData>& data, std::int64_t method);
    void callDidExtractCardInfo();
    void callDidRequestFinishWithResult(std::int64_t result, const std::optional<vplatform::Error>& error);

    void startConnectionTimeout();
    void cancelConnectionTimeout();

    void filterAndCallCardReaderEvent(std::int64_t code, const std::optional<DVTReaderEventData>& data);
    void callDidUpdateAvailableCardInputMethods();
    void callDidUpdateAvailableCardReaders();
    void callDidReceiveCardReaderEvent(std::int64_t code, const std::shared_ptr<DVTCardReaderInfo>& reader,
                                       const std::optional<DVTReaderEventData>& data);

    bool isCardReaderInHeadphonePort_ = false;
    std::weak_ptr<DVTCardReaderCommunicatorDelegate> delegate_;
    std::int64_t reachability_ = 1;
    std::vector<std::int64_t> potentialAudioJackCardReaderModels_;
    std::unique_ptr<DVTAvailableCardInputMethodManager> inputMethodManager_;
    std::vector<std::shared_ptr<DVTCardReaderInfo>> availableCardReaders_;
    struct BluetoothReader {
        std::shared_ptr<DVTCardReaderInfo> info;
        DVTReaderDevice device;
    };
    std::vector<BluetoothReader> availableBluetoothReaders_;  // only appended
    std::shared_ptr<DVTCardReaderInfo> connectedCardReader_;
    std::shared_ptr<DVTCardReaderInfo> currentlyConnectingCardReader_;
    std::shared_ptr<vplatform::Timer> connectionTimeout_;
    std::shared_ptr<DVTBaseCardReader> cardReader_;
    DVTCardReaderDriverKind driverKind_ = DVTCardReaderDriverKind::None;  // the class of cardReader_
    std::shared_ptr<DVTBluetoothScanner> scanner_;
    std::vector<std::int64_t> cardReaderEventsReceived_;
    std::shared_ptr<DVTCredentials> credentials_;
    std::optional<DVTAmount> amount_;
    std::shared_ptr<DVTCardInfo> cardInfo_;
    std::shared_ptr<DVTReaderGatekeeper> gatekeeper_;
    std::shared_ptr<DVTReaderStateManager> stateManager_;
    std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requestingObject_;
    std::weak_ptr<DVTUtilitiesSessionListener> utilitiesListener_;
    DriverFactory driverFactory_;
    ScannerFactory scannerFactory_;
    vplatform::ScopedObserver routeObserver_;
};

}  // namespace draviton
