// Frames as they go out (builder, stuffing) and come back (validator, stuffing reassembly).
#include <gtest/gtest.h>

#include <random>

#include "kespa/channel/ch3_btv2_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_generic_channel_controller_delegate.h"
#include "kespa/channel/ch3_usb_scan_and_connection_delegate.h"
#include "kespa/channel/codec/ch3_byte_stuffing.h"
#include "kespa/channel/codec/ch3_command_format_builder.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_validate_signal_result.h"
#include "kespa/channel/codec/tests/codec_test_support.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "platform/core/log.h"
#include "platform/store/device_info.h"

using namespace draviton;
using vplatform::Bytes;
using vplatform::Value;

namespace {

using draviton::codec_test::h;
using draviton::codec_test::hex;

// Turns hex text into a binary Value, so expected dictionaries compare against binary data and not
// against a string of hex digits.
Value bin(std::string_view text) { return Value::binary(h(text)); }

// Appends the CRC-8 of everything so far.
std::string withCrc(std::string_view text) {
    std::string out(text);
    // The CRC is taken over the decoded bytes, not over the hex characters, and is added as two
    // more digits. Expected frames built this way share the CRC routine, so they check layout and
    // coverage and not the CRC algorithm itself.
    ch3_hex::appendByte(out, CH3_getCRC8_CCITT(h(text)));
    return out;
}

// Returns a builder with one project's settings loaded. The code has to be set before the load,
// because the load picks its row by that code.
CH3_CommandFormatBuilder builderFor(int project) {
    CH3_CommandFormatBuilder b;
    b.setBBProjectCode(project);
    b.setDefaultSettingByBBProjectCode();
    return b;
}

// ---- Builder ----------------------------------------------------------------------------------------

TEST(FrameBuilder, InitialisationCommandOverBluetoothIsAStuffedC05) {
    // Project 13 uses C11 frames, but command 50 leaves through the same call in the older C05
    // layout: command 50, flag byte 80, length 0000, CRC F7 and one trailing 00.
    auto b = builderFor(13);
    const Bytes frame = b.getWholeCommandData_C11(Value{{"apiCommandID", "50"}});
    EXPECT_EQ(hex(frame), "50800000F700");
    // None of the six bytes is AA, BB or CC, so stuffing adds only the AA in front and the BB
    // behind.
    EXPECT_EQ(hex(CH3_ByteStuffing::addByteStuffing(frame)), "AA50800000F700BB");
    // A resend sets the lowest bit of the flag byte, 80 to 81. Only the first two bytes are
    // compared, as the CRC changes with them.
    EXPECT_EQ(hex(b.getWholeCommandData_C11(Value{{"apiCommandID", "50"}, {"isResend", true}})).substr(0, 4),
              "5081");
    // On audio: 32 zero bytes and the sync byte first.
    const Bytes audio = b.getWholeCommandData_C11(Value{{"apiCommandID", "50"}, {"isAudioCommand", true}});
    // 64 zero digits are the 32 preamble bytes. The frame after the sync byte is the Bluetooth one
    // byte for byte, without the stuffing that Bluetooth adds later.
    EXPECT_EQ(hex(audio), std::string(64, '0') + "01" + "50800000F700");
}

TEST(FrameBuilder, C05Layouts) {
    // No project is loaded here: the layout under test follows from the call's arguments alone.
    CH3_CommandFormatBuilder b;
    struct Case {
        const char* name;
        std::uint8_t cmd, resend;
        const char* data;
        int preamble, dummy, format;
        Value dict;
        std::string expected;
    };
    // The sync byte 01 appears only together with a preamble, and the CRC starts at the command
    // byte, leaving out preamble, sync and dummy. In the second byte, 01 marks a resend, 40
    // encryption and 20 a TLV payload. The last two depend on the key being present, not on its
    // value: false still gives 40 and null still gives 20, so 20 with a resend is 21. Format 80,
    // written in decimal, gives the byte 0x80 and leaves the TLV mark out. 0xF1 ignores the resend
    // argument, and 0x55 ignores preamble and dummy too.
    const Case cases[] = {
        {"no preamble, no sync", 0x21, 0, "0102", 0, 0, 0, Value(),
         withCrc("2100"
                 "0002"
                 "0102")},
        {"preamble, sync, dummy", 0x21, 1, "", 2, 1, 0, Value(),
         "0000"
         "01" +
             withCrc("2101"
                     "0000") +
             "00"},
        {"format 80", 0x30, 0, "AA", 0, 0, 80, Value{{"isPayloadWithTlvData", 1}},
         withCrc("3080"
                 "0001"
                 "AA")},
        {"encryption key present", 0x30, 0, "", 0, 0, 0, Value{{"isEnabledChannelEncryption", false}},
         withCrc("3040"
                 "0000")},
        {"TLV payload key present", 0x30, 1, "", 0, 0, 0, Value{{"isPayloadWithTlvData", Value()}},
         withCrc("3021"
                 "0000")},
        {"acknowledgement: no status, no length", 0xF1, 1, "0102", 0, 0, 0, Value(),
         withCrc("F1"
                 "0102")},
        {"start-up command is its data", 0x55, 0, "5507003F000003E801CE", 16, 1, 0, Value(),
         "5507003F000003E801CE"},
    };
    for (const auto& c : cases) {
        const Bytes frame =
            b.getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
                c.cmd, c.resend, h(c.data), c.preamble, c.dummy, c.format, c.dict);
        EXPECT_EQ(hex(frame), c.expected) << c.name;
    }
}

