/*
 * Drives one Castles reader over an accessory session: it finds the reader, opens the streams,
 * queues commands out and turns the bytes coming back into answers. status_ names the command
 * whose answer is awaited, so it is set before the command is sent, and routeAnswer picks the
 * handler by it. Transaction, file and gateway steps are passed to flow_, while the helper holds
 * the marks that decide whether a transaction may still complete. initializeDevice must run before
 * anything is sent or read, since it sets up both.
 */
#include "corvanta/castles/corvanta_middleware_castle.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <mutex>

#include "corvanta/castles/corvanta_castle_flow.h"
#include "corvanta/castles/corvanta_castle_tag_table.h"
#include "corvanta/castles/corvanta_castle_tlv_parser.h"
#include "corvanta/castles/corvanta_castle_transaction_flow.h"
#include "corvanta/castles/corvanta_middleware_delegate.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_hex.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/detail/corvanta_shared.h"
#include "corvanta/common/detail/corvanta_text.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {

namespace {

using corvanta_shared::approved;
using corvanta_text::leadingNumber;
using corvanta_text::lower;
using vplatform::Bytes;
using vplatform::Value;
using vplatform::accessory::AccessoryManager;
using vplatform::accessory::Session;
using vplatform::accessory::Stream;
using vplatform::accessory::StreamEvent;

// The pause between asking the reader for one terminal file's hash and the next.
constexpr auto kFileHashPause = std::chrono::seconds(3);

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The part of a text from `at`, at most `count` long; empty past the end.
std::string_view part(std::string_view text, std::size_t at, std::size_t count = std::string_view::npos) {
    // substr throws when the start lies past the end, so short answers are caught here.
    // part("a1b2c3", 2, 2) gives "b2", and a start of 8 gives an empty view.
    return at > text.size() ? std::string_view() : text.substr(at, count);
}

}  // namespace

// A newly made object still needs initializeDevice(). The facade builds its session with
// make_shared instead, so that one is a different object.
std::shared_ptr<CorvantaMiddleware_Castle> CorvantaMiddleware_Castle::getInstance() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaMiddleware_Castle>();
    std::lock_guard lock(shared.mutex);
    if (!shared.instance) shared.instance = std::make_shared<CorvantaMiddleware_Castle>();
    return shared.instance;
}

void CorvantaMiddleware_Castle::resetForTesting() {
    std::shared_ptr<CorvantaMiddleware_Castle> old;
    {
        auto& shared = corvanta_shared::sharedInstance<CorvantaMiddleware_Castle>();
        std::lock_guard lock(shared.mutex);
        old.swap(shared.instance);
    }
}

CorvantaMiddleware_Castle::CorvantaMiddleware_Castle() = default;

CorvantaMiddleware_Castle::~CorvantaMiddleware_Castle() {
    // Delayed work is posted with this object as its owner, so a file-hash step still waiting is
    // dropped here.
    if (const auto main = vplatform::MainQueue::existing()) main->cancelAll(this);
    connectObserver_.reset();
    disconnectObserver_.reset();
    if (registeredForNotifications_)
        AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
    setupSession(nullptr);
}

// Counts the unsent rest of each queued command: one of 10 bytes with 4 written and one of 6
// untouched give 12.
std::size_t CorvantaMiddleware_Castle::pendingWriteBytes() const {
    std::size_t count = 0;
    for (const auto& command : outgoing_) count += command.bytes.size() - command.written;
    return count;
}

void CorvantaMiddleware_Castle::log(const std::string& line) const {
    if (paymentCastleHelperMethod_) paymentCastleHelperMethod_->debugLog(line, std::nullopt);
}

// Calls the delegate only if it is still alive and says it handles the selector. The local shared
// pointer keeps it alive for the whole call, even if the callback drops the last other reference.
template <class Call>
void CorvantaMiddleware_Castle::report(std::string_view selector, Call&& call) {
    const auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(selector)) call(*delegate);
}

// ---- Link ---------------------------------------------------------------------------------------

