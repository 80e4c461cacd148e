/*
 * Runs a pad session against an in-process pad and checks how its two threads share work. Bytes
 * the pad says go through the framer on the read thread, whole lines are delivered into a mailbox
 * for one message, and the writer body takes them with awaitMessage and makes room with release.
 * Both sides write to one journal, and the tests prove order by waiting for entries and comparing
 * their positions. A session needs makeLink, then openLink, then start. The later tests cover the
 * delay timer on a virtual clock and the claim on the library's state, which is shared by the
 * whole process and so is reset around each test.
 */
#include "tillora/pinpad/pin_pad_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/runtime_test_support.h"
#include "platform/store/device_info.h"
#include "sim/devices/byte_stream_device.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using vplatform::Bytes;
using vplatform::testing::Entries;
using vplatform::testing::Journal;
using vplatform::testing::RealTimeLatch;
using vplatform::testing::realTimeRunUntil;
using vplatform::testing::realTimeWaitUntil;

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A pad that keeps what it hears and says what the test gives it.
class TalkingPad : public sim::ByteStreamDevice {
  public:
    TalkingPad() : ByteStreamDevice(info(), "sim.talking-pad") {}
    void say(std::string_view text) { send(bytesOf(text)); }
    std::string heard() const {
        std::lock_guard lock(heardMutex_);
        return heard_;
    }

  protected:
    // Appends for the life of the pad, across disconnects, so a test that reconnects can still see
    // whether anything unwanted arrived earlier.
    void onBytes(const Bytes& bytes) override {
        std::lock_guard lock(heardMutex_);
        heard_ += textOf(bytes);
    }

  private:
    mutable std::mutex heardMutex_;
    std::string heard_;
    // Static because it is called for the base class's constructor argument, before the pad's own
    // members exist. The name matches the one the fixture passes to makeLink.
    static vplatform::accessory::AccessoryInfo info() {
        vplatform::accessory::AccessoryInfo pad;
        pad.name = "Orvik 0042";
        pad.serialNumber = "SN-0042";
        pad.protocolStrings = {vplatform::accessory::kProtocolOrvik};
        return pad;
    }
};

// Lines ending in '\n' are messages, typed by their first character. A line not ended yet asks for a
// limited read, as a frame half there does.
class LineFramer : public PinPadFramer {
  public:
    explicit LineFramer(Journal& journal) : journal_(journal) {}
    // A framer that keeps its journal and `keep` alive itself, for a read thread left to end alone.
    LineFramer(std::shared_ptr<Journal> journal, std::shared_ptr<void> keep)
        : journal_(*journal), ownJournal_(std::move(journal)), keep_(std::move(keep)) {}
    // Returns how long the next read may wait: no value for no limit, half a second while an
    // unfinished line is buffered. Given "a1\nb2" it delivers a1, keeps b2 and returns 0.5 s; a
    // later "\n" delivers b2 and returns no value.
    std::optional<vplatform::Duration> take(const Bytes& bytes, const Deliver& deliver) override {
        buffered_ += textOf(bytes);
        for (auto end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
            const std::string line = buffered_.substr(0, end);
            // Removed before delivery, so a line whose delivery is refused is not offered again.
            buffered_.erase(0, end + 1);
            // Written before a call that can block while the mailbox is full. "deliver b2" without
            // "delivered b2" therefore means that the reader is waiting with b2 in hand.
            journal_.add("deliver " + line);
            // A refused delivery means the run was cancelled, so lines still in the buffer are not
            // tried. An empty line has no first character and gets type 0.
            if (!deliver({line.empty() ? 0 : line[0], bytesOf(line)})) {
                journal_.add("dropped " + line);
                return std::nullopt;
            }
            journal_.add("delivered " + line);
        }
        if (buffered_.empty()) return std::nullopt;
        return vplatform::secondsToDuration(0.5);
    }
    void reading(bool limited) override {
        if (limited) journal_.add("limited read");
    }
    // Leaves the buffer as it is, so the rest of the line can still complete it after the timeout.
    void readTimedOut() override { journal_.add("timed out with " + buffered_); }
    void finished() override { journal_.add("reader ended"); }

