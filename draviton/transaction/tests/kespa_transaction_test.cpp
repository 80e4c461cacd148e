// Whole Draviton sales with a Kespa reader through the public API: the transaction, the real
// communicator and its Bluetooth scanner, the R6XX driver the factory makes, the Kespa controller and
// the emulated reader on the simulated radio, against the Draviton-server emulator on loopback TLS.
// Sales that go through run on real time; a reader that falls silent is waited out on virtual time,
// which stands still while a request to the server is on its socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/tests/kespa_test_support.h"
#include "draviton/transaction/tests/transaction_support.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/core/log.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/clock.h"
#include "sim/devices/alsa_file_jack.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace draviton {
namespace {

using namespace kespatest;

class KespaSaleTest : public KespaLinkFixture {
  protected:
    void SetUp() override {
        KespaLinkFixture::SetUp();
        DVTCredentials::resetCurrentCredentialsForTesting();
        server.addMerchant(testing::kTxApiKey, testing::kTxAccountToken, "Corner Shop");
        ASSERT_TRUE(server.start());
        DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.caPem = server.https().caPem();
        settings.requestTimeout = std::chrono::seconds(10);
        DVTServerSettings::set(settings);
        setBaseUrlV1Production(server.v1Base());
        // The factory's R6XX drivers run on this test's controller instead of the process-wide one.
        DVTCardReaderDriverFactory::shared().setConstructor(
            DVTCardReaderDriverKind::R6XX, [this](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> {
                auto driver = DVTR6XXCardReader::create(facade);
                drivers.push_back(driver);
                return driver;
            });
        communicator = DVTCardReaderCommunicator::create(machine, gatekeeper);
    }
    void TearDown() override {
        transaction.reset();
        communicator.reset();
        DVTBaseKespaCardReader::registerDrivers();
        DVTServerSettings::resetForTesting();
        setBaseUrlV1Production("");
        DVTCredentials::resetCurrentCredentialsForTesting();
        KespaLinkFixture::TearDown();
    }
    bool pumpUntil(const std::function<bool()>& done, double seconds = 10) override {
        return vplatform::MainQueue::shared()->runUntil(
            done,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    }

    std::shared_ptr<DVTTransactionParameters> saleParameters(const char* amount) {
        auto credentials = DVTCredentials::create();
        bool done = false;
        credentials->setupWithApiKeyAccountTokenCompletion(
            testing::kTxApiKey, testing::kTxAccountToken,
            [&](const auto&, bool, const auto&) { done = true; });
        EXPECT_TRUE(pumpUntil([&] { return done; }));
        return DVTTransactionParameters::parametersWithAmountCredentials(
            DVTAmount(vplatform::Decimal::parse(amount)), credentials);
    }
    bool heard(std::int64_t event) const {
        const auto& events = recorder->readerEvents;
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // The reader is scanned for, found as "Kestrel 0777", selected and connected; the sale begins.
    void connectAndBegin(const char* amount) {
        transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, recorder);
        ASSERT_NE(transaction, nullptr);
        transaction->scanBluetoothCardReaders();
        std::shared_ptr<DVTCardReaderInfo> kestrel;
        ASSERT_TRUE(pumpUntil([&] {
            reader->advertiseNow();
            for (const auto& info : communicator->availableCardReaders())
                if (info->name() == "Kestrel 0777") kestrel = info;
            return kestrel != nullptr;
        }));
        transaction->selectCardReaderInfoCardReaderModel(kestrel, DVTReaderModelR650);
        ASSERT_TRUE(pumpUntil([&] { return heard(DVTCardReaderEventConnected); }));
        EXPECT_EQ(communicator->connectedCardReader(), kestrel);
        EXPECT_EQ(kestrel->cardReaderModel(), DVTReaderModelR650);
        transaction->beginSaleWithTransactionParameters(saleParameters(amount));
    }
    // The sale's own card wait runs on the reader and was acknowledged: a card result sent now answers
    // it, not the wait armed at connection that the sale replaced (a result crossing the replacing
    // command is the reader's race, not what these tests are about). The wait armed at connection,
    // before the sale's card inputs are known, takes a swipe alone; the sale's takes a chip too.
    bool saleWaitsForCard() {
        return pumpUntil([&] {
            if (transaction->publicState() != DVTTransactionStatePendingCardInput || drivers.empty())
                return false;
            const auto& driver = drivers.back();
            return driver->isCardEventsEnabled() && driver->isWaitAcknowledged() &&
                   !driver->pendingCheckCardData() && readerWaitsForChip();
        });
    }
    void dump() {
        std::string ids;
        for (const auto& c : emulator->commands()) ids += c.commandID + " ";
        std::printf("reader events %s\nstates %s\ncommands %s\nerrors %s\n",
                    ::testing::PrintToString(recorder->readerEvents).c_str(),
                    ::testing::PrintToString(recorder->states).c_str(), ids.c_str(),
                    ::testing::PrintToString(recorder->errorCodes()).c_str());
    }
    // The card approves what the host approved, as a reader does: the batch data, then the result.
    void approveWithBatchData() {
        emulator->setAnswer("8218", [this](const sim::KespaReaderEmulator::HostCommand& command) {
            onlineResult = ch3_hex::encode(command.data);
            vplatform::MainQueue::shared()->post([this] {
                emulator->sendMessage({"0248", test::h("DF3C099F2701409F260211AA"), 0});
                emulator->sendMessage({"0226", test::h("DF2A0100DF82210101"), 0});
            });
            return sim::KespaReaderEmulator::Answer{"0219", {}, 0};
        });
    }
    void holdCardWaits() {
        emulator->setAnswer("8100", [](const sim::KespaReaderEmulator::HostCommand&) {
            return sim::KespaReaderEmulator::Answer{"0101", test::h("DF0E0101"), 0};
        });
    }

    sim::DravitonServer server{testing::merchantKey()};
    std::shared_ptr<DVTReaderStateManager> machine = std::make_shared<DVTReaderStateManager>();
    std::shared_ptr<DVTReaderGatekeeper> gatekeeper = std::make_shared<DVTReaderGatekeeper>();
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::shared_ptr<testing::TransactionRecorder> recorder = std::make_shared<testing::TransactionRecorder>();
    std::shared_ptr<DVTTransaction> transaction;
    std::string onlineResult;
};

// The sales that go through, on the simulated radio and through the Linux Bluetooth service's stand-in.
class KespaRadioSaleTest : public KespaSaleTest, public ::testing::WithParamInterface<sim::RadioKind> {
  protected:
    sim::RadioKind radioKind() const override { return GetParam(); }
};

TEST_P(KespaRadioSaleTest, ADippedCardSaleRunsFromTheReaderToTheServerAndBack) {
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture capture;
    powerReader();
    holdCardWaits();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    approveWithBatchData();
    connectAndBegin("10.50");
    ASSERT_TRUE(saleWaitsForCard());

    readerCardResult(0x01);  // the card goes in
    ASSERT_TRUE(pumpUntil([&] { return recorder->processOptionCards.size() == 1u; }));
    EXPECT_TRUE(heard(DVTCardReaderEventCardInserted));
    const auto& info = recorder->processOptionCards[0];
    EXPECT_EQ(info->cardInputMethod(), DVTCardInputMethodDip);
    // The reader was asked for the date and got one, in its one-byte-per-field form.
    EXPECT_EQ(emulator->cardDialogue().terminalTimeHex.size(), 12u);

    transaction->selectProcessOption(DVTProcessOptionProcess);
    // The server asks for a signature (the emulator's default for chip cards).
    ASSERT_TRUE(pumpUntil([&] { return !recorder->cvms.empty(); }, 15)) << (dump(), "");
    transaction->attachSignature(vplatform::Bytes{0x89, 'P', 'N', 'G'});
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions > 0; }, 15)) << (dump(), "");
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    EXPECT_EQ(recorder->states.back(), DVTTransactionStateCompleted);
    EXPECT_EQ(recorder->offMainThread, 0);
    // The server's answer went to the reader, whose batch data confirmed the charge.
    EXPECT_NE(onlineResult.find("8A023030"), std::string::npos) << onlineResult;
    EXPECT_TRUE(heard(DVTCardReaderEventCardInserted));
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    EXPECT_EQ(charges[0].amount, 1050);
    EXPECT_EQ(charges[0].confirmations, std::vector<std::string>{"9F2701409F260211AA"});
    EXPECT_FALSE(charges[0].voided);
    EXPECT_FALSE(capture.contains(card.pan));
}