void CorvantaMiddleware_Castle::initializeDevice() {
    isConnected_ = false;
    autoGetMerchantCap_ = false;
    openAccessory_.reset();
    isReadyToWrite_ = false;
    isFirstTimeConnect_ = true;
    holdDeviceInfo_ = Value::object();
    paymentCastleHelperMethod_ = CorvantaCastleHelperMethod::getInstance();
    // weak_from_this() gives an empty pointer until a shared_ptr owns the object, so this setup
    // cannot move into the constructor.
    paymentCastleHelperMethod_->setDelegate(weak_from_this());
    paymentCastleHelperMethod_->initializeMiddlewareValue();
    middlewareSetting_ = CorvantaMiddlewareSettings::getInstance();
    // Kept across repeated calls, and needed before the scan: connecting asks for merchant
    // capabilities through flow_, and that request is dropped while it is null.
    if (!flow_) flow_ = std::make_shared<CorvantaCastleTransactionFlow>(weak_from_this());
    stopDataSession();

    auto& manager = AccessoryManager::sharedAccessoryManager();
    const std::weak_ptr<CorvantaMiddleware_Castle> weak = weak_from_this();
    // A strong capture would make a cycle, since the observer is a member, and the object would
    // stay alive through its own observer. The weak one also lets a late notification pass without
    // effect.
    connectObserver_ = vplatform::ScopedObserver(vplatform::accessory::EAAccessoryDidConnectNotification,
                                                 nullptr, [weak](const vplatform::Notification& n) {
                                                     if (const auto self = weak.lock())
                                                         self->_accessoryDidConnect(n);
                                                 });
    disconnectObserver_ =
        vplatform::ScopedObserver(vplatform::accessory::EAAccessoryDidDisconnectNotification, nullptr,
                                  [weak](const vplatform::Notification& n) {
                                      if (const auto self = weak.lock()) self->_accessoryDidDisconnect(n);
                                  });
    // Registered once however often this runs, to match the single unregister in the destructor.
    if (!registeredForNotifications_) {
        manager.registerForLocalNotifications();
        registeredForNotifications_ = true;
    }
    scanForDevices();
}

// Looks for an attached accessory that speaks the Castles protocol and opens a session on the
// first one found. It does nothing while connected, so connect notices and connectDevice() can
// both call it. If the session can't be opened, openAccessory_ stays set and isConnected_ stays
// false.
void CorvantaMiddleware_Castle::scanForDevices() {
    if (isConnected_) return;
    updatingInProgress_ = false;
    accessoriesArrayList_.clear();
    foundAccessoriesAryList_ = AccessoryManager::sharedAccessoryManager().connectedAccessories();
    for (const auto& accessory : foundAccessoriesAryList_) {
        const auto& protocols = accessory->protocolStrings();
        if (std::find(protocols.begin(), protocols.end(), vplatform::accessory::kProtocolCastles) !=
            protocols.end()) {
            accessoriesArrayList_.push_back(accessory);
        }
    }
    if (accessoriesArrayList_.empty()) return;
    openAccessory_ = accessoriesArrayList_.front();
    openAccessory_->setDelegate(weak_from_this());
    setupSession(nullptr);
    // Assigned directly rather than through setupSession(), which would open the streams at once;
    // here they open only after the delegate has heard of the connection.
    session_ = Session::initWithAccessoryForProtocol(openAccessory_, vplatform::accessory::kProtocolCastles);
    if (!session_) {
        isConnected_ = false;
        return;
    }
    isConnected_ = true;
    if (isFirstTimeConnect_) getMerchantCapabilities(true);
    report("deviceConnected", [](CorvantaMiddlewareDelegate& d) { d.deviceConnected(); });
    // The delegate may have closed the link inside deviceConnected(), so the session is checked
    // again.
    if (session_) openStreams();
}

// Delegate and run loop are set before open(), so that the opening events have somewhere to go.
// The loop is remembered because setupSession() must take the streams off the same one.
void CorvantaMiddleware_Castle::openStreams() {
    streamLoop_ = vplatform::MainQueue::shared();
    for (Stream* stream : {static_cast<Stream*>(session_->inputStream().get()),
                           static_cast<Stream*>(session_->outputStream().get())}) {
        stream->setDelegate(weak_from_this());
        stream->scheduleInRunLoop(streamLoop_);
        stream->open();
    }
}

