// The OroPad old-protocol intake and decoder on arbitrary frames, with and without a session: the
// first byte picks the command the driver waits for and whether a session token is set (so the
// decipher, the plain-frame refusal and the branches that depend on the sent command are reached),
// the second is the command ID, the third the flag byte, the rest the frame's data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/legacy/oropad_driver.h"
#include "platform/runtime/main_queue.h"

namespace {

class FuzzOroPadNoLink final : public draviton::CH3_BTv2Link {
  public:
    void setDelegate(std::weak_ptr<draviton::CH3_BT2_GenericBTv2ControllerDelegate>) override {}
    void setObjBBProjectCode(std::int32_t) override {}
    bool isConnectedBTv2Device() const override { return false; }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override { return false; }
    void sendBTv2DataMaxSendDataBlockSize(const vplatform::Bytes&, std::int32_t) override {}
};

class FuzzOroPadSink final : public draviton::EmvDevice3_WPOldProtocl_MainControllerDelegate {};

struct FuzzOroPadHarness {
    std::shared_ptr<draviton::CH3_GenericChannelController> channel = [] {
        auto c = std::make_shared<draviton::CH3_GenericChannelController>(
            std::make_shared<FuzzOroPadNoLink>(), nullptr);
        c->start();
        c->setBBProjectCode(7);
        return c;
    }();
    std::shared_ptr<draviton::EmvDevice3_SessionTokenUtility> session =
        std::make_shared<draviton::EmvDevice3_SessionTokenUtility>();
    std::shared_ptr<draviton::EmvDevice3_CommModeController> commMode = [] {
        auto m = std::make_shared<draviton::EmvDevice3_CommModeController>();
        m->setCommModeCommMode("fuzz", draviton::EmvDevice3_CommMode_BTv4);
        return m;
    }();
    std::shared_ptr<draviton::EmvDevice3_WPOldProtocl_MainController> driver =
        draviton::EmvDevice3_WPOldProtocl_MainController::create({channel, {}, session, commMode});
    std::shared_ptr<FuzzOroPadSink> sink = std::make_shared<FuzzOroPadSink>();
    FuzzOroPadHarness() { driver->setDelegate(sink); }
};

FuzzOroPadHarness& fuzzOroPadHarness() {
    static FuzzOroPadHarness h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    auto& h = fuzzOroPadHarness();
    auto& d = *h.driver;
    h.session->setCurrentSessionTokenCallFrom((data[0] & 0x80) ? "0123456789ABCDEF" : "", "fuzz");
    switch (data[0] % 12) {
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
            d.sendApduWithPkcs7Padding("00A4040000");
            break;
        case 6:
            d.oroPad0Ota("00");
            break;
        case 7:
            d.injectSessionKey(vplatform::Value{
                {"encSK", "00112233445566778899AABBCCDDEEFF"}, {"kcv", "A1B2C3"}, {"index", 1}});
            break;
        case 8:
            d.getCAPKList();
            break;
        case 9:
            d.getEmvReportList();
            break;
        default:
            break;  // whatever the last input left in flight
    }
    d.OroPad0DecodeCommandData(data[1], data[2], vplatform::Bytes(data + 3, data + size));
    // Events go to the main queue; run them so that nothing piles up between inputs.
    vplatform::MainQueue::shared()->runPending();
    return 0;
}
