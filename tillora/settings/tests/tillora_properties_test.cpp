/*
 * Exercises the configuration against a real store: defaults, isolation of snapshots, saves that
 * fail or are killed, lookups by AID, merchant accounts, pin pad files, stored requests and amount
 * checks. Tests open the store, take a snapshot with init(), change it through its setters and
 * save it, then look at a new snapshot or at the database to see what got through. Hooks in
 * StoreServices stand in for the services around the configuration. Error codes and defaults are
 * written out as numbers, so changing one in the library has to be matched here.
 */
#include "tillora/settings/tillora_properties.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/core/base64.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/settings/amount_checks.h"
#include "tillora/settings/tests/store_test_support.h"
#include "tillora/store/offline_record.h"

using namespace vendamo;
using namespace vendamo::testing;

namespace {

using Err = std::optional<vplatform::Error>;

// The settings table expands to one push_back per entry, so the keys come out in table order and a
// setting added there appears here by itself.
std::vector<std::string> internalKeys() {
    std::vector<std::string> keys;
#define TILLORA_KEY(form, field, key, def) keys.push_back(key);
    TILLORA_INTERNAL_SETTINGS(TILLORA_KEY)
#undef TILLORA_KEY
    return keys;
}

}  // namespace

using TilloraPropertiesTest = StoreTest;

// The fixture has not opened a store here, so there is no configuration. "100" is a well-formed
// amount, which makes the missing snapshot, not the text, the reason the amount check raises.
TEST_F(TilloraPropertiesTest, SnapshotBeforeStartUpRaises) {
    try {
        TilloraPropertiesImpl::init();
        FAIL() << "no snapshot before start-up";
    } catch (const InitialisationException& e) {
        EXPECT_EQ(e.name(), "TLRInitialisationException");
        EXPECT_EQ(e.reason(), "Tillora hasn't been initialised");
    }
    EXPECT_THROW(TilloraProperties::init(), InitialisationException);
    EXPECT_THROW(Utils::getErrorAmountChecks("100"), InitialisationException);
}

// With no row stored, each getter shows the default from the settings table. The -1 of the two
// amount limits means "no limit", as the amount checks apply limits from 1 upwards.
TEST_F(TilloraPropertiesTest, FreshDatabaseYieldsEveryDefault) {
    openStore();
    const auto p = TilloraPropertiesImpl::init();
    EXPECT_TRUE(p->liveMode());
    EXPECT_EQ(p->serverTimeout(), 45);
    EXPECT_EQ(p->receiptSourceEmail(), 1);
    EXPECT_EQ(p->receiptSourceSms(), 1);
    EXPECT_EQ(p->getOperatorPinForVerificationNumberOfRetries(), 3);
    EXPECT_EQ(p->offlineRequestRetryMaximumPeriod(), 2592000);
    EXPECT_EQ(p->offlineRequestRetryMinimumPeriod(), 86400);
    EXPECT_EQ(p->emvFloorLimit() + p->magstripeFloorLimit() + p->contactlessEmvFloorLimit() +
                  p->contactlessMagstripeFloorLimit(),
              0);
    EXPECT_EQ(p->maximumAmount(), -1);
    EXPECT_EQ(p->minimumAmount(), -1);
    EXPECT_EQ(p->cardDataInputCapability(), 3u);
    EXPECT_TRUE(p->emvEnabled());
    EXPECT_TRUE(p->magstripeEnabled());
    EXPECT_FALSE(p->contactlessEnabled());
    EXPECT_EQ(p->pinPadConnectionTimeOut(), 300);
    EXPECT_TRUE(p->pinPadConnectionTimeoutEnabled());
    EXPECT_EQ(p->getRequestQueueRandomTimeInterval(), 60);
    EXPECT_EQ(p->getRequestQueueMinimumTimeInterval(), 60);
    EXPECT_EQ(p->getRequestQueueMaximumTimeInterval(), 7200);
    EXPECT_EQ(p->getOperationHeadTimeout(), 10000);
    EXPECT_EQ(p->getOperationPostTimeout(), 10000);
    EXPECT_EQ(p->getTransferModePullIntervalTimeout(), 5000);
    EXPECT_EQ(p->refundAmountConfirmationRequired(), 3u);
    EXPECT_EQ(p->saleAmountConfirmationRequired(), 3u);
    EXPECT_EQ(p->deferredAuthRequestPeriod(), 86400);
    EXPECT_EQ(p->deferredAuthDeclineRetryPeriod(), 28800);
    EXPECT_EQ(p->phoneNumberTrunkPrefix(), "0");
    EXPECT_EQ(p->phoneNumberInternationalCallingCode(), "44");
    EXPECT_TRUE(p->noCvmRefundsSupported());
    EXPECT_TRUE(p->isMobilePos());
    EXPECT_TRUE(p->isOperatorPinRequiredForVerification());
    EXPECT_FALSE(p->currency());
    EXPECT_FALSE(p->pinpadName());
    EXPECT_FALSE(p->isTransactionHistorySupported());
}

