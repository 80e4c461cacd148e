/*
 * Plays the three outer ends of the payment library in tests, namely the host application, the PIN
 * pad and terminal management, and runs the library between them. EngineTest plugs the fakes in
 * through static factories, starts the library and connects a pad. The pad's worker thread drives
 * start-up and signature questions, and the delegate calls that follow end as text lines in
 * RecordingHost, on which tests wait with eventually(). The records these fakes keep are guarded
 * by mutexes. Pads have to be closed before the library's static state is reset, because their
 * workers still write to it.
 */
#include "tillora/engine/tests/engine_test_support.h"

#include <sstream>

#include "platform/runtime/main_queue.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {

// The wait goes through the main queue instead of a sleep, so the calling thread does not hold up
// work meant for that queue. The predicate may run many times and should have no side effects.
bool eventually(const std::function<bool()>& predicate, std::chrono::seconds timeout) {
    return vplatform::MainQueue::shared()->runUntil(predicate, timeout);
}

// Writes the comma before each entry but the first: codes 5 and 7 give "[5,7]", and an empty
// vector gives "[]".
std::string codesOf(const std::vector<vplatform::Error>& errors) {
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < errors.size(); ++i) out << (i ? "," : "") << errors[i].code;
    out << "]";
    return out.str();
}

// An absent list and an empty one stay distinct in the journal: the first gives "none", the second
// "[]".
std::string codesOf(const ErrorList& errors) { return errors ? codesOf(*errors) : "none"; }

namespace {
// One digit per flag lets callers run several together in a line without separators.
std::string flag(bool value) { return value ? "1" : "0"; }
// Gives the numeric result and the reference, with "-" where there is no reference. A null result
// becomes "no-result" instead of being dereferenced, so a completion call without a result can
// still be recorded.
std::string resultText(const std::shared_ptr<TransactionResult>& result) {
    return result
               ? std::to_string(result->transactionResult()) + " " + result->vureDuduReference().value_or("-")
               : "no-result";
}
// Only the code enters the line, so expected lines do not depend on anything else the error
// carries.
std::string errorCode(const std::optional<vplatform::Error>& error) {
    return error ? std::to_string(error->code) : "none";
}
}  // namespace

// --- RecordingHost ---

