// The channel controller's receive hot path: reassembling frames from the chunks a Bluetooth link
// delivers, and wrapping frames for sending.

#include <benchmark/benchmark.h>

#include <memory>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_crc.h"

namespace {

using draviton::CH3_GenericChannelController;
using vplatform::Bytes;

class NoLink final : public draviton::CH3_BTv2Link {
  public:
    void setDelegate(std::weak_ptr<draviton::CH3_BT2_GenericBTv2ControllerDelegate>) override {}
    void setObjBBProjectCode(std::int32_t) override {}
    bool isConnectedBTv2Device() const override { return false; }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override { return false; }
    void sendBTv2DataMaxSendDataBlockSize(const Bytes&, std::int32_t) override {}
};

Bytes c11Frame(std::size_t dataLength) {
    Bytes f{0x00, 0x00, static_cast<std::uint8_t>(dataLength >> 8), static_cast<std::uint8_t>(dataLength)};
    for (std::size_t i = 0; i < dataLength; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
    f.push_back(draviton::CH3_getCRC8_CCITT(f));
    return f;
}

std::shared_ptr<CH3_GenericChannelController> makeController(std::int32_t project) {
    auto c = std::make_shared<CH3_GenericChannelController>(std::make_shared<NoLink>(), nullptr);
    c->start();
    c->setBBProjectCode(project);
    return c;
}

// One frame of range(0) data bytes arriving in 20-byte chunks (a BLE notification's size).
void BM_C11Reassembly(benchmark::State& state) {
    auto controller = makeController(13);
    const Bytes frame = c11Frame(static_cast<std::size_t>(state.range(0)));
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < frame.size(); at += 20) {
        chunks.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                            frame.begin() + static_cast<std::ptrdiff_t>(std::min(at + 20, frame.size())));
    }
    for (auto _ : state) {
        for (const auto& chunk : chunks) controller->concatAndDecodeReceivedBTData_C11(chunk);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_C11Reassembly)->Arg(16)->Arg(256)->Arg(1024);

// A stuffed old-format frame arriving in 20-byte chunks.
void BM_StuffedReassembly(benchmark::State& state) {
    auto controller = makeController(7);
    const Bytes stuffed =
        CH3_GenericChannelController::addByteStuffing(c11Frame(static_cast<std::size_t>(state.range(0))));
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < stuffed.size(); at += 20) {
        chunks.emplace_back(stuffed.begin() + static_cast<std::ptrdiff_t>(at),
                            stuffed.begin() + static_cast<std::ptrdiff_t>(std::min(at + 20, stuffed.size())));
    }
    for (auto _ : state) {
        for (const auto& chunk : chunks) controller->handleAnalyseByteStuffingData_AABB(chunk);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stuffed.size()));
}
BENCHMARK(BM_StuffedReassembly)->Arg(16)->Arg(256);

void BM_AddByteStuffing(benchmark::State& state) {
    const Bytes frame = c11Frame(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(CH3_GenericChannelController::addByteStuffing(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_AddByteStuffing)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
