/*
 * Forwards reader operations to the session held in device_, and drops them while there is none.
 * setDevice comes first: it retires the old session, starts a new one if the name matches, and
 * then lets stored captures go out. Two delegates are in play: the one given to setDevice is
 * handed to the session and receives its reports, while the facade's own only gates two of the
 * replies coming back. The instance is shared and created under a lock, but the operations
 * themselves take none.
 */
#include "corvanta/castles/corvanta_middleware.h"

#include <mutex>

#include "corvanta/castles/corvanta_capture_outbox.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/corvanta_middleware_delegate.h"
#include "corvanta/common/detail/corvanta_shared.h"

namespace vendamo {

// The check and the creation share one lock, so two first callers get the same object.
std::shared_ptr<CorvantaMiddleware> CorvantaMiddleware::getInstance() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaMiddleware>();
    std::lock_guard lock(shared.mutex);
    if (!shared.instance) shared.instance = std::make_shared<CorvantaMiddleware>();
    return shared.instance;
}

void CorvantaMiddleware::resetForTesting() {
    std::shared_ptr<CorvantaMiddleware> old;
    {
        auto& shared = corvanta_shared::sharedInstance<CorvantaMiddleware>();
        std::lock_guard lock(shared.mutex);
        old.swap(shared.instance);
    }
    // The old facade and its session go here, outside the lock.
}

void CorvantaMiddleware::setDevice(std::string_view name,
                                   std::shared_ptr<CorvantaMiddlewareDelegate> delegate) {
    // Another holder of its pointer may keep the old session alive, so its delegate is taken away
    // first and it stops reporting whatever its lifetime.
    if (device_) {
        device_->setDelegate({});
        device_.reset();  // closes its session, so the new one can open the reader
    }
    std::string lowered(name);
    // Only ASCII letters are folded: "My CASTLE" becomes "my castle" and matches the search below,
    // as would a longer word that contains it.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.find("castle") == std::string::npos) return;
    holdTermType_ = "castles";
    device_ = std::make_shared<CorvantaMiddleware_Castle>();
    // The delegate has to be in place before initializeDevice(), which scans at once and reports
    // deviceConnected if it opens a reader; set later, that first report would be lost.
    device_->setDelegate(delegate);
    device_->initializeDevice();
    // Captures an earlier run kept go now, under the source key the settings hold.
    CorvantaCaptureOutbox::shared().resume();
}

// Asks the facade's own delegate, not the one given to setDevice; with none set the answer is
// false and the gated replies are dropped.
bool CorvantaMiddleware::delegateImplements(std::string_view selector) const {
    return delegate_ && delegate_->respondsTo(selector);
}

bool CorvantaMiddleware::isDeviceOnline() { return device_ && device_->isDeviceOnline(); }

void CorvantaMiddleware::connectDevice() {
    if (device_) device_->connectDevice();
}
void CorvantaMiddleware::disconnectDevice() {
    if (device_) device_->disconnectDevice();
}
void CorvantaMiddleware::goOnline() {
    if (device_) device_->goOnline();
}
void CorvantaMiddleware::goOffline() {
    if (device_) device_->goOffline();
}

void CorvantaMiddleware::startTransaction(const std::shared_ptr<vplatform::Value>& request) {
    if (!device_) return;
    // The caller's own object is changed in place, not a copy. A missing request, or one that is
    // an array or a string, goes on without the key.
    if (request && (request->is_object() || request->is_null())) (*request)["termtype"] = holdTermType_;
    device_->startTransaction(request);
}

void CorvantaMiddleware::cancelTransaction() {
    if (device_) device_->cancelTransaction();
}
void CorvantaMiddleware::voidTransaction(const std::optional<std::string>& refNum) {
    if (device_) device_->voidTransaction(refNum);
}
void CorvantaMiddleware::captureSignature(std::shared_ptr<vplatform::Value> request) {
    if (device_) device_->captureSignature(std::move(request));
}
void CorvantaMiddleware::adjustTransaction(std::shared_ptr<vplatform::Value> request) {
    if (device_) device_->adjustTransaction(std::move(request));
}

std::optional<vplatform::Value> CorvantaMiddleware::getDeviceInfo() const {
    return device_ ? device_->getDeviceInfo() : std::nullopt;
}

void CorvantaMiddleware::readDeviceInfo() {
    if (device_) device_->readDeviceInfo();
}
void CorvantaMiddleware::getKSN() {
    if (device_) device_->getKSN();
}
void CorvantaMiddleware::getReceipt(const std::optional<std::string>& refNum) {
    if (device_) device_->getReceipt(refNum);
}
void CorvantaMiddleware::getMerchantCapabilities(bool automatic) {
    if (device_) device_->getMerchantCapabilities(automatic);
}
void CorvantaMiddleware::getTerminalFileHash(const std::string& fileName) {
    if (device_) device_->getTerminalFileHash(fileName);
}
void CorvantaMiddleware::findFileFromDevice(const std::string& fileName) {
    if (device_) device_->findFileFromDevice(fileName);
}
void CorvantaMiddleware::readFileFromDevice(const std::string& fileName) {
    if (device_) device_->readFileFromDevice(fileName);
}

void CorvantaMiddleware::updateFile(const std::string& fileName,
                                    const std::optional<vplatform::Bytes>& content) {
    // The content goes along: without it the reader would be given an empty file under that name.
    if (device_) device_->updateFile(fileName, content);
}

void CorvantaMiddleware::getListOfCerts() {
    if (device_) device_->getListOfCerts();
}
void CorvantaMiddleware::createCertKeys(const vplatform::Value& certInfo) {
    if (device_) device_->createCertKeys(certInfo);
}
void CorvantaMiddleware::sendLogToGateway(const vplatform::Value& logInfo) {
    if (device_) device_->sendLogToGateway(logInfo);
}
// Unlike the two replies below, this one is passed on without asking the facade's delegate.
void CorvantaMiddleware::createCertKeyComplete(const std::optional<vplatform::Value>& reply) {
    if (device_) device_->createCertKeyComplete(reply);
}

// Needs both a session and a facade delegate that names this selector; the session then hands the
// reply to its flow.
void CorvantaMiddleware::sendLogComplete(const std::optional<vplatform::Value>& reply) {
    if (device_ && delegateImplements("sendLogComplete:")) device_->sendLogComplete(reply);
}

void CorvantaMiddleware::getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>& reply) {
    if (device_ && delegateImplements("getMerchantCapabilitiesComplete:")) {
        device_->getMerchantCapabilitiesComplete(reply);
    }
}

// The reader session has no operation of these names, so they do nothing whatever the delegate implements.
void CorvantaMiddleware::voidTransactionCompleted(std::shared_ptr<CorvantaTransactionResponse>) {}
void CorvantaMiddleware::returnReceiptCompleted(const std::string&) {}
void CorvantaMiddleware::startUpdatingTerminal() {}
void CorvantaMiddleware::updateTerminalConfigComplete() {}

}  // namespace vendamo
