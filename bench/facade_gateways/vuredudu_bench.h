#pragma once

// The VureDudu gateway's bench world: the facade, the driver it makes and the real library with the
// maker-server, terminal-management and VureDudu emulators on loopback TLS, an emulated Orvik pad on
// the in-process accessory link and a real SQLCipher store in the bench's own folders. Start-ups and
// sales run in programs of their own: a start-up stops the library a sale's pad is connected to.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/facade_bench.h"
#include "bench/facade_gateways/gateway_bench.h"
#include "bench/facade_gateways/vuredudu_bench_peers.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/in_process_link.h"
#include "sim/orvik/orvik_device.h"
#include "sim/tms/terminal_management_emulator.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/store_services.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/services/tms/p2pe_event_manager.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/cex_client.h"

namespace vbench {

using sim::OrvikDevice;
using vplatform::Bytes;
using vplatform::Value;

// A Visa chip card whose cardholder enters a PIN online: AID, expiry, masked number, enciphered data
// with its key serial number, the verification outcome.
inline OrvikDevice::Answer vureDuduBenchCard(std::uint32_t kind) {
    Bytes items;
    for (const Bytes& item :
         {OrvikDevice::tlv(0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}),
          OrvikDevice::tlv(0x5F24, {0x49, 0x12, 0x31}),
          OrvikDevice::tlv(0xDFAE5A, {0x47, 0x61, 0x73, 0xFF, 0xFF, 0xFF, 0x00, 0x10}),
          OrvikDevice::tlv(0xDFAE02, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04}),
          OrvikDevice::tlv(0xDFAE03, {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}),
          OrvikDevice::tlv(0x9F34, {0x42, 0x03, 0x02}), OrvikDevice::tlv(0x9F02, {0, 0, 0, 0, 0x10, 0x00}),
          OrvikDevice::tlv(0xDF28, {0x02})})
        items.insert(items.end(), item.begin(), item.end());
    return {OrvikDevice::tlv(kind, items)};
}

struct VureDuduBench {
    VureDuduBench() {
        ready = maker.started && gateway.start() && tms.start();
        useVureDuduBenchPeers(tms.url(), tms.server().caPem(), gateway.requestUrl(), gateway.caPem());
        answerAsVureDuduBenchTerminal(tms, gateway.requestUrl());
        // A test-mode pad: without the live operating system, which test mode refuses.
        OrvikDevice::PinPadProfile profile;
        profile.software = {{"M000-MPI", "1-45"}};
        pad->usePinPadProfile(profile);
        maker.server.setGatewayConfiguration(kVureDuduBenchToken, vureDuduBenchGatewayConfiguration());
    }

    // The library stopped and its singletons gone, as in a process that has not started it yet.
    static void stopLibrary() {
        if (vendamo::Tillora::isInitialised()) {
            if (auto p = vendamo::Tillora::sharedInstance()->tilloraImpl()->pinpad())
                p->closeWithoutDelegateCall();
        }
        vendamo::Vendamo::resetForTesting();
        vendamo::Tillora::resetForTesting();
        vendamo::TilloraStatus::resetForTesting();
        vendamo::P2peEventManager::dispose();
        vendamo::TmsUpdateProperty::dispose();
        vendamo::TilloraPropertiesImpl::dispose();
        vendamo::SQLiteHelper::dispose();
    }

    std::shared_ptr<vendamo::OrvikPinPad> orvik() const {
        return std::dynamic_pointer_cast<vendamo::OrvikPinPad>(
            vendamo::Tillora::sharedInstance()->tilloraImpl()->pinpad());
    }

    // The facade started and the pad checked, updated and connected.
    // Once per program: each repetition of the sale goes on with the same session.
    bool connectPad() {
        if (padConnected) return true;
        stopLibrary();
        double seconds = 0;
        facade = vbench::startFacade(kVureDuduBenchToken, app, &seconds);
        if (!facade) return false;
        link = pad->connectInProcess();
        std::optional<vplatform::Error> error;
        facade->connectDeviceConfigerror(kVureDuduBenchPad, &error);
        padConnected = !error &&
                       vbench::pumpUntil([&] { return app->count("deviceconnectionComplete") > 0; }) &&
                       app->last("deviceconnectionComplete").value("success", false);
        return padConnected;
    }

    vbench::MakerWorld maker;
    sim::VureDuduGateway gateway;
    sim::TerminalManagementEmulator tms;
    std::shared_ptr<OrvikDevice> pad = std::make_shared<OrvikDevice>();
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
    std::shared_ptr<vbench::BenchApp> app = std::make_shared<vbench::BenchApp>();
    std::shared_ptr<vendamo::Vendamo> facade;
    bool ready = false;
    bool padConnected = false;
};

}  // namespace vbench
