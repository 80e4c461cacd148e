/*
 * Runs the conversation with a pad on two threads per start: one reads the link and feeds a
 * framer, whose whole messages go into a one-place mailbox, and the other runs the driver's writer
 * body, which takes a message and then frees the place. Each start gets its own flags and mailbox,
 * so a cancelled pair can wind down beside the next. The link, the current threads and the claim
 * share one session lock, which is let go before a thread is joined or the link opened or closed.
 * Threads bind to the link and opening found at their start, so the link is opened first.
 */
#include "tillora/pinpad/pin_pad_session.h"

#include "platform/core/log.h"
#include "platform/runtime/global_queue.h"
#include "platform/store/device_info.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// The session whose write thread the calling thread is, if any: a session let go on one of its own
// write threads must not wait for a thread that waits for that one.
thread_local std::uint64_t writerOfSession = 0;
// The opening of the link a write thread serves: once the link has opened again, what it still writes
// on its way out would reach the new session, whose pad would answer it to the new writer.
thread_local std::uint64_t writerOpening = 0;

// Ids begin at 1, so the 0 that writerOfSession holds on other threads never matches a session.
std::uint64_t nextSessionId() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

// ---------------------------------------------------------------- timers

void PinPadTimer::arm(double seconds, std::function<void()> fire, std::function<void()> expire) {
    auto& device = vplatform::DeviceInfo::sharedInstance();
    std::lock_guard lock(mutex_);
    delay_.cancel();
    // The earlier task is ended before its identifier is overwritten; afterwards nothing here
    // could name it any more.
    if (task_ != vplatform::UIBackgroundTaskInvalid) device.endBackgroundTask(task_);
    task_ = device.beginBackgroundTaskWithNameExpirationHandler(taskName_, std::move(expire));
    delay_ = vplatform::dispatchAfter(vplatform::GlobalQueue::shared(), vplatform::secondsToDuration(seconds),
                                      std::move(fire));
}

void PinPadTimer::cancel() {
    cancelDelay();
    endTask();
}

void PinPadTimer::cancelDelay() {
    std::lock_guard lock(mutex_);
    delay_.cancel();
}

void PinPadTimer::endTask() {
    std::lock_guard lock(mutex_);
    // A second call ends nothing, as the first left the identifier invalid, so cancel() may follow
    // endTask().
    if (task_ == vplatform::UIBackgroundTaskInvalid) return;
    vplatform::DeviceInfo::sharedInstance().endBackgroundTask(task_);
    task_ = vplatform::UIBackgroundTaskInvalid;
}

bool PinPadTimer::armed() const {
    std::lock_guard lock(mutex_);
    return delay_.isPending();
}

// ---------------------------------------------------------------- one start of the threads

std::optional<PinPadMessage> PinPadSession::Run::awaitMessage(const std::function<bool()>& wake) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held: a `wake` function may read wakeCount() but must not
    // call release() or anything else that locks this Run.
    messageCondition_.wait(
        lock, [&] { return mailbox_.has_value() || writerCancelled_.load() || (wake && wake()); });
    // Cancellation wins over a waiting message, and a waiting message wins over `wake`: when both
    // are there, the message is handed over.
    if (!mailbox_ || writerCancelled_.load()) return std::nullopt;
    auto message = std::move(*mailbox_);
    // Only the mailbox is emptied; full_ stays YES, which keeps deliver() waiting until release().
    mailbox_.reset();
    return message;
}

void PinPadSession::Run::release() {
    {
        // Under the lock the change cannot fall between the reader's check of its condition and
        // its going to sleep, where the notify would be lost.
        std::lock_guard lock(mutex_);
        full_ = false;
    }
    messageCondition_.notify_all();
}

bool PinPadSession::Run::deliver(PinPadMessage message, const std::function<bool()>& linkGone) {
    std::unique_lock lock(mutex_);
    // linkGone is asked at the start and after a wake-up, not polled, so a link that drops while
    // the reader sleeps here is noticed at the next notify.
    messageCondition_.wait(lock,
                           [&] { return !full_ || readerCancelled_.load() || (linkGone && linkGone()); });
    // A place freed just as the link dropped still takes the message; a full place or a cancelled
    // reader drops it.
    if (full_ || readerCancelled_.load()) return false;
    mailbox_ = std::move(message);
    full_ = true;
    lock.unlock();
    messageCondition_.notify_all();
    return true;
}

void PinPadSession::Run::wake() {
    {
        std::lock_guard lock(mutex_);
        // A predicate that remembered a count of 3 sees 4 even if the notify came before its wait
        // began, so work queued just ahead of the wait is not missed.
        ++wakeCount_;
    }
    messageCondition_.notify_all();
}

void PinPadSession::Run::cancelWriter() {
    {
        std::lock_guard lock(mutex_);
        // Stays set for the life of this Run; the next start makes a new Run instead of clearing
        // it.
        writerCancelled_ = true;
    }
    messageCondition_.notify_all();
}

