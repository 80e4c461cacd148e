/*
 * Drives a Castles device session with hand-made reader answers and checks which step each of them
 * leads to. The fixture connects the session to an emulated reader; a test then sets the device's
 * pending status, lets the reader send a payload and looks at the outcome. The recording flow
 * lists the steps that were called, the recording delegate holds what the application was told,
 * and the notification log holds the texts. Device, helper and recorders live for a whole test, so
 * rows of a table share them and clear what they depend on. Time moves on a virtual clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/tests/castles_test_support.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::NotificationTexts;
using testing::PluggedReader;
using testing::pumpUntil;
using testing::RecordingDelegate;
using testing::RecordingFlow;
using vplatform::Bytes;
using Device = CorvantaMiddleware_Castle;
using Calls = std::vector<std::string>;

using vendamo::testing::concat;

// Reads two hex digits at a time, in either case: "9F27" gives the bytes 9F and 27. A single digit
// left at the end is dropped and an empty text gives no bytes. A pair such as "zz" makes std::stoi
// throw, which fails the test that asked for it.
Bytes hexBytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Answers injected straight from the emulated reader while the session waits for a given command.
class CastlesAnswerRoutingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The queue, the accessory manager, the settings and the helper are shared by the whole
        // process, so they are reset before the first object of this test can pick up state from
        // an earlier one.
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(true);
        // The virtual clock is put in place before the device exists, so that delays the device
        // sets up follow clock->advance and not real time.
        clockScope = std::make_unique<vplatform::ClockScope>(clock);
        log = std::make_unique<NotificationTexts>(MiddlewareLogNotification);
        plugged = std::make_unique<PluggedReader>(Backend::InProcess, reader);
        device = std::make_shared<Device>();
        device->setDelegate(delegate);
        device->setFlow(flow);
        device->initializeDevice();
        ASSERT_TRUE(pumpUntil([&] { return reader->clock().has_value(); }));
        // The clock answer is already in the session's stream; let it be read before any test answer.
        ASSERT_TRUE(pumpUntil([&] { return !device->session()->inputStream()->hasBytesAvailable(); }));
        // Steps called while connecting are dropped, so a test sees just the ones its own answers
        // cause. The delegate is not cleared: its "deviceConnected" event is still there
        // afterwards.
        flow->calls.clear();
        helper = device->paymentCastleHelperMethod();
    }
    void TearDown() override {
        // The device goes first, while the reader it talks to is still plugged in. The clock scope
        // goes last, so whatever stops on the way still runs under the virtual clock.
        device.reset();
        plugged.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::MainQueue::resetForTesting();
        clockScope.reset();
    }

    // The reader answers with `payload` while `status` is pending; returns once the session read it.
    void answer(std::int32_t status, const Bytes& payload) {
        // The status must be set before the bytes leave the reader, because it decides which step
        // receives them. A failed ASSERT in here ends just this helper; the calling test carries
        // on to its own checks.
        device->setStatus(status);
        reader->sendRaw(sim::CastlesReader::frame(payload));
        ASSERT_TRUE(pumpUntil([&] { return !device->session()->inputStream()->hasBytesAvailable(); }));
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    std::unique_ptr<vplatform::ClockScope> clockScope;
    std::shared_ptr<sim::CastlesReader> reader = std::make_shared<sim::CastlesReader>();
    std::unique_ptr<PluggedReader> plugged;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingFlow> flow = std::make_shared<RecordingFlow>();
    std::shared_ptr<Device> device;
    std::shared_ptr<CorvantaCastleHelperMethod> helper;
    std::unique_ptr<NotificationTexts> log;
};

// Four different codes end in the same step. The step receives the payload F0 01 as hex text
// together with the one byte that follows it in the frame, hence "f001f1".
TEST_F(CastlesAnswerRoutingTest, CodesWithoutAStepOfTheirOwnGoToTheStartAnswer) {
    for (const std::int32_t status : {3, 0, 5, 99}) {
        SCOPED_TRACE(status);
        flow->calls.clear();
        answer(status, {0xF0, 0x01});
        EXPECT_EQ(flow->calls, Calls{"parseStartTransInfo(f001f1)"});
    }
}

TEST_F(CastlesAnswerRoutingTest, AnswersNobodyWaitsForAreIgnored) {
    struct Case {
        std::int32_t status;
        std::int32_t after;
    };
    // Each pair is the status before and after the answer. Code 7 is the one that moves, to 8; the
    // others must stay as they were.
    const Case cases[] = {{7, 8},   {8, 8},   {14, 14}, {18, 18}, {19, 19},
                          {22, 22}, {24, 24}, {25, 25}, {26, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        answer(c.status, {0x00, 0x00});
        EXPECT_EQ(device->status(), c.after);
    }
    // Checked once after all nine answers: a single step or delegate event caused by one of them
    // would show up here.
    EXPECT_TRUE(flow->calls.empty());
    EXPECT_TRUE(delegate->events == Calls{"deviceConnected"});
}

// Walks through the statuses of a file transfer: 10 selects a file for reading, 15 selects one for
// writing, 16 follows a written block and 17 follows the close. The answer 00 00 lets the transfer
// go on. The transfer's own fields choose between the possible next steps, so each row sets them
// up first.
TEST_F(CastlesAnswerRoutingTest, FileSelectWriteAndCloseAnswersDriveTheTransfer) {
    const Bytes ok{0x00, 0x00};
    const Bytes notFound{0x6A, 0x82};
    struct Case {
        const char* name;
        std::int32_t status;
        Bytes payload;
        std::function<void(CorvantaCastleFileTransfer&, CorvantaCastleHelperMethod&)> setup;
        Calls calls;
    };
    const auto none = [](CorvantaCastleFileTransfer&, CorvantaCastleHelperMethod&) {};
    const auto reading = [](CorvantaCastleFileTransfer& f, CorvantaCastleHelperMethod&) {
        f.isReadFile = true;
    };
    // 12800 of 30000 bytes are behind, so an accepted block leads to another one. With both
    // numbers at 30000, as in allWritten, nothing is left and the file is closed.
    const auto midWrite = [](CorvantaCastleFileTransfer& f, CorvantaCastleHelperMethod&) {
        f.startWriteIndex = 12800;
        f.totalWriteFileCount = 30000;
    };
    const auto allWritten = [](CorvantaCastleFileTransfer& f, CorvantaCastleHelperMethod&) {
        f.startWriteIndex = 30000;
        f.totalWriteFileCount = 30000;
    };
    // The restart flag is set and the package is the last entry in the queue, the one being
    // closed. The close then leads to a check of that file and not straight to a.xml, which is
    // still waiting.
    const auto restart = [](CorvantaCastleFileTransfer& f, CorvantaCastleHelperMethod& h) {
        h.setIsRequireRestart(true);
        f.filesToUpdateArry = {{"a.xml", "", {}}, {"FIRMWARE.ZIP", "", {}}};
    };
    const auto twoQueued = [](CorvantaCastleFileTransfer& f, CorvantaCastleHelperMethod&) {
        f.filesToUpdateArry = {{"a.xml", "", {}}, {"b.xml", "", {}}};
    };
    const Case cases[] = {
        {"select for reading, found", 10, ok, reading, {"startReadingFile"}},
        {"select for reading, missing", 10, notFound, reading, {}},
        {"select found, but no read asked", 10, ok, none, {}},
        {"select for writing", 15, ok, none, {"getFileDataToWrite"}},
        {"select for writing refused", 15, notFound, none, {}},
        {"select answer longer than a status", 15, {0x00, 0x00, 0x00}, none, {}},
        {"a block written, more to come",
         16,
         ok,
         midWrite,
         {"getSubDataToWrite", "writeFileDataToDevice(0102)"}},
        {"a block refused stops the write", 16, {0x6A, 0x80}, midWrite, {}},
        {"the last block written closes the file whatever the answer",
         16,
         {0x6A, 0x80},
         allWritten,
         {"closingWriteBinary"}},
        {"a package file is verified after closing", 17, ok, restart, {"verifyWriteBinary"}},
        {"the next queued file follows", 17, ok, twoQueued, {"updateTerminalConfigs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transfer, the restart flag and the call list outlive a row. They go back to their
        // starting state before setup runs; otherwise a queue or a read flag from one row would
        // steer the next.
        device->fileTransfer() = {};
        helper->setIsRequireRestart(false);
        flow->calls.clear();
        c.setup(device->fileTransfer(), *helper);
        answer(c.status, c.payload);
        EXPECT_EQ(flow->calls, c.calls);
    }
    // This looks at what the last row left behind: of a.xml and b.xml just a.xml remains, so b.xml
    // was taken off the end. A row added after that one would change what is checked here.
    EXPECT_EQ(device->fileTransfer().filesToUpdateArry.size(), 1u);
    EXPECT_EQ(device->fileTransfer().filesToUpdateArry[0].fileName, "a.xml")
        << "the last entry is written first";
}

// With one file in the queue its close answer leaves nothing to write. The update flag is cleared,
// the delegate is told once and no further step is called, unlike the row with two queued files
// above.
TEST_F(CastlesAnswerRoutingTest, ClosingTheLastQueuedFileEndsTheUpdate) {
    device->setUpdatingInProgress(true);
    device->fileTransfer().filesToUpdateArry = {{"a.xml", "", {}}};
    answer(Device::kPendingCloseWrite, {0x00, 0x00});
    EXPECT_FALSE(device->updatingInProgress());
    EXPECT_EQ(delegate->count("updateTerminalConfigComplete"), 1u);
    EXPECT_TRUE(log->contains("Update file completed"));
    EXPECT_TRUE(flow->calls.empty());
}

// The count is an index into the list from the gateway and runs downwards. Index 1 names b.xml;
// its entry is recorded with the hash the reader sent, not the "2222" of the list, and the count
// drops to 0.
TEST_F(CastlesAnswerRoutingTest, AFileHashIsRecordedAndTheNextOneIsAskedThreeSecondsLater) {
    auto& files = device->fileTransfer();
    files.holdRemoteConfigFileArry = {{"a.xml", "1111", {}}, {"b.xml", "2222", {}}};
    files.readFileCount = 1;
    const Bytes hash = hexBytes("00112233445566778899AABBCCDDEEFF");
    answer(Device::kPendingFileHash, concat({{0x00, 0x00}, hash}));
    ASSERT_EQ(files.terminalConfigFileArry.size(), 1u);
    EXPECT_EQ(files.terminalConfigFileArry[0].fileName, "b.xml");
    EXPECT_EQ(files.terminalConfigFileArry[0].hashString, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(files.readFileCount, 0);
    EXPECT_TRUE(log->contains("Read file return status: "));

    // 2900 ms is just short of the pause and 100 ms more makes exactly 3000, so the two checks pin
    // the delay from both sides.
    clock->advance(2900ms);
    EXPECT_EQ(flow->count("getTerminalFileHash"), 0u);
    clock->advance(100ms);
    EXPECT_EQ(flow->count("getTerminalFileHash"), 1u);

    // Below zero there is no file left to match a hash with, so the answer adds no entry and the
    // list keeps its one.
    files.readFileCount = -1;
    answer(Device::kPendingFileHash, concat({{0x00, 0x00}, hash}));
    EXPECT_EQ(files.terminalConfigFileArry.size(), 1u) << "every file was asked already";

    // A count past the list is a fault of the update, caught and logged; the link goes on.
    files.readFileCount = 7;
    answer(Device::kPendingFileHash, concat({{0x00, 0x00}, hash}));
    EXPECT_TRUE(log->contains("\nUnexpected exception caught "));
    // Asking for the device information and getting it back shows that the session still sends and
    // reads after the caught exception.
    device->readDeviceInfo();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count("readDeviceInfoComplete") == 1; }));
}

// Two flags guard the cancel: a result already sent or a transaction already completed keeps the
// delegate from being told. The pending status is cleared in all three cases. A cancel that is
// reported also marks the transaction completed, which a cancel after sending does not.
TEST_F(CastlesAnswerRoutingTest, ACancelAnswerEndsOnlyATransactionStillOnTheReader) {
    struct Case {
        const char* name;
        bool resultSent;
        bool completed;
        bool reported;
    };
    const Case cases[] = {
        {"still on the reader", false, false, true},
        {"already sent to the gateway", true, false, false},
        {"already completed", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->responses.clear();
        helper->setResultSent(c.resultSent);
        helper->setTransactionCompleted(c.completed);
        answer(Device::kPendingCancel, {0x00, 0x00});
        EXPECT_EQ(device->status(), Device::kPendingNothing);
        ASSERT_EQ(delegate->responses.size(), c.reported ? 1u : 0u);
        EXPECT_EQ(helper->transactionCompleted(), c.completed || c.reported);
        if (c.reported) {
            EXPECT_EQ(delegate->responses[0]->Status, "Cancelled");
            EXPECT_EQ(delegate->responses[0]->Error, "Transaction Cancelled");
        }
    }
}

// Builds a new response for each call, so a row never sees one that an earlier row worked on. The
// result is "A" when the status starts with "Approved" and "D" otherwise. REF123 is the reference
// a release is expected to carry.
std::shared_ptr<CorvantaTransactionResponse> gatewayAnswer(const char* status) {
    auto r = std::make_shared<CorvantaTransactionResponse>();
    r->Status = status;
    r->Result = std::string(status).rfind("Approved", 0) == 0 ? "A" : "D";
    r->RefNum = "REF123";
    return r;
}

// The first payload byte, the tags after it, the command and the gateway's earlier answer together
// decide the outcome. A decline by the card overrules an approval by the gateway: the delegate
// gets "Declined" and "D". A release is sent just where the gateway had approved and the result
// had been sent. In every row the delegate hears exactly once.
TEST_F(CastlesAnswerRoutingTest, TheFinishAnswerCompletesTheTransactionOnce) {
    // After the leading 42 the rest is tag, length and value: 9F26 08 8877665544332211 is eight
    // bytes of value, 9F27 01 40 is one byte, and 8A 02 carries the characters "00".
    const Bytes approve =
        concat({{0x42}, hexBytes("9F26088877665544332211"), hexBytes("9F270140"), {0x8A, 0x02, '0', '0'}});
    const Bytes chipDecline = concat({{0x43}, hexBytes("9F270100")});
    const Bytes tapDecline = concat({{0x45}, hexBytes("9F270100")});
    const Bytes cardError = {0x42, 0x03};
    struct Case {
        const char* name;
        const char* command;
        const char* gatewayStatus;
        bool resultSent;
        bool changeInterface;
        Bytes payload;
        Calls calls;
        const char* status;
        const char* result;
        std::optional<std::string> error;
    };
    // The two steps that appear in every row, in this order. The refund row has nothing else, as
    // the final tags are not captured for it.
    const Calls plain{"changeContactlessInterface", "checkChangeInterfaceRequire"};
    const Case cases[] = {
        {"approved card answer: the final tags are captured",
         "cc:sale",
         "Approved",
         true,
         false,
         approve,
         {"captureTrans", "changeContactlessInterface", "checkChangeInterfaceRequire"},
         "Approved",
         "A",
         std::nullopt},
        {"a refund captures nothing", "cc:credit", "Approved", true, false, approve, plain, "Approved", "A",
         std::nullopt},
        {"chip declines after an approval: void release",
         "CC:AuthOnly",
         "Approved",
         true,
         false,
         chipDecline,
         {"captureTrans", "sendVoidRelease((null))", "changeContactlessInterface",
          "checkChangeInterfaceRequire"},
         "Declined",
         "D",
         "Card Declined"},
        {"tap declines after a decline: no release",
         "cc:sale",
         "Declined",
         true,
         false,
         tapDecline,
         {"captureTrans", "changeContactlessInterface", "checkChangeInterfaceRequire"},
         "Declined",
         "D",
         "Card Declined"},
        {"chip declines before anything was sent: no release",
         "cc:sale",
         "Approved",
         false,
         false,
         chipDecline,
         {"captureTrans", "changeContactlessInterface", "checkChangeInterfaceRequire"},
         "Declined",
         "D",
         "Card Declined"},
        {"card error 03 after an approval: release by reference",
         "cc:sale",
         "Approved",
         true,
         false,
         cardError,
         {"changeContactlessInterface", "checkChangeInterfaceRequire", "sendVoidRelease(REF123)"},
         "Declined",
         "D",
         "Declined"},
        {"the card asks for another interface",
         "cc:sale",
         "Declined",
         true,
         true,
         approve,
         {"captureTrans", "changeContactlessInterface", "checkChangeInterfaceRequire", "startTransaction",
          "changeContactlessInterface"},
         "Declined",
         "D",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flow->calls.clear();
        flow->requests.clear();
        flow->changeInterface = c.changeInterface;
        delegate->responses.clear();
        // These flags decide about releasing and completing, and each row leaves them changed, so
        // they are set again before the answer goes out.
        helper->setResultSent(c.resultSent);
        helper->setTransactionCompleted(false);
        helper->setChangeInterfaceRequire(false);
        // The same request object is kept for the check further down: a restart on another
        // interface must use the held request itself, not a copy.
        const auto request = std::make_shared<vplatform::Value>(vplatform::Value{{"command", c.command}});
        device->setHoldStartTransInfoDict(request);
        device->setTransactionCmd(c.command);
        device->setFinishTransResponse(gatewayAnswer(c.gatewayStatus));

        answer(Device::kPendingFinish, c.payload);
        EXPECT_EQ(flow->calls, c.calls);
        EXPECT_EQ(device->status(), Device::kPendingEndingCommand);
        EXPECT_TRUE(helper->transactionCompleted());
        ASSERT_EQ(delegate->responses.size(), 1u);
        const auto& r = *delegate->responses[0];
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.Result, c.result);
        EXPECT_EQ(r.Error, c.error);
        EXPECT_EQ(helper->changeInterfaceRequire(), c.changeInterface);
        if (c.changeInterface) {
            ASSERT_EQ(flow->requests.size(), 1u);
            EXPECT_EQ(flow->requests[0], request);
        }
    }
    // These are the tags of the last row, whose payload is the approving one; they stay readable
    // after the transaction has completed.
    const auto& tags = helper->secondGenACTags();
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->find("9F26"), "8877665544332211");
    EXPECT_EQ(tags->find("9F27"), "40");
}

// The payload carries the number twice: under 5A with length 08, and under 57 with length 10 hex,
// so sixteen bytes that go on with D and the expiry. The log must name the tags and show sixteen
// stars, as many as the number has digits. Every logged line is searched, not just the one about
// the final answer.
TEST_F(CastlesAnswerRoutingTest, TheFinishAnswerLogShowsNoCardNumberOrTrackData) {
    device->setTransactionCmd("cc:sale");
    device->setFinishTransResponse(gatewayAnswer("Approved"));
    const Bytes answerWithCard = concat({{0x42},
                                         hexBytes("5A084761739001010010"),
                                         hexBytes("5710476173900101001"
                                                  "0D25122011234560F"),
                                         hexBytes("9F270140")});
    answer(Device::kPendingFinish, answerWithCard);
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_TRUE(log->contains("second gen ac command: 42"));
    EXPECT_TRUE(log->contains("9F27"));
    EXPECT_TRUE(log->contains("****************"));
    for (const auto& line : log->texts()) {
        EXPECT_EQ(line.find("4761739001010010"), std::string::npos) << line;
        EXPECT_EQ(line.find("D2512201"), std::string::npos) << line;
    }
    EXPECT_EQ(helper->secondGenACTags()->find("5A"), "4761739001010010") << "the tags themselves stay whole";
}

// The flow throws while it handles the start answer. The exception has to stop at the routing,
// where it is logged with its own text; the cancel answer sent next still completes the
// transaction.
TEST_F(CastlesAnswerRoutingTest, AFailingStepIsLoggedAndTheNextAnswerIsStillRouted) {
    flow->throwOnStartAnswer = true;
    answer(Device::kPendingStartTransaction, {0x42, 0x9C, 0x01, 0x00});
    EXPECT_TRUE(log->contains("\nUnexpected exception caught flow step failed"));
    answer(Device::kPendingCancel, {0x00, 0x00});
    EXPECT_EQ(delegate->count("transactionComplete"), 1u);
}

// The delegate is called even though nothing could be parsed, with an empty value, so the
// application is not left waiting. In the logged text 0004 is the length: the three payload bytes
// and the byte F3 after them.
TEST_F(CastlesAnswerRoutingTest, AnUnreadableDeviceInformationAnswerReportsNothingParsed) {
    answer(Device::kPendingDeviceInfo, {0xF2, 0x00, 0x01});
    ASSERT_EQ(delegate->deviceInfos.size(), 1u);
    EXPECT_FALSE(delegate->deviceInfos[0]);
    EXPECT_FALSE(device->getDeviceInfo());
    EXPECT_TRUE(log->contains("\nReading Raw response data from get device info command: 0004f20001f3"));
}

}  // namespace
}  // namespace vendamo