void CorvantaMiddleware_Castle::connectDevice() {
    if (!isConnected_) scanForDevices();
}

void CorvantaMiddleware_Castle::goOnline() {
    log("Device go online");
    connectDevice();
}

// Reports only if connected, and the delegate is told before the flag falls, so isDeviceOnline()
// still answers true inside the callback. Setting isFirstTimeConnect_ makes the next connection
// ask for the merchant capabilities again.
void CorvantaMiddleware_Castle::disconnectDevice() {
    if (!isConnected_) return;
    isFirstTimeConnect_ = true;
    report("deviceDisconnected", [](CorvantaMiddlewareDelegate& d) { d.deviceDisconnected(); });
    isConnected_ = false;
    closeConnection();
}

// Differs from disconnectDevice() in two ways: the delegate is told even when nothing was
// connected, and isFirstTimeConnect_ is left as it was.
void CorvantaMiddleware_Castle::goOffline() {
    log("Device go offline");
    report("deviceDisconnected", [](CorvantaMiddlewareDelegate& d) { d.deviceDisconnected(); });
    isConnected_ = false;
    closeConnection();
}

bool CorvantaMiddleware_Castle::isDeviceOnline() {
    // The reader's own text, logged on every call whatever the answer.
    log("Device is offline");
    return isConnected_;
}

// Drops half-sent commands and half-read answers along with the session; carried over, they would
// mix with the next link's bytes. Clearing isReadyToWrite_ makes the next link's first free-space
// event ask for device information again.
void CorvantaMiddleware_Castle::closeConnection() {
    stopDataSession();
    openAccessory_.reset();
    foundAccessoriesAryList_.clear();
    outgoing_.clear();
    assembler_.clear();
    isReadyToWrite_ = false;
    isConnected_ = false;
}

void CorvantaMiddleware_Castle::stopDataSession() { setupSession(nullptr); }

// Closes whatever session is current, then takes over the given one and opens its streams; with
// null it is a plain close. Late events from the old streams are ignored, since
// streamHandleEvent() compares them with the current session's.
void CorvantaMiddleware_Castle::setupSession(std::shared_ptr<Session> session) {
    if (session_) {
        for (Stream* stream : {static_cast<Stream*>(session_->inputStream().get()),
                               static_cast<Stream*>(session_->outputStream().get())}) {
            stream->close();
            if (streamLoop_) stream->removeFromRunLoop(streamLoop_);
        }
    }
    session_ = std::move(session);
    if (session_) openStreams();
}

void CorvantaMiddleware_Castle::_accessoryDidConnect(const vplatform::Notification& notification) {
    if (const auto accessory =
            AccessoryManager::sharedAccessoryManager().accessoryFromNotification(notification)) {
        accessoriesArrayList_.push_back(accessory);
    }
    scanForDevices();
}

void CorvantaMiddleware_Castle::_accessoryDidDisconnect(const vplatform::Notification& notification) {
    const auto accessory = AccessoryManager::sharedAccessoryManager().accessoryFromNotification(notification);
    // A headset or another reader leaving says nothing about this link.
    if (!accessory || !openAccessory_ || accessory != openAccessory_) return;
    // Read before isConnected_ is cleared: a loss while connected gives false, so the reader's
    // return skips the capability request, and a loss with no session opened gives true.
    isFirstTimeConnect_ = !isConnected_;
    report("deviceDisconnected", [](CorvantaMiddlewareDelegate& d) { d.deviceDisconnected(); });
    isConnected_ = false;
    closeConnection();
}

// Opens a session on the first listed accessory's first protocol just to close its streams and
// take off the delegates, then forgets the stored information and the list. The live session_ and
// isConnected_ are not touched.
void CorvantaMiddleware_Castle::disconnectAccessory() {
    autoGetMerchantCap_ = false;
    try {
        if (!accessoriesArrayList_.empty()) {
            const auto accessory = accessoriesArrayList_.front();
            accessory->setDelegate(weak_from_this());
            const auto& protocols = accessory->protocolStrings();
            if (!protocols.empty() && !protocols.front().empty()) {
                if (const auto session =
                        Session::initWithAccessoryForProtocol(accessory, protocols.front())) {
                    for (Stream* stream : {static_cast<Stream*>(session->inputStream().get()),
                                           static_cast<Stream*>(session->outputStream().get())}) {
                        stream->close();
                        if (streamLoop_) stream->removeFromRunLoop(streamLoop_);
                        stream->setDelegate({});
                    }
                }
                accessory->setDelegate({});
            }
        }
    } catch (const std::exception&) {
    }
    holdDeviceInfo_ = Value::object();
    accessoriesArrayList_.clear();
}