  private:
    // Must stay declared before ownJournal_: members are initialised in this order, and the second
    // constructor binds the reference from its pointer before that pointer is moved away.
    Journal& journal_;
    std::shared_ptr<Journal> ownJournal_;
    std::shared_ptr<void> keep_;
    std::string buffered_;
};

// Counts connections over the whole test, even when a second session is given the same owner. The
// fixture's opening makes it 1, so tests that reconnect wait for 2.
class SessionOwner : public TLRBluetoothPortCommsDelegate {
  public:
    void connected() override { ++connects; }
    void disconnected() override {}
    std::atomic<int> connects{0};
};

// An entry that is missing gets the position after the last one, so "a before b" also holds when b
// never came. Tests therefore wait for the later entry before they compare.
std::size_t indexOf(const Entries& entries, const std::string& entry) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == entry) return i;
    return entries.size();
}

class PinPadSessionTest : public ::testing::Test {
  protected:
    // The link is opened before any thread is started. A true result from openLink does not yet
    // mean that the owner was told, so the set-up also waits for the connected() report.
    void SetUp() override {
        auto& manager = vplatform::accessory::AccessoryManager::sharedAccessoryManager();
        manager.resetForTesting();
        manager.setNotificationQueue(nullptr);
        accessory_ = pad_->connectInProcess();
        session_->makeLink("Orvik 0042", owner_);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(session_->openLink(&error));
        ASSERT_TRUE(realTimeRunUntil([&] { return owner_->connects.load() == 1; }));
    }
    void TearDown() override {
        // Threads a test left on their way out hold the link; gone after the reset below, it would
        // take back the next test's registration for accessory notifications.
        const std::weak_ptr<TLRBluetoothPortComms> link = session_ ? session_->link() : nullptr;
        // Some tests have moved the session out by now. The weak pointer is then empty, which
        // counts as expired, so the wait below ends at once.
        session_.reset();
        if (accessory_) accessory_->disconnect();
        EXPECT_TRUE(realTimeWaitUntil([&] { return link.expired(); }));
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
    }

    // Each start gets a new framer with an empty buffer on the same journal, so half a line from
    // an earlier run never joins a line of the next.
    void start(PinPadSession::WriterBody writer) {
        session_->start(std::make_unique<LineFramer>(journal_), std::move(writer));
    }
    bool logged(const std::string& entry) const {
        return indexOf(journal_.entries(), entry) < journal_.size();
    }

    // Declared before session_ and so destroyed after it, because the framers made by start() only
    // refer to the journal.
    Journal journal_;
    std::shared_ptr<TalkingPad> pad_ = std::make_shared<TalkingPad>();
    std::shared_ptr<vplatform::accessory::InProcessLink> accessory_;
    std::shared_ptr<SessionOwner> owner_ = std::make_shared<SessionOwner>();
    // The last setting decides whether the threads' waits end when the link drops; here they go
    // on.
    std::unique_ptr<PinPadSession> session_ =
        std::make_unique<PinPadSession>(PinPadSession::Settings{"testpad", "idle", "close", false});
};

// The latch holds the writer between taking a1 and releasing it. The reader meanwhile reaches b2
// and blocks in its delivery, which is the state the negative check looks at.
TEST_F(PinPadSessionTest, TheMailboxHoldsOneMessageUntilTheWriterReleasesIt) {
    RealTimeLatch handled;
    start([&](PinPadSession::Run& run) {
        while (auto message = run.awaitMessage()) {
            journal_.add("took " + textOf(message->payload));
            if (textOf(message->payload) == "a1") {
                handled.waitFor();
                // Logged before the release: afterwards the reader could log "delivered b2" first
                // and the order check below would fail by chance.
                journal_.add("released a1");
            }
            run.release();
        }
    });
    pad_->say("a1\nb2\nc3\n");
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("deliver b2"); }));
    EXPECT_FALSE(logged("delivered b2")) << "the mailbox still holds a1";
    handled.open();
    // The last line taken means the entries compared below are in: the reader logs "delivered b2"
    // before it offers c3, and the writer takes c3 after b2.
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("took c3"); }));
    const auto entries = journal_.entries();
    EXPECT_LT(indexOf(entries, "released a1"), indexOf(entries, "delivered b2"));
    EXPECT_LT(indexOf(entries, "took a1"), indexOf(entries, "took b2"));
    EXPECT_LT(indexOf(entries, "took b2"), indexOf(entries, "took c3"));
}

