// The OroSwipe old-protocol decoder on one reassembled card answer, against the channel's TLV parse of
// the same record in the same run: the decoder names the frame, acknowledges it, collects its block
// and raises the card-data event, which is delivered here too. The ratio leaves out the audio line and
// the channel's frame check, which run before the decoder. Each side checks what it produced.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/common/bench_main.h"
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

// A contact EMV record as the reader returns it: about 300 bytes in 30 tags (the record of the
// channel codec benchmark).
Bytes legacyBenchRecord() {
    static const std::pair<const char*, const char*> kTags[] = {
        {"9F02", "000000001000"},
        {"9F03", "000000000000"},
        {"9F1A", "0840"},
        {"5F2A", "0840"},
        {"9A", "210531"},
        {"9C", "00"},
        {"9F37", "A1B2C3D4"},
        {"95", "0000008000"},
        {"82", "1980"},
        {"9F36", "001E"},
        {"9F26", "A1B2C3D4E5F60708"},
        {"9F27", "80"},
        {"9F10", "0110A040032200000000000000000000000000FF0000000000000000000000000000"},
        {"9F33", "E0F0C8"},
        {"9F34", "1E0300"},
        {"9F35", "22"},
        {"9F09", "0002"},
        {"5A", "4761739001010010"},
        {"5F24", "251231"},
        {"5F34", "01"},
        {"57", "4761739001010010D25122011234567899"},
        {"9F6E", "20700000"},
        {"84", "A0000000031010"},
        {"9F06", "A0000000031010"},
        {"9F41", "00000042"},
        {"9F53", "52"},
        {"9F1E", "3132333435363738"},
        {"50", "5649534120435245444954"},
        {"DF8315", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324"},
        {"C4", "476173FFFFFF0010"}};
    Bytes record;
    for (const auto& [tag, value] : kTags) {
        const auto tlv =
            CH3_UtilityController::sharedController().getTlvDataValue(tag, vplatform::Value(value));
        record.insert(record.end(), tlv->begin(), tlv->end());
    }
    return record;
}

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
    const Bytes record = legacyBenchRecord();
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
    const Bytes record = legacyBenchRecord();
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
