/*
 * Drives a real communicator, state machine and gatekeeper, with scripted drivers supplied through
 * the driver factory in place of card readers. A test plays the session owner, the reader and
 * sometimes the clock or the audio jack, then checks the machine's state, what the owner was told
 * and what the driver was asked to do. The usual path opens a session, selects a reader, lets its
 * driver report connecting and connected, begins with an amount and then raises card events. Two
 * further fixtures build on the first: one puts the reader utilities on top of the communicator,
 * the other adds validated credentials and a sale amount.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "draviton/core/dvt_message.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_reader_utilities.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/ble/peripheral.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

using std::chrono::seconds;

// A driver answering as a test scripts it, recording what the communicator asks of it.
class ScriptedDriver : public DVTBaseCardReader {
  public:
    // The model is kept so that a test can see which one the factory was asked for.
    explicit ScriptedDriver(std::int64_t readerModel) : model(readerModel) {}
    // Records the request and reports nothing back. The test decides when connecting and connected
    // arrive, so it can examine the communicator in between or leave the attempt hanging.
    void connect(DVTReaderDevice dev, std::shared_ptr<DVTCardReaderInfo> info) override {
        calls.push_back("connect");
        device = std::move(dev);
        connectedInfo = std::move(info);
    }
    void disconnect() override {
        calls.push_back("disconnect");
        // The report re-enters the communicator while its own disconnect call is still running.
        // The entry above is written first, so the record keeps the true order.
        if (reportsDisconnection) readerDisconnected();
    }
    // Leaves no entry in calls, so tests can compare that list exactly without counting every
    // update of the input methods. Only the latest set is kept.
    void updateCardInputMethods(const std::vector<std::int64_t>& methods) override { lastMethods = methods; }
    void enableCardEvents(bool enable) override { calls.push_back(enable ? "enable" : "disable"); }
    void unsupportedInputMethod(std::int64_t method) override {
        calls.push_back("unsupported " + std::to_string(method));
    }
    // The method number goes into the text, as in "collect 3", and the amount is kept separately
    // so that it can be compared as an amount.
    void collectCardDataWithInputMethod(std::int64_t method, const DVTAmount& amount) override {
        calls.push_back("collect " + std::to_string(method));
        collectedAmount = amount;
    }
    void setTerminalTime(const std::string& time) override { terminalTimes.push_back(time); }
    void finishProcessingWithTLV(const std::optional<std::string>& tlv) override {
        // A missing TLV shows as "finish none", which keeps it apart from an empty one.
        calls.push_back("finish " + tlv.value_or("none"));
    }
    std::optional<DVTAmount> collectedAmount;
    std::vector<std::string> terminalTimes;

    using DVTBaseCardReader::cardInserted;
    using DVTBaseCardReader::cardRemoved;
    using DVTBaseCardReader::cardTapped;
    using DVTBaseCardReader::insertErrored;
    using DVTBaseCardReader::readerConnected;
    using DVTBaseCardReader::readerConnecting;
    using DVTBaseCardReader::readerConnectionErroredWithData;
    using DVTBaseCardReader::readerDisconnected;
    using DVTBaseCardReader::readerUpdatedBatteryStateWith;
    using DVTBaseCardReader::receivedEmvDataWithTlv;
    using DVTBaseCardReader::receivedSwipe;
    using DVTBaseCardReader::requestFinishWithResult;
    using DVTBaseCardReader::requestReversalWithTLV;
    using DVTBaseCardReader::requestTerminalTimeWithDateFormat;
    using DVTBaseCardReader::sensorTimedOut;

    bool reportsDisconnection = false;  // reports it from inside disconnect(), as some readers do

    std::int64_t model;
    // Requests in the order they arrived. Tests clear the list to look at a single step.
    std::vector<std::string> calls;
    DVTReaderDevice device;
    std::shared_ptr<DVTCardReaderInfo> connectedInfo;
    std::vector<std::int64_t> lastMethods;
};

// Stores the reader's name and not the descriptor, so a recorded event does not keep the reader
// alive.
struct SeenEvent {
    std::int64_t code;
    std::string reader;  // name of the descriptor that came with it, "" for none
};

// Says yes to every optional callback and files each kind in its own list. A test can then check
// what was told, how often, and what was not told at all.
class Owner : public DVTReaderCommunicatorSessionRequestingDelegate {
  public:
    void didUpdateAvailableCardInputMethods(const std::vector<std::int64_t>& m) override {
        methods.push_back(m);
    }
    void didUpdateAvailableCardReaders(
        const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) override {
        std::vector<std::string> names;
        for (const auto& r : readers) names.push_back(r->name());
        readerLists.push_back(names);
    }
    void didReceiveCardReaderEvent(std::int64_t code, const std::shared_ptr<DVTCardReaderInfo>& reader,
                                   const std::optional<DVTReaderEventData>& data) override {
        events.push_back({code, reader ? reader->name() : ""});
        // The hook runs after the event is recorded but before its prompt is, so inside it the
        // event list is one entry longer than the prompt list.
        if (onEvent) onEvent(code);
        // Each event gets exactly one prompt entry, so the same index in both lists refers to the
        // same event. If a payload held both texts, the card removal prompt would replace the
        // error text.
        prompts.push_back("");
        if (data) {
            if (const auto* text = readerEventText(data, kMessageCardReaderErrorKey)) prompts.back() = *text;
            if (const auto* text = readerEventText(data, kMessageCardRemovalPromptKey))
                prompts.back() = *text;
        }
    }
    void didResolveSessionRequestWithResult(std::uint64_t result,
                                            const std::optional<vplatform::Error>& error) override {
        answers.push_back(result);
        // Every answer adds an entry here, empty when there was no error, so errors line up with
        // answers by index.
        errors.push_back(error ? error->localizedDescription : "");
    }
    void didExtractCardInfo(const std::shared_ptr<DVTCardInfo>& info) override {
        // A call without a card is recorded as -1 and so stays distinguishable from no call at
        // all.
        extracted.push_back(info ? info->cardInputMethod() : -1);
    }
    void didRequestReversalWithTLV(const std::string& tlv) override { reversals.push_back(tlv); }
    void didRequestFinishWithResult(std::int64_t result,
                                    const std::optional<vplatform::Error>& error) override {
        // Result, error code and description share one string. "3 100 Card declined" is result 3
        // with error code 100, while a bare "1" is result 1 without an error.
        finishes.push_back(
            std::to_string(result) +
            (error ? " " + std::to_string(error->code) + " " + error->localizedDescription : ""));
    }
    bool respondsTo(std::string_view) const override { return true; }

    std::function<void(std::int64_t)> onEvent;  // called as each event arrives
    std::vector<std::int64_t> extracted;
    std::vector<std::string> reversals;
    std::vector<std::string> finishes;

    std::vector<std::int64_t> codes() const {
        std::vector<std::int64_t> out;
        for (const auto& e : events) out.push_back(e.code);
        return out;
    }

    std::vector<std::vector<std::int64_t>> methods;
    std::vector<std::vector<std::string>> readerLists;
    std::vector<SeenEvent> events;
    std::vector<std::string> prompts;  // the prompt text an event carried, "" for none
    std::vector<std::uint64_t> answers;
    std::vector<std::string> errors;
};

// Counts the notices, so being told twice about one take-over would show as 2.
class Listener : public DVTUtilitiesSessionListener {
  public:
    void utilitiesSessionClosedByTransaction() override { ++closed; }
    int closed = 0;
};

// Each call makes a new object, even for a name used before. The selection test relies on this to
// tell the same reader object from another one that shares its name.
std::shared_ptr<DVTCardReaderInfo> bluetoothReader(std::string name,
                                                   std::int64_t model = DVTReaderModelR620) {
    return std::make_shared<DVTCardReaderInfo>(std::move(name), DVTReaderTypeBluetooth, model,
                                               vplatform::Value(), DVTBatteryStatusUnknown,
                                               DVTCardReaderStatusAvailable);
}

// Fills the jack without answering or listening, so the hardware counts as plugged in while the
// scripted drivers decide how every connection attempt ends.
class NullJack : public vplatform::audio::JackDevice {
  public:
    void answer(std::int16_t*, std::size_t) override {}
    void listen(const std::int16_t*, std::size_t, unsigned) override {}
};

class CommunicatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The audio hardware is shared by the whole process. It is reset before and after each
        // test so that a jack plugged in by one does not show up in the next.
        vplatform::audio::AudioHardware::shared().resetForTesting();
        communicator = DVTCardReaderCommunicator::create(machine, gatekeeper);
        // Every driver made is also kept in the fixture. It therefore survives being dropped by
        // the communicator, and a test can raise reports from a released driver to show that they
        // go unheard.
        communicator->setDriverFactory([this](std::int64_t model) -> std::shared_ptr<DVTBaseCardReader> {
            if (refusedModels.count(model)) return nullptr;
            auto driver = std::make_shared<ScriptedDriver>(model);
            drivers.push_back(driver);
            return driver;
        });
    }
    void TearDown() override {
        // Released before the hardware is reset, so the communicator is no longer there to react
        // to the change.
        communicator.reset();
        vplatform::audio::AudioHardware::shared().resetForTesting();
    }

    void openTransaction(const std::shared_ptr<Owner>& owner) {
        communicator->requestOpenTransactionSession(owner);
    }
    // Selects a Bluetooth reader and lets its driver connect.
    std::shared_ptr<ScriptedDriver> connect(const std::shared_ptr<DVTCardReaderInfo>& info) {
        // The system device has to be registered for the descriptor before the selection, since
        // selecting is what hands the device to the new driver.
        communicator->addBluetoothReaderCardInfo(info, device);
        communicator->selectCardReaderInfo(info);
        // This takes for granted that the selection has just created a driver. With a model that
        // gets none it would return an earlier driver, and on an empty list the call is undefined.
        auto driver = drivers.back();
        // Connecting is reported before connected, as a reader would do it, which takes the
        // machine through its connecting state.
        driver->readerConnecting(info);
        driver->readerConnected(info);
        return driver;
    }
    // Runs main queue work on the calling thread until the condition holds, for at most five
    // seconds. Callers assert the result so that a hang turns into a failure.
    bool pumpUntil(const std::function<bool()>& done) {
        return vplatform::MainQueue::shared()->runUntil(done, seconds(5));
    }

    // The fixture shares the machine with the communicator so that tests can read the resulting
    // state directly.
    std::shared_ptr<DVTReaderStateManager> machine = std::make_shared<DVTReaderStateManager>();
    std::shared_ptr<DVTReaderGatekeeper> gatekeeper = std::make_shared<DVTReaderGatekeeper>();
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::vector<std::shared_ptr<ScriptedDriver>> drivers;
    std::set<std::int64_t> refusedModels;
    // A peripheral without a central manager is enough here, because the scripted driver stores
    // the device and does nothing with it.
    std::shared_ptr<vplatform::ble::Peripheral> device = std::make_shared<vplatform::ble::Peripheral>(
        std::weak_ptr<vplatform::ble::CentralManager>(), vplatform::ble::Uuid::fromData({0xFF, 0xA0}));
};

// An answer describes the session after the request and not whether the request succeeded. Opening
// a session that is already open and failing to close it both come back as still open.
TEST_F(CommunicatorTest, SessionRequestsAreAnsweredByWhatTheMachineDecided) {
    auto transaction = std::make_shared<Owner>();
    auto utilities = std::make_shared<Owner>();
    openTransaction(transaction);
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdleTransaction);
    EXPECT_EQ(communicator->delegate().lock(), transaction);
    EXPECT_FALSE(transaction->readerLists.empty());  // set-up reports the reader list

    // Three requests follow the accepted one: utilities is turned away, the second open finds the
    // session already there, and the close further down runs into a connected reader.
    communicator->requestOpenUtilitiesSession(utilities);
    communicator->requestOpenTransactionSession(transaction);
    auto driver = connect(bluetoothReader("Kestrel 0001"));
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateConnectedTransaction);
    // Closing while a reader is connected is refused, and nothing is cleaned up.
    communicator->requestCloseTransactionSession(transaction);

    EXPECT_EQ(transaction->answers,
              (std::vector<std::uint64_t>{DVTSessionRequestResultOpened, DVTSessionRequestResultStillOpen,
                                          DVTSessionRequestResultStillOpen}));
    // The error tells the two still-open answers apart. Repeating the open brings none, while the
    // refused close explains that a transaction is in progress.
    EXPECT_EQ(transaction->errors, (std::vector<std::string>{"", "", "Transaction is in progress"}));
    EXPECT_EQ(utilities->answers, std::vector<std::uint64_t>{DVTSessionRequestResultStillClosed});
    EXPECT_EQ(utilities->errors, std::vector<std::string>{"Transaction is in progress"});
    EXPECT_EQ(communicator->delegate().lock(), transaction);  // a refused request takes nothing over
    EXPECT_EQ(std::count(driver->calls.begin(), driver->calls.end(), "disconnect"), 0);
    EXPECT_NE(communicator->connectedCardReader(), nullptr);

    // Once the reader reports it is gone, the close is accepted and cleans up.
    driver->readerDisconnected();
    // The lost reader takes the machine back to the idle transaction state, and from there the
    // close is accepted.
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdleTransaction);
    communicator->requestCloseTransactionSession(transaction);
    EXPECT_EQ(transaction->answers.back(), DVTSessionRequestResultClosed);
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdle);
    EXPECT_TRUE(communicator->availableCardReaders().empty());
}

// A transaction may open over a utilities session even with a reader connected. The session
// changes owner while the driver and its connection stay as they are.
TEST_F(CommunicatorTest, TransactionTakesAConnectedReaderOverFromUtilities) {
    auto utilities = std::make_shared<Owner>();
    auto transaction = std::make_shared<Owner>();
    auto listener = std::make_shared<Listener>();
    communicator->setUtilitiesSessionListener(listener);
    communicator->requestOpenUtilitiesSession(utilities);
    auto info = bluetoothReader("Kestrel 0002");
    communicator->addBluetoothReaderCardInfo(info, device);
    // Utilities select readers through a call of their own, which is honoured only while they hold
    // the session. The last step repeats it after the take-over and no driver is made.
    communicator->utilitiesRequestSelectCardReaderInfo(info);
    ASSERT_EQ(drivers.size(), 1u);
    drivers[0]->readerConnecting(info);
    drivers[0]->readerConnected(info);
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateConnectedUtilities);

    openTransaction(transaction);
    EXPECT_EQ(transaction->answers, std::vector<std::uint64_t>{DVTSessionRequestResultOpened});
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateConnectedTransaction);
    // The utilities side learns of its loss through the listener, exactly once.
    EXPECT_EQ(listener->closed, 1);
    // The reader connected before the transaction existed, so the new owner is sent a connected
    // event of its own. Without it the owner would not know that it has inherited a reader.
    ASSERT_EQ(transaction->events.size(), 1u);
    EXPECT_EQ(transaction->events[0].code, DVTReaderEventCodeConnected);
    EXPECT_EQ(transaction->events[0].reader, "Kestrel 0002");
    // The connected reader is still offered first although the rebuilt list dropped it.
    ASSERT_FALSE(transaction->readerLists.empty());
    EXPECT_EQ(transaction->readerLists.back(), std::vector<std::string>{"Kestrel 0002"});
    EXPECT_EQ(drivers.size(), 1u);  // the reader stays connected
    // Utilities may no longer select readers.
    communicator->utilitiesRequestSelectCardReaderInfo(bluetoothReader("Kestrel 0003"));
    EXPECT_EQ(drivers.size(), 1u);
}

TEST_F(CommunicatorTest, ConnectionReportsDriveTheReaderAndTheMachine) {
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    auto info = bluetoothReader("Kestrel 0004");
    auto driver = connect(info);
    EXPECT_EQ(driver->device,
              DVTReaderDevice(device));  // the discovered system device is handed to the driver
    EXPECT_EQ(driver->connectedInfo, info);
    // Card events are switched on after the driver has reported the connection, not when the
    // connection is requested.
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"connect", "enable"}));
    EXPECT_EQ(info->readerStatus(), DVTCardReaderStatusConnected);
    EXPECT_EQ(owner->codes(),
              (std::vector<std::int64_t>{DVTReaderEventCodeConnecting, DVTReaderEventCodeConnected}));
    EXPECT_EQ(owner->events[0].reader, "Kestrel 0004");
    // A reader moves from the connecting slot to the connected one, so the two are not filled for
    // the same reader.
    EXPECT_EQ(communicator->currentlyConnectingCardReader(), nullptr);
    EXPECT_EQ(communicator->inputMethodManager().connectedCardReader().lock(), info);

    // A disconnection in the middle of the transaction.
    driver->readerDisconnected();
    // The descriptor becomes available again, so the reader can be selected once more.
    EXPECT_EQ(info->readerStatus(), DVTCardReaderStatusAvailable);
    EXPECT_EQ(communicator->connectedCardReader(), nullptr);
    EXPECT_EQ(communicator->cardReader(), nullptr);
    // The driver's delegate is cleared as well as the communicator's own reference. The test still
    // holds the driver, and its reports would otherwise keep arriving.
    EXPECT_TRUE(driver->delegate().expired());
    ASSERT_EQ(owner->events.size(), 3u);
    EXPECT_EQ(owner->events[2].code, DVTReaderEventCodeDisconnected);
    // A disconnected event carries no reader, unlike the connecting event checked above.
    EXPECT_EQ(owner->events[2].reader, "");
    EXPECT_TRUE(communicator->inputMethodManager().availableCardInputMethods().empty());
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdleTransaction);
    // The dropped driver no longer reaches the communicator.
    driver->readerConnected(info);
    EXPECT_EQ(owner->events.size(), 3u);
}

TEST_F(CommunicatorTest, AConnectionErrorWhileConnectedIsAFatalError) {
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    auto info = bluetoothReader("Kestrel 0005");
    auto driver = connect(info);
    // The driver raises an ordinary connection error, but the reader is already connected. The
    // communicator passes it on as a fatal error and lets the reader go.
    driver->readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, info}});
    EXPECT_EQ(owner->codes().back(), DVTReaderEventCodeFatalError);
    EXPECT_EQ(communicator->connectedCardReader(), nullptr);
}

TEST_F(CommunicatorTest, AReaderThatNeverConnectsIsToldToDisconnectAfterTheTimeout) {
    // The virtual clock has to be in force before the attempt starts, so that the connection
    // timeout is measured on it.
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    auto info = bluetoothReader("Kestrel 0006");
    communicator->addBluetoothReaderCardInfo(info, device);
    communicator->selectCardReaderInfo(info);
    auto driver = drivers.back();
    driver->readerConnecting(info);
    EXPECT_EQ(communicator->currentlyConnectingCardReader(), info);
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateConnectingTransaction);

    // Nothing has happened after nine seconds, and the tenth triggers exactly one disconnect.
    // Checking both sides pins the timeout at ten seconds.
    clock->advance(seconds(9));
    EXPECT_EQ(std::count(driver->calls.begin(), driver->calls.end(), "disconnect"), 0);
    clock->advance(seconds(1));
    EXPECT_EQ(std::count(driver->calls.begin(), driver->calls.end(), "disconnect"), 1);
    // The connecting slot is emptied by the timeout itself, without waiting for the driver to
    // confirm that it has disconnected.
    EXPECT_EQ(communicator->currentlyConnectingCardReader(), nullptr);
    EXPECT_EQ(owner->codes(),
              std::vector<std::int64_t>{DVTReaderEventCodeConnecting});  // nothing reported then
}

TEST_F(CommunicatorTest, AReaderThatConnectsInTimeIsNotDroppedWhenTheTimeoutWouldHaveFired) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    auto info = bluetoothReader("Kestrel 0007");
    communicator->addBluetoothReaderCardInfo(info, device);
    communicator->selectCardReaderInfo(info);
    auto driver = drivers.back();
    driver->readerConnecting(info);
    // Connecting after four seconds beats the ten second timeout. The thirty seconds added below
    // move the clock well past the moment it would have fired, and neither the driver nor the
    // state may change.
    clock->advance(seconds(4));
    driver->readerConnected(info);

    clock->advance(seconds(30));
    EXPECT_EQ(std::count(driver->calls.begin(), driver->calls.end(), "disconnect"), 0);
    EXPECT_EQ(communicator->connectedCardReader(), info);
    EXPECT_EQ(communicator->cardReader(), driver);
    EXPECT_EQ(info->readerStatus(), DVTCardReaderStatusConnected);
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateConnectedTransaction);
    EXPECT_EQ(owner->codes(),
              (std::vector<std::int64_t>{DVTReaderEventCodeConnecting, DVTReaderEventCodeConnected}));
}

TEST_F(CommunicatorTest, SelectingReaders) {
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    auto info = bluetoothReader("Kestrel 0007");
    auto first = connect(info);

    // The very same object: nothing.
    communicator->selectCardReaderInfo(info);
    EXPECT_EQ(drivers.size(), 1u);
    EXPECT_EQ(first->calls, (std::vector<std::string>{"connect", "enable"}));

    // Another object with the same name: disconnect and connect again.
    communicator->selectCardReaderInfo(bluetoothReader("Kestrel 0007"));
    ASSERT_EQ(drivers.size(), 2u);
    // At least one disconnect is required and more are tolerated, so the test does not fix how
    // many times the old driver is told.
    EXPECT_GE(std::count(first->calls.begin(), first->calls.end(), "disconnect"), 1);
    EXPECT_TRUE(first->delegate().expired());
    // This descriptor was never registered with a device. Its driver still gets the one registered
    // for the earlier object of the same name.
    EXPECT_EQ(drivers[1]->device, DVTReaderDevice(device));

    // A model without a driver: the current reader is disconnected, nothing else happens.
    const std::vector<std::int64_t> noDriver = {DVTReaderModelShuttle, DVTReaderModelBTSwipe,
                                                DVTReaderModelJ450};
    // The test's factory would build a driver for any of these models. An unchanged count
    // therefore shows that the communicator did not ask it for one.
    for (std::int64_t model : noDriver) {
        SCOPED_TRACE(model);
        const auto before = drivers.size();
        communicator->selectCardReaderInfo(bluetoothReader("Other", model));
        EXPECT_EQ(drivers.size(), before);
    }

    // No reader: the driver is told to disconnect and then dropped.
    auto current = drivers.back();
    // The loop added no driver, so this is still the one from the second selection. It is put into
    // the connecting stage so that the empty selection below has an attempt to end.
    current->readerConnecting(current->connectedInfo);
    communicator->selectCardReaderInfo(nullptr);
    EXPECT_EQ(current->calls.back(), "disconnect");
    // The driver is dropped straight away, without waiting for it to report that it is gone.
    EXPECT_EQ(communicator->cardReader(), nullptr);
    const auto seen = owner->events.size();
    // The late report comes from a dropped driver, so the owner's event count has to stay where it
    // was.
    current->readerDisconnected();
    EXPECT_EQ(owner->events.size(), seen);
}

TEST_F(CommunicatorTest, AudioJackCandidatesAreTriedInTurnAndTheLastFailureIsReported) {
    auto& hardware = vplatform::audio::AudioHardware::shared();
    // Plugged in before the session opens, so that the set-up of the session already lists the
    // jack.
    hardware.plug(std::make_shared<NullJack>());
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    // Guards the call to front on the next line, which is undefined for an empty list.
    ASSERT_FALSE(communicator->availableCardReaders().empty());
    auto jack = communicator->availableCardReaders().front();
    EXPECT_EQ(jack->name(), "Audio Jack Input");
    EXPECT_TRUE(communicator->isCardReaderInHeadphonePort());

    communicator->selectCardReaderInfo(jack);
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0]->model, DVTReaderModelJ420);
    // An audio reader has no discovered system device, so its driver is handed an empty one.
    EXPECT_EQ(drivers[0]->device, DVTReaderDevice());
    // The audio descriptor names no model, so the communicator has to try one driver after
    // another. An error from the J420 moves it on to the J310 without a word to the owner.
    drivers[0]->readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, jack}});
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[1]->model, DVTReaderModelJ310);
    EXPECT_TRUE(owner->events.empty());  // a failed candidate is not reported

    // The final attempt's connection error is final: the owner hears it.
    drivers[1]->readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, jack}});
    EXPECT_EQ(drivers.size(), 2u);
    EXPECT_EQ(owner->codes(), std::vector<std::int64_t>{DVTReaderEventCodeConnectionErrored});
}

TEST_F(CommunicatorTest, AudioJackWithNothingPluggedInFailsAtOnce) {
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    EXPECT_TRUE(communicator->availableCardReaders().empty());
    // Built by hand because the list is empty with nothing plugged in, so there is no entry to
    // select.
    auto jack = std::make_shared<DVTCardReaderInfo>("Audio Jack Input", DVTReaderTypeAudioJack,
                                                    DVTReaderModelUnknown, vplatform::Value(), 0, 0);
    communicator->selectCardReaderInfo(jack);
    // No driver is created for an empty jack. The owner has the error as soon as the selection
    // returns, without the main queue being run.
    EXPECT_TRUE(drivers.empty());
    EXPECT_EQ(owner->codes(), std::vector<std::int64_t>{DVTReaderEventCodeConnectionErrored});
}

TEST_F(CommunicatorTest, TheLastAudioCandidatesConnectionErrorEndsTheAttempt) {
    vplatform::audio::AudioHardware::shared().plug(std::make_shared<NullJack>());
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    ASSERT_FALSE(communicator->availableCardReaders().empty());
    auto jack = communicator->availableCardReaders().front();

    // The second round shows that a failed attempt leaves no trace: the candidates start over from
    // the first model and the machine is ready to connect again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        owner->events.clear();
        // Drivers pile up across the rounds, so the counts are relative: the first round goes from
        // 0 to 2 and the second from 2 to 4.
        const auto first = drivers.size();
        communicator->selectCardReaderInfo(jack);
        ASSERT_EQ(drivers.size(), first + 1);
        EXPECT_EQ(drivers.back()->model, DVTReaderModelJ420);  // every attempt starts from the first model
        drivers.back()->readerConnecting(jack);
        EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateConnectingTransaction);
        // This error makes the communicator create the next driver before the call returns, so the
        // new one can be inspected on the following lines.
        drivers.back()->readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, jack}});
        ASSERT_EQ(drivers.size(), first + 2);
        auto last = drivers.back();
        EXPECT_EQ(last->model, DVTReaderModelJ310);
        last->readerConnecting(jack);
        // The final candidate's error carries the audio descriptor like the others, yet no model is
        // left: the owner hears the error once, with no reader, and the machine leaves connecting.
        last->readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, jack}});
        EXPECT_EQ(drivers.size(), first + 2);
        // Both candidates announce that they are connecting, but only the second one's error is
        // passed on. The owner sees two starts and a single failure.
        EXPECT_EQ(owner->codes(),
                  (std::vector<std::int64_t>{DVTReaderEventCodeConnecting, DVTReaderEventCodeConnecting,
                                             DVTReaderEventCodeConnectionErrored}));
        EXPECT_EQ(owner->events.back().reader, "");
        EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdleTransaction);
        EXPECT_EQ(communicator->currentlyConnectingCardReader(), nullptr);
        EXPECT_EQ(communicator->connectedCardReader(), nullptr);
    }
    // Nothing holds the session open any more.
    communicator->requestCloseTransactionSession(owner);
    EXPECT_EQ(owner->answers.back(), DVTSessionRequestResultClosed);
}

// The two halves differ in why the reports are ignored. In the first the driver has been released,
// while in the second it is still attached but the session's amount is gone.
TEST_F(CommunicatorTest, ReaderReportsAfterTheSessionClosedChangeNothing) {
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    auto driver = connect(bluetoothReader("Kestrel 0013"));
    // The amount matters and the credentials' content does not. Without an amount, card events
    // would be ignored anyway and the first half would prove nothing about the released driver.
    communicator->beginWithCredentials(DVTCredentials::initWithNetworkInterface(nullptr),
                                       DVTAmount::initWithInteger(500));
    // Makes the driver confirm the disconnect at once, which releases it and lets the close
    // further down succeed.
    driver->reportsDisconnection = true;
    // Cleaning up comes before the close request, since the machine refuses to close while a
    // reader is connected.
    communicator->cleanup();  // the transaction is over: the reader lets go
    communicator->requestCloseTransactionSession(owner);
    ASSERT_EQ(owner->answers.back(), DVTSessionRequestResultClosed);
    ASSERT_EQ(machine->state(), DVTReaderCommunicatorStateIdle);
    owner->events.clear();

    // The released driver is no longer heard at all.
    driver->receivedSwipe("401200******0026", "2812", std::nullopt, "ENC", "FFFF", "101");
    driver->cardTapped();
    driver->readerConnected(driver->connectedInfo);
    EXPECT_TRUE(owner->events.empty());
    EXPECT_EQ(communicator->cardInfo(), nullptr);
    EXPECT_EQ(communicator->connectedCardReader(), nullptr);
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdle);

    // A driver still held after the session closed (it never answered the disconnect) reads no card:
    // the session's amount went with the session.
    openTransaction(owner);
    auto held = connect(bluetoothReader("Kestrel 0014"));
    held->readerDisconnected();
    // This driver reports nothing after its selection. The machine sees no connection and allows
    // the close, while the communicator goes on holding the driver.
    communicator->selectCardReaderInfo(bluetoothReader("Kestrel 0015"));
    auto silent = drivers.back();
    communicator->cleanup();
    communicator->requestCloseTransactionSession(owner);
    ASSERT_EQ(machine->state(), DVTReaderCommunicatorStateIdle);
    // Establishes what the second half depends on: the driver is still the communicator's own, so
    // silence from here on cannot be explained by its release.
    ASSERT_EQ(communicator->cardReader(), silent);
    owner->events.clear();
    silent->receivedSwipe("401200******0026", "2812", std::nullopt, "ENC", "FFFF", "101");
    silent->cardInserted();
    EXPECT_TRUE(owner->events.empty());
    EXPECT_EQ(communicator->cardInfo(), nullptr);
    // Searching backwards from position 0 can match only at the start, so this counts the entries
    // that begin with "collect", whatever the method number.
    EXPECT_EQ(std::count_if(silent->calls.begin(), silent->calls.end(),
                            [](const std::string& call) { return call.rfind("collect", 0) == 0; }),
              0);
}

TEST_F(CommunicatorTest, PlugAndUnplugDuringASessionKeepOneAudioJackEntry) {
    auto& hardware = vplatform::audio::AudioHardware::shared();
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    // A Bluetooth reader is connected first, so that the unplug at the end meets a driver that has
    // nothing to do with the jack.
    auto bt = connect(bluetoothReader("Kestrel 0008"));

    hardware.plug(std::make_shared<NullJack>());
    // The plug notice is handled on the main queue, so the list changes only once this thread has
    // run it. The check for an empty list protects the call to front.
    ASSERT_TRUE(pumpUntil([&] {
        return !communicator->availableCardReaders().empty() &&
               communicator->availableCardReaders().front()->name() == "Audio Jack Input";
    }));
    // A second announcement adds no second entry.
    vplatform::NotificationCenter::defaultCenter().post(
        vplatform::audio::AVAudioSessionRouteChangeNotification, nullptr,
        vplatform::Value{{vplatform::audio::AVAudioSessionRouteChangeReasonKey,
                          vplatform::audio::AVAudioSessionRouteChangeReasonNewDeviceAvailable}});
    // At least one piece of work has to run here. Otherwise the repeated announcement might still
    // be waiting, and a count of one entry would prove nothing.
    EXPECT_GE(vplatform::MainQueue::shared()->runPending(), 1u);
    const auto& readers = communicator->availableCardReaders();
    EXPECT_EQ(std::count_if(readers.begin(), readers.end(),
                            [](const auto& r) { return r->name() == "Audio Jack Input"; }),
              1);

    hardware.unplug();
    // The port state and the reader list are awaited separately, so the list is allowed to change
    // later than the port.
    ASSERT_TRUE(pumpUntil([&] { return !communicator->isCardReaderInHeadphonePort(); }));
    ASSERT_TRUE(pumpUntil([&] {
        const auto& list = communicator->availableCardReaders();
        return std::none_of(list.begin(), list.end(),
                            [](const auto& r) { return r->name() == "Audio Jack Input"; });
    }));
    // A Bluetooth driver is not disconnected by the unplug.
    EXPECT_EQ(std::count(bt->calls.begin(), bt->calls.end(), "disconnect"), 0);
}

TEST_F(CommunicatorTest, InputMethodsReachTheDriverAndTheOwner) {
    auto owner = std::make_shared<Owner>();
    openTransaction(owner);
    auto driver = connect(bluetoothReader("Kestrel 0009"));
    // Drops the sets told during the connection, so that whatever is found below comes from the
    // change of transaction type.
    owner->methods.clear();
    communicator->setTransactionType(1);
    ASSERT_FALSE(owner->methods.empty());
    // Driver and owner have to be given the same set, or the reader would accept cards in a way
    // the owner does not offer.
    EXPECT_EQ(driver->lastMethods, owner->methods.back());
    communicator->updateReachability(2);
    EXPECT_EQ(communicator->reachability(), 2);
    EXPECT_EQ(driver->calls.back(), "enable");
}

// ---- Reader utilities over the communicator ----------------------------------------------------

class AppDelegate : public DVTReaderUtilitiesDelegate {
  public:
    void utilitiesDidUpdateSessionStatus(DVTReaderUtilities&, std::int64_t status,
                                         const std::optional<vplatform::Error>& error) override {
        // Status and error share one entry. "open: Utilities session is open" is a request that
        // failed while the session stayed open.
        log.push_back(std::string(status == DVTReaderUtilitiesSessionStatusOpen ? "open" : "closed") +
                      (error ? ": " + error->localizedDescription : ""));
    }
    void utilitiesDidReceiveCardReaderEvent(DVTReaderUtilities&, std::int64_t event,
                                            const std::shared_ptr<DVTCardReaderInfo>& reader) override {
        log.push_back("event " + std::to_string(event) + (reader ? " " + reader->name() : ""));
        // The thread is noted along with the event, so that a test can prove where the delivery
        // took place.
        eventThreads.push_back(std::this_thread::get_id());
    }
    void utilitiesDidUpdateCardReaderArray(
        DVTReaderUtilities&, const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) override {
        log.push_back("readers " + std::to_string(readers.size()));
    }
    bool respondsTo(std::string_view) const override { return true; }
    std::vector<std::string> log;
    std::vector<std::thread::id> eventThreads;
};

// Puts the reader utilities between the app's delegate and the communicator. The machine, driver
// factory and drivers come from the base fixture.
class UtilitiesTest : public CommunicatorTest {
  protected:
    void SetUp() override {
        CommunicatorTest::SetUp();
        vplatform::MainQueue::shared()->runPending();  // this thread pumps: it is the main thread
        // The communicator exists only after the base set-up has run, so the utilities object has
        // to be created here and not as a member initializer.
        utilities = DVTReaderUtilities::initWithCommunicator(communicator);
    }
    std::shared_ptr<DVTReaderUtilities> utilities;
    std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
};

TEST_F(UtilitiesTest, OpeningTwiceAndOpeningUnderATransaction) {
    utilities->openSessionWithDelegate(app);
    // The reader list arrives before the session status, so the app has to cope with a list before
    // it hears that the session is open.
    EXPECT_EQ(app->log, (std::vector<std::string>{"readers 0", "open"}));
    utilities->openSessionWithDelegate(app);
    // A second open is answered with an error, but the status is still open and no new list is
    // sent.
    EXPECT_EQ(app->log, (std::vector<std::string>{"readers 0", "open", "open: Utilities session is open"}));

    // A transaction takes the session over; the app hears it closed, then a new open is refused.
    auto transaction = std::make_shared<Owner>();
    openTransaction(transaction);
    // The app's own request did not cause this. The transaction's open reaches it through the
    // listener that the utilities object implements.
    EXPECT_EQ(app->log.back(), "closed");
    app->log.clear();
    utilities->openSessionWithDelegate(app);
    // No reader list precedes this answer, so a refused open does none of the set-up.
    EXPECT_EQ(app->log, std::vector<std::string>{"closed: Transaction is in progress"});
    EXPECT_EQ(communicator->delegate().lock(), transaction);
    // Without an open utilities session, selecting a reader does nothing.
    utilities->selectCardReaderInfo(bluetoothReader("Kestrel 0010"));
    EXPECT_TRUE(drivers.empty());
}

TEST_F(UtilitiesTest, ClosingDisconnectsTheReaderFirst) {
    utilities->openSessionWithDelegate(app);
    auto info = bluetoothReader("Kestrel 0011");
    communicator->addBluetoothReaderCardInfo(info, device);
    utilities->selectCardReaderInfo(info);
    ASSERT_EQ(drivers.size(), 1u);
    auto driver = drivers[0];
    // The confirmation has to come from inside the disconnect call. The close follows it directly
    // and would be refused if the machine still counted the reader as connected.
    driver->reportsDisconnection = true;
    driver->readerConnecting(info);
    driver->readerConnected(info);
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateConnectedUtilities);

    // Battery reaches the app with the reader; a swipe reaches it as nothing.
    app->log.clear();
    driver->readerUpdatedBatteryStateWith(DVTBatteryStatusLow);
    driver->receivedSwipe("401200******0026", "2812", std::nullopt, "ENC", "FFFF", "201");
    // The driver's battery code, 22, reaches the app as public event 16. The swipe has no public
    // counterpart here, so it leaves no entry.
    EXPECT_EQ(app->log, std::vector<std::string>{"event 16 Kestrel 0011"});

    app->log.clear();
    utilities->closeSession();
    EXPECT_EQ(driver->calls.back(), "disconnect");
    ASSERT_FALSE(app->log.empty());
    // Only the last entry is fixed, because the disconnection may put its own event in front of
    // it.
    EXPECT_EQ(app->log.back(), "closed");
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdle);
}

TEST_F(UtilitiesTest, ReaderEventsFromAnotherThreadArriveOnTheMainThread) {
    utilities->openSessionWithDelegate(app);
    auto info = bluetoothReader("Kestrel 0012");
    communicator->addBluetoothReaderCardInfo(info, device);
    utilities->selectCardReaderInfo(info);
    ASSERT_EQ(drivers.size(), 1u);
    auto driver = drivers[0];
    app->log.clear();
    // Both reports are raised on a second thread. Joining it first means that all posting is
    // finished and that the recorded lists can be read without a lock.
    std::thread reader([&] {
        driver->readerConnecting(info);
        driver->readerConnected(info);
    });
    reader.join();
    EXPECT_TRUE(app->eventThreads.empty());  // queued, not delivered on the reader's thread
    // Both events arrive only when this thread runs the main queue. The loop below then compares
    // each recorded thread with the current one.
    ASSERT_TRUE(pumpUntil([&] { return app->eventThreads.size() == 2; }));
    for (auto id : app->eventThreads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(app->log.back(), "event 2 Kestrel 0012");
}

// ---- Card processing ---------------------------------------------------------------------------

class CardServer : public DVTCredentialsNetworkInterface {
  public:
    // Approves 5 and 9 for chip cards and 5 for quick chip, which separates the R850 from the R650
    // in the tests below. The answer is given within the call.
    void refreshCredentialsWithCompletion(const DVTCredentials&, Completion completion) override {
        completion(true,
                   vplatform::Value{{"emv_approved_readers", {5, 9}}, {"quickchip_approved_readers", {5}}},
                   std::nullopt);
    }
};

// A sale on a connected reader: the R650 may dip and tap, the R850 quick-chip.
class CardProcessingTest : public CommunicatorTest {
  protected:
    void SetUp() override {
        CommunicatorTest::SetUp();
        // The credentials must be valid before a sale starts, since without them a reader is
        // offered nothing beyond swipe.
        credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
        ASSERT_FALSE(credentials->checkForValidationError());
    }
    // Brings a sale to the point where cards can be read: session, type, reader, then amount. The
    // records are cleared at the end, so tests see just what follows the start.
    std::shared_ptr<ScriptedDriver> startSale(std::int64_t model = DVTReaderModelR650) {
        openTransaction(owner);
        communicator->setTransactionType(DVTTransactionTypeSale);
        auto driver = connect(bluetoothReader("Reader", model));
        communicator->beginWithCredentials(credentials, amount);
        owner->events.clear();
        owner->prompts.clear();
        driver->calls.clear();
        return driver;
    }
    // Every field except the service code is fixed, so differences between swipes in these tests
    // come from that code or from the state of the sale.
    void swipe(ScriptedDriver& driver, std::optional<std::string> serviceCode) {
        driver.receivedSwipe("401200******0026", "2812", "LEE/ANN", "ENCRYPTED", "FFFF9876", serviceCode);
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    // Declared after the clock it uses and before the credentials, so that their validity runs on
    // virtual time.
    vplatform::ClockScope scope{clock};
    std::shared_ptr<DVTCredentials> credentials =
        DVTCredentials::initWithNetworkInterface(std::make_shared<CardServer>());
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    DVTAmount amount = DVTAmount::initWithInteger(1250);
};

// A service code starting with 2 marks a chip card. While dip is offered, such a swipe counts as
// an error and the owner gets a prompt asking for the chip to be used instead.
TEST_F(CardProcessingTest, AChipCardSwipedWhileDipIsOfferedIsRefusedUntilFallback) {
    auto driver = startSale();
    swipe(*driver, "201");
    EXPECT_EQ(owner->codes(), std::vector<std::int64_t>{DVTReaderEventCodeSwipeErrored});
    EXPECT_EQ(owner->prompts.back(), kMessageDisplayDipTapCard);
    EXPECT_EQ(communicator->cardInfo(), nullptr);
    EXPECT_TRUE(owner->extracted.empty());
    EXPECT_EQ(driver->calls, std::vector<std::string>{"enable"});  // the reader keeps reading

    // Three failed inserts offer swipe fallback; the same card is then accepted as a fallback swipe.
    for (int i = 0; i < 3; ++i) driver->insertErrored();
    EXPECT_TRUE(communicator->inputMethodManager().shouldUseSwipeFallback());
    swipe(*driver, "201");
    ASSERT_NE(communicator->cardInfo(), nullptr);
    EXPECT_EQ(communicator->cardInfo()->cardInputMethod(), DVTCardInputMethodSwipeFallback);
    EXPECT_EQ(owner->codes().back(), DVTReaderEventCodeCardSwiped);
    EXPECT_EQ(owner->extracted, std::vector<std::int64_t>{DVTCardInputMethodSwipeFallback});
    // Once a card has been accepted, the reader is told to stop reading.
    EXPECT_EQ(driver->calls.back(), "disable");

    // A swiped card finishes at once, without the reader.
    driver->calls.clear();
    communicator->finishProcessingWithResult(DVTTransactionResultApproved, "8A023030");
    // The single "1" is the approved result without an error. It comes straight from the
    // communicator, because a swiped card leaves the reader nothing to finish.
    EXPECT_EQ(owner->finishes, std::vector<std::string>{"1"});
    EXPECT_TRUE(driver->calls.empty());
}

// Only the first digit counts, and 2 and 6 mean a chip. A missing or empty code is treated as a
// card without one, so the swipe is accepted.
TEST_F(CardProcessingTest, SwipesByServiceCode) {
    struct Case {
        const char* name;
        std::optional<std::string> serviceCode;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"no service code", std::nullopt, true},
        {"empty", "", true},
        {"magstripe only", "101", true},
        {"chip, 2", "201", false},
        {"chip, 6", "601", false},
        {"5 is no chip", "501", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row leaves its card and reader behind. Without this clean-up an accepted
        // card could make the next refused swipe look accepted.
        communicator->cleanup();
        auto driver = startSale();
        swipe(*driver, c.serviceCode);
        EXPECT_EQ(communicator->cardInfo() != nullptr, c.accepted);
        EXPECT_EQ(owner->codes().back(),
                  c.accepted ? DVTReaderEventCodeCardSwiped : DVTReaderEventCodeSwipeErrored);
        if (c.accepted) {
            EXPECT_EQ(communicator->cardInfo()->cardInputMethod(), DVTCardInputMethodSwipe);
        }
    }
}

// For a chip card the reader takes part until the end. The communicator passes it the result and
// answers the owner only when the reader asks to finish.
TEST_F(CardProcessingTest, ADippedCardFinishesThroughTheReader) {
    auto driver = startSale();
    driver->cardInserted();
    // The insertion itself starts the collection, with the amount that was given when the sale
    // began.
    EXPECT_EQ(driver->calls, std::vector<std::string>{"collect 3"});
    ASSERT_TRUE(driver->collectedAmount.has_value());
    EXPECT_EQ(*driver->collectedAmount, amount);
    // The card is extracted when the chip data arrives, not when the card goes in.
    driver->receivedEmvDataWithTlv("5A08401200000000002657132812");
    EXPECT_EQ(owner->codes(),
              (std::vector<std::int64_t>{DVTReaderEventCodeCardInserted, DVTReaderEventCodeEmvDataReceived}));
    EXPECT_EQ(owner->extracted, std::vector<std::int64_t>{DVTCardInputMethodDip});

    communicator->finishProcessingWithResult(DVTTransactionResultApproved, "8A023030");
    EXPECT_EQ(driver->calls.back(), "finish 8A023030");
    EXPECT_TRUE(owner->finishes.empty());  // the reader has the last word

    driver->requestReversalWithTLV("8A023035");
    EXPECT_EQ(owner->reversals, std::vector<std::string>{"8A023035"});
    // The reader's result replaces the approval passed in earlier. Result 3 with the reader's
    // message becomes an error with code 100 for the owner.
    driver->requestFinishWithResult(DVTTransactionResultErrored, "Card declined");
    EXPECT_EQ(owner->finishes, std::vector<std::string>{"3 100 Card declined"});
}

TEST_F(CardProcessingTest, QuickChipIsAnsweredOnlineDeferredAtOnce) {
    auto driver = startSale(DVTReaderModelR850);
    driver->cardInserted();
    // The insertion is the same as on the R650, but this model is on the quick chip list, so the
    // method is 6 instead of 3.
    EXPECT_EQ(driver->calls.front(), "collect 6");
    driver->receivedEmvDataWithTlv("5A0840120000000000265713");
    // The reader gets this fixed answer as soon as its data is in, before anything calls
    // finishProcessingWithResult. The sale's real outcome is not part of it.
    EXPECT_EQ(driver->calls.back(), "finish 8A025A33");
    EXPECT_EQ(owner->extracted, std::vector<std::int64_t>{DVTCardInputMethodQuickChip});
}

TEST_F(CardProcessingTest, ASensorTimeOutReachesTheOwnerAndTheReaderReadsAgain) {
    auto driver = startSale();
    // Stays empty if the event does not arrive, so the comparison below fails in that case too and
    // not just when the order is wrong.
    std::optional<std::size_t> driverCallsWhenHeard;
    owner->onEvent = [&](std::int64_t code) {
        if (code == DVTReaderEventCodeSensorTimedOut) driverCallsWhenHeard = driver->calls.size();
    };
    driver->sensorTimedOut();
    EXPECT_EQ(owner->codes(), std::vector<std::int64_t>{DVTReaderEventCodeSensorTimedOut});
    EXPECT_EQ(owner->events.back().reader, "Reader");
    EXPECT_EQ(driver->calls, std::vector<std::string>{"enable"});
    // Zero calls at that moment means that the reader had not yet been switched on again when the
    // owner was told.
    EXPECT_EQ(driverCallsWhenHeard, std::optional<std::size_t>(0)) << "the owner hears first";
    EXPECT_EQ(communicator->cardInfo(), nullptr);
}

TEST_F(CardProcessingTest, WithoutAnAmountCardsAreNotRead) {
    openTransaction(owner);
    communicator->setTransactionType(DVTTransactionTypeSale);
    auto driver = connect(bluetoothReader("Reader", DVTReaderModelR650));
    // Removes the connection events, so that the list compared below holds card events alone.
    owner->events.clear();
    swipe(*driver, std::nullopt);
    driver->cardInserted();
    driver->cardTapped();
    driver->cardRemoved();
    // The swipe and the insertion are swallowed because there is no amount to charge. A tap and a
    // removal are merely passed on and do not need one.
    EXPECT_EQ(owner->codes(),
              (std::vector<std::int64_t>{DVTReaderEventCodeCardTapped, DVTReaderEventCodeCardRemoved}));
    EXPECT_EQ(communicator->cardInfo(), nullptr);
    EXPECT_EQ(std::count_if(driver->calls.begin(), driver->calls.end(),
                            [](const std::string& call) { return call.rfind("collect", 0) == 0; }),
              0);
}

TEST_F(CardProcessingTest, EndingWithoutACardOrReader) {
    openTransaction(owner);
    // No card in the communicator (keyed entry): only an abort is answered.
    communicator->finishProcessingWithResult(DVTTransactionResultApproved, std::nullopt);
    // Approval is ignored without a card in the communicator, so an owner handling keyed entry
    // must not wait for a callback here.
    EXPECT_TRUE(owner->finishes.empty());
    communicator->finishProcessingWithResult(DVTTransactionResultAborted, std::nullopt);
    communicator->abortTransaction();
    // Aborting through the result and aborting directly end alike: each produces one finish with
    // result 4 and no error.
    EXPECT_EQ(owner->finishes, (std::vector<std::string>{"4", "4"}));
}

TEST_F(CardProcessingTest, TheFirstAmountOfASessionStaysAndDateRequestsAreAnswered) {
    auto driver = startSale();
    // The session already has its amount of 1250, so this larger one does not replace it.
    communicator->beginWithCredentials(credentials, DVTAmount::initWithInteger(99900));
    ASSERT_TRUE(communicator->amount().has_value());
    EXPECT_EQ(*communicator->amount(), amount);
    communicator->beginWithCredentials(nullptr,
                                       DVTAmount::initWithInteger(1));  // ignored without credentials

    driver->requestTerminalTimeWithDateFormat("yyMMddHHmmss", "en_US_POSIX");
    ASSERT_EQ(driver->terminalTimes.size(), 1u);
    // Six fields of two digits make twelve characters. The time itself is not checked here,
    // because this test does not set the wall clock.
    EXPECT_EQ(driver->terminalTimes[0].size(), 12u);
    EXPECT_EQ(driver->terminalTimes[0].find_first_not_of("0123456789"), std::string::npos);
}

class TapServer : public DVTCredentialsNetworkInterface {
  public:
    // Leaves out the quick chip list, so the R850 keeps ordinary dip here and the choice below
    // depends on whether tap is offered.
    void refreshCredentialsWithCompletion(const DVTCredentials&, Completion completion) override {
        // The R850 may dip and tap; the R820 is approved for nothing beyond the swipe.
        completion(true, vplatform::Value{{"emv_approved_readers", {5}}}, std::nullopt);
    }
};

// These readers have to be told to collect when the sale begins, before a card appears. Method 0
// is used if tap is on offer and method 2 if it is not, while a reachability value outside the
// known range starts nothing.
TEST_F(CardProcessingTest, AnOrvikReaderCollectsAsSoonAsTheSaleBegins) {
    struct Case {
        const char* name;
        std::int64_t model;
        std::int64_t reachability;
        std::optional<std::string> collect;  // none: no collection at the start
    };
    const std::vector<Case> cases = {
        {"R850 online, tap offered", DVTReaderModelR850, DVTReachabilityFull, "collect 0"},
        {"R820 online, no tap", DVTReaderModelR820, DVTReachabilityFull, "collect 2"},
        {"R850 restricted", DVTReaderModelR850, DVTReachabilityRestricted, "collect 2"},
        {"R850 unknown", DVTReaderModelR850, DVTReachabilityUnknown, "collect 2"},
        {"R850, reachability out of range", DVTReaderModelR850, 7, std::nullopt},
        {"R650 is no Orvik reader", DVTReaderModelR650, DVTReachabilityFull, std::nullopt},
    };
    auto tapCredentials = DVTCredentials::initWithNetworkInterface(std::make_shared<TapServer>());
    tapCredentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Releases the reader and amount of the previous row, so that the amount given below
        // becomes the session's first again.
        communicator->cleanup();
        openTransaction(owner);
        communicator->setTransactionType(DVTTransactionTypeSale);
        // Set before the sale begins, because the method for the first collection is chosen at
        // that moment.
        communicator->updateReachability(c.reachability);
        auto driver = connect(bluetoothReader(c.name, c.model));
        // Removes the entries from connecting, leaving those caused by the start of the sale.
        driver->calls.clear();
        communicator->beginWithCredentials(tapCredentials, amount);
        std::vector<std::string> collects;
        // Other requests are skipped. The exact comparison below would still catch a reader that
        // is told to collect twice.
        for (const auto& call : driver->calls) {
            if (call.rfind("collect", 0) == 0) collects.push_back(call);
        }
        EXPECT_EQ(collects, c.collect ? std::vector<std::string>{*c.collect} : std::vector<std::string>{});
        if (!c.collect) continue;
        EXPECT_EQ(driver->collectedAmount, amount);
        // A second start collects for the amount it names; the session keeps its first amount.
        const auto other = DVTAmount::initWithInteger(4200);
        communicator->beginWithCredentials(tapCredentials, other);
        // The reader follows the new amount of 4200 while the session still holds 1250, so the two
        // can differ after a repeated start.
        EXPECT_EQ(driver->collectedAmount, other);
        EXPECT_EQ(communicator->amount(), amount);
    }
}

TEST_F(CardProcessingTest, AnOrvikReaderRefusingAChipSwipeIsToldToCollectAgain) {
    auto driver = startSale(DVTReaderModelR850);
    swipe(*driver, "201");
    // Switching card events on is enough for the R650, as the refused swipe in the earlier test
    // shows. This reader needs a new collection as well, with the session's amount.
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"enable", "collect 0"}));
    EXPECT_EQ(driver->collectedAmount, amount);
    EXPECT_EQ(owner->codes(), std::vector<std::int64_t>{DVTReaderEventCodeSwipeErrored});
    EXPECT_EQ(owner->prompts.back(), kMessageDisplayDipTapCard);

    // Once a card has been read, a refused swipe asks for nothing more.
    driver->cardInserted();
    driver->receivedEmvDataWithTlv("5A0840120000000000265713");
    ASSERT_NE(communicator->cardInfo(), nullptr);
    driver->calls.clear();
    swipe(*driver, "201");
    // Asking the reader to collect again at this point would start a second read in a sale that
    // already has its card.
    EXPECT_TRUE(driver->calls.empty());
}

TEST_F(CardProcessingTest, DateRequestsAreAnsweredWithTheWallClockInTheReadersPattern) {
    struct Case {
        const char* pattern;
        const char* expected;
    };
    // 2026-03-05 07:08:09 UTC, a Thursday.
    const std::vector<Case> cases = {
        {"yyMMddHHmmss", "260305070809"},
        {"yyyy-MM-dd HH:mm:ss", "2026-03-05 07:08:09"},
        {"EEE, d MMM yyyy hh:mm a", "Thu, 5 Mar 2026 07:08 AM"},
        {"'T'HHmm", "T0708"},
    };
    // The time zone belongs to the whole process, so the old value is put back at the end. It is
    // copied into a string because changing the environment may invalidate the pointer that getenv
    // returned.
    const char* savedZone = std::getenv("TZ");
    const std::string saved = savedZone ? savedZone : "";
    // A zone with an offset of zero makes the expected texts the same on every machine. The C
    // library picks up the new value through tzset.
    setenv("TZ", "UTC0", 1);
    tzset();
    clock->setSystemNow(vplatform::SystemTimePoint(std::chrono::seconds(1772694489)));
    auto driver = startSale();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        driver->terminalTimes.clear();
        driver->requestTerminalTimeWithDateFormat(c.pattern, "en_US_POSIX");
        // The patterns cover two and four digit years, names, the twelve hour clock and quoted
        // text, where the quotes around T disappear. A mismatch does not end the test, so the zone
        // is restored below even after a failure.
        EXPECT_EQ(driver->terminalTimes, std::vector<std::string>{c.expected});
    }
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (savedZone) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace draviton
