#pragma once

// The drivers of the Kespa-built readers on the process-wide KespaController: the Bluetooth LE readers
// R620 and R650 (DVTR6XXCardReader) and the audio-jack EMV reader J420 (DVTJ420CardReader). The base
// does the card work: it arms the reader's card wait, turns card-wait results into reader events, runs
// the reader's EMV dialogue (amount, application, terminal time, online answer, final confirmation),
// identifies the reader from its device information and translates the controller's errors. The two
// readers differ only in how their link opens and closes.
//
// A driver is the controller's delegate from its creation until it disconnects or goes; a newer driver
// that registered itself meanwhile keeps the controller and its link.
//
// Threads: everything runs on the main thread. The communicator calls in on it, the controller calls
// its delegate on the main queue, and the driver's own hand-offs and timer go there too.
//
// Time-outs: the reader ends a card wait after 120 s and each EMV step after 120 s of silence from the
// host; the controller ends a command the reader does not answer with a communication error, which the
// driver reports as a fatal reader error. Connecting is bounded by the communicator's connection
// time-out (Bluetooth) and by the J420's own 5 s timer (audio).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/reader/dvt_base_card_reader.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/api/kespa_controller_delegate.h"
#include "platform/core/value.h"
#include "platform/runtime/timer.h"

namespace draviton {

class DVTBaseKespaCardReader : public DVTBaseCardReader,
                               public KespaControllerDelegate,
                               public std::enable_shared_from_this<DVTBaseKespaCardReader> {
  public:
    // Seconds the reader waits for a card, the quick wait that watches an inserted card, and each EMV
    // step's wait for the host.
    static constexpr std::int64_t kCheckCardTimeoutSeconds = 120;
    static constexpr std::int64_t kQuickCheckCardTimeoutSeconds = 1;
    static constexpr std::int64_t kEmvStepTimeoutSeconds = 120;
    // What the driver answers the reader's amount request with beside the amount.
    static constexpr const char* kCashbackAmount = "0.00";
    static constexpr const char* kCurrencyCode = "840";
    static constexpr std::uint64_t kTransactionTypeGoods = 0;

    // Puts the R6XX and J420 constructors (drivers on the shared controller) into the shared driver
    // factory. Runs once when the library loads; a test that replaced them may put them back with this.
    static void registerDrivers();

    ~DVTBaseKespaCardReader() override;

    // DVTBaseCardReader; connect is the subclasses'.
    void disconnect() override;
    void updateCardInputMethods(const std::vector<std::int64_t>& methods) override;
    void enableCardEvents(bool enable) override;
    void unsupportedInputMethod(std::int64_t method) override;
    void collectCardDataWithInputMethod(std::int64_t method, const DVTAmount& amount) override;
    void setTerminalTime(const std::string& time) override;
    void displayMessage(const std::string& message) override {}
    void selectCardAid(const DVTCardAID& aid) override;
    void finishProcessingWithTLV(const std::optional<std::string>& tlv) override;
    void finishTransactionWithInputMethod(std::int64_t method) override;

    // KespaControllerDelegate: the callbacks with an action. The others keep their empty defaults.
    void onBTReturnScanResults(const Value& found) override;
    void onBTConnected(const std::any& device) override;
    void onReturnDeviceInfo(const Value& info) override;
    void onReturnCheckCardResultCardData(std::uint64_t result, const Value& cardData) override;
    void onWaitingForCard(std::uint64_t mode) override;
    void onRequestSetAmount() override;
    void onRequestSelectApplication(const Value& applications) override;
    void onRequestTerminalTime() override;
    void onRequestOnlineProcess(const std::string& tlv) override;
    void onRequestFinalConfirm() override;
    void onReturnBatchData(const std::string& tlv) override;
    void onReturnReversalData(const std::string& tlv) override;
    void onReturnTransactionResult(std::uint64_t result) override;
    void onRequestDisplayText(std::uint64_t text) override;
    void onBatteryLow(std::uint64_t status) override;
    void onErrorErrorMessage(std::uint64_t errorType, const std::string& message) override;

    const std::shared_ptr<KespaController>& controller() const { return controller_; }
    std::shared_ptr<DVTCardReaderInfo> cardReader() const { return cardReader_; }
    const Value& currentCheckCardData() const { return currentCheckCardData_; }
    std::uint64_t currentCheckCardMode() const { return currentCheckCardMode_; }
    std::optional<std::uint64_t> previousCheckCardResult() const { return previousCheckCardResult_; }
    bool isCardEventsEnabled() const { return isCardEventsEnabled_; }
    // The reader has acknowledged the card wait last sent (or none is running).
    bool isWaitAcknowledged() const { return waitAcknowledged_; }
    // A card wait that replaces the running one once the reader has acknowledged the running one.
    const std::optional<Value>& pendingCheckCardData() const { return pendingCheckCardData_; }

  protected:
    // `className` is the name the log lines carry.
    DVTBaseKespaCardReader(std::shared_ptr<KespaController> controller, const char* className);
    // Makes the new driver the controller's delegate; each subclass's create() calls it once.
    static void adopt(const std::shared_ptr<DVTBaseKespaCardReader>& reader);

    // Whether the controller is left to this driver: no other delegate has registered since. Called
    // from a destructor, where this driver's own registration has expired already.
    bool controllerLeftToUs() const { return !controller_->delegate(); }
    // Runs `work` on the main queue while this driver lives.
    void onMainQueue(std::function<void(DVTBaseKespaCardReader&)> work);
    void logLine(std::string_view operation, std::initializer_list<std::string_view> rest = {}) const;

    std::shared_ptr<vplatform::ble::Peripheral> device_;
    std::shared_ptr<DVTCardReaderInfo> cardReader_;
    std::shared_ptr<vplatform::Timer> connectionTimer_;
    // The identifier of the kept peripheral, and whether this connection has asked to connect it.
    std::optional<std::string> deviceIdentifier_;
    bool connectRequested_ = false;

  private:
    void enableQuickCardActions();
    void enableCardEventsWithDictionary(const Value& request);
    void swipedCardData(const Value& cardData);
    void transactionResult(std::uint64_t result);
    void receivedDeviceInfo(const Value& info);

    const std::shared_ptr<KespaController> controller_;
    const char* const className_;
    Value currentCheckCardData_ = Value::object();
    std::uint64_t currentCheckCardMode_ = 0;
    std::optional<DVTAmount> amount_;
    std::optional<std::uint64_t> previousCheckCardResult_;
    bool isCardEventsEnabled_ = false;
    // The controller refuses any command until the reader answered the last (an illegal state, a fatal
    // error): a different wait asked for meanwhile (new inputs as a sale begins) waits here for the
    // running wait's acknowledgement.
    std::optional<Value> pendingCheckCardData_;
    bool waitAcknowledged_ = true;
    bool cancelWhenAcknowledged_ = false;
};

// R620 and R650 over Bluetooth LE. The device handed to connect is the peripheral the communicator
// discovered: it connects a model of this driver only through a Kestrel peripheral.
class DVTR6XXCardReader final : public DVTBaseKespaCardReader {
  public:
    static constexpr std::int32_t kScanTimeoutSeconds = 1;

    static std::shared_ptr<DVTR6XXCardReader> create(
        std::shared_ptr<KespaController> controller = KespaController::sharedController());
    ~DVTR6XXCardReader() override;

    void connect(DVTReaderDevice device, std::shared_ptr<DVTCardReaderInfo> info) override;
    void disconnect() override;

    explicit DVTR6XXCardReader(std::shared_ptr<KespaController> controller);
};

// J420 on the audio jack.
class DVTJ420CardReader final : public DVTBaseKespaCardReader {
  public:
    static constexpr double kConnectionTimeoutSeconds = 5.0;

    static std::shared_ptr<DVTJ420CardReader> create(
        std::shared_ptr<KespaController> controller = KespaController::sharedController());
    ~DVTJ420CardReader() override;

    void connect(DVTReaderDevice device, std::shared_ptr<DVTCardReaderInfo> info) override;
    void disconnect() override;

    explicit DVTJ420CardReader(std::shared_ptr<KespaController> controller);

  private:
    void timerFired();
};

}  // namespace draviton
