/*
 * Drives OrvikFileLoader through its jobs: choosing and uploading files for the pad, judging the
 * pad's files and software against a configuration, and reading key files and settling the key
 * check. The object keeps state between calls: the note calls record what the pad reports, the
 * plan calls compare the store's versions with that, and the upload and match calls work on the
 * result. Files to check and key files are each walked by a position that a start call resets and
 * a next call advances. OneDeviceP2pe supplies the configuration and EventRecorder collects the
 * events raised.
 */
#include "tillora/pinpad/orvik_file_loader.h"

#include <gtest/gtest.h>

#include "tillora/pinpad/tests/orvik_p2pe_test_support.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo::testing {
namespace {

using vplatform::Bytes;

// Accepts every minimum MPI, so the plans below depend on the versions alone.
const auto kAnyMpi = [](std::string_view) { return true; };

// When software is newer in the store, it is uploaded without the configuration, even though
// emv.cfg 1-5 is newer than the pad's 1-4 in that row; the configuration has to wait for another
// pass. Otherwise configuration files go first and contactless files after them. A full reboot
// follows software, or a configuration file whose store name starts with MPI-.
TEST(OrvikFileLoader, WhatIsUploadedAndWhetherThePadRestartsInFull) {
    struct Case {
        const char* name;
        OrvikFileLoader::Versions storedSoftware;
        OrvikFileLoader::Versions storedConfiguration;
        OrvikFileLoader::Versions storedContactless;
        bool software;
        std::vector<std::string> uploaded;
        bool fullReboot;
    } cases[] = {
        {"software goes alone", {{"M000-MPI", "1-46"}}, {{"emv.cfg", "1-5"}}, {}, true, {"M000-MPI"}, true},
        {"configuration then contactless, under the names the store keeps",
         {},
         {{"emv.cfg", "1-5"}},
         {{"ctls.cfg", "2-1"}},
         false,
         {"EMV-R850.cfg", "ctls.cfg"},
         false},
        {"an MPI configuration file restarts the pad",
         {},
         {{"x.cfg", "1-1"}},
         {},
         false,
         {"MPI-x.cfg"},
         true},
        {"a file the store cannot give is left out",
         {},
         {{"emv.cfg", "1-5"}, {"gone.cfg", "1-1"}},
         {},
         false,
         {"EMV-R850.cfg"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvikFileLoader files;
        // What the pad holds is noted before each plan, because the plan decides by comparing the
        // store with these versions: 1-46 against 1-45 is sent.
        files.noteSoftware({{"M000-MPI", "1-45"}, {"M000-OS", "3-10"}});
        files.planSoftwareUpdate(c.storedSoftware, kAnyMpi);
        files.noteConfiguration({{"emv.cfg", "1-4"}, {"ctls.cfg", "2-0"}});
        files.planConfigurationUpdate(c.storedConfiguration, c.storedContactless, kAnyMpi);
        ASSERT_TRUE(files.updateRequired());
        std::vector<std::string> asked;
        const auto plan =
            files.upload([&](const std::string& identifier,
                             std::string_view category) -> std::optional<OrvikFileLoader::StoredFile> {
                // Recorded before the store's answer is known, so the check at the end also covers
                // a file that the store cannot give.
                asked.push_back(std::string(category) + ":" + identifier);
                if (identifier == "gone.cfg") return std::nullopt;
                // The store may know a file by another name than its version list does. The x.cfg
                // row relies on this: the identifier has no MPI- in it, so the full reboot must
                // come from the name returned here.
                const std::string name = identifier == "emv.cfg" ? "EMV-R850.cfg"
                                         : identifier == "x.cfg" ? "MPI-x.cfg"
                                                                 : identifier;
                return OrvikFileLoader::StoredFile{name, Bytes{0x01}};
            });
        EXPECT_EQ(plan.software, c.software);
        std::vector<std::string> names;
        for (const auto& f : plan.files) names.push_back(f.name);
        EXPECT_EQ(names, c.uploaded);
        EXPECT_EQ(files.fullRebootAfterUpdate(), c.fullReboot);
        // The prefix is matched at position 0, and "config" is short enough to accept more than
        // one configuration category.
        for (const auto& a : asked)
            EXPECT_EQ(a.rfind(c.software ? "software:" : "config", 0), 0u) << a << ": only the kind uploaded";
    }
}

TEST(OrvikFileLoader, AnUpToDatePadNeedsNothingAndAVersionlessFileTravelsOnlyWithARealOne) {
    OrvikFileLoader files;
    files.noteSoftware({{"M000-MPI", "1-45"}});
    files.planSoftwareUpdate({{"M000-MPI", "1-45"}}, kAnyMpi);
    files.noteConfiguration({{"emv.cfg", "1-4"}});
    // extra.cfg is missing on the pad, but its empty version does not count as a reason to update,
    // and emv.cfg is already the same.
    files.planConfigurationUpdate({{"emv.cfg", "1-4"}, {"extra.cfg", ""}}, {}, kAnyMpi);
    EXPECT_FALSE(files.updateRequired()) << "a versionless file alone is not sent";

    // Planning again replaces the earlier result. emv.cfg is now newer and takes extra.cfg along,
    // while lone.cfg.sig is dropped although it has a version, because lone.cfg is not in the
    // list.
    files.planConfigurationUpdate({{"emv.cfg", "1-5"}, {"extra.cfg", ""}, {"lone.cfg.sig", "1"}}, {},
                                  kAnyMpi);
    EXPECT_EQ(files.configurationFilesToUpdate(), (std::vector<std::string>{"emv.cfg", "extra.cfg"}))
        << "a signature without its file stays behind";
}

TEST(OrvikFileLoader, FilesAreHashedInTurnAndJudgedAgainstTheModelsConfiguration) {
    OrvikFileLoader files;
    // other.cfg is on the pad but not among the files kept below, so the walk must pass over it.
    files.noteConfiguration({{"emv.cfg", "1-4"}, {"ctls.cfg", "2-0"}, {"other.cfg", "1-0"}});
    files.keepFilesToCheck(std::vector<std::string>{"emv.cfg", "ctls.cfg"});
    files.startFileCheck();
    std::vector<std::string> checked;
    // fileToCheck gives the same name until nextFileToCheck is called, so the hash has to be noted
    // before moving on; noteFileHash files it under the current name.
    while (const auto name = files.fileToCheck()) {
        checked.push_back(*name);
        files.noteFileHash(*name == "emv.cfg" ? Bytes{0x00, 0xFF} : Bytes{0xAB});
        files.nextFileToCheck();
    }
    EXPECT_EQ(checked, (std::vector<std::string>{"emv.cfg", "ctls.cfg"}));
    ASSERT_EQ(files.deviceFiles().size(), 2u);
    EXPECT_EQ(files.deviceFiles()[0].hashValue(), "00ff") << "lower-case hex";
    EXPECT_EQ(files.deviceFiles()[0].hashType(), "md5");

    OneDeviceP2pe p2pe;
    // The configuration holds one file, with the version and the lower-case hash that the pad just
    // reported. The comparison is by text, so the case of the hex matters.
    p2pe.files = {P2PEDeviceConfigurationFile("emv.cfg", "1-4", "00ff", "md5")};
    EventRecorder events;
    EXPECT_TRUE(files.filesMatch(p2pe, "Orvik", "R850", events)) << "ctls.cfg is not in the configuration";
    EXPECT_TRUE(events.events().empty());

    files.noteConfiguration({{"emv.cfg", "1-3"}});
    // Goes back to the first kept file, so the next hash belongs to emv.cfg again. Version 1-3 and
    // hash 00fe now both differ from the configuration's 1-4 and 00ff, yet one event is raised for
    // the file.
    files.startFileCheck();
    files.noteFileHash(Bytes{0x00, 0xFE});
    EXPECT_FALSE(files.filesMatch(p2pe, "Orvik", "R850", events));
    EXPECT_EQ(events.events(), (std::vector<std::string>{"configuration emv.cfg 1-3 9"}));
    EXPECT_TRUE(files.filesMatch(p2pe, "Orvik", "R900", events)) << "another model's files are not judged";

    files.keepFilesToCheck(std::nullopt);
    EXPECT_FALSE(files.fileToCheck()) << "a configuration that names no file checks none";
}

// Checking stops at the first failure: in the second row the application and the system are both
// unsupported, but one event is raised, for M000-MPI. M000-TESTOS is held to the firmware list
// just as M000-OS is. An empty list puts no limit on versions, and a model that the configuration
// does not name passes without an event.
TEST(OrvikFileLoader, SoftwareIsJudgedPaymentApplicationFirst) {
    struct Case {
        const char* name;
        OrvikFileLoader::Versions software;
        std::vector<std::string> applications;
        std::vector<std::string> firmware;
        std::string model;
        bool matches;
        std::vector<std::string> events;
    } cases[] = {
        {"both supported", {{"M000-MPI", "1-45"}, {"M000-OS", "3-10"}}, {"1-45"}, {"3-10"}, "R850", true, {}},
        {"the application first",
         {{"M000-MPI", "1-40"}, {"M000-OS", "2-0"}},
         {"1-45"},
         {"3-10"},
         "R850",
         false,
         {"firmware M000-MPI 1-40 1-50"}},
        {"a test pad's system",
         {{"M000-MPI", "1-45"}, {"M000-TESTOS", "2-0"}},
         {"1-45"},
         {"3-10"},
         "R850",
         false,
         {"firmware M000-TESTOS 2-0 3-20"}},
        {"empty lists allow all", {{"M000-MPI", "9-9"}}, {}, {}, "R850", true, {}},
        {"a model the configuration does not name",
         {{"M000-MPI", "9-9"}},
         {"1-45"},
         {"3-10"},
         "R900",
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvikFileLoader files;
        files.noteSoftware(c.software);
        OneDeviceP2pe p2pe;
        p2pe.paymentApplications = c.applications;
        p2pe.firmware = c.firmware;
        EventRecorder events;
        EXPECT_EQ(files.softwareMatches(p2pe, "Orvik", c.model, events), c.matches);
        EXPECT_EQ(events.events(), c.events);
    }
}

TEST(OrvikFileLoader, KeyFilesAreReadInTurn) {
    OrvikFileLoader files;
    files.startKeyFiles();
    std::vector<std::string> read;
    while (const auto name = files.keyFileToRead()) {
        read.push_back(*name);
        // The content is taken from the name itself, so the stored bytes prove that both chunks
        // were joined under the right file: "te" and "!" for terminal.crt.
        files.addKeyFileChunk(Bytes(name->begin(), name->begin() + 2));
        files.addKeyFileChunk(Bytes{'!'});
        files.nextKeyFile();
    }
    EXPECT_EQ(read, (std::vector<std::string>{"suggested-iksn.txt", "prod-sign.crt", "terminal.crt",
                                              "temp-keyload.crt"}));
    EXPECT_TRUE(files.allKeyFilesRead());
    EXPECT_EQ(files.p2peFileData().at("terminal.crt"), (Bytes{'t', 'e', '!'}));
    // With the position past the last name there is no file to add to, so the chunk must be
    // dropped rather than create a fifth entry or extend the fourth.
    files.addKeyFileChunk(Bytes{'x'});
    EXPECT_EQ(files.p2peFileData().size(), 4u) << "a chunk after the last file belongs to none";

    files.startKeyFiles();
    EXPECT_FALSE(files.allKeyFilesRead()) << "a new read starts empty";
}

// A recorded error comes first and is returned as it is, even with a status of 0x07 that would
// otherwise be ready. With no error and status 0x03, the number passed to finishKeyCheck decides:
// 0 asks for one try with the older service, while 1 and 2 end in 1025 with the SRED key reported
// missing.
TEST(OrvikFileLoader, TheKeyCheckEnds) {
    struct Case {
        const char* name;
        std::uint64_t status;
        std::int64_t recorded;
        std::uint64_t rki;
        OrvikFileLoader::KeyCheck next;
        long error;
        bool missing;
    } cases[] = {
        {"ready to encrypt", 0x07, 0, 1, OrvikFileLoader::KeyCheck::Ready, 0, false},
        {"no keys offered: the older service once", 0x03, 0, 0, OrvikFileLoader::KeyCheck::RetryLegacy, 0,
         false},
        {"keys said available, none ready", 0x03, 0, 1, OrvikFileLoader::KeyCheck::Failed, 1025, true},
        {"none to be had", 0x03, 0, 2, OrvikFileLoader::KeyCheck::Failed, 1025, true},
        {"an import that failed", 0x07, 10023, 1, OrvikFileLoader::KeyCheck::Failed, 10023, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvikFileLoader files;
        files.startKeyCheck();
        files.setP2peStatus(c.status);
        files.setRkiError(c.recorded);
        const auto end = files.finishKeyCheck(c.rki);
        EXPECT_EQ(end.next, c.next);
        EXPECT_EQ(end.error, c.error);
        EXPECT_EQ(end.sredKeyMissing, c.missing);
    }
    // The same object is asked twice, because the retry is remembered between calls. The first
    // answer sets legacyRki; the second, with the same status and number, sees it set, fails with
    // 1025 and clears it.
    OrvikFileLoader files;
    files.setP2peStatus(0x03);
    ASSERT_EQ(files.finishKeyCheck(0).next, OrvikFileLoader::KeyCheck::RetryLegacy);
    EXPECT_TRUE(files.legacyRki());
    const auto second = files.finishKeyCheck(0);
    EXPECT_EQ(second.next, OrvikFileLoader::KeyCheck::Failed) << "the older service is tried once";
    EXPECT_EQ(second.error, 1025);
    EXPECT_FALSE(files.legacyRki());
}

// One .tr31 file per kind is reported: dukpt-pin-1 although dukpt-pin-2 is written before it, and
// dukpt-sred-1.tr31 but not its .txt. The error applies to the import as a whole, so a recorded
// one turns both entries to false; with no package there is nothing to report.
TEST(OrvikFileLoader, KeyOutcomesNameTheFirstSredAndPinKeys) {
    OrvikFileLoader files;
    files.setKeyPackage({{},
                         {{"dukpt-pin-2.tr31", "g4"},
                          {"dukpt-pin-1.tr31", "g3"},
                          {"dukpt-sred-1.tr31", "g1"},
                          {"dukpt-sred-1.txt", "g2"},
                          {"other.tr31", "g5"}}});
    EXPECT_EQ(files.keyOutcomes(),
              (std::map<std::string, bool>{{"dukpt-pin-1.tr31", true}, {"dukpt-sred-1.tr31", true}}));
    files.setRkiError(10023);
    EXPECT_EQ(files.keyOutcomes(),
              (std::map<std::string, bool>{{"dukpt-pin-1.tr31", false}, {"dukpt-sred-1.tr31", false}}));
    EXPECT_TRUE(OrvikFileLoader().keyOutcomes().empty());
}

}  // namespace
}  // namespace vendamo::testing