TEST_F(TilloraPropertiesTest, SnapshotsAreIsolatedUntilSavedAndSavesPersist) {
    openStore();
    const auto writer = TilloraPropertiesImpl::init();
    // Taken before the save and looked at after it, to show that a snapshot in use does not change
    // under its holder.
    const auto before = TilloraPropertiesImpl::init();
    Err error;
    ASSERT_TRUE(writer->setDeferredAuthRequestPeriodConfigurationError(std::string("3600"), &error));
    ASSERT_TRUE(writer->setDeferredAuthDeclineRetryPeriodConfigurationError(std::string("600"), &error));
    ASSERT_TRUE(writer->setTestVureDuduTerminalIdConfigurationError(std::string("12345678"), &error));
    // The setters above changed the writer's copy alone, so a new snapshot still has the default.
    EXPECT_EQ(TilloraPropertiesImpl::init()->deferredAuthRequestPeriod(), 86400);

    ASSERT_TRUE(writer->saveInternalPropertiesSavePublic(&error, true));
    const auto after = TilloraPropertiesImpl::init();
    EXPECT_EQ(after->deferredAuthRequestPeriod(), 3600);
    EXPECT_EQ(after->testVureDuduTerminalId(), "12345678");
    EXPECT_EQ(before->deferredAuthRequestPeriod(), 86400);

    // An internal-only save leaves the public group of the shared instance alone.
    ASSERT_TRUE(after->setTestVureDuduTerminalIdConfigurationError(std::string("87654321"), &error));
    ASSERT_TRUE(after->setCashSupportedConfigurationError(std::string("Y"), &error));
    ASSERT_TRUE(after->saveInternalPropertiesSavePublic(&error, false));
    EXPECT_EQ(TilloraPropertiesImpl::init()->testVureDuduTerminalId(), "12345678");
    EXPECT_TRUE(TilloraPropertiesImpl::init()->areCashTransactionsSupported());

    // Reopening forces the values to come from the file instead of the instance in memory. The
    // terminal id is still 12345678, so the 87654321 left out of the internal-only save was not
    // written either.
    closeStore();
    openStore();
    const auto reloaded = TilloraPropertiesImpl::init();
    EXPECT_EQ(reloaded->deferredAuthRequestPeriod(), 3600);
    EXPECT_EQ(reloaded->deferredAuthDeclineRetryPeriod(), 600);
    EXPECT_EQ(reloaded->testVureDuduTerminalId(), "12345678");
    EXPECT_TRUE(reloaded->areCashTransactionsSupported());
}

