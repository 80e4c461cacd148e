/*
 * Cuts received bytes into frames, parses a frame into header fields, body and status words, and
 * decodes the body as TLV when first asked. The index and the nodes are cached in mutable members,
 * so even a const getter writes to the object the first time.
 */
#include "lumeko/mpi_response_data.h"

namespace draviton {

std::vector<Bytes> MPIResponseData::splitResponse(const Bytes& bytes, std::size_t* consumed) {
    std::vector<Bytes> frames;
    std::size_t position = 0;
    while (position + 3 <= bytes.size()) {
        // LEN counts the payload alone; the other four bytes are NAD, PCB, LEN and LRC. LEN 05
        // makes a 9-byte frame.
        const std::size_t frameLength = bytes[position + 2] + std::size_t{4};
        if (position + frameLength > bytes.size()) break;
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(position);
        frames.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(frameLength));
        position += frameLength;
    }
    if (consumed) *consumed = position;
    return frames;
}

MPIResponsePtr MPIResponseData::parseResponse(const Bytes& frame) {
    auto response = std::make_shared<MPIResponseData>();
    response->parseResponseInto(frame);
    return response;
}

void MPIResponseData::parseResponseInto(const Bytes& frame) {
    *this = MPIResponseData();
    raw_ = frame;
    std::size_t begin = 0;
    std::size_t end = frame.size();
    if (begin < end) nad_ = frame[begin++];
    if (begin < end) pcb_ = frame[begin++];
    if (begin < end) len_ = frame[begin++];
    // Taken from the back before the status words, which stand just in front of it. The begin <
    // end tests let a short frame through with its missing fields left empty.
    if (begin < end) lrc_ = frame[--end];
    // A last frame too short for its status words keeps its payload as the body and has none.
    if (!(pcb_.value_or(0) & 0x01) && end - begin >= 2) {
        sw2_ = frame[--end];
        sw1_ = frame[--end];
    }
    body_.assign(frame.begin() + static_cast<std::ptrdiff_t>(begin),
                 frame.begin() + static_cast<std::ptrdiff_t>(end));
}

MPIResponsePtr MPIResponseData::simpleSuccessResponse() {
    auto response = std::make_shared<MPIResponseData>();
    response->sw1_ = cSW1Success;
    response->sw2_ = cSW2Success;
    return response;
}

MPIResponsePtr MPIResponseData::hostFailureResponse(std::uint8_t sw1, std::uint8_t sw2) {
    auto response = std::make_shared<MPIResponseData>();
    response->sw1_ = sw1;
    response->sw2_ = sw2;
    return response;
}

const MPITLVArray& MPIResponseData::tlv() const {
    if (!tlv_) {
        // Fills tlvIndex_, which the nodes then share instead of decoding the body again.
        tlvIndex();
        tlv_ = MPITLVParser::nodesOfIndex(tlvIndex_);
    }
    return *tlv_;
}

const vplatform::ber::Index& MPIResponseData::tlvIndex() const {
    if (!tlvIndex_)
        tlvIndex_ = std::make_shared<const vplatform::ber::Index>(MPITLVParser::indexWithBytes(body_));
    return *tlvIndex_;
}

std::string MPIResponseData::sw() const {
    return MPIBinaryUtil::hexStringWithByte(sw1_.value_or(0)) +
           MPIBinaryUtil::hexStringWithByte(sw2_.value_or(0));
}

bool MPIResponseData::hasValidCheckByte(const Bytes& frame) {
    // Four bytes is the shortest frame, one with LEN 00; without this test empty input would XOR
    // to zero and pass.
    if (frame.size() < 4) return false;
    std::uint8_t x = 0;
    for (std::uint8_t b : frame) x ^= b;
    return x == 0;
}

}  // namespace draviton
