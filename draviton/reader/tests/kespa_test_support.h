#pragma once

// The Kespa readers' drivers on the real Kespa controller, with the emulated current-protocol reader of
// sim/kespa on the simulated Bluetooth LE radio (and the in-process classic accessory link beside it),
// reached directly or through the Linux Bluetooth service's stand-in (radioKind()).
// The controller is a facade on its own channel, so every test starts from fresh links.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_logger.h"
#include "draviton/reader/dvt_base_card_reader.h"
#include "draviton/reader/dvt_kespa_card_reader.h"
#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluez/bluez_radio_scope.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace draviton::kespatest {

using vplatform::Bytes;
using vplatform::Value;

// One report of a driver.
struct KespaReport {
    std::int64_t code;
    std::optional<DVTReaderEventData> data;
};

// A driver's delegate that keeps every report and answers date requests with a fixed time.
class KespaReportLog final : public DVTCardReaderDelegate {
  public:
    void cardReaderDidReportEvent(DVTBaseCardReader&, std::int64_t code,
                                  const std::optional<DVTReaderEventData>& data) override {
        reports.push_back({code, data});
    }
    void cardReaderDidRequestDateFormat(DVTBaseCardReader& reader, const std::string& format,
                                        const std::string& locale) override {
        dateRequests.push_back(format + " " + locale);
        if (!terminalTime.empty()) reader.setTerminalTime(terminalTime);
    }
    bool respondsTo(std::string_view) const override { return true; }

    std::vector<std::int64_t> codes() const {
        std::vector<std::int64_t> out;
        for (const auto& r : reports) out.push_back(r.code);
        return out;
    }
    bool heard(std::int64_t code) const { return last(code) != nullptr; }
    const KespaReport* last(std::int64_t code) const {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it)
            if (it->code == code) return &*it;
        return nullptr;
    }
    void clear() { reports.clear(); }

    std::vector<KespaReport> reports;
    std::vector<std::string> dateRequests;
    std::string terminalTime = "261214103000";
};

// Bytes of one BER-TLV item with a short length, for device-information fixtures.
inline Bytes kespaTlvItem(std::string_view tagHex, std::string_view ascii) {
    Bytes out = test::h(tagHex);
    out.push_back(static_cast<std::uint8_t>(ascii.size()));
    out.insert(out.end(), ascii.begin(), ascii.end());
    return out;
}

// The profile of an R650 whose device information says 20 % battery, a serial number and a PIN KSN.
inline sim::KespaReaderProfile r650Profile(std::string_view battery = "20") {
    sim::KespaReaderProfile profile;
    profile.productId = "CHB20";  // "4348423230" as the controller's hex text
    profile.deviceInfoTlv = kespaTlvItem("DF8237", battery);
    const auto serial = kespaTlvItem("DF826E", "R650-000777");
    profile.deviceInfoTlv.insert(profile.deviceInfoTlv.end(), serial.begin(), serial.end());
    const Bytes ksn = test::h("DF050AFFFF9876543210E00007");
    profile.deviceInfoTlv.insert(profile.deviceInfoTlv.end(), ksn.begin(), ksn.end());
    return profile;
}

// A fresh channel and controller on the simulated radio, a facade on them, and readers to power on.
class KespaLinkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        test::resetSharedLinkState("17.2");
        if (radioKind() == sim::RadioKind::Bluez) {
            bluez = std::make_unique<sim::BluezRadioScope>();
            ASSERT_TRUE(bluez->ok()) << bluez->why();
        }
        auto& accessories = vplatform::accessory::AccessoryManager::sharedAccessoryManager();
        accessories.resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        channel =
            std::make_shared<CH3_GenericChannelController>(makeDefaultBTv2Link(), makeDefaultBTv4Link());
        channel->start();
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        facade = KespaController::create(controller);
        ASSERT_TRUE(vplatform::MainQueue::shared()->runUntil([&] { return channel->isBluetoothEnabled(); },
                                                             std::chrono::seconds(5)));
    }
    void TearDown() override {
        drivers.clear();
        hostCentral.reset();
        if (controller) controller->stopTimerInAllThread();
        facade.reset();
        controller.reset();
        if (reader) reader->powerOff();
        channel->releaseBTv4Resource();
        channel->releaseBTv2Resource();
        // Work the test left queued on the channel's threads (a resend, a link write) must finish
        // before the shared link state it touches is cleared or destroyed at exit.
        for (const auto& loop : {channel->timerThread(), channel->sendAndDecodeThread()}) {
            if (!loop) continue;
            auto drained = std::make_shared<std::promise<void>>();
            auto done = drained->get_future();
            loop->post([drained] { drained->set_value(); });
            done.wait_for(std::chrono::seconds(5));
        }
        channel.reset();
        CH3_BT2_EADSessionController::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        DVTLogger::sharedLogger().resetForTesting();
        CH3_BT4_Discovery::resetForTesting();
        bluez.reset();  // its central gone, and before the radio's reset, which would detach the stand-in
        test::clearSharedLinkState();
    }

    // Powers an R6XX reader advertising `name` with its emulator.
    void powerReader(sim::KespaReaderProfile profile = r650Profile(), std::string name = "RDR20777-LE") {
        reader = std::make_shared<sim::KespaBleReader>(std::move(name));
        reader->setRssi(-60);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader, std::move(profile));
    }
    // The reader's peripheral as a central of the host sees it, as the communicator hands it over.
    std::shared_ptr<vplatform::ble::Peripheral> discoveredPeripheral() {
        hostCentral =
            vplatform::ble::CentralManager::initWithDelegateQueueOptions({}, vplatform::MainQueue::shared());
        pumpUntil([&] { return hostCentral->state() == vplatform::ble::ManagerState::PoweredOn; });
        const auto found = hostCentral->retrievePeripheralsWithIdentifiers({reader->identifier()});
        return found.empty() ? nullptr : found.front();
    }
    // Data of every command `id` the reader decoded, as hex.
    std::vector<std::string> sent(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& c : emulator->commands())
            if (c.commandID == id) out.push_back(ch3_hex::encode(c.data));
        return out;
    }
    // Whether the reader's latest card wait takes a chip card and is none of the first `after` waits.
    // A sale's wait armed before its card inputs are known takes a swipe alone, and the host takes a
    // chip inserted during it as a failed insert.
    bool readerWaitsForChip(std::size_t after = 0) const {
        const auto commands = emulator->commands();
        std::size_t waits = 0;
        bool takesChip = false;
        for (const auto& c : commands) {
            if (c.commandID != "8100") continue;
            ++waits;
            takesChip = sim::KespaReaderEmulator::cardWaitTakesChip(c);
        }
        return waits > after && takesChip;
    }
    // Sends a card-wait result as the reader does: DF50 with the reader's own code.
    void readerCardResult(std::uint8_t code) {
        Bytes tlv = test::h("DF5001");
        tlv.push_back(code);
        emulator->sendMessage({"0102", tlv, 0});
    }

    virtual bool pumpUntil(const std::function<bool()>& done, double seconds = 10) = 0;
    // The radio the test's centrals reach the reader through.
    virtual sim::RadioKind radioKind() const { return sim::RadioKind::Simulated; }

    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
    std::vector<std::shared_ptr<DVTBaseKespaCardReader>> drivers;
    std::shared_ptr<vplatform::ble::CentralManager> hostCentral;
    std::unique_ptr<sim::BluezRadioScope> bluez;
};

}  // namespace draviton::kespatest
