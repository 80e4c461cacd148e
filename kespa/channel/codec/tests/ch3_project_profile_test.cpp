// Every project code's facts, as the channel's behaviour had them before they became one table, and
// what the frame builder does with them.
#include "kespa/channel/ch3_project_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "kespa/channel/codec/ch3_command_format_builder.h"
#include "kespa/channel/codec/ch3_hex.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Value;

struct Expected {
    std::int32_t code;
    // Project table row: callback code, output and input rate, volume, history, audio, BTv2, BTv4.
    bool row;
    std::int32_t callback;
    double out, in;
    double volume;
    bool history, audio, btv2, btv4;
    // Audio: ends by length, decoder rates, background volume polling, signals on the worker.
    bool byLength;
    CH3_DecoderRates rates;
    bool polls, signalOnWorker;
    // Frames: old-format frames and their preamble, format kept on audio, current protocol, reader.
    CH3_OldCommandFrames old;
    std::int32_t preamble;
    bool keepsFormat, current;
    CH3_ReceivedFrames received;
    // Bluetooth.
    bool btProtocol;
    CH3_BtReassembly reassembly;
    bool bt2ReaderProtocol, bt2Wrapped;
    bool bleReader, bleDataOnly, bleStandalone, bleByIdentifier, broadcast, acked;
};

using O = CH3_OldCommandFrames;
using R = CH3_ReceivedFrames;
using B = CH3_BtReassembly;
using D = CH3_DecoderRates;

