// The facade's Bluetooth Low Energy connect against the emulated reader over the simulated radio: the
// start-up bytes reach the reader unframed, one connection at a time, and the connection mode stays
// None until the reader has been initialised.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Bytes;

// Keeps error reports in arrival order as type and message pairs, so a test can check both the
// first report and the total. The other callbacks keep their base behaviour and leave no trace
// here.
class FacadeErrors final : public KespaControllerDelegate {
  public:
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        errors.emplace_back(type, message);
    }
    std::vector<std::pair<std::uint64_t, std::string>> errors;
};

class KespaControllerBleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::resetSharedLinkState();
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(),
                                                                 makeDefaultBTv4Link());
        channel->start();
        channel->setBBProjectCode(13);
        // A failed ASSERT ends SetUp here, and the test body is then skipped. TearDown still runs,
        // with controller, facade and reader not yet created.
        ASSERT_TRUE(pump([&] { return channel->isBluetoothEnabled(); }));
        // The channel is the one collaborator supplied; the remaining slots are null.
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        facade = KespaController::create(controller);
        facade->setDelegate(delegate);
        reader = std::make_shared<sim::KespaBleReader>("KSP-LE 2001");
        reader->setRssi(-60);
        reader->powerOn();
        // No device filter is given. The reader's -60 set above lies over the -127 minimum signal
        // strength, so the floor does not hide it.
        channel->scanBTv4DevicesScanTimeoutMinRSSIRefreshInterval(std::nullopt, 0, -127, 5.0f);
        // The condition also stores its result: it goes through the shared discovery list on each
        // check and keeps the peripheral whose identifier is the reader's own, so another entry in
        // that list cannot be picked by mistake.
        ASSERT_TRUE(pump([&] {
            for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals())
                if (p->identifier() == reader->identifier()) peripheral = p;
            return peripheral != nullptr;
        }));
    }
    void TearDown() override {
        // The null checks matter because SetUp may have stopped early. Timers stop first, then the
        // reader and the radio link go down while the objects that use them still exist, and the
        // shared link state is cleared last.
        if (controller) controller->stopTimerInAllThread();
        if (reader) reader->powerOff();
        if (channel) channel->releaseBTv4Resource();
        facade.reset();
        controller.reset();
        channel.reset();
        test::clearSharedLinkState();
    }
    // Delegate calls and radio events arrive as main-queue work, so waiting has to run the queue
    // rather than sleep. The limit is 5 s, and callers assert the result.
    static bool pump(const std::function<bool()>& until) {
        return vplatform::MainQueue::shared()->runUntil(until, 5s);
    }
    // Strips the reader's write records down to their bytes, in the order the reader lists them.
    std::vector<Bytes> written() const {
        std::vector<Bytes> out;
        for (const auto& w : reader->writes()) out.push_back(w.value);
        return out;
    }

    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<FacadeErrors> delegate = std::make_shared<FacadeErrors>();
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<vplatform::ble::Peripheral> peripheral;
};

TEST_F(KespaControllerBleTest, ConnectSendsTheStartUpBytesAndRefusesASecondConnect) {
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
    // The reader holds the first attempt open, so the second surely meets it in progress.
    reader->ignoreConnects(true);
    facade->connectBT(peripheral);
    facade->connectBT(peripheral);
    ASSERT_TRUE(pump([&] { return !delegate->errors.empty(); }));
    // The whole text is compared, including the error name at its start, since this is what the
    // application receives.
    EXPECT_EQ(
        delegate->errors.front(),
        std::make_pair(std::uint64_t{KespaErrorType_IllegalStateException},
                       std::string("ErrorType_IllegalStateException: Can only connect one BT device.")));
    // The held attempt is called off and the reader let through.
    facade->disconnectBTv4();
    // The engine and the channel each report a connecting state of their own. Both must have
    // dropped it before the next connect, which could otherwise be refused like the second one
    // above.
    ASSERT_TRUE(
        pump([&] { return !controller->isConnectingBTv4Device() && !channel->isConnectingPeripheral(); }));
    reader->ignoreConnects(false);
    facade->connectBT(peripheral);

    ASSERT_TRUE(pump([&] { return !written().empty(); }));
    // The 20 hex digits stand for 10 bytes, and they must be the first write. A frame added around
    // them would change the text.
    EXPECT_EQ(ch3_hex::encode(written().front()), "5507003F000003E801CE");
    EXPECT_EQ(controller->getCurrentCommMode(), EmvDevice3_CommMode_BTv4);
    // Connected, but not yet initialised: the application sees no connection.
    EXPECT_TRUE(facade->isConnectedBTv4Device());
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
    // Still the single refusal from the second connect: the third connect and the start-up write
    // added no error.
    EXPECT_EQ(delegate->errors.size(), 1u);
    // Once connected, starting audio is refused.
    EXPECT_FALSE(facade->startAudio());
}

