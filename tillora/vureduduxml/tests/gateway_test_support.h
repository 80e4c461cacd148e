#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/settings/tests/store_test_support.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {

// An open store whose configuration sends to a VureDudu emulator on loopback TLS. The client trusts
// the emulator's authority only; its process-wide options start at their defaults.
class GatewayTest : public StoreTest {
  protected:
    GatewayTest() = default;
    // The emulator's web server set up as given.
    explicit GatewayTest(sim::HttpsServerOptions options) : gateway_("/generic.cex", std::move(options)) {}

    void SetUp() override;
    void TearDown() override;

    // Saves a change to the configuration (both groups) and returns a fresh snapshot.
    std::shared_ptr<TilloraPropertiesImpl> configure(
        const std::function<void(TilloraPropertiesImpl&)>& change = {}) const;
    // Reliability mode with one-second waits for the token request, the notification and a poll.
    static void reliabilityMode(bool polled = false);
    // A sale approved offline as it is stored for the gateway: an Offline request carrying the moment
    // it was made and the card's track 2, for `reference` and `amount` (minor units).
    static std::string offlineSaleDocument(const std::string& reference, const std::string& amount = "1000");

    sim::VureDuduGateway gateway_;
};

}  // namespace vendamo::testing
