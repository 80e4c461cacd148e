/*
 * Runs the pad driver against a simulated device joined in process and judges it by the states it
 * enters, the commands the device hears and the lines its host receives. The base fixture prepares
 * store, device and driver. One derived fixture feeds answers by hand on the test's thread and is
 * extended with a P2PE configuration or a virtual clock; another adds a terminal-management
 * emulator. An opened driver works on its own threads, so tests wait in real time, and they close
 * it and see its threads end before they start another.
 */
#include "tillora/pinpad/orvik_pin_pad.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>

#include "platform/accessory/accessory_manager.h"
#include "platform/core/base64.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "platform/store/device_info.h"
#include "platform/xml/xml_event_parser.h"
#include "sim/orvik/orvik_device.h"
#include "sim/tms/terminal_management_emulator.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/store_services.h"
#include "tillora/pinpad/tests/orvik_p2pe_test_support.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/settings/tests/store_test_support.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

using vplatform::Bytes;
using vplatform::testing::realTimeWaitUntil;
using namespace vplatform::accessory;

// The paired-pads hook and the pinpad setting both use this name, so that the configured pad is
// among the connected ones.
constexpr const char* kOrvikName = "Orvik PED";

// What the driver tells its host about the connection, with a real-time wait (the virtual clock of
// some tests must not bound it).
class ConnectionHost : public PinPadConnectionDelegate, public PinPadCheckDelegate {
  public:
    // An error's code follows after a space, so a failed connection reads "connected 0 4006" and a
    // good one just "connected 1". Lines are compared whole: waiting for "initialised 0" would not
    // match "initialised 0 11003".
    void connectedError(bool connected, const std::optional<vplatform::Error>& error) override {
        add("connected " + std::to_string(connected) + code(error));
    }
    void updatingConfiguration() override { add("updating"); }
    void initialisationCompletedError(bool completed, const std::optional<vplatform::Error>& error) override {
        add("initialised " + std::to_string(completed) + code(error));
    }
    void rebootingDevice(bool rebooting) override { add("rebooting " + std::to_string(rebooting)); }
    void disconnected() override { add("disconnected"); }
    void checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) override {
        add("check " + std::to_string(passed) + code(error));
    }

    // Searches all lines since the host was made, so a line that came earlier satisfies the wait
    // at once. A test that starts the driver a second time therefore needs a new host. Gives false
    // after ten seconds.
    bool waitFor(const std::string& line) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return hasLocked(line); });
    }
    // Does not wait: a false result only says that the line has not come so far.
    bool has(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return hasLocked(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    static std::string code(const std::optional<vplatform::Error>& error) {
        return error ? " " + std::to_string(error->code) : "";
    }
    // The caller holds mutex_; waitFor runs this as its wait condition, where the lock is held as
    // well.
    bool hasLocked(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        // Wakes every waiter, since each looks for a line of its own and goes back to waiting if
        // this is not it.
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Set-clock commands the pad heard: D0 10 with data.
std::size_t clockSets(const sim::OrvikDevice& device) {
    std::size_t n = 0;
    // Only frames longer than 8 bytes count, which leaves out a D0 10 without data; the check also
    // keeps indexes 3 and 4 in range.
    for (const auto& c : device.receivedCommands())
        if (c.size() > 8 && c[3] == 0xD0 && c[4] == 0x10) ++n;
    return n;
}

// SetUp neither links nor opens anything, so a test can first change the profile or silence a
// command. The usual order is link, driver, open, as startUp() does it.
class OrvikDriverTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        StoreServiceHooks hooks;
        hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{kOrvikName}; };
        StoreServices::setHooks(hooks);
        openStore();
        // The status and the accessory manager are shared by the whole process, so what an earlier
        // test left in them has to go before a driver is made.
        TilloraStatus::resetForTesting();
        auto& manager = AccessoryManager::sharedAccessoryManager();
        manager.resetForTesting();
        manager.setNotificationQueue(nullptr);
        properties = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(properties->setPinpadNameConfigurationError(std::string(kOrvikName), &error));
        // The idle text contains this name; a later test looks for it to know that the start-up's
        // texts are done.
        ASSERT_TRUE(properties->setMerchantNameAddressConfigurationError(std::string("Corner Shop"), &error));
        // The device is given the profile by this call, so a test that changes a field afterwards
        // calls it again.
        device->usePinPadProfile(profile);
    }
    void TearDown() override {
        // The driver is closed and its threads have ended before the link is cut and the shared
        // manager and store are reset, so none of them is still working on these.
        if (pad) {
            pad->closeWithoutDelegateCall();
            EXPECT_TRUE(realTimeWaitUntil([&] { return pad->runningThreads() == 0; }))
                << "the driver's threads end";
        }
        if (link) link->disconnect();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        StoreTest::TearDown();
    }

    // The link is kept so that a test can cut it in the middle of a step.
    void connectPad() { link = device->connectInProcess(); }
    // Replaces the current driver, so one that is still running must be closed first. A failed
    // assertion in here leaves only this helper, not the test that called it.
    void makeDriver(bool forCheck = false) {
        pad = std::make_shared<OrvikPinPad>();
        if (forCheck) {
            ASSERT_TRUE(pad->initForCheckDelegate(properties, host));
        } else {
            ASSERT_TRUE(
                pad->initWithConfigurationApplicationIdentifierDelegate(properties, std::string("app"), {}));
        }
    }
    void startUp() {
        connectPad();
        makeDriver();
        pad->open(host);
        // "initialised 1" is the end of a good start-up; on failure the host's lines are printed,
        // since they show how far it came.
        ASSERT_TRUE(host->waitFor("initialised 1")) << ::testing::PrintToString(host->lines());
    }

    sim::OrvikDevice::PinPadProfile profile;
    std::shared_ptr<sim::OrvikDevice> device = std::make_shared<sim::OrvikDevice>();
    std::shared_ptr<InProcessLink> link;
    std::shared_ptr<TilloraPropertiesImpl> properties;
    std::shared_ptr<ConnectionHost> host = std::make_shared<ConnectionHost>();
    std::shared_ptr<OrvikPinPad> pad;
};

