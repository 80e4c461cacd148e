/*
 * Gives tests a manager with a session to an emulated device inside the same process, plus a
 * delegate that logs what the manager reports. SetUp clears the main queue and the accessory
 * manager before it resets the shared manager, installs the delegate and connects the device. A
 * test then calls open() itself, drives the main queue through pumpUntil or settle, and compares
 * the delegate's lines.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lumeko/orvik_manager.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/orvik/orvik_device.h"

namespace draviton::testing {

// Records every delegate call as one line.
class RecordingDelegate : public OrvikManagerDelegate {
  public:
    void orvikManagerAccessoryDidDisconnect(OrvikManager&,
                                            const std::shared_ptr<Accessory>& accessory) override {
        // A null accessory is logged as "disconnect -".
        calls.push_back("disconnect " + (accessory ? accessory->serialNumber() : std::string("-")));
    }
    void orvikManagerKeyPressed(OrvikManager&, unsigned long keyCode) override {
        calls.push_back("key " + std::to_string(keyCode));
    }
    void orvikManagerCardStatusChange(OrvikManager&, const CardData& data) override {
        calls.push_back("card");
        // The log line carries no data; a second card event overwrites the first one here.
        card = data;
    }
    void orvikManagerDeviceStatusChangeText(OrvikManager&, unsigned long status,
                                            const std::optional<std::string>& text) override {
        // A missing text and an empty one stay distinct: status 3 gives "status 3 (none)" or
        // "status 3 " with nothing after the space.
        calls.push_back("status " + std::to_string(status) + " " + text.value_or("(none)"));
    }
    void orvikManagerBatteryStatusChange(OrvikManager&, unsigned long status) override {
        calls.push_back("battery " + std::to_string(status));
    }
    void orvikManagerBarCodeScan(OrvikManager&, const std::string& barCode) override {
        calls.push_back("barcode " + barCode);
    }
    void orvikManagerPrinterM12status(OrvikManager&, unsigned long status) override {
        calls.push_back("printer " + std::to_string(status));
    }

    std::vector<std::string> calls;
    std::optional<CardData> card;
};

// A manager with an open session to an emulated device, both on the main queue of the test thread.
class OrvikSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        manager = OrvikManager::sharedInstance();
        manager->resetForTesting();
        manager->setDelegate(delegate);
        device = std::make_shared<sim::OrvikDevice>();
        link = device->connectInProcess();
    }
    void TearDown() override {
        manager->resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
    }

    void open() {
        manager->setPriorityDeviceIdentify("ORV-0001");
        // A failed ASSERT leaves only this helper; the test body goes on unless it checks
        // HasFatalFailure().
        ASSERT_TRUE(manager->openSession());
    }
    bool pumpUntil(const std::function<bool()>& predicate) {
        return vplatform::MainQueue::shared()->runUntil(predicate, std::chrono::seconds(5));
    }
    // Lets every byte in flight arrive: the device answers on its own queue.
    void settle() {
        // Two rounds, because main-queue work of the first may send the device something new. A
        // longer exchange needs pumpUntil.
        device->runOnQueue([] {});
        vplatform::MainQueue::shared()->runPending();
        device->runOnQueue([] {});
        vplatform::MainQueue::shared()->runPending();
    }

    // Declared first, so it is built before the other members and destroyed after them.
    vplatform::ScopedTestPaths paths;
    std::shared_ptr<OrvikManager> manager;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<sim::OrvikDevice> device;
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
};

}  // namespace draviton::testing
