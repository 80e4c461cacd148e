#pragma once

// The driver of the Orvik-based readers R820 and R850, classic-Bluetooth accessories, on the shared
// OrvikManager. It opens the accessory session and prepares the reader, turns the reader's card-status
// messages into reader events, runs contact and contactless EMV transactions and their continuation,
// maps the reader's status words to results, and lays prompts out on the reader's four-line display.
//
// The manager matches answers to commands by order and never gives up on one, so the driver puts its
// own time-out on every command it waits for: a silent reader fails the connection (code 3) or ends
// the transaction as Errored (code 19), and the session is opened afresh so that the command's
// abandoned slot cannot take a later command's answer. An answer to a transaction command that the
// driver itself abandoned (aborted, superseded or timed out) is dropped.
//
// Threads: the manager delivers on the run loop that serves the accessory streams, which is the loop
// of the thread that connects (the main queue in the SDK); the communicator calls in on that thread,
// and the driver's time-outs run there too. The driver holds no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/reader/dvt_base_card_reader.h"
#include "lumeko/orvik_manager.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/timer.h"

namespace draviton {

// The reader's status words (SW1 SW2 as four hex digits) that end a transaction in a known way.
inline constexpr const char* kOrvikSwInvalidCommandApdu = "9F21";
inline constexpr const char* kOrvikSwTerminalNotReady = "9F22";
inline constexpr const char* kOrvikSwNoSmartcard = "9F23";
inline constexpr const char* kOrvikSwInvalidCardNoFallback = "9F25";
inline constexpr const char* kOrvikSwCommandNotAllowed = "9F26";
inline constexpr const char* kOrvikSwDataMissing = "9F27";
inline constexpr const char* kOrvikSwUnsupportedCardFallbackOk = "9F28";
inline constexpr const char* kOrvikSwMissingFile = "9F2A";
inline constexpr const char* kOrvikSwIccReadError = "9F30";
inline constexpr const char* kOrvikSwInvalidPublicKey = "9F40";
inline constexpr const char* kOrvikSwUserCancelled = "9F41";

// Metadata keys the driver writes into the reader descriptor (the serial number goes under
// kReaderSerialNumber). kOrvikConfiguration is reserved; nothing writes or reads it.
inline constexpr const char* kOrvikOsVersion = "osVersion";
inline constexpr const char* kOrvikOsType = "osType";
inline constexpr const char* kOrvikMpiVersion = "mpiVersion";
inline constexpr const char* kOrvikConfiguration = "configuration";

// Authorisation response code "00": what an approved template confirms to the transaction.
inline constexpr const char* kTlvApproved = "8A023030";

// The reader did not answer a transaction command in time.
inline constexpr const char* kErrorReaderTimedOut = "Reader Timed Out";
// A status word the driver does not know; the message ends with the four hex digits.
inline constexpr const char* kErrorReaderStatusWord = "Reader Status";

class DVTBaseOrvikReader final : public DVTBaseCardReader,
                                 public OrvikManagerDelegate,
                                 public std::enable_shared_from_this<DVTBaseOrvikReader> {
  public:
    // What the driver waits for, and how long. The transaction start covers the customer presenting
    // the card and entering a PIN.
    struct Timeouts {
        vplatform::Duration connectionStep = std::chrono::seconds(5);
        vplatform::Duration abort = std::chrono::seconds(10);
        vplatform::Duration start = std::chrono::seconds(120);
        vplatform::Duration proceed = std::chrono::seconds(30);  // the continuation with the host's answer
    };

    // A driver on the shared manager, which it makes its delegate.
    static std::shared_ptr<DVTBaseOrvikReader> create();
    // Puts the Orvik constructor into the shared driver factory. Runs once when the library loads.
    static void registerDriver();
    ~DVTBaseOrvikReader() override;

    // DVTBaseCardReader. The device is the accessory the scanner found.
    void connect(DVTReaderDevice device, std::shared_ptr<DVTCardReaderInfo> info) override;
    void disconnect() override;
    void updateCardInputMethods(const std::vector<std::int64_t>& methods) override {}
    void enableCardEvents(bool enable) override;
    void unsupportedInputMethod(std::int64_t method) override;
    void collectCardDataWithInputMethod(std::int64_t method, const DVTAmount& amount) override;
    void setTerminalTime(const std::string& time) override;
    void displayMessage(const std::string& message) override;
    void selectCardAid(const DVTCardAID& aid) override {}
    void finishProcessingWithTLV(const std::optional<std::string>& tlv) override;
    void finishTransactionWithInputMethod(std::int64_t method) override;

    // OrvikManagerDelegate
    void orvikManagerAccessoryDidDisconnect(OrvikManager& manager,
                                            const std::shared_ptr<Accessory>& accessory) override;
    void orvikManagerKeyPressed(OrvikManager& manager, unsigned long keyCode) override;
    void orvikManagerCardStatusChange(OrvikManager& manager, const CardData& cardData) override;
    void orvikManagerDeviceStatusChangeText(OrvikManager& manager, unsigned long status,
                                            const std::optional<std::string>& text) override;
    void orvikManagerBatteryStatusChange(OrvikManager& manager, unsigned long status) override;
    void orvikManagerBarCodeScan(OrvikManager& manager, const std::string& barCode) override;
    void orvikManagerPrinterM12status(OrvikManager& manager, unsigned long status) override;

    std::int64_t lastReaderEvent() const { return lastReaderEvent_; }
    bool isBusy() const { return isBusy_; }
    const std::optional<DVTAmount>& amount() const { return amount_; }
    std::shared_ptr<DVTCardReaderInfo> cardReader() const { return cardReader_; }
    const Timeouts& timeouts() const { return timeouts_; }
    void setTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }

    // The reader's battery state from its charging byte and percentage.
    static std::int64_t batteryStatusWithOrvikBatteryData(unsigned long charging, unsigned long percentage);
    // A swipe is usable when its SRED data has 30 characters or more and track 1 or 2 is there.
    static bool validSwipeCardData(const CardData& cardData);
    // The decimal amount in minor units (times 100, the fraction dropped); 0 without a value.
    static unsigned long long minorUnits(const DVTAmount& amount);
    // The text as the reader's display gets it (4 lines of 21 characters).
    static std::string displayTextForReader(const std::string& text);
    static std::string centeredStringMaxCharCount(const std::string& text, std::size_t width);
    static std::string fourLineFormattedStringLineCharCount(const std::string& text, std::size_t width);

  private:
    // The transaction command being waited for, if any.
    enum class Waiting { Nothing, ConnectionStep, Abort, Start, Proceed };

    DVTBaseOrvikReader();

    // Connection chain.
    void connectBatteryStatus();
    void connectSetSystemClock();
    void connectSoftwareInfo();
    void connectConfiguration();
    void connectDownloadLog();
    void failConnection();

    // Transactions.
    void abortThenProcessContactTransaction(std::function<void(DVTBaseOrvikReader&)> before = {});
    void processContactTransaction();
    void processContactlessTransaction();
    void processTransactionResponse(const MPIResponseData& response);
    void processResponseError(const std::string& sw);
    void continueTransactionWithTlv(const std::optional<std::string>& tlv);
    void displayTextOnReader(const std::string& text);

    // A wait for one command: the serial its answer must still carry, with the time-out armed. A
    // completion runs only while its serial is the current one.
    std::uint64_t beginWait(Waiting what, vplatform::Duration limit);
    bool endWait(std::uint64_t serial);
    void abandonWait();
    void waitTimedOut(std::uint64_t serial);
    // Drops every answer still owed by the reader by opening the session afresh.
    void resynchronise();
    // Wraps a completion so that it reaches this driver only while the driver lives.
    template <typename... Args>
    std::function<void(Args...)> whileAlive(
        std::type_identity_t<std::function<void(DVTBaseOrvikReader&, Args...)>> work);

    std::shared_ptr<OrvikManager> manager_;
    std::shared_ptr<DVTCardReaderInfo> cardReader_;
    std::shared_ptr<Accessory> accessory_;
    std::shared_ptr<vplatform::RunLoop> runLoop_;
    std::int64_t lastReaderEvent_ = 0;
    bool isBusy_ = false;
    std::optional<DVTAmount> amount_;
    Timeouts timeouts_;
    Waiting waiting_ = Waiting::Nothing;
    std::uint64_t waitSerial_ = 0;
    std::shared_ptr<vplatform::Timer> waitTimer_;
};

}  // namespace draviton