TEST_P(KespaRadioSaleTest, ASwipedCardSaleRunsFromTheReaderToTheServer) {
    powerReader();
    holdCardWaits();
    sim::KespaCard card;
    card.serviceCode = "101";  // no chip
    connectAndBegin("4.25");
    // Swiped once the sale waits for a card: a swipe before it began is not the sale's.
    ASSERT_TRUE(saleWaitsForCard());
    emulator->swipeNow(card);
    ASSERT_TRUE(pumpUntil([&] { return recorder->processOptionCards.size() == 1u; })) << (dump(), "");
    EXPECT_TRUE(heard(DVTCardReaderEventCardSwiped));
    EXPECT_EQ(recorder->processOptionCards[0]->cardInputMethod(), DVTCardInputMethodSwipe);
    EXPECT_EQ(recorder->processOptionCards[0]->lastFour(), "0119");

    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions > 0; }, 15));
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    ASSERT_EQ(server.charges().size(), 1u);
    EXPECT_EQ(server.charges()[0].amount, 425);
}

INSTANTIATE_TEST_SUITE_P(Radios, KespaRadioSaleTest,
                         ::testing::Values(sim::RadioKind::Simulated, sim::RadioKind::Bluez),
                         ::testing::PrintToStringParamName());

// ---- J420: the Kespa reader on the audio jack ----