// Copies the bytes into the queue and tries to write at once. Null, or a length of zero or less,
// is ignored.
void CorvantaMiddleware_Castle::sendAndLength(const std::uint8_t* bytes, std::int32_t length) {
    if (!bytes || length <= 0) return;
    // A command that has not begun to go out is superseded: its answer would be read as the new one's.
    std::erase_if(outgoing_, [](const Outgoing& command) { return command.written == 0; });
    // Only a command partly on the wire can still be ahead of this one; it has to be finished, or
    // the reader would take the new bytes as its remainder.
    outgoing_.push_back({Bytes(bytes, bytes + length), 0});
    writeDataToOutputStream();
}

void CorvantaMiddleware_Castle::send(const Bytes& command) {
    sendAndLength(command.data(), static_cast<std::int32_t>(command.size()));
}

void CorvantaMiddleware_Castle::writeDataToOutputStream() {
    if (outgoing_.empty()) return;
    // Without a session there is nowhere to write: the command is lost, as on a write error.
    if (!session_) {
        outgoing_.clear();
        return;
    }
    auto& out = *session_->outputStream();
    // A stream not open yet is no failure: it reports space once open.
    if (out.streamStatus() == vplatform::accessory::StreamStatus::NotOpen) return;
    // One write per attempt; the stream reports space again while it takes more, and each report
    // writes on.
    Outgoing& head = outgoing_.front();
    const std::size_t left = head.bytes.size() - head.written;
    const long taken = out.write(head.bytes.data() + head.written, left);
    // A negative count is a write error, and a count above what was offered would run `written`
    // past the end. Either empties the whole queue but leaves the session open.
    if (taken < 0 || static_cast<std::size_t>(taken) > left) {
        outgoing_.clear();
        return;
    }
    // Zero taken is fine: the command stays at the head and the next space event tries again. With
    // 10 bytes and 6 taken, the next write starts at offset 6 with 4 left.
    head.written += static_cast<std::size_t>(taken);
    if (head.written == head.bytes.size()) outgoing_.pop_front();
}

void CorvantaMiddleware_Castle::streamHandleEvent(Stream& stream, StreamEvent event) {
    // A delegate callback below may release the last outside reference; this one holds the object
    // until the event is done.
    const auto keepAlive = shared_from_this();
    if (!session_) return;
    const bool isInput = &stream == session_->inputStream().get();
    const bool isOutput = &stream == session_->outputStream().get();
    if (!isInput && !isOutput) return;  // a stream of a session already closed
    switch (event) {
        case StreamEvent::OpenCompleted:
            if (isConnected_ && isReadyToWrite_) autoReadDeviceInfo();
            break;
        case StreamEvent::HasSpaceAvailable:
            if (!isOutput) break;
            // The first space report on a connected link starts the automatic device information
            // request; later ones only continue the writing. The flag is set before the request
            // goes out.
            if (!isReadyToWrite_ && isConnected_) {
                isReadyToWrite_ = true;
                autoReadDeviceInfo();
            } else {
                isReadyToWrite_ = true;
            }
            writeDataToOutputStream();
            break;
        case StreamEvent::HasBytesAvailable:
            if (isInput) readAnswers();
            break;
        default:
            break;
    }
}