void PinPadSession::Run::cancelReader() {
    {
        std::lock_guard lock(mutex_);
        readerCancelled_ = true;
    }
    messageCondition_.notify_all();
}

// ---------------------------------------------------------------- the session

PinPadSession::PinPadSession(Settings settings)
    : settings_(std::move(settings)),
      id_(nextSessionId()),
      idleSendMessageThread_(settings_.idleTaskName, idleTaskLock_, idleMessageTaskIdentifier_),
      idleCloseThread_(settings_.closeTaskName, closeTaskLock_, closeTaskIdentifier_) {}

PinPadSession::~PinPadSession() {
    idleSendMessageThread_.cancel();
    idleCloseThread_.cancel();
    Threads threads;
    std::shared_ptr<TLRBluetoothPortComms> link;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it, because a writer on its way out may call
        // methods that lock mutex_. From here on writerCancelled() answers YES, as there is no
        // current run.
        threads = std::move(threads_);
        link = link_;
    }
    if (threads.run) {
        threads.run->cancelWriter();
        threads.run->cancelReader();
    }
    // The cancel wakes a reader waiting on the mailbox; one blocked in readUntil() has to be woken
    // through the link, or the join below could wait for the pad's next bytes.
    if (link) link->interruptRead();
    if (writerOfSession == id_) {
        // Let go on one of its own write threads: a newer write thread may be waiting for this one.
        if (threads.readThread) threads.readThread->detach();
        if (threads.writeThread) threads.writeThread->detach();
        return;
    }
    if (threads.readThread) threads.readThread->join();
    if (threads.writeThread) threads.writeThread->join();
}

void PinPadSession::makeLink(const std::string& deviceName,
                             std::weak_ptr<TLRBluetoothPortCommsDelegate> owner) {
    auto link = TLRBluetoothPortComms::initDelegate(deviceName, std::move(owner));
    std::shared_ptr<TLRBluetoothPortComms> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(link_, std::move(link));
    }
    // Closed outside the lock, so that whatever the close sets off can call back into the session.
    if (old) old->close();
}

std::shared_ptr<TLRBluetoothPortComms> PinPadSession::link() const {
    std::lock_guard lock(mutex_);
    return link_;
}

bool PinPadSession::openLink(std::optional<vplatform::Error>* error) {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the opening, so that a connected() report arriving while open() still
        // runs can already claim the library.
        linkClosed_ = false;
    }
    hearing_->answered = false;
    const auto l = link();
    if (l && l->open(error)) {
        hearing_->opened = true;
        return true;
    }
    if (error && !*error) *error = tilloraError(kErrorPinPadNotFound);
    return false;
}

void PinPadSession::closeLink() {
    {
        std::lock_guard lock(mutex_);
        // Set ahead of the close, so that claimLibraryOnOpenLink() refuses a report that comes in
        // while the link is closing.
        linkClosed_ = true;
    }
    if (const auto l = link()) l->close();
}

bool PinPadSession::isConnected() const {
    const auto l = link();
    return l && l->isConnected();
}

void PinPadSession::write(std::span<const std::uint8_t> bytes) const {
    const auto l = link();
    if (!l) return;
    if (onWriterThread()) {
        l->write(bytes, writerOpening);
    } else {
        l->write(bytes);
    }
}

std::string PinPadSession::peerAddress() const {
    const auto l = link();
    return l ? l->address() : std::string();
}

bool PinPadSession::heardNothing() const { return hearing_->opened && !hearing_->answered; }

void PinPadSession::readLoop(Run& run, const std::shared_ptr<TLRBluetoothPortComms>& link,
                             std::uint64_t opening, PinPadFramer& framer, bool endsWithLink,
                             Hearing& hearing) {
    const std::function<bool()> linkGone = [&] { return endsWithLink && !link->isConnected(); };
    const PinPadFramer::Deliver deliver = [&](PinPadMessage message) {
        if (!run.deliver(std::move(message), linkGone)) return false;
        // Set only once the mailbox took the message, so bytes that never made a whole message do
        // not count as an answer.
        hearing.answered = true;
        return true;
    };
    std::optional<vplatform::Duration> limit;
    while (!run.readerCancelled() && !linkGone() && link->opening() == opening) {
        // The limit runs from before the read is announced: whoever sees the announcement and moves
        // the clock on finds the deadline already set.
        const auto deadline = limit ? std::optional(vplatform::monotonicNow() + *limit) : std::nullopt;
        framer.reading(limit.has_value());
        const auto bytes = link->readUntil(deadline, opening);
        framer.read(bytes ? bytes->size() : 0, limit.has_value());
        // Bytes that arrived together with the cancellation are dropped without reaching the
        // framer.
        if (run.readerCancelled()) break;
        if (!bytes || bytes->empty()) {
            if (limit) framer.readTimedOut();
            limit.reset();
            continue;
        }
        // If the framer returns 2 seconds for a half frame, the next read gets a deadline 2
        // seconds ahead; should that pass without bytes, readTimedOut() is called and the read
        // after it waits without a limit.
        limit = framer.take(*bytes, deliver);
    }
    framer.finished();
}

