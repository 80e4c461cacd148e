#include "draviton/reader/dvt_j310_card_reader.h"

#include <algorithm>
#include <utility>

#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_kespa_keys.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

// The KSN identifies the reader's key; a log line says only that one came.
std::string hiddenKsn(const std::string& ksn) { return "<" + std::to_string(ksn.size()) + " characters>"; }

std::optional<std::string> textAt(const vplatform::Value& result, const char* key) {
    const auto it = result.find(key);
    if (it == result.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The driver class registers itself when the library loads, as the factory expects of its drivers.
[[maybe_unused]] const bool registeredAtLoad = [] {
    DVTJ310CardReader::registerDriver();
    return true;
}();

}  // namespace

std::shared_ptr<DVTJ310CardReader> DVTJ310CardReader::create() {
    std::shared_ptr<DVTJ310CardReader> reader(new DVTJ310CardReader());
    reader->controller_->setDelegate(reader);
    return reader;
}

void DVTJ310CardReader::registerDriver() {
    DVTCardReaderDriverFactory::shared().setConstructor(
        DVTCardReaderDriverKind::J310,
        [](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> { return create(); });
}

DVTJ310CardReader::DVTJ310CardReader() : controller_(ReaderController::SharedController()) {}

DVTJ310CardReader::~DVTJ310CardReader() {
    if (connectionTimer_) connectionTimer_->invalidate();
    // Our own weak reference has expired by now, so an empty delegate is this driver; a live one is a
    // newer driver's, which keeps the controller and its work.
    if (controller_->delegate()) return;
    controller_->setDelegate({});
    // Stopping waits for the stop burst and runs the main queue meanwhile; from a destructor that may
    // sit inside the communicator, it is handed to the main queue instead.
    if (auto main = vplatform::MainQueue::existing()) {
        main->post([controller = controller_] { controller->stopReader(); });
    }
}

void DVTJ310CardReader::onMainQueue(std::function<void(DVTJ310CardReader&)> work) {
    std::weak_ptr<DVTJ310CardReader> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- Connecting --------------------------------------------------------------------------------

void DVTJ310CardReader::connect(DVTReaderDevice, std::shared_ptr<DVTCardReaderInfo> info) {
    dvtLog({"-[DVTJ310CardReader connect:withCardReaderInfo:]",
            " - Card Reader: ", info ? info->description() : std::string("(null)")});
    stopConnecting();
    cardReader_ = std::move(info);
    connectionAttempts_ = 0;
    connecting_ = true;
    onMainQueue([](DVTJ310CardReader& self) {
        if (!self.connecting_) return;  // disconnected before the first attempt
        self.controller_->setDetectDeviceChange(true);
        self.attemptConnection();
    });
}

void DVTJ310CardReader::attemptConnection() {
    dvtLog({"-[DVTJ310CardReader attemptConnection]"});
    controller_->getReaderKsn();
    if (connectionTimer_) connectionTimer_->invalidate();
    std::weak_ptr<DVTJ310CardReader> weak = weak_from_this();
    connectionTimer_ = vplatform::MainQueue::shared()->scheduleTimer(
        vplatform::secondsToDuration(kConnectionAttemptSeconds), false, [weak](vplatform::Timer& timer) {
            auto self = weak.lock();
            if (!self || self->connectionTimer_.get() != &timer) return;
            self->timerFired();
        });
}

void DVTJ310CardReader::timerFired() {
    connectionTimer_.reset();
    ++connectionAttempts_;
    dvtLog({"-[DVTJ310CardReader timerFired:]",
            " - Connection Attempts: ", std::to_string(connectionAttempts_)});
    if (connectionAttempts_ < kMaxConnectionAttempts) {
        attemptConnection();
        return;
    }
    // The one connection error of this connection: the communicator takes it as final, so the last
    // KSN request is ended and a KSN that still comes is not taken.
    stopConnecting();
    onMainQueue([](DVTJ310CardReader& self) { self.controller_->stopReader(); });
    readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, cardReader_}});
}

void DVTJ310CardReader::stopConnecting() {
    connecting_ = false;
    if (connectionTimer_) connectionTimer_->invalidate();
    connectionTimer_.reset();
}

void DVTJ310CardReader::onGetKsnCompleted(const std::string& ksn) {
    if (!connecting_) return;
    if (ksn.empty()) {
        // The reader stayed silent this time; the attempts go on, and only the last one is an error.
        dvtLog({"-[DVTJ310CardReader onGetKsnCompleted:]", " - No KSN"});
        return;
    }
    stopConnecting();
    dvtLog({"-[DVTJ310CardReader onGetKsnCompleted:]", " - ksn: ", hiddenKsn(ksn)});
    if (!cardReader_) cardReader_ = std::make_shared<DVTCardReaderInfo>(DVTReaderModelJ310);
    cardReader_->setCardReaderModel(DVTReaderModelJ310);
    cardReader_->setCardReaderType(DVTReaderTypeAudioJack);
    vplatform::Value metadata = vplatform::Value::object();
    metadata[kKespaSerialNumber] = ksn;
    cardReader_->setMetadata(std::move(metadata));
    readerConnected(cardReader_);
}

void DVTJ310CardReader::disconnect() {
    stopConnecting();
    // The communicator drops the driver on the report below, before this runs: it holds the controller.
    vplatform::MainQueue::shared()->post([controller = controller_] {
        controller->setDetectDeviceChange(false);
        controller->stopReader();
    });
    readerDisconnected();
}

// ---- Swipes ------------------------------------------------------------------------------------

void DVTJ310CardReader::updateCardInputMethods(const std::vector<std::int64_t>& methods) {
    if (std::find(methods.begin(), methods.end(), DVTCardInputMethodSwipe) == methods.end()) return;
    onMainQueue([](DVTJ310CardReader& self) { self.controller_->startReader(); });
}

void DVTJ310CardReader::onDecodeCompleted(const vplatform::Value& result) {
    if (!result.is_object()) return;
    const auto trackData = textAt(result, kKespaJ310TrackData);
    if (!trackData) return;
    receivedSwipe(textAt(result, kKespaMaskedPan), textAt(result, kKespaExpiryDate),
                  textAt(result, kKespaJ310CardHolderName), trackData, textAt(result, kKespaKsn),
                  textAt(result, kKespaServiceCode));
}

void DVTJ310CardReader::onDecodeError(int code) {
    // The reader's error status or a failed CRC was a swipe that went wrong: wait for another. An
    // unknown packet or nothing decoded leaves the reader idle.
    if (code != ReaderDecodeError_ReaderStatus && code != ReaderDecodeError_CrcFailed) return;
    onMainQueue([](DVTJ310CardReader& self) {
        self.swipeErrored();
        self.controller_->startReader();
    });
}

void DVTJ310CardReader::onTimeout() { controller_->startReader(); }

}  // namespace draviton