// A J420 sale through the audio jack: the library's J420 driver on this test's Kespa controller, its
// audio modem against the emulated audio-jack reader, which plugs into the emulated jack or sits behind
// a file-backed ALSA device (what the phone plays is written to a file the reader hears; what the
// reader says is read from a file it writes). Audio is pumped one cycle at every look of a wait.
class KespaJackSaleTest : public KespaSaleTest, public ::testing::WithParamInterface<sim::JackKind> {
  protected:
    void SetUp() override {
        KespaSaleTest::SetUp();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        DVTCardReaderDriverFactory::shared().setConstructor(
            DVTCardReaderDriverKind::J420, [this](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> {
                auto driver = DVTJ420CardReader::create(facade);
                drivers.push_back(driver);
                return driver;
            });
        // The reader hears the phone's Manchester rate and answers one frame per command.
        sim::KespaAudioReaderOptions options;
        options.listenBitRate = 3000;
        jack = std::make_shared<sim::KespaAudioReader>(options);
        sim::KespaReaderProfile profile;
        profile.readerBlockSize = 4000;
        emulator = sim::KespaReaderEmulator::attach(jack, profile);
        if (GetParam() == sim::JackKind::Alsa) {
            files = std::make_unique<sim::AlsaFileJack>();
            bridge = std::make_unique<sim::JackFileBridge>(jack, *files, 8192);
            std::optional<vplatform::Error> error;
            ASSERT_TRUE(hardware().useJackBackend(files->settings(), &error))
                << (error ? error->localizedDescription : "");
        } else {
            jack->plugIn();
        }
        // The route change is announced on the main queue; it is heard before the sale begins.
        ASSERT_TRUE(pumpUntil([&] { return routeChanges > 0; })) << "the jack's route change was announced";
    }
    void TearDown() override {
        transaction.reset();
        communicator.reset();
        hardware().resetForTesting();
        bridge.reset();
        files.reset();
        KespaSaleTest::TearDown();
    }
    bool pumpUntil(const std::function<bool()>& done, double seconds = 20) override {
        return KespaSaleTest::pumpUntil(
            [&] {
                hardware().pump(1);
                if (bridge) bridge->step();
                return done();
            },
            seconds);
    }
    static vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }
    std::shared_ptr<DVTCardReaderInfo> jackEntry() const {
        for (const auto& r : communicator->availableCardReaders())
            if (r->name() == DVTCardReaderCommunicator::kAudioJackReaderName) return r;
        return nullptr;
    }

    std::shared_ptr<sim::KespaAudioReader> jack;
    std::unique_ptr<sim::AlsaFileJack> files;
    std::unique_ptr<sim::JackFileBridge> bridge;
    bool signed_ = false;
    int routeChanges = 0;
    vplatform::ScopedObserver routeObserver{vplatform::audio::AVAudioSessionRouteChangeNotification, nullptr,
                                            [this](const vplatform::Notification&) { ++routeChanges; }};
};

TEST_P(KespaJackSaleTest, ADippedCardSaleOnTheJ420IsChargedAndApproved) {
    holdCardWaits();
    approveWithBatchData();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    // The app knows a J420 sits in the jack: only its driver is tried there.
    communicator->setDriverFactory([](std::int64_t model) -> std::shared_ptr<DVTBaseCardReader> {
        if (model != DVTReaderModelJ420) return nullptr;
        return DVTCardReaderDriverFactory::shared().makeDriver(model);
    });
    transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, recorder);
    ASSERT_NE(transaction, nullptr);
    const auto entry = jackEntry();
    ASSERT_TRUE(entry) << "the jack is offered as a reader";
    transaction->selectCardReaderInfoCardReaderModel(entry, DVTReaderModelJ420);
    ASSERT_TRUE(pumpUntil([&] { return heard(DVTCardReaderEventConnected); })) << (dump(), "");
    transaction->beginSaleWithTransactionParameters(saleParameters("8.75"));
    // Not the wait armed at connection: a card result crossing the sale's replacing wait was lost.
    ASSERT_TRUE(saleWaitsForCard()) << (dump(), "");

    readerCardResult(0x01);  // the card goes in
    ASSERT_TRUE(pumpUntil([&] { return recorder->processOptionCards.size() == 1u; })) << (dump(), "");
    EXPECT_EQ(recorder->processOptionCards[0]->cardInputMethod(), DVTCardInputMethodDip);
    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(pumpUntil([&] {
        if (!recorder->cvms.empty() && !signed_) {
            transaction->attachSignature(vplatform::Bytes{0x89, 'P', 'N', 'G'});
            signed_ = true;
        }
        return recorder->completions > 0;
    })) << (dump(), "");
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    EXPECT_NE(onlineResult.find("8A023030"), std::string::npos) << "the server's answer reached the reader";
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    EXPECT_EQ(charges[0].amount, 875);
    EXPECT_EQ(charges[0].confirmations, std::vector<std::string>{"9F2701409F260211AA"});
    if (files) EXPECT_GT(bridge->framesHeard(), 0u) << "the sale went through the ALSA device's files";
}

