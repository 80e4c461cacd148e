/*
 * Runs the shared reader controller through swipe and KSN jobs, stops, closes and failures, and
 * checks what its delegate hears, what tones the jack receives and whether audio is still running
 * afterwards. A typical test plugs in a simulated reader, starts a job with startPowered, lets the
 * reader answer with a packet and steps until the delegate has heard the expected call. Most tests
 * run on a virtual clock and move audio only by stepping or pumping; those that need real threads
 * call useRealClock first. Each test must allow for the settling wait between jobs, or its start
 * is postponed.
 */
#include "magreader/reader_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "magreader/tests/reader_test_support.h"
#include "platform/core/log.h"
#include "platform/runtime/tests/real_time_wait.h"

namespace draviton {
namespace {

using magtest::hardware;
using magtest::RecordingDelegate;
using magtest::session;
using Calls = std::vector<std::string>;

// Holds the controller under test and the delegate that records its calls. The delegate outlives a
// replaced controller, so calls heard from an earlier one stay in its lists until a test clears
// them.
class ControllerTest : public magtest::JackFixture {
  protected:
    void SetUp() override {
        JackFixture::SetUp();
        controller = ReaderController::SharedController();
        delegate = std::make_shared<RecordingDelegate>();
        controller->setDelegate(delegate);
    }
    void TearDown() override {
        // The test's reference is dropped before the base fixture takes down the surroundings the
        // controller runs in.
        controller.reset();
        JackFixture::TearDown();
    }

    // A new controller on fresh audio hardware (the old one's session settings no longer hold).
    void freshController() {
        // Closing comes first because SharedController returns the existing instance until that
        // one is closed. Manual pump mode is set again after the hardware reset, so that audio
        // cycles run only when a test asks for them.
        controller->closeReader();
        hardware().resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        controller = ReaderController::SharedController();
        controller->setDelegate(delegate);
    }

    // Real time from here on, with a controller that has known only real time.
    void useRealClock() {
        controller->closeReader();
        // The virtual clock goes away between the closing of the old controller and the making of
        // the new one, so no controller measures a wait with times from both clocks.
        clockScope_.reset();
        controller = ReaderController::SharedController();
        controller->setDelegate(delegate);
    }

    // Starts a swipe job and steps until the reader heard its power tone.
    void startPowered(sim::MagSwipeReader& reader) {
        // A failed assertion here returns from this helper only; the calling test carries on and
        // fails at its own later checks.
        controller->startReader();
        ASSERT_TRUE(stepUntil([&] { return reader.poweredForSwipe(); }, 20));
    }

    // True as soon as one of the calls was heard, so expecting false rules out the whole list.
    bool heardAny(std::initializer_list<const char*> calls) const {
        for (const char* c : calls) {
            if (delegate->heard(c)) return true;
        }
        return false;
    }