TEST_F(OrvikDriverTest, StartUpChecksSoftwareDeviceConfigurationClockAndP2peThenIdles) {
    startUp();
    // The whole trace is compared, so a step that is skipped, repeated or out of order fails. Here
    // 13 leads straight to 14; a pad that needs its keys passes through 15 to 19 in between.
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{1, 11, 12, 3, 8, 9, 10, 4, 13, 14, 20, 0}));
    EXPECT_TRUE(host->has("connected 1"));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    EXPECT_EQ(pad->poiSerialNumber(), "ORV-0001");
    EXPECT_EQ(pad->poiFirmwareVersion(), "1-45");
    EXPECT_EQ(pad->poiModel(), "R850") << "the hardware entry up to its first '-'";
    EXPECT_TRUE(pad->contactlessEnabledOnDevice() == properties->contactlessEnabled());
    EXPECT_EQ(pad->p2peStatus(), 0x07u);
    EXPECT_EQ(clockSets(*device), 0u) << "a pad on time keeps its clock";
    const auto files = pad->deviceFiles();
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name(), "emv.cfg");
    // The idle text goes up once the start-up ends.
    EXPECT_TRUE(realTimeWaitUntil([&] {
        // The text command is told by D2 01 at indexes 3 and 4 and 01 at index 5; the length is
        // tested first so that these reads stay in range.
        for (const auto& c : device->receivedCommands())
            if (c.size() > 8 && c[3] == 0xD2 && c[4] == 0x01 && c[5] == 0x01) return true;
        return false;
    }));
}

TEST_F(OrvikDriverTest, NothingIsSentBeforeThePadSaysItIsReady) {
    profile.announceReady = false;
    device->usePinPadProfile(profile);
    connectPad();
    makeDriver();
    pad->open(host);
    ASSERT_TRUE(host->waitFor("connected 1"));
    // The link is up and the start-up step is queued, but the pad has not announced itself.
    EXPECT_TRUE(realTimeWaitUntil([&] { return pad->commandQueueCount() == 1; }));
    // The step is in the queue and the device has heard nothing, so it is held back and not lost.
    EXPECT_TRUE(device->receivedCommands().empty());
    // The announcement is sent by hand, a C3 item inside E6. It releases the queued step, and the
    // start-up then runs to its end.
    device->sendUnsolicited(sim::OrvikDevice::tlv(0xE6, sim::OrvikDevice::tlv(0xC3, {0x01})));
    ASSERT_TRUE(host->waitFor("initialised 1"));
    EXPECT_TRUE(pad->deviceCommsReady());
}

TEST_F(OrvikDriverTest, TheClockIsSetOnlyWhenMoreThanAMinuteOff) {
    // Today at noon on the phone's clock, so a minute either way stays on the same date.
    const std::time_t now = std::time(nullptr);
    std::tm noon{};
    localtime_r(&now, &noon);
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    auto clock =
        std::make_shared<vplatform::VirtualClock>(std::chrono::system_clock::from_time_t(std::mktime(&noon)));
    // From here to the end of the test the code that asks for the clock gets this one instead of
    // the real one.
    vplatform::ClockScope scope(clock);
    // One link serves all four rounds; only the driver and its host are made anew.
    connectPad();
    // The limit itself is still tolerated: 60 seconds fast or slow leaves the clock alone, 61
    // either way sets it once.
    struct Case {
        long offset;
        std::size_t sets;
    } cases[] = {{60, 0}, {-60, 0}, {61, 1}, {-61, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        profile.clockOffsetSeconds = c.offset;
        device->usePinPadProfile(profile);
        // The device still holds the commands of earlier rounds, so only the increase counts.
        const std::size_t before = clockSets(*device);
        makeDriver();
        // The old host already holds "initialised 1", and the wait below would succeed before this
        // round's start-up had ended.
        host = std::make_shared<ConnectionHost>();
        pad->open(host);
        ASSERT_TRUE(host->waitFor("initialised 1"));
        EXPECT_EQ(clockSets(*device) - before, c.sets);
        if (c.sets) {
            EXPECT_EQ(device->clockOffsetSeconds(), 0) << "the pad takes the phone's time";
        }
        // The next round replaces the driver, so this one has to be finished first.
        pad->closeWithoutDelegateCall();
        ASSERT_TRUE(realTimeWaitUntil([&] { return pad->runningThreads() == 0; }));
    }
}

TEST_F(OrvikDriverTest, AConnectionCheckReadsSoftwareAndDeviceThenCloses) {
    connectPad();
    makeDriver(true);
    pad->open(host);
    ASSERT_TRUE(host->waitFor("check 1"));
    // After 11 and 12 a check goes straight to 22, the state in which failed start-ups end too,
    // and skips the clock and P2PE steps.
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{1, 11, 12, 22}));
    // The version read from the pad is also written to the properties.
    EXPECT_EQ(properties->kernelVersionOnPinPad(), "1-45");
    // The test does not close anything here: the driver disconnects by itself after giving the
    // result.
    EXPECT_TRUE(host->waitFor("disconnected"));
    EXPECT_FALSE(pad->isConnected());
    // A check has its own result line, so the one of a full start-up must not appear beside it.
    EXPECT_FALSE(host->has("initialised 1"));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
}

TEST_F(OrvikDriverTest, OpeningWithoutThePadReportsTheLinksError) {
    // No link was made, so opening fails at the connection and the status has to come back to
    // idle.
    makeDriver();
    pad->open(host);
    EXPECT_TRUE(host->waitFor("connected 0 4006"));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
}

