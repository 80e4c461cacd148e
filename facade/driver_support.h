#pragma once

// Small pieces every gateway driver needs: its library lives on the main thread, and the app's
// request values arrive as text or as numbers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace vendamo::driver_support {

// Runs `work` on the main thread: at once when already there, queued otherwise.
void runOnMain(std::function<void()> work);

// A request's text value: a string as it stands, a number as its JSON text; nothing otherwise.
std::optional<std::string> requestText(const vplatform::Value& request, const char* key);

// The warning line of a call that has no effect on this gateway and no out-parameter to say so.
void warnWithoutEffect(std::string_view operation, std::string_view gateway);

}  // namespace vendamo::driver_support
