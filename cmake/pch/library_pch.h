// The headers most library sources include, parsed once per tree and reused by every library module
// (vendamo_module, vplatform_area): the JSON library our values are built on and the standard library's
// common headers. Only headers of other projects belong here, so that a change to ours does not rebuild
// it.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>