TEST(FrameBuilder, OldFormatChoiceByProject) {
    const Bytes data = h("0102");
    // The plain C05 frame for this data, shared by several rows below, which differ only in what
    // is put around it.
    const std::string c05 = withCrc(
        "2100"
        "0002"
        "0102");
    struct Case {
        int project;
        std::uint8_t cmd;
        bool preamble, dummy;
        int format;
        std::string expected;
    };
    // An empty expected string means that the builder declines the command. Project 13 puts 32
    // zero bytes before command 50, while projects 7 and 4 put 16 before a C05 frame. Project 7
    // follows the preamble and dummy flags, but project 4 adds both even when they are false. For
    // project 4, format 1 switches to C04, with 80 zero bytes and FF in the second place.
    const Case cases[] = {
        {13, 0x50, true, true, 0,
         std::string(64, '0') + "01" +
             withCrc("5080"
                     "0002"
                     "0102") +
             "00"},
        {13, 0x21, true, true, 0, ""},  // the current protocol's other commands are C11 frames
        {7, 0x21, true, true, 0, std::string(32, '0') + "01" + c05 + "00"},
        {7, 0x21, false, false, 0, c05},
        {4, 0x21, false, false, 0, std::string(32, '0') + "01" + c05 + "00"},  // flags ignored
        {4, 0x21, false, false, 1,
         std::string(160, '0') + "01" +
             withCrc("21FF"
                     "0102") +
             "00"},  // C04
        {2, 0x21, true, true, 0, ""},
    };
    for (const auto& c : cases) {
        auto b = builderFor(c.project);
        const Bytes frame =
            b.getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummyCommandFormatCommandDataDict(
                c.cmd, 0, data, c.preamble, c.dummy, c.format, Value());
        EXPECT_EQ(hex(frame), c.expected) << c.project << " " << int(c.cmd);
    }
    // The short overload gives the same frame as the long one with preamble and dummy both
    // requested.
    EXPECT_EQ(hex(builderFor(7).getWholeCommandDataIsResendDataOut(0x21, 0, data)),
              std::string(32, '0') + "01" + c05 + "00");
}

TEST(FrameBuilder, C04LengthByteAndPlayTime) {
    auto b = builderFor(4);
    // The second byte is FF here for three data bytes, just as it is for two in the table above,
    // so it carries no real length. The resend argument of 1 leaves no trace in the frame either.
    const Bytes frame = b.getWholeCommandData_C04IsResendDataOut(0x1B, 1, h("010203"));
    EXPECT_EQ(hex(frame), std::string(160, '0') + "01" +
                              withCrc("1BFF"
                                      "010203") +
                              "00");
    // Play time is the number of bits over the project's output frequency. This frame has 80 + 1 +
    // 2 + 3 + 1 + 1 = 88 bytes, so 704 bits at 3000 give about 0.235 seconds.
    EXPECT_DOUBLE_EQ(b.signalPlayingTime(), frame.size() * 8 / 3000.0);
    const double before = b.signalPlayingTime();
    b.getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
        0x55, 0, h("01"), 0, 0, 0, Value());
    EXPECT_DOUBLE_EQ(b.signalPlayingTime(), before);  // the start-up command leaves it alone
}

TEST(FrameBuilder, C11HeadersAndAudioWrapping) {
    auto b = builderFor(13);
    // With no keys at all the four header bytes are zero: status, block indexes and a two-byte
    // length. Their CRC is zero as well, which gives five zero bytes.
    EXPECT_EQ(hex(b.getWholeCommandData_C11(Value::object())), "0000000000");  // channel ACK
    // The channel status goes into the first header byte, so status 1 changes that byte and the
    // CRC and nothing else.
    EXPECT_EQ(hex(b.getWholeCommandData_C11(Value{{"intChannelStatus", 1}})), withCrc("01000000"));  // NACK
    // A maxBlockIndex of 2 marks the data as one block of a larger payload. The builder must not
    // wrap it in a command header again, so the command ID does not show up in the frame.
    const Value block{{"apiCommandID", "8001"},
                      {"apiCommandData", bin("0A0B")},
                      {"maxBlockIndex", 2},
                      {"currentBlockIndex", 1},
                      {"isResend", true}};
    // In the first byte 40 is the resend mark. The second byte, 21, holds the highest block index
    // 2 in its upper half and the current index 1 in its lower half. The length 0002 counts the
    // data alone.
    EXPECT_EQ(hex(b.getWholeCommandData_C11(block)), withCrc("4021"
                                                             "0002"
                                                             "0A0B"));  // a ready block, unchanged

    // The status 0x105 does not fit in one byte, and only its low byte 05 reaches the payload.
    const Value command{{"apiCommandID", "8001"}, {"apiCommandData", bin("0A0B")}, {"cCommandStatus", 0x105}};
    // A command that is not a ready block gets an inner frame with its own CRC: ID, status,
    // two-byte data length, data, CRC. That makes 2 + 1 + 2 + 2 + 1 = 8 bytes, which is the outer
    // length 0008 below.
    const std::string payload = withCrc(
        "8001"
        "05"
        "0002"
        "0A0B");
    EXPECT_EQ(hex(b.getWholeCommandData_C11(command)), withCrc("0000"
                                                               "0008" +
                                                               payload));
    // The 13 bytes are 4 of header, 8 of payload and 1 of CRC. Play time is set for a Bluetooth
    // frame too, at the 11025 output frequency of project 13.
    EXPECT_DOUBLE_EQ(b.signalPlayingTime(), 13 * 8 / 11025.0);

    auto& device = vplatform::DeviceInfo::sharedInstance();
    // On audio one volume byte, chosen by the phone model, stands between the sync byte and the
    // header. These two models cover both a 00 and a 10.
    for (const auto& [machine, volume] : {std::pair{"iPhone12,1", "00"}, std::pair{"iPhone8,1", "10"}}) {
        device.setMachine(machine);
        Value audio = command;
        audio["isAudioCommand"] = true;
        // The audio CRC covers the volume byte; the Bluetooth one starts at header 1.
        EXPECT_EQ(hex(b.getWholeCommandData_C11(audio)), std::string(64, '0') + "01" +
                                                             withCrc(std::string(volume) +
                                                                     "0000"
                                                                     "0008" +
                                                                     payload) +
                                                             "00")
            << machine;
    }
    // DeviceInfo is one shared object, so the machine name set in the loop would otherwise still
    // be in force for later tests in the same process.
    device.resetForTesting();
}