TEST_F(OrvikDriverTest, LosingThePadMidStartUpFailsTheStartUpButNotWhenIdle) {
    device->setSilent(0xD010);  // the clock is never answered: the start-up waits in state 8
    connectPad();
    makeDriver();
    pad->open(host);
    // Cutting the link only once state 8 is reached makes sure that a start-up step is under way
    // and can be failed with 11003.
    ASSERT_TRUE(realTimeWaitUntil([&] { return pad->state() == 8; }));
    link->disconnect();
    EXPECT_TRUE(host->waitFor("initialised 0 11003"));
    EXPECT_TRUE(host->waitFor("disconnected"));
    // The threads end through the loss of the pad alone, before the test calls for a close.
    EXPECT_TRUE(realTimeWaitUntil([&] { return pad->runningThreads() == 0; }));
    link.reset();
    // The first driver's link still waits for the pad; close it, or it takes the pad's return.
    pad->closeWithoutDelegateCall();

    // Removes the silence on the clock command; otherwise the second start-up would wait in state
    // 8 as well.
    device->clearAnswers();
    host = std::make_shared<ConnectionHost>();
    startUp();
    link->disconnect();
    EXPECT_TRUE(host->waitFor("disconnected"));
    EXPECT_TRUE(realTimeWaitUntil([&] { return pad->runningThreads() == 0; }));
    // rfind with position 0 tests for a prefix, so a failed start-up is caught whatever its code.
    // The threads have ended by now, so no further line can arrive.
    for (const auto& line : host->lines()) EXPECT_NE(line.rfind("initialised 0", 0), 0u) << line;
}

// An update applied, the pad is told to restart: a link lost then is the restart's, and the start-up
// ends with 11002 (not the 11003 of a start-up step that failed).
TEST_F(OrvikDriverTest, ALinkLostWhileThePadRestartsAfterAnUpdateReports11002) {
    startUp();
    device->setSilent(0xD000);  // the restart's reset is never answered: the pad has gone to restart
    // Nor are the update's texts: once one is answered, the driver's thread moves on past the restart
    // step, before a loaded test thread may have looked at it.
    device->setSilent(0xD201);
    // Puts the running driver straight into the update; from there it walks to the finish state by
    // itself.
    pad->setStateForTesting(OrvikStateConfigUpdateRequired);
    ASSERT_TRUE(realTimeWaitUntil([&] { return pad->state() == OrvikStateConfigUpdateFinish; }));
    link->disconnect();
    EXPECT_TRUE(host->waitFor("initialised 0 11002"));
    EXPECT_TRUE(host->waitFor("disconnected"));
    EXPECT_TRUE(realTimeWaitUntil([&] { return pad->runningThreads() == 0; }));
    // Checked after the threads have ended, when a late second result could no longer slip past.
    EXPECT_FALSE(host->has("initialised 0 11003"));
}

// Clearing the text is asked while the library is free but done later, behind what the pad still
// owes an answer to; a terminal management update may start in between. The idle step of a driver
// that holds no job used to mark the library idle in the middle of that update.
TEST_F(OrvikDriverTest, AClearedTextLeavesTheStateOfAJobStartedMeanwhileAlone) {
    startUp();
    // The start-up shows its checks' texts before the idle one, the merchant's name: the pad answers
    // them all before it goes slow.
    const auto merchant = properties->merchantNameAddress();
    ASSERT_TRUE(merchant);
    ASSERT_TRUE(realTimeWaitUntil([&] {
        const auto texts = device->shownTexts();
        return !texts.empty() && texts.back().find(*merchant) != std::string::npos;
    })) << "the start-up's idle text";
    device->setSilent(0xD201);  // the pad is slow to answer the next texts
    // Taken before the new text, as the texts of the start-up are counted too.
    const std::size_t shown = device->shownTexts().size();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(pad->displayTextForTimeError(std::string("Please wait"), std::nullopt, &error));
    // The device records a text even when it does not answer it, so one more text means that the
    // driver now waits for this answer.
    ASSERT_TRUE(realTimeWaitUntil([&] { return device->shownTexts().size() == shown + 1; }));
    // The clearing is accepted now but has to wait in the queue behind the unanswered text.
    ASSERT_TRUE(pad->clearText(&error));
    TilloraStatus::setState(TilloraStateTmsUpdate);
    // The missing answer is made by hand with the first byte of the last command, so that it
    // belongs to that command. It lets the queue move on to the clearing.
    device->sendRaw(sim::OrvikDevice::answerBytes(device->receivedCommands().back()[0], {}, 253));
    ASSERT_TRUE(realTimeWaitUntil([&] { return device->shownTexts().size() == shown + 2; }))
        << "the idle text";
    // The idle text has gone out, so the idle step has run, and the status set in between must
    // still stand.
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
    TilloraStatus::setState(TilloraStateIdle);
}

// The answers' handling, driven on the test's thread as the write thread would.
class OrvikAnswerHandlingTest : public OrvikDriverTest {
  protected:
    void SetUp() override {
        OrvikDriverTest::SetUp();
        // The driver is made but not opened, so it has no thread of its own that could take the
        // queued commands or answers before the test looks at them.
        makeDriver();
        // open() would hand over the host; without it the "initialised 0 ..." lines would reach
        // nobody.
        pad->setPinPadConnectionDelegate(host);
    }
    // Entering a state may queue commands and move further on its own, so the trace is cleared
    // after the entry and shows only what the answer caused.
    void answer(std::int32_t state, std::int32_t commandType, const Bytes& message) {
        pad->setStateForTesting(state);
        pad->clearStateTrace();
        respond(commandType, message);
    }
    // The answer in the current state, after its entry has queued what it queues.
    void respond(std::int32_t commandType, const Bytes& message) {
        // Answers are handed in with 1, events with 2, and each kind has its own processing call.
        pad->setReadMessage(message, 1);
        pad->processResponseMessage(commandType);
    }
    // The state the answer or event chose (the entries it leads to may go further).
    std::int32_t chosen() const {
        const auto trace = pad->stateTrace();
        // The first entry is the direct choice, later ones are its consequences. With an empty
        // trace the state did not change, so the current one is returned.
        return trace.empty() ? pad->state() : trace.front();
    }
    std::vector<long> errors() const {
        std::vector<long> codes;
        for (const auto& e : pad->transactionErrors()) codes.push_back(e.code);
        return codes;
    }
};