    std::shared_ptr<ReaderController> controller;
    std::shared_ptr<RecordingDelegate> delegate;
};

// Swipes on the emulated jack and through a file-backed ALSA device.
class ControllerOnJackTest : public ControllerTest, public ::testing::WithParamInterface<sim::JackKind> {
  protected:
    // Chooses the jack the base fixture works with, so the same test body runs on each kind.
    sim::JackKind jackKind() const override { return GetParam(); }
};

// Follows one good swipe from start to result. The exact list of calls is compared, so an extra,
// missing or misplaced announcement fails the test, and afterwards the state must be idle with no
// audio running.
TEST_P(ControllerOnJackTest, ASwipeJobReportsInOrderWithTheNineKeys) {
    // Made before the job starts, so that the log check at the end covers the whole job.
    vplatform::LogCapture log;
    auto reader = plugReader();
    startPowered(*reader);
    EXPECT_EQ(controller->getReaderState(), ReaderStateStarted);
    // Longer than the 0.2 s power tone, after which the job is expected to have moved from started
    // to recording although no card was swiped yet.
    step(14);  // 0.33 s
    EXPECT_EQ(controller->getReaderState(), ReaderStateRecording);
    ASSERT_TRUE(reader->swipe(sim::magCardPacket({})));
    ASSERT_TRUE(stepUntil([&] { return delegate->heard("onDecodeCompleted"); }, 200));
    EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onWaitingForCardSwipe", "onCardSwipeDetected",
                                      "onDecodingStart", "onDecodeCompleted"}));
    ASSERT_EQ(delegate->results.size(), 1u);
    const vplatform::Value& result = delegate->results[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    // Compared as a list, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"formatID", "ksn", "encTracks", "maskedPAN", "cardHolderName",
                                              "expiryDate", "track1Length", "track2Length", "serviceCode"}));
    EXPECT_EQ(result["formatID"], "36");
    EXPECT_EQ(result["ksn"], "FFFF9876543210E00001");
    EXPECT_EQ(result["encTracks"].get<std::string>().size(), 240u);
    EXPECT_EQ(result["maskedPAN"], "412345XXXXXX6789");
    EXPECT_EQ(result["cardHolderName"], "DOE/JOHN");
    EXPECT_EQ(result["expiryDate"], "2512");
    EXPECT_EQ(result["track1Length"], "76");
    EXPECT_EQ(result["track2Length"], "37");
    EXPECT_EQ(result["serviceCode"], "");
    EXPECT_EQ(controller->getReaderState(), ReaderStateIdle);
    // A pump that returns 0 is how these tests see that no audio unit is running any more.
    EXPECT_EQ(hardware().pump(1), 0u) << "tone and recording stopped";
    // The fragments matter: the last four digits and the first 16 characters of the encrypted
    // tracks also catch a log line that shows only part of a value.
    const std::vector<std::string> secrets = {"FFFF9876543210E00001", "6789", "DOE/JOHN",
                                              result["encTracks"].get<std::string>().substr(0, 16)};
    for (const auto& secret : secrets) EXPECT_FALSE(log.contains(secret)) << "no card data or KSN in the log";
}

// Formats 0x36, 0x06, 0x38, 0x31 and 0x52 cut the name at its first caret: A^B^C gives A, and a
// leading caret gives an empty name. A name without a caret keeps its trailing blanks. Formats
// 0x32 and 0x37 leave caret and blanks in place.
TEST_P(ControllerOnJackTest, TheNameIsTrimmedAtTheCaretForSomeFormatsOnly) {
    struct Case {
        std::uint8_t format;
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0x36, "SMITH/ANNA^X", "SMITH/ANNA"},
        {0x06, "SMITH/ANNA^X", "SMITH/ANNA"},
        {0x38, "^LEADING", ""},
        {0x31, "A^B^C", "A"},
        {0x52, "NO CARET", "NO CARET                  "},
        {0x32, "SMITH/ANNA^X", "SMITH/ANNA^X              "},
        {0x37, "SMITH/ANNA^X", "SMITH/ANNA^X              "},
    };
    auto reader = plugReader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // The wait below ends when a result is present, so a result left from the previous case
        // would end it at once.
        delegate->results.clear();
        sim::MagCard card;
        card.format = c.format;
        card.name = c.name;
        clock_->advance(std::chrono::seconds(1));  // past the settling wait of the previous job
        startPowered(*reader);
        ASSERT_TRUE(reader->swipe(sim::magCardPacket(card)));
        ASSERT_TRUE(stepUntil([&] { return !delegate->results.empty(); }, 200));
        EXPECT_EQ(delegate->results[0]["cardHolderName"], c.expected);
    }
}

// Each TEST_P above runs once per jack kind, with the kind as part of the test's name.
INSTANTIATE_TEST_SUITE_P(Jacks, ControllerOnJackTest,
                         ::testing::Values(sim::JackKind::Emulated, sim::JackKind::Alsa),
                         ::testing::PrintToStringParamName());

