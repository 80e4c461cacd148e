/*
 * Drives the terminal-management exchanges from end to end against an emulator that holds a canned
 * reply per request type and records what it was sent. A test sets a reply, runs an exchange on
 * working copies of the settings and the schedule, then checks the recorded request, the returned
 * error and what a newly read copy holds. Configuration updates, key injection, log upload, and
 * receipts by e-mail and SMS are covered in turn. Replies must be set before the exchange runs,
 * and the last test writes request bodies directly without sending them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/core/base64.h"
#include "platform/core/tests/held_port.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/services/tests/tms_test_support.h"
#include "tillora/services/tms/remote_key_injection.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/services/tms/tms_request.h"
#include "tillora/services/tms/tms_update.h"

namespace vendamo {
namespace {

using testing::TmsServiceTest;
using Error = std::optional<vplatform::Error>;
using Property = sim::TerminalManagementEmulator::Property;

// Builds an XML reply; the status can be changed to make the service refuse while the body and
// content type stay ordinary.
sim::Reply tmsXml(const std::string& body, int status = 200) {
    return sim::Reply{status, {{"Content-Type", "text/xml"}}, body, {}};
}

// Enough for a reply to pass as complete. A reply that names the PIN pad but leaves out
// PinPadVersion and Utc fails with 3015 in a test below.
const std::vector<Property> kComplete = {
    {"PinPadName", "ShopPad"},
    {"PinPadVersion", "1.0"},
    {"Utc", "20240305140709"},
};

class TmsConfigTest : public TmsServiceTest {
  protected:
    // The name matches PinPadName in the replies. Saving it also marks a full update as required,
    // which the incremental test has to clear with a first exchange.
    void SetUp() override {
        TmsServiceTest::SetUp();
        setPinPad("ShopPad");
    }
    // Runs one configuration update with the given properties as the reply. The settings and the
    // schedule are taken anew on each call and dropped afterwards, so a test sees an effect only
    // if it was saved. An empty result means the update failed and the error tells why.
    std::optional<TmsManager::Time> config(const std::vector<Property>& properties, Error* error,
                                           bool full = true) {
        auto all = properties;
        tms.setReply("config", tmsXml(sim::TerminalManagementEmulator::document(all)));
        auto schedule = TmsUpdateProperty::init();
        return TmsManager("app.id").performConfigUpdateTmsUpdatePropertyFullUpdateError(
            TilloraPropertiesImpl::init(), schedule, full, error);
    }
    // The extras go after the complete set, so when a test's extra property is refused, the
    // required ones have already been read.
    static std::vector<Property> with(std::vector<Property> extra) {
        auto all = kComplete;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
};

// ServerTimeout comes twice, 60 and then 75, and 75 is what must be stored. A name without a
// setter is passed over and does not fail the reply.
TEST_F(TmsConfigTest, EachPropertyReachesItsSetterAndIsSaved) {
    Error error;
    const auto utc = config(with({{"ServerUrl", "https://gw.example/x"},
                                  {"ReceiptHeader", "Hello & welcome"},
                                  {"ServerTimeout", "60"},
                                  {"MaximumDaysBetweenTmsUpdates", "10"},
                                  {"MinimumMinutesBetweenStatusChecks", "30"},
                                  {"LastUpdateUtc", "20240301000000"},
                                  {"SoapUsername", "soap-user"},
                                  {"ServerTimeout", "75"},  // a later one wins
                                  {"ValidHomeNetworkIdentities", "ignored"},
                                  {"NoSuchSetting", "ignored"}}),
                            &error);
    ASSERT_FALSE(error) << error->code;
    ASSERT_TRUE(utc);
    const auto p = TilloraPropertiesImpl::init();
    EXPECT_EQ(p->serverUrl(), "https://gw.example/x");
    EXPECT_EQ(p->receiptHeader(), "Hello & welcome");
    EXPECT_EQ(p->serverTimeout(), 75);
    EXPECT_EQ(p->soapUsername(), "soap-user");
    // The reply feeds two stores: shop settings are read back from the properties, while
    // intervals, the last update time and the terminal state are read from the saved schedule.
    const auto stored = storedSchedule();
    EXPECT_EQ(stored.maximumDaysBetweenConfigUpdates(), 10);
    EXPECT_EQ(stored.minimumMinutesBetweenStatusChecks(), 30);
    EXPECT_EQ(stored.lastConfigUpdateUtc(), "20240301000000");
    EXPECT_TRUE(stored.isTerminalEnabled()) << "a reply silent on the state enables";
    EXPECT_FALSE(stored.isConfigUpdateRequired());
}

// The bad property stands between two good ones. The footer before it has already reached the
// working copy when the reply is aborted, so its absence from the store shows that saving waits
// for the whole reply.
TEST_F(TmsConfigTest, RefusedValueAbortsTheReplyAndSavesNoSetting) {
    struct Case {
        const char* name;
        const char* value;
        long code;
    };
    // A zero interval is refused with 6061, and a state of two fields with 6062, where 1|1|1 is
    // accepted elsewhere. Code 0 marks a case in which an error must be present but its number is
    // not checked.
    const Case cases[] = {
        {"ServerTimeout", "soon", 0},
        {"MinimumMinutesBetweenStatusChecks", "0", 6061},
        {"TerminalState", "1|1", 6062},
        {"MerchantAccounts", "<unclosed>", 6092},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new error for each case keeps the code of one refusal from passing as that of the
        // next.
        Error error;
        EXPECT_FALSE(config({{"ReceiptFooter", "before"},
                             {c.name, c.value},
                             {"ReceiptHeader", "after"},
                             {"PinPadName", "ShopPad"},
                             {"PinPadVersion", "1"}},
                            &error));
        ASSERT_TRUE(error);
        if (c.code != 0) {
            EXPECT_EQ(error->code, c.code);
        }
        const auto p = TilloraPropertiesImpl::init();
        EXPECT_FALSE(p->receiptFooter()) << "nothing of an aborted reply is saved";
        EXPECT_FALSE(p->receiptHeader());
        EXPECT_FALSE(storedSchedule().isTerminalEnabled());
    }
}

// Both replies parse and hold acceptable values, yet fail as a whole. The first lacks required
// properties and its header is not saved; the second announces P2PE support without bringing the
// configuration for it.
TEST_F(TmsConfigTest, IncompleteRepliesFailWithTheirCodes) {
    Error error;
    EXPECT_FALSE(config({{"PinPadName", "ShopPad"}, {"ReceiptHeader", "x"}}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3015);
    EXPECT_FALSE(TilloraPropertiesImpl::init()->receiptHeader());

    error.reset();
    EXPECT_FALSE(config(with({{"PciP2PESupported", "Y"}}), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 6112);
}

TEST_F(TmsConfigTest, DisablingReplyLeavesTheTerminalDisabled) {
    Error error;
    // The terminal is enabled first, so that the disabled state below comes from the second reply
    // and not from a store that never held a state. Between the two replies just the first field
    // changes, from 1 to 0.
    ASSERT_TRUE(config(with({{"TerminalState", "1|1|1"}}), &error)) << (error ? error->code : 0);
    EXPECT_TRUE(storedSchedule().isTerminalEnabled());
    ASSERT_TRUE(config(with({{"TerminalState", "0|1|1"}}), &error)) << (error ? error->code : 0);
    EXPECT_FALSE(storedSchedule().isTerminalEnabled());
    EXPECT_FALSE(TmsUpdateProperty::init().isTerminalEnabled());
}

// A file property holds its content in base64 and a last field of version and file name:
// 4.1|mpi.bin gives version 4.1 and name mpi.bin. The software file is kept under M000-MPI, the
// part of its name after the underscore, while the configuration file is kept under its file name,
// emv.cfg.
TEST_F(TmsConfigTest, FilesAreStoredUnderTheirIdentifiersAndVersionsRecorded) {
    const std::string content = vplatform::base64Encode(std::string("firmware bytes"));
    Error error;
    ASSERT_TRUE(config(with({{"OrvikSoftware_M000-MPI", content, "file", "4.1|mpi.bin"},
                             {"DatecsConfig_Emv", content, "file", "7|emv.cfg"},
                             {"MerchantAccounts", content, "file", ""}}),
                       &error))
        << (error ? error->code : 0);
    const auto p = TilloraPropertiesImpl::init();
    EXPECT_EQ(p->lastTmsKernelVersion(), "4.1");
    Error readError;
    EXPECT_EQ(p->getFilenameFileCategoryError("M000-MPI", "software", &readError), "mpi.bin");
    // The data comes back as the original bytes, so the base64 was decoded before the file was
    // stored.
    const auto data = p->getDataFileCategoryError("M000-MPI", "software", &readError);
    ASSERT_TRUE(data);
    EXPECT_EQ(vplatform::stringOf(*data), "firmware bytes");
    EXPECT_EQ(p->getFilenameFileCategoryError("emv.cfg", "configuration", &readError), "emv.cfg");
    EXPECT_FALSE(p->merchantAccounts()) << "accounts arrive only as a plain property";
}

TEST_F(TmsConfigTest, IncrementalRequestCarriesTheLastUpdateTime) {
    Error error;
    // The result is not looked at here; the call is made for the request it sends and to use up
    // the mark left by the PIN pad change.
    config(with({}), &error, false);
    EXPECT_EQ(tms.requests().back().body.find("<Config"), std::string::npos)
        << "the saved change of PIN pad asks for a full update whatever the caller asked";
    ASSERT_TRUE(config(with({}), &error, false)) << (error ? error->code : 0);
    config(with({}), &error, false);
    // No reply so far has given a last update time, so the element is sent with its format but
    // without a value.
    const auto first = tms.requests().back().body;
    EXPECT_NE(first.find("<Config level='0'><LastUpdateUtc format='yyyyMMddHHmmss'/></Config>"),
              std::string::npos)
        << first;
    // The request of this call is written before its reply arrives, so the new time can show up in
    // the following request at the earliest. That is why another update runs before the check.
    ASSERT_TRUE(config(with({{"LastUpdateUtc", "20240301000000"}}), &error, false));
    config(with({}), &error, false);
    EXPECT_NE(tms.requests().back().body.find(
                  "<LastUpdateUtc format='yyyyMMddHHmmss'>20240301000000</LastUpdateUtc>"),
              std::string::npos);
    // A time is known by now, yet the full request leaves it out: the caller's flag decides even
    // when an incremental update would be possible.
    config(with({}), &error, true);
    EXPECT_EQ(tms.requests().back().body.find("<Config"), std::string::npos) << "a full request has no body";
}

// Follows a reply that fails halfway. The prompts file is stored, CaKeys is refused for having a
// version but no data, and the header after it is not applied. The working copies are held by the
// test, not by the config helper, because the marks left on them after a failure are what it
// examines.
TEST_F(TmsConfigTest, PosMateFilesPromptsAndTheBareLastUpdateElement) {
    const std::string content = vplatform::base64Encode(std::string("prompts"));
    auto props = TilloraPropertiesImpl::init();
    auto schedule = TmsUpdateProperty::init();
    // A bare LastUpdateUtc element counts like the property of that name.
    auto document = sim::TerminalManagementEmulator::document(
        with({{"PinPadDisplayPrompts", content, "file", "3|prompts.txt|x"},
              {"CaKeys", "", "file", "9"},
              {"ReceiptHeader", "never"}}));
    // Puts the element ahead of the response, outside the list of properties, so the time checked
    // below can come from no property of that name.
    document.insert(document.find("<Response>"), "<LastUpdateUtc>20240302000000</LastUpdateUtc>");
    tms.setReply("config", tmsXml(document));
    Error error;
    EXPECT_FALSE(
        TmsManager().performConfigUpdateTmsUpdatePropertyFullUpdateError(props, schedule, true, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 6104) << "a version without data is refused by the store";
    EXPECT_TRUE(props->requireCaKeysUpdate()) << "marked even though the store refused the file";
    EXPECT_FALSE(props->receiptHeader()) << "nothing after the refused file is applied";
    EXPECT_EQ(schedule.lastConfigUpdateUtc(), "20240302000000");
    Error readError;
    // The name is the second of the three fields in 3|prompts.txt|x; the third has no effect on
    // it.
    EXPECT_EQ(props->getFilenameFileCategoryError("PinPadDisplayPrompts", "configuration", &readError),
              "prompts.txt")
        << "files are stored as their element ends, before the reply is known complete";
}

// Runs a second emulator for the live address beside the usual one and counts requests at both, so
// a request sent to the wrong host or to both would be noticed.
TEST_F(TmsConfigTest, LiveModeUsesTheLiveHost) {
    sim::TerminalManagementEmulator live;
    ASSERT_TRUE(live.start());
    auto settings = TerminalManagementSettings::current();
    settings.liveTmsUrl = live.url();
    // The second server's certificate authority is added to the list, not put in place of the
    // first, so either server can be verified over TLS.
    settings.caPem += live.server().caPem();
    TerminalManagementSettings::set(settings);
    auto props = TilloraPropertiesImpl::init();
    // Live mode is set on the working copy and not saved; the manager must therefore choose the
    // host from the copy it is handed.
    props->setLiveMode(true);
    auto schedule = TmsUpdateProperty::init();
    Error error;
    // The outcome is left unchecked, since the test is about where the request goes and not about
    // what the reply does.
    TmsManager().performStatusUpdateTmsUpdatePropertyError(props, schedule, &error);
    EXPECT_EQ(live.requests().size(), 1u);
    EXPECT_TRUE(tms.requests().empty());
}

// The engine and the store reach these exchanges through the hooks installed at start-up.
TEST_F(TmsConfigTest, InstalledHooksSendReceiptsAndLogLinesToTheService) {
    // The identifier given to the client travels with the receipt and comes out as the revision
    // attribute of the request.
    const auto client = TerminalManagementClient::make("app-9");
    Error error;
    EXPECT_TRUE(client->sendEmailData("Subject", "Body", "c@example.com", "shop@example.com", "Shop",
                                      std::nullopt, "app-9", std::nullopt, &error));
    ASSERT_EQ(tms.requests().size(), 1u);
    EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(tms.requests()[0].body), "email");
    EXPECT_NE(tms.requests()[0].body.find("revision='app-9'"), std::string::npos);

    // The hook takes pairs of level and text. Level 1 must reach the service as info and level 2
    // as warn, in a single request of type log.
    const auto upload = StoreServices::hooks().uploadTmsLog;
    ASSERT_TRUE(upload);
    EXPECT_TRUE(upload({{1, "stored: 3"}, {2, "failed: 1"}}, &error));
    ASSERT_EQ(tms.requests().size(), 2u);
    const auto body = tms.requests()[1].body;
    EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(body), "log");
    EXPECT_NE(body.find("level='info'>stored: 3</Log>"), std::string::npos) << body;
    EXPECT_NE(body.find("level='warn'>failed: 1</Log>"), std::string::npos) << body;
    // From here the service answers log uploads with 500, which the hook must turn into false and
    // error 3005.
    tms.setReply("log", tmsXml("", 500));
    EXPECT_FALSE(upload({{1, "x"}}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3005);
}

// --- key injection ---

struct FileElement {
    std::string name, text, reference, result;
};

// Reads the File elements out of a request in document order. An absent reference is recorded as a
// dash, which keeps it apart from one that is present without a value. The parser returns an error
// or nothing, hence the check for false.
std::vector<FileElement> filesOf(const std::string& document) {
    std::vector<FileElement> files;
    std::string text;
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view name, const vplatform::XmlAttributes& a) {
        text.clear();
        if (name == "File")
            files.push_back({std::string(a.value("name").value_or("")), "",
                             std::string(a.value("reference").value_or("-")),
                             std::string(a.value("result").value_or(""))});
    };
    // A parser of this kind may deliver one text in several pieces, so they are joined here and
    // copied to the file when its element ends.
    handler.onCharacters = [&](std::string_view t) { text.append(t); };
    handler.onEnd = [&](std::string_view name) {
        if (name == "File") files.back().text = text;
    };
    EXPECT_FALSE(vplatform::XmlEventParser::parse(document, handler));
    return files;
}

// Stands in for the PIN pad: it hands out prepared request files, keeps what it is given and
// counts status checks. Content is recorded before the answer is decided, so loaded also holds the
// key the device turns down.
class FakeKeyDevice : public RemoteKeyInjectionDevice {
  public:
    std::optional<TmsFiles> readKeyRequestFiles(Error*) override { return requestFiles; }
    bool loadKeyFile(const std::string& name, const vplatform::Bytes& content) override {
        loaded[name] = content;
        return name != "refused.key";
    }
    void checkP2PEStatus() override { ++statusChecks; }

    TmsFiles requestFiles;
    TmsFiles loaded;
    int statusChecks = 0;
};

TEST_F(TmsConfigTest, KeyInjectionSendsFilesLoadsKeysAndReportsOutcomes) {
    // With this mark set the exchange is an ipsek request followed by a report; the legacy test
    // below does not set it and sees a lone isek request.
    configure([](TilloraPropertiesImpl& p, Error* e) {
        ASSERT_TRUE(p.setRkiKeyAvailableError(std::string("1"), e));
    });
    FakeKeyDevice device;
    // The length of 4 is needed because the first byte is zero, and a string built from the
    // literal alone would end there. In base64 these bytes are AAH+/w==, which brings in both
    // special characters and the padding.
    device.requestFiles = {{"a.req", vplatform::bytesOf(std::string("\x00\x01\xfe\xff", 4))},
                           {"b.req", vplatform::bytesOf(std::string(100, 'z'))}};
    // Three files come back: one the device accepts, one it refuses, and one without a name, which
    // must not reach the device.
    tms.setReply("ipsek", tmsXml("<VureDuduTms><Files><File name=\"k1.key\" reference=\"g-1\">" +
                                 vplatform::base64Encode(std::string("KEY-ONE")) +
                                 "</File><File name=\"refused.key\">" +
                                 vplatform::base64Encode(std::string("KEY-TWO")) +
                                 "</File><File>nameless</File></Files></VureDuduTms>"));
    Error error;
    const RemoteKeyInjection injection{TmsManager("app.id")};
    // One refused key does not spoil the run: the outcome is still Injected, and the refusal shows
    // up in the report instead.
    EXPECT_EQ(injection.injectIntoAttemptError(device, TilloraPropertiesImpl::init(), 1, &error),
              RemoteKeyInjection::Outcome::Injected);
    EXPECT_EQ(device.loaded.size(), 2u);
    EXPECT_EQ(vplatform::stringOf(device.loaded["k1.key"]), "KEY-ONE");
    // The status is checked once for the run and not once per key, although two keys were loaded.
    EXPECT_EQ(device.statusChecks, 1);

    const auto seen = tms.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(seen[0].body), "ipsek");
    const auto sent = filesOf(seen[0].body);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& f : sent) {
        SCOPED_TRACE(f.name);
        // Comparing decoded bytes with the device's files proves the transfer without fixing how
        // the base64 text is laid out.
        const auto decoded = vplatform::base64Decode(f.text);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value(), device.requestFiles.at(f.name));
    }
    EXPECT_EQ(sim::TerminalManagementEmulator::requestTypeOf(seen[1].body), "ipsek-result");
    const auto report = filesOf(seen[1].body);
    // The report has an entry for each key offered to the device, with its own result; the
    // nameless file is left out. The reference g-1 from the reply is handed back, so the service
    // can match the entry.
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].name, "k1.key");
    EXPECT_EQ(report[0].reference, "g-1");
    EXPECT_EQ(report[0].result, "success");
    EXPECT_EQ(report[1].name, "refused.key");
    EXPECT_EQ(report[1].reference, "");
    EXPECT_EQ(report[1].result, "failed");
}

TEST_F(TmsConfigTest, LegacyKeyRequestOnTheSecondAttemptCarriesOnlyTheKernelVersion) {
    configure([](TilloraPropertiesImpl& p, Error*) {
        vplatform::Value archive;
        // Gives the settings a known make and model, so their absence from the request below is a
        // property of the legacy form and not a lack of data.
        CEXPointOfInteraction("Orvik", "M010", "fw", "1", "SN").encodeWithCoder(archive);
        p.setPoiInformation(archive);
    });
    FakeKeyDevice device;
    device.requestFiles = {{"a.req", vplatform::bytesOf(std::string("r"))}};
    // The file stands directly under the root here, without the Files element around it that the
    // other reply has, and must still be found.
    tms.setReply("isek", tmsXml("<VureDuduTms><File name=\"k.key\" reference=\"ignored\">" +
                                vplatform::base64Encode(std::string("K")) + "</File></VureDuduTms>"));
    Error error;
    const RemoteKeyInjection injection{TmsManager()};
    EXPECT_EQ(injection.injectIntoAttemptError(device, TilloraPropertiesImpl::init(), 2, &error),
              RemoteKeyInjection::Outcome::Injected);
    const auto seen = tms.requests();
    ASSERT_EQ(seen.size(), 1u) << "no report while no key was expected";
    EXPECT_NE(seen[0].body.find("<VureDuduTms version='1.0.0'><Request type='isek'>"), std::string::npos);
    EXPECT_NE(seen[0].body.find("<PinPad version=''>ShopPad</PinPad><Files>"), std::string::npos)
        << seen[0].body;
    EXPECT_EQ(seen[0].body.find("make="), std::string::npos);

    // A well-formed reply without files is an outcome of its own, NoKeyFiles, and not Injected
    // with nothing loaded.
    tms.setReply("isek", tmsXml("<VureDuduTms/>"));
    EXPECT_EQ(injection.injectIntoAttemptError(device, TilloraPropertiesImpl::init(), 2, &error),
              RemoteKeyInjection::Outcome::NoKeyFiles);
}

// --- log upload ---

TEST_F(TmsConfigTest, LogLinesAreCutAt250UnitsAndCarryTheirLevels) {
    TmsLogEntries entries;
    const std::string euro = "\xE2\x82\xAC";      // one UTF-16 unit, three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // two UTF-16 units
    struct Case {
        std::string line;
        std::vector<std::size_t> pieceBytes;
    };
    // 251 euro signs are 251 units: the first 250 take 750 bytes and the last one 3. For the
    // clefs, 125 fill the 250 units with 500 bytes and the 126th leaves 4.
    std::string euros;
    for (int i = 0; i < 251; ++i) euros += euro;
    std::string clefs;
    for (int i = 0; i < 126; ++i) clefs += clef;
    const std::vector<Case> cases = {
        {std::string(250, 'a'), {250}},
        {std::string(251, 'a'), {250, 1}},
        {std::string(501, 'a'), {250, 250, 1}},
        {"", {0}},
        {euros, {750, 3}},
        {clefs, {500, 4}},  // 252 units: a pair is never cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.size());
        TmsLogEntries one;
        one.addLogEntryLogLevel(c.line, 1);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& e : one.getLogEntries()) {
            sizes.push_back(e.logEntry.size());
            // Joining the pieces must give the line back, so a cut may neither drop nor repeat a
            // character.
            joined += e.logEntry;
            EXPECT_EQ(e.dateAndTime.size(), 18u);
        }
        EXPECT_EQ(sizes, c.pieceBytes);
        EXPECT_EQ(joined, c.line);
    }

    // Levels 1, 2 and 3 become info, warn and fatal; the others tried here, 0, 4 and -1, all fall
    // back to debug.
    for (const int level : {1, 2, 3, 0, 4, -1})
        entries.addLogEntryLogLevel("line " + std::to_string(level), level);
    entries.addLogEntryLogLevel("", 1);
    Error error;
    TmsManager().performLogUploadTmsLogEntriesError(TilloraPropertiesImpl::init(), entries, &error);
    ASSERT_FALSE(error);
    const auto body = tms.requests().back().body;
    EXPECT_EQ(body.find("revision="), std::string::npos) << "no identifier, no revision";
    std::vector<std::pair<std::string, std::string>> logs;
    std::string text;
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view name, const vplatform::XmlAttributes& a) {
        // Clearing at each start tag keeps an entry without text from taking over the text of the
        // entry before it.
        text.clear();
        if (name == "Log") logs.emplace_back(std::string(a.value("level").value_or("?")), "");
    };
    handler.onCharacters = [&](std::string_view t) { text.append(t); };
    handler.onEnd = [&](std::string_view name) {
        if (name == "Log") logs.back().second = text;
    };
    ASSERT_FALSE(vplatform::XmlEventParser::parse(body, handler));
    // The order is that in which the lines were added; nothing is sorted or grouped by level.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"info", "line 1"},  {"warn", "line 2"},   {"fatal", "line 3"}, {"debug", "line 0"},
        {"debug", "line 4"}, {"debug", "line -1"}, {"info", ""}};
    EXPECT_EQ(logs, expected);

    // A request goes out even with no entries. Had none been sent, the last recorded body would
    // still be the previous one, and its Logs element would fail this check.
    TmsManager().performLogUploadTmsLogEntriesError(TilloraPropertiesImpl::init(), TmsLogEntries{}, &error);
    EXPECT_EQ(tms.requests().back().body.find("<Logs"), std::string::npos);
}

// --- e-mail and SMS ---

TEST(TmsUpdatePhoneNumbers, NumbersTakeTheirInternationalForm) {
    struct Case {
        const char* number;
        OptionalText trunk;
        const char* expected;
    };
    const Case cases[] = {
        {"07700900123", std::string("0"), "+447700900123"},
        {"00447700900123", std::string("0"), "+447700900123"},
        {"+15551234", std::string("0"), "+15551234"},
        {"15551234", std::string("0"), "+15551234"},
        {"447700900123", std::string("0"), "+447700900123"},
        {"7700900123", std::string(""), "+447700900123"},
        {"07700900123", std::nullopt, "+4407700900123"},
        {"00491234", std::nullopt, "+491234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(TmsUpdate::internationalPhoneNumber(c.number, c.trunk, std::string("44")), c.expected);
    }
}

TEST_F(TmsConfigTest, ReceiptsByTheServiceCarryTheirDocumentAndAnswerByStatus) {
    configure([](TilloraPropertiesImpl& p, Error*) {
        // The two addresses are stored as one text and must arrive as two separate BCC elements,
        // split at the comma.
        p.setReceiptCopyToEmailAddresses(std::string("a@shop.example,b@shop.example"));
    });
    // The fix time is given in seconds since 1970 and is expected as 20240305140709 in UTC. The
    // altitude 11.25 is exact in binary, so rounding to one decimal is a tie, which goes to the
    // even digit and gives 11.2.
    vplatform::location::Location where;
    where.latitude = 51.5074;
    where.longitude = -0.1278;
    where.altitude = 11.25;
    where.horizontalAccuracy = 5;
    where.verticalAccuracy = 3;
    where.timestamp = std::chrono::system_clock::from_time_t(1709647629);
    Error error;
    EXPECT_TRUE(
        TmsUpdate()
            .sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceApplicationIdentifierLocationError(
                "Shop receipt", "Total 12.50 <GBP>", "c@example.com", "shop@example.com", "Shop",
                std::string("REF-1"), std::string(""), where, &error));
    EXPECT_FALSE(error);
    auto seen = tms.requests().back();
    EXPECT_EQ(seen.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_FALSE(seen.header("Accept").has_value());
    // The comparison covers the rest of the document as one run of text, so the order of the
    // elements counts as well as their content. The angle brackets around GBP must arrive escaped.
    const std::string expectedTail =
        "<PinPad version=''>ShopPad</PinPad><Response type=''/><VureDuduReference>REF-1</VureDuduReference>"
        "<Email><Body format='text/plain,text/html,application/pdf'>Total 12.50 &lt;GBP&gt;</Body>"
        "<From><Name>Shop</Name><Address>shop@example.com</Address></From><Subject>Shop receipt</Subject>"
        "<Tos><To>c@example.com</To></Tos><BCCs><BCC>a@shop.example</BCC><BCC>b@shop.example</BCC></BCCs>"
        "<Location><FixUtc format='yyyyMMddHHmmss'>20240305140709</FixUtc><Format>DDD.DDDDDD</Format>"
        "<Latitude>51.507400</Latitude><Longitude>-0.127800</Longitude><Altitude>11.2</Altitude>"
        "<HDOP>5.0</HDOP><VDOP>3.0</VDOP><Source>Unknown</Source></Location></Email></Request></VureDuduTms>";
    EXPECT_NE(seen.body.find(expectedTail), std::string::npos) << seen.body;
    EXPECT_TRUE(seen.body.starts_with(
        "<?xml version='1.0' encoding='UTF-8'?><VureDuduTms version='1.0.0'><Request type='email'>"));
    EXPECT_EQ(seen.body.find("revision="), std::string::npos);

    tms.setReply("sms", tmsXml("<Error/>", 500));
    EXPECT_FALSE(TmsUpdate().sendSmsDataBodyFromNameTransactionReferenceApplicationIdentifierError(
        "07700900123", "Receipt", "Shop", std::nullopt, std::string("app"), &error));
    EXPECT_FALSE(error) << "a refusal by status leaves the error as it was";
    seen = tms.requests().back();
    // The local number 07700900123 is put into its international form before it is written into
    // the request.
    EXPECT_NE(seen.body.find("<Response type=''/><Sms><Body>Receipt</Body><From>Shop</From><PhoneNumbers>"
                             "<PhoneNumber>+447700900123</PhoneNumber></PhoneNumbers></Sms>"),
              std::string::npos)
        << seen.body;

    auto settings = TerminalManagementSettings::current();
    const vplatform::testing::HeldPort refusing;
    // Points the test service at a port that takes no connection. Unlike the refusal by status
    // above, a failure to reach the service does fill in the error.
    settings.testTmsUrl = refusing.url() + "/";
    TerminalManagementSettings::set(settings);
    EXPECT_FALSE(TmsUpdate().sendSmsDataBodyFromNameTransactionReferenceApplicationIdentifierError(
        "07700900123", "Receipt", "Shop", std::nullopt, std::string("app"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, vplatform::kNSURLErrorDomain) << "the transport's error, unmapped";
}

// The service takes a receipt to send with 200 alone: any other answer, a success of another kind
// included, leaves the receipt unsent, and the caller's error as it was.
TEST_F(TmsConfigTest, ReceiptsByTheServiceAreSentOnlyOnStatus200) {
    // The two senders share one signature so that a single loop can run them. Their order must
    // match that of types below, because one index picks both the sender and the reply it will
    // get.
    const std::function<bool(Error*)> sends[] = {
        [](Error* error) {
            return TmsUpdate().sendSmsDataBodyFromNameTransactionReferenceApplicationIdentifierError(
                "07700900123", "Receipt", "Shop", std::nullopt, std::string("app"), error);
        },
        [](Error* error) {
            return TmsUpdate()
                .sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceApplicationIdentifierLocationError(
                    "Shop receipt", "Total 12.50", "c@example.com", "shop@example.com", "Shop", std::nullopt,
                    std::nullopt, std::nullopt, error);
        },
    };
    const char* const types[] = {"sms", "email"};
    // The redirects carry a Location, so a client that followed them would have somewhere to go
    // and would add to the request count.
    const struct {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool sent;
    } cases[] = {
        {200, {}, true},
        {201, {}, false},
        {202, {}, false},
        {204, {}, false},
        {299, {}, false},
        {301, {{"Location", "/elsewhere"}}, false},
        {302, {{"Location", "/elsewhere"}}, false},
        {304, {}, false},
        {400, {}, false},
        {401, {}, false},
        {403, {}, false},
        {404, {}, false},
        {429, {}, false},
        {503, {}, false},
    };
    for (std::size_t kind = 0; kind < std::size(types); ++kind) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(types[kind]) + " answered " + std::to_string(c.status));
            sim::Reply reply = tmsXml("<VureDuduTms version='1.0.0'/>", c.status);
            // The extra headers are added behind the content type, which leaves the body and its
            // type the same for all statuses.
            reply.headers.insert(reply.headers.end(), c.headers.begin(), c.headers.end());
            tms.setReply(types[kind], reply);
            // The recorded requests pile up over the whole loop, so each round compares with its
            // own starting count. Exactly one more also rules out a retry after answers such as
            // 429 or 503.
            const std::size_t before = tms.requests().size();
            Error error;
            EXPECT_EQ(sends[kind](&error), c.sent);
            EXPECT_FALSE(error);
            ASSERT_EQ(tms.requests().size(), before + 1) << "one post, never followed elsewhere";
        }
    }
}

// The configuration request keeps the working copy it was given (the same object, read as the body is
// written) and the caller's flag, each with a getter and a setter; a full update the copy requires is
// asked for whatever the flag says.
TEST_F(TmsConfigTest, TheConfigRequestKeepsItsWorkingCopyAndItsFlag) {
    // The mark and the time are set by hand, so the bodies below depend on nothing that the
    // fixture saved.
    auto schedule = TmsUpdateProperty::init();
    schedule.setRequireFullConfigUpdate(false);
    schedule.setLastConfigUpdateUtc(std::string("20240301000000"));
    TmsConfigRequest request(TilloraPropertiesImpl::init(), std::string("app.id"), schedule, false);
    // Writes the body anew on each call with its own writer, so a change made to the schedule or
    // the flag in between can show in the next text.
    const auto body = [&request] {
        CEXXmlWriter writer;
        request.buildRequestBody(writer);
        return writer.close();
    };
    const auto since = [](const std::string& utc) {
        return "<Config level='0'><LastUpdateUtc format='yyyyMMddHHmmss'>" + utc +
               "</LastUpdateUtc></Config>";
    };
    // The addresses are compared, not the values: the request refers to the caller's object, which
    // must therefore stay alive for as long as bodies are written.
    EXPECT_EQ(&request.tmsUpdateProperty(), &schedule);
    EXPECT_FALSE(request.full());
    EXPECT_EQ(body(), since("20240301000000"));

    // The copy as it is when the body is written, not as it was when the request was made.
    schedule.setLastConfigUpdateUtc(std::string("20240302000000"));
    EXPECT_EQ(body(), since("20240302000000"));
    // The mark on the copy is enough to empty the body while the flag is still false; further down
    // the flag does the same while the mark is clear. An incremental body needs both to be off.
    schedule.setRequireFullConfigUpdate(true);
    EXPECT_EQ(body(), "");
    EXPECT_FALSE(request.full()) << "the flag stays the caller's";
    schedule.setRequireFullConfigUpdate(false);

    request.setFull(true);
    EXPECT_TRUE(request.full());
    EXPECT_EQ(body(), "");
    request.setFull(false);
    EXPECT_FALSE(request.full());
    EXPECT_EQ(body(), since("20240302000000"));

    auto other = TmsUpdateProperty::init();
    other.setRequireFullConfigUpdate(false);
    other.setLastConfigUpdateUtc(std::nullopt);
    // The request now refers to the other object. With no time set there, the element keeps its
    // format attribute and has no content.
    request.setTmsUpdateProperty(other);
    EXPECT_EQ(&request.tmsUpdateProperty(), &other);
    EXPECT_EQ(body(), "<Config level='0'><LastUpdateUtc format='yyyyMMddHHmmss'/></Config>");

    // A copy that requires a full update as the request is made: the flag read back is still the caller's,
    // and the body follows the copy once its mark goes.
    auto marked = TmsUpdateProperty::init();
    marked.setRequireFullConfigUpdate(true);
    marked.setLastConfigUpdateUtc(std::string("20240303000000"));
    TmsConfigRequest asked(TilloraPropertiesImpl::init(), std::string("app.id"), marked, false);
    EXPECT_FALSE(asked.full());
    // A closed writer has given up its document, so the second body gets a new one. The same
    // request yields no body while the mark is set and an incremental one after it is cleared, so
    // the choice is made at writing time and not stored in the constructor.
    CEXXmlWriter full;
    asked.buildRequestBody(full);
    EXPECT_EQ(full.close(), "");
    marked.setRequireFullConfigUpdate(false);
    CEXXmlWriter incremental;
    asked.buildRequestBody(incremental);
    EXPECT_EQ(incremental.close(), since("20240303000000"));
}

}  // namespace
}  // namespace vendamo