TEST_F(OrvikAnswerHandlingTest, FailureStatusWordsOfTheTransactionCommands) {
    // The answers are 9F followed by sw2, all given in state 49. Cases with an error end in 48;
    // those without one move to 50 or 52 or stay. For example 9F 21 gives 5090 and 48, while 9F 43
    // gives no error and leaves 49.
    struct Case {
        std::uint8_t sw2;
        std::int32_t command;
        std::vector<long> errors;
        std::int32_t state;  // 0: unchanged
    } cases[] = {
        {0x21, CommandTypeStartTransaction, {5090}, 48},
        {0x23, CommandTypeStartTransaction, {5092}, 48},
        {0x26, CommandTypeContinueTransactionTRM, {5094}, 48},
        {0x28, CommandTypeStartTransaction, {}, 50},  // stripe enabled: fall back to the stripe
        {0x30, CommandTypeStartTransaction, {}, 50},
        {0x41, CommandTypeStartContactlessTransaction, {5080}, 48},
        {0x43, CommandTypeStartTransaction, {}, 0},
        {0x44, CommandTypeStartTransaction, {}, 0},
        {0xC3, CommandTypeStartContactlessTransaction, {}, 52},
        {0xCF, CommandTypeStartTransaction, {5109}, 48},
        {0x99, CommandTypeStartTransaction, {5065}, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sw2));
        // Clears the errors and flags of the case before, so that errors() shows this case alone.
        pad->resetTransactionCheckList();
        answer(49, c.command, {0x9F, c.sw2});
        EXPECT_EQ(errors(), c.errors);
        EXPECT_EQ(chosen(), c.state ? c.state : 49);
    }
}

TEST_F(OrvikAnswerHandlingTest, OnlinePinNumericAndDeviceAnswers) {
    // The closing 90 00 does not make this a good answer: the byte 0A before it leads to error
    // 5117 and state 48.
    answer(74, CommandTypeOnlinePin, {0x0A, 0x90, 0x00});
    EXPECT_EQ(errors(), std::vector<long>{5117});
    EXPECT_EQ(chosen(), 48);

    pad->resetTransactionCheckList();
    // A failed entry of the gratuity counts as none: the amount is 0 and the transaction goes on
    // to 70 instead of ending.
    answer(69, CommandTypeGetNumeric, {0x9F, 0x01});
    EXPECT_EQ(pad->gratuity(), 0);
    EXPECT_EQ(chosen(), 70);

    // The steps of answer() are spelled out here because the queue has to be counted after the
    // entry has queued its own question and before the answer arrives.
    pad->setStateForTesting(72);
    pad->clearStateTrace();
    const std::size_t queued = pad->commandQueueCount();
    respond(CommandTypeGetNumeric, sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xDFA208, {'3'})));
    EXPECT_EQ(pad->state(), 72) << "an answer other than 1 and 2 asks again";
    EXPECT_EQ(pad->commandQueueCount(), queued + 1);
    // The answer 2 moves on to 73 and marks the stripe transaction as needing an online PIN.
    answer(72, CommandTypeGetNumeric, sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xDFA208, {'2'})));
    EXPECT_EQ(chosen(), 73);
    EXPECT_TRUE(pad->transactionCheckList().magstripeOnlinePinRequired);

    // A refused import is kept as an error but does not end the step: state 14 is entered again to
    // read the status.
    answer(14, CommandTypeP2PEImport, {0x9F, 0xE6});
    EXPECT_EQ(pad->p2peRkiError(), 10023);
    // Fatal, because front() on an empty trace would be undefined.
    ASSERT_FALSE(pad->stateTrace().empty()) << "the status is read again";
    EXPECT_EQ(pad->stateTrace().front(), 14) << "the status is read again";
}

TEST_F(OrvikAnswerHandlingTest, AP2peStatusErrorEndsTheStartUp) {
    // A bad status byte leads straight to 22 and the host hears 10006. The next answer has no
    // status byte and gives 10003, so the two waits cannot be satisfied by the same line.
    answer(14, CommandTypeP2PEStatus, sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xDFAE01, {0x83})));
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{22});
    EXPECT_TRUE(host->waitFor("initialised 0 10006"));
    // An answer without the status byte cannot be judged: the start-up ends instead of waiting.
    answer(14, CommandTypeP2PEStatus, sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xC3, {0x01})));
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{22});
    EXPECT_TRUE(host->waitFor("initialised 0 10003"));
}

TEST_F(OrvikAnswerHandlingTest, AKeyInjectionFileThePadCannotSizeEndsTheFileStep) {
    pad->setStateForTesting(16);  // names the four files and selects the first
    pad->clearStateTrace();
    // The answer is an empty E1 with the status 6A 82, so there is no size to read from it.
    // Without one the file cannot be fetched and the step ends with 10001.
    Bytes noSize = sim::OrvikDevice::tlv(0xE1, {});
    noSize.insert(noSize.end(), {0x6A, 0x82});
    pad->setReadMessage(noSize, 1);
    pad->processResponseMessage(CommandTypeSelectFile);
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{22});
    EXPECT_TRUE(host->waitFor("initialised 0 10001"));
}

