// The driver's link, its two worker threads, the mailbox between them, the idle and close timers and
// the operations the engine and the host call.
#include "tillora/pinpad-drivers/bluepad50.h"

#include <charconv>

#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/store/device_info.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/config/utils.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/pinpad-drivers/bluepad50_frame_reader.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/pinpad/standalone_transaction_result.h"

namespace vendamo {

namespace {

// "9.3.1" -> 9: the first number of a dotted version, 0 when there is none.
int majorVersion(const std::string& version) {
    int major = 0;
    std::from_chars(version.data(), version.data() + version.size(), major);
    return major;
}

bool startupState(std::int32_t s) { return (s >= 30 && s <= 37) || (s >= 39 && s <= 43); }

// The engine makes this driver for the BluePad 50 names once the module is loaded.
const bool kBluepad50MakerRegistered = [] {
    TilloraImpl::registerPinPadFamilyMaker(PinPadFamily::Bluepad50, [] { return Bluepad50::make(); });
    return true;
}();

}  // namespace

std::shared_ptr<Bluepad50> Bluepad50::make() { return std::shared_ptr<Bluepad50>(new Bluepad50()); }

Bluepad50::~Bluepad50() {
    std::shared_ptr<TLRBluetoothPortComms> link;
    {
        std::lock_guard lock(threadsMutex_);
        link = link_;
    }
    if (link) link->close();
    cancelTimers();
    closeThreads();
    joinThreads();
}

void Bluepad50::log(std::string_view text) const {
    vplatform::log(vplatform::LogLevel::Info, "Bluepad50", "Bluepad50PinPad: " + std::string(text));
}

bool Bluepad50::initWithConfigurationApplicationIdentifierDelegate(Properties configuration,
                                                                   const OptionalText& applicationIdentifier,
                                                                   std::weak_ptr<TilloraDelegate> delegate) {
    const bool taken = ConcretePinPad::initWithConfigurationApplicationIdentifierDelegate(
        std::move(configuration), applicationIdentifier, std::move(delegate));
    makeLink();
    return taken;
}

bool Bluepad50::initForCheckDelegate(Properties configuration, std::weak_ptr<PinPadCheckDelegate> delegate) {
    const bool taken = ConcretePinPad::initForCheckDelegate(std::move(configuration), std::move(delegate));
    makeLink();
    return taken;
}

void Bluepad50::makeLink() {
    const auto snapshot = properties();
    auto link =
        TLRBluetoothPortComms::initDelegate(snapshot ? snapshot->pinpadName().value_or("") : std::string(),
                                            std::static_pointer_cast<TLRBluetoothPortCommsDelegate>(self()));
    std::lock_guard lock(threadsMutex_);
    if (link_) link_->close();
    link_ = std::move(link);
}

std::shared_ptr<TLRBluetoothPortComms> Bluepad50::link() const {
    std::lock_guard lock(threadsMutex_);
    return link_;
}

// ---- open and close ----

void Bluepad50::open(std::weak_ptr<PinPadConnectionDelegate> delegate) {
    log("open");
    setPinPadConnectionDelegate(std::move(delegate));
    library_.occupy(TilloraStateOpeningPinPad);
    const auto snapshot = properties();
    const bool check = configurationCheckOnly();
    const auto report = [&](const vplatform::Error& error) {
        library_.release();
        if (check)
            pinPadCheckListenerConnectionCheckCompletedError(false, error);
        else
            pinpadDelegateInitialisationCompletedError(false, error);
    };
    std::optional<vplatform::Error> error;
    const auto prompts =
        snapshot->getDataFileCategoryError(TLRPromptIdentifier, FileCategoryConfiguration, &error);
    if (error) return report(*error);
    const auto language = snapshot->terminalLanguage().value_or("en");
    pinPadPrompts_.emplace(
        PinPadPromptsParser::parsePrompts(prompts ? vplatform::ByteView(*prompts) : vplatform::ByteView()),
        language);

    const auto link = this->link();
    error.reset();
    if (!link || !link->open(&error)) {
        library_.release();
        const auto failure = error.value_or(bluepad50ErrorForErrorCode(4006));
        if (check)
            pinPadCheckListenerConnectionCheckCompletedError(false, failure);
        else
            pinpadDelegateConnectedError(false, failure);
    }
}

void Bluepad50::close() {
    log("close");
    closeWithoutDelegateCall();
    pinpadDelegateDisconnected();
}

void Bluepad50::closeWithoutDelegateCall() {
    std::shared_ptr<TLRBluetoothPortComms> link;
    {
        std::lock_guard lock(threadsMutex_);
        link = link_;
    }
    if (link) link->close();
    closeThreads();
    // An operator question outstanding has no one left to answer it.
    if (waitingOnCallback()) releaseOperatorQuestion();
}

bool Bluepad50::isConnected() { return linkConnected(); }

bool Bluepad50::linkConnected() const {
    const auto link = this->link();
    return link && link->isConnected();
}

// ---- link events ----

void Bluepad50::connected() {
    log("connected");
    // That system's accessory stack needs a moment before the first write.
    const int major = majorVersion(vplatform::DeviceInfo::sharedInstance().systemVersion());
    if (major == 9) {
        std::weak_ptr<Bluepad50> weak = weakSelf();
        vplatform::GlobalQueue::shared()->postAfter(vplatform::secondsToDuration(0.5), [weak] {
            if (auto driver = weak.lock()) driver->startLink();
        });
        return;
    }
    startLink();
}

void Bluepad50::startLink() {
    if (!linkConnected()) return;
    initThreads();
    if (configurationCheckOnly()) {
        library_.occupy(TilloraStatePinPadCheck);
    } else {
        library_.occupy(TilloraStateInitialisingPinPad);
        pinpadDelegateConnectedError(true, std::nullopt);
    }
    addObjectToCommandQueueFromThread(std::make_shared<Bluepad50Action>(Bluepad50ActionCheckConfiguration));
}

void Bluepad50::disconnected() {
    log("disconnected");
    cancelWriteThread();
    cancelReadThread();
    cancelTimers();
    pinpadDelegateDisconnected();
}

// ---- threads ----

void Bluepad50::initThreads() {
    std::vector<std::thread> old;
    {
        std::lock_guard lock(threadsMutex_);
        if (readCancelled_) readCancelled_->store(true);
        if (writeCancelled_) writeCancelled_->store(true);
        if (readThread_.joinable()) old.push_back(std::move(readThread_));
        if (writeThread_.joinable()) old.push_back(std::move(writeThread_));
        for (auto& t : finishedThreads_) old.push_back(std::move(t));
        finishedThreads_.clear();
    }
    if (const auto link = this->link()) link->interruptRead();
    messageCondition_.notify_all();
    for (auto& t : old) t.join();

    {
        std::lock_guard lock(messageMutex_);
        messageEmpty_ = true;
    }
    commandQueue_.removeAllObjects();
    std::lock_guard lock(threadsMutex_);
    readCancelled_ = std::make_shared<std::atomic<bool>>(false);
    writeCancelled_ = std::make_shared<std::atomic<bool>>(false);
    readThread_ = std::thread(&Bluepad50::readData, this, link_, readCancelled_);
    writeThread_ = std::thread(&Bluepad50::writeData, this, writeCancelled_);
    readThreadId_ = readThread_.get_id();
    writeThreadId_ = writeThread_.get_id();
}

bool Bluepad50::onWorkerThread() const {
    std::lock_guard lock(threadsMutex_);
    const auto me = std::this_thread::get_id();
    return me == readThreadId_ || me == writeThreadId_;
}

void Bluepad50::cancelWriteThread() {
    log("cancelWriteThread");
    {
        std::lock_guard lock(threadsMutex_);
        if (writeCancelled_) writeCancelled_->store(true);
    }
    { std::lock_guard lock(messageMutex_); }
    messageCondition_.notify_all();
    log("exiting cancelWriteThread");
}

void Bluepad50::cancelReadThread() {
    log("cancelReadThread");
    std::shared_ptr<TLRBluetoothPortComms> link;
    {
        std::lock_guard lock(threadsMutex_);
        if (readCancelled_) readCancelled_->store(true);
        link = link_;
    }
    if (link) link->interruptRead();
    { std::lock_guard lock(messageMutex_); }
    messageCondition_.notify_all();
    log("exiting cancelReadThread");
}

void Bluepad50::closeThreads() {
    cancelWriteThread();
    cancelReadThread();
    cancelTimers();
    endCloseTask();
    endIdleTask();
}

void Bluepad50::joinThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        if (readThread_.joinable()) threads.push_back(std::move(readThread_));
        if (writeThread_.joinable()) threads.push_back(std::move(writeThread_));
        for (auto& t : finishedThreads_) threads.push_back(std::move(t));
        finishedThreads_.clear();
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void Bluepad50::readData(std::shared_ptr<TLRBluetoothPortComms> link,
                         std::shared_ptr<std::atomic<bool>> cancelled) {
    Bluepad50FrameReader reader;
    std::size_t reported = 0;
    while (!cancelled->load() && link->isConnected()) {
        const auto bytes = link->read();
        if (!bytes || bytes->empty()) continue;
        Bluepad50Utils::logMessageDataFromPINpad(*bytes, true);
        reader.append(*bytes);
        while (auto message = reader.next()) {
            std::unique_lock lock(messageMutex_);
            messageCondition_.wait(
                lock, [&] { return messageEmpty_ || cancelled->load() || !link->isConnected(); });
            if (!messageEmpty_) break;
            readMessage_ = std::move(message->payload);
            readMessageType_ = message->type;
            messageEmpty_ = false;
            lock.unlock();
            messageCondition_.notify_all();
        }
        if (reader.discarded() > reported) {
            log("Discarded " + std::to_string(reader.discarded() - reported) + " bytes to resynchronise");
            reported = reader.discarded();
        }
    }
    log("Exiting read thread");
}

Bluepad50::WriteWork Bluepad50::awaitWork(const std::atomic<bool>& cancelled) {
    WriteWork work;
    {
        std::unique_lock lock(messageMutex_);
        // Messages from the pad come before queued work.
        messageCondition_.wait(lock, [&] {
            return !messageEmpty_ || cancelled.load() || !linkConnected() || commandQueue_.count() > 0;
        });
        if (!messageEmpty_) {
            messageEmpty_ = true;
            work.kind = WriteWork::Message;
            work.type = readMessageType_;
            work.message = std::move(readMessage_);
        }
    }
    if (work.kind == WriteWork::Message) {
        messageCondition_.notify_all();
        return work;
    }
    if (auto item = commandQueue_.takeHead()) {
        work.kind = WriteWork::Item;
        work.item = std::move(*item);
    } else if (!linkConnected() || cancelled.load()) {
        work.kind = WriteWork::Stop;
    }
    return work;
}

Bluepad50::WriteWork Bluepad50::awaitResponse(std::int32_t commandType, const std::atomic<bool>& cancelled) {
    WriteWork work;
    if (cancelled.load() || !linkConnected()) {
        work.kind = WriteWork::Stop;
        return work;
    }
    bool terminating = false;
    {
        std::unique_lock lock(messageMutex_);
        // Blocks until the answer, a loss of the link, or a terminate (which also queues work).
        messageCondition_.wait(lock, [&] {
            terminating = commandType != Abort && checklist().terminatingTransaction;
            return !messageEmpty_ || cancelled.load() || !linkConnected() || terminating;
        });
        if (!messageEmpty_) {
            messageEmpty_ = true;
            work.kind = WriteWork::Message;
            work.type = readMessageType_;
            work.message = std::move(readMessage_);
        }
    }
    if (work.kind == WriteWork::Message)
        messageCondition_.notify_all();
    else if (terminating)
        // The command counts as answered: the terminate takes over. The Abort itself is waited
        // for, as its answer is what ends the transaction.
        work.kind = WriteWork::Answered;
    return work;
}

void Bluepad50::handleWork(WriteWork& work, std::optional<std::int32_t>& awaiting) {
    switch (work.kind) {
        case WriteWork::Answered:
            awaiting.reset();
            return;
        case WriteWork::Message:
            if (work.type == Bluepad50Message::kUnsolicited) {
                if (awaiting && *awaiting == Abort)
                    log("Abort interrupted by unsolicited message");
                else
                    processUnsolicitedMessage(work.message);
            } else if (awaiting) {
                const auto commandType = *awaiting;
                awaiting.reset();
                processResponseMessage(commandType, work.message);
            } else {
                log("Dropped a response no command waits for");
            }
            return;
        case WriteWork::Item:
            if (const auto* command = dynamic_cast<const Bluepad50Command*>(work.item.get())) {
                sendCommand(*command);
                log("waitForResponse");
                awaiting = command->commandType();
            } else if (const auto* action = dynamic_cast<const Bluepad50Action*>(work.item.get())) {
                performAction(action->actionType());
            }
            return;
        case WriteWork::Nothing:
        case WriteWork::Stop:
            return;
    }
}

void Bluepad50::writeData(std::shared_ptr<std::atomic<bool>> cancelled) {
    // Handling a message or an item may report to the host, and the host may let go of the engine,
    // and with it this driver, in that report. Handling therefore holds the driver; when the
    // reference it held was the last, the driver is gone and this thread touches nothing more.
    const std::weak_ptr<Bluepad50> weak = weakSelf();
    std::optional<std::int32_t> awaiting;  // the command whose answer is outstanding
    while (!cancelled->load()) {
        auto work = awaiting ? awaitResponse(*awaiting, *cancelled) : awaitWork(*cancelled);
        if (work.kind == WriteWork::Stop) break;
        if (work.kind == WriteWork::Nothing) continue;
        {
            const auto keepAlive = weak.lock();
            if (!keepAlive) return;
            handleWork(work, awaiting);
        }
        if (weak.expired()) return;
    }
    const auto keepAlive = weak.lock();
    if (!keepAlive) return;
    writeThreadExit();
    log("Exiting write thread");
}

void Bluepad50::writeThreadExit() {
    // After an orderly close the write thread ends late, when the library may be busy with the next job
    // (an update started right after a check): only what this driver still holds is given back.
    library_.release();
    const std::int32_t s = state_.load();
    if (startupState(s)) {
        if (configurationCheckOnly())
            pinPadCheckListenerConnectionCheckCompletedError(false, bluepad50ErrorForErrorCode(11002));
        else
            pinpadDelegateInitialisationCompletedError(false, bluepad50ErrorForErrorCode(11002));
        return;
    }
    if (s == Bluepad50StateIdle || s == Bluepad50StateCloseConnection || s == Bluepad50StateRestart) return;
    const auto answer = auth();
    if (answer && (answer->onlineResultCode() == 2 || answer->onlineResultCode() == 3)) {
        addError(5059);
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
        performAction(Bluepad50ActionOnlineVoid);
        return;
    }
    if (resultReported_) return;
    resultReported_ = true;
    addError(5059);
    delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, transactionErrors());
}

