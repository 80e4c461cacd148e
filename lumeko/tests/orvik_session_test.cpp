/*
 * Drives an OrvikManager against a simulated device linked in-process, and checks sessions,
 * framing, command order and callbacks. A command queues a completion and sends a frame; the reply
 * comes back over the link, is cut into frames, joined if chained, and handed to the oldest
 * waiting completion, while events go to the delegate instead. The fixture's manager, device, link
 * and delegate, plus the serial number in user defaults, are the shared state. Tests that need a
 * session call open() first, then run the loop with pumpUntil() and often settle() before checking
 * that nothing extra arrived. A few tests feed bytes straight into receiveResponse().
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lumeko/mpi_binary_util.h"
#include "lumeko/mpi_command_creator.h"
#include "lumeko/mpi_command_executor.h"
#include "lumeko/tests/hex_text.h"
#include "lumeko/tests/orvik_test_support.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/run_loop_thread.h"
#include "platform/store/user_defaults.h"

namespace draviton {
namespace {

using testing::hex;

using sim::OrvikDevice;
using testing::OrvikSessionTest;

// Collects what response completions receive.
struct Answers {
    std::vector<MPIResponsePtr> received;
    // The returned callback keeps a pointer to this object, so an Answers must stay alive and in
    // place for as long as its completion is still queued in the manager.
    MPIResponseCompletion completion() {
        return [this](OrvikManager&, const MPIResponsePtr& r) { received.push_back(r); };
    }
};

TEST_F(OrvikSessionTest, OpensTheSessionOnThePreferredAccessoryAndRemembersIt) {
    open();
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(manager->deviceName(), "Orvik PED");
    EXPECT_EQ(manager->allProtocolNames(), std::vector<std::string>{vplatform::accessory::kProtocolOrvik});
    EXPECT_EQ(vplatform::UserDefaults::standard().stringForKey(kLumekoPriorityDeviceIdentifyKey), "ORV-0001");
    // A second open keeps the first session.
    auto other = std::make_shared<OrvikDevice>(OrvikDevice::defaultInfo("ORV-0002"));
    auto otherLink = other->connectInProcess();
    // Returns true although ORV-0002 is not opened: with a session already running the call
    // succeeds and changes nothing. The priority serial number, not the result, tells which device
    // is in use. Only after closeSession() does the same call switch devices and store ORV-0002.
    EXPECT_TRUE(manager->openSessionWithAccessorySerialNumber("ORV-0002"));
    EXPECT_EQ(manager->priorityDeviceIdentify(), "ORV-0001");
    manager->closeSession();
    EXPECT_FALSE(manager->isConnected());
    EXPECT_TRUE(manager->openSessionWithAccessorySerialNumber("ORV-0002"));
    EXPECT_EQ(vplatform::UserDefaults::standard().stringForKey(kLumekoPriorityDeviceIdentifyKey), "ORV-0002");
}

// Covers the ways an open can fail: no stored serial number, a serial number that no linked device
// has, and a protocol that the device does not offer. None of them may leave a session behind.
TEST_F(OrvikSessionTest, OpenRefusesWithoutAPreferenceOrAMatchingProtocol) {
    EXPECT_FALSE(manager->openSession());
    manager->setPriorityDeviceIdentify("NOT-THERE");
    EXPECT_FALSE(manager->openSession());
    EXPECT_FALSE(manager->openSessionWithAccessorySerialNumber("NOT-THERE"));
    // The device stays linked, but connectedAccessories() lists only accessories offering one of
    // the configured protocols, so it drops out. Passing the accessory directly does not get round
    // that check either, since it lacks the named protocol.
    manager->setProtocolNames({"com.vendamo.accessory.other"});
    EXPECT_TRUE(manager->connectedAccessories().empty());
    EXPECT_FALSE(manager->openSessionProtocolName(link->accessory(), "com.vendamo.accessory.other"));
    EXPECT_FALSE(manager->isConnected());
}

TEST_F(OrvikSessionTest, SelectingThePriorityDevice) {
    auto& defaults = vplatform::UserDefaults::standard();
    int chooserCalls = 0;
    // A chooser returns nothing; it reports its choice by calling setPriorityDeviceIdentify(). The
    // call count shows whether the manager had to ask.
    auto chooser = [&](const OrvikManager::AccessoryList& list) {
        ++chooserCalls;
        ASSERT_EQ(list.size(), 1u);
        manager->setPriorityDeviceIdentify(list[0]->serialNumber());
    };
    // Nothing stored: the chooser decides and its choice is stored.
    EXPECT_TRUE(manager->selectPriorityDevice(chooser));
    EXPECT_EQ(chooserCalls, 1);
    EXPECT_EQ(defaults.stringForKey(kLumekoPriorityDeviceIdentifyKey), "ORV-0001");
    // A stored, connected serial number wins without asking.
    EXPECT_TRUE(manager->selectPriorityDevice(chooser));
    EXPECT_EQ(chooserCalls, 1);
    // A stored serial number of an absent device is kept when there is no chooser.
    defaults.setObjectForKey(vplatform::Value("ORV-9999"), kLumekoPriorityDeviceIdentifyKey);
    EXPECT_TRUE(manager->selectPriorityDevice(nullptr));
    EXPECT_EQ(manager->priorityDeviceIdentify(), "ORV-9999");
    // No stored value, no chooser: nothing chosen.
    defaults.removeObjectForKey(kLumekoPriorityDeviceIdentifyKey);
    EXPECT_FALSE(manager->selectPriorityDevice(nullptr));
    EXPECT_FALSE(manager->priorityDeviceIdentify());
}

TEST_F(OrvikSessionTest, AChainedAnswerReachesItsCompletionOnceWithTheBodiesJoined) {
    open();
    // 14 bytes: tag E1 with length 0C (12), holding a 7-byte DF0D item and a 5-byte DF7F item. The
    // cuts at 5 and 10 fall inside those items, so the TLV can be parsed only after the frames are
    // joined.
    const Bytes body = hex("E10C DF0D0441424344 DF7F0231 32");
    device->setMaxFrameBody(5);  // three frames: 5 + 5 + 4 bytes and the status words
    device->setAnswer(0xD061, {body, 0x63, 0x10});
    Answers answers;
    manager->keyboardStatusBacklightSettingCompletion(1, 1, answers.completion());
    ASSERT_TRUE(pumpUntil([&] { return !answers.received.empty(); }));
    settle();
    ASSERT_EQ(answers.received.size(), 1u);
    EXPECT_EQ(answers.received[0]->body(), body);
    // The reply carries its body even with a failing status. 6310 makes isSuccess() false, yet the
    // joined bytes and the parsed TLV stay available to the completion.
    EXPECT_EQ(answers.received[0]->sw(), "6310");
    EXPECT_FALSE(answers.received[0]->isSuccess());
    // One top-level item, because DF0D and DF7F are nested inside E1 and are not counted here.
    EXPECT_EQ(answers.received[0]->tlv().size(), 1u);
}

// The device may report a card while it is still sending a long answer. The event is delivered as an
// event, whether it fits one frame or is chained itself, and the answer reaches its command whole.
TEST_F(OrvikSessionTest, AnEventBetweenTheFramesOfAChainedAnswerStaysApartFromIt) {
    struct Case {
        const char* name;
        std::size_t maxBody;
        const char* event;
        const char* call;
    };
    // With a limit of 8 the 14-byte answer takes two frames and the 5-byte event fits in one. With
    // 5 the answer takes three frames, and the 10-byte card event is split as well, so two
    // unfinished chains overlap and have to be collected separately.
    const Case cases[] = {
        {"event in one frame", 8, "DFA2050135", "key 53"},
        {"event chained itself", 5, "48020304 DFAE0302ABCD", "card"},
    };
    const Bytes body = hex("E10C DF0D0441424344 DF7F0231 32");
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->calls.clear();
        device->setMaxFrameBody(c.maxBody);
        OrvikDevice::Answer answer;
        answer.body = body;
        answer.eventBetweenFrames = hex(c.event);
        device->setAnswer(0xD061, answer);
        Answers answers;
        manager->keyboardStatusBacklightSettingCompletion(1, 1, answers.completion());
        // Waits for both, since the event and the answer travel different paths. The exact
        // comparisons after settle() then catch a second delivery of either one, and an event that
        // used up the command's completion.
        ASSERT_TRUE(pumpUntil([&] { return !answers.received.empty() && !delegate->calls.empty(); }));
        settle();
        ASSERT_EQ(answers.received.size(), 1u);
        EXPECT_EQ(answers.received[0]->body(), body);
        EXPECT_TRUE(answers.received[0]->isSuccess());
        EXPECT_EQ(delegate->calls, std::vector<std::string>{c.call});
        EXPECT_EQ(manager->pendingCompletionCount(), 0u);
    }
}

// Only frames of our own node answer our commands: another node's answer, event or chain frame is
// dropped and counted, and the command still gets its own answer afterwards.
TEST_F(OrvikSessionTest, FramesFromAnotherNodeCompleteNoCommand) {
    open();
    OrvikDevice::Answer foreign;
    foreign.body = hex("E10A ED08DF0D0142DF7F0132");
    foreign.fromNode = 2;
    device->setAnswer(0xD001, foreign);
    // The outer optional says whether the completion ran, the inner one is what it was given.
    // Without the two levels, a completion called with no configuration would look the same as one
    // not called yet.
    std::optional<std::optional<vplatform::Value>> config;
    manager->getConfigurationWithCompletion([&](auto v) { config = std::move(v); });
    ASSERT_TRUE(pumpUntil([&] { return manager->foreignFrameCount() == 1u; }));
    // The second argument of frame() is the control byte: 0x40 marks an event, 0x01 a frame with
    // more to follow, 0x00 the last or only frame of an answer. With the answer from node 2
    // already counted, these two bring the count to 3.
    device->sendRaw(OrvikDevice::frame(2, 0x40, hex("DFA2050135 9000")));
    device->sendRaw(OrvikDevice::frame(2, 0x01, hex("E10A")));
    ASSERT_TRUE(pumpUntil([&] { return manager->foreignFrameCount() == 3u; }));
    settle();
    EXPECT_FALSE(config) << "another node's answer took the command's slot";
    EXPECT_EQ(manager->pendingCompletionCount(), 1u);
    EXPECT_TRUE(delegate->calls.empty());
    // The contents tell the senders apart. This answer decodes to A = 1, while node 2 sent B = 2,
    // so a mix-up shows in the value. Had the foreign E10A chain frame been kept, it would now
    // stand in front of this body and spoil the decoding.
    device->sendRaw(OrvikDevice::frame(1, 0x00, hex("E10A ED08DF0D0141DF7F0131 9000")));
    ASSERT_TRUE(pumpUntil([&] { return config.has_value(); }));
    EXPECT_EQ(*config, (vplatform::Value{{"A", "1"}})) << "a foreign chain frame was joined to the answer";
    EXPECT_EQ(manager->foreignFrameCount(), 3u);
}

// Needs no session: bytes go directly into receiveResponse(), and queueSolicitedBlock() supplies
// the completion that a sent command would otherwise have queued.
TEST_F(OrvikSessionTest, FramesSplitAtEveryByteBoundaryStillParse) {
    const Bytes first = OrvikDevice::frame(1, 0x01, hex("C30101"));
    const Bytes last = OrvikDevice::frame(1, 0x00, hex("C4024F4B 9000"));
    Bytes stream = first;
    stream.insert(stream.end(), last.begin(), last.end());
    // Starts at 0, so one round begins with an empty read, which must change nothing. The cut
    // never reaches stream.size(), so the final byte is always missing after the first call and
    // the completion cannot have run yet.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Answers answers;
        manager->queueSolicitedBlock(answers.completion());
        manager->receiveResponse(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        EXPECT_TRUE(answers.received.empty());
        manager->receiveResponse(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        ASSERT_EQ(answers.received.size(), 1u);
        EXPECT_EQ(answers.received[0]->body(), hex("C30101 C4024F4B"));
        EXPECT_TRUE(answers.received[0]->isSuccess());
        EXPECT_EQ(manager->readableBytesLength(), 0u);
    }
}

TEST_F(OrvikSessionTest, FramesSplitAcrossReadsOfTheLinkStillParse) {
    open();
    const Bytes first = OrvikDevice::frame(1, 0x01, hex("C30101"));
    const Bytes last = OrvikDevice::frame(1, 0x00, hex("C4024F4B 9000"));
    Bytes stream = first;
    stream.insert(stream.end(), last.begin(), last.end());
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Answers answers;
        manager->queueSolicitedBlock(answers.completion());
        device->sendRaw(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        // The link hands bytes over at once; the part that is not yet a whole frame waits in the read buffer.
        vplatform::MainQueue::shared()->runPending();
        // Whole frames are consumed, so only the tail of an incomplete one is left. A cut two
        // bytes into the first frame leaves 2; a cut at first.size() + 2 also leaves 2, because
        // the first frame has already moved on to the chain being collected.
        EXPECT_EQ(manager->readableBytesLength(), cut < first.size() ? cut : cut - first.size());
        EXPECT_TRUE(answers.received.empty());
        device->sendRaw(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        ASSERT_TRUE(pumpUntil([&] { return !answers.received.empty(); }));
        EXPECT_EQ(answers.received[0]->body(), hex("C30101 C4024F4B"));
        EXPECT_EQ(manager->readableBytesLength(), 0u);
    }
}

// A damaged answer still answers its command: the oldest waiting command gets a failed reply, so the
// answers after it keep their own commands. A damaged event answers nothing.
TEST_F(OrvikSessionTest, ADamagedAnswerFailsItsOwnCommandAndLeavesTheOthersInStep) {
    // Changes just the last byte, the check value over the frame. The length byte stays intact, so
    // the manager still finds where the frame ends and can read the next one.
    auto damaged = [](Bytes frame) {
        frame.back() ^= 0x5A;
        return frame;
    };
    const Bytes next = OrvikDevice::frame(1, 0x00, hex("C30107 9000"));
    struct Case {
        const char* name;
        std::vector<Bytes> frames;  // sent before the next command's answer
        std::vector<std::string> received;
        std::size_t stillWaiting;
    };
    // Two completions wait in each case. A chain with a bad middle frame fails once, and its good
    // last frame, 014B, must be skipped rather than taken as a new answer. When the bad frame is
    // itself the last one, skipping has to stop there, or C30107 would be lost. After a bad event
    // the first completion gets C30107 and the second is still waiting.
    const Case cases[] = {
        {"damaged answer",
         {damaged(OrvikDevice::frame(1, 0x00, hex("C301AA 9000")))},
         {"failed", "C30107"},
         0},
        {"damaged frame inside a chained answer",
         {OrvikDevice::frame(1, 0x01, hex("C301")), damaged(OrvikDevice::frame(1, 0x01, hex("AA C4"))),
          OrvikDevice::frame(1, 0x00, hex("014B 9000"))},
         {"failed", "C30107"},
         0},
        {"damaged last frame of a chained answer",
         {OrvikDevice::frame(1, 0x01, hex("C301")), damaged(OrvikDevice::frame(1, 0x00, hex("AA 9000")))},
         {"failed", "C30107"},
         0},
        {"damaged event", {damaged(OrvikDevice::frame(1, 0x40, hex("DFA2050135 9000")))}, {"C30107"}, 1},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> received;
        for (int i = 0; i < 2; ++i) {
            manager->queueSolicitedBlock([&](OrvikManager&, const MPIResponsePtr& r) {
                // A reply with no raw bytes and no success is one the manager made up for a
                // damaged answer. A failing status sent by the device would come with its raw
                // bytes.
                received.push_back(r->raw().empty() && !r->isSuccess()
                                       ? "failed"
                                       : MPIBinaryUtil::hexStringWithBytes(r->body()));
            });
        }
        Bytes stream;
        for (const auto& f : c.frames) stream.insert(stream.end(), f.begin(), f.end());
        stream.insert(stream.end(), next.begin(), next.end());
        device->sendRaw(stream);
        ASSERT_TRUE(pumpUntil(
            [&] { return manager->readableBytesLength() == 0 && received.size() >= c.received.size(); }));
        settle();
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(manager->pendingCompletionCount(), c.stillWaiting);
        EXPECT_TRUE(delegate->calls.empty()) << "a damaged event reaches no one";
        // Closing drops completions that are still waiting without calling them. The damaged event
        // case leaves one behind, and it refers to this round's received vector, which is about to
        // go out of scope.
        manager->closeSession();
        open();
    }
}

TEST_F(OrvikSessionTest, ATypedCompletionLearnsOfADamagedAnswerAsAFailure) {
    open();
    // Keeps the simulator from answering either command, so the frames sent by hand below are the
    // only replies and their order is fixed.
    device->setSilent(0xD201);
    device->setSilent(0xD001);
    std::optional<bool> shown;
    std::optional<std::optional<vplatform::Value>> config;
    manager->displayTextCompletion("Hello", [&](bool ok) { shown = ok; });
    manager->getConfigurationWithCompletion([&](auto v) { config = std::move(v); });
    // Before the flip this is a plain success, 9000. Once the check byte is wrong its status words
    // no longer count, and the display command is told false.
    Bytes corrupted = OrvikDevice::frame(1, 0x00, hex("9000"));
    corrupted.back() ^= 0x01;
    device->sendRaw(corrupted);
    ASSERT_TRUE(pumpUntil([&] { return shown.has_value(); }));
    EXPECT_EQ(shown, false) << "a damaged success is no success";
    settle();
    EXPECT_FALSE(config) << "the next command waits for its own answer";
    device->sendRaw(OrvikDevice::frame(1, 0x00, hex("E10A ED08DF0D0141DF7F0131 9000")));
    ASSERT_TRUE(pumpUntil([&] { return config.has_value(); }));
    EXPECT_EQ(*config, (vplatform::Value{{"A", "1"}}));
}

TEST_F(OrvikSessionTest, EveryAnsweredCommandKeepsItsOwnSlotIncludingCardStatus) {
    open();
    device->setAnswer(0xD060, {{}, 0x69, 0x85});
    std::vector<std::string> order;
    std::optional<vplatform::Value> config;
    std::optional<bool> cardStatusOk;
    manager->getConfigurationWithCompletion([&](std::optional<vplatform::Value> v) {
        order.push_back("config");
        config = std::move(v);
    });
    manager->magAndChipCardStatusEnableCompletion(true, [&](bool ok) {
        order.push_back("card status");
        cardStatusOk = ok;
    });
    // Tests for an empty optional, not for the value false: the completion must not run while the
    // command is being sent. The later EXPECT_EQ with false passes only if the completion ran and
    // reported the 6985 refusal.
    EXPECT_FALSE(cardStatusOk) << "reported before the device answered";
    unsigned long battery = 0, percentage = 0;
    manager->batteryStatusCompletion(true, [&](unsigned long s, unsigned long p) {
        order.push_back("battery");
        battery = s;
        percentage = p;
    });
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"config", "card status", "battery"}));
    EXPECT_EQ(config, (vplatform::Value{{"emv.cfg", "1.4"}, {"ctls.cfg", "2.0"}}));
    EXPECT_EQ(cardStatusOk, false);
    EXPECT_EQ(battery, 1u);
    EXPECT_EQ(percentage, 0x57u);
    // Index 1 is the second command sent. Its frame is node 01, control byte 00, length 04 and the
    // four command bytes D0600D00, followed by the check byte that addLRC() appends.
    EXPECT_EQ(device->receivedCommands()[1], MPICommandCreator::addLRC(hex("010004 D0600D00")));
}

TEST_F(OrvikSessionTest, CommandsWithoutCompletionOrFromADelegateStillTakeTheirSlot) {
    open();
    device->setAnswer(0xD061, {hex("C30163")});
    device->setAnswer(0xEEE0, {hex("DFAE010100")});
    std::optional<std::optional<P2PEStatus>> p2pe;
    // Three answers come back in order: C30163, then two P2PE statuses. If the null completion
    // took no place in the queue, C30163 would go to a later command and the last completion would
    // receive the wrong reply.
    manager->keyboardStatusBacklightSettingCompletion(0, 0, nullptr);
    MPICommandExecutor::p2peStatus(delegate);
    manager->p2peStatusWithCompletion([&](std::optional<P2PEStatus> s) { p2pe = s; });
    ASSERT_TRUE(pumpUntil([&] { return p2pe.has_value(); }));
    ASSERT_TRUE(*p2pe);
    EXPECT_EQ((*p2pe)->description(), "P2PEStatus [isInitialised=0, isPINReady=0, isSREDReady=0]");
    EXPECT_EQ(manager->delegate(), delegate);
}

TEST_F(OrvikSessionTest, WritingACommandDiscardsAHalfReceivedChain) {
    open();
    Answers answers;
    manager->queueSolicitedBlock(answers.completion());
    manager->receiveResponse(OrvikDevice::frame(1, 0x01, hex("AABB")));
    // Sending a command drops the partly collected AABB but not the completion queued above. The
    // next frame therefore starts a fresh body, and the completion gets CC instead of AABBCC.
    manager->writeData(MPICommandCreator::commandWithType(0xD0FF0000));
    manager->receiveResponse(OrvikDevice::frame(1, 0x00, hex("CC 9000")));
    ASSERT_EQ(answers.received.size(), 1u);
    EXPECT_EQ(answers.received[0]->body(), hex("CC"));
}

TEST_F(OrvikSessionTest, UnsolicitedEventsMakeOneDelegateCallChosenByTagPriority) {
    struct Case {
        const char* body;
        const char* call;
    };
    // The first body holds a card tag and a key tag, and only the card is reported. In the third,
    // text tag C4 comes before status tag C3, yet they make a single status call with the text OK,
    // so tag order within the body does not matter.
    const Case cases[] = {
        {"48020100 DFA2050135", "card"}, {"DFA2050135", "key 53"},    {"C4024F4B C30105", "status 5 OK"},
        {"C30102", "status 2 (none)"},   {"DFA2090103", "battery 3"}, {"DFAB0104 31323334", "barcode 1234"},
        {"DFA4010102", "printer 2"},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        delegate->calls.clear();
        device->sendUnsolicited(hex(c.body));
        ASSERT_TRUE(pumpUntil([&] { return !delegate->calls.empty(); }));
        settle();
        EXPECT_EQ(delegate->calls, std::vector<std::string>{c.call});
    }
    // Failed or unknown events, and events with no delegate, make no call at all.
    delegate->calls.clear();
    // The same key event as above, but with status 6F00, so its content is ignored. The next one
    // succeeds but holds a tag that the manager has no call for.
    device->sendUnsolicited(hex("DFA2050135"), 0x6F, 0x00);
    device->sendUnsolicited(hex("9F0201 00"));
    settle();
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(manager->pendingCompletionCount(), 0u);
}

TEST_F(OrvikSessionTest, ACardEventCarriesTheCardDataItHolds) {
    open();
    // After the = sign come 2512 as the expiration date and 201 as the service code; the remaining
    // 1234 belongs to neither. The masking asterisks stay in the PAN as they are.
    const std::string track2 = ";476173******0010=25122011234";
    Bytes body = hex("48 02 0304 63 02 3B00 DFAE02 02 ABCD DFAE03 01 FF");
    const Bytes t2 = OrvikDevice::tlv(0xDFAE22, Bytes(track2.begin(), track2.end()));
    body.insert(body.end(), t2.begin(), t2.end());
    device->setMaxFrameBody(8);  // chained: raw holds the joined bytes
    device->sendUnsolicited(body);
    ASSERT_TRUE(pumpUntil([&] { return delegate->card.has_value(); }));
    const CardData& card = *delegate->card;
    EXPECT_EQ(card.cardStatus->description(),
              "CardStatus [isInserted=1, isEMV=1, isMSR=0, isTrack1=0, isTrack2=1, isTrack3=0]");
    EXPECT_EQ(card.answerToReset, "3B00");
    EXPECT_EQ(card.sredData, "ABCD");
    EXPECT_EQ(card.sredKSN, "FF");
    ASSERT_TRUE(card.track2Data);
    EXPECT_EQ(card.track2Data->PAN, "476173******0010");
    EXPECT_EQ(card.track2Data->expirationDate, "2512");
    EXPECT_EQ(card.track2Data->serviceCode->stringValue(), "201");
    // raw starts with the three header bytes of a frame, followed by the joined body and two
    // status bytes, hence size + 5. The later frames' headers must not appear between the pieces.
    // Asserting the size first keeps the slice on the next line within bounds.
    ASSERT_GE(card.raw.size(), body.size() + 5);
    EXPECT_EQ(Bytes(card.raw.begin() + 3, card.raw.begin() + 3 + static_cast<long>(body.size())), body);
}

TEST(OrvikTrack2Test, MaskedTrack2Parsing) {
    struct Case {
        const char* input;
        bool parsed;
        std::optional<std::string> pan, expiry, serviceCode;
    };
    // In the second input another = stands where the expiration date would be, so the date is
    // absent and 201 is still found right after it. Without the leading semicolon nothing is
    // parsed. A field that is cut short, like the date in =25, is left empty while the PAN before
    // it is kept.
    const Case cases[] = {
        {";4761********0010=2512201000", true, "4761********0010", "2512", "201"},
        {";4761********0010==201000", true, "4761********0010", std::nullopt, "201"},
        {"4761********0010=2512201", false, {}, {}, {}},
        {";4761********0010", true, "4761********0010", std::nullopt, std::nullopt},
        {";4761=25", true, "4761", std::nullopt, std::nullopt},
        {";4761=2512", true, "4761", "2512", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto t = OrvikManager::parseMaskedTrack2(c.input);
        ASSERT_EQ(t.has_value(), c.parsed);
        if (!t) continue;
        EXPECT_EQ(t->data, c.input);
        EXPECT_EQ(t->PAN, c.pan);
        EXPECT_EQ(t->expirationDate, c.expiry);
        EXPECT_EQ(t->serviceCode ? std::optional(t->serviceCode->stringValue()) : std::nullopt,
                  c.serviceCode);
    }
    // Three characters are required. One that is not a digit counts as 0, so 2A1 reads as 201,
    // while the two characters of 20 give no service code.
    EXPECT_EQ(OrvikManager::parseServiceCode("2A1")->stringValue(), "201");
    EXPECT_FALSE(OrvikManager::parseServiceCode("20"));
}

TEST_F(OrvikSessionTest, ADisconnectTellsTheDelegateAndDropsWaitingCompletionsUncalled) {
    open();
    // The unanswered command keeps its completion waiting, so there is something to drop when the
    // link goes away.
    device->setSilent(0xD001);
    bool called = false;
    manager->getConfigurationWithCompletion([&](auto) { called = true; });
    settle();
    EXPECT_EQ(manager->pendingCompletionCount(), 1u);
    link->disconnect();
    ASSERT_TRUE(pumpUntil([&] { return !manager->isConnected(); }));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"disconnect ORV-0001"});
    EXPECT_EQ(manager->pendingCompletionCount(), 0u);
    EXPECT_FALSE(called);
    // Without a session a command's frame is dropped; its completion waits for the next close.
    manager->getConfigurationWithCompletion([&](auto) { called = true; });
    EXPECT_EQ(manager->pendingCompletionCount(), 1u);
    manager->closeSession();
    EXPECT_EQ(manager->pendingCompletionCount(), 0u);
    EXPECT_FALSE(called);
}

// A delegate or completion that, before it returns, waits for another thread which calls the manager.
// The wait is bounded: called out under the manager's lock, it sees the other thread stuck instead of
// hanging the test, and the thread is joined once the callee has returned.
struct WaitsForAnotherThread {
    std::shared_ptr<OrvikManager> manager;
    std::thread other;
    std::optional<bool> otherGotThrough;

    void wait() {
        // The promise is shared with the thread because wait() may give up after three seconds and
        // return while the thread is still blocked; set_value() must then still have a live
        // promise to act on.
        auto through = std::make_shared<std::promise<void>>();
        auto future = through->get_future();
        other = std::thread([m = manager, through] {
            (void)m->pendingCompletionCount();
            through->set_value();
        });
        otherGotThrough = future.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    }
    // Destroying a joinable std::thread ends the program, so the join must happen here even after
    // a timeout. By then the callee has returned and the thread can finish. For the same reason
    // wait() may run only once per object: it assigns to the thread member.
    ~WaitsForAnotherThread() {
        if (other.joinable()) other.join();
    }
};

class WaitingDelegate : public testing::RecordingDelegate {
  public:
    // Holds a reference only, so the waiter must outlive every callback this delegate can still
    // receive.
    explicit WaitingDelegate(WaitsForAnotherThread& waiter) : waiter_(waiter) {}
    void orvikManagerKeyPressed(OrvikManager& m, unsigned long keyCode) override {
        waiter_.wait();
        RecordingDelegate::orvikManagerKeyPressed(m, keyCode);
    }
    void orvikManagerAccessoryDidDisconnect(OrvikManager& m, const std::shared_ptr<Accessory>& a) override {
        waiter_.wait();
        RecordingDelegate::orvikManagerAccessoryDidDisconnect(m, a);
    }

  private:
    WaitsForAnotherThread& waiter_;
};

TEST_F(OrvikSessionTest, CallOutsMayWaitForAnotherThreadThatCallsTheManager) {
    struct Case {
        const char* name;
        std::function<void(WaitsForAnotherThread&)> trigger;
    };
    const Case cases[] = {
        {"event to the delegate",
         [&](WaitsForAnotherThread&) { device->sendUnsolicited(hex("DFA2050135")); }},
        {"answer to a completion",
         [&](WaitsForAnotherThread& waiter) {
             manager->getConfigurationWithCompletion([&waiter](auto) { waiter.wait(); });
         }},
        {"disconnect notice", [&](WaitsForAnotherThread&) { link->disconnect(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitsForAnotherThread waiter{manager, {}, std::nullopt};
        auto waiting = std::make_shared<WaitingDelegate>(waiter);
        manager->closeSession();
        link->disconnect();
        // Each round gets a new device and link, since the last one may have been disconnected.
        // The waiting delegate is set only after open(), so that closing the old session cannot
        // trigger its single wait.
        device = std::make_shared<OrvikDevice>();
        link = device->connectInProcess();
        open();
        manager->setDelegate(waiting);
        c.trigger(waiter);
        ASSERT_TRUE(pumpUntil([&] { return waiter.otherGotThrough.has_value(); }));
        EXPECT_TRUE(*waiter.otherGotThrough) << "the other thread was kept out of the manager";
        // Puts the recording delegate back before the waiter goes out of scope. Otherwise the
        // closing and disconnecting in the next round could reach a delegate whose waiter no
        // longer exists.
        manager->setDelegate(delegate);
    }
}

TEST_F(OrvikSessionTest, CommandsFromAnotherThreadMeetAnswersServedOnTheSessionsLoop) {
    open();
    // Atomic, so the count holds whichever thread runs the completions. It is declared before the
    // caller thread and thus outlives it, which matters because the posted work refers to it.
    std::atomic<int> answered{0};
    vplatform::RunLoopThread caller("lumeko-caller");
    for (int i = 0; i < 20; ++i) {
        caller.post([&] {
            manager->batteryStatusCompletion(true, [&](unsigned long status, unsigned long) {
                if (status == 1) ++answered;
            });
        });
    }
    ASSERT_TRUE(pumpUntil([&] { return answered.load() == 20; }));
    caller.stop();
    EXPECT_EQ(manager->pendingCompletionCount(), 0u);
}

TEST_F(OrvikSessionTest, WritesLargerThanTheLinkTakesGoOutInPieces) {
    link->setMaxBytesPerWrite(3);
    open();
    std::optional<bool> shown;
    manager->displayTextCompletion("Insert card", [&](bool ok) { shown = ok; });
    ASSERT_TRUE(pumpUntil([&] { return shown.has_value(); }));
    EXPECT_TRUE(*shown);
    // The device must see one whole command even though the link accepts three bytes at a time.
    // The comparison also fixes the flags: displayTextCompletion() sends the same bytes as the
    // executor does with all three switched on.
    const Bytes expected = MPICommandExecutor::displayTextCommandIsFourRowIsBacklightOnIsUTF8Encoding(
        "Insert card", true, true, true);
    EXPECT_EQ(device->receivedCommands(), std::vector<Bytes>{expected});
    EXPECT_EQ(Bytes(expected.begin() + 3, expected.begin() + 7), hex("D2010081"));
}

}  // namespace
}  // namespace draviton
