// The old-protocol decoders on one card answer, against the channel's TLV parse of the same record into
// a dictionary of Values (the parse, then its texts made into the Value dictionary decoders and events
// read) in the same run. OroSwipe: the decoder names the frame, acknowledges it, collects its block and
// raises the card-data event, which is delivered here too. OroPad: on the channel's decoding thread, as in
// use, the intake deciphers the frame under the session token, checks its CRC-8, queues the acknowledgement,
// reassembles the piece and raises the card-data event, which the main queue then delivers; both threads' CPU
// time is read by hand, and the TLV parse it is held against is timed the same way. The ratios leave out the
// link and the channel's frame check, which run before the decoder, and the sending of the acknowledgement,
// which runs after it on the decoding thread. Each side checks what it produced.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>

#include "bench/common/bench_main.h"
#include "bench/common/kespa_emv_record.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/legacy/oropad_driver.h"
#include "kespa/legacy/oroswipe_driver.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace {

using namespace draviton;
using vplatform::Bytes;

class LegacyBenchNoLink final : public CH3_BTv2Link {
  public:
    void setDelegate(std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate>) override {}
    void setObjBBProjectCode(std::int32_t) override {}
    bool isConnectedBTv2Device() const override { return false; }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override { return false; }
    void sendBTv2DataMaxSendDataBlockSize(const Bytes&, std::int32_t) override {}
};

class LegacyBenchApp final : public EmvDevice3_EmvSwOldProtocl_MainControllerDelegate {
  public:
    void onOroSwipe0ReturnEmvCardDataResult(const std::string& tlv) override {
        last = tlv;
        ++count;
    }
    std::string last;
    std::size_t count = 0;
};

void BM_TlvParseToDict(benchmark::State& state) {
    const Bytes record = vbench::kespaEmvRecord();
    std::size_t tags = 0;
    for (auto _ : state) {
        const vplatform::Value dict = CH3_TlvCodec::convertTlvDataToDict(record).toValue();
        tags = dict.size();
        benchmark::DoNotOptimize(tags);
    }
    if (tags != 30) state.SkipWithError("the record did not parse whole");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_TlvParseToDict);

void BM_OroSwipeCardAnswerDecode(benchmark::State& state) {
    const Bytes record = vbench::kespaEmvRecord();
    // The whole answer in one numbered block: block 1 of 1, then the record.
    Bytes frame{0x01, 0x01};
    frame.insert(frame.end(), record.begin(), record.end());
    auto channel =
        std::make_shared<CH3_GenericChannelController>(std::make_shared<LegacyBenchNoLink>(), nullptr);
    channel->start();
    channel->setBBProjectCode(4);
    auto driver = EmvDevice3_EmvSwOldProtocl_MainController::create({channel, {}});
    auto app = std::make_shared<LegacyBenchApp>();
    driver->setDelegate(app);
    auto main = vplatform::MainQueue::shared();
    for (auto _ : state) {
        driver->OroSwipe0DecodeCommandData(0x2D, 0x00, frame);
        main->runPending();
    }
    driver->cancelAllCallbackSelector();
    if (app->count != static_cast<std::size_t>(state.iterations()) || app->last != ch3_hex::encode(record))
        state.SkipWithError("the card answer did not come out whole, once per frame");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_OroSwipeCardAnswerDecode);

class OroPadBenchApp final : public EmvDevice3_WPOldProtocl_MainControllerDelegate {
  public:
    void onOroPad0ReturnEmvCardDataResult(const std::string& tlv) override {
        last = tlv;
        ++count;
    }
    std::string last;
    std::size_t count = 0;
};

// The CPU time the calling thread has used, in seconds.
double legacyBenchThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Frames per timed batch, so that reading the thread clock costs little against what it measures.
constexpr int kLegacyBenchBatch = 16;