void Bluepad50::sendCommand(const Bluepad50Command& command) {
    const auto packet = command.getPacketData();
    Bluepad50Utils::logMessageDataFromPINpad(packet, false);
    if (const auto link = this->link()) link->writeLength(packet.data(), packet.size());
}

void Bluepad50::addObjectToCommandQueueFromThread(std::shared_ptr<Bluepad50Operation> item) {
    commandQueue_.addObject(std::move(item));
    { std::lock_guard lock(messageMutex_); }
    messageCondition_.notify_all();
}

// ---- timers ----

std::shared_ptr<Bluepad50Operation> Bluepad50::idleText() const {
    const auto snapshot = properties();
    const auto lines = Bluepad50Utils::centreAlignDisplayText(snapshot->merchantNameAddress().value_or(""));
    const std::string table = pinPadPrompts_ ? pinPadPrompts_->getCodeTable(TLRPromptCodeTable) : "0";
    return std::make_shared<Bluepad50Command>(
        Bluepad50Commands::getDisplayTextCommandCodeTable(lines, table));
}

void Bluepad50::setUpIdleThreads(std::int32_t previousState) {
    std::weak_ptr<Bluepad50> weak = weakSelf();
    if (previousState == Bluepad50StateComplete || previousState == Bluepad50StateTerminate) {
        sendIdleMessageAfterDelay();
        std::lock_guard lock(timerMutex_);
        idleTimer_.cancel();
        idleTimer_ =
            vplatform::GlobalQueue::shared()->postAfter(vplatform::secondsToDuration(kIdleTextDelay), [weak] {
                auto driver = weak.lock();
                if (!driver) return;
                driver->log("sendIdleMessageAfterDelay awake");
                if (!driver->linkConnected() || driver->state() != Bluepad50StateIdle) return;
                driver->log("adding display idle message");
                driver->addObjectToCommandQueueFromThread(driver->idleText());
            });
    } else {
        commandQueue_.addObject(idleText());
    }
    closeConnectionAfterDelay();
    std::lock_guard lock(timerMutex_);
    closeTimer_.cancel();
    closeTimer_ = vplatform::GlobalQueue::shared()->postAfter(
        vplatform::secondsToDuration(kCloseConnectionDelay), [weak] {
            auto driver = weak.lock();
            if (!driver) return;
            driver->log("closeConnectionAfterDelay awake");
            if (driver->linkConnected() && driver->state() == Bluepad50StateIdle) {
                driver->log("Adding close connection action");
                driver->addObjectToCommandQueueFromThread(
                    std::make_shared<Bluepad50Action>(Bluepad50ActionCloseConnection));
            }
        });
}

