#pragma once

// One EMV response template of an Orvik-based reader (E1 to E6), its entries written back out as
// BER-TLV hex text for the transaction core.

#include <cstdint>
#include <string>

#include "lumeko/mpi_tlv.h"

namespace draviton {

class DVTOrvikTemplate {
  public:
    static constexpr std::uint64_t kTemplateApproved = 0xE3;
    static constexpr std::uint64_t kTemplateOnline = 0xE4;
    static constexpr std::uint64_t kTemplateDeclined = 0xE5;

    explicit DVTOrvikTemplate(const MPITLVObjectPtr& object);
    static DVTOrvikTemplate initWithMPITLVObject(const MPITLVObjectPtr& object) {
        return DVTOrvikTemplate(object);
    }

    // The tag number when it is one of E1 to E6, else 0.
    std::uint64_t templateType() const { return templateType_; }
    // Every entry re-encoded (its tag number, a length, its raw value) as uppercase hex, in order.
    const std::string& templateTlv() const { return templateTlv_; }
    // The entries decoded cover the template's whole value: nothing was cut short or left over.
    bool isWellFormed() const { return wellFormed_; }

    // One entry re-encoded as uppercase hex; the empty text for none.
    static std::string tlvByteStringFromMPITLVObject(const MPITLVObjectPtr& object);

  private:
    std::uint64_t templateType_ = 0;
    std::string templateTlv_;
    bool wellFormed_ = false;
};

}  // namespace draviton
