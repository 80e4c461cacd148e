// The codec on the receive path: cutting frames, parsing a response and decoding its TLV body.
#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "lumeko/mpi_response_data.h"
#include "lumeko/mpi_tlv.h"
#include "lumeko/orvik_manager.h"

namespace {

using draviton::Bytes;

// Builds the TLV fields by hand and wraps them in an E1 template, giving the same bytes on each
// call, so all the benchmarks here work on one message.
Bytes cardEventBody() {
    Bytes body{0x48, 0x02, 0x03, 0x04, 0x63, 0x04, 0x3B, 0x6E, 0x00, 0x00};
    const Bytes sred(120, 0xA5);
    // One length byte is enough only up to 127 in BER: the 120 bytes here give 0x78, and the 29
    // characters of track2 below give 0x1D.
    body.insert(body.end(), {0xDF, 0xAE, 0x02, static_cast<std::uint8_t>(sred.size())});
    body.insert(body.end(), sred.begin(), sred.end());
    const std::string track2 = ";476173******0010=25122011234";
    body.insert(body.end(), {0xDF, 0xAE, 0x22, static_cast<std::uint8_t>(track2.size())});
    body.insert(body.end(), track2.begin(), track2.end());
    return draviton::MPITLVParser::encodeWithTagValue(0xE1, body);
}

// The length byte counts the body and the two bytes 90 00, not the three-byte header or the
// closing check byte, so a body may hold at most 253 bytes.
Bytes frameOf(const Bytes& body) {
    Bytes frame{0x01, 0x00, static_cast<std::uint8_t>(body.size() + 2)};
    frame.insert(frame.end(), body.begin(), body.end());
    frame.insert(frame.end(), {0x90, 0x00});
    // XOR of every byte before it: an empty body gives 01 00 02 90 00, whose check byte is 0x93.
    std::uint8_t lrc = 0;
    for (std::uint8_t b : frame) lrc ^= b;
    frame.push_back(lrc);
    return frame;
}

void BM_DecodeCardEvent(benchmark::State& state) {
    const Bytes body = cardEventBody();
    for (auto _ : state) benchmark::DoNotOptimize(draviton::MPITLVParser::decodeWithBytes(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeCardEvent);

void BM_EncodeCardEvent(benchmark::State& state) {
    // Decoded once, ahead of the loop, so that only the encoding is timed.
    const auto nodes = draviton::MPITLVParser::decodeWithBytes(cardEventBody());
    for (auto _ : state) benchmark::DoNotOptimize(draviton::MPITLVParser::encodeWithArray(nodes));
}
BENCHMARK(BM_EncodeCardEvent);

void BM_SplitAndParseFrames(benchmark::State& state) {
    const Bytes frame = frameOf(cardEventBody());
    Bytes stream;
    // Sixteen frames back to back with no separator, so the splitter has to find each boundary
    // itself.
    for (int i = 0; i < 16; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
    for (auto _ : state) {
        for (const auto& f : draviton::MPIResponseData::splitResponse(stream)) {
            benchmark::DoNotOptimize(draviton::MPIResponseData::parseResponse(f)->tlv().size());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SplitAndParseFrames);

void BM_ReceiveInPieces(benchmark::State& state) {
    auto manager = draviton::OrvikManager::sharedInstance();
    // The manager is shared, so it is reset before the first frame goes in.
    manager->resetForTesting();
    const Bytes frame = frameOf(cardEventBody());
    for (auto _ : state) {
        manager->queueSolicitedBlock({});
        // The last piece is cut at the frame's end: 70 bytes would go in as 32, 32 and 6.
        for (std::size_t at = 0; at < frame.size(); at += 32) {
            manager->receiveResponse(
                Bytes(frame.begin() + static_cast<long>(at),
                      frame.begin() + static_cast<long>(std::min(at + 32, frame.size()))));
        }
    }
}
BENCHMARK(BM_ReceiveInPieces);

}  // namespace

VBENCH_MAIN()