// The background task the idle timer holds while it waits.
void Bluepad50::sendIdleMessageAfterDelay() {
    std::weak_ptr<Bluepad50> weak = weakSelf();
    auto& device = vplatform::DeviceInfo::sharedInstance();
    std::lock_guard lock(idleTaskLock_);
    if (idleMessageTaskIdentifier_) device.endBackgroundTask(idleMessageTaskIdentifier_);
    idleMessageTaskIdentifier_ =
        device.beginBackgroundTaskWithNameExpirationHandler("SendIdleMessageAfterDelay", [weak] {
            if (auto driver = weak.lock()) driver->addObjectToCommandQueueFromThread(driver->idleText());
        });
}

void Bluepad50::closeConnectionAfterDelay() {
    std::weak_ptr<Bluepad50> weak = weakSelf();
    auto& device = vplatform::DeviceInfo::sharedInstance();
    std::lock_guard lock(closeTaskLock_);
    if (closeTaskIdentifier_) device.endBackgroundTask(closeTaskIdentifier_);
    closeTaskIdentifier_ =
        device.beginBackgroundTaskWithNameExpirationHandler("CloseConnectionAfterDelay", [weak] {
            if (auto driver = weak.lock())
                driver->addObjectToCommandQueueFromThread(
                    std::make_shared<Bluepad50Action>(Bluepad50ActionCloseConnection));
        });
}