void RecordingHost::add(const std::string& line) {
    {
        // The thread is stored before the line is written, so a test that sees a line in the
        // journal finds its thread already in threads(). The lock ends before journal.add(), which
        // therefore runs without mutex_ held.
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    journal.add(line);
}

bool RecordingHost::has(const std::string& line) const {
    // Compares whole lines over the entire journal: "initialised 1" does not match "initialised 1
    // none", and a line left by an earlier step of the test still counts.
    for (const auto& entry : journal.entries())
        if (entry == line) return true;
    return false;
}

std::vector<std::thread::id> RecordingHost::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::shared_ptr<TransactionResult> RecordingHost::lastResult() const {
    std::lock_guard lock(mutex_);
    return lastResult_;
}

void RecordingHost::newPasswordRequired() { add("newPasswordRequired"); }
void RecordingHost::passwordRequiredNumberOfRemainingAttempts(std::uint64_t remaining) {
    add("remaining " + std::to_string(remaining));
}
void RecordingHost::tlrInitialisationCompletedError(bool success,
                                                    const std::optional<vplatform::Error>& error) {
    add("initialised " + flag(success) + " " + errorCode(error));
}
void RecordingHost::updateFailed(std::int64_t code) { add("updateFailed " + std::to_string(code)); }
void RecordingHost::updateFinished(std::optional<std::chrono::system_clock::time_point> serverUtc) {
    // The time differs from run to run, so the line only tells whether one was given.
    add(std::string("updateFinished ") + (serverUtc ? "date" : "none"));
}
void RecordingHost::standaloneTransactionCompletedTransactionErrorCodes(
    std::shared_ptr<StandaloneTransactionResult> result, const ErrorList& errors) {
    {
        // The result is stored before the line is written, so a test that waits for the
        // "standalone" line can then read lastResult() without a race. The inner block has to end
        // first, because add() locks the same mutex and std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        lastResult_ = result;
    }
    add("standalone " + resultText(result) + " " + codesOf(errors));
}
void RecordingHost::refundCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                         const ErrorList& errors) {
    {
        // Refund, cash and cheque results share lastResult_ with standalone ones, so the latest
        // completion of these four kinds replaces the one before, even when its result is null.
        std::lock_guard lock(mutex_);
        lastResult_ = result;
    }
    add("refund " + resultText(result) + " " + codesOf(errors));
}
void RecordingHost::cashTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                                  const ErrorList& errors) {
    {
        std::lock_guard lock(mutex_);
        lastResult_ = result;
    }
    add("cash " + resultText(result) + " " + codesOf(errors));
}
void RecordingHost::chequeTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                                    const ErrorList& errors) {
    {
        std::lock_guard lock(mutex_);
        lastResult_ = result;
    }
    add("cheque " + resultText(result) + " " + codesOf(errors));
}
void RecordingHost::processUpdated(std::int32_t code) {
    add("processUpdated " + std::to_string(code));
    // Runs after the line is written and with no lock held, so the hook may look at the journal
    // and call back into the library. Whatever it causes to be recorded comes after this line.
    if (onProcessUpdated) onProcessUpdated(code);
}
void RecordingHost::verifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
    bool notifyResult, bool signatureCaptureSupported, bool operatorPinRequired,
    std::shared_ptr<ReceiptData>) {
    // The flags run together in parameter order: true, false, true is recorded as "verifySignature
    // 101". The receipt is left out.
    add("verifySignature " + flag(notifyResult) + flag(signatureCaptureSupported) +
        flag(operatorPinRequired));
}
void RecordingHost::voiceReferralPhoneNumberOperatorPinRequired(bool notifyResult,
                                                                const OptionalText& phoneNumber,
                                                                bool operatorPinRequired) {
    // Without a phone number the field is "-", so a call with true, no number and false reads
    // "voiceReferral 1 - 0".
    add("voiceReferral " + flag(notifyResult) + " " + phoneNumber.value_or("-") + " " +
        flag(operatorPinRequired));
}
void RecordingHost::verifyIdOperatorPinRequired(bool operatorPinRequired) {
    add("verifyId " + flag(operatorPinRequired));
}
void RecordingHost::forceAcceptanceOperatorPinRequired(bool operatorPinRequired) {
    add("forceAcceptance " + flag(operatorPinRequired));
}
void RecordingHost::deferredAuthorizationOperatorPinRequiredOnlinePinPresent(bool operatorPinRequired,
                                                                             bool onlinePinPresent) {
    add("deferred " + flag(operatorPinRequired) + flag(onlinePinPresent));
}
void RecordingHost::confirmPartialApprovalAmountPartiallyApprovedOperatorPinRequired(
    const OptionalText& amount, bool operatorPinRequired) {
    add("partial " + amount.value_or("-") + " " + flag(operatorPinRequired));
}
void RecordingHost::testCheckCompleteTestCheckErrorCodes(bool success, const ErrorList& errors) {
    add("test " + flag(success) + " " + codesOf(errors));
}
void RecordingHost::cardDetailsMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
    const OptionalText& maskedPan, const OptionalText&, const OptionalText& expiryDate, bool success,
    const std::vector<vplatform::Error>& errors) {
    // The masked track 2 value is not part of the line, so a test that needs it has to get it
    // another way. The errors come as a plain vector here, so a call without errors ends in "[]"
    // and not in "none".
    add("cardDetails " + maskedPan.value_or("-") + " " + expiryDate.value_or("-") + " " + flag(success) +
        " " + codesOf(errors));
}
void RecordingHost::closeTransactionCompletedVureDuduReferenceCloseTransactionErrorCodes(
    bool success, const OptionalText& vureDuduReference, const ErrorList& errors) {
    add("close " + flag(success) + " " + vureDuduReference.value_or("-") + " " + codesOf(errors));
}
void RecordingHost::connectedError(bool connected, const std::optional<vplatform::Error>& error) {
    add("connected " + flag(connected) + " " + errorCode(error));
}
void RecordingHost::updatingConfiguration() { add("updatingConfiguration"); }
void RecordingHost::initialisationCompletedError(bool completed,
                                                 const std::optional<vplatform::Error>& error) {
    // The prefix keeps this apart from the "initialised" line of the library itself.
    // connectPinPad() waits for the exact text "pinpadInitialised 1 none", so the two have to
    // change together.
    add("pinpadInitialised " + flag(completed) + " " + errorCode(error));
}
void RecordingHost::rebootingDevice(bool rebooting) { add("rebooting " + flag(rebooting)); }
void RecordingHost::disconnected() { add("disconnected"); }
void RecordingHost::checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) {
    add("checkCompleted " + flag(passed) + " " + errorCode(error));
}
void RecordingHost::smsDataCompleted(bool sent) { add("smsDataCompleted " + flag(sent)); }
void RecordingHost::emailDataCompleted(bool sent) { add("emailDataCompleted " + flag(sent)); }
void RecordingHost::airPrintDataCompleted(bool completed) { add("airPrintDataCompleted " + flag(completed)); }
void RecordingHost::bluetoothStateUpdate(std::int32_t state) { add("bluetooth " + std::to_string(state)); }
void RecordingHost::pairingCompletedError(bool success, const std::optional<vplatform::Error>& error) {
    add("paired " + flag(success) + " " + errorCode(error));
}