INSTANTIATE_TEST_SUITE_P(Jacks, KespaJackSaleTest,
                         ::testing::Values(sim::JackKind::Emulated, sim::JackKind::Alsa),
                         ::testing::PrintToStringParamName());

// The same sales with a reader that stops answering one command: the controller gives up on it after
// its answer time-out and resends, seconds of time that a virtual clock runs at once.

class KespaSilentReaderSaleTest : public KespaSaleTest {
  protected:
    bool pumpUntil(const std::function<bool()>& done, double seconds = 10) override {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    // The reader takes `commandID` in and never answers it; each arrival (on the radio's thread) is noted.
    void silenceOn(const std::string& commandID) {
        emulator->setAnswer(commandID, [this](const sim::KespaReaderEmulator::HostCommand&) {
            const std::lock_guard lock(unansweredMutex);
            unanswered.push_back(clock->now());
            return std::optional<sim::KespaReaderEmulator::Answer>();
        });
    }
    std::size_t timesUnanswered() {
        const std::lock_guard lock(unansweredMutex);
        return unanswered.size();
    }
    // Virtual seconds from the first unanswered command until now.
    double secondsSinceFirstUnanswered() {
        const std::lock_guard lock(unansweredMutex);
        if (unanswered.empty()) return -1;
        return std::chrono::duration<double>(clock->now() - unanswered.front()).count();
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::mutex unansweredMutex;
    std::vector<vplatform::TimePoint> unanswered;
};

TEST_F(KespaSilentReaderSaleTest, AReaderFallingSilentAtTheEmvStartIsReportedAndReleased) {
    powerReader();
    holdCardWaits();
    silenceOn("8200");
    connectAndBegin("7.00");
    ASSERT_TRUE(saleWaitsForCard());
    readerCardResult(0x01);
    ASSERT_TRUE(pumpUntil([&] { return heard(DVTCardReaderEventReaderFatalError); }, 20)) << (dump(), "");
    // The controller's answer time-out ended it: the EMV start went out three times, 3 s apart, and
    // the reader was given up on 3 s after the last (the wait is polled in 10 ms steps).
    EXPECT_EQ(timesUnanswered(), 3u);
    EXPECT_NEAR(secondsSinceFirstUnanswered(), 9.0, 0.1);
    EXPECT_TRUE(heard(DVTCardReaderEventReaderDisconnected));
    EXPECT_EQ(communicator->connectedCardReader(), nullptr);
    // No card data was read: the sale waits for a card from another reader.
    EXPECT_EQ(transaction->publicState(), DVTTransactionStatePendingCardInput);
    EXPECT_TRUE(server.charges().empty());
}

TEST_F(KespaSilentReaderSaleTest, AReaderFallingSilentAfterTheHostAnsweredEndsTheSaleErrored) {
    powerReader();
    holdCardWaits();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    silenceOn("8218");
    connectAndBegin("7.00");
    ASSERT_TRUE(saleWaitsForCard());
    readerCardResult(0x01);
    ASSERT_TRUE(pumpUntil([&] { return recorder->processOptionCards.size() == 1u; }));
    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions > 0; }, 20)) << (dump(), "");
    // The controller's answer time-out ended it: the host's answer went out four times, 2 s apart, and
    // the reader was given up on 2 s after the last.
    EXPECT_EQ(timesUnanswered(), 4u);
    EXPECT_NEAR(secondsSinceFirstUnanswered(), 8.0, 0.1);
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultErrored);
    EXPECT_TRUE(heard(DVTCardReaderEventReaderFatalError));
}

}  // namespace
}  // namespace draviton