TEST_F(PinPadSessionTest, AWakeUpLetsTheWriterLookAtItsWorkWithoutAMessage) {
    std::atomic<bool> queued{false};
    std::atomic<int> looks{0};
    start([&](PinPadSession::Run& run) {
        // The predicate is looked at on entry and again on a wake-up. Once it returns true the
        // wait ends without a message, which is how the writer tells work of its own from
        // something the pad said.
        const auto message = run.awaitMessage([&] {
            ++looks;
            return queued.load();
        });
        journal_.add(message ? "message" : "woken for work");
    });
    // The look made on entry is awaited before the wake-up, so that the second look can be told
    // from it.
    ASSERT_TRUE(realTimeWaitUntil([&] { return looks.load() >= 1; }));
    session_->wake();  // nothing queued: the wait goes on
    ASSERT_TRUE(realTimeWaitUntil([&] { return looks.load() >= 2; }));
    EXPECT_FALSE(logged("woken for work"));
    // Set before waking: the other way round, the writer could look, still see false and go back
    // to waiting with no further wake-up to come.
    queued = true;
    session_->wake();
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("woken for work"); }));
}

// What tells a peer that is not the pad from a pad: until a whole message has come since the link
// opened, the other end has said nothing the framer could read; half a message is not an answer.
TEST_F(PinPadSessionTest, UntilAWholeMessageComesSinceTheLinkOpenedThePadHasSaidNothing) {
    const PinPadSession unopened(PinPadSession::Settings{"unopened", "idle", "close", false});
    EXPECT_FALSE(unopened.heardNothing()) << "no link opened: nothing to tell";
    EXPECT_EQ(unopened.peerAddress(), "") << "no link: no address";
    EXPECT_TRUE(session_->heardNothing());
    start([&](PinPadSession::Run& run) {
        while (run.awaitMessage()) run.release();
    });
    pad_->say("half a mess");
    // This entry shows that the framer has the half line and has asked for a limited read.
    // Checking heardNothing() earlier could pass just because no bytes had arrived yet.
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("limited read"); }));
    EXPECT_TRUE(session_->heardNothing());
    pad_->say("age\n");
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("delivered half a message"); }));
    EXPECT_FALSE(session_->heardNothing());
    session_->stop();
    // Closing keeps the link that was made, so the same session can be opened again without
    // another makeLink.
    session_->closeLink();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(session_->openLink(&error));
    EXPECT_TRUE(session_->heardNothing()) << "each opening starts unheard";
}

// With x1 never released, the writer waits for a message and the reader waits for room to deliver
// x2. One cancel has to end both: awaitMessage returns nothing and deliver returns false, after
// which the thread count falls from 2 to 0.
TEST_F(PinPadSessionTest, CancellingEndsTheWritersWaitAndTheReadersDelivery) {
    start([&](PinPadSession::Run& run) {
        auto first = run.awaitMessage();  // kept: the reader cannot deliver the second
        journal_.add("took one");
        auto none = run.awaitMessage();
        journal_.add(none ? "another message" : "writer cancelled");
    });
    pad_->say("x1\nx2\n");
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("took one") && logged("deliver x2"); }));
    EXPECT_EQ(session_->runningThreads(), 2);
    session_->cancel();
    ASSERT_TRUE(realTimeWaitUntil([&] { return session_->runningThreads() == 0; }));
    EXPECT_TRUE(logged("writer cancelled"));
    EXPECT_TRUE(logged("dropped x2"));
    EXPECT_TRUE(logged("reader ended"));
    EXPECT_TRUE(session_->writerCancelled());
}