TEST(FrameBuilder, EncryptedPayloadDecryptsUnderTheSessionKey) {
    auto b = builderFor(13);
    // Sixteen hex digits, so the key is eight bytes once decoded. The command takes it as text,
    // while the decryption below needs the bytes.
    const std::string key = "0123456789ABCDEF";
    const Value command{{"apiCommandID", "8001"},
                        {"apiCommandData", bin("0A0B0C")},
                        {"isEnabledChannelEncryption", true},
                        {"sessionToken", key}};
    const Value channel = b.getChannelData_C11(command);
    ASSERT_TRUE(channel.is_object());
    // The remark is a lock symbol that goes with an encrypted command.
    EXPECT_EQ(channel["sendRemarks"], "\U0001F510");
    const Bytes cipher = vplatform::dataOf(channel["channelData"]);
    ASSERT_EQ(cipher.size(), 16u);  // 9-byte payload padded to two blocks
    auto& util = CH3_UtilityController::sharedController();
    // The payload is checked by decrypting it and then removing the padding: 9 bytes are filled up
    // to 16, so 7 padding bytes must go. What remains is the ordinary inner frame with its CRC,
    // and the status is 00 because the command gave none.
    const Bytes plain = util.decrypt_DESKeyDataIsCBC(cipher, h(key), true);
    EXPECT_EQ(hex(util.removePKCS7PaddingWithData(plain)), withCrc("8001"
                                                                   "00"
                                                                   "0003"
                                                                   "0A0B0C"));
    // The readable dump never shows the clear data of an encrypted command.
    EXPECT_EQ(channel["commandDebugLog"].get<std::string>().find("0A0B0C"), std::string::npos);

    // Building the same command a second time has to give the same cipher text, because the frame
    // is compared with the cipher from the first call. A random initial vector or padding would
    // break this test.
    const Bytes frame = b.getWholeCommandData_C11(command);
    // The first byte 80 marks encryption. The length 0010 is the 16 bytes of cipher text, not the
    // 9 bytes of clear payload, and the outer CRC covers the cipher text, so a receiver can check
    // the frame before decrypting it.
    EXPECT_EQ(hex(frame), withCrc("8000"
                                  "0010" +
                                  hex(cipher)));
}

TEST(FrameBuilder, EncryptionWithoutAUsableKeyBuildsNothing) {
    // The cases include a missing token, one that decodes to just two bytes, and a number in place
    // of text. None may fall back to sending the command in the clear.
    for (const Value& token : {Value(), Value(""), Value("0123"), Value(12)}) {
        auto b = builderFor(13);
        Value command{{"apiCommandID", "8001"},
                      {"apiCommandData", bin("0A0B0C")},
                      {"isEnabledChannelEncryption", true}};
        // The null case leaves the key out of the dictionary altogether instead of storing a null
        // under it.
        if (!token.is_null()) command["sessionToken"] = token;
        // A new capture for each token means that a message logged for an earlier one cannot
        // satisfy the check for this one.
        vplatform::LogCapture logs;
        EXPECT_TRUE(b.getChannelData_C11(command).is_null()) << token.dump();
        EXPECT_TRUE(b.getWholeCommandData_C11(command).empty()) << token.dump();
        EXPECT_TRUE(logs.contains("session key")) << token.dump();
    }
}

TEST(FrameBuilder, ProjectTable) {
    auto b = builderFor(13);
    EXPECT_EQ(b.audioCallbackCode(), 4);
    EXPECT_EQ(b.outputFrequency(), 11025);
    EXPECT_EQ(b.inputFrequency(), 7350);
    // The setting has float precision and is read back as a double. The float nearest to 0.8505
    // differs from the double 0.8505, so the expected value takes the same route to allow an exact
    // comparison.
    EXPECT_EQ(b.audioVolume(), static_cast<double>(0.8505f));
    EXPECT_TRUE(b.isEnableAudio() && b.isEnableBTv2() && b.isEnableBTv4());
    EXPECT_FALSE(b.isEnableCommandHistory());
    // The rows cover codes 0 to 13, so these lie just above, just below and far outside the table.
    // The values loaded for project 13 must stay in place.
    for (int code : {14, -1, 100}) {
        b.setBBProjectCode(code);
        b.setDefaultSettingByBBProjectCode();  // unknown codes change nothing
        EXPECT_EQ(b.outputFrequency(), 11025) << code;
    }
    b.setBBProjectCode(3);
    b.setDefaultSettingByBBProjectCode();
    EXPECT_EQ(b.audioVolume(), static_cast<double>(0.8f));
    EXPECT_EQ(b.outputFrequency(), 3100);
    b.setBBProjectCode(10);
    b.setDefaultSettingByBBProjectCode();
    EXPECT_TRUE(b.isEnableCommandHistory() && b.isEnableBTv4());
    EXPECT_FALSE(b.isEnableAudio() || b.isEnableBTv2());
}

