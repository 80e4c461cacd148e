/*
 * Plays a card reader for the communicator: requests are noted under one mutex, the scripted
 * values they need are copied out, and the answers leave through the base class once the lock is
 * released. A chip payment starts with insert or tap, which stores the card, and goes on through
 * collectCardDataWithInputMethod, selectCardAid if applications are offered, and
 * finishProcessingWithTLV. A swipe carries its data in the report itself and stores nothing. The
 * bay swaps its own constructor into the driver factory and keeps the readers it makes in a state
 * block that the constructor reaches only weakly.
 */
#include "sim/draviton/scripted_card_reader.h"

#include <utility>

#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "platform/runtime/main_queue.h"

namespace sim {

using draviton::DVTCardInputMethodDip;
using draviton::DVTCardInputMethodQuickChip;
using draviton::DVTCardInputMethodTap;

// Takes the lock itself, so it must not be called with mutex_ held. Methods that also touch other
// guarded fields push to calls_ directly inside their own lock.
void ScriptedCardReader::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void ScriptedCardReader::setConnectAnswer(ConnectAnswer answer) {
    std::lock_guard lock(mutex_);
    connectAnswer_ = answer;
}

// finishProcessingWithTLV copies the finish when it is called, so a change made here later affects
// only the next transaction.
void ScriptedCardReader::setFinish(Finish finish) {
    std::lock_guard lock(mutex_);
    finish_ = std::move(finish);
}

void ScriptedCardReader::setAids(std::vector<draviton::DVTCardAID> aids) {
    std::lock_guard lock(mutex_);
    aids_ = std::move(aids);
}

void ScriptedCardReader::swipe(const ScriptedCard& card) {
    receivedSwipe(card.maskedPan, card.expiryDate, card.cardholderName, card.trackData, card.ksn,
                  card.serviceCode);
}

void ScriptedCardReader::insert(const ScriptedCard& card) {
    {
        // The card is stored before the report and the lock is released in between: a handler may
        // call straight back into collectCardDataWithInputMethod, which locks the same
        // non-recursive mutex and has to find the card.
        std::lock_guard lock(mutex_);
        chipCard_ = card;
    }
    cardInserted();
}

void ScriptedCardReader::tap(const ScriptedCard& card) {
    {
        std::lock_guard lock(mutex_);
        chipCard_ = card;
    }
    cardTapped();
}

void ScriptedCardReader::failInsert(InsertFailure failure) {
    switch (failure) {
        case InsertFailure::Plain:
            insertErrored();
            return;
        case InsertFailure::Fallback:
            insertErroredWithFallback();
            return;
        case InsertFailure::SwipeOnly:
            insertErroredSwipeOnly();
            return;
    }
}

void ScriptedCardReader::removeCard() {
    {
        // A collect after this finds no card and sends nothing. An answer already queued holds its
        // own copy of the chip data and still goes out.
        std::lock_guard lock(mutex_);
        chipCard_.reset();
    }
    cardRemoved();
}

void ScriptedCardReader::reportBattery(std::int64_t batteryStatus) {
    readerUpdatedBatteryStateWith(batteryStatus);
}

void ScriptedCardReader::failFatally(vplatform::Error error) { readerFatalError(std::move(error)); }

void ScriptedCardReader::dropConnection() {
    {
        std::lock_guard lock(mutex_);
        // Reports a loss only for a connection that was up, so a second call, or one made before
        // the connection succeeded, is silent.
        if (!connected_) return;
        connected_ = false;
    }
    readerDisconnected();
}

void ScriptedCardReader::askForTerminalTime(const std::string& format, const std::string& locale) {
    requestTerminalTimeWithDateFormat(format, locale);
}

std::vector<std::string> ScriptedCardReader::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

draviton::DVTReaderDevice ScriptedCardReader::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::shared_ptr<draviton::DVTCardReaderInfo> ScriptedCardReader::info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

std::optional<draviton::DVTAmount> ScriptedCardReader::collectedAmount() const {
    std::lock_guard lock(mutex_);
    return collectedAmount_;
}

std::vector<std::string> ScriptedCardReader::terminalTimes() const {
    std::lock_guard lock(mutex_);
    return terminalTimes_;
}

std::vector<std::string> ScriptedCardReader::displayedMessages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void ScriptedCardReader::connect(draviton::DVTReaderDevice device,
                                 std::shared_ptr<draviton::DVTCardReaderInfo> info) {
    ConnectAnswer answer;
    {
        std::lock_guard lock(mutex_);
        // Pushed directly because record would lock the mutex a second time. The answer is read in
        // the same locked step, so a later setConnectAnswer does not change this attempt.
        calls_.push_back("connect");
        device_ = device;
        info_ = info;
        answer = connectAnswer_;
    }
    readerConnecting(info);
    // The connecting event has already gone out on the calling thread; with Hang nothing follows
    // it.
    if (answer == ConnectAnswer::Hang) return;
    // A weak pointer lets the owner release the reader while the answer is still queued. It works
    // only for a reader owned by a shared_ptr, as those from the bay are; otherwise it is empty
    // and the answer is dropped.
    std::weak_ptr<ScriptedCardReader> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak, info, answer] {
        auto self = weak.lock();
        if (!self) return;
        if (answer == ConnectAnswer::Connect) {
            {
                // The flag changes when the queue runs this task, not when connect returns, and
                // before the report, so a handler that calls dropConnection finds the connection
                // up.
                std::lock_guard lock(self->mutex_);
                self->connected_ = true;
            }
            self->readerConnected(info);
        } else {
            self->readerConnectionErroredWithData(
                draviton::DVTReaderEventData{{draviton::kReaderCardInfoKey, info}});
        }
    });
}

