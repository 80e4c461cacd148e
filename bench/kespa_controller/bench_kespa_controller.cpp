// Building one command as the Kespa command engine does (TLV payload, API payload with CRC-8, DES-CBC
// under a session token, split into blocks), against the channel's C11 build-and-validate round trip
// of the same command encrypted under the same token, in one run: both sides carry one DES-CBC of the
// 594-byte payload, which alone costs about three times the clear round trip, so the engine is held to
// like work. The engine side leaves out what is not building: the hop onto the send thread and the link
// write. The run fails when the engine costs more than 3 times the round trip. Beside it, as figures:
// the engine against the clear round trip, and the engine's parts (the cipher alone, the TLV payload
// alone) against the clear round trip.
//
// On the receive side: payload validation and the decoder frame of one 600-byte answer, against the
// TLV dictionary parse of the same TLV into the Value dictionary the decoders read. The answer is one whose
// section does nothing (echo), so the frame alone is timed; the channel layer's frame check before it is left
// out. The run fails when it costs more than 3 times the parse.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/allocation_count.h"
#include "bench/common/bench_main.h"
#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_command_format_builder.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_validate_signal_result.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_command_rules.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "sim/kespa/kespa_wire.h"

namespace {

using namespace draviton;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kSessionToken = "0123456789ABCDEF";
constexpr std::int32_t kReaderBlockSize = 256;

// Three TLV items of 191 value bytes (196 bytes each): 588 bytes of payload data, 594 of API payload.
const std::vector<std::pair<std::string, std::string>>& items() {
    static const auto list = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char* tag : {"DF8201", "DF8202", "DF8203"}) {
            std::string value;
            for (int i = 0; i < 191; ++i)
                ch3_hex::appendByte(value, static_cast<std::uint8_t>(i * 13 + tag[5]));
            out.emplace_back(tag, value);
        }
        return out;
    }();
    return list;
}

Bytes tlvPayload() {
    Bytes data;
    for (const auto& [tag, value] : items()) {
        const auto item = CH3_UtilityController::sharedController().getTlvDataValue(tag, Value(value));
        data.insert(data.end(), item->begin(), item->end());
    }
    return data;
}

struct BuiltCommand {
    Bytes payload;
    std::vector<Value> blocks;
};

// The engine's steps for one command under a session.
void buildCommand(const CH3_CommandFormatBuilder& builder, BuiltCommand& out) {
    Value command{{emv3_key::apiCommandName, "HostCmd_UpdateAID_0x8272"},
                  {ch3_key::apiCommandID, "8272"},
                  {ch3_key::apiCommandData, Value::binary(tlvPayload())},
                  {ch3_key::isEnabledChannelEncryption, true},
                  {ch3_key::sessionToken, kSessionToken}};
    const Value channel = builder.getChannelData_C11(command);
    out.payload = vplatform::dataOf(channel[ch3_key::channelData]);
    const std::int32_t blockSize = emv3_rules::commCmdBlockSize(kReaderBlockSize, 3);
    const auto plan = emv3_rules::planBlocks(out.payload.size(), blockSize);
    out.blocks.clear();
    for (std::int32_t i = 0; i <= plan.maxBlockIndex; ++i) {
        const auto slice = emv3_rules::blockSlice(out.payload, blockSize, i);
        out.blocks.push_back(Value::binary(Bytes(slice.begin(), slice.end())));
    }
}

void BM_EngineBuildCommand(benchmark::State& state) {
    CH3_CommandFormatBuilder builder;
    builder.setBBProjectCode(13);
    builder.setDefaultSettingByBBProjectCode();
    BuiltCommand built;
    for (auto _ : state) {
        buildCommand(builder, built);
        benchmark::DoNotOptimize(built.blocks.data());
    }
    // What was timed must read back, through the reader's own decoder, as the command it stands for.
    Bytes joined;
    for (const auto& block : built.blocks) {
        const auto& b = block.get_binary();
        joined.insert(joined.end(), b.begin(), b.end());
    }
    const auto api = sim::kespa_wire::parseApiPayload(joined, ch3_hex::decode(kSessionToken));
    if (built.blocks.size() != 3 || !api || api->commandID != "8272" || api->data != tlvPayload())
        state.SkipWithError("the blocks do not carry the command");
}
BENCHMARK(BM_EngineBuildCommand);