// A trigger makes the insert of one row in the middle of the save fail. The save must then undo
// the rows it had already written and leave the class-wide instance as it was.
TEST_F(TilloraPropertiesTest, SaveFailingAtItsFiftiethRowChangesNothing) {
    openStore();
    const auto keys = internalKeys();
    ASSERT_GE(keys.size(), 50u);
    // keys[49] is the fiftieth key. RAISE(ABORT) fails that one statement and leaves the
    // surrounding transaction open, so undoing the earlier rows is up to the save.
    ASSERT_TRUE(SQLiteHelper::init().executeStatement(
        "CREATE TRIGGER fail50 BEFORE INSERT ON properties WHEN NEW.name = '" + keys[49] +
        "' BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));

    const auto snapshot = TilloraPropertiesImpl::init();
    Err error;
    ASSERT_TRUE(snapshot->setServerTimeoutConfigurationError(std::string("99"), &error));
    ASSERT_TRUE(snapshot->setTerminalSerialNumberConfigurationError(std::string("SN-00001"), &error));
    ASSERT_TRUE(snapshot->setPinPadConnectionTimeoutConfigurationError(std::string("120,N"), &error));
    EXPECT_FALSE(snapshot->saveInternalPropertiesSavePublic(&error, true));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Tillora");
    EXPECT_EQ(error->code, 9004);

    // The instance in memory and the rows in the database are checked separately, because either
    // could have kept part of the failed save.
    const auto shared = TilloraPropertiesImpl::init();
    EXPECT_EQ(shared->serverTimeout(), 45);
    EXPECT_FALSE(shared->terminalSerialNumber());
    EXPECT_EQ(shared->pinPadConnectionTimeOut(), 300);
    Err loadError;
    const auto stored = TilloraPropertiesImpl::initFromDatabase(&loadError);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->serverTimeout(), 45);
    EXPECT_FALSE(stored->terminalSerialNumber());
    // A missing row and a stored 45 both load as 45. The default "absent" tells them apart and
    // proves that no row was left behind.
    EXPECT_EQ(
        SQLiteHelper::init().selectStringFromDefault("serverTimeout", PropertiesTable, std::string("absent")),
        "absent");

    // The same snapshot still holds its values after the failure, so saving it again succeeds once
    // the cause is gone.
    ASSERT_TRUE(SQLiteHelper::init().executeStatement("DROP TRIGGER fail50;"));
    EXPECT_TRUE(snapshot->saveInternalPropertiesSavePublic(&error, true));
    EXPECT_EQ(TilloraPropertiesImpl::init()->serverTimeout(), 99);
}

// Counts what a save asks of the terminal-management side. The hook's flag tells a full
// configuration update from a plain save, and failTms lets the test make that step fail later on.
TEST_F(TilloraPropertiesTest, TerminalManagementStepsOfASave) {
    int fullUpdates = 0, plainSaves = 0, historyResets = 0;
    bool failTms = false;
    StoreServiceHooks hooks;
    hooks.saveTmsUpdateProperty = [&](bool full, Err* error) {
        if (failTms) {
            vplatform::setError(error, tilloraError(9004));
            return false;
        }
        ++(full ? fullUpdates : plainSaves);
        return true;
    };
    hooks.disposeTransactionHistory = [&] { ++historyResets; };
    StoreServices::setHooks(hooks);
    openStore();

    const auto snapshot = TilloraPropertiesImpl::init();
    // Live mode is true by default, so setting it to true is no change and must not request an
    // update; setting it to false below is one.
    snapshot->setLiveMode(true);
    EXPECT_FALSE(snapshot->tmsUpdateRequired());
    EXPECT_FALSE(snapshot->transactionHistoryResetRequired());
    snapshot->setLiveMode(false);
    Err error;
    // Two saves of the same snapshot: the first passes on the request for a full update, and the
    // second finds it already met and makes a plain save.
    ASSERT_TRUE(snapshot->save(&error));
    ASSERT_TRUE(snapshot->save(&error));
    EXPECT_EQ(fullUpdates, 1);
    EXPECT_EQ(plainSaves, 1);
    EXPECT_EQ(historyResets, 2);

    // When the terminal-management step fails, the whole save fails: the shared live mode stays
    // false, and the snapshot keeps its request so that a later save can repeat it.
    failTms = true;
    const auto other = TilloraPropertiesImpl::init();
    other->setLiveMode(true);
    EXPECT_FALSE(other->save(&error));
    EXPECT_FALSE(TilloraPropertiesImpl::init()->liveMode());
    EXPECT_TRUE(other->tmsUpdateRequired());
}

// A child process saves alternating configurations in a loop and is killed mid-way; the file must
// open, pass its integrity check and hold one whole configuration.
TEST_F(TilloraPropertiesTest, KilledDuringSaveLeavesOneWholeConfiguration) {
    // Creates the database file, then closes it before the fork, because an SQLite connection must
    // not be carried into a child process. The child opens its own.
    openStore();
    closeStore();
    // The child sends one byte through this pipe after each finished save, which tells the parent
    // that saving is under way.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        Err error;
        // The child reports trouble through _exit() codes: 2 for opening, 3 for a save, 4 for the
        // pipe. _exit() also skips the exit handlers and buffered output inherited from the test
        // process.
        if (!SQLiteHelper::initialiseWithPasswordError(std::string("correct horse"), &error) ||
            !TilloraPropertiesImpl::initialise(&error))
            ::_exit(2);
        for (int i = 0;; ++i) {
            const auto s = TilloraPropertiesImpl::init();
            // Ties the values of one round together: n runs from 10 to 89 and round again, and
            // live mode is on in even rounds. Round 1 saves "11", pin "0011" and live mode off. As
            // 80 is even, the parity of n still matches the round after the wrap: round 81 saves
            // "11" and off again.
            const std::string n = std::to_string(10 + i % 80);
            s->setServerTimeoutConfigurationError(n, &error);
            s->setTimeOut1ConfigurationError(n, &error);
            s->setOperatorPinConfigurationError("00" + n, &error);
            s->setReceiptHeader(n);
            s->setLiveMode(i % 2 == 0);
            if (!s->saveInternalPropertiesSavePublic(&error, true)) ::_exit(3);
            const char tick = 1;
            if (::write(ready[1], &tick, 1) != 1) ::_exit(4);
        }
    }
    ::close(ready[1]);
    // The parent's write end is closed by now, so read() returns 0 when the child ends early
    // instead of blocking for good.
    char ticks[25];
    std::size_t got = 0;
    // A read may bring several bytes or a single one, so they are added up until 25 saves are
    // known to have finished.
    while (got < sizeof ticks) {
        const auto n = ::read(ready[0], ticks + got, sizeof ticks - got);
        ASSERT_GT(n, 0) << "the child stopped saving";
        got += static_cast<std::size_t>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // Confirms that the signal ended the child. Had it left through one of its exit codes, no save
    // would have been interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));

    openStore();
    // Shows that the statement runs on the reopened store; its result row is not seen here. The
    // raw connection below reads that row and expects "ok".
    ASSERT_TRUE(SQLiteHelper::init().executeStatement("PRAGMA integrity_check;"));
    closeStore();
    {
        RawDatabase db(encryptedPath(), "correct horse");
        const auto check = db.query("PRAGMA integrity_check;");
        ASSERT_TRUE(check);
        EXPECT_EQ((*check)[0][0], "ok");
    }
    openStore();
    // Whichever round was saved last, the other values must agree with its server timeout. A
    // timeout of 37 needs timeOut1 "37", pin "0037", header "37" and, as 37 - 10 is odd, live mode
    // off.
    const auto p = TilloraPropertiesImpl::init();
    const auto n = std::to_string(p->serverTimeout());
    EXPECT_EQ(p->timeOut1(), n);
    EXPECT_EQ(p->operatorPin(), "00" + n);
    EXPECT_EQ(p->receiptHeader(), n);
    EXPECT_EQ(p->liveMode(), (p->serverTimeout() - 10) % 2 == 0);
}

// An exact AID wins; otherwise the first ten characters decide; otherwise the floor limit falls
// back to the leading 1000, while the version number has no fallback and is absent.
TEST_F(TilloraPropertiesTest, PerAidLookupsTakeExactThenTenCharacterMatches) {
    openStore();
    const auto p = TilloraPropertiesImpl::init();
    Err error;
    ASSERT_TRUE(p->setFloorLimitConfigurationError(
        std::string("1000|A0000000031010,5000|A000000004,3000|A000000004FF,4000|A0000,9"), &error));
    ASSERT_TRUE(p->setICCTacSetConfigurationError(
        std::string("A0000000031010,0096,DC4000A800,0010000000,DC4004F800"), &error));
    // A0000000041010 shares its first ten characters with two entries and gets 3000, from the
    // earlier one. A0000000031099 matches A0000000031010 on ten and gets 5000. A00000 is too short
    // for such a match and gets 1000, but A0000 is listed exactly and gets 9.
    const struct {
        std::optional<std::string> aid;
        std::optional<std::string> floorLimit;
        std::optional<std::string> version;
    } cases[] = {
        {"A0000000031010", "5000", "0096"},   {"A0000000041010", "3000", std::nullopt},
        {"A0000000031099", "5000", "0096"},   {"A000000025", "1000", std::nullopt},
        {"A00000", "1000", std::nullopt},     {"A0000", "9", std::nullopt},
        {std::nullopt, "1000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p->getFloorLimit(c.aid), c.floorLimit) << c.aid.value_or("(absent)");
        EXPECT_EQ(p->getApplicationVersionNumber(c.aid), c.version) << c.aid.value_or("(absent)");
    }
}

TEST_F(TilloraPropertiesTest, MerchantAccountsCurrenciesAndIdentifiers) {
    StoreServiceHooks hooks;
    // The fake parser accepts texts such as "CARD=GBP;CASH=USD", and the identifiers it builds
    // show which currency, AID and PAN reached the lookup.
    hooks.buildMerchantAccounts = &FakeMerchantAccounts::parse;
    StoreServices::setHooks(hooks);
    openStore();
    Err error;

    const auto single = TilloraPropertiesImpl::init();
    // Cash is not supported yet, so its USD does not count and the single card currency becomes
    // the default.
    ASSERT_TRUE(single->setMerchantAccountsConfigurationError(std::string("CARD=GBP;CASH=USD"), &error));
    EXPECT_TRUE(single->tryToSetDefaultCurrency());
    ASSERT_TRUE(single->currency());
    EXPECT_EQ(single->currency()->charCode(), "GBP");
    EXPECT_EQ(single->getMerchantIdentifierAID(std::string("A0000000031010")),
              "MID-GBP-A0000000031010-nopan");
    EXPECT_EQ(single->getAcquirerIdentifierAID(std::string("A1")), "ACQ-GBP");
    // The card number is the part of the track before "=". It reaches the lookup masked, with its
    // first six and last four digits: 4761739001010010 becomes 476173******0010. With nothing
    // before "=", as in the next check, there is no identifier.
    EXPECT_EQ(single->getMerchantIdentifierTrack2(std::string(";4761739001010010=2512")),
              "MID-GBP-noaid-476173******0010");
    EXPECT_EQ(single->getMerchantIdentifierTrack2(std::string("=2512")), std::nullopt);
    EXPECT_EQ(single->merchantCategoryCode(), "5999");
    // Cash supported and offering another single currency: the methods disagree, nothing is chosen.
    ASSERT_TRUE(single->setCashSupportedConfigurationError(std::string("Y"), &error));
    const auto before = single->currency();
    EXPECT_FALSE(single->tryToSetDefaultCurrency());
    EXPECT_EQ(single->currency(), before);
    // A currency offered for cash only is found; one offered nowhere fails.
    EXPECT_TRUE(
        single->setCurrencyConfigurationError(std::make_shared<CurrencyImpl>("840", "USD", 2, "$"), &error));
    EXPECT_EQ(single->currency()->charCode(), "USD");
    EXPECT_FALSE(
        single->setCurrencyConfigurationError(std::make_shared<CurrencyImpl>("392", "JPY", 0, "Y"), &error));
    EXPECT_EQ(error->code, 1019);

    const auto two = TilloraPropertiesImpl::init();
    // Two currencies for one method leave no obvious choice, so no default is set.
    ASSERT_TRUE(two->setMerchantAccountsConfigurationError(std::string("CARD=GBP,EUR"), &error));
    EXPECT_FALSE(two->tryToSetDefaultCurrency());
    EXPECT_FALSE(two->currency());

    // A stored document that no longer parses: nothing from then on, and the text is dropped.
    ASSERT_TRUE(SQLiteHelper::init().executeStatement(
        "REPLACE INTO properties VALUES ('merchantAccountsString','not a document');"));
    // The row was changed behind the configuration's back, so it has to be loaded again to be
    // noticed.
    ASSERT_TRUE(TilloraPropertiesImpl::initialise(&error));
    const auto broken = TilloraPropertiesImpl::init();
    // The order of these checks matters: loading does not parse the text, so it is still there at
    // first. Asking for merchantAccounts() parses it, fails and drops it, and the next call finds
    // nothing.
    EXPECT_EQ(broken->merchantAccountsString(), "not a document");
    EXPECT_FALSE(broken->merchantAccounts());
    EXPECT_FALSE(broken->merchantAccountsString());
    EXPECT_FALSE(broken->availableCurrencies());
    EXPECT_FALSE(broken->merchantCategoryCode());
    EXPECT_FALSE(broken->tryToSetDefaultCurrency());
    // The setter, unlike loading, parses at once and refuses a bad text with its own code.
    EXPECT_FALSE(broken->setMerchantAccountsConfigurationError(std::string("still not"), &error));
    EXPECT_EQ(error->code, 6092);
}

TEST_F(TilloraPropertiesTest, PinPadTypeAndStoredFiles) {
    StoreServiceHooks hooks;
    hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{"Orvik-0042", "PosMate21x"}; };
    StoreServices::setHooks(hooks);
    openStore();
    const auto p = TilloraPropertiesImpl::init();
    Err error;
    // No pin pad has been chosen yet, so storing a file and listing identifiers both fail with the
    // same code.
    EXPECT_FALSE(p->setFileFileCategoryDataVersionFilenamePinPadTypeError(
        "f1", FileCategorySoftware, std::string("AQID"), std::string("1"), std::string("f1.bin"),
        "orvik-m010", &error));
    EXPECT_EQ(error->code, 3015);
    EXPECT_FALSE(p->getIdentifiersError(FileCategorySoftware, &error));
    EXPECT_EQ(error->code, 3015);

    ASSERT_TRUE(p->setPinpadNameConfigurationError(std::string("Orvik-0042"), &error));
    EXPECT_EQ(p->getPinPadType(), "orvik-m010");
    // The model reported by the device takes precedence over the type derived from its name;
    // removing the information below brings the name's type back for the file calls that follow.
    p->setPoiInformation(vplatform::Value{{"POIModel", "M007"}});
    EXPECT_EQ(p->getPinPadType(), "orvik-m007");
    p->setPoiInformation(std::nullopt);

    // Data and version belong together: a version with empty data is refused, while leaving both
    // empty, as further down, is a request to delete.
    EXPECT_FALSE(p->setFileFileCategoryDataVersionFilenamePinPadTypeError(
        "f1", FileCategorySoftware, std::string(""), std::string("1"), std::nullopt, "orvik-m010", &error));
    EXPECT_EQ(error->code, 6104);
    ASSERT_TRUE(p->setFileFileCategoryDataVersionFilenamePinPadTypeError(
        "f1", FileCategorySoftware, vplatform::base64Encode(std::string_view("\x01\x02\x03")),
        std::string("7"), std::string("f1.bin"), "orvik-m010", &error));
    EXPECT_EQ(p->getDataFileCategoryError("f1", FileCategorySoftware, &error), (vplatform::Bytes{1, 2, 3}));
    EXPECT_EQ(p->getFilenameVersionFileCategoryError("f1", std::string("7"), FileCategorySoftware, &error),
              "f1.bin");
    // Asking for a version other than the stored one finds nothing, so a caller cannot mistake an
    // old file for the one it wants.
    EXPECT_EQ(p->getFilenameVersionFileCategoryError("f1", std::string("8"), FileCategorySoftware, &error),
              std::nullopt);
    EXPECT_EQ(p->getIdentifiersError(FileCategorySoftware, &error),
              (std::map<std::string, std::string>{{"f1", "7"}}));
    // Empty data and version only delete, also when nothing was there.
    EXPECT_TRUE(p->setFileFileCategoryDataVersionFilenamePinPadTypeError(
        "f1", FileCategorySoftware, std::string(""), std::string(""), std::nullopt, "orvik-m010", &error));
    EXPECT_TRUE(p->setFileFileCategoryDataVersionFilenamePinPadTypeError(
        "never", FileCategorySoftware, std::nullopt, std::nullopt, std::nullopt, "orvik-m010", &error));
    EXPECT_FALSE(p->getIdentifiersError(FileCategorySoftware, &error));

    ASSERT_TRUE(p->setPinpadNameConfigurationError(std::string("PosMate21x"), &error));
    EXPECT_EQ(p->getPinPadType(), "thyron");
    EXPECT_TRUE(p->tmsUpdateRequired());
}

// Tags must come back in the order they were set and with their leading zeros, as in "0826".
// Setting no list at all clears the stored one.
TEST_F(TilloraPropertiesTest, LastTransactionIccTagsRoundTrip) {
    openStore();
    const auto p = TilloraPropertiesImpl::init();
    Err error;
    EXPECT_FALSE(p->areLastTransactionICCTagsAvailable());
    ASSERT_TRUE(p->setLastTransactionICCTagsConfigurationError(
        std::vector{CEXIccTag::iccTagWithTagValue("9F02", "000000001000"),
                    CEXIccTag::iccTagWithTagValue("5F2A", "0826")},
        &error));
    EXPECT_TRUE(p->areLastTransactionICCTagsAvailable());
    const auto tags = p->lastTransactionICCTags(&error);
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 2u);
    EXPECT_EQ((*tags)[0]->tag(), "9F02");
    EXPECT_EQ((*tags)[0]->value(), "000000001000");
    EXPECT_EQ((*tags)[1]->tag(), "5F2A");
    EXPECT_EQ((*tags)[1]->value(), "0826");
    ASSERT_TRUE(p->setLastTransactionICCTagsConfigurationError(std::nullopt, &error));
    EXPECT_FALSE(p->lastTransactionICCTags(&error));
}