TEST_F(OrvikAnswerHandlingTest, SoftwareOfTheWrongModeFailsWith11004) {
    // Builds a reset answer: one ED item per program, holding its name in DF0D and its version in
    // DF7F, all inside E1 and followed by the status 90 00.
    const auto reset = [](std::vector<std::pair<std::string, std::string>> software) {
        Bytes items;
        for (const auto& [name, version] : software) {
            Bytes named = sim::OrvikDevice::tlv(0xDF0D, Bytes(name.begin(), name.end()));
            const Bytes v = sim::OrvikDevice::tlv(0xDF7F, Bytes(version.begin(), version.end()));
            named.insert(named.end(), v.begin(), v.end());
            const Bytes ed = sim::OrvikDevice::tlv(0xED, named);
            items.insert(items.end(), ed.begin(), ed.end());
        }
        Bytes message = sim::OrvikDevice::tlv(0xE1, items);
        message.insert(message.end(), {0x90, 0x00});
        return message;
    };
    // No M000-OS is listed, so a library in live mode refuses the pad: it goes to state 2 and from
    // there to 22.
    answer(1, CommandTypeResetDevice, reset({{"M000-MPI", "1-45"}}));  // live library, test pad
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{2, 22}));
    EXPECT_TRUE(host->waitFor("initialised 0 11004"));

    // The modes have to match in both directions. In test mode M000-TESTOS leads on to 11, while
    // M000-OS is now the one that is refused with state 2.
    properties->setLiveMode(false);
    answer(1, CommandTypeResetDevice, reset({{"M000-MPI", "1-45"}, {"M000-TESTOS", "3-1"}}));
    EXPECT_EQ(pad->stateTrace().front(), 11) << "a test pad in test mode goes on";
    answer(1, CommandTypeResetDevice, reset({{"M000-MPI", "1-45"}, {"M000-OS", "3-1"}}));
    EXPECT_EQ(pad->stateTrace().front(), 2);
}

// A cancel key on the pad ended the transaction while its abort was out; the abort's answer comes to an
// idle driver. The table has no move from idle to a terminate: nothing runs and no second result goes
// to the host.
TEST_F(OrvikAnswerHandlingTest, AMoveTheTableDoesNotAllowIsRefusedAndLoggedWithTheStateNumbers) {
    // Made before the answer is processed, as it has to be in place when the refusal is logged.
    vplatform::LogCapture log;
    answer(0, CommandTypeAbort, {0x90, 0x00});
    EXPECT_EQ(pad->state(), 0);
    EXPECT_TRUE(pad->stateTrace().empty()) << "no entry work ran";
    // The count adds up over the driver's life; the allowed move further down must leave it at 1.
    EXPECT_EQ(pad->refusedStateChanges(), 1u);
    EXPECT_TRUE(log.contains("State change refused: 0 Idle -> 48 Terminate")) << log.joined();

    // The same answer during a transaction is the terminate the table allows.
    answer(29, CommandTypeAbort, {0x90, 0x00});
    EXPECT_EQ(chosen(), 48);
    EXPECT_EQ(pad->refusedStateChanges(), 1u);
}

TEST_F(OrvikAnswerHandlingTest, CardAndKeyEvents) {
    // The counterpart of answer() for messages that the pad sends unasked: the message goes in as
    // kind 2 and through the other processing call.
    const auto event = [&](std::int32_t state, const Bytes& items) {
        pad->setStateForTesting(state);
        pad->clearStateTrace();
        pad->setReadMessage(sim::OrvikDevice::tlv(0xE1, items), 2);
        pad->processUnsolicitedMessage();
    };
    // Inserting a card sets interface type 1, the value that the gateway facts use for a chip.
    event(29, sim::OrvikDevice::tlv(0x48, {0x03, 0x00}));
    EXPECT_EQ(pad->interfaceType(), 1u);
    EXPECT_EQ(chosen(), 34);
    EXPECT_TRUE(pad->transactionCheckList().cardInserted);

    // A chip card swiped before three failed insertions is asked to be inserted.
    const std::string chipTrack = "476173******0119=25122011000000000000";
    // The message carries two items side by side, the card event and the masked track. In the
    // track the expiry 2512 is followed by the service code 201, whose leading 2 marks a card with
    // a chip.
    Bytes swipe = sim::OrvikDevice::tlv(0x48, {0x00, 0x05});
    const Bytes masked = sim::OrvikDevice::tlv(0xDFAE22, Bytes(chipTrack.begin(), chipTrack.end()));
    swipe.insert(swipe.end(), masked.begin(), masked.end());
    pad->setStateForTesting(29);
    pad->clearStateTrace();
    const std::size_t queued = pad->commandQueueCount();
    pad->setReadMessage(sim::OrvikDevice::tlv(0xE1, swipe), 2);
    pad->processUnsolicitedMessage();
    // The swipe is answered with one more command, the request to insert, and the driver keeps
    // waiting in the same state.
    EXPECT_TRUE(pad->stateTrace().empty());
    EXPECT_EQ(pad->commandQueueCount(), queued + 1);

    pad->resetTransactionCheckList();
    // The same key item decides by its value: 1B ends the transaction with 5080 and state 48, 0D
    // moves on to 37.
    event(36, sim::OrvikDevice::tlv(0xDFA205, {0x1B}));
    EXPECT_EQ(errors(), std::vector<long>{5080});
    EXPECT_EQ(chosen(), 48);
    event(36, sim::OrvikDevice::tlv(0xDFA205, {0x0D}));
    EXPECT_EQ(chosen(), 37);
    event(40, sim::OrvikDevice::tlv(0x48, {0x00, 0x00}));
    EXPECT_TRUE(pad->stateTrace().empty()) << "card events outside the card states are ignored";
}

}  // namespace
}  // namespace vendamo::testing