TEST(FrameBuilder, EveryProjectRowLoadsItsWholeRow) {
    struct Row {
        // Projects with identical settings share one row here. Together the rows name the 14 codes
        // from 0 to 13, so a new project needs an entry in this table.
        std::vector<int> codes;
        int callback;
        double out, in;
        float volume;
        bool history, audio, btv2, btv4;
    };
    const Row rows[] = {
        {{0, 6, 9}, 4, 4000, 2000, 0.8505f, false, true, false, false},
        {{1}, 3, 11025, 7350, 1.0f, false, true, false, false},
        {{2}, 3, 3000, 4000, 1.0f, false, true, false, false},
        {{3}, 1, 3100, 2000, 0.8f, false, true, false, false},
        {{4}, 3, 3000, 4000, 0.8505f, true, true, false, false},
        {{5}, 6, 3150, 2000, 0.8505f, true, true, true, false},
        {{7}, 3, 11025, 7350, 0.8505f, true, true, true, true},
        {{8}, 4, 4009, 2000, 0.8505f, false, true, false, false},
        {{10}, 5, 3000, 4000, 1.0f, true, false, false, true},
        {{11, 12}, 4, 4009, 2000, 0.8505f, false, false, false, true},
        {{13}, 4, 11025, 7350, 0.8505f, false, true, true, true},
    };
    for (const auto& row : rows) {
        // Between them the three starting rows differ from every row in every field, so a field that
        // the load forgets shows up.
        for (const auto& [code, start] : [&] {
                 // Pairs each code of the row with the starting projects 3, 7 and 10. The 14 codes
                 // therefore give 42 combinations.
                 std::vector<std::pair<int, int>> pairs;
                 for (int c : row.codes)
                     for (int from : {3, 7, 10}) pairs.emplace_back(c, from);
                 return pairs;
             }()) {
            // Adds both project codes to a failure message, since the checks below look alike for
            // all pairs.
            SCOPED_TRACE(std::to_string(code) + " loaded over " + std::to_string(start));
            // The starting project is loaded first and the tested one on top of it, in the same
            // builder. With a fresh builder, a field that the load skips could match by its
            // default value.
            auto b = builderFor(start);
            b.setBBProjectCode(code);
            b.setDefaultSettingByBBProjectCode();
            EXPECT_EQ(b.audioCallbackCode(), row.callback);
            EXPECT_EQ(b.outputFrequency(), row.out);
            EXPECT_EQ(b.inputFrequency(), row.in);
            EXPECT_EQ(b.audioVolume(), static_cast<double>(row.volume));
            EXPECT_EQ(b.isEnableCommandHistory(), row.history);
            EXPECT_EQ(b.isEnableAudio(), row.audio);
            EXPECT_EQ(b.isEnableBTv2(), row.btv2);
            EXPECT_EQ(b.isEnableBTv4(), row.btv4);
        }
    }
}

// ---- Validator --------------------------------------------------------------------------------------

struct Observed {
    // Counts reports, so a test can tell a frame that was rejected from one that gave no report at
    // all.
    int calls = 0;
    // Stays at -1 until the observer runs for the first time.
    std::int32_t state = -1;
};

// Returns a validator that writes its reports into the given record. The record is held by
// reference and must outlive the validator. The callback uses the validator passed to it and not
// the local one, whose address may no longer hold after the return.
CH3_ValidateSignalResult observedValidator(Observed& seen) {
    CH3_ValidateSignalResult v;
    v.setObserver([&seen](CH3_ValidateSignalResult& r) {
        ++seen.calls;
        seen.state = r.getCmdOrAckValidationState();
    });
    return v;
}

// The command table is held as handed over: a shared table as that same object, so that the owner's
// next hand-over of it is told apart from a changed table by its address; a copied one by value.
TEST(FrameValidator, CommandTableIsHeldAsHandedOver) {
    CH3_ValidateSignalResult v;
    EXPECT_EQ(v.cmdSetDict(), Value::object());
    const auto first = std::make_shared<const Value>(Value{{"HostCmd_A_0x8001", "8001"}});
    // Same key but another value, so a comparison of keys alone would miss the change.
    const auto changed = std::make_shared<const Value>(Value{{"HostCmd_A_0x8001", "8002"}});
    v.setCmdSetDict(first);
    // Compares pointers, not contents: the validator has to keep the very object it was handed.
    EXPECT_EQ(v.sharedCmdSetDict(), first);
    v.setCmdSetDict(changed);
    EXPECT_EQ(v.sharedCmdSetDict(), changed);
    EXPECT_EQ(v.cmdSetDict(), *changed);
    v.setCmdSetDict(Value(*first));
    // Handing over a plain Value makes a new object, so the address differs although the contents
    // are equal.
    EXPECT_NE(v.sharedCmdSetDict(), first);
    EXPECT_EQ(v.cmdSetDict(), *first);
    // A null pointer is turned into an empty table, so a reader of cmdSetDict still gets an
    // object.
    v.setCmdSetDict(std::shared_ptr<const Value>());
    EXPECT_EQ(v.cmdSetDict(), Value::object());
}

