// The channel controller's receive hot path: reassembling frames from the chunks a Bluetooth link
// delivers (the reassembler alone, and a burst through the whole controller), and wrapping frames
// for sending. Every benchmark checks the frames it produced.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/bench_main.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_bt_frame_reassembler.h"
#include "kespa/channel/codec/ch3_byte_stuffing.h"
#include "kespa/channel/codec/ch3_crc.h"

namespace {

using draviton::CH3_BtFrameReassembler;
using draviton::CH3_ByteStuffing;
using draviton::CH3_GenericChannelController;
using vplatform::Bytes;
using ByteView = std::span<const std::uint8_t>;

class NoLink final : public draviton::CH3_BTv2Link {
  public:
    void setDelegate(std::weak_ptr<draviton::CH3_BT2_GenericBTv2ControllerDelegate>) override {}
    void setObjBBProjectCode(std::int32_t) override {}
    bool isConnectedBTv2Device() const override { return false; }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override { return false; }
    void sendBTv2DataMaxSendDataBlockSize(const Bytes&, std::int32_t) override {}
};

// Counts what the controller hands up and whether it all read as good frames.
class Counter final : public draviton::CH3_GenericChannelControllerDelegate {
  public:
    void onEvent(std::int32_t) override { ++wrong; }
    void onAudioStateChange(std::int32_t) override {}
    void onDataReceived(const vplatform::Value& dict) override {
        if (dict.contains("ChannelValidationError")) ++wrong;
        ++frames;
    }
    void onDataReceivedData(std::uint8_t, const Bytes&) override {}
    std::size_t frames = 0;
    std::size_t wrong = 0;
};

Bytes c11Frame(std::size_t dataLength) {
    Bytes f{0x00, 0x00, static_cast<std::uint8_t>(dataLength >> 8), static_cast<std::uint8_t>(dataLength)};
    for (std::size_t i = 0; i < dataLength; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
    f.push_back(draviton::CH3_getCRC8_CCITT(f));
    return f;
}

std::vector<Bytes> chunksOf(const Bytes& bytes, std::size_t size) {
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, bytes.size())));
    }
    return chunks;
}

Bytes repeated(const Bytes& frame, std::size_t count) {
    Bytes out;
    out.reserve(frame.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// The reassembler with the controller's lock around it; the last step that gave frames is kept for
// the check.
class Reassembly {
  public:
    explicit Reassembly(CH3_BtFrameReassembler::Mode mode) : r_(mode) {}
    std::size_t frames = 0;
    CH3_BtFrameReassembler::Step lastStep;
    void feed(const Bytes& chunk) {
        std::lock_guard lock(mutex_);
        auto step = r_.feed(chunk, vplatform::TimePoint{});
        if (step.frames.empty()) return;
        frames += step.frames.size();
        lastStep = std::move(step);
    }
    Bytes last() const {
        if (lastStep.frames.empty()) return {};
        const auto f = lastStep.frames[lastStep.frames.size() - 1];
        return Bytes(f.begin(), f.end());
    }

  private:
    std::mutex mutex_;
    CH3_BtFrameReassembler r_;
};

bool check(benchmark::State& state, std::size_t frames, std::size_t expected, const Bytes& last,
           const Bytes& frame) {
    if (frames != expected) {
        state.SkipWithError(
            ("frames: " + std::to_string(frames) + " of " + std::to_string(expected)).c_str());
        return false;
    }
    if (last != frame) {
        state.SkipWithError("the last frame came out wrong");
        return false;
    }
    return true;
}

// One frame of range(0) data bytes arriving in 20-byte chunks (a BLE notification's size).
void BM_C11FrameInChunks(benchmark::State& state) {
    const Bytes frame = c11Frame(static_cast<std::size_t>(state.range(0)));
    const auto chunks = chunksOf(frame, 20);
    Reassembly r(CH3_BtFrameReassembler::Mode::C11);
    for (auto _ : state) {
        for (const auto& chunk : chunks) r.feed(chunk);
    }
    if (check(state, r.frames, state.iterations(), r.last(), frame))
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_C11FrameInChunks)->Arg(16)->Arg(256)->Arg(1024);

// A stuffed old-format frame arriving in 20-byte chunks.
void BM_StuffedFrameInChunks(benchmark::State& state) {
    const Bytes frame = c11Frame(static_cast<std::size_t>(state.range(0)));
    const auto chunks = chunksOf(CH3_ByteStuffing::addByteStuffing(frame), 20);
    Reassembly r(CH3_BtFrameReassembler::Mode::Stuffed);
    for (auto _ : state) {
        for (const auto& chunk : chunks) r.feed(chunk);
    }
    if (check(state, r.frames, state.iterations(), r.last(), frame))
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_StuffedFrameInChunks)->Arg(16)->Arg(256)->Arg(1024);

// range(0) of the shortest C11 frames (5 bytes) in one chunk, as a serial link may deliver a backlog.
void BM_C11Burst(benchmark::State& state) {
    const Bytes frame = c11Frame(0);
    const auto count = static_cast<std::size_t>(state.range(0));
    const Bytes burst = repeated(frame, count);
    std::size_t frames = 0;
    Bytes last;
    for (auto _ : state) {
        CH3_BtFrameReassembler r(CH3_BtFrameReassembler::Mode::C11);
        const auto step = r.feed(burst, vplatform::TimePoint{});
        frames += step.frames.size();
        const auto f = step.frames[step.frames.size() - 1];
        last.assign(f.begin(), f.end());
    }
    if (check(state, frames, state.iterations() * count, last, frame)) {
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst.size()));
        state.SetComplexityN(state.range(0));
    }
}
// Up to a megabyte of frames (209715 of them); the time per frame stays the same: linear.
BENCHMARK(BM_C11Burst)->RangeMultiplier(4)->Range(512, 209715)->Complexity();

// The same megabyte through the controller: reassembly, validation and the delegate, on one thread.
void BM_C11BurstThroughController(benchmark::State& state) {
    auto controller = std::make_shared<CH3_GenericChannelController>(std::make_shared<NoLink>(), nullptr);
    controller->start();
    controller->setBBProjectCode(13);
    auto counter = std::make_shared<Counter>();
    controller->setDelegate(counter);
    const auto count = static_cast<std::size_t>(state.range(0));
    const Bytes burst = repeated(c11Frame(0), count);
    for (auto _ : state) controller->concatAndDecodeReceivedBTData_C11(burst);
    if (counter->wrong != 0 || counter->frames != state.iterations() * count) {
        state.SkipWithError("the controller did not hand up every frame as good");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_C11BurstThroughController)->RangeMultiplier(8)->Range(512, 209715)->Complexity();

void BM_AddByteStuffing(benchmark::State& state) {
    const Bytes frame = c11Frame(static_cast<std::size_t>(state.range(0)));
    Bytes stuffed;
    for (auto _ : state) {
        stuffed = CH3_GenericChannelController::addByteStuffing(frame);
        benchmark::DoNotOptimize(stuffed.data());
    }
    if (CH3_ByteStuffing::unstuffPiece(stuffed) != frame) {
        state.SkipWithError("stuffing did not round-trip");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_AddByteStuffing)->Arg(256);

}  // namespace

VBENCH_MAIN()