namespace vendamo::testing {
namespace {

// The lists of software and of configuration files have the same shape in the pad's answers, so
// the tests below use this for both.
Bytes namedItems(const std::vector<std::pair<std::string, std::string>>& named) {
    Bytes items;
    for (const auto& [name, version] : named) {
        // Built from the inside out, because a wrapper's length can only be written once its
        // content is complete.
        Bytes item = sim::OrvikDevice::tlv(0xDF0D, Bytes(name.begin(), name.end()));
        const Bytes v = sim::OrvikDevice::tlv(0xDF7F, Bytes(version.begin(), version.end()));
        item.insert(item.end(), v.begin(), v.end());
        const Bytes ed = sim::OrvikDevice::tlv(0xED, item);
        items.insert(items.end(), ed.begin(), ed.end());
    }
    Bytes message = sim::OrvikDevice::tlv(0xE1, items);
    // The status follows the E1 item and is not part of its content.
    message.insert(message.end(), {0x90, 0x00});
    return message;
}

// Connects the driver with the P2PE double and the event recorder. Both are shared with the test,
// which can refill the lists between answers and read the events as they come.
class OrvikValidationTest : public OrvikAnswerHandlingTest {
  protected:
    void SetUp() override {
        OrvikAnswerHandlingTest::SetUp();
        p2pe = std::make_shared<OneDeviceP2pe>();
        // Starts from the hooks already set and replaces only one, so the paired-pads hook of the
        // base fixture stays in place.
        auto hooks = StoreServices::hooks();
        hooks.buildP2PEConfiguration = [this](const std::string&) { return p2pe; };
        StoreServices::setHooks(hooks);
        std::optional<vplatform::Error> error;
        // The text only has to be present, since the hook above ignores its argument and returns
        // the prepared object.
        ASSERT_TRUE(properties->setPciP2PEConfigConfigurationError(std::string("<p2pe/>"), &error));
        // The make and model have to be the ones the P2PE double serves; for others it gives no
        // values and the lists of a test would not be used.
        vplatform::Value poi = vplatform::Value::object();
        CEXPointOfInteraction(std::string("Orvik"), std::string("R850"), std::nullopt, std::nullopt,
                              std::nullopt)
            .encodeWithCoder(poi);
        properties->setPoiInformation(poi);
        TerminalManagementClient::setFactory([this](const std::string&) { return events; });
        // The pad's MPI version decides whether files are hashed at all.
        answer(1, CommandTypeResetDevice, namedItems({{"M000-MPI", "1-45"}, {"M000-OS", "3-10"}}));
    }
    void TearDown() override {
        // The factory refers to this fixture, so it is taken away before the fixture is.
        TerminalManagementClient::setFactory(nullptr);
        OrvikAnswerHandlingTest::TearDown();
    }

    std::shared_ptr<OneDeviceP2pe> p2pe;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
};

TEST_F(OrvikValidationTest, SoftwareIsJudgedPaymentApplicationFirst) {
    // An empty list accepts whatever is installed. In the third case both versions are wrong, yet
    // only the payment application is reported, so the firmware is no longer judged once the
    // application has failed.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> software;
        P2PEConfiguration::Texts firmware;
        P2PEConfiguration::Texts applications;
        bool passes;
        std::vector<std::string> events;
    } cases[] = {
        {"empty lists pass", {{"M000-MPI", "1-45"}, {"M000-OS", "3-10"}}, {}, {}, true, {}},
        {"both listed", {{"M000-MPI", "1-45"}, {"M000-OS", "3-10"}}, {"3-10"}, {"1-45"}, true, {}},
        {"both wrong: only the payment application is told",
         {{"M000-MPI", "1-40"}, {"M000-OS", "3-01"}},
         {"3-10"},
         {"1-45"},
         false,
         {"firmware M000-MPI 1-40 1-50"}},
        {"a test pad's firmware",
         {{"M000-MPI", "1-45"}, {"M000-TESTOS", "3-01"}},
         {"3-10"},
         {},
         false,
         {"firmware M000-TESTOS 3-01 3-20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p2pe->firmware = c.firmware;
        p2pe->paymentApplications = c.applications;
        // Events add up over all the cases, so only those that came after this point are compared.
        const auto before = events->events().size();
        // The reset answer in state 27 leads to the judgement in 28, and from there to 13 when the
        // software passes or to 21 when it does not.
        answer(27, CommandTypeResetDevice, namedItems(c.software));
        const auto trace = pad->stateTrace();
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[0], 28);
        EXPECT_EQ(trace[1], c.passes ? 13 : 21);
        const auto all = events->events();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  c.events);
    }
}

TEST_F(OrvikValidationTest, ConfigurationFilesAreHashedAndCompared) {
    // The configuration writes the hash as hex text while the pad sends bytes: "00ff" has to match
    // 00 FF.
    p2pe->files = {P2PEDeviceConfigurationFile("emv.cfg", "1-4", "00ff", "md5")};
    const auto hashAnswer = [](const Bytes& md5) {
        Bytes message = sim::OrvikDevice::tlv(0xE1, sim::OrvikDevice::tlv(0xDFA304, md5));
        message.insert(message.end(), {0x90, 0x00});
        return message;
    };
    // A hash that is missing fails like a wrong one, so a file cannot pass merely because the pad
    // gave no answer about it.
    struct Case {
        const char* name;
        std::optional<Bytes> md5;  // none: the pad did not give one
        bool passes;
    } cases[] = {
        {"the listed hash", Bytes{0x00, 0xFF}, true},
        {"another hash", Bytes{0x00, 0xFE}, false},
        {"no hash read", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pad's files: ctls.cfg is not in the configuration and is not checked.
        answer(23, CommandTypeGetConfiguration, namedItems({{"emv.cfg", "1-4"}, {"ctls.cfg", "2-0"}}));
        // The list of files is sorted out in 24, and 25 then begins the hashing of the single file
        // that is left.
        EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{24, 25}));
        ASSERT_EQ(pad->deviceFiles().size(), 1u);
        answer(25, CommandTypeSelectFile, c.md5 ? hashAnswer(*c.md5) : hashAnswer({}));
        pad->clearStateTrace();
        // No thread of the driver works off its queue here, so the test performs the step to the
        // next file itself. There is no further file, so the hashes are compared: 27 goes on to
        // the software, 21 is the failure.
        pad->performAction(Action(ActionTypeNextConfigurationFile));
        const auto trace = pad->stateTrace();
        ASSERT_GE(trace.size(), 3u);
        EXPECT_EQ(trace[2], c.passes ? 27 : 21);
        const auto all = events->events();
        if (!c.passes) {
            ASSERT_FALSE(all.empty());
            // The line holds the version found on the pad, 1-4, and then the preferred one from
            // the P2PE double.
            EXPECT_EQ(all.back(), "configuration emv.cfg 1-4 9");
        }
    }
}