// --- TestPinPad ---

TestPinPad::TestPinPad(CEXPointOfInteraction device) : device_(std::move(device)) {}

// Destroying a std::thread that is still joinable ends the process, and the worker uses this
// object, so it is joined first. No operator question is released here; closeWithoutDelegateCall()
// does that and should have run before.
TestPinPad::~TestPinPad() { joinWorker(); }

void TestPinPad::note(const std::string& call) {
    std::lock_guard lock(recordMutex_);
    calls_.push_back(call);
}

std::vector<std::string> TestPinPad::calls() const {
    std::lock_guard lock(recordMutex_);
    return calls_;
}

std::vector<TestPinPad::Sale> TestPinPad::sales() const {
    std::lock_guard lock(recordMutex_);
    return sales_;
}

std::optional<bool> TestPinPad::signatureOutcome() const {
    std::lock_guard lock(callbackMutex_);
    return signatureOutcome_;
}

void TestPinPad::joinWorker() {
    std::lock_guard lock(workerMutex_);
    // Joining twice is harmless because a joined thread is no longer joinable. It must not be
    // called on the worker itself, since a thread cannot join itself.
    if (worker_.joinable()) worker_.join();
}

void TestPinPad::onWorker(std::function<void()> work) {
    std::lock_guard lock(workerMutex_);
    // Earlier work is finished before new work starts, so at most one worker runs per pad. The
    // caller blocks meanwhile, and assigning to worker_ while it was still joinable would end the
    // process.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread(std::move(work));
}

void TestPinPad::open(std::weak_ptr<PinPadConnectionDelegate> delegate) {
    ++opened;
    setPinPadConnectionDelegate(delegate);
    // Set on the calling thread before the worker exists, so the opening state cannot overwrite a
    // later one set by the worker.
    TilloraStatus::setState(TilloraStateOpeningPinPad);
    onWorker([this] {
        // Decides between the two start-ups. A check reports only its final outcome to the check
        // listener, while a normal start-up reports connected first and then whether
        // initialisation succeeded.
        const bool check = configurationCheckOnly();
        TilloraStatus::setState(check ? TilloraStatePinPadCheck : TilloraStateInitialisingPinPad);
        connected_ = true;
        if (!check) pinpadDelegateConnectedError(true, std::nullopt);
        // The whitelist decides the outcome in both cases. With a device that is not listed, a
        // normal start-up still reports connected, then ends with initialisation reported as false
        // together with the error.
        Error error;
        const bool listed = validateDeviceWhitelistError(device_, &error);
        // A check ends with the link closed again, like a failed start-up.
        if (!listed || check) connected_ = false;
        // The connection flag and the idle state are settled before the outcome is reported, so a
        // host that reacts to the report by starting something new finds the pad at rest.
        TilloraStatus::setState(TilloraStateIdle);
        if (check)
            pinPadCheckListenerConnectionCheckCompletedError(listed, error);
        else
            pinpadDelegateInitialisationCompletedError(listed, error);
    });
}

