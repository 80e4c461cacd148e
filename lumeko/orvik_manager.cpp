/*
 * Keeps one accessory session open and turns its byte stream into answers for waiting commands and
 * events for a delegate. A serial number is chosen first; opening a session for it then hooks both
 * streams to a run loop. Incoming bytes gather in readStack_, are cut into frames, joined when
 * chained, and queued in deliveries_, from which deliverPending() hands them out. Outgoing bytes
 * wait in writeStack_ until the output stream has room. A command's completion has to be queued
 * before its answer is handed out, because an answer that finds the queue empty is dropped.
 */
#include "lumeko/orvik_manager.h"

#include <algorithm>

#include "lumeko/mpi_util.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/user_defaults.h"

namespace draviton {
namespace {

using vplatform::accessory::AccessoryManager;
using vplatform::accessory::StreamEvent;

constexpr const char* kOrvikLogTag = "Lumeko";
// The size of one read, not a limit on a frame: readStreamData() appends each piece to readStack_,
// so 700 waiting bytes take at least three reads, of 288, 288 and 124.
constexpr std::size_t kReadChunk = 288;

void storePriorityDevice(const std::string& serial) {
    auto& defaults = vplatform::UserDefaults::standard();
    defaults.setObjectForKey(vplatform::Value(serial), kLumekoPriorityDeviceIdentifyKey);
    defaults.synchronize();
}

bool offers(const Accessory& accessory, const std::string& name) {
    const auto& offered = accessory.protocolStrings();
    return std::find(offered.begin(), offered.end(), name) != offered.end();
}

}  // namespace

// The shared pointer is allocated once and never deleted, so the shared manager is not destroyed
// at program exit and its destructor does not run then. Initialisation of the local static is
// thread-safe.
std::shared_ptr<OrvikManager> OrvikManager::sharedInstance() {
    static const auto& instance = *new std::shared_ptr<OrvikManager>(std::make_shared<OrvikManager>());
    return instance;
}

OrvikManager::OrvikManager() = default;

OrvikManager::~OrvikManager() {
    std::lock_guard lock(mutex_);
    closeSessionLocked();
}

// The session is closed first, while the run loop and streams it must detach from are still known.
// The serial number kept in UserDefaults survives this call, so a later selectPriorityDevice() can
// still find it.
void OrvikManager::resetForTesting() {
    std::lock_guard lock(mutex_);
    closeSessionLocked();
    delegate_.reset();
    protocolNames_.clear();
    priorityDeviceIdentify_.reset();
    targetDevice_ = 1;
    answerChain_.clear();
    eventChain_.clear();
    foreignFrames_ = 0;
    allProtocolNames_.clear();
}

std::shared_ptr<OrvikManagerDelegate> OrvikManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// The delegate is held weakly, so the caller must keep it alive. Events handed out after it is
// gone are discarded, not saved for the next delegate.
void OrvikManager::setDelegate(std::weak_ptr<OrvikManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::vector<std::string> OrvikManager::protocolNames() const {
    std::lock_guard lock(mutex_);
    return protocolNames_;
}

void OrvikManager::setProtocolNames(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    protocolNames_ = std::move(names);
}

std::optional<std::string> OrvikManager::priorityDeviceIdentify() const {
    std::lock_guard lock(mutex_);
    return priorityDeviceIdentify_;
}

// Changes the choice in memory only. UserDefaults is written when selectPriorityDevice() ends with
// a choice or when a session opens.
void OrvikManager::setPriorityDeviceIdentify(std::optional<std::string> serialNumber) {
    std::lock_guard lock(mutex_);
    priorityDeviceIdentify_ = std::move(serialNumber);
}

unsigned long OrvikManager::targetDevice() const {
    std::lock_guard lock(mutex_);
    return targetDevice_;
}

// handleFrame() compares only the low byte of this number with the first byte of a frame, so 257
// accepts the same frames as 1. A change applies from the next frame handled.
void OrvikManager::setTargetDevice(unsigned long node) {
    std::lock_guard lock(mutex_);
    targetDevice_ = node;
}

std::vector<std::string> OrvikManager::allProtocolNames() const {
    std::lock_guard lock(mutex_);
    return allProtocolNames_;
}

std::optional<std::string> OrvikManager::deviceName() const {
    std::lock_guard lock(mutex_);
    if (!accessory_) return std::nullopt;
    return accessory_->name();
}

bool OrvikManager::isConnected() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

// Whole frames leave readStack_ as soon as they are processed, so what is counted here is normally
// the start of a frame whose rest has not arrived.
std::size_t OrvikManager::readableBytesLength() const {
    std::lock_guard lock(mutex_);
    return readStack_.size();
}

std::size_t OrvikManager::foreignFrameCount() const {
    std::lock_guard lock(mutex_);
    return foreignFrames_;
}

std::size_t OrvikManager::pendingCompletionCount() const {
    std::lock_guard lock(mutex_);
    return allSolicitedBlocks_.size();
}

OrvikManager::AccessoryList OrvikManager::connectedAccessories() {
    return connectedAccessoriesWithProtocolNames(protocolNames());
}

OrvikManager::AccessoryList OrvikManager::connectedAccessoriesWithProtocolName(const std::string& name) {
    return connectedAccessoriesWithProtocolNames({name});
}

// With names given, an accessory stays in the list if it offers at least one of them. With no
// names the list is unfiltered, and the call also records the protocols on offer, which
// openSession() falls back on.
OrvikManager::AccessoryList OrvikManager::connectedAccessoriesWithProtocolNames(
    const std::vector<std::string>& names) {
    AccessoryList accessories = AccessoryManager::sharedAccessoryManager().connectedAccessories();
    if (!names.empty()) {
        std::erase_if(accessories, [&](const std::shared_ptr<Accessory>& accessory) {
            return std::none_of(names.begin(), names.end(),
                                [&](const std::string& n) { return offers(*accessory, n); });
        });
        return accessories;
    }
    std::vector<std::string> all;
    for (const auto& accessory : accessories) {
        for (const auto& name : accessory->protocolStrings()) {
            if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
        }
    }
    // The union keeps first-seen order without duplicates: accessories offering {A, B} and {B, C}
    // give A, B, C. When nothing is on offer the earlier list is kept.
    if (!all.empty()) {
        std::lock_guard lock(mutex_);
        allProtocolNames_ = std::move(all);
    }
    return accessories;
}

// True means that a serial number is selected, not that its accessory is connected. The chooser
// returns nothing; it makes its choice by calling setPriorityDeviceIdentify(), which is why the
// result is read back afterwards.
bool OrvikManager::selectPriorityDevice(const PriorityDeviceChooser& chooser) {
    const AccessoryList accessories = connectedAccessories();
    const std::string stored =
        vplatform::UserDefaults::standard().stringForKey(kLumekoPriorityDeviceIdentifyKey).value_or("");
    setPriorityDeviceIdentify(std::nullopt);
    if (!stored.empty()) {
        for (const auto& accessory : accessories) {
            if (accessory->serialNumber() == stored) {
                setPriorityDeviceIdentify(accessory->serialNumber());
                break;
            }
        }
    }
    // Reached when the stored device is not connected or none was stored. The chooser is asked
    // only if there is something to choose from; otherwise the stored serial number is kept for
    // when the device comes back. A chooser that picks nothing makes the call return false and
    // leaves the stored number as it was.
    if (!priorityDeviceIdentify()) {
        if (!accessories.empty() && chooser) {
            chooser(accessories);
        } else if (!stored.empty()) {
            setPriorityDeviceIdentify(stored);
        }
    }
    const auto chosen = priorityDeviceIdentify();
    if (chosen) storePriorityDevice(*chosen);
    return chosen.has_value();
}

// If the wanted accessory is not in the list, found stays null and the call fails, unless a
// session is already open, which openSessionProtocolNames() checks first.
bool OrvikManager::openSession() {
    const auto wanted = priorityDeviceIdentify();
    if (!wanted) return false;
    std::shared_ptr<Accessory> found;
    for (const auto& accessory : connectedAccessories()) {
        if (accessory->serialNumber() == *wanted) {
            found = accessory;
            break;
        }
    }
    // This must follow the connectedAccessories() call above: with no configured names, that call
    // is what refreshes allProtocolNames_.
    auto names = protocolNames();
    if (names.empty()) names = allProtocolNames();
    return openSessionProtocolNames(found, names);
}

// Opens with the first protocol the accessory itself lists. The configured protocol names only
// decide whether the accessory is found at all; their order has no effect here.
bool OrvikManager::openSessionWithAccessorySerialNumber(const std::string& serialNumber) {
    for (const auto& accessory : connectedAccessories()) {
        if (accessory->serialNumber() != serialNumber) continue;
        if (accessory->protocolStrings().empty()) return false;
        return openSessionProtocolName(accessory, accessory->protocolStrings().front());
    }
    return false;
}

bool OrvikManager::openSessionProtocolName(const std::shared_ptr<Accessory>& accessory,
                                           const std::string& name) {
    return openSessionProtocolNames(accessory, std::vector<std::string>{name});
}

bool OrvikManager::openSessionProtocolNames(const std::shared_ptr<Accessory>& accessory,
                                            const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    // An open session counts as success whichever accessory it belongs to. To switch devices, call
    // closeSession() first.
    if (session_) return true;
    if (!accessory) return false;
    // The order of names is the order of preference: with names {B, A} and an accessory offering A
    // and B, B is used.
    const auto chosen = std::find_if(names.begin(), names.end(),
                                     [&](const std::string& name) { return offers(*accessory, name); });
    if (chosen == names.end()) return false;

    accessory_ = accessory;
    // weak_from_this() yields a usable pointer only while a shared_ptr owns the manager, so an
    // instance made any other way would receive no notices or stream events.
    accessory_->setDelegate(weak_from_this());
    std::optional<vplatform::Error> why;
    session_ = vplatform::accessory::Session::initWithAccessoryForProtocol(accessory, *chosen, &why);
    if (!session_) {
        vplatform::log(
            vplatform::LogLevel::Warning, kOrvikLogTag,
            "no session for " + *chosen + ": " + (why ? why->localizedDescription : std::string("refused")));
        return false;
    }
    // The manager keeps only weak references to the streams, so each later use has to lock them
    // and cope with null.
    auto input = session_->inputStream();
    auto output = session_->outputStream();
    inputStream_ = input;
    outputStream_ = output;
    // The loop is remembered because closing may happen on another thread, and the streams must be
    // removed from the same loop they were scheduled in.
    vplatform::RunLoop* current = vplatform::RunLoop::current();
    runLoop_ = current ? current->shared_from_this() : vplatform::MainQueue::shared();
    // Each stream is opened last, when its delegate and run loop are in place, so events caused by
    // opening have somewhere to go.
    for (vplatform::accessory::Stream* stream : {static_cast<vplatform::accessory::Stream*>(input.get()),
                                                 static_cast<vplatform::accessory::Stream*>(output.get())}) {
        stream->setDelegate(weak_from_this());
        stream->scheduleInRunLoop(runLoop_);
        stream->open();
    }
    // Recorded only after success, so a failed attempt does not replace the remembered device. It
    // also covers sessions opened without selectPriorityDevice().
    priorityDeviceIdentify_ = accessory->serialNumber();
    storePriorityDevice(accessory->serialNumber());
    return true;
}

void OrvikManager::closeSession() {
    std::lock_guard lock(mutex_);
    closeSessionLocked();
}

// The caller holds mutex_. Calling it again is harmless, since everything it touches is then
// already empty or null. Undelivered responses are discarded together with the waiting
// completions, so no answer from this session can be matched to a command of the next one.
void OrvikManager::closeSessionLocked() {
    allSolicitedBlocks_.clear();
    deliveries_.clear();
    // The streams are detached before session_ is released, and the locked pointers keep them
    // alive meanwhile. A stream that is already gone gives a null pointer and is skipped.
    if (session_) {
        auto input = inputStream_.lock();
        auto output = outputStream_.lock();
        for (vplatform::accessory::Stream* stream :
             {static_cast<vplatform::accessory::Stream*>(input.get()),
              static_cast<vplatform::accessory::Stream*>(output.get())}) {
            if (!stream) continue;
            stream->close();
            if (runLoop_) stream->removeFromRunLoop(runLoop_);
            stream->setDelegate({});
        }
    }
    inputStream_.reset();
    outputStream_.reset();
    runLoop_.reset();
    session_.reset();
    writeStack_.clear();
    readStack_.clear();
    if (accessory_) accessory_->setDelegate({});
    accessory_.reset();
}

void OrvikManager::accessoryDidDisconnect(Accessory& accessory) {
    std::shared_ptr<Accessory> gone;
    std::shared_ptr<OrvikManagerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // A late notice about an accessory of an earlier session must not close the current one.
        if (accessory_.get() != &accessory) return;
        // This copy keeps the accessory alive through the delegate call even if the delegate
        // closes the session.
        gone = accessory_;
        delegate = delegate_.lock();
    }
    if (delegate) delegate->orvikManagerAccessoryDidDisconnect(*this, gone);
    // The lock was released for the delegate, which may have closed the session or opened one with
    // another accessory. Closing only if accessory_ is still the lost one leaves such a new
    // session alone.
    std::lock_guard lock(mutex_);
    if (accessory_ == gone) closeSessionLocked();
}

// Comparing addresses with the current streams ignores late events from a closed session. Delivery
// runs after the inner block so that callbacks are not made under its lock.
void OrvikManager::streamHandleEvent(vplatform::accessory::Stream& stream, StreamEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (event == StreamEvent::HasBytesAvailable && &stream == inputStream_.lock().get()) {
            readStreamData();
        } else if (event == StreamEvent::HasSpaceAvailable && &stream == outputStream_.lock().get()) {
            writeStreamData();
        }
    }
    deliverPending();
}