TEST(FrameValidator, C05Table) {
    const Bytes special = h("1122");
    std::string check;
    ch3_hex::appendByte(check, CH3_getSpecialCheckByte(special));
    struct Case {
        const char* name;
        std::string frame;
        int calls;
        std::int32_t state;
        std::string data;
    };
    // State 1 is accepted, 2 a CRC error and 3 a format error; zero calls means that the observer
    // stays silent. For 0x27 and 0x43 the length also counts a check byte after the data: length 3
    // is 1122 plus that byte, and only 1122 is delivered. With length 1 no data is left and the
    // frame is accepted with an empty result. A wrong check byte is a format error even though the
    // CRC is right. Rejected frames leave the data empty.
    const Case cases[] = {
        {"plain frame with trailing zeros",
         withCrc("2101"
                 "0002"
                 "0A0B") +
             "0000",
         1, 1, "0A0B"},
        {"acknowledgement",
         withCrc("F1"
                 "0102"),
         1, 1, "0102"},
        {"short acknowledgement", "F10102", 1, 3, ""},
        {"start-up answer taken whole", "660700FF", 1, 1, "660700FF"},
        {"too short for its length",
         withCrc("2100"
                 "0005"
                 "0A0B"),
         1, 3, ""},
        {"bad CRC",
         "2100"
         "0002"
         "0A0B"
         "00",
         1, 2, ""},
        {"still stuffed: no report",
         "AA00"
         "0002"
         "0A0B"
         "00",
         0, -1, ""},
        {"0x27 with a length of one",
         withCrc("2700"
                 "0001"
                 "55"),
         1, 1, ""},
        {"0x27 with a good check byte",
         withCrc("2700"
                 "0003"
                 "1122" +
                 check),
         1, 1, "1122"},
        {"0x43 with a bad check byte",
         withCrc("4300"
                 "0003"
                 "1122" +
                 hex(Bytes{static_cast<std::uint8_t>(CH3_getSpecialCheckByte(special) ^ 1)})),
         1, 3, ""},
        {"empty input", "", 0, -1, ""},
    };
    for (const auto& c : cases) {
        // Record and validator are new for each case, so no result of an earlier frame can show
        // through where a silent case expects empty data.
        Observed seen;
        auto v = observedValidator(seen);
        v.decodeReceivedChannelData_C05(h(c.frame));
        EXPECT_EQ(seen.calls, c.calls) << c.name;
        if (c.calls) {
            EXPECT_EQ(seen.state, c.state) << c.name;
        }
        EXPECT_EQ(hex(v.commandDataResult()), c.data) << c.name;
    }
    // Looks at the header fields and the debug text, which the table leaves out. The length of 5
    // in that text is four header bytes plus the CRC.
    Observed seen;
    auto v = observedValidator(seen);
    v.decodeReceivedChannelData_C05(
        h(withCrc("2101"
                  "0000")));
    EXPECT_EQ(v.cCmdID(), 0x21);
    EXPECT_EQ(v.cResendByte(), 0x01);
    EXPECT_EQ(v.Debug_ReceivedHexString(), "[Length: 5]:" + withCrc("2101"
                                                                    "0000"));
}

TEST(FrameValidator, C11FramesRoundTripFromTheBuilder) {
    auto b = builderFor(13);
    // The block indexes make this a ready block, so the data is sent without an inner header. The
    // command ID and cCommandStatus are therefore absent from what the reader gets back, and
    // channelDataLength is 2.
    const Value command{
        {"apiCommandID", "8001"}, {"apiCommandData", bin("0A0B")}, {"cCommandStatus", 3},  {"isResend", true},
        {"maxBlockIndex", 3},     {"currentBlockIndex", 2},        {"intChannelStatus", 5}};
    const Bytes frame = b.getWholeCommandData_C11(command);
    Observed seen;
    auto v = observedValidator(seen);
    Bytes withTail = frame;
    withTail.push_back(0x99);  // bytes after the CRC stay in wholeReceivedData only
    EXPECT_EQ(v.decodeReceivedChannelData_C11(withTail), 0);
    EXPECT_EQ(seen.state, CH3_ValidationState_ChannelResult);
    const Value& r = v.commandDataResultDict();
    // 0x45 is the resend mark 40 together with channel status 5. The reader also gives both parts
    // separately.
    EXPECT_EQ(r["firstByte"], 0x45);
    EXPECT_EQ(r["isResend"], true);
    EXPECT_EQ(r["isEnabledChannelEncryption"], false);
    EXPECT_EQ(r["maxBlockIndex"], 3);
    EXPECT_EQ(r["currentBlockIndex"], 2);
    EXPECT_EQ(r["channelStatus"], 5);
    EXPECT_EQ(r["channelDataLength"], 2);
    EXPECT_EQ(r["channelData"], bin("0A0B"));
    EXPECT_EQ(vplatform::dataOf(r["wholeReceivedData"]), withTail);
}

