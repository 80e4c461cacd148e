/*
 * Gives gateway tests a running emulator, middleware settings that lead to it, and a delegate that
 * stores what the service reports. A test starts a call with a RecordingDelegate, then waitFor
 * runs the main queue until a completion has been noted, and the test reads the stored payload.
 * The fixture resets the process-wide singletons before each test, because settings, network state
 * and hosts would otherwise leak from one test into the next.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "platform/runtime/main_queue.h"
#include "sim/pavora/pavora_gateway.h"

namespace vendamo::testing {

// Completions arrive through the main queue, so the waiting thread has to run that queue; merely
// sleeping would leave them undelivered. The limit keeps a lost completion from hanging the test
// run, so assert on the result.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    return vplatform::MainQueue::shared()->runUntil(done, limit);
}

// Records every completion with the thread it arrived on.
struct RecordingDelegate : CorvantaUesoapDelegate {
    using Response = std::shared_ptr<CorvantaTransactionResponse>;
    // The thread flag is sticky: one completion off the main thread turns it false for good, even
    // if later ones arrive correctly.
    void note(std::string what) {
        calls.push_back(std::move(what));
        onMainThread = onMainThread && vplatform::MainQueue::shared()->isMainThread();
    }
    void runTransactionComplete(Response r) override {
        note("run");
        response = std::move(r);
    }
    void refundTransactionComplete(Response r) override {
        note("refund");
        response = std::move(r);
    }
    void voidReleaseTransactionComplete(Response r) override {
        note("voidRelease");
        response = std::move(r);
    }
    void voidTransactionComplete(Response r) override {
        note("void");
        response = std::move(r);
    }
    void captureTransComplete(Response r) override {
        note("capture");
        response = std::move(r);
    }
    void captureSignatureComplete(Response r) override {
        note("signature");
        response = std::move(r);
    }
    // The spelling follows the base class; with any other, override would not compile.
    void adjustTranstionComplete(Response r) override {
        note("adjust");
        response = std::move(r);
    }
    void addCustomerComplete(const CorvantaResultDictionary& d) override {
        note("addCustomer");
        result = d;
    }
    void getReceiptsComplete(const CorvantaResultDictionary& d) override {
        note("receipts");
        result = d;
    }
    // An empty optional is stored as it is, so a missing value looks the same as no completion
    // yet. Only calls tells them apart.
    void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>& v) override {
        note("caps");
        value = v;
    }
    void downloadTerminalComplete(const std::optional<vplatform::Value>& v) override {
        note("download");
        value = v;
    }
    void getCertComplete(const std::optional<vplatform::Value>& v) override {
        note("certs");
        value = v;
    }
    void createCertKeyComplete(const std::optional<vplatform::Value>& v) override {
        note("certKey");
        value = v;
    }
    void sendLogComplete(const std::optional<vplatform::Value>& v) override {
        note("log");
        value = v;
    }

    // Entries keep the order of arrival, while the payload fields below hold just the latest
    // value. Use a new delegate for each call, as waitFor returns at once when this list already
    // has an entry.
    std::vector<std::string> calls;
    bool onMainThread = true;
    Response response;
    CorvantaResultDictionary result;
    std::optional<vplatform::Value> value;
};

// A started Pavora emulator, the middleware singletons fresh with its merchant, and the gateway
// settings pointed at it for every mode.
class PavoraFixture : public ::testing::Test {
  protected:
    // The emulator starts first because its URL, port and certificate go into the settings. The
    // singletons are reset before they are filled, or the new key, PIN and mode would be lost.
    void SetUp() override {
        ASSERT_TRUE(gateway.start());
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        CorvantaUeNetworkClass::resetForTesting();
        const auto s = CorvantaMiddlewareSettings::getInstance();
        s->setSourceKey("src-key");
        s->setPinNum("1234");
        s->setCurrentMode("sandbox");
        PavoraGatewaySettings settings;
        settings.productionHost1 = settings.productionHost2 = settings.productionHost3 = gateway.baseUrl();
        settings.stagingHost = settings.sandboxStagingHost = settings.sandboxHost = gateway.baseUrl();
        settings.terminalFileHost = gateway.baseUrl();
        settings.deviceApiHost = "127.0.0.1:" + std::to_string(gateway.https().port());
        // The client needs the emulator's certificate authority to accept its TLS connections.
        settings.caPem = gateway.caPem();
        PavoraGatewaySettings::set(settings);
    }
    // Runs while the emulator still exists, so the settings no longer name its address once it is
    // destroyed.
    void TearDown() override {
        PavoraGatewaySettings::resetForTesting();
        CorvantaUeNetworkClass::resetForTesting();
    }

    // Returns a new service with a fixed host on each call. Tests that want the host to follow the
    // mode call init themselves.
    std::shared_ptr<CorvantaUesoapService> service() {
        auto s = CorvantaUesoapService::init();
        s->setHost(gateway.baseUrl());
        return s;
    }
    static CorvantaDictionary dict(vplatform::Value v) {
        return std::make_shared<vplatform::Value>(std::move(v));
    }
    bool waitFor(const std::shared_ptr<RecordingDelegate>& d) {
        return pumpUntil([&] { return !d->calls.empty(); });
    }

    // The test framework builds a new fixture object per test, so receipts, files and request
    // counts start fresh.
    sim::PavoraGateway gateway;
};

}  // namespace vendamo::testing
