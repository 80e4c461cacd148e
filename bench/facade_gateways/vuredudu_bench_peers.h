#pragma once

// What a VureDudu start-up is given in the benches, the same whether the start-up runs in the bench's
// own process or in a child of its own: the SDK's settings for the terminal-management and VureDudu
// emulators and the device it runs on, and what the emulators and the maker's server answer.

#include <string>
#include <vector>

#include "facade/vuredudu_driver.h"
#include "platform/core/base64.h"
#include "platform/core/value.h"
#include "platform/store/device_info.h"
#include "sim/https/https_server.h"
#include "sim/tms/terminal_management_emulator.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vbench {

inline constexpr const char* kVureDuduBenchToken = "merchant-vuredudu";
inline constexpr const char* kVureDuduBenchPad = "Orvik PED";
inline constexpr const char* kVureDuduBenchOperatorPin = "7395";

// The driver registered and the SDK pointed at the emulators, on an iPad that checks its pad.
inline void useVureDuduBenchPeers(const std::string& tmsUrl, const std::string& tmsCaPem,
                                  const std::string& gatewayUrl, const std::string& gatewayCaPem) {
    vendamo::VureDuduDriver::registerWithFactory();
    vendamo::TerminalManagementSettings tmsSettings;
    tmsSettings.liveTmsUrl = tmsSettings.testTmsUrl = tmsUrl;
    tmsSettings.caPem = tmsCaPem;
    vendamo::TerminalManagementSettings::set(tmsSettings);
    vendamo::VureDuduGatewaySettings gatewaySettings;
    gatewaySettings.caPem = gatewayCaPem;
    gatewaySettings.liveTestEndpoint = gatewaySettings.testTestEndpoint = gatewayUrl;
    vendamo::VureDuduGatewaySettings::set(gatewaySettings);
    auto& device = vplatform::DeviceInfo::sharedInstance();
    device.setSystemVersion("17.2");
    device.setName("Till 3");
    device.setModel("iPad");
    vendamo::TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(true);
}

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

inline sim::Reply tmsXmlReply(const std::vector<sim::TerminalManagementEmulator::Property>& properties) {
    return sim::Reply{
        200, {{"Content-Type", "text/xml"}}, sim::TerminalManagementEmulator::document(properties), {}};
}

// Terminal management as it answers an active terminal of the bench's pad that sends to `gatewayUrl`.
inline void answerAsVureDuduBenchTerminal(sim::TerminalManagementEmulator& tms,
                                          const std::string& gatewayUrl) {
    tms.setReply("status", tmsXmlReply({{"TerminalState", "1|1|1"}}));
    tms.setReply(
        "config",
        tmsXmlReply(
            {{"PinPadName", kVureDuduBenchPad},
             {"PinPadVersion", "2"},
             {"TerminalState", "1|1|1"},
             {"MaximumDaysBetweenTmsUpdates", "30"},
             {"MinimumMinutesBetweenStatusChecks", "60"},
             {"ServerUrl", gatewayUrl},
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
}

// What the maker's server holds for the bench token's gateway.
inline vplatform::Value vureDuduBenchGatewayConfiguration() {
    return {{"name", "vuredudu"},
            {"sandbox", true},
            {"login", "gateway-login"},
            {"passkey", "31415926"},
            {"passkey2", "TkSecretKeyAbc"}};
}

}  // namespace vbench
