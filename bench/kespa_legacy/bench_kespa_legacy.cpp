// The OroSwipe old-protocol decoder on one reassembled card answer, against the channel's TLV parse of
// the same record in the same run: the decoder names the frame, acknowledges it, collects its block
// and raises the card-data event, which is delivered here too. The ratio leaves out the audio line and
// the channel's frame check, which run before the decoder. Each side checks what it produced.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/common/bench_main.h"
#include "bench/common/kespa_emv_record.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/legacy/emv_device3_emv_sw_old_protocl_driver.h"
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
        const vplatform::Value dict = CH3_TlvCodec::convertTlvDataToDict(record);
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
    auto driver = EmvDevice3_EmvSwOldProtocl_Driver::create({channel, {}});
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

}  // namespace

VBENCH_MAIN({"BM_OroSwipeCardAnswerDecode", "BM_TlvParseToDict", 3.0})