void ScriptedCardReader::disconnect() {
    record("disconnect");
    // A reader that was never up still answers that it is down, so its owner can let it go.
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    readerDisconnected();
}

void ScriptedCardReader::updateCardInputMethods(const std::vector<std::int64_t>& methods) {
    // The methods 1 and 3 are noted as "methods 1 3"; an empty list gives just "methods".
    std::string call = "methods";
    for (auto method : methods) call += " " + std::to_string(method);
    record(std::move(call));
}

void ScriptedCardReader::enableCardEvents(bool enable) { record(enable ? "enable" : "disable"); }

void ScriptedCardReader::unsupportedInputMethod(std::int64_t method) {
    record("unsupported " + std::to_string(method));
}

void ScriptedCardReader::collectCardDataWithInputMethod(std::int64_t method,
                                                        const draviton::DVTAmount& amount) {
    std::optional<ScriptedCard> card;
    std::vector<draviton::DVTCardAID> aids;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("collect " + std::to_string(method));
        collectedAmount_ = amount;
        // Only the chip and contactless methods look for a stored card. For any other method the
        // card stays empty, so the request is recorded and nothing is sent.
        if (method == DVTCardInputMethodDip || method == DVTCardInputMethodQuickChip ||
            method == DVTCardInputMethodTap) {
            card = chipCard_;
            aids = aids_;
        }
    }
    if (!card) return;  // waits for the customer
    // The data is copied into the task, so removing the card before the queue runs does not change
    // the answer. With no applications the chip data goes at once; otherwise the list goes first
    // and selectCardAid sends the data.
    later([aids = std::move(aids), tlv = card->emvTlv](ScriptedCardReader& self) mutable {
        if (aids.empty()) {
            self.receivedEmvDataWithTlv(tlv);
        } else {
            self.requestCardAidSelection(std::move(aids));
        }
    });
}

void ScriptedCardReader::later(std::function<void(ScriptedCardReader&)> work) {
    std::weak_ptr<ScriptedCardReader> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak, work = std::move(work)] {
        // The locked pointer keeps the reader alive until the work has returned, even if its owner
        // lets go during a report.
        if (auto self = weak.lock()) work(*self);
    });
}

void ScriptedCardReader::setTerminalTime(const std::string& time) {
    std::lock_guard lock(mutex_);
    terminalTimes_.push_back(time);
}

