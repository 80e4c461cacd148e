#pragma once

// The two text formats in which terminal management delivers the pad's configuration files, and their
// conversion to the bytes the pad takes.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "tillora/codec/cc_tlv.h"

namespace vendamo {

class Bluepad50FileParser {
  public:
    using TlvList = std::vector<std::shared_ptr<CCTlv>>;

    // File bytes of a configuration text; nothing for a text the format does not cover (no
    // "Version" line, a version of other than four numbers up to 255, a value that is not whole
    // bytes of hex, a tag that is not hex).
    static std::optional<vplatform::Bytes> getFileBytesTemplate(std::string_view text,
                                                                std::string_view templateHex);
    static std::optional<std::string> convertToTemplateTemplate(std::string_view text,
                                                                std::string_view templateHex);
    static std::optional<std::string> getVersion(std::string_view version);
    static std::string getHexLength(std::string_view hexValue);

    // Top-level templates of a contactless configuration text. Malformed lines are logged and skipped.
    static TlvList getConfigFileTlv(std::string_view text);
    // {1: sale bytes, 2: refund bytes}.
    static std::map<int, vplatform::Bytes> getContactlessConfigTemplate(std::string_view text,
                                                                        std::string_view templateText = {});
    static std::shared_ptr<CCTlv> createRefundTemplate(const CCTlv& tlv);
};

// The bytes in reverse order.
vplatform::Bytes dataBySwapingOrder(vplatform::ByteView data);

}  // namespace vendamo
