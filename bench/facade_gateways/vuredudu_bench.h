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
#include "facade/vuredudu_driver.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/in_process_link.h"
#include "platform/core/base64.h"
#include "platform/store/device_info.h"
#include "sim/orvik/orvik_device.h"
#include "sim/tms/terminal_management_emulator.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/services/tms/p2pe_event_manager.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/cex_client.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vbench {

using sim::OrvikDevice;
using vplatform::Bytes;
using vplatform::Value;

inline constexpr const char* kVureDuduBenchToken = "merchant-vuredudu";
inline constexpr const char* kVureDuduBenchPad = "Orvik PED";
inline constexpr const char* kVureDuduBenchOperatorPin = "7395";

// One merchant account taking every scheme in US dollars.
inline std::string vureDuduBenchAccounts() {
    std::string xml =
        "<MerchantAccounts><MerchantAccount><Merchant id='m-1' number='1234567890' "
        "category-code='5999'>Corner Shop</Merchant><Acquirer id='acq-1' code='AC'>Acquirer</Acquirer>";
    for (int scheme = 1; scheme <= 7; ++scheme)
        xml += "<CardScheme id='" + std::to_string(scheme) + "' type='3'>s</CardScheme>";
    return xml +
           "<Currency numeric-code='840' char-code='USD' exponent='2' symbol='$'/>"
           "</MerchantAccount></MerchantAccounts>";
}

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
        vendamo::VureDuduDriver::registerWithFactory();
        vendamo::TerminalManagementSettings tmsSettings;
        tmsSettings.liveTmsUrl = tmsSettings.testTmsUrl = tms.url();
        tmsSettings.caPem = tms.server().caPem();
        vendamo::TerminalManagementSettings::set(tmsSettings);
        vendamo::VureDuduGatewaySettings gatewaySettings;
        gatewaySettings.caPem = gateway.caPem();
        gatewaySettings.liveTestEndpoint = gatewaySettings.testTestEndpoint = gateway.requestUrl();
        vendamo::VureDuduGatewaySettings::set(gatewaySettings);
        auto& device = vplatform::DeviceInfo::sharedInstance();
        device.setSystemVersion("17.2");
        device.setName("Till 3");
        device.setModel("iPad");
        vendamo::TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(true);
        tms.setReply("status", xmlReply({{"TerminalState", "1|1|1"}}));
        tms.setReply(
            "config",
            xmlReply(
                {{"PinPadName", kVureDuduBenchPad},
                 {"PinPadVersion", "2"},
                 {"TerminalState", "1|1|1"},
                 {"MaximumDaysBetweenTmsUpdates", "30"},
                 {"MinimumMinutesBetweenStatusChecks", "60"},
                 {"ServerUrl", gateway.requestUrl()},
                 {"MerchantAccounts", vureDuduBenchAccounts()},
                 {"MerchantNameAndLocation", "Corner Shop"},
                 {"SaleAmountConfirmationRequired", "0,0,0,0"},
                 {"OperatorPin", kVureDuduBenchOperatorPin},
                 {"TerminalConfiguration",
                  vplatform::base64Encode(
                      "<T><Config type='EMV' interface='contact'><Application name='v' aid='A0000000031010'>"
                      "<Tag id='0x9F33'>E0F8C8</Tag></Application></Config></T>"),
                  "file"},
                 {"Utc", "20240305140709"}}));
        // A test-mode pad: without the live operating system, which test mode refuses.
        OrvikDevice::PinPadProfile profile;
        profile.software = {{"M000-MPI", "1-45"}};
        pad->usePinPadProfile(profile);
        maker.server.setGatewayConfiguration(kVureDuduBenchToken, {{"name", "vuredudu"},
                                                                   {"sandbox", true},
                                                                   {"login", "gateway-login"},
                                                                   {"passkey", "31415926"},
                                                                   {"passkey2", "TkSecretKeyAbc"}});
    }

    static sim::Reply xmlReply(const std::vector<sim::TerminalManagementEmulator::Property>& properties) {
        return sim::Reply{
            200, {{"Content-Type", "text/xml"}}, sim::TerminalManagementEmulator::document(properties), {}};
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