// The channel's C11 round trip for the same payload data in clear (as in bench_kespa_channel).
void BM_C11BuildAndValidate(benchmark::State& state) {
    CH3_CommandFormatBuilder builder;
    builder.setBBProjectCode(13);
    builder.setDefaultSettingByBBProjectCode();
    CH3_ValidateSignalResult validator;
    std::int32_t lastState = 0;
    validator.setObserver(
        [&lastState](CH3_ValidateSignalResult& v) { lastState = v.getCmdOrAckValidationState(); });
    const Value command{{ch3_key::apiCommandID, "8001"},
                        {ch3_key::apiCommandData, Value::binary(tlvPayload())},
                        {ch3_key::cCommandStatus, 0}};
    for (auto _ : state) {
        const Bytes frame = builder.getWholeCommandData_C11(command);
        validator.decodeReceivedChannelData_C11(frame);
        benchmark::DoNotOptimize(lastState);
    }
    if (lastState != CH3_ValidationState_ChannelResult) state.SkipWithError("frame did not validate");
}
BENCHMARK(BM_C11BuildAndValidate);

// The same command as the engine's, encrypted under the same session token, through the channel's C11
// round trip: the frame build encrypts the payload as the engine's build does.
void BM_C11BuildEncryptedAndValidate(benchmark::State& state) {
    CH3_CommandFormatBuilder builder;
    builder.setBBProjectCode(13);
    builder.setDefaultSettingByBBProjectCode();
    CH3_ValidateSignalResult validator;
    std::int32_t lastState = 0;
    bool flaggedEncrypted = false;
    validator.setObserver([&](CH3_ValidateSignalResult& v) { lastState = v.getCmdOrAckValidationState(); });
    const Value command{{ch3_key::apiCommandID, "8272"},
                        {ch3_key::apiCommandData, Value::binary(tlvPayload())},
                        {ch3_key::cCommandStatus, 0},
                        {ch3_key::isEnabledChannelEncryption, true},
                        {ch3_key::sessionToken, kSessionToken}};
    Bytes frame;
    for (auto _ : state) {
        frame = builder.getWholeCommandData_C11(command);
        validator.decodeReceivedChannelData_C11(frame);
        benchmark::DoNotOptimize(lastState);
    }
    flaggedEncrypted = !frame.empty() && (frame[0] & 0x80) != 0;
    // 594 bytes of API payload padded to 600 and encrypted, in a frame of four header bytes and a CRC.
    if (lastState != CH3_ValidationState_ChannelResult || !flaggedEncrypted || frame.size() != 605)
        state.SkipWithError("the encrypted frame did not validate");
}
BENCHMARK(BM_C11BuildEncryptedAndValidate);

// The engine's build in parts: the TLV payload from the command's hex items, and the payload's cipher
// alone (DES-CBC of the 594-byte API payload, padded, under the session token).
void BM_EngineTlvPayload(benchmark::State& state) {
    Bytes payload;
    for (auto _ : state) {
        payload = tlvPayload();
        benchmark::DoNotOptimize(payload.data());
    }
    if (payload.size() != 588) state.SkipWithError("the payload is not whole");
}
BENCHMARK(BM_EngineTlvPayload);

void BM_EnginePayloadCipher(benchmark::State& state) {
    const auto& util = CH3_UtilityController::sharedController();
    const Bytes key = ch3_hex::decode(kSessionToken);
    const Bytes tlv = tlvPayload();
    Bytes api{0x82, 0x72, 0x00, static_cast<std::uint8_t>(tlv.size() >> 8),
              static_cast<std::uint8_t>(tlv.size())};
    api.insert(api.end(), tlv.begin(), tlv.end());
    api.push_back(CH3_getCRC8_CCITT(api));
    Bytes cipher;
    for (auto _ : state) {
        cipher = util.encrypt_DESKeyDataIsCBC(util.appendPKCS7PaddingWithData(api), key, true);
        benchmark::DoNotOptimize(cipher.data());
    }
    if (api.size() != 594 || cipher.size() != 600) state.SkipWithError("the payload was not encrypted whole");
}
BENCHMARK(BM_EnginePayloadCipher);

