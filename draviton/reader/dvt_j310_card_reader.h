#pragma once

// The driver of the audio-jack swipe reader (model J310) on the shared ReaderController. The reader
// cannot be asked whether it is there except by reading its KSN, so connecting is a run of KSN requests,
// one per second, and the KSN becomes the reader's serial number. Once connected, a swipe wait runs
// whenever swipe input is wanted, and every swipe or swipe failure is reported to the communicator.
//
// Threads: everything runs on the main thread. The communicator calls in on it, the controller
// delivers on the main queue, the attempt timer runs on the main queue, and the driver's own
// hand-offs go there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/reader/dvt_base_card_reader.h"
#include "magreader/reader_controller.h"
#include "magreader/reader_controller_delegate.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/timer.h"

namespace draviton {

class DVTJ310CardReader final : public DVTBaseCardReader,
                                public ReaderControllerDelegate,
                                public std::enable_shared_from_this<DVTJ310CardReader> {
  public:
    // Seconds between KSN requests while connecting, and the attempt at which the driver gives up.
    static constexpr double kConnectionAttemptSeconds = 1.0;
    static constexpr std::int64_t kMaxConnectionAttempts = 7;

    // A driver on the shared controller, which it makes its delegate.
    static std::shared_ptr<DVTJ310CardReader> create();
    // Puts the J310 constructor into the shared driver factory. Runs once when the library loads; a
    // test that replaced the constructor may put it back with this.
    static void registerDriver();

    ~DVTJ310CardReader() override;

    // DVTBaseCardReader. The device argument is not used: the reader is on the audio jack.
    void connect(DVTReaderDevice device, std::shared_ptr<DVTCardReaderInfo> info) override;
    void disconnect() override;
    // Swipe (2) among the methods starts a swipe wait; anything else does nothing.
    void updateCardInputMethods(const std::vector<std::int64_t>& methods) override;
    // A swipe reader has nothing to arm, read, show or finish: these do nothing.
    void enableCardEvents(bool enable) override {}
    void unsupportedInputMethod(std::int64_t method) override {}
    void collectCardDataWithInputMethod(std::int64_t method, const DVTAmount& amount) override {}
    void setTerminalTime(const std::string& time) override {}
    void displayMessage(const std::string& message) override {}
    void selectCardAid(const DVTCardAID& aid) override {}
    void finishProcessingWithTLV(const std::optional<std::string>& tlv) override {}
    void finishTransactionWithInputMethod(std::int64_t method) override {}

    // ReaderControllerDelegate
    void onGetKsnCompleted(const std::string& ksn) override;
    void onDecodeCompleted(const vplatform::Value& result) override;
    void onDecodeError(int code) override;
    void onTimeout() override;
    void onDecodingStart() override {}
    void onError(const std::string& message) override {}
    void onInterrupted() override {}
    void onNoDeviceDetected() override {}
    void onWaitingForCardSwipe() override {}
    void onWaitingForDevice() override {}
    void onCardSwipeDetected() override {}

    std::shared_ptr<DVTCardReaderInfo> cardReader() const { return cardReader_; }
    std::int64_t connectionAttempts() const { return connectionAttempts_; }
    bool isConnecting() const { return connecting_; }

  private:
    DVTJ310CardReader();

    void attemptConnection();
    void timerFired();
    void stopConnecting();
    // Runs `work` on the main queue while this driver lives.
    void onMainQueue(std::function<void(DVTJ310CardReader&)> work);

    std::shared_ptr<ReaderController> controller_;
    std::shared_ptr<DVTCardReaderInfo> cardReader_;
    std::shared_ptr<vplatform::Timer> connectionTimer_;
    std::int64_t connectionAttempts_ = 0;
    // From connect until the KSN confirms the reader, the attempts run out or the driver disconnects;
    // a KSN outside it belongs to no connection and is not taken.
    bool connecting_ = false;
};

}  // namespace draviton
