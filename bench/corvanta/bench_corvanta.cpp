// The reader's TLV answer read by parseTag (from the hex text the link hands on) beside the landed BER
// decoder reading the same 300 bytes. Both run in this program under the same settings; the ratio of
// their times must stay at 1.5 or below, or the program fails. Left out of both: turning the bytes into
// hex text, which the link does once per answer whatever reads it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_castle_tlv_parser.h"
#include "corvanta/common/corvanta_hex.h"
#include "tillora/codec/cc_ber.h"

namespace {

using vplatform::Bytes;

constexpr std::size_t kAnswerSize = 300;
constexpr double kMaxRatio = 1.5;

void item(Bytes& out, std::initializer_list<std::uint8_t> tag, std::size_t length, std::uint8_t fill) {
    out.insert(out.end(), tag);
    out.push_back(static_cast<std::uint8_t>(length));
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(fill + i));
}

// A chip card's answer: primitive items with one-byte lengths, every tag in the reader's table and
// valid BER, the last item sized so that the whole is exactly 300 bytes.
Bytes readerAnswer(std::size_t* items) {
    Bytes out;
    const std::vector<std::pair<std::initializer_list<std::uint8_t>, std::size_t>> fields = {
        {{0x9F, 0x02}, 6},
        {{0x9F, 0x03}, 6},
        {{0x9F, 0x39}, 1},
        {{0x5A}, 8},
        {{0x5F, 0x24}, 3},
        {{0x5F, 0x2A}, 2},
        {{0x5F, 0x34}, 1},
        {{0x82}, 2},
        {{0x84}, 7},
        {{0x95}, 5},
        {{0x9A}, 3},
        {{0x9C}, 1},
        {{0x9F, 0x06}, 7},
        {{0x9F, 0x07}, 2},
        {{0x9F, 0x09}, 2},
        {{0x9F, 0x0D}, 5},
        {{0x9F, 0x0E}, 5},
        {{0x9F, 0x0F}, 5},
        {{0x9F, 0x10}, 18},
        {{0x9F, 0x1A}, 2},
        {{0x9F, 0x21}, 3},
        {{0x9F, 0x26}, 8},
        {{0x9F, 0x27}, 1},
        {{0x9F, 0x33}, 3},
        {{0x9F, 0x34}, 3},
        {{0x9F, 0x35}, 1},
        {{0x9F, 0x36}, 2},
        {{0x9F, 0x37}, 4},
        {{0x9F, 0x41}, 4},
        {{0x9F, 0x53}, 1},
        {{0xDF, 0xAE, 0x03}, 10},
        {{0xDF, 0xAE, 0x04}, 8},
        {{0xDF, 0xAE, 0x05}, 10},
    };
    std::uint8_t fill = 0x10;
    for (const auto& [tag, length] : fields) item(out, tag, length, fill++);
    // DFAE02 (the enciphered card data) takes what is left: a three-byte tag and a length byte.
    item(out, {0xDF, 0xAE, 0x02}, kAnswerSize - out.size() - 4, 0xA0);
    *items = fields.size() + 1;
    return out;
}

void BM_ParseTag(benchmark::State& state) {
    std::size_t items = 0;
    const Bytes answer = readerAnswer(&items);
    const std::string hex = vendamo::corvantaHexText(answer, true);
    vendamo::CorvantaCastleTLVParser parser;
    const auto check = parser.parseTag(hex);
    if (answer.size() != kAnswerSize || !check || check->size() != items ||
        check->find("9F02") !=
            vendamo::corvantaHexText(Bytes(answer.begin() + 3, answer.begin() + 9), true)) {
        state.SkipWithError("parseTag did not read every item of the answer");
        return;
    }
    for (auto _ : state) {
        vendamo::CorvantaCastleTLVParser fresh;  // one parser per answer, as the session makes them
        benchmark::DoNotOptimize(fresh.parseTag(hex));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseTag);

void BM_CCBerDecode(benchmark::State& state) {
    std::size_t items = 0;
    const Bytes answer = readerAnswer(&items);
    const auto check = vendamo::CCBer::decodeDol(answer);
    if (!check || check->children().size() != items || check->children()[0]->tagId() != 0x9F02 ||
        check->children()[0]->value() != Bytes(answer.begin() + 3, answer.begin() + 9)) {
        state.SkipWithError("the BER decoder did not read every item of the answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(vendamo::CCBer::decodeDol(answer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CCBerDecode);

// Keeps the real time per iteration of every run it prints.
class TimeKeeper : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) failed = true;
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeKeeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    benchmark::Shutdown();
    if (keeper.failed) return 1;
    const auto tag = keeper.times.find("BM_ParseTag");
    const auto ber = keeper.times.find("BM_CCBerDecode");
    if (tag == keeper.times.end() || ber == keeper.times.end()) return 0;  // a filter left one out
    const double ratio = tag->second / ber->second;
    std::printf("parseTag / CCBer on the same %zu bytes: %.2f (at most %.1f)\n", kAnswerSize, ratio,
                kMaxRatio);
    return ratio <= kMaxRatio ? 0 : 1;
}