void OrvikManager::writeData(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    writeStack_.insert(writeStack_.end(), bytes.begin(), bytes.end());
    // A new command gives up the answer half received; an event being received is not ours to drop.
    answerChain_.clear();
    writeStreamData();
}

// Sends what the stream takes now; the rest waits for the next HasSpaceAvailable event or
// writeData() call. If 300 bytes are queued and write() returns 200, those 200 are erased and the
// remaining 100 move to the front. A result of zero or less ends the loop with nothing removed.
void OrvikManager::writeStreamData() {
    auto output = outputStream_.lock();
    if (!output) return;
    while (output->hasSpaceAvailable() && !writeStack_.empty()) {
        const long written = output->write(writeStack_.data(), writeStack_.size());
        if (written <= 0) break;
        writeStack_.erase(writeStack_.begin(), writeStack_.begin() + written);
    }
}

void OrvikManager::readStreamData() {
    auto input = inputStream_.lock();
    if (!input) return;
    std::uint8_t chunk[kReadChunk];
    while (input->hasBytesAvailable()) {
        const long n = input->read(chunk, sizeof chunk);
        if (n <= 0) break;
        readStack_.insert(readStack_.end(), chunk, chunk + n);
    }
    processReadStack();
}

void OrvikManager::queueSolicitedBlock(MPIResponseCompletion completion) {
    std::lock_guard lock(mutex_);
    allSolicitedBlocks_.push_back(std::move(completion));
}