// A pad that comes back while the earlier run's exit work (a void on its way to the gateway) is still
// running: the new run's writer starts only once that work is done, so the two never overlap.
// The pad's last message reached the mailbox just before the link went: the writer, busy meanwhile,
// still takes it when it next looks. Whether a dropped link ends the threads' waits or not, and once
// the driver has noted the loss, the message in the mailbox is kept; only a cancel drops it.
TEST_F(PinPadSessionTest, AMessageNotYetTakenIsKeptWhenTheLinkGoes) {
    for (const bool endsWithLink : {false, true}) {
        SCOPED_TRACE(endsWithLink ? "threads end with the link" : "threads outlive the link");
        // The journal is shared by both rounds, so each uses its own line: an entry "took m1" from
        // the first round cannot satisfy the second one's wait.
        const std::string line = endsWithLink ? "n1" : "m1";
        if (endsWithLink) {
            session_ =
                std::make_unique<PinPadSession>(PinPadSession::Settings{"testpad", "idle", "close", true});
            accessory_ = pad_->connectInProcess();
            session_->makeLink("Orvik 0042", owner_);
            std::optional<vplatform::Error> error;
            ASSERT_TRUE(session_->openLink(&error));
            // The owner is kept from the first round, where the fixture's opening already counted
            // 1.
            ASSERT_TRUE(realTimeRunUntil([&] { return owner_->connects.load() == 2; }));
        }
        RealTimeLatch busy;
        // Whatever the checks find, the writer is let go before its latch goes.
        struct LetGo {
            RealTimeLatch& latch;
            PinPadSession& session;
            // Runs on an early return from a failed assertion too, and before the latch is
            // destroyed, because letGo is declared after it. The latch is opened first since the
            // writer may still be waiting on it, and stop() does not open it.
            ~LetGo() {
                latch.open();
                session.stop();
            }
        } letGo{busy, *session_};
        start([&](PinPadSession::Run& run) {
            // Keeps the writer away from the mailbox until the message is in it, the link is down
            // and the loss is noted, so its first look comes after all three.
            busy.waitFor();
            const auto message = run.awaitMessage();
            journal_.add(message ? "took " + textOf(message->payload) : "nothing for " + line);
        });
        pad_->say(line + "\n");
        ASSERT_TRUE(realTimeWaitUntil([&] { return logged("delivered " + line); }));
        accessory_->disconnect();
        accessory_.reset();
        ASSERT_TRUE(realTimeWaitUntil([&] { return !session_->isConnected(); }));
        session_->markLinkLost();  // as a driver notes the loss
        busy.open();
        // Either entry ends the wait, so a lost message is reported at once by the check below,
        // with the journal, instead of running into the time limit.
        ASSERT_TRUE(
            realTimeWaitUntil([&] { return logged("took " + line) || logged("nothing for " + line); }));
        EXPECT_TRUE(logged("took " + line)) << ::testing::PrintToString(journal_.entries());
    }
}

// Three things are put in order: the old writer is held in its exit work, the new reader already
// delivers n1, and the new writer starts after the old one is done. The mailbox keeps n1 until
// then.
TEST_F(PinPadSessionTest, ANewStartWaitsForTheEarlierWriterToFinishItsWayOut) {
    RealTimeLatch voidAnswered;
    start([&](PinPadSession::Run& run) {
        while (run.awaitMessage()) run.release();
        journal_.add("old writer exit work");
        voidAnswered.waitFor();
        journal_.add("old writer done");
    });
    session_->cancel();
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("old writer exit work"); }));
    start([&](PinPadSession::Run& run) {
        journal_.add("new writer runs");
        while (auto message = run.awaitMessage()) {
            journal_.add("new writer took " + textOf(message->payload));
            run.release();
        }
    });
    pad_->say("n1\n");
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("delivered n1"); })) << "the new reader runs at once";
    // Logged before the latch opens, so this entry is sure to come ahead of "old writer done".
    journal_.add("gateway answers");
    voidAnswered.open();
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("new writer took n1"); }));
    const auto entries = journal_.entries();
    EXPECT_LT(indexOf(entries, "gateway answers"), indexOf(entries, "old writer done"));
    EXPECT_LT(indexOf(entries, "old writer done"), indexOf(entries, "new writer runs"))
        << ::testing::PrintToString(entries);
}

