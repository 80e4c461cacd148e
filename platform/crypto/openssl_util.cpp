#include "platform/crypto/openssl_util.h"

#include <openssl/buffer.h>

namespace vplatform::crypto::detail {

Error openSslError(ErrorCode code, std::string_view what) {
    std::string message(what);
    // The last queued entry is the one nearest to the failing call's surface.
    unsigned long last = 0;
    while (unsigned long e = ERR_get_error()) last = e;
    if (last != 0) {
        if (const char* reason = ERR_reason_error_string(last)) {
            message += ": ";
            message += reason;
        }
    }
    ERR_clear_error();
    return makeError(code, std::move(message));
}

std::string bioText(BIO* bio) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    if (!mem || mem->length == 0) return {};
    return std::string(mem->data, mem->length);
}

}  // namespace vplatform::crypto::detail
