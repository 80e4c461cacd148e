// The one log masker, on the lines it meets most (nothing to mask, with and without digits) and on the
// lines that carry card data (a record with its card summary, a signed form body). Each benchmark checks
// the masked line it got and counts the heap blocks one line takes; a line with nothing to mask may take
// one, its result.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/allocation_count.h"
#include "platform/core/log_masking.h"

namespace {

struct Line {
    std::string in;
    std::string out;
};

const Line& plainLine() {
    static const Line line{"LIBRARY:PINpad Check completed successfully, the library is ready for a sale",
                           "LIBRARY:PINpad Check completed successfully, the library is ready for a sale"};
    return line;
}

const Line& digitsLine() {
    static const Line line{"Transaction batch: 12 at 2024-03-05 14:07:09, amount 000000001250, ref 3177555",
                           "Transaction batch: 12 at 2024-03-05 14:07:09, amount 000000001250, ref 3177555"};
    return line;
}

const Line& recordLine() {
    static const Line line{
        R"({"status":"success","data":{"details":{"transactionid":"7","gateway":"pavora","record":{)"
        R"("AuthorizedAmount":"1250","Reference":"3177555","Transtype":"SALE","cardinfo":"{\"First6\":)"
        R"(\"476173\",\"Last4\":\"0010\",\"Type\":\"VISA\",\"ExpDate\":\"3912\",\"Name\":\"CARD/TEST \"}",)"
        R"("status":"pending","result":"Approved","Note":"card 4761739001010010"}}}})",
        R"({"status":"success","data":{"details":{"transactionid":"7","gateway":"pavora","record":{)"
        R"("AuthorizedAmount":"1250","Reference":"3177555","Transtype":"SALE","cardinfo":"{\"First6\":)"
        R"(\"476173\",\"Last4\":\"0010\",\"Type\":\"VISA\",\"ExpDate\":\"****\",\"Name\":\"****\"}",)"
        R"("status":"pending","result":"Approved","Note":"card 476173******0010"}}}})"};
    return line;
}

const Line& formLine() {
    static const Line line{
        "return:\r\ndata=%7B%22cardinfo%22%3A%22%7B%5C%22ExpDate%5C%22%3A%5C%223912%5C%22%2C%5C%22Name%5C%22%"
        "3A"
        "%5C%22CARD%2FTEST+%5C%22%7D%22%7D&gateway=pavora&signature=c2lnbmF0dXJl",
        "return:\r\ndata=%7B%22cardinfo%22%3A%22%7B%5C%22ExpDate%5C%22%3A%5C%22****%5C%22%2C%5C%22Name%5C%22%"
        "3A"
        "%5C%22****%5C%22%7D%22%7D&gateway=pavora&signature=c2lnbmF0dXJl"};
    return line;
}

// Masks the line as many times as the run asks; the result must be the one expected, and a line with
// nothing to mask must take no block beyond its result.
void mask(benchmark::State& state, const Line& line, bool nothingToMask) {
    std::string out;
    for (auto _ : state) {
        out = vplatform::maskLogLine(line.in);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != line.out) state.SkipWithError("the line was not masked as it should be");
    const auto blocks =
        vbench::allocationsOf([&] { benchmark::DoNotOptimize(vplatform::maskLogLine(line.in)); });
    state.counters["allocations"] = static_cast<double>(blocks);
    if (nothingToMask && blocks > 1)
        state.SkipWithError("a line with nothing to mask took more than its result");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.in.size()));
}

void BM_MaskLineWithNothingToMask(benchmark::State& state) { mask(state, plainLine(), true); }
BENCHMARK(BM_MaskLineWithNothingToMask);

void BM_MaskLineWithDigitsAndNothingToMask(benchmark::State& state) { mask(state, digitsLine(), true); }
BENCHMARK(BM_MaskLineWithDigitsAndNothingToMask);

void BM_MaskRecordWithCardSummary(benchmark::State& state) { mask(state, recordLine(), false); }
BENCHMARK(BM_MaskRecordWithCardSummary);

void BM_MaskSignedFormBody(benchmark::State& state) { mask(state, formLine(), false); }
BENCHMARK(BM_MaskSignedFormBody);

}  // namespace
