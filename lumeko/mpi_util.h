#pragma once

#include <cstddef>
#include <cstdint>

#include "lumeko/mpi_response_data.h"
#include "platform/core/value.h"

namespace draviton {

// Tag lookup in TLV trees, and what the SDK reads from device-information answers.
class MPIUtil {
  public:
    MPIUtil() = delete;

    static MPITLVObjectPtr tlvObjectFromArrayTag(const MPITLVArray& array, std::uint64_t tag) {
        return tlvObjectFromArrayTagIndex(array, tag, 0);
    }
    // The (index + 1)-th match: every match of a level counts before the ones nested below it.
    static MPITLVObjectPtr tlvObjectFromArrayTagIndex(const MPITLVArray& array, std::uint64_t tag,
                                                      std::size_t index);
    static MPITLVObjectPtr tlvObjectFromArrayTagIndexCurrentIndex(const MPITLVArray& array, std::uint64_t tag,
                                                                  std::size_t index,
                                                                  std::size_t& currentIndex);
    static MPITLVObjectPtr tlvObjectFromTLVObjectTag(const MPITLVObjectPtr& object, std::uint64_t tag) {
        return tlvObjectFromTLVObjectTagIndex(object, tag, 0);
    }
    static MPITLVObjectPtr tlvObjectFromTLVObjectTagIndex(const MPITLVObjectPtr& object, std::uint64_t tag,
                                                          std::size_t index);

    static bool isDeviceConnected(const MPIResponseData& response);
    static bool isDeviceRebooted(const MPIResponseData& response);
    // File name → version of every ED template among the object's children.
    static vplatform::Value configVersionsFromTLVObjectOfGetConfiguration(const MPITLVObjectPtr& object);

    // Helpers of the command layer: the first value byte of a tag (0 when missing or empty) and the
    // tag's text (none when missing).
    static std::uint8_t firstByteOfTag(const MPITLVArray& array, std::uint64_t tag, std::size_t index = 0);
    static std::optional<std::string> textOfTag(const MPITLVArray& array, std::uint64_t tag,
                                                std::size_t index = 0);

    // The same lookups over the flat result (MPITLVParser::indexWithBytes), in the same order and with
    // the same matching by tag description: the entry's position, Index::npos when missing.
    static std::size_t entryOfTag(const vplatform::ber::Index& tlv, std::uint64_t tag, std::size_t index = 0);
    static std::uint8_t firstByteOfTag(const vplatform::ber::Index& tlv, std::uint64_t tag,
                                       std::size_t index = 0);
    static std::optional<std::string> textOfTag(const vplatform::ber::Index& tlv, std::uint64_t tag,
                                                std::size_t index = 0);
};

}  // namespace draviton