// Checks the samples themselves. A square wave changes sign twice per period: 5000 Hz for 0.2 s is
// 1000 periods and 2000 changes, 500 Hz is 100 periods and 200 changes. The tolerance of 2 allows
// for the edges of the counted range.
TEST_F(ControllerTest, TheFirstFramesAreThePowerTone) {
    struct Case {
        bool ksn;
        std::size_t changes;
    };
    for (const Case c : {Case{false, 2000}, Case{true, 200}}) {
        SCOPED_TRACE(c.ksn ? "KSN job" : "swipe job");
        // This jack keeps every sample played to it, where the simulated reader only tells which
        // tones it heard.
        auto jack = std::make_shared<magtest::RecordingJack>();
        hardware().plug(jack);
        main_->runPending();
        // Beyond the longest settling wait, 1.0 s for a KSN job after a plug-in, so neither job is
        // postponed.
        clock_->advance(std::chrono::seconds(2));
        c.ksn ? controller->getReaderKsn() : controller->startReader();
        while (jack->left.size() < 12000) ASSERT_GT(hardware().pump(1), 0u);
        // The tone lasts 8820 frames, 0.2 s at 44100 samples/s, at full scale and with the same
        // sample on both channels.
        for (std::size_t i = 0; i < 8820; ++i) {
            ASSERT_EQ(std::abs(jack->left[i]), 32767) << i;
            ASSERT_EQ(jack->right[i], jack->left[i]) << i;
        }
        EXPECT_NEAR(static_cast<double>(magtest::signChanges(jack->left, 0, 8820)),
                    static_cast<double>(c.changes), 2.0);
        // The remaining 3180 frames must be exact silence, since a tone that runs on would show
        // here.
        for (std::size_t i = 8820; i < 12000; ++i) ASSERT_EQ(jack->left[i], 0) << i;
        controller->stopReader();
        hardware().unplug();
        main_->runPending();
    }
}

