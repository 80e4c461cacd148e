// What one upload costs before it leaves: the record's JSON text, and the signed form body (key file
// read and parsed, SHA-256, one RSA public-key encryption, form encoding).
#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "facade/global.h"
#include "facade/https_control.h"
#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/store/scoped_test_paths.h"

namespace {

using vplatform::Value;

// Every value is a string, the amount included, and cardinfo is itself JSON text held as a string
// rather than a nested object.
Value record() {
    return Value{
        {"AuthorizedAmount", "1250"},
        {"AuthCode", "A1B2C3"},
        {"Reference", "REF-000123"},
        {"Voided", "NOTVoided"},
        {"Refunded", "NotRefunded"},
        {"Module", "MP200"},
        {"Date", "2026-12-13 12:00:00"},
        {"Transtype", "SALE"},
        {"cardinfo", R"({"First6":"411111","Last4":"1111","Type":"VISA","ExpDate":"","Name":"John Smith"})"},
        {"status", "pending"},
        {"result", "Approved"}};
}

// The record is built before the loop, so only the conversion to text is timed.
void BM_RecordJson(benchmark::State& state) {
    const Value r = record();
    for (auto _ : state) benchmark::DoNotOptimize(vendamo::Global::genJSONFrom(r));
}
BENCHMARK(BM_RecordJson);

// Key generation, the public.pem resource and the JSON text are prepared before the loop and stay
// out of the timing. The no-op log sink drops log lines while the loop runs, and the empty one set
// at the end replaces it.
void BM_SignedFormBody(benchmark::State& state) {
    vplatform::ScopedTestPaths paths;
    vplatform::setLogSink([](vplatform::LogLevel, std::string_view, std::string_view) {});
    const auto key = vplatform::crypto::RsaKey::generate(static_cast<int>(state.range(0)));
    paths.addBundleResource("public.pem", *key->publicPem());
    const std::string json = *vendamo::Global::genJSONFrom(record());
    for (auto _ : state) {
        benchmark::DoNotOptimize(vendamo::HTTPSControl::genRSASignrequestForGateWay(json, "pavora"));
    }
    vplatform::setLogSink({});
}
// The argument is the RSA key size in bits: one encrypted block is 256 bytes at 2048 and 512 bytes
// at 4096.
BENCHMARK(BM_SignedFormBody)->Arg(2048)->Arg(4096);

}  // namespace

VBENCH_MAIN()