// An empty result has two meanings: nothing was waiting, or the oldest slot was queued without a
// completion. pendingCompletionCount() beforehand tells them apart.
MPIResponseCompletion OrvikManager::dequeueSolicitedBlock() {
    std::lock_guard lock(mutex_);
    if (allSolicitedBlocks_.empty()) return {};
    auto completion = std::move(allSolicitedBlocks_.front());
    allSolicitedBlocks_.pop_front();
    return completion;
}

// Takes the bytes away from framing: if they are the start of a frame, the rest will no longer be
// joined to them. The overload with a length returns fewer bytes when fewer are buffered.
Bytes OrvikManager::readData() {
    std::lock_guard lock(mutex_);
    return std::exchange(readStack_, {});
}

Bytes OrvikManager::readData(std::size_t length) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(length, readStack_.size());
    Bytes out(readStack_.begin(), readStack_.begin() + static_cast<std::ptrdiff_t>(n));
    readStack_.erase(readStack_.begin(), readStack_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// Feeds bytes in as if the input stream had delivered them; no open session is needed. Empty input
// returns at once and does not trigger delivery either.
void OrvikManager::receiveResponse(const Bytes& bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard lock(mutex_);
        readStack_.insert(readStack_.end(), bytes.begin(), bytes.end());
        processReadStack();
    }
    deliverPending();
}

