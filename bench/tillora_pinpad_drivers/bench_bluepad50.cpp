#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "platform/core/crc16.h"
#include "tillora/codec/cc_ber.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_responses.h"

using namespace vendamo;

namespace {

// A pad frame of 1 KiB: header, 1016 data bytes, CRC.
vplatform::Bytes kibFrame() {
    vplatform::Bytes frame{0x01, 0x80, 0x90, 0x00, 0x03, 0xF8};
    for (int i = 0; i < 1016; ++i) frame.push_back(static_cast<std::uint8_t>(i * 31));
    const std::uint16_t crc = vplatform::crc16::xmodem(frame);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

// A transaction outcome payload: status, length, then E3 with 296 bytes of 37 eight-byte items, their
// tags out of order as a card's are.
constexpr int kItems = 37;
constexpr std::uint8_t itemTag(int i) { return static_cast<std::uint8_t>(0x01 + i * 17 % kItems); }
vplatform::Bytes outcomePayload() {
    vplatform::Bytes content;
    for (int i = 0; i < kItems; ++i) {
        content.insert(content.end(), {0x9F, itemTag(i), 0x05});
        for (int k = 0; k < 5; ++k) content.push_back(static_cast<std::uint8_t>(i + k));
    }
    vplatform::Bytes payload{0x90,
                             0x00,
                             0x01,
                             0x2B,
                             0xE3,
                             0x82,
                             static_cast<std::uint8_t>(content.size() >> 8),
                             static_cast<std::uint8_t>(content.size())};
    payload.insert(payload.end(), content.begin(), content.end());
    return payload;
}

void BM_FrameCheck1KiB(benchmark::State& state) {
    const vplatform::Bytes frame = kibFrame();
    for (auto _ : state) {
        const Bluepad50FrameCheck result = Bluepad50Frame::check(frame);
        if (result.status != Bluepad50FrameStatus::Complete || result.length != frame.size()) {
            state.SkipWithError("frame not accepted");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameCheck1KiB);

void BM_OutcomeTemplateDecode(benchmark::State& state) {
    const vplatform::Bytes payload = outcomePayload();
    for (auto _ : state) {
        Bluepad50TagValues values;
        const auto tags = Bluepad50Responses::processIccTagsTemplateData(payload, &values);
        // Whole: every item in the list and in the set, the last one's value intact.
        const char lastKey[] = {'9', 'f', "0123456789abcdef"[itemTag(kItems - 1) >> 4],
                                "0123456789abcdef"[itemTag(kItems - 1) & 0xF], 0};
        const auto last = values.find(lastKey);
        if (!tags || tags->size() != kItems || values.size() != kItems ||
            tags->back()->value() != "2425262728" || !last || last->size() != 5 ||
            (*last)[4] != kItems - 1 + 4) {
            state.SkipWithError("template not decoded");
            break;
        }
        benchmark::DoNotOptimize(tags);
    }
}
BENCHMARK(BM_OutcomeTemplateDecode);

// The in-place walk the driver's hot path can use: no allocation at all.
void BM_OutcomeTemplateWalk(benchmark::State& state) {
    const vplatform::Bytes payload = outcomePayload();
    for (auto _ : state) {
        int items = 0;
        std::size_t valueBytes = 0;
        const auto content = Bluepad50Responses::templateContent(payload);
        const bool whole = content && Bluepad50Responses::forEachItem(*content, [&](auto, auto value) {
                               ++items;
                               valueBytes += value.size();
                           });
        if (!whole || items != kItems || valueBytes != kItems * 5u) {
            state.SkipWithError("template not walked");
            break;
        }
        benchmark::DoNotOptimize(valueBytes);
    }
}
BENCHMARK(BM_OutcomeTemplateWalk);

// The tag list alone, without the tag-value dictionary.
void BM_OutcomeTemplateTagList(benchmark::State& state) {
    const vplatform::Bytes payload = outcomePayload();
    for (auto _ : state) {
        const auto tags = Bluepad50Responses::processIccTagsTemplate(payload);
        if (!tags || tags->size() != kItems) {
            state.SkipWithError("template not decoded");
            break;
        }
        benchmark::DoNotOptimize(tags);
    }
}
BENCHMARK(BM_OutcomeTemplateTagList);

// The same template bytes through the tree decoder, as the yardstick.
void BM_OutcomeTemplateCCBer(benchmark::State& state) {
    const vplatform::Bytes payload = outcomePayload();
    const vplatform::ByteView templ = vplatform::ByteView(payload).subspan(4);
    for (auto _ : state) {
        const auto tree = CCBer::decode(templ);
        if (!tree || tree->children().size() != kItems) {
            state.SkipWithError("template not decoded");
            break;
        }
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_OutcomeTemplateCCBer);

}  // namespace

// The decode the driver runs on an outcome template (the ICC tag list for the gateway and the tag set
// for its decisions) against the tree decoder reading the same bytes; and the frame check of 1 KiB at
// 200 MB/s or more (1030 bytes in 5.15 us).
VBENCH_MAIN({"BM_OutcomeTemplateDecode", "BM_OutcomeTemplateCCBer", 1.5},
            {"BM_FrameCheck1KiB", nullptr, 1030 / 200e6})
