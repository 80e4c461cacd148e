#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluez/bluez_radio_scope.h"
#include "sim/kespa/kespa_ble_reader.h"

namespace draviton::test_support {

// Powers on an emulated BLE reader, finds it through the controller's scan and connects it. Returns
// the reader once `connected` holds, or null when a step did not complete within 5 s.
inline std::shared_ptr<sim::KespaBleReader> connectEmulatedBleReader(CH3_GenericChannelController& controller,
                                                                     const std::function<bool()>& connected) {
    const auto pump = [](const std::function<bool()>& until) {
        return sim::BluezRadioScope::runUntil(until, std::chrono::seconds(5));
    };
    auto reader = std::make_shared<sim::KespaBleReader>("KSP-LE 2001");
    reader->setRssi(-60);
    reader->powerOn();
    controller.scanBTv4DevicesScanTimeoutMinRSSIRefreshInterval(std::nullopt, 0, -127, 5.0f);
    std::shared_ptr<vplatform::ble::Peripheral> peripheral;
    const bool found = pump([&] {
        for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals()) {
            if (p->identifier() == sim::BluezRadioScope::centralIdentifierOf(reader->identifier()))
                peripheral = p;
        }
        return peripheral != nullptr;
    });
    if (!found) return nullptr;
    controller.stopScanBTv4();
    controller.connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, 10, 5);
    if (!pump(connected)) return nullptr;
    return reader;
}

// Makes the reader answer every command with `answer`, notified in chunks of `chunk` bytes. The reader
// answers on its own queue, which may still run after a test: the responder owns what it answers with.
inline void answerInChunks(const std::shared_ptr<sim::KespaBleReader>& reader, vplatform::Bytes answer,
                           std::size_t chunk) {
    reader->setResponder(
        sim::KespaBleReader::kReceive,
        [answer = std::move(answer), chunk,
         weak = std::weak_ptr(reader)](const vplatform::Bytes&) -> std::optional<vplatform::Bytes> {
            const auto device = weak.lock();
            if (!device) return std::nullopt;
            for (std::size_t at = 0; at < answer.size(); at += chunk) {
                const std::size_t end = std::min(at + chunk, answer.size());
                device->notifyHost(vplatform::Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                                                    answer.begin() + static_cast<std::ptrdiff_t>(end)));
            }
            return std::nullopt;
        });
}

}  // namespace draviton::test_support