// Works in two steps: first everything available goes into the assembler, then whole frames are
// cut from it. One read may end in the middle of a frame or hold several, so a read is not taken
// as an answer.
void CorvantaMiddleware_Castle::readAnswers() {
    auto& in = *session_->inputStream();
    std::array<std::uint8_t, kReadChunk> chunk{};
    while (in.hasBytesAvailable()) {
        const long count = in.read(chunk.data(), chunk.size());
        if (count <= 0) break;
        assembler_.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
    }
    // Handling an answer may close the link, which nulls session_ and ends the loop before more
    // frames of the old link are handled.
    while (session_) {
        const auto cut = assembler_.next();
        if (cut.kind == CorvantaCastleFrameAssembler::Kind::NeedMore) break;
        if (cut.kind == CorvantaCastleFrameAssembler::Kind::BadCheck) {
            log("\nDropped a reader answer whose check byte is wrong");
            continue;
        }
        // Handlers work on lower-case hex, two digits per byte, so digit 4 of the text, counted
        // from 0, starts the third byte.
        const std::string answer = corvantaHexText(cut.frame, false);
        try {
            routeAnswer(answer);
        } catch (const std::exception& e) {
            log(std::string("\nUnexpected exception caught ") + e.what());
        }
    }
}

// ---- Answer routing -----------------------------------------------------------------------------

void CorvantaMiddleware_Castle::routeAnswer(const std::string& answer) {
    const auto& helper = *paymentCastleHelperMethod_;
    switch (status_) {
        case kPendingFinish:
            finishAnswer(answer);
            break;
        case kPendingEndingCommand:
            status_ = kPendingNothing;
            break;
        // Answers in these states are dropped and status_ stays as it is.
        case kPendingNothing:
        case kPendingNamedFileHash:
        case kPendingVerifyWrite:
        case kPendingReset:
        case kPendingSetClock:
        case kPendingKsn:
        case kPendingNone:
        case kPendingQuickChip:
            break;
        case kPendingSelectForRead:
            if (fileTransfer_.isReadFile && helper.parseRespondData(answer) == "0000" && flow_) {
                flow_->startReadingFile();
            }
            break;
        case kPendingFileHash:
            fileHashAnswer(answer);
            break;
        case kPendingSelectForWrite:
            if (!flow_) break;
            if (!answer.empty() && helper.parseRespondData(answer) == "0000") {
                flow_->getFileDataToWrite();
            } else {
                flow_->fileTransferRefused();
            }
            break;
        case kPendingWriteBlock:
            fileBlockAnswer(answer);
            break;
        case kPendingCloseWrite:
            fileClosedAnswer();
            break;
        case kPendingDeviceInfo:
            deviceInfoAnswer(answer, false);
            break;
        case kPendingAutoDeviceInfo:
            deviceInfoAnswer(answer, true);
            break;
        case kPendingCancel:
            cancelAnswer();
            break;
        default:  // the start answer, and any code nobody else reads
            // The first two bytes are cut off; an answer shorter than that is passed on as empty
            // text.
            if (flow_) flow_->parseStartTransInfo(std::string(part(answer, 4)));
            break;
    }
}