// The answer's TLV: the three items and a six-byte one, 594 bytes.
Bytes answerTlv() {
    Bytes tlv = tlvPayload();
    for (std::uint8_t b : {0xDF, 0x82, 0x04, 0x02, 0xAA, 0xBB}) tlv.push_back(b);
    return tlv;
}

// The answer as the reader sends it: ID 000F, status 0, length, the TLV, CRC-8: 600 bytes.
Bytes echoAnswer() {
    const Bytes tlv = answerTlv();
    Bytes p{0x00, 0x0F, 0x00, static_cast<std::uint8_t>(tlv.size() >> 8),
            static_cast<std::uint8_t>(tlv.size())};
    p.insert(p.end(), tlv.begin(), tlv.end());
    p.push_back(CH3_getCRC8_CCITT(p));
    return p;
}

void BM_ReceiveValidateAndDecodeFrame(benchmark::State& state) {
    auto record = std::make_shared<EmvDevice3_CmdTempData>();
    auto commMode = std::make_shared<EmvDevice3_CommModeController>();
    auto controller =
        EmvDevice3_MainController::create({nullptr, record, nullptr, commMode, nullptr, nullptr, nullptr});
    commMode->setCommModeCommMode("bench", EmvDevice3_CommMode_BTv4);
    record->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID, "0300");
    const Bytes answer = echoAnswer();
    Value validated;
    std::size_t frames = 0;
    for (auto _ : state) {
        validated = controller->validatePayloadCommandIsEnabledChannelEncryption(answer, false);
        validated["isResendFromFw"] = false;
        controller->decodeTlvCommandFormat(validated);
        benchmark::DoNotOptimize(validated);
        // The received-command history lasts one link session; left alone over hundreds of thousands
        // of frames its growth, not the frame, would be timed.
        if (++frames % 256 == 0) record->clearCommandHistory();
    }
    // Heap blocks one more frame takes, the caller's result included.
    state.counters["allocations"] = static_cast<double>(vbench::allocationsOf([&] {
        validated = controller->validatePayloadCommandIsEnabledChannelEncryption(answer, false);
        validated["isResendFromFw"] = false;
        controller->decodeTlvCommandFormat(validated);
    }));
    const bool decoded =
        record->read([](const auto& f) { return f.currReceivedCmdName; }) == "DeviceResult_Echo_0x000F";
    if (answer.size() != 600 || validated["apiCommandID"] != "000F" ||
        vplatform::dataOf(validated["apiCommandData"]) != answerTlv() || !decoded)
        state.SkipWithError("the answer did not validate and decode");
}
BENCHMARK(BM_ReceiveValidateAndDecodeFrame);

// The same TLV through the channel layer's dictionary parse (as BM_TlvParseToDict of bench_kespa_channel),
// made into the Value dictionary the decoders read, as the frame does.
void BM_TlvParseToDict(benchmark::State& state) {
    const Bytes tlv = answerTlv();
    Value dict;
    for (auto _ : state) {
        dict = CH3_TlvCodec::convertTlvDataToDict(tlv).toValue();
        benchmark::DoNotOptimize(dict);
    }
    state.counters["allocations"] = static_cast<double>(
        vbench::allocationsOf([&] { dict = CH3_TlvCodec::convertTlvDataToDict(tlv).toValue(); }));
    if (dict.size() != items().size() + 1 || dict["DF8201"] != items()[0].second)
        state.SkipWithError("parse lost items");
}
BENCHMARK(BM_TlvParseToDict);

}  // namespace

VBENCH_MAIN({"BM_EngineBuildCommand", "BM_C11BuildEncryptedAndValidate", 3.0},
            {"BM_EngineBuildCommand", "BM_C11BuildAndValidate", 0},
            {"BM_EnginePayloadCipher", "BM_C11BuildAndValidate", 0},
            {"BM_EngineTlvPayload", "BM_C11BuildAndValidate", 0},
            {"BM_ReceiveValidateAndDecodeFrame", "BM_TlvParseToDict", 3.0})