TEST(FrameValidator, C11Table) {
    const std::string swiper = withCrc("F1" + std::string(20, '3'));    // 12 bytes
    const std::string swiperF2 = withCrc("F2" + std::string(26, '3'));  // 15 bytes
    struct Case {
        const char* name;
        std::string frame;
        int calls;
        Value result;
    };
    // Errors are told apart by the dictionary. Four bytes are one short of the smallest frame,
    // which has four header bytes and a CRC. The incomplete case announces 5 data bytes and so
    // needs 10 bytes in total; with only 5 there is no report. Older answers are passed on as
    // received, stuffing bytes included, but an F150 frame with a wrong CRC gives no report. The
    // start-up answer is found even with other bytes around it.
    const Case cases[] = {
        {"empty ACK frame", "0000000000", 1,
         Value{{"firstByte", 0},
               {"isResend", false},
               {"isEnabledChannelEncryption", false},
               {"maxBlockIndex", 0},
               {"currentBlockIndex", 0},
               {"channelStatus", 0},
               {"channelDataLength", 0},
               {"channelData", bin("")},
               {"wholeReceivedData", bin("0000000000")}}},
        {"four bytes", "00000000", 1, Value{{"ChannelValidationError", "ChannelValidationError_Format"}}},
        {"bad CRC", "0000000001", 1, Value{{"ChannelValidationError", "ChannelValidationError_Crc"}}},
        {"incomplete", "0000000500", 0, Value::object()},
        {"old firmware acknowledgement",
         withCrc("F150"
                 "00"),
         1,
         Value{{"SwitchAPI_OldCommandData", bin(withCrc("F150"
                                                        "00"))},
               {"SwitchAPI_isReceivedOldFirmwareCommand", true}}},
        {"old firmware frame with a bad CRC", "F1500000", 0, Value::object()},
        {"stuffed old answer",
         "AA" +
             withCrc("5100"
                     "0000") +
             "BB",
         1,
         Value{{"SwitchAPI_OldCommandData", bin("AA" +
                                                withCrc("5100"
                                                        "0000") +
                                                "BB")},
               {"SwitchAPI_isReceivedOldFirmwareCommand", true}}},
        {"initialisation answer whose length counts its CRC",
         withCrc("5100"
                 "0001"),
         1,
         Value{{"SwitchAPI_OldCommandData", bin(withCrc("5100"
                                                        "0001"))},
               {"SwitchAPI_isReceivedOldFirmwareCommand", true}}},
        {"swiper answer F1", swiper, 1, Value{{"SwitchAPI_isSwiperCommand", true}}},
        {"swiper answer F2", swiperF2, 1, Value{{"SwitchAPI_isSwiperCommand", true}}},
        {"old start-up answer anywhere",
         "00"
         "6607003F000003E801BD"
         "00",
         1, Value{{"SwitchAPI_isBT0x66StartUpResponse", true}}},
    };
    for (const auto& c : cases) {
        Observed seen;
        auto v = observedValidator(seen);
        v.decodeReceivedChannelData_C11(h(c.frame));
        EXPECT_EQ(seen.calls, c.calls) << c.name;
        if (c.calls) {
            // Format and CRC errors also arrive under the ChannelResult state here, unlike in the
            // C05 reader, which has a separate state for each.
            EXPECT_EQ(seen.state, CH3_ValidationState_ChannelResult) << c.name;
        }
        EXPECT_EQ(v.commandDataResultDict(), c.result) << c.name;
    }
}

TEST(FrameValidator, HelpersAndRawDelivery) {
    CH3_ValidateSignalResult v;
    // The last two bytes are the data length, high byte first: 0x0102 is 258, and 4 header bytes
    // and 1 CRC byte bring it to 263. Input that ends before the length field gives -1.
    EXPECT_EQ(CH3_ValidateSignalResult::getExpectedCommandLength_C11(h("00000102")), 263);
    EXPECT_EQ(CH3_ValidateSignalResult::getExpectedCommandLength_C11({}), -1);
    EXPECT_EQ(CH3_ValidateSignalResult::getExpectedCommandLength_C11(h("0000")), -1);
    // The CC before BB is an escape and is dropped, and the outer AA and BB go as well.
    EXPECT_EQ(hex(v.removeByteStuffing(h("AACCBB10BB"))), "BB10");
    // With only one byte between the markers the input comes back unchanged.
    EXPECT_EQ(hex(v.removeByteStuffing(h("AA01BB"))), "AA01BB");
    // Without a leading AA the data does not count as stuffed, so even its CC stays.
    EXPECT_EQ(hex(v.removeByteStuffing(h("0102CCAA"))), "0102CCAA");
    // CC acts as an escape only before a marker byte. The one before 02 is kept as data, while the
    // pair CC CC becomes a single CC.
    EXPECT_EQ(hex(v.removeByteStuffing(h("AA01CC02CCCCBB"))), "01CC02CC");
    // A leading AA is skipped before the command byte is judged, so F1 and 51 are recognised both
    // stuffed and plain. Without the AA, F1 has to be followed by 50.
    for (const char* prefix : {"AAF1", "AA51", "F150", "51", "4E00"})
        EXPECT_TRUE(v.isOldCommandProtocolPrefix(h(prefix))) << prefix;
    for (const char* prefix : {"AA50", "F151", "AA", "00", ""})
        EXPECT_FALSE(v.isOldCommandProtocolPrefix(h(prefix))) << prefix;

    Observed seen;
    auto raw = observedValidator(seen);
    // Leaves 07 as an earlier C05 result, so the raw delivery that follows has something it could
    // wrongly overwrite.
    raw.decodeReceivedChannelData_C05(
        h(withCrc("2101"
                  "0001"
                  "07")));
    raw.decodeReceivedChannelData_BT2WithoutCommandProtocol(h("DEAD"));
    EXPECT_EQ(seen.state, CH3_ValidationState_Accepted);
    EXPECT_EQ(raw.commandDataResultDict(),
              (Value{{"isSendBT2DataWithoutCommandProtocol", true}, {"BT2Data", bin("DEAD")}}));
    EXPECT_EQ(hex(raw.commandDataResult()), "07");  // earlier results stay
    raw.clearTempResult();
    EXPECT_TRUE(raw.commandDataResult().empty());
    EXPECT_TRUE(raw.commandDataResultDict().empty());
}

