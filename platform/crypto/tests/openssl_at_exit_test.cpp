#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto/crypto.h"

namespace vplatform::crypto {
namespace {

// A library thread may still be inside OpenSSL as the app exits (a transfer's handshake, a PIN pad's
// certificate load): OpenSSL's state is whole until the process ends. The check runs from an exit
// handler registered before this program first used OpenSSL, so after any exit handler OpenSSL would
// have registered for itself.
std::atomic<bool> gOpenSslExitCheckArmed{false};
char gKeyMadeBeforeExit[1024] = {};  // a public key's PEM text, which exit leaves alone

void decodeKeyAfterExit() {
    if (!gOpenSslExitCheckArmed) return;
    const bool whole = RsaKey::fromPublicPem(gKeyMadeBeforeExit).ok();
    if (!whole) std::fprintf(stderr, "OpenSSL cannot decode a key at exit\n");
    std::_Exit(whole ? 0 : 1);
}

// Before the program's own static constructors, and before any use of OpenSSL.
__attribute__((constructor(101))) void registerOpenSslExitCheck() { std::atexit(&decodeKeyAfterExit); }

TEST(OpenSslAtExit, DecodesAKeyAfterTheProgramsExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto key = RsaKey::generate(1024);
            if (key) {
                if (const auto pem = key->publicPem())
                    std::snprintf(gKeyMadeBeforeExit, sizeof gKeyMadeBeforeExit, "%s", pem->c_str());
            }
            gOpenSslExitCheckArmed = true;
            std::exit(2);  // the check ends the process with its own status
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vplatform::crypto