// Must not run on the read thread, which it would have to join. It may run on the write thread,
// since the earlier writer is joined by the new one and not here.
void PinPadSession::start(std::unique_ptr<PinPadFramer> framer, WriterBody writer) {
    auto run = std::make_shared<Run>();
    Threads earlier;
    std::shared_ptr<TLRBluetoothPortComms> link;
    {
        std::lock_guard lock(mutex_);
        earlier = std::move(threads_);
        // Registered before the threads exist, so a cancel arriving meanwhile reaches this Run,
        // and the check at the end can tell whether another start replaced it.
        threads_.run = run;
        link = link_;
    }
    if (earlier.run) {
        earlier.run->cancelWriter();
        earlier.run->cancelReader();
    }
    if (link) link->interruptRead();
    // The earlier reader only waits on the link and the mailbox, both woken above.
    if (earlier.readThread) earlier.readThread->join();

    // The threads may be detached and outlive the session, so they hold shared copies and neither
    // captures `this`.
    const auto running = running_;
    const auto id = id_;
    // Both threads serve the opening of the link they were started for, however late they run: what a
    // later opening brings, and what goes out on it, is the next pair's.
    const std::uint64_t opening = link ? link->opening() : 0;
    *running += 2;
    auto reader = std::make_shared<vplatform::WorkerThread>(
        settings_.name + ".read", [run, link, opening, running, hearing = hearing_,
                                   framer = std::shared_ptr<PinPadFramer>(std::move(framer)),
                                   endsWithLink = settings_.threadsEndWithLink] {
            if (link) readLoop(*run, link, opening, *framer, endsWithLink, *hearing);
            --*running;
        });
    auto writerThread = std::make_shared<vplatform::WorkerThread>(
        settings_.name + ".write", [run, running, id, opening, previous = std::move(earlier.writeThread),
                                    body = std::move(writer)]() mutable {
            writerOfSession = id;
            writerOpening = opening;
            // After three starts in a row the third writer waits for the second, which waits for
            // the first, so their bodies run one after another.
            if (previous) previous->join();
            previous.reset();
            // Runs even when this start is already cancelled; the body learns that from its Run,
            // whose awaitMessage() then hands over nothing.
            body(*run);
            --*running;
        });
    std::lock_guard lock(mutex_);
    if (threads_.run == run) {
        threads_.readThread = std::move(reader);
        threads_.writeThread = std::move(writerThread);
        return;
    }
    // A later start, or the end of the session, came in between: this pair is already cancelled.
    run->cancelWriter();
    run->cancelReader();
}

std::shared_ptr<PinPadSession::Run> PinPadSession::currentRun() const {
    std::lock_guard lock(mutex_);
    return threads_.run;
}

void PinPadSession::cancelWriter() {
    if (const auto run = currentRun()) run->cancelWriter();
}

void PinPadSession::cancelReader() {
    if (const auto run = currentRun()) run->cancelReader();
    if (const auto l = link()) l->interruptRead();
}

void PinPadSession::stop() {
    cancel();
    // A writer cannot wait for itself, so here the threads are still running when stop() returns.
    if (onWriterThread()) return;
    std::shared_ptr<vplatform::WorkerThread> reader;
    std::shared_ptr<vplatform::WorkerThread> writer;
    {
        std::lock_guard lock(mutex_);
        // Copied, not taken: the handles stay in threads_, so a later start() or the destructor
        // joins the same threads again.
        reader = threads_.readThread;
        writer = threads_.writeThread;
    }
    if (reader) reader->join();
    if (writer) writer->join();
}

void PinPadSession::wake() {
    if (const auto run = currentRun()) run->wake();
}

// Sets the flag without waking anyone; a writer asleep in awaitMessage() needs a wake() to look at
// it.
void PinPadSession::markLinkLost() {
    if (const auto run = currentRun()) run->linkLost_ = true;
}

bool PinPadSession::onWriterThread() const { return writerOfSession == id_; }

bool PinPadSession::writerCancelled() const {
    const auto run = currentRun();
    return !run || run->writerCancelled();
}

bool PinPadSession::claimLibrary(std::int32_t state) {
    std::lock_guard lock(mutex_);
    if (claim_.moveTo(state)) return true;
    // Reached when there was no claim to move; a failed take leaves claim_ holding nothing, which
    // the next line reports.
    claim_ = TilloraStatusClaim::take(state);
    return claim_.held();
}

bool PinPadSession::claimLibraryOnOpenLink(std::int32_t state) {
    std::lock_guard lock(mutex_);
    // closeLink() sets the flag under this same lock, so a claim is either made before the close
    // or refused.
    if (linkClosed_) return false;
    if (!claim_.moveTo(state)) claim_ = TilloraStatusClaim::take(state);
    return true;
}

void PinPadSession::releaseLibrary() {
    std::lock_guard lock(mutex_);
    claim_.release();
}

bool PinPadSession::holdsLibrary() const {
    std::lock_guard lock(mutex_);
    return claim_.held();
}

}  // namespace vendamo
