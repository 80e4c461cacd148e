// The OroSwipe old-protocol response decoder on arbitrary old-format frames: the first byte picks the
// command the driver waits for (so the decoder's branches that depend on it are reached), the second
// is the command ID, the third the resend byte, the rest the frame's data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/legacy/oroswipe_driver.h"
#include "platform/runtime/main_queue.h"

namespace {

class FuzzOroSwipeNoLink final : public draviton::CH3_BTv2Link {
  public:
    void setDelegate(std::weak_ptr<draviton::CH3_BT2_GenericBTv2ControllerDelegate>) override {}
    void setObjBBProjectCode(std::int32_t) override {}
    bool isConnectedBTv2Device() const override { return false; }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override { return false; }
    void sendBTv2DataMaxSendDataBlockSize(const vplatform::Bytes&, std::int32_t) override {}
};

class FuzzOroSwipeSink final : public draviton::EmvDevice3_EmvSwOldProtocl_MainControllerDelegate {};

struct FuzzOroSwipeHarness {
    std::shared_ptr<draviton::CH3_GenericChannelController> channel = [] {
        auto c = std::make_shared<draviton::CH3_GenericChannelController>(
            std::make_shared<FuzzOroSwipeNoLink>(), nullptr);
        c->start();
        c->setBBProjectCode(4);
        return c;
    }();
    std::shared_ptr<draviton::EmvDevice3_EmvSwOldProtocl_MainController> driver =
        draviton::EmvDevice3_EmvSwOldProtocl_MainController::create({channel, {}});
    std::shared_ptr<FuzzOroSwipeSink> sink = std::make_shared<FuzzOroSwipeSink>();
    FuzzOroSwipeHarness() { driver->setDelegate(sink); }
};

FuzzOroSwipeHarness& fuzzOroSwipeHarness() {
    static FuzzOroSwipeHarness h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    auto& h = fuzzOroSwipeHarness();
    auto& d = *h.driver;
    switch (data[0] % 8) {
        case 0:
            d.checkCard();
            break;
        case 1:
            d.getDeviceInfo();
            break;
        case 2:
            d.getEmvCardData();
            break;
        case 3:
            d.sendApduApduLength("00A4040000", 5);
            break;
        case 4:
            d.encryptData("00112233445566778899");
            break;
        case 5:
            d.tarmuExchangeApdu("80CA9F7F00");
            break;
        case 6:
            d.startEmv(36);
            break;
        default:
            break;  // whatever the last input left in flight
    }
    d.OroSwipe0DecodeCommandData(data[1], data[2], vplatform::Bytes(data + 3, data + size));
    // Events go to the main queue; run them so that nothing piles up between inputs.
    vplatform::MainQueue::shared()->runPending();
    return 0;
}