void Bluepad50::cancelTimers() {
    std::lock_guard lock(timerMutex_);
    idleTimer_.cancel();
    closeTimer_.cancel();
}

void Bluepad50::endIdleTask() {
    std::lock_guard lock(idleTaskLock_);
    if (idleMessageTaskIdentifier_)
        vplatform::DeviceInfo::sharedInstance().endBackgroundTask(idleMessageTaskIdentifier_);
    idleMessageTaskIdentifier_ = 0;
}

void Bluepad50::endCloseTask() {
    std::lock_guard lock(closeTaskLock_);
    if (closeTaskIdentifier_) vplatform::DeviceInfo::sharedInstance().endBackgroundTask(closeTaskIdentifier_);
    closeTaskIdentifier_ = 0;
}

// ---- host operations ----

void Bluepad50::processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                               const OptionalText& reference,
                                                                               std::int32_t transactionType,
                                                                               std::int64_t amountType,
                                                                               Properties snapshot) {
    if (state_.load() != Bluepad50StateIdle) {
        delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr,
                                                                    {bluepad50ErrorForErrorCode(5055)});
        return;
    }
    setProperties(snapshot);
    setTransactionType(transactionType);
    {
        std::lock_guard lock(requestMutex_);
        request_ = Request{amount, amountType, reference, transactionType};
    }
    try {
        Tillora::sharedInstance()->startUpdatingLocation();
    } catch (const std::exception&) {
    }
    std::optional<vplatform::Error> ignored;
    snapshot->setLastTransactionICCTagsConfigurationError(std::nullopt, &ignored);
    library_.occupy(TilloraStateTransaction);
    addObjectToCommandQueueFromThread(std::make_shared<Bluepad50Action>(Bluepad50ActionBeginTransaction));
}