// consumed tells how many leading bytes splitResponse() has dealt with. Only those are erased, so
// an incomplete frame at the end stays in front of the bytes that arrive next.
void OrvikManager::processReadStack() {
    std::size_t consumed = 0;
    const auto frames = MPIResponseData::splitResponse(readStack_, &consumed);
    readStack_.erase(readStack_.begin(), readStack_.begin() + static_cast<std::ptrdiff_t>(consumed));
    for (const auto& frame : frames) handleFrame(frame);
}

// Turns one frame into at most one entry in deliveries_. Frames marked as chained only add to
// their chain; the unmarked last frame ends it and produces the entry. That keeps one entry per
// answer, which matching by order depends on.
void OrvikManager::handleFrame(const Bytes& frame) {
    const bool damaged = !MPIResponseData::hasValidCheckByte(frame);
    if (damaged) {
        vplatform::log(
            vplatform::LogLevel::Warning, kOrvikLogTag,
            "dropped a frame of " + std::to_string(frame.size()) + " bytes with a wrong check byte");
    } else if (frame[0] != static_cast<std::uint8_t>(targetDevice_ & 0xFF)) {
        // Another node's frame would take one of our commands' slots. A damaged frame's address is not
        // to be trusted, so only intact frames are sorted out here.
        ++foreignFrames_;
        vplatform::log(vplatform::LogLevel::Warning, kOrvikLogTag,
                       "dropped a frame from node " + std::to_string(frame[0]));
        return;
    }
    auto response = MPIResponseData::parseResponse(frame);
    const bool unsolicited = response->isUnsolicitedResponse();
    Chain& chain = unsolicited ? eventChain_ : answerChain_;
    if (response->isChainResponse()) {
        if (damaged) {
            // The whole response is lost, but an answer still answers one command when its last frame comes.
            chain.damaged = true;
            return;
        }
        // The first frame supplies a header of three bytes for the joined response. Masking with
        // 0x40 keeps only the event bit, so 0x41 becomes 0x40: the result still counts as an event
        // but no longer carries the other flags.
        if (chain.bytes.empty()) {
            chain.bytes.push_back(response->nad().value_or(0));
            chain.bytes.push_back(response->pcb().value_or(0) & 0x40);
            chain.bytes.push_back(0xFF);  // the joined body may exceed one length byte
        }
        chain.bytes.insert(chain.bytes.end(), response->body().begin(), response->body().end());
        return;
    }
    // Reached only with a last or single frame. One damaged frame anywhere in the chain spoils the
    // whole, so the intact parts are thrown away and the chain is ready for the next response.
    if (damaged || chain.damaged) {
        chain.clear();
        // A lost event answers no command; a lost answer still answers the oldest one.
        if (!unsolicited)
            deliveries_.push_back(MPIResponseData::hostFailureResponse(cSW1Damaged, cSW2Damaged));
        return;
    }
    // The last frame adds its body, then its status words and check byte. Bodies of 3 and 2 bytes
    // with both status words give 3 + 5 + 2 + 1 = 11 bytes. The check byte is the last frame's own
    // and does not cover the joined bytes; each frame was checked separately before.
    if (!chain.bytes.empty()) {
        chain.bytes.insert(chain.bytes.end(), response->body().begin(), response->body().end());
        if (response->sw1()) chain.bytes.push_back(*response->sw1());
        if (response->sw2()) chain.bytes.push_back(*response->sw2());
        chain.bytes.push_back(response->lrc().value_or(0));
        response = MPIResponseData::parseResponse(chain.bytes);
        chain.clear();
    }
    deliveries_.push_back(std::move(response));
}