// Takes the reader's final answer to a transaction: it reads the command and tags, voids an
// approval the card then declined, moves to the other interface if needed, and otherwise reports
// the completion. A void is decided on before the response is overwritten with the decline.
void CorvantaMiddleware_Castle::finishAnswer(const std::string& raw) {
    auto& helper = *paymentCastleHelperMethod_;
    const std::shared_ptr<CorvantaTransactionResponse> response = finishTransResponse_;
    status_ = kPendingEndingCommand;
    if (raw.size() > 5) {
        // Drops two bytes in front and one at the end. With 12 digits the body is digits 4 to 9,
        // counted from 0, of which 4 and 5 are the command and the rest tags.
        const std::string_view body = part(raw, 4, raw.size() - 6);
        const long command = leadingNumber(part(body, 0, 2));
        CorvantaCastleTLVParser parser;
        helper.setSecondGenACTags(parser.parseTag(upper(part(body, 2))));
        const auto& tags = helper.secondGenACTags();
        log("second gen ac command: " + std::to_string(command));
        if (helper.debugLogOn())
            log("\nsecond gen ac continue payment tag:\n " +
                (tags ? vplatform::describe(CorvantaCastleTagTable::maskedForLog(*tags))
                      : std::string("(null)")));
        const std::string cmd = lower(transactionCmd_.value_or(""));
        if (tags && !tags->empty() && (cmd == "cc:sale" || cmd == "cc:authonly") && flow_)
            flow_->captureTrans();
        if (command == kAnswerChipDeclined || command == kAnswerContactlessDeclined) {
            // A release is sent only if the result had gone out and the response was approved;
            // otherwise the response is just marked declined.
            if (helper.resultSent() && approved(response)) {
                log(command == kAnswerChipDeclined
                        ? "\nCommand is 43, ICC declined response, sending void release"
                        : "\nCommand is 45, NFC declined response, sending void release");
                sendVoidRelease(std::nullopt);
            }
            if (response) {
                response->Status = "Declined";
                response->Result = "D";
                response->Error = "Card Declined";
            }
        }
        changeContactlessInterface(response);
    }
    // Starts the held request over at the other interface. Unless completion is untracked the
    // method returns without reporting, since a report here would use up the single completion the
    // restarted transaction still needs.
    if (flow_ && flow_->checkChangeInterfaceRequire(response)) {
        log("\nChange interface is true in second gen ac");
        helper.setChangeInterfaceRequire(true);
        startTransaction(holdStartTransInfoDict_);
        changeContactlessInterface(response);
        // The transaction goes on at the other interface and completes there, once.
        if (helper.completion() != CorvantaCastleHelperMethod::Completion::Untracked) return;
    }
    // From here a late cancel answer finds the transaction completed and reports nothing.
    helper.setTransactionCompleted(true);
    // The byte right after the command, digits 6 and 7. The size check below, more than 9 digits,
    // asks for at least five whole bytes.
    const std::string_view cardError = part(raw, 6, 2);
    if (raw.size() > 9 && (cardError == "04" || cardError == "03") && helper.resultSent() &&
        approved(response)) {
        log("\nError code from the card is either 04 or 03, and result has been sent to gateway with an "
            "approval "
            "response. Sending void release and declines the transaction");
        sendVoidRelease(response->RefNum);
        response->Result = "D";
        response->Status = "Declined";
        response->Error = "Declined";
    }
    reportTransactionComplete(response);
}

// The single gate for completions. Untracked ones pass without being marked; an open one is marked
// reported before the delegate is called, so a second completion, even from inside the callback,
// is dropped.
void CorvantaMiddleware_Castle::reportTransactionComplete(
    std::shared_ptr<CorvantaTransactionResponse> response) {
    auto& helper = *paymentCastleHelperMethod_;
    using Completion = CorvantaCastleHelperMethod::Completion;
    if (helper.completion() == Completion::Reported) {
        log("\nA second completion of the same transaction was dropped");
        return;
    }
    if (helper.completion() == Completion::Open) helper.setCompletion(Completion::Reported);
    if (flow_) flow_->transactionReported();
    report("transactionComplete:", [&](CorvantaMiddlewareDelegate& d) { d.transactionComplete(response); });
}

void CorvantaMiddleware_Castle::cancelAnswer() {
    auto& helper = *paymentCastleHelperMethod_;
    status_ = kPendingNothing;
    // Once the card data went to the gateway, or the transaction ended, it completes on its own path.
    if (helper.resultSent() || helper.transactionCompleted()) return;
    helper.setTransactionCompleted(true);
    auto response = std::make_shared<CorvantaTransactionResponse>();
    response->Status = "Cancelled";
    response->Error = "Transaction Cancelled";
    log("\nManually cancel the transaction");
    reportTransactionComplete(response);
}

// The parsed information is stored in both cases. An automatic read goes on to set the reader's
// clock and tells the delegate nothing; a requested one is reported.
void CorvantaMiddleware_Castle::deviceInfoAnswer(const std::string& answer, bool automatic) {
    log(std::string(automatic ? "\nAuto Reading Raw response data from get device info command: "
                              : "\nReading Raw response data from get device info command: ") +
        answer);
    holdDeviceInfo_ = paymentCastleHelperMethod_->parseDeviceInfo(answer);
    if (automatic) {
        sendSetRTCCmd();
        return;
    }
    report("readDeviceInfoComplete:",
           [&](CorvantaMiddlewareDelegate& d) { d.readDeviceInfoComplete(holdDeviceInfo_); });
}