// A write thread still on its way out when the pad has gone and come back writes nothing on the new
// session: the pad would answer it, and the next writer would take that answer for its own.
TEST_F(PinPadSessionTest, AWriterOfAnEarlierOpeningWritesNothingOnTheNext) {
    RealTimeLatch reopened;
    start([&](PinPadSession::Run&) {
        // The late write is made only if the latch really opened, which happens after the pad is
        // back; a wait that gave up would test nothing.
        if (reopened.waitFor()) session_->write(bytesOf("late\n"));
    });
    accessory_->disconnect();
    ASSERT_TRUE(realTimeRunUntil([&] { return !session_->isConnected(); }));
    accessory_ = pad_->connectInProcess();
    // The session connects again by itself when the accessory returns: the test calls neither
    // makeLink nor openLink here.
    ASSERT_TRUE(realTimeRunUntil([&] { return owner_->connects.load() == 2; }));
    reopened.open();
    // Stopping first lets the old writer finish its attempt, so bytes that did get through would
    // stand before "fresh" in what the pad heard.
    session_->stop();
    // Written from the test's thread and accepted, which shows that the new opening takes bytes
    // and that it is the earlier run's thread that is refused.
    session_->write(bytesOf("fresh\n"));
    ASSERT_TRUE(realTimeRunUntil([&] { return pad_->heard().find("fresh") != std::string::npos; }));
    // Compared as a whole, since a search for "fresh" would also accept "late\nfresh\n".
    EXPECT_EQ(pad_->heard(), "fresh\n") << "the late writer's bytes never reached the pad";
}

TEST_F(PinPadSessionTest, LetGoOnItsOwnWriterTheSessionEndsWithoutWaitingForItself) {
    // The writer body will own the session that runs it, a cycle that only the "bye" message
    // breaks. session_ is left null, which the tear-down allows for.
    auto holder = std::make_shared<std::unique_ptr<PinPadSession>>(std::move(session_));
    auto marker = std::make_shared<int>(0);
    const std::weak_ptr<int> probe = marker;
    (*holder)->start(std::make_unique<LineFramer>(std::make_shared<Journal>(), marker),
                     [holder, marker](PinPadSession::Run& run) mutable {
                         while (auto message = run.awaitMessage()) {
                             run.release();
                             // After the reset the loop calls awaitMessage once more although the
                             // session object is gone. The run must therefore stay usable on its
                             // own, and its empty answer ends the loop.
                             if (textOf(message->payload) == "bye")
                                 holder->reset();  // the driver is let go here
                         }
                     });
    // Taken before the test gives up its own references. From then on the framer and the writer
    // body hold the marker, and the writer body alone holds the holder.
    std::weak_ptr<std::unique_ptr<PinPadSession>> held = holder;
    holder.reset();
    marker.reset();
    pad_->say("bye\n");
    // The marker expires once both the framer and the writer body are destroyed, and the holder
    // once the writer body is, so neither thread may leave its part behind.
    EXPECT_TRUE(realTimeWaitUntil([&] { return probe.expired() && held.expired(); }))
        << "both threads ended and let go of what they held";
}