void TestPinPad::close() {
    // The worker has been joined when this returns, so the disconnected call is made after the
    // calls a start-up or a transaction still had to make.
    closeWithoutDelegateCall();
    pinpadDelegateDisconnected();
}

void TestPinPad::closeWithoutDelegateCall() {
    ++closed;
    connected_ = false;
    // The release has to come before the join: a worker that is waiting for the operator's answer
    // would otherwise never end, and the join would wait for ever.
    releaseOperatorQuestion();
    joinWorker();
}

void TestPinPad::processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                                const OptionalText& reference,
                                                                                std::int32_t transactionType,
                                                                                std::int64_t amountType,
                                                                                Properties properties) {
    // The sale is only recorded and no worker starts, so the state stays at
    // TilloraStateTransaction until the test ends the transaction, for example with
    // askSignatureThenFinish().
    TilloraStatus::setState(TilloraStateTransaction);
    setProperties(properties);
    setTransactionType(transactionType);
    resetTransactionCheckList();
    std::lock_guard lock(recordMutex_);
    // The properties are moved here because this is their last use; setProperties() was given its
    // own copy above.
    sales_.push_back(Sale{amount, reference, transactionType, amountType, std::move(properties)});
}

void TestPinPad::getCardDetails(Properties properties) {
    setProperties(std::move(properties));
    // No card data is reported back; a test that needs the outcome has to make that delegate call
    // happen itself.
    note("getCardDetails");
}

bool TestPinPad::signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                   Error* error) {
    // The lambda stores the answer without locking, as signatureOutcome_ belongs to callbackMutex_
    // and the base class runs the lambda while it settles the question. Taking that mutex inside
    // the lambda as well could deadlock.
    return answerOperatorQuestion(
        verified, operatorPin, "signatureVerified", [this](bool outcome) { signatureOutcome_ = outcome; },
        error);
}

bool TestPinPad::voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                       const OptionalText&, Error*) {
    // Recorded as "voiceReferral 1 " and the code for an approval, or "voiceReferral 0 -" for a
    // refusal without one. The operator PIN is ignored, so a test cannot see it here.
    note("voiceReferral " + std::string(approved ? "1 " : "0 ") + authCode.value_or("-"));
    return true;
}

bool TestPinPad::idVerifiedOperatorPinError(bool verified, const OptionalText&, Error*) {
    note(std::string("idVerified ") + (verified ? "1" : "0"));
    return true;
}

// This answer and the two after it are refused without a note in calls() and without filling the
// error, so a caller sees a bare false.
bool TestPinPad::forceAcceptanceOperatorPinError(bool, const OptionalText&, Error*) { return false; }
bool TestPinPad::continueDeferredAuthorizationOperatorPinError(bool, const OptionalText&, Error*) {
    return false;
}
bool TestPinPad::confirmPartialApprovalOperatorPinError(bool, const OptionalText&, Error*) { return false; }

bool TestPinPad::setSignature(std::shared_ptr<Signature> signature) {
    // Refused unless waitingOnCallback() holds, and refused again once a signature is held.
    // Nothing in this class empties heldSignature_, so a pad keeps the first one it accepts.
    if (!waitingOnCallback()) return false;
    std::lock_guard lock(recordMutex_);
    if (heldSignature_) return false;
    heldSignature_ = std::move(signature);
    return true;
}

std::shared_ptr<Signature> TestPinPad::getSignature() {
    std::lock_guard lock(recordMutex_);
    return heldSignature_;
}

bool TestPinPad::displayTextForTimeError(const OptionalText& text, std::optional<double>, Error*) {
    note("display " + text.value_or("-"));
    return true;
}

bool TestPinPad::clearText(Error*) {
    note("clear");
    return true;
}

bool TestPinPad::terminateTransaction(Error*) {
    note("terminate");
    // Lets a worker that waits in askSignatureThenFinish() go on. If no answer was ever stored,
    // the outcome is empty there and the transaction ends as not approved.
    releaseOperatorQuestion();
    return true;
}