TEST(FrameValidator, ReaderWithoutSpecialChecks) {
    Observed seen;
    auto v = observedValidator(seen);
    vplatform::LogCapture logs;
    // The first argument is the number of bytes to read, not the size of the buffer. With 4, the
    // CRC at the fifth place is out of reach and the frame counts as malformed.
    v.decodeReceivedChannelData_C05_WithoutSpecialCheckingByteResult(4, h(withCrc("6601"
                                                                                  "0000")));
    EXPECT_EQ(seen.state, CH3_ValidationState_FormatError);  // only 4 of the 5 bytes are read
    EXPECT_TRUE(logs.contains("GALog_DLNM_C05_2_Sp"));
    v.decodeReceivedChannelData_C05_WithoutSpecialCheckingByteResult(5, h(withCrc("6601"
                                                                                  "0000")));
    EXPECT_EQ(seen.state, CH3_ValidationState_Accepted);  // 0x66 is checked like any command here
    // A leading AA is not taken for stuffing in this reader; it goes through as a command byte and
    // fails at the CRC.
    v.decodeReceivedChannelData_C05_WithoutSpecialCheckingByteResult(5, h("AA01000000"));
    EXPECT_EQ(seen.state, CH3_ValidationState_CrcError);
    EXPECT_TRUE(logs.contains("GALog_CHS_C05_2_Sp"));
    // The frame accepted before had 01 in this place, and the rejected one has 01 there too. The
    // value is 0 after the CRC error, so neither of them is left behind.
    EXPECT_EQ(v.cResendByte(), 0);
}

// The validator's results are what the delegate's data callbacks carry; a delegate that implements only
// the required operations still builds and receives nothing else.
TEST(FrameValidator, ResultsFeedTheDelegateCallbacks) {
    // Writes down the callbacks it gets as text, so that both their order and their arguments can
    // be compared in one step at the end.
    struct Recorder : CH3_GenericChannelControllerDelegate {
        std::vector<std::string> calls;
        void onEvent(std::int32_t e) override { calls.push_back("event " + std::to_string(e)); }
        void onAudioStateChange(std::int32_t) override {}
        void onDataReceivedData(std::uint8_t id, const Bytes& d) override {
            calls.push_back("data " + std::to_string(id) + " " + hex(d));
        }
        void onDataReceived(const Value& r) override { calls.push_back("dict " + r.dump()); }
    } recorder;
    // Overrides just the two operations needed to create a delegate. Its data callbacks run the
    // base class versions, which must accept the calls quietly.
    struct Minimal : CH3_GenericChannelControllerDelegate {
        void onEvent(std::int32_t) override {}
        void onAudioStateChange(std::int32_t) override {}
    } minimal;
    CH3_GenericChannelControllerDelegate* delegates[] = {&recorder, &minimal};
    CH3_ValidateSignalResult v;
    // Plays the part of a channel controller: it turns each validation state into the matching
    // callback and hands it to both delegates.
    v.setObserver([&](CH3_ValidateSignalResult& r) {
        for (auto* d : delegates) {
            switch (r.getCmdOrAckValidationState()) {
                case CH3_ValidationState_Accepted:
                    d->onDataReceivedData(r.cCmdID(), r.commandDataResult());
                    break;
                case CH3_ValidationState_CrcError:
                    d->onEvent(CH3_ChannelEvent_CrcError);
                    break;
                case CH3_ValidationState_FormatError:
                    d->onEvent(CH3_ChannelEvent_FormatError);
                    break;
                case CH3_ValidationState_ChannelResult:
                    d->onDataReceived(r.commandDataResultDict());
                    break;
                default:
                    break;
            }
        }
        // Done after both delegates have been served, since the switch reads the state again for
        // each of them.
        r.SetCmdOrAckValidationState(CH3_ValidationState_None);
    });
    v.decodeReceivedChannelData_C05(
        h(withCrc("2101"
                  "0001"
                  "07")));
    // The same frame as before but with 00 in place of its CRC, which leads to an event and not to
    // a data callback.
    v.decodeReceivedChannelData_C05(
        h("2101000107"
          "00"));
    // Too short for C11, yet it reaches onDataReceived as an error dictionary and not onEvent,
    // because this reader reports through ChannelResult.
    v.decodeReceivedChannelData_C11(h("00000000"));
    EXPECT_EQ(v.getCmdOrAckValidationState(), CH3_ValidationState_None);  // the handler set it back
    // The 33 is command 0x21 in decimal. Three frames give three entries, so no frame is reported
    // twice.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "data 33 07", "event 12",
                                  "dict {\"ChannelValidationError\":\"ChannelValidationError_Format\"}"}));
}

// ---- Stuffing ---------------------------------------------------------------------------------------