TEST_F(TilloraPropertiesTest, TheStoreFiltersStoredRequestsByTheConfiguredLiveMode) {
    openStore();
    // Saves the mode instead of just setting it, because the store asks the class-wide
    // configuration and would not see a change on an unsaved snapshot.
    const auto setLiveMode = [](bool live) {
        const auto p = TilloraPropertiesImpl::init();
        p->setLiveMode(live);
        Err saved;
        ASSERT_TRUE(p->save(&saved));
    };
    // Records differ in their reference alone and carry no mode of their own, so the store must
    // take the mode from the configuration when it inserts them.
    const auto sale = [](const std::string& reference) {
        return OfflineTransactionRecord(
            "<Request/>", "2026-03-05-10-07-42", "https://127.0.0.1:1/generic.cex", 45, "1250", "0",
            reference, 0, "sale", 1, std::string(TLROfflineTransactionScopePublic), std::nullopt);
    };
    // One helper is kept through the mode changes, which shows that the mode is looked up at the
    // time of the call and not when the helper is made.
    const auto store = SQLiteHelper::init();
    const auto pending = [&] {
        Err error;
        std::vector<std::string> references;
        const auto records =
            store.getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error);
        EXPECT_FALSE(error);
        if (records)
            for (const auto& r : *records) references.push_back(r.userReference());
        return references;
    };
    Err error;
    setLiveMode(false);
    store.insertTransactionRecordError(sale("test-mode"), &error);
    setLiveMode(true);
    store.insertTransactionRecordError(sale("live-mode"), &error);
    ASSERT_FALSE(error);
    EXPECT_EQ(pending(), (std::vector<std::string>{"live-mode"}));
    setLiveMode(false);
    EXPECT_EQ(pending(), (std::vector<std::string>{"test-mode"}));

    // Once the configuration is gone, the store has no mode to filter by.
    TilloraPropertiesImpl::dispose();
    EXPECT_THROW(store.getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic, &error),
                 InitialisationException);
}