void ScriptedCardReader::displayMessage(const std::string& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
}

void ScriptedCardReader::selectCardAid(const draviton::DVTCardAID& aid) {
    std::optional<ScriptedCard> card;
    {
        std::lock_guard lock(mutex_);
        // The choice is only recorded: the chip data sent afterwards is the same whichever
        // application was picked.
        calls_.push_back("aid " + std::to_string(aid.index));
        card = chipCard_;
    }
    if (!card) return;
    later([tlv = card->emvTlv](ScriptedCardReader& self) { self.receivedEmvDataWithTlv(tlv); });
}

void ScriptedCardReader::finishProcessingWithTLV(const std::optional<std::string>& tlv) {
    Finish finish;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("finish " + tlv.value_or("none"));
        finish = finish_;
    }
    // No TLV means there is no host answer to act on, so the transaction ends as aborted whatever
    // the scripted finish says.
    if (!tlv) {
        later([](ScriptedCardReader& self) {
            self.requestFinishWithResult(draviton::DVTTransactionResultAborted, std::nullopt);
        });
        return;
    }
    // Online deferred (quick chip): the card is done with, the outcome is the host's to give.
    if (*tlv == draviton::kTlvOnlineDeferred) return;
    // Confirmation, reversal and result are raised in this order within one queued task, so no
    // other main queue work comes between them. With a default finish only the result, 1, is
    // raised.
    later([finish = std::move(finish)](ScriptedCardReader& self) {
        if (finish.confirmationTlv) self.requestConfirmationWithTLV(*finish.confirmationTlv);
        if (finish.reversalTlv) self.requestReversalWithTLV(*finish.reversalTlv);
        self.requestFinishWithResult(finish.result, finish.errorMessage);
    });
}

void ScriptedCardReader::finishTransactionWithInputMethod(std::int64_t method) {
    record("end " + std::to_string(method));
}

ScriptedReaderBay::ScriptedReaderBay(Setup setup) : state_(std::make_shared<State>()) {
    state_->setup = std::move(setup);
    // The factory may hold the constructor longer than the bay lives. The weak link keeps it from
    // holding the state too, and once the bay is gone it yields null instead of a reader.
    std::weak_ptr<State> weak = state_;
    auto constructor = [weak](std::int64_t model) -> std::shared_ptr<draviton::DVTBaseCardReader> {
        auto state = weak.lock();
        if (!state) return nullptr;
        auto reader = std::make_shared<ScriptedCardReader>(model);
        Setup script;
        {
            std::lock_guard lock(state->mutex);
            state->made.push_back(reader);
            script = state->setup;
        }
        // The script runs outside the lock, so it may call readers or last on the bay; the new
        // reader is already listed there.
        if (script) script(*reader);
        return reader;
    };
    auto& factory = draviton::DVTCardReaderDriverFactory::shared();
    for (auto kind : {draviton::DVTCardReaderDriverKind::J420, draviton::DVTCardReaderDriverKind::J310,
                      draviton::DVTCardReaderDriverKind::R6XX, draviton::DVTCardReaderDriverKind::Orvik}) {
        // The old constructor has to be saved before it is replaced, or the destructor would put
        // this bay's own one back.
        previous_.emplace_back(kind, factory.constructor(kind));
        factory.setConstructor(kind, constructor);
    }
}

ScriptedReaderBay::~ScriptedReaderBay() {
    auto& factory = draviton::DVTCardReaderDriverFactory::shared();
    // Bays that overlap must end in reverse order. If A is made before B and ends first, B then
    // restores A's constructor, which by that time only returns null.
    for (auto& [kind, constructor] : previous_) factory.setConstructor(kind, std::move(constructor));
}

std::vector<std::shared_ptr<ScriptedCardReader>> ScriptedReaderBay::readers() const {
    std::lock_guard lock(state_->mutex);
    return state_->made;
}

std::shared_ptr<ScriptedCardReader> ScriptedReaderBay::last() const {
    std::lock_guard lock(state_->mutex);
    return state_->made.empty() ? nullptr : state_->made.back();
}

}  // namespace sim