// A driver owned through ownedOffItsWriters and let go inside a handler of its own write thread stays
// whole for what that thread still does with it; it is deleted on another thread once the writer left.
TEST_F(PinPadSessionTest, ADriverLetGoOnItsOwnWriterIsDeletedElsewhereOnceTheWriterLeft) {
    struct Driver {
        std::unique_ptr<PinPadSession> session;
        // Kept outside the driver because it is read after the driver is deleted. It stays 0 until
        // the destructor runs.
        std::shared_ptr<std::atomic<int>> outcome;  // 1: deleted off the writer, after it left; 2: not
        std::thread::id writer;
        bool writerLeft = false;  // set by the writer after the handler that let the driver go
        ~Driver() {
            // Stopping comes first, so that the writer has ended before writerLeft is read; the
            // flag is a plain bool without a lock.
            session->stop();
            outcome->store(std::this_thread::get_id() != writer && writerLeft ? 1 : 2);
        }
    };
    const auto outcome = std::make_shared<std::atomic<int>>(0);
    auto* raw = new Driver{std::move(session_), outcome, {}, false};
    // The driver's last owner is put where the writer body can drop it. The test keeps raw just to
    // reach the session and to let the writer touch the driver after that.
    auto owner =
        std::make_shared<std::shared_ptr<Driver>>(PinPadSession::ownedOffItsWriters(raw, *raw->session));
    raw->session->start(std::make_unique<LineFramer>(std::make_shared<Journal>(), nullptr),
                        [owner, raw](PinPadSession::Run& run) mutable {
                            // Recorded before any message is handled, so the destructor has the
                            // right thread to compare with.
                            raw->writer = std::this_thread::get_id();
                            while (auto message = run.awaitMessage()) {
                                run.release();
                                if (textOf(message->payload) == "bye") owner->reset();  // the last owner
                            }
                            // Runs after the last owner is gone and still writes to the driver.
                            // This is valid because ownedOffItsWriters puts the deletion off until
                            // the writer has left; deleting inside owner->reset() would make it a
                            // write to freed memory.
                            raw->writerLeft = true;
                        });
    std::weak_ptr<std::shared_ptr<Driver>> held = owner;
    // Leaves the writer body's copy as the sole owner, so the reset on "bye" is the one that lets
    // the driver go.
    owner.reset();
    pad_->say("bye\n");
    ASSERT_TRUE(realTimeWaitUntil([&] { return outcome->load() != 0; })) << "the driver was deleted";
    EXPECT_EQ(outcome->load(), 1) << "deleted on a thread other than its writer, after the writer left";
    EXPECT_TRUE(realTimeWaitUntil([&] { return held.expired(); }));
}

// A message half there makes the next read wait at most half a second; after that the reader waits
// without a limit again and the half message stays.
class PinPadSessionTimeTest : public PinPadSessionTest {
  protected:
    std::shared_ptr<vplatform::VirtualClock> clock_ = std::make_shared<vplatform::VirtualClock>();
    // Declared after the clock it installs. The session object is made before this, in the base
    // fixture, but SetUp runs later, so the link is opened under the virtual clock.
    vplatform::ClockScope scope_{clock_};
};

TEST_F(PinPadSessionTimeTest, AHalfMessageReadsWithALimitThenWithoutOne) {
    start([&](PinPadSession::Run& run) {
        while (auto message = run.awaitMessage()) {
            journal_.add("took " + textOf(message->payload));
            run.release();
        }
    });
    pad_->say("h");
    ASSERT_TRUE(
        realTimeWaitUntil([&] { return logged("limited read") && clock_->nextDeadline().has_value(); }));
    // The reader's own deadline is used as the limit: one millisecond before it nothing has timed
    // out, and on reaching it the framer is told.
    const auto limit = *clock_->nextDeadline();
    clock_->advanceTo(limit - 1ms);
    EXPECT_FALSE(logged("timed out with h"));
    clock_->advanceTo(limit);
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("timed out with h"); }));
    // Joins the "h" kept through the timeout to make "half". The virtual clock is not moved again,
    // so this read does not depend on a limit running out.
    pad_->say("alf\n");
    ASSERT_TRUE(realTimeWaitUntil([&] { return logged("took half"); }));
}

// Background tasks are listed in a shared DeviceInfo, so it is reset on both sides of a test to
// keep one test's tasks out of the next.
class PinPadTimerTest : public vplatform::testing::VirtualTimeTest {
  protected:
    void SetUp() override { vplatform::DeviceInfo::sharedInstance().resetForTesting(); }
    void TearDown() override { vplatform::DeviceInfo::sharedInstance().resetForTesting(); }
    std::vector<std::string> tasks() const {
        return vplatform::DeviceInfo::sharedInstance().backgroundTaskNames();
    }

    Journal journal_;
};