// A facade wraps its own snapshot: one taken before a save keeps its old values, and one taken
// afterwards sees the new ones.
TEST_F(TilloraPropertiesTest, FacadesSeeSavesMadeBeforeThem) {
    openStore();
    const auto first = TilloraProperties::init();
    const auto early = TilloraProperties::init();
    Err error;
    ASSERT_TRUE(first->setLiveVureDuduTerminalIdConfigurationError(std::string("11112222"), &error));
    // Goes through the implementation to change a setting of the internal group. The facade sees
    // it at once because it reads the same snapshot.
    first->tilloraPropertiesImpl()->setCashSupportedConfigurationError(std::string("Y"), &error);
    EXPECT_FALSE(first->areChequeTransactionsSupported());
    EXPECT_TRUE(first->areCashTransactionsSupported());
    ASSERT_TRUE(first->save(&error));
    EXPECT_EQ(TilloraProperties::init()->liveVureDuduTerminalId(), "11112222");
    EXPECT_FALSE(early->liveVureDuduTerminalId());
    // save() writes the public group only.
    EXPECT_FALSE(TilloraProperties::init()->areCashTransactionsSupported());
    // The version is spelled out here and has to be updated together with the one in the library.
    EXPECT_EQ(TilloraProperties::softwareVersion(), "1.19.4257");
}