void CorvantaMiddleware_Castle::fileHashAnswer(const std::string& answer) {
    log("Read file return status: " + answer);
    auto& files = fileTransfer_;
    // readFileCount is an index that counts down: from 2 it takes entries 2, 1 and 0, then stands
    // at -1, and later answers are ignored.
    if (files.readFileCount < 0) return;
    CorvantaTerminalConfigClass entry;
    entry.fileName =
        files.holdRemoteConfigFileArry.at(static_cast<std::size_t>(files.readFileCount)).fileName;
    entry.hashString = paymentCastleHelperMethod_->parseConfigHashString(answer);
    files.terminalConfigFileArry.push_back(std::move(entry));
    --files.readFileCount;
    const std::weak_ptr<CorvantaMiddleware_Castle> weak = weak_from_this();
    // Runs after the last entry too, with the count at -1, so the flow is called once more when
    // the list is done. This object is the owner, so that the destructor can cancel the step.
    vplatform::MainQueue::shared()->postAfter(
        kFileHashPause,
        [weak] {
            const auto self = weak.lock();
            if (self && self->flow_) self->flow_->getTerminalFileHash();
        },
        this);
}

// While blocks remain, an answer of 0000 fetches and sends the next one, and any other code goes
// to the refusal path. Once startWriteIndex reaches totalWriteFileCount the write is closed
// instead.
void CorvantaMiddleware_Castle::fileBlockAnswer(const std::string& answer) {
    auto& files = fileTransfer_;
    if (files.startWriteIndex < files.totalWriteFileCount) {
        // Anything but a plain success stops the write here.
        if (!flow_) return;
        if (!answer.empty() && paymentCastleHelperMethod_->parseRespondData(answer) == "0000") {
            flow_->writeFileDataToDevice(flow_->getSubDataToWrite());
        } else {
            flow_->fileTransferRefused();
        }
        return;
    }
    if (flow_) flow_->closingWriteBinary();
}

// With a restart required the file is verified and stays on the list. Otherwise the last entry is
// taken off: with three files listed, two answers start another round and the third ends the
// update.
void CorvantaMiddleware_Castle::fileClosedAnswer() {
    if (paymentCastleHelperMethod_->isRequireRestart()) {
        if (flow_) flow_->verifyWriteBinary();
        return;
    }
    auto& files = fileTransfer_.filesToUpdateArry;
    if (!files.empty()) files.pop_back();
    if (!files.empty()) {
        if (flow_) flow_->updateTerminalConfigs();
        return;
    }
    updatingInProgress_ = false;
    if (flow_) flow_->terminalUpdateEnded();
    report("updateTerminalConfigComplete", [&](CorvantaMiddlewareDelegate& d) {
        log("Update file completed");
        d.updateTerminalConfigComplete();
    });
}

// ---- Device information -------------------------------------------------------------------------

void CorvantaMiddleware_Castle::readDeviceInfo() {
    status_ = kPendingDeviceInfo;
    const Bytes command = paymentCastleHelperMethod_->getDeviceInfoCmd();
    log("Start read device command: " + paymentCastleHelperMethod_->convertByteArrayToHexString(command));
    send(command);
}

// Sends the same command as readDeviceInfo(), but under a state that leads on to setting the clock
// instead of a report.
void CorvantaMiddleware_Castle::autoReadDeviceInfo() {
    status_ = kPendingAutoDeviceInfo;
    const Bytes command = paymentCastleHelperMethod_->getDeviceInfoCmd();
    log("Start read device command: " + paymentCastleHelperMethod_->convertByteArrayToHexString(command));
    send(command);
}

void CorvantaMiddleware_Castle::sendSetRTCCmd() {
    status_ = kPendingSetClock;
    send(paymentCastleHelperMethod_->setDeviceRTC());
}

// ---- Handed to the flow -------------------------------------------------------------------------