// Timers run on a virtual clock here, so minutes pass by advance(). What a timer queues still
// comes from another thread, hence the real-time waits.
class OrvikTimerTest : public OrvikAnswerHandlingTest {
  protected:
    void SetUp() override {
        OrvikAnswerHandlingTest::SetUp();
        scope = std::make_unique<vplatform::ClockScope>(clock);
    }
    void TearDown() override {
        // The timers are cancelled while the virtual clock they wait on is still in place.
        pad->cancelIdleTimer();
        pad->cancelCloseTimer();
        scope.reset();
        OrvikAnswerHandlingTest::TearDown();
    }
    // Declared before the scope and so destroyed after it.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    std::unique_ptr<vplatform::ClockScope> scope;
};

TEST_F(OrvikTimerTest, TheCloseTimerQueuesTheCloseOnlyWhenIdleAtItsEnd) {
    pad->setStateForTesting(0);  // idle: shows the idle text and starts the configured close timer (300 s)
    // Counted after the entry into idle, which has queued the idle text already.
    const std::size_t queued = pad->commandQueueCount();
    // One second before the end nothing may be queued; the next step reaches exactly 300.
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(pad->commandQueueCount(), queued);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(realTimeWaitUntil([&] { return pad->commandQueueCount() == queued + 1; }))
        << "Action 10 at 300 s";

    pad->setCloseConnectionTimer(10);
    pad->setStateForTesting(29);  // busy when it wakes
    // Counted after the change of state, as the entry into 29 may queue commands of its own. The
    // clock then goes 10 seconds past the end of the timer.
    const std::size_t busy = pad->commandQueueCount();
    clock->advance(std::chrono::seconds(20));
    EXPECT_EQ(pad->commandQueueCount(), busy);
}

TEST_F(OrvikTimerTest, ARestartedIdleTimerLeavesOneLiveTimer) {
    pad->setStateForTesting(29);
    pad->setStateForTesting(0);
    // Leaves the idle timer as the only one that can queue something or appear among the
    // background tasks.
    pad->cancelCloseTimer();
    const std::size_t queued = pad->commandQueueCount();
    // The first timer would end at 30 seconds. It is replaced at 10, so the new one ends at 40: at
    // 35 nothing may be queued, at 40 exactly one command.
    pad->setIdleMessageTimer(30);
    clock->advance(std::chrono::seconds(10));
    pad->setIdleMessageTimer(30);
    EXPECT_EQ(vplatform::DeviceInfo::sharedInstance().backgroundTaskNames(),
              std::vector<std::string>{"sendIleMessageAfterDelay"});
    clock->advance(std::chrono::seconds(25));
    EXPECT_EQ(pad->commandQueueCount(), queued) << "the first timer was cancelled";
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(realTimeWaitUntil([&] { return pad->commandQueueCount() == queued + 1; }));
}

}  // namespace
}  // namespace vendamo::testing

namespace vendamo::testing {
namespace {

// A File element of a terminal-management document: its name, reference, result and content.
struct KeyInjectionFile {
    std::string name, reference, result, text;
};

// Reads the files in document order. A missing reference becomes "-", which keeps it apart from an
// empty one.
std::vector<KeyInjectionFile> keyInjectionFilesOf(const std::string& document) {
    std::vector<KeyInjectionFile> files;
    std::string text;
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view name, const vplatform::XmlAttributes& a) {
        // Text may arrive in several pieces, so it is collected from the start of an element and
        // stored at its end.
        text.clear();
        if (name == "File")
            files.push_back({std::string(a.value("name").value_or("")),
                             std::string(a.value("reference").value_or("-")),
                             std::string(a.value("result").value_or("")), ""});
    };
    handler.onCharacters = [&](std::string_view t) { text.append(t); };
    handler.onEnd = [&](std::string_view name) {
        // The entry exists, because the start of the same element has added it.
        if (name == "File") files.back().text = text;
    };
    // The parser returns an error if there is one, so no value means that the document was well
    // formed.
    EXPECT_FALSE(vplatform::XmlEventParser::parse(document, handler));
    return files;
}

// A start-up of a pad that needs its keys: the pad's request files go to the terminal-management
// emulator on loopback TLS, its key files come back and are loaded into the pad, which then imports
// them and is checked again.
class OrvikKeyInjectionTest : public OrvikDriverTest {
  protected:
    void SetUp() override {
        OrvikDriverTest::SetUp();
        // The emulator has to run before its address can go into the settings.
        ASSERT_TRUE(tms.start());
        TerminalManagementSettings settings;
        // Both addresses lead to the emulator, so the requests reach it in live mode as well as in
        // test mode.
        settings.testTmsUrl = tms.url();
        settings.liveTmsUrl = tms.url();
        settings.caPem = tms.server().caPem();
        settings.requestTimeout = std::chrono::seconds(10);
        TerminalManagementSettings::set(settings);
        // The pad gets its four request files here; the driver later reads them and sends them
        // out.
        for (const auto& [name, content] : requestFiles) device->putFile(name, content);
        const auto key = [](const std::string& name, const std::string& reference, const std::string& k) {
            return "<File name=\"" + name + "\" reference=\"" + reference + "\">" +
                   vplatform::base64Encode(k) + "</File>";
        };
        // The emulator answers the request for keys with two files in base64, each with the
        // reference that has to come back in the report.
        tms.setReply("ipsek",
                     sim::Reply{200,
                                {{"Content-Type", "text/xml"}},
                                "<VureDuduTms><Files>" + key("dukpt-sred-1.tr31", "g-sred", kSredKey) +
                                    key("dukpt-pin-1.tr31", "g-pin", kPinKey) + "</Files></VureDuduTms>",
                                {}});
    }
    void TearDown() override {
        // The driver and its threads end first, so none of them sees the settings disappear.
        OrvikDriverTest::TearDown();
        TerminalManagementSettings::resetForTesting();
    }

