#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeko/mpi_tlv.h"

namespace draviton {

inline constexpr std::uint8_t cSW1Success = 0x90;
inline constexpr std::uint8_t cSW2Success = 0x00;

// Status words of answers the host makes itself when the device's answer cannot be used; such an
// answer holds its status words only (raw is empty). 67 00: the command was not sent, an argument
// does not fit its field or the frame. 62 81: the device's answer arrived damaged and was dropped.
inline constexpr std::uint8_t cSW1NotSent = 0x67;
inline constexpr std::uint8_t cSW2NotSent = 0x00;
inline constexpr std::uint8_t cSW1Damaged = 0x62;
inline constexpr std::uint8_t cSW2Damaged = 0x81;

// One response from the device: NAD PCB LEN payload LRC, the payload ending in SW1 SW2 unless the
// frame is chained (PCB bit 0). PCB bit 6 marks an event the device sent by itself.
class MPIResponseData {
  public:
    // Cuts the complete frames off the front of `bytes`. An incomplete tail is not a frame: `consumed`
    // (when given) tells how many bytes the frames took, so the caller keeps the rest for later.
    static std::vector<Bytes> splitResponse(const Bytes& bytes, std::size_t* consumed = nullptr);
    static std::shared_ptr<MPIResponseData> parseResponse(const Bytes& frame);
    void parseResponseInto(const Bytes& frame);
    static std::shared_ptr<MPIResponseData> simpleSuccessResponse();
    // A failed answer made by the host, holding only these status words.
    static std::shared_ptr<MPIResponseData> hostFailureResponse(std::uint8_t sw1, std::uint8_t sw2);

    const Bytes& raw() const { return raw_; }
    std::optional<std::uint8_t> nad() const { return nad_; }
    std::optional<std::uint8_t> pcb() const { return pcb_; }
    std::optional<std::uint8_t> len() const { return len_; }
    const Bytes& body() const { return body_; }
    std::optional<std::uint8_t> sw1() const { return sw1_; }
    std::optional<std::uint8_t> sw2() const { return sw2_; }
    std::optional<std::uint8_t> lrc() const { return lrc_; }

    // The body decoded on first use.
    const MPITLVArray& tlv() const;
    void setTlv(MPITLVArray tlv) { tlv_ = std::move(tlv); }
    // The body's flat result (indexed on first use, from the body alone): lookups through MPIUtil
    // without building nodes.
    const vplatform::ber::Index& tlvIndex() const;

    std::string sw() const;
    bool isSuccess() const { return sw1_.value_or(0) == cSW1Success && sw2_.value_or(0) == cSW2Success; }
    bool isChainResponse() const { return pcb_.value_or(0) & 0x01; }
    bool isUnsolicitedResponse() const { return pcb_.value_or(0) & 0x40; }
    bool isSolicitedResponse() const { return !isUnsolicitedResponse(); }
    // The exclusive OR of every byte of the frame, check byte included, is zero.
    static bool hasValidCheckByte(const Bytes& frame);

    std::shared_ptr<MPIResponseData> copy() const { return parseResponse(raw_); }

  private:
    Bytes raw_;
    std::optional<std::uint8_t> nad_, pcb_, len_, sw1_, sw2_, lrc_;
    Bytes body_;
    mutable std::optional<MPITLVArray> tlv_;
    mutable std::shared_ptr<const vplatform::ber::Index> tlvIndex_;
};

using MPIResponsePtr = std::shared_ptr<MPIResponseData>;

}  // namespace draviton
