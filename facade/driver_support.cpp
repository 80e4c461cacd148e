#include "facade/driver_support.h"

#include <utility>

#include "facade/global.h"
#include "facade/vendamo_errors.h"
#include "platform/runtime/main_queue.h"

namespace vendamo::driver_support {

void runOnMain(std::function<void()> work) {
    const auto main = vplatform::MainQueue::shared();
    if (main->isMainThread()) {
        work();
    } else {
        main->post(std::move(work));
    }
}

std::optional<std::string> requestText(const vplatform::Value& request, const char* key) {
    if (!request.is_object()) return std::nullopt;
    const auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

void warnWithoutEffect(std::string_view operation, std::string_view gateway) {
    consolePrint(vplatform::LogLevel::Warning, notSupportedError(operation, gateway).localizedDescription);
}

}  // namespace vendamo::driver_support