void TestPinPad::askSignatureThenFinish() {
    onWorker([this] {
        // The worker waits here until the question is answered or released. The lambda puts the
        // question to the host, with signature capture reported as unsupported and no receipt.
        askOperatorQuestion(SignatureVerificationStarted, SignatureVerificationCompleted, [this] {
            delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
                true, false, properties()->isOperatorPinRequiredForVerification(), nullptr);
        });
        // An empty outcome means that nobody answered, and it counts as a refusal.
        const bool approved = signatureOutcome().value_or(false);
        // An accepted signature gives 0 and 1 as the first two values, anything else gives 2 and
        // 2. The reference is "REF-1" either way, so the reference alone does not tell the
        // outcomes apart.
        auto result = std::make_shared<StandaloneTransactionResult>(
            approved ? 0 : 2, approved ? 1 : 2, std::nullopt, 0, OptionalText("REF-1"), std::nullopt,
            OptionalText("1000"), std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr, std::nullopt,
            nullptr);
        delegateStandAloneTransactionCompletedTransactionErrorCodes(result, transactionErrors());
        // Comes after the completion call, the reverse of open(), so a test that needs the idle
        // state must wait for it and not only for the completion line.
        TilloraStatus::setState(TilloraStateIdle);
    });
}

// --- FakeTerminalManagement ---

std::optional<TerminalManagementClient::Date> FakeTerminalManagement::performStatusUpdate(
    const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty& schedule, Error* error) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so updates() also counts attempts that statusFailure
        // makes fail.
        updates_.push_back("status");
    }
    // Zero means success. Any other code is returned as the error and leaves the schedule
    // untouched and unsaved.
    if (const long code = statusFailure.load()) {
        vplatform::setError(error, tilloraError(code));
        return std::nullopt;
    }
    schedule.setTerminalState(true);
    schedule.setStatusUpdateComplete();
    // A failed save is ignored and the update still counts as done; the time returned is that of
    // the local clock.
    std::optional<vplatform::Error> ignored;
    schedule.save(&ignored);
    return std::chrono::system_clock::now();
}

std::optional<TerminalManagementClient::Date> FakeTerminalManagement::performConfigUpdate(
    const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty& schedule, bool fullUpdate, Error*) {
    {
        std::lock_guard lock(mutex_);
        // This update always succeeds: statusFailure affects only the status update.
        updates_.push_back(fullUpdate ? "config full" : "config changes");
    }
    schedule.setConfigUpdateComplete();
    std::optional<vplatform::Error> ignored;
    schedule.save(&ignored);
    return std::chrono::system_clock::now();
}

bool FakeTerminalManagement::sendSmsData(const std::string& phoneNumber, const std::string& body,
                                         const std::string& fromName, const OptionalText& reference,
                                         const std::string& applicationIdentifier, Error*) {
    std::lock_guard lock(mutex_);
    // Recorded whatever serverAccepts says, so a test can inspect a message that was refused. The
    // subject is empty for an SMS.
    sent_.push_back(Sent{"sms", phoneNumber, "", body, fromName, reference, applicationIdentifier});
    return serverAccepts.load();
}

bool FakeTerminalManagement::sendEmailData(const std::string& subject, const std::string& text,
                                           const std::string& toEmailAddress, const std::string&,
                                           const std::string& fromName, const OptionalText& reference,
                                           const std::string& applicationIdentifier,
                                           const std::optional<vplatform::location::Location>&, Error*) {
    std::lock_guard lock(mutex_);
    // The sender's address and the location are not kept, so tests can check only the sender's
    // name.
    sent_.push_back(Sent{"email", toEmailAddress, subject, text, fromName, reference, applicationIdentifier});
    return serverAccepts.load();
}

void FakeTerminalManagement::sendUnknownDeviceEvent(const OptionalText& serialNumber) {
    std::lock_guard lock(mutex_);
    unknown_.push_back(serialNumber);
}

std::vector<FakeTerminalManagement::Sent> FakeTerminalManagement::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<OptionalText> FakeTerminalManagement::unknownDevices() const {
    std::lock_guard lock(mutex_);
    return unknown_;
}

std::vector<std::string> FakeTerminalManagement::updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

// --- EngineTest ---

