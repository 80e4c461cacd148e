#pragma once

// Small pieces every gateway driver needs: its library lives on the main thread, and the app's
// request values arrive as text or as numbers.

#include <functional>
#include <optional>
#include <string>

#include "platform/core/value.h"

namespace vendamo::driver_support {

// Runs `work` on the main thread: at once when already there, queued otherwise.
void runOnMain(std::function<void()> work);

// A request's text value: a string as it stands, a number as its JSON text; nothing otherwise.
std::optional<std::string> requestText(const vplatform::Value& request, const char* key);

}  // namespace vendamo::driver_support
