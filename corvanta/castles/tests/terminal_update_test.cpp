/*
 * Drives terminal file updates from the merchant capability reply to the reader, using a test
 * reader and gateway. The reply lists files with their MD5; the flow asks the reader for each
 * file's hash, downloads a file that differs, checks the download against the list and writes it
 * in chunks. The outcome shows in delegate events, the updating flag and the commands the reader
 * received, so the tests run the main queue until one of these appears and then check the rest.
 * Direct writes and reads, capability flags, slicing and document paths are covered too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_castle_transaction_flow.h"
#include "corvanta/castles/tests/flow_test_support.h"
#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "platform/store/paths.h"

namespace vendamo {
namespace {

using vplatform::Bytes;
using vplatform::Value;

// Makes repeatable content whose bytes step by 7 and wrap at 256: seed 1 gives 1, 8, 15, and byte
// 37 is 260, stored as 4. Different seeds differ at every position.
Bytes patterned(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

std::string md5Text(const Bytes& bytes, vplatform::hex::Case letters = vplatform::hex::Case::Lower) {
    return vplatform::hex::encode(*vplatform::crypto::md5(bytes), letters);
}

// Builds a capability reply with the file list under emv, configs, allcvm. The flags mix the text
// "1" with the number 0, as the flow has to read both forms.
Value filesOf(std::initializer_list<std::pair<std::string, std::string>> files) {
    Value list = Value::array();
    for (const auto& [name, md5] : files) list.push_back(Value{{"file", name}, {"md5", md5}});
    return Value{{"emv", {{"contactless", "1"}, {"quickchip", 0}, {"configs", {{"allcvm", list}}}}}};
}

class CastlesTerminalUpdateTest : public testing::CastlesFlowFixture {
  protected:
    const Bytes current = patterned(30000, 1);
    const Bytes fresh = patterned(30000, 9);
};

TEST_F(CastlesTerminalUpdateTest, AFileThatDiffersIsDownloadedAndWrittenInChunks) {
    reader->putFile("emv.cfg", current);
    // This file already matches its listed hash, so it costs a hash query but no download; emv.cfg
    // has the same length as its replacement and differs in content alone.
    reader->putFile("ctls.cfg", patterned(100, 3));
    gateway.setTerminalFile("emv.cfg", fresh);
    connect(filesOf({{"emv.cfg", md5Text(fresh)}, {"ctls.cfg", md5Text(patterned(100, 3))}}));
    ASSERT_TRUE(runUntil([&] { return delegate->count("updateTerminalConfigComplete") > 0; },
                         std::chrono::seconds(60)));
    EXPECT_FALSE(device->updatingInProgress());
    EXPECT_EQ(delegate->count("startUpdatingTerminal"), 1u);
    EXPECT_EQ(reader->file("emv.cfg"), fresh);

    const auto writes = commandsWith(0xA3);
    ASSERT_EQ(writes.size(), 3u);
    // Bytes 1 and 2 of a write are an offset in units of 256: 0x32 is 50, or 12800, and 0x64 is
    // 100, or 25600, which leaves 30000 - 25600 = 4400 bytes for the last write. The pattern
    // repeats every 256 bytes, so the first two chunks are equal and the offsets alone show their
    // order.
    const std::vector<std::pair<Bytes, std::size_t>> expected{
        {{0x00, 0x00}, 12800}, {{0x00, 0x32}, 12800}, {{0x00, 0x64}, 4400}};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Bytes(writes[i].begin() + 1, writes[i].begin() + 3), expected[i].first);
        EXPECT_EQ(writes[i].size() - 3, expected[i].second);
    }
    EXPECT_EQ(commandsWith(0xA4).size(), 1u) << "closed once";
    EXPECT_EQ(commandsWith(0x84).size(), 2u) << "each listed file's hash asked once";

    // No timer of the finished update reports anything later.
    vplatform::MainQueue::shared()->runFor(std::chrono::seconds(120));
    EXPECT_EQ(delegate->count("updateTerminalConfigComplete"), 1u);
    EXPECT_EQ(delegate->count("updateTerminalConfigFailed"), 0u);
}

TEST_F(CastlesTerminalUpdateTest, ASaleDuringTheTransferIsRefused) {
    reader->putFile("emv.cfg", current);
    gateway.setTerminalFile("emv.cfg", fresh);
    connect(filesOf({{"emv.cfg", md5Text(fresh)}}));
    // Waiting for the first write command puts the sale in the middle of the transfer.
    ASSERT_TRUE(runUntil([&] { return !commandsWith(0xA3).empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(device->updatingInProgress());
    sale();
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0]->Error, "Device is updating");
    // The refusal must come before the sale reaches the reader, so no 0x6A command goes out, and
    // the transfer still runs to its end.
    EXPECT_TRUE(commandsWith(0x6A).empty());
    ASSERT_TRUE(runUntil([&] { return delegate->count("updateTerminalConfigComplete") > 0; },
                         std::chrono::seconds(60)));
    EXPECT_EQ(reader->file("emv.cfg"), fresh);
}

// The faults hit different stages: the check after the download, a write answered with an error,
// and a write that gets no answer.
enum class UpdateFault { WrongHash, RefusedBlock, SilentReader };
struct FailingUpdate {
    // Becomes part of the test's name in GoogleTest, so it must be unique and hold no spaces.
    const char* name;
    UpdateFault fault;
    const char* reason;
};

class CastlesFailingUpdateTest : public CastlesTerminalUpdateTest,
                                 public ::testing::WithParamInterface<FailingUpdate> {};

TEST_P(CastlesFailingUpdateTest, EndsTheUpdateWithAFailureAndNoWrite) {
    const auto& c = GetParam();
    reader->putFile("emv.cfg", current);
    gateway.setTerminalFile("emv.cfg", fresh);
    std::string listed = md5Text(fresh);
    // This hash fits neither the file on the reader nor the one served, so the download starts and
    // is then turned down.
    if (c.fault == UpdateFault::WrongHash) listed = md5Text(patterned(5, 5));
    if (c.fault == UpdateFault::RefusedBlock) reader->setAnswer(0xA3, {0x6A, 0x82});
    if (c.fault == UpdateFault::SilentReader) reader->setAnswer(0xA3, {});
    const auto started = clock->now();
    connect(filesOf({{"emv.cfg", listed}}));
    ASSERT_TRUE(runUntil([&] { return delegate->count("updateTerminalConfigFailed") > 0; },
                         std::chrono::seconds(120)));
    // A silent reader is given up no sooner than the idle timeout, measured here from before the
    // connect.
    if (c.fault == UpdateFault::SilentReader) {
        EXPECT_GE(clock->now() - started, CorvantaCastleTransactionFlow::kUpdateIdleTimeout);
    }
    EXPECT_EQ(delegate->updateFailures, std::vector<std::string>{c.reason});
    EXPECT_FALSE(device->updatingInProgress());
    EXPECT_EQ(reader->file("emv.cfg"), current);
    // Two more minutes would bring out a leftover timer that reports a second failure or a
    // completion.
    vplatform::MainQueue::shared()->runFor(std::chrono::seconds(120));
    EXPECT_EQ(delegate->count("updateTerminalConfigComplete"), 0u) << "a failed write is no completion";
    EXPECT_EQ(delegate->count("updateTerminalConfigFailed"), 1u);
    // Sales are taken again once the update has ended.
    sale();
    ASSERT_TRUE(runUntil([&] { return !commandsWith(0x6A).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CastlesFailingUpdateTest,
    ::testing::Values(FailingUpdate{"WrongHash", UpdateFault::WrongHash, "Terminal file download failed"},
                      FailingUpdate{"RefusedBlock", UpdateFault::RefusedBlock,
                                    "The reader refused a terminal file"},
                      FailingUpdate{"SilentReader", UpdateFault::SilentReader, "Terminal update timed out"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(CastlesTerminalUpdateTest, DownloadedBytesAreCheckedAgainstTheListedHashWithoutLetterCase) {
    connectAndSettle();
    const auto flow = std::dynamic_pointer_cast<CorvantaCastleTransactionFlow>(device->flow());
    ASSERT_TRUE(flow);
    struct Case {
        const char* name;
        std::string listed;
        Bytes served;
        bool written;
    };
    // Hash text must match whatever its letter case. Other bytes and an empty body fail the
    // comparison, which ends the update with a failure event and no file select.
    const Case cases[] = {
        {"same hash in capitals", md5Text(fresh, vplatform::hex::Case::Upper), fresh, true},
        {"other bytes", md5Text(fresh), patterned(30000, 2), false},
        {"empty content", md5Text(fresh), Bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->events.clear();
        auto& files = device->fileTransfer();
        // downloadTerminalComplete is called directly, so the state it works from is set by hand
        // for each case: one listed file, counter at 0, nothing queued for writing and the update
        // marked as running.
        files.downloadFileArry = {{"emv.cfg", c.listed, {}}};
        files.downloadFileCount = 0;
        files.filesToUpdateArry.clear();
        device->setUpdatingInProgress(true);
        const auto selects = commandsWith(0xA1).size();
        flow->downloadTerminalComplete(
            Value{{"filename", "emv.cfg"}, {"hashdata", vplatform::dataValue(c.served)}});
        // Either outcome ends the wait: 0xA1 selects the file for writing, or the updating flag
        // drops on failure.
        ASSERT_TRUE(
            runUntil([&] { return commandsWith(0xA1).size() > selects || !device->updatingInProgress(); }));
        EXPECT_EQ(commandsWith(0xA1).size() > selects, c.written);
        EXPECT_EQ(delegate->count("updateTerminalConfigFailed"), c.written ? 0u : 1u);
        // An accepted file is still being written here; the next case resets the same lists and
        // must not start before that ends.
        ASSERT_TRUE(runUntil([&] { return !device->updatingInProgress(); }, std::chrono::seconds(60)));
    }
}

TEST_F(CastlesTerminalUpdateTest, CapabilitiesSetTheSupportFlags) {
    // A flag may be a number or text: 0 and "0" switch off, 1 and "1" switch on. EMV has no flag
    // of its own here and follows from the presence of the emv entry.
    const Value caps{{"emv", {{"contactless", 0}, {"debit", "1"}, {"quickchip", 1}, {"tip_adjust", "0"}}}};
    connectAndSettle(caps);
    const auto s = CorvantaMiddlewareSettings::getInstance();
    EXPECT_TRUE(s->isEMVSupported());
    EXPECT_FALSE(s->isContactlessSupported());
    EXPECT_TRUE(s->isDebitMSRSupproted());
    EXPECT_TRUE(s->isQuickChipSupported());
    EXPECT_FALSE(s->isTipAdjustSupported());
    EXPECT_TRUE(commandsWith(0x84).empty()) << "no list, no hash asked";

    // The app's own query reports the reply and checks no files.
    gateway.setMerchantCapabilities(Value{{"other", 1}});
    // A reply without an emv entry turns EMV and quick chip off but leaves debit as the first
    // reply set it.
    device->getMerchantCapabilities(false);
    ASSERT_TRUE(runUntil([&] { return delegate->count("getMerchantCapabilitiesComplete") > 0; }));
    EXPECT_FALSE(s->isEMVSupported());
    EXPECT_TRUE(s->isDebitMSRSupproted());
    EXPECT_FALSE(s->isQuickChipSupported());
    EXPECT_FALSE(s->isContactlessSupported()) << "left as it was";
    EXPECT_FALSE(device->updatingInProgress());
}

}  // namespace
}  // namespace vendamo

namespace vendamo {
namespace {

TEST_F(CastlesTerminalUpdateTest, WritesGoOutInChunksAndPackagesAreVerified) {
    connectAndSettle();
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t writes;
        bool verified;
    };
    // Exactly 12800 bytes take one write with no empty one after it, an empty file still takes
    // one, and 25601 splits into 12800, 12800 and 1. The verify command 0xA5 is expected for .ZIP
    // in capitals and for .cap, not for .xml or .cfg.
    const Case cases[] = {
        {"terminal.xml", 12800, 1, false},
        {"FIRMWARE.ZIP", 100, 1, true},
        {"applet.cap", 0, 1, true},
        {"big.cfg", 25601, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto writesBefore = commandsWith(0xA3).size();
        const auto verifiesBefore = commandsWith(0xA5).size();
        const Bytes content = patterned(c.size, 4);
        device->updateFile(c.name, content);
        ASSERT_TRUE(runUntil([&] { return reader->file(c.name) == content; }));
        // The wait above ends as soon as the content matches, so another second lets a verify or a
        // surplus write show up before the counts are taken.
        vplatform::MainQueue::shared()->runFor(std::chrono::seconds(1));
        EXPECT_EQ(commandsWith(0xA3).size() - writesBefore, c.writes);
        EXPECT_EQ(commandsWith(0xA5).size() - verifiesBefore, c.verified ? 1u : 0u);
    }
}

TEST_F(CastlesTerminalUpdateTest, ReadingAFileSelectsItAndAsksForItsBytes) {
    connectAndSettle();
    reader->putFile("receipt.txt", patterned(40, 1));
    device->findFileFromDevice("receipt.txt");
    vplatform::MainQueue::shared()->runFor(std::chrono::seconds(1));
    EXPECT_EQ(commandsWith(0xA1).size(), 1u);
    EXPECT_TRUE(commandsWith(0xA2).empty()) << "a find alone reads nothing";
    device->readFileFromDevice("receipt.txt");
    ASSERT_TRUE(runUntil([&] { return !commandsWith(0xA2).empty(); }));
    // Once the first read command is out, the read counter stands at one full kReadSize, although
    // the file holds just 40 bytes.
    EXPECT_EQ(device->fileTransfer().readFileSizeCount, CorvantaCastleTransactionFlow::kReadSize);
    device->getKSN();
    ASSERT_TRUE(runUntil([&] { return !commandsWith(0xF6).empty(); }));
    EXPECT_EQ(device->status(), CorvantaMiddleware_Castle::kPendingKsn);
}

TEST(CastlesFileRoutines, SlicesAndDocumentPathsStayInBounds) {
    const Bytes data{10, 11, 12, 13, 14, 15};
    // The second argument is the start and the third an end that is not included, so 2 to 5 gives
    // three bytes. An end past the data is cut to its size, and a start beyond the end gives
    // nothing.
    EXPECT_EQ(CorvantaCastleTransactionFlow::getToWriteData(data, 2, 5), (Bytes{12, 13, 14}));
    EXPECT_EQ(CorvantaCastleTransactionFlow::getToWriteData(data, 4, 99), (Bytes{14, 15}));
    EXPECT_TRUE(CorvantaCastleTransactionFlow::getToWriteData(data, 5, 2).empty());
    // An empty name, a bare .. and names with a slash or backslash get no path; an accepted name
    // is placed directly in the documents directory.
    for (const char* bad : {"", "../x", "a/b", "a\\b", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CorvantaCastleTransactionFlow::grabFilePath(bad));
    }
    const auto path = CorvantaCastleTransactionFlow::grabFilePath("emv.cfg");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "emv.cfg");
    EXPECT_EQ(path->parent_path(), vplatform::Paths::documentsDirectory());
}

}  // namespace
}  // namespace vendamo
