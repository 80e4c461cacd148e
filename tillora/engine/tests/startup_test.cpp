/*
 * Exercises the life of the library singleton: start-up with a password, refusal, disposal, and
 * replacement by a configuration update. A start only asks a question through the host, either
 * "remaining n" for an existing store or "newPasswordRequired" when there is none, and setPassword
 * answers it; the outcome then arrives as an "initialised" line. Because these answers come
 * asynchronously, each step waits for its journal line before the next one is taken. Updates run
 * against the fake behind tms_, except in the last test, which uses the real client and an
 * emulator. Several tests turn off the PIN pad check first, since an update is otherwise refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "platform/core/base64.h"
#include "platform/runtime/clock.h"
#include "sim/tms/terminal_management_emulator.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/library_pin_pad_engine.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo::testing {
namespace {

using StartUpTest = EngineTest;

// Covers the calls that are legal or illegal before a start. A missing instance and a missing
// identifier both raise exceptions and are not reported through the host.
TEST_F(StartUpTest, BeforeStartUpTheSingletonIsRefusedAndDirectConstructionAlways) {
    try {
        Tillora::sharedInstance();
        FAIL() << "no exception";
    } catch (const InitialisationException& e) {
        EXPECT_STREQ(e.what(), "Tillora hasn't been initialised");
    }
    EXPECT_THROW(Tillora::init(), TilloraException);
    // An answer before any start-up has no one to answer to.
    Tillora::setPassword(std::string("correct horse"));
    Tillora::initialiseApplicationIdentifier(host_, std::string("app-1"));
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 1; }));
    // Exactly one entry: the early password left no trace, and it was not kept as the answer to
    // this start either, since the library still waits with all five attempts.
    EXPECT_EQ(host_->journal.entries(), (Entries{"remaining 5"}));
    EXPECT_FALSE(Tillora::isInitialised());
    EXPECT_THROW(Tillora::initialiseApplicationIdentifier(host_, std::nullopt), TilloraException);
}

TEST_F(StartUpTest, WithoutADatabaseAnyPasswordButAnEmptyOneStartsTheLibrary) {
    // Removes the store the fixture provides, which changes the question from "remaining 5" to
    // "newPasswordRequired".
    SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
    Tillora::initialiseApplicationIdentifier(host_, std::string("app-1"));
    ASSERT_TRUE(eventually([&] { return host_->has("newPasswordRequired"); }));
    Tillora::setPassword(std::string("a new one"));
    ASSERT_TRUE(eventually([&] { return host_->has("initialised 1 none"); }));
    EXPECT_TRUE(Tillora::isInitialised());
    // The new password has created the encrypted store, so the next start would find one.
    EXPECT_TRUE(std::filesystem::exists(encryptedPath()));
    // A second start-up while started does nothing and tells no one.
    const auto before = host_->journal.size();
    Tillora::initialiseApplicationIdentifier(host_, std::string("app-1"));
    std::optional<vplatform::Error> error;
    Tillora::dispose(&error);
    EXPECT_FALSE(error);
    EXPECT_EQ(host_->journal.size(), before);
}

TEST_F(StartUpTest, WrongPasswordsCountDownWithPausesAndTheFifthDeletesTheStore) {
    // The pauses pass on a virtual clock, so the test can measure seconds without waiting for
    // them. The scope keeps this clock installed until the test ends.
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    Tillora::initialiseApplicationIdentifier(host_, std::string("app-1"));
    ASSERT_TRUE(eventually([&] { return host_->has("remaining 5"); }));
    // Four wrong answers bring the count from 5 to 4, 3, 2 and 1, each reported after a pause of
    // at least three and less than four seconds.
    for (int remaining = 4; remaining >= 1; --remaining) {
        SCOPED_TRACE(remaining);
        const auto start = clock->now();
        Tillora::setPassword(std::string("wrong"));
        const auto expected = "remaining " + std::to_string(remaining);
        ASSERT_TRUE(eventually([&] { return host_->has(expected); }));
        EXPECT_GE(clock->now() - start, std::chrono::seconds(3));
        EXPECT_LT(clock->now() - start, std::chrono::seconds(4));
    }
    // The fifth wrong answer has no pause: the store is deleted and a new password is asked for
    // within a second.
    const auto start = clock->now();
    Tillora::setPassword(std::string("wrong"));
    ASSERT_TRUE(eventually([&] { return host_->has("newPasswordRequired"); }));
    EXPECT_LT(clock->now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(std::filesystem::exists(encryptedPath()));
    // The same start carries on after the deletion, so no second initialise call is needed before
    // the new password.
    Tillora::setPassword(std::string("fresh start"));
    ASSERT_TRUE(eventually([&] { return host_->has("initialised 1 none"); }));
    EXPECT_TRUE(Tillora::isInitialised());
}

// A store that another process holds past the wait says nothing about the password: the start-up fails
// with the store's busy code, spends no attempt and deletes nothing, and a later start works.
TEST_F(StartUpTest, AStoreHeldByAnotherProcessFailsTheStartAsBusyAndSpendsNoAttempt) {
    // Shortens the wait for a locked store, which each of the six rounds below has to sit through.
    SQLiteHelper::setBusyTimeoutForTesting(std::chrono::milliseconds(200));
    {
        // A rollback journal, whose writer keeps readers out while it holds the file.
        RawDatabase db(encryptedPath(), "correct horse");
        // In write-ahead mode readers could still get in beside the exclusive transaction. The
        // block closes this connection before the rounds open their own.
        ASSERT_TRUE(db.exec("PRAGMA journal_mode=DELETE;")) << db.lastError();
    }
    // Counts equal lines because every round adds the same ones; has() would already be satisfied
    // by the round before.
    const auto count = [&](const std::string& line) {
        const auto entries = host_->journal.entries();
        return static_cast<int>(std::count(entries.begin(), entries.end(), line));
    };
    // Six rounds are one more than the five attempts, so if a busy start cost an attempt the store
    // would be gone before the loop ended.
    for (int start = 1; start <= 6; ++start) {
        SCOPED_TRACE(start);
        RawDatabase holder(encryptedPath(), "correct horse");
        // The lock is taken before the start and held until the failure is reported. The password
        // question still arrives; it is the answer that runs into the lock.
        ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE;")) << holder.lastError();
        Tillora::initialiseApplicationIdentifier(host_, std::string("app-1"));
        ASSERT_TRUE(eventually([&] { return count("remaining 5") == start; }));
        Tillora::setPassword(std::string("correct horse"));
        // 0 marks the failed start and 9008 is the busy code. The password was right, so only the
        // lock can have caused it.
        ASSERT_TRUE(eventually([&] { return count("initialised 0 9008") == start; }));
        EXPECT_FALSE(Tillora::isInitialised());
        ASSERT_TRUE(holder.exec("ROLLBACK;"));
    }
    EXPECT_TRUE(std::filesystem::exists(encryptedPath()));
    Tillora::initialiseApplicationIdentifier(host_, std::string("app-1"));
    // The seventh question still offers five attempts, after six failed starts.
    ASSERT_TRUE(eventually([&] { return count("remaining 5") == 7; }));
    Tillora::setPassword(std::string("correct horse"));
    ASSERT_TRUE(eventually([&] { return host_->has("initialised 1 none"); }));
    EXPECT_TRUE(Tillora::isInitialised());
    EXPECT_FALSE(host_->has("remaining 4"));
    EXPECT_FALSE(host_->has("newPasswordRequired"));
}

TEST_F(StartUpTest, TheRightPasswordStartsAndDisposeWaitsForAnIdleLibrary) {
    startLibrary();
    const auto first = tillora();
    // Sets the state by hand to stand for a running transaction; disposal is then refused with
    // 1008 and the same instance stays in place.
    TilloraStatus::setState(TilloraStateTransaction);
    std::optional<vplatform::Error> error;
    Tillora::dispose(&error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1008);
    EXPECT_EQ(Tillora::sharedInstance(), first);
    TilloraStatus::setState(TilloraStateIdle);
    error.reset();
    Tillora::dispose(&error);
    EXPECT_FALSE(error);
    EXPECT_FALSE(Tillora::isInitialised());
    // Disposal closes the store along with the instance.
    EXPECT_FALSE(SQLiteHelper::isInitialised());
}

TEST_F(StartUpTest, AConfigurationUpdateRetiresTheInstanceAndItsCallbacks) {
    startLibrary();
    const auto old = tillora();
    old->setDelegate(host_);
    // No PIN pad is connected here, and with the check on the update would be refused with 1024.
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(old->updateFromTmsForceFullError(host_, true, true, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("updateFinished date"); }));
    // The forced full update asks for the status first and for the configuration second.
    EXPECT_EQ(tms_->updates(), (std::vector<std::string>{"status", "config full"}));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    const auto fresh = tillora();
    EXPECT_NE(fresh, old);
    // The local pointer keeps the retired instance alive. Starting a sale on it raises, while a
    // query or a queued callback is tolerated, so late callers do not fail.
    EXPECT_TRUE(old->isDirty());
    EXPECT_THROW(
        old->processSaleTransactionReferenceAmountTypeError(std::string("100"), std::nullopt, 0, &error),
        TilloraException);
    EXPECT_NO_THROW(old->isUpdateRequired());
    EXPECT_NO_THROW(old->addCallback(std::make_shared<ProcessUpdateCallback>(StartingTransaction)));
    // The new engine has no delegate yet: what is queued there is dropped, and the old one's thread
    // has stopped.
    fresh->addCallback(std::make_shared<ProcessUpdateCallback>(CardEntryPrompted));
    fresh->setDelegate(host_);
    fresh->addCallback(std::make_shared<ProcessUpdateCallback>(CardSwiped));
    ASSERT_TRUE(eventually([&] { return host_->has("processUpdated 8010"); }));
    // Checked only after 8010 has arrived, so the callback queued earlier on the old instance has
    // had its chance to show up.
    EXPECT_FALSE(host_->has("processUpdated 8001"));
}

// Before start-up a driver's requests find no library: records are dropped, there is no identifier
// and no location, and asking for location updates raises (the driver logs it).
TEST_F(StartUpTest, BeforeStartUpADriversRequestsFindNoLibrary) {
    // Obtained before the start and used again after it: the link looks up the library on each
    // call, so it need not be fetched anew.
    const auto link = LibraryPinPadEngine::shared();
    EXPECT_NO_THROW(link->addCallback(std::make_shared<ProcessUpdateCallback>(StartingTransaction)));
    EXPECT_EQ(link->applicationIdentifier(), "");
    EXPECT_FALSE(link->latestLocation());
    EXPECT_NO_THROW(link->stopUpdatingLocation());
    EXPECT_THROW(link->startUpdatingLocation(), InitialisationException);
    startLibrary();
    EXPECT_EQ(link->applicationIdentifier(), "app-1");
    EXPECT_NO_THROW(link->startUpdatingLocation());
}

// A driver queues its records on the library's current instance: once a configuration update has
// replaced the instance, what a driver of the old one still queues reaches the new engine's host.
TEST_F(StartUpTest, ADriversRecordsReachTheInstanceThatReplacedItsOwn) {
    startLibrary();
    const auto old = tillora();
    old->setDelegate(host_);
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    // The pad is connected while the old instance is current, which makes it a driver of that
    // instance for the rest of the test.
    const auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    pad->delegateProcessUpdated(CardEntryPrompted);
    // Shows that the pad reaches the host before the update, so the later check tests the
    // replacement and not the connection.
    ASSERT_TRUE(eventually([&] { return host_->has("processUpdated 8003"); }));
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(old->updateFromTmsForceFullError(host_, true, true, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("updateFinished date"); }));
    const auto fresh = tillora();
    ASSERT_NE(fresh, old);
    // The new instance starts without a delegate and drops what it cannot deliver, so this must
    // come before the pad reports.
    fresh->setDelegate(host_);
    pad->delegateProcessUpdated(CardSwiped);
    EXPECT_TRUE(eventually([&] { return host_->has("processUpdated 8010"); }));
}

TEST_F(StartUpTest, UpdatesAreRefusedOrReportedAsTheirStateAsks) {
    startLibrary();
    std::optional<vplatform::Error> error;
    // Refused at once: false with 1024, and no update begins.
    EXPECT_FALSE(tillora()->updateFromTmsForceFullError(host_, false, false, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1024);
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    // Nothing due and no force: finished without a date.
    error.reset();
    ASSERT_TRUE(tillora()->updateFromTmsForceFullError(host_, false, false, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("updateFinished none"); }));
    tms_->statusFailure = 3004;
    // Force makes the client ask for the status even though nothing is due. The call itself
    // returns true, since the failure 3004 comes later through the host, and the state returns to
    // idle.
    ASSERT_TRUE(tillora()->updateFromTmsForceFullError(host_, true, false, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("updateFailed 3004"); }));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
}

// Each refused mode has its own code, except 7, which is refused without any error; a caller must
// therefore look at the return value and not only at error.
TEST_F(StartUpTest, TippingModesAreCheckedAgainstWhatTheConfigurationAllows) {
    startLibrary();
    struct Case {
        std::int32_t mode;
        bool accepted;
        long code;
    };
    // The configuration allows no tipping.
    for (const auto& c : std::vector<Case>{
             {0, true, 0}, {1, false, 1023}, {2, false, 1022}, {3, false, 1018}, {7, false, 0}}) {
        SCOPED_TRACE(c.mode);
        std::optional<vplatform::Error> error;
        EXPECT_EQ(tillora()->setGratuityEnabledConfigurationError(c.mode, &error), c.accepted);
        // 0 stands for no error at all, so the rows for modes 0 and 7 expect error to stay empty.
        EXPECT_EQ(error ? error->code : 0, c.code);
    }
    // None of the refused modes has replaced the accepted 0.
    EXPECT_EQ(tillora()->isGratuityEnabled(), 0);
}

}  // namespace
}  // namespace vendamo::testing

namespace vendamo::testing {
namespace {

// The update on the real terminal-management client against its emulator: a status reply that
// carries no service time is a successful check, and the configuration that follows is applied.
TEST_F(StartUpTest, UpdateRunsOnTheTerminalManagementService) {
    // Serves real requests on its own address, so the client's transport and parsing are part of
    // the test.
    sim::TerminalManagementEmulator service;
    ASSERT_TRUE(service.start());
    TerminalManagementSettings settings;
    // Both addresses lead to the emulator, so the choice between live and test service does not
    // matter here, and its own certificate authority is given so that the connection is accepted.
    settings.liveTmsUrl = service.url();
    settings.testTmsUrl = service.url();
    settings.caPem = service.server().caPem();
    TerminalManagementSettings::set(settings);
    // Drops the factory that would supply the fake client; the real one is then created. This and
    // the settings come before the library is started.
    TerminalManagementClient::setFactory(nullptr);
    const std::string terminal =
        "<T><Config type='EMV' interface='contact'><Application name='v' aid='A0000000031010'>"
        "<Tag id='0x9F33'>E0F8C8</Tag></Application></Config></T>";
    service.setReply("status",
                     sim::Reply{200,
                                {{"Content-Type", "text/xml"}},
                                sim::TerminalManagementEmulator::document({{"TerminalState", "1|1|1"}}),
                                {}});
    // Carries the service time that the status reply leaves out, and the terminal configuration as
    // a base64 file.
    service.setReply("config",
                     sim::Reply{200,
                                {{"Content-Type", "text/xml"}},
                                sim::TerminalManagementEmulator::document(
                                    {{"PinPadName", "Orvik-1"},
                                     {"PinPadVersion", "2"},
                                     {"ReceiptFooter", "Thank you"},
                                     {"TerminalConfiguration", vplatform::base64Encode(terminal), "file"},
                                     {"Utc", "20240305140709"}}),
                                {}});
    startLibrary();
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->updateFromTmsForceFullError(host_, true, true, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("updateFinished date") || host_->has("updateFailed"); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_TRUE(host_->has("updateFinished date")) << ::testing::PrintToString(host_->journal.entries());
    const auto seen = service.requests();
    // Two requests in a fixed order: the status without a service time did not stop the update
    // from going on to the configuration.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(seen[0].body), "status");
    EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(seen[1].body), "config");
    EXPECT_NE(seen[0].body.find("revision='app-1'"), std::string::npos);
    // Read through a newly made properties object, which shows that the footer was stored and not
    // just held by the running instance.
    EXPECT_EQ(TilloraPropertiesImpl::init()->receiptFooter(), "Thank you");
    // The settings are shared by the whole process, so later tests must not inherit the emulator's
    // address.
    TerminalManagementSettings::resetForTesting();
}

}  // namespace
}  // namespace vendamo::testing