TEST_F(TilloraPropertiesTest, AmountChecks) {
    openStore();
    // With no limits configured, the built-in rules remain: 5007 for a missing or empty text, 5009
    // for zero when the minimum is checked, and 5006 for a text that is no plain number or exceeds
    // 9999999. The long row of nines has 23 digits and is refused without being converted.
    const struct {
        std::optional<std::string> amount;
        bool checkMinimum;
        long code;
    } unlimited[] = {
        {std::nullopt, true, 5007},
        {"", true, 5007},
        {"12.50", true, 5006},
        {"-5", true, 5006},
        {"0", true, 5009},
        {"0", false, 0},
        {"9999999", true, 0},
        {"10000000", true, 5006},
        {"1", true, 0},
        {"99999999999999999999999", true, 5006},
        {"\xD9\xA1\xD9\xA2", true, 5006},
    };
    for (const auto& c : unlimited) {
        const Utils::Text text = c.amount ? Utils::Text(*c.amount) : std::nullopt;
        EXPECT_EQ(Utils::getErrorAmountChecksCheckMinimum(text, c.checkMinimum), c.code)
            << c.amount.value_or("(absent)");
    }

    // Limits in major units of a two-digit currency.
    StoreServiceHooks hooks;
    hooks.buildMerchantAccounts = &FakeMerchantAccounts::parse;
    StoreServices::setHooks(hooks);
    const auto p = TilloraPropertiesImpl::init();
    Err error;
    // The currency has to be in place before the limits are set, since its two decimal digits turn
    // "100.00" into 10000 and "1" into 100 minor units.
    ASSERT_TRUE(p->setMerchantAccountsConfigurationError(std::string("CARD=GBP"), &error));
    ASSERT_TRUE(p->tryToSetDefaultCurrency());
    ASSERT_TRUE(p->setMaximumAmountConfigurationError(std::string("100.00"), &error));
    ASSERT_TRUE(p->setMinimumAmountConfigurationError(std::string("1"), &error));
    // The amount checks take their own snapshot, so the limits have no effect on them until they
    // are saved.
    ASSERT_TRUE(p->saveInternalPropertiesSavePublic(&error, true));
    // Both limits are inclusive: 100 and 10000 pass, while 99 falls below the minimum and 10001 is
    // above the maximum.
    const struct {
        const char* amount;
        long code;
    } limited[] = {{"99", 5009}, {"100", 0}, {"10000", 0}, {"10001", 5008}};
    for (const auto& c : limited) EXPECT_EQ(Utils::getErrorAmountChecks(c.amount), c.code) << c.amount;
    EXPECT_FALSE(Utils::performAmountChecksError("10001", &error));
    EXPECT_EQ(error->code, 5008);
    EXPECT_TRUE(Utils::isValidAmount("5000"));
}

