// The shared BER-TLV walker against a minimal one written for this input alone (short, 81 and 82
// length forms, no rules, no statuses), on the same buffer in the same run. Each side's count of items
// and value bytes is checked, so neither can skip work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "bench/common/bench_main.h"
#include "platform/core/ber_tlv.h"

namespace {

using vplatform::Bytes;

// 1,000 card-data items: two-byte tags, short and 0x81/0x82 lengths, as a reader answer holds them.
const Bytes& input() {
    static const Bytes data = [] {
        Bytes out;
        for (int i = 0; i < 1000; ++i) {
            const std::size_t length = i % 10 == 0 ? 300 : i % 5 == 0 ? 130 : 8;
            out.insert(out.end(), {0x9F, static_cast<std::uint8_t>(0x02 + i % 32)});
            if (length > 255) {
                out.insert(out.end(),
                           {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
            } else if (length > 127) {
                out.insert(out.end(), {0x81, static_cast<std::uint8_t>(length)});
            } else {
                out.push_back(static_cast<std::uint8_t>(length));
            }
            out.resize(out.size() + length, static_cast<std::uint8_t>(i));
        }
        return out;
    }();
    return data;
}

constexpr std::size_t kItems = 1000;
constexpr std::size_t kValueBytes = 100 * 300 + 100 * 130 + 800 * 8;

void check(benchmark::State& state, std::size_t items, std::size_t valueBytes) {
    if (items != kItems || valueBytes != kValueBytes) state.SkipWithError("the walk did not read every item");
}

void BM_MinimalWalk(benchmark::State& state) {
    const Bytes& data = input();
    for (auto _ : state) {
        std::size_t items = 0, valueBytes = 0, p = 0;
        const std::size_t n = data.size();
        while (p < n) {
            if ((data[p++] & 0x1F) == 0x1F)
                while (p < n && (data[p++] & 0x80)) {
                }
            if (p >= n) break;
            std::size_t length = data[p++];
            if (length == 0x81) {
                length = data[p++];
            } else if (length == 0x82) {
                length = std::size_t{data[p]} << 8 | data[p + 1];
                p += 2;
            }
            if (length > n - p) break;
            ++items;
            valueBytes += length;
            p += length;
        }
        benchmark::DoNotOptimize(valueBytes);
        check(state, items, valueBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MinimalWalk);

void BM_SharedWalker(benchmark::State& state) {
    const Bytes& data = input();
    for (auto _ : state) {
        std::size_t items = 0, valueBytes = 0;
        vplatform::ber::Reader reader(data, vplatform::ber::Rules{2, false, 0, 0x00});
        vplatform::ber::Item item;
        while (reader.next(item) == vplatform::ber::Status::Item) {
            ++items;
            valueBytes += item.value.size();
        }
        benchmark::DoNotOptimize(valueBytes);
        check(state, items, valueBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SharedWalker);

}  // namespace

VBENCH_MAIN()