// Armed at 0 s the timer is due at 300 s; armed again at 100 s it is due at 400 s. The clock then
// stops at 300 s and at 399.999 s, where nothing may fire, and at 400 s, which gives
// "second@400000" in milliseconds.
TEST_F(PinPadTimerTest, FiresAtItsDelayAndAnotherArmingReplacesTheFirst) {
    std::mutex lock;
    vplatform::UIBackgroundTaskIdentifier task = vplatform::UIBackgroundTaskInvalid;
    // The timer is given this identifier and the mutex from outside, so both are declared before
    // it and outlive it.
    PinPadTimer timer("CloseConnectionAfterDelay", lock, task);
    timer.arm(
        300.0, [&] { journal_.add(at("first")); }, [] {});
    clock_->advance(100s);
    timer.arm(
        300.0, [&] { journal_.add(at("second")); }, [] {});
    EXPECT_EQ(tasks(), std::vector<std::string>{"CloseConnectionAfterDelay"}) << "one task, not two";
    clock_->advance(200s);
    EXPECT_EQ(journal_.size(), 0u) << "the first never fires";
    clock_->advance(100s - 1ms);
    EXPECT_EQ(journal_.size(), 0u);
    clock_->advance(1ms);
    ASSERT_TRUE(realTimeWaitUntil([&] { return journal_.size() == 1; }));
    EXPECT_EQ(journal_.entries(), Entries{"second@400000"});
}

TEST_F(PinPadTimerTest, CancellingEndsTheDelayAndOptionallyTheBackgroundTask) {
    struct Case {
        const char* name;
        void (PinPadTimer::*stop)();
        // Also gives the number of expiry calls expected at the end: none after cancel, one after
        // cancelDelay.
        std::vector<std::string> tasksLeft;
    };
    const std::vector<Case> cases{
        {"cancel", &PinPadTimer::cancel, {}},
        {"cancelDelay", &PinPadTimer::cancelDelay, {"SendIdleMessageAfterDelay"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        std::mutex lock;
        vplatform::UIBackgroundTaskIdentifier task = vplatform::UIBackgroundTaskInvalid;
        PinPadTimer timer("SendIdleMessageAfterDelay", lock, task);
        std::atomic<int> fired{0};
        std::atomic<int> expired{0};
        timer.arm(
            30.0, [&] { ++fired; }, [&] { ++expired; });
        EXPECT_TRUE(timer.armed());
        (timer.*c.stop)();
        EXPECT_FALSE(timer.armed());
        // Twice the 30 s delay, so a timer that was not really stopped would have fired by now.
        clock_->advance(60s);
        EXPECT_EQ(fired.load(), 0);
        EXPECT_EQ(tasks(), c.tasksLeft);
        vplatform::DeviceInfo::sharedInstance().expireBackgroundTasks();
        EXPECT_EQ(expired.load(), static_cast<int>(c.tasksLeft.size())) << "a task left open still expires";
    }
}

class LibraryClaimTest : public ::testing::Test {
  protected:
    void SetUp() override { TilloraStatus::resetForTesting(); }
    void TearDown() override { TilloraStatus::resetForTesting(); }
};

TEST_F(LibraryClaimTest, AClaimIsTakenOnlyFromAnIdleLibraryAndGivenBackOnce) {
    auto claim = TilloraStatusClaim::take(TilloraStateOpeningPinPad);
    ASSERT_TRUE(claim.held());
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateOpeningPinPad);
    // The refused claim is destroyed right here and must not free the library on its way out; the
    // move on the next line works only because the first claim still holds it.
    EXPECT_FALSE(TilloraStatusClaim::take(TilloraStateTransaction).held()) << "the library is busy";
    EXPECT_TRUE(claim.moveTo(TilloraStateInitialisingPinPad));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateInitialisingPinPad);

    claim.release();
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    auto next = TilloraStatusClaim::take(TilloraStateTransaction);
    ASSERT_TRUE(next.held());
    // By now the state belongs to the second job. A release that simply set the library to idle
    // would take it away, so a claim that has been given back must do nothing more.
    claim.release();  // a late second release of the first job
    EXPECT_FALSE(claim.moveTo(TilloraStateIdle));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateTransaction) << "the next job keeps its state";
}

