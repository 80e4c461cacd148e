// One first start-up of the SDK, in a process of its own that links the SDK and neither the emulators
// nor the benchmark library, as an app's does: the facade made for the merchant's token until
// initialisCompleted:withError:. It is told where the emulators are, and the app's folders, in its
// environment (bench_facade_first_start.cpp starts it), and prints how long after its spawn the app was
// told, its CPU time then, the part of it in the SDK's cryptography and the store keys it derived.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bench/common/facade_bench.h"
#include "bench/facade_gateways/vuredudu_bench_peers.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "draviton/core/dvt_server_settings.h"
#include "facade/draviton_v4_driver.h"
#include "facade/pavora_driver.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http_client.h"
#include "platform/store/paths.h"
#include "tillora/store/sqlite_helper.h"

namespace {

constexpr const char* kPavoraToken = "merchant-pavora";
constexpr const char* kDravitonToken = "merchant-draviton";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
    const std::int64_t spawnedAt = std::atoll(env("VBENCH_SPAWNED_AT").c_str());
    vplatform::setLogSink([](vplatform::LogLevel, std::string_view, std::string_view) {});
    vplatform::crypto::setCpuMetering(true);
    vplatform::Paths::setRoots(
        {env("VBENCH_DOCUMENTS"), env("VBENCH_TEMPORARY"), env("VBENCH_DATA"), env("VBENCH_BUNDLE")});
    vendamo::MakerServerSettings maker;
    maker.baseUrl = env("VBENCH_MAKER_URL");
    maker.caFile = env("VBENCH_MAKER_CA");
    vendamo::MakerServerSettings::set(maker);
    const std::string gateway = env("VBENCH_GATEWAY");
    const std::string gatewayUrl = env("VBENCH_GATEWAY_URL");
    const std::string gatewayCa = readFile(env("VBENCH_GATEWAY_CA"));
    std::string token;
    if (gateway == "vuredudu") {
        token = vbench::kVureDuduBenchToken;
        vbench::useVureDuduBenchPeers(env("VBENCH_TMS_URL"), readFile(env("VBENCH_TMS_CA")), gatewayUrl,
                                      gatewayCa);
    } else if (gateway == "pavora") {
        token = kPavoraToken;
        vendamo::PavoraDriver::registerWithFactory();
        vendamo::PavoraGatewaySettings settings;
        settings.productionHost1 = settings.productionHost2 = settings.productionHost3 = gatewayUrl;
        settings.stagingHost = settings.sandboxStagingHost = settings.sandboxHost = gatewayUrl;
        settings.terminalFileHost = gatewayUrl;
        settings.caPem = gatewayCa;
        vendamo::PavoraGatewaySettings::set(settings);
    } else if (gateway == "draviton") {
        token = kDravitonToken;
        vendamo::Dravitonv4::registerWithFactory();
        draviton::DVTServerSettings settings;
        settings.baseUrlV2Production = gatewayUrl + "/v2";
        settings.caPem = gatewayCa;
        draviton::DVTServerSettings::set(settings);
        draviton::setBaseUrlV1Production(gatewayUrl + "/v1");
    } else {
        return 2;
    }
    auto app = std::make_shared<vbench::BenchApp>();
    double seconds = 0;
    const auto facade = vbench::startFacade(token, app, &seconds);
    const auto told = app->lastAt("initialisCompleted");
    if (!facade || !told) return 3;
    const double sinceSpawn =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(told->time_since_epoch()).count() -
            spawnedAt) *
        1e-9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::printf("%.9f %.9f %.9f %zu\n", sinceSpawn, cpu(usage.ru_utime) + cpu(usage.ru_stime),
                std::chrono::duration<double>(vplatform::crypto::meteredCpu()).count(),
                vendamo::SQLiteHelper::keyedConnectionsForTesting());
    std::fflush(stdout);
    // What the start-up left running (a background load) reaches its server before the process ends,
    // so that it does not spill into the next start-up's records.
    vbench::pumpUntil([] { return vplatform::httpRequestsInFlight() == 0; }, std::chrono::seconds(5));
    std::_Exit(0);
}