// A reader that does not answer is no error for the delegate: onGetKsnCompleted still comes, with
// an empty KSN. The silent case is allowed 1.6 s, as the job has to wait the answer out, against
// 0.6 s for a reader that replies.
TEST_F(ControllerTest, AKsnJobAnswersWithTheReadersKsnOrWithNothing) {
    struct Case {
        const char* name;
        std::optional<sim::MagBytes> answer;
        std::string ksn;
        double seconds;  // of recording, at most
    };
    const std::vector<Case> cases = {
        {"a reader that answers",
         sim::magKsnPacket({0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x07}),
         "FFFF9876543210E00007", 0.6},
        {"a silent reader", std::nullopt, "", 1.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->calls.clear();
        delegate->ksns.clear();
        auto reader = plugReader();
        reader->setKsnAnswer(c.answer);
        clock_->advance(std::chrono::seconds(2));
        const double start = virtualSeconds();
        controller->getReaderKsn();
        ASSERT_TRUE(stepUntil([&] { return !delegate->ksns.empty(); }, 200));
        EXPECT_LE(virtualSeconds() - start, c.seconds);
        EXPECT_EQ(delegate->ksns, std::vector<std::string>{c.ksn});
        EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onGetKsnCompleted"}));
        // The two counters together show that the job played its own tone once and never the swipe
        // tone.
        EXPECT_EQ(reader->ksnTonesHeard(), 1);
        EXPECT_EQ(reader->swipeTonesHeard(), 0);
        // Every case plugs in a reader of its own, so the old one has to leave the jack first.
        reader->unplug();
        main_->runPending();
    }
}

TEST_F(ControllerTest, StopWhileWaitingPlaysTheStopBurstOnceAndInterruptsOnce) {
    // The stop waits for the burst to play out, so the audio cycles run on a thread of their own here,
    // as the hardware's would, while the main thread is inside stopReader.
    useRealClock();
    auto reader = plugReader();
    controller->startReader();
    while (!reader->poweredForSwipe()) ASSERT_GT(hardware().pump(1), 0u);
    hardware().pump(10);
    std::atomic<bool> stopped{false};
    // The cycle limit ends this thread even if the flag is never set. No fatal assertion may stand
    // between its creation and the join: returning from the test with a joinable thread would
    // terminate the program.
    std::thread audio([&] {
        for (int i = 0; i < 100000 && !stopped.load(); ++i) hardware().pump(1);
    });
    controller->stopReader();
    stopped.store(true);
    // The join comes before the reader's counts are checked, so no cycle can change them
    // meanwhile.
    audio.join();
    EXPECT_EQ(reader->stopBurstsHeard(), 1);
    // One buffer of 1764 frames is 40 ms at 44100 samples/s, so a cut or repeated burst would give
    // another count.
    EXPECT_EQ(reader->framesHeard(sim::MagSwipeReader::Tone::StopBurst), 1764u);
    EXPECT_EQ(hardware().pump(1), 0u) << "the generator stopped by itself";
    ASSERT_TRUE(main_->runUntil([&] { return delegate->heard("onInterrupted"); }, std::chrono::seconds(5)));
    // Leaves time for a second onInterrupted to arrive, which the exact list below would then
    // show.
    main_->runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onWaitingForCardSwipe", "onInterrupted"}));
    EXPECT_EQ(controller->getReaderState(), ReaderStateIdle);
}

// The counterpart of the test above: with no cycle running, the burst can never finish, and
// stopReader must return at its wait limit with the audio off.
TEST_F(ControllerTest, StopWithStalledAudioGivesUpOnTheBurst) {
    auto reader = plugReader();
    startPowered(*reader);
    const double start = virtualSeconds();
    controller->stopReader();  // nothing pumps the audio meanwhile
    EXPECT_NEAR(virtualSeconds() - start, ReaderController::kStopBurstWaitLimit, 0.1);
    EXPECT_EQ(hardware().pump(1), 0u);
    // The interruption is looked for only after a step, which lets work queued by the stop reach
    // the delegate.
    step(1);
    EXPECT_EQ(delegate->count("onInterrupted"), 1u);
}

// A plugged-in reader alone is not a job, so there is nothing for the stop to interrupt.
TEST_F(ControllerTest, StopWithNothingStartedAnnouncesNothing) {
    plugReader();
    controller->stopReader();
    step(5);
    EXPECT_TRUE(delegate->calls.empty());
}

// The job announces that it waits for a device before it finds the jack empty, so both calls are
// expected. The state is idle as soon as startReader returns, and no tone is played into the empty
// jack.
TEST_F(ControllerTest, NoReaderOnTheJack) {
    controller->startReader();
    EXPECT_EQ(controller->getReaderState(), ReaderStateIdle);
    step(2);
    EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onNoDeviceDetected"}));
    EXPECT_EQ(hardware().pump(1), 0u);
    EXPECT_FALSE(controller->isDevicePresent());
    plugReader();
    EXPECT_TRUE(controller->isDevicePresent());
}

// While an instance is open, alloc, init and copy all lead back to it. alloc alone is silent, but
// init on the existing instance reports an error to the delegate, without a step in between. Once
// it is closed, SharedController makes a new instance and keeps returning that one.
TEST_F(ControllerTest, OneInstanceOnly) {
    EXPECT_EQ(ReaderController::alloc(), controller);
    EXPECT_TRUE(delegate->errors.empty());
    EXPECT_EQ(ReaderController::alloc()->init(), controller);
    EXPECT_EQ(delegate->errors, std::vector<std::string>{kReaderOnlyOneInstanceText}) << "sent at once";
    EXPECT_EQ(controller->copy(), controller);
    EXPECT_EQ(ReaderController::getReaderAPIVersion(), "2.1.2");

    controller->closeReader();
    delegate->calls.clear();
    EXPECT_FALSE(controller->isDevicePresent());
    controller->startReader();  // a closed instance does nothing
    step(2);
    EXPECT_TRUE(delegate->calls.empty());
    const auto next = ReaderController::SharedController();
    EXPECT_NE(next, controller);
    EXPECT_EQ(ReaderController::SharedController(), next);
}

// A swipe job may start only 0.5 s after the previous one. Two starts within that time must merge
// into one postponed job: a single onWaitingForDevice and, later, a single tone. The expected
// count of 2 includes the tone of the first job.
TEST_F(ControllerTest, StartsTooSoonAfterAStopAreRescheduledAndOnlyOneJobRuns) {
    auto reader = plugReader();
    startPowered(*reader);
    step(10);                  // the tone has ended
    controller->stopReader();  // stalls on the burst for a second of virtual time; then is done
    main_->runPending();
    ASSERT_EQ(delegate->calls.back(), "onInterrupted");
    delegate->calls.clear();
    controller->startReader();
    controller->startReader();
    step(5);
    EXPECT_EQ(delegate->calls, Calls{"onWaitingForDevice"});
    EXPECT_EQ(reader->swipeTonesHeard(), 1) << "not yet";
    ASSERT_TRUE(stepUntil([&] { return reader->swipeTonesHeard() == 2; }, 40));
    // Long enough for a second postponed start to play its tone, if one were still pending.
    step(40);
    EXPECT_EQ(reader->swipeTonesHeard(), 2);
    EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onWaitingForCardSwipe"}));
}

TEST_F(ControllerTest, ADecodeThatCompletesAfterStopReaderIsDropped) {
    auto reader = plugReader();
    // The hook runs after the delegate has recorded a call, so the stop is made from inside the
    // announcement itself, while the decode is under way.
    delegate->after = [&](const std::string& call) {
        if (call == "onDecodingStart") controller->stopReader();
    };
    startPowered(*reader);
    ASSERT_TRUE(reader->swipe(sim::magCardPacket({})));
    ASSERT_TRUE(stepUntil([&] { return delegate->heard("onInterrupted"); }, 200));
    // Gives the finished decode time to arrive, so its absence means that it was dropped and not
    // merely late.
    step(60);
    EXPECT_FALSE(heardAny({"onDecodeCompleted", "onDecodeError", "onGetKsnCompleted"}));
    EXPECT_EQ(delegate->count("onInterrupted"), 1u);
}

TEST_F(ControllerTest, StopReaderAtAnyPointEndsTheJobCleanly) {
    // The app stops from inside each of the job's announcements. Nothing of the stopped job is
    // announced afterwards but one onInterrupted (none once the job is over), the tone and the
    // recording are off, and the next job reads a card as usual.
    struct Case {
        // The announcement from which the app stops, and whether that stop still has a job to
        // interrupt; at onDecodeCompleted the job is already over.
        const char* at;
        bool interrupts;
    };
    const sim::MagBytes packet = sim::magCardPacket({});
    auto reader = plugReader();
    for (const Case c : {Case{"onWaitingForDevice", true}, Case{"onWaitingForCardSwipe", true},
                         Case{"onCardSwipeDetected", true}, Case{"onDecodingStart", true},
                         Case{"onDecodeCompleted", false}}) {
        SCOPED_TRACE(c.at);
        delegate->calls.clear();
        delegate->results.clear();
        std::optional<std::size_t> stoppedAt;
        delegate->after = [&](const std::string& call) {
            // Stops only once per case. The index it notes lies just past the announcement that
            // triggered the stop, so the checks below look only at what came later.
            if (call != c.at || stoppedAt) return;
            stoppedAt = delegate->calls.size();
            controller->stopReader();
        };
        clock_->advance(std::chrono::seconds(1));
        startPowered(*reader);
        // The result is not asserted here: when the stop came from an early announcement, the job
        // is over before the card is swiped.
        reader->swipe(packet);
        ASSERT_TRUE(stepUntil([&] { return stoppedAt.has_value(); }, 200));
        // The interruption comes from the decoding thread: on a loaded machine it can take longer in
        // real time than the cycles below, so wait for it (bounded) before looking for anything more.
        const auto interruptedSeen = [&] {
            return std::find(delegate->calls.begin() + static_cast<std::ptrdiff_t>(*stoppedAt),
                             delegate->calls.end(), "onInterrupted") != delegate->calls.end();
        };
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c.interrupts && !interruptedSeen() && std::chrono::steady_clock::now() < giveUp) step();
        // These steps run after the interruption was seen, to bring out anything that should not
        // follow it.
        step(80);
        const Calls after(delegate->calls.begin() + static_cast<std::ptrdiff_t>(*stoppedAt),
                          delegate->calls.end());
        const Calls onlyInterrupted = c.interrupts ? Calls{"onInterrupted"} : Calls{};
        // Announcements queued before the stop may still arrive; nothing that reports an outcome.
        Calls outcomes;
        for (const auto& call : after) {
            if (call != "onWaitingForCardSwipe" && call != "onCardSwipeDetected") outcomes.push_back(call);
        }
        EXPECT_EQ(outcomes, onlyInterrupted);
        EXPECT_EQ(controller->getReaderState(), ReaderStateIdle);
        EXPECT_EQ(hardware().pump(1), 0u) << "tone and recording are off";

        delegate->after = nullptr;
        delegate->calls.clear();
        delegate->results.clear();
        // Passes the 0.5 s settling wait, so the next job starts directly and shows that the
        // stopped one left nothing behind.
        clock_->advance(std::chrono::seconds(1));
        startPowered(*reader);
        ASSERT_TRUE(reader->swipe(packet));
        ASSERT_TRUE(stepUntil([&] { return !delegate->results.empty(); }, 200));
        step(5);
        EXPECT_EQ(delegate->results.size(), 1u);
        EXPECT_EQ(delegate->results[0]["maskedPAN"], "412345XXXXXX6789");
    }

    // A start that waits out the settling time: the stop cancels it, and no tone is ever played.
    controller->stopReader();
    // The last job ended only a few steps ago, well under the 0.5 s settling time, so the start
    // below is held back and the stop meets a job that has played no tone yet.
    step(1);
    delegate->calls.clear();
    const int tones = reader->swipeTonesHeard();
    controller->startReader();
    controller->stopReader();
    // Far longer than the settling wait, so a start that survived the stop would have played its
    // tone by now.
    step(60);
    EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onInterrupted"}));
    EXPECT_EQ(reader->swipeTonesHeard(), tones);
    EXPECT_EQ(hardware().pump(1), 0u);
}