// One thread at a time hands out what was received, oldest first, with the lock released around every
// call; a thread that finds another one at it leaves its deliveries to that one, so order holds.
void OrvikManager::deliverPending() {
    {
        std::lock_guard lock(mutex_);
        if (delivering_) return;
        delivering_ = true;
    }
    try {
        for (;;) {
            MPIResponsePtr response;
            MPIResponseCompletion completion;
            bool toDelegate = false;
            {
                std::lock_guard lock(mutex_);
                // The empty test and the reset of delivering_ share one lock. Otherwise another
                // thread could queue a response in between, see delivering_ still set and leave,
                // and that response would wait for the next delivery.
                if (deliveries_.empty()) {
                    delivering_ = false;
                    return;
                }
                // A callback that brings in more data gets here through a nested call, which
                // returns at once because delivering_ is set; this loop then picks up the new
                // entries after the callback returns.
                response = std::move(deliveries_.front());
                deliveries_.pop_front();
                // Matched now rather than on arrival, so that a session closed meanwhile drops it.
                if (response->isSolicitedResponse()) {
                    if (!allSolicitedBlocks_.empty()) {
                        completion = std::move(allSolicitedBlocks_.front());
                        allSolicitedBlocks_.pop_front();
                    }
                } else {
                    toDelegate = !delegate_.expired();
                }
            }
            if (completion) completion(*this, response);
            if (toDelegate) parseUnsolicitedResponse(*response);
        }
    } catch (...) {
        // Without this reset, an exception from a callback would stop all later deliveries. The
        // response being handled is already removed; those behind it stay queued until the next
        // call.
        std::lock_guard lock(mutex_);
        delivering_ = false;
        throw;
    }
}

