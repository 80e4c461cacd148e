// The headers nearly every test source includes, parsed once per tree and reused by every test
// executable (vendamo_add_tests): the test framework, the JSON library our values are built on, and the
// standard library's heavier headers. Only headers of other projects belong here, so that a change to
// ours does not rebuild it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>