// Closing is quieter than stopping: the delegate hears neither a result nor onInterrupted, the
// audio is off, and the next SharedController call gives a different instance.
TEST_F(ControllerTest, ClosingDuringADecodeEndsEverything) {
    auto reader = plugReader();
    delegate->after = [&](const std::string& call) {
        if (call == "onDecodingStart") controller->closeReader();
    };
    startPowered(*reader);
    ASSERT_TRUE(reader->swipe(sim::magCardPacket({})));
    ASSERT_TRUE(stepUntil([&] { return delegate->heard("onDecodingStart"); }, 200));
    step(60);
    EXPECT_FALSE(heardAny({"onDecodeCompleted", "onDecodeError", "onInterrupted"}));
    EXPECT_EQ(hardware().pump(1), 0u);
    EXPECT_NE(ReaderController::SharedController(), controller);
}

TEST_F(ControllerTest, FailuresReachTheDelegate) {
    struct Case {
        const char* name;
        std::function<void(sim::MagSwipeReader&)> answer;
        // What follows the two announcements that every job here begins with. decodeErrors holds
        // the codes passed along with onDecodeError and stays empty where the job ends in another
        // call.
        Calls tail;
        std::vector<int> decodeErrors;
    };
    const sim::MagBytes good = sim::magCardPacket({});
    sim::MagBytes unknown = good;
    unknown[0] = 0x34;
    // The first two cases get as far as decoding and so announce the swipe first. The one-byte
    // answers end the job without onCardSwipeDetected or onDecodingStart, and a KSN packet is
    // reported as a KSN although a swipe was asked for.
    const std::vector<Case> cases = {
        {"CRC failure",
         [&](auto& r) { r.swipe(sim::magWithBadCrc(good)); },
         {"onCardSwipeDetected", "onDecodingStart", "onDecodeError"},
         {1}},
        {"unknown format",
         [&](auto& r) { r.swipe(unknown); },
         {"onCardSwipeDetected", "onDecodingStart", "onDecodeError"},
         {2}},
        {"reader error status", [](auto& r) { r.swipe({0xFF}); }, {"onDecodeError"}, {0}},
        {"reader timeout status", [](auto& r) { r.swipe({0xF0}); }, {"onTimeout"}, {}},
        {"nothing usable", [](auto& r) { r.swipe({0xFA}); }, {"onDecodeError"}, {3}},
        {"a KSN packet in a swipe job",
         [](auto& r) {
             r.swipe(sim::magKsnPacket({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
         },
         {"onGetKsnCompleted"},
         {}},
    };
    auto reader = plugReader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->calls.clear();
        delegate->decodeErrors.clear();
        clock_->advance(std::chrono::seconds(1));
        startPowered(*reader);
        c.answer(*reader);
        // Waits for the number of calls rather than for a certain one, so a wrong call is shown by
        // the comparison below; the five steps after it bring out surplus calls.
        ASSERT_TRUE(stepUntil([&] { return delegate->calls.size() >= 2 + c.tail.size(); }, 200));
        step(5);
        Calls expected{"onWaitingForDevice", "onWaitingForCardSwipe"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(delegate->calls, expected);
        EXPECT_EQ(delegate->decodeErrors, c.decodeErrors);
        EXPECT_EQ(controller->getReaderState(), ReaderStateIdle);
    }
}

TEST_F(ControllerTest, SessionProblemsReachTheDelegateAsTheirTexts) {
    struct Case {
        const char* name;
        // Runs after the controller was made and the reader plugged in, but before the start. An
        // activation failure set here therefore hits the start itself, which is reported as no
        // device and without an error text.
        std::function<void()> before;
        Calls calls;
        std::vector<std::string> errors;
    };
    const vplatform::Error busy(vplatform::audio::kOSStatusErrorDomain, vplatform::audio::AudioStatusIsBusy,
                                "busy");
    const std::vector<Case> cases = {
        {"microphone refused",
         [] {
             hardware().setRecordPermissionPrompt([](std::function<void(bool)> answer) { answer(false); });
         },
         {"onWaitingForDevice", "onError"},
         {kReaderMicrophoneDisabledText}},
        {"session not activated at start",
         [&] { hardware().failNextActivation(busy); },
         {"onWaitingForDevice", "onNoDeviceDetected"},
         {}},
        {"interrupted while waiting",
         [] {},
         {"onWaitingForDevice", "onWaitingForCardSwipe", "onInterrupted"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes the audio hardware's behaviour, so each gets reset hardware and a new
        // controller.
        freshController();
        delegate->calls.clear();
        delegate->errors.clear();
        auto reader = plugReader();
        c.before();
        clock_->advance(std::chrono::seconds(1));
        controller->startReader();
        step(3);
        // The interruption has to begin after the first steps, when the job is already waiting for
        // a card, so it cannot be part of the case's before function.
        if (std::string(c.name) == "interrupted while waiting") hardware().beginInterruption();
        step(3);
        EXPECT_EQ(delegate->calls, c.calls);
        EXPECT_EQ(delegate->errors, c.errors);
        EXPECT_EQ(hardware().pump(1), 0u);
        hardware().endInterruption();
        step(1);
    }
}

TEST_F(ControllerTest, ASessionThatCouldNotBeActivatedAtCreationIsReportedAtTheFirstStart) {
    controller->closeReader();
    auto reader = plugReader();
    // Set between closing the old controller and making the new one, so that the failure falls on
    // the activation at creation. It must stay unreported until a start, which then gives onError
    // with the session text instead of onNoDeviceDetected.
    hardware().failNextActivation(vplatform::Error(vplatform::audio::kOSStatusErrorDomain,
                                                   vplatform::audio::AudioStatusIsBusy, "busy"));
    controller = ReaderController::SharedController();
    controller->setDelegate(delegate);
    controller->startReader();
    step(2);
    EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onError"}));
    EXPECT_EQ(delegate->errors, std::vector<std::string>{kReaderCannotSetAudioSessionText});
    clock_->advance(std::chrono::seconds(1));
    controller->startReader();
    step(2);
    EXPECT_EQ(delegate->calls.back(), "onWaitingForCardSwipe") << "the next start records";
}

// Runs once with a delegate that lacks the plug methods and once with one that has them; the first
// must hear nothing and cause no trouble.
TEST_F(ControllerTest, PlugAndUnplugAreAnnouncedToDelegatesThatImplementThem) {
    for (bool implements : {false, true}) {
        SCOPED_TRACE(implements);
        auto listener = std::make_shared<RecordingDelegate>(implements);
        controller->setDelegate(listener);
        controller->setDetectDeviceChange(true);
        EXPECT_TRUE(controller->detectDeviceChange());
        auto reader = plugReader();
        step(1);
        reader->unplug();
        step(1);
        EXPECT_EQ(listener->calls, implements ? (Calls{"onDevicePlugged", "onDeviceUnplugged"}) : Calls{});
        // From here on a plug-in must go unannounced, so the second delegate stays at its two
        // calls.
        controller->setDetectDeviceChange(false);
        reader->plugIn();
        step(1);
        EXPECT_EQ(listener->calls.size(), implements ? 2u : 0u) << "no listener after switching it off";
        reader->unplug();
        step(1);
    }
}

// A KSN job waits 1.0 s after a plug-in but only 0.5 s after another job. The 0.7 s given here
// lies between the two, so the tone is still missing after one more step and must follow later.
TEST_F(ControllerTest, APlugInMakesTheNextKsnJobWaitLonger) {
    controller->setDetectDeviceChange(true);
    auto reader = plugReader();
    reader->setKsnAnswer(sim::magKsnPacket({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    step(1);
    clock_->advance(std::chrono::milliseconds(700));  // enough for a swipe, not for a first KSN job
    controller->getReaderKsn();
    step(1);
    EXPECT_EQ(reader->ksnTonesHeard(), 0);
    ASSERT_TRUE(stepUntil([&] { return reader->ksnTonesHeard() == 1; }, 40));
    ASSERT_TRUE(stepUntil([&] { return !delegate->ksns.empty(); }, 100));
    // Each of the ten bytes appears as two uppercase hex digits, so 10 becomes 0A.
    EXPECT_EQ(delegate->ksns, std::vector<std::string>{"0102030405060708090A"});
}

// Three threads take part: one starts and stops the job as an app would, one runs the audio
// cycles, and the main thread runs its loop so that work handed to it is carried out. done goes to
// 1 once the wait for the tone is over and to 2 when stopReader has returned.
TEST_F(ControllerTest, JobsMayBeAskedForFromAnyThread) {
    useRealClock();
    auto reader = plugReader();
    std::atomic<int> done{0};
    std::atomic<bool> giveUp{false};
    std::thread app([&] {
        controller->startReader();
        // Bounded as the main thread's two waits below are, after which it gives up.
        vplatform::testing::realTimeWaitUntil([&] { return reader->poweredForSwipe() || giveUp.load(); },
                                              std::chrono::seconds(60));
        done.store(1);
        controller->stopReader();
        done.store(2);
    });
    // The main thread serves the hand-offs while the audio cycles run on a thread of their own.
    std::thread audio([&] {
        // Bounded by time, not by a count of cycles: on a loaded machine the hand-offs lag the cycles.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (done.load() != 2 && std::chrono::steady_clock::now() < deadline) hardware().pump(1);
    });
    bool finished = main_->runUntil([&] { return done.load() == 1; }, std::chrono::seconds(30));
    // A reader that never powers up fails here; the app thread's stop is still served below.
    giveUp.store(true);
    finished = main_->runUntil([&] { return done.load() == 2; }, std::chrono::seconds(30)) && finished;
    // Ends the audio loop even when the wait above ran out, so that its join returns.
    done.store(2);
    app.join();
    audio.join();
    // Asserted only after both joins, because leaving the test with a joinable thread would
    // terminate the program.
    ASSERT_TRUE(finished);
    ASSERT_TRUE(main_->runUntil([&] { return delegate->heard("onInterrupted"); }, std::chrono::seconds(5)));
    EXPECT_EQ(delegate->calls, (Calls{"onWaitingForDevice", "onWaitingForCardSwipe", "onInterrupted"}));
}

}  // namespace
}  // namespace draviton
