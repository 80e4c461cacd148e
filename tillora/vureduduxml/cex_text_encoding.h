#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tillora/vureduduxml/cex_code_tables.h"

namespace vendamo {

// Document text (UTF-8 in the program) as the bytes of a native encoding, and back. UTF-16 bytes are
// little-endian behind a byte-order mark.
class CEXTextEncoding {
  public:
    // Exact conversion: nothing when a character does not fit the encoding (or the text is not UTF-8).
    static std::optional<std::string> encode(std::string_view text, CEXNativeEncoding encoding);
    // Lossy conversion: a character that does not fit becomes "?"; never fails.
    static std::string encodeLossy(std::string_view text, CEXNativeEncoding encoding);
    // Received bytes as text. A sequence that does not decode becomes U+FFFD; UTF-16 follows a
    // byte-order mark and is big-endian without one.
    static std::string decode(std::string_view bytes, CEXNativeEncoding encoding);
};

}  // namespace vendamo