void EngineTest::SetUp() {
    // The base fixture comes first because configure() and closeStore() rely on what it sets up.
    GatewayTest::SetUp();
    configure([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setPinpadNameConfigurationError(std::string("Orvik-1"), &error));
    });
    closeStore();
    TilloraStatus::resetForTesting();
    // The shared pointer is captured by value, so the library and the test work on the same fake,
    // and it stays alive for as long as the factory does.
    TerminalManagementClient::setFactory([tms = tms_](const std::string&) { return tms; });
    makePad_ = [] { return std::make_shared<TestPinPad>(); };
    TilloraImpl::setPinPadMaker([this](PinPadFamily) -> std::shared_ptr<PinPad> {
        // makePad_ is read anew for each pad, so a test can replace it after SetUp() and before
        // connecting, for example to use another serial number. The family is ignored.
        auto pad = makePad_();
        std::lock_guard lock(padsMutex_);
        pads_.push_back(pad);
        return pad;
    });
}

void EngineTest::TearDown() {
    {
        std::lock_guard lock(padsMutex_);
        // Closing joins each worker, which has to happen before the resets below because a running
        // worker still sets TilloraStatus. The host gets no disconnected call from this.
        for (auto& pad : pads_) pad->closeWithoutDelegateCall();
        pads_.clear();
    }
    TilloraStatus::resetForTesting();
    Tillora::resetForTesting();
    // The maker captured this fixture, so it must not outlive it; clearing both factories also
    // keeps the next test from getting these fakes.
    TilloraImpl::setPinPadMaker(nullptr);
    TerminalManagementClient::setFactory(nullptr);
    TmsUpdateProperty::dispose();
    GatewayTest::TearDown();
}

void EngineTest::startLibrary(const std::string& password) {
    Tillora::initialiseApplicationIdentifier(host_, std::string("app-1"));
    // Any first line will do: it shows that the library has reached the host, and only then is the
    // password given.
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 1; }));
    Tillora::setPassword(password);
    // Waits for the flag and the line together, as either may come first; on failure the whole
    // journal is printed. An ASSERT leaves only this function, so the calling test goes on unless
    // it checks for a fatal failure.
    ASSERT_TRUE(eventually([&] { return Tillora::isInitialised() && host_->has("initialised 1 none"); }))
        << ::testing::PrintToString(host_->journal.entries());
    enableTerminal();
}

void EngineTest::enableTerminal() {
    auto schedule = TmsUpdateProperty::init();
    // One moment is used for the three times below, so they agree with each other and count as
    // just done against the limits of 60 minutes and 30 days.
    const auto now = TmsUpdateProperty::now();
    schedule.setTerminalState(true);
    schedule.setMinimumMinutesBetweenStatusChecks(60);
    schedule.setMaximumDaysBetweenConfigUpdates(30);
    schedule.setLastSuccessfulStatusUpdateTime(now);
    schedule.setLastAttemptedStatusUpdateTime(now);
    schedule.setLastSuccessfulConfigUpdateTime(now);
    // Set to the running version so that the last configuration update does not look as if it was
    // made by other software.
    schedule.setLastVersionConfigUpdatePerformed(TilloraPropertiesImpl::softwareVersion());
    schedule.setConfigUpdateRequired(false);
    schedule.setRequireFullConfigUpdate(false);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(schedule.save(&error)) << (error ? error->code : 0);
}

void EngineTest::configureEngine(const std::function<void(TilloraPropertiesImpl&)>& change) const {
    // Needs a started library, since it goes through the shared instance.
    Tillora::sharedInstance()->tilloraImpl()->setProperties(configure(change));
}

std::shared_ptr<TestPinPad> EngineTest::connectPinPad() {
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    std::optional<vplatform::Error> error;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The function
    // therefore goes on after a failure and may return null or a pad that is not ready.
    EXPECT_TRUE(tillora()->connectToPinPadError(host_, &error)) << (error ? error->code : 0);
    EXPECT_TRUE(eventually([&] { return host_->has("pinpadInitialised 1 none"); }));
    std::lock_guard lock(padsMutex_);
    return pads_.empty() ? nullptr : pads_.back();
}

}  // namespace vendamo::testing