TEST(ByteStuffing, WrapsAndEscapes) {
    // Bytes equal to AA, BB or CC get a CC in front, and the whole is put between AA and BB. Empty
    // input stays empty and gets no markers. The start-up exception needs an exact match: with CF
    // instead of CE at the end, the frame is wrapped like any other.
    const std::pair<const char*, const char*> cases[] = {
        {"01AA02", "AA01CCAA02BB"},
        {"CC", "AACCCCBB"},
        {"", ""},
        {"5507003F000003E801CE", "5507003F000003E801CE"},  // the fixed start-up frame goes out as it is
        {"5507003F000003E801CF", "AA5507003F000003E801CFBB"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(hex(CH3_ByteStuffing::addByteStuffing(h(in))), out) << in;
}

TEST(ByteStuffing, CompletionAndPieceTests) {
    // A final BB ends the frame only if an even number of CC bytes stands before it. One or three
    // CC mean that the BB itself is escaped data and more bytes are to come; two are one escaped
    // CC.
    const std::pair<const char*, bool> complete[] = {
        {"AA0102BB", true}, {"AA01CCBB", false}, {"AA01CCCCBB", true}, {"AA01CCCCCCBB", false},
        {"AABB", false},    {"CCCCBB", false},  // the count looks back no further than the second byte
    };
    for (const auto& [buffer, expected] : complete)
        EXPECT_EQ(CH3_ByteStuffing::isCompleteStuffedFrame(h(buffer)), expected) << buffer;
    EXPECT_TRUE(CH3_ByteStuffing::validateHeaderForBT(h("AA01")));
    EXPECT_FALSE(CH3_ByteStuffing::validateHeaderForBT(h("AB01")));
    // The footer test accepts AA BB, although the completion test above refuses it for having no
    // content. The two are not interchangeable.
    EXPECT_TRUE(CH3_ByteStuffing::validateFooterForBT(h("AABB")));
    EXPECT_TRUE(CH3_ByteStuffing::validateFooterForBT(h("AA01CCCCBB")));
    EXPECT_FALSE(CH3_ByteStuffing::validateFooterForBT(h("AA01CCBB")));
    EXPECT_FALSE(CH3_ByteStuffing::validateFooterForBT(h("BB")));
}

TEST(ByteStuffing, BufferDecodingTable) {
    struct Case {
        const char* buffer;
        std::vector<std::string> frames;
    };
    // A buffer may hold several frames, a frame cut short, or bytes with no header. Empty frames
    // and data without a leading AA yield nothing, and they do not stop a whole frame that follows
    // from being found.
    const Case cases[] = {
        {"AA0102BB", {"0102"}},
        {"AA01CCCCBB", {"01CC"}},
        {"AA01BBAA02BB", {"01", "02"}},
        {"AA01CCBBAA02BB", {"02"}},  // a cut frame before a whole one: the whole one survives
        {"AABBAA0102BB", {"0102"}},
        {"AABB", {}},
        {"0102BB", {}},
        // Split points are found on bytes: 0B BA A0 reads as hex "0BBAA0" but holds no BB AA pair.
        {"AA0BBAA0BB", {"0BBAA0"}},
        {"AA0BBAA001BBAA02BB", {"0BBAA001", "02"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& f : CH3_ByteStuffing::decodeStuffedBuffer(h(c.buffer))) got.push_back(hex(f));
        EXPECT_EQ(got, c.frames) << c.buffer;
    }
    // An empty frame is dropped from the result but still leaves a length error in the log.
    vplatform::LogCapture logs;
    CH3_ByteStuffing::decodeStuffedBuffer(h("AABB"));
    EXPECT_TRUE(logs.contains("BTLog LenErr 0"));
}

TEST(ByteStuffing, AnyFramesSurviveStuffingAndSplitting) {
    // The fixed seed gives the same frames on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // Marker bytes are frequent here on purpose. 0B, BA and A0 in a row contain the digits BBAA
    // across byte borders, which would mislead a search on hex text.
    const std::uint8_t alphabet[] = {0xAA, 0xBB, 0xCC, 0x00, 0x0B, 0xBA, 0xA0, 0x51};
    for (int round = 0; round < 300; ++round) {
        std::vector<Bytes> frames(1 + rng() % 3);
        Bytes buffer;
        for (auto& f : frames) {
            // Frames have 1 to 12 bytes and are never empty, because empty input is not stuffed
            // and would be missing from the decoded list.
            f.resize(1 + rng() % 12);
            for (auto& b : f) b = alphabet[rng() % std::size(alphabet)];
            if (f.size() == 10 && f[0] == 0x55) f[0] = 0x56;  // not the unstuffed start-up frame
            const Bytes s = CH3_ByteStuffing::addByteStuffing(f);
            EXPECT_TRUE(CH3_ByteStuffing::isCompleteStuffedFrame(s));
            // One-byte frames are left out, since removeByteStuffing returns such input with its
            // markers still on.
            if (f.size() >= 2) {
                EXPECT_EQ(CH3_ValidateSignalResult().removeByteStuffing(s), f);
            }
            buffer.insert(buffer.end(), s.begin(), s.end());
        }
        // The frames are joined without gaps, and the decoder has to give back the same frames in
        // the same order. The buffer is printed on failure so the case can be copied into the
        // table above.
        EXPECT_EQ(CH3_ByteStuffing::decodeStuffedBuffer(buffer), frames) << hex(buffer);
    }
}

}  // namespace
