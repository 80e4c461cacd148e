#pragma once

// One 2048-bit merchant key pair per test process: making one takes long, under the sanitizers most.

#include <stdexcept>
#include <string>

#include "platform/crypto/crypto.h"

namespace draviton::testing {

inline const vplatform::crypto::RsaKey& merchantKey() {
    static const vplatform::crypto::RsaKey key = [] {
        auto made = vplatform::crypto::RsaKey::generate(2048);
        if (!made.ok()) throw std::runtime_error("no test key");
        return std::move(made).value();
    }();
    return key;
}

inline std::string merchantPublicPem() { return merchantKey().publicPem().valueOr(std::string()); }

}  // namespace draviton::testing