void CorvantaMiddleware_Castle::startTransaction(std::shared_ptr<Value> request) {
    // flow_ is null until initializeDevice() has run; a request before that, here and in the
    // methods below, is dropped without a report.
    if (flow_) flow_->startTransaction(std::move(request));
}
void CorvantaMiddleware_Castle::cancelTransaction() {
    if (flow_) flow_->cancelTransaction();
}
void CorvantaMiddleware_Castle::voidTransaction(const std::optional<std::string>& refNum) {
    if (flow_) flow_->voidTransaction(refNum);
}
void CorvantaMiddleware_Castle::captureSignature(std::shared_ptr<Value> request) {
    if (flow_) flow_->captureSignature(std::move(request));
}
void CorvantaMiddleware_Castle::adjustTransaction(std::shared_ptr<Value> request) {
    if (flow_) flow_->adjustTransaction(std::move(request));
}
void CorvantaMiddleware_Castle::changeContactlessInterface(
    const std::shared_ptr<CorvantaTransactionResponse>& r) {
    if (flow_) flow_->changeContactlessInterface(r);
}
void CorvantaMiddleware_Castle::sendVoidRelease(const std::optional<std::string>& refNum) {
    if (flow_) flow_->sendVoidRelease(refNum);
}
void CorvantaMiddleware_Castle::getReceipt(const std::optional<std::string>& refNum) {
    if (flow_) flow_->getReceipt(refNum);
}
void CorvantaMiddleware_Castle::getMerchantCapabilities(bool automatic) {
    if (flow_) flow_->getMerchantCapabilities(automatic);
}
void CorvantaMiddleware_Castle::getMerchantCapabilitiesComplete(const std::optional<Value>& reply) {
    if (flow_) flow_->getMerchantCapabilitiesComplete(reply);
}
void CorvantaMiddleware_Castle::getTerminalFileHash(const std::string& fileName) {
    if (flow_) flow_->getTerminalFileHashOf(fileName);
}
void CorvantaMiddleware_Castle::findFileFromDevice(const std::string& fileName) {
    if (flow_) flow_->findFileFromDevice(fileName);
}
void CorvantaMiddleware_Castle::readFileFromDevice(const std::string& fileName) {
    if (flow_) flow_->readFileFromDevice(fileName);
}
void CorvantaMiddleware_Castle::updateFile(const std::string& fileName, const std::optional<Bytes>& content) {
    if (flow_) flow_->updateFile(fileName, content);
}
void CorvantaMiddleware_Castle::getKSN() {
    if (flow_) flow_->getKSN();
}
void CorvantaMiddleware_Castle::getListOfCerts() {
    if (flow_) flow_->getListOfCerts();
}
void CorvantaMiddleware_Castle::createCertKeys(const Value& certInfo) {
    if (flow_) flow_->createCertKeys(certInfo);
}
void CorvantaMiddleware_Castle::sendLogToGateway(const Value& logInfo) {
    if (flow_) flow_->sendLogToGateway(logInfo);
}
void CorvantaMiddleware_Castle::sendLogComplete(const std::optional<Value>& reply) {
    if (flow_) flow_->sendLogComplete(reply);
}

// ---- Relays -------------------------------------------------------------------------------------

void CorvantaMiddleware_Castle::createCertKeyComplete(const std::optional<Value>& reply) {
    // The replies in this group bypass flow_ and go straight to the delegate, or nowhere if it
    // does not name the selector.
    report("createCertKeyComplete:", [&](CorvantaMiddlewareDelegate& d) { d.createCertKeyComplete(reply); });
}

void CorvantaMiddleware_Castle::captureSignatureComplete(std::shared_ptr<CorvantaTransactionResponse> reply) {
    report("captureSignatureComplete:",
           [&](CorvantaMiddlewareDelegate& d) { d.captureSignatureComplete(reply); });
}

void CorvantaMiddleware_Castle::adjustTranstionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) {
    // The selector's spelling matters: respondsTo() is asked for exactly this text, so a delegate
    // has to use the same one.
    report("adjustTranstionComplete:",
           [&](CorvantaMiddlewareDelegate& d) { d.adjustTranstionComplete(reply); });
}

void CorvantaMiddleware_Castle::delegateVoidCompleted(std::shared_ptr<CorvantaTransactionResponse> reply) {
    report("voidTransactionCompleted:",
           [&](CorvantaMiddlewareDelegate& d) { d.voidTransactionCompleted(reply); });
}

}  // namespace vendamo