// Four ways for a claim to end are tried after another job has set the state directly. "destroy"
// moves the claim into a local that dies at once, and "replace" assigns an empty claim over it.
// Each must leave TilloraStateTmsUpdate; a claim that gave back blindly would leave the library
// idle.
TEST_F(LibraryClaimTest, AStateSetMeanwhileByAnotherJobIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(TilloraStatusClaim&)> end;
    };
    const std::vector<Case> cases{
        {"release", [](TilloraStatusClaim& c) { c.release(); }},
        {"move", [](TilloraStatusClaim& c) { EXPECT_FALSE(c.moveTo(TilloraStateTransaction)); }},
        {"destroy", [](TilloraStatusClaim& c) { TilloraStatusClaim gone = std::move(c); }},
        {"replace", [](TilloraStatusClaim& c) { c = TilloraStatusClaim(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TilloraStatus::resetForTesting();
        auto claim = TilloraStatusClaim::take(TilloraStateInitialisingPinPad);
        ASSERT_TRUE(claim.held());
        TilloraStatus::setState(TilloraStateTmsUpdate);  // the engine's own job, not through a claim
        // Nothing released the claim, yet it no longer holds: whether it does depends on the
        // library's present state too.
        EXPECT_FALSE(claim.held());
        c.end(claim);
        EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
    }
}

TEST_F(LibraryClaimTest, AClaimLetGoGivesTheLibraryBack) {
    {
        auto claim = TilloraStatusClaim::take(TilloraStateTransaction);
        // Moving hands the claim over, so at the end of the block one of the two objects gives the
        // library back and the emptied one does nothing.
        auto moved = std::move(claim);
        EXPECT_FALSE(claim.held());
        EXPECT_TRUE(moved.held());
    }
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);

    PinPadSession session({"claims", "idle", "close", false});
    EXPECT_TRUE(session.claimLibrary(TilloraStateOpeningPinPad));
    EXPECT_TRUE(session.claimLibrary(TilloraStateInitialisingPinPad)) << "the session's own claim moves on";
    EXPECT_TRUE(session.holdsLibrary());
    session.releaseLibrary();
    // The second call finds no claim and changes nothing.
    session.releaseLibrary();
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    TilloraStatus::setState(TilloraStateTmsUpdate);
    EXPECT_FALSE(session.claimLibrary(TilloraStateInitialisingPinPad))
        << "a pad back on its own waits its turn";
    // The claim above was refused, so there is nothing to give back and the other job's state
    // stays.
    session.releaseLibrary();
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
}

// A connected() report may reach a pad after it was closed: the check or start-up it would begin
// takes nothing, even from an idle library, until the link is opened again.
TEST_F(LibraryClaimTest, AStepOfALinkClosedSinceTakesNoLibrary) {
    PinPadSession session({"claims", "idle", "close", false});
    EXPECT_TRUE(session.claimLibrary(TilloraStateOpeningPinPad));
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(session.openLink(&error)) << "no link was made";
    // Succeeds although opening failed: what counts is that openLink was called since the last
    // close, not that a link is up.
    EXPECT_TRUE(session.claimLibraryOnOpenLink(TilloraStatePinPadCheck));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStatePinPadCheck);

    session.closeLink();
    // Makes the library idle, so the refusals below can come only from the closed link and not
    // from a busy library.
    TilloraStatus::resetForTesting();
    for (const auto state : {TilloraStatePinPadCheck, TilloraStateInitialisingPinPad}) {
        SCOPED_TRACE(state);
        EXPECT_FALSE(session.claimLibraryOnOpenLink(state));
        EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle) << "the next job finds the library free";
    }
    // The plain claim does not look at the link, because opening takes the library before openLink
    // is called. The failed openLink that follows is enough to let the later step claim again.
    EXPECT_TRUE(session.claimLibrary(TilloraStateOpeningPinPad)) << "opening again still claims";
    EXPECT_FALSE(session.openLink(&error));
    EXPECT_TRUE(session.claimLibraryOnOpenLink(TilloraStateInitialisingPinPad));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateInitialisingPinPad);
    session.releaseLibrary();
}

}  // namespace
}  // namespace vendamo
