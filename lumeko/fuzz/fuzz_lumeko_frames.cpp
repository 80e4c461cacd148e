// Received bytes in arbitrary pieces through the session's reassembly: frames are cut, checked,
// chained and delivered without reading past what arrived.
#include <cstddef>
#include <cstdint>

#include "lumeko/mpi_response_data.h"
#include "lumeko/orvik_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    auto manager = OrvikManager::sharedInstance();
    manager->resetForTesting();
    const Bytes bytes(data, data + size);

    std::size_t consumed = 0;
    for (const auto& frame : MPIResponseData::splitResponse(bytes, &consumed)) {
        const auto response = MPIResponseData::parseResponse(frame);
        (void)response->tlv();
        (void)response->sw();
    }
    if (consumed > size) __builtin_trap();

    // The first byte picks the piece size; a completion per frame keeps the solicited path busy.
    const std::size_t piece = size == 0 ? 1 : (data[0] % 16) + 1;
    for (int i = 0; i < 8; ++i) {
        manager->queueSolicitedBlock([](OrvikManager&, const MPIResponsePtr& r) { (void)r->tlv(); });
    }
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        manager->receiveResponse(Bytes(data + at, data + at + n));
    }
    if (manager->readableBytesLength() > 258) __builtin_trap();
    return 0;
}
