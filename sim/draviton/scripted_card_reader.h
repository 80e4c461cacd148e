#pragma once

// A card reader emulated at the driver seam: a DVTBaseCardReader that answers the communicator as a
// script says and lets a test or the demo present cards to it as a customer would (swipe, insert,
// tap). ScriptedReaderBay puts it behind the driver factory for every reader model that has a driver.
//
// What a customer does is reported on the calling thread; the reader's answers to the communicator
// (the outcome of a connection, chip data, the verdict after the host's answer) follow on the main
// queue, as a real reader's do.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "draviton/reader/dvt_base_card_reader.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"

namespace sim {

// A card as the scripted reader reads it.
struct ScriptedCard {
    std::string maskedPan = "476173******0119";
    std::string expiryDate = "2812";
    std::optional<std::string> cardholderName = "LEE/ANN";
    std::string trackData;  // the reader's encrypted track text, as hex
    std::string ksn = "FFFF9876543210E00001";
    std::optional<std::string> serviceCode = "101";  // "201": a chip card
    std::string emvTlv;                              // what the chip gives for online authorisation
};

class ScriptedCardReader final : public draviton::DVTBaseCardReader,
                                 public std::enable_shared_from_this<ScriptedCardReader> {
  public:
    enum class ConnectAnswer { Connect, Fail, Hang };
    enum class InsertFailure { Plain, Fallback, SwipeOnly };
    // How the reader ends a chip transaction once the host has answered.
    struct Finish {
        std::int64_t result = 1;  // DVTTransactionResultApproved
        std::optional<std::string> errorMessage;
        std::optional<std::string> confirmationTlv;  // asked before the result
        std::optional<std::string> reversalTlv;      // asked before the result (the card declined)
    };

    explicit ScriptedCardReader(std::int64_t model) : model_(model) {}

    std::int64_t model() const { return model_; }
    void setConnectAnswer(ConnectAnswer answer);
    void setFinish(Finish finish);
    // Applications offered after an insert or tap; the chip data follows the app's choice.
    void setAids(std::vector<draviton::DVTCardAID> aids);

    // What a customer does.
    void swipe(const ScriptedCard& card);
    void insert(const ScriptedCard& card);
    void tap(const ScriptedCard& card);
    void failInsert(InsertFailure failure);
    void removeCard();
    // What the reader itself does.
    void reportBattery(std::int64_t batteryStatus);
    void failFatally(vplatform::Error error);
    void dropConnection();
    void askForTerminalTime(const std::string& format, const std::string& locale);

    // What the communicator asked, in order ("connect", "enable", "collect 3", "finish 8A023030", ...).
    std::vector<std::string> calls() const;
    draviton::DVTReaderDevice device() const;
    std::shared_ptr<draviton::DVTCardReaderInfo> info() const;
    std::optional<draviton::DVTAmount> collectedAmount() const;
    std::vector<std::string> terminalTimes() const;
    std::vector<std::string> displayedMessages() const;

    // DVTBaseCardReader
    void connect(draviton::DVTReaderDevice device,
                 std::shared_ptr<draviton::DVTCardReaderInfo> info) override;
    void disconnect() override;
    void updateCardInputMethods(const std::vector<std::int64_t>& methods) override;
    void enableCardEvents(bool enable) override;
    void unsupportedInputMethod(std::int64_t method) override;
    void collectCardDataWithInputMethod(std::int64_t method, const draviton::DVTAmount& amount) override;
    void setTerminalTime(const std::string& time) override;
    void displayMessage(const std::string& message) override;
    void selectCardAid(const draviton::DVTCardAID& aid) override;
    void finishProcessingWithTLV(const std::optional<std::string>& tlv) override;
    void finishTransactionWithInputMethod(std::int64_t method) override;

  private:
    void record(std::string call);
    // Runs `work` on the main queue while this reader lives.
    void later(std::function<void(ScriptedCardReader&)> work);

    const std::int64_t model_;
    mutable std::mutex mutex_;  // the script and the records; never held while reporting
    ConnectAnswer connectAnswer_ = ConnectAnswer::Connect;
    Finish finish_;
    std::vector<draviton::DVTCardAID> aids_;
    std::optional<ScriptedCard> chipCard_;  // inserted or tapped, waiting to be read
    bool connected_ = false;
    std::vector<std::string> calls_;
    draviton::DVTReaderDevice device_;
    std::shared_ptr<draviton::DVTCardReaderInfo> info_;
    std::optional<draviton::DVTAmount> collectedAmount_;
    std::vector<std::string> terminalTimes_;
    std::vector<std::string> messages_;
};

// Registers the scripted reader for every driver kind while it lives, and keeps each reader it made.
// Its end puts back the constructors it found, so drivers that registered themselves return.
class ScriptedReaderBay {
  public:
    // Scripts each new reader before the communicator talks to it.
    using Setup = std::function<void(ScriptedCardReader&)>;
    explicit ScriptedReaderBay(Setup setup = nullptr);
    ~ScriptedReaderBay();
    ScriptedReaderBay(const ScriptedReaderBay&) = delete;
    ScriptedReaderBay& operator=(const ScriptedReaderBay&) = delete;

    std::vector<std::shared_ptr<ScriptedCardReader>> readers() const;
    std::shared_ptr<ScriptedCardReader> last() const;

  private:
    struct State {
        std::mutex mutex;
        Setup setup;
        std::vector<std::shared_ptr<ScriptedCardReader>> made;
    };
    std::shared_ptr<State> state_;
    std::vector<
        std::pair<draviton::DVTCardReaderDriverKind, draviton::DVTCardReaderDriverFactory::Constructor>>
        previous_;
};

}  // namespace sim