void Bluepad50::getCardDetails(Properties snapshot) {
    setProperties(std::move(snapshot));
    delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        std::nullopt, std::nullopt, std::nullopt, false, {bluepad50ErrorForErrorCode(19001)});
}

bool Bluepad50::signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                  Error* error) {
    if (!waitingOnCallback()) return false;
    const auto snapshot = properties();
    if (snapshot && snapshot->signatureCaptureSupported() && !getSignature())
        throw TilloraException(std::string(NSInternalInconsistencyException),
                               "Signature was not passed to the API");
    return answerOperatorQuestion(
        verified, operatorPin, "signatureVerified", [this](bool outcome) { signatureVerified_ = outcome; },
        error);
}

bool Bluepad50::voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                      const OptionalText& operatorPin, Error* error) {
    if (approved && waitingOnCallback() && !checklist().terminatingTransaction)
        Utils::validateAuthCode(authCode);
    return answerOperatorQuestion(
        approved, operatorPin, "voiceReferral",
        [this, authCode](bool outcome) {
            voiceReferralApproved_ = outcome;
            if (outcome && authResponse_) authResponse_->setAuthCode(authCode);
        },
        error);
}

bool Bluepad50::idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) {
    return answerOperatorQuestion(
        verified, operatorPin, "idVerified", [this](bool outcome) { idVerifiedAnswer_ = outcome; }, error);
}

