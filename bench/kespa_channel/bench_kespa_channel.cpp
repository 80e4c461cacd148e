// Hot paths of the Kespa channel codecs: CRC-8, hex decoding, TLV parsing and the C11 round trip.
// Allocations are counted by replacing the global operator new, so the TLV parse can be checked to
// allocate nothing per tag beyond what its result holds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "bench/common/bench_main.h"
#include "bench/common/kespa_emv_record.h"
#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_command_format_builder.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_validate_signal_result.h"

namespace {
std::atomic<std::size_t> gAllocations{0};
}

void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Kept out of line: once inlined into the library's deallocation paths, the compiler pairs this free()
// with the standard operator new it can no longer see was replaced, and warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace draviton;
using vplatform::Bytes;

Bytes randomBytes(std::size_t n) {
    std::mt19937 rng(42);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void BM_Crc8(benchmark::State& state) {
    const Bytes data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(CH3_getCRC8_CCITT(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc8)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_HexToBytes(benchmark::State& state) {
    const std::string hex = ch3_hex::encode(randomBytes(static_cast<std::size_t>(state.range(0))));
    auto& util = CH3_UtilityController::sharedController();
    for (auto _ : state) benchmark::DoNotOptimize(util.hexStringToBytes(hex));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(hex.size()));
}
BENCHMARK(BM_HexToBytes)->Arg(32)->Arg(4096);

// The in-place walk: no allocation at all.
void BM_TlvWalk(benchmark::State& state) {
    const Bytes record = vbench::kespaEmvRecord();
    std::size_t tags = 0;
    const std::size_t before = gAllocations.load();
    for (auto _ : state) {
        CH3_TlvReader reader(record);
        CH3_TlvItem item;
        tags = 0;
        while (reader.next(item) == CH3_TlvReader::Status::Item) ++tags;
        benchmark::DoNotOptimize(tags);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["tags"] = static_cast<double>(tags);
    state.counters["allocs_per_walk"] = static_cast<double>(gAllocations.load() - before) / iterations;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_TlvWalk);

// The dictionary parse. `result_allocs` is what holding the same dictionary as Values costs (a copy of
// its Value form); the parse, which keeps the record and its index instead, should need no more.
void BM_TlvParseToDict(benchmark::State& state) {
    const Bytes record = vbench::kespaEmvRecord();
    const auto sample = CH3_TlvCodec::convertTlvDataToDict(record);
    const vplatform::Value values = sample.toValue();
    const std::size_t copyBefore = gAllocations.load();
    {
        const vplatform::Value copy = values;
        benchmark::DoNotOptimize(copy);
    }
    const std::size_t resultAllocs = gAllocations.load() - copyBefore;
    const std::size_t before = gAllocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(CH3_TlvCodec::convertTlvDataToDict(record));
    const double iterations = static_cast<double>(state.iterations());
    state.counters["tags"] = static_cast<double>(sample.size());
    state.counters["record_bytes"] = static_cast<double>(record.size());
    state.counters["allocs_per_parse"] = static_cast<double>(gAllocations.load() - before) / iterations;
    state.counters["result_allocs"] = static_cast<double>(resultAllocs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_TlvParseToDict);

void BM_C11BuildAndValidate(benchmark::State& state) {
    CH3_CommandFormatBuilder builder;
    builder.setBBProjectCode(13);
    builder.setDefaultSettingByBBProjectCode();
    CH3_ValidateSignalResult validator;
    std::int32_t lastState = 0;
    validator.setObserver(
        [&lastState](CH3_ValidateSignalResult& v) { lastState = v.getCmdOrAckValidationState(); });
    const vplatform::Value command{{ch3_key::apiCommandID, "8001"},
                                   {ch3_key::apiCommandData, vplatform::Value::binary(randomBytes(64))},
                                   {ch3_key::cCommandStatus, 0}};
    for (auto _ : state) {
        const Bytes frame = builder.getWholeCommandData_C11(command);
        validator.decodeReceivedChannelData_C11(frame);
        benchmark::DoNotOptimize(lastState);
    }
    if (lastState != CH3_ValidationState_ChannelResult) state.SkipWithError("frame did not validate");
}
BENCHMARK(BM_C11BuildAndValidate);

}  // namespace

VBENCH_MAIN()