// Writes of other threads on the shared connection never join a save's transaction: when every save
// fails and is rolled back, all of them are still there.
TEST_F(TilloraPropertiesTest, FailedSavesOnOneThreadKeepOtherThreadsWrites) {
    openStore();
    // The trigger fires for one row of the properties table, so it breaks the saves but leaves the
    // other thread's inserts into the transaction data table alone.
    ASSERT_TRUE(SQLiteHelper::init().executeStatement(
        "CREATE TRIGGER failsave BEFORE INSERT ON properties WHEN NEW.name = 'pinpadName' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END;"));
    constexpr int kWrites = 40;
    // Counted on the saver thread and compared after it has ended. The test means something only
    // if the saves really failed, so the count must reach kWrites.
    std::atomic<int> failedSaves{0};
    std::thread saver([&] {
        for (int i = 0; i < kWrites; ++i) {
            const auto snapshot = TilloraPropertiesImpl::init();
            std::optional<vplatform::Error> error;
            if (!snapshot->saveInternalPropertiesSavePublic(&error, true)) ++failedSaves;
        }
    });
    // Were one of these inserts to land inside a save's open transaction, the rollback would
    // silently remove its row. Running both loops at the same time gives that a chance to happen.
    std::thread writer([] {
        const auto h = SQLiteHelper::init();
        for (int i = 0; i < kWrites; ++i)
            h.insertStringValueTo("row" + std::to_string(i), std::to_string(i), TransactionDataTable);
    });
    saver.join();
    writer.join();
    EXPECT_EQ(failedSaves.load(), kWrites);
    const auto h = SQLiteHelper::init();
    // The default is "no value", so a lost row shows up as a mismatch with the index of the write
    // that vanished.
    for (int i = 0; i < kWrites; ++i)
        EXPECT_EQ(h.selectStringFromDefault("row" + std::to_string(i), TransactionDataTable, std::nullopt),
                  std::to_string(i));
}
