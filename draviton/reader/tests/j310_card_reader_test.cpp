#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_j310_card_reader.h"
#include "draviton/reader/tests/j310_test_support.h"
#include "platform/core/log.h"
#include "sim/draviton/scripted_card_reader.h"

namespace draviton {
namespace {

using j310test::ReportLog;
using magtest::hardware;
using Codes = std::vector<std::int64_t>;

const sim::MagBytes kReaderKsn = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x07};
constexpr const char* kReaderKsnText = "FFFF9876543210E00007";

class J310DriverTest : public j310test::J310Fixture {
  protected:
    void SetUp() override {
        J310Fixture::SetUp();
        driver = DVTJ310CardReader::create();
        reports = std::make_shared<ReportLog>([this] { return elapsed(); });
        driver->setDelegate(reports);
        jack = std::make_shared<DVTCardReaderInfo>("Audio Jack Input", DVTReaderTypeAudioJack,
                                                   DVTReaderModelUnknown, vplatform::Value(),
                                                   DVTBatteryStatusUnknown, DVTCardReaderStatusAvailable);
    }
    void TearDown() override {
        driver.reset();
        J310Fixture::TearDown();
    }

    // A plugged reader that answers KSN requests from the `fromTone`-th one on (1: at once).
    std::shared_ptr<sim::MagSwipeReader> readerAnsweringKsnFrom(int fromTone, double delay = 0.25) {
        auto reader = plugReader();
        reader->setKsnAnswerDelay(delay);
        if (fromTone <= 1) reader->setKsnAnswer(sim::magKsnPacket(kReaderKsn));
        answerFrom_ = fromTone;
        return reader;
    }
    // Steps, switching the reader's KSN answer on once it has heard enough requests.
    void stepAnswering(sim::MagSwipeReader& reader, double seconds) {
        const double until = virtualSeconds() + seconds;
        while (virtualSeconds() < until) {
            if (answerFrom_ > 1 && reader.ksnTonesHeard() >= answerFrom_ - 1) {
                reader.setKsnAnswer(sim::magKsnPacket(kReaderKsn));
            }
            step();
        }
    }
    // Connects the driver to a reader that answers at once.
    std::shared_ptr<sim::MagSwipeReader> connected() {
        auto reader = readerAnsweringKsnFrom(1);
        driver->connect({}, jack);
        EXPECT_TRUE(stepWithin(2, [&] { return reports->count(DVTReaderEventCodeConnected) == 1; }));
        reports->reports.clear();
        return reader;
    }
    // Asks for swipe input and steps until the reader is powered for a swipe.
    void waitForSwipe(sim::MagSwipeReader& reader) {
        driver->updateCardInputMethods({DVTCardInputMethodSwipe});
        ASSERT_TRUE(stepWithin(2, [&] { return reader.poweredForSwipe() && recording(); }));
    }

    // A job has been recording for 0.3 s at least.
    static bool recording() {
        return ReaderController::SharedController()->getReaderState() == ReaderStateRecording;
    }
    // A job of the controller runs: the reader is powered and recorded.
    static bool controllerBusy() {
        return ReaderController::SharedController()->getReaderState() != ReaderStateIdle;
    }