// Raw bytes without the command protocol go only to an accessory that is itself the receipt
// printer, whatever the caller claims.
TEST(KespaControllerPrinterDataTest, RawDataReachesOnlyAConnectedPrinter) {
    // The maker and model become the emulated accessory's identity, claimsPrinter is what the
    // caller says in the request, and sent is the expected outcome.
    struct Case {
        const char* name;
        std::string manufacturer;
        std::string model;
        bool claimsPrinter;
        bool sent;
    };
    // Sending needs both the claim and a matching identity. ISSC without the claim sends nothing,
    // and the claim with Kespa and KSP-BT sends nothing; with the claim, either the maker ISSC or
    // the model SPR20 is enough.
    const Case cases[] = {
        {"reader, caller claims a printer", "Kespa", "KSP-BT", true, false},
        {"printer maker, no claim", "ISSC", "X", false, false},
        {"printer by maker", "ISSC", "X", true, true},
        {"printer by model", "Other", "SPR20", true, true},
    };
    const Bytes payload(300, 0x1B);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The queue, the accessory manager and the classic Bluetooth controllers are shared by the
        // whole process, so every row resets them first. Otherwise a row could meet the accessory
        // or session of the row before.
        vplatform::MainQueue::resetForTesting();
        auto& manager = vplatform::accessory::AccessoryManager::sharedAccessoryManager();
        manager.resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        auto info = sim::KespaBtReader::defaultInfo("SP-1");
        // Maker and model are replaced but the name stays SP-1, which is how the accessory is
        // found below.
        info.manufacturer = c.manufacturer;
        info.modelNumber = c.model;
        auto device = std::make_shared<sim::KespaBtReader>(info);
        auto link = device->connectInProcess();
        auto channel = std::make_shared<CH3_GenericChannelController>(makeDefaultBTv2Link(), nullptr);
        channel->start();
        std::shared_ptr<vplatform::accessory::Accessory> accessory;
        for (const auto& a : manager.connectedAccessories())
            if (a->name() == "SP-1") accessory = a;
        // A fatal failure here leaves the whole test function, so the remaining rows do not run.
        ASSERT_NE(accessory, nullptr);
        channel->connectBTv2(accessory);
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isConnectedBTv2Device(); }, 5s));
        auto controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        auto facade = KespaController::create(controller);

        facade->sendBT2DataWithoutCommandProtocol(
            {{"isSimplyPrintPro", c.claimsPrinter}, {"data", vplatform::Value::binary(payload)}});
        // Arrival can be awaited by byte count, up to 300 bytes here, but absence cannot. The
        // other branch therefore runs the queue for a fixed 50 ms to give a wrong send time to
        // show.
        if (c.sent) {
            ASSERT_TRUE(vplatform::MainQueue::shared()->runUntil(
                [&] { return device->received().size() >= payload.size(); }, 5s));
            EXPECT_EQ(device->received(), payload) << "unframed";
        } else {
            vplatform::MainQueue::shared()->runFor(50ms);
            EXPECT_TRUE(device->received().empty());
        }
        // Timers and the channel are shut down before the in-process link is dropped, and the
        // shared manager and queue are reset after that.
        controller->stopTimerInAllThread();
        channel->releaseBTv2Resource();
        CH3_BT2_EADSessionController::resetForTesting();
        link.reset();
        manager.resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }
}

}  // namespace
}  // namespace draviton
