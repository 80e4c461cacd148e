#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "libinfo/draviton_export.h"
#include "lumeko/mpi_binary_util.h"

namespace draviton {

using OptByte = std::optional<std::uint8_t>;

// Builds one command frame: NAD PCB LEN CLA INS P1 P2 [Lc data] [Le] LRC. A command type holds CLA,
// INS, P1 and P2 from the most significant byte down; P1 or P2 given separately replace its bytes.
class DRAVITON_EXPORT MPICommandCreator {
  public:
    MPICommandCreator() = delete;

    // LEN counts CLA to Le in one byte: a command that does not fit gives no frame (empty bytes).
    static constexpr std::size_t kMaxFramePayload = 255;

    static Bytes commandWithType(std::uint32_t type) { return commandWithTypeP1(type, std::nullopt); }
    static Bytes commandWithTypeP1(std::uint32_t type, OptByte p1) {
        return commandWithTypeP1P2(type, p1, std::nullopt);
    }
    static Bytes commandWithTypeP1P2(std::uint32_t type, OptByte p1, OptByte p2) {
        return commandWithTypeP1P2DataField(type, p1, p2, std::nullopt);
    }
    static Bytes commandWithTypeP1P2DataField(std::uint32_t type, OptByte p1, OptByte p2,
                                              const std::optional<Bytes>& data) {
        return commandWithTypeP1P2DataFieldLe(type, p1, p2, data, std::nullopt);
    }
    static Bytes commandWithTypeP1P2DataFieldLe(std::uint32_t type, OptByte p1, OptByte p2,
                                                const std::optional<Bytes>& data, OptByte le) {
        return commandWithHeaderP1P2DataFieldLe(type, p1, p2, data, le);
    }
    static Bytes commandWithHeaderP1P2DataFieldLe(std::uint32_t header, OptByte p1, OptByte p2,
                                                  const std::optional<Bytes>& data, OptByte le);
    // The node address is the session manager's targetDevice.
    static Bytes commandWithClaInsP1P2DataFieldLe(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                                  std::uint8_t p2, const std::optional<Bytes>& data,
                                                  OptByte le);
    static Bytes commandWithNadClaInsP1P2DataFieldLe(std::uint8_t nad, std::uint8_t cla, std::uint8_t ins,
                                                     std::uint8_t p1, std::uint8_t p2,
                                                     const std::optional<Bytes>& data, OptByte le);

    static Bytes addLRC(Bytes bytes);
    static std::uint8_t calculateLRC(const Bytes& bytes) { return lrcOf(bytes); }
    // The exclusive OR of the bytes: the check byte of a frame over NAD to the end of the payload.
    static std::uint8_t lrcOf(std::span<const std::uint8_t> bytes);
};

}  // namespace draviton