    std::shared_ptr<DVTJ310CardReader> driver;
    std::shared_ptr<ReportLog> reports;
    std::shared_ptr<DVTCardReaderInfo> jack;
    int answerFrom_ = 1;
};

TEST_F(J310DriverTest, TheDriverClassRegistersItselfForTheSwipeReaderModel) {
    auto made = DVTCardReaderDriverFactory::shared().makeDriver(DVTReaderModelJ310);
    auto j310 = std::dynamic_pointer_cast<DVTJ310CardReader>(made);
    ASSERT_NE(j310, nullptr);
    EXPECT_EQ(ReaderController::SharedController()->delegate(),
              std::static_pointer_cast<ReaderControllerDelegate>(j310))
        << "a new driver is the controller's delegate";
    EXPECT_EQ(DVTCardReaderDriverFactory::shared().makeDriver(DVTReaderModelJ420), nullptr)
        << "the Kespa audio reader is not this driver's";
    made.reset();
    j310.reset();

    // A scripted reader bay stands in for every driver while it lives, and gives the place back.
    {
        sim::ScriptedReaderBay bay;
        EXPECT_NE(std::dynamic_pointer_cast<sim::ScriptedCardReader>(
                      DVTCardReaderDriverFactory::shared().makeDriver(DVTReaderModelJ310)),
                  nullptr);
    }
    EXPECT_NE(std::dynamic_pointer_cast<DVTJ310CardReader>(
                  DVTCardReaderDriverFactory::shared().makeDriver(DVTReaderModelJ310)),
              nullptr);
}

TEST_F(J310DriverTest, AReaderIsConnectedByItsKsnWhateverAttemptBringsIt) {
    // Requests go out at about 0, 2.5 and 5 s: each KSN job records for 1.5 s and the next waits 0.5 s
    // after it, so ticks that find a job running add no request.
    struct Case {
        const char* name;
        int answerFrom;      // the KSN request the reader first answers
        double delay;        // how long after the request it answers
        std::int64_t ticks;  // timer ticks before the answer: the attempt it came in is one more
    };
    const Case cases[] = {{"the first attempt", 1, 0.25, 0}, {"the fourth attempt", 2, 0.7, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hardware().resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        ReaderController::resetForTesting();
        driver = DVTJ310CardReader::create();
        driver->setDelegate(reports);
        reports->reports.clear();
        jack->setMetadata(vplatform::Value());
        jack->setCardReaderModel(DVTReaderModelUnknown);
        DVTLogger::sharedLogger().setLogging(true);
        vplatform::LogCapture log;
        auto reader = readerAnsweringKsnFrom(c.answerFrom, c.delay);
        const double began = elapsed();

        driver->connect({}, jack);
        EXPECT_TRUE(driver->isConnecting());
        stepAnswering(*reader, 7.5);

        // One report: connected, with no connection error before it, however many requests went silent.
        ASSERT_EQ(reports->codes(), Codes{DVTReaderEventCodeConnected});
        EXPECT_EQ(readerEventCardInfo(reports->reports[0].data), jack) << "the descriptor it was given";
        EXPECT_EQ(jack->cardReaderModel(), DVTReaderModelJ310);
        EXPECT_EQ(jack->cardReaderType(), DVTReaderTypeAudioJack);
        EXPECT_EQ(jack->metadata(), (vplatform::Value{{"serialNumber", kReaderKsnText}}));
        EXPECT_EQ(reader->ksnTonesHeard(), c.answerFrom) << "no request after the answer";
        EXPECT_EQ(driver->connectionAttempts(), c.ticks);
        EXPECT_FALSE(driver->isConnecting());
        EXPECT_GT(reports->reports[0].at - began, static_cast<double>(c.ticks));
        EXPECT_LT(reports->reports[0].at - began, static_cast<double>(c.ticks + 1));
        EXPECT_TRUE(log.contains("-[DVTJ310CardReader onGetKsnCompleted:]"));
        EXPECT_FALSE(log.contains(kReaderKsnText)) << "the KSN stays out of the log";
        EXPECT_FALSE(log.contains("E00007"));
        DVTLogger::sharedLogger().setLogging(false);
    }
}

TEST_F(J310DriverTest, ASilentReaderIsGivenUpOnceAtTheSeventhTick) {
    auto reader = readerAnsweringKsnFrom(99);
    driver->connect({}, jack);
    stepFor(6.9);
    EXPECT_TRUE(reports->reports.empty()) << "an empty KSN is no connection error while attempts remain";
    EXPECT_GE(reader->ksnTonesHeard(), 3);
    EXPECT_EQ(driver->connectionAttempts(), 6);

    stepFor(0.2);
    ASSERT_EQ(reports->codes(), Codes{DVTReaderEventCodeConnectionErrored});
    EXPECT_NEAR(reports->reports[0].at, 7.0, 0.05);
    EXPECT_EQ(readerEventCardInfo(reports->reports[0].data), jack);
    EXPECT_FALSE(driver->isConnecting());

    // Given up means given up: no further request, no further report.
    const int tones = reader->ksnTonesHeard();
    stepFor(5);
    EXPECT_EQ(reader->ksnTonesHeard(), tones);
    EXPECT_EQ(reports->codes(), Codes{DVTReaderEventCodeConnectionErrored});
}

TEST_F(J310DriverTest, SevenEmptyKsnAnswersGiveOneErrorAtTheLastAttempt) {
    // No reader on the jack: every request ends without a KSN, and the test answers each one empty.
    driver->connect({}, jack);
    for (int tick = 1; tick <= 7; ++tick) {
        SCOPED_TRACE(tick);
        stepFor(0.5);
        driver->onGetKsnCompleted("");
        stepFor(0.5);
        EXPECT_EQ(reports->count(DVTReaderEventCodeConnectionErrored), tick < 7 ? 0u : 1u);
    }
    EXPECT_EQ(reports->codes(), Codes{DVTReaderEventCodeConnectionErrored});
}

TEST_F(J310DriverTest, AKsnAfterTheDriverGaveUpIsNotTaken) {
    // The controller announces on the main queue, so a KSN decoded just before the last tick reaches
    // the driver after it.
    auto reader = readerAnsweringKsnFrom(99);
    driver->connect({}, jack);
    stepFor(7.1);
    ASSERT_EQ(reports->codes(), Codes{DVTReaderEventCodeConnectionErrored});
    driver->onGetKsnCompleted(kReaderKsnText);
    stepFor(1);
    EXPECT_EQ(reports->codes(), Codes{DVTReaderEventCodeConnectionErrored})
        << "no connection after the error";
    EXPECT_EQ(jack->cardReaderModel(), DVTReaderModelUnknown);
    EXPECT_TRUE(jack->metadata().is_null());
    EXPECT_FALSE(controllerBusy());
}

TEST_F(J310DriverTest, DisconnectingEndsTheConnectionAttempts) {
    auto reader = readerAnsweringKsnFrom(99);
    driver->connect({}, jack);
    stepFor(1.5);
    driver->disconnect();
    EXPECT_EQ(reports->codes(), Codes{DVTReaderEventCodeDisconnected}) << "reported at once";
    const int tones = reader->ksnTonesHeard();
    stepFor(8);
    EXPECT_EQ(reader->ksnTonesHeard(), tones) << "no request after the disconnection";
    EXPECT_EQ(reports->codes(), Codes{DVTReaderEventCodeDisconnected}) << "and no connection error";
    EXPECT_FALSE(ReaderController::SharedController()->detectDeviceChange());
}

TEST_F(J310DriverTest, ADisconnectionBeforeTheFirstAttemptMakesNone) {
    auto reader = readerAnsweringKsnFrom(1);
    driver->connect({}, jack);
    driver->disconnect();
    stepFor(3);
    EXPECT_EQ(reader->ksnTonesHeard(), 0);
    EXPECT_EQ(reports->codes(), Codes{DVTReaderEventCodeDisconnected});
}

TEST_F(J310DriverTest, SwipesAndSwipeFailures) {
    struct Case {
        const char* name;
        sim::MagBytes packet;
        Codes codes;
        bool waitsAgain;  // a new swipe wait follows
    };
    sim::MagCard chip;
    chip.format = 0x52;
    chip.serviceCode = "201";
    sim::MagBytes unknown = sim::magCardPacket({});
    unknown[0] = 0x34;
    unknown.back() = sim::magCrc8(unknown.data(), unknown.size() - 1);
    const std::vector<Case> cases = {
        {"a card", sim::magCardPacket({}), {DVTReaderEventCodeCardSwiped}, false},
        {"a card with a service code", sim::magCardPacket(chip), {DVTReaderEventCodeCardSwiped}, false},
        {"a failed CRC", sim::magWithBadCrc(sim::magCardPacket({})), {DVTReaderEventCodeSwipeErrored}, true},
        {"the reader's error status", {0xFF}, {DVTReaderEventCodeSwipeErrored}, true},
        {"the reader's time-out status", {0xF0}, {}, true},
        {"an unknown packet", unknown, {}, false},
        {"nothing usable", {0xFA}, {}, false},
    };
    auto reader = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports->reports.clear();
        clock_->advance(std::chrono::seconds(1));  // past the settling wait of the previous job
        waitForSwipe(*reader);
        reader->transmit(c.packet);
        reader->transmitSamples(std::vector<std::int16_t>(2000, 0));
        // The packet ends the job within a second; a renewed wait follows half a second later.
        ASSERT_TRUE(stepWithin(5, [&] { return reports->codes() == c.codes; }));
        stepFor(3);
        EXPECT_EQ(reports->codes(), c.codes);
        EXPECT_EQ(controllerBusy(), c.waitsAgain);
        EXPECT_EQ(hardware().pump(1) > 0, c.waitsAgain) << "the power tone is on while a wait runs";
        if (c.waitsAgain) {
            // End the renewed wait before the next case.
            ReaderController::SharedController()->stopReader();
            stepFor(0.2);
        }
    }
}

TEST_F(J310DriverTest, ASwipeIsReportedWithTheReadersFields) {
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture log;
    auto reader = connected();
    sim::MagCard card;
    card.format = 0x52;
    card.serviceCode = "201";
    card.name = "SMITH/ANNA^X";
    waitForSwipe(*reader);
    ASSERT_TRUE(reader->swipe(sim::magCardPacket(card)));
    ASSERT_TRUE(stepWithin(3, [&] { return !reports->reports.empty(); }));
    ASSERT_EQ(reports->codes(), Codes{DVTReaderEventCodeCardSwiped});
    const auto& data = reports->reports[0].data;
    ASSERT_TRUE(data.has_value());
    const auto text = [&](const char* key) {
        const std::string* value = readerEventText(data, key);
        return value ? *value : std::string("<absent>");
    };
    EXPECT_EQ(text(kReaderMaskedPanKey), "412345XXXXXX6789");
    EXPECT_EQ(text(kReaderExpiryDateKey), "2512");
    EXPECT_EQ(text(kReaderCardholderNameKey), "SMITH/ANNA");
    EXPECT_EQ(text(kReaderKsnKey), "FFFF9876543210E00001");
    EXPECT_EQ(text(kReaderServiceCodeKey), "201");
    const std::string track = text(kReaderTrackDataKey);
    EXPECT_EQ(track.size(), 240u);
    // No new wait is started after a swipe; the next one comes with the next input-method update.
    stepFor(2);
    EXPECT_FALSE(controllerBusy());
    EXPECT_EQ(hardware().pump(1), 0u);
    for (const std::string& secret : {track.substr(0, 16), std::string("FFFF9876543210E00001"),
                                      std::string("4123450000006789"), std::string("SMITH/ANNA")}) {
        EXPECT_FALSE(log.contains(secret)) << "no card data or KSN in the log";
    }
}

TEST_F(J310DriverTest, DecodedDictionariesWithoutTrackDataAreNoSwipe) {
    driver->onDecodeCompleted(vplatform::Value{{"maskedPAN", "412345XXXXXX6789"}, {"ksn", "FF"}});
    driver->onDecodeCompleted(vplatform::Value{{"encTracks", 7}});
    driver->onDecodeCompleted(vplatform::Value());
    EXPECT_TRUE(reports->reports.empty());
    // Track data alone is a swipe; the fields it lacks go up as the null object.
    driver->onDecodeCompleted(vplatform::Value{{"encTracks", "0A0B"}, {"expiryDate", 2512}});
    ASSERT_EQ(reports->codes(), Codes{DVTReaderEventCodeCardSwiped});
    const auto& data = *reports->reports[0].data;
    for (const char* key : {kReaderMaskedPanKey, kReaderExpiryDateKey, kReaderCardholderNameKey,
                            kReaderKsnKey, kReaderServiceCodeKey}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(data.count(key));
        EXPECT_TRUE(std::holds_alternative<DVTNull>(data.at(key)));
    }
    EXPECT_EQ(*readerEventText(reports->reports[0].data, kReaderTrackDataKey), "0A0B");
}

TEST_F(J310DriverTest, OnlySwipeInputStartsAWait) {
    auto reader = connected();
    clock_->advance(std::chrono::seconds(1));
    driver->updateCardInputMethods({DVTCardInputMethodDip, DVTCardInputMethodTap});
    driver->updateCardInputMethods({});
    stepFor(2);
    EXPECT_FALSE(controllerBusy());
    EXPECT_EQ(hardware().pump(1), 0u);
    EXPECT_EQ(reader->swipeTonesHeard(), 0);
    driver->updateCardInputMethods({DVTCardInputMethodDip, DVTCardInputMethodSwipe});
    EXPECT_TRUE(stepWithin(1, [&] { return recording() && reader->poweredForSwipe(); }));
}

TEST_F(J310DriverTest, ADisconnectionDuringASwipeWaitSwitchesTheReaderOff) {
    auto reader = connected();
    clock_->advance(std::chrono::seconds(1));
    waitForSwipe(*reader);
    driver->disconnect();
    EXPECT_EQ(reports->codes(), Codes{DVTReaderEventCodeDisconnected});
    stepFor(1.5);
    EXPECT_FALSE(controllerBusy());
    EXPECT_EQ(hardware().pump(1), 0u) << "tone and recording stopped";
    EXPECT_FALSE(ReaderController::SharedController()->detectDeviceChange());
}

TEST_F(J310DriverTest, AnOldDriverGoingAwayLeavesTheNewOneListening) {
    // The communicator makes the next driver before it lets the previous one go.
    auto next = DVTJ310CardReader::create();
    next->setDelegate(reports);
    driver.reset();
    auto reader = readerAnsweringKsnFrom(1);
    next->connect({}, jack);
    EXPECT_TRUE(stepWithin(2, [&] { return reports->count(DVTReaderEventCodeConnected) == 1; }));
    // And the last driver going away stops the controller's work and lets go of it as delegate.
    clock_->advance(std::chrono::seconds(1));
    next->updateCardInputMethods({DVTCardInputMethodSwipe});
    ASSERT_TRUE(stepWithin(2, [&] { return recording(); }));
    next.reset();
    stepFor(1.5);
    EXPECT_FALSE(controllerBusy());
    EXPECT_EQ(hardware().pump(1), 0u);
    EXPECT_EQ(ReaderController::SharedController()->delegate(), nullptr);
}

TEST_F(J310DriverTest, OperationsOfOtherReadersDoNothing) {
    driver->enableCardEvents(true);
    driver->unsupportedInputMethod(DVTCardInputMethodDip);
    driver->collectCardDataWithInputMethod(DVTCardInputMethodDip, DVTAmount());
    driver->setTerminalTime("20261214");
    driver->displayMessage("Swipe card");
    driver->selectCardAid({"VISA", 0});
    driver->finishProcessingWithTLV(std::string("8A023030"));
    driver->finishTransactionWithInputMethod(DVTCardInputMethodSwipe);
    stepFor(1);
    EXPECT_TRUE(reports->reports.empty());
}

}  // namespace
}  // namespace draviton