// Makes at most one delegate call per response: the first tag found in the order below wins, so a
// response with both 0x48 and 0xC3 is reported only as a card status change. Unsuccessful
// responses are ignored, as are those with none of the tags. The local shared pointer keeps the
// delegate alive during the call.
void OrvikManager::parseUnsolicitedResponse(const MPIResponseData& response) {
    auto delegate = this->delegate();
    if (!delegate || !response.isSuccess()) return;
    const auto& tlv = response.tlvIndex();
    const auto has = [&](std::uint64_t tag) { return MPIUtil::entryOfTag(tlv, tag) != tlv.npos; };
    if (const std::size_t status = MPIUtil::entryOfTag(tlv, 0x48); status != tlv.npos) {
        CardData card;
        card.raw = response.raw();
        const vplatform::ByteView statusBytes = tlv.value(status);
        card.cardStatus = CardStatus::fromBytes(Bytes(statusBytes.begin(), statusBytes.end()));
        card.answerToReset = MPIUtil::textOfTag(tlv, 0x63);
        card.sredData = MPIUtil::textOfTag(tlv, 0xDFAE02);
        card.sredKSN = MPIUtil::textOfTag(tlv, 0xDFAE03);
        if (const auto track2 = MPIUtil::textOfTag(tlv, 0xDFAE22))
            card.track2Data = parseMaskedTrack2(*track2);
        delegate->orvikManagerCardStatusChange(*this, card);
    } else if (has(0xDFA205)) {
        delegate->orvikManagerKeyPressed(*this, MPIUtil::firstByteOfTag(tlv, 0xDFA205));
    } else if (has(0xC3)) {
        delegate->orvikManagerDeviceStatusChangeText(*this, MPIUtil::firstByteOfTag(tlv, 0xC3),
                                                     MPIUtil::textOfTag(tlv, 0xC4));
    } else if (has(0xDFA209)) {
        delegate->orvikManagerBatteryStatusChange(*this, MPIUtil::firstByteOfTag(tlv, 0xDFA209));
    } else if (const auto scan = MPIUtil::textOfTag(tlv, 0xDFAB01)) {
        delegate->orvikManagerBarCodeScan(*this, *scan);
    } else if (has(0xDFA401)) {
        delegate->orvikManagerPrinterM12status(*this, MPIUtil::firstByteOfTag(tlv, 0xDFA401));
    }
}

// Splits text such as ";1234=2512101000?" into PAN "1234", expiration date "2512" and service code
// 1, 0, 1, while data keeps the whole input. Text that does not start with ';' gives no result. A
// missing part leaves its field unset without failing the parse.
std::optional<Track2Data> OrvikManager::parseMaskedTrack2(const std::string& track2) {
    if (track2.empty() || track2.front() != ';') return std::nullopt;
    Track2Data result;
    result.data = track2;
    std::string rest = track2.substr(1);
    const auto separator = rest.find('=');
    // Without a separator the whole rest is the card number and nothing follows.
    result.PAN = rest.substr(0, separator);
    if (separator == std::string::npos) return result;
    rest = rest.substr(separator + 1);
    if (!rest.empty() && rest.front() != '=') {
        if (rest.size() >= 4) result.expirationDate = rest.substr(0, 4);
    }
    // A missing expiration date is marked by a single '=', so one character is skipped instead of
    // four: ";1234==101" still gives service code 1, 0, 1. If the date is cut short to three
    // characters or fewer, at most two remain after the skip, too few to be taken for a service
    // code.
    const std::size_t skip = result.expirationDate ? result.expirationDate->size() : 1;
    rest = rest.size() > skip ? rest.substr(skip) : std::string();
    if (!rest.empty() && rest.front() != '=' && rest.size() >= 3)
        result.serviceCode = parseServiceCode(rest.substr(0, 3));
    return result;
}

std::optional<ServiceCode> OrvikManager::parseServiceCode(const std::string& serviceCode) {
    if (serviceCode.size() != 3) return std::nullopt;
    // A masked or otherwise non-numeric character counts as 0, so "2*1" gives 2, 0, 1 and cannot
    // be told apart from "201".
    auto digit = [](char c) -> unsigned long {
        return (c >= '0' && c <= '9') ? static_cast<unsigned long>(c - '0') : 0;
    };
    return ServiceCode{digit(serviceCode[0]), digit(serviceCode[1]), digit(serviceCode[2])};
}

}  // namespace draviton