    static constexpr const char* kSredKey = "SRED-KEY-BLOCK";
    static constexpr const char* kPinKey = "PIN-KEY-BLOCK";
    // The contents differ in what they test. The 700 bytes need several reads. terminal.crt begins
    // with a zero byte, so its length of 4 is given; without it the string would end at once and
    // be empty.
    const std::map<std::string, Bytes> requestFiles{
        {"suggested-iksn.txt", vplatform::bytesOf(std::string("FFFF9876543210E00000"))},
        {"prod-sign.crt", vplatform::bytesOf(std::string(700, 's'))},  // longer than one read
        {"terminal.crt", vplatform::bytesOf(std::string("\x00\x01\xfe\xff", 4))},
        {"temp-keyload.crt", vplatform::bytesOf(std::string("temp"))}};
    sim::TerminalManagementEmulator tms;
};

TEST_F(OrvikKeyInjectionTest, TheKeysComeFromTerminalManagementAndTheOutcomeGoesBack) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> importFailure;  // SW2 of a refused import
        const char* outcome;                        // what the host is told
        const char* reported;                       // each key's result as terminal management hears it
        std::uint64_t keysAvailable;                // the stored setting afterwards
    } cases[] = {
        {"imported", std::nullopt, "initialised 1", "success", 2},
        {"the pad refuses the import", 0xE6, "initialised 0 10023", "failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round is to send exactly two requests, so those of the round before are removed.
        tms.server().clearRequests();
        std::optional<vplatform::Error> error;
        // A successful load changes the stored setting to 2, so it is put back before each round,
        // or the second would not ask for keys.
        ASSERT_TRUE(properties->setRkiKeyAvailableError(std::string("Y"), &error));
        ASSERT_TRUE(properties->saveInternalPropertiesSavePublic(&error, false));
        // The refusal 9F E6 is the one that ends in error 10023.
        if (c.importFailure) device->setAnswer(0xEEE2, {{}, 0x9F, *c.importFailure});
        host = std::make_shared<ConnectionHost>();
        // The second round uses the link of the first; only the driver is new.
        if (!link) connectPad();
        makeDriver();
        pad->open(host);
        ASSERT_TRUE(host->waitFor(c.outcome)) << ::testing::PrintToString(host->lines());

        const auto trace = pad->stateTrace();
        // Both rounds take this same path, since after a refused import the status is read again
        // and the outcome is reported first. Only the last state tells them apart, 0 or 22.
        const std::vector<std::int32_t> keyStates{13, 15, 16, 17, 17, 17, 17, 17, 18, 19, 14, 20};
        const auto from = std::find(trace.begin(), trace.end(), 13);
        // If 13 never occurred, the distance is 0 and this stops the test before a range past the
        // end is copied.
        ASSERT_GE(trace.end() - from, static_cast<std::ptrdiff_t>(keyStates.size()))
            << ::testing::PrintToString(trace);
        EXPECT_EQ(std::vector<std::int32_t>(from, from + static_cast<std::ptrdiff_t>(keyStates.size())),
                  keyStates);
        EXPECT_EQ(trace.back(), c.importFailure ? 22 : 0);

        // The pad's four request files went out whole; the key files came back into the pad.
        const auto seen = tms.requests();
        // One request for the keys and one with the outcome, also when the pad refused the import.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(seen[0].body), "ipsek");
        const auto sent = keyInjectionFilesOf(seen[0].body);
        ASSERT_EQ(sent.size(), requestFiles.size());
        for (const auto& f : sent) {
            SCOPED_TRACE(f.name);
            const auto decoded = vplatform::base64Decode(f.text);
            ASSERT_TRUE(decoded.ok());
            // Fatal, because at() below throws for a name that is not known.
            ASSERT_TRUE(requestFiles.count(f.name));
            EXPECT_EQ(decoded.value(), requestFiles.at(f.name));
        }
        // The key files are loaded before the import is tried, so they are on the pad in the
        // refused round too.
        EXPECT_EQ(device->file("dukpt-sred-1.tr31"), vplatform::bytesOf(std::string(kSredKey)));
        EXPECT_EQ(device->file("dukpt-pin-1.tr31"), vplatform::bytesOf(std::string(kPinKey)));

        // Each key's outcome is reported with its reference.
        EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(seen[1].body), "ipsek-result");
        auto reported = keyInjectionFilesOf(seen[1].body);
        // Sorting by name makes the check independent of the order in the report; "dukpt-pin" then
        // comes before "dukpt-sred".
        std::sort(reported.begin(), reported.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        ASSERT_EQ(reported.size(), 2u);
        EXPECT_EQ(reported[0].name, "dukpt-pin-1.tr31");
        EXPECT_EQ(reported[0].reference, "g-pin");
        EXPECT_EQ(reported[1].name, "dukpt-sred-1.tr31");
        EXPECT_EQ(reported[1].reference, "g-sred");
        for (const auto& r : reported) EXPECT_EQ(r.result, c.reported) << r.name;

        // A new properties object reads what was stored: 2 after a successful import, while a
        // refused one leaves the 1 that stands for "Y", so the keys are asked for again.
        EXPECT_EQ(TilloraPropertiesImpl::init()->getRkiKeyAvailable(), c.keysAvailable)
            << "keys loaded are not asked for again";
        pad->closeWithoutDelegateCall();
        ASSERT_TRUE(realTimeWaitUntil([&] { return pad->runningThreads() == 0; }));
    }
}

}  // namespace
}  // namespace vendamo::testing
