// Payload validation and the decoder frame on arbitrary payload bytes, with and without a session: the
// first byte chooses whether a session is held and whether the frame claims to be enciphered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "platform/runtime/main_queue.h"

namespace {

struct Harness {
    std::shared_ptr<draviton::EmvDevice3_CmdTempData> record =
        std::make_shared<draviton::EmvDevice3_CmdTempData>();
    std::shared_ptr<draviton::EmvDevice3_SessionTokenUtility> session =
        std::make_shared<draviton::EmvDevice3_SessionTokenUtility>();
    std::shared_ptr<draviton::EmvDevice3_CommModeController> commMode =
        std::make_shared<draviton::EmvDevice3_CommModeController>();
    std::shared_ptr<draviton::EmvDevice3_MainController> controller =
        draviton::EmvDevice3_MainController::create(
            {nullptr, record, session, commMode, nullptr, nullptr, nullptr});
};

Harness& harness() {
    static Harness h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    if (size == 0) return 0;
    auto& h = harness();
    const bool withSession = (data[0] & 1) != 0;
    const bool enciphered = (data[0] & 2) != 0;
    h.session->clearSessionTokenData();
    if (withSession) h.session->setCurrentSessionTokenCallFrom("0123456789ABCDEF");
    h.commMode->setCommModeCommMode("fuzz", EmvDevice3_CommMode_BTv4);
    h.record->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID, "0300");
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    vplatform::Value validated =
        h.controller->validatePayloadCommandIsEnabledChannelEncryption(payload, enciphered);
    if (validated.contains("apiCommandID")) {
        validated["isResendFromFw"] = (data[0] & 4) != 0;
        h.controller->decodeTlvCommandFormat(validated);
    }
    // Events go to the main queue; run them so that nothing piles up between inputs.
    vplatform::MainQueue::shared()->runPending();
    return 0;
}
