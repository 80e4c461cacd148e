#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "facade/maker_server_settings.h"
#include "platform/core/error.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/maker/maker_server.h"

namespace vplatform {
// Readable failures for errors compared in tests.
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.description(); }
}  // namespace vplatform

namespace vendamo::testing {

// Pumps the main queue, where every maker-server reply is delivered, until `done` holds.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    return vplatform::MainQueue::shared()->runUntil(done, limit);
}

// A started maker emulator, app folders of its own with the server's public key in the bundle, and
// the maker-server settings pointed at the emulator.
struct MakerFixture {
    explicit MakerFixture(bool withPublicKey = true) {
        started = server.start();
        if (withPublicKey) paths.addBundleResource("public.pem", server.publicKeyPem());
        MakerServerSettings settings;
        settings.baseUrl = server.baseUrl();
        settings.caFile = server.caFile();
        MakerServerSettings::set(settings);
    }
    ~MakerFixture() { MakerServerSettings::resetForTesting(); }

    vplatform::ScopedTestPaths paths;
    sim::MakerServer server;
    bool started = false;
};

}  // namespace vendamo::testing