// Written out from the comparisons the channel layer made: "code == 4 || code == 7 || code == 13"
// for the decoder rates, "code == 2 || code == 7 || code == 13" for a BLE reader, and so on.
const Expected kExpected[] = {
    // clang-format off
    //  row  cb  out    in    vol      hist  audio  bt2    bt4    len    rates     poll   worker old                 pre keep   cur    received     btP    reassembly      b2RP   b2W    bleR   data   stand  ident  bcast  acked
    {-1, false, 0, 0,     0,    1.0,     false, false, false, false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    {0,  true,  4, 4000,  2000, 0.8505f, false, true,  false, false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    {1,  true,  3, 11025, 7350, 1.0,     false, true,  false, false, true,  D::Dual,   true,  false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    {2,  true,  3, 3000,  4000, 1.0,     false, true,  false, false, true,  D::Dual,   true,  false, O::None,             0, false, false, R::None, false, B::None,        false, false, true,  false, false, true,  false, false},
    {3,  true,  1, 3100,  2000, 0.8f,    false, true,  false, false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    {4,  true,  3, 3000,  4000, 0.8505f, true,  true,  false, false, false, D::DualWithOption, false, true, O::C05AudioOrC04, 16, true, false, R::C05, false, B::None,     false, false, false, false, false, false, false, false},
    {5,  true,  6, 3150,  2000, 0.8505f, true,  true,  true,  false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, true,  false, false, false, false, false, false},
    {6,  true,  4, 4000,  2000, 0.8505f, false, true,  false, false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    {7,  true,  3, 11025, 7350, 0.8505f, true,  true,  true,  true,  false, D::DualWithOption, false, false, O::C05,   16, false, false, R::C05, true,  B::Stuffed,     true,  true,  true,  false, false, true,  false, false},
    {8,  true,  4, 4009,  2000, 0.8505f, false, true,  false, false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    {9,  true,  4, 4000,  2000, 0.8505f, false, true,  false, false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    {10, true,  5, 3000,  4000, 1.0,     true,  false, false, true,  false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, true,  false, false, false, false},
    {11, true,  4, 4009,  2000, 0.8505f, false, false, false, true,  false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, true,  true,  true,  false, true},
    {12, true,  4, 4009,  2000, 0.8505f, false, false, false, true,  false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, true,  true,  true,  true,  false},
    {13, true,  4, 11025, 7350, 0.8505f, false, true,  true,  true,  false, D::DualWithOption, false, false, O::InitialisationOnly, 32, true, true, R::C11, true, B::C11ByLength, true, true, true, false, false, true, false, false},
    {14, false, 0, 0,     0,    1.0,     false, false, false, false, false, D::Single, false, false, O::None,             0, false, false, R::None, false, B::None,        false, false, false, false, false, false, false, false},
    // clang-format on
};

TEST(ProjectProfile, EveryCodeHasTheFactsTheChannelHadForIt) {
    for (const auto& e : kExpected) {
        SCOPED_TRACE(e.code);
        const auto& p = CH3_ProjectProfile::of(e.code);
        EXPECT_EQ(p.hasSettings, e.row);
        if (e.row) {
            EXPECT_EQ(p.code, e.code);
        }
        EXPECT_EQ(p.audioCallbackCode, e.callback);
        EXPECT_EQ(p.outputFrequency, e.out);
        EXPECT_EQ(p.inputFrequency, e.in);
        EXPECT_EQ(static_cast<double>(p.audioVolume), e.volume);
        EXPECT_EQ(p.isEnableCommandHistory, e.history);
        EXPECT_EQ(p.isEnableAudio, e.audio);
        EXPECT_EQ(p.isEnableBTv2, e.btv2);
        EXPECT_EQ(p.isEnableBTv4, e.btv4);
        EXPECT_EQ(p.endDetection == CH3_EndDetection::ByLength, e.byLength);
        EXPECT_EQ(p.decoderRates, e.rates);
        EXPECT_EQ(p.pollsVolumeInBackground, e.polls);
        EXPECT_EQ(p.signalOnSendAndDecodeThread, e.signalOnWorker);
        EXPECT_EQ(p.oldCommandFrames, e.old);
        EXPECT_EQ(p.oldFramePreambleBytes, e.preamble);
        EXPECT_EQ(p.audioOldCommandKeepsFormat, e.keepsFormat);
        EXPECT_EQ(p.isCurrentProtocol, e.current);
        EXPECT_EQ(p.receivedFrames, e.received);
        EXPECT_EQ(p.bluetoothCommandProtocol, e.btProtocol);
        EXPECT_EQ(p.btReassembly, e.reassembly);
        EXPECT_EQ(p.btv2PassesReaderProtocolAnswers, e.bt2ReaderProtocol);
        EXPECT_EQ(p.btv2PassesWrappedAnswers, e.bt2Wrapped);
        EXPECT_EQ(p.bleReader, e.bleReader);
        EXPECT_EQ(p.bleDataOnly, e.bleDataOnly);
        EXPECT_EQ(p.bleStandalone, e.bleStandalone);
        EXPECT_EQ(p.bleReportsDisconnectByIdentifier, e.bleByIdentifier);
        EXPECT_EQ(p.bleSettingsBroadcast, e.broadcast);
        EXPECT_EQ(p.bleAckedBlocks, e.acked);
    }
    // Far outside the table too.
    EXPECT_FALSE(CH3_ProjectProfile::of(-2147483647 - 1).hasSettings);
    EXPECT_FALSE(CH3_ProjectProfile::of(2147483647).hasSettings);
    EXPECT_EQ(CH3_ProjectProfile::codes().size(), 14u);
}

// The builder loads a code's row whole; a code without one leaves the previous row in place.
TEST(ProjectProfile, TheFrameBuilderLoadsTheRow) {
    for (const auto& e : kExpected) {
        SCOPED_TRACE(e.code);
        CH3_CommandFormatBuilder b;
        b.setBBProjectCode(CH3_Project_OroPad);
        b.setDefaultSettingByBBProjectCode();
        b.setBBProjectCode(e.code);
        b.setDefaultSettingByBBProjectCode();
        const auto& kept = e.row ? e : kExpected[8];  // the OroPad row
        EXPECT_EQ(b.audioCallbackCode(), kept.callback);
        EXPECT_EQ(b.outputFrequency(), kept.out);
        EXPECT_EQ(b.inputFrequency(), kept.in);
        EXPECT_EQ(b.audioVolume(), kept.volume);
        EXPECT_EQ(b.isEnableCommandHistory(), kept.history);
        EXPECT_EQ(b.isEnableAudio(), kept.audio);
        EXPECT_EQ(b.isEnableBTv2(), kept.btv2);
        EXPECT_EQ(b.isEnableBTv4(), kept.btv4);
    }
}

// The old-format frame each code builds for a plain command and for the initialisation, with and
// without the audio wrapping.
TEST(ProjectProfile, OldFormatFramesFollowTheRow) {
    struct Case {
        std::int32_t code;
        std::size_t plainWrapped, plainBare;  // frame lengths of command 0x21 with one data byte
        std::size_t initWrapped, initBare;    // the same for the initialisation 0x50
        std::size_t c04;                      // command format 1
    };
    // Bare C05 of one data byte: ID, status, two length bytes, data, CRC = 6; wrapped adds P zero
    // bytes, the sync byte and one trailing zero. C04 is 80 + 1 + 3 + data + 1.
    const Case cases[] = {
        {2, 0, 0, 0, 0, 0},
        {4, 6 + 18, 6 + 18, 6 + 18, 6 + 18, 86},
        {7, 6 + 18, 6, 6 + 18, 6, 6 + 18},
        {13, 0, 0, 6 + 34, 6, 6 + 34},
        {11, 0, 0, 0, 0, 0},
        {-1, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CH3_CommandFormatBuilder b;
        b.setBBProjectCode(c.code);
        b.setDefaultSettingByBBProjectCode();
        const Bytes data{0x01};
        const auto frame = [&](std::uint8_t id, bool wrapped, std::int32_t format) {
            return b
                .getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummyCommandFormatCommandDataDict(
                    id, 0, data, wrapped, wrapped, format, Value())
                .size();
        };
        EXPECT_EQ(frame(0x21, true, 0), c.plainWrapped);
        EXPECT_EQ(frame(0x21, false, 0), c.plainBare);
        EXPECT_EQ(frame(0x50, true, 0), c.initWrapped);
        EXPECT_EQ(frame(0x50, false, 0), c.initBare);
        EXPECT_EQ(frame(0x50, true, 1), c.c04);
    }
}

}  // namespace
}  // namespace draviton