bool Bluepad50::confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                       Error* error) {
    return answerOperatorQuestion(
        confirm, operatorPin, "confirmPartialApproval",
        [this](bool outcome) { partialApprovalConfirmed_ = outcome; }, error);
}

bool Bluepad50::forceAcceptanceOperatorPinError(bool, const OptionalText&, Error*) { return false; }
bool Bluepad50::continueDeferredAuthorizationOperatorPinError(bool, const OptionalText&, Error*) {
    return false;
}

bool Bluepad50::setSignature(std::shared_ptr<Signature> signature) {
    if (!waitingOnCallback()) return false;
    std::lock_guard lock(callbackMutex_);
    if (signature_) return false;
    signature_ = std::move(signature);
    return true;
}

std::shared_ptr<Signature> Bluepad50::getSignature() {
    std::lock_guard lock(callbackMutex_);
    return signature_;
}

bool Bluepad50::displayTextForTimeError(const OptionalText&, std::optional<double>, Error* error) {
    vplatform::setError(error, bluepad50ErrorForErrorCode(19001));
    return false;
}

bool Bluepad50::clearText(Error* error) {
    vplatform::setError(error, bluepad50ErrorForErrorCode(19001));
    return false;
}

bool Bluepad50::terminateTransaction(Error* error) {
    const std::int32_t s = state_.load();
    const bool questionState = s == Bluepad50StateSignatureVerification || s == Bluepad50StateVoiceReferral ||
                               s == Bluepad50StateIdVerification ||
                               s == Bluepad50StatePartialApprovalConfirmation;
    bool allowed = false;
    updateTransactionCheckList([&](TransactionCheckList& c) {
        allowed = s != Bluepad50StateIdle &&
                  ((c.merchantCanTerminate && !c.terminatingTransaction) || questionState);
        if (allowed) c.terminatingTransaction = true;
    });
    if (!allowed) {
        vplatform::setError(error, bluepad50ErrorForErrorCode(19000));
        return false;
    }
    releaseOperatorQuestion();
    std::weak_ptr<Bluepad50> weak = weakSelf();
    vplatform::GlobalQueue::shared()->post([weak] {
        if (auto driver = weak.lock())
            driver->addObjectToCommandQueueFromThread(
                std::make_shared<Bluepad50Action>(Bluepad50ActionMerchantTerminate));
    });
    // A response wait blocked on the pad sees the terminate at once.
    { std::lock_guard lock(messageMutex_); }
    messageCondition_.notify_all();
    return true;
}

// ---- helpers ----

void Bluepad50::addError(long code) {
    for (const auto& e : transactionErrors())
        if (e.code == code) return;
    addTransactionError(bluepad50ErrorForErrorCode(code));
}

std::shared_ptr<AuthResponse> Bluepad50::auth() const {
    std::lock_guard lock(callbackMutex_);
    return authResponse_;
}

void Bluepad50::setAuth(std::shared_ptr<AuthResponse> response) {
    {
        std::lock_guard lock(callbackMutex_);
        authResponse_ = response;
    }
    setAuthResponse(std::move(response));
}

std::int32_t Bluepad50::onlineResult() const {
    const auto a = auth();
    return a ? a->onlineResultCode() : 0;
}

std::shared_ptr<CurrencyImpl> Bluepad50::currency() const {
    const auto snapshot = properties();
    return snapshot ? snapshot->currency() : nullptr;
}

}  // namespace vendamo