// The channel's parse of the same record, timed the way the OroPad side is: thread CPU time read by
// hand around a batch.
void BM_TlvParseToDictThreadCpu(benchmark::State& state) {
    const Bytes record = vbench::kespaEmvRecord();
    std::size_t tags = 0;
    for (auto _ : state) {
        const double start = legacyBenchThreadCpu();
        for (int i = 0; i < kLegacyBenchBatch; ++i) {
            const vplatform::Value dict = CH3_TlvCodec::convertTlvDataToDict(record).toValue();
            tags = dict.size();
            benchmark::DoNotOptimize(tags);
        }
        state.SetIterationTime((legacyBenchThreadCpu() - start) / kLegacyBenchBatch);
    }
    if (tags != 30) state.SkipWithError("the record did not parse whole");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_TlvParseToDictThreadCpu)->UseManualTime();

// The frames run where the reader's frames run, on the channel's decoding thread; what that thread
// spends on them is timed there, and what the main queue spends delivering the events is timed here.
void BM_OroPadCardAnswerDecode(benchmark::State& state) {
    const Bytes record = vbench::kespaEmvRecord();
    auto channel =
        std::make_shared<CH3_GenericChannelController>(std::make_shared<LegacyBenchNoLink>(), nullptr);
    channel->start();
    channel->setBBProjectCode(7);
    auto session = std::make_shared<EmvDevice3_SessionTokenUtility>();
    session->setCurrentSessionTokenCallFrom("0123456789ABCDEF", "bench");
    auto commMode = std::make_shared<EmvDevice3_CommModeController>();
    commMode->setCommModeCommMode("bench", EmvDevice3_CommMode_BTv4);
    auto driver = EmvDevice3_WPOldProtocl_MainController::create({channel, {}, session, commMode});
    auto app = std::make_shared<OroPadBenchApp>();
    driver->setDelegate(app);
    // The whole answer as piece 1 of 1, enciphered under the session token as the reader sends it.
    Bytes piece{0x01, 0x01};
    piece.insert(piece.end(), record.begin(), record.end());
    const Bytes frame = session->getEncryptedCommandData_OldFormat(piece);
    auto main = vplatform::MainQueue::shared();
    const auto decodeLoop = channel->sendAndDecodeThread();
    // Where log lines end up is the host's choice; they are built here but not written.
    vplatform::setLogSink([](vplatform::LogLevel, std::string_view, std::string_view) {});
    bool stalled = false;
    for (auto _ : state) {
        std::promise<double> spent;
        auto decoded = spent.get_future();
        decodeLoop->post([&] {
            const double start = legacyBenchThreadCpu();
            for (int i = 0; i < kLegacyBenchBatch; ++i) {
                driver->OroPad0DecodeCommandData(0x2D, 0x40, frame);
                // The next frame is a new answer, not a repeat of the one just completed.
                driver->with([](auto& r) { r.currCmdBlockNum_OldProtocol = 0; });
            }
            spent.set_value(legacyBenchThreadCpu() - start);
        });
        if (decoded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            stalled = true;
            break;
        }
        const double onDecodeThread = decoded.get();
        const double start = legacyBenchThreadCpu();
        main->runPending();
        state.SetIterationTime((onDecodeThread + legacyBenchThreadCpu() - start) / kLegacyBenchBatch);
    }
    vplatform::setLogSink({});
    driver->cancelAllCallbackSelector();
    const auto frames = static_cast<std::size_t>(state.iterations()) * kLegacyBenchBatch;
    if (stalled) {
        state.SkipWithError("the decoding thread did not take the frames");
    } else if (app->count != frames || app->last != ch3_hex::encode(record)) {
        state.SkipWithError("the card answer did not come out whole, once per frame");
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    // Each iteration's time is that of one frame.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_OroPadCardAnswerDecode)->UseManualTime();

}  // namespace

VBENCH_MAIN({"BM_OroSwipeCardAnswerDecode", "BM_TlvParseToDict", 3.0},
            {"BM_OroPadCardAnswerDecode/manual_time", "BM_TlvParseToDictThreadCpu/manual_time", 3.0, true})
