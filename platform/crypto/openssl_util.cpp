#include "platform/crypto/openssl_util.h"

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <time.h>

#include <atomic>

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

namespace {

// OpenSSL frees its tables and locks in an exit handler of its own, registered as it is first used.
// Library threads may still be inside OpenSSL as the app exits (a transfer's handshake, a PIN pad's
// certificate load, a store's key derivation) and would take a freed lock there. So OpenSSL is told, as
// the library loads and before it first uses OpenSSL, to keep its state until the process ends. (A host
// that used OpenSSL before it loaded the library has made its own choice.)
__attribute__((constructor)) void keepOpenSslThroughExit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

std::atomic<bool> gMetering{false};
std::atomic<std::int64_t> gMeteredNanoseconds{0};

std::int64_t threadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

MeteredCpu::MeteredCpu() {
    if (gMetering.load(std::memory_order_relaxed)) start_ = threadCpuNanoseconds();
}

MeteredCpu::~MeteredCpu() {
    if (start_ >= 0) gMeteredNanoseconds.fetch_add(threadCpuNanoseconds() - start_);
}

}  // namespace vplatform::crypto::detail

namespace vplatform::crypto {

void setCpuMetering(bool on) { detail::gMetering.store(on); }

std::chrono::nanoseconds meteredCpu() { return std::chrono::nanoseconds(detail::gMeteredNanoseconds.load()); }

}  // namespace vplatform::crypto
