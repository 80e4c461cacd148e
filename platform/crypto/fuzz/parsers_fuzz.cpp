// Base64 and PEM key parsing on arbitrary input: no crash, and decoding agrees with itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/base64.h"
#include "platform/crypto/crypto.h"

using namespace vplatform::crypto;
using vplatform::base64Decode;
using vplatform::base64DecodeLenient;
using vplatform::base64Encode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto strict = base64Decode(text);
            if (strict.ok()) {
                // What the strict decoder accepts, the lenient one reads the same way, and it survives
                // a round trip through the encoder.
                if (base64DecodeLenient(text) != *strict) std::abort();
                auto again = base64Decode(base64Encode(*strict));
                if (!again.ok() || *again != *strict) std::abort();
            } else if (strict.error().code != vplatform::kCodecErrorInvalidBase64) {
                std::abort();
            }
            break;
        }
        case 1: {
            auto key = RsaKey::fromPublicPem(text);
            if (key.ok() && key->size() == 0) std::abort();
            break;
        }
        default: {
            auto key = RsaKey::fromPrivatePem(text, "pw");
            if (key.ok() && !key->isPrivate()) std::abort();
            break;
        }
    }
    return 0;
}
